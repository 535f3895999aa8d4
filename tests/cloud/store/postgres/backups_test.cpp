// The backup tables against the loopback PostgreSQL.
#include <chrono>

#include <fmt/format.h>

#include "media_fixture.h"

namespace zc::store::fixture {
namespace {

using namespace std::chrono_literals;

// Drives the store behind Backups() through inserts, listings, partial updates and deletes, then
// reads rows back to check what each call changed. Backup() inserts the rows and Titles() reduces
// a listing to its titles, so backup listings are compared by titles that carry the hour. Calls
// that only change data return an error that is true on failure, so ASSERT_FALSE around one means
// it succeeded; queries return a Result that is true when it holds a value. Create calls fill in
// the ID of the struct they are given, and later calls depend on that ID.
class BackupsTest : public MediaTest {
 protected:
  // Inserts one row created the given number of hours after base_ and returns it with its ID set.
  // The title comes from the hour alone, so rows in different domains can share one: hour 1 is
  // "backup 1" everywhere. The defaults give a scheduled, unkept row with no creator.
  mb::DomainBackup Backup(int64_t domain, int hour, std::optional<int64_t> creator = std::nullopt, bool keep = false,
                          bool manual = false) {
    mb::DomainBackup b;
    b.Title = fmt::format("backup {}", hour);
    b.DomainID = domain;
    b.CreateTime = base_ + std::chrono::hours(hour);
    b.CreatorUserID = creator;
    b.IsNeedKeep = keep;
    b.IsManual = manual;
    auto err = Backups().CreateDomainBackup(Ctx(), b);
    // EXPECT and not ASSERT, because a fatal assertion cannot be used in a function that returns a
    // value. A failed insert is recorded and the test carries on.
    EXPECT_FALSE(err) << Msg(err);
    return b;
  }

  // Keeps the order of the listing, so a comparison also checks sorting. A failed query gives an
  // empty vector, but it is recorded as a failure first, so a check for an empty list cannot pass
  // on an error.
  static std::vector<std::string> Titles(const Result<std::vector<mb::DomainBackup>>& r) {
    std::vector<std::string> out;
    EXPECT_TRUE(r) << Msg(ErrOf(r));
    if (r) {
      for (const auto& b : *r) out.push_back(b.Title);
    }
    return out;
  }

  const model::Time base_ = *model::Time::ParseRFC3339("2026-01-10T00:00:00Z");
};

TEST_F(BackupsTest, BackupsOfADeletedDomainAreHiddenExceptFromTheUncheckedList) {
  // Hour 2 goes in before hour 1, so the expected "backup 1", "backup 2" below cannot come from
  // insertion order.
  auto b1 = Backup(kClosed, 2);
  Backup(kClosed, 1);
  auto live = Backup(kNorth, 1, kAnn);

  EXPECT_TRUE(Titles(Backups().ListDomainBackups(Ctx(), kClosed)).empty());
  EXPECT_TRUE(Titles(Backups().ListUserDomainBackups(Ctx(), kAnn, kClosed)).empty());
  EXPECT_EQ(ErrOf(Backups().GetDomainBackupByID(Ctx(), b1.ID)), ErrEntryNotFound());
  EXPECT_EQ(Titles(Backups().ListDomainBackupsNotCheckExist(Ctx(), kClosed)),
            (std::vector<std::string>{"backup 1", "backup 2"}));
  // A domain id with no backups gives an empty list, not an error.
  EXPECT_TRUE(Titles(Backups().ListDomainBackups(Ctx(), 999)).empty());

  auto got = Backups().GetDomainBackupByID(Ctx(), live.ID);
  ASSERT_TRUE(got) << Msg(got.error());
  EXPECT_EQ(got->CreatorUserID, kAnn);
  EXPECT_EQ(got->CreateTime, base_ + 1h);
  // The per-user list filters on the creator: Ann made this row, so Bob's list for the same domain
  // is empty.
  EXPECT_EQ(Titles(Backups().ListUserDomainBackups(Ctx(), kAnn, kNorth)), (std::vector<std::string>{"backup 1"}));
  EXPECT_TRUE(Titles(Backups().ListUserDomainBackups(Ctx(), kBob, kNorth)).empty());

  ASSERT_FALSE(Backups().UpdateDomainBackup(Ctx(), live.ID, {.Title = "renamed", .IsNeedKeep = true}));
  // An update with no fields set must succeed too, not fail for lack of anything to write.
  ASSERT_FALSE(Backups().UpdateDomainBackup(Ctx(), live.ID, {}));
  // An explicit false has to be told apart from a field left unset. The flag goes from true to
  // false here, while the title, not given, stays "renamed".
  ASSERT_FALSE(Backups().UpdateDomainBackup(Ctx(), live.ID, {.IsNeedKeep = false}));
  got = Backups().GetDomainBackupByID(Ctx(), live.ID);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Title, "renamed");
  EXPECT_FALSE(got->IsNeedKeep);
}

TEST_F(BackupsTest, RotationListsTheRowsBeyondTheNewestN) {
  // These five rows are the only ones the domain rotation may count or list. Each row after them
  // differs in creator, kept flag, manual flag or domain.
  for (int h = 1; h <= 5; ++h) Backup(kNorth, h);  // scheduled, unkept
  Backup(kNorth, 6, std::nullopt, true);            // kept
  Backup(kNorth, 7, std::nullopt, false, true);     // manual
  Backup(kNorth, 0, kAnn);                          // made by ann
  Backup(kNorth, 8, kAnn, true);                    // made by ann, kept
  Backup(kNorth, 9, kAnn);
  Backup(kSouth, 0);

  // Newest first, hours 5, 4 and 3 fill the three places, leaving 2 and 1. If the manual row at
  // hour 7 and the kept row at hour 6 were counted, only 5 would stay beside them and "backup 4"
  // would be listed as well. The hour 0 rows, from Ann and from the other domain, would show up as
  // "backup 0".
  EXPECT_EQ(Titles(Backups().ListDomainBackupsToDelete(Ctx(), kNorth, 3)),
            (std::vector<std::string>{"backup 2", "backup 1"}));
  EXPECT_EQ(Titles(Backups().ListDomainBackupsToDelete(Ctx(), kNorth, 0)),
            (std::vector<std::string>{"backup 5", "backup 4", "backup 3", "backup 2", "backup 1"}));
  EXPECT_TRUE(Titles(Backups().ListDomainBackupsToDelete(Ctx(), kNorth, 10)).empty());
  // Ann's unkept rows are hours 9 and 0, so one place goes to 9 and 0 is listed. Her row at hour 8
  // is also older than 9 but is kept, so it must not appear.
  EXPECT_EQ(Titles(Backups().ListUserDomainBackupsToDelete(Ctx(), kAnn, kNorth, 1)),
            (std::vector<std::string>{"backup 0"}));
  EXPECT_TRUE(Backups().ListDomainBackupsToDelete(Ctx(), kNorth, -1).error()) << "a negative count is refused";
}

TEST_F(BackupsTest, DeletingABackupGoesTasksRestoreTasksNodeBackupsThenTheBackup) {
  auto b = Backup(kNorth, 1);
  mb::NodeBackup n1{.DomainBackupID = b.ID, .NodeName = "node-a", .FileKey = "key-a", .CreatedUTC = base_,
                    .HashMD5 = "1B2M2Y8AsgTpgAmY7PhCfg=="};
  mb::NodeBackup n2{.DomainBackupID = b.ID, .NodeName = "node-b", .FileKey = "key-b", .CreatedUTC = base_,
                    .HashMD5 = "x"};
  ASSERT_FALSE(Backups().CreateNodeBackup(Ctx(), n1));
  ASSERT_FALSE(Backups().CreateNodeBackup(Ctx(), n2));
  // This task and the make task below both carry b.ID, so together with the two node backups,
  // three kinds of row point at the backup.
  mb::DomainBackupRestoreTask restore{.DomainID = kNorth, .BackupID = b.ID, .Status = "queue", .CreateTime = base_,
                                      .RestoreNodes = {"node-a"}};
  ASSERT_FALSE(Backups().CreateDomainBackupRestoreTask(Ctx(), restore));
  mb::DomainMakeBackupTask make{.DomainID = kNorth, .Status = "done", .BackupID = b.ID, .CreateTime = base_};
  ASSERT_FALSE(Backups().CreateDomainMakeBackupTask(Ctx(), make));

  auto node = Backups().GetNodeBackupByID(Ctx(), n1.ID);
  ASSERT_TRUE(node) << Msg(node.error());
  EXPECT_EQ(node->FileKey, "key-a");
  EXPECT_EQ(node->HashMD5, "1B2M2Y8AsgTpgAmY7PhCfg==");
  auto names = Backups().ListDomainBackupNodeNames(Ctx(), b.ID);
  ASSERT_TRUE(names);
  // Sorted here so that the check does not depend on the order in which the names are returned.
  std::sort(names->begin(), names->end());
  EXPECT_EQ(*names, (std::vector<std::string>{"node-a", "node-b"}));
  auto nodes = Backups().ListDomainNodeBackups(Ctx(), b.ID);
  ASSERT_TRUE(nodes);
  EXPECT_EQ(nodes->size(), 2u);

  // Still referenced: the foreign key refuses, and nothing is deleted.
  Sql("SAVEPOINT before_delete");
  auto refused = Backups().DeleteDomainBackup(Ctx(), b.ID);
  // A true value here means that an error came back, which is the expected outcome.
  ASSERT_TRUE(refused);
  EXPECT_NE(Msg(refused).find("foreign key"), std::string::npos) << Msg(refused);
  // PostgreSQL refuses further statements in a transaction after one has failed. Going back to the
  // savepoint makes the transaction usable again and keeps the rows inserted before it; without
  // this, the deletes below would all fail.
  Sql("ROLLBACK TO SAVEPOINT before_delete");

  // Rows that refer to the backup go first and the backup itself last, since the refused delete
  // above shows that it cannot go while it is still referenced.
  ASSERT_FALSE(Backups().DeleteMakeBackupTasksForBackup(Ctx(), b.ID));
  ASSERT_FALSE(Backups().DeleteRestoreTasksForBackup(Ctx(), b.ID));
  ASSERT_FALSE(Backups().DeleteNodeBackupsByDomainBackup(Ctx(), b.ID));
  ASSERT_FALSE(Backups().DeleteDomainBackup(Ctx(), b.ID));
  EXPECT_EQ(ErrOf(Backups().GetDomainBackupByID(Ctx(), b.ID)), ErrEntryNotFound());
  EXPECT_EQ(ErrOf(Backups().GetNodeBackupByID(Ctx(), n1.ID)), ErrEntryNotFound());
  EXPECT_EQ(ErrOf(Backups().GetDomainBackupRestoreTaskByID(Ctx(), restore.ID)), ErrEntryNotFound());
  EXPECT_EQ(ErrOf(Backups().GetDomainMakeBackupTaskByID(Ctx(), make.ID)), ErrEntryNotFound());
  // Deleting what is gone succeeds.
  ASSERT_FALSE(Backups().DeleteDomainBackup(Ctx(), b.ID));
  // n2 already went with the delete by domain backup, so this call matches no row.
  ASSERT_FALSE(Backups().DeleteNodeBackup(Ctx(), n2.ID));
}

TEST_F(BackupsTest, TasksStatusTestsAndPartialUpdates) {
  auto b = Backup(kNorth, 1);
  mb::DomainBackupRestoreTask r{.DomainID = kNorth, .BackupID = b.ID, .Status = "running", .CreateTime = base_,
                                .RestoreNodes = {"a", "b"}};
  ASSERT_FALSE(Backups().CreateDomainBackupRestoreTask(Ctx(), r));
  mb::DomainMakeBackupTask m{.DomainID = kNorth, .Status = "queue", .CreateTime = base_ + 1h, .IsManual = true};
  ASSERT_FALSE(Backups().CreateDomainMakeBackupTask(Ctx(), m));
  // A task in the deleted domain, used below to show that listing hides it while deletion by ID
  // still reaches it.
  mb::DomainMakeBackupTask closed{.DomainID = kClosed, .Status = "queue", .CreateTime = base_};
  ASSERT_FALSE(Backups().CreateDomainMakeBackupTask(Ctx(), closed));

  // The queries run while this array is being built, so every result reflects the tasks as
  // inserted, before the updates further down. The loop only compares stored results.
  struct Row {
    const char* what;
    Result<bool> got;
    bool want;
  } rows[] = {
      {"restore running in domain", Backups().IsExistRestoreTasksInStatusForDomain(Ctx(), kNorth, {"queue", "running"}),
       true},
      {"restore done in domain", Backups().IsExistRestoreTasksInStatusForDomain(Ctx(), kNorth, {"done"}), false},
      {"restore in other domain", Backups().IsExistRestoreTasksInStatusForDomain(Ctx(), kSouth, {"running"}), false},
      {"restore running for backup", Backups().IsExistRestoreTasksInStatusForBackup(Ctx(), b.ID, {"running"}), true},
      {"make queued", Backups().IsExistMakeBackupTasksInStatus(Ctx(), kNorth, {"queue"}), true},
      {"make running", Backups().IsExistMakeBackupTasksInStatus(Ctx(), kNorth, {"running"}), false},
  };
  for (const auto& row : rows) {
    ASSERT_TRUE(row.got) << row.what << ": " << Msg(ErrOf(row.got));
    EXPECT_EQ(*row.got, row.want) << row.what;
  }
  // An empty status list is refused with its own error and is not answered with false, so a caller
  // cannot mistake it for "no such task".
  EXPECT_EQ(ErrOf(Backups().IsExistMakeBackupTasksInStatus(Ctx(), kNorth, {})), pg::ErrEmptyList());
  EXPECT_EQ(ErrOf(Backups().IsExistRestoreTasksInStatusForBackup(Ctx(), b.ID, {})), pg::ErrEmptyList());

  // Restore task: an empty node list keeps the nodes; a given empty message is stored as text.
  ASSERT_FALSE(Backups().UpdateDomainRestoreTaskByParams(Ctx(), r.ID, {.Status = "done", .Message = ""}));
  ASSERT_FALSE(Backups().UpdateDomainRestoreTaskByParams(Ctx(), r.ID, {}));
  auto rt = Backups().GetDomainBackupRestoreTaskByID(Ctx(), r.ID);
  ASSERT_TRUE(rt) << Msg(rt.error());
  EXPECT_EQ(rt->Status, "done");
  EXPECT_EQ(rt->Message, "");
  EXPECT_EQ(rt->RestoreNodes, (std::vector<std::string>{"a", "b"}));
  // A list that is not empty replaces the stored one as a whole: "a", "b" becomes just "c", with
  // nothing appended.
  ASSERT_FALSE(Backups().UpdateDomainRestoreTaskByParams(Ctx(), r.ID, {.RestoreNodes = {"c"}}));
  rt = Backups().GetDomainBackupRestoreTaskByID(Ctx(), r.ID);
  ASSERT_TRUE(rt);
  EXPECT_EQ(rt->RestoreNodes, (std::vector<std::string>{"c"}));

  // Make task: empty texts and a zero id keep what is stored.
  ASSERT_FALSE(Backups().UpdateMakeBackupTask(Ctx(), m.ID, {.Status = "running", .Message = "started"}));
  // The message is left out here, so "started" from the previous update must survive, while the
  // backup id, unset at creation, is filled in.
  ASSERT_FALSE(Backups().UpdateMakeBackupTask(Ctx(), m.ID, {.Status = "done", .BackupID = b.ID}));
  ASSERT_FALSE(Backups().UpdateMakeBackupTask(Ctx(), m.ID, {}));
  auto mt = Backups().GetDomainMakeBackupTaskByID(Ctx(), m.ID);
  ASSERT_TRUE(mt) << Msg(mt.error());
  EXPECT_EQ(mt->Status, "done");
  EXPECT_EQ(mt->Message, "started");
  EXPECT_EQ(mt->BackupID, b.ID);
  EXPECT_TRUE(mt->IsManual);

  auto restoreList = Backups().ListDomainBackupRestoreTasks(Ctx(), kNorth);
  ASSERT_TRUE(restoreList);
  EXPECT_EQ(restoreList->size(), 1u);
  auto makeList = Backups().ListDomainMakeBackupTasks(Ctx(), kNorth);
  ASSERT_TRUE(makeList);
  EXPECT_EQ(makeList->size(), 1u);
  // The task was inserted above, so the empty list comes from the domain being deleted and not
  // from a lack of rows.
  auto closedList = Backups().ListDomainMakeBackupTasks(Ctx(), kClosed);
  ASSERT_TRUE(closedList);
  EXPECT_TRUE(closedList->empty());

  // An empty id list is an error here as well, not a delete that does nothing.
  EXPECT_EQ(Backups().DeleteMakeBackupTasks(Ctx(), {}), pg::ErrEmptyList());
  ASSERT_FALSE(Backups().DeleteMakeBackupTasks(Ctx(), {m.ID, closed.ID}));
  EXPECT_EQ(ErrOf(Backups().GetDomainMakeBackupTaskByID(Ctx(), closed.ID)), ErrEntryNotFound());
  ASSERT_FALSE(Backups().DeleteDomainRestoreTask(Ctx(), r.ID));
  EXPECT_EQ(ErrOf(Backups().GetDomainBackupRestoreTaskByID(Ctx(), r.ID)), ErrEntryNotFound());
}

TEST_F(BackupsTest, ScheduleRowAndTheUsersMakeBackupJob) {
  // With no schedule row stored, the lookup reports not found and does not return an empty
  // schedule.
  EXPECT_EQ(ErrOf(Backups().GetDomainBackupSchedule(Ctx())), ErrEntryNotFound());
  // There are two schedule rows, so returning just any row could give the wrong one; the row not
  // wanted has the lower id. The first two jobs hold the same kind of ids in different JSON forms,
  // 1 as a number and "2" as a string, and both must be found. The second job also has a NULL time
  // zone, which must not make reading it fail.
  Sql(R"(INSERT INTO domain_backups_schedule (id, schedule) VALUES
           ('71ae1e94-dc80-49f1-8c18-0f8621f2913c', '{"cron": "0 3 * * *"}'),
           ('00000000-0000-0000-0000-000000000001', '{}');
         INSERT INTO cron_jobs (id, type, cron_code, time_zone, meta) VALUES
           ('10000000-0000-0000-0000-000000000001', 'make_backup', '0 1 * * *', 'UTC', '{"userId": 1, "domainId": 10}'),
           ('10000000-0000-0000-0000-000000000002', 'make_backup', '0 2 * * *', NULL, '{"userId": "2", "domainId": "10"}'),
           ('10000000-0000-0000-0000-000000000003', 'other', '0 3 * * *', NULL, '{"userId": 1, "domainId": 11}'))");
  auto sched = Backups().GetDomainBackupSchedule(Ctx());
  ASSERT_TRUE(sched) << Msg(sched.error());
  EXPECT_EQ(sched->ID, "71ae1e94-dc80-49f1-8c18-0f8621f2913c");
  EXPECT_EQ(sched->Schedule.text, R"({"cron": "0 3 * * *"})");

  // Type, user and domain must all match. Ann with kSouth finds nothing as "make_backup" but finds
  // the job as "other", and Bob with kSouth finds nothing because that job is Ann's.
  struct Row {
    int64_t user, domain;
    const char* type;
    const char* code;  // nullptr: not found
  } rows[] = {{kAnn, kNorth, "make_backup", "0 1 * * *"}, {kBob, kNorth, "make_backup", "0 2 * * *"},
              {kAnn, kSouth, "make_backup", nullptr},      {kAnn, kSouth, "other", "0 3 * * *"},
              {kBob, kSouth, "other", nullptr}};
  for (const auto& row : rows) {
    auto job = Backups().GetUserMakeBackupJob(Ctx(), row.type, row.user, row.domain);
    if (row.code == nullptr) {
      EXPECT_EQ(ErrOf(job), ErrEntryNotFound()) << row.user << "/" << row.domain;
    } else {
      ASSERT_TRUE(job) << Msg(job.error());
      EXPECT_EQ(job->CronCode, row.code);
    }
  }
  auto job = Backups().GetUserMakeBackupJob(Ctx(), "make_backup", kAnn, kNorth);
  ASSERT_TRUE(job);
  EXPECT_EQ(job->ID, "10000000-0000-0000-0000-000000000001");
  EXPECT_EQ(job->Timezone, "UTC");
  // The JSON is compared as text, so key order and spacing count.
  EXPECT_EQ(job->Meta, R"({"userId": 1, "domainId": 10})");
}

}  // namespace
}  // namespace zc::store::fixture
