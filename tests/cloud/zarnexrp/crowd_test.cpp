// Many users at once through the tunnel into nginx sites behind the four agents (ours and Go's,
// over yamux and smux), each request naming itself: its id is in its path, nginx answers every
// request with X-Echo: the path it got, and a body that names the request where it has one.
// Meanwhile users misbehave (one leaves mid-answer, mid-upload or just after sending; one
// pipelines a HEAD, a 204, a 304 and a GET in one write; one asks with Expect: 100-continue or
// sends his body chunked) and the sites' agents are replaced while requests are under way: the
// site's next connection comes first, then its old one goes. No answer may reach a request it
// does not name, nobody waits for ever, and a request fails only when the connection it named
// was going.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstdio>
#include <initializer_list>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string_view>
#include <thread>
#include <tuple>

#include <fmt/format.h>

#include "common/http/test_client.h"
#include "nginx_site.h"
#include "support/servers.h"
#include "tunnel_fixture.h"

namespace zc::zrp::testing {
namespace {

using http::testing::Conn;
using http::testing::Response;

constexpr size_t kBig = 300000;  // beyond a stream's window

// nginx before the fixture's echoing site: /n/ answers by itself, /nc/ with 204, /big/ with a
// file (304 to a later If-Modified-Since), /up/ goes to the echoing site, which answers with the
// request's line and its body's size; /small/ refuses a body of more than 10 bytes (413) before
// it has read it.
class CrowdSite : public NginxSite {
 public:
  // server: more directives of the server block (a keepalive_timeout, say).
  explicit CrowdSite(int echo_port, const std::string& server = "")
      : NginxSite("zc-crowd-nginx", Files, server + Locations(echo_port)) {}

 private:
  static void Files(const std::string& www) {
    std::string body(kBig, ' ');
    for (size_t i = 0; i < kBig; ++i) body[i] = SitePattern(i);
    std::ofstream(www + "/big.bin", std::ios::binary) << body;
  }
  static std::string Locations(int echo_port) {
    return fmt::format(
        "    add_header X-Echo $request_uri always;\n"
        "    location /n/ {{ default_type text/plain; return 200 \"$request_method $request_uri\\n\"; }}\n"
        "    location /nc/ {{ return 204; }}\n"
        "    location /small/ {{ client_max_body_size 10; proxy_pass http://127.0.0.1:{}; }}\n"
        "    location /big/ {{ if_modified_since before; try_files /big.bin =404; }}\n"
        "    location /up/ {{\n      proxy_pass http://127.0.0.1:{};\n      proxy_http_version 1.1;\n"
        "      proxy_set_header Connection \"\";\n      proxy_request_buffering off;\n      proxy_buffering off;\n"
        "      proxy_hide_header X-Echo;\n"
        "      client_max_body_size 10m;\n    }}\n",
        echo_port, echo_port);
  }
};

std::string Head(const std::string& method, const std::string& key, const std::string& path, const std::string& token,
                 const std::string& extra = "") {
  return fmt::format("{} /zrp-test/{}{} HTTP/1.1\r\nHost: tunnel.example\r\nAuthorization: Bearer {}\r\n{}\r\n", method,
                     key, path, token, extra);
}

enum class Op {
  Plain, Pipeline, Upload, UploadExpect, UploadChunked, Big, Refused, PipelinedUpload,
  LeaveMidAnswer, LeaveMidUpload, LeaveAfterSending
};
constexpr Op kOps[] = {Op::Plain,         Op::Pipeline, Op::Upload,         Op::Big,          Op::Refused,
                       Op::LeaveMidAnswer, Op::Plain,   Op::UploadExpect,   Op::LeaveMidUpload, Op::PipelinedUpload,
                       Op::UploadChunked,  Op::Pipeline, Op::Refused,       Op::LeaveAfterSending};

std::string Blob(size_t n, unsigned seed) {
  std::string out(n, ' ');
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<char>('a' + (i * 7 + seed) % 26);
  return out;
}

// Whether r is the answer to the request of path (what nginx echoes) with the body expected.
std::string Mismatch(const Response& r, int status, const std::string& path, const std::string* body = nullptr) {
  if (r.status == status && r.Get("x-echo") == path && (body == nullptr || r.body == *body)) return "";
  return fmt::format("{} asked, got {} x-echo={} body[{}]={}", path, r.status, r.Get("x-echo"), r.body.size(),
                     r.body.substr(0, 120));
}

// The faults a site goes through while the crowd runs: each one's start and end moves the
// clock, so that a request that failed can tell whether one overlapped it. Users may pause past
// the site's idle time-out between requests, so that the site ends the kept streams.
class SiteFaults {
 public:
  explicit SiteFaults(int pause_one_in) : pause_one_in_(pause_one_in) {}
  uint64_t Now() const { return clock_.load(); }
  // Whether a fault began or ended since `before`, or one lasts now.
  bool Since(uint64_t before) const { return down_.load() || clock_.load() != before; }
  void Begin() {
    down_ = true;
    ++clock_;
  }
  void End() {
    ++clock_;
    down_ = false;
  }
  template <class Rng>
  void MaybePause(Rng& rng) const {
    if (pause_one_in_ > 0 && rng() % pause_one_in_ == 0) std::this_thread::sleep_for(std::chrono::milliseconds(900 + rng() % 400));
  }

 private:
  int pause_one_in_;
  std::atomic<uint64_t> clock_{0};
  std::atomic<bool> down_{false};
};

void RunUser(int port, Agents& agents, const std::string& token, int user, int n, CrowdTally& tally,
             SiteFaults* faults = nullptr, unsigned seed = 0) {
  std::mt19937 rng(static_cast<unsigned>(user * 7919 + 13) + seed);
  std::unique_ptr<Conn> conn;
  for (int i = 0; i < n; ++i) {
    const Op op = kOps[(static_cast<size_t>(user) + static_cast<size_t>(i)) % std::size(kOps)];
    const size_t slot = static_cast<size_t>(user + i) % agents.Size();
    const std::string key = agents.Key(slot);
    const std::string id = fmt::format("u{}-{}-{}", user, i, rng() % 100000);
    std::string what = fmt::format("{} op {} {}", agents.Kind(slot), static_cast<int>(op), id);
    const uint64_t faults_before = faults != nullptr ? faults->Now() : 0;
    if (faults != nullptr) faults->MaybePause(rng);
    auto going = [&] { return agents.Retired(key) || (faults != nullptr && faults->Since(faults_before)); };
    // An answer that names another request is wrong whatever happened; a failure is explained
    // only by the end of the connection the request named. Whether r is path's own answer
    // (1), a failure so explained (0), or wrong (-1).
    auto judge = [&](const Response& r, int status, const std::string& path, const std::string* body = nullptr) {
      const std::string mismatch = Mismatch(r, status, path, body);
      if (mismatch.empty()) return 1;
      if (r.status >= 400 && r.Get("x-echo").empty() && going()) return 0;
      tally.Wrong(what + ": " + mismatch);
      return -1;
    };
    // Counts the outcome of the op's answers; false when the user's connection is done.
    auto count = [&](std::initializer_list<int> outcomes) {
      int worst = 1;
      for (int o : outcomes) worst = std::min(worst, o);
      if (worst == 1) ++tally.own;
      if (worst == 0) ++tally.explained;
      return worst == 1;
    };
    try {
      if (!conn) conn = std::make_unique<Conn>(static_cast<uint16_t>(port));
      switch (op) {
        case Op::Plain: {
          conn->Send(Head("GET", key, "/n/" + id, token));
          const std::string body = "GET /n/" + id + "\n";
          if (!count({judge(conn->ReadResponse(false, 30s), 200, "/n/" + id, &body)})) conn.reset();
          break;
        }
        case Op::Pipeline: {
          // One write: a HEAD, a 204, a 304 and a GET, answered in order on the one connection.
          conn->Send(Head("HEAD", key, "/n/" + id + "a", token) + Head("GET", key, "/nc/" + id + "b", token) +
                     Head("GET", key, "/big/" + id + "c", token, "If-Modified-Since: Fri, 01 Jan 2100 00:00:00 GMT\r\n") +
                     Head("GET", key, "/n/" + id + "d", token));
          const std::string empty, last = "GET /n/" + id + "d\n";
          const Response a = conn->ReadResponse(true, 30s);
          int head = judge(a, 200, "/n/" + id + "a", &empty);
          if (head == 1 && a.Get("content-length") != std::to_string(("HEAD /n/" + id + "a\n").size())) {
            tally.Wrong(what + ": the HEAD's length " + a.Get("content-length"));
            head = -1;
          }
          if (head != 1) {
            count({head});
            conn.reset();
            break;
          }
          const int b = judge(conn->ReadResponse(false, 30s), 204, "/nc/" + id + "b", &empty);
          const int c = judge(conn->ReadResponse(false, 30s), 304, "/big/" + id + "c", &empty);
          const int d = judge(conn->ReadResponse(false, 30s), 200, "/n/" + id + "d", &last);
          if (!count({b, c, d})) conn.reset();
          break;
        }
        case Op::Upload:
        case Op::UploadExpect:
        case Op::UploadChunked: {
          const size_t size = (rng() % 2 == 0) ? 1 + rng() % 2000 : 60000 + rng() % 140000;
          const std::string body = Blob(size, static_cast<unsigned>(i));
          std::string extra, wire = body;
          if (op == Op::UploadChunked) {
            extra = "Transfer-Encoding: chunked\r\n";
            const size_t half = size / 2;
            wire = fmt::format("{:x}\r\n{}\r\n{:x}\r\n{}\r\n0\r\n\r\n", half, body.substr(0, half), size - half,
                               body.substr(half));
            if (half == 0) wire = fmt::format("{:x}\r\n{}\r\n0\r\n\r\n", size, body);
          } else {
            extra = fmt::format("Content-Length: {}\r\n", size);
          }
          if (op == Op::UploadExpect) extra += "Expect: 100-continue\r\n";
          const std::string head = Head("POST", key, "/up/" + id, token, extra);
          Response r;
          if (op == Op::UploadExpect) {
            conn->Send(head);
            r = conn->ReadResponse(false, 30s);
            if (r.status == 100) {
              conn->Send(wire);
              r = conn->ReadResponse(false, 30s);
            }
          } else {
            conn->Send(head + wire);
            r = conn->ReadResponse(false, 30s);
          }
          int mine = judge(r, 200, "/up/" + id);
          if (mine == 1 && (!r.body.starts_with("POST /up/" + id + "\n") || !r.body.ends_with(fmt::format("body {}", size)))) {
            tally.Wrong(what + ": the echo of another upload: " + r.body.substr(0, 80) + " ... " +
                        r.body.substr(r.body.size() > 40 ? r.body.size() - 40 : 0));
            mine = -1;
          }
          if (!count({mine}) || r.Get("connection") == "close") conn.reset();
          break;
        }
        case Op::Refused: {
          // Answered before its body was read: small enough to go with its head, or beyond a
          // stream's window, with or without Expect: 100-continue. The connection carries the
          // next request unless the answer said it ends.
          const size_t size = (i % 3 == 0) ? 100 + rng() % 2000 : 70000 + rng() % 200000;
          const bool expect = rng() % 2 == 0;
          const std::string head = Head("POST", key, "/small/" + id, token,
                                        fmt::format("Content-Length: {}\r\n{}", size, expect ? "Expect: 100-continue\r\n" : ""));
          Response r;
          if (expect) {
            conn->Send(head);
            r = conn->ReadResponse(false, 30s);
            if (r.status == 100) {
              conn->Send(Blob(size, 2));
              r = conn->ReadResponse(false, 30s);
            }
          } else {
            conn->Send(head + Blob(size, 2));
            r = conn->ReadResponse(false, 30s);
          }
          if (!count({judge(r, 413, "/small/" + id)}) || r.Get("connection") == "close") conn.reset();
          break;
        }
        case Op::PipelinedUpload: {
          // An upload and a GET in one write.
          const std::string body = Blob(1 + rng() % 90000, 3);
          conn->Send(Head("POST", key, "/up/" + id + "a", token, fmt::format("Content-Length: {}\r\n", body.size())) + body +
                     Head("GET", key, "/n/" + id + "b", token));
          const Response a = conn->ReadResponse(false, 30s);
          int first = judge(a, 200, "/up/" + id + "a");
          if (first == 1 && !a.body.ends_with(fmt::format("body {}", body.size()))) {
            tally.Wrong(what + ": the echo of another upload: " + a.body.substr(0, 80));
            first = -1;
          }
          if (first != 1 || a.Get("connection") == "close") {
            count({first});
            conn.reset();
            break;
          }
          const std::string last = "GET /n/" + id + "b\n";
          if (!count({judge(conn->ReadResponse(false, 30s), 200, "/n/" + id + "b", &last)})) conn.reset();
          break;
        }
        case Op::Big: {
          conn->Send(Head("GET", key, "/big/" + id, token));
          const Response r = conn->ReadResponse(false, 30s);
          int mine = judge(r, 200, "/big/" + id);
          if (mine == 1 && r.body.size() != kBig) {
            tally.Wrong(what + fmt::format(": {} bytes of {}", r.body.size(), kBig));
            mine = -1;
          }
          for (size_t at = 0; mine == 1 && at < r.body.size(); at += 997) {
            if (r.body[at] != SitePattern(at)) {
              tally.Wrong(what + fmt::format(": byte {} out of place", at));
              mine = -1;
            }
          }
          if (!count({mine})) conn.reset();
          break;
        }
        case Op::LeaveMidAnswer: {
          conn->Send(Head("GET", key, "/big/" + id, token));
          std::string got;
          while (got.size() < 20000) {
            bool closed = false;
            std::string more = conn->ReadSome(30s, &closed);
            if (more.empty()) break;
            got += more;
          }
          if (got.starts_with("HTTP/1.1 200") && got.find("\r\nX-Echo: /big/" + id + "\r\n") == std::string::npos) {
            tally.Wrong(what + ": the head of another answer: " + got.substr(0, got.find("\r\n\r\n")));
          }
          ++tally.left;
          conn.reset();
          break;
        }
        case Op::LeaveMidUpload: {
          conn->Send(Head("POST", key, "/up/" + id, token, "Content-Length: 200000\r\n") + Blob(30000, 1));
          ++tally.left;
          conn.reset();
          break;
        }
        case Op::LeaveAfterSending: {
          conn->Send(Head("GET", key, (i % 2 == 0 ? "/n/" : "/big/") + id, token));
          ++tally.left;
          conn.reset();
          break;
        }
      }
    } catch (const std::exception& e) {
      // The connection ended, or nothing came for 30 s: under the site's faults, which come
      // every second or so, only the end is explained.
      const bool waited = faults != nullptr && std::string_view(e.what()).starts_with("read timed out");
      if (!waited && going()) {
        ++tally.explained;
      } else {
        tally.Wrong(what + " failed: " + e.what());
      }
      conn.reset();
    }
  }
}

TEST(Crowd, EveryAnswerReachesTheRequestItNamesWhileUsersLeaveAndAgentsAreReplaced) {
  StandInBackend backend;
  Site echo;
  CrowdSite nginx(echo.Port());
  Tunnel t(backend.Addr());
  const std::string token = Token(71, "accessToken");
  backend.SetRights(token, Rights("[]"));
  Agents agents(t, nginx.Port());
  constexpr int kUsers = 8, kPerUser = 150;
  CrowdTally tally;
  std::atomic<int> running{kUsers};
  std::vector<std::thread> users;
  for (int u = 0; u < kUsers; ++u) {
    users.emplace_back([&, u] {
      RunUser(t.PublicPort(), agents, token, u, kPerUser, tally);
      --running;
    });
  }
  // Each site's agent is replaced in turn while the users go on.
  const int replaced = ReplaceAgentsWhile(agents, running, 300ms);
  for (auto& u : users) u.join();
  // Most requests were answered, each with its own answer.
  tally.Expect(kUsers * kPerUser / 2);
  EXPECT_GT(replaced, 0);
  std::printf("own %d, failed with their connection %d, left %d, agents replaced %d\n", tally.own.load(),
              tally.explained.load(), tally.left.load(), replaced);
}

// A site that counts how many times it read each request ("POST /c/<id>"), so that a request
// the tunnel sends twice shows. It answers each request with X-Echo: its target and a body of
// its line and its body's size, /t408/ with 408 (and closes) once it has read the request, as a
// server whose own work timed out does. A connection idle for idle_ms ends: every other one
// with 408 first, the rest silently. A request that was on its way as a connection ended silently
// (it comes within kCrossing of the site's end) is not carried out; the site notes its line.
class CountingSite {
 public:
  // What the site does with the nth request of its conn-th connection (both from 0), once read:
  // nothing (the answer above), or an answer to write before the connection ends (empty: it
  // ends without one).
  using Script = std::function<std::optional<std::string>(int conn, int nth, const std::string& line)>;
  explicit CountingSite(int idle_ms, Script script = nullptr) : idle_ms_(idle_ms), script_(std::move(script)) {
    std::tie(listen_, port_) = ::zc::testing::ListenLoopback();
    accept_ = std::thread([this] { Accept(); });
  }
  ~CountingSite() {
    stop_ = true;
    ::shutdown(listen_, SHUT_RDWR);
    accept_.join();
    ::close(listen_);
    std::unique_lock lk(mu_);
    for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
    ended_.wait(lk, [&] { return open_.empty(); });
  }
  CountingSite(const CountingSite&) = delete;
  CountingSite& operator=(const CountingSite&) = delete;
  int Port() const { return port_; }
  std::map<std::string, int> Seen() {
    std::lock_guard lk(mu_);
    return seen_;
  }
  // Whether the request of line ("POST /c/<id>") crossed a silent end of its connection.
  bool Crossed(const std::string& line) {
    std::lock_guard lk(mu_);
    return crossed_.contains(line);
  }
  std::set<std::string> CrossedLines() {
    std::lock_guard lk(mu_);
    return crossed_;
  }
  static constexpr std::chrono::milliseconds kCrossing{50};

 private:
  void Accept() {
    for (int n = 0;; ++n) {
      const int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (stop_) return;
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;
      }
      std::lock_guard lk(mu_);
      if (stop_) {
        ::close(fd);
        return;
      }
      open_.insert(fd);
      std::thread([this, fd, n] { Serve(fd, n); }).detach();
    }
  }
  // Reads into buf until it holds `until` (or n bytes when until is empty); false at the end or
  // after 30 s of nothing.
  static bool Fill(int fd, std::string& buf, std::string_view until, size_t n = 0) {
    while (until.empty() ? buf.size() < n : buf.find(until) == std::string::npos) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 30000) <= 0) return false;
      char b[16384];
      const ssize_t got = ::read(fd, b, sizeof b);
      if (got <= 0) return false;
      buf.append(b, static_cast<size_t>(got));
    }
    return true;
  }
  static bool Write(int fd, const std::string& s) { return ::send(fd, s.data(), s.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(s.size()); }
  // One request off buf: its line and its body's size; false when the connection is done.
  static bool ReadRequest(int fd, std::string& buf, std::string& line, size_t& size) {
    if (!Fill(fd, buf, "\r\n\r\n")) return false;
    const size_t end = buf.find("\r\n\r\n");
    std::string head = buf.substr(0, end);
    buf.erase(0, end + 4);
    line = head.substr(0, head.find(' ', head.find(' ') + 1));
    std::transform(head.begin(), head.end(), head.begin(), [](unsigned char c) { return std::tolower(c); });
    size = 0;
    if (head.find("\r\ntransfer-encoding: chunked") != std::string::npos) {
      for (;;) {
        if (!Fill(fd, buf, "\r\n")) return false;
        const size_t chunk = std::stoul(buf.substr(0, buf.find("\r\n")), nullptr, 16);
        buf.erase(0, buf.find("\r\n") + 2);
        if (chunk == 0) break;
        if (!Fill(fd, buf, "", chunk + 2)) return false;
        buf.erase(0, chunk + 2);
        size += chunk;
      }
      if (!Fill(fd, buf, "\r\n")) return false;  // no trailers come
      buf.erase(0, buf.find("\r\n") + 2);
      return true;
    }
    if (const size_t at = head.find("\r\ncontent-length: "); at != std::string::npos) size = std::stoul(head.substr(at + 18));
    if (!Fill(fd, buf, "", size)) return false;
    buf.erase(0, size);
    return true;
  }
  void Serve(int fd, int conn) {
    const bool say_408 = conn % 2 == 0;
    std::string buf, line;
    for (size_t size = 0, nth = 0;; ++nth) {
      if (buf.empty()) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, idle_ms_) == 0) {
          if (say_408) {
            Write(fd, "HTTP/1.1 408 Request Timeout\r\nConnection: close\r\nContent-Length: 0\r\n\r\n");
          } else {
            EndSilently(fd);
          }
          break;
        }
      }
      if (!ReadRequest(fd, buf, line, size)) break;
      {
        std::lock_guard lk(mu_);
        ++seen_[line];
      }
      const std::string target = line.substr(line.find(' ') + 1);
      if (auto last = script_ ? script_(conn, static_cast<int>(nth), line) : std::nullopt; last) {
        if (!last->empty()) Write(fd, *last);
        break;
      }
      if (target.starts_with("/t408/")) {
        Write(fd, fmt::format("HTTP/1.1 408 Request Timeout\r\nX-Echo: {}\r\nConnection: close\r\nContent-Length: 0\r\n\r\n", target));
        break;
      }
      const std::string body = fmt::format("{}\nbody {}", line, size);
      if (!Write(fd, fmt::format("HTTP/1.1 200 OK\r\nX-Echo: {}\r\nContent-Type: text/plain\r\nContent-Length: {}\r\n\r\n{}",
                                 target, body.size(), line.starts_with("HEAD ") ? "" : body))) {
        break;
      }
    }
    ::close(fd);
    std::lock_guard lk(mu_);
    open_.erase(fd);
    ended_.notify_all();
  }
  // The site's half ends first; what comes soon after is a request that crossed the end.
  void EndSilently(int fd) {
    ::shutdown(fd, SHUT_WR);
    std::string late;
    pollfd p{fd, POLLIN, 0};
    while (::poll(&p, 1, static_cast<int>(kCrossing.count())) > 0) {
      char b[4096];
      const ssize_t got = ::read(fd, b, sizeof b);
      if (got <= 0) break;
      late.append(b, static_cast<size_t>(got));
    }
    if (late.empty()) return;
    std::lock_guard lk(mu_);
    crossed_.insert(late.substr(0, late.find(' ', late.find(' ') + 1)));
  }

  int idle_ms_;
  Script script_;
  int listen_ = -1, port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread accept_;
  std::mutex mu_;
  std::condition_variable ended_;
  std::set<int> open_;
  std::map<std::string, int> seen_;
  std::set<std::string> crossed_;
};

// A user of the counting site: GETs, short and long POSTs (under and over 64 KiB) and requests
// the site answers 408 after reading them, pausing past the site's idle time-out now and then. A
// POST that crossed the site's silent end of its kept connection fails: the tunnel cannot tell
// whether the site carried it out, and does not send it again.
void RunCounted(int port, Agents& agents, CountingSite& site, const std::string& token, int user, int n,
                CrowdTally& tally, SiteFaults& faults, unsigned seed) {
  std::mt19937 rng(static_cast<unsigned>(user * 104729 + 7) + seed);
  std::unique_ptr<Conn> conn;
  for (int i = 0; i < n; ++i) {
    const int kind = static_cast<int>(rng() % 5);
    const size_t slot = static_cast<size_t>(user + i) % agents.Size();
    const std::string key = agents.Key(slot);
    const bool post = kind != 0 && kind != 4;
    const std::string path = fmt::format("/{}/k{}-{}-{}", kind >= 3 ? "t408" : "c", user, i, rng() % 100000);
    const size_t size = !post ? 0 : kind == 2 ? 70000 + rng() % 100000 : 1 + rng() % 3000;
    const std::string what = fmt::format("{} counted {} {}", agents.Kind(slot), post ? "POST" : "GET", path);
    const uint64_t before = faults.Now();
    faults.MaybePause(rng);
    const int status = kind >= 3 ? 408 : 200;
    const std::string body = fmt::format("{} {}\nbody {}", post ? "POST" : "GET", path, size);
    try {
      if (!conn) conn = std::make_unique<Conn>(static_cast<uint16_t>(port));
      conn->Send(Head(post ? "POST" : "GET", key, path, token, post ? fmt::format("Content-Length: {}\r\n", size) : "") +
                 (post ? Blob(size, static_cast<unsigned>(i)) : ""));
      const Response r = conn->ReadResponse(false, 30s);
      const std::string mismatch = Mismatch(r, status, path, status == 200 ? &body : nullptr);
      if (mismatch.empty()) {
        ++tally.own;
      } else if (r.status >= 400 && r.Get("x-echo").empty() &&
                 (agents.Retired(key) || faults.Since(before) || (post && site.Crossed("POST " + path)))) {
        ++tally.explained;
        conn.reset();
      } else {
        tally.Wrong(what + ": " + mismatch);
        conn.reset();
      }
      if (conn && r.Get("connection") == "close") conn.reset();
    } catch (const std::exception& e) {
      if (!std::string_view(e.what()).starts_with("read timed out") && (agents.Retired(key) || faults.Since(before))) {
        ++tally.explained;
      } else {
        tally.Wrong(what + " failed: " + e.what());
      }
      conn.reset();
    }
  }
}

// The long form of the crowd (scripts/tunnel-chaos-soak sets ZC_TUNNEL_CHAOS_ROUNDS): rounds of
// the crowd through nginx, whose kept connections idle out after a second, and through the
// counting site, while in turn nginx is reloaded, nginx is killed with SIGKILL and started
// again, agents die mid-answer before their next one connects, and all of these at random.
// Every answer names its own request, nobody waits for ever, a failure comes only with a fault
// under way, and no POST reaches the site twice.
TEST(CrowdSoak, EveryAnswerNamesItsRequestAndNoPostReachesTheSiteTwiceWhileSitesFail) {
  const char* rounds_set = std::getenv("ZC_TUNNEL_CHAOS_ROUNDS");
  if (rounds_set == nullptr) GTEST_SKIP() << "the long form, run by scripts/tunnel-chaos-soak";
  const int rounds = std::atoi(rounds_set);
  const char* seed_set = std::getenv("ZC_TUNNEL_CHAOS_SEED");
  const unsigned seed = seed_set != nullptr ? static_cast<unsigned>(std::stoul(seed_set)) : std::random_device()();
  std::printf("seed %u, %d rounds\n", seed, rounds);
  StandInBackend backend;
  CountingSite counted(1000);
  CrowdSite nginx(counted.Port(), "    keepalive_timeout 1s;\n");
  Tunnel t(backend.Addr());
  const std::string token = Token(73, "accessToken");
  backend.SetRights(token, Rights("[]"));
  Agents via_nginx(t, nginx.Port());
  Agents direct(t, counted.Port());
  constexpr const char* kKinds[] = {"idle", "reload", "kill", "agents", "all"};
  int wrong_rounds = 0;
  for (int round = 0; round < rounds; ++round) {
    std::mt19937 rng(seed + static_cast<unsigned>(round));
    const int kind = static_cast<int>((seed + static_cast<unsigned>(round)) % std::size(kKinds));
    SiteFaults faults(kind == 0 ? 3 : 10);
    CrowdTally tally;
    constexpr int kUsers = 6, kCounted = 4, kPerUser = 50;
    std::atomic<int> running{kUsers + kCounted};
    std::vector<std::thread> users;
    for (int u = 0; u < kUsers + kCounted; ++u) {
      users.emplace_back([&, u] {
        const int user = round * 16 + u;
        if (u < kUsers) {
          RunUser(t.PublicPort(), via_nginx, token, user, kPerUser, tally, &faults, seed + static_cast<unsigned>(round));
        } else {
          RunCounted(t.PublicPort(), direct, counted, token, user, kPerUser, tally, faults, seed + static_cast<unsigned>(round));
        }
        --running;
      });
    }
    int steps = 0;
    while (running.load() > 0) {
      // Far enough apart that a request that fails between two faults shows.
      std::this_thread::sleep_for(std::chrono::milliseconds(1000 + rng() % 2000));
      if (running.load() == 0) break;
      const int fault = kind == 4 ? 1 + static_cast<int>(rng() % 3) : kind;
      ++steps;
      if (fault == 1) {
        faults.Begin();
        nginx.Reload();
        std::this_thread::sleep_for(300ms);
        faults.End();
      } else if (fault == 2) {
        faults.Begin();
        nginx.Kill();
        std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 300));
        nginx.Start();
        faults.End();
      } else if (fault == 3) {
        Agents& which = rng() % 2 == 0 ? via_nginx : direct;
        which.Restart(rng() % which.Size());
      }
    }
    for (auto& u : users) u.join();
    // The site read no POST twice.
    // A POST the site answered 408 having read it goes again all the same, as a 408 says in HTTP's
    // own words that the request was not taken: those are counted apart.
    int again_after_408 = 0, gets_again = 0, gets_after_408 = 0;
    // The id's first number is its user's, and a user's number names his round.
    auto of_round = [round](const std::string& line) { return std::atoi(line.c_str() + line.rfind('/') + 2) / 16 == round; };
    for (const auto& [line, times] : counted.Seen()) {
      if (times < 2 || !of_round(line)) continue;
      if (line.starts_with("GET /t408/")) {
        ++gets_after_408;
      } else if (!line.starts_with("POST ")) {
        ++gets_again;
      } else if (line.starts_with("POST /t408/")) {
        ++again_after_408;
      } else {
        tally.Wrong(fmt::format("{} reached the site {} times", line, times));
      }
    }
    const auto crossed_lines = counted.CrossedLines();
    const auto crossed = std::count_if(crossed_lines.begin(), crossed_lines.end(), of_round);
    std::printf("round %d (%s, %d faults): own %d, failed with a fault %d, left %d, wrong %zu; read twice: %d GETs, "
                "%d GETs and %d POSTs answered 408; crossed the site's silent end: %td\n",
                round, kKinds[kind], steps, tally.own.load(), tally.explained.load(), tally.left.load(), tally.wrong.size(),
                gets_again, gets_after_408, again_after_408, crossed);
    std::fflush(stdout);
    SCOPED_TRACE(fmt::format("seed {} round {} ({})", seed, round, kKinds[kind]));
    tally.Expect((kUsers + kCounted) * kPerUser / 4);
    if (!tally.wrong.empty()) ++wrong_rounds;
  }
  std::printf("%d of %d rounds went wrong\n", wrong_rounds, rounds);
}

// A request a site answered 408 on a kept stream goes again on a new stream, not on another
// kept one: that one may be ending too (the site idles out its connections one after the other),
// and the second try, its last, failed with 502 where the site was there to answer. The site
// keeps two connections, then answers the next request on one 408 and ends the other silently
// when a request comes.
TEST(SecondTry, ARequestAnswered408GoesAgainOnANewStreamNotOnAnotherKeptOne) {
  StandInBackend backend;
  std::mutex mu;
  std::condition_variable cv;
  int firsts = 0, seconds = 0;  // of the case's connections
  CountingSite site(60000, [&](int, int nth, const std::string&) -> std::optional<std::string> {
    std::unique_lock lk(mu);
    if (nth == 0) {
      // The first requests are answered once two connections are there, so that both are kept.
      ++firsts;
      cv.notify_all();
      cv.wait_for(lk, 10s, [&] { return firsts >= 2; });
      return std::nullopt;
    }
    return seconds++ == 0 ? "HTTP/1.1 408 Request Timeout\r\nConnection: close\r\nContent-Length: 0\r\n\r\n" : "";
  });
  Tunnel t(backend.Addr());
  const std::string token = Token(74, "accessToken");
  backend.SetRights(token, Rights("[]"));
  for (const auto& kind : kAgents) {
    for (const std::string method : {"GET", "POST"}) {
      // Go's agent keeps connections to the site of its own, and sends a new stream's request on
      // one of them: a POST that meets its end there is the agent's to answer.
      if (kind.who == "go" && method == "POST") continue;
      SCOPED_TRACE(kind.who + " " + kind.proto + " " + method);
      {
        std::lock_guard lk(mu);
        firsts = seconds = 0;
      }
      SiteAgent agent(t, kind.who, kind.proto, FreshDomain(), site.Port());
      Conn a(static_cast<uint16_t>(t.PublicPort())), b(static_cast<uint16_t>(t.PublicPort()));
      a.Send(Head("GET", agent.key, "/c/first-a", token));
      b.Send(Head("GET", agent.key, "/c/first-b", token));
      ASSERT_EQ(a.ReadResponse(false, 30s).status, 200);
      ASSERT_EQ(b.ReadResponse(false, 30s).status, 200);
      const std::string path = "/c/again", body = method == "POST" ? "form=1" : "";
      a.Send(Head(method, agent.key, path, token, method == "POST" ? "Content-Length: 6\r\n" : "") + body);
      const std::string want = fmt::format("{} {}\nbody {}", method, path, body.size());
      EXPECT_EQ(Mismatch(a.ReadResponse(false, 30s), 200, path, &want), "");
    }
  }
}

// A user who stops reading a long download (a paused player) holds up only his own answer: the
// stream's window stops the site's agent, and the other users of the site are served meanwhile,
// through either agent. (smux of version 1 has no window of a stream: there the stream's unread
// bytes take the session's whole receive budget, and the session waits for the paused user.)
TEST(Crowd, AUserWhoStopsReadingADownloadHoldsUpNoOtherUserOfTheSite) {
  StandInBackend backend;
  Site site;
  Tunnel t(backend.Addr());
  const std::string token = Token(72, "accessToken");
  backend.SetRights(token, Rights("[]"));
  for (const std::string who : {"ours", "go"}) {
    SCOPED_TRACE(who);
    SiteAgent agent(t, who, "yamux", FreshDomain(), site.Port());
    Conn paused(static_cast<uint16_t>(t.PublicPort()));
    paused.Send(Head("GET", agent.key, "/bytes/400000000", token));
    std::string got = paused.ReadUntil("\r\n\r\n", 30s);
    ASSERT_TRUE(got.starts_with("HTTP/1.1 200")) << got;
    for (int i = 0; i < 20; ++i) {
      Conn other(static_cast<uint16_t>(t.PublicPort()));
      other.Send(Head("GET", agent.key, fmt::format("/bytes/{}", 100 + i), token));
      Response r;
      try {
        r = other.ReadResponse(false, 30s);
      } catch (const std::exception& e) {
        FAIL() << "request " << i << " beside the paused download: " << e.what();
      }
      EXPECT_EQ(r.status, 200);
      EXPECT_EQ(r.body.size(), static_cast<size_t>(100 + i));
    }
  }
}

// Over smux of version 1, which has no window of a stream, a user who stops reading a download
// holds up the site's other users only until reception has waited 20 s for budget that no reader
// gave back: his stream is then cut, his download ends short, and the others are served, through
// either agent.
TEST(Crowd, OverSmuxAUserWhoStopsReadingHoldsUpTheSitesOtherUsersOnlyUntilHisStreamIsCut) {
  StandInBackend backend;
  Site site;
  Tunnel t(backend.Addr());
  const std::string token = Token(72, "accessToken");
  backend.SetRights(token, Rights("[]"));
  for (const std::string who : {"ours", "go"}) {
    SCOPED_TRACE(who);
    SiteAgent agent(t, who, "smux", FreshDomain(), site.Port());
    Conn paused(static_cast<uint16_t>(t.PublicPort()));
    paused.Send(Head("GET", agent.key, "/bytes/400000000", token));
    std::string got = paused.ReadUntil("\r\n\r\n", 30s);
    ASSERT_TRUE(got.starts_with("HTTP/1.1 200")) << got;
    // Long enough for his unread bytes to fill the session's receive budget.
    std::this_thread::sleep_for(1s);
    const auto start = std::chrono::steady_clock::now();
    Conn other(static_cast<uint16_t>(t.PublicPort()));
    other.Send(Head("GET", agent.key, "/bytes/100", token));
    Response r;
    try {
      r = other.ReadResponse(false, 90s);
    } catch (const std::exception& e) {
      FAIL() << "the request beside the paused download: " << e.what();
    }
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body.size(), 100u);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 60s);
    // The paused download, read now, ends short of its length: the connection closes.
    size_t read = got.size();
    bool closed = false;
    for (;;) {
      std::string piece = paused.ReadSome(30s, &closed);
      if (piece.empty()) break;
      read += piece.size();
    }
    EXPECT_TRUE(closed) << "the paused download neither ended nor went on within 30 s";
    EXPECT_LT(read, 400000000u);
    // The site's agent stays connected and serves.
    Conn after(static_cast<uint16_t>(t.PublicPort()));
    after.Send(Head("GET", agent.key, "/bytes/7", token));
    EXPECT_EQ(after.ReadResponse(false, 30s).body.size(), 7u);
  }
}

}  // namespace
}  // namespace zc::zrp::testing
