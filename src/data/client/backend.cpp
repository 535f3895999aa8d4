#include "data/client/backend.h"

#include <cctype>

#include <fmt/format.h>

namespace zc::data::client {

ZarnexDataBackend::ZarnexDataBackend(std::shared_ptr<const backend::rest::Client> transport)
    : Common(transport),
      Dashboards(transport),
      Domains(transport),
      Monitoring(transport),
      Private(transport),
      Reports(transport),
      Users(transport),
      Widgets(transport),
      Transport(std::move(transport)) {}

Result<std::shared_ptr<ZarnexDataBackend>> ZarnexDataBackend::New(std::string_view server,
                                                                  std::vector<openapi::ClientOption> options) {
  // The default limit comes first: an HTTP client among the options replaces it.
  options.insert(options.begin(), openapi::WithHTTPClient(std::make_shared<const httpclient::Client>(
                                      httpclient::ClientOptions{.timeout = kBackendDefaultTimeout, .follow_redirects = false})));
  auto c = backend::rest::Client::New(std::string(server), options);
  if (!c) return Fail(Errorf("parse back end url: {}", c.error()));
  return std::shared_ptr<ZarnexDataBackend>(new ZarnexDataBackend(std::move(*c)));
}

void ZarnexDataBackend::SetTransport(std::shared_ptr<const backend::rest::Client> transport) {
  Transport = transport;
  Common.SetTransport(transport);
  Dashboards.SetTransport(transport);
  Domains.SetTransport(transport);
  Monitoring.SetTransport(transport);
  Private.SetTransport(transport);
  Reports.SetTransport(transport);
  Users.SetTransport(transport);
  Widgets.SetTransport(transport);
}

openapi::RequestEditorFn Bearer(std::string token) {
  return [token = std::move(token)](const Context&, httpclient::Request& r) {
    r.header.Set("Authorization", "Bearer " + token);
    return Error();
  };
}

std::string ResultName(std::string_view operation_id, int status) {
  std::string name(operation_id);
  if (!name.empty()) name[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[0])));
  switch (status) {
    case 200: return name + "OK";
    case 201: return name + "Created";
    case 204: return name + "NoContent";
    case 400: return name + "BadRequest";
    case 401: return name + "Unauthorized";
    case 403: return name + "Forbidden";
    case 404: return name + "NotFound";
    case 422: return name + "UnprocessableEntity";
    case 500: return name + "InternalServerError";
    default: return fmt::format("{}Status{}", name, status);
  }
}

}  // namespace zc::data::client
