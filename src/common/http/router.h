// Routing of requests by method and path, with route groups and path parameters.
//
// Patterns are split at "/" into segments: a static text, ":name" (one whole segment, the value
// percent-decoded) or a final "*name" (the rest of the path, one or more segments, possibly
// empty: "/files/*path" matches "/files/" and "/files/a/b" but not "/files"). At each segment a
// static text wins over a parameter, which wins over a wildcard; a branch that dead-ends falls
// back to the next kind. A path that matches a route only for other methods is answered 405 with
// an Allow header; a path that matches nothing is answered 404. HEAD uses the GET route when no
// HEAD route exists (the server sends no body for HEAD).
//
//   zc::http::Router router;
//   router.Use(logging);
//   auto api = router.Group("/api/v1", {auth});
//   api.GET("/users/:id", GetUser);
//   api.GET("/files/*path", GetFile);
//   server.SetHandler(router.AsHandler());
//
// Routes are registered before serving starts; matching is then lock-free and read-only.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/http/http.h"

namespace zc::http {

class Router;

// GET(pattern, h) and its kin for every type with Handle(method, pattern, handler).
template <class Self>
class MethodShortcuts {
 public:
  void GET(std::string_view pattern, Handler h) const { self().Handle("GET", pattern, std::move(h)); }
  void POST(std::string_view pattern, Handler h) const { self().Handle("POST", pattern, std::move(h)); }
  void PUT(std::string_view pattern, Handler h) const { self().Handle("PUT", pattern, std::move(h)); }
  void PATCH(std::string_view pattern, Handler h) const { self().Handle("PATCH", pattern, std::move(h)); }
  void DELETE(std::string_view pattern, Handler h) const { self().Handle("DELETE", pattern, std::move(h)); }
  void HEAD(std::string_view pattern, Handler h) const { self().Handle("HEAD", pattern, std::move(h)); }
  void OPTIONS(std::string_view pattern, Handler h) const { self().Handle("OPTIONS", pattern, std::move(h)); }

 private:
  const Self& self() const { return static_cast<const Self&>(*this); }
};

// Routes under a common prefix with middleware of their own. The middleware a group has when a
// route is added is the middleware that route gets (outer groups' first).
class RouteGroup : public MethodShortcuts<RouteGroup> {
 public:
  RouteGroup Group(std::string_view prefix, std::vector<MiddlewareFunc> middleware = {}) const;
  void Use(MiddlewareFunc m) { middleware_.push_back(std::move(m)); }

  void Handle(std::string_view method, std::string_view pattern, Handler h) const;
  // The nine methods GET, POST, PUT, PATCH, HEAD, OPTIONS, DELETE, CONNECT and TRACE.
  void Any(std::string_view pattern, Handler h) const;

  const std::string& Prefix() const { return prefix_; }

 private:
  friend class Router;
  struct Impl;
  RouteGroup(std::shared_ptr<Impl> impl, std::string prefix, std::vector<MiddlewareFunc> mw)
      : impl_(std::move(impl)), prefix_(std::move(prefix)), middleware_(std::move(mw)) {}
  std::shared_ptr<Impl> impl_;
  std::string prefix_;
  std::vector<MiddlewareFunc> middleware_;
};

// A Router is a handle: copies share the same routes.
class Router : public MethodShortcuts<Router> {
 public:
  Router();

  // Middleware around every request the router serves, 404 and 405 answers included; applied in
  // the order added, to routes added before and after.
  void Use(MiddlewareFunc m);
  RouteGroup Group(std::string_view prefix, std::vector<MiddlewareFunc> middleware = {}) const;

  void Handle(std::string_view method, std::string_view pattern, Handler h) const;
  void Any(std::string_view pattern, Handler h) const;

  // Replaces the 404 and 405 answers (405 gets its Allow header set before the handler runs).
  void SetNotFound(Handler h);
  void SetMethodNotAllowed(Handler h);

  // Routes the request: fills r.params and r.route, then calls the route's handler chain.
  void ServeHTTP(ResponseWriter& w, Request& r) const;
  // A handler that shares this router's routes.
  Handler AsHandler() const;

 private:
  std::shared_ptr<RouteGroup::Impl> impl_;
};

}  // namespace zc::http
