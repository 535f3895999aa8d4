// Plate lists: the name rules, who may make, change, see and delete them, and what the users of
// shared lists see.
#include "fixture.h"

#include <limits>

#include "cloud/store/postgres/store.h"

namespace zc::appservices::lpr::testing {
namespace {

using services::lpr::CreateLPRListParams;
using services::lpr::UpdateLPRListParams;

TEST_F(PlatesTest, ListNamesAreTrimmedCheckedAndUniquePerOwnerAmongLiveLists) {
  auto owner = MakeUser("owner");
  auto other = MakeUser("other");
  struct Case {
    std::string name;
    std::string key;  // "" when accepted
  } cases[] = {
      {std::string(100, 'n'), ""},
      {std::string(101, 'n'), "error.lpr.list.name.too.long"},
      {std::string(50, '\xd0') + "", "error.lpr.list.name.too.long"},  // placeholder replaced below
      {"   \t ", "error.lpr.list.name.empty"},
      {"\xe3\x80\x80", "error.lpr.list.name.empty"},  // an ideographic space only
  };
  // 100 Cyrillic letters are 200 bytes but 100 characters: allowed; 101 are not.
  std::string cyr100, cyr101;
  for (int i = 0; i < 100; ++i) cyr100 += "\xd0\x96";
  cyr101 = cyr100 + "\xd0\x96";
  cases[2] = {cyr101, "error.lpr.list.name.too.long"};
  for (const auto& c : cases) {
    auto made = app->CreateLPRList(*Ctx(), owner, {.Name = c.name});
    EXPECT_EQ(made ? "" : KeyOf(made.error()), c.key) << c.name;
  }
  ASSERT_TRUE(app->CreateLPRList(*Ctx(), owner, {.Name = cyr100}));

  auto made = app->CreateLPRList(*Ctx(), owner, {.Description = " d ", .Name = "  Gate  "});
  ASSERT_TRUE(made) << made.error().Message();
  EXPECT_EQ(made->Name, "Gate");
  EXPECT_EQ(made->Description, " d ");
  EXPECT_DOUBLE_EQ(made->Score, 0.85);
  EXPECT_GT(made->ID, 0);
  EXPECT_EQ(made->VmsID, "");
  EXPECT_EQ(Text("SELECT score::text FROM lpr_list WHERE id = " + std::to_string(made->ID)), "0.85");
  EXPECT_EQ(Text("SELECT length(vms_id)::text FROM lpr_list WHERE id = " + std::to_string(made->ID)), "36");

  auto again = app->CreateLPRList(*Ctx(), owner, {.Name = "Gate "});
  ASSERT_FALSE(again);
  EXPECT_EQ(KeyOf(again.error()), "error.lpr.list.already.exists");
  EXPECT_TRUE(app->CreateLPRList(*Ctx(), owner, {.Name = "gate"})) << "names differing in case do not collide";
  EXPECT_TRUE(app->CreateLPRList(*Ctx(), other, {.Name = "Gate"})) << "another owner may use the name";

  auto [deleted, err] = app->DeleteLPRList(*Ctx(), owner, made->ID);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(deleted->Name, "Gate");
  EXPECT_TRUE(app->CreateLPRList(*Ctx(), owner, {.Name = "Gate"})) << "a deleted list's name is free again";
}

TEST_F(PlatesTest, RenamingChecksTheOwnersListsWhoeverRenames) {
  auto owner = MakeUser("owner");
  auto manager = MakeUser("manager", "all");
  auto a = app->CreateLPRList(*Ctx(), owner, {.Name = "A"});
  auto b = app->CreateLPRList(*Ctx(), owner, {.Name = "B"});
  ASSERT_TRUE(app->CreateLPRList(*Ctx(), manager, {.Name = "C"}));
  ASSERT_TRUE(a && b);
  // The manager may not give the owner two lists named "A", but may use a name only he has.
  Error err = app->UpdateLPRList(*Ctx(), manager, b->ID, {.Name = std::string("A")});
  EXPECT_EQ(KeyOf(err), "error.lpr.list.already.exists");
  EXPECT_FALSE(app->UpdateLPRList(*Ctx(), manager, b->ID, {.Name = std::string(" C ")}));
  EXPECT_EQ(Text("SELECT name FROM lpr_list WHERE id = " + std::to_string(b->ID)), "C");

  // No field at all still moves the change time.
  auto before = Text("SELECT change_time::text FROM lpr_list WHERE id = " + std::to_string(a->ID));
  EXPECT_FALSE(app->UpdateLPRList(*Ctx(), owner, a->ID, {}));
  EXPECT_NE(Text("SELECT change_time::text FROM lpr_list WHERE id = " + std::to_string(a->ID)), before);

  auto ctx = Ctx();
  EXPECT_FALSE(app->UpdateLPRList(*ctx, owner, a->ID, {.Description = std::string("x"), .Score = 0.5}));
  auto audits = Audits();
  ASSERT_FALSE(audits.empty());
  EXPECT_NE(audits.back().find("\"event_type\":\"audit.lpr.list.update.success\""), std::string::npos) << audits.back();
  EXPECT_NE(audits.back().find("\"oldListName\":\"A\""), std::string::npos) << audits.back();
  EXPECT_NE(audits.back().find("\"updatedListName\":null"), std::string::npos) << audits.back();

  EXPECT_EQ(KeyOf(app->UpdateLPRList(*Ctx(), owner, 999999999, {})), "error.lpr.list.not.found");
}

TEST_F(PlatesTest, RightsDecideWhoChangesListsAndWhatEachUserSees) {
  auto owner = MakeUser("owner");
  auto viewer = MakeUser("viewer");
  auto editor = MakeUser("editor");
  auto plain = MakeUser("plain", "");
  auto manager = MakeUser("manager", "all");
  auto [group, path] = Group("1", "site");
  auto [domain, leaf] = Domain(owner, path, "gate-domain");
  Grant(viewer, group, "canViewLPRList");
  Grant(editor, leaf, "canManageLPRList");

  auto shared = app->CreateLPRList(*Ctx(), owner, {.Name = "Shared"});
  auto own = app->CreateLPRList(*Ctx(), owner, {.Name = "Own"});
  ASSERT_TRUE(shared && own);
  Grant(owner, group, "canBindLPRListToDomainNode");
  ASSERT_FALSE(app->BulkCreateLPRListsBindToDomainNodes(*Ctx(), owner, {shared->ID}, {group}));

  // Without a plate-list permission nothing is changed, but own and shared lists are listed.
  auto refusedCreate = app->CreateLPRList(*Ctx(), plain, {.Name = "P"});
  ASSERT_FALSE(refusedCreate);
  for (Error err : {refusedCreate.error(), app->UpdateLPRList(*Ctx(), plain, shared->ID, {}), app->SyncLPRLists(*Ctx(), plain, domain.ID)}) {
    EXPECT_EQ(KeyOf(err), "user.has.not.required.global.permission");
  }
  Grant(plain, group, "canViewLPRList");
  auto seen = app->GetLPRLists(*Ctx(), plain, {});
  ASSERT_TRUE(seen) << seen.error().Message();
  ASSERT_EQ(seen->size(), 1u);
  EXPECT_EQ(seen->front().List.ID, shared->ID);

  // A viewer of the group sees the list (not editable); the manager of the leaf below the bound
  // group edits it.
  auto v = app->GetLPRLists(*Ctx(), viewer, {});
  ASSERT_TRUE(v);
  ASSERT_EQ(v->size(), 1u);
  EXPECT_FALSE(v->front().CanEdit);
  EXPECT_TRUE(v->front().IsShared);
  EXPECT_EQ(KeyOf(app->UpdateLPRList(*Ctx(), viewer, shared->ID, {.Name = std::string("X")})),
            "error.permission.denied.edit.lists");
  auto e = app->GetLPRLists(*Ctx(), editor, {});
  ASSERT_TRUE(e);
  ASSERT_EQ(e->size(), 1u);
  EXPECT_TRUE(e->front().CanEdit);
  EXPECT_FALSE(app->UpdateLPRList(*Ctx(), editor, shared->ID, {.Description = std::string("by editor")}));
  EXPECT_EQ(KeyOf(app->UpdateLPRList(*Ctx(), editor, own->ID, {})), "error.permission.denied.edit.lists");

  // The owner sees both, by name; the manager sees every live list and may change any.
  auto o = app->GetLPRLists(*Ctx(), owner, {});
  ASSERT_TRUE(o);
  ASSERT_EQ(o->size(), 2u);
  EXPECT_EQ(o->at(0).List.Name, "Own");
  EXPECT_FALSE(o->at(0).IsShared);
  EXPECT_EQ(o->at(1).List.Name, "Shared");
  auto m = app->GetLPRLists(*Ctx(), manager, {.PageLimit = 5000});
  ASSERT_TRUE(m);
  EXPECT_GE(m->size(), 2u);
  for (const auto& l : *m) EXPECT_TRUE(l.CanEdit);
  EXPECT_FALSE(app->UpdateLPRList(*Ctx(), manager, own->ID, {.Description = std::string("by manager")}));

  // The editor of the shared list may not delete the other one; the owner's deletion of the
  // bound list announces its domain after the commit.
  EXPECT_EQ(KeyOf(app->DeleteLPRList(*Ctx(), editor, own->ID).second), "error.permission.denied.edit.lists");
  queue->Clear();
  ASSERT_FALSE(app->DeleteLPRList(*Ctx(), owner, shared->ID).second);
  EXPECT_EQ(NeedSync(*queue), (std::vector<std::vector<int64_t>>{{domain.ID}}));
  queue->Clear();
  ASSERT_FALSE(app->DeleteLPRList(*Ctx(), owner, own->ID).second);
  EXPECT_TRUE(NeedSync(*queue).empty()) << "a list bound nowhere announces nothing";
  EXPECT_EQ(KeyOf(app->DeleteLPRList(*Ctx(), owner, own->ID).second), "error.lpr.list.not.found");
}

TEST_F(PlatesTest, AScoreOutsideZeroToOneIsTheCallersMistakeOnCreateAndChange) {
  auto owner = MakeUser("scorer");
  auto kept = app->CreateLPRList(*Ctx(), owner, {.Name = "Kept", .Score = 0.3});
  ASSERT_TRUE(kept) << kept.error().Message();
  struct Case {
    double score;
    bool accepted;
  } cases[] = {{0, true},     {1, true},      {0.5, true},   {-0.0001, false},
               {1.0001, false}, {-1, false}, {1e308, false}, {std::numeric_limits<double>::quiet_NaN(), false}};
  int n = 0;
  for (const auto& c : cases) {
    const std::string name = "S" + std::to_string(n++);
    const auto lists = Text("SELECT count(*)::text FROM lpr_list");
    auto made = app->CreateLPRList(*Ctx(), owner, {.Name = name, .Score = c.score});
    EXPECT_EQ(bool(made), c.accepted) << c.score;
    Error changed = app->UpdateLPRList(*Ctx(), owner, kept->ID, {.Score = c.score});
    EXPECT_EQ(!changed, c.accepted) << c.score;
    if (c.accepted) continue;
    EXPECT_EQ(KeyOf(made.error()), "error.bad.request") << made.error().Message();
    EXPECT_EQ(KeyOf(changed), "error.bad.request") << changed.Message();
    EXPECT_EQ(StatusOf(changed), 400);
    EXPECT_NE(changed.Message().find("lpr list score must be between 0 and 1"), std::string::npos) << changed.Message();
    EXPECT_EQ(Text("SELECT count(*)::text FROM lpr_list"), lists) << "a refused list is not stored";
  }
  ASSERT_FALSE(app->UpdateLPRList(*Ctx(), owner, kept->ID, {.Score = 0.3}));
  ASSERT_TRUE(app->UpdateLPRList(*Ctx(), owner, kept->ID, {.Description = std::string("lost"), .Score = 7.0}));
  EXPECT_EQ(Text("SELECT score::text || ' ' || description FROM lpr_list WHERE id = " + std::to_string(kept->ID)), "0.3 ")
      << "a refused change leaves the list as it was";
}

TEST_F(PlatesTest, PagesOfListsAreCapped) {
  auto owner = MakeUser("pager");
  for (int i = 0; i < 23; ++i) ASSERT_TRUE(app->CreateLPRList(*Ctx(), owner, {.Name = "L" + std::to_string(100 + i)}));
  struct Case {
    std::optional<int64_t> limit, offset;
    size_t want;
  } cases[] = {{std::nullopt, std::nullopt, 20}, {5000, std::nullopt, 23}, {5, 20, 3}, {std::nullopt, 22, 1}};
  for (const auto& c : cases) {
    auto got = app->GetLPRLists(*Ctx(), owner, {.PageLimit = c.limit, .PageOffset = c.offset});
    ASSERT_TRUE(got);
    EXPECT_EQ(got->size(), c.want);
  }
}

TEST_F(PlatesTest, ADeletedUsersListsGoAndTheirDomainsAreAnnounced) {
  auto owner = MakeUser("leaving");
  auto lonely = MakeUser("lonely");
  auto [group, path] = Group("1", "gone");
  auto [domain, leaf] = Domain(owner, path, "gone-domain");
  Grant(owner, group, "canBindLPRListToDomainNode");
  auto list = app->CreateLPRList(*Ctx(), owner, {.Name = "Mine"});
  ASSERT_TRUE(list);
  ASSERT_FALSE(app->BulkCreateLPRListsBindToDomainNodes(*Ctx(), owner, {list->ID}, {group}));
  ASSERT_TRUE(app->AddNumbersToList(*Ctx(), owner, list->ID, {{.Number = "A123BC"}}));
  queue->Clear();

  event::Service(bus).PublishUserDeleted(*Ctx(), owner.ID);
  event::Service(bus).PublishUserDeleted(*Ctx(), lonely.ID);
  for (int i = 0; i < 200 && NeedSync(*queue).size() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  auto sent = NeedSync(*queue);
  ASSERT_EQ(sent.size(), 2u);
  std::sort(sent.begin(), sent.end());
  EXPECT_EQ(sent, (std::vector<std::vector<int64_t>>{{}, {domain.ID}})) << "a user without lists is announced empty";
  const std::string id = std::to_string(list->ID);
  EXPECT_EQ(Text("SELECT count(*)::text FROM lpr_list WHERE id = " + id + " AND history_time IS NOT NULL"), "1");
  EXPECT_EQ(Text("SELECT count(*)::text FROM lpr_number WHERE lpr_list_id = " + id + " AND history_time IS NULL"), "0");
  EXPECT_EQ(Text("SELECT count(*)::text FROM lpr_list_domain_node_bind WHERE lpr_list_id = " + id +
                 " AND history_time IS NULL"),
            "0");
}

}  // namespace
}  // namespace zc::appservices::lpr::testing
