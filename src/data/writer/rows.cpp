#include "data/writer/rows.h"

#include <algorithm>
#include <cmath>

#include <boost/json/monotonic_resource.hpp>
#include <boost/json/value.hpp>

#include "common/boostlib/json_parse.h"
#include "common/loosejson/from_boost.h"
#include "common/strings.h"

namespace zc::data::writer {
namespace {

namespace json = boost::json;

// Every number of the tree is finite, as the general path's parse requires.
bool AllFinite(const json::value& v) {
  switch (v.kind()) {
    case json::kind::double_: return std::isfinite(v.get_double());
    case json::kind::array:
      return std::all_of(v.get_array().begin(), v.get_array().end(), [](const json::value& e) { return AllFinite(e); });
    case json::kind::object:
      return std::all_of(v.get_object().begin(), v.get_object().end(),
                         [](const json::key_value_pair& kv) { return AllFinite(kv.value()); });
    default: return true;
  }
}

// An integer field of the record, when it reads as the general path reads it (a JSON number of
// an integral value, exact as a double); null reads as 0.
std::optional<int64_t> IntField(const json::value& v) {
  constexpr int64_t kExact = int64_t{1} << 53;
  if (v.is_null()) return int64_t{0};
  if (v.is_int64() && v.get_int64() >= -kExact && v.get_int64() <= kExact) return v.get_int64();
  if (v.is_uint64() && v.get_uint64() <= static_cast<uint64_t>(kExact)) return static_cast<int64_t>(v.get_uint64());
  return std::nullopt;
}

// A text field of the record; null reads as "".
std::optional<std::string_view> TextField(const json::value& v) {
  if (v.is_null()) return std::string_view();
  if (v.is_string()) return std::string_view(v.get_string());
  return std::nullopt;
}

// null, "" and [] are left out of the row.
bool IsEmpty(const json::value& v) {
  return v.is_null() || (v.is_string() && v.get_string().empty()) || (v.is_array() && v.get_array().empty());
}

// The record of a body: the payload of a wrapped envelope, else the body itself. Envelope keys
// are matched in any case; a body with two keys of one meaning is left to the general path.
const json::value* Record(const json::value& root) {
  const auto* top = root.if_object();
  if (top == nullptr) return nullptr;
  bool wrapped = false;
  const json::value* payload = nullptr;
  int wrapped_keys = 0, payload_keys = 0;
  for (const auto& kv : *top) {
    const std::string_view key = kv.key();
    const json::value& v = kv.value();
    if (EqualFold(key, "isWrappedData")) {
      if (++wrapped_keys > 1) return nullptr;
      if (v.is_bool()) wrapped = v.get_bool();
      else if (!v.is_null()) return nullptr;
    } else if (EqualFold(key, "requestId")) {
      if (!v.is_null() && !v.is_string()) return nullptr;
    } else if (EqualFold(key, "payload")) {
      if (++payload_keys > 1) return nullptr;
      payload = &v;
    }
  }
  return wrapped ? payload : &root;
}

struct Member {
  std::string_view key;
  const json::value* value = nullptr;  // from the event
  const loose::Value* fixed = nullptr;  // domain__id or team__id of the record
};

}  // namespace

std::optional<MessageRows> EncodeMessageRows(std::string_view body, const ColumnTypesIndex& types,
                                             const AppendRowFunc& append_row) {
  // The tree lives only for this call: its parts are carved from a few blocks.
  unsigned char first_block[4096];
  json::monotonic_resource mr(first_block, sizeof first_block);
  boost::system::error_code ec;
  const json::value root = boostjson::Parse(body, ec, {}, &mr);
  if (ec || !AllFinite(root)) return std::nullopt;
  const json::value* record = Record(root);
  if (record == nullptr || !record->is_object()) return std::nullopt;

  MessageRows out;
  const json::array* events = nullptr;
  for (const auto& kv : record->get_object()) {
    const std::string_view key = kv.key();
    const json::value& v = kv.value();
    if (key == "team") {
      auto t = TextField(v);
      if (!t) return std::nullopt;
      out.TeamID = *t;
    } else if (key == "team_reroz_id") {
      if (!IntField(v)) return std::nullopt;
    } else if (key == "domain_id") {
      auto d = IntField(v);
      if (!d) return std::nullopt;
      out.DomainID = *d;
    } else if (key == "account_number") {
      if (!TextField(v)) return std::nullopt;
    } else if (key == "events") {
      if (v.is_null()) continue;
      if (!v.is_array()) return std::nullopt;
      events = &v.get_array();
    }
  }
  if (events == nullptr) return out;

  const loose::Value domain(out.DomainID);
  const loose::Value team(out.TeamID);
  std::vector<Member> members;
  std::vector<std::string_view> columns;
  std::vector<loose::Value> values;
  size_t last_group = 0;
  for (const auto& e : *events) {
    const json::object* event = e.if_object();
    if (event == nullptr && !e.is_null()) return std::nullopt;
    members.clear();
    std::string_view table = "events";
    if (event != nullptr) {
      for (const auto& kv : *event) {
        const std::string_view key = kv.key();
        if (key == "domain__id" || key == "team__id") continue;  // the record's values replace them
        if (key == "type" && kv.value().is_string()) table = TableForType(kv.value().get_string());
        if (IsEmpty(kv.value())) continue;
        members.push_back({key, &kv.value(), nullptr});
      }
    }
    members.push_back({"domain__id", nullptr, &domain});
    if (!out.TeamID.empty()) members.push_back({"team__id", nullptr, &team});
    // Columns in byte order of their keys.
    std::sort(members.begin(), members.end(), [](const Member& a, const Member& b) { return a.key < b.key; });

    const ColumnTypesIndex::Columns* cols = types.Table(table);
    columns.clear();
    values.clear();
    if (cols != nullptr) {
      for (const auto& m : members) {
        auto it = cols->find(m.key);
        if (it == cols->end()) continue;
        bool finite = true;
        auto encoded = m.fixed != nullptr ? storage::datatype::EncodeValue(it->second, *m.fixed)
                                          : storage::datatype::EncodeValue(
                                                it->second, loose::FromBoost(*m.value, finite, loose::JSONNumbers::kExactIntegers));
        if (!encoded) return std::nullopt;
        columns.push_back(m.key);
        values.push_back(std::move(*encoded));
      }
    }

    auto same = [&](const storage::EncodedRows& g) {
      return g.TableName == table && std::equal(g.Columns.begin(), g.Columns.end(), columns.begin(), columns.end());
    };
    size_t gi = last_group;
    if (gi >= out.Groups.size() || !same(out.Groups[gi])) {
      gi = 0;
      while (gi < out.Groups.size() && !same(out.Groups[gi])) ++gi;
      if (gi == out.Groups.size()) {
        out.Groups.push_back({std::string(table), std::vector<std::string>(columns.begin(), columns.end()), {}, 0});
      }
    }
    last_group = gi;
    auto& g = out.Groups[gi];
    append_row(g.Data, values);
    ++g.Rows;
  }
  return out;
}

}  // namespace zc::data::writer
