// The Muxer over both protocols: the protocol word, stream ids by side, closing twice, the
// address of a connection without one, and the session's end seen without a call.
#include "cloud/util/connmuxer/connmuxer.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <stdexcept>
#include <future>
#include <thread>

#include "cloud/smux/smux.h"
#include "cloud/util/connmuxer/smux/muxer.h"
#include "cloud/util/connmuxer/yamux/muxer.h"
#include "cloud/yamux/yamux.h"
#include "support/muxpeer.h"
#include "support/system.h"

namespace zc::connmuxer {
namespace {

using namespace std::chrono_literals;
namespace nc = zc::netconn;

// A connection that offers no addresses (as an in-memory pipe).
class NoAddrConn final : public nc::Conn {
 public:
  explicit NoAddrConn(std::shared_ptr<nc::TCPConn> c) : c_(std::move(c)) {}
  using Conn::Write;
  Result<size_t> Read(char* b, size_t n) override { return c_->Read(b, n); }
  Error Write(std::string_view d, size_t* w) override { return c_->Write(d, w); }
  Error WriteBuffers(std::span<const iovec> b) override { return c_->WriteBuffers(b); }
  Error Close() override { return c_->Close(); }
  std::optional<nc::Addr> LocalAddr() const override { return std::nullopt; }
  std::optional<nc::Addr> RemoteAddr() const override { return std::nullopt; }
  Error SetDeadline(nc::Deadline t) override { return c_->SetDeadline(t); }
  Error SetReadDeadline(nc::Deadline t) override { return c_->SetReadDeadline(t); }
  Error SetWriteDeadline(nc::Deadline t) override { return c_->SetWriteDeadline(t); }

 private:
  std::shared_ptr<nc::TCPConn> c_;
};

std::pair<std::shared_ptr<nc::TCPConn>, std::shared_ptr<nc::TCPConn>> Pair() {
  int fds[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  return {std::make_shared<nc::TCPConn>(fds[0]), std::make_shared<nc::TCPConn>(fds[1])};
}

// A client and a server session of proto over a socket pair.
std::pair<MuxerPtr, MuxerPtr> SessionPair(const std::string& proto) {
  auto [a, b] = Pair();
  auto client = GetMuxer(a, proto, true);
  auto server = GetMuxer(b, proto, false);
  if (!client || !server) throw std::runtime_error("no sessions of " + proto);
  return {*client, *server};
}

TEST(Muxer, ProtocolWords) {
  EXPECT_EQ((MuxerParams{"", true}.Validate()).Message(), "empty protocol");
  EXPECT_FALSE((MuxerParams{"yamux", true}.Validate()));
  EXPECT_FALSE((MuxerParams{"smux", false}.Validate()));
  for (std::string word : {"YAMUX", "yamux\n", " smux", "quic"}) {
    auto [a, b] = Pair();
    auto m = GetMuxer(a, word, true);
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().Message(), "failed validate muxer params: unsupported protocol: " + word);
  }
  auto [a, b] = Pair();
  auto m = GetMuxer(a, "", true);
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().Message(), "failed validate muxer params: empty protocol");
  EXPECT_FALSE(a->Close());  // the connection stayed the caller's, open
}

TEST(Muxer, YamuxIdsCloseAndAddress) {
  auto [a, b] = Pair();
  auto client = GetMuxer(std::make_shared<NoAddrConn>(a), "yamux", true);
  ASSERT_TRUE(client);
  auto server = GetMuxer(b, "yamux", false);
  ASSERT_TRUE(server);
  EXPECT_TRUE((*client)->IsClient());
  EXPECT_FALSE((*server)->IsClient());
  auto ys = std::dynamic_pointer_cast<yamuxmuxer::Muxer>(*client)->Session();
  for (uint32_t want : {1u, 3u}) {
    auto st = ys->OpenStream();
    ASSERT_TRUE(st);
    EXPECT_EQ((*st)->StreamID(), want);
  }
  auto ss = std::dynamic_pointer_cast<yamuxmuxer::Muxer>(*server)->Session()->OpenStream();
  ASSERT_TRUE(ss);
  EXPECT_EQ((*ss)->StreamID(), 2u);
  EXPECT_EQ((*client)->Addr(), (nc::Addr{"yamux", "yamux:local"}));
  auto acc = (*server)->Accept();
  ASSERT_TRUE(acc);
  EXPECT_FALSE((*client)->Close());
  EXPECT_FALSE((*client)->Close());
  EXPECT_TRUE((*client)->IsClosed());
  // The other end sees the connection go without any call of its own.
  EXPECT_TRUE((*server)->WaitClosed(nc::Clock::now() + 5s));
  EXPECT_TRUE((*server)->IsClosed());
  EXPECT_FALSE((*server)->Open());
}

TEST(Muxer, ACloseCallbackMayCloseAgain) {
  for (std::string proto : {"yamux", "smux"}) {
    SCOPED_TRACE(proto);
    auto [a, b] = Pair();
    auto m = GetMuxer(a, proto, true);
    ASSERT_TRUE(m);
    bool called = false;
    (*m)->OnClose([&, mux = *m] {
      mux->Close();  // as a connection registry removing the connection would
      called = true;
    });
    std::thread closer([&] { (*m)->Close(); });
    closer.join();  // returns: the callback's Close does not wait for its own caller
    EXPECT_TRUE(called);
    EXPECT_TRUE((*m)->WaitClosed(nc::Clock::now() + 5s));
  }
}

TEST(Muxer, SmuxIdsCloseAndAddress) {
  auto [a, b] = Pair();
  auto client = GetMuxer(std::make_shared<NoAddrConn>(a), "smux", true);
  ASSERT_TRUE(client);
  auto server = GetMuxer(b, "smux", false);
  ASSERT_TRUE(server);
  EXPECT_TRUE((*client)->IsClient());
  auto st = (*client)->Open();
  ASSERT_TRUE(st);
  EXPECT_EQ(std::dynamic_pointer_cast<smux::Stream>(*st)->ID(), 3u);
  EXPECT_EQ((*client)->Addr(), std::nullopt);
  bool fired = false;
  (*server)->OnClose([&] { fired = true; });
  EXPECT_FALSE((*client)->Close());
  EXPECT_EQ((*client)->Close(), smux::ErrClosedPipe());
  EXPECT_TRUE((*server)->WaitClosed(nc::Clock::now() + 5s));
  EXPECT_TRUE(fired);
}

TEST(Muxer, AgainstTheGoPeerAsTheTunnelServerUsesIt) {
  for (std::string proto : {"yamux", "smux"}) {
    SCOPED_TRACE(proto);
    testing::MuxPeer peer({"-proto", proto, "-mux", "server", "-listen", "127.0.0.1:0"});
    auto m = GetMuxer(peer.Dial(), proto, true);
    ASSERT_TRUE(m);
    auto st = (*m)->Open();
    ASSERT_TRUE(st);
    ASSERT_FALSE((*st)->Write("echo\nGET / HTTP/1.1\r\n\r\n"));
    std::string got(18, '\0');
    ASSERT_FALSE(io::ReadFull(**st, got.data(), got.size()));
    EXPECT_EQ(got, "GET / HTTP/1.1\r\n\r\n");
    EXPECT_TRUE((*m)->Addr().has_value());
    (*st)->Close();
    (*m)->Close();
    EXPECT_TRUE((*m)->IsClosed());
  }
}

// One thread serves many streams: each tells a ReadyQueue when it may be read, and reads with a
// past deadline never wait. Bytes come whole and in order; the end of a stream, data that came
// before the listener, and the end of the session all reach the queue.
TEST(Muxer, OneThreadServesManyStreamsThroughTheirReadiness) {
  constexpr int kStreams = 64;
  constexpr size_t kBytes = 100 * 1024 + 7;
  const nc::Deadline past = nc::kPastDeadline;
  auto pattern = [](int i, size_t at) { return static_cast<char>((i * 131 + at * 7) & 0xff); };
  for (std::string proto : {"yamux", "smux"}) {
    SCOPED_TRACE(proto);
    auto [client, server] = SessionPair(proto);

    // Sent and closed before the other end listens: the listener hears of it at once.
    auto early = client->Open();
    ASSERT_TRUE(early);
    ASSERT_FALSE((*early)->Write("early"));
    ASSERT_FALSE((*early)->Close());
    auto early_in = server->Accept();
    ASSERT_TRUE(early_in);
    std::this_thread::sleep_for(50ms);
    nc::ReadyQueue q;
    ASSERT_TRUE(SetReadyListener((*early_in), &q, 1000));
    std::vector<uint64_t> tags;
    ASSERT_TRUE(q.Take(tags, nc::Clock::now() + 5s));
    EXPECT_EQ(tags, std::vector<uint64_t>{1000});
    ASSERT_FALSE((*early_in)->SetReadDeadline(past));
    char five[8];
    auto r = (*early_in)->Read(five, sizeof five);
    ASSERT_TRUE(r);
    EXPECT_EQ(std::string(five, *r), "early");
    EXPECT_EQ(*(*early_in)->Read(five, sizeof five), 0u);
    ASSERT_TRUE(SetReadyListener((*early_in), nullptr, 0));

    std::vector<nc::ConnPtr> out, in;
    for (int i = 0; i < kStreams; ++i) {
      auto o = client->Open();
      ASSERT_TRUE(o);
      ASSERT_FALSE((*o)->Write("s"));
      auto acc = server->Accept();
      ASSERT_TRUE(acc);
      ASSERT_FALSE((*acc)->SetReadDeadline(past));
      ASSERT_TRUE(SetReadyListener((*acc), &q, i));
      out.push_back(*o);
      in.push_back(*acc);
    }
    // One more stream stays silent until its session ends.
    auto idle = client->Open();
    ASSERT_TRUE(idle);
    ASSERT_FALSE((*idle)->Write("i"));
    auto idle_in = server->Accept();
    ASSERT_TRUE(idle_in);
    char one;
    ASSERT_EQ(*(*idle_in)->Read(&one, 1), 1u);
    ASSERT_FALSE((*idle_in)->SetReadDeadline(past));
    ASSERT_TRUE(SetReadyListener((*idle_in), &q, kStreams));

    std::thread writer([&] {
      std::string chunk;
      for (size_t at = 0; at < kBytes;) {
        for (int i = 0; i < kStreams; ++i) {
          chunk.clear();
          for (size_t k = at; k < std::min(kBytes, at + 4096); ++k) chunk += pattern(i, k);
          if (out[i]->Write(chunk)) return;
        }
        at = std::min(kBytes, at + 4096);
      }
      for (auto& o : out) o->Close();
    });
    std::vector<size_t> got(kStreams, 0);
    std::vector<bool> ended(kStreams, false);
    std::vector<std::string> first(kStreams);
    int open = kStreams, wrong = 0;
    char buf[16 * 1024];
    while (open > 0 && q.Take(tags, nc::Clock::now() + 10s)) {
      for (uint64_t t : tags) {
        if (t >= static_cast<uint64_t>(kStreams) || ended[t]) continue;
        for (;;) {
          auto n = in[t]->Read(buf, sizeof buf);
          if (!n) {
            EXPECT_TRUE(nc::IsTimeout(n.error())) << n.error().Message();
            break;
          }
          if (*n == 0) {
            ended[t] = true;
            --open;
            break;
          }
          size_t start = got[t] == 0 ? 1 : 0;  // the "s" that opened the stream
          for (size_t k = start; k < *n; ++k) {
            if (buf[k] != pattern(static_cast<int>(t), got[t] + k - 1)) ++wrong;
          }
          got[t] += *n;
        }
      }
    }
    writer.join();
    EXPECT_EQ(open, 0);
    EXPECT_EQ(wrong, 0);
    for (int i = 0; i < kStreams; ++i) EXPECT_EQ(got[i], kBytes + 1) << i;

    // The end of the session makes the silent stream readable: its read ends at once.
    client->Close();
    bool heard = false;
    while (!heard && q.Take(tags, nc::Clock::now() + 5s)) {
      heard = std::find(tags.begin(), tags.end(), static_cast<uint64_t>(kStreams)) != tags.end();
    }
    EXPECT_TRUE(heard);
    EXPECT_TRUE(server->WaitClosed(nc::Clock::now() + 5s));
    auto last = (*idle_in)->Read(buf, sizeof buf);
    EXPECT_TRUE(!last || *last == 0);
    if (!last) {
      EXPECT_FALSE(nc::IsTimeout(last.error())) << last.error().Message();
    }
    for (auto& c : in) SetReadyListener(c, nullptr, 0);
    SetReadyListener((*idle_in), nullptr, 0);
    server->Close();
  }
}

// Sessions over sockets are served by the process's shared loops: many of them add no thread,
// and every stream of every session still carries its bytes. A session over a connection whose
// waits block its thread keeps threads of its own and works the same.
TEST(Muxer, SessionsOverSocketsRunOnTheSharedLoops) {
  constexpr int kSessions = 100;
  for (std::string proto : {"yamux", "smux"}) {
    SCOPED_TRACE(proto);
    ASSERT_GE(nc::SpawnLoops(), 2);  // started before counting
    std::this_thread::sleep_for(100ms);  // threads of earlier sessions over pipes leave
    const int before = zc::testing::ThreadsOfTheProcess();
    std::vector<MuxerPtr> muxers;
    for (int i = 0; i < kSessions; ++i) {
      auto [client, server] = SessionPair(proto);
      muxers.push_back(client);
      muxers.push_back(server);
    }
    for (int i = 0; i < kSessions; ++i) {
      auto o = muxers[2 * i]->Open();
      ASSERT_TRUE(o);
      const std::string word = "session " + std::to_string(i);
      ASSERT_FALSE((*o)->Write(word));
      auto acc = muxers[2 * i + 1]->Accept();
      ASSERT_TRUE(acc);
      std::string got(word.size(), '\0');
      ASSERT_FALSE(io::ReadFull(**acc, got.data(), got.size()));
      EXPECT_EQ(got, word);
    }
    EXPECT_LE(zc::testing::ThreadsOfTheProcess(), before + 2) << "sessions over sockets must not start threads";

    auto [a, b] = Pair();
    auto own_client = GetMuxer(std::make_shared<NoAddrConn>(a), proto, true);
    ASSERT_TRUE(own_client);
    auto own_server = GetMuxer(std::make_shared<NoAddrConn>(b), proto, false);
    ASSERT_TRUE(own_server);
    auto o = (*own_client)->Open();
    ASSERT_TRUE(o);
    ASSERT_FALSE((*o)->Write("own threads"));
    auto acc = (*own_server)->Accept();
    ASSERT_TRUE(acc);
    std::string got(11, '\0');
    ASSERT_FALSE(io::ReadFull(**acc, got.data(), got.size()));
    EXPECT_EQ(got, "own threads");
    (*own_client)->Close();
    (*own_server)->Close();
    for (auto& m : muxers) m->Close();
    for (auto& m : muxers) EXPECT_TRUE(m->WaitClosed(nc::Clock::now() + 5s));
  }
}

// Streams used from fibers of one loop: every wait (for bytes, for the peer's window, for the
// connection) yields the loop, so a reader waiting for bytes that another fiber of the same loop
// has yet to write does not hold that writer up. 3 MiB go one way (well beyond a stream's
// window of 256 KiB, so the writer waits for window updates that its reader's reads send) and
// the count comes back.
TEST(Muxer, StreamsServeFibersOfOneLoop) {
  constexpr size_t kBytes = 3u << 20;
  for (std::string proto : {"yamux", "smux"}) {
    SCOPED_TRACE(proto);
    auto [client, server] = SessionPair(proto);
    auto out = client->Open();
    ASSERT_TRUE(out);
    ASSERT_FALSE((*out)->Write("x"));  // smux announces a stream with its first frame
    auto in = server->Accept();
    ASSERT_TRUE(in);
    char first;
    ASSERT_FALSE(io::ReadFull(**in, &first, 1));

    std::promise<std::string> read_done, write_done;
    auto rd = read_done.get_future(), wr = write_done.get_future();
    nc::Spawn({
        [in = *in, &read_done] {
          std::vector<char> buf(64 * 1024);
          size_t total = 0;
          uint64_t sum = 0;
          while (total < kBytes) {
            auto n = in->Read(buf.data(), buf.size());  // waits first: nothing written yet
            if (!n || *n == 0) break;
            for (size_t i = 0; i < *n; ++i) sum += static_cast<uint8_t>(buf[i]);
            total += *n;
          }
          auto err = in->Write(std::to_string(total) + " " + std::to_string(sum));
          read_done.set_value(err ? err.Message() : "read " + std::to_string(total));
        },
        [out = *out, &write_done] {
          std::string data(kBytes, '\0');
          uint64_t sum = 0;
          for (size_t i = 0; i < data.size(); ++i) {
            data[i] = static_cast<char>(i * 7 % 251);
            sum += static_cast<uint8_t>(data[i]);
          }
          if (auto err = out->Write(data); err) return write_done.set_value(err.Message());
          std::string answer(64, '\0');
          auto n = out->Read(answer.data(), answer.size());
          if (!n) return write_done.set_value(n.error().Message());
          answer.resize(*n);
          write_done.set_value(answer == std::to_string(kBytes) + " " + std::to_string(sum) ? "ok" : answer);
        },
    });
    ASSERT_EQ(rd.wait_for(30s), std::future_status::ready) << "the reading fiber held its loop";
    ASSERT_EQ(wr.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(rd.get(), "read " + std::to_string(kBytes));
    EXPECT_EQ(wr.get(), "ok");
    client->Close();
    server->Close();
  }
}

// The predefined errors outlive the process's end: the shared loops' fibers (a session winding
// down, a reader told its connection is closed) and detached threads go on copying them while
// exit destroys the statics, and an error destroyed then was freed once by its static and again
// by the last copy. The child process exits while threads copy the errors of the connections and
// of both multiplexers; it must end with status 0 (under AddressSanitizer a use after free or a
// double free ends it with a report instead).
[[noreturn]] void ExitWhileThreadsCopyErrors() {
  // The steps of the exit after the errors' destruction take a while (other statics, a log's
  // flush): a step registered before the errors are made runs after it.
  std::atexit([] { std::this_thread::sleep_for(50ms); });
  using Get = const Error& (*)();
  static constexpr Get kErrors[] = {
      nc::ErrClosed,           nc::ErrEOF,           nc::ErrTimeout,         yamux::ErrSessionShutdown,
      yamux::ErrStreamClosed,  yamux::ErrTimeout,    yamux::ErrConnectionReset, smux::ErrClosedPipe,
      smux::ErrTimeout,        smux::ErrGoAway,
  };
  constexpr int kThreads = 4;
  static std::atomic<int> running{0};
  for (int t = 0; t < kThreads; ++t) {
    std::thread([] {
      running.fetch_add(1);
      for (uint64_t i = 0;; ++i) {
        Error e = kErrors[i % std::size(kErrors)]();
        if (!e) std::abort();
      }
    }).detach();
  }
  while (running.load() < kThreads) std::this_thread::yield();
  for (auto get : kErrors) (void)get();
  std::exit(0);
}

TEST(Muxer, PredefinedErrorsOutliveTheExit) {
  // Forked without a new program: the child makes the errors itself when this test runs alone (as
  // ctest runs it), after the exit step above.
  GTEST_FLAG_SET(death_test_style, "fast");
  EXPECT_EXIT(ExitWhileThreadsCopyErrors(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace zc::connmuxer
