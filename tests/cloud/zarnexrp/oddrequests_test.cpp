// Odd but legal HTTP of a user, sent once to a site straight and once through the tunnel, the two
// outcomes compared. The site is nginx (static files of several sizes, answers of its own by
// `return`, and a location that proxies to a small server of the test's that writes back the
// request it got), reached through our agent and Go's over yamux and smux. Every request runs on a
// kept connection and is followed by another on it, so that a stream or a connection left in a
// bad state shows. What may differ is what the tunnel does on purpose: the site sees no prefix of
// the tunnel in its path, the user's token becomes the site's credentials, the query comes in its
// parsed form, the tunnel adds its request id and the forwarding field, speaks HTTP/1.1 to the
// site whatever the user spoke, sends no empty body on a GET, and sends a body as soon as the
// site's answer is awaited (its user hears 100 Continue before the site has said a word); the
// user's server names the type of a body the site named none for, and keeps the user's
// connection where the site ends its own.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "nginx_site.h"
#include "support/system.h"
#include "tunnel_fixture.h"

namespace zc::zrp::testing {
namespace {

namespace fs = std::filesystem;

std::string Lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The fields the tunnel puts into a request of its own accord; the echo leaves them out.
bool TunnelsOwnRequestField(const std::string& lower) {
  return lower == "authorization" || lower == "x-forwarded-for" || lower == "x-request-id" ||
         lower == "traceparent" || lower == "tracestate";
}

// A site server that answers each request with the request it got: its head (the tunnel's own
// fields left out) and its body, dechunked, with the chunked framing's trailers. /mirror/chunked
// answers chunked, /mirror/trailers chunked with a trailer, /mirror/304 and /mirror/204 answer
// with no body, anything else with a length.
class MirrorServer : public LoopbackSite {
 public:
  MirrorServer() : LoopbackSite([](const std::shared_ptr<netconn::TCPConn>& c) { Serve(c); }) {}

 private:
  static void Serve(const std::shared_ptr<netconn::TCPConn>& c) {
    std::string in;
    char buf[16384];
    auto fill = [&]() {
      auto n = c->Read(buf, sizeof buf);
      if (!n || *n == 0) return false;
      in.append(buf, *n);
      return true;
    };
    auto line = [&](std::string& out) {
      size_t e;
      while ((e = in.find("\r\n")) == std::string::npos) {
        if (!fill()) return false;
      }
      out = in.substr(0, e);
      in.erase(0, e + 2);
      return true;
    };
    for (;;) {
      size_t end;
      while ((end = in.find("\r\n\r\n")) == std::string::npos) {
        if (!fill()) return (void)c->Close();
      }
      std::string head = in.substr(0, end + 2);
      in.erase(0, end + 4);
      std::string echo;
      int64_t length = -1;
      bool chunked = false, close = false;
      size_t pos = 0;
      std::string target, method;
      for (bool first = true; pos < head.size(); first = false) {
        size_t e = head.find("\r\n", pos);
        std::string l = head.substr(pos, e - pos);
        pos = e + 2;
        if (first) {
          method = l.substr(0, l.find(' '));
          target = l.substr(l.find(' ') + 1);
          target = target.substr(0, target.find(' '));
          echo += l + "\n";
          continue;
        }
        const std::string name = Lower(l.substr(0, l.find(':')));
        std::string value = l.substr(l.find(':') + 1);
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        if (name == "content-length") length = std::stoll(value);
        if (name == "transfer-encoding" && Lower(value).find("chunked") != std::string::npos) chunked = true;
        if (name == "connection" && Lower(value).find("close") != std::string::npos) close = true;
        if (!TunnelsOwnRequestField(name)) echo += l + "\n";
      }
      std::string body;
      if (chunked) {
        for (;;) {
          std::string size_line;
          if (!line(size_line)) return (void)c->Close();
          echo += "chunk " + size_line + "\n";
          const size_t n = std::stoul(size_line.substr(0, size_line.find(';')), nullptr, 16);
          if (n == 0) {
            for (std::string t; line(t) && !t.empty();) echo += "trailer " + t + "\n";
            break;
          }
          while (in.size() < n + 2) {
            if (!fill()) return (void)c->Close();
          }
          body += in.substr(0, n);
          in.erase(0, n + 2);
        }
      } else if (length > 0) {
        while (in.size() < static_cast<size_t>(length)) {
          if (!fill()) return (void)c->Close();
        }
        body = in.substr(0, static_cast<size_t>(length));
        in.erase(0, static_cast<size_t>(length));
      }
      echo += "body " + std::to_string(body.size()) + " " + body.substr(0, 64) + "\n";
      std::string answer;
      if (target.starts_with("/mirror/304")) {
        answer = "HTTP/1.1 304 Not Modified\r\nETag: \"v1\"\r\nX-Echo-Size: " + std::to_string(echo.size()) + "\r\n\r\n";
      } else if (target.starts_with("/mirror/204")) {
        answer = "HTTP/1.1 204 No Content\r\nX-Echo-Size: " + std::to_string(echo.size()) + "\r\n\r\n";
      } else if (target.starts_with("/mirror/trailers")) {
        answer = fmt::format("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nTrailer: X-Checksum\r\n"
                             "Transfer-Encoding: chunked\r\n\r\n{:x}\r\n{}\r\n0\r\nX-Checksum: 42\r\n\r\n",
                             echo.size(), echo);
      } else if (target.starts_with("/mirror/cookies")) {
        answer = fmt::format("HTTP/1.1 200 OK\r\nSet-Cookie: a=1; Path=/\r\nLink: </a.css>; rel=preload\r\n"
                             "Set-Cookie: b=2; HttpOnly\r\nLink: </b.js>; rel=preload\r\nContent-Length: {}\r\n\r\n{}",
                             echo.size(), echo);
      } else if (target.starts_with("/mirror/chunked")) {
        const size_t half = echo.size() / 2;
        answer = fmt::format("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nTransfer-Encoding: chunked\r\n\r\n"
                             "{:x}\r\n{}\r\n{:x}\r\n{}\r\n0\r\n\r\n",
                             half, echo.substr(0, half), echo.size() - half, echo.substr(half));
      } else {
        answer = fmt::format("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: {}\r\n\r\n{}", echo.size(), echo);
      }
      if (method == "HEAD") answer.resize(answer.find("\r\n\r\n") + 4);
      if (c->Write(answer) || close) return (void)c->Close();
    }
  }
};

// nginx as the site: /files/ holds static files of several sizes, /echo answers by `return`
// with what it read of the request, /mirror proxies to the mirroring server.
class OddSite : public NginxSite {
 public:
  explicit OddSite(int mirror_port) : NginxSite("zc-oddtunnel-nginx", Files, Locations(mirror_port)) {}

 private:
  static void Files(const std::string& www) {
    fs::create_directories(www + "/files");
    fs::create_directories(www + "/dir with space");
    for (size_t size : {size_t{0}, size_t{1}, size_t{100}, size_t{70000}, size_t{300000}, size_t{1300000}}) {
      std::string body(size, ' ');
      for (size_t i = 0; i < size; ++i) body[i] = SitePattern(i);
      std::ofstream(fmt::format("{}/files/f{}", www, size), std::ios::binary) << body;
    }
    std::ofstream(www + "/dir with space/caf\xc3\xa9.txt") << "accented\n";
    std::ofstream(www + "/files/pct%25.txt") << "percent\n";
    // A fixed time for the files, so that If-Modified-Since names it.
    for (auto& e : fs::recursive_directory_iterator(www)) {
      if (e.is_regular_file()) {
        (void)::zc::testing::RunShell("touch -d '2026-01-02 03:04:05 UTC' '" + e.path().string() + "'");
      }
    }
  }
  static std::string Locations(int mirror_port) {
    std::ostringstream out;
    out << "    location /files/ { }\n"
        << "    location /dir { }\n"
        << "    location = /nocontent { return 204; }\n"
        << "    location = /refuse { return 403 \"refused\\n\"; }\n"
        << "    location /echo {\n      default_type text/plain;\n"
        << "      return 200 \"$request_method uri=$request_uri args=$args host=$host "
           "accept=$http_accept cookie=$http_cookie odd=$http_x_odd_case len=$content_length\\n\";\n    }\n"
        << "    location /mirror {\n      proxy_pass http://127.0.0.1:" << mirror_port << ";\n"
        << "      proxy_http_version 1.1;\n      proxy_set_header Connection \"\";\n"
        << "      proxy_request_buffering off;\n      proxy_buffering off;\n    }\n"
        << "    location /small {\n      client_max_body_size 10;\n      proxy_pass http://127.0.0.1:" << mirror_port
        << ";\n    }\n";
    return out.str();
  }
};

// One answer as its user read it.
struct Answer {
  std::string status_line;
  std::vector<std::string> interim;                          // the status lines of 1xx answers before it
  std::vector<std::pair<std::string, std::string>> fields;  // names lower-cased
  std::vector<std::pair<std::string, std::string>> trailers;
  std::string framing;  // "length", "chunked", "close" or "none"
  std::string body;
  int64_t ms = 0;  // since the case began
  std::string Get(const std::string& name) const {
    for (const auto& [n, v] : fields) {
      if (n == name) return v;
    }
    return "";
  }
};

// A user's connection: raw bytes out, answers read by their own framing.
class UserConn {
 public:
  explicit UserConn(int port) : conn_(static_cast<uint16_t>(port)) {}
  bool Send(const std::string& bytes) { return conn_.Send(bytes); }
  // The next answer; nullopt when the connection ended first (error tells how far it came).
  // stop_at_interim: an interim answer is returned as it is (its status line in interim alone).
  std::optional<Answer> Read(bool head_request, std::string& error, bool stop_at_interim = false) {
    Answer a;
    for (;;) {
      std::string head;
      if (!Until("\r\n\r\n", head)) {
        error = "connection ended before an answer's head; had: " + pending_.substr(0, 200);
        return std::nullopt;
      }
      std::vector<std::string> lines;
      for (size_t pos = 0; pos < head.size();) {
        size_t e = head.find("\r\n", pos);
        lines.push_back(head.substr(pos, e - pos));
        pos = e + 2;
      }
      const std::string status = lines.front();
      const int code = std::stoi(status.substr(9, 3));
      if (code >= 100 && code < 200 && code != 101) {
        a.interim.push_back(status);
        if (stop_at_interim) return a;
        continue;
      }
      a.status_line = status;
      for (size_t i = 1; i < lines.size(); ++i) {
        if (lines[i].empty()) continue;
        std::string v = lines[i].substr(lines[i].find(':') + 1);
        while (!v.empty() && v.front() == ' ') v.erase(0, 1);
        a.fields.emplace_back(Lower(lines[i].substr(0, lines[i].find(':'))), v);
      }
      if (head_request || code == 204 || code == 304) {
        a.framing = "none";
        return a;
      }
      if (Lower(a.Get("transfer-encoding")).find("chunked") != std::string::npos) {
        a.framing = "chunked";
        for (;;) {
          std::string size_line;
          if (!Until("\r\n", size_line)) return Cut(a, error);
          const size_t n = std::stoul(size_line, nullptr, 16);
          if (n == 0) {
            for (std::string t; Until("\r\n", t);) {
              if (t == "\r\n") return a;
              t.resize(t.size() - 2);
              a.trailers.emplace_back(Lower(t.substr(0, t.find(':'))), t.substr(t.find(':') + 1));
            }
            return Cut(a, error);
          }
          std::string data;
          if (!Exactly(n + 2, data)) return Cut(a, error);
          a.body += data.substr(0, n);
        }
      }
      if (!a.Get("content-length").empty()) {
        a.framing = "length";
        if (!Exactly(std::stoul(a.Get("content-length")), a.body)) return Cut(a, error);
        return a;
      }
      a.framing = "close";
      std::string rest;
      while (More()) {}
      a.body = std::move(pending_);
      pending_.clear();
      return a;
    }
  }

 private:
  std::optional<Answer> Cut(const Answer& a, std::string& error) {
    error = "answer cut short: " + a.status_line + ", " + std::to_string(a.body.size()) + " bytes of body";
    return std::nullopt;
  }
  bool More() {
    bool closed = false;
    std::string got = conn_.ReadSome(::zc::testing::kPatience, &closed);
    if (got.empty()) return false;
    pending_ += got;
    return true;
  }
  bool Until(std::string_view marker, std::string& out) {
    size_t at;
    while ((at = pending_.find(marker)) == std::string::npos) {
      if (!More()) return false;
    }
    out = pending_.substr(0, at + marker.size());
    pending_.erase(0, at + marker.size());
    return true;
  }
  bool Exactly(size_t n, std::string& out) {
    while (pending_.size() < n) {
      if (!More()) return false;
    }
    out = pending_.substr(0, n);
    pending_.erase(0, n);
    return true;
  }

  http::testing::Conn conn_;
  std::string pending_;
};

struct Outcome;

// One case: the bytes a user sends ({P} stands for the tunnel's prefix of the site's paths, {A}
// for the user's credentials), split where he waits for the server's word before he goes on
// (an upload announced with Expect: 100-continue), and the answers he reads, in order.
struct Case {
  std::string name;
  std::vector<std::string> sends;
  std::vector<bool> heads;  // per answer: whether it answers a HEAD
  // After the first send the user waits for a 100 (or the final answer) before the rest.
  bool expect_continue = false;
  // The site is the mirroring server itself, not nginx before it: what reaches it shows whole.
  bool bare = false;
  // Turns each echoed request into the form the two sides should agree on, where the tunnel
  // differs from the site on purpose.
  std::function<void(std::string&)> meant = nullptr;
  // Checks and evens out a difference in the outcomes that is meant (see the case).
  std::function<void(Outcome& straight, Outcome& tunnel)> meant_outcome = nullptr;
};

// What a user got: the answers to his requests, then the answer on the same connection to one
// more request, or how his connection ended.
struct Outcome {
  std::vector<Answer> answers;
  std::string error;
  std::string after;  // the next request's answer (status and body), or "closed"
};

// The user's token, for a request that carries it in its query.
std::string user_token;

std::string Fill(std::string s, const std::string& prefix, const std::string& auth) {
  for (size_t p; (p = s.find("{T}")) != std::string::npos;) s.replace(p, 3, user_token);
  for (size_t p; (p = s.find("{P}")) != std::string::npos;) s.replace(p, 3, prefix);
  for (size_t p; (p = s.find("{A}")) != std::string::npos;) s.replace(p, 3, auth);
  return s;
}

Outcome Exchange(int port, const Case& c, const std::string& prefix, const std::string& auth) {
  Outcome o;
  const auto start = std::chrono::steady_clock::now();
  auto stamp = [&](Answer& a) {
    a.ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  };
  UserConn u(port);
  size_t next = 0;
  u.Send(Fill(c.sends[next++], prefix, auth));
  if (c.expect_continue) {
    // Only the next head is read: a 100 lets the body go, a final answer keeps it back.
    std::string err;
    auto a = u.Read(c.heads.front(), err, true);
    if (!a) {
      o.error = err;
      return o;
    }
    stamp(*a);
    if (!a->status_line.empty()) {
      o.answers.push_back(*a);
      next = c.sends.size();
    } else {
      for (; next < c.sends.size(); ++next) u.Send(Fill(c.sends[next], prefix, auth));
      auto f = u.Read(c.heads.front(), err);
      if (!f) {
        o.error = err;
        return o;
      }
      f->interim.insert(f->interim.begin(), fmt::format("{} at {} ms", a->interim.front(), a->ms));
      stamp(*f);
      o.answers.push_back(*f);
    }
  }
  for (; next < c.sends.size(); ++next) u.Send(Fill(c.sends[next], prefix, auth));
  for (size_t i = o.answers.size(); i < c.heads.size(); ++i) {
    std::string err;
    auto a = u.Read(c.heads[i], err);
    if (!a) {
      o.error = fmt::format("answer {}: {}", i, err);
      return o;
    }
    stamp(*a);
    o.answers.push_back(*a);
  }
  u.Send(Fill("GET {P}/echo/after HTTP/1.1\r\nHost: tunnel.example\r\nAccept-Encoding: identity\r\n{A}\r\n", prefix, auth));
  std::string err;
  if (auto a = u.Read(false, err)) {
    o.after = a->status_line + " " + a->body;
  } else {
    o.after = "closed";
  }
  return o;
}

// The fields compared: those of the site's own, not those of the connection's framing.
bool Compared(const std::string& name) {
  static const std::vector<std::string> skip = {"date", "connection", "keep-alive", "transfer-encoding", "content-length"};
  return std::find(skip.begin(), skip.end(), name) == skip.end();
}

std::string Describe(const Outcome& o) {
  std::string out;
  for (const auto& a : o.answers) {
    for (const auto& i : a.interim) out += "  interim " + i + "\n";
    out += fmt::format("  {} [{}] at {} ms\n", a.status_line, a.framing, a.ms);
    for (const auto& [n, v] : a.fields) out += "    " + n + ": " + v + "\n";
    for (const auto& [n, v] : a.trailers) out += "    trailer " + n + ": " + v + "\n";
    out += fmt::format("    body {} bytes: {}\n", a.body.size(), a.body.substr(0, 600));
  }
  if (!o.error.empty()) out += "  error: " + o.error + "\n";
  out += "  then: " + o.after.substr(0, 300) + "\n";
  return out;
}

std::vector<std::string> Compare(const Outcome& direct, const Outcome& tunnel);

// The differences between the site's own outcome and the tunnel's.
std::vector<std::string> Differences(const Outcome& direct, const Outcome& tunnel,
                                     const std::function<void(std::string&)>& norm) {
  auto boundless = [&](Answer a) {
    if (norm) {
      norm(a.body);
      for (auto& [n, v] : a.fields) {
        if (n == "content-length" && a.framing == "length") v = std::to_string(a.body.size());
      }
    }
    // nginx numbers the boundaries of its multipart answers.
    if (auto p = a.Get("content-type").find("boundary="); p != std::string::npos) {
      const std::string b = a.Get("content-type").substr(p + 9);
      for (size_t q; (q = a.body.find(b)) != std::string::npos;) a.body.replace(q, b.size(), "BOUNDARY");
      for (auto& [n, v] : a.fields) {
        if (n == "content-type") v = v.substr(0, p + 9) + "BOUNDARY";
      }
    }
    return a;
  };
  Outcome d0 = direct, t0 = tunnel;
  for (auto& a : d0.answers) a = boundless(a);
  for (auto& a : t0.answers) a = boundless(a);
  return Compare(d0, t0);
}

std::vector<std::string> Compare(const Outcome& direct, const Outcome& tunnel) {
  std::vector<std::string> out;
  if (direct.error != tunnel.error) out.push_back("error: '" + direct.error + "' / '" + tunnel.error + "'");
  if (direct.answers.size() != tunnel.answers.size()) {
    out.push_back(fmt::format("{} answers / {}", direct.answers.size(), tunnel.answers.size()));
  }
  for (size_t i = 0; i < std::min(direct.answers.size(), tunnel.answers.size()); ++i) {
    const auto &d = direct.answers[i], &t = tunnel.answers[i];
    if (d.status_line.substr(9, 3) != t.status_line.substr(9, 3)) {
      out.push_back(fmt::format("answer {}: status {} / {}", i, d.status_line, t.status_line));
    }
    if (d.body != t.body) {
      out.push_back(fmt::format("answer {}: body of {} bytes / {}", i, d.body.size(), t.body.size()));
    }
    // The user's server names the type of a body the site named none for, as it does for every
    // answer without one.
    const bool typed = !d.Get("content-type").empty();
    auto fields = [typed](const Answer& a) {
      std::vector<std::string> f;
      for (const auto& [n, v] : a.fields) {
        if (Compared(n) && (typed || n != "content-type")) f.push_back(n + ": " + v);
      }
      std::sort(f.begin(), f.end());
      return f;
    };
    if (fields(d) != fields(t)) out.push_back(fmt::format("answer {}: fields differ", i));
    // A length the site gave reaches the user as it was, also for a HEAD.
    if (!d.Get("content-length").empty() && (t.framing == "length" || d.framing == "none") &&
        d.Get("content-length") != t.Get("content-length")) {
      out.push_back(fmt::format("answer {}: length {} / {}", i, d.Get("content-length"), t.Get("content-length")));
    }
    if (d.interim.size() != t.interim.size()) out.push_back(fmt::format("answer {}: interim answers differ", i));
    if (d.trailers != t.trailers) out.push_back(fmt::format("answer {}: trailers differ", i));
  }
  // The user's connection is the tunnel's own: one the site ends after its answer (nginx does
  // after a refusal) may still carry his next request, to its own answer.
  const bool kept_for_the_user = direct.after == "closed" && tunnel.after.starts_with("HTTP/1.1 200 OK GET ") &&
                                 tunnel.after.find("/echo/after") != std::string::npos;
  if (direct.after != tunnel.after && !kept_for_the_user) out.push_back("then: '" + direct.after.substr(0, 200) + "' / '" + tunnel.after.substr(0, 200) + "'");
  return out;
}

std::string Req(const std::string& method, const std::string& target, const std::string& extra = "",
                const std::string& version = "HTTP/1.1") {
  // Go's agent asks a site for gzip when the user named no encoding.
  return method + " {P}" + target + " " + version + "\r\nHost: tunnel.example\r\nAccept-Encoding: identity\r\n{A}" +
         extra + "\r\n";
}

// The fields of an echoed request in one order and case.
void Canonical(std::string& echo) {
  std::vector<std::string> lines;
  for (size_t pos = 0; pos < echo.size();) {
    size_t e = echo.find('\n', pos);
    if (e == std::string::npos) e = echo.size() - 1;
    lines.push_back(echo.substr(pos, e + 1 - pos));
    pos = e + 1;
  }
  if (lines.empty() || lines.front().find(" HTTP/1.") == std::string::npos) return;
  size_t end = 1;
  while (end < lines.size() && !lines[end].starts_with("body ") && !lines[end].starts_with("chunk ")) {
    auto& l = lines[end];
    const size_t colon = l.find(':');
    for (size_t i = 0; i < colon && i < l.size(); ++i) l[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(l[i])));
    ++end;
  }
  std::sort(lines.begin() + 1, lines.begin() + static_cast<long>(end));
  echo.clear();
  for (const auto& l : lines) echo += l;
}

// Drops the lines that start with start.
void EraseLines(std::string& text, std::string_view start) {
  std::string out;
  for (size_t pos = 0; pos < text.size();) {
    size_t e = text.find('\n', pos);
    if (e == std::string::npos) e = text.size() - 1;
    std::string_view line(text.data() + pos, e + 1 - pos);
    if (!line.starts_with(start)) out += line;
    pos = e + 1;
  }
  text = std::move(out);
}

std::vector<Case> Cases() {
  const std::string long_url = "/echo/long?" + [] {
    std::string q;
    for (int i = 0; q.size() < 8000; ++i) q += fmt::format("k{:05}={}&", i, std::string(20, 'q'));
    q.pop_back();
    return q;
  }();
  std::string many_fields;
  for (int i = 0; i < 90; ++i) many_fields += fmt::format("X-Many-{}: value {}\r\n", i, i);
  // Go's proxy and ours send a body of no length as none (no "Content-Length: 0" on a GET).
  auto no_empty_length = [](std::string& e) { EraseLines(e, "Content-Length: 0"); };
  // The tunnel sends a body chunked; the site's proxy (nginx) tells the length it read. Trailer is
  // a field of the hop, not of the request.
  auto framing = [](std::string& e) {
    EraseLines(e, "Content-Length:");
    EraseLines(e, "Transfer-Encoding:");
    EraseLines(e, "Trailer:");
    EraseLines(e, "chunk ");
  };
  std::vector<Case> cases = {
      {"GET of a static file", {Req("GET", "/files/f70000")}, {false}},
      {"HEAD of a static file", {Req("HEAD", "/files/f1300000")}, {true}},
      {"HEAD of a chunked answer", {Req("HEAD", "/mirror/chunked")}, {true}},
      {"GET of a chunked answer", {Req("GET", "/mirror/chunked")}, {false}},
      {"GET of an empty file", {Req("GET", "/files/f0")}, {false}},
      {"single range", {Req("GET", "/files/f70000", "Range: bytes=100-199\r\n")}, {false}},
      {"suffix range", {Req("GET", "/files/f70000", "Range: bytes=-10\r\n")}, {false}},
      {"open range", {Req("GET", "/files/f300000", "Range: bytes=5-\r\n")}, {false}},
      {"multiple ranges", {Req("GET", "/files/f70000", "Range: bytes=0-9,100-109,-5\r\n")}, {false}},
      {"unsatisfiable range", {Req("GET", "/files/f100", "Range: bytes=500-600\r\n")}, {false}},
      {"If-None-Match", {Req("GET", "/files/f100", "If-None-Match: {ETAG}\r\n")}, {false}},
      {"If-Modified-Since", {Req("GET", "/files/f1300000", "If-Modified-Since: Fri, 02 Jan 2026 03:04:05 GMT\r\n")},
       {false}},
      {"a 304 of the site's server", {Req("GET", "/mirror/304")}, {false}},
      {"a 204", {Req("GET", "/nocontent")}, {false}},
      {"a 204 of the site's server", {Req("DELETE", "/mirror/204")}, {false}},
      {"Expect: 100-continue answered",
       {Req("POST", "/mirror/upload", "Content-Type: text/plain\r\nContent-Length: 11\r\nExpect: 100-continue\r\n"),
        "hello world"},
       {false},
       true},
      // The tunnel's transport sends a body as it reads it, without waiting for the site's 100: the
      // user is told to go on as soon as his body is asked for, and the site's refusal comes
      // after his body. His connection then carries his next request, as its body was read whole.
      {"Expect: 100-continue refused by a limit",
       {Req("POST", "/small", "Content-Length: 5000\r\nExpect: 100-continue\r\n"), std::string(5000, 'b')},
       {false},
       true,
       false,
       nullptr,
       [](Outcome& straight, Outcome& tunnel) {
         ASSERT_EQ(tunnel.answers.size(), 1u);
         EXPECT_EQ(tunnel.answers[0].interim.size(), 1u);
         tunnel.answers[0].interim.clear();
         EXPECT_TRUE(tunnel.after.starts_with("HTTP/1.1 200 OK GET uri=/echo/after")) << tunnel.after;
         EXPECT_EQ(straight.after, "closed");
         straight.after = tunnel.after;
       }},
      {"Expect: 100-continue refused by the location",
       {Req("POST", "/refuse", "Content-Length: 5000\r\nExpect: 100-continue\r\n"), std::string(5000, 'b')},
       {false},
       true},
      {"a body of 300 KB", {Req("PUT", "/mirror/put", "Content-Length: 300000\r\n") + std::string(300000, 'p')}, {false}},
      {"chunked upload with extensions and trailers",
       {Req("POST", "/mirror/chunks", "Transfer-Encoding: chunked\r\nTrailer: X-Sum\r\n") +
        "5;ext=1\r\nhello\r\n6;name=\"quoted\"\r\n world\r\n0\r\nX-Sum: 11\r\n\r\n"},
       {false},
       false,
       false,
       framing},
      {"HTTP/1.0 without keep-alive", {Req("GET", "/echo/ten", "", "HTTP/1.0")}, {false}},
      {"HTTP/1.0 with keep-alive", {Req("GET", "/files/f100", "Connection: keep-alive\r\n", "HTTP/1.0")}, {false}},
      {"HTTP/1.0 with keep-alive of the site's server",
       {Req("GET", "/mirror/ten", "Connection: keep-alive\r\n", "HTTP/1.0")}, {false}},
      {"absolute-form target", {"GET http://tunnel.example{P}/echo/abs?a=1 HTTP/1.1\r\nHost: tunnel.example\r\n{A}\r\n"},
       {false}},
      {"OPTIONS of a path", {Req("OPTIONS", "/mirror/opt")}, {false}},
      {"a long URL", {Req("GET", long_url)}, {false}},
      {"many fields", {Req("GET", "/mirror/many", many_fields)}, {false}},
      {"percent-encoded path", {Req("GET", "/dir%20with%20space/caf%C3%A9.txt")}, {false}},
      {"non-ASCII path", {Req("GET", "/dir%20with%20space/caf\xc3\xa9.txt")}, {false}},
      {"encoded percent in a path", {Req("GET", "/files/pct%2525.txt")}, {false}},
      {"non-ASCII query", {Req("GET", "/mirror/q?name=caf\xc3\xa9&x=%7e")}, {false}, false, false, [](std::string& e) {
         // Written back from its parsed form: its bytes escaped as a form's are.
         if (auto p = e.find("q?name=caf\xc3\xa9&x=%7e "); p != std::string::npos) e.replace(p, 19, "q?name=caf%C3%A9&x=~ ");
       }},
      {"percent-encoded query", {Req("GET", "/mirror/q?a=%2F%3D%26&b=caf%C3%A9&c=x+y")}, {false}},
      {"Connection: close mid-pipeline",
       {Req("GET", "/echo/one") + Req("GET", "/echo/two", "Connection: close\r\n") + Req("GET", "/echo/three")},
       {false, false}},
      {"a pipeline", {Req("GET", "/files/f100") + Req("HEAD", "/files/f70000") + Req("GET", "/mirror/chunked")},
       {false, true, false}},
      // The fields the user's Connection field names are the hop's: the tunnel, a proxy, drops
      // them (nginx passes them on).
      {"Upgrade: h2c", {Req("GET", "/mirror/h2c", "Connection: Upgrade, HTTP2-Settings\r\nUpgrade: h2c\r\nHTTP2-Settings: AAMAAABkAAQAAP__\r\n")},
       {false}, false, false, [](std::string& e) { EraseLines(e, "HTTP2-Settings:"); }},
      {"field names in odd case", {Req("GET", "/echo/case", "x-ODD-case: Mixed\r\naCCEPT: text/odd\r\n")}, {false}},
      {"repeated fields",
       {Req("GET", "/mirror/rep", "Cookie: a=1\r\nAccept: text/html\r\nCookie: b=2\r\nAccept: */*\r\n")}, {false}},
      {"repeated fields to nginx",
       {Req("GET", "/echo/rep", "Cookie: a=1\r\nAccept: text/html\r\nCookie: b=2\r\nAccept: */*\r\n")}, {false}},
      {"GET with an empty body", {Req("GET", "/mirror/empty", "Content-Length: 0\r\n")}, {false}, false, false,
       no_empty_length},
      {"DELETE with an empty body", {Req("DELETE", "/mirror/empty", "Content-Length: 0\r\n")}, {false}, false, false,
       no_empty_length},
      {"POST with no body", {Req("POST", "/mirror/nobody", "Content-Length: 0\r\n")}, {false}},
      {"a file larger than a stream's window", {Req("GET", "/files/f1300000")}, {false}},
      {"dot segments and doubled slashes", {Req("GET", "/files/./f100") + Req("GET", "/echo/../files//f1")}, {false, false}},
      // The query reaches the site in its parsed form: sorted by name, every name with its "=",
      // without the user's token, and without a pair that holds a semicolon.
      {"the query in its parsed form", {Req("GET", "/mirror/q?z=1&a&authToken={T}&b=1;c=2&d=&a=0")}, {false}, false, false,
       [](std::string& e) {
         const size_t from = e.find("/mirror/q?"), to = e.find(" HTTP/1.1\n");
         if (from < to && to != std::string::npos && e.find("authToken") < to) e.replace(from, to - from, "/mirror/q?a=&a=0&d=&z=1");
       }},
      {"HTTP/1.0 GET of a chunked answer", {Req("GET", "/mirror/chunked", "", "HTTP/1.0")}, {false}},
      {"HTTP/1.0 keep-alive GET of a chunked answer", {Req("GET", "/mirror/chunked", "Connection: keep-alive\r\n", "HTTP/1.0")}, {false}},
      {"HTTP/1.0 POST with a body", {Req("POST", "/mirror/ten", "Content-Length: 3\r\n", "HTTP/1.0") + "abc"}, {false}},
      {"Expect: 100-continue with a chunked body",
       {Req("POST", "/mirror/upload", "Transfer-Encoding: chunked\r\nExpect: 100-continue\r\n"), "3\r\nabc\r\n0\r\n\r\n"},
       {false},
       true,
       false,
       framing},
      {"pipelined uploads",
       {Req("POST", "/mirror/p1", "Content-Length: 3\r\n") + "abc" + Req("PUT", "/mirror/p2", "Content-Length: 70000\r\n") +
        std::string(70000, 'z') + Req("GET", "/mirror/p3")},
       {false, false, false}},
      {"Upgrade: websocket without Connection: upgrade", {Req("GET", "/mirror/ws", "Upgrade: websocket\r\n")}, {false}},
      // The site's server itself, with no nginx between.
      // What the site gets of a chunked upload is its body: chunk extensions are the hop's, and
      // the trailer of a body is never taken into its request.
      {"bare: chunked upload with extensions and trailers",
       {Req("POST", "/mirror/chunks", "Transfer-Encoding: chunked\r\nTrailer: X-Sum\r\n") +
        "5;ext=1\r\nhello\r\n6;name=\"quoted\"\r\n world\r\n0\r\nX-Sum: 11\r\n\r\n"},
       {false},
       false,
       true,
       [](std::string& e) {
         EraseLines(e, "chunk ");
         EraseLines(e, "trailer ");
         EraseLines(e, "Trailer:");
       }},
      {"bare: an answer with trailers", {Req("GET", "/mirror/trailers") + Req("GET", "/mirror/x")}, {false, false}, false, true},
      {"bare: HEAD of an answer with trailers", {Req("HEAD", "/mirror/trailers") + Req("GET", "/mirror/x")}, {true, false}, false,
       true},
      {"bare: HEAD of a chunked answer", {Req("HEAD", "/mirror/chunked") + Req("GET", "/mirror/x")}, {true, false}, false, true},
      {"bare: a 304 and a 204 then a GET",
       {Req("GET", "/mirror/304") + Req("GET", "/mirror/204") + Req("GET", "/mirror/x")}, {false, false, false}, false, true},
      {"bare: repeated fields and odd case",
       {Req("GET", "/mirror/rep", "Cookie: a=1\r\nx-ODD-case: Mixed\r\nCookie: b=2\r\nAccept: */*\r\naccept: text/html\r\n")},
       {false}, false, true},
      {"If-Match that fails", {Req("GET", "/files/f100", "If-Match: \"other\"\r\n")}, {false}},
      {"If-Range that fails", {Req("GET", "/files/f100", "Range: bytes=0-9\r\nIf-Range: \"other\"\r\n")}, {false}},
      {"If-Range that holds", {Req("GET", "/files/f100", "Range: bytes=0-9\r\nIf-Range: {ETAG}\r\n")}, {false}},
      {"repeated fields of the site", {Req("GET", "/mirror/cookies")}, {false}},
      {"bare: repeated fields of the site", {Req("GET", "/mirror/cookies")}, {false}, false, true},
      {"an upload the site refuses before its body",
       {Req("PUT", "/small", "Content-Length: 300000\r\n") + std::string(300000, 'r')}, {false}},
      {"methods of WebDAV and caches",
       {Req("PROPFIND", "/mirror/dav", "Depth: 1\r\nContent-Length: 5\r\n") + "<a/>\n" + Req("PURGE", "/mirror/cache") +
        Req("get", "/mirror/lower")},
       {false, false, false}},
      {"an empty query", {Req("GET", "/mirror/q?")}, {false}, false, false, [](std::string& e) {
         if (auto p = e.find("/mirror/q? "); p != std::string::npos) e.erase(p + 9, 1);
       }},
      {"a field of 16 KB", {Req("GET", "/mirror/wide", "X-Wide: " + std::string(16 * 1024, 'w') + "\r\n")}, {false}},
      {"a 204 then a 304 then a GET", {Req("GET", "/nocontent") + Req("GET", "/mirror/304") + Req("GET", "/files/f1")},
       {false, false, false}},
  };
  return cases;
}

struct Agent {
  std::string who, proto;
};

TEST(OddRequests, AnswerThroughTheTunnelAsTheSiteAnswersStraight) {
  MirrorServer mirror;
  OddSite nginx(mirror.Port());
  StandInBackend backend;
  Tunnel t(backend.Addr());
  const std::string token = Token(51, "accessToken");
  backend.SetRights(token, Rights("[]"));
  user_token = token;
  const std::string auth = "Authorization: Bearer " + token + "\r\n";
  // The ETag nginx gives its file.
  std::string etag;
  {
    UserConn u(nginx.Port());
    u.Send("HEAD /files/f100 HTTP/1.1\r\nHost: x\r\n\r\n");
    std::string err;
    auto a = u.Read(true, err);
    ASSERT_TRUE(a) << err;
    etag = a->Get("etag");
  }
  const std::vector<Agent> agents = {{"ours", "yamux"}, {"ours", "smux"}, {"go", "yamux"}, {"go", "smux"}};
  // Each agent twice: before nginx, and before the mirroring server alone.
  std::vector<std::unique_ptr<SiteAgent>> connected, bare;
  for (const auto& a : agents) {
    connected.push_back(std::make_unique<SiteAgent>(t, a.who, a.proto, FreshDomain(), nginx.Port()));
    bare.push_back(std::make_unique<SiteAgent>(t, a.who, a.proto, FreshDomain(), mirror.Port()));
  }
  for (auto c : Cases()) {
    SCOPED_TRACE(c.name);
    for (auto& s : c.sends) {
      for (size_t p; (p = s.find("{ETAG}")) != std::string::npos;) s.replace(p, 6, etag);
    }
    Outcome direct = Exchange(c.bare ? mirror.Port() : nginx.Port(), c, "", "");
    for (size_t i = 0; i < agents.size(); ++i) {
      SCOPED_TRACE(agents[i].who + " " + agents[i].proto);
      Outcome tunnel = Exchange(t.PublicPort(), c, "/zrp-test/" + (c.bare ? bare : connected)[i]->key, auth);
      Outcome straight = direct;
      if (c.meant_outcome) c.meant_outcome(straight, tunnel);
      // Go's agent is a proxy of its own (net/http): it writes the fields of a request in its
      // own order and case.
      std::function<void(std::string&)> norm = c.meant;
      if (agents[i].who == "go") {
        norm = [meant = c.meant](std::string& e) {
          if (meant) meant(e);
          Canonical(e);
        };
      }
      auto diff = Differences(straight, tunnel, norm);
      EXPECT_TRUE(diff.empty()) << fmt::format("{}\nstraight:\n{}through the tunnel:\n{}", fmt::join(diff, "\n"),
                                               Describe(direct), Describe(tunnel));
    }
  }
}

// "OPTIONS *" asks the tunnel server itself, which names no site: its own answer, and the
// connection goes on to carry a request into the site.
TEST(OddRequests, OptionsOfTheServerItselfLeavesTheConnectionUsable) {
  MirrorServer mirror;
  StandInBackend backend;
  Tunnel t(backend.Addr());
  const std::string token = Token(52, "accessToken");
  backend.SetRights(token, Rights("[]"));
  SiteAgent agent(t, "ours", "yamux", FreshDomain(), mirror.Port());
  UserConn u(t.PublicPort());
  u.Send("OPTIONS * HTTP/1.1\r\nHost: tunnel.example\r\n\r\n");
  std::string err;
  auto a = u.Read(false, err);
  ASSERT_TRUE(a) << err;
  const int status = std::stoi(a->status_line.substr(9, 3));
  EXPECT_TRUE(status >= 200 && status < 500) << a->status_line;
  u.Send(fmt::format("GET /zrp-test/{}/mirror/next HTTP/1.1\r\nHost: tunnel.example\r\nAuthorization: Bearer {}\r\n\r\n",
                     agent.key, token));
  auto b = u.Read(false, err);
  ASSERT_TRUE(b) << err;
  EXPECT_EQ(b->status_line, "HTTP/1.1 200 OK");
  EXPECT_TRUE(b->body.starts_with("GET /mirror/next HTTP/1.1\n")) << b->body;
}

}  // namespace
}  // namespace zc::zrp::testing
