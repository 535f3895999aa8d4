// The JSON form of a generated record whose schema allows members beyond its declared ones
// (`additionalProperties` beside `properties`): the declared members as the record describes
// them, then every extra member, all written in byte order of their names (an extra member of a
// declared name replaces that member). Reading takes the declared members by their exact names
// ("error reading '<name>': <cause>") and every other member into the map ("error unmarshaling
// field <name>: <cause>"); a map is replaced only when the object has other members. Included by
// the generated type sources only.
#pragma once

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "common/error.h"
#include "common/json/codec.h"

namespace zc::openapi {

namespace detail {

// The JSON text of one declared member as the record writes it; empty when it is left out.
template <class R, class F>
std::string MemberText(const R& rec, const F& f) {
  std::string obj;
  json::Writer w(obj);
  w.BeginObject();
  json::WriteField(w, rec, f);
  w.EndObject();
  if (obj.size() <= 2) return {};
  std::string key;
  json::Writer kw(key);
  kw.String(f.key);
  const size_t prefix = 1 + key.size() + 1;  // {"key":
  return obj.substr(prefix, obj.size() - prefix - 1);
}

}  // namespace detail

template <class R, class V>
void WriteWithAdditional(json::Writer& w, const R& rec, const std::map<std::string, V>& extra) {
  std::map<std::string, std::string> members;
  ApplyFields(
      [&](const auto&... f) {
        (
            [&] {
              std::string text = detail::MemberText(rec, f);
              if (!text.empty()) members[std::string(f.key)] = std::move(text);
            }(),
            ...);
      },
      json::Describe<R>::fields);
  for (const auto& [k, x] : extra) {
    std::string text;
    json::Writer tw(text);
    json::Write(tw, x);
    members[k] = std::move(text);
  }
  w.BeginObject();
  for (const auto& [k, text] : members) {
    w.Key(k);
    w.Raw(text);
  }
  w.EndObject();
}

template <class R, class V>
Error ReadWithAdditional(const json::Reader& r, R& rec, std::map<std::string, V>& extra) {
  if (!r.value.is_object()) return json::ReadError(r.path, "object", r.value);
  const auto& obj = r.value.get_object();
  std::set<std::string, std::less<>> declared;
  Error err;
  ApplyFields(
      [&](const auto&... f) {
        (
            [&] {
              if (err) return;
              declared.emplace(f.key);
              const auto* v = obj.if_contains(f.key);
              if (v == nullptr) return;
              if (auto e = json::Read(json::Reader{*v, r.path}, rec.*(f.member), f.flags); e) {
                err = Errorf("error reading '{}': {}", f.key, e);
              }
            }(),
            ...);
      },
      json::Describe<R>::fields);
  if (err) return err;
  std::map<std::string, V> got;
  for (const auto& kv : obj) {
    std::string_view k(kv.key().data(), kv.key().size());
    if (declared.contains(k)) continue;
    V x{};
    if (auto e = json::Read(json::Reader{kv.value(), r.path}, x); e) return Errorf("error unmarshaling field {}: {}", k, e);
    got.emplace(std::string(k), std::move(x));
  }
  if (!got.empty()) extra = std::move(got);
  return Error();
}

}  // namespace zc::openapi
