// Tables keyed by user (directory links, second factor, reminders, saved list settings), the
// single-column user updates, and the conversion of stored VMS passwords into hashes.
#include <map>

#include "cloud/store/postgres/init.h"
#include "cloud/store/postgres/profile_store.h"
#include "common/pg/errors.h"
#include "common/pg/failed_statement.h"
#include "identity_fixture.h"
#include "support/pgdb.h"

namespace zc::store::fixture {
namespace {

using namespace std::chrono_literals;

// Calls name users by constant while the SQL strings below name them by number: 101 is kAdmin, 102
// kAnn, 103 kBob, 104 kCid and 105 kDel, who is soft-deleted. The two spellings have to stay in
// step, so a change of ids in the fixture also means a change of the SQL here.
class UserSettingsTest : public IdentityTest {
 protected:
  // Copies the characters without a terminating zero, so Bytes("{}") holds two bytes and compares
  // equal to link data read back from the table.
  std::vector<uint8_t> Bytes(std::string_view s) { return {s.begin(), s.end()}; }
};

// The cases do not build on each other: Ann is given the id "x" in two of them, and both creates
// have to succeed. A new case therefore has to make the links it needs itself.
TEST_F(UserSettingsTest, DirectoryLinks) {
  Case("create, read, update, delete", [&] {
    ASSERT_EQ(Msg(Users().CreateExternalUser(Ctx(), {.UserID = kAnn, .ExternalID = "ext-ann", .Data = Bytes("{}")})),
              "");
    EXPECT_TRUE(*Users().IsUserExistByExternalID(Ctx(), "ext-ann"));
    // A directory id is one id in any letter case.
    EXPECT_TRUE(*Users().IsUserExistByExternalID(Ctx(), "EXT-ANN"));
    // A mere beginning of a stored id is no match; the look-up compares whole ids, apart from
    // letter case.
    EXPECT_FALSE(*Users().IsUserExistByExternalID(Ctx(), "ext-an"));
    auto link = Users().GetExternalUserByUserID(Ctx(), kAnn);
    ASSERT_TRUE(link) << Msg(ErrOf(link));
    EXPECT_EQ(link->ExternalID, std::optional<std::string>("ext-ann"));
    EXPECT_EQ(link->Data, Bytes("{}"));
    // The update replaces the whole link. An absent ExternalID clears the stored one instead of
    // leaving it alone, so a caller who wants to change only the data has to pass the id as well.
    ASSERT_EQ(Msg(Users().UpdateExternalUserAll(Ctx(), {.UserID = kAnn, .ExternalID = std::nullopt,
                                                        .Data = Bytes("{\"a\":1}")})),
              "");
    // The row outlives the loss of its directory id: it is still read by user, while the look-up
    // by id no longer finds it.
    link = Users().GetExternalUserByUserID(Ctx(), kAnn);
    EXPECT_EQ(link->ExternalID, std::nullopt);
    EXPECT_EQ(link->Data, Bytes("{\"a\":1}"));
    EXPECT_FALSE(*Users().IsUserExistByExternalID(Ctx(), "ext-ann"));
    ASSERT_EQ(Msg(Users().DeleteExternalUserByUserID(Ctx(), kAnn)), "");
    // Reading a link that is gone gives ErrEntryNotFound, not an empty record, whereas deleting it
    // a second time succeeds, so a delete can be repeated.
    EXPECT_EQ(ErrOf(Users().GetExternalUserByUserID(Ctx(), kAnn)), ErrEntryNotFound());
    EXPECT_EQ(Msg(Users().DeleteExternalUserByUserID(Ctx(), kAnn)), "");
  });
  Case("a soft-deleted user's link is still found", [&] {
    ASSERT_EQ(Msg(Users().CreateExternalUser(Ctx(), {.UserID = kDel, .ExternalID = "ext-del"})), "");
    // The look-up by id and the read by user take no account of the user's deletion. The paged
    // list further down does, so the two can differ about the same link.
    EXPECT_TRUE(*Users().IsUserExistByExternalID(Ctx(), "ext-del"));
    EXPECT_EQ(Users().GetExternalUserByUserID(Ctx(), kDel)->UserID, kDel);
  });
  Case("a second link of one directory id is refused", [&] {
    ASSERT_EQ(Msg(Users().CreateExternalUser(Ctx(), {.UserID = kAnn, .ExternalID = "x"})), "");
    EXPECT_TRUE(pg::IsUniqueViolation(Users().CreateExternalUser(Ctx(), {.UserID = kBob, .ExternalID = "x"})));
  });
  Case("so is one in another letter case (a create that raced past the look-up)", [&] {
    ASSERT_EQ(Msg(Users().CreateExternalUser(Ctx(), {.UserID = kAnn, .ExternalID = "x"})), "");
    auto upper = Users().CreateExternalUser(Ctx(), {.UserID = kBob, .ExternalID = "X"});
    // Checking the constraint by name shows that the index on the lower-cased id refused the row,
    // and not some other unique rule of the table. The schema tests below look for the same name,
    // so renaming the index touches both.
    EXPECT_EQ(pg::ConstraintName(upper), "users_external_external_id_lower_idx") << Msg(upper);
  });
  Case("a deleted user gives up his directory id in any letter case", [&] {
    // Three spellings are used on purpose: one is stored, another is released and a third is
    // looked up. The release empties the id but keeps the row, which is why the read by user still
    // returns a link.
    ASSERT_EQ(Msg(Users().CreateExternalUser(Ctx(), {.UserID = kDel, .ExternalID = "Gone@Corp.Example"})), "");
    ASSERT_EQ(Msg(Users().ReleaseExternalIDOfDeletedUser(Ctx(), "gone@corp.example")), "");
    EXPECT_EQ(Users().GetExternalUserByUserID(Ctx(), kDel)->ExternalID, std::nullopt);
    EXPECT_FALSE(*Users().IsUserExistByExternalID(Ctx(), "GONE@corp.example"));
  });
  Case("a link of a missing user is refused", [&] {
    // No user has the id 999; the tests below use it too wherever a missing user is wanted.
    EXPECT_TRUE(pg::IsForeignKeyViolation(Users().CreateExternalUser(Ctx(), {.UserID = 999, .ExternalID = "y"})));
  });

  // `rows` is the size of the page asked for and `total` the number of matches over all pages.
  // StartIndex counts from 1: four links are inserted and the deleted user's is dropped, which
  // leaves three, so a page from 3 with room for 10 holds one row while the total stays 3.
  // FilterUserName is matched against the directory id, not against the user's name.
  struct PageCase {
    const char* name;
    model::brevik::GetParams params;
    size_t rows;
    int64_t total;
  } pages[] = {
      {"the first page", {.StartIndex = 1, .Count = 2}, 2, 3},
      {"the rest, without the deleted user's link", {.StartIndex = 3, .Count = 10}, 1, 3},
      {"by directory id", {.FilterUserName = "e-bob", .StartIndex = 1, .Count = 10}, 1, 1},
      {"by directory id in another letter case", {.FilterUserName = "E-Bob", .StartIndex = 1, .Count = 10}, 1, 1},
      // The total is that of the users a directory can read: never one it is not shown.
      {"a deleted user's link is neither counted nor listed", {.FilterUserName = "e-del", .StartIndex = 1, .Count = 10},
       0, 0},
      {"a directory id nobody has", {.FilterUserName = "nobody", .StartIndex = 1, .Count = 10}, 0, 0},
  };
  for (const auto& c : pages) {
    Case(c.name, [&] {
      // Bob is blocked here so that the list has something to show: the flag is kept in users, not
      // in users_external, and has to be brought into each item from there.
      Sql("INSERT INTO users_external (user_id, external_id) VALUES (101, 'e-admin'), (102, 'e-ann'), "
          "(103, 'e-bob'), (105, 'e-del'); UPDATE users SET is_blocked = true WHERE id = 103");
      auto got = Users().GetExternalUsers(Ctx(), c.params);
      ASSERT_TRUE(got) << Msg(ErrOf(got));
      EXPECT_EQ(got->first.size(), c.rows);
      EXPECT_EQ(got->second, c.total);
      // The comparison works both ways: Bob has to come as blocked and the others as not blocked.
      // For an empty page the loop checks nothing, and the two counts above carry the case.
      for (const auto& item : got->first) EXPECT_EQ(item.IsBlocked, item.UserID == kBob);
    });
  }

  // A directory pages through the links while the users it has read are written back: every
  // live user comes on exactly one page.
  Case("pages read while the users read are written back show each user once", [&] {
    // Four live users this time, with no deleted one among them, so the start indexes 1 to 4 below
    // cover the whole list.
    Sql("INSERT INTO users_external (user_id, external_id) VALUES (101, 'e-admin'), (102, 'e-ann'), "
        "(103, 'e-bob'), (104, 'e-cid')");
    // With count 1 the pages start at 1, 2, 3 and 4, with count 2 at 1 and 3. The second round
    // reads rows that the first has already rewritten, and counts them in a fresh map.
    for (const int64_t count : {1, 2}) {
      SCOPED_TRACE("count " + std::to_string(count));
      std::map<int64_t, int> seen;
      for (int64_t start = 1; start <= 4; start += count) {
        auto got = Users().GetExternalUsers(Ctx(), {.StartIndex = start, .Count = count});
        ASSERT_TRUE(got) << Msg(ErrOf(got));
        for (const auto& item : got->first) {
          ++seen[item.UserID];
          // The record written back changes the user and the link.
          Sql("UPDATE users SET comments = 'from the directory' WHERE id = " + std::to_string(item.UserID));
          // An UPDATE in PostgreSQL writes a new version of the row, so a query without a fixed
          // order may return the rows in another sequence afterwards. Pages cut from such a query
          // could skip one user and repeat another. The item's own id is passed back because
          // leaving it out would clear it.
          ASSERT_EQ(Msg(Users().UpdateExternalUserAll(
                        Ctx(), {.UserID = item.UserID, .ExternalID = item.ExternalID, .Data = Bytes("{\"seen\":1}")})),
                    "");
        }
      }
      // Comparing the whole map catches both kinds of error: a skipped user is missing from it,
      // and a repeated one has the count 2.
      EXPECT_EQ(seen, (std::map<int64_t, int>{{kAdmin, 1}, {kAnn, 1}, {kBob, 1}, {kCid, 1}}));
    }
  });
}

// Links made while directory ids were told apart by letter case may hold two ids that differ only
// in it: the installation still starts, such ids stay as they are, and a filter names one link,
// the id as written first, else the oldest. Links made from then on are one id in any case. The
// filter chooses among live users' links only: a user an administrator deleted kept his link, and
// the same name may since have been provisioned in another case for someone else, whom the
// directory must find by either spelling.
TEST(DirectoryLinkSchema, IdsThatDifferOnlyInCaseStayAndTheLookUpNamesOne) {
  // These tests use a database of their own instead of the fixture's, because they have to choose
  // how far the schema has come before rows are put in.
  testing::TempDatabase db;
  ASSERT_FALSE(db.URL().empty());
  auto pool = pg::Pool::New(db.URL());
  ASSERT_TRUE(pool) << Msg(pool.error());
  pg::Runner r(**pool, Context());
  // The schema has to stop at a point where ids that differ only in case can still be inserted
  // side by side. The rows below depend on that, and the later start of the store has to cope with
  // them.
  ASSERT_EQ(Msg(MigrateUpTo(*pool, "032_users_external_name_any_case.sql")), "");
  // The links cover four situations: 10 and 11 are twins of two live users, 12 has no twin, and in
  // the pairs 13/14 and 15/16 the older link belongs to a deleted user, 5 or 7. User 4 gets no
  // link and is kept for the creates at the end.
  ASSERT_EQ(Msg(r.ExecScript(
                "INSERT INTO users (id, name, password, email, zn_password, locale) VALUES "
                "(1, 'a', 'h', 'a@example.com', '', 'en'), (2, 'b', 'h', 'b@example.com', '', 'en'), "
                "(3, 'c', 'h', 'c@example.com', '', 'en'), (4, 'd', 'h', 'd@example.com', '', 'en'), "
                "(5, 'e', 'h', 'e@example.com', '', 'en'), (6, 'f', 'h', 'f@example.com', '', 'en'), "
                "(7, 'g', 'h', 'g@example.com', '', 'en'), (8, 'h', 'h', 'h@example.com', '', 'en');"
                "UPDATE users SET history_time = now() WHERE id IN (5, 7);"
                "INSERT INTO users_external (id, user_id, external_id) VALUES "
                "(10, 1, 'Dana@corp.example'), (11, 2, 'dana@corp.example'), (12, 3, 'eve@corp.example'), "
                "(13, 5, 'gone@corp.example'), (14, 6, 'GONE@corp.example'), "
                "(15, 7, 'Erik@corp.example'), (16, 8, 'erik@CORP.example');")),
            "");
  cloud::config::DbEnv env;
  env.URL = db.URL();
  const log::Logger quiet(log::StandardLogger().GetSink(), log::Level::Panic);
  // This start is the step under test. PostgreSQL refuses to build a unique index over rows that
  // already break it, so a plain unique index on lower(external_id) would fail here on links 10
  // and 11.
  auto store = InitPostgresStore(env, std::string(64, 'c'), quiet);
  ASSERT_TRUE(store) << Msg(store.error());
  auto ctx = appcontext::NewAppContext(Context());
  UserPQStore users(**store);
  struct Find {
    std::string name;
    int64_t user;  // 0: none
  } finds[] = {
      {"dana@corp.example", 2}, {"Dana@corp.example", 1}, {"DANA@CORP.EXAMPLE", 1}, {"Eve@Corp.Example", 3}, {"dan", 0},
      // The deleted user's link as written, and the older one: the live user's link all the same.
      {"gone@corp.example", 6}, {"Gone@corp.example", 6}, {"GONE@corp.example", 6},
      {"Erik@corp.example", 8}, {"erik@corp.example", 8}, {"ERIK@CORP.EXAMPLE", 8},
  };
  for (const auto& f : finds) {
    SCOPED_TRACE(f.name);
    auto got = users.GetExternalUsers(*ctx, {.FilterUserName = f.name, .StartIndex = 1, .Count = 10});
    ASSERT_TRUE(got) << Msg(ErrOf(got));
    // The total has to be 1 even where two live links match in lower case, as for the Dana twins:
    // the filter settles on one link, and the count follows that choice.
    EXPECT_EQ(got->second, f.user ? 1 : 0);
    ASSERT_EQ(got->first.size(), f.user ? 1u : 0u);
    if (f.user) EXPECT_EQ(got->first[0].UserID, f.user);
    // The existence check has to agree with the filtered list for each spelling, or a provisioning
    // could be told that an id is taken which the directory cannot then find.
    EXPECT_EQ(*users.IsUserExistByExternalID(*ctx, f.name), f.user != 0);
  }
  auto all = users.GetExternalUsers(*ctx, {.StartIndex = 1, .Count = 10});
  ASSERT_TRUE(all) << Msg(ErrOf(all));
  // Seven links were inserted, and those of the deleted users 5 and 7 drop out, which leaves five.
  // Without a filter both Dana twins are listed, since each belongs to a live user.
  EXPECT_EQ(all->second, 5);
  EXPECT_EQ(all->first.size(), 5u);
  // The index there serves the look-ups alone; a new one of an id held in another case is still
  // refused by the service's look-up before the insert.
  auto idx = r.Get<std::string>(pg::Statement::Dynamic(
      "SELECT indexdef FROM pg_indexes WHERE indexname = 'users_external_external_id_lower_idx'"));
  ASSERT_TRUE(idx) << Msg(idx.error());
  // indexdef holds the full CREATE INDEX statement, in which the word UNIQUE appears only for a
  // unique index.
  EXPECT_EQ(idx->find("UNIQUE"), std::string::npos) << *idx;
  // Every id given from then on is one in any case, however many provisionings of it pass the
  // look-up at once: the second link of it is refused by the database, which the provisioning's
  // transaction takes as its cue to look again and refuse as a duplicate.
  ASSERT_EQ(Msg(r.ExecScript("INSERT INTO users (id, name, password, email, zn_password, locale) VALUES "
                              "(20, 'n', 'h', 'n@example.com', '', 'en'), (21, 'o', 'h', 'o@example.com', '', 'en')")),
            "");
  ASSERT_EQ(Msg(users.CreateExternalUser(*ctx, {.UserID = 4, .ExternalID = "new@corp.example"})), "");
  // User 20 has no link before this or the next call, so a refusal can only come from the
  // directory id. The first clashes with a link made a moment ago, the second with link 12, which
  // was there before the store started.
  EXPECT_TRUE(pg::IsUniqueViolation(users.CreateExternalUser(*ctx, {.UserID = 20, .ExternalID = "NEW@corp.example"})));
  EXPECT_TRUE(pg::IsUniqueViolation(users.CreateExternalUser(*ctx, {.UserID = 20, .ExternalID = "Eve@corp.example"})));
  // An id that nobody holds still goes through, which shows that the refusals above are due to the
  // clash and not to a rule that stops new links altogether.
  ASSERT_EQ(Msg(users.CreateExternalUser(*ctx, {.UserID = 21, .ExternalID = "other@corp.example"})), "");
  auto twins = r.Get<int64_t>(pg::Statement::Dynamic(
      "SELECT count(*) FROM users_external WHERE lower(external_id) = 'dana@corp.example'"));
  // Both twins are still there: neither the start of the store nor the later creates removed or
  // rewrote one of them.
  ASSERT_TRUE(twins) << Msg(twins.error());
  EXPECT_EQ(*twins, 2);
}

// Without such ids the index on lower(external_id) is unique itself, and no other is made.
TEST(DirectoryLinkSchema, WithoutIdsThatDifferOnlyInCaseTheOneIndexIsUnique) {
  testing::TempDatabase db;
  ASSERT_FALSE(db.URL().empty());
  auto store = OpenStore(db.URL(), std::string(64, 'c'), "DirectoryLinkSchema");
  auto pool = pg::Pool::New(db.URL());
  ASSERT_TRUE(pool) << Msg(pool.error());
  pg::Runner r(**pool, Context());
  // The search goes by definition and not by name, so that a second index on the lower-cased id
  // would be counted whatever it is called.
  auto idx = r.Select<std::tuple<std::string, std::string>>(pg::Statement::Dynamic(
      "SELECT indexname, indexdef FROM pg_indexes WHERE tablename = 'users_external' AND indexdef LIKE '%lower%'"));
  ASSERT_TRUE(idx) << Msg(idx.error());
  ASSERT_EQ(idx->size(), 1u);
  EXPECT_EQ(std::get<0>(idx->front()), "users_external_external_id_lower_idx");
  EXPECT_NE(std::get<1>(idx->front()).find("UNIQUE"), std::string::npos);
}

TEST_F(UserSettingsTest, SecondFactor) {
  Case("a secret is created, read, activated and removed", [&] {
    // The caller seals the secret before handing it over. The record starts without an ID, and
    // CreateUserTOTP fills it in; the removal at the end needs that value because it goes by the
    // row's ID and not by the user's.
    model::UserTOTP totp{.UserID = kAnn, .Secret = Sealed("JBFHX9CSUMMI2IFV"), .CreateTime = Now()};
    ASSERT_EQ(Msg(Users().CreateUserTOTP(Ctx(), totp)), "");
    EXPECT_GT(totp.ID, 0);
    // The column must not hold the readable secret. What the read returns is still sealed as well
    // and has to be opened before it can be compared.
    EXPECT_NE(Text("SELECT secret FROM user_totp WHERE user_id = 102"), "JBFHX9CSUMMI2IFV");
    auto got = Users().GetUserTOTPByUser(Ctx(), kAnn);
    ASSERT_TRUE(got) << Msg(ErrOf(got));
    EXPECT_EQ(got->ID, totp.ID);
    EXPECT_FALSE(got->Enabled);
    EXPECT_EQ(*S().Secrets().Open(got->Secret), "JBFHX9CSUMMI2IFV");
    EXPECT_EQ(got->CreateTime, Now());
    ASSERT_EQ(Msg(Users().ActivateTOTPByUser(Ctx(), kAnn)), "");
    EXPECT_TRUE(Users().GetUserTOTPByUser(Ctx(), kAnn)->Enabled);
    ASSERT_EQ(Msg(Users().ActivateTOTPByUser(Ctx(), kBob)), "");  // no row: nothing happens
    ASSERT_EQ(Msg(Users().RemoveUserTOTPByID(Ctx(), totp.ID)), "");
    EXPECT_EQ(ErrOf(Users().GetUserTOTPByUser(Ctx(), kAnn)), ErrEntryNotFound());
  });
  Case("reserve codes: each use takes every copy of the code once", [&] {
    // The code "111" is inserted twice for Ann and once for Bob, so that the deletes below can
    // show two things: a use removes both of Ann's copies, and it leaves Bob's alone.
    ASSERT_EQ(Msg(Users().InsertUserTOTPReservedCodes(Ctx(), kAnn, {Sealed("111"), Sealed("222"), Sealed("111")})),
              "");
    ASSERT_EQ(Msg(Users().InsertUserTOTPReservedCodes(Ctx(), kBob, {Sealed("111")})), "");
    EXPECT_EQ(Users().GetUserTOTPReservedCodes(Ctx(), kAnn)->size(), 3u);
    // The condition names no user, so this covers the rows of Ann and Bob together: no code is
    // stored in readable form.
    EXPECT_EQ(Int("SELECT count(*) FROM user_totp_reserved_codes WHERE code IN ('111', '222')"), 0);
    EXPECT_FALSE(*Users().DeleteUserTOTPReservedCodeIfExists(Ctx(), kAnn, "333"));
    EXPECT_FALSE(*Users().DeleteUserTOTPReservedCodeIfExists(Ctx(), kAnn, ""));
    // The code is passed in readable form although the table holds it sealed. Ann's three rows
    // shrink to one, the "222", and the repeat on the next line has nothing left to take.
    EXPECT_TRUE(*Users().DeleteUserTOTPReservedCodeIfExists(Ctx(), kAnn, "111"));
    EXPECT_FALSE(*Users().DeleteUserTOTPReservedCodeIfExists(Ctx(), kAnn, "111"));
    EXPECT_EQ(Users().GetUserTOTPReservedCodes(Ctx(), kAnn)->size(), 1u);
    EXPECT_EQ(Users().GetUserTOTPReservedCodes(Ctx(), kBob)->size(), 1u);
    ASSERT_EQ(Msg(Users().DeleteAllUserTOTPReservedCodes(Ctx(), kAnn)), "");
    EXPECT_TRUE(Users().GetUserTOTPReservedCodes(Ctx(), kAnn)->empty());
    // An empty list is an error here, unlike in BulkUpdateUsersLogoutTTL and DeleteUsers, which
    // accept one and succeed without doing anything.
    EXPECT_EQ(Users().InsertUserTOTPReservedCodes(Ctx(), kAnn, {}), ErrNoValuesOrRecords());
  });
}

TEST_F(UserSettingsTest, ReminderSettings) {
  Case("upsert inserts once, then updates", [&] {
    ASSERT_EQ(Msg(Users().UpsertUserNotifySettings(Ctx(), {.UserID = kAnn, .NotifyBeforeDays = 5})), "");
    // The second call carries a time that the first one lacked, so the update branch has to write
    // both columns. The count below shows that it reused the row.
    ASSERT_EQ(Msg(Users().UpsertUserNotifySettings(
                  Ctx(), {.UserID = kAnn, .NotifyBeforeDays = 7, .LastNotifyTime = Now() - 24h})),
              "");
    EXPECT_EQ(Int("SELECT count(*) FROM user_notify WHERE user_id = 102"), 1);
    auto got = Users().GetUserNotifySettings(Ctx(), kAnn);
    ASSERT_TRUE(got) << Msg(ErrOf(got));
    EXPECT_EQ(got->NotifyBeforeDays, 7);
    EXPECT_EQ(got->LastNotifyTime, std::optional<model::Time>(Now() - 24h));
    ASSERT_EQ(Msg(Users().UpdateLastUserNotifyTime(Ctx(), kAnn, Now())), "");
    EXPECT_EQ(Users().GetUserNotifySettings(Ctx(), kAnn)->LastNotifyTime, std::optional<model::Time>(Now()));
    ASSERT_EQ(Msg(Users().DeleteUserNotifySettings(Ctx(), kAnn)), "");
    EXPECT_EQ(ErrOf(Users().GetUserNotifySettings(Ctx(), kAnn)), ErrEntryNotFound());
  });
}

// Two first writes of one user's reminder settings at once: the second waits for the first one
// and, once that commits, updates its row; one row remains, the second's.
TEST_F(UserSettingsTest, ConcurrentFirstReminderSettingsLeaveOneRowHoldingTheLaterOne) {
  // The two values differ, 5 and 9, so that the row left behind tells whose write came last.
  auto raced = WriteWhileAnotherWrites(
      [&](model::DBContext& c) { return Users().UpsertUserNotifySettings(c, {.UserID = kCid, .NotifyBeforeDays = 5}); },
      [&](model::DBContext& c) { return Users().UpsertUserNotifySettings(c, {.UserID = kCid, .NotifyBeforeDays = 9}); });
  // Without this check the test could pass although the writes ran one after the other, which
  // would prove nothing about the waiting.
  EXPECT_TRUE(raced.met) << "the second write did not meet the first";
  EXPECT_FALSE(raced.second) << Msg(raced.second);

  // This runner takes the shared pool and not Ctx(), in order to see what the two writers have
  // committed.
  auto r = pg::Runner(*World::Get().base->DBPool(), Context());
  auto rows = r.Get<std::string>(pg::Statement::Dynamic(
      "SELECT count(*) || ' ' || string_agg(notify_before_days::text, ',') FROM user_notify WHERE user_id = 104"));
  ASSERT_TRUE(rows) << Msg(rows.error());
  // The text is the number of rows followed by their values. One row with 9 reads "1 9"; a second
  // row would show as a count of 2 and a list of both values.
  EXPECT_EQ(*rows, "1 9");
  // The race really commits its row, so it is removed by hand; otherwise later tests on this
  // database would find reminder settings for this user.
  ASSERT_FALSE(r.ExecScript("DELETE FROM user_notify WHERE user_id = 104"));
}

TEST_F(UserSettingsTest, SavedListSettings) {
  Case("stored as JSON with only the members that have entries", [&] {
    model::UserPredefinedAPISetting setting{.UserID = kAnn, .OperationID = "listCameras", .CreateTime = Now()};
    // Only the searches are filled. The sorts and filters stay empty, are left out of the JSON
    // below, and have to come back from the read as empty lists, not as an error.
    setting.Data.Searches = {{"name", "gate"}};
    ASSERT_EQ(Msg(Users().CreatePredefinedAPISetting(Ctx(), setting)), "");
    EXPECT_EQ(Text("SELECT data::text FROM user_predefined_api_settings WHERE user_id = 102"),
              R"({"searches": [{"key": "name", "value": "gate"}]})");
    auto got = Users().GetUserPredefinedAPISettingUserIDAndAPI(Ctx(), kAnn, "listCameras");
    ASSERT_TRUE(got) << Msg(ErrOf(got));
    EXPECT_EQ(got->Data.Searches, (std::vector<model::Param>{{"name", "gate"}}));
    EXPECT_TRUE(got->Data.Sorts.empty());

    // This value replaces the stored data as a whole. It has no searches, so the "gate" entry
    // saved above has to be gone afterwards.
    model::UserPreDefinedAPIData data;
    data.Sorts = {{"name", "asc"}};
    data.Filters = {{"status", "on"}, {"site", "2"}};
    ASSERT_EQ(Msg(Users().UpdatePredefinedAPISettingData(Ctx(), kAnn, "listCameras", data)), "");
    // Updating an operation that has no saved setting succeeds and creates nothing: the list below
    // still has one entry, and the read of "listEvents" finds none.
    ASSERT_EQ(Msg(Users().UpdatePredefinedAPISettingData(Ctx(), kAnn, "listEvents", data)), "");  // no row
    auto list = Users().GetUserPredefinedAPISettingsListByUserID(Ctx(), kAnn);
    ASSERT_TRUE(list) << Msg(ErrOf(list));
    ASSERT_EQ(list->size(), 1u);
    EXPECT_EQ(list->front().Data.Filters, data.Filters);
    EXPECT_EQ(list->front().Data.Sorts, data.Sorts);
    EXPECT_TRUE(list->front().Data.Searches.empty());
    EXPECT_EQ(ErrOf(Users().GetUserPredefinedAPISettingUserIDAndAPI(Ctx(), kAnn, "listEvents")), ErrEntryNotFound());
  });
  Case("a second setting of one operation is refused", [&] {
    model::UserPredefinedAPISetting setting{.UserID = kAnn, .OperationID = "op", .CreateTime = Now()};
    ASSERT_EQ(Msg(Users().CreatePredefinedAPISetting(Ctx(), setting)), "");
    // User and operation are the same as in the first create. Changing a saved setting is the job
    // of the update above, as a create does not overwrite.
    auto err = Users().CreatePredefinedAPISetting(Ctx(), setting);
    EXPECT_EQ(pg::ConstraintName(err), "users_predefined_operation_id_setting_pk") << Msg(err);
  });
}

// The profile's reads in one round trip answer what the six reads one by one answer, for a user
// with every part and for one with none of the optional ones.
TEST_F(UserSettingsTest, ProfilePartsMatchTheReadsOneByOne) {
  // Reads the parts in one call and then one by one in the same context, and compares the two. An
  // ASSERT in here leaves only this lambda, so a failure marks the test as failed but does not
  // stop the case that called it.
  auto same = [&](int64_t user) {
    auto parts = ProfilePQStore(S()).GetUserProfileParts(Ctx(), user);
    ASSERT_TRUE(parts) << Msg(ErrOf(parts));
    auto roles = Roles().GetUserRoles(Ctx(), user);
    auto fields = Users().GetDomainFields(Ctx());
    auto settings = Users().GetUserPredefinedAPISettingsListByUserID(Ctx(), user);
    auto notify = Users().GetUserNotifySettings(Ctx(), user);
    auto totp = Users().GetUserTOTPByUser(Ctx(), user);
    auto limit = Users().GetUserMaxInactiveLogoutTTLMin(Ctx(), user);
    // The reminder settings and the second factor are left out of this check because a user may
    // have neither, and the single reads then return an error. For these two, presence itself is
    // compared further down.
    ASSERT_TRUE(roles && fields && settings && limit);
    // Comparing the lists of IDs also compares their order, so the combined read has to sort as
    // the single reads do.
    auto ids = [](const auto& list) {
      std::vector<int64_t> out;
      for (const auto& x : list) out.push_back(x.ID);
      return out;
    };
    EXPECT_EQ(ids(parts->Roles), ids(*roles));
    EXPECT_EQ(ids(parts->DomainFields), ids(*fields));
    ASSERT_EQ(parts->APISettings.size(), settings->size());
    for (size_t i = 0; i < settings->size(); ++i) {
      EXPECT_EQ(parts->APISettings[i].OperationID, (*settings)[i].OperationID);
      EXPECT_EQ(parts->APISettings[i].Data.Filters, (*settings)[i].Data.Filters);
    }
    ASSERT_EQ(parts->NotifySettings.has_value(), notify.has_value());
    if (notify) EXPECT_EQ(parts->NotifySettings->NotifyBeforeDays, notify->NotifyBeforeDays);
    ASSERT_EQ(parts->TOTP.has_value(), totp.has_value());
    if (totp) {
      EXPECT_EQ(parts->TOTP->Enabled, totp->Enabled);
      // Both secrets are opened before they are compared, which also shows that the one from the
      // combined read can be opened at all.
      EXPECT_EQ(*S().Secrets().Open(parts->TOTP->Secret), *S().Secrets().Open(totp->Secret));
    }
    // `valid` is compared along with `value`, so that a missing limit cannot pass for a limit of
    // 0.
    EXPECT_EQ(parts->MaxInactiveLogoutTTLMin.valid, limit->valid);
    EXPECT_EQ(parts->MaxInactiveLogoutTTLMin.value, limit->value);
  };
  Case("every part present", [&] {
    model::UserTOTP totp{.UserID = kAnn, .Secret = Sealed("JBFHX9CSUMMI2IFV"), .CreateTime = Now()};
    ASSERT_EQ(Msg(Users().CreateUserTOTP(Ctx(), totp)), "");
    ASSERT_EQ(Msg(Users().ActivateTOTPByUser(Ctx(), kAnn)), "");
    ASSERT_EQ(Msg(Users().UpsertUserNotifySettings(Ctx(), {.UserID = kAnn, .NotifyBeforeDays = 5})), "");
    model::UserPredefinedAPISetting setting{.UserID = kAnn, .OperationID = "listCameras", .CreateTime = Now()};
    setting.Data.Filters = {{"status", "on"}};
    ASSERT_EQ(Msg(Users().CreatePredefinedAPISetting(Ctx(), setting)), "");
    // Adds a domain field, so that at least one row is there to be compared. These fields belong
    // to no user, and the single read takes no user id.
    Sql("INSERT INTO domain_fields (name, type, required, description) VALUES ('plate', 'string', false, '')");
    // The limit is set on the user's groups and not on the user, so the 30 expected below shows
    // that the profile takes it from there.
    Sql("UPDATE user_groups SET max_inactive_logout_ttl_min = 30 WHERE id IN "
        "(SELECT user_group_id FROM users_user_groups WHERE user_id = 102)");
    // These direct checks come before the comparison because two empty answers would also be
    // equal. They make sure that the parts are really there.
    auto parts = ProfilePQStore(S()).GetUserProfileParts(Ctx(), kAnn);
    ASSERT_TRUE(parts) << Msg(ErrOf(parts));
    EXPECT_FALSE(parts->Roles.empty()) << "the fixture puts Ann in a group with a role";
    EXPECT_TRUE(parts->TOTP && parts->TOTP->Enabled);
    EXPECT_EQ(parts->MaxInactiveLogoutTTLMin.value, 30);
    same(kAnn);
  });
  Case("no optional part", [&] { same(kBob); });
  Case("a read that fails carries its place", [&] {
    // Renaming the table makes just the read of the reminder settings fail, while the other reads
    // keep their tables.
    Sql("ALTER TABLE user_notify RENAME TO user_notify_away");
    auto parts = ProfilePQStore(S()).GetUserProfileParts(Ctx(), kAnn);
    ASSERT_FALSE(parts);
    // The index tells which read of the batch failed, so it changes when a read is added or moved
    // ahead of this one. 42P01 is PostgreSQL's code for an undefined table.
    EXPECT_EQ(pg::FailedStatementIndex(parts.error()), 3u) << Msg(parts.error());
    EXPECT_EQ(pg::SqlState(parts.error()), "42P01");
  });
  Case("a user that does not exist has none", [&] {
    // A missing user is not an error for the combined read: it succeeds with empty parts. The
    // domain fields are not checked because they do not depend on the user.
    auto parts = ProfilePQStore(S()).GetUserProfileParts(Ctx(), 999);
    ASSERT_TRUE(parts) << Msg(ErrOf(parts));
    EXPECT_TRUE(parts->Roles.empty());
    EXPECT_FALSE(parts->NotifySettings || parts->TOTP || parts->MaxInactiveLogoutTTLMin.valid);
  });
}

TEST_F(UserSettingsTest, SingleColumnUpdates) {
  // `column` is an SQL expression, not just a name. The coalesce to '<null>' tells an empty string
  // that was stored from a NULL, and the times are cast in UTC so that the session's time zone
  // does not matter: 86400 seconds after the epoch is 1970-01-02 00:00:00. The logout limit is
  // also given the id 999, which has to be passed over without an error.
  struct UpdateCase {
    const char* name;
    std::function<Error(UserPQStore&, model::DBContext&, int64_t)> update;
    const char* column;  // read back as text
    const char* want;
    bool deletedToo;  // whether a soft-deleted user is changed as well
  } cases[] = {
      {"locale",
       [](auto& s, auto& c, int64_t id) {
         model::User u;
         u.ID = id;
         u.Locale = "fr";
         return s.UpdateUserLocale(c, u);
       },
       "locale", "fr", false},
      {"name", [](auto& s, auto& c, int64_t id) { return s.UpdateUserName(c, id, "Renamed"); }, "name", "Renamed",
       false},
      {"directory name, empty kept empty", [](auto& s, auto& c, int64_t id) { return s.UpdateUserLdapDN(c, id, ""); },
       "coalesce(ldap_dn, '<null>')", "", false},
      {"phone number, empty kept empty",
       [](auto& s, auto& c, int64_t id) { return s.UpdateUserPhoneNumber(c, id, ""); },
       "coalesce(phone_number, '<null>')", "", false},
      {"blocked", [](auto& s, auto& c, int64_t id) { return s.UpdateUserBlock(c, id, true); }, "is_blocked::text",
       "true", false},
      {"last activity",
       [](auto& s, auto& c, int64_t id) { return s.UpdateUserLastActivity(c, id, model::Time::FromUnixNano(86400LL * 1000000000)); },
       "(last_activity_time AT TIME ZONE 'UTC')::text", "1970-01-02 00:00:00", false},
      {"VMS password change time",
       [](auto& s, auto& c, int64_t id) { return s.UpdateUserZNChangeTime(c, id, model::Time::FromUnixNano(86400LL * 1000000000)); },
       "(zn_change_time AT TIME ZONE 'UTC')::text", "1970-01-02 00:00:00", false},
      {"avatar key", [](auto& s, auto& c, int64_t id) { return s.UpdateUserAvatarKey(c, "avatars/1", id); },
       "avatar_key", "avatars/1", true},
      {"logout limit", [](auto& s, auto& c, int64_t id) { return s.BulkUpdateUsersLogoutTTL(c, {id, 999}, 25); },
       "inactive_logout_ttl_min::text", "25", false},
  };
  // Each update runs for a live user and for a deleted one, while Bob is left out and has to keep
  // his value, which would expose an update that lacks its condition on the id.
  for (const auto& c : cases) {
    Case(c.name, [&] {
      const std::string before = Text(std::string("SELECT ") + c.column + " FROM users WHERE id = 105");
      const std::string other = Text(std::string("SELECT ") + c.column + " FROM users WHERE id = 103");
      ASSERT_EQ(Msg(c.update(Users(), Ctx(), kAnn)), "");
      // The call succeeds for the deleted user even where it changes nothing, so a caller cannot
      // tell from the result whether a row was written.
      ASSERT_EQ(Msg(c.update(Users(), Ctx(), kDel)), "");
      EXPECT_EQ(Text(std::string("SELECT ") + c.column + " FROM users WHERE id = 102"), c.want);
      EXPECT_EQ(Text(std::string("SELECT ") + c.column + " FROM users WHERE id = 105"), c.deletedToo ? c.want : before);
      EXPECT_EQ(Text(std::string("SELECT ") + c.column + " FROM users WHERE id = 103"), other);
    });
  }
  Case("an empty id list runs nothing", [&] { EXPECT_EQ(Msg(Users().BulkUpdateUsersLogoutTTL(Ctx(), {}, 5)), ""); });
}

TEST_F(UserSettingsTest, StoredVMSPasswordsBecomeHashes) {
  Case("users", [&] {
    const std::string sealed = Sealed("vms-secret");
    // All three users get a stored password, but the list below has only Ann and Bob: a deleted
    // user's password is not offered for conversion.
    Sql("UPDATE users SET zn_password = '" + sealed + "' WHERE id IN (102, 103, 105)");
    EXPECT_EQ(IDsOf(S().ListUsersWithPasswords(Ctx())), (std::vector<int64_t>{kAnn, kBob}));
    ASSERT_EQ(Msg(S().UpdateUserToZnPasswordHash(Ctx(), kAnn, "hash-ann")), "");
    ASSERT_EQ(Msg(S().UpdateUserToZnPasswordHash(Ctx(), 999, "hash")), "");
    // One call empties the old password and sets the hash, hence nothing before the bar. That also
    // takes the user off the list, so a conversion that was interrupted can be run again and finds
    // only those who are left.
    EXPECT_EQ(Text("SELECT zn_password || '|' || zn_password_hash FROM users WHERE id = 102"), "|hash-ann");
    EXPECT_EQ(S().ListUsersWithPasswords(Ctx())->size(), 1u);
    EXPECT_EQ(Text("SELECT zn_password FROM users WHERE id = 105"), sealed);
  });
  Case("journal entries of users", [&] {
    // Each entry that has to be left out breaks one condition: 2 is not of type user, 3 is not
    // active, 4 has a NULL password and 5 an empty one. Only 1 and 6 remain.
    Sql("INSERT INTO role_sync_audit (id, domain_id, \"time\", type, \"index\", is_active, user_password) VALUES "
        "(1, 201, now(), 'user', 1, true, 'p1'), (2, 201, now(), 'role', 2, true, 'p2'), "
        "(3, 201, now(), 'user', 3, false, 'p3'), (4, 201, now(), 'user', 4, true, NULL), "
        "(5, 201, now(), 'user', 5, true, ''), (6, 201, now(), 'user', 6, true, 'p6')");
    EXPECT_EQ(IDsOf(S().ListUserRoleSyncAuditsWithPasswords(Ctx())), (std::vector<int64_t>{1, 6}));
    ASSERT_EQ(Msg(S().UpdateUserRoleSyncAuditToZnPasswordHash(Ctx(), 1, "h1")), "");
    // The entry stays active after the conversion; only its password and hash change.
    EXPECT_EQ(Text("SELECT user_password || '|' || zn_password_hash || '|' || is_active FROM role_sync_audit "
                   "WHERE id = 1"),
              "|h1|true");
    ASSERT_EQ(Msg(S().UpdateUserRoleSyncAuditToZnPasswordHash(Ctx(), 6, "h6")), "");
    EXPECT_TRUE(S().ListUserRoleSyncAuditsWithPasswords(Ctx())->empty());
  });
  Case("a failed write names itself", [&] {
    auto err = S().UpdateUserToZnPasswordHash(Ctx(), kAnn, std::string(51, 'h'));  // longer than the column
    EXPECT_TRUE(Msg(err).starts_with("failed update user zn password hash with error: ")) << Msg(err);
  });
  Case("a failed journal write names itself", [&] {
    // The entry is inserted again under the id 1, since the rows of the case before last are not
    // there any more.
    Sql("INSERT INTO role_sync_audit (id, domain_id, \"time\", type, \"index\", is_active, user_password) VALUES "
        "(1, 201, now(), 'user', 1, true, 'p1')");
    auto err = S().UpdateUserRoleSyncAuditToZnPasswordHash(Ctx(), 1, std::string(51, 'h'));
    EXPECT_TRUE(Msg(err).starts_with("failed update audit zn password hash with error: ")) << Msg(err);
  });
}

}  // namespace
}  // namespace zc::store::fixture

namespace zc::store::fixture {
namespace {

using namespace std::chrono_literals;

class UserUpdatesTest : public UserSettingsTest {
 protected:
  // The parentheses make the cast apply to the whole expression; without them, in "name ||
  // surname" it would apply to the last operand alone. A NULL comes back as "<null>", which the
  // tables below rely on. The expression is pasted into the SQL as it is, so it has to be a
  // constant of the test.
  std::string Col(const std::string& expr, int64_t id) {
    return Text("SELECT (" + expr + ")::text FROM users WHERE id = " + std::to_string(id));
  }
};

TEST_F(UserUpdatesTest, UpdateWritesTheGivenFieldsByTheirRules) {
  using P = model::UserUpdateParams;
  // The rules differ by field. Blank text is ignored for the e-mail, locale, directory name and
  // brevik subject, but an empty name or time zone is written. An empty phone number and a 0 for
  // the indices limit or mobile sessions turn into NULL, while a logout limit of 0 is stored as 0.
  struct FieldCase {
    const char* name;
    P params;
    const char* column;
    const char* want;  // "<null>" for NULL
  } cases[] = {
      {"a name, also empty", P{.Name = ""}, "name", ""},
      {"a surname", P{.Surname = "New"}, "surname", "New"},
      {"a middle name", P{.MiddleName = "M"}, "middle_name", "M"},
      {"an e-mail of blanks is left alone", P{.Email = "  "}, "email", "ann@example.com"},
      {"an e-mail is stored untrimmed", P{.Email = " ann2@example.com"}, "email", " ann2@example.com"},
      {"a locale of blanks is left alone", P{.Locale = "\t"}, "locale", "en"},
      {"a locale", P{.Locale = "de"}, "locale", "de"},
      {"a directory name of blanks is left alone", P{.LdapDN = " "}, "coalesce(ldap_dn, '<null>')", "<null>"},
      {"a directory name", P{.LdapDN = "cn=ann"}, "ldap_dn", "cn=ann"},
      {"a brevik subject of blanks is left alone", P{.BrevikSub = " "}, "brevik_sub", "<null>"},
      {"a brevik subject", P{.BrevikSub = "sub-1"}, "brevik_sub", "sub-1"},
      {"an empty phone number writes NULL", P{.PhoneNumber = ""}, "phone_number", "<null>"},
      {"a phone number", P{.PhoneNumber = "+999"}, "phone_number", "+999"},
      {"indices limit 0 writes NULL", P{.IndicesLimit = 0}, "indices_limit", "<null>"},
      {"indices limit", P{.IndicesLimit = 5}, "indices_limit", "5"},
      {"logout limit 0 writes 0", P{.InactiveLogoutTTLMin = 0}, "inactive_logout_ttl_min", "0"},
      {"mobile sessions 0 writes NULL", P{.SessionCountMobile = 0}, "session_count_mobile", "<null>"},
      {"web sessions", P{.SessionCountWeb = 2}, "session_count_web", "2"},
      {"desktop sessions", P{.SessionCountDesktop = 3}, "session_count_desktop", "3"},
      {"directory sign-in", P{.UseLdapAuth = true}, "use_ldap_auth", "true"},
      {"a password of the user's own", P{.UserSpecifiedPassword = true}, "user_specified_password", "true"},
      {"blocked", P{.IsBlock = true}, "is_blocked", "true"},
      {"second factor state", P{.TwoFactorAuthState = true}, "two_factor_auth", "true"},
      {"a time zone, also empty", P{.TimeZone = ""}, "time_zone", ""},
      {"comments", P{.Comments = "note"}, "comments", "note"},
  };
  for (const auto& c : cases) {
    Case(c.name, [&] {
      // The columns get values of their own first, so that a result of NULL or 0 can only come
      // from the update. Had they been empty before, a field that was ignored would look the same
      // as one that was cleared.
      Sql("UPDATE users SET indices_limit = 9, session_count_mobile = 9, phone_number = '+100', "
          "inactive_logout_ttl_min = 9 WHERE id = 102");
      ASSERT_EQ(Msg(Users().UpdateUser(Ctx(), kAnn, c.params)), "");
      EXPECT_EQ(Col(c.column, kAnn), c.want);
    });
  }
  Case("nothing given, or only the unwritten flag: no statement", [&] {
    Sql("UPDATE users SET history_time = NULL WHERE id = 102");
    EXPECT_EQ(Msg(Users().UpdateUser(Ctx(), kAnn, P{})), "");
    // TwoFactorAuth is not the TwoFactorAuthState of the table above: only the latter reaches the
    // two_factor_auth column. An UPDATE with nothing to set is not valid SQL, so with no column to
    // write the call has to return before it sends one.
    EXPECT_EQ(Msg(Users().UpdateUser(Ctx(), kAnn, P{.TwoFactorAuth = true})), "");
    EXPECT_EQ(Col("coalesce(two_factor_auth::text, 'unset')", kAnn), "unset");
  });
  Case("several fields in one statement; a soft-deleted user is left alone", [&] {
    ASSERT_EQ(Msg(Users().UpdateUser(Ctx(), kAnn, P{.Name = "A", .Surname = "B", .Comments = "C"})), "");
    EXPECT_EQ(Col("name || surname || comments", kAnn), "ABC");
    // The call reports success for the deleted user, yet his name stays "Del".
    ASSERT_EQ(Msg(Users().UpdateUser(Ctx(), kDel, P{.Name = "back"})), "");
    EXPECT_EQ(Col("name", kDel), "Del");
  });
  Case("another live user's e-mail is refused, wrapped", [&] {
    auto err = Users().UpdateUser(Ctx(), kAnn, P{.Email = "bob@example.com"});
    EXPECT_TRUE(Msg(err).starts_with("failed update user by params with err: ")) << Msg(err);
    // The added prefix must not hide the cause: callers still have to be able to recognise the
    // unique violation inside the wrapped error.
    EXPECT_TRUE(pg::IsUniqueViolation(err));
  });
}

TEST_F(UserUpdatesTest, WholeRecordsPasswordsAndExternalIds) {
  Case("social ids: absent ones are cleared, live rows only", [&] {
    // Both rows get ids beforehand, so that clearing shows on the live one and its absence on the
    // deleted one.
    Sql("UPDATE users SET vk_id = 'vk' || id, okta_id = 'okta' || id, brevik_sub = 'sub' WHERE id IN (102, 105)");
    model::User u;
    u.ID = kAnn;
    u.GoogleID = model::SqlNull<std::string>("g");
    ASSERT_EQ(Msg(Users().UpdateUserSocialParams(Ctx(), u)), "");
    // A dash stands for NULL. vk_id was cleared, google_id is "g", okta_id was cleared and
    // brevik_sub kept its "sub", which gives "-g-sub": the call leaves the brevik subject alone.
    EXPECT_EQ(Col("coalesce(vk_id, '-') || coalesce(google_id, '-') || coalesce(okta_id, '-') || brevik_sub", kAnn),
              "-g-sub");
    u.ID = kDel;
    ASSERT_EQ(Msg(Users().UpdateUserSocialParams(Ctx(), u)), "");
    EXPECT_EQ(Col("vk_id", kDel), "vk105");
  });
  Case("the whole record, also of a soft-deleted row", [&] {
    // The record is read first and then changed, because the call writes it as a whole. Fields not
    // touched here go back with their old values, as the check of the e-mail at the end shows.
    auto del = *Users().GetUserByIDs(Ctx(), {kBob});
    auto bob = del.front();
    bob.Name = "Robert";
    bob.Comments = model::SqlNull<std::string>("moved");
    // Setting HistoryTime through the record is itself a soft delete: the read by id no longer
    // finds Bob. Clearing it and writing the record again brings him back, which works only
    // because this update does not ask for a live row.
    bob.HistoryTime = Now();
    ASSERT_EQ(Msg(Users().UpdateUserByModel(Ctx(), bob)), "");
    EXPECT_EQ(Col("name || ' ' || comments", kBob), "Robert moved");
    EXPECT_EQ(ErrOf(Users().GetUserByID(Ctx(), kBob)), ErrEntryNotFound());
    bob.HistoryTime.reset();
    bob.Name = "Bob";
    ASSERT_EQ(Msg(Users().UpdateUserByModel(Ctx(), bob)), "");  // the deleted row is written too
    auto back = Users().GetUserByID(Ctx(), kBob);
    ASSERT_TRUE(back) << Msg(ErrOf(back));
    EXPECT_EQ(back->Name, "Bob");
    EXPECT_EQ(back->Email, "bob@example.com");
  });
  Case("a password change writes every password column and restarts the age, deleted rows too", [&] {
    // Pin moves the time that the store works with, not what Now() returns here, so the expected
    // value further down is again Now() + 2h.
    Pin(Now() + 2h);
    const std::string sealed = Sealed("vms-pass");
    for (int64_t id : {kAnn, kDel}) {
      model::User u;
      u.ID = id;
      // The list of old passwords is stored in the order given, "old2" before "old1". The sealed
      // VMS password goes into its column unchanged, and user_specified_password becomes true.
      ASSERT_EQ(Msg(Users().ChangePassword(Ctx(), u, sealed, "hash", "salt", "znhash", {"old2", "old1"})), "");
      EXPECT_EQ(Col("password || '|' || salt || '|' || zn_password_hash || '|' || old_passwords::text || '|' || "
                    "user_specified_password",
                    id),
                "hash|salt|znhash|{old2,old1}|true");
      EXPECT_EQ(Col("zn_password", id), sealed);
      auto changed = R().Get<model::Time>(
          pg::Statement::Dynamic("SELECT zn_change_time FROM users WHERE id = " + std::to_string(id)));
      ASSERT_TRUE(changed);
      EXPECT_EQ(*changed, Now() + 2h);
    }
  });
  Case("a readable VMS password is refused before anything is written", [&] {
    model::User u;
    u.ID = kAnn;
    // The argument has to be sealed already. An error alone would not show when the check was
    // made; the password column, still at the fixture's "h", shows that it came before the write.
    EXPECT_TRUE(Users().ChangePassword(Ctx(), u, "readable", "hash", "salt", "znhash", {}));
    EXPECT_EQ(Col("password", kAnn), "h");
  });
}

TEST_F(UserUpdatesTest, SoftDeleteAndRestore) {
  Case("delete once, restore once", [&] {
    // The clock is pinned to different times for the two rounds of deletes. At one fixed time a
    // second delete that overwrote the first would leave the same value and go unnoticed.
    Pin(Now() + 1h);
    ASSERT_EQ(Msg(Users().DeleteUser(Ctx(), kAnn)), "");
    EXPECT_EQ(ErrOf(Users().GetUserByID(Ctx(), kAnn)), ErrEntryNotFound());
    const std::string first = Col("history_time", kAnn);
    const std::string delFirst = Col("history_time", kDel);
    Pin(Now() + 3h);
    ASSERT_EQ(Msg(Users().DeleteUser(Ctx(), kAnn)), "");
    // Mixes a live user with one already deleted: Bob gets a deletion time, and kDel keeps his
    // older one without making the call fail.
    ASSERT_EQ(Msg(Users().DeleteUsers(Ctx(), {kBob, kDel})), "");
    EXPECT_EQ(Col("history_time", kAnn), first);     // the first deletion time stays
    EXPECT_EQ(Col("history_time", kDel), delFirst);  // and so does an older one
    EXPECT_NE(Col("history_time", kBob), "<null>");
    EXPECT_EQ(Msg(Users().DeleteUsers(Ctx(), {})), "");
    ASSERT_EQ(Msg(Users().UnmarkUserAsDeleted(Ctx(), kAnn)), "");
    EXPECT_EQ(Users().GetUserByID(Ctx(), kAnn)->ID, kAnn);
    ASSERT_EQ(Msg(Users().UnmarkUserAsDeleted(Ctx(), kCid)), "");  // a live user stays as it is
    EXPECT_EQ(Col("coalesce(history_time::text, 'live')", kCid), "live");
    // After the delete and the restore Ann has one live row in user_nodes, so the round trip does
    // not cost her the link.
    EXPECT_EQ(Int("SELECT count(*) FROM user_nodes WHERE user_id = 102 AND history_time IS NULL"), 1);
  });
  Case("a deleted user's phones are registered no more, whichever call deleted him", [&] {
    // Brings all users back to life first, kDel included, so that both delete calls below start
    // from live rows.
    Sql("UPDATE users SET history_time = NULL");
    Sql("INSERT INTO user_device (user_id, device_type, device_token, create_time) VALUES "
        "(" + std::to_string(kAnn) + ", 'ios', 'phone-ann', now()), (" + std::to_string(kBob) + ", 'android', 'phone-bob', now()), "
        "(" + std::to_string(kCid) + ", 'ios', 'phone-cid', now())");
    // Counts the registrations of a token that are still live. Each user has one phone with a
    // token of its own, so the result is 1 or 0.
    auto live = [&](const std::string& token) {
      return Int("SELECT count(*) FROM user_device WHERE device_token = '" + token + "' AND history_time IS NULL");
    };
    ASSERT_EQ(Msg(Users().DeleteUser(Ctx(), kAnn)), "");
    EXPECT_EQ(live("phone-ann"), 0);
    EXPECT_EQ(live("phone-bob"), 1);
    ASSERT_EQ(Msg(Users().DeleteUsers(Ctx(), {kBob, kDel})), "");
    EXPECT_EQ(live("phone-bob"), 0);
    EXPECT_EQ(live("phone-cid"), 1) << "a user who stays keeps his phone";
  });
  Case("a restore onto an e-mail that a live user took meanwhile is refused", [&] {
    // User 104 can take the address because its former holder is deleted, and deleted users do not
    // count for the uniqueness of e-mails. The restore would make two live holders, and the
    // database refuses that.
    Sql("UPDATE users SET email = 'del@example.com' WHERE id = 104");
    EXPECT_TRUE(pg::IsUniqueViolation(Users().UnmarkUserAsDeleted(Ctx(), kDel)));
  });
}

TEST_F(UserUpdatesTest, Sweeps) {
  // Age is measured in whole days, and the limit itself counts as reached. 30 days and 23 hours
  // are 743 hours, that is 30 whole days and less than 31; 744 hours are exactly 31 and trigger
  // the change. With a limit of 0 even an age of zero is enough.
  struct SweepCase {
    const char* name;
    std::chrono::seconds age;  // before now
    int days;
    bool changed;
  } cases[] = {
      {"30 days and 23 hours are 30 whole days", 30 * 24h + 23h, 31, false},
      {"31 days exactly", 31 * 24h, 31, true},
      {"long ago", 400 * 24h, 31, true},
      {"just now", 0s, 0, true},
  };
  for (const auto& c : cases) {
    Case(std::string("blocking: ") + c.name, [&] {
      // Clears the last activity of all users, so that Ann is the only one who can be blocked and
      // the count is exactly 0 or 1.
      Sql("UPDATE users SET is_blocked = false, last_activity_time = NULL");
      ASSERT_EQ(Msg(Users().UpdateUserLastActivity(Ctx(), kAnn, Now() - c.age)), "");
      auto n = Users().CheckAndBlockUsers(Ctx(), Now(), c.days);
      ASSERT_TRUE(n) << Msg(ErrOf(n));
      EXPECT_EQ(*n, c.changed ? 1 : 0);  // users without a last activity are never blocked
      EXPECT_EQ(Col("is_blocked", kAnn), c.changed ? "true" : "false");
    });
    Case(std::string("password age: ") + c.name, [&] {
      // The first statement takes everyone out of the sweep and the second puts back Ann and the
      // deleted user, which is why the count below is 0 or 2.
      Sql("UPDATE users SET user_specified_password = false;"
          "UPDATE users SET user_specified_password = true, zn_change_time = now() WHERE id IN (102, 105)");
      ASSERT_EQ(Msg(Users().UpdateUserZNChangeTime(Ctx(), kAnn, Now() - c.age)), "");
      // The deleted user's time is copied over in SQL because UpdateUserZNChangeTime writes live
      // rows only and would leave him as he is.
      Sql("UPDATE users SET zn_change_time = (SELECT zn_change_time FROM users WHERE id = 102) WHERE id = 105");
      auto n = Users().CheckAndSetPasswordsNeedToChange(Ctx(), Now(), c.days);
      ASSERT_TRUE(n) << Msg(ErrOf(n));
      EXPECT_EQ(*n, c.changed ? 2 : 0);  // the soft-deleted row counts too
      EXPECT_EQ(Col("user_specified_password", kDel), c.changed ? "false" : "true");
    });
  }
  Case("a blocked user is not counted again", [&] {
    // Ninety days are far beyond the limit of 31, so only the flag that is already set keeps Ann
    // out of the count.
    Sql("UPDATE users SET is_blocked = true, last_activity_time = now() - interval '90 days' WHERE id = 102");
    EXPECT_EQ(*Users().CheckAndBlockUsers(Ctx(), Now(), 31), 0);
  });
}

}  // namespace
}  // namespace zc::store::fixture
