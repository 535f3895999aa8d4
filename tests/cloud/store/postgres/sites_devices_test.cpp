// Sites and temporary data, tunnelled devices and binds, streaming keys, sync status, the
// role-sync audit and cron jobs against the fixture world.
#include <functional>
#include <regex>

#include <fmt/format.h>

#include "cloud/store/postgres/init.h"
#include "common/pg/errors.h"
#include "support/pgdb.h"
#include "tenancy_fixture.h"

namespace zc::store::tenancy {
namespace {

using namespace std::chrono_literals;

// Runs the store's calls against a real PostgreSQL database filled with a known set of domains,
// sites, devices and users, then checks results both through other store calls and through direct
// SQL. What one Case changes is gone in the next: the site HQ, removed in the first Sites case, is
// live again in the following ones. Tests without Case are one sequence in which later steps rely
// on earlier ones. Time comes from a clock the test can move with Pin, so expiry, removal stamps
// and resync dates are exact. The face and plate version tables are driven through one pair of
// callbacks, so the same checks cover both.
class SitesDevicesTest : public TenancyTest {};

// ---- sites -------------------------------------------------------------------------------------

TEST_F(SitesDevicesTest, Sites) {
  // Depot belongs to North but carries a removal mark, so its name counts as absent. HQ exists in
  // North alone, which shows that the name check is limited to one domain.
  Case("names compare without letter case among live sites", [&] {
    EXPECT_TRUE(*S().IsSiteExistsByName(Ctx(), kNorth, "hq"));
    EXPECT_FALSE(*S().IsSiteExistsByName(Ctx(), kNorth, "Depot"));  // removed
    EXPECT_FALSE(*S().IsSiteExistsByName(Ctx(), kSouth, "HQ"));
    // An Error tests true when something failed, so ASSERT_FALSE around a call that returns one
    // means the call succeeded.
    ASSERT_FALSE(S().MarkDomainSiteAsDeleted(Ctx(), kHQ));
    EXPECT_FALSE(*S().IsSiteExistsByName(Ctx(), kNorth, "HQ"));
    // With HQ now marked too, North still has two site rows but no live one, and the check by
    // domain looks at live rows only.
    EXPECT_FALSE(*S().IsSiteExistsByDomainID(Ctx(), kNorth));
    EXPECT_TRUE(*S().IsSiteExistsByDomainID(Ctx(), kSouth));
  });
  Case("insert reads the whole row back", [&] {
    model::Site site{.DomainID = kSouth, .Name = "Gate", .Contacts = "Ann"};
    ASSERT_FALSE(S().InsertDomainSite(Ctx(), site));
    // The insert fills in the caller's model. Generated ids lie above 1000, clear of the fixture's
    // fixed ones such as 301 and 302.
    EXPECT_GT(site.ID, 1000);
    EXPECT_NE(site.CreateTime, model::Time{});
    EXPECT_EQ(site.HistoryTime, std::nullopt);
    EXPECT_EQ(site.Contacts, std::optional<std::string>("Ann"));
    auto back = S().GetSiteByID(Ctx(), site.ID);
    ASSERT_TRUE(back) << Msg(back.error());
    EXPECT_EQ(back->Name, "Gate");
    // The creation time written back into the model has to equal the stored one exactly, or a
    // caller that keeps the model would hold a different time than the next reader.
    EXPECT_EQ(back->CreateTime, site.CreateTime);
  });
  Case("a second live site of that name is refused; the name of a removed one is free", [&] {
    model::Site same{.DomainID = kNorth, .Name = "HQ"};
    // Attempt wraps statements that are expected to fail. PostgreSQL refuses further work in a
    // transaction after a failed statement, and the insert of Depot just below still has to go
    // through.
    EXPECT_TRUE(pg::IsUniqueViolation(Attempt([&] { return S().InsertDomainSite(Ctx(), same); })));
    model::Site again{.DomainID = kNorth, .Name = "Depot"};
    EXPECT_FALSE(S().InsertDomainSite(Ctx(), again));
    // A name of 201 characters is refused with an error rather than cut short. The kind of error
    // is left open here.
    model::Site longName{.DomainID = kNorth, .Name = std::string(201, 'x')};
    EXPECT_TRUE(Attempt([&] { return S().InsertDomainSite(Ctx(), longName); }));
  });
  Case("lists, counts, and removal marks", [&] {
    EXPECT_EQ(IDs(*S().ListDomainSites(Ctx(), kNorth)), std::vector<int64_t>{kHQ});
    EXPECT_EQ(ErrOf(S().GetSiteByID(Ctx(), kDepot)), ErrEntryNotFound());
    // East has no live site and gets no entry at all instead of a zero, so callers must treat a
    // missing domain as none. North counts 1, because the removed Depot is left out.
    auto counts = *S().GetDomainsSitesCount(Ctx(), {kNorth, kSouth, kEast});
    std::map<int64_t, int64_t> got;
    for (const auto& c : counts) got[c.DomainID] = c.SitesCount;
    EXPECT_EQ(got, (std::map<int64_t, int64_t>{{kNorth, 1}, {kSouth, 1}}));
    // An empty list of domains is an error of its own, not an empty result.
    EXPECT_EQ(ErrOf(S().GetDomainsSitesCount(Ctx(), {})), pg::ErrEmptyList());
    ASSERT_FALSE(S().MarkDomainSiteAsDeleted(Ctx(), kHQ));
    EXPECT_TRUE(S().ListDomainSites(Ctx(), kNorth)->empty());
    EXPECT_EQ(ErrOf(S().GetSiteByID(Ctx(), kHQ)), ErrEntryNotFound());
    // The map is reused, so it must be emptied first; otherwise North's earlier count would stay
    // in it and hide that North no longer has an entry.
    got.clear();
    auto after = S().GetDomainsSitesCount(Ctx(), {kNorth, kSouth});
    ASSERT_TRUE(after);
    for (const auto& c : *after) got[c.DomainID] = c.SitesCount;
    EXPECT_EQ(got, (std::map<int64_t, int64_t>{{kSouth, 1}}));
  });
  Case("removing all of a domain moves the time of sites already removed", [&] {
    ASSERT_FALSE(S().MarkAllDomainSitesAsDeleted(Ctx(), kNorth));
    // Both of North's sites, HQ and Depot, now carry the pinned moment. Depot was removed earlier,
    // so its first removal time is overwritten.
    EXPECT_EQ(Int("SELECT count(*) FROM site WHERE domain_id = 201 AND history_time = '" + Now().FormatRFC3339() + "'"),
              2);
  });
  Case("updates by model and by parameters", [&] {
    auto site = *S().GetSiteByID(Ctx(), kHQ);
    site.Address = "Main st";
    // An update by model writes the whole row, so an unset optional clears the column. The update
    // by parameters further down treats an unset value as "leave alone".
    site.Description = std::nullopt;
    ASSERT_FALSE(S().UpdateDomainSiteByModel(Ctx(), site));
    auto back = *S().GetSiteByID(Ctx(), kHQ);
    EXPECT_EQ(back.Address, std::optional<std::string>("Main st"));
    EXPECT_EQ(back.Description, std::nullopt);

    // With no parameter given the call succeeds and reports an empty map of changes.
    auto none = S().UpdateDomainSiteByParams(Ctx(), kHQ, std::nullopt, std::nullopt, std::nullopt, std::nullopt);
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
    // An empty string is a value, not a missing one: contacts is set to "" and appears in the
    // returned map. The name and the description are unset, so they are neither written nor
    // reported.
    auto address = S().UpdateDomainSiteByParams(Ctx(), kHQ, std::nullopt, std::string("Side st"), std::nullopt,
                                                std::string(""));
    ASSERT_TRUE(address) << Msg(address.error());
    EXPECT_EQ(*address, (std::map<std::string, std::string>{{"address", "Side st"}, {"contacts", ""}}));
    back = *S().GetSiteByID(Ctx(), kHQ);
    EXPECT_EQ(back.Name, "HQ");
    EXPECT_EQ(back.Address, std::optional<std::string>("Side st"));
    EXPECT_EQ(back.Contacts, std::optional<std::string>(""));
    // A removed site is reached too.
    ASSERT_TRUE(S().UpdateDomainSiteByParams(Ctx(), kDepot, std::string("Depot 2"), std::nullopt, std::nullopt,
                                             std::nullopt));
    EXPECT_EQ(Text("SELECT name FROM site WHERE id = 302"), "Depot 2");
  });
  Case("a hard delete; refused while a VMS role name points at the site", [&] {
    // The row itself goes, even for a site that already carries a removal mark. The other removal
    // calls in this test only set history_time.
    ASSERT_FALSE(S().DeleteSite(Ctx(), kDepot));
    EXPECT_EQ(Int("SELECT count(*) FROM site WHERE id = 302"), 0);
    // The role name refers to site 301, which is HQ. The foreign key then stops the delete, and
    // the caller sees that violation instead of losing the role name.
    Sql("INSERT INTO vms_role_names (domain_id, name, site_id) VALUES (201, 'guard', 301)");
    EXPECT_TRUE(pg::IsForeignKeyViolation(Attempt([&] { return S().DeleteSite(Ctx(), kHQ); })));
  });
}

TEST_F(SitesDevicesTest, TemporaryData) {
  // An empty key asks the store to make one. The bytes 0 and 255 show that the value is stored as
  // binary and comes back unchanged.
  auto key = S().InsertTempData(Ctx(), "", {0, 1, 255});
  ASSERT_TRUE(key) << Msg(key.error());
  // The pattern is that of a random UUID: the third group starts with the version digit 4 and the
  // fourth with a variant digit 8, 9, a or b.
  EXPECT_TRUE(std::regex_match(*key, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << *key;
  auto got = S().GetDataFromTempStorage(Ctx(), *key);
  ASSERT_TRUE(got) << Msg(got.error());
  EXPECT_EQ(got->Key, *key);
  EXPECT_EQ(got->Value, (std::vector<uint8_t>{0, 1, 255}));
  // Two calls without a key must not land on the same entry. An empty value is accepted as well.
  EXPECT_NE(*S().InsertTempData(Ctx(), "", {}), *key);

  // A key given by the caller is used as it is and returned. Using it again is a unique violation,
  // so an existing entry is not overwritten by the second insert.
  EXPECT_EQ(*S().InsertTempData(Ctx(), "mine", {7}), "mine");
  EXPECT_TRUE(pg::IsUniqueViolation(Attempt([&] { return ErrOf(S().InsertTempData(Ctx(), "mine", {8})); })));
  ASSERT_FALSE(S().DeleteTempData(Ctx(), "mine"));
  EXPECT_EQ(ErrOf(S().GetDataFromTempStorage(Ctx(), "mine")), ErrEntryNotFound());
  // Deleting a key that is already gone succeeds, so callers may repeat the delete.
  ASSERT_FALSE(S().DeleteTempData(Ctx(), "mine"));
}

// ---- tunnelled devices -------------------------------------------------------------------------

TEST_F(SitesDevicesTest, DeviceRows) {
  Case("create: the password only in its encrypted form", [&] {
    // Platform is filled in on purpose: creation does not write that column, and the read below
    // finds it unset.
    model::DeviceTunnel d{.Name = "Cam four", .DeviceID = "cam-4", .DomainID = kWaitingDomain, .CreateTime = Now(),
                          .ExpiresAt = Now() + 1h, .Platform = "ignored", .Login = "admin", .Password = "secret"};
    // The store turns readable text in the password column away with this message. The same model
    // goes through once the password has been sealed.
    EXPECT_EQ(Msg(S().CreateTunnelDevice(Ctx(), d)), "pg: column \"password\" keeps secrets only in encrypted form");
    d.Password = Seal("secret");
    ASSERT_FALSE(S().CreateTunnelDevice(Ctx(), d));
    ASSERT_GT(d.ID, 1000);
    auto back = S().GetTunnelDeviceByDeviceID(Ctx(), "cam-4");
    ASSERT_TRUE(back) << Msg(back.error());
    EXPECT_EQ(back->ID, d.ID);
    EXPECT_EQ(back->Platform, std::nullopt);
    // Reads the raw column to see that the readable password did not reach the table; the next
    // line shows that the stored form opens back to it.
    EXPECT_NE(Text("SELECT password FROM device_tunnels WHERE device_id = 'cam-4'"), "secret");
    EXPECT_EQ(*World::Get().base->Secrets().Open(*back->Password), "secret");
  });
  Case("a live identifier is taken; a deleted one is free again", [&] {
    // The identifier cam-1 is unique among live rows only. The first create clashes, and the same
    // model is accepted once the old row is marked as deleted.
    model::DeviceTunnel d{.Name = "again", .DeviceID = "cam-1", .DomainID = kCamDomain, .CreateTime = Now()};
    EXPECT_TRUE(pg::IsUniqueViolation(Attempt([&] { return S().CreateTunnelDevice(Ctx(), d); })));
    ASSERT_FALSE(S().MarkDeviceAsDelete(Ctx(), {"cam-1"}));
    EXPECT_FALSE(S().CreateTunnelDevice(Ctx(), d));
  });
  Case("lookups see live rows, lapsed ones too", [&] {
    // The expiry of cam-3 has passed, yet lookups by identifier still find it. Only the removal
    // mark hides a row from them, so a caller that cares about expiry has to check it.
    EXPECT_EQ(S().GetTunnelDeviceByDeviceID(Ctx(), "cam-3")->ID, kCam3);
    EXPECT_EQ(S().GetTunnelDeviceByInnerDeviceID(Ctx(), kCam2)->DeviceID, "cam-2");
    EXPECT_EQ(S().GetTunnelDeviceByDomainID(Ctx(), kCamDomain)->ID, kCam1);
    EXPECT_EQ(IDs(*S().ListDevicesByType(Ctx(), "camera")), std::vector<int64_t>{kCam1});
    // One mark has to hide the device from the three lookups below: by identifier, by inner id and
    // by its own domain.
    ASSERT_FALSE(S().MarkDeviceAsDeleteByInnerIDs(Ctx(), {kCam3}));
    EXPECT_EQ(ErrOf(S().GetTunnelDeviceByDeviceID(Ctx(), "cam-3")), ErrEntryNotFound());
    EXPECT_EQ(ErrOf(S().GetTunnelDeviceByInnerDeviceID(Ctx(), kCam3)), ErrEntryNotFound());
    EXPECT_EQ(ErrOf(S().GetTunnelDeviceByDomainID(Ctx(), kLapsedDomain)), ErrEntryNotFound());
    // The removal stamp is the pinned time of the host, not the database's clock. PostgreSQL
    // prints a true comparison as "t".
    EXPECT_EQ(Text("SELECT history_time = '" + Now().FormatRFC3339() + "' FROM device_tunnels WHERE id = 803"), "t");
  });
  Case("deleting by empty lists is refused before anything runs", [&] {
    EXPECT_EQ(S().MarkDeviceAsDelete(Ctx(), {}), pg::ErrEmptyList());
    EXPECT_EQ(S().MarkDeviceAsDeleteByInnerIDs(Ctx(), {}), pg::ErrEmptyList());
  });
  Case("activation and info changes reach live rows only", [&] {
    // Activation does two things at once: it sets the type and clears the expiry, after which
    // IsActive reports true.
    ASSERT_FALSE(S().SetDeviceNotExpired(Ctx(), kCam2, "bridge"));
    auto d = *S().GetTunnelDeviceByInnerDeviceID(Ctx(), kCam2);
    EXPECT_EQ(d.Type, std::optional<std::string>("bridge"));
    EXPECT_EQ(d.ExpiresAt, std::nullopt);
    EXPECT_TRUE(d.IsActive());

    // Only the fields set here are written. Model is not given and stays unset, and an empty set
    // of parameters, tried a few lines below, succeeds without an error.
    model::UpdateDeviceParams p{.Login = "root", .Name = "Cam two b", .Firmware = "2.0"};
    ASSERT_FALSE(S().UpdateDeviceInfo(Ctx(), kCam2, p));
    d = *S().GetTunnelDeviceByInnerDeviceID(Ctx(), kCam2);
    EXPECT_EQ(d.Login, std::optional<std::string>("root"));
    EXPECT_EQ(d.Name, "Cam two b");
    EXPECT_EQ(d.Firmware, std::optional<std::string>("2.0"));
    EXPECT_EQ(d.Model, std::nullopt);
    EXPECT_FALSE(S().UpdateDeviceInfo(Ctx(), kCam2, {}));

    // The update has the same guard as the creation, so a readable password cannot get in by this
    // way either.
    model::UpdateDeviceParams plain{.Password = "plain"};
    EXPECT_EQ(Msg(S().UpdateDeviceInfo(Ctx(), kCam2, plain)), "pg: column \"password\" keeps secrets only in encrypted form");
    model::UpdateDeviceParams sealed{.Password = Seal("new")};
    ASSERT_FALSE(S().UpdateDeviceInfo(Ctx(), kCam2, sealed));
    EXPECT_EQ(*World::Get().base->Secrets().Open(*S().GetTunnelDeviceByInnerDeviceID(Ctx(), kCam2)->Password), "new");

    ASSERT_FALSE(S().MarkDeviceAsDeleteByInnerIDs(Ctx(), {kCam2}));
    // Changes to a deleted device return no error but write nothing: the row keeps the name "Cam
    // two b" and the type "bridge" from before the removal. Callers cannot tell from the result
    // that no row was reached.
    ASSERT_FALSE(S().SetDeviceNotExpired(Ctx(), kCam2, "camera"));
    ASSERT_FALSE(S().UpdateDeviceInfo(Ctx(), kCam2, {.Name = "gone"}));
    EXPECT_EQ(Text("SELECT name || '/' || type FROM device_tunnels WHERE id = 802"), "Cam two b/bridge");
  });
  Case("devices waiting for their first connection, counted per owner", [&] {
    EXPECT_EQ(*S().GetNotExpireAndNotActiveDevicesCount(Ctx(), kOlga), 1);  // cam-2; cam-3 has lapsed
    EXPECT_EQ(*S().GetNotExpireAndNotActiveDevicesCount(Ctx(), kVik), 0);
    // Two days later the waiting period of cam-2 has passed as well, so the count falls from 1 to
    // 0 without any write.
    Pin(Now() + 2 * 24h);
    EXPECT_EQ(*S().GetNotExpireAndNotActiveDevicesCount(Ctx(), kOlga), 0);
  });
}

TEST_F(SitesDevicesTest, DeviceLists) {
  using model::QueryParamsGetVideoDevices;
  // Reduces a list to pairs of device and bound domain, so that a whole result can be compared at
  // once and a repeated or lost row shows up.
  auto rows = [&](const std::vector<model::ListUserDevice>& list) {
    std::vector<std::pair<int64_t, int64_t>> out;  // device, bound domain (0: none)
    for (const auto& d : list) out.emplace_back(d.ID, d.BindDomainID.value_or(0));
    return out;
  };
  auto params = [] { return QueryParamsGetVideoDevices{}; };

  Case("one row per device and bind; the lapsed device is left out", [&] {
    auto mine = S().ListUserDevices(Ctx(), kOlga, {}, params());
    ASSERT_TRUE(mine) << Msg(mine.error());
    auto got = rows(*mine);
    // No order was asked for, so the rows are sorted here before they are compared.
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<std::pair<int64_t, int64_t>>{{kCam1, kNorth}, {kCam1, kSouth}, {kCam2, 0}}));
    for (const auto& d : *mine) {
      EXPECT_EQ(d.AuthorID, kOlga);
      // The two domains in a row are easy to mix up: BindDomainID and BindDomainName tell where
      // the device is bound, DomainID is the device's own domain.
      if (d.BindDomainID == kSouth) {
        EXPECT_EQ(d.BindDomainName, std::optional<std::string>("South"));
        EXPECT_EQ(d.DomainID, kCamDomain);
        EXPECT_EQ(d.DeviceID, "cam-1");
      }
    }
    // The list across users gives the same three rows as Olga's, and cam-3 is missing from both
    // because it has lapsed.
    auto all = S().GetVideoDevices(Ctx(), params());
    ASSERT_TRUE(all) << Msg(all.error());
    EXPECT_EQ(all->size(), 3u);
  });
  Case("other users see their own and the ids given", [&] {
    EXPECT_TRUE(S().ListUserDevices(Ctx(), kVik, {}, params())->empty());
    // Naming a device by id widens the list to devices of other owners but does not lift the
    // expiry rule: of cam-2 and cam-3 only cam-2 comes back.
    auto shared = S().ListUserDevices(Ctx(), kVik, {kCam2, kCam3}, params());
    ASSERT_TRUE(shared) << Msg(shared.error());
    EXPECT_EQ(rows(*shared), (std::vector<std::pair<int64_t, int64_t>>{{kCam2, 0}}));
  });
  Case("a device whose own domain is deleted is left out", [&] {
    // Domain 206 is cam-2's own domain. Of the three rows the two of cam-1 remain, although cam-2
    // itself carries no removal mark.
    Sql("UPDATE domain SET history_time = now() WHERE id = 206");
    EXPECT_EQ(S().ListUserDevices(Ctx(), kOlga, {}, params())->size(), 2u);
  });

  // Unordered rows compare as sorted sets; ordered ones by the sort column alone (rows that tie
  // on it come in any order).
  enum Order { kAny, kByDomain, kByDevice };
  // One row of the table: set changes a fresh set of parameters, and want is the result expected
  // from both list calls. The order tells how the two are compared.
  struct Row {
    std::string name;
    std::function<void(QueryParamsGetVideoDevices&)> set;
    std::vector<std::pair<int64_t, int64_t>> want;
    Order order = kAny;
  } table[] = {
      {"search in device names", [](auto& p) { p.SearchParam = std::make_shared<std::string>("two"); },
       {{kCam2, 0}}},
      {"search in bound domain names, letter case counts",
       [](auto& p) { p.SearchParam = std::make_shared<std::string>("Sou"); }, {{kCam1, kSouth}}},
      {"search with another letter case", [](auto& p) { p.SearchParam = std::make_shared<std::string>("sou"); }, {}},
      {"an empty search matches every row", [](auto& p) { p.SearchParam = std::make_shared<std::string>(""); },
       {{kCam1, kNorth}, {kCam1, kSouth}, {kCam2, 0}}},
      {"a wildcard in the search matches only itself",
       [](auto& p) { p.SearchParam = std::make_shared<std::string>("%"); }, {}},
      {"a quote in the search is text", [](auto& p) { p.SearchParam = std::make_shared<std::string>("' OR 1=1 --"); },
       {}},
      {"type", [](auto& p) { p.DBFilterParams.DeviceType = std::make_shared<std::string>("camera"); },
       {{kCam1, kNorth}, {kCam1, kSouth}}},
      {"bound", [](auto& p) { p.DBFilterParams.DomainBound = std::make_shared<bool>(true); },
       {{kCam1, kNorth}, {kCam1, kSouth}}},
      {"not bound", [](auto& p) { p.DBFilterParams.DomainBound = std::make_shared<bool>(false); }, {{kCam2, 0}}},
      {"created from",
       [](auto& p) {
         // This lower limit drops cam-1 and keeps cam-2. The upper limit in the next row, one day
         // earlier, does the opposite, so each date filter is seen both keeping and dropping rows.
         p.DBFilterParams.StartDate = std::make_shared<model::Time>(*model::Time::ParseRFC3339("2024-01-06T00:00:00Z"));
       },
       {{kCam2, 0}}},
      {"created until",
       [](auto& p) {
         p.DBFilterParams.EndDate = std::make_shared<model::Time>(*model::Time::ParseRFC3339("2024-01-05T00:00:00Z"));
       },
       {{kCam1, kNorth}, {kCam1, kSouth}}},
      {"by bound domain name, descending, missing names last",
       [](auto& p) {
         // Descending gives South, North and then the unbound cam-2. PostgreSQL by itself puts
         // missing values first in a descending sort, so the query has to ask for them last.
         p.SortParams.RowName = std::make_shared<std::string>("domain_name");
         p.SortParams.Order = std::make_shared<std::string>("desc");
       },
       {{kCam1, kSouth}, {kCam1, kNorth}, {kCam2, 0}}, kByDomain},
      {"by bound domain name, DESC in capitals sorts ascending",
       [](auto& p) {
         // Only the lower-case word "desc" turns the order round. Other spellings are not an error
         // but fall back to ascending, so here North comes before South.
         p.SortParams.RowName = std::make_shared<std::string>("domain_name");
         p.SortParams.Order = std::make_shared<std::string>("DESC");
       },
       {{kCam1, kNorth}, {kCam1, kSouth}, {kCam2, 0}}, kByDomain},
      {"by device address, descending",
       [](auto& p) {
         // The two rows of cam-1 tie on the address, so only the device column is compared: cam-2,
         // cam-1, cam-1.
         p.SortParams.RowName = std::make_shared<std::string>("device_address");
         p.SortParams.Order = std::make_shared<std::string>("desc");
       },
       {{kCam2, 0}, {kCam1, kNorth}, {kCam1, kSouth}}, kByDevice},
  };
  for (auto& row : table) {
    Case(row.name, [&] {
      auto p = params();
      row.set(p);
      // The same parameters go through both list calls. Olga owns the devices that appear in
      // either list, so one expected result serves for her list and for the list across users.
      for (bool mine : {true, false}) {
        auto list = mine ? S().ListUserDevices(Ctx(), kOlga, {}, p) : S().GetVideoDevices(Ctx(), p);
        ASSERT_TRUE(list) << Msg(list.error());
        auto got = rows(*list);
        // A copy, because the table row is held by reference and sorting it in place would change
        // the expectation for the second call.
        auto want = row.want;
        if (row.order == kAny) {
          std::sort(got.begin(), got.end());
          std::sort(want.begin(), want.end());
        }
        // Keeps just the column the query sorted on, so that tied rows may come in either order
        // without failing the test.
        auto column = [&](const std::vector<std::pair<int64_t, int64_t>>& v) {
          std::vector<int64_t> out;
          for (const auto& [device, domain] : v) out.push_back(row.order == kByDevice ? device : domain);
          return out;
        };
        if (row.order == kAny) {
          EXPECT_EQ(got, want) << (mine ? "mine" : "all");
        } else {
          EXPECT_EQ(column(got), column(want)) << (mine ? "mine" : "all");
        }
      }
    });
  }
  Case("the host clock decides lapse in the list of all devices", [&] {
    // Two days on cam-2 has lapsed too, which leaves the two rows of cam-1. The clock is the only
    // thing that changed.
    Pin(Now() + 2 * 24h);
    EXPECT_EQ(rows(*S().GetVideoDevices(Ctx(), params())).size(), 2u);
  });
}

TEST_F(SitesDevicesTest, Binds) {
  EXPECT_TRUE(*S().IsDeviceDomainBindExists(Ctx(), kCam1, kSouth));
  EXPECT_FALSE(*S().IsDeviceDomainBindExists(Ctx(), kCam2, kSouth));
  EXPECT_TRUE(*S().IsDeviceDomainSomeBindExists(Ctx(), kCam1));
  EXPECT_FALSE(*S().IsDeviceDomainSomeBindExists(Ctx(), kCam2));

  // From here on the steps build on this bind of cam-2 to West: the lookups, the updates and the
  // delete below use it.
  ASSERT_FALSE(S().SaveDomainDeviceBind(Ctx(), {.DomainID = kWest, .DeviceTunnelsID = kCam2, .CameraVMSUID = "c2"}));
  auto bind = S().GetDeviceBindByParams(Ctx(), kCam2, kWest);
  ASSERT_TRUE(bind) << Msg(bind.error());
  EXPECT_EQ(bind->CameraVMSUID, "c2");
  EXPECT_EQ(bind->ContainerID, std::nullopt);
  // Goes from a device's own domain to the domain the device is bound to: the waiting domain
  // belongs to cam-2, and cam-2 is bound to West. The domain of cam-3 leads to no bind and gives
  // "not found".
  EXPECT_EQ(*S().GetBindDomainIDByDeviceDomainID(Ctx(), kWaitingDomain), kWest);
  EXPECT_EQ(ErrOf(S().GetBindDomainIDByDeviceDomainID(Ctx(), kLapsedDomain)), ErrEntryNotFound());

  const std::string uid = "pos-9";
  // The uid is passed by pointer to tell cases apart: text is stored, an empty string clears the
  // column to NULL, and a null pointer is accepted without an error.
  ASSERT_FALSE(S().UpdateDeviceBind(Ctx(), bind->ID, &uid));
  EXPECT_EQ(S().GetDeviceBindByParams(Ctx(), kCam2, kWest)->EventSourceUID, std::optional<std::string>("pos-9"));
  const std::string empty;
  ASSERT_FALSE(S().UpdateDeviceBind(Ctx(), bind->ID, &empty));
  EXPECT_EQ(S().GetDeviceBindByParams(Ctx(), kCam2, kWest)->EventSourceUID, std::nullopt);
  ASSERT_FALSE(S().UpdateDeviceBind(Ctx(), bind->ID, nullptr));

  // The result ties the device, the domain it is bound to and its own domain together. South is
  // not asked for, so the second bind of cam-1 is absent.
  auto related = S().GetBindDevicesByDomainIDs(Ctx(), {kNorth, kWest});
  ASSERT_TRUE(related) << Msg(related.error());
  std::vector<std::tuple<int64_t, int64_t, int64_t>> got;
  for (const auto& r : *related) got.emplace_back(r.DeviceTunnelID, r.BindDomainID, r.DeviceDomainID);
  EXPECT_EQ(Sorted(got), (std::vector<std::tuple<int64_t, int64_t, int64_t>>{{kCam1, kNorth, kCamDomain},
                                                                             {kCam2, kWest, kWaitingDomain}}));
  // This call refuses an empty list with its own text, "empty domains", not with the shared
  // empty-list error that the device and site calls above return.
  EXPECT_EQ(Msg(ErrOf(S().GetBindDevicesByDomainIDs(Ctx(), {}))), "empty domains");

  ASSERT_FALSE(S().DeleteDomainDeviceBind(Ctx(), kCam2, kWest));
  EXPECT_EQ(ErrOf(S().GetDeviceBindByParams(Ctx(), kCam2, kWest)), ErrEntryNotFound());
  // Removes the bind of cam-1 to South by the bind's own id. Repeating the delete two lines below
  // is not an error.
  ASSERT_FALSE(S().DeleteDomainDeviceBindByID(Ctx(), kBindSouth));
  EXPECT_FALSE(*S().IsDeviceDomainBindExists(Ctx(), kCam1, kSouth));
  ASSERT_FALSE(S().DeleteDomainDeviceBindByID(Ctx(), kBindSouth));
}

// ---- streaming keys ----------------------------------------------------------------------------

TEST_F(SitesDevicesTest, StreamingKeys) {
  // Adds a key dated one hour back. The checks inside are EXPECT and not ASSERT, since a failed
  // ASSERT returns without a value and cannot be used in a lambda that returns one.
  auto add = [&](int64_t user, std::string key) {
    model::streaming::Info info{.Key = std::move(key), .UserID = user, .CreateTime = Now() - 1h};
    EXPECT_FALSE(S().InsertStreamingInfo(Ctx(), info));
    EXPECT_GT(info.ID, 0);
    return info;
  };
  auto olga = add(kOlga, "k-olga");
  add(kVik, "k-vik");
  // A key added without a name holds an empty string, not NULL.
  EXPECT_EQ(Text("SELECT name FROM streaming_info WHERE key = 'k-olga'"), "");
  EXPECT_EQ(IDs(*S().ListStreamingInfo(Ctx(), kOlga)), std::vector<int64_t>{olga.ID});
  // The creation time is the one the caller gave, an hour before the pinned clock, and not the
  // moment of the insert.
  EXPECT_EQ(S().GetStreamingInfo(Ctx(), kOlga, "k-olga")->CreateTime, Now() - 1h);
  // The lookup by user needs both parts to match: the key k-vik exists, but it is not Olga's.
  EXPECT_EQ(ErrOf(S().GetStreamingInfo(Ctx(), kOlga, "k-vik")), ErrEntryNotFound());
  EXPECT_EQ(S().GetStreamingInfoByKey(Ctx(), "k-vik")->UserID, kVik);
  // The key the media server may admit: its owner must be live and not blocked.
  EXPECT_EQ(S().GetAdmissibleStreamingInfoByKey(Ctx(), "k-vik")->ID, S().GetStreamingInfoByKey(Ctx(), "k-vik")->ID);
  // Tries the two states one at a time, since either alone must shut the key out. The plain lookup
  // by key keeps finding it, so admission decisions must go through the stricter call.
  for (const char* shut : {"is_blocked = true", "history_time = now()"}) {
    SCOPED_TRACE(shut);
    Sql(std::string("UPDATE users SET ") + shut + " WHERE id = " + std::to_string(kVik));
    EXPECT_EQ(ErrOf(S().GetAdmissibleStreamingInfoByKey(Ctx(), "k-vik")), ErrEntryNotFound());
    EXPECT_EQ(S().GetStreamingInfoByKey(Ctx(), "k-vik")->UserID, kVik);
    // Puts the user back before the next round; otherwise the second state would be tested on a
    // user who is still blocked.
    Sql("UPDATE users SET is_blocked = false, history_time = NULL WHERE id = " + std::to_string(kVik));
  }
  EXPECT_EQ(S().GetAdmissibleStreamingInfoByKey(Ctx(), "k-vik")->UserID, kVik);

  ASSERT_FALSE(S().DeleteStreamingInfo(Ctx(), "k-olga"));
  EXPECT_TRUE(S().ListStreamingInfo(Ctx(), kOlga)->empty());
  EXPECT_EQ(ErrOf(S().GetStreamingInfoByKey(Ctx(), "k-olga")), ErrEntryNotFound());
  EXPECT_EQ(ErrOf(S().GetAdmissibleStreamingInfoByKey(Ctx(), "k-olga")), ErrEntryNotFound());
  ASSERT_FALSE(S().ChangeStreamingName(Ctx(), "k-olga", "renamed"));  // a deleted key is still renamed
  EXPECT_EQ(Text("SELECT name FROM streaming_info WHERE key = 'k-olga'"), "renamed");
  Pin(Now() + 1h);
  // The second delete, an hour later, moves the removal time to the new moment instead of keeping
  // the first one. World's own now is not moved by Pin, hence the added hour in the comparison.
  ASSERT_FALSE(S().DeleteStreamingInfo(Ctx(), "k-olga"));
  EXPECT_EQ(Text("SELECT history_time = '" + (World::Get().now + 1h).FormatRFC3339() +
                 "' FROM streaming_info WHERE key = 'k-olga'"),
            "t");
  // A name of 101 characters is refused with an error, not shortened.
  EXPECT_TRUE(Attempt([&] { return S().ChangeStreamingName(Ctx(), "k-vik", std::string(101, 'n')); }));
}

// ---- watch-list sync status and role-sync audit ----------------------------------------------------

TEST_F(SitesDevicesTest, SyncStatus) {
  // The microseconds are there on purpose: the version has to come back exactly, and PostgreSQL
  // keeps timestamps to the microsecond.
  const model::Time v1 = *model::Time::ParseRFC3339("2024-06-01T10:00:00.123456Z");
  const model::Time v2 = *model::Time::ParseRFC3339("2024-06-02T11:30:00Z");
  auto faces = [&](const std::string& server) {
    auto s = S().GetFacesDomainStatusWithServerName(Ctx(), kNorth, server);
    // A failed lookup gives a moment just before 1970. It must differ from the zero time, which is
    // what a reset stores, or a missing row would pass for a reset one.
    return s ? s->DomainVersion : model::Time::FromUnixNano(-1);
  };
  auto lpr = [&](const std::string& server) {
    auto s = S().GetLPRDomainStatusWithServerName(Ctx(), kNorth, server);
    return s ? s->DomainVersion : model::Time::FromUnixNano(-1);
  };
  EXPECT_EQ(ErrOf(S().GetFacesDomainStatusWithServerName(Ctx(), kNorth, "s1")), ErrEntryNotFound());
  EXPECT_EQ(ErrOf(S().GetLPRDomainStatusWithServerName(Ctx(), kNorth, "s1")), ErrEntryNotFound());
  for (const auto& server : {"s1", "s2"}) {
    ASSERT_FALSE(S().UpsertFacesDomainStatus(
        Ctx(), {.DomainID = kNorth, .DomainVersion = v1, .ServerName = std::make_shared<std::string>(server)}));
    ASSERT_FALSE(S().UpsertLPRDomainStatus(Ctx(), {.DomainID = kNorth, .DomainVersion = v1, .ServerName = server}));
  }
  // The version is kept per domain and server. The second report for s1 replaces its row, so both
  // tables still hold two rows and s2 stays at v1.
  ASSERT_FALSE(S().UpsertFacesDomainStatus(
      Ctx(), {.DomainID = kNorth, .DomainVersion = v2, .ServerName = std::make_shared<std::string>("s1")}));
  ASSERT_FALSE(S().UpsertLPRDomainStatus(Ctx(), {.DomainID = kNorth, .DomainVersion = v2, .ServerName = "s1"}));
  EXPECT_EQ(Int("SELECT count(*) FROM zn_sync_faces"), 2);
  EXPECT_EQ(Int("SELECT count(*) FROM zn_sync_lpr"), 2);
  EXPECT_EQ(faces("s1"), v2);
  EXPECT_EQ(faces("s2"), v1);
  EXPECT_EQ(lpr("s1"), v2);
  EXPECT_EQ(*S().GetFacesDomainStatusWithServerName(Ctx(), kNorth, "s2")->ServerName, "s2");
  EXPECT_EQ(S().GetLPRDomainStatusWithServerName(Ctx(), kNorth, "s2")->ServerName, "s2");

  Pin(v1);  // the resync is dated between the two versions
  // A reset sets the version to the zero time for the servers of the domain and keeps the rows, so
  // the lookups below still succeed.
  ASSERT_FALSE(S().ResetFacesDomainStatus(Ctx(), kNorth));
  ASSERT_FALSE(S().ResetLPRDomainStatus(Ctx(), kNorth));
  EXPECT_EQ(faces("s1"), model::Time{});
  EXPECT_EQ(faces("s2"), model::Time{});
  EXPECT_EQ(lpr("s2"), model::Time{});
  // v2 is a day later than the resync at v1 and is therefore taken. Only the row of s2 moves; s1
  // waits for its own report.
  ASSERT_FALSE(S().UpsertFacesDomainStatus(
      Ctx(), {.DomainID = kNorth, .DomainVersion = v2, .ServerName = std::make_shared<std::string>("s2")}));
  EXPECT_EQ(faces("s1"), model::Time{});
  EXPECT_EQ(faces("s2"), v2);
}

// The face and plate versions kept alike: one store mechanism, two tables.
struct VersionTable {
  // The table's name, which the tests put directly into their SQL text.
  std::string name;
  // Stores the version that one server reports for one domain. The arguments after the context are
  // the domain, the server and the version.
  std::function<Error(Store&, model::DBContext&, int64_t, const std::string&, model::Time)> report;
  // Forces a resync of one domain across its servers.
  std::function<Error(Store&, model::DBContext&, int64_t)> reset;
};
// The two entries differ in the store call and in how the server name travels: by shared pointer
// for faces, as a plain string for plates. A test that loops over this list covers both tables.
std::vector<VersionTable> VersionTables() {
  return {
      {"zn_sync_faces",
       [](Store& s, model::DBContext& c, int64_t d, const std::string& server, model::Time v) {
         return s.UpsertFacesDomainStatus(
             c, {.DomainID = d, .DomainVersion = v, .ServerName = std::make_shared<std::string>(server)});
       },
       [](Store& s, model::DBContext& c, int64_t d) { return s.ResetFacesDomainStatus(c, d); }},
      {"zn_sync_lpr",
       [](Store& s, model::DBContext& c, int64_t d, const std::string& server, model::Time v) {
         return s.UpsertLPRDomainStatus(c, {.DomainID = d, .DomainVersion = v, .ServerName = server});
       },
       [](Store& s, model::DBContext& c, int64_t d) { return s.ResetLPRDomainStatus(c, d); }},
  };
}

// A report that reaches the store after a forced resync carries a version computed before it or
// after it; only a later one is taken, so a pull that was under way at the resync cannot undo it.
TEST_F(SitesDevicesTest, AReportOfAPullFromBeforeAResyncDoesNotUndoIt) {
  // The reset in the cases below is dated by the pinned clock, so this moment is exactly the one
  // the reports are measured against.
  const model::Time resync = Now();
  const model::Time before = resync.Add(-1s).value(), after = resync.Add(1s).value();
  const model::Time old = resync.Add(-24h).value();
  for (const auto& t : VersionTables()) {
    auto version = [&](int64_t domain, const std::string& server) {
      // The outer SELECT returns one row in any event. When the server has no row the inner query
      // yields NULL, which Text shows as "<null>", so a missing row can be compared like a value.
      return Text(fmt::format("SELECT (SELECT to_char(domain_version, 'YYYY-MM-DD HH24:MI:SS') FROM {} WHERE "
                              "domain_id = {} AND server_name = '{}')",
                              t.name, domain, server));
    };
    // Writes a time in the same form as to_char above. The zero time becomes "0001-01-01
    // 00:00:00", the mark of a row that was reset.
    auto text = [](model::Time v) {
      const auto c = v.UTC();
      return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", c.year, c.month, c.day, c.hour, c.minute, c.second);
    };
    struct Report {
      std::string what;
      int64_t domain;
      std::string server;
      model::Time version;
      std::string stored;  // what the row holds afterwards; "<null>" for no row
    };
    // With the resync at T, reports from T-1s and from T itself are dropped, and one from T+1s is
    // taken. Server s3 has no row when its old version arrives and must not get one, so looking
    // only at the reporting server's own row would not be enough. South was never reset and takes
    // a version a day old.
    const std::vector<Report> reports = {
        {"a version from before the resync", kNorth, "s1", before, text({})},
        {"the resync's own moment", kNorth, "s1", resync, text({})},
        {"a new server's version from before the resync", kNorth, "s3", before, "<null>"},
        {"a version from after the resync", kNorth, "s2", after, text(after)},
        {"a new server's version from after the resync", kNorth, "s4", after, text(after)},
        {"another domain, never reset, takes any version", kSouth, "s1", old, text(old)},
    };
    Case(t.name, [&] {
      // Gives s1 and s2 a version before the reset, so there are rows to set back. Servers s3 and
      // s4 are left out to play the new ones.
      for (const auto& server : {"s1", "s2"}) ASSERT_FALSE(t.report(S(), Ctx(), kNorth, server, old));
      ASSERT_FALSE(t.reset(S(), Ctx(), kNorth));
      for (const auto& r : reports) {
        ASSERT_FALSE(t.report(S(), Ctx(), r.domain, r.server, r.version)) << r.what;
        EXPECT_EQ(version(r.domain, r.server), r.stored) << t.name << ": " << r.what;
      }
      // A later resync dates the rows again.
      Pin(after.Add(1min).value());
      // The first resync was at T and this one is at T+61s. A report from T+31s would pass the
      // first date but not the second, so it is dropped only if each resync renews the date.
      ASSERT_FALSE(t.reset(S(), Ctx(), kNorth));
      ASSERT_FALSE(t.report(S(), Ctx(), kNorth, "s2", after.Add(30s).value()));
      EXPECT_EQ(version(kNorth, "s2"), text({})) << t.name;
      // The rows are s1, s2 and s4. The refused report of s3 left nothing behind.
      EXPECT_EQ(Int(fmt::format("SELECT count(*) FROM {} WHERE domain_id = {}", t.name, kNorth)), 3) << t.name;
    });
  }
}

// A report and a resync at once, in either order: the row ends at the zero time, whichever
// reaches it first.
TEST_F(SitesDevicesTest, AReportAndAResyncAtOnceEndWithTheResync) {
  // One second older than the resync, so the report must lose whichever write comes first.
  const model::Time stale = Now().Add(-1s).value();
  for (const auto& t : VersionTables()) {
    // This test works through the pool and not inside a Case, so it removes its own row.
    // SyncStatus counts whole tables, and a leftover row would be counted there.
    auto clean = [&] {
      ASSERT_TRUE(Pool().Exec(pg::Statement::Dynamic(
          fmt::format("DELETE FROM {} WHERE domain_id = {} AND server_name = 'racer'", t.name, kSouth))));
    };
    for (bool resetFirst : {true, false}) {
      const std::string what = t.name + (resetFirst ? ": the resync first" : ": the report first");
      clean();
      // Both writes need an existing row to meet on. Its version of 2024 also differs from the
      // zero time, so the final check cannot pass on an untouched row.
      auto seed = Pool().Exec(pg::Statement::Dynamic(
          fmt::format("INSERT INTO {} (domain_id, domain_version, server_name) VALUES ({}, '2024-01-01', 'racer')",
                      t.name, kSouth)));
      ASSERT_TRUE(seed) << Msg(seed.error());
      auto reset = [&](model::DBContext& c) { return t.reset(S(), c, kSouth); };
      auto report = [&](model::DBContext& c) { return t.report(S(), c, kSouth, "racer", stale); };
      // With the resync first, the waiting report must notice the new date and be dropped. With
      // the report first, its stale version is written and then set back by the resync.
      auto raced = resetFirst ? WriteWhileAnotherWrites(reset, report) : WriteWhileAnotherWrites(report, reset);
      // If the second write did not wait, the two never overlapped and the end state would prove
      // nothing about the race.
      EXPECT_TRUE(raced.met) << what << ": the second write did not wait for the first";
      EXPECT_FALSE(raced.second) << what << ": " << Msg(raced.second);
      auto left = Pool().Get<std::string>(pg::Statement::Dynamic(fmt::format(
          "SELECT to_char(domain_version, 'YYYY-MM-DD HH24:MI:SS') FROM {} WHERE domain_id = {} AND server_name = "
          "'racer'",
          t.name, kSouth)));
      ASSERT_TRUE(left) << Msg(left.error());
      EXPECT_EQ(*left, "0001-01-01 00:00:00") << what;
    }
    clean();
  }
}

// Rows kept before resyncs were dated take every report as before, until their domain's first
// resync; the new column changes nothing else in them.
TEST(SyncStatusSchema, RowsFromBeforeResyncsWereDatedTakeReportsAsBefore) {
  // Uses a database of its own, because the schema has to be stopped at an earlier step. Declared
  // first, it is destroyed last, after the pool and the store that use it.
  testing::TempDatabase db;
  ASSERT_FALSE(db.URL().empty());
  auto pool = pg::Pool::New(db.URL());
  ASSERT_TRUE(pool) << Msg(pool.error());
  pg::Runner r(**pool, Context());
  // Leaves the schema short of the step named here, so the rows inserted next predate the reset_at
  // column.
  ASSERT_EQ(Msg(fixture::MigrateUpTo(*pool, "028_sync_status_reset_at.sql")), "");
  // The stored version of 2030 is later than the others in this test, which makes the older report
  // below a real step back. The plate literal carries a Z because that column has a time zone,
  // while the face column has none.
  ASSERT_EQ(Msg(r.ExecScript(
                "INSERT INTO users (id, name, password, email, zn_password, locale) VALUES "
                "(1, 'a', 'h', 'a@example.com', '', 'en');"
                "INSERT INTO domain (id, create_user_id, create_time, name, mm_size, type) VALUES "
                "(7, 1, now(), 'Depot', 0, 'vms/on-site');"
                "INSERT INTO zn_sync_faces (domain_id, domain_version, server_name) VALUES (7, '2030-01-01', 'srv');"
                "INSERT INTO zn_sync_lpr (domain_id, domain_version, server_name) VALUES (7, '2030-01-01Z', 'srv');")),
            "");
  cloud::config::DbEnv env;
  env.URL = db.URL();
  const log::Logger quiet(log::StandardLogger().GetSink(), log::Level::Panic);
  // Opening the store brings the schema up to date. The rows above are already there, so they pass
  // through the step that adds the column.
  auto store = InitPostgresStore(env, std::string(64, 'c'), quiet);
  ASSERT_TRUE(store) << Msg(store.error());
  auto ctx = appcontext::NewAppContext(Context());
  auto versions = [&] {
    // Each inner query must find exactly one row, since PostgreSQL rejects a scalar subquery that
    // returns more. The coalesce is needed because joining text with NULL gives NULL and would
    // lose the version too.
    auto got = r.Get<std::string>(pg::Statement::Dynamic(
        "SELECT (SELECT domain_version::text || ' ' || coalesce(reset_at::text, '-') FROM zn_sync_faces) || ' | ' || "
        "(SELECT domain_version::text || ' ' || coalesce(reset_at::text, '-') FROM zn_sync_lpr)"));
    return got ? *got : Msg(got.error());
  };
  // The change of schema kept both versions and left the resync date empty, shown as "-".
  EXPECT_EQ(versions(), "2030-01-01 00:00:00 - | 2030-01-01 00:00:00+00 -");
  // An older version than the one stored is still taken: the later write wins.
  const model::Time earlier = *model::Time::ParseRFC3339("2024-06-01T10:00:00Z");
  for (const auto& t : VersionTables()) ASSERT_FALSE(t.report(**store, *ctx, 7, "srv", earlier)) << t.name;
  EXPECT_EQ(versions(), "2024-06-01 10:00:00 - | 2024-06-01 10:00:00+00 -");
  // The first resync dates the rows; from then on a report from before it is not taken.
  const model::Time resync = *model::Time::ParseRFC3339("2025-01-01T00:00:00Z");
  (*store)->SetClocks([&] { return resync; }, [&] { return resync; });
  // The resync is dated 2025-01-01 and the report carries 2024-06-01. The very version that was
  // taken a moment ago is now dropped.
  for (const auto& t : VersionTables()) {
    ASSERT_FALSE(t.reset(**store, *ctx, 7)) << t.name;
    ASSERT_FALSE(t.report(**store, *ctx, 7, "srv", earlier)) << t.name;
  }
  // Both rows hold the zero version beside the date of the resync, taken from the clock set above.
  EXPECT_EQ(versions(), "0001-01-01 00:00:00 2025-01-01 00:00:00 | 0001-01-01 00:00:00+00 2025-01-01 00:00:00+00");
}

TEST_F(SitesDevicesTest, RoleSyncAudit) {
  const model::Time t1 = *model::Time::ParseRFC3339("2024-06-01T00:00:00Z");
  const model::Time t0 = *model::Time::ParseRFC3339("2024-05-31T00:00:00Z");
  auto entry = [&](std::string type, std::optional<std::string> password) {
    auto a = std::make_shared<model::RoleSyncAudit>();
    a->DomainID = kSouth;
    a->Type = std::move(type);
    a->UserID = kVik;
    a->UserPassword = std::move(password);
    a->IsActive = true;
    // A wrong number on purpose: inserting must replace it with the entry's position in its batch.
    a->Index = 99;
    return a;
  };
  auto Audits = [](std::initializer_list<std::shared_ptr<model::RoleSyncAudit>> entries) {
    model::RoleSyncAudits out;
    out.assign(entries.begin(), entries.end());
    return out;
  };
  Case("entries are numbered in list order and come back by time, then index", [&] {
    // The entries are shared pointers, so the numbers given during the insert can be read back
    // from this list afterwards.
    auto later = Audits({entry("user", Seal("vms-pass")), entry("role", std::nullopt),
                                   entry("user_role", std::nullopt)});
    for (auto& a : later) a->Time = t1;
    auto earlier = Audits({entry("role", std::nullopt)});
    earlier[0]->Time = t0;
    earlier[0]->IsApplied = true;
    // The batch with the later time goes in first. The order of the listing can then come only
    // from the stored times and not from the order of insertion.
    ASSERT_FALSE(S().InsertAudits(Ctx(), later));
    ASSERT_FALSE(S().InsertAudits(Ctx(), earlier));
    // The third entry got number 2: counting starts at 0 and the 99 is gone.
    EXPECT_EQ(later[2]->Index, 2);
    auto all = S().ListAllAudits(Ctx(), DomainRec(kSouth));
    ASSERT_TRUE(all) << Msg(all.error());
    std::vector<std::pair<std::string, int64_t>> got;
    for (const auto& a : *all) {
      // Keeps the span from t0 to t1, which leaves out the entries the fixture already holds for
      // this domain.
      if (a->Time <= t1 && a->Time >= t0) got.emplace_back(a->Type, a->Index);
    }
    EXPECT_EQ(got, (std::vector<std::pair<std::string, int64_t>>{{"role", 0}, {"user", 0}, {"role", 1}, {"user_role", 2}}));
    auto pending = S().GetDomainNotAppliedAudits(Ctx(), DomainRec(kSouth));
    ASSERT_TRUE(pending);
    for (const auto& a : *pending) EXPECT_FALSE(a->IsApplied);
    EXPECT_EQ(pending->size(), 4u);  // three new ones and Vik's of the world
    // Looks for time and type together, because the list also contains entries that this case did
    // not insert.
    const auto& user = *std::find_if(all->begin(), all->end(), [&](auto& a) { return a->Time == t1 && a->Type == "user"; });
    EXPECT_EQ(*World::Get().base->Secrets().Open(*user->UserPassword), "vms-pass");
  });
  Case("a readable password is refused and nothing of the batch is written", [&] {
    // The valid entry comes first, so a store that wrote entries before checking the whole batch
    // would leave it behind. The count of 2 is what the fixture holds for domain 202.
    auto batch = Audits({entry("role", std::nullopt), entry("user", std::string("vms-pass"))});
    for (auto& a : batch) a->Time = t1;
    EXPECT_EQ(Msg(S().InsertAudits(Ctx(), batch)), "pg: column \"user_password\" keeps secrets only in encrypted form");
    EXPECT_EQ(Int("SELECT count(*) FROM role_sync_audit WHERE domain_id = 202"), 2);
  });
  Case("a second batch at the same time of the domain fails whole", [&] {
    auto first = Audits({entry("role", std::nullopt)});
    first[0]->Time = t1;
    ASSERT_FALSE(S().InsertAudits(Ctx(), first));
    auto second = Audits({entry("role", std::nullopt), entry("oops", std::nullopt)});
    for (auto& a : second) a->Time = t0;
    // This entry gets time t1 and number 0, the pair that the entry of the first batch already
    // holds. Its neighbour at t0 must not stay either: the count of 3 is the fixture's 2 plus the
    // 1 of the first batch.
    second[0]->Time = t1;
    EXPECT_TRUE(Attempt([&] { return S().InsertAudits(Ctx(), second); }));
    EXPECT_EQ(Int("SELECT count(*) FROM role_sync_audit WHERE domain_id = 202"), 3);
    // An empty batch is accepted and does nothing that could fail.
    model::RoleSyncAudits none;
    EXPECT_FALSE(S().InsertAudits(Ctx(), none));
  });
  Case("applying by ids and by domain; pending again; the journal deleted", [&] {
    auto pending = *S().GetDomainNotAppliedAudits(Ctx(), DomainRec(kSouth));
    ASSERT_EQ(pending.size(), 1u);
    const std::vector<int64_t> ids = pending.GetAuditIDs();
    ASSERT_FALSE(S().ApplyAudits(Ctx(), ids));
    EXPECT_TRUE(S().GetDomainNotAppliedAudits(Ctx(), DomainRec(kSouth))->empty());
    // Applying only sets a flag: both entries are still in the full list, and the ids can be made
    // pending again.
    EXPECT_EQ(S().ListAllAudits(Ctx(), DomainRec(kSouth))->size(), 2u);
    ASSERT_FALSE(S().MarkAuditsAsNotApply(Ctx(), ids));
    EXPECT_EQ(S().GetDomainNotAppliedAudits(Ctx(), DomainRec(kSouth))->size(), 1u);
    // Empty id lists are fine here, unlike the calls that delete devices, which refuse them.
    EXPECT_FALSE(S().ApplyAudits(Ctx(), {}));
    EXPECT_FALSE(S().MarkAuditsAsNotApply(Ctx(), {}));
    ASSERT_FALSE(S().SetDomainAuditsAsApplied(Ctx(), kSouth));
    EXPECT_TRUE(S().GetDomainNotAppliedAudits(Ctx(), DomainRec(kSouth))->empty());
    // North's pending entry shows that applying by domain left other domains alone.
    EXPECT_EQ(S().GetDomainNotAppliedAudits(Ctx(), DomainRec(kNorth))->size(), 1u);
    ASSERT_FALSE(S().DeleteAllDomainAudits(Ctx(), kSouth));
    EXPECT_TRUE(S().ListAllAudits(Ctx(), DomainRec(kSouth))->empty());
  });
}

// ---- cron jobs ---------------------------------------------------------------------------------

TEST_F(SitesDevicesTest, CronJobs) {
  CronManagerPQStore cron(World::Get().base);
  const std::string id = "6f0c2f4e-8f3a-4c1b-9d2e-0a1b2c3d4e5f";
  model::CronJob job{.ID = id, .Type = "sync_with_ldap_server", .CronCode = "0 3 * * *", .Timezone = "UTC",
                     .Meta = R"({"sourceId":7})"};
  ASSERT_FALSE(cron.InsertCronJob(Ctx(), job));
  // Same id, other schedule. The second insert returns no error but changes nothing, so a caller
  // who wants a new schedule has to use the update.
  auto other = job;
  other.CronCode = "5 5 * * *";
  ASSERT_FALSE(cron.InsertCronJob(Ctx(), other));  // kept as it is
  auto got = cron.GetCronJobByID(Ctx(), id);
  ASSERT_TRUE(got) << Msg(got.error());
  EXPECT_EQ(got->CronCode, "0 3 * * *");
  EXPECT_EQ(got->Meta, R"({"sourceId":7})");
  EXPECT_EQ(got->Timezone, std::optional<std::string>("UTC"));

  // The update replaces the schedule, the time zone and the meta text, and an unset or empty value
  // clears the old one. The type is not written: the job is still found under its first type and
  // not under "another".
  other.Type = "another";
  other.Timezone = std::nullopt;
  other.Meta = "";
  ASSERT_FALSE(cron.UpdateCronJob(Ctx(), other));
  got = cron.GetCronJobByID(Ctx(), id);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Type, "sync_with_ldap_server");
  EXPECT_EQ(got->CronCode, "5 5 * * *");
  EXPECT_EQ(got->Timezone, std::nullopt);
  EXPECT_EQ(got->Meta, "");
  EXPECT_EQ(cron.GetJobsByType(Ctx(), "sync_with_ldap_server")->size(), 1u);
  EXPECT_TRUE(cron.GetJobsByType(Ctx(), "another")->empty());

  // An id that is not a UUID gives some error, while a well-formed one that matches no job gives
  // "not found", so callers can tell bad input from a missing job.
  EXPECT_TRUE(Attempt([&] { return ErrOf(cron.GetCronJobByID(Ctx(), "not-a-uuid")); }));
  EXPECT_EQ(ErrOf(cron.GetCronJobByID(Ctx(), "00000000-0000-0000-0000-000000000001")), ErrEntryNotFound());
  ASSERT_FALSE(cron.DeleteCronJobByID(Ctx(), id));
  // Deleting the job again is not an error.
  ASSERT_FALSE(cron.DeleteCronJobByID(Ctx(), id));
  EXPECT_EQ(ErrOf(cron.GetCronJobByID(Ctx(), id)), ErrEntryNotFound());
}

}  // namespace
}  // namespace zc::store::tenancy
