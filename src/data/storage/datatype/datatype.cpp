#include "data/storage/datatype/datatype.h"

#include "common/loosejson/cast.h"
#include "common/uuid.h"

namespace zc::data::storage::datatype {
namespace {

using loose::Value;

template <class T>
Result<Value> Wrap(std::string_view type, Result<T> r) {
  if (!r) return Fail(Errorf("cast to {}: {}", type, r.error()));
  return Value(std::move(*r));
}

// A UUID in any of the text forms that pass as one, as its canonical text: the stores' uuid types
// read only some of those forms (not the "urn:uuid:" one, nor other wrapping characters than
// braces), and a text they refuse would fail the whole insert it is part of.
Result<Value> EncodeUUID(const Value& v) {
  auto text = cast::TryUUID(v);
  if (!text) return Fail(Errorf("cast to UUID: {}", text.error()));
  std::string form = std::move(*text);
  if (form.size() == 45) form.replace(0, 9, "urn:uuid:");  // the prefix passes in any letter case
  auto canonical = CanonicalUUID(form);
  if (!canonical) return Fail(Errorf("cast to UUID: {}", canonical.error()));
  return Value(std::move(*canonical));
}

}  // namespace

Result<loose::DateTime> ParseDateTime64(const Value& in) {
  Value v = cast::indirect(in);
  if (auto t = v.As<loose::DateTime>()) return *t;
  if (auto s = v.As<std::string>()) {
    auto t = cast::ParseDefaultDateTime(*s);
    if (!t) return Fail(Errorf("parse datetime64 value: {}", t.error()));
    return *t;
  }
  return Fail(NewError(fmt::format("unable to cast {} of type {} to Time", v.GoSyntax(), v.TypeName())));
}

Result<Value> EncodeValue(std::string_view type, const Value& v) {
  // Ordered by how often event columns use the type.
  if (type == "String") return Wrap(type, cast::TryString(v));
  if (type == "DateTime64") {
    auto t = ParseDateTime64(v);
    if (!t) return Fail(t.error());
    return Value(*t);
  }
  if (type == "Int64") return Wrap(type, cast::TryInt64(v));
  if (type == "Float64") return Wrap(type, cast::TryFloat64(v));
  if (type == "UInt8") return Wrap(type, cast::TryUInt8(v));
  if (type == "Int32") return Wrap(type, cast::TryInt32(v));
  if (type == "UUID") return EncodeUUID(v);
  if (type == "Json") return Wrap(type, cast::TryJSON(v));
  if (type == "DateTime") return Wrap(type, cast::TryDateTime(v));
  if (type == "Date") return Wrap(type, cast::TryDate(v));
  if (type == "Int8") return Wrap(type, cast::TryInt8(v));
  if (type == "Int16") return Wrap(type, cast::TryInt16(v));
  if (type == "UInt16") return Wrap(type, cast::TryUInt16(v));
  if (type == "UInt32") return Wrap(type, cast::TryUInt32(v));
  if (type == "UInt64") return Wrap(type, cast::TryUInt64(v));
  if (type == "Float32") return Wrap(type, cast::TryFloat32(v));
  return Fail(NewError("unknown type or codec absent"));
}

Error CheckValue(std::string_view type, const Value& v) {
  // A text is taken unchanged by these (see TryString, TryJSON and ParseDateTime64).
  if (const auto* s = v.As<std::string>()) {
    if (type == "String" || type == "Json") return {};
    if (type == "DateTime64") {
      auto t = cast::ParseDefaultDateTime(*s);
      if (!t) return Errorf("parse datetime64 value: {}", t.error());
      return {};
    }
  }
  auto encoded = EncodeValue(type, v);
  return encoded ? Error() : encoded.error();
}

}  // namespace zc::data::storage::datatype
