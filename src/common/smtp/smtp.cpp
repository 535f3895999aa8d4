#include "common/smtp/smtp.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <chrono>
#include <cctype>
#include <cstring>
#include <memory>
#include <optional>

#include <curl/curl.h>
#include <fmt/format.h>

#include "common/curltls/curltls.h"
#include "common/strings.h"
#include "common/unavailable.h"

namespace zc::smtp {
namespace {

struct CurlFree {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

struct Reader {
  std::string_view data;
  // Until all of data is read: when the exchange must end (see Message::data_reply_timeout).
  std::chrono::steady_clock::time_point before_data_end;
  // The server's last reply line, as it came (at most kLongestReply bytes, its controls blanked):
  // the library names some refusals only as an odd reply.
  std::string last_reply;
};

constexpr size_t kLongestReply = 200;

// Keeps the last line of what the server said. Only the server's replies are looked at: what the
// client sends (its login among it) never is.
int KeepReply(CURL*, curl_infotype type, char* data, size_t size, void* user) {
  if (type != CURLINFO_HEADER_IN) return 0;
  std::string_view in(data, size);
  while (!in.empty() && (in.back() == '\n' || in.back() == '\r')) in.remove_suffix(1);
  if (const auto nl = in.rfind('\n'); nl != std::string_view::npos) in.remove_prefix(nl + 1);
  if (in.empty()) return 0;
  auto& kept = static_cast<Reader*>(user)->last_reply;
  kept.assign(in.substr(0, kLongestReply));
  for (char& c : kept) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
  }
  return 0;
}

// Ends an exchange that has not sent all of the message by its reader's time.
int EndWhenLate(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* r = static_cast<Reader*>(user);
  return !r->data.empty() && std::chrono::steady_clock::now() >= r->before_data_end ? 1 : 0;
}

size_t ReadBody(char* buf, size_t size, size_t n, void* user) {
  auto* r = static_cast<Reader*>(user);
  const size_t len = std::min(size * n, r->data.size());
  std::memcpy(buf, r->data.data(), len);
  r->data.remove_prefix(len);
  return len;
}

// A connection that failed or went quiet. A TLS handshake the server broke off (implicit TLS, or
// after its "220" to STARTTLS) is one too: nothing of the message has gone out, and a server
// that is starting or stopping does that as often as it closes a plain connection. A certificate
// that does not verify is not: it fails the same way until someone changes it.
bool Retryable(CURLcode rc) {
  return rc == CURLE_COULDNT_CONNECT || rc == CURLE_GOT_NOTHING || rc == CURLE_RECV_ERROR ||
         rc == CURLE_SEND_ERROR || rc == CURLE_OPERATION_TIMEDOUT || rc == CURLE_SSL_CONNECT_ERROR ||
         rc == CURLE_ABORTED_BY_CALLBACK;  // EndWhenLate: the exchange timed out
}

// Whether a failed exchange says the server was away rather than that it refused the message: no
// connection, no answer, a TLS handshake broken off, or a reply of the 4xx class ("try again later"; 421 closes the
// connection), which SMTP defines as transient. A 5xx reply is a refusal for good. An exchange
// whose data went out and whose final reply never came is transient too, as SMTP asks: the
// message may reach its recipients twice, but is not lost.
bool ServerAway(CURLcode rc, long code) {
  if (code >= 400 && code < 500) return true;
  if (code >= 500) return false;
  return Retryable(rc) || rc == CURLE_COULDNT_RESOLVE_HOST;
}

// Every lone line feed becomes CR LF.
std::string CRLF(std::string_view s) {
  std::string out;
  out.reserve(s.size() + s.size() / 32);
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\n' && (i == 0 || s[i - 1] != '\r')) out += '\r';
    out += s[i];
  }
  return out;
}

// The text of host for the address parser: without the brackets an IPv6 address may come in,
// and none when host holds a NUL, which would end it early for the parser.
std::optional<std::string> AddressText(std::string_view host) {
  if (host.find('\0') != std::string_view::npos) return std::nullopt;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return std::string(host);
}

bool IsIPv6(std::string_view host) {
  auto text = AddressText(host);
  in6_addr a{};
  return text && ::inet_pton(AF_INET6, text->c_str(), &a) == 1;
}

}  // namespace

bool ValidServerHost(std::string_view host) {
  if (IsIPv6(host)) return true;
  if (host.empty() || host.size() > 253) return false;
  return std::ranges::all_of(host, [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    return std::isalnum(c) != 0 || c == '-' || c == '.' || c == '_' || c >= 0x80;
  });
}

bool IsLocalHost(std::string_view host) {
  if (EqualFold(host, "localhost")) return true;
  auto text = AddressText(host);
  if (!text) return false;
  in_addr a4{};
  if (::inet_pton(AF_INET, text->c_str(), &a4) == 1) return (ntohl(a4.s_addr) >> 24) == 127;
  in6_addr a6{};
  if (::inet_pton(AF_INET6, text->c_str(), &a6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&a6)) return true;
    return IN6_IS_ADDR_V4MAPPED(&a6) && a6.s6_addr[12] == 127;
  }
  return false;
}

Error Send(const Message& m) {
  if (m.to.empty()) return NewError("no recipients");
  for (const auto& field : {std::string_view(m.from), std::string_view(m.helo)}) {
    if (field.find_first_of("\r\n") != std::string_view::npos) return NewError("smtp: A line must not contain CR or LF");
  }
  for (const auto& to : m.to) {
    if (to.find_first_of("\r\n") != std::string::npos) return NewError("smtp: A line must not contain CR or LF");
  }
  if (!ValidServerHost(m.host)) return NewError(fmt::format("smtp: invalid host name {:?}", m.host));
  if (m.port < 0 || m.port > 65535) return NewError(fmt::format("smtp: invalid port {}", m.port));
  // The login's texts go to the mail library as C strings: one holding a NUL would be cut there
  // and another password tried (and a NUL separates PLAIN's fields).
  if (m.username.find('\0') != std::string::npos) return NewError("smtp: the user name holds a NUL byte");
  if (m.password.find('\0') != std::string::npos) return NewError("smtp: the password holds a NUL byte");
  const std::string data = CRLF(m.data);
  const std::string url_host = IsIPv6(m.host) ? "[" + *AddressText(m.host) + "]" : m.host;
  const std::string url = fmt::format("{}://{}:{}/{}", m.implicit_tls ? "smtps" : "smtp", url_host, m.port, m.helo);
  const bool authenticate = !TrimSpace(m.username).empty() || !TrimSpace(m.password).empty();

  // A login to another host than this machine asks for TLS first. When that server offers no
  // STARTTLS, it is spoken to unencrypted, as SMTP allows, over a new connection on which its
  // login may only be CRAM-MD5, which never sends the password itself; a server with no AUTH at
  // all takes the mail without a login there.
  const bool login_needs_tls = authenticate && !IsLocalHost(m.host) && !m.implicit_tls;
  bool without_tls = false;
  CURLcode rc = CURLE_OK;
  long code = 0;
  char errbuf[CURL_ERROR_SIZE];
  std::string last_reply;
  for (int attempt = 0; attempt <= m.connect_retries; ++attempt) {
    std::unique_ptr<CURL, CurlFree> curl(curl_easy_init());
    if (!curl) return NewError("curl: cannot initialise");
    curl_slist* list = nullptr;
    for (const auto& to : m.to) list = curl_slist_append(list, to.c_str());
    std::unique_ptr<curl_slist, SlistFree> rcpt(list);
    Reader reader{data};
    errbuf[0] = '\0';
    CURL* c = curl.get();
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, static_cast<long>(m.timeout.count()));
    if (m.data_reply_timeout > m.timeout) {
      // The library has one limit for every answer: the longer one, with the exchange up to the
      // end of the data held to its own limit here.
      curl_easy_setopt(c, CURLOPT_SERVER_RESPONSE_TIMEOUT, static_cast<long>(m.data_reply_timeout.count()));
      curl_easy_setopt(c, CURLOPT_TIMEOUT, static_cast<long>((3 * m.timeout + m.data_reply_timeout).count()));
      reader.before_data_end = std::chrono::steady_clock::now() + 3 * m.timeout;
      curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, EndWhenLate);
      curl_easy_setopt(c, CURLOPT_XFERINFODATA, &reader);
      curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    } else {
      curl_easy_setopt(c, CURLOPT_SERVER_RESPONSE_TIMEOUT, static_cast<long>(m.timeout.count()));
      curl_easy_setopt(c, CURLOPT_TIMEOUT, static_cast<long>(3 * m.timeout.count()));
    }
    if (CURLcode tls = curltls::Apply(c); tls != CURLE_OK) return NewError(curl_easy_strerror(tls));
    if (m.tls_skip_verify) {
      curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 0L);
      curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 0L);
    }
    if (!m.implicit_tls) {
      const bool require = login_needs_tls && !without_tls;
      curl_easy_setopt(c, CURLOPT_USE_SSL,
                       require ? static_cast<long>(CURLUSESSL_ALL) : static_cast<long>(CURLUSESSL_TRY));
    }
    if (authenticate) {
      curl_easy_setopt(c, CURLOPT_USERNAME, m.username.c_str());
      curl_easy_setopt(c, CURLOPT_PASSWORD, m.password.c_str());
      curl_easy_setopt(c, CURLOPT_LOGIN_OPTIONS, without_tls ? "AUTH=CRAM-MD5" : "AUTH=CRAM-MD5;AUTH=PLAIN;AUTH=LOGIN");
    }
    curl_easy_setopt(c, CURLOPT_MAIL_FROM, m.from.c_str());
    curl_easy_setopt(c, CURLOPT_MAIL_RCPT, rcpt.get());
    curl_easy_setopt(c, CURLOPT_MAIL_RCPT_ALLLOWFAILS, 0L);
    curl_easy_setopt(c, CURLOPT_READFUNCTION, ReadBody);
    curl_easy_setopt(c, CURLOPT_READDATA, &reader);
    curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(data.size()));
    curl_easy_setopt(c, CURLOPT_DEBUGFUNCTION, KeepReply);
    curl_easy_setopt(c, CURLOPT_DEBUGDATA, &reader);
    curl_easy_setopt(c, CURLOPT_VERBOSE, 1L);
    rc = curl_easy_perform(c);
    if (rc == CURLE_OK) return Error();
    last_reply = std::move(reader.last_reply);
    // Only a connection that failed before the message went out is tried again: one the server
    // closed (or that timed out) without an answer (the last code is then that of an earlier
    // command), or closed with 421; a refusal in the server's words (550 to MAIL FROM) stays a
    // refusal.
    code = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code);
    // TLS asked for and the last reply that of EHLO: the server offers no STARTTLS (one that
    // refuses it answers with a code of its own). Not a retry: nothing was sent yet.
    if (login_needs_tls && !without_tls && rc == CURLE_USE_SSL_FAILED && code / 100 == 2) {
      without_tls = true;
      --attempt;
      continue;
    }
    // AUTH offered, but no CRAM-MD5: the last reply is still that of EHLO.
    if (without_tls && rc == CURLE_LOGIN_DENIED && code / 100 == 2) {
      return NewError("smtp: the server offers neither STARTTLS nor CRAM-MD5, so its login would send the password "
                      "unencrypted");
    }
    const bool refused = code >= 400 && code != 421;
    if (!Retryable(rc) || refused || reader.data.size() != data.size()) break;
  }
  std::string detail = errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
  // A refusal of the message itself (after its data: a sender not verified, a policy, its size)
  // comes from the library as an odd reply: the server's own words say what it was.
  if (rc == CURLE_WEIRD_SERVER_REPLY && code >= 400 && !last_reply.empty()) {
    detail = fmt::format("the server refused the message: {}", last_reply);
  }
  if (rc == CURLE_ABORTED_BY_CALLBACK) {
    detail = fmt::format("the message was not sent within {} s", (3 * m.timeout).count());
  }
  std::string text = fmt::format("{} ({})", detail, curl_easy_strerror(rc));
  if (ServerAway(rc, code)) return WrapWithText(std::move(text), {ErrUnavailable()});
  return NewError(std::move(text));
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
      char enc[3] = {'=', "0123456789ABCDEF"[b >> 4], "0123456789ABCDEF"[b & 0xf]};
      put(std::string_view(enc, 3));
    }
  }
  return out;
}

size_t LongestLine(std::string_view text) {
  size_t longest = 0, start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    size_t len = end - start;
    if (len > 0 && end < text.size() && text[end - 1] == '\r') --len;
    longest = std::max(longest, len);
    start = end + 1;
  }
  return longest;
}

}  // namespace zc::smtp
