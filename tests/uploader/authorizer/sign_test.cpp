#include "uploader/authorizer/sign.h"

#include <regex>
#include <set>

#include <gtest/gtest.h>

#include "common/process/process.h"

namespace zc::uploader::authorizer {
namespace {

// The sign as an independent implementation computes it: Python's hmac and base64.
std::string PythonSign(const std::string& secret, const std::string& text) {
  process::Command cmd;
  cmd.path = "python3";
  cmd.args = {"-c",
              "import base64,hashlib,hmac,sys\n"
              "k=sys.argv[1].encode(); t=sys.argv[2].encode()\n"
              "sys.stdout.write(base64.urlsafe_b64encode(hmac.new(k,t,hashlib.sha256).digest()).decode())",
              secret, text};
  cmd.capture_stdout = true;
  cmd.capture_stderr = true;
  auto out = process::Run(Context(), cmd);
  EXPECT_TRUE(out && out->status.Success()) << (out ? out->err : out.error().Message());
  return out ? out->out : "";
}

TEST(Sign, MatchesAnIndependentHMAC) {
  for (const auto& [secret, text] : std::vector<std::pair<std::string, std::string>>{
           {"secret", "1048576"},
           {"secret", "-1"},
           {"s3cr\xc3\xa9t with spaces", "3f2a9c1e-7b4d-4c2a-9e1f-0a1b2c3d4e5f"},
           {"k", "deleteFile:3f2a9c1e-7b4d-4c2a-9e1f-0a1b2c3d4e5f"},
           {"", ""},
       }) {
    std::string want = PythonSign(secret, text);
    ASSERT_EQ(want.size(), 44u);
    EXPECT_EQ(HMACSign(secret, text), want) << text;
    EXPECT_TRUE(ValidateSign(secret, want, text)) << text;
  }
}

TEST(Sign, AcceptsOnlyTheExactSign) {
  std::string sign = PythonSign("secret", "42");
  ASSERT_TRUE(ValidateSign("secret", sign, "42"));
  // One letter's case changed.
  std::string flipped = sign;
  for (auto& c : flipped) {
    if (std::isalpha(static_cast<unsigned char>(c))) {
      c = std::islower(static_cast<unsigned char>(c)) ? static_cast<char>(std::toupper(c)) : static_cast<char>(std::tolower(c));
      break;
    }
  }
  std::string standard_alphabet = sign;
  for (auto& c : standard_alphabet) c = c == '-' ? '+' : c == '_' ? '/' : c;
  struct Case {
    std::string sign, text, why;
  };
  for (const auto& c : std::vector<Case>{
           {flipped, "42", "one letter's case changed"},
           {sign.substr(0, 43), "42", "padding dropped"},
           {sign + "=", "42", "one character added"},
           {sign, "43", "another text"},
           {sign, "042", "leading zero in the signed size"},
           {"", "42", "empty sign"},
           {PythonSign("other", "42"), "42", "another secret"},
       }) {
    if (c.sign == sign && c.text == "42") continue;
    EXPECT_FALSE(ValidateSign("secret", c.sign, c.text)) << c.why;
  }
  if (standard_alphabet != sign) EXPECT_FALSE(ValidateSign("secret", standard_alphabet, "42"));
}

TEST(Sign, OperationTexts) {
  EXPECT_EQ(SignedOperationText(kOpDeleteFile, "k1"), "deleteFile:k1");
  EXPECT_EQ(SignedOperationText(kOpRemoveFile, "k1"), "removeFile:k1");
  EXPECT_EQ(SignedOperationText(kOpCommitPartialFileUpload, "k1"), "commitPartialFileUpload:k1");
  EXPECT_EQ(kMoveBackupsSignText, "move_backups");
}

TEST(FileKey, RandomVersion4UUIDs) {
  std::regex form("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    auto key = GenerateFileKey();
    ASSERT_TRUE(key);
    ASSERT_TRUE(std::regex_match(*key, form)) << *key;
    seen.insert(*key);
  }
  EXPECT_EQ(seen.size(), 1000u);
}

TEST(CleanUTF8, DropsBytesThatStartNoCharacter) {
  struct Case {
    std::string in, want;
  };
  for (const auto& c : std::vector<Case>{
           {"plain.txt", "plain.txt"},
           {"a\xff" "b", "ab"},
           {"\xef\xbf\xbd.jpg", "\xef\xbf\xbd.jpg"},                 // U+FFFD itself is kept
           {"\xd0\x9f\xd1\x80\xd0\xb8", "\xd0\x9f\xd1\x80\xd0\xb8"},  // Cyrillic
           {"x\xe2\x82" "y", "xy"},                                   // truncated sequence
           {"\xc0\xaf", ""},                                          // overlong slash
           {"\xed\xa0\x80z", "z"},                                    // surrogate
           {"\xf4\x90\x80\x80!", "!"},                                // above U+10FFFF
           {"end\xe2\x82", "end"},
       }) {
    EXPECT_EQ(CleanUTF8(c.in), c.want);
  }
}

}  // namespace
}  // namespace zc::uploader::authorizer
