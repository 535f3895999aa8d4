/*
 * Turns a question about connections into an HTTP GET with a JSON body to one tunnel server, and
 * moves on to another when that one is away. Reads go through askRegistry, which takes an address
 * from getConnsSourceAddr, sends through ReadRegistry and, in the discovery form, calls passOver
 * before it tries again. The memoizer and the passed-over table are shared by concurrent calls and
 * must change together: the table steers a new look-up, but a remembered address is served without
 * one. Node, capability and any-one queries narrow the list of a single domain here, while the
 * DELETE calls go straight to the address the caller gives.
 */
#include "cloud/zarnexrp/registry/conn_client.h"

#include <algorithm>

#include <fmt/format.h>

#include "cloud/errors/entity.h"
#include "cloud/util/contextutil.h"
#include "common/http/admission.h"
#include "common/httpclient/client.h"
#include "common/json/codec.h"
#include "common/commonutil/requestid.h"
#include "common/log.h"
#include "common/strings.h"
#include "common/unavailable.h"

namespace zc::zrp::registry {

namespace hc = zc::httpclient;

namespace {

constexpr std::string_view kServiceName = "zarnexrp";
constexpr std::string_view kS2SLanTag = "s2s_lan";
// The memoizer's one key. Memoize and Delete must both use it, or passOver would leave the old
// source in place.
constexpr std::string_view kSourceKey = "connsSource";

// The logger the caller's context carries (the request's), else the process's standard logger.
log::Logger LoggerOf(const Context& ctx) {
  if (const std::any* v = ctx.Value(commonutil::kLoggerKey)) {
    // The pointer form of any_cast gives null for a value of another type, so such a value falls
    // through to the standard logger instead of throwing.
    if (const auto* l = std::any_cast<log::Logger>(v)) return *l;
  }
  return log::Logger();
}

// Joins with spaces inside brackets: "a" and "b" give "[a b]", an empty list gives "[]".
std::string CapabilityList(const std::vector<std::string>& caps) {
  std::string out = "[";
  for (size_t i = 0; i < caps.size(); ++i) {
    if (i > 0) out += ' ';
    out += caps[i];
  }
  return out + "]";
}

// err marked as a registry that cannot be asked now: the caller's request is asked to come again
// rather than told of an internal failure.
Error Away(const Error& err) { return WrapWithText(err.Message(), {err, ErrUnavailable()}); }

// A status of a server in front of the tunnel server, or of one that is starting or stopping.
bool AwayStatus(int status) { return status == 502 || status == 503 || status == 504; }

// One read of the tunnel servers' registry, decoded into dest. A registry that could not be reached
// (nothing listens yet, the link failed) or that answers as one away (502, 503, 504) did none of
// the read: the failure carries zc::ErrUnavailable(). The texts are those of
// hc::DoHTTPJsonWithClient after what.
template <class T>
Error ReadRegistry(const hc::Request& req, T& dest, std::string_view what) {
  auto resp = hc::DoHTTPWithClient(hc::NoRedirectHTTPClient(), req);
  if (!resp) {
    return WrapWithText(fmt::format("{}: error: '{}'", what, resp.error().Message()), {resp.error(), ErrUnavailable()});
  }
  const int status = resp->status_code;
  // Redirects are not followed, so a 302 arrives here as it is and counts as an answer: its body
  // goes on to the decoder.
  if (status < 200 || status > 399) {
    Error err = Errorf("{}: {}", what, NewError(fmt::format("error: '', status: {}. errorBody: '{}'", status, resp->body)));
    // A 503 gains ErrUnavailable, which lets askRegistry try another server; a 500 keeps the plain
    // error, which ends the question at once.
    return AwayStatus(status) ? Away(err) : err;
  }
  // The server did answer, so a body that does not decode is not marked unavailable and no other
  // server is asked.
  if (auto err = json::UnmarshalInto(resp->body, dest); err) {
    return Errorf("{}: {}", what, NewError(fmt::format("error: '{}', status: {}", err.Message(), status)));
  }
  return {};
}

}  // namespace

// Leaves discovery_ and memoizer_ null. Code that uses memoizer_ must first have found discovery_
// set, as getConnsSourceAddr and askRegistry do.
ConnServiceHTTPClient::ConnServiceHTTPClient(std::string conns_source_addr, std::string service_token)
    : conns_source_addr_(std::move(conns_source_addr)), service_token_(std::move(service_token)) {}

// conns_source_addr_ stays empty here, and that is what sends getConnsSourceAddr on to discovery.
ConnServiceHTTPClient::ConnServiceHTTPClient(std::shared_ptr<zc::discovery::ServiceDiscovery> discovery,
                                             std::string service_token)
    : discovery_(std::move(discovery)),
      memoizer_(memoize::NewInMemoryMemoizer<std::string>(std::chrono::seconds(5), std::chrono::milliseconds(1))),
      service_token_(std::move(service_token)) {}

std::shared_ptr<ConnServiceHTTPClient> ConnServiceHTTPClient::New(
    const std::string& app_type, std::string conns_source_addr,
    std::shared_ptr<zc::discovery::ServiceDiscovery> discovery, std::string service_token) {
  // The comparison is exact after trimming: " local " picks the fixed form, "Local" picks
  // discovery. The argument of the form not chosen is ignored.
  if (TrimSpace(app_type) == "local") {
    return std::make_shared<ConnServiceHTTPClient>(std::move(conns_source_addr), std::move(service_token));
  }
  return std::make_shared<ConnServiceHTTPClient>(std::move(discovery), std::move(service_token));
}

hc::Request ConnServiceHTTPClient::request(const Context& ctx, std::string method, std::string url) const {
  hc::Request req;
  req.method = std::move(method);
  req.url = std::move(url);
  req.ctx = Context::Background();  // the caller's deadline and cancellation do not reach it
  // The request id is copied by hand because the background context carries none of the caller's
  // values; without this the tunnel server's side could not be matched to the caller's request.
  req.header.Set("X-Request-Id", util::GetXRequestIDFromCtx(ctx));
  if (!service_token_.empty()) req.header.Set(http::kServiceTokenHeader, service_token_);
  return req;
}

Result<std::string> ConnServiceHTTPClient::getConnsSourceAddr() const {
  if (!conns_source_addr_.empty()) return conns_source_addr_;
  if (!discovery_) return Fail(NewError("no connections source: neither an address nor service discovery is set"));
  // The callback takes passed_mu_ while inside the memoizer's call, so the memoizer must not be
  // called with that mutex held: the two could then wait for each other.
  auto [addr, err] = memoizer_->Memoize(std::string(kSourceKey), [this]() -> std::pair<std::string, Error> {
    auto found = discovery_->Search(std::string(kServiceName), {});
    if (!found)
      return {"", Errorf("failed get zrp server addr from {} service discovery: {}", discovery_->Type(), found.error())};
    if (found->empty()) return {"", NewError("not found zrpservers")};
    // The first with an internal address that is not passed over; the first of all when every
    // one is (one of them may have come back).
    std::string first;
    const auto now = std::chrono::steady_clock::now();
    // Taken after Search has returned, so a slow look-up does not hold up a passOver on another
    // thread.
    std::lock_guard lock(passed_mu_);
    for (const auto& s : *found) {
      auto a = s.GetAddressByTag(std::string(kS2SLanTag));
      if (!a || a->empty()) continue;
      // With A, B and C found and A passed over for 12 more seconds, first becomes A, the loop
      // goes on and B is returned. If B and C are passed over too, the result is A again.
      if (first.empty()) first = *a;
      auto passed = passed_over_.find(*a);
      // An entry whose time has run out counts as free even while it is still in the table;
      // passOver sweeps such entries later.
      if (passed == passed_over_.end() || passed->second <= now) return {*a, {}};
    }
    if (!first.empty()) return {first, {}};
    return {"", NewError("all found zrpservers has not internal s2s addr")};
  });
  if (err) return Fail(err);
  return addr;
}

void ConnServiceHTTPClient::passOver(const std::string& addr) const {
  constexpr auto kPassedOver = std::chrono::seconds(30);
  {
    std::lock_guard lock(passed_mu_);
    const auto now = std::chrono::steady_clock::now();
    std::erase_if(passed_over_, [&](const auto& p) { return p.second <= now; });
    // Assignment rather than insertion, so a server that fails again while passed over gets a full
    // 30 seconds from now.
    passed_over_[addr] = now + kPassedOver;
  }
  // Without this the memoizer could go on giving the failed address for the rest of its 5 seconds,
  // and askRegistry would see the same source again and stop.
  memoizer_->Delete(std::string(kSourceKey));
}

// Asks up to three sources in turn. If A, B and C all answer 503, C's error is returned. If A is
// the only one found, the second turn gets A again, the loop breaks and A's error is returned.
template <class T>
Error ConnServiceHTTPClient::askRegistry(const Context& ctx, std::string_view path, std::string body, T& dest,
                                         std::string_view what) const {
  // At most this many tunnel servers are asked for one question.
  constexpr int kSources = 3;
  Error err;
  std::string last;
  for (int i = 0; i < kSources; ++i) {
    // Looked up anew on each turn, since passOver has just changed what the look-up gives.
    auto src = getConnsSourceAddr();
    // No tunnel server to ask (none found, none configured): the registry cannot be asked now.
    if (!src) return Away(Errorf("failed get conns source addr: {}", src.error()));
    // The same source again: no other to ask.
    if (i > 0 && *src == last) break;
    last = *src;
    auto req = request(ctx, "GET", "http://" + *src + std::string(path));
    // Copied, not moved: a later turn sends the same body.
    req.body = body;
    // A repeated turn finds dest untouched, because ReadRegistry marks a failure as unavailable
    // only before it starts decoding.
    err = ReadRegistry(req, dest, what);
    // Ends on success, in the fixed form (there is no other server to turn to), or on a failure
    // that is not one of being away.
    if (!err || !discovery_ || !Is(err, ErrUnavailable())) return err;
    LoggerOf(ctx).WithField("zrpServer", *src).WithField("error", err.Message())
        .Warn("a tunnel server could not be asked for the connections: asking the next one");
    // Done after the last turn too, so the next question does not begin with this server while
    // another is free.
    passOver(*src);
  }
  return err;
}

Result<model::DomainConns> ConnServiceHTTPClient::ListZrpDomainConnections(
    const Context& ctx, const std::vector<int64_t>& domain_ids) const {
  model::ZRPDomainConnectionResponse resp;
  if (auto err = askRegistry(ctx, "/zrp/api/v1/zrpDomainConnections",
                             json::Marshal(model::ZRPDomainConnectionParam{domain_ids, false}), resp,
                             "failed list zrp connections")) {
    return Fail(err);
  }
  std::string stat = "[";
  for (const auto& d : resp.DomainConnections) {
    // The opening bracket alone has size 1, so the comma is left out before the first item. Domain
    // 7 with two connections gives [{"connections count":2,"domainId":7}].
    if (stat.size() > 1) stat += ',';
    stat += fmt::format(R"({{"connections count":{},"domainId":{}}})", d.Connections.size(), d.ID);
  }
  stat += "]";
  LoggerOf(ctx)
      .WithField(std::string(commonutil::kXRequestIDField), util::GetXRequestIDFromCtx(ctx))
      .WithField("zrpStat", log::RawJSON{stat})
      .Debug("got ZRP domains connection response");
  return resp.ToDomainConns();
}

Result<model::NodeConns> ConnServiceHTTPClient::ListZrpDomainConnectionsGroupByNodes(const Context& ctx,
                                                                                    int64_t domain_id) const {
  auto conns = ListZrpDomainConnections(ctx, {domain_id});
  if (!conns) return Fail(Errorf("failed list domain {} connections: {}", domain_id, conns.error()));
  return conns->NodeConnsForDomain(domain_id);
}

Result<model::ConnsSet> ConnServiceHTTPClient::GetAllZrpDomainConnections(
    const Context& ctx, int64_t domain_id, const std::vector<std::string>& capabilities) const {
  auto conns = ListZrpDomainConnections(ctx, {domain_id});
  if (!conns) return Fail(Errorf("failed list domain {} connections: {}", domain_id, conns.error()));
  auto set = conns->GetDomainConns(domain_id);
  if (!set) return Fail(set.error());
  // With no capabilities asked for, the set goes back as it came, without the null check of the
  // loop below.
  if (capabilities.empty()) return *set;
  model::ConnsSet out;
  for (const auto& c : *set) {
    // A connection must have all of the capabilities. The order of the set is kept, and
    // GetAnyZrpDomainConnection takes its first element.
    if (c && c->HasAllCapabilities(capabilities)) out.push_back(c);
  }
  return out;
}

Result<std::shared_ptr<model::ConnectionInfo>> ConnServiceHTTPClient::GetAnyZrpDomainConnection(
    const Context& ctx, int64_t domain_id, const std::vector<std::string>& capabilities) const {
  auto all = GetAllZrpDomainConnections(ctx, domain_id, capabilities);
  if (!all) return Fail(Errorf("failed get zrp domain {} connections: {}", domain_id, all.error()));
  // An empty set is a success for GetAllZrpDomainConnections but a failure here, and the check
  // must come before front(), which needs an element.
  if (all->empty())
    return Fail(Errorf("nodes with capapabilities {} not connected: {}", CapabilityList(capabilities),
                       model::ErrEntityNotFound()));
  return all->front();
}

Result<std::vector<int64_t>> ConnServiceHTTPClient::FindOnlineDomainsFrom(const Context& ctx,
                                                                          const std::vector<int64_t>& domain_ids) const {
  model::OnlineDomainsResponse resp;
  if (auto err = askRegistry(ctx, "/zrp/api/v1/onlineDomains", json::Marshal(model::FindOnlineDomainsParam{domain_ids}),
                             resp, "failed list zrp connections")) {
    return Fail(err);
  }
  LoggerOf(ctx)
      .WithField(std::string(commonutil::kXRequestIDField), util::GetXRequestIDFromCtx(ctx))
      .WithField("onlineDomainsCount", static_cast<int64_t>(resp.OnlineDomains.size()))
      .Debug("got find online domains response");
  // The move is needed to avoid a copy: a member of a local object is not moved from by a plain
  // return.
  return std::move(resp.OnlineDomains);
}

Error ConnServiceHTTPClient::deleteRequest(const Context& ctx, const std::string& url) const {
  auto req = request(ctx, "DELETE", url);
  auto resp = hc::DoHTTPWithClient(hc::NoRedirectHTTPClient(), req);
  if (!resp) return Errorf("failed send request to zrpserver with error: {}", resp.error());
  // Stricter than the reads: a 204 or a redirect is a failure as well. No other server is tried,
  // since the connection is held by the one addressed.
  if (resp->status_code != 200)
    return NewError(fmt::format("bad status code [{}] from request to zrpserver", resp->status_code));
  return {};
}

Error ConnServiceHTTPClient::DeleteConnections(const Context& ctx, const std::string& conn_key,
                                               const std::string& zrp_addr) const {
  // The address comes from the caller, so this works alike in the fixed and discovery forms and
  // neither reads nor changes the passed-over table.
  return deleteRequest(ctx, "http://" + zrp_addr + "/zrp/api/v1/zrpConnections/" + conn_key);
}

Error ConnServiceHTTPClient::RequestClientToDisconnect(const Context& ctx, const std::string& conn_key,
                                                       const std::string& zrp_addr) const {
  return deleteRequest(ctx, "http://" + zrp_addr + "/zrp/api/v1/zrpConnections/disconnect/" + conn_key);
}

}  // namespace zc::zrp::registry
