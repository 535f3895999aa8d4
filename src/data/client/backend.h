// zarnexdata's client of its own analytics back end (/api/v1/zd-backend), generated from the back
// end's document (data/backend/rest/swagger.yaml): the root holds one group of typed operations
// per tag of the document, all over one transport (the generated raw client: base URL, HTTP
// client, request editors) and one format registry.
//
// Each operation takes its parameters record (null: every parameter absent, 30 s limit), the
// caller's credentials where its route takes them (Bearer), and options, and returns its success
// result or an error (common/openapi/results.h): a declared error status is the error value
// itself, so zc::As<groups::private_::GetAuthClaimsUnauthorized>(err) finds it with its payload;
// another status is a zc::openapi::APIError. Records travel as the client's own copy of the back
// end's records (backend::rest::models), which the caller may Validate.
//
//   auto be = ZarnexDataBackend::New("http://127.0.0.1:8701/api/v1/zd-backend");
//   rest::groups::users::GetUserInfoParams p;
//   auto me = (*be)->Users->GetUserInfo(&p, Bearer(token));   // Result<GetUserInfoOK>
//
// The client adds no credentials of its own. An answer over kMaxReplyBytes (data/client/operation.h)
// fails with "response body over <n> bytes".
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/httpclient/client.h"
#include "data/backend/rest/api_groups.h"

namespace zc::data::client {

namespace backend_groups = ::zc::data::backend::rest::groups;

// Where the back end is reached when nothing else is said (host, base path, scheme).
struct TransportConfig {
  std::string Host;
  std::string BasePath;
  std::vector<std::string> Schemes;
};
TransportConfig DefaultTransportConfig();  // "localhost:8080", "/api/v1/zd-backend", ["http"]
inline constexpr std::string_view kBackendDefaultServer = "http://localhost:8080/api/v1/zd-backend";

class ZarnexDataBackend {
 public:
  using TransportPtr = std::shared_ptr<const backend::rest::Client>;
  using FormatsPtr = std::shared_ptr<const openapi::Formats>;

  // Every group over the transport, with the registry (the default one when absent).
  static std::shared_ptr<ZarnexDataBackend> New(TransportPtr transport, FormatsPtr formats = nullptr);
  // The transport of a base URL ("http://host:port/api/v1/zd-backend"); options as for the
  // generated client (an HTTP client of one's own, request editors). Error: "parse back end url: %w".
  static Result<std::shared_ptr<ZarnexDataBackend>> New(std::string_view server = kBackendDefaultServer,
                                                        std::vector<openapi::ClientOption> options = {},
                                                        FormatsPtr formats = nullptr);
  // The transport of a configuration (DefaultTransportConfig when absent): its host, its base
  // path with a "/" put in front when it lacks one, and its scheme ("https" among two or more
  // wins, else the first; "http" when none).
  static Result<std::shared_ptr<ZarnexDataBackend>> NewHTTPClientWithConfig(FormatsPtr formats,
                                                                            const TransportConfig* config = nullptr);
  static Result<std::shared_ptr<ZarnexDataBackend>> NewHTTPClient(FormatsPtr formats = nullptr) {
    return NewHTTPClientWithConfig(std::move(formats));
  }

  // Replaces the transport, then that of every group, in field order.
  void SetTransport(TransportPtr transport);

  std::shared_ptr<backend_groups::common::ClientService> Common;          // service, version, metrics, description
  std::shared_ptr<backend_groups::dashboards::ClientService> Dashboards;  // dashboards, sharing, catalogue, parking templates
  std::shared_ptr<backend_groups::domains::ClientService> Domains;        // the cameras of a domain
  std::shared_ptr<backend_groups::monitoring::ClientService> Monitoring;  // monitoring pages
  std::shared_ptr<backend_groups::private_::ClientService> Private;       // the claims of a cloud token or user
  std::shared_ptr<backend_groups::reports::ClientService> Reports;        // reports and the users' reports
  std::shared_ptr<backend_groups::users::ClientService> Users;            // the caller, share tokens
  std::shared_ptr<backend_groups::widgets::ClientService> Widgets;        // widgets
  TransportPtr Transport;
};

// The caller's cloud token, as the back end's routes take it ("Authorization: Bearer <token>").
openapi::RequestEditorFn Bearer(std::string token);

}  // namespace zc::data::client
