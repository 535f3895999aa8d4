// TLS over a connection (OpenSSL), for agents that connect to the tunnel server with TLS: the
// server's side after accept, and the client's side for peers of the tests. Reads and writes may
// run in two threads at once, as a multiplexer's receive and send threads do; the deadlines and
// the closing are the wrapped connection's.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "cloud/zarnexrp/util/wrapped_conn.h"
#include "common/error.h"
#include "common/netconn/netconn.h"

namespace zc::zrp::util {

// A certificate and its key, ready for the handshakes of accepted connections.
class TLSServerConfig {
 public:
  // Loads the PEM certificate (chain) and key files: "parse certificate error: <cause>" when
  // they do not load or do not match. Protocol versions and ciphers are OpenSSL's defaults (TLS
  // 1.2 at least).
  static Result<std::shared_ptr<TLSServerConfig>> Load(const std::string& cert_file, const std::string& key_file);
  ~TLSServerConfig();
  void* Context() const { return ctx_; }

 private:
  explicit TLSServerConfig(void* ctx) : ctx_(ctx) {}
  void* ctx_;  // SSL_CTX
};

class TLSConn final : public WrappedConn {
 public:
  // The server's side: the handshake runs within the deadline (then the deadline is cleared).
  static Result<std::shared_ptr<TLSConn>> Server(netconn::ConnPtr conn, const TLSServerConfig& cfg,
                                                 netconn::Deadline handshake_deadline);
  // The client's side, trusting any certificate (for tests' peers only).
  static Result<std::shared_ptr<TLSConn>> InsecureClient(netconn::ConnPtr conn);
  ~TLSConn() override;

  using Conn::Write;
  Result<size_t> Read(char* buf, size_t n) override;
  Error Write(std::string_view data, size_t* written) override;

 private:
  TLSConn(netconn::ConnPtr conn, void* ssl);
  Error Handshake();
  // Sends what OpenSSL has written into its output buffer; mu_ held on entry, released while
  // the bytes are written (send_mu_ keeps them in order).
  Error Flush(std::unique_lock<std::mutex>& lk);

  void* ssl_;  // SSL, with memory buffers on both sides
  std::mutex mu_;       // the SSL object
  std::mutex send_mu_;  // writes to conn_
  std::mutex recv_mu_;  // reads from conn_
};

}  // namespace zc::zrp::util
