/*
 * Decodes and encodes the payload of a task as JSON, and maps a dashboard type to its pair of
 * names.
 */
#include <fmt/format.h>

#include "common/json/codec.h"
#include "data/scheduler/task.h"

ZC_JSON_INSTANTIATE(zc::data::scheduler::ScheduledTaskPayload);

namespace zc::data::scheduler {

Error ScheduledTaskPayload::Scan(std::string_view json) {
  // Decoding goes into a fresh object, so a failure leaves this one unchanged.
  ScheduledTaskPayload out;
  if (auto err = json::UnmarshalInto(json, out); err) return Errorf("failed to unmarshal task payload: {}", err);
  *this = std::move(out);
  return {};
}

std::string ScheduledTaskPayload::MarshalJSON() const { return json::Marshal(*this); }

// The match is exact: "dashboards" gives {"dashboards_ids", "dashboards"}, while "Dashboards" ends
// in the error.
Result<std::pair<std::string, std::string>> GetScheduledTaskPayload(std::string_view type) {
  if (type == "dashboards") return std::pair<std::string, std::string>{"dashboards_ids", "dashboards"};
  if (type == "monitoring") return std::pair<std::string, std::string>{"monitoring_ids", "monitoring"};
  return Fail(NewError(fmt::format("unknown dashboard type: {}", type)));
}

}  // namespace zc::data::scheduler
