#include "common/openapi/schema.h"

#include "common/openapi/bind.h"

#include <algorithm>
#include <map>
#include <mutex>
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
  json::object definitions;
  mutable std::mutex mu;
  mutable std::map<std::string, json::value, std::less<>> parsed;  // schema texts of the frame

  const json::object* Resolve(const json::object& schema) const {
    const json::object* s = &schema;
    for (int hops = 0; hops < 32; ++hops) {
      auto ref = s->find("$ref");
      if (ref == s->end() || !ref->value().is_string()) return s;
      std::string_view r = ref->value().get_string();
      constexpr std::string_view kPrefix = "#/definitions/";
      if (!r.starts_with(kPrefix)) return nullptr;
      auto it = definitions.find(r.substr(kPrefix.size()));
      if (it == definitions.end() || !it->value().is_object()) return nullptr;
      s = &it->value().get_object();
    }
    return nullptr;
  }

  static bool Flag(const json::object& s, std::string_view key) {
    auto it = s.find(key);
    return it != s.end() && it->value().is_bool() && it->value().get_bool();
  }

  // The checks of one given value against its schema (after required and presence).
  std::optional<SchemaFailure> Check(const json::object& declared, const json::value& v, const std::string& path,
                                     int depth) const {
    if (depth > zc::json::kMaxDepth) return std::nullopt;
    const json::object* s = Resolve(declared);
    if (!s) return std::nullopt;
    auto at = [&](int code, std::string msg) { return SchemaFailure{code, path, path + msg}; };
    if (auto e = s->find("enum"); e != s->end() && e->value().is_array() && v.is_string()) {
      const auto& allowed = e->value().get_array();
      std::string_view text = v.get_string();
      bool ok = std::any_of(allowed.begin(), allowed.end(),
                            [&](const json::value& a) { return a.is_string() && a.get_string() == text; });
      if (!ok) {
        std::vector<std::string> names;
        for (const auto& a : allowed) names.push_back(ValueText(a));
        return at(606, fmt::format(" in body should be one of [{}]", fmt::join(names, " ")));
      }
    }
    if (auto m = s->find("minimum"); m != s->end() && m->value().is_number() && v.is_number()) {
      double min = m->value().to_number<double>();
      double got = v.to_number<double>();
      if (got < min) {
        return at(609, fmt::format(" in body should be greater than or equal to {}", ValueText(m->value())));
      }
    }
    if (auto f = s->find("format"); f != s->end() && f->value().is_string() && v.is_string()) {
      std::string_view fmt_name = f->value().get_string();
      std::string_view text = v.get_string();
      bool ok = true;
      if (fmt_name == "uuid") ok = IsUUIDText(text);
      else if (fmt_name == "email") ok = mail::ParseAddress(text).has_value();
      else if (fmt_name == "date-time") ok = Time::ParseRFC3339(text).has_value();
      if (!ok) return at(601, fmt::format(" in body must be of type {}: {}", fmt_name, Quoted(text)));
    }
    if (v.is_array()) {
      const auto& arr = v.get_array();
      if (auto m = s->find("minItems"); m != s->end() && m->value().is_number()) {
        auto min = m->value().to_number<int64_t>();
        if (static_cast<int64_t>(arr.size()) < min) {
          return at(612, fmt::format(" in body should have at least {} items", min));
        }
      }
      if (Flag(*s, "uniqueItems")) {
        for (size_t i = 0; i < arr.size(); ++i) {
          for (size_t j = i + 1; j < arr.size(); ++j) {
            if (arr[i] == arr[j]) return at(610, " in body shouldn't contain duplicates");
          }
        }
      }
      if (auto items = s->find("items"); items != s->end() && items->value().is_object()) {
        for (size_t i = 0; i < arr.size(); ++i) {
          if (arr[i].is_null()) continue;
          if (auto f = Check(items->value().get_object(), arr[i], Join(path, std::to_string(i)), depth + 1)) return f;
        }
      }
      return std::nullopt;
    }
    if (v.is_object()) return Object(*s, v.get_object(), path, depth);
    return std::nullopt;
  }

  std::optional<SchemaFailure> Object(const json::object& s, const json::object& o, const std::string& path,
                                      int depth) const {
    std::vector<std::string_view> required;
    if (auto r = s.find("required"); r != s.end() && r->value().is_array()) {
      for (const auto& n : r->value().get_array()) {
        if (n.is_string()) required.push_back(n.get_string());
      }
    }
    auto is_required = [&](std::string_view k) {
      return std::find(required.begin(), required.end(), k) != required.end();
    };
    if (auto props = s.find("properties"); props != s.end() && props->value().is_object()) {
      std::vector<std::pair<std::string_view, const json::object*>> ordered;
      for (const auto& kv : props->value().get_object()) {
        if (kv.value().is_object()) ordered.emplace_back(kv.key(), &kv.value().get_object());
      }
      std::sort(ordered.begin(), ordered.end());
      for (const auto& [key, prop] : ordered) {
        std::string p = Join(path, key);
        const json::value* v = Member(o, key);
        bool absent = !v || v->is_null();
        if (is_required(key) && absent) return SchemaFailure{602, p, p + " in body is required"};
        if (absent) continue;
        if (Flag(*prop, "x-zc-plain") && IsZero(*v)) continue;
        if (auto f = Check(*prop, *v, p, depth + 1)) return f;
      }
    }
    if (auto addl = s.find("additionalProperties"); addl != s.end() && addl->value().is_object()) {
      const auto& vs = addl->value().get_object();
      const json::object* resolved = Resolve(vs);
      bool records = resolved && resolved->contains("properties");
      for (const auto& kv : o) {
        if (auto props = s.find("properties"); props != s.end() && props->value().is_object() &&
                                               props->value().get_object().contains(kv.key())) {
          continue;
        }
        if (kv.value().is_null()) continue;
        std::string p = Join(path, kv.key());
        if (records && kv.value().is_object() && kv.value().get_object().empty()) {
          return SchemaFailure{602, p, p + " in body is required"};
        }
        if (auto f = Check(vs, kv.value(), p, depth + 1)) return f;
      }
    }
    return std::nullopt;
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
  return std::shared_ptr<const BodySchemas>(new BodySchemas(std::move(impl)));
}

std::optional<SchemaFailure> BodySchemas::Validate(std::string_view schema_json, std::string_view body) const {
  const json::value* schema = nullptr;
  {
    std::lock_guard lock(impl_->mu);
    auto it = impl_->parsed.find(schema_json);
    if (it == impl_->parsed.end()) {
      boost::system::error_code ec;
      json::value parsed = json::parse(schema_json, ec);
      if (ec || !parsed.is_object()) return std::nullopt;
      it = impl_->parsed.emplace(std::string(schema_json), std::move(parsed)).first;
    }
    schema = &it->second;  // map nodes stay put
  }
  boost::system::error_code ec;
  json::parse_options opts;
  opts.max_depth = zc::json::kMaxDepth;
  json::value v = json::parse(body, ec, {}, opts);
  if (ec) return std::nullopt;
  const auto& declared = schema->get_object();
  const json::object* s = impl_->Resolve(declared);
  if (!s) return std::nullopt;
  // A list body: its items, each from the body's root.
  if (v.is_array()) {
    if (auto items = s->find("items"); items != s->end() && items->value().is_object()) {
      for (const auto& item : v.get_array()) {
        if (item.is_null()) continue;
        if (auto f = impl_->Check(items->value().get_object(), item, "", 1)) return f;
      }
    }
    return std::nullopt;
  }
  return impl_->Check(declared, v, "", 0);
}

}  // namespace zc::openapi::swagger
