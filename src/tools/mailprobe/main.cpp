// mailprobe: sends one short test e-mail through an SMTP server to prove a set of mail settings.
//
//   mailprobe -address=smtp.example.com -port=587 -username=me@example.com -password=...
//             -email=you@example.com -lang=english
//
// The password may be given encrypted (hex of a 16-byte IV followed by the AES-CFB ciphertext,
// as enctool writes it) with the hex key in ZARNEXCLOUD_ENV_ENCRYPT_KEY_HEX. Port 465 uses
// implicit TLS; other ports start plain and switch to TLS by STARTTLS when the server offers it.
// The password is never sent unencrypted to a host other than the local one: without TLS there
// the login is CRAM-MD5 or none.
//
// Exit status: 0 after success or help, 1 after a failure (logged on standard error), 2 for a
// malformed command line.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <curl/curl.h>
#include <fmt/format.h>

#include "common/logstd.h"
#include "tools/common/goflags.h"
#include "tools/mailprobe/mail.h"

namespace {

using zc::mailprobe::Settings;

// A log line on standard error: local date and time, a blank, the message.
void Log(const std::string& msg) { zc::log::StdLog(msg); }

struct Flag {
  const char* name;
  const char* usage;
};

// In alphabetical order, as the help text lists them.
const std::vector<Flag> kFlags = {
    {"address", "SMTP server address"}, {"email", "Email address"},   {"lang", "Language code"},
    {"password", "User password"},      {"port", "SMTP server port"}, {"username", "User name"},
};

void PrintHelp(const char* program) {
  std::string out = fmt::format("Custom help {}:\n", program);
  for (const auto& f : kFlags) out += fmt::format("    {}\n", f.usage);
  std::fputs(out.c_str(), stderr);
}

// The flags in any of the four spellings. Returns the parser's message on a malformed command
// line, "help" for a help flag.
std::optional<std::string> ParseFlags(const std::vector<std::string>& args, Settings& s) {
  std::set<std::string> known;
  for (const auto& f : kFlags) known.insert(f.name);
  auto parse = zc::tools::ParseGoFlags(args, known, [&](const std::string& name, const std::string& value)
                                                        -> std::optional<std::string> {
    if (name == "port") {
      auto port = zc::mailprobe::ParseIntFlag(value);
      if (!port) return fmt::format("invalid value \"{}\" for flag -{}: {}", value, name, port.error().Message());
      s.port = *port;
    } else if (name == "address") {
      s.address = value;
    } else if (name == "email") {
      s.email = value;
    } else if (name == "lang") {
      s.lang = value;
    } else if (name == "password") {
      s.password = value;
    } else if (name == "username") {
      s.username = value;
    }
    return std::nullopt;
  });
  if (parse.help) return std::string("help");
  if (!parse.error && parse.rest < args.size()) return zc::tools::UnexpectedArgument(parse.rest + 1);
  return parse.error;
}

}  // namespace

int main(int argc, char** argv) {
  Settings settings;
  std::vector<std::string> args(argv + 1, argv + argc);
  if (auto msg = ParseFlags(args, settings)) {
    if (*msg == "help") {
      PrintHelp(argv[0]);
      return 0;
    }
    std::fprintf(stderr, "%s\n", msg->c_str());
    PrintHelp(argv[0]);
    return 2;
  }
  const char* key = std::getenv("ZARNEXCLOUD_ENV_ENCRYPT_KEY_HEX");
  auto password = zc::mailprobe::decryptPasswordIfNeeded(settings.password, key == nullptr ? "" : key);
  if (!password) {
    Log(fmt::format("Failed to decrypt SMTP password: {}", password.error().Message()));
    return 1;
  }
  settings.password = *password;
  curl_global_init(CURL_GLOBAL_DEFAULT);
  auto err = zc::mailprobe::SendTestMail(settings);
  curl_global_cleanup();
  if (err) {
    Log(fmt::format("Failed to send email: {}", err.Message()));
    return 1;
  }
  Log("Email sent successfully!");
  return 0;
}
