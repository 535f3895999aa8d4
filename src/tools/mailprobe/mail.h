// The parts of mailprobe: settings, password decryption, message composition and SMTP sending.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/mailaddr.h"

namespace zc::mailprobe {

struct Settings {
  std::string address = "smtp.gmail.com";
  int64_t port = 587;
  std::string username = "sender@example.com";
  std::string password = "password-placeholder";
  std::string email = "recipient@example.com";
  std::string lang = "english";
};

// An integer flag value as Go's flag package reads it (program literal); error "parse error" or
// "value out of range".
Result<int64_t> ParseIntFlag(std::string_view text);

// The password to use: decrypted when a key is given and the password has the form of an
// encrypted one (even number of hex digits), else unchanged. Errors: "decode hex key: %w",
// "encrypted password is shorter than AES block size", "create AES cipher: %w".
Result<std::string> decryptPasswordIfNeeded(std::string_view password, std::string_view key_hex);

using zc::mail::ParseAddress;

// Subject and body of the test mail: Russian for lang "russian" exactly, else English.
struct TestMail {
  std::string subject;
  std::string body;
};
TestMail TestMailFor(std::string_view lang);

// The whole message (headers and quoted-printable HTML body) with CRLF line ends.
std::string ComposeMessage(const std::string& from, const std::string& to, const TestMail& mail,
                           std::chrono::system_clock::time_point now);

// Encodes a header value as RFC 2047 encoded words (UTF-8, Q encoding) when it holds anything
// beyond printable ASCII; returns it unchanged otherwise.
std::string EncodeHeaderValue(std::string_view value);
// An address header ("Name <addr>" or "addr"): only the display name is encoded.
std::string EncodeAddressHeader(std::string_view value);
// Quoted-printable (RFC 2045) with soft line breaks at 76 characters.
std::string QuotedPrintable(std::string_view text);

// Sends the test mail in one SMTP exchange.
Error SendTestMail(const Settings& s);

}  // namespace zc::mailprobe
