// The writer's REST frame and the shared middleware, served on loopback.
#include "data/writer/rest/rest.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "common/http/test_client.h"
#include "common/signals.h"
#include "data/logger/logger.h"
#include "data/middleware/middleware.h"

namespace zc::data::writer::rest {
namespace {

// Runs a router on a real loopback server for as long as the object lives, with Serve on a thread
// of its own, so a test talks to it over a socket as a client would.
class Served {
 public:
  // Port 0 lets the kernel pick a free port, which Get reads back from server_.Port().
  explicit Served(const http::Router& router) : server_(router, {.addr = "127.0.0.1:0", .event_loops = 1}) {
    // Listening happens here and not on the thread, so the port is bound before the constructor
    // returns and a Get right after it finds a listener.
    EXPECT_FALSE(server_.Listen());
    thread_ = std::thread([this] { (void)server_.Serve(); });
  }
  ~Served() {
    // Close comes first because it is what makes Serve return; joining before it would wait
    // forever, and leaving the thread unjoined would end the process.
    server_.Close();
    thread_.join();
  }
  // Each line in headers must end with its own CR LF, since the text is put straight before the
  // Connection line. Every call is one request on a connection of its own.
  http::testing::Response Get(std::string_view target, std::string_view headers = "") {
    return http::testing::RoundTrip(server_.Port(), "GET " + std::string(target) + " HTTP/1.1\r\nHost: t\r\n" +
                                                        std::string(headers) + "Connection: close\r\n\r\n");
  }

 private:
  http::Server server_;
  std::thread thread_;
};

// The members are initialised in the order they are declared, and each needs the ones above it:
// req registers with registry, and router is built from req. With show set the handler serves its
// OpenAPI document; without it that path answers 404.
struct Frame {
  std::shared_ptr<metrics::Registry> registry = std::make_shared<metrics::Registry>();
  std::shared_ptr<middleware::MetricsRegistry> req = std::make_shared<middleware::MetricsRegistry>(registry, "writer");
  std::shared_ptr<http::Router> router;
  explicit Frame(bool show) : router(NewHandler(req, req->Handler(), show)) {}
};

TEST(WriterREST, CommonRoutes) {
  Frame f(false);
  Served s(*f.router);
  auto version = s.Get("/api/v1/zd-writer/");
  EXPECT_EQ(version.status, 200);
  EXPECT_EQ(version.Get("content-type"), "application/json");
  EXPECT_TRUE(version.body.starts_with(R"({"branch":)")) << version.body;
  auto beat = s.Get("/api/v1/zd-writer/heartbeat");
  EXPECT_EQ(beat.status, 200);
  EXPECT_EQ(beat.body, "");
  auto spec = s.Get("/api/v1/zd-writer/openapi-spec");
  EXPECT_EQ(spec.status, 404);
  EXPECT_EQ(spec.body, "");
  EXPECT_FALSE(spec.Has("content-type"));
  EXPECT_EQ(s.Get("/api/v1/zd-writer/nothing").status, 404);
  // The counts below depend on the requests made so far: version and heartbeat make two of 200,
  // the spec and the unknown path two of 404. The metrics request is not in its own answer.
  // Another Get above this line changes the expected numbers.
  auto m = s.Get("/api/v1/zd-writer/metrics");
  EXPECT_EQ(m.status, 200);
  EXPECT_NE(m.body.find("writer_http_requests_total{status=\"200\"} 2"), std::string::npos) << m.body;
  EXPECT_NE(m.body.find("writer_http_requests_total{status=\"404\"} 2"), std::string::npos) << m.body;
  EXPECT_NE(m.body.find("writer_process_resident_memory_bytes"), std::string::npos);
  EXPECT_NE(m.body.find("writer_http_request_duration_seconds_bucket{status=\"200\",le=\"0.005\"}"), std::string::npos);
}

TEST(WriterREST, DocumentWhenAsked) {
  Frame f(true);
  Served s(*f.router);
  auto spec = s.Get("/api/v1/zd-writer/openapi-spec");
  EXPECT_EQ(spec.status, 200);
  EXPECT_NE(spec.body.find("\"title\":\"ZarnexData Writer\""), std::string::npos) << spec.body;
}

TEST(WriterREST, NeverServedFrameShutsDownQuietly) {
  Frame f(false);
  Server srv(f.router, kPort);
  // Stopping twice is no error, even for a frame that was never served.
  EXPECT_FALSE(srv.Shutdown());
  EXPECT_FALSE(srv.Shutdown());
  EXPECT_TRUE(srv.ShuttingDown());
  EXPECT_FALSE(srv.Serve());  // a frame told to stop never opens its port
}

// The process log's lines as "<service>: <message>".
class Lines final : public logger::Hook {
 public:
  // A message without a service field is kept with an empty service, as ": message", which is the
  // form the test below waits for in the "Serving" lines. The field has to hold a string, or
  // std::get throws. Frames log from several threads, so the list is touched only under the lock.
  Error Fire(log::Level, std::string_view msg, const std::vector<log::Field>& fields,
             std::chrono::system_clock::time_point) override {
    std::string service;
    for (const auto& f : fields) {
      if (f.key == "service") service = std::get<std::string>(f.value);
    }
    std::lock_guard lock(mu_);
    lines_.push_back(service + ": " + std::string(msg));
    return {};
  }
  // Matches whole lines, service prefix included, not parts of them.
  size_t Count(std::string_view line) {
    std::lock_guard lock(mu_);
    return static_cast<size_t>(std::count(lines_.begin(), lines_.end(), line));
  }
  // Polls every 50 ms up to 1200 times, so it gives up after about 60 seconds. The lock is held
  // only inside Count, which lets Fire add lines between two looks.
  bool WaitFor(std::string_view line, size_t n = 1) {
    for (int i = 0; i < 1200; ++i) {
      if (Count(line) >= n) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// A served frame watches the interrupt and terminate signals itself: the first stops it (once),
// a later one is only said; a frame told not to watch keeps serving.
TEST(ServiceFrame, ASignalStopsItAndALaterOneIsOnlySaid) {
  zc::BlockTerminationSignals();  // before any thread: only the signal thread takes them
  auto lines = std::make_shared<Lines>();
  logger::Init("info", {lines});
  Frame f(false);
  data::rest::Server watching(f.router, 0, "query");
  data::rest::Server plain(f.router, 0, "scheduler");
  plain.WatchSignals(false);
  ASSERT_FALSE(watching.Listen());
  ASSERT_FALSE(plain.Listen());
  std::thread serving([&] { EXPECT_FALSE(watching.Serve()); });
  std::thread serving_plain([&] { EXPECT_FALSE(plain.Serve()); });
  // Both frames must be serving before a signal is sent, so that it meets running frames.
  ASSERT_TRUE(lines->WaitFor(": Serving zarnex data query at http://" + watching.Addr()));
  ASSERT_TRUE(lines->WaitFor(": Serving zarnex data scheduler at http://" + plain.Addr()));

  ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
  serving.join();  // Serve has ended: the frame stopped on the signal alone
  EXPECT_TRUE(watching.ShuttingDown());
  EXPECT_EQ(lines->Count("query: Shutting down... "), 1u);
  EXPECT_EQ(lines->Count("query: Server already shutting down"), 0u);
  ASSERT_EQ(::kill(::getpid(), SIGINT), 0);
  ASSERT_TRUE(lines->WaitFor("query: Server already shutting down"));
  ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
  // Two are awaited because the interrupt above already left one such line; waiting for one would
  // return at once and prove nothing about this signal.
  ASSERT_TRUE(lines->WaitFor("query: Server already shutting down", 2));
  EXPECT_EQ(lines->Count("query: Shutting down... "), 1u);

  // The plain frame took none of them: it still answers, and stops when told.
  EXPECT_FALSE(plain.ShuttingDown());
  auto port = plain.Addr().substr(plain.Addr().rfind(':') + 1);
  auto beat = http::testing::RoundTrip(static_cast<uint16_t>(std::stoi(port)),
                                       "GET /api/v1/zd-writer/heartbeat HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(beat.status, 200);
  EXPECT_FALSE(plain.ShutdownAndWait());
  serving_plain.join();
  // Counted after the frame was stopped by call, so neither the signals nor ShutdownAndWait wrote
  // this line for it.
  EXPECT_EQ(lines->Count("scheduler: Shutting down... "), 0u);
  // Takes the hook out of the process-wide log and raises the level again, so later tests do not
  // write into this test's lines.
  logger::Init("warning", {});
}

TEST(Middleware, RecoveryRequestIDAndMetrics) {
  auto registry = std::make_shared<metrics::Registry>();
  auto req = std::make_shared<middleware::MetricsRegistry>(registry, "query");
  http::Router router;
  router.Use([req](http::Handler next) { return middleware::Chain(req, std::move(next)); });
  // Declared before the server so that it outlives the serving thread, whose handler writes to it.
  std::string seen_id;
  router.GET("/boom", [](http::ResponseWriter&, http::Request&) { throw std::runtime_error("boom"); });
  router.GET("/id", [&](http::ResponseWriter& w, http::Request& r) {
    seen_id = middleware::GetXRequestIDFromCtx(r.ctx);
    (void)w.Write("body without a status");
  });
  Served s(router);
  EXPECT_EQ(s.Get("/boom?secret=1").status, 500);
  EXPECT_EQ(s.Get("/id").status, 200);
  // The ID has the text form of a version 4 UUID: 36 characters, with the version digit at index
  // 14, after 8 + 1 + 4 + 1 characters.
  EXPECT_EQ(seen_id.size(), 36u);
  EXPECT_EQ(seen_id[14], '4');
  auto text = registry->Exposition();
  EXPECT_NE(text.find("query_http_requests_total{status=\"200\"} 1"), std::string::npos) << text;
  EXPECT_EQ(text.find("status=\"500\""), std::string::npos) << "a request that panicked is not counted";
}

TEST(Middleware, TokensAndContextValues) {
  struct Case {
    const char* header;
    const char* want;
  } cases[] = {{"Bearer abc", "abc"}, {"Bearer ", ""}, {"bearer abc", "invalid auth header"},
               {"Basic x", "invalid auth header"}, {"", "empty auth header"}};
  for (const auto& c : cases) {
    http::Request r;
    // The empty row sets no header at all, so it covers a request without Authorization.
    if (*c.header) r.header.Set("Authorization", c.header);
    auto t = middleware::GetJWTFromRequest(r);
    // Token and error message are compared through the same column: "Bearer abc" yields the token
    // "abc", while "bearer abc" yields an error, as the scheme is matched by case.
    EXPECT_EQ(t ? *t : t.error().Message(), c.want) << c.header;
  }
  Context ctx;
  ctx = middleware::ContextWithDomainIDs(ctx, {3, 10, 42});
  ctx = middleware::ContextWithUserRerozID(ctx, 7);
  EXPECT_EQ(middleware::GetDomainIDsFromCtx(ctx), "3,10,42");
  EXPECT_EQ(middleware::GetUserRerozIDFromCtx(ctx), 7);
  EXPECT_EQ(ctx.Value("DomainIDs"), nullptr);  // not a plain text key
  // A value never put in the context reads as empty text.
  EXPECT_EQ(middleware::GetTeamIDFromCtx(ctx), "");
}

}  // namespace
}  // namespace zc::data::writer::rest

namespace zc::data::writer::rest {
namespace {

// The services' router reads the method in upper case and the path cleaned; a HEAD where only GET
// is routed is answered 405, as any other method the path has no route for.
TEST(WriterREST, PathsAreCleanedAndMethodsReadInUpperCase) {
  // The document is shown because some rows ask for /swagger.json and the docs page.
  Frame f(true);
  // Served::Get writes GET itself, so this test runs its own server and sends each row's method
  // and path as they stand.
  http::Server server(*f.router, {.addr = "127.0.0.1:0", .event_loops = 1});
  // A failure here returns from the test, which is harmless only while no thread has been started.
  // The loop below uses EXPECT for that reason: a failed row still reaches Close and join.
  ASSERT_FALSE(server.Listen());
  std::thread serving([&] { (void)server.Serve(); });
  const struct {
    const char* request;
    int status;
    const char* allow;
    const char* body;  // a part of it
  } cases[] = {
      {"GET /api/v1/zd-writer/heartbeat", 200, "", ""},
      {"GET /api/v1/zd-writer/heartbeat/", 200, "", ""},
      {"GET //api/v1/zd-writer//heartbeat", 200, "", ""},
      {"GET /api/v1/zd-writer/./heartbeat", 200, "", ""},
      {"GET /api/v1/zd-writer/metrics/../heartbeat", 200, "", ""},
      {"GET /../api/v1/zd-writer/heartbeat", 200, "", ""},
      {"GET /api/v1/zd-writer/%68eartbeat", 200, "", ""},
      {"get /api/v1/zd-writer/heartbeat", 200, "", ""},
      {"Get /api/v1/zd-writer/", 200, "", R"({"branch":)"},
      {"GET /api/v1/zd-writer", 200, "", R"({"branch":)"},
      {"GET /api/v1/zd-writer/docs/", 200, "", "<title>ZarnexData Writer</title>"},
      {"GET /swagger.json/", 200, "", "ZarnexData Writer"},
      // The document and its page answer whatever the method.
      {"POST /swagger.json", 200, "", "ZarnexData Writer"},
      {"delete /api/v1/zd-writer/docs", 200, "", "<title>ZarnexData Writer</title>"},
      {"HEAD /api/v1/zd-writer/heartbeat", 405, "GET", ""},
      {"OPTIONS /api/v1/zd-writer/heartbeat/", 405, "GET", "method OPTIONS is not allowed, but [GET] are"},
      {"GET /api/v1/zd-writer/heartbeat/x/..//", 200, "", ""},
      // Escapes are not dot segments, and the answer names the path as sent.
      {"GET /api/v1/zd-writer/x/%2e%2e/heartbeat", 404, "", "path /api/v1/zd-writer/x/%2e%2e/heartbeat was not found"},
      {"GET /api/v1/zd-writer/nothing/", 404, "", "path /api/v1/zd-writer/nothing/ was not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    const std::string req = c.request;
    // The last argument tells the client that the request is a HEAD, whose answer carries no body
    // whatever its headers say.
    auto r = http::testing::RoundTrip(server.Port(), req + " HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n",
                                      req.starts_with("HEAD "));
    EXPECT_EQ(r.status, c.status) << r.body;
    // Compared exactly, so an empty column demands that no Allow value is sent.
    EXPECT_EQ(r.Get("allow"), c.allow);
    // An empty column is found in any body and so checks nothing; the HEAD row therefore needs the
    // check of its own below.
    EXPECT_NE(r.body.find(c.body), std::string::npos) << r.body;
    if (req.starts_with("HEAD ")) EXPECT_EQ(r.body, "");
  }
  server.Close();
  serving.join();
}

}  // namespace
}  // namespace zc::data::writer::rest
