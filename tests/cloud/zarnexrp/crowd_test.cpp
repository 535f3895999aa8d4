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

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <initializer_list>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <thread>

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
  explicit CrowdSite(int echo_port) : NginxSite("zc-crowd-nginx", Files, Locations(echo_port)) {}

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

void RunUser(int port, Agents& agents, const std::string& token, int user, int n, CrowdTally& tally) {
  std::mt19937 rng(static_cast<unsigned>(user * 7919 + 13));
  std::unique_ptr<Conn> conn;
  for (int i = 0; i < n; ++i) {
    const Op op = kOps[(static_cast<size_t>(user) + static_cast<size_t>(i)) % std::size(kOps)];
    const size_t slot = static_cast<size_t>(user + i) % agents.Size();
    const std::string key = agents.Key(slot);
    const std::string id = fmt::format("u{}-{}-{}", user, i, rng() % 100000);
    std::string what = fmt::format("{} op {} {}", agents.Kind(slot), static_cast<int>(op), id);
    // An answer that names another request is wrong whatever happened; a failure is explained
    // only by the end of the connection the request named. Whether r is path's own answer
    // (1), a failure so explained (0), or wrong (-1).
    auto judge = [&](const Response& r, int status, const std::string& path, const std::string* body = nullptr) {
      const std::string mismatch = Mismatch(r, status, path, body);
      if (mismatch.empty()) return 1;
      if (r.status >= 400 && r.Get("x-echo").empty() && agents.Retired(key)) return 0;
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
      // The connection ended, or nothing came for 30 s.
      if (agents.Retired(key)) {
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

}  // namespace
}  // namespace zc::zrp::testing
