// Users reach a site through the started program's own tunnel, over HTTP: a site's agent
// connects, a user who holds the web client's right reaches it through the public side with his
// own VMS token, a user with another right reaches only what that right covers, a user without
// any right and a request without a token are refused, a role's changed rights, a move out of
// the group that held the right, a closed policy and the site's domain moved into or out of the
// domain group that holds the right hold from the next request on (a session ended through
// another instance of the back end too), and the internal side reaches the site with the creator's access. The
// back end's own client of these routes and their admission are checked on the same program.
// A site's odd answers reach the user whole on his kept connection.
#include <map>

#include <boost/json.hpp>

#include "cloud/zarnexrp/grpc_peer.h"
#include "cloud/zarnexrp/server/backend_client.h"
#include "cloud/zarnexrp/tunnel_fixture.h"
#include "common/httpclient/client.h"
#include "common/jwt/jwt.h"
#include "started_backend.h"

namespace zc::cloud::main {
namespace {

namespace bj = boost::json;

// root administers the installation and connects the site; ann may use its web client, cid may
// only see its cameras, bob holds nothing.
const char* kTunnelWorld = R"SQL(
INSERT INTO users (id, name, surname, password, email, zn_password, locale, create_time) VALUES
  (101, 'Root', '', 'h', 'root@example.com', '', 'en', now()), (102, 'Ann', '', 'h', 'ann@example.com', '', 'en', now()),
  (103, 'Cid', '', 'h', 'cid@example.com', '', 'en', now()), (104, 'Bob', '', 'h', 'bob@example.com', '', 'en', now());
INSERT INTO user_nodes (id, path, name, user_id) VALUES
  (21, '1.u101', 'root@example.com', 101), (22, '1.u102', 'ann@example.com', 102),
  (23, '1.u103', 'cid@example.com', 103), (24, '1.u104', 'bob@example.com', 104);
INSERT INTO role_nodes (id, path, name, vms_role_name, permissions) VALUES
  (20, '1.2', 'web', 'web', '"viewWebClient"=>""'), (30, '1.3', 'cameras', 'cameras', '"viewCameras"=>""');
UPDATE global_roles SET permissions = '"createOnSiteDomains"=>"", "editDomainPolices"=>"", "manageDoaminRoles"=>"",
  "viewDomainPolices"=>""' WHERE uid = 'aa225a98-d7a6-48be-903b-196a09dfcb7e';
INSERT INTO user_groups (id, name, global_role_id)
  SELECT 60, 'Admins', id FROM global_roles WHERE uid = 'aa225a98-d7a6-48be-903b-196a09dfcb7e';
INSERT INTO users_user_groups (user_id, user_group_id) VALUES (101, 60);
)SQL";

const std::string kServiceToken(40, 't');

// The "lgn" of the VMS token the site was given ("Authorization: Bearer <token>" in its head).
std::string VMSLogin(const std::string& head) {
  const std::string marker = "Authorization: Bearer ";
  auto at = head.find(marker);
  if (at == std::string::npos) return "";
  at += marker.size();
  std::string token = head.substr(at, head.find('\n', at) - at);
  auto a = token.find('.'), b = token.find('.', a + 1);
  if (a == std::string::npos || b == std::string::npos) return "";
  auto payload = jwt::Base64URLDecode(token.substr(a + 1, b - a - 1));
  if (!payload) return "";
  auto v = bj::parse(*payload);
  return v.as_object().contains("lgn") ? std::string(v.as_object().at("lgn").as_string()) : "";
}

struct TunnelPorts {
  int agent = 0, pub = 0, internal = 0, grpc = 0;
};

class TunnelBackend : public RunningBackend {
 public:
  // adjust changes the configuration further before the start.
  explicit TunnelBackend(TunnelPorts& ports, const std::function<void(config::Config&)>& adjust = {})
      : RunningBackend(
            kTunnelWorld,
            [&adjust](config::Config& c) {
              c.Queue().JetStreamURLs = {NatsURL()};
              c.App().InternalAPIToken = kServiceToken;
              c.Auth().ShareTokenTTL.Value = std::chrono::hours(24);
              if (adjust) adjust(c);
            },
            [&ports](ServerOptions& o, config::Config& c, int port) {
              WithTunnel(o, c, port);
              ports = {o.zrp_ports.agent, o.zrp_ports.pub, o.zrp_ports.internal, o.zrp_ports.grpc};
            }) {}

  std::pair<int64_t, std::string> Connect(const std::string& root, const std::string& name) {
    return ConnectOnSiteDomain(*this, root, name);
  }

  // A JSON body to a path of the listener.
  http::testing::Response Send(std::string_view method, std::string_view target, std::string_view body) const {
    return http::testing::RoundTrip(static_cast<uint16_t>(Port()),
                                    std::string(method) + " " + std::string(target) +
                                        " HTTP/1.1\r\nHost: t\r\nConnection: close\r\nContent-Type: application/json\r\n"
                                        "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body));
  }
  http::testing::Response Call(std::string_view method, std::string_view target, std::string_view headers = "") const {
    return http::testing::RoundTrip(static_cast<uint16_t>(Port()), std::string(method) + " " + std::string(target) +
                                                                       " HTTP/1.1\r\nHost: t\r\nConnection: close\r\n" +
                                                                       std::string(headers) + "\r\n");
  }
};

http::testing::Response Through(int port, const std::string& target, const std::string& headers = "") {
  return http::testing::RoundTrip(static_cast<uint16_t>(port), "GET " + target + " HTTP/1.1\r\nHost: tunnel.example\r\n" +
                                                                   headers + "Connection: close\r\n\r\n");
}

// Each of the users, by e-mail, given the role "web" (viewWebClient) on the domain node in one bulk
// request.
::testing::AssertionResult GivenWebRole(RunningBackend& b, const std::string& root, int64_t node,
                                       std::initializer_list<const char*> emails) {
  std::string policies;
  for (const char* email : emails) {
    policies += fmt::format(R"({}{{"domainNodeId":{},"roleNodeId":20,"userEmail":"{}"}})", policies.empty() ? "" : ",", node, email);
  }
  auto given = b.Do("POST", "/policies/bulk", root, "[" + policies + "]");
  if (given.status == 200) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "policies refused " << given.status << ": " << given.body;
}

// What the public side answers once it no longer serves the request (a kept answer goes when
// the change reaches the tunnel server over the queue): 200 when it is still served at the end
// of a bounded wait.
int StatusOnceRefused(int port, const std::string& target, const std::string& headers) {
  int seen = 0;
  for (int i = 0; i < 200; ++i) {
    seen = Through(port, target, headers).status;
    if (seen != 200) break;
    std::this_thread::sleep_for(25ms);
  }
  return seen;
}

TEST(TunnelAccess, UsersReachASiteThroughTheStartedProgramByTheirRights) {
  TunnelPorts ports;
  TunnelBackend b(ports);
  zrp::testing::Site site;
  const auto root = b.Bearer(b.Login(101, "root-web").AccessToken);
  auto [domain, domainToken] = b.Connect(root, "Harbour");
  const std::string d = std::to_string(domain);
  // The site's VMS is of a version that takes VMS tokens; its group of one node holds the domain.
  b.Sql("UPDATE domain SET vms_version = '{\"product_name\":\"ZarnexNext\",\"version\":\"4.6.2.0\"}' WHERE id = " + d);
  const int64_t node = b.Int("SELECT id FROM domain_nodes WHERE domain_id = " + d);
  for (const auto& [role, email] : {std::pair{20, "ann@example.com"}, std::pair{30, "cid@example.com"}}) {
    auto given = b.Do("POST", "/policies/bulk", root,
                      fmt::format(R"([{{"domainNodeId":{},"roleNodeId":{},"userEmail":"{}"}}])", node, role, email));
    ASSERT_EQ(given.status, 200) << given.body;
  }

  zrp::testing::FakeAgent agent(ports.agent, {.domain_info = AgentDomainInfo(domain, domainToken), .site_port = site.Port()});
  ASSERT_TRUE(agent.WaitMessage("Agent connected with key " + d + "_0_"));
  const std::string base = "/zrp-domain-test/" + agent.Key();

  const std::string ann = b.Login(102, "ann-web").AccessToken;
  const std::string cid = b.Login(103, "cid-web").AccessToken;
  const std::string bob = b.Login(104, "bob-web").AccessToken;
  auto annShare = b.Call("GET", "/zc/v1/shared/token/102");
  ASSERT_EQ(annShare.status, 200) << annShare.body;
  const std::string share(bj::parse(annShare.body).at("shareToken").as_string());

  struct Case {
    std::string who, path, token;
    int status;
    std::string login;  // the VMS login the site sees; empty: the site is not reached
  };
  for (const auto& c : std::vector<Case>{
           {"ann's access token", "/webclient/index.html", ann, 200, "ann@example.com"},
           {"ann's share token", "/webclient/index.html", share, 200, "ann@example.com"},
           {"cid, whose right is not the web client", "/webclient/index.html", cid, 403, ""},
           {"cid where his right reaches", "/api/cameras", cid, 200, "cid@example.com"},
           {"bob, who holds nothing", "/api/cameras", bob, 401, ""},
           {"no token", "/webclient/index.html", "", 401, ""},
           {"a token that is no token", "/webclient/index.html", "eyJno.token.here", 401, ""},
       }) {
    SCOPED_TRACE(c.who);
    const int before = site.CountOf("GET ");
    auto r = Through(ports.pub, base + c.path, c.token.empty() ? "" : "Authorization: Bearer " + c.token + "\r\n");
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.login.empty()) {
      EXPECT_EQ(site.CountOf("GET "), before) << "the site was reached";
      continue;
    }
    EXPECT_EQ(VMSLogin(site.LastHeadOf("GET ")), c.login) << site.LastHeadOf("GET ");
    EXPECT_EQ(site.LastHeadOf("GET ").find(c.token), std::string::npos) << "the user's own token reached the site";
  }

  // The internal side: with no token the creator's access, with a user's token his own; a token
  // that does not verify gets nothing of anyone.
  auto internal = Through(ports.internal, base + "/webclient/state");
  EXPECT_EQ(internal.status, 200) << internal.body;
  EXPECT_EQ(VMSLogin(site.LastHeadOf("GET ")), "root@example.com") << site.LastHeadOf("GET ");
  EXPECT_EQ(Through(ports.internal, base + "/webclient/state", "Authorization: Bearer " + ann + "\r\n").status, 200);
  EXPECT_EQ(VMSLogin(site.LastHeadOf("GET ")), "ann@example.com") << site.LastHeadOf("GET ");
  const int before = site.CountOf("GET ");
  EXPECT_EQ(Through(ports.internal, base + "/webclient/state", "Authorization: Bearer " + bob + "x\r\n").status, 500);
  EXPECT_EQ(site.CountOf("GET "), before);

  // The cameras role is given the web client's right, then has it taken away again: cid's answers
  // kept by the tunnel go each time, and his next requests are allowed and refused by what the
  // role gives now.
  const std::string cids = "Authorization: Bearer " + cid + "\r\n";
  ASSERT_EQ(Through(ports.pub, base + "/webclient/index.html", cids).status, 403);
  for (const auto& [rights, now] : {std::pair{R"(["viewWebClient"])", 200}, std::pair{R"(["viewCameras"])", 403}}) {
    SCOPED_TRACE(rights);
    auto changed = b.Do("PATCH", "/roles/domain", root, fmt::format(R"([{{"id":30,"permissions":{}}}])", rights));
    ASSERT_EQ(changed.status, 200) << changed.body;
    int seen = 0;
    for (int i = 0; i < 200; ++i) {
      seen = Through(ports.pub, base + "/webclient/index.html", cids).status;
      if (seen == now) break;
      std::this_thread::sleep_for(25ms);
    }
    EXPECT_EQ(seen, now);
  }
  EXPECT_EQ(Through(ports.pub, base + "/api/cameras", cids).status, 200);

  // dan stands in the group Staff, which may use the web client; moved out of it, his answers kept
  // by the tunnel go, and his next request is refused as one of a user who holds nothing.
  b.Sql("INSERT INTO users (id, name, surname, password, email, zn_password, locale, create_time) VALUES "
        "(105, 'Dan', '', 'h', 'dan@example.com', '', 'en', now());"
        "INSERT INTO user_nodes (id, path, name, user_id) VALUES (30, '1.7', 'Staff', NULL), "
        "(31, '1.7.u105', 'dan@example.com', 105)");
  auto staff = b.Do("POST", "/policies", root, fmt::format(R"({{"domainNodeId":{},"roleNodeId":20,"userNodeId":30}})", node));
  ASSERT_EQ(staff.status, 200) << staff.body;
  const std::string dans = "Authorization: Bearer " + b.Login(105, "dan-web").AccessToken + "\r\n";
  ASSERT_EQ(Through(ports.pub, base + "/webclient/index.html", dans).status, 200);
  auto moved = b.Do("POST", "/trees/users/move", root, R"({"userNodeIds":[31],"newParentId":1})");
  ASSERT_EQ(moved.status, 200) << moved.body;
  EXPECT_EQ(StatusOnceRefused(ports.pub, base + "/webclient/index.html", dans), 401);

  // Closing ann's policy takes the web client away from her next request on.
  const int64_t anns = b.Int("SELECT id FROM policies WHERE tree_users_id = 22");
  ASSERT_EQ(b.Do("DELETE", "/policies/bulk", root, "[" + std::to_string(anns) + "]").status, 200);
  EXPECT_EQ(StatusOnceRefused(ports.pub, base + "/webclient/index.html", "Authorization: Bearer " + ann + "\r\n"), 401);

  // eve may use the web client of the domain group Quays. The site's domain moved into it, the
  // refusal the tunnel keeps for her goes and her next request reaches the site; moved out again,
  // the answer kept for her goes and her next request is refused.
  b.Sql("INSERT INTO users (id, name, surname, password, email, zn_password, locale, create_time) VALUES "
        "(106, 'Eve', '', 'h', 'eve@example.com', '', 'en', now());"
        "INSERT INTO user_nodes (id, path, name, user_id) VALUES (32, '1.u106', 'eve@example.com', 106)");
  const int64_t quays = b.Int("INSERT INTO domain_nodes (path, name) VALUES ('1.9', 'Quays') RETURNING id");
  const int64_t top = b.Int("SELECT id FROM domain_nodes WHERE path = '1'");
  auto eves = b.Do("POST", "/policies", root, fmt::format(R"({{"domainNodeId":{},"roleNodeId":20,"userNodeId":32}})", quays));
  ASSERT_EQ(eves.status, 200) << eves.body;
  const std::string eve = "Authorization: Bearer " + b.Login(106, "eve-web").AccessToken + "\r\n";
  ASSERT_EQ(Through(ports.pub, base + "/webclient/index.html", eve).status, 401);
  for (const auto& [parent, now] : {std::pair{quays, 200}, std::pair{top, 401}}) {
    SCOPED_TRACE(parent == quays ? "moved into Quays" : "moved out of Quays");
    auto move = b.Do("POST", "/trees/domains/move", root,
                     fmt::format(R"({{"domainNodeIds":[{}],"newParentId":{}}})", node, parent));
    ASSERT_EQ(move.status, 200) << move.body;
    int seen = 0;
    for (int i = 0; i < 200; ++i) {
      seen = Through(ports.pub, base + "/webclient/index.html", eve).status;
      if (seen == now) break;
      std::this_thread::sleep_for(25ms);
    }
    EXPECT_EQ(seen, now);
  }
}

// A user's long-lived channels through the started program's tunnel, as a browser and a player
// open them with the token of his login: a WebSocket session (the site gets his own VMS token,
// never his token of ours), and the two channels of RTSP over HTTP, the sending one a POST with a
// large length whose first requests come with its head and reach the site in order with the
// later ones. A user who holds nothing opens neither.
TEST(TunnelAccess, AUsersWebSocketAndRTSPChannelsReachTheSiteThroughTheStartedProgram) {
  TunnelPorts ports;
  TunnelBackend b(ports);
  // The site: a WebSocket echo (zrp::testing::Site) and, for the player's channels, a raw one
  // that answers the head and echoes every byte after it.
  zrp::testing::Site ws_site;
  zrp::testing::LoopbackSite rtsp_site([](const std::shared_ptr<netconn::TCPConn>& c) {
    char buf[4096];
    std::string in;
    size_t end = std::string::npos;
    while ((end = in.find("\r\n\r\n")) == std::string::npos) {
      auto n = c->Read(buf, sizeof buf);
      if (!n || *n == 0) return c->Close(), void();
      in.append(buf, *n);
    }
    if (c->Write("HTTP/1.0 200 OK\r\nContent-Type: application/x-rtsp-tunnelled\r\n\r\n" + in.substr(0, end) + "\n--\n" +
                 in.substr(end + 4))) {
      return c->Close(), void();
    }
    for (;;) {
      auto n = c->Read(buf, sizeof buf);
      if (!n || *n == 0 || c->Write(std::string_view(buf, *n))) break;
    }
    c->Close();
  });
  const auto root = b.Bearer(b.Login(101, "root-web").AccessToken);
  auto connect = [&](const std::string& name, int site_port) {
    auto [domain, domainToken] = b.Connect(root, name);
    const std::string d = std::to_string(domain);
    b.Sql("UPDATE domain SET vms_version = '{\"product_name\":\"ZarnexNext\",\"version\":\"4.6.2.0\"}' WHERE id = " + d);
    const int64_t node = b.Int("SELECT id FROM domain_nodes WHERE domain_id = " + d);
    EXPECT_TRUE(GivenWebRole(b, root, node, {"ann@example.com"}));
    auto agent = std::make_unique<zrp::testing::FakeAgent>(
        ports.agent, zrp::testing::FakeAgentOptions{.domain_info = AgentDomainInfo(domain, domainToken), .site_port = site_port});
    EXPECT_TRUE(agent->WaitMessage("Agent connected with key " + d + "_0_"));
    return agent;
  };
  auto ws_agent = connect("Harbour", ws_site.Port());
  auto rtsp_agent = connect("Quay", rtsp_site.Port());
  const std::string ann = b.Login(102, "ann-web").AccessToken;
  const std::string bob = b.Login(104, "bob-web").AccessToken;

  auto open_ws = [&](const std::string& token, std::optional<zrp::util::WSHandshakeRefusal>* refusal) {
    auto conn = netconn::DialTCP("127.0.0.1", ports.pub);
    EXPECT_TRUE(conn);
    http::Header h;
    h.Set("Authorization", "Bearer " + token);
    h.Set("Origin", "https://tunnel.example");
    return zrp::util::DialWebSocket(*conn, "tunnel.example", "/zrp-domain-test/" + ws_agent->Key() + "/webclient/events", h,
                                    1 << 24, refusal);
  };
  std::optional<zrp::util::WSHandshakeRefusal> refusal;
  auto ws = open_ws(ann, &refusal);
  ASSERT_TRUE(ws) << (refusal ? refusal->body : ws.error().Message());
  auto first = ws->conn->ReadMessage();
  ASSERT_TRUE(first);
  EXPECT_NE(first->data.find("GET /webclient/events\n"), std::string::npos) << first->data;
  EXPECT_EQ(VMSLogin(first->data), "ann@example.com") << first->data;
  EXPECT_EQ(first->data.find(ann), std::string::npos) << "the user's own token reached the site";
  ASSERT_FALSE(ws->conn->WriteMessage(zrp::util::WSOpcode::Text, "live frame"));
  auto echo = ws->conn->ReadMessage();
  ASSERT_TRUE(echo);
  EXPECT_EQ(echo->data, "live frame");
  ASSERT_TRUE(ws->conn->WriteClose(zrp::util::kCloseNormal, "bye"));
  EXPECT_FALSE(ws->conn->ReadMessage());
  refusal.reset();
  EXPECT_FALSE(open_ws(bob, &refusal));
  ASSERT_TRUE(refusal);
  EXPECT_EQ(refusal->status, 401);

  auto channel = [&](const std::string& method, const std::string& token, const std::string& length,
                     const std::string& first_bytes) {
    auto player = std::make_unique<http::testing::Conn>(static_cast<uint16_t>(ports.pub));
    EXPECT_TRUE(player->Send(fmt::format("{} /zrp-domain-test/{}/rtsp/live?authToken={} HTTP/1.0\r\nHost: tunnel.example\r\n"
                                         "x-sessioncookie: ann-1\r\nContent-Type: application/x-rtsp-tunnelled\r\n{}\r\n{}",
                                         method, rtsp_agent->Key(), token, length, first_bytes)));
    return player;
  };
  // What the player has read once want came, or when nothing more comes.
  auto until = [](http::testing::Conn& player, const std::string& want) {
    std::string got;
    while (got.find(want) == std::string::npos) {
      std::string more = player.ReadSome(::zc::testing::kPatience);
      if (more.empty()) break;
      got += more;
    }
    return got;
  };
  auto receiving = channel("GET", ann, "", "");
  std::string got = until(*receiving, "\n--\n");
  EXPECT_TRUE(got.starts_with("HTTP/1.0 200 OK\r\n")) << got;
  EXPECT_NE(got.find("GET /rtsp/live HTTP/1.1\r\n"), std::string::npos) << got;
  EXPECT_NE(got.find("\r\nx-sessioncookie: ann-1"), std::string::npos) << got;
  EXPECT_EQ(got.find(ann), std::string::npos) << "the user's own token reached the site";
  auto sending = channel("POST", ann, "Content-Length: 32767\r\n", "UkVRMQ/");
  got = until(*sending, "\n--\nUkVRMQ/");
  EXPECT_NE(got.find("\n--\nUkVRMQ/"), std::string::npos) << got;
  ASSERT_TRUE(sending->Send("UkVRMg/"));
  got = until(*sending, "UkVRMg/");
  EXPECT_EQ(got, "UkVRMg/");
  auto refused = channel("POST", bob, "Content-Length: 32767\r\n", "UkVRMQ/");
  EXPECT_EQ(refused->ReadResponse(false, 30s).status, 401);
}

// A deleted user's answers kept by the tunnel go with him: each road that deletes users (one by
// his id, several in a list, one's own account, the provisioning peer's call) ends his reach into
// the site from his next request on, though his access token has not run out.
TEST(TunnelAccess, ADeletedUserReachesTheSiteNoMore) {
  TunnelPorts ports;
  TunnelBackend b(ports);
  zrp::testing::Site site;
  b.Sql(R"(UPDATE global_roles SET permissions = permissions || '"deleteUsers"=>""'::hstore
           WHERE uid = 'aa225a98-d7a6-48be-903b-196a09dfcb7e';
           INSERT INTO users (id, name, surname, password, email, zn_password, locale, create_time) VALUES
             (107, 'Gus', '', 'h', 'gus@example.com', '', 'en', now());
           INSERT INTO user_nodes (id, path, name, user_id) VALUES (27, '1.u107', 'gus@example.com', 107))");
  const auto root = b.Bearer(b.Login(101, "root-web").AccessToken);
  auto [domain, domainToken] = b.Connect(root, "Harbour");
  const std::string d = std::to_string(domain);
  b.Sql("UPDATE domain SET vms_version = '{\"product_name\":\"ZarnexNext\",\"version\":\"4.6.2.0\"}' WHERE id = " + d);
  const int64_t node = b.Int("SELECT id FROM domain_nodes WHERE domain_id = " + d);
  ASSERT_TRUE(GivenWebRole(b, root, node, {"ann@example.com", "cid@example.com", "bob@example.com", "gus@example.com"}));
  zrp::testing::FakeAgent agent(ports.agent, {.domain_info = AgentDomainInfo(domain, domainToken), .site_port = site.Port()});
  ASSERT_TRUE(agent.WaitMessage("Agent connected with key " + d + "_0_"));
  const std::string page = "/zrp-domain-test/" + agent.Key() + "/webclient/index.html";

  enum class By { kRoot, kHimself, kPeer };
  struct Case {
    std::string road;
    int64_t user;
    std::string method, path, body;
    By by;
  };
  for (const auto& c : std::vector<Case>{
           {"one user by his id", 102, "DELETE", "/users/102", "", By::kRoot},
           {"users in a list", 103, "DELETE", "/users", R"({"userIds":[103]})", By::kRoot},
           {"one's own account", 104, "DELETE", "/me", "", By::kHimself},
           {"the provisioning peer's call", 107, "DELETE", "/zc/v1/roder/user/107", "", By::kPeer},
       }) {
    SCOPED_TRACE(c.road);
    const std::string access = b.Login(c.user, "web-" + std::to_string(c.user)).AccessToken;
    const std::string token = "Authorization: Bearer " + access + "\r\n";
    // Reached once, his answer is kept by the tunnel.
    ASSERT_EQ(Through(ports.pub, page, token).status, 200);
    auto gone = c.by == By::kPeer  ? b.Call(c.method, c.path, "X-Service-Token: " + kServiceToken + "\r\n")
                : c.by == By::kRoot ? b.Do(c.method, c.path, root, c.body)
                                    : b.Do(c.method, c.path, b.Bearer(access), c.body);
    ASSERT_EQ(gone.status, 200) << gone.body;
    EXPECT_EQ(StatusOnceRefused(ports.pub, page, token), 401);
  }
}

// A user whose sessions end reaches the site no more from his next request on, though his access
// token has not run out and the tunnel kept his answer: each road that ends sessions (his logout,
// his own choice of sessions, all his sessions at once, the link of the sessions-closing mail, a
// block and a password set by an administrator, and his logout or choice of sessions through
// another instance of the back end on the same database and queue, while the tunnel's own
// instance found the session live a moment before). hal, who stays signed in beside them, keeps
// his reach all along.
TEST(TunnelAccess, AUserWhoseSessionsEndReachesTheSiteNoMore) {
  TunnelPorts ports;
  TunnelBackend b(ports);
  zrp::testing::Site site;
  b.Sql(R"(UPDATE global_roles SET permissions = permissions || '"blockUsers"=>"", "editUsers"=>""'::hstore
           WHERE uid = 'aa225a98-d7a6-48be-903b-196a09dfcb7e';
           INSERT INTO users (id, name, surname, password, email, zn_password, locale, create_time) VALUES
             (105, 'Dan', '', 'h', 'dan@example.com', '', 'en', now()), (107, 'Gus', '', 'h', 'gus@example.com', '', 'en', now()),
             (108, 'Hal', '', 'h', 'hal@example.com', '', 'en', now()), (109, 'Ivy', '', 'h', 'ivy@example.com', '', 'en', now()),
             (110, 'Jon', '', 'h', 'jon@example.com', '', 'en', now()), (111, 'Kim', '', 'h', 'kim@example.com', '', 'en', now());
           INSERT INTO user_nodes (id, path, name, user_id) VALUES
             (25, '1.u105', 'dan@example.com', 105), (27, '1.u107', 'gus@example.com', 107), (28, '1.u108', 'hal@example.com', 108),
             (29, '1.u109', 'ivy@example.com', 109), (30, '1.u110', 'jon@example.com', 110), (31, '1.u111', 'kim@example.com', 111))");
  const auto root = b.Bearer(b.Login(101, "root-web").AccessToken);
  auto [domain, domainToken] = b.Connect(root, "Harbour");
  const std::string d = std::to_string(domain);
  b.Sql("UPDATE domain SET vms_version = '{\"product_name\":\"ZarnexNext\",\"version\":\"4.6.2.0\"}' WHERE id = " + d);
  const int64_t node = b.Int("SELECT id FROM domain_nodes WHERE domain_id = " + d);
  ASSERT_TRUE(GivenWebRole(b, root, node,
                          {"ann@example.com", "cid@example.com", "bob@example.com", "dan@example.com", "gus@example.com",
                           "hal@example.com", "ivy@example.com", "jon@example.com", "kim@example.com"}));
  zrp::testing::FakeAgent agent(ports.agent, {.domain_info = AgentDomainInfo(domain, domainToken), .site_port = site.Port()});
  ASSERT_TRUE(agent.WaitMessage("Agent connected with key " + d + "_0_"));
  const std::string page = "/zrp-domain-test/" + agent.Key() + "/webclient/index.html";
  const std::string hal = "Authorization: Bearer " + b.Login(108, "hal-web").AccessToken + "\r\n";
  // Another instance: the back end alone, beside this one.
  ServingBackend other(b.Config());

  enum class By { kHimself, kRoot, kMailLink };
  enum class Via { kV3, kV1, kOtherInstance };
  struct Case {
    std::string road;
    int64_t user;
    std::string method, path, body;
    By by;
    Via via = Via::kV3;
  };
  for (const auto& c : std::vector<Case>{
           {"his logout", 102, "POST", "/users/logout", "", By::kHimself},
           {"the session he chose to end", 103, "DELETE", "/users/103/sessions", R"({"sessionIDs":[SESSION]})", By::kHimself},
           {"all his sessions at once", 104, "DELETE", "/api/v1/users/104/sessions", "", By::kHimself, Via::kV1},
           {"the link of the sessions-closing mail", 109, "POST", "/users/sessionsClosingConfirmation",
            R"({"confirmToken":"CONFIRM"})", By::kMailLink},
           {"blocked by an administrator", 105, "PATCH", "/users/105/block", R"({"isBlocked":true})", By::kRoot},
           {"his password set by an administrator", 107, "PUT", "/users/107/password", R"({"password":"N3w-Passw0rd!x"})",
            By::kRoot},
           {"his logout through another instance", 110, "POST", "/users/logout", "", By::kHimself, Via::kOtherInstance},
           {"the session he chose to end through another instance", 111, "DELETE", "/users/111/sessions",
            R"({"sessionIDs":[SESSION]})", By::kHimself, Via::kOtherInstance},
       }) {
    SCOPED_TRACE(c.road);
    const std::string client = "web-" + std::to_string(c.user);
    const std::string access = b.Login(c.user, client).AccessToken;
    const std::string token = "Authorization: Bearer " + access + "\r\n";
    // Reached once, his answer is kept by the tunnel; hal's too.
    ASSERT_EQ(Through(ports.pub, page, token).status, 200);
    ASSERT_EQ(Through(ports.pub, page, hal).status, 200);
    std::string body = c.body;
    if (auto at = body.find("SESSION"); at != std::string::npos) {
      body.replace(at, 7, std::to_string(b.Int(fmt::format(
                              "SELECT id FROM user_session WHERE user_id = {} AND client_id = '{}'", c.user, client))));
    }
    if (auto at = body.find("CONFIRM"); at != std::string::npos) {
      auto mailed = b.Auth().CreateUserSessionsClosingToken(
          b.Ctx(), b.Text("SELECT email FROM users WHERE id = " + std::to_string(c.user)), "en");
      ASSERT_TRUE(mailed) << mailed.error().Message();
      body.replace(at, 7, mailed->Token);
    }
    const std::string by = c.by == By::kRoot ? root : c.by == By::kHimself ? b.Bearer(access) : "";
    auto ended = c.via == Via::kV1              ? b.Call(c.method, c.path, by)
                 : c.via == Via::kOtherInstance ? other.Send(c.method, "/api/v3/zc-backend" + c.path,
                                                             by + "Content-Type: application/json\r\n", body)
                                                : b.Do(c.method, c.path, by, body);
    ASSERT_EQ(ended.status, 200) << ended.body;
    EXPECT_EQ(StatusOnceRefused(ports.pub, page, token), 401);
    EXPECT_EQ(Through(ports.pub, page, hal).status, 200) << "the user beside him lost his reach";
  }
}

// A user's own new password ends every session he had, on any client: from their next request on
// the back end, on both its APIs, and the tunnel refuse the token of his other client, the earlier
// token of the client he changed it from (a later login there took its session over) and the very
// token he changed it with, though none has run out and the tunnel kept an answer for each. The
// pair the change answers serves, and hal, signed in beside him, keeps his reach. Both roads: a
// change with the old password, and the first password of an account an outside provider made.
TEST(TunnelAccess, AUsersOwnNewPasswordEndsEveryTokenHeHeldBefore) {
  TunnelPorts ports;
  TunnelBackend b(ports);
  zrp::testing::Site site;
  // gus's password is "0ld-Passw0rd!x" (salted with "s"); ivy has none of her own yet.
  b.Sql(R"(UPDATE global_roles SET permissions = permissions || '"changePassword"=>""'::hstore
           WHERE uid = 'aa225a98-d7a6-48be-903b-196a09dfcb7e';
           INSERT INTO users (id, name, surname, password, salt, email, zn_password, locale, create_time,
                              user_specified_password) VALUES
             (107, 'Gus', '', encode(sha512(convert_to('s0ld-Passw0rd!x', 'UTF8')), 'hex'), 's', 'gus@example.com', '',
              'en', now(), true),
             (108, 'Hal', '', 'h', '', 'hal@example.com', '', 'en', now(), true),
             (109, 'Ivy', '', 'h', '', 'ivy@example.com', '', 'en', now(), false);
           INSERT INTO user_nodes (id, path, name, user_id) VALUES
             (27, '1.u107', 'gus@example.com', 107), (28, '1.u108', 'hal@example.com', 108), (29, '1.u109', 'ivy@example.com', 109);
           INSERT INTO users_user_groups (user_id, user_group_id) VALUES (107, 60), (109, 60))");
  const auto root = b.Bearer(b.Login(101, "root-web").AccessToken);
  auto [domain, domainToken] = b.Connect(root, "Harbour");
  const std::string d = std::to_string(domain);
  b.Sql("UPDATE domain SET vms_version = '{\"product_name\":\"ZarnexNext\",\"version\":\"4.6.2.0\"}' WHERE id = " + d);
  const int64_t node = b.Int("SELECT id FROM domain_nodes WHERE domain_id = " + d);
  ASSERT_TRUE(GivenWebRole(b, root, node, {"gus@example.com", "hal@example.com", "ivy@example.com"}));
  zrp::testing::FakeAgent agent(ports.agent, {.domain_info = AgentDomainInfo(domain, domainToken), .site_port = site.Port()});
  ASSERT_TRUE(agent.WaitMessage("Agent connected with key " + d + "_0_"));
  const std::string page = "/zrp-domain-test/" + agent.Key() + "/webclient/index.html";
  const std::string hal = b.Bearer(b.Login(108, "hal-web").AccessToken);

  struct Case {
    std::string road;
    int64_t user;
    std::string path, body;  // the body names the client "laptop-<user>"
  };
  for (const auto& c : std::vector<Case>{
           {"his password changed with the old one", 107, "/users/changePassword",
            R"({"clientId":"laptop-107","oldPassword":"0ld-Passw0rd!x","newPassword":"N3w-Passw0rd!x"})"},
           {"her first password after a provider's login", 109, "/users/setPasswordSocialNetwork",
            R"({"clientId":"laptop-109","newPassword":"N3w-Passw0rd!x"})"},
       }) {
    SCOPED_TRACE(c.road);
    const std::string laptop = "laptop-" + std::to_string(c.user);
    const std::string phone = b.Login(c.user, "phone-" + std::to_string(c.user)).AccessToken;
    const std::string earlier = b.Login(c.user, laptop).AccessToken;
    const std::string latest = b.Login(c.user, laptop).AccessToken;
    ASSERT_NE(earlier, latest);
    // Reached once, each token's answer is kept by the tunnel; hal's too.
    for (const auto& token : {phone, earlier, latest}) ASSERT_EQ(Through(ports.pub, page, b.Bearer(token)).status, 200);
    ASSERT_EQ(Through(ports.pub, page, hal).status, 200);

    auto changed = b.Do("POST", c.path, b.Bearer(latest), c.body);
    ASSERT_EQ(changed.status, 200) << changed.body;
    const std::string fresh(bj::parse(changed.body).at("accessToken").as_string());
    struct Token {
      std::string what, token;
      int status;
    };
    for (const auto& t : std::vector<Token>{{"his other client's", phone, 401},
                                            {"his client's earlier one", earlier, 401},
                                            {"the one he changed it with", latest, 401},
                                            {"the one the change answered", fresh, 200}}) {
      SCOPED_TRACE(t.what);
      EXPECT_EQ(b.Do("GET", "/me", b.Bearer(t.token)).status, t.status);
      EXPECT_EQ(b.Call("GET", "/api/v1/domains", b.Bearer(t.token)).status, t.status);
      EXPECT_EQ(t.status == 200 ? Through(ports.pub, page, b.Bearer(t.token)).status
                                : StatusOnceRefused(ports.pub, page, b.Bearer(t.token)),
                t.status);
    }
    EXPECT_EQ(Through(ports.pub, page, hal).status, 200) << "the user beside him lost his reach";
  }
}

const std::string kScimToken(32, 's');

// A user whose reach an administrator or the directory takes away reaches the site no more from
// his next request on, though his access token has not run out and the tunnel kept his answer:
// each road (the directory's peer switching him off with a patch or a whole record or deleting
// him, his one policy closed by its id, the role taken from him in the domain, a deprecated role
// of his deleted). hal, whose rights stay, keeps his reach all along.
TEST(TunnelAccess, AUserWhoseReachIsTakenAwayReachesTheSiteNoMore) {
  TunnelPorts ports;
  TunnelBackend b(ports, [](config::Config& c) {
    c.App().AppProjectName = "brevik";
    c.App().BrevikScimProxyToken = kScimToken;
    c.Email().En.RevokeAccessToDomain = "en/revoke.html";
  });
  zrp::testing::Site site;
  b.Sql(R"(INSERT INTO users (id, name, surname, password, email, zn_password, locale, create_time) VALUES
             (107, 'Gus', '', 'h', 'gus@example.com', '', 'en', now()), (108, 'Hal', '', 'h', 'hal@example.com', '', 'en', now()),
             (109, 'Ivy', '', 'h', 'ivy@example.com', '', 'en', now());
           INSERT INTO user_nodes (id, path, name, user_id) VALUES
             (27, '1.u107', 'gus@example.com', 107), (28, '1.u108', 'hal@example.com', 108), (29, '1.u109', 'ivy@example.com', 109);
           INSERT INTO role_nodes (id, path, name, vms_role_name, permissions) VALUES
             (40, '1.4', 'old web', 'old web', '"viewWebClient"=>""'))");
  const auto root = b.Bearer(b.Login(101, "root-web").AccessToken);
  auto [domain, domainToken] = b.Connect(root, "Harbour");
  const std::string d = std::to_string(domain);
  b.Sql("UPDATE domain SET vms_version = '{\"product_name\":\"ZarnexNext\",\"version\":\"4.6.2.0\"}' WHERE id = " + d);
  const int64_t node = b.Int("SELECT id FROM domain_nodes WHERE domain_id = " + d);
  zrp::testing::FakeAgent agent(ports.agent, {.domain_info = AgentDomainInfo(domain, domainToken), .site_port = site.Port()});
  ASSERT_TRUE(agent.WaitMessage("Agent connected with key " + d + "_0_"));
  const std::string page = "/zrp-domain-test/" + agent.Key() + "/webclient/index.html";
  ASSERT_TRUE(GivenWebRole(b, root, node, {"hal@example.com"}));
  const std::string hal = b.Bearer(b.Login(108, "hal-web").AccessToken);
  const std::string peer = "X-Scim-Proxy-Token: " + kScimToken + "\r\nX-SSL-Client-Verify: SUCCESS\r\n";
  enum class Given { kWebRole, kOldRole };
  struct Case {
    std::string road;
    std::string name;  // a user the directory's peer provisions when not empty
    int64_t user;      // else one of the world's
    Given given;
    std::string method, path, body;  // "{id}" stands for the user's id, "{policy}" for his policy's
    bool byPeer;
  };
  const std::string record =
      R"({"schemas":["urn:ietf:params:scim:schemas:core:2.0:User"],"userName":"{name}","name":{"givenName":"{name}"},)"
      R"("emails":[{"value":"{name}@example.com","type":"external"}],"active":ACTIVE})";
  for (const auto& c : std::vector<Case>{
           {"switched off by the directory's patch", "zed", 0, Given::kWebRole, "PATCH", "/api/scim/Users/{id}",
            R"({"schemas":["urn:ietf:params:scim:api:messages:2.0:PatchOp"],)"
            R"("Operations":[{"op":"replace","path":"active","value":false}]})",
            true},
           {"switched off in the directory's whole record", "yan", 0, Given::kWebRole, "PUT", "/api/scim/Users/{id}",
            "RECORD", true},
           {"deleted by the directory's peer", "wes", 0, Given::kWebRole, "DELETE", "/api/scim/Users/{id}", "", true},
           {"his one policy closed by its id", "", 107, Given::kWebRole, "DELETE", "/api/v3/zc-backend/policies/{policy}", "",
            false},
           {"the role taken from him in the domain", "", 109, Given::kWebRole, "DELETE", "/api/v3/zc-backend/roles/unassign",
            R"({"domainId":DOMAIN,"roleName":"web","userId":{id}})", false},
           {"a deprecated role of his deleted", "", 107, Given::kOldRole, "DELETE", "/api/v3/zc-backend/roles/domain/40", "",
            false},
       }) {
    SCOPED_TRACE(c.road);
    auto fill = [&](std::string text, int64_t id) {
      for (const auto& [from, to] : std::vector<std::pair<std::string, std::string>>{
               {"RECORD", record}, {"ACTIVE", "false"}, {"{name}", c.name}, {"{id}", std::to_string(id)},
               {"DOMAIN", d}}) {
        for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
          text.replace(at, from.size(), to);
        }
      }
      return text;
    };
    int64_t id = c.user;
    if (!c.name.empty()) {
      std::string body = record;
      body.replace(body.find("ACTIVE"), 6, "true");
      auto made = b.Raw("POST", "/api/scim/Users", peer, fill(body, 0));
      ASSERT_EQ(made.status, 201) << made.body;
      id = std::stoll(std::string(bj::parse(made.body).at("id").as_string()));
    }
    const std::string email = b.Text("SELECT email FROM users WHERE id = " + std::to_string(id));
    auto given = b.Do("POST", "/policies/bulk", root,
                      fmt::format(R"([{{"domainNodeId":{},"roleNodeId":{},"userEmail":"{}"}}])", node,
                                  c.given == Given::kOldRole ? 40 : 20, email));
    ASSERT_EQ(given.status, 200) << given.body;
    // A role is deprecated once policies hold it; only then may it be deleted.
    if (c.given == Given::kOldRole) b.Sql("UPDATE role_nodes SET deprecated = true WHERE id = 40");
    const std::string token = b.Bearer(b.Login(id, "web-" + std::to_string(id)).AccessToken);
    // Reached once, his answer is kept by the tunnel; hal's too.
    ASSERT_EQ(Through(ports.pub, page, token).status, 200);
    ASSERT_EQ(Through(ports.pub, page, hal).status, 200);
    std::string path = fill(c.path, id), body = fill(c.body, id);
    if (auto at = path.find("{policy}"); at != std::string::npos) {
      path.replace(at, 8, std::to_string(b.Int(fmt::format(
                              "SELECT p.id FROM policies p JOIN user_nodes u ON u.id = p.tree_users_id "
                              "WHERE u.user_id = {} AND (p.to_time IS NULL OR p.to_time > now())", id))));
    }
    auto taken = b.Raw(c.method, path, c.byPeer ? peer : root, body);
    ASSERT_LT(taken.status, 300) << taken.body;
    EXPECT_EQ(StatusOnceRefused(ports.pub, page, token), 401);
    EXPECT_EQ(Through(ports.pub, page, hal).status, 200) << "the user beside him lost his reach";
  }
}

// A site's agent that writes its domain id in another decimal form ("0N", "+N") is domain N in
// every way: N's users reach its site, and a closed policy of N ends their reach through it from
// their next request on as through the agent that writes N, where the tunnel kept their answers
// under the text the agent wrote, out of reach of the policy change of N. An agent whose id is no
// decimal number (" N", hexadecimal) is refused at the handshake, where it was greeted and then
// every user's request on it answered 500.
TEST(TunnelAccess, AnAgentThatWritesItsDomainIdInAnotherFormIsThatDomainOrIsRefused) {
  TunnelPorts ports;
  TunnelBackend b(ports);
  zrp::testing::Site site;
  const auto root = b.Bearer(b.Login(101, "root-web").AccessToken);
  auto [domain, domainToken] = b.Connect(root, "Harbour");
  const std::string d = std::to_string(domain);
  b.Sql("UPDATE domain SET vms_version = '{\"product_name\":\"ZarnexNext\",\"version\":\"4.6.2.0\"}' WHERE id = " + d);
  const int64_t node = b.Int("SELECT id FROM domain_nodes WHERE domain_id = " + d);
  auto info = [&](const std::string& form) {
    std::string text = AgentDomainInfo(domain, domainToken);
    const std::string id = "\"domain_id\":\"" + d + "\"";
    return text.replace(text.find(id), id.size(), "\"domain_id\":\"" + form + "\"");
  };
  ASSERT_TRUE(GivenWebRole(b, root, node, {"ann@example.com"}));
  const std::string ann = "Authorization: Bearer " + b.Login(102, "ann-web").AccessToken + "\r\n";

  for (const std::string& form : {" " + d, d + " ", fmt::format("0x{:x}", domain), fmt::format("0X{:X}", domain), d + ".0"}) {
    SCOPED_TRACE("\"" + form + "\"");
    zrp::testing::FakeAgent agent(ports.agent, {.domain_info = info(form), .site_port = site.Port()});
    EXPECT_TRUE(agent.WaitMessage("bad domain id in conn info")) << fmt::format("{}", fmt::join(agent.Messages(), " | "));
    if (!agent.Key().empty()) {
      EXPECT_EQ(Through(ports.pub, "/zrp-domain-test/" + agent.Key() + "/webclient/index.html", ann).status, 200);
    }
  }

  std::vector<std::unique_ptr<zrp::testing::FakeAgent>> agents;
  std::vector<std::string> pages;
  for (const std::string& form : {d, "0" + d, "+" + d}) {
    agents.push_back(std::make_unique<zrp::testing::FakeAgent>(
        ports.agent, zrp::testing::FakeAgentOptions{.domain_info = info(form), .site_port = site.Port()}));
    ASSERT_TRUE(agents.back()->WaitMessage("Agent connected with key " + d + "_0_")) << form;
    pages.push_back("/zrp-domain-test/" + agents.back()->Key() + "/webclient/index.html");
    auto r = Through(ports.pub, pages.back(), ann);
    EXPECT_EQ(r.status, 200) << form << ": " << r.body;
    EXPECT_EQ(VMSLogin(site.LastHeadOf("GET ")), "ann@example.com") << form;
  }
  const int64_t anns = b.Int("SELECT id FROM policies WHERE tree_users_id = 22");
  ASSERT_EQ(b.Do("DELETE", "/policies/" + std::to_string(anns), root).status, 200);
  for (const auto& page : pages) EXPECT_EQ(StatusOnceRefused(ports.pub, page, ann), 401) << page;
}

// A deleted domain's answers kept by the tunnel go with it: while its site's agent stays
// connected, each road that deletes a domain (a user who may, its VMS through version 3, its VMS
// through the older API) ends the reach of the users who held a right there from their next
// request on, though their access tokens have not run out. Each is answered as a site that is not
// connected (404), the domain's creator too, where the back end's not-found answer was the public
// side's 500 and the gRPC port's; on the gRPC port so is a token first asked about after the
// deletion.
TEST(TunnelAccess, TheUsersOfADeletedDomainReachItsSiteNoMore) {
  TunnelPorts ports;
  TunnelBackend b(ports);
  zrp::testing::Site site;
  const auto root = b.Bearer(b.Login(101, "root-web").AccessToken);
  const std::string anns = "Authorization: Bearer " + b.Login(102, "ann-web").AccessToken + "\r\n";
  const std::string cids = "Authorization: Bearer " + b.Login(103, "cid-web").AccessToken + "\r\n";

  enum class By { kUser, kVMS };
  struct Case {
    std::string road;
    By by;
    std::string method, path;  // "{d}" stands for the domain's id
  };
  for (const auto& c : std::vector<Case>{
           {"a user who may delete it", By::kUser, "DELETE", "/api/v3/zc-backend/users/domains/{d}"},
           {"its VMS through version 3", By::kVMS, "DELETE", "/api/v3/zc-backend/domains/{d}"},
           {"its VMS through the older API", By::kVMS, "DELETE", "/zn/api/v2/domains"},
       }) {
    SCOPED_TRACE(c.road);
    auto [domain, domainToken] = b.Connect(root, "Harbour " + c.road);
    const std::string d = std::to_string(domain);
    b.Sql("UPDATE domain SET vms_version = '{\"product_name\":\"ZarnexNext\",\"version\":\"4.6.2.0\"}' WHERE id = " + d);
    const int64_t node = b.Int("SELECT id FROM domain_nodes WHERE domain_id = " + d);
    auto given = b.Do("POST", "/policies/bulk", root,
                      fmt::format(R"([{{"domainNodeId":{0},"roleNodeId":20,"userEmail":"ann@example.com"}},)"
                                  R"({{"domainNodeId":{0},"roleNodeId":30,"userEmail":"cid@example.com"}}])",
                                  node));
    ASSERT_EQ(given.status, 200) << given.body;
    zrp::testing::FakeAgent agent(ports.agent,
                                  {.domain_info = AgentDomainInfo(domain, domainToken), .site_port = site.Port()});
    ASSERT_TRUE(agent.WaitMessage("Agent connected with key " + d + "_0_"));
    const std::string base = "/zrp-domain-test/" + agent.Key();
    // Reached once, their answers are kept by the tunnel.
    ASSERT_EQ(Through(ports.pub, base + "/webclient/index.html", anns).status, 200);
    ASSERT_EQ(Through(ports.pub, base + "/api/cameras", cids).status, 200);
    auto native = [&](const std::string& token) {
      return zrp::testing::Curl(ports.grpc, "/test.Echo/Unary",
                                "-H 'x-reroz-connkey: " + agent.Key() + "' -H '" + token.substr(0, token.size() - 2) + "'");
    };
    // Ann's native call passes the checks and is carried to the site, which speaks no HTTP/2.
    const auto before = native(anns);
    ASSERT_TRUE(before.first == 503 || before.first == 502) << before.first << " " << before.second;

    std::string path = c.path;
    if (auto at = path.find("{d}"); at != std::string::npos) path.replace(at, 3, d);
    auto gone = b.Call(c.method, path, c.by == By::kUser ? root : b.Bearer(domainToken));
    ASSERT_EQ(gone.status, 200) << gone.body;
    ASSERT_EQ(b.Int("SELECT count(*) FROM domain WHERE history_time IS NOT NULL AND id = " + d), 1);
    for (const auto& [who, page, token] : {std::tuple{"ann", "/webclient/index.html", anns},
                                           std::tuple{"cid", "/api/cameras", cids},
                                           std::tuple{"root", "/webclient/index.html", root}}) {
      SCOPED_TRACE(who);
      EXPECT_NE(StatusOnceRefused(ports.pub, base + page, token), 200);
      const int reached = site.CountOf("GET ");
      auto refused = Through(ports.pub, base + page, token);
      EXPECT_EQ(refused.status, 404) << refused.body;
      EXPECT_EQ(refused.body, "Proxy with key " + agent.Key() + " not found");
      EXPECT_EQ(Through(ports.pub, base + page, token).status, 404) << "a second request";
      EXPECT_EQ(site.CountOf("GET "), reached) << "the site was reached";
    }
    const std::string late = "Authorization: Bearer " + b.Login(102, "ann-native").AccessToken + "\r\n";
    // What reached the site but the back end's own calls (its word of the deletion among them,
    // which may come at any moment here).
    auto usersReached = [&] {
      int own = 0;
      for (const char* method : {"GET", "POST", "PUT", "PATCH", "DELETE"}) own += site.CountOf(std::string(method) + " /api/v1/cc/");
      return site.CountOf("") - own;
    };
    for (const auto& [who, token] : {std::pair{"ann", anns}, std::pair{"cid", cids}, std::pair{"root", root},
                                     std::pair{"ann's new token", late}}) {
      SCOPED_TRACE(who);
      const int reached = usersReached();
      for (int i = 0; i < 2; ++i) {
        auto refused = native(token);
        EXPECT_EQ(refused.first, 404) << refused.second;
        EXPECT_EQ(refused.second, "Proxy with key " + agent.Key() + " not found");
      }
      EXPECT_EQ(usersReached(), reached) << "the site was reached: " << site.LastHead();
    }
  }
}

// The routes the tunnel server calls, through the back end's own client and as plain requests:
// what each answers, its refusals, and who is admitted.
TEST(TunnelAccess, TheTunnelsRoutesAnswerTheBackEndsClientAndAdmitOnlyTheSystemsServices) {
  TunnelPorts ports;
  TunnelBackend b(ports);
  const auto root = b.Bearer(b.Login(101, "root-web").AccessToken);
  auto [domain, domainToken] = b.Connect(root, "Quay");
  auto [idle, idleToken] = b.Connect(root, "Idle");
  const std::string d = std::to_string(domain);
  b.Sql("UPDATE domain SET vms_version = '{\"product_name\":\"ZarnexNext\",\"version\":\"4.6.2.0\"}' WHERE id = " + d);
  const int64_t node = b.Int("SELECT id FROM domain_nodes WHERE domain_id = " + d);
  ASSERT_EQ(b.Do("POST", "/policies/bulk", root,
                 fmt::format(R"([{{"domainNodeId":{},"roleNodeId":20,"userEmail":"ann@example.com"}}])", node))
                .status,
            200);
  const std::string ann = b.Login(102, "ann-web").AccessToken;
  const std::string bob = b.Login(104, "bob-web").AccessToken;
  auto client = zrp::server::NewBackendClientV1AndS2s("127.0.0.1:" + std::to_string(b.Port()), kServiceToken);

  // A user's rights: ann's VMS token and her permission names under the domain record.
  auto anns = client->SendUserDomainsRequest(d, ann, "accessToken");
  ASSERT_TRUE(anns) << anns.error().Message();
  ASSERT_TRUE(anns->Domain);
  EXPECT_EQ(anns->Domain->Permissions, std::vector<std::string>{"viewWebClient"});
  ASSERT_TRUE(anns->Domain->Domain);
  EXPECT_EQ(anns->Domain->Domain->Type, "vms/on-site");
  EXPECT_FALSE(anns->Domain->Token.empty());
  EXPECT_EQ(anns->Login, "ann@example.com");
  auto raw = b.Call("GET", "/zc/v1/zrp/domains/" + d, b.Bearer(ann));
  ASSERT_EQ(raw.status, 200) << raw.body;
  auto o = bj::parse(raw.body).as_object();
  EXPECT_EQ(o.at("domain").as_object().at("Domain").as_object().at("id").as_int64(), domain) << raw.body;
  EXPECT_FALSE(o.at("domain").as_object().at("Domain").as_object().contains("secret")) << raw.body;

  // Refusals: a user who holds nothing, a token that does not verify, a domain that is not there.
  struct Refusal {
    std::string what, domain, token;
    bool forbidden;  // recognised as the caller's refusal, else a failure
    int status;
    bool gone = false;  // recognised as a domain that is not there
  };
  for (const auto& c : std::vector<Refusal>{
           {"bob holds nothing", d, bob, true, 403},
           {"a forged token", d, ann + "x", true, 401},
           {"an unknown domain", "999999", ann, false, 404, true},
       }) {
    SCOPED_TRACE(c.what);
    auto got = client->SendUserDomainsRequest(c.domain, c.token, "accessToken");
    ASSERT_FALSE(got);
    EXPECT_EQ(zc::Is(got.error(), zrp::server::ErrBackendForbidden()), c.forbidden) << got.error().Message();
    EXPECT_EQ(zc::Is(got.error(), zrp::server::ErrBackendDomainNotFound()), c.gone) << got.error().Message();
    EXPECT_EQ(zc::Is(got.error(), httpclient::ErrHTTPInternalError()), !c.forbidden) << got.error().Message();
    EXPECT_EQ(b.Call("GET", "/zc/v1/zrp/domains/" + c.domain, b.Bearer(c.token)).status, c.status);
  }

  // A domain's VMS access: the creator's without a token, the user's with his, nothing for a
  // token that does not verify.
  auto creators = client->SendTokenizeDomainRequest(d, "", "");
  ASSERT_TRUE(creators) << creators.error().Message();
  EXPECT_EQ(creators->Login, "root@example.com");
  ASSERT_EQ(creators->Domains.size(), 1u);
  EXPECT_FALSE(creators->Domains[0].Token.empty());
  auto annsAccess = client->SendTokenizeDomainRequest(d, ann, "");
  ASSERT_TRUE(annsAccess) << annsAccess.error().Message();
  EXPECT_EQ(annsAccess->Login, "ann@example.com");
  auto forged = client->SendTokenizeDomainRequest(d, ann + "x", "");
  ASSERT_FALSE(forged);
  EXPECT_NE(forged.error().Message().find("status: 401"), std::string::npos) << forged.error().Message();
  auto unknown = b.Call("GET", "/zc/v1/zrp/domain/999999");
  EXPECT_EQ(unknown.status, 404) << unknown.body;
  EXPECT_NE(unknown.body.find(R"("messageKey":"error.not.found")"), std::string::npos) << unknown.body;
  EXPECT_EQ(b.Call("GET", "/zc/v1/zrp/domain/abc").status, 400);

  // The claims of a token.
  auto claims = client->GetClaimsAndVerifyAuthToken(ann);
  ASSERT_TRUE(claims) << claims.error().Message();
  EXPECT_EQ(claims->UserID, 102);

  // The tunnel servers of domains: the connected one only; null when none is connected.
  zrp::testing::FakeAgent agent(ports.agent, {.domain_info = AgentDomainInfo(domain, domainToken)});
  ASSERT_TRUE(agent.WaitMessage("Agent connected with key " + d + "_0_"));
  auto addrs = b.Call("GET", fmt::format("/zc/v1/zrp/domainsZrpAddr?domainIds={},%20{}", domain, idle));
  ASSERT_EQ(addrs.status, 200) << addrs.body;
  auto list = bj::parse(addrs.body).as_object().at("resultObject").as_array();
  ASSERT_EQ(list.size(), 1u) << addrs.body;
  EXPECT_EQ(list[0].as_object().at("domainId").as_int64(), domain);
  const std::string internalAddr = "127.0.0.1:" + std::to_string(ports.internal);
  EXPECT_EQ(list[0].as_object().at("zrpServerS2sAddr").as_string(), internalAddr);
  EXPECT_TRUE(list[0].as_object().contains("zrpServerPublicAddr")) << addrs.body;
  auto none = b.Call("GET", "/zc/v1/zrp/domainsZrpAddr?domainIds=" + std::to_string(idle));
  EXPECT_EQ(none.status, 200);
  EXPECT_NE(none.body.find(R"("resultObject":null)"), std::string::npos) << none.body;
  for (const auto& q : {"", "?domainIds=", "?domainIds=1,,2", "?domainIds=1,x"}) {
    auto bad = b.Call("GET", std::string("/zc/v1/zrp/domainsZrpAddr") + q);
    EXPECT_EQ(bad.status, 400) << q;
    EXPECT_NE(bad.body.find(R"("messageKey":"")"), std::string::npos) << q << bad.body;
  }

  // The web-server URLs of the connected domain's first connection, for the configuration sync
  // service; the body's key is matched without regard to case.
  auto urls = b.Send("POST", "/zc/v1/domains/conn-info", fmt::format(R"({{"domainIds":[{},{}]}})", domain, idle));
  ASSERT_EQ(urls.status, 200) << urls.body;
  auto info = bj::parse(urls.body).as_object().at("resultObject").as_array();
  ASSERT_EQ(info.size(), 1u) << urls.body;
  EXPECT_EQ(info[0].as_object().at("id").as_int64(), domain);
  EXPECT_NE(std::string(info[0].as_object().at("webServerURL").as_string()).find(agent.Key()), std::string::npos) << urls.body;
  EXPECT_NE(std::string(info[0].as_object().at("internalWebServerURL").as_string()).find(internalAddr), std::string::npos)
      << urls.body;
  EXPECT_NE(b.Send("POST", "/zc/v1/domains/conn-info", fmt::format(R"({{"DomainIDs":[{}]}})", idle)).body.find(
                R"("resultObject":null)"),
            std::string::npos);
  for (const auto& body : {R"({"DomainIDs":[]})", "{}", "[1]"}) {
    auto bad = b.Send("POST", "/zc/v1/domains/conn-info", body);
    EXPECT_EQ(bad.status, 400) << body;
    EXPECT_NE(bad.body.find(R"("messageKey":"")"), std::string::npos) << body << bad.body;
  }

  // Admission: a relayed request needs the service token; the token alone is not a user.
  const std::string relayed = "X-Forwarded-For: 203.0.113.9\r\n";
  EXPECT_EQ(b.Call("GET", "/zc/v1/zrp/domains/" + d, relayed + b.Bearer(ann)).status, 401);
  EXPECT_EQ(b.Call("GET", "/zc/v1/zrp/domains/" + d, relayed + "X-Service-Token: " + kServiceToken + "\r\n" + b.Bearer(ann))
                .status,
            200);
  EXPECT_EQ(b.Call("GET", "/zc/v1/zrp/domains/" + d, "X-Service-Token: " + kServiceToken + "\r\n").status, 401);
  EXPECT_EQ(b.Call("GET", "/zc/v1/zrp/domain/" + d, relayed).status, 401);
  EXPECT_EQ(b.Call("GET", "/zc/v1/zrp/domainsZrpAddr?domainIds=" + d, relayed).status, 401);
}

// A site's odd but legal answers reach a user through the started program's tunnel as they
// should, each whole on his kept connection and none leaving anything for his next request: a
// trailer of a name the head has too comes as that trailer (the head's field stays in the head),
// a 204 comes without the length the site named, and an answer under a transfer coding besides
// chunked is refused 502 instead of handing him the coded bytes as the body.
TEST(TunnelAccess, ASitesOddAnswersReachAUserWholeOnHisKeptConnection) {
  TunnelPorts ports;
  TunnelBackend b(ports);
  // The site answers by the path's second-last segment, each answer naming the last.
  zrp::testing::LoopbackSite site([](const std::shared_ptr<netconn::TCPConn>& c) {
    std::string in;
    char buf[4096];
    for (;;) {
      size_t end;
      while ((end = in.find("\r\n\r\n")) == std::string::npos) {
        auto n = c->Read(buf, sizeof buf);
        if (!n || *n == 0) return c->Close(), void();
        in.append(buf, *n);
      }
      const std::string line = in.substr(0, in.find("\r\n"));
      in.erase(0, end + 4);
      const std::string target = line.substr(line.find(' ') + 1, line.rfind(' ') - line.find(' ') - 1);
      const std::string id = target.substr(target.rfind('/') + 1);
      const std::string dir = target.substr(0, target.rfind('/'));
      const std::string kind = dir.substr(dir.rfind('/') + 1);
      std::string out;
      if (kind == "trailers") {
        out = fmt::format("HTTP/1.1 200 OK\r\nServer-Timing: head\r\nTrailer: Server-Timing\r\nTransfer-Encoding: chunked\r\n"
                          "X-Last: 1\r\n\r\n{:x}\r\n{}\r\n0\r\nServer-Timing: total\r\n\r\n",
                          id.size(), id);
      } else if (kind == "nocontent") {
        out = "HTTP/1.1 204 No Content\r\nContent-Length: 7\r\n\r\n";
      } else if (kind == "coded") {
        out = "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n4\r\n\x1f\x8b\x08\x08\r\n0\r\n\r\n";
      } else {
        out = fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n{}", id.size(), id);
      }
      if (c->Write(out)) return c->Close(), void();
    }
  });
  const auto root = b.Bearer(b.Login(101, "root-odd").AccessToken);
  auto [domain, domainToken] = b.Connect(root, "Quay");
  const std::string d = std::to_string(domain);
  b.Sql("UPDATE domain SET vms_version = '{\"product_name\":\"ZarnexNext\",\"version\":\"4.6.2.0\"}' WHERE id = " + d);
  ASSERT_TRUE(GivenWebRole(b, root, b.Int("SELECT id FROM domain_nodes WHERE domain_id = " + d), {"ann@example.com"}));
  zrp::testing::FakeAgent agent(ports.agent, {.domain_info = AgentDomainInfo(domain, domainToken), .site_port = site.Port()});
  ASSERT_TRUE(agent.WaitMessage("Agent connected with key " + d + "_0_"));
  const std::string ann = b.Login(102, "ann-odd").AccessToken;

  http::testing::Conn user(static_cast<uint16_t>(ports.pub));
  const auto ask = [&](const std::string& path) {
    user.Send(fmt::format("GET /zrp-domain-test/{}/webclient/{} HTTP/1.1\r\nHost: tunnel.example\r\nAuthorization: Bearer "
                          "{}\r\n\r\n",
                          agent.Key(), path, ann));
    return user.ReadResponse(false, std::chrono::seconds(30));
  };
  const auto trailers = ask("trailers/t1");
  EXPECT_EQ(trailers.status, 200);
  EXPECT_EQ(trailers.body, "t1");
  EXPECT_EQ(trailers.Get("server-timing"), "head");
  EXPECT_EQ(trailers.trailers, (std::multimap<std::string, std::string>{{"server-timing", "total"}}));
  EXPECT_EQ(ask("plain/after-trailers").body, "after-trailers");
  const auto nocontent = ask("nocontent/n1");
  EXPECT_EQ(nocontent.status, 204);
  EXPECT_FALSE(nocontent.Has("content-length")) << nocontent.Get("content-length");
  EXPECT_EQ(ask("plain/after-nocontent").body, "after-nocontent");
  const auto coded = ask("coded/c1");
  EXPECT_EQ(coded.status, 502);
  EXPECT_EQ(coded.body, "");
  EXPECT_EQ(ask("plain/after-coded").body, "after-coded");
}

}  // namespace
}  // namespace zc::cloud::main
