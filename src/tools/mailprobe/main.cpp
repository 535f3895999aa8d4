// mailprobe: sends one short test e-mail through an SMTP server to prove a set of mail settings.
//
//   mailprobe -address=smtp.example.com -port=587 -username=me@example.com -password=...
//             -email=you@example.com -lang=english
//
// The password may be given encrypted (hex of a 16-byte IV followed by the AES-CFB ciphertext,
// as enctool writes it) with the hex key in ZARNEXCLOUD_ENV_ENCRYPT_KEY_HEX. Port 465 uses
// implicit TLS; other ports start plain and switch to TLS by STARTTLS when the server offers it.
// Credentials are never sent unencrypted to a host other than the local one.
//
// Exit status: 0 after success or help, 1 after a failure (logged on standard error), 2 for a
// malformed command line.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <curl/curl.h>
#include <fmt/format.h>

#include "common/logstd.h"
#include "tools/mailprobe/mail.h"

namespace {

using zc::mailprobe::Settings;

// A log line on standard error: local date and time, a blank, the message.
void Log(const std::string& msg) { zc::log::StdLog(msg); }

struct Flag {
  const char* name;
  const char* usage;
  bool integer;
};

// In alphabetical order, as the help text lists them.
const std::vector<Flag> kFlags = {
    {"address", "SMTP server address", false}, {"email", "Email address", false},
    {"lang", "Language code", false},          {"password", "User password", false},
    {"port", "SMTP server port", true},        {"username", "User name", false},
};

void PrintHelp(const char* program) {
  std::string out = fmt::format("Custom help {}:\n", program);
  for (const auto& f : kFlags) out += fmt::format("    {}\n", f.usage);
  std::fputs(out.c_str(), stderr);
}

// Go-style flags: -name=value, -name value, --name=value, --name value. Parsing stops at the
// first argument that is not a flag. Returns the parser's message on a malformed command line,
// "help" for -h / -help.
std::optional<std::string> ParseFlags(const std::vector<std::string>& args, Settings& s) {
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a.size() < 2 || a[0] != '-') break;
    if (a == "--") break;
    std::string body = a.substr(a[1] == '-' ? 2 : 1);
    if (body.empty() || body[0] == '-' || body[0] == '=') return fmt::format("bad flag syntax: {}", a);
    std::string name = body;
    std::optional<std::string> value;
    if (auto eq = body.find('='); eq != std::string::npos) {
      name = body.substr(0, eq);
      value = body.substr(eq + 1);
    }
    if (name == "h" || name == "help") return std::string("help");
    const Flag* flag = nullptr;
    for (const auto& f : kFlags) {
      if (name == f.name) flag = &f;
    }
    if (flag == nullptr) return fmt::format("flag provided but not defined: -{}", name);
    if (!value) {
      if (i + 1 >= args.size()) return fmt::format("flag needs an argument: -{}", name);
      value = args[++i];
    }
    if (flag->integer) {
      auto port = zc::mailprobe::ParseIntFlag(*value);
      if (!port) return fmt::format("invalid value \"{}\" for flag -{}: {}", *value, name, port.error().Message());
      s.port = *port;
    } else if (name == "address") {
      s.address = *value;
    } else if (name == "email") {
      s.email = *value;
    } else if (name == "lang") {
      s.lang = *value;
    } else if (name == "password") {
      s.password = *value;
    } else if (name == "username") {
      s.username = *value;
    }
  }
  return std::nullopt;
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
