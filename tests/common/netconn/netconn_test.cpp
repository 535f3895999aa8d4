// Connections and the frame writer the multiplexers share: control frames overtake queued data,
// frames never interleave nor overtake a long queue, a stuck connection ends writing at the write
// time-out, deadlines and the buffered reader of frames, and which of the shared loops spawned
// fibers run on.
#include "common/netconn/framewriter.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <latch>
#include <thread>

#include "common/netconn/netconn.h"
#include "support/muxpeer.h"
#include "support/system.h"

namespace zc::netconn {
namespace {

using namespace std::chrono_literals;

TEST(FrameWriter, ControlFramesOvertakeQueuedDataAndFramesStayWhole) {
  testing::RawPeer p;
  int small = 4096;
  ::setsockopt(p.conn->Fd(), SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
  FrameWriter w(p.conn, {.max_pending = 16, .classes = 2, .write_timeout = 5s, .on_write_error = {}});
  std::string big(512 * 1024, 'B');
  const Error timeout = NewError("t");
  // The first writer finds the connection idle and blocks in the socket; the rest is queued.
  std::thread first([&] { EXPECT_FALSE(w.Write("H1", big, 1, kNoDeadline, timeout)); });
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(w.Write("D2", "data-2", 1, kNoDeadline, timeout));  // copied: the writer goes on
  EXPECT_FALSE(w.Write("D3", "data-3", 1, kNoDeadline, timeout));
  EXPECT_FALSE(w.Post("C4", 0, kNoDeadline, timeout));
  std::thread sender([&] {  // the session's send thread
    while (!w.Stopped()) w.Serve(Clock::now() + 20ms);
  });
  std::string got = p.Recv(2 + big.size() + 2 + 6 + 2 + 6 + 2);
  first.join();
  w.Stop(NewError("done"));
  sender.join();
  ASSERT_EQ(got.size(), 2 + big.size() + 18);
  EXPECT_EQ(got.substr(0, 2), "H1");
  EXPECT_EQ(got.substr(2 + big.size()), "C4D2data-2D3data-3");
}

// A writer that finds the connection idle behind more frames than one batch takes queues its
// frame behind them instead of writing it ahead of the rest.
TEST(FrameWriter, AFrameNeverOvertakesAQueueLongerThanABatch) {
  testing::RawPeer p;
  int small = 4096;
  ::setsockopt(p.conn->Fd(), SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
  FrameWriter w(p.conn, {.max_pending = 1024, .classes = 1, .write_timeout = 5s, .on_write_error = {}});
  const Error timeout = NewError("t");
  std::string big(512 * 1024, 'B');
  std::thread first([&] { EXPECT_FALSE(w.Write("H", big, 0, kNoDeadline, timeout)); });
  std::this_thread::sleep_for(100ms);  // blocked in the socket: nobody reads yet
  std::string want = "H" + big;
  for (int i = 0; i < 1000; ++i) {
    std::string body = fmt::format("{:04}", i);
    ASSERT_FALSE(w.Write("d", body, 0, kNoDeadline, timeout));  // copied: the writer goes on
    want += "d" + body;
  }
  want += "zlast";
  std::string got;
  std::thread reader([&] { got = p.Recv(want.size()); });
  first.join();  // its writer took two more batches along; the rest waits
  ASSERT_FALSE(w.Write("z", "last", 0, kNoDeadline, timeout));
  std::thread sender([&] {
    while (!w.Stopped()) w.Serve(Clock::now() + 20ms);
  });
  reader.join();
  w.Stop(NewError("done"));
  sender.join();
  EXPECT_EQ(got.size(), want.size());
  EXPECT_TRUE(got == want) << "frames out of order";
}

TEST(FrameWriter, AStuckConnectionFailsTheWriteAndStopsTheWriter) {
  testing::RawPeer p;
  Error reported;
  FrameWriter w(p.conn, {.max_pending = 4, .classes = 1, .write_timeout = 200ms,
                         .on_write_error = [&](const Error& e) { reported = e; }});
  std::string big(8 << 20, 'x');
  Error err = w.Write("", big, 0, kNoDeadline, NewError("t"));
  EXPECT_TRUE(IsTimeout(err)) << err.Message();
  EXPECT_EQ(reported, err);
  EXPECT_TRUE(w.Stopped());
  EXPECT_EQ(w.Write("h", "b", 0, kNoDeadline, NewError("t")), err);
}

TEST(BufferedReader, HeadersFromTheBufferPayloadsStraightIn) {
  testing::RawPeer p;
  BufferedReader r(p.conn, 16);
  p.SendBytes("HDR1" + std::string(40, 'a') + "HDR2bb");
  char h[4];
  ASSERT_FALSE(r.ReadFull(h, 4));
  EXPECT_EQ(std::string(h, 4), "HDR1");
  std::string payload(40, '\0');
  ASSERT_FALSE(r.ReadFull(payload.data(), payload.size()));
  EXPECT_EQ(payload, std::string(40, 'a'));
  ASSERT_FALSE(r.ReadFull(h, 4));
  EXPECT_EQ(std::string(h, 4), "HDR2");
  ASSERT_FALSE(r.Discard(2));
  ::shutdown(p.raw, SHUT_WR);
  EXPECT_EQ(r.ReadFull(h, 1), ErrEOF());
}

// After a large payload only the next header is read ahead, so that the next large payload goes
// straight to its destination instead of through the buffer; a small payload brings back the
// whole buffer's read-ahead (many small frames in one system call). The bytes come out the same
// whichever way they went. (A socket pair: what is sent is there to read at once.)
TEST(BufferedReader, ReadsOnlyTheNextHeaderAheadAfterALargePayload) {
  testing::RawPeer p;
  const size_t large = BufferedReader::kLargePayload + 100;
  BufferedReader r(p.conn, 64 * 1024, 4);
  auto body = [](char c, size_t n) { return std::string(n, c); };
  auto read_frame = [&](char c, size_t n) {
    char h[4];
    ASSERT_FALSE(r.ReadFull(h, 4));
    EXPECT_EQ(std::string(h, 4), "HDR" + std::string(1, c));
    std::string payload(n, '\0');
    ASSERT_FALSE(r.ReadFull(payload.data(), n));
    EXPECT_EQ(payload, body(c, n));
  };
  p.SendBytes("HDRa");
  char h[4];
  ASSERT_FALSE(r.ReadFull(h, 4));
  p.SendBytes(body('a', large) + "HDRb" + body('b', large));
  std::string payload(large, '\0');
  ASSERT_FALSE(r.ReadFull(payload.data(), large));
  EXPECT_EQ(payload, body('a', large));
  EXPECT_EQ(r.Buffered(), 4u) << "only the next header came along";
  read_frame('b', large);
  EXPECT_EQ(r.Buffered(), 0u);
  // Small frames after a large one: the first header's read still takes only a little, the
  // first small payload's read all that came.
  p.SendBytes("HDRc" + body('c', 10) + "HDRd" + body('d', 10) + "HDRe" + body('e', large));
  read_frame('c', 10);
  EXPECT_EQ(r.Buffered(), 14u + 4 + large);
  read_frame('d', 10);
  read_frame('e', large);
  ::shutdown(p.raw, SHUT_WR);
  EXPECT_EQ(r.ReadFull(h, 1), ErrEOF());
}

TEST(TCPConn, DeadlinesAndClose) {
  testing::RawPeer p;
  char b;
  p.conn->SetReadDeadline(Clock::now() + 50ms);
  auto r = p.conn->Read(&b, 1);
  ASSERT_FALSE(r);
  EXPECT_TRUE(IsTimeout(r.error()));
  p.conn->SetReadDeadline(kNoDeadline);
  std::thread closer([&] {
    std::this_thread::sleep_for(50ms);
    p.conn->Close();
  });
  auto blocked = p.conn->Read(&b, 1);  // Close from another thread ends the wait
  closer.join();
  EXPECT_TRUE(!blocked || *blocked == 0);
  EXPECT_EQ(p.conn->Close(), ErrClosed());
  EXPECT_EQ(p.conn->LocalAddr(), std::nullopt);  // a socket pair has no network address
}

// A listener on every address takes peers of both families, an IPv4 one reading as it would on
// an IPv4 listener; one on a named address takes that family only.
// The dialer takes what a setting names: an address of either family or a host name, whose
// addresses it tries in turn; what names nothing, or no port, fails with the reason.
TEST(DialTCP, AnAddressOfEitherFamilyOrAHostNameIsReached) {
  auto any = Listener::Listen("", 0);
  ASSERT_TRUE(any) << any.error().Message();
  const int port = (*any)->Port();
  for (const char* host : {"127.0.0.1", "localhost", "::1"}) {
    SCOPED_TRACE(host);
    auto c = DialTCP(host, port);
    if (!c && std::string_view(host) == "::1") continue;  // no IPv6 loopback here
    ASSERT_TRUE(c) << c.error().Message();
    auto took = (*any)->Accept();
    ASSERT_TRUE(took);
    ASSERT_FALSE((*c)->Write("hi"));
    char buf[2];
    auto n = (*took)->Read(buf, sizeof buf);
    ASSERT_TRUE(n);
    EXPECT_EQ(std::string_view(buf, *n), "hi");
  }
  // "localhost" on a listener of IPv4 alone: a resolver that gives ::1 first still gets through.
  auto only4 = Listener::Listen("127.0.0.1", 0);
  ASSERT_TRUE(only4);
  auto named = DialTCP("localhost", (*only4)->Port());
  ASSERT_TRUE(named) << named.error().Message();

  auto unknown = DialTCP("no-such-host.invalid", port);
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(unknown.error().Message().starts_with("dial: lookup no-such-host.invalid: ")) << unknown.error().Message();
  for (const std::string& bad : {std::string(), std::string("local\0host", 10)}) {
    auto r = DialTCP(bad, port);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Message().starts_with("dial: bad address")) << r.error().Message();
  }
  EXPECT_FALSE(DialTCP("127.0.0.1", 0));
  auto refused = DialTCP("localhost", ::zc::testing::FreeLoopbackPort());
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().Message().find("refused"), std::string::npos) << refused.error().Message();
}

TEST(Listener, EveryAddressTakesBothFamiliesAndANamedOneItsOwn) {
  // A raw connect over IPv6: its socket, or -1.
  auto dial6 = [](int port) {
    int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    a.sin6_port = htons(static_cast<uint16_t>(port));
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0) return fd;
    if (fd >= 0) ::close(fd);
    return -1;
  };
  auto any = Listener::Listen("", 0);
  ASSERT_TRUE(any) << any.error().Message();
  ASSERT_GT((*any)->Port(), 0);
  auto v4 = DialTCP("127.0.0.1", (*any)->Port());
  ASSERT_TRUE(v4) << v4.error().Message();
  auto took4 = (*any)->Accept();
  ASSERT_TRUE(took4);
  ASSERT_TRUE((*took4)->RemoteAddr());
  EXPECT_EQ((*took4)->RemoteAddr()->text, (*v4)->LocalAddr()->text) << "an IPv4 peer reads as IPv4";
  EXPECT_EQ((*took4)->RemoteAddr()->text.rfind("127.0.0.1:", 0), 0u);
  auto only4 = Listener::Listen("127.0.0.1", 0);
  ASSERT_TRUE(only4);
  // A port held on IPv4 is no free port for a listener on every address.
  EXPECT_FALSE(Listener::Listen("", (*only4)->Port()));
  for (const char* bad : {"localhost", "0.0.0", "::g", " 127.0.0.1"}) {
    auto ln = Listener::Listen(bad, 0);
    ASSERT_FALSE(ln) << bad;
    EXPECT_EQ(ln.error().Message(), std::string("listen: bad address ") + bad);
  }

  auto only6 = Listener::Listen("::1", 0);
  if (!only6) GTEST_SKIP() << "no IPv6 loopback here: " << only6.error().Message();
  int on6 = dial6((*only6)->Port());
  EXPECT_GE(on6, 0);
  if (on6 >= 0) ::close(on6);
  EXPECT_FALSE(DialTCP("127.0.0.1", (*only6)->Port())) << "an IPv6 address took an IPv4 peer";
  EXPECT_EQ(dial6((*only4)->Port()), -1) << "an IPv4 address took an IPv6 peer";
  int fd6 = dial6((*any)->Port());
  ASSERT_GE(fd6, 0) << "the listener on every address refused an IPv6 peer";
  auto took6 = (*any)->Accept();
  ASSERT_TRUE(took6);
  EXPECT_EQ((*took6)->RemoteAddr()->text.rfind("[::1]:", 0), 0u) << (*took6)->RemoteAddr()->text;
  ::close(fd6);
}

// SpawnHere keeps a fiber's work on the fiber's own shared loop (a session made by an agent's
// fiber, beside the fibers it serves), and elsewhere places it as Spawn does.
TEST(Spawn, SpawnHereStaysOnTheCallersLoopAndGoesToASharedOneFromElsewhere) {
  std::thread::id outer, inner;
  std::latch done(1);
  SpawnHere({[&] {
    outer = std::this_thread::get_id();
    SpawnHere({[&] {
      inner = std::this_thread::get_id();
      done.count_down();
    }});
  }});
  done.wait();
  EXPECT_NE(outer, std::this_thread::get_id()) << "from a plain thread the fiber goes to a shared loop";
  EXPECT_EQ(inner, outer);
}

}  // namespace
}  // namespace zc::netconn
