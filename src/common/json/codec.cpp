#include "common/json/codec.h"

#include "common/crypto/encryption.h"
#include "common/log.h"

namespace zc::json {

void Writer::Int(int64_t v) {
  Sep();
  char buf[24];
  auto [p, ec] = std::to_chars(buf, buf + sizeof(buf), v);
  out_.append(buf, p);
}

void Writer::Uint(uint64_t v) {
  Sep();
  char buf[24];
  auto [p, ec] = std::to_chars(buf, buf + sizeof(buf), v);
  out_.append(buf, p);
}

void Writer::Double(double v) {
  Sep();
  if (!std::isfinite(v)) {
    // JSON has no form for these; Go refuses them. Write null rather than invalid JSON.
    out_ += "null";
    return;
  }
  // Go: shortest form, fixed notation for 1e-6 <= |v| < 1e21, else exponent without a leading
  // zero ("1e-7", "1e+21").
  char buf[64];
  double a = std::fabs(v);
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    auto [p, ec] = std::to_chars(buf, buf + sizeof(buf), v, std::chars_format::scientific);
    std::string s(buf, p);
    auto e = s.find('e');
    if (e != std::string::npos && e + 2 < s.size() && s[e + 2] == '0') s.erase(e + 2, 1);
    out_ += s;
  } else {
    auto [p, ec] = std::to_chars(buf, buf + sizeof(buf), v, std::chars_format::fixed);
    out_.append(buf, p);
  }
}

void Writer::String(std::string_view v) {
  Sep();
  log::AppendJSONString(out_, v, true);
}

void Writer::Key(std::string_view k) {
  Sep();
  log::AppendJSONString(out_, k, true);
  out_ += ':';
  after_key_ = true;
}

void Writer::Value(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null: Null(); break;
    case boost::json::kind::bool_: Bool(v.get_bool()); break;
    case boost::json::kind::int64: Int(v.get_int64()); break;
    case boost::json::kind::uint64: Uint(v.get_uint64()); break;
    case boost::json::kind::double_: Double(v.get_double()); break;
    case boost::json::kind::string: String(std::string_view(v.get_string())); break;
    case boost::json::kind::array:
      BeginArray();
      for (const auto& e : v.get_array()) Value(e);
      EndArray();
      break;
    case boost::json::kind::object:
      BeginObject();
      for (const auto& kv : v.get_object()) {
        Key(kv.key());
        Value(kv.value());
      }
      EndObject();
      break;
  }
}

std::string_view KindName(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null: return "null";
    case boost::json::kind::bool_: return "bool";
    case boost::json::kind::int64:
    case boost::json::kind::uint64:
    case boost::json::kind::double_: return "number";
    case boost::json::kind::string: return "string";
    case boost::json::kind::array: return "array";
    case boost::json::kind::object: return "object";
  }
  return "value";
}

Error ReadError(std::string_view path, std::string_view want, const boost::json::value& got) {
  return NewError(fmt::format("json: cannot read {} into field {} of type {}", KindName(got),
                              path.empty() ? "(root)" : path, want));
}

Result<boost::json::value> ParseText(std::string_view text) {
  boost::system::error_code ec;
  boost::json::parse_options opts;
  opts.max_depth = kMaxDepth;
  boost::json::value v = boost::json::parse(text, ec, {}, opts);
  if (ec) return Fail(NewError("json: " + ec.message()));
  return v;
}

std::string Base64Encode(std::string_view bytes) {
  return encryption::Base64Encode(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

Result<std::string> Base64Decode(std::string_view text) {
  auto bytes = encryption::Base64Decode(text);
  if (!bytes) return Fail(bytes.error());
  return std::string(bytes->begin(), bytes->end());
}

std::string FormatRFC3339Nano(Time t) {
  using namespace std::chrono;
  if (t == Time{}) return "0001-01-01T00:00:00Z";
  auto ns = time_point_cast<nanoseconds>(t);
  auto day = floor<days>(ns);
  year_month_day ymd{day};
  auto tod = ns - day;
  auto h = duration_cast<hours>(tod);
  auto m = duration_cast<minutes>(tod - h);
  auto s = duration_cast<seconds>(tod - h - m);
  auto frac = (tod - h - m - s).count();
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), h.count(),
                                m.count(), s.count());
  if (frac > 0) {
    std::string f = fmt::format("{:09}", frac);
    while (f.back() == '0') f.pop_back();
    out += '.';
    out += f;
  }
  out += 'Z';
  return out;
}

Result<Time> ParseRFC3339(std::string_view text) {
  using namespace std::chrono;
  auto fail = [&]() -> Result<Time> {
    std::string quoted;
    log::AppendJSONString(quoted, text, false);
    return Fail(NewError("parsing time " + quoted + " as RFC 3339"));
  };
  auto num = [&](size_t pos, size_t len, int& out) {
    if (pos + len > text.size()) return false;
    int v = 0;
    for (size_t i = pos; i < pos + len; ++i) {
      if (text[i] < '0' || text[i] > '9') return false;
      v = v * 10 + (text[i] - '0');
    }
    out = v;
    return true;
  };
  int Y, M, D, h, m, s;
  if (!num(0, 4, Y) || text.size() < 20 || text[4] != '-' || !num(5, 2, M) || text[7] != '-' || !num(8, 2, D) ||
      (text[10] != 'T' && text[10] != 't') || !num(11, 2, h) || text[13] != ':' || !num(14, 2, m) ||
      text[16] != ':' || !num(17, 2, s)) {
    return fail();
  }
  size_t pos = 19;
  int64_t frac_ns = 0;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    size_t start = pos;
    int digits = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      if (digits < 9) {
        frac_ns = frac_ns * 10 + (text[pos] - '0');
        ++digits;
      }
      ++pos;
    }
    if (pos == start) return fail();
    for (; digits < 9; ++digits) frac_ns *= 10;
  }
  int offset_sec = 0;
  if (pos < text.size() && (text[pos] == 'Z' || text[pos] == 'z')) {
    ++pos;
  } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    int oh, om;
    if (!num(pos + 1, 2, oh) || pos + 3 >= text.size() || text[pos + 3] != ':' || !num(pos + 4, 2, om) ||
        oh > 23 || om > 59) {
      return fail();
    }
    offset_sec = (oh * 3600 + om * 60) * (text[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return fail();
  }
  if (pos != text.size()) return fail();
  year_month_day ymd{year{Y}, month{static_cast<unsigned>(M)}, day{static_cast<unsigned>(D)}};
  if (!ymd.ok() || h > 23 || m > 59 || s > 59) return fail();
  if (Y == 1 && M == 1 && D == 1 && h == 0 && m == 0 && s == 0 && frac_ns == 0 && offset_sec == 0) return Time{};
  if (Y < 1678 || Y > 2261) {
    std::string quoted;
    log::AppendJSONString(quoted, text, false);
    return Fail(NewError("parsing time " + quoted + ": year out of range"));
  }
  auto tp = sys_days{ymd} + hours{h} + minutes{m} + seconds{s} + nanoseconds{frac_ns} - seconds{offset_sec};
  return time_point_cast<system_clock::duration>(tp);
}

}  // namespace zc::json
