#include "common/googleauth/service_account.h"

#include <algorithm>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "common/boostlib/json_parse.h"

namespace zc::googleauth {
namespace bj = boost::json;

bool SafeEndpoint(std::string_view uri) {
  std::string lower(uri);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  if (lower.starts_with("https://")) return true;
  if (!lower.starts_with("http://")) return false;
  // The authority alone, without user information (which would name another host after it).
  std::string_view authority = std::string_view(lower).substr(7);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (authority.find('@') != std::string_view::npos) return false;
  for (std::string_view host : {"127.0.0.1", "localhost", "[::1]"}) {
    if (authority == host || (authority.starts_with(host) && authority[host.size()] == ':')) return true;
  }
  return false;
}

Result<ServiceAccount> ReadServiceAccount(std::string_view json) {
  boost::system::error_code ec;
  bj::value v = boostjson::Parse(json, ec);
  if (ec || !v.is_object()) return Fail(NewError("not a JSON object"));
  const auto& o = v.as_object();
  auto text = [&](std::string_view k) -> std::string {
    auto* f = o.if_contains(k);
    return f && f->is_string() ? std::string(f->as_string()) : std::string();
  };
  ServiceAccount a{.project_id = text("project_id"),
                   .client_email = text("client_email"),
                   .private_key = text("private_key"),
                   .private_key_id = text("private_key_id"),
                   .token_uri = text("token_uri")};
  if (a.token_uri.empty()) a.token_uri = kDefaultTokenURI;
  return a;
}

Result<std::shared_ptr<TokenSource>> TokenSource::New(const ServiceAccount& account, std::string scope,
                                                      std::chrono::seconds timeout) {
  if (account.client_email.empty() || account.private_key.empty()) {
    return Fail(NewError("client_email and private_key are required"));
  }
  if (!SafeEndpoint(account.token_uri)) {
    return Fail(NewError("token_uri must be an https address (plain http only to this machine)"));
  }
  auto key = jwt::ParsePrivateKeyPEM(account.private_key);
  if (!key) return Fail(key.error());
  return std::shared_ptr<TokenSource>(new TokenSource(account, *key, std::move(scope), timeout));
}

TokenSource::TokenSource(const ServiceAccount& account, jwt::PKey key, std::string scope, std::chrono::seconds timeout)
    : client_email_(account.client_email),
      key_id_(account.private_key_id),
      token_uri_(account.token_uri),
      scope_(std::move(scope)),
      key_(std::move(key)),
      client_(httpclient::ClientOptions{.timeout = timeout, .follow_redirects = false}) {}

Result<std::string> TokenSource::AccessToken(const Context& ctx) {
  std::lock_guard lock(mu_);
  if (!access_.empty() && std::chrono::steady_clock::now() < access_until_) return access_;
  const int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  bj::object header{{"alg", "RS256"}, {"typ", "JWT"}};
  if (!key_id_.empty()) header["kid"] = key_id_;
  bj::object claims{{"iss", client_email_}, {"scope", scope_}, {"aud", token_uri_}, {"iat", now}, {"exp", now + 3600}};
  auto assertion = jwt::SignJWS(bj::serialize(header), bj::serialize(claims), key_, "RS256");
  if (!assertion) return Fail(Errorf("failed sign token request: {}", assertion.error()));
  httpclient::Request req;
  req.method = "POST";
  req.url = token_uri_;
  req.ctx = ctx;
  req.header.Set("Content-Type", "application/x-www-form-urlencoded");
  req.body = "grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Ajwt-bearer&assertion=" + *assertion;
  auto resp = client_.Do(req);
  if (!resp) return Fail(resp.error());
  boost::system::error_code ec;
  bj::value v = boostjson::Parse(resp->body, ec);
  const bj::object* o = (!ec && v.is_object()) ? &v.as_object() : nullptr;
  const bj::value* t = o ? o->if_contains("access_token") : nullptr;
  if (resp->status_code != 200 || !t || !t->is_string() || t->as_string().empty()) {
    return Fail(NewError(fmt::format("token endpoint answered {}", resp->status_code)));
  }
  int64_t lifetime = 3600;
  if (auto* e = o->if_contains("expires_in"); e && e->is_int64()) lifetime = e->as_int64();
  access_ = std::string(t->as_string());
  access_until_ = std::chrono::steady_clock::now() + std::chrono::seconds(std::max<int64_t>(lifetime - 60, 0));
  return access_;
}

}  // namespace zc::googleauth
