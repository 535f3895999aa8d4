// Sites of managed domains: checks, the group commands the hosting manager reads after each
// change, and the change undone when its command cannot be published.
#include <gtest/gtest.h>

#include <optional>
#include <thread>

#include <fmt/format.h>

#include "cloud/model/audit.h"
#include "cloud/model/appcontext/appcontext.h"
#include "cloud/service/queue/queue.h"
#include "cloud/store/postgres/store.h"
#include "world.h"

namespace zc::service::site::testing {
namespace {

using namespace std::chrono_literals;

TEST(Sites, CreateRenameDeleteAndTheirCommands) {
  World w;
  auto admin = w.MakeUser("admin");
  auto domain = w.Managed(admin, "Shop", "east");
  auto ctx = w.Ctx();
  // No active container yet.
  auto early = w.Sites().CreateSite(*ctx, admin, domain.ID, {.Name = "Shop"});
  ASSERT_FALSE(early);
  EXPECT_EQ(KeyOf(early.error()), "error.not.found.active.containers");
  auto made = w.Sites().CreateContainers(*ctx, admin, {.DomainID = domain.ID, .VideoDevices = {World::Camera("Gate")}});
  ASSERT_TRUE(made) << made.error().Message();
  const auto c = (*made)[0];
  ASSERT_EQ(w.Reply(fmt::format(R"({{"containerId":{},"event":"success"}})", c.ID), c.ID, "active"), "active");

  EXPECT_EQ(KeyOf(w.Sites().CreateSite(*ctx, admin, domain.ID, {.Name = ""}).error()), "error.site.name.required");
  auto site = w.Sites().CreateSite(*ctx, admin, domain.ID, {.Address = "Main st. 1", .Name = "Shop"});
  ASSERT_TRUE(site) << site.error().Message();
  EXPECT_GT(site->ID, 0);
  EXPECT_FALSE(site->Contacts) << "not given stays absent";
  ASSERT_TRUE(w.SiteCommands().Wait(1));
  EXPECT_EQ(w.SiteCommands().Raw()[0],
            fmt::format(R"({{"isWrappedData":true,"requestId":"req-site","payload":{{"command":0,"clusterName":"east",)"
                        R"("vmsNodeName":"{}","siteId":{},"groupName":"Shop","newGroupName":""}}}})",
                        c.VMSNodeName, site->ID));
  EXPECT_EQ(KeyOf(w.Sites().CreateSite(*ctx, admin, domain.ID, {.Name = "shop"}).error()),
            "error.group.with.name.already.exists");

  // A change of letter case alone skips the name check and sends a rename.
  auto audit = model::NewAuditMessage("audit.site.update");
  auto actx = appcontext::NewAppContext(ctx->GetContext().WithValue("audit", audit));
  ASSERT_FALSE(w.Sites().UpdateSite(*actx, admin, site->ID, {.Name = "SHOP"}));
  ASSERT_TRUE(w.SiteCommands().Wait(2));
  EXPECT_EQ(w.SiteCommands().Raw()[1],
            fmt::format(R"({{"isWrappedData":true,"requestId":"req-site","payload":{{"command":1,"clusterName":"east",)"
                        R"("vmsNodeName":"{}","siteId":0,"groupName":"Shop","newGroupName":"SHOP"}}}})",
                        c.VMSNodeName));
  EXPECT_EQ(audit->Parameters.GetFieldAsString("site name"), "SHOP");
  EXPECT_EQ(audit->PreviousParameters.GetFieldAsString("site name"), "Shop");
  EXPECT_EQ(audit->PreviousParameters.GetFieldAsString("address"), "Main st. 1");
  // Only the address: stored, nothing sent.
  ASSERT_FALSE(w.Sites().UpdateSite(*ctx, admin, site->ID, {.Address = "Main st. 2"}));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(w.SiteCommands().Count(), 2u);
  auto listed = w.Sites().ListSites(*ctx, admin, domain.ID);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].Name, "SHOP");
  EXPECT_EQ((*listed)[0].Address.value_or(""), "Main st. 2");

  // Rights: "viewSites" lists only; "deleteSites" alone lists and deletes.
  auto viewer = w.Holder(domain.ID, {"viewSites"});
  EXPECT_TRUE(w.Sites().ListSites(*ctx, viewer, domain.ID));
  EXPECT_EQ(KeyOf(w.Sites().UpdateSite(*ctx, viewer, site->ID, {.Name = "X"})), "error.user.has.not.required.permission.in.domain");
  EXPECT_EQ(KeyOf(w.Sites().DeleteSite(*ctx, viewer, site->ID)), "error.user.has.not.required.permission.in.domain");
  auto remover = w.Holder(domain.ID, {"deleteSites"});
  ASSERT_FALSE(w.Sites().DeleteSite(*ctx, remover, site->ID));
  ASSERT_TRUE(w.SiteCommands().Wait(3));
  EXPECT_EQ(w.SiteCommands().Raw()[2],
            fmt::format(R"({{"isWrappedData":true,"requestId":"req-site","payload":{{"command":2,"clusterName":"east",)"
                        R"("vmsNodeName":"{}","siteId":0,"groupName":"SHOP","newGroupName":""}}}})",
                        c.VMSNodeName));
  EXPECT_TRUE(w.Sites().ListSites(*ctx, admin, domain.ID)->empty());
  EXPECT_EQ(w.Sites().DeleteSite(*ctx, admin, site->ID).Message(), "entry not found in store");
  // The name is free again, and a user's count of sites.
  auto again = w.Sites().CreateSite(*ctx, admin, domain.ID, {.Name = "shop"});
  ASSERT_TRUE(again) << again.error().Message();
  auto counts = w.Sites().GetSitesCountAffectedByUser(*ctx, admin);
  ASSERT_TRUE(counts) << counts.error().Message();
  ASSERT_EQ(counts->size(), 1u);
  EXPECT_EQ((*counts)[0].SitesCount, 1);
  EXPECT_TRUE(w.Sites().GetSitesCountAffectedByUser(*ctx, w.MakeUser("nobody"))->empty());

  // Without the queue: a new site is removed again, a deleted one comes back with its values.
  auto restore = w.SC().ReplaceQueueService(nullptr);
  auto lost = w.Sites().CreateSite(*ctx, admin, domain.ID, {.Name = "Yard"});
  ASSERT_FALSE(lost);
  EXPECT_EQ(w.Int(fmt::format("SELECT count(*) FROM site WHERE domain_id = {} AND name = 'Yard'", domain.ID)), 0);
  ASSERT_TRUE(w.Sites().DeleteSite(*ctx, admin, again->ID));
  EXPECT_EQ(w.Sites().ListSites(*ctx, admin, domain.ID)->size(), 1u);
  restore();

  // A domain of another type.
  w.Exec(fmt::format("UPDATE domain SET type = 'vms/on-site' WHERE id = {}", domain.ID));
  EXPECT_EQ(KeyOf(w.Sites().CreateSite(*ctx, admin, domain.ID, {.Name = "Z"}).error()), "error.wrong.domain.type");
}

// A change cannot take a site's name away: refused as a nameless site is on creation, before
// anything is written or sent, so the site keeps the name its group on the hosted VMS has.
TEST(Sites, AChangeKeepsAName) {
  World w;
  auto admin = w.MakeUser("admin");
  auto domain = w.Managed(admin, "Shop", "east");
  auto ctx = w.Ctx();
  auto made = w.Sites().CreateContainers(*ctx, admin, {.DomainID = domain.ID, .VideoDevices = {World::Camera("Gate")}});
  ASSERT_TRUE(made) << made.error().Message();
  const auto c = (*made)[0];
  ASSERT_EQ(w.Reply(fmt::format(R"({{"containerId":{},"event":"success"}})", c.ID), c.ID, "active"), "active");
  auto shop = w.Sites().CreateSite(*ctx, admin, domain.ID, {.Name = "Shop"});
  auto yard = w.Sites().CreateSite(*ctx, admin, domain.ID, {.Name = "Yard"});
  ASSERT_TRUE(shop && yard);
  ASSERT_TRUE(w.SiteCommands().Wait(2));
  for (const auto* site : {&*shop, &*yard}) {
    SCOPED_TRACE(site->Name);
    EXPECT_EQ(KeyOf(w.Sites().UpdateSite(*ctx, admin, site->ID, {.Address = "Main st. 3", .Name = ""})),
              "error.site.name.required");
    EXPECT_EQ(w.Text(fmt::format("SELECT name || '|' || coalesce(address, '-') FROM site WHERE id = {}", site->ID)),
              site->Name + "|-");
  }
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(w.SiteCommands().Count(), 2u);
  // Without a name in the change the name stays.
  ASSERT_FALSE(w.Sites().UpdateSite(*ctx, admin, shop->ID, {.Address = "Main st. 3"}));
  EXPECT_EQ(w.Text(fmt::format("SELECT name || '|' || address FROM site WHERE id = {}", shop->ID)), "Shop|Main st. 3");
}

// A rename in letter case alone is no clash with the site itself, also in letters beyond ASCII
// that the database folds; another site of the name in any letter case still is one.
TEST(Sites, ARenameInLetterCaseAloneMeetsNoOtherSite) {
  World w;
  auto admin = w.MakeUser("admin");
  auto domain = w.Managed(admin, "Shop", "east");
  auto ctx = w.Ctx();
  auto made = w.Sites().CreateContainers(*ctx, admin, {.DomainID = domain.ID, .VideoDevices = {World::Camera("Gate")}});
  ASSERT_TRUE(made) << made.error().Message();
  const auto c = (*made)[0];
  ASSERT_EQ(w.Reply(fmt::format(R"({{"containerId":{},"event":"success"}})", c.ID), c.ID, "active"), "active");
  size_t commands = 0;
  for (const auto& [from, to] : std::vector<std::pair<std::string, std::string>>{
           {"Ärger", "ärger"}, {"ÉCOLE", "école"}, {"Öl Süd", "ÖL SÜD"}}) {
    SCOPED_TRACE(from);
    auto site = w.Sites().CreateSite(*ctx, admin, domain.ID, {.Name = from});
    ASSERT_TRUE(site) << site.error().Message();
    ASSERT_FALSE(w.Sites().UpdateSite(*ctx, admin, site->ID, {.Name = to}));
    commands += 2;
    ASSERT_TRUE(w.SiteCommands().Wait(commands));
    EXPECT_NE(w.SiteCommands().Raw()[commands - 1].find(fmt::format(R"("groupName":"{}","newGroupName":"{}")", from, to)),
              std::string::npos)
        << w.SiteCommands().Raw()[commands - 1];
    EXPECT_EQ(w.Text(fmt::format("SELECT name FROM site WHERE id = {}", site->ID)), to);
  }
  auto other = w.Sites().CreateSite(*ctx, admin, domain.ID, {.Name = "Übung"});
  ASSERT_TRUE(other) << other.error().Message();
  EXPECT_EQ(KeyOf(w.Sites().UpdateSite(*ctx, admin, other->ID, {.Name = "ÄRGER"})), "error.group.with.name.already.exists");
  EXPECT_EQ(w.Text(fmt::format("SELECT name FROM site WHERE id = {}", other->ID)), "Übung");
}

// Two sites named alike at once, in any letter case: the second waits for the first and then
// finds its name taken, so the domain keeps one site of the name and the manager one group.
TEST(Sites, TwoOfOneNameAtOnce) {
  World w;
  auto admin = w.MakeUser("admin");
  auto domain = w.Managed(admin, "Shop", "east");
  auto made = w.Sites().CreateContainers(*w.Ctx(), admin, {.DomainID = domain.ID, .VideoDevices = {World::Camera("Gate")}});
  ASSERT_TRUE(made) << made.error().Message();
  const auto c = (*made)[0];
  ASSERT_EQ(w.Reply(fmt::format(R"({{"containerId":{},"event":"success"}})", c.ID), c.ID, "active"), "active");

  for (const std::string second_name : {"Gate", "gATE"}) {
    SCOPED_TRACE(second_name);
    const size_t before = w.SiteCommands().Count();
    // The domain's row held elsewhere: each creation stops at writing its site, after its checks.
    const Context bg = Context::Background();
    auto held = w.S().DBPool()->Acquire(bg);
    ASSERT_TRUE(held) << held.error().Message();
    ASSERT_FALSE((*held)->RunScript(bg, fmt::format("BEGIN; SELECT id FROM domain WHERE id = {} FOR UPDATE", domain.ID)));
    std::optional<Result<model::Site>> first, second;
    std::thread a([&] { first = w.Sites().CreateSite(*w.Ctx(), admin, domain.ID, {.Name = "Gate"}); });
    std::thread b([&] { second = w.Sites().CreateSite(*w.Ctx(), admin, domain.ID, {.Name = second_name}); });
    const std::string waiting =
        "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND wait_event_type = 'Lock'";
    for (int i = 0; i < 1000 && w.Int(waiting) < 2; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(w.Int(waiting), 2);
    ASSERT_FALSE((*held)->RunScript(bg, "COMMIT"));
    a.join();
    b.join();
    const int ok = (*first ? 1 : 0) + (*second ? 1 : 0);
    EXPECT_EQ(ok, 1);
    const auto& refused = *first ? *second : *first;
    if (!refused) {
      EXPECT_EQ(KeyOf(refused.error()), "error.group.with.name.already.exists") << refused.error().Message();
    }
    EXPECT_EQ(w.Int(fmt::format("SELECT count(*) FROM site WHERE domain_id = {} AND lower(name) = 'gate' AND history_time IS NULL",
                                domain.ID)),
              1);
    ASSERT_TRUE(w.SiteCommands().Wait(before + 1));
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(w.SiteCommands().Count(), before + 1);
    const auto& kept = *first ? *first : *second;
    if (kept) ASSERT_FALSE(w.Sites().DeleteSite(*w.Ctx(), admin, kept->ID));
    ASSERT_TRUE(w.SiteCommands().Wait(before + 2));
  }
}

}  // namespace
}  // namespace zc::service::site::testing
