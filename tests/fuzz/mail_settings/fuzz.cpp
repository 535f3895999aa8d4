// What an operator gives mailprobe, and the mail settings the shared SMTP client takes. The first
// byte picks the form:
//   0: a command line (the rest split at NUL bytes into words) read with mailprobe's flags, the
//      port as Go reads an integer flag;
//   1: a server host: the host check and the loopback check;
//   2: a sender and a recipient (the rest split at the first NUL) as mail addresses, and the
//      test mail composed for them;
//   3: a password, as given and encrypted under a fixed key.
//
// What must hold besides "no crash, no sanitizer report": a port that parses writes back to the
// same number; a loopback host is a valid host, and a valid host has nothing that would make a URL
// name another host or port; the composed mail's header is the seven fields the tool writes, each
// on its own line or folded, whatever the addresses hold; an encrypted password decrypts to what
// was encrypted, and a plain one that does not look encrypted is kept as it is.
#include <arpa/inet.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "common/crypto/encryption.h"
#include "common/smtp/smtp.h"
#include "fuzz/check.h"
#include "tools/common/goflags.h"
#include "tools/mailprobe/mail.h"

namespace {

using zc::fuzz::Check;

void CommandLine(std::string_view text) {
  std::vector<std::string> args;
  for (size_t start = 0;;) {
    size_t nul = text.find('\0', start);
    args.emplace_back(text.substr(start, nul == std::string_view::npos ? std::string_view::npos : nul - start));
    if (nul == std::string_view::npos) break;
    start = nul + 1;
  }
  const std::set<std::string> known = {"address", "email", "lang", "password", "port", "username"};
  (void)zc::tools::ParseGoFlags(args, known, [](const std::string& name, const std::string& value) -> std::optional<std::string> {
    if (name != "port") return std::nullopt;
    auto port = zc::mailprobe::ParseIntFlag(value);
    if (!port) return port.error().Message();
    auto again = zc::mailprobe::ParseIntFlag(std::to_string(*port));
    Check(again && *again == *port, "a port read back to another number");
    return std::nullopt;
  });
}

void Host(std::string_view host) {
  const bool valid = zc::smtp::ValidServerHost(host);
  if (zc::smtp::IsLocalHost(host)) Check(valid, "a loopback host is not a valid host");
  if (!valid) return;
  Check(host.find_first_of(std::string_view("@/?#% \t\r\n\0", 11)) == std::string_view::npos,
        "a valid host holds a character that changes what a URL names");
  if (host.find(':') != std::string_view::npos) {
    std::string bare(host);
    if (bare.size() >= 2 && bare.front() == '[' && bare.back() == ']') bare = bare.substr(1, bare.size() - 2);
    in6_addr a{};
    Check(::inet_pton(AF_INET6, bare.c_str(), &a) == 1, "a valid host with a colon is no IPv6 address");
  }
}

void Addresses(std::string_view text) {
  size_t nul = text.find('\0');
  std::string from(text.substr(0, nul)), to(nul == std::string_view::npos ? "" : text.substr(nul + 1));
  if (!zc::mailprobe::ParseAddress(from) || !zc::mailprobe::ParseAddress(to)) return;
  const std::string msg = zc::mailprobe::ComposeMessage(from, to, zc::mailprobe::TestMailFor("russian"),
                                                        std::chrono::system_clock::time_point{});
  const size_t end = msg.find("\r\n\r\n");
  Check(end != std::string::npos, "the mail has no end of its header");
  const std::string_view head(msg.data(), end + 2);
  const std::set<std::string_view> fields = {"MIME-Version", "Date", "From", "To", "Subject", "Content-Type",
                                             "Content-Transfer-Encoding"};
  std::set<std::string_view> seen;
  for (size_t pos = 0; pos < head.size();) {
    size_t eol = head.find("\r\n", pos);
    Check(eol != std::string_view::npos, "a header line without its line end");
    std::string_view line = head.substr(pos, eol - pos);
    Check(line.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos,
          "a header line holds a line break or a NUL");
    if (!line.empty() && line.front() == ' ') {
      Check(!seen.empty(), "the header starts with a folded line");
    } else {
      size_t colon = line.find(": ");
      Check(colon != std::string_view::npos && fields.contains(line.substr(0, colon)), "a header line of no field the tool writes");
      Check(seen.insert(line.substr(0, colon)).second, "a header field twice");
    }
    pos = eol + 2;
  }
  Check(seen.size() == fields.size(), "a header field is missing");
}

void Password(std::string_view text) {
  const std::string key = "000102030405060708090A0B0C0D0E0F";
  auto kept = zc::mailprobe::decryptPasswordIfNeeded(text, key);
  if (!zc::encryption::IsHexText(text)) Check(kept && *kept == text, "a plain password was changed");
  auto encrypted = zc::encryption::AESCFBEncryptToHexTextWithHexKey(key, std::string(text));
  Check(encrypted.has_value(), "encryption failed");
  auto plain = zc::mailprobe::decryptPasswordIfNeeded(*encrypted, key);
  Check(plain && *plain == text, "an encrypted password did not decrypt to itself");
  auto raw = zc::mailprobe::decryptPasswordIfNeeded(*encrypted, "");
  Check(raw && *raw == *encrypted, "without a key an encrypted password was changed");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 4) {
    case 0: CommandLine(rest); break;
    case 1: Host(rest); break;
    case 2: Addresses(rest); break;
    default: Password(rest); break;
  }
  return 0;
}
