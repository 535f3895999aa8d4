// zarnexdata's client of its own analytics back end (/api/v1/zd-backend), generated from the back
// end's document (data/backend/rest/swagger.yaml): the root holds one service per group of
// operations, all over one generated client and so one HTTP client and one set of request
// editors. Each operation builds and sends its request and returns the answer whatever its
// status; backend::rest::Parse<Operation>Response reads it, and ResultName names it as the operation's
// result ("getAuthClaimsUnauthorized"). The caller's cloud token goes with an operation as a
// request editor (Bearer): the client adds no credentials of its own.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/httpclient/client.h"
#include "data/backend/rest/api_client.h"

namespace zc::data::client {

// Where the back end is reached when nothing else is said.
inline constexpr std::string_view kBackendDefaultServer = "http://localhost:8080/api/v1/zd-backend";
// The limit of one exchange when no HTTP client of its own is given.
inline constexpr std::chrono::seconds kBackendDefaultTimeout{30};

class ZarnexDataBackend {
 public:
  // server: the back end's base URL ("http://host:port/api/v1/zd-backend"); options as for the
  // generated client (an HTTP client of one's own, request editors). Error: "parse back end url: %w".
  static Result<std::shared_ptr<ZarnexDataBackend>> New(std::string_view server = kBackendDefaultServer,
                                                        std::vector<openapi::ClientOption> options = {});

  // Replaces the client of every group, in field order.
  void SetTransport(std::shared_ptr<const backend::rest::Client> transport);

  backend::rest::CommonService Common;          // service, version, metrics and description routes
  backend::rest::DashboardsService Dashboards;  // dashboards, their sharing, the catalogue, parking templates
  backend::rest::DomainsService Domains;        // the cameras of the caller's domains
  backend::rest::MonitoringService Monitoring;  // monitoring pages
  backend::rest::PrivateService Private;        // the claims of a cloud token or user, for the other services
  backend::rest::ReportsService Reports;        // reports and the users' reports
  backend::rest::UsersService Users;            // the caller, share tokens
  backend::rest::WidgetsService Widgets;        // widgets
  std::shared_ptr<const backend::rest::Client> Transport;

 private:
  explicit ZarnexDataBackend(std::shared_ptr<const backend::rest::Client> transport);
};

// The caller's cloud token, as the back end's routes take it ("Authorization: Bearer <token>").
openapi::RequestEditorFn Bearer(std::string token);

// The name of an operation's result for a status: the operation id in lower camel case and the
// status ("getAuthClaims", 401: "getAuthClaimsUnauthorized"; 200 "OK", 201 "Created", 204
// "NoContent", 400 "BadRequest", 403 "Forbidden", 404 "NotFound", 422 "UnprocessableEntity", 500
// "InternalServerError"; another status: "Status<n>").
std::string ResultName(std::string_view operation_id, int status);

}  // namespace zc::data::client
