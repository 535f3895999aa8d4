// Tracing of HTTP requests: a server middleware that opens a span per incoming request and a
// transport wrapper that opens a client span per outgoing request and passes the trace context
// on. Requests for static files (paths ending in .js, .css, .svg, .png, .ico, .xml, .htc, .cur,
// .swf, .woff, .ttf or .map, case-sensitive) are never traced.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "common/http/http.h"
#include "common/httpclient/client.h"

namespace zc::tracing {

// True when the path ends with one of the static-file endings.
bool IsStaticPath(std::string_view path);

// The span name of a traced incoming request: "OTelMiddleware:" and the URL path.
std::string ServerSpanName(std::string_view path);
// The span name of a traced outgoing request: "OTelHTTPTransport:<name>:<URL path>".
std::string ClientSpanName(std::string_view name, std::string_view path);

// Extracts the incoming trace context, runs the request inside a server span (attribute
// "http.server_name" = service_name) and records the answer's status.
http::MiddlewareFunc BaseOTelMiddleware(std::string service_name);

// A transport that sends traced requests inside a client span (a child of the span in the
// request's context) with the trace context in their headers. A null base means the default
// transport.
std::shared_ptr<httpclient::Transport> BaseOTelHTTPTransportWrapper(std::string name,
                                                                   std::shared_ptr<httpclient::Transport> base);

}  // namespace zc::tracing
