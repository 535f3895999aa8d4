#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/crypto/encryption.h"
#include "common/process/process.h"
#include "common/smtp/smtp.h"
#include "support/servers.h"
#include "support/system.h"
#include "tools/common/run.h"
#include "tools/mailprobe/mail.h"

namespace zc::mailprobe {
namespace {

using zc::testing::RunProgram;
using zc::testing::RunResult;

TEST(Mailprobe, PasswordDecryption) {
  const std::string key = "00112233445566778899AABBCCDDEEFF";
  auto encrypted = *zc::encryption::AESCFBEncryptToHexTextWithHexKey(key, "s3cret пароль");
  std::string upper = encrypted;
  for (auto& c : upper) c = static_cast<char>(std::toupper(c));
  struct Case {
    std::string password, key, want, error;
  } cases[] = {
      {encrypted, key, "s3cret пароль", ""},
      {upper, key, "s3cret пароль", ""},
      {encrypted, "", encrypted, ""},                       // no key: sent as it stands
      {"plain-password", key, "plain-password", ""},        // not hex
      {"abc", key, "abc", ""},                              // odd length
      {"", key, "", ""},
      {"plain-password", "not hex", "plain-password", ""},  // a bad key does not matter to a plain password
      {"deadbeef", key, "", "encrypted password is shorter than AES block size"},
      {encrypted, "not hex", "", "decode hex key: encoding/hex: invalid byte: U+006E 'n'"},
      {encrypted, "0011", "", "create AES cipher: crypto/aes: invalid key size 2"},
  };
  for (const auto& c : cases) {
    auto r = decryptPasswordIfNeeded(c.password, c.key);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.password << ": " << r.error().Message();
      EXPECT_EQ(*r, c.want);
    } else {
      ASSERT_FALSE(r) << c.password;
      EXPECT_EQ(r.error().Message(), c.error);
    }
  }
}

TEST(Mailprobe, AddressesAndEncodings) {
  EXPECT_EQ(*ParseAddress("Bob Smith <bob@example.com>"), "bob@example.com");
  EXPECT_EQ(*ParseAddress(" bob@example.com "), "bob@example.com");
  for (auto bad : {"", "bob", "@example.com", "bob@", "Bob <bob@example.com", "a b@example.com"}) {
    EXPECT_FALSE(ParseAddress(bad)) << bad;
  }
  EXPECT_EQ(ParseAddress("").error().Message(), "mail: no address");
  EXPECT_EQ(EncodeHeaderValue("SMTP server test"), "SMTP server test");
  // Every encoded word stays within 75 characters and no UTF-8 sequence is split.
  std::string long_subject;
  for (int i = 0; i < 20; ++i) long_subject += "тест ";
  std::string enc = EncodeHeaderValue(long_subject);
  std::regex word("=\\?UTF-8\\?q\\?([^?]*)\\?=");
  int words = 0;
  for (auto it = std::sregex_iterator(enc.begin(), enc.end(), word); it != std::sregex_iterator(); ++it) {
    ++words;
    EXPECT_LE(it->str().size(), 75u);
    EXPECT_FALSE(std::regex_search(it->str(1), std::regex("=D[01]$"))) << it->str();  // no lead byte left alone
  }
  EXPECT_GT(words, 1);
  EXPECT_EQ(QuotedPrintable("a=b é "), "a=3Db =C3=A9=20");
  std::string qp = QuotedPrintable(std::string(200, 'x'));
  for (size_t pos = 0, next; pos < qp.size(); pos = next + 2) {
    next = qp.find("\r\n", pos);
    if (next == std::string::npos) next = qp.size();
    EXPECT_LE(next - pos, 76u);
  }
}

// Sends through the SMTP sink and reads back what it received.
class MailprobeE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string addr = zc::testing::RequiredEnv("ZC_TEST_SMTP_ADDR");
    maildir_ = zc::testing::RequiredEnv("ZC_TEST_SMTP_MAILDIR");
    tls_addr_ = zc::testing::RequiredEnv("ZC_TEST_SMTP_STARTTLS_ADDR");
    implicit_tls_host_ = zc::testing::RequiredEnv("ZC_TEST_SMTP_IMPLICIT_TLS_HOST");
    ASSERT_FALSE(addr.empty() || maildir_.empty() || tls_addr_.empty() || implicit_tls_host_.empty());
    host_ = addr.substr(0, addr.rfind(':'));
    port_ = addr.substr(addr.rfind(':') + 1);
  }

  // A recipient no other test uses.
  static std::string Recipient(const std::string& tag) {
    static std::atomic<int> seq{0};
    return fmt::format("{}-{}-{}@example.org", tag, ::getpid(), seq++);
  }

  // The decoded received message for the recipient; empty when none arrived.
  std::map<std::string, std::string> Received(const std::string& rcpt) {
    auto r = RunProgram("/usr/bin/python3", {READ_MAIL_SCRIPT, maildir_, rcpt});
    std::map<std::string, std::string> out;
    std::istringstream in(r.out);
    std::string line;
    std::string last;
    while (std::getline(in, line)) {
      auto tab = line.find('\t');
      if (tab == std::string::npos) {
        out[last] += "\n" + line;  // a folded header line
        continue;
      }
      last = line.substr(0, tab);
      out[last] = line.substr(tab + 1);
    }
    return out;
  }

  RunResult Probe(std::vector<std::string> args, std::map<std::string, std::string> env = {}) {
    env.emplace("ZARNEXCLOUD_ENV_ENCRYPT_KEY_HEX", "");
    return RunProgram(MAILPROBE_PATH, args, env);
  }

  std::string host_, port_, maildir_, tls_addr_, implicit_tls_host_;
};

const std::regex kLogLine("^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} (.*)\n$");

std::string LogMessage(const std::string& err) {
  std::smatch m;
  if (!std::regex_match(err, m, kLogLine)) return "unexpected output: " + err;
  return m[1];
}

TEST_F(MailprobeE2E, SendsEnglishMailWithAuthentication) {
  std::string to = Recipient("en");
  auto r = Probe({"-address=" + host_, "-port=" + port_, "-username=probe@example.com", "-password=pw 1",
                  "-email=" + to});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(LogMessage(r.err), "Email sent successfully!");
  auto m = Received(to);
  EXPECT_EQ(m["mail_from"], "probe@example.com");
  EXPECT_EQ(m["rcpt_tos"], to);
  EXPECT_EQ(m["auth_login"], "probe@example.com");
  EXPECT_EQ(m["auth_password"], "pw 1");
  EXPECT_EQ(m["header From"], "probe@example.com");
  EXPECT_EQ(m["header To"], to);
  EXPECT_EQ(m["header Subject"], "SMTP server test");
  EXPECT_EQ(m["header MIME-Version"], "1.0");
  EXPECT_EQ(m["header Content-Type"], "text/html; charset=\"UTF-8\"");
  EXPECT_EQ(m["header Content-Transfer-Encoding"], "quoted-printable");
  EXPECT_EQ(m["date parses"], "True");
  EXPECT_EQ(m["body"], "Local cloud SMTP server configuration is correct.");
}

TEST_F(MailprobeE2E, RussianOnlyForExactLangAndEncryptedPassword) {
  const std::string key = "603DEB1015CA71BE2B73AEF0857D77811F352C073B6108D72D9810A30914DFF4";
  auto encrypted = *zc::encryption::AESCFBEncryptToHexTextWithHexKey(key, "секрет");
  std::string ru = Recipient("ru");
  auto r = Probe({"--address", host_, "--port", port_, "--username=Probe <probe@example.com>", "--password",
                  encrypted, "-email", "Получатель <" + ru + ">", "-lang", "russian"},
                 {{"ZARNEXCLOUD_ENV_ENCRYPT_KEY_HEX", key}});
  ASSERT_EQ(r.status, 0) << r.err;
  auto m = Received(ru);
  EXPECT_EQ(m["auth_password"], "секрет");
  EXPECT_EQ(m["mail_from"], "probe@example.com");  // display names dropped from the envelope
  EXPECT_EQ(m["rcpt_tos"], ru);
  EXPECT_EQ(m["header Subject"], "SMTP сервер тест");
  EXPECT_EQ(m["raw Subject"].rfind("=?UTF-8?q?SMTP_", 0), 0u) << m["raw Subject"];
  EXPECT_EQ(m["header To"], "Получатель <" + ru + ">");
  EXPECT_EQ(m["body"], "Конфигурация локального облачного SMTP-сервера корректна.");
  for (std::string lang : {"Russian", "ru", ""}) {
    std::string to = Recipient("lang");
    ASSERT_EQ(Probe({"-address=" + host_, "-port=" + port_, "-username=p@example.com", "-email=" + to, "-lang=" + lang}).status, 0);
    EXPECT_EQ(Received(to)["header Subject"], "SMTP server test") << lang;
  }
  // Without the key an encrypted password is sent as the hex text itself.
  std::string raw = Recipient("raw");
  ASSERT_EQ(Probe({"-address=" + host_, "-port=" + port_, "-username=p@example.com", "-password=" + encrypted, "-email=" + raw}).status, 0);
  EXPECT_EQ(Received(raw)["auth_password"], encrypted);
}

TEST_F(MailprobeE2E, Failures) {
  const std::string key = "00112233445566778899AABBCCDDEEFF";
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string message_start;
  } cases[] = {
      {{"-address=" + host_, "-port=" + port_, "-username=p@example.com", "-password=deadbeef"},
       {{"ZARNEXCLOUD_ENV_ENCRYPT_KEY_HEX", key}},
       "Failed to decrypt SMTP password: encrypted password is shorter than AES block size"},
      {{"-address=" + host_, "-port=" + port_, "-username=p@example.com", "-password=" + std::string(40, 'a')},
       {{"ZARNEXCLOUD_ENV_ENCRYPT_KEY_HEX", "zz"}},
       "Failed to decrypt SMTP password: decode hex key: "},
      {{"-address=" + host_, "-port=" + port_, "-username="}, {}, "Failed to send email: mail: no address"},
      {{"-address=" + host_, "-port=" + port_, "-username=p@example.com", "-email=nobody"}, {},
       "Failed to send email: mail: missing @ in addr-spec"},
      // A certificate that does not verify stops the run at STARTTLS.
      {{"-address=" + tls_addr_.substr(0, tls_addr_.rfind(':')), "-port=" + tls_addr_.substr(tls_addr_.rfind(':') + 1),
        "-username=p@example.com"},
       {},
       "Failed to send email: SSL certificate problem: self-signed certificate"},
      // With the sink's certificate trusted through CURL_CA_BUNDLE (or SSL_CERT_FILE) the chain
      // verifies, and the check stops at the host name the certificate does not carry.
      {{"-address=" + tls_addr_.substr(0, tls_addr_.rfind(':')), "-port=" + tls_addr_.substr(tls_addr_.rfind(':') + 1),
        "-username=p@example.com"},
       {{"CURL_CA_BUNDLE", maildir_ + "/../cert.pem"}},
       "Failed to send email: SSL: certificate subject name 'smtp.invalid' does not match target host name '127.0.0.1'"},
      {{"-address=" + tls_addr_.substr(0, tls_addr_.rfind(':')), "-port=" + tls_addr_.substr(tls_addr_.rfind(':') + 1),
        "-username=p@example.com"},
       {{"CURL_CA_BUNDLE", ""}, {"SSL_CERT_FILE", maildir_ + "/../cert.pem"}},
       "Failed to send email: SSL: certificate subject name 'smtp.invalid' does not match target host name '127.0.0.1'"},
      // Port 465 speaks TLS from the first byte: the handshake reaches the certificate check.
      {{"-address=" + implicit_tls_host_, "-port=465", "-username=p@example.com"},
       {},
       "Failed to send email: SSL certificate problem: self-signed certificate"},
      {{"-address=127.0.0.1", "-port=1", "-username=p@example.com"}, {}, "Failed to send email: "},
  };
  for (const auto& c : cases) {
    auto r = Probe(c.args, c.env);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(LogMessage(r.err).rfind(c.message_start, 0), 0u) << r.err;
  }
  // A plain password that merely looks short-hex is used unchanged when it is not all hex.
  std::string to = Recipient("plain");
  auto ok = Probe({"-address=" + host_, "-port=" + port_, "-username=p@example.com", "-password=deadbeeg", "-email=" + to},
                  {{"ZARNEXCLOUD_ENV_ENCRYPT_KEY_HEX", key}});
  ASSERT_EQ(ok.status, 0) << ok.err;
  EXPECT_EQ(Received(to)["auth_password"], "deadbeeg");
}

// -address names a host and -port its port, nothing more: an address with user info in front
// ("127.0.0.1@host") or a port beyond 65535 (which the 64-bit flag takes) must not send the mail,
// with a password, to a server and port the operator did not name.
TEST_F(MailprobeE2E, AnAddressOrPortThatIsNoServersReachesNoServer) {
  const std::string beyond = std::to_string((int64_t{1} << 32) + std::stoll(port_));  // port_ in the low 32 bits
  struct Case {
    std::string address, port, message;
  } cases[] = {
      {"127.0.0.1@" + host_, port_, "Failed to send email: smtp: invalid host name \"127.0.0.1@" + host_ + "\""},
      {host_ + "\r\nRCPT TO:<x@example.org>", port_, "Failed to send email: smtp: invalid host name \"" + host_ + "\\r\\nRCPT TO:<x@example.org>\""},
      {host_, beyond, "Failed to send email: smtp: invalid port " + beyond},
      {host_, "-1", "Failed to send email: smtp: invalid port -1"},
  };
  for (const auto& c : cases) {
    const std::string to = Recipient("nohost");
    auto r = Probe({"-address=" + c.address, "-port=" + c.port, "-username=p@example.com", "-password=pw", "-email=" + to});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(LogMessage(r.err), c.message);
    EXPECT_TRUE(Received(to).empty()) << c.address << " " << c.port;
  }
}

// Credentials may travel unencrypted only to this machine itself, never to a host whose name
// merely begins like a loopback address.
TEST(Mailprobe, OnlyTheLoopbackItselfIsTheLocalHost) {
  struct Case {
    std::string host;
    bool local;
  } cases[] = {
      {"localhost", true},        {"LocalHost", true},           {"127.0.0.1", true},
      {"127.3.4.5", true},        {"::1", true},                 {"[::1]", true},
      {"0:0:0:0:0:0:0:1", true},  {"::ffff:127.0.0.1", true},    {"127.example.com", false},
      {"127.0.0.1.example.com", false}, {"127.0.0.1@mail.example.com", false}, {"128.0.0.1", false},
      {"10.0.0.1", false},        {"::2", false},                {"mail.example.com", false},
      {"", false},                {"localhost.example.com", false},
      {std::string("127.0.0.1\0.example.com", 21), false},
  };
  for (const auto& c : cases) EXPECT_EQ(zc::smtp::IsLocalHost(c.host), c.local) << c.host;
}

TEST(Mailprobe, AServerAddressIsAHostNameOrAnIPAddress) {
  for (std::string good : std::vector<std::string>{"smtp.example.com", "mail-1.example_host.org", "127.0.0.1", "::1", "[2001:db8::1]",
                           "почта.example"}) {
    EXPECT_TRUE(zc::smtp::ValidServerHost(good)) << good;
  }
  for (std::string bad : std::vector<std::string>{"", "127.0.0.1@mail.example.com", "mail.example.com:25", "mail.example.com/x",
                          "mail example.com", "mail.example.com\r\n", "[mail.example.com]", "mail?.example.com",
                          "mail#.example.com", "mail%2e.example.com", std::string(254, 'a'),
                          std::string("::1\0.example.com", 15)}) {
    EXPECT_FALSE(zc::smtp::ValidServerHost(bad)) << bad;
  }
}

// What the sink recorded of a sender's MAIL FROM that it dropped or refused: one event per try.
int SinkEvents(const std::string& maildir, const std::string& sender, const std::string& event) {
  int n = 0;
  for (const auto& f : std::filesystem::directory_iterator(maildir)) {
    if (f.path().extension() != ".json") continue;
    std::ifstream in(f.path());
    std::string text((std::istreambuf_iterator<char>(in)), {});
    if (text.find("\"mail_from\": \"" + sender + "\"") != std::string::npos &&
        text.find("\"event\": \"" + event + "\"") != std::string::npos) {
      ++n;
    }
  }
  return n;
}

std::string HexHmacMD5(std::string_view key, std::string_view text) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_md5(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(text.data()),
       text.size(), out, &len);
  std::string hex;
  for (unsigned int i = 0; i < len; ++i) hex += fmt::format("{:02x}", out[i]);
  return hex;
}

// A server that closes the connection at MAIL FROM gets a whole new connection and the mail; a
// server that refuses the sender in its own words is not asked again.
TEST_F(MailprobeE2E, AMailFromLostWithItsConnectionIsTriedAgainARefusalIsNot) {
  const std::string sender = "drop-once-" + Recipient("from");
  const std::string to = Recipient("retry");
  auto r = Probe({"-address=" + host_, "-port=" + port_, "-username=" + sender, "-password=pw", "-email=" + to});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(LogMessage(r.err), "Email sent successfully!");
  EXPECT_EQ(SinkEvents(maildir_, sender, "dropped"), 1);
  auto m = Received(to);
  EXPECT_EQ(m["mail_from"], sender);
  EXPECT_EQ(m["auth_login"], sender);  // the new connection logged in again

  const std::string refused = "refuse-" + Recipient("from");
  const std::string nobody = Recipient("refused");
  auto no = Probe({"-address=" + host_, "-port=" + port_, "-username=" + refused, "-password=pw", "-email=" + nobody});
  EXPECT_EQ(no.status, 1) << no.err;
  EXPECT_EQ(LogMessage(no.err).rfind("Failed to send email: ", 0), 0u) << no.err;
  EXPECT_NE(no.err.find("550"), std::string::npos) << no.err;
  EXPECT_EQ(SinkEvents(maildir_, refused, "refused"), 1);
  EXPECT_TRUE(Received(nobody).empty());
}

// A server that offers CRAM-MD5 beside PLAIN and LOGIN is answered by CRAM-MD5: the password
// itself never travels, only its keyed digest of the server's challenge.
TEST_F(MailprobeE2E, CramMD5IsPreferredWhereOffered) {
  const std::string cram = zc::testing::RequiredEnv("ZC_TEST_SMTP_CRAM_ADDR");
  ASSERT_FALSE(cram.empty());
  const std::string to = Recipient("cram");
  auto r = Probe({"-address=" + cram.substr(0, cram.rfind(':')), "-port=" + cram.substr(cram.rfind(':') + 1),
                  "-username=cram@example.com", "-password=Secret pw 9", "-email=" + to});
  ASSERT_EQ(r.status, 0) << r.err;
  auto m = Received(to);
  EXPECT_EQ(m["auth_mechanism"], "CRAM-MD5");
  EXPECT_EQ(m["auth_login"], "cram@example.com");
  EXPECT_EQ(m["auth_password"], "");
  ASSERT_FALSE(m["cram_challenge"].empty());
  EXPECT_EQ(m["cram_digest"], HexHmacMD5("Secret pw 9", m["cram_challenge"]));
}

// An SMTP server on a loopback address that plays one fault: it goes silent at one point of the
// exchange and stays so until the client hangs up (at once after the connection, after the
// client's EHLO, or once the message's data has come in whole, its final reply never coming), it
// offers STARTTLS and refuses it, or it answers the message's data with a reply of two lines whose
// codes disagree (250, then 550), or by closing the connection. It keeps the commands it was given and serves one connection
// at a time, which is all a client that waits for it needs.
class ScriptedSmtpServer {
 public:
  enum class Fault {
    SilentAtGreeting,
    SilentAfterEhlo,
    SilentAfterData,
    RefusesStartTls,
    OddReplyToData,
    DropsAfterData,
    RefusesData,
  };

  explicit ScriptedSmtpServer(Fault fault, const std::string& address = "127.0.0.1", int port = 0) : fault_(fault) {
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, address.c_str(), &sa.sin_addr);
    socklen_t len = sizeof sa;
    if (listen_ < 0 || ::bind(listen_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(listen_, 8) != 0 ||
        ::getsockname(listen_, reinterpret_cast<sockaddr*>(&sa), &len) != 0 || ::pipe2(stop_, O_CLOEXEC) != 0) {
      throw std::runtime_error("scripted SMTP server: cannot listen");
    }
    port_ = ntohs(sa.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~ScriptedSmtpServer() {
    (void)!::write(stop_[1], "x", 1);
    thread_.join();
    ::close(listen_);
    ::close(stop_[0]);
    ::close(stop_[1]);
  }

  int Port() const { return port_; }
  int Connections() const { return connections_; }
  int Messages() const { return messages_; }
  // The commands received, each without its line end ("EHLO localhost", "AUTH PLAIN", ...).
  std::vector<std::string> Commands() const {
    std::lock_guard lk(mu_);
    return commands_;
  }

 private:
  // Waits for fd to be readable; false when the server is stopping.
  bool Wait(int fd) {
    pollfd p[2] = {{fd, POLLIN, 0}, {stop_[0], POLLIN, 0}};
    while (::poll(p, 2, -1) < 0) {
    }
    return (p[1].revents & POLLIN) == 0;
  }

  // The next line from the client ("" once it hung up or the server stops).
  std::string Line(int fd, std::string& buf) {
    for (;;) {
      if (auto nl = buf.find("\r\n"); nl != std::string::npos) {
        std::string line = buf.substr(0, nl + 2);
        buf.erase(0, nl + 2);
        return line;
      }
      char chunk[4096];
      ssize_t n = Wait(fd) ? ::read(fd, chunk, sizeof chunk) : 0;
      if (n <= 0) return "";
      buf.append(chunk, static_cast<size_t>(n));
    }
  }

  // A command line, kept.
  std::string Command(int fd, std::string& buf) {
    std::string line = Line(fd, buf);
    if (!line.empty()) {
      std::lock_guard lk(mu_);
      commands_.push_back(line.substr(0, line.size() - 2));
    }
    return line;
  }

  // Says nothing more until the client hangs up.
  void Silence(int fd) {
    char chunk[4096];
    while (Wait(fd) && ::read(fd, chunk, sizeof chunk) > 0) {
    }
  }

  void Say(int fd, std::string_view text) { (void)!::send(fd, text.data(), text.size(), MSG_NOSIGNAL); }

  void Converse(int fd) {
    std::string buf;
    if (fault_ == Fault::SilentAtGreeting) return Silence(fd);
    Say(fd, "220 scripted.test ESMTP\r\n");
    if (Command(fd, buf).empty()) return;
    if (fault_ == Fault::SilentAfterEhlo) return Silence(fd);
    Say(fd, fault_ == Fault::RefusesStartTls ? "250-scripted.test\r\n250-STARTTLS\r\n250 AUTH PLAIN LOGIN\r\n"
                                             : "250-scripted.test\r\n250 AUTH PLAIN\r\n");
    for (std::string line; !(line = Command(fd, buf)).empty();) {
      if (line.starts_with("STARTTLS")) {
        Say(fd, "454 4.7.0 TLS not available\r\n");
      } else if (line.starts_with("AUTH")) {
        Say(fd, "334 \r\n");
        if (Command(fd, buf).empty()) return;
        Say(fd, "235 2.7.0 accepted\r\n");
      } else if (line.starts_with("DATA")) {
        Say(fd, "354 go ahead\r\n");
        for (std::string data; (data = Line(fd, buf)) != ".\r\n";) {
          if (data.empty()) return;
        }
        ++messages_;
        if (fault_ == Fault::OddReplyToData) {
          Say(fd, "250-2.0.0 queued\r\n550 5.0.0 refused after all\r\n");
          continue;
        }
        if (fault_ == Fault::DropsAfterData) return;
        if (fault_ == Fault::RefusesData) {
          Say(fd, "554 5.7.1 Message rejected: sender not verified\r\n");
          continue;
        }
        return Silence(fd);
      } else if (line.starts_with("QUIT")) {
        return Say(fd, "221 bye\r\n");
      } else {
        Say(fd, "250 OK\r\n");
      }
    }
  }

  void Serve() {
    while (Wait(listen_)) {
      int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      ++connections_;
      Converse(fd);
      ::close(fd);
    }
  }

  Fault fault_;
  int listen_ = -1, port_ = 0;
  int stop_[2] = {-1, -1};
  std::atomic<int> connections_{0}, messages_{0};
  mutable std::mutex mu_;
  std::vector<std::string> commands_;
  std::thread thread_;
};

// A server that goes silent (after the connection, after EHLO, or before its answer to the
// message) ends the run with a failure once the wait for its answer runs out, never with a
// success; a message whose data went out is not sent once more over a new connection, where it
// could reach its recipient twice. The three runs wait side by side.
TEST(MailprobeSilentServer, AServerThatGoesSilentFailsTheRunAndAMessageSentIsNotSentAgain) {
  using Fault = ScriptedSmtpServer::Fault;
  std::vector<std::unique_ptr<ScriptedSmtpServer>> servers;
  std::vector<std::future<RunResult>> runs;
  for (Fault fault : {Fault::SilentAtGreeting, Fault::SilentAfterEhlo, Fault::SilentAfterData}) {
    servers.push_back(std::make_unique<ScriptedSmtpServer>(fault));
    runs.push_back(std::async(std::launch::async, [port = servers.back()->Port()] {
      return RunProgram(MAILPROBE_PATH, {"-address=127.0.0.1", "-port=" + std::to_string(port), "-username=p@example.com",
                                         "-password=pw", "-email=silent@example.org"},
                        {{"ZARNEXCLOUD_ENV_ENCRYPT_KEY_HEX", ""}});
    }));
  }
  for (size_t i = 0; i < runs.size(); ++i) {
    RunResult r = runs[i].get();
    EXPECT_EQ(r.status, 1) << i << ": " << r.err;
    // Which of the waits for the greeting (the connection's or the reply's) runs out first varies.
    const std::string message = LogMessage(r.err);
    EXPECT_TRUE(message.starts_with("Failed to send email: ") && message.ends_with(" (Timeout was reached)"))
        << i << ": " << message;
    EXPECT_GE(servers[i]->Connections(), 1) << i;
  }
  EXPECT_EQ(servers[2]->Messages(), 1);
  EXPECT_EQ(servers[2]->Connections(), 1);
}

// A message the server answers oddly (two reply lines whose codes disagree) or not at all (the
// connection closed after the data) is a failed run, and is not sent again over a new connection.
TEST(MailprobeScriptedServer, AnOddOrLostAnswerToTheMessageFailsTheRunAndIsNotSentAgain) {
  using Fault = ScriptedSmtpServer::Fault;
  for (Fault fault : {Fault::OddReplyToData, Fault::DropsAfterData}) {
    ScriptedSmtpServer server(fault);
    auto r = RunProgram(MAILPROBE_PATH, {"-address=127.0.0.1", "-port=" + std::to_string(server.Port()),
                                         "-username=p@example.com", "-password=pw", "-email=odd@example.org"},
                        {{"ZARNEXCLOUD_ENV_ENCRYPT_KEY_HEX", ""}});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(LogMessage(r.err).rfind("Failed to send email: ", 0), 0u) << r.err;
    EXPECT_EQ(server.Messages(), 1);
    EXPECT_EQ(server.Connections(), 1);
  }
}

// A message the server refuses once its data is in (a sender not verified, a policy) fails the run
// in the server's own words, as a refusal of the sender or a recipient does.
TEST(MailprobeScriptedServer, AMessageRefusedAfterItsDataIsNamedInTheServersWords) {
  ScriptedSmtpServer server(ScriptedSmtpServer::Fault::RefusesData);
  auto r = RunProgram(MAILPROBE_PATH, {"-address=127.0.0.1", "-port=" + std::to_string(server.Port()),
                                       "-username=p@example.com", "-password=secret-pw", "-email=odd@example.org"},
                      {{"ZARNEXCLOUD_ENV_ENCRYPT_KEY_HEX", ""}});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(LogMessage(r.err),
            "Failed to send email: the server refused the message: 554 5.7.1 Message rejected: sender not verified "
            "(Weird server reply)")
      << r.err;
  EXPECT_EQ(r.err.find("secret-pw"), std::string::npos) << r.err;
  EXPECT_EQ(server.Messages(), 1);
  EXPECT_EQ(server.Connections(), 1);
}

// A server on another host than this machine that offers no STARTTLS: the mail goes to it
// unencrypted, but its password never does. A server that offers only PLAIN and LOGIN is refused
// before the login; one that offers CRAM-MD5 gets the keyed digest; one with no AUTH takes the
// mail without a login. A server that offers STARTTLS and then refuses it is not spoken to
// unencrypted at all. The other host is an address of a network namespace of the test's own, on
// its loopback interface, where the SMTP sink and the refusing server listen.
TEST_F(MailprobeE2E, AServerElsewhereWithoutTLSNeverGetsThePasswordInTheClear) {
  const std::string host = "192.0.2.25";  // no loopback address: credentials ask for TLS
  const std::string password = "Secret pw 7";
  maildir_ = (std::filesystem::temp_directory_path() / ("zc-mailprobe-elsewhere-" + std::to_string(::getpid()))).string();
  std::filesystem::remove_all(maildir_);
  std::filesystem::create_directories(maildir_);
  struct Case {
    int port;
    int status;
    std::string message;
  } cases[] = {
      {2525, 1, "Failed to send email: smtp: the server offers neither STARTTLS nor CRAM-MD5, so its login would send "
                "the password unencrypted"},
      {2527, 0, "Email sent successfully!"},  // CRAM-MD5 offered beside PLAIN and LOGIN
      {2528, 0, "Email sent successfully!"},  // no AUTH offered
      {2529, 1, "Failed to send email: STARTTLS denied, code 454 (Requested SSL level failed)"},
  };
  std::unique_ptr<ScriptedSmtpServer> refusing;
  std::vector<std::string> rcpts;
  std::vector<RunResult> runs;
  // The namespace is this thread's alone; the sink and mailprobe, started from it, share it.
  std::thread elsewhere([&] {
    ASSERT_EQ(::unshare(CLONE_NEWNET), 0) << std::strerror(errno);
    ASSERT_EQ(std::system(("ip link set lo up && ip addr add " + host + "/32 dev lo").c_str()), 0);
    auto sink = zc::process::Start({.path = "/usr/bin/python3",
                                    .args = {ZC_SOURCE_DIR "/scripts/smtp_sink.py", "--host", host, "--port", "2525",
                                             "--cram-port", "2527", "--noauth-port", "2528", "--maildir", maildir_},
                                    .capture_stderr = true});
    ASSERT_TRUE(sink) << sink.error().Message();
    refusing = std::make_unique<ScriptedSmtpServer>(ScriptedSmtpServer::Fault::RefusesStartTls, host, 2529);
    for (int port : {2525, 2527, 2528}) {  // the sink's; the refusing server listens already
      ASSERT_TRUE(zc::testing::Eventually([&] {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(static_cast<uint16_t>(port));
        ::inet_pton(AF_INET, host.c_str(), &sa.sin_addr);
        bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
        ::close(fd);
        return up;
      })) << (*sink)->Stderr();
    }
    for (const auto& c : cases) {
      rcpts.push_back(Recipient("elsewhere"));
      runs.push_back(Probe({"-address=" + host, "-port=" + std::to_string(c.port), "-username=far@example.com",
                            "-password=" + password, "-email=" + rcpts.back()}));
    }
    (void)(*sink)->Kill();
    (*sink)->Wait();
  });
  elsewhere.join();
  ASSERT_EQ(runs.size(), std::size(cases));
  for (size_t i = 0; i < runs.size(); ++i) {
    EXPECT_EQ(runs[i].status, cases[i].status) << cases[i].port << ": " << runs[i].err;
    EXPECT_EQ(LogMessage(runs[i].err), cases[i].message) << cases[i].port;
  }
  EXPECT_TRUE(Received(rcpts[0]).empty());
  auto cram = Received(rcpts[1]);
  EXPECT_EQ(cram["tls"], "False");
  EXPECT_EQ(cram["auth_mechanism"], "CRAM-MD5");
  EXPECT_EQ(cram["auth_password"], "");
  EXPECT_EQ(cram["cram_digest"], HexHmacMD5(password, cram["cram_challenge"]));
  auto none = Received(rcpts[2]);
  EXPECT_EQ(none["tls"], "False");
  EXPECT_EQ(none["auth_login"], "");
  EXPECT_EQ(none["mail_from"], "far@example.com");
  EXPECT_EQ(none["body"], "Local cloud SMTP server configuration is correct.");
  ASSERT_TRUE(refusing);
  EXPECT_EQ(refusing->Connections(), 1);
  auto commands = refusing->Commands();
  ASSERT_GE(commands.size(), 2u);
  EXPECT_EQ(commands[0], "EHLO localhost");
  EXPECT_EQ(commands[1], "STARTTLS");
  for (const auto& c : commands) EXPECT_FALSE(c.starts_with("AUTH") || c.starts_with("MAIL")) << c;
  std::filesystem::remove_all(maildir_);
}

TEST(MailprobeCommandLine, HelpAndMalformedFlags) {
  const std::string help_lines =
      "    SMTP server address\n    Email address\n    Language code\n    User password\n    SMTP server port\n    User name\n";
  for (std::string flag : {"-h", "-help", "--help"}) {
    auto r = RunProgram(MAILPROBE_PATH, {flag});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, std::string("Custom help ") + MAILPROBE_PATH + ":\n" + help_lines);
  }
  struct Case {
    std::vector<std::string> args;
    std::string first_line;
  } cases[] = {
      {{"-nosuch=1"}, "flag provided but not defined: -nosuch"},
      {{"-port=abc"}, "invalid value \"abc\" for flag -port: parse error"},
      {{"-port", "99999999999999999999"}, "invalid value \"99999999999999999999\" for flag -port: value out of range"},
      {{"-address"}, "flag needs an argument: -address"},
      // A password with a blank left out of quotes: the flags after it would go unread and the
      // test mail to the default recipient. The argument is not shown: it may be half a password.
      {{"-password=pa", "ss", "-email=ops@corp.test"},
       "unexpected argument 2: every value is a flag (-name=value), one with blanks in quotes"},
      {{"-lang=russian", "--", "-email=ops@corp.test"},
       "unexpected argument 3: every value is a flag (-name=value), one with blanks in quotes"},
  };
  for (const auto& c : cases) {
    auto r = RunProgram(MAILPROBE_PATH, c.args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, c.first_line + "\nCustom help " + MAILPROBE_PATH + ":\n" + help_lines);
  }
}

}  // namespace
}  // namespace zc::mailprobe
