// Odd but legal HTTP between a site's web server and its users, through the tunnel: answers
// that cameras' embedded servers and VMS web servers send (interim answers nobody asked for,
// bodies that end with the connection, HTTP/1.0 keep-alive, lengths on answers that carry no
// body, chunked framing with extensions, trailers (of names the head has too) and upper-case
// sizes, transfer codings besides chunked, answers cut short, a field longer than 64 KiB,
// hop-by-hop fields, repeated Set-Cookie, bytes beyond ASCII, a head larger than any answer
// should have, a length beside chunked framing, refusals written before the body is read) and
// requests of users (bodies on GET and DELETE, chunked bodies in any letter case with extensions
// and trailers, bodies sent only after 100 Continue, OPTIONS). The site is a raw server that writes exactly those bytes; it sits behind our
// agent and Go's, over yamux and smux. Two users take turns on one connection of the site, so on
// the same kept stream: each must get his own answer, whole and right, and a stream left in a
// state unfit for the next request must not carry it. The back end's own calls (the internal
// port) share the kept streams and are held to the same.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "common/http/test_client.h"
#include "support/system.h"
#include "tunnel_fixture.h"

namespace zc::zrp::testing {
namespace {

using http::testing::Conn;
using http::testing::Response;

// Reads from c into in until it holds n bytes; false when the connection ends first.
bool Fill(netconn::TCPConn& c, std::string& in, size_t n) {
  char buf[16384];
  while (in.size() < n) {
    auto r = c.Read(buf, sizeof buf);
    if (!r || *r == 0) return false;
    in.append(buf, *r);
  }
  return true;
}

// Takes one line (without its CRLF) from the front of in.
bool Line(netconn::TCPConn& c, std::string& in, std::string& line) {
  size_t e;
  while ((e = in.find("\r\n")) == std::string::npos) {
    if (!Fill(c, in, in.size() + 1)) return false;
  }
  line = in.substr(0, e);
  in.erase(0, e + 2);
  return true;
}

std::string Lower(std::string s) {
  for (auto& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return s;
}

// The value of a request head's field (its name in any case), empty when it has none.
std::string FieldOf(const std::string& head, const std::string& name) {
  const std::string lower = Lower(head);
  const size_t at = lower.find("\r\n" + Lower(name) + ":");
  if (at == std::string::npos) return "";
  size_t from = at + 3 + name.size();
  while (from < head.size() && head[from] == ' ') ++from;
  return head.substr(from, head.find("\r\n", from) - from);
}

// A body that holds what would fold a header line if it stood in a head.
std::string FoldLike(const std::string& id) {
  std::string body;
  for (int i = 0; i < 40; ++i) body += "\n " + id + "\n\t" + id + "\r\n " + id;
  return body;
}

// The site: ".../odd/<kind>/<id>" answers with the bytes of that kind, anything else with
// "<method> <id>|<body>", the body as the site received it (dechunked), with a length. It counts
// its connections: a new one is a new stream of the tunnel.
class OddSite : public LoopbackSite {
 public:
  OddSite() : LoopbackSite([](const std::shared_ptr<netconn::TCPConn>& c) { Serve(*c); }) {}

  // Answers of kind "left" begun, and those whose connection ended before the rest was asked for.
  static inline std::atomic<int> left_begun{0}, left_ended{0};

  // A head of about 1.5 MB: more than an answer's head may have.
  static std::string HugeHead() {
    std::string fields;
    for (int i = 0; i < 192; ++i) fields += fmt::format("X-Filler-{}: {}\r\n", i, std::string(8000, 'f'));
    return fields;
  }

 private:
  static void Serve(netconn::TCPConn& c) {
    std::string in;
    for (;;) {
      size_t end;
      while ((end = in.find("\r\n\r\n")) == std::string::npos) {
        if (!Fill(c, in, in.size() + 1)) return c.Close(), void();
      }
      const std::string head = in.substr(0, end + 2);
      in.erase(0, end + 4);
      const std::string method = head.substr(0, head.find(' '));
      const size_t from = head.find(' ') + 1;
      std::string target = head.substr(from, head.find(' ', from) - from);
      target = target.substr(0, target.find('?'));
      const std::string id = target.substr(target.rfind('/') + 1);
      std::string body;
      // The request's body, dechunked; trailers are named after it as "[name: value]".
      const auto read_body = [&]() -> bool {
        if (Lower(FieldOf(head, "Transfer-Encoding")).find("chunked") != std::string::npos) {
          for (std::string size;;) {
            if (!Line(c, in, size)) return false;
            const size_t n = std::stoul(size.substr(0, size.find(';')), nullptr, 16);
            if (n == 0) {
              for (std::string t; Line(c, in, t) && !t.empty();) body += "[" + t + "]";
              return true;
            }
            if (!Fill(c, in, n + 2)) return false;
            body += in.substr(0, n);
            in.erase(0, n + 2);
          }
        }
        if (const std::string cl = FieldOf(head, "Content-Length"); !cl.empty()) {
          const size_t n = std::stoul(cl);
          if (!Fill(c, in, n)) return false;
          body = in.substr(0, n);
          in.erase(0, n);
        }
        return true;
      };
      const size_t odd = target.find("/odd/");
      // A refusal is written before the body is read (then the body is read and dropped, as
      // servers do before they close or take the next request).
      if (odd != std::string::npos && target.compare(odd, 12, "/odd/refuse/") == 0) {
        if (c.Write(fmt::format("HTTP/1.1 413 Payload Too Large\r\nConnection: close\r\nContent-Length: {}\r\n\r\n{}",
                                id.size(), id)) ||
            !read_body()) {
          return c.Close(), void();
        }
        return c.Close(), void();
      }
      if (odd != std::string::npos && target.compare(odd, 16, "/odd/refusekeep/") == 0) {
        if (c.Write(fmt::format("HTTP/1.1 401 Unauthorized\r\nContent-Length: {}\r\n\r\n{}", id.size(), id)) ||
            !read_body()) {
          return c.Close(), void();
        }
        continue;
      }
      if (!read_body()) return c.Close(), void();
      if (odd == std::string::npos) {
        // Fields that should not have come are named.
        std::string text = method + " " + id + "|" + body;
        for (const char* f : {"X-Hop", "Keep-Alive", "Te"}) {
          if (!FieldOf(head, f).empty()) text += fmt::format(" {}={}", f, FieldOf(head, f));
        }
        if (c.Write(fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n{}", text.size(), text))) return c.Close(), void();
        continue;
      }
      const std::string kind = target.substr(odd + 5, target.find('/', odd + 5) - odd - 5);
      const std::string own = fmt::format("Content-Length: {}\r\n\r\n{}", id.size(), id);
      // What is written, one write after another (a pause between them, so that they come apart),
      // and whether the connection ends after them.
      std::vector<std::string> out;
      bool close = false;
      if (kind == "continue") {
        out = {"HTTP/1.1 100 Continue\r\n\r\n", "HTTP/1.1 200 OK\r\n" + own};
      } else if (kind == "hints") {
        out = {"HTTP/1.1 103 Early Hints\r\nLink: </" + id + ".css>; rel=preload\r\n\r\nHTTP/1.1 200 OK\r\n" + own};
      } else if (kind == "http10close") {
        out = {"HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\n" + id}, close = true;
      } else if (kind == "http11close") {
        out = {"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + id}, close = true;
      } else if (kind == "http10keep") {
        out = {"HTTP/1.0 200 OK\r\nConnection: keep-alive\r\n" + own};
      } else if (kind == "head") {
        out = {"HTTP/1.1 200 OK\r\nContent-Length: 1234\r\nContent-Type: image/jpeg\r\n\r\n"};
      } else if (kind == "headchunked") {
        out = {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"};
      } else if (kind == "nocontentlength") {
        out = {"HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n"};
      } else if (kind == "nocontentchunked") {
        out = {"HTTP/1.1 204 No Content\r\nTransfer-Encoding: chunked\r\n\r\n"};
      } else if (kind == "nocontentnamedlength") {
        out = {"HTTP/1.1 204 No Content\r\nContent-Length: 7\r\n\r\n"};
      } else if (kind == "notmodifiedlength") {
        out = {"HTTP/1.1 304 Not Modified\r\nETag: \"" + id + "\"\r\nContent-Length: 1234\r\n\r\n"};
      } else if (kind == "notmodifiedchunked") {
        out = {"HTTP/1.1 304 Not Modified\r\nETag: \"" + id + "\"\r\nTransfer-Encoding: chunked\r\n\r\n"};
      } else if (kind == "chunkext") {
        out = {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3;name=\"v\"\r\n" + id.substr(0, 3) + "\r\n" +
               fmt::format("{:X};x\r\n{}\r\n", id.size() - 3, id.substr(3)) + "000A\r\n0123456789\r\n0;last\r\nX-Check: 1\r\n\r\n"};
      } else if (kind == "trailerinhead") {
        // A trailer of a name the head has too (Server-Timing is meant for both places).
        out = {fmt::format("HTTP/1.1 200 OK\r\nServer-Timing: head;dur=1\r\nTrailer: Server-Timing\r\nTransfer-Encoding: "
                           "chunked\r\nX-Last: {0}\r\n\r\n{1:x}\r\n{0}\r\n0\r\nServer-Timing: total;dur=5\r\nX-Sum: 9\r\n\r\n",
                           id, id.size())};
      } else if (kind == "gzipcoded") {
        // A transfer coding besides chunked: gzip's magic and a few bytes, which the user could
        // not tell from the body once the framing's fields have gone.
        out = {"HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n6\r\n\x1f\x8b\x08\x08" "ab\r\n0\r\n\r\n"};
      } else if (kind == "chunkedgzip") {
        out = {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked, gzip\r\n\r\n6\r\n\x1f\x8b\x08\x08" "ab\r\n0\r\n\r\n"},
        close = true;
      } else if (kind == "splitlast") {
        out = {fmt::format("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n{:x}\r\n{}\r\n0", id.size(), id), "\r\n",
               "\r\n"};
      } else if (kind == "cutchunk") {
        out = {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10\r\n" + id.substr(0, 3)}, close = true;
      } else if (kind == "hop") {
        out = {"HTTP/1.1 200 OK\r\nConnection: X-Site-Private, keep-alive\r\nX-Site-Private: 1\r\nKeep-Alive: timeout=5, "
               "max=100\r\nUpgrade: h2c\r\nX-Kept: yes\r\n" + own};
      } else if (kind == "cookies") {
        out = {"HTTP/1.1 200 OK\r\nSet-Cookie: a=1; Path=/\r\nSet-Cookie: b=2; Expires=Wed, 21 Oct 2037 07:28:00 GMT\r\n"
               "Set-Cookie: c=3\r\n" + own};
      } else if (kind == "obstext") {
        out = {"HTTP/1.1 200 OK\r\nX-Camera-Name: Caf\xe9 \xb0" "1\r\n" + own};
      } else if (kind == "emptyreason") {
        out = {fmt::format("HTTP/1.1 200 \r\nX-Empty:\r\nContent-Length: {:05}\r\n\r\n{}", id.size(), id)};
      } else if (kind == "unknownstatus") {
        out = {"HTTP/1.1 299 Camera Specific\r\n" + own};
      } else if (kind == "bylines") {
        out = {"HTTP/1.1 200 OK\r\n", "Content-Type: text/plain\r\n", fmt::format("Content-Length: {}\r\n", id.size()), "\r\n",
               id};
      } else if (kind == "foldlike" || kind == "foldlikechunked") {
        // A head written in pieces, the last of them with the end of the head and the body, which
        // holds line feeds followed by blanks and tabs.
        const std::string body = FoldLike(id);
        const bool chunked = kind == "foldlikechunked";
        const std::string framing =
            chunked ? "Transfer-Encoding: chunked\r\n" : fmt::format("Content-Length: {}\r\n", body.size());
        const std::string head =
            "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n" + framing + "X-After: 1\r\n\r\n";
        const std::string sent = chunked ? fmt::format("{:x}\r\n{}\r\n0\r\n\r\n", body.size(), body) : body;
        out = {head.substr(0, 40), head.substr(40, head.size() - 47), head.substr(head.size() - 7) + sent};
      } else if (kind == "chunkspaces") {
        out = {fmt::format("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n{:x} ; name = \"v\"\r\n{}\r\n0\r\n\r\n", id.size(), id)};
      } else if (kind == "lengthandchunked") {
        out = {fmt::format("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nTransfer-Encoding: chunked\r\n\r\n{:x}\r\n{}\r\n0\r\n\r\n",
                           id.size(), id)};
      } else if (kind == "hintshead") {
        out = {"HTTP/1.1 103 Early Hints\r\nLink: </" + id + ".css>; rel=preload\r\n\r\n",
               "HTTP/1.1 200 OK\r\nContent-Length: 1234\r\nContent-Type: image/jpeg\r\n\r\n"};
      } else if (kind == "interimlength") {
        out = {"HTTP/1.1 103 Early Hints\r\nContent-Length: 5\r\n\r\nHTTP/1.1 200 OK\r\n" + own};
      } else if (kind == "twolengths") {
        out = {fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {0}\r\nContent-Length: {0}\r\n\r\n{1}", id.size(), id)};
      } else if (kind == "left") {
        // Half the answer; the rest only once more bytes come on this connection (a next request
        // on the stream its user left), which then gets the rest of this one first.
        if (c.Write(fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n{}", 2 * id.size() + 6, id))) {
          return c.Close(), void();
        }
        ++left_begun;
        if (in.empty() && !Fill(c, in, 1)) {
          ++left_ended;
          return c.Close(), void();
        }
        out = {"-rest-" + id};
      } else if (kind == "hugehead") {
        out = {"HTTP/1.1 200 OK\r\n" + HugeHead() + own};
      } else if (kind == "widefield") {
        // One field longer than 64 KiB, in a head within what an answer's head may have.
        out = {"HTTP/1.1 200 OK\r\nX-Wide: " + std::string(100000, 'w') + "\r\n" + own};
      }
      for (size_t i = 0; i < out.size(); ++i) {
        if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (c.Write(out[i])) return c.Close(), void();
      }
      if (close) return c.Close(), void();
    }
  }
};

// One exchange of a user; what he got.
struct Got {
  std::vector<int> interim;
  Response answer;
  std::string broke;  // why the answer could not be read whole, if it could not
};

// await_continue: the body goes only after the server's 100 Continue, as curl and browsers send
// a body they announced with "Expect: 100-continue".
Got Ask(Conn& conn, const std::string& raw, bool head, bool await_continue = false) {
  Got g;
  try {
    if (await_continue) {
      const size_t body = raw.find("\r\n\r\n") + 4;
      conn.Send(raw.substr(0, body));
      Response r = conn.ReadResponse(head, std::chrono::seconds(30));
      if (r.status != 100) {
        g.answer = std::move(r);
        g.broke = fmt::format("{} before the body was asked for", g.answer.status);
        return g;
      }
      g.interim.push_back(r.status);
      conn.Send(raw.substr(body));
    } else {
      conn.Send(raw);
    }
    for (;;) {
      Response r = conn.ReadResponse(head, std::chrono::seconds(30));
      if (r.status >= 200 || r.status < 100) {
        g.answer = std::move(r);
        break;
      }
      g.interim.push_back(r.status);
    }
  } catch (const std::exception& e) {
    g.broke = e.what();
  }
  return g;
}

TEST(OddAnswers, EachUserGetsHisOwnRightAnswerAndTheStreamIsKeptOnlyWhenSound) {
  struct Case {
    std::string name;
    std::string method;
    std::string path;     // after the connection's prefix; "{id}" names the exchange
    std::string fields;   // more fields of the request
    std::string body;     // the request's body as sent (framed by fields)
    int status;           // 0: the answer breaks off after its head
    std::string answer;   // the body the user gets; "{id}" as above
    // Whether our agent's stream goes on to carry the next request; none where either is sound:
    // a body of unknown length is sent by a task of its own, which may still be finishing as the
    // answer ends, and then the stream is not kept. Only a kept stream is checked by the site's
    // connections.
    std::optional<bool> kept;
    std::function<void(const Got&)> check = nullptr;
    // Through our agent alone, or Go's alone, where Go's reads the site's bytes its own way (it
    // takes no blanks in a chunk's line, and its server then holds the stream open without a
    // word, its yamux waking no read on a deadline).
    bool ours_only = false;
    bool await_continue = false;  // the body waits for the server's 100 Continue (see Ask)
    bool go_only = false;
    // The user closes his connection once the site has sent half its answer (which the tunnel
    // holds until it has more, as the answer has a length): the rest must reach nobody.
    bool leaves = false;
  };
  const std::string long_chunk = std::string(70000, 'u');
  const auto only_continue = [](const Got& g) { EXPECT_EQ(g.interim, std::vector<int>{100}); };
  // A 204 names no framing: a length on it is refused by clients (OkHttp's, above 0).
  const auto no_framing = [](const Got& g) {
    EXPECT_FALSE(g.answer.Has("content-length")) << g.answer.Get("content-length");
    EXPECT_FALSE(g.answer.Has("transfer-encoding"));
  };
  const std::string huge_field = "X-Wide: " + std::string(4000, 'w') + "\r\n";
  const Case cases[] = {
      {"100 Continue unasked", "GET", "/odd/continue/{id}", "", "", 200, "{id}", true,
       [](const Got& g) { EXPECT_TRUE(g.interim.empty()); }},
      {"103 Early Hints before the answer", "GET", "/odd/hints/{id}", "", "", 200, "{id}", true},
      {"HTTP/1.0 answer that ends at close", "GET", "/odd/http10close/{id}", "", "", 200, "{id}", false},
      {"HTTP/1.1 Connection: close without a length", "GET", "/odd/http11close/{id}", "", "", 200, "{id}", false},
      {"HTTP/1.0 answer with Connection: keep-alive", "GET", "/odd/http10keep/{id}", "", "", 200, "{id}", true},
      {"HEAD answered with a length and no body", "HEAD", "/odd/head/{id}", "", "", 200, "", true,
       [](const Got& g) { EXPECT_EQ(g.answer.Get("content-length"), "1234"); }},
      {"HEAD answered chunked with no body", "HEAD", "/odd/headchunked/{id}", "", "", 200, "", true},
      {"204 with Content-Length: 0", "GET", "/odd/nocontentlength/{id}", "", "", 204, "", true, no_framing},
      {"204 with Transfer-Encoding", "GET", "/odd/nocontentchunked/{id}", "", "", 204, "", true, no_framing},
      {"204 naming a length of bytes that never come", "GET", "/odd/nocontentnamedlength/{id}", "", "", 204, "", true,
       no_framing},
      {"304 with a Content-Length", "GET", "/odd/notmodifiedlength/{id}", "", "", 304, "", true},
      {"304 with Transfer-Encoding", "GET", "/odd/notmodifiedchunked/{id}", "", "", 304, "", true},
      {"chunks with extensions, upper-case sizes and a trailer", "GET", "/odd/chunkext/{id}", "", "", 200,
       "{id}0123456789", true},
      {"a trailer of a name the head has too", "GET", "/odd/trailerinhead/{id}", "", "", 200, "{id}", true,
       [](const Got& g) {
         EXPECT_EQ(g.answer.Get("server-timing"), "head;dur=1");
         EXPECT_TRUE(g.answer.Has("x-last"));
         // Go's agent sends the head's value of an announced trailer among the trailers too; no
         // other field of the head may come as one.
         std::set<std::pair<std::string, std::string>> trailers(g.answer.trailers.begin(), g.answer.trailers.end());
         trailers.erase({"server-timing", "head;dur=1"});
         EXPECT_EQ(trailers, (std::set<std::pair<std::string, std::string>>{{"server-timing", "total;dur=5"}, {"x-sum", "9"}}));
       }},
      {"a transfer coding besides chunked", "GET", "/odd/gzipcoded/{id}", "", "", 502, "", false},
      {"chunked framing under another transfer coding", "GET", "/odd/chunkedgzip/{id}", "", "", 502, "", false},
      {"the last chunk split across writes", "GET", "/odd/splitlast/{id}", "", "", 200, "{id}", true},
      {"a chunked answer that stops short", "GET", "/odd/cutchunk/{id}", "", "", 0, "", false},
      {"hop-by-hop fields of the site", "GET", "/odd/hop/{id}", "", "", 200, "{id}", true,
       [](const Got& g) {
         EXPECT_FALSE(g.answer.Has("x-site-private"));
         EXPECT_FALSE(g.answer.Has("keep-alive"));
         EXPECT_FALSE(g.answer.Has("upgrade"));
         EXPECT_EQ(g.answer.Get("x-kept"), "yes");
       }},
      {"several Set-Cookie fields", "GET", "/odd/cookies/{id}", "", "", 200, "{id}", true,
       [](const Got& g) {
         std::vector<std::string> cookies;
         for (auto [it, e] = g.answer.headers.equal_range("set-cookie"); it != e; ++it) cookies.push_back(it->second);
         EXPECT_EQ(cookies, (std::vector<std::string>{"a=1; Path=/", "b=2; Expires=Wed, 21 Oct 2037 07:28:00 GMT", "c=3"}));
       }},
      {"a field value beyond ASCII", "GET", "/odd/obstext/{id}", "", "", 200, "{id}", true,
       [](const Got& g) { EXPECT_EQ(g.answer.Get("x-camera-name"), "Caf\xe9 \xb0" "1"); }},
      {"an empty reason, an empty field and a length with leading zeros", "GET", "/odd/emptyreason/{id}", "", "", 200,
       "{id}", true, [](const Got& g) { EXPECT_TRUE(g.answer.Has("x-empty")); }},
      {"a status of no known name", "GET", "/odd/unknownstatus/{id}", "", "", 299, "{id}", true},
      {"a head written a line at a time", "GET", "/odd/bylines/{id}", "", "", 200, "{id}", true},
      {"a head split near its end before a body like folded lines", "GET", "/odd/foldlike/{id}", "", "", 200,
       FoldLike("{id}"), true},
      {"the same chunked", "GET", "/odd/foldlikechunked/{id}", "", "", 200, FoldLike("{id}"), true},
      {"blanks around a chunk's extension", "GET", "/odd/chunkspaces/{id}", "", "", 200, "{id}", true, nullptr, true},
      {"a head larger than an answer may have", "GET", "/odd/hugehead/{id}", "", "", 502, "", false},
      {"a field longer than 64 KiB", "GET", "/odd/widefield/{id}", "", "", 502, "", false},
      {"a chunked body", "POST", "/echo/{id}", "Transfer-Encoding: chunked\r\n", "5;a=b\r\nhello\r\n0\r\n\r\n", 200,
       "POST {id}|hello", std::nullopt},
      {"a chunked body named in capitals", "POST", "/echo/{id}", "Transfer-Encoding: Chunked\r\n",
       "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n", 200, "POST {id}|hello world", std::nullopt},
      {"a body on a GET", "GET", "/echo/{id}", "Content-Length: 4\r\n", "gets", 200, "GET {id}|gets", true},
      {"a chunked body on a GET", "GET", "/echo/{id}", "Transfer-Encoding: chunked\r\n", "4\r\ngets\r\n0\r\n\r\n", 200,
       "GET {id}|gets", std::nullopt},
      {"a body on a DELETE", "DELETE", "/echo/{id}", "Content-Type: application/json\r\nContent-Length: 8\r\n",
       "{\"a\":12}", 200, "DELETE {id}|{\"a\":12}", true},
      {"hop-by-hop fields of the user", "GET", "/echo/{id}", "Connection: X-Hop, keep-alive\r\nX-Hop: 1\r\nKeep-Alive: 300\r\nTE: trailers\r\n",
       "", 200, "GET {id}|", true},
      {"OPTIONS", "OPTIONS", "/echo/{id}", "", "", 200, "OPTIONS {id}|", true},
      {"a long query and a wide field", "GET", "/echo/{id}?q=" + std::string(6000, 'q'), huge_field, "", 200, "GET {id}|",
       true},
      // Framed two ways, the answer is refused; Go's agent reads it by its chunks alone, as HTTP
      // allows, and sends that on. Either way no byte of it is left for the next request.
      {"both a length and chunked framing", "GET", "/odd/lengthandchunked/{id}", "", "", 502, "", false, nullptr, true},
      {"both a length and chunked framing, through Go's agent", "GET", "/odd/lengthandchunked/{id}", "", "", 200,
       "{id}", false, nullptr, false, false, true},
      {"a length given twice alike", "GET", "/odd/twolengths/{id}", "", "", 200, "{id}", true},
      {"HEAD answered with a length after early hints", "HEAD", "/odd/hintshead/{id}", "", "", 200, "", true,
       [](const Got& g) { EXPECT_EQ(g.answer.Get("content-length"), "1234"); }},
      {"an interim answer that names a length", "GET", "/odd/interimlength/{id}", "", "", 200, "{id}", true},
      {"a refusal before the body is read, and the site's close", "POST", "/odd/refuse/{id}", "Content-Length: 10\r\n",
       "0123456789", 413, "{id}", false},
      {"a refusal before the body is read, and the body dropped", "POST", "/odd/refusekeep/{id}",
       "Content-Length: 10\r\n", "0123456789", 401, "{id}", true},
      {"a refusal before a long body is read", "POST", "/odd/refusekeep/{id}", "Transfer-Encoding: chunked\r\n",
       fmt::format("{:x}\r\n{}\r\n0\r\n\r\n", long_chunk.size(), long_chunk), 401, "{id}", std::nullopt},
      {"a chunked body with extensions and trailers", "POST", "/echo/{id}", "Transfer-Encoding: chunked\r\n",
       "3;a=1\r\nhel\r\n2;b=\"x y\"\r\nlo\r\n0\r\nX-Sum: 5\r\nX-More: yes\r\n\r\n", 200, "POST {id}|hello",
       std::nullopt},
      {"a short body sent after 100 Continue", "POST", "/echo/{id}", "Expect: 100-continue\r\nContent-Length: 5\r\n",
       "hello", 200, "POST {id}|hello", true, only_continue, false, true},
      {"a long chunked body sent after 100 Continue", "POST", "/echo/{id}",
       "Expect: 100-continue\r\nTransfer-Encoding: chunked\r\n",
       fmt::format("{:x}\r\n{}\r\n0\r\n\r\n", long_chunk.size(), long_chunk), 200, "POST {id}|" + long_chunk,
       std::nullopt, only_continue, false, true},
      {"a user who leaves in the middle of an answer", "GET", "/odd/left/{id}", "", "", 200, "{id}", false, nullptr, false,
       false, false, true},
      {"the site's own 100 Continue to a body that waited for ours", "POST", "/odd/continue/{id}",
       "Expect: 100-continue\r\nContent-Length: 5\r\n", "hello", 200, "{id}", true, only_continue, false, true},
  };
  const auto fill = [](std::string s, const std::string& id) {
    for (size_t p; (p = s.find("{id}")) != std::string::npos;) s.replace(p, 4, id);
    return s;
  };
  StandInBackend backend;
  OddSite site;
  Tunnel t(backend.Addr());
  const std::string first_user = Token(61, "accessToken"), next_user = Token(62, "accessToken");
  backend.SetRights(first_user, Rights("[]"));
  backend.SetRights(next_user, Rights("[]"));
  int n = 0;
  for (const AgentKind& a : kAgents) {
    SCOPED_TRACE(a.who + " " + a.proto);
    SiteAgent agent(t, a.who, a.proto, FreshDomain(), site.Port());
    ASSERT_FALSE(agent.key.empty());
    // door: "public" (a user, by his token) or "internal" (the back end's call to the agent's API).
    for (const std::string door : {"public", "internal"}) {
      const bool pub = door == "public";
      // Each user keeps his connection: an answer framed wrong shows in his next one.
      const auto port = static_cast<uint16_t>(pub ? t.PublicPort() : t.InternalPort());
      std::optional<Conn> first, next;
      first.emplace(port);
      next.emplace(port);
      auto request = [&](const std::string& token, const std::string& method, const std::string& path,
                         const std::string& fields, const std::string& body) {
        const std::string target = pub ? "/zrp-test/" + agent.key + path : "/api/v1/cc" + path;
        const std::string who = pub ? "Authorization: Bearer " + token + "\r\n" : "X-RerozClient-ConnKey: " + agent.key + "\r\n";
        return fmt::format("{} {} HTTP/1.1\r\nHost: tunnel.example\r\n{}{}\r\n{}", method, target, who, fields, body);
      };
      for (const auto& c : cases) {
        if ((c.ours_only && !agent.ours) || (c.go_only && agent.ours)) continue;
        SCOPED_TRACE(door + ": " + c.name);
        const std::string id = fmt::format("id{}x", n++);
        const int begun = OddSite::left_begun.load(), left_before = OddSite::left_ended.load();
        if (c.leaves) {
          ASSERT_TRUE(first->Send(request(first_user, c.method, fill(c.path, id), c.fields, c.body)));
          EXPECT_TRUE(::zc::testing::Eventually([&] { return OddSite::left_begun.load() > begun; }));
          // He closes his connection; his next request comes on a new one (opened then: a
          // connection that sends nothing is closed at the head's time-out, and the end of the
          // one he left reaches the site only once the tunnel takes his close for his leaving).
          first.reset();
        } else {
          Got got = Ask(*first, request(first_user, c.method, fill(c.path, id), c.fields, c.body), c.method == "HEAD",
                        c.await_continue);
          if (c.check) c.check(got);
          if (c.status == 0) {
            // His connection ends with the broken answer: he takes a new one.
            EXPECT_FALSE(got.broke.empty()) << got.answer.body;
            first.emplace(port);
          } else {
            EXPECT_TRUE(got.broke.empty()) << got.broke;
            EXPECT_EQ(got.answer.status, c.status);
            EXPECT_EQ(got.answer.body, fill(c.answer, id));
            // An answer that ends his connection (one that came before the whole of a long body
            // was read) has him take a new one, as clients do.
            if (Lower(got.answer.Get("connection")) == "close") first.emplace(port);
          }
        }
        // The next user's request: his own answer, on the kept stream or a new one.
        const int before = site.connections.load();
        Got after = Ask(*next, request(next_user, "GET", "/plain/next-" + id, "", ""), false);
        EXPECT_TRUE(after.broke.empty()) << after.broke;
        EXPECT_EQ(after.answer.status, 200);
        EXPECT_EQ(after.answer.body, "GET next-" + id + "|");
        // A stream kept carries it without a new connection to the site. One not kept shows only
        // in the answers: a body of unknown length goes on a stream of its own, which is kept
        // beside the earlier one, so the next request may take that one. Over smux no stream is
        // kept: every request takes a new one.
        if (agent.ours && c.kept == true) {
          EXPECT_EQ(site.connections.load(), a.proto == "smux" ? before + 1 : before);
        }
        // The stream a user left ends at the site (our agent's stream is the site's connection;
        // Go's agent drops its connection to the site with the answer it could not deliver).
        if (c.leaves) EXPECT_TRUE(::zc::testing::Eventually([&] { return OddSite::left_ended.load() > left_before; }));
        // And the first user's own connection carries his next request.
        if (!first) first.emplace(port);
        Got again = Ask(*first, request(first_user, "GET", "/plain/again-" + id, "", ""), false);
        EXPECT_TRUE(again.broke.empty()) << again.broke;
        EXPECT_EQ(again.answer.body, "GET again-" + id + "|");
      }
    }
  }
}

// A WebSocket handshake is known by its tokens in any letter case and among others, as browsers
// and players write them: the user's session is opened with the site.
TEST(OddAnswers, AWebSocketUpgradeIsKnownByItsTokensInAnyCase) {
  Connected c;
  const std::string token = Token(63, "accessToken");
  c.backend.SetRights(token, Rights(R"(["viewWebClient"])"));
  struct Case {
    std::string name, fields;
  };
  const Case cases[] = {
      {"lower-case names and tokens", "connection: upgrade\r\nupgrade: websocket\r\n"},
      {"Upgrade among the connection's tokens, WebSocket in capitals", "Connection: keep-alive, Upgrade\r\nUpgrade: WebSocket\r\n"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const int before = c.site.requests.load();
    Conn conn(static_cast<uint16_t>(c.t->PublicPort()));
    ASSERT_TRUE(conn.Send(fmt::format("GET {} HTTP/1.1\r\nHost: tunnel.example\r\nAuthorization: Bearer {}\r\n{}"
                                      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n",
                                      c.Path("/webclient/ws/case"), token, tc.fields)));
    const Response r = conn.ReadResponse(false, std::chrono::seconds(30));
    EXPECT_EQ(r.status, 101);
    EXPECT_EQ(r.Get("sec-websocket-accept"), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
    // The session's own stream to the site may open after the user's answer.
    EXPECT_TRUE(::zc::testing::Eventually([&] { return c.site.requests.load() == before + 1; })) << c.site.requests.load();
  }
}

}  // namespace
}  // namespace zc::zrp::testing
