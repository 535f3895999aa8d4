// Answers through a tunnel go to the request that asked for them. Two users share one agent
// connection (so one pool of kept streams) and send thousands of interleaved requests, each with a
// body or a name of its own, in every form a site's answer may take: interim answers before the
// final one, bodies announced with Expect: 100-continue, chunked bodies both ways, HEAD, 204, 304,
// answers larger than a stream's window, a site that answers before it has read the body and one
// that breaks off mid-answer. Each user must get its own answer or an error, never another's, and
// nobody may wait for ever. The agents are the Go peer (Go's net/http serving over the Go yamux
// and smux libraries, its reverse proxy to the site) and our own multiplexer piping each stream to
// the site as it is. A scripted site then sends exactly the bytes that must not leave a stream
// fit for the next request.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <thread>

#include <fmt/format.h>

#include "common/http/abort.h"
#include "common/http/router.h"
#include "common/http/test_client.h"
#include "support/muxpeer.h"
#include "support/servers.h"
#include "tunnel_fixture.h"

namespace zc::zrp::testing {
namespace {

using http::testing::Conn;
using http::testing::Response;

constexpr size_t kLargeBody = 300 * 1024;    // beyond a stream's window of 256 KiB
constexpr size_t kLargeAnswer = 600 * 1024;

std::string ReadBody(io::Reader& r) {
  std::string out;
  char buf[16384];
  for (;;) {
    auto n = r.Read(buf, sizeof buf);
    if (!n || *n == 0) return out;
    out.append(buf, *n);
  }
}

// The site: /<kind>/<id>, each kind one form of answer, each answer naming the request's id.
class EchoSite {
 public:
  EchoSite() : server_(http::StreamedBody([this](http::ResponseWriter& w, http::Request& r) { Serve(w, r); })) {}
  int Port() const { return server_.port(); }

 private:
  static void Serve(http::ResponseWriter& w, http::Request& r) {
    std::string_view path = r.path;
    path.remove_prefix(1);
    const auto slash = path.find('/');
    const std::string kind(path.substr(0, slash));
    const std::string id(slash == std::string_view::npos ? "" : path.substr(slash + 1));
    w.Header().Set("X-Id", id);
    if (kind == "early") {
      // Answers before it has read a byte of the body.
      w.Header().Set("Content-Length", std::to_string(6 + id.size()));
      w.WriteHeader(200);
      (void)w.Write("early " + id);
      return;
    }
    const std::string body = ReadBody(r.BodyReader());
    if (kind == "hint") {
      http::Header hint;
      hint.Set("Link", "</" + id + ".css>; rel=preload");
      if (auto* i = http::AsInterimWriter(w)) (void)i->WriteInterim(103, hint);
    }
    if (kind == "echo" || kind == "hint") {
      w.Header().Set("Content-Length", std::to_string(id.size() + 1 + body.size()));
      (void)w.Write(id + "|" + body);
    } else if (kind == "chunked") {
      // No length: the answer leaves chunked, in two pieces.
      (void)w.Write(id + "|");
      http::AsFlusher(w)->Flush();
      (void)w.Write(body);
    } else if (kind == "head") {
      w.Header().Set("Content-Length", "12345");
      w.WriteHeader(200);
    } else if (kind == "nocontent") {
      w.WriteHeader(204);
    } else if (kind == "notmodified") {
      w.Header().Set("ETag", "\"" + id + "\"");
      w.WriteHeader(304);
    } else if (kind == "big") {
      std::string out = id + "|";
      while (out.size() < kLargeAnswer) out += static_cast<char>('a' + out.size() % 26);
      w.Header().Set("Content-Length", std::to_string(out.size()));
      (void)w.Write(out);
    } else if (kind == "close") {
      // The site's connection ends with this answer.
      w.Header().Set("Connection", "close");
      w.Header().Set("Content-Length", std::to_string(id.size()));
      (void)w.Write(id);
    } else if (kind == "cut") {
      // Announces more than it sends, then breaks off.
      w.Header().Set("Content-Length", "100000");
      (void)w.Write(std::string(5000, 'c'));
      http::AsFlusher(w)->Flush();
      http::AbortResponse(w);
    } else {
      w.WriteHeader(404);
    }
  }

  ::zc::testing::LoopbackServer server_;
};

// One kind of request a user sends.
enum class Kind { Echo, ExpectLarge, ChunkedBody, ChunkedAnswer, Head, NoContent, NotModified, Big, Early, Cut, Hint };
constexpr Kind kKinds[] = {Kind::Echo,      Kind::ExpectLarge, Kind::ChunkedBody, Kind::ChunkedAnswer,
                           Kind::Head,      Kind::NoContent,   Kind::NotModified, Kind::Big,
                           Kind::Early,     Kind::Cut,         Kind::Hint,        Kind::Echo};

struct Tally {
  std::atomic<int> own{0}, errors{0}, foreign{0}, interim_hints{0};
  std::mutex mu;
  std::vector<std::string> wrong;  // what came instead of the own answer (the first few)
  void Wrong(std::string what) {
    ++foreign;
    std::lock_guard lk(mu);
    if (wrong.size() < 5) wrong.push_back(what.substr(0, 300));
  }
};

// A user: one keep-alive connection (a new one after the server closed it), n requests of the
// kinds in turn starting at `phase`, each checked against its own id.
void RunUser(int public_port, const std::string& key, const std::string& token, const std::string& user, int n,
             size_t phase, bool hints_relayed, bool no_cut, Tally& tally) {
  std::mt19937 rng(static_cast<unsigned>(std::hash<std::string>{}(user)));
  std::unique_ptr<Conn> conn;
  for (int i = 0; i < n; ++i) {
    Kind kind = kKinds[(phase + static_cast<size_t>(i)) % std::size(kKinds)];
    if (no_cut && kind == Kind::Cut) kind = Kind::Big;
    const std::string id = fmt::format("{}-{}-{}", user, i, rng());
    std::string method = "GET", path, body, extra;
    bool expect = false, chunked = false, fresh = false;
    switch (kind) {
      case Kind::Echo:
        method = "POST", path = "echo", body = "small body of " + id;
        break;
      case Kind::ExpectLarge:
        method = "PUT", path = "echo", expect = true;
        body = id + std::string(kLargeBody, static_cast<char>('A' + i % 26));
        break;
      case Kind::ChunkedBody:
        method = "POST", path = "echo", chunked = true, body = "chunked body of " + id;
        break;
      case Kind::ChunkedAnswer:
        method = "POST", path = "chunked", body = "answered in chunks " + id;
        break;
      case Kind::Head: method = "HEAD", path = "head"; break;
      case Kind::NoContent: path = "nocontent"; break;
      case Kind::NotModified: path = "notmodified", extra = "If-None-Match: \"x\"\r\n"; break;
      case Kind::Big: path = "big"; break;
      case Kind::Early:
        method = "POST", path = "early", expect = true, fresh = true, body = std::string(kLargeBody, 'e');
        break;
      case Kind::Cut: path = "cut", fresh = true; break;
      case Kind::Hint: method = "POST", path = "hint", body = "hinted " + id; break;
    }
    std::string head = fmt::format("{} /zrp-test/{}/{}/{} HTTP/1.1\r\nHost: tunnel.example\r\nAuthorization: Bearer {}\r\n{}",
                                   method, key, path, id, token, extra);
    std::string wire;
    if (chunked) {
      head += "Transfer-Encoding: chunked\r\n";
      wire = fmt::format("{:x}\r\n{}\r\n0\r\n\r\n", body.size(), body);
    } else if (!body.empty() || method == "POST" || method == "PUT") {
      head += fmt::format("Content-Length: {}\r\n", body.size());
      wire = body;
    }
    if (expect) head += "Expect: 100-continue\r\n";
    head += "\r\n";
    try {
      if (!conn || fresh) conn = std::make_unique<Conn>(static_cast<uint16_t>(public_port));
      if (!conn->Send(expect ? head : head + wire)) throw std::runtime_error("send failed");
      Response r = conn->ReadResponse(method == "HEAD", 60s);
      int hints = 0;
      for (int interims = 0; r.status >= 100 && r.status < 200; ++interims) {
        if (interims > 4) throw std::runtime_error("too many interim answers");
        if (r.status == 100) {
          if (!expect) tally.Wrong("100 Continue to a request that did not ask, " + id);
          (void)conn->Send(wire);
          expect = false;
        } else if (r.status == 103 && r.Get("link") == "</" + id + ".css>; rel=preload") {
          ++hints;
        } else {
          tally.Wrong(fmt::format("interim {} {} to {}", r.status, r.Get("link"), id));
        }
        r = conn->ReadResponse(method == "HEAD", 60s);
      }
      bool mine = false;
      switch (kind) {
        case Kind::Echo:
        case Kind::ExpectLarge:
        case Kind::ChunkedBody:
        case Kind::ChunkedAnswer:
        case Kind::Hint:
          mine = r.status == 200 && r.body == id + "|" + body;
          if (kind == Kind::Hint && hints_relayed) {
            if (hints == 1) ++tally.interim_hints;
          }
          break;
        case Kind::Head: mine = r.status == 200 && r.body.empty() && r.Get("x-id") == id; break;
        case Kind::NoContent: mine = r.status == 204 && r.Get("x-id") == id; break;
        case Kind::NotModified: mine = r.status == 304 && r.Get("etag") == "\"" + id + "\""; break;
        case Kind::Big:
          mine = r.status == 200 && r.body.size() == kLargeAnswer && r.body.starts_with(id + "|");
          break;
        case Kind::Early: mine = r.status == 200 && r.body == "early " + id; break;
        case Kind::Cut:
          // All of it cannot come: a read that ends it is the right outcome, an answer the wrong.
          tally.Wrong(fmt::format("a whole answer to a cut one: {} {}", r.status, r.body.size()));
          conn.reset();
          continue;
      }
      if (mine) {
        ++tally.own;
      } else if (kind == Kind::Early && r.status == 502 && r.Get("x-id").empty() && r.body.find("early ") == std::string::npos) {
        // The site answered and closed before it took the body: an agent whose copy of the body
        // then broke may give up on the site's answer and answer 502 itself. That is an error of
        // this request (like a read that ends), not anybody's answer.
        ++tally.errors;
        conn.reset();
        continue;
      } else {
        tally.Wrong(fmt::format("{} asked by {} got {} x-id={} {}", path, id, r.status, r.Get("x-id"), r.body));
      }
      if (fresh || r.Get("connection") == "close") conn.reset();
    } catch (const std::exception& e) {
      // An error is an acceptable outcome only where the site broke off or refused the body.
      if (kind != Kind::Cut && kind != Kind::Early) tally.Wrong(fmt::format("{} by {} failed: {}", path, id, e.what()).substr(0, 300));
      ++tally.errors;
      conn.reset();
    }
  }
}

// no_cut: the site never breaks off. Go's net/http server, after a handler that gave up on its
// answer, waits for its read ahead on the stream to return; the packaged Go yamux does not wake a
// read whose deadline has passed, so that stream (and the user's request) stays open until the
// user goes.
void TwoUsers(Tunnel& t, StandInBackend& backend, const std::string& key, int per_user, bool hints_relayed,
              bool no_cut = false) {
  const std::string a = Token(41, "accessToken"), b = Token(42, "accessToken");
  backend.SetRights(a, Rights("[]"));
  backend.SetRights(b, Rights("[]"));
  Tally tally;
  std::thread ua([&] { RunUser(t.PublicPort(), key, a, "userA", per_user, 0, hints_relayed, no_cut, tally); });
  std::thread ub([&] { RunUser(t.PublicPort(), key, b, "userB", per_user, 5, hints_relayed, no_cut, tally); });
  ua.join();
  ub.join();
  std::string wrong;
  for (const auto& w : tally.wrong) wrong += w + "\n";
  EXPECT_EQ(tally.foreign.load(), 0) << wrong;
  // Every request but the cut ones (and at worst the early ones) got its own answer.
  const int cut = 2 * per_user / static_cast<int>(std::size(kKinds));
  EXPECT_GE(tally.own.load(), 2 * per_user - 2 * cut - 2) << wrong;
  if (!no_cut) EXPECT_GE(tally.errors.load(), cut - 2);
  if (hints_relayed) EXPECT_GE(tally.interim_hints.load(), cut - 2);
}

TEST(Exchange, TwoUsersOfOneGoAgentGetOnlyTheirOwnAnswers) {
  for (std::string proto : {"yamux", "smux"}) {
    SCOPED_TRACE(proto);
    StandInBackend backend;
    EchoSite site;
    Tunnel t(backend.Addr());
    const int64_t domain = FreshDomain();
    ::zc::testing::MuxPeer peer({"-mode", "agent", "-proto", proto, "-connect", fmt::format("127.0.0.1:{}", t.AgentPort()),
                                 "-count", "1", "-domain", std::to_string(domain), "-domaininfo",
                                 DomainInfoJSON("{domain}", "{token}"), "-target", fmt::format("127.0.0.1:{}", site.Port())});
    std::string line;
    for (int i = 0; i < 20 && line.rfind("AGENTS", 0) != 0; ++i) line = peer.ReadLine();
    ASSERT_EQ(line, "AGENTS 1");
    ASSERT_TRUE(t.WaitPool(1));
    // Go's reverse proxy of this release reads the site's interim hints past without passing them.
    TwoUsers(t, backend, t.srv->Conns()->getAllConns().front()->Key, 700, false, proto == "yamux");
  }
}

TEST(Exchange, TwoUsersOfOneAgentOfOursGetOnlyTheirOwnAnswersAndTheSitesHints) {
  StandInBackend backend;
  EchoSite site;
  Tunnel t(backend.Addr());
  const std::string domain = std::to_string(FreshDomain());
  FakeAgent agent(t.AgentPort(), {.domain_info = DomainInfoJSON(domain, "good-" + domain), .site_port = site.Port()});
  ASSERT_TRUE(agent.WaitMessage("Agent connected with key"));
  TwoUsers(t, backend, agent.Key(), 1000, true);
}

// A user's pipelined requests on one connection are all answered in order, the last one too: a
// long download, then small uploads the site answers once it has read them (the server's handler
// may be done with such a body before the server's loop has marked it whole), then a request
// whose answer ends the site's connection. Many rounds, through our agent over both multiplexers.
TEST(Exchange, EveryPipelinedRequestOfAUserIsAnsweredTheLastOneToo) {
  for (std::string proto : {"yamux", "smux"}) {
    SCOPED_TRACE(proto);
    StandInBackend backend;
    EchoSite site;
    Tunnel t(backend.Addr());
    const std::string domain = std::to_string(FreshDomain());
    FakeAgent agent(t.AgentPort(), {.protocol = proto, .domain_info = DomainInfoJSON(domain, "good-" + domain),
                                    .site_port = site.Port()});
    ASSERT_TRUE(agent.WaitMessage("Agent connected with key"));
    const std::string token = Token(52, "accessToken");
    backend.SetRights(token, Rights("[]"));
    const std::vector<std::string> kinds = {"big", "echo", "echo", "echo", "echo", "echo", "echo", "close"};
    constexpr int kRounds = 60;
    int lost = 0;
    for (int round = 0; round < kRounds && lost == 0; ++round) {
      Conn c(static_cast<uint16_t>(t.PublicPort()));
      std::string wire;
      for (size_t i = 0; i < kinds.size(); ++i) {
        const std::string id = fmt::format("r{}-{}", round, i);
        const bool post = kinds[i] == "echo";
        const std::string body = post ? "body-" + id : "";
        wire += fmt::format("{} /zrp-test/{}/{}/{} HTTP/1.1\r\nHost: tunnel.example\r\nAuthorization: Bearer {}\r\n{}\r\n{}",
                            post ? "POST" : "GET", agent.Key(), kinds[i], id, token,
                            post ? fmt::format("Content-Length: {}\r\n", body.size()) : "", body);
      }
      ASSERT_TRUE(c.Send(wire));
      for (size_t i = 0; i < kinds.size(); ++i) {
        const std::string id = fmt::format("r{}-{}", round, i);
        Response r;
        try {
          r = c.ReadResponse(false, 30s);
        } catch (const std::exception& e) {
          ADD_FAILURE() << "round " << round << ", " << kinds[i] << " " << id << ": " << e.what();
          ++lost;
          break;
        }
        EXPECT_EQ(r.status, 200) << id;
        EXPECT_EQ(r.Get("x-id"), id);
        if (kinds[i] == "echo") EXPECT_EQ(r.body, id + "|body-" + id);
        if (kinds[i] == "big") EXPECT_EQ(r.body.size(), kLargeAnswer) << id;
        if (kinds[i] == "close") EXPECT_EQ(r.body, id);
        // The tunnel's own connection to the user stays open: the site's close is no hop of his.
        if (!r.Get("connection").empty()) {
          ADD_FAILURE() << "round " << round << ", " << kinds[i] << " " << id << " closes the connection";
          ++lost;
        }
      }
    }
    EXPECT_EQ(lost, 0);
  }
}

// The head of the next request a site's connection brings, what came after it left in `in`;
// nothing once the connection ends first.
std::optional<std::string> NextHead(netconn::TCPConn& c, std::string& in) {
  char buf[4096];
  size_t end;
  while ((end = in.find("\r\n\r\n")) == std::string::npos) {
    auto n = c.Read(buf, sizeof buf);
    if (!n || *n == 0) return std::nullopt;
    in.append(buf, *n);
  }
  std::string head = in.substr(0, end);
  in.erase(0, end + 4);
  return head;
}

// The target of a request's head ("GET /a/b HTTP/1.1" -> "/a/b").
std::string TargetOf(const std::string& head) {
  const size_t from = head.find(' ') + 1;
  return head.substr(from, head.find(' ', from) - from);
}

// A site that answers each request on a connection with the bytes its path names, and counts its
// connections: a new one is a new stream of the tunnel, so it tells whether a stream was kept.
class ScriptedSite : public LoopbackSite {
 public:
  ScriptedSite() : LoopbackSite([this](const std::shared_ptr<netconn::TCPConn>& c) { Serve(c); }) {}
  // How many times a /drop/ request of that id came.
  int Drops(const std::string& id) {
    std::lock_guard lk(mu_);
    return drops_[id];
  }

 private:
  void Serve(const std::shared_ptr<netconn::TCPConn>& c) {
    std::string in;
    for (;;) {
      const auto next = NextHead(*c, in);
      if (!next) return c->Close(), void();
      const std::string& head = *next;
      const std::string target = TargetOf(head);
      const std::string id = target.substr(target.rfind('/') + 1);
      const std::string own = fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n{}", id.size(), id);
      std::string out;
      bool close = false;
      if (target.starts_with("/drop/")) {
        // Takes the request and goes without a word.
        {
          std::lock_guard lk(mu_);
          ++drops_[id];
        }
        return c->Close(), void();
      }
      if (target.starts_with("/extra/")) {
        // A whole answer and then bytes nobody asked for: a next request must not read them.
        out = own + "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nstale";
      } else if (target.starts_with("/nolength/")) {
        out = "HTTP/1.1 200 OK\r\n\r\n" + id, close = true;
      } else if (target.starts_with("/switch/")) {
        out = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: other\r\nConnection: Upgrade\r\n\r\n" + own;
      } else if (target.starts_with("/interim/")) {
        out = "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 102 Processing\r\n\r\n"
              "HTTP/1.1 103 Early Hints\r\nLink: </" + id + ".css>; rel=preload\r\n\r\n" + own;
      } else if (target.starts_with("/trailers/")) {
        out = fmt::format("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nTrailer: X-Sum\r\n\r\n{:x}\r\n{}\r\n0\r\nX-Sum: 7\r\n\r\n",
                          id.size(), id);
      } else if (target.starts_with("/manyinterim/")) {
        for (int i = 0; i < 40; ++i) out += "HTTP/1.1 102 Processing\r\n\r\n";
        out += own;
      } else {
        out = own;
      }
      if (c->Write(out) || close) return c->Close(), void();
    }
  }

  std::mutex mu_;
  std::map<std::string, int> drops_;
};

TEST(Exchange, AStreamIsKeptOnlyAfterAnAnswerReadWholeWithNothingLeftOver) {
  StandInBackend backend;
  ScriptedSite site;
  Tunnel t(backend.Addr());
  const std::string domain = std::to_string(FreshDomain());
  FakeAgent agent(t.AgentPort(), {.domain_info = DomainInfoJSON(domain, "good-" + domain), .site_port = site.Port()});
  ASSERT_TRUE(agent.WaitMessage("Agent connected with key"));
  const std::string token = Token(43, "accessToken");
  backend.SetRights(token, Rights("[]"));
  Conn conn(static_cast<uint16_t>(t.PublicPort()));
  auto ask = [&](const std::string& path, std::vector<Response>* interims = nullptr) {
    conn.Send(fmt::format("GET /zrp-test/{}{} HTTP/1.1\r\nHost: tunnel.example\r\nAuthorization: Bearer {}\r\n\r\n",
                          agent.Key(), path, token));
    Response r = conn.ReadResponse(false, 30s);
    while (r.status >= 100 && r.status < 200) {
      if (interims) interims->push_back(r);
      r = conn.ReadResponse(false, 30s);
    }
    return r;
  };
  // The first request opens a stream and the next uses it again.
  EXPECT_EQ(ask("/plain/p1").body, "p1");
  const int opened = site.connections.load();
  EXPECT_EQ(ask("/plain/p2").body, "p2");
  EXPECT_EQ(site.connections.load(), opened);

  struct Case {
    std::string path;
    int status;
    std::string body;
    bool kept;  // whether the next request goes on the same stream
  };
  const Case cases[] = {
      {"/trailers/t1", 200, "t1", true},
      {"/interim/i1", 200, "i1", true},
      {"/extra/e1", 200, "e1", false},
      {"/nolength/n1", 200, "n1", false},
      {"/switch/s1", 502, "", false},
      {"/manyinterim/m1", 502, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    std::vector<Response> interims;
    Response r = ask(c.path, &interims);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    if (c.path.starts_with("/trailers/")) {
      // The site's trailer follows the last chunk, announced as the site announced it.
      EXPECT_EQ(r.Get("trailer"), "X-Sum");
      ASSERT_EQ(r.trailers.count("x-sum"), 1u);
      EXPECT_EQ(r.trailers.find("x-sum")->second, "7");
    }
    if (c.path.starts_with("/interim/")) {
      // 100 goes to no client that did not ask; 102 and 103 are passed on, in order, before the answer.
      ASSERT_EQ(interims.size(), 2u);
      EXPECT_EQ(interims[0].status, 102);
      EXPECT_EQ(interims[1].status, 103);
      EXPECT_EQ(interims[1].Get("link"), "</i1.css>; rel=preload");
    }
    const int before = site.connections.load();
    // The next answer is the next request's own, on a kept stream or a new one.
    Response next = ask("/plain/after-" + c.path.substr(1, c.path.find('/', 1) - 1));
    EXPECT_EQ(next.status, 200);
    EXPECT_EQ(next.body, "after-" + c.path.substr(1, c.path.find('/', 1) - 1));
    EXPECT_EQ(site.connections.load() == before, c.kept) << site.connections.load() << " " << before;
  }
}

// A kept stream that ends before any byte of its answer came: the site may have carried the
// request out all the same, so it goes again on a new stream only when doing it twice does no harm.
TEST(Exchange, ARequestGoesAgainAfterAKeptStreamBrokeOnlyWhenTwiceDoesNoHarm) {
  StandInBackend backend;
  ScriptedSite site;
  Tunnel t(backend.Addr());
  const std::string domain = std::to_string(FreshDomain());
  FakeAgent agent(t.AgentPort(), {.domain_info = DomainInfoJSON(domain, "good-" + domain), .site_port = site.Port()});
  ASSERT_TRUE(agent.WaitMessage("Agent connected with key"));
  const std::string token = Token(45, "accessToken");
  backend.SetRights(token, Rights("[]"));
  struct Case {
    std::string method, headers;
    int times;  // how often the site hears it
  };
  const Case cases[] = {
      {"GET", "", 2},     {"HEAD", "", 2},   {"OPTIONS", "", 2}, {"POST", "", 1},
      {"PUT", "", 1},     {"DELETE", "", 1}, {"PATCH", "", 1},   {"POST", "Idempotency-Key: k-1\r\n", 2},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.headers);
    const std::string id = "d" + std::to_string(n++);
    Conn conn(static_cast<uint16_t>(t.PublicPort()));
    auto ask = [&](const std::string& method, const std::string& path, const std::string& headers) {
      conn.Send(fmt::format("{} /zrp-test/{}{} HTTP/1.1\r\nHost: tunnel.example\r\nAuthorization: Bearer {}\r\n{}\r\n",
                            method, agent.Key(), path, token, headers));
      return conn.ReadResponse(method == "HEAD", 30s);
    };
    // An answer read whole leaves its stream kept for the next request.
    ASSERT_EQ(ask("GET", "/plain/" + id, "").body, id);
    EXPECT_EQ(ask(c.method, "/drop/" + id, c.headers).status, 502);
    EXPECT_EQ(site.Drops(id), c.times);
  }
}

// A site's server that sends bytes on a kept connection while no request of it waits, as real
// servers do by mistake: a late second answer, a "408 Request Timeout" before it closes a
// connection that stayed idle, more body than its length said, a body after a 204 or after its
// answer to a HEAD; or whose idle time-out fires just as the next request comes (it
// answers that request 408 and closes, or closes without a word); or that reads the next request,
// says it is at work on it (102 Processing), and then answers it 408 and closes. The connection
// that answered .../first/<kind>/<id> does that next; every answer carries the last part of its
// request's path.
class IdleSite : public LoopbackSite {
 public:
  IdleSite() : LoopbackSite([this](const std::shared_ptr<netconn::TCPConn>& c) { Serve(c); }) {}
  ~IdleSite() {
    std::unique_lock lk(mu_);
    stopping_ = true;
    cv_.notify_all();
    cv_.wait(lk, [&] { return waiting_ == 0; });
  }
  // Lets the connection that waits after its first answer send its late bytes; true once it has.
  bool SendLate() {
    std::unique_lock lk(mu_);
    ++released_;
    cv_.notify_all();
    return cv_.wait_for(lk, ::zc::testing::kPatience, [&] { return sent_ == released_; });
  }
  static constexpr std::string_view kPlanted = "HTTP/1.1 200 OK\r\nContent-Length: 7\r\n\r\nplanted";
  static constexpr std::string_view k408 =
      "HTTP/1.1 408 Request Timeout\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
  // Every byte the site has written.
  std::atomic<size_t> written{0};
  // The connections that ended between requests: by the other side, or by the site's idle 408.
  std::atomic<int> ended{0};
  // The requests that came, by their path's last part.
  int Heard(const std::string& id) {
    std::lock_guard lk(mu_);
    return heard_[id];
  }

 private:
  void Serve(const std::shared_ptr<netconn::TCPConn>& c) {
    std::string in, armed;
    char buf[4096];
    auto write = [&](std::string_view out) {
      if (c->Write(out)) return false;
      written += out.size();
      return true;
    };
    for (;;) {
      const auto next = NextHead(*c, in);
      if (!next) {
        ++ended;
        return c->Close(), void();
      }
      const std::string& head = *next;
      const std::string target = TargetOf(head);
      std::string id = target.substr(target.rfind('/') + 1);
      // A body (of a length) is read and named in the answer, after the path's last part.
      size_t length = 0;
      if (auto at = head.find("\r\nContent-Length: "); at != std::string::npos) length = std::stoul(head.substr(at + 18));
      while (in.size() < length) {
        auto n = c->Read(buf, sizeof buf);
        if (!n || *n == 0) return c->Close(), void();
        in.append(buf, *n);
      }
      if (length > 0) id += "|" + in.substr(0, length);
      in.erase(0, length);
      if (armed == "interim408") {
        {
          std::lock_guard lk(mu_);
          ++heard_[id];
        }
        (void)write("HTTP/1.1 102 Processing\r\n\r\n");
        (void)write(k408);
        return c->Close(), void();
      }
      if (armed == "crossed408" || armed == "crossedclose") {
        if (armed == "crossed408") (void)write(k408);
        return c->Close(), void();
      }
      {
        std::lock_guard lk(mu_);
        ++heard_[id];
      }
      const size_t first = target.find("/first/");
      const std::string kind =
          first == std::string::npos ? "" : target.substr(first + 7, target.find('/', first + 7) - first - 7);
      std::string answer = fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n", id.size());
      if (kind == "nocontent") {
        answer = "HTTP/1.1 204 No Content\r\n\r\n";
      } else if (!head.starts_with("HEAD ")) {
        answer += id;
      }
      if (!write(answer)) return c->Close(), void();
      armed = kind;
      // What comes late: a second answer, the idle time-out's 408, more body than the length
      // said, a body after a 204 or after the answer to a HEAD.
      std::string late;
      if (kind == "planted") late = kPlanted;
      if (kind == "idle408") late = k408;
      if (kind == "longer") late = "-and-more";
      if (kind == "nocontent" || kind == "head") late = id;
      if (late.empty()) continue;
      {
        std::unique_lock lk(mu_);
        ++waiting_;
        cv_.wait(lk, [&] { return released_ > sent_ || stopping_; });
        --waiting_;
        cv_.notify_all();
        if (stopping_) return c->Close(), void();
      }
      const bool sent = write(late);
      {
        std::lock_guard lk(mu_);
        ++sent_;
        cv_.notify_all();
      }
      if (!sent || armed == "idle408") {
        ++ended;
        return c->Close(), void();
      }
      armed.clear();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  int released_ = 0, sent_ = 0, waiting_ = 0;
  bool stopping_ = false;
  std::map<std::string, int> heard_;
};

// Bytes a site sends on a kept stream while no request waits on it answer nobody: the next
// request, which may be another user's or the back end's own call, gets the site's own answer to
// it, on a new stream. A request the site's idle time-out crossed (its 408, or its close before a
// word) goes again on a new stream, as the site has said it did not take it; one the site said it
// was at work on before its 408 (an interim answer) is not sent twice. Users come through
// the public port, the back end's calls to the agent's API through the internal one; both share
// the connection's kept streams. A request whose body is too long to be held for a second try (an
// upload of a firmware file or a face list) goes on a new stream, where the time-out of a kept one
// cannot cross it: it was answered that 408, or 502 when the site closed without a word. Go's agent
// keeps connections to the site of its own, whatever the stream, so that case is ours alone.
TEST(Exchange, BytesASiteSendsOnAnIdleStreamAnswerNoLaterRequest) {
  // Over what a request's body may be to be held for a second try.
  std::string upload(1 << 20, '\0');
  for (size_t i = 0; i < upload.size(); ++i) upload[i] = static_cast<char>('a' + i * 7 % 26);
  for (const AgentKind& a : kAgents) {
    SCOPED_TRACE(a.who + " " + a.proto);
    StandInBackend backend;
    IdleSite site;
    Tunnel t(backend.Addr());
    SiteAgent agent(t, a.who, a.proto, FreshDomain(), site.Port());
    ASSERT_FALSE(agent.key.empty());
    const std::string first_user = Token(47, "accessToken"), next_user = Token(48, "accessToken");
    backend.SetRights(first_user, Rights("[]"));
    backend.SetRights(next_user, Rights("[]"));
    // door: "public" (a user, by his token) or "internal" (the back end's call to the agent's API).
    auto ask = [&](const std::string& door, const std::string& token, const std::string& method, const std::string& path,
                   const std::string& body = "") {
      const bool pub = door == "public";
      Conn conn(static_cast<uint16_t>(pub ? t.PublicPort() : t.InternalPort()));
      const std::string target = pub ? "/zrp-test/" + agent.key + path : "/api/v1/cc" + path;
      const std::string who = pub ? "Authorization: Bearer " + token + "\r\n" : "X-RerozClient-ConnKey: " + agent.key + "\r\n";
      conn.Send(fmt::format("{} {} HTTP/1.1\r\nHost: tunnel.example\r\n{}{}\r\n{}", method, target, who,
                            method == "POST" || method == "PUT" ? fmt::format("Content-Length: {}\r\n", body.size()) : "",
                            body));
      // Past the interim answers the site sent on.
      Response r = conn.ReadResponse(method == "HEAD", 30s);
      while (r.status >= 100 && r.status < 200) r = conn.ReadResponse(method == "HEAD", 30s);
      return r;
    };
    struct Case {
      std::string kind, method;  // what the site does after its first answer; the next request's method
      std::string body;          // the next request's body
      int status = 200;          // what the next request is answered
    };
    const Case cases[] = {{"planted", "GET"},
                          {"idle408", "GET"},
                          {"crossed408", "GET"},
                          {"crossed408", "POST"},
                          {"crossed408", "PUT", "put-body"},
                          {"crossedclose", "GET"},
                          {"planted", "POST"},
                          {"planted", "PUT", "put-body"},
                          {"longer", "GET"},
                          {"nocontent", "GET"},
                          {"head", "GET"},
                          {"interim408", "POST", "", 408},
                          {"interim408", "PUT", "put-body", 408},
                          {"interim408", "GET", "", 408},
                          {"crossed408", "PUT", upload},
                          {"crossedclose", "PUT", upload},
                          {"planted", "PUT", upload}};
    int n = 0;
    for (const std::string door : {"public", "internal"}) {
      for (const auto& c : cases) {
        SCOPED_TRACE(door + ": " + c.kind + " then " + c.method + " of " + std::to_string(c.body.size()) + " bytes");
        // Go's agent of this release reads a site's interim answers past without passing them on:
        // through it, the site's 408 is all the tunnel hears.
        if (c.kind == "interim408" && !agent.ours) continue;
        if (c.body.size() == upload.size() && !agent.ours) continue;
        const std::string id = fmt::format("{}{}", c.kind, n++);
        Response first = ask(door, first_user, c.kind == "head" ? "HEAD" : "GET", "/first/" + c.kind + "/" + id);
        ASSERT_EQ(first.status, c.kind == "nocontent" ? 204 : 200);
        ASSERT_EQ(first.body, c.kind == "nocontent" || c.kind == "head" ? "" : id);
        if (!c.kind.starts_with("crossed") && c.kind != "interim408") {
          const int ended = site.ended.load();
          ASSERT_TRUE(site.SendLate());
          // Our agent passes the site's bytes on as they are: they have reached the tunnel server
          // before the next request. Go's agent reads them itself and drops the site's connection:
          // the next request waits for that, as a request its pool sends while the bytes are still
          // on their way takes them for its answer (in any HTTP/1.1 client's pool, not the tunnel's).
          if (agent.ours) {
            ASSERT_TRUE(::zc::testing::Eventually([&] { return agent.ours->PipedFromSite() == site.written.load(); }));
            ASSERT_TRUE(agent.ours->Flush());
          } else {
            ASSERT_TRUE(::zc::testing::Eventually([&] { return site.ended.load() > ended; }));
          }
        }
        Response next = ask(door, next_user, c.method, "/plain/next-" + id, c.body);
        const std::string named = "next-" + id + (c.body.empty() ? "" : "|" + c.body);
        // Over smux no stream is kept, so the next request never meets what the site said on
        // the first one's.
        const int want = a.proto == "smux" ? 200 : c.status;
        EXPECT_EQ(next.status, want);
        if (want == 200) EXPECT_TRUE(next.body == named) << next.body.substr(0, 200);
        EXPECT_EQ(site.Heard(named), 1);
      }
    }
  }
}

// A site that takes requests and never answers them, or (/half/...) sends the first chunk of an
// answer and then keeps silent, or (/pause/...) the head and half the body of an answer of known
// length; it counts the connections that came and those that ended (the other side
// went).
class SilentSite : public LoopbackSite {
 public:
  SilentSite() : LoopbackSite([this](const std::shared_ptr<netconn::TCPConn>& c) { Serve(c); }) {}
  std::atomic<int> ended{0};
  // Connections whose request head has come whole (connections counts them as they are taken,
  // before a byte has come).
  std::atomic<int> heads{0};
  // Connections whose bytes have come up to "--end--" (the end of a request's body), or to "/end/"
  // (the end of an RTSP channel's data, which holds base64 alone).
  std::atomic<int> bodies{0};

 private:
  void Serve(const std::shared_ptr<netconn::TCPConn>& c) {
    char buf[4096];
    std::string in;
    bool head = false, whole = false;
    for (;;) {
      auto n = c->Read(buf, sizeof buf);
      if (!n || *n == 0) break;
      const size_t from = in.size() < 7 ? 0 : in.size() - 7;
      in.append(buf, *n);
      if (!head && in.find("\r\n\r\n") != std::string::npos) {
        head = true;
        ++heads;
      }
      if (!whole && (in.find("--end--", from) != std::string::npos || in.find("/end/", from) != std::string::npos)) {
        whole = true;
        ++bodies;
      }
      if (in.find("\r\n\r\n") != std::string::npos && in.find(" /half/") != std::string::npos) {
        (void)c->Write("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nb\r\nfirst bytes\r\n");
        in.clear();
      }
      if (in.find("\r\n\r\n") != std::string::npos && in.find(" /pause/") != std::string::npos) {
        (void)c->Write("HTTP/1.1 200 OK\r\nContent-Length: 40000\r\n\r\n" + std::string(20000, 'p'));
        in.clear();
      }
    }
    ++ended;
    c->Close();
  }
};

// A user who gives up on an answer that does not come, or stops coming (he closes his
// connection), ends his exchange: the tunnel's stream is closed, and the agent lets its
// connection to the site go. Left waiting for the site, each such request would hold its task and
// its stream for as long as the site keeps silent, until no request of anybody's could be taken.
TEST(Exchange, AUserWhoGivesUpOnASilentSiteEndsHisExchangeAndItsStream) {
  struct Agent {
    std::string who, proto;
  };
  for (const Agent& a : {Agent{"go", "yamux"}, Agent{"go", "smux"}, Agent{"ours", "yamux"}, Agent{"ours", "smux"}}) {
    SCOPED_TRACE(a.who + " " + a.proto);
    StandInBackend backend;
    SilentSite site;
    Tunnel t(backend.Addr());
    SiteAgent agent(t, a.who, a.proto, FreshDomain(), site.Port());
    ASSERT_FALSE(agent.key.empty());
    const std::string& key = agent.key;
    const std::string token = Token(44, "accessToken");
    backend.SetRights(token, Rights("[]"));
    constexpr int kUsers = 20;
    for (int i = 0; i < kUsers; ++i) {
      Conn c(static_cast<uint16_t>(t.PublicPort()));
      const bool half = i % 2 == 1;
      ASSERT_TRUE(c.Send(fmt::format("GET /zrp-test/{}/{}/{} HTTP/1.1\r\nHost: tunnel.example\r\nAuthorization: Bearer {}\r\n\r\n",
                                     key, half ? "half" : "wait", i, token)));
      // The request has reached the site, which keeps silent (after the answer's first bytes,
      // which reach the user); the user goes. A connection taken is not yet a request had: Go's
      // agent, whose request ends before the connection it dialed for it is its own, keeps that
      // connection unused for its next request.
      ASSERT_TRUE(::zc::testing::Eventually([&] { return site.heads.load() == i + 1; }));
      EXPECT_EQ(site.connections.load(), i + 1);
      if (half) {
        std::string got;
        while (got.find("first bytes") == std::string::npos) {
          std::string more = c.ReadSome(::zc::testing::kPatience);
          ASSERT_FALSE(more.empty()) << got;
          got += more;
        }
      }
      c.Close();
    }
    EXPECT_TRUE(::zc::testing::Eventually([&] { return site.ended.load() == kUsers; })) << site.ended.load();
  }
}

// A tunnel server with one agent (ours or Go's, over either multiplexer) in front of a silent site.
struct SilentSiteTunnel {
  StandInBackend backend;
  SilentSite site;
  Tunnel t;
  std::optional<SiteAgent> agent;
  std::string key;
  const std::string token = Token(46, "accessToken");

  // before_agent: what is set on the server before the agent connects (its proxies are made then).
  SilentSiteTunnel(const std::string& who, const std::string& proto, std::function<void(server::Config&)> edit,
                   const std::function<void(server::Server&)>& before_agent)
      : t(backend.Addr(), server::NewConnStore(nullptr), std::move(edit)) {
    before_agent(*t.srv);
    agent.emplace(t, who, proto, FreshDomain(), site.Port());
    key = agent->key;
    backend.SetRights(token, Rights(R"(["viewWebClient"])"));
  }
};

struct SilentAgent {
  std::string who, proto;
};
const SilentAgent kSilentAgents[] = {{"go", "yamux"}, {"go", "smux"}, {"ours", "yamux"}, {"ours", "smux"}};

// What a site has sent of an answer of known length reaches the user while the site pauses: the
// head and the first half of the body, not held back until more comes. (Go's agent keeps the
// last part of a 4 KiB buffer of its own.)
TEST(Exchange, WhatASiteSentOfAnAnswerReachesTheUserWhileTheSitePauses) {
  for (const SilentAgent& a : kSilentAgents) {
    SCOPED_TRACE(a.who + " " + a.proto);
    SilentSiteTunnel s(a.who, a.proto, nullptr, [](server::Server&) {});
    ASSERT_FALSE(s.key.empty());
    Conn c(static_cast<uint16_t>(s.t.PublicPort()));
    ASSERT_TRUE(c.Send(fmt::format("GET /zrp-test/{}/pause/1 HTTP/1.1\r\nHost: tunnel.example\r\nAuthorization: Bearer {}\r\n\r\n",
                                   s.key, s.token)));
    const size_t sent = 20000, least = a.who == "ours" ? sent : sent - 4096;
    std::string got;
    auto body = [&] {
      const size_t at = got.find("\r\n\r\n");
      return at == std::string::npos ? 0 : got.size() - at - 4;
    };
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (body() < least && std::chrono::steady_clock::now() < until) got += c.ReadSome(1s);
    EXPECT_TRUE(got.starts_with("HTTP/1.1 200 ")) << got.substr(0, 200);
    EXPECT_NE(got.find("Content-Length: 40000\r\n"), std::string::npos) << got.substr(0, 200);
    EXPECT_GE(body(), least);
    EXPECT_LE(body(), sent);
    c.Close();
    EXPECT_TRUE(::zc::testing::Eventually([&] { return s.site.ended.load() == 1; })) << s.site.ended.load();
  }
}

// A user whose upload reached a site that never answers, and who then closes his connection,
// ends his exchange: the tunnel's stream is closed and the agent lets its connection to the site
// go. Bodies small enough to go before the answer is read, and larger ones sent beside it, with a
// length or chunked; the user closes, or only shuts his side, once the site has the whole body.
TEST(Exchange, AUserWhoHangsUpOnAnUploadToASilentSiteEndsItsStream) {
  for (const SilentAgent& a : kSilentAgents) {
    SCOPED_TRACE(a.who + " " + a.proto);
    SilentSiteTunnel s(a.who, a.proto, nullptr, [](server::Server&) {});
    ASSERT_FALSE(s.key.empty());
    struct Upload {
      size_t size;
      bool chunked, half_close;
    };
    const Upload uploads[] = {{1000, false, false}, {300000, false, false}, {300000, true, false}, {1000, false, true},
                              {300000, true, true}};
    int i = 0;
    for (const Upload& u : uploads) {
      SCOPED_TRACE(fmt::format("{} bytes{}{}", u.size, u.chunked ? ", chunked" : "", u.half_close ? ", half-closed" : ""));
      const std::string body = std::string(u.size - 7, 'u') + "--end--";
      std::string wire = fmt::format("POST /zrp-test/{}/upload/{} HTTP/1.1\r\nHost: tunnel.example\r\nAuthorization: Bearer {}\r\n",
                                     s.key, i, s.token);
      if (u.chunked) {
        wire += fmt::format("Transfer-Encoding: chunked\r\n\r\n{:x}\r\n{}\r\n0\r\n\r\n", body.size(), body);
      } else {
        wire += fmt::format("Content-Length: {}\r\n\r\n{}", body.size(), body);
      }
      Conn c(static_cast<uint16_t>(s.t.PublicPort()));
      ASSERT_TRUE(c.Send(wire));
      // The site has the whole body (the chunked one up to its last byte) and keeps silent.
      ASSERT_TRUE(::zc::testing::Eventually([&] { return s.site.bodies.load() == i + 1; })) << s.site.bodies.load();
      if (u.half_close) {
        ::shutdown(c.fd(), SHUT_WR);
      } else {
        c.Close();
      }
      ++i;
      EXPECT_TRUE(::zc::testing::Eventually([&] { return s.site.ended.load() == i; })) << s.site.ended.load();
    }
  }
}

// A chunked upload whose framing breaks after the site has begun to take it (a chunk size that is
// no number) is the user's mistake: he is answered 400, not a failure of the site's, and the
// site's stream ends.
TEST(Exchange, AnUploadWhoseFramingBreaksOnTheWayIsTheUsersMistake) {
  for (const SilentAgent& a : kSilentAgents) {
    SCOPED_TRACE(a.who + " " + a.proto);
    SilentSiteTunnel s(a.who, a.proto, nullptr, [](server::Server&) {});
    ASSERT_FALSE(s.key.empty());
    const std::string body = std::string(100000, 'm') + "--end--";
    Conn c(static_cast<uint16_t>(s.t.PublicPort()));
    ASSERT_TRUE(c.Send(fmt::format("POST /zrp-test/{}/upload/1 HTTP/1.1\r\nHost: tunnel.example\r\nAuthorization: Bearer {}\r\n"
                                   "Transfer-Encoding: chunked\r\n\r\n{:x}\r\n{}\r\n",
                                   s.key, s.token, body.size(), body)));
    // The site has the first chunk; the next size line is no number.
    ASSERT_TRUE(::zc::testing::Eventually([&] { return s.site.bodies.load() == 1; })) << s.site.bodies.load();
    ASSERT_TRUE(c.Send("zz\r\nmore\r\n0\r\n\r\n"));
    Response r = c.ReadResponse(false, 30s);
    EXPECT_EQ(r.status, 400);
    EXPECT_TRUE(::zc::testing::Eventually([&] { return s.site.ended.load() == 1; })) << s.site.ended.load();
  }
}

// A user who asks for a WebSocket session with a site that never answers its handshake, and then
// closes his connection, ends the session's stream at once, however long the handshake may take:
// version 1 waits for the site before it answers the user (his connection is still the server's),
// version 2 answers the user first and then waits for the site.
TEST(Exchange, AUserWhoHangsUpOnAWebSocketToASilentSiteEndsItsStream) {
  for (bool v1 : {true, false}) {
    for (const SilentAgent& a : kSilentAgents) {
      SCOPED_TRACE(fmt::format("{} {} {}", v1 ? "v1" : "v2", a.who, a.proto));
      // A handshake that could outlast the test: the end comes from the user alone.
      SilentSiteTunnel s(
          a.who, a.proto, [v1](server::Config& cfg) { cfg.WSProxyV2Disabled = v1; },
          [](server::Server& srv) { srv.UpdateWSHandshakeTimeout(std::chrono::hours(1)); });
      ASSERT_FALSE(s.key.empty());
      for (int i = 0; i < 2; ++i) {
        Conn c(static_cast<uint16_t>(s.t.PublicPort()));
        ASSERT_TRUE(c.Send(fmt::format("GET /zrp-test/{}/webclient/events/{} HTTP/1.1\r\nHost: tunnel.example\r\n"
                                       "Authorization: Bearer {}\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
                                       "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n",
                                       s.key, i, s.token)));
        if (!v1) {
          // Version 2 has taken the user's connection and answered him.
          std::string got;
          while (got.find("\r\n\r\n") == std::string::npos) {
            std::string more = c.ReadSome(::zc::testing::kPatience);
            ASSERT_FALSE(more.empty()) << got;
            got += more;
          }
          EXPECT_TRUE(got.starts_with("HTTP/1.1 101 ")) << got;
        }
        // The site has the handshake (not only the connection: see above) and keeps silent; the
        // user goes (a half-close the second time).
        ASSERT_TRUE(::zc::testing::Eventually([&] { return s.site.heads.load() == i + 1; }));
        EXPECT_EQ(s.site.connections.load(), i + 1);
        if (i == 1) {
          ::shutdown(c.fd(), SHUT_WR);
        } else {
          c.Close();
        }
        EXPECT_TRUE(::zc::testing::Eventually([&] { return s.site.ended.load() == i + 1; })) << s.site.ended.load();
      }
    }
  }
}

// Our agent over either multiplexer: it relays a stream's bytes as they are. Go's agent of these
// tests is Go's HTTP reverse proxy, which reads what a stream carries as HTTP requests (an RTSP
// channel's bytes after its head are no body to it), so a session of raw bytes is not its to carry.
const SilentAgent kRawAgents[] = {{"ours", "yamux"}, {"ours", "smux"}};

// A site that answers an upload before it has taken the body (a refusal, most often) leaves the
// rest of the user's body unread, so the user's connection ends with that answer: the answer
// says so, and the user sends his next request on a new connection instead of into one that
// closes under it. The user holds back most of his body until he has the answer. Our agent
// relays the site's answer as it comes; Go's agent of these tests holds it until it has sent the
// whole body to the site.
TEST(Exchange, AnAnswerBeforeTheWholeUploadTellsTheUserHisConnectionEnds) {
  for (const SilentAgent& a : kRawAgents) {
    SCOPED_TRACE(a.who + " " + a.proto);
    StandInBackend backend;
    EchoSite site;
    Tunnel t(backend.Addr());
    SiteAgent agent(t, a.who, a.proto, FreshDomain(), site.Port());
    ASSERT_FALSE(agent.key.empty());
    const std::string token = Token(48, "accessToken");
    backend.SetRights(token, Rights("[]"));
    for (const bool expect : {false, true}) {
      SCOPED_TRACE(expect ? "Expect: 100-continue" : "no Expect");
      const std::string id = fmt::format("up-{}", expect);
      Conn c(static_cast<uint16_t>(t.PublicPort()));
      ASSERT_TRUE(c.Send(fmt::format("POST /zrp-test/{}/early/{} HTTP/1.1\r\nHost: tunnel.example\r\nAuthorization: Bearer {}\r\n"
                                     "Content-Length: 1000000\r\n{}\r\n",
                                     agent.key, id, token, expect ? "Expect: 100-continue\r\n" : "")));
      ASSERT_TRUE(c.Send(std::string(100000, 'b')));
      Response r = c.ReadResponse(false, 30s);
      if (r.status == 100) r = c.ReadResponse(false, 30s);
      EXPECT_EQ(r.status, 200);
      EXPECT_EQ(r.body, "early " + id);
      EXPECT_EQ(r.Get("connection"), "close");
      // The user goes on with his body, as a client that uploads while it reads does, and the
      // connection ends.
      (void)c.Send(std::string(900000, 'b'));
      EXPECT_TRUE(c.WaitClosed(::zc::testing::kPatience));
      // The next request, on a new connection, is answered.
      Conn next(static_cast<uint16_t>(t.PublicPort()));
      ASSERT_TRUE(next.Send(fmt::format("POST /zrp-test/{}/echo/{}-next HTTP/1.1\r\nHost: tunnel.example\r\n"
                                        "Authorization: Bearer {}\r\nContent-Length: 4\r\n\r\nnext",
                                        agent.key, id, token)));
      Response n = next.ReadResponse(false, 30s);
      EXPECT_EQ(n.status, 200);
      EXPECT_EQ(n.body, id + "-next|next");
    }
  }
}

// A site that keeps every byte its connections brought, as they came.
class RecordingSite : public LoopbackSite {
 public:
  RecordingSite() : LoopbackSite([this](const std::shared_ptr<netconn::TCPConn>& c) { Serve(c); }) {}
  // What the connections brought after their request's head, all connections in a row.
  std::string AfterHead() {
    std::lock_guard lk(mu_);
    const size_t end = bytes_.find("\r\n\r\n");
    return end == std::string::npos ? "" : bytes_.substr(end + 4);
  }

 private:
  void Serve(const std::shared_ptr<netconn::TCPConn>& c) {
    char buf[4096];
    for (;;) {
      auto n = c->Read(buf, sizeof buf);
      if (!n || *n == 0) break;
      std::lock_guard lk(mu_);
      bytes_.append(buf, *n);
    }
    c->Close();
  }
  std::mutex mu_;
  std::string bytes_;
};

// The sending channel of RTSP over HTTP with a chunked body reaches the site byte for byte as the
// player sent it, whether the body's first bytes came in the head's packet or after it (a player's
// commands once arrived decoded under a head that still said "chunked", and were lost).
TEST(Exchange, AChunkedRTSPChannelReachesTheSiteAsThePlayerSentIt) {
  const std::string body = "f\r\n5\r\nhello\r\n0\r\n\r\n\r\n0\r\n\r\n";
  for (const SilentAgent& a : kSilentAgents) {
    for (const bool apart : {false, true}) {
      SCOPED_TRACE(fmt::format("{} {}, the body {} the head", a.who, a.proto, apart ? "after" : "with"));
      StandInBackend backend;
      RecordingSite site;
      Tunnel t(backend.Addr());
      SiteAgent agent(t, a.who, a.proto, FreshDomain(), site.Port());
      ASSERT_FALSE(agent.key.empty());
      const std::string token = Token(48, "accessToken");
      backend.SetRights(token, Rights(R"(["viewWebClient"])"));
      Conn c(static_cast<uint16_t>(t.PublicPort()));
      const std::string head = fmt::format(
          "POST /zrp-test/{}/rtsp/stream HTTP/1.1\r\nHost: tunnel.example\r\nAuthorization: Bearer {}\r\n"
          "X-SessionCookie: abc\r\nContent-Type: application/x-rtsp-tunnelled\r\nTransfer-Encoding: chunked\r\n\r\n",
          agent.key, token);
      if (apart) {
        ASSERT_TRUE(c.Send(head));
        ASSERT_TRUE(::zc::testing::Eventually([&] { return site.connections.load() == 1; }));
        std::this_thread::sleep_for(200ms);
        ASSERT_TRUE(c.Send(body));
      } else {
        ASSERT_TRUE(c.Send(head + body));
      }
      EXPECT_TRUE(::zc::testing::Eventually([&] { return site.AfterHead().size() >= body.size(); }));
      std::this_thread::sleep_for(100ms);  // nothing more comes
      EXPECT_EQ(site.AfterHead(), body);
    }
  }
}

// An RTSP-over-HTTP channel to a silent site ends with the user's side: the player's receiving
// channel (which sends nothing after its head) and its sending channel (commands after its head),
// closed or only shut.
TEST(Exchange, AUserWhoHangsUpOnAnRTSPChannelToASilentSiteEndsItsStream) {
  for (const SilentAgent& a : kRawAgents) {
    SCOPED_TRACE(a.who + " " + a.proto);
    SilentSiteTunnel s(a.who, a.proto, nullptr, [](server::Server&) {});
    ASSERT_FALSE(s.key.empty());
    for (int i = 0; i < 4; ++i) {
      const bool sending = i % 2 == 1;
      Conn c(static_cast<uint16_t>(s.t.PublicPort()));
      ASSERT_TRUE(c.Send(fmt::format("{} /zrp-test/{}/rtsp/stream{}?authToken={} HTTP/1.0\r\nHost: tunnel.example\r\n"
                                     "X-SessionCookie: c{}\r\nContent-Type: application/x-rtsp-tunnelled\r\n\r\n{}",
                                     sending ? "POST" : "GET", s.key, i, s.token, i, sending ? "UkVR/end/" : "")));
      ASSERT_TRUE(::zc::testing::Eventually([&] { return s.site.connections.load() == i + 1; }));
      if (sending) ASSERT_TRUE(::zc::testing::Eventually([&] { return s.site.bodies.load() == i / 2 + 1; }));
      if (i >= 2) {
        ::shutdown(c.fd(), SHUT_WR);
      } else {
        c.Close();
      }
      EXPECT_TRUE(::zc::testing::Eventually([&] { return s.site.ended.load() == i + 1; })) << s.site.ended.load();
    }
  }
}

// A site that completes each WebSocket handshake and then never sends a byte; it reads what comes
// and counts the sessions that ended (the other side went).
class MuteWebSocketSite {
 public:
  MuteWebSocketSite()
      : server_(http::Threaded([this](http::ResponseWriter& w, http::Request& r) {
          auto h = http::AsHijacker(w)->Hijack();
          if (!h) return;
          std::string early = (*h)->TakeBuffered();
          auto c = std::make_shared<netconn::TCPConn>((*h)->Release());
          auto ws = util::AcceptWebSocket(r, c, std::move(early), {}, 1 << 24);
          if (!ws) return;
          ++sessions;
          while ((*ws)->ReadMessage()) {
          }
          (*ws)->Close();
          ++ended;
        })) {}
  int Port() const { return server_.port(); }
  std::atomic<int> sessions{0}, ended{0};

 private:
  ::zc::testing::LoopbackServer server_;
};

// A WebSocket session whose site goes silent ends with its user: he closes his connection, or
// only shuts his side, and the session's stream is closed although the site never sends another
// byte. Both proxy versions, through our agent over either multiplexer.
TEST(Exchange, AWebSocketSessionWithASiteGoneSilentEndsWithItsUser) {
  for (bool v1 : {true, false}) {
    for (const SilentAgent& a : kRawAgents) {
      SCOPED_TRACE(fmt::format("{} {} {}", v1 ? "v1" : "v2", a.who, a.proto));
      StandInBackend backend;
      MuteWebSocketSite site;
      Tunnel t(backend.Addr(), server::NewConnStore(nullptr), [v1](server::Config& cfg) { cfg.WSProxyV2Disabled = v1; });
      SiteAgent agent(t, a.who, a.proto, FreshDomain(), site.Port());
      ASSERT_FALSE(agent.key.empty());
      const std::string& key = agent.key;
      const std::string token = Token(47, "accessToken");
      backend.SetRights(token, Rights(R"(["viewWebClient"])"));
      for (int i = 0; i < 2; ++i) {
        auto conn = netconn::DialTCP("127.0.0.1", t.PublicPort());
        ASSERT_TRUE(conn);
        http::Header h;
        h.Set("Authorization", "Bearer " + token);
        auto ws = util::DialWebSocket(*conn, "tunnel.example", fmt::format("/zrp-test/{}/webclient/events/{}", key, i), h,
                                      1 << 24, nullptr);
        ASSERT_TRUE(ws) << ws.error().Message();
        ASSERT_FALSE(ws->conn->WriteMessage(util::WSOpcode::Text, "hello"));
        ASSERT_TRUE(::zc::testing::Eventually([&] { return site.sessions.load() == i + 1; }));
        if (i == 1) {
          ASSERT_FALSE((*conn)->CloseWrite());
        } else {
          (*conn)->Close();
        }
        EXPECT_TRUE(::zc::testing::Eventually([&] { return site.ended.load() == i + 1; })) << site.ended.load();
      }
    }
  }
}

// A site's agent written by hand, speaking yamux or smux (version 1) frame by frame on one
// thread, whose web server
// sends bytes nobody asked for after some of its answers (a second answer, a body after a HEAD's
// answer or a 304, the rest of a body longer than its length). Those bytes stay queued in the
// agent's socket until the next request comes on their stream, as an agent's small writes do
// behind Nagle's algorithm and the tunnel's delayed acknowledgement: they leave just before its
// answer, and ahead of the agent's answer to any ping it read since.
class StrayAgent {
 public:
  StrayAgent(int agent_port, const std::string& domain, std::string protocol = "yamux")
      : domain_(domain), smux_(protocol == "smux") {
    auto c = netconn::DialTCP("127.0.0.1", agent_port);
    if (!c) return;
    conn_ = *c;
    (void)conn_->Write("zrp-agent-hello!!");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    (void)conn_->Write(protocol);
    reader_ = std::thread([this] { Run(); });
  }
  ~StrayAgent() {
    if (conn_) conn_->Close();
    if (reader_.joinable()) reader_.join();
  }
  // The stray bytes of the stream that served path (a part of it), sent before the stream's next
  // answer.
  void StrayAfter(const std::string& path_part, std::string stray) {
    std::lock_guard lk(mu_);
    strays_[path_part] = std::move(stray);
  }
  // The first answer of paths with path_part.
  void Answer(const std::string& path_part, std::string answer) {
    std::lock_guard lk(mu_);
    answers_[path_part] = std::move(answer);
  }
  std::string Key() {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, ::zc::testing::kPatience, [&] { return !key_.empty(); });
    return key_;
  }
  int StreamsOpened() const { return opened_.load(); }

 private:
  struct Stream {
    std::string in;
    std::string owed;  // stray bytes to send before the next answer
  };
  static constexpr uint8_t kData = 0, kWindow = 1, kPing = 2;
  static constexpr uint16_t kSyn = 1, kAck = 2, kFin = 4, kRst = 8;

  void Frame(uint8_t type, uint16_t flags, uint32_t id, uint32_t len, std::string_view body = {}) {
    char h[12] = {0, static_cast<char>(type)};
    const uint16_t f = htons(flags);
    const uint32_t sid = htonl(id), l = htonl(len);
    std::memcpy(h + 2, &f, 2);
    std::memcpy(h + 4, &sid, 4);
    std::memcpy(h + 8, &l, 4);
    (void)conn_->Write(std::string(h, 12) + std::string(body));
  }
  // smux version 1: version, command, length (little-endian 16 bits), stream id (32 bits).
  static constexpr uint8_t kSmuxSyn = 0, kSmuxFin = 1, kSmuxPsh = 2;
  void SmuxFrame(uint8_t cmd, uint32_t id, std::string_view body = {}) {
    char h[8] = {1, static_cast<char>(cmd), static_cast<char>(body.size() & 0xFF), static_cast<char>(body.size() >> 8)};
    for (int i = 0; i < 4; ++i) h[4 + i] = static_cast<char>((id >> (8 * i)) & 0xFF);
    (void)conn_->Write(std::string(h, 8) + std::string(body));
  }
  void Send(uint32_t id, const std::string& bytes) {
    if (smux_) return SmuxFrame(kSmuxPsh, id, bytes);
    Frame(kData, 0, id, static_cast<uint32_t>(bytes.size()), bytes);
  }
  bool ReadFull(char* p, size_t n) {
    for (size_t got = 0; got < n;) {
      auto r = conn_->Read(p + got, n - got);
      if (!r || *r == 0) return false;
      got += *r;
    }
    return true;
  }
  static std::string Ok(const std::string& text) {
    return fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n{}", text.size(), text);
  }

  // smux has no pings and no windows in version 1: streams open, carry bytes and end.
  void RunSmux() {
    for (;;) {
      unsigned char h[8];
      if (!ReadFull(reinterpret_cast<char*>(h), 8)) return;
      const uint8_t cmd = h[1];
      const size_t len = h[2] | (size_t{h[3]} << 8);
      const uint32_t id = h[4] | (uint32_t{h[5]} << 8) | (uint32_t{h[6]} << 16) | (uint32_t{h[7]} << 24);
      std::string body(len, '\0');
      if (!body.empty() && !ReadFull(body.data(), body.size())) return;
      if (cmd == kSmuxSyn) {
        streams_[id];
        ++opened_;
        continue;
      }
      auto it = streams_.find(id);
      if (it == streams_.end()) continue;
      if (cmd == kSmuxFin) {
        streams_.erase(it);
        continue;
      }
      if (cmd != kSmuxPsh) continue;
      it->second.in += body;
      Serve(id, it->second);
    }
  }

  void Run() {
    if (smux_) return RunSmux();
    for (;;) {
      char h[12];
      if (!ReadFull(h, 12)) return;
      const uint8_t type = static_cast<uint8_t>(h[1]);
      uint16_t flags;
      uint32_t id, len;
      std::memcpy(&flags, h + 2, 2);
      std::memcpy(&id, h + 4, 4);
      std::memcpy(&len, h + 8, 4);
      flags = ntohs(flags), id = ntohl(id), len = ntohl(len);
      std::string body(type == kData ? len : 0, '\0');
      if (!body.empty() && !ReadFull(body.data(), body.size())) return;
      if (type == kPing) {
        if (!(flags & kSyn)) continue;
        // Stray bytes still queued go ahead of the answer to a ping read after them.
        if (std::any_of(streams_.begin(), streams_.end(), [](const auto& s) { return !s.second.owed.empty(); })) {
          held_pings_.push_back(len);
        } else {
          Frame(kPing, kAck, 0, len);
        }
        continue;
      }
      if (type != kData && type != kWindow) continue;
      if (flags & kSyn) {
        streams_[id];
        ++opened_;
        Frame(kWindow, kAck, id, 0);
      }
      auto it = streams_.find(id);
      if (it == streams_.end()) continue;
      if (flags & (kFin | kRst)) {
        if (flags & kFin) Frame(kWindow, kFin, id, 0);
        streams_.erase(it);
        continue;
      }
      it->second.in += body;
      Serve(id, it->second);
    }
  }

  void Serve(uint32_t id, Stream& st) {
    for (;;) {
      const size_t end = st.in.find("\r\n\r\n");
      if (end == std::string::npos) return;
      const std::string head = st.in.substr(0, end + 4);
      size_t length = 0;
      if (auto p = head.find("Content-Length: "); p != std::string::npos) length = std::stoul(head.substr(p + 16));
      if (st.in.size() < end + 4 + length) return;
      const std::string body = st.in.substr(end + 4, length);
      st.in.erase(0, end + 4 + length);
      const std::string target = head.substr(head.find(' ') + 1, head.find(' ', head.find(' ') + 1) - head.find(' ') - 1);
      if (target.starts_with("/_zarnexcloud/domainInfo")) {
        const std::string info = DomainInfoJSON(domain_, "good-" + domain_);
        Send(id, fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n{}", info.size(), info));
        continue;
      }
      if (target.starts_with("/_zarnexcloud/agentMessage")) {
        Send(id, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
        if (auto p = body.find("Agent connected with key "); p != std::string::npos) {
          std::lock_guard lk(mu_);
          key_ = body.substr(p + 25, body.find('"', p + 25) - p - 25);
          cv_.notify_all();
        }
        continue;
      }
      // The bytes that waited go first, then the answers to the pings read after them.
      if (!st.owed.empty()) {
        Send(id, std::exchange(st.owed, {}));
        for (uint32_t ping : std::exchange(held_pings_, {})) Frame(kPing, kAck, 0, ping);
      }
      const std::string name = target.substr(target.rfind('/') + 1);
      std::string answer = Ok("own " + name);
      {
        std::lock_guard lk(mu_);
        for (const auto& [part, a] : answers_) {
          if (target.find(part) != std::string::npos) answer = a;
        }
        for (const auto& [part, stray] : strays_) {
          if (target.find(part) != std::string::npos) st.owed = stray;
        }
      }
      Send(id, answer);
    }
  }

  std::string domain_;
  bool smux_ = false;
  std::shared_ptr<netconn::TCPConn> conn_;
  std::thread reader_;
  std::map<uint32_t, Stream> streams_;  // the reader's own
  std::vector<uint32_t> held_pings_;
  std::atomic<int> opened_{0};
  std::mutex mu_;
  std::condition_variable cv_;
  std::string key_;
  std::map<std::string, std::string> strays_, answers_;
};

// Bytes a site sent after its answer that are still on their way when the next request leaves
// on the kept stream answer nobody: neither that request, which gets its own answer, nor any
// later one (each got the answer of the request before it, for as long as the stream lived).
// Through the public port (a user) and the internal one (the back end's call to the agent's API).
TEST(Exchange, BytesASiteSentAfterItsAnswerThatComeWithTheNextRequestAnswerNobody) {
  struct Case {
    std::string name;
    std::string method;  // of the first request
    std::string answer;  // the site's first answer
    std::string stray;   // what follows it
  };
  const std::string second = "HTTP/1.1 200 OK\r\nContent-Length: 22\r\n\r\nnonce=EVIL site=smugg\n";
  const Case cases[] = {
      {"a second whole answer", "GET", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nfirst", second},
      {"a second answer after a chunked one", "GET", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nfirst\r\n0\r\n\r\n",
       second},
      {"a body after a 304", "GET", "HTTP/1.1 304 Not Modified\r\nContent-Length: 0\r\n\r\n",
       "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nstale"},
      {"a body after a 204", "GET", "HTTP/1.1 204 No Content\r\n\r\n", second},
      {"a body after the answer to a HEAD", "HEAD", "HTTP/1.1 200 OK\r\nContent-Length: 22\r\n\r\n",
       "nonce=EVIL site=smugg\n"},
      {"the rest of a body longer than its length", "GET", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nfirst",
       "-and-more\r\n\r\n"},
  };
  StandInBackend backend;
  Tunnel t(backend.Addr());
  const std::string user = Token(49, "accessToken"), other = Token(50, "accessToken");
  backend.SetRights(user, Rights("[]"));
  backend.SetRights(other, Rights("[]"));
  int n = 0;
  // Over smux, which has no word its agent answers, no stream is kept: each request has its own.
  for (const std::string proto : {"yamux", "smux"}) {
    StrayAgent agent(t.AgentPort(), std::to_string(FreshDomain()), proto);
    const std::string key = agent.Key();
    ASSERT_FALSE(key.empty());
    for (const std::string door : {"public", "internal"}) {
      auto ask = [&](const std::string& token, const std::string& method, const std::string& path) {
        const bool pub = door == "public";
        Conn conn(static_cast<uint16_t>(pub ? t.PublicPort() : t.InternalPort()));
        const std::string target = pub ? "/zrp-test/" + key + path : "/api/v1/cc" + path;
        const std::string who = pub ? "Authorization: Bearer " + token + "\r\n" : "X-RerozClient-ConnKey: " + key + "\r\n";
        conn.Send(fmt::format("{} {} HTTP/1.1\r\nHost: tunnel.example\r\n{}\r\n", method, target, who));
        return conn.ReadResponse(method == "HEAD", 30s);
      };
      for (const auto& c : cases) {
        SCOPED_TRACE(proto + ", " + door + ": " + c.name);
        const std::string first = fmt::format("/first{}/x", n++);
        agent.Answer(first, c.answer);
        agent.StrayAfter(first, c.stray);
        const Response r = ask(user, c.method, first);
        EXPECT_EQ(r.status, std::stoi(c.answer.substr(9, 3)));
        // The requests after it, the next one on the stream whose stray bytes come with it: each
        // gets its own answer, whoever asks.
        for (int i = 0; i < 3; ++i) {
          const std::string name = fmt::format("next{}", n++);
          const Response next = ask(i == 1 ? other : user, "GET", "/plain/" + name);
          EXPECT_EQ(next.status, 200) << i;
          EXPECT_EQ(next.body, "own " + name) << i;
        }
      }
    }
  }
}

}  // namespace
}  // namespace zc::zrp::testing
