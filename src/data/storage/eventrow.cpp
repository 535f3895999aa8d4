/*
 * Turns an event into the table name, columns and values of one row, or checks that it could be
 * turned into one. The event's type picks the table, ColumnTypesIndex gives that table's column
 * types, and EncodeEventRow walks the event's keys while merging in the record's domain and team.
 * Storing and checking share that walk and differ in the final step for a key, so both meet the
 * same keys in the same order.
 */
#include "data/storage/eventrow.h"

#include <array>
#include <string>

namespace zc::data::storage {

using loose::Value;

std::string_view TableForType(std::string_view t) {
  if (t == "pos") return "pos_events";
  if (t == "alert" || t == "alert_state") return "alerts";
  if (t == "audit") return "audit_events";
  if (t == "analyzer") return "analyzer_events";
  if (t == "psim") return "psim_events";
  if (t == "status") return "statuses";
  if (t == "acfa") return "acfa_events";
  return "events";
}

std::string_view TableForEvent(const loose::Object& event) {
  const auto& m = event.Members();
  auto it = m.find("type");
  if (it == m.end()) return "events";
  const auto* t = it->second.As<std::string>();
  return t == nullptr ? "events" : TableForType(*t);
}

ColumnTypesIndex::ColumnTypesIndex(const datatype::StorageColumnsTypes& types) {
  for (const auto& [key, type] : types) {
    const std::string_view k = key;
    const size_t dot = k.find('.');
    // A key without a dot names no column and is passed over. The split is at the first dot, so
    // "events.a.b" gives table "events" and column "a.b".
    if (dot == std::string_view::npos) continue;
    tables_[k.substr(0, dot)].emplace(k.substr(dot + 1), type);
  }
}

const ColumnTypesIndex::Columns* ColumnTypesIndex::Table(std::string_view table) const {
  auto it = tables_.find(table);
  return it == tables_.end() ? nullptr : &it->second;
}

bool IsEmptyValue(const Value& v) {
  if (v.IsNull()) return true;
  if (const auto* s = v.As<std::string>()) return s->empty();
  if (const auto* l = v.As<std::shared_ptr<loose::List>>()) return *l == nullptr || (*l)->empty();
  // The reference is not followed: one that points to an empty text still counts as a value.
  if (const auto* r = v.As<Value::Ref>()) return *r == nullptr;
  return false;
}

Error EncodeEventRow(const loose::Object& event, int64_t domain_id, std::string_view team, const ColumnTypesIndex& types,
                     Item* row) {
  static const std::string kDomain = "domain__id", kTeam = "team__id";
  const std::string_view table = TableForEvent(event);
  if (row != nullptr) {
    row->TableName = std::string(table);
    row->Columns.clear();
    row->Values.clear();
  }
  const ColumnTypesIndex::Columns* columns = types.Table(table);
  // A table without known columns gives no error; the row then carries its table name and nothing
  // else.
  if (columns == nullptr) return {};
  auto put = [&](const std::string& key, const Value& value) -> Error {
    auto it = columns->find(key);
    if (it == columns->end()) return {};
    auto fault = [&](const Error& err) {
      return Errorf("event field [{}] value encoding to type [{}] failed with error {}", key, it->second, err);
    };
    // CheckValue stands in for the encoding here, and its errors get the same wrapping as those of
    // EncodeValue.
    if (row == nullptr) {
      if (auto err = datatype::CheckValue(it->second, value); err) return fault(err);
      return {};
    }
    auto encoded = datatype::EncodeValue(it->second, value);
    if (!encoded) return fault(encoded.error());
    row->Columns.push_back(key);
    row->Values.push_back(std::move(*encoded));
    return {};
  };
  // The record's keys, in byte order ("domain__id" < "team__id"), merged into the event's.
  const Value domain(domain_id);
  const Value team_value(team);
  struct Fixed {
    const std::string* key;
    const Value* value;
  };
  std::array<Fixed, 2> fixed{{{&kDomain, &domain}, {&kTeam, &team_value}}};
  const size_t fixed_count = team.empty() ? 1 : 2;
  size_t next = 0;
  const auto& members = event.Members();
  if (row != nullptr) {
    row->Columns.reserve(members.size() + fixed_count);
    row->Values.reserve(members.size() + fixed_count);
  }
  for (const auto& [key, value] : members) {
    // A fixed key goes in before the first event key that sorts after it. With the keys "alpha",
    // "domain__id" and "zone" and a team set, the row gets alpha, the record's domain__id,
    // team__id, then zone.
    for (; next < fixed_count && *fixed[next].key < key; ++next) {
      if (auto err = put(*fixed[next].key, *fixed[next].value); err) return err;
    }
    // The event's own domain and team are dropped even when team is empty and no team__id is
    // written in their place.
    if (key == kDomain || key == kTeam || IsEmptyValue(value)) continue;
    if (auto err = put(key, value); err) return err;
  }
  // Fixed keys that sort after the event's last key, or both for an empty event, are still due
  // here.
  for (; next < fixed_count; ++next) {
    if (auto err = put(*fixed[next].key, *fixed[next].value); err) return err;
  }
  return {};
}

}  // namespace zc::data::storage
