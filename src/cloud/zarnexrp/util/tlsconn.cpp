/*
 * Runs OpenSSL between two memory buffers and moves the bytes to and from the wrapped connection
 * itself. What conn_ delivers is put into SSL's read buffer and the handshake or read step is
 * tried again; the records those steps and SSL_write produce leave through Flush. mu_ guards the
 * SSL object and is given up around network waits, so a Read that waits for the peer does not hold
 * up a Write. Both factories finish the handshake before they hand the connection out.
 */
#include "cloud/zarnexrp/util/tlsconn.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

namespace zc::zrp::util {

namespace {

// Empties the calling thread's OpenSSL error queue, oldest entry first, joined as "a; b". The
// queue belongs to the thread, so this must run on the thread whose call failed, before its next
// ERR_clear_error.
std::string SSLErrors() {
  std::string out;
  while (unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!out.empty()) out += "; ";
    out += buf;
  }
  return out.empty() ? "unknown TLS error" : out;
}

SSL* S(void* p) { return static_cast<SSL*>(p); }

}  // namespace

Result<std::shared_ptr<TLSServerConfig>> TLSServerConfig::Load(const std::string& cert_file, const std::string& key_file) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (ctx == nullptr) return Fail(Errorf("parse certificate error: {}", SSLErrors()));
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  if (SSL_CTX_use_certificate_chain_file(ctx, cert_file.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx, key_file.c_str(), SSL_FILETYPE_PEM) != 1 || SSL_CTX_check_private_key(ctx) != 1) {
    std::string why = SSLErrors();
    SSL_CTX_free(ctx);
    return Fail(Errorf("parse certificate error: {}", why));
  }
  return std::shared_ptr<TLSServerConfig>(new TLSServerConfig(ctx));
}

TLSServerConfig::~TLSServerConfig() { SSL_CTX_free(static_cast<SSL_CTX*>(ctx_)); }

TLSConn::TLSConn(netconn::ConnPtr conn, void* ssl) : WrappedConn(std::move(conn)), ssl_(ssl) {
  // SSL takes ownership of both buffers, so SSL_free in the destructor frees them too. An empty
  // memory buffer reads as "try again", which is what surfaces as SSL_ERROR_WANT_READ in the loops
  // below.
  SSL_set_bio(S(ssl_), BIO_new(BIO_s_mem()), BIO_new(BIO_s_mem()));
}

TLSConn::~TLSConn() { SSL_free(S(ssl_)); }

Result<std::shared_ptr<TLSConn>> TLSConn::Server(netconn::ConnPtr conn, const TLSServerConfig& cfg,
                                                 netconn::Deadline handshake_deadline) {
  SSL* ssl = SSL_new(static_cast<SSL_CTX*>(cfg.Context()));
  if (ssl == nullptr) return Fail(Errorf("tls: {}", SSLErrors()));
  // From here c owns ssl: a failed handshake frees it when c goes.
  std::shared_ptr<TLSConn> c(new TLSConn(std::move(conn), ssl));
  SSL_set_accept_state(ssl);
  (void)c->conn_->SetDeadline(handshake_deadline);
  Error err = c->Handshake();
  (void)c->conn_->SetDeadline(netconn::kNoDeadline);
  if (err) return Fail(err);
  return c;
}

Result<std::shared_ptr<TLSConn>> TLSConn::InsecureClient(netconn::ConnPtr conn) {
  static SSL_CTX* ctx = [] {
    SSL_CTX* c = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_verify(c, SSL_VERIFY_NONE, nullptr);
    return c;
  }();
  SSL* ssl = SSL_new(ctx);
  if (ssl == nullptr) return Fail(Errorf("tls: {}", SSLErrors()));
  std::shared_ptr<TLSConn> c(new TLSConn(std::move(conn), ssl));
  SSL_set_connect_state(ssl);
  if (auto err = c->Handshake(); err) return Fail(err);
  return c;
}

Error TLSConn::Flush(std::unique_lock<std::mutex>& lk) {
  BIO* out = SSL_get_wbio(S(ssl_));
  std::string pending;
  char buf[16384];
  int n;
  while ((n = BIO_read(out, buf, sizeof buf)) > 0) pending.append(buf, static_cast<size_t>(n));
  if (pending.empty()) return {};
  // Taken before the SSL lock is given back, so that records leave in the order they were made.
  std::unique_lock send(send_mu_);
  lk.unlock();
  Error err = conn_->Write(pending, nullptr);
  // Given back before mu_ is taken again: another thread may hold mu_ while it waits for send_mu_,
  // and holding both in the other order would deadlock.
  send.unlock();
  lk.lock();
  return err;
}

Error TLSConn::Handshake() {
  std::unique_lock lk(mu_);
  for (;;) {
    ERR_clear_error();
    int r = SSL_do_handshake(S(ssl_));
    // Sent whatever the result was: the peer answers only once it has our records, and the last
    // step may succeed with records still to send.
    if (auto err = Flush(lk); err) return Errorf("tls handshake: {}", err);
    if (r == 1) return {};
    int e = SSL_get_error(S(ssl_), r);
    if (e != SSL_ERROR_WANT_READ) return Errorf("tls handshake: {}", SSLErrors());
    char buf[16384];
    lk.unlock();
    auto got = conn_->Read(buf, sizeof buf);
    lk.lock();
    if (!got) return Errorf("tls handshake: {}", got.error());
    if (*got == 0) return NewError("tls handshake: EOF");
    BIO_write(SSL_get_rbio(S(ssl_)), buf, static_cast<int>(*got));
  }
}

Result<size_t> TLSConn::Read(char* out, size_t n) {
  if (n == 0) return size_t{0};
  // Held for the whole call, so that two readers cannot feed pieces of the incoming stream to SSL
  // out of order.
  std::lock_guard reading(recv_mu_);
  std::unique_lock lk(mu_);
  for (;;) {
    ERR_clear_error();
    int r = SSL_read(S(ssl_), out, static_cast<int>(std::min<size_t>(n, 1 << 30)));
    // Asked before Flush gives up mu_, since a Write in another thread could change the state this
    // looks at.
    int e = r > 0 ? SSL_ERROR_NONE : SSL_get_error(S(ssl_), r);
    // A read may have made records to send (alerts, key updates).
    if (auto err = Flush(lk); err && r <= 0) return Fail(err);
    if (r > 0) return static_cast<size_t>(r);
    if (e == SSL_ERROR_ZERO_RETURN) return size_t{0};
    if (e != SSL_ERROR_WANT_READ) return Fail(Errorf("tls read: {}", SSLErrors()));
    char buf[16384];
    lk.unlock();
    auto got = conn_->Read(buf, sizeof buf);
    lk.lock();
    if (!got) return Fail(got.error());
    if (*got == 0) return size_t{0};
    BIO_write(SSL_get_rbio(S(ssl_)), buf, static_cast<int>(*got));
  }
}

Error TLSConn::Write(std::string_view data, size_t* written) {
  if (written) *written = 0;
  std::unique_lock lk(mu_);
  while (!data.empty()) {
    ERR_clear_error();
    // SSL_write takes an int length, so data goes in pieces of at most 1 MiB: 2.5 MiB makes three.
    // Each is flushed before the next, and only flushed pieces count in *written.
    int r = SSL_write(S(ssl_), data.data(), static_cast<int>(std::min<size_t>(data.size(), 1 << 20)));
    if (r <= 0) return Errorf("tls write: {}", SSLErrors());
    if (auto err = Flush(lk); err) return err;
    if (written) *written += static_cast<size_t>(r);
    data.remove_prefix(static_cast<size_t>(r));
  }
  return {};
}

}  // namespace zc::zrp::util
