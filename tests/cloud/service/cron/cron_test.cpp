#include <gtest/gtest.h>

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include "cloud/model/appcontext/appcontext.h"
#include "cloud/service/cron/cron.h"
#include "cloud/store/postgres/init.h"
#include "cloud/store/postgres/store.h"
#include "common/redis/redis_fixture.h"
#include "common/uuid.h"
#include "support/kept_lines.h"
#include "support/pgdb.h"
#include "support/system.h"

namespace zc::cron {
namespace {

using namespace std::chrono_literals;

log::Logger Quiet() { return log::Logger(log::StandardLogger().GetSink(), log::Level::Panic); }

std::shared_ptr<store::Store> Database() {
  static zc::testing::TempDatabase database{store::Migrations()};
  static std::shared_ptr<store::Store> db = [] {
    cloud::config::DbEnv env;
    env.URL = database.URL();
    env.MaxIdleConns = 2;
    env.MaxOpenConns = 8;
    auto s = store::InitPostgresStore(env, std::string(64, 'a'), Quiet());
    if (!s) {
      std::fprintf(stderr, "cron fixture: %s\n", s.error().Message().c_str());
      std::abort();
    }
    return *s;
  }();
  return db;
}

std::string NewID() { return *NewUUIDv4(); }

CronJob Job(std::string type, std::string code, std::string id = NewID()) {
  CronJob j;
  j.ID = std::move(id);
  j.Type = std::move(type);
  j.CronCode = std::move(code);
  return j;
}

std::shared_ptr<Service> Manager(std::vector<Option> extra = {}) {
  extra.insert(extra.begin(), WithLogger(Quiet()));
  auto m = Service::New("backend", NewPQStore(Database()), std::move(extra));
  EXPECT_TRUE(m) << m.error().Message();
  return *m;
}

// A manager of service elected through the Redis lock, which lives ttl.
std::shared_ptr<Service> Elected(const redis::ClientPtr& client, const std::string& service, Duration ttl) {
  auto m = Service::New(service, NewPQStore(Database()),
                        {WithLogger(Quiet()), WithRedisLeadershipWinner(client), WithLeadershipTTL(ttl)});
  EXPECT_TRUE(m) << m.error().Message();
  return *m;
}

bool WaitFor(std::chrono::milliseconds limit, const std::function<bool()>& cond) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (cond()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return cond();
}

TEST(CronJob, ValidateNameIdAndScheduleText) {
  struct Case {
    CronJob job;
    const char* error;
  };
  const Case cases[] = {
      {CronJob{}, "cronjob must have a non-empty ID"},
      {CronJob{.ID = "x", .Type = "t"}, "cronjob must have a non-empty CronCode"},
      {CronJob{.ID = "x", .CronCode = "* * * * *"}, "cronjob must have a non-empty Type"},
      {CronJob{.ID = "x", .Type = "t", .CronCode = "* * * * *", .Meta = "{"}, "cronjob meta must be valid JSON"},
      {CronJob{.ID = "x", .Type = "t", .CronCode = "* * * * *", .Meta = "{\"SourceID\":3}"}, ""},
      {CronJob{.ID = "x", .Type = "t", .CronCode = "* * * * *"}, ""},
  };
  for (const auto& c : cases) {
    Error err = Validate(c.job);
    EXPECT_EQ(err ? err.Message() : "", c.error);
  }
  CronJob j = Job("sync_with_ldap_server", "0 3 * * *", "0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0");
  EXPECT_EQ(GetName(j), "sync_with_ldap_server_0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0");
  EXPECT_EQ(IDToUUID(j.ID), "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0");
  EXPECT_EQ(IDToUUID("not-a-uuid"), "00000000-0000-0000-0000-000000000000");
  EXPECT_EQ(ScheduleText(j), "0 3 * * *");
  j.Timezone = "Europe/Moscow";
  EXPECT_EQ(ScheduleText(j), "CRON_TZ=Europe/Moscow 0 3 * * * ");
}

TEST(CronManager, LifecycleAndRefusals) {
  EXPECT_EQ(Service::New("backend", nullptr).error().Message(), "store is nil");
  auto m = Manager();
  // Nothing is scheduled before the start.
  EXPECT_EQ(m->RunJob(Job("t", "@every 1h"), [] {}).Message(), "cron manager not started");
  EXPECT_EQ(m->DeleteJob(NewID()).Message(), "cron manager not started");
  ASSERT_FALSE(m->Start());
  EXPECT_EQ(m->Start().Message(), "cron manager already started");
  EXPECT_TRUE(m->IsLeader());  // no election: every process runs its jobs

  // A bad schedule, zone or id is refused by the scheduler.
  EXPECT_TRUE(m->RunJob(Job("t", "61 * * * *"), [] {}).Message().starts_with("failed add job to scheduler: "));
  CronJob zoned = Job("t", "0 3 * * *");
  zoned.Timezone = "Mars/Base";
  EXPECT_TRUE(m->RunJob(zoned, [] {}).Message().starts_with("failed add job to scheduler: provided bad location"));
  EXPECT_EQ(m->RunJob(Job("t", "0 3 * * *", "bad id"), [] {}).Message(),
            "failed add job to scheduler: job id is the zero UUID");
  EXPECT_EQ(m->RunJob(Job("", "0 3 * * *"), [] {}).Message(),
            "failed validate job params: cronjob must have a non-empty Type");

  // RunJob without an id makes a new job on each call; the caller's record keeps its empty id.
  CronJob anon = Job("housekeeping", "0 * * * *", "");
  ASSERT_FALSE(m->RunJob(anon, [] {}));
  ASSERT_FALSE(m->RunJob(anon, [] {}));
  EXPECT_TRUE(anon.ID.empty());
  EXPECT_EQ(m->ScheduledCount(), 2u);

  // Scheduling an id that is scheduled keeps the old schedule, also with another code.
  std::atomic<int> first{0}, second{0};
  const std::string id = NewID();
  ASSERT_FALSE(m->RunJob(Job("t", "@every 1s", id), [&] { ++first; }));
  ASSERT_FALSE(m->RunJob(Job("t", "0 0 1 1 *", id), [&] { ++second; }));
  EXPECT_TRUE(WaitFor(3s, [&] { return first.load() >= 1; }));
  EXPECT_EQ(second.load(), 0);
  ASSERT_FALSE(m->DeleteJob(id));
  EXPECT_FALSE(m->IsScheduled(id));
  // Neither stored nor scheduled: still success.
  EXPECT_FALSE(m->DeleteJob(NewID()));
  // The runs' context ends with the stop, so a run that waits on it lets the stop go on; a start
  // again runs the jobs under a fresh one.
  const Context run = m->RunContext();
  EXPECT_FALSE(run.Done());
  ASSERT_FALSE(m->Stop());
  EXPECT_TRUE(Is(run.Err(), ErrCanceled()));
  EXPECT_FALSE(m->Stop());
  ASSERT_FALSE(m->Start());
  EXPECT_FALSE(m->RunContext().Done());
  ASSERT_FALSE(m->Stop());
}

// Without an election (one process) the manager reads the table on its interval and sleeps in
// between: past the first interval it did neither, but woke again and again, a core's worth.
TEST(CronManager, WithoutAnElectionItReadsTheTableOnItsIntervalAndSleepsBetween) {
  const std::string type = "solo_" + NewID().substr(0, 8);
  std::atomic<int> runs{0};
  auto m = Manager({WithReloadInterval(100ms)});
  ASSERT_FALSE(m->Start());
  ASSERT_FALSE(m->RegisterFuncForJobTypeAndRunRelatedJobs(type, [&](const CronJob&) {
    ++runs;
    return Error();
  }));
  std::this_thread::sleep_for(300ms);  // past the first interval
  auto cpu = [] {
    rusage ru{};
    ::getrusage(RUSAGE_SELF, &ru);
    return std::chrono::seconds(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           std::chrono::microseconds(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec);
  };
  const auto before = cpu();
  std::this_thread::sleep_for(1s);
  EXPECT_LT(cpu() - before, 300ms);
  // A job another process stored is still picked up at the next read.
  auto ctx = appcontext::NewAppContext(Context(), Quiet());
  CronJob j = Job(type, "@every 1s");
  ASSERT_FALSE(NewPQStore(Database())->InsertCronJob(*ctx, j));
  EXPECT_TRUE(WaitFor(zc::testing::kPatience, [&] { return m->IsScheduled(j.ID); }));
  EXPECT_TRUE(WaitFor(zc::testing::kPatience, [&] { return runs.load() >= 1; }));
  ASSERT_FALSE(m->DeleteJob(j.ID));
  m->Stop();
}

TEST(CronManager, JobsLimit) {
  auto m = Manager();
  ASSERT_FALSE(m->Start());
  for (size_t i = 0; i < kJobsCountLimit - 1; ++i) ASSERT_FALSE(m->RunJob(Job("t", "0 0 1 1 *"), [] {}));
  ASSERT_FALSE(m->RunJob(Job("t", "0 0 1 1 *"), [] {}));  // the 5000th
  EXPECT_EQ(m->RunJob(Job("t", "0 0 1 1 *"), [] {}).Message(), "jobs limit reached");
  m->Stop();
}

TEST(CronManager, StoredJobsOfRegisteredTypes) {
  auto db = Database();
  auto store = NewPQStore(db);
  const std::string type = "type_" + NewID().substr(0, 8);
  auto ctx = appcontext::NewAppContext(Context(), Quiet());
  // Two stored jobs exist before the type is registered; one of them cannot be scheduled.
  CronJob a = Job(type, "@every 1s");
  a.Meta = R"({"SourceID":7})";
  ASSERT_FALSE(store->InsertCronJob(*ctx, a));

  auto m = Manager();
  ASSERT_FALSE(m->Start());
  std::mutex mu;
  std::vector<std::string> seen;
  JobFunc fn = [&](const CronJob& j) {
    std::lock_guard lock(mu);
    seen.push_back(j.ID + " " + j.Meta);
    return Error();
  };
  EXPECT_EQ(m->CreateAndRunJob(Job(type, "* * * * *")).Message(),
            fmt::format("job func is not registered for type {}", type));
  ASSERT_FALSE(m->RegisterFuncForJobTypeAndRunRelatedJobs(type, fn));
  EXPECT_EQ(m->RegisterFuncForJobTypeAndRunRelatedJobs(type, fn).Message(),
            fmt::format("job type {} is already registered", type));
  EXPECT_TRUE(m->IsScheduled(a.ID));
  EXPECT_TRUE(WaitFor(3s, [&] {
    std::lock_guard lock(mu);
    return !seen.empty();
  }));
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(seen.front(), a.ID + " " + R"({"SourceID":7})");
  }

  // A created job is stored and scheduled; an unregistered type stores nothing.
  CronJob b = Job(type, "0 3 * * *");
  b.Timezone = "Europe/Moscow";
  ASSERT_FALSE(m->CreateAndRunJob(b));
  auto stored = m->GetJobByID(*ctx, b.ID);
  ASSERT_TRUE(stored) << stored.error().Message();
  EXPECT_EQ(stored->CronCode, "0 3 * * *");
  EXPECT_EQ(stored->Timezone, std::optional<std::string>("Europe/Moscow"));
  CronJob orphan = Job("nobody_" + NewID().substr(0, 8), "* * * * *");
  EXPECT_FALSE(m->CreateAndRunJob(orphan).Message().empty());
  EXPECT_FALSE(m->GetJobByID(*ctx, orphan.ID));

  // An update of a job this process does not schedule changes the row only.
  CronJob c = Job(type, "0 4 * * *");
  ASSERT_FALSE(store->InsertCronJob(*ctx, c));
  c.CronCode = "0 5 * * *";
  ASSERT_FALSE(m->UpdateJob(c));
  EXPECT_EQ(m->GetJobByID(*ctx, c.ID)->CronCode, "0 5 * * *");
  EXPECT_FALSE(m->IsScheduled(c.ID));

  // A changed meta reaches the running schedule at once, also within a minute of an update.
  {
    std::lock_guard lock(mu);
    seen.clear();
  }
  a.Meta = R"({"SourceID":8})";
  ASSERT_FALSE(m->UpdateJob(a));
  a.Meta = R"({"SourceID":9})";
  ASSERT_FALSE(m->UpdateJob(a));
  EXPECT_EQ(m->GetJobByID(*ctx, a.ID)->Meta, R"({"SourceID":9})");
  EXPECT_TRUE(WaitFor(4s, [&] {
    std::lock_guard lock(mu);
    return std::find(seen.begin(), seen.end(), a.ID + " " + R"({"SourceID":9})") != seen.end();
  }));

  // Deleting unschedules and removes the row.
  ASSERT_FALSE(m->DeleteJob(a.ID));
  EXPECT_FALSE(m->IsScheduled(a.ID));
  EXPECT_FALSE(m->GetJobByID(*ctx, a.ID));
  m->Stop();
}

TEST(CronManager, AFailingJobKeepsItsSchedule) {
  auto m = Manager();
  ASSERT_FALSE(m->Start());
  const std::string type = "failing_" + NewID().substr(0, 8);
  std::atomic<int> runs{0};
  ASSERT_FALSE(m->RegisterFuncForJobTypeAndRunRelatedJobs(type, [&](const CronJob&) {
    ++runs;
    return NewError("boom");
  }));
  CronJob j = Job(type, "@every 1s");
  ASSERT_FALSE(m->CreateAndRunJob(j));
  EXPECT_TRUE(WaitFor(4s, [&] { return runs.load() >= 2; }));
  ASSERT_FALSE(m->DeleteJob(j.ID));
  m->Stop();
}

// A job that outlasts its period is not started again while it runs.
TEST(CronManager, OneRunOfAJobAtATime) {
  auto m = Manager();
  ASSERT_FALSE(m->Start());
  std::atomic<int> running{0}, most{0}, runs{0};
  ASSERT_FALSE(m->RunJob(Job("slow", "@every 1s"), [&] {
    int now = ++running;
    most = std::max(most.load(), now);
    ++runs;
    std::this_thread::sleep_for(2500ms);
    --running;
  }));
  std::this_thread::sleep_for(4500ms);
  m->Stop();
  EXPECT_EQ(most.load(), 1);
  EXPECT_GE(runs.load(), 1);
  EXPECT_LE(runs.load(), 2);
}

using Lines = ::zc::testing::KeptLines;

// A job whose schedule is changed while it runs is not started again under the new schedule
// before that run ends: the new schedule's due times meanwhile are skipped, as the old one's were.
TEST(CronManager, AJobChangedWhileItRunsIsNotStartedAgainBeforeThatRunEnds) {
  auto lines = std::make_shared<Lines>();
  auto m = Manager({WithLogger(log::Logger(lines, log::Level::Debug))});
  ASSERT_FALSE(m->Start());
  const std::string type = "held_" + NewID().substr(0, 8);
  std::atomic<int> running{0}, most{0}, runs{0};
  std::promise<void> entered, release;
  std::shared_future<void> go = release.get_future().share();
  ASSERT_FALSE(m->RegisterFuncForJobTypeAndRunRelatedJobs(type, [&](const CronJob&) {
    const int now = ++running;
    for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
    }
    if (++runs == 1) entered.set_value();
    go.wait();
    --running;
    return Error();
  }));
  CronJob j = Job(type, "@every 1s");
  ASSERT_FALSE(m->CreateAndRunJob(j));
  entered.get_future().wait();
  j.CronCode = "@every 2s";
  ASSERT_FALSE(m->UpdateJob(j));
  const size_t from = lines->Text().size();
  const std::string skipped = "job run skipped: the previous run is still in progress";
  EXPECT_TRUE(WaitFor(10s, [&] { return runs.load() > 1 || lines->Text().find(skipped, from) != std::string::npos; }));
  release.set_value();
  EXPECT_EQ(runs.load(), 1) << "a second run started while the first still ran";
  EXPECT_NE(lines->Text().find(skipped, from), std::string::npos);
  // Once the run is over the job runs again on its new schedule.
  EXPECT_TRUE(WaitFor(10s, [&] { return runs.load() > 1; }));
  ASSERT_FALSE(m->DeleteJob(j.ID));
  m->Stop();
  EXPECT_EQ(most.load(), 1);
}

// "@every" texts of less than a second, which the scheduler would run every second, and schedules
// with no due time within five years, which it would never run: no way gives one a job. A caller's
// is refused with the scheduler's words and nothing is stored; a row written before, at the start
// and at every reload, is logged once and left without a job (the start and the other rows go on),
// and a row changed to one loses the job it had.
TEST(CronManager, SchedulesOfEverySecondOrOfNeverGetNoJob) {
  auto db = Database();
  auto store = NewPQStore(db);
  auto ctx = appcontext::NewAppContext(Context(), Quiet());
  auto lines = std::make_shared<Lines>();
  auto m = Manager({WithLogger(log::Logger(lines, log::Level::Debug)), WithReloadInterval(200ms)});
  const std::string type = "short_" + NewID().substr(0, 8);
  const char* const codes[] = {"@every 0s", "@every -5s", "@every 1ns", "@every 999ms", "0 3 30 2 *", "0 0 31 4 *"};
  auto wordsOf = [](const std::string& code) {
    return code.starts_with("@every") ? fmt::format("the interval of {} is shorter than one second", code)
                                      : fmt::format("the schedule {} has no due time within five years", code);
  };
  // Rows written before such texts were refused, beside one of a whole second.
  std::vector<CronJob> old;
  for (const char* code : codes) {
    old.push_back(Job(type, code));
    ASSERT_FALSE(store->InsertCronJob(*ctx, old.back()));
  }
  CronJob good = Job(type, "@every 1s");
  ASSERT_FALSE(store->InsertCronJob(*ctx, good));
  ASSERT_FALSE(m->Start());
  std::atomic<int> runs{0};
  ASSERT_FALSE(m->RegisterFuncForJobTypeAndRunRelatedJobs(type, [&](const CronJob&) {
    ++runs;
    return Error();
  }));
  EXPECT_TRUE(m->IsScheduled(good.ID));
  for (const auto& row : old) {
    SCOPED_TRACE(row.CronCode);
    EXPECT_FALSE(m->IsScheduled(row.ID));
    EXPECT_EQ(lines->Count({"stored cron job not scheduled", row.ID, wordsOf(row.CronCode)}), 1u);
  }

  for (const char* code : codes) {
    SCOPED_TRACE(code);
    const std::string words = wordsOf(code);
    EXPECT_EQ(m->RunJob(Job("t", code), [] {}).Message(), "failed add job to scheduler: " + words);
    CronJob fresh = Job(type, code);
    EXPECT_EQ(m->CreateAndRunJob(fresh).Message(), "failed add job to scheduler: " + words);
    EXPECT_FALSE(m->GetJobByID(*ctx, fresh.ID)) << "a refused job is not stored";
    CronJob changed = good;
    changed.CronCode = code;
    EXPECT_EQ(m->UpdateJob(changed).Message(), "failed update job to scheduler: " + words);
    EXPECT_EQ(m->GetJobByID(*ctx, good.ID)->CronCode, "@every 1s") << "a refused change is not stored";
    EXPECT_TRUE(m->IsScheduled(good.ID));
  }

  // The reloads schedule none of the old rows and log none again; a row changed in the table
  // (through a process of an earlier version) loses its job at the next reload.
  CronJob changed = good;
  changed.CronCode = "@every 0s";
  ASSERT_FALSE(store->UpdateCronJob(*ctx, changed));
  EXPECT_TRUE(WaitFor(5s, [&] { return !m->IsScheduled(good.ID); })) << "the changed row kept its job";
  const size_t ranThen = runs.load();
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(runs.load(), ranThen) << "a job refused still ran";
  EXPECT_EQ(m->ScheduledCount(), 0u);
  for (const auto& row : old) EXPECT_EQ(lines->Count({"stored cron job not scheduled", row.ID}), 1u) << row.CronCode;
  EXPECT_EQ(lines->Count({"stored cron job not scheduled", good.ID}), 1u);
  for (const auto& row : old) ASSERT_FALSE(m->DeleteJob(row.ID));
  ASSERT_FALSE(m->DeleteJob(good.ID));
  m->Stop();
}

// Two managers on one Redis: only the lock holder runs jobs, the lock names the back end, and
// when the leader stops the other takes over within the lock's lifetime.
TEST(CronManager, OnlyTheLeaderRunsJobs) {
  auto client = testing::RedisClient();
  const std::string service = "svc_" + NewID().substr(0, 8);
  auto a = Elected(client, service, 2s);
  auto b = Elected(client, service, 2s);
  ASSERT_FALSE(a->Start());
  ASSERT_FALSE(b->Start());
  EXPECT_TRUE(a->IsLeader());
  EXPECT_FALSE(b->IsLeader());
  auto key = testing::Cmd(client, {"GET", "locker::" + service + "-cron-elector:leader"});
  EXPECT_FALSE(key.str.empty());
  std::atomic<int> runs_a{0}, runs_b{0};
  ASSERT_FALSE(a->RunJob(Job("t", "@every 1s"), [&] { ++runs_a; }));
  ASSERT_FALSE(b->RunJob(Job("t", "@every 1s"), [&] { ++runs_b; }));
  std::this_thread::sleep_for(3500ms);  // over a renewal step
  EXPECT_GE(runs_a.load(), 2);
  EXPECT_EQ(runs_b.load(), 0);
  EXPECT_TRUE(a->IsLeader());

  // The leader stops and gives up the lock: the other takes it at its next step.
  ASSERT_FALSE(a->Stop());
  EXPECT_TRUE(WaitFor(3s, [&] { return b->IsLeader(); }));
  EXPECT_TRUE(WaitFor(3s, [&] { return runs_b.load() >= 1; }));
  b->Stop();
  EXPECT_EQ(testing::Cmd(client, {"EXISTS", "locker::" + service + "-cron-elector:leader"}).integer, 0);
}

// A stored job created through a follower reaches the leader when it next reads the table.
TEST(CronManager, TheLeaderPicksUpJobsCreatedElsewhere) {
  auto client = testing::RedisClient();
  const std::string service = "svc_" + NewID().substr(0, 8);
  const std::string type = "reload_" + NewID().substr(0, 8);
  std::atomic<int> runs{0};
  std::vector<std::shared_ptr<Service>> ms;
  for (int i = 0; i < 2; ++i) {
    // A lock of six seconds, renewed every three: it stays with the first manager however late a
    // crowded machine lets a renewal come, short of three seconds.
    auto m = Service::New(service, NewPQStore(Database()),
                          {WithLogger(Quiet()), WithRedisLeadershipWinner(client), WithLeadershipTTL(6s),
                           WithReloadInterval(500ms)});
    ASSERT_TRUE(m);
    ASSERT_FALSE((*m)->Start());
    ASSERT_FALSE((*m)->RegisterFuncForJobTypeAndRunRelatedJobs(type, [&](const CronJob&) {
      ++runs;
      return Error();
    }));
    ms.push_back(*m);
  }
  ASSERT_TRUE(ms[0]->IsLeader());
  CronJob j = Job(type, "@every 1s");
  ASSERT_FALSE(ms[1]->CreateAndRunJob(j));  // the follower stores and schedules it (but does not run it)
  // The leader reads the table every half second, each read a query of its own; the whole case
  // takes 2 s on a quiet machine and up to 8 s when the database serves a crowd of tests. What is
  // shown is that the reads bring the change, not how soon, so the waits are patient.
  EXPECT_TRUE(WaitFor(zc::testing::kPatience, [&] { return ms[0]->IsScheduled(j.ID); }));
  EXPECT_TRUE(WaitFor(zc::testing::kPatience, [&] { return runs.load() >= 1; }));
  // Deleted through the follower: the leader drops it at its next read.
  ASSERT_FALSE(ms[1]->DeleteJob(j.ID));
  EXPECT_TRUE(WaitFor(zc::testing::kPatience, [&] { return !ms[0]->IsScheduled(j.ID); }));
  for (auto& m : ms) m->Stop();
}


// With the lock's own lifetime (30 s) and renewal step (15 s): a leader that stops gives the lock
// up, and the follower leads within about a second, long before the lock would have lapsed or
// the follower's renewal step would have come round; a stopping manager deletes only a lock that
// holds its own token.
TEST(CronManager, AStoppedLeaderHandsTheLeadOverAtOnceAndReleasesOnlyItsOwnLock) {
  auto client = testing::RedisClient();
  const std::string service = "svc_" + NewID().substr(0, 8);
  const std::string key = "locker::" + service + "-cron-elector:leader";
  auto make = [&] {
    auto m = Service::New(service, NewPQStore(Database()), {WithLogger(Quiet()), WithRedisLeadershipWinner(client)});
    EXPECT_TRUE(m);
    return *m;
  };
  auto a = make();
  auto b = make();
  ASSERT_FALSE(a->Start());
  ASSERT_FALSE(b->Start());
  ASSERT_TRUE(a->IsLeader());
  ASSERT_FALSE(b->IsLeader());
  const std::string a_token = testing::Cmd(client, {"GET", key}).str;
  ASSERT_FALSE(a_token.empty());
  std::atomic<int> runs_b{0};
  ASSERT_FALSE(b->RunJob(Job("t", "@every 1s"), [&] { ++runs_b; }));

  const auto stopped = std::chrono::steady_clock::now();
  ASSERT_FALSE(a->Stop());
  ASSERT_TRUE(WaitFor(zc::testing::kPatience, [&] { return b->IsLeader(); }));
  // Before, the follower took over at its next 15-s step at the soonest, or when the lock lapsed.
  EXPECT_LT(std::chrono::steady_clock::now() - stopped, 10s);
  EXPECT_NE(testing::Cmd(client, {"GET", key}).str, a_token);
  EXPECT_TRUE(WaitFor(zc::testing::kPatience, [&] { return runs_b.load() >= 1; }));

  // Another holder's lock (b's taken over by hand) stays when b stops.
  testing::Cmd(client, {"SET", key, "another-holder", "PX", "60000"});
  ASSERT_FALSE(b->Stop());
  EXPECT_EQ(testing::Cmd(client, {"GET", key}).str, "another-holder");
  testing::Cmd(client, {"DEL", key});
}

// The leader's lock is lost while it holds it (Redis started again without its data, the key
// evicted or deleted) and another process takes it: from then on the leader runs no job. It ran
// them until its next renewal, half a lifetime after the last, which found the lock another's.
// When that process's lock goes too, one of the two managers takes it, and from its first run on
// the other runs nothing. (Which one is a matter of their steps: the one that stepped down looks
// for the lock again at once, the other every second.)
TEST(CronManager, ALeaderWhoseLockIsLostRunsNoJobOnceAnotherHoldsIt) {
  auto client = testing::RedisClient();
  const std::string service = "svc_" + NewID().substr(0, 8);
  const std::string key = "locker::" + service + "-cron-elector:leader";
  // A lock of a minute, renewed every thirty seconds: no renewal of the first holder falls within
  // the test.
  auto a = Elected(client, service, 60s);
  auto b = Elected(client, service, 60s);
  ASSERT_FALSE(a->Start());
  ASSERT_FALSE(b->Start());
  ASSERT_TRUE(a->IsLeader());
  std::mutex mu;
  std::vector<char> runs;  // who ran each run, in order
  auto ran = [&](char who) {
    std::lock_guard lock(mu);
    runs.push_back(who);
  };
  auto count = [&](char who) {
    std::lock_guard lock(mu);
    return std::count(runs.begin(), runs.end(), who);
  };
  ASSERT_FALSE(a->RunJob(Job("t", "@every 1s"), [&] { ran('a'); }));
  ASSERT_FALSE(b->RunJob(Job("t", "@every 1s"), [&] { ran('b'); }));
  ASSERT_TRUE(WaitFor(zc::testing::kPatience, [&] { return count('a') >= 1; }));

  auto size = [&] {
    std::lock_guard lock(mu);
    return runs.size();
  };
  auto since = [&](size_t from, char who) {
    std::lock_guard lock(mu);
    return std::count(runs.begin() + static_cast<std::ptrdiff_t>(from), runs.end(), who);
  };

  // Another process holds the lock now.
  const size_t lost_at = size();
  ASSERT_EQ(testing::Cmd(client, {"SET", key, "another process's token", "PX", "60000"}).str, "OK");
  ASSERT_TRUE(WaitFor(zc::testing::kPatience, [&] { return !a->IsLeader(); })) << "the lost lock was kept";
  // At most a run that had passed its check before the lock went.
  EXPECT_LE(since(lost_at, 'a'), 1) << "the manager that lost the lock went on running the job";
  EXPECT_EQ(since(lost_at, 'b'), 0);

  // That process's lock goes as well: one of the two takes it.
  ASSERT_EQ(testing::Cmd(client, {"DEL", key}).integer, 1);
  ASSERT_TRUE(WaitFor(zc::testing::kPatience, [&] { return a->IsLeader() || b->IsLeader(); }))
      << "the lost lock was not taken";
  const char holder = a->IsLeader() ? 'a' : 'b', other = holder == 'a' ? 'b' : 'a';
  const size_t taken_at = size();
  ASSERT_TRUE(WaitFor(zc::testing::kPatience, [&] { return since(taken_at, holder) >= 4; }));
  {
    std::lock_guard lock(mu);
    auto first = std::find(runs.begin() + static_cast<std::ptrdiff_t>(taken_at), runs.end(), holder);
    EXPECT_EQ(std::count(first, runs.end(), other), 0) << other << " ran the job while " << holder << " held the lock";
  }
  EXPECT_TRUE(holder == 'a' ? a->IsLeader() && !b->IsLeader() : b->IsLeader() && !a->IsLeader());
  ASSERT_FALSE(a->Stop());
  ASSERT_FALSE(b->Stop());
  EXPECT_EQ(testing::Cmd(client, {"EXISTS", key}).integer, 0);
}

// A winner whose release fails (Redis gone at the stop).
class UnreleasableWinner final : public LeadershipWinner {
 public:
  Result<bool> ExtendLeadership(const Context&, Duration) override { return true; }
  Error StopLeadership(const Context&) override { return NewError("failed delete leader: connection refused"); }
  Result<bool> WinLeadership(const Context&) override { return true; }
};

// The services the jobs use go once the manager has stopped: a release that fails still stops
// the scheduler, and its error is returned.
TEST(CronManager, AFailedReleaseStillStopsTheJobs) {
  auto m = Manager({WithLeadershipWinner(std::make_shared<UnreleasableWinner>())});
  ASSERT_FALSE(m->Start());
  std::atomic<int> runs{0};
  ASSERT_FALSE(m->RunJob(Job("t", "@every 1s"), [&] { ++runs; }));
  ASSERT_TRUE(WaitFor(zc::testing::kPatience, [&] { return runs.load() >= 1; }));
  Error err = m->Stop();
  EXPECT_EQ(err ? err.Message() : "", "failed delete leader: connection refused");
  const int after = runs.load();
  std::this_thread::sleep_for(2500ms);  // over two ticks
  EXPECT_EQ(runs.load(), after) << "jobs ran after the stop";
}

}  // namespace
}  // namespace zc::cron
