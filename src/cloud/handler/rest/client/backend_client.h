// The back end's one client of its own version-1 and service-to-service APIs, over plain HTTP to
// "host:port": the tunnel server checks connecting sites, a user's domains and tokens through it,
// the configuration sync service domain and user tokens and a user's domain permissions, and
// callers that need them the basic data of domains. 20 s per request, redirects answered as
// they are; every request carries X-Service-Token when a service token
// (ZARNEXCLOUD_INTERNAL_API_TOKEN) is given.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "cloud/configsync/service/service.h"
#include "cloud/model/domain.h"
#include "cloud/zarnexrp/server/backend_client.h"
#include "common/context.h"
#include "common/error.h"
#include "common/httpclient/client.h"

namespace zc::rest::client {

class BackendClient final : public zrp::server::BackendClient, public configsync::service::BackendClient {
 public:
  BackendClient(std::string address, std::string service_token);

  // ---- the tunnel server's ----
  Result<zrp::server::ZRPValidationResult> ValidateSignTokenOnDomainConnect(const std::string& request_id,
                                                                            const model::DomainInfoMsg& msg) override;
  Result<zrp::server::UserDomainResponse> SendUserDomainsRequest(const std::string& domain_id, const std::string& token,
                                                                 const std::string& token_type) override;
  Result<zrp::server::DomainResponse> SendTokenizeDomainRequest(const std::string& domain_id, const std::string& token,
                                                                const std::string& token_type) override;
  Result<zrp::server::CommonClaims> GetClaimsAndVerifyAuthToken(const std::string& token) override;

  // ---- the configuration sync service's ----
  Result<configsync::service::IntrospectResult> AuthDomain(const std::string& token) override;
  Result<configsync::service::UserAccessControlData> AuthUser(const std::string& token) override;
  Result<std::vector<configsync::service::DomainWithPermissions>> GetDomainsWithPermissions(const Context& ctx,
                                                                                            int64_t user_id) override;

  // ---- basic data of domains ----
  // Id and name of every live domain but the service domain (GET /zc/v1/domains; "type" is
  // left empty).
  Result<std::vector<model::BasicDomainData>> ListAllDomainsBasicData(const Context& ctx);
  // Id, name and type of one live domain (GET /zc/v1/domains/<id>).
  Result<model::BasicDomainData> GetDomainBasicDataByID(const Context& ctx, int64_t domain_id);

 private:
  // The service-to-service routes admit the system's own services by this token.
  void admit(httpclient::Request& req) const;
  Result<httpclient::Response> postToken(std::string_view path, const std::string& token) const;

  std::string address_;
  std::string service_token_;
  httpclient::Client client_;
};

std::shared_ptr<BackendClient> NewBackendClientV1AndS2s(std::string address, std::string service_token = "");

}  // namespace zc::rest::client
