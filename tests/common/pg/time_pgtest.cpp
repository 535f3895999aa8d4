// Times through the loopback server: timestamptz and timestamp across the years 1 to 9999, and
// the server's values that the time type cannot hold.
#include <gtest/gtest.h>

#include "common/pg/pool.h"
#include "common/pg/runner.h"
#include "support/pgdb.h"

namespace zc::pg {
namespace {

TEST(PgTime, InstantsAcrossTheRangeRoundTripThroughTheServer) {
  testing::TempDatabase db;
  ASSERT_FALSE(db.URL().empty());
  auto pool = Pool::New(db.URL());
  ASSERT_TRUE(pool) << pool.error().Message();
  Runner r(**pool, Context());
  const Statement kTz("SELECT $1::timestamptz, to_char($1::timestamptz AT TIME ZONE 'UTC', 'YYYY-MM-DD HH24:MI:SS.US')");
  const Statement kPlain("SELECT $1::timestamptz::timestamp, ($1::timestamptz::timestamp)::text");
  // Each instant is bound, read back, and also written out by the server itself, so that what it
  // stored is the instant meant and not merely something that reads back the same.
  struct Case {
    const char* rfc3339;
    const char* server_text;
  };
  for (auto c : {Case{"0001-01-01T00:00:00Z", "0001-01-01 00:00:00.000000"},
                 Case{"0001-01-01T00:00:00.000001Z", "0001-01-01 00:00:00.000001"},
                 Case{"1677-09-21T00:12:43.145224Z", "1677-09-21 00:12:43.145224"},
                 Case{"1678-01-01T00:00:00Z", "1678-01-01 00:00:00.000000"},
                 Case{"1969-12-31T23:59:59.999999Z", "1969-12-31 23:59:59.999999"},
                 Case{"1970-01-01T00:00:00Z", "1970-01-01 00:00:00.000000"},
                 Case{"2261-12-31T23:59:59.5Z", "2261-12-31 23:59:59.500000"},
                 Case{"2262-04-11T23:47:16.854776Z", "2262-04-11 23:47:16.854776"},
                 Case{"9999-12-31T23:59:59.999999Z", "9999-12-31 23:59:59.999999"}}) {
    SCOPED_TRACE(c.rfc3339);
    const Time t = *Time::ParseRFC3339(c.rfc3339);
    auto tz = r.Get<std::tuple<Time, std::string>>(kTz, t);
    ASSERT_TRUE(tz) << tz.error().Message();
    EXPECT_EQ(std::get<0>(*tz), t);
    EXPECT_EQ(std::get<1>(*tz), c.server_text);
    auto plain = r.Get<std::tuple<Time, std::string>>(kPlain, t);
    ASSERT_TRUE(plain) << plain.error().Message();
    EXPECT_EQ(std::get<0>(*plain), t);
    EXPECT_EQ(std::get<1>(*plain).substr(0, 19), std::string(c.server_text).substr(0, 19));
  }
  // Nanoseconds go no further than the server's microseconds.
  auto fine = r.Get<Time>(Statement("SELECT $1::timestamptz"), *Time::ParseRFC3339("2024-03-05T07:08:09.123456789Z"));
  ASSERT_TRUE(fine);
  EXPECT_EQ(*fine, *Time::ParseRFC3339("2024-03-05T07:08:09.123456Z"));

  // What the server holds beyond the range is refused with a clear error.
  struct Bad {
    const char* sql;
    const char* error;
  };
  for (auto b : {Bad{"SELECT 'infinity'::timestamptz",
                     "pg: cannot read the time \"infinity\": infinite times are not supported"},
                 Bad{"SELECT '-infinity'::timestamp",
                     "pg: cannot read the time \"-infinity\": infinite times are not supported"},
                 Bad{"SELECT '10000-01-01 00:00:00+00'::timestamptz",
                     "pg: cannot read the time \"10000-01-01 00:00:00+00\": time outside the years 1 to 9999"},
                 Bad{"SELECT '0001-12-31 23:59:59 BC'::timestamp",
                     "pg: cannot read the time \"0001-12-31 23:59:59 BC\": years before 1 are not supported"}}) {
    SCOPED_TRACE(b.sql);
    auto got = r.Get<Time>(Statement::Dynamic(b.sql));
    ASSERT_FALSE(got);
    EXPECT_NE(got.error().Message().find(b.error), std::string::npos) << got.error().Message();
  }
}

}  // namespace
}  // namespace zc::pg
