#include "common/http/router.h"

#include <atomic>
#include <map>
#include <mutex>
#include <unordered_map>

namespace zc::http {

namespace {

struct Route {
  std::string pattern;
  std::vector<std::string> param_names;  // in path order; the wildcard's name last
  Handler handler;
};

struct Node {
  std::unordered_map<std::string, std::unique_ptr<Node>> statics;
  std::unique_ptr<Node> param;
  std::unique_ptr<Node> wildcard;  // a leaf: matches the rest of the path
  std::vector<std::pair<std::string, Route>> methods;  // method -> route, in registration order

  const Route* Find(std::string_view method) const {
    for (const auto& [m, r] : methods) {
      if (m == method) return &r;
    }
    return nullptr;
  }
};

// "/a/b" -> {"a", "b"}; "/" -> {""}; "/a/" -> {"a", ""}.
std::vector<std::string_view> SplitPath(std::string_view path) {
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

std::string JoinPath(std::string_view prefix, std::string_view pattern) {
  std::string out(prefix);
  while (!out.empty() && out.back() == '/' && !pattern.empty() && pattern.front() == '/') out.pop_back();
  if (!pattern.empty() && pattern.front() != '/' && (out.empty() || out.back() != '/')) out += '/';
  out += pattern;
  if (out.empty()) out = "/";
  return out;
}

struct Match {
  const Node* node = nullptr;
  std::vector<std::string> values;
};

// Depth-first search in the order static, parameter, wildcard. Returns the first node that ends
// the path and has a route for `method`; `any` keeps the first node that ends the path at all
// (for the 405 answer).
bool Search(const Node& node, const std::vector<std::string>& segs, size_t i, std::string_view method,
            std::vector<std::string>& values, Match& found, Match& any) {
  if (i == segs.size()) {
    if (node.methods.empty()) return false;
    if (!any.node) any = {&node, values};
    if (node.Find(method)) {
      found = {&node, values};
      return true;
    }
    return false;
  }
  if (auto it = node.statics.find(segs[i]); it != node.statics.end()) {
    if (Search(*it->second, segs, i + 1, method, values, found, any)) return true;
  }
  if (node.param && !segs[i].empty()) {
    values.push_back(segs[i]);
    if (Search(*node.param, segs, i + 1, method, values, found, any)) return true;
    values.pop_back();
  }
  if (node.wildcard && !node.wildcard->methods.empty()) {
    std::string rest = segs[i];
    for (size_t k = i + 1; k < segs.size(); ++k) {
      rest += '/';
      rest += segs[k];
    }
    values.push_back(std::move(rest));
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

const char* const kAnyMethods[] = {"GET", "POST", "PUT", "PATCH", "HEAD", "OPTIONS", "DELETE", "CONNECT", "TRACE"};

}  // namespace

struct RouteGroup::Impl {
  Node root;
  std::vector<MiddlewareFunc> middleware;
  Handler not_found = [](ResponseWriter& w, Request& r) { NotFound(w, r); };
  Handler method_not_allowed = [](ResponseWriter& w, Request&) {
    WriteErrorText(w, "Method Not Allowed", StatusMethodNotAllowed);
  };
  Handler chain;  // the router's middleware around Dispatch
  std::mutex mu;  // guards registration

  void Add(std::string_view method, const std::string& pattern, Handler h) {
    std::lock_guard lock(mu);
    Node* node = &root;
    std::vector<std::string> names;
    auto segs = SplitPath(pattern);
    for (size_t i = 0; i < segs.size(); ++i) {
      std::string_view s = segs[i];
      if (!s.empty() && s.front() == ':') {
        names.emplace_back(s.substr(1));
        if (!node->param) node->param = std::make_unique<Node>();
        node = node->param.get();
      } else if (!s.empty() && s.front() == '*' && i + 1 == segs.size()) {
        names.emplace_back(s.substr(1));
        if (!node->wildcard) node->wildcard = std::make_unique<Node>();
        node = node->wildcard.get();
      } else {
        auto& child = node->statics[std::string(s)];
        if (!child) child = std::make_unique<Node>();
        node = child.get();
      }
    }
    Route route{pattern, std::move(names), std::move(h)};
    for (auto& [m, r] : node->methods) {
      if (m == method) {
        r = std::move(route);  // a later registration replaces the earlier one
        return;
      }
    }
    node->methods.emplace_back(std::string(method), std::move(route));
  }

  void Dispatch(ResponseWriter& w, Request& r) const {
    std::vector<std::string> segs;
    {
      auto raw = SplitPath(r.raw_path.empty() ? std::string_view(r.path) : std::string_view(r.raw_path));
      segs.reserve(raw.size());
      for (auto s : raw) {
        if (s.find('%') == std::string_view::npos) {
          segs.emplace_back(s);
          continue;
        }
        auto decoded = Unescape(s, false);
        if (!decoded) {
          WriteErrorText(w, "400 Bad Request", StatusBadRequest);
          return;
        }
        segs.push_back(std::move(*decoded));
      }
    }
    Match found, any;
    std::vector<std::string> values;
    if (segs.empty() || !Search(root, segs, 0, r.method, values, found, any)) {
      if (r.method == "HEAD" && !segs.empty()) {
        values.clear();
        Match any2;
        Search(root, segs, 0, "GET", values, found, any2);
      }
    }
    const Route* route = found.node ? found.node->Find(r.method) : nullptr;
    if (found.node && !route) route = found.node->Find("GET");  // HEAD served by GET
    if (route) {
      r.route = route->pattern;
      r.params.clear();
      for (size_t k = 0; k < route->param_names.size() && k < found.values.size(); ++k) {
        r.params.push_back({route->param_names[k], std::move(found.values[k])});
      }
      route->handler(w, r);
      return;
    }
    if (any.node) {
      std::string allow;
      for (const auto& [m, _] : any.node->methods) {
        if (!allow.empty()) allow += ", ";
        allow += m;
      }
      w.Header().Set("Allow", allow);
      method_not_allowed(w, r);
      return;
    }
    not_found(w, r);
  }

  void Rebuild(const std::shared_ptr<Impl>& self) {
    std::weak_ptr<Impl> weak = self;
    Handler dispatch = [weak](ResponseWriter& w, Request& r) {
      if (auto impl = weak.lock()) impl->Dispatch(w, r);
    };
    chain = Chain(std::move(dispatch), middleware);
  }
};

// ---- RouteGroup ---------------------------------------------------------------------------------

RouteGroup RouteGroup::Group(std::string_view prefix, std::vector<MiddlewareFunc> middleware) const {
  std::vector<MiddlewareFunc> mw = middleware_;
  for (auto& m : middleware) mw.push_back(std::move(m));
  return RouteGroup(impl_, JoinPath(prefix_, prefix), std::move(mw));
}

void RouteGroup::Handle(std::string_view method, std::string_view pattern, Handler h) const {
  impl_->Add(method, JoinPath(prefix_, pattern), Chain(std::move(h), middleware_));
}

void RouteGroup::Any(std::string_view pattern, Handler h) const {
  Handler chained = Chain(std::move(h), middleware_);
  std::string full = JoinPath(prefix_, pattern);
  for (const char* m : kAnyMethods) impl_->Add(m, full, chained);
}

// ---- Router -------------------------------------------------------------------------------------

Router::Router() : impl_(std::make_shared<RouteGroup::Impl>()) { impl_->Rebuild(impl_); }

void Router::Use(MiddlewareFunc m) {
  std::lock_guard lock(impl_->mu);
  impl_->middleware.push_back(std::move(m));
  impl_->Rebuild(impl_);
}

RouteGroup Router::Group(std::string_view prefix, std::vector<MiddlewareFunc> middleware) const {
  return RouteGroup(impl_, JoinPath("", prefix), std::move(middleware));
}

void Router::Handle(std::string_view method, std::string_view pattern, Handler h) const {
  impl_->Add(method, JoinPath("", pattern), std::move(h));
}

void Router::Any(std::string_view pattern, Handler h) const {
  std::string full = JoinPath("", pattern);
  for (const char* m : kAnyMethods) impl_->Add(m, full, h);
}

void Router::SetNotFound(Handler h) {
  std::lock_guard lock(impl_->mu);
  impl_->not_found = std::move(h);
}

void Router::SetMethodNotAllowed(Handler h) {
  std::lock_guard lock(impl_->mu);
  impl_->method_not_allowed = std::move(h);
}

void Router::ServeHTTP(ResponseWriter& w, Request& r) const { impl_->chain(w, r); }

Handler Router::AsHandler() const {
  auto impl = impl_;
  return [impl](ResponseWriter& w, Request& r) { impl->chain(w, r); };
}

}  // namespace zc::http
