// Declarative JSON forms of records.
//
// A record states its JSON form once, as a table of fields, and the same table drives writing and
// reading, so that what the system writes reads back to an equal record:
//
//   struct Email { std::string To; std::string Subject; std::optional<std::string> Locale; };
//   template <> struct zc::json::Describe<Email> {
//     static constexpr auto fields = zc::Fields(
//         zc::json::Field("to", &Email::To),
//         zc::json::Field("subject", &Email::Subject, zc::json::kOmitEmpty),
//         zc::json::Field("locale", &Email::Locale));
//   };
//
// This header is light (no Boost): records' headers include it. Encoding and decoding live in
// "common/json/codec.h", which only .cpp files include; a record's .cpp instantiates
// `zc::json::Marshal<Email>` and `zc::json::Unmarshal<Email>` (ZC_JSON_INSTANTIATE).
//
// Rules, as the other programs that read these texts expect them:
// - keys are written in the order of the table; reading matches a key exactly, then ignoring case,
//   and ignores unknown keys; a missing key leaves the field as it was;
// - kOmitEmpty leaves a key out when its value is false, 0, an empty text, list or map; it never
//   drops a nullable value (std::optional, SqlNull) or a time (use kOmitNull to drop an absent
//   std::optional);
// - std::optional<T> is written as the bare value or null; SqlNull<T> as {"String": v, "Valid": b}
//   (the key named after the type: String, Int64, Int32, Bool, Float64, Time);
// - times (zc::Time) are RFC 3339 with up to nine fraction digits; the default zc::Time is the
//   zero time "0001-01-01T00:00:00Z"; a text outside the years 1 to 9999 fails to read;
// - std::vector<uint8_t> is Base64 text; other lists are arrays (an empty list is [], or null
//   with kNullWhenEmpty); maps are objects with their keys in byte order;
// - std::shared_ptr<T> (a reference that may be absent) is written as the value or null;
// - maps keyed by integers are objects whose keys are the decimal texts;
// - a Codec<T> may add `static bool IsEmpty(const T&)` to take part in kOmitEmpty;
// - kAsString writes a number as a JSON string and reads it from one;
// - kNoWrite keeps a field (a secret) out of the written form while it can still be read.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>

#include "common/error.h"
#include "common/fieldlist.h"
#include "common/time/time.h"

namespace zc::json {

// The deepest nesting of arrays and objects a JSON text may have; deeper texts are refused. Every
// decoder of request bodies (XML, YAML, TOML, MessagePack) keeps to the same limit.
inline constexpr int kMaxDepth = 64;

enum FieldFlags : unsigned {
  kNone = 0,
  kOmitEmpty = 1u << 0,
  kAsString = 1u << 1,
  kNullWhenEmpty = 1u << 2,
  kNoWrite = 1u << 3,
  kOmitNull = 1u << 4,
};

template <class T, class M>
struct FieldDesc {
  using Record = T;
  using Member = M;
  std::string_view key;
  M T::*member;
  unsigned flags;
};

template <class T, class M>
constexpr FieldDesc<T, M> Field(std::string_view key, M T::*member, unsigned flags = kNone) {
  return FieldDesc<T, M>{key, member, flags};
}

// A member whose own fields are written inline, like an embedded struct.
template <class T, class B>
struct EmbedDesc {
  B T::*member;
};

template <class T, class B>
constexpr EmbedDesc<T, B> Embed(B T::*member) {
  return EmbedDesc<T, B>{member};
}

// Specialise with `static constexpr auto fields = zc::Fields(Field(...), ...);`.
template <class T>
struct Describe;

template <class T>
concept Described = requires { Describe<T>::fields; };

// For value types with a JSON form of their own (text enumerations, ids): specialise with
//   static void Write(Writer&, const T&);  static Error Read(const Reader&, T&);
// (see codec.h for Writer and Reader).
template <class T>
struct Codec;

// A nullable value of the older form {"String": "x", "Valid": true}.
template <class T>
struct SqlNull {
  T value{};
  bool valid = false;

  SqlNull() = default;
  SqlNull(T v) : value(std::move(v)), valid(true) {}  // NOLINT: set from a plain value
  friend bool operator==(const SqlNull&, const SqlNull&) = default;
};

using Time = ::zc::Time;

// JSON text kept as it is (Go's json.RawMessage): written unchanged (null when empty), read as
// the compact text of the value found.
struct RawMessage {
  std::string text;
  friend bool operator==(const RawMessage&, const RawMessage&) = default;
};

// Compact JSON of a record (Go's json.Marshal: <, > and & escaped as \u003c, \u003e, \u0026).
template <class T>
std::string Marshal(const T& value);

// Reads a record from JSON text; fields absent from the text keep their current values.
template <class T>
Error UnmarshalInto(std::string_view text, T& out);

template <class T>
Result<T> Unmarshal(std::string_view text) {
  T out{};
  if (auto err = UnmarshalInto(text, out); err) return Fail(err);
  return out;
}

}  // namespace zc::json
