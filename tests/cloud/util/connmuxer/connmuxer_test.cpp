// The Muxer over both protocols: the protocol word, stream ids by side, closing twice, the
// address of a connection without one, and the session's end seen without a call.
#include "cloud/util/connmuxer/connmuxer.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include "cloud/smux/smux.h"
#include "cloud/util/connmuxer/smux/muxer.h"
#include "cloud/util/connmuxer/yamux/muxer.h"
#include "cloud/yamux/yamux.h"
#include "support/muxpeer.h"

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
    auto [a, b] = Pair();
    auto client = GetMuxer(a, proto, true);
    ASSERT_TRUE(client);
    auto server = GetMuxer(b, proto, false);
    ASSERT_TRUE(server);

    // Sent and closed before the other end listens: the listener hears of it at once.
    auto early = (*client)->Open();
    ASSERT_TRUE(early);
    ASSERT_FALSE((*early)->Write("early"));
    ASSERT_FALSE((*early)->Close());
    auto early_in = (*server)->Accept();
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
      auto o = (*client)->Open();
      ASSERT_TRUE(o);
      ASSERT_FALSE((*o)->Write("s"));
      auto acc = (*server)->Accept();
      ASSERT_TRUE(acc);
      ASSERT_FALSE((*acc)->SetReadDeadline(past));
      ASSERT_TRUE(SetReadyListener((*acc), &q, i));
      out.push_back(*o);
      in.push_back(*acc);
    }
    // One more stream stays silent until its session ends.
    auto idle = (*client)->Open();
    ASSERT_TRUE(idle);
    ASSERT_FALSE((*idle)->Write("i"));
    auto idle_in = (*server)->Accept();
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
    (*client)->Close();
    bool heard = false;
    while (!heard && q.Take(tags, nc::Clock::now() + 5s)) {
      heard = std::find(tags.begin(), tags.end(), static_cast<uint64_t>(kStreams)) != tags.end();
    }
    EXPECT_TRUE(heard);
    EXPECT_TRUE((*server)->WaitClosed(nc::Clock::now() + 5s));
    auto last = (*idle_in)->Read(buf, sizeof buf);
    EXPECT_TRUE(!last || *last == 0);
    if (!last) {
      EXPECT_FALSE(nc::IsTimeout(last.error())) << last.error().Message();
    }
    for (auto& c : in) SetReadyListener(c, nullptr, 0);
    SetReadyListener((*idle_in), nullptr, 0);
    (*server)->Close();
  }
}

}  // namespace
}  // namespace zc::connmuxer
