// One SMTP exchange over libcurl: connect (implicit TLS, or STARTTLS when the server offers it),
// greet, authenticate when credentials are given and the server offers AUTH (CRAM-MD5, else
// PLAIN, else LOGIN), MAIL FROM, one RCPT TO per recipient (the first refusal fails the whole
// message before any data), DATA, QUIT. A password never travels in the clear to another host
// than this machine: a server there that offers no STARTTLS gets the mail unencrypted only with
// a CRAM-MD5 login or none (when it offers no AUTH); PLAIN and LOGIN are refused before the
// password is sent.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace zc::smtp {

struct Message {
  std::string host;
  int64_t port = 25;  // as the settings give it: one outside 0-65535 is refused, never cut down
  bool implicit_tls = false;    // TLS from the first byte (SMTPS)
  bool tls_skip_verify = false;  // accept any server certificate
  std::string username, password;
  std::string helo = "localhost";
  std::string from;
  std::vector<std::string> to;
  std::string data;  // the message; lone line feeds are sent as CR LF
  // How long the connection may take, and each of the server's answers, and three times that
  // the whole exchange up to the end of the message's data.
  std::chrono::seconds timeout{30};
  // How long the server may take to answer the end of the message's data once all of it is sent,
  // when longer than timeout. SMTP gives it 10 minutes there: it delivers or scans the message
  // before it answers, and a client that gives up sooner sends the message again, a second copy.
  std::chrono::seconds data_reply_timeout{0};
  // Fresh connections tried when the connection fails before the message is accepted.
  int connect_retries = 0;
};

// nil once the server accepted the message. A failure that says the server was away (no
// connection, no answer, a TLS handshake it broke off, a 4xx reply) carries zc::ErrUnavailable(): the message may be sent again
// later; a 5xx refusal and a message that cannot be sent as it is do not. A host that is no host
// name or IP address ("smtp: invalid host name ...") and a port outside 0-65535 ("smtp: invalid
// port N") fail before any connection, as do a user name or password holding a NUL byte ("smtp: the
// password holds a NUL byte").
Error Send(const Message& m);

// Quoted-printable (RFC 2045): CRLF line ends, soft line breaks before 76 characters.
std::string QuotedPrintable(std::string_view text);

// The longest line of text in bytes (line feeds end lines; a carriage return before one is not
// counted). SMTP carries lines of at most 998 bytes.
size_t LongestLine(std::string_view text);

// Whether host is a host name (letters, digits, '-', '.', '_', or the bytes of an international
// name) or an IP address (an IPv6 one bare or in brackets): nothing that would make the server's
// URL name another host or port (user info before an '@', a path, a second port), nor blanks or
// control characters.
bool ValidServerHost(std::string_view host);

// Whether host names this machine (credentials may travel without TLS): "localhost", an IPv4
// address in 127.0.0.0/8 or the IPv6 loopback address, never a name that merely begins like one
// ("127.example.com").
bool IsLocalHost(std::string_view host);

}  // namespace zc::smtp
