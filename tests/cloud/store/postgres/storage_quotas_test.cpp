// Storage quotas against the loopback PostgreSQL, with concurrent uploads of one domain, and the
// schema change that leaves each user one row.
#include <chrono>
#include <future>
#include <thread>

#include <fmt/format.h>

#include "cloud/store/postgres/init.h"
#include "common/pg/errors.h"
#include "media_fixture.h"
#include "support/pgdb.h"

namespace zc::store::fixture {
namespace {

using namespace std::chrono_literals;

class StorageQuotasTest : public MediaTest {};

model::StorageQuota DomainQuota(int64_t domain, std::optional<int64_t> daily, std::optional<int64_t> fixed) {
  model::StorageQuota q;
  q.DomainID = domain;
  q.DailyQuota = daily;
  q.MonthlyQuota = daily ? std::optional<int64_t>(*daily * 30) : std::nullopt;
  q.FixedQuota = fixed;
  return q;
}

TEST_F(StorageQuotasTest, CreateReadAndWriteAllowancesAndUsageApart) {
  auto q = DomainQuota(kNorth, 1000, 5000);
  ASSERT_FALSE(S().CreateQuotaForDomain(Ctx(), q));
  EXPECT_GT(q.ID, 0);

  auto twice = DomainQuota(kNorth, 1, 1);
  EXPECT_TRUE(S().CreateQuotaForDomain(Ctx(), twice)) << "a domain has one row";
  // The failed statement spoiled the transaction: go on in a fresh one.
  TearDown();
  SetUp();
  ASSERT_FALSE(S().CreateQuotaForDomain(Ctx(), q));

  const model::Time day = *model::Time::ParseRFC3339("2026-03-01T00:00:00Z");
  model::StorageQuota used = q;
  used.DailyStarted = day;
  used.DailyUsed = 300;
  used.MonthlyStarted = day;
  used.MonthlyUsed = 900;
  used.FixedUsed = 42;
  used.DailyQuota = 1;  // allowances are not written by the usage update
  ASSERT_FALSE(S().UpdateUsedSpaceForDomain(Ctx(), used));

  auto read = S().GetQuotaForDomain(Ctx(), kNorth);
  ASSERT_TRUE(read) << Msg(read.error());
  EXPECT_EQ(read->ID, q.ID);
  EXPECT_EQ(read->DailyQuota, 1000);
  EXPECT_EQ(read->MonthlyQuota, 30000);
  EXPECT_EQ(read->FixedQuota, 5000);
  EXPECT_EQ(read->DailyStarted, day);
  EXPECT_EQ(read->DailyUsed, 300);
  EXPECT_EQ(read->MonthlyUsed, 900);
  EXPECT_EQ(read->FixedUsed, 42);
  EXPECT_FALSE(read->UserID.has_value());

  // A new allowance without a fixed one writes NULL there and leaves the counters.
  ASSERT_FALSE(S().UpdateQuotaForDomain(Ctx(), DomainQuota(kNorth, 2000, std::nullopt)));
  read = S().GetQuotaForDomain(Ctx(), kNorth);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->DailyQuota, 2000);
  EXPECT_FALSE(read->FixedQuota.has_value());
  EXPECT_EQ(read->DailyUsed, 300);

  EXPECT_EQ(ErrOf(S().GetQuotaForDomain(Ctx(), kSouth)), ErrEntryNotFound());
}

TEST_F(StorageQuotasTest, UserRowsNeverTouchTheFixedAllowance) {
  EXPECT_EQ(ErrOf(S().GetQuotaForUser(Ctx(), kAnn)), ErrEntryNotFound());
  model::StorageQuota q;
  q.UserID = kAnn;
  q.DailyQuota = 10;
  q.MonthlyQuota = 300;
  q.FixedQuota = 7;
  ASSERT_FALSE(S().CreateQuotaForUser(Ctx(), q));
  auto second = q;
  Error twice = S().CreateQuotaForUser(Ctx(), second);
  EXPECT_TRUE(pg::IsUniqueViolation(twice)) << "a user has one row: " << Msg(twice);
  // The failed statement spoiled the transaction: go on in a fresh one.
  TearDown();
  SetUp();
  ASSERT_FALSE(S().CreateQuotaForUser(Ctx(), q));

  model::StorageQuota change = q;
  change.DailyQuota = 20;
  change.MonthlyQuota.reset();
  change.FixedQuota.reset();
  ASSERT_FALSE(S().UpdateQuotaForUser(Ctx(), change));

  model::StorageQuota used;
  used.UserID = kAnn;
  used.DailyUsed = 5;
  ASSERT_FALSE(S().UpdateUsedSpaceForUser(Ctx(), used));
  // Without an owner nothing matches and nothing changes.
  model::StorageQuota nobody;
  nobody.DailyUsed = 999;
  ASSERT_FALSE(S().UpdateUsedSpaceForUser(Ctx(), nobody));
  ASSERT_FALSE(S().UpdateUsedSpaceForDomain(Ctx(), nobody));

  auto read = S().GetQuotaForUser(Ctx(), kAnn);
  ASSERT_TRUE(read) << Msg(read.error());
  EXPECT_EQ(read->DailyQuota, 20);
  EXPECT_FALSE(read->MonthlyQuota.has_value());
  EXPECT_EQ(read->FixedQuota, 7);
  EXPECT_EQ(read->DailyUsed, 5);
  EXPECT_FALSE(read->DomainID.has_value());
  EXPECT_EQ(Int("SELECT count(*) FROM storage_quota WHERE daily_used = 999"), 0);
}

// Two uploads of one domain, each read-add-write in its own transaction: the row lock makes the
// second wait for the first, so both sizes count.
TEST_F(StorageQuotasTest, ConcurrentUploadsOfOneDomainAddUp) {
  auto setup = PlainCtx();
  auto base = Base();
  // Rows committed by an earlier run that stopped half-way.
  ASSERT_FALSE(base->GetRunnerDB().ExecScript("DELETE FROM storage_quota WHERE domain_id = 11"));
  auto q = DomainQuota(kSouth, 1'000'000, std::nullopt);
  q.DailyUsed = 0;
  ASSERT_FALSE(base->CreateQuotaForDomain(*setup, q));
  ASSERT_FALSE(base->UpdateUsedSpaceForDomain(*setup, q));

  std::promise<void> firstHolds;
  std::promise<void> release;
  auto upload = [&](int64_t size, bool first) {
    auto ctx = PlainCtx();
    return base->DoInTx(*ctx, [&](model::DBContext& tx) -> Error {
      auto row = base->GetQuotaForDomain(tx, kSouth);
      if (!row) return row.error();
      if (first) {
        firstHolds.set_value();
        release.get_future().wait();
      }
      row->DailyUsed = row->DailyUsed.value_or(0) + size;
      return base->UpdateUsedSpaceForDomain(tx, *row);
    });
  };
  auto a = std::async(std::launch::async, upload, 100, true);
  firstHolds.get_future().wait();
  // A read that only shows the row takes no lock: it does not wait, and sees the last commit.
  auto shown = std::async(std::launch::async, [&] {
    auto ctx = PlainCtx();
    return base->ReadQuotaForDomain(*ctx, kSouth);
  });
  const bool at_once = shown.wait_for(30s) == std::future_status::ready;
  EXPECT_TRUE(at_once) << "the plain read waited for the row's lock";
  if (!at_once) release.set_value();
  auto b = std::async(std::launch::async, upload, 23, false);
  // b now waits on the row lock; give it time to get there before a writes.
  EXPECT_EQ(b.wait_for(200ms), std::future_status::timeout) << "the second read did not wait";
  if (at_once) release.set_value();
  EXPECT_FALSE(a.get());
  EXPECT_FALSE(b.get());
  auto before = shown.get();
  ASSERT_TRUE(before) << Msg(before.error());
  EXPECT_EQ(before->DailyUsed, 0);
  auto after = base->ReadQuotaForDomain(*setup, kSouth);
  ASSERT_TRUE(after) << Msg(after.error());
  EXPECT_EQ(after->DailyUsed, 123);

  auto total = base->GetQuotaForDomain(*setup, kSouth);
  ASSERT_TRUE(total) << Msg(total.error());
  EXPECT_EQ(total->DailyUsed, 123);
  ASSERT_FALSE(base->GetRunnerDB().ExecScript("DELETE FROM storage_quota WHERE domain_id = 11"));
}

// A database that holds several rows for one user (made by two first uses at once before users'
// rows had a unique index) is folded to one row per user by the schema change, which then adds
// the index. Times are hours before a fixed moment; each row: id, user, domain, daily allowance,
// daily start, daily used, monthly start, monthly used.
TEST(StorageQuotaSchema, FoldsEachUsersRowsIntoOneThenKeepsItOne) {
  struct FoldCase {
    const char* name;
    int64_t user;
    const char* rows;
    // The user's rows afterwards: "id allowance daily-start/used monthly-start/used", "-" for NULL.
    const char* want;
  };
  const FoldCase cases[] = {
      {"rows written alike count once", 1,
       "(101, 1, NULL, 500, h(1), 400, h(100), 900), (102, 1, NULL, 500, h(1), 400, h(100), 900),"
       "(103, 1, NULL, 500, h(1), 400, h(100), 900)",
       "101 500 1/400 100/900"},
      {"rows charged apart: the latest start and the largest count of a running window", 2,
       "(202, 2, NULL, 500, h(2), 200, h(40), 200), (201, 2, NULL, 500, h(3), 300, h(50), 300)",
       "201 500 2/300 40/300"},
      {"a window that ran out before the latest began is not carried", 3,
       "(301, 3, NULL, 500, h(30), 900, h(800), 5000), (302, 3, NULL, 500, h(1), 100, h(10), 100)",
       "301 500 1/100 10/100"},
      {"a row not charged yet beside a charged one", 4,
       "(401, 4, NULL, 500, NULL, NULL, NULL, NULL), (402, 4, NULL, 500, h(1), 50, h(1), 50)",
       "401 500 1/50 1/50"},
      {"rows never charged keep the oldest row's allowance", 5,
       "(501, 5, NULL, 500, NULL, NULL, NULL, NULL), (502, 5, NULL, 700, NULL, NULL, NULL, NULL)",
       "501 500 -/- -/-"},
      {"a single row stays as it is, a run-out window too", 6, "(601, 6, NULL, 500, h(30), 9, NULL, NULL)",
       "601 500 30/9 -/-"},
      {"a row that is also a domain's stays the domain's", 7,
       "(701, 7, 20, 100, h(1), 999, h(1), 999), (702, 7, NULL, 500, h(2), 10, NULL, NULL)",
       "702 500 2/10 -/-"},
  };

  testing::TempDatabase db;
  ASSERT_FALSE(db.URL().empty());
  auto pool = pg::Pool::New(db.URL());
  ASSERT_TRUE(pool) << Msg(pool.error());
  pg::Runner r(**pool, Context());

  // The schema as it stood before the change.
  ASSERT_EQ(Msg(MigrateUpTo(*pool, "012_storage_quota_unique_user.sql")), "");
  const log::Logger quiet(log::StandardLogger().GetSink(), log::Level::Panic);

  std::string world =
      "INSERT INTO domain (id, create_time, name, mm_size) VALUES (10, now(), 'north', 0), (20, now(), 'south', 0);"
      "INSERT INTO storage_quota (id, domain_id, daily_quota, daily_used) VALUES (11, 10, 1, 1);"
      "INSERT INTO users (id, name, password, email, zn_password, locale) SELECT g, 'u' || g, 'h', 'u' || g || "
      "'@example.com', '', 'en' FROM generate_series(1, 8) g;"
      "CREATE FUNCTION h(hours int) RETURNS timestamptz LANGUAGE sql AS "
      "$$ SELECT '2026-03-10T12:00:00Z'::timestamptz - make_interval(hours => hours) $$;";
  for (const auto& c : cases) {
    world += fmt::format(
        "INSERT INTO storage_quota (id, user_id, domain_id, daily_quota, daily_started, daily_used, monthly_started, "
        "monthly_used) VALUES {};",
        c.rows);
  }
  world += "DROP FUNCTION h;";
  ASSERT_EQ(Msg(r.ExecScript(world)), "");

  cloud::config::DbEnv env;
  env.URL = db.URL();
  auto store = InitPostgresStore(env, std::string(64, 'c'), quiet);
  ASSERT_TRUE(store) << Msg(store.error());

  const std::string hours = "coalesce((extract(epoch FROM '2026-03-10T12:00:00Z' - {0}) / 3600)::bigint::text, '-')";
  const std::string shown = fmt::format(
      "string_agg(concat_ws(' ', id, daily_quota, {0} || '/' || coalesce(daily_used::text, '-'), "
      "{1} || '/' || coalesce(monthly_used::text, '-')), '; ' ORDER BY id)",
      fmt::format(fmt::runtime(hours), "daily_started"), fmt::format(fmt::runtime(hours), "monthly_started"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = r.Get<std::string>(
        pg::Statement::Dynamic("SELECT " + shown + " FROM storage_quota WHERE user_id = $1"), c.user);
    ASSERT_TRUE(got) << Msg(got.error());
    EXPECT_EQ(*got, c.want);
  }
  // The domains' rows keep their counters; the one that also named a user names none now.
  auto domains = r.Get<std::string>(pg::Statement::Dynamic(
      "SELECT string_agg(concat_ws(' ', id, domain_id, coalesce(user_id::text, '-'), daily_used), '; ' ORDER BY id) "
      "FROM storage_quota WHERE domain_id IS NOT NULL"));
  ASSERT_TRUE(domains) << Msg(domains.error());
  EXPECT_EQ(*domains, "11 10 - 1; 701 20 - 999");

  // From now on a second row of one user is refused.
  auto ctx = appcontext::NewAppContext(Context());
  model::StorageQuota again;
  again.UserID = 1;
  EXPECT_TRUE(pg::IsUniqueViolation((*store)->CreateQuotaForUser(*ctx, again)));
  model::StorageQuota fresh;
  fresh.UserID = 8;
  EXPECT_EQ(Msg((*store)->CreateQuotaForUser(*ctx, fresh)), "");
}

}  // namespace
}  // namespace zc::store::fixture
