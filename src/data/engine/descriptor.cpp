/*
 * Turns a field descriptor into its JSON document and back. Encoding appends members one after
 * another to a string that starts as an opening brace, and the helpers take the length of that
 * string as the sign whether a comma is due. Decoding parses the whole text, then pulls out the
 * members by key, treating a missing member and a null one alike. Errors travel back as values,
 * and the first one in member order is reported.
 */
#include "data/engine/descriptor.h"

#include <boost/json.hpp>
#include <fmt/format.h>

#include "common/log.h"

namespace zc::data::engine {
namespace {

// The length test works because out starts as "{": a size of 1 means no member is written yet, so
// the first one gets no comma.
void Text(std::string& out, std::string_view key, const std::string& v) {
  out += out.size() > 1 ? "," : "";
  log::AppendJSONString(out, key);
  out += ':';
  log::AppendJSONString(out, v);
}

void List(std::string& out, std::string_view key, const std::vector<std::string>& v) {
  out += out.size() > 1 ? "," : "";
  log::AppendJSONString(out, key);
  out += ":[";
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) out += ',';
    log::AppendJSONString(out, v[i]);
  }
  out += ']';
}

Error TypeError(std::string_view key, std::string_view want) {
  return NewError(fmt::format("json: cannot unmarshal into Go struct field FieldDescriptor.{} of type {}", key, want));
}

Error ReadText(const boost::json::object& o, std::string_view key, std::string& out) {
  auto it = o.find(key);
  if (it == o.end() || it->value().is_null()) return {};
  if (!it->value().is_string()) return TypeError(key, "string");
  out = std::string(it->value().as_string());
  return {};
}

// Keeps null apart from an empty list: a missing or null member leaves out unset, while [] sets it
// to an empty list. The list is built aside, so a failure halfway leaves out untouched.
Error ReadList(const boost::json::object& o, std::string_view key, std::optional<std::vector<std::string>>& out) {
  auto it = o.find(key);
  if (it == o.end() || it->value().is_null()) return {};
  if (!it->value().is_array()) return TypeError(key, "[]string");
  std::vector<std::string> list;
  for (const auto& e : it->value().as_array()) {
    if (!e.is_string()) return TypeError(key, "[]string");
    list.emplace_back(e.as_string());
  }
  out = std::move(list);
  return {};
}

Error ReadList(const boost::json::object& o, std::string_view key, std::vector<std::string>& out) {
  std::optional<std::vector<std::string>> list;
  if (auto err = ReadList(o, key, list); err) return err;
  if (list) out = std::move(*list);
  return {};
}

}  // namespace

std::string EncodeFieldDescriptor(const FieldDescriptor& d) {
  std::string out = "{";
  Text(out, "key", d.Key);
  if (!d.Value.empty()) Text(out, "value", d.Value);
  Text(out, "type", d.Type);
  if (!d.Parent.empty()) Text(out, "parent", d.Parent);
  if (!d.Children.empty()) List(out, "childs", d.Children);
  if (!d.Fields.empty()) List(out, "fields", d.Fields);
  if (!d.ResultType.empty()) Text(out, "result_type", d.ResultType);
  if (d.Tables) {
    List(out, "tables", *d.Tables);
  } else {
    // The leading comma needs no test, as key and type are already written.
    out += R"(,"tables":null)";
  }
  if (!d.ExternalSource.empty()) Text(out, "external_source", d.ExternalSource);
  return out + "}";
}

Result<std::optional<FieldDescriptor>> DecodeFieldDescriptor(std::string_view json) {
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(json, ec);
  if (ec) return Fail(NewError("invalid field descriptor: " + ec.message()));
  if (v.is_null()) return std::optional<FieldDescriptor>();
  if (!v.is_object()) return Fail(NewError("json: cannot unmarshal into Go value of type engine.FieldDescriptor"));
  const auto& o = v.as_object();
  FieldDescriptor d;
  // The braced list runs all nine reads, left to right, before the loop looks at the first error;
  // a partly filled d is dropped on failure.
  for (auto err : {ReadText(o, "key", d.Key), ReadText(o, "value", d.Value), ReadText(o, "type", d.Type),
                   ReadText(o, "parent", d.Parent), ReadList(o, "childs", d.Children), ReadList(o, "fields", d.Fields),
                   ReadText(o, "result_type", d.ResultType), ReadList(o, "tables", d.Tables),
                   ReadText(o, "external_source", d.ExternalSource)}) {
    if (err) return Fail(err);
  }
  return std::optional<FieldDescriptor>(std::move(d));
}

}  // namespace zc::data::engine
