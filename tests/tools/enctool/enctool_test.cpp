#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/crypto/encryption.h"
#include "support/hostile.h"
#include "tools/common/run.h"

namespace {

using zc::testing::RunProgram;
using zc::testing::RunResult;

RunResult Enctool(const std::vector<std::string>& args) { return RunProgram(ENCTOOL_PATH, args); }

const std::string kKey = "DDDDDDDDEEEEEEEE9999999933333333";

// The hex text behind a label line such as "encrypted data:  <hex>\n".
std::string After(const std::string& out, const std::string& label) {
  EXPECT_EQ(out.rfind(label, 0), 0u) << out;
  EXPECT_TRUE(out.ends_with("\n")) << out;
  if (out.size() < label.size() + 1) return {};
  return out.substr(label.size(), out.size() - label.size() - 1);
}

TEST(Enctool, GenerateMakesDistinctAES256Keys) {
  auto a = Enctool({"g"}), b = Enctool({"g"});
  ASSERT_EQ(a.status, 0);
  std::string ka = After(a.out, "raw key:  "), kb = After(b.out, "raw key:  ");
  EXPECT_TRUE(std::regex_match(ka, std::regex("[0-9A-F]{64}"))) << ka;
  EXPECT_NE(ka, kb);
  // The key works for encryption.
  EXPECT_TRUE(zc::encryption::AESCFBEncryptToHexTextWithHexKey(ka, "x"));
}

TEST(Enctool, EncryptDecryptRoundTripInAllFlagSpellings) {
  const std::string text = "пароль with blanks & symbols ✓";
  std::vector<std::vector<std::string>> spellings = {
      {"e", "-key=" + kKey, "-text=" + text},
      {"e", "-key", kKey, "-text", text},
      {"e", "--key=" + kKey, "--text=" + text},
      {"e", "--key", kKey, "--text", text},
  };
  for (const auto& args : spellings) {
    auto enc = Enctool(args);
    ASSERT_EQ(enc.status, 0) << enc.err;
    std::string value = After(enc.out, "encrypted data:  ");
    EXPECT_TRUE(std::regex_match(value, std::regex("[0-9a-f]+"))) << value;
    EXPECT_EQ(value.size(), 32 + 2 * text.size());
    // The library reads what the tool wrote, and the tool reads it in either letter case.
    EXPECT_EQ(*zc::encryption::AESCFBDecryptHexTextWithHexKey(kKey, value), text);
    std::string upper = value;
    for (auto& c : upper) c = static_cast<char>(std::toupper(c));
    std::string lower_key = kKey;
    for (auto& c : lower_key) c = static_cast<char>(std::tolower(c));
    auto dec = Enctool({"d", "--key", lower_key, "-text=" + upper});
    ASSERT_EQ(dec.status, 0) << dec.err;
    EXPECT_EQ(dec.out, "decrypted data:  " + text + "\n");
  }
}

TEST(Enctool, EmptyTextAndUsageExample) {
  auto enc = Enctool({"e", "-key=" + kKey, "-text="});
  ASSERT_EQ(enc.status, 0);
  std::string iv_only = After(enc.out, "encrypted data:  ");
  EXPECT_EQ(iv_only.size(), 32u);
  auto dec = Enctool({"d", "-key=" + kKey, "-text=" + iv_only});
  EXPECT_EQ(dec.out, "decrypted data:  \n");
  // The example in the usage text decrypts to the example's text.
  auto help = Enctool({});
  ASSERT_EQ(help.status, 0);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(help.out, m, std::regex("3\\) \\./enctool d -key=" + kKey + " -text=([0-9a-f]{52})\n")));
  EXPECT_EQ(Enctool({"d", "-key=" + kKey, "-text=" + m[1].str()}).out, "decrypted data:  secretText\n");
  EXPECT_NE(help.out.find("\t-text= :text to encrypt \n"), std::string::npos);
  EXPECT_NE(help.out.find("encode decode tool"), std::string::npos);
}

TEST(Enctool, OutPathWritesFileInsteadOfPrinting) {
  auto dir = std::filesystem::temp_directory_path() / ("zc-enctool-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto enc_path = (dir / "enc").string(), dec_path = (dir / "dec").string();
  std::ofstream(enc_path) << std::string(500, 'z');  // an existing longer file is replaced whole
  auto enc = Enctool({"e", "-key=" + kKey, "-text=top secret", "--outPath", enc_path});
  ASSERT_EQ(enc.status, 0) << enc.err;
  EXPECT_EQ(enc.out, "");
  std::string value = zc::testing::ReadWholeFile(enc_path);
  EXPECT_EQ(value.size(), 32 + 2 * 10u);  // no line feed
  auto dec = Enctool({"d", "-key=" + kKey, "-text=" + value, "-outPath=" + dec_path});
  ASSERT_EQ(dec.status, 0);
  EXPECT_EQ(dec.out, "");
  EXPECT_EQ(zc::testing::ReadWholeFile(dec_path), "top secret");
  EXPECT_EQ(zc::testing::ModeOf(dec_path), 0600);  // the decrypted secret is the owner's alone
  // An empty outPath counts as none: the result is printed.
  auto printed = Enctool({"d", "-key=" + kKey, "-text=" + value, "-outPath="});
  EXPECT_EQ(printed.out, "decrypted data:  top secret\n");
  // A path that cannot be written: the file system's error, nothing printed.
  auto bad = Enctool({"e", "-key=" + kKey, "-text=x", "-outPath=" + (dir / "no/such/dir").string()});
  EXPECT_EQ(bad.status, 2);
  EXPECT_EQ(bad.out, "");
  EXPECT_EQ(bad.err.rfind("panic: ", 0), 0u) << bad.err;
  std::filesystem::remove_all(dir);
}

TEST(Enctool, DecryptedSecretIsPrivateWhateverTheUmaskAndNeverWrittenThroughALink) {
  auto dir = std::filesystem::temp_directory_path() / ("zc-enctool-modes-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  ::chmod(dir.c_str(), 0777);  // a directory others may write to
  zc::testing::ScopedUmask open_umask(0);
  auto enc = Enctool({"e", "-key=" + kKey, "-text=top secret", "-outPath=" + (dir / "enc").string()});
  ASSERT_EQ(enc.status, 0) << enc.err;
  EXPECT_EQ(zc::testing::ModeOf((dir / "enc").string()), 0644);
  std::string value = zc::testing::ReadWholeFile((dir / "enc").string());

  // New: 0600; existing and readable by others: no longer theirs.
  std::ofstream(dir / "old") << std::string(100, 'x');
  ::chmod((dir / "old").c_str(), 0644);
  for (const auto& [name, mode] : {std::pair{"new", 0600}, std::pair{"old", 0640}}) {
    auto dec = Enctool({"d", "-key=" + kKey, "-text=" + value, "-outPath=" + (dir / name).string()});
    ASSERT_EQ(dec.status, 0) << dec.err;
    EXPECT_EQ(zc::testing::ReadWholeFile((dir / name).string()), "top secret");
    EXPECT_EQ(zc::testing::ModeOf((dir / name).string()), mode) << name;
  }

  // A link another user planted where the secret is to go: refused, its target untouched.
  std::ofstream(dir / "victim") << "root's file";
  ASSERT_TRUE(zc::testing::AsNobody([&] { return ::symlink((dir / "victim").c_str(), (dir / "link").c_str()) == 0; }));
  auto dec = Enctool({"d", "-key=" + kKey, "-text=" + value, "-outPath=" + (dir / "link").string()});
  EXPECT_EQ(dec.status, 2);
  EXPECT_EQ(dec.err, "panic: open " + (dir / "link").string() + ": is a symbolic link\n");
  EXPECT_EQ(zc::testing::ReadWholeFile((dir / "victim").string()), "root's file");
  std::filesystem::remove_all(dir);
}

// A write that stops short (here the file size limit, as a full disk would) fails the run and
// leaves the file that was there as it was, with nothing beside it; a write that goes through
// replaces it whole, keeping its mode for an encrypted value and narrowing it for a secret.
TEST(Enctool, AnOutputThatCannotBeWrittenWholeLeavesTheOldFileAsItWas) {
  auto dir = std::filesystem::temp_directory_path() / ("zc-enctool-short-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  const std::string path = (dir / "value").string();
  const std::string text(2000, 'x');  // 2000 bytes decrypted, 4032 encrypted: both past the limit
  const std::string encrypted = *zc::encryption::AESCFBEncryptToHexTextWithHexKey(kKey, text);
  for (const std::string command : {"e", "d"}) {
    std::ofstream(path) << "the old value";
    ::chmod(path.c_str(), 0640);
    std::vector<std::string> args = {command, "-key=" + kKey, "-text=" + (command == "e" ? text : encrypted),
                                     "-outPath=" + path};
    auto r = zc::testing::RunProgramWith(ENCTOOL_PATH, args, {.file_size_limit = 1024});
    EXPECT_EQ(r.status, 2) << command;
    EXPECT_EQ(r.err, "panic: write " + path + ": file too large\n") << command;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(zc::testing::ReadWholeFile(path), "the old value") << command;
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"value"}) << command;

    auto ok = Enctool(args);
    ASSERT_EQ(ok.status, 0) << ok.err;
    std::string written = zc::testing::ReadWholeFile(path);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), {}), 1) << command;
    if (command == "e") {
      EXPECT_EQ(*zc::encryption::AESCFBDecryptHexTextWithHexKey(kKey, written), text);
    } else {
      EXPECT_EQ(written, text);
    }
    EXPECT_EQ(zc::testing::ModeOf(path), 0640) << command;
  }
  // A name as long as a name may be is replaced the same way.
  const std::string longest = (dir / std::string(255, 'n')).string();
  auto ok = Enctool({"e", "-key=" + kKey, "-text=x", "-outPath=" + longest});
  ASSERT_EQ(ok.status, 0) << ok.err;
  EXPECT_EQ(zc::testing::ReadWholeFile(longest).size(), 34u);
  std::filesystem::remove_all(dir);
}

// A settings file that a service reads by its group stays readable by it when a value is written
// over it: the file that takes its place keeps its group and mode, a secret's less the bits of
// others.
TEST(Enctool, AFileWrittenOverKeepsItsGroupAndMode) {
  auto dir = std::filesystem::temp_directory_path() / ("zc-enctool-group-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  const std::string path = (dir / "service.env").string();
  const std::string encrypted = *zc::encryption::AESCFBEncryptToHexTextWithHexKey(kKey, "top secret");
  // Another group than the one a file of this process gets: "nogroup" where the tests run as root.
  const gid_t group = ::geteuid() == 0 ? 65534 : ::getegid();
  struct Case {
    std::string command;
    mode_t before, after;
  } cases[] = {{"e", 0640, 0640}, {"e", 0604, 0604}, {"d", 0640, 0640}, {"d", 0660, 0660},
               {"d", 0644, 0640}, {"d", 0600, 0600}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command + " over " + fmt::format("{:o}", c.before));
    std::filesystem::remove(path);
    std::ofstream(path) << "the old value";
    ASSERT_EQ(::chown(path.c_str(), -1, group), 0);
    ASSERT_EQ(::chmod(path.c_str(), c.before), 0);
    auto r = Enctool({c.command, "-key=" + kKey, "-text=" + (c.command == "e" ? std::string("top secret") : encrypted),
                      "-outPath=" + path});
    ASSERT_EQ(r.status, 0) << r.err;
    struct stat st{};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_gid, group);
    EXPECT_EQ(st.st_mode & 07777, c.after);
    EXPECT_EQ(zc::testing::ReadWholeFile(path).size(), c.command == "e" ? 52u : 10u);
  }
  std::filesystem::remove_all(dir);
}

// A key, a value or the help printed where it cannot be read fails the run; a run that ended well
// would have the operator take a key for kept that went nowhere.
TEST(Enctool, AResultThatDoesNotReachStandardOutputFailsTheRun) {
  const std::string encrypted = *zc::encryption::AESCFBEncryptToHexTextWithHexKey(kKey, "top secret");
  const std::vector<std::vector<std::string>> runs = {
      {"g"}, {"e", "-key=" + kKey, "-text=top secret"}, {"d", "-key=" + kKey, "-text=" + encrypted},
      // Help asked for, of the tool and of one command.
      {}, {"--help"}, {"help"}, {"help", "e"}, {"d", "-h"}};
  for (const auto& args : runs) {
    const std::string name = fmt::format("{}", fmt::join(args, " "));
    auto full = zc::testing::RunProgramWith(ENCTOOL_PATH, args, {.stdout_path = "/dev/full"});
    EXPECT_EQ(full.status, 2) << name;
    EXPECT_EQ(full.err, "panic: write /dev/stdout: no space left on device\n") << name;
    auto closed = zc::testing::RunProgramWith(ENCTOOL_PATH, args, {.close_stdout = true});
    EXPECT_EQ(closed.status, 2) << name;
    EXPECT_EQ(closed.err, "panic: write /dev/stdout: bad file descriptor\n") << name;
  }
}

TEST(Enctool, FailuresAndExitStatuses) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;        // standard error, exactly
    std::string out_start;  // beginning of standard output
  } cases[] = {
      {{"x"}, 3, "No help topic for 'x'\n", ""},
      {{"help", "zz"}, 3, "No help topic for 'zz'\n", ""},
      {{"e"}, 2, "panic: Required flags \"key, text\" not set\n", "NAME:\n   enctool e - encode data\n"},
      {{"d", "-key=" + kKey}, 2, "panic: Required flag \"text\" not set\n", "NAME:\n   enctool d - decode data\n"},
      {{"e", "-key=" + kKey, "-text=a", "-bad=1"}, 2, "panic: flag provided but not defined: -bad\n",
       "Incorrect Usage: flag provided but not defined: -bad\n\nNAME:\n   enctool e"},
      {{"e", "-key=" + kKey, "-text"}, 2, "panic: flag needs an argument: -text\n", "Incorrect Usage: flag needs an argument: -text\n\n"},
      // A text with a blank left out of quotes would be encrypted cut short; the rest is not
      // shown, as it is part of a secret.
      {{"e", "-key=" + kKey, "-text=my", "secret"}, 2,
       "panic: unexpected argument 4: every value is a flag (-name=value), one with blanks in quotes\n",
       "Incorrect Usage: unexpected argument 4: every value is a flag (-name=value), one with blanks in quotes\n\n"
       "NAME:\n   enctool e"},
      {{"d", "-key=" + kKey, "x", "-text=" + std::string(32, '0')}, 2,
       "panic: unexpected argument 3: every value is a flag (-name=value), one with blanks in quotes\n",
       "Incorrect Usage: unexpected argument 3"},
      {{"e", "-key=", "-text=a"}, 2, "panic: crypto/aes: invalid key size 0\n", ""},
      {{"e", "-key=" + std::string(40, 'A'), "-text=a"}, 2, "panic: crypto/aes: invalid key size 20\n", ""},
      {{"e", "-key=" + std::string(31, 'A'), "-text=a"}, 2, "panic: encoding/hex: odd length hex string\n", ""},
      {{"d", "-key=XY", "-text=zz"}, 2, "panic: encoding/hex: invalid byte: U+0058 'X'\n", ""},
      // A key pasted from a file with CR LF line ends, one typed in another alphabet: the byte
      // is named, and shown only when it is a printable character.
      {{"e", "-key=" + kKey + "\r", "-text=a"}, 2, "panic: encoding/hex: invalid byte: U+000D\n", ""},
      {{"e", "-key=ключ", "-text=a"}, 2, "panic: encoding/hex: invalid byte: U+00D0 'Ð'\n", ""},
      {{"d", "-key=" + kKey, "-text=" + std::string(30, '0')}, 2,
       "panic: ciphertext is shorter than the AES block size\n", ""},
  };
  for (const auto& c : cases) {
    auto r = Enctool(c.args);
    EXPECT_EQ(r.status, c.status) << c.args[0];
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out.rfind(c.out_start, 0), 0u) << r.out;
    if (c.out_start.empty()) EXPECT_EQ(r.out, "");
  }
  // d of exactly 32 hex digits is the empty text.
  EXPECT_EQ(Enctool({"d", "-key=" + kKey, "-text=" + std::string(32, '0')}).out, "decrypted data:  \n");
}

TEST(Enctool, HelpRequests) {
  for (std::vector<std::string> args : {std::vector<std::string>{}, {"-h"}, {"--help"}, {"help"}, {"h"}}) {
    auto r = Enctool(args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.rfind("NAME:\n   encode decode tool - tool params was not provided correctly\n", 0), 0u) << r.out;
    EXPECT_NE(r.out.find("help, h"), std::string::npos);
  }
  for (std::vector<std::string> args : {std::vector<std::string>{"e", "-h"}, {"e", "--help"}, {"help", "e"}, {"h", "e"}}) {
    auto r = Enctool(args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.rfind("NAME:\n   enctool e - encode data\n", 0), 0u) << r.out;
    EXPECT_NE(r.out.find("--outPath value  output path, if exist then write encoded here\n"), std::string::npos);
  }
}

}  // namespace
