// The PostgreSQL layer against the loopback server: values both ways, record reading, the pool,
// transactions, COPY and multi-row inserts.
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <thread>

#include <gtest/gtest.h>

#include "common/pg/errors.h"
#include "common/pg/failed_statement.h"
#include "common/pg/insert.h"
#include "common/pg/pool.h"
#include "common/pg/secrets.h"
#include "common/pg/tx.h"
#include "support/pgdb.h"

namespace zc::pg::testrec {

// One record with a field for each kind of value that the tests send and read back. Its fields
// match the columns of kSampleTable by the names given in Columns<Sample>, so a new field also
// belongs in that list, the table, the column list of kInsertSample and the one in the COPY test.
struct Sample {
  int64_t ID = 0;
  std::string Text;
  // An empty optional stands for SQL NULL, which stays distinct from an empty string.
  std::optional<std::string> Maybe;
  std::vector<std::string> Tags;
  std::vector<int64_t> Nums;
  HstoreMap Attrs;
  // Stored in an hstore column like Attrs, but an empty set goes out as NULL, whereas an empty
  // Tags list goes out as an empty array.
  std::set<std::string> Perms;
  std::vector<uint8_t> Blob;
  zc::json::Time At{};
  // Optional, so that NULL and the zero time are two different values; Tricky sends the zero time
  // to keep them apart.
  std::optional<zc::json::Time> Until;
  double Ratio = 0;
  bool Flag = false;
  zc::json::RawMessage Doc;
  zc::json::SqlNull<int64_t> Count;
  // Compares every member, so the whole-record checks take in a new field without further change.
  friend bool operator==(const Sample&, const Sample&) = default;
};

// Read in three ways: as a record of its own, nested in Outer under a prefix, and as the base of
// Derived.
struct Inner {
  int64_t ID = 0;
  std::string Name;
};

// Holds the same record once by value and once behind a pointer. Ref starts out null, so a read
// that fills it has to create the Inner first.
struct Outer {
  int64_t ID = 0;
  Inner Node;
  std::shared_ptr<Inner> Ref;
};

struct Derived : Inner {
  std::optional<std::string> Extra;
};

// Old rows may hold NULL in flag and text columns whose NULL means the default.
struct Lenient {
  int64_t ID = 0;
  bool Flag = false;
  std::string Name;
};

// Its password column is marked kSealed, so a readable value in it becomes an error when the
// record is turned into arguments.
struct Secretive {
  int64_t ID = 0;
  std::string Password;
};

// Two entries of one column name: the first declared is the one filled.
struct Twice {
  int64_t ID = 0;
  std::string First;
  std::string Second;
};

}  // namespace zc::pg::testrec

template <>
struct zc::pg::Columns<zc::pg::testrec::Sample> {
  using T = zc::pg::testrec::Sample;
  // Pairs each column name with the member it fills. Reads go by these names and not by position,
  // and a column in the result without an entry here fails the read.
  static constexpr auto fields = zc::Fields(
      Col("id", &T::ID), Col("text", &T::Text), Col("maybe", &T::Maybe), Col("tags", &T::Tags), Col("nums", &T::Nums),
      Col("attrs", &T::Attrs), Col("perms", &T::Perms), Col("blob", &T::Blob), Col("at", &T::At),
      Col("until", &T::Until), Col("ratio", &T::Ratio), Col("flag", &T::Flag), Col("doc", &T::Doc),
      Col("count", &T::Count));
};
template <>
struct zc::pg::Columns<zc::pg::testrec::Inner> {
  using T = zc::pg::testrec::Inner;
  static constexpr auto fields = zc::Fields(Col("id", &T::ID), Col("name", &T::Name));
};
template <>
struct zc::pg::Columns<zc::pg::testrec::Lenient> {
  using T = zc::pg::testrec::Lenient;
  // Only flag and name carry kNullAsZero; id stays strict, so a NULL there is still an error.
  static constexpr auto fields = zc::Fields(Col("id", &T::ID), Col("flag", &T::Flag, kNullAsZero),
                                                 Col("name", &T::Name, kNullAsZero));
};
template <>
struct zc::pg::Columns<zc::pg::testrec::Outer> {
  using T = zc::pg::testrec::Outer;
  // The prefix is put before the inner record's own names, dot included: "node." and "id" match
  // the column "node.id".
  static constexpr auto fields =
      zc::Fields(Col("id", &T::ID), Nested("node.", &T::Node), Nested("ref.", &T::Ref));
};
template <>
struct zc::pg::Columns<zc::pg::testrec::Derived> {
  using T = zc::pg::testrec::Derived;
  // The base's entries join without a prefix, so a row for Derived has the plain columns id, name
  // and extra.
  static constexpr auto fields = zc::Fields(Base<zc::pg::testrec::Inner>(), Col("extra", &T::Extra));
};
template <>
struct zc::pg::Columns<zc::pg::testrec::Twice> {
  using T = zc::pg::testrec::Twice;
  // The name is listed twice on purpose. First takes the value, and Second must keep its default
  // whatever the order of the columns.
  static constexpr auto fields = zc::Fields(Col("id", &T::ID), Col("name", &T::First), Col("name", &T::Second));
};
template <>
struct zc::pg::Columns<zc::pg::testrec::Secretive> {
  using T = zc::pg::testrec::Secretive;
  static constexpr auto fields = zc::Fields(Col("id", &T::ID), Col("password", &T::Password, kSealed));
};

namespace zc::pg {
namespace {

using namespace std::chrono_literals;
using testrec::Sample;

// The ASSERT macros return void and cannot stand in a function with a result, so a failure is
// recorded with EXPECT and a null pointer comes back. Making a pool opens no connection: the tests
// below find zero opened on a fresh pool, and a pool for an unreachable server is made without
// error.
std::shared_ptr<Pool> Open(const std::string& url, PoolOptions opts = {}) {
  auto pool = Pool::New(url, opts);
  EXPECT_TRUE(pool) << pool.error().Message();
  return pool ? *pool : nullptr;
}

// A failed ASSERT leaves only this function, not the test that called it. The test is marked as
// failed but runs on, and its later statements may then fail for want of the table.
void Script(Pool& pool, const std::string& sql) {
  auto err = Runner(pool, Context()).ExecScript(sql);
  ASSERT_FALSE(err) << err.Message();
}

// The server numbers the rows, so inserts leave id out. The limits matter for the values in
// Tricky: numeric(10,3) has room for seven digits before the point and three after it. Only text,
// at and flag must be given; the other columns may be NULL.
const char* kSampleTable = R"(
  CREATE EXTENSION IF NOT EXISTS hstore;
  CREATE TABLE sample (
    id bigserial PRIMARY KEY, text text NOT NULL, maybe varchar(50), tags varchar(200)[], nums bigint[],
    attrs hstore, perms hstore, blob bytea, at timestamptz NOT NULL, until timestamptz, ratio numeric(10,3),
    flag boolean NOT NULL, doc jsonb, count bigint);)";

// The second list names the columns sent, the third those the server gives back into the record.
// That is how a record's ID is filled after One or Many.
const Insert<Sample> kInsertSample("sample",
                                   {"text", "maybe", "tags", "nums", "attrs", "perms", "blob", "at", "until", "ratio",
                                    "flag", "doc", "count"},
                                   {"id"});
// SELECT * works because reading goes by column name. A column added to the table without an entry
// in Columns<Sample> would make every such read fail.
const Statement kGetSample("SELECT * FROM sample WHERE id = $1");
// The whole list travels as one array argument made by In, so the SQL text is the same for any
// number of ids. The ORDER BY fixes the order of the rows, which the order of the ids in the list
// does not.
const Statement kSamplesByIDs("SELECT * FROM sample WHERE id = ANY($1) ORDER BY id");

// Values chosen to break careless quoting, escaping or narrowing. Each must also fit its column in
// kSampleTable exactly, since the tests expect the record back unchanged.
Sample Tricky() {
  using namespace std::chrono;
  Sample s;
  s.Text = "it's $1 \\ back\\slash, \"quoted\", tab\there, line\nbreak, ünïcødé ✓ 😀";
  s.Maybe = "O'Brien; DROP TABLE sample; --";
  // In PostgreSQL's array text an empty string and the word NULL need quotes: without them the
  // first is malformed and the second becomes a null element. Commas, braces, quotes, backslashes
  // and outer spaces would also split or change an unquoted element.
  s.Tags = {"", "NULL", "a,b", "{brace}", "quote\"d", "back\\slash", " spaced "};
  // The two ends of the 64-bit range show that nothing on the way narrows the numbers or passes
  // them through a double.
  s.Nums = {3, -7, 12, INT64_MAX, INT64_MIN};
  // The key "nil" is present with a NULL value, which hstore keeps apart from a missing key.
  s.Attrs = {{"k'1", "v\"1"}, {"nil", std::nullopt}, {"$1", "\\"}};
  s.Perms = {"viewUsers", "share"};
  // Zero bytes at the start and the end would be lost if the blob were handled as a C string, and
  // the backslash followed by 'x' looks like the start of bytea's hex form.
  s.Blob = {0, 1, 2, 0xff, '\\', 'x', 0};
  // The last microsecond of a leap day. 999999000 nanoseconds are 999999 whole microseconds, the
  // finest step a timestamptz keeps, so nothing is cut off.
  s.At = *zc::Time::Date(2024, 2, 29, 23, 59, 59, 999999000);
  s.Until = zc::json::Time{};  // the zero time, 0001-01-01
  // Uses all ten digits of numeric(10,3). The fraction .125 is an eighth and so exact in binary,
  // which lets the test compare doubles with ==.
  s.Ratio = 1234567.125;
  s.Flag = true;
  // Already spelled the way jsonb prints it, with a space after each colon and comma and the keys
  // in its order. Other spacing would come back changed and fail the comparison.
  s.Doc.text = R"({"a": [1, 2], "b": "it's"})";
  s.Count = int64_t{42};
  return s;
}

// Each test runs twice, once for each value of exec_mode, and each run has a database and a pool
// of its own. Tests may therefore add indexes or tables without disturbing one another.
class PgTest : public ::testing::TestWithParam<bool> {
 protected:
  // A fatal failure in here, also one inside Script, keeps the test body from running, so the
  // bodies can use pool_ without checking it.
  void SetUp() override {
    ASSERT_FALSE(db_.URL().empty());
    PoolOptions opts;
    opts.exec_mode = GetParam();
    pool_ = Open(db_.URL(), opts);
    ASSERT_TRUE(pool_);
    Script(*pool_, kSampleTable);
  }
  // Makes a new Runner on the shared pool for each call. Statements sent through separate calls
  // are transactions of their own and need not run on the same connection.
  Runner R() { return Runner(*pool_, Context()); }

  // Declared before the pool, because members are destroyed in reverse order: pool_ lets go of its
  // pool before the database object goes.
  testing::TempDatabase db_;
  std::shared_ptr<Pool> pool_;
};

// The generator turns the flag into the last part of the test name, such as
// Modes/PgTest.ReadsAreStrict/Prepared. gtest wants these names unique and made of letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Modes, PgTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "ExecMode" : "Prepared"; });

TEST_P(PgTest, ValuesRoundTripUnchanged) {
  Sample in = Tricky();
  // One returns an Error that is true when something went wrong, so ASSERT_FALSE means success
  // here and for the other calls that return one.
  ASSERT_FALSE(kInsertSample.One(R(), in));
  ASSERT_GT(in.ID, 0);
  auto out = R().Get<Sample>(kGetSample, in.ID);
  ASSERT_TRUE(out) << out.error().Message();
  // The fields most likely to suffer are compared one at a time first, so that a failure names the
  // field. The comparison of whole records further down covers the rest.
  EXPECT_EQ(out->Text, in.Text);
  EXPECT_EQ(out->Tags, in.Tags);
  EXPECT_EQ(out->Attrs, in.Attrs);
  EXPECT_EQ(out->Blob, in.Blob);
  EXPECT_EQ(out->At, in.At);
  EXPECT_EQ(out->Until, in.Until);
  // jsonb keeps the value, not the spelling.
  EXPECT_EQ(out->Doc.text, R"({"a": [1, 2], "b": "it's"})");
  EXPECT_EQ(*out, in);

  // Empty and absent values.
  Sample bare;
  bare.Text = "";
  ASSERT_FALSE(kInsertSample.One(R(), bare));
  auto back = R().Get<Sample>(kGetSample, bare.ID);
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(*back, bare);
  // Reading the record back shows only what the reader makes of a stored value. The casts to text
  // show what the server holds, and so whether it is an empty array or NULL.
  auto raw = R().Get<std::tuple<std::optional<std::string>, std::optional<std::string>, std::optional<std::string>>>(
      Statement::Dynamic("SELECT tags::text, perms::text, count::text FROM sample WHERE id = $1"), bare.ID);
  ASSERT_TRUE(raw) << raw.error().Message();
  EXPECT_EQ(std::get<0>(*raw), "{}");          // an empty list is an empty array
  EXPECT_EQ(std::get<1>(*raw), std::nullopt);  // an empty set is NULL
  EXPECT_EQ(std::get<2>(*raw), std::nullopt);
}

TEST_P(PgTest, TextsReachTheServerAsTheyAre) {
  // The server itself compares the bound text with a literal written in SQL: nothing on the way
  // may rewrite quotes, placeholders or backslashes.
  for (std::string text : {"it's", "$1", "\\", "'; SELECT 1; --", "$1 $2 '$3'", "ünïcødé 😀"}) {
    // octet_length counts bytes, as std::string::size does, not characters. The last text has
    // seven letters, four of them two bytes long, then a space and a four-byte emoji: 11 + 1 + 4 =
    // 16.
    auto len = R().Get<int64_t>(Statement("SELECT octet_length($1::text)"), text);
    ASSERT_TRUE(len) << len.error().Message();
    EXPECT_EQ(*len, static_cast<int64_t>(text.size())) << text;
    auto same = R().Get<std::string>(Statement::Dynamic("SELECT $1::text || ''"), text);
    ASSERT_TRUE(same);
    EXPECT_EQ(*same, text);
  }
  // The length is given because a string built from the literal alone would end at the first zero
  // byte and hold just "a". PostgreSQL text cannot contain a NUL, so the value has to be refused
  // rather than shortened.
  auto nul = R().Get<std::string>(Statement::Dynamic("SELECT $1::text"), std::string("a\0b", 3));
  ASSERT_FALSE(nul);
  EXPECT_NE(nul.error().Message().find("NUL"), std::string::npos);
}

TEST_P(PgTest, MembershipListsAreOneArrayAndEmptyOnesAreRefused) {
  // The three rows are equal apart from the id, which Many fills in for each one.
  std::vector<Sample> rows(3, Tricky());
  ASSERT_FALSE(kInsertSample.Many(R(), std::span<Sample>(rows)));
  // The ids are out of order and one belongs to no row. Two rows are expected, with rows[0] first
  // because of the ORDER BY.
  std::vector<int64_t> ids{rows[2].ID, rows[0].ID, 999999};
  auto got = R().Select<Sample>(kSamplesByIDs, In(ids));
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].ID, rows[0].ID);

  // A new pool has opened no connection yet, so its counter can prove that the refusals below
  // happen before anything is sent. On pool_ the count would already be above zero.
  auto fresh = Open(db_.URL());
  std::vector<int64_t> none;
  auto empty = Runner(*fresh, Context()).Select<Sample>(kSamplesByIDs, In(none));
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error(), ErrEmptyList());
  EXPECT_EQ(empty.error().Message(), "length of slice is 0. length must be >= 1");
  EXPECT_EQ(fresh->GetStats().opened, 0) << "nothing may be sent for an empty list";

  // A list placeholder straight after IN, without ANY, is refused as well, again without opening a
  // connection.
  auto in_text = Runner(*fresh, Context()).Select<Sample>(Statement::Dynamic("SELECT * FROM sample WHERE id IN $1"), 1);
  ASSERT_FALSE(in_text);
  EXPECT_EQ(fresh->GetStats().opened, 0);
}

TEST_P(PgTest, ReadsAreStrict) {
  struct Case {
    const char* sql;
    const char* want;
  } cases[] = {
      {"SELECT 1::bigint AS id, 'a' AS name, 'x' AS surprise", "missing destination name surprise in"},
      {"SELECT 1::bigint AS id, NULL::text AS name", "Scan error on column index 1, name \"name\": cannot scan NULL"},
      {"SELECT 'x' AS id, 'a' AS name", "Scan error on column index 0, name \"id\": strconv.ParseInt"},
  };
  for (const auto& c : cases) {
    auto got = R().Get<testrec::Inner>(Statement::Dynamic(c.sql));
    ASSERT_FALSE(got) << c.sql;
    EXPECT_NE(got.error().Message().find(c.want), std::string::npos) << got.error().Message();
  }
  // Get needs a row and reports ErrNoRows without one, while Select, just below, takes no rows as
  // an empty list and no error.
  auto none = R().Get<testrec::Inner>(Statement::Dynamic("SELECT 1::bigint AS id, 'a' AS name WHERE false"));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), ErrNoRows());
  auto list = R().Select<testrec::Inner>(Statement::Dynamic("SELECT 1::bigint AS id, 'a' AS name WHERE false"));
  ASSERT_TRUE(list);
  EXPECT_TRUE(list->empty());
  // Tuples are filled by position, so the number of columns has to match: two columns do not fit a
  // tuple of one.
  auto count = R().Get<std::tuple<int64_t>>(Statement::Dynamic("SELECT 1, 2"));
  ASSERT_FALSE(count);

  // Columns are matched by name wherever they stand; of two entries of one name the first is
  // filled, also when the column stands at the second one's place.
  auto turned = R().Get<testrec::Inner>(Statement::Dynamic("SELECT 'a' AS name, 5::bigint AS id"));
  ASSERT_TRUE(turned) << turned.error().Message();
  EXPECT_EQ(turned->ID, 5);
  EXPECT_EQ(turned->Name, "a");
  for (const char* sql : {"SELECT 1::bigint AS id, 'x' AS name", "SELECT 'x' AS name, 1::bigint AS id"}) {
    auto twice = R().Get<testrec::Twice>(Statement::Dynamic(sql));
    ASSERT_TRUE(twice) << sql << ": " << twice.error().Message();
    EXPECT_EQ(twice->First, "x") << sql;
    EXPECT_EQ(twice->Second, "") << sql;
  }
  // Both name columns go to First in the order they arrive: 'a' is written, then 'b' over it.
  // Second is never reached, even though the row has as many name columns as the record has
  // entries.
  auto shifted = R().Get<testrec::Twice>(Statement::Dynamic("SELECT 'a' AS name, 1::bigint AS id, 'b' AS name"));
  ASSERT_TRUE(shifted) << shifted.error().Message();
  EXPECT_EQ(shifted->First, "b") << "the later column of the name fills the first entry too";
  EXPECT_EQ(shifted->Second, "");
}

TEST_P(PgTest, NullAsZeroColumnsReadNullAsTheZeroValueAndStayStrictOtherwise) {
  struct Case {
    const char* sql;
    bool flag;
    const char* name;
  } cases[] = {
      {"SELECT 1::bigint AS id, NULL::boolean AS flag, NULL::text AS name", false, ""},
      {"SELECT 1::bigint AS id, true AS flag, 'n' AS name", true, "n"},
  };
  for (const auto& c : cases) {
    // Starts from the opposite flag and a stale name, so a read that merely skipped the NULL
    // columns would fail. In the first case Flag goes from true to false and Name from "stale" to
    // "".
    testrec::Lenient rec{.ID = 0, .Flag = !c.flag, .Name = "stale"};
    auto err = R().GetInto(rec, Statement::Dynamic(c.sql));
    ASSERT_FALSE(err) << c.sql << ": " << err.Message();
    EXPECT_EQ(rec.Flag, c.flag) << c.sql;
    EXPECT_EQ(rec.Name, c.name) << c.sql;
  }
  auto strict = R().Get<testrec::Lenient>(Statement::Dynamic("SELECT NULL::bigint AS id, true AS flag, 'n' AS name"));
  ASSERT_FALSE(strict);
  EXPECT_NE(strict.error().Message().find("cannot scan NULL"), std::string::npos) << strict.error().Message();
}

TEST_P(PgTest, JoinedRecordsFillByPrefixAndBaseColumns) {
  // The aliases need double quotes because they contain a dot; without quotes SQL would not take
  // them as one name.
  auto outer = R().Get<testrec::Outer>(Statement::Dynamic(
      R"(SELECT 1::bigint AS id, 2::bigint AS "node.id", 'n' AS "node.name", 3::bigint AS "ref.id", 'r' AS "ref.name")"));
  ASSERT_TRUE(outer) << outer.error().Message();
  EXPECT_EQ(outer->Node.ID, 2);
  EXPECT_EQ(outer->Node.Name, "n");
  ASSERT_TRUE(outer->Ref);
  EXPECT_EQ(outer->Ref->Name, "r");
  auto derived = R().Get<testrec::Derived>(Statement::Dynamic("SELECT 7::bigint AS id, 'd' AS name, NULL AS extra"));
  ASSERT_TRUE(derived) << derived.error().Message();
  EXPECT_EQ(derived->ID, 7);
  EXPECT_EQ(derived->Extra, std::nullopt);
}

TEST_P(PgTest, ServerErrorsKeepTheirCode) {
  // The index is made only in this test's database, because other tests insert the same text more
  // than once.
  Script(*pool_, "CREATE UNIQUE INDEX sample__text_unique ON sample (text)");
  Sample a = Tricky(), b = Tricky();
  ASSERT_FALSE(kInsertSample.One(R(), a));
  // Both records carry the same text, so the second insert breaks the index. The error must still
  // give the SQLSTATE and the constraint's name after passing through Insert.
  Error err = kInsertSample.One(R(), b);
  ASSERT_TRUE(err);
  EXPECT_TRUE(IsUniqueViolation(err));
  EXPECT_EQ(ConstraintName(err), "sample__text_unique");
  EXPECT_EQ(err.Message(),
            "ERROR: duplicate key value violates unique constraint \"sample__text_unique\" (SQLSTATE 23505)");
}

TEST_P(PgTest, TimesOverTheWholeRangeBothWays) {
  Script(*pool_, "CREATE TABLE times (id serial PRIMARY KEY, tz timestamptz, plain timestamp, day date)");
  // One argument fills both time columns, so the two values read back can be compared with the
  // same t.
  static const Statement kPut("INSERT INTO times (tz, plain) VALUES ($1, $1) RETURNING id");
  static const Statement kGet("SELECT tz, plain, tz::text FROM times WHERE id = $1");
  // Edges of the calendar and of number ranges: the zero time and a microsecond after it, the
  // first Gregorian day, the last microsecond before the Unix epoch, where counts turn negative,
  // and a day just past what 64-bit nanoseconds since 1970 can hold. The maximum is truncated to
  // microseconds because the server keeps no finer part.
  const Time cases[] = {Time(), *Time::Date(1, 1, 1, 0, 0, 0, 1000), *Time::Date(1582, 10, 15, 1, 2, 3),
                        *Time::Date(1969, 12, 31, 23, 59, 59, 999999000), *Time::Date(2262, 4, 12),
                        Time::Max().Truncate(std::chrono::microseconds(1))};
  for (const Time& t : cases) {
    auto id = R().Get<int32_t>(kPut, t);
    ASSERT_TRUE(id) << t << ": " << id.error().Message();
    auto got = R().Get<std::tuple<Time, Time, std::string>>(kGet, *id);
    ASSERT_TRUE(got) << t << ": " << got.error().Message();
    EXPECT_EQ(std::get<0>(*got), t);
    EXPECT_EQ(std::get<1>(*got), t) << "a column without zone keeps the UTC wall clock";
  }
  // Nanoseconds the server cannot keep are cut, never rounded into another second.
  auto cut = R().Get<Time>(Statement::Dynamic("SELECT $1::timestamptz"), *Time::Date(2024, 1, 1, 0, 0, 59, 999999999));
  EXPECT_EQ(*cut, *Time::Date(2024, 1, 1, 0, 0, 59, 999999000));
  // The server accepts all of these values, so the error comes from reading the answer. Each must
  // be reported instead of being turned into some nearby time.
  for (std::string sql : {"SELECT 'infinity'::timestamptz", "SELECT '-infinity'::timestamp",
                          "SELECT '0044-03-15 BC'::date", "SELECT '10000-01-01'::timestamptz"}) {
    auto bad = R().Get<Time>(Statement::Dynamic(sql));
    ASSERT_FALSE(bad) << sql;
    EXPECT_NE(bad.error().Message().find("cannot read the time"), std::string::npos) << bad.error().Message();
  }
}

// Several statements in one round trip: the answers in order, both with prepared statements (each
// prepared once, in the same round trip, however often it comes) and in exec mode; they share the
// one implicit transaction that their single sync makes, so they see one transaction id.
TEST_P(PgTest, PipelinesAnswerInOrderAsOneTransaction) {
  Sample in = Tricky();
  ASSERT_FALSE(kInsertSample.One(R(), in));
  // Asking for the transaction's id gives the transaction one if it has none yet, and returns the
  // same id for as long as that transaction lasts. Equal answers therefore mean one transaction.
  static const Statement kXact("SELECT pg_current_xact_id()::text");
  static const Statement kEcho("SELECT $1::text");
  for (int round = 0; round < 2; ++round) {  // the second round runs the statements prepared
    Pipeline p(R());
    // Add returns the statement's place, which is the index of its answer in what Run returns.
    // Keeping the places in names saves the checks below from counting.
    const size_t xact1 = p.Add(kXact);
    const size_t sample = p.Add(kGetSample, in.ID);
    // No row has this id. In a pipeline that is an answer with zero rows, not ErrNoRows, and the
    // statements after it still run.
    const size_t none = p.Add(kGetSample, in.ID + 1000);
    const size_t echo = p.Add(kEcho, "it's $2");
    const size_t xact2 = p.Add(kXact);
    auto sets = p.Run();
    ASSERT_TRUE(sets) << sets.error().Message();
    ASSERT_EQ(sets->size(), 5u);
    Sample back;
    ASSERT_FALSE(ScanFirst((*sets)[sample], back));
    EXPECT_EQ(back, in);
    EXPECT_EQ((*sets)[none].Rows(), 0);
    EXPECT_EQ((*sets)[echo].At(0, 0).text(), "it's $2");
    EXPECT_EQ((*sets)[xact1].At(0, 0).text(), (*sets)[xact2].At(0, 0).text()) << "one implicit transaction";
  }
  auto one = R().Get<std::string>(kXact);
  auto other = R().Get<std::string>(kXact);
  ASSERT_TRUE(one && other);
  EXPECT_NE(*one, *other) << "statements run one by one are transactions of their own";
  auto empty = Pipeline(R()).Run();
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

// What the caller does meanwhile runs once, after the statements have left and before their
// answers are read: the server is already running them when it starts (another connection sees
// the statement active). It runs once too when nothing could be sent or a statement failed, and
// inside a transaction, whose BEGIN leaves with the statements.
TEST_P(PgTest, APipelinesCallerWorksWhileTheStatementsTravel) {
  // A pool of its own, so the watching goes through another session while the pipeline keeps its
  // connection busy.
  auto watcher = Open(db_.URL(), PoolOptions{});
  // The marker is part of the SQL text because that text is what pg_stat_activity shows. The half
  // second of sleep is the time the watcher has to see the statement active.
  static const Statement kSleep("SELECT pg_sleep(0.5), 'marker-of-the-pipeline'::text");
  static const Statement kSeven("SELECT 7");
  static const Statement kText("SELECT $1::text");
  // The watcher's own query contains the marker too, in its LIKE pattern, and is active while it
  // looks. Without the pid condition it would always find itself.
  static const Statement kActive(
      "SELECT count(*) FROM pg_stat_activity WHERE state = 'active' AND query LIKE '%marker-of-the-pipeline%' "
      "AND pid <> pg_backend_pid()");
  auto seenRunning = [&] {
    Runner w(*watcher, Context());
    for (int i = 0; i < 200; ++i) {
      auto n = w.Get<int64_t>(kActive);
      if (n && *n > 0) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  };
  // The same check serves the pool and a transaction. The callback both counts its runs and
  // watches the server, so it proves that it ran once and that it ran while the statements were
  // under way.
  auto check = [&](const Runner& r, const char* where) {
    int runs = 0;
    bool running = false;
    Pipeline p(r);
    p.Add(kSleep);
    p.Add(kSeven);
    auto sets = p.Run([&] {
      ++runs;
      running = seenRunning();
    });
    ASSERT_TRUE(sets) << where << ": " << sets.error().Message();
    EXPECT_EQ(runs, 1) << where;
    EXPECT_TRUE(running) << where << ": the statements were on the server while the caller worked";
  };
  check(R(), "on the pool");
  // Begin has sent nothing yet, so the pipeline in the check below carries the BEGIN along with
  // its statements.
  auto tx = Tx::Begin(pool_, Context());
  ASSERT_TRUE(tx);
  check(Runner(**tx, Context()), "in a transaction");
  ASSERT_FALSE((*tx)->Commit(Context()));

  static const Statement kDivide("SELECT 1 / $1::int");
  // The two ways to fail: a NUL in an argument stops the pipeline before sending, and a division
  // by zero comes back from the server. The callback must have run once in either case, so callers
  // can rely on its work being done even when Run fails.
  for (bool refusedBeforeSending : {true, false}) {
    int runs = 0;
    Pipeline p(R());
    p.Add(kGetSample, 1);
    if (refusedBeforeSending) {
      p.Add(kText, std::string("nul\0byte", 8));
    } else {
      p.Add(kDivide, 0);
    }
    auto sets = p.Run([&] { ++runs; });
    EXPECT_FALSE(sets);
    EXPECT_EQ(runs, 1) << (refusedBeforeSending ? "refused before sending" : "a statement failed");
  }
}

// The first failure is the answer: with its server code, the statements after it not run and,
// outside a transaction block, those before it undone with it; the connection serves again.
// Arguments that cannot be sent and an ended context fail as for one statement.
TEST(PgConn, PipelineFailures) {
  testing::TempDatabase db;
  // With one connection at most, every statement shares a session. An opened count of 1 then shows
  // that the failures did not cost the connection.
  auto pool = Open(db.URL(), PoolOptions{.max_open = 1, .max_idle = 1});
  Script(*pool, "CREATE TABLE t (v text UNIQUE)");
  static const Statement kPut("INSERT INTO t VALUES ($1)");
  static const Statement kCount("SELECT count(*) FROM t");
  static const Statement kDivide("SELECT 1 / $1::int");
  Runner r(*pool, Context());
  // This committed row makes the later "taken" a duplicate, and it is the single row that must be
  // left after every case.
  ASSERT_TRUE(r.Exec(kPut, "taken"));

  struct Case {
    const char* name;
    std::vector<std::string> puts_before;
    // Points at the statement that is to fail, and the loop compares addresses to choose how to
    // add it. Null stands for kBroken, which takes no argument.
    const Statement* failing;
    std::string failing_arg;
    const char* code;
  };
  const Case cases[] = {
      {"division by zero", {"a"}, &kDivide, "0", "22012"},
      {"unique violation", {"b", "c"}, &kPut, "taken", "23505"},
      {"syntax error of a statement prepared now", {}, nullptr, "", "42601"},
  };
  static const Statement kBroken("SELEC 1");
  for (const Case& c : cases) {
    Pipeline p(r);
    for (const auto& v : c.puts_before) p.Add(kPut, v);
    // The parameter is cast to int in the SQL, so this case passes a number; the others pass the
    // text as it is.
    if (c.failing == &kDivide) {
      p.Add(kDivide, std::stoi(c.failing_arg));
    } else if (c.failing) {
      p.Add(*c.failing, c.failing_arg);
    } else {
      p.Add(kBroken);
    }
    // A valid insert behind the failing statement. If it ran, the count below would rise to 2.
    p.Add(kPut, std::string("after ") + c.name);
    auto sets = p.Run();
    ASSERT_FALSE(sets) << c.name;
    EXPECT_EQ(SqlState(sets.error()), c.code) << c.name << ": " << sets.error().Message();
    // Places count from 0, so the failing statement's place equals the number of inserts before
    // it: with "b" and "c" in front it is 2.
    EXPECT_EQ(FailedStatementIndex(sets.error()), c.puts_before.size()) << c.name << ": the failed one's place";
    EXPECT_EQ(*r.Get<int64_t>(kCount), 1) << c.name << ": nothing of the pipeline stays";
  }
  EXPECT_EQ(pool->GetStats().opened, 1) << "the connection served every case";

  Pipeline bad_arg(r);
  bad_arg.Add(kCount);
  bad_arg.Add(kPut, std::string("nul\0byte", 8));
  auto refused = bad_arg.Run();
  ASSERT_FALSE(refused);
  EXPECT_EQ(FailedStatementIndex(refused.error()), 1u);
  EXPECT_EQ(pool->GetStats().opened, 1) << "refused before anything was sent";

  // The context ends long before the 30 seconds of sleep. The bound of 5 seconds below leaves room
  // for a slow machine and still shows that Run did not wait for the statement.
  auto [ctx, cancel] = WithTimeout(Context(), 200ms);
  Pipeline slow(Runner(*pool, ctx));
  slow.Add(kCount);
  static const Statement kSleep("SELECT pg_sleep(30)");
  slow.Add(kSleep);
  auto start = std::chrono::steady_clock::now();
  auto ended = slow.Run();
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error(), ErrDeadlineExceeded());
  EXPECT_FALSE(FailedStatementIndex(ended.error())) << "no single statement's failure";
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  // Answers may still be on their way on that connection, so it is closed rather than handed to
  // the next caller. The count after this needs a new one.
  EXPECT_EQ(pool->GetStats().open, 0) << "the abandoned connection is not reused";
  EXPECT_EQ(*r.Get<int64_t>(kCount), 1);

  // In a transaction whose BEGIN goes with the pipeline, the places are the caller's.
  auto tx = Tx::Begin(pool, Context());
  ASSERT_TRUE(tx);
  Pipeline in_tx{Runner(**tx, Context())};
  in_tx.Add(kCount);
  in_tx.Add(kDivide, 0);
  auto failed = in_tx.Run();
  ASSERT_FALSE(failed);
  EXPECT_EQ(SqlState(failed.error()), "22012");
  // BEGIN travels in front of the two statements but is not counted: the division keeps place 1,
  // as the caller added it.
  EXPECT_EQ(FailedStatementIndex(failed.error()), 1u);
  // After an error the server refuses to commit the block, so Commit must report an error and not
  // pass for success.
  EXPECT_TRUE((*tx)->Commit(Context())) << "the failure spoiled the transaction";
}

TEST(PgConn, PreparedStatementsFollowTableChanges) {
  testing::TempDatabase db;
  // A single connection makes sure that the later runs meet the statement prepared before the
  // table changed.
  auto pool = Open(db.URL(), PoolOptions{.max_open = 1, .max_idle = 1});
  Script(*pool, "CREATE TABLE t (a int, b int); INSERT INTO t VALUES (1, 2)");
  static const Statement kAll("SELECT * FROM t");
  Runner r(*pool, Context());
  auto before = r.Select<std::tuple<int32_t, int32_t>>(kAll);
  ASSERT_TRUE(before) << before.error().Message();
  Script(*pool, "ALTER TABLE t DROP COLUMN b");
  // PostgreSQL refuses to run a prepared statement whose result columns have changed. The caller
  // must see the new shape, one column instead of two, and not that refusal.
  auto after = r.Select<int32_t>(kAll);
  ASSERT_TRUE(after) << after.error().Message();
  EXPECT_EQ(*after, std::vector<int32_t>{1});
  // The same in a pipeline, where the statement was prepared before the change.
  static const Statement kWide("SELECT * FROM t");
  Pipeline first(r);
  first.Add(kWide);
  ASSERT_TRUE(first.Run());
  // The existing row takes the default, so it reads as (1, 7). Both statements in the next
  // pipeline were prepared when the table had one column.
  Script(*pool, "ALTER TABLE t ADD COLUMN c int DEFAULT 7");
  Pipeline again(r);
  const size_t wide = again.Add(kWide);
  again.Add(kAll);
  auto sets = again.Run();
  ASSERT_TRUE(sets) << sets.error().Message();
  std::vector<std::tuple<int32_t, int32_t>> rows;
  ASSERT_FALSE(ScanAll((*sets)[wide], rows));
  EXPECT_EQ(rows, (std::vector<std::tuple<int32_t, int32_t>>{{1, 7}}));
  // Still the first connection: the statements were renewed on it, not by opening another.
  EXPECT_EQ(pool->GetStats().opened, 1);
}

TEST(PgConn, AnEndedContextStopsTheStatement) {
  testing::TempDatabase db;
  auto pool = Open(db.URL());
  auto [ctx, cancel] = WithTimeout(Context(), 200ms);
  auto start = std::chrono::steady_clock::now();
  auto res = Runner(*pool, ctx).Exec(Statement::Dynamic("SELECT pg_sleep(30)"));
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error(), ErrDeadlineExceeded());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_EQ(pool->GetStats().open, 0) << "the abandoned connection is not reused";
  // The server was asked to cancel: no statement of this database sleeps any more.
  auto watcher = Open(testing::PostgresURLFor("postgres"));
  // Starts at 1 so that the loop is entered. The cancel may take a moment to arrive, so the check
  // repeats up to 50 times, 100 ms apart.
  int64_t sleeping = 1;
  for (int i = 0; i < 50 && sleeping; ++i) {
    auto n = Runner(*watcher, Context())
                 .Get<int64_t>(Statement::Dynamic("SELECT count(*) FROM pg_stat_activity WHERE datname = $1 AND "
                                                  "query LIKE '%pg_sleep(30)%' AND state = 'active'"),
                               db.Name());
    ASSERT_TRUE(n) << n.error().Message();
    sleeping = *n;
    if (sleeping) std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(sleeping, 0);
  // No connection is left in the pool, so this also shows that it can open a new one.
  ASSERT_TRUE(Runner(*pool, Context()).Exec(Statement::Dynamic("SELECT 1")));
}

// Rows read as the server sends them: every row once and in order, in pieces of at most the rows
// asked or about a MiB of values; a reader that stops ends the statement on the server (its
// connection closed, the pool serving on), and a statement that fails midway fails after the
// rows before it. Statements that touch no rows hand nothing on.
TEST(PgPool, RowsReadAsTheyComeInPiecesAndAReaderThatStopsEndsTheStatement) {
  testing::TempDatabase db;
  auto pool = Open(db.URL());
  struct Case {
    const char* name;
    std::string sql;
    size_t piece;
    int rows;            // handed on in all
    size_t most_pieces;  // the most pieces they come in (0: not compared)
    size_t largest;      // the most rows of one piece
  } cases[] = {
      {"narrow rows, pieces of the rows asked", "SELECT g, 'x' || g FROM generate_series(1, 1000) g", 300, 1000, 4, 300},
      {"wide rows, pieces of about a MiB", "SELECT g, repeat('y', 400000) FROM generate_series(1, 10) g", 300, 10, 0, 3},
      {"no rows", "SELECT g FROM generate_series(1, 0) g", 10, 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<int64_t> seen;
    size_t pieces = 0, largest = 0;
    // The reader gets each piece as a span and answers with an Error: an empty one asks for more,
    // any other ends the reading. The piece limits are checked against the length of the span.
    auto err = pool->RunRows(Context(), Statement::Dynamic(c.sql), {}, c.piece, [&](std::span<const ResultSet> rows) {
      ++pieces;
      largest = std::max(largest, rows.size());
      for (const auto& rs : rows) {
        for (int r = 0; r < rs.Rows(); ++r) seen.push_back(std::stoll(std::string(rs.At(r, 0).text())));
      }
      return Error();
    });
    ASSERT_FALSE(err) << err.Message();
    ASSERT_EQ(seen.size(), static_cast<size_t>(c.rows));
    // generate_series counts from 1, so the value at index i must be i + 1. This catches lost,
    // repeated and reordered rows at once.
    for (size_t i = 0; i < seen.size(); ++i) ASSERT_EQ(seen[i], static_cast<int64_t>(i + 1));
    if (c.most_pieces) EXPECT_LE(pieces, c.most_pieces);
    EXPECT_LE(largest, c.largest);
    if (c.rows == 0) EXPECT_EQ(pieces, 0u);
  }

  // Stopped after its first piece: the statement (which would run for half a minute more) is
  // cancelled on the server, its connection not reused, and the pool answers the next.
  const Error enough = NewError("enough");
  size_t pieces = 0;
  // The first 20 rows come at once and each later one takes 10 ms, in all about 2980 × 0.01 = 30
  // seconds. The reader can stop early while the server still has much left to do.
  auto stopped = pool->RunRows(Context(),
                               Statement::Dynamic("SELECT g, repeat('z', 2000), (SELECT 1 FROM pg_sleep(CASE WHEN g > "
                                                  "20 THEN 0.01 ELSE 0 END)) FROM generate_series(1, 3000) g"),
                               {}, 5, [&](std::span<const ResultSet>) {
                                 ++pieces;
                                 return enough;
                               });
  // RunRows returns the reader's own error unchanged, so a caller can tell its own stop from a
  // failure of the statement.
  EXPECT_EQ(stopped, enough);
  EXPECT_EQ(pieces, 1u);
  EXPECT_EQ(pool->GetStats().open, 0) << "the half-read connection is not reused";
  auto watcher = Open(testing::PostgresURLFor("postgres"));
  int64_t running = 1;
  for (int i = 0; i < 50 && running; ++i) {
    auto n = Runner(*watcher, Context())
                 .Get<int64_t>(Statement::Dynamic("SELECT count(*) FROM pg_stat_activity WHERE datname = $1 AND "
                                                  "query LIKE '%generate_series(1, 3000)%' AND state = 'active'"),
                               db.Name());
    ASSERT_TRUE(n) << n.error().Message();
    running = *n;
    if (running) std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(running, 0);
  ASSERT_TRUE(Runner(*pool, Context()).Exec(Statement::Dynamic("SELECT 1")));

  // A failure midway comes after the rows before it, with the server's code.
  size_t before_failure = 0;
  // The divisor reaches zero at g = 5, so rows 1 to 4 are good. The check allows fewer than four,
  // as it fixes only that no row beyond the failure is handed on.
  auto failed = pool->RunRows(Context(), Statement::Dynamic("SELECT 10 / (5 - g) FROM generate_series(1, 10) g"), {}, 1,
                              [&](std::span<const ResultSet> rows) {
                                before_failure += rows.size();
                                return Error();
                              });
  ASSERT_TRUE(failed);
  EXPECT_EQ(SqlState(failed), "22012") << failed.Message();
  EXPECT_LE(before_failure, 4u);
  ASSERT_TRUE(Runner(*pool, Context()).Exec(Statement::Dynamic("SELECT 1")));
}

TEST(PgPool, BoundsOpenConnectionsAndRecyclesOldOnes) {
  testing::TempDatabase db;
  // No grace: a connection beyond max_idle closes as soon as it comes back. Its lifetime is far
  // longer than this half of the case takes however slow the machine; the second pool below has
  // a short one.
  auto pool = Open(db.URL(), PoolOptions{.max_open = 2, .max_idle = 1, .max_lifetime = 600s, .idle_grace = 0ms});
  // The two leases use up max_open, so the next Acquire has to wait and ends with its context
  // after 150 ms.
  auto a = pool->Acquire(Context());
  auto b = pool->Acquire(Context());
  ASSERT_TRUE(a && b);
  auto [ctx, cancel] = WithTimeout(Context(), 150ms);
  auto c = pool->Acquire(ctx);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error(), ErrDeadlineExceeded());

  // A waiter gets the connection that comes back.
  std::thread giver([&] {
    std::this_thread::sleep_for(50ms);
    a->Reset();
  });
  auto d = pool->Acquire(Context());
  // Joined before any assertion that could leave the test, because destroying a thread that has
  // not been joined ends the program.
  giver.join();
  ASSERT_TRUE(d) << d.error().Message();
  // Still two: the waiter took over the connection that came back, and no third was opened.
  EXPECT_EQ(pool->GetStats().opened, 2);
  // The first to come back fills the one idle place. The second is beyond max_idle and, without
  // grace, closes at once, leaving one open and one idle.
  d->Reset();
  b->Reset();
  EXPECT_EQ(pool->GetStats().idle, 1) << "one idle connection is kept";
  EXPECT_EQ(pool->GetStats().open, 1);

  // A connection past its lifetime is replaced: once it is idle, or as it comes back from a
  // statement that outlived it (either way the second statement runs on a second connection).
  auto short_lived = Open(db.URL(), PoolOptions{.max_open = 2, .max_idle = 1, .max_lifetime = 1s, .idle_grace = 0ms});
  ASSERT_TRUE(Runner(*short_lived, Context()).Exec(Statement::Dynamic("SELECT 1")));
  EXPECT_EQ(short_lived->GetStats().opened, 1);
  // Slightly longer than the lifetime of one second, so the idle connection is too old when the
  // next statement asks for one.
  std::this_thread::sleep_for(1100ms);
  ASSERT_TRUE(Runner(*short_lived, Context()).Exec(Statement::Dynamic("SELECT 1")));
  EXPECT_EQ(short_lived->GetStats().opened, 2) << "a connection past its lifetime is replaced";
  EXPECT_LE(short_lived->GetStats().open, 1);
}

// A pool with a statement bound: its sessions carry the bound (the caller's own options stay),
// and a statement beyond it is ended by the server with its code; without one the server's own
// setting holds.
TEST(PgPool, AStatementBoundEndsLongerStatements) {
  testing::TempDatabase db;
  // The added text is URL-encoded: %20 is a space and %3D an equals sign, so the session option
  // reads "-c application_name=bounded". It tests that the pool's own timeout is added to the
  // caller's options and does not replace them.
  auto bounded = Open(db.URL() + "&options=-c%20application_name%3Dbounded",
                      PoolOptions{.max_open = 1, .statement_timeout = 250ms});
  // Reads a setting as the session itself sees it. A failed query gives an empty string, which
  // then fails the comparison at the caller.
  auto setting = [](Pool& p, const char* name) {
    std::string out;
    auto rs = Runner(p, Context()).Query(Statement::Dynamic(std::string("SELECT current_setting('") + name + "')"), {});
    if (rs && rs->Rows() == 1) {
      const Cell c = rs->At(0, 0);
      out.assign(c.data, static_cast<size_t>(c.len));
    }
    return out;
  };
  EXPECT_EQ(setting(*bounded, "statement_timeout"), "250ms");
  EXPECT_EQ(setting(*bounded, "application_name"), "bounded");
  auto slept = Runner(*bounded, Context()).Exec(Statement::Dynamic("SELECT pg_sleep(30)"));
  ASSERT_FALSE(slept);
  // Here the server ends the statement by itself and its error arrives as a normal answer, so the
  // only connection stays usable. A context that ends on the client's side costs the connection
  // instead.
  EXPECT_EQ(SqlState(slept.error()), "57014") << slept.error().Message();
  EXPECT_EQ(slept.error().Message(), "ERROR: canceling statement due to statement timeout (SQLSTATE 57014)");
  // The connection serves the next statement.
  EXPECT_TRUE(Runner(*bounded, Context()).Exec(Statement::Dynamic("SELECT 1")));
  auto plain = Open(db.URL(), PoolOptions{.max_open = 1});
  // Zero is the server's way of saying that there is no bound.
  EXPECT_EQ(setting(*plain, "statement_timeout"), "0");
}

TEST(PgPool, ConnectionsBeyondMaxIdleCloseOnlyAfterTheirGrace) {
  testing::TempDatabase db;
  auto pool = Open(db.URL(), PoolOptions{.max_open = 8, .max_idle = 2, .max_lifetime = 60s, .idle_grace = 800ms});
  // Counts the sessions the server knows, to check the pool's own numbers from outside. The
  // counting pool connects to another database, so it never counts itself, and a failed query
  // gives -1, which matches no expected count.
  const auto sessions = [&] {
    auto admin = Open(testing::PostgresURLFor("postgres"), PoolOptions{.max_open = 1, .max_idle = 0});
    auto n = Runner(*admin, Context())
                 .Get<int64_t>(Statement::Dynamic("SELECT count(*) FROM pg_stat_activity WHERE datname = $1"), db.Name());
    return n ? *n : -1;
  };
  // Bursts of eight at once, closer together than the grace: the same eight sessions serve all.
  for (int burst = 0; burst < 5; ++burst) {
    // Holding the leases together forces eight connections to exist at once. Clearing the vector
    // gives them all back in one go.
    std::vector<Pool::Lease> leases;
    for (int i = 0; i < 8; ++i) {
      auto l = pool->Acquire(Context());
      ASSERT_TRUE(l) << l.error().Message();
      leases.push_back(std::move(*l));
    }
    leases.clear();
    EXPECT_EQ(pool->GetStats().open, 8);
    // All eight are idle although max_idle is 2: those beyond the limit stay until their grace of
    // 800 ms has passed, and the next burst comes after only 100 ms.
    EXPECT_EQ(pool->GetStats().idle, 8);
    std::this_thread::sleep_for(100ms);
  }
  // Five bursts took forty leases. Without the grace, six connections would be closed and opened
  // again each time.
  EXPECT_EQ(pool->GetStats().opened, 8) << "a busy pool opens no new sessions";
  EXPECT_EQ(sessions(), 8);

  // At rest, what stays beyond max_idle is closed once its grace has passed, on the server too.
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(pool->GetStats().open, 2);
  EXPECT_EQ(pool->GetStats().idle, 2);
  // The server may list a session for a moment after the client has closed it, so the count is
  // repeated for a while before it is checked.
  for (int i = 0; i < 50 && sessions() != 2; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(sessions(), 2);
}

TEST(PgPool, BadConnectionStringsAndUnreachableServers) {
  // A port that is no number, an unknown parameter and a quote left open. Pool::New itself finds
  // these, before any connection is tried.
  for (std::string url : {"postgres://user@host:notaport/db", "postgres://host/db?nonsense=1", "host='open"}) {
    auto bad = Pool::New(url);
    ASSERT_FALSE(bad) << url;
    EXPECT_FALSE(bad.error().Message().empty());
  }
  // Nothing listens on port 1.
  auto pool = Open("postgres://postgres@127.0.0.1:1/postgres?sslmode=disable&connect_timeout=2");
  // The address is well formed, so making the pool works and the failure shows only here, at the
  // first real connection.
  Error err = pool->Ping(Context());
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("pg: connect"), std::string::npos) << err.Message();
  EXPECT_EQ(pool->GetStats().open, 0);
}

TEST(PgTx, CommitRollbackAndFailedTransactions) {
  testing::TempDatabase db;
  auto pool = Open(db.URL());
  Script(*pool, "CREATE TABLE t (v text UNIQUE)");
  static const Statement kPut("INSERT INTO t VALUES ($1)");
  static const Statement kCount("SELECT count(*) FROM t");
  Runner pr(*pool, Context());

  auto tx = Tx::Begin(pool, Context());
  ASSERT_TRUE(tx);
  ASSERT_TRUE(Runner(**tx, Context()).Exec(kPut, "a"));
  // pr takes another connection from the pool, because the transaction holds its own; it therefore
  // sees only committed rows.
  EXPECT_EQ(*pr.Get<int64_t>(kCount), 0) << "not visible before the commit";
  ASSERT_FALSE((*tx)->Commit(Context()));
  EXPECT_EQ(*pr.Get<int64_t>(kCount), 1);
  EXPECT_EQ(Runner(**tx, Context()).Exec(kPut, "b").error(), ErrTxClosed());

  auto rolled = Tx::Begin(pool, Context());
  ASSERT_TRUE(Runner(**rolled, Context()).Exec(kPut, "c"));
  ASSERT_FALSE((*rolled)->Rollback(Context()));
  EXPECT_EQ(*pr.Get<int64_t>(kCount), 1);

  auto failed = Tx::Begin(pool, Context());
  ASSERT_FALSE(Runner(**failed, Context()).Exec(kPut, "a"));  // unique violation spoils it
  // The server answers a COMMIT of a failed transaction with a rollback and no error. Commit has
  // to notice this, or the caller would believe that the work was saved.
  Error commit = (*failed)->Commit(Context());
  ASSERT_TRUE(commit);
  EXPECT_EQ(commit.Message(), "commit unexpectedly resulted in rollback");

  {
    auto dropped = Tx::Begin(pool, Context());
    ASSERT_TRUE(Runner(**dropped, Context()).Exec(kPut, "d"));
  }  // never finished: rolled back by closing its connection
  EXPECT_EQ(*pr.Get<int64_t>(kCount), 1);

  // BEGIN goes with the first statement: a pipeline as the first work, with the isolation level
  // asked for; a transaction that ran nothing commits and rolls back without a word.
  auto piped = Tx::Begin(pool, Context(), "REPEATABLE READ");
  ASSERT_TRUE(piped);
  Pipeline p{Runner(**piped, Context())};
  p.Add(kPut, "e");
  static const Statement kLevel("SHOW transaction_isolation");
  const size_t level = p.Add(kLevel);
  const size_t inside = p.Add(kCount);
  auto sets = p.Run();
  ASSERT_TRUE(sets) << sets.error().Message();
  EXPECT_EQ((*sets)[level].At(0, 0).text(), "repeatable read");
  // The transaction sees the committed "a" and its own "e", while the pool still sees one row
  // until the commit.
  EXPECT_EQ((*sets)[inside].At(0, 0).text(), "2");
  EXPECT_EQ(*pr.Get<int64_t>(kCount), 1) << "not visible before the commit";
  ASSERT_FALSE((*piped)->Commit(Context()));
  EXPECT_EQ(*pr.Get<int64_t>(kCount), 2);
  for (bool commit : {true, false}) {
    auto idle = Tx::Begin(pool, Context());
    ASSERT_TRUE(idle);
    EXPECT_FALSE(commit ? (*idle)->Commit(Context()) : (*idle)->Rollback(Context()));
  }
  // The level is checked in Begin itself, although BEGIN would go out only later, so a wrong name
  // does not surface at some unrelated first statement.
  EXPECT_EQ(Tx::Begin(pool, Context(), "CHAOS").error().Message(), "pg: unknown isolation level \"CHAOS\"");

  // A first statement refused before it is sent (an empty list for "= ANY") leaves BEGIN to go
  // with the next one: what follows stays inside the transaction and goes with its rollback, as
  // one statement alone and as a pipeline.
  static const Statement kAny("SELECT count(*) FROM t WHERE v = ANY($1)");
  const std::vector<std::string> none;
  for (bool piped_first : {false, true}) {
    auto refused = Tx::Begin(pool, Context());
    ASSERT_TRUE(refused);
    Runner in(**refused, Context());
    if (piped_first) {
      Pipeline first{in};
      first.Add(kAny, In(none));
      EXPECT_TRUE(zc::Is(first.Run().error(), ErrEmptyList()));
    } else {
      EXPECT_TRUE(zc::Is(in.Get<int64_t>(kAny, In(none)).error(), ErrEmptyList()));
    }
    // If the BEGIN had been lost with the refused statement, this insert would commit by itself
    // and the count from the pool would be 3 instead of 2.
    ASSERT_TRUE(in.Exec(kPut, "f"));
    EXPECT_EQ(*pr.Get<int64_t>(kCount), 2) << "not visible before the commit";
    ASSERT_FALSE((*refused)->Rollback(Context()));
    EXPECT_EQ(*pr.Get<int64_t>(kCount), 2) << "rolled back with its transaction";
  }
  // Covers every ending above: committed, rolled back, failed, dropped and never used. A
  // connection still held by one of them would be open but not idle.
  EXPECT_EQ(pool->GetStats().open, pool->GetStats().idle) << "every transaction gave its connection back";
}

// A carrier like the request contexts of the programs.
class TestCarrier final : public TxCarrier {
 public:
  Context GetContext() const override { return Context(); }
  std::any GetStoreTx() const override { return slot; }
  void SetStoreTx(std::any tx) override { slot = std::move(tx); }
  void ClearStoreTx() override { slot.reset(); }
  // Hands the list over and leaves an empty one behind, so that a function taken once cannot run
  // again after a later transaction.
  std::vector<AfterCommitFunc> TakeAfterCommitFuncs() override { return std::exchange(funcs, {}); }
  std::any slot;
  std::vector<AfterCommitFunc> funcs;
};

TEST(PgTx, RunInTxJoinsAndRunsAfterCommitFunctionsOnce) {
  testing::TempDatabase db;
  auto pool = Open(db.URL());
  Script(*pool, "CREATE TABLE t (v text)");
  TestCarrier carrier;
  int ran = 0;
  // The outer call begins the transaction and the inner one finds it in the carrier and joins it.
  // The level asked for inside has no effect, because the transaction is already running.
  Error err = RunInTx(pool, carrier, "", [&] {
    return RunInTx(pool, carrier, "SERIALIZABLE", [&] {
      auto tx = CarriedTx(carrier);
      EXPECT_TRUE(tx && *tx);
      auto level = Runner(**tx, Context()).Get<std::string>(Statement::Dynamic("SHOW transaction_isolation"));
      EXPECT_EQ(*level, "read committed") << "a joined call keeps the outer level";
      // Queued by the inner call, but run only after the outer one has committed, and just once.
      // By then the slot is cleared, so the function could begin a transaction of its own.
      carrier.funcs.push_back([&] {
        ++ran;
        EXPECT_FALSE(carrier.slot.has_value()) << "after-commit functions run with the slot empty";
      });
      return Error();
    });
  });
  ASSERT_FALSE(err);
  EXPECT_EQ(ran, 1);
  // A second transaction on the same carrier finds no functions left, so the counter stays at 1.
  ASSERT_FALSE(RunInTx(pool, carrier, "", [] { return Error(); }));
  EXPECT_EQ(ran, 1);

  // A slot that holds a null pointer is not an empty slot. It is reported as an error, where an
  // empty one would quietly start a new transaction.
  carrier.slot = std::shared_ptr<Tx>();
  EXPECT_EQ(RunInTx(pool, carrier, "", [] { return Error(); }), ErrNilTxInContext());
}

TEST(PgCopy, CopiesTrickyRowsAndManyRowInsertsReturnIds) {
  testing::TempDatabase db;
  auto pool = Open(db.URL());
  Script(*pool, kSampleTable);
  Runner r(*pool, Context());
  std::vector<Sample> rows;
  for (int i = 0; i < 5; ++i) {
    Sample s = Tricky();
    // The number makes each row's text different, so rows that came back in another order would
    // fail the comparison.
    s.Text += std::to_string(i);
    // One row among full ones carries a NULL, which COPY must keep apart from an empty string.
    if (i == 3) s.Maybe.reset();
    rows.push_back(s);
  }
  const std::string_view cols[] = {"text", "maybe", "tags", "nums", "attrs", "perms", "blob", "at", "until", "ratio",
                                   "flag", "doc", "count"};
  auto copied = r.CopyFrom<Sample>("sample", cols, rows);
  ASSERT_TRUE(copied) << copied.error().Message();
  EXPECT_EQ(*copied, 5);
  auto back = r.Select<Sample>(Statement::Dynamic("SELECT * FROM sample ORDER BY id"));
  ASSERT_TRUE(back) << back.error().Message();
  ASSERT_EQ(back->size(), 5u);
  for (size_t i = 0; i < 5; ++i) {
    // COPY gives no ids back, so they are taken from the rows read before the records are
    // compared. The ids follow the order of copying, which lets row i be matched with record i.
    rows[i].ID = (*back)[i].ID;
    EXPECT_EQ((*back)[i], rows[i]) << i;
  }

  // The last argument is the number of rows sent in one statement: 23 rows go as 7, 7, 7 and 2.
  // The three columns named are those that the table requires besides id.
  const Insert<Sample> by_seven("sample", {"text", "at", "flag"}, {"id"}, 7);
  std::vector<Sample> many(23, Tricky());
  ASSERT_FALSE(by_seven.Many(r, std::span<Sample>(many)));
  ASSERT_FALSE(by_seven.Many(r, std::span<Sample>(many)));  // the whole batches run prepared now
  // The ids must run on without a gap across the batches, which shows that each was given to the
  // right record. This holds because nothing else draws from the table's sequence during the test.
  for (size_t i = 1; i < many.size(); ++i) EXPECT_EQ(many[i].ID, many[i - 1].ID + 1);
}

TEST(PgCopy, CopyInStepsAndItsFailures) {
  testing::TempDatabase db;
  auto pool = Open(db.URL());
  Script(*pool, "CREATE TABLE c (a text, n integer)");
  static const Statement kCount("SELECT count(*) FROM c");
  Runner pr(*pool, Context());

  // Rows sent in several parts, a line split between two of them.
  auto tx = Tx::Begin(pool, Context());
  ASSERT_TRUE(tx);
  ASSERT_FALSE((*tx)->CopyStart(Context(), "COPY c (a, n) FROM STDIN"));
  // The chunk ends inside the second row; the next one completes "tw" to "two". Chunks are plain
  // bytes and need not end at the end of a row.
  ASSERT_FALSE((*tx)->CopyPut(Context(), "one\t1\ntw"));
  ASSERT_FALSE((*tx)->CopyPut(Context(), "o\t2\n"));
  ASSERT_FALSE((*tx)->CopyPut(Context(), std::string(200000, 'x') + "\t3\n"));  // larger than a send
  auto n = (*tx)->CopyEnd(Context());
  ASSERT_TRUE(n) << n.error().Message();
  EXPECT_EQ(*n, 3);
  EXPECT_EQ(*pr.Get<int64_t>(kCount), 0) << "not visible before the commit";
  ASSERT_FALSE((*tx)->Commit(Context()));
  EXPECT_EQ(*pr.Get<int64_t>(kCount), 3);
  // The condition leaves out the third row with its 200000 letters; the other two show that the
  // split row was joined correctly.
  EXPECT_EQ(*pr.Get<std::string>(Statement::Dynamic("SELECT string_agg(a, ',' ORDER BY n) FROM c WHERE n < 3")), "one,two");

  // A statement the server refuses gives the server's error, with its code.
  auto bad = Tx::Begin(pool, Context());
  Error err = (*bad)->CopyStart(Context(), "COPY c (nope) FROM STDIN");
  ASSERT_TRUE(err);
  EXPECT_EQ(SqlState(err), "42703") << err.Message();
  // A refused start must leave the connection out of copy mode, or the rollback and the statement
  // after it would fail.
  ASSERT_FALSE((*bad)->Rollback(Context()));
  err = (*pool).RunScript(Context(), "SELECT 1");
  EXPECT_FALSE(err) << err.Message();
  EXPECT_EQ(pool->CopyIn(Context(), "SELECT 1", "").error().Message(), "pg: statement is not a COPY FROM STDIN");

  // A copy given up: the server fails it with the reason, and the transaction rolls back.
  auto given_up = Tx::Begin(pool, Context());
  ASSERT_FALSE((*given_up)->CopyStart(Context(), "COPY c (a, n) FROM STDIN"));
  ASSERT_FALSE((*given_up)->CopyPut(Context(), "four\t4\n"));
  // A second argument gives up the copy instead of finishing it. The server puts the reason into
  // its error, so the text given here comes back to the caller.
  auto ended = (*given_up)->CopyEnd(Context(), "insert abandoned");
  ASSERT_FALSE(ended);
  EXPECT_NE(ended.error().Message().find("insert abandoned"), std::string::npos) << ended.error().Message();
  ASSERT_FALSE((*given_up)->Rollback(Context()));
  EXPECT_EQ(*pr.Get<int64_t>(kCount), 3);
  EXPECT_EQ(*pr.Get<int64_t>(kCount), 3) << "the pool's connections are usable again";
}

TEST(PgSecrets, SealedColumnsRefuseReadableValues) {
  auto box = SecretBox::New(std::string(64, 'a'));
  ASSERT_TRUE(box);
  auto sealed = box->Seal("vms-password");
  ASSERT_TRUE(sealed);
  EXPECT_NE(*sealed, "vms-password");
  EXPECT_TRUE(IsSealedSecret(*sealed));
  EXPECT_EQ(*box->Open(*sealed), "vms-password");
  // An empty value stays empty and is not encrypted, so a secret that is not set remains
  // recognisable as such.
  EXPECT_EQ(*box->Seal(""), "");
  // Text that is not in the sealed form is an error and is never handed back as if it were the
  // secret.
  EXPECT_FALSE(box->Open("not sealed"));
  EXPECT_FALSE(SecretBox::New("abc"));

  testrec::Secretive plain{1, "vms-password"};
  const std::string_view cols[] = {"password"};
  auto args = RecordArgs(plain, cols);
  ASSERT_TRUE(args);
  // The call as a whole succeeds and the refusal is attached to the one argument it concerns. Code
  // that uses RecordArgs has to look at each argument's err before sending.
  ASSERT_TRUE((*args)[0].err);
  EXPECT_EQ((*args)[0].err.Message(), "pg: column \"password\" keeps secrets only in encrypted form");
  testrec::Secretive good{1, *sealed};
  EXPECT_FALSE((*RecordArgs(good, cols))[0].err);

  // The expected digest is written out in full, so a change to the algorithm or to the spelling of
  // its result shows here.
  EXPECT_EQ(TokenHash("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
}  // namespace zc::pg
