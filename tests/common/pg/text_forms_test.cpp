// The text forms the layer reads and writes without a server: arrays, hstore, times, the
// refusal of "IN $n", migration files and the ping schedule.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/pg/array.h"
#include "common/pg/conn.h"
#include "common/pg/errors.h"
#include "common/pg/migrate.h"
#include "common/pg/ping.h"
#include "common/pg/pool.h"
#include "common/pg/statement.h"
#include "common/pg/value.h"

namespace zc::pg {
namespace {

using Elems = std::vector<std::optional<std::string>>;

TEST(ArrayText, ReadsElements) {
  struct Case {
    std::string in;
    Elems want;
  } cases[] = {
      {"{}", {}},
      {"{1,2,3}", {"1", "2", "3"}},
      {R"({a,"b,c","d\"e"})", {"a", "b,c", "d\"e"}},
      {"{ a }", {" a "}},
      {"{NULL,\"NULL\"}", {std::nullopt, "NULL"}},
      {R"({"back\\slash","{}"})", {"back\\slash", "{}"}},
  };
  for (const auto& c : cases) {
    auto got = ScanLinearArray(c.in, ",", "StringArray");
    ASSERT_TRUE(got) << c.in << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.in;
  }
}

TEST(ArrayText, RefusesMalformedInput) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"", "pg: unable to parse array; expected '{' at offset 0"},
      {"[1]", "pg: unable to parse array; expected '{' at offset 0"},
      {"{a,,b}", "pg: unable to parse array; unexpected ',' at offset 3"},
      {"{1,2", "pg: unable to parse array; expected '}' at offset 4"},
      {"{1}}", "pg: unable to parse array; unexpected '}' at offset 3"},
      {"{\"open", "pg: unable to parse array; expected '}' at offset 6"},
      {"{{1,2},{3,4}}", "pg: cannot convert ARRAY[2][2] to Int64Array"},
      {"{{1,2},{3}}", "pg: multidimensional arrays must have elements with matching dimensions"},
  };
  for (const auto& c : cases) {
    auto got = ScanLinearArray(c.in, ",", "Int64Array");
    ASSERT_FALSE(got) << c.in;
    EXPECT_EQ(got.error().Message(), c.want) << c.in;
  }
}

TEST(ArrayText, WritesEveryElementQuoted) {
  Arg a = ToArg(std::vector<std::string>{"x", "y", "NULL", "a\"b", "c\\d", "e,f"});
  EXPECT_EQ(a.data, R"({"x","y","NULL","a\"b","c\\d","e,f"})");
  EXPECT_EQ(ToArg(std::vector<int64_t>{3, -7, 12}).data, R"({"3","-7","12"})");
  EXPECT_EQ(ToArg(std::vector<std::string>{}).data, "{}");
}

TEST(ArrayText, NullableElementsTravelAsNullAndPlainOnesRefuseIt) {
  using Opt = std::optional<int64_t>;
  EXPECT_EQ(ToArg(std::vector<Opt>{3, std::nullopt, -1}).data, R"({"3",NULL,"-1"})");
  EXPECT_EQ(ToArg(std::vector<std::optional<std::string>>{std::nullopt, "NULL"}).data, R"({NULL,"NULL"})");
  std::vector<Opt> back;
  ASSERT_FALSE(Codec<std::vector<Opt>>::Decode(R"({"3",NULL,-1})", back));
  EXPECT_EQ(back, (std::vector<Opt>{3, std::nullopt, -1}));
}

TEST(ArrayText, ElementErrorsNameThePosition) {
  std::vector<int64_t> ints{9};
  EXPECT_EQ(Codec<std::vector<int64_t>>::Decode("{1,x}", ints).Message(),
            "pg: parsing array element index 1: strconv.ParseInt: parsing \"x\": invalid syntax");
  EXPECT_EQ(Codec<std::vector<int64_t>>::Decode("{1,NULL}", ints).Message(),
            "pg: parsing array element index 1: cannot convert nil to array element");
  EXPECT_EQ(ints, std::vector<int64_t>{9});  // a failed read leaves the list as it was
}

TEST(HstoreText, RoundTripsQuotesAndNulls) {
  HstoreMap m{{"plain", "v"}, {"quote\"d", "back\\slash"}, {"none", std::nullopt}, {"empty", ""}};
  Arg a = ToArg(m);
  HstoreMap back;
  ASSERT_FALSE(Codec<HstoreMap>::Decode(a.data, back));
  EXPECT_EQ(back, m);
  // The server's own form: blanks after commas, NULL bare.
  ASSERT_FALSE(Codec<HstoreMap>::Decode(R"("a"=>"1", "b"=>NULL)", back));
  EXPECT_EQ(back, (HstoreMap{{"a", "1"}, {"b", std::nullopt}}));
  EXPECT_TRUE(Codec<HstoreMap>::Decode(R"("a"=>)", back));
}

TEST(HstoreText, SetsAreKeysAndEmptyIsNull) {
  Arg a = ToArg(std::set<std::string>{"viewUsers", "share"});
  EXPECT_EQ(a.data, R"("share"=>"", "viewUsers"=>"")");
  EXPECT_TRUE(ToArg(std::set<std::string>{}).null);
  EXPECT_TRUE(ToArg(HstoreMap{}).null);
  std::set<std::string> s{"old"};
  ASSERT_FALSE(DecodeCell(Cell{}, s));
  EXPECT_TRUE(s.empty());
}

TEST(TimeText, ReadsTheServerForms) {
  using T = zc::Time;
  auto at = [](const char* rfc3339) { return *T::ParseRFC3339(rfc3339); };
  struct Case {
    std::string in;
    T want;
  } cases[] = {
      {"2024-05-06 07:08:09.123456+00", at("2024-05-06T07:08:09.123456Z")},
      {"2024-05-06 07:08:09+02", at("2024-05-06T05:08:09Z")},
      {"2024-05-06 07:08:09.5-03:30", at("2024-05-06T10:38:09.5Z")},
      {"2024-05-06 07:08:09", at("2024-05-06T07:08:09Z")},
      {"2024-05-06", at("2024-05-06T00:00:00Z")},
      {"0001-01-01 00:00:00+00", T{}},
      // The whole range of years, beyond what nanoseconds since 1970 can count.
      {"0001-01-01 00:53:28+00:53:28", T{}},
      {"1677-09-21 00:12:43.145224+00", at("1677-09-21T00:12:43.145224Z")},
      {"1970-01-01 00:00:00+00", at("1970-01-01T00:00:00Z")},
      {"2262-04-11 23:47:16.854776+00", at("2262-04-11T23:47:16.854776Z")},
      {"9999-12-31 23:59:59.999999+00", at("9999-12-31T23:59:59.999999Z")},
      {"2016-12-31 23:59:60+00", at("2017-01-01T00:00:00Z")},
  };
  for (const auto& c : cases) {
    T got{};
    ASSERT_FALSE(Codec<T>::Decode(c.in, got)) << c.in;
    EXPECT_EQ(got, c.want) << c.in;
    // Written back in UTC with microseconds, and read back equal.
    Arg arg;
    Codec<T>::Encode(got, arg);
    T back = at("2024-01-01T00:00:00Z");
    ASSERT_FALSE(Codec<T>::Decode(arg.data, back)) << arg.data;
    EXPECT_EQ(back, got) << arg.data;
  }
  for (std::string bad : {"infinity", "-infinity", "2024-13-01", "0044-03-15 00:00:00+00 BC", "junk",
                          "10000-01-01 00:00:00+00", "9999-12-31 23:59:59-01", "0001-01-01 00:00:00+01"}) {
    T got{};
    EXPECT_TRUE(Codec<T>::Decode(bad, got)) << bad;
  }
  T got{};
  EXPECT_EQ(Codec<T>::Decode("10000-01-01 00:00:00+00", got).Message(),
            "pg: cannot read the time \"10000-01-01 00:00:00+00\": time outside the years 1 to 9999");
  // Nanoseconds beyond the server's microseconds are dropped when written.
  Arg arg;
  Codec<T>::Encode(at("2024-05-06T07:08:09.123456789Z"), arg);
  EXPECT_EQ(arg.data, "2024-05-06 07:08:09.123456+00");
  Codec<T>::Encode(T{}, arg);
  EXPECT_EQ(arg.data, "0001-01-01 00:00:00.000000+00");
}

TEST(TimeText, CoversTheYearsOneToNineThousandNineHundredNinetyNine) {
  struct Case {
    std::string in;
    Result<Time> want;
  } cases[] = {
      {"0001-01-01 00:00:00+00", Time()},
      {"0001-01-01", Time()},
      {"9999-12-31 23:59:59.999999+00", Time::Date(9999, 12, 31, 23, 59, 59, 999999000)},
      {"1969-12-31 23:59:59.999999", Time::Date(1969, 12, 31, 23, 59, 59, 999999000)},
      {"1000-02-29 12:00:00+05:30", Time::Date(1000, 2, 29, 6, 30)},  // not a leap year
      {"1200-02-29 12:00:00+05:30", Time::Date(1200, 2, 29, 6, 30)},
  };
  for (const auto& c : cases) {
    Time got;
    Error err = Codec<Time>::Decode(c.in, got);
    if (!c.want) {
      EXPECT_TRUE(err) << c.in;
      continue;
    }
    ASSERT_FALSE(err) << c.in << ": " << err.Message();
    EXPECT_EQ(got, *c.want) << c.in;
  }
  for (std::string bad : {"10000-01-01 00:00:00+00", "0001-01-01 00:00:00+00 BC", "0001-01-01 00:00:00+01"}) {
    Time got;
    Error err = Codec<Time>::Decode(bad, got);
    ASSERT_TRUE(err) << bad;
    EXPECT_TRUE(Is(err, ErrTimeOutOfRange())) << bad << ": " << err.Message();
  }
  Time got;
  EXPECT_EQ(Codec<Time>::Decode("infinity", got).Message(),
            "pg: cannot read the time \"infinity\": infinite times are not supported");
  EXPECT_EQ(ToArg(Time()).data, "0001-01-01 00:00:00.000000+00");
  EXPECT_EQ(ToArg(Time::Max()).data, "9999-12-31 23:59:59.999999+00");
}

TEST(Statement, RefusesInWithOneParameter) {
  for (std::string sql : {"SELECT 1 WHERE id IN $1", "select 1 where id in  $2", "DELETE FROM t WHERE x IN\n$1"}) {
    EXPECT_TRUE(Statement::Dynamic(sql).Check()) << sql;
  }
  for (std::string sql : {"SELECT 1 WHERE id = ANY($1)", "SELECT 1 WHERE id IN ($1, $2)", "SELECT min $1"}) {
    EXPECT_FALSE(Statement::Dynamic(sql).Check()) << sql;
  }
}

TEST(MigrationFile, SectionsCommentsAndBlocks) {
  const char* text =
      "-- a header comment\n"
      "-- +migrate Up\n"
      "CREATE TABLE a (id int);\n"
      "-- migrate Down\n"
      "CREATE TABLE b (\n"
      "  id int -- trailing; comment\n"
      ");   -- done\n"
      "-- +migrate StatementBegin\n"
      "INSERT INTO a VALUES (1);\n"
      "INSERT INTO b VALUES (2);\n"
      "-- +migrate StatementEnd\n"
      "-- +migrate Down notransaction\n"
      "DROP TABLE b;\n"
      "DROP TABLE a;\n";
  auto m = ParseMigration("007_two_tables.sql", text);
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ(m->version, 7);
  ASSERT_EQ(m->up.size(), 3u);
  EXPECT_EQ(m->up[0], "CREATE TABLE a (id int);\n");
  EXPECT_EQ(m->up[1], "CREATE TABLE b (\n  id int -- trailing; comment\n);   -- done\n");
  EXPECT_EQ(m->up[2], "INSERT INTO a VALUES (1);\nINSERT INTO b VALUES (2);\n");
  EXPECT_EQ(m->down.size(), 2u);
  EXPECT_TRUE(m->down_no_tx);
  EXPECT_FALSE(m->up_no_tx);
}

TEST(MigrationFile, RefusesBrokenFiles) {
  struct Case {
    std::string id, text;
  } cases[] = {
      {"no_number.sql", "-- +migrate Up\nSELECT 1;\n"},
      {"001_x.sql", "SELECT 1;\n-- +migrate Up\n"},
      {"001_x.sql", "-- +migrate Up\nSELECT 1\n"},
      {"001_x.sql", "-- +migrate Up\n-- +migrate StatementBegin\nSELECT 1;\n"},
      {"001_x.sql", "-- +migrate Sideways\n"},
      {"001_x.sql", "nothing to see\n"},
  };
  for (const auto& c : cases) EXPECT_FALSE(ParseMigration(c.id, c.text)) << c.id << ": " << c.text;
}

std::vector<Migration> Set(std::vector<std::string> ids) {
  std::vector<EmbeddedFile> files;
  for (const auto& id : ids) files.push_back({id, "-- +migrate Up\nSELECT 1;\n"});
  auto set = ParseMigrationSet(files);
  EXPECT_TRUE(set);
  return set ? *set : std::vector<Migration>{};
}

TEST(MigrationSet, OrderAndUniqueness) {
  auto set = Set({"010_c.sql", "002_b.sql", "001_a.sql"});
  ASSERT_EQ(set.size(), 3u);
  EXPECT_EQ(set[0].id, "001_a.sql");
  EXPECT_EQ(set[2].id, "010_c.sql");
  EXPECT_FALSE(CheckMigrationsUnique(set));
  EXPECT_EQ(CheckMigrationsUnique(Set({"130_a.sql", "131_b.sql", "131_c.sql"})).Message(),
            "migration numbers are not unique, multiple migrations with number: 131");
  EXPECT_FALSE(ParseMigrationSet(std::vector<EmbeddedFile>{{"SCHEMA_INIT", "-- +migrate Up\n"}}));
  EXPECT_FALSE(ParseMigrationSet({}));
}

TEST(MigrationSet, AppliedRecordsMustBeThePrefix) {
  auto set = Set({"001_a.sql", "002_b.sql", "003_c.sql"});
  const std::vector<std::string> ignored{"020_"};
  EXPECT_FALSE(CheckAppliedMigrations(set, {}, ignored));
  EXPECT_FALSE(CheckAppliedMigrations(set, {"001_a.sql", "002_b.sql"}, ignored));
  EXPECT_FALSE(CheckAppliedMigrations(set, {"001_a.sql", "002_b.sql", "020_gone.sql"}, ignored));
  EXPECT_EQ(CheckAppliedMigrations(set, {"001_a.sql", "002_other.sql"}, ignored).Message(),
            "id of migration record does not match the id of migration from list: 002_other.sql != 002_b.sql ");
  auto newer = CheckAppliedMigrations(set, {"001_a.sql", "002_b.sql", "003_c.sql", "004_d.sql"}, ignored);
  ASSERT_TRUE(newer);
  EXPECT_NE(newer.Message().find("newer build"), std::string::npos) << newer.Message();
}

TEST(PingSchedule, WaitsGrowToTheMaximumAndGiveUpAfterFifteenMinutes) {
  using namespace std::chrono;
  SteadyTime now{};
  std::vector<nanoseconds> waits;
  int attempts = 0;
  PingHooks hooks;
  hooks.ping = [&] {
    ++attempts;
    now += 10ms;  // each attempt takes a little time
    return NewError("connection refused");
  };
  hooks.now = [&] { return now; };
  hooks.sleep = [&](nanoseconds d) {
    waits.push_back(d);
    now += d;
  };
  hooks.uniform01 = [] { return 0.5; };  // the middle of each range: the interval itself
  Error err = MustPingWith(hooks, log::Logger(log::StandardLogger().GetSink(), log::Level::Panic));
  EXPECT_EQ(err.Message(), "could not ping database");
  ASSERT_GE(waits.size(), 8u);
  const double want_ms[] = {500, 750, 1125, 1687.5, 2531.25, 3796.875};
  for (size_t i = 0; i < std::size(want_ms); ++i) {
    using Ms = duration<double, std::milli>;
    EXPECT_NEAR(Ms(waits[i] + 10ms).count(), want_ms[i], 0.01) << i;
  }
  // 28.8 s and 43.2 s come before the cap; then 60 s for good.
  EXPECT_NEAR(duration<double>(waits[waits.size() - 1] + 10ms).count(), 60.0, 0.01);
  // The last attempt began after 15 minutes, and no attempt began long after that.
  EXPECT_GT(now - SteadyTime{}, minutes(15));
  EXPECT_LT(now - SteadyTime{}, minutes(16) + 10s);
}

TEST(PingSchedule, DrawsWithinHalfTheInterval) {
  Backoff b;
  std::chrono::nanoseconds interval = std::chrono::seconds(10);
  auto low = b.Draw(interval, 0.0);
  EXPECT_EQ(low, std::chrono::seconds(5));
  EXPECT_EQ(interval, std::chrono::seconds(15));
  auto high = b.Draw(interval, 0.999999999);
  EXPECT_NEAR(std::chrono::duration<double>(high).count(), 22.5, 0.01);
  interval = std::chrono::seconds(41);
  b.Draw(interval, 0.5);
  EXPECT_EQ(interval, std::chrono::seconds(60));
}

}  // namespace
}  // namespace zc::pg

namespace zc::pg {
namespace {

// A line sink for the warnings of the wait.
struct PingLines : log::Sink {
  void Write(std::string_view line) override { lines.emplace_back(line); }
  std::vector<std::string> lines;
};

TEST(PingTarget, EachFailedAttemptIsAWarningNamingTheSettingAndTheMaskedAddress) {
  using namespace std::chrono;
  SteadyTime now{};
  int attempts = 0;
  PingHooks hooks;
  hooks.ping = [&] {
    now += 10ms;
    return ++attempts < 4 ? NewError("dial tcp 127.0.0.1:1: connect: connection refused") : Error();
  };
  hooks.now = [&] { return now; };
  hooks.sleep = [&](nanoseconds d) { now += d; };
  hooks.uniform01 = [] { return 0.5; };
  auto sink = std::make_shared<PingLines>();
  Error err = MustPingWith(hooks, log::Logger(sink, log::Level::Info), Backoff(),
                           PingTarget{"ZARNEXCLOUD_DB_URL", "postgres://app:s3cr3t@db.local:5432/zc?sslmode=disable"});
  EXPECT_FALSE(err);
  ASSERT_EQ(sink->lines.size(), 3u);
  for (const auto& l : sink->lines) {
    EXPECT_NE(l.find(R"("level":"warning")"), std::string::npos) << l;
    EXPECT_NE(l.find(R"("setting":"ZARNEXCLOUD_DB_URL")"), std::string::npos) << l;
    EXPECT_NE(l.find(R"("address":"postgres://app:xxxxx@db.local:5432/zc?sslmode=disable")"), std::string::npos) << l;
    EXPECT_NE(l.find("connection refused"), std::string::npos) << l;
    EXPECT_EQ(l.find("s3cr3t"), std::string::npos) << l;
  }
  // Without a target the wait stays at debug level, as before.
  attempts = 0;
  auto quiet = std::make_shared<PingLines>();
  EXPECT_FALSE(MustPingWith(hooks, log::Logger(quiet, log::Level::Info)));
  EXPECT_TRUE(quiet->lines.empty());
}

// A setting libpq refuses before it dials (an option's value it does not know) ends the wait for
// the database at once, named; a server that does not answer is waited for.
TEST(PingTarget, ASettingThatCanNeverWorkIsNotWaitedFor) {
  for (const std::string url : {"postgres://postgres@127.0.0.1:1/x?sslmode=bogus",
                                "postgres://postgres@127.0.0.1:1/x?target_session_attrs=whichever",
                                "host=127.0.0.1 port=1 dbname=x channel_binding=always"}) {
    SCOPED_TRACE(url);
    auto pool = Pool::New(url, {.max_open = 1, .max_idle = 0});
    ASSERT_TRUE(pool) << pool.error().Message();
    auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(20));
    const auto start = std::chrono::steady_clock::now();
    Error err = MustPing(**pool, log::Logger(log::StandardLogger().GetSink(), log::Level::Panic), Backoff(), ctx);
    cancel();
    ASSERT_TRUE(err);
    EXPECT_TRUE(Is(err, ErrBadConnectionSetting())) << err.Message();
    EXPECT_TRUE(err.Message().starts_with("pg: connect: invalid ")) << err.Message();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  }
  auto refused = Pool::New("postgres://postgres@127.0.0.1:1/x?sslmode=disable", {.max_open = 1, .max_idle = 0});
  ASSERT_TRUE(refused);
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::milliseconds(700));
  Error err = MustPing(**refused, log::Logger(log::StandardLogger().GetSink(), log::Level::Panic), Backoff(), ctx);
  cancel();
  ASSERT_TRUE(err);
  EXPECT_FALSE(Is(err, ErrBadConnectionSetting())) << err.Message();
}

TEST(PingTarget, ConnectionStringsAreMaskedInBothForms) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"postgres://app:s3cr3t@db.local:5432/zc?sslmode=disable", "postgres://app:xxxxx@db.local:5432/zc?sslmode=disable"},
      {"postgres://app@db.local/zc", "postgres://app@db.local/zc"},
      {"postgres://db.local/zc?user=app&password=s3cr3t&sslmode=disable",
       "postgres://db.local/zc?user=app&password=xxxxx&sslmode=disable"},
      {"host=db.local password=s3cr3t dbname=zc", "host=db.local password=xxxxx dbname=zc"},
      {"password='a b\\' c' host=db.local", "password=xxxxx host=db.local"},
      {"host=db.local dbname=zc", "host=db.local dbname=zc"},
  };
  for (const auto& c : cases) EXPECT_EQ(MaskedConnString(c.in), c.want) << c.in;
}

// A connection text that does not parse is named by libpq's words, which quote what they stumbled
// on: a URL in quotes, as an environment file may write it, is refused without its password.
TEST(ConnText, ARefusedURLIsNamedWithoutItsPassword) {
  struct Case {
    const char* conninfo;
    const char* said;
  } cases[] = {
      {"\"postgres://app:s3cret-pw@db:5432/zc?sslmode=disable\"", "\"postgres://app:xxxxx@db:5432/zc?sslmode"},
      {"'postgres://app:s3cret-pw@db/zc'", "'postgres://app:xxxxx@db/zc'"},
  };
  for (const auto& c : cases) {
    auto parsed = ConnConfig::Parse(c.conninfo);
    ASSERT_FALSE(parsed) << c.conninfo;
    const std::string msg = parsed.error().Message();
    EXPECT_EQ(msg.find("s3cret-pw"), std::string::npos) << msg;
    EXPECT_NE(msg.find(c.said), std::string::npos) << msg;
  }
  auto bad_port = ConnConfig::Parse("postgres://app:s3cret-pw@db:99999/zc");
  ASSERT_FALSE(bad_port);
  EXPECT_EQ(bad_port.error().Message(), "invalid port \"99999\"");
}

}  // namespace
}  // namespace zc::pg
