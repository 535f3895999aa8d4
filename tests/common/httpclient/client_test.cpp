#include "common/httpclient/client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <thread>
#include <tuple>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/fiber/fiber.h"
#include "common/http/router.h"
#include "common/httpclient/loopback_server.h"
#include "common/json/codec.h"
#include "support/http_server.h"

struct Thing {
  std::string Name;
  int64_t Count = 0;
};
template <>
struct zc::json::Describe<Thing> {
  static constexpr auto fields = zc::Fields(zc::json::Field("name", &Thing::Name), zc::json::Field("count", &Thing::Count));
};
ZC_JSON_INSTANTIATE(Thing);

namespace zc::httpclient {
namespace {

using namespace std::chrono_literals;

// Routes of the loopback server used by most tests.
void Serve(http::ResponseWriter& w, http::Request& r) {
  if (r.path == "/redirect") {
    w.Header().Set("Location", "/target");
    w.WriteHeader(302);
    return;
  }
  if (r.path == "/see-other") {
    w.Header().Set("Location", "/echo");
    w.WriteHeader(303);
    return;
  }
  if (r.path == "/target") {
    (void)w.Write(R"({"name":"target","count":1})");
    return;
  }
  if (r.path == "/status") {
    int code = std::stoi(std::string(r.Query().Get("code")));
    w.WriteHeader(code);
    (void)w.Write(r.Query().Get("body"));
    return;
  }
  if (r.path == "/bytes") {
    w.WriteHeader(std::stoi(std::string(r.Query().Get("code"))));
    (void)w.Write(std::string(std::stoul(std::string(r.Query().Get("n"))), 'x'));
    return;
  }
  if (r.path == "/slow") {
    std::this_thread::sleep_for(1500ms);
    (void)w.Write("late");
    return;
  }
  if (r.path == "/echo") {
    w.Header().Set("X-Method", r.method);
    w.Header().Set("X-Token", r.header.Get("X-Token"));
    w.Header().Set("X-Content-Type", r.header.Get("Content-Type"));
    w.Header().Add("X-Multi", "a");
    w.Header().Add("X-Multi", "b");
    (void)w.Write(r.body);
    return;
  }
  w.WriteHeader(404);
}

Request Get(const std::string& url) {
  Request r;
  r.url = url;
  return r;
}

TEST(HTTPClient, SendsMethodHeadersAndBodyAndReusesTheConnection) {
  testing::LoopbackPeer srv(Serve);
  Client client;
  for (std::string method : {"POST", "PUT", "DELETE", "GET"}) {
    Request req;
    req.method = method;
    req.url = srv.URL() + "/echo";
    req.header.Set("X-Token", "t-" + method);
    if (method == "PUT") req.header.Set("Content-Type", "application/json");
    req.body = method == "GET" ? "" : R"({"a":1})";
    auto resp = client.Do(req);
    ASSERT_TRUE(resp) << resp.error().Message();
    EXPECT_EQ(resp->status_code, 200);
    EXPECT_EQ(resp->header.Get("X-Method"), method);
    EXPECT_EQ(resp->header.Get("X-Token"), "t-" + method);
    EXPECT_EQ(resp->header.Values("X-Multi").size(), 2u);
    EXPECT_EQ(resp->header.Get("X-Content-Type"), method == "PUT" ? "application/json" : "");
    EXPECT_EQ(resp->body, req.body);
  }
  EXPECT_EQ(srv.Accepted(), 1);  // one keep-alive connection served all four
}

TEST(HTTPClient, NoRedirectClientAnswersTheRedirectItself) {
  testing::LoopbackPeer srv(Serve);
  const Client& c = NoRedirectHTTPClient();
  EXPECT_EQ(c.Options().timeout, 20s);
  auto resp = DoHTTPWithClient(c, Get(srv.URL() + "/redirect"));
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->status_code, 302);
  EXPECT_EQ(resp->header.Get("Location"), "/target");
  EXPECT_EQ(resp->body, "");
  // 302 counts as success and nothing is decoded from the (empty) redirect body.
  Thing t;
  EXPECT_FALSE(DoHTTPJsonWithClient(c, Get(srv.URL() + "/redirect"), static_cast<Thing*>(nullptr)));
  EXPECT_TRUE(DoHTTPJsonWithClient(c, Get(srv.URL() + "/redirect"), &t));  // the empty body is no JSON
  EXPECT_EQ(t.Name, "");
}

TEST(HTTPClient, FollowingClientFollowsRedirects) {
  testing::LoopbackPeer srv(Serve);
  Client c;
  Thing t;
  ASSERT_FALSE(DoHTTPJsonWithClient(c, Get(srv.URL() + "/redirect"), &t));
  EXPECT_EQ(t.Name, "target");
  EXPECT_EQ(t.Count, 1);
  // 303 turns a POST into a body-less GET.
  Request post = Get(srv.URL() + "/see-other");
  post.method = "POST";
  post.body = "payload";
  auto resp = c.Do(post);
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->header.Get("X-Method"), "GET");
  EXPECT_EQ(resp->body, "");
}

TEST(HTTPClient, CredentialsStayWithTheirHostOnRedirects) {
  // Records the credentials each request brings; "/to?url=" redirects to the URL given.
  struct Seen {
    std::mutex mu;
    std::vector<std::string> lines;
  };
  auto seen = std::make_shared<Seen>();
  auto handler = [seen](http::ResponseWriter& w, http::Request& r) {
    if (r.path == "/to") {
      w.Header().Set("Location", std::string(r.Query().Get("url")));
      w.WriteHeader(302);
      return;
    }
    std::lock_guard lock(seen->mu);
    seen->lines.push_back(std::string(r.header.Get("Host")).substr(0, 9) + " auth=" + std::string(r.header.Get("Authorization")) +
                          " cookie=" + std::string(r.header.Get("Cookie")) + " x=" + std::string(r.header.Get("X-Other")));
    (void)w.Write("ok");
  };
  testing::LoopbackPeer a(handler), b(handler);
  const std::string a_ip = a.URL();                                         // 127.0.0.1:<a>
  const std::string b_ip = b.URL();                                         // same host, other port
  const std::string b_name = "http://localhost:" + std::to_string(b.Port());  // another host
  auto via = [](const std::string& from, const std::string& to) {
    return from + "/to?url=" + std::string(http::QueryEscape(to));
  };
  struct Case {
    std::string url, want;
  } cases[] = {
      // The same host on another port keeps them, as in Go.
      {via(a_ip, b_ip + "/end"), "127.0.0.1 auth=Bearer t cookie=c=1 x=keep"},
      // Another host gets neither, other headers still go.
      {via(a_ip, b_name + "/end"), "localhost auth= cookie= x=keep"},
      // Once dropped they stay dropped, even back on the first host.
      {via(a_ip, via(b_name, a_ip + "/end")), "127.0.0.1 auth= cookie= x=keep"},
  };
  Client client;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    Request req = Get(c.url);
    req.header.Set("Authorization", "Bearer t");
    req.header.Set("Cookie", "c=1");
    req.header.Set("X-Other", "keep");
    auto resp = client.Do(req);
    ASSERT_TRUE(resp) << resp.error().Message();
    std::lock_guard lock(seen->mu);
    ASSERT_FALSE(seen->lines.empty());
    EXPECT_EQ(seen->lines.back(), c.want);
  }
}

TEST(HTTPClient, ErrorTextsNeverCarryAPasswordOfTheURL) {
  testing::LoopbackPeer srv(Serve);
  const std::string port = std::to_string(srv.Port());
  struct Case {
    std::string url, shown;
  } cases[] = {
      {"http://user:s3cr3t@127.0.0.1:1/x", "http://user:xxxxx@127.0.0.1:1/x"},
      {"http://user:s3cr3t@127.0.0.1:" + port + "/slow", "http://user:xxxxx@127.0.0.1:" + port + "/slow"},
      {"http://user@127.0.0.1:1/x", "http://user@127.0.0.1:1/x"},  // no password, nothing hidden
  };
  Client client({.timeout = 200ms});
  for (const auto& c : cases) {
    auto resp = client.Do(Get(c.url));
    ASSERT_FALSE(resp) << c.url;
    const std::string text = resp.error().Message();
    EXPECT_EQ(text.find("s3cr3t"), std::string::npos) << text;
    EXPECT_EQ(text.rfind("Get \"" + c.shown + "\": ", 0), 0u) << text;
  }
}

TEST(HTTPClient, JsonRequestErrorTexts) {
  testing::LoopbackPeer srv(Serve);
  const Client& c = NoRedirectHTTPClient();
  struct Case {
    std::string path;
    std::string want;  // empty: success
  } cases[] = {
      {"/status?code=404&body=nf", "error: '', status: 404. errorBody: 'nf'"},
      {"/status?code=500&body=boom", "error: '', status: 500. errorBody: 'boom'"},
      {"/status?code=400&body=", "error: '', status: 400. errorBody: ''"},
      {"/status?code=399&body=x", ""},
      {"/status?code=204&body=", ""},
  };
  for (const auto& tc : cases) {
    Error err = DoHTTPJsonWithClient(c, Get(srv.URL() + tc.path));
    if (tc.want.empty()) {
      EXPECT_FALSE(err) << tc.path << ": " << err.Message();
    } else {
      ASSERT_TRUE(err) << tc.path;
      EXPECT_EQ(err.Message(), tc.want);
    }
  }
  // A body that does not decode: the decoder's text with the status.
  Thing t;
  Error err = DoHTTPJsonWithClient(c, Get(srv.URL() + "/status?code=200&body=%7Bnope"), &t);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Message().starts_with("error: '")) << err.Message();
  EXPECT_TRUE(err.Message().ends_with("', status: 200")) << err.Message();
  // A refused connection: the client's failure in quotes, not wrapped.
  Request req = Get("http://127.0.0.1:1/echo");
  req.method = "POST";
  err = DoHTTPJsonWithClient(c, req);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Message().starts_with("error: 'Post \"http://127.0.0.1:1/echo\": ")) << err.Message();
  EXPECT_TRUE(err.Causes().empty());
}

TEST(HTTPClient, TimeLimitAndCancellation) {
  testing::LoopbackPeer srv(Serve);
  Client quick(ClientOptions{.timeout = 200ms, .follow_redirects = false, .transport = nullptr});
  auto start = std::chrono::steady_clock::now();
  auto resp = quick.Do(Get(srv.URL() + "/slow"));
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(resp);
  EXPECT_TRUE(Is(resp.error(), ErrDeadlineExceeded()));
  EXPECT_EQ(resp.error().Message(), "Get \"" + srv.URL() +
                                        "/slow\": context deadline exceeded (Client.Timeout exceeded while awaiting headers)");
  EXPECT_LT(took, 1s);

  // A request that fails on its context's deadline comes back once that context has ended, so
  // that its caller can tell a time limit from another failure (curl keeps time by a clock of its
  // own and could end the transfer a moment before the deadline).
  for (int i = 0; i < 40; ++i) {
    auto [limited, done] = WithTimeout(Context(), std::chrono::microseconds(30'000 + 137 * i));
    Request r = Get(srv.URL() + "/slow");
    r.ctx = limited;
    auto timed_out = NoRedirectHTTPClient().Do(r);
    ASSERT_FALSE(timed_out);
    EXPECT_TRUE(Is(timed_out.error(), ErrDeadlineExceeded())) << timed_out.error().Message();
    EXPECT_TRUE(limited.Done()) << "round " << i << ": " << timed_out.error().Message();
    done();
  }

  // Cancelling the request's context ends the exchange at once.
  auto [ctx, cancel] = WithCancel(Context());
  Request req = Get(srv.URL() + "/slow");
  req.ctx = ctx;
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(100ms);
    cancel();
  });
  start = std::chrono::steady_clock::now();
  resp = NoRedirectHTTPClient().Do(req);
  took = std::chrono::steady_clock::now() - start;
  canceller.join();
  ASSERT_FALSE(resp);
  EXPECT_TRUE(Is(resp.error(), ErrCanceled()));
  EXPECT_LT(took, 700ms);

  // The client is still usable afterwards.
  EXPECT_TRUE(NoRedirectHTTPClient().Do(Get(srv.URL() + "/target")));
}

TEST(HTTPClient, ConcurrentUse) {
  testing::LoopbackPeer srv(Serve);
  std::vector<std::thread> ts;
  std::atomic<int> ok{0};
  for (int i = 0; i < 8; ++i) {
    ts.emplace_back([&, i] {
      for (int j = 0; j < 20; ++j) {
        Request req = Get(srv.URL() + "/echo");
        req.method = "POST";
        req.body = std::to_string(i * 100 + j);
        auto resp = NoRedirectHTTPClient().Do(req);
        if (resp && resp->body == req.body) ok++;
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(ok, 160);
}

// A reader that hands out at most chunk bytes per read of a text, and can fail after some bytes.
class ChunkReader final : public io::Reader {
 public:
  ChunkReader(std::string data, size_t chunk, size_t fail_after = SIZE_MAX)
      : data_(std::move(data)), chunk_(chunk), fail_after_(fail_after) {}
  Result<size_t> Read(char* buf, size_t n) override {
    if (pos_ >= fail_after_) return Fail(NewError("the source broke"));
    size_t k = std::min({n, chunk_, data_.size() - pos_});
    std::copy_n(data_.data() + pos_, k, buf);
    pos_ += k;
    return k;
  }
  size_t Read() const { return pos_; }

 private:
  std::string data_;
  size_t chunk_, fail_after_, pos_ = 0;
};

class StringSink final : public io::Writer {
 public:
  Error Write(std::string_view data) override {
    if (fail_) return NewError("the sink is full");
    out += data;
    return {};
  }
  std::string out;
  bool fail_ = false;
};

// An answer longer than the request's bound fails the exchange, whatever its status and however
// its bytes arrive; one of the bound itself, or without a bound, is read whole.
TEST(HTTPClient, AnAnswerLongerThanTheRequestsBoundFailsTheExchange) {
  testing::LoopbackPeer srv(Serve);
  const struct {
    size_t n, bound;
    int code;
    bool fails;
  } cases[] = {
      {1000, 1000, 200, false}, {1001, 1000, 200, true}, {200 * 1024, 64 * 1024, 200, true},
      {200 * 1024, 0, 200, false}, {5000, 4096, 500, true}, {0, 1, 200, false},
  };
  for (const auto& c : cases) {
    Request req = Get(fmt::format("{}/bytes?n={}&code={}", srv.URL(), c.n, c.code));
    req.max_body_bytes = c.bound;
    auto resp = NoRedirectHTTPClient().Do(req);
    const std::string name = fmt::format("{} bytes, bound {}, status {}", c.n, c.bound, c.code);
    if (c.fails) {
      ASSERT_FALSE(resp) << name;
      EXPECT_TRUE(resp.error().Message().ends_with(fmt::format(": response body over {} bytes", c.bound)))
          << name << ": " << resp.error().Message();
    } else {
      ASSERT_TRUE(resp) << name << ": " << resp.error().Message();
      EXPECT_EQ(resp->status_code, c.code) << name;
      EXPECT_EQ(resp->body.size(), c.n) << name;
    }
  }
}

TEST(HTTPClient, StreamsTheRequestBodyAndTheAnswerBody) {
  testing::LoopbackPeer srv(Serve);
  std::string big(900 * 1024, 'x');  // under the loopback server's 1 MB body limit
  for (size_t i = 0; i < big.size(); i += 4093) big[i] = static_cast<char>('a' + i % 26);

  for (std::string method : {"POST", "PUT"}) {
    ChunkReader src(big, 70000);
    StringSink sink;
    Request req;
    req.method = method;
    req.url = srv.URL() + "/echo";
    req.body_reader = &src;
    req.body_size = static_cast<int64_t>(big.size());
    req.body_sink = &sink;
    auto resp = NoRedirectHTTPClient().Do(req);
    ASSERT_TRUE(resp) << resp.error().Message();
    EXPECT_EQ(resp->status_code, 200);
    EXPECT_EQ(resp->header.Get("X-Method"), method);
    EXPECT_TRUE(resp->body.empty());
    EXPECT_EQ(sink.out, big);
    EXPECT_EQ(src.Read(), big.size());
  }

  struct Case {
    std::string name;
    size_t data, announced, fail_after;
    bool sink_fails;
    std::string error;
  } cases[] = {
      {"the source ends before the announced size", 1000, 2000, SIZE_MAX, false, "unexpected EOF"},
      {"the source fails", 200000, 200000, 100000, false, "the source broke"},
      {"the sink fails", 1000, 1000, SIZE_MAX, true, "the sink is full"},
  };
  for (const auto& c : cases) {
    ChunkReader src(std::string(c.data, 'y'), 50000, c.fail_after);
    StringSink sink;
    sink.fail_ = c.sink_fails;
    Request req;
    req.method = "POST";
    req.url = srv.URL() + "/echo";
    req.body_reader = &src;
    req.body_size = static_cast<int64_t>(c.announced);
    req.body_sink = &sink;
    auto resp = NoRedirectHTTPClient().Do(req);
    ASSERT_FALSE(resp) << c.name;
    EXPECT_NE(resp.error().Message().find(c.error), std::string::npos) << c.name << ": " << resp.error().Message();
  }

  // An answer that is not a success keeps its body; the sink gets nothing.
  StringSink sink;
  Request req = Get(srv.URL() + "/status?code=404&body=gone");
  req.body_sink = &sink;
  auto resp = NoRedirectHTTPClient().Do(req);
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->status_code, 404);
  EXPECT_EQ(resp->body, "gone");
  EXPECT_TRUE(sink.out.empty());

  // A streamed body is never sent twice: the redirect comes back as it is.
  Client following;
  ChunkReader src("abc", 10);
  Request moved;
  moved.method = "POST";
  moved.url = srv.URL() + "/redirect";
  moved.body_reader = &src;
  moved.body_size = 3;
  resp = following.Do(moved);
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->status_code, 302);
}

// A peer on 127.0.0.1 that answers every request with one paced body: its head after a delay,
// then pieces of it at an interval, with a pause after some of them. Each connection is closed
// after its answer.
struct Pace {
  std::chrono::milliseconds head_after{0};
  size_t pieces = 0, piece = 0;
  std::chrono::milliseconds every{0};
  size_t pause_after = SIZE_MAX;  // pieces sent before the pause
  std::chrono::milliseconds pause{0};
  std::string Body() const {
    std::string b(pieces * piece, '\0');
    for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<char>('a' + i % 23);
    return b;
  }
};

class PacedPeer {
 public:
  explicit PacedPeer(Pace pace) : pace_(pace) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), len), 0);
    EXPECT_EQ(::listen(fd_, 16), 0);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    accepting_ = std::thread([this] {
      for (;;) {
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        std::lock_guard lock(mu_);
        serving_.emplace_back([this, c] { Answer(c); });
      }
    });
  }
  ~PacedPeer() {
    ::shutdown(fd_, SHUT_RDWR);
    accepting_.join();
    ::close(fd_);
    std::lock_guard lock(mu_);
    for (auto& t : serving_) t.join();
  }
  std::string URL() const { return fmt::format("http://127.0.0.1:{}/file", port_); }

 private:
  void Answer(int c) {
    std::string head;
    char buf[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      head.append(buf, static_cast<size_t>(n));
    }
    const std::string body = pace_.Body();
    auto send = [c](std::string_view d) { return ::send(c, d.data(), d.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(d.size()); };
    std::this_thread::sleep_for(pace_.head_after);
    bool ok = send(fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\nConnection: close\r\n\r\n", body.size()));
    for (size_t i = 0; ok && i < pace_.pieces; ++i) {
      if (i == pace_.pause_after) std::this_thread::sleep_for(pace_.pause);
      ok = send(std::string_view(body).substr(i * pace_.piece, pace_.piece));
      std::this_thread::sleep_for(pace_.every);
    }
    ::close(c);
  }

  Pace pace_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::thread accepting_;
  std::mutex mu_;
  std::vector<std::thread> serving_;
};

// A sink that takes its time over each write, as a reader at the far end of a streamed answer.
class SlowSink final : public io::Writer {
 public:
  explicit SlowSink(std::chrono::milliseconds per_write) : per_write_(per_write) {}
  Error Write(std::string_view data) override {
    std::this_thread::sleep_for(per_write_);
    out += data;
    return {};
  }
  std::string out;

 private:
  std::chrono::milliseconds per_write_;
};

// An answer streamed to a sink under a wait limit lasts as long as its bytes keep coming, and the
// time its sink takes is not counted: the limit bounds the wait for its head and each stall of its
// body, which fail in words that say which, with the deadline among the causes. The request's own
// context still bounds it whole; without the limit, or with a body read into memory, the client's
// limit bounds the whole request as before. On a plain thread and in a fiber alike.
TEST(HTTPClient, AStreamedAnswerIsBoundedByItsWaitsNotItsLength) {
  constexpr auto kLimit = 300ms;
  const Pace steady{.pieces = 25, .piece = 2000, .every = 40ms};  // 1 s in all
  Pace stalls = steady;
  stalls.pause_after = 5;
  stalls.pause = 1500ms;
  const Pace late{.head_after = 1500ms, .pieces = 1, .piece = 10};
  // A piece each 500 ms to a sink that takes 400 ms over each: 100 ms between the sink's end and
  // the next piece.
  const Pace behind_sink{.pieces = 4, .piece = 1000, .every = 500ms};
  struct Case {
    std::string name;
    Pace pace;
    std::chrono::milliseconds wait_limit{kLimit}, sink_delay{0}, ctx_limit{0};
    bool sink = true;
    std::string error;  // after `Get "<url>": `; empty: the whole body arrives
    std::chrono::milliseconds at_least{0}, at_most{10s};
  } cases[] = {
      {.name = "a steady body three times as long as the limit", .pace = steady, .at_least = 900ms},
      {.name = "a sink that takes longer than the limit over each write", .pace = behind_sink, .sink_delay = 400ms,
       .at_least = 1500ms},
      {.name = "a body that stalls", .pace = stalls,
       .error = "context deadline exceeded (no byte of the answer's body for 300ms)", .at_least = 400ms, .at_most = 1200ms},
      {.name = "a head that does not come", .pace = late,
       .error = "context deadline exceeded (Client.Timeout exceeded while awaiting headers)", .at_least = 250ms,
       .at_most = 1200ms},
      {.name = "the context's deadline", .pace = steady, .ctx_limit = 500ms, .error = "context deadline exceeded",
       .at_most = 900ms},
      {.name = "no wait limit", .pace = steady, .wait_limit = 0ms,
       .error = "context deadline exceeded (Client.Timeout exceeded while awaiting headers)", .at_most = 900ms},
      {.name = "a body read into memory", .pace = steady, .sink = false,
       .error = "context deadline exceeded (Client.Timeout exceeded while awaiting headers)", .at_most = 900ms},
  };
  const Client client(ClientOptions{.timeout = kLimit, .follow_redirects = false, .transport = nullptr});
  std::function<void()> run;
  http::Router router;
  router.GET("/run", http::Blocking([&](http::ResponseWriter& w, http::Request&) {
               EXPECT_TRUE(fiber::InFiber());
               run();
               (void)w.Write("ran");
             }));
  zc::testing::LoopbackServer fibers(router);
  for (const bool in_fiber : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(fmt::format("{}{}", c.name, in_fiber ? ", in a fiber" : ""));
      PacedPeer peer(c.pace);
      SlowSink sink(c.sink_delay);
      Request req = Get(peer.URL());
      if (c.sink) req.body_sink = &sink;
      req.stream_wait_limit = c.wait_limit;
      CancelFunc done;
      if (c.ctx_limit.count() > 0) std::tie(req.ctx, done) = WithTimeout(Context(), c.ctx_limit);
      Result<Response> resp = Fail(NewError("not run"));
      const auto start = std::chrono::steady_clock::now();
      run = [&] { resp = client.Do(req); };
      if (in_fiber) {
        ASSERT_EQ(fibers.Do("GET", "/run").body, "ran");
      } else {
        run();
      }
      const auto took = std::chrono::steady_clock::now() - start;
      if (done) done();
      EXPECT_GE(took, c.at_least);
      EXPECT_LE(took, c.at_most);
      if (c.error.empty()) {
        EXPECT_TRUE(resp) << resp.error().Message();
        if (resp) EXPECT_EQ(resp->status_code, 200);
        EXPECT_TRUE(sink.out == c.pace.Body()) << sink.out.size() << " bytes of " << c.pace.Body().size();
      } else {
        EXPECT_FALSE(resp);
        if (!resp) EXPECT_EQ(resp.error().Message(), fmt::format("Get \"{}\": {}", peer.URL(), c.error));
        if (!resp) EXPECT_TRUE(Is(resp.error(), ErrDeadlineExceeded()));
      }
    }
  }
}

// ---- generated REST clients ----

struct FakeAnswer {
  int status = 0;
  std::string body;
  std::string GetBody() const { return body; }
  int StatusCode() const { return status; }
};

TEST(HTTPClient, CodegenReqExecMapsStatusesToErrors) {
  struct Case {
    int status;
    const Error* kind;
  } cases[] = {
      {400, &ErrHTTPBadRequest()},          {401, &ErrHTTPUnauthorized()}, {403, &ErrHTTPForbidden()},
      {404, &ErrHTTPEntityNotFound()},      {409, &ErrHTTPEntityStatusConflict()},
      {500, &ErrHTTPInternalError()},       {201, &ErrHTTPInternalError()},
  };
  for (const auto& tc : cases) {
    CodegenReqExecParams<FakeAnswer> p{
        .Requester = [] { return Result<Response>(Response{}); },
        .RespParser = [&](const Response&) { return Result<FakeAnswer>(FakeAnswer{tc.status, "busy"}); },
        .ExpectedCode = 200,
    };
    auto got = CodegenReqExec(p);
    ASSERT_FALSE(got) << tc.status;
    EXPECT_TRUE(Is(got.error(), *tc.kind)) << tc.status;
    EXPECT_EQ(got.error().Message(),
              fmt::format("error {} status code: {}, body: busy ", tc.kind->Message(), tc.status));
  }
  CodegenReqExecParams<FakeAnswer> ok{
      .Requester = [] { return Result<Response>(Response{}); },
      .RespParser = [](const Response&) { return Result<FakeAnswer>(FakeAnswer{200, "fine"}); },
      .ExpectedCode = 200,
  };
  auto got = CodegenReqExec(ok);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->body, "fine");
}

TEST(HTTPClient, CodegenReqExecWrapsSendAndParseFailures) {
  Error sendErr = NewError("dial failed");
  Error parseErr = NewError("bad json");
  CodegenReqExecParams<FakeAnswer> p{
      .Requester = [&] { return Result<Response>(Fail(sendErr)); },
      .RespParser = [&](const Response&) { return Result<FakeAnswer>(Fail(parseErr)); },
      .ExpectedCode = 200,
  };
  auto got = CodegenReqExec(p);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "failed exec request; error: dial failed");
  EXPECT_TRUE(Is(got.error(), sendErr));
  p.Requester = [] { return Result<Response>(Response{}); };
  got = CodegenReqExec(p);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "failed parse request response; error: bad json");
  EXPECT_TRUE(Is(got.error(), parseErr));
}

TEST(HTTPClient, RequestPath) {
  struct Case {
    const char* url;
    const char* path;
  } cases[] = {
      {"http://h:1/a/b?x=1", "/a/b"}, {"http://h:1", "/"}, {"http://h/a%20b#frag", "/a b"},
      {"https://h/", "/"},            {"/rel/x?y", "/rel/x"},
      // A "/" in the query or fragment of a URL without a path is no path.
      {"http://h:1?next=/a.js", "/"}, {"http://h#x/y.css", "/"}, {"http://h?a=1#/b", "/"},
  };
  for (const auto& c : cases) {
    Request r;
    r.url = c.url;
    EXPECT_EQ(r.Path(), c.path) << c.url;
  }
}

}  // namespace
}  // namespace zc::httpclient
