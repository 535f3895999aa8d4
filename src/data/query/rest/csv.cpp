// The CSV export of query rows: a writer that appends rows piece by piece, and all rows as one
// text.
#include "data/query/rest/rest.h"

#include <charconv>
#include <cmath>
#include <set>

#include <fmt/format.h>

#include "common/loosejson/cast.h"
#include "common/strings.h"

namespace zc::data::query::rest {

namespace {

constexpr char kUnitSeparator = '\x1F';

bool IsSpaceStart(std::string_view s) {
  if (s.empty()) return false;
  unsigned char c = static_cast<unsigned char>(s[0]);
  if (c == ' ' || (c >= '\t' && c <= '\r')) return true;
  // Every other white space is a character of two or three bytes.
  if (c < 0xC2) return false;
  // U+0085, U+00A0 and the white space of the general punctuation and CJK blocks.
  auto starts = [&](std::string_view p) { return s.starts_with(p); };
  return starts("\xC2\x85") || starts("\xC2\xA0") || starts("\xE1\x9A\x80") || starts("\xE2\x80\xA8") ||
         starts("\xE2\x80\xA9") || starts("\xE2\x80\xAF") || starts("\xE2\x81\x9F") || starts("\xE3\x80\x80") ||
         (s.size() >= 3 && static_cast<unsigned char>(s[0]) == 0xE2 && static_cast<unsigned char>(s[1]) == 0x80 &&
          static_cast<unsigned char>(s[2]) >= 0x80 && static_cast<unsigned char>(s[2]) <= 0x8A);
}

// Whether a spreadsheet that opens the text would take a cell of text t as a formula: one that
// begins with = + - or @, or with a TAB or CR, which spreadsheets drop before reading the rest. A
// plain decimal number ("-5", "+0.25") is a number to them, not a formula, and is left as it is.
bool FormulaStart(std::string_view t) {
  if (t.empty()) return false;
  switch (t[0]) {
    case '=':
    case '@':
    case '\t':
    case '\r':
      return true;
    case '+':
    case '-':
      break;
    default:
      return false;
  }
  std::string_view digits = t.substr(1);
  const size_t point = digits.find('.');
  auto all_digits = [](std::string_view d) {
    return !d.empty() && d.find_first_not_of("0123456789") == std::string_view::npos;
  };
  if (point == std::string_view::npos) return !all_digits(digits);
  return !(all_digits(digits.substr(0, point)) && all_digits(digits.substr(point + 1)));
}

// The text of a cell appended to out: text a spreadsheet would evaluate gets a single quote
// before it, which spreadsheets read as "text follows" and do not show, so that a plate, a camera
// name or any other text a site or a user set is shown and never run. Numbers, times and other
// typed values are written as they are.
void AppendTextCell(std::string& out, std::string_view t) {
  if (FormulaStart(t)) out += '\'';
  out += t;
}

// The text of a cell appended to out.
void AppendCellText(std::string& out, const loose::Value& value) {
  const loose::Value* v = &value;
  for (int hops = 0; hops < 64; ++hops) {
    const auto* ref = std::get_if<loose::Value::Ref>(&v->Get());
    if (!ref) break;
    if (!*ref) return;
    v = ref->get();
  }
  std::visit(
      [&out](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::string>) {
          AppendTextCell(out, x);
        } else if constexpr (std::is_same_v<T, bool>) {
        } else if constexpr (std::is_same_v<T, float> || std::is_same_v<T, double>) {
          if (!std::isfinite(x)) {
            fmt::format_to(std::back_inserter(out), "{}", x);
            return;
          }
          char buf[400];
          auto [end, ec] = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::fixed);
          if (ec != std::errc()) {
            fmt::format_to(std::back_inserter(out), "{}", x);
          } else {
            out.append(buf, end);
          }
        } else if constexpr (std::is_integral_v<T>) {
          char buf[24];
          auto [end, ec] = std::to_chars(buf, buf + sizeof buf, x);
          out.append(buf, end);
        } else if constexpr (std::is_same_v<T, loose::DateTime>) {
          const auto c = x.instant.UTC();
          if (x.offset_seconds == 0 && c.year >= 0 && c.year <= 9999) {
            // The common case written digit by digit: "2024-05-01T10:20:30Z".
            char buf[21] = "0000-00-00T00:00:00Z";
            auto put = [&buf](int at, int v, int n) {
              for (int i = n - 1; i >= 0; --i, v /= 10) buf[at + i] = static_cast<char>('0' + v % 10);
            };
            put(0, c.year, 4);
            put(5, c.month, 2);
            put(8, c.day, 2);
            put(11, c.hour, 2);
            put(14, c.minute, 2);
            put(17, c.second, 2);
            out.append(buf, 20);
            return;
          }
          out += Time(x.instant.Truncate(std::chrono::seconds(1))).FormatRFC3339(x.offset_seconds);
        } else if constexpr (std::is_same_v<T, loose::Bytes>) {
          AppendTextCell(out, std::string_view(reinterpret_cast<const char*>(x.data()), x.size()));
        }
      },
      v->Get());
}

bool BadSeparator(std::string_view sep) {
  return sep.size() == 1 && (sep[0] == '\0' || sep[0] == '"' || sep[0] == '\r' || sep[0] == '\n');
}

// One cell, quoted when it must be.
void AppendCell(std::string& out, std::string_view c, std::string_view sep) {
  const bool quote = !c.empty() && (c == "\\." || c.find(sep) != std::string_view::npos ||
                                    c.find_first_of("\"\r\n") != std::string_view::npos || IsSpaceStart(c));
  if (!quote) {
    out += c;
    return;
  }
  out += '"';
  size_t from = 0;
  for (size_t q = c.find('"'); q != std::string_view::npos; q = c.find('"', from)) {
    out.append(c.substr(from, q + 1 - from));
    out += '"';
    from = q + 1;
  }
  out.append(c.substr(from));
  out += '"';
}

const zc::Error& ErrBadDelimiter() {
  static const zc::Error& e = *new zc::Error(NewError("csv: invalid field or comment delimiter"));
  return e;
}

}  // namespace

CSVWriter::CSVWriter(std::string_view separator, bool header) : header_(header) {
  // A byte of 128 or more stands for the character U+0080 to U+00FF: written as its UTF-8 form.
  const unsigned char first = separator.empty() ? ',' : static_cast<unsigned char>(separator[0]);
  sep_ = first < 0x80 ? std::string(1, static_cast<char>(first))
                      : std::string{static_cast<char>(0xC0 | (first >> 6)), static_cast<char>(0x80 | (first & 0x3F))};
}

zc::Error CSVWriter::Append(std::string& out, const engine::Rows& rows) {
  if (rows.empty()) return {};
  std::string cell;
  if (!started_) {
    if (BadSeparator(sep_)) {
      return Errorf("{}: {}", header_ ? "failed writing headers to CSV" : "failed writing row values to CSV",
                    ErrBadDelimiter());
    }
    for (const auto& [k, v] : rows.front().Members()) columns_.push_back(k);  // byte order already
    started_ = true;
    if (header_) {
      // A pivot's columns are values of its rows: the header's names are text cells too.
      for (size_t i = 0; i < columns_.size(); ++i) {
        if (i) out += sep_;
        cell.clear();
        AppendTextCell(cell, columns_[i]);
        AppendCell(out, cell, sep_);
      }
      out += '\n';
    }
  }
  for (const auto& row : rows) {
    // The members are in byte order like the columns: one walk over both.
    const auto& m = row.Members();
    auto it = m.begin();
    for (size_t i = 0; i < columns_.size(); ++i) {
      if (i) out += sep_;
      while (it != m.end() && it->first < columns_[i]) ++it;
      if (it == m.end() || it->first != columns_[i]) continue;
      if (const auto* text = std::get_if<std::string>(&it->second.Get()); text && !FormulaStart(*text)) {
        AppendCell(out, *text, sep_);
      } else {
        cell.clear();
        AppendCellText(cell, it->second);
        AppendCell(out, cell, sep_);
      }
    }
    out += '\n';
  }
  return {};
}

bool CSVSeparatorRefused(std::string_view separator) {
  return !separator.empty() && BadSeparator(separator.substr(0, 1));
}

zc::Error CompleteColumns(engine::Rows& rows, size_t row_keys, size_t max_cells) {
  std::set<std::string> keys;
  for (const auto& row : rows) {
    for (const auto& [k, v] : row.Members()) keys.insert(k);
  }
  const size_t columns = keys.size() > row_keys ? keys.size() - row_keys : 0;
  if (columns != 0 && rows.size() > max_cells / columns) {
    return NewError(fmt::format("pivot beyond {} cells: {} rows of {} columns", max_cells, rows.size(), columns));
  }
  for (auto& row : rows) {
    if (row.Members().size() == keys.size()) continue;
    for (const auto& k : keys) {
      if (!row.Members().contains(k)) row.Put(k, loose::Value());
    }
  }
  return {};
}

Result<std::string> ConvertQueryResultToCSV(const engine::Rows& rows, std::string_view separator, bool header) {
  std::string out;
  CSVWriter w(separator, header);
  if (auto err = w.Append(out, rows); err) return Fail(err);
  return out;
}

}  // namespace zc::data::query::rest
