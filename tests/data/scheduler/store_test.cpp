// The scheduled-task store over a real metadata database: the table's layout and migrations (a
// fresh database and a table of an earlier layout), what creation and change write, the payload
// queries of the cleanup operations and their two statements, the user lists, the pages of the
// start-up loading, and the payload's decoding.
#include <algorithm>
#include <map>
#include <set>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "data/db/postgres.h"
#include "data/scheduler/task.h"
#include "fixture.h"
#include "pg_fixture.h"

namespace zc::data::scheduler {
namespace {

using testing::DatabaseURL;
using testing::Exec;
using testing::QueryText;

constexpr const char* kD1 = "d1000000-0000-4000-8000-000000000001";
constexpr const char* kD2 = "d2000000-0000-4000-8000-000000000002";
constexpr const char* kR1 = "a1000000-0000-4000-8000-000000000001";
constexpr const char* kR2 = "a2000000-0000-4000-8000-000000000002";

using testfix::Repo;

ScheduledTask Task(std::string type, std::string payload, std::string user = "u1") {
  ScheduledTask t;
  t.Title = "Weekly";
  t.Description = "visitors";
  t.CronArguments = "0 9 * * 1";
  t.UserID = std::move(user);
  t.TeamID = "team-1";
  t.UserRerozID = "77";
  t.Type = std::move(type);
  t.Payload = std::move(payload);
  t.Timezone = "Europe/Moscow";
  t.Format = "pdf";
  return t;
}

std::vector<std::string> IDs(const Result<std::vector<ScheduledTask>>& list) {
  EXPECT_TRUE(list) << list.error().Message();
  std::vector<std::string> out;
  if (list) {
    for (const auto& t : *list) out.push_back(t.ID);
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::string> Sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

TEST(SchedulerStore, FreshTableLayoutAndWhatCreationAndChangeWrite) {
  auto repo = Repo();
  EXPECT_EQ(QueryText("SELECT string_agg(column_name || ' ' || data_type || ' ' || is_nullable, ', ' ORDER BY ordinal_position) "
                      "FROM information_schema.columns WHERE table_name = 'scheduled_tasks'"),
            "created_at timestamp with time zone YES, id uuid NO, title character varying NO, description character "
            "varying YES, cron_arguments text NO, user_id text YES, team_id text YES, user_reroz_id text NO, payload "
            "jsonb NO, timezone character varying NO, job_id bigint YES, format text YES, task_type text YES");
  EXPECT_EQ(QueryText("SELECT string_agg(indexname, ',' ORDER BY indexname) FROM pg_indexes WHERE tablename = "
                      "'scheduled_tasks' AND indexname LIKE 'idx_%'"),
            "idx_scheduled_tasks_team_id,idx_scheduled_tasks_user_id");
  EXPECT_EQ(QueryText("SELECT string_agg(id, ',' ORDER BY id) FROM scheduler_migrations"),
            "add report format column,add task type column,add user cloud id column,drop user id reference,initial");
  // A second start runs nothing again.
  EXPECT_FALSE(repo->Migrate());

  // Empty user and team ids are stored as NULL, an empty format as the empty text; the database
  // draws the id.
  ScheduledTask t = Task("reports", R"({"reports_ids":["x"],"recipient":"a@x.test","locale":"en"})", "");
  t.TeamID = "";
  t.Format = "";
  ASSERT_FALSE(repo->CreateScheduledTask(Context(), t));
  ASSERT_EQ(t.ID.size(), 36u);
  EXPECT_EQ(QueryText("SELECT (user_id IS NULL)::text || (team_id IS NULL)::text || '[' || format || ']' || "
                      "(created_at IS NOT NULL)::text FROM scheduled_tasks WHERE id = '" + t.ID + "'"),
            "truetrue[]true");
  auto read = repo->GetScheduledTaskByID(Context(), t.ID);
  ASSERT_TRUE(read && *read);
  EXPECT_EQ((*read)->UserID, "");
  EXPECT_EQ((*read)->TeamID, "");
  EXPECT_EQ((*read)->Format, "");
  EXPECT_EQ((*read)->Timezone, "Europe/Moscow");
  ScheduledTaskPayload p;
  ASSERT_FALSE(p.Scan(*(*read)->Payload));
  EXPECT_EQ(p.Recipient, "a@x.test");

  // A change writes only what is not empty or zero: the description and the job stay.
  ASSERT_FALSE(repo->UpdateScheduledTask(Context(), ScheduledTask{.ID = t.ID, .JobID = 5}));
  ScheduledTask change{.ID = t.ID, .Title = "Daily", .CronArguments = "@daily"};
  ASSERT_FALSE(repo->UpdateScheduledTask(Context(), change));
  read = repo->GetScheduledTaskByID(Context(), t.ID);
  ASSERT_TRUE(read && *read);
  EXPECT_EQ((*read)->Title, "Daily");
  EXPECT_EQ((*read)->CronArguments, "@daily");
  EXPECT_EQ((*read)->Description, "visitors");
  EXPECT_EQ((*read)->JobID, 5);
  EXPECT_TRUE((*read)->Payload && (*read)->Payload->find("a@x.test") != std::string::npos);

  // Without an id nothing is written or deleted, and both fail; a missing payload is refused.
  EXPECT_TRUE(repo->UpdateScheduledTask(Context(), ScheduledTask{.Title = "all"}));
  EXPECT_TRUE(repo->DeleteScheduledTask(Context(), ScheduledTask{}));
  EXPECT_EQ(QueryText("SELECT count(*) FROM scheduled_tasks WHERE title = 'all'"), "0");
  ScheduledTask no_payload = Task("reports", "");
  no_payload.Payload.reset();
  EXPECT_TRUE(repo->CreateScheduledTask(Context(), no_payload));

  // Not found is no error, also for an id that is no UUID.
  auto none = repo->GetScheduledTaskByID(Context(), "0c000000-0000-4000-8000-000000000000");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  EXPECT_TRUE(repo->GetScheduledTaskByID(Context(), ""));
  EXPECT_FALSE(*repo->GetScheduledTaskByID(Context(), ""));
  ASSERT_TRUE(repo->GetScheduledTaskByID(Context(), "not-a-uuid"));
  EXPECT_FALSE(*repo->GetScheduledTaskByID(Context(), "not-a-uuid"));

  ASSERT_FALSE(repo->DeleteScheduledTask(Context(), t));
  EXPECT_FALSE(*repo->GetScheduledTaskByID(Context(), t.ID));
}

TEST(SchedulerStore, ATableOfAnEarlierLayoutIsBroughtToTheCurrentOne) {
  Exec(R"(CREATE EXTENSION IF NOT EXISTS "uuid-ossp";
CREATE TABLE users (id text PRIMARY KEY);
INSERT INTO users VALUES ('old-user');
CREATE TABLE scheduled_tasks (created_at timestamptz, updated_at timestamptz, deleted_at timestamptz,
  id uuid PRIMARY KEY DEFAULT uuid_generate_v4(), title varchar(1024) NOT NULL, description varchar(4096),
  cron_arguments text NOT NULL, user_id text REFERENCES users(id), team_id text, payload jsonb NOT NULL, job_id bigint);
INSERT INTO scheduled_tasks (created_at, title, cron_arguments, user_id, payload)
  VALUES (now(), 'Old', '@daily', 'old-user', '{"recipient":"o@x.test"}');)");
  auto repo = Repo();
  EXPECT_EQ(QueryText("SELECT count(*) FROM information_schema.columns WHERE table_name = 'scheduled_tasks' AND "
                      "column_name IN ('updated_at', 'deleted_at')"),
            "0");
  EXPECT_EQ(QueryText("SELECT count(*) FROM information_schema.table_constraints WHERE table_name = 'scheduled_tasks' "
                      "AND constraint_type = 'FOREIGN KEY'"),
            "0");
  // The old row reads its format as 'pdf' and the added texts as empty.
  auto old = repo->GetScheduledTasks(Context(), 20, 0, std::nullopt);
  ASSERT_TRUE(old);
  ASSERT_EQ(old->size(), 1u);
  EXPECT_EQ((*old)[0].Format, "pdf");
  EXPECT_EQ((*old)[0].Timezone, "");
  EXPECT_EQ((*old)[0].UserRerozID, "");
  EXPECT_EQ((*old)[0].Type, "");
  // A task of another user than the users table knows can now be stored.
  ScheduledTask t = Task("reports", R"({"recipient":"n@x.test"})", "unknown-user");
  EXPECT_FALSE(repo->CreateScheduledTask(Context(), t));
}

TEST(SchedulerStore, PayloadQueriesAndTheirCleanup) {
  auto repo = Repo();
  struct Made {
    std::string name, type, payload;
  };
  const Made made[] = {
      {"only-d1", "dashboards", fmt::format(R"({{"dashboards_ids":["{}"],"recipient":"a@x"}})", kD1)},
      {"d1-d2", "dashboards", fmt::format(R"({{"dashboards_ids":["{}","{}"],"recipient":"a@x","extra":1}})", kD1, kD2)},
      {"only-d2", "dashboards", fmt::format(R"({{"dashboards_ids":["{}"],"recipient":"a@x"}})", kD2)},
      // The same id under the monitoring key of a monitoring task, and a dashboards_ids list in
      // a monitoring task: neither is a dashboard task.
      {"mon-d1", "monitoring", fmt::format(R"({{"monitoring_ids":["{}"],"dashboards_ids":["{}"]}})", kD1, kD1)},
      {"r1-r2", "reports", fmt::format(R"({{"reports_ids":["{}","{}"]}})", kR1, kR2)},
      {"dash-with-r1", "dashboards", fmt::format(R"({{"reports_ids":["{}"]}})", kR1)},
      {"r-number", "reports", R"({"reports_ids":7})"},
  };
  std::map<std::string, std::string> id;
  for (const auto& m : made) {
    ScheduledTask t = Task(m.type, m.payload);
    ASSERT_FALSE(repo->CreateScheduledTask(Context(), t));
    id[m.name] = t.ID;
  }
  EXPECT_EQ(IDs(repo->GetTasksByDashboardID(Context(), "dashboards", kD1)), Sorted({id["only-d1"]}));
  EXPECT_EQ(IDs(repo->GetTasksByDashboardID(Context(), "monitoring", kD1)), Sorted({id["mon-d1"]}));
  EXPECT_EQ(IDs(repo->GetTasksByReportID(Context(), kR1)), Sorted({id["r1-r2"]}));
  for (auto type : {"reports", "widgets", ""}) {
    auto bad = repo->GetTasksByDashboardID(Context(), type, kD1);
    ASSERT_FALSE(bad) << type;
    EXPECT_EQ(bad.error().Message(), std::string("unknown dashboard type: ") + type);
  }
  auto refused = repo->DeleteDashboardFromPayload(Context(), "reports", kR1);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused.Message(), "unknown dashboard type: reports");

  // The task that holds only d1 goes; the longer list keeps d2 and its other members.
  ASSERT_FALSE(repo->DeleteDashboardFromPayload(Context(), "dashboards", kD1));
  EXPECT_FALSE(*repo->GetScheduledTaskByID(Context(), id["only-d1"]));
  auto kept = repo->GetScheduledTaskByID(Context(), id["d1-d2"]);
  ASSERT_TRUE(kept && *kept);
  ScheduledTaskPayload p;
  ASSERT_FALSE(p.Scan(*(*kept)->Payload));
  EXPECT_EQ(p.DashboardsIDs, std::vector<std::string>{kD2});
  EXPECT_NE((*kept)->Payload->find("\"extra\""), std::string::npos);
  EXPECT_TRUE(*repo->GetScheduledTaskByID(Context(), id["only-d2"]));
  EXPECT_TRUE(*repo->GetScheduledTaskByID(Context(), id["mon-d1"]));
  // Now d1-d2 holds only d2: a second cleanup of d2 deletes both d2 tasks.
  ASSERT_FALSE(repo->DeleteDashboardFromPayload(Context(), "dashboards", kD2));
  EXPECT_FALSE(*repo->GetScheduledTaskByID(Context(), id["d1-d2"]));
  EXPECT_FALSE(*repo->GetScheduledTaskByID(Context(), id["only-d2"]));
}

TEST(SchedulerStore, UserListsPagesAndTheNewestCreationTime) {
  auto repo = Repo();
  auto empty = repo->GetLastTimestampForScheduledTasks(Context());
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->IsZero());

  std::vector<std::string> ids;
  for (int i = 0; i < 65; ++i) {
    ScheduledTask t = Task(i % 3 == 0 ? "reports" : (i % 3 == 1 ? "dashboards" : "monitoring"), "{}", i < 5 ? "u1" : "u2");
    t.UserRerozID = i < 5 ? "11" : "22";
    ASSERT_FALSE(repo->CreateScheduledTask(Context(), t));
    ids.push_back(t.ID);
    Exec("UPDATE scheduled_tasks SET created_at = '2024-01-01T00:00:00Z'::timestamptz + interval '" + std::to_string(i) +
         " minutes' WHERE id = '" + t.ID + "'");
  }
  auto last = repo->GetLastTimestampForScheduledTasks(Context());
  ASSERT_TRUE(last);
  EXPECT_EQ(last->FormatRFC3339(), "2024-01-01T01:04:00Z");

  EXPECT_EQ(IDs(repo->GetUserScheduledTasks(Context(), "u1", {})), Sorted({ids[0], ids[1], ids[2], ids[3], ids[4]}));
  EXPECT_EQ(IDs(repo->GetUserScheduledTasks(Context(), "u1", {"reports"})), Sorted({ids[0], ids[3]}));
  EXPECT_EQ(IDs(repo->GetUserScheduledTasks(Context(), "u1", {"reports", "monitoring"})),
            Sorted({ids[0], ids[2], ids[3]}));
  EXPECT_TRUE(IDs(repo->GetUserScheduledTasks(Context(), "u1", {"widgets"})).empty());
  EXPECT_TRUE(IDs(repo->GetUserScheduledTasks(Context(), "", {})).empty());
  EXPECT_EQ(IDs(repo->GetUserScheduledTasksByRerozID(Context(), "11", {"dashboards"})), Sorted({ids[1], ids[4]}));
  EXPECT_TRUE(IDs(repo->GetUserScheduledTasksByRerozID(Context(), "", {})).empty());

  // Page 3 of 20, newest first, of the tasks created at or before the bound (task 59's time).
  auto bound = Time::Date(2024, 1, 1, 0, 59, 0);
  ASSERT_TRUE(bound);
  auto page = repo->GetScheduledTasks(Context(), 20, 40, *bound);
  ASSERT_TRUE(page);
  ASSERT_EQ(page->size(), 20u);
  EXPECT_EQ(page->front().ID, ids[19]);
  EXPECT_EQ(page->back().ID, ids[0]);
  EXPECT_TRUE(repo->GetScheduledTasks(Context(), 20, 60, *bound)->empty());
  EXPECT_EQ(repo->GetScheduledTasks(Context(), 20, 60, std::nullopt)->size(), 5u);
}

// Tasks created at one time (in one transaction, or brought over with one time) are each on
// exactly one page, with a bound and without: the pages ordered them by the time alone, which
// PostgreSQL sorted anew for each page, and the start-up's loading skipped some tasks (never
// mailed) and read others twice.
TEST(SchedulerStore, PagesOfTasksCreatedAtOneTimeHoldEachTaskOnce) {
  auto repo = Repo();
  constexpr int kTasks = 300, kPage = 20;
  std::vector<std::string> ids;
  for (int i = 0; i < kTasks; ++i) {
    ScheduledTask t = Task("reports", "{}");
    ASSERT_FALSE(repo->CreateScheduledTask(Context(), t));
    ids.push_back(t.ID);
  }
  Exec("UPDATE scheduled_tasks SET created_at = '2024-01-01T00:00:00Z'");
  auto bound = Time::Date(2024, 1, 1, 0, 0, 0);
  ASSERT_TRUE(bound);
  for (const std::optional<Time>& b : {std::optional<Time>(), std::optional<Time>(*bound)}) {
    SCOPED_TRACE(b ? "with a bound" : "without a bound");
    std::vector<std::string> read;
    for (int offset = 0;; offset += kPage) {
      auto page = repo->GetScheduledTasks(Context(), kPage, offset, b);
      ASSERT_TRUE(page) << page.error().Message();
      for (const auto& t : *page) read.push_back(t.ID);
      if (page->size() < static_cast<size_t>(kPage)) break;
    }
    EXPECT_EQ(read.size(), ids.size());
    const std::set<std::string> distinct(read.begin(), read.end());
    EXPECT_EQ(distinct.size(), ids.size()) << "tasks on no page";
    EXPECT_TRUE(Sorted(read) == Sorted(ids)) << "the pages hold other tasks";
  }
}

TEST(SchedulerStore, PayloadDecoding) {
  struct Case {
    const char* json;
    const char* error;  // the start of the failure, "" for none
    const char* recipient;
    size_t reports;
  };
  const Case cases[] = {
      {R"({"reports_ids":["a","b"],"recipient":"x@y","locale":"ru","other":{"k":1}})", "", "x@y", 2},
      {"null", "", "", 0},
      {"{}", "", "", 0},
      {R"({"reports_ids":7})", "failed to unmarshal task payload:", "", 0},
      {R"({"recipient":5})", "failed to unmarshal task payload:", "", 0},
      {"[1]", "failed to unmarshal task payload:", "", 0},
  };
  for (const auto& c : cases) {
    ScheduledTaskPayload p;
    auto err = p.Scan(c.json);
    if (*c.error) {
      ASSERT_TRUE(err) << c.json;
      EXPECT_TRUE(err.Message().starts_with(c.error)) << err.Message();
      continue;
    }
    ASSERT_FALSE(err) << c.json << ": " << err.Message();
    EXPECT_EQ(p.Recipient, c.recipient);
    EXPECT_EQ(p.ReportsIDs.size(), c.reports);
  }
  // Written back: the empty lists are left out, recipient and locale always written.
  ScheduledTaskPayload p{.DashboardsIDs = {"d"}, .Recipient = "a@x,b@x"};
  EXPECT_EQ(p.MarshalJSON(), R"({"dashboards_ids":["d"],"recipient":"a@x,b@x","locale":""})");
  auto kt = GetScheduledTaskPayload("monitoring");
  ASSERT_TRUE(kt);
  EXPECT_EQ(kt->first, "monitoring_ids");
  EXPECT_EQ(kt->second, "monitoring");
}

}  // namespace
}  // namespace zc::data::scheduler
