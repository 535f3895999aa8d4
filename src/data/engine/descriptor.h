// The descriptor of an event field: where its values live and how queries treat them. Stored as a
// JSON document in the field registry.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace zc::data::engine {

// "set", "string", "number", "datetime", "date", "json", "composite", "dictionary".
using FieldType = std::string;

struct FieldDescriptor {
  std::string Key;                                  // "key"
  std::string Value;                                // "value", left out when empty
  FieldType Type;                                   // "type"
  std::string Parent;                               // "parent", left out when empty
  std::vector<std::string> Children;                // "childs", left out when empty
  std::vector<std::string> Fields;                  // "fields", left out when empty
  std::string ResultType;                           // "result_type", left out when empty
  std::optional<std::vector<std::string>> Tables;   // "tables", always written; null without a list
  std::string ExternalSource;                       // "external_source", left out when empty

  friend bool operator==(const FieldDescriptor&, const FieldDescriptor&) = default;
};

// Field name to descriptor.
using EventsFieldsDescriptors = std::map<std::string, FieldDescriptor>;

// The JSON document, members in the order above.
std::string EncodeFieldDescriptor(const FieldDescriptor& d);

// Reads a document; keys the record does not declare are ignored, a member of the wrong JSON type
// fails. The literal null gives no descriptor.
Result<std::optional<FieldDescriptor>> DecodeFieldDescriptor(std::string_view json);

}  // namespace zc::data::engine
