// The PostgreSQL and TimescaleDB events stores on the loopback PostgreSQL (the TimescaleDB twin
// runs its own texts and scanning on plain PostgreSQL; its hypertable statements are SQL text).
#include "data/storage/postgres/client.h"

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/loosejson/cast.h"
#include "data/logger/logger.h"
#include "pg_fixture.h"

namespace zc::data::storage::postgres {
namespace {

using loose::Value;
using testing::DatabaseURL;
using testing::Exec;
using testing::QueryText;

// Collects the process logger's entries at error level.
class ErrorLines final : public logger::Hook {
 public:
  Error Fire(log::Level level, std::string_view msg, const std::vector<log::Field>&,
             std::chrono::system_clock::time_point) override {
    std::lock_guard lock(mu);
    if (level <= log::Level::Error) lines.emplace_back(msg);
    return {};
  }
  std::mutex mu;
  std::vector<std::string> lines;
};

loose::DateTime Time(std::string_view t) { return *cast::ParseDefaultDateTime(t); }

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Exec("DROP TABLE IF EXISTS events, alerts, pos_events, statuses");
    Exec("CREATE TABLE events (type text, domain__id bigint, team__id text, time_utc timestamp, score double precision, "
         "note text, n integer)");
    Exec("CREATE TABLE alerts (type text, domain__id bigint, time_utc timestamp, level integer)");
    Exec("CREATE TABLE pos_events (type text, domain__id bigint, time_utc timestamp, total double precision)");
    Exec("CREATE TABLE statuses (type text, time_utc timestamp)");
  }
};

TEST_F(StoreTest, BulkInsertWritesEveryGroupInOneTransaction) {
  auto c = NewEventsStorageClientWithPool("postgres://nobody@127.0.0.1:1/none", DatabaseURL(), 0, std::nullopt);
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_FALSE((*c)->HasCleaner());
  EXPECT_EQ((*c)->GetName(), "postgres");
  std::vector<Item> items = {
      {{"domain__id", "note", "time_utc", "type"},
       {Value(int64_t{12}), Value("tab\there\nline \\ back"), Value(Time("2024-03-05T07:08:09.123456")), Value("x")},
       "events"},
      {{"domain__id", "level", "time_utc"}, {Value(int64_t{12}), Value(int32_t{3}), Value(Time("2024-03-05T07:08:10"))}, "alerts"},
      {{"domain__id", "time_utc"}, {Value(int64_t{99}), Value(Time("0099-01-02T03:04:05.000007"))}, "alerts"},
      {{"type", "domain__id"}, {Value("reordered"), Value(int64_t{13})}, "events"},
      {{"domain__id", "total", "type"}, {Value(int64_t{12}), Value(0.1), Value("pos")}, "pos_events"},
      {{"domain__id", "note", "time_utc", "type"}, {Value(int64_t{14}), Value(nullptr), Value(Time("2024-03-05T07:08:11")), Value("y")}, "events"},
  };
  ASSERT_FALSE((*c)->BulkInsert(items));
  EXPECT_EQ(QueryText("SELECT count(*) FROM events"), "3");
  EXPECT_EQ(QueryText("SELECT note FROM events WHERE domain__id = 12"), "tab\there\nline \\ back");
  EXPECT_EQ(QueryText("SELECT time_utc::text FROM events WHERE domain__id = 12"), "2024-03-05 07:08:09.123456");
  EXPECT_EQ(QueryText("SELECT note IS NULL FROM events WHERE domain__id = 14"), "t");
  EXPECT_EQ(QueryText("SELECT level FROM alerts WHERE domain__id = 12"), "3");
  EXPECT_EQ(QueryText("SELECT time_utc::text FROM alerts WHERE domain__id = 99"), "0099-01-02 03:04:05.000007");
  EXPECT_EQ(QueryText("SELECT total FROM pos_events"), "0.1");

  // A group that fails takes the whole flush back: nothing of it is written, so it can be
  // tried again whole.
  auto err = (*c)->BulkInsert({{{"type"}, {Value("kept?")}, "statuses"}, {{"no_such_column"}, {Value(int64_t{1})}, "events"}});
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Message().starts_with("commit bulk insert: ")) << err.Message();
  EXPECT_EQ(QueryText("SELECT count(*) FROM statuses"), "0");
  EXPECT_FALSE((*c)->Close());
  EXPECT_FALSE((*c)->Close());
}

TEST_F(StoreTest, SingleInsertsQueriesAndScanning) {
  auto pg = NewEventsStorageClientWithPool(DatabaseURL(), "", 0, std::nullopt);
  auto ts = NewTimescaleEventsStorageClientWithPool(DatabaseURL(), 0, std::nullopt);
  ASSERT_TRUE(pg && ts);
  EXPECT_EQ((*ts)->GetName(), "postgres");
  ASSERT_FALSE((*pg)->Insert({"type", "n", "score"}, {Value("one"), Value(int32_t{7}), Value(2.5)}, "events"));
  // Texts are bound as they are: no COPY escaping, and a long one intact.
  const std::string note = "tab\there \\N back\\slash " + std::string(300, 'z');
  ASSERT_FALSE((*pg)->Insert({"type", "note"}, {Value("noted"), Value(note)}, "events"));
  EXPECT_EQ(QueryText("SELECT note FROM events WHERE type = 'noted'"), note);
  Exec("DELETE FROM events WHERE type = 'noted'");
  EXPECT_EQ((*pg)->SetVarsPlaceholders("a = ? AND b = ?", 1), "a = $1 AND b = ?");

  const std::string q = (*pg)->SetVarsPlaceholders(
      "SELECT type, n, score, sum(n)::numeric AS total, avg(score)::numeric AS mean, 'x'::name AS word FROM events "
      "WHERE type = ? GROUP BY type, n, score", 1);
  auto rs = (*pg)->GetConnection()->Query(Context(), q, {Value("one")});
  ASSERT_TRUE(rs) << rs.error().Message();
  auto pg_rows = (*pg)->GetRowsScanFunc()(*rs);
  auto ts_rows = (*ts)->GetRowsScanFunc()(*rs);
  ASSERT_TRUE(pg_rows && ts_rows);
  EXPECT_EQ(*(*pg_rows)[0].JSON(), R"({"mean":"2.5","n":7,"score":2.5,"total":"7","type":"one","word":"x"})");
  EXPECT_EQ(*(*ts_rows)[0].JSON(), R"({"mean":2.5,"n":7,"score":2.5,"total":7,"type":"one","word":"x"})");

  auto bad = (*ts)->Insert({"nope"}, {Value(int64_t{1})}, "events");
  ASSERT_TRUE(bad);
  EXPECT_TRUE(bad.Message().starts_with("failed to execute insert statement: ")) << bad.Message();
}

EncodedRows Rows(std::string table, std::vector<std::string> columns, std::string data, size_t n) {
  return {std::move(table), std::move(columns), std::move(data), n};
}

TEST_F(StoreTest, StreamedRowsAreWrittenInOneTransactionAtFinish) {
  auto c = NewEventsStorageClientWithPool(DatabaseURL(), "", 0, std::nullopt);
  ASSERT_TRUE(c);
  auto stream = (*c)->StreamEncoded();
  ASSERT_NE(stream, nullptr);
  EXPECT_TRUE(stream->Put(Rows("events", {"type", "n"}, "a\t1\nb\t2\n", 2)));
  EXPECT_FALSE(stream->Put(Rows("events", {"n", "type"}, "3\tc\n", 1)));  // another column list
  EXPECT_FALSE(stream->Put(Rows("alerts", {"type"}, "alert\n", 1)));
  EXPECT_TRUE(stream->Put(Rows("events", {"type", "n"}, "d\t4\n", 1)));
  EXPECT_EQ(QueryText("SELECT count(*) FROM events"), "0");  // nothing seen before the commit
  ASSERT_FALSE(stream->Finish({Rows("events", {"n", "type"}, "3\tc\n", 1), Rows("alerts", {"type"}, "alert\n", 1)}));
  EXPECT_EQ(QueryText("SELECT string_agg(type || n, ',' ORDER BY n) FROM events"), "a1,b2,c3,d4");
  EXPECT_EQ(QueryText("SELECT type FROM alerts"), "alert");
  EXPECT_FALSE(stream->Put(Rows("events", {"type", "n"}, "e\t5\n", 1)));  // finished

  // Rows the server refuses fail the whole stream: nothing of it is written.
  Exec("DELETE FROM events");
  auto bad = (*c)->StreamEncoded();
  EXPECT_TRUE(bad->Put(Rows("events", {"type", "n"}, "f\t6\n", 1)));
  (void)bad->Put(Rows("events", {"type", "n"}, "g\tnot a number\n", 1));
  // The server may only say so at the end; either way nothing more is taken once it has.
  auto err = bad->Finish({Rows("alerts", {"type"}, "kept?\n", 1)});
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Message().starts_with("commit bulk insert: ")) << err.Message();
  EXPECT_EQ(QueryText("SELECT count(*) FROM events"), "0");
  EXPECT_EQ(QueryText("SELECT count(*) FROM alerts"), "1");
  auto missing = (*c)->StreamEncoded();
  EXPECT_FALSE(missing->Put(Rows("events", {"no_such_column"}, "1\n", 1)));
  EXPECT_FALSE(missing->Put(Rows("events", {"type"}, "h\n", 1)));
  err = missing->Finish({});
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Message().starts_with("commit bulk insert: ")) << err.Message();

  // A stream given up without Finish rolls back and lets the table go: a schema change runs.
  {
    auto dropped = (*c)->StreamEncoded();
    EXPECT_TRUE(dropped->Put(Rows("events", {"type"}, "i\n", 1)));
  }
  Exec("SET lock_timeout = '5s'; ALTER TABLE events ADD COLUMN streamed_after integer; RESET lock_timeout");
  EXPECT_EQ(QueryText("SELECT count(*) FROM events"), "0");
  // A stream that was never given rows writes the rest alone, and one with nothing does nothing.
  ASSERT_FALSE((*c)->StreamEncoded()->Finish({Rows("statuses", {"type"}, "s\n", 1)}));
  EXPECT_EQ(QueryText("SELECT count(*) FROM statuses"), "1");
  ASSERT_FALSE((*c)->StreamEncoded()->Finish({}));
  EXPECT_FALSE((*c)->Close());
}

// Two writers on one database (two processes that share the queue's stream) make the record of
// written messages at the same moment, when both are handed their first messages at once: each
// keeps recording what it writes, and each finds what the other wrote, so that a message delivered
// again to either after the other committed it is not written twice. The rounds start from a
// database without the record, as a fresh installation does.
TEST_F(StoreTest, WritersMakingTheRecordOfWrittenMessagesAtOnceBothKeepIt) {
  auto errors = std::make_shared<ErrorLines>();
  logger::Init("debug", {errors});
  constexpr int kRounds = 16;
  for (int round = 0; round < kRounds; ++round) {
    Exec("DROP SCHEMA IF EXISTS zd_writer CASCADE");
    std::shared_ptr<Client> writers[2];
    for (auto& w : writers) {
      auto c = NewEventsStorageClientWithPool(DatabaseURL(), "", 0, std::nullopt);
      ASSERT_TRUE(c) << c.error().Message();
      w = *c;
    }
    std::atomic<int> ready{0};
    std::vector<std::thread> firsts;
    for (auto& w : writers) {
      firsts.emplace_back([&, w] {
        ++ready;
        while (ready.load() < 2) std::this_thread::yield();
        (void)w->StreamEncoded();  // the first stream makes the record
      });
    }
    for (auto& t : firsts) t.join();
    const std::vector<MessageMark> marks = {{2 * round + 1, 101}, {2 * round + 2, 202}};
    for (size_t i = 0; i < 2; ++i) {
      auto stream = writers[i]->StreamEncoded();
      stream->Mark({marks[i]});
      ASSERT_FALSE(stream->Finish({Rows("statuses", {"type"}, fmt::format("r{}-{}\n", round, i), 1)}));
    }
    for (size_t i = 0; i < 2; ++i) {
      auto found = writers[i]->Written(marks);
      ASSERT_TRUE(found) << found.error().Message();
      std::ranges::sort(*found, {}, &MessageMark::Sequence);
      EXPECT_EQ(*found, marks) << "round " << round << ", writer " << i;
    }
    for (auto& w : writers) EXPECT_FALSE(w->Close());
    if (::testing::Test::HasFailure()) break;
  }
  logger::Init("warning", {});
  std::lock_guard lock(errors->mu);
  EXPECT_TRUE(errors->lines.empty()) << errors->lines.front();
}

TEST_F(StoreTest, UnreachableDatabase) {
  auto pg = NewEventsStorageClientWithPool("postgres://u@127.0.0.1:1/x?connect_timeout=2", "", 0, std::nullopt);
  ASSERT_FALSE(pg);
  EXPECT_TRUE(pg.error().Message().starts_with("ping postgres connection: ")) << pg.error().Message();
  auto ts = NewTimescaleEventsStorageClientWithPool("postgres://u@127.0.0.1:1/x?connect_timeout=2", 0, std::nullopt);
  ASSERT_FALSE(ts);
  EXPECT_TRUE(ts.error().Message().starts_with("failed to ping postgres connection: ")) << ts.error().Message();
}

TEST_F(StoreTest, CleanerPrunesTheTablesThereAreWithoutErrors) {
  auto errors = std::make_shared<ErrorLines>();
  logger::Init("debug", {errors});
  Exec("INSERT INTO events (type, time_utc) VALUES ('old', now() - interval '3 days'), ('new', now())");
  Exec("INSERT INTO statuses (type, time_utc) VALUES ('old', now() - interval '2 days')");
  auto c = NewEventsStorageClientWithPool(DatabaseURL(), "", 1, std::nullopt);
  ASSERT_TRUE(c);
  ASSERT_TRUE((*c)->HasCleaner());
  EXPECT_EQ((*c)->Cleaner()->RunPass(), 2);
  EXPECT_EQ(QueryText("SELECT string_agg(type, ',') FROM events"), "new");
  EXPECT_EQ(QueryText("SELECT count(*) FROM statuses"), "0");
  EXPECT_FALSE((*c)->Close());
  logger::Init("warning", {});
  std::lock_guard lock(errors->mu);
  EXPECT_TRUE(errors->lines.empty()) << errors->lines.front();  // lpr_events and the others are not there
}

}  // namespace
}  // namespace zc::data::storage::postgres
