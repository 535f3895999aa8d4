#include "data/storage/cleaner/cleaner.h"

#include <gtest/gtest.h>

#include "data/storage/postgres/statements.h"

namespace zc::data::storage::cleaner {
namespace {

class RecordingConn final : public SQLConn {
 public:
  Result<int64_t> Exec(const Context&, std::string_view sql, const std::vector<Value>&) override {
    std::lock_guard lock(mu);
    statements.emplace_back(sql);
    if (sql.find("psim_events") != std::string_view::npos) return Fail(NewError("relation is locked"));
    return int64_t{2};
  }
  Result<ResultSet> Query(const Context&, std::string_view, const std::vector<Value>&) override { return ResultSet{}; }
  std::vector<std::string> Statements() {
    std::lock_guard lock(mu);
    return statements;
  }
  std::mutex mu;
  std::vector<std::string> statements;
};

class PGBuilder final : public StatementBuilder {
 public:
  std::string DeleteTTLRows(std::string_view t, std::string_view c, int64_t h) const override {
    return postgres::StatementBuilder().DeleteTTLRows(t, c, h);
  }
};

TEST(RowsCleaner, PrunesTheTablesTheStoreHas) {
  auto conn = std::make_shared<RecordingConn>();
  Options opts;
  opts.period = std::chrono::milliseconds(20);
  opts.has_table = [](const std::string& t) -> Result<bool> { return t != "lpr_events"; };
  EXPECT_EQ(RowsCleaner::New(conn, StorageTables(), "time_utc", 0, std::make_shared<PGBuilder>(), opts), nullptr);
  EXPECT_EQ(RowsCleaner::New(conn, StorageTables(), "time_utc", -24, std::make_shared<PGBuilder>(), opts), nullptr);

  auto c = RowsCleaner::New(conn, StorageTables(), "time_utc", 24, std::make_shared<PGBuilder>(), opts);
  ASSERT_NE(c, nullptr);
  for (int i = 0; i < 500 && conn->Statements().size() < 16; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  c->Stop();
  auto got = conn->Statements();
  ASSERT_GE(got.size(), 16u);  // two passes of eight tables
  EXPECT_EQ(got[0], "DELETE FROM events WHERE time_utc < now() - INTERVAL '24 HOURS'");
  EXPECT_EQ(got[7], "DELETE FROM statuses WHERE time_utc < now() - INTERVAL '24 HOURS'");
  for (const auto& s : got) EXPECT_EQ(s.find("lpr_events"), std::string::npos) << s;
  // A failing table does not stop the pass.
  EXPECT_EQ(c->RunPass(), 2 * 7);
}

TEST(RowsCleaner, DurationsInWords) {
  using namespace std::chrono;
  struct Case {
    nanoseconds d;
    const char* want;
  } cases[] = {{hours(1) + minutes(2) + seconds(3), "1 hour 2 minutes 3 seconds"},
               {days(8), "1 week 1 day"},
               {microseconds(1500), "1 millisecond 500 microseconds"},
               {nanoseconds(10), "0 microseconds"},
               {hours(24 * 366), "1 year 1 day"}};
  for (const auto& c : cases) EXPECT_EQ(DurationInWords(c.d), c.want);
}

}  // namespace
}  // namespace zc::data::storage::cleaner
