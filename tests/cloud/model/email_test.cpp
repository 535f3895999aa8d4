/*
 * Pins the JSON text of email and Prometheus target records and the strings and flags that Email
 * and SMS derive from their fields. The first test compares a whole record character by character,
 * then parses that text and marshals it again, so a set field that is written but not read back
 * shows as a difference. Steps within a test reuse one record, so an expectation depends on the
 * assignments above it.
 */
#include <gtest/gtest.h>

#include "cloud/model/email.h"

namespace zc::model {
namespace {

TEST(EmailRecord, JSONFormPinnedFieldByField) {
  Email e;
  e.ID = 1;
  e.Subject = "Hi";
  e.Recipient = "a@b.c";
  e.TemplateID = "tpl";
  e.CreateTime = *zc::Time::ParseRFC3339("2024-03-05T07:08:09Z");
  e.SentStatus = "not_sent";
  e.NextTryTime = *zc::Time::ParseRFC3339("2024-03-05T07:09:00Z");
  const std::string want =
      R"({"ID":1,"Subject":"Hi","Body":null,"Recipient":"a@b.c","TemplateID":"tpl","VarsPayload":null,)"
      R"("ExternalID":null,"CreateTime":"2024-03-05T07:08:09Z","SentStatus":"not_sent","LastTryTime":null,)"
      R"("NextTryTime":"2024-03-05T07:09:00Z","LastMessage":"","RetryCount":0,"Blocked":false,)"
      R"("FileAttachments":null,"LinkAttachments":null})";
  // Fixes key order and the form of unset fields: Body becomes null, while LastMessage stays ""
  // and RetryCount 0.
  EXPECT_EQ(zc::json::Marshal(e), want);
  auto back = zc::json::Unmarshal<Email>(want);
  ASSERT_TRUE(back);
  EXPECT_EQ(zc::json::Marshal(*back), want);

  e.Body = "text";
  e.FileAttachments = {{"application/pdf", "JVBERg==", "a.pdf"}};
  e.LinkAttachments = {{"clip", "https://x/y"}};
  auto with = zc::json::Marshal(e);
  EXPECT_NE(with.find(R"("Body":"text")"), std::string::npos);
  EXPECT_NE(with.find(R"("FileAttachments":[{"content_type":"application/pdf","base64_content":"JVBERg==","file_name":"a.pdf"}])"),
            std::string::npos);
  EXPECT_NE(with.find(R"("LinkAttachments":[{"name":"clip","download_url":"https://x/y"}])"), std::string::npos);
}

TEST(EmailRecord, MethodsForLogsAndTemplates) {
  Email e;
  e.SentStatus = "Error";
  EXPECT_FALSE(e.IsStatusError());
  e.SentStatus = "error";
  EXPECT_TRUE(e.IsStatusError());

  e.Recipient = "r@x";
  e.Subject = "S";
  EXPECT_EQ(e.ShortDescription(), "email to [r@x] subject: [S] short descrition: [...]");
  e.Body = "hello";
  EXPECT_EQ(e.ShortDescription(), "email to [r@x] subject: [S] short descrition: [hello...]");
  // The body is cut to 10 characters, so these 25 give 0123456789; the dots follow even a short or
  // absent body.
  e.Body = "0123456789abcdefghijklmno";
  EXPECT_EQ(e.ShortDescription(), "email to [r@x] subject: [S] short descrition: [0123456789...]");

  EXPECT_FALSE(e.ParseVarsPayload());
  // An absent payload gives no map, but unparsable text gives an empty one.
  e.VarsPayload = "not json";
  auto none = e.ParseVarsPayload();
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  e.VarsPayload = R"({"name":"Ann","code":"123"})";
  EXPECT_EQ(*e.ParseVarsPayload(), (std::map<std::string, std::string>{{"code", "123"}, {"name", "Ann"}}));

  SMS s;
  s.To = {"+1", "+2"};
  // Without a Body the event type stands in, cut to 10 characters.
  s.EventType = "motion.detected.long";
  EXPECT_EQ(s.ShortDescription(), "sms to 2 phone number(s), short description: \"motion.det\"...");
  s.Body = "code 1";
  EXPECT_EQ(s.ShortDescription(), "sms to 2 phone number(s), short description: \"code 1\"...");
}

TEST(PrometheusTargets, BuildersChain) {
  FederatePrometheusTargets t;
  // A repeated label key overwrites, so job ends as b, while targets accumulate in call order.
  t.WithLabel("job", "a").WithLabel("job", "b").WithTarget("h1:9090").WithTarget("h2:9090");
  EXPECT_EQ(zc::json::Marshal(t), R"({"targets":["h1:9090","h2:9090"],"labels":{"job":"b"}})");
}

}  // namespace
}  // namespace zc::model
