#include "cloud/zarnexrp/server/backend_client.h"

#include "cloud/handler/rest/client/backend_client.h"
#include "common/httpclient/client.h"

namespace zc::zrp::server {

const Error& ErrBackendForbidden() { return httpclient::ErrHTTPForbidden(); }
const Error& ErrBackendDomainNotFound() { return httpclient::ErrHTTPEntityNotFound(); }

BackendClientPtr NewBackendClientV1AndS2s(std::string address, std::string service_token) {
  // The back end's one client of its own API.
  return rest::client::NewBackendClientV1AndS2s(std::move(address), std::move(service_token));
}

}  // namespace zc::zrp::server
