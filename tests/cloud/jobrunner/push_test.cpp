// Push delivery against stand-ins of the push services on loopback: APNs over HTTP/2 with the
// provider token checked, FCM v1 with the service account's OAuth exchange.
#include <gtest/gtest.h>

#include <openssl/pem.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include <boost/json.hpp>

#include "cloud/jobrunner/config/config.h"
#include "cloud/jobrunner/queue/queue.h"
#include "cloud/jobrunner/sender/email.h"
#include "cloud/jobrunner/sender/push.h"
#include "cloud/jobrunner/service/service.h"
#include "cloud/util/metrics/backend_metrics.h"
#include "common/jwt/jwks.h"
#include "common/metrics/metrics.h"
#include "common/queue/queue.h"
#include "common/xid.h"
#include "fake_apns.h"
#include "support/http_server.h"
#include "support/nats_server.h"
#include "support/servers.h"
#include "support/stream_bodies.h"

namespace zc::jobrunner {
namespace {

using namespace std::chrono_literals;
namespace bj = boost::json;
using testing::APNSAnswer;
using testing::APNSCall;
using testing::FakeAPNs;

// Shares the standard logger's sink but sets the level to Panic, since many tests here provoke
// errors on purpose.
log::Logger Quiet() { return log::Logger(log::StandardLogger().GetSink(), log::Level::Panic); }

// Writes the private key as unencrypted PEM text, as no cipher or passphrase is given.
std::string PEM(const jwt::PKey& key) {
  std::unique_ptr<BIO, decltype(&BIO_free_all)> bio(BIO_new(BIO_s_mem()), BIO_free_all);
  PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  // The pointer refers to memory owned by the BIO, so the bytes are copied into the string before
  // the BIO is freed on return.
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(n));
}

// The queue side of the senders, recording what they publish.
class RecordingQueue final : public queue::QueueService {
 public:
  Error Disconnect() override { return Error(); }
  Error OnEmail(int64_t, queue::EmailHandler) override { return Error(); }
  // Keeps the handler and the worker count without running anything, so a test can see whether a
  // sender subscribed and then call the sender directly.
  Error OnPush(int64_t workers, queue::PushHandler h) override {
    push_workers = workers;
    handler = std::move(h);
    return Error();
  }
  Error OnSMS(int64_t, queue::SMSHandler) override { return Error(); }
  Error PublishEventAddMobileDeviceToIgnoreList(const std::string& token) override {
    std::lock_guard l(mu);
    ignored.push_back(token);
    return Error();
  }
  Error PublishMobileDeviceUnregisteredEvent(const Context& ctx, const std::string& token) override {
    std::lock_guard l(mu);
    // Token and request id are joined to compare both in one string: "dead" sent with id "rid-7"
    // is recorded as "dead@rid-7", and without an id nothing follows the "@".
    unregistered.push_back(token + "@" + util_request_id(ctx));
    return Error();
  }
  static std::string util_request_id(const Context& ctx) {
    // The lookup is by type as well as key, so the tests store the id as a std::string and not as
    // a character literal.
    const auto* id = ctx.ValueAs<std::string>("XRequestIDKey");
    return id ? *id : "";
  }
  std::mutex mu;
  std::vector<std::string> ignored, unregistered;
  int64_t push_workers = 0;
  queue::PushHandler handler;
};

// Stand-ins of Google's token endpoint and FCM, answering from a function of the FCM token.
struct FakeFCM {
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(server.port()); }
  std::mutex mu;
  std::vector<std::string> assertions, messages, auth;
  // Runs with mu held, so a replacement must not lock mu. A test that replaces it does so before
  // the first push.
  std::function<std::pair<int, std::string>(const std::string& token)> answer = [](const std::string&) {
    return std::make_pair(200, std::string(R"({"name":"projects/proj/messages/m1"})"));
  };
  // Declared last because its handler uses the members above: they exist before the server starts
  // and are destroyed after it has gone.
  zc::testing::LoopbackServer server{[this](http::ResponseWriter& w, http::Request& r) {
    std::lock_guard l(mu);
    // Any assertion is accepted here. It is recorded so that the test can verify its signature and
    // claims itself.
    if (r.path == "/token") {
      assertions.push_back(r.body);
      w.Header().Set("Content-Type", "application/json");
      w.WriteHeader(200);
      (void)w.Write(R"({"access_token":"at-1","expires_in":3600,"token_type":"Bearer"})");
      return;
    }
    if (r.path == "/v1/projects/proj/messages:send") {
      messages.push_back(r.body);
      auth.emplace_back(r.header.Get("Authorization"));
      auto v = bj::parse(r.body);
      std::string token;
      // A message without a token reaches answer as an empty string.
      if (auto* t = v.as_object()["message"].as_object().if_contains("token")) token = std::string(t->as_string());
      auto [status, body] = answer(token);
      w.WriteHeader(status);
      (void)w.Write(body);
      return;
    }
    // Other paths get 404, which the test with a "/no-token" token endpoint relies on.
    w.WriteHeader(404);
  }};
};

// Builds an FCM v1 error body. Doubled braces are literal ones to fmt, and the arguments go in as
// code, message, status, fcm_code, not in parameter order. Nothing is escaped, so the texts must
// not contain quotes or backslashes.
std::string FcmError(int code, std::string_view status, std::string_view fcm_code, std::string_view message) {
  return fmt::format(R"({{"error":{{"code":{},"message":"{}","status":"{}","details":[{{"@type":)"
                     R"("type.googleapis.com/google.firebase.fcm.v1.FcmError","errorCode":"{}"}}]}}}})",
                     code, message, status, fcm_code);
}

struct Keys {
  jwt::PKey apns = *jwt::GenerateP256Key();
  jwt::PKey fcm = *jwt::GenerateRSAKey();
};
// The keys are made on the first call and kept for the whole process, so the key in a test's
// config is the same one its signature check uses.
const Keys& TestKeys() {
  static Keys k;
  return k;
}

// Starts from the defaults of an empty environment, so variables set on the machine do not change
// the tests, then fills in what both push services need. token_uri decides where the OAuth
// exchange goes.
config::Config PushConfig(const std::string& token_uri) {
  auto c = config::ReadConfigFrom(zc::config::MapLookup({}));
  EXPECT_TRUE(c);
  config::Config cfg = *c;
  cfg.App.AppName = "jobrunner";
  cfg.Notifications.APNSKeyID = "KEY123";
  cfg.Notifications.APNSTeamID = "TEAM42";
  // One line in the environment: line feeds written as backslash-n.
  std::string pem = PEM(TestKeys().apns);
  // Each line feed becomes the two characters backslash and n. The search restarts from the front
  // each time and still ends, since the replacement holds no line feed.
  for (size_t at; (at = pem.find('\n')) != std::string::npos;) pem.replace(at, 1, "\\n");
  cfg.Notifications.APNSAuthKey = pem;
  // The RSA key keeps its real line feeds here, because serializing to JSON escapes them.
  bj::object creds{{"type", "service_account"}, {"project_id", "proj"},       {"private_key_id", "kid-1"},
                   {"private_key", PEM(TestKeys().fcm)}, {"client_email", "push@proj.example"}, {"token_uri", token_uri}};
  cfg.Notifications.FCMCredentialsJSON = bj::serialize(creds);
  return cfg;
}

// Wires a push sender to a recording queue and to its own counters. Counts come from two places:
// Pushes reads the sender registry, and Exposition gives the text of the back-end metrics.
struct Sender {
  std::shared_ptr<RecordingQueue> queue = std::make_shared<RecordingQueue>();
  std::shared_ptr<metrics::BackendRegistry> metrics = metrics::InitBackendMetrics();
  std::shared_ptr<sender::Registry> registry = sender::NewRegistry();
  std::shared_ptr<sender::PushSender> push;
  sender::PushSenderReal* real = nullptr;

  Sender(config::Config cfg, sender::PushEndpoints ends) {
    auto services = std::make_shared<service::JobRunnerContext>(cfg, Quiet(), metrics, queue, nullptr);
    auto p = sender::InitNewPushSender(Context(), services, registry, ends);
    EXPECT_TRUE(p) << p.error().Message();
    if (p) push = *p;
    // Stays null when creation failed or when the mode yields another kind of sender, so tests
    // check it before use. It points into push and lives as long as that does.
    real = dynamic_cast<sender::PushSenderReal*>(push.get());
  }
  double Pushes(std::string_view status, std::string_view type) {
    // Label values are matched by position, status first and then type.
    return registry->Value("pushes_sent_total", {status, type});
  }
  std::string Exposition() { return metrics->PromRegistry()->Exposition(); }
};

// The defaults give a production push with no bundle id, the case in which the sender falls back
// to its default topic.
model::Notification APNs(std::string token, int64_t sandbox = 0, std::string bundle = "") {
  model::Notification n;
  n.NotificationType = "apns";
  n.UserDeviceToken = std::move(token);
  n.Payload = R"({"aps":{"alert":"hi"}})";
  n.Priority = 10;
  n.PushType = "alert";
  n.Sandbox = sandbox;
  n.BundleID = std::move(bundle);
  return n;
}

TEST(PushDelivery, APNsEndpointsTopicsTokenAndAnswers) {
  // Atomic because the answer functions run on connection threads while the test thread reads the
  // counts.
  std::atomic<int> prod{0}, dev{0};
  auto answer = [](const APNSCall& c) -> APNSAnswer {
    // The device token is the last path segment: "/3/device/abcdef01" gives "abcdef01". The
    // special tokens below are spelled in hex digits, as device tokens are.
    const std::string token = c.path.substr(c.path.rfind('/') + 1);
    if (token == "dead") return {410, "Unregistered"};
    if (token == "0bad") return {400, "BadDeviceToken"};
    if (token == "0bed") return {400, "TopicDisallowed"};
    if (token == "0500") return {503, "ServiceUnavailable"};
    return {200, ""};
  };
  FakeAPNs production([&](const APNSCall& c) { ++prod; return answer(c); });
  FakeAPNs sandbox([&](const APNSCall& c) { ++dev; return answer(c); });
  FakeFCM fcm;
  Sender s(PushConfig(fcm.URL() + "/token"),
           {.apns_production = production.URL(), .apns_sandbox = sandbox.URL(), .fcm = fcm.URL(), .timeout = 5s});
  ASSERT_TRUE(s.real);
  EXPECT_EQ(s.queue->push_workers, 5);
  EXPECT_EQ(s.real->SenderID().rfind("push-sender-", 0), 0u);
  // The prefix "push-sender-" has 12 characters, which leaves 10 for the part that follows it.
  EXPECT_EQ(s.real->SenderID().size(), 22u);

  // Sandbox 1 to the sandbox, 0 and negative to production; the default topic without a bundle id.
  ASSERT_FALSE(s.real->Process(Context(), APNs("abcdef01", 1, "com.example.app")));
  ASSERT_FALSE(s.real->Process(Context(), APNs("abcdef02", 0)));
  ASSERT_FALSE(s.real->Process(Context(), APNs("abcdef03", -1)));
  EXPECT_EQ(dev.load(), 1);
  EXPECT_EQ(prod.load(), 2);
  // Reading the calls right after Process is sound, because a call is recorded before its answer
  // is sent.
  auto dev_call = sandbox.Calls().at(0);
  EXPECT_EQ(dev_call.path, "/3/device/abcdef01");
  EXPECT_EQ(dev_call.headers[":method"], "POST");
  EXPECT_EQ(dev_call.headers["apns-topic"], "com.example.app");
  EXPECT_EQ(dev_call.headers["apns-priority"], "10");
  EXPECT_EQ(dev_call.headers["apns-push-type"], "alert");
  EXPECT_EQ(dev_call.body, R"({"aps":{"alert":"hi"}})");
  EXPECT_EQ(production.Calls().at(0).headers["apns-topic"], std::string(sender::kDefaultBundleID));
  // The provider token: ES256 by the configured key, naming key and team.
  const std::string auth = dev_call.headers["authorization"];
  ASSERT_EQ(auth.rfind("bearer ", 0), 0u) << auth;
  jwt::KeySet keys;
  keys.Add({.Kid = "KEY123", .Kty = "EC", .Alg = "ES256", .Key = TestKeys().apns});
  // Skips the 7 characters of "bearer ". The key set holds just the configured key, so success
  // proves which key signed the token.
  auto verified = jwt::VerifyJWS(auth.substr(7), keys, {"ES256"});
  ASSERT_TRUE(verified) << verified.error().Message();
  EXPECT_NE(verified->HeaderJSON.find(R"("kid":"KEY123")"), std::string::npos);
  EXPECT_NE(verified->PayloadJSON.find(R"("iss":"TEAM42")"), std::string::npos);
  EXPECT_EQ(s.Pushes("ok", "apns"), 3);

  // 410 Unregistered: the handler tells the back end once, with the push's request id.
  Context with_id = Context().WithValue("XRequestIDKey", std::string("rid-7"));
  // Handle reports success for a dead token once the notice is published, yet the push still
  // counts as an error below.
  ASSERT_FALSE(s.real->Handle(with_id, APNs("dead")));
  EXPECT_EQ(s.queue->unregistered, std::vector<std::string>{"dead@rid-7"});
  EXPECT_TRUE(s.queue->ignored.empty());
  EXPECT_EQ(s.Pushes("error", "apns"), 1);
  // 400 TopicDisallowed: the token goes to the ignore list, no unregistered notice.
  Error refused = s.real->Process(Context(), APNs("0bed"));
  // Process returns the refusal to its caller here, and publishes the ignore notice itself.
  EXPECT_TRUE(Is(refused, sender::ErrWrongBundleID())) << refused.Message();
  EXPECT_EQ(s.queue->ignored, std::vector<std::string>{"0bed"});
  EXPECT_EQ(s.queue->unregistered.size(), 1u);
  // Another 400 is a failed push, counted as one.
  Error bad = s.real->Process(Context(), APNs("0bad"));
  EXPECT_NE(bad.Message().find(R"(apns.server.error.{"StatusCode":400,"Reason":"BadDeviceToken")"), std::string::npos)
      << bad.Message();
  Error unavailable = s.real->Process(Context(), APNs("0500"));
  EXPECT_NE(unavailable.Message().find(R"(fail to send push message; error: apns.server.error.{"StatusCode":503,)"),
            std::string::npos)
      << unavailable.Message();
  // The four are "dead", "0bed", "0bad" and "0500".
  EXPECT_EQ(s.Pushes("error", "apns"), 4);
  const std::string expo = s.Exposition();
  EXPECT_NE(expo.find(R"(push_errors_total{os="apns"} 4)"), std::string::npos) << expo;
  // This counter covers accepted pushes: seven requests reached the two servers by now, but just
  // the first three were answered with 200.
  EXPECT_NE(expo.find(R"(push_request_total{os="apns"} 3)"), std::string::npos) << expo;

  // A token that would leave the path, or a topic that would end a header line, never goes out.
  const size_t before = production.Calls().size();
  // The call count taken before shows that the refusal comes from the sender itself and not from
  // the server's answer.
  EXPECT_EQ(s.real->SendNotification(Context(), APNs("../../x")).Message(), "invalid apns device token");
  EXPECT_EQ(s.real->SendNotification(Context(), APNs("abcdef", 0, "a\r\nx-evil: 1")).Message(),
            "invalid apns topic or push type");
  EXPECT_EQ(production.Calls().size(), before);

  // Another type: refused, counted under its own type, no push metric.
  model::Notification other = APNs("abcdef");
  other.NotificationType = "sms";
  EXPECT_NE(s.real->Process(Context(), other).Message().find("unknown notification type sms"), std::string::npos);
  EXPECT_EQ(s.Pushes("error", "sms"), 1);
}

// A bad signing key must not stop the job runner from starting, as FCM pushes do not depend on it.
// The error shows up on each APNs push instead, before a request is made.
TEST(PushDelivery, AKeyThatDoesNotParseFailsEachAPNsPushNotTheStart) {
  FakeAPNs production([](const APNSCall&) { return APNSAnswer{200, ""}; });
  auto cfg = PushConfig("http://127.0.0.1:1/token");
  cfg.Notifications.APNSAuthKey = "not a key";
  // With no credentials the token address given above has no use in this test.
  cfg.Notifications.FCMCredentialsJSON.clear();
  Sender s(cfg, {.apns_production = production.URL(), .apns_sandbox = production.URL(), .timeout = 5s});
  ASSERT_TRUE(s.real);
  Error err = s.real->SendNotification(Context(), APNs("abcdef"));
  EXPECT_NE(err.Message().find("failed make apns auth token"), std::string::npos) << err.Message();
  EXPECT_TRUE(production.Calls().empty());
  // Without FCM credentials FCM pushes fail with the setting's name; APNs is not affected.
  model::Notification n;
  n.NotificationType = "fcm";
  n.Payload = R"({"token":"t"})";
  EXPECT_EQ(s.real->SendNotification(Context(), n).Message(),
            "FCM client not initialized, check environment variable ZARNEXCLOUD_NOTIFICATIONS_FCM_ACCOUNT_V3_FILE_PATH");
}

TEST(PushDelivery, FCMServiceAccountMessagesAndRefusals) {
  FakeAPNs unused([](const APNSCall&) { return APNSAnswer{200, ""}; });
  FakeFCM fcm;
  fcm.answer = [](const std::string& token) -> std::pair<int, std::string> {
    if (token == "gone") return {404, FcmError(404, "NOT_FOUND", "UNREGISTERED", "Requested entity was not found.")};
    if (token == "other-app") return {403, FcmError(403, "PERMISSION_DENIED", "SENDER_ID_MISMATCH", "SenderId mismatch")};
    // This error has no details and so no errorCode; the sender has to recognize it by the other
    // fields.
    if (token == "junk")
      return {400, R"({"error":{"code":400,"message":"The registration token is not a valid FCM registration token","status":"INVALID_ARGUMENT"}})"};
    if (token == "boom") return {500, FcmError(500, "INTERNAL", "INTERNAL", "internal")};
    return {200, R"({"name":"projects/proj/messages/m1"})"};
  };
  Sender s(PushConfig(fcm.URL() + "/token"),
           {.apns_production = unused.URL(), .apns_sandbox = unused.URL(), .fcm = fcm.URL(), .timeout = 5s});
  ASSERT_TRUE(s.real);
  auto note = [](std::string payload) {
    model::Notification n;
    n.NotificationType = "fcm";
    n.UserDeviceToken = "device-token";
    n.Payload = std::move(payload);
    return n;
  };
  // "extra" is not a key of an FCM message, and the check on the first recorded message expects it
  // to be dropped.
  ASSERT_FALSE(s.real->Process(Context(), note(R"({"token":"ok","notification":{"title":"t"},"extra":1})")));
  ASSERT_FALSE(s.real->Process(Context(), note(R"({"token":"ok2"})")));
  {
    std::lock_guard l(fcm.mu);
    // One OAuth exchange for both messages: an RS256 assertion of the service account.
    ASSERT_EQ(fcm.assertions.size(), 1u);
    const std::string& form = fcm.assertions[0];
    ASSERT_EQ(form.rfind("grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Ajwt-bearer&assertion=", 0), 0u);
    jwt::KeySet keys;
    keys.Add({.Kid = "kid-1", .Kty = "RSA", .Alg = "RS256", .Key = TestKeys().fcm});
    // Adds 10, the length of "assertion=", to reach the start of the signed token, which is the
    // last field of the form.
    auto verified = jwt::VerifyJWS(form.substr(form.find("assertion=") + 10), keys, {"RS256"});
    ASSERT_TRUE(verified) << verified.error().Message();
    EXPECT_NE(verified->PayloadJSON.find(R"("iss":"push@proj.example")"), std::string::npos);
    EXPECT_NE(verified->PayloadJSON.find(R"("scope":"https://www.googleapis.com/auth/firebase.messaging")"),
              std::string::npos);
    EXPECT_EQ(fcm.auth.at(0), "Bearer at-1");
    // Keys of an FCM message are sent; others are not.
    EXPECT_EQ(fcm.messages.at(0), R"({"message":{"token":"ok","notification":{"title":"t"}}})");
  }
  EXPECT_EQ(s.Pushes("ok", "fcm"), 2);

  // UNREGISTERED: the device is reported unregistered.
  ASSERT_FALSE(s.real->Handle(Context(), note(R"({"token":"gone"})")));
  // The notice names the device token of the notification, not "gone" from the payload. Nothing
  // follows the "@" because this context has no request id.
  EXPECT_EQ(s.queue->unregistered, std::vector<std::string>{"device-token@"});
  // SENDER_ID_MISMATCH ignores the message's own token, not the device's.
  EXPECT_TRUE(Is(s.real->Process(Context(), note(R"({"token":"other-app"})")), sender::ErrWrongBundleID()));
  EXPECT_TRUE(Is(s.real->Process(Context(), note(R"({"token":"junk"})")), sender::ErrWrongBundleID()));
  EXPECT_EQ(s.queue->ignored, (std::vector<std::string>{"other-app", "junk"}));
  Error boom = s.real->Process(Context(), note(R"({"token":"boom"})"));
  EXPECT_NE(boom.Message().find("fcm.server.error.internal"), std::string::npos) << boom.Message();
  // A payload that is no FCM message is refused before any request.
  EXPECT_NE(s.real->Process(Context(), note("[1]")).Message().find("failed decode fcm message"), std::string::npos);
  // The five are "gone", "other-app", "junk", "boom" and the payload "[1]", so a push refused
  // before any request counts too.
  EXPECT_EQ(s.Pushes("error", "fcm"), 5);
  EXPECT_NE(s.Exposition().find(R"(push_errors_total{os="fcm"} 5)"), std::string::npos);
}

TEST(PushDelivery, AnFCMAccessTokenThatCannotBeHadSendsNothing) {
  FakeAPNs unused([](const APNSCall&) { return APNSAnswer{200, ""}; });
  FakeFCM fcm;
  Sender s(PushConfig(fcm.URL() + "/no-token"),
           {.apns_production = unused.URL(), .apns_sandbox = unused.URL(), .fcm = fcm.URL(), .timeout = 5s});
  ASSERT_TRUE(s.real);
  model::Notification n;
  n.NotificationType = "fcm";
  n.UserDeviceToken = "device-token";
  n.Payload = R"({"token":"ok"})";
  Error err = s.real->Process(Context(), n);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("failed get fcm access token: token endpoint answered 404"), std::string::npos)
      << err.Message();
  std::lock_guard l(fcm.mu);
  EXPECT_TRUE(fcm.messages.empty());
}

// Shows that the global push limit applies even with RateLimit.Enabled set to false.
TEST(PushDelivery, TheGlobalLimitHoldsWhateverTheSwitchSays) {
  FakeAPNs production([](const APNSCall&) { return APNSAnswer{200, ""}; });
  auto cfg = PushConfig("http://127.0.0.1:1/token");
  cfg.RateLimit.Enabled = false;
  cfg.RateLimit.PushRateBurstGlobal = 20;
  // The refill is so slow that no further push is earned while the loop runs, so the burst of 20
  // alone decides the outcome.
  cfg.RateLimit.PushRateLimitGlobal = 0.001;
  Sender s(cfg, {.apns_production = production.URL(), .apns_sandbox = production.URL(), .timeout = 5s});
  ASSERT_TRUE(s.real);
  int refused = 0;
  // One more than the burst: pushes 0 to 19 pass and push 20 is refused.
  for (int i = 0; i < 21; ++i) {
    Error err = s.real->Process(Context(), APNs("abcdef"));
    if (err) {
      ++refused;
      EXPECT_NE(err.Message().find("fail to check push global rate"), std::string::npos) << err.Message();
    }
  }
  EXPECT_EQ(refused, 1);
  // The refused push did not reach the server, so the limit is checked before sending.
  EXPECT_EQ(production.Calls().size(), 20u);
  EXPECT_EQ(s.registry->Value("push_not_sent_over_global_rate_limit_total"), 1);
}

TEST(PushDelivery, ModeNothingTakesNoPush) {
  auto cfg = PushConfig("http://127.0.0.1:1/token");
  cfg.Notifications.Mode = "nothing";
  Sender s(cfg, {});
  // The mode gives a sender of another type, so the cast yields null. The sender itself exists,
  // and the last check shows that it accepts a push without an error.
  EXPECT_FALSE(s.real);
  EXPECT_FALSE(s.queue->handler);  // not subscribed
  EXPECT_FALSE(s.push->SendNotification(Context(), APNs("abcdef")));
}

// Through the queue: two job runners share the pushes, each is sent once, and a dead token comes
// back to the back end on its subject.
TEST(PushDelivery, QueuedPushesAreSentOnceAndDeadTokensAnnounced) {
  std::mutex mu;
  // A multiset keeps repeats, so a push sent twice shows up as a count of 2.
  std::multiset<std::string> sent;
  FakeAPNs production([&](const APNSCall& c) -> APNSAnswer {
    const std::string token = c.path.substr(c.path.rfind('/') + 1);
    // Both runners send at once and notices arrive on another thread, so this mutex guards both
    // sent and notices.
    std::lock_guard l(mu);
    sent.insert(token);
    return token == "dead0" ? APNSAnswer{410, "Unregistered"} : APNSAnswer{200, ""};
  });
  auto cfg = PushConfig("http://127.0.0.1:1/token");
  cfg.Notifications.FCMCredentialsJSON.clear();
  cfg.Queue.JetStreamURLs = {zc::testing::OwnNatsURL()};
  cfg.App.HostName = "test";
  cfg.RateLimit.RedisAddr = zc::testing::RedisAddr();
  std::vector<std::shared_ptr<service::JobRunnerContext>> runners;
  std::vector<std::shared_ptr<sender::PushSender>> senders;
  // Two full sets of services on the same NATS server, each with its own sender and registry,
  // stand for two job runners that compete for the same pushes.
  for (int i = 0; i < 2; ++i) {
    auto ctx = service::InitJobrunnerServices(Quiet(), cfg);
    ASSERT_TRUE(ctx) << ctx.error().Message();
    auto p = sender::InitNewPushSender(Context(), *ctx, sender::NewRegistry(),
                                       {.apns_production = production.URL(), .apns_sandbox = production.URL(), .timeout = 5s});
    ASSERT_TRUE(p) << p.error().Message();
    runners.push_back(*ctx);
    senders.push_back(*p);
  }
  // The back end's side of the notices.
  zc::queue::NewQueueParams qp;
  qp.Logger = Quiet();
  // The random suffix gives every run a service name of its own, apart from that of earlier runs
  // on the same server.
  qp.ServiceName = "zezer-avivo-push-test-" + RandomID();
  qp.JetStreamURLs = {zc::testing::OwnNatsURL()};
  auto backend = zc::queue::NewQueueV2(std::move(qp));
  ASSERT_TRUE(backend) << backend.error().Message();
  std::vector<std::string> notices;
  zc::queue::model::ListenEventParams lp;
  // Subscribed before any push is published, so the listener is in place when the dead token's
  // notice comes.
  ASSERT_FALSE((*backend)->ListenEventInQueueGroup(Context(), "jobrunner.event.device.unregistered", &lp,
                                                   [&](const Context&, std::string_view body) {
                                                     std::lock_guard l(mu);
                                                     notices.emplace_back(body);
                                                     return Error();
                                                   }));
  const std::string marker = RandomID();
  std::vector<std::string> tokens = {"dead0"};
  // Makes 19 distinct tokens of hex digits beside "dead0": i = 1 gives "000000011" and i = 19
  // gives "0000001319", the padded hex form followed by the decimal one.
  for (int i = 1; i < 20; ++i) tokens.push_back(fmt::format("{:08x}{}", i, i));
  for (const auto& t : tokens) {
    auto n = APNs(t);
    ASSERT_FALSE((*backend)->PublishEventJSON(Context(), "reroz.notification.push", json::Marshal(n)));
  }
  // Waits on the number of sends, repeats included; whether each token went out exactly once is
  // checked per token afterwards.
  auto done = [&] {
    std::lock_guard l(mu);
    return sent.size() >= tokens.size() && !notices.empty();
  };
  // Polls for at most about 10 seconds, 200 rounds of 50 ms, and stops early once everything has
  // arrived.
  for (int i = 0; i < 200 && !done(); ++i) std::this_thread::sleep_for(50ms);
  // The extra half second gives a wrong second delivery or second notice time to appear before the
  // counts are checked.
  std::this_thread::sleep_for(500ms);
  // Held for all the checks, since the callbacks are still active and could change both
  // containers.
  std::lock_guard l(mu);
  for (const auto& t : tokens) EXPECT_EQ(sent.count(t), 1u) << t;
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_NE(notices[0].find(R"("UserDeviceToken":"dead0")"), std::string::npos) << notices[0];
}

// A dead token's notice tells of a push the push service has answered already, which nobody sends
// again: made while the nats-server is away (stopped, or frozen with its connections open), it is
// kept and reaches the back end's stream once the server is back, each notice once, and the
// push's outcome is the one it has with the server there.
TEST(PushDelivery, DeadTokenNoticesMadeWhileTheQueueIsAwayArriveOnceItIsBack) {
  // A server of this test's own, because it gets stopped and frozen, which would disturb tests
  // sharing one.
  zc::testing::NatsServer nats;
  ASSERT_TRUE(nats.Start());
  FakeAPNs production([&](const APNSCall& c) -> APNSAnswer {
    const std::string token = c.path.substr(c.path.rfind('/') + 1);
    // Tokens starting with "dead" lead to an unregistered notice, all others to an ignore-list
    // notice, so one round can exercise both subjects.
    return token.starts_with("dead") ? APNSAnswer{410, "Unregistered"} : APNSAnswer{400, "TopicDisallowed"};
  });
  auto cfg = PushConfig("http://127.0.0.1:1/token");
  cfg.Notifications.FCMCredentialsJSON.clear();
  zc::queue::NewQueueParams qp;
  qp.Logger = Quiet();
  qp.ServiceName = "jobrunner";
  qp.Hostname = "push-away";
  qp.JetStreamURLs = {nats.URL()};
  // A frozen server keeps its connections open but acknowledges nothing, so a short wait keeps
  // each publish from holding up the test.
  qp.PublishAckWait = 1s;
  auto opened = zc::queue::NewQueueV2(std::move(qp));
  ASSERT_TRUE(opened) << opened.error().Message();
  std::shared_ptr<zc::queue::Queue> q(std::move(*opened));
  // The real queue service takes the place of RecordingQueue here, since keeping and resending
  // notices is what is under test.
  auto notices = std::make_shared<queue::Service>(Quiet(), q);
  auto services = std::make_shared<service::JobRunnerContext>(cfg, Quiet(), metrics::InitBackendMetrics(), notices, nullptr);
  auto made = sender::InitNewPushSender(Context(), services, sender::NewRegistry(),
                                        {.apns_production = production.URL(), .apns_sandbox = production.URL(), .timeout = 5s});
  ASSERT_TRUE(made) << made.error().Message();
  auto* push = dynamic_cast<sender::PushSenderReal*>(made->get());
  ASSERT_TRUE(push);
  // Makes one notice of each kind, numbered by round: i = 1 sends "dead01" and "0bed01". The
  // expected results are the same in every round, so an outage must not change what Handle and
  // Process return.
  auto both = [&](int i) {
    const Context ctx = Context().WithValue("XRequestIDKey", "rid-" + std::to_string(i));
    EXPECT_FALSE(push->Handle(ctx, APNs("dead0" + std::to_string(i))));
    Error refused = push->Process(ctx, APNs("0bed0" + std::to_string(i)));
    EXPECT_TRUE(Is(refused, sender::ErrWrongBundleID())) << refused.Message();
  };
  // With the server there, as on a server that ran before: the streams are made.
  both(0);

  const auto outages = zc::testing::StopAndFreeze(nats);
  for (size_t i = 0; i < outages.size(); ++i) {
    SCOPED_TRACE(outages[i].how);
    // The notices are made between leave and back, so they can reach the stream only after the
    // server has returned.
    outages[i].leave();
    both(static_cast<int>(i) + 1);
    outages[i].back();
    // Waiting until nothing is kept separates the rounds: the next outage starts with all earlier
    // notices delivered.
    ASSERT_TRUE(zc::testing::Eventually([&] { return q->KeptCount() == 0; })) << q->KeptCount() << " notices still kept";
  }

  // One round with the server present plus one for each outage.
  const size_t made_count = outages.size() + 1;
  auto unregistered = zc::testing::StreamBodies(nats.URL(), "jobrunner.event.device.unregistered", made_count);
  auto ignored = zc::testing::StreamBodies(nats.URL(), "jobrunner.event.add.mobile.device.to.ignore.list", made_count);
  ASSERT_EQ(unregistered.size(), made_count) << ::testing::PrintToString(unregistered);
  ASSERT_EQ(ignored.size(), made_count) << ::testing::PrintToString(ignored);
  // Bodies are compared by position, so the notices must stand in the stream in the order they
  // were made, with none missing or repeated among them.
  for (size_t i = 0; i < made_count; ++i) {
    EXPECT_EQ(unregistered[i], R"({"UserDeviceToken":"dead0)" + std::to_string(i) + R"("})");
    EXPECT_EQ(ignored[i], R"({"UniqueKeyToIgnore":"0bed0)" + std::to_string(i) + R"("})");
  }
}

}  // namespace
}  // namespace zc::jobrunner
