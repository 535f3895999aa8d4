// A connection that hands closing, addresses and deadlines to the one it wraps; the connections
// built on it (byte counting, idle limits, TLS) change reading and writing.
#pragma once

#include <optional>
#include <utility>

#include "common/netconn/netconn.h"

namespace zc::zrp::util {

class WrappedConn : public netconn::Conn {
 public:
  explicit WrappedConn(netconn::ConnPtr conn) : conn_(std::move(conn)) {}
  Error Close() override { return conn_->Close(); }
  bool PeerEnded() const override { return conn_->PeerEnded(); }
  std::optional<netconn::Addr> LocalAddr() const override { return conn_->LocalAddr(); }
  std::optional<netconn::Addr> RemoteAddr() const override { return conn_->RemoteAddr(); }
  Error SetDeadline(netconn::Deadline t) override { return conn_->SetDeadline(t); }
  Error SetReadDeadline(netconn::Deadline t) override { return conn_->SetReadDeadline(t); }
  Error SetWriteDeadline(netconn::Deadline t) override { return conn_->SetWriteDeadline(t); }

 protected:
  netconn::ConnPtr conn_;
};

}  // namespace zc::zrp::util
