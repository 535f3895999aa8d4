// Values between C++ and PostgreSQL: bound arguments and the text form of result cells.
//
// Every value reaches the server as a bound parameter of its own (never spliced into the SQL
// text). `Codec<T>` says how a C++ type travels:
//
//   template <> struct zc::pg::Codec<MyType> {
//     static constexpr Oid kType = 0;                        // parameter type; 0 lets the server infer it
//     static void Encode(const MyType& v, Arg& out);           // out.data = text (or bytes with out.binary)
//     static Error Decode(std::string_view text, MyType& out); // from the text form of a result cell
//     // optional: static bool IsNull(const MyType&);  static void SetNull(MyType&);
//   };
//
// Built in: integers, bool, double, texts, byte strings (bytea), times (zc::Time; timestamptz
// and timestamp), std::optional<T>, SqlNull<T> and std::shared_ptr<T> (NULL when empty), arrays as
// std::vector<T> (NULL reads as an empty list; an empty list is written as "{}"), JSON text
// (RawMessage), and hstore as std::set<std::string> (the keys; every value the empty string) or
// std::map<std::string, std::optional<std::string>>; an empty hstore is written as NULL. Array
// elements of a nullable type (std::optional ...) that are empty are written as NULL elements.
//
// A type without SetNull refuses a NULL cell ("cannot scan NULL into ..."), so a record that
// declares a plain field for a nullable column fails loudly instead of inventing a value.
//
// A list for an "= ANY($n)" test is passed as `In(list)`: an empty one fails the statement
// before anything is sent, with ErrEmptyList(). Write "col = ANY($1)" in the SQL; "IN $1" is
// refused when the statement is declared.
//
// This header is light: record headers include it through "common/pg/record.h".
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <vector>

#include "common/error.h"
#include "common/pg/errors.h"
#include "common/time/time.h"
#include "common/json/record.h"

namespace zc::pg {

using Oid = uint32_t;

namespace oid {
inline constexpr Oid kUnknown = 0;
inline constexpr Oid kBool = 16;
inline constexpr Oid kBytea = 17;
inline constexpr Oid kInt8 = 20;
inline constexpr Oid kInt2 = 21;
inline constexpr Oid kInt4 = 23;
inline constexpr Oid kText = 25;
inline constexpr Oid kFloat8 = 701;
inline constexpr Oid kInt8Array = 1016;
inline constexpr Oid kTimestamptz = 1184;
}  // namespace oid

// One bound argument: NULL, or text (or bytes when binary) of the given type.
struct Arg {
  Oid type = oid::kUnknown;
  bool null = true;
  bool binary = false;
  std::string data;
  // A value that cannot be sent (an empty list for "= ANY"); the statement fails with it.
  Error err;
};

using Args = std::vector<Arg>;

// The text of one result cell (results travel in text form).
struct Cell {
  const char* data = nullptr;
  int len = 0;
  bool null = true;
  std::string_view text() const { return {data, static_cast<size_t>(len)}; }
};

template <class T, class Enable = void>
struct Codec;

// "cannot scan NULL into <what>".
Error NullIntoError(std::string_view what);

// ---- scalars ---------------------------------------------------------------------------------

template <>
struct Codec<int64_t> {
  static constexpr Oid kType = oid::kInt8;
  static void Encode(const int64_t& v, Arg& out);
  static Error Decode(std::string_view text, int64_t& out);
};
template <>
struct Codec<int32_t> {
  static constexpr Oid kType = oid::kInt4;
  static void Encode(const int32_t& v, Arg& out);
  static Error Decode(std::string_view text, int32_t& out);
};
template <>
struct Codec<int16_t> {
  static constexpr Oid kType = oid::kInt2;
  static void Encode(const int16_t& v, Arg& out);
  static Error Decode(std::string_view text, int16_t& out);
};
// Sent as bigint; a value above the bigint range fails the statement.
template <>
struct Codec<uint64_t> {
  static constexpr Oid kType = oid::kInt8;
  static void Encode(const uint64_t& v, Arg& out);
  static Error Decode(std::string_view text, uint64_t& out);
};
template <>
struct Codec<bool> {
  static constexpr Oid kType = oid::kBool;
  static void Encode(const bool& v, Arg& out);
  static Error Decode(std::string_view text, bool& out);
};
// Also reads numeric columns; "NaN", "Infinity" and "-Infinity" both ways.
template <>
struct Codec<double> {
  static constexpr Oid kType = oid::kFloat8;
  static void Encode(const double& v, Arg& out);
  static Error Decode(std::string_view text, double& out);
};
// Texts: the server infers the type from the statement (text, varchar, json, uuid, ltree ...).
// A text holding a NUL byte fails the statement (PostgreSQL texts cannot hold one).
template <>
struct Codec<std::string> {
  static constexpr Oid kType = oid::kUnknown;
  static void Encode(const std::string& v, Arg& out);
  static Error Decode(std::string_view text, std::string& out);
};
template <>
struct Codec<std::string_view> {
  static constexpr Oid kType = oid::kUnknown;
  static void Encode(const std::string_view& v, Arg& out);
};
// bytea, sent in binary form.
template <>
struct Codec<std::vector<uint8_t>> {
  static constexpr Oid kType = oid::kBytea;
  static void Encode(const std::vector<uint8_t>& v, Arg& out);
  static Error Decode(std::string_view text, std::vector<uint8_t>& out);
  static void SetNull(std::vector<uint8_t>& v) { v.clear(); }
};
// JSON kept as text (json and jsonb columns); empty text is NULL.
template <>
struct Codec<zc::json::RawMessage> {
  static constexpr Oid kType = oid::kUnknown;
  static bool IsNull(const zc::json::RawMessage& v) { return v.text.empty(); }
  static void Encode(const zc::json::RawMessage& v, Arg& out);
  static Error Decode(std::string_view text, zc::json::RawMessage& out);
  static void SetNull(zc::json::RawMessage& v) { v.text.clear(); }
};
// timestamptz in UTC, at the microseconds the server keeps; reads timestamptz, timestamp (as UTC
// wall-clock time) and date over the years 1 to 9999. Infinity, years before 1 or after 9999
// fail with a clear error (ErrTimeOutOfRange() among its causes for the years).
template <>
struct Codec<zc::Time> {
  static constexpr Oid kType = oid::kTimestamptz;
  static void Encode(const zc::Time& v, Arg& out);
  static Error Decode(std::string_view text, zc::Time& out);
};
// ---- nullable wrappers -----------------------------------------------------------------------

template <class T>
struct Codec<std::optional<T>> {
  static constexpr Oid kType = Codec<T>::kType;
  static bool IsNull(const std::optional<T>& v) { return !v.has_value(); }
  static void Encode(const std::optional<T>& v, Arg& out) { Codec<T>::Encode(*v, out); }
  static Error Decode(std::string_view text, std::optional<T>& out) {
    T v{};
    if (auto err = Codec<T>::Decode(text, v); err) return err;
    out = std::move(v);
    return Error();
  }
  static void SetNull(std::optional<T>& v) { v.reset(); }
};

template <class T>
struct Codec<zc::json::SqlNull<T>> {
  static constexpr Oid kType = Codec<T>::kType;
  static bool IsNull(const zc::json::SqlNull<T>& v) { return !v.valid; }
  static void Encode(const zc::json::SqlNull<T>& v, Arg& out) { Codec<T>::Encode(v.value, out); }
  static Error Decode(std::string_view text, zc::json::SqlNull<T>& out) {
    T v{};
    if (auto err = Codec<T>::Decode(text, v); err) return err;
    out = zc::json::SqlNull<T>(std::move(v));
    return Error();
  }
  static void SetNull(zc::json::SqlNull<T>& v) { v = zc::json::SqlNull<T>(); }
};

template <class T>
struct Codec<std::shared_ptr<T>> {
  static constexpr Oid kType = Codec<T>::kType;
  static bool IsNull(const std::shared_ptr<T>& v) { return v == nullptr; }
  static void Encode(const std::shared_ptr<T>& v, Arg& out) { Codec<T>::Encode(*v, out); }
  static Error Decode(std::string_view text, std::shared_ptr<T>& out) {
    auto v = std::make_shared<T>();
    if (auto err = Codec<T>::Decode(text, *v); err) return err;
    out = std::move(v);
    return Error();
  }
  static void SetNull(std::shared_ptr<T>& v) { v.reset(); }
};

// ---- arrays ----------------------------------------------------------------------------------

namespace detail {
// Appends one element in double quotes, with a backslash before every '"' and '\'.
void AppendArrayQuoted(std::string& out, std::string_view elem);
// The elements of a one-dimensional array text (null elements as nullopt); errors as the
// array grammar gives them, naming type_name for a multidimensional array.
Result<std::vector<std::optional<std::string>>> ArrayElements(std::string_view text, std::string_view type_name);
// "parsing array element index %d: %w".
Error ArrayElementError(size_t index, const Error& cause);
// "parsing array element index %d: cannot convert nil to <what>".
Error ArrayNullElementError(size_t index, std::string_view what);
}  // namespace detail

template <class T>
struct Codec<std::vector<T>, std::enable_if_t<!std::is_same_v<T, uint8_t>>> {
  static constexpr Oid kType = std::is_same_v<T, int64_t> ? oid::kInt8Array : oid::kUnknown;
  static void Encode(const std::vector<T>& v, Arg& out) {
    out.data.push_back('{');
    for (size_t i = 0; i < v.size(); ++i) {
      if (i) out.data.push_back(',');
      if constexpr (requires { Codec<T>::IsNull(v[i]); }) {
        if (Codec<T>::IsNull(v[i])) {
          out.data += "NULL";
          continue;
        }
      }
      Arg elem;
      Codec<T>::Encode(v[i], elem);
      if (elem.err && !out.err) out.err = elem.err;
      detail::AppendArrayQuoted(out.data, elem.data);
    }
    out.data.push_back('}');
  }
  static Error Decode(std::string_view text, std::vector<T>& out) {
    auto elems = detail::ArrayElements(text, "array");
    if (!elems) return elems.error();
    std::vector<T> values(elems->size());
    for (size_t i = 0; i < elems->size(); ++i) {
      const auto& e = (*elems)[i];
      if (!e) {
        if constexpr (requires { Codec<T>::SetNull(values[i]); }) {
          Codec<T>::SetNull(values[i]);
          continue;
        } else {
          return detail::ArrayNullElementError(i, "array element");
        }
      }
      if (auto err = Codec<T>::Decode(*e, values[i]); err) return detail::ArrayElementError(i, err);
    }
    out = std::move(values);
    return Error();
  }
  static void SetNull(std::vector<T>& v) { v.clear(); }
};

// ---- hstore ----------------------------------------------------------------------------------

using HstoreMap = std::map<std::string, std::optional<std::string>>;

namespace detail {
Result<HstoreMap> ParseHstore(std::string_view text);
void FormatHstore(const HstoreMap& m, std::string& out);
}  // namespace detail

template <>
struct Codec<HstoreMap> {
  static constexpr Oid kType = oid::kUnknown;
  static bool IsNull(const HstoreMap& v) { return v.empty(); }
  static void Encode(const HstoreMap& v, Arg& out) { detail::FormatHstore(v, out.data); }
  static Error Decode(std::string_view text, HstoreMap& out);
  static void SetNull(HstoreMap& v) { v.clear(); }
};

// A set of names kept as the keys of an hstore (each value the empty string).
template <>
struct Codec<std::set<std::string>> {
  static constexpr Oid kType = oid::kUnknown;
  static bool IsNull(const std::set<std::string>& v) { return v.empty(); }
  static void Encode(const std::set<std::string>& v, Arg& out);
  static Error Decode(std::string_view text, std::set<std::string>& out);
  static void SetNull(std::set<std::string>& v) { v.clear(); }
};

// ---- lists for "= ANY($n)" -------------------------------------------------------------------

template <class T>
struct InList {
  std::span<const T> items;
};

// The list of an "x = ANY($n)" test. An empty list fails the statement before it is sent.
template <class T>
InList<T> In(const std::vector<T>& items) {
  return InList<T>{std::span<const T>(items)};
}

template <class T>
struct Codec<InList<T>> {
  static constexpr Oid kType = Codec<std::vector<T>>::kType;
  static void Encode(const InList<T>& v, Arg& out) {
    if (v.items.empty()) {
      out.err = ErrEmptyList();
      return;
    }
    Codec<std::vector<T>>::Encode(std::vector<T>(v.items.begin(), v.items.end()), out);
  }
};

// ---- turning values into arguments and cells into values --------------------------------------

template <class T>
concept HasIsNull = requires(const T& v) { Codec<T>::IsNull(v); };
template <class T>
concept HasSetNull = requires(T& v) { Codec<T>::SetNull(v); };

template <class T>
Arg ToArg(const T& v) {
  Arg a;
  a.type = Codec<T>::kType;
  if constexpr (HasIsNull<T>) {
    if (Codec<T>::IsNull(v)) return a;
  }
  a.null = false;
  Codec<T>::Encode(v, a);
  return a;
}
inline Arg ToArg(const char* v) { return ToArg(std::string_view(v)); }
inline Arg ToArg(std::nullptr_t) { return Arg{}; }
inline Arg ToArg(Arg a) { return a; }

// The type name used in decode errors.
std::string TypeName(const char* mangled);

template <class T>
Error DecodeCell(const Cell& c, T& out) {
  if (c.null) {
    if constexpr (HasSetNull<T>) {
      Codec<T>::SetNull(out);
      return Error();
    } else {
      return NullIntoError(TypeName(typeid(T).name()));
    }
  }
  return Codec<T>::Decode(c.text(), out);
}

// Appends the arguments for a statement; an Args list is spliced in as it stands.
inline void AppendArgs(Args&) {}
template <class A, class... Rest>
void AppendArgs(Args& out, const A& a, const Rest&... rest) {
  if constexpr (std::is_same_v<A, Args>) {
    out.insert(out.end(), a.begin(), a.end());
  } else {
    out.push_back(ToArg(a));
  }
  AppendArgs(out, rest...);
}

template <class... A>
Args MakeArgs(const A&... a) {
  Args out;
  out.reserve(sizeof...(A));
  AppendArgs(out, a...);
  return out;
}

}  // namespace zc::pg
