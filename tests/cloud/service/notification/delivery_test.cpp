// A domain's events from the notification service to the people subscribed, through a job runner
// on the test's own nats-server: pushes reach a stand-in of APNs once per registration with
// the time in each phone's zone and language, alert mails reach the SMTP sink once per subscriber
// with the camera's name shown as text, and a token APNs reports unregistered comes back to the
// back end, which deletes its registration.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <cctype>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include <openssl/pem.h>

#include <boost/json.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "cloud/jobrunner/config/config.h"
#include "cloud/jobrunner/sender/email.h"
#include "cloud/jobrunner/sender/push.h"
#include "cloud/jobrunner/service/service.h"
#include "cloud/service/email/service.h"
#include "cloud/service/notification/neighbours.h"
#include "cloud/service/notification/service.h"
#include "cloud/service/queue/queue.h"
#include "common/jwt/jwks.h"
#include "common/uuid.h"
#include "common/xid.h"
#include "messaging_world.h"
#include "support/servers.h"
#include "cloud/jobrunner/fake_apns.h"
#include "test_support.h"

namespace zc::service::notification {
namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;
using namespace std::chrono_literals;
using namespace messaging::testing;
using jobrunner::testing::APNSAnswer;
using jobrunner::testing::APNSCall;
using jobrunner::testing::FakeAPNs;
using zc::queue::testing::WaitUntil;

// The installation's zone of this test binary, set before anything reads it.
const bool kZoneSet = [] { return setenv("TZ", "Europe/Berlin", 1) == 0; }();

std::string PEM(const jwt::PKey& key) {
  std::unique_ptr<BIO, decltype(&BIO_free_all)> bio(BIO_new(BIO_s_mem()), BIO_free_all);
  PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  std::string pem(data, static_cast<size_t>(n));
  // One line in the environment: line feeds written as backslash-n.
  for (size_t at; (at = pem.find('\n')) != std::string::npos;) pem.replace(at, 1, "\\n");
  return pem;
}

void Write(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// The mails the SMTP sink took whose text holds marker: recipients and message.
std::vector<std::pair<std::vector<std::string>, std::string>> SinkMails(const std::string& marker) {
  std::vector<std::pair<std::vector<std::string>, std::string>> out;
  for (const auto& f : fs::directory_iterator(::zc::testing::RequiredEnv("ZC_TEST_SMTP_MAILDIR"))) {
    if (f.path().extension() != ".json") continue;
    std::ifstream in(f.path());
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (text.find(marker) == std::string::npos) continue;
    auto v = bj::parse(text).as_object();
    std::vector<std::string> rcpt;
    for (const auto& r : v["rcpt_tos"].as_array()) rcpt.emplace_back(r.as_string());
    out.emplace_back(std::move(rcpt), std::string(v["data"].as_string()));
  }
  return out;
}

class Sites final : public ConfigSync {
 public:
  Result<std::vector<std::string>> GetGroupNamesByCameraAccessPoint(model::DBContext&, int64_t,
                                                                   const std::string&) override {
    return std::vector<std::string>{"HQ"};
  }
};

// A random APNs device token (hex, as the apps register them).
std::string HexToken() {
  std::string id = *NewUUIDv4();
  std::string out;
  for (char c : id + *NewUUIDv4()) {
    if (c != '-') out += c;
  }
  return out;
}

TEST(DomainEventDelivery, EachSubscriberOnceInTheirZoneAndLanguage) {
  ASSERT_FALSE(NatsURL().empty());
  World& w = World::Get();

  // The back end: the e-mail and notification services on a queue connection to that server.
  cloud::config::Config cfg = MessagingConfig();
  auto backendQueue = BackendQueue();
  ASSERT_TRUE(backendQueue);
  const log::Logger quiet(nullptr, log::Level::Panic);
  auto ctx = w.Ctx();
  auto mails = email::Service::New(*ctx, {.cfg = cfg,
                                          .urlMap = util::URLMap{.BasePath = cfg.App().BasePath},
                                          .store = w.store,
                                          .users = email::NewStoreUsers(w.store),
                                          .queue = [q = backendQueue] { return q; },
                                          .log = quiet});
  ASSERT_TRUE(mails) << mails.error().Message();
  auto svc = Service::New({.cfg = cfg,
                           .store = w.store,
                           .log = quiet,
                           .neighbours = NewStoreNeighbours({.store = w.store,
                                                             .email = [m = *mails] { return m; },
                                                             .queue = [q = backendQueue] { return q; },
                                                             .configsync = std::make_shared<Sites>()})});
  ASSERT_TRUE(svc) << svc.error().Message();
  // The back end's reaction to a token the push service no longer knows.
  ASSERT_FALSE(backendQueue->OnAddMobileDeviceUnregisteredEvent(
      1, [&](const Context&, const model::DeviceUnregisteredEvent& e) {
        auto c = w.Ctx();
        return (*svc)->DeleteUserDeviceByToken(*c, e.UserDeviceToken);
      }));

  // The job runner, delivering to a stand-in of APNs and to the SMTP sink.
  const std::string dead = HexToken();
  std::mutex mu;
  std::map<std::string, std::vector<std::string>> apns;  // token -> alert bodies
  FakeAPNs apple([&](const APNSCall& c) -> APNSAnswer {
    const std::string token = c.path.substr(c.path.rfind('/') + 1);
    auto body = bj::parse(c.body);
    std::lock_guard l(mu);
    apns[token].emplace_back(body.at("aps").at("alert").at("body").as_string());
    return token == dead ? APNSAnswer{410, "Unregistered"} : APNSAnswer{200, ""};
  });
  const fs::path templates = fs::temp_directory_path() / ("delivery-templates-" + RandomID());
  Write(templates / "en" / "SendVMSEvent.html",
        "<p>Alarm: {{.DetectorEventParams.CameraName}} on {{.DetectorEventParams.Date}} at "
        "{{.DetectorEventParams.Time}}</p>");
  Write(templates / "ru" / "SendVMSEvent.html",
        "<p>Тревога: {{.DetectorEventParams.CameraName}} {{.DetectorEventParams.Date}} "
        "{{.DetectorEventParams.Time}}</p>");
  auto read = jobrunner::config::ReadConfigFrom(zc::config::MapLookup({}));
  ASSERT_TRUE(read);
  jobrunner::config::Config jr = *read;
  jr.App.AppName = "jobrunner";
  jr.App.HostName = "test";
  jr.Queue.JetStreamURLs = {NatsURL()};
  jr.RateLimit.RedisAddr = ::zc::testing::RedisAddr();
  jr.Email.Type = "smtp";
  jr.Email.From = "noreply@zarnex.test";
  jr.Email.EmailTemplatePath = templates.string();
  const std::string smtp = ::zc::testing::RequiredEnv("ZC_TEST_SMTP_ADDR");
  jr.Email.SmtpServer = smtp.substr(0, smtp.find(':'));
  jr.Email.SmtpPort = std::stoi(smtp.substr(smtp.find(':') + 1));
  jr.Notifications.APNSKeyID = "KEY123";
  jr.Notifications.APNSTeamID = "TEAM42";
  jr.Notifications.APNSAuthKey = PEM(*jwt::GenerateP256Key());
  auto runner = jobrunner::service::InitJobrunnerServices(quiet, jr);
  ASSERT_TRUE(runner) << runner.error().Message();
  auto registry = jobrunner::sender::NewRegistry();
  auto push = jobrunner::sender::InitNewPushSender(
      Context(), *runner, registry, {.apns_production = apple.URL(), .apns_sandbox = apple.URL(), .timeout = 5s});
  ASSERT_TRUE(push) << push.error().Message();
  auto mailer = jobrunner::sender::EmailProcessor::New(*runner, registry);
  ASSERT_TRUE(mailer) << mailer.error().Message();

  // Phones of the people of a domain of its own, made like North with Anna (Moscow, Russian), Ben
  // (New York, English) and Chen (Shanghai, Chinese); Ben has a second phone the push service no
  // longer knows. A phone of another domain hears nothing.
  const std::string m = Marker();
  const int64_t domainID = 10000 + static_cast<int64_t>(std::hash<std::string>{}(m) % 1000000000);
  w.Sql(fmt::format(R"SQL(
    INSERT INTO domain (id, name, create_user_id, create_time, mm_size, email_limit_per_day, type, vms_version,
                        is_service)
      VALUES ({0}, '{1}', 101, now(), 100, 100, 'vms/on-site', '{{"version":"5.0"}}', false);
    INSERT INTO direct_policies (policy_id, user_id, domain_id, role_id)
      SELECT 31, u, {0}, 1 FROM unnest(ARRAY[101, 102, 103]) AS u;
    INSERT INTO domain_subscriptions (user_id, domain_id, type, subscribe_on_detectors, subscribe_on_disconnections)
      SELECT u, {0}, t, true, true FROM (VALUES (101, 'email'), (102, 'email'), (103, 'sms')) AS s(u, t);)SQL",
                    domainID, m));
  const model::Domain domain = w.Domain(domainID);
  const std::string anna = HexToken(), ben = HexToken(), chen = HexToken(), other = HexToken();
  w.Device(kAnna, domainID, "apple_push", anna, "ru", "Europe/Moscow");
  w.Device(kBen, domainID, "apple_push", ben, "en", "America/New_York");
  w.Device(kChen, domainID, "apple_push", chen, "zh", "Asia/Shanghai");
  w.Device(kBen, domainID, "apple_push", dead, "en", "America/New_York");
  w.Device(kBen, kSouth, "apple_push", other, "en", "America/New_York");

  // A node goes offline half an hour before New York falls back, and again half an hour after:
  // 01:30 there both times, first in summer time, then in standard time.
  ASSERT_FALSE((*svc)->HandlerSentStatusDomainEvent(*ctx, domain, "node-1", "TheConnectionIsLost",
                                                    *Time::Date(2024, 11, 3, 5, 30, 0)));
  ASSERT_FALSE((*svc)->HandlerSentStatusDomainEvent(*ctx, domain, "node-1", "TheConnectionIsLost",
                                                    *Time::Date(2024, 11, 3, 6, 30, 0)));
  auto count = [&](const std::string& t) {
    std::lock_guard l(mu);
    return apns[t].size();
  };
  ASSERT_TRUE(WaitUntil(20s, [&] { return count(anna) >= 2 && count(ben) >= 2 && count(chen) >= 2; }));
  // The unregistered phone's registration goes once the back end hears of it.
  ASSERT_TRUE(WaitUntil(20s, [&] {
    auto c = w.Ctx();
    auto left = w.store->ListActiveDevicesByUserIDAndDomainID(*c, kBen, domain);
    return left && left->size() == 1;
  }));
  std::this_thread::sleep_for(1s);
  {
    std::lock_guard l(mu);
    // The runner sends side by side: the order of one phone's pushes is not kept.
    using Texts = std::multiset<std::string>;
    auto got = [&](const std::string& t) { return Texts(apns[t].begin(), apns[t].end()); };
    EXPECT_EQ(got(anna), (Texts{"Вс, 03 ноя 2024 08:30:00 MSK", "Вс, 03 ноя 2024 09:30:00 MSK"}));
    EXPECT_EQ(got(ben), (Texts{"Sun, 03 Nov 2024 01:30:00 EDT", "Sun, 03 Nov 2024 01:30:00 EST"}));
    EXPECT_EQ(got(chen), (Texts{"周日, 2024 11月 03 13:30:00 CST", "周日, 2024 11月 03 14:30:00 CST"}));
    EXPECT_GE(apns[dead].size(), 1u);
    EXPECT_EQ(apns.count(other), 0u);
  }
  // Later pushes no longer go to the deleted registration.
  (*svc)->ClearCache();
  const size_t deadCalls = count(dead);
  ASSERT_FALSE((*svc)->HandlerSentStatusDomainEvent(*ctx, domain, "", "TheConnectionIsEstablished",
                                                    *Time::Date(2024, 11, 3, 7, 0, 0)));
  ASSERT_TRUE(WaitUntil(20s, [&] { return count(anna) >= 3 && count(ben) >= 3 && count(chen) >= 3; }));
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(count(dead), deadCalls);

  // A line crossed before a camera whose name holds markup and template syntax: one mail to each
  // subscriber by e-mail in their language, the name shown as text, the time in the
  // installation's zone.
  const std::string camera = "<b>Gate</b>{{.Password}}" + m;
  model::EventsVMS events;
  events.DomainID = domainID;
  events.Events.emplace();
  events.Events->push_back({fmt::format(R"({{"type":"alert","detector_event_type":"oneLine","camera_id":"c1",)"
                                        R"("camera_name":"{}","time_utc":"2024-11-03T05:30:00"}})",
                                        camera)});
  ASSERT_FALSE((*svc)->HandleVMSEvent(*ctx, events));
  ASSERT_TRUE(WaitUntil(20s, [&] { return SinkMails(m).size() >= 2; }));
  std::this_thread::sleep_for(1500ms);
  auto got = SinkMails(m);
  ASSERT_EQ(got.size(), 2u);
  // The mails as their readers see them: a text part beyond ASCII goes quoted-printable.
  auto unquoted = [](const std::string& data) {
    std::string out;
    for (size_t i = 0; i < data.size(); ++i) {
      if (data[i] != '=' || i + 1 >= data.size()) {
        out += data[i];
      } else if (data[i + 1] == '\n') {
        i += 1;
      } else if (data[i + 1] == '\r' && i + 2 < data.size() && data[i + 2] == '\n') {
        i += 2;
      } else if (i + 2 < data.size() && std::isxdigit(static_cast<unsigned char>(data[i + 1])) &&
                 std::isxdigit(static_cast<unsigned char>(data[i + 2]))) {
        out += static_cast<char>(std::stoi(data.substr(i + 1, 2), nullptr, 16));
        i += 2;
      } else {
        out += data[i];
      }
    }
    return out;
  };
  std::map<std::string, std::string> byRecipient;
  for (const auto& [rcpt, data] : got) {
    ASSERT_EQ(rcpt.size(), 1u);
    byRecipient[rcpt[0]] = unquoted(data);
  }
  ASSERT_EQ(byRecipient.size(), 2u);
  const std::string shown = "&lt;b&gt;Gate&lt;/b&gt;{{.Password}}" + m;
  EXPECT_NE(byRecipient["ben@example.com"].find("<p>Alarm: " + shown + " on 03 November 2024 at 06:30:00</p>"),
            std::string::npos)
      << byRecipient["ben@example.com"];
  EXPECT_NE(byRecipient["anna@example.com"].find(shown + " 03 November 2024 06:30:00</p>"), std::string::npos)
      << byRecipient["anna@example.com"];
  EXPECT_EQ(byRecipient["anna@example.com"].find("<b>Gate"), std::string::npos);
  fs::remove_all(templates);
}

}  // namespace
}  // namespace zc::service::notification
