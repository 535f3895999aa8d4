/*
 * Tests loading environment files, parsing the -pathToEnv flag and reading typed variables, by
 * changing the real environment of the test process and reading it back. File tests write their
 * content with WriteFile and pass the path to LoadEnvFile, while flag tests go from parsing alone
 * to InitEnvironmentFromArgs, which parses and then loads. Variables outlive the test that sets
 * them, so names are set or unset first where an earlier value could hide a failure. The death
 * tests cover the calls that end the process with code 2 instead of returning an error.
 */
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "common/env.h"
#include "log_test_util.h"

namespace zc {
namespace {

using log::testutil::TempDir;

// Keeps unset apart from empty: an unset name gives "<unset>", so a comparison with "" proves that
// the variable exists.
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "<unset>";
}

std::string WriteFile(const TempDir& dir, const std::string& content) {
  auto path = (dir.path() / "env").string();
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before a caller can load it. A second call with the same directory replaces the content.
  std::ofstream(path, std::ios::binary) << content;
  return path;
}

TEST(EnvFile, AssignmentsAsWritten) {
  TempDir tmp;
  ::setenv("ZC_T_OVERWRITE", "old", 1);
  ::unsetenv("ZC_T_CRLF");
  std::string path = WriteFile(tmp,
                               "ZC_T_TWO=a=b\n"
                               " ZC_T_BLANKS = v \n"
                               "ZC_T_CRLF=windows\r\n"
                               "ZC_T_OVERWRITE=new\n"
                               "# a comment without an equals sign\n"
                               "\n"
                               "#ZC_T_HASH=1\n"
                               "=no name\n"
                               "ZC_T_EMPTYVAL=\n"
                               "ZC_T_LAST=no line feed");
  // An Error is true when it holds an error, so false means the file loaded in spite of its
  // comment, its empty line and its line without a name.
  ASSERT_FALSE(LoadEnvFile(path));
  // The first equals sign splits the line; later ones belong to the value.
  EXPECT_EQ(Env("ZC_T_TWO"), "a=b");
  // Blanks around the equals sign are kept, so they are part of both the name and the value.
  EXPECT_EQ(Env(" ZC_T_BLANKS "), " v ");
  EXPECT_EQ(Env("ZC_T_CRLF"), "windows");
  EXPECT_EQ(Env("ZC_T_OVERWRITE"), "new");
  // A leading hash has no special meaning once the line holds an equals sign: it becomes part of
  // the name.
  EXPECT_EQ(Env("#ZC_T_HASH"), "1");
  EXPECT_EQ(Env("ZC_T_EMPTYVAL"), "");
  EXPECT_EQ(Env("ZC_T_LAST"), "no line feed");
}

TEST(EnvFile, LineLengthLimit) {
  TempDir tmp;
  // A line may hold 64 KiB (65,536 bytes) before its line feed; one byte more is an error, also
  // on the last line.
  std::string name = "ZC_T_LONG=";
  // The limit covers name, equals sign and value: "ZC_T_LONG=" takes 10 bytes, which leaves 65,526
  // for the value.
  std::string fits = name + std::string(kMaxEnvLineBytes - name.size(), 'v');
  ASSERT_EQ(fits.size(), 65536u);
  // ZC_T_AFTER follows the full line twice and precedes it once, so its value shows that a line at
  // the limit does not stop its neighbours from loading. Both names are unset in each round
  // because the previous round left them set.
  for (const std::string& content : {fits + "\nZC_T_AFTER=1\n", fits + "\r\nZC_T_AFTER=1", "ZC_T_AFTER=1\n" + fits}) {
    ::unsetenv("ZC_T_LONG");
    ::unsetenv("ZC_T_AFTER");
    ASSERT_FALSE(LoadEnvFile(WriteFile(tmp, content)));
    EXPECT_EQ(Env("ZC_T_LONG").size(), kMaxEnvLineBytes - name.size());
    EXPECT_EQ(Env("ZC_T_AFTER"), "1");
  }

  for (const std::string& content : {fits + "v\n", fits + "v\r\n", fits + "v"}) {
    Error err = LoadEnvFile(WriteFile(tmp, "ZC_T_BEFORE=set\n" + content));
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), "bufio.Scanner: token too long");
  }
}

TEST(EnvFile, MissingFile) {
  Error err = LoadEnvFile("/nonexistent/zc.env");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "open /nonexistent/zc.env: no such file or directory");
}

TEST(EnvFlag, ParsesLikeGoFlags) {
  struct Case {
    std::vector<std::string> args;
    std::string path;  // expected value, or the error text after "!"
  };
  // The last of several flags wins. Parsing stops at the first argument that is not a flag, at
  // "--" and at a lone "-", so a -pathToEnv after them is ignored and the path stays empty.
  for (const auto& c : std::vector<Case>{
           {{}, ""},
           {{"-pathToEnv", "/a"}, "/a"},
           {{"-pathToEnv=/b"}, "/b"},
           {{"--pathToEnv", "/c"}, "/c"},
           {{"--pathToEnv=/d=e"}, "/d=e"},
           {{"-pathToEnv", "/a", "-pathToEnv", "/z"}, "/z"},
           {{"serve", "-pathToEnv", "/a"}, ""},
           {{"--", "-pathToEnv", "/a"}, ""},
           {{"-", "-pathToEnv", "/a"}, ""},
           {{"-pathToEnv"}, "!flag needs an argument: -pathToEnv"},
           {{"-other", "x"}, "!flag provided but not defined: -other"},
           {{"---pathToEnv"}, "!bad flag syntax: ---pathToEnv"},
           {{"-h"}, "!flag: help requested"},
           {{"--help"}, "!flag: help requested"},
       }) {
    // A new stream for each case, so that the check for empty output on success does not see an
    // earlier case's usage text.
    std::ostringstream diag;
    auto got = ParsePathToEnvFlag(c.args, diag);
    std::string label = ::testing::PrintToString(c.args);
    // The mark is cut off before comparing: "!flag: help requested" expects the message "flag:
    // help requested".
    if (c.path.starts_with("!")) {
      ASSERT_FALSE(got) << label;
      EXPECT_EQ(got.error().Message(), c.path.substr(1)) << label;
      EXPECT_NE(diag.str().find("Usage of config:\n  -pathToEnv string\n    \tPath to file with env values\n"),
                std::string::npos)
          << label << diag.str();
    } else {
      ASSERT_TRUE(got) << label;
      EXPECT_EQ(*got, c.path) << label;
      EXPECT_EQ(diag.str(), "") << label;
    }
  }
  std::ostringstream diag;
  (void)ParsePathToEnvFlag({"-x"}, diag);
  // Here the whole output is compared, which fixes the order: the error line first, then the usage
  // text.
  EXPECT_EQ(diag.str(), "flag provided but not defined: -x\nUsage of config:\n  -pathToEnv string\n    \tPath to file with env values\n");
}

TEST(EnvFlag, LoadsTheNamedFileOnly) {
  TempDir tmp;
  ::unsetenv("ZC_T_FLAG");
  std::string path = WriteFile(tmp, "ZC_T_FLAG=loaded\n");
  std::ostringstream diag;
  // Without the flag the call succeeds and loads nothing. This has to come before the load below,
  // which leaves ZC_T_FLAG set.
  ASSERT_FALSE(InitEnvironmentFromArgs({}, diag));
  EXPECT_EQ(Env("ZC_T_FLAG"), "<unset>");
  ASSERT_FALSE(InitEnvironmentFromArgs({"-pathToEnv", path}, diag));
  EXPECT_EQ(Env("ZC_T_FLAG"), "loaded");
}

TEST(EnvReaders, TrimDefaultsAndParsing) {
  ::setenv("ZC_T_BLANK", "   ", 1);
  ::setenv("ZC_T_VALUE", "  text \t", 1);
  ::unsetenv("ZC_T_UNSET");
  // A value of nothing but blanks counts as empty after trimming, so the default is used as for an
  // unset name.
  EXPECT_EQ(ReadEnvOrDefault("ZC_T_BLANK", "def"), "def");
  EXPECT_EQ(ReadEnvOrDefault("ZC_T_UNSET", "def"), "def");
  EXPECT_EQ(ReadEnvOrDefault("ZC_T_VALUE", "def"), "text");
  EXPECT_EQ(ReadEnvAndCheck("ZC_T_VALUE"), "text");
  EXPECT_EQ(TryReadEnvAndCheck("ZC_T_BLANK").error().Message(), "ZC_T_BLANK can`t be empty");

  struct BoolCase {
    const char* value;
    bool want;
  };
  // The word "true" counts in any case and with blanks around it; "1" and "yes" do not.
  for (auto c : {BoolCase{"true", true}, BoolCase{"TRUE", true}, BoolCase{" True ", true}, BoolCase{"yes", false},
                 BoolCase{"1", false}, BoolCase{"false", false}}) {
    ::setenv("ZC_T_BOOL", c.value, 1);
    EXPECT_EQ(ReadEnvOrDefaultEnsureBool("ZC_T_BOOL", false), c.want) << c.value;
  }

  struct IntCase {
    const char* value;  // null: unset
    std::string want;   // number, or the error text
  };
  // Numbers are decimal and must fit 64 signed bits: 9223372036854775807 is the largest accepted,
  // and one more is out of range rather than invalid syntax. Empty and unset both give the default
  // 42.
  for (const auto& c : std::vector<IntCase>{
           {"12", "12"},
           {" 12 ", "12"},
           {"-7", "-7"},
           {"+7", "7"},
           {"", "42"},
           {nullptr, "42"},
           {"9223372036854775807", "9223372036854775807"},
           {"-9223372036854775808", "-9223372036854775808"},
           {"0x10", R"(bad format for param: ZC_T_INT error: strconv.Atoi: parsing "0x10": invalid syntax)"},
           {"1.5", R"(bad format for param: ZC_T_INT error: strconv.Atoi: parsing "1.5": invalid syntax)"},
           {"-", R"(bad format for param: ZC_T_INT error: strconv.Atoi: parsing "-": invalid syntax)"},
           {"9223372036854775808",
            R"(bad format for param: ZC_T_INT error: strconv.Atoi: parsing "9223372036854775808": value out of range)"},
       }) {
    if (c.value) {
      ::setenv("ZC_T_INT", c.value, 1);
    } else {
      ::unsetenv("ZC_T_INT");
    }
    auto got = TryReadEnvOrDefaultEnsureInt("ZC_T_INT", 42);
    // Turns either outcome into text so that one column can hold both; "+7" is parsed to 7 and
    // printed without its sign.
    EXPECT_EQ(got ? std::to_string(*got) : got.error().Message(), c.want) << (c.value ? c.value : "unset");
  }
}

TEST(EnvDeathTest, FailedChecksEndTheProcess) {
  ::setenv("ZC_T_BLANK", " ", 1);
  ::setenv("ZC_T_INT", "0x10", 1);
  // EXPECT_EXIT runs the statement in a child process and matches the pattern against its standard
  // error, so the test itself goes on.
  EXPECT_EXIT(ReadEnvAndCheck("ZC_T_BLANK"), ::testing::ExitedWithCode(2), "ZC_T_BLANK can`t be empty");
  EXPECT_EXIT(ReadEnvOrDefaultEnsureInt("ZC_T_INT", 1), ::testing::ExitedWithCode(2),
              "bad format for param: ZC_T_INT error: strconv.Atoi: parsing \"0x10\": invalid syntax");
  const char* argv[] = {"prog", "-pathToEnv"};
  // The count includes the program name. InitEnvironmentIfNeeded takes no arguments and works from
  // what is recorded here, so this must come first.
  SetProcessArgs(2, argv);
  EXPECT_EXIT(InitEnvironmentIfNeeded(), ::testing::ExitedWithCode(2),
              "Usage of config:(.|\n)*\\[\\] flag needs an argument: -pathToEnv");
  const char* missing[] = {"prog", "-pathToEnv", "/nonexistent/zc.env"};
  SetProcessArgs(3, missing);
  EXPECT_EXIT(InitEnvironmentIfNeeded(), ::testing::ExitedWithCode(2),
              "\\[\\] open /nonexistent/zc.env: no such file or directory");
  EXPECT_EQ(ProcessArgs().size(), 3u);
}

}  // namespace
}  // namespace zc
