// The federation proxy: a central Prometheus scrapes a VMS node's metrics through the back end,
// which forwards the request through one of the node's tunnel connections.
#include <charconv>
#include <memory>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "cloud/errors/apperror.h"
#include "cloud/handler/s2s/handler.h"
#include "cloud/handler/shared/convert.h"
#include "cloud/model/connection.h"
#include "cloud/model/zccontext/zccontext.h"
#include "cloud/service/zrp/service.h"
#include "cloud/zarnexrp/util/streamproxy.h"
#include "common/http/admission.h"
#include "common/netconn/netconn.h"

namespace zc::s2s {

namespace {

// A connection to "host:port".
Result<netconn::ConnPtr> DialAddr(const std::string& addr) {
  const size_t colon = addr.rfind(':');
  int port = 0;
  if (colon == std::string::npos ||
      std::from_chars(addr.data() + colon + 1, addr.data() + addr.size(), port).ec != std::errc() || port <= 0) {
    return Fail(Errorf("bad tunnel server address {}", addr));
  }
  std::string host = addr.substr(0, colon);
  if (host.size() > 1 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  auto c = netconn::DialTCP(host, port);
  if (!c) return Fail(c.error());
  return netconn::ConnPtr(*c);
}

}  // namespace

// The node's answer comes back as the site sends it; a tunnel server that cannot be reached, or
// an exchange that breaks, answers 502 with no body.
zc::openapi::Response Handler::FederatePrometheus(zc::openapi::RequestContext& rc,
                                                  api::FederatePrometheusRequestObject request) {
  if (!d_.Tunnel) return NotImplemented(rc, "FederatePrometheus");
  auto& c = shared::ConvertContext(rc.writer, rc.request, d_.Logger);
  if (request.NodeName.empty()) {
    c.ResponseJSONError(
        apperror::NewValidationError("error.param.nodeName.not.set", "error.param.nodeName.not.set").Err(), true);
    return shared::Written();
  }
  auto ctx = c.ToAppContext();
  auto nodes = d_.Tunnel->ListZrpDomainConnectionsGroupByNodes(*ctx, request.DomainId);
  if (!nodes) {
    if (Is(nodes.error(), model::ErrDomainNotConnected())) {
      c.ResponseJSONError(
          apperror::NewNotFoundError("error.domain.has.not.domainNodesConns", "error domain has no domainNodesConns").Err(),
          true);
    } else {
      c.ResponseJSONError(nodes.error());
    }
    return shared::Written();
  }
  auto conn = nodes->GetRandomConn(request.NodeName);
  if (!conn || !*conn) {
    c.ResponseJSONError(
        apperror::NewNotFoundError("error.node.has.not.domainNodesConns", "error node has no domainNodesConns").Err(), true);
    return shared::Written();
  }

  const std::string addr = (*conn)->ZRPInstanceS2SAddress;
  const std::string key = (*conn)->ConnKey;
  const std::string path = fmt::format("/{}/{}/prometheus/federate", (*conn)->NameZrpServer, key);
  const std::string requestID = ctx->GetXRequestID();
  zrp::util::ReverseProxy proxy{
      .transport = std::make_shared<zrp::util::StreamTransport>([addr] { return DialAddr(addr); }, 0),
      .director =
          [&](zrp::util::OutRequest& out, const http::Request&) {
            out.path = path;
            // The back end's own door secret never travels on to a site. The request reaches the
            // tunnel server as the back end's own call, which its internal port admits by address
            // only when it carries no forwarding headers.
            out.header.Del(http::kServiceTokenHeader);
            out.header.Del("X-Forwarded-For");
            out.header.Del("X-Real-Ip");
            out.omit_forwarded_for = true;
            out.header.Add("X-Reroz-Connkey", key);
            out.header.Add("X-Request-Id", requestID);
          },
      .modify_response = nullptr,
      .error_handler =
          [&](http::ResponseWriter& w, const http::Request&, const Error& err) {
            c.Log().WithError(err).WithField("connKey", key).Error("failed proxy prometheus federation request");
            w.WriteHeader(http::StatusBadGateway);
          }};
  proxy.ServeHTTP(rc.writer, rc.request);
  return shared::Written();
}

}  // namespace zc::s2s
