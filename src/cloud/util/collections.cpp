/*
 * Prints loosely typed values as text, reads JSON into such values and compares JSON texts by
 * meaning. FormatValue tests the held type and calls itself through FormatMap and FormatList for
 * nested values. Both JSON entry points go through Parse, which turns a parser error code into a
 * failed Result. AnyMapFromJSON then builds its tree with LooseOfJSON, whose leaf types
 * FormatValue can print. The functions share no state.
 */
#include "cloud/util/collections.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "common/boostlib/json_parse.h"
#include "common/time/time.h"

namespace zc::util {
namespace {

// Go's %v of a float64: strconv 'g' with the shortest digits; the exponent form when the decimal
// exponent is below -4 or at least 6, with at least two exponent digits (1e+06, 1.5e-05).
std::string FormatFloat(double d) {
  // NaN and infinities must leave before the exponent is parsed: their text has no exponent, and
  // std::stoi would throw on it.
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  if (d == 0) return std::signbit(d) ? "-0" : "0";
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);  // shortest digits
  std::string shortest(buf, res.ptr);
  auto epos = shortest.find('e');
  int exp = std::stoi(shortest.substr(epos + 1));
  // 1500000 is "1.5e+06" in scientific form, so exp is 6 and the exponent form stays. 123456 has
  // exp 5 and prints in fixed form as "123456".
  if (exp < -4 || exp >= 6) {
    std::string mant = shortest.substr(0, epos);
    std::string e = shortest.substr(epos + 1);
    char sign = e[0] == '-' ? '-' : '+';
    std::string digits = e.substr((e[0] == '-' || e[0] == '+') ? 1 : 0);
    while (digits.size() > 2 && digits[0] == '0') digits.erase(0, 1);
    if (digits.size() < 2) digits.insert(0, "0");
    return mant + "e" + sign + digits;
  }
  // Fixed form is reached only for exponents from -4 to 5, so the shortest digits fit easily into
  // the 64 bytes of buf.
  res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  return std::string(buf, res.ptr);
}

// any_cast to a pointer matches the exact held type and converts nothing, which is why FormatValue
// names each integer type. On a mismatch out stays untouched, so the calls can be chained with ||.
template <class T>
bool TryFormat(const std::any& v, std::string& out) {
  if (const T* p = std::any_cast<T>(&v)) {
    if constexpr (std::is_same_v<T, bool>) {
      out = *p ? "true" : "false";
    } else if constexpr (std::is_floating_point_v<T>) {
      out = FormatFloat(static_cast<double>(*p));
    } else if constexpr (std::is_integral_v<T>) {
      // The 8-bit types are promoted to int here, so a uint8_t of 65 prints as "65", not as a
      // letter.
      out = std::to_string(*p);
    } else {
      out = std::string(*p);
    }
    return true;
  }
  return false;
}

// std::map iterates in key order, so the text is the same for equal maps. A map of a to 1 and b to
// the list x, y gives "map[a:1 b:[x y]]"; an empty map gives "map[]".
template <class M>
std::string FormatMap(const M& m) {
  std::string out = "map[";
  bool first = true;
  for (const auto& [k, val] : m) {
    if (!first) out += ' ';
    first = false;
    out += k;
    out += ':';
    out += FormatValue(val);
  }
  return out + "]";
}

template <class L>
std::string FormatList(const L& l) {
  std::string out = "[";
  for (size_t i = 0; i < l.size(); ++i) {
    if (i) out += ' ';
    out += FormatValue(l[i]);
  }
  return out + "]";
}

bool JSONEqual(const boost::json::value& a, const boost::json::value& b);

// Call it only for a number: get_double throws for any other kind. Integers beyond 2^53 may round,
// so 9007199254740993 equals 9007199254740992 here.
double AsDouble(const boost::json::value& v) {
  if (v.is_int64()) return static_cast<double>(v.get_int64());
  if (v.is_uint64()) return static_cast<double>(v.get_uint64());
  return v.get_double();
}

bool JSONEqual(const boost::json::value& a, const boost::json::value& b) {
  // This must come before the kind check: 1 is held as int64 and 1.0 as double, and differing
  // kinds would make them unequal.
  if (a.is_number() && b.is_number()) return AsDouble(a) == AsDouble(b);
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case boost::json::kind::object: {
      const auto& x = a.get_object();
      const auto& y = b.get_object();
      // With equal sizes and unique keys, finding each key of x in y proves that the key sets are
      // the same, so y needs no pass of its own.
      if (x.size() != y.size()) return false;
      for (const auto& kv : x) {
        auto it = y.find(kv.key());
        if (it == y.end() || !JSONEqual(kv.value(), it->value())) return false;
      }
      return true;
    }
    case boost::json::kind::array: {
      const auto& x = a.get_array();
      const auto& y = b.get_array();
      if (x.size() != y.size()) return false;
      for (size_t i = 0; i < x.size(); ++i) {
        if (!JSONEqual(x[i], y[i])) return false;
      }
      return true;
    }
    default:
      return a == b;
  }
}

zc::Result<boost::json::value> Parse(std::string_view text) {
  boost::system::error_code ec;
  boost::json::value v = boostjson::Parse(text, ec);
  if (ec) return zc::Fail(zc::NewError(ec.message()));
  return v;
}

}  // namespace

std::vector<std::string>& SortAndDelDuplicateString(std::vector<std::string>& list) {
  std::sort(list.begin(), list.end());
  // std::unique drops only neighbouring repeats, so the sort must come first: b, a, b becomes a,
  // b, b and then a, b.
  list.erase(std::unique(list.begin(), list.end()), list.end());
  return list;
}

std::string FormatValue(const std::any& v) {
  if (!v.has_value()) return "<nil>";
  std::string out;
  if (TryFormat<std::string>(v, out) || TryFormat<std::string_view>(v, out) || TryFormat<const char*>(v, out) ||
      TryFormat<bool>(v, out) || TryFormat<int>(v, out) || TryFormat<int64_t>(v, out) || TryFormat<long long>(v, out) ||
      TryFormat<unsigned>(v, out) || TryFormat<uint64_t>(v, out) || TryFormat<unsigned long long>(v, out) ||
      TryFormat<int16_t>(v, out) || TryFormat<uint16_t>(v, out) || TryFormat<int8_t>(v, out) ||
      TryFormat<uint8_t>(v, out) || TryFormat<double>(v, out) || TryFormat<float>(v, out)) {
    return out;
  }
  if (const auto* t = std::any_cast<Time>(&v)) {
    // Go's form of a time: "2006-01-02 15:04:05.999999999 +0000 UTC".
    std::string s = t->FormatRFC3339Nano();
    // Position 10 holds the "T" and the last character is the "Z" of UTC: "2006-01-02T15:04:05.5Z"
    // becomes "2006-01-02 15:04:05.5 " before the zone is added.
    s[10] = ' ';
    s.back() = ' ';
    return s + "+0000 UTC";
  }
  // A JSON null from LooseOfJSON arrives as a held nullptr_t, which has_value() reports as
  // present, so it needs its own test.
  if (v.type() == typeid(std::nullptr_t)) return "<nil>";
  if (const auto* m = std::any_cast<AnyMap>(&v)) return FormatMap(*m);
  if (const auto* m = std::any_cast<std::map<std::string, std::string>>(&v)) {
    std::string s = "map[";
    bool first = true;
    for (const auto& [k, val] : *m) {
      if (!first) s += ' ';
      first = false;
      s += k + ":" + val;
    }
    return s + "]";
  }
  if (const auto* l = std::any_cast<AnyList>(&v)) return FormatList(*l);
  if (const auto* l = std::any_cast<std::vector<std::string>>(&v)) {
    std::string s = "[";
    for (size_t i = 0; i < l->size(); ++i) s += (i ? " " : "") + (*l)[i];
    return s + "]";
  }
  return "<unknown type>";
}

std::map<std::string, std::string> ConvertStringInterfaceMapToStringStringMap(const AnyMap& in) {
  std::map<std::string, std::string> out;
  // A nested value is flattened to text: an inner map of a to 1 is stored as "map[a:1]".
  for (const auto& [k, v] : in) out.emplace(k, FormatValue(v));
  return out;
}

zc::Result<bool> JSONBytesEqual(std::string_view a, std::string_view b) {
  // a is parsed first, so when both texts are bad the error is the one for a.
  auto x = Parse(a);
  if (!x) return zc::Fail(x.error());
  auto y = Parse(b);
  if (!y) return zc::Fail(y.error());
  return JSONEqual(*x, *y);
}

namespace {

std::any LooseOfJSON(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::string:
      return std::string(v.get_string());
    case boost::json::kind::bool_:
      return v.get_bool();
    case boost::json::kind::int64:
      return v.get_int64();
    case boost::json::kind::uint64:
      return v.get_uint64();
    case boost::json::kind::double_:
      return v.get_double();
    case boost::json::kind::array: {
      AnyList out;
      out.reserve(v.get_array().size());
      for (const auto& e : v.get_array()) out.push_back(LooseOfJSON(e));
      return out;
    }
    case boost::json::kind::object: {
      AnyMap out;
      for (const auto& kv : v.get_object()) out[std::string(kv.key())] = LooseOfJSON(kv.value());
      return out;
    }
    case boost::json::kind::null:
      break;
  }
  // Reached only for null, which thereby stays a held value, distinct from an empty std::any.
  return std::nullptr_t{};
}

}  // namespace

zc::Result<AnyMap> AnyMapFromJSON(std::string_view text) {
  auto v = Parse(text);
  if (!v) return zc::Fail(v.error());
  // This check keeps the any_cast below from throwing: the text [1] parses well but would yield an
  // AnyList.
  if (!v->is_object()) return zc::Fail(zc::NewError("not a JSON object"));
  return std::any_cast<AnyMap>(LooseOfJSON(*v));
}

}  // namespace zc::util
