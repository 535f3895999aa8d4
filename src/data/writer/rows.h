// The common shape of an events message turned straight into rows of the store's bulk form: the
// body is parsed once and each event's columns are encoded from the parsed tree, without the
// loose objects and the per-event items of the general path (event::ParseQueuedEventsDTO, then
// PrepareEventsStmts, then the store's EncodeRows). The rows are the ones the general path gives;
// anything else (a body that does not read, another shape, a value that does not encode for its
// column) is left to the general path, which then gives its exact error.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/loosejson/value.h"
#include "data/storage/datatype/datatype.h"
#include "data/storage/storage.h"

namespace zc::data::writer {

// The table of an event's "type" text (see TableForEvent).
std::string_view TableForType(std::string_view type);

// Column types by table and column, looked up without building "<table>.<column>" keys. Holds
// views into the map it was built from, which must outlive it.
class ColumnTypesIndex {
 public:
  using Columns = std::unordered_map<std::string_view, std::string_view>;
  explicit ColumnTypesIndex(const storage::datatype::StorageColumnsTypes& types);
  // The table's columns; null when it has none.
  const Columns* Table(std::string_view table) const;

 private:
  std::unordered_map<std::string_view, Columns> tables_;
};

struct MessageRows {
  std::string TeamID;
  int64_t DomainID = 0;
  // By table and column list, in first-seen order, as the store's EncodeRows groups them.
  std::vector<storage::EncodedRows> Groups;
};

// Appends one row of encoded values to a group's data (the store's AppendEncodedRow).
using AppendRowFunc = std::function<void(std::string& data, std::span<const loose::Value> values)>;

// The message's rows; nullopt when the general path must take the message.
std::optional<MessageRows> EncodeMessageRows(std::string_view body, const ColumnTypesIndex& types,
                                             const AppendRowFunc& append_row);

}  // namespace zc::data::writer
