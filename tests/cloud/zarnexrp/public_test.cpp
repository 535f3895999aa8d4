// The public side as people's clients and hostile strangers meet it: the forms of addressing a
// site, the refusals, what is counted and measured (the exposition checked by promtool), heads
// crafted to smuggle a request past the proxy, and thousands of clients that never finish a head.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>

#include "cloud/zarnexrp/util/tlsconn.h"
#include "common/http/mask.h"
#include "common/http/target.h"
#include "common/tracing/trace.h"
#include "support/system.h"
#include "tunnel_fixture.h"

namespace zc::zrp::testing {
namespace {

using http::testing::Conn;

std::string Exposition(const Tunnel& t) {
  auto r = Get(t.InternalPort(), "/zc/v1/metrics");
  EXPECT_EQ(r.status, 200);
  return r.body;
}

// The value of one series line ("name{labels}"), -1 when absent.
double Series(const std::string& text, const std::string& series) {
  size_t p = 0;
  while ((p = text.find(series + " ", p)) != std::string::npos) {
    if (p == 0 || text[p - 1] == '\n') return std::stod(text.substr(p + series.size() + 1));
    p += series.size();
  }
  return -1;
}

// Polls the exposition until the series has the value.
bool WaitSeries(const Tunnel& t, const std::string& series, double want, std::chrono::milliseconds limit = 10s) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (Series(Exposition(t), series) == want) return true;
    std::this_thread::sleep_for(20ms);
  }
  ADD_FAILURE() << series << " never became " << want << "; last " << Series(Exposition(t), series);
  return false;
}

int64_t HeavyCount(const Connected& c) {
  auto infos = c.t->srv->Conns()->store()->GetConnectionInfosByDomainIDs(Context(), {std::stoll(c.domain)}, false);
  if (!infos || infos->empty() || infos->front().Connections.empty()) return -1;
  return infos->front().Connections.front().HighLoadedRequestsCount;
}

bool WaitHeavy(const Connected& c, int64_t want) {
  for (int i = 0; i < 500; ++i) {
    if (HeavyCount(c) == want) return true;
    std::this_thread::sleep_for(10ms);
  }
  ADD_FAILURE() << "heavy-request count " << HeavyCount(c) << ", want " << want;
  return false;
}

// A character as a URL's percent escape.
std::string Percent(char c) {
  char out[4];
  std::snprintf(out, sizeof out, "%%%02X", static_cast<unsigned char>(c));
  return out;
}

TEST(PublicSide, EachFormOfAddressingReachesTheNamedSiteAndNoOther) {
  Connected c;
  // A second site behind another agent of another domain on the same tunnel server, and a
  // third on a tunnel server of its own.
  Site other;
  const std::string other_domain = std::to_string(FreshDomain());
  FakeAgent other_agent(c.t->AgentPort(), {.domain_info = DomainInfoJSON(other_domain, "good-" + other_domain),
                                           .site_port = other.Port()});
  ASSERT_TRUE(other_agent.WaitMessage("Agent connected with key"));
  const std::string other_key = other_agent.Key();
  Connected elsewhere;
  const std::string viewer = Token(42, "accessToken");
  c.backend.SetRights(viewer, Rights(R"(["viewWebClient"])"), c.domain);
  const std::string auth = "Authorization: Bearer " + viewer + "\r\n";
  struct Case {
    std::string name, raw;
    int status;
    std::string body_has;  // a part of the answer's body ("" for none)
    bool reaches_site;
  };
  const std::string k = c.key;
  const std::vector<Case> cases{
      {"path form", "GET /zrp-test/" + k + "/webclient/x?q=1 HTTP/1.1\r\nHost: tunnel.example\r\n" + auth, 200,
       "GET /webclient/x?q=1\n", true},
      {"header names the key whatever the path", "GET /some/where/else HTTP/1.1\r\nHost: t\r\nX-Reroz-Connkey: " + k +
                                                      "\r\n" + auth,
       200, "GET /else\n", true},
      {"the header wins over the path", "GET /zrp-test/" + other_key + "/webclient/y HTTP/1.1\r\nHost: t\r\nX-Reroz-Connkey: " +
                                            k + "\r\n" + auth,
       200, "GET /webclient/y\n", true},
      // An absolute-form target names a host elsewhere: the request still goes only through the
      // tunnel its path names, and the user's Host goes with it unchanged.
      {"absolute form", "GET http://evil.example/zrp-test/" + k + "/webclient/z HTTP/1.1\r\nHost: evil.example\r\n" + auth,
       200, "GET /webclient/z\n", true},
      {"a host of another site", "GET /zrp-test/" + k + "/webclient/h HTTP/1.1\r\nHost: other-site.example\r\n" + auth,
       200, "Host: other-site.example\n", true},
      {"one segment", "GET /zrp-test HTTP/1.1\r\nHost: t\r\n" + auth, 404, "Conn key not found in request", false},
      {"root", "GET / HTTP/1.1\r\nHost: t\r\n" + auth, 404, "Conn key not found in request", false},
      {"a key no agent holds here", "GET /zrp-test/17_0_qqqqqq/x HTTP/1.1\r\nHost: t\r\n" + auth, 404,
       "Proxy with key 17_0_qqqqqq not found", false},
      // The key is the path's third part as sent: an encoded "/" before it names no key, where the
      // decoded path's key would have sent the site the path's rest past one part more.
      {"an encoded slash before the key", "GET /zrp-test%2f" + k + "/webclient/echo HTTP/1.1\r\nHost: t\r\n" + auth, 404,
       "Proxy with key webclient not found", false},
      {"an encoded slash inside the key", "GET /zrp-test/" + k.substr(0, 2) + "%2F" + k.substr(2) +
                                              "/webclient/echo HTTP/1.1\r\nHost: t\r\n" + auth,
       404, "Conn key not found in request", false},
      {"an encoded key", "GET /zrp-test/" + k.substr(0, 2) + Percent(k[2]) + k.substr(3) +
                             "/webclient/e HTTP/1.1\r\nHost: t\r\n" + auth,
       200, "GET /webclient/e\n", true},
      {"no token", "GET /zrp-test/" + k + "/webclient/ HTTP/1.1\r\nHost: t\r\n", 401,
       R"("User not authorized to have access to this url ")", false},
      {"no token, absolute form",
       "GET http://evil.example:8888/zrp-test/" + k + "/webclient/ HTTP/1.1\r\nHost: evil.example\r\n", 401,
       R"("User not authorized to have access to this url evil.example:8888")", false},
      // The viewer has no rights in the other domain (the back end refuses the token there).
      {"the right token for another domain", "GET /zrp-test/" + other_key + "/webclient/ HTTP/1.1\r\nHost: t\r\n" + auth,
       401, "User not authorized", false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const int mine = c.site.requests.load(), theirs = other.requests.load();
    auto r = http::testing::RoundTrip(static_cast<uint16_t>(c.t->PublicPort()), tc.raw + "Connection: close\r\n\r\n");
    EXPECT_EQ(r.status, tc.status) << r.body;
    EXPECT_NE(r.body.find(tc.body_has), std::string::npos) << r.body;
    EXPECT_EQ(c.site.requests.load() - mine, tc.reaches_site ? 1 : 0);
    EXPECT_EQ(other.requests.load(), theirs) << "a request reached a site it did not name";
    if (tc.status == 401) EXPECT_EQ(r.Get("content-type"), "application/json; charset=utf-8");
  }
  // A connection held by another tunnel server instance is not found here.
  auto r = Get(c.t->PublicPort(), "/zrp-test/" + elsewhere.key + "/webclient/", auth);
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "Proxy with key " + elsewhere.key + " not found");
  EXPECT_EQ(elsewhere.site.requests.load(), 0);
}

TEST(PublicSide, SmugglingAndMalformedHeadsAreRefusedBeforeAnySite) {
  Connected c;
  const std::string viewer = Token(42, "accessToken");
  c.backend.SetRights(viewer, Rights(R"(["viewWebClient"])"));
  const std::string p = "/zrp-test/" + c.key;
  const std::string auth = "Authorization: Bearer " + viewer + "\r\n";
  const std::string smuggled = "GET " + p + "/admin HTTP/1.1\r\nHost: t\r\n" + auth + "\r\n";
  struct Case {
    std::string name, raw;
    int status = 400;
  };
  const std::vector<Case> cases{
      {"Content-Length with Transfer-Encoding",
       "POST " + p + "/a HTTP/1.1\r\nHost: t\r\n" + auth + "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" +
           smuggled},
      {"Transfer-Encoding with Content-Length",
       "POST " + p + "/a HTTP/1.1\r\nHost: t\r\n" + auth + "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n0\r\n\r\n" +
           smuggled},
      {"two Content-Lengths that differ",
       "POST " + p + "/a HTTP/1.1\r\nHost: t\r\n" + auth + "Content-Length: 0\r\nContent-Length: " +
           std::to_string(smuggled.size()) + "\r\n\r\n" + smuggled},
      {"two equal Content-Lengths",
       "POST " + p + "/a HTTP/1.1\r\nHost: t\r\n" + auth + "Content-Length: 3\r\nContent-Length: 3\r\n\r\nabc"},
      {"a Transfer-Encoding other than chunked",
       "POST " + p + "/a HTTP/1.1\r\nHost: t\r\n" + auth + "Transfer-Encoding: gzip\r\n\r\n" + smuggled},
      {"chunked hidden behind a comma list",
       "POST " + p + "/a HTTP/1.1\r\nHost: t\r\n" + auth + "Transfer-Encoding: chunked, identity\r\n\r\n0\r\n\r\n" + smuggled},
      {"a header folded over two lines",
       "GET " + p + "/a HTTP/1.1\r\nHost: t\r\n" + auth + "X-Folded: one\r\n two\r\n\r\n"},
      {"Transfer-Encoding folded",
       "POST " + p + "/a HTTP/1.1\r\nHost: t\r\n" + auth + "Transfer-Encoding:\r\n chunked\r\nContent-Length: 3\r\n\r\nabc"},
      {"a blank before the colon", "GET " + p + "/a HTTP/1.1\r\nHost: t\r\n" + auth + "Content-Length : 0\r\n\r\n"},
      {"a NUL in a header value", "GET " + p + "/a HTTP/1.1\r\nHost: t\r\n" + auth + std::string("X-A: a\0b\r\n\r\n", 11)},
      {"a bare LF inside a value", "GET " + p + "/a HTTP/1.1\r\nHost: t\r\n" + auth + "X-A: a\nX-B: b\r\n\r\n"},
      {"a request line without a version", "GET " + p + "/a\r\nHost: t\r\n\r\n"},
      {"a method with a blank", "GE T " + p + "/a HTTP/1.1\r\nHost: t\r\n\r\n"},
      {"HTTP/2.0 in an HTTP/1 head", "GET " + p + "/a HTTP/2.0\r\nHost: t\r\n" + auth + "\r\n", 505},
      {"a chunk size ended by a line feed alone",
       "POST " + p + "/a HTTP/1.1\r\nHost: t\r\n" + auth + "Transfer-Encoding: chunked\r\n\r\n3\nabc\n0\n\n"},
      {"a chunk size that overflows",
       "POST " + p + "/a HTTP/1.1\r\nHost: t\r\n" + auth + "Transfer-Encoding: chunked\r\n\r\nfffffffffffffffff1\r\nx\r\n"},
      {"a negative Content-Length", "POST " + p + "/a HTTP/1.1\r\nHost: t\r\n" + auth + "Content-Length: -1\r\n\r\n"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const int before = c.site.requests.load();
    Conn conn(static_cast<uint16_t>(c.t->PublicPort()));
    ASSERT_TRUE(conn.Send(tc.raw));
    auto r = conn.ReadResponse();
    EXPECT_EQ(r.status, tc.status) << r.body;
    // The connection ends with the refusal: nothing after it is read as a request.
    EXPECT_TRUE(conn.WaitClosed(5s));
    EXPECT_EQ(c.site.requests.load(), before);
  }

  // A WebSocket upgrade without its key never reaches the site: the agent's stream stays closed.
  const int before = c.site.requests.load();
  auto r = http::testing::RoundTrip(static_cast<uint16_t>(c.t->PublicPort()),
                                    "GET " + p + "/webclient/ws HTTP/1.1\r\nHost: t\r\n" + auth +
                                        "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n\r\n");
  EXPECT_EQ(r.status, 400) << r.body;
  EXPECT_EQ(c.site.requests.load(), before);

  // The server goes on serving.
  EXPECT_EQ(Get(c.t->PublicPort(), p + "/webclient/", auth).status, 200);
}

// The agent's own channels (its handshake paths, the cloud-client API, the new-connection call)
// are the back end's, through the internal port: a user's request
// for one, however its path is disguised, with a token or with a static file's suffix and none, as
// plain HTTP, a WebSocket upgrade or RTSP over HTTP, is answered 404 before its token is asked
// about or a stream opened. The site's paths beside them are served, and the back end's own road
// through the internal port still reaches the agent.
TEST(PublicSide, TheAgentsOwnPathsAreRefusedInEveryDisguiseAndTheirNeighboursServed) {
  Connected c;
  // A viewer whose token the back end has never been asked about: a refusal that asked would
  // show in the count of its questions.
  const std::string viewer = Token(43, "accessToken");
  c.backend.SetRights(viewer, Rights(R"(["viewWebClient"])"));
  const std::string auth = "Authorization: Bearer " + viewer + "\r\n";
  const std::string ws = "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
                         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
  const std::string rtsp = "x-sessioncookie: s1\r\nContent-Type: application/x-rtsp-tunnelled\r\n";
  const std::string p = "/zrp-test/" + c.key;
  struct Case {
    std::string method, path, headers, body;
  };
  auto with = [&](std::string method, std::string path, std::string headers = "", std::string body = "") {
    return Case{std::move(method), std::move(path), std::move(headers), std::move(body)};
  };
  const std::string bye = R"({"message":"manual request to disconnect zrp-agent"})";
  const std::vector<Case> refused{
      with("POST", p + "/_zarnexcloud/agentMessage", auth, bye),
      with("GET", p + "/_zarnexcloud/domainInfo", auth),
      with("POST", p + "/new-conn", auth),
      with("POST", p + "/api/v1/cc/security", auth, R"({"users":[]})"),
      with("GET", p + "/api/v1/cc", auth),
      with("GET", p + "/new-conn/", auth),
      with("GET", p + "/api/v1/cc/users?page=1", auth),
      // A static file's suffix needs no token: it gets none of these either.
      with("POST", p + "/new-conn;.js"),
      with("GET", p + "/api/v1/cc/x.css"),
      with("POST", p + "/_zarnexcloud/agentMessage;.png", "", bye),
      // Letter case, encodings (once and twice), dot segments, doubled and back slashes,
      // parameters and trailing dots on segments.
      with("POST", p + "/API/V1/CC/security", auth),
      with("POST", p + "/New-Conn", auth),
      with("POST", p + "/_ZarnexCloud/agentMessage", auth, bye),
      with("POST", p + "/api%2Fv1%2Fcc/security", auth),
      with("POST", p + "/api%252Fv1%252Fcc/security", auth),
      with("POST", p + "/%6eew-conn", auth),
      with("POST", p + "/%41PI/v1/cc/security", auth),
      with("POST", p + "/webclient/../api/v1/cc/security", auth),
      with("POST", p + "/webclient/%2e%2e/new-conn", auth),
      with("POST", p + "/webclient/%2E%2E%2Fnew-conn", auth),
      with("POST", p + "/./new-conn", auth),
      with("POST", p + "/x/..;/new-conn", auth),
      with("POST", p + "//api//v1//cc//security", auth),
      with("POST", p + "/api\\v1\\cc\\security", auth),
      with("POST", p + "/api;a=1/v1;b/cc;c/security", auth),
      with("POST", p + "/new-conn;x", auth),
      with("POST", p + "/new-conn.", auth),
      with("POST", p + "/new-conn%3Fx=1", auth),
      with("POST", p + "/api/v1/cc/../../v2/cc", auth),
      // The path after the key is what the site is sent, whichever way the key is named; a
      // bridge's form drops a leading /rtspproxy.
      with("POST", "/any/where/new-conn", "X-Reroz-Connkey: " + c.key + "\r\n" + auth),
      with("POST", p + "/rtspproxy/new-conn", auth),
      with("GET", "http://evil.example" + p + "/api/v1/cc/x", auth),
      // Upgrades and RTSP channels alike.
      with("GET", p + "/api/v1/cc/ws", auth + ws),
      with("GET", p + "/_zarnexcloud/agentMessage.js", ws),
      with("POST", p + "/api/v1/cc/security", auth + rtsp),
  };
  auto send = [&](const Case& tc) {
    http::testing::Conn conn(static_cast<uint16_t>(c.t->PublicPort()));
    std::string raw = tc.method + " " + tc.path + " HTTP/1.1\r\nHost: tunnel.example\r\n" + tc.headers;
    if (!tc.body.empty()) raw += "Content-Type: application/json\r\nContent-Length: " + std::to_string(tc.body.size()) + "\r\n";
    conn.Send(raw + "\r\n" + tc.body);
    try {
      return conn.ReadResponse(false, 5s);
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what();
      return http::testing::Response{};
    }
  };
  const int streams = c.agent->StreamsSeen();
  const size_t messages = c.agent->Messages().size();
  const int questions = c.backend.user_domain_requests.load();
  for (const auto& tc : refused) {
    SCOPED_TRACE(tc.method + " " + tc.path + " " + tc.headers.substr(0, 20));
    const int before = c.site.requests.load();
    auto r = send(tc);
    EXPECT_EQ(r.status, 404) << r.body;
    EXPECT_EQ(r.body, "404 page not found\n");
    EXPECT_EQ(r.Get("content-type"), "text/plain; charset=utf-8");
    EXPECT_EQ(c.site.requests.load(), before) << c.site.LastHead();
  }
  // Nothing reached the agent: no stream opened, no message of the user's delivered, and the
  // back end was never asked about the token.
  EXPECT_EQ(c.agent->StreamsSeen(), streams);
  EXPECT_EQ(c.agent->Messages().size(), messages);
  EXPECT_EQ(c.backend.user_domain_requests.load(), questions);
  ASSERT_EQ(c.t->srv->Conns()->PoolSize(), 1u);

  // The site's paths beside them are served as they were.
  const std::vector<Case> served{
      with("GET", p + "/api/v1/ccx", auth),
      with("GET", p + "/api/v1/cc.d/x", auth),
      with("GET", p + "/api/v2/cc/x", auth),
      with("GET", p + "/webclient/maintain/x", auth),
      with("GET", p + "/webclient/api/v1/cc/x", auth),
      with("GET", p + "/maintain/api/v1/maintainx/reboot", auth),
      with("GET", p + "/maintain/x", auth),
      with("GET", p + "/new-connection", auth),
      with("GET", p + "/zarnexcloud/domainInfo", auth),
      with("GET", p + "/webclient/app.js"),
      with("GET", p + "/webclient/ws", auth + ws),
  };
  for (const auto& tc : served) {
    SCOPED_TRACE(tc.method + " " + tc.path);
    const int before = c.site.requests.load();
    auto r = send(tc);
    EXPECT_EQ(r.status, tc.headers.find("Upgrade") == std::string::npos ? 200 : 101) << r.body;
    // An upgrade is answered as the site is dialled.
    for (int i = 0; i < 500 && c.site.requests.load() == before; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(c.site.requests.load(), before + 1);
    EXPECT_NE(c.site.LastHead().find(tc.method + " " + tc.path.substr(p.size())), std::string::npos) << c.site.LastHead();
  }

  // A device's bridge and maintenance paths are a user's road into a device's tunnel, by its
  // access rule; a site's agent serves them to the back end alone: refused to the site's users.
  const std::string device_user = Token(44, "accessToken");
  c.backend.SetRights(device_user, Rights(R"(["viewWebClient"])", "device/tunnel"));
  for (const auto& path : {"/api/v1/bridge/ntp", "/maintain/api/v1/maintain/reboot", "/Maintain/api/v1/maintain%2Fupdate"}) {
    SCOPED_TRACE(path);
    const int before = c.site.requests.load();
    auto site = send(with("POST", p + path, auth));
    EXPECT_EQ(site.status, 403) << site.body;
    EXPECT_EQ(c.site.requests.load(), before) << c.site.LastHead();
    auto device = send(with("POST", p + path, "Authorization: Bearer " + device_user + "\r\n"));
    EXPECT_EQ(device.status, 200) << device.body;
    EXPECT_EQ(c.site.requests.load(), before + 1);
  }

  // A device's bridge and maintenance paths are no static file's, whatever their suffix: without a
  // token they are refused as any other path is, and nothing reaches the site.
  for (const auto& tc : std::vector<Case>{
           with("POST", p + "/maintain/api/v1/maintain/reboot;.js"),
           with("POST", p + "/maintain/api/v1/maintain/update.css"),
           with("GET", p + "/api/v1/bridge/pty.js"),
           with("GET", p + "/API/V1/Bridge/ntp;.png"),
           with("POST", p + "/maintain%2Fapi/v1/maintain/reboot;.js"),
           with("GET", p + "/webclient/../api/v1/bridge/timezone.map"),
       }) {
    SCOPED_TRACE(tc.method + " " + tc.path);
    const int before = c.site.requests.load();
    auto r = send(tc);
    EXPECT_EQ(r.status, 401) << r.body;
    EXPECT_EQ(c.site.requests.load(), before) << c.site.LastHead();
  }

  // The back end's own calls of the agent's paths go through the internal port as before.
  const int before = c.site.requests.load();
  auto r = http::testing::RoundTrip(static_cast<uint16_t>(c.t->InternalPort()),
                                    "POST /api/v1/cc/security HTTP/1.1\r\nHost: i\r\nX-RerozClient-ConnKey: " + c.key +
                                        "\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}");
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(c.site.requests.load(), before + 1);
  EXPECT_NE(c.site.LastHead().find("POST /api/v1/cc/security\n"), std::string::npos) << c.site.LastHead();
}

// A client names its request's id only with a short token: any other X-Request-Id is replaced by
// a fresh id, which the site is sent and every log line of the request carries; and what a
// request adds to the log stays bounded however long its id and path are.
TEST(PublicSide, TheSiteAndTheLogGetTheClientsShortRequestIdOrAFreshOne) {
  Connected c(nullptr, "yamux", "[]", log::Level::Debug);
  const std::string viewer = Token(42, "accessToken");
  c.backend.SetRights(viewer, Rights(R"(["viewWebClient"])"));
  const std::string auth = "Authorization: Bearer " + viewer + "\r\n";
  const std::regex fresh("^[0-9a-v]{20}$");
  auto sent_id = [&] {
    const std::string head = c.site.LastHead();
    const size_t at = head.find("X-Request-Id: ");
    if (at == std::string::npos) return std::string("<none>");
    const size_t from = at + 14;
    return head.substr(from, head.find('\n', from) - from);
  };
  struct Case {
    const char* name;
    std::string id;
    bool kept;
  };
  const Case cases[] = {
      {"short", "abc", true},
      {"UUID", "0af76519-16cd-43dd-8448-eb211c80319c", true},
      {"one too long", std::string(129, 'k'), false},
      {"long", std::string(200000, 'W'), false},
      {"blank inside", "a b", false},
      {"not ASCII", "r\xc3\xa9q", false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto r = Get(c.t->PublicPort(), c.Path("/webclient/index.html"), auth + "X-Request-Id: " + tc.id + "\r\n");
    EXPECT_EQ(r.status, 200) << r.body.substr(0, 200);
    const std::string id = sent_id();
    if (tc.kept) {
      EXPECT_EQ(id, tc.id);
    } else {
      EXPECT_TRUE(std::regex_match(id, fresh)) << id.substr(0, 80);
    }
    EXPECT_EQ(c.t->WaitLogs({"Request served", "\"xRequestId\":\"" + id + "\""}).size(), 1u);
    EXPECT_EQ(c.t->Logs({"started handling request", "\"xRequestId\":\"" + id + "\""}).size(), 1u);
    const auto lines = c.t->Logs({"\"xRequestId\":\"" + id + "\""});
    size_t bytes = 0;
    for (const auto& l : lines) bytes += l.size();
    EXPECT_LT(bytes, 4000u);
  }

  // A path of 200 kB is cut in the line that names it, with a mark.
  auto r =
      Get(c.t->PublicPort(), c.Path("/webclient/" + std::string(200000, 'p')), auth + "X-Request-Id: long-path\r\n");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(c.t->WaitLogs({"Request served", "\"xRequestId\":\"long-path\"", "bytes in all)"}).size(), 1u);
  const auto lines = c.t->Logs({"\"xRequestId\":\"long-path\""});
  ASSERT_FALSE(lines.empty());
  size_t bytes = 0;
  for (const auto& l : lines) bytes += l.size();
  EXPECT_LT(bytes, 4 * http::kMostLoggedTargetBytes);

  // So is a method of the client's own making, in every line that names it.
  r = http::testing::RoundTrip(static_cast<uint16_t>(c.t->PublicPort()),
                               std::string(100000, 'M') + " " + c.Path("/webclient/") +
                                   " HTTP/1.1\r\nHost: t\r\n" + auth + "X-Request-Id: long-method\r\nConnection: close\r\n\r\n");
  bytes = 0;
  for (const auto& l : c.t->WaitLogs({"\"xRequestId\":\"long-method\""})) bytes += l.size();
  EXPECT_GT(bytes, 0u);
  EXPECT_LT(bytes, 4 * http::kMostLoggedTargetBytes);
}

TEST(PublicSide, OddButLegalRequestsReachTheSiteAsSent) {
  Connected c;
  const std::string viewer = Token(42, "accessToken");
  c.backend.SetRights(viewer, Rights(R"(["viewWebClient"])"));
  const std::string p = "/zrp-test/" + c.key;
  const std::string auth = "Authorization: Bearer " + viewer + "\r\n";
  const uint16_t port = static_cast<uint16_t>(c.t->PublicPort());
  struct Case {
    std::string name, raw;
    std::string body_has;  // a part of the site's echo
  };
  const std::vector<Case> cases{
      {"chunk extensions, a trailer, capital hex",
       "POST " + p + "/a HTTP/1.1\r\nHost: t\r\n" + auth +
           "Transfer-Encoding: chunked\r\n\r\nA;name=\"v\"\r\n0123456789\r\n1B\r\n" + std::string(27, 'z') +
           "\r\n0\r\nX-Trailer: t\r\n\r\n",
       "body 37"},
      {"a chunked body of nothing", "POST " + p + "/a HTTP/1.1\r\nHost: t\r\n" + auth + "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       "body 0"},
      {"a body on GET", "GET " + p + "/a HTTP/1.1\r\nHost: t\r\n" + auth + "Content-Length: 3\r\n\r\nabc", "body 3"},
      {"a body on DELETE", "DELETE " + p + "/a HTTP/1.1\r\nHost: t\r\n" + auth + "Content-Length: 2\r\n\r\nab", "body 2"},
      {"header names in odd case, repeated fields",
       "GET " + p + "/a HTTP/1.1\r\nhOST: t\r\n" + auth + "aCCEPT: text/html\r\nAccept: */*;q=0.1\r\n\r\n", "body 0"},
      {"HTTP/1.0 without Host", "GET " + p + "/a HTTP/1.0\r\n" + auth + "\r\n", "body 0"},
      {"an empty line first", "\r\nGET " + p + "/a HTTP/1.1\r\nHost: t\r\n" + auth + "\r\n", "body 0"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto r = http::testing::RoundTrip(port, tc.raw);
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_NE(r.body.find(tc.body_has), std::string::npos) << r.body;
  }

  // HEAD: the GET answer's head without its body, and the connection goes on.
  {
    Conn conn(port);
    ASSERT_TRUE(conn.Send("GET " + p + "/bytes/1000 HTTP/1.1\r\nHost: t\r\n" + auth + "\r\n"));
    auto got = conn.ReadResponse();
    ASSERT_TRUE(conn.Send("HEAD " + p + "/bytes/1000 HTTP/1.1\r\nHost: t\r\n" + auth + "\r\n"));
    auto head = conn.ReadResponse(true);
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.Get("content-length"), got.Get("content-length"));
    ASSERT_TRUE(conn.Send("GET " + p + "/after-head HTTP/1.1\r\nHost: t\r\n" + auth + "\r\n"));
    auto after = conn.ReadResponse();
    EXPECT_EQ(after.status, 200);
    EXPECT_NE(after.body.find("GET /after-head"), std::string::npos) << after.body;
  }
  // A client that waits for 100 before its body, and one that sends it at once.
  {
    Conn conn(port);
    ASSERT_TRUE(conn.Send("POST " + p + "/a HTTP/1.1\r\nHost: t\r\n" + auth +
                          "Expect: 100-continue\r\nContent-Length: 4\r\n\r\n"));
    EXPECT_EQ(conn.ReadResponse().status, 100);
    ASSERT_TRUE(conn.Send("abcd"));
    auto r = conn.ReadResponse();
    EXPECT_EQ(r.status, 200);
    EXPECT_NE(r.body.find("body 4"), std::string::npos) << r.body;
    ASSERT_TRUE(conn.Send("POST " + p + "/a HTTP/1.1\r\nHost: t\r\n" + auth +
                          "Expect: 100-continue\r\nContent-Length: 4\r\n\r\nwxyz"));
    r = conn.ReadResponse();
    if (r.status == 100) r = conn.ReadResponse();
    EXPECT_EQ(r.status, 200);
    EXPECT_NE(r.body.find("body 4"), std::string::npos) << r.body;
  }
  // A client that shuts its side once its request is sent, and waits for the answer.
  for (const std::string& raw : {"GET " + p + "/half HTTP/1.1\r\nHost: t\r\n" + auth + "\r\n",
                                 "POST " + p + "/half HTTP/1.1\r\nHost: t\r\n" + auth + "Content-Length: 3\r\n\r\nabc"}) {
    SCOPED_TRACE(raw.substr(0, 4));
    Conn conn(port);
    ASSERT_TRUE(conn.Send(raw));
    ::shutdown(conn.fd(), SHUT_WR);
    auto r = conn.ReadResponse();
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_NE(r.body.find("/half"), std::string::npos) << r.body;
  }
  // A pipelined burst, and a request sent a byte at a time.
  {
    Conn conn(port);
    std::string burst;
    for (int i = 0; i < 50; ++i) burst += "GET " + p + "/n/" + std::to_string(i) + " HTTP/1.1\r\nHost: t\r\n" + auth + "\r\n";
    ASSERT_TRUE(conn.Send(burst));
    for (int i = 0; i < 50; ++i) {
      auto r = conn.ReadResponse();
      ASSERT_EQ(r.status, 200) << i;
      EXPECT_NE(r.body.find("GET /n/" + std::to_string(i) + "\n"), std::string::npos) << i;
    }
    const std::string one = "POST " + p + "/bytewise HTTP/1.1\r\nHost: t\r\n" + auth + "Content-Length: 5\r\n\r\nhello";
    for (char ch : one) ASSERT_TRUE(conn.Send(std::string_view(&ch, 1)));
    auto r = conn.ReadResponse();
    EXPECT_EQ(r.status, 200);
    EXPECT_NE(r.body.find("body 5"), std::string::npos) << r.body;
  }
}

// Bodies of 4000 bytes that hold, all along, what would fold a header line if it stood in a head:
// a line feed followed by a blank or a tab.
std::vector<std::pair<std::string, std::string>> BodiesLikeFoldedLines() {
  auto spread = [](std::string pair, std::string filler) {
    std::string b;
    while (b.size() < 4000) b += pair + filler.substr(0, std::min(filler.size(), 4000 - b.size()));
    return b.substr(0, 4000);
  };
  std::string binary(4000, '\0');
  uint32_t x = 2463534242u;
  for (size_t i = 0; i < binary.size(); ++i) {
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    binary[i] = static_cast<char>(x);
    if (i % 97 == 0 && i + 1 < binary.size()) binary[i] = '\n', binary[++i] = i % 2 ? ' ' : '\t';
  }
  return {{"LF SP", spread("\n ", std::string(95, 'a'))},
          {"LF TAB", spread("\n\t", std::string(61, 'b'))},
          {"CR LF SP", spread("\r\n ", std::string(77, 'c'))},
          {"binary", binary}};
}

std::string Chunked(std::string_view body) {
  std::string out;
  for (size_t at = 0; at < body.size(); at += 1500) {
    auto piece = body.substr(at, 1500);
    out += fmt::format("{:x}\r\n", piece.size()) + std::string(piece) + "\r\n";
  }
  return out + "0\r\n\r\n";
}

// Only a head's own bytes are judged as header text: a head that arrives in two reads, split
// anywhere in its last bytes or just after it, with a body that holds a line feed followed by a
// blank or a tab, reaches the site whole, by length or chunked, alone or after another request on
// the connection. Before, the check for folded lines lost its place once the parser had taken the
// head's first lines, ran past the head's end and refused such a body's bytes with 400.
TEST(PublicSide, AHeadInPiecesIsJudgedByItsOwnBytesWhateverTheBodyHolds) {
  Connected c;
  const std::string viewer = Token(42, "accessToken");
  c.backend.SetRights(viewer, Rights(R"(["viewWebClient"])"));
  const std::string auth = "Authorization: Bearer " + viewer + "\r\n";
  const uint16_t port = static_cast<uint16_t>(c.t->PublicPort());
  auto head = [&](const std::string& framing) {
    return "POST " + c.Path("/webclient/up/digest") + " HTTP/1.1\r\nHost: t\r\n" + auth +
           "Content-Type: application/octet-stream\r\n" + framing + "\r\n";
  };
  auto want = [](const std::string& body) { return "digest " + BodyDigest(body) + " " + std::to_string(body.size()); };
  for (const auto& [name, body] : BodiesLikeFoldedLines()) {
    for (const bool chunked : {false, true}) {
      const std::string h =
          head(chunked ? "Transfer-Encoding: chunked\r\n" : fmt::format("Content-Length: {}\r\n", body.size()));
      const std::string raw = h + (chunked ? Chunked(body) : body);
      std::vector<std::string> wrong;
      // Every split in the head's last 64 bytes and the body's first 8.
      for (size_t cut = h.size() - 64; cut <= h.size() + 8; ++cut) {
        Conn conn(port);
        ASSERT_TRUE(conn.Send(std::string_view(raw).substr(0, cut)));
        std::this_thread::sleep_for(5ms);  // the first piece is read on its own
        ASSERT_TRUE(conn.Send(std::string_view(raw).substr(cut)));
        auto r = conn.ReadResponse();
        if (r.status != 200 || r.body != want(body)) {
          const long at = static_cast<long>(cut) - static_cast<long>(h.size());
          wrong.push_back(fmt::format("split {:+}: {} {}", at, r.status, r.body.substr(0, 60)));
        }
      }
      EXPECT_TRUE(wrong.empty()) << name << (chunked ? ", chunked" : ", by length") << ":\n"
                                 << fmt::format("{}", fmt::join(wrong, "\n"));
    }
  }

  // Pipelined after a GET, the upload's head straddling the boundary of a read: in one write whose
  // first request fills the read buffer's first 4 KiB but for the upload's head's first k bytes,
  // or with the head's last k bytes sent later, with the body.
  const std::string body = BodiesLikeFoldedLines().front().second;
  const std::string upload_head = head(fmt::format("Content-Length: {}\r\n", body.size()));
  const std::string first_start = "GET " + c.Path("/webclient/first") + " HTTP/1.1\r\nHost: t\r\n" + auth + "X-Pad: ";
  const std::string first = first_start + std::string(4096 - 64 - first_start.size() - 4, 'p') + "\r\n\r\n";
  for (const size_t k : {1, 8, 40, 100, 200}) {
    for (const bool later : {false, true}) {
      SCOPED_TRACE(fmt::format("k {} {}", k, later ? "two writes" : "one write"));
      Conn conn(port);
      if (later) {
        ASSERT_TRUE(conn.Send(first + upload_head.substr(0, upload_head.size() - k)));
        std::this_thread::sleep_for(5ms);
        ASSERT_TRUE(conn.Send(upload_head.substr(upload_head.size() - k) + body));
      } else {
        const std::string padded = first_start + std::string(4096 - k - first_start.size() - 4, 'p') + "\r\n\r\n";
        ASSERT_TRUE(conn.Send(padded + upload_head + body));
      }
      auto r1 = conn.ReadResponse();
      EXPECT_EQ(r1.status, 200) << r1.body;
      auto r2 = conn.ReadResponse();
      EXPECT_EQ(r2.status, 200) << r2.body;
      EXPECT_EQ(r2.body, want(body));
    }
  }
}

TEST(PublicSide, TenThousandClientsThatNeverFinishAHeadHoldNobodyElseUp) {
  Connected c([](server::Config&) {});
  const std::string viewer = Token(42, "accessToken");
  c.backend.SetRights(viewer, Rights(R"(["viewWebClient"])"));
  const int port = c.t->PublicPort();
  constexpr int kSlow = 10000;
  // The slow clients live in a child process: its descriptors do not count against this one's.
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(ready[0]);
    std::vector<int> fds;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (int i = 0; i < kSlow; ++i) {
      int fd = socket(AF_INET, SOCK_STREAM, 0);
      if (fd < 0) _exit(2);
      if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) _exit(3);
      const char part[] = "GET /zrp-test/";
      (void)send(fd, part, sizeof part - 1, MSG_NOSIGNAL);
      fds.push_back(fd);
    }
    char one = 1;
    (void)write(ready[1], &one, 1);
    // One more byte now and then on each, never the end of the head.
    for (int round = 0; round < 60; ++round) {
      sleep(1);
      for (int fd : fds) (void)send(fd, "a", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
    }
    _exit(0);
  }
  close(ready[1]);
  char one = 0;
  ASSERT_EQ(read(ready[0], &one, 1), 1) << "the slow clients could not all connect";
  close(ready[0]);
  // A connection counts as made once the kernel has it, before the server accepts it: an ordinary
  // request would queue behind the rest of the ten thousand in the listener's backlog (the first
  // took 6.5 s with our cores loaded five times over, the next ones 25-700 ms). The time that
  // counts starts once the backlog is empty. Held up by the slow clients, a request would wait
  // for their heads' time-out (10 s); served beside them it took at most 2.8 s with our cores
  // loaded five times over (their bytes come in bursts of ten thousand a second).
  auto backlog = [&] {
    auto r = ::zc::testing::RunShell(fmt::format("ss -Hltn '( sport = :{} )' | awk '{{print $2}}'", port));
    return r.out.empty() ? -1 : std::stoi(r.out);
  };
  auto accepted_by = std::chrono::steady_clock::now() + ::zc::testing::kPatience;
  while (backlog() != 0 && std::chrono::steady_clock::now() < accepted_by) std::this_thread::sleep_for(100ms);
  ASSERT_EQ(backlog(), 0);
  // Meanwhile ordinary requests are served at once.
  for (int i = 0; i < 5; ++i) {
    auto start = std::chrono::steady_clock::now();
    auto r = Get(port, "/zrp-test/" + c.key + "/webclient/", "Authorization: Bearer " + viewer + "\r\n");
    EXPECT_EQ(r.status, 200);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s * ::zc::testing::kTimeSlack);
  }
  // The server drops them once their head is overdue, whatever they trickle.
  int status = 0;
  auto until = std::chrono::steady_clock::now() + 60s;
  bool dropped = false;
  while (std::chrono::steady_clock::now() < until) {
    auto r = ::zc::testing::RunShell(fmt::format("ss -Htn state established '( sport = :{} )' | wc -l", port));
    if (std::stoi(r.out) < 100) {
      dropped = true;
      break;
    }
    std::this_thread::sleep_for(500ms);
  }
  EXPECT_TRUE(dropped);
  kill(child, SIGKILL);
  waitpid(child, &status, 0);
  EXPECT_EQ(c.site.requests.load(), 5);
}

TEST(PublicSide, VideoAndEventStreamsAreMeasuredAndCountedAsTheyRun) {
  Connected c;
  c.t->srv->GetMetrics()->SetReportInterval(200ms);
  const std::string viewer = Token(42, "accessToken");
  c.backend.SetRights(viewer, Rights(R"(["viewWebClient"])"));
  const std::string auth = "Authorization: Bearer " + viewer + "\r\n";
  const std::string d = c.domain;
  auto series = [&](const std::string& type, const std::string& platform, const std::string& user = "42") {
    return fmt::format(R"(bytes_sent_total_by_socket_type{{type="{}",platform="{}",domain_id="{}",user_id="{}"}})", type,
                       platform, d, user);
  };

  // Plain HTTP: video by path, the platform by bundle; events and other paths are not measured.
  struct Case {
    std::string path;
    std::string type, platform;  // empty: not measured
  };
  const std::vector<Case> cases{
      {"/webclient/live/media?bundle=com.tolvane.Client", "video", "ios"},
      {"/WebClient/Live/Media/cam1?bundle=com.tolvane.zn3", "video", "android"},
      {"/webclient/live/media", "video", "mobile_undetected"},
      {"/webclient/live/media?bundle=com.other", "video", "mobile_undetected"},
      {"/webclient/events", "", ""},
      {"/webclient/index.html", "", ""},
  };
  double mobile_total = 0;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.path);
    auto r = Get(c.t->PublicPort(), "/zrp-test/" + c.key + tc.path, auth);
    ASSERT_EQ(r.status, 200);
    if (tc.type.empty()) continue;
    // The whole body once the answer ended.
    if (tc.platform == "mobile_undetected") {
      mobile_total += static_cast<double>(r.body.size());
      WaitSeries(*c.t, series("video", "mobile_undetected"), mobile_total);
    } else {
      WaitSeries(*c.t, series(tc.type, tc.platform), static_cast<double>(r.body.size()));
    }
  }
  auto text = Exposition(*c.t);
  EXPECT_EQ(text.find("type=\"events\""), std::string::npos) << "plain event polls are not measured";
  EXPECT_EQ(Series(text, "opened_mobile_video_channels"), 0);
  EXPECT_EQ(Series(text, "public_requests_inflight"), 0);

  // A plain video request that is still running: the channel and the heavy count are up while
  // it runs, everything is down once it ends. A slow request that is not video raises neither.
  c.site.slow_ms = 1500;
  std::thread slow([&] {
    EXPECT_EQ(Get(c.t->PublicPort(), "/zrp-test/" + c.key + "/webclient/index/slow", auth).status, 200);
  });
  std::thread slow_video([&] {
    EXPECT_EQ(Get(c.t->PublicPort(), "/zrp-test/" + c.key + "/webclient/live/media/slow", auth).status, 200);
  });
  WaitSeries(*c.t, "public_requests_inflight", 2);
  WaitSeries(*c.t, "opened_mobile_video_channels", 1);
  WaitHeavy(c, 1);
  slow.join();
  slow_video.join();
  WaitSeries(*c.t, "public_requests_inflight", 0);
  WaitSeries(*c.t, "opened_mobile_video_channels", 0);
  WaitHeavy(c, 0);
  c.site.slow_ms = 300;

  // WebSocket: "webclient/ws" is video on the web platform, heavy while open; events are
  // measured without the heavy count. Bytes written after the take-over count.
  for (std::string kind : {"ws", "events"}) {
    SCOPED_TRACE(kind);
    auto conn = netconn::DialTCP("127.0.0.1", c.t->PublicPort());
    ASSERT_TRUE(conn);
    http::Header h;
    h.Set("Authorization", "Bearer " + viewer);
    auto ws = util::DialWebSocket(*conn, "tunnel.example", "/zrp-test/" + c.key + "/webclient/" + kind, h, 1 << 24, nullptr);
    ASSERT_TRUE(ws) << ws.error().Message();
    auto first = ws->conn->ReadMessage();
    ASSERT_TRUE(first);
    std::string msg(100000, 'v');
    ASSERT_FALSE(ws->conn->WriteMessage(util::WSOpcode::Binary, msg));
    ASSERT_TRUE(ws->conn->ReadMessage());
    const std::string type = kind == "ws" ? "video" : "events";
    WaitSeries(*c.t, "opened_web_sockets_connections", kind == "ws" ? 1 : 0);
    WaitHeavy(c, kind == "ws" ? 1 : 0);
    // At a tick, while the socket is still open: the handshake answer, the site's first
    // message and the echo (each with its frame head).
    const double want = static_cast<double>(first->data.size() + msg.size());
    auto until = std::chrono::steady_clock::now() + 5s;
    double got = 0;
    while (std::chrono::steady_clock::now() < until && (got = Series(Exposition(*c.t), series(type, "web"))) < want) {
      std::this_thread::sleep_for(50ms);
    }
    EXPECT_GE(got, want);
    EXPECT_LT(got, want + 1000);
    ws->conn->Close();
    WaitSeries(*c.t, "opened_web_sockets_connections", 0);
    WaitHeavy(c, 0);
  }

  // RTSP over HTTP counts as heavy while it runs and is not measured.
  {
    Conn conn(static_cast<uint16_t>(c.t->PublicPort()));
    ASSERT_TRUE(conn.Send("POST /zrp-test/" + c.key + "/rtsp?authToken=" + viewer +
                          " HTTP/1.0\r\nHost: t\r\nX-SessionCookie: s\r\n\r\n"));
    EXPECT_NE(conn.ReadUntil("--\n", 5s).find("--\n"), std::string::npos);
    WaitHeavy(c, 1);
    conn.Close();
    WaitHeavy(c, 0);
  }

  // The exposition: every tunnel metric that has a series, and none of test_conn_seconds.
  text = Exposition(*c.t);
  for (std::string name :
       {"connected_agents", "connected_agents_total", "conns_accepted_total", "conns_removed_total", "bytes_total",
        "public_requests_inflight", "opened_web_sockets_connections", "opened_mobile_video_channels",
        "opened_zarnex_next_client_video_channels", "bytes_sent_total_by_socket_type", "domain_status",
        "domain_last_time_offline", "conns_lifetime_seconds", "http_requests_total", "http_request_duration_seconds",
        "process_resident_memory_bytes"}) {
    EXPECT_NE(text.find("\n# TYPE " + name + " "), std::string::npos) << name;
  }
  EXPECT_EQ(text.find("test_conn_seconds{"), std::string::npos);
  EXPECT_EQ(text.find("connected_agents_by_domain{"), std::string::npos) << "the per-domain switch is off";
  EXPECT_NE(text.find("# HELP bytes_sent_total_by_socket_type Bytes total by socket type: video, events; platform: web, "
                      "android, ios, unknown_mobile\n"),
            std::string::npos);
  EXPECT_EQ(Series(text, "connected_agents"), 1);
  EXPECT_EQ(Series(text, fmt::format(R"(domain_status{{domain_id="{}",domain_type="vms/on-site"}})", d)), 1);
  EXPECT_GT(Series(text, "http_requests_total{status=\"200\"}"), 10);
  auto check = ::zc::testing::PromtoolCheck(text);
  EXPECT_TRUE(check.status == 0 || check.status == 3) << check.out;
  // Lint remarks only about names other programs' dashboards rely on.
  std::regex remark(R"((\w+) (non-counter metrics should not have "_total" suffix|counter metrics should have "_total" suffix))");
  std::istringstream lines(check.out);
  for (std::string line; std::getline(lines, line);) EXPECT_TRUE(std::regex_search(line, remark)) << line;
}

// A domain keeps one status series, of the type its agent named last: an agent that names
// another type each time it connects leaves no series behind for the names it gave before.
TEST(PublicSide, ADomainKeepsOneStatusSeriesWhateverTypesItsAgentsName) {
  Connected c;
  auto statusSeries = [&](const std::string& text) {
    std::vector<std::string> found;
    std::istringstream lines(text);
    const std::string head = "domain_status{domain_id=\"" + c.domain + "\",";
    for (std::string line; std::getline(lines, line);) {
      if (line.rfind(head, 0) == 0) found.push_back(line);
    }
    return found;
  };
  ASSERT_TRUE(WaitSeries(*c.t, fmt::format(R"(domain_status{{domain_id="{}",domain_type="vms/on-site"}})", c.domain), 1));
  c.agent.reset();
  for (int i = 0; i < 5; ++i) {
    std::string info = DomainInfoJSON(c.domain, "good-" + c.domain);
    const std::string type = fmt::format("type-{}-{}", i, std::string(40, 'x'));
    info.replace(info.find("vms/on-site"), std::string_view("vms/on-site").size(), type);
    FakeAgent agent(c.t->AgentPort(), FakeAgentOptions{.domain_info = info, .site_port = c.site.Port()});
    ASSERT_TRUE(agent.WaitMessage("Agent connected with key"));
    const std::string series = fmt::format(R"(domain_status{{domain_id="{}",domain_type="{}"}})", c.domain, type);
    ASSERT_TRUE(WaitSeries(*c.t, series, 1)) << i;
    EXPECT_EQ(statusSeries(Exposition(*c.t)), std::vector<std::string>{series + " 1"}) << i;
    agent.Kill();
    ASSERT_TRUE(WaitSeries(*c.t, series, 0)) << i;
    EXPECT_EQ(statusSeries(Exposition(*c.t)), std::vector<std::string>{series + " 0"}) << i;
  }
}

// A policy change drops the cached answers of the users and domains it names, and only those:
// their next request asks the back end again.
TEST(PublicSide, APolicyChangeDropsTheNamedUsersAnswersInTheNamedDomains) {
  Connected c;
  const std::string viewer = Token(42, "accessToken"), other = Token(43, "accessToken"), third = Token(44, "accessToken");
  for (const auto& t : {viewer, other, third}) c.backend.SetRights(t, Rights(R"(["viewWebClient"])"));
  auto get = [&](const std::string& token) {
    return Get(c.t->PublicPort(), "/zrp-test/" + c.key + "/webclient/", "Authorization: Bearer " + token + "\r\n").status;
  };
  for (const auto& t : {viewer, other, third}) EXPECT_EQ(get(t), 200);
  for (const auto& t : {viewer, other, third}) EXPECT_EQ(get(t), 200);
  EXPECT_EQ(c.backend.user_domain_requests.load(), 3) << "answers are kept";
  std::function<Error(const Context&, const server::PolicyChangeEvent&)> handler;
  {
    std::lock_guard lk(c.t->queue->mu);
    handler = c.t->queue->handler;
  }
  ASSERT_TRUE(handler) << "the public side listens for policy changes";
  server::PolicyChangeEvent ev;
  ev.UserIDs = std::vector<int64_t>{42, 43};
  ev.DomainIDs = std::vector<int64_t>{1, std::stoll(c.domain), 2};
  EXPECT_FALSE(handler(Context(), ev));
  for (const auto& t : {viewer, other, third}) EXPECT_EQ(get(t), 200);
  EXPECT_EQ(c.backend.user_domain_requests.load(), 5) << "users 42 and 43 asked again, 44 not";
  // An event without lists changes nothing.
  EXPECT_FALSE(handler(Context(), server::PolicyChangeEvent{}));
  for (const auto& t : {viewer, other, third}) EXPECT_EQ(get(t), 200);
  EXPECT_EQ(c.backend.user_domain_requests.load(), 5);
}

// A change that names users and no domain ends what their global rights gave them: their kept
// answers about tunnel devices go, whichever the device; their answers about VMS domains, and the
// answers of users not named (42 is not 4), stay.
TEST(PublicSide, AChangeNamingNoDomainDropsTheNamedUsersAnswersAboutDevices) {
  Connected c;
  const std::string four = Token(4, "accessToken"), fortyTwo = Token(42, "accessToken"),
                    fortyFour = Token(44, "accessToken"), fortyFive = Token(45, "accessToken");
  const std::string device = fmt::format(
      R"({{"deviceWithPerms":{{"domain_id":{},"perms":[],"isFullAccess":true}},"login":"a","password":"p"}})", c.domain);
  for (const auto& t : {four, fortyTwo, fortyFour}) c.backend.SetRights(t, device);
  c.backend.SetRights(fortyFive, Rights(R"(["viewWebClient"])"));
  auto get = [&](const std::string& token) {
    return Get(c.t->PublicPort(), "/zrp-test/" + c.key + "/webclient/", "Authorization: Bearer " + token + "\r\n").status;
  };
  for (const auto& t : {four, fortyTwo, fortyFour, fortyFive}) EXPECT_EQ(get(t), 200);
  EXPECT_EQ(c.backend.user_domain_requests.load(), 4);
  std::function<Error(const Context&, const server::PolicyChangeEvent&)> handler;
  {
    std::lock_guard lk(c.t->queue->mu);
    handler = c.t->queue->handler;
  }
  ASSERT_TRUE(handler);
  server::PolicyChangeEvent ev;
  ev.UserIDs = std::vector<int64_t>{4, 44, 45};
  ev.DomainIDs = std::vector<int64_t>{};
  EXPECT_FALSE(handler(Context(), ev));
  for (const auto& t : {four, fortyTwo, fortyFour, fortyFive}) EXPECT_EQ(get(t), 200);
  EXPECT_EQ(c.backend.user_domain_requests.load(), 6) << "users 4 and 44 asked again, 42 and 45 not";
}

// A policy change that comes while the back end's answer on a user's access is on its way (read
// before the change was committed) drops that answer too: the request it was asked for is served
// on it, and the user's next request asks again. Kept, the old rights would have served him for
// the answer's lifetime (hours) after his access ended.
TEST(PublicSide, APolicyChangeDropsAnAnswerThatWasOnItsWay) {
  Connected c;
  const std::string viewer = Token(42, "accessToken");
  c.backend.SetRights(viewer, Rights(R"(["viewWebClient"])"));
  auto get = [&] {
    return Get(c.t->PublicPort(), "/zrp-test/" + c.key + "/webclient/", "Authorization: Bearer " + viewer + "\r\n").status;
  };
  std::function<Error(const Context&, const server::PolicyChangeEvent&)> handler;
  {
    std::lock_guard lk(c.t->queue->mu);
    handler = c.t->queue->handler;
  }
  ASSERT_TRUE(handler);
  c.backend.HoldUserDomainAnswers();
  std::atomic<int> first{0};
  std::thread asking([&] { first = get(); });
  ASSERT_TRUE(::zc::testing::Eventually([&] { return c.backend.user_domain_requests.load() == 1; }));
  // The user's rights end, and the change is announced, while the answer is held.
  c.backend.SetRights(viewer, Rights("[]"));
  server::PolicyChangeEvent ev;
  ev.UserIDs = std::vector<int64_t>{42};
  ev.DomainIDs = std::vector<int64_t>{std::stoll(c.domain)};
  EXPECT_FALSE(handler(Context(), ev));
  c.backend.ReleaseUserDomainAnswers();
  asking.join();
  EXPECT_EQ(first.load(), 200);
  EXPECT_EQ(get(), 403);
  EXPECT_EQ(c.backend.user_domain_requests.load(), 2);
}

// With tracing on, a proxied WebSocket carries the trace context of its span to the site, a
// child of the caller's trace; the span names the domain, the connection and the user.
TEST(PublicSide, WebSocketUpgradesCarryTheirSpanToTheSite) {
  struct Spans : tracing::SpanProcessor {
    void OnEnd(tracing::SpanData s) override {
      std::lock_guard lk(mu);
      ended.push_back(std::move(s));
    }
    Error ForceFlush(const Context&) override { return {}; }
    Error Shutdown(const Context&) override { return {}; }
    std::mutex mu;
    std::vector<tracing::SpanData> ended;
  };
  auto spans = std::make_shared<Spans>();
  tracing::SetTracerProvider(std::make_shared<tracing::TracerProvider>(
      tracing::TracerProviderOptions{.service_name = "zrpserver", .processor = spans}));
  struct Reset {
    ~Reset() { tracing::SetTracerProvider(nullptr); }
  } reset;
  Connected c([](server::Config& cfg) { cfg.OTelTraceEnable = true; });
  const std::string viewer = Token(42, "accessToken");
  c.backend.SetRights(viewer, Rights(R"(["viewWebClient"])"));
  auto conn = netconn::DialTCP("127.0.0.1", c.t->PublicPort());
  ASSERT_TRUE(conn);
  http::Header h;
  h.Set("Authorization", "Bearer " + viewer);
  const std::string trace = "4bf92f3577b34da6a3ce929d0e0e4736";
  h.Set("traceparent", "00-" + trace + "-00f067aa0ba902b7-01");
  auto ws = util::DialWebSocket(*conn, "tunnel.example", "/zrp-test/" + c.key + "/webclient/events", h, 1 << 20, nullptr);
  ASSERT_TRUE(ws) << ws.error().Message();
  auto first = ws->conn->ReadMessage();
  ASSERT_TRUE(first);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(first->data, m, std::regex("[Tt]raceparent: 00-([0-9a-f]{32})-([0-9a-f]{16})-01"))) << first->data;
  EXPECT_EQ(m[1].str(), trace);
  EXPECT_NE(m[2].str(), "00f067aa0ba902b7") << "the site's parent is the proxy's span";
  ws->conn->Close();
  for (int i = 0; i < 200; ++i) {
    {
      std::lock_guard lk(spans->mu);
      if (std::any_of(spans->ended.begin(), spans->ended.end(), [](auto& s) { return s.name == "zrpserverPublicWSProxy"; })) break;
    }
    std::this_thread::sleep_for(10ms);
  }
  std::lock_guard lk(spans->mu);
  auto it = std::find_if(spans->ended.begin(), spans->ended.end(), [](auto& s) { return s.name == "zrpserverPublicWSProxy"; });
  ASSERT_NE(it, spans->ended.end());
  EXPECT_EQ(tracing::HexID(it->context.trace_id), trace);
  std::map<std::string, std::string> attrs;
  for (const auto& a : it->attributes) {
    attrs[a.key] = std::visit([](const auto& v) {
      if constexpr (std::is_same_v<std::decay_t<decltype(v)>, std::string>) return v;
      else return fmt::format("{}", v);
    }, a.value);
  }
  EXPECT_EQ(attrs["domain_id"], c.domain);
  EXPECT_EQ(attrs["conn_key"], c.key);
  EXPECT_EQ(attrs["user_id"], "42");
}

// Requests run in process through either router answer as over the wire.
TEST(Assembly, RequestsRunInProcessThroughEitherRouter) {
  Connected c;
  auto request = [](std::string target) {
    http::Request r;
    r.method = "GET";
    r.target = std::move(target);
    r.remote_addr = "127.0.0.1:5000";
    EXPECT_TRUE(http::ReadTarget(r));
    return r;
  };
  auto about = request("/api/v1/about");
  auto w = c.t->srv->ServePublicRequest(about);
  EXPECT_EQ(w->Code(), 200);
  EXPECT_EQ(w->Body(), "OK!!!");
  auto unknown = request("/zrp-test/17_0_zzzzzz/x");
  w = c.t->srv->ServePublicRequest(unknown);
  EXPECT_EQ(w->Code(), 404);
  EXPECT_EQ(w->Body(), "Proxy with key 17_0_zzzzzz not found");
  auto metrics = request("/zc/v1/metrics");
  w = c.t->srv->ServeInternalRequest(metrics);
  EXPECT_EQ(w->Code(), 200);
  EXPECT_NE(w->Body().find("\nconnected_agents 1\n"), std::string::npos) << w->Body();
  EXPECT_NE(w->Body().find("http_requests_total{status=\"404\"} 1\n"), std::string::npos) << w->Body();
}

// The public port held by another program: the other listeners are stopped too, and Run says which
// task failed inside its one error.
TEST(Assembly, APortInUseStopsEveryTaskAndRunSaysWhich) {
  StandInBackend backend;
  auto held = netconn::Listener::Listen("0.0.0.0", 0);
  ASSERT_TRUE(held);
  server::ServerDeps d;
  d.cfg = TestConfig(backend.Addr());
  d.backend = server::NewBackendClientV1AndS2s(backend.Addr());
  d.store = server::NewConnStore(nullptr);
  d.queue = std::make_shared<RecordingQueue>();
  d.admission = *http::ServiceAdmission::New("", http::ServiceAdmission::LoopbackNetworks());
  auto srv = server::Server::NewCustom(std::move(d));
  auto start = std::chrono::steady_clock::now();
  const std::string err = srv->Run(Context(), 0, 0, (*held)->Port(), 0).Message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_TRUE(err.starts_with("zrpserver main runner finish: ")) << err;
  EXPECT_NE(err.find("public handler finish: "), std::string::npos) << err;
  EXPECT_NE(err.find("agent connections handler finish: lisneter accept error"), std::string::npos) << err;
  EXPECT_NE(err.find("internal handler finish: "), std::string::npos) << err;
  EXPECT_NE(err.find("conn info updater: finish by context"), std::string::npos) << err;
  EXPECT_TRUE(err.ends_with("success exit")) << err;
}

// Agents connect with TLS when the tunnel server has a key: a certificate made here, an agent
// through TLS reaches the public side as any other; a plain agent is dropped; a key without its
// certificate stops every task with "parse certificate error".
TEST(Assembly, AgentsConnectWithTLSUnderTheConfiguredCertificate) {
  const std::string dir = ::testing::TempDir() + "zrp-tls-" + std::to_string(::getpid());
  auto made = ::zc::testing::RunShell("mkdir -p " + dir + " && openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=zrp -keyout " +
                                      dir + "/key.pem -out " + dir + "/cert.pem 2>&1");
  ASSERT_EQ(made.status, 0) << made.out;
  {
    StandInBackend backend;
    Site site;
    Tunnel t(backend.Addr(), server::NewConnStore(nullptr), [&](server::Config& c) {
      c.TLSCert = dir + "/cert.pem";
      c.TLSKey = dir + "/key.pem";
    });
    const std::string domain = std::to_string(FreshDomain());
    auto tcp = FakeAgent::Dial(t.AgentPort());
    ASSERT_TRUE(tcp);
    auto tls = util::TLSConn::InsecureClient(tcp);
    ASSERT_TRUE(tls) << tls.error().Message();
    FakeAgent agent(*tls, {.domain_info = DomainInfoJSON(domain, "good-" + domain), .site_port = site.Port()});
    ASSERT_TRUE(agent.WaitMessage("Agent connected with key"));
    const std::string viewer = Token(42, "accessToken");
    backend.SetRights(viewer, Rights(R"(["viewWebClient"])"));
    auto r = Get(t.PublicPort(), "/zrp-test/" + agent.Key() + "/webclient/", "Authorization: Bearer " + viewer + "\r\n");
    EXPECT_EQ(r.status, 200) << r.body;
    // An agent that speaks no TLS gets no further than the handshake.
    FakeAgent plain(t.AgentPort(), {.domain_info = DomainInfoJSON(domain, "good-" + domain), .site_port = site.Port()});
    EXPECT_FALSE(plain.WaitMessage("Agent connected with key", 2s));
    EXPECT_EQ(t.srv->Conns()->PoolSize(), 1u);
  }
  StandInBackend backend;
  server::ServerDeps d;
  d.cfg = TestConfig(backend.Addr());
  d.cfg.TLSKey = dir + "/key.pem";
  d.backend = server::NewBackendClientV1AndS2s(backend.Addr());
  d.store = server::NewConnStore(nullptr);
  d.queue = std::make_shared<RecordingQueue>();
  d.admission = *http::ServiceAdmission::New("", http::ServiceAdmission::LoopbackNetworks());
  auto srv = server::Server::NewCustom(std::move(d));
  const std::string err = srv->Run(Context(), 0, 0, 0, 0).Message();
  EXPECT_NE(err.find("agent connections handler finish: parse certificate error: "), std::string::npos) << err;
  EXPECT_NE(err.find("public handler finish: "), std::string::npos) << err;
  ::zc::testing::RunShell("rm -rf " + dir);
}

}  // namespace
}  // namespace zc::zrp::testing
