#include "cloud/handler/rest/client/backend_client.h"

#include <fmt/format.h>

#include "cloud/errors/apperror.h"
#include "common/http/admission.h"
#include "common/json/codec.h"
#include "common/unavailable.h"

namespace zc::rest::client {

namespace {

namespace hc = zc::httpclient;
namespace zs = zc::zrp::server;
namespace cs = zc::configsync::service;

struct TokenBody {
  std::string Token;  // "token"
};
struct ValidationHolder {
  zs::ZRPValidationResult ResultObject;  // "resultObject"
};
struct ClaimsHolder {
  zs::CommonClaims ResultObject;  // "resultObject"
};
struct IntrospectEnvelope {
  std::optional<cs::IntrospectResult> ResultObject;  // "resultObject"
};
struct UserTokenAnswer {
  int Status = 0;                                       // "status"
  std::string Error;                                    // "error"
  std::string TokenType;                                // "tokenType"
  std::optional<cs::UserAccessControlData> AccessData;  // "accessData"
};
// The basic data of a domain as both routes write it: "ID"/"Name" in the list, "id", "name" and
// "type" for one domain (keys are matched without regard to case).
struct BasicDomain {
  int64_t ID = 0;    // "id"
  std::string Name;  // "name"
  std::string Type;  // "type"
  model::BasicDomainData Data() const { return {.ID = ID, .Name = Name, .Type = Type}; }
};

}  // namespace
}  // namespace zc::rest::client

template <>
struct zc::json::Describe<zc::rest::client::TokenBody> {
  static constexpr auto fields = zc::Fields(Field("token", &zc::rest::client::TokenBody::Token));
};
template <>
struct zc::json::Describe<zc::rest::client::ValidationHolder> {
  static constexpr auto fields = zc::Fields(Field("resultObject", &zc::rest::client::ValidationHolder::ResultObject));
};
template <>
struct zc::json::Describe<zc::rest::client::ClaimsHolder> {
  static constexpr auto fields = zc::Fields(Field("resultObject", &zc::rest::client::ClaimsHolder::ResultObject));
};
template <>
struct zc::json::Describe<zc::rest::client::IntrospectEnvelope> {
  static constexpr auto fields = zc::Fields(Field("resultObject", &zc::rest::client::IntrospectEnvelope::ResultObject));
};
template <>
struct zc::json::Describe<zc::rest::client::UserTokenAnswer> {
  using T = zc::rest::client::UserTokenAnswer;
  static constexpr auto fields = zc::Fields(Field("status", &T::Status), Field("error", &T::Error),
                                            Field("tokenType", &T::TokenType), Field("accessData", &T::AccessData));
};
template <>
struct zc::json::Describe<zc::rest::client::BasicDomain> {
  using T = zc::rest::client::BasicDomain;
  static constexpr auto fields = zc::Fields(Field("id", &T::ID), Field("name", &T::Name), Field("type", &T::Type));
};

namespace zc::rest::client {

namespace {

// err marked as a neighbour's absence (common/unavailable.h): the back end could not be reached,
// or answered that it cannot serve now (503: its database or Redis is away). Such a failure says
// nothing of the token.
Error Away(const Error& err) { return WrapWithText(err.Message(), {err, ErrUnavailable()}); }

// "Bearer " taken off a token that holds more than the prefix.
std::string StripBearer(const std::string& token) {
  return token.size() > 6 && token.starts_with("Bearer ") ? token.substr(7) : token;
}

}  // namespace

BackendClient::BackendClient(std::string address, std::string service_token)
    : address_(std::move(address)),
      service_token_(std::move(service_token)),
      client_(hc::ClientOptions{.timeout = std::chrono::seconds(20), .follow_redirects = false}) {}

void BackendClient::admit(hc::Request& req) const {
  if (!service_token_.empty()) req.header.Set(http::kServiceTokenHeader, service_token_);
}

// ---- the tunnel server's ----

Result<zs::ZRPValidationResult> BackendClient::ValidateSignTokenOnDomainConnect(const std::string& request_id,
                                                                                const model::DomainInfoMsg& msg) {
  zs::ZrpDomainToken token;
  if (!msg.SignToken.empty()) {
    token.SignToken = msg.SignToken;
  } else if (!msg.AuthToken.empty()) {
    token.SignToken = msg.AuthToken;
    token.IsJWT = true;
  } else {
    return Fail(NewError("token wasn't set"));
  }
  token.NodeName = model::VMSInfo::GetNodeName(msg.VMSInfo.get());
  hc::Request req;
  req.method = "POST";
  req.url = fmt::format("http://{}/zc/v1/zrp/domainLocations", address_);
  req.header.Set("X-ZarnexReroz-DomainId", msg.DomainID);
  req.header.Set("X-Request-Id", request_id);
  req.header.Set("Content-Type", "application/json");
  admit(req);
  req.body = json::Marshal(token);
  ValidationHolder holder;
  if (auto err = hc::DoHTTPJsonWithClient(client_, req, &holder); err) return Fail(err);
  if (holder.ResultObject.Key.empty()) return Fail(NewError("empty.connection.key"));
  return holder.ResultObject;
}

Result<zs::UserDomainResponse> BackendClient::SendUserDomainsRequest(const std::string& domain_id,
                                                                     const std::string& token,
                                                                     const std::string& token_type) {
  hc::Request req;
  req.url = fmt::format("http://{}/zc/v1/zrp/domains/{}", address_, domain_id);
  req.header.Set("X-Token-Type", token_type);
  req.header.Set("Authorization", "Bearer " + token);
  req.header.Set("Content-Type", "application/json");
  admit(req);
  auto resp = hc::DoHTTPWithClient(client_, req);
  if (!resp) {
    Error failed = Errorf("failed exec send user domains request with error: {}", resp.error());
    // A back end that gave no answer within the time-out is away, as one that answers 503 is:
    // nothing is known of the token, and the user is asked to come again.
    if (Is(resp.error(), ErrDeadlineExceeded())) failed = Away(failed);
    return Fail(failed);
  }
  // A refused token or a user who may not see the domain is the caller's refusal; any other
  // answer that is not a success (the back end's error envelope, its not-found text) is a
  // failure, never an empty grant. Its not-found answer (a domain that is not there) is told
  // apart too, and so is its 503 (its database away: it was reached and asks to come again).
  if (resp->status_code == 401 || resp->status_code == 403) {
    return Fail(Errorf("{}:{}", hc::ErrHTTPForbidden(), resp->body));
  }
  if (resp->status_code < 200 || resp->status_code > 299) {
    Error failed = Errorf("{}: status {}: {}", hc::ErrHTTPInternalError(), resp->status_code, resp->body);
    if (resp->status_code == 404) failed = WrapWithText(failed.Message(), {failed, hc::ErrHTTPEntityNotFound()});
    if (resp->status_code == 503) failed = Away(failed);
    return Fail(failed);
  }
  zs::UserDomainResponse out;
  if (auto err = json::UnmarshalInto(resp->body, out); err) {
    return Fail(Errorf("failed unmarshal http resp body with error: {}", err));
  }
  return out;
}

Result<zs::DomainResponse> BackendClient::SendTokenizeDomainRequest(const std::string& domain_id,
                                                                    const std::string& token,
                                                                    const std::string& token_type) {
  hc::Request req;
  req.url = fmt::format("http://{}/zc/v1/zrp/domain/{}", address_, domain_id);
  req.header.Set("Content-Type", "application/json");
  admit(req);
  if (!token.empty()) {
    req.header.Set("Authorization", "Bearer " + token);
    if (!token_type.empty()) req.header.Set("X-Token-Type", token_type);
  }
  zs::DomainResponse out;
  if (auto err = hc::DoHTTPJsonWithClient(client_, req, &out); err) return Fail(err);
  return out;
}

Result<zs::CommonClaims> BackendClient::GetClaimsAndVerifyAuthToken(const std::string& token) {
  hc::Request req;
  req.method = "POST";
  req.url = fmt::format("http://{}/api/v1/auth/introspect", address_);
  req.header.Set("Content-Type", "application/json");
  admit(req);
  req.body = json::Marshal(TokenBody{token});
  ClaimsHolder holder;
  if (auto err = hc::DoHTTPJsonWithClient(client_, req, &holder); err) return Fail(err);
  return holder.ResultObject;
}

// ---- the configuration sync service's ----

Result<hc::Response> BackendClient::postToken(std::string_view path, const std::string& token) const {
  hc::Request req;
  req.method = "POST";
  req.url = "http://" + address_ + std::string(path);
  req.header.Set("Content-Type", "application/json");
  admit(req);
  req.body = json::Marshal(TokenBody{StripBearer(token)});
  return hc::DoHTTPWithClient(hc::NoRedirectHTTPClient(), req);
}

Result<cs::IntrospectResult> BackendClient::AuthDomain(const std::string& token) {
  auto resp = postToken("/api/v1/auth/introspect", token);
  if (!resp) return Fail(Away(Errorf("failed introspect domain token: {}", resp.error())));
  // The back end refuses a token that does not verify with 401.
  if (resp->status_code == 401) return Fail(Errorf("failed introspect domain token: {}", apperror::ErrNotAuthenticated()));
  if (resp->status_code != 200) {
    Error err = Errorf("failed introspect domain token: {}", hc::HandleErr(resp->status_code, resp->body));
    return Fail(resp->status_code == 503 ? Away(err) : err);
  }
  IntrospectEnvelope env;
  if (Error err = json::UnmarshalInto(resp->body, env)) return Fail(Errorf("failed introspect domain token: {}", err));
  if (!env.ResultObject || !env.ResultObject->Active || env.ResultObject->DomainID == 0) {
    return Fail(apperror::ErrNotAuthenticated());
  }
  return *env.ResultObject;
}

Result<cs::UserAccessControlData> BackendClient::AuthUser(const std::string& token) {
  auto resp = postToken("/api/v1/auth/introspect-user-token", token);
  if (!resp) return Fail(Away(Errorf("failed auth user by token in backed: {}", resp.error())));
  if (resp->status_code != 200) {
    Error err = Errorf("failed auth user by token in backed: {}", hc::HandleErr(resp->status_code, resp->body));
    return Fail(resp->status_code == 503 ? Away(err) : err);
  }
  UserTokenAnswer a;
  if (Error err = json::UnmarshalInto(resp->body, a)) return Fail(Errorf("failed auth user by token in backed: {}", err));
  if (a.Status == 0) return Fail(apperror::ErrNotAuthenticated());
  // A refresh token renews a session; it opens nothing.
  if (a.TokenType == "refreshToken") return Fail(Errorf("refresh token refused: {}", apperror::ErrNotAuthenticated()));
  if (!a.AccessData || !a.AccessData->Auth || a.AccessData->Auth->UserID == 0) {
    return Fail(Errorf("empty user in token: {}", apperror::ErrNotAuthenticated()));
  }
  return *a.AccessData;
}

Result<std::vector<cs::DomainWithPermissions>> BackendClient::GetDomainsWithPermissions(const Context& ctx,
                                                                                        int64_t user_id) {
  hc::Request req;
  req.method = "GET";
  req.url = "http://" + address_ + "/zc/v1/users/domains/permissions?userId=" + std::to_string(user_id);
  req.ctx = ctx;
  admit(req);
  auto resp = hc::DoHTTPWithClient(hc::NoRedirectHTTPClient(), req);
  // A back end that cannot be reached, or whose database is away (503), says nothing of the
  // user's rights: the caller is asked to come again.
  if (!resp) return Fail(Away(resp.error()));
  if (resp->status_code != 200) {
    Error err = hc::HandleErr(resp->status_code, resp->body);
    return Fail(resp->status_code == 503 ? Away(err) : err);
  }
  std::vector<cs::DomainWithPermissions> out;
  if (Error err = json::UnmarshalInto(resp->body, out)) return Fail(err);
  return out;
}

// ---- basic data of domains ----

Result<std::vector<model::BasicDomainData>> BackendClient::ListAllDomainsBasicData(const Context& ctx) {
  hc::Request req;
  req.url = "http://" + address_ + "/zc/v1/domains";
  req.ctx = ctx;
  req.header.Set("Content-Type", "application/json");
  admit(req);
  std::vector<BasicDomain> got;
  if (auto err = hc::DoHTTPJsonWithClient(hc::NoRedirectHTTPClient(), req, &got); err) return Fail(err);
  std::vector<model::BasicDomainData> out;
  out.reserve(got.size());
  for (const auto& d : got) out.push_back({.ID = d.ID, .Name = d.Name});
  return out;
}

Result<model::BasicDomainData> BackendClient::GetDomainBasicDataByID(const Context& ctx, int64_t domain_id) {
  hc::Request req;
  req.url = fmt::format("http://{}/zc/v1/domains/{}", address_, domain_id);
  req.ctx = ctx;
  req.header.Set("Content-Type", "application/json");
  admit(req);
  BasicDomain got;
  if (auto err = hc::DoHTTPJsonWithClient(hc::NoRedirectHTTPClient(), req, &got); err) return Fail(err);
  return got.Data();
}

std::shared_ptr<BackendClient> NewBackendClientV1AndS2s(std::string address, std::string service_token) {
  return std::make_shared<BackendClient>(std::move(address), std::move(service_token));
}

}  // namespace zc::rest::client
