/*
 * Turns typed parameter values into request text, assembles URLs from them and sends the finished
 * requests through a shared HTTP client. InitClient has to run first: it leaves a server text
 * ending in "/" and a sender, on which NewRequest and Send rely. From there a call collects its
 * arguments in a Query, NewRequest joins server, path and encoded query, SetBody may attach a
 * body, and Send runs the editors and hands the request over. Failures before sending come back as
 * errors.
 */
#include "common/openapi/client.h"

#include <algorithm>
#include <charconv>

#include <boost/json.hpp>
#include <boost/url.hpp>

namespace zc::openapi {

ClientOption WithHTTPClient(std::shared_ptr<const httpclient::Client> client) {
  return [client = std::move(client)](ClientBase& c) -> Error {
    // A null client fails the construction here instead of falling back to the default sender.
    if (!client) return NewError("no HTTP client given");
    c.Doer = client;
    return Error();
  };
}

ClientOption WithRequestEditorFn(RequestEditorFn fn) {
  return [fn = std::move(fn)](ClientBase& c) -> Error {
    // Copied, not moved, so the same option can be applied to more than one client.
    c.RequestEditors.push_back(fn);
    return Error();
  };
}

RequestEditorFn MaxAnswerBytes(size_t max) {
  return [max](const zc::Context&, httpclient::Request& r) {
    // Sets only a field of the request, so the last such editor wins: a limit given for one call
    // replaces the client's.
    r.max_body_bytes = max;
    return Error();
  };
}

Error InitClient(ClientBase& c, std::string server, const std::vector<ClientOption>& options) {
  c.Server = std::move(server);
  for (const auto& opt : options) {
    if (auto err = opt(c); err) return err;
  }
  // Runs after the options, so a server text set by an option gets its "/" too. An empty text
  // becomes "/", which has no scheme and is refused later by NewRequest.
  if (c.Server.empty() || c.Server.back() != '/') c.Server += '/';
  if (!c.Doer) c.Doer = std::make_shared<const httpclient::Client>();
  return Error();
}

std::string ParamText(const std::string& v) { return v; }
std::string ParamText(int64_t v) { return std::to_string(v); }
std::string ParamText(int32_t v) { return std::to_string(v); }
std::string ParamText(bool v) { return v ? "true" : "false"; }
std::string ParamText(const zc::Time& v) { return v.FormatRFC3339Nano(); }

std::string ParamText(double v) {
  char buf[64];
  // The shortest form of a double fits well within 64 bytes, so ec is not looked at.
  auto [end, ec] = std::to_chars(buf, buf + sizeof(buf), v);  // shortest form that reads back
  return std::string(buf, end);
}

std::string ParamText(float v) {
  char buf[64];
  // Formatted as a float on purpose: 0.1f gives "0.1", while widening it to double first would
  // give "0.10000000149011612".
  auto [end, ec] = std::to_chars(buf, buf + sizeof(buf), v);
  return std::string(buf, end);
}

std::string Query::Encode() const {
  std::string out;
  for (const auto& [k, v] : pairs_) {
    // Every written pair contains at least "=", so an empty text marks the first pair even when
    // its name is empty.
    if (!out.empty()) out += '&';
    out += http::QueryEscape(k);
    out += '=';
    out += http::QueryEscape(v);
  }
  return out;
}

Result<httpclient::Request> NewRequest(std::string_view server, std::string_view method, std::string_view op_path,
                                       const Query& query) {
  auto base = boost::urls::parse_uri(server);
  if (!base) return Fail(Errorf("parse \"{}\": {}", server, base.error().message()));
  // An operation's own path has no "." or ".." segment: such a segment is a path value, which
  // escaping leaves as it is and which the HTTP client, and any proxy or router after it, takes
  // for this directory or its parent. "/reports/{id}/filters" of ".." would ask "/filters".
  for (size_t start = 0; start <= op_path.size();) {
    // Without a further "/", find gives npos and min cuts it to the path's length; start then
    // passes the end and the loop stops.
    const size_t slash = std::min(op_path.find('/', start), op_path.size());
    const std::string_view segment = op_path.substr(start, slash - start);
    if (segment == "." || segment == "..") {
      return Fail(Errorf("path value \"{}\" names no resource of its own", segment));
    }
    start = slash + 1;
  }
  // "." in front keeps the operation below the server's path instead of replacing it.
  std::string relative = op_path.starts_with('/') ? "." + std::string(op_path) : std::string(op_path);
  // Parsed only to reject malformed text; the result is not used to build the URL.
  auto ref = boost::urls::parse_relative_ref(relative);
  if (!ref) return Fail(Errorf("parse \"{}\": {}", relative, ref.error().message()));
  // The operation's path goes after the last "/" of the server's path as it is written: a
  // resolution by the URL library would decode an escaped "/" of a path value into a separator
  // and step over ".." values.
  std::string path(base->encoded_path());
  // For the server path "/api/v1/" and "./file" this gives "/api/v1/file". Without the closing
  // "/", "v1" would be cut off as the last segment, giving "/api/file".
  const size_t slash = path.rfind('/');
  path = slash == std::string::npos ? "/" : path.substr(0, slash + 1);
  path += std::string_view(relative).substr(relative.starts_with("./") ? 2 : 0);
  boost::urls::url out(*base);
  out.set_encoded_path(path);
  out.remove_query();
  out.remove_fragment();
  std::string q = query.Encode();
  // Setting an empty query would still leave a bare "?" at the end of the URL.
  if (!q.empty()) out.set_encoded_query(q);
  httpclient::Request req;
  req.method = std::string(method);
  req.url = std::string(out.buffer());
  return req;
}

std::string FormText(std::string_view json_object) {
  boost::system::error_code ec;
  auto v = boost::json::parse(json_object, ec);
  // Text that does not parse, or is no object, gives the same empty result as an object without
  // members.
  if (ec || !v.is_object()) return std::string();
  Query q;
  auto text = [](const boost::json::value& x) -> std::string {
    switch (x.kind()) {
      case boost::json::kind::string: return std::string(x.get_string());
      case boost::json::kind::int64: return ParamText(x.get_int64());
      // The parser uses this kind only for integers above the int64 range, for which ParamText has
      // no overload.
      case boost::json::kind::uint64: return std::to_string(x.get_uint64());
      case boost::json::kind::double_: return ParamText(x.get_double());
      case boost::json::kind::bool_: return ParamText(x.get_bool());
      default: return boost::json::serialize(x);
    }
  };
  for (const auto& [k, x] : v.get_object()) {
    if (x.is_null()) continue;
    if (x.is_array()) {
      // An empty list adds no pair, and a null inside a list is sent as the text "null", unlike a
      // null member.
      for (const auto& item : x.get_array()) q.Add(std::string_view(k), text(item));
    } else {
      q.Add(std::string_view(k), text(x));
    }
  }
  return q.Encode();
}

void SetBody(httpclient::Request& req, std::string_view content_type, std::string body) {
  req.header.Set("Content-Type", std::string(content_type));
  req.body = std::move(body);
}

Result<httpclient::Response> Send(const ClientBase& c, const zc::Context& ctx, httpclient::Request req,
                                  const std::vector<RequestEditorFn>& editors) {
  req.ctx = ctx;
  // The client's editors come first, so an editor of the call sees their changes and can override
  // them. They work on this function's own copy of the request, with the context already set.
  for (const auto* list : {&c.RequestEditors, &editors}) {
    for (const auto& edit : *list) {
      if (auto err = edit(ctx, req); err) return Fail(err);
    }
  }
  return c.Doer->Do(req);
}

bool IsJSONAnswer(const httpclient::Response& resp) {
  // A substring test, so "application/problem+json; charset=utf-8" counts as well.
  return resp.header.Get("Content-Type").find("json") != std::string_view::npos;
}

}  // namespace zc::openapi
