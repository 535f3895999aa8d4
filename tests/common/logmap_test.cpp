/*
 * Checks the loggers made by InitLogs and InitLogger, the helpers that add fields or pick a level,
 * the JSON encoder and the plain lines on standard error. Log output goes to standard output, to a
 * file under a TempDir or to a MemorySink, and the tests read it back from there. Most expected
 * lines are compared whole once WithoutTime has removed the time, so key order and escapes count
 * as much as values. A capture has to start before the call that writes and be collected before
 * the next one, since gtest allows one capture per stream at a time.
 */
#include <filesystem>
#include <regex>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "common/logjson.h"
#include "common/logmap.h"
#include "common/logstd.h"
#include "log_test_util.h"

namespace zc::log {
namespace {

namespace fs = std::filesystem;
using testutil::MemorySink;
using testutil::ReadFile;
using testutil::SplitLines;
using testutil::TempDir;
using testutil::WithoutTime;

TEST(LogMap, StandardOutputWhenNoDirectory) {
  LogMap logs = InitLogs("WARN", "", "H");
  struct Case {
    // Points at a logger obtained from logs, so logs has to outlive the loop.
    const Logger* logger;
    std::string tag;
  };
  ::testing::internal::CaptureStdout();
  for (auto c : {Case{&logs.RequestLogs(), "requests"}, Case{&logs.RecoveryLogs(), "recovery"},
                 Case{&logs.BackendLogs(), "backend"}}) {
    // Info ranks below the WARN threshold, so six calls leave three lines, one per logger.
    c.logger->Info("dropped at warning level");
    c.logger->Warn("w");
  }
  auto lines = SplitLines(::testing::internal::GetCapturedStdout());
  // ASSERT rather than EXPECT: the lines below index the vector and would read past its end if a
  // line were absent.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(WithoutTime(lines[0]), R"({"level":"warning","logHostname":"H","logTag":"requests","msg":"w"})");
  EXPECT_EQ(WithoutTime(lines[1]), R"({"level":"warning","logHostname":"H","logTag":"recovery","msg":"w"})");
  EXPECT_EQ(WithoutTime(lines[2]), R"({"level":"warning","logHostname":"H","logTag":"backend","msg":"w"})");
  EXPECT_EQ(logs.All().size(), 3u);
  EXPECT_TRUE(logs.All().contains("backendLogs"));
}

TEST(LogMap, InvalidLevelFallsBackToWarning) {
  // An unknown level does not make InitLogs fail, whereas InitLogger returns an error for the same
  // word.
  LogMap logs = InitLogs("verbose", "", "");
  EXPECT_EQ(logs.BackendLogs().GetLevel(), Level::Warn);
  ::testing::internal::CaptureStdout();
  logs.BackendLogs().Warn("w");
  auto lines = SplitLines(::testing::internal::GetCapturedStdout());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(R"("logHostname":"")"), std::string::npos) << "an empty host is still written";
  EXPECT_EQ(InitLogs("debug", "", "").RequestLogs().GetLevel(), Level::Debug);
}

TEST(LogMap, OneFilePerLoggerWithoutExtraFields) {
  TempDir tmp;
  // With a directory, each logger gets a file named tag-host.log, and its lines carry neither
  // logHostname nor logTag.
  LogMap logs = InitLogs("info", tmp.path().string(), "H");
  logs.RequestLogs().Info("req");
  logs.RecoveryLogs().Error("rec");
  logs.BackendLogs().Info("be");
  logs.BackendLogs().Debug("dropped");
  // The files are read while logs is still alive, so a line must have reached its file by the time
  // the log call returns.
  EXPECT_EQ(WithoutTime(ReadFile(tmp.path() / "requests-H.log")), "{\"level\":\"info\",\"msg\":\"req\"}\n");
  EXPECT_EQ(WithoutTime(ReadFile(tmp.path() / "recovery-H.log")), "{\"level\":\"error\",\"msg\":\"rec\"}\n");
  EXPECT_EQ(WithoutTime(ReadFile(tmp.path() / "backend-H.log")), "{\"level\":\"info\",\"msg\":\"be\"}\n");
}

TEST(InitLogger, StandardOutputFileOrLevelError) {
  TempDir tmp;
  // Both the empty text and "-" select standard output. Unlike the loggers of InitLogs, this one
  // adds no host or tag there.
  for (std::string dir : {"", "-"}) {
    auto logger = InitLogger(dir, "info", "zrpserver", "H");
    ASSERT_TRUE(logger) << dir;
    ::testing::internal::CaptureStdout();
    logger->Info("to stdout");
    EXPECT_EQ(WithoutTime(::testing::internal::GetCapturedStdout()), "{\"level\":\"info\",\"msg\":\"to stdout\"}\n");
  }
  // Level names are matched without regard to case: "Debug" here, "WARN" and "info" above.
  auto file_logger = InitLogger(tmp.path().string(), "Debug", "configsync", "H");
  ASSERT_TRUE(file_logger);
  file_logger->Debug("to file");
  EXPECT_EQ(WithoutTime(ReadFile(tmp.path() / "configsync-H.log")), "{\"level\":\"debug\",\"msg\":\"to file\"}\n");

  auto bad = InitLogger("", "verbose", "x", "");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), R"(failed parse log level with error: not a valid logrus Level: "verbose")");
}

// The error decides the level: with one, the line is written at error level with an "error" field;
// with an empty Error it is a debug line, which a logger at Info drops, hence the empty list.
TEST(LogHelpers, LogWithErrorLevels) {
  struct Case {
    Level logger_level;
    Error err;
    std::vector<std::string> want;
  };
  Error boom = NewError("boom");
  for (const auto& c : std::vector<Case>{
           {Level::Debug, boom, {R"({"error":"boom","level":"error","msg":"m"})"}},
           {Level::Debug, Error(), {R"({"level":"debug","msg":"m"})"}},
           {Level::Info, Error(), {}},
           {Level::Info, boom, {R"({"error":"boom","level":"error","msg":"m"})"}},
       }) {
    auto sink = std::make_shared<MemorySink>();
    LogWithError(Logger(sink, c.logger_level), c.err, "m");
    std::vector<std::string> got;
    for (auto& l : sink->lines) got.push_back(WithoutTime(l));
    EXPECT_EQ(got, c.want);
  }
}

TEST(LogHelpers, RequestIdAndSecurityFields) {
  auto sink = std::make_shared<MemorySink>();
  Logger base(sink, Level::Info);
  // An empty request ID is still written as a field, not left out.
  LoggerWithXRequestID(base, "").Info("a");
  LoggerWithSecurityParams(base, 7, "admin", "10.0.0.1", "Europe/Berlin", 9, "bob").Info("b");
  LoggerWithUserGroupSecurityParams(base, 7, "admin", "10.0.0.1", "UTC", 12, 3).Info("c");
  ASSERT_EQ(sink->lines.size(), 3u);
  EXPECT_EQ(WithoutTime(sink->lines[0]), R"({"level":"info","msg":"a","xRequestId":""})");
  // Added fields are sorted together with "level" and "msg", so "ip" comes before "level" and
  // "source user ID" after "msg".
  EXPECT_EQ(WithoutTime(sink->lines[1]),
            R"({"affected user ID":9,"affected user login":"bob","ip":"10.0.0.1","level":"info","msg":"b",)"
            R"("source user ID":7,"source user login":"admin","tz":"Europe/Berlin"})");
  EXPECT_EQ(WithoutTime(sink->lines[2]),
            R"({"affected user group ID":12,"ip":"10.0.0.1","level":"info","msg":"c","new global role id":3,)"
            R"("source user ID":7,"source user login":"admin","tz":"UTC"})");
  // The helpers return new loggers and leave base alone; otherwise line "c" would also carry the
  // affected user of line "b".
  EXPECT_TRUE(base.Fields().empty());
}

TEST(GetJSON, CompactWithHtmlEscapesAndGoNumbers) {
  boost::json::object obj;
  obj["z"] = "<a href=\"x\">&</a>";
  obj["a"] = boost::json::array{1, -2, 3000000000ULL, true, nullptr};
  obj["f"] = boost::json::array{0.1, 100.0, 1e-7, 1e21, 123456789.0, -0.5};
  obj["nested"] = boost::json::object{{"k", "v"}};
  // Members keep their insertion order here, so "z" precedes "a". Whole doubles lose their
  // fraction (100.0 gives 100), and 1e21 and 1e-7 take an exponent.
  EXPECT_EQ(GetJSON(obj),
            R"({"z":"\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e","a":[1,-2,3000000000,true,null],)"
            R"("f":[0.1,100,1e-7,1e+21,123456789,-0.5],"nested":{"k":"v"}})");
  EXPECT_EQ(GetJSON(boost::json::value_from(std::vector<std::string>{"x", "y"})), R"(["x","y"])");
}

TEST(GetJSON, UnencodableValueIsLoggedAndGivesPlaceholder) {
  boost::json::object obj;
  obj["v"] = std::numeric_limits<double>::quiet_NaN();
  auto encoded = EncodeJSON(obj);
  ASSERT_FALSE(encoded);
  EXPECT_EQ(encoded.error().Message(), "json: unsupported value: NaN");
  EXPECT_EQ(EncodeJSON(boost::json::value(-std::numeric_limits<double>::infinity())).error().Message(),
            "json: unsupported value: -Inf");

  ::testing::internal::CaptureStdout();
  // GetJSON has no error result: it logs the encoder's error and returns the text null, while
  // EncodeJSON hands the error to its caller.
  std::string text = GetJSON(obj);  // the process goes on
  std::string logged = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(text, "null");
  EXPECT_EQ(WithoutTime(logged), "{\"level\":\"error\",\"msg\":\"json: unsupported value: NaN\"}\n");
}

TEST(StdLog, FatalCheckLine) {
  // The words are joined by single spaces inside one pair of brackets, which stay even when there
  // are no words.
  EXPECT_EQ(FatalCheckText({"failed init logger"}, NewError("boom")), "[failed init logger] boom");
  EXPECT_EQ(FatalCheckText({"a", "b"}, NewError("boom")), "[a b] boom");
  EXPECT_EQ(FatalCheckText({}, NewError("boom")), "[] boom");
  EXPECT_TRUE(std::regex_match(StdLogPrefix(std::chrono::system_clock::now()),
                               std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )")));
  ::testing::internal::CaptureStderr();
  StdLog("[info] service starting");
  std::string out = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(std::regex_match(out, std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d \[info\] service starting\n)")))
      << out;
}

// The DeathTest suffix makes gtest run this suite before the others. The call runs in a child
// process, and the pattern is anchored at both ends, so standard error must hold exactly these two
// lines.
TEST(StdLogDeathTest, FatalCheckWritesTheLineAndAborts) {
  EXPECT_EXIT(FatalCheck({"failed init logger"}, NewError("boom")), ::testing::ExitedWithCode(2),
              R"(^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9:]{8} \[failed init logger\] boom
panic: \[failed init logger\] boom
$)");
}

}  // namespace
}  // namespace zc::log
