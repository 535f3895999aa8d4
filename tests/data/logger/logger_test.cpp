/*
 * Checks the logger's level names, its two line forms (JSON and text), and the rotating file
 * behind MakeRotateFileHook. Each test gets an empty root folder through ALLUSERSPROFILE, which
 * LogDir and the hook resolve relative names against. A test makes the hook first, hands it to
 * Init, and then logs through the global Log(), so every Init replaces what the test before it set
 * up.
 */
#include "data/logger/logger.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "data/config/config.h"

namespace zc::data::logger {
namespace {

namespace fs = std::filesystem;

class Capture final : public log::Sink {
 public:
  void Write(std::string_view line) override { lines.emplace_back(line); }
  std::vector<std::string> lines;
};

// A file that cannot be opened reads as empty text, which fails the checks that look for a part
// but passes those that want one absent.
std::string ReadFile(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class LoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running side by side apart; the removal clears what an
    // earlier process of the same id left.
    root_ = fs::temp_directory_path() / ("zd-log-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    ::setenv("ALLUSERSPROFILE", root_.c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("ALLUSERSPROFILE");
    fs::remove_all(root_);
  }
  fs::path root_;
};

TEST_F(LoggerTest, LevelsAndStandardOutputForm) {
  struct Case {
    const char* name;
    log::Level want;
  } cases[] = {{"", log::Level::Warn}, {"nonsense", log::Level::Warn}, {"DEBUG", log::Level::Debug},
               {"warn", log::Level::Warn}, {"Trace", log::Level::Trace}};
  for (const auto& c : cases) {
    Init(c.name, {});
    EXPECT_EQ(Log().GetLevel(), c.want) << c.name;
  }
  // The caller's own "time" field would clash with the line's, so it comes out as "fields.time".
  // The keys are in alphabetical order, which puts the line's time last.
  auto line = MaskingJSONFormatter()->Format(log::Level::Info, "hello", {{"time", "x"}, {"a", int64_t{1}}},
                                             std::chrono::system_clock::from_time_t(0));
  EXPECT_TRUE(line.starts_with(R"({"a":1,"fields.time":"x","level":"info","msg":"hello","time":")")) << line;
  EXPECT_EQ(line.substr(line.size() - 2), "\"}");
  // RFC 3339 with whole seconds and the local offset.
  auto t = line.substr(line.rfind("\"time\":\"") + 8);
  // Date and time take 19 characters and the closing quote and brace 2: with "Z" that is 22, with
  // an offset such as "+03:00" 27.
  EXPECT_TRUE(t.size() == 22 || t.size() == 27) << t;  // ...Z"} or ...+03:00"}
}

TEST_F(LoggerTest, FileGetsTextLinesWithTheConfigMasked) {
  auto hook = MakeRotateFileHook("logs/analytics");
  ASSERT_TRUE(hook) << hook.error().Message();
  const fs::path file = root_ / "logs" / "analytics" / "Reports.log";
  EXPECT_EQ(LogDir("logs/analytics"), (root_ / "logs" / "analytics").string());
  EXPECT_EQ(LogDir(""), root_.string());
  EXPECT_EQ(fs::status(file.parent_path()).permissions() & fs::perms::others_write, fs::perms::none);

  config::Config cfg;
  cfg.Postgres.DSN = "postgres://user:hunter2@db/meta";
  cfg.Postgres.EncryptKeyHex = "00112233";
  Init("info", {*hook});
  Log().WithFields({ConfigField(cfg.Postgres.MarshalJSON()), {"user", "a b"}, {"n", int64_t{3}}}).Info("config loaded");
  Log().Debug("not written at info");

  const std::string text = ReadFile(file);
  EXPECT_EQ(text.find("hunter2"), std::string::npos) << text;
  EXPECT_EQ(text.find("00112233"), std::string::npos) << text;
  EXPECT_NE(text.find(" level=info msg=\"config loaded\" config=\"{"), std::string::npos) << text;
  // The config is JSON inside a quoted text value, so its own quotes arrive escaped.
  EXPECT_NE(text.find(R"(\"DSN\":\"***\")"), std::string::npos) << text;
  // Fields are written sorted by name, not as given: n comes before user. Only the value with a
  // space is quoted.
  EXPECT_NE(text.find(" n=3 user=\"a b\"\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("not written"), std::string::npos);
  EXPECT_TRUE(text.starts_with("time=\"")) << text;
}

TEST_F(LoggerTest, FileRotatesAtFiveMegabytes) {
  auto hook = MakeRotateFileHook("rot");
  ASSERT_TRUE(hook);
  Init("info", {*hook});
  const std::string big(64 * 1024, 'x');
  // 97 lines of a little over 64 KiB make just over 6 MiB: past the limit once, well short of
  // twice.
  for (int i = 0; i < 6 * 16 + 1; ++i) Log().WithField("blob", big).Info("fill");
  int rotated = 0;
  for (const auto& e : fs::directory_iterator(root_ / "rot")) {
    const auto name = e.path().filename().string();
    if (name != "Reports.log") {
      ++rotated;
      EXPECT_TRUE(name.starts_with("Reports-") && name.ends_with(".log")) << name;
      EXPECT_LE(fs::file_size(e.path()), static_cast<uintmax_t>(kMaxSizeBytes));
    }
  }
  EXPECT_EQ(rotated, 1);
  EXPECT_GT(fs::file_size(root_ / "rot" / "Reports.log"), 0u);
}

// Under umask 000 the folders the hook makes, the missing parents too, are 0755 and the log file
// 0600: nobody else may remove the logs or put a link in the file's place.
TEST_F(LoggerTest, FoldersAndFileKeepTheirModesUnderAnOpenUmask) {
  const mode_t before = ::umask(0);
  auto hook = MakeRotateFileHook("logs/analytics");
  // No ASSERT before the umask is restored: it would return from the test and leave the whole
  // process at umask 0.
  if (hook) {
    Init("info", {*hook});
    Log().Info("written");
  }
  ::umask(before);
  ASSERT_TRUE(hook) << hook.error().Message();
  auto mode = [](const fs::path& p) {
    struct stat st{};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  };
  for (const fs::path& dir : {root_, root_ / "logs", root_ / "logs" / "analytics"}) EXPECT_EQ(mode(dir), 0755u) << dir;
  EXPECT_EQ(mode(root_ / "logs" / "analytics" / "Reports.log"), 0600u);
}

TEST_F(LoggerTest, UncreatableDirectoryIsAnError) {
  fs::create_directories(root_);
  // A plain file where a parent folder should be stops the creation even for root, whom missing
  // permissions would not stop.
  std::ofstream(root_ / "blocker") << "file";
  auto hook = MakeRotateFileHook("blocker/inner");
  ASSERT_FALSE(hook);
  EXPECT_TRUE(hook.error().Message().starts_with("failed to create logs dir: ")) << hook.error().Message();
}

}  // namespace
}  // namespace zc::data::logger
