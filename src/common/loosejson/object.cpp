/*
 * Implements path access, typed reads, flattening and storage for a JSON object whose members sit
 * in the map behind m_. Typed reads go through GetField, which gives null for whatever is missing,
 * and then convert; most GetFieldAs readers turn a failed cast into zero, while the MustGetFieldAs
 * ones return its error. PutField and Nested share PutPath, which creates the levels in between.
 * Methods returning Object& change this object.
 */
#include <boost/json.hpp>

#include "common/loosejson/cast.h"
#include "common/loosejson/value.h"

namespace zc::loose {
namespace {

// Empty parts are kept: "a..b" gives "a", "" and "b", and an empty path gives one empty key, so
// GetField and PutPath can count on a last key. The views point into path.
std::vector<std::string_view> SplitPath(std::string_view path) {
  std::vector<std::string_view> keys;
  size_t start = 0;
  while (true) {
    size_t dot = path.find('.', start);
    if (dot == std::string_view::npos) {
      keys.push_back(path.substr(start));
      return keys;
    }
    keys.push_back(path.substr(start, dot - start));
    start = dot + 1;
  }
}

// The members of an object value (Object or plain map), or null.
PlainMap* MembersOf(const Value& v) {
  // Hands out the live map, not a copy. References are not followed and count as non-objects.
  if (auto o = v.As<Object>()) return &o->Members();
  if (auto m = v.As<std::shared_ptr<PlainMap>>()) return m->get();
  return nullptr;
}

// Afterwards an absent, an unconvertible and a truly zero field look the same.
template <class T>
T OrZero(Result<T> r) {
  return r ? *r : T{};
}

// Stores v under the key list, replacing non-object members on the way by new Objects and
// storing nested plain maps back as Objects.
void PutPath(PlainMap& root, const std::vector<std::string>& keys, Value v) {
  PlainMap* cur = &root;
  // The last key is left for the assignment after the loop, so keys must not be empty. With {"a":
  // 5} and the keys a and b, the 5 is replaced by an Object and b is stored in it.
  for (size_t i = 0; i + 1 < keys.size(); ++i) {
    Value& member = (*cur)[keys[i]];
    if (auto m = member.As<std::shared_ptr<PlainMap>>()) {
      member = Value(Object(*m));
    } else if (!member.As<Object>()) {
      member = Value(Object());
    }
    cur = &member.As<Object>()->Members();
  }
  (*cur)[keys.back()] = std::move(v);
}

}  // namespace

// For "a.b" this finds a, steps into its members and returns b whatever its kind. A missing key, a
// null member and a step into a non-object all give null.
Value Object::GetField(std::string_view path) const {
  auto keys = SplitPath(path);
  const PlainMap* cur = m_.get();
  for (size_t i = 0; i < keys.size(); ++i) {
    auto it = cur->find(std::string(keys[i]));
    if (it == cur->end()) return Value();
    if (i + 1 == keys.size()) return it->second;
    cur = MembersOf(it->second);
    if (cur == nullptr) return Value();
  }
  return Value();
}

Object& Object::PutField(std::string_view path, Value v) {
  std::vector<std::string> keys;
  for (auto k : SplitPath(path)) keys.emplace_back(k);
  PutPath(*m_, keys, std::move(v));
  return *this;
}

// The key is taken literally: Put("a.b", v) makes one member named a.b, which GetField("a.b") does
// not look for because it splits at the dot.
Object& Object::Put(const std::string& key, Value v) {
  (*m_)[key] = std::move(v);
  return *this;
}

// Top level only, with dots taken literally; an absent key is no error.
Object& Object::Remove(const std::string& key) {
  m_->erase(key);
  return *this;
}

// In this group OrZero hides failures, out-of-range numbers included: 300 read as int8 gives 0,
// not a cut-off value.
std::string Object::GetFieldAsString(std::string_view p) const { return OrZero(cast::TryString(GetField(p))); }
int64_t Object::GetFieldAsInt(std::string_view p) const { return OrZero(cast::TryInt64(GetField(p))); }
int8_t Object::GetFieldAsInt8(std::string_view p) const { return OrZero(cast::TryInt8(GetField(p))); }
int16_t Object::GetFieldAsInt16(std::string_view p) const { return OrZero(cast::TryInt16(GetField(p))); }
int32_t Object::GetFieldAsInt32(std::string_view p) const { return OrZero(cast::TryInt32(GetField(p))); }
int64_t Object::GetFieldAsInt64(std::string_view p) const { return OrZero(cast::TryInt64(GetField(p))); }
std::vector<int64_t> Object::GetFieldAsInt64Array(std::string_view p) const {
  return OrZero(cast::TryInt64Array(GetField(p)));
}
uint8_t Object::GetFieldAsUint8(std::string_view p) const { return OrZero(cast::TryUInt8(GetField(p))); }
uint16_t Object::GetFieldAsUint16(std::string_view p) const { return OrZero(cast::TryUInt16(GetField(p))); }
uint32_t Object::GetFieldAsUint32(std::string_view p) const { return OrZero(cast::TryUInt32(GetField(p))); }
uint64_t Object::GetFieldAsUint64(std::string_view p) const { return OrZero(cast::TryUInt64(GetField(p))); }
float Object::GetFieldAsFloat32(std::string_view p) const { return OrZero(cast::TryFloat32(GetField(p))); }
double Object::GetFieldAsFloat64(std::string_view p) const { return OrZero(cast::TryFloat64(GetField(p))); }
std::string Object::GetFieldAsUUID(std::string_view p) const { return OrZero(cast::TryUUID(GetField(p))); }

// A missing field is an error in this group, since these casts refuse null.
Result<std::string> Object::MustGetFieldAsString(std::string_view p) const { return cast::TryString(GetField(p)); }
Result<int64_t> Object::MustGetFieldAsInt(std::string_view p) const { return cast::TryInt64(GetField(p)); }
Result<DateTime> Object::MustGetFieldAsTime(std::string_view p) const { return cast::TryDateTime(GetField(p)); }
Result<std::string> Object::MustGetFieldAsUUID(std::string_view p) const { return cast::TryUUID(GetField(p)); }
Result<int8_t> Object::MustGetFieldAsInt8(std::string_view p) const { return cast::TryInt8(GetField(p)); }
Result<int16_t> Object::MustGetFieldAsInt16(std::string_view p) const { return cast::TryInt16(GetField(p)); }
Result<int32_t> Object::MustGetFieldAsInt32(std::string_view p) const { return cast::TryInt32(GetField(p)); }
Result<int64_t> Object::MustGetFieldAsInt64(std::string_view p) const { return cast::TryInt64(GetField(p)); }
Result<uint8_t> Object::MustGetFieldAsUint8(std::string_view p) const { return cast::TryUInt8(GetField(p)); }
Result<uint16_t> Object::MustGetFieldAsUint16(std::string_view p) const { return cast::TryUInt16(GetField(p)); }
Result<uint32_t> Object::MustGetFieldAsUint32(std::string_view p) const { return cast::TryUInt32(GetField(p)); }
Result<uint64_t> Object::MustGetFieldAsUint64(std::string_view p) const { return cast::TryUInt64(GetField(p)); }
Result<float> Object::MustGetFieldAsFloat32(std::string_view p) const { return cast::TryFloat32(GetField(p)); }
Result<double> Object::MustGetFieldAsFloat64(std::string_view p) const { return cast::TryFloat64(GetField(p)); }

// Follows a single reference, and only to a time. Just the first layout is used, or the default
// one when the list is empty, and a parse error is dropped in favour of nullopt.
std::optional<DateTime> Object::GetFieldAsTime(std::string_view path, const std::vector<std::string>& layouts) const {
  Value v = GetField(path);
  if (auto t = v.As<DateTime>()) return *t;
  if (auto r = v.As<Value::Ref>(); r && *r) {
    if (auto t = (*r)->As<DateTime>()) return *t;
    return std::nullopt;
  }
  if (auto s = v.As<std::string>()) {
    auto t = layouts.empty() ? cast::ParseDefaultDateTime(*s) : cast::ParseDateTimeLayout(layouts.front(), *s);
    if (t) return *t;
  }
  return std::nullopt;
}

std::optional<Object> Object::GetFieldAsObject(std::string_view path) const {
  Value v = GetField(path);
  if (auto o = v.As<Object>()) return *o;
  if (auto m = v.As<std::shared_ptr<PlainMap>>()) return Object(*m);
  return std::nullopt;
}

Result<std::string> Object::JSON() const { return ToJSON(Value(*this)); }

// Empty means null here: "", 0, empty lists and nulls inside nested objects stay.
Object& Object::OmitEmpty() {
  std::erase_if(*m_, [](const auto& kv) { return kv.second.IsNull(); });
  return *this;
}

Object& Object::OmitKey(std::initializer_list<std::string_view> keys) {
  for (auto k : keys) m_->erase(std::string(k));
  return *this;
}

Object& Object::OmitKey(const std::vector<std::string>& keys) {
  for (const auto& k : keys) m_->erase(k);
  return *this;
}

// Doubles underscores inside names so that, with "_" as separator, Nested can split the keys
// again: {"a_b": {"c": 1}} becomes {"a__b_c": 1}. Lists stay whole, and a nested object without
// members leaves no trace.
Object Object::Flatten(std::string_view separator) const {
  if (m_->empty()) return *this;
  Object out;
  for (const auto& [key, value] : *m_) {
    std::string k;
    for (char c : key) k += c == '_' ? std::string("__") : std::string(1, c);
    if (PlainMap* nested = MembersOf(value)) {
      Object inner = Object(*nested).Flatten(separator);
      // k2 comes out of the recursive call with its underscores already doubled and must not be
      // escaped again.
      for (const auto& [k2, v2] : inner.Members()) out.Members()[k + std::string(separator) + k2] = v2;
    } else {
      out.Members()[k] = value;
    }
  }
  return out;
}

// Splits at single underscores whatever separator Flatten was given: "a__b_c" yields the keys a_b
// and c. If a scalar "a" is stored before "a_b" arrives, an object holding b replaces it.
Object Object::Nested() const {
  if (m_->empty()) return *this;
  Object out;
  for (const auto& [key, value] : *m_) PutPath(out.Members(), SplitFlatKey(key), value);
  return out;
}

// An object without members becomes nullopt, not the text "{}".
Result<std::optional<std::string>> Object::ToDBValue() const {
  if (m_->empty()) return std::optional<std::string>();
  auto j = JSON();
  if (!j) return Fail(j.error());
  return std::optional<std::string>(std::move(*j));
}

// Members are written only after the input has parsed and proved to be an object, so a failure
// leaves this object as it was. JSON null succeeds and changes nothing.
Error Object::Scan(const Value& src) {
  const Bytes* b = src.As<Bytes>();
  if (b == nullptr) return NewError("Failed to unmarshal JSONB value:" + src.DefaultText());
  auto v = ParseJSON(std::string_view(reinterpret_cast<const char*>(b->data()), b->size()));
  if (!v) return v.error();
  if (v->IsNull()) return {};
  PlainMap* members = MembersOf(*v);
  if (members == nullptr) {
    // Null and objects are ruled out by now, so what is not an array, text or bool is a number.
    return NewError(fmt::format("json: cannot unmarshal {} into Go value of type json.Object",
                                v->As<std::shared_ptr<List>>() ? "array" : v->As<std::string>() ? "string"
                                : v->As<bool>() ? "bool" : "number"));
  }
  // Keys absent from the input keep their old values, while a nested object is replaced whole, not
  // merged.
  for (auto& [k, val] : *members) (*m_)[k] = std::move(val);
  return {};
}

}  // namespace zc::loose
