#include "common/http/server.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "common/fiber/fiber.h"
#include "common/tasks/worker_pool.h"
#include "../log_test_util.h"

#include "common/http/abort.h"
#include "common/http/match.h"
#include "common/http/middleware.h"
#include "common/http/router.h"
#include "common/http/test_client.h"
#include "support/client_crowd.h"
#include "support/system.h"

namespace zc::http {
namespace {

using namespace std::chrono_literals;
using testing::Conn;
using testing::Get;
using testing::RoundTrip;

// A server on 127.0.0.1 with a free port (unless opt.addr names one), serving on its own thread.
class TestServer {
 public:
  // Serves a handler (inline unless marked Blocking) or a router.
  template <class H>
  explicit TestServer(H&& h, ServerOptions opt = {}) {
    if (opt.addr == ServerOptions().addr) opt.addr = "127.0.0.1:0";
    if (!opt.error_log.GetSink() || opt.error_log.GetSink() == log::StandardLogger().GetSink()) {
      opt.error_log = log::Logger(std::make_shared<NullSink>(), log::Level::Debug);
    }
    server_ = std::make_unique<Server>(std::forward<H>(h), std::move(opt));
    auto err = server_->Listen();
    EXPECT_FALSE(err) << err.Message();
    thread_ = std::thread([this] { serve_err_ = server_->Serve(); });
  }
  ~TestServer() {
    server_->Close();
    if (thread_.joinable()) thread_.join();
  }
  Server& server() { return *server_; }
  uint16_t port() const { return server_->Port(); }
  // Joins the serving thread and returns what Serve returned.
  Error WaitServe() {
    thread_.join();
    return serve_err_;
  }

 private:
  struct NullSink : log::Sink {
    void Write(std::string_view) override {}
  };
  std::unique_ptr<Server> server_;
  std::thread thread_;
  Error serve_err_;
};

Handler Text(std::string text) {
  return [text](ResponseWriter& w, Request&) { (void)w.Write(text); };
}

// A streamed route that reads its whole body and answers how many bytes came; started counts the
// chains that began.
RouteHandler CountingUpload(std::atomic<int>& started) {
  return StreamedBody([&started](ResponseWriter& w, Request& r) {
    ++started;
    size_t total = 0;
    char buf[4096];
    for (;;) {
      auto n = r.BodyReader().Read(buf, sizeof buf);
      if (!n || *n == 0) break;
      total += *n;
    }
    (void)w.Write(std::to_string(total));
  });
}

// Where a case's handlers run: inline on the event loop, as fibers on it, or on the handler pool.
enum class Place { Inline, Fiber, Pool };

// Every case runs with its handlers in each of the three places.
class ServerModes : public ::testing::TestWithParam<Place> {
 protected:
  bool Blocking() const { return GetParam() != Place::Inline; }
  RouteHandler Mode(Handler h) const {
    switch (GetParam()) {
      case Place::Inline:
        return RouteHandler(std::move(h));
      case Place::Fiber:
        return http::Blocking(std::move(h));
      case Place::Pool:
        return http::Threaded(std::move(h));
    }
    return {};
  }
  // The root group of the router in this mode.
  RouteGroup Routes(const Router& router) const {
    switch (GetParam()) {
      case Place::Inline:
        return router.Group("");
      case Place::Fiber:
        return router.BlockingGroup("");
      case Place::Pool:
        return router.ThreadedGroup("");
    }
    return router.Group("");
  }
};

INSTANTIATE_TEST_SUITE_P(HandlerPlaces, ServerModes, ::testing::Values(Place::Inline, Place::Fiber, Place::Pool),
                         [](const auto& info) {
                           switch (info.param) {
                             case Place::Inline:
                               return "Inline";
                             case Place::Fiber:
                               return "Fiber";
                             case Place::Pool:
                               return "Pool";
                           }
                           return "";
                         });

// Where the calling handler runs.
const char* HereName() { return OnEventLoop() ? "loop" : fiber::InFiber() ? "fiber" : "pool"; }

TEST_P(ServerModes, RoutingTable) {
  Router router;
  auto root = Routes(router);
  root.GET("/", Text("root"));
  root.GET("/users/me", Text("me"));
  root.GET("/users/:id", [](ResponseWriter& w, Request& r) { (void)w.Write("id=" + std::string(r.PathParam("id"))); });
  root.POST("/users/:id", Text("posted"));
  root.GET("/users/:id/posts/:post", [](ResponseWriter& w, Request& r) {
    (void)w.Write(std::string(r.PathParam("id")) + "/" + std::string(r.PathParam("post")) + " " + r.route);
  });
  root.GET("/files/*path", [](ResponseWriter& w, Request& r) { (void)w.Write("path=" + std::string(r.PathParam("path"))); });
  root.GET("/a/b/c", Text("static abc"));
  root.GET("/a/:x/d", [](ResponseWriter& w, Request& r) { (void)w.Write("param " + std::string(r.PathParam("x"))); });
  auto tag = [](std::string value) -> MiddlewareFunc {
    return [value](Handler next) -> Handler {
      return [value, next](ResponseWriter& w, Request& r) {
        w.Header().Add("X-Mw", value);
        next(w, r);
      };
    };
  };
  auto api = root.Group("/api/v1", {tag("group")});
  api.GET("/ping", Text("pong"));
  auto admin = api.Group("/admin");
  admin.Use(tag("admin"));
  admin.GET("/stats", Text("stats"));
  router.Use(tag("router"));

  TestServer srv(router);
  struct Case {
    std::string request;
    int status;
    std::string body;
    std::string mw;  // X-Mw values joined
  };
  const std::vector<Case> cases = {
      {Get("/"), 200, "root", "router"},
      {Get("/users/me"), 200, "me", "router"},             // static beats :id
      {Get("/users/42"), 200, "id=42", "router"},
      {Get("/users/a%20b"), 200, "id=a b", "router"},      // parameter values are decoded
      {Get("/users/a%2Fb"), 200, "id=a/b", "router"},      // an escaped slash stays in the segment
      {Get("/users/42/posts/7"), 200, "42/7 /users/:id/posts/:post", "router"},
      {Get("/users/42?x=1"), 200, "id=42", "router"},
      {Get("/files/a/b/c"), 200, "path=a/b/c", "router"},
      {Get("/files/"), 200, "path=", "router"},
      {Get("/files"), 404, "404 page not found\n", "router"},
      {Get("/a/b/c"), 200, "static abc", "router"},
      {Get("/a/b/d"), 200, "param b", "router"},          // the static branch dead-ends, the parameter matches
      {Get("/users/"), 404, "404 page not found\n", "router"},
      {Get("/nope"), 404, "404 page not found\n", "router"},
      {Get("/api/v1/ping"), 200, "pong", "router,group"},
      {Get("/api/v1/admin/stats"), 200, "stats", "router,group,admin"},
      {"DELETE /users/42 HTTP/1.1\r\nHost: t\r\n\r\n", 405, "Method Not Allowed\n", "router"},
      {"POST /users/42 HTTP/1.1\r\nHost: t\r\nContent-Length: 0\r\n\r\n", 200, "posted", "router"},
  };
  Conn c(srv.port());
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.request);
    ASSERT_TRUE(c.Send(tc.request));
    auto r = c.ReadResponse();
    EXPECT_EQ(r.status, tc.status);
    EXPECT_EQ(r.body, tc.body);
    std::string mw;
    for (auto [it, end] = r.headers.equal_range("x-mw"); it != end; ++it) mw += (mw.empty() ? "" : ",") + it->second;
    EXPECT_EQ(mw, tc.mw);
  }
  ASSERT_TRUE(c.Send("DELETE /users/1 HTTP/1.1\r\nHost: t\r\n\r\n"));
  EXPECT_EQ(c.ReadResponse().Get("allow"), "GET, POST");
  // HEAD is served by the GET route, without a body but with its length.
  ASSERT_TRUE(c.Send("HEAD /users/me HTTP/1.1\r\nHost: t\r\n\r\n"));
  auto head = c.ReadResponse(true);
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.Get("content-length"), "2");
  // The connection is still in step: a HEAD answer carried no body.
  ASSERT_TRUE(c.Send(Get("/users/me")));
  EXPECT_EQ(c.ReadResponse().body, "me");
}

TEST(Server, RoutersWithMatchRulesReadMethodsInUpperCaseAndPathsCleaned) {
  Router plain;
  Router ruled = NewRouter({.upper_method = true, .clean_path = true, .head_by_get = false});
  for (Router* r : {&plain, &ruled}) {
    r->GET("/a/b", [](ResponseWriter& w, Request& q) { (void)w.Write("b " + q.method); });
    r->GET("/a/:id/c/", [](ResponseWriter& w, Request& q) { (void)w.Write("c " + std::string(q.PathParam("id"))); });
    r->GET("/files/*rest", [](ResponseWriter& w, Request& q) { (void)w.Write("f " + std::string(q.PathParam("rest"))); });
  }
  TestServer plain_srv(plain);
  TestServer ruled_srv(ruled);
  const struct {
    const char* request;
    int plain_status;
    std::string plain_body;
    int ruled_status;
    std::string ruled_body;
  } cases[] = {
      {"GET /a/b", 200, "b GET", 200, "b GET"},
      {"GET /a/b/", 404, "404 page not found\n", 200, "b GET"},
      {"GET //a///b", 404, "404 page not found\n", 200, "b GET"},
      {"GET /a/./b/.", 404, "404 page not found\n", 200, "b GET"},
      {"GET /a/x/../b", 404, "404 page not found\n", 200, "b GET"},
      {"GET /../../a/b", 404, "404 page not found\n", 200, "b GET"},
      {"get /a/b", 405, "Method Not Allowed\n", 200, "b get"},
      {"gEt /a/b", 405, "Method Not Allowed\n", 200, "b gEt"},
      // A pattern's trailing slash goes as the path's does.
      {"GET /a/7/c/", 200, "c 7", 200, "c 7"},
      {"GET /a/7/c", 404, "404 page not found\n", 200, "c 7"},
      {"GET /files//x/./y", 200, "f /x/./y", 200, "f x/y"},
      // Escapes are no dot segments, and a decoded slash stays inside its segment.
      {"GET /a/%2e%2e/b", 404, "404 page not found\n", 404, "404 page not found\n"},
      {"GET /a%2Fb", 404, "404 page not found\n", 404, "404 page not found\n"},
      {"GET /a/%62", 200, "b GET", 200, "b GET"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    const std::string raw = std::string(c.request) + " HTTP/1.1\r\nHost: t\r\n\r\n";
    auto p = RoundTrip(plain_srv.port(), raw);
    EXPECT_EQ(p.status, c.plain_status);
    EXPECT_EQ(p.body, c.plain_body);
    auto r = RoundTrip(ruled_srv.port(), raw);
    EXPECT_EQ(r.status, c.ruled_status);
    EXPECT_EQ(r.body, c.ruled_body);
  }
  // A HEAD finds the GET route of the plain router only; the other answers 405 with the Allow
  // header, without a body.
  auto head = RoundTrip(plain_srv.port(), "HEAD /a/b HTTP/1.1\r\nHost: t\r\n\r\n", true);
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.Get("content-length"), "6");  // "b HEAD"
  auto refused = RoundTrip(ruled_srv.port(), "HEAD /a/b/ HTTP/1.1\r\nHost: t\r\n\r\n", true);
  EXPECT_EQ(refused.status, 405);
  EXPECT_EQ(refused.Get("allow"), "GET");
  EXPECT_EQ(refused.body, "");
}

TEST(CleanPath, CollapsesSlashesAndDotSegments) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"", "/"}, {"/", "/"}, {"//", "/"}, {"/a", "/a"}, {"/a/", "/a"}, {"a/b", "/a/b"}, {"/a//b///", "/a/b"},
      {"/./a/.", "/a"}, {"/a/../b", "/b"}, {"/a/b/../../..", "/"}, {"/../a", "/a"}, {"/a/..b/.c", "/a/..b/.c"},
      {"/a/%2e%2e/b", "/a/%2e%2e/b"}, {"/a/.../b", "/a/.../b"},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanPath(c.in), c.out) << c.in;
}

TEST(Server, RoutesRunWhereTheyAreMarked) {
  // Each handler answers where it ran; the router's middleware says where it ran in a header.
  Handler where = [](ResponseWriter& w, Request&) { (void)w.Write(HereName()); };
  Router router;
  router.Use([](Handler next) -> Handler {
    return [next](ResponseWriter& w, Request& r) {
      w.Header().Set("X-Mw", HereName());
      next(w, r);
    };
  });
  router.GET("/inline", where);
  router.GET("/marked", Blocking(where));
  router.GET("/threaded", Threaded(where));
  auto blocking = router.BlockingGroup("/b");
  blocking.GET("/plain", where);
  blocking.Group("/sub").GET("/plain", where);
  blocking.Any("/any", where);
  router.Group("/g").AsBlocking().GET("/x", where);
  auto threaded = router.ThreadedGroup("/t");
  threaded.GET("/plain", where);
  threaded.Group("/sub").GET("/plain", where);
  router.Group("/bt").AsBlocking().AsThreaded().GET("/x", where);
  auto plain = router.Group("/p");
  plain.GET("/x", where);
  plain.POST("/x", Blocking(where));
  router.SetNotFound(where);
  router.SetMethodNotAllowed(Threaded(where));
  TestServer srv(router);

  struct Case {
    std::string request;
    std::string place;
  };
  const std::vector<Case> cases = {
      {Get("/inline"), "loop"},
      {Get("/marked"), "fiber"},
      {Get("/threaded"), "pool"},
      {Get("/b/plain"), "fiber"},
      {Get("/b/sub/plain"), "fiber"},
      {"DELETE /b/any HTTP/1.1\r\nHost: t\r\n\r\n", "fiber"},
      {Get("/g/x"), "fiber"},
      {Get("/t/plain"), "pool"},
      {Get("/t/sub/plain"), "pool"},
      {Get("/bt/x"), "pool"},
      {Get("/p/x"), "loop"},
      {"POST /p/x HTTP/1.1\r\nHost: t\r\nContent-Length: 0\r\n\r\n", "fiber"},
      {Get("/nowhere"), "loop"},                                        // the 404 answer as set
      {"PUT /p/x HTTP/1.1\r\nHost: t\r\nContent-Length: 0\r\n\r\n", "pool"},  // the 405 answer as set
  };
  Conn c(srv.port());
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.request);
    ASSERT_TRUE(c.Send(tc.request));
    auto r = c.ReadResponse();
    EXPECT_EQ(r.body, tc.place);
    EXPECT_EQ(r.Get("x-mw"), tc.place);  // the middleware ran with its handler
  }
}

// A request whose handler waits on a thread of the pool (a fiber in RunBlocking, or a threaded
// route) delays neither inline routes nor fibers of other connections of the same loop.
TEST(Server, HandlersThatHoldAThreadDoNotDelayTheOthersOfTheirLoop) {
  for (Place place : {Place::Fiber, Place::Pool}) {
    SCOPED_TRACE(place == Place::Fiber ? "fiber in RunBlocking" : "threaded route");
    std::promise<void> entered, release;
    auto released = release.get_future().share();
    Handler slow = [&, released](ResponseWriter& w, Request&) {
      entered.set_value();
      if (place == Place::Fiber) {
        fiber::RunBlocking([&] { released.wait(); });
      } else {
        released.wait();
      }
      (void)w.Write("slow");
    };
    Router router;
    router.GET("/slow", place == Place::Fiber ? Blocking(slow) : Threaded(slow));
    router.GET("/fast", Text("fast"));
    router.GET("/fiber", Blocking([](ResponseWriter& w, Request&) {
      fiber::SleepFor(1ms);  // waits, and is resumed beside the one in RunBlocking
      (void)w.Write(HereName());
    }));
    ServerOptions opt;
    opt.event_loops = 1;  // every connection on the same loop
    TestServer srv(router, opt);

    Conn slow_conn(srv.port());
    slow_conn.Send(Get("/slow"));
    entered.get_future().wait();
    // While the slow handler holds its thread, the loop's other routes answer at once, on new
    // connections and on kept ones.
    Conn fast(srv.port());
    for (int i = 0; i < 3; ++i) {
      ASSERT_TRUE(fast.Send(Get("/fast")));
      EXPECT_EQ(fast.ReadResponse(false, 2s).body, "fast");
      ASSERT_TRUE(fast.Send(Get("/fiber")));
      EXPECT_EQ(fast.ReadResponse(false, 2s).body, "fiber");
    }
    EXPECT_EQ(slow_conn.ReadSome(50ms), "");  // still waiting
    release.set_value();
    EXPECT_EQ(slow_conn.ReadResponse().body, "slow");
  }
}

TEST_P(ServerModes, KeepAliveReusesTheConnection) {
  TestServer srv(Mode([](ResponseWriter& w, Request& r) { (void)w.Write(r.method + " " + r.target); }));
  Conn c(srv.port());
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(c.Send(Get("/n/" + std::to_string(i))));
    auto r = c.ReadResponse();
    EXPECT_EQ(r.body, "GET /n/" + std::to_string(i));
    EXPECT_FALSE(r.Has("connection"));
  }
  EXPECT_EQ(srv.server().OpenConnections(), 1u);

  // Pipelined requests are answered in order.
  ASSERT_TRUE(c.Send(Get("/p/1") + Get("/p/2")));
  EXPECT_EQ(c.ReadResponse().body, "GET /p/1");
  EXPECT_EQ(c.ReadResponse().body, "GET /p/2");

  // "Connection: close" and HTTP/1.0 end the connection after the answer.
  ASSERT_TRUE(c.Send(Get("/last", "Connection: close\r\n")));
  auto r = c.ReadResponse();
  EXPECT_EQ(r.body, "GET /last");
  EXPECT_EQ(r.Get("connection"), "close");
  EXPECT_TRUE(c.WaitClosed(2s));

  // So does a handler that answers "Connection: close".
  TestServer closing(Mode([](ResponseWriter& w, Request&) {
    w.Header().Set("Connection", "close");
    (void)w.Write("bye");
  }));
  Conn cc(closing.port());
  ASSERT_TRUE(cc.Send(Get("/")));
  auto bye = cc.ReadResponse();
  EXPECT_EQ(bye.body, "bye");
  EXPECT_EQ(bye.Get("connection"), "close");
  EXPECT_TRUE(cc.WaitClosed(2s));

  Conn old(srv.port());
  ASSERT_TRUE(old.Send("GET /old HTTP/1.0\r\n\r\n"));
  EXPECT_EQ(old.ReadResponse().body, "GET /old");
  EXPECT_TRUE(old.WaitClosed(2s));

  Conn old_keep(srv.port());
  ASSERT_TRUE(old_keep.Send("GET /k HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"));
  auto k = old_keep.ReadResponse();
  EXPECT_EQ(k.Get("connection"), "keep-alive");
  ASSERT_TRUE(old_keep.Send("GET /k2 HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"));
  EXPECT_EQ(old_keep.ReadResponse().body, "GET /k2");
}

TEST(Server, RequestFields) {
  std::promise<Request> seen;
  TestServer srv([&](ResponseWriter& w, Request& r) {
    seen.set_value(r);
    w.WriteHeader(StatusCreated);
  });
  Conn c(srv.port());
  c.Send("POST /a%20b/c?x=1&y=two+words HTTP/1.1\r\nHost: example.test\r\nX-Thing: one\r\nx-thing: two\r\n"
         "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 9\r\n\r\nname=Zed&");
  auto resp = c.ReadResponse();
  EXPECT_EQ(resp.status, 201);
  EXPECT_EQ(resp.Get("content-length"), "0");
  EXPECT_TRUE(resp.Has("date"));
  Request r = seen.get_future().get();
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, "/a%20b/c?x=1&y=two+words");
  EXPECT_EQ(r.path, "/a b/c");
  EXPECT_EQ(r.raw_path, "/a%20b/c");
  EXPECT_EQ(r.raw_query, "x=1&y=two+words");
  EXPECT_EQ(r.host, "example.test");
  EXPECT_EQ(r.body, "name=Zed&");
  EXPECT_EQ(r.Query().Get("y"), "two words");
  EXPECT_EQ(r.header.Get("X-THING"), "one");
  EXPECT_EQ(r.header.Values("x-thing").size(), 2u);
  EXPECT_EQ(r.FormValue("name"), "Zed");
  EXPECT_EQ(r.FormValue("x"), "1");
  EXPECT_EQ(r.remote_addr.rfind("127.0.0.1:", 0), 0u) << r.remote_addr;
}

TEST(Server, BodyLimitAnswers413) {
  ServerOptions opt;
  opt.max_body_bytes = 1024;
  TestServer srv([](ResponseWriter& w, Request& r) { (void)w.Write(std::to_string(r.body.size())); }, opt);

  // Within the limit, announced by length and sent in chunks.
  EXPECT_EQ(RoundTrip(srv.port(), "POST /x HTTP/1.1\r\nHost: t\r\nContent-Length: 1024\r\n\r\n" + std::string(1024, 'a')).body,
            "1024");
  EXPECT_EQ(RoundTrip(srv.port(), "POST /x HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n").body,
            "3");

  // A declared length over the limit is refused before the body is read.
  {
    Conn c(srv.port());
    c.Send("POST /x HTTP/1.1\r\nHost: t\r\nContent-Length: 5000\r\n\r\n" + std::string(5000, 'b'));
    auto r = c.ReadResponse();
    EXPECT_EQ(r.status, 413);
    EXPECT_EQ(r.Get("connection"), "close");
    EXPECT_TRUE(c.WaitClosed(3s));
  }
  // A chunked body that grows past the limit.
  {
    Conn c(srv.port());
    std::string req = "POST /x HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n";
    for (int i = 0; i < 3; ++i) req += "200\r\n" + std::string(512, 'c') + "\r\n";
    req += "0\r\n\r\n";
    c.Send(req);
    EXPECT_EQ(c.ReadResponse().status, 413);
    EXPECT_TRUE(c.WaitClosed(3s));
  }
  // "Expect: 100-continue" gets the go-ahead within the limit and 413 without reading past it.
  {
    Conn c(srv.port());
    c.Send("POST /x HTTP/1.1\r\nHost: t\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n");
    EXPECT_EQ(c.ReadResponse().status, 100);
    c.Send("abcd");
    EXPECT_EQ(c.ReadResponse().body, "4");
    c.Send("POST /x HTTP/1.1\r\nHost: t\r\nContent-Length: 99999\r\nExpect: 100-continue\r\n\r\n");
    EXPECT_EQ(c.ReadResponse().status, 413);
  }
  // The server goes on serving.
  EXPECT_EQ(RoundTrip(srv.port(), Get("/x")).body, "0");
}

TEST(Server, MalformedRequestsGet400OrClose) {
  ServerOptions opt;
  opt.max_header_bytes = 2048;
  TestServer srv(Text("ok"), opt);
  EXPECT_EQ(RoundTrip(srv.port(), "NOT HTTP AT ALL\r\n\r\n").status, 400);
  EXPECT_EQ(RoundTrip(srv.port(), "GET /%zz HTTP/1.1\r\nHost: t\r\n\r\n").status, 400);
  EXPECT_EQ(RoundTrip(srv.port(), Get("/", "X-Big: " + std::string(4096, 'x') + "\r\n")).status, 431);
  // Ambiguous body lengths are refused rather than guessed (request smuggling).
  EXPECT_EQ(RoundTrip(srv.port(), "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd").status,
            400);
  EXPECT_EQ(RoundTrip(srv.port(), "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n"
                                  "3\r\nabc\r\n0\r\n\r\n").status,
            400);
  // So is a second Host field, alike or not: a proxy in front may have read the other one.
  for (const char* hosts : {"Host: a.test\r\nHost: b.test\r\n", "Host: a.test\r\nhost: a.test\r\n",
                            "Host: a.test\r\nX-Other: 1\r\nHOST: \r\n"}) {
    auto r = RoundTrip(srv.port(), std::string("GET / HTTP/1.1\r\n") + hosts + "\r\n");
    EXPECT_EQ(r.status, 400) << hosts;
    EXPECT_EQ(r.Get("connection"), "close") << hosts;
  }
  // Another major version of HTTP is not served here; a chunked body's line that ends with a line
  // feed alone is refused at once rather than waited for until the body's time runs out.
  const std::string chunked = "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n";
  const struct {
    const char* name;
    std::string request;
    int status;
  } refused[] = {
      {"HTTP/2.0", "GET / HTTP/2.0\r\nHost: t\r\n\r\n", 505},
      {"HTTP/0.9", "GET / HTTP/0.9\r\nHost: t\r\n\r\n", 505},
      {"the HTTP/2 preface", "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", 505},
      {"a version of two digits", "GET / HTTP/1.10\r\nHost: t\r\n\r\n", 400},
      {"a version in small letters", "GET / http/1.1\r\nHost: t\r\n\r\n", 400},
      {"a size line ended by a line feed", chunked + "4\nbody\n0\n\n", 400},
      {"data ended by a line feed", chunked + "4\r\nbody\n0\r\n\r\n", 400},
      {"a trailer ended by line feeds", chunked + "4\r\nbody\r\n0\r\nX-Late: 1\n\n", 400},
      {"fields ended by line feeds", "GET / HTTP/1.1\r\nHost: t\nX-Other: 1\n\n", 400},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    auto r = RoundTrip(srv.port(), c.request);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.Get("connection"), "close");
  }
  EXPECT_EQ(RoundTrip(srv.port(), Get("/")).body, "ok");
}

TEST(Server, OddButLegalRequestsAreServed) {
  ServerOptions opt;
  opt.max_header_bytes = 2048;
  Router router;
  router.GET("/p/:name", [](ResponseWriter& w, Request& r) { (void)w.Write(r.method + " " + std::string(r.PathParam("name"))); });
  router.POST("/p/:name", [](ResponseWriter& w, Request& r) {
    (void)w.Write(r.method + " " + r.body + std::string(r.header.Get("X-Late")));
  });
  TestServer srv(router, opt);
  const std::string long_target = "/p/" + std::string(4096, 'a');
  const struct {
    const char* name;
    std::string request;
    int status;
    std::string body;
  } cases[] = {
      {"absolute target, scheme in capitals", "GET HTTP://example.test/p/a HTTP/1.1\r\nHost: example.test\r\n\r\n", 200,
       "GET a"},
      {"the server's own options", "OPTIONS * HTTP/1.1\r\nHost: t\r\n\r\n", 200, ""},
      {"an asterisk for another method", "GET * HTTP/1.1\r\nHost: t\r\n\r\n", 400, "400 Bad Request"},
      {"empty lines before the request line", "\r\n\nGET /p/b HTTP/1.1\r\nHost: t\r\n\r\n", 200, "GET b"},
      {"a target longer than the head may be", "GET " + long_target + " HTTP/1.1\r\nHost: t\r\n\r\n", 414,
       "414 Request URI Too Long"},
      {"fields longer than the head may be", Get("/p/a", "X-Big: " + std::string(4096, 'x') + "\r\n"), 431,
       "431 Request Header Fields Too Large"},
      // A trailer is no part of the header: the handler sees only what came before the body.
      {"chunks with extensions and a trailer",
       "POST /p/a HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n0003;x=\"a;b\"\r\nabc\r\nA\r\n0123456789\r\n"
       "0\r\nX-Late: trailer\r\n\r\n",
       200, "POST abc0123456789"},
      {"a length with leading zeros", "POST /p/a HTTP/1.1\r\nHost: t\r\nContent-Length: 003\r\n\r\nxyz", 200, "POST xyz"},
      // A later minor version of HTTP/1 is read as HTTP/1.1.
      {"HTTP/1.2", "GET /p/c HTTP/1.2\r\nHost: t\r\n\r\n", 200, "GET c"},
      {"HTTP/1.9 with a chunked body",
       "POST /p/d HTTP/1.9\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n", 200, "POST ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = RoundTrip(srv.port(), c.request);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    if (c.status == 200) EXPECT_EQ(r.Get("content-length"), std::to_string(c.body.size()));
  }

  // A line break after a body (as some clients end one) is no start of a next request: the
  // connection goes on with the request after it.
  Conn c(srv.port());
  ASSERT_TRUE(c.Send("POST /p/a HTTP/1.1\r\nHost: t\r\nContent-Length: 2\r\n\r\nhi\r\n" + Get("/p/next")));
  EXPECT_EQ(c.ReadResponse().body, "POST hi");
  auto next = c.ReadResponse();
  EXPECT_EQ(next.status, 200);
  EXPECT_EQ(next.body, "GET next");
  ASSERT_TRUE(c.Send("\r\n"));
  ASSERT_TRUE(c.Send(Get("/p/last")));
  EXPECT_EQ(c.ReadResponse().body, "GET last");

  // An HTTP/1.0 client knows no interim answers: it gets no 100 for its expectation, only the
  // answer once its body is in.
  Conn old(srv.port());
  ASSERT_TRUE(old.Send("POST /p/a HTTP/1.0\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n"));
  EXPECT_EQ(old.ReadSome(300ms), "");
  ASSERT_TRUE(old.Send("body"));
  auto answer = old.ReadResponse();
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, "POST body");

  // Chunks are a coding of HTTP/1.1: an HTTP/1.0 request framed by them is served, but a proxy
  // of that version in front may have framed it otherwise, so its connection ends with the answer.
  Conn chunked(srv.port());
  ASSERT_TRUE(chunked.Send("POST /p/a HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n"
                           "4\r\nbody\r\n0\r\n\r\n" + Get("/p/next")));
  auto first = chunked.ReadResponse();
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.body, "POST body");
  EXPECT_EQ(first.Get("connection"), "close");
  EXPECT_TRUE(chunked.WaitClosed(5s));
}

TEST_P(ServerModes, HeadAnswersCarryTheHeadersOfTheGetAnswer) {
  // The handler sets no Content-Type: HEAD gets the one GET gets, and the same length.
  Router router;
  Routes(router).GET("/page", [](ResponseWriter& w, Request&) { (void)w.Write("<html><body>hello</body></html>"); });
  Routes(router).GET("/text", [](ResponseWriter& w, Request&) { (void)w.Write("plain words"); });
  TestServer srv(router);
  for (const char* path : {"/page", "/text"}) {
    SCOPED_TRACE(path);
    Conn c(srv.port());
    ASSERT_TRUE(c.Send(Get(path)));
    auto got = c.ReadResponse();
    ASSERT_TRUE(c.Send("HEAD " + std::string(path) + " HTTP/1.1\r\nHost: t\r\n\r\n"));
    auto head = c.ReadResponse(true);
    EXPECT_EQ(head.status, got.status);
    EXPECT_FALSE(got.Get("content-type").empty());
    EXPECT_EQ(head.Get("content-type"), got.Get("content-type"));
    EXPECT_EQ(head.Get("content-length"), got.Get("content-length"));
    // No body came: the next answer on the connection reads whole.
    ASSERT_TRUE(c.Send(Get(path)));
    EXPECT_EQ(c.ReadResponse().body, got.body);
  }
}

TEST(Server, SlowClientsAreCutOffWhileOthersAreServed) {
  ServerOptions opt;
  opt.read_header_timeout = 300ms;
  opt.idle_timeout = 400ms;
  TestServer srv(Text("ok"), opt);

  Conn silent(srv.port());  // connects and sends nothing
  Conn slow(srv.port());    // starts a request and never finishes the head
  ASSERT_TRUE(slow.Send("GET / HTTP/1.1\r\nHost: t\r\n"));
  // Meanwhile others are served, repeatedly.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(RoundTrip(srv.port(), Get("/")).body, "ok");

  auto t0 = std::chrono::steady_clock::now();
  // The slow client keeps trickling bytes; the head time-out counts from the start regardless.
  for (int i = 0; i < 3; ++i) {
    std::this_thread::sleep_for(50ms);
    slow.Send("X-A: b\r\n");
  }
  EXPECT_TRUE(slow.WaitClosed(2s));
  EXPECT_TRUE(silent.WaitClosed(2s));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2500ms);

  // A keep-alive connection that goes quiet after a request is closed after the idle time-out.
  Conn idle(srv.port());
  idle.Send(Get("/"));
  EXPECT_EQ(idle.ReadResponse().body, "ok");
  auto t1 = std::chrono::steady_clock::now();
  EXPECT_TRUE(idle.WaitClosed(3s));
  EXPECT_GE(std::chrono::steady_clock::now() - t1, 300ms);
  EXPECT_EQ(RoundTrip(srv.port(), Get("/")).body, "ok");
}

TEST_P(ServerModes, FlushStreamsBeforeTheHandlerEnds) {
  std::promise<void> release;
  auto released = release.get_future().share();
  TestServer srv(Mode(
      [released](ResponseWriter& w, Request&) {
        w.Header().Set("Content-Type", "text/event-stream");
        (void)w.Write("first");
        AsFlusher(w)->Flush();
        if (fiber::RunBlocking([&] { return released.wait_for(5s); }) != std::future_status::ready) {
          (void)w.Write("timeout");
          return;
        }
        (void)w.Write("second");
      }));
  if (!Blocking()) {
    // On the event loop a handler must not block; only check that the answer is chunked.
    release.set_value();
    auto r = RoundTrip(srv.port(), Get("/"));
    EXPECT_TRUE(r.chunked);
    EXPECT_EQ(r.body, "firstsecond");
    return;
  }
  Conn c(srv.port());
  c.Send(Get("/"));
  std::string seen;
  auto deadline = std::chrono::steady_clock::now() + 3s;
  while (seen.find("first") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    seen += c.ReadSome(100ms);
  }
  ASSERT_NE(seen.find("first"), std::string::npos) << seen;
  EXPECT_NE(seen.find("Transfer-Encoding: chunked"), std::string::npos);
  EXPECT_EQ(seen.find("second"), std::string::npos);
  release.set_value();
  std::string rest;
  while (rest.find("0\r\n\r\n") == std::string::npos && std::chrono::steady_clock::now() < deadline + 2s) {
    rest += c.ReadSome(100ms);
  }
  EXPECT_EQ(rest, "6\r\nsecond\r\n0\r\n\r\n");
  // The connection stays usable after a chunked answer.
  released.wait();
  c.Send(Get("/"));
  EXPECT_EQ(c.ReadResponse().body, "firstsecond");
}

// Trailers a handler sets follow the last chunk of a chunked answer, through a wrapping writer
// too, without the fields that frame or route a message and without a value that breaks a line;
// an answer with a length, and one to an HTTP/1.0 client, has no place for them and drops them.
// The connection carries the next request after each.
TEST_P(ServerModes, TrailersFollowTheLastChunk) {
  Router router;
  router.Use([](Handler next) {
    return Handler([next](ResponseWriter& w, Request& r) {
      ResponseWriterDecorator d(w);
      next(d, r);
    });
  });
  auto trailers = [] {
    Header t;
    t.Add("X-Checksum", "42");
    t.Add("Content-Length", "9");
    t.Add("Trailer", "X-Checksum");
    t.Add("X-Split", "a\r\nX-Planted: 1");
    t.Add("X-Second", "two");
    return t;
  };
  Routes(router).GET("/chunked", [&](ResponseWriter& w, Request&) {
    (void)w.Write("body");
    AsFlusher(w)->Flush();
    AsTrailerWriter(w)->SetTrailers(trailers());
  });
  Routes(router).GET("/length", [&](ResponseWriter& w, Request&) {
    w.Header().Set("Content-Length", "4");
    (void)w.Write("body");
    AsTrailerWriter(w)->SetTrailers(trailers());
  });
  TestServer srv(router);
  Conn c(srv.port());
  c.Send(Get("/chunked"));
  const std::string head = c.ReadUntil("\r\n\r\n", 10s);
  EXPECT_NE(head.find("Transfer-Encoding: chunked\r\n"), std::string::npos) << head;
  EXPECT_EQ(c.ReadUntil("\r\n\r\n", 10s), "4\r\nbody\r\n0\r\nX-Checksum: 42\r\nX-Second: two\r\n\r\n");
  c.Send(Get("/length"));
  auto r = c.ReadResponse();
  EXPECT_EQ(r.Get("content-length"), "4");
  EXPECT_EQ(r.body, "body");
  c.Send(Get("/chunked"));
  r = c.ReadResponse();
  EXPECT_EQ(r.body, "body");
  Conn old(srv.port());
  old.Send("GET /chunked HTTP/1.0\r\n\r\n");
  std::string all;
  for (bool closed = false; !closed;) {
    std::string got = old.ReadSome(10s, &closed);
    if (got.empty() && !closed) break;
    all += got;
  }
  EXPECT_TRUE(all.ends_with("\r\n\r\nbody")) << all;
}

// A streamed answer that fails after its first bytes left is aborted: the connection closes
// without the last chunk, so the client cannot take the short body for a whole one; an answer
// aborted before anything left sends nothing at all. Wrapping middleware passes the abort on.
TEST_P(ServerModes, AnAbortedAnswerEndsItsConnectionWithoutTheLastChunk) {
  const std::string part(300 * 1024, 'p');  // beyond the streaming threshold: it leaves at once
  Router router;
  router.Use([](Handler next) {
    return Handler([next](ResponseWriter& w, Request& r) {
      ResponseWriterDecorator d(w);
      next(d, r);
    });
  });
  auto mode = [this](std::function<void(ResponseWriter&, Request&)> h) { return Mode(std::move(h)); };
  router.Handle("GET", "/late", mode([&](ResponseWriter& w, Request&) {
    w.Header().Set("Content-Type", "text/plain");
    (void)w.Write(part);
    EXPECT_TRUE(AbortResponse(w));
    EXPECT_FALSE(w.Write("more")) << "nothing is written after the abort";
  }));
  router.Handle("GET", "/early", mode([&](ResponseWriter& w, Request&) {
    (void)w.Write("held");
    EXPECT_TRUE(AbortResponse(w));
  }));
  router.Handle("GET", "/ok", mode([](ResponseWriter& w, Request&) { (void)w.Write("ok"); }));
  TestServer srv(router);
  // Everything the server sends until it closes the connection; false when it does not close.
  auto until_closed = [](Conn& c, std::string& seen) {
    auto deadline = std::chrono::steady_clock::now() + 3s;
    while (std::chrono::steady_clock::now() < deadline) {
      bool closed = false;
      seen += c.ReadSome(100ms, &closed);
      if (closed) return true;
    }
    return false;
  };
  Conn late(srv.port());
  late.Send(Get("/late"));
  std::string seen;
  EXPECT_TRUE(until_closed(late, seen));
  EXPECT_NE(seen.find("Transfer-Encoding: chunked"), std::string::npos) << seen.substr(0, 200);
  EXPECT_NE(seen.find(part.substr(0, 1000)), std::string::npos);
  EXPECT_FALSE(seen.ends_with("0\r\n\r\n")) << "the last chunk went out";
  Conn early(srv.port());
  early.Send(Get("/early"));
  std::string nothing;
  EXPECT_TRUE(until_closed(early, nothing));
  EXPECT_EQ(nothing, "");
  EXPECT_EQ(RoundTrip(srv.port(), Get("/ok")).body, "ok");
}

TEST(Server, LargeAnswersStreamAndKeepTheirLength) {
  const std::string big(1 << 20, 'z');
  Router router;
  router.GET("/chunked", [&](ResponseWriter& w, Request&) {
    for (int i = 0; i < 16; ++i) (void)w.Write(std::string_view(big).substr(i * 65536, 65536));
  });
  router.GET("/sized", [&](ResponseWriter& w, Request&) {
    w.Header().Set("Content-Length", std::to_string(big.size()));
    for (int i = 0; i < 16; ++i) (void)w.Write(std::string_view(big).substr(i * 65536, 65536));
  });
  TestServer srv(router.AsHandler());
  Conn c(srv.port());
  c.Send(Get("/chunked"));
  auto a = c.ReadResponse();
  EXPECT_TRUE(a.chunked);
  EXPECT_EQ(a.body, big);
  c.Send(Get("/sized"));
  auto b = c.ReadResponse();
  EXPECT_FALSE(b.chunked);
  EXPECT_EQ(b.body, big);
}

// An answer far larger than the socket takes at once leaves as the client reads it, whole and in
// order, written at once or in pieces, and the request pipelined behind it is answered next; a client that stops reading is
// cut off at the write time-out while others are served.
TEST_P(ServerModes, AnswersLargerThanTheSocketTakesLeaveAsTheClientReads) {
  std::string big(8 << 20, 'a');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
  Router router;
  auto routes = Routes(router);
  routes.GET("/big", [&](ResponseWriter& w, Request&) {
    w.Header().Set("Content-Length", std::to_string(big.size()));
    (void)w.Write(big);
  });
  // The same body in pieces from one buffer the handler refills (as a proxy copies): pieces of
  // a body under way may leave straight from that buffer, so each must be out (or copied) before
  // the write returns.
  routes.GET("/pieces", [&](ResponseWriter& w, Request&) {
    w.Header().Set("Content-Length", std::to_string(big.size()));
    std::string piece;
    for (size_t off = 0; off < big.size(); off += piece.size()) {
      piece.assign(big, off, std::min<size_t>(64 * 1024 + 7, big.size() - off));
      (void)w.Write(piece);
      piece.assign(piece.size(), '#');
    }
  });
  // Several pieces at a time in one gathered write (an empty one among them), with a length and
  // without one (chunked); the pieces' buffer is refilled after each write as well.
  for (const bool length : {true, false}) {
    routes.GET(length ? "/gathered" : "/gathered-chunked", [&, length](ResponseWriter& w, Request&) {
      if (length) w.Header().Set("Content-Length", std::to_string(big.size()));
      std::string scratch;
      for (size_t off = 0; off < big.size(); off += scratch.size()) {
        scratch.assign(big, off, std::min<size_t>(300 * 1024 + 5, big.size() - off));
        char* p = scratch.data();
        const size_t a = std::min<size_t>(100 * 1024 + 3, scratch.size());
        const size_t b = std::min<size_t>(1, scratch.size() - a);
        const iovec pieces[] = {{p, a}, {p + a, 0}, {p + a, b}, {p + a + b, scratch.size() - a - b}};
        if (!WriteBuffers(w, pieces)) return;
        scratch.assign(scratch.size(), '#');
      }
    });
  }
  routes.GET("/small", Text("small"));
  ServerOptions opt;
  opt.write_timeout = 1500ms;
  TestServer srv(router, opt);
  for (const std::string path : {"/big", "/pieces", "/gathered", "/gathered-chunked"}) {
    SCOPED_TRACE(path);
    Conn reader(srv.port());
    ASSERT_TRUE(reader.Send(Get(path) + Get("/small")));
    std::this_thread::sleep_for(200ms);  // the socket's buffers fill
    auto a = reader.ReadResponse();
    EXPECT_EQ(a.status, 200);
    EXPECT_TRUE(a.body == big) << "the answer came with " << a.body.size() << " bytes, or changed";
    EXPECT_EQ(reader.ReadResponse().body, "small");
  }
  Conn stalled(srv.port());
  ASSERT_TRUE(stalled.Send(Get("/big")));
  EXPECT_EQ(RoundTrip(srv.port(), Get("/small")).body, "small");
  auto deadline = std::chrono::steady_clock::now() + 6s;
  while (srv.server().OpenConnections() > 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(srv.server().OpenConnections(), 0u) << "the client that reads nothing is still served";
  EXPECT_EQ(RoundTrip(srv.port(), Get("/small")).body, "small");
}

// A handler of the pool hands some bytes to its loop without waiting for them: an interim
// answer, a piece of a body large enough to be sent at once. The rest of its answer, handed back
// with the connection when it returns, leaves after them, though the loop takes connections
// handed back in batches (here from many connections of one loop at once).
TEST(Server, PoolHandlersBytesLeaveInTheOrderWritten) {
  constexpr size_t kLarge = 256 * 1024;  // sent as soon as it is written
  Router router;
  router.GET("/interim/:n", Threaded([](ResponseWriter& w, Request& r) {
    Header hint;
    hint.Set("Link", "</" + std::string(r.PathParam("n")) + ".css>; rel=preload");
    (void)AsInterimWriter(w)->WriteInterim(103, hint);
    (void)w.Write("after the hint " + std::string(r.PathParam("n")));
  }));
  router.GET("/large/:n", Threaded([&](ResponseWriter& w, Request& r) {
    const std::string tail = "end of " + std::string(r.PathParam("n"));
    w.Header().Set("Content-Length", std::to_string(kLarge + tail.size()));
    (void)w.Write(std::string(kLarge, 'x'));
    (void)w.Write(tail);
  }));
  ServerOptions opt;
  opt.event_loops = 1;
  TestServer srv(router, opt);
  constexpr int kClients = 12, kRounds = 40;
  std::atomic<int> wrong{0};
  std::mutex mu;
  std::string first_wrong;
  auto note = [&](std::string what) {
    if (wrong++ > 0) return;
    std::lock_guard lk(mu);
    first_wrong = what.substr(0, 200);
  };
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      Conn conn(srv.port());
      for (int i = 0; i < kRounds; ++i) {
        const std::string n = std::to_string(c) + "-" + std::to_string(i);
        try {
          if (i % 2 == 0) {
            conn.Send(Get("/interim/" + n));
            auto hint = conn.ReadResponse(false, 60s);
            if (hint.status != 103 || hint.Get("link") != "</" + n + ".css>; rel=preload") {
              note(fmt::format("{}: first {} {} {}", n, hint.status, hint.Get("link"), hint.body));
              return;
            }
            auto answer = conn.ReadResponse(false, 60s);
            if (answer.status != 200 || answer.body != "after the hint " + n) {
              note(fmt::format("{}: then {} {}", n, answer.status, answer.body));
              return;
            }
          } else {
            conn.Send(Get("/large/" + n));
            auto answer = conn.ReadResponse(false, 60s);
            if (answer.status != 200 || answer.body != std::string(kLarge, 'x') + "end of " + n) {
              note(fmt::format("{}: {} {} bytes, ending {}", n, answer.status, answer.body.size(),
                               answer.body.substr(answer.body.size() - std::min<size_t>(answer.body.size(), 20))));
              return;
            }
          }
        } catch (const std::exception& e) {
          note(fmt::format("{}: {}", n, e.what()));
          return;
        }
      }
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(wrong.load(), 0) << first_wrong;
}

// A blocking handler that writes large pieces: each leaves while the next is made, the body
// arrives whole and in order, a handler is never more than a piece ahead of what was written,
// and a client that leaves makes the next writes fail.
TEST(Server, LargePiecesFromThePoolLeaveWhileTheNextIsMade) {
  constexpr size_t kPiece = 1 << 20;
  constexpr int kPieces = 48;
  auto piece = [](int i) { return std::string(kPiece, static_cast<char>('a' + i % 26)); };
  std::atomic<int> written{0};
  std::atomic<bool> failed{false};
  std::promise<void> done;
  TestServer srv(http::Blocking([&](ResponseWriter& w, Request& r) {
    for (int i = 0; i < kPieces; ++i) {
      if (!w.Write(piece(i))) {
        failed = true;
        break;
      }
      written = i + 1;
      if (r.target == "/slow" && i == 1) std::this_thread::sleep_for(200ms);
    }
    done.set_value();
  }));
  {
    Conn c(srv.port());
    c.Send(Get("/all"));
    auto a = c.ReadResponse(false, 30s);
    EXPECT_TRUE(a.chunked);
    ASSERT_EQ(a.body.size(), kPiece * kPieces);
    for (int i = 0; i < kPieces; ++i) {
      ASSERT_EQ(std::string_view(a.body).substr(i * kPiece, kPiece), piece(i)) << "piece " << i;
    }
    done.get_future().wait();
  }
  done = std::promise<void>();
  written = 0;
  // A client that reads nothing: the handler stops a few pieces ahead, held by what the socket
  // and the client take, and its writes fail once the client leaves.
  auto finished = done.get_future();
  {
    Conn c(srv.port());
    int small = 64 * 1024;
    ::setsockopt(c.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    c.Send(Get("/slow"));
    std::this_thread::sleep_for(1s);
    EXPECT_LT(written.load(), kPieces) << "the handler ran ahead of a client that reads nothing";
    EXPECT_GE(written.load(), 1);
  }
  ASSERT_EQ(finished.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(failed.load());
}

TEST_P(ServerModes, HijackHandsOverTheConnectionWithBufferedBytes) {
  std::promise<std::string> handler_saw;
  TestServer srv(Mode(
      [&](ResponseWriter& w, Request& r) {
        auto* hj = AsHijacker(w);
        auto conn = hj->Hijack();
        if (!conn) {
          handler_saw.set_value("hijack failed: " + conn.error().Message());
          return;
        }
        // A second take-over and writes through the writer fail.
        EXPECT_TRUE(Is(hj->Hijack().error(), ErrHijacked()));
        EXPECT_FALSE(w.Write("x").has_value());
        handler_saw.set_value((*conn)->Buffered());
        (void)(*conn)->WriteAll("HTTP/1.1 101 Switching Protocols\r\nUpgrade: echo\r\n\r\n");
        char buf[64];
        std::string got;
        while (got.size() < 9) {
          auto n = (*conn)->Read(buf, sizeof(buf));
          if (!n || *n == 0) break;
          got.append(buf, *n);
        }
        (void)(*conn)->WriteAll("echo:" + got);
      }));
  Conn c(srv.port());
  // The first bytes of the new protocol travel in the same packet as the request.
  c.Send("GET /ws HTTP/1.1\r\nHost: t\r\nUpgrade: echo\r\nConnection: Upgrade\r\n\r\nEARLY");
  auto saw = handler_saw.get_future();
  ASSERT_EQ(saw.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(saw.get(), "EARLY");
  auto r = c.ReadResponse(true);
  EXPECT_EQ(r.status, 101);
  c.Send("LATE");
  std::string echoed;
  bool closed = false;
  while (!closed) echoed += c.ReadSome(2s, &closed);
  EXPECT_EQ(echoed, "echo:EARLYLATE");
  // The server no longer counts the connection.
  for (int i = 0; i < 100 && srv.server().OpenConnections() > 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(srv.server().OpenConnections(), 0u);
}

// A streamed route takes over a connection whose body has begun (RTSP over HTTP sends its
// requests in a POST body that never ends): the body's bytes the loop had read, and those its
// handler had not taken, come first among the connection's buffered bytes, in order; none is lost.
TEST(Server, HijackOnAStreamedRouteHandsOverTheBodysUnreadBytes) {
  for (const size_t read_first : {size_t{0}, size_t{2}}) {
    SCOPED_TRACE(fmt::format("the handler reads {} bytes first", read_first));
    std::promise<std::string> handler_saw;
    Router router;
    router.POST("/tunnel", StreamedBody([&](ResponseWriter& w, Request& r) {
      std::string first(read_first, '\0');
      for (size_t got = 0; got < read_first;) {
        auto n = r.BodyReader().Read(first.data() + got, read_first - got);
        if (!n || *n == 0) break;
        got += *n;
      }
      auto conn = AsHijacker(w)->Hijack();
      if (!conn) return handler_saw.set_value("hijack failed: " + conn.error().Message());
      handler_saw.set_value(first + "|" + (*conn)->Buffered());
      (void)(*conn)->WriteAll("ok");
    }));
    TestServer srv(router);
    Conn c(srv.port());
    c.Send("POST /tunnel HTTP/1.0\r\nHost: t\r\nContent-Length: 32767\r\n\r\nEARLY");
    auto saw = handler_saw.get_future();
    ASSERT_EQ(saw.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(saw.get(), read_first == 0 ? "|EARLY" : "EA|RLY");
    EXPECT_EQ(c.ReadSome(5s), "ok");
  }
}

// A chunked body the handler has not begun to read goes over to the connection's taker as it was
// sent, framing and all, however its bytes fell into reads: with the head, after it in one piece,
// in pieces, and more of it than the pipe holds before the taker comes.
TEST(Server, HijackOnAStreamedRouteHandsOverAChunkedBodyAsItWasSent) {
  const std::string head = "POST /tunnel HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::string inner = "5\r\nhello\r\n0\r\n\r\n";  // the taker's own bytes: chunked framing of its own
  std::string many;  // 40 one-byte chunks, then more that never end
  for (int i = 0; i < 40; ++i) many += "1;ext=x\r\n" + std::string(1, static_cast<char>('a' + i % 26)) + "\r\n";
  struct Case {
    std::string name;
    std::vector<std::string> writes;  // the first holds the head
    size_t pipe = 1u << 20;
  };
  const std::vector<Case> cases = {
      {"with the head", {head + "f\r\n" + inner + "\r\n0\r\n\r\n"}},
      {"with the head, never ending", {head + "f\r\n" + inner + "\r\n3\r\nRTS"}},
      {"after the head", {head, "f\r\n" + inner + "\r\n0\r\n\r\n"}},
      {"in pieces", {head + "f\r", "\n5\r\nhel", "lo\r\n0\r\n\r\n", "\r\n0", "\r\n\r\n"}},
      {"more than the pipe holds", {head + many, "4\r\nlast\r\n"}, 16},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string sent;
    for (const auto& w : c.writes) sent += w;
    const std::string body = sent.substr(head.size());
    std::promise<void> all_sent;
    auto all_sent_f = all_sent.get_future().share();
    std::promise<std::string> handler_saw;
    Router router;
    router.POST("/tunnel", StreamedBody([&](ResponseWriter& w, Request&) {
      // The loop has read all the client sent before the connection is taken.
      all_sent_f.wait();
      std::this_thread::sleep_for(100ms);
      auto conn = AsHijacker(w)->Hijack();
      if (!conn) return handler_saw.set_value("hijack failed: " + conn.error().Message());
      std::string got = (*conn)->TakeBuffered();
      timeval patience{5, 0};
      ::setsockopt((*conn)->Fd(), SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
      char buf[4096];
      while (got.size() < body.size()) {
        auto n = (*conn)->Read(buf, sizeof buf);
        if (!n || *n == 0) break;
        got.append(buf, *n);
      }
      handler_saw.set_value(got);
      (void)(*conn)->WriteAll("ok");
    }));
    ServerOptions opt;
    opt.stream_buffer_bytes = c.pipe;
    TestServer srv(router, opt);
    Conn conn(srv.port());
    for (const auto& w : c.writes) {
      conn.Send(w);
      std::this_thread::sleep_for(50ms);
    }
    all_sent.set_value();
    auto saw = handler_saw.get_future();
    ASSERT_EQ(saw.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(saw.get(), body);
    EXPECT_EQ(conn.ReadSome(5s), "ok");
  }
}

TEST(Server, HijackAfterTheHeadersWentOutFails) {
  std::promise<std::string> result;
  TestServer srv([&](ResponseWriter& w, Request&) {
    (void)w.Write("x");
    AsFlusher(w)->Flush();
    auto conn = AsHijacker(w)->Hijack();
    result.set_value(conn ? "ok" : conn.error().Message());
  });
  RoundTrip(srv.port(), Get("/"));
  EXPECT_EQ(result.get_future().get(), "http: response already started");
}

TEST_P(ServerModes, ExceptionInHandlerAnswers500AndServingGoesOn) {
  Router router;
  auto root = Routes(router);
  root.GET("/throw", [](ResponseWriter& w, Request&) {
    w.Header().Set("X-Partial", "yes");
    (void)w.Write("partial");
    throw std::runtime_error("boom");
  });
  root.GET("/int", [](ResponseWriter&, Request&) { throw 42; });
  root.GET("/stream-then-throw", [](ResponseWriter& w, Request&) {
    (void)w.Write("started");
    AsFlusher(w)->Flush();
    throw std::runtime_error("late");
  });
  root.GET("/ok", Text("fine"));
  TestServer srv(router);
  for (const char* path : {"/throw", "/int"}) {
    Conn c(srv.port());
    c.Send(Get(path));
    auto r = c.ReadResponse();
    EXPECT_EQ(r.status, 500) << path;
    EXPECT_EQ(r.body, "Internal Server Error\n");
    EXPECT_FALSE(r.Has("x-partial"));
    EXPECT_TRUE(c.WaitClosed(2s));
  }
  // Once the answer started, the connection ends without a proper last chunk.
  Conn c(srv.port());
  c.Send(Get("/stream-then-throw"));
  std::string got;
  bool closed = false;
  while (!closed) got += c.ReadSome(2s, &closed);
  EXPECT_NE(got.find("started"), std::string::npos);
  EXPECT_EQ(got.find("0\r\n\r\n"), std::string::npos);
  EXPECT_EQ(RoundTrip(srv.port(), Get("/ok")).body, "fine");
}

class ServerPlaces : public ::testing::TestWithParam<Place> {};
INSTANTIATE_TEST_SUITE_P(BlockingPlaces, ServerPlaces, ::testing::Values(Place::Fiber, Place::Pool),
                         [](const auto& info) { return info.param == Place::Fiber ? "Fiber" : "Pool"; });

// Handlers of either place pause with fiber::SleepFor: a fiber yields, a pool thread sleeps.
TEST_P(ServerPlaces, GracefulShutdownWaitsForRequestsInFlight) {
  std::promise<void> entered;
  Handler h = [&](ResponseWriter& w, Request& r) {
    if (r.path == "/slow") {
      entered.set_value();
      fiber::SleepFor(400ms);
    }
    (void)w.Write("done " + r.path);
  };
  TestServer srv(GetParam() == Place::Fiber ? http::Blocking(h) : http::Threaded(h));
  Conn idle(srv.port());
  idle.Send(Get("/fast"));
  EXPECT_EQ(idle.ReadResponse().body, "done /fast");

  Conn busy(srv.port());
  busy.Send(Get("/slow"));
  entered.get_future().wait();

  auto [ctx, cancel] = WithTimeout(Context(), 5s);
  auto t0 = std::chrono::steady_clock::now();
  Error shut = srv.server().Shutdown(ctx);
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_FALSE(shut) << shut.Message();
  EXPECT_GE(took, 250ms);  // it waited for the slow request

  auto r = busy.ReadResponse();
  EXPECT_EQ(r.body, "done /slow");
  EXPECT_EQ(r.Get("connection"), "close");
  EXPECT_TRUE(busy.WaitClosed(2s));
  EXPECT_TRUE(idle.WaitClosed(2s));  // the idle keep-alive connection was closed at once
  EXPECT_EQ(srv.WaitServe(), ErrServerClosed());
  EXPECT_THROW(Conn late(srv.port()), std::runtime_error);  // no longer accepting
  EXPECT_EQ(srv.server().Serve(), ErrServerClosed());
}

TEST_P(ServerPlaces, ShutdownDeadlineClosesWhatIsLeft) {
  std::promise<void> entered;
  std::atomic<bool> finished{false};
  Handler h = [&](ResponseWriter& w, Request&) {
    entered.set_value();
    fiber::SleepFor(1500ms);  // whatever becomes of its request
    auto res = w.Write("too late");
    finished = true;
  };
  TestServer srv(GetParam() == Place::Fiber ? http::Blocking(h) : http::Threaded(h));
  Conn busy(srv.port());
  busy.Send(Get("/"));
  entered.get_future().wait();
  auto [ctx, cancel] = WithTimeout(Context(), 150ms);
  auto t0 = std::chrono::steady_clock::now();
  Error shut = srv.server().Shutdown(ctx);
  EXPECT_TRUE(Is(shut, ErrDeadlineExceeded())) << shut.Message();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
  EXPECT_TRUE(busy.WaitClosed(2s));
  EXPECT_EQ(srv.WaitServe(), ErrServerClosed());
}

TEST(Server, RequestContextEndsWithTheRequestAndOnClose) {
  std::promise<Context> got;
  TestServer srv([&](ResponseWriter& w, Request& r) {
    EXPECT_FALSE(r.Context().Done());
    got.set_value(r.Context());
  });
  RoundTrip(srv.port(), Get("/"));
  Context ctx = got.get_future().get();
  EXPECT_TRUE(ctx.WaitFor(2s));
}

TEST(Server, ConnectionsSpreadOverTheLoopsAndStayOnTheirs) {
  ServerOptions opt;
  opt.event_loops = 3;
  TestServer srv([](ResponseWriter& w, Request&) {
    (void)w.Write(std::to_string(std::hash<std::thread::id>{}(std::this_thread::get_id())));
  }, opt);
  std::vector<std::unique_ptr<Conn>> conns;
  std::set<std::string> threads;
  for (int i = 0; i < 6; ++i) {
    conns.push_back(std::make_unique<Conn>(srv.port()));
    conns.back()->Send(Get("/"));
    std::string first = conns.back()->ReadResponse().body;
    threads.insert(first);
    for (int k = 0; k < 3; ++k) {
      conns.back()->Send(Get("/"));
      EXPECT_EQ(conns.back()->ReadResponse().body, first);  // the same loop for the connection's life
    }
  }
  EXPECT_EQ(threads.size(), 3u);
}

TEST(Server, IdleConnectionsAndSlowClientsDoNotStopNewRequests) {
  constexpr int kIdle = 3000;
  rlimit lim{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &lim), 0);
  if (lim.rlim_cur < kIdle + 200) {
    lim.rlim_cur = std::min<rlim_t>(lim.rlim_max, 2 * kIdle);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lim), 0);
  }
  ASSERT_GE(lim.rlim_cur, kIdle + 200u) << "the descriptor limit is too low for this test";
  ServerOptions opt;
  opt.event_loops = 2;
  opt.read_header_timeout = 1500ms;
  // The idle connections must outlast their own making: 3,000 requests one after the other took
  // 18 s with our cores loaded five times over, and more than a minute with the load average at
  // 250.
  opt.idle_timeout = 10min;
  TestServer srv(Text("ok"), opt);

  // Keep-alive clients in a child process, so that each process needs only its own half of the
  // descriptors: each makes one request, reads the answer (its body "ok") and sits idle.
  const auto crowd_wait = std::chrono::milliseconds(2 * zc::testing::kPatience);
  zc::testing::ClientCrowd idle(srv.port(), kIdle, Get("/"), "ok", static_cast<int>(crowd_wait.count()));
  ASSERT_TRUE(idle.ok());
  // A slow client trickles its head a byte at a time.
  Conn loris(srv.port());
  std::atomic<bool> stop{false};
  std::thread trickle([&] {
    const std::string head = "GET /slow HTTP/1.1\r\nHost: t\r\nX-Pad: " + std::string(200, 'p');
    for (size_t i = 0; i < head.size() && !stop; ++i) {
      if (!loris.Send(head.substr(i, 1))) break;
      std::this_thread::sleep_for(20ms);
    }
  });
  for (int i = 0; i < 20; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    auto r = RoundTrip(srv.port(), Get("/"));
    EXPECT_EQ(r.body, "ok");
    // Held up by the slow client, a request would wait for its head time-out (1.5 s); each took
    // at most 21 ms with our cores loaded five times over.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 500ms);
  }
  EXPECT_GE(srv.server().OpenConnections(), static_cast<size_t>(kIdle));
  // The slow client is cut off at the head time-out, however busy it keeps the line.
  EXPECT_TRUE(loris.WaitClosed(4s));
  stop = true;
  trickle.join();
}

// Reads the answer a refused client gets: the end of its connection, with no byte before it.
bool RefusedWithoutAnswer(Conn& c) {
  bool closed = false;
  std::string got = c.ReadSome(std::chrono::milliseconds(zc::testing::kPatience), &closed);
  return closed && got.empty();
}

TEST(Server, AtTheConnectionBoundTheOldestIdleConnectionsMakeRoomForNewcomers) {
  auto bound = std::make_shared<ConnectionBound>(8);
  ServerOptions opt;
  // One loop: each connection is idle on the server before the next one's request is read.
  opt.event_loops = 1;
  opt.connection_bound = bound;
  TestServer srv(Text("ok"), opt);
  // Eight keep-alive clients, each served once and idle since, in this order.
  std::vector<std::unique_ptr<Conn>> idle;
  for (int i = 0; i < 8; ++i) {
    idle.push_back(std::make_unique<Conn>(srv.port()));
    ASSERT_TRUE(idle.back()->Send(Get("/")));
    ASSERT_EQ(idle.back()->ReadResponse().body, "ok");
  }
  EXPECT_EQ(bound->Held(), 8u);
  // Each newcomer (kept open) is served, and the idle connection closed for it is the oldest.
  std::vector<std::unique_ptr<Conn>> newcomers;
  for (size_t n = 0; n < 3; ++n) {
    newcomers.push_back(std::make_unique<Conn>(srv.port()));
    ASSERT_TRUE(newcomers.back()->Send(Get("/")));
    EXPECT_EQ(newcomers.back()->ReadResponse().body, "ok");
    EXPECT_TRUE(idle[n]->WaitClosed(std::chrono::milliseconds(zc::testing::kPatience))) << n;
    EXPECT_TRUE(::zc::testing::Eventually([&] { return bound->Shed() == n + 1; })) << n;
  }
  EXPECT_EQ(bound->Held(), 8u);
  EXPECT_EQ(bound->Refused(), 0u);
  // The younger ones were left alone and are served on.
  for (size_t i = 3; i < idle.size(); ++i) {
    ASSERT_TRUE(idle[i]->Send(Get("/")));
    EXPECT_EQ(idle[i]->ReadResponse().body, "ok") << i;
  }
  EXPECT_EQ(bound->Shed(), 3u);
}

TEST(Server, AtTheConnectionBoundBusyConnectionsStayAndNewcomersAreRefusedUntilRoomComesBack) {
  auto bound = std::make_shared<ConnectionBound>(4, std::chrono::hours(1));
  auto sink = std::make_shared<log::testutil::MemorySink>();
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<int> entered{0};
  Router router;
  router.GET("/", Text("ok"));
  router.POST("/upload", Text("got"));
  router.GET("/wait", Threaded([&, released](ResponseWriter& w, Request&) {
    ++entered;
    released.wait();
    (void)w.Write("waited");
  }));
  router.GET("/stream", Threaded([&, released](ResponseWriter& w, Request&) {
    (void)w.Write("first");
    AsFlusher(w)->Flush();
    ++entered;
    released.wait();
    (void)w.Write("last");
  }));
  // A connection taken over: no longer the server's, never closed for room.
  router.GET("/up", Threaded([&](ResponseWriter& w, Request&) {
    auto conn = AsHijacker(w)->Hijack();
    if (!conn) return;
    ++entered;
    char buf[64];
    for (;;) {
      auto n = (*conn)->Read(buf, sizeof(buf));
      if (!n || *n == 0 || (*conn)->WriteAll(std::string_view(buf, *n))) break;
    }
  }));
  ServerOptions opt;
  // One loop: a connection's bytes sent before the next connection is made are read before it.
  opt.event_loops = 1;
  opt.connection_bound = bound;
  opt.error_log = log::Logger(sink, log::Level::Debug);
  TestServer srv(router, opt);
  // The handlers end before the server does, whatever fails.
  std::once_flag released_once;
  auto release_all = [&] { std::call_once(released_once, [&] { release.set_value(); }); };
  struct Releaser {
    std::function<void()> fn;
    ~Releaser() { fn(); }
  } releaser{release_all};

  // Taken over first: it leaves the count once its handler has it.
  Conn upgraded(srv.port());
  ASSERT_TRUE(upgraded.Send(Get("/up")));
  ASSERT_TRUE(::zc::testing::Eventually([&] { return entered.load() == 1; }));

  struct Busy {
    const char* what;
    std::string start;  // sent first; the connection is busy with it
    std::string ready;  // what the client reads before it counts as busy
    std::string rest;   // sent once the newcomers were refused
    std::string end;    // how the answer it then gets ends
  };
  const std::vector<Busy> busy_cases = {
      {"a head in part", "GET / HTTP/1.1\r\nHost: t\r\n", "", "\r\n", "\r\n\r\nok"},
      {"a body in part", "POST /upload HTTP/1.1\r\nHost: t\r\nContent-Length: 10\r\n\r\nabc", "", "defghij", "\r\n\r\ngot"},
      {"a handler running", Get("/wait"), "", "", "\r\n\r\nwaited"},
      {"an answer in part", Get("/stream"), "first", "", "last\r\n0\r\n\r\n"},
  };
  std::vector<std::unique_ptr<Conn>> busy;
  for (const auto& b : busy_cases) {
    busy.push_back(std::make_unique<Conn>(srv.port()));
    ASSERT_TRUE(busy.back()->Send(b.start)) << b.what;
    if (!b.ready.empty()) busy.back()->ReadUntil(b.ready, std::chrono::milliseconds(zc::testing::kPatience));
  }
  ASSERT_TRUE(::zc::testing::Eventually([&] { return entered.load() == 3; }));
  ASSERT_EQ(bound->Held(), 4u);

  // Every connection is busy: newcomers are refused, each at once, and one warning says so.
  for (int n = 0; n < 3; ++n) {
    Conn newcomer(srv.port());
    newcomer.Send(Get("/"));
    EXPECT_TRUE(RefusedWithoutAnswer(newcomer)) << n;
  }
  EXPECT_EQ(bound->Refused(), 3u);
  EXPECT_EQ(bound->Shed(), 0u);
  {
    std::lock_guard lock(sink->mu);
    ASSERT_EQ(sink->lines.size(), 1u);
    EXPECT_NE(sink->lines[0].find("refused"), std::string::npos) << sink->lines[0];
  }

  // None of the busy ones was closed: each gets its whole answer, and the taken-over one goes on.
  release_all();
  for (size_t i = 0; i < busy_cases.size(); ++i) {
    const auto& b = busy_cases[i];
    if (!b.rest.empty()) ASSERT_TRUE(busy[i]->Send(b.rest)) << b.what;
    EXPECT_NO_THROW(busy[i]->ReadUntil(b.end, std::chrono::milliseconds(zc::testing::kPatience))) << b.what;
  }
  ASSERT_TRUE(upgraded.Send("still here"));
  EXPECT_EQ(upgraded.ReadUntil("here", std::chrono::milliseconds(zc::testing::kPatience)), "still here");

  // Room came back (the answered connections wait idle): the next newcomer is served.
  EXPECT_EQ(RoundTrip(srv.port(), Get("/")).body, "ok");
  EXPECT_EQ(bound->Shed(), 1u);
  EXPECT_EQ(bound->Refused(), 3u);
  std::lock_guard lock(sink->mu);
  EXPECT_EQ(sink->lines.size(), 1u);
}

TEST(Server, WithNoDescriptorLeftIdleConnectionsMakeRoomElseNewcomersAreRefused) {
  // A bound far above what the test holds: the descriptor limit is met first.
  auto bound = std::make_shared<ConnectionBound>(100000);
  ServerOptions opt;
  opt.event_loops = 1;
  opt.connection_bound = bound;
  // No warning is formatted: the sanitizers' first check of a type needs a descriptor.
  struct NullSink : log::Sink {
    void Write(std::string_view) override {}
  };
  opt.error_log = log::Logger(std::make_shared<NullSink>(), log::Level::Error);
  // Nor does a thread start under the shortage: no watchdog, and a pool whose thread has run.
  opt.inline_watchdog = 0ms;
  opt.handler_pool = std::make_shared<tasks::WorkerPool>(tasks::WorkerPool::Options{.name = "one", .threads = 1});
  std::promise<void> pool_ran;
  ASSERT_FALSE(opt.handler_pool->Submit([&] { pool_ran.set_value(); }));
  pool_ran.get_future().wait();
  TestServer srv(Text("ok"), opt);
  EXPECT_EQ(RoundTrip(srv.port(), Get("/")).body, "ok");  // what runs under the shortage has run once

  // Idle keep-alive clients of a child process (their side of the connections is the child's).
  Conn served(Conn::Unconnected{});
  {
    zc::testing::ClientCrowd crowd(srv.port(), 3, Get("/"), "ok");
    ASSERT_TRUE(crowd.ok());
    ASSERT_TRUE(::zc::testing::Eventually([&] { return bound->Held() == 3; }));
    zc::testing::DescriptorShortage shortage;
    ASSERT_TRUE(zc::testing::DescriptorShortage::NoneLeft());
    ASSERT_TRUE(served.Connect(srv.port()));
    ASSERT_TRUE(served.Send(Get("/")));
    EXPECT_EQ(served.ReadResponse().body, "ok");
  }
  EXPECT_GE(bound->OutOfDescriptors(), 1u);
  EXPECT_EQ(bound->Shed(), 1u);
  EXPECT_EQ(bound->Refused(), 0u);
  served.Close();
  ASSERT_TRUE(::zc::testing::Eventually([&] { return srv.server().OpenConnections() == 0; }));

  // Nothing idle to close: the newcomer is refused at once rather than left in the backlog.
  Conn refused(Conn::Unconnected{});
  {
    zc::testing::DescriptorShortage shortage;
    ASSERT_TRUE(zc::testing::DescriptorShortage::NoneLeft());
    ASSERT_TRUE(refused.Connect(srv.port()));
    ASSERT_TRUE(refused.Send(Get("/")));
    EXPECT_TRUE(RefusedWithoutAnswer(refused));
  }
  EXPECT_EQ(bound->Refused(), 1u);
  EXPECT_EQ(bound->Shed(), 1u);
  // Descriptors are there again: serving goes on.
  EXPECT_EQ(RoundTrip(srv.port(), Get("/")).body, "ok");
}

TEST(Server, ChildProcessesInheritNeitherListenerNorConnections) {
  // Spawned by hand, without closing anything in the child: only close-on-exec protects.
  auto spawn_sleeper = [] {
    pid_t pid = 0;
    const char* argv[] = {"sleep", "30", nullptr};
    int rc = ::posix_spawnp(&pid, "sleep", nullptr, nullptr, const_cast<char* const*>(argv), environ);
    EXPECT_EQ(rc, 0);
    return pid;
  };
  uint16_t port = 0;
  pid_t child = 0;
  {
    TestServer srv(Text("ok"));
    port = srv.port();
    Conn c(port);
    c.Send(Get("/"));
    EXPECT_EQ(c.ReadResponse().body, "ok");
    child = spawn_sleeper();
    srv.server().Close();
    // The connection ends although the child lives: it holds no copy of the socket.
    EXPECT_TRUE(c.WaitClosed(2s));
  }
  // The port is free again while the child still runs: it does not hold the listener.
  ServerOptions opt;
  opt.addr = "127.0.0.1:" + std::to_string(port);
  Server again(Text("again"), opt);
  Error err = again.Listen();
  EXPECT_FALSE(err) << err.Message();
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
}

TEST(Server, FullHandlerPoolAnswers503AndServingGoesOn) {
  auto pool = std::make_shared<tasks::WorkerPool>(tasks::WorkerPool::Options{.name = "tiny", .threads = 1, .queue_capacity = 1});
  std::promise<void> entered, release;
  auto released = release.get_future().share();
  std::atomic<int> calls{0};
  Router router;
  router.GET("/slow", Threaded([&, released](ResponseWriter& w, Request&) {
    if (++calls == 1) entered.set_value();
    released.wait();
    (void)w.Write("slow");
  }));
  router.GET("/fast", Text("fast"));
  ServerOptions opt;
  opt.handler_pool = pool;
  TestServer srv(router, opt);
  Conn running(srv.port()), queued(srv.port()), refused(srv.port());
  running.Send(Get("/slow"));
  entered.get_future().wait();
  queued.Send(Get("/slow"));
  for (int i = 0; i < 100 && pool->Pending() == 0; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(pool->Pending(), 1u);
  refused.Send(Get("/slow"));
  auto r = refused.ReadResponse();
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.Get("connection"), "close");
  EXPECT_EQ(RoundTrip(srv.port(), Get("/fast")).body, "fast");  // inline routes are unaffected
  release.set_value();
  EXPECT_EQ(running.ReadResponse().body, "slow");
  EXPECT_EQ(queued.ReadResponse().body, "slow");
}

// Streamed requests past max_streams_on_pool are answered 503 with Retry-After from their heads,
// at once and with nothing of their bodies read, while the ones taken trickle on; threaded routes
// without streams are not counted and are served. Each stream taken gives its place back once its
// chain ends, so the next one is served whole. Without the bound the fourth stream runs as well.
TEST(Server, StreamsPastTheirBoundOnThePoolAre503FromTheirHeads) {
  constexpr size_t kBody = 100;
  std::atomic<int> started{0};
  Router router;
  router.POST("/upload", CountingUpload(started));
  router.GET("/quick", Threaded(Text("quick")));
  const std::string head = fmt::format("POST /upload HTTP/1.1\r\nHost: t\r\nContent-Length: {}\r\n\r\n", kBody);
  struct Case {
    std::string name;
    size_t bound;  // ServerOptions::max_streams_on_pool
    bool fourth_refused;
  };
  const Case cases[] = {{"bound of three", 3, true}, {"no bound", 0, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    started = 0;
    ServerOptions opt;
    opt.handler_threads = 2;
    opt.leave_pool_after = 100ms;
    opt.max_threads_waiting_on_clients = 8;
    opt.max_streams_on_pool = c.bound;
    opt.read_body_timeout = 60s;
    TestServer srv(router, opt);
    std::vector<std::unique_ptr<Conn>> slow;
    for (int i = 0; i < 3; ++i) {
      slow.push_back(std::make_unique<Conn>(srv.port()));
      slow.back()->Send(head + "u");  // and then nothing for a while
    }
    for (int i = 0; i < 400 && started < 3; ++i) std::this_thread::sleep_for(5ms);
    ASSERT_EQ(started, 3);
    EXPECT_EQ(srv.server().Pool().streams, 3u);
    Conn fourth(srv.port());
    fourth.Send(head + std::string(10, 'u'));
    if (c.fourth_refused) {
      const auto t0 = std::chrono::steady_clock::now();
      auto r = fourth.ReadResponse(false, 10s);
      EXPECT_EQ(r.status, 503);
      EXPECT_EQ(r.Get("retry-after"), "1");
      EXPECT_EQ(r.Get("connection"), "close");
      EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
      EXPECT_TRUE(fourth.WaitClosed(5s));
      EXPECT_EQ(started, 3) << "the refused stream's chain ran";
      EXPECT_EQ(srv.server().Pool().streams, 3u);
    } else {
      fourth.Send(std::string(kBody - 10, 'u'));
      EXPECT_EQ(fourth.ReadResponse(false, 10s).body, std::to_string(kBody));
    }
    EXPECT_EQ(RoundTrip(srv.port(), Get("/quick")).body, "quick");
    slow[0]->Send(std::string(kBody - 1, 'u'));
    EXPECT_EQ(slow[0]->ReadResponse(false, 10s).body, std::to_string(kBody));
    for (int i = 0; i < 400 && srv.server().Pool().streams != 2; ++i) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(srv.server().Pool().streams, 2u);
    // The place given back takes the next stream.
    Conn next(srv.port());
    next.Send(head + std::string(kBody, 'n'));
    EXPECT_EQ(next.ReadResponse(false, 10s).body, std::to_string(kBody));
    for (size_t i = 1; i < slow.size(); ++i) {
      slow[i]->Send(std::string(kBody - 1, 'u'));
      EXPECT_EQ(slow[i]->ReadResponse(false, 10s).body, std::to_string(kBody));
    }
    for (int i = 0; i < 400 && srv.server().Pool().streams != 0; ++i) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(srv.server().Pool().streams, 0u);
  }
}

// A connection taken over by a fiber is read and written as a fiber; one taken over on the pool
// leaves the pool's count.
TEST_P(ServerPlaces, TakenOverConnectionsDoNotShrinkTheHandlerPool) {
  std::atomic<int> taken{0};
  Router router;
  auto place = GetParam() == Place::Fiber ? &http::Blocking : &http::Threaded;
  router.GET("/ws", place([&](ResponseWriter& w, Request&) {
    auto conn = AsHijacker(w)->Hijack();
    if (!conn) return;
    ++taken;
    (void)(*conn)->WriteAll("HTTP/1.1 101 Switching Protocols\r\nUpgrade: echo\r\n\r\n");
    char buf[64];
    for (;;) {  // echo until the client leaves
      auto n = (*conn)->Read(buf, sizeof(buf));
      if (!n || *n == 0) break;
      (void)(*conn)->WriteAll(std::string_view(buf, *n));
    }
  }));
  router.GET("/db", place(Text("answer")));
  ServerOptions opt;
  opt.handler_threads = 2;
  TestServer srv(router, opt);
  std::vector<std::unique_ptr<Conn>> sockets;
  for (int i = 0; i < 4; ++i) {  // more than the pool has threads
    sockets.push_back(std::make_unique<Conn>(srv.port()));
    sockets.back()->Send(Get("/ws"));
    EXPECT_EQ(sockets.back()->ReadResponse(true).status, 101);
  }
  EXPECT_EQ(taken, 4);
  for (auto& s : sockets) {
    s->Send("ping");
    EXPECT_EQ(s->ReadSome(2s), "ping");
  }
  EXPECT_EQ(RoundTrip(srv.port(), Get("/db")).body, "answer");
}

// A threaded chain that has waited long on its client (a body that trickles in, an answer the
// client does not read) gives its pool thread's place to a new thread: a pool of two serves
// others beside four such clients, and each of them is still served whole once its client goes
// on. With no room for more such threads, a chain that waits keeps its place.
TEST(Server, ChainsWaitingOnSlowClientsLeaveThePoolToTheOthers) {
  constexpr size_t kAnswer = 64u << 20;  // far more than a loopback connection's buffers hold
  constexpr size_t kBody = 100;
  Router router;
  router.POST("/upload", StreamedBody([](ResponseWriter& w, Request& r) {
    size_t total = 0;
    char buf[4096];
    for (;;) {
      auto n = r.BodyReader().Read(buf, sizeof buf);
      if (!n || *n == 0) break;
      total += *n;
    }
    (void)w.Write(std::to_string(total));
  }));
  router.GET("/download", Threaded([](ResponseWriter& w, Request&) {
    w.Header().Set("Content-Length", std::to_string(kAnswer));
    const std::string piece(256u << 10, 'd');
    for (size_t sent = 0; sent < kAnswer; sent += piece.size()) {
      if (!w.Write(piece)) return;
    }
  }));
  router.GET("/quick", Threaded(Text("quick")));
  const std::string upload_head =
      fmt::format("POST /upload HTTP/1.1\r\nHost: t\r\nContent-Length: {}\r\n\r\n", kBody);
  struct Case {
    std::string name;
    size_t room;        // ServerOptions::max_threads_waiting_on_clients
    int uploads, downloads;
    bool quick_served;  // while the slow clients wait
  };
  const Case cases[] = {
      {"room for every waiting chain", 8, 2, 2, true},
      {"room for one: two keep their places", 1, 2, 1, false},
      {"chains never leave", 0, 1, 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServerOptions opt;
    opt.event_loops = 1;
    opt.handler_threads = 2;
    opt.leave_pool_after = 100ms;
    opt.max_threads_waiting_on_clients = c.room;
    opt.read_body_timeout = 60s;
    opt.write_timeout = 60s;
    TestServer srv(router, opt);
    std::vector<std::unique_ptr<Conn>> uploads, downloads;
    for (int i = 0; i < c.uploads; ++i) {
      uploads.push_back(std::make_unique<Conn>(srv.port()));
      uploads.back()->Send(upload_head + std::string(10, 'u'));  // and then nothing for a while
    }
    for (int i = 0; i < c.downloads; ++i) {
      downloads.push_back(std::make_unique<Conn>(srv.port()));
      downloads.back()->Send(Get("/download"));  // and then reads nothing for a while
    }
    std::this_thread::sleep_for(300ms);  // every slow chain runs and waits by now
    Conn quick(srv.port());
    quick.Send(Get("/quick"));
    if (c.quick_served) {
      EXPECT_EQ(quick.ReadResponse(false, 10s).body, "quick");
    } else {
      EXPECT_EQ(quick.ReadSome(1s), "");
    }
    for (auto& u : uploads) {
      u->Send(std::string(kBody - 10, 'u'));
      EXPECT_EQ(u->ReadResponse(false, 30s).body, std::to_string(kBody));
    }
    for (auto& d : downloads) EXPECT_EQ(d->ReadResponse(false, 60s).body.size(), kAnswer);
    if (!c.quick_served) EXPECT_EQ(quick.ReadResponse(false, 10s).body, "quick");
  }
}

// A threaded chain that has held its pool thread's place for leave_pool_when_held gives it to a
// new thread at its next exchange with its client, though that client never pauses: a pool of
// two filled with steady transfers (uploads whose clients send a few bytes every 100 ms,
// downloads whose clients read a piece every few tens of ms, none silent for the second that would hand
// it off otherwise) serves a short request once that time has passed, and every transfer still
// ends whole. Such chains share the bound of the chains that wait on slow clients: with no room
// left, and with no such time, the newcomer waits for a transfer to end.
TEST(Server, LongSteadyTransfersLeaveThePoolToShortRequests) {
  constexpr size_t kAnswer = 64u << 20;  // far more than loopback buffers and the slow reads take
  constexpr size_t kBody = 64u << 10;    // more than the trickle sends while the test looks
  std::atomic<int> started{0};
  Router router;
  router.POST("/upload", CountingUpload(started));
  router.GET("/download", Threaded([&](ResponseWriter& w, Request&) {
    ++started;
    w.Header().Set("Content-Length", std::to_string(kAnswer));
    const std::string piece(256u << 10, 'd');
    for (size_t sent = 0; sent < kAnswer; sent += piece.size()) {
      if (!w.Write(piece)) return;
    }
  }));
  router.GET("/quick", Threaded(Text("quick")));
  struct Case {
    std::string name;
    std::chrono::milliseconds held;  // ServerOptions::leave_pool_when_held
    size_t room;                     // ServerOptions::max_threads_waiting_on_clients
    int uploads, downloads;
    size_t left;        // chains that gave their places up while the transfers go on
    bool quick_served;  // while they go on
  };
  const Case cases[] = {
      {"room for every transfer", 300ms, 8, 2, 1, 3, true},
      {"room for one: the newcomer waits", 300ms, 1, 2, 1, 1, false},
      {"no such time: transfers keep their places", 0ms, 8, 1, 1, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    started = 0;
    ServerOptions opt;
    opt.event_loops = 1;
    opt.handler_threads = 2;
    opt.leave_pool_when_held = c.held;
    opt.max_threads_waiting_on_clients = c.room;
    opt.read_body_timeout = 60s;
    opt.write_timeout = 60s;
    TestServer srv(router, opt);
    std::atomic<bool> stop{false};
    std::vector<std::string> results(static_cast<size_t>(c.uploads + c.downloads));
    std::vector<std::thread> clients;
    // The clients end (and a failing look does not leave them running) before the server goes.
    struct Join {
      std::atomic<bool>& stop;
      std::vector<std::thread>& threads;
      ~Join() {
        stop = true;
        for (auto& t : threads) {
          if (t.joinable()) t.join();
        }
      }
    } join{stop, clients};
    auto client = [&](size_t i, std::function<std::string()> run) {
      clients.emplace_back([&results, i, run = std::move(run)] {
        try {
          results[i] = run();
        } catch (const std::exception& e) {
          results[i] = e.what();
        }
      });
    };
    for (int i = 0; i < c.uploads; ++i) {
      client(static_cast<size_t>(i), [&] {
        Conn conn(srv.port());
        conn.Send(fmt::format("POST /upload HTTP/1.1\r\nHost: t\r\nContent-Length: {}\r\n\r\n", kBody));
        size_t sent = 0;
        for (; !stop && sent + 16 < kBody; sent += 16) {
          conn.Send(std::string(16, 'u'));
          std::this_thread::sleep_for(100ms);
        }
        conn.Send(std::string(kBody - sent, 'u'));
        return conn.ReadResponse(false, 60s).body;
      });
    }
    for (int i = 0; i < c.downloads; ++i) {
      client(static_cast<size_t>(c.uploads + i), [&] {
        Conn conn(srv.port());
        conn.Send(Get("/download"));
        std::string head;
        size_t body = 0;
        for (bool closed = false; !closed;) {
          std::string got = conn.ReadSome(stop ? 10s : 100ms, &closed);
          if (got.empty() && stop && !closed) break;  // nothing for 10 s: the test fails
          if (head.find("\r\n\r\n") == std::string::npos) {
            head += got;
            if (auto at = head.find("\r\n\r\n"); at != std::string::npos) body = head.size() - at - 4;
          } else {
            body += got.size();
          }
          if (body >= kAnswer) break;
          if (!stop) std::this_thread::sleep_for(20ms);
        }
        return std::to_string(body);
      });
    }
    const int transfers = c.uploads + c.downloads;
    const int running = std::min<int>(transfers, 2 + static_cast<int>(c.left));
    EXPECT_TRUE(::zc::testing::Eventually([&] { return started == running && srv.server().Pool().left_pool == c.left; }, 20s))
        << started << " started, " << srv.server().Pool().left_pool << " left the pool";
    Conn quick(srv.port());
    quick.Send(Get("/quick"));
    if (c.quick_served) {
      EXPECT_EQ(quick.ReadResponse(false, 20s).body, "quick");
    } else {
      // Queued behind the transfers, and still there after several times the hand-off time.
      const size_t queued = 1 + static_cast<size_t>(transfers - running);
      EXPECT_TRUE(::zc::testing::Eventually([&] { return srv.server().Pool().queued == queued; }, 20s));
      EXPECT_EQ(quick.ReadSome(1s), "");
      EXPECT_EQ(srv.server().Pool().queued, queued);
    }
    stop = true;
    for (auto& t : clients) t.join();
    for (int i = 0; i < transfers; ++i) {
      EXPECT_EQ(results[static_cast<size_t>(i)], std::to_string(i < c.uploads ? kBody : kAnswer)) << "transfer " << i;
    }
    if (!c.quick_served) EXPECT_EQ(quick.ReadResponse(false, 20s).body, "quick");
  }
}

// A threaded chain whose handler says it is about to wait long for something other than its
// client (WorkerPool::BeforeLongWait: a turn at scarce work) gives its pool thread's place to a
// new thread before it waits, within the bound of the chains that wait on slow clients: a pool of
// one whose chains all wait so serves another request meanwhile, and every chain ends once the
// wait is over. With no room left, the chain that found the thread keeps it and the rest queue.
TEST(Server, ChainsAboutToWaitLongLeaveThePoolToTheOthers) {
  constexpr int kWaiting = 3;
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  std::atomic<int> waiting{0};
  Router router;
  router.GET("/wait", Threaded([&](ResponseWriter& w, Request&) {
    tasks::WorkerPool::BeforeLongWait();
    ++waiting;
    std::unique_lock lock(mu);
    const bool opened = cv.wait_for(lock, 60s, [&] { return open; });
    (void)w.Write(opened ? "waited" : "never opened");
  }));
  router.GET("/quick", Threaded(Text("quick")));
  struct Case {
    std::string name;
    size_t room;        // ServerOptions::max_threads_waiting_on_clients
    size_t left;        // chains that gave their places up while they wait
    bool quick_served;  // while they wait
  };
  const Case cases[] = {{"room for every waiting chain", 8, 3, true}, {"room for one: the newcomer waits", 1, 1, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    waiting = 0;
    open = false;
    ServerOptions opt;
    opt.event_loops = 1;
    opt.handler_threads = 1;
    opt.max_threads_waiting_on_clients = c.room;
    TestServer srv(router, opt);
    // The waits end before the server goes, also when a look fails.
    struct Open {
      std::mutex& mu;
      std::condition_variable& cv;
      bool& open;
      void operator()() {
        {
          std::lock_guard lock(mu);
          open = true;
        }
        cv.notify_all();
      }
      ~Open() { (*this)(); }
    } opener{mu, cv, open};
    std::vector<std::unique_ptr<Conn>> waits;
    for (int i = 0; i < kWaiting; ++i) {
      waits.push_back(std::make_unique<Conn>(srv.port()));
      waits.back()->Send(Get("/wait"));
    }
    // The chains that left and the one that kept the thread (when one did) wait; the rest queue.
    const int running = std::min<int>(kWaiting, 1 + static_cast<int>(c.left));
    const size_t queued = static_cast<size_t>(kWaiting - running);
    EXPECT_TRUE(::zc::testing::Eventually([&] {
      return waiting == running && srv.server().Pool().left_pool == c.left && srv.server().Pool().queued == queued;
    }, 20s)) << waiting << " waiting, " << srv.server().Pool().left_pool << " left the pool, "
             << srv.server().Pool().queued << " queued";
    Conn quick(srv.port());
    quick.Send(Get("/quick"));
    if (c.quick_served) {
      EXPECT_EQ(quick.ReadResponse(false, 20s).body, "quick");
      EXPECT_EQ(srv.server().Pool().left_pool, c.left) << "served while they wait";
    } else {
      EXPECT_TRUE(::zc::testing::Eventually([&] { return srv.server().Pool().queued == queued + 1; }, 20s));
      EXPECT_EQ(quick.ReadSome(1s), "");
    }
    opener();
    for (int i = 0; i < kWaiting; ++i) EXPECT_EQ(waits[static_cast<size_t>(i)]->ReadResponse(false, 20s).body, "waited") << "chain " << i;
    if (!c.quick_served) EXPECT_EQ(quick.ReadResponse(false, 20s).body, "quick");
    EXPECT_TRUE(::zc::testing::Eventually([&] { return srv.server().Pool().left_pool == 0; }, 20s));
  }
}

// What the watchdog tests share. A loaded host may stall a loop's thread itself past the 10 ms
// limit, so a request that never holds its loop must pass unnamed in one of a few tries, and a
// handler that holds its loop holds it until it has been named (then as long again, to show that
// one hold is named once).
struct WatchdogLog {
  std::shared_ptr<log::testutil::MemorySink> sink = std::make_shared<log::testutil::MemorySink>();

  size_t Count() {
    std::lock_guard lock(sink->mu);
    return sink->lines.size();
  }
  std::vector<std::string> Lines() {
    std::lock_guard lock(sink->mu);
    return sink->lines;
  }
  // Called by the handler that holds its loop: returns once a line has come since it started.
  void HoldUntilNamed() {
    const size_t from = Count();
    held_from = from;
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (Count() == from && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(30ms);
  }
  // True when one of five requests of `path` (each with a number of its own appended) left no line.
  bool OnePassesUnnamed(int port, const std::string& path, const std::string& body) {
    for (int attempt = 0; attempt < 5; ++attempt) {
      const size_t before = Count();
      EXPECT_EQ(RoundTrip(port, Get(path + std::to_string(attempt))).body, body);
      std::this_thread::sleep_for(20ms);  // a late report lands meanwhile
      if (Count() == before) return true;
    }
    return false;
  }
  // The line the holding handler was named by: the only one since it started holding.
  std::string HoldersLine() {
    auto lines = Lines();
    EXPECT_EQ(lines.size(), held_from + 1) << (lines.empty() ? "" : lines.back());
    return lines.size() == held_from + 1 ? lines.back() : "";
  }

  std::atomic<size_t> held_from{0};
};

TEST(Server, WatchdogNamesAnInlineHandlerThatHoldsItsLoop) {
  WatchdogLog watch;
  Router router;
  router.GET("/sleepy/:id", [&](ResponseWriter& w, Request&) {
    watch.HoldUntilNamed();  // what an inline handler must never do
    (void)w.Write("late");
  });
  router.GET("/quick/:id", Text("quick"));
  ServerOptions opt;
  opt.inline_watchdog = 10ms;
  opt.error_log = log::Logger(watch.sink, log::Level::Debug);
  TestServer srv(router, opt);
  EXPECT_TRUE(watch.OnePassesUnnamed(srv.port(), "/quick/", "quick")) << watch.Lines().back();
  EXPECT_EQ(RoundTrip(srv.port(), Get("/sleepy/7")).body, "late");
  const std::string line = watch.HoldersLine();
  EXPECT_NE(line.find("inline handler of GET /sleepy/:id"), std::string::npos) << line;
  EXPECT_NE(line.find("more than 10 ms"), std::string::npos) << line;
}

TEST(Server, WatchdogNamesAFiberThatHoldsItsLoopBetweenWaits) {
  WatchdogLog watch;
  Router router;
  auto api = router.BlockingGroup("/api");
  api.GET("/waits/:id", [](ResponseWriter& w, Request& r) {
    // Waits of any length are fine: the loop serves others meanwhile.
    for (int i = 0; i < 5; ++i) fiber::SleepFor(10ms);
    fiber::RunBlocking([] { std::this_thread::sleep_for(30ms); });
    (void)w.Write("waited");
  });
  api.GET("/holds/:id", [&](ResponseWriter& w, Request&) {
    fiber::SleepFor(1ms);
    watch.HoldUntilNamed();  // what a fiber must never do
    (void)w.Write("held");
  });
  ServerOptions opt;
  opt.inline_watchdog = 10ms;
  opt.error_log = log::Logger(watch.sink, log::Level::Debug);
  TestServer srv(router, opt);
  EXPECT_TRUE(watch.OnePassesUnnamed(srv.port(), "/api/waits/", "waited")) << watch.Lines().back();
  EXPECT_EQ(RoundTrip(srv.port(), Get("/api/holds/2")).body, "held");
  const std::string line = watch.HoldersLine();
  EXPECT_NE(line.find("the fiber of GET /api/holds/:id"), std::string::npos) << line;
  EXPECT_NE(line.find("more than 10 ms"), std::string::npos) << line;
  EXPECT_NE(line.find("RunBlocking"), std::string::npos) << line;
}

// The wake-ups of this process's threads of the name so far, voluntary or not, as /proc counts
// them; -1 without such a thread.
long ThreadWakeups(std::string_view name) {
  long n = -1;
  for (const auto& t : std::filesystem::directory_iterator("/proc/self/task")) {
    std::string comm;
    std::getline(std::ifstream(t.path() / "comm"), comm);
    if (comm != name) continue;
    n = std::max(n, 0L);
    std::ifstream in(t.path() / "status");
    for (std::string line; std::getline(in, line);) {
      if (line.starts_with("voluntary_ctxt_switches:") || line.starts_with("nonvoluntary_ctxt_switches:")) {
        n += std::stol(line.substr(line.find(':') + 1));
      }
    }
  }
  return n;
}

// The watchdog looks at the loops only while one is held: a debug build's server that nobody
// asks anything is not woken every few milliseconds (a test process keeps several such servers
// idle while it waits on something else), and the next hold is still named.
TEST(Server, AnIdleServersWatchdogSleepsAndStillNamesTheNextHold) {
  WatchdogLog watch;
  Router router;
  router.GET("/quick/:id", Text("quick"));
  router.GET("/sleepy/:id", [&](ResponseWriter& w, Request&) {
    watch.HoldUntilNamed();
    (void)w.Write("late");
  });
  ServerOptions opt;
  opt.event_loops = 1;
  opt.inline_watchdog = 10ms;
  opt.error_log = log::Logger(watch.sink, log::Level::Debug);
  TestServer srv(router, opt);
  EXPECT_EQ(RoundTrip(srv.port(), Get("/quick/1")).body, "quick");
  const long before = ThreadWakeups("http-watchdog");
  ASSERT_GE(before, 0) << "no watchdog thread";
  std::this_thread::sleep_for(500ms);
  // Looking every 5 ms would take some 100.
  EXPECT_LT(ThreadWakeups("http-watchdog") - before, 20);
  EXPECT_EQ(RoundTrip(srv.port(), Get("/sleepy/2")).body, "late");
  EXPECT_NE(watch.HoldersLine().find("inline handler of GET /sleepy/:id"), std::string::npos);
}

// The context of a request running as a fiber ends when its client closes the connection (once
// the grace given to a client that may only have closed its side is over), or when the server
// closes it, and the fiber wakes at once to see it.
TEST(Server, AFibersContextEndsWhenItsClientGoesAway) {
  std::mutex mu;
  std::vector<std::string> outcomes;
  std::atomic<int> entered{0};
  Router router;
  router.GET("/wait", Blocking([&](ResponseWriter& w, Request& r) {
    ++entered;
    auto t0 = std::chrono::steady_clock::now();
    bool ended = r.Context().WaitFor(30s);
    auto took = std::chrono::steady_clock::now() - t0;
    std::lock_guard lock(mu);
    outcomes.push_back(ended && took < 5s ? r.Context().Err().Message() : "not ended");
    (void)w.Write("late");
  }));
  router.GET("/fast", Text("fast"));
  ServerOptions opt;
  opt.event_loops = 1;
  opt.read_header_timeout = 60s;
  opt.client_end_grace = 200ms;
  TestServer srv(router, opt);
  auto outcome_count = [&] {
    std::lock_guard lock(mu);
    return outcomes.size();
  };
  {
    Conn gone(srv.port());
    gone.Send(Get("/wait"));
    for (int i = 0; i < 500 && entered < 1; ++i) std::this_thread::sleep_for(2ms);
  }  // closed by the client
  for (int i = 0; i < 500 && outcome_count() < 1; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(outcome_count(), 1u);
  EXPECT_EQ(outcomes[0], "context canceled");
  // A client that only half-closes after its request and waits longer than the grace is taken
  // for gone as well.
  {
    Conn half(srv.port());
    half.Send(Get("/wait"));
    for (int i = 0; i < 500 && entered < 2; ++i) std::this_thread::sleep_for(2ms);
    ::shutdown(half.fd(), SHUT_WR);
    for (int i = 0; i < 500 && outcome_count() < 2; ++i) std::this_thread::sleep_for(5ms);
  }
  ASSERT_EQ(outcome_count(), 2u);
  // A pipelined request behind it does not end it; the server's Close does.
  Conn kept(srv.port());
  kept.Send(Get("/wait") + Get("/fast"));
  for (int i = 0; i < 500 && entered < 3; ++i) std::this_thread::sleep_for(2ms);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(outcome_count(), 2u);
  EXPECT_EQ(RoundTrip(srv.port(), Get("/fast")).body, "fast");
  srv.server().Close();
  for (int i = 0; i < 500 && outcome_count() < 3; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(outcome_count(), 3u);
  EXPECT_EQ(outcomes[2], "context canceled");
}

// The context of a request that runs on the handler pool ends when its client closes or breaks the
// connection once the request is in: a threaded route's whole body, or a streamed route's body
// read to its end. A pool thread that waits for something else (a site that never answers) learns
// of it from its context; a streamed body cut short tells its handler through its read.
TEST(Server, APoolThreadsContextEndsWhenItsClientGoesAway) {
  std::atomic<bool> released{false};
  std::mutex mu;
  std::vector<std::string> outcomes;
  std::atomic<int> entered{0}, uploads{0};
  auto wait = [&](Request& r, std::string read) {
    ++entered;
    // Waits for its context's end, or for the test to let it go.
    bool ended = false;
    while (!released && !(ended = r.Context().WaitFor(10ms))) {
    }
    std::lock_guard lock(mu);
    outcomes.push_back(read + (ended ? r.Context().Err().Message() : "not ended"));
  };
  Router router;
  router.POST("/threaded", Threaded([&](ResponseWriter& w, Request& r) {
    wait(r, "body " + std::to_string(r.body.size()) + ": ");
    (void)w.Write("late");
  }));
  router.POST("/upload", StreamedBody([&](ResponseWriter& w, Request& r) {
    ++uploads;
    std::string body;
    char buf[4096];
    std::string read;
    for (;;) {
      auto n = r.BodyReader().Read(buf, sizeof buf);
      if (!n) {
        // The body's read tells of the client's end; the handler answers nobody.
        std::lock_guard lock(mu);
        outcomes.push_back("cut: " + n.error().Message());
        return;
      }
      if (*n == 0) {
        read = "body " + std::to_string(body.size()) + ": ";
        break;
      }
      body.append(buf, *n);
    }
    wait(r, read);
    (void)w.Write("late");
  }));
  // Waits for something else before it reads its body (a tunnel's upload for room at its site).
  std::atomic<int> held{0};
  router.POST("/held", StreamedBody([&](ResponseWriter& w, Request& r) {
    ++held;
    wait(r, "held: ");
    (void)w.Write("late");
  }));
  ServerOptions opt;
  opt.event_loops = 1;
  opt.read_header_timeout = 60s;
  opt.read_body_timeout = 60s;
  opt.client_end_grace = 200ms;
  // Less than a held body: the rest waits in the socket, and the client's end behind it.
  opt.stream_buffer_bytes = 16 << 10;
  TestServer srv(router, opt);
  auto outcome = [&](size_t i) {
    EXPECT_TRUE(::zc::testing::Eventually([&] {
      std::lock_guard lock(mu);
      return outcomes.size() > i;
    }));
    std::lock_guard lock(mu);
    return outcomes.size() > i ? outcomes[i] : std::string("none");
  };
  const std::string body(100000, 'b');
  auto post = [&](std::string path, size_t length, std::string_view sent) {
    return fmt::format("POST {} HTTP/1.1\r\nHost: t\r\nContent-Length: {}\r\n\r\n", path, length) + std::string(sent);
  };
  struct Case {
    std::string name, request;
    bool half_close;  // the client only shuts its side down
    std::string outcome;
  };
  const Case cases[] = {
      {"threaded, closed", post("/threaded", body.size(), body), false, "body 100000: context canceled"},
      {"threaded, half-closed", post("/threaded", body.size(), body), true, "body 100000: context canceled"},
      {"streamed, closed", post("/upload", body.size(), body), false, "body 100000: context canceled"},
      {"streamed, half-closed", post("/upload", body.size(), body), true, "body 100000: context canceled"},
      {"streamed, chunked", "POST /upload HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
       false, "body 5: context canceled"},
      {"streamed, cut short", post("/upload", body.size() + 10, body), false,
       "cut: http: request body cut short: connection closed"},
      // A handler that is not reading its body when the client goes hears of it from its context.
      {"streamed, held, cut short", post("/held", 10000 + 10, std::string_view(body).substr(0, 10000)), false,
       "held: context canceled"},
      {"streamed, held past its buffer, cut short", post("/held", 60000 + 10, std::string_view(body).substr(0, 60000)),
       false, "held: context canceled"},
      {"streamed, held past its buffer, reset", post("/held", 60000 + 10, std::string_view(body).substr(0, 60000)),
       false, "held: context canceled"},
  };
  size_t i = 0;
  int held_asked = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      Conn gone(srv.port());
      ASSERT_TRUE(gone.Send(c.request));
      // A body cut short is read up to where it stops; the others whole.
      if (c.outcome.starts_with("cut")) {
        ASSERT_TRUE(::zc::testing::Eventually([&] { return uploads.load() == 4; }));
      } else if (c.outcome.starts_with("held")) {
        ++held_asked;
        ASSERT_TRUE(::zc::testing::Eventually([&] { return held.load() == held_asked; }));
      } else {
        ASSERT_TRUE(::zc::testing::Eventually([&] { return entered.load() > static_cast<int>(i); }));
      }
      if (c.half_close) {
        ::shutdown(gone.fd(), SHUT_WR);
        EXPECT_EQ(outcome(i), c.outcome);
      }
      if (c.name.ends_with("reset")) {
        linger l{1, 0};
        ::setsockopt(gone.fd(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
      }
    }  // closed by the client
    EXPECT_EQ(outcome(i), c.outcome);
    ++i;
  }
  released = true;
}

// A client may close its side once its request is sent and wait for the answer: each request
// runs to its answer within the grace it is given, wherever its chain runs, and one whose answer
// keeps leaving runs to its end however long it takes; one whose answer stops for longer than the
// grace has its context ended. A connection that breaks (a reset) ends it at once.
TEST(Server, AClientThatClosesItsSideAfterItsRequestGetsItsAnswer) {
  auto wait = [&](Request& r, std::chrono::milliseconds d) {
    const bool ended = r.Context().WaitFor(d);
    return ended ? "ended: " + r.Context().Err().Message() : std::string("not ended");
  };
  Router router;
  router.GET("/inline", Text("inline"));
  router.GET("/fiber", Blocking([&](ResponseWriter& w, Request& r) { (void)w.Write(wait(r, 300ms)); }));
  router.POST("/pool", Threaded([&](ResponseWriter& w, Request& r) { (void)w.Write(r.body + " " + wait(r, 300ms)); }));
  router.POST("/upload", StreamedBody([&](ResponseWriter& w, Request& r) {
    std::string body;
    char buf[4096];
    for (;;) {
      auto n = r.BodyReader().Read(buf, sizeof buf);
      if (!n || *n == 0) break;
      body.append(buf, *n);
    }
    (void)w.Write(body + " " + wait(r, 300ms));
  }));
  // The answer leaves in parts, the last one long after the grace.
  router.GET("/flows", Threaded([&](ResponseWriter& w, Request& r) {
    for (int i = 0; i < 5; ++i) {
      (void)w.Write(std::to_string(i));
      AsFlusher(w)->Flush();
      if (r.Context().WaitFor(400ms)) break;
    }
    (void)w.Write(r.Context().Done() ? " ended" : " not ended");
  }));
  // The answer's first part leaves at once, then nothing for longer than the grace.
  router.GET("/stalls", Blocking([&](ResponseWriter& w, Request& r) {
    (void)w.Write("first ");
    AsFlusher(w)->Flush();
    (void)w.Write(wait(r, 5s));
  }));
  ServerOptions opt;
  opt.event_loops = 1;
  opt.client_end_grace = 1s;
  TestServer srv(router, opt);
  struct Case {
    std::string name, request, body;
  };
  const Case cases[] = {
      {"inline", Get("/inline"), "inline"},
      {"fiber", Get("/fiber"), "not ended"},
      {"fiber, HTTP/1.0", "GET /fiber HTTP/1.0\r\n\r\n", "not ended"},
      {"pool", "POST /pool HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\n\r\nabc", "abc not ended"},
      {"streamed", "POST /upload HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
       "abc not ended"},
      {"flowing past the grace", Get("/flows"), "01234 not ended"},
      {"stalled past the grace", Get("/stalls"), "first ended: context canceled"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Conn conn(srv.port());
    ASSERT_TRUE(conn.Send(c.request));
    ::shutdown(conn.fd(), SHUT_WR);
    auto r = conn.ReadResponse(false, 10s);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, c.body);
    EXPECT_TRUE(conn.WaitClosed(5s));
  }
  // A reset is no half-close: the request's context ends long before the grace would.
  std::atomic<bool> released{false}, ended{false};
  Router held;
  held.GET("/held", Blocking([&](ResponseWriter& w, Request& r) {
    while (!released && !r.Context().WaitFor(10ms)) {
    }
    ended = r.Context().Done();
    (void)w.Write("done");
  }));
  ServerOptions long_grace = opt;
  long_grace.client_end_grace = 60s;
  TestServer watched(held, long_grace);
  const auto t0 = std::chrono::steady_clock::now();
  {
    Conn reset(watched.port());
    ASSERT_TRUE(reset.Send(Get("/held")));
    std::this_thread::sleep_for(100ms);
    linger hard{1, 0};
    ::setsockopt(reset.fd(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  }
  EXPECT_TRUE(::zc::testing::Eventually([&] { return ended.load(); }, 10s));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 30s);
  released = true;
}

// Bytes of a next request behind a running one are no hang-up, nor is the end of the client's side
// after them (a client may send its requests and then shut its side, waiting for the answers):
// the running request goes on and both are answered, wherever their chains run.
TEST(Server, APipelinedRequestAndAnEndBehindItLeaveTheRunningRequestAlone) {
  std::atomic<bool> released{false};
  std::atomic<int> entered{0};
  auto wait = [&](ResponseWriter& w, Request& r) {
    ++entered;
    bool ended = false;
    while (!released && !(ended = r.Context().WaitFor(10ms))) {
    }
    (void)w.Write(ended ? "ended: " + r.Context().Err().Message() : "not ended");
  };
  Router router;
  router.GET("/fiber", Blocking(wait));
  router.GET("/pool", Threaded(wait));
  router.POST("/upload", StreamedBody([&](ResponseWriter& w, Request& r) {
    char buf[4096];
    for (;;) {
      auto n = r.BodyReader().Read(buf, sizeof buf);
      if (!n || *n == 0) break;
    }
    wait(w, r);
  }));
  router.GET("/fast", Text("fast"));
  ServerOptions opt;
  opt.event_loops = 1;
  opt.read_header_timeout = 60s;
  TestServer srv(router, opt);
  const std::string upload = "POST /upload HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\n\r\nabc";
  struct Case {
    std::string name, first;
    bool together;  // the next request comes in the same write as the first
  };
  const Case cases[] = {
      {"fiber, together", Get("/fiber"), true},  {"fiber, after", Get("/fiber"), false},
      {"pool, together", Get("/pool"), true},    {"pool, after", Get("/pool"), false},
      {"upload, together", upload, true},        {"upload, after", upload, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    released = false;
    Conn conn(srv.port());
    ASSERT_TRUE(conn.Send(c.together ? c.first + Get("/fast") : c.first));
    ASSERT_TRUE(::zc::testing::Eventually([&] { return entered.load() > n; }));
    ++n;
    if (!c.together) ASSERT_TRUE(conn.Send(Get("/fast")));
    ::shutdown(conn.fd(), SHUT_WR);
    // The loop has had the end in its hands when it answers a request that came after it.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(RoundTrip(srv.port(), Get("/fast")).body, "fast");
    released = true;
    EXPECT_EQ(conn.ReadResponse().body, "not ended");
    EXPECT_EQ(conn.ReadResponse().body, "fast");
  }
}

TEST(Server, FibersBeyondTheLimitAre503AndServingGoesOn) {
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<int> waiting{0};
  Router router;
  router.GET("/wait", Blocking([&, released](ResponseWriter& w, Request&) {
    ++waiting;
    fiber::RunBlocking([&] { released.wait(); });
    (void)w.Write("done");
  }));
  router.GET("/fast", Text("fast"));
  ServerOptions opt;
  opt.max_fibers = 3;
  TestServer srv(router, opt);
  std::vector<std::unique_ptr<Conn>> held;
  for (int i = 0; i < 3; ++i) {
    held.push_back(std::make_unique<Conn>(srv.port()));
    held.back()->Send(Get("/wait"));
  }
  for (int i = 0; i < 500 && waiting < 3; ++i) std::this_thread::sleep_for(2ms);
  ASSERT_EQ(waiting, 3);
  auto r = RoundTrip(srv.port(), Get("/wait"));
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.Get("retry-after"), "1") << "a refusal for want of room tells when to come again";
  EXPECT_EQ(RoundTrip(srv.port(), Get("/fast")).body, "fast");
  release.set_value();
  for (auto& c : held) EXPECT_EQ(c->ReadResponse().body, "done");
  EXPECT_EQ(RoundTrip(srv.port(), Get("/wait")).body, "done");
}

// The count of running fibers is read, not asked of each loop: a loop that a fiber holds (here
// for as long as the test likes) still counts its fibers, and the answer comes at once.
TEST(Server, RunningFibersCountsTheFibersOfALoopThatIsHeld) {
  std::atomic<bool> entered{false}, release{false};
  Router router;
  router.GET("/hold", Blocking([&](ResponseWriter& w, Request&) {
    entered = true;
    while (!release) std::this_thread::sleep_for(1ms);  // holds its loop: nothing else of it runs
    (void)w.Write("held");
  }));
  ServerOptions opt;
  opt.event_loops = 1;
  TestServer srv(router, opt);
  Conn c(srv.port());
  c.Send(Get("/hold"));
  for (int i = 0; i < 2500 && !entered; ++i) std::this_thread::sleep_for(2ms);
  ASSERT_TRUE(entered);
  const auto start = std::chrono::steady_clock::now();
  const size_t running = srv.server().RunningFibers();
  const auto took = std::chrono::steady_clock::now() - start;
  release = true;
  EXPECT_EQ(running, 1u);
  EXPECT_LT(took, 500ms);
  EXPECT_EQ(c.ReadResponse().body, "held");
  for (int i = 0; i < 1000 && srv.server().RunningFibers() != 0; ++i) std::this_thread::sleep_for(2ms);
  EXPECT_EQ(srv.server().RunningFibers(), 0u);
}

TEST(Server, BindErrorsAreReported) {
  Server first(Text("a"), {.addr = "127.0.0.1:0"});
  ASSERT_FALSE(first.Listen());
  EXPECT_EQ(first.Addr(), "127.0.0.1:" + std::to_string(first.Port()));
  Server second(Text("b"), {.addr = first.Addr()});
  Error err = second.Listen();
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("address already in use"), std::string::npos) << err.Message();
  EXPECT_EQ(second.Serve().Message(), err.Message());  // Serve reports the bind error too

  for (const char* addr : {"127.0.0.1", "127.0.0.1:99999", "127.0.0.1:http", "no-such-host.invalid:80"}) {
    Server bad(Text("c"), {.addr = addr});
    EXPECT_TRUE(bad.Listen()) << addr;
  }
}

TEST(Server, ShutdownBeforeServe) {
  Server s(Text("a"), {.addr = "127.0.0.1:0"});
  EXPECT_FALSE(s.Shutdown(Context()));
  EXPECT_EQ(s.Serve(), ErrServerClosed());
}

// ---- bodies taken as streams -------------------------------------------------------------------

// A body of n bytes that differs at every position, made on the fly.
char PatternByte(uint64_t i) { return static_cast<char>((i * 2654435761u) >> 13); }

uint64_t Fnv(uint64_t h, const char* p, size_t n) {
  for (size_t i = 0; i < n; ++i) h = (h ^ static_cast<unsigned char>(p[i])) * 1099511628211ull;
  return h;
}

uint64_t PatternHash(uint64_t n) {
  uint64_t h = 14695981039346656037ull;
  for (uint64_t i = 0; i < n; ++i) {
    char c = PatternByte(i);
    h = Fnv(h, &c, 1);
  }
  return h;
}

// What the streamed handler saw of its last body: the bytes and their hash, or the error that
// ended the body.
struct StreamOutcome {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> seen;

  void Add(std::string s) {
    std::lock_guard lock(mu);
    seen.push_back(std::move(s));
    cv.notify_all();
  }
  std::string Next(std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(mu);
    if (!cv.wait_for(lock, limit, [&] { return !seen.empty(); })) return "nothing";
    std::string s = seen.front();
    seen.erase(seen.begin());
    return s;
  }
};

// Reads the whole body from the stream and answers "<bytes> <hash>", or "error: <text>" (400).
Handler HashBody(StreamOutcome& out, std::shared_future<void> gate = {}) {
  return [&out, gate](ResponseWriter& w, Request& r) {
    if (gate.valid()) gate.wait();
    if (r.body_stream == nullptr || !r.body.empty()) {
      out.Add("not streamed");
      return;
    }
    std::string buf(100 * 1024, '\0');
    uint64_t n = 0, h = 14695981039346656037ull;
    for (;;) {
      auto got = r.body_stream->Read(buf.data(), buf.size());
      if (!got) {
        out.Add("error: " + got.error().Message());
        WriteErrorText(w, got.error().Message(), StatusBadRequest);
        return;
      }
      if (*got == 0) break;
      n += *got;
      h = Fnv(h, buf.data(), *got);
    }
    std::string text = std::to_string(n) + " " + std::to_string(h);
    out.Add(text);
    (void)w.Write(text);
  };
}

// Sends the head, then n pattern bytes (chunked when asked) from a thread; counts what left.
class Uploader {
 public:
  Uploader(uint16_t port, std::string head, uint64_t n, bool chunked = false) : conn_(port) {
    thread_ = std::thread([this, head = std::move(head), n, chunked] {
      if (!conn_.Send(head)) return;
      std::string block(256 * 1024, '\0');
      for (uint64_t off = 0; off < n;) {
        size_t k = static_cast<size_t>(std::min<uint64_t>(block.size(), n - off));
        for (size_t i = 0; i < k; ++i) block[i] = PatternByte(off + i);
        std::string_view piece(block.data(), k);
        if (chunked) {
          char size_line[32];
          std::snprintf(size_line, sizeof(size_line), "%zx\r\n", k);
          if (!conn_.Send(size_line) || !conn_.Send(piece) || !conn_.Send("\r\n")) return;
        } else if (!conn_.Send(piece)) {
          return;
        }
        off += k;
        sent_ = off;
      }
      if (chunked) conn_.Send("0\r\n\r\n");
    });
  }
  ~Uploader() { Join(); }
  void Join() {
    if (thread_.joinable()) thread_.join();
  }
  uint64_t Sent() const { return sent_; }
  Conn& conn() { return conn_; }

 private:
  Conn conn_;
  std::atomic<uint64_t> sent_{0};
  std::thread thread_;
};

// Connections end shortly after their last answer.
bool NoConnectionsLeft(Server& server) {
  for (int i = 0; i < 300 && server.OpenConnections() != 0; ++i) std::this_thread::sleep_for(10ms);
  return server.OpenConnections() == 0;
}

std::string PostHead(std::string_view path, uint64_t length, std::string_view extra = "") {
  return "POST " + std::string(path) + " HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(length) + "\r\n" +
         std::string(extra) + "\r\n";
}

constexpr std::string_view kChunkedHead = "POST /stream HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n";

TEST(StreamedBodies, PassAnySizeWhileOtherRoutesKeepTheirLimit) {
  StreamOutcome out;
  Router router;
  router.POST("/stream", StreamedBody(HashBody(out)));
  router.Group("/g").AsStreamed().POST("/stream", HashBody(out));
  router.POST("/whole", Blocking([](ResponseWriter& w, Request& r) {
    (void)w.Write(std::to_string(r.body.size()) + (r.body_stream == nullptr ? " whole" : " streamed"));
  }));
  ServerOptions opt;
  opt.max_body_bytes = 1024;
  opt.stream_buffer_bytes = 64 * 1024;
  TestServer srv(router, opt);

  struct Case {
    std::string name;
    std::string path;
    uint64_t n;
    bool chunked;
  };
  for (const Case& c : std::vector<Case>{{"length", "/stream", 48ull << 20, false},
                                         {"chunked", "/stream", 9ull << 20, true},
                                         {"group", "/g/stream", 3ull << 20, false},
                                         {"empty", "/stream", 0, false}}) {
    SCOPED_TRACE(c.name);
    Uploader up(srv.port(), c.chunked ? std::string(kChunkedHead) : PostHead(c.path, c.n), c.n, c.chunked);
    auto r = up.conn().ReadResponse(false, 60s);
    up.Join();
    std::string want = std::to_string(c.n) + " " + std::to_string(PatternHash(c.n));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, want);
    EXPECT_EQ(out.Next(), want);
  }
  // The whole-body route keeps its limit and its whole body.
  EXPECT_EQ(RoundTrip(srv.port(), PostHead("/whole", 5) + "abcde").body, "5 whole");
  EXPECT_EQ(RoundTrip(srv.port(), PostHead("/whole", 5000) + std::string(5000, 'x')).status, 413);
}

// A streamed route may run a request that announces no body as a fiber, as its route chooses
// from the head; a request with a body, or one the route does not choose, keeps the pool and its
// streamed body. A choice that throws is a no.
TEST(StreamedBodies, ARequestWithoutABodyMayRunAsAFiber) {
  Router router;
  RouteHandler route = StreamedBody([](ResponseWriter& w, Request& r) {
    size_t n = r.body.size();
    if (r.body_stream != nullptr) {
      char buf[256];
      for (;;) {
        auto got = r.body_stream->Read(buf, sizeof buf);
        if (!got || *got == 0) break;
        n += *got;
      }
    }
    (void)w.Write(std::string(fiber::InFiber() ? "fiber " : "pool ") + std::to_string(n) +
                  (r.body_stream != nullptr ? " streamed" : ""));
  });
  route.fiber_without_body = [](const Request& r) {
    if (r.header.Get("X-Place") == "throw") throw std::runtime_error("no choice");
    return r.header.Get("X-Place") == "fiber";
  };
  router.Any("/p", route);
  TestServer srv(router);

  struct Case {
    std::string name;
    std::string request;
    std::string want;
  };
  for (const Case& c : std::vector<Case>{
           {"no body, chosen", "GET /p HTTP/1.1\r\nHost: t\r\nX-Place: fiber\r\n\r\n", "fiber 0"},
           {"empty length, chosen", "POST /p HTTP/1.1\r\nHost: t\r\nX-Place: fiber\r\nContent-Length: 0\r\n\r\n",
            "fiber 0"},
           {"no body, not chosen", "GET /p HTTP/1.1\r\nHost: t\r\n\r\n", "pool 0 streamed"},
           {"choice throws", "GET /p HTTP/1.1\r\nHost: t\r\nX-Place: throw\r\n\r\n", "pool 0 streamed"},
           {"body, chosen", "POST /p HTTP/1.1\r\nHost: t\r\nX-Place: fiber\r\nContent-Length: 5\r\n\r\nabcde",
            "pool 5 streamed"},
           {"chunked body, chosen",
            "POST /p HTTP/1.1\r\nHost: t\r\nX-Place: fiber\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
            "pool 3 streamed"},
       }) {
    SCOPED_TRACE(c.name);
    auto r = RoundTrip(srv.port(), c.request);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, c.want);
  }
}

// A handler that reads its body's declared length and answers at once may be done before the
// loop has got to mark the body whole: the body was read to its end all the same, so its answer
// keeps the connection, and the pipelined requests behind it are all answered. Many rounds, so
// that the handler now and then wins that race.
TEST(StreamedBodies, AHandlerDoneWithTheDeclaredLengthKeepsThePipelineGoing) {
  Router router;
  router.POST("/exact", StreamedBody([](ResponseWriter& w, Request& r) {
    const size_t declared = std::stoul(std::string(r.header.Get("Content-Length")));
    std::string body(declared, '\0');
    size_t got = 0;
    while (got < declared) {
      auto n = r.body_stream->Read(body.data() + got, declared - got);
      if (!n || *n == 0) break;
      got += *n;
    }
    body.resize(got);
    (void)w.Write(body);
  }));
  router.GET("/last", Text("last"));
  TestServer srv(router);
  constexpr int kRounds = 400;
  constexpr int kPosts = 16;
  int closed_early = 0;
  for (int round = 0; round < kRounds && closed_early == 0; ++round) {
    Conn conn(srv.port());
    std::string wire;
    for (int i = 0; i < kPosts; ++i) {
      const std::string id = "r" + std::to_string(round) + "-" + std::to_string(i);
      wire += PostHead("/exact", id.size()) + id;
    }
    wire += Get("/last");
    ASSERT_TRUE(conn.Send(wire));
    for (int i = 0; i <= kPosts; ++i) {
      const std::string want = i < kPosts ? "r" + std::to_string(round) + "-" + std::to_string(i) : "last";
      testing::Response r;
      try {
        r = conn.ReadResponse(false, 30s);
      } catch (const std::exception& e) {
        ADD_FAILURE() << "round " << round << ", answer " << i << ": " << e.what();
        ++closed_early;
        break;
      }
      EXPECT_EQ(r.body, want);
      if (!r.Get("connection").empty()) {
        ADD_FAILURE() << "round " << round << ", answer " << i << " closes the connection";
        ++closed_early;
      }
    }
  }
  EXPECT_EQ(closed_early, 0);
}

TEST(StreamedBodies, TheLoopStopsReadingWhileTheHandlerLags) {
  StreamOutcome out;
  std::promise<void> open;
  Router router;
  router.POST("/stream", StreamedBody(HashBody(out, open.get_future().share())));
  ServerOptions opt;
  opt.stream_buffer_bytes = 64 * 1024;
  // Waiting for the handler is no stall of the client: the handler waits longer than the read
  // time-out. The time-out is also the longest pause a loaded machine may make between the
  // client's writes, or in the loop's reading, once the handler reads: a second was too short
  // once with the load average at 250 (the connection was cut; the case ran 108 s instead of
  // 8.5).
  opt.read_body_timeout = 3s;
  TestServer srv(router, opt);

  const uint64_t n = 256ull << 20;
  Uploader up(srv.port(), PostHead("/stream", n), n);
  std::this_thread::sleep_for(opt.read_body_timeout + 1s);
  // What left the client is what the socket buffers and the server's buffer hold: far from all.
  EXPECT_LT(up.Sent(), 32ull << 20);
  open.set_value();
  auto r = up.conn().ReadResponse(false, 120s);
  EXPECT_EQ(r.body, std::to_string(n) + " " + std::to_string(PatternHash(n)));
  EXPECT_EQ(out.Next(), r.body);
}

TEST(StreamedBodies, ABodyThatEndsEarlyFailsItsReadAndServingGoesOn) {
  StreamOutcome out;
  Router router;
  router.POST("/stream", StreamedBody(HashBody(out)));
  router.GET("/ok", Text("ok"));
  ServerOptions opt;
  opt.read_body_timeout = 300ms;
  TestServer srv(router, opt);

  struct Case {
    std::string name;
    std::string request;  // sent, then `later` once the handler reads, then the client waits
    std::string later;
    bool leave;           // the client leaves instead of waiting
    std::string error;    // in the handler's read error
  };
  std::string part(200 * 1024, 'p');
  for (const Case& c : std::vector<Case>{
           {"client leaves", PostHead("/stream", 1 << 20), part, true, "connection closed"},
           {"client stalls", PostHead("/stream", 1 << 20), part, false, "no bytes within the read time-out"},
           {"broken chunk", std::string(kChunkedHead) + "5\r\nabcde\r\n", "zz\r\n", false, "malformed request body"}}) {
    SCOPED_TRACE(c.name);
    auto t0 = std::chrono::steady_clock::now();
    Conn conn(srv.port());
    ASSERT_TRUE(conn.Send(c.request));
    std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(conn.Send(c.later));
    if (c.leave) conn.Close();
    std::string got = out.Next();
    EXPECT_TRUE(got.starts_with("error: ") && got.find(c.error) != std::string::npos) << got;
    if (!c.leave) EXPECT_TRUE(conn.WaitClosed(3s));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
    EXPECT_EQ(RoundTrip(srv.port(), Get("/ok")).body, "ok");
  }
  EXPECT_TRUE(NoConnectionsLeft(srv.server()));
}

TEST(StreamedBodies, ContinueOnlyWhenTheHandlerReadsAndKeepAliveOnlyAfterTheWholeBody) {
  StreamOutcome out;
  Router router;
  router.POST("/stream", StreamedBody(HashBody(out)));
  router.POST("/refuse", StreamedBody([](ResponseWriter& w, Request&) { WriteErrorText(w, "no", StatusForbidden); }));
  TestServer srv(router);

  // The handler reads: the client is told to go on, and the connection serves the next request.
  {
    Conn c(srv.port());
    c.Send(PostHead("/stream", 3, "Expect: 100-continue\r\n"));
    EXPECT_EQ(c.ReadResponse().status, 100);
    c.Send(std::string{PatternByte(0), PatternByte(1), PatternByte(2)});
    auto r = c.ReadResponse();
    EXPECT_EQ(r.body, "3 " + std::to_string(PatternHash(3)));
    EXPECT_FALSE(r.Has("connection"));
    c.Send(PostHead("/stream", 0));
    EXPECT_EQ(c.ReadResponse().body, "0 " + std::to_string(PatternHash(0)));
  }
  // The handler answers without reading: no go-ahead, and the connection ends after the answer.
  {
    Conn c(srv.port());
    c.Send(PostHead("/refuse", 1 << 20, "Expect: 100-continue\r\n"));
    auto r = c.ReadResponse();
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.Get("connection"), "close");
    EXPECT_TRUE(c.WaitClosed(3s));
  }
  // Also when the client sent a part of the body already.
  {
    Conn c(srv.port());
    c.Send(PostHead("/refuse", 1 << 20) + std::string(300 * 1024, 'x'));
    EXPECT_EQ(c.ReadResponse().status, 403);
    EXPECT_TRUE(c.WaitClosed(3s));
  }
  EXPECT_TRUE(NoConnectionsLeft(srv.server()));
}

}  // namespace
}  // namespace zc::http

namespace zc::http {
namespace {

// A route whose head check admits only "Authorization: ok": a request without it sends no body
// the server reads. Its chain runs at once with the body withheld (the chain's own check answers
// 401), the answer goes out while the client is still sending, and the connection closes; one
// with it is read whole.
TEST(HeadChecks, ARefusedHeadIsAnsweredBeforeItsBodyIsRead) {
  std::atomic<int> ran{0};
  std::atomic<bool> saw_withheld{false};
  Handler check = [&](ResponseWriter& w, Request& r) {
    ++ran;
    saw_withheld = r.body_withheld;
    if (r.header.Get("Authorization") != "ok") return WriteErrorText(w, "refused", StatusUnauthorized);
    (void)w.Write(std::to_string(r.body.size()));
  };
  Router router;
  for (bool blocking : {false, true}) {
    RouteHandler h = blocking ? Blocking(check) : RouteHandler(check);
    h.head_check = [](const Request& r) { return r.header.Get("Authorization") == "ok"; };
    router.POST(blocking ? "/blocking" : "/inline", std::move(h));
  }
  RouteHandler streamed = StreamedBody(check);
  streamed.head_check = [](const Request& r) { return r.header.Get("Authorization") == "ok"; };
  router.POST("/streamed", std::move(streamed));
  ServerOptions opt;
  opt.max_body_bytes = 64u << 20;
  auto budget = std::make_shared<BodyBudget>(256u << 20);
  opt.body_budget = budget;
  TestServer srv(router, opt);

  for (const char* path : {"/inline", "/blocking", "/streamed"}) {
    SCOPED_TRACE(path);
    // 60 MB announced, only the head and 1 KB sent: the 401 comes anyway.
    Conn c(srv.port());
    c.Send(PostHead(path, 60u << 20) + std::string(1024, 'x'));
    auto r = c.ReadResponse();
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(r.body, "refused\n");
    EXPECT_EQ(r.Get("connection"), "close");
    EXPECT_TRUE(saw_withheld);
    EXPECT_TRUE(c.WaitClosed(5s));
    EXPECT_EQ(budget->InUse(), 0u);
    // "Expect: 100-continue": no go-ahead, the refusal.
    Conn e(srv.port());
    e.Send(PostHead(path, 1000, "Expect: 100-continue\r\n"));
    EXPECT_EQ(e.ReadResponse().status, 401);
    // Chunked: the same.
    Conn k(srv.port());
    k.Send("POST " + std::string(path) + " HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n400\r\n" +
           std::string(1024, 'y') + "\r\n");
    EXPECT_EQ(k.ReadResponse().status, 401);
    // Admitted: read whole; a request without a body goes on as ever, on the same connection.
    Conn ok(srv.port());
    ok.Send(PostHead(path, 5, "Authorization: ok\r\n") + "abcde");
    auto good = ok.ReadResponse();
    EXPECT_EQ(good.status, 200);
    EXPECT_EQ(good.body, std::string_view(path) == "/streamed" ? "0" : "5");
    EXPECT_FALSE(saw_withheld);
    Conn none(srv.port());
    none.Send(PostHead(path, 0));
    EXPECT_EQ(none.ReadResponse().status, 401);
    EXPECT_FALSE(saw_withheld) << "nothing to withhold";
  }
  EXPECT_EQ(budget->InUse(), 0u);
}

// A route may take less body than the server: past its limit, 413 from the announced length or
// as a chunked body grows, before the rest is read.
TEST(HeadChecks, AClientThatSendsARefusedBodyWholeBeforeReadingGetsTheAnswer) {
  // As a proxy in front does (nginx sends the whole body, then reads): the body is refused from
  // its head (over the limit, or by the route's check), and the server reads the rest of it and
  // drops it, so that the answer is not lost to a reset of a connection with bytes unread.
  Router router;
  RouteHandler guarded = Blocking([](ResponseWriter& w, Request&) { WriteErrorText(w, "refused", StatusUnauthorized); });
  guarded.head_check = [](const Request&) { return false; };
  router.POST("/guarded", std::move(guarded));
  router.POST("/small", [](ResponseWriter& w, Request& r) { (void)w.Write(std::to_string(r.body.size())); });
  ServerOptions opt;
  opt.max_body_bytes = 1u << 20;
  TestServer srv(router, opt);
  const std::string body(24u << 20, 'b');
  for (const auto& [path, status] : {std::pair{"/small", 413}, std::pair{"/guarded", 401}}) {
    SCOPED_TRACE(path);
    Conn c(srv.port());
    ASSERT_TRUE(c.Send(PostHead(path, body.size()) + body));
    EXPECT_EQ(c.ReadResponse().status, status);
    EXPECT_TRUE(c.WaitClosed(5s));
    // The same body chunked, which announces no length: drained the same.
    std::string chunked = "POST " + std::string(path) + " HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n";
    for (size_t at = 0; at < body.size(); at += 64u << 10) chunked += "10000\r\n" + body.substr(at, 64u << 10) + "\r\n";
    chunked += "0\r\n\r\n";
    Conn k(srv.port());
    ASSERT_TRUE(k.Send(chunked));
    EXPECT_EQ(k.ReadResponse().status, status);
    EXPECT_TRUE(k.WaitClosed(5s));
  }
  EXPECT_EQ(RoundTrip(srv.port(), PostHead("/small", 3) + "abc").body, "3");
}

TEST(HeadChecks, ARouteTakesNoMoreBodyThanItsOwnLimit) {
  Router router;
  for (bool blocking : {false, true}) {
    RouteHandler h = [](ResponseWriter& w, Request& r) { (void)w.Write(std::to_string(r.body.size())); };
    h.blocking = blocking;
    h.max_body_bytes = 100;
    router.POST(blocking ? "/blocking" : "/inline", std::move(h));
  }
  router.POST("/server", [](ResponseWriter& w, Request& r) { (void)w.Write(std::to_string(r.body.size())); });
  ServerOptions opt;
  opt.max_body_bytes = 1000;
  TestServer srv(router, opt);
  for (const char* path : {"/inline", "/blocking"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(RoundTrip(srv.port(), PostHead(path, 100) + std::string(100, 'a')).body, "100");
    Conn c(srv.port());
    c.Send(PostHead(path, 101));
    auto r = c.ReadResponse();
    EXPECT_EQ(r.status, 413);
    EXPECT_TRUE(c.WaitClosed(3s));
    Conn k(srv.port());
    k.Send("POST " + std::string(path) + " HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n50\r\n" +
           std::string(80, 'b') + "\r\n50\r\n" + std::string(80, 'b') + "\r\n0\r\n\r\n");
    EXPECT_EQ(k.ReadResponse().status, 413);
  }
  // The server's own limit holds for a route without one.
  EXPECT_EQ(RoundTrip(srv.port(), PostHead("/server", 1000) + std::string(1000, 'c')).body, "1000");
  EXPECT_EQ(RoundTrip(srv.port(), PostHead("/server", 1001) + std::string(1001, 'c')).status, 413);
}

// A route that answers a body past its limit itself: its handler runs without the body, marked,
// and the connection ends after its answer; a body within the limit is read as on any route. A
// route without a limit of its own answers past the server's.
TEST(HeadChecks, ARouteMayAnswerABodyPastItsLimitInItsOwnWords) {
  Router router;
  struct Route {
    const char* path;
    bool blocking;
    size_t limit;  // 0: the server's
  };
  const Route routes[] = {{"/inline", false, 100}, {"/blocking", true, 100}, {"/server-limit", true, 0}};
  for (const auto& route : routes) {
    RouteHandler h = [](ResponseWriter& w, Request& r) {
      if (r.body_over_limit) {
        w.WriteHeader(403);
        (void)w.Write(r.body.empty() && r.body_withheld ? "too big" : "unexpected");
        return;
      }
      (void)w.Write(std::to_string(r.body.size()));
    };
    h.blocking = route.blocking;
    h.max_body_bytes = route.limit;
    h.answers_over_limit = true;
    router.POST(route.path, std::move(h));
  }
  ServerOptions opt;
  opt.max_body_bytes = 1000;
  TestServer srv(router, opt);
  for (const auto& route : routes) {
    SCOPED_TRACE(route.path);
    const std::string path = route.path;
    const size_t limit = route.limit ? route.limit : opt.max_body_bytes;
    EXPECT_EQ(RoundTrip(srv.port(), PostHead(path, limit) + std::string(limit, 'a')).body, std::to_string(limit));
    // Announced beyond the route's limit and the server's: answered from the head.
    for (size_t length : {limit + 1, size_t{5000}}) {
      Conn c(srv.port());
      c.Send(PostHead(path, length));
      auto r = c.ReadResponse();
      EXPECT_EQ(r.status, 403);
      EXPECT_EQ(r.body, "too big");
      EXPECT_TRUE(c.WaitClosed(3s));
    }
    // A chunked body that grows past the limit.
    Conn k(srv.port());
    const std::string chunk = fmt::format("{:x}\r\n{}\r\n", limit - 20, std::string(limit - 20, 'b'));
    k.Send("POST " + path + " HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n" + chunk + chunk +
           "0\r\n\r\n");
    auto r = k.ReadResponse();
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.body, "too big");
    EXPECT_TRUE(k.WaitClosed(3s));
    // The next connection's request is not marked.
    EXPECT_EQ(RoundTrip(srv.port(), PostHead(path, 3) + "abc").body, "3");
  }
}

// A route that takes its body whole and answers its size once gate opens; holding counts the
// requests waiting there.
void RouteHoldingBodies(Router& router, std::shared_future<void> gate, std::atomic<int>& holding) {
  router.POST("/hold", Blocking([gate, &holding](ResponseWriter& w, Request& r) {
    ++holding;
    fiber::RunBlocking([&] { gate.wait(); });
    (void)w.Write(std::to_string(r.body.size()));
  }));
}

// The bodies held in memory at once stay within the budget every server of the process shares:
// a body that does not fit is answered 503 (at once when its length is announced, else when its
// bytes reach the limit), the others are served, and everything is given back when requests end.
TEST(BodyBudgets, BodiesInFlightStayWithinTheBudgetAndTheRestGet503) {
  std::promise<void> release_first;
  std::shared_future<void> gate = release_first.get_future().share();
  std::atomic<int> holding{0};
  Router router;
  RouteHoldingBodies(router, gate, holding);
  router.POST("/size", [](ResponseWriter& w, Request& r) { (void)w.Write(std::to_string(r.body.size())); });
  StreamOutcome out;
  router.POST("/stream", StreamedBody(HashBody(out)));
  auto budget = std::make_shared<BodyBudget>(1u << 20);
  ServerOptions opt;
  opt.body_budget = budget;
  opt.max_body_bytes = 8u << 20;
  opt.stream_buffer_bytes = 256 * 1024;
  TestServer srv(router, opt);

  // One body of 700 KB is held while its handler waits.
  Conn first(srv.port());
  first.Send(PostHead("/hold", 700 * 1024) + std::string(700 * 1024, 'a'));
  for (int i = 0; i < 500 && holding == 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(holding, 1);
  EXPECT_GE(budget->InUse(), 700u * 1024);
  EXPECT_LE(budget->InUse(), budget->Limit());
  // Announced lengths that do not fit now: 503 at once.
  EXPECT_EQ(RoundTrip(srv.port(), PostHead("/size", 400 * 1024)).status, 503);
  EXPECT_EQ(RoundTrip(srv.port(), PostHead("/size", 2u << 20)).status, 503);
  // A chunked body that grows past what is left: 503 when its bytes reach the limit.
  {
    Conn k(srv.port());
    std::string req = "POST /size HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n";
    for (int i = 0; i < 8; ++i) req += "10000\r\n" + std::string(0x10000, 'k') + "\r\n";
    k.Send(req);
    auto r = k.ReadResponse();
    EXPECT_EQ(r.status, 503);
    EXPECT_TRUE(k.WaitClosed(3s));
  }
  // A streamed body takes its buffer: it fits beside the held one, and passes any size.
  {
    Uploader up(srv.port(), PostHead("/stream", 5u << 20), 5u << 20, false);
    auto r = up.conn().ReadResponse(false, 60s);
    up.Join();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, std::to_string(5u << 20) + " " + std::to_string(PatternHash(5u << 20)));
    (void)out.Next();
  }
  // Small bodies still fit and are served meanwhile.
  EXPECT_EQ(RoundTrip(srv.port(), PostHead("/size", 1000) + std::string(1000, 's')).body, "1000");
  EXPECT_LE(budget->InUse(), budget->Limit());
  release_first.set_value();
  EXPECT_EQ(first.ReadResponse().body, std::to_string(700 * 1024));
  for (int i = 0; i < 300 && budget->InUse() != 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(budget->InUse(), 0u);
  // With the room back, the body that did not fit is taken.
  EXPECT_EQ(RoundTrip(srv.port(), PostHead("/size", 900 * 1024) + std::string(900 * 1024, 'b')).body,
            std::to_string(900 * 1024));
  EXPECT_EQ(budget->InUse(), 0u);
}

// Sixteen clients at once, each sending a body larger than a sixteenth of the budget to a route
// whose handler holds it a while: the budget is never exceeded, those that do not fit get 503,
// the others their answer, and nothing is left held.
TEST(BodyBudgets, ManyLargeBodiesAtOnceNeverExceedTheBudget) {
  Router router;
  router.POST("/slow", Blocking([](ResponseWriter& w, Request& r) {
    fiber::SleepFor(200ms);
    (void)w.Write(std::to_string(r.body.size()));
  }));
  auto budget = std::make_shared<BodyBudget>(4u << 20);
  ServerOptions opt;
  opt.body_budget = budget;
  opt.max_body_bytes = 16u << 20;
  TestServer srv(router, opt);
  std::atomic<bool> done{false};
  std::atomic<size_t> peak{0};
  std::thread watch([&] {
    while (!done) {
      size_t now = budget->InUse();
      size_t p = peak.load();
      while (now > p && !peak.compare_exchange_weak(p, now)) {
      }
      std::this_thread::sleep_for(1ms);
    }
  });
  const size_t size = 1u << 20;
  std::vector<std::future<int>> answers;
  for (int i = 0; i < 16; ++i) {
    answers.push_back(std::async(std::launch::async, [&] {
      try {
        Conn c(srv.port());
        c.Send(PostHead("/slow", size) + std::string(size, 'z'));
        return c.ReadResponse(false, 30s).status;
      } catch (...) {
        return -1;
      }
    }));
  }
  int ok = 0, other = 0;
  for (auto& a : answers) {
    int status = a.get();
    ok += status == 200;
    // 503, or the connection closed under a client still sending what was refused.
    other += status == 503 || status == -1;
  }
  done = true;
  watch.join();
  EXPECT_EQ(ok + other, 16);
  EXPECT_GE(ok, 1);
  EXPECT_GE(other, 1);
  EXPECT_LE(peak.load(), budget->Limit());
  for (int i = 0; i < 300 && budget->InUse() != 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(budget->InUse(), 0u);
  EXPECT_EQ(RoundTrip(srv.port(), PostHead("/slow", 10) + "0123456789").body, "10");
}

// A streamed body counts against the budget the bytes its pipe holds, not its whole buffer: many
// clients that announce a body and send none of it (for as long as the read time-out lets them,
// a year on the tunnel's public side) hold nothing, and the bodies of the others are served
// meanwhile. Bytes that came count until the handler reads them.
TEST(BodyBudgets, AStreamedBodyHoldsOnlyTheBytesItsHandlerHasNotRead) {
  std::promise<void> open;
  std::shared_future<void> gate = open.get_future().share();
  std::atomic<int> started{0};
  StreamOutcome out;
  Handler hash = HashBody(out, gate);
  Router router;
  router.POST("/stream", StreamedBody([&started, hash](ResponseWriter& w, Request& r) {
    ++started;
    hash(w, r);
  }));
  router.POST("/size", [](ResponseWriter& w, Request& r) { (void)w.Write(std::to_string(r.body.size())); });
  auto budget = std::make_shared<BodyBudget>(2u << 20);
  ServerOptions opt;
  opt.body_budget = budget;
  opt.stream_buffer_bytes = 1u << 20;
  opt.read_body_timeout = 24h;
  TestServer srv(router, opt);

  // Eight bodies of 100 bytes announced, none sent: each handler runs, the budget stays untouched.
  constexpr int kStalled = 8;
  std::vector<std::unique_ptr<Conn>> stalled;
  for (int i = 0; i < kStalled; ++i) {
    stalled.push_back(std::make_unique<Conn>(srv.port()));
    ASSERT_TRUE(stalled.back()->Send(PostHead("/stream", 100)));
  }
  for (int i = 0; i < 500 && started < kStalled; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(started, kStalled);
  EXPECT_EQ(budget->InUse(), 0u);
  EXPECT_EQ(RoundTrip(srv.port(), PostHead("/size", 1000) + std::string(1000, 's')).body, "1000");

  // 300 KB that came while the handler does not read yet are held, and only they.
  const uint64_t n = 300 * 1024;
  Uploader up(srv.port(), PostHead("/stream", n), n);
  up.Join();
  for (int i = 0; i < 500 && budget->InUse() < n; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_GE(budget->InUse(), n);
  EXPECT_LE(budget->InUse(), n + 64 * 1024);
  open.set_value();
  EXPECT_EQ(up.conn().ReadResponse(false, 30s).body, std::to_string(n) + " " + std::to_string(PatternHash(n)));
  (void)out.Next();
  for (int i = 0; i < 300 && budget->InUse() != 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(budget->InUse(), 0u);

  // The stalled bodies, once sent, are read and answered as any.
  std::string body;
  for (uint64_t i = 0; i < 100; ++i) body += PatternByte(i);
  for (auto& c : stalled) {
    ASSERT_TRUE(c->Send(body));
    EXPECT_EQ(c->ReadResponse(false, 30s).body, "100 " + std::to_string(PatternHash(100)));
  }
  EXPECT_EQ(budget->InUse(), 0u);
}

// A streamed body whose bytes find no room in the budget waits for room instead of taking more:
// a whole body fills the budget while the stream's handler has read all that came, the rest of
// the stream stays unread (its answer waits, the budget is not exceeded), and once the whole body
// is answered the stream goes on to its end.
TEST(BodyBudgets, AStreamedBodyWaitsForRoomInTheBudget) {
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  std::atomic<int> holding{0};
  Router router;
  RouteHoldingBodies(router, gate, holding);
  StreamOutcome out;
  router.POST("/stream", StreamedBody(HashBody(out)));
  auto budget = std::make_shared<BodyBudget>(1u << 20);
  ServerOptions opt;
  opt.body_budget = budget;
  opt.max_body_bytes = 8u << 20;
  opt.stream_buffer_bytes = 256 * 1024;
  TestServer srv(router, opt);

  const uint64_t n = 1u << 20;
  std::string body;
  for (uint64_t i = 0; i < n; ++i) body += PatternByte(i);
  Conn stream(srv.port());
  ASSERT_TRUE(stream.Send(PostHead("/stream", n) + body.substr(0, 10 * 1024)));
  for (int i = 0; i < 500 && budget->InUse() != 0; ++i) std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(budget->InUse(), 0u) << "the handler has read what came";

  // The whole body takes all of the budget.
  const size_t held = (1u << 20) - 32 * 1024;
  Conn first(srv.port());
  ASSERT_TRUE(first.Send(PostHead("/hold", held) + std::string(held, 'a')));
  for (int i = 0; i < 500 && holding == 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(holding, 1);

  auto sent = std::async(std::launch::async, [&] { return stream.Send(std::string_view(body).substr(10 * 1024)); });
  EXPECT_EQ(out.Next(500ms), "nothing");
  EXPECT_LE(budget->InUse(), budget->Limit());
  release.set_value();
  EXPECT_EQ(first.ReadResponse(false, 30s).body, std::to_string(held));
  EXPECT_TRUE(sent.get());
  auto r = stream.ReadResponse(false, 30s);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, std::to_string(n) + " " + std::to_string(PatternHash(n)));
  EXPECT_EQ(out.Next(), r.body);
  for (int i = 0; i < 300 && budget->InUse() != 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(budget->InUse(), 0u);
}

// Request heads in memory count against the budget bodies do: clients that send large heads and
// never end them (or end them and never send the body announced) hold at most the budget between
// them, whatever their number; a head that finds no room is answered 503 and its connection
// closed, and the room comes back when the connections end. A head of many short fields counts
// what its fields take in memory, far more than its bytes. Ordinary requests are served
// throughout: a head's first few KiB are not counted.
TEST(BodyBudgets, RequestHeadsStayWithinTheBudgetAndTheRestGet503) {
  Router router;
  router.GET("/ping", Text("pong"));
  router.POST("/size", [](ResponseWriter& w, Request& r) { (void)w.Write(std::to_string(r.body.size())); });
  auto budget = std::make_shared<BodyBudget>(1u << 20);
  ServerOptions opt;
  opt.body_budget = budget;
  TestServer srv(router, opt);
  std::atomic<bool> done{false};
  std::atomic<size_t> peak{0};
  std::thread watch([&] {
    while (!done) {
      size_t now = budget->InUse();
      size_t p = peak.load();
      while (now > p && !peak.compare_exchange_weak(p, now)) {
      }
      std::this_thread::sleep_for(1ms);
    }
  });

  std::string long_lines;  // about 320 KB in lines of 8 KB
  for (int i = 0; i < 40; ++i) long_lines += "X-Fill-" + std::to_string(i) + ": " + std::string(8000, 'a') + "\r\n";
  std::string short_fields;  // 160 KB in 40,000 fields
  for (int i = 0; i < 40000; ++i) short_fields += "a:\r\n";
  struct Case {
    std::string name;
    std::string head;
    size_t least_held;  // connections whose head fits, sent one after another
  };
  for (const Case& c : std::vector<Case>{
           {"unfinished, long lines", "GET /ping HTTP/1.1\r\nHost: t\r\n" + long_lines, 2},
           {"unfinished, short fields", "GET /ping HTTP/1.1\r\nHost: t\r\n" + short_fields, 0},
           {"whole, its body not sent", PostHead("/size", 10, long_lines), 2},
       }) {
    SCOPED_TRACE(c.name);
    std::vector<std::unique_ptr<Conn>> held;
    size_t refused = 0;
    for (int i = 0; i < 6; ++i) {
      auto conn = std::make_unique<Conn>(srv.port());
      ASSERT_TRUE(conn->Send(c.head));
      bool closed = false;
      std::string got = conn->ReadSome(500ms, &closed);
      if (got.empty() && !closed) {
        held.push_back(std::move(conn));
        continue;
      }
      EXPECT_TRUE(got.starts_with("HTTP/1.1 503 Service Unavailable\r\n")) << got;
      EXPECT_NE(got.find("\r\nRetry-After: 1\r\n"), std::string::npos) << got;
      EXPECT_TRUE(conn->WaitClosed(3s));
      ++refused;
    }
    EXPECT_GE(held.size(), c.least_held);
    EXPECT_GE(refused, 1u);
    EXPECT_LE(peak.load(), budget->Limit());
    // The budget is full; an ordinary request, and an ordinary body, still pass.
    EXPECT_EQ(RoundTrip(srv.port(), Get("/ping", "User-Agent: " + std::string(2000, 'u') + "\r\n")).body, "pong");
    EXPECT_EQ(RoundTrip(srv.port(), PostHead("/size", 3) + "abc").body, "3");
    held.clear();
    for (int i = 0; i < 300 && budget->InUse() != 0; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(budget->InUse(), 0u);
  }
  done = true;
  watch.join();
  // With the room back, a large head that ends is served, and gives its room back.
  EXPECT_EQ(RoundTrip(srv.port(), Get("/ping", long_lines)).body, "pong");
  for (int i = 0; i < 300 && budget->InUse() != 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(budget->InUse(), 0u);
}

// A request the router finds no route for (404), or none for its method (405), is answered from
// its head: its body is not read, so a large one announced and left hanging holds none of the
// budget, and the answer comes at once; the connection closes after it. Answers set for the
// router do the same unless they take the body as a stream (a proxy's).
TEST(BodyBudgets, AnUnroutedRequestIsAnsweredWithoutItsBody) {
  auto budget = std::make_shared<BodyBudget>(256u << 20);
  ServerOptions opt;
  opt.body_budget = budget;
  opt.max_body_bytes = 64u << 20;
  Router plain;
  plain.GET("/only-get", Text("got"));
  TestServer plain_srv(plain, opt);
  Router custom;
  custom.GET("/only-get", Text("got"));
  custom.SetNotFound([](ResponseWriter& w, Request&) { WriteErrorText(w, "no such page", StatusNotFound); });
  custom.SetMethodNotAllowed(Blocking([](ResponseWriter& w, Request&) { WriteErrorText(w, "no such method", 405); }));
  TestServer custom_srv(custom, opt);

  struct Case {
    std::string name;
    uint16_t port;
    std::string path;
    int status;
    std::string body;
  };
  for (const Case& c : std::vector<Case>{
           {"404", plain_srv.port(), "/nowhere", 404, "404 page not found\n"},
           {"405", plain_srv.port(), "/only-get", 405, "Method Not Allowed\n"},
           {"404 set", custom_srv.port(), "/nowhere", 404, "no such page\n"},
           {"405 set", custom_srv.port(), "/only-get", 405, "no such method\n"},
       }) {
    SCOPED_TRACE(c.name);
    // 64 MB announced, 2 MB of it sent, the rest never.
    Conn conn(c.port);
    ASSERT_TRUE(conn.Send(PostHead(c.path, 64u << 20) + std::string(2u << 20, 'x')));
    testing::Response r;
    EXPECT_NO_THROW(r = conn.ReadResponse(false, 3s));
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(r.Get("connection"), "close");
    EXPECT_EQ(budget->InUse(), 0u);
    EXPECT_TRUE(conn.WaitClosed(5s));
    // Without a body the connection stays for the next request.
    Conn keep(c.port);
    ASSERT_TRUE(keep.Send(PostHead(c.path, 0) + Get("/only-get")));
    EXPECT_EQ(keep.ReadResponse().status, c.status);
    EXPECT_EQ(keep.ReadResponse().body, "got");
  }
  EXPECT_EQ(budget->InUse(), 0u);
}

}  // namespace
}  // namespace zc::http
