// The core of the VMS web-server client: the errors, the lookup of a domain's web server, the URL
// forms, the cleaning of bridge replies and the requests every operation makes.
#include "data/client/zarnexnext.h"

#include <algorithm>
#include <optional>
#include <random>
#include <unordered_map>

#include <boost/json.hpp>
#include <boost/url.hpp>
#include <fmt/format.h>

#include "common/boostlib/json_parse.h"
#include "common/http/http.h"
#include "common/strings.h"
#include "data/client/reply.h"
#include "data/client/zarnexnext_internal.h"
#include "data/logger/logger.h"

namespace zc::data::client {

// Finds a domain's web server, sends requests to it and turns its replies into plain JSON text.
// WebServerURL asks the cloud client for the address, with retries, and keeps the answer in
// url_memo_. Bridge and Get build a request for Exchange, which adds the credentials, reads the
// reply through Send under a size bound and words failures from the caller's Messages. A bridge
// reply still carries its framing, which RemoveNonJSONText must strip before the JSON is parsed.
// Values meant for a URL path go through PathValue first, so the URL builders fail on a dot
// segment.
const Error& ErrNoDetectors() {
  // Allocated once and never freed, so the reference stays valid even while other statics are
  // destroyed at exit.
  static const Error& e = *new Error(NewError("no detectors"));
  return e;
}
const Error& ErrWebServer() {
  static const Error& e = *new Error(NewError("web-server error"));
  return e;
}
const Error& ErrDomainNotConnected() {
  static const Error& e = *new Error(NewError("domain not connected"));
  return e;
}
const Error& ErrNoHeatmapDetector() {
  static const Error& e = *new Error(NewError("no heatmap detector"));
  return e;
}
const Error& ErrUnsafePathValue() {
  static const Error& e = *new Error(NewError("unsafe path value"));
  return e;
}

namespace zn {

log::Logger Where(std::string_view routine) { return logger::Log().WithField("where", std::string(routine)); }

// Escapes the separator inside parts so that different lists cannot share a key: with prefix p,
// {"a|b", "c"} gives p|a\|b|c and {"a", "b|c"} gives p|a|b\|c. The prefix is copied unescaped.
std::string Key(std::string_view prefix, std::initializer_list<std::string_view> parts) {
  std::string key(prefix);
  for (auto part : parts) {
    key += '|';
    for (char c : part) {
      // The backslash needs escaping too, or a part ending in one would make the next separator
      // look like an escaped bar.
      if (c == '|' || c == '\\') key += '\\';
      key += c;
    }
  }
  return key;
}

// The pattern has a place for the cause's message and is checked only at run time, where fmt
// throws on a malformed one. The cause is also attached as an error.
Error Wrap(std::string_view pattern, const Error& cause) {
  return WrapWithText(fmt::format(fmt::runtime(pattern), cause.Message()), {cause});
}

Error StatusError(const Messages& m, int code) {
  auto text = fmt::format(fmt::runtime(m.status), code);
  // A bare status carries neither the web-server text nor ErrWebServer as a cause. Otherwise a
  // pattern "status {}" with code 502 gives "status 502. web-server error".
  if (m.bare_status) return NewError(std::move(text));
  return WrapWithText(text + ". " + ErrWebServer().Message(), {ErrWebServer()});
}

namespace {

// Keeps a success reply's body, failing once it would pass its bound.
class BoundedBody final : public io::Writer {
 public:
  explicit BoundedBody(size_t max) : max_(max) {}
  Error Write(std::string_view data) override {
    // Compares the chunk with the room left, so no sum can overflow, and the min keeps the
    // subtraction from wrapping. With a bound of 10 and 8 bytes held, 2 more bytes fit and 3 are
    // refused whole.
    if (data.size() > max_ - std::min(max_, out.size())) {
      return NewError(fmt::format("reply larger than {} bytes", max_));
    }
    out.append(data);
    return {};
  }
  std::string out;

 private:
  size_t max_;
};

void ReplaceAll(std::string& text, std::string_view what, std::string_view with) {
  // An empty search text matches at every position, so the loop below would not end.
  if (what.empty()) return;
  // The search resumes behind the inserted text, so a replacement that contains the searched text
  // is not replaced again.
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size())) {
    text.replace(at, what.size(), with);
  }
}

void SetAuth(httpclient::Request& req, const Auth& auth) {
  // Without a token no header is set at all, even when a token type was given.
  if (auth.token.empty()) return;
  req.header.Set("Authorization", "Bearer " + std::string(auth.token));
  if (!auth.token_type.empty()) req.header.Set("X-Token-Type", std::string(auth.token_type));
}

}  // namespace

Result<httpclient::Response> Send(const httpclient::Client& http, const Context& ctx, httpclient::Request req,
                                  size_t max_bytes, std::string_view secret) {
  BoundedBody body(max_bytes);
  req.ctx = ctx;
  // The sink is a local of this function, so the request must not be used after it returns.
  req.body_sink = &body;
  auto resp = http.Do(req);
  if (!resp) {
    // A caller whose request holds a secret passes it here, because an error text may quote the
    // request.
    if (secret.empty()) return Fail(resp.error());
    std::string text = resp.error().Message();
    // Both spellings are replaced: a secret "a+b" may stand in a URL as "a%2Bb", which a search
    // for the plain text misses.
    ReplaceAll(text, http::QueryEscape(secret), "[redacted]");
    ReplaceAll(text, secret, "[redacted]");
    // The new error takes over the old one's causes but not the old error itself, whose message
    // still holds the original text.
    return Fail(WrapWithText(std::move(text), resp.error().Causes()));
  }
  // Any other status is still returned as a response, not an error, with the body as the client
  // left it; judging the status is up to the caller.
  if (resp->status_code >= 200 && resp->status_code < 300) resp->body = std::move(body.out);
  return resp;
}

namespace {

// One request with the caller's credentials: status 200 only; the reply's body.
Result<std::string> Exchange(const httpclient::Client& http, const Context& ctx, httpclient::Request req,
                             const Auth& auth, size_t max_bytes, const Messages& m) {
  SetAuth(req, auth);
  auto resp = Send(http, ctx, std::move(req), max_bytes);
  if (!resp) return Fail(Wrap(m.send, resp.error()));
  // Stricter than Send, which fills the body for the whole 2xx range: a 204 fails here.
  if (resp->status_code != 200) return Fail(StatusError(m, resp->status_code));
  return std::move(resp->body);
}

}  // namespace

std::string BridgeBody(std::string_view method, const boost::json::object& data, const boost::json::object& extra) {
  boost::json::object o;
  o["data"] = data;
  o["method"] = method;
  // Extra members are written last and beside "data", so one named "data" or "method" replaces the
  // value set above.
  for (const auto& kv : extra) o[kv.key()] = kv.value();
  return boost::json::serialize(o);
}

Result<std::string> Bridge(const httpclient::Client& http, const Context& ctx, std::string_view url,
                           std::string body, const Auth& auth, size_t max_bytes, const Messages& m) {
  httpclient::Request req;
  req.method = "POST";
  req.url = std::string(url);
  req.body = std::move(body);
  return Exchange(http, ctx, std::move(req), auth, max_bytes, m);
}

Result<std::string> Get(const httpclient::Client& http, const Context& ctx, std::string_view url, const Auth& auth,
                        size_t max_bytes, const Messages& m) {
  httpclient::Request req;
  req.url = std::string(url);
  return Exchange(http, ctx, std::move(req), auth, max_bytes, m);
}

std::string CompleteScheme(std::string url) {
  if (url.starts_with("//")) return "https:" + url;
  if (url.starts_with("http")) return url;
  return "http://" + url;
}

std::string JoinBase(std::string_view base, std::string_view rest) {
  std::string out(base);
  if (!out.ends_with('/')) out += '/';
  out += rest;
  return out;
}

// Escapes each segment on its own so that the slashes between them survive: "a b/c" becomes
// "a%20b/c". Empty segments pass, so a trailing slash is kept and an empty value gives an empty
// result.
Result<std::string> PathValue(std::string_view value) {
  std::string out;
  size_t start = 0;
  while (true) {
    size_t slash = value.find('/', start);
    auto segment = value.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    // Only a whole segment of one or two dots is refused, as URL resolution would climb or drop it
    // and reach another path; "a..b" passes.
    if (segment == "." || segment == "..") return Fail(ErrUnsafePathValue());
    out += http::PathEscape(segment);
    if (slash == std::string_view::npos) break;
    out += '/';
    start = slash + 1;
  }
  return out;
}

// Runs PathValue for its verdict alone and drops the escaped text. The first failure is returned;
// an empty Error means that every value passed.
Error CheckPathValues(std::initializer_list<std::string_view> values) {
  for (auto v : values) {
    if (auto ok = PathValue(v); !ok) return ok.error();
  }
  return {};
}

Result<boost::json::value> ParseStrict(std::string_view text) {
  // Blank text is caught before the parser so that it gets this fixed message and not the
  // library's own.
  if (TrimSpace(text).empty()) return Fail(NewError("unexpected end of JSON input"));
  boost::system::error_code ec;
  boost::json::parse_options po;
  // Text nested deeper than this fails to parse, which bounds the parser's work on hostile
  // nesting.
  po.max_depth = json::kMaxDepth;
  auto v = boostjson::Parse(text, ec, po);
  if (ec) return Fail(NewError(ec.message()));
  return v;
}

Result<boost::json::value> ParseServerReply(std::string_view body) {
  if (TrimSpace(body).empty()) return Fail(NewError("unexpected end of JSON input"));
  return ParseReply(body);
}

// Cuts by bytes, so a multi-byte character may be split at the end. The view is valid only as long
// as the text it was taken from.
std::string_view Excerpt(std::string_view text) { return text.substr(0, 1024); }

std::function<std::chrono::nanoseconds(const Error&)> KeepError(const Context& ctx, std::chrono::nanoseconds lifetime) {
  // A failure seen after the caller's context has ended may be due to that caller alone, so it
  // gets a lifetime of zero and is not held against others. The context is captured by value, so
  // the function may outlive the call that made it.
  return [ctx, lifetime](const Error&) { return ctx.Done() ? std::chrono::nanoseconds::zero() : lifetime; };
}

}  // namespace zn

// ---- URL forms and reply cleaning ----

Result<std::string> WebServerBase(std::string_view web_server_url) {
  // A reference is accepted so that "//h:8080" without a scheme parses. "h:8080" does not pass: it
  // reads as scheme "h" with a path, has no authority and ends in "no host".
  auto parsed = boost::urls::parse_uri_reference(web_server_url);
  if (!parsed) return Fail(Errorf("parse web server url: {}", NewError(parsed.error().message())));
  // The parse result is only a view of the input; the scheme can be changed only in an owning
  // copy.
  boost::urls::url u(*parsed);
  if (!u.has_authority()) return Fail(Errorf("parse web server url: {}", NewError("no host")));
  u.set_scheme_id(u.port().empty() || u.port() == "443" ? boost::urls::scheme::https : boost::urls::scheme::http);
  return std::string(u.buffer());
}

std::string BridgeURL(std::string_view base) { return zn::CompleteScheme(zn::JoinBase(base, "grpc")); }

namespace {

// A member name with its ASCII letters in lower case: names equal but for letter case share it.
std::string Folded(std::string_view name) {
  std::string out(name);
  for (char& c : out) {
    // In ASCII a lower-case letter stands 32 above its capital ('A' is 65, 'a' is 97). Other bytes
    // stay as they are, whatever the locale.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
}

// The messages of a stream merged into the first as they come: lists are joined, members the
// first lacks added. A member is found as ReplyMember finds it (its exact name first, else the
// earliest member equal but for letter case) through an index of the folded names, so that a
// stream's cost grows with its length, whatever names its messages hold.
class MergedMessages {
 public:
  // Tells whether a message was added, not whether it had members: after a single {} this is
  // false.
  bool Empty() const { return !merged_; }
  void Add(boost::json::object&& message) {
    if (!merged_) {
      merged_ = std::move(message);
      // emplace leaves an existing entry alone, so for "Items" followed by "items" the index keeps
      // "Items", the earliest.
      for (const auto& kv : *merged_) earliest_.emplace(Folded(kv.key()), std::string(kv.key()));
      return;
    }
    for (const auto& kv : message) {
      // Looked up afresh for each member, since adding a member may move the object's storage and
      // leave older pointers dangling.
      boost::json::value* have = merged_->if_contains(kv.key());
      if (!have) {
        auto at = earliest_.find(Folded(kv.key()));
        if (at != earliest_.end()) have = merged_->if_contains(at->second);
      }
      if (!have) {
        (*merged_)[kv.key()] = kv.value();
        // Indexed at once so that later messages, and later members of this one, find it under any
        // letter case.
        earliest_.emplace(Folded(kv.key()), std::string(kv.key()));
      } else if (have->is_array() && kv.value().is_array()) {
        // {"Items":[1]} followed by {"items":[2]} gives {"Items":[1,2]}. When either side is not a
        // list, the value that came first stays and the later one is dropped.
        for (const auto& e : kv.value().as_array()) have->as_array().push_back(e);
      }
    }
  }
  // Needs at least one Add before it, as it reads the optional unchecked; the caller tests Empty
  // first.
  std::string Text() const { return boost::json::serialize(*merged_); }

 private:
  std::optional<boost::json::object> merged_;
  std::unordered_map<std::string, std::string> earliest_;  // folded name -> the earliest such member's name
};

// The lines of a reply, split at each line feed (a line keeps its carriage return), one at a
// time: a reply of many short lines costs no list of them.
class Lines {
 public:
  explicit Lines(std::string_view text) : rest_(text) {}
  // The next line; false once the reply has given its last.
  bool Next(std::string_view& line) {
    if (done_) return false;
    size_t lf = rest_.find('\n');
    if (lf == std::string_view::npos) {
      line = rest_;
      // The rest after the last line feed is a line too, even when empty: "a\n" gives "a" and then
      // "", and an empty reply gives one empty line.
      done_ = true;
    } else {
      line = rest_.substr(0, lf);
      rest_.remove_prefix(lf + 1);
    }
    return true;
  }

 private:
  std::string_view rest_;
  bool done_ = false;
};

}  // namespace

Result<std::string> RemoveNonJSONText(std::string_view reply) {
  Lines lines(reply);
  std::string_view first;
  // The result can be ignored because Lines gives at least one line for any text.
  lines.Next(first);
  // The comparisons include the carriage return because Lines splits at the line feed only.
  if (first == "event: end-of-stream\r") return Fail(ErrNoDetectors());
  if (first == "event: stream-data\r") {
    // Every message of the stream, its "data: " line after its event line; their lists joined.
    MergedMessages merged;
    std::string_view event = first, line;
    while (lines.Next(line)) {
      // Must be read before event is overwritten: event holds the previous line, and only the line
      // right after a stream-data event has to be data. Blank lines and other events are passed
      // over.
      const bool data_due = event == "event: stream-data\r";
      event = line;
      if (!data_due) continue;
      if (!line.starts_with("data: ")) return Fail(NewError("stream message without its data line"));
      // Six is the length of "data: ". The carriage return left at the end is whitespace to JSON.
      auto v = zn::ParseStrict(line.substr(6));
      if (!v) return Fail(Errorf("stream message: {}", v.error()));
      if (!v->is_object()) return Fail(NewError("stream message is not a JSON object"));
      merged.Add(std::move(v->as_object()));
    }
    // Reached when the reply ends right after its first event line.
    if (merged.Empty()) return Fail(ErrNoDetectors());
    return merged.Text();
  }
  // The JSON stands from the second blank line (itself included) up to the third.
  std::string out;
  int blanks = 0;
  bool any = false;
  for (std::string_view line = first;;) {
    if (line == "\r") {
      ++blanks;
      if (blanks == 3) break;
    }
    // For the lines x, blank, y, blank, {}, blank, the output is the second blank line and {}; the
    // kept blank is whitespace to JSON. With fewer than two blank lines the result is empty, not
    // an error.
    if (blanks >= 2) {
      if (any) out += '\n';
      out += line;
      any = true;
    }
    if (!lines.Next(line)) break;
  }
  return out;
}

Result<std::string> CameraDetectorsURL(std::string_view base, std::string_view camera) {
  // "hosts/S1/Cam.1/SourceEndpoint.x" is cut to "hosts/S1/Cam.1". When the marker is absent, find
  // gives npos and substr takes the whole name.
  auto cut = camera.find("/SourceEndpoint");
  auto path = zn::PathValue(camera.substr(0, cut));
  if (!path) return Fail(path.error());
  return zn::CompleteScheme(zn::JoinBase(base, "detectors/" + *path));
}

Result<std::string> LiveSnapshotURL(std::string_view base, std::string_view server, std::string_view camera,
                                    std::string_view source) {
  auto s = zn::PathValue(server);
  auto c = zn::PathValue(camera);
  auto v = zn::PathValue(source);
  // PathValue fails with this one error only, so no cause is lost by naming it directly.
  if (!s || !c || !v) return Fail(ErrUnsafePathValue());
  return zn::CompleteScheme(zn::JoinBase(base, fmt::format("live/media/snapshot/{}/{}/{}?w=640&h=480", *s, *c, *v)));
}

Result<std::string> HeatMapDetector(const std::vector<CameraDetector>& detectors) {
  for (const auto& d : detectors) {
    if (d.Type != "SceneDescription") continue;
    // Three slashes mean four parts: "hosts/S1/Det.2/SceneDescription" qualifies and gives
    // "hosts/S1/Det.2/SourceEndpoint.vmda". Names of another depth are skipped and the search goes
    // on.
    if (std::count(d.Name.begin(), d.Name.end(), '/') != 3) continue;
    return d.Name.substr(0, d.Name.rfind('/')) + "/SourceEndpoint.vmda";
  }
  return Fail(ErrNoHeatmapDetector());
}

std::string HeatMapCameraID(std::string_view node, std::string_view detector) {
  // This lets a result of HeatMapDetector through unchanged; the node is then ignored.
  if (detector.ends_with("/SourceEndpoint.vmda")) return std::string(detector);
  return fmt::format("hosts/{}/{}/SourceEndpoint.vmda", node, detector);
}

std::string WithoutHosts(std::string_view access_point) {
  if (access_point.starts_with("hosts/")) access_point.remove_prefix(6);
  return std::string(access_point);
}

Result<std::string> SearchIDFromLocation(std::string_view location) {
  constexpr std::string_view kPrefix = "/search/auto/";
  // Only a Location that starts with the path is accepted; an absolute URL fails.
  // "/search/auto/42" gives "42".
  if (!location.starts_with(kPrefix)) {
    return Fail(NewError(fmt::format("invalid Location header format, expected prefix '{}', got: {}", kPrefix, location)));
  }
  auto id = location.substr(kPrefix.size());
  if (id.empty()) return Fail(NewError(fmt::format("empty GUID in Location header: {}", location)));
  return std::string(id);
}

Result<Time> ParseArchiveTime(std::string_view text) {
  // 20240510T120000.123456
  auto digits = [&](size_t from, size_t n, int& out) {
    out = 0;
    for (size_t i = from; i < from + n; ++i) {
      if (text[i] < '0' || text[i] > '9') return false;
      out = out * 10 + (text[i] - '0');
    }
    return true;
  };
  int y, mo, d, h, mi, s, us;
  // The length test comes first and the chain stops at the first failure, so the indexing here and
  // in digits stays within the text.
  if (text.size() != 22 || text[8] != 'T' || text[15] != '.' || !digits(0, 4, y) || !digits(4, 2, mo) ||
      !digits(6, 2, d) || !digits(9, 2, h) || !digits(11, 2, mi) || !digits(13, 2, s) || !digits(16, 6, us)) {
    return Fail(NewError(fmt::format("parsing time \"{}\" as \"20060102T150405.000000\"", text)));
  }
  // Date takes nanoseconds: 123456 microseconds become 123456000. Only digits were checked above,
  // not the ranges of month, day or hour.
  return Time::Date(y, mo, d, h, mi, s, us * 1000);
}

// ---- the client ----

ZarnexNextRestClient::ZarnexNextRestClient(std::shared_ptr<query::ZarnexNetClient> cloud, Options opts)
    : cloud_(std::move(cloud)),
      opts_(std::move(opts)),
      http_(httpclient::ClientOptions{.timeout = opts_.call_limit, .follow_redirects = false,
                                      .transport = opts_.transport}),
      memo_(opts_.lifetime, {.entries = opts_.memo_entries, .value_bytes = opts_.memo_value_bytes}),
      short_memo_(opts_.short_lifetime, {.entries = opts_.memo_entries, .value_bytes = opts_.memo_value_bytes}),
      url_memo_(opts_.url_lifetime) {}

Result<std::string> ZarnexNextRestClient::WebServerURL(const Context& ctx, int64_t domain, bool internal) {
  auto l = zn::Where("getWebServerURL").WithField("domainID", domain);
  // The flag is part of the key because a domain's public and internal addresses are kept as
  // separate entries.
  auto key = fmt::format("webserver_url_{}_{}", domain, internal);
  auto url = url_memo_.Memoize(
      ctx, key,
      [&]() -> Result<std::string> {
        auto attempt = [&]() -> Result<std::string> {
          auto info = cloud_->GetDomainConnInfo({domain});
          if (!info) return Fail(Errorf("get domain connection info: {}", info.error()));
          // Both addresses must be present, although only one is returned, and the record must be
          // for the domain asked about. A failure here is retried like a failed call.
          if (info->empty() || info->front().ID != domain || info->front().WebServerURL.empty() ||
              info->front().InternalWebServerURL.empty()) {
            return Fail(NewError(fmt::format("invalid connection info for domain id=[{}]", domain)));
          }
          l.WithField("connInfo", fmt::format("[{{{} {} {}}}]", info->front().ID, info->front().WebServerURL,
                                              info->front().InternalWebServerURL))
              .Debug("Got web server URL from the cloud");
          return internal ? info->front().InternalWebServerURL : info->front().WebServerURL;
        };
        // One generator per thread, so that concurrent lookups draw their pauses without a lock.
        thread_local std::mt19937_64 rng{std::random_device{}()};
        const auto begun = std::chrono::steady_clock::now();
        std::chrono::duration<double, std::milli> interval = opts_.retry_first;
        while (true) {
          // A caller that has gone is asked nothing more for.
          if (ctx.Done()) {
            return Fail(Errorf("failed to get domain id=[{}] web server url after retries: {}", domain, ctx.Err()));
          }
          auto got = attempt();
          if (got) return got;
          // The interval runs 500, 750, 1125, 1687.5 and then 2000 ms with the default options,
          // and the first pause falls between 250 and 750 ms.
          std::uniform_real_distribution<double> draw(interval.count() * 0.5, interval.count() * 1.5);
          auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(
              std::chrono::duration<double, std::milli>(draw(rng)));
          interval = std::min<std::chrono::duration<double, std::milli>>(interval * 1.5, opts_.retry_max);
          // Tested before pausing: with 4200 ms gone and a 900 ms pause drawn, 5100 exceeds 5000
          // and the last error is returned at once. Time spent in the cloud calls counts too, but
          // a running call is not cut short.
          if (std::chrono::steady_clock::now() - begun + wait > opts_.retry_total) {
            return Fail(Errorf("failed to get domain id=[{}] web server url after retries: {}", domain, got.error()));
          }
          l.WithField("nextRetryIn", fmt::format("{}ms", wait.count()))
              .WithField("error", got.error().Message())
              .Warn("Retrying GetDomainConnInfo request");
          // A true result means the context ended during the pause, so its error is reported and
          // not the last attempt's.
          if (ctx.WaitFor(wait)) {
            return Fail(Errorf("failed to get domain id=[{}] web server url after retries: {}", domain, ctx.Err()));
          }
        }
      },
      zn::KeepError(ctx, opts_.url_lifetime));
  if (!url) return Fail(Errorf("memoize web server url for domain id=[{}]: {}", domain, url.error()));
  return url;
}

Result<std::string> ZarnexNextRestClient::InternalURL(const Context& ctx, int64_t domain, const log::Logger& l) {
  auto url = WebServerURL(ctx, domain, true);
  if (!url) {
    l.WithError(url.error()).Error("failed to get web server URL");
    return Fail(Errorf("failed to get web server URL: {}", url.error()));
  }
  l.WithField("webServerURL", *url).Debug("Got web server URL");
  return url;
}

// Unlike InternalURL this logs nothing, and it passes the address through WebServerBase, so the
// scheme follows the port.
Result<std::string> ZarnexNextRestClient::WebServerBaseURL(const Context& ctx, int64_t domain) {
  auto url = WebServerURL(ctx, domain, true);
  if (!url) return Fail(Errorf("failed to get web server URL: {}", url.error()));
  return WebServerBase(*url);
}

}  // namespace zc::data::client
