// The back end's clients of sites and tunnel servers. Agent and bridge calls travel as they do
// in production: HTTP to a tunnel server's internal address, which forwards each request through
// a multiplexed stream (our yamux) to the site, where a stand-in agent answers. The registry
// client talks to a stand-in tunnel server directly.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <type_traits>

#include "cloud/util/connmuxer/connmuxer.h"
#include "cloud/zarnexrp/registry/conn_client.h"
#include "cloud/zarnexrp/zrpagent/handlers/httpclient/agent_client.h"
#include "cloud/zarnexrp/zrpagent/handlers/httpclient/bridge_client.h"
#include "common/netconn/netconn.h"
#include "common/commonutil/requestid.h"
#include "common/httpclient/client.h"
#include "common/unavailable.h"
#include "support/http_server.h"
#include "support/system.h"

namespace zc::zrpagent::httpclient {
namespace {

using namespace std::chrono_literals;
namespace nc = zc::netconn;

struct Seen {
  std::string method, target, body;
  http::Header header;
};

struct Answer {
  int status = 200;
  std::string content_type = "application/json";
  std::string body;
  std::map<std::string, std::string> headers;
};

// Copies one connection into another until either ends.
void Pipe(nc::ConnPtr from, nc::ConnPtr to) {
  std::vector<char> buf(32 * 1024);
  for (;;) {
    auto n = from->Read(buf.data(), buf.size());
    if (!n || *n == 0 || to->Write(std::string_view(buf.data(), *n))) break;
  }
  to->Close();
  from->Close();
}

// A site: a stand-in agent (an HTTP server answering from a table) behind a yamux session whose
// other end belongs to a stand-in tunnel server listening for the back end's HTTP requests.
class Site {
 public:
  Site() : agent_(http::RouteHandler([this](http::ResponseWriter& w, http::Request& r) { Serve(w, r); })) {
    auto ln = nc::Listener::Listen("127.0.0.1", 0);
    EXPECT_TRUE(ln);
    tunnel_listener_ = std::move(*ln);
    auto [a, b] = SocketPair();
    auto tunnel = connmuxer::GetMuxer(a, "yamux", true);  // the tunnel server's end
    auto agent = connmuxer::GetMuxer(b, "yamux", false);  // the agent's end
    EXPECT_TRUE(tunnel && agent);
    tunnel_ = *tunnel;
    agent_mux_ = *agent;
    // The tunnel server: each HTTP connection of the back end goes through a new stream.
    threads_.emplace_back([this] {
      for (;;) {
        auto c = tunnel_listener_->Accept();
        if (!c) return;
        auto st = tunnel_->Open();
        if (!st) return;
        std::thread(Pipe, nc::ConnPtr(*c), *st).detach();
        std::thread(Pipe, *st, nc::ConnPtr(*c)).detach();
      }
    });
    // The agent: each stream is an HTTP connection to its server.
    threads_.emplace_back([this] {
      for (;;) {
        auto st = agent_mux_->Accept();
        if (!st) return;
        auto c = nc::DialTCP("127.0.0.1", agent_.port());
        if (!c) return;
        std::thread(Pipe, *st, nc::ConnPtr(*c)).detach();
        std::thread(Pipe, nc::ConnPtr(*c), *st).detach();
      }
    });
  }
  ~Site() {
    tunnel_listener_->Close();
    tunnel_->Close();
    agent_mux_->Close();
    for (auto& t : threads_) t.join();
  }

  std::string Addr() const { return fmt::format("127.0.0.1:{}", tunnel_listener_->Port()); }
  model::ConnectionInfo Conn(std::string key = "17_0_abcdef") const {
    model::ConnectionInfo c;
    c.ConnKey = std::move(key);
    c.ZRPInstanceS2SAddress = Addr();
    c.NameZrpServer = "zrp-1";
    return c;
  }
  void Answer(const std::string& method_path, ::zc::zrpagent::httpclient::Answer a) {
    std::lock_guard lk(mu_);
    answers_[method_path] = std::move(a);
  }
  Seen Last() {
    std::lock_guard lk(mu_);
    return seen_.empty() ? Seen{} : seen_.back();
  }
  size_t Count() {
    std::lock_guard lk(mu_);
    return seen_.size();
  }

 private:
  static std::pair<nc::ConnPtr, nc::ConnPtr> SocketPair() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    return {std::make_shared<nc::TCPConn>(fds[0]), std::make_shared<nc::TCPConn>(fds[1])};
  }
  void Serve(http::ResponseWriter& w, http::Request& r) {
    ::zc::zrpagent::httpclient::Answer a;
    {
      std::lock_guard lk(mu_);
      seen_.push_back({r.method, r.target, r.body, r.header});
      auto it = answers_.find(r.method + " " + r.path);
      if (it == answers_.end()) {
        a.status = 404;
        a.body = "no route";
      } else {
        a = it->second;
      }
    }
    if (!a.content_type.empty()) w.Header().Set("Content-Type", a.content_type);
    for (const auto& [k, v] : a.headers) w.Header().Set(k, v);
    w.WriteHeader(a.status);
    w.Write(a.body);
  }

  testing::LoopbackServer agent_;
  std::unique_ptr<nc::Listener> tunnel_listener_;
  connmuxer::MuxerPtr tunnel_, agent_mux_;
  std::vector<std::thread> threads_;
  std::mutex mu_;
  std::map<std::string, ::zc::zrpagent::httpclient::Answer> answers_;
  std::vector<Seen> seen_;
};

Context WithRequestID(std::string id) {
  return Context::Background().WithValue(std::string(commonutil::kXRequestIDKey), std::move(id));
}

TEST(AgentClient, RequestsCarryTheConnectionAndTheRequestIdAndBodiesAsDeclared) {
  Site site;
  Client c(false);
  auto conn = site.Conn();
  site.Answer("POST /api/v1/cc/domain/device-cameras", {200, "application/json", R"({"CAMERAUID":"cam-9","x":1})"});
  model::DeviceTunnel d;
  d.ZRPLink = "zrp://link";
  d.DeviceID = "dev-1";
  auto uid = c.CreateDeviceCamera(WithRequestID("req-1"), conn, d);
  ASSERT_TRUE(uid) << uid.error().Message();
  EXPECT_EQ(*uid, "cam-9");  // keys matched without regard to case, unknown keys ignored
  auto seen = site.Last();
  EXPECT_EQ(seen.target, "/api/v1/cc/domain/device-cameras");
  EXPECT_EQ(seen.body, R"({"zrpLink":"zrp://link","deviceId":"dev-1"})");
  EXPECT_EQ(seen.header.Get("X-Rerozclient-Connkey"), "17_0_abcdef");
  EXPECT_EQ(seen.header.Get("X-Request-Id"), "req-1");
  EXPECT_EQ(seen.header.Get("Content-Type"), "application/json");

  // No request id: the header goes with an empty value.
  site.Answer("PUT /api/v1/cc/domain", {200, "", ""});
  ASSERT_FALSE(c.EditDomain(Context::Background(), conn, "Site A"));
  seen = site.Last();
  EXPECT_EQ(seen.body, R"({"domainName":"Site A"})");
  EXPECT_TRUE(seen.header.Find("X-Request-Id").has_value());
  EXPECT_EQ(seen.header.Get("X-Request-Id"), "");

  // The data loader: the query, no body; 204 succeeds, 200 fails.
  site.Answer("POST /api/v1/cc/domains/data-loader", {204, "", ""});
  ASSERT_FALSE(c.ChangeDataLoaderState(Context::Background(), conn, false));
  seen = site.Last();
  EXPECT_EQ(seen.target, "/api/v1/cc/domains/data-loader?enabled=false");
  EXPECT_EQ(seen.body, "");
  EXPECT_FALSE(seen.header.Has("Content-Type"));
  site.Answer("POST /api/v1/cc/domains/data-loader", {200, "", "done"});
  auto err = c.ChangeDataLoaderState(Context::Background(), conn, true);
  ASSERT_TRUE(err);
  EXPECT_TRUE(Is(err, zc::httpclient::ErrHTTPInternalError()));
  EXPECT_EQ(err.Message(), "failed exec change data loader request: error internal error status code: 200, body: done ");

  // One generated client per tunnel server.
  EXPECT_EQ(c.ClientCount(), 1u);
}

TEST(AgentClient, SecurityChangesetAndDeviceCameraBodies) {
  Site site;
  Client c(false);
  auto conn = site.Conn();
  site.Answer("POST /api/v1/cc/domain/security", {200, "", ""});
  ASSERT_FALSE(c.ApplyDomainSecurityConfig(Context::Background(), conn, model::Sync{}));
  EXPECT_EQ(site.Last().body, "{}");
  model::Sync sync;
  model::UserDiff u;
  u.ID = 5;
  u.Name = "Ann";
  u.Login = "ann";
  u.IsActive = true;
  sync.Diffs.Users.push_back(u);
  model::RoleDiff r;
  r.ID = 2;
  r.Name = "ops";
  sync.Diffs.Roles.push_back(r);
  sync.Diffs.UserRoles.push_back({5, std::nullopt, true});
  ASSERT_FALSE(c.ApplyDomainSecurityConfig(Context::Background(), conn, sync));
  EXPECT_EQ(site.Last().body,
            R"({"Roles":[{"id":2,"isActive":false,"name":"ops"}],"UserRoles":[{"UserID":5,"isActive":true}],)"
            R"("Users":[{"znPasswordHash":"","email":"","id":5,"isActive":true,"login":"ann","name":"Ann","password":""}]})");

  site.Answer("PATCH /api/v1/cc/domain/device-cameras", {200, "", ""});
  ASSERT_FALSE(c.ChangeDeviceCameraParams(Context::Background(), conn, {}));
  EXPECT_EQ(site.Last().body, "{}");
  site.Answer("DELETE /api/v1/cc/domain/device-cameras", {500, "application/json", "not json"});
  auto del = c.DeleteDeviceCamera(Context::Background(), conn, "cam-1");
  ASSERT_TRUE(del);
  EXPECT_NE(del.Message().find("failed make get cameras request: failed parse request response"), std::string::npos)
      << del.Message();
  EXPECT_EQ(site.Last().body, R"({"uid":"cam-1"})");
}

TEST(AgentClient, AnswersTurnedIntoRecords) {
  Site site;
  Client c(false);
  auto conn = site.Conn();
  // MakeBackup: typed only with a JSON content type; the node name from the connection.
  site.Answer("POST /api/v1/cc/backups/make",
              {200, "application/json",
               R"({"createdTimeUtc":"2024-05-01T10:00:00Z","fileName":"b.zip","fileSizeBytes":42,"hashMd5":"h=="})"});
  auto info = c.MakeBackup(Context::Background(), conn);
  ASSERT_TRUE(info) << info.error().Message();
  EXPECT_EQ(info->NodeName, "");
  EXPECT_EQ(info->FileName, "b.zip");
  EXPECT_EQ(info->SizeBytes, 42);
  EXPECT_EQ(info->HashMD5Base64, "h==");
  site.Answer("POST /api/v1/cc/backups/make", {200, "text/plain", "made"});
  EXPECT_EQ(c.MakeBackup(Context::Background(), conn).error().Message(), "empty json body; raw body: made");
  site.Answer("POST /api/v1/cc/backups/make", {200, "application/json", ""});
  auto empty = c.MakeBackup(Context::Background(), conn);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->FileName, "");

  // Backup pieces: X-Partial containing "true" means more follow; an empty piece fails.
  site.Answer("POST /api/v1/cc/backups/download", {200, "application/octet-stream", "abc", {{"X-Partial", "is true"}}});
  auto piece = c.PartialDownloadBackup(Context::Background(), conn, 6, 10);
  ASSERT_TRUE(piece);
  EXPECT_EQ(piece->Bytes, "abc");
  EXPECT_TRUE(piece->More);
  EXPECT_EQ(site.Last().header.Get("X-File-Range-Start"), "6");
  EXPECT_EQ(site.Last().header.Get("X-File-Range-Offset"), "10");
  site.Answer("POST /api/v1/cc/backups/download", {200, "application/octet-stream", "", {{"X-Partial", "True"}}});
  EXPECT_EQ(c.PartialDownloadBackup(Context::Background(), conn, 0, 1).error().Message(), "got empty http resp body");
  // A piece holds at most the length asked for: one of exactly that length is taken, a longer
  // one fails without being kept.
  site.Answer("POST /api/v1/cc/backups/download", {200, "application/octet-stream", std::string(10, 'x')});
  auto whole = c.PartialDownloadBackup(Context::Background(), conn, 0, 10);
  ASSERT_TRUE(whole) << whole.error().Message();
  EXPECT_EQ(whole->Bytes.size(), 10u);
  site.Answer("POST /api/v1/cc/backups/download", {200, "application/octet-stream", std::string(11, 'x')});
  auto over = c.PartialDownloadBackup(Context::Background(), conn, 0, 10);
  ASSERT_FALSE(over);
  EXPECT_NE(over.error().Message().find("failed make download backup request"), std::string::npos)
      << over.error().Message();
  EXPECT_NE(over.error().Message().find("over 10 bytes"), std::string::npos) << over.error().Message();
  // Every other answer is read up to the lists' bound.
  Client bounded(false, 64);
  site.Answer("POST /api/v1/cc/backups/make",
              {200, "application/json", R"({"fileName":")" + std::string(100, 'b') + R"(.zip"})"});
  auto long_make = bounded.MakeBackup(Context::Background(), conn);
  ASSERT_FALSE(long_make);
  EXPECT_NE(long_make.error().Message().find("over 64 bytes"), std::string::npos) << long_make.error().Message();

  // Cameras: the VMS uid cut before "/SourceEndpoint"; "enabled" absent stays absent.
  site.Answer("GET /api/v1/cc/domain/cameras",
              {200, "application/json",
               R"({"nodeName":"n","cameras":[{"vmsUid":"a/SourceEndpoint/x","enabled":false},{"vmsUid":"b","countStreams":2}]})"});
  auto cams = c.GetDomainCameras(Context::Background(), conn);
  ASSERT_TRUE(cams) << cams.error().Message();
  ASSERT_EQ(cams->size(), 2u);
  EXPECT_EQ((*cams)[0].VMSUid, "a");
  EXPECT_EQ((*cams)[0].Enabled, std::optional<bool>(false));
  EXPECT_EQ((*cams)[1].VMSUid, "b");
  EXPECT_EQ((*cams)[1].Enabled, std::nullopt);
  EXPECT_EQ((*cams)[1].CountStreams, 2);

  // Nodes: a list; an empty JSON answer cannot fill it.
  site.Answer("GET /api/v1/cc/domain/nodes", {200, "application/json", R"([{"name":"n1","displayName":"N 1","state":3}])"});
  auto nodes = c.GetDomainNodes(Context::Background(), conn);
  ASSERT_TRUE(nodes);
  ASSERT_EQ(nodes->size(), 1u);
  EXPECT_EQ((*nodes)[0].State, 3);
  site.Answer("GET /api/v1/cc/domain/nodes", {200, "application/json", ""});
  auto bad = c.GetDomainNodes(Context::Background(), conn);
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().Message().find("failed make get cameras request: failed parse request response"),
            std::string::npos);
  site.Answer("GET /api/v1/cc/domain/groups", {200, "application/json", R"({"groups":[{"groupId":"g","groups":["h"]}]})"});
  auto groups = c.GetDomainGroups(Context::Background(), conn);
  ASSERT_TRUE(groups);
  EXPECT_EQ((*groups)[0].GroupID, "g");
  // A list answered as JSON null is no list: the site has not told its nodes, cameras or groups.
  const struct {
    const char* route;
    std::function<Error()> call;
  } lists[] = {
      {"GET /api/v1/cc/domain/nodes", [&] { auto r = c.GetDomainNodes(Context::Background(), conn); return r ? Error{} : r.error(); }},
      {"GET /api/v1/cc/node/cameras",
       [&] { auto r = c.GetLocalNodeCameras(Context::Background(), conn); return r ? Error{} : r.error(); }},
      {"GET /api/v1/cc/domain/cameras",
       [&] { auto r = c.GetDomainCameras(Context::Background(), conn); return r ? Error{} : r.error(); }},
      {"GET /api/v1/cc/domain/groups", [&] { auto r = c.GetDomainGroups(Context::Background(), conn); return r ? Error{} : r.error(); }},
  };
  for (const auto& l : lists) {
    site.Answer(l.route, {200, "application/json", " null\n"});
    Error err = l.call();
    ASSERT_TRUE(err) << l.route;
    EXPECT_TRUE(err.Message().ends_with(": got empty success http resp body")) << l.route << ": " << err.Message();
  }

  // A redirect is not followed; a 404 wraps "entity not found".
  site.Answer("POST /api/v1/cc/faces/sync", {302, "", "", {{"Location", "http://127.0.0.1:1/"}}});
  EXPECT_TRUE(Is(c.SyncFaces(Context::Background(), conn), zc::httpclient::ErrHTTPInternalError()));
  site.Answer("PUT /api/v1/cc/domain", {404, "text/plain", "B"});
  EXPECT_EQ(c.EditDomain(Context::Background(), conn, "x").Message(),
            "failed edit domain by HTTP: error entity not found status code: 404, body: B ");
}

// A call whose answer carries no list (a change told, a camera made, a backup made) reads no more
// of it than a small record takes: a site that answers such a call with a long refusal (or a long
// anything) fails it without the text being held, copied into the error and written to the log.
// The lists are still read up to their own bound, and a short refusal is quoted as it was.
TEST(AgentClient, ACallWithoutAListReadsASmallAnswerOnly) {
  Site site;
  Client c(false);
  auto conn = site.Conn();
  const std::string longText(size_t{2} << 20, 'r');
  const std::string over = "response body over " + std::to_string(Client::kMaxAnswerBytes) + " bytes";
  auto errorOf = [](auto&& r) -> Error {
    if constexpr (std::is_same_v<std::decay_t<decltype(r)>, Error>) {
      return r;
    } else {
      return r ? Error{} : r.error();
    }
  };
  model::DeviceTunnel device;
  device.ZRPLink = "zrp://backend:8000/zc/v1/videoDevices/02AABBCCDD01/connectInfo";
  device.DeviceID = "02AABBCCDD01";
  struct Case {
    const char* route;
    std::function<Error()> call;
  };
  const Case cases[] = {
      {"POST /api/v1/cc/domain/security", [&] { return c.ApplyDomainSecurityConfig(Context::Background(), conn, {}); }},
      {"PUT /api/v1/cc/domain", [&] { return c.EditDomain(Context::Background(), conn, "North"); }},
      {"POST /api/v1/cc/faces/sync", [&] { return c.SyncFaces(Context::Background(), conn); }},
      {"POST /api/v1/cc/lpr/sync", [&] { return c.SyncLPR(Context::Background(), conn); }},
      {"POST /api/v1/cc/domains/data-loader", [&] { return c.ChangeDataLoaderState(Context::Background(), conn, true); }},
      {"DELETE /api/v1/cc/domain/unbind", [&] { return c.UnbindVMS(Context::Background(), conn); }},
      {"POST /api/v1/cc/backups/make", [&] { return errorOf(c.MakeBackup(Context::Background(), conn)); }},
      {"POST /api/v1/cc/domain/device-cameras",
       [&] { return errorOf(c.CreateDeviceCamera(Context::Background(), conn, device)); }},
      {"PATCH /api/v1/cc/domain/device-cameras",
       [&] { return c.ChangeDeviceCameraParams(Context::Background(), conn, {.Uid = "cam-1"}); }},
      {"DELETE /api/v1/cc/domain/device-cameras", [&] { return c.DeleteDeviceCamera(Context::Background(), conn, "cam-1"); }},
  };
  for (const auto& cs : cases) {
    site.Answer(cs.route, {500, "text/plain", longText});
    Error err = cs.call();
    ASSERT_TRUE(err) << cs.route;
    EXPECT_NE(err.Message().find(over), std::string::npos) << cs.route << ": " << err.Message().substr(0, 300);
    EXPECT_LT(err.Message().size(), 4096u) << cs.route;
    site.Answer(cs.route, {409, "text/plain", "camera busy"});
    err = cs.call();
    ASSERT_TRUE(err) << cs.route;
    EXPECT_NE(err.Message().find("status code: 409, body: camera busy "), std::string::npos) << cs.route << ": "
                                                                                           << err.Message();
  }
  // A list past that size is read whole.
  std::string cameras = R"({"nodeName":"n","cameras":[)";
  for (int i = 0; cameras.size() < (size_t{2} << 20); ++i) {
    cameras += fmt::format(R"({}{{"vmsUid":"hosts/n/DeviceIpint.{}/SourceEndpoint.video:0:0","displayName":"{}"}})",
                           i ? "," : "", i, std::string(200, 'c'));
  }
  cameras += "]}";
  site.Answer("GET /api/v1/cc/domain/cameras", {200, "application/json", cameras});
  auto all = c.GetDomainCameras(Context::Background(), conn);
  ASSERT_TRUE(all) << all.error().Message().substr(0, 300);
  EXPECT_GT(all->size(), 5000u);
}

// A site that cannot take a call now (its VMS restarting behind the agent, the tunnel's stream
// lost: 502, 503, 504, or no answer at all) is told apart from one that refuses it, beside the
// call's own words, which stay as they are.
TEST(AgentClient, ASiteAwayIsToldApartFromOneThatRefuses) {
  Site site;
  Client c(false);
  const auto conn = site.Conn();
  struct Case {
    int status;
    std::string kind;
    bool away;
  };
  for (const auto& [status, kind, away] : std::vector<Case>{{502, "internal error", true},
                                                            {503, "internal error", true},
                                                            {504, "internal error", true},
                                                            {500, "internal error", false},
                                                            {400, "bad request", false},
                                                            {404, "entity not found", false}}) {
    SCOPED_TRACE(status);
    site.Answer("POST /api/v1/cc/domain/security", {status, "text/plain", "B"});
    Error err = c.ApplyDomainSecurityConfig(Context::Background(), conn, model::Sync{});
    EXPECT_EQ(err.Message(), fmt::format("failed apply domain sercurity config by HTTP: error {} status code: {}, body: B ",
                                         kind, status));
    EXPECT_EQ(Is(err, ErrSiteUnavailable()), away);
  }
  // An answer of success with the wrong status is a refusal too.
  site.Answer("POST /api/v1/cc/domains/data-loader", {200, "text/plain", ""});
  Error loader = c.ChangeDataLoaderState(Context::Background(), conn, true);
  ASSERT_TRUE(loader);
  EXPECT_FALSE(Is(loader, ErrSiteUnavailable()));

  // No tunnel server at the connection's address: no answer at all.
  auto gone = conn;
  gone.ZRPInstanceS2SAddress = "127.0.0.1:1";
  Error unanswered = c.ApplyDomainSecurityConfig(Context::Background(), gone, model::Sync{});
  ASSERT_TRUE(unanswered);
  EXPECT_TRUE(Is(unanswered, ErrSiteUnavailable())) << unanswered.Message();
}

TEST(AgentClient, NewConnectionAndConcurrentFirstCalls) {
  Site site;
  Client c(false);
  auto conn = site.Conn();
  site.Answer("POST /zrp-1/17_0_abcdef/new-conn", {500, "text/plain", "B"});
  EXPECT_EQ(c.CreateNewConn(Context::Background(), conn).Message(),
            "create new conn request finish with bad status code 500 and meesage: B");
  site.Answer("POST /zrp-1/17_0_abcdef/new-conn", {200, "", ""});
  EXPECT_FALSE(c.CreateNewConn(Context::Background(), conn));
  site.Answer("POST /api/v1/cc/lpr/sync", {200, "", ""});
  std::vector<std::thread> ts;
  std::atomic<int> ok{0};
  for (int i = 0; i < 8; ++i) ts.emplace_back([&] { ok += c.SyncLPR(Context::Background(), conn) ? 0 : 1; });
  for (auto& t : ts) t.join();
  EXPECT_EQ(ok.load(), 8);
  EXPECT_EQ(c.ClientCount(), 1u);
  auto other = conn;
  other.ZRPInstanceS2SAddress = "127.0.0.1:1";  // refuses: a second entry all the same
  EXPECT_TRUE(c.UnbindVMS(Context::Background(), other));
  EXPECT_EQ(c.ClientCount(), 2u);
}

TEST(BridgeClient, DeviceSettingsThroughTheTunnel) {
  Site site;
  BridgeClient b;
  auto conn = site.Conn("9_1_qwerty");
  site.Answer("POST /api/v1/bridge/ntp", {200, "", ""});
  ASSERT_FALSE(b.SetNTP(Context::Background(), conn, {}));
  auto seen = site.Last();
  EXPECT_EQ(seen.body, "{}");
  EXPECT_EQ(seen.header.Get("X-Reroz-Connkey"), "9_1_qwerty");
  EXPECT_FALSE(seen.header.Has("Content-Type"));
  EXPECT_FALSE(seen.header.Has("X-Request-Id"));
  site.Answer("POST /maintain/api/v1/maintain/update", {200, "", ""});
  ASSERT_FALSE(b.UpdateDeviceFirmware(Context::Background(), conn, ""));
  EXPECT_EQ(site.Last().body, R"({"url":""})");
  EXPECT_EQ(site.Last().header.Get("Content-Type"), "application/json");
  site.Answer("GET /api/v1/bridge/timezone",
              {200, "application/json", R"({"TIMEZONE":{"timeZoneID":"Europe/Riga"},"availableTimeZones":[{"timeZoneName":"UTC"}]})"});
  auto tz = b.GetTimeZone(Context::Background(), conn);
  ASSERT_TRUE(tz) << tz.error().Message();
  EXPECT_EQ(tz->Zone.TimeZoneID, "Europe/Riga");
  ASSERT_EQ(tz->AvailableTimeZones.size(), 1u);
  site.Answer("GET /api/v1/bridge/timezone", {200, "application/json", ""});
  auto empty = b.GetTimeZone(Context::Background(), conn);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Message().rfind("failed get time zone: error: '", 0), 0u) << empty.error().Message();
  site.Answer("POST /maintain/api/v1/maintain/reboot", {204, "", ""});
  EXPECT_FALSE(b.RebootDevice(Context::Background(), conn));
  site.Answer("GET /api/v1/bridge/ntp", {502, "text/plain", "B"});
  EXPECT_EQ(b.GetNTP(Context::Background(), conn).error().Message(),
            "failed get ntp: error: '', status: 502. errorBody: 'B'");
  EXPECT_TRUE(zc::Is(b.GetNTP(Context::Background(), conn).error(), ErrDeviceFailed()));
  EXPECT_TRUE(zc::Is(empty.error(), ErrDeviceFailed())) << "an answer that does not read";
  // A cancelled caller's context does not stop a bridge request.
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  EXPECT_FALSE(b.RebootDevice(ctx, conn));
}

// A device whose answer runs on past what any of its settings take (a fault of its own, or one
// that sends on and on) fails the call without its bytes being held; a full list of time zones,
// and an error of a device that explains itself, are read as before.
TEST(BridgeClient, AnAnswerPastTheBoundFailsTheCallUnread) {
  Site site;
  BridgeClient b;
  auto conn = site.Conn();
  std::string zones = R"({"timeZone":{"timeZoneID":"UTC"},"availableTimeZones":[)";
  for (int i = 0; i < 600; ++i) {
    zones += fmt::format(R"({}{{"timeZoneID":"Area/City_{}","timeZoneName":"(UTC+05:45) A city of the area {}"}})",
                         i ? "," : "", i, i);
  }
  zones += "]}";
  site.Answer("GET /api/v1/bridge/timezone", {200, "application/json", zones});
  auto all = b.GetTimeZone(Context::Background(), conn);
  ASSERT_TRUE(all) << all.error().Message();
  EXPECT_EQ(all->AvailableTimeZones.size(), 600u);

  const std::string over = "response body over " + std::to_string(BridgeClient::kMaxAnswerBytes) + " bytes";
  const std::string padded = R"({"NTPurl":"pool.ntp.org","x":")" + std::string(BridgeClient::kMaxAnswerBytes, 'a') + R"("})";
  struct Case {
    const char* route;
    int status;
    std::function<Error()> call;
  };
  const Case cases[] = {
      {"GET /api/v1/bridge/ntp", 200,
       [&] {
         auto r = b.GetNTP(Context::Background(), conn);
         return r ? Error{} : r.error();
       }},
      {"GET /api/v1/bridge/timezone", 200,
       [&] {
         auto r = b.GetTimeZone(Context::Background(), conn);
         return r ? Error{} : r.error();
       }},
      {"POST /api/v1/bridge/ntp", 200, [&] { return b.SetNTP(Context::Background(), conn, {}); }},
      {"POST /maintain/api/v1/maintain/reboot", 500, [&] { return b.RebootDevice(Context::Background(), conn); }},
  };
  for (const auto& c : cases) {
    site.Answer(c.route, {c.status, "application/json", padded});
    Error err = c.call();
    ASSERT_TRUE(err) << c.route;
    EXPECT_NE(err.Message().find(over), std::string::npos) << c.route << ": " << err.Message().substr(0, 200);
    EXPECT_LT(err.Message().size(), 4096u) << c.route;
    EXPECT_TRUE(zc::Is(err, ErrDeviceFailed())) << c.route << ": the device's failure, not the back end's";
  }
  site.Answer("POST /maintain/api/v1/maintain/reboot", {503, "text/plain", "rebooting already"});
  EXPECT_EQ(b.RebootDevice(Context::Background(), conn).Message(),
            "failed reboot device: error: '', status: 503. errorBody: 'rebooting already'");
}

}  // namespace
}  // namespace zc::zrpagent::httpclient

namespace zc::zrp::registry {
namespace {

class FakeDiscovery : public zc::discovery::ServiceDiscovery {
 public:
  std::vector<zc::discovery::ServiceInfo> services;
  std::atomic<int> searches{0};
  Result<std::vector<zc::discovery::ServiceInfo>> Search(const std::string& name,
                                                         const std::vector<std::string>&) override {
    ++searches;
    EXPECT_EQ(name, "zarnexrp");
    return services;
  }
  std::string Type() const override { return "dummy"; }
  Result<std::string> Register(const zc::discovery::ServiceInfo&) override { return std::string(); }
  Error DeRegister(const std::string&) override { return {}; }
};

std::string ConnJSON(const char* key, const char* node, const char* caps) {
  return fmt::format(R"({{"conn_key":"{}","domainInfoMsg":{{"vms_info":{{"currentNode":{{"name":"{}"}}}}{}}}}})", key,
                     node, caps);
}

TEST(ConnServiceClient, RegistryQuestionsAndRemovals) {
  std::mutex mu;
  std::vector<http::Request> seen;
  testing::LoopbackServer zrp(http::RouteHandler([&](http::ResponseWriter& w, http::Request& r) {
    {
      std::lock_guard lk(mu);
      seen.push_back(r);
    }
    if (r.path == "/zrp/api/v1/zrpDomainConnections") {
      w.WriteHeader(200);
      w.Write(R"({"domain_connections":[{"domain_id":7,"connections":[)" + ConnJSON("7_0_aaaaaa", "n1", "") + "," +
              ConnJSON("7_1_bbbbbb", "n2", R"(,"capabilities":{"vms_caps":["agent.cap.nbl.proxy"]})") + "]}]}");
    } else if (r.path == "/zrp/api/v1/onlineDomains") {
      w.WriteHeader(200);
      w.Write(R"({"onlineDomains":[7]})");
    } else if (r.path == "/zrp/api/v1/zrpConnections/7_0_aaaaaa") {
      w.WriteHeader(200);
      w.Write("anything");
    } else {
      w.WriteHeader(404);
    }
  }));
  ConnServiceHTTPClient c(fmt::format("127.0.0.1:{}", zrp.port()));
  auto ctx = Context::Background().WithValue(std::string(commonutil::kXRequestIDKey), std::string("rq"));
  auto all = c.ListZrpDomainConnections(ctx, {7, 8});
  ASSERT_TRUE(all) << all.error().Message();
  EXPECT_EQ(all->size(), 1u);
  {
    std::lock_guard lk(mu);
    EXPECT_EQ(seen.back().method, "GET");
    EXPECT_EQ(seen.back().body, R"({"domain_ids":[7,8],"needSort":false})");
    EXPECT_EQ(seen.back().header.Get("X-Request-Id"), "rq");
    EXPECT_FALSE(seen.back().header.Has("Content-Type"));
  }
  auto any = c.GetAnyZrpDomainConnection(ctx, 7);
  ASSERT_TRUE(any);
  EXPECT_EQ((*any)->ConnKey, "7_0_aaaaaa");
  auto capable = c.GetAnyZrpDomainConnection(ctx, 7, {"agent.cap.nbl.proxy"});
  ASSERT_TRUE(capable);
  EXPECT_EQ((*capable)->ConnKey, "7_1_bbbbbb");
  auto none = c.GetAnyZrpDomainConnection(ctx, 7, {"agent.cap.web.server"});
  ASSERT_FALSE(none);
  EXPECT_TRUE(Is(none.error(), model::ErrEntityNotFound()));
  EXPECT_EQ(none.error().Message(),
            "nodes with capapabilities [agent.cap.web.server] not connected: entity not found");
  auto offline = c.GetAnyZrpDomainConnection(ctx, 8);
  ASSERT_FALSE(offline);
  EXPECT_TRUE(Is(offline.error(), model::ErrDomainNotConnected()));
  EXPECT_EQ(offline.error().Message(), "failed get zrp domain 8 connections: domain not connected");
  auto byNode = c.ListZrpDomainConnectionsGroupByNodes(ctx, 7);
  ASSERT_TRUE(byNode);
  EXPECT_EQ(byNode->size(), 2u);
  auto online = c.FindOnlineDomainsFrom(ctx, {7, 9});
  ASSERT_TRUE(online);
  EXPECT_EQ(*online, std::vector<int64_t>{7});
  EXPECT_FALSE(c.DeleteConnections(ctx, "7_0_aaaaaa", fmt::format("127.0.0.1:{}", zrp.port())));
  EXPECT_EQ(c.RequestClientToDisconnect(ctx, "7_0_aaaaaa", fmt::format("127.0.0.1:{}", zrp.port())).Message(),
            "bad status code [404] from request to zrpserver");
  {
    std::lock_guard lk(mu);
    EXPECT_EQ(seen.back().method, "DELETE");
    EXPECT_EQ(seen.back().path, "/zrp/api/v1/zrpConnections/disconnect/7_0_aaaaaa");
  }
}

TEST(ConnServiceClient, ConnectionsSourceByDiscovery) {
  testing::LoopbackServer zrp(http::RouteHandler([&](http::ResponseWriter& w, http::Request&) {
    w.WriteHeader(200);
    w.Write(R"({"onlineDomains":[1]})");
  }));
  auto d = std::make_shared<FakeDiscovery>();
  ConnServiceHTTPClient c(d);
  auto r = c.FindOnlineDomainsFrom(Context::Background(), {1});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "failed get conns source addr: not found zrpservers");
  EXPECT_TRUE(Is(r.error(), ErrUnavailable())) << "no tunnel server to ask: its caller is asked to come again";
  std::this_thread::sleep_for(std::chrono::milliseconds(5));  // a failed look-up is kept 1 ms only
  zc::discovery::ServiceInfo without, with;
  without.Name = with.Name = "zarnexrp";
  with.Addresses["s2s_lan"] = {"127.0.0.1", static_cast<int>(zrp.port())};
  d->services = {without};
  EXPECT_EQ(c.FindOnlineDomainsFrom(Context::Background(), {1}).error().Message(),
            "failed get conns source addr: all found zrpservers has not internal s2s addr");
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  d->services = {without, with};
  int before = d->searches;
  ASSERT_TRUE(c.FindOnlineDomainsFrom(Context::Background(), {1}));
  ASSERT_TRUE(c.FindOnlineDomainsFrom(Context::Background(), {1}));
  EXPECT_EQ(d->searches - before, 1);  // the found source is kept
  // The fixed form never searches.
  auto fixed = ConnServiceHTTPClient::New(" local ", fmt::format("127.0.0.1:{}", zrp.port()), d);
  before = d->searches;
  ASSERT_TRUE(fixed->FindOnlineDomainsFrom(Context::Background(), {1}));
  EXPECT_EQ(d->searches, before);
}

// The registry is shared by every tunnel server: a discovered one that cannot be asked (answering
// as one away, or not reached at all) is passed over for the next, and questions go to the next
// one from then on, each carrying the internal token; one that refuses the question is the answer.
TEST(ConnServiceClient, ADiscoveredTunnelServerThatCannotBeAskedIsPassedOver) {
  std::atomic<int> first_hits{0}, second_hits{0};
  std::atomic<int> first_status{503};
  std::mutex mu;
  std::string token_seen;
  testing::LoopbackServer first(http::RouteHandler([&](http::ResponseWriter& w, http::Request&) {
    ++first_hits;
    w.WriteHeader(first_status.load());
    w.Write("away");
  }));
  testing::LoopbackServer second(http::RouteHandler([&](http::ResponseWriter& w, http::Request& r) {
    ++second_hits;
    {
      std::lock_guard lk(mu);
      token_seen = r.header.Get("X-Service-Token");
    }
    w.WriteHeader(200);
    w.Write(R"({"onlineDomains":[1]})");
  }));
  const int closed = zc::testing::FreeLoopbackPort();
  auto d = std::make_shared<FakeDiscovery>();
  zc::discovery::ServiceInfo a, b, gone;
  a.Name = b.Name = gone.Name = "zarnexrp";
  a.Addresses["s2s_lan"] = {"127.0.0.1", static_cast<int>(first.port())};
  b.Addresses["s2s_lan"] = {"127.0.0.1", static_cast<int>(second.port())};
  gone.Addresses["s2s_lan"] = {"127.0.0.1", closed};
  d->services = {a, b};
  ConnServiceHTTPClient c(d, "service-token-of-the-installation");
  for (int i = 0; i < 3; ++i) {
    auto online = c.FindOnlineDomainsFrom(Context::Background(), {1});
    ASSERT_TRUE(online) << online.error().Message();
    EXPECT_EQ(*online, std::vector<int64_t>{1});
  }
  EXPECT_EQ(first_hits, 1) << "the source that could not be asked was asked again";
  EXPECT_EQ(second_hits, 3);
  {
    std::lock_guard lk(mu);
    EXPECT_EQ(token_seen, "service-token-of-the-installation");
  }
  // One not reached at all is passed over alike.
  auto d2 = std::make_shared<FakeDiscovery>();
  d2->services = {gone, b};
  ConnServiceHTTPClient c2(d2);
  auto listed = c2.ListZrpDomainConnections(Context::Background(), {1});
  EXPECT_TRUE(listed) << listed.error().Message();
  EXPECT_EQ(second_hits, 4);
  // A refusal of the first is its answer: nothing else is asked.
  first_status = 401;
  auto d3 = std::make_shared<FakeDiscovery>();
  d3->services = {a, b};
  ConnServiceHTTPClient c3(d3);
  auto refused = c3.FindOnlineDomainsFrom(Context::Background(), {1});
  ASSERT_FALSE(refused);
  EXPECT_FALSE(Is(refused.error(), ErrUnavailable()));
  EXPECT_EQ(second_hits, 4);
  // Every one away: the caller is asked to come again.
  first_status = 503;
  auto d4 = std::make_shared<FakeDiscovery>();
  d4->services = {a, gone};
  ConnServiceHTTPClient c4(d4);
  auto away = c4.FindOnlineDomainsFrom(Context::Background(), {1});
  ASSERT_FALSE(away);
  EXPECT_TRUE(Is(away.error(), ErrUnavailable())) << away.error().Message();
}

// A registry that answers as a server away (502, 503, 504: a proxy in front of it, or one starting
// or stopping) did none of the read, and its caller is asked to come again; any other refusal is
// the registry's answer, told as a failure.
TEST(ConnServiceClient, ARegistryAwayIsToldApartFromOneThatRefuses) {
  std::atomic<int> status{503};
  testing::LoopbackServer zrp(http::RouteHandler([&](http::ResponseWriter& w, http::Request&) {
    w.WriteHeader(status.load());
    w.Write("busy");
  }));
  ConnServiceHTTPClient c(fmt::format("127.0.0.1:{}", zrp.port()));
  for (const auto& [code, away] : std::vector<std::pair<int, bool>>{{502, true}, {503, true}, {504, true}, {500, false},
                                                                    {401, false}, {404, false}}) {
    SCOPED_TRACE(code);
    status = code;
    auto listed = c.ListZrpDomainConnections(Context::Background(), {7});
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error().Message(),
              fmt::format("failed list zrp connections: error: '', status: {}. errorBody: 'busy'", code));
    EXPECT_EQ(Is(listed.error(), ErrUnavailable()), away);
    auto online = c.FindOnlineDomainsFrom(Context::Background(), {7});
    ASSERT_FALSE(online);
    EXPECT_EQ(Is(online.error(), ErrUnavailable()), away);
  }
}

}  // namespace
}  // namespace zc::zrp::registry
