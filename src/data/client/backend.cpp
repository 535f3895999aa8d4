/*
 * Builds the client of the analytics back end and wires one transport and one format registry into
 * the root and its groups. The configuration overload turns host, path and schemes into a URL and
 * hands it to the URL overload, which makes the raw client and passes it to the transport
 * overload, where the groups are created. Errors can arise only on the way to the raw client;
 * joining the groups cannot return one. SetTransport later swaps the shared transport everywhere
 * at once.
 */
#include "data/client/backend.h"

#include <algorithm>

#include "data/client/operation.h"

namespace zc::data::client {

TransportConfig DefaultTransportConfig() { return {"localhost:8080", "/api/v1/zd-backend", {"http"}}; }

std::shared_ptr<ZarnexDataBackend> ZarnexDataBackend::New(TransportPtr transport, FormatsPtr formats) {
  // The default is put in before the first group is made, so that the groups all get the same
  // registry and none sees null.
  if (!formats) formats = openapi::DefaultFormats();
  auto b = std::make_shared<ZarnexDataBackend>();
  b->Common = backend_groups::common::New(transport, formats);
  b->Dashboards = backend_groups::dashboards::New(transport, formats);
  b->Domains = backend_groups::domains::New(transport, formats);
  b->Monitoring = backend_groups::monitoring::New(transport, formats);
  b->Private = backend_groups::private_::New(transport, formats);
  b->Reports = backend_groups::reports::New(transport, formats);
  b->Users = backend_groups::users::New(transport, formats);
  b->Widgets = backend_groups::widgets::New(transport, formats);
  // Moved only here, after the last group has taken it: an earlier move would hand the remaining
  // groups a null transport.
  b->Transport = std::move(transport);
  return b;
}

Result<std::shared_ptr<ZarnexDataBackend>> ZarnexDataBackend::New(std::string_view server,
                                                                  std::vector<openapi::ClientOption> options,
                                                                  FormatsPtr formats) {
  // Redirects are answers of their own; each call's limit is its parameters' timeout.
  options.insert(options.begin(), openapi::WithHTTPClient(std::make_shared<const httpclient::Client>(
                                      httpclient::ClientOptions{.follow_redirects = false})));
  // An answer longer than the bound fails before it fills the memory.
  options.insert(options.begin() + 1, openapi::WithRequestEditorFn(ReplyBound(kMaxReplyBytes)));
  auto c = backend::rest::Client::New(std::string(server), options);
  if (!c) return Fail(Errorf("parse back end url: {}", c.error()));
  return New(std::move(*c), std::move(formats));
}

Result<std::shared_ptr<ZarnexDataBackend>> ZarnexDataBackend::NewHTTPClientWithConfig(FormatsPtr formats,
                                                                                      const TransportConfig* config) {
  const TransportConfig cfg = config != nullptr ? *config : DefaultTransportConfig();
  std::string scheme = cfg.Schemes.empty() ? "http" : cfg.Schemes.front();
  // A lone scheme is taken as it stands. {"http", "https"} gives "https", while {"http", "ws"}
  // keeps "http".
  if (cfg.Schemes.size() > 1 && std::find(cfg.Schemes.begin(), cfg.Schemes.end(), "https") != cfg.Schemes.end()) {
    scheme = "https";
  }
  std::string base = cfg.BasePath;
  // An empty base path becomes "/" too, so the host is always followed by a slash.
  if (!base.starts_with('/')) base.insert(base.begin(), '/');
  return New(scheme + "://" + cfg.Host + base, {}, std::move(formats));
}

void ZarnexDataBackend::SetTransport(TransportPtr transport) {
  Transport = transport;
  Common->SetTransport(transport);
  Dashboards->SetTransport(transport);
  Domains->SetTransport(transport);
  Monitoring->SetTransport(transport);
  Private->SetTransport(transport);
  Reports->SetTransport(transport);
  Users->SetTransport(transport);
  Widgets->SetTransport(transport);
}

openapi::RequestEditorFn Bearer(std::string token) {
  // The editor owns its copy of the token and may outlive the caller's string.
  return [token = std::move(token)](const Context&, httpclient::Request& r) {
    r.header.Set("Authorization", "Bearer " + token);
    return Error();
  };
}

}  // namespace zc::data::client
