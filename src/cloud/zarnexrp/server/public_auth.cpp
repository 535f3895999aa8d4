#include "cloud/zarnexrp/server/public_auth.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <memory>
#include <optional>
#include <set>
#include <string_view>

#include <fmt/format.h>

#include "cloud/zarnexrp/server/directors.h"
#include "cloud/zarnexrp/util/util.h"
#include "common/json/codec.h"
#include "common/jwt/jwt.h"
#include "common/unavailable.h"

namespace zc::zrp::server {

namespace {
// A marker whose text is empty, so "%w%w" reads as the cause alone.
class Marker final : public ErrorImpl {
 public:
  std::string Message() const override { return ""; }
};
}  // namespace

const Error& ErrNotAuthenticated() {
  static const Error& err = *new Error(Error(std::make_shared<Marker>()));
  return err;
}
const Error& ErrAuthInternal() {
  static const Error& err = *new Error(Error(std::make_shared<Marker>()));
  return err;
}
const Error& ErrDomainGone() {
  static const Error& err = *new Error(Error(std::make_shared<Marker>()));
  return err;
}

void AuthResult::InjectIntoRequest(http::Request& r) const {
  r.SetContext(util::WithZNCredentials(r.ctx, ZNLogin, ZNPassword, ZNToken));
}

Result<model::ZarnexRerozClaims> UnverifiedParseToken(std::string_view token) {
  if (token.empty()) return Fail(NewError("auth.token.is.empty"));
  size_t a = token.find('.');
  size_t b = a == std::string_view::npos ? a : token.find('.', a + 1);
  if (a == std::string_view::npos || b == std::string_view::npos || token.find('.', b + 1) != std::string_view::npos) {
    return Fail(NewError("token contains an invalid number of segments"));
  }
  auto payload = jwt::Base64URLDecode(token.substr(a + 1, b - a - 1));
  if (!payload) return Fail(Errorf("token is malformed: {}", payload.error()));
  model::ZarnexRerozClaims claims;
  if (auto err = json::UnmarshalInto(*payload, claims); err) return Fail(Errorf("token is malformed: {}", err));
  return claims;
}

std::string GetAuthTokenFromRequest(const http::Request& r) {
  if (auto t = r.Query().Get("authToken"); !t.empty()) return std::string(t);
  std::string_view v = r.header.Get("X-Reroz-Auth");
  if (v.empty()) v = r.header.Get("Authorization");
  if (v.starts_with("Bearer ")) v.remove_prefix(7);
  return std::string(v);
}

namespace {

bool Has(const std::vector<std::string>& perms, std::string_view p) {
  return std::find(perms.begin(), perms.end(), p) != perms.end();
}

// What the access check reads from a token's text alone: its unverified claims and its digest
// (for the key of the kept answers).
struct TokenFacts {
  model::ZarnexRerozClaims claims;
  std::string md5;
};

// The facts of a token, from the few tokens last read on this thread: a client sends the same
// token with each of its requests, so the same text is decoded, parsed and digested once instead
// of per request. Malformed tokens are not kept.
Result<std::shared_ptr<const TokenFacts>> FactsOf(const std::string& token) {
  struct Entry {
    std::string token;
    std::shared_ptr<const TokenFacts> facts;
  };
  constexpr size_t kKept = 8;
  thread_local std::array<Entry, kKept> kept;
  thread_local size_t next = 0;
  for (const auto& e : kept) {
    if (e.facts && e.token == token) return e.facts;
  }
  auto parsed = UnverifiedParseToken(token);
  if (!parsed) return Fail(parsed.error());
  Entry& e = kept[next++ % kKept];
  e.token = token;
  e.facts = std::make_shared<const TokenFacts>(TokenFacts{std::move(*parsed), util::MD5Hex(token)});
  return e.facts;
}

constexpr std::string_view kStaticSuffixes[] = {".js", ".css", ".svg", ".png", ".ico", ".xml",
                                                ".htc", ".cur", ".swf", ".woff", ".ttf", ".map"};

// The path as a site's web server may read it: the VMS and bridge web servers run on Windows,
// where "/WebClient" and "\webclient" name what "/webclient" does, so the guarded parts are
// looked for in lower case with back slashes read as slashes. The request itself goes on as sent.
std::string GuardedForm(std::string_view path) {
  std::string out(path);
  for (char& ch : out) {
    if (ch == '\\') ch = '/';
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  return out;
}
bool Holds(const std::string& path, std::string_view part) { return path.find(part) != std::string::npos; }
}  // namespace

bool HasAccessToDomainResource(std::string_view raw, const std::vector<std::string>& perms) {
  const std::string path = GuardedForm(raw);
  if (Holds(path, "/failover")) return Has(perms, "viewSuperVisor");
  if (Holds(path, "/configurator")) return Has(perms, "viewWebConfigurator");
  if (Holds(path, "/webclient")) return Has(perms, "viewWebClient") || Has(perms, "viewWebConfigurator");
  return true;
}

bool HasAccessToDeviceResource(std::string_view raw, const std::vector<std::string>& perms) {
  const std::string path = GuardedForm(raw);
  if (Holds(path, "/configurator")) return Has(perms, "deviceConfigureBridge");
  if (Holds(path, "/quillet/support")) return Has(perms, "deviceDownloadSupport");
  if (Holds(path, "/bridge/pty")) return false;
  return true;
}

namespace {

AuthResult AuthErr(Error err) {
  AuthResult r;
  r.Err = std::move(err);
  return r;
}
AuthResult AuthOK(bool ok) {
  AuthResult r;
  r.OK = ok;
  return r;
}

class BackendAuthChecker final : public PublicAuthChecker {
 public:
  explicit BackendAuthChecker(BackendAuthCheckerOptions opts)
      : opts_(std::move(opts)),
        cache_(std::make_shared<memoize::InMemoryMemoizer<UserDomainResponse>>(opts_.answer_ttl, opts_.error_ttl)) {}

  AuthResult CheckRequestAuth(const http::Request& r, const std::string& domain_id) override {
    // A static file passes without a token (the site's login guards its assets), but a device's
    // bridge or maintenance path never counts as one: ";.js" after a reboot is no asset.
    const bool static_suffix = std::any_of(std::begin(kStaticSuffixes), std::end(kStaticSuffixes),
                                           [&](std::string_view s) { return r.path.ends_with(s); });
    if (static_suffix && !ReachesDeviceBridgePath(PathAsSent(r))) return AuthOK(true);
    std::string token = GetAuthTokenFromRequest(r);
    auto facts = FactsOf(token);
    if (!facts) {
      return AuthErr(Errorf("failed parse auth jwt token with error: {}{}", facts.error(), ErrNotAuthenticated()));
    }
    const model::ZarnexRerozClaims& claims = (*facts)->claims;
    AuthResult res;
    if (claims.Type == "device") {
      res = hasAccessDeviceToDomain(token, domain_id);
    } else if (claims.Type == "accessToken" || claims.Type == "shareToken") {
      res = hasAccessToDomain(r, claims, token, (*facts)->md5, domain_id);
    } else {
      return AuthErr(Errorf("unsupported token type: {} {}", claims.Type, ErrNotAuthenticated()));
    }
    if (res.OK) res.ZCClaims = claims;
    return res;
  }

  void DeleteUserDomainPermsFromCache(int64_t user_id, int64_t domain_id) override {
    // Counted before the answers go: an answer on its way meanwhile is not kept (see
    // hasAccessToDomain).
    ++drops_;
    const std::string prefix = fmt::format("userDomain{}{}-", user_id, domain_id);
    // The user's answers about tunnel devices go too: his rights in a device come from the VMS
    // domain it is bound to, which is the domain a change names, never the device's own.
    dropWhere([&](const std::string& key, const UserDomainResponse& answer) {
      return key.starts_with(prefix) || DeviceAnswerUser(key, answer) == user_id;
    });
  }

  void DeleteUsersDevicePermsFromCache(const std::vector<int64_t>& user_ids) override {
    ++drops_;
    const std::set<int64_t> users(user_ids.begin(), user_ids.end());
    dropWhere([&](const std::string& key, const UserDomainResponse& answer) {
      auto user = DeviceAnswerUser(key, answer);
      return user && users.contains(*user);
    });
  }

 private:
  // The user a kept answer about a tunnel device was given to, read from its key
  // ("userDomain<user><domain>-<digest>", the domain being the device's own); none for any other.
  static std::optional<int64_t> DeviceAnswerUser(const std::string& key, const UserDomainResponse& answer) {
    if (!answer.DeviceWithPerms) return std::nullopt;
    constexpr std::string_view head = "userDomain";
    const std::string tail = std::to_string(answer.DeviceWithPerms->DomainID) + "-";
    const size_t dash = key.find('-');
    if (!key.starts_with(head) || dash == std::string::npos || dash + 1 < head.size() + tail.size()) return std::nullopt;
    const size_t digits = dash + 1 - tail.size();
    if (digits <= head.size() || key.compare(digits, tail.size(), tail) != 0) return std::nullopt;
    int64_t user = 0;
    auto [end, ec] = std::from_chars(key.data() + head.size(), key.data() + digits, user);
    if (ec != std::errc() || end != key.data() + digits) return std::nullopt;
    return user;
  }

  template <class F>
  void dropWhere(F&& drop) {
    std::vector<std::string> keys;
    cache_->ForEachFunc([&](const std::string& key, const UserDomainResponse& answer) {
      if (drop(key, answer)) keys.push_back(key);
      return true;
    });
    for (const auto& k : keys) cache_->Delete(k);
  }

  AuthResult hasAccessDeviceToDomain(const std::string& token, const std::string& domain_id) {
    auto claims = opts_.backend->GetClaimsAndVerifyAuthToken(token);
    if (!claims) {
      opts_.log.WithError(claims.error()).Error("failed introspect token");
      return AuthErr(Errorf("failed introspect token {}", ErrNotAuthenticated()));
    }
    if (!claims->DomainID) {
      opts_.log.WithField("claims", json::Marshal(*claims)).Error("domainID is empty");
      return AuthErr(Errorf("wrong token: domainID is empty {}", ErrNotAuthenticated()));
    }
    return AuthOK(std::to_string(*claims->DomainID) == domain_id);
  }

  // token_md5: the token's MD5 digest in hex.
  AuthResult hasAccessToDomain(const http::Request& r, const model::ZarnexRerozClaims& claims, const std::string& token,
                               const std::string& token_md5, const std::string& domain_id) {
    const std::string key = fmt::format("userDomain{}{}-{}", claims.UserID, domain_id, token_md5);
    // A kept answer never outlives the token it was given for.
    const int64_t now = opts_.now_unix();
    // The back end may have read the rights before a change that is dropped while its answer is
    // on its way: kept, that answer would outlive the change for its whole lifetime. An answer
    // asked for before a drop is used for this request and kept no more; one kept just before the
    // drop's count is found by the drop itself.
    const uint64_t drops_before = drops_.load();
    bool asked = false;
    auto [resp, err] = cache_->MemoizeWithTTL(key, [&]() -> std::tuple<UserDomainResponse, memoize::Duration, Error> {
      asked = true;
      opts_.log.Debug("try send user domain request");
      auto got = opts_.backend->SendUserDomainsRequest(domain_id, token, claims.Type);
      if (!got) {
        // A back end away (it answered 503, or nothing in time) is its failure, not this side's.
        if (Is(got.error(), ErrUnavailable())) {
          opts_.log.WithError(got.error()).Warn("fail send user domains request: the back end is unavailable");
        } else {
          opts_.log.WithError(got.error()).Error("fail send user domains request");
        }
        // A refusal is kept, and so is a domain that is not there (its id is never given again);
        // a back end that failed or could not be reached (its database restarting, say) says
        // nothing of the token, which is asked about again next time.
        const bool refused = Is(got.error(), ErrBackendForbidden()) || Is(got.error(), ErrBackendDomainNotFound());
        return {UserDomainResponse{},
                refused ? std::chrono::duration_cast<memoize::Duration>(opts_.error_ttl) : memoize::Duration::zero(),
                got.error()};
      }
      auto ttl = std::chrono::duration_cast<memoize::Duration>(opts_.answer_ttl);
      if (claims.ExpiresAt > 0) {
        ttl = std::min<memoize::Duration>(ttl, std::chrono::seconds(std::max<int64_t>(claims.ExpiresAt - now, 0)));
      }
      return {*got, ttl, Error()};
    });
    if (asked && drops_.load() != drops_before) cache_->Delete(key);
    if (err) {
      if (Is(err, ErrBackendForbidden())) return AuthErr(Errorf("{}:{}", ErrNotAuthenticated(), err));
      if (Is(err, ErrBackendDomainNotFound())) {
        return AuthErr(Errorf("failed sent user domains request with error: {}{}{}", err, ErrAuthInternal(), ErrDomainGone()));
      }
      return AuthErr(Errorf("failed sent user domains request with error: {}{}", err, ErrAuthInternal()));
    }
    AuthResult res;
    if (resp.Domain) {
      const bool tunnel = resp.Domain->Domain && resp.Domain->Domain->Type == "device/tunnel";
      if (resp.Domain->Token.empty() && resp.Password.empty() && !tunnel) {
        res.Msg = "empty creds from backend";
        return res;
      }
      res.ZNLogin = resp.Login;
      res.ZNPassword = resp.Password;
      res.ZNToken = resp.Domain->Token;
      if (!tunnel && ReachesDeviceBridgePath(PathAsSent(r))) {
        // A device's bridge and maintenance paths are a user's road into a device's tunnel only:
        // a site's agent serves them to the back end alone, which checks its own rights first.
        res.OK = false;
      } else if (!r.header.Get("X-Reroz-Nbl").empty()) {
        res.OK = Has(resp.Domain->Permissions, "manageNativeBl");
      } else {
        res.OK = HasAccessToDomainResource(r.path, resp.Domain->Permissions);
      }
      if (!res.OK) res.Msg = "user has not permission to domain resource";
      return res;
    }
    if (resp.DeviceWithPerms) {
      res.OK = resp.DeviceWithPerms->IsFullAccess || HasAccessToDeviceResource(r.path, resp.DeviceWithPerms->Perms);
      if (!res.OK) res.Msg = "user has not permission to device";
      return res;
    }
    return res;
  }

  BackendAuthCheckerOptions opts_;
  std::shared_ptr<memoize::InMemoryMemoizer<UserDomainResponse>> cache_;
  std::atomic<uint64_t> drops_{0};  // policy changes dropped so far
};

}  // namespace

std::shared_ptr<PublicAuthChecker> NewBackendAuthChecker(BackendAuthCheckerOptions opts) {
  return std::make_shared<BackendAuthChecker>(std::move(opts));
}

}  // namespace zc::zrp::server
