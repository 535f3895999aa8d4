/*
 * Runs the rotating log file writer against real files: rotation at the size limit, naming,
 * pruning and compressing of backups, full disks, planted links and concurrent threads, and then
 * the loggers built on it. Each test works in its own TempDir, declared before the writer so that
 * it is removed after the writer is gone. Lines go in through Write, which adds the line feed and
 * reports a failure on stderr, or through WriteBytes, which takes finished bytes and returns the
 * error. The tests then read the directory back while the writer is often still open, so a line
 * has to be in the file when the call returns.
 */
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "common/logfile.h"
#include "common/logmap.h"
#include "log_test_util.h"
#include "support/hostile.h"

namespace zc::log {
namespace {

namespace fs = std::filesystem;
using testutil::ReadFile;
using testutil::SplitLines;
using testutil::TempDir;

// Matches by name prefix alone, so compressed backups and strays such as "app-notes.log" are
// included. Directory order is unspecified; sorting makes the result stable and puts stamped names
// in time order.
std::vector<std::string> Backups(const fs::path& dir, const std::string& base) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    std::string name = e.path().filename().string();
    if (name.starts_with(base + "-") && name != base + ".log") out.push_back(name);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Creates the file or replaces its content. The temporary stream closes at the end of the
// statement, so the bytes are in the file before the test goes on.
void Touch(const fs::path& p, const std::string& content = "x\n") {
  std::ofstream(p) << content;
}

// The line feed is not counted: Line(c, 19) passed to Write takes 20 bytes in the file.
std::string Line(char c, size_t len) { return std::string(len, c); }

TEST(RotatingFile, CreatesDirectoriesAndContinuesExistingFile) {
  TempDir tmp;
  fs::path file = tmp.path() / "a" / "b" / "app.log";
  {
    RotatingFileWriter w({.filename = file.string(), .max_size_bytes = 1000});
    EXPECT_FALSE(fs::exists(file)) << "nothing is created before the first write";
    ::testing::internal::CaptureStderr();
    w.Write("first");
    // A directory that does not exist yet holds no backups to prune: nothing to report.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  }
  EXPECT_EQ(ReadFile(file), "first\n");
  struct stat st{};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A second writer on the same path must append: 6 bytes are there and 7 are added, far below the
  // limit, so no backup appears either.
  RotatingFileWriter again({.filename = file.string(), .max_size_bytes = 1000});
  again.Write("second");
  EXPECT_EQ(ReadFile(file), "first\nsecond\n");
  EXPECT_TRUE(Backups(file.parent_path(), "app").empty());
}

TEST(RotatingFile, RotatesBeforeAWriteThatWouldExceedTheLimit) {
  TempDir tmp;
  fs::path file = tmp.path() / "app.log";
  RotatingFileWriter w({.filename = file.string(), .max_size_bytes = 40});
  auto before = std::chrono::system_clock::now();
  w.Write(Line('a', 19));  // 20 bytes
  w.Write(Line('b', 19));  // 40: exactly the limit, no rotation
  EXPECT_TRUE(Backups(tmp.path(), "app").empty());
  w.Write(Line('c', 9));  // would make 50
  auto after = std::chrono::system_clock::now();

  auto backups = Backups(tmp.path(), "app");
  ASSERT_EQ(backups.size(), 1u);
  EXPECT_TRUE(std::regex_match(backups[0], std::regex(R"(app-\d{4}-\d\d-\d\dT\d\d-\d\d-\d\d\.\d{3}\.log)")))
      << backups[0];
  // The stamp is the UTC time of the rotation.
  std::string lo = "app-" + BackupTimestamp(before - std::chrono::milliseconds(1)) + ".log";
  std::string hi = "app-" + BackupTimestamp(after + std::chrono::milliseconds(1)) + ".log";
  // The stamps have a fixed width with the largest unit first, so comparing the names as strings
  // compares their times.
  EXPECT_LE(lo, backups[0]);
  EXPECT_GE(hi, backups[0]);
  EXPECT_EQ(ReadFile(tmp.path() / backups[0]), Line('a', 19) + "\n" + Line('b', 19) + "\n");
  EXPECT_EQ(ReadFile(file), Line('c', 9) + "\n");
}

// The file holds 36 bytes and "next" adds 5, making 41 against a limit of 40. The writer must
// therefore count what an earlier run left behind, not just its own writes.
TEST(RotatingFile, ExistingFileTooFullIsRotatedAtFirstWrite) {
  TempDir tmp;
  fs::path file = tmp.path() / "app.log";
  Touch(file, Line('o', 35) + "\n");
  RotatingFileWriter w({.filename = file.string(), .max_size_bytes = 40});
  w.Write("next");
  ASSERT_EQ(Backups(tmp.path(), "app").size(), 1u);
  EXPECT_EQ(ReadFile(file), "next\n");
}

TEST(RotatingFile, BackupTimestampIsUTCWithMilliseconds) {
  std::tm tm{};
  tm.tm_year = 2024 - 1900;
  tm.tm_mon = 0;
  tm.tm_mday = 2;
  tm.tm_hour = 3;
  tm.tm_min = 4;
  tm.tm_sec = 5;
  // timegm reads the fields as UTC where mktime would read them as local time, so the expected
  // text does not depend on the machine's time zone.
  auto t = std::chrono::system_clock::from_time_t(timegm(&tm)) + std::chrono::milliseconds(7);
  EXPECT_EQ(BackupTimestamp(t), "2024-01-02T03-04-05.007");
}

TEST(RotatingFile, RapidRotationsKeepEveryLine) {
  // Several rotations inside one millisecond must not overwrite each other's backup.
  TempDir tmp;
  fs::path file = tmp.path() / "app.log";
  // Each line takes 18 or 19 bytes with its line feed, so two never fit in 30. Every write after
  // the first rotates, which gives eleven rotations in quick succession.
  RotatingFileWriter w({.filename = file.string(), .max_size_bytes = 30});
  std::set<std::string> written;
  for (int i = 0; i < 12; ++i) {
    std::string line = "line-" + std::to_string(i) + "-" + Line('x', 10);
    written.insert(line);
    w.Write(line);
  }
  std::set<std::string> found;
  for (const auto& e : fs::directory_iterator(tmp.path())) {
    for (auto& l : SplitLines(ReadFile(e.path()))) found.insert(l);
  }
  // Comparing whole sets catches a lost line as well as a damaged one, which would show up as an
  // unknown entry.
  EXPECT_EQ(found, written);
}

// The limit decides when to rotate, not how long a line may be: 6 + 51 bytes exceed 20, so "small"
// moves to a backup and the 51 bytes go undivided into the empty file.
TEST(RotatingFile, LineLargerThanTheLimitGoesWholeIntoAFreshFile) {
  TempDir tmp;
  fs::path file = tmp.path() / "app.log";
  RotatingFileWriter w({.filename = file.string(), .max_size_bytes = 20});
  w.Write("small");
  std::string big = Line('B', 50);
  w.Write(big);
  EXPECT_EQ(ReadFile(file), big + "\n");
  auto backups = Backups(tmp.path(), "app");
  ASSERT_EQ(backups.size(), 1u);
  EXPECT_EQ(ReadFile(tmp.path() / backups[0]), "small\n");
}

TEST(RotatingFile, PrunesByCountAndAge) {
  TempDir tmp;
  fs::path file = tmp.path() / "app.log";
  auto now = std::chrono::system_clock::now();
  // 20 recent backups (minutes apart), two older than 28 days, and files that are not backups.
  std::vector<std::string> recent;
  // The entry at index i is i + 1 minutes old, so the last one, 20 minutes old, is the first to go
  // when the count is exceeded.
  for (int i = 1; i <= 20; ++i) {
    recent.push_back("app-" + BackupTimestamp(now - std::chrono::minutes(i)) + ".log");
    Touch(tmp.path() / recent.back());
  }
  std::string old1 = "app-" + BackupTimestamp(now - std::chrono::hours(24 * 29)) + ".log";
  std::string old2 = "app-" + BackupTimestamp(now - std::chrono::hours(24 * 40)) + ".log";
  Touch(tmp.path() / old1);
  Touch(tmp.path() / old2);
  Touch(tmp.path() / "app-notes.log");
  Touch(tmp.path() / "other-2020-01-01T00-00-00.000.log");
  Touch(file, "current\n");

  // "current" and "new content" take 8 and 12 bytes, which exceeds 10, so the write rotates and
  // adds one more backup to the 20 recent ones.
  RotatingFileWriter w({.filename = file.string(), .max_size_bytes = 10, .max_backups = 20});
  w.Write("new content");  // rotates: 21 recent backups, the oldest recent one goes

  auto backups = Backups(tmp.path(), "app");
  std::set<std::string> left(backups.begin(), backups.end());
  EXPECT_EQ(left.size(), 21u);  // 20 backups + "app-notes.log"
  EXPECT_TRUE(left.contains("app-notes.log"));
  EXPECT_FALSE(left.contains(old1));
  EXPECT_FALSE(left.contains(old2));
  EXPECT_FALSE(left.contains(recent.back())) << "the oldest of the recent backups is removed";
  // The bound i + 1 leaves out the last entry, which was just checked to be gone.
  for (size_t i = 0; i + 1 < recent.size(); ++i) EXPECT_TRUE(left.contains(recent[i])) << recent[i];
  EXPECT_TRUE(fs::exists(tmp.path() / "other-2020-01-01T00-00-00.000.log"));
}

TEST(RotatingFile, BackupsOfEarlierRunsArePrunedAtFirstWrite) {
  TempDir tmp;
  auto now = std::chrono::system_clock::now();
  // Both files are created now, so their modification times are equally fresh. Only the stamp in
  // the name can tell the 30-day-old backup from the one-day-old.
  std::string old_backup = "app-" + BackupTimestamp(now - std::chrono::hours(24 * 30)) + ".log";
  std::string young_backup = "app-" + BackupTimestamp(now - std::chrono::hours(24)) + ".log";
  Touch(tmp.path() / old_backup);
  Touch(tmp.path() / young_backup);
  RotatingFileWriter w({.filename = (tmp.path() / "app.log").string(), .max_size_bytes = 1000});
  w.Write("no rotation needed");
  EXPECT_EQ(Backups(tmp.path(), "app"), std::vector<std::string>{young_backup});
}

TEST(RotatingFile, CompressesBackupsWhenAsked) {
  TempDir tmp;
  fs::path file = tmp.path() / "app.log";
  // The two lines take 18 and 15 bytes, 33 against a limit of 30, so the second write rotates. The
  // directory is read right after it, so the compressed file must be complete when Write returns.
  RotatingFileWriter w({.filename = file.string(), .max_size_bytes = 30, .compress = true});
  w.Write("alpha alpha alpha");
  w.Write("beta beta beta");
  auto backups = Backups(tmp.path(), "app");
  ASSERT_EQ(backups.size(), 1u);
  ASSERT_TRUE(backups[0].ends_with(".log.gz")) << backups[0];
  gzFile gz = gzopen((tmp.path() / backups[0]).c_str(), "rb");
  ASSERT_NE(gz, nullptr);
  char buf[256];
  int n = gzread(gz, buf, sizeof buf);
  gzclose(gz);
  // gzread returns a negative number on error; treating that as length 0 makes the comparison fail
  // cleanly instead of building a string of a huge size.
  EXPECT_EQ(std::string(buf, n > 0 ? n : 0), "alpha alpha alpha\n");
}

TEST(RotatingFile, UnwritablePlaceIsReportedAndLoggingGoesOn) {
  TempDir tmp;
  Touch(tmp.path() / "blocker");  // a file where the log directory should be
  // A regular file in the place of a parent directory makes the open fail even for root, whom mere
  // permission bits would not stop.
  RotatingFileWriter w({.filename = (tmp.path() / "blocker" / "app.log").string()});
  Error err = w.WriteBytes("x\n");
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("blocker"), std::string::npos) << err.Message();
  ::testing::internal::CaptureStderr();
  w.Write("lost line");
  std::string out = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(out.starts_with("Failed to write to log, ")) << out;
}

// A log folder whose disk fills up: lines that do not fit are reported and lost, the writer
// neither blocks nor stops, and once there is room again every line in the file is whole: a line
// the full disk cut short does not glue the next one to its torn end. Needs a tmpfs of its own
// (skipped where mounting is not allowed).
TEST(RotatingFile, AFullDiskLosesLinesButTearsNone) {
  TempDir tmp;
  const fs::path dir = tmp.path() / "logs";
  fs::create_directories(dir);
  if (::mount("zc-log-disk", dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=64k") != 0) {
    GTEST_SKIP() << "needs a tmpfs: mounting one over " << dir << " is not allowed here: " << std::strerror(errno);
  }
  // Locals are destroyed in reverse order: the writer first, then this mount, then the TempDir,
  // which could not remove a directory still mounted on. If a plain unmount fails, MNT_DETACH
  // takes the mount out of the tree at once and finishes when it is no longer busy.
  struct Unmount {
    fs::path at;
    ~Unmount() {
      if (::umount2(at.c_str(), 0) != 0) ::umount2(at.c_str(), MNT_DETACH);
    }
  } unmount{dir};
  // Takes half of the 64 KiB disk, leaving room for about 32 lines of 1000 bytes. Removing it
  // later is what gives the writer space again. The writer's own limit of 1 MiB is never reached,
  // so no rotation interferes.
  Touch(dir / "filler", std::string(32 * 1024, 'f'));
  RotatingFileWriter w({.filename = (dir / "app.log").string(), .max_size_bytes = 1 << 20});
  std::set<std::string> whole;
  int failed = 0;
  // Two hundred lines are about 200 KB, more than the disk can hold, so failures must come. Going
  // on to the third shows that the writer still returns an error after earlier ones.
  for (int i = 0; i < 200 && failed < 3; ++i) {
    std::string line = std::to_string(i) + ":" + Line('a' + i % 26, 997);
    // An Error is true when the write failed, so only lines reported as written enter the set.
    if (w.WriteBytes(line + "\n")) {
      ++failed;
    } else {
      whole.insert(line);
    }
  }
  ASSERT_EQ(failed, 3) << "the disk never filled";
  fs::remove(dir / "filler");
  for (int i = 0; i < 3; ++i) {
    std::string line = "after:" + std::to_string(i);
    ASSERT_FALSE(w.WriteBytes(line + "\n"));
    whole.insert(line);
  }
  std::string content = ReadFile(dir / "app.log");
  ASSERT_TRUE(content.ends_with("after:2\n"));
  // Anything left over from a failed write, alone or joined to a later line, is not in the set.
  // Only the first 40 characters are printed to keep the message short.
  for (const auto& line : SplitLines(content)) EXPECT_TRUE(whole.contains(line)) << "a torn line: " << line.substr(0, 40);
}

TEST(RotatingFile, FirstStartMakesPrivateDirectoriesBeforeAnythingReadsThem) {
  TempDir tmp;
  // A umask of 0 clears no bits, so the modes checked below are those the writer asks for itself
  // and owe nothing to the environment.
  zc::testing::ScopedUmask open_umask(0);
  fs::path file = tmp.path() / "logs" / "zc" / "backend-dev.log";
  ::testing::internal::CaptureStderr();
  {
    RotatingFileWriter w({.filename = file.string()});
    w.Write("first line");
  }
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << "a clean first start reports nothing";
  EXPECT_EQ(ReadFile(file), "first line\n");
  EXPECT_EQ(zc::testing::ModeOf((tmp.path() / "logs").string()), 0750);
  EXPECT_EQ(zc::testing::ModeOf((tmp.path() / "logs" / "zc").string()), 0750);
  EXPECT_EQ(zc::testing::ModeOf(file.string()), 0600);
}

TEST(RotatingFile, NeverWritesThroughALinkAnotherUserPlanted) {
  TempDir tmp;
  ::chmod(tmp.path().c_str(), 0777);  // a log directory others may write to
  fs::path victim = tmp.path() / "victim";
  Touch(victim, "root's own file\n");
  fs::path file = tmp.path() / "backend-dev.log";
  ASSERT_TRUE(zc::testing::AsNobody([&] { return ::symlink(victim.c_str(), file.c_str()) == 0; }));

  // The limit of 64 lets the first line pass without a rotation, while the 100 bytes written later
  // exceed it, so both ways to the file meet the link.
  RotatingFileWriter w({.filename = file.string(), .max_size_bytes = 64});
  ::testing::internal::CaptureStderr();
  w.Write("a line for the log");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Failed to write to log, open " + file.string() + ": is a symbolic link\n");
  // Nor when the next write would rotate: the link is not moved aside and written through.
  Error err = w.WriteBytes(std::string(100, 'x'));
  ASSERT_TRUE(err);
  EXPECT_EQ(ReadFile(victim), "root's own file\n");
  // Had the rotation renamed the link, it would now be found under a backup name and a new file
  // would stand in its place.
  EXPECT_TRUE(fs::is_symlink(file));
  EXPECT_TRUE(Backups(tmp.path(), "backend-dev").empty());

  // Once the link is gone the log goes on in a file of its own.
  fs::remove(file);
  // The same writer recovers without being built anew. The exact content also shows that the lines
  // refused earlier were dropped, not kept for later.
  ASSERT_FALSE(w.WriteBytes("back\n"));
  EXPECT_EQ(ReadFile(file), "back\n");
}

TEST(RotatingFile, ConcurrentWritersNeverInterleaveLines) {
  TempDir tmp;
  fs::path file = tmp.path() / "app.log";
  // The total below counts every line in all files, so no backup may be pruned: a max_backups of 0
  // has to mean no limit on their number.
  auto sink = std::make_shared<RotatingFileWriter>(RotatingFileOptions{.filename = file.string(),
                                                                       .max_size_bytes = 4096,
                                                                       .max_backups = 0});
  Logger logger(sink, Level::Info);
  constexpr int kThreads = 4, kLines = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is captured by value because the loop changes it. The logger is captured
    // by reference and stays valid, since all threads are joined before it goes out of scope.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) logger.WithField("t", int64_t{t}).Infof("message {}", i);
    });
  }
  for (auto& th : threads) th.join();
  int total = 0;
  for (const auto& e : fs::directory_iterator(tmp.path())) {
    for (const auto& l : SplitLines(ReadFile(e.path()))) {
      ++total;
      // Fields are sorted by key, so "level" and "msg" come first. A line mixed with another would
      // break this start or the closing brace, or change the total.
      EXPECT_TRUE(l.starts_with("{\"level\":\"info\",\"msg\":\"message ") && l.ends_with("}")) << l;
      EXPECT_LE(fs::file_size(e.path()), 4096u);
    }
  }
  EXPECT_EQ(total, kThreads * kLines);
}

// With an empty host the hyphen is left out too. LogFilePath has to give the same path that
// NewFileLog writes to, so a change to one needs the other.
TEST(FileLog, NamingWithAndWithoutHost) {
  struct Case {
    std::string host;
    std::string file;
  };
  for (const auto& c : {Case{"", "backend.log"}, Case{"H", "backend-H.log"}}) {
    TempDir tmp;
    Logger logger = NewFileLog(tmp.path().string(), Level::Info, "backend", c.host);
    logger.Info("hello");
    EXPECT_EQ(LogFilePath(tmp.path().string(), "backend", c.host), (tmp.path() / c.file).string());
    auto lines = SplitLines(ReadFile(tmp.path() / c.file));
    ASSERT_EQ(lines.size(), 1u) << c.file;
    EXPECT_EQ(testutil::WithoutTime(lines[0]), R"({"level":"info","msg":"hello"})");
  }
}

TEST(FileLog, NewFileLogWithFormatterRotatesAtTheGivenSize) {
  TempDir tmp;
  // Ignores fields and time, so each line has the same length and the file sizes can be calculated
  // exactly.
  class Plain final : public Formatter {
   public:
    std::string Format(Level level, std::string_view msg, const std::vector<Field>&,
                       std::chrono::system_clock::time_point) const override {
      return std::string(LevelName(level)) + " " + std::string(msg);
    }
  };
  Logger logger = NewFileLogWithFormatter(tmp.path().string(), Level::Info, "svc", "H",
                                          std::make_shared<Plain>(), 1, false);
  std::string msg(1023, 'm');  // "info " + 1023 + LF = 1029 bytes a line
  const int lines = 1100;      // about 1.08 MiB
  for (int i = 0; i < lines; ++i) logger.Info(msg);
  auto backups = Backups(tmp.path(), "svc-H");
  ASSERT_EQ(backups.size(), 1u);
  auto size = fs::file_size(tmp.path() / backups[0]);
  EXPECT_LE(size, 1024u * 1024u);
  // A backup smaller than this would have had room for another line, meaning the rotation came too
  // early.
  EXPECT_GT(size, 1024u * 1024u - 1029u);
  // The two files together hold every byte logged, so the rotation neither lost nor repeated a
  // line.
  EXPECT_EQ(size + fs::file_size(tmp.path() / "svc-H.log"), 1029u * lines);
  EXPECT_EQ(SplitLines(ReadFile(tmp.path() / "svc-H.log")).front(), "info " + msg);
}

}  // namespace
}  // namespace zc::log
