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
#include <vector>

#include "common/loosejson/value.h"
#include "data/storage/datatype/datatype.h"
#include "data/storage/eventrow.h"
#include "data/storage/storage.h"

namespace zc::data::writer {

// The routing and the column types of the event tables, shared with the supplier's check of a
// push (data/storage/eventrow.h).
using storage::ColumnTypesIndex;
using storage::TableForType;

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
