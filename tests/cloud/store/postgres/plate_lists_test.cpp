// Plate lists, numbers, bindings and the diff windows against the loopback PostgreSQL.
#include <algorithm>
#include <chrono>
#include <functional>
#include <set>

#include <fmt/format.h>

#include "cloud/store/postgres/init.h"
#include "common/pg/errors.h"
#include "media_fixture.h"
#include "support/pgdb.h"

namespace zc::store::fixture {
namespace {

using namespace std::chrono_literals;
using Ids = std::vector<int64_t>;

// Tests of plate lists and the numbers on them, built on MediaTest. Each test makes its rows with
// List, Num and Insert, calls the store through S() and Ctx(), and looks past the store with raw
// SQL through Sql, Int and Text. Pin fixes the time that deletions and updates are stamped with,
// so stamps are compared for equality and not within a range.
class PlateListsTest : public MediaTest {
 protected:
  // Stores a list with one fixed score and change time. The insert fills in l.ID, which the query
  // for vms_id needs, so the order of the two steps matters. The vms_id is read back by SQL
  // because Num copies it into each number of the list. Failures are recorded with EXPECT, as
  // ASSERT cannot be used in a function that returns a value.
  model::LPRList List(const std::string& name, int64_t owner = kAnn) {
    model::LPRList l;
    l.Name = name;
    l.OwnerID = owner;
    l.Score = 0.9;
    l.ChangeTime = t0_;
    auto err = S().InsertLPRList(Ctx(), l);
    EXPECT_FALSE(err) << Msg(err);
    l.VmsID = Text(fmt::format("SELECT vms_id FROM lpr_list WHERE id = {}", l.ID));
    return l;
  }

  // Only builds the record, nothing is stored. One argument sets both the change and the create
  // time, so a test that needs them apart has to set one itself. The expiry time, the image and
  // the number's own VmsID stay unset.
  static model::LPRNumber Num(const model::LPRList& l, std::string text, std::optional<std::string> comment = {},
                              model::Time changed = {}) {
    model::LPRNumber n;
    n.Number = std::move(text);
    n.LPRListID = l.ID;
    n.LPRListVmsID = l.VmsID;
    n.Comment = std::move(comment);
    n.ChangeTime = changed;
    n.CreateTime = changed;
    return n;
  }

  // Inserts the numbers and gives their ids in order.
  Ids Insert(const std::vector<model::LPRNumber>& numbers) {
    // Tests index the ids by the position of the number they passed, so this relies on the store
    // answering in input order. A failed insert gives an empty vector after the failure is
    // recorded, so a test that indexes the ids should check the size first.
    auto got = S().InsertPlateNumbers(Ctx(), numbers);
    EXPECT_TRUE(got) << Msg(ErrOf(got));
    Ids ids;
    if (got) {
      for (const auto& n : *got) ids.push_back(n.ID);
    }
    return ids;
  }

  template <class T>
  static std::set<int64_t> IDsOf(const std::vector<T>& v) {
    // A set makes the comparison blind to order and also to repeats. Where a repeated row would be
    // a failure, a test has to compare sizes or sorted vectors as well.
    std::set<int64_t> out;
    for (const auto& x : v) out.insert(x.ID);
    return out;
  }
  // The failure is recorded before the empty set is returned, so a test that expects an empty set
  // cannot pass on a query that failed.
  static std::set<int64_t> Set(const Result<Ids>& r) {
    EXPECT_TRUE(r) << Msg(ErrOf(r));
    return r ? std::set<int64_t>(r->begin(), r->end()) : std::set<int64_t>();
  }

  // Base of the time arithmetic in the tests. A fixed instant lets a row be put exactly on the
  // edge of a window or one second past it.
  const model::Time t0_ = *model::Time::ParseRFC3339("2026-01-01T00:00:00Z");
};

// Walks through the life of a list: names are unique per owner and only among live lists, so Ann
// and Bob may both have "Cars", and "Old" is free again once its list is deleted.
TEST_F(PlateListsTest, ListNamesRenamesAndDeletion) {
  auto a = List("Cars");
  auto b = List("Vans");
  List("Cars", kBob);
  auto gone = List("Old");
  // The deletion is stamped one hour after t0_, on purpose not the hour used further down, so that
  // the later stamp can be told from this one.
  Pin(t0_ + 1h);
  ASSERT_FALSE(S().MarkLPRListAsDeleted(Ctx(), gone));

  // The store calls run while the array is being initialised, so every answer is in before the
  // loop starts. The rename check takes the list's own id and leaves that list out: "Cars" is free
  // for the list that already has it and taken for the other one.
  struct Row {
    const char* what;
    Result<bool> got;
    bool want;
  } rows[] = {
      {"live name", S().IsLPRListExistByNameAndOwner(Ctx(), "Cars", kAnn), true},
      {"letter case counts", S().IsLPRListExistByNameAndOwner(Ctx(), "cars", kAnn), false},
      {"deleted list", S().IsLPRListExistByNameAndOwner(Ctx(), "Old", kAnn), false},
      {"other owner", S().IsLPRListExistByNameAndOwner(Ctx(), "Vans", kBob), false},
      {"rename to own name", S().CheckIfLPRListWithNameExistForOwner(Ctx(), a.ID, kAnn, "Cars"), false},
      {"rename to a taken name", S().CheckIfLPRListWithNameExistForOwner(Ctx(), b.ID, kAnn, "Cars"), true},
  };
  for (const auto& row : rows) {
    ASSERT_TRUE(row.got) << row.what;
    EXPECT_EQ(*row.got, row.want) << row.what;
  }

  // The two readers treat deletion differently: the active one reports a deleted list as not
  // found, while the read by several ids still returns it.
  EXPECT_EQ(ErrOf(S().GetActiveLPRListByID(Ctx(), gone.ID)), ErrEntryNotFound());
  auto byIDs = S().GetLPRListsByLPRListIDs(Ctx(), {a.ID, gone.ID});
  ASSERT_TRUE(byIDs);
  EXPECT_EQ(IDsOf(*byIDs), (std::set<int64_t>{a.ID, gone.ID}));
  // No ids means no lists here, not an error. GetLPRNumberByIDs, in contrast, refuses an empty
  // list of ids.
  auto none = S().GetLPRListsByLPRListIDs(Ctx(), {});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  // An update writes every field but the deletion time, also on a deleted row.
  gone.Name = "Renamed";
  gone.Score = 0.5;
  ASSERT_FALSE(S().UpdateLPRList(Ctx(), gone));
  // The row is folded into one text so that name, score and deletion mark are checked together. In
  // SQL, NULL joined to a text gives NULL, hence the IS NOT NULL test instead of the time itself.
  EXPECT_EQ(Text(fmt::format("SELECT name || ' ' || score || ' ' || (history_time IS NOT NULL) FROM lpr_list "
                             "WHERE id = {}",
                             gone.ID)),
            "Renamed 0.5 true");
  // The renamed list is still deleted, so its VMS id is missing here, though the update had just
  // written to it.
  auto vms = S().GetLPRListsVMSIDsByUser(Ctx(), kAnn);
  ASSERT_TRUE(vms);
  EXPECT_EQ(std::set<std::string>(vms->begin(), vms->end()), (std::set<std::string>{a.VmsID, b.VmsID}));

  // A user's removal stamps all his lists, those deleted earlier too.
  Pin(t0_ + 2h);
  // The result holds the lists as stamped by this call. The one deleted at t0_ + 1h comes back
  // with t0_ + 2h, and Bob's "Cars" is not among them.
  auto marked = S().MarkUserLPRListsAsDeleted(Ctx(), kAnn);
  ASSERT_TRUE(marked) << Msg(marked.error());
  EXPECT_EQ(IDsOf(*marked), (std::set<int64_t>{a.ID, b.ID, gone.ID}));
  for (const auto& l : *marked) EXPECT_EQ(l.HistoryTime, t0_ + 2h);
  // A user without lists is no error, just an empty answer.
  auto nobody = S().MarkUserLPRListsAsDeleted(Ctx(), kGone);
  ASSERT_TRUE(nobody);
  EXPECT_TRUE(nobody->empty());
}

// A name another request gives one of the owner's lists between the look for it and the write is
// refused as taken: for a new list and for a rename.
TEST_F(PlateListsTest, ANameTakenByAWriteUnderWayIsRefusedAsTaken) {
  // These writes use a context of their own instead of Ctx(). Their rows are therefore read
  // through a separate runner on the pool and deleted by hand at the end of the test.
  auto plain = PlainCtx();
  auto rec = [&](std::string name) {
    return model::LPRList{.OwnerID = kAnn, .Name = std::move(name), .Score = 0.9, .ChangeTime = t0_};
  };
  // This list is stored before any race, so that the second half has a row to rename.
  auto renamed = rec("Raced, first name");
  ASSERT_FALSE(S().InsertLPRList(*plain, renamed));
  auto a = rec("Raced");
  auto b = rec("Raced");
  // The first function is the write under way, the second the one that runs into it. The refusal
  // alone would prove little, since a name that is already stored is refused too, so met is
  // checked as well to show that the two writes did overlap.
  auto made = WriteWhileAnotherWrites([&](model::DBContext& c) { return S().InsertLPRList(c, a); },
                                      [&](model::DBContext& c) { return S().InsertLPRList(c, b); });
  EXPECT_TRUE(made.met) << "the second write did not meet the first";
  EXPECT_EQ(made.second, ErrLPRListAlreadyExists()) << Msg(made.second);
  auto c = rec("Raced again");
  // Changes the record in memory only. The stored row has its first name until the update runs,
  // and still has it afterwards because the update is refused.
  renamed.Name = "Raced again";
  auto moved = WriteWhileAnotherWrites([&](model::DBContext& ctx) { return S().InsertLPRList(ctx, c); },
                                       [&](model::DBContext& ctx) { return S().UpdateLPRList(ctx, renamed); });
  EXPECT_TRUE(moved.met) << "the rename did not meet the write";
  EXPECT_EQ(moved.second, ErrLPRListAlreadyExists()) << Msg(moved.second);
  pg::Runner r(*CasePool(), Context());
  auto left = r.Get<std::string>(pg::Statement::Dynamic(
      "SELECT string_agg(name, ',' ORDER BY id) FROM lpr_list WHERE name LIKE 'Raced%' AND owner_id = 1"));
  ASSERT_TRUE(left) << Msg(left.error());
  // Three names, not four: the comma in "Raced, first name" belongs to the name. One "Raced" and
  // one "Raced again" show that the losing insert left no row, and the first entry shows that the
  // losing rename changed nothing.
  EXPECT_EQ(*left, "Raced, first name,Raced,Raced again");
  ASSERT_TRUE(r.Exec(pg::Statement::Dynamic("DELETE FROM lpr_list WHERE name LIKE 'Raced%' AND owner_id = 1")));
}

// The index came after lists that two writes at once had left with one name: the oldest live one
// keeps it, each later one takes its id after it (cut to the column's 100 characters), or the first
// free "(id-n)" when the owner has a list of that name too; deleted lists and other owners' lists
// keep theirs.
TEST(PlateListSchema, ListsThatShareANameAreToldApartBeforeTheIndex) {
  // Needs a database of its own, because the schema has to be held at an earlier step, filled with
  // rows that the finished schema refuses, and then brought up to date.
  testing::TempDatabase db;
  ASSERT_FALSE(db.URL().empty());
  auto pool = pg::Pool::New(db.URL());
  ASSERT_TRUE(pool) << Msg(pool.error());
  pg::Runner r(**pool, Context());
  // The schema is not yet at the point where names are unique: the rows inserted below include
  // live lists of one owner with the same name, which the index would reject.
  ASSERT_EQ(Msg(MigrateUpTo(*pool, "026_lpr_list_name_unique.sql")), "");
  const log::Logger quiet(log::StandardLogger().GetSink(), log::Level::Panic);
  // Fills the name column to its full 100 characters, so any suffix forces a cut.
  const std::string longName(100, 'x');
  // The ids are given explicitly because the new names are made from them. Lists 10, 11 and 14
  // clash, 12 is deleted and 13 belongs to the other owner. Lists 16 and 17 clash at full length.
  // Lists 20 and 21 clash while 22 and 23 already hold the first two names that 21 would be given,
  // and 24 holds the third, but for the other owner.
  ASSERT_EQ(Msg(r.ExecScript(
                "INSERT INTO users (id, name, password, email, zn_password, locale) VALUES "
                "(1, 'a', 'h', 'a@example.com', '', 'en'), (2, 'b', 'h', 'b@example.com', '', 'en');"
                "INSERT INTO lpr_list (id, owner_id, name, history_time) VALUES "
                "(10, 1, 'Cars', NULL), (11, 1, 'Cars', NULL), (12, 1, 'Cars', now()), (13, 2, 'Cars', NULL), "
                "(14, 1, 'Cars', NULL), (15, 1, 'Vans', NULL), (16, 1, '" + longName + "', NULL), "
                "(17, 1, '" + longName + "', NULL), (20, 1, 'Gate', NULL), (21, 1, 'Gate', NULL), "
                "(22, 1, 'Gate (21)', NULL), (23, 1, 'Gate (21-2)', NULL), (24, 2, 'Gate (21-3)', NULL);")),
            "");
  cloud::config::DbEnv env;
  env.URL = db.URL();
  // Opening the store runs the rest of the migrations, so both the renaming and the new index
  // happen inside this call. The checks below go on using the runner opened before it.
  auto store = InitPostgresStore(env, std::string(64, 'c'), quiet);
  ASSERT_TRUE(store) << Msg(store.error());
  auto got = r.Get<std::string>(
      pg::Statement::Dynamic("SELECT string_agg(id || '=' || name, ',' ORDER BY id) FROM lpr_list WHERE id < 16"));
  ASSERT_TRUE(got) << Msg(got.error());
  // List 10 is the oldest live "Cars" and keeps the name, while 11 and 14 get their own ids after
  // it. List 12 is deleted, 13 has another owner and 15 clashes with nothing, so these three are
  // unchanged.
  EXPECT_EQ(*got, "10=Cars,11=Cars (11),12=Cars,13=Cars,14=Cars (14),15=Vans");
  auto cut = r.Get<std::string>(pg::Statement::Dynamic("SELECT name FROM lpr_list WHERE id = 17"));
  ASSERT_TRUE(cut) << Msg(cut.error());
  // The suffix " (17)" takes 5 characters, so 95 of the 100 are left for the old name. The name is
  // cut and the suffix kept whole, as the suffix is what tells the lists apart.
  EXPECT_EQ(*cut, std::string(95, 'x') + " (17)");
  auto gates = r.Get<std::string>(
      pg::Statement::Dynamic("SELECT string_agg(id || '=' || name, ',' ORDER BY id) FROM lpr_list WHERE id >= 20"));
  ASSERT_TRUE(gates) << Msg(gates.error());
  // For list 21, "Gate (21)" is held by 22 and "Gate (21-2)" by 23, so it gets "Gate (21-3)". List
  // 24 has that very name, but under owner 2, so it does not stand in the way.
  EXPECT_EQ(*gates, "20=Gate,21=Gate (21-3),22=Gate (21),23=Gate (21-2),24=Gate (21-3)");
  // Shows that the index is in force once the names differ. If the insert went through, an empty
  // error is looked at instead, which names no constraint, and the comparison fails.
  auto dup = r.Exec(pg::Statement::Dynamic("INSERT INTO lpr_list (owner_id, name) VALUES (1, 'Vans')"));
  EXPECT_EQ(pg::ConstraintName(dup ? Error() : dup.error()), "lpr_list_name_unique_index");
}

// The lists are made in the order of their names, so the expected pages can be read straight off
// the setup.
TEST_F(PlateListsTest, ListPagesCountLiveNumbersAndNeverShowDeletedLists) {
  auto a = List("A list");
  auto b = List("B list");
  auto c = List("C list", kBob);
  auto d = List("D list", kBob);
  auto gone = List("E list", kBob);
  Insert({Num(a, "A1"), Num(a, "A2"), Num(a, "A3"), Num(c, "C1")});
  // The inner insert runs first and its id is marked deleted at once. List A has then held four
  // numbers, and the size of 3 expected below shows that the deleted one is not counted.
  ASSERT_FALSE(S().MarkLPRNumbersAsDeleted(Ctx(), Insert({Num(a, "A4")})));
  ASSERT_FALSE(S().MarkLPRListAsDeleted(Ctx(), gone));

  // Keeps the order of the page and joins each name with its size, so one comparison covers
  // sorting, paging and counting.
  auto names = [](const Result<std::vector<model::LPRList>>& r) {
    std::vector<std::string> out;
    EXPECT_TRUE(r) << Msg(ErrOf(r));
    if (r) {
      for (const auto& l : *r) out.push_back(fmt::format("{}:{}", l.Name, l.ListSize));
    }
    return out;
  };
  EXPECT_EQ(names(S().GetAllLPRLists(Ctx(), 10, 0)),
            (std::vector<std::string>{"A list:3", "B list:0", "C list:1", "D list:0"}));
  // A limit of 2 after an offset of 1 skips "A list" and stops before "D list".
  EXPECT_EQ(names(S().GetAllLPRLists(Ctx(), 2, 1)), (std::vector<std::string>{"B list:0", "C list:1"}));
  EXPECT_EQ(names(S().GetLPRListsByOwnerOrIDs(Ctx(), kAnn, {}, 10, 0)),
            (std::vector<std::string>{"A list:3", "B list:0"}));
  // The ids add lists of other owners to Ann's own. The deleted list is asked for by id as well
  // and still stays out.
  EXPECT_EQ(names(S().GetLPRListsByOwnerOrIDs(Ctx(), kAnn, {c.ID, gone.ID}, 10, 0)),
            (std::vector<std::string>{"A list:3", "B list:0", "C list:1"}));
  auto size = S().GetLPRListSize(Ctx(), a.ID);
  ASSERT_TRUE(size);
  EXPECT_EQ(*size, 3);
  (void)d;
}

TEST_F(PlateListsTest, NumbersReadByIdTextAndVmsID) {
  auto a = List("A");
  auto b = List("B");
  auto ids = Insert({Num(a, "AB123", "red car"), Num(a, "CD456"), Num(b, "AB123")});
  ASSERT_EQ(ids.size(), 3u);
  // A text the list already holds live fails the whole insert.
  Sql("SAVEPOINT dup");
  EXPECT_FALSE(S().InsertPlateNumbers(Ctx(), {Num(a, "ZZ1"), Num(a, "AB123")}));
  Sql("ROLLBACK TO SAVEPOINT dup");
  EXPECT_EQ(Int("SELECT count(*) FROM lpr_number WHERE number = 'ZZ1'"), 0);

  auto one = S().GetLPRNumberByID(Ctx(), ids[0]);
  ASSERT_TRUE(one) << Msg(one.error());
  EXPECT_EQ(one->Number, "AB123");
  EXPECT_EQ(one->Comment, "red car");
  EXPECT_EQ(one->LPRListVmsID, a.VmsID);
  // Num leaves this field empty, so a value here was given to the number when it was stored. The
  // list's VMS id, on the other hand, is the one the test passed in.
  EXPECT_FALSE(one->VmsID.empty());

  auto byText = S().GetLPRNumberByNumberAndListID(Ctx(), "AB123", b.ID);
  ASSERT_TRUE(byText);
  EXPECT_EQ(byText->ID, ids[2]);
  // Plate texts are matched with their letter case: "ab123" does not find "AB123". The read by
  // several texts simply leaves out the ones it does not find, such as "XX".
  EXPECT_EQ(ErrOf(S().GetLPRNumberByNumberAndListID(Ctx(), "ab123", a.ID)), ErrEntryNotFound());
  auto byTexts = S().GetLPRNumbersByNumbersAndListID(Ctx(), {"AB123", "CD456", "XX"}, a.ID);
  ASSERT_TRUE(byTexts);
  EXPECT_EQ(IDsOf(*byTexts), (std::set<int64_t>{ids[0], ids[1]}));

  // The unknown VMS id is skipped, not reported, so the answer may be shorter than the question.
  auto info = S().GetLPRNumbersInfoByVMSID(Ctx(), {one->VmsID, "unknown"});
  ASSERT_TRUE(info);
  ASSERT_EQ(info->size(), 1u);
  EXPECT_EQ((*info)[0].Comment, "red car");
  auto noInfo = S().GetLPRNumbersInfoByVMSID(Ctx(), {});
  ASSERT_TRUE(noInfo);
  EXPECT_TRUE(noInfo->empty());

  // Three numbers on two lists. The size is not checked here, only which lists are named.
  auto lists = S().GetLPRListsByNumberIDs(Ctx(), ids);
  ASSERT_TRUE(lists);
  EXPECT_EQ(IDsOf(*lists), (std::set<int64_t>{a.ID, b.ID}));
  auto holder = S().GetLPRListByNumberID(Ctx(), ids[2]);
  ASSERT_TRUE(holder);
  EXPECT_EQ(holder->ID, b.ID);

  // After the removal the single reads say not found, even the one that asks for the list, though
  // list B itself is still live. The read by several ids drops the number and returns the other
  // two.
  ASSERT_FALSE(S().MarkLPRNumbersAsDeleted(Ctx(), {ids[2]}));
  EXPECT_EQ(ErrOf(S().GetLPRNumberByID(Ctx(), ids[2])), ErrEntryNotFound());
  EXPECT_EQ(ErrOf(S().GetLPRListByNumberID(Ctx(), ids[2])), ErrEntryNotFound());
  auto some = S().GetLPRNumberByIDs(Ctx(), ids);
  ASSERT_TRUE(some);
  EXPECT_EQ(IDsOf(*some), (std::set<int64_t>{ids[0], ids[1]}));
  EXPECT_EQ(ErrOf(S().GetLPRNumberByIDs(Ctx(), {})), pg::ErrEmptyList());
  auto ofList = S().GetNumbersByLPRList(Ctx(), a.ID);
  ASSERT_TRUE(ofList);
  EXPECT_EQ(ofList->size(), 2u);
}

// The first four numbers are inserted out of alphabetical order, so that sorting by id and sorting
// by number give different results. The second list holds texts with the characters that have a
// meaning in a LIKE pattern.
TEST_F(PlateListsTest, NumberPagesSortAndSearch) {
  auto a = List("A");
  auto w = List("wildcards");
  Insert({Num(a, "B200", "blue van"), Num(a, "A100", "red car"), Num(a, "C300"), Num(a, "D400", "grey")});
  Insert({Num(w, "A_9", "50% off"), Num(w, "AX9", "50 off"), Num(w, "AXX9", "x_y")});
  // Runs one page query and returns only the plate texts in page order. Leaving row or order empty
  // reaches the store as an absent value, which is a case of its own below.
  auto texts = [&](const model::LPRList& l, std::optional<model::LPRFilter> f, std::optional<std::string> row,
                   std::optional<std::string> order, int64_t limit = 10, int64_t offset = 0) {
    auto r = S().GetNumbersByLPRListWithPagination(Ctx(), l.ID, limit, offset, f, std::string("string"), row, order);
    EXPECT_TRUE(r) << Msg(ErrOf(r));
    std::vector<std::string> out;
    if (r) {
      for (const auto& n : *r) out.push_back(n.Number);
    }
    return out;
  };
  using V = std::vector<std::string>;
  using F = model::LPRFilter;
  // Only the exact word "desc" turns the order round. A column that cannot be sorted on falls back
  // to id but keeps the direction: the ids run B200, A100, C300, D400, so "vms_id" with "desc"
  // gives them backwards. In the filter, the upper-case text finds numbers and the lower-case one
  // finds comments. Taken as a pattern, "A_" would also match AX9 and AXX9, and "50%" would also
  // match "50 off".
  struct Row {
    const char* what;
    V got, want;
  } rows[] = {
      {"by number desc", texts(a, {}, "number", "desc"), V{"D400", "C300", "B200", "A100"}},
      {"DESC is not desc", texts(a, {}, "number", "DESC"), V{"A100", "B200", "C300", "D400"}},
      {"no order", texts(a, {}, "number", {}), V{"A100", "B200", "C300", "D400"}},
      {"unknown row sorts by id", texts(a, {}, "vms_id", "desc"), V{"D400", "C300", "A100", "B200"}},
      {"no row sorts by id", texts(a, {}, {}, {}), V{"B200", "A100", "C300", "D400"}},
      {"page", texts(a, {}, "number", "asc", 2, 1), V{"B200", "C300"}},
      {"number part", texts(a, F{"A1", "a1"}, "number", {}), V{"A100"}},
      {"comment part", texts(a, F{"VAN", "van"}, "number", {}), V{"B200"}},
      {"empty texts match all", texts(a, F{"", ""}, "number", {}), V{"A100", "B200", "C300", "D400"}},
      {"underscore is literal", texts(w, F{"A_", "a_"}, "id", {}), V{"A_9"}},
      {"underscore in a comment", texts(w, F{"X_", "x_"}, "id", {}), V{"AXX9"}},
      {"percent is literal", texts(w, F{"50%", "50%"}, "id", {}), V{"A_9"}},
  };
  for (const auto& row : rows) EXPECT_EQ(row.got, row.want) << row.what;
}

// Numbers that tie on the sorted column (one import's comment, expiry and time) come in the order
// of their ids, so that a walk through the pages shows each of them once.
// Names are unique per owner only: lists of many owners that share a name are each shown once
// across the pages, whatever the page's size, the ones of one name in the order of their ids.
TEST_F(PlateListsTest, PagesOfListsThatShareANameShowEachListOnce) {
  // Makes users 1001 to 1030, one owner for each "Gate" list, since a single owner cannot have two
  // live lists of one name.
  Sql("INSERT INTO users (id, name, surname, password, email, zn_password, locale, create_time) "
      "SELECT 1000 + i, 'U', '', 'h', 'u' || i || '@example.com', '', 'en', now() FROM generate_series(1, 30) i");
  std::vector<int64_t> all, gates;
  // Ann's two lists sort before and after the "Gate" lists, so the run of equal names starts at
  // offset 1 and is cut at different places by each page size.
  for (const char* name : {"A list", "Z list"}) all.push_back(List(name).ID);
  for (int i = 1; i <= 30; ++i) {
    gates.push_back(List("Gate", 1000 + i).ID);
    all.push_back(gates.back());
  }
  std::sort(all.begin(), all.end());
  // Both queries have to give the same 32 lists: the first reads all of them, the second reads
  // Ann's two and gets the other 30 through the ids passed in.
  struct Walk {
    const char* what;
    std::function<Result<std::vector<model::LPRList>>(uint64_t, uint64_t)> page;
  } walks[] = {
      {"every list", [&](uint64_t limit, uint64_t offset) { return S().GetAllLPRLists(Ctx(), limit, offset); }},
      {"own and shared lists",
       [&](uint64_t limit, uint64_t offset) { return S().GetLPRListsByOwnerOrIDs(Ctx(), kAnn, gates, limit, offset); }},
  };
  for (const auto& w : walks) {
    // SQL promises no order among rows that tie, and PostgreSQL may choose differently for another
    // limit or offset. Several sizes make it more likely that a missing tie-breaker shows up.
    for (uint64_t limit : {3, 4, 7, 10}) {
      std::vector<int64_t> seen;
      std::vector<std::string> order;
      // The bound goes one page past the end. With 32 lists and pages of 3 the last offset is 33,
      // which has to add nothing.
      for (uint64_t offset = 0; offset < all.size() + limit; offset += limit) {
        auto page = w.page(limit, offset);
        ASSERT_TRUE(page) << Msg(ErrOf(page));
        for (const auto& l : *page) {
          seen.push_back(l.ID);
          order.push_back(fmt::format("{}:{}", l.Name, l.ID));
        }
      }
      // Compared as a sorted vector and not as a set, so a list shown twice fails just like one
      // that was never shown.
      std::vector<int64_t> sorted = seen;
      std::sort(sorted.begin(), sorted.end());
      EXPECT_EQ(sorted, all) << w.what << ", pages of " << limit;
      std::vector<std::string> want = order;
      // Builds the expected order from the rows seen: by name, then by id as a number. Compared as
      // text, an id of 10 would come before 9, so the part after the last colon is converted
      // first.
      std::sort(want.begin(), want.end(), [](const std::string& a, const std::string& b) {
        auto cut = [](const std::string& s) {
          auto at = s.rfind(':');
          return std::pair(s.substr(0, at), std::stoll(s.substr(at + 1)));
        };
        return cut(a) < cut(b);
      });
      EXPECT_EQ(order, want) << w.what << ", pages of " << limit;
    }
  }
}

// Each sortable column is walked in both directions over 120 numbers. The number and id columns
// have no ties and serve as the plain case beside the three that do.
TEST_F(PlateListsTest, PagesOfNumbersThatTieOnTheSortedColumnShowEachNumberOnce) {
  auto l = List("ties");
  std::vector<model::LPRNumber> nums;
  for (int i = 0; i < 120; ++i) {
    // Every third number has no comment, which gives 40 NULLs and 80 equal texts. Every second one
    // has the same expiry time and the rest none, and all share one create time. Ties among NULLs
    // are thus covered as well as ties among values.
    auto n = Num(l, fmt::format("T{:03}", i), i % 3 == 0 ? std::optional<std::string>() : std::string("same"), t0_);
    if (i % 2 == 0) n.ExpiresAt = t0_ + 24h;
    nums.push_back(n);
  }
  Insert(nums);
  for (const char* row : {"comment", "expires_at", "create_time", "number", "id"}) {
    for (const char* order : {"asc", "desc"}) {
      std::vector<std::string> seen;
      // Offsets run from 0 to 126 in steps of 7: seventeen full pages, one page with the last
      // number, and one past the end.
      for (int64_t offset = 0; offset < 130; offset += 7) {
        auto page = S().GetNumbersByLPRListWithPagination(Ctx(), l.ID, 7, offset, {}, std::string("string"),
                                                          std::string(row), std::string(order));
        ASSERT_TRUE(page) << Msg(ErrOf(page));
        for (const auto& n : *page) seen.push_back(n.Number);
      }
      // Both checks are needed. The total alone would miss one number shown twice while another is
      // left out, and the set alone would hide repeats.
      EXPECT_EQ(seen.size(), 120u) << row << " " << order;
      EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()).size(), 120u) << row << " " << order;
    }
  }
}

// A batch that names one text for two lists keeps both: duplicates are dropped per (text, list).
TEST_F(PlateListsTest, UpsertsDeduplicatePerListAndUpdateLiveRows) {
  auto a = List("A");
  auto b = List("B");
  const model::Time t1 = t0_ + 1h, t2 = t0_ + 2h;
  auto first = Num(a, "A123", "first", t1);
  first.ExpiresAt = t1 + 24h;
  // The first and third entries name the same text and list, and the first one wins. The second
  // has the same text on the other list and is kept, hence the two rows counted next.
  ASSERT_FALSE(S().UpsertPlateNumbersWithUpdate(Ctx(), {first, Num(b, "A123", "other list", t1),
                                                        Num(a, "A123", "dropped", t1)}));
  EXPECT_EQ(Int("SELECT count(*) FROM lpr_number WHERE number = 'A123'"), 2);
  auto stored = S().GetLPRNumberByNumberAndListID(Ctx(), "A123", a.ID);
  ASSERT_TRUE(stored) << Msg(stored.error());
  EXPECT_EQ(stored->Comment, "first");
  EXPECT_EQ(stored->ExpiresAt, t1 + 24h);
  auto inB = S().GetLPRNumberByNumberAndListID(Ctx(), "A123", b.ID);
  ASSERT_TRUE(inB);
  EXPECT_EQ(inB->Comment, "other list");

  // The live row is updated in place: comment and change time, not the expiry time.
  auto again = Num(a, "A123", std::nullopt, t2);
  again.ExpiresAt = t2 + 1h;
  ASSERT_FALSE(S().UpsertPlateNumbersWithUpdate(Ctx(), {again}));
  auto updated = S().GetLPRNumberByNumberAndListID(Ctx(), "A123", a.ID);
  ASSERT_TRUE(updated);
  // The number keeps its identity through the update. Its create time stays at t1 too, although
  // the record passed in carried t2.
  EXPECT_EQ(updated->ID, stored->ID);
  EXPECT_EQ(updated->VmsID, stored->VmsID);
  EXPECT_EQ(updated->CreateTime, t1);
  EXPECT_EQ(updated->ChangeTime, t2);
  EXPECT_FALSE(updated->Comment.has_value());
  EXPECT_EQ(updated->ExpiresAt, t1 + 24h);

  // With return the expiry time follows too, and the rows written come back.
  auto ret = S().UpsertPlateNumbersWithUpdateWithReturn(Ctx(), {again, Num(a, "NEW1", "new", t2)});
  ASSERT_TRUE(ret) << Msg(ret.error());
  ASSERT_TRUE(ret->has_value());
  ASSERT_EQ((*ret)->size(), 2u);
  EXPECT_EQ((**ret)[0].ID, stored->ID);
  EXPECT_EQ((**ret)[0].ExpiresAt, t2 + 1h);
  EXPECT_EQ((**ret)[0].CreateTime, t1);
  EXPECT_EQ((**ret)[1].Number, "NEW1");
  EXPECT_EQ((**ret)[1].Comment, "new");

  // A deleted row is no conflict: a new row stands beside it.
  ASSERT_FALSE(S().MarkLPRNumbersAsDeleted(Ctx(), {stored->ID}));
  ASSERT_FALSE(S().UpsertPlateNumbersWithUpdate(Ctx(), {Num(a, "A123", "back", t2)}));
  auto fresh = S().GetLPRNumberByNumberAndListID(Ctx(), "A123", a.ID);
  ASSERT_TRUE(fresh);
  EXPECT_NE(fresh->ID, stored->ID);
  EXPECT_NE(fresh->VmsID, stored->VmsID);

  // The two forms differ on an empty batch: the one with return succeeds with an absent value,
  // while the plain one reports an error.
  auto empty = S().UpsertPlateNumbersWithUpdateWithReturn(Ctx(), {});
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->has_value());
  EXPECT_TRUE(S().UpsertPlateNumbersWithUpdate(Ctx(), {}));
}

// The first call inserts all 2500 numbers and the second finds each of them live, so both paths
// are driven through a large batch. The returned size shows that the rows of every statement are
// gathered into one answer.
TEST_F(PlateListsTest, LargeUpsertSpansSeveralStatements) {
  auto a = List("Big");
  std::vector<model::LPRNumber> batch;
  for (int i = 0; i < 2500; ++i) batch.push_back(Num(a, fmt::format("N{:05}", i), "c", t0_));
  ASSERT_FALSE(S().UpsertPlateNumbersWithUpdate(Ctx(), batch));
  // Text and list stay the same and only the comment changes, so the final count of 'd' tells how
  // many rows the second call reached.
  for (auto& n : batch) n.Comment = "d";
  auto ret = S().UpsertPlateNumbersWithUpdateWithReturn(Ctx(), batch);
  ASSERT_TRUE(ret) << Msg(ret.error());
  ASSERT_TRUE(ret->has_value());
  EXPECT_EQ((*ret)->size(), 2500u);
  EXPECT_EQ(Int(fmt::format("SELECT count(*) FROM lpr_number WHERE lpr_list_id = {} AND comment = 'd'", a.ID)), 2500);
}

TEST_F(PlateListsTest, NumberUpdatesExpiryAndImages) {
  auto a = List("A");
  auto b = List("B");
  auto ids = Insert({Num(a, "X1", {}, t0_), Num(a, "X2", {}, t0_), Num(b, "X3", {}, t0_)});
  const model::Time now = t0_ + 10h;
  Pin(now);
  // The CASE has no ELSE, so the third number gets NULL and never expires. The first expires
  // exactly at the pinned time and the second one second later, which puts the edge between them.
  Sql(fmt::format("UPDATE lpr_number SET expires_at = CASE id WHEN {} THEN '{}'::timestamptz WHEN {} THEN "
                  "'{}'::timestamptz END",
                  ids[0], now.FormatRFC3339(), ids[1], (now + 1s).FormatRFC3339()));
  EXPECT_EQ(Set(S().GetExpiredNumberIDs(Ctx())), (std::set<int64_t>{ids[0]})) << "expiry at now counts";

  auto n = S().GetLPRNumberByID(Ctx(), ids[1]);
  ASSERT_TRUE(n);
  // The record still carries t0_ as its change time, but the row ends up with the pinned time: the
  // store stamps this update itself. An expiry time that was reset is written as none.
  n->Number = "X2B";
  n->Comment = "changed";
  n->ExpiresAt.reset();
  ASSERT_FALSE(S().UpdateLPRNumber(Ctx(), *n));
  auto back = S().GetLPRNumberByID(Ctx(), ids[1]);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Number, "X2B");
  EXPECT_EQ(back->ChangeTime, now);
  EXPECT_FALSE(back->ExpiresAt.has_value());

  // The result says two things: whether the call worked and whether the image was taken. Setting
  // it leaves the change time at t0_, although the clock is pinned ten hours later.
  auto took = S().UpdateLPRNumberFileInfoId(Ctx(), ids[2], 77);
  ASSERT_TRUE(took && *took);
  // A number that has an image keeps it: another set at the same time is told it was not taken.
  auto second = S().UpdateLPRNumberFileInfoId(Ctx(), ids[2], 78);
  ASSERT_TRUE(second);
  EXPECT_FALSE(*second);
  back = S().GetLPRNumberByID(Ctx(), ids[2]);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->FileInfoId, 77);
  EXPECT_EQ(back->ChangeTime, t0_);
  ASSERT_FALSE(S().ResetLPRNumberFileInfoId(Ctx(), ids[2]));
  back = S().GetLPRNumberByID(Ctx(), ids[2]);
  ASSERT_TRUE(back);
  EXPECT_FALSE(back->FileInfoId.has_value());

  // The first call moves the numbers of list A only, so X3 on list B is not counted. The second
  // moves the list rows and leaves their numbers alone. Two different times are used so that
  // neither write can be mistaken for the other.
  ASSERT_FALSE(S().UpdateLPRListsNumbersChangeTime(Ctx(), {a.ID}, now + 1h));
  ASSERT_FALSE(S().UpdateLPRListsChangeTime(Ctx(), {a.ID, b.ID}, now + 2h));
  EXPECT_EQ(Int(fmt::format("SELECT count(*) FROM lpr_number WHERE change_time = '{}'", (now + 1h).FormatRFC3339())),
            2);
  EXPECT_EQ(Int(fmt::format("SELECT count(*) FROM lpr_list WHERE change_time = '{}'", (now + 2h).FormatRFC3339())),
            2);

  // No list ids is accepted here and changes nothing, whereas UpdateLPRListsChangeTime below
  // answers the same input with ErrEmptyList.
  ASSERT_FALSE(S().MarkLPRListNumberAsDeletedByListIDs(Ctx(), {}));
  ASSERT_FALSE(S().MarkLPRListNumberAsDeletedByListIDs(Ctx(), {a.ID}));
  auto left = S().GetNumbersByLPRList(Ctx(), a.ID);
  ASSERT_TRUE(left);
  EXPECT_TRUE(left->empty());
  EXPECT_EQ(S().UpdateLPRListsChangeTime(Ctx(), {}, now), pg::ErrEmptyList());
}

// One list is bound at each level of the tree and one to a deleted node. A node sees the lists
// bound to itself and to the nodes above it.
TEST_F(PlateListsTest, BindingsReachTheNodesBelowALiveNode) {
  auto root = List("root");
  auto group = List("group");
  auto leaf = List("leaf");
  auto dead = List("dead");
  auto binds = [&](std::vector<std::pair<int64_t, int64_t>> pairs) {
    std::vector<model::LPRListDomainNodeBind> out;
    for (auto [list, node] : pairs) out.push_back({.LPRListID = list, .DomainNodeID = node, .CreateTime = t0_});
    return out;
  };
  ASSERT_FALSE(S().BulkBindLPRListToDomainNodes(Ctx(), {}));
  ASSERT_FALSE(S().BulkBindLPRListToDomainNodes(
      Ctx(), binds({{root.ID, kRootNode}, {group.ID, kGroupNode}, {leaf.ID, kNorthNode}, {dead.ID, kOldGroupNode}})));

  // From the north leaf the way up passes the group and the root, so three lists are seen; from
  // the south it passes only the root. The list bound to the deleted group turns up in no row,
  // while the root's binding still reaches the node below that group.
  struct Row {
    const char* what;
    Ids nodes;
    std::set<int64_t> want;
  } rows[] = {
      {"north leaf sees its ancestors", {kNorthNode}, {root.ID, group.ID, leaf.ID}},
      {"group", {kGroupNode}, {root.ID, group.ID}},
      {"south sees the root only", {kSouthNode}, {root.ID}},
      {"below a deleted node only the root reaches", {kClosedNode}, {root.ID}},
      {"two nodes, each list once", {kNorthNode, kSouthNode}, {root.ID, group.ID, leaf.ID}},
      {"no nodes", {}, {}},
  };
  for (const auto& row : rows) EXPECT_EQ(Set(S().GetLPRListIDsBindedToDomainNodes(Ctx(), row.nodes)), row.want)
      << row.what;

  // The direct read does not climb: the root's list, which also reaches the group, is missing. The
  // same holds for the yes-or-no check below, where the leaf's list counts as bound to the north
  // node but not to the group above it.
  EXPECT_EQ(Set(S().GetLPRListIDsDirectlyBindedToDomainNode(Ctx(), kGroupNode)), (std::set<int64_t>{group.ID}));
  EXPECT_EQ(Set(S().GetBindedLPRListIDsByLPRListIDs(Ctx(), {root.ID, leaf.ID, 999})),
            (std::set<int64_t>{root.ID, leaf.ID}));
  auto is = S().IsLPRListBindedToDomainNode(Ctx(), leaf.ID, kNorthNode);
  ASSERT_TRUE(is);
  EXPECT_TRUE(*is);
  is = S().IsLPRListBindedToDomainNode(Ctx(), leaf.ID, kGroupNode);
  ASSERT_TRUE(is);
  EXPECT_FALSE(*is);
  auto got = S().GetBindingsByLPRListIDs(Ctx(), {leaf.ID});
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].DomainNodeID, kNorthNode);
  EXPECT_EQ((*got)[0].CreateTime, t0_);

  // A second live binding of one pair fails the whole insert.
  Sql("SAVEPOINT dup");
  EXPECT_TRUE(S().BulkBindLPRListToDomainNodes(Ctx(), binds({{leaf.ID, kSouthNode}, {leaf.ID, kNorthNode}})));
  Sql("ROLLBACK TO SAVEPOINT dup");
  EXPECT_EQ(Int(fmt::format("SELECT count(*) FROM lpr_list_domain_node_bind WHERE lpr_list_id = {}", leaf.ID)), 1);
}

// Windows keep since < t <= till: a row stamped exactly at till is in this window, not the next.
TEST_F(PlateListsTest, DiffWindowsCloseAtTill) {
  const model::Time since = t0_, till = t0_ + 1h, next = t0_ + 2h;
  auto atSince = List("at since");
  auto inside = List("inside");
  auto atTill = List("at till");
  auto later = List("later");
  // List stamps each list with t0_, so the four are moved here to the places that matter: on the
  // lower edge, just inside, on the upper edge and just past it.
  ASSERT_FALSE(S().UpdateLPRListsChangeTime(Ctx(), {atSince.ID}, since));
  ASSERT_FALSE(S().UpdateLPRListsChangeTime(Ctx(), {inside.ID}, since + 1s));
  ASSERT_FALSE(S().UpdateLPRListsChangeTime(Ctx(), {atTill.ID}, till));
  ASSERT_FALSE(S().UpdateLPRListsChangeTime(Ctx(), {later.ID}, till + 1s));
  // Every query is given all four ids, so a row missing from an answer was left out by the window
  // and not by the choice of lists.
  const Ids all{atSince.ID, inside.ID, atTill.ID, later.ID};
  auto nAtSince = Num(inside, "S1", {}, since), nAtTill = Num(inside, "T1", {}, till),
       nLater = Num(inside, "L1", {}, till + 1s);
  auto numIds = Insert({nAtSince, nAtTill, nLater});

  // Also expects the inner value to be present. For given ids even an answer without rows must not
  // be absent, because the caller can tell the two apart.
  auto lists = [&](model::Time a, model::Time b) {
    auto r = S().GetSharedChangedListsSince(Ctx(), all, a, b);
    EXPECT_TRUE(r && r->has_value());
    return r && r->has_value() ? IDsOf(**r) : std::set<int64_t>{};
  };
  auto numbers = [&](model::Time a, model::Time b) {
    auto r = S().GetSharedChangedNumbersSince(Ctx(), all, a, b);
    EXPECT_TRUE(r && r->has_value());
    return r && r->has_value() ? IDsOf(**r) : std::set<int64_t>{};
  };
  EXPECT_EQ(lists(since, till), (std::set<int64_t>{inside.ID, atTill.ID}));
  EXPECT_EQ(lists(till, next), (std::set<int64_t>{later.ID}));
  // A zero since means no lower edge, so the list stamped at t0_ is included too. The removal
  // queries treat a zero since differently, as the last table shows.
  EXPECT_EQ(lists(model::Time(), till), (std::set<int64_t>{atSince.ID, inside.ID, atTill.ID}));
  EXPECT_EQ(numbers(since, till), (std::set<int64_t>{numIds[1]}));
  EXPECT_EQ(numbers(till, next), (std::set<int64_t>{numIds[2]}));

  // Removals at till: list, numbers and a binding.
  ASSERT_FALSE(S().BulkBindLPRListToDomainNodes(
      Ctx(), {{.LPRListID = atTill.ID, .DomainNodeID = kGroupNode, .CreateTime = t0_}}));
  // Fixes the stamp of the three removals on the upper edge, so they belong to this window and
  // must not appear in the one that starts at till.
  Pin(till);
  ASSERT_FALSE(S().MarkLPRListAsDeleted(Ctx(), atTill));
  ASSERT_FALSE(S().MarkLPRNumbersAsDeleted(Ctx(), {numIds[0]}));
  ASSERT_FALSE(S().DeleteAllLPRListBindingsForLPRListIDs(Ctx(), {atTill.ID}));
  auto removed = S().GetSharedRemovedListsSince(Ctx(), all, since, till);
  ASSERT_TRUE(removed && removed->has_value());
  EXPECT_EQ(IDsOf(**removed), (std::set<int64_t>{atTill.ID}));
  removed = S().GetSharedRemovedListsSince(Ctx(), all, till, next);
  ASSERT_TRUE(removed && removed->has_value());
  EXPECT_TRUE((*removed)->empty()) << "not sent again";
  auto removedNums = S().GetSharedRemovedNumbersSince(Ctx(), all, since, till);
  ASSERT_TRUE(removedNums && removedNums->has_value());
  EXPECT_EQ(IDsOf(**removedNums), (std::set<int64_t>{numIds[0]}));
  // The binding was on the group, but the question is about the north node below it: a binding
  // lost further up counts for the nodes it used to reach.
  EXPECT_EQ(Set(S().GetLPRListIDsUnBindedFromDomainNodesSince(Ctx(), {kNorthNode}, since, till)),
            (std::set<int64_t>{atTill.ID}));
  EXPECT_TRUE(Set(S().GetLPRListIDsUnBindedFromDomainNodesSince(Ctx(), {kNorthNode}, till, next)).empty());
  // Deleting the bindings again moves their time, so the list is reported again then.
  Pin(next);
  ASSERT_FALSE(S().DeleteAllLPRListBindingsForDomainNodeIDs(Ctx(), {kGroupNode}));
  EXPECT_EQ(Set(S().GetLPRListIDsUnBindedFromDomainNodesSince(Ctx(), {kNorthNode}, till, next)),
            (std::set<int64_t>{atTill.ID}));

  // Absent, not empty: no ids, or a server that never synchronised asking for removals.
  struct Absent {
    const char* what;
    bool absent;
  } absents[] = {
      {"changed lists, no ids", !S().GetSharedChangedListsSince(Ctx(), {}, since, till)->has_value()},
      {"changed numbers, no ids", !S().GetSharedChangedNumbersSince(Ctx(), {}, since, till)->has_value()},
      {"removed lists, zero since", !S().GetSharedRemovedListsSince(Ctx(), all, model::Time(), till)->has_value()},
      {"removed numbers, zero since",
       !S().GetSharedRemovedNumbersSince(Ctx(), all, model::Time(), till)->has_value()},
      {"removed lists, no ids", !S().GetSharedRemovedListsSince(Ctx(), {}, since, till)->has_value()},
  };
  for (const auto& a : absents) EXPECT_TRUE(a.absent) << a.what;
}

// A pull of a server reads the numbers changed or removed in its window, not every number of the
// installation, on the plan the prepared statements are run with for any window: each read
// scanned the whole table, however few numbers the window held.
TEST_F(PlateListsTest, APullReadsOnlyTheNumbersItsWindowHolds) {
  auto big = List("big");
  // 20,000 numbers changed long ago, a third of them removed long ago too.
  Sql(fmt::format("INSERT INTO lpr_number (number, lpr_list_id, lpr_list_vms_id, create_time, change_time, history_time) "
                  "SELECT 'OLD' || g, {0}, '{1}', '{2}', '{2}', CASE WHEN g % 3 = 0 THEN '{2}'::timestamptz END "
                  "FROM generate_series(1, 20000) g",
                  big.ID, big.VmsID, t0_.FormatRFC3339()));
  // The window starts a day after the old numbers, so not one of the 20,000 lies in it.
  const model::Time since = t0_ + 24h, till = t0_ + 25h;
  auto fresh = Insert({Num(big, "NEW1", {}, since + 1s), Num(big, "NEW2", {}, since + 2s)});
  ASSERT_EQ(fresh.size(), 2u);
  // NEW2 is changed and also removed within the window. It must then show up only in the read of
  // removals, which leaves NEW1 alone in the read of changes.
  Sql(fmt::format("UPDATE lpr_number SET history_time = '{}' WHERE id = {}", (since + 3s).FormatRFC3339(), fresh[1]));
  // The rows were added in bulk by this transaction, so the planner's statistics are refreshed by
  // hand. Without that it could plan for a much smaller table, where a full scan looks cheap.
  Sql("ANALYZE lpr_number");
  // Makes PostgreSQL plan without looking at the parameter values, so the plan cannot profit from
  // this particular window. LOCAL ends the setting with the transaction.
  Sql("SET LOCAL plan_cache_mode = force_generic_plan");
  // Gives the number of sequential scans and the number of rows read, as two numbers in one text.
  // The view counts the work of the current transaction, which includes the setup, so only the
  // difference between two readings tells anything.
  auto reads = [&] {
    return Text("SELECT seq_scan || ' ' || (seq_tup_read + coalesce(idx_tup_fetch, 0)) FROM pg_stat_xact_user_tables "
                "WHERE relname = 'lpr_number'");
  };
  auto scanned = [](const std::string& r) { return std::stoll(r.substr(0, r.find(' '))); };
  auto rows = [](const std::string& r) { return std::stoll(r.substr(r.find(' ') + 1)); };
  for (bool removed : {false, true}) {
    SCOPED_TRACE(removed ? "removed" : "changed");
    const std::string before = reads();
    auto got = S().GetSharedNumbersSincePage(Ctx(), removed, {big.ID}, since, till, 0, 1000);
    ASSERT_TRUE(got) << Msg(ErrOf(got));
    EXPECT_EQ(IDsOf(*got), (std::set<int64_t>{removed ? fresh[1] : fresh[0]}));
    const std::string after = reads();
    EXPECT_EQ(scanned(after), scanned(before)) << "the numbers were scanned";
    // The window holds two numbers. Both may be fetched by either read, since the one that does
    // not fit can be dropped after it has been fetched.
    EXPECT_LE(rows(after) - rows(before), 2) << before << " -> " << after;
  }
}

// A page of lists counts the numbers of its own lists only: a big list off the page costs it nothing.
TEST_F(PlateListsTest, AListPageReadsOnlyTheNumbersOfItsLists) {
  auto a = List("A list");
  auto b = List("B list");
  auto shared = List("C list", kBob);
  auto big = List("Z big");
  Insert({Num(a, "A1"), Num(a, "A2"), Num(b, "B1"), Num(shared, "C1")});
  // A3 is removed again, so list A counts 2, though its row is still in the table and may be read.
  ASSERT_FALSE(S().MarkLPRNumbersAsDeleted(Ctx(), Insert({Num(a, "A3")})));
  // "Z big" sorts last, so its 20,000 numbers stay off the pages checked in the loop.
  Sql(fmt::format("INSERT INTO lpr_number (number, lpr_list_id, lpr_list_vms_id, create_time, change_time) "
                  "SELECT 'BIG' || g, {0}, '{1}', now(), now() FROM generate_series(1, 20000) g",
                  big.ID, big.VmsID));
  Sql("ANALYZE lpr_number");
  Sql("SET LOCAL plan_cache_mode = force_generic_plan");
  auto reads = [&] {
    return Text("SELECT seq_scan || ' ' || (seq_tup_read + coalesce(idx_tup_fetch, 0)) FROM pg_stat_xact_user_tables "
                "WHERE relname = 'lpr_number'");
  };
  auto scanned = [](const std::string& r) { return std::stoll(r.substr(0, r.find(' '))); };
  auto rows = [](const std::string& r) { return std::stoll(r.substr(r.find(' ') + 1)); };
  // Holds functions and not results: each query has to run between the two readings of the
  // counters, so it must not run while the table is being set up.
  struct Page {
    const char* what;
    std::function<Result<std::vector<model::LPRList>>()> get;
    std::vector<std::string> want;
  } pages[] = {
      {"every list", [&] { return S().GetAllLPRLists(Ctx(), 2, 1); }, {"B list:1", "C list:1"}},
      {"own lists", [&] { return S().GetLPRListsByOwnerOrIDs(Ctx(), kAnn, {}, 2, 0); }, {"A list:2", "B list:1"}},
      {"own and shared lists",
       [&] { return S().GetLPRListsByOwnerOrIDs(Ctx(), kAnn, {shared.ID}, 3, 0); },
       {"A list:2", "B list:1", "C list:1"}},
  };
  for (const auto& page : pages) {
    SCOPED_TRACE(page.what);
    const std::string before = reads();
    auto got = page.get();
    ASSERT_TRUE(got) << Msg(ErrOf(got));
    std::vector<std::string> names;
    for (const auto& l : *got) names.push_back(fmt::format("{}:{}", l.Name, l.ListSize));
    EXPECT_EQ(names, page.want);
    const std::string after = reads();
    EXPECT_EQ(scanned(after), scanned(before)) << "the numbers were scanned";
    // The three small lists have five number rows between them, counting the deleted A3. Reading
    // any part of the big list would soon go past that.
    EXPECT_LE(rows(after) - rows(before), 5) << before << " -> " << after;
  }
  // The big list counts in full on a page that holds it.
  auto last = S().GetLPRListsByOwnerOrIDs(Ctx(), kAnn, {}, 1, 2);
  ASSERT_TRUE(last) << Msg(ErrOf(last));
  ASSERT_EQ(last->size(), 1u);
  EXPECT_EQ((*last)[0].ListSize, 20000u);
}

// An image is found only if the number has one, its file is not deleted, and the number's list is
// bound to a node that reaches the domain.
TEST_F(PlateListsTest, ReferenceImageAsTheDomainSeesIt) {
  auto reach = List("reaches north");
  auto away = List("reaches south only");
  Insert({Num(reach, "IMG1"), Num(away, "IMG2"), Num(reach, "IMG3"), Num(reach, "NOIMG")});
  // IMG1 is the complete case. IMG2 has a live file but its list is bound to the south only, IMG3
  // points to a deleted file, and NOIMG has no file at all.
  Sql(fmt::format(
      "INSERT INTO file_info (id, key, uploaded_size, create_time, history_time) VALUES "
      "(9001, 'key-1', 1, now(), NULL), (9002, 'key-2', 1, now(), NULL), (9003, 'key-3', 1, now(), now());"
      "UPDATE lpr_number SET file_info_id = 9001 WHERE number = 'IMG1';"
      "UPDATE lpr_number SET file_info_id = 9002 WHERE number = 'IMG2';"
      "UPDATE lpr_number SET file_info_id = 9003 WHERE number = 'IMG3';"
      "INSERT INTO lpr_list_domain_node_bind (lpr_list_id, domain_node_id, create_time) VALUES "
      "({}, {}, now()), ({}, {}, now())",
      reach.ID, kGroupNode, away.ID, kSouthNode));
  // IMG1 is found from the north although its list is bound to the group above it. IMG2 is asked
  // for from both sides, so its miss in the north is due to the binding and not to the file.
  // "img1" misses because the letter case counts.
  struct Row {
    int64_t domain;
    const char* number;
    const char* key;  // nullptr: not found
  } rows[] = {{kNorth, "IMG1", "key-1"}, {kNorth, "IMG2", nullptr}, {kSouth, "IMG2", "key-2"},
              {kNorth, "IMG3", nullptr}, {kNorth, "NOIMG", nullptr}, {kNorth, "img1", nullptr}};
  for (const auto& row : rows) {
    auto got = S().GetLPRReferenceImageFileKeyByDomainAndNumber(Ctx(), row.domain, row.number);
    if (row.key == nullptr) {
      EXPECT_EQ(ErrOf(got), ErrEntryNotFound()) << row.number;
    } else {
      ASSERT_TRUE(got) << row.number << ": " << Msg(ErrOf(got));
      EXPECT_EQ(*got, row.key);
    }
  }
}

}  // namespace
}  // namespace zc::store::fixture
