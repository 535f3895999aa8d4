// A connection for the tunnel server's fuzz targets: its reads give the input (in pieces of at
// most 997 bytes, so that readers meet split input), then the end; its writes go nowhere.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>

#include "common/netconn/netconn.h"

namespace zc::zrp::fuzz {

class BytesConn final : public netconn::Conn {
 public:
  explicit BytesConn(std::string data) : data_(std::move(data)) {}
  using Conn::Write;
  Result<size_t> Read(char* buf, size_t n) override {
    if (closed_) return Fail(NewError("closed"));
    size_t k = std::min({n, data_.size() - off_, size_t{997}});
    std::memcpy(buf, data_.data() + off_, k);
    off_ += k;
    return k;
  }
  Error Write(std::string_view d, size_t* w) override {
    if (w) *w = d.size();
    return {};
  }
  Error Close() override {
    closed_ = true;
    return {};
  }
  std::optional<netconn::Addr> LocalAddr() const override { return std::nullopt; }
  std::optional<netconn::Addr> RemoteAddr() const override { return std::nullopt; }
  Error SetDeadline(netconn::Deadline) override { return {}; }
  Error SetReadDeadline(netconn::Deadline) override { return {}; }
  Error SetWriteDeadline(netconn::Deadline) override { return {}; }

 private:
  std::string data_;
  size_t off_ = 0;
  std::atomic<bool> closed_{false};
};

}  // namespace zc::zrp::fuzz
