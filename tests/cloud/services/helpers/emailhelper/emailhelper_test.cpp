// Template lookup and the one-time-code mail: locales, fall-back, subject prefix, error texts.
#include <gtest/gtest.h>

#include "cloud/errors/apperror.h"
#include "cloud/services/helpers/emailhelper/emailhelper.h"
#include "common/json/record.h"

namespace zc::services::emailhelper {
namespace {

cloud::config::Config Cfg(std::string prefix) {
  cloud::config::Config cfg;
  cfg.Email().MailjetSubjectPrefix = std::move(prefix);
  cfg.Email().En.SendOTP = "otp-en";
  cfg.Email().Ru.SendOTP = "otp-ru";
  cfg.Email().Pt.SendOTP = "";  // not configured
  cfg.Email().Ko.SendOTP = "otp-ko";
  cfg.Email().En.SessionsClosing = "close-en";
  cfg.Email().Ko.ArchivePassword = "arch-ko";
  return cfg;
}

TEST(EmailHelper, TableHoldsTheKindsOfEachLocale) {
  auto table = BuildTemplateMap(Cfg("").Email());
  ASSERT_EQ(table.size(), 4u);
  EXPECT_EQ(table["en"].size(), 15u);
  EXPECT_EQ(table["ru"].size(), 15u);
  EXPECT_EQ(table["pt"].size(), 14u);
  EXPECT_EQ(table["ko"].size(), 13u);
  EXPECT_FALSE(table["pt"].contains("SessionsClosing"));
  EXPECT_FALSE(table["ko"].contains("SessionsClosing"));
  EXPECT_FALSE(table["ko"].contains("FileExpirationDate"));
  EXPECT_EQ(table["ko"]["ArchivePassword"].id, "arch-ko");
  EXPECT_EQ(table["ru"]["SendOTP"].subject, "Проверочный код для аутентификации");
  EXPECT_EQ(table["en"]["ReactivationUser"].subject, "User reactivation");
}

TEST(EmailHelper, OneTimeCodeMailByLocale) {
  EmailHelper h("[Zarnex]", BuildTemplateMap(Cfg("").Email()));
  struct Case {
    std::string locale, id, subject;
  };
  for (const Case& c : std::vector<Case>{{"en", "otp-en", "[Zarnex] Authenticate code"},
                                         {"ru", "otp-ru", "[Zarnex] Проверочный код для аутентификации"},
                                         {"ko", "otp-ko", "[Zarnex] 인증 코드"},
                                         {"de", "otp-en", "[Zarnex] Authenticate code"},
                                         {"", "otp-en", "[Zarnex] Authenticate code"},
                                         {"RU", "otp-en", "[Zarnex] Authenticate code"}}) {
    SCOPED_TRACE(c.locale);
    auto e = h.NewOTPEmail("Ann@Example.org", "012345", c.locale);
    ASSERT_TRUE(e) << e.error().Message();
    EXPECT_EQ(e->Recipient, "Ann@Example.org");
    EXPECT_EQ(e->TemplateID, c.id);
    EXPECT_EQ(e->Subject, c.subject);
    EXPECT_EQ(e->VarsPayload, R"({"otp":"012345"})");
    EXPECT_EQ(e->SentStatus, "not_sent");
    EXPECT_FALSE(e->Body.has_value());
    EXPECT_EQ(e->NextTryTime, e->CreateTime);
  }
  EmailHelper bare("", BuildTemplateMap(Cfg("").Email()));
  EXPECT_EQ(bare.NewOTPEmail("a@b.c", "1", "en")->Subject, "Authenticate code");
}

TEST(EmailHelper, MissingTemplateIsNotFoundWithoutFallingBackToEnglish) {
  EmailHelper h("", BuildTemplateMap(Cfg("").Email()));
  auto e = h.NewOTPEmail("a@b.c", "111111", "pt");
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().Message(),
            "failed to get template id in SendOTP: error.not.found.template.for.locale: not found template for locale");
  EXPECT_TRUE(zc::As<apperror::NotFoundError>(e.error()));
  EXPECT_FALSE(h.GetTemplate("ko", kSessionsClosing)) << "a kind the locale lacks";
  EXPECT_TRUE(h.GetTemplate("en", kSessionsClosing));

  EmailHelper empty("", {});
  EXPECT_EQ(empty.GetTemplate("ru", kSendOTP).error().Message(), "can't find locale : ru and default locale :en");
}

TEST(EmailHelper, VariablesAreEncodedAsJSON) {
  EmailHelper h("", BuildTemplateMap(Cfg("").Email()));
  auto e = h.NewOTPEmail("a@b.c", "1\"2\\3<", "en");
  ASSERT_TRUE(e);
  auto vars = e->ParseVarsPayload();
  ASSERT_TRUE(vars);
  EXPECT_EQ(vars->at("otp"), "1\"2\\3<");
}

TEST(EmailHelper, OneHelperPerProcess) {
  auto first = NewEmailHelper(Cfg("first"));
  auto second = NewEmailHelper(Cfg("second"));
  EXPECT_EQ(first, second);
  EXPECT_EQ(second->Prefix(), "first");
}

}  // namespace
}  // namespace zc::services::emailhelper
