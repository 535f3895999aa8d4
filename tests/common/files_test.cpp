#include "common/files.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "common/logfile.h"
#include "common/signals.h"
#include "log_test_util.h"
#include "support/hostile.h"

namespace zc::files {
namespace {

namespace fs = std::filesystem;
using log::testutil::ReadFile;
using log::testutil::TempDir;
using zc::testing::AsNobody;
using zc::testing::ModeOf;
using zc::testing::ScopedUmask;

TEST(Files, DirectoriesArePrivateWhateverTheUmask) {
  TempDir tmp;
  ScopedUmask open_umask(0);
  std::string deep = (tmp.path() / "a" / "b" / "c").string();
  ASSERT_FALSE(MakeDirs(deep));
  for (const char* d : {"a", "a/b", "a/b/c"}) EXPECT_EQ(ModeOf((tmp.path() / d).string()), 0750) << d;
  // A directory that exists keeps its mode; asking again is no error.
  ::chmod((tmp.path() / "a").c_str(), 0755);
  ASSERT_FALSE(MakeDirs(deep));
  EXPECT_EQ(ModeOf((tmp.path() / "a").string()), 0755);
  // A file in the way is named.
  std::ofstream(tmp.path() / "file") << "x";
  EXPECT_EQ(MakeDirs((tmp.path() / "file" / "sub").string()).Message(),
            "mkdir " + (tmp.path() / "file").string() + ": not a directory");
  // A new file gets the mode asked for, not what the umask leaves.
  std::string secret = (tmp.path() / "secret").string();
  ASSERT_FALSE(WriteFile(secret, "s3cr3t"));
  EXPECT_EQ(ModeOf(secret), 0600);
  ::chmod(secret.c_str(), 0644);
  ASSERT_FALSE(WriteFile(secret, "new"));  // an existing file of ours is narrowed again
  EXPECT_EQ(ModeOf(secret), 0600);
  EXPECT_EQ(ReadFile(secret), "new");
}

// What an unprivileged user can plant where a root process is about to write, and how the write
// is refused without touching anything.
TEST(Files, RefusesWhatAnotherUserPlantsInAFilesPlace) {
  struct Case {
    const char* name;
    std::function<bool(const std::string& victim, const std::string& place)> plant;
    bool as_nobody;
    std::string error;  // after "open <place>: "
  };
  const Case cases[] = {
      {"symbolic link", [](auto& victim, auto& place) { return ::symlink(victim.c_str(), place.c_str()) == 0; }, true,
       "is a symbolic link"},
      {"file of another user",
       [](auto&, auto& place) {
         std::ofstream(place) << "planted\n";
         return true;
       },
       true, "owned by uid " + std::to_string(zc::testing::NobodyUid()) + ", not by this process's user 0"},
      {"FIFO", [](auto&, auto& place) { return ::mkfifo(place.c_str(), 0666) == 0; }, true, "not a regular file"},
      {"hard link", [](auto& victim, auto& place) { return ::link(victim.c_str(), place.c_str()) == 0; }, false,
       "has 2 hard links"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    ::chmod(tmp.path().c_str(), 0777);  // a directory others may write to
    std::string victim = (tmp.path() / "victim").string();
    ASSERT_FALSE(WriteFile(victim, "secret\n"));
    std::string place = (tmp.path() / "out").string();
    ASSERT_TRUE(c.as_nobody ? AsNobody([&] { return c.plant(victim, place); }) : c.plant(victim, place));
    std::string before = fs::is_regular_file(place) ? ReadFile(place) : "";

    Error err = WriteFile(place, "written by root\n");
    EXPECT_EQ(err.Message(), "open " + place + ": " + c.error);
    auto fd = OpenForWriting(place, O_WRONLY | O_APPEND | O_CREAT, 0600);
    ASSERT_FALSE(fd);
    EXPECT_EQ(fd.error().Message(), err.Message());
    EXPECT_EQ(ReadFile(victim), "secret\n");
    if (fs::is_regular_file(place)) EXPECT_EQ(ReadFile(place), before) << "refused, yet truncated";
  }
}

}  // namespace
// A write the disk refused for lack of space is told apart from other failures, its text the
// system's as before: callers wait for space instead of counting it against the work.
TEST(Files, PathErrorsOfAFullDiskCarryTheirMark) {
  const struct {
    int errnum;
    bool no_space;
  } cases[] = {{ENOSPC, true}, {EDQUOT, true}, {EACCES, false}, {EIO, false}, {EFBIG, false}};
  for (const auto& c : cases) {
    Error err = PathError("write", "/data/f", c.errnum);
    EXPECT_EQ(Is(err, ErrNoSpace()), c.no_space) << c.errnum;
    std::string reason = std::strerror(c.errnum);
    reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
    EXPECT_EQ(err.Message(), "write /data/f: " + reason);
    EXPECT_EQ(Is(Errorf("failed to write: {}", err), ErrNoSpace()), c.no_space);
  }
}

// A program under a file size limit (ulimit -f) that its data or its log outgrows: the write
// fails with the system's reason, as on a full disk, and the program goes on; the signal the
// system sends for such a write ended the whole process. Every program's main begins with
// BlockTerminationSignals, as this child does.
// The child's run: the start of a program, the limit, then a data file and a log past it.
[[noreturn]] void WritePastTheFileSizeLimit(const std::string& data, const std::string& log) {
  BlockTerminationSignals();
  const rlimit limit{64 * 1024, 64 * 1024};
  if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) std::_Exit(10);
  Error err = WriteFile(data, std::string(256 * 1024, 'd'));
  std::fprintf(stderr, "data: %s\n", err ? err.Message().c_str() : "written whole");
  log::RotatingFileWriter writer({.filename = log});
  Error log_err;
  for (int i = 0; i < 100 && !log_err; ++i) log_err = writer.WriteBytes(std::string(1024, 'l') + "\n");
  std::fprintf(stderr, "log: %s\n", log_err ? log_err.Message().c_str() : "written whole");
  std::_Exit(err && log_err ? 3 : 4);
}

TEST(FilesDeathTest, AWritePastTheFileSizeLimitFailsAndTheProgramGoesOn) {
  log::testutil::TempDir tmp;
  const std::string data = (tmp.path() / "data").string();
  const std::string log = (tmp.path() / "program.log").string();
  EXPECT_EXIT(WritePastTheFileSizeLimit(data, log), ::testing::ExitedWithCode(3),
              "data: write .*/data: file too large\nlog: write .*program.log: file too large");
}

}  // namespace zc::files
