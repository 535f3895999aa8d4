// Scheduled report tasks: one user's standing order to receive an export of chosen reports,
// dashboards or monitoring pages by e-mail on a cron schedule. The records that cross the
// scheduler's layers, the decoded form of a task's payload, and the PostgreSQL store (table
// "scheduled_tasks", migrations table "scheduler_migrations"), whose operations are the only code
// that reads or writes the table.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "common/json/record.h"
#include "common/time/time.h"

namespace zc::data::db {
class Postgres;
}

namespace zc::data::scheduler {

struct ScheduledTask {
  std::string ID;  // a UUID in text form, drawn by the database on creation
  std::string Title;
  std::string Description;
  std::string CronArguments;  // five or six cron fields, or a descriptor
  std::string UserID;         // the owner's analytics user id
  std::string TeamID;
  std::string UserRerozID;  // the owner's cloud user id, in decimal
  std::string Type;         // "reports", "dashboards" or "monitoring" (column task_type)
  // The payload as JSON text: as read from the table, or what a write stores. Absent: NULL, which
  // the table refuses.
  std::optional<std::string> Payload;
  std::string Timezone;  // IANA name the schedule is read in; empty: the process's local zone
  int64_t JobID = 0;     // the task's job in this process's cron scheduler; 0 when none
  std::string Format;    // export format asked of the exporter ("pdf", "csv")
  friend bool operator==(const ScheduledTask&, const ScheduledTask&) = default;
};

// A task's payload decoded for use. Further members of a stored payload stay as stored until a
// write stores this record in its place.
struct ScheduledTaskPayload {
  std::vector<std::string> ReportsIDs;     // reports_ids, left out when empty
  std::vector<std::string> DashboardsIDs;  // dashboards_ids, left out when empty
  std::vector<std::string> MonitoringIDs;  // monitoring_ids, left out when empty
  std::string Recipient;                   // addresses separated by commas
  std::string Locale;                      // language of the e-mail ("en", "ru", ...)

  // Decodes JSON text: unknown members are ignored, missing ones stay empty, null gives an empty
  // payload, a member of the wrong kind fails. Error: "failed to unmarshal task payload: %w".
  Error Scan(std::string_view json);
  std::string MarshalJSON() const;
};

// The payload key and task type the cleanup queries use for a dashboard type: "dashboards" ->
// ("dashboards_ids", "dashboards"), "monitoring" -> ("monitoring_ids", "monitoring"). Anything
// else, "reports" included: "unknown dashboard type: %s".
Result<std::pair<std::string, std::string>> GetScheduledTaskPayload(std::string_view type);

// The store as the task scheduler uses it. Every operation takes the caller's context, runs one
// statement (two for DeleteDashboardFromPayload) and passes database failures up unchanged unless
// told otherwise. Not found is never an error here.
class Repository {
 public:
  virtual ~Repository() = default;
  // Inserts the task; an empty ID lets the database draw one, empty user and team ids are stored
  // as NULL, every other member is written as given (an empty format too). The new id is written
  // back into task.ID.
  virtual Error CreateScheduledTask(const Context& ctx, ScheduledTask& task) = 0;
  // (a) deletes the tasks of the type whose list under the key is exactly [id]; (b) takes id out
  // of the longer lists. Not atomic: when (b) fails, (a) stays.
  virtual Error DeleteDashboardFromPayload(const Context& ctx, std::string_view type, std::string_view id) = 0;
  // An empty ID deletes nothing and fails.
  virtual Error DeleteScheduledTask(const Context& ctx, const ScheduledTask& task) = 0;
  // The creation time of the newest task; the zero time for an empty table.
  virtual Result<Time> GetLastTimestampForScheduledTasks(const Context& ctx) = 0;
  // None for no such row or an empty id; an id that is no UUID is the database's error.
  virtual Result<std::optional<ScheduledTask>> GetScheduledTaskByID(const Context& ctx, std::string_view id) = 0;
  // Newest first, created at or before the bound when one is given.
  virtual Result<std::vector<ScheduledTask>> GetScheduledTasks(const Context& ctx, int64_t limit, int64_t offset,
                                                               std::optional<Time> bound) = 0;
  // The tasks created at or after `since`, oldest first.
  virtual Result<std::vector<ScheduledTask>> GetScheduledTasksCreatedSince(const Context& ctx, Time since) = 0;
  // The tasks of the type ("dashboards", "monitoring") whose list is exactly [id]. Errors:
  // "unknown dashboard type: %s", "failed to fetch tasks by dashboard ID: %w".
  virtual Result<std::vector<ScheduledTask>> GetTasksByDashboardID(const Context& ctx, std::string_view type,
                                                                   std::string_view id) = 0;
  // The report tasks whose reports_ids holds the id, whatever the list's length.
  virtual Result<std::vector<ScheduledTask>> GetTasksByReportID(const Context& ctx, std::string_view id) = 0;
  // The user's tasks, of the given types when the list is not empty.
  virtual Result<std::vector<ScheduledTask>> GetUserScheduledTasks(const Context& ctx, std::string_view user_id,
                                                                   const std::vector<std::string>& types) = 0;
  virtual Result<std::vector<ScheduledTask>> GetUserScheduledTasksByRerozID(const Context& ctx,
                                                                            std::string_view reroz_id,
                                                                            const std::vector<std::string>& types) = 0;
  // Writes every member that is not empty or zero; an empty ID updates nothing and fails.
  virtual Error UpdateScheduledTask(const Context& ctx, const ScheduledTask& task) = 0;
  // The payload becomes `payload` only while the row still holds `expected` (compared as JSON);
  // false, changing nothing, when another change came first or the row is gone.
  virtual Result<bool> UpdateScheduledTaskPayloadIf(const Context& ctx, std::string_view id, std::string_view expected,
                                                    std::string_view payload) = 0;
  // Deletes the row only while it still holds the payload `expected`; false otherwise.
  virtual Result<bool> DeleteScheduledTaskIf(const Context& ctx, std::string_view id, std::string_view expected) = 0;
};

class PostgresRepository final : public Repository {
 public:
  explicit PostgresRepository(std::shared_ptr<db::Postgres> db) : db_(std::move(db)) {}
  // The table's migrations under "scheduler_migrations".
  Error Migrate();

  Error CreateScheduledTask(const Context& ctx, ScheduledTask& task) override;
  Error DeleteDashboardFromPayload(const Context& ctx, std::string_view type, std::string_view id) override;
  Error DeleteScheduledTask(const Context& ctx, const ScheduledTask& task) override;
  Result<Time> GetLastTimestampForScheduledTasks(const Context& ctx) override;
  Result<std::optional<ScheduledTask>> GetScheduledTaskByID(const Context& ctx, std::string_view id) override;
  Result<std::vector<ScheduledTask>> GetScheduledTasks(const Context& ctx, int64_t limit, int64_t offset,
                                                       std::optional<Time> bound) override;
  Result<std::vector<ScheduledTask>> GetScheduledTasksCreatedSince(const Context& ctx, Time since) override;
  Result<std::vector<ScheduledTask>> GetTasksByDashboardID(const Context& ctx, std::string_view type,
                                                           std::string_view id) override;
  Result<std::vector<ScheduledTask>> GetTasksByReportID(const Context& ctx, std::string_view id) override;
  Result<std::vector<ScheduledTask>> GetUserScheduledTasks(const Context& ctx, std::string_view user_id,
                                                           const std::vector<std::string>& types) override;
  Result<std::vector<ScheduledTask>> GetUserScheduledTasksByRerozID(const Context& ctx, std::string_view reroz_id,
                                                                    const std::vector<std::string>& types) override;
  Error UpdateScheduledTask(const Context& ctx, const ScheduledTask& task) override;
  Result<bool> UpdateScheduledTaskPayloadIf(const Context& ctx, std::string_view id, std::string_view expected,
                                            std::string_view payload) override;
  Result<bool> DeleteScheduledTaskIf(const Context& ctx, std::string_view id, std::string_view expected) override;

 private:
  std::shared_ptr<db::Postgres> db_;
};

}  // namespace zc::data::scheduler

template <>
struct zc::json::Describe<zc::data::scheduler::ScheduledTaskPayload> {
  using T = zc::data::scheduler::ScheduledTaskPayload;
  static constexpr auto fields = zc::Fields(zc::json::Field("reports_ids", &T::ReportsIDs, zc::json::kOmitEmpty),
                                            zc::json::Field("dashboards_ids", &T::DashboardsIDs, zc::json::kOmitEmpty),
                                            zc::json::Field("monitoring_ids", &T::MonitoringIDs, zc::json::kOmitEmpty),
                                            zc::json::Field("recipient", &T::Recipient),
                                            zc::json::Field("locale", &T::Locale));
};
