// Validation of Swagger 2.0 request bodies against the schemas of their document, in the form the
// Swagger frame answers: properties visited in the byte order of their keys, the first failure
// of a body found depth first, its path dotted from the body's root ("fields.0.downsampling.number")
// and its message and code those of the frame ("<path> in body is required", 602; "... should
// be one of [a b]", 606; "... should be greater than or equal to N", 609; "... must be of type
// uuid: \"x\"", 601; "... should have at least N items", 612; "... shouldn't contain
// duplicates", 610).
//
// Forms of a property, read from the document: a property marked `x-zc-plain` is plain (absent,
// null and the zero value are one state: its checks run only on a non-zero value); any other
// property is nullable (a given zero value, the empty text included, is checked). Required
// properties fail when absent or null. Items of lists and entries of maps that are null are
// skipped; an entry of a map that is an empty object fails as required. A whole body of JSON null
// is checked as the empty object.
//
// A document opts in with `x-zc-validate-bodies: true`; its generated frame then checks every
// decoded body before the handler runs. The same schemas check answers (ValidateAnswer), of an
// OpenAPI 3 document too: the sweeps of the served documents read what the programs answer with it.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace zc::openapi::swagger {

struct SchemaFailure {
  int code = 0;
  std::string path;
  std::string message;
};

class BodySchemas {
 public:
  // The document's JSON (its "definitions" are what "$ref"s name).
  static Result<std::shared_ptr<const BodySchemas>> New(std::string_view spec_json);
  ~BodySchemas();

  // The first failure of body (JSON text) against schema (JSON text of a schema object, as the
  // body parameter declares it), or none. A body that is not JSON has no failure here: the
  // decoder answers it. A list body's items are checked without their index in the path.
  std::optional<SchemaFailure> Validate(std::string_view schema_json, std::string_view body) const;

  // The first failure of an answer's body (JSON text) against the schema the document gives for
  // its status and content type, or none: the type of each value (null only where the schema is
  // nullable, or for a member that is not required), the values of an enum, the required members
  // (keys matched exactly), the parts of allOf, one part of oneOf or anyOf. Formats and bounds are
  // not checked. References name "#/definitions/..." or "#/components/schemas/...". A body that is
  // not JSON fails (code 600).
  std::optional<SchemaFailure> ValidateAnswer(std::string_view schema_json, std::string_view body) const;

 private:
  struct Impl;
  explicit BodySchemas(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The UUID forms a "uuid" format admits: 32 hexadecimal digits; 8-4-4-4-12 with hyphens; that
// form after "urn:uuid:" in any case; that form between any two characters (as in braces).
bool IsUUIDText(std::string_view s);

}  // namespace zc::openapi::swagger
