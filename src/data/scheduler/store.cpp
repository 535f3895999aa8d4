/*
 * Stores scheduled tasks in the PostgreSQL table scheduled_tasks and brings that table to its
 * current layout. The SQL sits in constants built once, and each repository operation binds its
 * arguments to one of them by position ($1, $2, ...). Reads of whole tasks share one path: Select
 * builds the query over a fixed column list, the rows arrive as TaskRow tuples, and TasksOf turns
 * them into ScheduledTask records or passes the error on. Migrate has to succeed before the other
 * operations, which name columns that its steps create.
 */
#include <fmt/format.h>

#include "common/pg/runner.h"
#include "common/uuid.h"
#include "data/db/postgres.h"
#include "data/db/tables.h"
#include "data/scheduler/task.h"

namespace zc::data::scheduler {
namespace {

// The layout of a fresh table; the later migrations bring a table of an earlier layout to it.
const db::TableLayout& ScheduledTaskInitial() {
  static const db::TableLayout kLayout{
      "scheduled_tasks",
      {
          {"created_at", "timestamp with time zone"},
          {"id", "uuid", true, false, "uuid_generate_v4()"},
          {"title", "varchar(1024)", false, true},
          {"description", "varchar(4096)"},
          {"cron_arguments", "text", false, true},
          {"user_id", "text", false, false, "null"},
          {"team_id", "text", false, false, "null"},
          {"user_reroz_id", "text", false, true},
          {"payload", "jsonb", false, true},
          {"timezone", "varchar(1024)", false, true},
          {"job_id", "bigint"},
          {"format", "text", false, false, "'pdf'"},
          {"task_type", "text"},
      },
      {{"idx_scheduled_tasks_user_id", {"user_id"}}, {"idx_scheduled_tasks_team_id", {"team_id"}}},
  };
  return kLayout;
}

// Runs under the background context because a migration step receives only the database, no
// caller's context. The count of affected rows is dropped, so a statement that changes nothing is
// a success.
Error RunSQL(db::Postgres& db, std::string_view sql) {
  auto n = pg::Runner(*db.GetConnection(), Context::Background()).Exec(pg::Statement::Dynamic(std::string(sql)));
  return n ? Error() : n.error();
}

// The steps must tolerate a table that already has their change: a fresh table gets format,
// user_reroz_id and task_type from the layout in "initial", and the later steps then find nothing
// to do. Hence the IF EXISTS and IF NOT EXISTS in their statements.
const std::vector<db::Migration>& Migrations() {
  static const std::vector<db::Migration> kList = {
      {"initial",
       [](db::Postgres& db) -> Error {
         // Has to come before the table: the default of the id column calls uuid_generate_v4(),
         // which this extension provides.
         if (auto err = RunSQL(db, R"(CREATE EXTENSION IF NOT EXISTS "uuid-ossp")"); err) return err;
         pg::Executor& ex = *db.GetConnection();
         if (auto err = db::CreateTableIfNotExists(ex, Context::Background(), std::span(&ScheduledTaskInitial(), 1)); err) {
           return err;
         }
         // Matters only for a table that existed before; a fresh one has the column from the
         // layout. Rows already there get NULL, which kTaskColumns reads as ''.
         if (auto err = RunSQL(db, "ALTER TABLE scheduled_tasks ADD column IF NOT EXISTS timezone TEXT"); err) return err;
         return RunSQL(db, "ALTER TABLE scheduled_tasks DROP COLUMN IF EXISTS updated_at, DROP COLUMN IF EXISTS deleted_at");
       }},
      {"add report format column",
       [](db::Postgres& db) { return RunSQL(db, "ALTER TABLE scheduled_tasks ADD column IF NOT EXISTS format TEXT DEFAULT 'pdf'"); }},
      {"drop user id reference",
       [](db::Postgres& db) {
         // A fresh table has no such constraint, since its layout declares no reference; IF EXISTS
         // lets the step pass there.
         return RunSQL(db, "ALTER TABLE scheduled_tasks DROP CONSTRAINT IF EXISTS scheduled_tasks_user_id_fkey");
       }},
      {"add user cloud id column",
       [](db::Postgres& db) { return RunSQL(db, "ALTER TABLE scheduled_tasks ADD column IF NOT EXISTS user_reroz_id TEXT"); }},
      {"add task type column",
       [](db::Postgres& db) { return RunSQL(db, "ALTER TABLE scheduled_tasks ADD column IF NOT EXISTS task_type TEXT"); }},
  };
  return kList;
}

// Columns added to a table of an earlier layout are plain nullable text: read as empty.
constexpr std::string_view kTaskColumns =
    "id::text, title, COALESCE(description, ''), cron_arguments, COALESCE(user_id, ''), COALESCE(team_id, ''), "
    "COALESCE(user_reroz_id, ''), COALESCE(task_type, ''), payload::text, COALESCE(timezone, ''), "
    "COALESCE(job_id, 0), COALESCE(format, '')";

using TaskRow = std::tuple<std::string, std::string, std::string, std::string, std::string, std::string, std::string,
                           std::string, std::optional<std::string>, std::string, int64_t, std::string>;

// Matches by position alone: kTaskColumns, TaskRow and the members of ScheduledTask must keep one
// order. The first eight values are all strings, so swapping two of them in one place still
// compiles and puts, say, a team id into UserID.
ScheduledTask TaskOfRow(TaskRow&& r) {
  auto& [id, title, desc, cron, user, team, reroz, type, payload, tz, job, format] = r;
  return ScheduledTask{std::move(id),    std::move(title), std::move(desc),    std::move(cron), std::move(user),
                       std::move(team),  std::move(reroz), std::move(type),    std::move(payload), std::move(tz),
                       job,              std::move(format)};
}

// No rows give an empty vector, not an error; a failed query keeps its error unchanged for the
// caller to wrap.
Result<std::vector<ScheduledTask>> TasksOf(Result<std::vector<TaskRow>> rows) {
  if (!rows) return Fail(rows.error());
  std::vector<ScheduledTask> out;
  out.reserve(rows->size());
  for (auto& r : *rows) out.push_back(TaskOfRow(std::move(r)));
  return out;
}

// The condition goes into the SQL as it stands, so it must be fixed text with values left as $n.
// It ends the statement, which lets callers append ORDER BY and LIMIT to it; a query without a
// condition passes "true" first.
std::string Select(std::string_view where) {
  return fmt::format("SELECT {} FROM scheduled_tasks WHERE {}", kTaskColumns, where);
}

// Empty id, user and team ids take the columns' defaults (a new UUID, NULL).
const pg::Statement kInsert(
    "INSERT INTO scheduled_tasks (created_at, id, title, description, cron_arguments, user_id, team_id, user_reroz_id, "
    "payload, timezone, job_id, format, task_type) VALUES (now(), COALESCE(NULLIF($1, '')::uuid, uuid_generate_v4()), "
    "$2, $3, $4, NULLIF($5, ''), NULLIF($6, ''), $7, $8::jsonb, $9, $10, $11, $12) RETURNING id::text");
// Members that are empty or zero leave their column as it is.
const pg::Statement kUpdate(
    "UPDATE scheduled_tasks SET title = COALESCE(NULLIF($2, ''), title), "
    "description = COALESCE(NULLIF($3, ''), description), cron_arguments = COALESCE(NULLIF($4, ''), cron_arguments), "
    "user_id = COALESCE(NULLIF($5, ''), user_id), team_id = COALESCE(NULLIF($6, ''), team_id), "
    "user_reroz_id = COALESCE(NULLIF($7, ''), user_reroz_id), task_type = COALESCE(NULLIF($8, ''), task_type), "
    "payload = COALESCE($9::jsonb, payload), timezone = COALESCE(NULLIF($10, ''), timezone), "
    "job_id = COALESCE(NULLIF($11::bigint, 0), job_id), format = COALESCE(NULLIF($12, ''), format) "
    "WHERE id = $1::uuid");
const pg::Statement kDelete("DELETE FROM scheduled_tasks WHERE id = $1::uuid");
// The comparison and the write are one statement, so no other writer can come between them. As
// jsonb, {"a":1,"b":2} equals {"b":2, "a":1}: spacing and key order do not count as a change.
const pg::Statement kPayloadIf(
    "UPDATE scheduled_tasks SET payload = $3::jsonb WHERE id = $1::uuid AND payload = $2::jsonb");
const pg::Statement kDeleteIf("DELETE FROM scheduled_tasks WHERE id = $1::uuid AND payload = $2::jsonb");
const pg::Statement kLast("SELECT created_at FROM scheduled_tasks ORDER BY created_at DESC LIMIT 1");
// The cast raises a database error for text that is no UUID, which is why GetScheduledTaskByID
// checks the id first.
const pg::Statement kByID(Select("id = $1::uuid"));
// Pages end their order in the key: tasks created at one time (in one transaction) came in
// another order for each page, and the start-up's loading skipped some of them.
const pg::Statement kPage(Select("true ORDER BY created_at DESC, id DESC LIMIT $1 OFFSET $2"));
// A bound held fixed over all pages keeps newer tasks out. Without it, a task created between two
// pages moves every row down by one, and the last row of the first page appears again on the
// second.
const pg::Statement kPageBefore(Select("created_at <= $3 ORDER BY created_at DESC, id DESC LIMIT $1 OFFSET $2"));
// The bound is inclusive: a caller that passes a time it has already read up to gets the tasks of
// that very instant again.
const pg::Statement kCreatedSince(Select("created_at >= $1 ORDER BY created_at, id"));
// Matches whole elements, so "12" does not find a list holding "123". A payload without the key
// yields NULL in the condition and is left out.
const pg::Statement kByReport(Select(
    "task_type = $1 AND jsonb_typeof(payload->'reports_ids') = 'array' AND payload->'reports_ids' @> jsonb_build_array($2::text)"));
const pg::Statement kByUser(Select("user_id = $1"));
// ANY over an empty array matches no row, so an empty type list needs the untyped statement
// instead. None of these four statements sets an order for its rows.
const pg::Statement kByUserTyped(Select("user_id = $1 AND task_type = ANY($2)"));
const pg::Statement kByReroz(Select("user_reroz_id = $1"));
const pg::Statement kByRerozTyped(Select("user_reroz_id = $1 AND task_type = ANY($2)"));

// The statements of one payload key (a list in the payload of one task type).
struct KeyStatements {
  // The length is a parameter here ($3, for which GetTasksByDashboardID passes 1), while the other
  // two have it written in.
  pg::Statement only;    // the tasks whose list is exactly [id]
  pg::Statement drop;    // (a) of the cleanup
  pg::Statement shrink;  // (b) of the cleanup
};

// The key becomes part of the SQL text, so it must be a fixed name, never caller input. The braces
// '{{{0}}}' come out as the jsonb_set path '{dashboards_ids}' for that key. The ::text casts give
// $2 a type that PostgreSQL could not otherwise settle for jsonb_build_array, and choose the "-"
// that removes by value.
KeyStatements StatementsOf(std::string_view key) {
  // Also false for a payload without the key, as jsonb_typeof of NULL is NULL.
  const std::string is_array = fmt::format("jsonb_typeof(payload->'{0}') = 'array'", key);
  const std::string holds = fmt::format("payload->'{0}' @> jsonb_build_array($2::text)", key);
  return KeyStatements{
      pg::Statement(Select(fmt::format("task_type = $1 AND {} AND jsonb_array_length(payload->'{}') = $3 AND {}", is_array,
                                       key, holds))),
      pg::Statement(fmt::format(
          "DELETE FROM scheduled_tasks WHERE task_type = $1 AND {} AND jsonb_array_length(payload->'{}') = 1 AND {}",
          is_array, key, holds)),
      pg::Statement(fmt::format("UPDATE scheduled_tasks SET payload = jsonb_set(payload, '{{{0}}}', (payload->'{0}') - $2::text) "
                                "WHERE task_type = $1 AND {1} AND jsonb_array_length(payload->'{0}') > 1 AND {2}",
                                key, is_array, holds)),
  };
}

const KeyStatements& DashboardStatements() {
  static const KeyStatements k = StatementsOf("dashboards_ids");
  return k;
}
const KeyStatements& MonitoringStatements() {
  static const KeyStatements k = StatementsOf("monitoring_ids");
  return k;
}
// Any key other than "dashboards_ids" gets the monitoring statements, so callers pass only a key
// that GetScheduledTaskPayload returned; it has refused other types by then.
const KeyStatements& StatementsOfKey(std::string_view key) {
  return key == "dashboards_ids" ? DashboardStatements() : MonitoringStatements();
}

// What the database mapper says of a write without an id condition.
Error ErrMissingWhereClause() {
  // Allocated once and never freed, so it stays valid even while static objects are destroyed at
  // exit. Callers get a copy.
  static const Error& e = *new Error(NewError("WHERE conditions required"));
  return e;
}

}  // namespace

Error PostgresRepository::Migrate() { return db_->Migrate("scheduler_migrations", Migrations()); }

// The arguments follow $1 to $12 of kInsert, where the type comes last; in kUpdate it is $8, so
// the two lists cannot be copied from one another.
Error PostgresRepository::CreateScheduledTask(const Context& ctx, ScheduledTask& t) {
  auto id = pg::Runner(*db_->GetConnection(), ctx)
                .Get<std::string>(kInsert, t.ID, t.Title, t.Description, t.CronArguments, t.UserID, t.TeamID,
                                  t.UserRerozID, t.Payload, t.Timezone, t.JobID, t.Format, t.Type);
  if (!id) return id.error();
  // Reached only on success; after a failure t.ID keeps what the caller put there. The database's
  // text form replaces a given id too, so one in capitals comes back in lower case.
  t.ID = std::move(*id);
  return {};
}

// For id "a", a task with ["a"] is deleted, one with ["a","b"] is left with ["b"], and one with
// ["b"] is untouched. Since rows already handled no longer match, calling it again after the
// second statement failed completes the work.
Error PostgresRepository::DeleteDashboardFromPayload(const Context& ctx, std::string_view type, std::string_view id) {
  auto kt = GetScheduledTaskPayload(type);
  if (!kt) return kt.error();
  const auto& st = StatementsOfKey(kt->first);
  pg::Runner r(*db_->GetConnection(), ctx);
  if (auto n = r.Exec(st.drop, kt->second, std::string(id)); !n) return n.error();
  if (auto n = r.Exec(st.shrink, kt->second, std::string(id)); !n) return n.error();
  return {};
}

Error PostgresRepository::DeleteScheduledTask(const Context& ctx, const ScheduledTask& t) {
  if (t.ID.empty()) return ErrMissingWhereClause();
  auto n = pg::Runner(*db_->GetConnection(), ctx).Exec(kDelete, t.ID);
  // The row count is not looked at: deleting a task that is already gone succeeds.
  return n ? Error() : n.error();
}

// `expected` and `payload` must be valid JSON; otherwise the cast to jsonb fails and the result is
// an error, not false.
Result<bool> PostgresRepository::UpdateScheduledTaskPayloadIf(const Context& ctx, std::string_view id,
                                                              std::string_view expected, std::string_view payload) {
  if (id.empty()) return Fail(ErrMissingWhereClause());
  auto n = pg::Runner(*db_->GetConnection(), ctx).Exec(kPayloadIf, std::string(id), std::string(expected), std::string(payload));
  if (!n) return Fail(n.error());
  // False does not tell a changed payload from a missing row; a caller that needs to know must
  // read the task again.
  return *n > 0;
}

Result<bool> PostgresRepository::DeleteScheduledTaskIf(const Context& ctx, std::string_view id, std::string_view expected) {
  if (id.empty()) return Fail(ErrMissingWhereClause());
  auto n = pg::Runner(*db_->GetConnection(), ctx).Exec(kDeleteIf, std::string(id), std::string(expected));
  if (!n) return Fail(n.error());
  return *n > 0;
}

Result<Time> PostgresRepository::GetLastTimestampForScheduledTasks(const Context& ctx) {
  auto rows = pg::Runner(*db_->GetConnection(), ctx).Select<std::optional<Time>>(kLast);
  if (!rows) return Fail(rows.error());
  // The select asks for an optional because created_at may be NULL; that and an empty table both
  // give the zero time.
  if (rows->empty() || !rows->front()) return Time();
  return *rows->front();
}

// The result has two layers: an error means the query failed, an empty optional means there is no
// such task. Callers must check both before using the value.
Result<std::optional<ScheduledTask>> PostgresRepository::GetScheduledTaskByID(const Context& ctx, std::string_view id) {
  // A text that is no UUID names no task (a caller's typing, not a failure of the database).
  if (id.empty() || !CanonicalUUID(id)) return std::optional<ScheduledTask>();
  auto rows = TasksOf(pg::Runner(*db_->GetConnection(), ctx).Select<TaskRow>(kByID, std::string(id)));
  if (!rows) return Fail(rows.error());
  if (rows->empty()) return std::optional<ScheduledTask>();
  return std::optional<ScheduledTask>(std::move(rows->front()));
}

// The offset counts rows, not pages: with a limit of 50 the third page starts at offset 100. The
// same bound has to be passed for every page of one run.
Result<std::vector<ScheduledTask>> PostgresRepository::GetScheduledTasks(const Context& ctx, int64_t limit,
                                                                         int64_t offset, std::optional<Time> bound) {
  pg::Runner r(*db_->GetConnection(), ctx);
  if (bound) return TasksOf(r.Select<TaskRow>(kPageBefore, limit, offset, *bound));
  return TasksOf(r.Select<TaskRow>(kPage, limit, offset));
}

Result<std::vector<ScheduledTask>> PostgresRepository::GetScheduledTasksCreatedSince(const Context& ctx, Time since) {
  return TasksOf(pg::Runner(*db_->GetConnection(), ctx).Select<TaskRow>(kCreatedSince, since));
}

// Finds the tasks that DeleteDashboardFromPayload would delete outright for the same type and id,
// not those it would only shorten.
Result<std::vector<ScheduledTask>> PostgresRepository::GetTasksByDashboardID(const Context& ctx, std::string_view type,
                                                                             std::string_view id) {
  auto kt = GetScheduledTaskPayload(type);
  if (!kt) return Fail(kt.error());
  auto rows = TasksOf(pg::Runner(*db_->GetConnection(), ctx)
                          .Select<TaskRow>(StatementsOfKey(kt->first).only, kt->second, std::string(id), int64_t{1}));
  if (!rows) return Fail(Errorf("failed to fetch tasks by dashboard ID: {}", rows.error()));
  return rows;
}

// Does not go through GetScheduledTaskPayload, which refuses "reports". Longer lists match as
// well: ["r1","r2"] is found for either id.
Result<std::vector<ScheduledTask>> PostgresRepository::GetTasksByReportID(const Context& ctx, std::string_view id) {
  return TasksOf(pg::Runner(*db_->GetConnection(), ctx).Select<TaskRow>(kByReport, std::string("reports"), std::string(id)));
}

// An empty user_id does not find tasks created without an owner: kInsert stores those as NULL,
// which "=" never matches.
Result<std::vector<ScheduledTask>> PostgresRepository::GetUserScheduledTasks(const Context& ctx,
                                                                             std::string_view user_id,
                                                                             const std::vector<std::string>& types) {
  pg::Runner r(*db_->GetConnection(), ctx);
  if (types.empty()) return TasksOf(r.Select<TaskRow>(kByUser, std::string(user_id)));
  return TasksOf(r.Select<TaskRow>(kByUserTyped, std::string(user_id), pg::In(types)));
}

Result<std::vector<ScheduledTask>> PostgresRepository::GetUserScheduledTasksByRerozID(
    const Context& ctx, std::string_view reroz_id, const std::vector<std::string>& types) {
  pg::Runner r(*db_->GetConnection(), ctx);
  if (types.empty()) return TasksOf(r.Select<TaskRow>(kByReroz, std::string(reroz_id)));
  return TasksOf(r.Select<TaskRow>(kByRerozTyped, std::string(reroz_id), pg::In(types)));
}

// Cannot clear a member: with job 7 stored, a JobID of 0 leaves 7 in place. An absent Payload
// keeps the stored one, but an empty string is not absent and fails as JSON. A given payload
// replaces the stored one whatever it holds by now; UpdateScheduledTaskPayloadIf is the operation
// that checks first.
Error PostgresRepository::UpdateScheduledTask(const Context& ctx, const ScheduledTask& t) {
  if (t.ID.empty()) return ErrMissingWhereClause();
  auto n = pg::Runner(*db_->GetConnection(), ctx)
               .Exec(kUpdate, t.ID, t.Title, t.Description, t.CronArguments, t.UserID, t.TeamID, t.UserRerozID, t.Type,
                     t.Payload, t.Timezone, t.JobID, t.Format);
  // An id that matches no row is a success as well.
  return n ? Error() : n.error();
}

}  // namespace zc::data::scheduler
