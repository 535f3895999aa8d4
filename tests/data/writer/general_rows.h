// The rows the writer's general path gives for one message body (the events record read into
// loose objects, PrepareEventsStmts, then grouped by table and column list as the stores group
// them): what the direct path of rows.h is held to.
#pragma once

#include <algorithm>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/loosejson/cast.h"
#include "data/event/events_dto.h"
#include "data/writer/rows.h"
#include "data/writer/service.h"

namespace zc::data::writer::testing {

// A store-free row form: each value's kind and text, comma-separated, one row a line.
inline void AppendShownRow(std::string& data, std::span<const loose::Value> values) {
  for (size_t i = 0; i < values.size(); ++i) {
    const auto& v = values[i];
    if (i) data += ',';
    data += v.TypeName();
    data += '(';
    data += v.As<loose::DateTime>() ? cast::FormatRFC3339Nano(*v.As<loose::DateTime>()) : v.DefaultText();
    data += ')';
  }
  data += '\n';
}

inline Result<std::vector<storage::EncodedRows>> GeneralRows(std::string_view body,
                                                             const storage::datatype::StorageColumnsTypes& types,
                                                             const AppendRowFunc& append_row) {
  auto dto = event::ParseQueuedEventsDTO(body);
  if (!dto) return Fail(dto.error());
  auto items = PrepareEventsStmts(*dto, Result<storage::datatype::StorageColumnsTypes>(types));
  if (!items) return Fail(items.error());
  std::vector<storage::EncodedRows> groups;
  for (const auto& item : *items) {
    auto it = std::find_if(groups.begin(), groups.end(), [&](const storage::EncodedRows& g) {
      return g.TableName == item.TableName && g.Columns == item.Columns;
    });
    if (it == groups.end()) it = groups.insert(groups.end(), {item.TableName, item.Columns, {}, 0});
    append_row(it->Data, item.Values);
    ++it->Rows;
  }
  return groups;
}

// The groups as one text, for comparisons that show what differs.
inline std::string ShowGroups(const std::vector<storage::EncodedRows>& groups) {
  std::string out;
  for (const auto& g : groups) {
    out += g.TableName + " (";
    for (size_t i = 0; i < g.Columns.size(); ++i) out += (i ? "," : "") + g.Columns[i];
    out += ") " + std::to_string(g.Rows) + "\n" + g.Data;
  }
  return out;
}

}  // namespace zc::data::writer::testing
