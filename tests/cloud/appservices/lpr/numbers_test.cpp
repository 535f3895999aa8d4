// Plate numbers: the rules of a number, the stored form, the upsert of an existing number, changes,
// deletions and moves with their reference images, and the page of a list's numbers.
#include "fixture.h"

#include <thread>

#include "cloud/store/postgres/store.h"
#include "common/pg/tx.h"
#include "support/system.h"

namespace zc::appservices::lpr::testing {
namespace {

class NumbersTest : public PlatesTest {
 protected:
  void SetUp() override {
    PlatesTest::SetUp();
    owner = MakeUser("numbers");
    auto made = app->CreateLPRList(*Ctx(), owner, {.Name = "N"});
    ASSERT_TRUE(made);
    list = *made;
  }
  std::string Col(const std::string& col, int64_t id) {
    return Text("SELECT COALESCE(" + col + "::text, '<null>') FROM lpr_number WHERE id = " + std::to_string(id));
  }
  model::User owner;
  model::LPRList list;
};

TEST_F(NumbersTest, AddedNumbersFollowTheRulesAndAreStoredInLatinCapitals) {
  std::string cyr26;
  for (int i = 0; i < 26; ++i) cyr26 += "\xd0\x96";  // Ж: two bytes each
  struct Case {
    std::string number;
    std::optional<std::string> comment;
    std::string key;     // "" when accepted
    std::string stored;  // the stored form when accepted
  } cases[] = {
      {std::string(50, 'A'), std::nullopt, "", std::string(50, 'A')},
      {cyr26, std::nullopt, "error.lpr.add.number.params.validate", ""},
      {"", std::nullopt, "error.lpr.add.number.params.validate", ""},
      {"B1", std::string(255, 'c'), "", "B1"},
      {"B2", std::string(256, 'c'), "error.lpr.add.number.params.validate", ""},
      {"*??*", std::nullopt, "error.plate.number.only.wildcards", ""},
      {"a*1?", std::nullopt, "", "A*1?"},
      {"\xd0\xbe\xd1\x80\xd1\x85\xd0\x9a-1 \xd1\x8f", std::nullopt, "", "OPXK-1 \xd0\xaf"},  // орхК-1 я
      {"A\xd0\x96" "1", std::nullopt, "error.plate.number.contains.incorrect.symbols", ""},
      {"A.1", std::nullopt, "error.plate.number.contains.incorrect.symbols", ""},
      {"A/1", std::nullopt, "error.plate.number.contains.incorrect.symbols", ""},
      {"A_1", std::nullopt, "error.plate.number.contains.incorrect.symbols", ""},
      // Control characters: line breaks, a tab, the other C0 ones and DEL.
      {"A\nB", std::nullopt, "error.plate.number.contains.incorrect.symbols", ""},
      {"A\rB", std::nullopt, "error.plate.number.contains.incorrect.symbols", ""},
      {"A\tB", std::nullopt, "error.plate.number.contains.incorrect.symbols", ""},
      {"\tAB", std::nullopt, "error.plate.number.contains.incorrect.symbols", ""},
      {"A\x01" "B", std::nullopt, "error.plate.number.contains.incorrect.symbols", ""},
      {"AB\x1f", std::nullopt, "error.plate.number.contains.incorrect.symbols", ""},
      {"A\x7f" "B", std::nullopt, "error.plate.number.contains.incorrect.symbols", ""},
      // The line breaks beyond ASCII (NEL, the line and paragraph separators) and the other C1 ones.
      {"AB\xc2\x85" "12", std::nullopt, "error.plate.number.contains.incorrect.symbols", ""},
      {"AB\xc2\x9f" "12", std::nullopt, "error.plate.number.contains.incorrect.symbols", ""},
      {"AB\xe2\x80\xa8" "12", std::nullopt, "error.plate.number.contains.incorrect.symbols", ""},
      {"AB\xe2\x80\xa9" "12", std::nullopt, "error.plate.number.contains.incorrect.symbols", ""},
  };
  for (const auto& c : cases) {
    auto added = app->AddNumbersToList(*Ctx(), owner, list.ID, {{.Comment = c.comment, .Number = c.number}});
    if (!c.key.empty()) {
      ASSERT_FALSE(added) << c.number;
      EXPECT_EQ(KeyOf(added.error()), c.key) << c.number;
      continue;
    }
    ASSERT_TRUE(added) << c.number << ": " << added.error().Message();
    ASSERT_EQ(added->size(), 1u);
    EXPECT_EQ(added->front().Number, c.stored);
  }
  // The refused number travels with its error as it was submitted.
  auto bad = app->AddNumbersToList(*Ctx(), owner, list.ID, {{.Number = "x.1"}});
  ASSERT_FALSE(bad);
  auto kind = zc::As<apperror::ValidationError>(bad.error());
  ASSERT_TRUE(kind);
  EXPECT_EQ(kind->App().Values->at("number"), "x.1");
  // A control character is named so that it can be seen.
  auto tab = app->AddNumbersToList(*Ctx(), owner, list.ID, {{.Number = "A\tB"}});
  ASSERT_FALSE(tab);
  auto causes = tab.error().Causes();
  ASSERT_FALSE(causes.empty());
  EXPECT_EQ(causes.front().Message(), "incorrect symbol '\\t' in plate number");
}

TEST_F(NumbersTest, ItemRulesComeFirstAndTheBatchLimitAfterTheAccessCheck) {
  auto stranger = MakeUser("stranger");
  std::vector<AddNumberParams> many(1001, AddNumberParams{.Number = "X1"});
  for (size_t i = 0; i < many.size(); ++i) many[i].Number = "X" + std::to_string(i);
  // A stranger is refused access before the size is looked at; an item error comes before both.
  EXPECT_EQ(KeyOf(app->AddNumbersToList(*Ctx(), stranger, list.ID, many).error()), "error.no.permission.add.numbers");
  auto withBad = many;
  withBad.back().Number = "";
  EXPECT_EQ(KeyOf(app->AddNumbersToList(*Ctx(), stranger, list.ID, withBad).error()),
            "error.lpr.add.number.params.validate");
  EXPECT_EQ(KeyOf(app->AddNumbersToList(*Ctx(), owner, list.ID, many).error()), "error.too.many.numbers.add");
  many.pop_back();
  auto added = app->AddNumbersToList(*Ctx(), owner, list.ID, many);
  ASSERT_TRUE(added) << added.error().Message();
  EXPECT_EQ(added->size(), 1000u);
  EXPECT_EQ(KeyOf(app->AddNumbersToList(*Ctx(), owner, 99999999, {{.Number = "Z"}}).error()), "error.lpr.list.not.found");
  // Fifty bytes as given, fifty-one in capitals ("ȿ" is two bytes, "Ȿ" three).
  EXPECT_EQ(KeyOf(app->AddNumbersToList(*Ctx(), owner, list.ID, {{.Number = std::string(48, 'L') + "\xc8\xbf"}}).error()),
            "error.lpr.add.number.params.validate");
}

TEST_F(NumbersTest, ANumberAddedAgainIsUpdatedInPlaceAndTheFirstOfTwinsWins) {
  const Time expiry = Time::Now() + std::chrono::hours(24);
  auto first = app->AddNumbersToList(*Ctx(), owner, list.ID,
                                     {{.Comment = std::string("first"), .Number = "ab12", .ExpiresAt = expiry},
                                      {.Comment = std::string("second"), .Number = "AB12"}});
  ASSERT_TRUE(first) << first.error().Message();
  ASSERT_EQ(first->size(), 1u);
  const int64_t id = first->front().ID;
  EXPECT_EQ(Col("comment", id), "first");
  EXPECT_NE(Col("expires_at", id), "<null>");
  auto ctx = Ctx();
  auto again = app->AddNumbersToList(*ctx, owner, list.ID, {{.Number = "AB12"}});
  ASSERT_TRUE(again);
  EXPECT_EQ(again->front().ID, id) << "the live row keeps its id";
  EXPECT_EQ(Col("comment", id), "<null>");
  EXPECT_EQ(Col("expires_at", id), "<null>");
  auto audits = Audits();
  ASSERT_FALSE(audits.empty());
  EXPECT_NE(audits.back().find("\"event_type\":\"audit.lpr.list.number.add.success\""), std::string::npos);
  EXPECT_NE(audits.back().find("\"number\":\"AB12\""), std::string::npos) << audits.back();
}

TEST_F(NumbersTest, ChangesOfANumber) {
  auto added = app->AddNumbersToList(*Ctx(), owner, list.ID, {{.Comment = std::string("c"), .Number = "K1"}, {.Number = "K2"}});
  ASSERT_TRUE(added);
  const int64_t k1 = added->at(0).ID;
  EXPECT_EQ(KeyOf(app->UpdateLPRNumber(*Ctx(), owner, k1, {})), "error.bad.request");
  // A comment of spaces clears it; one with spaces around is kept as given.
  ASSERT_FALSE(app->UpdateLPRNumber(*Ctx(), owner, k1, {.Comment = std::string("   ")}));
  EXPECT_EQ(Col("comment", k1), "<null>");
  ASSERT_FALSE(app->UpdateLPRNumber(*Ctx(), owner, k1, {.Comment = std::string(" kept ")}));
  EXPECT_EQ(Col("comment", k1), " kept ");
  ASSERT_FALSE(app->UpdateLPRNumber(*Ctx(), owner, k1, {.Number = std::string(" \xd0\xb0" "77 "), .ExpiresAt = std::string("2099-01-02T03:04:05Z")}));
  EXPECT_EQ(Col("number", k1), "A77");
  EXPECT_NE(Col("expires_at", k1), "<null>");
  ASSERT_FALSE(app->UpdateLPRNumber(*Ctx(), owner, k1, {.ExpiresAt = std::string("")}));
  EXPECT_EQ(Col("expires_at", k1), "<null>");
  // Renaming to a number the list holds is refused as the client's mistake and changes nothing.
  Error twin = app->UpdateLPRNumber(*Ctx(), owner, k1, {.Number = std::string("K2")});
  EXPECT_EQ(KeyOf(twin), "error.lpr.number.already.exists");
  EXPECT_EQ(Col("number", k1), "A77");
  EXPECT_EQ(KeyOf(app->UpdateLPRNumber(*Ctx(), owner, k1, {.Number = std::string("A#1")})),
            "error.plate.number.contains.incorrect.symbols");
  EXPECT_EQ(KeyOf(app->UpdateLPRNumber(*Ctx(), owner, 99999999, {.Comment = std::string("x")})),
            "error.lpr.number.not.found");
  auto stranger = MakeUser("stranger");
  EXPECT_EQ(KeyOf(app->UpdateLPRNumber(*Ctx(), stranger, k1, {.Comment = std::string("x")})),
            "error.permission.denied.edit.lists");
}

// A change of a number keeps the rules of the add: what the add refuses (as trimmed, as the change
// stores it) the change refuses with the same key, and the stored number stays as it was.
TEST_F(NumbersTest, AChangedNumberKeepsTheRulesOfTheAdd) {
  auto added = app->AddNumbersToList(*Ctx(), owner, list.ID, {{.Number = "W1"}});
  ASSERT_TRUE(added);
  const int64_t id = added->front().ID;
  struct Case {
    std::string given;
    std::string key;
  } cases[] = {
      {"*", "error.plate.number.only.wildcards"},
      {" ?*? ", "error.plate.number.only.wildcards"},
      {"", "error.lpr.add.number.params.validate"},
      {"   ", "error.lpr.add.number.params.validate"},
      {"\t\xe3\x80\x80\n", "error.lpr.add.number.params.validate"},  // tab, ideographic space, line feed
      {std::string(51, 'N'), "error.lpr.add.number.params.validate"},
      // Fifty bytes as given, fifty-one in capitals ("ȿ" is two bytes, "Ȿ" three).
      {std::string(48, 'L') + "\xc8\xbf", "error.lpr.add.number.params.validate"},
      {" A#1", "error.plate.number.contains.incorrect.symbols"},
      {"A\rB", "error.plate.number.contains.incorrect.symbols"},
      {" A\nB ", "error.plate.number.contains.incorrect.symbols"},
      {"A\x7f" "B", "error.plate.number.contains.incorrect.symbols"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given);
    const std::string trimmed(services::lpr::TrimSpaceUnicode(c.given));
    auto add = app->AddNumbersToList(*Ctx(), owner, list.ID, {{.Number = trimmed}});
    ASSERT_FALSE(add);
    EXPECT_EQ(KeyOf(add.error()), c.key) << "the add's own rule";
    EXPECT_EQ(KeyOf(app->UpdateLPRNumber(*Ctx(), owner, id, {.Number = c.given})), c.key);
    EXPECT_EQ(Col("number", id), "W1");
  }
  // A change that leaves the number out does not look at it.
  ASSERT_FALSE(app->UpdateLPRNumber(*Ctx(), owner, id, {.Comment = std::string("c")}));
  EXPECT_EQ(Col("number", id), "W1");
}

TEST_F(NumbersTest, DeletedMovedAndExpiredNumbersExpireTheirReferenceImages) {
  auto other = app->CreateLPRList(*Ctx(), owner, {.Name = "Other"});
  ASSERT_TRUE(other);
  auto added = app->AddNumbersToList(*Ctx(), owner, list.ID,
                                     {{.Number = "D1"}, {.Number = "M1"}, {.Number = "M2"}, {.Number = "E1"}, {.Number = "B1"}});
  ASSERT_TRUE(added);
  std::map<std::string, int64_t> ids, files;
  for (const auto& n : *added) {
    ids[n.Number] = n.ID;
    files[n.Number] = FileRecord("plate-" + n.Number + "-" + std::to_string(n.ID));
    Exec("UPDATE lpr_number SET file_info_id = " + std::to_string(files[n.Number]) + " WHERE id = " + std::to_string(n.ID));
  }
  ASSERT_TRUE(app->AddNumbersToList(*Ctx(), owner, other->ID, {{.Comment = std::string("target"), .Number = "M2",
                                                                 .ExpiresAt = Time::Now() + std::chrono::hours(5)}}));
  auto expiry = [&](const std::string& n) {
    return Text("SELECT COALESCE(expire_time::text, '<none>') FROM file_info WHERE id = " + std::to_string(files[n]));
  };

  EXPECT_EQ(KeyOf(app->DeleteLPRNumber(*Ctx(), owner, 99999999)), "entry not found in store");
  ASSERT_FALSE(app->DeleteLPRNumber(*Ctx(), owner, ids["D1"]));
  EXPECT_NE(expiry("D1"), "<none>");
  EXPECT_EQ(expiry("B1"), "<none>");

  ASSERT_FALSE(app->MoveLPRNumbers(*Ctx(), owner, other->ID, {ids["M1"], ids["M2"]}));
  EXPECT_NE(expiry("M1"), "<none>");
  EXPECT_NE(expiry("M2"), "<none>");
  // The moved M2 met a live M2 in the target: one row there, with the moved comment (none) and
  // the target's expiry.
  EXPECT_EQ(Text("SELECT count(*)::text FROM lpr_number WHERE lpr_list_id = " + std::to_string(other->ID) +
                 " AND history_time IS NULL AND number = 'M2'"),
            "1");
  EXPECT_EQ(Text("SELECT (comment IS NULL AND expires_at IS NOT NULL AND file_info_id IS NULL)::text FROM lpr_number "
                 "WHERE lpr_list_id = " + std::to_string(other->ID) + " AND history_time IS NULL AND number = 'M2'"),
            "true");
  EXPECT_EQ(KeyOf(app->MoveLPRNumbers(*Ctx(), owner, 99999999, {ids["B1"]})), "error.not.found.destination.list");
  EXPECT_EQ(KeyOf(app->MoveLPRNumbers(*Ctx(), owner, other->ID, {ids["M1"]})), "error.not.found.source.lists");

  Exec("UPDATE lpr_number SET expires_at = now() - interval '1 second' WHERE id = " + std::to_string(ids["E1"]));
  ASSERT_FALSE(app->DeleteExpiredNumbers(*Ctx()));
  EXPECT_EQ(Col("(history_time IS NOT NULL)", ids["E1"]), "true");
  EXPECT_NE(expiry("E1"), "<none>");
  EXPECT_FALSE(app->DeleteExpiredNumbers(*Ctx())) << "nothing expired is no error";

  ASSERT_FALSE(app->BulkDeleteLPRNumbers(*Ctx(), owner, {ids["B1"]}));
  EXPECT_NE(expiry("B1"), "<none>");
  EXPECT_EQ(KeyOf(app->BulkDeleteLPRNumbers(*Ctx(), owner, {ids["B1"]})), "error.bad.request");
}

TEST_F(NumbersTest, APageOfNumbersWithSearchSortAndTotal) {
  ASSERT_TRUE(app->AddNumbersToList(*Ctx(), owner, list.ID,
                                    {{.Comment = std::string("Red Car"), .Number = "A100"},
                                     {.Comment = std::string("blue"), .Number = "B200"},
                                     {.Number = "C300"},
                                     {.Comment = std::string("\xd0\x9a\xd1\x80\xd0\xb0\xd1\x81\xd0\xbd\xd1\x8b\xd0\xb9"), .Number = "D400"}}));
  // The total counts what the search found, whatever page of it is asked for: the whole list
  // when nothing is searched.
  auto page = [&](std::optional<std::string> search, LprSearchBasicParams p = {}, int64_t total = 4) {
    auto got = app->GetLPRListNumbers(*Ctx(), owner, {.LPRListID = list.ID, .SearchParam = search, .Page = p});
    EXPECT_TRUE(got) << got.error().Message();
    std::vector<std::string> out;
    if (got) {
      EXPECT_EQ(got->second, total) << "the total counts what the search found";
      for (const auto& n : got->first) out.push_back(n.Number);
    }
    return out;
  };
  EXPECT_EQ(page(std::nullopt), (std::vector<std::string>{"A100", "B200", "C300", "D400"}));
  EXPECT_EQ(page(std::string("a1"), {}, 1), (std::vector<std::string>{"A100"})) << "the number's normal form, any case";
  EXPECT_EQ(page(std::string("\xd0\xb0" "1"), {}, 1), (std::vector<std::string>{"A100"})) << "Cyrillic а finds A";
  EXPECT_EQ(page(std::string("RED"), {}, 1), (std::vector<std::string>{"A100"})) << "comments in any case";
  EXPECT_EQ(page(std::string("\xd0\xba\xd1\x80\xd0\xb0\xd1\x81"), {}, 1), (std::vector<std::string>{"D400"}));
  EXPECT_EQ(page(std::string("")).size(), 4u);
  EXPECT_EQ(page(std::nullopt, {.RowName = std::string("number"), .Order = std::string("desc")}),
            (std::vector<std::string>{"D400", "C300", "B200", "A100"}));
  EXPECT_EQ(page(std::nullopt, {.RowName = std::string("number"), .Order = std::string("DESC")}).front(), "A100");
  EXPECT_EQ(page(std::nullopt, {.PageLimit = 2, .PageOffset = 1}), (std::vector<std::string>{"B200", "C300"}));
  EXPECT_FALSE(app->GetLPRListNumbers(*Ctx(), owner, {.LPRListID = list.ID, .SearchParam = std::string("a_")}));

  auto stranger = MakeUser("stranger");
  EXPECT_EQ(KeyOf(app->GetLPRListNumbers(*Ctx(), stranger, {.LPRListID = list.ID}).error()),
            "error.permission.denied.get.lists");
}

// A change of the list held open in a transaction of its own while the service adds to the list or
// deletes it: the service waits for it, and the list never ends deleted with a live number.
TEST_F(NumbersTest, AnAddAndADeletionOfTheListThatMeetRunOneAfterTheOther) {
  struct Case {
    const char* name;
    bool older;
    // The held change: a deletion of the list, or an add of a number as the service writes one.
    const char* held;
    bool heldIsDeletion;
  };
  const char* deletion =
      "UPDATE lpr_number SET history_time = now() WHERE lpr_list_id = {id} AND history_time IS NULL; "
      "UPDATE lpr_list SET history_time = now() WHERE id = {id}";
  const char* add =
      "UPDATE lpr_list SET change_time = change_time WHERE id = {id} AND history_time IS NULL; "
      "INSERT INTO lpr_number (number, lpr_list_id, lpr_list_vms_id, comment, change_time, create_time) "
      "SELECT 'HELD1', id, vms_id, '', now(), now() FROM lpr_list WHERE id = {id}";
  const Case cases[] = {
      {"an add meets a deletion", false, deletion, true},
      {"an older add meets a deletion", true, deletion, true},
      {"a deletion meets an add", false, add, false},
      {"an older deletion meets an add", true, add, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto svc = c.older ? Older() : app;
    auto made = svc->CreateLPRList(*Ctx(), owner, {.Name = std::string("Met ") + c.name});
    ASSERT_TRUE(made) << made.error().Message();
    const std::string id = std::to_string(made->ID);
    ASSERT_TRUE(svc->AddNumbersToList(*Ctx(), owner, made->ID, {{.Number = "FIRST1"}}));

    auto tx = pg::Tx::Begin(S().DBPool(), zc::Context());
    ASSERT_TRUE(tx) << tx.error().Message();
    std::string sql = c.held;
    for (size_t at; (at = sql.find("{id}")) != std::string::npos;) sql.replace(at, 4, id);
    ASSERT_FALSE((*tx)->RunScript(zc::Context(), sql)) << sql;

    Error err;
    std::thread other([&] {
      if (c.heldIsDeletion) {
        auto added = svc->AddNumbersToList(*Ctx(), owner, made->ID, {{.Number = "LATE1"}});
        err = added ? Error() : added.error();
      } else {
        err = svc->DeleteLPRList(*Ctx(), owner, made->ID).second;
      }
    });
    const bool met = zc::testing::Eventually([&] { return Waiting() == 1; });
    EXPECT_FALSE((*tx)->Commit(zc::Context()));
    other.join();
    EXPECT_TRUE(met) << "the service did not wait for the held change";
    if (c.heldIsDeletion) {
      EXPECT_EQ(KeyOf(err), "error.lpr.list.not.found");
      EXPECT_EQ(StatusOf(err), 404);
    } else {
      EXPECT_FALSE(err) << err.Message();
    }
    EXPECT_EQ(Int("SELECT count(*) FROM lpr_number WHERE history_time IS NULL AND lpr_list_id = " + id), 0);
    EXPECT_EQ(Int("SELECT count(*) FROM lpr_list WHERE history_time IS NULL AND id = " + id), 0);
  }
}

// A move of numbers into a list, or a binding of a list to a domain node, while the list is being
// deleted in a transaction of its own (held open until the service waits for it), in both layers:
// the move or binding is refused as one of no list once the deletion commits, and the deleted list
// is left with no live number and no live binding. A deletion that meets a held move deletes the
// numbers moved in.
TEST_F(NumbersTest, AMoveOrABindingThatMeetsADeletionOfItsListLeavesNothingLiveInTheDeletedList) {
  auto [group, path] = Group("1", "met");
  Domain(owner, path, "met-domain");
  Grant(owner, group, "canBindLPRListToDomainNode");
  enum class Op { kMove, kBind, kDeleteMetByMove };
  struct Case {
    const char* name;
    bool older;
    Op op;
    const char* key;  // the refusal of the move or binding
  };
  const Case cases[] = {
      {"a move meets a deletion of its destination", false, Op::kMove, "error.not.found.destination.list"},
      {"an older move meets a deletion of its destination", true, Op::kMove, "error.not.found.destination.list"},
      {"a binding meets a deletion of its list", false, Op::kBind, "error.lpr.list.not.found"},
      {"an older binding meets a deletion of its list", true, Op::kBind, "error.lpr.list.not.found"},
      {"a deletion meets a move into the list", false, Op::kDeleteMetByMove, ""},
      {"an older deletion meets a move into the list", true, Op::kDeleteMetByMove, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto svc = c.older ? Older() : app;
    auto source = svc->CreateLPRList(*Ctx(), owner, {.Name = std::string("From ") + c.name});
    auto target = svc->CreateLPRList(*Ctx(), owner, {.Name = std::string("To ") + c.name});
    ASSERT_TRUE(source && target);
    const std::string from = std::to_string(source->ID), id = std::to_string(target->ID);
    auto added = svc->AddNumbersToList(*Ctx(), owner, source->ID, {{.Number = "MOVED1"}});
    ASSERT_TRUE(added && added->size() == 1);
    const int64_t number = (*added)[0].ID;

    auto tx = pg::Tx::Begin(S().DBPool(), zc::Context());
    ASSERT_TRUE(tx) << tx.error().Message();
    const std::string held =
        c.op == Op::kDeleteMetByMove
            // What a move writes: the destination's row, the number gone from its source and new
            // in the destination.
            ? "UPDATE lpr_list SET change_time = now() WHERE id = " + id + " AND history_time IS NULL; "
              "UPDATE lpr_number SET history_time = now() WHERE id = " + std::to_string(number) + "; "
              "INSERT INTO lpr_number (number, lpr_list_id, lpr_list_vms_id, comment, change_time, create_time) "
              "SELECT 'MOVED1', id, vms_id, '', now(), now() FROM lpr_list WHERE id = " + id
            : "UPDATE lpr_number SET history_time = now() WHERE lpr_list_id = " + id + " AND history_time IS NULL; "
              "UPDATE lpr_list_domain_node_bind SET history_time = now() WHERE lpr_list_id = " + id +
              " AND history_time IS NULL; UPDATE lpr_list SET history_time = now() WHERE id = " + id;
    ASSERT_FALSE((*tx)->RunScript(zc::Context(), held)) << held;

    Error err;
    std::thread other([&] {
      switch (c.op) {
        case Op::kMove: err = svc->MoveLPRNumbers(*Ctx(), owner, target->ID, {number}); break;
        case Op::kBind: err = svc->BulkCreateLPRListsBindToDomainNodes(*Ctx(), owner, {target->ID}, {group}); break;
        case Op::kDeleteMetByMove: err = svc->DeleteLPRList(*Ctx(), owner, target->ID).second; break;
      }
    });
    const bool met = zc::testing::Eventually([&] { return Waiting() == 1; });
    EXPECT_FALSE((*tx)->Commit(zc::Context()));
    other.join();
    EXPECT_TRUE(met) << "the service did not wait for the held change";
    if (*c.key) {
      EXPECT_EQ(KeyOf(err), c.key) << err.Message();
      EXPECT_EQ(StatusOf(err), 404);
      if (c.op == Op::kMove) {
        EXPECT_EQ(Int("SELECT count(*) FROM lpr_number WHERE history_time IS NULL AND lpr_list_id = " + from), 1)
            << "a refused move leaves the number where it was";
      }
    } else {
      EXPECT_FALSE(err) << err.Message();
    }
    EXPECT_EQ(Int("SELECT count(*) FROM lpr_number WHERE history_time IS NULL AND lpr_list_id = " + id), 0);
    EXPECT_EQ(Int("SELECT count(*) FROM lpr_list_domain_node_bind WHERE history_time IS NULL AND lpr_list_id = " + id),
              0);
    EXPECT_EQ(Int("SELECT count(*) FROM lpr_list WHERE history_time IS NULL AND id = " + id), 0);
  }
}

}  // namespace
}  // namespace zc::appservices::lpr::testing
