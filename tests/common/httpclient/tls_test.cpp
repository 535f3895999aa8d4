// The TLS rules of the libcurl clients against a TLS server on loopback: the trusted CAs come
// from CURL_CA_BUNDLE or SSL_CERT_FILE, and nothing below TLS 1.2 is accepted even where the
// OpenSSL configuration would allow it.
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/curltls/curltls.h"
#include "common/httpclient/client.h"
#include "support/system.h"

namespace zc::httpclient {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A self-signed certificate for 127.0.0.1 and its key, made once per test process.
struct Certificate {
  fs::path dir, cert, key;
  Certificate() {
    dir = fs::temp_directory_path() / ("zc-tls-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    cert = dir / "cert.pem";
    key = dir / "key.pem";
    std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 "
                      "-addext subjectAltName=IP:127.0.0.1 -keyout '" + key.string() + "' -out '" +
                      cert.string() + "' >/dev/null 2>&1";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << "openssl could not make a certificate";
  }
  ~Certificate() { fs::remove_all(dir); }
};

const Certificate& Cert() {
  static Certificate c;
  return c;
}

// An HTTPS server on loopback that speaks only the TLS versions given and answers "ok".
class TLSServer {
 public:
  TLSServer(int min_version, int max_version) {
    // OpenSSL writes with write(2): a client that gave up on the handshake must not end the test.
    ::signal(SIGPIPE, SIG_IGN);
    ctx_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_set_min_proto_version(ctx_, min_version);
    SSL_CTX_set_max_proto_version(ctx_, max_version);
    SSL_CTX_set_cipher_list(ctx_, "DEFAULT@SECLEVEL=0");
    SSL_CTX_use_certificate_file(ctx_, Cert().cert.c_str(), SSL_FILETYPE_PEM);
    SSL_CTX_use_PrivateKey_file(ctx_, Cert().key.c_str(), SSL_FILETYPE_PEM);
    std::tie(fd_, port_) = zc::testing::ListenLoopback();
    thread_ = std::thread([this] { Serve(); });
  }
  ~TLSServer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
    SSL_CTX_free(ctx_);
  }
  std::string URL() const { return "https://127.0.0.1:" + std::to_string(port_) + "/"; }
  // The versions of the handshakes that succeeded ("TLSv1.1", "TLSv1.3", ...).
  std::vector<std::string> Handshakes() {
    std::lock_guard lock(mu_);
    return handshakes_;
  }

 private:
  void Serve() {
    while (!stop_) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      SSL* ssl = SSL_new(ctx_);
      SSL_set_fd(ssl, c);
      if (SSL_accept(ssl) == 1) {
        {
          std::lock_guard lock(mu_);
          handshakes_.push_back(SSL_get_version(ssl));
        }
        std::string req;
        char buf[4096];
        while (req.find("\r\n\r\n") == std::string::npos) {
          int n = SSL_read(ssl, buf, sizeof buf);
          if (n <= 0) break;
          req.append(buf, static_cast<size_t>(n));
        }
        const std::string resp = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
        SSL_write(ssl, resp.data(), static_cast<int>(resp.size()));
        SSL_shutdown(ssl);
      }
      SSL_free(ssl);
      ::close(c);
    }
  }

  SSL_CTX* ctx_ = nullptr;
  int fd_ = -1, port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> handshakes_;
};

Result<Response> Get(const std::string& url) {
  Request r;
  r.url = url;
  return Client({.timeout = 10s}).Do(r);
}

void SetEnv(const char* key, const std::string& value) {
  if (value.empty()) {
    ::unsetenv(key);
  } else {
    ::setenv(key, value.c_str(), 1);
  }
}

TEST(HTTPClientTLS, TrustsTheCertificateAuthoritiesOfTheEnvironment) {
  TLSServer server(TLS1_2_VERSION, TLS1_3_VERSION);
  const std::string cert = Cert().cert.string();
  struct Case {
    std::string curl_ca_bundle, ssl_cert_file;
    bool trusted;
  } cases[] = {
      {"", "", false},                           // the system's roots do not know it
      {"", cert, true},                          // SSL_CERT_FILE, as the Redis and NATS clients
      {cert, "/nonexistent/ca.pem", true},       // CURL_CA_BUNDLE first
      {"/nonexistent/ca.pem", cert, false},      // ... also when it names nothing usable
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.curl_ca_bundle + " | " + c.ssl_cert_file);
    SetEnv("CURL_CA_BUNDLE", c.curl_ca_bundle);
    SetEnv("SSL_CERT_FILE", c.ssl_cert_file);
    auto resp = Get(server.URL());
    EXPECT_EQ(static_cast<bool>(resp), c.trusted) << (resp ? "" : resp.error().Message());
    if (resp) EXPECT_EQ(resp->body, "ok");
  }
  ::unsetenv("CURL_CA_BUNDLE");
  ::unsetenv("SSL_CERT_FILE");
}

// Under a permissive OpenSSL configuration (TLS 1.0 and 1.1 allowed for every client and server
// of the process) a TLS 1.1 server is still refused. OPENSSL_CONF must be set before OpenSSL
// starts, so the test runs itself again in a process of its own with the configuration set.
TEST(HTTPClientTLS, NothingBelowTLS12EvenWhereOpenSSLAllowsIt) {
  if (std::getenv("ZC_TLS_FLOOR_CHILD") == nullptr) {
    auto conf = Cert().dir / "permissive.cnf";
    std::ofstream(conf) << "openssl_conf = default_conf\n[default_conf]\nssl_conf = ssl_sect\n[ssl_sect]\n"
                           "system_default = system_default_sect\n[system_default_sect]\nMinProtocol = TLSv1\n"
                           "CipherString = DEFAULT@SECLEVEL=0\n";
    std::string cmd = "ZC_TLS_FLOOR_CHILD=1 OPENSSL_CONF='" + conf.string() + "' /proc/" +
                      std::to_string(::getpid()) + "/exe --gtest_filter=HTTPClientTLS.NothingBelowTLS12EvenWhereOpenSSLAllowsIt 2>&1";
    auto child = zc::testing::RunShell(cmd);
    EXPECT_EQ(child.status, 0) << child.out;
    EXPECT_NE(child.out.find("[  PASSED  ] 1 test."), std::string::npos) << child.out;
    return;
  }
  ::unsetenv("CURL_CA_BUNDLE");
  ::setenv("SSL_CERT_FILE", Cert().cert.c_str(), 1);
  TLSServer modern(TLS1_2_VERSION, TLS1_3_VERSION);
  TLSServer old(TLS1_VERSION, TLS1_1_VERSION);
  auto ok = Get(modern.URL());
  ASSERT_TRUE(ok) << ok.error().Message();
  auto refused = Get(old.URL());
  ASSERT_FALSE(refused) << "a TLS 1.1 server was accepted";
  EXPECT_TRUE(old.Handshakes().empty());

  // The same holds for a bare libcurl handle with the shared rules (mailprobe's way).
  CURL* h = curl_easy_init();
  curl_easy_setopt(h, CURLOPT_URL, old.URL().c_str());
  curl_easy_setopt(h, CURLOPT_TIMEOUT, 10L);
  ASSERT_EQ(curltls::Apply(h), CURLE_OK);
  EXPECT_NE(curl_easy_perform(h), CURLE_OK);
  curl_easy_cleanup(h);
  EXPECT_TRUE(old.Handshakes().empty());
}

}  // namespace
}  // namespace zc::httpclient
