#include "document_sweep.h"

#include <boost/json.hpp>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <thread>

#include "common/http/http.h"
#include "common/http/test_client.h"
#include "common/pg/pool.h"
#include "common/pg/runner.h"
#include "common/context.h"

namespace zc::testing::sweep {
namespace {

namespace bj = boost::json;

// The document with its references followed.
class Document {
 public:
  explicit Document(bj::value doc) : doc_(std::move(doc)) {}
  const bj::value& Root() const { return doc_; }
  // v itself, or what its "$ref" ("#/components/...", "#/definitions/...") names, followed to the end.
  const bj::value& Resolve(const bj::value& v) const {
    const bj::value* at = &v;
    for (int hops = 0; hops < 16 && at->is_object() && at->as_object().contains("$ref"); ++hops) {
      const auto& r = at->as_object().at("$ref");
      if (!r.is_string()) break;
      std::string ref(r.as_string());
      if (ref.rfind("#/", 0) != 0) break;
      const bj::value* next = &doc_;
      size_t from = 2;
      while (from <= ref.size() && next) {
        size_t to = ref.find('/', from);
        std::string part = ref.substr(from, to == std::string::npos ? std::string::npos : to - from);
        next = next->is_object() && next->as_object().contains(part) ? &next->as_object().at(part) : nullptr;
        if (to == std::string::npos) break;
        from = to + 1;
      }
      if (!next) break;
      at = next;
    }
    return *at;
  }

 private:
  bj::value doc_;
};

std::string TypeOf(const Document& d, const bj::value& schema, int depth = 0) {
  const auto& s = d.Resolve(schema);
  if (!s.is_object() || depth > 8) return "";
  const auto& o = s.as_object();
  if (o.contains("type") && o.at("type").is_string()) return std::string(o.at("type").as_string());
  if (o.contains("properties")) return "object";
  for (const char* k : {"allOf", "oneOf", "anyOf"}) {
    if (o.contains(k) && o.at(k).is_array() && !o.at(k).as_array().empty()) {
      return TypeOf(d, o.at(k).as_array()[0], depth + 1);
    }
  }
  return "";
}

// The members of an object schema, allOf's parts merged.
void Properties(const Document& d, const bj::value& schema, std::vector<std::pair<std::string, const bj::value*>>& out,
                int depth = 0) {
  const auto& s = d.Resolve(schema);
  if (!s.is_object() || depth > 8) return;
  const auto& o = s.as_object();
  if (o.contains("properties") && o.at("properties").is_object()) {
    for (const auto& m : o.at("properties").as_object()) out.emplace_back(std::string(m.key()), &m.value());
  }
  if (o.contains("allOf") && o.at("allOf").is_array()) {
    for (const auto& part : o.at("allOf").as_array()) Properties(d, part, out, depth + 1);
  }
}

// The members an object schema requires, allOf's parts merged.
void RequiredMembers(const Document& d, const bj::value& schema, std::set<std::string>& out, int depth = 0) {
  const auto& s = d.Resolve(schema);
  if (!s.is_object() || depth > 8) return;
  const auto& o = s.as_object();
  if (o.contains("required") && o.at("required").is_array()) {
    for (const auto& m : o.at("required").as_array()) {
      if (m.is_string()) out.insert(std::string(m.as_string()));
    }
  }
  if (o.contains("allOf") && o.at("allOf").is_array()) {
    for (const auto& part : o.at("allOf").as_array()) RequiredMembers(d, part, out, depth + 1);
  }
}

// A value of the other kind than the schema's.
std::string WrongType(const std::string& type) {
  if (type == "integer" || type == "number") return R"("seven")";
  if (type == "boolean") return "12";
  if (type == "array") return R"({"a":1})";
  if (type == "object") return "[1,2]";
  return "[true]";
}

// Hostile values of one kind for a schema, as JSON text.
std::string Hostile(const Document& d, const bj::value& schema, int kind, int depth = 0) {
  const std::string type = TypeOf(d, schema);
  if (type == "object" && depth < 3) {
    std::vector<std::pair<std::string, const bj::value*>> props;
    Properties(d, schema, props);
    std::string text = "{";
    for (size_t i = 0; i < props.size(); ++i) {
      if (i) text += ",";
      text += bj::serialize(bj::value(props[i].first)) + ":" + Hostile(d, *props[i].second, kind, depth + 1);
    }
    return text + "}";
  }
  if (type == "array" && depth < 3) {
    const auto& s = d.Resolve(schema);
    if (s.is_object() && s.as_object().contains("items")) {
      return "[" + Hostile(d, s.as_object().at("items"), kind, depth + 1) + "]";
    }
    return "[]";
  }
  switch (kind) {
    case 0:  // of the wrong type
      return WrongType(type);
    case 1:  // out of range, NUL characters
      if (type == "integer") return "-9223372036854775808";
      if (type == "number") return "-1e308";
      if (type == "boolean") return "false";
      return R"("x\u0000y")";
    case 2:  // ids that do not exist, a lone surrogate (invalid UTF-8 once decoded)
      if (type == "integer" || type == "number") return "987654321";
      if (type == "boolean") return "true";
      return R"("\ud800")";
    default:  // past every length and size a column takes
      if (type == "integer") return "99999999999999999999";
      if (type == "number") return "1e400";
      if (type == "boolean") return "null";
      return "\"" + std::string(5000, 'W') + "\"";
  }
}

// An ordinary text of a string schema's format ("sweep" for none).
std::string OfFormat(const bj::object& s) {
  const std::string format = s.contains("format") && s.at("format").is_string() ? std::string(s.at("format").as_string()) : "";
  if (format == "uuid") return "3f2b8c1e-5d4a-4b6f-9e7d-1a2b3c4d5e6f";
  if (format == "date-time") return "2026-01-01T00:00:00Z";
  if (format == "date") return "2026-01-01";
  if (format == "email") return "walker@example.com";
  return "sweep";
}

// An ordinary value of a schema's shape; the ids among them come from ids when given.
std::string Plausible(const Document& d, const bj::value& schema, const std::string& name, const IdSource* ids,
                      int depth = 0) {
  const std::string type = TypeOf(d, schema);
  if (type == "object" && depth < 3) {
    std::vector<std::pair<std::string, const bj::value*>> props;
    Properties(d, schema, props);
    std::string text = "{";
    for (size_t i = 0; i < props.size(); ++i) {
      if (i) text += ",";
      text += bj::serialize(bj::value(props[i].first)) + ":" + Plausible(d, *props[i].second, props[i].first, ids, depth + 1);
    }
    return text + "}";
  }
  const auto& s = d.Resolve(schema);
  if (type == "array") {
    if (depth < 3 && s.is_object() && s.as_object().contains("items")) {
      return "[" + Plausible(d, s.as_object().at("items"), name, ids, depth + 1) + "]";
    }
    return "[]";
  }
  if (ids) {
    auto got = (*ids)(name, "", type);
    if (!got.empty()) return type == "integer" || type == "number" ? got[0] : bj::serialize(bj::value(got[0]));
  }
  if (s.is_object() && s.as_object().contains("enum") && s.as_object().at("enum").is_array() &&
      !s.as_object().at("enum").as_array().empty()) {
    return bj::serialize(s.as_object().at("enum").as_array()[0]);
  }
  if (type == "integer" || type == "number") return "1";
  if (type == "boolean") return "false";
  if (s.is_object()) return bj::serialize(bj::value(OfFormat(s.as_object())));
  return R"("sweep")";
}

// Hostile texts for a parameter.
std::vector<std::string> HostileParams(const std::string& type) {
  if (type == "integer" || type == "number") return {"-1", "abc", "99999999999999999999", "987654321"};
  if (type == "boolean") return {"maybe"};
  if (type == "array") return {"%00", "a,%FF"};
  return {"%00", "%FF%FE", "a%00b", std::string(3000, 'Q')};
}

// The bodies that apply to any operation that takes one, schema or not: not JSON, JSON of another
// shape, NUL and invalid UTF-8 bytes, an empty body, a huge one.
std::vector<std::string> ShapelessBodies() {
  return {"not json at all", "[1,2,3]", R"({"a":"x\u0000y"})", std::string("{\"a\":\"\0\"}", 9), "{\"a\":\"\xff\xfe\"}",
          "", "{\"a\":\"" + std::string(2 << 20, 'H') + "\"}"};
}

bool NamesAnId(const std::string& name) {
  std::string l;
  for (char c : name) l += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return l == "id" || l == "ids" || (l.size() > 2 && (l.ends_with("id") || l.ends_with("ids") || l.ends_with("_id")));
}

std::string Upper(std::string_view s) {
  std::string out(s);
  for (auto& ch : out) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  return out;
}

// The path with its parameters filled: value(param) gives each.
std::string FillPath(const Operation& op, const std::function<std::string(const Param&)>& value) {
  std::string out = op.path;
  for (const auto& p : op.params) {
    if (p.in != "path") continue;
    const std::string v = value(p);
    for (size_t at; (at = out.find("{" + p.name + "}")) != std::string::npos;) out.replace(at, p.name.size() + 2, v);
  }
  return out;
}

// The path segment before a path parameter ("/users/{id}" and id give "users").
std::string SegmentBefore(const std::string& path, const std::string& name) {
  size_t at = path.find("{" + name + "}");
  if (at == std::string::npos || at < 2) return "";
  size_t from = path.rfind('/', at - 2);
  return from == std::string::npos ? "" : path.substr(from + 1, at - 2 - from);
}

// The names of the tables whose parts of two fingerprints differ ('|'-separated), or both
// fingerprints whole when their parts do not line up.
std::string Differing(const std::string& before, const std::string& after) {
  auto parts = [](const std::string& t) {
    std::vector<std::string> out;
    for (size_t from = 0;;) {
      const size_t to = t.find('|', from);
      out.push_back(t.substr(from, to == std::string::npos ? std::string::npos : to - from));
      if (to == std::string::npos) return out;
      from = to + 1;
    }
  };
  const auto a = parts(before), b = parts(after);
  if (a.size() != b.size()) return before + " -> " + after;
  std::string out;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i] == b[i]) continue;
    if (!out.empty()) out += '|';
    out += a[i].substr(0, a[i].find(':'));
  }
  return out;
}


// An ordinary value of a query, path or header parameter: its example, its enum's first value,
// else one of its type.
std::string PlausibleParam(const Document& d, const bj::object& p, const std::string& type) {
  const bj::object* s = &p;
  if (p.contains("schema") && d.Resolve(p.at("schema")).is_object()) s = &d.Resolve(p.at("schema")).as_object();
  auto text = [](const bj::value& v) { return v.is_string() ? std::string(v.as_string()) : bj::serialize(v); };
  for (const bj::object* o : {&p, s}) {
    if (o->contains("example") && !o->at("example").is_null()) return text(o->at("example"));
    if (o->contains("enum") && o->at("enum").is_array() && !o->at("enum").as_array().empty()) {
      return text(o->at("enum").as_array()[0]);
    }
    if (o->contains("default") && !o->at("default").is_null()) return text(o->at("default"));
  }
  if (type == "integer" || type == "number") return "1";
  if (type == "boolean") return "true";
  return OfFormat(*s);
}

// The answers an operation declares (OpenAPI 3's content, Swagger 2.0's schema with the
// operation's or the document's produces).
void ReadAnswers(const Document& d, const bj::object& o, Operation& op) {
  if (!o.contains("responses") || !o.at("responses").is_object()) return;
  const auto& root = d.Root().as_object();
  const bj::value* produces =
      o.contains("produces") ? &o.at("produces") : (root.contains("produces") ? &root.at("produces") : nullptr);
  for (const auto& r : o.at("responses").as_object()) {
    const auto& answer = d.Resolve(r.value());
    Operation::Answer a;
    if (answer.is_object() && answer.as_object().contains("content") && answer.as_object().at("content").is_object()) {
      for (const auto& c : answer.as_object().at("content").as_object()) {
        a.content_types.emplace_back(c.key());
        if (c.value().is_object() && c.value().as_object().contains("schema")) {
          a.schemas[std::string(c.key())] = bj::serialize(c.value().as_object().at("schema"));
        }
      }
    } else if (answer.is_object() && answer.as_object().contains("schema")) {
      if (produces && produces->is_array()) {
        for (const auto& c : produces->as_array()) {
          if (c.is_string()) a.content_types.emplace_back(c.as_string());
        }
      }
      if (a.content_types.empty()) a.content_types.emplace_back("application/json");
      for (const auto& c : a.content_types) a.schemas[c] = bj::serialize(answer.as_object().at("schema"));
    }
    op.answers[std::string(r.key())] = std::move(a);
  }
}

// Whether a media type matches one the document names ("video/*", "*/*", "application/json").
bool MediaMatches(std::string_view got, std::string_view named) {
  auto lower = [](std::string_view t) {
    std::string out(t.substr(0, t.find(';')));
    while (!out.empty() && out.back() == ' ') out.pop_back();
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
  };
  const std::string g = lower(got), n = lower(named);
  if (n == "*/*" || g == n) return true;
  return n.ends_with("/*") && g.starts_with(n.substr(0, n.size() - 1));
}

bool IsJSONMedia(std::string_view type) {
  std::string t(type.substr(0, type.find(';')));
  for (auto& c : t) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return t == "application/json" || (t.starts_with("application/") && t.ends_with("+json"));
}

}  // namespace

std::string Cut(std::string_view text, size_t n) {
  return std::string(text.substr(0, n)) + (text.size() > n ? "...(" + std::to_string(text.size()) + " bytes)" : "");
}

std::string Request::Shown() const { return method + " " + target + (body.empty() ? "" : " " + Cut(body, 160)); }

std::string Tally::Line() const {
  std::string s = "sent " + std::to_string(sent);
  for (const auto& [c, n] : by_class) s += ", " + (c ? std::to_string(c) + "xx " : std::string("no answer ")) + std::to_string(n);
  return s + ", requests that changed the watched rows " + std::to_string(changed) + ", leaks " + std::to_string(leaked);
}

Walk Operations(std::string_view document_json, std::string base_override) {
  Document doc(bj::parse(document_json));
  Walk w;
  const auto& root = doc.Root().as_object();
  if (!base_override.empty()) {
    w.base = base_override;
  } else if (root.contains("servers") && root.at("servers").is_array() && !root.at("servers").as_array().empty()) {
    w.base = std::string(root.at("servers").as_array()[0].at("url").as_string());
  } else if (root.contains("basePath") && root.at("basePath").is_string()) {
    w.base = std::string(root.at("basePath").as_string());
  }
  if (w.base == "/") w.base.clear();
  auto schemas = openapi::swagger::BodySchemas::New(document_json);
  if (schemas) w.schemas = *schemas;
  while (!w.base.empty() && w.base.back() == '/') w.base.pop_back();
  for (const auto& path : root.at("paths").as_object()) {
    const auto& item = doc.Resolve(path.value()).as_object();
    for (const char* method : {"get", "post", "put", "patch", "delete"}) {
      if (!item.contains(method)) continue;
      const auto& o = item.at(method).as_object();
      Operation op;
      op.method = Upper(method);
      op.path = std::string(path.key());
      op.id = o.contains("operationId") ? std::string(o.at("operationId").as_string()) : op.method + " " + op.path;
      if (o.contains("x-zc-max-body-bytes") && o.at("x-zc-max-body-bytes").is_int64()) {
        op.max_body_bytes = static_cast<size_t>(o.at("x-zc-max-body-bytes").as_int64());
      }
      op.answers_over_limit = o.contains("x-zc-answers-over-limit") && o.at("x-zc-answers-over-limit").is_bool() &&
                              o.at("x-zc-answers-over-limit").as_bool();
      const bj::value* body_schema = nullptr;
      for (const auto* where : {&item, &o}) {
        if (!where->contains("parameters")) continue;
        for (const auto& raw : where->at("parameters").as_array()) {
          const auto& p = doc.Resolve(raw).as_object();
          const std::string in(p.at("in").as_string());
          if (in == "body") {  // Swagger 2's body parameter
            op.takes_body = true;
            op.content_type = "application/json";
            const bj::value* consumes =
                o.contains("consumes") ? &o.at("consumes") : (root.contains("consumes") ? &root.at("consumes") : nullptr);
            if (consumes && consumes->is_array() && !consumes->as_array().empty() && consumes->as_array()[0].is_string()) {
              op.consumes = std::string(consumes->as_array()[0].as_string());
            }
            if (p.contains("schema")) body_schema = &p.at("schema");
            continue;
          }
          if (in == "formData") {
            op.takes_body = true;
            if (op.content_type.empty()) op.content_type = "multipart/form-data";
            continue;
          }
          Param prm{.name = std::string(p.at("name").as_string()), .in = in, .type = "string"};
          if (p.contains("schema")) prm.type = TypeOf(doc, p.at("schema"));
          else if (p.contains("type") && p.at("type").is_string()) prm.type = std::string(p.at("type").as_string());
          if (prm.type.empty()) prm.type = "string";
          prm.required = p.contains("required") && p.at("required").is_bool() && p.at("required").as_bool();
          prm.plausible = PlausibleParam(doc, p, prm.type);
          std::erase_if(op.params, [&](const Param& q) { return q.name == prm.name && q.in == prm.in; });
          op.params.push_back(std::move(prm));
        }
      }
      const bj::value* sec = o.contains("security") ? &o.at("security") : (root.contains("security") ? &root.at("security") : nullptr);
      if (sec && sec->is_array() && !sec->as_array().empty() && sec->as_array()[0].is_object() &&
          !sec->as_array()[0].as_object().empty()) {
        op.security = std::string(sec->as_array()[0].as_object().begin()->key());
      }
      if (o.contains("requestBody")) {
        op.takes_body = true;
        const auto& rb = doc.Resolve(o.at("requestBody"));
        if (rb.is_object() && rb.as_object().contains("content") && rb.as_object().at("content").is_object()) {
          const auto& content = rb.as_object().at("content").as_object();
          if (!content.empty()) op.content_type = std::string(content.begin()->key());
          if (content.contains("application/json")) {
            op.content_type = "application/json";
            const auto& mt = content.at("application/json").as_object();
            if (mt.contains("schema")) body_schema = &mt.at("schema");
          }
        }
      }
      if (op.content_type == "*/*" || op.content_type.empty()) op.content_type = "application/json";
      ReadAnswers(doc, o, op);
      if (body_schema) {
        op.json_schema = true;
        const std::string type = TypeOf(doc, *body_schema);
        // JSON null as the whole body, which a decoder may take for a record with nothing given.
        op.hostile_bodies = {"{}", "null", WrongType(type), R"({"zzUnknownMember":1})"};
        for (int kind = 0; kind < 4; ++kind) op.hostile_bodies.push_back(Hostile(doc, *body_schema, kind));
        op.hostile_bodies.push_back("{\"a\":\"\xff\"}");
        op.hostile_bodies.push_back("not json at all");
        op.plausible_body = Plausible(doc, *body_schema, "", nullptr);
        RequiredMembers(doc, *body_schema, op.required_members);
        std::vector<std::pair<std::string, const bj::value*>> props;
        if (type == "object") Properties(doc, *body_schema, props);
        for (const auto& [name, schema] : props) {
          if (!NamesAnId(name)) continue;
          std::string t = TypeOf(doc, *schema);
          if (t == "array") {
            const auto& s = doc.Resolve(*schema);
            std::string item = s.is_object() && s.as_object().contains("items") ? TypeOf(doc, s.as_object().at("items")) : "";
            t = item == "string" ? "array-string" : "array";
          }
          op.id_members.push_back({name, t});
        }
      } else if (op.takes_body && op.content_type == "application/json") {
        op.hostile_bodies = ShapelessBodies();
      } else if (op.takes_body) {
        // A form or a file: what is not one, and one cut short.
        static constexpr char kCut[] = "--x\r\nContent-Disposition: form-data; name=\"f\"\r\n\r\n\0";
        op.hostile_bodies = {"not a form", std::string(kCut, sizeof kCut - 1)};
      } else if (op.method != "GET") {
        op.hostile_bodies = {""};
      }
      w.ops.push_back(std::move(op));
    }
  }
  return w;
}

std::vector<Request> HostileRequests(const Walk& w, const Operation& op) {
  std::vector<Request> out;
  const std::string ok_path = FillPath(op, [](const Param& p) {
    return p.type == "integer" || p.type == "number" ? std::string("987654321") : std::string("nothing-here");
  });
  const std::string ct = op.takes_body ? op.content_type : (op.method == "GET" ? "" : "application/json");
  for (const auto& [i, t] : {std::pair{"-1", "%00"}, std::pair{"abc", "%FF"}}) {
    std::string p = FillPath(op, [&](const Param& q) { return std::string(q.type == "integer" || q.type == "number" ? i : t); });
    if (p != ok_path || out.empty()) out.push_back({op.method, w.base + p, ct, op.method == "GET" ? "" : "{}"});
  }
  for (const auto& p : op.params) {
    if (p.in != "query") continue;
    for (const auto& v : HostileParams(p.type)) {
      out.push_back({op.method, w.base + ok_path + "?" + http::QueryEscape(p.name) + "=" + v, ct, op.method == "GET" ? "" : "{}"});
    }
  }
  for (const auto& b : op.hostile_bodies) out.push_back({op.method, w.base + ok_path, op.content_type, b});
  return out;
}

std::vector<Request> ForeignRequests(const Walk& w, const Operation& op, const IdSource& ids) {
  std::vector<Request> out;
  // The other tenant's candidates of each path parameter; an operation whose path names no id of
  // the other tenant's kinds is not tried through its path.
  std::map<std::string, std::vector<std::string>> path_ids;
  bool any = false;
  for (const auto& p : op.params) {
    if (p.in != "path") continue;
    auto got = ids(p.name, SegmentBefore(op.path, p.name), p.type);
    if (!got.empty()) any = true;
    path_ids[p.name] = got;
  }
  std::vector<std::pair<std::string, std::vector<std::string>>> query_ids;
  for (const auto& p : op.params) {
    if (p.in != "query") continue;
    auto got = ids(p.name, "", p.type);
    if (!got.empty()) query_ids.emplace_back(p.name, got);
  }
  std::vector<std::pair<IdMember, std::vector<std::string>>> body_ids;
  for (const auto& m : op.id_members) {
    auto got = ids(m.name, "", m.type == "array" ? "integer" : (m.type == "array-string" ? "string" : m.type));
    if (!got.empty()) body_ids.emplace_back(m, got);
  }
  if (!any && query_ids.empty() && body_ids.empty()) return out;
  const std::string ct = op.takes_body ? op.content_type : (op.method == "GET" ? "" : "application/json");
  // Up to three rounds, the k-th candidate of every slot in round k (the last one where a slot has fewer).
  size_t rounds = 1;
  for (const auto& [_, v] : path_ids) rounds = std::max(rounds, v.size());
  for (const auto& [_, v] : query_ids) rounds = std::max(rounds, v.size());
  for (const auto& [_, v] : body_ids) rounds = std::max(rounds, v.size());
  rounds = std::min<size_t>(rounds, 3);
  auto pick = [](const std::vector<std::string>& v, size_t k) { return v.empty() ? std::string() : v[std::min(k, v.size() - 1)]; };
  for (size_t k = 0; k < rounds; ++k) {
    std::string path = FillPath(op, [&](const Param& p) {
      auto v = pick(path_ids[p.name], k);
      if (!v.empty()) return v;
      return p.type == "integer" || p.type == "number" ? std::string("1") : std::string("sweep");
    });
    std::string query;
    for (const auto& [name, v] : query_ids) query += (query.empty() ? "?" : "&") + http::QueryEscape(name) + "=" + http::QueryEscape(pick(v, k));
    std::string body;
    if (op.json_schema) {
      bj::value v;
      boost::system::error_code ec;
      v = bj::parse(op.plausible_body, ec);
      if (!ec && v.is_object()) {
        for (const auto& [m, cand] : body_ids) {
          const std::string x = pick(cand, k);
          bj::value id = m.type == "integer" || m.type == "array" ? bj::value(std::stoll(x)) : bj::value(x);
          v.as_object()[m.name] = m.type.starts_with("array") ? bj::value(bj::array{id}) : id;
        }
        body = bj::serialize(v);
      } else {
        body = op.plausible_body;
      }
    } else if (op.method != "GET") {
      body = "{}";
    }
    out.push_back({op.method, w.base + path + query, ct, body});
  }
  return out;
}

std::vector<Request> MixedListRequests(const Walk& w, const Operation& op, const IdSource& own, const IdSource& foreign) {
  if (!op.json_schema) return {};
  auto is_list = [](const IdMember& m) { return m.type.starts_with("array"); };
  if (std::none_of(op.id_members.begin(), op.id_members.end(), is_list)) return {};
  Request rq = LegalRequest(w, op, own);
  boost::system::error_code ec;
  bj::value v = bj::parse(rq.body, ec);
  if (ec || !v.is_object()) return {};
  bool mixed = false;
  for (const auto& m : op.id_members) {
    if (!is_list(m)) continue;
    const std::string type = m.type == "array" ? "integer" : "string";
    bj::array items;
    for (const auto* source : {&own, &foreign}) {
      for (const auto& x : (*source)(m.name, "", type)) {
        items.push_back(m.type == "array" ? bj::value(std::stoll(x)) : bj::value(x));
      }
    }
    if (items.empty()) continue;
    mixed = mixed || !foreign(m.name, "", type).empty();
    v.as_object()[m.name] = std::move(items);
  }
  if (!mixed) return {};
  rq.body = bj::serialize(v);
  return {rq};
}

Request LegalRequest(const Walk& w, const Operation& op, const IdSource& ids) {
  // A file where the operation takes one first: bytes of that type.
  const bool bytes = !op.consumes.empty() && op.consumes != "application/json" && !op.consumes.starts_with("multipart/");
  auto id_of = [&](const std::string& name, const std::string& segment, const std::string& type) {
    auto got = ids ? ids(name, segment, type) : std::vector<std::string>{};
    return got.empty() ? std::string() : got[0];
  };
  std::string path = FillPath(op, [&](const Param& p) {
    std::string v = id_of(p.name, SegmentBefore(op.path, p.name), p.type);
    if (!v.empty()) return http::QueryEscape(v);
    if (p.type == "integer" || p.type == "number") return std::string("987654321");
    return p.plausible == "sweep" ? std::string("nothing-here") : http::QueryEscape(p.plausible);
  });
  std::string query;
  for (const auto& p : op.params) {
    if (p.in != "query" || !p.required) continue;
    std::string v = id_of(p.name, "", p.type);
    if (v.empty()) v = p.plausible;
    query += (query.empty() ? "?" : "&") + http::QueryEscape(p.name) + "=" + http::QueryEscape(v);
  }
  std::string body;
  if (bytes) {
    return {op.method, w.base + path + query, op.consumes, "sweep"};
  } else if (op.json_schema) {
    boost::system::error_code ec;
    bj::value v = bj::parse(op.plausible_body, ec);
    if (!ec && v.is_object()) {
      for (const auto& m : op.id_members) {
        const std::string x = id_of(m.name, "", m.type == "array" ? "integer" : (m.type == "array-string" ? "string" : m.type));
        if (x.empty()) continue;
        bj::value id = m.type == "integer" || m.type == "array" ? bj::value(std::stoll(x)) : bj::value(x);
        v.as_object()[m.name] = m.type.starts_with("array") ? bj::value(bj::array{id}) : id;
      }
      body = bj::serialize(v);
    } else {
      body = op.plausible_body;
    }
  } else if (op.takes_body && op.content_type == "application/json") {
    body = "{}";
  } else if (op.takes_body && op.content_type.starts_with("multipart/")) {
    return {op.method, w.base + path + query, "multipart/form-data; boundary=sweep",
            "--sweep\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.txt\"\r\nContent-Type: text/plain\r\n\r\n"
            "sweep\r\n--sweep--\r\n"};
  }
  const std::string ct = op.takes_body ? op.content_type : (op.method == "GET" ? "" : "application/json");
  return {op.method, w.base + path + query, ct, body};
}

std::vector<std::string> AnswerMismatches(const Walk& w, const Operation& op, const Record& r) {
  std::vector<std::string> out;
  if (r.status == 0) return {"no answer: " + Cut(r.body)};
  // A 501 for a service this installation has not, where the document says so; a 503 with
  // Retry-After for a neighbour that is away.
  const bool absent = r.status == 501 && op.answers.contains("501");
  if (r.status >= 500 && !absent && !(r.status == 503 && r.retry_after)) {
    out.push_back("answered " + std::to_string(r.status) + ": " + Cut(r.body, 200));
  }
  const std::string status = std::to_string(r.status);
  const Operation::Answer* form = nullptr;
  if (auto it = op.answers.find(status); it != op.answers.end()) form = &it->second;
  if (!form) {
    if (auto it = op.answers.find(status.substr(0, 1) + "XX"); it != op.answers.end()) form = &it->second;
  }
  if (!form) {
    bool lists_success = false;
    for (const auto& [s, _] : op.answers) lists_success |= s.starts_with("2");
    auto it = op.answers.find("default");
    if (it != op.answers.end() && !(r.status / 100 == 2 && lists_success)) form = &it->second;
  }
  if (!form) {
    std::string listed;
    for (const auto& [s, _] : op.answers) listed += (listed.empty() ? "" : " ") + s;
    out.push_back("status " + status + " is not among those the document lists (" + listed + ")");
    return out;
  }
  if (r.body.empty() || r.status == 204 || r.status == 304) return out;
  if (form->content_types.empty()) {
    // An error object where the document names no body is no client's trouble; a success's body
    // that the document does not describe is.
    if (r.status / 100 == 2) {
      out.push_back("a body of " + r.content_type + " where the document gives none: " + Cut(r.body, 120));
    }
    return out;
  }
  const std::string* matched = nullptr;
  for (const auto& c : form->content_types) {
    if (MediaMatches(r.content_type, c)) {
      matched = &c;
      break;
    }
  }
  if (!matched) {
    std::string named;
    for (const auto& c : form->content_types) named += (named.empty() ? "" : " ") + c;
    out.push_back("content type \"" + r.content_type + "\", the document gives " + named);
    return out;
  }
  if (!IsJSONMedia(r.content_type) || !w.schemas) return out;
  auto schema = form->schemas.find(*matched);
  if (schema == form->schemas.end()) return out;
  if (auto f = w.schemas->ValidateAnswer(schema->second, r.body)) out.push_back(f->message + " in " + Cut(r.body, 200));
  return out;
}

std::string Settled(const std::function<std::string()>& fingerprint, std::chrono::milliseconds quiet,
                    std::chrono::milliseconds limit) {
  const auto step = std::chrono::milliseconds(20);
  const auto end = std::chrono::steady_clock::now() + limit;
  std::string last = fingerprint();
  auto since = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(step);
    std::string now = fingerprint();
    const auto at = std::chrono::steady_clock::now();
    if (now != last) {
      last = std::move(now);
      since = at;
    } else if (at - since >= quiet) {
      break;
    }
  }
  return last;
}

std::function<std::string()> DatabaseRows(const std::string& url, std::vector<std::string> skip) {
  auto made = pg::Pool::New(url, {.max_open = 1, .max_idle = 1});
  if (!made) throw std::runtime_error(made.error().Message());
  std::shared_ptr<pg::Pool> pool = *made;
  auto text = [pool](const std::string& sql) -> std::string {
    auto rs = pool->Run(Context(), pg::Statement::Dynamic(sql), {});
    if (!rs) return "failed: " + rs.error().Message();
    if (rs->Rows() == 0 || rs->At(0, 0).null) return "";
    return std::string(rs->At(0, 0).text());
  };
  std::string where = "table_schema = 'public' AND table_type = 'BASE TABLE'";
  for (const auto& p : skip) where += " AND table_name NOT LIKE '" + p + "'";
  return [text, where] {
    // The tables are read each time: a program may make its own on its first request.
    const std::string tables = text("SELECT string_agg(table_name, ',' ORDER BY table_name) FROM information_schema.tables WHERE " + where);
    std::string sql = "SELECT concat_ws('|'";
    for (size_t from = 0; from < tables.size();) {
      size_t to = tables.find(',', from);
      const std::string t = tables.substr(from, to == std::string::npos ? std::string::npos : to - from);
      sql += ", '" + t + ":' || (SELECT count(*) || ':' || md5(coalesce(string_agg(x::text, ',' ORDER BY x::text), '')) FROM \"" + t + "\" x)";
      if (to == std::string::npos) break;
      from = to + 1;
    }
    return text(sql + ")");
  };
}

std::vector<Record> Run(const Settings& s, const Operation& op, const std::vector<Request>& requests, Tally& tally) {
  std::vector<Record> out;
  for (const auto& rq : requests) {
    std::string raw = rq.method + " " + rq.target + " HTTP/1.1\r\nHost: t\r\nConnection: close\r\n" + (s.auth ? s.auth(op) : "");
    if (!rq.content_type.empty()) raw += "Content-Type: " + rq.content_type + "\r\n";
    if (!rq.body.empty() || rq.method != "GET") raw += "Content-Length: " + std::to_string(rq.body.size()) + "\r\n";
    raw += "\r\n" + rq.body;
    const bool compare = s.fingerprint && (s.fingerprint_reads || rq.method != "GET");
    // The program's own work in the background (a queue's consumer, a job) may still change the
    // rows: with settle, the request is sent once they have stayed the same for a moment.
    const std::string before = !compare ? ""
                               : s.settle ? Settled(s.fingerprint, std::chrono::milliseconds(20), std::chrono::seconds(2))
                                          : s.fingerprint();
    Record r{.op = op.id, .request = rq.Shown()};
    ++tally.sent;
    try {
      http::testing::Conn c(static_cast<uint16_t>(s.port));
      c.Send(raw);
      auto got = c.ReadResponse(false, std::chrono::seconds(30));
      r.status = got.status;
      r.content_type = got.Get("content-type");
      r.retry_after = got.Has("retry-after");
      r.body = std::move(got.body);
    } catch (const std::exception& e) {
      r.body = e.what();
    }
    ++tally.by_class[r.status / 100];
    if (compare) {
      const std::string after = s.fingerprint();
      r.changed = after != before;
      if (r.changed) r.what_changed = Differing(before, after);
    }
    for (const auto& m : s.markers) {
      if (r.body.find(m) != std::string::npos) r.leaked = m;
    }
    if (r.changed) ++tally.changed;
    if (!r.leaked.empty()) ++tally.leaked;
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace zc::testing::sweep
