// A site's agent for the tunnel server's benchmark (bench/tunnel/compare_tunnel.sh), over our own
// multiplexers and connections: dials the agent port, writes the 17-byte hello and the protocol
// word, and serves the streams the tunnel server opens, as fibers on the shared loops.
//
//   zrp_bench_agent -connect HOST:PORT [-proto yamux|smux] [-count N] [-domain D]
//                   [-domaininfo JSON] [-target HOST:PORT] [-piece BYTES] [-pieces N]
//
// The tunnel server opens a stream of its own for each of the agent's requests (the domain
// information, a message), one exchange each; every other stream carries HTTP/1.1 meant for the
// site as it is, the director's rewriting done (the path without the tunnel's prefix, the site's
// credentials, X-Forwarded-For), and the server keeps it for further requests. So the agent looks
// at the first request line of a stream only: its own paths it answers; any other stream it joins,
// bytes as they are, to a TCP connection of its own to -target (as a reverse proxy that keeps one
// connection to the site per connection from the cloud would, less its parsing).
//
// -count N agents with domain ids D, D+1, ... ("{domain}" and "{token}" in -domaininfo become the
// id and "good-<id>"). Prints "AGENTS <n>" once all are greeted (or failed); runs until killed.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "cloud/util/connmuxer/connmuxer.h"
#include "common/fiber/fiber.h"
#include "common/netconn/netconn.h"

namespace {

namespace nc = zc::netconn;

constexpr std::string_view kDomainInfoLine = "GET /_zarnexcloud/domainInfo ";
constexpr std::string_view kMessageLine = "POST /_zarnexcloud/agentMessage ";
constexpr size_t kMaxHead = 64 * 1024;
constexpr size_t kCopyBytes = 128 * 1024;
// The site's answers are read in pieces of up to 1 MiB, each sent as one frame: a long body then
// crosses in fewer, larger reads, writes and frames, with fewer wake-ups of the tunnel server's
// receiving loop (which the sending write pays for on loopback). A read takes what the socket
// holds, so short answers are not held back.
constexpr size_t kSiteReadBytes = 1024 * 1024;

struct Options {
  std::string connect_host = "127.0.0.1";
  int connect_port = 0;
  std::string proto = "yamux";
  int count = 1;
  int domain = 1;
  std::string domain_info;
  std::string target_host;
  int target_port = 0;
  size_t piece = kSiteReadBytes;  // -piece: the site's answers are read in pieces of this size
  int pieces = 4;  // -pieces: buffers of a long answer under way (1: one fiber reads and writes)
};

std::atomic<int> greeted{0};
std::atomic<int> failed{0};

std::string Replace(std::string s, std::string_view what, std::string_view with) {
  for (size_t p = s.find(what); p != std::string::npos; p = s.find(what, p + with.size())) {
    s.replace(p, what.size(), with);
  }
  return s;
}

bool SplitHostPort(std::string_view hp, std::string& host, int& port) {
  size_t c = hp.rfind(':');
  if (c == std::string_view::npos) return false;
  host = std::string(hp.substr(0, c));
  port = std::atoi(std::string(hp.substr(c + 1)).c_str());
  return port > 0;
}

// The Content-Length of a request head (0 without one).
size_t ContentLength(std::string_view head) {
  for (size_t p = head.find("\r\n"); p != std::string_view::npos && p + 2 < head.size();
       p = head.find("\r\n", p + 2)) {
    std::string_view line = head.substr(p + 2, head.find("\r\n", p + 2) - p - 2);
    constexpr std::string_view kName = "content-length:";
    if (line.size() <= kName.size()) continue;
    bool same = true;
    for (size_t i = 0; i < kName.size() && same; ++i) same = std::tolower(static_cast<unsigned char>(line[i])) == kName[i];
    if (same) return static_cast<size_t>(std::strtoull(std::string(line.substr(kName.size())).c_str(), nullptr, 10));
  }
  return 0;
}

// The site's answers on their way to the stream. A fiber that reads the site writes what it read
// to the stream itself while the answers are short; once reads keep filling its buffer (a long
// body), the pieces go to a second fiber on another loop that writes them to the stream while the
// first reads on, as a proxy's reading and sending goroutines would: reading the site (the copy
// out of its socket) and sending the frames (the copy into the agent's connection, where loopback
// also does the server's receiving) then run at once instead of in turn.
struct Relay {
  struct Piece {
    std::unique_ptr<char[]> buf;
    size_t len;
  };
  std::mutex mu;
  zc::fiber::CondVar cv;
  std::vector<std::unique_ptr<char[]>> spare;
  std::deque<Piece> queued;
  size_t made = 0;       // buffers made
  bool writing = false;  // the sending fiber holds a piece
  bool started = false;  // the sending fiber runs
  bool ended = false;    // the site's side ended: nothing more comes
  bool broken = false;   // a write to the stream failed
  int waiting = 0;

  void Notify() {
    if (waiting > 0) cv.notify_all();
  }
  void Wait(std::unique_lock<std::mutex>& lk) {
    ++waiting;
    cv.wait(lk);
    --waiting;
  }
};

// A stream joined to a connection of its own to the site: one fiber copies the stream to the site
// (after looking at its first request), one the site's answers back, once the first has dialled
// (none: the stream was not the site's). The first runs on the session's loop, so the receive
// task hands it each request without waking another thread; the second on another loop, woken
// by the site's socket itself, so the session's loop does not also carry the answers.
struct Join {
  std::mutex mu;
  zc::fiber::CondVar cv;
  bool decided = false;
  std::shared_ptr<nc::TCPConn> site;

  void Decide(std::shared_ptr<nc::TCPConn> s) {
    {
      std::lock_guard lk(mu);
      decided = true;
      site = std::move(s);
    }
    cv.notify_all();
  }
  // The answers' fiber.
  void Back(const Options& o, const nc::ConnPtr& st) {
    std::shared_ptr<nc::TCPConn> s;
    {
      std::unique_lock lk(mu);
      cv.wait(lk, [&] { return decided; });
      s = site;
    }
    if (!s) return;
    if (o.pieces < 2) {
      std::unique_ptr<char[]> buf(new char[o.piece]);
      for (;;) {
        auto n = s->Read(buf.get(), o.piece);
        if (!n || *n == 0 || st->Write(std::string_view(buf.get(), *n))) break;
      }
      st->Close();
      s->Close();
      return;
    }
    auto r = std::make_shared<Relay>();
    std::unique_ptr<char[]> buf(new char[o.piece]);
    r->made = 1;
    int full = 0;
    for (;;) {
      auto n = s->Read(buf.get(), o.piece);
      if (!n || *n == 0) break;
      std::unique_lock lk(r->mu);
      if (r->broken) break;
      if (r->queued.empty() && !r->writing && (*n < o.piece || ++full < 4)) {
        if (*n < o.piece) full = 0;
        lk.unlock();
        if (st->Write(std::string_view(buf.get(), *n))) break;
        continue;
      }
      r->queued.push_back({std::move(buf), *n});
      if (!r->started) {
        r->started = true;
        nc::Spawn({[r, st, s] { Send(*r, st, s); }});
      }
      r->Notify();
      while (r->spare.empty() && r->made >= static_cast<size_t>(o.pieces) && !r->broken) r->Wait(lk);
      if (r->broken) break;
      if (!r->spare.empty()) {
        buf = std::move(r->spare.back());
        r->spare.pop_back();
      } else {
        buf.reset(new char[o.piece]);
        ++r->made;
      }
    }
    std::unique_lock lk(r->mu);
    r->ended = true;
    r->Notify();
    if (!r->started) {
      lk.unlock();
      st->Close();
      s->Close();
    }
  }
  // The sending fiber of a long answer: writes the queued pieces in order, then (once the site's
  // side has ended and all is written, or a write failed) closes both.
  static void Send(Relay& r, const nc::ConnPtr& st, const std::shared_ptr<nc::TCPConn>& s) {
    std::unique_lock lk(r.mu);
    for (;;) {
      while (r.queued.empty() && !r.ended) r.Wait(lk);
      if (r.queued.empty()) break;
      Relay::Piece p = std::move(r.queued.front());
      r.queued.pop_front();
      r.writing = true;
      lk.unlock();
      bool failed = static_cast<bool>(st->Write(std::string_view(p.buf.get(), p.len)));
      lk.lock();
      r.writing = false;
      r.spare.push_back(std::move(p.buf));
      r.Notify();
      if (failed) {
        r.broken = true;
        break;
      }
    }
    lk.unlock();
    st->Close();
    s->Close();  // wakes the reading fiber if it waits on the site
  }
};

void JoinSite(const Options& o, Join& j, const nc::ConnPtr& st, const std::string& first) {
  auto dialled = nc::DialTCP(o.target_host, o.target_port);
  if (!dialled || (*dialled)->Write(first)) {
    j.Decide(nullptr);
    st->Close();
    return;
  }
  std::shared_ptr<nc::TCPConn> site = *dialled;
  j.Decide(site);
  std::unique_ptr<char[]> buf(new char[kCopyBytes]);
  for (;;) {
    auto n = st->Read(buf.get(), kCopyBytes);
    if (!n || *n == 0 || site->Write(std::string_view(buf.get(), *n))) break;
  }
  (void)site->CloseWrite();
}

// Per agent: whether the server's greeting came.
using Greeted = std::shared_ptr<std::atomic<bool>>;

void ServeStream(const Options& o, const std::string& info, const Greeted& hello, Join& j, const nc::ConnPtr& st) {
  struct Undecided {
    Join& j;
    ~Undecided() {
      if (!j.decided) j.Decide(nullptr);
    }
  } undecided{j};
  std::string head;
  char buf[4096];
  size_t end;
  while ((end = head.find("\r\n\r\n")) == std::string::npos) {
    auto n = st->Read(buf, sizeof buf);
    if (!n || *n == 0 || head.size() > kMaxHead) return (void)st->Close();
    head.append(buf, *n);
  }
  if (head.starts_with(kDomainInfoLine)) {
    (void)st->Write("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                    std::to_string(info.size()) + "\r\n\r\n" + info);
    return (void)st->Close();
  }
  if (head.starts_with(kMessageLine)) {
    const size_t want = std::min(ContentLength(std::string_view(head).substr(0, end + 2)), kMaxHead);
    size_t got = head.size() - end - 4;
    while (got < want) {
      auto n = st->Read(buf, sizeof buf);
      if (!n || *n == 0) break;
      got += *n;
    }
    (void)st->Write("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
    st->Close();
    // The server's first message is its greeting.
    if (!hello->exchange(true)) ++greeted;
    return;
  }
  if (o.target_port == 0) {
    (void)st->Write("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");
    return (void)st->Close();
  }
  JoinSite(o, j, st, head);
}

// One agent: the handshake, then its streams (as fibers of the shared loops) until the session ends.
// The session's tasks run on this fiber's loop (a session made in a fiber stays on its loop).
void RunAgent(const Options& o, int n) {
  const std::string domain = std::to_string(o.domain + n);
  const std::string info = Replace(Replace(o.domain_info, "{domain}", domain), "{token}", "good-" + domain);
  auto conn = nc::DialTCP(o.connect_host, o.connect_port);
  if (!conn || (*conn)->Write("zrp-agent-hello!!")) return (void)++failed;
  // The server reads the hello and the protocol word apart.
  zc::fiber::SleepFor(std::chrono::milliseconds(20));
  if ((*conn)->Write(o.proto)) return (void)++failed;
  auto mux = zc::connmuxer::GetMuxer(*conn, o.proto, false);
  if (!mux) return (void)++failed;
  auto hello = std::make_shared<std::atomic<bool>>(false);
  for (;;) {
    auto st = (*mux)->Accept();
    if (!st) break;
    auto j = std::make_shared<Join>();
    nc::SpawnHere({[&o, info, hello, j, st = *st] { ServeStream(o, info, hello, *j, st); }});
    nc::Spawn({[&o, j, st = *st] { j->Back(o, st); }});
  }
  if (!hello->load()) ++failed;
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string_view flag = argv[i];
    std::string value = argv[i + 1];
    bool ok = true;
    if (flag == "-connect") {
      ok = SplitHostPort(value, o.connect_host, o.connect_port);
    } else if (flag == "-proto") {
      o.proto = value;
    } else if (flag == "-count") {
      o.count = std::atoi(value.c_str());
    } else if (flag == "-domain") {
      o.domain = std::atoi(value.c_str());
    } else if (flag == "-domaininfo") {
      o.domain_info = value;
    } else if (flag == "-piece") {
      o.piece = static_cast<size_t>(std::atoll(value.c_str()));
      ok = o.piece >= 4096;
    } else if (flag == "-pieces") {
      o.pieces = std::atoi(value.c_str());
    } else if (flag == "-target") {
      ok = SplitHostPort(value, o.target_host, o.target_port);
    } else {
      ok = false;
    }
    if (!ok) {
      std::fprintf(stderr, "zrp_bench_agent: bad flag %s %s\n", argv[i], value.c_str());
      return 2;
    }
  }
  if (o.connect_port == 0 || o.count < 1) {
    std::fprintf(stderr, "zrp_bench_agent: -connect HOST:PORT is needed\n");
    return 2;
  }
  for (int n = 0; n < o.count; ++n) nc::Spawn({[&o, n] { RunAgent(o, n); }});
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (greeted.load() + failed.load() < o.count && std::chrono::steady_clock::now() < limit) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::printf("AGENTS %d\n", greeted.load());
  std::fflush(stdout);
  for (;;) ::pause();
}
