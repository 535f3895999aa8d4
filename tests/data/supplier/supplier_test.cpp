// The supplier end to end: its REST surface on loopback, the intake service publishing on a real
// nats-server with JetStream, the recoveries in a real PostgreSQL, and the configuration sync
// service (not part of this program) as a small HTTP peer on loopback.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/http/server.h"
#include "common/http/test_client.h"
#include "data/dictionary/catalog.h"
#include "data/event/events_dto.h"
#include "data/storage/postgres/client.h"
#include "data/supplier/rest/rest.h"
#include "data/writer/service.h"
#include "pg_fixture.h"
#include "data/queue_loopback.h"
#include "support/servers.h"
#include "support/stream_bodies.h"
#include "test_support.h"

namespace zc::data::supplier {
namespace {

using testing::DatabaseURL;
using testing::Exec;
using testing::QueryText;

constexpr std::string_view kTeam = "7c9e6679-7425-40de-944b-e07fc1f90ae7";

std::string Unique(std::string_view base) { return fmt::format("{}{}{}", base, ::getpid(), std::rand() % 100000); }

bool WaitFor(const std::function<bool()>& cond, int ms = 10000) {
  for (int i = 0; i < ms / 10; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return cond();
}

// The shared loopback server, or one of a test's own; the alerts may go to a server of their own
// (so that a test can take it away while the events' server stays).
// The cloud's audit messages may come from a server of their own too.
std::string queue_url_override, alerts_url_override, audit_url_override;
queue::Config QueueConfig() {
  auto c = data::testing::LoopbackQueueConfig();
  if (!queue_url_override.empty()) c.JetStreamURLs = {queue_url_override};
  return c;
}
queue::Config AlertsQueueConfig() {
  auto c = QueueConfig();
  if (!alerts_url_override.empty()) c.JetStreamURLs = {alerts_url_override};
  return c;
}
queue::Config AuditQueueConfig() {
  auto c = QueueConfig();
  if (!audit_url_override.empty()) c.JetStreamURLs = {audit_url_override};
  return c;
}

// Everything published on one subject.
struct Collector {
  std::unique_ptr<queue::Client> client;
  std::mutex mu;
  std::vector<event::EventsDTO> got;
  explicit Collector(const std::string& subject, const queue::Config& config = QueueConfig()) {
    auto c = config.NewClient(Unique("collector"), subject, false);
    EXPECT_TRUE(c) << c.error().Message();
    client = std::move(*c);
    EXPECT_FALSE(client->Subscribe(Context(), 10, [this](const Context&, std::string_view body) {
      auto dto = event::ParseEventsDTO(body);
      EXPECT_TRUE(dto) << body;
      std::lock_guard lock(mu);
      if (dto) got.push_back(std::move(*dto));
      return Error();
    }));
  }
  ~Collector() { (void)client->Unsubscribe(); }
  size_t Count() {
    std::lock_guard lock(mu);
    return got.size();
  }
};

// The configuration sync service's cameras of domain 7; domain 13 fails.
struct ConfigSyncPeer {
  std::atomic<int> calls{0};
  std::unique_ptr<http::Server> server;
  std::thread thread;
  ConfigSyncPeer() {
    server = std::make_unique<http::Server>(
        [this](http::ResponseWriter& w, http::Request& r) {
          ++calls;
          if (r.path != "/api/v1/configsync/internal/cameras" || r.Query().Get("include") != "groups") {
            w.WriteHeader(404);
            return;
          }
          if (r.Query().Get("domainId") != "7") {
            w.WriteHeader(500);
            return;
          }
          w.Header().Set("Content-Type", "application/json");
          (void)w.Write(R"([{"accessPoint":"hosts/5f3a","displayId":"12","displayName":"3.Entrance",)"
                        R"("groups":[{"groupId":"g1","groupName":"Hall"},{"groupId":"g2","groupName":"Gate"}]},)"
                        R"({"accessPoint":"","displayId":"13"}])");
        },
        http::ServerOptions{.addr = "127.0.0.1:0", .event_loops = 1});
    EXPECT_FALSE(server->Listen());
    thread = std::thread([this] { (void)server->Serve(); });
  }
  ~ConfigSyncPeer() {
    server->Close();
    thread.join();
  }
};

struct Fixture {
  std::string events_subject = Unique("zd.events.t");
  std::string alerts_subject = Unique("zd.vms.alerts.t");
  std::string audit_subject = Unique("zd.reroz.audit.t");
  std::shared_ptr<metrics::Registry> registry = std::make_shared<metrics::Registry>();
  std::shared_ptr<middleware::MetricsRegistry> req = std::make_shared<middleware::MetricsRegistry>(registry, "supplier");
  ConfigSyncPeer peer;
  std::unique_ptr<Collector> events, alerts;
  std::shared_ptr<Service> service;
  std::shared_ptr<http::Router> router;
  std::unique_ptr<http::Server> server;
  std::thread thread;

  // audit_client, when given, makes the client of the audit messages for the audit subject.
  using AuditClient = std::function<std::shared_ptr<queue::Client>(const std::string& subject)>;
  // column_types, when given, is what every push is checked against (kept for kept).
  explicit Fixture(std::chrono::milliseconds publish_limit = std::chrono::seconds(15), const AuditClient& audit_client = {},
                   ColumnTypesSource column_types = {}, std::chrono::milliseconds kept = std::chrono::seconds(10)) {
    auto md = db::ConnectWithPool(DatabaseURL(), std::nullopt);
    EXPECT_TRUE(md);
    auto repo = std::make_shared<recovery::PostgresRepository>(*md);
    EXPECT_FALSE(repo->Migrate());
    Collaborators c;
    auto pub = QueueConfig().NewClient("zd-supplier", events_subject, false);
    auto apub = AlertsQueueConfig().NewClient("zd-supplier", alerts_subject, false);
    EXPECT_TRUE(pub && apub);
    c.eventsPub = PublisherOf(std::shared_ptr<queue::Client>(std::move(*pub)));
    c.rerozPub = PublisherOf(std::shared_ptr<queue::Client>(std::move(*apub)));
    auto cs = client::ConfigSyncRestClient::New("http://" + std::string(peer.server->Addr()));
    EXPECT_TRUE(cs);
    c.configSync = ConfigSyncOf(*cs);
    c.metrics = std::make_shared<Metrics>(*registry);
    if (audit_client) {
      c.auditEventsSub = SubscriberOf(audit_client(audit_subject));
    } else {
      auto audit = AuditQueueConfig().NewClient("zd-supplier", audit_subject, false);
      EXPECT_TRUE(audit);
      c.auditEventsSub = SubscriberOf(std::shared_ptr<queue::Client>(std::move(*audit)));
    }
    c.publishLimit = publish_limit;
    c.columnTypes = std::move(column_types);
    c.columnTypesKept = kept;
    c.authByUserID = [](int64_t user) -> Result<auth::ZarnexDataClaims> {
      if (user != 77) return Fail(NewError("getAuthClaimsUnauthorized"));
      auth::ZarnexDataClaims claims;
      claims.TeamID = "team-of-77";
      return claims;
    };
    service = std::make_shared<Service>(std::move(c));
    EXPECT_FALSE(service->Start());
    events = std::make_unique<Collector>(events_subject);
    alerts = std::make_unique<Collector>(alerts_subject, AlertsQueueConfig());
    rest::HandlerOptions o;
    o.auth_by_token = [](const Context&, std::string_view token) -> Result<auth::ZarnexDataClaims> {
      if (token == "Bearer user") {
        // A user's token: his team and his domains, but no one domain of its own.
        auth::ZarnexDataClaims claims;
        claims.TeamID = std::string(kTeam);
        claims.TeamRerozID = 5;
        claims.UserRerozID = 9;
        claims.Domains = {7, 8};
        claims.TokenType = "user";
        return claims;
      }
      if (token == "Bearer loader-8") {
        // The loader of another site of the team.
        auth::ZarnexDataClaims claims;
        claims.TeamID = std::string(kTeam);
        claims.TeamRerozID = 5;
        claims.DomainID = 8;
        claims.UserRerozID = 9;
        return claims;
      }
      if (token == "Bearer site-11" || token == "Bearer site-12") {
        // A site's own domain token, as the analytics back end tells it: the domain, and the
        // all-zero team that every domain token carries.
        auth::ZarnexDataClaims claims;
        claims.TeamID = "00000000-0000-0000-0000-000000000000";
        claims.DomainID = token.ends_with("11") ? 11 : 12;
        claims.TeamRerozID = claims.UserRerozID = 9;
        claims.TokenType = "domainToken";
        return claims;
      }
      if (token != "Bearer loader") {
        return Fail(Errorf("get auth claims from backend: {}: [GET /secured/auth/zarnexnet][401] refused", auth::ErrRefused()));
      }
      auth::ZarnexDataClaims claims;
      claims.TeamID = std::string(kTeam);
      claims.TeamRerozID = 5;
      claims.DomainID = 7;
      claims.UserRerozID = 9;
      return claims;
    };
    router = rest::NewHandler(service, std::make_shared<recovery::Service>(repo), o, req, req->Handler());
    server = std::make_unique<http::Server>(*router, http::ServerOptions{.addr = "127.0.0.1:0", .event_loops = 1});
    EXPECT_FALSE(server->Listen());
    thread = std::thread([this] { (void)server->Serve(); });
  }
  ~Fixture() {
    server->Close();
    thread.join();
    EXPECT_FALSE(service->Stop());
  }
  http::testing::Response Do(std::string_view method, std::string_view path, std::string_view body = "",
                             std::string_view auth = "Authorization: Bearer loader\r\n") {
    std::string raw = std::string(method) + " /api/v1/data" + std::string(path) + " HTTP/1.1\r\nHost: t\r\n" +
                      std::string(auth) + "Connection: close\r\n";
    if (!body.empty()) raw += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    return http::testing::RoundTrip(server->Port(), raw + "\r\n" + std::string(body));
  }
  std::string Exposition() { return Do("GET", "/metrics").body; }
};

std::string Text(const loose::Object& o, const std::string& k);

// The message whose first event holds value under key (messages may arrive in any order).
const event::EventsDTO& Find(Collector& c, const std::string& key, const std::string& value) {
  std::lock_guard lock(c.mu);
  for (const auto& dto : c.got) {
    if (!dto.Events.empty() && Text(dto.Events.front(), key) == value) return dto;
  }
  static const event::EventsDTO kNone;
  ADD_FAILURE() << "no message with " << key << " = " << value;
  return kNone;
}

std::string Text(const loose::Object& o, const std::string& k) {
  auto it = o.Members().find(k);
  if (it == o.Members().end()) return "<absent>";
  if (auto s = it->second.As<std::string>()) return *s;
  return it->second.DefaultText();
}

TEST(Supplier, APushPublishesItsAlertsFirstThenEverything) {
  Fixture f;
  auto r = f.Do("POST", "/any/push",
                R"([{"type":"alert","server_id":"s","camera_id":"hosts/5f3a","time_utc":"2024-05-10T12:00:00"},)"
                R"({"type":"detector","detector_type":"x","camera_id":"9","camera_name":"4.Yard"},)"
                R"({"type":"alert_state","server_id":"s"},{"type":"detector","detector_type":"y"}])");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, "");
  ASSERT_TRUE(WaitFor([&] { return f.events->Count() == 1 && f.alerts->Count() == 1; }));
  const auto& alerts = f.alerts->got.front();
  ASSERT_EQ(alerts.Events.size(), 1u);
  EXPECT_EQ(Text(alerts.Events[0], "type"), "alert");
  const auto& all = f.events->got.front();  // the only message so far
  EXPECT_EQ(all.TeamID, kTeam);
  EXPECT_EQ(all.TeamRerozID, 5);
  EXPECT_EQ(all.DomainID, 7);
  EXPECT_EQ(all.AccountNumber, "");
  ASSERT_EQ(all.Events.size(), 4u);
  // The known camera gets its display data (groups joined by the unit separator); the others the
  // default group and their own names.
  const auto& a = all.Events[0];
  EXPECT_EQ(Text(a, "camera_id"), "5f3a");
  EXPECT_EQ(Text(a, "camera_display_id"), "12");
  EXPECT_EQ(Text(a, "camera_name"), "Entrance");
  EXPECT_EQ(Text(a, "camera_group_id"), "g1\x1fg2");
  EXPECT_EQ(Text(a, "camera_group_name"), "Hall\x1fGate");
  EXPECT_EQ(Text(a, "time_utc_full"), "2024-05-10T12:00:00");
  EXPECT_EQ(Text(all.Events[1], "camera_name"), "Yard");
  EXPECT_EQ(Text(all.Events[1], "camera_group_id"), std::string(kDefaultCameraGroupID));
  EXPECT_EQ(Text(all.Events[3], "camera_group_id"), std::string(kDefaultCameraGroupID));
  EXPECT_EQ(Text(all.Events[3], "time_utc_full"), "");
  // A second push of the domain is served from the cached camera list.
  ASSERT_EQ(f.Do("POST", "/any/push", R"([{"type":"detector","detector_type":"x"}])").status, 200);
  ASSERT_TRUE(WaitFor([&] { return f.events->Count() == 2; }));
  EXPECT_EQ(f.alerts->Count(), 1u);
  EXPECT_EQ(f.peer.calls.load(), 1);
  auto m = f.Exposition();
  EXPECT_NE(m.find("supplier_events_processed_total 5"), std::string::npos) << m;
  EXPECT_NE(m.find("supplier_dto_total 2"), std::string::npos);
  EXPECT_NE(m.find("supplier_errors_total 0"), std::string::npos);
  EXPECT_NE(m.find("supplier_queue_connection_losses_total 0"), std::string::npos);
}

// An older loader names the camera inside its event's source: once the event is in the second
// schema, its camera is found as a newer loader's is, and its id and name take the same form.
TEST(Supplier, AFirstSchemaEventGetsItsCamerasData) {
  Fixture f;
  auto r = f.Do("POST", "/any/push",
                R"([{"type":"detector","source":{"server":{"id":"s"},"video":{"id":"hosts/5f3a","name":"1.Old"}},)"
                R"("event":{"detector":{"type":{"id":"People"}}}},)"
                R"({"type":"alert","source":{"server":{"id":"s"},"video":{"id":"hosts/77","name":"2.Dock"}}},)"
                R"({"type":"detector","detector_type":"x","camera_id":"hosts/5f3a"}])");
  ASSERT_EQ(r.status, 200) << r.body;
  ASSERT_TRUE(WaitFor([&] { return f.events->Count() == 1; }));
  const auto& all = f.events->got.front();
  ASSERT_EQ(all.Events.size(), 3u);
  struct Want {
    size_t event;
    const char* key;
    std::string value;
  } wants[] = {
      {0, "camera_id", "5f3a"},
      {0, "camera_display_id", "12"},
      {0, "camera_name", "Entrance"},
      {0, "camera_group_id", "g1\x1fg2"},
      {0, "camera_group_name", "Hall\x1fGate"},
      // A camera the configuration does not know keeps its own name, in its display form.
      {1, "camera_id", "77"},
      {1, "camera_name", "Dock"},
      {1, "camera_group_id", std::string(kDefaultCameraGroupID)},
      // The same camera named by a newer loader.
      {2, "camera_id", "5f3a"},
      {2, "camera_display_id", "12"},
  };
  for (const auto& w : wants) {
    EXPECT_EQ(Text(all.Events[w.event], w.key), w.value) << w.event << " " << w.key << ": " << *all.Events[w.event].JSON();
  }
}

TEST(Supplier, BadPushesAreRefusedBeforeAnythingIsPublished) {
  Fixture f;
  std::string long_key = R"([{")";
  for (int i = 0; i < 100000; ++i) long_key += "a_";
  long_key += R"(":1}])";
  struct Case {
    const char* path;
    const char* body;
    std::string_view auth;
    int status;
    const char* answer;
  } cases[] = {
      {"/any/push", "[]", "Authorization: Bearer loader\r\n", 400, R"({"message":"at least one event should be specified"})"},
      {"/any/push", "null", "Authorization: Bearer loader\r\n", 400, "at least one event should be specified"},
      {"/any/push", "", "Authorization: Bearer loader\r\n", 422, "events in body is required"},
      {"/any/push", R"([{"a":1},5])", "Authorization: Bearer loader\r\n", 400, "event at invalid format supplied"},
      {"/any/push", R"([{"a":1}])", "", 401, "unauthenticated for invalid credentials"},
      {"/any/push", R"([{"a":1}])", "Authorization: other\r\n", 401,
       R"({"code":401,"message":"unauthenticated for invalid credentials"})"},
      {"/push/status", "null", "Authorization: Bearer loader\r\n", 400, "no status in parameters"},
      {"/push/status", "[1]", "Authorization: Bearer loader\r\n", 400, "status event at invalid format supplied"},
      // A status that cannot be taken is the caller's to mend: the answer names what it lacks.
      {"/push/status", R"({"status":"real","event_id":"abc"})", "Authorization: Bearer loader\r\n", 400,
       R"({"message":"invalid event: event id absent"})"},
      {"/push/status", "{}", "Authorization: Bearer loader\r\n", 400, R"({"message":"invalid event: status absent"})"},
      {"/any/push/psim", R"([{"cameraId":1}])", "Authorization: Bearer loader\r\n", 400,
       "invalid field name 'cameraId': must be snake_case"},
      // An event that cannot be taken refuses the batch: a success never hides a dropped event.
      {"/any/push/psim", R"([{"region_name":"r"}])", "Authorization: Bearer loader\r\n", 400,
       R"({"message":"invalid event: PSIM event 0: event type absent"})"},
      {"/any/push/psim", R"([{"a_":1}])", "Authorization: Bearer loader\r\n", 400, "must be snake_case"},
      {"/any/push/psim", R"([{"a__b":1}])", "Authorization: Bearer loader\r\n", 400, "must be snake_case"},
      {"/any/push/psim", R"([{"_a":1}])", "Authorization: Bearer loader\r\n", 400, "must be snake_case"},
      // A long key is checked without running out of stack.
      {"/any/push/psim", long_key.c_str(), "Authorization: Bearer loader\r\n", 400, "must be snake_case"},
      // A user's token names no domain: its events would be filed where no query finds them.
      {"/any/push", R"([{"type":"detector"}])", "Authorization: Bearer user\r\n", 400,
       "events are pushed with a domain's token: this token names no domain"},
      {"/any/push/psim", R"([{"event_type":"x"}])", "Authorization: Bearer user\r\n", 400, "names no domain"},
      {"/push/status", R"({"status":"real"})", "Authorization: Bearer user\r\n", 400, "names no domain"},
  };
  for (const auto& c : cases) {
    auto r = f.Do("POST", c.path, c.body, c.auth);
    EXPECT_EQ(r.status, c.status) << c.path << " " << c.body << ": " << r.body;
    EXPECT_NE(r.body.find(c.answer), std::string::npos) << c.path << " " << c.body << ": " << r.body;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(f.events->Count(), 0u);
  EXPECT_EQ(f.alerts->Count(), 0u);
}

// A push is answered 200 only once the queue has stored its events: one larger than the queue
// takes is refused before anything is published, and one that cannot reach the queue is answered
// 503 with Retry-After, to be pushed again.
TEST(Supplier, APushIsAnsweredOnlyOnceTheQueueHasIt) {
  zc::queue::testing::NatsServerProcess nats;
  ASSERT_TRUE(nats.Start());
  queue_url_override = nats.URL();
  {
    Fixture f(std::chrono::milliseconds(1500));
    std::string big(1500 * 1024, 'x');  // the server takes 1 MB
    auto r = f.Do("POST", "/any/push", R"([{"type":"alert","note":")" + big + R"("},{"type":"detector"}])");
    EXPECT_EQ(r.status, 413) << r.body.substr(0, 200);
    EXPECT_EQ(r.body, "{\"message\":\"events too large for the queue\"}\n");
    r = f.Do("POST", "/any/push/psim", R"([{"big":")" + big + R"("}])");
    EXPECT_EQ(r.status, 400);  // refused for its missing keys before its size matters

    ASSERT_EQ(f.Do("POST", "/any/push", R"([{"type":"detector","seq":1}])").status, 200);
    nats.Stop();
    const auto start = std::chrono::steady_clock::now();
    r = f.Do("POST", "/any/push", R"([{"type":"detector","seq":2}])");
    EXPECT_EQ(r.status, 503) << r.body;
    EXPECT_EQ(r.body, "{\"message\":\"the queue cannot take events now: push them again shortly\"}\n");
    EXPECT_EQ(r.Get("retry-after"), "1");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    r = f.Do("POST", "/push/status", R"({"status":"real","event_id":"6F9619FF-8B86-D011-B42D-00C04FC964FF"})");
    EXPECT_EQ(r.status, 503) << r.body;
    EXPECT_EQ(r.Get("retry-after"), "1");
    r = f.Do("POST", "/any/push/psim",
             R"([{"event_type":"door","server_id":"s","object_id":"o","object_name":"n","object_type":"t",)"
             R"("operator_id":"op","operator_name":"on","region_id":"r","region_name":"rn",)"
             R"("datetime":"2024-05-10T15:00:00","time_utc":"2024-05-10T12:00:00.5","comment":"",)"
             R"("user_param_zone":"z","user_param":"no","team__id":"t"}])");
    EXPECT_EQ(r.status, 503) << r.body;
    // Not ready while the connections are down; the liveness answer stays.
    r = f.Do("GET", "/ready", "", "");
    EXPECT_EQ(r.status, 503);
    EXPECT_NE(r.body.find(R"({"message":"queue connection down: test-host-zd-supplier)"), std::string::npos) << r.body;
    EXPECT_EQ(f.Do("GET", "/heartbeat", "", "").status, 200);
    const auto gauge = f.Exposition();
    EXPECT_NE(gauge.find("supplier_queue_connections_down "), std::string::npos) << gauge;
    EXPECT_EQ(gauge.find("supplier_queue_connections_down 0"), std::string::npos) << gauge;
    ASSERT_TRUE(nats.Start());
    ASSERT_TRUE(WaitFor([&] { return f.Do("POST", "/any/push", R"([{"type":"detector","seq":3}])").status == 200; },
                        20000));
    // What the queue took is delivered (the push answered 503 may come too: the client may have
    // sent it when the server came back, and its pusher sends it again).
    std::set<std::string> seqs;
    EXPECT_TRUE(WaitFor([&] {
      std::lock_guard lock(f.events->mu);
      for (const auto& dto : f.events->got) seqs.insert(Text(dto.Events.at(0), "seq"));
      return seqs.contains("1") && seqs.contains("3");
    })) << seqs.size();
    EXPECT_TRUE(WaitFor([&] { return f.Do("GET", "/ready", "", "").status == 200; }, 20000));
    auto m = f.Exposition();
    // The push too large, the PSIM batch refused, the push and the status while the queue was down,
    // and any push tried while the connection was coming back.
    const auto at = m.find("\nsupplier_errors_total ");
    ASSERT_NE(at, std::string::npos) << m;
    EXPECT_GE(std::stoi(m.substr(at + 23)), 4) << m;
  }
  queue_url_override.clear();
}

// Every event takes some bytes of the record the queue is to carry, however little it holds: a
// push of more events than the queue's largest message could ever hold is refused before any of
// them is converted or given its camera's data, and nothing is published.
TEST(Supplier, APushOfMoreEventsThanTheQueueCouldCarryIsRefusedBeforeTheyAreWorkedOn) {
  Fixture f;
  std::string many = "[{}";
  for (int i = 1; i < 60000; ++i) many += ",{}";  // 60,000 events of at least 21 bytes each: over 1 MB
  many += "]";
  struct Case {
    const char* path;
  } cases[] = {{"/any/push"}, {"/any/push/psim"}};
  for (const auto& c : cases) {
    auto r = f.Do("POST", c.path, many);
    EXPECT_EQ(r.status, 413) << c.path << ": " << r.body.substr(0, 200);
    EXPECT_EQ(r.body, "{\"message\":\"events too large for the queue\"}\n") << c.path;
  }
  EXPECT_EQ(f.peer.calls.load(), 0);
  // A push the queue can carry is taken as before.
  ASSERT_EQ(f.Do("POST", "/any/push", R"([{},{}])").status, 200);
  ASSERT_TRUE(WaitFor([&] { return f.events->Count() == 1; }));
  EXPECT_EQ(f.events->got.front().Events.size(), 2u);
}

// A queue whose store is full (JetStream's file store at its cap, as on a full disk): every push
// is answered 200 only once the queue has stored it, one the queue refuses is a 5xx, and every
// push answered 200 is delivered, also once the store has room again after a restart.
TEST(Supplier, APushTheFullQueueRefusesIsNotAcknowledged) {
  zc::queue::testing::NatsServerProcess nats;
  nats.LimitFileStore(256 * 1024);
  ASSERT_TRUE(nats.Start());
  queue_url_override = nats.URL();
  {
    Fixture f(std::chrono::milliseconds(3000));
    const std::string pad(8 * 1024, 'p');
    std::set<std::string> acknowledged;
    int refused = 0, seq = 0;
    // Until the store has refused a few in a row; the cap bounds how many it takes.
    for (; seq < 200 && refused < 3; ++seq) {
      auto r = f.Do("POST", "/any/push", fmt::format(R"([{{"type":"detector","seq":"{}","pad":"{}"}}])", seq, pad));
      if (r.status == 200) {
        acknowledged.insert(std::to_string(seq));
        refused = 0;
        continue;
      }
      EXPECT_GE(r.status, 500) << seq << ": " << r.body;
      EXPECT_LT(r.status, 600) << seq;
      ++refused;
    }
    ASSERT_EQ(refused, 3) << "the store never filled";
    ASSERT_FALSE(acknowledged.empty());

    // Room again: the server restarted with a larger store.
    nats.Stop();
    nats.LimitFileStore(0);
    ASSERT_TRUE(nats.Start());
    ASSERT_TRUE(WaitFor([&] { return f.Do("POST", "/any/push", R"([{"type":"detector","seq":"after"}])").status == 200; },
                        20000));
    acknowledged.insert("after");
    std::set<std::string> seqs;
    EXPECT_TRUE(WaitFor([&] {
      std::lock_guard lock(f.events->mu);
      for (const auto& dto : f.events->got) seqs.insert(Text(dto.Events.at(0), "seq"));
      return std::includes(seqs.begin(), seqs.end(), acknowledged.begin(), acknowledged.end());
    })) << "acknowledged " << acknowledged.size() << ", delivered " << seqs.size();
  }
  queue_url_override.clear();
}

// The "seq" (or another key's value) of the first event of each message of subject the server at
// url holds, in the stream's order: at least `at_least` of them, and any copy too many.
std::vector<std::string> FirstSeqs(const std::string& url, const std::string& subject, size_t at_least,
                                   const std::string& key = "seq") {
  std::vector<std::string> seqs;
  for (const auto& body : zc::testing::StreamBodies(url, subject, at_least)) {
    auto dto = event::ParseEventsDTO(body);
    EXPECT_TRUE(dto && !dto->Events.empty()) << body;
    if (dto && !dto->Events.empty()) seqs.push_back(Text(dto->Events.front(), key));
  }
  return seqs;
}

// A push answered 200 whose alerts the queue could not take then (the alerts' server stopped, or
// frozen with its connections open, while the events' server took the push): the alerts reach
// their stream once the server is back, each once, also when the attempt that failed reached the
// frozen server after all.
TEST(Supplier, TheAlertsOfAnAnsweredPushArriveOnceTheirQueueIsBack) {
  zc::queue::testing::NatsServerProcess alerts_nats;
  ASSERT_TRUE(alerts_nats.Start());
  alerts_url_override = alerts_nats.URL();
  {
    Fixture f(std::chrono::milliseconds(1500));
    auto push = [&](const std::string& seq) {
      auto r = f.Do("POST", "/any/push",
                    fmt::format(R"([{{"type":"alert","seq":"{0}"}},{{"type":"detector","seq":"{0}"}}])", seq));
      EXPECT_EQ(r.status, 200) << seq << ": " << r.body;
    };
    // With the server there: the stream is made.
    push("up");
    std::vector<std::string> pushed = {"up"};
    const auto outages = zc::testing::StopAndFreeze(alerts_nats);
    for (const auto& away : outages) {
      SCOPED_TRACE(away.how);
      away.leave();
      push(away.how);
      pushed.push_back(away.how);
      away.back();
      // Each outage on its own: what was kept is with the server before the next.
      ASSERT_EQ(FirstSeqs(alerts_nats.URL(), f.alerts_subject, pushed.size()), pushed);
    }
    // Every push's events went to their own server as they came.
    EXPECT_TRUE(WaitFor([&] { return f.events->Count() == pushed.size(); }));
    const auto m = f.Exposition();
    EXPECT_NE(m.find("supplier_errors_total 2"), std::string::npos) << m;
  }
  alerts_url_override.clear();
}

// A push that failed (its events' server away) is sent again by its pusher, alerts and all, until
// it is answered 200: the alerts, which their own server took each time, are in their stream once.
TEST(Supplier, APushSentAgainAfterItFailedGivesItsAlertsOnce) {
  zc::queue::testing::NatsServerProcess events_nats, alerts_nats;
  ASSERT_TRUE(events_nats.Start());
  ASSERT_TRUE(alerts_nats.Start());
  queue_url_override = events_nats.URL();
  alerts_url_override = alerts_nats.URL();
  {
    Fixture f(std::chrono::milliseconds(1500));
    auto body = [](const std::string& seq) {
      return fmt::format(R"([{{"type":"alert","seq":"{0}","camera_id":"5f3a"}},{{"type":"alert","seq":"{0}-2"}},)"
                         R"({{"type":"detector","seq":"{0}"}}])",
                         seq);
    };
    ASSERT_EQ(f.Do("POST", "/any/push", body("up")).status, 200);
    std::vector<std::string> pushed = {"up"};
    const auto outages = zc::testing::StopAndFreeze(events_nats);
    for (const auto& away : outages) {
      SCOPED_TRACE(away.how);
      away.leave();
      auto r = f.Do("POST", "/any/push", body(away.how));
      EXPECT_GE(r.status, 500) << r.body;
      away.back();
      // The pusher's resends, until one is answered 200.
      EXPECT_TRUE(WaitFor([&] { return f.Do("POST", "/any/push", body(away.how)).status == 200; }, 20000));
      pushed.push_back(away.how);
      ASSERT_EQ(FirstSeqs(alerts_nats.URL(), f.alerts_subject, pushed.size()), pushed);
    }
    // Another push with alerts of their own is not taken for one sent again.
    ASSERT_EQ(f.Do("POST", "/any/push", body("other")).status, 200);
    pushed.push_back("other");
    EXPECT_EQ(FirstSeqs(alerts_nats.URL(), f.alerts_subject, pushed.size()), pushed);
  }
  queue_url_override.clear();
  alerts_url_override.clear();
}

// A push that failed as the queue took its events but its acknowledgement did not come (the
// events' server frozen with the push in its socket, or stopped before it) is sent again by its
// pusher until it is answered 200: its events are in their stream once, which is what the writer
// stores. So for VMS events and for PSIM events (whose records get ids of their own at each
// push). Pushes that differ from one before only in their site or in one value of one event are
// not taken for one sent again.
TEST(Supplier, APushSentAgainAfterItFailedGivesItsEventsOnce) {
  struct Route {
    const char* path;
    std::function<std::string(const std::string& seq, const std::string& time)> body;
    std::string seq_key;  // where the record has the pushed "seq"
  };
  const std::vector<Route> routes = {
      {"/any/push",
       [](const std::string& seq, const std::string& time) {
         return fmt::format(R"([{{"type":"detector","seq":"{0}","camera_id":"5f3a","time_utc":"{1}"}},)"
                            R"({{"type":"alert","seq":"{0}-2"}}])",
                            seq, time);
       },
       "seq"},
      {"/any/push/psim",
       [](const std::string& seq, const std::string& time) {
         const std::string psim = fmt::format(
             R"({{"event_type":"door","server_id":"s","object_id":"o","object_name":"n","object_type":"t",)"
             R"("operator_id":"op","operator_name":"on","region_id":"r","region_name":"rn",)"
             R"("datetime":"2024-05-10T15:00:00","time_utc":"{1}","user_param_seq":"{0}"}})",
             seq, time);
         return "[" + psim + "," + psim + "]";
       },
       "user_param_seq"},
  };
  for (const auto& route : routes) {
    SCOPED_TRACE(route.path);
    zc::queue::testing::NatsServerProcess events_nats;
    ASSERT_TRUE(events_nats.Start());
    queue_url_override = events_nats.URL();
    {
      Fixture f(std::chrono::milliseconds(1500));
      auto body = [&](const std::string& seq, const std::string& time = "2024-05-10T12:00:00") {
        return route.body(seq, time);
      };
      auto seqs = [&](size_t at_least) { return FirstSeqs(events_nats.URL(), f.events_subject, at_least, route.seq_key); };
      ASSERT_EQ(f.Do("POST", route.path, body("up")).status, 200);
      std::vector<std::string> pushed = {"up"};
      const auto outages = zc::testing::StopAndFreeze(events_nats);
      for (const auto& away : outages) {
        SCOPED_TRACE(away.how);
        away.leave();
        auto r = f.Do("POST", route.path, body(away.how));
        EXPECT_GE(r.status, 500) << r.body;
        away.back();
        // The pusher's resends, until one is answered 200.
        EXPECT_TRUE(WaitFor([&] { return f.Do("POST", route.path, body(away.how)).status == 200; }, 20000));
        pushed.push_back(away.how);
        ASSERT_EQ(seqs(pushed.size()), pushed);
      }
      struct Other {
        const char* what;
        std::string body, auth;
      };
      const std::vector<Other> others = {
          {"the same push of another site", body("frozen"), "Authorization: Bearer loader-8\r\n"},
          {"the same push but for one value", body("frozen", "2024-05-10T12:00:01"), "Authorization: Bearer loader\r\n"},
      };
      for (const auto& other : others) {
        SCOPED_TRACE(other.what);
        ASSERT_EQ(f.Do("POST", route.path, other.body, other.auth).status, 200);
        pushed.push_back("frozen");
        EXPECT_EQ(seqs(pushed.size()), pushed);
      }
    }
    queue_url_override.clear();
  }
}

TEST(Supplier, StatusesAndPsimEvents) {
  Fixture f;
  ASSERT_EQ(f.Do("POST", "/push/status", R"({"status":"fake","event_id":"{6F9619FF-8B86-D011-B42D-00C04FC964FF}","x":1})").status,
            200);
  const std::string psim = R"({"event_type":"door","server_id":"s","object_id":"o","object_name":"n","object_type":"t",)"
                           R"("operator_id":"op","operator_name":"on","region_id":"r","region_name":"rn",)"
                           R"("datetime":"2024-05-10T15:00:00","time_utc":"2024-05-10T12:00:00.5","comment":"",)"
                           R"("user_param_zone":"z","user_param":"no","team__id":"t"})";
  auto refused = f.Do("POST", "/any/push/psim",
                      "[" + psim + "," + R"({"event_type":"door","server_id":"s"})" + "," + psim + "]");
  EXPECT_EQ(refused.status, 400) << refused.body;
  EXPECT_NE(refused.body.find("invalid event: PSIM event 1: object id absent"), std::string::npos) << refused.body;
  auto r = f.Do("POST", "/any/push/psim", "[" + psim + "," + psim + "]");
  ASSERT_EQ(r.status, 200) << r.body;
  ASSERT_TRUE(WaitFor([&] { return f.events->Count() == 2; }));
  const auto& status = Find(*f.events, "type", "status").Events.at(0);
  EXPECT_EQ(Text(status, "type"), "status");
  EXPECT_EQ(Text(status, "status"), "fake");
  EXPECT_EQ(Text(status, "event_id"), "{6F9619FF-8B86-D011-B42D-00C04FC964FF}");
  EXPECT_EQ(Text(status, "comment"), "");
  EXPECT_EQ(Text(status, "user_name"), "");
  EXPECT_EQ(Text(status, "x"), "<absent>");
  EXPECT_EQ(Text(status, "time_utc_full"), "<absent>");
  const auto& batch = Find(*f.events, "type", "psim").Events;
  ASSERT_EQ(batch.size(), 2u);
  EXPECT_EQ(Text(batch[0], "type"), "psim");
  EXPECT_EQ(Text(batch[0], "user_reroz_id"), "9");
  EXPECT_EQ(Text(batch[0], "user_param_zone"), "z");
  EXPECT_EQ(Text(batch[0], "user_param"), "<absent>");
  EXPECT_EQ(Text(batch[0], "comments"), "<absent>");
  EXPECT_EQ(Text(batch[0], "time_utc_full"), "2024-05-10T12:00:00.5");
  EXPECT_EQ(Text(batch[0], "hour"), "15");
  auto m = f.Exposition();
  EXPECT_NE(m.find("supplier_events_processed_total 3"), std::string::npos) << m;
  EXPECT_NE(m.find("supplier_errors_total 1"), std::string::npos) << m;
}

// The writer's side of the pushes: event tables in this test's PostgreSQL (the columns the tests
// use, of the types the event schema gives them there; keys without a column are skipped), their
// column types read from its catalog as zarnexdata reads them, and a writer that stores what the
// supplier publishes.
struct EventTables {
  std::shared_ptr<storage::postgres::Client> store;
  std::unique_ptr<dictionary::CatalogColumns> catalog;
  std::atomic<bool> away{false};  // the catalog cannot be read
  std::atomic<bool> frozen{false};  // the catalog does not answer: a read waits out its context
  std::atomic<int> reads{0};
  std::unique_ptr<writer::Service> writer;

  struct Dictionary final : writer::DictionaryClient {
    explicit Dictionary(EventTables& t) : tables(t) {}
    Result<storage::datatype::StorageColumnsTypes> GetSchemaColumns() override {
      return tables.catalog->GetSchemaColumns();
    }
    EventTables& tables;
  };
  struct NoMetrics final : writer::MetricsRegisterer {
    void RegisterBatchProcessingDuration(const Error&, std::chrono::nanoseconds) override {}
    void RegisterError() override {}
    void RegisterEvent() override {}
  };

  EventTables() {
    Exec("DROP TABLE IF EXISTS events, alerts, statuses, psim_events");
    Exec("CREATE TABLE events (type text, id uuid, seq bigint, time_utc timestamp, time_utc_full timestamp, "
         "domain__id bigint, team__id uuid, detector_type text, detector_face_age integer)");
    Exec("CREATE TABLE alerts (type text, seq bigint, server_id text, time_utc timestamp, time_utc_full timestamp, "
         "domain__id bigint, team__id uuid)");
    Exec("CREATE TABLE statuses (status text, comment text, event_id uuid, user_name text, domain__id bigint, "
         "type text, time_utc timestamp, team__id uuid, id uuid)");
    // A PSIM field the site added, an integer.
    Exec("CREATE TABLE psim_events (type text, id uuid, time_utc timestamp, time_utc_full timestamp, "
         "domain__id bigint, team__id uuid, event_type text, week smallint, user_reroz_id bigint, "
         "user_param_floor integer)");
    auto s = storage::postgres::NewEventsStorageClientWithPool(DatabaseURL(), "", 0, std::nullopt);
    EXPECT_TRUE(s);
    store = *s;
    catalog = std::make_unique<dictionary::CatalogColumns>(store->GetConnection(), storage::Dialect::Postgres);
  }
  ~EventTables() {
    if (writer) writer->Stop();
  }
  ColumnTypesSource Source() {
    return [this](const Context& ctx) -> Result<storage::datatype::StorageColumnsTypes> {
      ++reads;
      if (frozen.load()) {
        ctx.Wait();
        return Fail(NewError("get schema columns: context deadline exceeded"));
      }
      if (away.load()) return Fail(NewError("get schema columns: dial tcp 127.0.0.1:5432: connection refused"));
      return catalog->GetSchemaColumns(ctx);
    };
  }
  void StartWriter(const std::string& subject) {
    auto sub = QueueConfig().NewClient(Unique("zd-writer-supplier-test"), subject, true);
    ASSERT_TRUE(sub);
    writer::Options o;
    o.batch_size = 1;
    o.batch_flush_period = std::chrono::milliseconds(100);
    writer = std::make_unique<writer::Service>(writer::BatchWriterOf(store),
                                               writer::SubscriberOf(std::shared_ptr<queue::Client>(std::move(*sub))),
                                               std::make_shared<NoMetrics>(), std::make_shared<Dictionary>(*this), o);
    ASSERT_FALSE(writer->Start());
  }
};

std::string PsimEvent(std::string_view floor) {
  return std::string(R"({"event_type":"door","server_id":"s","object_id":"o","object_name":"n","object_type":"t",)"
                     R"("operator_id":"op","operator_name":"on","region_id":"r","region_name":"rn",)"
                     R"("datetime":"2026-12-28T15:45:00","time_utc":"2026-12-28T10:00:00","user_param_floor":)") +
         std::string(floor) + "}";
}

// A push is answered 200 only when the writer will store every one of its events: one with an
// event that its table's columns do not take (a time with a zone, a text in an integer column) is
// refused whole with 400 naming the event, the field and the fault, before anything of it is
// published; what is not a column stays skipped.
TEST(Supplier, APushWithAnEventItsTableDoesNotTakeIsRefusedWhole) {
  EventTables tables;
  // The types are read at every push, so that a changed column counts at once.
  Fixture f(std::chrono::seconds(15), {}, tables.Source(), std::chrono::milliseconds(0));
  tables.StartWriter(f.events_subject);
  const std::string at = R"("time_utc":"2026-12-28T10:00:00")";
  struct Case {
    const char* path;
    std::string body;
    const char* answer;
  } refused[] = {
      {"/any/push",
       R"([{"type":"motion","seq":11,)" + at + R"(},{"type":"alert","server_id":"s","seq":12,"time_utc":"2026-12-28T10:00:00Z"}])",
       "invalid event: event 1: event field [time_utc] value encoding to type [DateTime64] failed with error parse "
       "datetime64 value: "},
      {"/any/push", R"([{"type":"motion","seq":21,"time_utc":"2026-12-28T10:00:00+05:45"}])",
       "invalid event: event 0: event field [time_utc] value encoding to type [DateTime64] failed with error parse "
       "datetime64 value: "},
      {"/any/push",
       R"([{"type":"motion","seq":31,)" + at + R"(},{"type":"motion","seq":32,)" + at +
           R"(},{"type":"detector","detector_type":"faceAppeared","seq":33,"detector_face_age":"thirty",)" + at + "}]",
       "invalid event: event 2: event field [detector_face_age] value encoding to type [Int32] failed with error cast "
       "to Int32: "},
      {"/any/push/psim", "[" + PsimEvent("3") + "," + PsimEvent(R"("third")") + "]",
       "invalid event: PSIM event 1: event field [user_param_floor] value encoding to type [Int32] failed with error "
       "cast to Int32: "},
  };
  for (const auto& c : refused) {
    auto r = f.Do("POST", c.path, c.body);
    EXPECT_EQ(r.status, 400) << c.body << ": " << r.body;
    EXPECT_TRUE(r.body.starts_with(std::string(R"({"message":")") + c.answer)) << c.body << ": " << r.body;
  }

  // Good pushes of each kind go through, their keys that are no columns skipped as before.
  auto r = f.Do("POST", "/any/push",
                R"([{"type":"motion","seq":1,"no_such_column":"x",)" + at +
                    R"(},{"type":"alert","server_id":"s","seq":2,)" + at +
                    R"(},{"type":"detector","detector_type":"faceAppeared","seq":3,"detector_face_age":31,)" + at + "}]");
  EXPECT_EQ(r.status, 200) << r.body;
  r = f.Do("POST", "/any/push/psim", "[" + PsimEvent("3") + "]");
  EXPECT_EQ(r.status, 200) << r.body;
  r = f.Do("POST", "/push/status", R"({"status":"confirmed","event_id":"6F9619FF-8B86-D011-B42D-00C04FC964FF","comment":"seen"})");
  EXPECT_EQ(r.status, 200) << r.body;
  auto stored = [] {
    return QueryText("SELECT (SELECT string_agg(seq::text, ',' ORDER BY seq) FROM events) || '/' || "
                     "(SELECT string_agg(seq::text, ',' ORDER BY seq) FROM alerts) || '/' || "
                     "(SELECT string_agg(user_param_floor::text, ',') FROM psim_events) || '/' || "
                     "(SELECT count(*) FROM statuses WHERE comment = 'seen')");
  };
  EXPECT_TRUE(WaitFor([&] { return stored() == "1,3/2/3/1"; })) << stored();

  // The column's type changed under the running supplier: the next status is checked against it.
  Exec("ALTER TABLE statuses ALTER COLUMN comment TYPE integer USING 0");
  r = f.Do("POST", "/push/status", R"({"status":"confirmed","event_id":"6F9619FF-8B86-D011-B42D-00C04FC964FF","comment":"again"})");
  EXPECT_EQ(r.status, 400) << r.body;
  EXPECT_TRUE(r.body.starts_with(R"({"message":"invalid event: event field [comment] value encoding to type [Int32] failed with error cast to Int32: )"))
      << r.body;

  // Nothing of a refused push was published: the three good messages and the good alert only.
  ASSERT_TRUE(WaitFor([&] { return f.events->Count() == 3 && f.alerts->Count() == 1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(f.events->Count(), 3u);
  EXPECT_EQ(f.alerts->Count(), 1u);
  EXPECT_EQ(QueryText("SELECT (SELECT count(*) FROM events) || '/' || (SELECT count(*) FROM alerts) || '/' || "
                      "(SELECT count(*) FROM psim_events) || '/' || (SELECT count(*) FROM statuses)"),
            "2/1/1/1");
}

// A push that cannot be checked, as the column types cannot be read, is not taken: 503 with
// Retry-After, as when the queue is away, and nothing is published. Types read are kept a while,
// so a push meanwhile needs no read.
TEST(Supplier, APushThatCannotBeCheckedIsNotTaken) {
  EventTables tables;
  tables.away = true;
  Fixture f(std::chrono::seconds(15), {}, tables.Source(), std::chrono::seconds(60));
  const std::string event = R"([{"type":"motion","seq":1,"time_utc":"2026-12-28T10:00:00"}])";
  const std::string status = R"({"status":"confirmed","event_id":"6F9619FF-8B86-D011-B42D-00C04FC964FF"})";
  const std::string psim = "[" + PsimEvent("3") + "]";
  const std::pair<const char*, const std::string*> pushes[] = {
      {"/any/push", &event}, {"/push/status", &status}, {"/any/push/psim", &psim}};
  for (const auto& [path, body] : pushes) {
    auto r = f.Do("POST", path, *body);
    EXPECT_EQ(r.status, 503) << path << ": " << r.body;
    EXPECT_EQ(r.body, "{\"message\":\"the event tables cannot be read now: push the events again shortly\"}\n");
    EXPECT_EQ(r.Get("retry-after"), "1");
  }
  EXPECT_EQ(tables.reads.load(), 3);
  tables.away = false;
  for (const auto& [path, body] : pushes) {
    auto r = f.Do("POST", path, *body);
    EXPECT_EQ(r.status, 200) << path << ": " << r.body;
  }
  // Read once, then kept: it is not asked again, nor missed while it cannot be read.
  tables.away = true;
  EXPECT_EQ(f.Do("POST", "/any/push", R"([{"type":"motion","seq":2,"time_utc":"2026-12-28T10:00:00"}])").status, 200);
  EXPECT_EQ(tables.reads.load(), 4);
  ASSERT_TRUE(WaitFor([&] { return f.events->Count() == 4; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(f.events->Count(), 4u);
}

// Types read once outlive a catalog that cannot be read when they are due again: pushes are
// checked against them (a bad event still refused), and the read is tried again only a kept time
// later, not by every push.
TEST(Supplier, KeptTypesCheckThePushesWhileTheCatalogCannotBeRead) {
  EventTables tables;
  Fixture f(std::chrono::seconds(15), {}, tables.Source(), std::chrono::milliseconds(400));
  auto push = [&](int seq, std::string_view time) {
    return f.Do("POST", "/any/push",
                fmt::format(R"([{{"type":"motion","seq":{},"time_utc":"{}"}}])", seq, time));
  };
  EXPECT_EQ(push(1, "2026-12-28T10:00:00").status, 200);
  EXPECT_EQ(tables.reads.load(), 1);
  tables.away = true;
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  auto r = push(2, "2026-12-28T10:00:01");
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(tables.reads.load(), 2);
  r = push(3, "2026-12-28T10:00:02Z");
  EXPECT_EQ(r.status, 400) << r.body;
  EXPECT_EQ(push(4, "2026-12-28T10:00:03").status, 200);
  EXPECT_EQ(tables.reads.load(), 2);  // not asked again within the kept time
  tables.away = false;
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(push(5, "2026-12-28T10:00:04").status, 200);
  EXPECT_EQ(tables.reads.load(), 3);
  ASSERT_TRUE(WaitFor([&] { return f.events->Count() == 4; }));
}

// A catalog that does not answer when the types are due again (its database frozen) holds a push
// a moment, not for the time its publication needs: the push is taken, checked against the types
// read before, and answered 200, where it was answered 503 once its events were published.
TEST(Supplier, ACatalogThatDoesNotAnswerSpendsNotThePushsTime) {
  EventTables tables;
  Fixture f(std::chrono::seconds(3), {}, tables.Source(), std::chrono::milliseconds(200));
  auto push = [&](int seq) {
    return f.Do("POST", "/any/push", fmt::format(R"([{{"type":"motion","seq":{},"time_utc":"2026-12-28T10:00:00"}}])", seq));
  };
  EXPECT_EQ(push(1).status, 200);
  tables.frozen = true;
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  auto r = push(2);
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(tables.reads.load(), 2);
  ASSERT_TRUE(WaitFor([&] { return f.events->Count() == 2; }));
}

TEST(Supplier, RecoveriesOfTheCallersTeam) {
  Fixture f;
  struct Case {
    const char* body;
    int status;
    const char* answer;
  } creates[] = {
      {R"({"from":"20240101T000000","to":"20240101T000030","count":20000,"serverID":"s1"})", 400,
       "invalid count for specified time period"},
      {R"({"from":"20240101T000000","to":"20231231T000000","count":5,"serverID":"s1"})", 400, "invalid period"},
      {R"({"from":"2024-01-01T00:00:00Z","to":"20240101T000000","count":5,"serverID":"s1"})", 400,
       "failed to parse recovery period start"},
      {R"({"from":"20240101T000000","to":"x","count":5,"serverID":"s1"})", 400, "failed to parse recovery period end"},
      {R"({"from":"20240101T000000","to":"20240101T000000","count":0,"serverID":"s1"})", 400,
       "events count for recovery must be positive: invalid recovery data"},
      {R"({"from":"20240101T000000","to":"20240101T000000","count":5})", 400,
       "server ID must be specified for recovery: invalid recovery data"},
      {R"({"from":"20240101T000000,5","to":"20240101T000141","count":20000,"serverID":"s1"})", 200,
       R"("count":10000,"from":"20240101T000000.5")"},
      {R"({"from":"20240101T000000","to":"20240101T000030","count":3,"serverID":"s1","eventType":"lpr"})", 200,
       R"("eventType":"lpr")"},
      {"", 422, "recovery in body is required"},
  };
  for (const auto& c : creates) {
    auto r = f.Do("POST", "/recovery", c.body);
    EXPECT_EQ(r.status, c.status) << c.body << ": " << r.body;
    EXPECT_NE(r.body.find(c.answer), std::string::npos) << c.body << ": " << r.body;
    EXPECT_EQ(r.body.find("\"offset\""), std::string::npos) << r.body;
  }
  auto all = f.Do("GET", "/recovery/uncompleted?server_id=s1");
  EXPECT_EQ(all.status, 200);
  EXPECT_EQ(f.Do("GET", "/recovery/uncompleted?server_id=s1&event_type=lpr").body.find("\"count\":10000"),
            std::string::npos);
  const std::string id = QueryText("SELECT id FROM recoveries WHERE event_type = 'lpr'");
  ASSERT_EQ(id.size(), 36u);
  EXPECT_EQ(f.Do("PUT", "/recovery/" + id + "/events/3").status, 204);
  EXPECT_EQ(f.Do("GET", "/recovery/uncompleted?server_id=s1&event_type=lpr").body, "[]\n");
  EXPECT_EQ(f.Do("PUT", "/recovery/" + id + "/events/2").status, 204);  // back to uncompleted
  EXPECT_NE(f.Do("GET", "/recovery/uncompleted?server_id=s1&event_type=lpr").body.find("\"offset\":2"),
            std::string::npos);
  auto zero = f.Do("PUT", "/recovery/" + id + "/events/0");
  EXPECT_EQ(zero.status, 400);
  EXPECT_NE(zero.body.find("events offset for recovery must be positive"), std::string::npos);
  testing::Exec("UPDATE recoveries SET team_id = '11111111-1111-1111-1111-111111111111' WHERE id = '" + id + "'");
  auto foreign = f.Do("PUT", "/recovery/" + id + "/events/1");
  EXPECT_EQ(foreign.status, 404);
  EXPECT_NE(foreign.body.find("recovery with specified id not found: recovery not found"), std::string::npos);
  // An id that is no UUID names no recovery.
  for (const char* bad : {"not-a-uuid", "1"}) {
    auto r = f.Do("PUT", std::string("/recovery/") + bad + "/events/1");
    EXPECT_EQ(r.status, 404) << bad << ": " << r.body;
    EXPECT_NE(r.body.find("recovery with specified id not found"), std::string::npos) << bad << ": " << r.body;
  }
  EXPECT_EQ(f.Do("PUT", "/recovery/" + id + "/events/abc").status, 422);
  EXPECT_EQ(f.Do("GET", "/recovery/uncompleted").status, 422);
  EXPECT_EQ(f.Do("GET", "/recovery/uncompleted?server_id=").status, 422);
  EXPECT_EQ(f.Do("GET", "/recovery/uncompleted?server_id=none").body, "[]\n");
}

// The recoveries' index is built CONCURRENTLY, outside a transaction: a start stopped while it
// builds (here its session is ended while the build waits for a writer) leaves an invalid index of
// that name. The next start builds it again instead of taking the invalid one for it.
TEST(Recoveries, AnIndexBuildCutOffAtStartIsBuiltAgainAtTheNextStart) {
  auto md = db::ConnectWithPool(DatabaseURL(), std::nullopt);
  ASSERT_TRUE(md) << md.error().Message();
  recovery::PostgresRepository repo(*md);
  ASSERT_FALSE(repo.Migrate());
  // Back to the moment before the index's step.
  testing::Exec("DROP INDEX idx_recoveries_active_mismatch;"
                "DELETE FROM recoveries_migrations WHERE id = 'add recoveries active mismatch index'");
  const std::string valid =
      "SELECT indisvalid FROM pg_index WHERE indexrelid = to_regclass('idx_recoveries_active_mismatch')";

  auto writer = testing::Admin()->Acquire(Context());
  ASSERT_TRUE(writer) << writer.error().Message();
  ASSERT_FALSE((*writer)->RunScript(Context(), fmt::format("BEGIN; INSERT INTO recoveries (team_id, server_id, count, "
                                                           "events_offset) VALUES ('{}', 's1', 5, 0)",
                                                           kTeam)));
  Error cut;
  std::thread start([&] { cut = repo.Migrate(); });
  const std::string building =
      "SELECT pid FROM pg_stat_activity WHERE query LIKE 'CREATE INDEX CONCURRENTLY%' AND wait_event_type = 'Lock'";
  const bool waits = WaitFor([&] { return !QueryText(building).empty(); }, 60000);
  if (waits) testing::Exec("SELECT pg_terminate_backend(pid) FROM (" + building + ") AS b");
  start.join();
  ASSERT_TRUE(waits) << "the index build never waited for the writer";
  ASSERT_FALSE((*writer)->RunScript(Context(), "ROLLBACK"));
  EXPECT_TRUE(cut);
  ASSERT_EQ(QueryText(valid), "f");

  ASSERT_FALSE(repo.Migrate());
  EXPECT_EQ(QueryText(valid), "t");
  EXPECT_EQ(QueryText("SELECT count(*) FROM recoveries_migrations WHERE id = 'add recoveries active mismatch index'"),
            "1");
}

// Every site's loader tracks its recoveries with its domain token, whose team is the same
// all-zero one for all sites; servers of different sites often share a name. One site's
// recoveries are neither listed to another nor moved on by it, and a team's own stay its own.
TEST(Supplier, RecoveriesOfOneSiteAreNotAnothers) {
  Fixture f;
  const std::string server = Unique("Server1-");
  const std::string site11 = "Authorization: Bearer site-11\r\n", site12 = "Authorization: Bearer site-12\r\n";
  auto create = [&](const std::string& auth, int count) {
    auto r = f.Do("POST", "/recovery",
                  fmt::format(R"({{"from":"20240101T000000","to":"20240101T000030","count":{},"serverID":"{}"}})", count,
                              server),
                  auth);
    EXPECT_EQ(r.status, 200) << r.body;
    auto at = r.body.find(R"("id":")");
    return at == std::string::npos ? std::string() : r.body.substr(at + 6, 36);
  };
  const std::string of11 = create(site11, 5), of12 = create(site12, 7), ofTeam = create("Authorization: Bearer loader\r\n", 9);
  ASSERT_EQ(of11.size(), 36u);
  ASSERT_EQ(of12.size(), 36u);
  auto listed = [&](const std::string& auth) { return f.Do("GET", "/recovery/uncompleted?server_id=" + server, "", auth).body; };
  struct Case {
    const char* who;
    std::string auth, own, others[2];
  } cases[] = {
      {"site 11", site11, of11, {of12, ofTeam}},
      {"site 12", site12, of12, {of11, ofTeam}},
      {"the team's loader", "Authorization: Bearer loader\r\n", ofTeam, {of11, of12}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.who);
    const std::string list = listed(c.auth);
    EXPECT_NE(list.find(c.own), std::string::npos) << list;
    for (const auto& other : c.others) {
      EXPECT_EQ(list.find(other), std::string::npos) << list;
      auto moved = f.Do("PUT", "/recovery/" + other + "/events/3", "", c.auth);
      EXPECT_EQ(moved.status, 404) << moved.body;
    }
  }
  // What each site did not touch is as it was; its own moves on.
  EXPECT_EQ(QueryText("SELECT count(*) FROM recoveries WHERE events_offset <> 0 AND server_id = '" + server + "'"), "0");
  EXPECT_EQ(f.Do("PUT", "/recovery/" + of12 + "/events/7", "", site12).status, 204);
  EXPECT_EQ(listed(site12), "[]\n");
  EXPECT_NE(listed(site11).find(of11), std::string::npos);
}

TEST(Supplier, CloudAuditMessagesBecomeAuditEvents) {
  Fixture f;
  auto pub = QueueConfig().NewClient("zd-backend", f.audit_subject, false);
  ASSERT_TRUE(pub);
  for (std::string_view m : {
           R"({"event_type":"audit.user.login.success","timestamp":"2024-03-01T10:15:30.250+03:00","user_id":77,)"
           R"("user_name":"bob","ip":"1.2.3.4","parameters":{"b":1,"a":"<x>"},"domain_id":3,"domain__id":9,"extra":1})",
           R"({"event_type":"audit.domain.offline","timestamp":"2024-03-01T10:15:30Z","domain_id":7,"domain":"Main",)"
           R"("time_zone":"Europe/Berlin"})",
           R"([1])",
           R"({"event_type":"audit.x.success","timestamp":"2024-03-01T10:15:30","user_id":77,"user_name":"a"})",
           R"({"event_type":"audit.x.success","timestamp":"2024-03-01T10:15:30Z","user_name":"a"})",
           R"({"event_type":"audit.domain.online","timestamp":"2024-03-01T10:15:30Z"})",
           R"({"event_type":"audit.x.success","timestamp":"2024-03-01T10:15:30Z","user_id":78,"user_name":"a"})",
       }) {
    ASSERT_FALSE((*pub)->PublishEvent(Context(), m));
  }
  ASSERT_TRUE(WaitFor([&] { return f.events->Count() >= 2; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  ASSERT_EQ(f.events->Count(), 2u);
  const auto& login = Find(*f.events, "event_type", "audit.user.login.success");
  EXPECT_EQ(login.TeamID, "team-of-77");
  EXPECT_EQ(login.TeamRerozID, 77);
  EXPECT_EQ(login.DomainID, 9);
  const auto& e = login.Events.at(0);
  EXPECT_EQ(Text(e, "type"), "audit");
  EXPECT_EQ(Text(e, "source"), "reroz");
  EXPECT_EQ(Text(e, "time_utc"), "2024-03-01T07:15:30.25");
  EXPECT_EQ(Text(e, "datetime"), "2024-03-01T10:15:30.25");
  EXPECT_EQ(Text(e, "time_utc_full"), "2024-03-01T07:15:30.25");
  EXPECT_EQ(Text(e, "user_name"), "bob");
  EXPECT_EQ(Text(e, "user_role"), "");
  EXPECT_EQ(Text(e, "ip"), "1.2.3.4");
  EXPECT_EQ(Text(e, "parameters"), R"({"a":"\u003cx\u003e","b":1})");
  EXPECT_EQ(Text(e, "extra"), "<absent>");
  const auto& offline = Find(*f.events, "event_type", "audit.domain.offline");
  EXPECT_EQ(offline.TeamID, "");
  EXPECT_EQ(offline.TeamRerozID, 0);
  EXPECT_EQ(offline.DomainID, 7);
  const auto& o = offline.Events.at(0);
  EXPECT_EQ(Text(o, "datetime"), "2024-03-01T11:15:30");
  EXPECT_EQ(Text(o, "utc_offset"), "3600");
  EXPECT_EQ(Text(o, "parameters"), R"({"domain":"Main"})");
  auto m = f.Exposition();
  EXPECT_NE(m.find("supplier_events_processed_total 7"), std::string::npos) << m;
  EXPECT_NE(m.find("supplier_errors_total 5"), std::string::npos) << m;
  EXPECT_NE(m.find("supplier_dto_total 0"), std::string::npos) << m;
}

// An audit message whose audit event the queue stored while the acknowledgement did not come (the
// events' server frozen with the record in its socket) fails its handling and is offered again:
// its audit event is in the events' stream once.
TEST(Supplier, AnAuditMessageOfferedAgainAfterALostAcknowledgementGivesItsEventOnce) {
  zc::queue::testing::NatsServerProcess events_nats;
  ASSERT_TRUE(events_nats.Start());
  queue_url_override = events_nats.URL();
  audit_url_override = data::testing::LoopbackQueueConfig().JetStreamURLs.at(0);
  {
    Fixture f;
    auto pub = AuditQueueConfig().NewClient("zd-backend", f.audit_subject, false);
    ASSERT_TRUE(pub);
    auto audit = [](const std::string& ip) {
      return fmt::format(R"({{"event_type":"audit.user.login.success","timestamp":"2024-03-01T10:15:30.{}+03:00",)"
                         R"("user_id":77,"user_name":"bob","ip":"{}"}})",
                         ip.size(), ip);
    };
    ASSERT_FALSE((*pub)->PublishEvent(Context(), audit("up")));
    ASSERT_EQ(FirstSeqs(events_nats.URL(), f.events_subject, 1, "ip"), std::vector<std::string>{"up"});
    events_nats.Freeze();
    ASSERT_FALSE((*pub)->PublishEvent(Context(), audit("frozen")));
    // Its handling gave up on the acknowledgement.
    const bool failed = WaitFor([&] { return f.Exposition().find("supplier_errors_total 1") != std::string::npos; }, 60000);
    events_nats.Thaw();
    ASSERT_TRUE(failed) << f.Exposition();
    // Once it is offered again (counted as it comes), the next message waits for its handling.
    ASSERT_TRUE(WaitFor([&] { return f.Exposition().find("supplier_events_processed_total 3") != std::string::npos; },
                        60000))
        << f.Exposition();
    ASSERT_FALSE((*pub)->PublishEvent(Context(), audit("after")));
    EXPECT_EQ(FirstSeqs(events_nats.URL(), f.events_subject, 3, "ip"), (std::vector<std::string>{"up", "frozen", "after"}));
  }
  queue_url_override.clear();
  audit_url_override.clear();
}

// An audit message that can never become an audit event (not an object, no user where one is
// needed) is dropped at its first delivery, counted once as an event and once as an error; handed
// again it would fail again and be counted again. The message behind it becomes its event.
TEST(Supplier, AnAuditMessageThatCanNeverBecomeAnEventIsDroppedAtItsFirstDelivery) {
  zc::queue::testing::CapturedLog log;
  Fixture f(std::chrono::seconds(15), [&](const std::string& subject) {
    zc::queue::NewQueueParams p;
    p.Logger = log.logger;
    p.ServiceName = "zd-supplier";
    p.Hostname = "test.host";
    p.JetStreamURLs = AuditQueueConfig().JetStreamURLs;
    p.FailedMessageMaxDeliveries = 5;
    p.FailedMessageRedeliveryDelay = std::chrono::milliseconds(1);
    auto q = zc::queue::NewQueueV2(p);
    EXPECT_TRUE(q) << q.error().Message();
    return std::make_shared<queue::Client>(std::move(*q), subject, false);
  });
  auto pub = QueueConfig().NewClient("zd-backend", f.audit_subject, false);
  ASSERT_TRUE(pub);
  const std::vector<std::string_view> never = {
      R"([1])",
      R"("an audit message")",
      R"(null)",
      R"({"event_type":"audit.x.success","timestamp":"2024-03-01T10:15:30Z","user_name":"a"})",
      R"({"event_type":"audit.x.success","timestamp":"not a time","user_id":77,"user_name":"a"})",
      R"({"event_type":"audit.domain.online","timestamp":"2024-03-01T10:15:30Z"})",
  };
  for (auto m : never) ASSERT_FALSE((*pub)->PublishEvent(Context(), m)) << m;
  ASSERT_FALSE((*pub)->PublishEvent(
      Context(), R"({"event_type":"audit.user.login.success","timestamp":"2024-03-01T10:15:30Z","user_id":77,"user_name":"bob"})"));
  ASSERT_TRUE(WaitFor(
      [&] { return log.sink->Count({"message on subject", "dropped"}) >= never.size() && f.events->Count() >= 1; }, 60000));
  EXPECT_EQ(log.sink->Count({"dropped: it cannot be handled"}), never.size());
  EXPECT_EQ(log.sink->Count({"dropped after"}), 0u);
  EXPECT_EQ(f.events->Count(), 1u);
  auto m = f.Exposition();
  EXPECT_NE(m.find("supplier_events_processed_total " + std::to_string(never.size() + 1)), std::string::npos) << m;
  EXPECT_NE(m.find("supplier_errors_total " + std::to_string(never.size())), std::string::npos) << m;
}

}  // namespace
}  // namespace zc::data::supplier
