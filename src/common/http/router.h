// Routing of requests by method and path, with route groups and path parameters.
//
// Patterns are split at "/" into segments: a static text, ":name" (one whole segment, the value
// percent-decoded) or a final "*name" (the rest of the path, one or more segments, possibly
// empty: "/files/*path" matches "/files/" and "/files/a/b" but not "/files"). At each segment a
// static text wins over a parameter, which wins over a wildcard; a branch that dead-ends falls
// back to the next kind. A path that matches a route only for other methods is answered 405 with
// an Allow header; a path that matches nothing is answered 404; neither reads the request's body
// (the connection closes after the answer when one was announced). HEAD uses the GET route when no
// HEAD route exists (the server sends no body for HEAD).
//
// The route is found first; then its chain runs: the router's middleware, the groups'
// middleware, the handler. So middleware sees r.route and r.params, and the server knows before
// any of it runs where the chain runs (RouteHandler): inline on the connection's event loop, as
// a fiber on that loop (blocking), or on the handler pool (threaded).
//
//   zc::http::Router router;
//   router.Use(logging);
//   router.GET("/about", About);                            // inline
//   auto api = router.BlockingGroup("/api/v1", {auth});     // every route here may block
//   api.GET("/users/:id", GetUser);
//   auto pub = router.Group("/pub");
//   pub.GET("/users/:id/photo", http::Blocking(GetPhoto));  // one blocking route
//   auto files = router.ThreadedGroup("/files");            // large files: the handler pool
//   zc::http::Server server(router, {.addr = ":8000"});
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
  void GET(std::string_view pattern, RouteHandler h) const { self().Handle("GET", pattern, std::move(h)); }
  void POST(std::string_view pattern, RouteHandler h) const { self().Handle("POST", pattern, std::move(h)); }
  void PUT(std::string_view pattern, RouteHandler h) const { self().Handle("PUT", pattern, std::move(h)); }
  void PATCH(std::string_view pattern, RouteHandler h) const { self().Handle("PATCH", pattern, std::move(h)); }
  void DELETE(std::string_view pattern, RouteHandler h) const { self().Handle("DELETE", pattern, std::move(h)); }
  void HEAD(std::string_view pattern, RouteHandler h) const { self().Handle("HEAD", pattern, std::move(h)); }
  void OPTIONS(std::string_view pattern, RouteHandler h) const { self().Handle("OPTIONS", pattern, std::move(h)); }

 private:
  const Self& self() const { return static_cast<const Self&>(*this); }
};

// Routes under a common prefix with middleware of their own. The middleware a group has when a
// route is added is the middleware that route gets (outer groups' first). Routes of a blocking
// group are blocking whether or not their handler is marked; subgroups of a blocking group are
// blocking. The same holds for threaded and streamed groups.
class RouteGroup : public MethodShortcuts<RouteGroup> {
 public:
  RouteGroup Group(std::string_view prefix, std::vector<MiddlewareFunc> middleware = {}) const;
  // A subgroup whose every route is blocking.
  RouteGroup BlockingGroup(std::string_view prefix, std::vector<MiddlewareFunc> middleware = {}) const;
  // This group (same prefix and middleware) with every route added through it blocking.
  RouteGroup AsBlocking() const;
  // A subgroup, and this group, whose every route runs on the handler pool (Threaded).
  RouteGroup ThreadedGroup(std::string_view prefix, std::vector<MiddlewareFunc> middleware = {}) const;
  RouteGroup AsThreaded() const;
  // This group with every route added through it taking its request body as a stream
  // (StreamedBody, on the handler pool); subgroups made from it do the same.
  RouteGroup AsStreamed() const;
  void Use(MiddlewareFunc m) { middleware_.push_back(std::move(m)); }

  void Handle(std::string_view method, std::string_view pattern, RouteHandler h) const;
  // The nine methods GET, POST, PUT, PATCH, HEAD, OPTIONS, DELETE, CONNECT and TRACE.
  void Any(std::string_view pattern, RouteHandler h) const;

  const std::string& Prefix() const { return prefix_; }
  bool IsBlocking() const { return blocking_; }
  bool IsThreaded() const { return threaded_; }
  bool IsStreamed() const { return streamed_; }

 private:
  friend class Router;
  struct Impl;
  RouteGroup(std::shared_ptr<Impl> impl, std::string prefix, std::vector<MiddlewareFunc> mw, bool blocking)
      : impl_(std::move(impl)), prefix_(std::move(prefix)), middleware_(std::move(mw)), blocking_(blocking) {}
  std::shared_ptr<Impl> impl_;
  std::string prefix_;
  std::vector<MiddlewareFunc> middleware_;
  bool blocking_ = false;
  bool threaded_ = false;
  bool streamed_ = false;
};

// A Router is a handle: copies share the same routes.
class Router : public MethodShortcuts<Router> {
 public:
  Router();

  // Middleware around every request the router serves, 404 and 405 answers included; applied in
  // the order added, to routes added before and after.
  void Use(MiddlewareFunc m);
  RouteGroup Group(std::string_view prefix, std::vector<MiddlewareFunc> middleware = {}) const;
  // A group whose every route is blocking.
  RouteGroup BlockingGroup(std::string_view prefix, std::vector<MiddlewareFunc> middleware = {}) const;
  // A group whose every route runs on the handler pool.
  RouteGroup ThreadedGroup(std::string_view prefix, std::vector<MiddlewareFunc> middleware = {}) const;

  void Handle(std::string_view method, std::string_view pattern, RouteHandler h) const;
  void Any(std::string_view pattern, RouteHandler h) const;

  // Replaces the 404 and 405 answers (405 gets its Allow header set before the handler runs).
  // They run inline unless marked blocking. Like the router's own, they are answered without the
  // request's body (it is withheld: RouteHandler::head_check), unless the handler takes it as a
  // stream (StreamedBody) or has a head check of its own.
  void SetNotFound(RouteHandler h);
  void SetMethodNotAllowed(RouteHandler h);

  // Finds the route of the request, fills r.params and r.route, and returns its whole chain (the
  // router's middleware around the route's) with whether it may block. The reference stays valid
  // while the router lives and no route is added.
  const RouteHandler& Route(Request& r) const;

  // Routes the request and calls the chain on this thread.
  void ServeHTTP(ResponseWriter& w, Request& r) const;
  // A handler that shares this router's routes (the chain runs where the handler is called).
  Handler AsHandler() const;

 private:
  std::shared_ptr<RouteGroup::Impl> impl_;
};

}  // namespace zc::http
