#include "common/loosejson/value.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include <boost/json.hpp>

#include "common/boostlib/json_parse.h"
#include "common/json/codec.h"
#include "common/log.h"
#include "common/loosejson/cast.h"
#include "common/loosejson/from_boost.h"
#include "common/strconv/strconv.h"

namespace zc::loose {
namespace {

template <class F>
std::string GoFloat(F f) {
  // %v of a float: shortest form, exponent from 1e21 up or below 1e-4 (Go's %g with shortest).
  if (std::isnan(f)) return "NaN";
  if (std::isinf(f)) return f > 0 ? "+Inf" : "-Inf";
  char buf[64];
  double a = std::fabs(static_cast<double>(f));
  bool exp = a != 0 && (a < 1e-4 || a >= 1e21);
  auto r = std::to_chars(buf, buf + sizeof buf, f, exp ? std::chars_format::scientific : std::chars_format::fixed);
  std::string s(buf, r.ptr);
  if (exp) {
    // Go writes at least two exponent digits: 1e+21, 1e-07.
    auto e = s.find('e');
    std::string mant = s.substr(0, e), ex = s.substr(e + 1);
    char sign = ex[0] == '-' ? '-' : '+';
    if (ex[0] == '-' || ex[0] == '+') ex.erase(0, 1);
    if (ex.size() < 2) ex.insert(0, "0");
    s = mant + "e" + sign + ex;
  }
  return s;
}

std::string GoQuote(std::string_view s) { return strconv::Quote(s); }

std::string MapSyntax(const PlainMap& m, bool go_syntax) {
  std::string out;
  bool first = true;
  for (const auto& [k, v] : m) {
    if (!first) out += go_syntax ? ", " : " ";
    first = false;
    out += go_syntax ? GoQuote(k) + ":" + v.GoSyntax() : k + ":" + v.DefaultText();
  }
  return out;
}

}  // namespace

namespace {
constexpr size_t kSharedBlock = 64;
}  // namespace

Value FromBoost(const boost::json::value& j, bool& finite, JSONNumbers numbers) {
  const bool exact = numbers == JSONNumbers::kExactIntegers;
  // Inside a read (ParseJSON, UnmarshalInto) the values count against its budget; past it they
  // are left out, and the read fails.
  json::detail::ReadBudget* budget = json::detail::ReadBudget::Current();
  if (budget != nullptr && budget->Over()) return Value();
  switch (j.kind()) {
    case boost::json::kind::null: return Value();
    case boost::json::kind::bool_: return Value(j.get_bool());
    case boost::json::kind::int64: return exact ? Value(j.get_int64()) : Value(static_cast<double>(j.get_int64()));
    case boost::json::kind::uint64: return exact ? Value(j.get_uint64()) : Value(static_cast<double>(j.get_uint64()));
    case boost::json::kind::double_:
      if (!std::isfinite(j.get_double())) finite = false;
      return Value(j.get_double());
    case boost::json::kind::string:
      if (budget != nullptr && !budget->Take(j.get_string().size())) return Value();
      return Value(std::string(j.get_string()));
    case boost::json::kind::array: {
      // A list or map is held by a shared pointer: a block of its own besides its elements.
      if (budget != nullptr && (!budget->Take(kSharedBlock) || json::detail::TakeElements(j.get_array().size(), sizeof(Value)))) {
        return Value();
      }
      List l;
      l.reserve(j.get_array().size());
      for (const auto& e : j.get_array()) l.push_back(FromBoost(e, finite, numbers));
      return Value(std::move(l));
    }
    case boost::json::kind::object: {
      // A map's node holds its pair and about four pointers besides; the keys their texts.
      if (budget != nullptr &&
          (!budget->Take(kSharedBlock) ||
           json::detail::TakeElements(j.get_object().size(), sizeof(PlainMap::value_type) + 4 * sizeof(void*)))) {
        return Value();
      }
      PlainMap m;
      for (const auto& [k, v] : j.get_object()) {
        if (budget != nullptr && !budget->Take(k.size())) return Value();
        m[std::string(k)] = FromBoost(v, finite, numbers);
      }
      return Value(std::move(m));
    }
  }
  return Value();
}

namespace {

// A text as a JSON string literal. With raw_replacement, invalid UTF-8 comes out as the character
// U+FFFD itself: log::AppendJSONString writes it as the escape "\ufffd" (and never writes that
// escape for anything else, a valid U+FFFD being copied as it is), so each such escape is
// rewritten in place.
void AppendText(std::string& out, std::string_view s, bool raw_replacement) {
  const size_t start = out.size();
  zc::log::AppendJSONString(out, s);
  // Only a text with bytes from 0x80 up can hold invalid UTF-8.
  if (!raw_replacement || std::all_of(s.begin(), s.end(), [](char c) { return (c & 0x80) == 0; }) ||
      std::string_view(out).find("\\ufffd", start) == std::string::npos) {
    return;
  }
  size_t w = start;
  for (size_t r = start; r < out.size();) {
    if (out[r] != '\\') {
      out[w++] = out[r++];
    } else if (out.compare(r, 6, "\\ufffd") == 0) {
      out.replace(w, 3, "\xef\xbf\xbd");
      w += 3;
      r += 6;
    } else {  // another escape: its backslash and the character after it
      out[w++] = out[r++];
      out[w++] = out[r++];
    }
  }
  out.resize(w);
}

struct Writing {
  std::string& out;
  bool raw_replacement;
  int depth = 0;      // of the value being written
  int max_depth = 0;  // the deepest seen

  Error Map(const PlainMap& m);
  Error Write(const Value& v);
  void Enter() { max_depth = std::max(max_depth, ++depth); }
};

Error Writing::Map(const PlainMap& m) {
  Enter();
  out += '{';
  bool first = true;
  for (const auto& [k, v] : m) {
    if (!first) out += ',';
    first = false;
    AppendText(out, k, raw_replacement);
    out += ':';
    if (auto err = Write(v); err) return err;
  }
  out += '}';
  --depth;
  return {};
}

// A finite number as Go writes a float64 (or, single, a float32): the shortest form, fixed for
// 1e-6 <= |f| < 1e21, else with an exponent that has no leading zero ("1e-7").
void AppendFloat(std::string& out, double f, bool single) {
  double a = std::fabs(f);
  bool exp = a != 0 && (a < 1e-6 || a >= 1e21);
  const auto form = exp ? std::chars_format::scientific : std::chars_format::fixed;
  char buf[64];
  char* end = single ? std::to_chars(buf, buf + sizeof buf, static_cast<float>(f), form).ptr
                     : std::to_chars(buf, buf + sizeof buf, f, form).ptr;
  if (exp) {
    // Go trims "e-07" to "e-7".
    char* e = std::find(buf, end, 'e');
    if (e + 2 < end && e[2] == '0') {
      std::copy(e + 3, end, e + 2);
      --end;
    }
  }
  out.append(buf, end);
}

Error Writing::Write(const Value& v) {
  return std::visit(
      [&](const auto& x) -> Error {
        using X = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<X, std::nullptr_t>) {
          out += "null";
        } else if constexpr (std::is_same_v<X, bool>) {
          out += x ? "true" : "false";
        } else if constexpr (std::is_integral_v<X>) {
          char buf[24];
          out.append(buf, std::to_chars(buf, buf + sizeof buf, x).ptr);
        } else if constexpr (std::is_floating_point_v<X>) {
          if (std::isnan(x) || std::isinf(x)) {
            return NewError(fmt::format("json: unsupported value: {}", GoFloat(x)));
          }
          AppendFloat(out, static_cast<double>(x), std::is_same_v<X, float>);
        } else if constexpr (std::is_same_v<X, std::string>) {
          AppendText(out, x, raw_replacement);
        } else if constexpr (std::is_same_v<X, Bytes>) {
          out += '"';
          out += zc::json::Base64Encode(std::string_view(reinterpret_cast<const char*>(x.data()), x.size()));
          out += '"';
        } else if constexpr (std::is_same_v<X, DateTime>) {
          // As Go writes a time: with its fraction, in its own offset.
          AppendText(out, zc::cast::FormatRFC3339Nano(x), raw_replacement);
        } else if constexpr (std::is_same_v<X, Object>) {
          return Map(x.Members());
        } else if constexpr (std::is_same_v<X, std::shared_ptr<PlainMap>>) {
          return Map(*x);
        } else if constexpr (std::is_same_v<X, std::shared_ptr<List>>) {
          Enter();
          out += '[';
          for (size_t i = 0; i < x->size(); ++i) {
            if (i) out += ',';
            if (auto err = Write((*x)[i]); err) return err;
          }
          out += ']';
          --depth;
        } else if constexpr (std::is_same_v<X, Value::Ref>) {
          if (!x) out += "null";
          else return Write(*x);
        } else if constexpr (std::is_same_v<X, Error>) {
          Enter();
          out += "{}";
          --depth;
        }
        return {};
      },
      v.Get());
}

}  // namespace

std::string Value::TypeName() const {
  return std::visit(
      [](const auto& x) -> std::string {
        using X = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<X, std::nullptr_t>) return "<nil>";
        else if constexpr (std::is_same_v<X, bool>) return "bool";
        else if constexpr (std::is_same_v<X, int8_t>) return "int8";
        else if constexpr (std::is_same_v<X, int16_t>) return "int16";
        else if constexpr (std::is_same_v<X, int32_t>) return "int32";
        else if constexpr (std::is_same_v<X, int64_t>) return "int64";
        else if constexpr (std::is_same_v<X, uint8_t>) return "uint8";
        else if constexpr (std::is_same_v<X, uint16_t>) return "uint16";
        else if constexpr (std::is_same_v<X, uint32_t>) return "uint32";
        else if constexpr (std::is_same_v<X, uint64_t>) return "uint64";
        else if constexpr (std::is_same_v<X, float>) return "float32";
        else if constexpr (std::is_same_v<X, double>) return "float64";
        else if constexpr (std::is_same_v<X, std::string>) return "string";
        else if constexpr (std::is_same_v<X, Bytes>) return "[]uint8";
        else if constexpr (std::is_same_v<X, DateTime>) return "time.Time";
        else if constexpr (std::is_same_v<X, Object>) return "json.Object";
        else if constexpr (std::is_same_v<X, std::shared_ptr<PlainMap>>) return "map[string]interface {}";
        else if constexpr (std::is_same_v<X, std::shared_ptr<List>>) return "[]interface {}";
        else if constexpr (std::is_same_v<X, Value::Ref>) return x ? "*" + x->TypeName() : "*interface {}";
        else return "*errors.errorString";
      },
      v_);
}

std::string Value::GoSyntax() const {
  return std::visit(
      [this](const auto& x) -> std::string {
        using X = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<X, std::nullptr_t>) return "<nil>";
        else if constexpr (std::is_same_v<X, bool>) return x ? "true" : "false";
        else if constexpr (std::is_integral_v<X>) return std::to_string(x);
        else if constexpr (std::is_floating_point_v<X>) return GoFloat(x);
        else if constexpr (std::is_same_v<X, std::string>) return GoQuote(x);
        else if constexpr (std::is_same_v<X, Bytes>) {
          std::string out = "[]byte{";
          for (size_t i = 0; i < x.size(); ++i) out += fmt::format("{}0x{:x}", i ? ", " : "", x[i]);
          return out + "}";
        } else if constexpr (std::is_same_v<X, DateTime>) return zc::cast::FormatRFC3339(x);
        else if constexpr (std::is_same_v<X, Object>) return "json.Object{" + MapSyntax(x.Members(), true) + "}";
        else if constexpr (std::is_same_v<X, std::shared_ptr<PlainMap>>) {
          return "map[string]interface {}{" + MapSyntax(*x, true) + "}";
        } else if constexpr (std::is_same_v<X, std::shared_ptr<List>>) {
          std::string out = "[]interface {}{";
          for (size_t i = 0; i < x->size(); ++i) out += (i ? ", " : "") + (*x)[i].GoSyntax();
          return out + "}";
        } else if constexpr (std::is_same_v<X, Value::Ref>) {
          return fmt::format("({})({})", TypeName(), static_cast<const void*>(x.get()));
        } else {
          return "&errors.errorString{s:" + GoQuote(x.Message()) + "}";
        }
      },
      v_);
}

std::string Value::DefaultText() const {
  return std::visit(
      [this](const auto& x) -> std::string {
        using X = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<X, std::string>) return x;
        else if constexpr (std::is_same_v<X, Bytes>) {
          std::string out = "[";
          for (size_t i = 0; i < x.size(); ++i) out += (i ? " " : "") + std::to_string(x[i]);
          return out + "]";
        } else if constexpr (std::is_same_v<X, Object>) return "map[" + MapSyntax(x.Members(), false) + "]";
        else if constexpr (std::is_same_v<X, std::shared_ptr<PlainMap>>) return "map[" + MapSyntax(*x, false) + "]";
        else if constexpr (std::is_same_v<X, std::shared_ptr<List>>) {
          std::string out = "[";
          for (size_t i = 0; i < x->size(); ++i) out += (i ? " " : "") + (*x)[i].DefaultText();
          return out + "]";
        } else if constexpr (std::is_same_v<X, Value::Ref>) {
          return fmt::format("{}", static_cast<const void*>(x.get()));
        } else if constexpr (std::is_same_v<X, Error>) return x.Message();
        else return GoSyntax();
      },
      v_);
}

Result<Value> ParseJSON(std::string_view text, JSONNumbers numbers) {
  boost::system::error_code ec;
  // The parsed tree lives only until it is copied into loose values: its parts are carved from a
  // few blocks and released at once instead of one by one.
  // Its blocks, the parser's stack and the values made of it count against the read's budget, as
  // a record's read counts (zc::json::kMinReadBytes).
  json::detail::ReadBudget budget(text.size());
  const boost::json::storage_ptr counted = json::detail::CountedStorage(budget);
  unsigned char first_block[4096];
  boost::json::monotonic_resource mr(first_block, sizeof first_block, counted);
  auto parsed = [&]() -> std::optional<boost::json::value> {
    try {
      return boostjson::Parse(text, ec, {}, &mr, counted);
    } catch (const json::detail::OverBudget&) {
      return std::nullopt;
    }
  }();
  if (!parsed) return Fail(budget.Exceeded());
  const boost::json::value& j = *parsed;
  // 1e400 would read as an infinity, which JSON cannot write back.
  if (ec == boost::json::error::exponent_overflow) {
    return Fail(NewError("json: cannot unmarshal a number beyond the float64 range"));
  }
  if (ec) return Fail(NewError(fmt::format("invalid JSON: {}", ec.message())));
  bool finite = true;
  Value v = FromBoost(j, finite, numbers);
  if (budget.Over()) return Fail(budget.Exceeded());
  if (!finite) return Fail(NewError("json: cannot unmarshal a number beyond the float64 range"));
  return v;
}

Result<std::string> ToJSON(const Value& v) {
  std::string out;
  Writing w{out, false};
  if (auto err = w.Write(v); err) return Fail(err);
  return out;
}

Error AppendJSON(std::string& out, const Value& v, JSONWriting& how) {
  const size_t start = out.size();
  Writing w{out, how.raw_replacement};
  if (auto err = w.Write(v); err) {
    out.resize(start);
    return err;
  }
  how.depth = w.max_depth;
  return {};
}

std::vector<std::string> SplitFlatKey(std::string_view key) {
  if (key.find('_') == std::string_view::npos) return {std::string(key)};
  std::vector<std::string> parts;
  size_t start = 0;
  bool prev_underscore = false;  // an "_" above position 0 just before
  for (size_t i = 0; i < key.size(); ++i) {
    if (key[i] != '_') {
      prev_underscore = false;
      continue;
    }
    if (i == key.size() - 1) break;
    bool sep = i > 0 && key[i + 1] != '_' && !prev_underscore;
    if (sep) {
      parts.emplace_back(key.substr(start, i - start));
      start = i + 1;
      prev_underscore = false;
    } else {
      prev_underscore = i > 0;
    }
  }
  parts.emplace_back(key.substr(start));
  for (auto& p : parts) {
    std::string out;
    for (size_t i = 0; i < p.size(); ++i) {
      out.push_back(p[i]);
      if (p[i] == '_' && i + 1 < p.size() && p[i + 1] == '_') ++i;
    }
    p = std::move(out);
  }
  return parts;
}

}  // namespace zc::loose
