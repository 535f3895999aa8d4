#include "common/json/codec.h"

#include "common/boostlib/json_parse.h"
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
  boost::json::value v = boostjson::Parse(text, ec, opts);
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

}  // namespace zc::json
