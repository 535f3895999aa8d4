#include "cloud/zarnexrp/server/backend_client.h"

#include <fmt/format.h>

#include "common/httpclient/client.h"
#include "common/json/codec.h"

namespace zc::zrp::server {

namespace {

struct ValidationHolder {
  ZRPValidationResult ResultObject;
};
struct ClaimsHolder {
  CommonClaims ResultObject;
};
struct IntrospectParams {
  std::string Token;
};

}  // namespace
}  // namespace zc::zrp::server

template <>
struct zc::json::Describe<zc::zrp::server::ValidationHolder> {
  static constexpr auto fields = zc::Fields(Field("resultObject", &zc::zrp::server::ValidationHolder::ResultObject));
};
template <>
struct zc::json::Describe<zc::zrp::server::ClaimsHolder> {
  static constexpr auto fields = zc::Fields(Field("resultObject", &zc::zrp::server::ClaimsHolder::ResultObject));
};
template <>
struct zc::json::Describe<zc::zrp::server::IntrospectParams> {
  static constexpr auto fields = zc::Fields(Field("token", &zc::zrp::server::IntrospectParams::Token));
};

namespace zc::zrp::server {

const Error& ErrBackendForbidden() { return httpclient::ErrHTTPForbidden(); }

namespace {

class HTTPBackendClient final : public BackendClient {
 public:
  HTTPBackendClient(std::string address, std::string service_token)
      : address_(std::move(address)),
        service_token_(std::move(service_token)),
        client_(httpclient::ClientOptions{.timeout = std::chrono::seconds(20), .follow_redirects = false}) {}

  Result<ZRPValidationResult> ValidateSignTokenOnDomainConnect(const std::string& request_id,
                                                               const model::DomainInfoMsg& msg) override {
    ZrpDomainToken token;
    if (!msg.SignToken.empty()) {
      token.SignToken = msg.SignToken;
    } else if (!msg.AuthToken.empty()) {
      token.SignToken = msg.AuthToken;
      token.IsJWT = true;
    } else {
      return Fail(NewError("token wasn't set"));
    }
    token.NodeName = model::VMSInfo::GetNodeName(msg.VMSInfo.get());
    httpclient::Request req;
    req.method = "POST";
    req.url = fmt::format("http://{}/zc/v1/zrp/domainLocations", address_);
    req.header.Set("X-ZarnexReroz-DomainId", msg.DomainID);
    req.header.Set("X-Request-Id", request_id);
    req.header.Set("Content-Type", "application/json");
    admit(req);
    req.body = json::Marshal(token);
    ValidationHolder holder;
    if (auto err = httpclient::DoHTTPJsonWithClient(client_, req, &holder); err) return Fail(err);
    if (holder.ResultObject.Key.empty()) return Fail(NewError("empty.connection.key"));
    return holder.ResultObject;
  }

  Result<UserDomainResponse> SendUserDomainsRequest(const std::string& domain_id, const std::string& token,
                                                    const std::string& token_type) override {
    httpclient::Request req;
    req.url = fmt::format("http://{}/zc/v1/zrp/domains/{}", address_, domain_id);
    req.header.Set("X-Token-Type", token_type);
    req.header.Set("Authorization", "Bearer " + token);
    req.header.Set("Content-Type", "application/json");
    admit(req);
    auto resp = httpclient::DoHTTPWithClient(client_, req);
    if (!resp) return Fail(Errorf("failed exec send user domains request with error: {}", resp.error()));
    // A refused token or a user who may not see the domain is the caller's refusal; any other
    // answer that is not a success (the back end's error envelope, its not-found text) is a
    // failure, never an empty grant.
    if (resp->status_code == 401 || resp->status_code == 403) {
      return Fail(Errorf("{}:{}", ErrBackendForbidden(), resp->body));
    }
    if (resp->status_code < 200 || resp->status_code > 299) {
      return Fail(Errorf("{}: status {}: {}", httpclient::ErrHTTPInternalError(), resp->status_code, resp->body));
    }
    UserDomainResponse out;
    if (auto err = json::UnmarshalInto(resp->body, out); err) {
      return Fail(Errorf("failed unmarshal http resp body with error: {}", err));
    }
    return out;
  }

  Result<DomainResponse> SendTokenizeDomainRequest(const std::string& domain_id, const std::string& token,
                                                   const std::string& token_type) override {
    httpclient::Request req;
    req.url = fmt::format("http://{}/zc/v1/zrp/domain/{}", address_, domain_id);
    req.header.Set("Content-Type", "application/json");
    admit(req);
    if (!token.empty()) {
      req.header.Set("Authorization", "Bearer " + token);
      if (!token_type.empty()) req.header.Set("X-Token-Type", token_type);
    }
    DomainResponse out;
    if (auto err = httpclient::DoHTTPJsonWithClient(client_, req, &out); err) return Fail(err);
    return out;
  }

  Result<CommonClaims> GetClaimsAndVerifyAuthToken(const std::string& token) override {
    httpclient::Request req;
    req.method = "POST";
    req.url = fmt::format("http://{}/api/v1/auth/introspect", address_);
    req.header.Set("Content-Type", "application/json");
    admit(req);
    req.body = json::Marshal(IntrospectParams{token});
    ClaimsHolder holder;
    if (auto err = httpclient::DoHTTPJsonWithClient(client_, req, &holder); err) return Fail(err);
    return holder.ResultObject;
  }

 private:
  // The service-to-service routes admit the system's own services by this token.
  void admit(httpclient::Request& req) const {
    if (!service_token_.empty()) req.header.Set("X-Service-Token", service_token_);
  }

  std::string address_;
  std::string service_token_;
  httpclient::Client client_;
};

}  // namespace

BackendClientPtr NewBackendClientV1AndS2s(std::string address, std::string service_token) {
  return std::make_shared<HTTPBackendClient>(std::move(address), std::move(service_token));
}

}  // namespace zc::zrp::server

ZC_JSON_INSTANTIATE(zc::zrp::server::ZrpDomainToken);
ZC_JSON_INSTANTIATE(zc::zrp::server::ValidationHolder);
ZC_JSON_INSTANTIATE(zc::zrp::server::ClaimsHolder);
ZC_JSON_INSTANTIATE(zc::zrp::server::IntrospectParams);
ZC_JSON_INSTANTIATE(zc::zrp::server::UserDomainResponse);
ZC_JSON_INSTANTIATE(zc::zrp::server::DomainResponse);
