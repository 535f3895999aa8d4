// A site's HTTP/2 server that answers its first connections with frames a test writes: each of
// them reads the client's preface and frames until a request's head (or as much of its body as it
// waits for) has come, sends its SETTINGS
// and the test's frames for that request, and then ends its side of the connection or keeps it
// until the client ends it. Its later connections are piped to a real site when one is given.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/io/io.h"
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

  void Serve(const std::shared_ptr<netconn::TCPConn>& c, size_t i) {
    if (i >= scripts_.size()) return Pipe(c);
    std::string preface(24, '\0');
    if (io::ReadFull(*c, preface.data(), preface.size())) return;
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
      if (io::ReadFull(*c, hd, sizeof hd)) return;
      const size_t n = (size_t(uint8_t(hd[0])) << 16) | (size_t(uint8_t(hd[1])) << 8) | uint8_t(hd[2]);
      const uint32_t stream = ((uint32_t(uint8_t(hd[5])) << 24) | (uint32_t(uint8_t(hd[6])) << 16) |
                               (uint32_t(uint8_t(hd[7])) << 8) | uint8_t(hd[8])) & 0x7fffffff;
      std::string payload(n, '\0');
      if (n > 0 && io::ReadFull(*c, payload.data(), n)) return;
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

// A site's HTTP/2 server whose answers a test sends frame by frame, on the first connection it
// takes: it tells which streams the client opened and reset, acknowledges SETTINGS and PINGs,
// and sends bodies within the windows the client gives (also on a stream the client has reset,
// as a server does that has not yet learnt of the reset).
class ManualH2Site {
 public:
  ManualH2Site() {
    auto ln = netconn::Listener::Listen("127.0.0.1", 0);
    EXPECT_TRUE(ln);
    ln_ = std::move(*ln);
    accept_ = std::thread([this] {
      auto c = ln_->Accept();
      if (!c) return;
      {
        std::lock_guard lk(mu_);
        conn_ = *c;
      }
      Read(**c);
    });
  }
  ~ManualH2Site() {
    Close();
    accept_.join();
  }
  int Port() const { return ln_->Port(); }
  // Ends its connection (before the agent that carries it goes, whose copy waits for its end).
  void Close() {
    ln_->Close();
    std::lock_guard lk(mu_);
    if (conn_) (void)conn_->Close();
    done_ = true;
    cv_.notify_all();
  }

  // The id of the n-th stream the client opened (from 0), once it has.
  uint32_t Opened(size_t n) {
    std::unique_lock lk(mu_);
    EXPECT_TRUE(cv_.wait_for(lk, std::chrono::seconds(10), [&] { return opened_.size() > n || done_; }));
    return opened_.size() > n ? opened_[n] : 0;
  }
  // Whether the client reset the stream (waiting for it a while).
  bool WaitReset(uint32_t id) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, std::chrono::seconds(10), [&] { return reset_.contains(id) || done_; }) &&
           reset_.contains(id);
  }
  // A head or trailers of literal fields.
  void Fields(uint32_t id, const std::vector<std::pair<std::string, std::string>>& fields, bool end) {
    std::string block;
    for (const auto& [n, v] : fields) block += std::string(1, '\0') + Int7(n.size()) + n + Int7(v.size()) + v;
    Write(H2Frame(1, 0x4 | (end ? 0x1 : 0), id, block));
  }
  // Body bytes as DATA frames, each sent once the client's windows take it.
  void Data(uint32_t id, std::string_view body) {
    while (!body.empty()) {
      size_t k = std::min<size_t>(body.size(), 16 << 10);
      {
        std::unique_lock lk(mu_);
        cv_.wait(lk, [&] { return done_ || (conn_credit_ > 0 && Credit(id) > 0); });
        if (done_) return;
        k = std::min<size_t>({k, static_cast<size_t>(conn_credit_), static_cast<size_t>(Credit(id))});
        conn_credit_ -= static_cast<int64_t>(k);
        credit_[id] -= static_cast<int64_t>(k);
      }
      Write(H2Frame(0, 0, id, body.substr(0, k)));
      body.remove_prefix(k);
    }
  }

 private:
  static std::string Int7(size_t v) {  // HPACK's integer of a 7-bit prefix
    if (v < 127) return std::string(1, static_cast<char>(v));
    std::string out(1, '\x7f');
    for (v -= 127; v >= 128; v >>= 7) out += static_cast<char>((v & 0x7F) | 0x80);
    return out + static_cast<char>(v);
  }
  int64_t Credit(uint32_t id) {  // under mu_
    auto [it, fresh] = credit_.try_emplace(id, initial_);
    return it->second;
  }
  void Write(std::string_view bytes) {
    std::shared_ptr<netconn::TCPConn> c;
    {
      std::lock_guard lk(mu_);
      c = conn_;
    }
    std::lock_guard lk(write_mu_);
    if (c) (void)c->Write(bytes);
  }
  void Read(netconn::TCPConn& c) {
    std::string preface(24, '\0');
    if (!io::ReadFull(c, preface.data(), preface.size())) {
      Write(H2Frame(4, 0, 0, ""));
      for (;;) {
        char hd[9];
        if (io::ReadFull(c, hd, sizeof hd)) break;
        const size_t n = (size_t(uint8_t(hd[0])) << 16) | (size_t(uint8_t(hd[1])) << 8) | uint8_t(hd[2]);
        const uint8_t type = uint8_t(hd[3]), flags = uint8_t(hd[4]);
        const uint32_t id = ((uint32_t(uint8_t(hd[5])) << 24) | (uint32_t(uint8_t(hd[6])) << 16) |
                             (uint32_t(uint8_t(hd[7])) << 8) | uint8_t(hd[8])) & 0x7fffffff;
        std::string payload(n, '\0');
        if (n > 0 && io::ReadFull(c, payload.data(), n)) break;
        auto word = [&](size_t at) {
          return ((uint32_t(uint8_t(payload[at])) << 24) | (uint32_t(uint8_t(payload[at + 1])) << 16) |
                  (uint32_t(uint8_t(payload[at + 2])) << 8) | uint8_t(payload[at + 3])) & 0x7fffffff;
        };
        std::string reply;
        std::unique_lock lk(mu_);
        if (type == 1) {
          opened_.push_back(id);
        } else if (type == 3) {
          reset_.insert(id);
        } else if (type == 8 && n == 4) {
          if (id == 0) {
            conn_credit_ += word(0);
          } else {
            credit_[id] = Credit(id) + word(0);
          }
        } else if (type == 4 && (flags & 1) == 0) {
          for (size_t at = 0; at + 6 <= n; at += 6) {
            if (payload[at] == 0 && payload[at + 1] == 4) {
              const int64_t next = word(at + 2);
              for (auto& [sid, credit] : credit_) credit += next - initial_;
              initial_ = next;
            }
          }
          reply = H2Frame(4, 1, 0, "");
        } else if (type == 6 && (flags & 1) == 0) {
          reply = H2Frame(6, 1, 0, payload);
        }
        cv_.notify_all();
        lk.unlock();
        if (!reply.empty()) Write(reply);
      }
    }
    std::lock_guard lk(mu_);
    done_ = true;
    cv_.notify_all();
  }

  std::unique_ptr<netconn::Listener> ln_;
  std::thread accept_;
  std::mutex mu_, write_mu_;
  std::condition_variable cv_;
  std::shared_ptr<netconn::TCPConn> conn_;
  std::vector<uint32_t> opened_;
  std::set<uint32_t> reset_;
  std::map<uint32_t, int64_t> credit_;
  int64_t initial_ = 65535, conn_credit_ = 65535;
  bool done_ = false;
};

}  // namespace zc::zrp::testing
