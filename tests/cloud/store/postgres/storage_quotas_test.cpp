// Storage quotas against the loopback PostgreSQL, with concurrent uploads of one domain.
#include <chrono>
#include <future>
#include <thread>

#include "media_fixture.h"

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
  auto b = std::async(std::launch::async, upload, 23, false);
  // b now waits on the row lock; give it time to get there before a writes.
  EXPECT_EQ(b.wait_for(200ms), std::future_status::timeout) << "the second read did not wait";
  release.set_value();
  EXPECT_FALSE(a.get());
  EXPECT_FALSE(b.get());

  auto total = base->GetQuotaForDomain(*setup, kSouth);
  ASSERT_TRUE(total) << Msg(total.error());
  EXPECT_EQ(total->DailyUsed, 123);
  ASSERT_FALSE(base->GetRunnerDB().ExecScript("DELETE FROM storage_quota WHERE domain_id = 11"));
}

}  // namespace
}  // namespace zc::store::fixture
