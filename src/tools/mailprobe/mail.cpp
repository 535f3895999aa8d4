#include "tools/mailprobe/mail.h"

#include <ctime>
#include <memory>

#include "common/crypto/encryption.h"
#include "common/smtp/smtp.h"
#include "common/strconv/strconv.h"

namespace zc::mailprobe {
namespace {

constexpr const char* kHexUpper = "0123456789ABCDEF";
constexpr std::chrono::seconds kTimeout{10};
// A failed start of the mail transaction (server closed or timed out) is retried this often.
constexpr int kRetries = 2;

}  // namespace

Result<int64_t> ParseIntFlag(std::string_view text) {
  auto v = zc::strconv::ParseInt(text, 64);
  if (v) return *v;
  if (v.error().Message().ends_with("value out of range")) return Fail(NewError("value out of range"));
  return Fail(NewError("parse error"));
}

Result<std::string> decryptPasswordIfNeeded(std::string_view password, std::string_view key_hex) {
  if (key_hex.empty() || !zc::encryption::IsHexText(password)) return std::string(password);
  auto key = zc::encryption::HexDecode(key_hex);
  if (!key) return Fail(Errorf("decode hex key: {}", key.error()));
  auto data = zc::encryption::HexDecode(password);
  if (!data) return Fail(data.error());
  if (data->size() < zc::encryption::kIVSize) {
    return Fail(NewError("encrypted password is shorter than AES block size"));
  }
  auto plain = zc::encryption::AESCFBDecrypt(*key, *data);
  if (!plain) return Fail(Errorf("create AES cipher: {}", plain.error()));
  return std::string(reinterpret_cast<const char*>(plain->data()), plain->size());
}

TestMail TestMailFor(std::string_view lang) {
  if (lang == "russian") {
    return {"SMTP сервер тест", "Конфигурация локального облачного SMTP-сервера корректна."};
  }
  return {"SMTP server test", "Local cloud SMTP server configuration is correct."};
}

std::string EncodeHeaderValue(std::string_view value) {
  bool plain = true;
  for (unsigned char c : value) plain = plain && c >= 0x20 && c < 0x7f;
  if (plain) return std::string(value);
  // Encoded words of at most 75 characters, never splitting a UTF-8 sequence.
  constexpr size_t kMaxWord = 75;
  const std::string head = "=?UTF-8?q?", tail = "?=";
  std::string out, word;
  auto flush = [&] {
    if (!out.empty()) out += "\r\n ";
    out += head + word + tail;
    word.clear();
  };
  size_t i = 0;
  while (i < value.size()) {
    auto c = static_cast<unsigned char>(value[i]);
    size_t n = c < 0x80 ? 1 : c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : c >= 0xc0 ? 2 : 1;
    n = std::min(n, value.size() - i);
    std::string enc;
    for (size_t k = 0; k < n; ++k) {
      auto b = static_cast<unsigned char>(value[i + k]);
      if (b == ' ') {
        enc += '_';
      } else if (b >= 0x21 && b < 0x7f && b != '=' && b != '?' && b != '_') {
        enc += static_cast<char>(b);
      } else {
        enc += '=';
        enc += kHexUpper[b >> 4];
        enc += kHexUpper[b & 0xf];
      }
    }
    if (head.size() + word.size() + enc.size() + tail.size() > kMaxWord) flush();
    word += enc;
    i += n;
  }
  if (!word.empty()) flush();
  return out;
}

std::string EncodeAddressHeader(std::string_view value) {
  // Only a display name is encoded; the address in angle brackets must stay readable.
  size_t lt = value.rfind('<');
  if (lt == std::string_view::npos || value.back() != '>') return EncodeHeaderValue(value);
  std::string_view name = value.substr(0, lt);
  while (!name.empty() && name.back() == ' ') name.remove_suffix(1);
  if (name.empty()) return std::string(value.substr(lt));
  return EncodeHeaderValue(name) + " " + std::string(value.substr(lt));
}

std::string QuotedPrintable(std::string_view text) { return smtp::QuotedPrintable(text); }

std::string ComposeMessage(const std::string& from, const std::string& to, const TestMail& mail,
                           std::chrono::system_clock::time_point now) {
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  localtime_r(&t, &tm);
  char date[64];
  std::strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S %z", &tm);
  std::string msg;
  msg += "MIME-Version: 1.0\r\n";
  msg += "Date: " + std::string(date) + "\r\n";
  msg += "From: " + EncodeAddressHeader(from) + "\r\n";
  msg += "To: " + EncodeAddressHeader(to) + "\r\n";
  msg += "Subject: " + EncodeHeaderValue(mail.subject) + "\r\n";
  msg += "Content-Type: text/html; charset=UTF-8\r\n";
  msg += "Content-Transfer-Encoding: quoted-printable\r\n";
  msg += "\r\n";
  msg += QuotedPrintable(mail.body);
  return msg;
}

Error SendTestMail(const Settings& s) {
  auto from = ParseAddress(s.username);
  if (!from) return from.error();
  auto to = ParseAddress(s.email);
  if (!to) return to.error();
  const std::string message = ComposeMessage(s.username, s.email, TestMailFor(s.lang), std::chrono::system_clock::now());

  // SMTPS on port 465, else STARTTLS when offered; a password for another host than this machine
  // never travels in the clear.
  return smtp::Send(smtp::Message{.host = s.address,
                                  .port = s.port,
                                  .implicit_tls = s.port == 465,
                                  .username = s.username,
                                  .password = s.password,
                                  .from = *from,
                                  .to = {*to},
                                  .data = message,
                                  .timeout = kTimeout,
                                  .connect_retries = kRetries});
}

}  // namespace zc::mailprobe
