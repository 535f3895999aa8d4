// Loosely typed values and JSON objects, for data read without a record of its own (VMS alert
// events, JSON columns).
//
// A Value holds one of: null, bool, signed and unsigned integers of 8..64 bits, float, double,
// text, bytes, a date-time, an Object (a JSON object passed by handle), a plain map, a list, or a
// reference to another value. JSON decoding gives only null, bool, double (int64 and uint64 too
// for integers when asked: JSONNumbers), text, lists and plain maps; the other kinds appear when
// code stores them.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/error.h"
#include "common/time/time.h"

namespace zc::loose {

class Value;
class Object;
using PlainMap = std::map<std::string, Value>;
using List = std::vector<Value>;
using Bytes = std::vector<uint8_t>;

// An instant with the UTC offset of its zone.
struct DateTime {
  zc::Time instant{};
  int offset_seconds = 0;  // east of UTC
  friend bool operator==(const DateTime&, const DateTime&) = default;
};

// A JSON object held by handle: copies share the members. Keys are kept in byte order.
class Object {
 public:
  Object();
  explicit Object(PlainMap m);
  // An Object whose members are those of the plain map held by m (shared, not copied).
  explicit Object(std::shared_ptr<PlainMap> m);

  PlainMap& Members() const;
  bool Empty() const;
  size_t Size() const;
  bool SameAs(const Object& o) const;

  // The value at a dotted path ("camera.site.name"); null when any key but the last does not
  // name a nested object, or the member is missing.
  Value GetField(std::string_view path) const;
  // Stores the value at the path, making empty objects on the way (a plain map found on the way
  // becomes an Object sharing its members); returns this object.
  Object& PutField(std::string_view path, Value v);
  Object& Put(const std::string& key, Value v);
  Object& Remove(const std::string& key);

  // Getters that give the zero value (0, empty text, none) on any problem.
  std::string GetFieldAsString(std::string_view path) const;
  int64_t GetFieldAsInt(std::string_view path) const;
  int8_t GetFieldAsInt8(std::string_view path) const;
  int16_t GetFieldAsInt16(std::string_view path) const;
  int32_t GetFieldAsInt32(std::string_view path) const;
  int64_t GetFieldAsInt64(std::string_view path) const;
  uint8_t GetFieldAsUint8(std::string_view path) const;
  uint16_t GetFieldAsUint16(std::string_view path) const;
  uint32_t GetFieldAsUint32(std::string_view path) const;
  uint64_t GetFieldAsUint64(std::string_view path) const;
  float GetFieldAsFloat32(std::string_view path) const;
  double GetFieldAsFloat64(std::string_view path) const;
  std::string GetFieldAsUUID(std::string_view path) const;
  // The member as a list of integers (cast::TryInt64Array); empty on any problem.
  std::vector<int64_t> GetFieldAsInt64Array(std::string_view path) const;
  // A date-time member, or a text parsed with the first layout given (Go reference-date
  // layouts; default "2006-01-02T15:04:05" with an optional fraction, read as UTC).
  std::optional<DateTime> GetFieldAsTime(std::string_view path, const std::vector<std::string>& layouts = {}) const;
  // The member when it is an object (Object or plain map), by handle: changes made through the
  // result are changes of the member.
  std::optional<Object> GetFieldAsObject(std::string_view path) const;

  // Getters that return the cast's value and error unchanged.
  Result<std::string> MustGetFieldAsString(std::string_view path) const;
  Result<int64_t> MustGetFieldAsInt(std::string_view path) const;
  Result<DateTime> MustGetFieldAsTime(std::string_view path) const;
  Result<std::string> MustGetFieldAsUUID(std::string_view path) const;
  Result<int8_t> MustGetFieldAsInt8(std::string_view path) const;
  Result<int16_t> MustGetFieldAsInt16(std::string_view path) const;
  Result<int32_t> MustGetFieldAsInt32(std::string_view path) const;
  Result<int64_t> MustGetFieldAsInt64(std::string_view path) const;
  Result<uint8_t> MustGetFieldAsUint8(std::string_view path) const;
  Result<uint16_t> MustGetFieldAsUint16(std::string_view path) const;
  Result<uint32_t> MustGetFieldAsUint32(std::string_view path) const;
  Result<uint64_t> MustGetFieldAsUint64(std::string_view path) const;
  Result<float> MustGetFieldAsFloat32(std::string_view path) const;
  Result<double> MustGetFieldAsFloat64(std::string_view path) const;

  // JSON with keys in byte order.
  Result<std::string> JSON() const;
  // Drops top-level members whose value is null; returns this object.
  Object& OmitEmpty();
  Object& OmitKey(std::initializer_list<std::string_view> keys);
  Object& OmitKey(const std::vector<std::string>& keys);

  // The flat form: nested keys joined by the separator ("_"), "_" in keys doubled; empty nested
  // objects vanish; lists stay values. An empty object is returned as it is.
  Object Flatten(std::string_view separator = "_") const;
  // The nested form of a flat object (keys split by SplitFlatKey).
  Object Nested() const;

  // The value for a JSON database column: none (SQL NULL) for an empty object, else the JSON.
  Result<std::optional<std::string>> ToDBValue() const;
  // Fills the object from a database value: bytes are decoded as JSON into it (JSON null leaves
  // it unchanged); anything else fails with "Failed to unmarshal JSONB value:<value>".
  Error Scan(const Value& src);

 private:
  std::shared_ptr<PlainMap> m_;
};

class Value {
 public:
  using Ref = std::shared_ptr<Value>;
  using Storage = std::variant<std::nullptr_t, bool, int8_t, int16_t, int32_t, int64_t, uint8_t, uint16_t, uint32_t,
                               uint64_t, float, double, std::string, Bytes, DateTime, Object,
                               std::shared_ptr<PlainMap>, std::shared_ptr<List>, Ref, Error>;

  Value() : v_(nullptr) {}
  Value(std::nullptr_t) : v_(nullptr) {}
  Value(bool b) : v_(b) {}
  Value(int8_t x) : v_(x) {}
  Value(int16_t x) : v_(x) {}
  Value(int32_t x) : v_(x) {}
  Value(int64_t x) : v_(x) {}
  Value(long long x) : v_(static_cast<int64_t>(x)) {}
  Value(uint8_t x) : v_(x) {}
  Value(uint16_t x) : v_(x) {}
  Value(uint32_t x) : v_(x) {}
  Value(uint64_t x) : v_(x) {}
  Value(unsigned long long x) : v_(static_cast<uint64_t>(x)) {}
  Value(float x) : v_(x) {}
  Value(double x) : v_(x) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(Bytes b) : v_(std::move(b)) {}
  Value(DateTime t) : v_(t) {}
  Value(Object o) : v_(std::move(o)) {}
  Value(PlainMap m) : v_(std::make_shared<PlainMap>(std::move(m))) {}
  Value(List l) : v_(std::make_shared<List>(std::move(l))) {}
  Value(Error e) : v_(std::move(e)) {}
  // A reference to a value (null: a null reference).
  static Value RefTo(Ref r) {
    Value v;
    v.v_ = std::move(r);
    return v;
  }

  const Storage& Get() const { return v_; }
  template <class T>
  const T* As() const { return std::get_if<T>(&v_); }
  bool IsNull() const { return std::holds_alternative<std::nullptr_t>(v_); }
  // An Object or a plain map.
  bool IsObject() const {
    return std::holds_alternative<Object>(v_) || std::holds_alternative<std::shared_ptr<PlainMap>>(v_);
  }

  // Go's %T name of the kind ("float64", "string", "json.Object", "<nil>" ...).
  std::string TypeName() const;
  // Go's %#v form ("\"abc\"", "3.7", "<nil>" ...).
  std::string GoSyntax() const;
  // Go's %v form.
  std::string DefaultText() const;

 private:
  Storage v_;
};

inline Object::Object() : m_(std::make_shared<PlainMap>()) {}
inline Object::Object(PlainMap m) : m_(std::make_shared<PlainMap>(std::move(m))) {}
inline Object::Object(std::shared_ptr<PlainMap> m) : m_(m ? std::move(m) : std::make_shared<PlainMap>()) {}
inline PlainMap& Object::Members() const { return *m_; }
inline bool Object::SameAs(const Object& o) const { return m_.get() == o.m_.get(); }
inline bool Object::Empty() const { return m_->empty(); }
inline size_t Object::Size() const { return m_->size(); }

// How a read of JSON keeps its numbers.
enum class JSONNumbers {
  // Every number as a double (integers beyond 2^53 rounded).
  kDoubles,
  // A number written as an integer that a 64-bit integer holds as an int64 (above int64's range,
  // a uint64), so that it reads, encodes and is written again as written; any other as a double.
  kExactIntegers,
};

// JSON text to a value (numbers as double unless asked otherwise, objects as plain maps). A number
// beyond the range of a double fails, since it could not be written back.
Result<Value> ParseJSON(std::string_view text, JSONNumbers numbers = JSONNumbers::kDoubles);
// A value as JSON (keys in byte order, HTML characters escaped as Go does).
Result<std::string> ToJSON(const Value& v);

// How AppendJSON writes, and what it found.
struct JSONWriting {
  // Invalid UTF-8 in texts and keys as the character U+FFFD itself rather than the escape
  // "\ufffd": the JSON a reader and writer give back (json::Writer after a read), so that such a
  // writer would write the text again byte for byte.
  bool raw_replacement = false;
  // Set to the deepest nesting of objects and lists written (0: a scalar).
  int depth = 0;
};
// Appends the value's JSON as ToJSON writes it. On an error (a number JSON cannot hold) nothing
// of the value is left in out.
Error AppendJSON(std::string& out, const Value& v, JSONWriting& how);

// The keys of a flat key ("a__b_c" -> "a_b", "c").
std::vector<std::string> SplitFlatKey(std::string_view key);

}  // namespace zc::loose
