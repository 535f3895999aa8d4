// The check of an answer's body against the schema its document gives for the status: OpenAPI 3's
// components and Swagger 2.0's definitions, types, nullable values, required members, enums and
// the parts of allOf, oneOf and anyOf.
#include <gtest/gtest.h>

#include "common/openapi/schema.h"

namespace zc::openapi::swagger {
namespace {

constexpr const char* kDocument = R"({
  "openapi": "3.0.1",
  "components": {"schemas": {
    "User": {"type": "object", "required": ["id", "email"], "properties": {
      "id": {"type": "integer"}, "email": {"type": "string"},
      "phone": {"type": "string"},
      "group": {"allOf": [{"$ref": "#/components/schemas/Group"}], "nullable": true},
      "kind": {"type": "string", "enum": ["plain", "admin"]}}},
    "Group": {"type": "object", "required": ["name"], "properties": {"name": {"type": "string"}}},
    "Named": {"allOf": [{"$ref": "#/components/schemas/Group"},
                        {"type": "object", "properties": {"size": {"type": "number"}}}]},
    "IdOrName": {"oneOf": [{"type": "integer"}, {"type": "string"}]},
    "Counts": {"type": "object", "additionalProperties": {"type": "integer"}}
  }},
  "definitions": {"Old": {"type": "object", "required": ["ok"], "properties": {"ok": {"type": "boolean"}}}}
})";

TEST(AnswerSchemas, TellWhereAnAnswerDiffersFromItsSchema) {
  auto made = BodySchemas::New(kDocument);
  ASSERT_TRUE(made) << made.error().Message();
  const auto& schemas = **made;
  struct Case {
    const char* what;
    const char* schema;
    const char* body;
    const char* failure;  // the message, "" when it passes
  } cases[] = {
      {"a whole record", R"({"$ref":"#/components/schemas/User"})", R"({"id":1,"email":"a@b","kind":"admin"})", ""},
      {"a required member missing", R"({"$ref":"#/components/schemas/User"})", R"({"id":1})", "email is required"},
      {"a required member null", R"({"$ref":"#/components/schemas/User"})", R"({"id":1,"email":null})",
       "email is required, and null"},
      {"an optional member null", R"({"$ref":"#/components/schemas/User"})", R"({"id":1,"email":"e","phone":null})", ""},
      {"a number as a text", R"({"$ref":"#/components/schemas/User"})", R"({"id":"1","email":"e"})",
       "id must be of type integer: \"1\""},
      {"a fraction for an integer", R"({"$ref":"#/components/schemas/User"})", R"({"id":1.5,"email":"e"})",
       "id must be of type integer: 1.5E0"},
      {"a value outside the enum", R"({"$ref":"#/components/schemas/User"})", R"({"id":1,"email":"e","kind":"root"})",
       "kind is not one of the enum's values: \"root\""},
      {"a nested record's member", R"({"$ref":"#/components/schemas/User"})", R"({"id":1,"email":"e","group":{}})",
       "group.name is required"},
      {"a list's item", R"({"type":"array","items":{"$ref":"#/components/schemas/Group"}})", R"([{"name":"a"},{}])",
       "1.name is required"},
      {"null for a list", R"({"type":"array","items":{"type":"string"}})", "null", "the answer is null, not of type array"},
      {"null for a nullable list", R"({"type":"array","nullable":true,"items":{"type":"string"}})", "null", ""},
      {"each part of allOf", R"({"$ref":"#/components/schemas/Named"})", R"({"name":"a","size":"big"})",
       "size must be of type number: \"big\""},
      {"one part of oneOf", R"({"$ref":"#/components/schemas/IdOrName"})", R"("seven")", ""},
      {"no part of oneOf", R"({"$ref":"#/components/schemas/IdOrName"})", "true", "the answer must be of type integer: true"},
      {"the values of a map", R"({"$ref":"#/components/schemas/Counts"})", R"({"a":1,"b":"two"})",
       "b must be of type integer: \"two\""},
      {"a Swagger 2.0 definition", R"({"$ref":"#/definitions/Old"})", R"({"ok":"yes"})",
       "ok must be of type boolean: \"yes\""},
      {"a schema that says nothing", "{}", R"([1,"a",null])", ""},
      {"not JSON", R"({"type":"object"})", "{", "the answer is not JSON: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto f = schemas.ValidateAnswer(c.schema, c.body);
    if (!*c.failure) {
      EXPECT_FALSE(f) << f->message;
      continue;
    }
    ASSERT_TRUE(f);
    EXPECT_EQ(f->message.rfind(c.failure, 0), 0u) << f->message;
  }
}

// A request's body is checked against its schema from a tree of its own, read under the same bound
// as any tree of outside text (the frame's decoding of the body has read it under that bound
// before; the check holds to it on its own). Small values take some 16 bytes each as a tree.
TEST(BodySchemas, ABodysTreeIsBoundedAsItsRecordsWere) {
  auto made = BodySchemas::New(kDocument);
  ASSERT_TRUE(made) << made.error().Message();
  const BodySchemas& schemas = **made;
  const std::string numbers = R"({"type":"array","items":{"type":"integer"}})";
  std::string big = "[";
  big.reserve(40u << 20);
  for (int i = 0; i < 20'000'000; ++i) big += "1,";
  big += "1]";
  auto refused = schemas.Validate(numbers, big);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->code, 400);
  EXPECT_EQ(refused->message,
            "parsing body from \"\" failed, because json: the document takes more than its length allows once read");
  // Below the bound a body is checked as before.
  EXPECT_FALSE(schemas.Validate(numbers, "[1,2,3]"));
  auto missing = schemas.Validate(R"({"$ref":"#/components/schemas/Group"})", "{}");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->message, "name in body is required");
  EXPECT_FALSE(schemas.Validate(numbers, "[1,")) << "text that is no JSON is the decoder's to answer";
}

}  // namespace
}  // namespace zc::openapi::swagger
