// The e-mail services of both layers against the loopback PostgreSQL and nats-server: the record
// of each mail kind in each locale, publication after commit, blocked addresses and the daily
// limit of domain mails.
#include "cloud/service/email/service.h"

#include <algorithm>
#include <functional>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "cloud/service/queue/queue.h"
#include "cloud/services/email/service.h"
#include "common/queue/queue.h"
#include "cloud/service/notification/messaging_world.h"

namespace zc::service::email {
namespace {

namespace bj = boost::json;
using namespace messaging::testing;

constexpr std::string_view kMail = "reroz.notification.email";

std::string Msg(const Error& e) { return e ? e.Message() : ""; }
template <class T>
std::string Msg(const Result<T>& r) {
  return r ? "" : r.error().Message();
}

// A user as the services take it: complete, so the older service uses it without a reload.
model::User Person(std::string email, std::string locale, std::string name = "Someone") {
  model::User u;
  u.ID = 900;
  u.Name = std::move(name);
  u.Password = "h";
  u.Salt = "s";
  u.Email = std::move(email);
  u.Locale = std::move(locale);
  return u;
}

struct Fixture {
  World& w = World::Get();
  cloud::config::Config cfg = MessagingConfig();
  CapturedLog log;
  std::shared_ptr<service::queue::QueueService> q = BackendQueue();
  std::shared_ptr<Service> svc;

  Fixture() {
    auto ctx = w.Ctx();
    auto m = Service::New(*ctx, {.cfg = cfg,
                                 .urlMap = util::URLMap{.BasePath = cfg.App().BasePath},
                                 .store = w.store,
                                 .users = NewStoreUsers(w.store),
                                 .queue = [q = q] { return q; },
                                 .log = log.logger});
    EXPECT_TRUE(m) << Msg(m);
    svc = *m;
  }
  std::shared_ptr<appcontext::AppContext> Ctx() const { return appcontext::NewAppContext(Context(), log.logger); }
};

// The recipients of the published records that hold marker, in order.
std::vector<std::string> Recipients(const std::vector<std::string>& payloads) {
  std::vector<std::string> out;
  for (const auto& p : payloads) {
    auto v = bj::parse(p);
    out.emplace_back(v.at("Recipient").as_string());
  }
  return out;
}

// ---- the older layer ----

TEST(OlderMails, EachKindInEachLocale) {
  Fixture f;
  auto ctx = f.Ctx();
  using Make = std::function<Result<std::optional<model::Email>>(Service&, model::DBContext&, const std::string&)>;
  auto some = [](Result<model::Email> r) -> Result<std::optional<model::Email>> {
    if (!r) return Fail(r.error());
    return std::optional<model::Email>(std::move(*r));
  };
  struct Case {
    std::string kind;  // the template file's kind
    Make make;
    std::string recipient;
    std::string vars;  // the exact variables text; "null" for none
    std::string failure;  // the operation's wrapping text
  };
  const std::string addr = "Mixed.Case@Example.com";
  const std::vector<Case> cases = {
      {"NeedSetupPassword",
       [&](Service& s, model::DBContext& c, const std::string& l) { return some(s.SendNeedSetupPassword(c, addr, "pw\"1", l)); },
       "mixed.case@example.com",
       R"({"confirm_link":"https://cloud.test/dashboard","email":"Mixed.Case@Example.com","password":"pw\"1"})",
       "failed to get template id in SendNeedSetupPassword"},
      {"EmailConfirm",
       [&](Service& s, model::DBContext& c, const std::string& l) { return some(s.SendEmailConfirm(c, addr, "t1", l)); },
       "mixed.case@example.com", R"({"confirm_link":"https://cloud.test/emailConfirmation?token=t1"})",
       "failed to get template id in SendEmailConfirm"},
      {"RecoveryConfirm",
       [&](Service& s, model::DBContext& c, const std::string& l) { return some(s.SendRecoveryConfirm(c, addr, "t2", l)); },
       addr, R"({"confirm_link":"https://cloud.test/recoveryConfirmation?token=t2"})",
       "failed to get template id in SendRecoveryConfirm"},
      {"ReactivationUser",
       [&](Service& s, model::DBContext& c, const std::string& l) {
         return some(s.SendUserReactivationConfirm(c, addr, "t3", l));
       },
       addr, R"({"confirm_link":"https://cloud.test/reactivationConfirmation?token=t3"})",
       "failed to get template id in SendUserReactivationConfirm"},
      {"SessionsClosing",
       [&](Service& s, model::DBContext& c, const std::string& l) {
         return some(s.SendUserSessionsClosingConfirm(c, addr, "t4", l));
       },
       addr, R"({"confirm_link":"https://cloud.test/sessionsClosingConfirmation?token=t4"})",
       "failed to get template id in SendUserSessionsClosingConfirm"},
      {"DailyLimitExceeded",
       [&](Service& s, model::DBContext& c, const std::string& l) { return some(s.NewDailyLimitExceededEmail(c, addr, l)); },
       addr, "null", "failed to get template id in NewDailyLimitExceededEmail"},
      {"PasswordWasChanged",
       [&](Service& s, model::DBContext& c, const std::string& l) { return s.SendPasswordChanged(c, Person(addr, l)); },
       addr, "null", "failed to get template id in SendPasswordChanged"},
      {"ArchivePassword",
       [&](Service& s, model::DBContext& c, const std::string& l) {
         return s.SendArchivePassword(c, Person(addr, l), "arch-pw");
       },
       addr, R"({"password":"arch-pw"})", "failed to get template id in SendArchivePassword"},
      {"FileExpirationDate",
       [&](Service& s, model::DBContext& c, const std::string& l) {
         return s.SendFileExpirationNotification(c, Person(addr, l), {"b.mp4", "a \"q\".mp4"}, 3);
       },
       addr, R"({"days_count":"3","file_names":["b.mp4","a \"q\".mp4"]})",
       "failed to get template id in SendFileExpirationNotification"},
      {"RevokeAccessToDomain",
       [&](Service& s, model::DBContext& c, const std::string& l) {
         model::Domain d;
         d.ID = 77;
         d.Name = "<b>North</b>";
         return s.SendRevokeAccessToDomain(c, d, Person("admin@example.com", "en", "Admin"), Person(addr, l), "viewer");
       },
       addr, R"({"domain":"\u003cb\u003eNorth\u003c/b\u003e","domainId":"77","unassigner":"Admin"})",
       "failed to get template id in SendRevokeAccessToDomain"},
  };
  struct Locale {
    std::string given, served;
  };
  // The four locales, and three that are none of them: served in English.
  const std::vector<Locale> locales = {{"en", "en"}, {"ru", "ru"}, {"pt", "pt"}, {"ko", "ko"},
                                       {"de", "en"}, {"pt-BR", "en"}, {"EN", "en"}};
  const std::map<std::string, std::string> subjects = {
      {"en/NeedSetupPassword", "Successful registration"},      {"ru/EmailConfirm", "Подтверждение email"},
      {"pt/RecoveryConfirm", "Alteração de senha"},             {"ko/ReactivationUser", "사용자 재활성화"},
      {"ru/SessionsClosing", "Сброс всех активных сессий"},     {"ko/DailyLimitExceeded", "하루 최대 메시지 수 초과"},
      {"pt/PasswordWasChanged", "Senha Da Conta Foi Alterada"}, {"ru/ArchivePassword", "Пароль архива контейнера"},
      {"pt/FileExpirationDate", "A data de expiração do arquivo está se aproximando"},
      {"en/RevokeAccessToDomain", "User revoked your access to the domain"}};
  for (const auto& c : cases) {
    for (const auto& l : locales) {
      SCOPED_TRACE(c.kind + " in \"" + l.given + "\"");
      auto got = c.make(*f.svc, *ctx, l.given);
      // Sessions closing exists in English and Russian only, file expiration not in Korean; a
      // missing kind does not fall back to English.
      const bool missing = (c.kind == "SessionsClosing" && (l.served == "pt" || l.served == "ko")) ||
                           (c.kind == "FileExpirationDate" && l.served == "ko");
      if (missing) {
        EXPECT_EQ(Msg(got), c.failure + ": error.not.found.template.for.locale: not found template for locale");
        continue;
      }
      ASSERT_TRUE(got) << Msg(got);
      ASSERT_TRUE(got->has_value());
      const model::Email& e = **got;
      EXPECT_EQ(e.Recipient, c.recipient);
      EXPECT_EQ(e.TemplateID.value_or(""), l.served + "/" + c.kind + ".html");
      EXPECT_EQ(e.VarsPayload.value_or("null"), c.vars);
      EXPECT_EQ(e.SentStatus, "not_sent");
      EXPECT_FALSE(e.Body.has_value());
      auto s = subjects.find(l.served + "/" + c.kind);
      if (s != subjects.end()) EXPECT_EQ(e.Subject, s->second);
    }
  }
  // Each use of a locale outside the table says so once.
  EXPECT_EQ(f.log.sink->Count("can't find templateMap for locale"), 3 * cases.size());

  // An unset template of a known locale fails the same way, with nothing to fall back to.
  cloud::config::Config cfg = MessagingConfig();
  cfg.Email().Ru.SendOTP.clear();
  services::emailhelper::EmailHelper helper(cfg.Email().MailjetSubjectPrefix, services::emailhelper::BuildTemplateMap(cfg.Email()));
  EXPECT_EQ(Msg(helper.NewOTPEmail("a@example.com", "123", "ru")),
            "failed to get template id in SendOTP: error.not.found.template.for.locale: not found template for locale");
  // A subject prefix comes before the template subjects only.
  services::emailhelper::EmailHelper prefixed("[QA]", services::emailhelper::BuildTemplateMap(cfg.Email()));
  EXPECT_EQ(prefixed.NewOTPEmail("a@example.com", "123", "en")->Subject, "[QA] Authenticate code");
  EXPECT_EQ(services::emailhelper::EmailHelper::NewPlainEmail("a@example.com", "Hi\r\nBcc: x", "b").Subject, "Hi  Bcc: x");
}

TEST(OlderMails, AccessMailsShowTheDomainNameAsText) {
  Fixture f;
  auto ctx = f.Ctx();
  const std::vector<model::AnalizedDomain> domains = {
      {.DomainName = "<script>alert(1)</script>{{.password}}", .RoleName = "viewer", .IsRoleNew = false},
      {.DomainName = "Tom & \"Jerry\"", .RoleName = "admin", .IsRoleNew = true}};
  auto granted = f.svc->SendGrantedAccessToDomains(*ctx, nullptr, Person("Granted@Example.com", "ru"), "viewer", domains);
  ASSERT_TRUE(granted) << Msg(granted);
  ASSERT_TRUE(granted->has_value());
  EXPECT_EQ((*granted)->Recipient, "Granted@Example.com");
  EXPECT_EQ((*granted)->TemplateID.value_or(""), "ru/GrantedAccessToDomain.html");
  EXPECT_EQ((*granted)->Subject, "Предоставлен доступ к домену");
  EXPECT_EQ((*granted)->VarsPayload.value_or(""),
            R"({"assigner":"","domains_with_details":[)"
            R"({"domain_link":"\u003ca href=\"https://cloud.test/dashboard\"\u003e\u0026lt;script\u0026gt;alert(1))"
            R"(\u0026lt;/script\u0026gt;{{.password}}\u003c/a\u003e","DomainName":"","RoleName":"viewer","IsRoleNew":false},)"
            R"({"domain_link":"\u003ca href=\"https://cloud.test/dashboard\"\u003eTom \u0026amp; \u0026quot;Jerry\u0026quot;)"
            R"(\u003c/a\u003e","DomainName":"","RoleName":"admin","IsRoleNew":true}],)"
            R"("is_any_new_role":true,"role":"viewer"})");
  // As the template sees it: the name is text inside the link.
  auto first = bj::parse(*(*granted)->VarsPayload).at("domains_with_details").at(0).at("domain_link");
  EXPECT_EQ(first.as_string(),
            "<a href=\"https://cloud.test/dashboard\">&lt;script&gt;alert(1)&lt;/script&gt;{{.password}}</a>");
  auto acting = Person("boss@example.com", "en", "Boss");
  granted = f.svc->SendGrantedAccessToDomains(*ctx, &acting, Person("g2@example.com", "en"), "viewer", {domains[0]});
  ASSERT_TRUE(granted) << Msg(granted);
  auto vars = bj::parse((*granted)->VarsPayload.value_or("{}")).as_object();
  EXPECT_EQ(vars["assigner"], "Boss");
  EXPECT_EQ(vars["is_any_new_role"], false);

  // A user whose address is blank gets nothing, and no error.
  auto blank = f.svc->SendGrantedAccessToDomains(*ctx, nullptr, Person("   ", "en"), "viewer", domains);
  ASSERT_TRUE(blank);
  EXPECT_FALSE(blank->has_value());
  model::Domain d;
  d.ID = 1;
  auto none = f.svc->SendRevokeAccessToDomain(*ctx, d, acting, Person(" \t", "en"), "viewer");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());

  // The predicates know the access kinds of any locale.
  EXPECT_TRUE(f.svc->IsGrantedAccessToDomain(**granted));
  EXPECT_FALSE(f.svc->IsRevokeAccessToDomain(**granted));
  auto limit = f.svc->NewDailyLimitExceededEmail(*ctx, "a@example.com", "ko");
  EXPECT_TRUE(f.svc->IsDailyLimitExceeded(*limit));
  EXPECT_FALSE(f.svc->IsDailyLimitExceeded(services::emailhelper::EmailHelper::NewPlainEmail("a@example.com", "s", "b")));
}

TEST(OlderMails, PublishedAfterCommitPassingOverBlockedAddresses) {
  Fixture f;
  Capture cap({std::string(kMail)});
  auto ctx = f.Ctx();
  const std::string m = Marker();
  const std::string one = m + "-one@example.com", two = m + "-two@example.com";

  // Two mails to one address in one transaction: only the later leaves, after the commit.
  ASSERT_FALSE(f.w.store->DoInTransactionMode(*ctx, [&](model::DBContext& tx) -> Error {
    EXPECT_TRUE(f.svc->SendRecoveryConfirm(tx, one, "first" + m, "en"));
    EXPECT_TRUE(f.svc->SendRecoveryConfirm(tx, one, "second" + m, "en"));
    EXPECT_TRUE(f.svc->SendEmailConfirm(tx, two, "third", "en"));
    EXPECT_TRUE(cap.Settled(kMail, m, std::chrono::milliseconds(500)).empty());
    return {};
  }));
  auto sent = cap.WaitFor(kMail, m, 2);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(cap.Settled(kMail, "token=first" + m).size(), 0u);
  EXPECT_EQ(cap.WaitFor(kMail, "token=second" + m, 1).size(), 1u);

  // A rolled-back transaction sends its mails never, but the failed-login warning at once.
  const std::string rb = Marker();
  EXPECT_TRUE(f.w.store->DoInTransactionMode(*ctx, [&](model::DBContext& tx) -> Error {
    EXPECT_TRUE(f.svc->SendRecoveryConfirm(tx, rb + "-a@example.com", "x", "en"));
    EXPECT_FALSE(f.svc->SendFailLoginAttempts(tx, rb + "-B@Example.com", "en"));
    EXPECT_FALSE(f.svc->SendOTP(tx, rb + "-c@example.com", "9", "en"));
    return NewError("roll back");
  }));
  EXPECT_EQ(Recipients(cap.Settled(kMail, rb)), std::vector<std::string>{rb + "-b@example.com"});

  // A blocked address: stored trimmed and in lower case once; the record is still returned but
  // nothing leaves, whatever the letter case of the recipient (a user's stored address may keep
  // its capitals).
  const std::string bl = Marker();
  auto saved = f.svc->SaveBlockedEmail(*ctx, "  " + bl + "-X@Example.COM \n", "{\"event\":\"bounce\"}");
  ASSERT_TRUE(saved) << Msg(saved);
  ASSERT_TRUE(saved->has_value());
  EXPECT_EQ((*saved)->Email, bl + "-x@example.com");
  EXPECT_GT((*saved)->ID, 0);
  auto again = f.svc->SaveBlockedEmail(*ctx, bl + "-x@example.com", "again");
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->has_value());
  EXPECT_TRUE(f.svc->SendRecoveryConfirm(*ctx, bl + "-x@example.com", "blocked", "en"));
  EXPECT_TRUE(f.svc->SendRecoveryConfirm(*ctx, bl + "-X@Example.COM", "mixed", "en"));
  EXPECT_TRUE(f.svc->SendRecoveryConfirm(*ctx, bl + "-y@example.com", "other", "en"));
  EXPECT_EQ(Recipients(cap.Settled(kMail, bl)), std::vector<std::string>{bl + "-y@example.com"});
  // The newer service of the process shares the set.
  EXPECT_TRUE(f.svc->Blocked()->Contains(bl + "-x@example.com"));
  // A record in status error never leaves.
  auto err = services::emailhelper::EmailHelper::NewPlainEmail(bl + "-err@example.com", "s", "b");
  err.SentStatus = "error";
  EXPECT_FALSE(f.svc->PublishEmailNotifications(*ctx, true, {err}));
  EXPECT_EQ(cap.Settled(kMail, bl + "-err").size(), 0u);
}

TEST(OlderMails, ArchivePasswordTravelsInTheRecordButNoLogLine) {
  Fixture f;
  Capture cap({std::string(kMail)});
  auto ctx = f.Ctx();
  const std::string m = Marker();
  const std::string secret = "Sec-" + m;
  auto sent = f.svc->SendArchivePassword(*ctx, Person(m + "@example.com", "en"), secret);
  ASSERT_TRUE(sent) << Msg(sent);
  ASSERT_EQ(cap.WaitFor(kMail, secret, 1).size(), 1u);
  for (const auto& line : f.log.sink->Lines()) EXPECT_EQ(line.find(secret), std::string::npos) << line;
}

TEST(OlderMails, DomainMailsWithinTheDailyLimit) {
  Fixture f;
  Capture cap({std::string(kMail)});
  auto ctx = f.Ctx();
  const std::string m = Marker();
  const int64_t domain = 5000 + static_cast<int64_t>(std::hash<std::string>{}(m) % 100000);
  const std::vector<model::Attachment> links = {{.Name = "clip.mp4", .DownloadURL = "https://cloud.test/f/1"}, {}};
  const std::vector<std::string> to = {m + "-1@example.com", m + "-2@example.com"};

  auto first = f.svc->SendDomainEmail(*ctx, domain, "Motion", "Seen", to, links, 2);
  ASSERT_TRUE(first) << Msg(first);
  ASSERT_EQ(first->size(), 2u);
  EXPECT_EQ((*first)[0].Body.value_or(""), "Seen\nclip.mp4: https://cloud.test/f/1\n: ");
  EXPECT_EQ((*first)[0].VarsPayload.value_or(""), "{\"domainId\":\"" + std::to_string(domain) + "\"}");
  EXPECT_EQ((*first)[0].Subject, "Motion");
  EXPECT_FALSE((*first)[0].TemplateID.has_value());
  // A call with no recipients still counts.
  ASSERT_TRUE(f.svc->SendDomainEmail(*ctx, domain, "Motion", "Seen", {}, {}, 2));
  // The call past the limit sends the alert to its own recipients in their languages.
  auto third = f.svc->SendDomainEmail(*ctx, domain, "Motion", "Seen", {"anna@example.com", m + "-3@example.com"}, {}, 2);
  ASSERT_TRUE(third) << Msg(third);
  ASSERT_EQ(third->size(), 2u);
  EXPECT_EQ((*third)[0].TemplateID.value_or(""), "ru/DailyLimitExceeded.html");
  EXPECT_EQ((*third)[1].TemplateID.value_or(""), "en/DailyLimitExceeded.html");
  auto later = f.svc->SendDomainEmail(*ctx, domain, "Motion", "Seen", to, {}, 2);
  ASSERT_TRUE(later);
  EXPECT_TRUE(later->empty());
  EXPECT_EQ(Recipients(cap.Settled(kMail, m)),
            (std::vector<std::string>{m + "-1@example.com", m + "-2@example.com", m + "-3@example.com"}));

  // With the limiter off every call sends.
  Fixture off;
  off.cfg.Email().DomainEmailLimitterEnabled = false;
  auto c2 = off.w.Ctx();
  auto unlimited = Service::New(*c2, {.cfg = off.cfg,
                                      .urlMap = util::URLMap{.BasePath = off.cfg.App().BasePath},
                                      .store = off.w.store,
                                      .users = NewStoreUsers(off.w.store),
                                      .queue = [q = off.q] { return q; },
                                      .log = off.log.logger});
  ASSERT_TRUE(unlimited);
  for (int i = 0; i < 4; ++i) {
    auto r = (*unlimited)->SendDomainEmail(*c2, domain, "Motion", "Seen", {to[0]}, {}, 2);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->size(), 1u);
  }

  // VMS alerts: each recipient in its own locale, the same variables, the event in the subject.
  model::DetectorEventParams ev{.DomainName = "North", .DetectorEventType = "motion", .ServerId = "HQ, Yard",
                                .CameraName = "<i>Gate</i>", .Date = "03 November 2024", .Time = "01:30:00"};
  auto alerts = f.svc->SendDomainEmailUnLimited(*ctx, 201, ev, {{.Email = m + "-r@example.com", .Locale = "ru"},
                                                                 {.Email = m + "-e@example.com", .Locale = "xx"}},
                                                links);
  ASSERT_TRUE(alerts) << Msg(alerts);
  ASSERT_EQ(alerts->size(), 2u);
  EXPECT_EQ((*alerts)[0].TemplateID.value_or(""), "ru/SendVMSEvent.html");
  EXPECT_EQ((*alerts)[0].Subject, "North - HQ, Yard - Тревожное событие");
  EXPECT_EQ((*alerts)[1].Subject, "North - HQ, Yard - Alarm Event");
  EXPECT_EQ((*alerts)[0].VarsPayload, (*alerts)[1].VarsPayload);
  EXPECT_EQ((*alerts)[0].VarsPayload.value_or(""),
            R"({"detector_event_params":{"domain_name":"North","detector_event_type":"motion","server_id":"HQ, Yard",)"
            R"("camera_name":"\u003ci\u003eGate\u003c/i\u003e","date":"03 November 2024","time":"01:30:00"},"domainId":"201",)"
            R"("link_attachments":[{"name":"clip.mp4","download_url":"https://cloud.test/f/1"},{"name":"","download_url":""}]})");
  EXPECT_EQ((*alerts)[0].LinkAttachments.size(), 2u);
  auto empty = f.svc->SendDomainEmailUnLimited(*ctx, 201, ev, {}, {});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

// ---- the newer layer ----

struct NewerFixture {
  World& w = World::Get();
  cloud::config::Config cfg = MessagingConfig();
  CapturedLog log;
  std::shared_ptr<zc::queue::Queue> q = BackendConnection();
  std::shared_ptr<services::email::Service> svc;

  explicit NewerFixture(std::shared_ptr<services::email::BlockedEmails> blocked = nullptr) {
    auto ctx = w.Ctx();
    auto s = services::email::Service::New(*ctx, {.Cfg = cfg,
                                                  .Logger = log.logger,
                                                  .Store = w.store,
                                                  .URLMap = util::URLMap{.BasePath = cfg.App().BasePath},
                                                  .Queue = q,
                                                  .Blocked = std::move(blocked)});
    EXPECT_TRUE(s) << Msg(s);
    svc = *s;
  }
};

TEST(NewerMails, ParametersAreCheckedInOrder) {
  World& w = World::Get();
  auto ctx = w.Ctx();
  auto q = BackendConnection();
  const cloud::config::Config cfg = MessagingConfig();
  struct Case {
    services::email::ServiceParams p;
    std::string want;
  };
  const util::URLMap urls{.BasePath = "https://cloud.test"};
  const log::Logger quiet(nullptr, log::Level::Panic);
  const std::vector<Case> cases = {
      {{}, "params validate error: config is required"},
      {{.Cfg = cfg}, "params validate error: queue is required"},
      {{.Cfg = cfg, .Queue = q}, "params validate error: logger is required"},
      {{.Cfg = cfg, .Logger = quiet, .Queue = q}, "params validate error: store is required"},
      {{.Cfg = cfg, .Logger = quiet, .Store = w.store, .Queue = q},
       "params validate error: urlMap is required"},
      {{.Cfg = cfg, .Logger = quiet, .Store = w.store, .URLMap = urls, .Queue = q}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(Msg(services::email::Service::New(*ctx, c.p)), c.want);
}

TEST(NewerMails, BlockedRecipientsTransactionsAndLimitAlerts) {
  Capture cap({std::string(kMail)});
  const std::string m = Marker();
  auto blocked = std::make_shared<services::email::BlockedEmails>();
  blocked->Add(m + "-2@example.com");
  NewerFixture f(blocked);
  auto ctx = f.w.Ctx();

  // The second of three is blocked: the first and third get theirs, the call says "email blocked".
  const std::vector<std::string> three = {m + "-1@example.com", m + "-2@example.com", m + "-3@example.com"};
  auto r = f.svc->SendDomainEmail(*ctx, 201, "Subject", "Body", three, {}, 1000);
  EXPECT_EQ(Msg(r), "email blocked");
  EXPECT_EQ(Recipients(cap.Settled(kMail, m)), (std::vector<std::string>{m + "-1@example.com", m + "-3@example.com"}));
  auto one = f.svc->SendRecoveryConfirm(*ctx, m + "-2@example.com", "t", "en");
  EXPECT_EQ(Msg(one), "email blocked");

  // Inside a transaction the mail waits for the commit: a rolled-back recovery sends nothing.
  const std::string tx = Marker();
  EXPECT_TRUE(f.w.store->DoInTransactionMode(*ctx, [&](model::DBContext& c) -> Error {
    EXPECT_TRUE(f.svc->SendRecoveryConfirm(c, tx + "-r@example.com", "t", "en"));
    return NewError("roll back");
  }));
  EXPECT_FALSE(f.w.store->DoInTransactionMode(*ctx, [&](model::DBContext& c) -> Error {
    auto e = f.svc->SendEmailConfirm(c, tx + "-C@Example.com", "tok", "ko");
    EXPECT_TRUE(e) << Msg(e);
    EXPECT_EQ(e->Subject, "이메일 확인");
    return {};
  }));
  EXPECT_EQ(Recipients(cap.Settled(kMail, tx)), std::vector<std::string>{tx + "-c@example.com"});

  // The sessions-closing mail does not exist in Korean.
  EXPECT_EQ(Msg(f.svc->SendUserSessionsClosingConfirm(*ctx, "k@example.com", "t", "ko")),
            "failed create user sessions closing confirm email: failed to get template SessionsClosing in template "
            "store: error.not.found.template.for.locale: not found template for locale");
  // A blank address: no password-changed mail and no error; the set-up mail makes no such check.
  auto pc = f.svc->SendPasswordChanged(*ctx, Person(" ", "en"));
  ASSERT_TRUE(pc);
  EXPECT_FALSE(pc->has_value());
  EXPECT_EQ(Msg(f.svc->SendNeedSetupPassword(*ctx, Person("Set@Example.com", "pt"), "pw", "pt")), "");

  // Past the limit the alert goes to the live user's locale in any letter case (Eve: "pt"), "en"
  // for an address of nobody.
  const int64_t domain = 7000 + static_cast<int64_t>(std::hash<std::string>{}(m) % 100000);
  ASSERT_TRUE(f.svc->SendDomainEmail(*ctx, domain, "S", "B", {m + "-x@example.com"}, {}, 1));
  auto alert = f.svc->SendDomainEmail(*ctx, domain, "S", "B", {"eve@EXAMPLE.com", m + "-y@example.com"}, {}, 1);
  ASSERT_TRUE(alert) << Msg(alert);
  ASSERT_EQ(alert->size(), 2u);
  EXPECT_EQ((*alert)[0].TemplateID.value_or(""), "pt/DailyLimitExceeded.html");
  EXPECT_EQ((*alert)[1].TemplateID.value_or(""), "en/DailyLimitExceeded.html");
  auto quiet = f.svc->SendDomainEmail(*ctx, domain, "S", "B", {m + "-z@example.com"}, {}, 1);
  ASSERT_TRUE(quiet);
  EXPECT_TRUE(quiet->empty());
}

// An address entry may name several addresses, which the job runner splits at commas (else at
// semicolons) and mails each: every one of them is held against the blocked set, trimmed and in
// any letter case, in both layers; so is an address put in the set with capitals (a stored row).
TEST(BlockedAddresses, EveryAddressAnEntryNamesIsChecked) {
  Capture cap({std::string(kMail)});
  const std::string m = Marker();
  const std::string a = m + "-a@example.com", b = m + "-b@example.com", c = m + "-c@example.com";
  struct Case {
    std::string entry;
    bool blocked;
  };
  const std::vector<Case> cases = {
      {b, true},
      {a + ", " + b, true},
      {a + "," + b, true},
      {b + " ;" + a, true},
      {a + ";" + c + "," + b, true},
      {a + "," + c, false},
      {a + ", " + m + "-B@example.com", true},  // letter case does not count
      {" " + m + "-B@EXAMPLE.COM ;" + a, true},
      {m + "-D@Example.com", true},  // put in the set as "-D@Example.COM"
      {a + ", " + m + "-bb@example.com", false},
      {a + ";" + b + "," + c, false},            // the runner sends to "a;b" and to "c"
  };
  auto blocked = std::make_shared<services::email::BlockedEmails>();
  blocked->Add(b);
  blocked->Add(m + "-D@Example.COM");

  Fixture older;
  older.svc->Blocked()->Add(b);
  older.svc->Blocked()->Add(m + "-D@Example.COM");
  NewerFixture newer(blocked);
  auto ctx = older.Ctx();
  std::vector<std::string> want;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.entry);
    auto e = services::emailhelper::EmailHelper::NewPlainEmail(k.entry, "s", "b");
    EXPECT_FALSE(older.svc->PublishEmailNotifications(*ctx, true, {e}));
    auto r = newer.svc->SendDomainEmail(*ctx, 202, "Subject", "Body", {k.entry}, {}, 1000);
    EXPECT_EQ(Msg(r), k.blocked ? "email blocked" : "");
    if (!k.blocked) want.insert(want.end(), 2, k.entry);
  }
  // The two layers publish over connections of their own: their mails may arrive interleaved.
  auto got = Recipients(cap.Settled(kMail, m));
  std::ranges::sort(got);
  std::ranges::sort(want);
  EXPECT_EQ(got, want);
}

}  // namespace
}  // namespace zc::service::email
