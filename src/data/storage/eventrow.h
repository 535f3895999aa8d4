// How an event of an events record becomes a row of its table: the table its "type" names, the
// record's domain and team in the event, its empty values left out, and each key that is a column
// of the table encoded for the column's type (datatype::EncodeValue). The writer stores events by
// it, and the supplier asks it of every event of a push before the push is taken, so that a push
// is never acknowledged with an event the writer would drop.
#pragma once

#include <cstdint>
#include <string_view>
#include <unordered_map>

#include "common/error.h"
#include "common/loosejson/value.h"
#include "data/storage/datatype/datatype.h"
#include "data/storage/storage.h"

namespace zc::data::storage {

// The table of an event's "type" text: pos -> pos_events, alert and alert_state -> alerts, audit
// -> audit_events, analyzer -> analyzer_events, psim -> psim_events, status -> statuses, acfa ->
// acfa_events, anything else -> events (exact, case-sensitive).
std::string_view TableForType(std::string_view type);
// The same for an event: its "type" when that is a text, else events.
std::string_view TableForEvent(const loose::Object& event);

// Column types by table and column, looked up without building "<table>.<column>" keys. Holds
// views into the map it was built from, which must outlive it.
class ColumnTypesIndex {
 public:
  using Columns = std::unordered_map<std::string_view, std::string_view>;
  explicit ColumnTypesIndex(const datatype::StorageColumnsTypes& types);
  // The table's columns; null when it has none.
  const Columns* Table(std::string_view table) const;

 private:
  std::unordered_map<std::string_view, Columns> tables_;
};

// What a row leaves out: null, "", an empty list or an absent reference (zero, false and empty
// objects stay).
bool IsEmptyValue(const loose::Value& v);

// The row of an event for its table (TableForEvent): "domain__id" and "team__id" are the
// record's domain_id and team in place of the event's own (no "team__id" when team is empty),
// empty values are left out, keys that are no column of the table are skipped without a word, and
// the others, in byte order, are encoded for their column's type. The event itself is not
// changed. row, when given, receives the table, the columns and the encoded values; without it
// the event is only checked. Error: "event field [%s] value encoding to type [%s] failed with
// error %w" for the first key whose value does not encode.
Error EncodeEventRow(const loose::Object& event, int64_t domain_id, std::string_view team, const ColumnTypesIndex& types,
                     Item* row = nullptr);

}  // namespace zc::data::storage
