/*
 * Asks the back end for the claims behind a token or a user id and admits the caller only if the
 * claims are of a token type the operation takes. The three public checks build a cache key and a
 * query string and hand both to Claims, which fetches the answer through the memoizer, parses it
 * and compares the type. The memoizer holds the raw answer text, not the verdict, so parsing and
 * the type check run again on a cached answer. A 401 becomes an UnauthorizedError, whose type
 * decides how long the failure is kept.
 */
#include "data/auth/auth.h"

#include <boost/json.hpp>
#include <boost/url.hpp>
#include <fmt/format.h>

#include "common/crypto/encryption.h"
#include "common/http/http.h"
#include "common/json/number.h"
#include "common/strings.h"
#include "data/logger/logger.h"

namespace zc::data::auth {
namespace {

namespace json = boost::json;

// The back end refused the token: kept like an answer.
class UnauthorizedError final : public ErrorImpl {
 public:
  explicit UnauthorizedError(int status) : status_(status) {}
  std::string Message() const override {
    return fmt::format("[GET /secured/auth/zarnexnet][{}] getAuthClaimsUnauthorized", status_);
  }

 private:
  int status_;
};

// A missing key and a value NumberAs cannot turn into an int64_t both read as 0, so a caller
// cannot tell them from a real 0.
int64_t Int(const json::object& o, std::string_view key) {
  auto* v = o.if_contains(key);
  return v != nullptr ? zc::json::NumberAs<int64_t>(*v).value_or(0) : 0;
}

std::string Text(const json::object& o, std::string_view key) {
  auto* v = o.if_contains(key);
  return v != nullptr && v->is_string() ? std::string(v->as_string()) : std::string();
}

// Only a JSON true grants the right: the string "true", the number 1, null and a missing key all
// read as false.
bool Flag(const json::object& o, std::string_view key) {
  auto* v = o.if_contains(key);
  return v != nullptr && v->is_bool() && v->as_bool();
}

}  // namespace

Result<ZarnexDataClaims> ParseAuthClaims(std::string_view text) {
  boost::system::error_code ec;
  json::value doc = json::parse(text, ec);
  // The object test must come before as_object, which needs an object; a valid text such as []
  // fails here with "not an object".
  if (ec || !doc.is_object()) return Fail(NewError("decode auth claims: " + (ec ? ec.message() : "not an object")));
  const auto& o = doc.as_object();
  ZarnexDataClaims c;
  c.UserID = Text(o, "userId");
  c.UserRerozID = Int(o, "userRerozId");
  c.TeamID = Text(o, "teamId");
  c.TeamName = Text(o, "teamName");
  c.TeamRerozID = Int(o, "teamRerozId");
  c.DomainID = Int(o, "domainId");
  // Elements that are not integers are passed over without an error: [7, "8", 9.5] gives one
  // domain, 7.
  if (auto* d = o.if_contains("domains"); d && d->is_array()) {
    for (const auto& e : d->as_array()) {
      if (e.is_int64()) c.Domains.push_back(e.as_int64());
      else if (e.is_uint64()) c.Domains.push_back(static_cast<int64_t>(e.as_uint64()));
    }
  }
  c.TokenType = Text(o, "tokenType");
  // Without a permissions object the defaults of UserPermissions stand, and they are all false.
  if (auto* p = o.if_contains("permissions"); p && p->is_object()) {
    const auto& q = p->as_object();
    auto& u = c.Permissions;
    u.CanViewFullAudit = Flag(q, "canViewFullAudit");
    u.CanReports = Flag(q, "canReports");
    u.CanViewDashboards = Flag(q, "canViewDashboards");
    u.CanCreateDashboards = Flag(q, "canCreateDashboards");
    u.CanLoadDashboards = Flag(q, "canLoadDashboards");
    u.CanEditDashboards = Flag(q, "canEditDashboards");
    u.CanExportDashboards = Flag(q, "canExportDashboards");
    u.CanImportDashboards = Flag(q, "canImportDashboards");
    u.CanShareDashboards = Flag(q, "canShareDashboards");
    u.CanViewDashboardsInMarketplace = Flag(q, "canViewDashboardsInMarketplace");
    u.CanCreateAndEditDashboardsInMarketplace = Flag(q, "canEditDashboardsInMarketplace");
    u.CanViewMonitoring = Flag(q, "canViewMonitoring");
    u.CanEditMonitoring = Flag(q, "canEditMonitoring");
    u.CanViewRecognitionLog = Flag(q, "canViewRecognitionLog");
  }
  return c;
}

// Only a 401 gets the type that Claims looks for with As; the body is quoted for a 500 alone.
Error StatusError(int status, std::string_view body) {
  if (status == 401) return Error(std::make_shared<UnauthorizedError>(status));
  if (status == 500) {
    return NewError(fmt::format("[GET /secured/auth/zarnexnet][{}] getAuthClaimsInternalServerError {}", status, body));
  }
  return NewError(fmt::format("[GET /secured/auth/zarnexnet] getAuthClaims (status {})", status));
}

Result<std::shared_ptr<ZarnexDataAuthenticator>> ZarnexDataAuthenticator::New(std::string_view backend_url,
                                                                               Options opts) {
  auto u = boost::urls::parse_uri(backend_url);
  if (!u) return Fail(Errorf("parse backend url: {}", NewError(u.error().message())));
  std::string base = std::string(u->scheme()) + "://" + std::string(u->encoded_host_and_port()) +
                     std::string(u->encoded_path());
  while (base.ends_with("/")) base.pop_back();
  return std::shared_ptr<ZarnexDataAuthenticator>(new ZarnexDataAuthenticator(std::move(base), std::move(opts)));
}

// The client and the memoizer are built from opts_, not from the moved-from parameter, so opts_
// must stay declared before them in the class. With redirects off, a 3xx answer comes back as a
// status other than 200 and fails like one.
ZarnexDataAuthenticator::ZarnexDataAuthenticator(std::string base, Options opts)
    : base_(std::move(base)),
      opts_(std::move(opts)),
      client_(httpclient::ClientOptions{.timeout = opts_.call_limit, .follow_redirects = false, .transport = opts_.transport}),
      memo_(opts_.answer_lifetime) {}

Result<ZarnexDataClaims> ZarnexDataAuthenticator::Claims(const Context& ctx, const std::string& key,
                                                         const std::string& query,
                                                         std::initializer_list<std::string_view> accepted) {
  auto fetch = [&]() -> Result<std::string> {
    httpclient::Request req;
    req.url = base_ + "/secured/auth/zarnexnet" + query;
    req.header.Set("Accept", "application/json");
    if (!opts_.service_token.empty()) req.header.Set("X-Service-Token", opts_.service_token);
    auto resp = client_.Do(req);
    if (!resp) {
      // The client's text names the URL, which carries the token: keep only its cause.
      auto causes = resp.error().Causes();
      return Fail(Errorf("request failed: {}", causes.empty() ? NewError("no answer") : causes.front()));
    }
    if (resp->status_code != 200) return Fail(StatusError(resp->status_code, resp->body));
    return std::move(resp->body);
  };
  // Only the back end's refusal is an answer about the token.
  auto lifetime = [this](const Error& err) {
    return As<UnauthorizedError>(err) ? opts_.answer_lifetime : std::chrono::nanoseconds::zero();
  };
  // A token has the same key in AuthByToken and AuthByShareToken, so one kept answer serves both;
  // the accepted types must therefore be checked after this call and never inside fetch.
  auto body = memo_.Memoize(ctx, key, fetch, lifetime);
  if (!body) {
    // The memoizer names its key (a digest of the token) in its text: keep only the cause.
    Error cause = body.error();
    if (auto causes = cause.Causes(); !causes.empty()) cause = causes.front();
    logger::Log().WithError(cause).Error("failed to get auth claims from backend");
    // ErrRefused is wrapped in only for a 401, so that callers can tell a refused token from a
    // back end that could not answer.
    if (As<UnauthorizedError>(cause)) return Fail(Errorf("get auth claims from backend: {}: {}", ErrRefused(), cause));
    return Fail(Errorf("get auth claims from backend: {}", cause));
  }
  auto claims = ParseAuthClaims(*body);
  if (!claims) return Fail(Errorf("get auth claims from backend: {}", claims.error()));
  for (auto t : accepted) {
    if (EqualFold(claims->TokenType, t)) return claims;
  }
  logger::Log().WithField("token_type", claims->TokenType).Error("wrong token type");
  return Fail(Errorf("{}: wrong token type", ErrRefused()));
}

// One instance is shared by every refusal, so Is can compare against it; it is never deleted and
// stays valid while the process shuts down.
const Error& ErrRefused() {
  static const Error& e = *new Error(NewError("token refused"));
  return e;
}

namespace {
// Cache keys never hold a token (the memoizer names its key in errors): a digest stands for it.
std::string TokenKey(std::string_view token) {
  // The "token:" prefix keeps digests apart from the "user:" keys of AuthByZarnexNetUserID in the
  // one memoizer.
  return "token:" + encryption::HexEncode(encryption::CalcSHA1(encryption::AsBytes(token)));
}

// A text longer than any token the cloud issues: refused, and nothing asked or kept.
Error TooLong(std::string_view token) {
  // An empty Error means the length is accepted: 65,536 bytes pass, 65,537 do not. Only the length
  // is logged, never the text.
  if (token.size() <= kLongestToken) return {};
  logger::Log().WithField("token_bytes", token.size()).Debug("token longer than any issued");
  return Errorf("{}: the token is longer than any issued", ErrRefused());
}

}  // namespace

Result<ZarnexDataClaims> ZarnexDataAuthenticator::AuthByToken(const Context& ctx, std::string_view token) {
  if (auto err = TooLong(token); err) return Fail(err);
  // The token is escaped because it becomes part of a URL; an empty token is still asked about,
  // with no query at all.
  return Claims(ctx, TokenKey(token), token.empty() ? "" : "?token=" + http::QueryEscape(token),
                {"accessToken", "domainToken"});
}

Result<ZarnexDataClaims> ZarnexDataAuthenticator::AuthByShareToken(const Context& ctx, std::string_view token) {
  if (auto err = TooLong(token); err) return Fail(err);
  return Claims(ctx, TokenKey(token), token.empty() ? "" : "?token=" + http::QueryEscape(token), {"shareToken"});
}

// For user 42 the key is "user:42" and the query "?userId=42". The background context means no
// caller's request can cut the wait short.
Result<ZarnexDataClaims> ZarnexDataAuthenticator::AuthByZarnexNetUserID(int64_t user_id) {
  return Claims(Context::Background(), "user:" + std::to_string(user_id), "?userId=" + std::to_string(user_id),
                {"accessToken"});
}

}  // namespace zc::data::auth
