// A VMS installation's road through the started back end's VMS API over HTTP: it connects with a
// user's add code, proves its secret for a new token, reports events, sends mail with a form
// signature and removes itself; bad codes, signatures and bodies are refused, its event bucket
// runs empty, and the exported-file routes are told to be missing. Then its pushes through API
// version 3 with its domain token: a user's phone registered, an event and a test pushed to it,
// its pushes cleared and snoozed, the phone removed.
#include <functional>
#include <future>
#include <latch>
#include <regex>
#include <set>
#include <thread>

#include <boost/json.hpp>

#include "cloud/model/domainauth/domainauth.h"
#include "common/http/http.h"
#include "common/utf8.h"
#include "mail_delivery.h"
#include "started_backend.h"
#include "vms_world.h"

namespace zc::cloud::main {
namespace {

namespace bj = boost::json;

class VmsBackend : public RunningBackend {
 public:
  // base: the public base address the back end's links name, when not that of the world.
  explicit VmsBackend(std::string base = "")
      : RunningBackend(kVmsWorld, [base](config::Config& c) {
          c.Queue().JetStreamURLs = {NatsURL()};
          if (!base.empty()) c.App().BasePath = base;
        }) {}

  http::testing::Response Raw(std::string_view method, std::string_view target, std::string_view headers = "",
                              std::string_view body = "", std::string_view type = "application/json") const {
    std::string raw = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: t\r\nConnection: close\r\n" +
                      std::string(headers);
    if (!body.empty()) raw += "Content-Type: " + std::string(type) + "\r\n";
    raw += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
    return http::testing::RoundTrip(static_cast<uint16_t>(Port()), raw);
  }
  // The domain's secret as stored.
  std::string Secret(int64_t domain) {
    const std::string hex =
        Text("SELECT coalesce(encode(secret, 'hex'), '') FROM domain WHERE id = " + std::to_string(domain));
    std::string bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return bytes;
  }
};

// n requests let go together, each on a thread of its own; their answers.
std::vector<http::testing::Response> AllAtOnce(int n, const std::function<http::testing::Response()>& send) {
  std::latch start(n);
  std::vector<std::future<http::testing::Response>> sent;
  for (int i = 0; i < n; ++i) {
    sent.push_back(std::async(std::launch::async, [&] {
      start.arrive_and_wait();
      return send();
    }));
  }
  std::vector<http::testing::Response> out;
  for (auto& f : sent) out.push_back(f.get());
  return out;
}

std::string Key(const http::testing::Response& r) {
  auto v = bj::parse(r.body);
  return v.is_object() && v.as_object().contains("messageKey") ? std::string(v.as_object().at("messageKey").as_string()) : "";
}

TEST(VmsAPI, AnInstallationsRoadFromItsAddCodeToItsRemoval) {
  VmsBackend b;
  const auto root = b.Bearer(b.Login(101, "root-web").AccessToken);
  auto code = b.Do("POST", "/domainAddTokens", root);
  ASSERT_EQ(code.status, 200) << code.body;
  const std::string userCode(bj::parse(code.body).at("token").as_string());

  // Connecting: refusals first, then the domain with its token and public key.
  EXPECT_EQ(Key(b.Raw("POST", "/zn/api/v2/domainsJwt", "", R"({"userToken":"no-such-code","name":"Harbour"})")),
            "error.add.domain.token.not.found");
  EXPECT_EQ(Key(b.Raw("POST", "/zn/api/v2/domainsJwt", "", R"({"userToken":")" + userCode + R"("})")), "error.bad.request");
  // While its owner is blocked the code connects nothing.
  b.Sql("UPDATE users SET is_blocked = true WHERE id = 101");
  auto ofBlocked = b.Raw("POST", "/zn/api/v2/domainsJwt", "", R"({"userToken":")" + userCode + R"(","name":"Harbour"})");
  EXPECT_EQ(ofBlocked.status, 401) << ofBlocked.body;
  EXPECT_EQ(Key(ofBlocked), "error.user.blocked");
  b.Sql("UPDATE users SET is_blocked = false WHERE id = 101");
  auto added = b.Raw("POST", "/zn/api/v2/domainsJwt", "", R"({"userToken":")" + userCode + R"(","name":"Harbour"})");
  ASSERT_EQ(added.status, 201) << added.body;
  auto info = bj::parse(added.body).as_object();
  const int64_t domain = info.at("id").as_int64();
  EXPECT_EQ(info.at("userId").as_int64(), 101);
  EXPECT_NE(std::string(info.at("publicKey").as_string()).find("PUBLIC KEY"), std::string::npos) << added.body;
  const std::string token(info.at("authToken").as_string());
  EXPECT_EQ(b.Text("SELECT type || '|' || name FROM domain WHERE id = " + std::to_string(domain)), "vms/on-site|Harbour");

  // A domain connected by code has no secret to sign with: signatures with an empty key, which
  // anyone can make, are refused.
  EXPECT_EQ(b.Secret(domain), "");
  auto keyless = b.Raw("GET", "/zn/api/v2/authToken",
                       fmt::format("X-ZarnexReroz-DomainId: {}\r\nX-ZarnexReroz-Sign: {}\r\n", domain,
                                   model::CalculateSignV2("", "/zn/api/v2/authToken")));
  EXPECT_EQ(keyless.status, 403) << keyless.body;
  http::Values keylessMail;
  keylessMail.Add("subj", "x");
  keylessMail.Add("sign", model::CalculateSign("", "x"));
  EXPECT_EQ(b.Raw("POST", fmt::format("/domain/{}/simpleSendmail", domain), "", keylessMail.Encode(),
                  "application/x-www-form-urlencoded")
                .status,
            400);

  // A new token for a signed request: the signature covers the body and the path with its query.
  b.Sql("UPDATE domain SET secret = convert_to('the domain''s own secret', 'UTF8') WHERE id = " + std::to_string(domain));
  const std::string secret = b.Secret(domain);
  ASSERT_EQ(secret, "the domain's own secret");
  auto signedHeaders = [&](const std::string& signedText) {
    return fmt::format("X-ZarnexReroz-DomainId: {}\r\nX-ZarnexReroz-Sign: {}\r\n", domain,
                       model::CalculateSignV2(secret, signedText));
  };
  auto fresh = b.Raw("GET", "/zn/api/v2/authToken", signedHeaders("/zn/api/v2/authToken"));
  ASSERT_EQ(fresh.status, 200) << fresh.body;
  const std::string token2(bj::parse(fresh.body).at("authToken").as_string());
  auto claims = b.Raw("POST", "/api/v1/auth/introspect", "", R"({"token":")" + token2 + R"("})");
  EXPECT_NE(claims.body.find(fmt::format(R"("DomainID":{})", domain)), std::string::npos) << claims.body;
  for (const auto& [what, target, headers] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {"a query the signature does not cover", "/zn/api/v2/authToken?x=1", signedHeaders("/zn/api/v2/authToken")},
           {"another key", "/zn/api/v2/authToken",
            fmt::format("X-ZarnexReroz-DomainId: {}\r\nX-ZarnexReroz-Sign: {}\r\n", domain,
                        model::CalculateSignV2("not-the-secret", "/zn/api/v2/authToken"))},
           {"a domain token where a signature is asked", "/zn/api/v2/authToken", "Authorization: " + token + "\r\n"},
       }) {
    SCOPED_TRACE(what);
    EXPECT_NE(b.Raw("GET", target, headers).status, 200);
  }

  // Events: converted and answered 201 (not stored); a body without its time is refused.
  const std::string bearer = "Authorization: Bearer " + token2 + "\r\n";
  auto event = b.Raw("POST", "/zn/api/v2/events", bearer,
                     R"({"type":"motion","data":{"timestamp":"20261219T101112.5","videoSourceId":"cam-1","listName":"vip"}})");
  ASSERT_EQ(event.status, 201) << event.body;
  auto converted = bj::parse(event.body).as_object();
  EXPECT_EQ(converted.at("statusCode").as_int64(), 201);
  EXPECT_EQ(converted.at("resultObject").as_object().at("video_source_id").as_string(), "cam-1");
  EXPECT_TRUE(converted.at("resultObject").as_object().at("listName").is_null()) << event.body;
  // Only an alert is one of the domain's, pushed to its users' devices (here none).
  auto alert = b.Raw("POST", "/zn/api/v2/events", bearer, R"({"type":"alert","data":{"timestamp":"20261219T101112"}})");
  ASSERT_EQ(alert.status, 201) << alert.body;
  EXPECT_EQ(bj::parse(alert.body).at("resultObject").at("domainId").as_int64(), domain) << alert.body;
  EXPECT_EQ(b.Raw("POST", "/zn/api/v2/events", bearer, R"({"type":"motion","data":{}})").status, 400);
  EXPECT_EQ(Key(b.Raw("POST", "/zn/api/v2/events", bearer, R"({"type":"motion","data":{"timestamp":"yesterday"}})")),
            "error.bad.request");
  EXPECT_EQ(Key(b.Raw("POST", "/zn/api/v2/events", "Authorization: " + token + "x\r\n", "{}")), "error.forbidden");
  EXPECT_EQ(b.Raw("POST", "/zn/api/v2/events", "", "{}").status, 400) << "neither a token nor a signature";

  // Mail through the cloud, signed over the form's values in the order of their names.
  const std::string addresses = R"([{"Email":"guard@example.com"}])";
  const std::string payload = addresses + "[]" + "Door 3 opened" + "Alarm";  // addresses, attachments, body, subj
  auto form = [&](const std::string& sign) {
    http::Values v;
    v.Add("subj", "Alarm");
    v.Add("body", "Door 3 opened");
    v.Add("addresses", addresses);
    v.Add("attachments", "[]");
    v.Add("sign", sign);
    return v.Encode();
  };
  const std::string mailPath = fmt::format("/domain/{}/simpleSendmail", domain);
  auto sent = b.Raw("POST", mailPath, "", form(model::CalculateSign(secret, payload)), "application/x-www-form-urlencoded");
  EXPECT_EQ(sent.status, 200) << sent.body;
  EXPECT_EQ(sent.body, R"({"result":"Ok","resultObject":"ok","messageKey":"","statusCode":200})");
  auto forged = b.Raw("POST", mailPath, "", form(model::CalculateSignV2(secret, payload)), "application/x-www-form-urlencoded");
  EXPECT_EQ(forged.status, 400);
  EXPECT_EQ(forged.body, "");
  auto letters = b.Raw("POST", "/domain/abc/simpleSendmail", "", form(""), "application/x-www-form-urlencoded");
  EXPECT_EQ(letters.status, 400);
  EXPECT_EQ(letters.body, "can't parse domain id + abc");
  auto unknown = b.Raw("POST", "/domain/999999/simpleSendmail", "", form(""), "application/x-www-form-urlencoded");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body, "domain.not.found.by.id");

  // The exported-file routes are there, behind the domain check: an upload names what it lacks.
  EXPECT_EQ(Key(b.Raw("POST", "/zn/api/v2/mmexport?name=a.mp4", bearer, "data", "application/octet-stream")),
            "reason");
  EXPECT_EQ(b.Raw("GET", "/zn/api/v2/download/files/1").status, 400);

  // The event bucket of the domain runs empty: 429 with an empty body.
  int refused = 0;
  for (int i = 0; i < 8; ++i) {
    auto r = b.Raw("POST", "/zn/api/v2/events", bearer, R"({"type":"motion","data":{"timestamp":"20261219T101112"}})");
    if (r.status == 429) {
      ++refused;
      EXPECT_EQ(r.body, "");
    }
  }
  EXPECT_GE(refused, 1);

  // The domain removes itself; its token names no live domain from then on.
  auto removed = b.Raw("DELETE", "/zn/api/v2/domains", bearer);
  ASSERT_EQ(removed.status, 200) << removed.body;
  EXPECT_EQ(removed.body, R"({"result":"Ok","resultObject":"DomainAuthInfo","messageKey":"","statusCode":200})");
  EXPECT_EQ(b.Int("SELECT count(*) FROM domain WHERE history_time IS NOT NULL AND id = " + std::to_string(domain)), 1);
  EXPECT_EQ(Key(b.Raw("DELETE", "/zn/api/v2/domains", bearer)), "error.forbidden");
}

TEST(VmsAPI, AnInstallationsPushesThroughAPIVersion3) {
  VmsBackend b;
  SubjectReader pushes("vms-road-pushes", "reroz.notification.push");
  const auto root = b.Bearer(b.Login(101, "root-web").AccessToken);
  const auto [domain, token] = ConnectOnSiteDomain(b, root, "Depot");
  ASSERT_NE(domain, 0);
  const std::string vms = "Authorization: " + token + "\r\n";
  // API version 3 answers its refusals with "key" (the VMS API with "messageKey").
  auto v3key = [](const http::testing::Response& r) {
    auto v = bj::parse(r.body);
    return v.is_object() && v.as_object().contains("key") ? std::string(v.as_object().at("key").as_string()) : "";
  };

  // The phone of root (the installation names him by his address): the token comes from deviceId
  // when deviceToken is empty, and an unknown message type is stored as "both".
  const std::string phone =
      R"({"deviceToken":"","deviceId":"phone-1","bundleId":"com.zarnex.app","os":"Android","messageType":"DATA",)"
      R"("vmsLogin":"root@example.com","serverId":7,"serverName":"Depot-1","locale":"en"})";
  EXPECT_EQ(b.Do("POST", "/devices", "", phone).status, 401);
  EXPECT_EQ(b.Do("POST", "/devices", root, phone).status, 401);  // a user's token is not a domain's
  auto registered = b.Do("POST", "/devices", vms, phone);
  ASSERT_EQ(registered.status, 200) << registered.body;
  EXPECT_EQ(registered.body, R"({"description":"notification.create.user.device"})" "\n");
  EXPECT_EQ(b.Text("SELECT message_type || '|' || device_type || '|' || user_id FROM user_device "
                   "WHERE history_time IS NULL AND device_token = 'phone-1'"),
            "both|android_gcm|101");
  ASSERT_EQ(b.Do("POST", "/devices", vms, phone).status, 200);  // again: the same registration
  EXPECT_EQ(b.Int("SELECT count(*) FROM user_device WHERE history_time IS NULL AND device_token = 'phone-1'"), 1);
  auto windows = b.Do("POST", "/devices", vms, R"({"deviceToken":"p2","bundleId":"b","os":"Windows"})");
  EXPECT_EQ(windows.status, 400) << windows.body;
  EXPECT_EQ(v3key(windows), "error.unknown.os");
  EXPECT_EQ(b.Int("SELECT count(*) FROM user_device"), 1);

  // The phone changes hands within the domain: another user with a role there signs in to its
  // app, and the registration is his from then on (root's pushes no longer reach the phone); back
  // to root the same way. Never a 500.
  b.Sql("INSERT INTO users (id, name, surname, password, email, zn_password, locale, create_time) VALUES "
        "(103, 'Gus', '', 'h', 'gus@example.com', '', 'en', now())");
  b.Sql("INSERT INTO direct_policies (policy_id, user_id, domain_id, role_id) SELECT policy_id, 103, domain_id, role_id "
        "FROM direct_policies WHERE user_id = 101 AND domain_id = " + std::to_string(domain));
  const std::string holders =
      "SELECT string_agg(user_id::text, ',') FROM user_device WHERE history_time IS NULL AND device_token = 'phone-1'";
  std::string handed = phone;
  handed.replace(handed.find("root@example.com"), std::string("root@example.com").size(), "gus@example.com");
  auto toGus = b.Do("POST", "/devices", vms, handed);
  EXPECT_EQ(toGus.status, 200) << toGus.body;
  EXPECT_EQ(b.Text(holders), "103");
  auto toRoot = b.Do("POST", "/devices", vms, phone);
  ASSERT_EQ(toRoot.status, 200) << toRoot.body;
  EXPECT_EQ(b.Text(holders), "101");
  // A VMS login the cloud does not know: a placeholder user is made for it, with a node in the
  // user tree and the domain's default role, and the phone is his; then root's again.
  std::string unknownLogin = phone;
  unknownLogin.replace(unknownLogin.find("root@example.com"), std::string("root@example.com").size(), "guard.vms");
  auto toGuard = b.Do("POST", "/devices", vms, unknownLogin);
  EXPECT_EQ(toGuard.status, 200) << toGuard.body;
  const std::string guard = b.Text("SELECT string_agg(id::text, ',') FROM users WHERE local_user_info = 'guard.vms'");
  EXPECT_FALSE(guard.empty());
  if (!guard.empty()) {
    EXPECT_EQ(b.Text(holders), guard);
    EXPECT_EQ(b.Int("SELECT count(*) FROM direct_policies WHERE user_id = " + guard + " AND domain_id = " +
                    std::to_string(domain)),
              1);
  }
  ASSERT_EQ(b.Do("POST", "/devices", vms, phone).status, 200);
  EXPECT_EQ(b.Text(holders), "101");

  // An event reaches the phone with its templates filled and the calling domain in its data.
  auto noData = b.Do("POST", "/notifications/event", vms, R"({"title":"Alarm"})");
  EXPECT_EQ(noData.status, 400) << noData.body;
  EXPECT_EQ(v3key(noData), "unable to parse event data");
  EXPECT_EQ(b.Do("POST", "/notifications/event", vms, R"({"title":"Alarm","eventData":null})").status, 400);
  auto event = b.Do("POST", "/notifications/event", vms,
                    R"({"title":"Alarm","body":"{{.camera}} moved","category":"motion",)"
                    R"("eventData":{"camera":"Gate","domainId":999}})");
  ASSERT_EQ(event.status, 200) << event.body;
  EXPECT_EQ(event.body, R"({"description":"notification.event.send"})" "\n");

  // A test push: an unknown phone is answered 512, a registered one is pushed.
  auto unknown = b.Do("POST", "/notifications/test", vms, R"({"deviceToken":"nobody","serverId":7})");
  EXPECT_EQ(unknown.status, 512) << unknown.body;
  EXPECT_EQ(unknown.body, R"({"description":"device is not subscribed for pushes"})" "\n");
  auto tested = b.Do("POST", "/notifications/test", vms, R"({"deviceId":"phone-1","serverId":7,"title":"Test"})");
  EXPECT_EQ(tested.status, 200) << tested.body;
  EXPECT_TRUE(tested.body.empty());

  auto seen = pushes.Collect([](const std::vector<std::string>& s) { return s.size() >= 2; });
  ASSERT_GE(seen.size(), 2u);
  EXPECT_NE(seen[0].find("Gate moved"), std::string::npos) << seen[0];
  EXPECT_NE(seen[0].find("phone-1"), std::string::npos) << seen[0];
  // The event's own domain id gives way to the calling domain's (the push also carries the build's
  // revision, whose hex digits may hold "999" anywhere).
  EXPECT_NE(seen[0].find(R"(\"domainId\":\"1\")"), std::string::npos) << seen[0];
  for (const char* form : {R"(\"domainId\":\"999\")", R"(\"domainId\":999)", R"("domainId":999)", R"("domainId":"999")"}) {
    EXPECT_EQ(seen[0].find(form), std::string::npos) << form << " in " << seen[0];
  }

  // Clear and snooze answer the empty object; the signed-in user reads the push settings.
  auto cleared = b.Do("POST", "/notifications/clear", vms, R"({"eventId":"e-1","vmsLogin":"root@example.com","serverId":7})");
  EXPECT_EQ(cleared.status, 200) << cleared.body;
  EXPECT_EQ(cleared.body, "{}\n");
  auto snoozed = b.Do("POST", "/notifications/snooze", vms, R"({"vmsLogin":"root@example.com","serverId":7,"snoozeUntil":""})");
  EXPECT_EQ(snoozed.status, 200) << snoozed.body;
  EXPECT_EQ(snoozed.body, "{}\n");
  EXPECT_EQ(b.Do("GET", "/notifications/settings", vms).status, 401);
  auto settings = b.Do("GET", "/notifications/settings", root);
  EXPECT_EQ(settings.status, 200) << settings.body;

  // An unsubscribe link needs its token, and one the back end did not seal is refused.
  auto empty = b.Do("GET", "/notification/unsubscribe?token=");
  EXPECT_EQ(empty.status, 400);
  EXPECT_EQ(empty.body, R"({"msg":"Query argument token is required, but not found"})");
  auto forged = b.Do("GET", "/notification/unsubscribe?token=abcdef");
  EXPECT_EQ(forged.status, 400) << forged.body;
  EXPECT_EQ(v3key(forged), "fcm.unsubscribe.token.invalid");

  // The phone goes for a known login only.
  auto stranger = b.Do("DELETE", "/devices/phone-1", vms, R"({"vmsLogin":"nobody.vms"})");
  EXPECT_EQ(stranger.status, 400) << stranger.body;
  EXPECT_EQ(v3key(stranger), "error.user.not.found.by.vms.login");
  // A login of a user who holds no role in the domain is the VMS's mistake too, never a 500.
  b.Sql("INSERT INTO users (id, name, surname, password, email, zn_password, locale, create_time) VALUES "
        "(102, 'Ann', '', 'h', 'ann@example.com', '', 'en', now())");
  for (const auto& [method, path, body] :
       {std::tuple{"DELETE", "/devices/phone-1", R"({"vmsLogin":"ann@example.com"})"},
        std::tuple{"POST", "/notifications/clear", R"({"eventId":"e-1","vmsLogin":"ann@example.com","serverId":7})"}}) {
    auto roleless = b.Do(method, path, vms, body);
    EXPECT_EQ(roleless.status, 400) << path << ": " << roleless.body;
    EXPECT_EQ(v3key(roleless), "error.bad.request") << path;
  }
  ASSERT_EQ(b.Do("DELETE", "/devices/phone-1", vms, R"({"vmsLogin":"root@example.com"})").status, 200);
  EXPECT_EQ(b.Int("SELECT count(*) FROM user_device WHERE history_time IS NULL"), 0);
}

// An installation whose answer was lost removes itself again, several times at once: one removal
// succeeds, the others are refused as for a domain that is no longer there.
TEST(VmsAPI, RemovalsSentAtOnceRemoveTheDomainOnce) {
  VmsBackend b;
  const auto root = b.Bearer(b.Login(101, "root-web").AccessToken);
  const auto [domain, token] = ConnectOnSiteDomain(b, root, "Twice");
  ASSERT_NE(domain, 0);
  const std::string bearer = "Authorization: Bearer " + token + "\r\n";
  int removed = 0;
  for (const auto& r : AllAtOnce(4, [&] { return b.Raw("DELETE", "/zn/api/v2/domains", bearer); })) {
    if (r.status == 200) {
      ++removed;
    } else {
      // Refused at the token's check, or by the removal that found the domain gone.
      EXPECT_TRUE((r.status == 403 && Key(r) == "error.forbidden") || (r.status == 404 && Key(r) == "error.domain.not.found"))
          << r.status << " " << r.body;
    }
  }
  EXPECT_EQ(removed, 1);
  EXPECT_EQ(b.Int("SELECT count(*) FROM domain WHERE history_time IS NOT NULL AND id = " + std::to_string(domain)), 1);
}

// A phone's app registers twice at once (two starts, a retry): each registration is answered as
// done, for a user the cloud knows and for a VMS login it does not, and one row (and one
// placeholder user) is left.
TEST(VmsAPI, ARegistrationSentSeveralTimesAtOnceIsDoneOnceAndAnsweredAsDoneEachTime) {
  VmsBackend b;
  const auto root = b.Bearer(b.Login(101, "root-web").AccessToken);
  const auto [domain, token] = ConnectOnSiteDomain(b, root, "Twin");
  ASSERT_NE(domain, 0);
  const std::string vms = "Authorization: " + token + "\r\n";
  for (const std::string login : {"root@example.com", "night.guard.vms"}) {
    SCOPED_TRACE(login);
    const std::string phone = "phone-of-" + login;
    const std::string body = R"({"deviceToken":")" + phone + R"(","bundleId":"com.zarnex.app","os":"iOS","vmsLogin":")" +
                             login + R"("})";
    for (const auto& r : AllAtOnce(8, [&] { return b.Do("POST", "/devices", vms, body); })) {
      EXPECT_EQ(r.status, 200) << r.body;
    }
    EXPECT_EQ(b.Int("SELECT count(*) FROM user_device WHERE history_time IS NULL AND device_token = '" + phone + "'"), 1);
  }
  EXPECT_EQ(b.Int("SELECT count(*) FROM users WHERE local_user_info = 'night.guard.vms'"), 1);
}

// A user who deletes his own account, and one an administrator deletes, take their phones with
// them: the installation's pushes reach neither phone any more (a test push to it is answered as
// for a phone never registered), while the phone of a user who stays is still pushed.
TEST(VmsAPI, APhoneOfADeletedUserIsPushedNoMore) {
  VmsBackend b;
  const auto root = b.Bearer(b.Login(101, "root-web").AccessToken);
  const auto [domain, token] = ConnectOnSiteDomain(b, root, "Yard");
  ASSERT_NE(domain, 0);
  const std::string vms = "Authorization: " + token + "\r\n";
  struct Case {
    int64_t id;
    const char* email;
    const char* phone;
    bool self;  // deletes his own account; else the administrator deletes it
  };
  const Case cases[] = {{103, "gus@example.com", "phone-gus", true}, {104, "hal@example.com", "phone-hal", false}};
  auto registration = [](const char* phone, const std::string& login) {
    return std::string(R"({"deviceToken":")") + phone + R"(","bundleId":"com.zarnex.app","os":"iOS","vmsLogin":")" +
           login + R"(","serverId":7})";
  };
  auto testPush = [&](const char* phone) {
    return b.Do("POST", "/notifications/test", vms, std::string(R"({"deviceToken":")") + phone + R"(","serverId":7})");
  };
  for (const auto& c : cases) {
    const std::string id = std::to_string(c.id);
    b.Sql("INSERT INTO users (id, name, surname, password, email, zn_password, locale, create_time) VALUES (" + id +
          ", 'U', '', 'h', '" + c.email + "', '', 'en', now())");
    b.Sql("INSERT INTO direct_policies (policy_id, user_id, domain_id, role_id) SELECT policy_id, " + id +
          ", domain_id, role_id FROM direct_policies WHERE user_id = 101 AND domain_id = " + std::to_string(domain));
    auto registered = b.Do("POST", "/devices", vms, registration(c.phone, c.email));
    ASSERT_EQ(registered.status, 200) << c.email << ": " << registered.body;
    EXPECT_EQ(testPush(c.phone).status, 200) << c.phone;
  }
  ASSERT_EQ(b.Do("POST", "/devices", vms, registration("phone-root", "root@example.com")).status, 200);
  // Root may delete users.
  b.Sql(R"(UPDATE global_roles SET permissions = permissions || '"deleteUsers"=>""' )"
        "WHERE uid = 'aa225a98-d7a6-48be-903b-196a09dfcb7e'");

  for (const auto& c : cases) {
    const std::string id = std::to_string(c.id);
    auto deleted = c.self ? b.Do("DELETE", "/me", b.Bearer(b.Login(c.id, "app").AccessToken))
                          : b.Do("DELETE", "/users/" + id, root);
    ASSERT_EQ(deleted.status, 200) << c.email << ": " << deleted.body;
    EXPECT_EQ(b.Int("SELECT count(*) FROM user_device WHERE history_time IS NULL AND user_id = " + id), 0) << c.email;
    auto pushed = testPush(c.phone);
    EXPECT_EQ(pushed.status, 512) << c.phone << ": " << pushed.body;
    EXPECT_EQ(pushed.body, R"({"description":"device is not subscribed for pushes"})" "\n") << c.phone;
  }
  EXPECT_EQ(testPush("phone-root").status, 200);
}

// The unsubscribe link of an Android push leads to the route that takes the phone off, also when
// the public base address is set with a slash at its end.
TEST(VmsAPI, APushsUnsubscribeLinkTakesThePhoneOffUnderABaseAddressEndingInASlash) {
  VmsBackend b("https://cloud.test/");
  SubjectReader pushes("vms-road-unsubscribe", "reroz.notification.push");
  const auto root = b.Bearer(b.Login(101, "root-web").AccessToken);
  const auto [domain, token] = ConnectOnSiteDomain(b, root, "Quay");
  ASSERT_NE(domain, 0);
  const std::string vms = "Authorization: " + token + "\r\n";
  auto phone = b.Do("POST", "/devices", vms,
                    R"({"deviceToken":"phone-9","bundleId":"com.zarnex.app","os":"Android",)"
                    R"("vmsLogin":"root@example.com","serverId":7})");
  ASSERT_EQ(phone.status, 200) << phone.body;
  auto event = b.Do("POST", "/notifications/event", vms, R"({"title":"Alarm","eventData":{"camera":"Quay"}})");
  ASSERT_EQ(event.status, 200) << event.body;
  auto seen = pushes.Collect([](const std::vector<std::string>& s) { return !s.empty(); });
  ASSERT_FALSE(seen.empty());
  // The FCM message travels as a JSON text inside the push record.
  static const std::regex kLink(R"re(unsubscribeLink\\":\\"([^\\"]+))re");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(seen[0], m, kLink)) << seen[0];
  const std::string link = m[1].str();
  const std::string origin = "https://cloud.test";
  EXPECT_EQ(link.rfind(origin + "/api/v3/zc-backend/notification/unsubscribe?token=", 0), 0u) << link;
  auto off = b.Raw("GET", link.substr(origin.size()));
  EXPECT_EQ(off.status, 200) << link << ": " << off.body;
  EXPECT_EQ(b.Int("SELECT count(*) FROM user_device WHERE history_time IS NULL AND device_token = 'phone-9'"), 0);
}

// An event whose texts are longer than a push may be reaches both kinds of phone all the same:
// its texts are cut, on a character boundary, so that each payload fits in the 4096 bytes that
// APNs and FCM take (APNs refuses a larger one with 413, and the phone would get nothing).
TEST(VmsAPI, AnEventWithLongTextsIsPushedCutToWhatThePhonesTake) {
  VmsBackend b;
  SubjectReader pushes("vms-road-long-pushes", "reroz.notification.push");
  const auto root = b.Bearer(b.Login(101, "root-web").AccessToken);
  const auto [domain, token] = ConnectOnSiteDomain(b, root, "Harbour");
  ASSERT_NE(domain, 0);
  const std::string vms = "Authorization: " + token + "\r\n";
  for (const char* os : {"iOS", "Android"}) {
    auto phone = b.Do("POST", "/devices", vms,
                      fmt::format(R"({{"deviceToken":"phone-{}","bundleId":"com.zarnex.app","os":"{}",)"
                                  R"("vmsLogin":"root@example.com","serverId":7}})",
                                  os, os));
    ASSERT_EQ(phone.status, 200) << os << ": " << phone.body;
  }
  std::string body = "x";
  while (body.size() < 12000) body += "Движение у ворот 🚨 \"<>\" ";
  const std::string event = bj::serialize(bj::object{
      {"title", "Alarm"}, {"body", body}, {"category", "motion"}, {"eventData", bj::object{{"camera", "Gate"}}}});
  auto sent = b.Do("POST", "/notifications/event", vms, event);
  ASSERT_EQ(sent.status, 200) << sent.body;

  auto seen = pushes.Collect([](const std::vector<std::string>& s) { return s.size() >= 2; });
  ASSERT_EQ(seen.size(), 2u);
  std::set<std::string> types;
  for (const auto& record : seen) {
    auto r = bj::parse(record).as_object();
    types.insert(std::string(r.at("NotificationType").as_string()));
    const std::string payload(r.at("Payload").as_string());
    EXPECT_LE(payload.size(), 4096u) << r.at("NotificationType");
    EXPECT_TRUE(utf8::Valid(payload));
    boost::system::error_code ec;
    auto p = bj::parse(payload, ec);
    ASSERT_FALSE(ec) << payload;
    const bj::object& o = p.as_object();
    const std::string_view title = r.at("NotificationType") == "apns"
                                       ? o.at("aps").at("alert").at("title").as_string()
                                       : o.at("data").at("title").as_string();
    EXPECT_EQ(title, "Alarm");
    const std::string_view shown = r.at("NotificationType") == "apns" ? o.at("aps").at("alert").at("body").as_string()
                                                                       : o.at("data").at("body").as_string();
    EXPECT_GT(shown.size(), 500u);
    EXPECT_TRUE(shown.ends_with("…")) << shown;
    EXPECT_NE(shown.find("x"), std::string_view::npos);
  }
  EXPECT_EQ(types, (std::set<std::string>{"apns", "fcm"}));
}

// A VMS's mail reaches its recipient with one sender and one recipient in its headers: a sender
// name with a comma (which, bare, reads as two mailboxes, and mail services refuse a From of two)
// stands in quotes, and so does an address of the installation's that holds quotes of its own.
TEST(VmsAPI, AMailShowsOneSenderAndOneRecipientWhateverTheirNamesHold) {
  MailDelivery delivery("Zarnex, Inc.");
  VmsBackend b;
  const auto root = b.Bearer(b.Login(101, "root-web").AccessToken);
  const auto [domain, token] = ConnectOnSiteDomain(b, root, "Pier");
  ASSERT_NE(domain, 0);
  b.Sql("UPDATE domain SET secret = convert_to('pier secret', 'UTF8') WHERE id = " + std::to_string(domain));
  const std::string secret = b.Secret(domain);
  const std::string marker = "pier" + std::to_string(::getpid()) + "x" + std::to_string(domain);
  const std::string address = "\"" + marker + " gate\"@example.com";
  const std::string addresses = bj::serialize(bj::array{bj::object{{"Email", address}}});
  const std::string subject = "Alarm", body = "Door 3 opened";
  http::Values v;
  v.Add("subj", subject);
  v.Add("body", body);
  v.Add("addresses", addresses);
  v.Add("attachments", "[]");
  v.Add("sign", model::CalculateSign(secret, addresses + "[]" + body + subject));
  auto sent = b.Raw("POST", fmt::format("/domain/{}/simpleSendmail", domain), "", v.Encode(),
                    "application/x-www-form-urlencoded");
  ASSERT_EQ(sent.status, 200) << sent.body;
  EXPECT_EQ(sent.body, R"({"result":"Ok","resultObject":"ok","messageKey":"","statusCode":200})");

  std::vector<std::string> got;
  for (int i = 0; i < 1500 && got.empty(); ++i) {
    std::this_thread::sleep_for(10ms);
    got = SinkMails(marker);
  }
  ASSERT_EQ(got.size(), 1u) << "the mail did not reach the sink";
  auto mail = bj::parse(got[0]).as_object();
  EXPECT_EQ(mail.at("rcpt_tos"), (bj::array{bj::string(address)}));
  const std::string data(mail.at("data").as_string());
  auto header = [&](const std::string& name) {
    const size_t at = data.find("\n" + name + ": ");
    if (at == std::string::npos) return std::string("<none>");
    const size_t from = at + name.size() + 3;
    return data.substr(from, data.find_first_of("\r\n", from) - from);
  };
  EXPECT_EQ(header("From"), "\"Zarnex, Inc.\" <noreply@zarnex.test>") << data;
  EXPECT_EQ(header("To"), "\"\\\"" + marker + " gate\\\"@example.com\" <" + address + ">") << data;
  EXPECT_EQ(header("Subject"), subject) << data;
}

}  // namespace
}  // namespace zc::cloud::main
