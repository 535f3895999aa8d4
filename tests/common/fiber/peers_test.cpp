// Requests of blocking routes that wait on Redis, an outside HTTP service or the queue run as
// fibers on their connection's event loop: while such requests wait, the loop keeps answering
// its other connections, and each one finishes once its peer answers.
#include <gtest/gtest.h>

#include <poll.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/fiber/fiber.h"
#include "common/http/router.h"
#include "common/http/test_client.h"
#include "common/httpclient/client.h"
#include "common/queue/queue.h"
#include "common/redis/client.h"
#include "common/xid.h"
#include "support/http_server.h"
#include "support/nats_server.h"
#include "support/servers.h"

namespace zc {
namespace {

using namespace std::chrono_literals;

// A peer that can be made to hold its answers, and the blocking route's handler that waits on it.
struct Peer {
  http::Handler wait;            // answers `want` once the peer has answered
  std::function<void()> hold;    // from now on the peer keeps its answers back
  std::function<void()> release; // the peer answers again
  std::string want;
  std::shared_ptr<void> state;   // what the peer's objects need to live
};

void Answer(http::ResponseWriter& w, const Result<std::string>& got) {
  if (!got) {
    w.WriteHeader(500);
    (void)w.Write(got.error().Message());
    return;
  }
  (void)w.Write(*got);
}

// BLPOP on a key that is empty until released, through a client of one pooled connection: the
// second request waits for the connection the first one holds.
Peer RedisPeer() {
  redis::InitParams p;
  p.Addr = testing::RedisAddr();
  p.PoolSize = 1;
  auto client = redis::InitRedisClient(Context::Background(), p);
  EXPECT_TRUE(client.has_value()) << (client ? "" : client.error().Message());
  if (!client) return {};
  auto pusher = redis::InitRedisClient(Context::Background(), redis::InitParams{.Addr = testing::RedisAddr()});
  EXPECT_TRUE(pusher.has_value());
  if (!pusher) return {};
  auto key = std::make_shared<std::string>("zc_fiber_wait_" + RandomID());
  Peer peer;
  peer.want = "pushed";
  peer.wait = [c = *client, key](http::ResponseWriter& w, http::Request& r) {
    auto reply = c->Do(r.Context(), {"BLPOP", *key, "5"});
    if (!reply) return Answer(w, Fail(reply.error()));
    if (reply->elements.size() != 2) return Answer(w, Fail(NewError("BLPOP timed out")));
    Answer(w, reply->elements[1].str);
  };
  peer.hold = [] {};
  peer.release = [c = *pusher, key] { (void)c->Do(Context::Background(), {"RPUSH", *key, "pushed", "pushed"}); };
  peer.state = key;
  return peer;
}

// An HTTP service whose route holds every request until released.
Peer HttpPeer() {
  struct State {
    std::atomic<bool> held{false};
    http::Router router;
    std::unique_ptr<testing::LoopbackServer> server;
    httpclient::Client client{httpclient::ClientOptions{.timeout = 10s}};
  };
  auto st = std::make_shared<State>();
  st->router.GET("/slow", http::Threaded([s = st.get()](http::ResponseWriter& w, http::Request&) {
                   while (s->held.load()) std::this_thread::sleep_for(5ms);
                   (void)w.Write("answered");
                 }));
  st->server = std::make_unique<testing::LoopbackServer>(st->router);
  Peer peer;
  peer.want = "answered";
  peer.wait = [s = st.get()](http::ResponseWriter& w, http::Request& r) {
    httpclient::Request req;
    req.url = "http://127.0.0.1:" + std::to_string(s->server->port()) + "/slow";
    req.ctx = r.Context();
    auto resp = s->client.Do(req);
    if (!resp) return Answer(w, Fail(resp.error()));
    Answer(w, resp->body);
  };
  peer.hold = [s = st.get()] { s->held = true; };
  peer.release = [s = st.get()] { s->held = false; };
  peer.state = st;
  return peer;
}

// A nats-server of the test's own, frozen (SIGSTOP) while held: publishes wait for their
// acknowledgements.
Peer QueuePeer() {
  struct State {
    testing::NatsServer nats;
    std::unique_ptr<queue::Queue> q;
    std::string subject = "test." + RandomID() + ".fiberwait";
  };
  auto st = std::make_shared<State>();
  EXPECT_TRUE(st->nats.Start());
  queue::NewQueueParams p;
  p.ServiceName = "fiberwait";
  p.Hostname = "testhost";
  p.JetStreamURLs = {st->nats.URL()};
  auto q = queue::NewQueueV2(p);
  EXPECT_TRUE(q.has_value()) << (q ? "" : q.error().Message());
  if (!q) return {};
  st->q = std::move(*q);
  // The stream exists before the server is frozen.
  EXPECT_FALSE(st->q->PublishEventJSON(Context::Background(), st->subject, R"({"n":0})"));
  Peer peer;
  peer.want = "published";
  peer.wait = [s = st.get()](http::ResponseWriter& w, http::Request& r) {
    if (auto err = s->q->PublishEventJSON(r.Context(), s->subject, R"({"n":1})"); err) return Answer(w, Fail(err));
    Answer(w, std::string("published"));
  };
  peer.hold = [s = st.get()] { s->nats.Freeze(); };
  peer.release = [s = st.get()] { s->nats.Thaw(); };
  peer.state = st;
  return peer;
}

bool Readable(const http::testing::Conn& c) {
  pollfd p{c.fd(), POLLIN, 0};
  return ::poll(&p, 1, 0) > 0;
}

TEST(FibersOnPeers, WaitingRequestsLeaveTheirLoopServing) {
  const std::vector<std::pair<std::string, std::function<Peer()>>> peers = {
      {"redis", RedisPeer}, {"http", HttpPeer}, {"queue", QueuePeer}};
  for (const auto& [name, make] : peers) {
    SCOPED_TRACE(name);
    Peer peer = make();
    ASSERT_TRUE(peer.wait != nullptr);
    http::Router router;
    router.GET("/ping", [](http::ResponseWriter& w, http::Request&) { (void)w.Write("pong"); });
    auto api = router.BlockingGroup("/api");
    api.GET("/fiber", [](http::ResponseWriter& w, http::Request&) {
      (void)w.Write(fiber::InFiber() ? "fiber" : "thread");
    });
    api.GET("/wait", peer.wait);
    http::ServerOptions opt;
    opt.event_loops = 1;  // every connection on the same loop
    testing::LoopbackServer srv(router, opt);

    peer.hold();
    std::vector<std::unique_ptr<http::testing::Conn>> waiting;
    for (int i = 0; i < 2; ++i) {
      waiting.push_back(std::make_unique<http::testing::Conn>(srv.port()));
      waiting.back()->Send("GET /api/wait HTTP/1.1\r\nHost: t\r\n\r\n");
    }
    std::this_thread::sleep_for(200ms);
    // The loop answers an inline route and another fiber while both requests wait: both answers
    // come before either waiting request's, which the peer gives only once released (or, on its
    // own, after 5 s: Redis' BLPOP and the queue's wait for its acknowledgement). A loop held by
    // the waits would answer them first. The order shows it however slow the machine (one of
    // the answers took 2.4 s once with the load average at 250).
    for (const auto& [path, body] : {std::pair{"/ping", "pong"}, std::pair{"/api/fiber", "fiber"}}) {
      auto resp = srv.Do("GET", path);
      EXPECT_EQ(resp.body, body) << path;
    }
    for (auto& c : waiting) EXPECT_FALSE(Readable(*c)) << "answered before the peer was";

    peer.release();
    for (auto& c : waiting) {
      auto resp = c->ReadResponse();
      EXPECT_EQ(resp.status, 200) << resp.body;
      EXPECT_EQ(resp.body, peer.want);
    }
  }
}

}  // namespace
}  // namespace zc
