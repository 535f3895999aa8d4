/*
 * Splits CSV text into records and writes records out as CSV. The reader moves one cursor over
 * text it doesn't own: each call to Next skips blank lines, gathers fields up to a line end or the
 * end of the text, and leaves the cursor at the start of the following record. The writer keeps no
 * state and appends to the caller's string, quoting just the fields that need it.
 */
#include "cloud/appservices/lpr/csv.h"

#include "cloud/services/lpr/service.h"

namespace zc::appservices::lpr {

namespace {

const Error& ErrBareQuote() {
  // Allocated once and never freed, so the reference stays valid even during static destruction at
  // exit.
  static const Error& e = *new Error(NewError("bare \" in non-quoted-field"));
  return e;
}
const Error& ErrQuote() {
  static const Error& e = *new Error(NewError("extraneous or missing \" in quoted-field"));
  return e;
}

}  // namespace

void CSVReader::endLine() {
  // A carriage return alone ends a line as one before a line feed does (files saved by older Mac
  // programs and some exporters end their lines so).
  if (text_[pos_++] == '\r' && pos_ < text_.size() && text_[pos_] == '\n') ++pos_;
}

Result<bool> CSVReader::Next(std::vector<std::string>& fields) {
  fields.clear();
  // Empty lines are no records, whatever ends them.
  while (pos_ < text_.size() && (text_[pos_] == '\n' || text_[pos_] == '\r')) ++pos_;
  if (pos_ >= text_.size()) return false;
  // Moving to the end makes a broken record final: a later call returns false instead of resuming
  // in the middle of the record. Fields read before the error stay in the vector.
  auto fail = [&](const Error& e) -> Result<bool> {
    pos_ = text_.size();
    return Fail(e);
  };
  while (true) {
    std::string field;
    if (pos_ < text_.size() && text_[pos_] == '"') {
      ++pos_;
      while (true) {
        if (pos_ >= text_.size()) return fail(ErrQuote());
        char c = text_[pos_++];
        if (c == '"') {
          // A doubled quote is one literal quote, a single one closes the field: "a""b" yields
          // a"b.
          if (pos_ < text_.size() && text_[pos_] == '"') {
            field.push_back('"');
            ++pos_;
            continue;
          }
          break;
        }
        // Only the carriage return is skipped here; the next pass stores the line feed.
        if (c == '\r' && pos_ < text_.size() && text_[pos_] == '\n') continue;  // \r\n reads as \n
        field.push_back(c);
      }
      fields.push_back(std::move(field));
      if (pos_ >= text_.size()) return true;
      if (text_[pos_] == ',') {
        ++pos_;
        // A comma as the last character still opens a field: the text "a", gives two fields, a and
        // an empty one. Without this the loop would also add it, but only by a further pass.
        if (pos_ >= text_.size()) {
          fields.emplace_back();
          return true;
        }
        continue;
      }
      if (text_[pos_] == '\n' || text_[pos_] == '\r') {
        endLine();
        return true;
      }
      return fail(ErrQuote());
    }
    size_t end = text_.find_first_of(",\r\n", pos_);
    std::string_view raw = text_.substr(pos_, end == std::string_view::npos ? std::string_view::npos : end - pos_);
    // Only this field's slice is searched, so in a,"b" the quote belongs to the next field and is
    // accepted.
    if (raw.find('"') != std::string_view::npos) return fail(ErrBareQuote());
    fields.emplace_back(raw);
    if (end == std::string_view::npos) {
      pos_ = text_.size();
      return true;
    }
    pos_ = end;
    if (text_[end] != ',') {
      endLine();
      return true;
    }
    ++pos_;
    if (pos_ >= text_.size()) {
      fields.emplace_back();
      return true;
    }
  }
}

namespace {

bool NeedsQuotes(std::string_view f) {
  // An empty field is written as nothing between its commas: A1 with two empty fields becomes A1,,
  // and a line feed.
  if (f.empty()) return false;
  if (f == "\\.") return true;
  if (f.find_first_of(",\"\r\n") != std::string_view::npos) return true;
  // A field that begins with white space: trimming moves its start.
  return services::lpr::TrimSpaceUnicode(f).data() != f.data();
}

}  // namespace

void AppendCSVRecord(std::string& out, const std::vector<std::string_view>& fields) {
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i) out.push_back(',');
    std::string_view f = fields[i];
    if (!NeedsQuotes(f)) {
      out.append(f);
      continue;
    }
    out.push_back('"');
    for (char c : f) {
      if (c == '"') out.push_back('"');
      out.push_back(c);
    }
    out.push_back('"');
  }
  out.push_back('\n');
}

}  // namespace zc::appservices::lpr
