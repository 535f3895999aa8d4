/*
 * Keeps the routes in a tree of path segments and picks the handler chain for a request. Add walks
 * a pattern's segments, makes the nodes it lacks and stores the route with the middleware already
 * wrapped around it; Find splits and decodes the request's path, searches the tree and fills in
 * the request's route and parameters. A Router and the groups made from it share one Impl, so they
 * register into the same tree. Registration takes the mutex but Find does not, so routes,
 * middleware and the 404/405 answers have to be in place before requests are served.
 */
#include "common/http/router.h"

#include <algorithm>
#include <functional>
#include <mutex>
#include <unordered_map>

#include <boost/container/small_vector.hpp>

#include "common/http/match.h"

namespace zc::http {

namespace {

// inner is kept beside chain so that a rebuild can start from it; wrapping chain once more would
// run the router's middleware twice.
struct Route {
  std::string pattern;
  std::vector<std::string> param_names;  // in path order; the wildcard's name last
  RouteHandler inner;                    // the groups' middleware around the handler
  RouteHandler chain;                    // the router's middleware around inner
};

// Lookup of static children by a segment without copying it.
struct TextHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// One position in the tree. A parameter node holds no name: "/a/:id" and "/a/:key/x" go through
// the same param node, and each route brings its own param_names. A node without methods is only a
// passage to its children and ends no path.
struct Node {
  std::unordered_map<std::string, std::unique_ptr<Node>, TextHash, std::equal_to<>> statics;
  std::unique_ptr<Node> param;
  std::unique_ptr<Node> wildcard;  // a leaf: matches the rest of the path
  std::vector<std::pair<std::string, Route>> methods;  // method -> route, in registration order
  RouteHandler not_allowed;  // the 405 chain with this node's Allow header

  const Route* Find(std::string_view method) const {
    for (const auto& [m, r] : methods) {
      if (m == method) return &r;
    }
    return nullptr;
  }
};

// "/a/b" -> {"a", "b"}; "/" -> {""}; "/a/" -> {"a", ""}.
std::vector<std::string_view> SplitPattern(std::string_view path) {
  std::vector<std::string_view> out;
  if (path.empty() || path.front() != '/') return out;
  path.remove_prefix(1);
  for (;;) {
    size_t slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

// Joins with one slash where the two parts meet: "/api/" and "/x" give "/api/x", as do "/api" and
// "x". An empty pattern leaves the prefix as it is, a pattern "/" keeps its slash ("/api/"), and
// two empty parts give "/".
std::string JoinPath(std::string_view prefix, std::string_view pattern) {
  std::string out(prefix);
  while (!out.empty() && out.back() == '/' && !pattern.empty() && pattern.front() == '/') out.pop_back();
  if (!pattern.empty() && pattern.front() != '/' && (out.empty() || out.back() != '/')) out += '/';
  out += pattern;
  if (out.empty()) out = "/";
  return out;
}

using Segments = boost::container::small_vector<std::string_view, 16>;

// A matched parameter: a segment, or for the wildcard the index of its first segment.
struct Value {
  std::string_view text;
  int rest_from = -1;
};
using MatchValues = boost::container::small_vector<Value, 8>;

// A null node means nothing was found. The texts in values are views into the request's path or
// Find's decoded buffer, so a Match must not outlive that call.
struct Match {
  const Node* node = nullptr;
  MatchValues values;
};

// Depth-first search in the order static, parameter, wildcard. Returns the first node that ends
// the path and has a route for `method`; `any` keeps the first node that ends the path at all
// (for the 405 answer).
bool Search(const Node& node, const Segments& segs, size_t i, std::string_view method, MatchValues& values, Match& found,
            Match& any) {
  if (i == segs.size()) {
    if (node.methods.empty()) return false;
    // Only the first such node is kept, so the Allow header comes from the node with precedence:
    // with GET on "/users/me" and DELETE on "/users/:id", a PUT of "/users/me" is told "GET"
    // alone.
    if (!any.node) any = {&node, values};
    if (node.Find(method)) {
      found = {&node, values};
      return true;
    }
    return false;
  }
  // A static child that fails further down, or lacks the method, does not end the search: with the
  // same two routes, a DELETE of "/users/me" goes on to "/users/:id".
  if (auto it = node.statics.find(segs[i]); it != node.statics.end()) {
    if (Search(*it->second, segs, i + 1, method, values, found, any)) return true;
  }
  // A parameter takes no empty segment, so "/users/" does not reach "/users/:id".
  if (node.param && !segs[i].empty()) {
    values.push_back({segs[i]});
    if (Search(*node.param, segs, i + 1, method, values, found, any)) return true;
    // The value is taken back before the wildcard is tried, because values must line up by
    // position with the param_names of the route that is found.
    values.pop_back();
  }
  if (node.wildcard && !node.wildcard->methods.empty()) {
    values.push_back({{}, static_cast<int>(i)});
    const Node& w = *node.wildcard;
    if (!any.node) any = {&w, values};
    if (w.Find(method)) {
      found = {&w, values};
      return true;
    }
    values.pop_back();
  }
  return false;
}

// Whether CleanPath would change the path: most paths have nothing to clean and are not copied.
bool NeedsCleaning(std::string_view path) {
  if (path.empty() || path.front() != '/') return true;
  if (path.size() > 1 && path.back() == '/') return true;
  // Looking for "/." also catches a name such as "/.well-known", which has nothing to clean; that
  // costs a copy and does not change the result.
  return path.find("//") != std::string_view::npos || path.find("/.") != std::string_view::npos;
}

const char* const kAnyMethods[] = {"GET", "POST", "PUT", "PATCH", "HEAD", "OPTIONS", "DELETE", "CONNECT", "TRACE"};

// The router's own answers (404, 405, 400 for a path that does not decode) need no body: the
// server answers them from the head, so a body announced and left hanging holds nothing. An answer
// set for the router keeps its body only when it takes it as a stream (a proxy that forwards what
// no route serves) or judges the head itself.
RouteHandler WithoutBody(RouteHandler h) {
  if (!h.streamed_body && !h.head_check) h.head_check = [](const Request&) { return false; };
  return h;
}

}  // namespace

struct RouteGroup::Impl {
  Node root;
  MatchRules rules;
  std::vector<MiddlewareFunc> middleware;
  RouteHandler not_found = WithoutBody([](ResponseWriter& w, Request& r) { NotFound(w, r); });
  RouteHandler method_not_allowed = WithoutBody([](ResponseWriter& w, Request&) {
    WriteErrorText(w, "Method Not Allowed", StatusMethodNotAllowed);
  });
  // The router's middleware around not_found and around the 400 answer of an undecodable path.
  RouteHandler not_found_chain;
  RouteHandler bad_path_chain;
  std::mutex mu;  // guards registration

  // Only the handler is replaced; the copy keeps the other settings of inner, such as
  // streamed_body and head_check.
  RouteHandler Wrap(const RouteHandler& inner) const {
    RouteHandler out = inner;
    out.handler = Chain(inner.handler, middleware);
    return out;
  }

  // The Allow value is put together at registration, in the order the methods were added (GET,
  // then POST gives "GET, POST"). It has to be built again whenever the node's methods, the
  // router's middleware or the 405 answer change, since the closure holds copies.
  void BuildNotAllowed(Node& node) const {
    std::string allow;
    for (const auto& [m, _] : node.methods) {
      if (!allow.empty()) allow += ", ";
      allow += m;
    }
    RouteHandler inner = method_not_allowed;
    inner.handler = [allow = std::move(allow), h = method_not_allowed.handler](ResponseWriter& w, Request& r) {
      w.Header().Set("Allow", allow);
      h(w, r);
    };
    node.not_allowed = Wrap(inner);
  }

  void RebuildNode(Node& node) const {
    for (auto& [m, route] : node.methods) route.chain = Wrap(route.inner);
    if (!node.methods.empty()) BuildNotAllowed(node);
    for (auto& [_, child] : node.statics) RebuildNode(*child);
    if (node.param) RebuildNode(*node.param);
    if (node.wildcard) RebuildNode(*node.wildcard);
  }

  // Every chain again, after the router's middleware or its 404/405 answers changed.
  void RebuildLocked() {
    // The caller holds mu, which is not recursive, so nothing called from here may lock it again.
    not_found_chain = Wrap(not_found);
    bad_path_chain = Wrap(WithoutBody([](ResponseWriter& w, Request&) {
      WriteErrorText(w, "400 Bad Request", StatusBadRequest);
    }));
    RebuildNode(root);
  }

  void Add(std::string_view method, const std::string& given, RouteHandler h) {
    std::lock_guard lock(mu);
    // The pattern is cleaned like the requests' paths; otherwise a route given as "/a/" could not
    // be found under clean_path, where the request comes as "/a".
    const std::string pattern = rules.clean_path ? CleanPath(given) : given;
    Node* node = &root;
    std::vector<std::string> names;
    auto segs = SplitPattern(pattern);
    for (size_t i = 0; i < segs.size(); ++i) {
      std::string_view s = segs[i];
      if (!s.empty() && s.front() == ':') {
        names.emplace_back(s.substr(1));
        if (!node->param) node->param = std::make_unique<Node>();
        node = node->param.get();
      } else if (!s.empty() && s.front() == '*' && i + 1 == segs.size()) {
        // A "*" segment is a wildcard only at the end of the pattern; anywhere else it falls to
        // the branch below and matches literally.
        names.emplace_back(s.substr(1));
        if (!node->wildcard) node->wildcard = std::make_unique<Node>();
        node = node->wildcard.get();
      } else {
        auto& child = node->statics[std::string(s)];
        if (!child) child = std::make_unique<Node>();
        node = child.get();
      }
    }
    // h already has the groups' middleware around it, so the router's own runs outside theirs.
    // Wrap uses what Use has added so far, and a later Use rebuilds this chain.
    Route route{pattern, std::move(names), h, Wrap(h)};
    bool replaced = false;
    for (auto& [m, r] : node->methods) {
      if (m == method) {
        r = std::move(route);  // a later registration replaces the earlier one
        replaced = true;
        break;
      }
    }
    if (!replaced) node->methods.emplace_back(std::string(method), std::move(route));
    BuildNotAllowed(*node);
  }

  const RouteHandler& Find(Request& r) const {
    // The undecoded path is preferred because it is split before its escapes are undone: "/a%2Fb"
    // stays one segment with the text "a/b" instead of becoming two.
    std::string_view raw = r.raw_path.empty() ? std::string_view(r.path) : std::string_view(r.raw_path);
    std::string cleaned;
    if (rules.clean_path && NeedsCleaning(raw)) {
      cleaned = CleanPath(raw);
      raw = cleaned;
    }
    std::string upper;
    std::string_view method = r.method;
    if (rules.upper_method && std::any_of(method.begin(), method.end(), [](char c) { return c >= 'a' && c <= 'z'; })) {
      upper.assign(method);
      for (char& c : upper) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
      }
      method = upper;
    }
    Segments segs;
    // Decoded segments live here; reserved up front so that the views into it stay valid.
    std::string decoded;
    if (!raw.empty() && raw.front() == '/') {
      std::string_view rest = raw.substr(1);
      for (;;) {
        size_t slash = rest.find('/');
        std::string_view seg = rest.substr(0, slash);
        if (seg.find('%') != std::string_view::npos) {
          auto text = Unescape(seg, false);
          // One segment that does not decode settles the answer, before any route is looked for.
          if (!text) return bad_path_chain;
          // Decoding does not lengthen a segment, so raw.size() bytes hold all of them together
          // and the appends below do not move the buffer under earlier views.
          if (decoded.capacity() < raw.size()) decoded.reserve(raw.size());
          size_t at = decoded.size();
          decoded += *text;
          seg = std::string_view(decoded).substr(at);
        }
        segs.push_back(seg);
        if (slash == std::string_view::npos) break;
        rest.remove_prefix(slash + 1);
      }
    }
    Match found, any;
    MatchValues values;
    // A path without a leading slash leaves segs empty and ends at not_found_chain.
    if (segs.empty() || !Search(root, segs, 0, method, values, found, any)) {
      // GET is tried only after the whole tree has failed for HEAD, so a HEAD route on "/:x" wins
      // over a GET route on "/a". What any2 gathers is dropped; a 405 is still answered from the
      // first search.
      if (method == "HEAD" && rules.head_by_get && !segs.empty()) {
        values.clear();
        Match any2;
        Search(root, segs, 0, "GET", values, found, any2);
      }
    }
    const Route* route = found.node ? found.node->Find(method) : nullptr;
    if (found.node && !route) route = found.node->Find("GET");  // HEAD served by GET
    if (route) {
      r.route = route->pattern;
      r.params.clear();
      for (size_t k = 0; k < route->param_names.size() && k < found.values.size(); ++k) {
        const Value& v = found.values[k];
        std::string value;
        if (v.rest_from >= 0) {
          for (size_t s = static_cast<size_t>(v.rest_from); s < segs.size(); ++s) {
            if (s > static_cast<size_t>(v.rest_from)) value += '/';
            value += segs[s];
          }
        } else {
          value.assign(v.text);
        }
        r.params.push_back({route->param_names[k], std::move(value)});
      }
      return route->chain;
    }
    // The path ends at a node with routes, but none for this method: 405. The request's route and
    // params have not been touched here, nor for a 404.
    if (any.node) return any.node->not_allowed;
    return not_found_chain;
  }
};

// ---- RouteGroup ---------------------------------------------------------------------------------

RouteGroup RouteGroup::Group(std::string_view prefix, std::vector<MiddlewareFunc> middleware) const {
  // The new group works on copies: it has the parent's middleware first and then its own, and the
  // parent stays as it was.
  std::vector<MiddlewareFunc> mw = middleware_;
  for (auto& m : middleware) mw.push_back(std::move(m));
  RouteGroup g(impl_, JoinPath(prefix_, prefix), std::move(mw), blocking_);
  // The constructor takes only the blocking mark, so the other two are carried over by hand;
  // without this a subgroup of a threaded or streamed group would lose them.
  g.threaded_ = threaded_;
  g.streamed_ = streamed_;
  return g;
}

RouteGroup RouteGroup::BlockingGroup(std::string_view prefix, std::vector<MiddlewareFunc> middleware) const {
  RouteGroup g = Group(prefix, std::move(middleware));
  g.blocking_ = true;
  return g;
}

RouteGroup RouteGroup::AsBlocking() const {
  RouteGroup g = *this;
  g.blocking_ = true;
  return g;
}

RouteGroup RouteGroup::ThreadedGroup(std::string_view prefix, std::vector<MiddlewareFunc> middleware) const {
  return Group(prefix, std::move(middleware)).AsThreaded();
}

RouteGroup RouteGroup::AsThreaded() const {
  RouteGroup g = *this;
  // A threaded group is also a blocking one, and AsStreamed builds on this, so a streamed group
  // has all three marks.
  g.blocking_ = true;
  g.threaded_ = true;
  return g;
}

RouteGroup RouteGroup::AsStreamed() const {
  RouteGroup g = AsThreaded();
  g.streamed_ = true;
  return g;
}

void RouteGroup::Handle(std::string_view method, std::string_view pattern, RouteHandler h) const {
  h.handler = Chain(std::move(h.handler), middleware_);
  // The group can add a mark but not take one away: a handler that is itself marked blocking stays
  // so in a group that is not.
  h.blocking = h.blocking || blocking_;
  h.threaded = h.threaded || threaded_;
  h.streamed_body = h.streamed_body || streamed_;
  impl_->Add(method, JoinPath(prefix_, pattern), std::move(h));
}

void RouteGroup::Any(std::string_view pattern, RouteHandler h) const {
  h.handler = Chain(std::move(h.handler), middleware_);
  h.blocking = h.blocking || blocking_;
  h.threaded = h.threaded || threaded_;
  h.streamed_body = h.streamed_body || streamed_;
  std::string full = JoinPath(prefix_, pattern);
  // h is copied for each method, not moved, because every pass of the loop needs it. HEAD is among
  // the methods, so such a route does not depend on head_by_get.
  for (const char* m : kAnyMethods) impl_->Add(m, full, h);
}

// ---- Router -------------------------------------------------------------------------------------

namespace {

// The rules of the router NewRouter makes on this thread.
thread_local const MatchRules* tl_new_rules = nullptr;

}  // namespace

// The rules are read before the first Add, which needs them to clean its pattern. The rebuild
// makes the 404 and 400 chains, which have no handler from the router's middleware until then.
Router::Router() : impl_(std::make_shared<RouteGroup::Impl>()) {
  std::lock_guard lock(impl_->mu);
  if (tl_new_rules) impl_->rules = *tl_new_rules;
  impl_->RebuildLocked();
}

// Hands the rules to the constructor through the thread's pointer. The returned Router is built
// before scope is destroyed, and the destructor clears the pointer also when the constructor
// throws, so a plain Router made later on this thread gets the default rules.
Router NewRouter(MatchRules rules) {
  struct Scope {
    explicit Scope(const MatchRules* r) { tl_new_rules = r; }
    ~Scope() { tl_new_rules = nullptr; }
  } scope(&rules);
  return Router();
}

// Applies to routes registered before the call as well, since the rebuild wraps each of them
// again.
void Router::Use(MiddlewareFunc m) {
  std::lock_guard lock(impl_->mu);
  impl_->middleware.push_back(std::move(m));
  impl_->RebuildLocked();
}

RouteGroup Router::Group(std::string_view prefix, std::vector<MiddlewareFunc> middleware) const {
  return RouteGroup(impl_, JoinPath("", prefix), std::move(middleware), false);
}

RouteGroup Router::BlockingGroup(std::string_view prefix, std::vector<MiddlewareFunc> middleware) const {
  return RouteGroup(impl_, JoinPath("", prefix), std::move(middleware), true);
}

RouteGroup Router::ThreadedGroup(std::string_view prefix, std::vector<MiddlewareFunc> middleware) const {
  return BlockingGroup(prefix, std::move(middleware)).AsThreaded();
}

void Router::Handle(std::string_view method, std::string_view pattern, RouteHandler h) const {
  impl_->Add(method, JoinPath("", pattern), std::move(h));
}

void Router::Any(std::string_view pattern, RouteHandler h) const {
  std::string full = JoinPath("", pattern);
  for (const char* m : kAnyMethods) impl_->Add(m, full, h);
}

void Router::SetNotFound(RouteHandler h) {
  std::lock_guard lock(impl_->mu);
  // The chains hold copies of the answer, so setting it has no effect until they are rebuilt.
  impl_->not_found = WithoutBody(std::move(h));
  impl_->RebuildLocked();
}

void Router::SetMethodNotAllowed(RouteHandler h) {
  std::lock_guard lock(impl_->mu);
  impl_->method_not_allowed = WithoutBody(std::move(h));
  impl_->RebuildLocked();
}

// Also writes the route and its parameters into r. The reference points into the tree, so a later
// registration or rebuild may change or move what it refers to.
const RouteHandler& Router::Route(Request& r) const { return impl_->Find(r); }

void Router::ServeHTTP(ResponseWriter& w, Request& r) const { impl_->Find(r).handler(w, r); }

Handler Router::AsHandler() const {
  // The handler shares ownership of the tree and so keeps working after the Router is gone.
  auto impl = impl_;
  return [impl](ResponseWriter& w, Request& r) { impl->Find(r).handler(w, r); };
}

}  // namespace zc::http
