#include "common/openapi/schema.h"

#include "common/openapi/bind.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <unordered_set>
#include <vector>

#include <boost/json.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "common/json/codec.h"
#include "common/mailaddr.h"
#include "common/time/time.h"

namespace zc::openapi::swagger {

namespace json = boost::json;

bool IsUUIDText(std::string_view s) {
  auto hex = [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; };
  auto hyphenated = [&](std::string_view t) {
    if (t.size() != 36) return false;
    for (size_t i = 0; i < 36; ++i) {
      bool dash = i == 8 || i == 13 || i == 18 || i == 23;
      if (dash ? t[i] != '-' : !hex(t[i])) return false;
    }
    return true;
  };
  switch (s.size()) {
    case 32:
      return std::all_of(s.begin(), s.end(), hex);
    case 36:
      return hyphenated(s);
    case 38:
      return hyphenated(s.substr(1, 36));
    case 45: {
      std::string prefix(s.substr(0, 9));
      std::transform(prefix.begin(), prefix.end(), prefix.begin(), [](unsigned char c) { return std::tolower(c); });
      return prefix == "urn:uuid:" && hyphenated(s.substr(9));
    }
    default:
      return false;
  }
}

void CheckUUID(Failures& f, std::string_view name, std::string_view in, std::string_view value) {
  if (!IsUUIDText(value)) f.Add(kInvalidTypeCode, InvalidTypeMessage(name, in, "uuid", value));
}

namespace {

std::string Quoted(std::string_view v) {
  std::string out;
  zc::json::Writer w(out);
  w.String(v);
  return out;
}

std::string Join(std::string_view prefix, std::string_view name) {
  if (prefix.empty()) return std::string(name);
  return std::string(prefix) + "." + std::string(name);
}

std::string ValueText(const json::value& v) {
  if (v.is_string()) return std::string(v.get_string());
  return json::serialize(v);
}

bool IsZero(const json::value& v) {
  switch (v.kind()) {
    case json::kind::null: return true;
    case json::kind::bool_: return !v.get_bool();
    case json::kind::int64: return v.get_int64() == 0;
    case json::kind::uint64: return v.get_uint64() == 0;
    case json::kind::double_: return v.get_double() == 0;
    case json::kind::string: return v.get_string().empty();
    default: return false;
  }
}

// Finds a member exactly, else ignoring letter case (as the body decoder matches keys).
const json::value* Member(const json::object& o, std::string_view key) {
  if (auto it = o.find(key); it != o.end()) return &it->value();
  for (const auto& kv : o) {
    std::string_view k = kv.key();
    if (k.size() == key.size() &&
        std::equal(k.begin(), k.end(), key.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
        })) {
      return &kv.value();
    }
  }
  return nullptr;
}

}  // namespace

struct BodySchemas::Impl {
  // A path into the body, kept as links on the stack while the body is walked and written out only
  // for a failure: a body of many items costs no text per item.
  struct PathLink {
    const PathLink* parent = nullptr;
    std::string_view key;
    size_t index = 0;
    bool indexed = false;
  };

  static std::string PathText(const PathLink* at) {
    std::vector<const PathLink*> links;
    for (; at; at = at->parent) links.push_back(at);
    std::string out;
    for (auto it = links.rbegin(); it != links.rend(); ++it) {
      out = (*it)->indexed ? Join(out, std::to_string((*it)->index)) : Join(out, (*it)->key);
    }
    return out;
  }

  // The checks of one schema object, read once from the document: its "$ref"s followed, its
  // keywords found, its properties in the byte order of their keys. A body is then checked without
  // a look-up in the document.
  struct Node {
    bool dead = false;  // a "$ref" that leads nowhere: nothing is checked below it
    bool has_enum = false;
    std::vector<std::string> enum_texts;  // the string members: what a string value may be
    std::string enum_message;
    bool has_minimum = false;
    double minimum = 0;
    std::string minimum_message;
    std::string format;  // "" when none is given as a string
    bool has_min_items = false;
    int64_t min_items = 0;
    bool unique_items = false;
    const Node* items = nullptr;
    struct Prop {
      std::string key;
      const Node* schema = nullptr;
      bool required = false;
      bool plain = false;  // x-zc-plain on the property as declared
      bool nullable = false;  // nullable or x-nullable on the property as declared
    };
    std::vector<Prop> props;
    std::vector<std::string> prop_keys;  // every key of "properties", sorted (the members they skip)
    const Node* additional = nullptr;
    bool additional_records = false;
    // Read for answers only: the type, whether null is a value, the values of an enum of any
    // kind, and the parts of allOf (each must hold) and of oneOf or anyOf (one must).
    std::string type;
    bool nullable = false;
    std::vector<json::value> enum_values;
    std::vector<const Node*> all_of, one_of;
  };

  struct ValueHash {
    size_t operator()(const json::value* v) const { return std::hash<json::value>{}(*v); }
  };
  struct ValueEqual {
    bool operator()(const json::value* a, const json::value* b) const { return *a == *b; }
  };

  json::object definitions;
  json::object components;  // OpenAPI 3's components/schemas
  mutable std::mutex mu;
  mutable std::map<std::string, json::value, std::less<>> parsed;  // schema texts of the frame
  mutable std::map<std::string, const Node*, std::less<>> roots;    // their nodes
  // Nodes by the schema object they were read from (after its "$ref"s); they are never removed,
  // so a node's pointers stay valid while other schemas are read.
  mutable std::map<const json::object*, std::unique_ptr<Node>> nodes;
  Node dead_node{.dead = true};

  const json::object* Resolve(const json::object& schema) const {
    const json::object* s = &schema;
    for (int hops = 0; hops < 32; ++hops) {
      auto ref = s->find("$ref");
      if (ref == s->end()) {
        // {allOf: [{$ref}], x-...}: a reference with keywords of its own beside it.
        auto all = s->find("allOf");
        if (all == s->end() || !all->value().is_array() || all->value().get_array().size() != 1) return s;
        const auto& only = all->value().get_array()[0];
        if (!only.is_object() || only.get_object().size() != 1 || !only.get_object().contains("$ref")) return s;
        ref = only.get_object().find("$ref");
      }
      if (!ref->value().is_string()) return s;
      std::string_view r = ref->value().get_string();
      // Swagger 2.0's definitions, and OpenAPI 3's schemas for the answers' check.
      constexpr std::string_view kPrefix = "#/definitions/", kComponents = "#/components/schemas/";
      const json::object* in = &definitions;
      if (r.starts_with(kComponents)) {
        in = &components;
        r.remove_prefix(kComponents.size());
      } else if (r.starts_with(kPrefix)) {
        r.remove_prefix(kPrefix.size());
      } else {
        return nullptr;
      }
      auto it = in->find(r);
      if (it == in->end() || !it->value().is_object()) return nullptr;
      s = &it->value().get_object();
    }
    return nullptr;
  }

  static bool Flag(const json::object& s, std::string_view key) {
    auto it = s.find(key);
    return it != s.end() && it->value().is_bool() && it->value().get_bool();
  }

  // The node of a declared schema object (under mu). A node is entered before its parts are read,
  // so schemas that hold themselves ("subquery") end.
  const Node* Compile(const json::object& declared) const {
    const json::object* s = Resolve(declared);
    if (!s) return &dead_node;
    if (auto it = nodes.find(s); it != nodes.end()) return it->second.get();
    Node& n = *nodes.emplace(s, std::make_unique<Node>()).first->second;
    if (auto e = s->find("enum"); e != s->end() && e->value().is_array()) {
      n.has_enum = true;
      std::vector<std::string> names;
      for (const auto& a : e->value().get_array()) {
        if (a.is_string()) n.enum_texts.emplace_back(a.get_string());
        names.push_back(ValueText(a));
      }
      n.enum_message = fmt::format(" in body should be one of [{}]", fmt::join(names, " "));
    }
    if (auto e = s->find("enum"); e != s->end() && e->value().is_array()) {
      n.enum_values.assign(e->value().get_array().begin(), e->value().get_array().end());
    }
    if (auto t = s->find("type"); t != s->end() && t->value().is_string()) n.type = t->value().get_string();
    n.nullable = Flag(*s, "nullable") || Flag(*s, "x-nullable");
    for (auto [key, into] : {std::pair{"allOf", &n.all_of}, std::pair{"oneOf", &n.one_of}, std::pair{"anyOf", &n.one_of}}) {
      auto parts = s->find(key);
      if (parts == s->end() || !parts->value().is_array()) continue;
      for (const auto& part : parts->value().get_array()) {
        if (part.is_object()) into->push_back(Compile(part.get_object()));
      }
    }
    if (auto m = s->find("minimum"); m != s->end() && m->value().is_number()) {
      n.has_minimum = true;
      n.minimum = m->value().to_number<double>();
      n.minimum_message = fmt::format(" in body should be greater than or equal to {}", ValueText(m->value()));
    }
    if (auto f = s->find("format"); f != s->end() && f->value().is_string()) n.format = f->value().get_string();
    if (auto m = s->find("minItems"); m != s->end() && m->value().is_number()) {
      boost::system::error_code ec;
      n.min_items = m->value().to_number<int64_t>(ec);
      n.has_min_items = !ec;
    }
    n.unique_items = Flag(*s, "uniqueItems");
    if (auto items = s->find("items"); items != s->end() && items->value().is_object()) {
      n.items = Compile(items->value().get_object());
    }
    std::vector<std::string_view> required;
    if (auto r = s->find("required"); r != s->end() && r->value().is_array()) {
      for (const auto& name : r->value().get_array()) {
        if (name.is_string()) required.push_back(name.get_string());
      }
    }
    if (auto props = s->find("properties"); props != s->end() && props->value().is_object()) {
      for (const auto& kv : props->value().get_object()) {
        n.prop_keys.emplace_back(kv.key());
        if (!kv.value().is_object()) continue;
        const auto& declared_prop = kv.value().get_object();
        n.props.push_back(Node::Prop{
            .key = std::string(kv.key()),
            .schema = nullptr,
            .required = std::find(required.begin(), required.end(), kv.key()) != required.end(),
            .plain = Flag(declared_prop, "x-zc-plain"),
            .nullable = Flag(declared_prop, "nullable") || Flag(declared_prop, "x-nullable")});
        n.props.back().schema = Compile(declared_prop);
      }
      std::sort(n.props.begin(), n.props.end(), [](const Node::Prop& a, const Node::Prop& b) { return a.key < b.key; });
      std::sort(n.prop_keys.begin(), n.prop_keys.end());
    }
    if (auto addl = s->find("additionalProperties"); addl != s->end() && addl->value().is_object()) {
      const auto& vs = addl->value().get_object();
      const json::object* resolved = Resolve(vs);
      n.additional = Compile(vs);
      n.additional_records = resolved && resolved->contains("properties");
    }
    return &n;
  }

  // The root node of a schema text of the frame.
  const Node* Root(std::string_view schema_json) const {
    std::lock_guard lock(mu);
    if (auto it = roots.find(schema_json); it != roots.end()) return it->second;
    auto it = parsed.find(schema_json);
    if (it == parsed.end()) {
      boost::system::error_code ec;
      json::value v = json::parse(schema_json, ec);
      if (ec || !v.is_object()) return nullptr;
      it = parsed.emplace(std::string(schema_json), std::move(v)).first;  // map nodes stay put
    }
    const Node* root = Compile(it->second.get_object());
    roots.emplace(std::string(schema_json), root);
    return root;
  }

  // The checks of one given value against its schema (after required and presence).
  static std::optional<SchemaFailure> Check(const Node& s, const json::value& v, const PathLink* path, int depth) {
    if (depth > zc::json::kMaxDepth) return std::nullopt;
    if (s.dead) return std::nullopt;
    auto at = [&](int code, std::string_view msg) {
      std::string p = PathText(path);
      std::string m = p + std::string(msg);
      return SchemaFailure{code, std::move(p), std::move(m)};
    };
    if (s.has_enum && v.is_string()) {
      std::string_view text = v.get_string();
      if (std::find(s.enum_texts.begin(), s.enum_texts.end(), text) == s.enum_texts.end()) {
        return at(606, s.enum_message);
      }
    }
    if (s.has_minimum && v.is_number() && v.to_number<double>() < s.minimum) return at(609, s.minimum_message);
    if (!s.format.empty() && v.is_string()) {
      std::string_view text = v.get_string();
      bool ok = true;
      if (s.format == "uuid") ok = IsUUIDText(text);
      else if (s.format == "email") ok = mail::ParseAddress(text).has_value();
      else if (s.format == "date-time") ok = Time::ParseRFC3339(text).has_value();
      if (!ok) return at(601, fmt::format(" in body must be of type {}: {}", s.format, Quoted(text)));
    }
    if (v.is_array()) {
      const auto& arr = v.get_array();
      if (s.has_min_items && static_cast<int64_t>(arr.size()) < s.min_items) {
        return at(612, fmt::format(" in body should have at least {} items", s.min_items));
      }
      if (s.unique_items) {
        // Equal values hash alike (objects whatever the order of their members): one pass.
        std::unordered_set<const json::value*, ValueHash, ValueEqual> seen;
        seen.reserve(arr.size());
        for (const auto& item : arr) {
          if (!seen.insert(&item).second) return at(610, " in body shouldn't contain duplicates");
        }
      }
      if (s.items) {
        for (size_t i = 0; i < arr.size(); ++i) {
          if (arr[i].is_null()) continue;
          const PathLink link{.parent = path, .index = i, .indexed = true};
          if (auto f = Check(*s.items, arr[i], &link, depth + 1)) return f;
        }
      }
      return std::nullopt;
    }
    if (v.is_object()) return Object(s, v.get_object(), path, depth);
    return std::nullopt;
  }

  static std::optional<SchemaFailure> Object(const Node& s, const json::object& o, const PathLink* path, int depth) {
    for (const auto& prop : s.props) {
      const PathLink link{.parent = path, .key = prop.key};
      const json::value* v = Member(o, prop.key);
      bool absent = !v || v->is_null();
      if (prop.required && absent) {
        std::string p = PathText(&link);
        std::string m = p + " in body is required";
        return SchemaFailure{602, std::move(p), std::move(m)};
      }
      if (absent) continue;
      if (prop.plain && IsZero(*v)) continue;
      if (auto f = Check(*prop.schema, *v, &link, depth + 1)) return f;
    }
    if (s.additional) {
      for (const auto& kv : o) {
        if (std::binary_search(s.prop_keys.begin(), s.prop_keys.end(), std::string_view(kv.key()))) continue;
        if (kv.value().is_null()) continue;
        const PathLink link{.parent = path, .key = kv.key()};
        if (s.additional_records && kv.value().is_object() && kv.value().get_object().empty()) {
          std::string p = PathText(&link);
          std::string m = p + " in body is required";
          return SchemaFailure{602, std::move(p), std::move(m)};
        }
        if (auto f = Check(*s.additional, kv.value(), &link, depth + 1)) return f;
      }
    }
    return std::nullopt;
  }

  // An answer's value against its schema: the type, the enum, the required members (present,
  // and not null unless the schema lets them be), each member, item and allOf part, and one of
  // the parts of oneOf or anyOf. Formats and bounds are the request's checks, not read here.
  static bool TypeHolds(std::string_view type, const json::value& v) {
    if (type.empty()) return true;
    if (type == "string") return v.is_string();
    if (type == "boolean") return v.is_bool();
    if (type == "array") return v.is_array();
    if (type == "object") return v.is_object();
    if (type == "number") return v.is_number();
    if (type == "integer") {
      if (v.is_int64() || v.is_uint64()) return true;
      return v.is_double() && v.get_double() == static_cast<double>(static_cast<int64_t>(v.get_double()));
    }
    return true;
  }

  static std::optional<SchemaFailure> Answer(const Node& s, const json::value& v, const PathLink* path, int depth) {
    if (depth > zc::json::kMaxDepth || s.dead) return std::nullopt;
    auto at = [&](std::string_view msg) {
      std::string p = PathText(path);
      std::string m = (p.empty() ? std::string("the answer") : p) + std::string(msg);
      return SchemaFailure{601, std::move(p), std::move(m)};
    };
    if (v.is_null()) {
      if (s.nullable || s.type.empty()) return std::nullopt;
      return at(" is null, not of type " + s.type);
    }
    if (!TypeHolds(s.type, v)) return at(" must be of type " + s.type + ": " + Cut(json::serialize(v)));
    if (!s.enum_values.empty() &&
        std::find(s.enum_values.begin(), s.enum_values.end(), v) == s.enum_values.end()) {
      return at(" is not one of the enum's values: " + Cut(json::serialize(v)));
    }
    for (const Node* part : s.all_of) {
      if (auto f = Answer(*part, v, path, depth + 1)) return f;
    }
    if (!s.one_of.empty()) {
      std::optional<SchemaFailure> first;
      bool one = false;
      for (const Node* part : s.one_of) {
        auto f = Answer(*part, v, path, depth + 1);
        if (!f) {
          one = true;
          break;
        }
        if (!first) first = f;
      }
      if (!one) return first;
    }
    if (v.is_array() && s.items) {
      const auto& arr = v.get_array();
      for (size_t i = 0; i < arr.size(); ++i) {
        const PathLink link{.parent = path, .index = i, .indexed = true};
        if (auto f = Answer(*s.items, arr[i], &link, depth + 1)) return f;
      }
    }
    if (v.is_object()) {
      const auto& o = v.get_object();
      for (const auto& prop : s.props) {
        const PathLink link{.parent = path, .key = prop.key};
        auto it = o.find(prop.key);  // an answer's keys are matched exactly
        if (it == o.end()) {
          if (!prop.required) continue;
          std::string p = PathText(&link);
          return SchemaFailure{602, p, p + " is required"};
        }
        if (it->value().is_null()) {
          if (!prop.required || prop.nullable || prop.schema->nullable || prop.schema->type.empty()) continue;
          std::string p = PathText(&link);
          return SchemaFailure{602, p, p + " is required, and null"};
        }
        if (auto f = Answer(*prop.schema, it->value(), &link, depth + 1)) return f;
      }
      if (s.additional) {
        for (const auto& kv : o) {
          if (std::binary_search(s.prop_keys.begin(), s.prop_keys.end(), std::string_view(kv.key()))) continue;
          const PathLink link{.parent = path, .key = kv.key()};
          if (auto f = Answer(*s.additional, kv.value(), &link, depth + 1)) return f;
        }
      }
    }
    return std::nullopt;
  }

  static std::string Cut(std::string text) {
    if (text.size() > 80) text = text.substr(0, 80) + "...";
    return text;
  }
};

BodySchemas::BodySchemas(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
BodySchemas::~BodySchemas() = default;

Result<std::shared_ptr<const BodySchemas>> BodySchemas::New(std::string_view spec_json) {
  boost::system::error_code ec;
  json::value doc = json::parse(spec_json, ec);
  if (ec || !doc.is_object()) return Fail(Errorf("the API document is not a JSON object: {}", ec.message()));
  auto impl = std::make_unique<Impl>();
  if (auto d = doc.get_object().find("definitions"); d != doc.get_object().end() && d->value().is_object()) {
    impl->definitions = d->value().get_object();
  }
  if (auto c = doc.get_object().find("components"); c != doc.get_object().end() && c->value().is_object()) {
    if (auto sc = c->value().get_object().find("schemas"); sc != c->value().get_object().end() && sc->value().is_object()) {
      impl->components = sc->value().get_object();
    }
  }
  return std::shared_ptr<const BodySchemas>(new BodySchemas(std::move(impl)));
}

std::optional<SchemaFailure> BodySchemas::Validate(std::string_view schema_json, std::string_view body) const {
  const Impl::Node* root = impl_->Root(schema_json);
  if (!root) return std::nullopt;
  if (root->dead) return std::nullopt;
  boost::system::error_code ec;
  json::parse_options opts;
  opts.max_depth = zc::json::kMaxDepth;
  // Outside text: its tree is read under the bound of every such tree (the frame's decoding of the
  // body, which comes first, holds to it as well).
  json::value v = zc::json::ParseBounded(body, ec, opts);
  if (ec == zc::json::ReadTooLarge()) {
    return SchemaFailure{400, "", fmt::format("parsing body from \"\" failed, because json: {}", ec.message())};
  }
  if (ec) return std::nullopt;
  // A body of JSON null binds as the record with nothing given, so its required members are
  // missing (a list or free-form body has none).
  if (v.is_null()) return Impl::Object(*root, json::object{}, nullptr, 0);
  // A list body: its items, each from the body's root.
  if (v.is_array()) {
    if (root->items) {
      for (const auto& item : v.get_array()) {
        if (item.is_null()) continue;
        if (auto f = Impl::Check(*root->items, item, nullptr, 1)) return f;
      }
    }
    return std::nullopt;
  }
  return Impl::Check(*root, v, nullptr, 0);
}

std::optional<SchemaFailure> BodySchemas::ValidateAnswer(std::string_view schema_json, std::string_view body) const {
  const Impl::Node* root = impl_->Root(schema_json);
  if (!root) return std::nullopt;
  boost::system::error_code ec;
  json::parse_options opts;
  opts.max_depth = zc::json::kMaxDepth;
  json::value v = json::parse(body, ec, {}, opts);
  if (ec) return SchemaFailure{600, "", "the answer is not JSON: " + ec.message()};
  return Impl::Answer(*root, v, nullptr, 0);
}

}  // namespace zc::openapi::swagger
