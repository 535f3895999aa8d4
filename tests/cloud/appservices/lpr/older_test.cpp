// The older layer's plate-list service: the same operations over the same neighbours with its own
// rules (default isolation, the request's audit record completed but not written, lists never
// marked shared, the name tested before the right), and beside the newer service on one bus each
// user or domain-node event handled once.
#include "fixture.h"

#include "cloud/service/cron/cron.h"
#include "cloud/store/postgres/store.h"

namespace zc::appservices::lpr::testing {
namespace {

struct Audited {
  std::shared_ptr<appcontext::AppContext> ctx;
  std::shared_ptr<model::AuditMessage> msg;
};

// The expiry interval is the step of the job's minute field: one beyond 59 minutes ran once an
// hour whatever it said. Both layers refuse it at their start and name the setting; 59 still runs.
TEST_F(PlatesTest, AnExpiryIntervalBeyondAnHourStopsTheStartAndNamesItsSetting) {
  const size_t jobs = cron_->ScheduledCount();
  for (const int64_t minutes : {int64_t{60}, int64_t{90}, int64_t{1440}}) {
    for (const bool older_layer : {false, true}) {
      SCOPED_TRACE(::testing::Message() << minutes << (older_layer ? " older" : " newer"));
      auto cfg = std::make_shared<cloud::config::Config>(*params.Config);
      cfg->App().DeleteExpiredNumbersIntervalMinutes = minutes;
      auto p = params;
      p.Config = cfg;
      p.OlderLayer = older_layer;
      auto built = AppService::New(std::move(p));
      ASSERT_TRUE(built) << built.error().Message();
      const std::string said = (*built)->Start().Message();
      EXPECT_NE(said.find(older_layer ? "failed start delete expire numbers job with error: "
                                      : "failed run delete expired numbers job: "),
                std::string::npos)
          << said;
      EXPECT_NE(said.find("ZARNEXCLOUD_DELETE_EXPIRED_NUMBERS_INTERVAL_MINUTES must be a number of minutes from 1 "
                          "to 59, is " + std::to_string(minutes)),
                std::string::npos)
          << said;
    }
  }
  EXPECT_EQ(cron_->ScheduledCount(), jobs);
  auto cfg = std::make_shared<cloud::config::Config>(*params.Config);
  cfg->App().DeleteExpiredNumbersIntervalMinutes = 59;
  auto p = params;
  p.Config = cfg;
  p.OlderLayer = true;
  auto built = AppService::New(std::move(p));
  ASSERT_TRUE(built) << built.error().Message();
  EXPECT_FALSE((*built)->Start());
  EXPECT_EQ(cron_->ScheduledCount(), jobs + 1);
}

TEST_F(PlatesTest, TheOlderServiceLeavesTheUserAndNodeEventsToTheNewerOne) {
  ASSERT_EQ(bus->HandlerCount(event::kUserDeleted), 1u);
  const size_t nodeDeleted = bus->HandlerCount(event::kDomainNodeDeleted);
  const size_t nodeMoved = bus->HandlerCount(event::kDomainNodeMoved);
  const size_t jobs = cron_->ScheduledCount();
  ASSERT_TRUE(Older());
  EXPECT_EQ(bus->HandlerCount(event::kUserDeleted), 1u);
  EXPECT_EQ(bus->HandlerCount(event::kDomainNodeDeleted), nodeDeleted);
  EXPECT_EQ(bus->HandlerCount(event::kDomainNodeMoved), nodeMoved);
  EXPECT_EQ(cron_->ScheduledCount(), jobs + 1) << "the older service's expiry job";

  // A deleted user's lists go, announced by one message.
  auto owner = MakeUser("leaving");
  auto [group, path] = Group("1", "gone");
  auto [domain, leaf] = Domain(owner, path, "gone-domain");
  Grant(owner, group, "canBindLPRListToDomainNode");
  auto list = older->CreateLPRList(*Ctx(), owner, {.Name = "Mine"});
  ASSERT_TRUE(list) << list.error().Message();
  ASSERT_FALSE(older->BulkCreateLPRListsBindToDomainNodes(*Ctx(), owner, {list->ID}, {group}));
  queue->Clear();
  event::Service(bus).PublishUserDeleted(*Ctx(), owner.ID);
  bus->Stop();  // runs what is queued
  bus.reset();
  EXPECT_EQ(NeedSync(*queue), (std::vector<std::vector<int64_t>>{{domain.ID}}));
  EXPECT_EQ(Text("SELECT count(*)::text FROM lpr_list_domain_node_bind WHERE lpr_list_id = " +
                 std::to_string(list->ID) + " AND history_time IS NOT NULL"),
            "1")
      << "one closed binding row";
}

TEST_F(PlatesTest, TheOlderServiceAnswersAsTheNewerWithItsOwnRules) {
  auto plain = MakeUser("plain", "");
  auto owner = MakeUser("owner");
  ASSERT_TRUE(Older());

  // A bad name is answered before the missing right; a good one meets the right.
  for (const std::string name : {"", "  \t"}) {
    auto made = older->CreateLPRList(*Ctx(), plain, {.Name = name});
    ASSERT_FALSE(made);
    EXPECT_EQ(KeyOf(made.error()), "error.lpr.list.name.empty");
    auto newer = app->CreateLPRList(*Ctx(), plain, {.Name = name});
    ASSERT_FALSE(newer);
    EXPECT_EQ(KeyOf(newer.error()), "user.has.not.required.global.permission");
  }
  auto refused = older->CreateLPRList(*Ctx(), plain, {.Name = "P"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(KeyOf(refused.error()), "user.has.not.required.global.permission");

  // A bound list is shared for the newer layer only.
  auto [group, path] = Group("1", "gate");
  Grant(owner, group, "canBindLPRListToDomainNode");
  auto list = older->CreateLPRList(*Ctx(), owner, {.Name = "Gate"});
  ASSERT_TRUE(list) << list.error().Message();
  EXPECT_TRUE(app->GetLPRListByID(*Ctx(), list->ID)) << "one store: the newer layer reads it";
  ASSERT_FALSE(older->BulkCreateLPRListsBindToDomainNodes(*Ctx(), owner, {list->ID}, {group}));
  auto olderLists = older->GetLPRLists(*Ctx(), owner, {});
  auto newerLists = app->GetLPRLists(*Ctx(), owner, {});
  ASSERT_TRUE(olderLists && newerLists);
  ASSERT_EQ(olderLists->size(), 1u);
  ASSERT_EQ(newerLists->size(), 1u);
  EXPECT_FALSE(olderLists->front().IsShared);
  EXPECT_TRUE(newerLists->front().IsShared);
  EXPECT_TRUE(olderLists->front().CanEdit);

  // The request's audit record is completed, never written by the service.
  queue->Clear();
  auto added = older->AddNumbersToList(*Ctx(), owner, list->ID, {{.Number = "A123BC"}, {.Number = "B456CD"}});
  ASSERT_TRUE(added) << added.error().Message();
  ASSERT_EQ(added->size(), 2u);
  auto ctx = appcontext::NewAppContext(Context(), log);
  auto msg = model::NewAuditMessage("");
  ctx->AddValueToContext("audit", msg);
  ASSERT_FALSE(older->UpdateLPRNumber(*ctx, owner, (*added)[0].ID, {.Number = std::string("X999XX")}));
  EXPECT_EQ(msg->Parameters.GetFieldAsString("oldNumber"), "A123BC");
  EXPECT_EQ(msg->Parameters.GetFieldAsString("newNumber"), "X999XX");
  EXPECT_EQ(msg->Parameters.GetFieldAsString("listName"), "Gate");
  EXPECT_TRUE(Audits().empty()) << "no audit record of its own";
  EXPECT_FALSE(NeedSync(*queue).empty()) << "the changes are still announced";

  // A move counts the numbers it found; ids that name none are not counted.
  auto dest = older->CreateLPRList(*Ctx(), owner, {.Name = "Dest"});
  ASSERT_TRUE(dest);
  auto moveCtx = appcontext::NewAppContext(Context(), log);
  auto moveMsg = model::NewAuditMessage("");
  moveCtx->AddValueToContext("audit", moveMsg);
  ASSERT_FALSE(older->MoveLPRNumbers(*moveCtx, owner, dest->ID, {(*added)[0].ID, (*added)[1].ID, 987654321}));
  EXPECT_EQ(moveMsg->Parameters.GetFieldAsInt("movedNumbersCount"), 2);
  EXPECT_EQ(moveMsg->Parameters.GetFieldAsString("movedToList"), "Dest");
  auto moved = older->GetNumbersByLPRList(*Ctx(), dest->ID);
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->size(), 2u);

  // Without a record in the context nothing is added and the operation goes on.
  auto bare = appcontext::NewAppContext(Context(), log);
  EXPECT_FALSE(older->UpdateLPRList(*bare, owner, list->ID, {.Description = std::string("d")}));
  EXPECT_TRUE(Audits().empty());
}

}  // namespace
}  // namespace zc::appservices::lpr::testing
