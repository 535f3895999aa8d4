// smux against hand-written frames and against the reference Go library (tests/support/muxpeer)
// in both roles and both protocol versions.
#include "cloud/smux/smux.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <future>
#include <latch>
#include <set>
#include <span>
#include <thread>

#include "cloud/util/connmuxer/smux/muxer.h"
#include "common/netconn/ready.h"
#include "support/gated_conn.h"
#include "support/muxpeer.h"
#include "support/system.h"

namespace zc::smux {
namespace {

using namespace std::chrono_literals;
namespace nc = zc::netconn;

// Frames written and read by hand at the raw end of a session's connection.
using RawPair = testing::RawFramePeer<Header, kHeaderSize>;

using testing::Crc32;
using testing::Hex;
using testing::ReadLine;

std::shared_ptr<Config> Quiet(int version = 1) {
  auto c = DefaultConfig();
  c->Version = version;
  c->KeepAliveDisabled = true;
  return c;
}

TEST(SmuxWire, FramesOfOpeningWritingAndClosing) {
  RawPair p;
  auto s = Session::Client(p.conn, Quiet());
  ASSERT_TRUE(s);
  auto st = (*s)->OpenStream();
  ASSERT_TRUE(st);
  EXPECT_EQ((*st)->ID(), 3u);
  EXPECT_EQ(Hex(p.Recv()), "01 00 00 00 03 00 00 00");
  std::string big(100'000, 'b');
  std::thread drain([&] {
    for (int want : {32768, 32768, 32768, 1696}) {
      auto h = p.RecvHeader();
      EXPECT_EQ(h.cmd, kCmdPSH);
      EXPECT_EQ(h.length, want);
      p.Recv(h.length);
    }
  });
  ASSERT_FALSE((*st)->Write(big));
  drain.join();
  ASSERT_FALSE((*st)->Close());
  EXPECT_EQ(Hex(p.Recv()), "01 01 00 00 03 00 00 00");
  EXPECT_EQ((*st)->Close(), ErrClosedPipe());
  EXPECT_EQ((*st)->Write("x"), ErrClosedPipe());
  auto server = Session::Server(RawPair().conn, Quiet());
  ASSERT_TRUE(server);
  auto sid = (*server)->OpenStream();
  // the raw end of that pair is gone already; the id is what matters
  if (sid) EXPECT_EQ((*sid)->ID(), 2u);
  (*server)->Close();
  EXPECT_FALSE((*s)->Close());
  EXPECT_EQ((*s)->Close(), ErrClosedPipe());
}

TEST(SmuxWire, AClosedStreamsFinFollowsItsQueuedData) {
  RawPair p;
  int small = 4096;
  ::setsockopt(p.conn->Fd(), SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
  auto s = Session::Client(p.conn, Quiet());
  ASSERT_TRUE(s);
  auto a = (*s)->OpenStream();
  auto b = (*s)->OpenStream();
  ASSERT_TRUE(a && b);
  std::string big(200'000, 'a');
  std::thread writer([&] { EXPECT_FALSE((*a)->Write(big)); });  // fills the socket
  std::this_thread::sleep_for(100ms);
  ASSERT_FALSE((*b)->Write("last words"));  // queued behind it
  ASSERT_FALSE((*b)->Close());
  // Read everything in order: stream 5's data must come before its FIN.
  bool data = false, fin_after_data = false;
  for (int frames = 0; frames < 64 && !fin_after_data; ++frames) {
    auto h = p.RecvHeader();
    std::string body = h.cmd == kCmdPSH || h.cmd == kCmdUPD ? p.Recv(h.length) : "";
    if (h.stream_id != 5) continue;
    if (h.cmd == kCmdPSH) data = body == "last words";
    if (h.cmd == kCmdFIN) {
      fin_after_data = data;
      break;
    }
  }
  std::thread drain([&] { p.Recv(big.size()); });  // the rest of stream 3, so its writer ends
  writer.join();
  (*s)->Close();
  drain.join();
  EXPECT_TRUE(fin_after_data);
}

TEST(SmuxWire, ReadsFinsUnknownStreamsAndBadFrames) {
  RawPair p;
  auto s = Session::Server(p.conn, Quiet());
  ASSERT_TRUE(s);
  p.Send(Header{1, kCmdSYN, 0, 3});
  p.Send(Header{1, kCmdSYN, 0, 3});                         // a second SYN for a live id: ignored
  p.Send(Header{1, kCmdPSH, 0, 99}, std::string(50, 'u'));  // unknown stream: discarded
  p.Send(Header{1, kCmdUPD, 0, 99}, std::string(8, '\0'));  // unknown stream: payload consumed
  p.Send(Header{1, kCmdFIN, 0, 99});
  p.Send(Header{1, kCmdPSH, 0, 3}, std::string(1000, 'k'));
  p.Send(Header{1, kCmdFIN, 0, 3});
  auto st = (*s)->AcceptStream();
  ASSERT_TRUE(st);
  char b[10];
  auto n = (*st)->Read(b, 10);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 10u);
  std::string rest(2000, '\0');
  size_t got = 10;
  for (;;) {
    auto r = (*st)->Read(rest.data(), rest.size());
    ASSERT_TRUE(r);
    if (*r == 0) break;
    got += *r;
  }
  EXPECT_EQ(got, 1000u);
  EXPECT_EQ((*s)->NumStreams(), 1u);
  EXPECT_EQ((*st)->Read(b, 0).value(), 0u);
  // An unknown command ends the session with "invalid protocol".
  p.Send(Header{1, 5, 0, 0});
  ASSERT_TRUE((*s)->WaitClosed(nc::Clock::now() + 5s));
  EXPECT_EQ((*s)->AcceptStream().error(), ErrInvalidProtocol());
}

// A session that accepts no streams (the tunnel server's, which only opens them) ends each
// stream its peer opens and drops the bytes sent on it, charging nothing to its receive budget:
// a hostile peer's streams neither fill the backlog nor stop the session's reading. A SYN for the
// id of a stream of its own is ignored, and that stream goes on.
TEST(SmuxWire, ASessionThatAcceptsNoStreamsEndsThePeersAndGoesOn) {
  RawPair p;
  auto c = Quiet();
  c->AcceptStreams = false;
  auto s = Session::Client(p.conn, c);
  ASSERT_TRUE(s);
  // More than the receive budget in all, on streams nobody takes.
  const std::string chunk(32768, 'x');
  for (uint32_t id = 2; id < 2 + 2 * 200; id += 2) {
    p.Send(Header{1, kCmdSYN, 0, id});
    ASSERT_EQ(Hex(p.Recv()), fmt::format("01 01 00 00 {:02X} {:02X} 00 00", id & 0xff, id >> 8)) << id;
    p.Send(Header{1, kCmdPSH, 0, id}, chunk);
  }
  // A stream of its own still opens and its peer's answer is read.
  auto st = (*s)->OpenStream();
  ASSERT_TRUE(st);
  EXPECT_EQ(p.RecvHeader().cmd, kCmdSYN);
  p.Send(Header{1, kCmdSYN, 0, (*st)->ID()});
  p.Send(Header{1, kCmdPSH, 0, (*st)->ID()}, "answer");
  ASSERT_FALSE((*st)->SetReadDeadline(nc::Clock::now() + testing::kPatience));
  std::string got(6, '\0');
  ASSERT_FALSE(io::ReadFull(**st, got.data(), got.size()));
  EXPECT_EQ(got, "answer");
  ASSERT_FALSE((*st)->Write("more"));
  const Header next = p.RecvHeader();
  EXPECT_EQ(next.cmd, kCmdPSH) << "the stream was ended";
  EXPECT_EQ(next.stream_id, (*st)->ID());
  EXPECT_EQ(p.Recv(4), "more");
  EXPECT_FALSE((*s)->IsClosed());
  (*s)->Close();
}

TEST(SmuxWire, VersionMismatchEndsTheSession) {
  RawPair p;
  auto s = Session::Server(p.conn, Quiet(1));
  ASSERT_TRUE(s);
  p.Send(Header{1, kCmdSYN, 0, 3});
  auto st = (*s)->AcceptStream();
  ASSERT_TRUE(st);
  std::atomic<bool> done{false};
  Error read_err;
  std::thread reader([&] {
    char b;
    auto r = (*st)->Read(&b, 1);
    if (!r) read_err = r.error();
    done = true;
  });
  std::this_thread::sleep_for(50ms);  // the reader waits
  p.Send(Header{2, kCmdNOP, 0, 0});
  reader.join();
  EXPECT_EQ(read_err, ErrInvalidProtocol()) << read_err.Message();
  EXPECT_EQ((*s)->AcceptStream().error(), ErrInvalidProtocol());
}

// A stream tells whether its end was its peer's FIN or its connection's end, which cuts it off.
TEST(SmuxWire, AStreamTellsItsPeersEndFromItsConnectionsEnd) {
  RawPair p;
  auto s = Session::Server(p.conn, Quiet(1));
  ASSERT_TRUE(s);
  p.Send(Header{1, kCmdSYN, 0, 3});
  p.Send(Header{1, kCmdSYN, 0, 5});
  p.Send(Header{1, kCmdPSH, 0, 3}, "cut");
  p.Send(Header{1, kCmdPSH, 0, 5}, "whole");
  p.Send(Header{1, kCmdFIN, 0, 5});
  auto cut = (*s)->AcceptStream(), whole = (*s)->AcceptStream();
  ASSERT_TRUE(cut && whole);
  char b[16];
  ASSERT_EQ((*whole)->Read(b, sizeof b).value(), 5u);
  EXPECT_EQ((*whole)->Read(b, sizeof b).value(), 0u);
  EXPECT_TRUE((*whole)->PeerEnded());
  ASSERT_EQ((*cut)->Read(b, sizeof b).value(), 3u);
  ::shutdown(p.raw, SHUT_RDWR);  // the connection is cut
  auto end = (*cut)->Read(b, sizeof b);
  EXPECT_TRUE(!end || *end == 0);
  EXPECT_FALSE((*cut)->PeerEnded());
  (*s)->Close();
  EXPECT_FALSE((*cut)->PeerEnded());
  EXPECT_TRUE((*whole)->PeerEnded());
}

TEST(SmuxWire, AReadAfterTheSessionBrokeOnABadFrameReportsIt) {
  RawPair p;
  auto s = Session::Server(p.conn, Quiet(1));
  ASSERT_TRUE(s);
  p.Send(Header{1, kCmdSYN, 0, 3});
  p.Send(Header{1, kCmdSYN, 0, 5});
  p.Send(Header{1, kCmdPSH, 0, 5}, "whole");
  p.Send(Header{1, kCmdFIN, 0, 5});
  auto cut = (*s)->AcceptStream(), whole = (*s)->AcceptStream();
  ASSERT_TRUE(cut && whole);
  p.Send(Header{2, kCmdNOP, 0, 0});
  ASSERT_TRUE((*s)->WaitClosed(nc::Clock::now() + 5s));
  char b[16];
  // Read only after the session has ended: a stream cut off by the bad frame is not a whole one.
  EXPECT_EQ((*cut)->Read(b, sizeof b).error(), ErrInvalidProtocol());
  // A stream its peer had finished before reads its bytes and then its end.
  EXPECT_EQ((*whole)->Read(b, sizeof b).value(), 5u);
  EXPECT_EQ((*whole)->Read(b, sizeof b).value(), 0u);
}

TEST(SmuxWire, VersionTwoWindowUpdates) {
  RawPair p;
  auto s = Session::Server(p.conn, Quiet(2));
  ASSERT_TRUE(s);
  p.Send(Header{2, kCmdSYN, 0, 3});
  auto st = (*s)->AcceptStream();
  ASSERT_TRUE(st);
  p.Send(Header{2, kCmdPSH, 0, 3}, std::string(40000, 'v'));
  std::string buf(40000, '\0');
  ASSERT_EQ((*st)->Read(buf.data(), 100).value(), 100u);
  // The first read announces itself: consumed 100, window 65,536.
  EXPECT_EQ(Hex(p.Recv(16)), "02 04 08 00 03 00 00 00 64 00 00 00 00 00 01 00");
  ASSERT_EQ((*st)->Read(buf.data(), 32767).value(), 32767u);
  ASSERT_EQ((*st)->Read(buf.data(), 1).value(), 1u);  // 32,768 since the last update: 32,868 in all
  EXPECT_EQ(Hex(p.Recv(16)), "02 04 08 00 03 00 00 00 64 80 00 00 00 00 01 00");
  // A writer that filled the peer's window waits for an update; a FIN ends it.
  std::string data(kInitialPeerWindow + 5, 'w');
  std::thread drain([&] {
    size_t left = kInitialPeerWindow;
    while (left > 0) {
      auto h = p.RecvHeader();
      p.Recv(h.length);
      left -= h.length;
    }
    p.Send(Header{2, kCmdFIN, 0, 3});
  });
  size_t written = 0;
  EXPECT_EQ((*st)->Write(data, &written), nc::ErrEOF());
  drain.join();
  // The peer reporting more consumed than was sent.
  p.Send(Header{2, kCmdSYN, 0, 5});
  auto st5 = (*s)->AcceptStream();
  ASSERT_TRUE(st5);
  std::string upd(8, '\0');
  upd[0] = 10;
  p.Send(Header{2, kCmdUPD, 0, 5}, upd);
  for (int i = 0; i < 100; ++i) {
    if ((*st5)->Write("x") == ErrConsumed()) break;
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ((*st5)->Write("x"), ErrConsumed());
  (*s)->Close();
}

// An update a read owes the peer, when the send queue stays full until the read's deadline on a
// link that still moves (it takes every byte, only late): it reaches the peer all the same, as
// without it the peer would wait for ever (the reads that would announce more never come).
TEST(SmuxWire, AnUpdateThatFindsTheSendQueueFullStillReachesThePeer) {
  RawPair p;
  auto link = std::make_shared<testing::GatedConn>(p.conn);
  auto s = Session::Server(link, Quiet(2));
  ASSERT_TRUE(s);
  p.Send(Header{2, kCmdSYN, 0, 3});
  auto st = (*s)->AcceptStream();
  ASSERT_TRUE(st);
  auto held = (*s)->OpenStream();
  auto filler = (*s)->OpenStream();
  ASSERT_TRUE(held && filler);
  EXPECT_EQ(Hex(p.Recv(16)), "02 00 00 00 02 00 00 00 02 00 00 00 04 00 00 00");  // their SYNs
  p.Send(Header{2, kCmdPSH, 0, 3}, std::string(40000, 'v'));
  std::string buf(40000, '\0');
  ASSERT_EQ((*st)->Read(buf.data(), 100).value(), 100u);
  EXPECT_EQ(Hex(p.Recv(16)), "02 04 08 00 03 00 00 00 64 00 00 00 00 00 01 00");  // consumed 100
  ASSERT_EQ((*st)->Read(buf.data(), 32767).value(), 32767u);

  link->Shut();
  std::thread writer([&] { EXPECT_FALSE((*held)->Write("h")); });
  for (int i = 0; i < 2000 && link->Held() == 0; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(link->Held(), 1);
  for (size_t i = 0; i < kMaxShaperQueue; ++i) ASSERT_FALSE((*filler)->Write("f"));
  ASSERT_EQ((*s)->QueuedFrames(), kMaxShaperQueue);
  // 32,768 read since the last update: this read owes one, and finds no room before its deadline.
  ASSERT_FALSE((*st)->SetReadDeadline(nc::Clock::now() + 300ms));
  ASSERT_EQ((*st)->Read(buf.data(), 1).value(), 1u);
  ASSERT_FALSE((*st)->SetReadDeadline(nc::kNoDeadline));
  link->Open();
  writer.join();

  std::string update;
  for (size_t frames = 0; frames < kMaxShaperQueue + 10 && update.empty(); ++frames) {
    auto b = p.Recv(kHeaderSize);
    if (b.size() < kHeaderSize) break;
    auto h = Header::Decode(b.data());
    auto body = p.Recv(h.length);
    if (h.cmd == kCmdUPD && h.stream_id == 3) update = b + body;
  }
  EXPECT_EQ(Hex(update), "02 04 08 00 03 00 00 00 64 80 00 00 00 00 01 00");  // consumed 32,868
  EXPECT_FALSE((*s)->IsClosed());
  (*s)->Close();
}

// A stream's end, when the send queue stays full for the whole time a control frame may wait
// (half a minute) on a link that still moves: the close reports no failure, and the end reaches
// the peer once the link takes it.
TEST(SmuxWire, AnEndThatFindsTheSendQueueFullStillReachesThePeer) {
  RawPair p;
  auto link = std::make_shared<testing::GatedConn>(p.conn);
  auto s = Session::Client(link, Quiet());
  ASSERT_TRUE(s);
  auto st = (*s)->OpenStream();
  auto held = (*s)->OpenStream();
  auto filler = (*s)->OpenStream();
  ASSERT_TRUE(st && held && filler);
  link->Shut();
  std::thread writer([&] { EXPECT_FALSE((*held)->Write("h")); });
  for (int i = 0; i < 2000 && link->Held() == 0; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(link->Held(), 1);
  for (size_t i = 0; i < kMaxShaperQueue; ++i) ASSERT_FALSE((*filler)->Write("f"));
  ASSERT_EQ((*s)->QueuedFrames(), kMaxShaperQueue);
  EXPECT_FALSE((*st)->Close());
  link->Open();
  writer.join();
  bool ended = false;
  for (size_t frames = 0; frames < kMaxShaperQueue + 10 && !ended; ++frames) {
    auto b = p.Recv(kHeaderSize);
    if (b.size() < kHeaderSize) break;
    auto h = Header::Decode(b.data());
    p.Recv(h.length);
    ended = h.cmd == kCmdFIN && h.stream_id == (*st)->ID();
  }
  EXPECT_TRUE(ended);
  EXPECT_FALSE((*s)->IsClosed());
  (*s)->Close();
}

// A stream's waits and ends: a past read deadline wakes a waiting reader; a writer held by the
// peer's window goes on when the peer reports what it consumed and gives up at its write
// deadline; what arrived before the session closed is still read, then the end of the stream.
TEST(SmuxStream, DeadlinesWindowsAndTheEndsOfAStream) {
  RawPair p;
  auto s = Session::Server(p.conn, Quiet(2));
  ASSERT_TRUE(s);
  p.Send(Header{2, kCmdSYN, 0, 3});
  auto st = (*s)->AcceptStream();
  ASSERT_TRUE(st);
  char none[1];
  EXPECT_EQ((*st)->Read(none, 0).value(), 0u);

  auto reader = std::async(std::launch::async, [&] {
    char b[16];
    auto n = (*st)->Read(b, sizeof b);
    return n ? std::string("read") : n.error().Message();
  });
  ASSERT_EQ(reader.wait_for(100ms), std::future_status::timeout);  // it waits for data
  ASSERT_FALSE((*st)->SetReadDeadline(nc::Clock::now() - 1s));
  EXPECT_EQ(reader.get(), "i/o deadline reached");
  ASSERT_FALSE((*st)->SetReadDeadline(nc::kNoDeadline));

  // The writer fills the peer's window, waits, and goes on once the peer has consumed it all.
  std::string data(kInitialPeerWindow + 5, 'w');
  auto writer = std::async(std::launch::async, [&] { return (*st)->Write(data); });
  size_t got = 0;
  while (got < kInitialPeerWindow) {
    auto h = p.RecvHeader();
    ASSERT_EQ(h.cmd, kCmdPSH);
    p.Recv(h.length);
    got += h.length;
  }
  ASSERT_EQ(writer.wait_for(100ms), std::future_status::timeout);
  auto upd = [](uint32_t consumed, uint32_t window) {
    std::string b(8, '\0');
    for (int i = 0; i < 4; ++i) {
      b[i] = static_cast<char>((consumed >> (8 * i)) & 0xFF);
      b[4 + i] = static_cast<char>((window >> (8 * i)) & 0xFF);
    }
    return b;
  };
  p.Send(Header{2, kCmdUPD, 0, 3}, upd(kInitialPeerWindow, kInitialPeerWindow));
  auto rest = p.RecvHeader();
  EXPECT_EQ(rest.cmd, kCmdPSH);
  EXPECT_EQ(rest.length, 5);
  p.Recv(rest.length);
  EXPECT_FALSE(writer.get());

  // Filled again, with a write deadline: the writer gives up when it passes.
  ASSERT_FALSE((*st)->SetWriteDeadline(nc::Clock::now() + 1s));
  std::string fill(kInitialPeerWindow, 'x');
  auto held = std::async(std::launch::async, [&] { return (*st)->Write(fill); });
  std::thread drain([&] {  // until the window is full, or the connection ends
    size_t taken = 0;
    while (taken < kInitialPeerWindow - 5) {
      auto h = p.RecvHeader();
      if (h.cmd != kCmdPSH) break;
      if (p.Recv(h.length).size() < h.length) break;
      taken += h.length;
    }
  });
  EXPECT_EQ(held.get(), ErrTimeout());

  // Data that came before the session closed is read; then the stream has ended. (Frames are
  // taken in order: once stream 7 is accepted, stream 5's data has arrived.)
  p.Send(Header{2, kCmdSYN, 0, 5});
  p.Send(Header{2, kCmdPSH, 0, 5}, "0123456789");
  p.Send(Header{2, kCmdSYN, 0, 7});
  auto st5 = (*s)->AcceptStream();
  auto st7 = (*s)->AcceptStream();
  ASSERT_TRUE(st5 && st7);
  (*s)->Close();
  drain.join();
  char b[32];
  auto n = (*st5)->Read(b, sizeof b);
  ASSERT_TRUE(n) << n.error().Message();
  EXPECT_EQ(std::string(b, *n), "0123456789");
  auto end = (*st5)->Read(b, sizeof b);  // the end: no bytes, or the end-of-stream error
  if (end) {
    EXPECT_EQ(*end, 0u);
  } else {
    EXPECT_EQ(end.error(), nc::ErrEOF());
  }
}

TEST(SmuxSession, KeepAliveClosesASilentSessionAndReceptionStopsAtTheBudget) {
  {
    RawPair p;
    auto c = Quiet();
    c->KeepAliveDisabled = false;
    c->KeepAliveInterval = 50ms;
    c->KeepAliveTimeout = 200ms;
    auto s = Session::Client(p.conn, c);
    ASSERT_TRUE(s);
    EXPECT_EQ(Hex(p.Recv()), "01 03 00 00 00 00 00 00");  // NOP
    ASSERT_TRUE((*s)->WaitClosed(nc::Clock::now() + 5s));
  }
  {
    RawPair p;
    auto c = Quiet();
    c->MaxReceiveBuffer = 100'000;
    c->MaxStreamBuffer = 65536;
    auto s = Session::Server(p.conn, c);
    ASSERT_TRUE(s);
    p.Send(Header{1, kCmdSYN, 0, 3});
    auto st = (*s)->AcceptStream();
    ASSERT_TRUE(st);
    for (int i = 0; i < 4; ++i) p.Send(Header{1, kCmdPSH, 0, 3}, std::string(30'000, 'q'));
    p.Send(Header{1, kCmdSYN, 0, 5});  // not read while the budget is spent
    std::this_thread::sleep_for(200ms);
    (*s)->SetDeadline(nc::Clock::now() + 100ms);
    EXPECT_EQ((*s)->AcceptStream().error(), ErrTimeout());
    std::string buf(30'000, '\0');
    ASSERT_TRUE((*st)->Read(buf.data(), buf.size()));
    (*s)->SetDeadline(nc::Clock::now() + 2s);
    EXPECT_TRUE((*s)->AcceptStream());
    (*s)->Close();
  }
}

// A server session of `version` with a receive budget of 65,000 bytes, whose stream 3 has three
// frames of 30,000 bytes ('a', 'b', 'c') queued, and a stream 5 opened after them, which the
// session reads only once the budget is given back. st is null when the session or the stream
// could not be made.
struct ThreeQueuedFrames {
  explicit ThreeQueuedFrames(int version, Duration stalled = Duration::zero()) {
    auto c = Quiet(version);
    c->StalledStreamTimeout = stalled;
    c->MaxReceiveBuffer = 65'000;
    c->MaxStreamBuffer = 32'768;
    auto made = Session::Server(p.conn, c);
    if (!made) return;
    s = *made;
    const auto v = static_cast<uint8_t>(version);
    p.Send(Header{v, kCmdSYN, 0, 3});
    auto accepted = s->AcceptStream();
    if (!accepted) return;
    st = *accepted;
    for (char f : {'a', 'b', 'c'}) p.Send(Header{v, kCmdPSH, 0, 3}, std::string(30'000, f));
    p.Send(Header{v, kCmdSYN, 0, 5});
  }
  RawPair p;
  std::shared_ptr<Session> s;
  StreamPtr st;
};

// Frames queued before the reader comes are read in whatever pieces its buffers take: a piece
// never runs past its frame, the bytes come in order, and the bytes read, in pieces or as a
// frame's whole rest, give the receive budget back (the session then reads on).
TEST(SmuxSession, QueuedFramesReadInPiecesAndWholeGiveTheBudgetBack) {
  ThreeQueuedFrames q(1);
  ASSERT_TRUE(q.st);
  auto& p = q.p;
  auto& s = q.s;
  auto& st = q.st;
  std::this_thread::sleep_for(100ms);
  std::string got;
  std::string buf(64 * 1024, '\0');
  struct Step {
    size_t ask, want;
  };
  for (auto [ask, want] : {Step{5, 5}, Step{64 * 1024, 29'995}, Step{64 * 1024, 30'000}, Step{1000, 1000},
                           Step{30'000, 29'000}}) {
    auto n = st->Read(buf.data(), ask);
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, want) << "asked " << ask;
    got.append(buf.data(), *n);
  }
  EXPECT_EQ(got, std::string(30'000, 'a') + std::string(30'000, 'b') + std::string(30'000, 'c'));
  s->SetDeadline(nc::Clock::now() + 2s);
  auto next = s->AcceptStream();
  ASSERT_TRUE(next);
  EXPECT_EQ((*next)->ID(), 5u);
  s->Close();
}

// A stream whose reader takes nothing while it holds the whole receive budget is cut once reception
// has waited StalledStreamTimeout for budget: its reader is told of the cut (not a clean end), the
// peer gets its FIN, its later bytes are dropped, and the session's other streams receive again.
// A reader that takes a little at a time is never cut; with no time-out none is.
TEST(SmuxSession, AStreamWhoseReaderTakesNothingIsCutSoThatTheOthersReceive) {
  struct Case {
    const char* name;
    Duration timeout;
    bool reads;    // the first stream's reader takes 10,000 bytes every 20 ms
    bool cut;
  } cases[] = {
      {"a reader that takes nothing", 300ms, false, true},
      {"a slow reader", 1s, true, false},
      {"no time-out", Duration::zero(), false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ThreeQueuedFrames q(1, c.timeout);
    ASSERT_TRUE(q.st);
    auto& p = q.p;
    p.Send(Header{1, kCmdPSH, 0, 5}, "for the other stream");
    std::string got;
    std::atomic<bool> stop{false};
    std::thread slow;
    if (c.reads) {
      slow = std::thread([&] {
        std::string buf(30'000, '\0');
        while (!stop.load()) {
          auto n = q.st->Read(buf.data(), 10'000);
          if (!n || *n == 0) break;
          std::this_thread::sleep_for(20ms);
        }
      });
    }
    q.s->SetDeadline(nc::Clock::now() + (c.cut || c.reads ? 5s : 500ms));
    auto other = q.s->AcceptStream();
    if (c.cut || c.reads) {
      ASSERT_TRUE(other) << other.error().Message();
      std::string buf(64, '\0');
      auto n = (*other)->Read(buf.data(), buf.size());
      ASSERT_TRUE(n);
      EXPECT_EQ(std::string(buf.data(), *n), "for the other stream");
    } else {
      EXPECT_FALSE(other) << "reception went on without a cut";
    }
    if (c.cut) {
      std::string buf(100, '\0');
      auto n = q.st->Read(buf.data(), buf.size());
      ASSERT_FALSE(n) << "the cut stream read " << *n << " bytes after its bytes were dropped";
      EXPECT_EQ(n.error(), ErrClosedPipe());
      EXPECT_EQ(Hex(p.Recv()), "01 01 00 00 03 00 00 00");  // its FIN
      p.Send(Header{1, kCmdPSH, 0, 3}, "late");  // dropped, and the session reads on
      p.Send(Header{1, kCmdPSH, 0, 5}, "!");
      auto more = (*other)->Read(buf.data(), buf.size());
      ASSERT_TRUE(more);
      EXPECT_EQ(std::string(buf.data(), *more), "!");
    }
    stop.store(true);
    q.s->Close();
    if (slow.joinable()) slow.join();
  }
}

// A frame held for its reader costs the receive budget its buffer as well as its bytes: a peer
// whose frames carry a byte each fills the budget with a bounded number of them (a little over a
// thousand for 65,000 bytes) instead of making the session hold 65,000 frames' buffers. What the
// reader takes, frame by frame or lent whole, gives all of it back.
TEST(SmuxSession, FramesOfAByteCountTheirBuffersAgainstTheBudget) {
  RawPair p;
  auto c = Quiet(1);
  c->StalledStreamTimeout = Duration::zero();
  c->MaxReceiveBuffer = 65'000;
  c->MaxStreamBuffer = 32'768;
  auto made = Session::Server(p.conn, c);
  ASSERT_TRUE(made) << made.error().Message();
  auto s = *made;
  p.Send(Header{1, kCmdSYN, 0, 3});
  auto st = s->AcceptStream();
  ASSERT_TRUE(st);
  std::string frames;
  for (int i = 0; i < 5000; ++i) {
    char h[kHeaderSize];
    Header{1, kCmdPSH, 1, 3}.Encode(h);
    frames.append(h, kHeaderSize);
    frames += static_cast<char>('a' + i % 26);
  }
  p.SendBytes(frames);
  p.Send(Header{1, kCmdSYN, 0, 5});
  s->SetDeadline(nc::Clock::now() + 300ms);
  EXPECT_FALSE(s->AcceptStream()) << "5,000 one-byte frames were taken within a budget of 65,000";
  // Taken back, a frame at a time and lent whole, the budget lets the rest in, in order.
  std::string got(1, '\0');
  ASSERT_TRUE((*st)->Read(got.data(), 1));
  for (size_t want = 4999; want > 0;) {
    nc::Loan loan;
    ASSERT_FALSE((*st)->SetReadDeadline(nc::Clock::now() + testing::kPatience));
    size_t lent = (*st)->Lend(loan, 1, 64 * 1024);
    if (lent == 0) {
      char b;
      auto r = (*st)->Read(&b, 1);
      ASSERT_TRUE(r);
      got += b;
      --want;
      continue;
    }
    for (const auto& v : loan.Buffers()) got.append(static_cast<const char*>(v.iov_base), v.iov_len);
    loan.Release();
    want -= lent;
  }
  ASSERT_EQ(got.size(), 5000u);
  for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], static_cast<char>('a' + i % 26)) << i;
  s->SetDeadline(nc::Clock::now() + 5s);
  auto other = s->AcceptStream();
  ASSERT_TRUE(other) << other.error().Message();
  EXPECT_EQ((*other)->ID(), 5u);
  s->Close();
}

// Several readers that stopped at once (paused viewers of one site) are cut at one wait, not at
// one wait each: every stream that holds received bytes and took none of them while reception
// waited is cut, and the session's other streams receive after that one wait.
TEST(SmuxSession, ReadersThatStoppedAtOnceAreCutAtOneWait) {
  RawPair p;
  auto c = Quiet(1);
  c->StalledStreamTimeout = 300ms;
  c->MaxReceiveBuffer = 65'000;
  c->MaxStreamBuffer = 32'768;
  auto made = Session::Server(p.conn, c);
  ASSERT_TRUE(made) << made.error().Message();
  auto s = *made;
  std::vector<StreamPtr> stopped;
  for (uint32_t id : {3u, 7u, 9u}) {
    p.Send(Header{1, kCmdSYN, 0, id});
    auto st = s->AcceptStream();
    ASSERT_TRUE(st);
    stopped.push_back(*st);
  }
  // 90,000 bytes fill the budget; cutting one stream would make room for the next frame only,
  // which fills it again.
  for (uint32_t id : {3u, 7u, 9u, 7u, 9u}) p.Send(Header{1, kCmdPSH, 0, id}, std::string(30'000, 'v'));
  p.Send(Header{1, kCmdSYN, 0, 5});
  p.Send(Header{1, kCmdPSH, 0, 5}, "for the other stream");
  s->SetDeadline(nc::Clock::now() + 10s);
  auto other = s->AcceptStream();
  ASSERT_TRUE(other) << other.error().Message();
  std::string buf(64, '\0');
  auto n = (*other)->Read(buf.data(), buf.size());
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buf.data(), *n), "for the other stream");
  std::set<uint32_t> fins;
  for (int i = 0; i < 3; ++i) {
    const Header h = p.RecvHeader();
    EXPECT_EQ(h.cmd, kCmdFIN);
    fins.insert(h.stream_id);
  }
  EXPECT_EQ(fins, (std::set<uint32_t>{3, 7, 9}));
  for (const auto& st : stopped) {
    SCOPED_TRACE(st->ID());
    auto r = st->Read(buf.data(), buf.size());
    ASSERT_FALSE(r) << "a stopped stream was not cut: it read " << *r << " bytes";
    EXPECT_EQ(r.error(), ErrClosedPipe());
  }
  s->Close();
}

// Frames borrowed whole (Lend) instead of copied come in order, part of a frame begun by a read
// included, only as many as fit the limit and none while they come to less than the least asked;
// they give the session's budget back (the session then reads on) and are announced as consumed
// (version 2), as reads are.
TEST(SmuxSession, FramesLentWholeComeInOrderAndGiveTheBudgetBack) {
  ThreeQueuedFrames q(2);
  ASSERT_TRUE(q.st);
  auto& p = q.p;
  auto& s = q.s;
  auto& st = q.st;
  std::string buf(16, '\0');
  ASSERT_EQ(st->Read(buf.data(), 5).value(), 5u);
  EXPECT_EQ(Hex(p.Recv(16)), "02 04 08 00 03 00 00 00 05 00 00 00 00 80 00 00");  // consumed 5
  nc::Loan loan;
  EXPECT_EQ(st->Lend(loan, 0, 100), 0u);  // the rest of the first frame is more than that
  // Not the three frames' 89,995 bytes yet: nothing. The session may not have read them all.
  EXPECT_EQ(st->Lend(loan, 89'996, 1 << 20), 0u);
  std::string got(buf.data(), 5);
  ASSERT_TRUE(::zc::testing::Eventually([&] {
    nc::Loan l;
    const size_t n = st->Lend(l, 1, 64 * 1024);
    EXPECT_EQ(n, l.Size());
    EXPECT_LE(n, 64u * 1024);
    for (const auto& v : l.Buffers()) got.append(static_cast<const char*>(v.iov_base), v.iov_len);
    return got.size() >= 90'000;
  }));
  EXPECT_EQ(got, std::string(30'000, 'a') + std::string(30'000, 'b') + std::string(30'000, 'c'));
  // The announcements follow the borrowed bytes up to all 90,000.
  uint32_t consumed = 0;
  for (int i = 0; i < 4 && consumed < 90'000; ++i) {
    std::string upd = p.Recv(16);
    ASSERT_EQ(upd.size(), 16u);
    ASSERT_EQ(upd[1], static_cast<char>(kCmdUPD));
    std::memcpy(&consumed, upd.data() + 8, 4);  // little-endian, as the host
  }
  EXPECT_EQ(consumed, 90'000u);
  s->SetDeadline(nc::Clock::now() + ::zc::testing::kPatience);
  auto next = s->AcceptStream();
  ASSERT_TRUE(next);
  EXPECT_EQ((*next)->ID(), 5u);
  s->Close();
}

// A connection that takes every byte at once and never brings any (its reads wait, as fibers,
// until it is closed): a stream's writer over it never waits for the socket.
class SinkConn final : public nc::Conn {
 public:
  using Conn::Write;
  Result<size_t> Read(char* buf, size_t n) override {
    iovec v{buf, n};
    return ReadBuffers(std::span<const iovec>(&v, 1));
  }
  Result<size_t> ReadBuffers(std::span<const iovec>) override {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return closed_; });
    return Fail(nc::ErrClosed());
  }
  Error Write(std::string_view data, size_t* written) override {
    if (written) *written = data.size();
    return {};
  }
  Error WriteBuffers(std::span<const iovec>) override { return {}; }
  Error Close() override {
    std::lock_guard lk(mu_);
    closed_ = true;
    cv_.notify_all();
    return {};
  }
  std::optional<nc::Addr> LocalAddr() const override { return std::nullopt; }
  std::optional<nc::Addr> RemoteAddr() const override { return std::nullopt; }
  Error SetDeadline(nc::Deadline) override { return {}; }
  Error SetReadDeadline(nc::Deadline) override { return {}; }
  Error SetWriteDeadline(nc::Deadline) override { return {}; }
  bool YieldsFibers() const override { return true; }

 private:
  std::mutex mu_;
  fiber::CondVar cv_;
  bool closed_ = false;
};

// A stream's writer as a fiber whose connection keeps taking its frames never has to wait, yet
// the other fibers of its loop (here one that sleeps and counts) still get their turns while it
// writes: it gives the loop a turn now and then.
TEST(SmuxSession, AWritingFiberLeavesItsLoopTurnsWhileTheConnectionTakesEverything) {
  auto s = Session::Client(std::make_shared<SinkConn>(), Quiet());
  ASSERT_TRUE(s);
  auto st = (*s)->OpenStream();
  ASSERT_TRUE(st);
  std::atomic<bool> writing{true};
  std::atomic<int> ticks{0}, ticks_while_writing{-1};
  std::latch done(2);
  nc::Spawn({[&] {
               const std::string chunk(1 << 20, 'w');
               int before = ticks;
               for (int i = 0; i < 256; ++i) {
                 if ((*st)->Write(chunk)) break;
               }
               ticks_while_writing = ticks - before;
               writing = false;
               done.count_down();
             },
             [&] {
               while (writing) {
                 fiber::SleepFor(100us);
                 ++ticks;
               }
               done.count_down();
             }});
  done.wait();
  EXPECT_GE(ticks_while_writing, 2) << "256 MiB written without a turn for the loop";
  (*s)->Close();
}

TEST(SmuxConfig, VerifyConfigTextsAndTheAllocator) {
  Config c;
  c.Version = 3;
  EXPECT_EQ(VerifyConfig(c).Message(), "unsupported protocol version");
  c.Version = 2;
  c.KeepAliveInterval = Duration::zero();
  EXPECT_EQ(VerifyConfig(c).Message(), "keep-alive interval must be positive");
  c.KeepAliveDisabled = true;
  EXPECT_FALSE(VerifyConfig(c));
  c.KeepAliveDisabled = false;
  c.KeepAliveInterval = 10s;
  c.KeepAliveTimeout = 5s;
  EXPECT_EQ(VerifyConfig(c).Message(), "keep-alive timeout must be larger than keep-alive interval");
  c.KeepAliveTimeout = 30s;
  c.MaxFrameSize = 65536;
  EXPECT_EQ(VerifyConfig(c).Message(), "max frame size must not be larger than 65535");
  c.MaxFrameSize = 0;
  EXPECT_EQ(VerifyConfig(c).Message(), "max frame size must be positive");
  c.MaxFrameSize = 32768;
  c.MaxReceiveBuffer = 0;
  EXPECT_EQ(VerifyConfig(c).Message(), "max receive buffer must be positive");
  c.MaxReceiveBuffer = 1000;
  c.MaxStreamBuffer = 0;
  EXPECT_EQ(VerifyConfig(c).Message(), "max stream buffer must be positive");
  c.MaxStreamBuffer = 2000;
  EXPECT_EQ(VerifyConfig(c).Message(), "max stream buffer must not be larger than max receive buffer");

  auto& a = Allocator::Default();
  auto b = a.Get(65536);
  EXPECT_EQ(b.cap, 65536u);
  EXPECT_FALSE(a.Get(65537));
  EXPECT_FALSE(a.Get(0));
  auto k = a.Get(1000);
  EXPECT_EQ(k.len, 1000u);
  EXPECT_EQ(k.cap, 1024u);
  EXPECT_EQ(a.Put(k.From(10)), ErrAllocatorPut());
  EXPECT_FALSE(a.Put(b));
}

// ---- against the reference Go library ----



class SmuxGo : public ::testing::TestWithParam<int> {
 protected:
  // keepaliveTimeout zero: three intervals.
  std::shared_ptr<Session> Serve(std::vector<std::string> extra = {}, Duration keepalive = Duration::zero(),
                                 Duration keepaliveTimeout = Duration::zero()) {
    std::vector<std::string> args = {"-proto", "smux", "-smuxver", std::to_string(GetParam()), "-mux", "server",
                                     "-listen", "127.0.0.1:0"};
    args.insert(args.end(), extra.begin(), extra.end());
    peer_ = std::make_unique<testing::MuxPeer>(args);
    auto c = connmuxer::smuxmuxer::DefaultConfig();
    c->Version = GetParam();
    if (keepalive > Duration::zero()) {
      c->KeepAliveInterval = keepalive;
      c->KeepAliveTimeout = keepaliveTimeout > Duration::zero() ? keepaliveTimeout : 3 * keepalive;
    }
    auto s = Session::Client(peer_->Dial(), c);
    EXPECT_TRUE(s);
    return *s;
  }
  std::unique_ptr<testing::MuxPeer> peer_;
};

TEST_P(SmuxGo, OneGiBEchoedByteExactAndASlowReader) {
  auto s = Serve();
  constexpr int64_t kTotal = int64_t{1} << 30;
  {
    auto st = s->OpenStream();
    ASSERT_TRUE(st);
    ASSERT_FALSE((*st)->Write("echo\n"));
    std::thread writer([&] {
      std::vector<char> buf(32 * 1024);
      for (int64_t off = 0; off < kTotal; off += static_cast<int64_t>(buf.size())) {
        testing::FillPeerPattern(buf.data(), buf.size(), off);
        if ((*st)->Write(std::string_view(buf.data(), buf.size()))) return;
      }
    });
    std::vector<char> buf(256 * 1024);
    int64_t off = 0;
    bool same = true;
    while (off < kTotal) {
      auto n = (*st)->Read(buf.data(), buf.size());
      ASSERT_TRUE(n) << n.error().Message();
      ASSERT_GT(*n, 0u);
      same = same && testing::MatchesPeerPattern(buf.data(), *n, off);
      off += static_cast<int64_t>(*n);
    }
    writer.join();
    EXPECT_TRUE(same);
    EXPECT_EQ(off, kTotal);
    (*st)->Close();
  }
  {  // we read slowly: the Go writer waits on our budget (and, in version 2, our window)
    auto st = s->OpenStream();
    ASSERT_TRUE(st);
    constexpr int64_t kSlow = 8 << 20;
    ASSERT_FALSE((*st)->Write(fmt::format("source {}\n", kSlow)));
    std::vector<char> buf(64 * 1024);
    int64_t off = 0;
    bool same = true;
    for (;;) {
      auto n = (*st)->Read(buf.data(), buf.size());
      ASSERT_TRUE(n) << n.error().Message();
      if (*n == 0) break;
      same = same && testing::MatchesPeerPattern(buf.data(), *n, off);
      off += static_cast<int64_t>(*n);
      std::this_thread::sleep_for(1ms);
    }
    EXPECT_TRUE(same);
    EXPECT_EQ(off, kSlow);
  }
  s->Close();
}

TEST_P(SmuxGo, ThousandStreamsBothWays) {
  auto s = Serve();
  std::atomic<int> ok{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 1000; ++i) {
    ts.emplace_back([&, i] {
      auto st = s->OpenStream();
      if (!st) return;
      std::string data(4096, static_cast<char>('a' + i % 26));
      if ((*st)->Write("echo\n" + data)) return;
      std::string got(data.size(), '\0');
      if (io::ReadFull(**st, got.data(), got.size())) return;
      (*st)->Close();
      if (got == data) ++ok;
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(ok.load(), 1000);
  s->Close();

  auto ln = nc::Listener::Listen("127.0.0.1", 0);
  ASSERT_TRUE(ln);
  testing::MuxPeer opener({"-proto", "smux", "-smuxver", std::to_string(GetParam()), "-mux", "client", "-connect",
                           fmt::format("127.0.0.1:{}", (*ln)->Port()), "-mode", "open", "-open", "1000", "-size",
                           "8192"});
  auto conn = (*ln)->Accept();
  ASSERT_TRUE(conn);
  auto c = connmuxer::smuxmuxer::DefaultConfig();
  c->Version = GetParam();
  auto srv = Session::Server(*conn, c);
  ASSERT_TRUE(srv);
  std::thread acceptor([&] { testing::EchoAcceptedStreams([&] { return (*srv)->Accept(); }); });
  EXPECT_EQ(opener.ReadLine(), "OK");
  (*srv)->Close();
  acceptor.join();
}

TEST_P(SmuxGo, KeepAliveAndPeerDeath) {
  // Pings every 50 ms keep a session idle beyond its timeout; the timeout leaves room for a loaded
  // machine that holds either side for a few hundred milliseconds.
  auto s = Serve({"-keepalive", "50ms", "-keepalivetimeout", "600ms"}, 50ms, 600ms);
  std::this_thread::sleep_for(900ms);
  EXPECT_FALSE(s->IsClosed());
  auto st = s->OpenStream();
  ASSERT_TRUE(st);
  ASSERT_FALSE((*st)->Write("diesome 1000\n" + std::string(1000, 'd')));
  ASSERT_TRUE(s->WaitClosed(nc::Clock::now() + 5s));
  char b;
  auto r = (*st)->Read(&b, 1);
  EXPECT_TRUE(!r || *r == 0);
  EXPECT_EQ(s->OpenStream().error(), ErrClosedPipe());
}

INSTANTIATE_TEST_SUITE_P(Versions, SmuxGo, ::testing::Values(1, 2));

// A hundred viewers of one site stop reading their downloads at once (each has read the head of
// its answer; its proxy now waits to write to its user), and the rest of their answers comes from
// the site in four waves, a timeout apart, each more than the session's receive budget. A fast
// viewer who comes after the first wave has filled the budget waits one timeout for the cut, not
// one per wave: the stalled streams whose bytes have not come yet are cut with those that hold
// some. Streams whose readers wait for bytes are not cut: in one Read (a long poll, a channel with
// nothing to say), with a deadline or without (the two ways Read waits), looking now and then
// with reads that never wait, or told by a ready listener; nor one whose reader stopped after the
// site's last byte, its end come (its reader reads that end, not a cut).
TEST(SmuxGoStall, ViewersWhoStopTogetherCostTheOthersOneWaitHoweverTheirBytesCome) {
  constexpr std::chrono::milliseconds kTimeout{1000};
  constexpr size_t kHead = 1024;
  constexpr int kStalled = 100, kWaves = 4;
  constexpr size_t kPiece = 64 * 1024;
  constexpr int kPieces = 20;
  testing::MuxPeer peer({"-proto", "smux", "-smuxver", "1", "-mux", "server", "-listen", "127.0.0.1:0"});
  auto c = connmuxer::smuxmuxer::DefaultConfig();
  c->StalledStreamTimeout = kTimeout;
  c->MaxReceiveBuffer = 1 << 20;  // a wave of 25 streams' 64 KiB is more
  auto made = Session::Client(peer.Dial(), c);
  ASSERT_TRUE(made) << made.error().Message();
  auto s = *made;
  auto ms = [](Duration d) {
    return fmt::format("{}ms", std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
  };
  auto open = [&](const std::string& command) {
    auto st = s->OpenStream();
    EXPECT_TRUE(st) << st.error().Message();
    if (!st) return StreamPtr();
    EXPECT_FALSE((*st)->Write(command + "\n"));
    return *st;
  };
  // Reads n bytes of the peer's pattern from offset `at`; false (with a failure) when they do not
  // come whole or differ.
  auto read_pattern = [](Stream& st, size_t n, int64_t at) {
    std::string got(n, '\0');
    if (auto err = io::ReadFull(st, got.data(), n); err) {
      ADD_FAILURE() << "stream " << st.ID() << ": " << err.Message();
      return false;
    }
    EXPECT_TRUE(testing::MatchesPeerPattern(got.data(), n, at)) << "stream " << st.ID();
    return true;
  };

  const auto t0 = nc::Clock::now();
  std::vector<StreamPtr> stalled;
  for (int i = 0; i < kStalled; ++i) {
    const auto pause = kTimeout / 2 + (i % kWaves) * kTimeout;
    stalled.push_back(open(fmt::format("pausedsource {} {} {}", kHead, ms(pause), 64 * 1024)));
    ASSERT_TRUE(stalled.back());
  }
  // The readers who go on waiting; the rest of their answers comes after the first cut.
  constexpr size_t kRest = 4096;
  const std::string late = fmt::format("pausedsource {} {} {}", kHead, ms(2 * kTimeout), kRest);
  enum class Reads { InOneRead, InOneReadWithADeadline, LookingNowAndThen, ToldByAListener, StoppedAtTheEnd };
  struct Bystander {
    const char* name;
    Reads reads;
    std::string command;
    StreamPtr st;
    bool whole = false;
  } bystanders[] = {
      {"waits in one read", Reads::InOneRead, late},
      {"waits in one read with a deadline", Reads::InOneReadWithADeadline, late},
      {"looks now and then with reads that never wait", Reads::LookingNowAndThen, late},
      {"is told by a ready listener", Reads::ToldByAListener, late},
      {"stopped after the site's last byte", Reads::StoppedAtTheEnd, fmt::format("source {}", kHead)},
  };
  for (auto& b : bystanders) {
    b.st = open(b.command);
    ASSERT_TRUE(b.st) << b.name;
  }
  for (const auto& st : stalled) ASSERT_TRUE(read_pattern(*st, kHead, 0));
  ASSERT_LT(nc::Clock::now() - t0, kTimeout / 2) << "the heads came after the first wave";

  std::vector<std::thread> readers;
  // A failed assertion ends the session before the readers are waited for: they stop.
  struct Joined {
    std::shared_ptr<Session>& s;
    std::vector<std::thread>& readers;
    ~Joined() {
      s->Close();
      for (auto& t : readers) t.join();
    }
  } joined{s, readers};
  for (auto& one : bystanders) {
    readers.emplace_back([&, &b = one] {
      SCOPED_TRACE(b.name);
      Stream& st = *b.st;
      if (b.reads == Reads::StoppedAtTheEnd) {
        if (!read_pattern(st, kHead, 0)) return;
        std::this_thread::sleep_for(3 * kTimeout);  // past the cut; then its end, not a cut
        char x;
        auto r = st.Read(&x, 1);
        ASSERT_TRUE(r) << r.error().Message();
        EXPECT_EQ(*r, 0u);
        b.whole = true;
        return;
      }
      if (b.reads == Reads::InOneRead || b.reads == Reads::InOneReadWithADeadline) {
        if (b.reads == Reads::InOneReadWithADeadline) {
          EXPECT_FALSE(st.SetReadDeadline(nc::Clock::now() + 10 * kTimeout));
        }
        // The head and the rest in one read each: the second waits through the whole stall.
        if (!read_pattern(st, kHead, 0)) return;
        b.whole = read_pattern(st, kRest, kHead);
        return;
      }
      nc::ReadyQueue q;
      if (b.reads == Reads::ToldByAListener) st.SetReadyListener(&q, 1);
      std::string got;
      std::vector<uint64_t> tags;
      EXPECT_FALSE(st.SetReadDeadline(nc::kPastDeadline));
      const auto give_up = nc::Clock::now() + 10 * kTimeout;
      while (got.size() < kHead + kRest && nc::Clock::now() < give_up) {
        char buf[8192];
        auto r = st.Read(buf, sizeof buf);
        if (r && *r > 0) {
          got.append(buf, *r);
          continue;
        }
        if (!r && !nc::IsTimeout(r.error())) {
          ADD_FAILURE() << r.error().Message();
          break;
        }
        if (r) break;  // its end, too early
        if (b.reads == Reads::ToldByAListener) {
          q.Take(tags, give_up);
        } else {
          std::this_thread::sleep_for(20ms);
        }
      }
      if (b.reads == Reads::ToldByAListener) st.SetReadyListener(nullptr, 0);
      EXPECT_EQ(got.size(), kHead + kRest);
      b.whole = got.size() == kHead + kRest && testing::MatchesPeerPattern(got.data(), got.size(), 0);
    });
  }

  // The fast viewer comes once the first wave has filled the budget, and goes on through the
  // time of the others: pieces that the site sends back as he sends them, a few milliseconds
  // apart, so that each wave meets him.
  std::this_thread::sleep_until(t0 + kTimeout * 3 / 4);
  const auto asked = nc::Clock::now();
  auto fast = open("echo");
  ASSERT_TRUE(fast);
  std::string piece(kPiece, '\0');
  for (int i = 0; i < kPieces; ++i) {
    testing::FillPeerPattern(piece.data(), piece.size(), int64_t{i} * kPiece);
    ASSERT_FALSE(fast->Write(piece));
    ASSERT_TRUE(read_pattern(*fast, kPiece, int64_t{i} * kPiece)) << "piece " << i;
    std::this_thread::sleep_for(10ms);
  }
  const auto waited = nc::Clock::now() - asked;
  EXPECT_LT(waited, 2 * kTimeout) << "the fast viewer took "
                                  << std::chrono::duration_cast<std::chrono::milliseconds>(waited).count()
                                  << " ms, behind " << kWaves << " waves of stalled bytes";
  for (auto& t : readers) t.join();
  readers.clear();
  for (const auto& b : bystanders) EXPECT_TRUE(b.whole) << b.name;
  int cut = 0;
  for (const auto& st : stalled) {
    char buf[64];
    auto r = st->Read(buf, sizeof buf);
    if (!r && r.error() == ErrClosedPipe()) ++cut;
  }
  EXPECT_EQ(cut, kStalled) << "stalled streams not cut by the time the others are done";
}

}  // namespace
}  // namespace zc::smux
