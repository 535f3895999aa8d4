// The dialect builders: the SQL pieces that differ between ClickHouse, PostgreSQL and TimescaleDB.
#include "data/engine/dialect.h"

#include <gtest/gtest.h>

#include "common/pg/errors.h"
#include "data/storage/clickhouse/errors.h"

namespace zc::data::engine {
namespace {

// The builders are shared by the tests below, which call them without changing them. The false
// leaves the query cache setting out of ClickHouse statements; a builder made with true is tried
// separately further down.
const auto kCH = NewClickHouseBuilder(false);
const auto kPG = NewPostgresBuilder();
const auto kTS = NewTimescaleBuilder();

// Folds a result into one string, so that a refusal can stand in the same table column as an
// expected SQL text, written as "error: " and the message.
std::string Text(const Result<std::string>& r) { return r ? *r : "error: " + r.error().Message(); }

// Function and join names are matched exactly, case included: "COUNT" and "left" are refused
// although "count" and "LEFT" are known. TimescaleDB is held to the PostgreSQL column for
// aggregates and joins.
TEST(Dialects, AggregatesBuiltinsAndJoins) {
  struct Case {
    const char* fn;
    bool distinct;
    const char* clickhouse;
    const char* postgres;
  } aggregates[] = {
      {"count", true, "count(DISTINCT c)", "count(DISTINCT c)"},
      {"avg", false, "avg(c)", "avg(c)::real"},
      {"sum", false, "sum(c)", "sum(c)"},
      {"max", false, "max(c)", "max(c)"},
      {"min", true, "min(DISTINCT c)", "min(DISTINCT c)"},
      {"last_value", false, "last_value(c)", "last_value(c) over (order by c)"},
      {"median", false, "error: invalid aggregation function", "error: invalid aggregation function"},
      {"COUNT", false, "error: invalid aggregation function", "error: invalid aggregation function"},
  };
  // The name c.fn is printed on failure because the cases share the column "c", and the SQL alone
  // would not always tell which one broke.
  for (const auto& c : aggregates) {
    EXPECT_EQ(Text(kCH->ApplyAggregationFuncToColumn(c.fn, "c", c.distinct)), c.clickhouse) << c.fn;
    EXPECT_EQ(Text(kPG->ApplyAggregationFuncToColumn(c.fn, "c", c.distinct)), c.postgres) << c.fn;
    EXPECT_EQ(Text(kTS->ApplyAggregationFuncToColumn(c.fn, "c", c.distinct)), c.postgres) << c.fn;
  }

  struct Builtin {
    const char* fn;
    std::vector<std::string> args;
    const char* clickhouse;
    const char* postgres;
  } builtins[] = {
      {"now()", {}, "now()", "now()"},
      {"day_of_week", {"c"}, "toDayOfWeek(c)", "extract(isodow from c)"},
      {"coalesce_date", {"c"}, "coalesce(c, toDateTime(0))", "coalesce(c, to_timestamp(0))"},
      {"extract_minutes", {"c"}, "floor(toUnixTimestamp(c)/60)", "floor(extract(epoch from c)/60)"},
      {"extract_seconds", {"c", "ignored"}, "c", "floor(extract(epoch from c))"},
      {"row_number", {"c"}, "error: invalid builtin function", "row_number() over (order by c)"},
      {"day_of_week", {}, "error: empty arguments list for builtin function. invalid builtin function",
       "error: empty arguments list for builtin function. invalid builtin function"},
      {"$now()", {}, "error: invalid builtin function", "error: invalid builtin function"},
  };
  // Surplus arguments are dropped, as "ignored" shows, but a function that needs a column refuses
  // an empty list. A function can also exist on one side alone: row_number is an error on
  // ClickHouse and a window function on PostgreSQL.
  for (const auto& b : builtins) {
    EXPECT_EQ(Text(kCH->BuiltinFuncToColumn(b.fn, b.args)), b.clickhouse) << b.fn;
    EXPECT_EQ(Text(kPG->BuiltinFuncToColumn(b.fn, b.args)), b.postgres) << b.fn;
  }
  // The message has two parts, the reason first and the general error after it; a second function
  // with no arguments must give the same text.
  auto empty = kPG->BuiltinFuncToColumn("extract_minutes", {});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Message(), "empty arguments list for builtin function. invalid builtin function");

  struct JoinCase {
    const char* type;
    const char* clickhouse;
    const char* postgres;
  } joins[] = {
      {"LEFT", "ANY LEFT JOIN", "LEFT JOIN"},
      {"RIGHT", "ANY RIGHT JOIN", "RIGHT JOIN"},
      {"INNER", "INNER JOIN", "INNER JOIN"},
      {"ASOF", "ASOF INNER JOIN", "error: unsupported join type for dialect"},
      {"left", "error: invalid join type", "error: invalid join type"},
  };
  // ASOF is a known type that PostgreSQL lacks, so its error differs from the one for a name that
  // no dialect knows.
  for (const auto& j : joins) {
    EXPECT_EQ(Text(kCH->Join(j.type)), j.clickhouse) << j.type;
    EXPECT_EQ(Text(kPG->Join(j.type)), j.postgres) << j.type;
    EXPECT_EQ(Text(kTS->Join(j.type)), j.postgres) << j.type;
  }
}

// A limit of -1 stands for no limit, while 0 together with an offset is refused. ClickHouse cannot
// take an offset without a limit at all, whereas PostgreSQL writes OFFSET alone when the limit is
// -1.
TEST(Dialects, LimitsAndOffsets) {
  struct Case {
    int64_t limit, offset;
    const char* clickhouse;
    std::vector<int64_t> ch_args;
    const char* postgres;
    std::vector<int64_t> pg_args;
  } cases[] = {
      {10, 20, " LIMIT ?,?", {20, 10}, " LIMIT ? OFFSET ?", {10, 20}},
      {10, 0, " LIMIT ?", {10}, " LIMIT ?", {10}},
      {0, 0, "", {}, "", {}},
      {0, 5, "error", {}, "error", {}},
      {-1, 5, "error", {}, " OFFSET ?", {5}},
      {-1, 0, "", {}, "", {}},
  };
  for (const auto& c : cases) {
    // Runs one case through both builders; the tuple holds plain pointers, to the builder and to
    // the expected arguments, so that nothing is copied.
    for (auto [b, want, args] : {std::tuple{kCH.get(), c.clickhouse, &c.ch_args}, std::tuple{kPG.get(), c.postgres, &c.pg_args}}) {
      auto f = b->LimitAndOffsetClause(c.limit, c.offset);
      if (std::string_view(want) == "error") {
        ASSERT_FALSE(f) << c.limit << " " << c.offset;
        EXPECT_EQ(f.error().Message(), "offset without limit is not supported");
        continue;
      }
      ASSERT_TRUE(f) << f.error().Message();
      EXPECT_EQ(f->text, want) << c.limit << " " << c.offset;
      ASSERT_EQ(f->args.size(), args->size());
      // Order matters as much as the values. For limit 10 and offset 20, ClickHouse's "LIMIT ?,?"
      // takes the offset first and binds 20, 10, while PostgreSQL binds 10, 20; a swap would still
      // be valid SQL and return the wrong page.
      for (size_t i = 0; i < args->size(); ++i) EXPECT_EQ(*f->args[i].As<int64_t>(), (*args)[i]);
    }
  }
}

TEST(Dialects, MatchingZonesColumnsAndIntervals) {
  // The constants are each dialect's own way to write true and false, 1 and 0 or the keywords. An
  // operation outside the matching family, such as "eq", has no such constant and is refused.
  EXPECT_EQ(Text(kCH->MatchOperationToResult("contains")), "1");
  EXPECT_EQ(Text(kCH->MatchOperationToResult("notcontains")), "0");
  EXPECT_EQ(Text(kPG->MatchOperationToResult("containsand")), "true");
  EXPECT_EQ(Text(kPG->MatchOperationToResult("notcontains")), "false");
  EXPECT_EQ(Text(kPG->MatchOperationToResult("eq")), "error: invalid operation");
  EXPECT_TRUE(kPG->MatchOperationToResult("like").error() == ErrInvalidOperation());

  // The number sets how many placeholders are written, and the flag chooses between matching one
  // of the values and matching them all. PostgreSQL needs a subquery with bool_and for the latter.
  EXPECT_EQ(kPG->MatchInSet("c", 3, false), "c ~* ANY(ARRAY[?, ?, ?])");
  EXPECT_EQ(kPG->MatchInSet("c", 2, true), "(SELECT bool_and(c ~* pattern) FROM unnest(ARRAY[?, ?]) AS pattern)");
  // ifNull turns a missing value into an empty string before the search, so the search functions
  // work on plain text and not on a nullable column.
  EXPECT_EQ(kCH->MatchInSet("c", 3, false), "multiSearchAnyCaseInsensitiveUTF8(ifNull(c, ''), [?, ?, ?])");
  EXPECT_EQ(kCH->MatchInSet("c", 1, true),
            "arrayAll(x -> x > 0, multiSearchAllPositionsCaseInsensitiveUTF8(ifNull(c, ''), [?]))");
  // The C++ escape puts the control character itself into the SQL text, not a backslash sequence.
  // The quote right after it ends the escape, since a hex escape would go on taking hex digits.
  EXPECT_EQ(kCH->SearchInDelimitedString("g", "?,?"), "hasAny(splitByChar('\x1f', assumeNotNull(g)), [?,?])");
  EXPECT_EQ(kPG->SearchInDelimitedString("g", "?"), "string_to_array(g, '\x1f') && ARRAY [?]");
  // The type name decides the wrapping: datetime and date are parsed by ClickHouse from text, but
  // the same word in double quotes is another name and leaves a bare placeholder.
  EXPECT_EQ(kCH->WrapClauseValue("datetime"), "parseDateTimeBestEffortOrNull(?)");
  EXPECT_EQ(kCH->WrapClauseValue("date"), "parseDateTimeBestEffortOrNull(?)");
  EXPECT_EQ(kCH->WrapClauseValue("\"date\""), "?");
  EXPECT_EQ(kPG->WrapClauseValue("datetime"), "?");
  EXPECT_EQ(kCH->ColumnForDialect("team__id"), "team__id");
  EXPECT_EQ(kPG->ColumnForDialect("team__id"), "\"team__id\"");
  EXPECT_EQ(kTS->ColumnForDialect("team__id"), "\"team__id\"");

  // Regular expressions on PostgreSQL take the user's text literally.
  EXPECT_EQ(kPG->MatchPattern("a.b(c)*\\d"), "a\\.b\\(c\\)\\*\\\\d");
  EXPECT_EQ(kCH->MatchPattern("a.b"), "a.b");

  // PostgreSQL quotes the amount and unit together as one literal, ClickHouse writes them bare.
  // The leading space lets the text be appended directly, and an empty alias adds no "as".
  EXPECT_EQ(kCH->TimeInterval({"day", 5}, ""), " INTERVAL 5 day");
  EXPECT_EQ(kCH->TimeInterval({"hour", 2}, "step"), " INTERVAL 2 hour as step");
  EXPECT_EQ(kPG->TimeInterval({"day", 5}, ""), " INTERVAL '5 day'");
  EXPECT_EQ(kPG->TimeInterval({"week", -1}, "w"), " INTERVAL '-1 week' as w");

  // A zone is a string literal: its quotes (and on ClickHouse its backslashes) are doubled.
  EXPECT_EQ(kCH->ApplyResultTimezone("x", "Europe/Moscow"), "toTimeZone(x, 'Europe/Moscow')");
  // Read through the C++ escapes, the zone is a'b\c and ClickHouse must get a''b\\c, or the
  // backslash would start an escape inside its literal. PostgreSQL, in the next line, leaves the
  // backslash single.
  EXPECT_EQ(kCH->ApplyResultTimezone("x", "a'b\\c"), "toTimeZone(x, 'a''b\\\\c')");
  EXPECT_EQ(kPG->ApplyResultTimezone("x", "a'b\\c"), "(x AT TIME ZONE 'UTC') AT TIME ZONE 'a''b\\c'");
  EXPECT_EQ(kCH->ApplyResultTimezoneToDate("Asia/Tokyo"), "toDate(toTimeZone(time_utc, 'Asia/Tokyo'))");
  EXPECT_EQ(kPG->ApplyResultTimezoneToDate("Asia/Tokyo"), "((time_utc AT TIME ZONE 'UTC') AT TIME ZONE 'Asia/Tokyo')::date");
  // The hour is rounded down to the start of its block: 15 divided by 4 gives 3, times 4 gives 12,
  // so hours 12 to 15 share one value.
  EXPECT_EQ(kCH->UTCDerivedColumnExpression("hour_x4", "Z"), "intDiv(toHour(toTimeZone(time_utc, 'Z')), 4) * 4");
  EXPECT_EQ(kPG->UTCDerivedColumnExpression("week", "Z"),
            "EXTRACT(WEEK FROM (time_utc AT TIME ZONE 'UTC') AT TIME ZONE 'Z')::integer");
  // TimescaleDB's times are timestamps with time zone: their UTC reading first.
  EXPECT_EQ(kTS->UTCDerivedColumnExpression("hour_x2", "Z"),
            "EXTRACT(HOUR FROM ((time_utc)::timestamp AT TIME ZONE 'UTC') AT TIME ZONE 'Z')::integer / 2 * 2");
  // The expression is put in parentheses before the cast, because :: binds tighter than other
  // operators and would otherwise apply to the last operand of a compound expression.
  EXPECT_EQ(kTS->ApplyResultTimezone("max(x)", "a'b"), "((max(x))::timestamp AT TIME ZONE 'UTC') AT TIME ZONE 'a''b'");
  EXPECT_EQ(kTS->ApplyResultTimezoneToDate("Asia/Tokyo"),
            "(((time_utc)::timestamp AT TIME ZONE 'UTC') AT TIME ZONE 'Asia/Tokyo')::date");
  // An unknown derived column is refused by all three builders, and without the cache flag the
  // appended setting is an empty string.
  for (const auto* b : {kCH.get(), kPG.get(), kTS.get()}) {
    EXPECT_FALSE(b->UTCDerivedColumnExpression("minute", "Z"));
    EXPECT_EQ(b->ApplyQueryCache(), "");
  }
  EXPECT_EQ(NewClickHouseBuilder(true)->ApplyQueryCache(), " SETTINGS use_query_cache = true");
  EXPECT_TRUE(kCH->SupportsPREWHERE());
  EXPECT_FALSE(kPG->SupportsPREWHERE());
  EXPECT_FALSE(kTS->SupportsPREWHERE());
}

TEST(Dialects, DownsamplingShapesAndServerMessages) {
  // The texts are fragments that fit a matching suffix. TimescaleDB's opens two parentheses, after
  // unnest and before SELECT, which the suffix " AS downsampled))" below closes; changing one
  // alone breaks the statement.
  EXPECT_EQ(kCH->ApplyDownsampling("t", "v", 100), "largestTriangleThreeBuckets(100)(t, v)");
  EXPECT_EQ(kPG->ApplyDownsampling("t", "v", 100), "t, v");
  EXPECT_EQ(kTS->ApplyDownsampling("t", "v", 100), "time as t, value as v FROM unnest((SELECT lttb(t, v, 100)");
  EXPECT_FALSE(kCH->CreateDownsamplingSubqueryField("time.utc"));
  EXPECT_FALSE(kTS->CreateDownsamplingSubqueryField("time.utc"));
  // PostgreSQL has no downsampling function here, so it numbers the rows and keeps those whose
  // number divides by the step. With 100 points wanted, 1000 rows give a step of 10 and keep every
  // tenth; 50 rows give 50 / 100 = 0, which greatest raises to 1.
  auto extra = kPG->CreateDownsamplingSubqueryField("time.utc");
  ASSERT_TRUE(extra);
  EXPECT_EQ(extra->Field, "time.utc");
  EXPECT_EQ(extra->BuiltinFunc, "row_number");
  // Fewer rows than points keep every row instead of dividing by zero.
  EXPECT_EQ(kPG->CreateDownsamplingSubquerySuffix(100, "events", " WHERE a=?"),
            std::pair(std::string(" x WHERE mod(row_number, (SELECT greatest(count(*) / 100, 1) FROM events WHERE a=?)) = 0"),
                      true));
  // The second member is false for these two, whose suffix holds no filter; it is true for
  // PostgreSQL, whose suffix carries the WHERE text with its placeholder.
  EXPECT_EQ(kTS->CreateDownsamplingSubquerySuffix(100, "events", ""), std::pair(std::string(" AS downsampled))"), false));
  EXPECT_EQ(kCH->CreateDownsamplingSubquerySuffix(100, "events", ""), std::pair(std::string(""), false));

  // The server's message has to be found through wrapping errors too, and comes back without the
  // "run: " put before it. Each builder is also given the other server's error, for which it must
  // return nothing.
  auto pg_err = std::make_shared<pg::ServerError>();
  pg_err->message = "column \"x\" does not exist";
  const Error server(pg_err);
  EXPECT_EQ(kPG->GetErrorMessage(Errorf("run: {}", server)), "column \"x\" does not exist");
  EXPECT_EQ(kTS->GetErrorMessage(server), "column \"x\" does not exist");
  EXPECT_FALSE(kCH->GetErrorMessage(server));
  EXPECT_FALSE(kPG->GetErrorMessage(NewError("connection refused")));
  // The code and the "DB::Exception: " prefix are cut off, leaving the part that describes the
  // query. A body without that form, such as a gateway's "Bad Gateway", gives no message.
  auto ch = storage::clickhouse::ParseServerException(500, "Code: 62. DB::Exception: Syntax error: failed at position 8");
  EXPECT_EQ(kCH->GetErrorMessage(Errorf("send: {}", ch)), "Syntax error: failed at position 8");
  EXPECT_FALSE(kCH->GetErrorMessage(storage::clickhouse::ParseServerException(502, "Bad Gateway")));
  EXPECT_FALSE(kPG->GetErrorMessage(ch));

  // Compared with == and not by text, so the error must be the shared one itself and not a wrapped
  // copy.
  auto unknown = BuilderForDialect(Dialect::Unknown);
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(unknown.error() == storage::ErrUnknownDialect());
  EXPECT_EQ((*BuilderForDialect(Dialect::Timescale))->GetDialect(), Dialect::Timescale);
}

}  // namespace
}  // namespace zc::data::engine
