// A site's HTTP/2 server that answers its first connections with frames a test writes: each of
// them reads the client's preface and frames until a request's head (or as much of its body as it
// waits for) has come, sends its SETTINGS
// and the test's frames for that request, and then ends its side of the connection or keeps it
// until the client ends it. Its later connections are piped to a real site when one is given.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/netconn/netconn.h"

namespace zc::zrp::testing {

inline std::string H2Frame(uint8_t type, uint8_t flags, uint32_t stream, std::string_view payload) {
  std::string f;
  const size_t n = payload.size();
  f += static_cast<char>((n >> 16) & 0xff);
  f += static_cast<char>((n >> 8) & 0xff);
  f += static_cast<char>(n & 0xff);
  f += static_cast<char>(type);
  f += static_cast<char>(flags);
  for (int shift = 24; shift >= 0; shift -= 8) f += static_cast<char>((stream >> shift) & 0xff);
  f += payload;
  return f;
}

inline std::string H2Word(uint32_t v) {
  std::string w;
  for (int shift = 24; shift >= 0; shift -= 8) w += static_cast<char>((v >> shift) & 0xff);
  return w;
}

// GOAWAY naming the last stream the sender may have taken, with the code.
inline std::string H2GoAway(uint32_t last, uint32_t code = 0) { return H2Frame(7, 0, 0, H2Word(last) + H2Word(code)); }
// RST_STREAM with the code (7: REFUSED_STREAM).
inline std::string H2Reset(uint32_t stream, uint32_t code) { return H2Frame(3, 0, stream, H2Word(code)); }

class ScriptedH2Site {
 public:
  struct Script {
    // The frames sent once the request of the given stream id has its head.
    std::function<std::string(uint32_t stream)> frames;
    // Whether the connection ends after them (else it stays until the client ends it).
    bool end = true;
    // Whether its SETTINGS go as soon as the client's preface has come, for a client that waits
    // for them before it sends a request (a gRPC channel's dial).
    bool settings_first = false;
    // When not 0: the request's body bytes read before the frames go, with a window its SETTINGS
    // and a WINDOW_UPDATE open wide enough for them to come.
    size_t after_body = 0;
  };

  explicit ScriptedH2Site(std::vector<Script> scripts, int pass_to = 0)
      : scripts_(std::move(scripts)), pass_to_(pass_to) {
    auto ln = netconn::Listener::Listen("127.0.0.1", 0);
    EXPECT_TRUE(ln);
    ln_ = std::move(*ln);
    accept_ = std::thread([this] {
      for (size_t i = 0;; ++i) {
        auto c = ln_->Accept();
        if (!c) return;
        std::lock_guard lk(mu_);
        conns_.push_back(*c);
        ++connections_;
        tasks_.emplace_back([this, c = *c, i] { Serve(c, i); });
      }
    });
  }
  ~ScriptedH2Site() {
    ln_->Close();
    accept_.join();
    std::vector<std::thread> tasks;
    {
      std::lock_guard lk(mu_);
      for (auto& c : conns_) (void)c->Close();
      tasks.swap(tasks_);
    }
    for (auto& t : tasks) t.join();
  }
  int Port() const { return ln_->Port(); }
  // The connections taken so far, and the requests' heads the scripted ones saw.
  int Connections() const { return connections_; }
  int Heads() const { return heads_; }

 private:
  static bool ReadFull(netconn::Conn& c, char* dst, size_t n) {
    for (size_t got = 0; got < n;) {
      auto k = c.Read(dst + got, n - got);
      if (!k || *k == 0) return false;
      got += *k;
    }
    return true;
  }

  void Serve(const std::shared_ptr<netconn::TCPConn>& c, size_t i) {
    if (i >= scripts_.size()) return Pipe(c);
    std::string preface(24, '\0');
    if (!ReadFull(*c, preface.data(), preface.size())) return;
    const Script& script = scripts_[i];
    // SETTINGS_INITIAL_WINDOW_SIZE (4) and the connection's own window, when the body is awaited.
    const uint32_t window = 16 << 20;
    const std::string settings =
        script.after_body == 0
            ? H2Frame(4, 0, 0, "")
            : H2Frame(4, 0, 0, std::string("\0\x04", 2) + H2Word(window)) + H2Frame(8, 0, 0, H2Word(window - 65535));
    if (script.settings_first && c->Write(settings)) return;
    uint32_t head_stream = 0;
    size_t body = 0;
    for (;;) {
      char hd[9];
      if (!ReadFull(*c, hd, sizeof hd)) return;
      const size_t n = (size_t(uint8_t(hd[0])) << 16) | (size_t(uint8_t(hd[1])) << 8) | uint8_t(hd[2]);
      const uint32_t stream = ((uint32_t(uint8_t(hd[5])) << 24) | (uint32_t(uint8_t(hd[6])) << 16) |
                               (uint32_t(uint8_t(hd[7])) << 8) | uint8_t(hd[8])) & 0x7fffffff;
      std::string payload(n, '\0');
      if (n > 0 && !ReadFull(*c, payload.data(), n)) return;
      if (head_stream != 0) {
        if (hd[3] == 0 && stream == head_stream) body += n;  // DATA
        if (body < script.after_body) continue;
        if (c->Write(script.frames(head_stream))) return;
        break;
      }
      if (hd[3] != 1) continue;  // not HEADERS
      ++heads_;
      if (script.after_body > 0) {
        head_stream = stream;
        if (!script.settings_first && c->Write(settings)) return;
        continue;
      }
      if (c->Write((script.settings_first ? "" : settings) + script.frames(stream))) return;
      break;
    }
    // An end is a server's orderly close: its frames go out whole, then what the client still sends
    // is read until the client ends too (closed with the client's frames unread, the connection
    // would be reset, and a reset may throw away the frames not yet delivered).
    if (script.end) {
      (void)c->CloseWrite();
      (void)c->SetReadDeadline(netconn::Clock::now() + std::chrono::seconds(10));
    }
    char buf[4096];
    for (;;) {
      auto n = c->Read(buf, sizeof buf);
      if (!n || *n == 0) break;
    }
    (void)c->Close();
  }

  void Pipe(const std::shared_ptr<netconn::TCPConn>& c) {
    if (pass_to_ == 0) return (void)c->Close();
    auto site = netconn::DialTCP("127.0.0.1", pass_to_);
    if (!site) return (void)c->Close();
    {
      std::lock_guard lk(mu_);
      conns_.push_back(*site);
    }
    auto copy = [](netconn::TCPConn& from, netconn::TCPConn& to) {
      char buf[16 << 10];
      for (;;) {
        auto n = from.Read(buf, sizeof buf);
        if (!n || *n == 0 || to.Write(std::string_view(buf, *n))) break;
      }
      (void)from.Close();
      (void)to.Close();
    };
    std::thread back([&] { copy(**site, *c); });
    copy(*c, **site);
    back.join();
  }

  std::vector<Script> scripts_;
  int pass_to_;
  std::unique_ptr<netconn::Listener> ln_;
  std::thread accept_;
  std::mutex mu_;
  std::vector<std::shared_ptr<netconn::TCPConn>> conns_;
  std::vector<std::thread> tasks_;
  std::atomic<int> connections_{0}, heads_{0};
};

}  // namespace zc::zrp::testing
