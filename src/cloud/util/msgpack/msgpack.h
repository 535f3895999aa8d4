// MessagePack values of the Redis forms (key-value stores, service discovery).
//
// Codec<T> encodes and decodes one type. Texts are MessagePack strings, byte lists bin values,
// times (zc::Time) the standard timestamp extension (-1). A record is a map from field names to values; it
// lists its fields with a static MsgpackFields() returning a zc::Fields list of msgpack::Field, e.g.
//   static constexpr auto MsgpackFields() {
//     return zc::Fields(msgpack::Field{"ID", &ServiceInfo::ID}, ...);
//   }
// Decoding takes the fields it knows, skips unknown keys and reads nil as the zero value.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "common/error.h"
#include "common/fieldlist.h"
#include "common/time/time.h"

namespace zc::msgpack {

class Writer {
 public:
  void Nil();
  void Bool(bool v);
  void Int(int64_t v);
  void Uint(uint64_t v);
  void Double(double v);
  void Str(std::string_view v);
  void Bin(std::string_view v);
  void ArrayHeader(uint32_t n);
  void MapHeader(uint32_t n);
  void Timestamp(Time t);
  std::string& Buffer() { return buf_; }

 private:
  std::string buf_;
};

// Reads one well-formed value after another; the whole input is checked up front.
class Reader {
 public:
  enum class Kind { Nil, Uint, Int, Float, Double, Str, Bin, Array, Map, Bool, Ext };
  // Fails unless data holds exactly one well-formed value.
  static Result<Reader> Open(std::string_view data);

  Kind Peek() const;
  bool TryNil();  // consumes a nil
  Result<bool> Bool();
  Result<int64_t> Int();
  Result<uint64_t> Uint();
  Result<double> Double();
  // Str or bin.
  Result<std::string_view> Bytes();
  Result<uint32_t> ArrayHeader();
  Result<uint32_t> MapHeader();
  // Any of the three timestamp forms; an instant outside the years 1 to 9999 or a nanosecond count
  // of a second or more fails.
  Result<Time> Timestamp();
  void Skip();
  // Bytes not read yet.
  size_t Remaining() const { return static_cast<size_t>(end_ - p_); }

 private:
  explicit Reader(const char* p, const char* end) : p_(p), end_(end) {}
  const char* p_;
  const char* end_;
};

Error TypeError(std::string_view want);

template <class C, class M>
struct Field {
  const char* name;
  M C::*member;
};
template <class C, class M>
Field(const char*, M C::*) -> Field<C, M>;

template <class T>
concept Record = requires { T::MsgpackFields(); };

// An empty value (markers); stored as nil.
struct Empty {
  friend bool operator==(const Empty&, const Empty&) = default;
};

template <class T, class Enable = void>
struct Codec;

template <class T>
void Encode(Writer& w, const T& v) {
  Codec<T>::Encode(w, v);
}
template <class T>
Error Decode(Reader& r, T& v) {
  return Codec<T>::Decode(r, v);
}

template <>
struct Codec<std::string> {
  static void Encode(Writer& w, const std::string& v) { w.Str(v); }
  static Error Decode(Reader& r, std::string& v) {
    if (r.TryNil()) return v.clear(), Error();
    auto b = r.Bytes();
    if (!b) return b.error();
    v.assign(*b);
    return {};
  }
};

template <>
struct Codec<std::vector<uint8_t>> {
  static void Encode(Writer& w, const std::vector<uint8_t>& v) {
    w.Bin(std::string_view(reinterpret_cast<const char*>(v.data()), v.size()));
  }
  static Error Decode(Reader& r, std::vector<uint8_t>& v) {
    if (r.TryNil()) return v.clear(), Error();
    auto b = r.Bytes();
    if (!b) return b.error();
    v.assign(b->begin(), b->end());
    return {};
  }
};

template <>
struct Codec<bool> {
  static void Encode(Writer& w, bool v) { w.Bool(v); }
  static Error Decode(Reader& r, bool& v) {
    if (r.TryNil()) return v = false, Error();
    auto b = r.Bool();
    if (!b) return b.error();
    v = *b;
    return {};
  }
};

template <class T>
struct Codec<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
  static void Encode(Writer& w, T v) {
    if constexpr (std::is_signed_v<T>) {
      w.Int(v);
    } else {
      w.Uint(v);
    }
  }
  static Error Decode(Reader& r, T& v) {
    if (r.TryNil()) return v = 0, Error();
    if constexpr (std::is_signed_v<T>) {
      auto i = r.Int();
      if (!i) return i.error();
      v = static_cast<T>(*i);
    } else {
      auto i = r.Uint();
      if (!i) return i.error();
      v = static_cast<T>(*i);
    }
    return {};
  }
};

template <class T>
struct Codec<T, std::enable_if_t<std::is_floating_point_v<T>>> {
  static void Encode(Writer& w, T v) { w.Double(v); }
  static Error Decode(Reader& r, T& v) {
    if (r.TryNil()) return v = 0, Error();
    auto d = r.Double();
    if (!d) return d.error();
    v = static_cast<T>(*d);
    return {};
  }
};

template <>
struct Codec<Time> {
  static void Encode(Writer& w, Time v) { w.Timestamp(v); }
  static Error Decode(Reader& r, Time& v) {
    if (r.TryNil()) return v = {}, Error();
    auto t = r.Timestamp();
    if (!t) return t.error();
    v = *t;
    return {};
  }
};

template <>
struct Codec<Empty> {
  static void Encode(Writer& w, const Empty&) { w.Nil(); }
  static Error Decode(Reader& r, Empty&) {
    r.Skip();
    return {};
  }
};

template <class T>
struct Codec<std::optional<T>> {
  static void Encode(Writer& w, const std::optional<T>& v) {
    if (v) {
      msgpack::Encode(w, *v);
    } else {
      w.Nil();
    }
  }
  static Error Decode(Reader& r, std::optional<T>& v) {
    if (r.TryNil()) return v.reset(), Error();
    v.emplace();
    return msgpack::Decode(r, *v);
  }
};

template <class T>
struct Codec<std::vector<T>, std::enable_if_t<!std::is_same_v<T, uint8_t>>> {
  static void Encode(Writer& w, const std::vector<T>& v) {
    w.ArrayHeader(static_cast<uint32_t>(v.size()));
    for (const auto& e : v) msgpack::Encode(w, e);
  }
  static Error Decode(Reader& r, std::vector<T>& v) {
    v.clear();
    if (r.TryNil()) return {};
    auto n = r.ArrayHeader();
    if (!n) return n.error();
    // Each element takes at least one byte: a count beyond what is left cannot be met, so room
    // is never made for more than the input holds.
    if (*n > r.Remaining()) return TypeError("array within the data");
    v.resize(*n);
    for (auto& e : v) {
      if (auto err = msgpack::Decode(r, e); err) return err;
    }
    return {};
  }
};

template <class T>
struct Codec<std::map<std::string, T>> {
  static void Encode(Writer& w, const std::map<std::string, T>& v) {
    w.MapHeader(static_cast<uint32_t>(v.size()));
    for (const auto& [k, e] : v) {
      w.Str(k);
      msgpack::Encode(w, e);
    }
  }
  static Error Decode(Reader& r, std::map<std::string, T>& v) {
    v.clear();
    if (r.TryNil()) return {};
    auto n = r.MapHeader();
    if (!n) return n.error();
    for (uint32_t i = 0; i < *n; ++i) {
      auto k = r.Bytes();
      if (!k) return k.error();
      std::string key(*k);
      if (auto err = msgpack::Decode(r, v[key]); err) return err;
    }
    return {};
  }
};

template <Record T>
struct Codec<T> {
  static void Encode(Writer& w, const T& v) {
    constexpr auto fields = T::MsgpackFields();
    w.MapHeader(static_cast<uint32_t>(FieldCount<decltype(fields)>));
    ApplyFields([&](const auto&... f) { ((w.Str(f.name), msgpack::Encode(w, v.*(f.member))), ...); }, fields);
  }
  static Error Decode(Reader& r, T& v) {
    v = T{};
    if (r.TryNil()) return {};
    auto n = r.MapHeader();
    if (!n) return n.error();
    constexpr auto fields = T::MsgpackFields();
    for (uint32_t i = 0; i < *n; ++i) {
      auto k = r.Bytes();
      if (!k) return k.error();
      Error err;
      bool found = false;
      ApplyFields(
          [&](const auto&... f) {
            ((!found && *k == f.name ? (found = true, err = msgpack::Decode(r, v.*(f.member)), 0) : 0), ...);
          },
          fields);
      if (err) return err;
      if (!found) r.Skip();
    }
    return {};
  }
};

template <class T>
std::string Marshal(const T& v) {
  Writer w;
  Encode(w, v);
  return std::move(w.Buffer());
}

template <class T>
Error Unmarshal(std::string_view data, T& v) {
  auto r = Reader::Open(data);
  if (!r) return r.error();
  return Decode(*r, v);
}

}  // namespace zc::msgpack
