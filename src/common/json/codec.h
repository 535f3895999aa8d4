// Encoding and decoding of described records (see record.h). Include only from .cpp files: it
// pulls in Boost.JSON.
#pragma once

#include <algorithm>
#include <charconv>
#include <cmath>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/json.hpp>

#include "common/json/number.h"
#include "common/json/record.h"

namespace zc::json {

// Appends compact JSON to a string, in the forms Go's encoding/json writes.
class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}

  void Null() { Sep(); out_ += "null"; }
  void Bool(bool v) { Sep(); out_ += v ? "true" : "false"; }
  void Int(int64_t v);
  void Uint(uint64_t v);
  void Double(double v);
  void String(std::string_view v);
  // A JSON text written as it stands; it must be valid JSON.
  void Raw(std::string_view json) { Sep(); out_ += json; }
  void Value(const boost::json::value& v);

  void BeginObject() { Sep(); out_ += '{'; first_.push_back(true); }
  void Key(std::string_view k);
  void EndObject() { first_.pop_back(); out_ += '}'; }
  void BeginArray() { Sep(); out_ += '['; first_.push_back(true); }
  void EndArray() { first_.pop_back(); out_ += ']'; }

  std::string& Out() { return out_; }

 private:
  void Sep() {
    if (after_key_) {
      after_key_ = false;
      return;
    }
    if (!first_.empty()) {
      if (!first_.back()) out_ += ',';
      first_.back() = false;
    }
  }
  std::string& out_;
  std::vector<bool> first_;
  bool after_key_ = false;
};

// The read side: a parsed value and the path used in error texts.
struct Reader {
  const boost::json::value& value;
  std::string_view path;
};

Error ReadError(std::string_view path, std::string_view want, const boost::json::value& got);
std::string Base64Encode(std::string_view bytes);
Result<std::string> Base64Decode(std::string_view text);
// Go-like type name of a JSON value for error texts ("string", "number", "object", ...).
std::string_view KindName(const boost::json::value& v);
// Parses JSON text (nested no deeper than kMaxDepth, what its tree takes while read bounded as
// ParseBounded bounds it); the error reads like the parser's.
Result<boost::json::value> ParseText(std::string_view text);

// What one document read (UnmarshalInto) may make, whatever its text: its parsed tree, and the
// lists, maps and texts of its records (each element counted at its type's size), at most
// kReadBytesPerTextByte times its text's length and never less than kMinReadBytes. A body of a
// few bytes per element (`[{},{},...]`) would otherwise make records many times its size before
// any rule of its route could count them. Past the limit the read fails with "json: the document
// takes more than <n> bytes once read".
inline constexpr size_t kMinReadBytes = size_t{256} << 20;
inline constexpr size_t kReadBytesPerTextByte = 4;

namespace detail {

// The budget of the read under way on this thread (see kMinReadBytes). Scopes nest; a read
// outside any (Read called directly) is not counted.
class ReadBudget {
 public:
  explicit ReadBudget(size_t text_bytes);
  ~ReadBudget();
  ReadBudget(const ReadBudget&) = delete;
  ReadBudget& operator=(const ReadBudget&) = delete;

  static ReadBudget* Current();
  size_t Limit() const { return limit_; }
  // Counts n bytes more; false (and nothing counted, the budget marked as passed) when they
  // would pass the limit.
  bool Take(size_t n) {
    if (n > limit_ - used_) {
      over_ = true;
      return false;
    }
    used_ += n;
    return true;
  }
  void Give(size_t n) { used_ -= std::min(n, used_); }
  // Whether something was refused.
  bool Over() const { return over_; }
  // The error of a read past the limit.
  Error Exceeded() const;

 private:
  size_t limit_;
  size_t used_ = 0;
  bool over_ = false;
  ReadBudget* prev_;
};

// What a CountedStorage throws past its budget.
struct OverBudget : std::bad_alloc {};
// The default heap, with what it holds counted against the budget (which must outlive it);
// throws OverBudget past it.
boost::json::storage_ptr CountedStorage(ReadBudget& budget);

// An error (and the budget marked as passed) when the read under way may not make n elements
// of `size` bytes each.
inline Error TakeElements(size_t n, size_t size) {
  ReadBudget* b = ReadBudget::Current();
  if (b == nullptr) return Error();
  const bool fits = size == 0 || n <= b->Limit() / size;
  return b->Take(fits ? n * size : b->Limit() + 1) ? Error() : b->Exceeded();
}

// ParseText with the tree's memory, and the parser's own while it builds it, counted against
// the budget.
Result<boost::json::value> ParseCounted(std::string_view text, ReadBudget& budget);

}  // namespace detail

// boostjson::Parse of outside text into a tree of its own, with what the tree and the parser's
// stack take while it is read bounded as a record's read is (at most kReadBytesPerTextByte
// times the text's length, never less than kMinReadBytes): a body of small values
// (`[[],[],...]`) would otherwise make a tree some sixteen times its size. Past the bound ec is
// ReadTooLarge() and null is returned. The tree may grow afterwards as any other does.
boost::json::value ParseBounded(std::string_view text, boost::system::error_code& ec,
                                const boost::json::parse_options& opts = {});
// The error of a ParseBounded past its bound ("the document takes more than its length allows
// once read").
boost::system::error_code ReadTooLarge();

namespace detail {

// Set while reading documents whose scalars are all texts (form values, XML, YAML).
inline thread_local bool lenientScalars = false;

template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsSqlNull : std::false_type {};
template <class T>
struct IsSqlNull<SqlNull<T>> : std::true_type {};
template <class T>
struct IsStringMap : std::false_type {};
template <class V, class C, class A>
struct IsStringMap<std::map<std::string, V, C, A>> : std::true_type {};
template <class V, class H, class E, class A>
struct IsStringMap<std::unordered_map<std::string, V, H, E, A>> : std::true_type {};
// Maps keyed by integers: written as objects whose keys are the decimal texts (in byte order of
// those texts, as Go writes them).
template <class T>
struct IsIntMap : std::false_type {};
template <class K, class V, class C, class A>
  requires std::is_integral_v<K>
struct IsIntMap<std::map<K, V, C, A>> : std::true_type {};
template <class K, class V, class H, class E, class A>
  requires std::is_integral_v<K>
struct IsIntMap<std::unordered_map<K, V, H, E, A>> : std::true_type {};
// A reference that may be absent: written as the value or null.
template <class T>
struct IsSharedPtr : std::false_type {};
template <class T>
struct IsSharedPtr<std::shared_ptr<T>> : std::true_type {};

template <class T>
concept HasCodec = requires(Writer& w, const T& v, const Reader& r, T& out) {
  Codec<T>::Write(w, v);
  { Codec<T>::Read(r, out) } -> std::same_as<Error>;
};

// A Codec may say when kOmitEmpty leaves its value out: static bool IsEmpty(const T&).
template <class T>
concept HasCodecEmpty = requires(const T& v) {
  { Codec<T>::IsEmpty(v) } -> std::convertible_to<bool>;
};

template <class T>
constexpr std::string_view SqlNullKey() {
  if constexpr (std::is_same_v<T, std::string>) return "String";
  else if constexpr (std::is_same_v<T, bool>) return "Bool";
  else if constexpr (std::is_same_v<T, int32_t>) return "Int32";
  else if constexpr (std::is_same_v<T, int16_t>) return "Int16";
  else if constexpr (std::is_integral_v<T>) return "Int64";
  else if constexpr (std::is_floating_point_v<T>) return "Float64";
  else if constexpr (std::is_same_v<T, Time>) return "Time";
  else static_assert(sizeof(T) == 0, "no nullable form for this type");
}

}  // namespace detail

namespace detail {

// The document being read on this thread (set by UnmarshalInto while it reads), so that a
// RawMessage inside it keeps each number as the document wrote it. Scopes nest.
class SourceScope {
 public:
  SourceScope(std::string_view text, const boost::json::value& root);
  ~SourceScope();
  SourceScope(const SourceScope&) = delete;
  SourceScope& operator=(const SourceScope&) = delete;

  // The innermost scope of this thread, null when none.
  static SourceScope* Current();
  // The document's text of a number of its tree that has a fraction or an exponent; empty when
  // the value is no such number of this document.
  std::string_view NumberText(const boost::json::value& v);

 private:
  struct Numbers;
  std::string_view text_;
  const boost::json::value& root_;
  SourceScope* prev_;
  std::unique_ptr<Numbers> numbers_;  // made when a RawMessage first needs them
};

}  // namespace detail

// The compact text of the value; a number with a fraction or an exponent keeps the text the
// document gave it ("12.50" stays "12.50", never "1.25E1") when read inside UnmarshalInto.
Error ReadRawMessage(const Reader& r, RawMessage& out);

template <>
struct Codec<RawMessage> {
  static void Write(Writer& w, const RawMessage& v) {
    if (v.text.empty()) w.Null(); else w.Raw(v.text);
  }
  static Error Read(const Reader& r, RawMessage& out) { return ReadRawMessage(r, out); }
  static bool IsEmpty(const RawMessage& v) { return v.text.empty(); }
};

// While alive, reading on this thread also takes numbers and flags written as texts ("5",
// "true"; an empty text leaves the field as it is), a single value for a list and the first
// element of a list for a single value, as form binding does.
class LenientScalarsScope {
 public:
  LenientScalarsScope() : prev_(detail::lenientScalars) { detail::lenientScalars = true; }
  ~LenientScalarsScope() { detail::lenientScalars = prev_; }
  LenientScalarsScope(const LenientScalarsScope&) = delete;
  LenientScalarsScope& operator=(const LenientScalarsScope&) = delete;

 private:
  bool prev_;
};

template <class T>
void Write(Writer& w, const T& v, unsigned flags = kNone);
template <class T>
Error Read(const Reader& r, T& out, unsigned flags = kNone);

// Whether kOmitEmpty leaves the value out.
template <class T>
bool IsEmptyValue(const T& v) {
  if constexpr (detail::HasCodecEmpty<T>) return Codec<T>::IsEmpty(v);
  else if constexpr (std::is_same_v<T, bool>) return !v;
  else if constexpr (std::is_arithmetic_v<T>) return v == T{};
  else if constexpr (std::is_enum_v<T>) return v == T{};
  else if constexpr (std::is_same_v<T, std::string>) return v.empty();
  else if constexpr (detail::IsVector<T>::value || detail::IsStringMap<T>::value || detail::IsIntMap<T>::value)
    return v.empty();
  else if constexpr (std::is_same_v<T, boost::json::value>) return v.is_null();
  else return false;  // records, times, nullables: never left out
}

// ---- records ----

template <class T>
void WriteFields(Writer& w, const T& rec);

// The record may be a class derived from the one that declares the member (a derived record
// can reuse its base's field list with other flags).
template <class R, class T, class M>
void WriteField(Writer& w, const R& rec, const FieldDesc<T, M>& f) {
  if (f.flags & kNoWrite) return;
  const M& v = rec.*(f.member);
  if ((f.flags & kOmitEmpty) && IsEmptyValue(v)) return;
  if constexpr (detail::IsOptional<M>::value) {
    if ((f.flags & kOmitNull) && !v.has_value()) return;
  }
  w.Key(f.key);
  Write(w, v, f.flags);
}

template <class R, class T, class B>
void WriteField(Writer& w, const R& rec, const EmbedDesc<T, B>& e) {
  WriteFields(w, rec.*(e.member));
}

template <class T>
void WriteFields(Writer& w, const T& rec) {
  ApplyFields([&](const auto&... f) { (WriteField(w, rec, f), ...); }, Describe<T>::fields);
}

inline bool KeyEqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Finds the member for key: exact match first, then ignoring case.
inline const boost::json::value* FindKey(const boost::json::object& obj, std::string_view key) {
  if (auto it = obj.find(key); it != obj.end()) return &it->value();
  for (const auto& kv : obj) {
    if (KeyEqualFold(kv.key(), key)) return &kv.value();
  }
  return nullptr;
}

template <class T>
Error ReadFields(const boost::json::object& obj, std::string_view path, T& rec);

template <class R, class T, class M>
Error ReadField(const boost::json::object& obj, std::string_view path, R& rec, const FieldDesc<T, M>& f) {
  const boost::json::value* v = FindKey(obj, f.key);
  if (v == nullptr) return Error();
  std::string sub = path.empty() ? std::string(f.key) : std::string(path) + "." + std::string(f.key);
  return Read(Reader{*v, sub}, rec.*(f.member), f.flags);
}

template <class R, class T, class B>
Error ReadField(const boost::json::object& obj, std::string_view path, R& rec, const EmbedDesc<T, B>& e) {
  return ReadFields(obj, path, rec.*(e.member));
}

template <class T>
Error ReadFields(const boost::json::object& obj, std::string_view path, T& rec) {
  Error first;
  ApplyFields(
      [&](const auto&... f) {
        ((first ? void() : void(first = ReadField(obj, path, rec, f))), ...);
      },
      Describe<T>::fields);
  return first;
}

// ---- values ----

template <class T>
void Write(Writer& w, const T& v, unsigned flags) {
  if constexpr (detail::HasCodec<T>) {
    Codec<T>::Write(w, v);
  } else if constexpr (std::is_same_v<T, bool>) {
    if (flags & kAsString) w.String(v ? "true" : "false"); else w.Bool(v);
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    if (flags & kAsString) w.String(std::to_string(v)); else w.Int(v);
  } else if constexpr (std::is_integral_v<T>) {
    if (flags & kAsString) w.String(std::to_string(v)); else w.Uint(v);
  } else if constexpr (std::is_enum_v<T>) {
    w.Int(static_cast<int64_t>(v));
  } else if constexpr (std::is_floating_point_v<T>) {
    w.Double(static_cast<double>(v));
  } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view>) {
    w.String(v);
  } else if constexpr (std::is_same_v<T, Time>) {
    w.String(v.FormatRFC3339Nano());
  } else if constexpr (std::is_same_v<T, boost::json::value>) {
    w.Value(v);
  } else if constexpr (std::is_same_v<T, std::vector<uint8_t>>) {
    w.String(Base64Encode(std::string_view(reinterpret_cast<const char*>(v.data()), v.size())));
  } else if constexpr (detail::IsOptional<T>::value) {
    if (v.has_value()) Write(w, *v, flags); else w.Null();
  } else if constexpr (detail::IsSqlNull<T>::value) {
    using V = std::decay_t<decltype(v.value)>;
    w.BeginObject();
    w.Key(detail::SqlNullKey<V>());
    Write(w, v.value);
    w.Key("Valid");
    w.Bool(v.valid);
    w.EndObject();
  } else if constexpr (detail::IsVector<T>::value) {
    if (v.empty() && (flags & kNullWhenEmpty)) {
      w.Null();
      return;
    }
    w.BeginArray();
    for (const auto& e : v) Write(w, e);
    w.EndArray();
  } else if constexpr (detail::IsStringMap<T>::value || detail::IsIntMap<T>::value) {
    // Keys in byte order of their texts (integer keys as decimal texts).
    using KeyText = std::conditional_t<detail::IsIntMap<T>::value, std::string, std::string_view>;
    std::vector<std::pair<KeyText, const typename T::mapped_type*>> entries;
    entries.reserve(v.size());
    for (const auto& kv : v) {
      if constexpr (detail::IsIntMap<T>::value) entries.emplace_back(std::to_string(kv.first), &kv.second);
      else entries.emplace_back(std::string_view(kv.first), &kv.second);
    }
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    w.BeginObject();
    for (const auto& [key, value] : entries) {
      w.Key(key);
      Write(w, *value);
    }
    w.EndObject();
  } else if constexpr (detail::IsSharedPtr<T>::value) {
    if (v) Write(w, *v, flags); else w.Null();
  } else if constexpr (Described<T>) {
    w.BeginObject();
    WriteFields(w, v);
    w.EndObject();
  } else {
    static_assert(sizeof(T) == 0, "no JSON form for this type: describe it or give it a Codec");
  }
}

namespace detail {

template <class I>
Error ReadInteger(const Reader& r, I& out, unsigned flags) {
  const auto& v = r.value;
  if (v.is_null()) return Error();
  if (flags & kAsString) {
    if (!v.is_string()) return ReadError(r.path, "string-encoded number", v);
    std::string_view s = v.get_string();
    I parsed{};
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), parsed);
    if (ec != std::errc() || p != s.data() + s.size()) return ReadError(r.path, "integer", v);
    out = parsed;
    return Error();
  }
  if (v.is_int64()) {
    int64_t x = v.get_int64();
    if constexpr (std::is_unsigned_v<I>) {
      if (x < 0) return ReadError(r.path, "unsigned integer", v);
    }
    if (!std::in_range<I>(x)) return ReadError(r.path, "integer in range", v);
    out = static_cast<I>(x);
    return Error();
  }
  if (v.is_uint64()) {
    uint64_t x = v.get_uint64();
    if (!std::in_range<I>(x)) return ReadError(r.path, "integer in range", v);
    out = static_cast<I>(x);
    return Error();
  }
  if (v.is_double()) {
    // A whole number written with a fraction or an exponent ("7.0", "1e3"), only below 2^53, where
    // a double still tells which integer was written: "9007199254740993.0" reads as the double of
    // ...992, another id.
    constexpr double kExactBelow = 9007199254740992.0;
    double d = v.get_double();
    if (std::trunc(d) == d && std::fabs(d) < kExactBelow && DoubleFits<I>(d)) {
      out = static_cast<I>(d);
      return Error();
    }
  }
  return ReadError(r.path, "integer", v);
}

}  // namespace detail

template <class T>
Error Read(const Reader& r, T& out, unsigned flags) {
  const auto& v = r.value;
  if constexpr (std::is_arithmetic_v<T> || std::is_same_v<T, std::string> || std::is_same_v<T, Time>) {
    if (detail::lenientScalars && v.is_array()) {
      if (v.get_array().empty()) return Error();
      return Read(Reader{v.get_array().front(), r.path}, out, flags);
    }
  }
  if constexpr (std::is_arithmetic_v<T>) {
    if (detail::lenientScalars && v.is_string() && !(flags & kAsString)) {
      std::string_view s = v.get_string();
      if (s.empty()) return Error();
      if constexpr (std::is_same_v<T, bool>) {
        if (s == "1" || s == "t" || s == "T" || s == "true" || s == "TRUE" || s == "True") { out = true; return Error(); }
        if (s == "0" || s == "f" || s == "F" || s == "false" || s == "FALSE" || s == "False") { out = false; return Error(); }
        return ReadError(r.path, "bool text", v);
      } else {
        auto parsed = ParseText(s);
        if (!parsed || !parsed->is_number()) return ReadError(r.path, "number text", v);
        return Read(Reader{*parsed, r.path}, out, flags);
      }
    }
  }
  if constexpr (detail::IsVector<T>::value && !std::is_same_v<T, std::vector<uint8_t>>) {
    if (detail::lenientScalars && !v.is_array() && !v.is_null()) {
      typename T::value_type item{};
      if (auto err = Read(r, item); err) return err;
      out.clear();
      out.push_back(std::move(item));
      return Error();
    }
  }
  if constexpr (detail::HasCodec<T>) {
    return Codec<T>::Read(r, out);
  } else if constexpr (std::is_same_v<T, bool>) {
    if (v.is_null()) return Error();
    if ((flags & kAsString) && v.is_string()) {
      if (v.get_string() == "true") { out = true; return Error(); }
      if (v.get_string() == "false") { out = false; return Error(); }
    }
    if (!v.is_bool()) return ReadError(r.path, "bool", v);
    out = v.get_bool();
    return Error();
  } else if constexpr (std::is_integral_v<T>) {
    return detail::ReadInteger(r, out, flags);
  } else if constexpr (std::is_enum_v<T>) {
    std::underlying_type_t<T> raw{};
    if (auto err = detail::ReadInteger(r, raw, flags); err) return err;
    if (!v.is_null()) out = static_cast<T>(raw);
    return Error();
  } else if constexpr (std::is_floating_point_v<T>) {
    if (v.is_null()) return Error();
    if (!v.is_number()) return ReadError(r.path, "number", v);
    out = static_cast<T>(v.to_number<double>());
    return Error();
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (v.is_null()) return Error();
    if (!v.is_string()) return ReadError(r.path, "string", v);
    if (auto err = detail::TakeElements(v.get_string().size(), 1); err) return err;
    out.assign(v.get_string().data(), v.get_string().size());
    return Error();
  } else if constexpr (std::is_same_v<T, Time>) {
    if (v.is_null()) return Error();
    if (!v.is_string()) return ReadError(r.path, "time text", v);
    auto t = Time::ParseRFC3339(std::string_view(v.get_string()));
    if (!t) return Errorf("{}: {}", r.path, t.error());
    out = *t;
    return Error();
  } else if constexpr (std::is_same_v<T, boost::json::value>) {
    out = v;
    return Error();
  } else if constexpr (std::is_same_v<T, std::vector<uint8_t>>) {
    if (v.is_null()) {
      out.clear();
      return Error();
    }
    if (!v.is_string()) return ReadError(r.path, "base64 text", v);
    auto bytes = Base64Decode(std::string_view(v.get_string()));
    if (!bytes) return Errorf("{}: {}", r.path, bytes.error());
    out.assign(bytes->begin(), bytes->end());
    return Error();
  } else if constexpr (detail::IsOptional<T>::value) {
    if (v.is_null()) {
      out.reset();
      return Error();
    }
    typename T::value_type inner{};
    if (auto err = Read(r, inner, flags); err) return err;
    out = std::move(inner);
    return Error();
  } else if constexpr (detail::IsSqlNull<T>::value) {
    using V = std::decay_t<decltype(out.value)>;
    if (v.is_null()) {
      out = T{};
      return Error();
    }
    if (!v.is_object()) return ReadError(r.path, "object", v);
    const auto& obj = v.get_object();
    T result{};
    if (const auto* inner = FindKey(obj, detail::SqlNullKey<V>())) {
      std::string sub = std::string(r.path) + "." + std::string(detail::SqlNullKey<V>());
      if (auto err = Read(Reader{*inner, sub}, result.value); err) return err;
    }
    if (const auto* valid = FindKey(obj, "Valid")) {
      if (auto err = Read(Reader{*valid, r.path}, result.valid); err) return err;
    }
    out = std::move(result);
    return Error();
  } else if constexpr (detail::IsVector<T>::value) {
    if (v.is_null()) {
      out.clear();
      return Error();
    }
    if (!v.is_array()) return ReadError(r.path, "array", v);
    if (auto err = detail::TakeElements(v.get_array().size(), sizeof(typename T::value_type)); err) return err;
    T result;
    result.reserve(v.get_array().size());
    size_t i = 0;
    for (const auto& e : v.get_array()) {
      typename T::value_type item{};
      std::string sub = std::string(r.path) + "[" + std::to_string(i++) + "]";
      if (auto err = Read(Reader{e, sub}, item); err) return err;
      result.push_back(std::move(item));
    }
    out = std::move(result);
    return Error();
  } else if constexpr (detail::IsStringMap<T>::value || detail::IsIntMap<T>::value) {
    if (v.is_null()) {
      out.clear();
      return Error();
    }
    if (!v.is_object()) return ReadError(r.path, "object", v);
    // A map's node holds its pair and about four pointers besides.
    if (auto err = detail::TakeElements(v.get_object().size(), sizeof(typename T::value_type) + 4 * sizeof(void*)); err) {
      return err;
    }
    T result;
    for (const auto& kv : v.get_object()) {
      std::string_view k = kv.key();
      std::string sub = std::string(r.path) + "." + std::string(k);
      typename T::key_type key{};
      if constexpr (detail::IsIntMap<T>::value) {
        auto [p, ec] = std::from_chars(k.data(), k.data() + k.size(), key);
        if (ec != std::errc() || p != k.data() + k.size()) return ReadError(sub, "integer key", kv.value());
      } else {
        key = std::string(k);
      }
      typename T::mapped_type item{};
      if (auto err = Read(Reader{kv.value(), sub}, item); err) return err;
      result.emplace(std::move(key), std::move(item));
    }
    out = std::move(result);
    return Error();
  } else if constexpr (detail::IsSharedPtr<T>::value) {
    if (v.is_null()) {
      out.reset();
      return Error();
    }
    auto item = std::make_shared<typename T::element_type>();
    if (auto err = Read(r, *item, flags); err) return err;
    out = std::move(item);
    return Error();
  } else if constexpr (Described<T>) {
    if (v.is_null()) return Error();
    if (!v.is_object()) return ReadError(r.path, "object", v);
    return ReadFields(v.get_object(), r.path, out);
  } else {
    static_assert(sizeof(T) == 0, "no JSON form for this type: describe it or give it a Codec");
  }
}

template <class T>
std::string Marshal(const T& value) {
  std::string out;
  Writer w(out);
  Write(w, value);
  return out;
}

template <class T>
Error UnmarshalInto(std::string_view text, T& out) {
  detail::ReadBudget budget(text.size());
  auto parsed = detail::ParseCounted(text, budget);
  if (!parsed) return parsed.error();
  detail::SourceScope scope(text, *parsed);
  if (auto err = Read(Reader{*parsed, ""}, out); err) return err;
  // A reader of its own (a codec that makes loose values) may have left out what passed the
  // budget: the read fails all the same.
  if (budget.Over()) return budget.Exceeded();
  return Error();
}

}  // namespace zc::json

// Instantiates Marshal and UnmarshalInto for a record in its .cpp file (a type whose name holds
// commas, such as a map, is taken whole).
#define ZC_JSON_INSTANTIATE(...)                                                     \
  template std::string zc::json::Marshal<__VA_ARGS__>(const __VA_ARGS__&);          \
  template zc::Error zc::json::UnmarshalInto<__VA_ARGS__>(std::string_view, __VA_ARGS__&)
