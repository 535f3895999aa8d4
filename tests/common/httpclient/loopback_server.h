// A small HTTP/1.1 server on 127.0.0.1 for tests of outgoing HTTP: runs a zc::http::Handler for
// each request (one thread per connection, keep-alive honoured) and records nothing itself.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "common/http/http.h"

namespace zc::testing {

class LoopbackPeer {
 public:
  explicit LoopbackPeer(http::Handler handler);
  ~LoopbackPeer();
  LoopbackPeer(const LoopbackPeer&) = delete;
  LoopbackPeer& operator=(const LoopbackPeer&) = delete;

  uint16_t Port() const;
  // "http://127.0.0.1:<port>"
  std::string URL() const;
  // Connections accepted so far.
  int Accepted() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zc::testing
