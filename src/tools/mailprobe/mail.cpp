#include "tools/mailprobe/mail.h"

#include <ctime>
#include <memory>

#include <curl/curl.h>

#include "common/crypto/encryption.h"
#include "common/curltls/curltls.h"
#include "common/strconv/strconv.h"

namespace zc::mailprobe {
namespace {

constexpr const char* kHexUpper = "0123456789ABCDEF";
constexpr long kTimeoutSeconds = 10;
// A failed start of the mail transaction (server closed or timed out) is retried this often.
constexpr int kRetries = 2;

bool IsLocalHost(std::string_view host) { return host == "localhost" || host == "127.0.0.1" || host == "::1"; }

struct Reader {
  std::string_view data;
};

size_t ReadBody(char* buf, size_t size, size_t n, void* user) {
  auto* r = static_cast<Reader*>(user);
  size_t len = std::min(size * n, r->data.size());
  std::memcpy(buf, r->data.data(), len);
  r->data.remove_prefix(len);
  return len;
}

struct CurlFree {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

bool Retryable(CURLcode rc) {
  return rc == CURLE_GOT_NOTHING || rc == CURLE_RECV_ERROR || rc == CURLE_SEND_ERROR ||
         rc == CURLE_OPERATION_TIMEDOUT;
}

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

std::string QuotedPrintable(std::string_view text) {
  std::string out;
  size_t line = 0;
  auto put = [&](std::string_view piece) {
    if (line + piece.size() > 75) {
      out += "=\r\n";
      line = 0;
    }
    out += piece;
    line += piece.size();
  };
  for (size_t i = 0; i < text.size(); ++i) {
    auto b = static_cast<unsigned char>(text[i]);
    if (b == '\n') {
      out += "\r\n";
      line = 0;
      continue;
    }
    if (b == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    bool at_line_end = i + 1 == text.size() || text[i + 1] == '\n' || text[i + 1] == '\r';
    if ((b >= 33 && b <= 126 && b != '=') || ((b == ' ' || b == '\t') && !at_line_end)) {
      char c = static_cast<char>(b);
      put(std::string_view(&c, 1));
    } else {
      char enc[3] = {'=', kHexUpper[b >> 4], kHexUpper[b & 0xf]};
      put(std::string_view(enc, 3));
    }
  }
  return out;
}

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

  bool implicit_tls = s.port == 465;
  std::string host = s.address;
  std::string url_host = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  std::string url = fmt::format("{}://{}:{}", implicit_tls ? "smtps" : "smtp", url_host, s.port);
  bool authenticate = !s.username.empty();

  CURLcode rc = CURLE_OK;
  char errbuf[CURL_ERROR_SIZE];
  for (int attempt = 0; attempt <= kRetries; ++attempt) {
    std::unique_ptr<CURL, CurlFree> curl(curl_easy_init());
    if (!curl) return NewError("curl: cannot initialise");
    std::unique_ptr<curl_slist, SlistFree> rcpt(curl_slist_append(nullptr, to->c_str()));
    Reader reader{message};
    errbuf[0] = '\0';
    CURL* c = curl.get();
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, kTimeoutSeconds);
    curl_easy_setopt(c, CURLOPT_SERVER_RESPONSE_TIMEOUT, kTimeoutSeconds);
    curl_easy_setopt(c, CURLOPT_TIMEOUT, 3 * kTimeoutSeconds);
    // TLS 1.2 or later; certificates are checked against the trusted roots and the host name.
    if (CURLcode tls = curltls::Apply(c); tls != CURLE_OK) return NewError(curl_easy_strerror(tls));
    if (!implicit_tls) {
      // STARTTLS when the server offers it. Credentials never travel in the clear to another
      // host, so a login to a remote server requires TLS.
      bool require = authenticate && !IsLocalHost(host);
      curl_easy_setopt(c, CURLOPT_USE_SSL, require ? static_cast<long>(CURLUSESSL_ALL) : static_cast<long>(CURLUSESSL_TRY));
    }
    if (authenticate) {
      curl_easy_setopt(c, CURLOPT_USERNAME, s.username.c_str());
      curl_easy_setopt(c, CURLOPT_PASSWORD, s.password.c_str());
      // CRAM-MD5 when offered, else PLAIN, else LOGIN.
      curl_easy_setopt(c, CURLOPT_LOGIN_OPTIONS, "AUTH=CRAM-MD5;AUTH=PLAIN;AUTH=LOGIN");
    }
    curl_easy_setopt(c, CURLOPT_MAIL_FROM, from->c_str());
    curl_easy_setopt(c, CURLOPT_MAIL_RCPT, rcpt.get());
    curl_easy_setopt(c, CURLOPT_READFUNCTION, ReadBody);
    curl_easy_setopt(c, CURLOPT_READDATA, &reader);
    curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(message.size()));
    rc = curl_easy_perform(c);
    if (rc == CURLE_OK) return {};
    if (!Retryable(rc)) break;
  }
  std::string detail = errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
  return NewError(fmt::format("{} ({})", detail, curl_easy_strerror(rc)));
}

}  // namespace zc::mailprobe
