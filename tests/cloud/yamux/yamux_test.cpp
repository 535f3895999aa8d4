// yamux against hand-written frames (what goes on the wire, what a bad frame does) and against
// the reference Go library (tests/support/muxpeer) in both roles.
#include "cloud/yamux/yamux.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <span>
#include <stdexcept>
#include <thread>
#include <vector>

#include "cloud/util/connmuxer/yamux/muxer.h"
#include "support/gated_conn.h"
#include "support/muxpeer.h"
#include "support/system.h"

namespace zc::yamux {
namespace {

using namespace std::chrono_literals;
namespace nc = zc::netconn;

// Frames written and read by hand at the raw end of a session's connection.
using RawPair = testing::RawFramePeer<Header, kHeaderSize>;

using testing::Crc32;
using testing::Hex;
using testing::ReadLine;

std::shared_ptr<Config> QuietConfig() {
  auto c = connmuxer::yamuxmuxer::DefaultConfig();
  c->EnableKeepAlive = false;
  return c;
}

TEST(YamuxWire, FramesOfOpeningWritingClosingAndPings) {
  RawPair p;
  auto s = Session::Client(p.conn, QuietConfig());
  ASSERT_TRUE(s);
  auto st = (*s)->OpenStream();
  ASSERT_TRUE(st);
  EXPECT_EQ(Hex(p.Recv()), "00 01 00 01 00 00 00 01 00 F0 24 00");  // SYN, credit 15,737,856
  auto st3 = (*s)->OpenStream();
  ASSERT_TRUE(st3);
  EXPECT_EQ((*st3)->StreamID(), 3u);
  p.Recv();
  p.Send(Header{0, kTypeWindowUpdate, kFlagACK, 3, 0});
  ASSERT_FALSE((*st3)->Write("hello"));
  EXPECT_EQ(Hex(p.Recv(17)), "00 00 00 00 00 00 00 03 00 00 00 05 68 65 6C 6C 6F");
  (*st3)->Close();
  EXPECT_EQ(Hex(p.Recv()), "00 01 00 04 00 00 00 03 00 00 00 00");
  EXPECT_EQ((*st3)->Write("x"), ErrStreamClosed());
  // A ping request is answered with ACK and the same id.
  p.Send(Header{0, kTypePing, kFlagSYN, 0, 7});
  EXPECT_EQ(Hex(p.Recv()), "00 02 00 02 00 00 00 00 00 00 00 07");
  // GoAway, then an incoming stream is refused with RST.
  ASSERT_FALSE((*s)->GoAway());
  EXPECT_EQ(Hex(p.Recv()), "00 03 00 00 00 00 00 00 00 00 00 00");
  p.Send(Header{0, kTypeWindowUpdate, kFlagSYN, 6, 0});
  EXPECT_EQ(Hex(p.Recv()), "00 01 00 08 00 00 00 06 00 00 00 00");
  (*s)->Close();
}

TEST(YamuxWire, AcceptingSendsAckAndFlowControlFollowsTheWindow) {
  RawPair p;
  auto s = Session::Server(p.conn, QuietConfig());
  ASSERT_TRUE(s);
  p.Send(Header{0, kTypeData, kFlagSYN, 1, 3}, "abc");
  auto st = (*s)->AcceptStream();
  ASSERT_TRUE(st);
  EXPECT_EQ(Hex(p.Recv()), "00 01 00 02 00 00 00 01 00 F0 24 00");
  char buf[10];
  auto n = (*st)->Read(buf, sizeof(buf));
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buf, *n), "abc");
  // Exactly the remaining credit is accepted; one byte more ends the session.
  std::string big(16'000'000 - 3, 'x');
  p.Send(Header{0, kTypeData, 0, 1, static_cast<uint32_t>(big.size())}, big);
  p.Send(Header{0, kTypeData, 0, 1, 1}, "y");
  EXPECT_TRUE((*s)->WaitClosed(nc::Clock::now() + 5s));
  EXPECT_EQ((*s)->ShutdownError(), ErrRecvWindowExceeded());
  EXPECT_EQ(Hex(p.Recv()), "00 03 00 00 00 00 00 00 00 00 00 01");  // go-away, protocol error
  EXPECT_EQ((*st)->Buffered(), big.size());
}

TEST(YamuxWire, AFrameLargerThanAPooledChunkIsReadBackInOrder) {
  // Reads smaller than a chunk (copied from it part by part), larger than one (whole chunks, one
  // begun by the read before, and a part of the next) and larger than all (every chunk whole,
  // then the small last one kept for the next frames).
  for (size_t read_size : {size_t{5000}, size_t{70'000}, size_t{1} << 20}) {
    SCOPED_TRACE(read_size);
    RawPair p;
    auto s = Session::Server(p.conn, QuietConfig());
    ASSERT_TRUE(s);
    p.Send(Header{0, kTypeData, kFlagSYN, 1, 3}, "abc");
    auto st = (*s)->AcceptStream();
    ASSERT_TRUE(st);
    p.Recv();  // the ACK
    char small[8];
    auto n = (*st)->Read(small, sizeof(small));
    ASSERT_TRUE(n);
    EXPECT_EQ(std::string(small, *n), "abc");
    // Nobody reads while these come: the large frame fills several chunks (the emptied one before
    // them goes), the small one after it joins the last.
    std::string big(200'000, '\0');
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 % 251);
    p.Send(Header{0, kTypeData, 0, 1, static_cast<uint32_t>(big.size())}, big);
    p.Send(Header{0, kTypeData, 0, 1, 3}, "end");
    const auto until = nc::Clock::now() + 5s;
    while ((*st)->Buffered() < big.size() + 3 && nc::Clock::now() < until) std::this_thread::sleep_for(1ms);
    ASSERT_EQ((*st)->Buffered(), big.size() + 3);
    std::string got;
    std::vector<char> buf(read_size);
    while (got.size() < big.size() + 3) {
      auto r = (*st)->Read(buf.data(), buf.size());
      ASSERT_TRUE(r);
      ASSERT_GT(*r, 0u);
      got.append(buf.data(), *r);
    }
    EXPECT_TRUE(got == big + "end");
    EXPECT_EQ((*st)->Buffered(), 0u);
    // The kept chunk takes the next small frame.
    p.Send(Header{0, kTypeData, 0, 1, 4}, "more");
    auto m = (*st)->Read(buf.data(), buf.size());
    ASSERT_TRUE(m);
    EXPECT_EQ(std::string(buf.data(), *m), "more");
    (*s)->Close();
  }
}

// A server session with a 1 MiB window whose peer has opened stream 1; st is null when the
// session or the stream could not be made. ack is the session's answer to the opening.
struct OpenedStream {
  OpenedStream() {
    auto c = QuietConfig();
    c->MaxStreamWindowSize = 1 << 20;
    auto made = Session::Server(p.conn, c);
    if (!made) return;
    s = *made;
    p.Send(Header{0, kTypeWindowUpdate, kFlagSYN, 1, 0});
    auto accepted = s->AcceptStream();
    if (!accepted) return;
    st = *accepted;
    ack = p.RecvHeader();
  }
  RawPair p;
  std::shared_ptr<Session> s;
  std::shared_ptr<Stream> st;
  Header ack;
};

// A reader that borrows the received chunks (Lend) instead of copying them gets the bytes in
// order: only whole chunks within its limit and none unless they come to its least, never the
// small last one kept for the next frames (a read copies that), and what it borrows counts
// toward the window as a read does. A reset stream lends nothing: the read reports the reset.
TEST(YamuxWire, ChunksLentWholeComeInOrderAndCountTowardTheWindow) {
  OpenedStream o;
  ASSERT_TRUE(o.st);
  auto& p = o.p;
  auto& s = o.s;
  auto& st = o.st;
  // Nine chunks of 65,536 bytes and one of 1,000, which the small frame after it joins.
  std::string big(9 * 65536 + 1000, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 % 251);
  p.Send(Header{0, kTypeData, 0, 1, static_cast<uint32_t>(big.size())}, big);
  p.Send(Header{0, kTypeData, 0, 1, 3}, "end");
  ASSERT_TRUE(::zc::testing::Eventually([&] { return st->Buffered() == big.size() + 3; }));
  std::string got;
  struct Step {
    size_t min, max, lent;
  };
  for (auto [min, max, lent] : {Step{0, 100, 0}, Step{100'000, 140'000, 2 * 65536}, Step{500'000, 1 << 20, 0},
                                Step{1, 1 << 20, 7 * 65536}, Step{0, 1 << 20, 0}}) {
    SCOPED_TRACE(::testing::Message() << min << ".." << max);
    nc::Loan loan;
    EXPECT_EQ(st->Lend(loan, min, max), lent);
    EXPECT_EQ(loan.Size(), lent);
    for (const auto& v : loan.Buffers()) got.append(static_cast<const char*>(v.iov_base), v.iov_len);
  }
  // 589,824 bytes borrowed, more than half the window: one update grants them again.
  auto upd = p.RecvHeader();
  EXPECT_EQ(upd.type, kTypeWindowUpdate);
  EXPECT_EQ(upd.length, 9u * 65536);
  std::vector<char> buf(1 << 20);
  auto n = st->Read(buf.data(), buf.size());
  ASSERT_TRUE(n);
  got.append(buf.data(), *n);
  EXPECT_TRUE(got == big + "end");
  EXPECT_EQ(st->Buffered(), 0u);

  p.Send(Header{0, kTypeData, 0, 1, 100'000}, std::string(100'000, 'r'));
  p.Send(Header{0, kTypeWindowUpdate, kFlagRST, 1, 0});
  ASSERT_TRUE(::zc::testing::Eventually([&] { return st->State() == StreamState::Reset; }));
  nc::Loan loan;
  EXPECT_EQ(st->Lend(loan, 0, 1 << 20), 0u);
  EXPECT_EQ(st->Read(buf.data(), buf.size()).error(), ErrConnectionReset());
  s->Close();
}

TEST(YamuxWire, WindowUpdatesWaitForHalfTheWindow) {
  OpenedStream o;
  ASSERT_TRUE(o.st);
  auto& p = o.p;
  auto& s = o.s;
  auto& st = o.st;
  const Header& ack = o.ack;
  EXPECT_EQ(ack.length, (1u << 20) - kInitialStreamWindow);
  std::string data(600'000, 'z');
  p.Send(Header{0, kTypeData, 0, 1, static_cast<uint32_t>(data.size())}, data);
  std::vector<char> buf(1);
  size_t taken = 0;
  // One byte at a time: no update until half the window (524,288 bytes) has been read.
  while (taken < 524'287) {
    auto n = st->Read(buf.data(), 1);
    ASSERT_TRUE(n);
    taken += *n;
  }
  ASSERT_TRUE(st->Read(buf.data(), 1));
  auto upd = p.RecvHeader();
  EXPECT_EQ(upd.type, kTypeWindowUpdate);
  EXPECT_EQ(upd.length, 524'288u);
  s->Close();
}

// A stream that is not granted its whole window at once (its session's budget would be less than
// half free after it) starts with the initial one, which doubles only when its peer has spent
// nearly all its credit while its reader waited for bytes; a reader that was behind, or a peer
// that did not run short, leaves it as it is; it never passes MaxStreamWindowSize, and what it
// grew by is the budget's.
TEST(YamuxWire, AWindowGrowsOnlyWhileItsReaderKeepsUpWithAPeerShortOfCredit) {
  RawPair p;
  auto c = QuietConfig();
  constexpr uint32_t kMax = 4 << 20;
  c->MaxStreamWindowSize = kMax;
  c->SessionWindowBudget = kMax;
  c->SharedWindowBudget = std::make_shared<WindowBudget>(uint64_t{1} << 40);
  auto s = Session::Server(p.conn, c);
  ASSERT_TRUE(s);
  p.Send(Header{0, kTypeWindowUpdate, kFlagSYN, 1, 0});
  auto st = (*s)->AcceptStream();
  ASSERT_TRUE(st);
  EXPECT_EQ(Hex(p.Recv()), "00 01 00 02 00 00 00 01 00 00 00 00") << "the ACK, no credit beyond the initial";
  EXPECT_EQ((*st)->Window(), kInitialStreamWindow);
  struct Step {
    uint32_t sent;  // in one frame
    bool reader_waits;
    uint32_t grant, window;
  };
  const uint32_t K = 1024;
  const Step steps[] = {
      {256 * K, true, 512 * K, 512 * K},   // all the credit, to a waiting reader: doubles
      {512 * K, true, 1024 * K, 1024 * K},
      {1024 * K, false, 1024 * K, 1024 * K},  // all of it, but the reader was behind
      {600 * K, true, 600 * K, 1024 * K},    // the peer kept more than an eighth
      {1024 * K, true, 2048 * K, 2048 * K},
      {2048 * K, true, 4096 * K, kMax},      // up to the most
      {kMax, true, kMax, kMax},              // and no further
  };
  std::vector<char> buf(kMax);
  for (const auto& step : steps) {
    SCOPED_TRACE(::testing::Message() << step.sent << (step.reader_waits ? " to a waiting reader" : " ahead"));
    const std::string data(step.sent, 'd');
    std::future<Result<size_t>> read;
    if (step.reader_waits) {
      read = std::async(std::launch::async, [&] { return (*st)->Read(buf.data(), buf.size()); });
      std::this_thread::sleep_for(100ms);  // the read waits
      p.Send(Header{0, kTypeData, 0, 1, step.sent}, data);
    } else {
      p.Send(Header{0, kTypeData, 0, 1, step.sent}, data);
      ASSERT_TRUE(::zc::testing::Eventually([&] { return (*st)->Buffered() == step.sent; }));
      read = std::async(std::launch::async, [&] { return (*st)->Read(buf.data(), buf.size()); });
    }
    auto n = read.get();
    ASSERT_TRUE(n);
    ASSERT_EQ(*n, step.sent);
    auto upd = p.RecvHeader();
    EXPECT_EQ(upd.type, kTypeWindowUpdate);
    EXPECT_EQ(upd.length, step.grant);
    EXPECT_EQ((*st)->Window(), step.window);
    EXPECT_EQ((*s)->StreamWindowBudget().Used(), step.window - kInitialStreamWindow);
  }
  (*st)->Abort();
  EXPECT_EQ((*s)->StreamWindowBudget().Used(), 0u);
  EXPECT_EQ(c->SharedWindowBudget->Used(), 0u);
  (*s)->Close();
}

TEST(YamuxWire, BadFramesEndTheSessionWithTheirError) {
  struct Case {
    const char* name;
    std::vector<std::pair<Header, std::string>> frames;
    const Error& want;
    bool goaway;
  };
  std::vector<Case> cases = {
      {"version 1", {{Header{1, kTypePing, kFlagSYN, 0, 1}, ""}}, ErrInvalidVersion(), false},
      {"type 4", {{Header{0, 4, 0, 0, 0}, ""}}, ErrInvalidMsgType(), false},
      {"stream id reused",
       {{Header{0, kTypeWindowUpdate, kFlagSYN, 1, 0}, ""}, {Header{0, kTypeWindowUpdate, kFlagSYN, 1, 0}, ""}},
       ErrDuplicateStream(),
       true},
      {"second FIN",
       {{Header{0, kTypeWindowUpdate, kFlagSYN, 1, 0}, ""},
        {Header{0, kTypeWindowUpdate, kFlagFIN, 1, 0}, ""},
        {Header{0, kTypeWindowUpdate, kFlagFIN, 1, 0}, ""}},
       ErrUnexpectedFlag(),
       true},
      {"window overflow", {{Header{0, kTypeData, kFlagSYN, 1, 262'145}, ""}}, ErrRecvWindowExceeded(), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawPair p;
    auto s = Session::Server(p.conn, QuietConfig());
    ASSERT_TRUE(s);
    for (const auto& [h, body] : c.frames) p.Send(h, body);
    ASSERT_TRUE((*s)->WaitClosed(nc::Clock::now() + 5s));
    EXPECT_EQ((*s)->ShutdownError(), c.want) << (*s)->ShutdownError().Message();
    auto a = (*s)->AcceptStream();
    EXPECT_FALSE(a.has_value() && a.value() == nullptr);
    if (c.goaway) {
      // Whatever was sent before, the last frame is the protocol-error go-away.
      std::string all;
      for (;;) {
        auto b = p.Recv();
        if (b.size() < kHeaderSize) break;
        all = b;
      }
      EXPECT_EQ(Hex(all), "00 03 00 00 00 00 00 00 00 00 00 01");
    }
  }
}

TEST(YamuxWire, FramesForMissingStreamsAndAFullBacklog) {
  RawPair p;
  auto c = QuietConfig();
  c->AcceptBacklog = 2;
  auto s = Session::Server(p.conn, c);
  ASSERT_TRUE(s);
  p.Send(Header{0, kTypeData, 0, 99, 100}, std::string(100, 'q'));  // skipped by its length
  p.Send(Header{0, kTypeWindowUpdate, kFlagRST, 77, 0});              // logged, ignored
  p.Send(Header{0, kTypeWindowUpdate, kFlagSYN, 1, 0});
  p.Send(Header{0, kTypeWindowUpdate, kFlagSYN, 3, 0});
  p.Send(Header{0, kTypeWindowUpdate, kFlagSYN, 5, 0});
  EXPECT_EQ(Hex(p.Recv()), "00 01 00 08 00 00 00 05 00 00 00 00");
  EXPECT_FALSE((*s)->IsClosed());
  auto a1 = (*s)->AcceptStream();
  auto a2 = (*s)->AcceptStream();
  ASSERT_TRUE(a1 && a2);
  EXPECT_EQ((*a1)->StreamID(), 1u);
  EXPECT_EQ((*a2)->StreamID(), 3u);
  (*s)->Close();
  EXPECT_FALSE((*s)->Close());
}

// A session that accepts no streams (the tunnel server's, which only opens them) resets each
// stream its peer opens, drops the bytes sent on it, and carries on: however many streams a
// hostile peer opens, none waits in the backlog with a window's worth of its bytes.
TEST(YamuxWire, ASessionThatAcceptsNoStreamsResetsThePeersAndGoesOn) {
  RawPair p;
  auto c = QuietConfig();
  c->AcceptStreams = false;
  auto s = Session::Client(p.conn, c);
  ASSERT_TRUE(s);
  const std::string window(kInitialStreamWindow, 'w');
  for (uint32_t id : {2u, 4u, 6u}) {
    p.Send(Header{0, kTypeData, kFlagSYN, id, 0}, window);
    ASSERT_EQ(Hex(p.Recv()), fmt::format("00 01 00 08 00 00 00 0{} 00 00 00 00", id));
  }
  // A stream of its own still opens and carries bytes.
  auto st = (*s)->OpenStream();
  ASSERT_TRUE(st);
  ASSERT_FALSE((*st)->Write("own"));
  auto h = p.RecvHeader();
  EXPECT_EQ(h.stream_id, 1u);
  EXPECT_EQ(h.flags, kFlagSYN);
  if (h.type == kTypeWindowUpdate) h = p.RecvHeader();
  EXPECT_EQ(h.type, kTypeData);
  EXPECT_EQ(p.Recv(h.length), "own");
  EXPECT_FALSE((*s)->IsClosed());
  (*s)->Close();
}

// A peer that pings and never reads: the answers go ahead of the queue's limit only so far, then
// the session stops reading until they leave, so what it holds for such a peer stays bounded
// (without a write time-out it would wait for ever; the peer's socket then fills). Every ping is
// answered, in order, once the peer reads.
TEST(YamuxWire, APeerThatPingsAndNeverReadsHoldsABoundedQueue) {
  RawPair p;
  auto c = QuietConfig();
  c->ConnectionWriteTimeout = Duration::zero();
  auto s = Session::Client(p.conn, c);
  ASSERT_TRUE(s);
  constexpr uint32_t kPings = 200'000;  // far more than the socket pair's buffers hold
  std::string pings;
  for (uint32_t i = 0; i < kPings; ++i) {
    char b[kHeaderSize];
    Header{0, kTypePing, kFlagSYN, 0, i}.Encode(b);
    pings.append(b, kHeaderSize);
  }
  std::atomic<bool> sent{false};
  std::thread writer([&] {
    p.SendBytes(pings);
    sent = true;
  });
  constexpr size_t kBound = 128;
  ASSERT_TRUE(::zc::testing::Eventually([&] { return sent.load() || (*s)->QueuedFrames() >= kBound; }));
  EXPECT_LE((*s)->QueuedFrames(), kBound);
  const std::string answers = p.Recv(kPings * kHeaderSize);
  writer.join();
  ASSERT_EQ(answers.size(), kPings * kHeaderSize);
  for (uint32_t i = 0; i < kPings; i += 997) {
    Header h = Header::Decode(answers.data() + i * kHeaderSize);
    ASSERT_EQ(h.type, kTypePing);
    ASSERT_EQ(h.flags, kFlagACK);
    ASSERT_EQ(h.length, i);
  }
  EXPECT_FALSE((*s)->IsClosed());
  (*s)->Close();
}

// At the end of the id space opening fails with "streams exhausted", at once however often it is
// tried, and the session carries on: its open stream still writes and the peer's streams still
// come in.
TEST(YamuxSession, StreamsExhaustedRefusesOpeningAndTheSessionGoesOn) {
  RawPair p;
  auto c = QuietConfig();
  c->AcceptBacklog = 2;
  auto s = Session::Client(p.conn, c);
  ASSERT_TRUE(s);
  (*s)->SetNextStreamIDForTest(4294967293u);  // the last odd id below the end
  auto last = (*s)->OpenStream();
  ASSERT_TRUE(last) << last.error().Message();
  EXPECT_EQ((*last)->StreamID(), 4294967293u);
  EXPECT_EQ(Hex(p.Recv()), "00 01 00 01 FF FF FF FD 00 F0 24 00");  // its SYN, never acknowledged
  auto tries = std::async(std::launch::async, [&] {
    std::vector<std::string> out;
    for (int i = 0; i < 5; ++i) {
      auto more = (*s)->OpenStream();
      out.push_back(more ? "opened" : more.error().Message());
    }
    return out;
  });
  if (tries.wait_for(60s) != std::future_status::ready) {
    (*s)->Close();  // lets the waiting attempt go
    FAIL() << "opening waits instead of failing";
  }
  EXPECT_EQ(tries.get(), std::vector<std::string>(5, "streams exhausted"));
  EXPECT_FALSE((*s)->IsClosed());
  ASSERT_FALSE((*last)->Write("data"));
  EXPECT_EQ(Hex(p.Recv(16)), "00 00 00 00 FF FF FF FD 00 00 00 04 64 61 74 61");
  p.Send(Header{0, kTypeWindowUpdate, kFlagSYN, 2, 0});
  auto in = (*s)->AcceptStream();
  ASSERT_TRUE(in) << in.error().Message();
  EXPECT_EQ((*in)->StreamID(), 2u);
  (*s)->Close();
}

TEST(YamuxStream, DeadlinesResetAndCloseTimeout) {
  RawPair p;
  auto c = QuietConfig();
  c->StreamCloseTimeout = 200ms;
  auto s = Session::Client(p.conn, c);
  ASSERT_TRUE(s);
  auto st = (*s)->OpenStream();
  ASSERT_TRUE(st);
  p.Recv();
  char b[4];
  (*st)->SetReadDeadline(nc::Clock::now() - 1s);
  auto r = (*st)->Read(b, 4);
  ASSERT_FALSE(r);
  EXPECT_TRUE(nc::IsTimeout(r.error()));
  EXPECT_EQ(r.error(), ErrTimeout());
  (*st)->SetReadDeadline(nc::kNoDeadline);
  // A write beyond the initial credit waits for credit until its deadline.
  std::string big(kInitialStreamWindow + 10, 'w');
  std::thread drain([&] { p.Recv(kHeaderSize + kInitialStreamWindow); });
  (*st)->SetWriteDeadline(nc::Clock::now() + 300ms);
  size_t written = 0;
  EXPECT_EQ((*st)->Write(big, &written), ErrTimeout());
  EXPECT_EQ(written, kInitialStreamWindow);
  drain.join();
  // A local close the peer never answers: RST after the close time-out, the reader sees the end.
  (*st)->Close();
  EXPECT_EQ(Hex(p.Recv()), "00 01 00 04 00 00 00 01 00 00 00 00");
  EXPECT_EQ(Hex(p.Recv()), "00 01 00 08 00 00 00 01 00 00 00 00");
  EXPECT_EQ((*s)->NumStreams(), 0u);
  auto end = (*st)->Read(b, 4);
  ASSERT_TRUE(end);
  EXPECT_EQ(*end, 0u);
  // RST: reads fail at once even with bytes buffered.
  auto st3 = (*s)->OpenStream();
  ASSERT_TRUE(st3);
  p.Recv();
  p.Send(Header{0, kTypeData, kFlagACK, 3, 2}, "hi");
  p.Send(Header{0, kTypeWindowUpdate, kFlagRST, 3, 0});
  for (int i = 0; i < 100 && (*st3)->State() != StreamState::Reset; ++i) std::this_thread::sleep_for(10ms);
  auto rr = (*st3)->Read(b, 4);
  ASSERT_FALSE(rr);
  EXPECT_EQ(rr.error(), ErrConnectionReset());
  (*s)->Close();
}

// A half close sends the same FIN as a close, but reads go on until the peer's own end: after a
// close they end as soon as the bytes received so far are read, and what the peer still sends
// is never read. A close after it ends them so.
// A stream's reads end with its peer's FIN, and also when the session ends under it: the two ends
// read alike (0), and the stream tells which it was, so that a body that lasts to its stream's end
// is not taken whole when its connection was cut.
TEST(YamuxStream, AStreamTellsItsPeersEndFromItsSessionsEnd) {
  RawPair p;
  auto s = Session::Server(p.conn, QuietConfig());
  ASSERT_TRUE(s);
  p.Send(Header{0, kTypeWindowUpdate, kFlagSYN, 1, 0});
  p.Send(Header{0, kTypeData, 0, 1, 0}, "whole");
  p.Send(Header{0, kTypeWindowUpdate, kFlagFIN, 1, 0});
  p.Send(Header{0, kTypeWindowUpdate, kFlagSYN, 3, 0});
  p.Send(Header{0, kTypeData, 0, 3, 0}, "cut");
  auto whole = (*s)->AcceptStream(), cut = (*s)->AcceptStream();
  ASSERT_TRUE(whole && cut);
  char b[16];
  ASSERT_EQ((*whole)->Read(b, sizeof b).value(), 5u);
  EXPECT_EQ((*whole)->Read(b, sizeof b).value(), 0u);
  EXPECT_TRUE((*whole)->PeerEnded());
  ASSERT_EQ((*cut)->Read(b, sizeof b).value(), 3u);
  EXPECT_FALSE((*cut)->PeerEnded());
  ::shutdown(p.raw, SHUT_RDWR);  // the connection is cut
  ASSERT_TRUE((*s)->WaitClosed(nc::Clock::now() + 5s));
  EXPECT_EQ((*cut)->Read(b, sizeof b).value(), 0u);
  EXPECT_FALSE((*cut)->PeerEnded());
  EXPECT_TRUE((*whole)->PeerEnded());
}

TEST(YamuxStream, AHalfCloseReadsOnUntilThePeersEnd) {
  RawPair p;
  auto s = Session::Client(p.conn, QuietConfig());
  ASSERT_TRUE(s);
  auto st = (*s)->OpenStream();
  ASSERT_TRUE(st);
  p.Recv();
  ASSERT_FALSE((*st)->CloseWrite());
  EXPECT_EQ(Hex(p.Recv()), "00 01 00 04 00 00 00 01 00 00 00 00");
  EXPECT_EQ((*st)->State(), StreamState::LocalClose);
  // Nothing has come yet: the read waits for the peer's bytes, then for its end.
  Result<size_t> first = Fail(ErrTimeout());
  std::string got(8, '\0');
  std::thread reader([&] { first = (*st)->Read(got.data(), got.size()); });
  p.Send(Header{0, kTypeData, kFlagACK, 1, 5}, "after");
  reader.join();
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(got.substr(0, *first), "after");
  Result<size_t> end = Fail(ErrTimeout());
  std::thread ender([&] { end = (*st)->Read(got.data(), got.size()); });
  p.Send(Header{0, kTypeWindowUpdate, kFlagFIN, 1, 0});
  ender.join();
  ASSERT_TRUE(end);
  EXPECT_EQ(*end, 0u);
  EXPECT_EQ((*st)->State(), StreamState::Closed);
  // The session's receive task takes the stream out of its table just after the end is handed over.
  for (int i = 0; i < 500 && (*s)->NumStreams() != 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ((*s)->NumStreams(), 0u);

  // A close after the half close: a waiting read ends with what has come, and no second FIN goes.
  auto st2 = (*s)->OpenStream();
  ASSERT_TRUE(st2);
  p.Recv();
  ASSERT_FALSE((*st2)->CloseWrite());
  EXPECT_EQ(Hex(p.Recv()), "00 01 00 04 00 00 00 03 00 00 00 00");
  Result<size_t> closed = Fail(ErrTimeout());
  std::thread waiting([&] { closed = (*st2)->Read(got.data(), got.size()); });
  ASSERT_FALSE((*st2)->Close());
  waiting.join();
  ASSERT_TRUE(closed);
  EXPECT_EQ(*closed, 0u);
  // The session still works: a ping goes out next, not a FIN.
  std::thread pinger([&] { (void)(*s)->Ping(); });
  EXPECT_EQ(Hex(p.Recv()).substr(0, 11), "00 02 00 01");
  (*s)->Close();
  pinger.join();
}

// A stream that drops what it reads (a tunnel stream whose session is over): what it held goes,
// the peer's data frames are dropped as they come and count against the window, which is not
// renewed (nothing is granted for a whole initial window's bytes, which a read renews at once),
// and the peer's end still ends a waiting read.
TEST(YamuxStream, AStreamThatDropsReadsHoldsNothingAndGrantsNoMore) {
  RawPair p;
  auto s = Session::Client(p.conn, QuietConfig());
  ASSERT_TRUE(s);
  auto st = (*s)->OpenStream();
  ASSERT_TRUE(st);
  p.Recv();
  auto answered_ping = [&](uint32_t id) {
    p.Send(Header{0, kTypePing, kFlagSYN, 0, id});
    return Hex(p.Recv()) == Hex(std::string("\0\x02\0\x02\0\0\0\0\0\0\0", 11) + static_cast<char>(id));
  };
  p.Send(Header{0, kTypeData, kFlagACK, 1, 100}, std::string(100, 'a'));
  ASSERT_TRUE(answered_ping(1));
  EXPECT_EQ((*st)->Buffered(), 100u);
  EXPECT_TRUE((*st)->DropReads());
  EXPECT_EQ((*st)->Buffered(), 0u);
  // The rest of the initial window, in frames of a pooled chunk's size and smaller ones.
  for (size_t left = kInitialStreamWindow - 100; left > 0;) {
    const size_t n = std::min<size_t>(left, left > 1000 ? 65536 : 7);
    p.Send(Header{0, kTypeData, 0, 1, static_cast<uint32_t>(n)}, std::string(n, 'b'));
    left -= n;
  }
  // The ping's answer comes next: no window update before it.
  ASSERT_TRUE(answered_ping(2));
  EXPECT_EQ((*st)->Buffered(), 0u);
  std::string got(64, '\0');
  ASSERT_FALSE((*st)->SetReadDeadline(nc::Clock::now() + 50ms));
  auto r = (*st)->Read(got.data(), got.size());
  ASSERT_FALSE(r);
  EXPECT_TRUE(nc::IsTimeout(r.error())) << r.error().Message();
  ASSERT_TRUE(answered_ping(3));
  // The peer's end: a waiting read ends.
  ASSERT_FALSE((*st)->SetReadDeadline(nc::kNoDeadline));
  Result<size_t> end = Fail(ErrTimeout());
  std::thread ender([&] { end = (*st)->Read(got.data(), got.size()); });
  p.Send(Header{0, kTypeWindowUpdate, kFlagFIN, 1, 0});
  ender.join();
  ASSERT_TRUE(end) << end.error().Message();
  EXPECT_EQ(*end, 0u);
  (*s)->Close();
}

// A stream this side resets while its peer ends it (the tunnel gives up on a site's answer as
// the agent finishes it): the peer's FIN crosses the RST, and the receive task may take the
// stream from the table just before the reset takes it out. The FIN finds a reset stream; it is
// dropped, and the session with every other stream goes on, where a protocol error ended them all.
TEST(YamuxStream, APeersEndThatCrossesOurResetLeavesTheSessionUp) {
  RawPair p;
  auto s = Session::Client(p.conn, QuietConfig());
  ASSERT_TRUE(s);
  auto other = (*s)->OpenStream();
  ASSERT_TRUE(other);
  p.Recv();
  p.Send(Header{0, kTypeWindowUpdate, kFlagACK, 1, 0});
  struct Case {
    const char* name;
    Header frame;  // its stream id is the reset stream's
  };
  const std::vector<Case> cases = {
      {"FIN in a window update", Header{0, kTypeWindowUpdate, kFlagFIN, 0, 0}},
      {"FIN on an empty data frame", Header{0, kTypeData, kFlagFIN, 0, 0}},
      {"ACK and FIN", Header{0, kTypeWindowUpdate, static_cast<uint16_t>(kFlagACK | kFlagFIN), 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = (*s)->OpenStream();
    ASSERT_TRUE(st);
    const uint32_t id = (*st)->StreamID();
    p.Recv();
    p.Send(Header{0, kTypeWindowUpdate, kFlagACK, id, 0});
    ASSERT_FALSE((*st)->Write("answer"));
    p.RecvHeader();
    p.Recv(6);
    ASSERT_FALSE((*st)->Abort());
    EXPECT_EQ(Hex(p.Recv()), fmt::format("00 01 00 08 00 00 00 {:02X} 00 00 00 00", id));
    Header h = c.frame;
    h.stream_id = id;
    EXPECT_FALSE((*st)->HandleFrameForTest(h));
    EXPECT_EQ((*st)->State(), StreamState::Reset);
    // The same frame a moment later finds no stream in the table.
    p.Send(h);
  }
  // The session still carries the other stream, both ways.
  ASSERT_FALSE((*other)->Write("still"));
  auto h = p.RecvHeader();
  EXPECT_EQ(h.stream_id, 1u);
  EXPECT_EQ(p.Recv(h.length), "still");
  p.Send(Header{0, kTypeData, 0, 1, 4}, "back");
  char b[8];
  auto n = (*other)->Read(b, sizeof b);
  ASSERT_TRUE(n) << n.error().Message();
  EXPECT_EQ(std::string(b, *n), "back");
  EXPECT_FALSE((*s)->IsClosed());
  (*s)->Close();
}

// A stream's end and its reset, and the reset of a stream the peer opens towards a session that
// takes none, sent while the send queue stays full for longer than the write time-out on a link
// that still moves (it takes every byte, only late), reach the peer once the link takes them; the
// session lives on.
TEST(YamuxSession, AnEndOrAResetSentWhileTheSendQueueStaysFullReachesThePeer) {
  enum class Case { End, Reset, Refused };
  for (Case what : {Case::End, Case::Reset, Case::Refused}) {
    SCOPED_TRACE(what == Case::End ? "end" : what == Case::Reset ? "reset" : "refused");
    RawPair p;
    auto link = std::make_shared<testing::GatedConn>(p.conn);
    auto c = QuietConfig();
    c->ConnectionWriteTimeout = 300ms;
    c->AcceptStreams = false;
    auto s = Session::Client(link, c);
    ASSERT_TRUE(s);
    auto st = (*s)->OpenStream();
    auto held = (*s)->OpenStream();
    auto filler = (*s)->OpenStream();
    ASSERT_TRUE(st && held && filler);
    link->Shut();
    std::thread writer([&] { EXPECT_FALSE((*held)->Write("h")); });
    for (int i = 0; i < 2000 && link->Held() == 0; ++i) std::this_thread::sleep_for(5ms);
    ASSERT_EQ(link->Held(), 1);
    for (int i = 0; i < 64; ++i) ASSERT_FALSE((*filler)->Write("f"));
    ASSERT_EQ((*s)->QueuedFrames(), 64u);
    uint32_t id = (*st)->StreamID();
    uint16_t want = kFlagRST;
    switch (what) {
      case Case::End:
        EXPECT_FALSE((*st)->Close());
        want = kFlagFIN;
        break;
      case Case::Reset:
        EXPECT_FALSE((*st)->Abort());
        break;
      case Case::Refused:
        id = 2;
        p.Send(Header{0, kTypeWindowUpdate, kFlagSYN, id, 0});
        // Its reset has been queued, or the session has ended for it.
        ASSERT_TRUE(::zc::testing::Eventually([&] { return (*s)->IsClosed() || (*s)->QueuedFrames() > 64; }));
        break;
    }
    link->Open();
    writer.join();
    bool seen = false;
    for (int frames = 0; frames < 100 && !seen; ++frames) {
      auto b = p.Recv(kHeaderSize);
      if (b.size() < kHeaderSize) break;
      auto h = Header::Decode(b.data());
      if (h.type == kTypeData && h.length > 0) p.Recv(h.length);
      seen = h.stream_id == id && h.type == kTypeWindowUpdate && (h.flags & want);
    }
    EXPECT_TRUE(seen);
    EXPECT_FALSE((*s)->IsClosed());
    (*s)->Close();
  }
}

TEST(YamuxSession, UnansweredOpenAndPingEndTheSession) {
  {
    RawPair p;
    auto c = QuietConfig();
    c->StreamOpenTimeout = 200ms;
    auto s = Session::Client(p.conn, c);
    ASSERT_TRUE(s);
    ASSERT_TRUE((*s)->OpenStream());
    ASSERT_TRUE((*s)->WaitClosed(nc::Clock::now() + 5s));
    EXPECT_EQ((*s)->AcceptStream().error(), ErrSessionShutdown());
  }
  {
    RawPair p;
    auto c = QuietConfig();
    c->EnableKeepAlive = true;
    c->KeepAliveInterval = 50ms;
    c->ConnectionWriteTimeout = 200ms;
    auto s = Session::Client(p.conn, c);
    ASSERT_TRUE(s);
    auto ping = p.RecvHeader();
    EXPECT_EQ(ping.type, kTypePing);
    EXPECT_EQ(ping.flags, kFlagSYN);
    ASSERT_TRUE((*s)->WaitClosed(nc::Clock::now() + 5s));
    EXPECT_EQ((*s)->AcceptStream().error(), ErrKeepAliveTimeout());
  }
}

// A connection over a real socket whose reads fail with an exception (as a wait that cannot
// have what it needs may), and whose waits yield fibers or block threads as asked.
class ThrowingConn final : public nc::Conn {
 public:
  ThrowingConn(nc::ConnPtr inner, bool fibers) : inner_(std::move(inner)), fibers_(fibers) {}
  using Conn::Write;
  Result<size_t> Read(char*, size_t) override { throw std::runtime_error("no descriptor for the wait"); }
  Result<size_t> ReadBuffers(std::span<const iovec>) override { throw std::runtime_error("no descriptor for the wait"); }
  Error Write(std::string_view data, size_t* written) override { return inner_->Write(data, written); }
  Error WriteBuffers(std::span<const iovec> bufs) override { return inner_->WriteBuffers(bufs); }
  Error Close() override { return inner_->Close(); }
  std::optional<nc::Addr> LocalAddr() const override { return inner_->LocalAddr(); }
  std::optional<nc::Addr> RemoteAddr() const override { return inner_->RemoteAddr(); }
  Error SetDeadline(nc::Deadline t) override { return inner_->SetDeadline(t); }
  Error SetReadDeadline(nc::Deadline t) override { return inner_->SetReadDeadline(t); }
  Error SetWriteDeadline(nc::Deadline t) override { return inner_->SetWriteDeadline(t); }
  bool YieldsFibers() const override { return fibers_; }

 private:
  nc::ConnPtr inner_;
  bool fibers_;
};

// A receive task ended by an exception (on a fiber of the shared loops, or on a thread of the
// session's own) ends its session with that error: the session does not go on without a
// reader, and its Close (as a stream's failed write calls it) returns instead of waiting for a
// task that is gone; the connection is shut.
TEST(YamuxSession, AReceiveTaskEndedByAnExceptionEndsItsSessionAndCloseReturns) {
  for (bool fibers : {true, false}) {
    SCOPED_TRACE(fibers ? "fibers" : "threads");
    RawPair p;
    auto r = Session::Server(std::make_shared<ThrowingConn>(p.conn, fibers), QuietConfig());
    ASSERT_TRUE(r);
    auto s = *r;
    EXPECT_TRUE(s->WaitClosed(nc::Clock::now() + 10s));
    auto closed = std::make_shared<std::promise<void>>();
    auto done = closed->get_future();
    std::thread([s, closed] {
      s->Close();
      closed->set_value();
    }).detach();
    ASSERT_EQ(done.wait_for(10s), std::future_status::ready) << "Close waits for a receive task that has ended";
    EXPECT_NE(s->ShutdownError().Message().find("no descriptor for the wait"), std::string::npos)
        << s->ShutdownError().Message();
    EXPECT_EQ(s->OpenStream().error(), ErrSessionShutdown());
    EXPECT_EQ(p.Recv(1), "");  // the connection was shut
  }
}

// A session over TCP begun while the process has no descriptor left serves on the shared loops,
// whose event sets were made when they started: it answers its peer's ping and carries the
// peer's stream, and its Close returns, taking no descriptor. (A loop that made its set only at
// its first wait would take one then, or find none.) Two are left for the checking build's
// runtime, whose type checks may need a pipe; the session must take neither.
TEST(YamuxSession, ASessionBegunWhileNoDescriptorIsLeftServes) {
  auto serve = [](RawPair& p) {
    auto s = Session::Server(p.conn, QuietConfig());
    ASSERT_TRUE(s);
    p.Send(Header{0, kTypePing, kFlagSYN, 0, 5});
    EXPECT_EQ(Hex(p.Recv()), "00 02 00 02 00 00 00 00 00 00 00 05");
    p.Send(Header{0, kTypeWindowUpdate, kFlagSYN, 1, 0});
    p.Send(Header{0, kTypeData, 0, 1, 0}, "hi");
    auto st = (*s)->AcceptStream();
    ASSERT_TRUE(st);
    char buf[2];
    auto n = (*st)->Read(buf, sizeof buf);
    ASSERT_TRUE(n);
    EXPECT_EQ(std::string(buf, *n), "hi");
    EXPECT_FALSE((*s)->IsClosed());
    EXPECT_FALSE((*s)->Close());
  };
  {
    // Once before, with descriptors (the checking build's runtime needs some for its first checks
    // of each type); the shared loops start here.
    RawPair before;
    serve(before);
  }
  ASSERT_GE(nc::SpawnLoops(), 2);
  RawPair p;
  ::zc::testing::DescriptorShortage shortage(2);
  ASSERT_EQ(::zc::testing::DescriptorShortage::Left(), 2);
  // On the next shared loop, which has run nothing yet.
  serve(p);
  // More may be left than before (a descriptor of the pair served before, closed late on a
  // loaded machine), never fewer.
  EXPECT_GE(::zc::testing::DescriptorShortage::Left(), 2) << "the session took a descriptor";
}

TEST(YamuxConfig, VerifyConfigTexts) {
  Config c;
  c.LogOutput = DiscardWriter();
  c.AcceptBacklog = 0;
  EXPECT_EQ(VerifyConfig(c).Message(), "backlog must be positive");
  c.AcceptBacklog = 1;
  c.KeepAliveInterval = Duration::zero();
  EXPECT_EQ(VerifyConfig(c).Message(), "keep-alive interval must be positive");
  c.KeepAliveInterval = 1s;
  c.MaxStreamWindowSize = kInitialStreamWindow - 1;
  EXPECT_EQ(VerifyConfig(c).Message(), "MaxStreamWindowSize must be larger than 262144");
  c.MaxStreamWindowSize = kInitialStreamWindow;
  EXPECT_FALSE(VerifyConfig(c));
  c.LogFunc = [](std::string_view) {};
  EXPECT_EQ(VerifyConfig(c).Message(), "both Logger and LogOutput may not be set, select one");
  c.LogFunc = nullptr;
  c.LogOutput = nullptr;
  EXPECT_EQ(VerifyConfig(c).Message(), "one of Logger or LogOutput must be set, select one");
}

// ---- against the reference Go library ----

struct GoPeer {
  std::unique_ptr<testing::MuxPeer> peer;
  std::shared_ptr<Session> session;
};

// The Go side serves streams (it is the multiplexing server, as a site's agent is); we dial.
GoPeer ServeByGo(std::vector<std::string> extra = {}) {
  std::vector<std::string> args = {"-proto", "yamux", "-mux", "server", "-listen", "127.0.0.1:0"};
  args.insert(args.end(), extra.begin(), extra.end());
  GoPeer g;
  g.peer = std::make_unique<testing::MuxPeer>(args);
  auto s = Session::Client(g.peer->Dial(), connmuxer::yamuxmuxer::DefaultConfig());
  EXPECT_TRUE(s);
  g.session = *s;
  return g;
}


// After a local close a read ends at once unless bytes are buffered: wait for the answer.
void WaitBuffered(Stream& st) {
  for (int i = 0; i < 1000 && st.Buffered() == 0; ++i) std::this_thread::sleep_for(10ms);
}


TEST(YamuxGo, OneGiBThroughOneStreamEachWayByteExact) {
  {  // the check sees one wrong bit anywhere in a run, at any phase of the pattern
    std::string probe(300000, '\0');
    testing::FillPeerPattern(probe.data(), probe.size(), 1234567);
    EXPECT_EQ(static_cast<uint8_t>(probe[0]), testing::PeerPattern(1234567));
    EXPECT_TRUE(testing::MatchesPeerPattern(probe.data(), probe.size(), 1234567));
    EXPECT_FALSE(testing::MatchesPeerPattern(probe.data(), probe.size(), 1234568));
    probe[299999] ^= 1;
    EXPECT_FALSE(testing::MatchesPeerPattern(probe.data(), probe.size(), 1234567));
  }
  auto g = ServeByGo();
  constexpr int64_t kTotal = int64_t{1} << 30;
  {
    auto st = g.session->OpenStream();
    ASSERT_TRUE(st);
    ASSERT_FALSE((*st)->Write(fmt::format("source {}\n", kTotal)));
    std::vector<char> buf(256 * 1024);
    int64_t off = 0;
    bool same = true;
    for (;;) {
      auto n = (*st)->Read(buf.data(), buf.size());
      ASSERT_TRUE(n) << n.error().Message();
      if (*n == 0) break;
      same = same && testing::MatchesPeerPattern(buf.data(), *n, off);
      off += static_cast<int64_t>(*n);
    }
    EXPECT_TRUE(same);
    EXPECT_EQ(off, kTotal);
  }
  {
    auto st = g.session->OpenStream();
    ASSERT_TRUE(st);
    ASSERT_FALSE((*st)->Write("sink\n"));
    std::vector<char> buf(32 * 1024);
    uint32_t crc = 0;
    for (int64_t off = 0; off < kTotal; off += static_cast<int64_t>(buf.size())) {
      testing::FillPeerPattern(buf.data(), buf.size(), off);
      crc = Crc32(crc, buf.data(), buf.size());
      ASSERT_FALSE((*st)->Write(std::string_view(buf.data(), buf.size())));
    }
    (*st)->Close();  // the peer answers after our FIN; what arrives after it is still buffered
    WaitBuffered(**st);
    EXPECT_EQ(ReadLine(**st), fmt::format("{} {}", kTotal, crc));
  }
  g.session->Close();
}

// Readers that take nothing (viewers whose players paused, each on a stream the Go side fills as
// fast as its credit allows) hold no more of the peer's bytes, all of them together, than the
// session's budget of window beyond the initial ones and the initial window of each; a stream
// opened after them whose reader keeps up still grows to the whole window, and the streams give
// their window back to both budgets as they go.
TEST(YamuxGo, StalledStreamsHoldABoundedTotalAndADrainingStreamStillGetsItsWholeWindow) {
  auto g = ServeByGo();
  const auto& process = *connmuxer::yamuxmuxer::ProcessWindowBudget();
  const uint64_t process_before = process.Used();
  constexpr size_t kStalled = 12;
  std::vector<StreamPtr> stalled;
  for (size_t i = 0; i < kStalled; ++i) {
    auto st = g.session->OpenStream();
    ASSERT_TRUE(st);
    ASSERT_FALSE((*st)->Write("source 1000000000\n"));
    stalled.push_back(*st);
  }
  // Each stream's peer sends until it has spent its credit: what is buffered is its whole window.
  auto total = [&] {
    size_t sum = 0;
    for (auto& st : stalled) sum += st->Buffered();
    return sum;
  };
  auto windows = [&] {
    size_t sum = 0;
    for (auto& st : stalled) sum += st->Window();
    return sum;
  };
  ASSERT_TRUE(::zc::testing::Eventually([&] { return total() == windows(); }, 30s)) << total() << " of " << windows();
  std::this_thread::sleep_for(200ms);  // nothing more comes
  const uint64_t bound = connmuxer::yamuxmuxer::kSessionWindowBudget + kStalled * kInitialStreamWindow;
  EXPECT_LE(total(), bound) << "held by " << kStalled << " streams nobody reads";
  EXPECT_LE(g.session->StreamWindowBudget().Used(), connmuxer::yamuxmuxer::kSessionWindowBudget);
  EXPECT_EQ(g.session->StreamWindowBudget().Used(), windows() - kStalled * kInitialStreamWindow);

  // Room is left for a stream whose reader keeps up to grow to the whole window.
  EXPECT_GE(g.session->StreamWindowBudget().Limit() - g.session->StreamWindowBudget().Used(),
            connmuxer::yamuxmuxer::kMaxStreamWindowSize - kInitialStreamWindow);
  auto st = g.session->OpenStream();
  ASSERT_TRUE(st);
  constexpr int64_t kTotal = 256 << 20;
  ASSERT_FALSE((*st)->Write(fmt::format("source {}\n", kTotal)));
  std::vector<char> buf(1 << 20);
  int64_t got = 0;
  for (;;) {
    auto n = (*st)->Read(buf.data(), buf.size());
    ASSERT_TRUE(n) << n.error().Message();
    if (*n == 0) break;
    got += static_cast<int64_t>(*n);
  }
  EXPECT_EQ(got, kTotal);
  EXPECT_GT((*st)->Window(), kInitialStreamWindow) << "a reader that keeps up";
  EXPECT_EQ(total(), windows()) << "the stalled streams got no more meanwhile";

  // Gone, the streams give their window back.
  (*st)->Close();
  st = Fail(ErrStreamClosed());
  for (auto& s : stalled) s->Abort();
  stalled.clear();
  EXPECT_TRUE(::zc::testing::Eventually([&] { return g.session->StreamWindowBudget().Used() == 0; }))
      << g.session->StreamWindowBudget().Used();
  g.session->Close();
  EXPECT_EQ(process.Used(), process_before);
}

// Readers that first kept up (their windows grew) and then stopped: together they hold no more
// than the session's budget beyond their initial windows, whatever each was granted before.
TEST(YamuxGo, StreamsThatStallAfterDrainingStayWithinTheSessionsBudget) {
  testing::MuxPeer peer({"-proto", "yamux", "-mux", "server", "-listen", "127.0.0.1:0", "-nokeepalive"});
  auto c = QuietConfig();
  constexpr uint64_t kBudget = 6 << 20;
  c->SessionWindowBudget = kBudget;
  c->SharedWindowBudget = std::make_shared<WindowBudget>(uint64_t{1} << 40);
  auto s = Session::Client(peer.Dial(), c);
  ASSERT_TRUE(s);
  constexpr size_t kStreams = 6;
  std::vector<StreamPtr> streams;
  std::vector<char> buf(1 << 20);
  for (size_t i = 0; i < kStreams; ++i) {
    auto st = (*s)->OpenStream();
    ASSERT_TRUE(st);
    ASSERT_FALSE((*st)->Write("source 1000000000\n"));
    // Read 32 MiB as fast as it comes, then stop.
    for (size_t got = 0; got < (32u << 20);) {
      auto n = (*st)->Read(buf.data(), buf.size());
      ASSERT_TRUE(n && *n > 0);
      got += *n;
    }
    streams.push_back(*st);
  }
  auto total = [&] {
    size_t sum = 0;
    for (auto& st : streams) sum += st->Buffered();
    return sum;
  };
  size_t windows = 0;
  for (auto& st : streams) windows += st->Window();
  EXPECT_GT(windows, kStreams * kInitialStreamWindow) << "the readers kept up: some window grew";
  // The peer sends what credit it has left; then nothing more comes.
  size_t last = total();
  for (int i = 0; i < 100; ++i) {
    std::this_thread::sleep_for(300ms);
    if (total() == last) break;
    last = total();
  }
  EXPECT_LE(total(), kBudget + kStreams * kInitialStreamWindow);
  EXPECT_LE((*s)->StreamWindowBudget().Used(), kBudget);
  EXPECT_LE(c->SharedWindowBudget->Used(), kBudget);
  streams.clear();
  (*s)->Close();
  EXPECT_EQ(c->SharedWindowBudget->Used(), 0u);
}

// A link that carries everything, only late, under heavy sending this way: the send queue stays
// full for longer than the write time-out while a reader takes the peer's bytes. The window that
// reader grants still reaches the peer, which goes on sending to the last byte, and the session
// lives on.
TEST(YamuxGo, AWindowGrantedWhileTheSendQueueStaysFullStillReachesThePeer) {
  testing::MuxPeer peer({"-proto", "yamux", "-mux", "server", "-listen", "127.0.0.1:0", "-nokeepalive"});
  auto link = std::make_shared<testing::GatedConn>(peer.Dial());
  auto c = QuietConfig();
  c->MaxStreamWindowSize = kInitialStreamWindow;
  c->ConnectionWriteTimeout = 300ms;
  auto s = Session::Client(link, c);
  ASSERT_TRUE(s);
  constexpr size_t kTotal = 1 << 20;
  auto from = (*s)->OpenStream();
  ASSERT_TRUE(from);
  ASSERT_FALSE((*from)->Write(fmt::format("source {}\n", kTotal)));
  auto held = (*s)->OpenStream();
  auto filler = (*s)->OpenStream();
  ASSERT_TRUE(held && filler);
  ASSERT_FALSE((*held)->Write("sink\n"));
  ASSERT_FALSE((*filler)->Write("sink\n"));
  // The peer sends what its first credit allows, and waits.
  for (int i = 0; i < 2000 && (*from)->Buffered() < kInitialStreamWindow; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ((*from)->Buffered(), kInitialStreamWindow);

  link->Shut();
  std::thread writer([&] { EXPECT_FALSE((*held)->Write(std::string(100, 'h'))); });
  for (int i = 0; i < 2000 && link->Held() == 0; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(link->Held(), 1);
  // Frames queued behind the write held: the queue is full.
  for (int i = 0; i < 64; ++i) ASSERT_FALSE((*filler)->Write(std::string(100, 'f')));
  ASSERT_EQ((*s)->QueuedFrames(), 64u);

  // Reads of 40,000 bytes: the fourth passes half the window, and its grant finds no room in the
  // queue for longer than the write time-out.
  std::vector<char> buf(40000);
  size_t got = 0;
  bool same = true;
  while (got < 160000) {
    auto n = (*from)->Read(buf.data(), std::min(buf.size(), 160000 - got));
    ASSERT_TRUE(n) << n.error().Message();
    same = same && testing::MatchesPeerPattern(buf.data(), *n, static_cast<int64_t>(got));
    got += *n;
  }
  link->Open();
  writer.join();

  // A guard only: without the grant the peer would never send again.
  (*from)->SetReadDeadline(nc::Clock::now() + 30s);
  while (got < kTotal) {
    auto n = (*from)->Read(buf.data(), buf.size());
    ASSERT_TRUE(n) << n.error().Message() << " after " << got << " bytes";
    ASSERT_GT(*n, 0u);
    same = same && testing::MatchesPeerPattern(buf.data(), *n, static_cast<int64_t>(got));
    got += *n;
  }
  EXPECT_TRUE(same);
  EXPECT_EQ(got, kTotal);
  EXPECT_FALSE((*s)->IsClosed());
  EXPECT_FALSE((*s)->ShutdownError());
  (*s)->Close();
}

TEST(YamuxGo, ThousandConcurrentStreamsWeOpen) {
  auto g = ServeByGo();
  std::atomic<int> ok{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 1000; ++i) {
    ts.emplace_back([&, i] {
      auto st = g.session->OpenStream();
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
  g.session->Close();
}

TEST(YamuxGo, ThousandConcurrentStreamsGoOpens) {
  auto ln = nc::Listener::Listen("127.0.0.1", 0);
  ASSERT_TRUE(ln);
  testing::MuxPeer peer({"-proto", "yamux", "-mux", "client", "-connect", fmt::format("127.0.0.1:{}", (*ln)->Port()),
                         "-mode", "open", "-open", "1000", "-size", "8192"});
  auto conn = (*ln)->Accept();
  ASSERT_TRUE(conn);
  auto s = Session::Server(*conn, connmuxer::yamuxmuxer::DefaultConfig());
  ASSERT_TRUE(s);
  std::thread server([&] { testing::EchoAcceptedStreams([&] { return (*s)->Accept(); }); });
  EXPECT_EQ(peer.ReadLine(), "OK");
  (*s)->Close();
  server.join();
}

TEST(YamuxGo, SlowReaderHalfCloseResetKeepAliveGoAwayAndPeerDeath) {
  {  // window updates under a slow reader: 4 MiB against a 256 KiB window
    auto g = ServeByGo({"-window", "262144"});
    auto st = g.session->OpenStream();
    ASSERT_TRUE(st);
    ASSERT_FALSE((*st)->Write("slowsink\n"));
    std::string data(4 << 20, 's');
    ASSERT_FALSE((*st)->Write(data));
    (*st)->Close();
    uint32_t crc = Crc32(0, data.data(), data.size());
    WaitBuffered(**st);
    EXPECT_EQ(ReadLine(**st), fmt::format("{} {}", data.size(), crc));
  }
  {  // RST: the Go side's backlog is full and it accepts nothing
    auto g = ServeByGo({"-backlog", "1", "-noaccept"});
    auto s1 = g.session->OpenStream();
    auto s2 = g.session->OpenStream();
    ASSERT_TRUE(s1 && s2);
    char b;
    auto r = (*s2)->Read(&b, 1);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), ErrConnectionReset());
  }
  {  // keep-alive pings both ways; a ping of ours and one asked of the Go side
    auto g = ServeByGo({"-keepalive", "50ms"});
    auto c = connmuxer::yamuxmuxer::DefaultConfig();
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(g.session->IsClosed());
    auto rtt = g.session->Ping();
    ASSERT_TRUE(rtt) << rtt.error().Message();
    auto st = g.session->OpenStream();
    ASSERT_TRUE(st);
    ASSERT_FALSE((*st)->Write("ping\n"));
    EXPECT_EQ(ReadLine(**st), "<nil>");
  }
  {  // the Go side's go-away: our opens are refused, the open stream works on
    auto g = ServeByGo();
    auto st = g.session->OpenStream();
    ASSERT_TRUE(st);
    ASSERT_FALSE((*st)->Write("goaway\nabc"));
    char b[3];
    ASSERT_FALSE(io::ReadFull(**st, b, 3));
    EXPECT_EQ(std::string(b, 3), "abc");
    EXPECT_EQ(g.session->OpenStream().error(), ErrRemoteGoAway());
  }
  {  // the peer goes away mid-stream
    auto g = ServeByGo();
    auto st = g.session->OpenStream();
    ASSERT_TRUE(st);
    std::atomic<bool> fired{false};
    g.session->OnClose([&] { fired = true; });
    ASSERT_FALSE((*st)->Write("diesome 1000\n" + std::string(1000, 'd')));
    ASSERT_TRUE(g.session->WaitClosed(nc::Clock::now() + 5s));
    EXPECT_TRUE(fired.load());
    char b;
    auto r = (*st)->Read(&b, 1);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, 0u);
    EXPECT_EQ(g.session->OpenStream().error(), ErrSessionShutdown());
    EXPECT_FALSE(g.session->AcceptStream());
  }
}

}  // namespace
}  // namespace zc::yamux
