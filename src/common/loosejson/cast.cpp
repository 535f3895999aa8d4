/*
 * Converts loosely typed values to concrete C++ types and reports what does not fit as an Error in
 * the Result. Casts follow references with indirect, then branch on the kind of value held;
 * integers share one template and floats another, with the public functions naming the target
 * type. TryUUID builds on TryString and TryInt64Array on TryInt64, so a change to either helper
 * reaches both.
 */
#include "common/loosejson/cast.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <type_traits>

#include "common/strconv/strconv.h"
#include "common/time/layout.h"

namespace zc::cast {
namespace {

using zc::loose::Bytes;
using zc::loose::List;
using zc::loose::Object;
using zc::loose::PlainMap;

// Formats the refusal the casts share, such as: unable to cast true of type bool to int8. Callers
// pass the value after indirect, so the message describes what a reference leads to.
Error CastError(const Value& v, std::string_view type) {
  return NewError(fmt::format("unable to cast {} of type {} to {}", v.GoSyntax(), v.TypeName(), type));
}

// The last branch takes whatever type is left, so a further integer type needs its own line or it
// would be reported as uint64.
template <class T>
constexpr std::string_view TypeNameOf() {
  if constexpr (std::is_same_v<T, int8_t>) return "int8";
  else if constexpr (std::is_same_v<T, int16_t>) return "int16";
  else if constexpr (std::is_same_v<T, int32_t>) return "int32";
  else if constexpr (std::is_same_v<T, int64_t>) return "int64";
  else if constexpr (std::is_same_v<T, uint8_t>) return "uint8";
  else if constexpr (std::is_same_v<T, uint16_t>) return "uint16";
  else if constexpr (std::is_same_v<T, uint32_t>) return "uint32";
  else return "uint64";
}

// Integer casts share one shape: range-check numbers exactly, parse texts as literals.
template <class T>
Result<T> TryInteger(const Value& in) {
  Value v = indirect(in);
  constexpr auto lo = std::numeric_limits<T>::min();
  constexpr auto hi = std::numeric_limits<T>::max();
  constexpr int bits = sizeof(T) * 8;
  return std::visit(
      [&](const auto& x) -> Result<T> {
        using X = std::decay_t<decltype(x)>;
        // bool comes first because std::is_integral_v<bool> is true; without this branch true
        // would convert to 1.
        if constexpr (std::is_same_v<X, bool>) {
          return Fail(CastError(v, TypeNameOf<T>()));
        } else if constexpr (std::is_integral_v<X> && std::is_signed_v<X>) {
          // The upper bound is compared unsigned because hi of uint64 does not fit int64, and the
          // x > 0 guard keeps a negative x from wrapping to a huge number there. For int8, -5
          // passes both tests and 300 fails the second; for uint8, -1 fails the first since lo is
          // 0.
          if (static_cast<int64_t>(x) < static_cast<int64_t>(lo) ||
              (x > 0 && static_cast<uint64_t>(x) > static_cast<uint64_t>(hi))) {
            return Fail(ErrOverflow());
          }
          return static_cast<T>(x);
        } else if constexpr (std::is_integral_v<X>) {
          if (static_cast<uint64_t>(x) > static_cast<uint64_t>(hi)) return Fail(ErrOverflow());
          return static_cast<T>(x);
        } else if constexpr (std::is_floating_point_v<X>) {
          double d = static_cast<double>(x);
          // Exact comparison with the range: lo is exact as a double, and so is hi up to 32 bits;
          // for 64 bits hi + 1 (a power of two) is the exact bound.
          double lower = static_cast<double>(lo);
          // As a double, 9223372036854775807 rounds up to 2^63, so a plain d > hi would let 2^63
          // through to a cast with undefined behaviour.
          bool above = bits < 64 ? d > static_cast<double>(hi) : d >= std::ldexp(1.0, std::is_signed_v<T> ? 63 : 64);
          // NaN needs its own test because its comparisons are false. The range is checked before
          // the fraction is cut, so for int8 126.9 gives 126 while 127.5 overflows.
          if (std::isnan(d) || d < lower || above) return Fail(ErrOverflow());
          return static_cast<T>(std::trunc(d));
        } else if constexpr (std::is_same_v<X, std::string>) {
          if constexpr (std::is_signed_v<T>) {
            // A parse failure gives the cast message, so a text never yields ErrOverflow. The
            // unsigned branch also appends the parser's reason.
            auto r = zc::strconv::ParseInt(x, bits);
            if (!r) return Fail(CastError(v, TypeNameOf<T>()));
            return static_cast<T>(*r);
          } else {
            auto r = zc::strconv::ParseUint(x, bits);
            if (!r) {
              return Fail(NewError(fmt::format("unable to cast {} to {}: {}", v.GoSyntax(), TypeNameOf<T>(), r.error())));
            }
            return static_cast<T>(*r);
          }
        } else {
          // Null lands here too, so a missing value is an error rather than 0.
          return Fail(CastError(v, TypeNameOf<T>()));
        }
      },
      v.Get());
}

// Integers convert without a range check, since even the largest uint64 lies within float's range.
// Precision may go: 9007199254740993 becomes 9007199254740992 in a double.
template <class F>
Result<F> TryFloating(const Value& in, std::string_view type) {
  Value v = indirect(in);
  constexpr bool single = std::is_same_v<F, float>;
  return std::visit(
      [&](const auto& x) -> Result<F> {
        using X = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<X, bool>) {
          return Fail(CastError(v, type));
        } else if constexpr (std::is_integral_v<X>) {
          return static_cast<F>(x);
        } else if constexpr (std::is_floating_point_v<X>) {
          if constexpr (single) {
            double d = static_cast<double>(x);
            // Only narrowing to float needs this, as converting a finite double beyond float's
            // range is undefined behaviour. 1e39 is refused, while NaN passes because both tests
            // are false for it.
            if (std::isinf(d) || std::fabs(d) > static_cast<double>(std::numeric_limits<float>::max())) {
              return Fail(ErrOverflow());
            }
          }
          return static_cast<F>(x);
        } else if constexpr (std::is_same_v<X, std::string>) {
          auto r = zc::strconv::ParseFloat(x, single ? 32 : 64);
          if (!r) return Fail(CastError(v, type));
          if (std::isinf(*r)) return Fail(ErrOverflow());
          return static_cast<F>(*r);
        } else {
          return Fail(CastError(v, type));
        }
      },
      v.Get());
}

// Shortest decimal text that reads back to the same value, in positional form.
template <class F>
std::string FormatFloat(F f) {
  // to_chars would spell these values in lower case, so they are handled before it.
  if (std::isnan(f)) return "NaN";
  if (std::isinf(f)) return f > 0 ? "+Inf" : "-Inf";
  // Positional form has no exponent to shorten it: the largest double takes 309 digits and the
  // smallest ones need over 320 places after the point, so 512 leaves room.
  char buf[512];
  auto res = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::fixed);
  return std::string(buf, res.ptr);
}

}  // namespace

// Allocated once and never freed, so references to it stay valid even while static objects are
// being destroyed.
const Error& ErrOverflow() {
  static const Error& err = *new Error(NewError("desired type overflow"));
  return err;
}

// Walks the chain by pointer and copies only the value at its end. A null reference becomes a null
// Value, which TryInt64 refuses and TryInt64Array turns into an empty list.
Value indirect(const Value& v) {
  const Value* cur = &v;
  while (auto ref = cur->As<Value::Ref>()) {
    if (!*ref) return Value();
    cur = ref->get();
  }
  return *cur;
}

Result<int8_t> TryInt8(const Value& v) { return TryInteger<int8_t>(v); }
Result<int16_t> TryInt16(const Value& v) { return TryInteger<int16_t>(v); }
Result<int32_t> TryInt32(const Value& v) { return TryInteger<int32_t>(v); }
Result<int64_t> TryInt64(const Value& v) { return TryInteger<int64_t>(v); }
Result<uint8_t> TryUInt8(const Value& v) { return TryInteger<uint8_t>(v); }
Result<uint16_t> TryUInt16(const Value& v) { return TryInteger<uint16_t>(v); }
Result<uint32_t> TryUInt32(const Value& v) { return TryInteger<uint32_t>(v); }
Result<uint64_t> TryUInt64(const Value& v) { return TryInteger<uint64_t>(v); }
Result<float> TryFloat32(const Value& v) { return TryFloating<float>(v, "float32"); }
Result<double> TryFloat64(const Value& v) { return TryFloating<double>(v, "float64"); }

Result<std::string> TryString(const Value& in) {
  // References are followed, but values that are errors stop there (and are refused below).
  Value v = indirect(in);
  return std::visit(
      [&](const auto& x) -> Result<std::string> {
        using X = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<X, bool>) {
          return Fail(CastError(v, "string"));
        } else if constexpr (std::is_integral_v<X>) {
          // Integer promotion applies, so an int8_t of 65 gives "65" and not a character.
          return std::to_string(x);
        } else if constexpr (std::is_floating_point_v<X>) {
          return FormatFloat(x);
        } else if constexpr (std::is_same_v<X, std::string>) {
          return x;
        } else if constexpr (std::is_same_v<X, Bytes>) {
          return std::string(x.begin(), x.end());
        } else if constexpr (std::is_same_v<X, DateTime>) {
          // The fraction of a second is dropped here, whereas the JSON text of a time keeps it.
          return FormatRFC3339(x);
        } else {
          return Fail(CastError(v, "string"));
        }
      },
      v.Get());
}

// Numbers are not taken for timestamps; they fail like the other kinds that are neither a time nor
// a text.
Result<DateTime> TryDateTime(const Value& in) {
  Value v = indirect(in);
  if (auto t = v.As<DateTime>()) return *t;
  if (auto s = v.As<std::string>()) return ParseDefaultDateTime(*s);
  return Fail(CastError(v, "Time"));
}

Result<DateTime> TryDate(const Value& in) {
  Value v = indirect(in);
  if (auto t = v.As<DateTime>()) return *t;
  if (auto s = v.As<std::string>()) return ParseDateTimeLayout("2006-01-02", *s);
  return Fail(CastError(v, "Time"));
}

// Bytes and texts are taken to be JSON already and are not parsed, so the text abc comes back
// without quotes. Other kinds go through ToJSON, whose failure, for example on NaN, is passed on.
Result<std::string> TryJSON(const Value& in) {
  Value v = indirect(in);
  if (auto b = v.As<Bytes>()) return std::string(b->begin(), b->end());
  if (auto s = v.As<std::string>()) return *s;
  return zc::loose::ToJSON(v);
}

// The two sources differ in strictness: a list element goes through TryInt64, so 3.9 becomes 3 and
// the text "12" becomes 12, while an array given as text accepts whole numbers only.
Result<std::vector<int64_t>> TryInt64Array(const Value& in) {
  Value v = indirect(in);
  if (v.IsNull()) return std::vector<int64_t>{};
  if (auto l = v.As<std::shared_ptr<List>>()) {
    std::vector<int64_t> out;
    out.reserve((*l)->size());
    for (size_t i = 0; i < (*l)->size(); ++i) {
      auto x = TryInt64((**l)[i]);
      if (!x) return Fail(Errorf("unable to cast to int64 at index {}: {}", i, x.error()));
      out.push_back(*x);
    }
    return out;
  }
  if (auto s = v.As<std::string>()) {
    auto parsed = zc::loose::ParseJSON(*s);
    Error err = parsed ? Error() : parsed.error();
    if (!err && !parsed->As<std::shared_ptr<List>>()) err = NewError("json: cannot unmarshal into Go value of type []int64");
    if (!err) {
      std::vector<int64_t> out;
      for (const auto& e : **parsed->As<std::shared_ptr<List>>()) {
        const double* d = e.As<double>();
        // Relies on ParseJSON making numbers doubles by default; with exact integers As<double>
        // would find nothing. 2.0 passes, 2.5 and "2" do not.
        if (d == nullptr || std::trunc(*d) != *d) {
          err = NewError("json: cannot unmarshal " + e.TypeName() + " into Go value of type int64");
          break;
        }
        // A whole number can still be out of range: 1e19 passes the test above and overflows here.
        auto x = TryInt64(e);
        if (!x) {
          err = x.error();
          break;
        }
        out.push_back(*x);
      }
      if (!err) return out;
    }
    return Fail(Errorf("unable to cast array as string to int64[]: {}", err));
  }
  return Fail(CastError(v, "int64"));
}

// Checks the shape only and does not normalise the text. TryString lets bytes in as text, so 16
// raw bytes fail with "invalid UUID length: 16".
Result<std::string> TryUUID(const Value& v) {
  auto s = TryString(v);
  if (!s) return Fail(s.error());
  std::string_view u = *s;
  auto lower = [](std::string_view x) {
    std::string out(x);
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
  };
  std::string_view body;
  switch (u.size()) {
    case 36: body = u; break;
    case 38: body = u.substr(1, 36); break;
    case 45:
      // 9 prefix characters and 36 of body make 45. The prefix matches in any letter case, and the
      // error quotes it as given.
      if (lower(u.substr(0, 9)) != "urn:uuid:") {
        return Fail(NewError(fmt::format("invalid urn prefix: \"{}\"", u.substr(0, 9))));
      }
      body = u.substr(9);
      break;
    case 32:
      // This form has no dashes, so it is checked and returned here instead of reaching the
      // positional loop below.
      for (char c : u) {
        if (!std::isxdigit(static_cast<unsigned char>(c))) return Fail(NewError("invalid UUID format"));
      }
      return *s;
    default: return Fail(NewError(fmt::format("invalid UUID length: {}", u.size())));
  }
  for (size_t i = 0; i < body.size(); ++i) {
    // Groups of 8, 4, 4, 4 and 12 digits put the dashes at 8, 8+1+4 = 13, 18 and 23; every other
    // position must be a hex digit.
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? body[i] != '-' : !std::isxdigit(static_cast<unsigned char>(body[i]))) {
      return Fail(NewError("invalid UUID format"));
    }
  }
  return *s;
}

Result<DateTime> ParseDefaultDateTime(std::string_view text) {
  return ParseDateTimeLayout("2006-01-02T15:04:05", text);
}

// The offset is kept beside the instant so that the formatters below can show the time in its own
// zone.
Result<DateTime> ParseDateTimeLayout(std::string_view layout, std::string_view text) {
  auto t = ParseLayout(layout, text);
  if (!t) return Fail(t.error());
  return DateTime{t->time, t->offset_seconds};
}

std::string FormatRFC3339(const DateTime& t) { return t.instant.FormatRFC3339(t.offset_seconds); }

std::string FormatRFC3339Nano(const DateTime& t) { return t.instant.FormatRFC3339Nano(t.offset_seconds); }

}  // namespace zc::cast
