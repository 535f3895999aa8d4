// Event messages as the writer takes them off the queue: the direct path that turns a message
// straight into rows must give exactly the rows of the general path (the record read into loose
// objects, routed, filtered and encoded per column type) whenever it takes a message, and must
// never take one the general path refuses.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "data/logger/logger.h"
#include "data/writer/general_rows.h"
#include "fuzz/check.h"

namespace {

using zc::data::writer::testing::AppendShownRow;
using zc::data::writer::testing::GeneralRows;
using zc::data::writer::testing::ShowGroups;

using zc::fuzz::Check;

const zc::data::storage::datatype::StorageColumnsTypes& Types() {
  static const zc::data::storage::datatype::StorageColumnsTypes types = {
      {"events.type", "String"},      {"events.domain__id", "Int64"}, {"events.team__id", "String"},
      {"events.time_utc", "DateTime64"}, {"events.count", "UInt8"},  {"events.score", "Float64"},
      {"events.n", "Int32"},          {"events.info", "Json"},       {"events.id", "UUID"},
      {"events.day", "Date"},         {"events.at", "DateTime"},     {"events.small", "Int8"},
      {"events.f", "Float32"},        {"events.big", "UInt64"},      {"alerts.type", "String"},
      {"alerts.domain__id", "Int64"}, {"alerts.level", "Int32"},     {"alerts.info", "Json"},
      {"statuses.type", "String"},    {"pos_events.total", "Float64"}};
  return types;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  zc::data::logger::Init("fatal", {});  // the general path logs what it refuses
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const zc::data::writer::ColumnTypesIndex index(Types());
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  auto direct = zc::data::writer::EncodeMessageRows(body, index, AppendShownRow);
  if (!direct) return 0;
  auto general = GeneralRows(body, Types(), AppendShownRow);
  Check(general.has_value(), "the direct path took a message the general path refuses");
  Check(ShowGroups(direct->Groups) == ShowGroups(*general), "the direct path gave other rows than the general path");
  return 0;
}
