// Readable sentences of audit events.
#include "data/query/audit.h"

#include <gtest/gtest.h>

namespace zc::data::query {
namespace {

// The parameters go in as JSON text, the form the tested code has to parse itself. Domain 7 is the
// one named "Old" in the first test's list.
loose::Object Row(std::string type, std::string params, std::string previous = "", int64_t domain = 7) {
  loose::Object r;
  r.Put("event_type", loose::Value(std::move(type)));
  r.Put("user_name", loose::Value("alice"));
  r.Put("ip", loose::Value("10.0.0.5"));
  r.Put("parameters", loose::Value(std::move(params)));
  r.Put("previous_parameters", loose::Value(std::move(previous)));
  r.Put("domain__id", loose::Value(domain));
  return r;
}

// Takes only the text of a valid JSON object: the parse result and the cast to a map are both
// dereferenced unchecked.
loose::Object Obj(const char* json) {
  auto v = loose::ParseJSON(json);
  return loose::Object(**v->As<std::shared_ptr<loose::PlainMap>>());
}

TEST(AuditDescriptions, TemplatesFilledFromTheRow) {
  // Templates are found by the full event type, ending included.
  const AuditTemplates en = {
      {"audit.domain.update.success", "User {user} changed domain name {domain} to {param1} from IP {ip}"},
      {"audit.face.update.success", "{user} updated {param1}:{param2}{param3}{param4}{param5}{param6}{param7}{param8}{param9}"},
      {"audit.user.create.success", "{param1} made by {user} in {domain}; {param2} stays"},
  };
  const std::vector<Domain> domains = {{7, "Old", "online"}, {8, "Other", "offline"}};
  auto row = Row("audit.domain.update.success", R"({"newDomainName":"North","DomainName":"Old"})");
  ASSERT_FALSE(HandleAuditDescription(row, en, domains, "en"));
  EXPECT_EQ(row.GetFieldAsString("description"), "User alice changed domain name Old to North from IP 10.0.0.5");

  // A face update: the old name, then one change text per name, each with its own blank.
  auto face = Row("audit.face.update.success", R"({"name":"Anna","surname":"Lee","age":30})",
                  R"({"name":"Ann","surname":"","age":30})");
  // The template puts nothing between {param2} and {param3}, so the blanks come from the change
  // texts. The empty old surname gives "surname: Lee" without a dash, and the unchanged age adds
  // nothing.
  ASSERT_FALSE(HandleAuditDescription(face, en, domains, "en"));
  EXPECT_EQ(face.GetFieldAsString("description"), "alice updated Ann: name: Ann - Anna surname: Lee");
  // The old values come first, then the new ones. The result holds the given name and one text per
  // listed name, so three names give four entries; "title", in neither object, keeps its place as
  // an empty text.
  EXPECT_EQ(GetUpdatedAuditParams(Obj(R"({"name":"Ann","age":2.5})"), Obj(R"({"name":"Anna","age":30})"), "Ann",
                                  {"name", "age", "title"}),
            (std::vector<std::string>{"Ann", " name: Ann - Anna", " age: 2.5 - 30", ""}));

  // Placeholders without a value stay; a parameter holding a placeholder fills it too; the user
  // name is not scanned again.
  auto create = Row("audit.user.create.success", R"({"user":"{param2} and {user}"})", "", 9);
  // {param1} becomes "{param2} and {user}", then both {user} become alice. Nothing fills {param2},
  // so it stays, while {domain} becomes empty because domain 9 is not in the list.
  ASSERT_FALSE(HandleAuditDescription(create, en, domains, "en"));
  EXPECT_EQ(create.GetFieldAsString("description"), "{param2} and alice made by alice in ; {param2} stays");
  // The arguments after the template are user, domain, IP and parameters. A user name of "{ip}"
  // comes out as it is, so the IP must not be filled in after the user.
  EXPECT_EQ(ParseTemplate("{user} at {ip}", "{ip}", "d", "1.2.3.4", {}), "{ip} at 1.2.3.4");
  // Parameters are filled in order: "[{param2}]" goes in first, and then "x" replaces both the
  // {param2} it brought and the template's own.
  EXPECT_EQ(ParseTemplate("{param1}|{param2}", "u", "d", "i", {"[{param2}]", "x"}), "[x]|x");

  // AE_ events keep their stored description; an unknown type gets an empty template.
  auto native = Row("AE_CameraLost", "");
  native.Put("description", loose::Value("stored"));
  ASSERT_FALSE(HandleAuditDescription(native, en, domains, "en"));
  EXPECT_EQ(native.GetFieldAsString("description"), "stored");
  auto unknown = Row("audit.unknown", "null");
  // Parameters of "null" count as none here and are no error.
  ASSERT_FALSE(HandleAuditDescription(unknown, en, domains, "en"));
  EXPECT_EQ(unknown.GetFieldAsString("description"), "");

  // Valid JSON, but an array: only an object can hold named parameters.
  auto bad = Row("audit.user.create.success", "[1,2]");
  EXPECT_TRUE(HandleAuditDescription(bad, en, domains, "en").Message().starts_with("unmarshal audit parameters: "));
  // Previous parameters are parsed for a create event too. Empty text passes, as in the create row
  // above, but broken JSON fails the call.
  auto bad_previous = Row("audit.user.create.success", "{}", "{oops");
  EXPECT_TRUE(HandleAuditDescription(bad_previous, en, domains, "en").Message().starts_with("unmarshal audit previous parameters: "));
}

TEST(AuditDescriptions, UserSettingsAndParameterTexts) {
  auto row = Row("audit.user.settings.update.success", R"({"timezone":"Europe/Berlin"})");
  row.Put("user_name", loose::Value("bob"));
  row.Put("ip", loose::Value("1.2.3.4"));
  // This type builds its sentence without a template, so the empty template map does no harm.
  ASSERT_FALSE(HandleAuditDescription(row, {}, {}, "en"));
  EXPECT_EQ(row.GetFieldAsString("description"), "User bob changed user settings: timezone to Europe/Berlin from IP 1.2.3.4");
  auto none = Row("audit.user.settings.update.success", "{}");
  none.Put("user_name", loose::Value("bob"));
  none.Put("ip", loose::Value("1.2.3.4"));
  // The language is matched by case: "RU" gives the English sentence, "ru" below the Russian one.
  // With no settings changed, the colon and the list are left out.
  ASSERT_FALSE(HandleAuditDescription(none, {}, {}, "RU"));
  EXPECT_EQ(none.GetFieldAsString("description"), "User bob changed user settings from IP 1.2.3.4");
  auto ru = Row("audit.user.settings.update.success", R"({"two_factor_auth_state":"on","locale":"ru"})");
  ASSERT_FALSE(HandleAuditDescription(ru, {}, {}, "ru"));
  EXPECT_EQ(ru.GetFieldAsString("description"),
            "Пользователь alice изменил в настройках: двухфакторную аутентификацию на on, локаль на ru с IP-адреса 10.0.0.5");

  auto text = [](const char* json) { return ConvertParameterToString(*loose::ParseJSON(json)); };
  // An object is shown by its name alone; without one the text is empty, and the id is not used
  // instead.
  EXPECT_EQ(text(R"({"id":7,"name":"Gate"})"), "Gate");
  EXPECT_EQ(text(R"({"id":7})"), "");
  EXPECT_EQ(text(R"(["a","b",3])"), "a,b,3");
  // Large and very small numbers take exponent form without losing digits: 123456 stays plain,
  // while 1000000 becomes 1e+06 and 0.00001 becomes 1e-05.
  EXPECT_EQ(text("1234567"), "1.234567e+06");
  EXPECT_EQ(text("1000000"), "1e+06");
  EXPECT_EQ(text("123456"), "123456");
  EXPECT_EQ(text("0.00001"), "1e-05");
  EXPECT_EQ(text("2.5"), "2.5");
  EXPECT_EQ(text("true"), "true");
  EXPECT_EQ(text("null"), "");
  // A reference to nothing reads like null; a reference to a value gives that value's text.
  EXPECT_EQ(ConvertParameterToString(loose::Value::RefTo(nullptr)), "");
  EXPECT_EQ(ConvertParameterToString(loose::Value::RefTo(std::make_shared<loose::Value>(true))), "true");

  // The table's two whole keys and a type with both endings.
  EXPECT_EQ(*AuditParamNames("audit.domain.online"), std::vector<std::string>{"domain"});
  // A whole key matches only as it stands. An unknown type gives a null pointer, so a caller has
  // to check before dereferencing.
  EXPECT_EQ(AuditParamNames("audit.domain.online.success"), nullptr);
  EXPECT_EQ(AuditParamNames("audit.lpr.numbers.bulk.move.failed")->size(), 3u);
  EXPECT_EQ((*AuditParamNames("audit.site.update.success"))[0], "site name");
}

}  // namespace
}  // namespace zc::data::query
