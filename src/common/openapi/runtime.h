// What the code generated from an API document (cmake/openapi, `zc_openapi`) stands on: the
// request context handed to handler methods, response objects, the route table's entries and the
// registration options. Light on purpose: generated headers include it; the binding routines
// live in "common/openapi/bind.h", which only generated .cpp files include.
//
// One API surface = one document = one generated namespace with:
//   - records of the document's schemas, each with its JSON form (common/json/record.h) and, when
//     its fields carry rules, its validation table (common/validator/rules.h);
//   - per operation X: XParams (query and header parameters), the body record, XRequestObject,
//     the response objects X<status>JSONResponse / X<status>Response / X<status><Type>Response;
//   - StrictServerInterface: one virtual method per operation; every method not overridden
//     answers through NotImplemented (501);
//   - AuthMiddleWares: one method per security scheme of the document;
//   - RegisterHandlersWithOptions: mounts every route with its scheme check in front;
//   - Routes(): the route table; Spec(): the embedded document.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/http/http.h"

namespace zc::openapi {

// The rules of the generated frame follow the document's form: an OpenAPI 3 document gets the
// frame of API version 3 (400 {"msg"} binding answers, the first value of a query parameter),
// a Swagger 2.0 document the frame of the Swagger services (422 {"code","message"} answers, the
// last value of a repeated parameter, content-type checks).
enum class Flavor { kOpenAPI3, kSwagger2 };

// One entry of the route table.
struct RouteInfo {
  std::string_view method;        // "GET"
  std::string_view path;          // as the document writes it: "/domains/{domainId}"
  std::string_view router_path;   // as the router takes it: "/domains/:domainId"
  std::string_view operation_id;  // the document's operationId
  std::string_view name;          // the operation's name in code (operationId, first letter upper case)
  // Security requirements: each inner list is one alternative (all its schemes must pass); an
  // empty outer list means the route has no scheme.
  std::vector<std::vector<std::string_view>> security;

  // The scheme of a route with one single-scheme requirement; empty for a route without one.
  std::string_view Scheme() const { return security.empty() || security.front().empty() ? "" : security.front().front(); }
};

// What a handler method gets besides its request object: the HTTP request (headers, the request
// context with the values that the scheme check stored) and the response writer.
struct RequestContext {
  http::ResponseWriter& writer;
  http::Request& request;
  // Swagger frames: the media type chosen for the answer from the operation's produced types and
  // the request's Accept header (an error answer of a download takes this form too).
  std::string_view produced = {};

  const zc::Context& Context() const { return request.ctx; }
};

// An answer of an operation: it writes status, headers and body. Every response object answers
// every operation.
class ResponseObject {
 public:
  virtual ~ResponseObject() = default;
  virtual Error WriteResponse(http::ResponseWriter& w) const = 0;
};
using Response = std::unique_ptr<ResponseObject>;

// A response object made of a function (for answers written by code outside the generated
// types, such as a surface's error record).
class FuncResponse final : public ResponseObject {
 public:
  explicit FuncResponse(std::function<Error(http::ResponseWriter&)> fn) : fn_(std::move(fn)) {}
  Error WriteResponse(http::ResponseWriter& w) const override { return fn_(w); }

 private:
  std::function<Error(http::ResponseWriter&)> fn_;
};

// The body of an answer of a media type other than JSON: the bytes at hand, or a function that
// writes them (streamed from storage) and returns the error of the copy.
struct Body {
  std::string data;
  std::function<Error(http::ResponseWriter&)> stream;
};

// Writers used by the generated response objects.
// Content-Type "application/json", the status, the JSON text and, when newline, a line feed.
Error WriteJSON(http::ResponseWriter& w, int status, std::string_view json, bool newline = true);
// Content-Type (when not empty), Content-Length (when length is not 0), the status, the body.
Error WriteBody(http::ResponseWriter& w, int status, std::string_view content_type, int64_t length,
                const Body& body);
// The status alone.
Error WriteStatus(http::ResponseWriter& w, int status);
// JSON written by the Swagger services keeps <, > and & as they are: undoes the escapes
// \u003c, \u003e and \u0026 that the JSON writer puts in strings.
std::string NoHTMLEscape(std::string json);

// A multipart request body: the request itself, read by the handler (no copy is made).
struct Multipart {
  const http::Request* request = nullptr;
};

// A raw request body (a file, a part of a file): the bytes the server read, or on a route that
// takes its body as a stream, the stream (Reader serves both).
struct RawBody {
  const http::Request* request = nullptr;
  std::string_view Data() const { return request ? std::string_view(request->body) : std::string_view(); }
  io::Reader& Reader() const { return request ? request->BodyReader() : empty_; }

 private:
  mutable io::ViewReader empty_{std::string_view()};
};

// Answers a parameter that could not be bound (the text and the status).
using ErrorHandler = std::function<void(http::ResponseWriter&, http::Request&, const Error&, int status)>;
// Answers a request whose body is longer than its route takes (RegisterOptions::over_limit).
using OverLimitHandler = std::function<void(http::ResponseWriter&, http::Request&, size_t limit)>;

// The default of an OpenAPI 3 surface: the status and {"msg": text}.
void DefaultErrorHandler(http::ResponseWriter& w, http::Request& r, const Error& err, int status);
// The status and {"msg": text}.
void WriteMessage(http::ResponseWriter& w, int status, std::string_view text);

// Where the routes go.
struct RegisterOptions {
  // Prefixed to every route's path ("/api/v3/zc-backend").
  std::string base_url;
  // Run in front of every operation after binding, in order.
  std::vector<http::MiddlewareFunc> middlewares;
  // Answers binding failures; DefaultErrorHandler when empty.
  ErrorHandler error_handler;
  // Applied to each finished route handler before it is registered (e.g. a check every route of
  // the service shares).
  std::function<http::Handler(http::Handler)> wrap_route;
  // Every route may wait (its handlers call services): the server runs it as a fiber. An
  // operation marked `x-zc-inline: true` in the document answers from memory and stays inline.
  bool blocking = false;
  // Answers a body longer than its route takes, in the surface's own error form: set, every route
  // that takes its body whole leaves such a body unread and this answers it, before any other step
  // of the route (its scheme check included); `limit` is the operation's x-zc-max-body-bytes, 0
  // when the server's limit applies. Empty: the server answers 413 in plain text. An operation
  // marked `x-zc-answers-over-limit` answers in its handler all the same.
  OverLimitHandler over_limit;
};

// A function that registers one route: method, path in router form, handler.
using RouteSink = std::function<void(std::string_view method, std::string_view path, http::RouteHandler h)>;

}  // namespace zc::openapi
