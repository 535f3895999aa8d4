// A query body from outside, as POST /query takes it: checked against the query API's document,
// read into its record and converted with a caller's scope into an engine query, which is rendered
// for PostgreSQL. Checks: a body the document admits and the record reads converts or is refused
// with a text (never ends the process); a converted query carries the caller's scope; its
// rendering has one argument per "?" and no statement separator or comment.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/json/codec.h"
#include "common/openapi/schema.h"
#include "data/engine/dialect.h"
#include "data/query/rest/convert.h"
#include "data/query/rest/rest.h"

namespace {

using namespace zc::data;

void Check(bool ok, const char* what, const std::string& text) {
  if (ok) return;
  std::fprintf(stderr, "%s: %s\n", what, text.c_str());
  std::abort();
}

const engine::EventsFieldsDescriptors& Descriptors() {
  static const engine::EventsFieldsDescriptors d = [] {
    engine::EventsFieldsDescriptors m;
    auto add = [&m](const char* name, const char* key, const char* type) {
      engine::FieldDescriptor f;
      f.Key = key;
      f.Type = type;
      m[name] = f;
    };
    add("time.utc", "time_utc", "datetime");
    add("camera", "camera_id", "dictionary");
    add("camera.name", "camera_name", "string");
    add("plate", "detector_lpr_plate", "string");
    add("quality", "recognition_quality", "number");
    add("camera.group", "camera_group_id", "set");
    return m;
  }();
  return d;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  static const auto schemas = [] {
    auto s = zc::openapi::swagger::BodySchemas::New(*query::rest::SpecJSON());
    Check(s.has_value(), "the document does not load", "");
    return *s;
  }();
  if (schemas->Validate(R"({"$ref":"#/definitions/query"})", in)) return 0;
  query::rest::Query q;
  if (zc::json::UnmarshalInto(in, q)) return 0;
  static const query::rest::Converter conv(query::rest::Dialect::Postgres, true, nullptr);
  auth::ZarnexDataClaims caller;
  caller.TeamID = "team-1";
  caller.Domains = {1, 2};
  auto converted = conv.Query(q, caller, &Descriptors());
  auto* ok = std::get_if<query::rest::Converted>(&converted);
  if (!ok) {
    Check(!std::get<query::rest::ConversionError>(converted).message.empty(), "a refusal without a text", "");
    return 0;
  }
  if (!ok->query) return 0;
  if (!q.Table.empty()) {
    Check(ok->query->GetFilter().has_value() && ok->query->GetFilter()->TeamID == "team-1",
          "a query on a table without the caller's scope", std::string(in));
  }
  static const auto pg = engine::NewPostgresBuilder();
  static const engine::EventsTables tables = {"events", "alerts", "audit_events"};
  auto s = ok->query->ToSQL(*pg, tables, Descriptors(), nullptr);
  if (!s) return 0;
  size_t marks = 0;
  for (char c : s->text) marks += c == '?';
  Check(marks == s->args.size(), "placeholders and arguments differ in number", s->text);
  Check(s->text.find(';') == std::string::npos && s->text.find("--") == std::string::npos &&
            s->text.find("/*") == std::string::npos,
        "caller text in the statement", s->text);
  return 0;
}
