// A query document from outside: read by the query model's JSON reader, given a caller's scope
// and rendered for the three dialects. Checks: a rendering is the same twice; one argument per
// "?"; nothing of the caller's text but checked names reaches the statement (no statement
// separator, comment, escape or dollar marker, and balanced quotes); the JSON form of a read
// query reads back.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "data/engine/dialect.h"
#include "data/engine/query.h"

namespace {

using namespace zc::data::engine;

const EventsFieldsDescriptors& Descriptors() {
  static const EventsFieldsDescriptors d = [] {
    EventsFieldsDescriptors m;
    auto add = [&m](const char* name, const char* key, const char* type, std::vector<std::string> fields = {}) {
      FieldDescriptor f;
      f.Key = key;
      f.Type = type;
      f.Fields = std::move(fields);
      m[name] = f;
    };
    add("time.utc", "time_utc", "datetime");
    add("date", "date", "date");
    add("hour", "hour", "set");
    add("camera", "camera_id", "dictionary");
    add("plate", "detector_lpr_plate", "string");
    add("quality", "recognition_quality", "number");
    add("params", "parameters", "json");
    add("period", "duration", "datetimeperiod");
    add("pair", "pair", "composite", {"camera", "plate"});
    add("loop", "loop", "composite", {"loop"});
    add("camera.group", "camera_group_id", "set");
    add("status.name", "status", "set");
    return m;
  }();
  return d;
}

const EventsTables& Tables() {
  static const EventsTables t = {"events", "alerts", "audit_events", "pos_events"};
  return t;
}

void Check(bool ok, const char* what, const std::string& text) {
  if (ok) return;
  std::fprintf(stderr, "%s: %s\n", what, text.c_str());
  std::abort();
}

void Render(const Query& q, const DialectQueryBuilder& b) {
  auto first = q.ToSQL(b, Tables(), Descriptors(), nullptr);
  auto second = q.ToSQL(b, Tables(), Descriptors(), nullptr);
  Check(first.has_value() == second.has_value(), "rendering twice differs in success", first ? first->text : "");
  if (!first) return;
  const std::string& text = first->text;
  Check(text == second->text && first->args.size() == second->args.size(), "rendering twice differs", text);
  size_t marks = 0, quotes = 0;
  for (char c : text) {
    marks += c == '?';
    quotes += c == '\'';
  }
  Check(marks == first->args.size(), "placeholders and arguments differ in number", text);
  Check(quotes % 2 == 0, "unbalanced quotes", text);
  using namespace std::string_view_literals;
  for (std::string_view bad : {";"sv, "--"sv, "/*"sv, "\\"sv, "$"sv, "\0"sv, "\n"sv}) {
    Check(text.find(bad) == std::string::npos, "caller text in the statement", text);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  auto q = Query::ParseJSON(in);
  if (!q) return 0;
  (*q)->ScopeTo("team-1", {1, 2});
  static const auto ch = NewClickHouseBuilder(false);
  static const auto pg = NewPostgresBuilder();
  static const auto ts = NewTimescaleBuilder();
  for (const auto* b : {ch.get(), pg.get(), ts.get()}) Render(**q, *b);
  auto json = (*q)->MarshalJSON();
  if (json) {
    auto again = Query::ParseJSON(*json);
    Check(again.has_value(), "the JSON form does not read back", *json);
  }
  return 0;
}
