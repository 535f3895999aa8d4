// Cloud-based one-time codes on Redis and nats-server: sending by e-mail and SMS, the operator's
// portal (a fake peer on loopback), attempt counting and locks, resending, and the joined check
// with TOTP.
#include <unistd.h>

#include <gmock/gmock.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <thread>
#include <utility>

#include "cloud/errors/apperror.h"
#include "cloud/services/error_key.h"
#include "cloud/errors/entity.h"
#include "cloud/services/otp/service.h"
#include "cloud/store/postgres/identity_fixture.h"
#include "cloud/store/postgres/user_store.h"
#include "common/json/record.h"
#include "common/queue/queue.h"
#include "support/http_server.h"
#include "support/nats_server.h"
#include "support/servers.h"

namespace zc::services::otp {
namespace {

using namespace std::chrono_literals;
using namespace zc::store::fixture;

using testing::Key;

struct NullSink : log::Sink {
  void Write(std::string_view) override {}
};

// What reaches the queue on the two subjects, read by a subscriber of this test's own.
class Mailbox {
 public:
  Mailbox() {
    queue::NewQueueParams p;
    p.Logger = log::Logger(std::make_shared<NullSink>(), log::Level::Error);
    p.ServiceName = fmt::format("otp-test-{}", getpid());
    p.Hostname = "test";
    // The mail and SMS subjects are fixed: a nats-server of this process keeps other tests' mails out.
    p.JetStreamURLs = {zc::testing::OwnNatsURL()};
    auto q = queue::NewQueueV2(p);
    if (!q) throw std::runtime_error(q.error().Message());
    queue_ = std::shared_ptr<queue::Queue>(std::move(*q));
    for (std::string_view subject : {kEmailSubject, kSMSSubject}) {
      queue::model::ListenEventParams lp;
      auto err = queue_->ListenEventInQueueGroup(Context(), subject, &lp,
                                                  [this, s = std::string(subject)](const Context&, std::string_view ev) {
                                                    std::lock_guard lock(mu_);
                                                    seen_[s].emplace_back(ev);
                                                    cv_.notify_all();
                                                    return Error();
                                                  });
      if (err) throw std::runtime_error(err.Message());
    }
  }
  ~Mailbox() { queue_->StopListening(); }

  std::shared_ptr<queue::Queue> Publisher() { return queue_; }

  // The mails to recipient so far, waiting up to wait for at least n.
  std::vector<model::Email> Mails(const std::string& recipient, size_t n, std::chrono::milliseconds wait = 10s) {
    std::vector<model::Email> out;
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, wait, [&] {
      out.clear();
      for (const auto& ev : seen_[std::string(kEmailSubject)]) {
        auto e = json::Unmarshal<model::Email>(ev);
        if (e && e->Recipient == recipient) out.push_back(*e);
      }
      return out.size() >= n;
    });
    return out;
  }
  // The SMS texts whose first phone number is phone, waiting up to 10 s for at least n.
  std::vector<std::string> SMS(const std::string& marker, size_t n) {
    std::vector<std::string> out;
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 10s, [&] {
      out.clear();
      for (const auto& ev : seen_[std::string(kSMSSubject)]) {
        if (ev.find(marker) != std::string::npos) out.push_back(ev);
      }
      return out.size() >= n;
    });
    return out;
  }

 private:
  std::shared_ptr<queue::Queue> queue_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, std::vector<std::string>> seen_;
};

std::string CodeOf(const model::Email& e) { return e.ParseVarsPayload().value().at("otp"); }

class CloudCodesTest : public IdentityTest {
 protected:
  cloud::config::Config cfg;
  redis::ClientPtr rc;
  std::unique_ptr<Mailbox> box;
  int64_t nextUser = static_cast<int64_t>(getpid()) * 100;

  void SetUp() override {
    IdentityTest::SetUp();
    auto& a = cfg.Auth();
    a.Enable2FA = true;
    a.Mode2FA = "email";
    a.Coverage2FA = "admins";
    a.OtpLoginAttemptsLimit = 3;
    a.OtpLoginSuspendExpireMinutes = 60;
    a.OtpExpireSeconds = 180;
    a.TOTPIssuer = "Zarnex";
    cfg.App().BasePath = "https://cloud.example.org";
    cfg.Email().MailjetSubjectPrefix = "[test]";
    cfg.Email().En.SendOTP = "tpl-otp-en";
    cfg.Email().Ru.SendOTP = "tpl-otp-ru";
    auto c = redis::NewClient({.Addr = zc::testing::RedisAddr()});
    ASSERT_TRUE(c) << c.error().Message();
    rc = *c;
    box = std::make_unique<Mailbox>();
  }
  std::shared_ptr<Service> NewService(std::shared_ptr<queue::Publisher> pub = nullptr) {
    auto s = Service::New({.Cfg = cfg, .Redis = rc, .TotpStore = std::make_shared<store::UserPQStore>(S()),
                           .Queue = pub ? pub : box->Publisher()});
    EXPECT_TRUE(s) << s.error().Message();
    return *s;
  }
  // A user of this test alone, with no codes or counters in Redis.
  model::User NewUser(std::string locale = "en") {
    model::User u;
    u.ID = ++nextUser;
    u.Email = fmt::format("user{}@example.org", u.ID);
    u.Locale = std::move(locale);
    Clear(u.ID);
    return u;
  }
  void Clear(int64_t id) {
    Redis({"DEL", fmt::format("redisOTPStore:{}", id), fmt::format("counter::otpLoginAttemptsCounter:{}-", id),
           fmt::format("locker::otpLoginAttemptsLocker:{}-", id)});
  }
  redis::Reply Redis(std::vector<std::string> args) {
    auto r = rc->Do(Context(), args);
    EXPECT_TRUE(r) << r.error().Message();
    return r ? *r : redis::Reply{};
  }
  // The code of the latest of n mails to the user.
  std::string SentCode(const model::User& u, size_t n = 1) {
    auto mails = box->Mails(u.Email, n);
    EXPECT_EQ(mails.size(), n);
    return mails.empty() ? "" : CodeOf(mails.back());
  }
  static std::string Wrong(const std::string& code) { return code == "000000" ? "111111" : "000000"; }
};

TEST_F(CloudCodesTest, MailCarriesTheCodeTemplateAndSubject) {
  auto svc = NewService();
  for (auto [locale, tpl, subject] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {"ru", "tpl-otp-ru", "[test] Проверочный код для аутентификации"},
           {"de", "tpl-otp-en", "[test] Authenticate code"}}) {
    auto u = NewUser(locale);
    ASSERT_FALSE(svc->RerozBasedOTPGenerateAndSend(Ctx(), &u));
    auto mails = box->Mails(u.Email, 1);
    ASSERT_EQ(mails.size(), 1u);
    EXPECT_EQ(mails[0].TemplateID, tpl);
    EXPECT_EQ(mails[0].Subject, subject);
    EXPECT_THAT(CodeOf(mails[0]), ::testing::MatchesRegex("[0-9]{6}"));
    EXPECT_EQ(mails[0].SentStatus, "not_sent");
    EXPECT_EQ(Redis({"TTL", fmt::format("redisOTPStore:{}", u.ID)}).integer > 180, true)
        << "kept past its expiry, so a late code reads as expired";
  }
  EXPECT_EQ(svc->RerozBasedOTPGenerateAndSend(Ctx(), nullptr).Message(), "empty user");
}

TEST_F(CloudCodesTest, SendFailuresRemoveTheCode) {
  Case("an address that does not parse is forbidden", [&] {
    auto svc = NewService();
    auto u = NewUser();
    u.Email = "not an address";
    auto err = svc->RerozBasedOTPGenerateAndSend(Ctx(), &u);
    EXPECT_EQ(Key(err), "error.email.incorrect");
    EXPECT_THAT(err.Message(), ::testing::HasSubstr(fmt::format("email has incorrect format for user with id: {}, email: not an address", u.ID)));
    EXPECT_TRUE(Is(svc->VerifyAnyTypeOTP(Ctx(), u, "123456", "").Err, model::ErrEntityNotFound()) ||
                !svc->VerifyAnyTypeOTP(Ctx(), u, "123456", "").Status);
    EXPECT_TRUE(Redis({"GET", fmt::format("redisOTPStore:{}", u.ID)}).IsNil());
  });
  Case("a locale whose template is not set fails the mail", [&] {
    auto svc = NewService();
    auto u = NewUser("pt");
    auto err = svc->RerozBasedOTPGenerateAndSend(Ctx(), &u);
    EXPECT_EQ(err.Message(), "failed init otp email: failed to get template id in SendOTP: "
                             "error.not.found.template.for.locale: not found template for locale");
    EXPECT_TRUE(Redis({"GET", fmt::format("redisOTPStore:{}", u.ID)}).IsNil());
  });
}

TEST_F(CloudCodesTest, AttemptsAreCountedAndLockedPerUser) {
  auto svc = NewService();
  auto& auth = svc->RerozBased();
  Case("two wrong codes, then the third locks; the fourth is not looked at", [&] {
    auto u = NewUser();
    ASSERT_FALSE(auth.GenerateAndSend(Ctx(), &u));
    std::string code = SentCode(u);
    for (int64_t left : {2, 1}) {
      auto v = auth.Verify(Ctx(), &u, Wrong(code), "10.0.0.1");
      ASSERT_TRUE(v.Status) << v.Err.Message();
      EXPECT_TRUE(v.Status->IsWrongOTP());
      EXPECT_EQ(v.Status->GetLoginAttemptsLeft(), left);
    }
    auto third = auth.Verify(Ctx(), &u, Wrong(code), "10.0.0.1");
    ASSERT_TRUE(third.Status);
    EXPECT_FALSE(third.Err);
    EXPECT_TRUE(third.Status->IsTooManyFailedAttempts());
    EXPECT_EQ(third.Status->GetLoginAttemptsLeft(), 0);
    EXPECT_GE(third.Status->GetLoginSuspendTimeLeft(), 3599);
    EXPECT_LE(third.Status->GetLoginSuspendTimeLeft(), 3600);
    auto fourth = auth.Verify(Ctx(), &u, code, "10.0.0.1");
    ASSERT_TRUE(fourth.Status);
    EXPECT_FALSE(fourth.Status->IsSuccess());
    EXPECT_TRUE(fourth.Status->IsTooManyFailedAttempts());
    EXPECT_EQ(Redis({"GET", fmt::format("counter::otpLoginAttemptsCounter:{}-", u.ID)}).str, "4");
    EXPECT_GT(Redis({"TTL", fmt::format("counter::otpLoginAttemptsCounter:{}-", u.ID)}).integer, 3500);
    EXPECT_GT(Redis({"TTL", fmt::format("locker::otpLoginAttemptsLocker:{}-", u.ID)}).integer, 3500);
    EXPECT_FALSE(Redis({"GET", fmt::format("redisOTPStore:{}", u.ID)}).IsNil()) << "the code is still stored";
  });
  Case("six wrong codes from six addresses are counted as one client", [&] {
    auto u = NewUser();
    ASSERT_FALSE(auth.GenerateAndSend(Ctx(), &u));
    std::string code = SentCode(u);
    for (int i = 1; i <= 6; ++i) {
      auto v = auth.Verify(Ctx(), &u, Wrong(code), fmt::format("192.0.2.{}", i));
      ASSERT_TRUE(v.Status);
      EXPECT_EQ(v.Status->IsTooManyFailedAttempts(), i >= 3) << i;
    }
    EXPECT_TRUE(auth.Verify(Ctx(), &u, code, "192.0.2.99").Status->IsTooManyFailedAttempts());
  });
  Case("a right code at the last attempt succeeds, resets the count and still reports the lock", [&] {
    auto u = NewUser();
    ASSERT_FALSE(auth.GenerateAndSend(Ctx(), &u));
    std::string code = SentCode(u);
    auth.Verify(Ctx(), &u, Wrong(code), "");
    auth.Verify(Ctx(), &u, Wrong(code), "");
    auto v = auth.Verify(Ctx(), &u, code, "");
    ASSERT_TRUE(v.Status);
    EXPECT_TRUE(v.Status->IsSuccess());
    EXPECT_TRUE(v.Status->IsTooManyFailedAttempts());
    EXPECT_TRUE(Redis({"GET", fmt::format("counter::otpLoginAttemptsCounter:{}-", u.ID)}).IsNil());
    EXPECT_FALSE(Redis({"GET", fmt::format("locker::otpLoginAttemptsLocker:{}-", u.ID)}).IsNil());
    auto again = auth.Verify(Ctx(), &u, code, "");
    EXPECT_FALSE(again.Status);
    EXPECT_TRUE(Is(again.Err, model::ErrEntityNotFound())) << "a code works once";
  });
}

// Codes checked while none waits for the user (no password step before them) are no attempts:
// however many one who knows only the account sends, its owner's code is then taken.
TEST_F(CloudCodesTest, ChecksWithNoCodeWaitingUseUpNoTries) {
  auto svc = NewService();
  auto& auth = svc->RerozBased();
  auto u = NewUser();
  for (int i = 0; i < 6; ++i) {
    auto v = auth.Verify(Ctx(), &u, "000000", "203.0.113.9");
    EXPECT_FALSE(v.Status) << i;
    EXPECT_TRUE(Is(v.Err, model::ErrEntityNotFound())) << i << ": " << v.Err.Message();
  }
  EXPECT_TRUE(Redis({"GET", fmt::format("counter::otpLoginAttemptsCounter:{}-", u.ID)}).IsNil()) << "nothing counted";
  ASSERT_FALSE(auth.GenerateAndSend(Ctx(), &u));
  auto v = auth.Verify(Ctx(), &u, SentCode(u), "10.0.0.1");
  ASSERT_TRUE(v.Status) << v.Err.Message();
  EXPECT_TRUE(v.Status->IsSuccess());
  EXPECT_FALSE(v.Status->IsTooManyFailedAttempts());
}

// A right code checked by many requests at once logs in once: the others find no code, as a
// check after the first would (a code caught on its way cannot be used beside its owner's).
TEST_F(CloudCodesTest, ARightCodeCheckedManyTimesAtOnceWorksOnce) {
  cfg.Auth().OtpLoginAttemptsLimit = 20;
  auto svc = NewService();
  auto& auth = svc->RerozBased();
  constexpr int kChecks = 12;
  for (int round = 0; round < 5; ++round) {
    auto u = NewUser();
    ASSERT_FALSE(auth.GenerateAndSend(Ctx(), &u));
    const std::string code = SentCode(u);
    std::atomic<int> ready{0}, passed{0}, notFound{0};
    std::vector<std::thread> checks;
    for (int i = 0; i < kChecks; ++i) {
      checks.emplace_back([&] {
        auto ctx = PlainCtx();
        ready++;
        while (ready.load() < kChecks) std::this_thread::yield();
        auto v = auth.Verify(*ctx, &u, code, "10.0.0.1");
        if (v.Status && v.Status->IsSuccess()) passed++;
        else if (Is(v.Err, model::ErrEntityNotFound())) notFound++;
      });
    }
    for (auto& t : checks) t.join();
    EXPECT_EQ(passed.load(), 1) << "round " << round;
    EXPECT_EQ(notFound.load(), kChecks - 1) << "round " << round;
    EXPECT_TRUE(Redis({"GET", fmt::format("redisOTPStore:{}", u.ID)}).IsNil());
  }
}

TEST_F(CloudCodesTest, ManyAttemptsBelowAThirtyLimitAreAnAttack) {
  for (int64_t limit : {3, 30}) {
    cfg.Auth().OtpLoginAttemptsLimit = limit;
    auto svc = NewService();
    auto u = NewUser();
    ASSERT_FALSE(svc->RerozBased().GenerateAndSend(Ctx(), &u));
    VerifyOutcome last;
    for (int i = 0; i < 31; ++i) last = svc->RerozBased().Verify(Ctx(), &u, "x", "203.0.113.5");
    if (limit < 30) {
      EXPECT_FALSE(last.Status);
      EXPECT_EQ(last.Err.Message(),
                fmt::format("brute force login attempt detected for user {}, from ip: 203.0.113.5", u.Email));
    } else {
      ASSERT_TRUE(last.Status);
      EXPECT_TRUE(last.Status->IsTooManyFailedAttempts());
    }
  }
}

// A Redis client that runs a step of the test just before the next write of one key goes out.
class BeforeAWrite : public redis::Client {
 public:
  explicit BeforeAWrite(redis::ClientPtr inner) : inner_(std::move(inner)) {}
  void Arm(std::string key, std::function<void()> step) {
    key_ = std::move(key);
    step_ = std::move(step);
  }
  Result<redis::Reply> Do(const Context& ctx, const std::vector<std::string>& args) override {
    if (step_ && args.size() > 1 && args[0] == "SET" && args[1] == key_) std::exchange(step_, nullptr)();
    return inner_->Do(ctx, args);
  }
  Result<std::vector<Result<redis::Reply>>> Pipeline(const Context& ctx,
                                                     const std::vector<std::vector<std::string>>& cmds) override {
    return inner_->Pipeline(ctx, cmds);
  }
  std::string_view Kind() const override { return inner_->Kind(); }
  std::string CurrentAddr() const override { return inner_->CurrentAddr(); }

 private:
  redis::ClientPtr inner_;
  std::string key_;
  std::function<void()> step_;
};

// A resend that read the code just before a check spent it does not write it back: the code
// stays spent, and the resend finds no code to send, as one sent after the check would.
TEST_F(CloudCodesTest, AResendBesideTheCheckThatSpendsTheCodeDoesNotBringItBack) {
  auto held = std::make_shared<BeforeAWrite>(rc);
  rc = held;
  auto svc = NewService();
  auto u = NewUser();
  ASSERT_FALSE(svc->RerozBasedOTPGenerateAndSend(Ctx(), &u));
  const std::string code = SentCode(u);
  bool spent = false;
  held->Arm(fmt::format("redisOTPStore:{}", u.ID), [&] {
    auto v = svc->RerozBased().Verify(Ctx(), &u, code, "");
    spent = v.Status && v.Status->IsSuccess();
  });
  auto resend = svc->RerozBasedOTPResend(Ctx(), u);
  ASSERT_TRUE(spent) << "the check beside the resend did not pass";
  ASSERT_FALSE(resend);
  EXPECT_TRUE(Is(resend.error(), model::ErrEntityNotFound())) << resend.error().Message();
  EXPECT_TRUE(Redis({"GET", fmt::format("redisOTPStore:{}", u.ID)}).IsNil());
  EXPECT_TRUE(Is(svc->RerozBased().Verify(Ctx(), &u, code, "").Err, model::ErrEntityNotFound())) << "a code works once";
  EXPECT_EQ(box->Mails(u.Email, 2, 500ms).size(), 1u) << "no mail for a spent code";
}

TEST_F(CloudCodesTest, ExpiryAndResending) {
  cfg.Auth().OtpExpireSeconds = 1;
  cfg.Auth().OtpLoginAttemptsLimit = 10;
  auto svc = NewService();
  Case("a late code is expired, a wrong one stays wrong; a resend then makes a new code", [&] {
    auto u = NewUser();
    ASSERT_FALSE(svc->RerozBasedOTPGenerateAndSend(Ctx(), &u));
    std::string code = SentCode(u);
    std::this_thread::sleep_for(1200ms);
    EXPECT_TRUE(svc->RerozBased().Verify(Ctx(), &u, code, "").Status->IsExpired());
    EXPECT_TRUE(svc->RerozBased().Verify(Ctx(), &u, Wrong(code), "").Status->IsWrongOTP());
    auto r = svc->RerozBasedOTPResend(Ctx(), u);
    ASSERT_TRUE(r && r->IsSuccess());
    std::string fresh = SentCode(u, 2);
    auto v = svc->RerozBased().Verify(Ctx(), &u, fresh, "");
    EXPECT_TRUE(v.Status && v.Status->IsSuccess()) << "a new code with a full lifetime";
  });
  cfg.Auth().OtpExpireSeconds = 180;
  svc = NewService();
  Case("a code goes out five times with the same digits, then it is gone", [&] {
    auto u = NewUser();
    ASSERT_FALSE(svc->RerozBasedOTPGenerateAndSend(Ctx(), &u));
    for (int i = 0; i < 4; ++i) {
      auto r = svc->RerozBasedOTPResend(Ctx(), u);
      ASSERT_TRUE(r) << r.error().Message();
      EXPECT_TRUE(r->IsSuccess());
    }
    auto mails = box->Mails(u.Email, 5);
    ASSERT_EQ(mails.size(), 5u);
    for (const auto& m : mails) EXPECT_EQ(CodeOf(m), CodeOf(mails[0]));
    auto sixth = svc->RerozBasedOTPResend(Ctx(), u);
    ASSERT_TRUE(sixth);
    EXPECT_FALSE(sixth->IsSuccess());
    EXPECT_TRUE(sixth->IsLimitReachedReason());
    EXPECT_TRUE(Is(svc->RerozBased().Verify(Ctx(), &u, CodeOf(mails[0]), "").Err, model::ErrEntityNotFound()));
    EXPECT_TRUE(Is(svc->RerozBasedOTPResend(Ctx(), u).error(), model::ErrEntityNotFound()));
  });
}

TEST_F(CloudCodesTest, SMSCarriesTheCodeToTheStoredNumber) {
  cfg.Auth().Mode2FA = "sms";
  auto svc = NewService();
  auto u = NewUser();
  auto err = svc->RerozBasedOTPGenerateAndSend(Ctx(), &u);
  EXPECT_EQ(err.Message(), fmt::format("phone number has incorrect format for user with id: {}, phone number: <nil>", u.ID));
  const std::string phone = fmt::format("+7900{}", u.ID);
  u.PhoneNumber = phone;
  ASSERT_FALSE(svc->RerozBasedOTPGenerateAndSend(Ctx(), &u));
  auto sms = box->SMS(phone, 1);
  ASSERT_EQ(sms.size(), 1u);
  auto rec = json::Unmarshal<model::SMS>(sms[0]);
  ASSERT_TRUE(rec);
  EXPECT_THAT(rec->Body, ::testing::MatchesRegex("verification code: [0-9]{6}"));
  EXPECT_EQ(rec->To, std::vector<std::string>{phone});
  EXPECT_EQ(rec->TemplateID, "");
  EXPECT_EQ(rec->DomainId, 0);
  auto v = svc->RerozBased().Verify(Ctx(), &u, rec->Body.substr(rec->Body.size() - 6), "");
  EXPECT_TRUE(v.Status && v.Status->IsSuccess());

  auto blank = NewUser();
  blank.PhoneNumber = std::string();
  EXPECT_FALSE(svc->RerozBasedOTPGenerateAndSend(Ctx(), &blank)) << "an empty but present number is sent as it is";
}

TEST_F(CloudCodesTest, ReplacedPublisherKeepsCodesOffTheQueue) {
  auto svc = NewService();
  auto u = NewUser();
  auto restore = svc->ReplacePublisher();
  ASSERT_TRUE(restore);
  ASSERT_FALSE(svc->RerozBasedOTPGenerateAndSend(Ctx(), &u));
  restore();
  auto resent = svc->RerozBasedOTPResend(Ctx(), u);
  ASSERT_TRUE(resent) << resent.error().Message();
  ASSERT_EQ(box->Mails(u.Email, 1).size(), 1u);
  EXPECT_EQ(box->Mails(u.Email, 2, 500ms).size(), 1u) << "only the resend after the restore was published";

  cfg.Auth().Mode2FA = "mirelta";
  EXPECT_FALSE(NewService()->ReplacePublisher());
}

// The operator's portal: answers by the X-Msisdn of the request.
struct Portal {
  std::mutex mu;
  std::vector<std::tuple<std::string, std::string, std::string, std::string>> seen;  // path, msisdn, auth, body
  int httpStatus = 200;
  std::string answer;

  zc::testing::LoopbackServer server{[this](http::ResponseWriter& w, http::Request& r) {
    int status;
    std::string body;
    {
      std::lock_guard lock(mu);
      seen.emplace_back(r.path, std::string(r.header.Get("X-Msisdn")), std::string(r.header.Get("Authorization")),
                        r.body + "|" + std::string(r.header.Get("Content-Type")));
      status = httpStatus;
      body = answer;
    }
    w.WriteHeader(status);
    (void)w.Write(body);
  }};
  void Answer(int status, std::string body) {
    std::lock_guard lock(mu);
    httpStatus = status;
    answer = std::move(body);
  }
  std::string URL() { return fmt::format("http://127.0.0.1:{}/otp/", server.port()); }
};

TEST_F(CloudCodesTest, PortalMakesSendsAndChecksTheCodes) {
  Portal portal;
  cfg.Auth().Mode2FA = "mirelta";
  cfg.Auth().Portal2FABaseURL = portal.URL();
  cfg.Auth().Login2FA = "cloud";
  cfg.Auth().Password2FA = "s3cret";
  cfg.Auth().OtpLoginAttemptsLimit = 10;
  auto svc = NewService();
  auto u = NewUser();
  EXPECT_EQ(svc->RerozBasedOTPGenerateAndSend(Ctx(), &u).Message(), "phone not set for user");
  u.PhoneNumber = std::string("+5511999");

  portal.Answer(200, R"({"header":{"responseCode":200,"responseMessage":"OK","extra":1}})");
  ASSERT_FALSE(svc->RerozBasedOTPGenerateAndSend(Ctx(), &u));
  {
    std::lock_guard lock(portal.mu);
    ASSERT_EQ(portal.seen.size(), 1u);
    auto [path, msisdn, auth, body] = portal.seen[0];
    EXPECT_EQ(path, "/otp/generateOTP");
    EXPECT_EQ(msisdn, "+5511999");
    EXPECT_EQ(auth, "Basic Y2xvdWQ6czNjcmV0");
    EXPECT_EQ(body, R"({"msisdn":"+5511999","app":"ZarnexNet"}|application/json)");
  }
  portal.Answer(200, R"({"header":{"responseCode":503,"responseMessage":"busy"}})");
  EXPECT_EQ(svc->RerozBasedOTPGenerateAndSend(Ctx(), &u).Message(), "failed generate OTP: busy");
  portal.Answer(200, R"({"header":{"responseCode":200}})");
  ASSERT_FALSE(svc->RerozBasedOTPGenerateAndSend(Ctx(), &u));

  struct Row {
    int http;
    std::string body;
    std::function<void(const VerifyOutcome&)> check;
  };
  const std::vector<Row> rows = {
      {403, R"({"header":{"responseCode":401,"responseMessage":"wrong"},"body":{"extraDetails":"2 left"}})",
       [](const VerifyOutcome& v) {
         ASSERT_TRUE(v.Status);
         EXPECT_TRUE(v.Status->IsWrongOTP());
         EXPECT_EQ(v.Status->GetComment(), "wrong:2 left");
       }},
      {404, R"({"header":{"responseCode":404,"responseMessage":"expired"}})",
       [](const VerifyOutcome& v) { EXPECT_TRUE(v.Status && v.Status->IsExpired()); }},
      {200, R"({"header":{"responseCode":418,"responseMessage":"odd"}})",
       [](const VerifyOutcome& v) {
         ASSERT_TRUE(v.Status);
         EXPECT_FALSE(v.Status->IsSuccess() || v.Status->IsWrongOTP() || v.Status->IsExpired());
         EXPECT_EQ(v.Status->GetComment(), "odd:");
       }},
      {500, "oops",
       [](const VerifyOutcome& v) {
         EXPECT_FALSE(v.Status);
         EXPECT_EQ(v.Err.Message(), "failed sent verify request to mirelta OTP portal, resp status code: 500");
       }},
      {400, "not json",
       [](const VerifyOutcome& v) {
         EXPECT_FALSE(v.Status);
         EXPECT_THAT(v.Err.Message(), ::testing::StartsWith("failed sent verify request to mirelta OTP portal, resp "
                                                            "status code: 400, failed decode request response: "));
       }},
      // An answer far longer than any the portal has to give is not read whole.
      {200,
       R"({"header":{"responseCode":200,"responseMessage":"ok"},"body":{"extraDetails":")" + std::string(4 << 20, 'x') +
           R"("}})",
       [](const VerifyOutcome& v) {
         EXPECT_FALSE(v.Status);
         EXPECT_THAT(v.Err.Message(), ::testing::StartsWith("failed sent verify request to mirelta OTP portal"));
         EXPECT_THAT(v.Err.Message(), ::testing::HasSubstr("response body over"));
       }},
      {200, R"({"header":{"responseCode":200,"responseMessage":"ok"}})",
       [](const VerifyOutcome& v) { EXPECT_TRUE(v.Status && v.Status->IsSuccess()); }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.body.substr(0, 200));
    portal.Answer(row.http, row.body);
    row.check(svc->RerozBased().Verify(Ctx(), &u, "424242", ""));
  }
  std::lock_guard lock(portal.mu);
  auto [path, msisdn, auth, body] = portal.seen.back();
  EXPECT_EQ(path, "/otp/validateOTP");
  EXPECT_EQ(body, R"({"msisdn":"+5511999","app":"ZarnexNet","otp":"424242"}|application/json)");
}

TEST_F(CloudCodesTest, AnyTypeTriesTheCloudCodeThenTOTP) {
  auto svc = NewService();
  model::User ann;
  ann.ID = kAnn;
  ann.Email = fmt::format("ann-{}@example.org", getpid());
  ann.Locale = "en";
  Clear(kAnn);
  Case("a valid TOTP code passes without a cloud-based code", [&] {
    auto secret = svc->CreateTotp(Ctx(), ann);
    ASSERT_TRUE(secret);
    auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    ASSERT_FALSE(svc->CreateVerifyTotp(Ctx(), {.TOTP = TOTPCodeAt(Base32Decode(*secret).value(), now / 30), .UserID = kAnn}));
    svc->SetClock([now] { return now + 30; });
    ASSERT_FALSE(svc->TOTPSaveUser(Ctx(), ann.Email, "198.51.100.7"));
    auto v = svc->VerifyAnyTypeOTP(Ctx(), ann, TOTPCodeAt(Base32Decode(*secret).value(), now / 30 + 1), "198.51.100.7");
    ASSERT_TRUE(v.Status) << v.Err.Message();
    EXPECT_TRUE(v.Status->IsSuccess());
    EXPECT_TRUE(Redis({"GET", fmt::format("counter::otpLoginAttemptsCounter:{}-", kAnn)}).IsNil()) << "counters reset";

    auto none = svc->VerifyAnyTypeOTP(Ctx(), ann, "999999", "198.51.100.7");
    EXPECT_FALSE(none.Status);
    EXPECT_THAT(none.Err.Message(), ::testing::StartsWith("fail check OTP with errors: \nREROZ BASED OTP check error: "));
    EXPECT_THAT(none.Err.Message(), ::testing::HasSubstr(" \nTOTP check error: "));
  });
  Clear(kAnn);
  Case("a code wrong for both gives the cloud-based status", [&] {
    ASSERT_FALSE(svc->RerozBasedOTPGenerateAndSend(Ctx(), &ann));
    std::string code = SentCode(ann);
    auto v = svc->VerifyAnyTypeOTP(Ctx(), ann, Wrong(code), "198.51.100.7");
    ASSERT_TRUE(v.Status);
    EXPECT_TRUE(v.Status->IsWrongOTP());
    auto ok = svc->VerifyAnyTypeOTP(Ctx(), ann, code, "198.51.100.7");
    ASSERT_TRUE(ok.Status);
    EXPECT_TRUE(ok.Status->IsSuccess());
  });
  Clear(kAnn);
}

TEST_F(CloudCodesTest, WhoNeedsWhichFactor) {
  auto user = [](std::optional<bool> flag, bool ldap = false) {
    model::User u;
    u.ID = kBob;
    if (flag) u.TwoFactorAuth = *flag;
    if (ldap) {
      u.LdapSourceId = 4;
      u.LdapLogin = "bob";
    }
    return u;
  };
  struct Row {
    bool enabled;
    std::string coverage;
    model::User u;
    bool admin, want;
  };
  const std::vector<Row> rows = {
      {true, "all", user(std::nullopt), false, true},   {true, "all", user(false), false, false},
      {true, "all", user(true), false, true},           {true, "perUser", user(std::nullopt), false, false},
      {true, "perUser", user(true), false, true},       {true, "admins", user(std::nullopt), true, true},
      {true, "admins", user(true), false, false},       {true, "all", user(true, true), true, false},
      {false, "all", user(true), true, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.coverage);
    cfg.Auth().Enable2FA = r.enabled;
    cfg.Auth().Coverage2FA = r.coverage;
    auto svc = NewService();
    auto got = svc->GetMfaUserSettings(Ctx(), r.u, r.admin);
    EXPECT_FALSE(got.Err);
    EXPECT_EQ(got.Settings.IsRerozBasedOTPEnabled(), r.want);
    EXPECT_FALSE(got.Settings.IsTotpEnabled());
  }
  cfg.Auth().Enable2FA = true;
  cfg.Auth().Coverage2FA = "nobody";
  EXPECT_EQ(NewService()->GetMfaUserSettings(Ctx(), user(true), true).Err.Message(), "2FA coverage has unknown type ");

  cfg.Auth().Enable2FA = false;
  auto svc = NewService();
  EXPECT_TRUE(svc->IsEnabled2FA(user(true))) << "the user's flag, whatever the settings";
  EXPECT_FALSE(svc->IsEnabled2FA(user(std::nullopt)));
  cfg.Auth().Enable2FA = true;
  cfg.Auth().Coverage2FA = "all";
  EXPECT_TRUE(svc->IsEnabled2FA(user(std::nullopt)));
  EXPECT_FALSE(svc->IsEnabled2FA(user(false)));

  for (auto [mode, phone, want] : std::vector<std::tuple<std::string, std::optional<std::string>, bool>>{
           {"sms", "+1", true}, {"mirelta", "+1", true}, {"sms", "", false}, {"sms", std::nullopt, false},
           {"email", "+1", false}, {"SMS", "+1", false}}) {
    cfg.Auth().Mode2FA = mode;
    EXPECT_EQ(svc->IsNeedPhoneConfirm(phone), want) << mode;
  }
}

TEST(CloudCodesService, ChecksItsParameters) {
  cloud::config::Config cfg;
  EXPECT_EQ(Service::New({}).error().Message(), "failed params validate: config is required");
  EXPECT_EQ(Service::New({.Cfg = cfg}).error().Message(), "failed params validate: TotpStore is required");
}

}  // namespace
}  // namespace zc::services::otp
