// The spool of kept messages: a file a crash left half-written is read as far as it is whole and
// never followed out of its folder, one process holds a folder, and what a killed process kept
// reaches the stream at the next start, once.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <thread>

#include "common/commonutil/requestid.h"
#include "common/process/process.h"
#include "common/queue/queue.h"
#include "common/queue/spool.h"
#include "support/system.h"
#include "test_support.h"

// A namespace of its own: the tests of the queue are built together.
namespace zc::queue::spooltest {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::CapturedLog;
using testing::NatsServerProcess;
using testing::UniqueSubject;
using testing::WaitUntil;

struct TempFolder {
  fs::path path = fs::temp_directory_path() / UniqueSubject("zc-spool");
  TempFolder() { fs::create_directories(path); }
  ~TempFolder() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}
void Put(const fs::path& p, const std::string& bytes) { std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes; }

std::string N(int n) { return R"({"n":)" + std::to_string(n) + "}"; }
SpooledMessage M(uint64_t seq, int n) { return {seq, "test.spool", "id-" + std::to_string(n), N(n)}; }
std::string Rec(int n) { return SpoolMessageRecord(M(static_cast<uint64_t>(n), n)); }

std::vector<std::string> Bodies(const std::vector<SpooledMessage>& ms) {
  std::vector<std::string> out;
  for (const auto& m : ms) out.push_back(m.body);
  return out;
}

NewQueueParams Params(const std::string& url, const std::string& service, const log::Logger& logger,
                      const std::string& spool = "") {
  NewQueueParams p;
  p.Logger = logger;
  p.ServiceName = service;
  p.Hostname = "testhost";
  p.JetStreamURLs = {url};
  p.SpoolDir = spool;
  return p;
}

std::vector<std::string> AsideFiles(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().filename().string().starts_with("kept.spool.unreadable-")) out.push_back(e.path().string());
  }
  return out;
}

// What the folder holds as a crash may leave it, and what an opening reads of it: the messages
// whole on the disk, in their order, and a clean file of them afterwards.
TEST(Spool, WhatACrashLeftIsReadAsFarAsItIsWhole) {
  const std::string hdr(kSpoolHeader);
  std::string flipped = Rec(3);
  flipped.back() ^= 0x01;
  const TempFolder outside;
  Put(outside.path / "elsewhere", hdr + Rec(7));
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> leave;
    std::vector<std::string> read;
    const char* logged;  // a part of the line it logs; empty: none at warning level or above
    bool aside;
  };
  const std::vector<Case> cases = {
      {"nothing yet", [](const fs::path&) {}, {}, "", false},
      {"whole records", [&](const fs::path& d) { Put(d / "kept.spool", hdr + Rec(1) + Rec(2)); }, {N(1), N(2)}, "", false},
      {"a last record cut short",
       [&](const fs::path& d) { Put(d / "kept.spool", hdr + Rec(1) + Rec(2) + Rec(3).substr(0, 20)); },
       {N(1), N(2)}, "cut short", false},
      {"a length cut short",
       [&](const fs::path& d) { Put(d / "kept.spool", hdr + Rec(1) + Rec(2) + Rec(3).substr(0, 3)); },
       {N(1), N(2)}, "cut short", false},
      {"a last record whose sum does not match",
       [&](const fs::path& d) { Put(d / "kept.spool", hdr + Rec(1) + Rec(2) + flipped); }, {N(1), N(2)}, "cut short",
       false},
      {"a message taken",
       [&](const fs::path& d) { Put(d / "kept.spool", hdr + Rec(1) + Rec(2) + SpoolTakenRecord(1) + Rec(3)); },
       {N(2), N(3)}, "", false},
      {"a kill between the rewrite's writing and its rename",
       [&](const fs::path& d) {
         Put(d / "kept.spool", hdr + Rec(1) + Rec(2) + Rec(3));
         Put(d / "kept.spool.new", hdr + Rec(2) + Rec(3).substr(0, 11));
       },
       {N(1), N(2), N(3)}, "", false},
      {"not a spool", [](const fs::path& d) { Put(d / "kept.spool", "{\"not\":\"ours\"}"); }, {}, "moved aside", true},
      {"a header cut short", [&](const fs::path& d) { Put(d / "kept.spool", hdr.substr(0, 5)); }, {}, "moved aside", true},
      {"a link out of the folder",
       [&](const fs::path& d) { fs::create_symlink(outside.path / "elsewhere", d / "kept.spool"); }, {}, "moved aside",
       true},
      {"a folder in its place", [](const fs::path& d) { fs::create_directory(d / "kept.spool"); }, {}, "moved aside", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const TempFolder dir;
    c.leave(dir.path);
    CapturedLog log;
    std::vector<SpooledMessage> left;
    auto spool = Spool::Open(dir.path.string(), log.logger, Queue::kMostKept, Queue::kMostKeptBytes, &left);
    ASSERT_TRUE(spool) << spool.error().Message();
    EXPECT_EQ(Bodies(left), c.read);
    if (*c.logged) {
      EXPECT_EQ(log.sink->Count({c.logged}), 1u) << ::testing::PrintToString(log.sink->Lines());
    } else {
      EXPECT_EQ(log.sink->Count({R"("level":"warning")"}) + log.sink->Count({R"("level":"error")"}), 0u)
          << ::testing::PrintToString(log.sink->Lines());
    }
    EXPECT_EQ(AsideFiles(dir.path).size(), c.aside ? 1u : 0u);
    EXPECT_FALSE(fs::exists(dir.path / "kept.spool.new"));
    // What is left is a clean file of the messages read, a plain one of the folder's.
    EXPECT_FALSE(fs::is_symlink(dir.path / "kept.spool"));
    const std::string now = Slurp(dir.path / "kept.spool");
    const SpoolContents again = ReadSpool(now);
    EXPECT_EQ(again.good_bytes, now.size());
    EXPECT_EQ(Bodies(again.kept), c.read);
  }
  EXPECT_EQ(Slurp(outside.path / "elsewhere"), hdr + Rec(7)) << "the link's target was written";
}

// Messages come back in the order they were written, without those taken; once every one is
// taken the file holds none, and new ones are numbered beyond those read.
TEST(Spool, KeepsTheOrderAndForgetsWhatWasTaken) {
  const TempFolder dir;
  CapturedLog log;
  std::vector<SpooledMessage> left;
  std::deque<SpooledMessage> kept;
  {
    auto spool = Spool::Open(dir.path.string(), log.logger, Queue::kMostKept, Queue::kMostKeptBytes, &left);
    ASSERT_TRUE(spool) << spool.error().Message();
    for (int n = 1; n <= 4; ++n) {
      kept.push_back(M(0, n));
      ASSERT_FALSE((*spool)->Append(kept.back()));
      EXPECT_EQ(kept.back().seq, static_cast<uint64_t>(n));
    }
    const uint64_t first = kept.front().seq;
    kept.pop_front();
    (*spool)->Taken(first, kept, 0);
  }
  auto spool = Spool::Open(dir.path.string(), log.logger, Queue::kMostKept, Queue::kMostKeptBytes, &left);
  ASSERT_TRUE(spool) << spool.error().Message();
  EXPECT_EQ(Bodies(left), (std::vector<std::string>{N(2), N(3), N(4)}));
  kept.assign(left.begin(), left.end());
  SpooledMessage fifth = M(0, 5);
  ASSERT_FALSE((*spool)->Append(fifth));
  EXPECT_EQ(fifth.seq, 5u);
  kept.push_back(fifth);
  while (!kept.empty()) {
    const uint64_t seq = kept.front().seq;
    kept.pop_front();
    (*spool)->Taken(seq, kept, 0);
  }
  EXPECT_EQ(Slurp(dir.path / "kept.spool"), std::string(kSpoolHeader));
  spool->reset();
  ASSERT_TRUE(Spool::Open(dir.path.string(), log.logger, Queue::kMostKept, Queue::kMostKeptBytes, &left));
  EXPECT_TRUE(left.empty());
  // A spool holding more than the queue keeps gives what fits and logs the rest as lost.
  Put(dir.path / "kept.spool", std::string(kSpoolHeader) + Rec(1) + Rec(2) + Rec(3));
  CapturedLog bounded;
  ASSERT_TRUE(Spool::Open(dir.path.string(), bounded.logger, 2, Queue::kMostKeptBytes, &left));
  EXPECT_EQ(Bodies(left), (std::vector<std::string>{N(1), N(2)}));
  EXPECT_EQ(bounded.sink->Count({R"("level":"error")", "lost"}), 1u);
}

// Messages that could not be written when they came (numbered 0, as a full disk leaves them)
// are written by the next rewrite each under a number of its own: all come back, in their order.
TEST(Spool, MessagesNeverWrittenAreKeptByTheNextRewriteInTheirOrder) {
  const TempFolder dir;
  CapturedLog log;
  std::vector<SpooledMessage> left;
  {
    auto spool = Spool::Open(dir.path.string(), log.logger, Queue::kMostKept, Queue::kMostKeptBytes, &left);
    ASSERT_TRUE(spool) << spool.error().Message();
    // A long message, so that its taking makes the file much longer than what is still kept.
    SpooledMessage long_one{0, "test.spool", "id-long", std::string(size_t{3} << 20, 'x')};
    ASSERT_FALSE((*spool)->Append(long_one));
    std::deque<SpooledMessage> kept{M(0, 1), M(0, 2), M(0, 3)};
    ASSERT_FALSE((*spool)->Append(kept[0]));
    (*spool)->Taken(long_one.seq, kept, 3 * N(1).size());
    for (const auto& m : kept) EXPECT_NE(m.seq, 0u) << m.body;
  }
  auto spool = Spool::Open(dir.path.string(), log.logger, Queue::kMostKept, Queue::kMostKeptBytes, &left);
  ASSERT_TRUE(spool) << spool.error().Message();
  EXPECT_EQ(Bodies(left), (std::vector<std::string>{N(1), N(2), N(3)}));
}

// The folders made and the files written are their owner's alone under any umask.
TEST(Spool, FilesAndFoldersAreTheOwnersAloneWhateverTheUmask) {
  const TempFolder dir;
  const fs::path nested = dir.path / "state" / "spool";
  CapturedLog log;
  std::vector<SpooledMessage> left;
  const mode_t before = ::umask(0);
  auto spool = Spool::Open(nested.string(), log.logger, Queue::kMostKept, Queue::kMostKeptBytes, &left);
  ::umask(before);
  ASSERT_TRUE(spool) << spool.error().Message();
  SpooledMessage m = M(0, 1);
  ASSERT_FALSE((*spool)->Append(m));
  for (const auto& [path, mode] : std::vector<std::pair<fs::path, mode_t>>{
           {dir.path / "state", 0700}, {nested, 0700}, {nested / "kept.spool", 0600}, {nested / "kept.lock", 0600}}) {
    struct stat st{};
    ASSERT_EQ(::stat(path.c_str(), &st), 0) << path;
    EXPECT_EQ(st.st_mode & 07777, mode) << path;
  }
}

// A folder is one process's: another opening, in this process or another, is refused with a line
// that names the holder, and the queue does not start on it.
TEST(Spool, ASecondHolderOfTheFolderIsRefused) {
  const TempFolder dir;
  CapturedLog log;
  std::vector<SpooledMessage> left;
  auto first = Spool::Open(dir.path.string(), log.logger, Queue::kMostKept, Queue::kMostKeptBytes, &left);
  ASSERT_TRUE(first) << first.error().Message();
  auto second = Spool::Open(dir.path.string(), log.logger, Queue::kMostKept, Queue::kMostKeptBytes, &left);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().Message(), "the queue's spool folder " + dir.path.string() + " is in use by another process (pid " +
                                          std::to_string(::getpid()) + "): each process needs one of its own");
  // Another process cannot take the lock either.
  auto other = zc::testing::RunShell("flock -n '" + (dir.path / "kept.lock").string() + "' true; echo $?");
  EXPECT_EQ(other.out, "1\n");

  NatsServerProcess server;
  ASSERT_TRUE(server.Start());
  const NewQueueParams p = Params(server.URL(), "spoolSecond", log.logger, dir.path.string());
  auto q = NewQueueV2(p);
  ASSERT_FALSE(q);
  EXPECT_TRUE(q.error().Message().starts_with("failed init queue: the queue's spool folder ")) << q.error().Message();
  first->reset();
  auto now = NewQueueV2(p);
  EXPECT_TRUE(now) << now.error().Message();
}

// What handlers saw on a subject, from the stream's start: bodies with their request ids.
struct Reader {
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> seen;
  std::unique_ptr<Queue> q;
  Reader(const std::string& url, const std::string& subject, const log::Logger& logger) {
    auto made = NewQueueV2(Params(url, "spoolReader", logger));
    if (!made) throw std::runtime_error(made.error().Message());
    q = std::move(*made);
    model::ListenEventParams lp;
    lp.EventsDeliverPolicy = model::DeliverAllPolicy;
    Error err = q->ListenEvent(Context(), subject, &lp, [this](const Context& ctx, std::string_view ev) {
      std::lock_guard lock(mu);
      seen.emplace_back(std::string(ev), commonutil::GetRequestIdFromCtx(ctx));
      return Error();
    });
    if (err) throw std::runtime_error(err.Message());
  }
  std::vector<std::pair<std::string, std::string>> Seen() {
    std::lock_guard lock(mu);
    return seen;
  }
  // Waits for the marker's arrival (published after everything else) and gives what came before it.
  std::vector<std::pair<std::string, std::string>> Until(const std::string& marker) {
    std::vector<std::pair<std::string, std::string>> got;
    EXPECT_TRUE(WaitUntil(30s, [&] {
      got = Seen();
      return !got.empty() && got.back().first == marker;
    })) << ::testing::PrintToString(got);
    if (!got.empty()) got.pop_back();
    return got;
  }
};

// Waits until the queue has sent what it kept, then publishes the marker behind it.
void SendsWhatItKept(Queue& q, const std::string& subject, const std::string& marker) {
  EXPECT_TRUE(WaitUntil(30s, [&] { return q.KeptCount() == 0; })) << q.KeptCount() << " still kept";
  ASSERT_FALSE(q.PublishEventJSON(Context(), subject, marker));
}

// A process told nil for messages kept while the server is away, killed before the server is
// back: the next process on its spool sends them, in order and with their request ids, and one
// after it finds nothing left to send.
TEST(SpoolServer, WhatAKilledProcessKeptReachesTheStreamOnceAtTheNextStart) {
  NatsServerProcess server;
  ASSERT_TRUE(server.Start());
  const TempFolder dir;
  const std::string subject = UniqueSubject("spooled");
  process::Command cmd;
  cmd.path = ZC_QUEUE_SPOOL_CHILD;
  cmd.args = {server.URL(), dir.path.string(), subject, "5"};
  cmd.capture_stdout = cmd.capture_stderr = true;
  auto child = process::Start(cmd);
  ASSERT_TRUE(child) << child.error().Message();
  auto printed = [&](std::string_view what) {
    return WaitUntil(60s, [&] { return (*child)->Stdout().find(what) != std::string::npos || (*child)->TryStatus(); }) &&
           (*child)->Stdout().find(what) != std::string::npos;
  };
  ASSERT_TRUE(printed("connected\n")) << (*child)->Stdout() << (*child)->Stderr();
  server.Stop();
  ASSERT_TRUE(printed("kept\n")) << (*child)->Stdout() << (*child)->Stderr();
  EXPECT_FALSE((*child)->KillTree());
  (void)(*child)->Wait();
  ASSERT_TRUE(server.Start());

  CapturedLog log;
  const NewQueueParams p = Params(server.URL(), "spoolNext", log.logger, dir.path.string());
  {
    auto q = NewQueueV2(p);
    ASSERT_TRUE(q) << q.error().Message();
    ASSERT_NO_FATAL_FAILURE(SendsWhatItKept(**q, subject, N(100)));
  }
  Reader reader(server.URL(), subject, log.logger);
  const auto got = reader.Until(N(100));
  ASSERT_EQ(got.size(), 5u) << ::testing::PrintToString(got);
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(got[i].first, N(i));
    EXPECT_EQ(got[i].second, "req-" + std::to_string(i));
  }
  // Taken, so gone: the next process on the folder sends nothing again.
  EXPECT_EQ(Slurp(dir.path / "kept.spool"), std::string(kSpoolHeader));
  auto q = NewQueueV2(p);
  ASSERT_TRUE(q) << q.error().Message();
  EXPECT_EQ((*q)->KeptCount(), 0u);
  ASSERT_FALSE((*q)->PublishEventJSON(Context(), subject, N(101)));
  EXPECT_EQ(reader.Until(N(101)).size(), 6u);
}

// A message whose first attempt reached the server before the process was killed (its taking
// not yet written) goes again under the id of that attempt, and the stream keeps one copy; a
// message of a subject nobody publishes any more is sent all the same.
TEST(SpoolServer, AMessageTheServerStoredBeforeTheKillIsStoredOnce) {
  NatsServerProcess server;
  ASSERT_TRUE(server.Start());
  CapturedLog log;
  const std::string subject = UniqueSubject("stored");
  NewQueueParams p = Params(server.URL(), "spoolStored", log.logger);
  {
    auto q = NewQueueV2(p);
    ASSERT_TRUE(q) << q.error().Message();
    ASSERT_FALSE((*q)->PublishEventKeptWithID(Context(), subject, N(1), "stored-once"));
  }
  auto body = WrapQueueEvent("req-1", N(1));
  ASSERT_TRUE(body);
  const TempFolder dir;
  Put(dir.path / "kept.spool", std::string(kSpoolHeader) + SpoolMessageRecord({4, subject, "stored-once", *body}) +
                                   SpoolMessageRecord({9, subject + ".gone", "old-scheme-id-7", *body}));
  p.SpoolDir = dir.path.string();
  auto q = NewQueueV2(p);
  ASSERT_TRUE(q) << q.error().Message();
  ASSERT_NO_FATAL_FAILURE(SendsWhatItKept(**q, subject, N(100)));
  Reader reader(server.URL(), subject, log.logger);
  const auto got = reader.Until(N(100));
  ASSERT_EQ(got.size(), 1u) << ::testing::PrintToString(got);
  EXPECT_EQ(got[0].first, N(1));
  Reader gone(server.URL(), subject + ".gone", log.logger);
  EXPECT_TRUE(WaitUntil(30s, [&] { return gone.Seen().size() == 1; }));
}

// A folder on a small file system of its own, filled up and emptied again on demand.
struct SmallDisk {
  TempFolder dir;
  bool mounted = false;
  SmallDisk() { mounted = ::mount("zc-spool", dir.path.c_str(), "tmpfs", 0, "size=256k,mode=0700") == 0; }
  ~SmallDisk() {
    if (mounted) ::umount2(dir.path.c_str(), MNT_DETACH);
  }
  fs::path Filler() const { return dir.path / "filler"; }
  // Writes until nothing more fits.
  void Fill() const {
    const int fd = ::open(Filler().c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    const std::string block(4096, 'f');
    while (::write(fd, block.data(), block.size()) > 0) {
    }
    ::close(fd);
  }
  void Empty() const { fs::remove(Filler()); }
};

// Messages told nil while the server is away and the spool's disk is full are kept in memory; a
// stop once the disk has room again writes them to the spool, and the next start sends them in
// their order. A stop while the disk is still full names each one lost.
TEST(SpoolServer, MessagesKeptWhileTheDiskWasFullGoToTheSpoolAtTheStop) {
  struct Case {
    const char* name;
    bool room_at_stop;
    std::vector<std::string> sent;
    size_t lost;
  };
  // Longer than a page of the file system: none fits in what the file's last page has left.
  const auto body = [](int n) { return R"({"n":)" + std::to_string(n) + R"(,"pad":")" + std::string(8192, 'p') + "\"}"; };
  const std::vector<Case> cases = {
      {"room again at the stop", true, {body(1), body(2), body(3)}, 0},
      {"still full at the stop", false, {body(1)}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SmallDisk disk;
    if (!disk.mounted) GTEST_SKIP() << "cannot mount a file system of its own here: " << std::strerror(errno);
    NatsServerProcess server;
    ASSERT_TRUE(server.Start());
    const std::string subject = UniqueSubject("fulldisk");
    CapturedLog first_log;
    {
      auto q = NewQueueV2(Params(server.URL(), "spoolFull", first_log.logger, disk.dir.path.string()));
      ASSERT_TRUE(q) << q.error().Message();
      server.Stop();
      ASSERT_TRUE(WaitUntil(30s, [&] { return !(*q)->Connected(); }));
      ASSERT_FALSE((*q)->PublishEventKept(Context(), subject, body(1)));
      ASSERT_NO_FATAL_FAILURE(disk.Fill());
      ASSERT_FALSE((*q)->PublishEventKept(Context(), subject, body(2)));
      ASSERT_FALSE((*q)->PublishEventKept(Context(), subject, body(3)));
      EXPECT_EQ(first_log.sink->Count({R"("level":"error")", "not written to the queue's spool"}), 2u);
      if (c.room_at_stop) disk.Empty();
    }
    EXPECT_EQ(first_log.sink->Count({R"("level":"error")", "lost"}), c.lost);
    disk.Empty();
    ASSERT_TRUE(server.Start());
    CapturedLog log;
    {
      auto q = NewQueueV2(Params(server.URL(), "spoolFullNext", log.logger, disk.dir.path.string()));
      ASSERT_TRUE(q) << q.error().Message();
      ASSERT_NO_FATAL_FAILURE(SendsWhatItKept(**q, subject, N(100)));
    }
    Reader reader(server.URL(), subject, log.logger);
    std::vector<std::string> got;
    for (const auto& [event, id] : reader.Until(N(100))) got.push_back(event);
    EXPECT_EQ(got, c.sent);
  }
}

// A start on a full disk uses the file as it stands, its torn tail cut off, and gives what it
// keeps; once the disk has room the next taking writes it afresh.
TEST(Spool, AnOpeningOnAFullDiskUsesTheFileAsItStands) {
  SmallDisk disk;
  if (!disk.mounted) GTEST_SKIP() << "cannot mount a file system of its own here: " << std::strerror(errno);
  const fs::path file = disk.dir.path / "kept.spool";
  const std::string whole = std::string(kSpoolHeader) + Rec(1) + Rec(2) + Rec(3) + SpoolTakenRecord(1);
  Put(file, whole + Rec(4).substr(0, 9));
  ASSERT_NO_FATAL_FAILURE(disk.Fill());
  CapturedLog log;
  std::vector<SpooledMessage> left;
  auto spool = Spool::Open(disk.dir.path.string(), log.logger, Queue::kMostKept, Queue::kMostKeptBytes, &left);
  ASSERT_TRUE(spool) << spool.error().Message();
  EXPECT_EQ(Bodies(left), (std::vector<std::string>{N(2), N(3)}));
  EXPECT_TRUE((*spool)->Behind());
  EXPECT_EQ(Slurp(file), whole) << "the torn record is cut off";
  EXPECT_EQ(log.sink->Count({R"("level":"warning")", "used as it stands"}), 1u);
  std::deque<SpooledMessage> kept(left.begin(), left.end());
  kept.pop_front();
  (*spool)->Taken(2, kept, 0);
  disk.Empty();
  kept.pop_front();
  (*spool)->Taken(3, kept, 0);
  EXPECT_FALSE((*spool)->Behind());
  EXPECT_EQ(Slurp(file), std::string(kSpoolHeader));
}

// Takings that could not be written while the spool's disk was full leave a file that names
// messages the server took: once nothing is kept it is cut back where it is, the disk still full,
// so that a start after a kill sends none of them again.
TEST(SpoolServer, AFileBehindWhatTheServerTookIsPutRightOnAFullDisk) {
  SmallDisk disk;
  if (!disk.mounted) GTEST_SKIP() << "cannot mount a file system of its own here: " << std::strerror(errno);
  NatsServerProcess server;
  ASSERT_TRUE(server.Start());
  const std::string subject = UniqueSubject("behind");
  const fs::path file = disk.dir.path / "kept.spool";
  constexpr int kCount = 400;
  CapturedLog log;
  {
    auto q = NewQueueV2(Params(server.URL(), "spoolBehind", log.logger, disk.dir.path.string()));
    ASSERT_TRUE(q) << q.error().Message();
    server.Stop();
    ASSERT_TRUE(WaitUntil(30s, [&] { return !(*q)->Connected(); }));
    for (int n = 0; n < kCount; ++n) ASSERT_FALSE((*q)->PublishEventKept(Context(), subject, N(n)));
    ASSERT_NO_FATAL_FAILURE(disk.Fill());
    ASSERT_TRUE(server.Start());
    ASSERT_TRUE(WaitUntil(60s, [&] { return (*q)->KeptCount() == 0; })) << (*q)->KeptCount();
    // With nothing kept, the file is cut back where it is, the disk still full.
    EXPECT_TRUE(WaitUntil(30s, [&] { return ReadSpool(Slurp(file)).kept.empty(); }))
        << ReadSpool(Slurp(file)).kept.size() << " taken messages still named kept";
    disk.Empty();
  }
  // What a start on the folder now sends: nothing.
  auto next = NewQueueV2(Params(server.URL(), "spoolBehindNext", log.logger, disk.dir.path.string()));
  ASSERT_TRUE(next) << next.error().Message();
  EXPECT_EQ((*next)->KeptCount(), 0u);
  ASSERT_FALSE((*next)->PublishEventJSON(Context(), subject, N(kCount)));
  Reader reader(server.URL(), subject, log.logger);
  EXPECT_EQ(reader.Until(N(kCount)).size(), static_cast<size_t>(kCount));
}

}  // namespace
}  // namespace zc::queue::spooltest
