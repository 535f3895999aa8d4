/*
 * Sends real HTTP requests over loopback, and in places direct calls, through the logging
 * middleware and checks both the answer a client gets and the log lines left behind. Most tests
 * follow one path: an Env supplies a logger that writes into memory, a Fixture runs a server with
 * the middleware in front of a handler, RoundTrip sends a request, and the captured JSON lines are
 * read back by position. A request that passes the middleware logs a start line and a completion
 * line, with whatever the handler or a caught exception logs in between, so the expected counts
 * and indexes depend on that order. The masking and size helpers are also called directly with
 * tables of input and output. The client address trust rule is shared by the whole process, so the
 * test that changes it puts it back.
 */
#include "common/http/middleware.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <mutex>
#include <regex>
#include <thread>

#include "common/http/clientip.h"
#include "common/http/router.h"
#include "common/http/server.h"
#include "common/http/test_client.h"

namespace zc::http {
namespace {

using namespace std::chrono_literals;
using testing::Conn;
using testing::Get;
using testing::RoundTrip;

// Keeps log lines in memory for the tests. The mutex is needed because the server side writes
// lines outside the test's thread while the test reads or clears them.
class CaptureSink : public log::Sink {
 public:
  // The view is copied into a string of its own, since the logger's buffer need not outlive the
  // call.
  void Write(std::string_view line) override {
    std::lock_guard lock(mu_);
    lines_.emplace_back(line);
  }
  // Parses each stored line again on every call and returns copies, so a result taken earlier is
  // unaffected by a later Clear. A line that is not a JSON object makes the parse or as_object
  // throw, which fails the test: well-formed output is checked along the way.
  std::vector<boost::json::object> Lines() {
    std::lock_guard lock(mu_);
    std::vector<boost::json::object> out;
    for (const auto& l : lines_) out.push_back(boost::json::parse(l).as_object());
    return out;
  }
  void Clear() {
    std::lock_guard lock(mu_);
    lines_.clear();
  }
  // The bytes written so far.
  size_t Bytes() {
    std::lock_guard lock(mu_);
    size_t n = 0;
    for (const auto& l : lines_) n += l.size();
    return n;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// Makes fields of different types comparable as text: a JSON string comes back without its quotes,
// anything else in serialized form, so the number 202 becomes "202". A missing key gives
// "<absent>", which keeps it distinct from a field that is present but empty.
std::string Str(const boost::json::object& o, std::string_view key) {
  auto* v = o.if_contains(key);
  if (!v) return "<absent>";
  if (v->is_string()) return std::string(v->as_string());
  return boost::json::serialize(*v);
}

// A clock whose every Since answers the same duration.
class FixedClock : public timer {
 public:
  explicit FixedClock(std::chrono::nanoseconds took) : took_(took) {}
  // The epoch will do as a start time because Since ignores its argument.
  std::chrono::system_clock::time_point Now() const override { return std::chrono::system_clock::time_point{}; }
  std::chrono::nanoseconds Since(std::chrono::system_clock::time_point) const override { return took_; }

 private:
  std::chrono::nanoseconds took_;
};

// A server on loopback serving `handler` behind the middleware `mw`. The logs of the server
// itself are dropped; those of the middleware go to `sink`.
class Fixture {
 public:
  // Port 0 lets the system choose a free port. Listen runs before the thread starts, so port() can
  // be used as soon as the constructor returns. Handlers often capture a test's locals by
  // reference; those are declared before the Fixture, so the server is gone before they are.
  Fixture(Middleware mw, Handler handler) {
    ServerOptions opt;
    opt.addr = "127.0.0.1:0";
    opt.error_log = log::Logger(std::make_shared<CaptureSink>(), log::Level::Debug);
    server_ = std::make_unique<Server>(mw.Handler(std::move(handler)), opt);
    EXPECT_FALSE(server_->Listen());
    thread_ = std::thread([this] { (void)server_->Serve(); });
  }
  // Close has to come first: it makes Serve return, and without that the join would wait forever.
  // The join itself cannot be left out, since destroying a joinable std::thread ends the program.
  ~Fixture() {
    server_->Close();
    thread_.join();
  }
  uint16_t port() const { return server_->Port(); }

 private:
  std::unique_ptr<Server> server_;
  std::thread thread_;
};

// The logger's initializer uses sink, and members are initialized in declaration order, so sink
// must stay the first of the two.
struct Env {
  std::shared_ptr<CaptureSink> sink = std::make_shared<CaptureSink>();
  log::Logger logger{sink, log::Level::Debug};
};

// Throws from a known function a few calls deep, so the logged stack can be searched for its name.
// Inlining is turned off to give the function a frame of its own; a depth of 2 recurses twice and
// throws at 0.
[[gnu::noinline]] void ThrowerInHandler(int depth) {
  if (depth == 0) throw std::runtime_error("boom");
  ThrowerInHandler(depth - 1);
}

TEST(Middleware, NewMiddlewareDefaultsAndBlockedSwagger) {
  Env env;
  Middleware mw = NewMiddleware(env.logger);
  EXPECT_EQ(mw.RequestIDContextKey(), "requestID");
  EXPECT_TRUE(mw.LogStarting());
  EXPECT_TRUE(mw.ExcludeURLs().empty());
  EXPECT_EQ(mw.BlockURLs(), std::vector<std::string>{"/swagger.json"});

  // Atomic because the handler increments it outside the test's thread.
  std::atomic<int> calls{0};
  Fixture f(mw, [&](ResponseWriter& w, Request&) {
    ++calls;
    (void)w.Write("x");
  });
  // A blocked path is answered before the rest of the middleware runs: the 404 has no body and no
  // request id, the handler is not called, and not even a start line is logged.
  auto r = RoundTrip(f.port(), Get("/swagger.json"));
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "");
  EXPECT_FALSE(r.Has("x-request-id"));
  EXPECT_EQ(calls, 0);
  EXPECT_TRUE(env.sink->Lines().empty());
  // Only the exact path is blocked.
  EXPECT_EQ(RoundTrip(f.port(), Get("/swagger.json/")).status, 200);
}

TEST(Middleware, BypassPathsPassUntouched) {
  Env env;
  // Of the four paths, "/bad%zz" has a broken escape and "/x y" a bare blank, so two remain. The
  // empty last list replaces the default block list, which is why BlockURLs is empty here.
  Middleware mw = NewMiddlewareWithOptions(env.logger, "XRequestIDKey", {"/api/v1/about", "/bad%zz", "/x y", "/zc/v1/heartbeat/backend"}, {});
  // Paths that are not URL references are dropped.
  EXPECT_EQ(mw.ExcludeURLs(), (std::vector<std::string>{"/api/v1/about", "/zc/v1/heartbeat/backend"}));
  EXPECT_TRUE(mw.BlockURLs().empty());
  EXPECT_EQ(mw.RequestIDContextKey(), "XRequestIDKey");

  std::atomic<bool> had_id{false};
  Fixture f(mw, [&](ResponseWriter& w, Request& r) {
    // Records whether the middleware put an id in the context. Starting from false proves nothing
    // for the excluded paths alone; the last request, with its trailing slash, shows that the flag
    // does turn true.
    had_id = r.ctx.Value("XRequestIDKey") != nullptr;
    (void)w.Write("about");
  });
  for (const char* path : {"/api/v1/about", "/api/v1/about?x=1"}) {
    // The exclusion is compared without the query, so "?x=1" still matches. The id the client sent
    // is not echoed either, because an excluded request skips the id handling altogether.
    auto r = RoundTrip(f.port(), Get(path, "X-Request-Id: given\r\n"));
    EXPECT_EQ(r.body, "about");
    EXPECT_FALSE(r.Has("x-request-id")) << path;
    EXPECT_FALSE(had_id);
  }
  EXPECT_TRUE(env.sink->Lines().empty());
  // A trailing slash is another path: it passes the middleware.
  auto r = RoundTrip(f.port(), Get("/api/v1/about/"));
  EXPECT_TRUE(r.Has("x-request-id"));
  EXPECT_TRUE(had_id);
  EXPECT_EQ(env.sink->Lines().size(), 2u);
}

TEST(Middleware, RequestIDFromHeaderReachesContextLogsAndAnswer) {
  Env env;
  Middleware mw = NewMiddlewareWithOptions(env.logger, "XRequestIDKey", {}, {});
  // Filled in by the handler and read only after RoundTrip has returned the answer.
  std::string ctx_id, logger_field;
  Fixture f(mw, [&](ResponseWriter& w, Request& r) {
    if (auto* id = r.ctx.ValueAs<std::string>("XRequestIDKey")) ctx_id = *id;
    // The middleware leaves a logger in the context under "loggerKey" that already carries the id,
    // so a handler's own lines can be tied to the request without naming it again.
    if (auto* lg = r.ctx.ValueAs<log::Logger>("loggerKey")) {
      for (const auto& fld : lg->Fields()) {
        if (fld.key == "xRequestId") logger_field = std::get<std::string>(fld.value);
      }
      lg->Info("inside");
    }
    w.WriteHeader(StatusAccepted);
  });
  auto r = RoundTrip(f.port(), Get("/things?a=1", "X-Request-Id: abc\r\nX-Real-IP: 10.1.2.3\r\n"));
  EXPECT_EQ(r.status, 202);
  EXPECT_EQ(r.Get("x-request-id"), "abc");
  EXPECT_EQ(ctx_id, "abc");
  EXPECT_EQ(logger_field, "abc");

  auto lines = env.sink->Lines();
  // Start line, the handler's "inside", completion line, in that order; the indexes below rely on
  // it.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(Str(lines[0], "msg"), "started handling request");
  EXPECT_EQ(Str(lines[0], "level"), "debug");
  EXPECT_EQ(Str(lines[0], "xRequestId"), "abc");
  EXPECT_EQ(Str(lines[0], "request"), "/things?a=1");
  EXPECT_EQ(Str(lines[0], "method"), "GET");
  EXPECT_EQ(Str(lines[0], "remote"), "10.1.2.3");
  EXPECT_EQ(Str(lines[1], "msg"), "inside");
  EXPECT_EQ(Str(lines[1], "request"), "<absent>");  // the context logger has only the id
  EXPECT_EQ(Str(lines[2], "msg"), "completed handling request");
  EXPECT_EQ(Str(lines[2], "status"), "202");
  // The handler set a status but wrote no body.
  EXPECT_EQ(Str(lines[2], "size"), "0 Bytes");
  EXPECT_EQ(Str(lines[2], "xRequestId"), "abc");

  // Without X-Real-IP the peer's address is logged.
  env.sink->Clear();
  // A forwarding header with an empty value counts as none. The client's port differs from run to
  // run, so only the address and colon are compared: rfind with position 0 is a test for a prefix.
  RoundTrip(f.port(), Get("/", "X-Real-IP: \r\n"));
  EXPECT_EQ(Str(env.sink->Lines().at(0), "remote").rfind("127.0.0.1:", 0), 0u);
}

// The "remote" field follows the one trusted-proxy rule: forwarding headers count only from a
// trusted proxy; otherwise the connection's own address (with its port) is logged.
TEST(Middleware, RemoteFieldBelievesOnlyTrustedProxies) {
  Env env;
  Middleware mw = NewMiddleware(env.logger);
  struct Case {
    const char* peer;
    const char* headers;  // "Name: value" lines
    const char* want;
  };
  const Case cases[] = {
      {"203.0.113.5:4100", "X-Real-IP: 1.2.3.4", "203.0.113.5:4100"},
      {"203.0.113.5:4100", "X-Forwarded-For: 1.2.3.4", "203.0.113.5:4100"},
      {"[2001:db8::5]:4100", "X-Real-IP: 1.2.3.4", "[2001:db8::5]:4100"},
      {"127.0.0.1:4100", "X-Real-IP: 1.2.3.4", "1.2.3.4"},
      {"127.0.0.1:4100", "X-Forwarded-For: 198.51.100.7, 127.0.0.1", "198.51.100.7"},
      {"10.0.0.2:4100", "X-Forwarded-For: 198.51.100.7\nX-Real-IP: 1.2.3.4", "10.0.0.2:4100"},
      {"[::1]:4100", "X-Forwarded-For: 198.51.100.8\nX-Forwarded-For: 198.51.100.9", "198.51.100.9"},
      {"127.0.0.1:4100", "X-Real-IP: not-an-address", "127.0.0.1:4100"},
      {"127.0.0.1:4100", "", "127.0.0.1:4100"},
  };
  for (const auto& c : cases) {
    env.sink->Clear();
    // The request is built by hand and served without a connection, since a loopback client could
    // not pose as a peer such as 203.0.113.5.
    Request r;
    r.method = "GET";
    r.target = r.path = "/";
    r.remote_addr = c.peer;
    std::string_view headers = c.headers;
    while (!headers.empty()) {
      std::string_view line = headers.substr(0, headers.find('\n'));
      headers.remove_prefix(std::min(headers.size(), line.size() + 1));
      r.header.Add(line.substr(0, line.find(':')), line.substr(line.find(':') + 2));
    }
    ResponseRecorder w;
    mw.ServeHTTP(w, r, [](ResponseWriter&, Request&) {});
    auto lines = env.sink->Lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(Str(lines[0], "remote"), c.want) << c.peer << " " << c.headers;
  }

  // A server whose rule trusts no peer, over a real connection from loopback.
  SetClientIPTrust({.loopback = false, .link_local = false, .private_net = false, .ranges = {}});
  {
    // The inner block ends the server before the trust rule is put back below, so its request is
    // judged under the strict rule.
    Fixture f(mw, [](ResponseWriter&, Request&) {});
    env.sink->Clear();
    RoundTrip(f.port(), Get("/", "X-Real-IP: 1.2.3.4\r\nX-Forwarded-For: 1.2.3.4\r\n"));
    EXPECT_EQ(Str(env.sink->Lines().at(0), "remote").rfind("127.0.0.1:", 0), 0u);
  }
  // Back to the default rule; otherwise later tests in the same process that send X-Real-IP from
  // loopback would see the peer's address instead.
  SetClientIPTrust({});
}

TEST(Middleware, FreshIDsAreTwentyBase32HexCharacters) {
  Env env;
  Fixture f(NewMiddleware(env.logger), [](ResponseWriter&, Request&) {});
  const std::regex form("^[0-9a-v]{20}$");
  std::string a = RoundTrip(f.port(), Get("/")).Get("x-request-id");
  std::string b = RoundTrip(f.port(), Get("/", "X-Request-Id: \r\n")).Get("x-request-id");  // empty: a new one
  EXPECT_TRUE(std::regex_match(a, form)) << a;
  EXPECT_TRUE(std::regex_match(b, form)) << b;
  EXPECT_NE(a, b);
  // The id logged is the one answered.
  EXPECT_EQ(Str(env.sink->Lines().at(0), "xRequestId"), a);
}

TEST(Middleware, StatusZeroSizeAndTookOfAnAnswerWithoutWriteHeader) {
  Env env;
  Middleware mw = NewMiddleware(env.logger).WithClock(std::make_shared<FixedClock>(1500us));
  Fixture f(mw, [](ResponseWriter& w, Request&) {
    (void)w.Write(std::string(1500, 'x'));
    (void)w.Write("12345");
  });
  auto r = RoundTrip(f.port(), Get("/"));
  EXPECT_EQ(r.status, 200);
  auto lines = env.sink->Lines();
  ASSERT_EQ(lines.size(), 2u);
  // The log has what the handler set explicitly, which is nothing, while the client got the
  // implied 200.
  EXPECT_EQ(Str(lines[1], "status"), "0");
  EXPECT_EQ(Str(lines[1], "took"), "1.5ms");
  // 1500 + 5 = 1505 bytes over two writes are added up, and 1505 / 1024 is cut down to 1.
  EXPECT_EQ(Str(lines[1], "size"), "1 KBytes");
}

TEST(Middleware, ExceptionBecomesJSON500WithLogLines) {
  Env env;
  Router router;
  router.GET("/throw", [](ResponseWriter&, Request&) { ThrowerInHandler(2); });
  router.GET("/late", [](ResponseWriter& w, Request&) {
    w.WriteHeader(StatusCreated);
    (void)w.Write("partial");
    // Thrown once the status and part of the body have been written, so the middleware can no
    // longer change the status to 500.
    throw std::logic_error("late");
  });
  router.GET("/int", [](ResponseWriter&, Request&) { throw 7; });
  router.GET("/ok", [](ResponseWriter& w, Request&) { (void)w.Write("ok"); });
  Fixture f(NewMiddleware(env.logger), router.AsHandler());

  Conn c(f.port());
  c.Send(Get("/throw", "X-Request-Id: p1\r\n"));
  auto r = c.ReadResponse();
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "{\"Message\":\"internal.server.error\"}\n");
  EXPECT_EQ(r.Get("content-type"), "application/json; charset=utf-8");
  EXPECT_EQ(r.Get("x-request-id"), "p1");
  // The middleware answered: the connection stays usable.
  c.Send(Get("/ok"));
  EXPECT_EQ(c.ReadResponse().body, "ok");

  auto lines = env.sink->Lines();
  // Three lines for "/throw" (start, panic, completion) and two for "/ok".
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(Str(lines[1], "msg"), "panic while serving request");
  EXPECT_EQ(Str(lines[1], "level"), "error");
  EXPECT_EQ(Str(lines[1], "err"), "boom");
  ASSERT_TRUE(lines[1].at("stack").is_array());
  const auto& stack = lines[1].at("stack").as_array();
  ASSERT_FALSE(stack.empty());
  // The frame is looked for anywhere in the stack, since the frames of the throw machinery and of
  // the middleware around it are no fixed number.
  bool thrower_seen = false;
  for (const auto& fr : stack) {
    const auto& o = fr.as_object();
    EXPECT_TRUE(o.contains("file") && o.contains("line") && o.contains("function"));
    if (Str(o, "function").find("ThrowerInHandler") != std::string::npos) thrower_seen = true;
  }
  EXPECT_TRUE(thrower_seen) << boost::json::serialize(stack);
  EXPECT_EQ(Str(lines[2], "msg"), "completed handling request");
  EXPECT_EQ(Str(lines[2], "status"), "500");
  // The size is that of the error body the middleware wrote: 35 bytes of JSON and the newline.
  EXPECT_EQ(Str(lines[2], "size"), "36 Bytes");

  // After the answer started, its status stays; the log says 500.
  env.sink->Clear();
  auto late = RoundTrip(f.port(), Get("/late"));
  EXPECT_EQ(late.status, 201);
  // The error JSON is appended to what the handler had already written, so a client can receive a
  // 201 whose body ends in an error message.
  EXPECT_EQ(late.body, "partial{\"Message\":\"internal.server.error\"}\n");
  auto late_lines = env.sink->Lines();
  ASSERT_EQ(late_lines.size(), 3u);
  EXPECT_EQ(Str(late_lines[1], "err"), "late");
  EXPECT_EQ(Str(late_lines[2], "status"), "500");

  // Anything thrown is caught.
  env.sink->Clear();
  EXPECT_EQ(RoundTrip(f.port(), Get("/int")).status, 500);
  // An int carries no message, so a fixed text stands in for it. Index 1 is the panic line,
  // between start and completion.
  EXPECT_EQ(Str(env.sink->Lines().at(1), "err"), "unknown exception");
}

TEST(Middleware, CredentialsInTheQueryAreMaskedInTheAccessLog) {
  Env env;
  Fixture f(NewMiddleware(env.logger), [](ResponseWriter&, Request&) {});
  RoundTrip(f.port(), Get("/v?authToken=s3cret&a=1&token=t0k&other=token"));
  auto lines = env.sink->Lines();
  ASSERT_EQ(lines.size(), 2u);
  for (const auto& l : lines) {
    // Names are matched, not values: "other=token" stays as it is although its value reads like a
    // masked name.
    EXPECT_EQ(Str(l, "request"), "/v?authToken=***&a=1&token=***&other=token");
  }

  // Each credential the logs must never show, one at a time, as the access log writes it.
  for (const char* name : {"authToken", "token", "uploaderSign", "sign", "password", "SIGN", "pass%77ord"}) {
    // Cleared for each name so that the loop below sees this request's lines alone. "pass%77ord"
    // is "password" with the w escaped: the name is recognised, yet logged as it was sent.
    env.sink->Clear();
    RoundTrip(f.port(), Get(fmt::format("/v?a=1&{}=SECRET&b=2", name)));
    for (const auto& l : env.sink->Lines()) {
      EXPECT_EQ(Str(l, "request"), fmt::format("/v?a=1&{}=***&b=2", name));
    }
  }
  env.sink->Clear();
  RoundTrip(f.port(), Get("/api/v3/streaming/keys/SECRET?name=x"));
  EXPECT_EQ(Str(env.sink->Lines().at(0), "request"), "/api/v3/streaming/keys/***?name=x");
  // A client that joins its base and the path with a slip sends its real key all the same: no
  // line of the request names it.
  for (const char* slip : {"/api/v3/streaming/keys//SECRET", "/api/v3/Streaming/keys/SECRET",
                           "/api/v3/streaming/./keys/SECRET", "/api/v3/streaming%2Fkeys%2FSECRET"}) {
    env.sink->Clear();
    RoundTrip(f.port(), Get(slip));
    // Without this an empty log would pass the loop below unchecked. The loop searches the whole
    // serialized line, so the key may not turn up in another field either.
    ASSERT_FALSE(env.sink->Lines().empty()) << slip;
    for (const auto& l : env.sink->Lines()) EXPECT_EQ(boost::json::serialize(l).find("SECRET"), std::string::npos) << slip;
  }
  env.sink->Clear();

  struct Case {
    std::string in, out;
  };
  // The path is compared in resolved form but printed as received, with the key alone replaced. So
  // "/streaming/x/../keys/k1" is masked, because ".." cancels "x", while "/streaming/keys/../k1"
  // comes down to "/streaming/k1" and is left alone. The mask runs to the next literal slash, '?'
  // or '#': in "/streaming%2fkeys%2Fk1%2Fmore/x" it takes "k1%2Fmore" and leaves "/x". "%2E" is a
  // dot, so "keys%2Ek1" is one name, "keys.k1", and no key follows it.
  for (const auto& tc : std::vector<Case>{
           {"/p", "/p"},
           {"/p?", "/p?"},
           {"/p?token=", "/p?token=***"},
           {"/p?token", "/p?token"},                        // no value to hide
           {"/p?TOKEN=a&AuthToken=b", "/p?TOKEN=***&AuthToken=***"},
           {"/p?auth%54oken=a", "/p?auth%54oken=***"},    // escaped names are recognised
           {"/p?x=1&&token=a#frag", "/p?x=1&&token=***#frag"},
           {"/p?tokens=a&mytoken=b", "/p?tokens=a&mytoken=b"},
           {"/p?signature=a&passwords=b", "/p?signature=a&passwords=b"},
           {"/streaming/keys/k1", "/streaming/keys/***"},
           {"/streaming/keys/k1/", "/streaming/keys/***/"},
           {"/a/streaming/keys/k%2F1#f", "/a/streaming/keys/***#f"},
           {"/streaming/keys/", "/streaming/keys/"},
           {"/streaming/keys", "/streaming/keys"},
           {"/streaming/keyset/k1", "/streaming/keyset/k1"},
           {"/x/streaming/keys/a/streaming/keys/b?sign=s", "/x/streaming/keys/***/streaming/keys/***?sign=***"},
           // The router undoes escapes in a path's segments, so escaped letters name the same route.
           {"/streaming/%6Beys/k1", "/streaming/%6Beys/***"},
           {"/%73treaming/keys/k1?x=1", "/%73treaming/keys/***?x=1"},
           {"//streaming/keys/k1", "//streaming/keys/***"},
           // A path slightly off still carries a real key: letter case, empty and "." names, ".."
           // and escaped slashes do not hide it.
           {"/STREAMING/keys/k1", "/STREAMING/keys/***"},
           {"/api/Streaming/Keys/k1?name=x", "/api/Streaming/Keys/***?name=x"},
           {"/streaming/keys//k1", "/streaming/keys//***"},
           {"/streaming//keys/k1/", "/streaming//keys/***/"},
           {"/streaming/./keys/k1", "/streaming/./keys/***"},
           {"/streaming/keys/./k1", "/streaming/keys/./***"},
           {"/streaming/keys/%2E/k1", "/streaming/keys/%2E/***"},
           {"/streaming/x/../keys/k1", "/streaming/x/../keys/***"},
           {"/streaming/keys/../keys/k1", "/streaming/keys/../keys/***"},
           {"/streaming/keys%2Fk1", "/streaming/keys%2F***"},
           {"/streaming%2fkeys%2Fk1%2Fmore/x", "/streaming%2fkeys%2F***/x"},
           {"/streaming%2Fkeys/k1", "/streaming%2Fkeys/***"},
           {"/streaming/keys/%2F/k1", "/streaming/keys/%2F/***"},
           {"/streaming/%4B%45%59%53/k1", "/streaming/%4B%45%59%53/***"},
           // Nothing else is taken for a key.
           {"/streaming/keys/..", "/streaming/keys/.."},
           {"/streaming/x/keys/k1", "/streaming/x/keys/k1"},
           {"/streaming/keys/../k1", "/streaming/keys/../k1"},
           {"/streamingkeys/k1", "/streamingkeys/k1"},
           {"/streaming/keys%2Ek1", "/streaming/keys%2Ek1"},
           {"/p#x?token=a", "/p#x?token=***"},
       }) {
    EXPECT_EQ(MaskRequestURI(tc.in), tc.out) << tc.in;
  }
  // A path alone, as the server's error lines and the traces take it (decoded, or as received),
  // has its key masked the same way.
  for (const auto& tc : std::vector<Case>{{"/api/v3/streaming/keys/K1", "/api/v3/streaming/keys/***"},
                                          {"/Streaming/keys//K1/x", "/Streaming/keys//***/x"},
                                          {"/streaming/keys/a b?c", "/streaming/keys/***"},
                                          {"/p?token=a", "/p?token=a"}}) {
    // Unlike MaskRequestURI, this takes '?' as an ordinary character of the path: in
    // "/streaming/keys/a b?c" it belongs to the key and is hidden with it, and "/p?token=a" has no
    // query to mask.
    EXPECT_EQ(LoggedPath(tc.in), tc.out) << tc.in;
  }
  // Masking comes before cutting: the 5000 byte key shrinks to "***", and nothing is left to cut.
  // A long path without a key is cut, and the note gives its full length.
  EXPECT_EQ(LoggedPath("/streaming/keys/" + std::string(5000, 'k')), "/streaming/keys/***");
  EXPECT_TRUE(LoggedPath(std::string(5000, 'p')).ends_with("...(cut, 5000 bytes in all)"));
}

// Lines of nginx's error log, which writes request lines, upstream URLs and referrers as they
// came: every word that reads as a target, a URL or the rest of a query is masked.
TEST(Middleware, CredentialsInAnotherProgramsLogLineAreMasked) {
  struct Case {
    std::string in, out;
  };
  // Text around the masked values must come back byte for byte, blanks and quotes included, as the
  // last row shows. In "/streaming/keys/K1=x&a=b" no '?' has begun a query, so the '=' and '&' are
  // part of the key and are hidden too. A file name with a blank in it is not mistaken for a
  // target with credentials.
  for (const auto& tc : std::vector<Case>{
           {R"(2027/01/02 15:00:00 [error] 7#7: *3 upstream prematurely closed connection while reading response header )"
            R"(from upstream, client: 127.0.0.1, server: , request: "GET /api/v1/uploader/file/k1?uploaderSign=S1 HTTP/1.1", )"
            R"(upstream: "http://127.0.0.1:8001/api/v1/uploader/file/k1?uploaderSign=S1", host: "h", )"
            R"(referrer: "http://h/share?token=T1&x=1")",
            R"(2027/01/02 15:00:00 [error] 7#7: *3 upstream prematurely closed connection while reading response header )"
            R"(from upstream, client: 127.0.0.1, server: , request: "GET /api/v1/uploader/file/k1?uploaderSign=*** HTTP/1.1", )"
            R"(upstream: "http://127.0.0.1:8001/api/v1/uploader/file/k1?uploaderSign=***", host: "h", )"
            R"(referrer: "http://h/share?token=***&x=1")"},
           // A quote of the client's own cuts the query: the rest of it is masked as well.
           {R"(request: "GET /f?a="&password=P1&b=2 HTTP/1.1")", R"(request: "GET /f?a="&password=***&b=2 HTTP/1.1")"},
           {R"(request: "GET /api/v3/streaming/keys/K1 HTTP/1.1")", R"(request: "GET /api/v3/streaming/keys/*** HTTP/1.1")"},
           {R"(open() "/srv/www/a b.txt" failed (2: No such file or directory))",
            R"(open() "/srv/www/a b.txt" failed (2: No such file or directory))"},
           {R"(request: "GET /streaming/keys/K1=x&a=b HTTP/1.1")", R"(request: "GET /streaming/keys/*** HTTP/1.1")"},
           {R"(request: "GET /f?a="/b&sign=S1 HTTP/1.1")", R"(request: "GET /f?a="/b&sign=*** HTTP/1.1")"},
           {"", ""},
           {"  \"\" sign=1 ", "  \"\" sign=*** "},
       }) {
    EXPECT_EQ(MaskLogLine(tc.in), tc.out) << tc.in;
  }
}

TEST(Middleware, PrettyBytesCount) {
  struct Case {
    uint64_t n;
    const char* text;
  };
  // Values on both sides of each unit's threshold. The division drops the remainder: 1048575 is
  // one byte short of a megabyte and still reads "1023 KBytes", and 5 * GB + 7 reads "5 GBytes".
  for (const auto& tc : std::vector<Case>{{0, "0 Bytes"},
                                          {1023, "1023 Bytes"},
                                          {1024, "1 KBytes"},
                                          {1048575, "1023 KBytes"},
                                          {1048576, "1 MBytes"},
                                          {1073741823, "1023 MBytes"},
                                          {1073741824, "1 GBytes"},
                                          {5 * GB + 7, "5 GBytes"}}) {
    EXPECT_EQ(prettyBytesCount(tc.n), tc.text) << tc.n;
  }
}

TEST(Middleware, DecoratorPassesFlushAndHijackThrough) {
  Env env;
  Router router;
  router.GET("/stream", [](ResponseWriter& w, Request&) {
    (void)w.Write("a");
    // Flushing between the writes sends the head before the body's length is known, which is why
    // the answer comes chunked.
    AsFlusher(w)->Flush();
    (void)w.Write("b");
  });
  router.GET("/hijack", [](ResponseWriter& w, Request&) {
    // After Hijack the handler owns the connection: the client sees the raw bytes with no status
    // line or headers before them.
    auto conn = AsHijacker(w)->Hijack();
    if (conn) (void)(*conn)->WriteAll("RAW");
  });
  Fixture f(NewMiddleware(env.logger), router.AsHandler());
  auto s = RoundTrip(f.port(), Get("/stream"));
  EXPECT_TRUE(s.chunked);
  EXPECT_EQ(s.body, "ab");

  Conn c(f.port());
  c.Send(Get("/hijack"));
  std::string got;
  // Raw bytes carry no length, so the end of the answer is known only by the connection closing.
  bool closed = false;
  while (!closed) got += c.ReadSome(2s, &closed);
  EXPECT_EQ(got, "RAW");

  // Over a writer without a connection, Hijack fails and Flush does nothing.
  ResponseRecorder rec;
  ResponseWriterDecorator d = NewResponseWriterDecorator(rec);
  EXPECT_EQ(d.Hijack().error(), ErrNotHijackable());
  (void)d.Write("xyz");
  d.Flush();
  // The recorder does support flushing, so the call reaches it through the decorator.
  EXPECT_TRUE(rec.Flushed());
  EXPECT_EQ(d.GetBodySize(), 3u);
  // The decorator counts the 3 bytes but reports no status until WriteHeader is called, the source
  // of the "0" in the completion line of a handler that only writes.
  EXPECT_EQ(d.GetStatusCode(), 0);
  d.WriteHeader(418);
  EXPECT_EQ(d.GetStatusCode(), 418);
  EXPECT_EQ(rec.Code(), 200);  // the recorder had its status from the first Write
}

// A client names a request's id only with a short token; any other X-Request-Id gets a fresh id,
// as a request without one does, and the request is served as usual. The answer and every log
// line carry the same id.
TEST(Middleware, OnlyAShortTokenIsTakenAsTheRequestID) {
  Env env;
  std::atomic<int> served{0};
  Fixture f(NewMiddleware(env.logger), [&](ResponseWriter& w, Request& r) {
    ++served;
    if (auto* lg = r.ctx.ValueAs<log::Logger>("loggerKey")) lg->Warn("request handle error");
    w.WriteHeader(StatusUnauthorized);
  });
  const std::regex fresh("^[0-9a-v]{20}$");
  struct Case {
    const char* name;
    std::string id;  // the field's value as sent
    bool kept;
  };
  // The ids kept consist of letters, digits and the characters '.', '_', ':' and '-', up to 128
  // bytes. Rows of 128 and 129 bytes pin the limit on both sides; the huge one is 1048576 - 1024 =
  // 1047552 bytes and still reaches the middleware.
  const Case cases[] = {
      {"short", "abc", true},
      {"a program's own", "cq1f4h2vvq3s73d2ml3g", true},
      {"nginx's", "9c4f0e1b2a3d4c5b6a7980f1e2d3c4b5", true},
      {"UUID", "0af76519-16cd-43dd-8448-eb211c80319c", true},
      {"every character allowed", "Az09._:-", true},
      {"the longest taken", std::string(128, 'k'), true},
      {"one too long", std::string(129, 'k'), false},
      {"near the head's limit", std::string((1 << 20) - 1024, 'W'), false},
      {"blank inside", "a b", false},
      {"double quote", "a\"b", false},
      {"backslash", "a\\b", false},
      {"slash", "a/b", false},
      {"tab inside", "a\tb", false},
      {"not ASCII", "r\xc3\xa9q", false},
      {"a byte above ASCII", "\xff\xfe", false},
      {"braces of JSON", "{\"level\":\"fatal\"}", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    env.sink->Clear();
    // The counter runs on through the cases, so each one compares with its value just before the
    // request.
    const int before = served;
    auto r = RoundTrip(f.port(), Get("/api/v3/zc-backend/me", "X-Request-Id: " + c.id + "\r\n"));
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(served, before + 1);
    const std::string answered = r.Get("x-request-id");
    if (c.kept) {
      EXPECT_EQ(answered, c.id);
    } else {
      EXPECT_TRUE(std::regex_match(answered, fresh)) << answered.substr(0, 80);
    }
    auto lines = env.sink->Lines();
    // Start, the handler's warning and completion. The warning comes through the context's logger,
    // so this also shows that a replaced id reaches the handler.
    ASSERT_EQ(lines.size(), 3u);
    for (const auto& l : lines) EXPECT_EQ(Str(l, "xRequestId"), answered) << Str(l, "msg");
    // Three lines with the longest accepted id need 3 x 128 = 384 bytes for it, which leaves room
    // for the other fields. A refused id of a megabyte would break the bound if any line quoted
    // it.
    EXPECT_LT(env.sink->Bytes(), 1200u);
  }

  // A field with a byte the head may not hold is no request: the frame refuses it before the
  // middleware, and nothing is logged.
  for (std::string bad : {std::string("a\0b", 3), std::string("a\rb")}) {
    env.sink->Clear();
    const int before = served;
    // The value with the zero byte was built with an explicit length of 3; from a plain literal
    // the string would have ended at "a" and been a valid id.
    auto r = RoundTrip(f.port(), Get("/", "X-Request-Id: " + bad + "\r\n"));
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(served, before);
    EXPECT_TRUE(env.sink->Lines().empty());
  }
}

// A request cannot make its log lines as long as its head: the target and the id are bounded,
// and a target cut says so.
TEST(Middleware, TheLogTakesABoundedShareOfAHugeRequest) {
  Env env;
  Fixture f(NewMiddleware(env.logger), [](ResponseWriter& w, Request&) { w.WriteHeader(StatusNotFound); });
  // Target, id and user agent come to about 800000 bytes together, below the megabyte or so that a
  // request head may take, so the request is served and not refused.
  const std::string path = "/api/v3/" + std::string(200000, 'p');
  const std::string query = "?authToken=s3cret&q=" + std::string(200000, 'q');
  auto r = RoundTrip(f.port(), Get(path + query, "X-Request-Id: " + std::string(200000, 'i') + "\r\nUser-Agent: " +
                                                      std::string(200000, 'u') + "\r\n"));
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.Get("x-request-id").size(), 20u);
  auto lines = env.sink->Lines();
  ASSERT_EQ(lines.size(), 2u);
  const std::string logged = Str(lines[0], "request");
  EXPECT_TRUE(logged.starts_with("/api/v3/ppp")) << logged.substr(0, 40);
  // The length in the note is counted after masking: 200008 + 200020 = 400028 bytes were sent,
  // "s3cret" (6) became "***" (3), and the log says 400025.
  EXPECT_TRUE(logged.ends_with("...(cut, " + std::to_string(path.size() + query.size() - 6 + 3) + " bytes in all)"))
      << logged.substr(logged.size() - 60);
  // The 40 bytes leave room for the note about the cut, here 29 bytes long.
  EXPECT_LE(logged.size(), kMostLoggedTargetBytes + 40);
  // Both lines repeat the target, hence twice the bound, with 1000 bytes for the remaining fields.
  EXPECT_LT(env.sink->Bytes(), 2 * kMostLoggedTargetBytes + 1000);

  // So is a method of a client's own making.
  env.sink->Clear();
  // Written out by hand because Get always sends the method GET.
  auto odd = RoundTrip(f.port(), std::string(100000, 'M') + " /x HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(odd.status, 404);
  ASSERT_EQ(env.sink->Lines().size(), 2u);
  EXPECT_TRUE(Str(env.sink->Lines().at(0), "method").ends_with("...(cut, 100000 bytes in all)"));
  EXPECT_LT(env.sink->Bytes(), 2 * kMostLoggedValueBytes + 1000);

  // A target within the bound is logged whole, credentials masked as ever.
  env.sink->Clear();
  // The text before the run of q is 22 bytes, so the target is 22 - 40 = 18 bytes short of the
  // bound and must come through without a note.
  const std::string whole = "/v?authToken=s3cret&q=" + std::string(kMostLoggedTargetBytes - 40, 'q');
  RoundTrip(f.port(), Get(whole));
  EXPECT_EQ(Str(env.sink->Lines().at(0), "request"),
            "/v?authToken=***&q=" + std::string(kMostLoggedTargetBytes - 40, 'q'));
}

}  // namespace
}  // namespace zc::http
