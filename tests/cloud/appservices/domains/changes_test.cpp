// Changes of a domain by its users and its VMS, what the site is told after the commit, its
// connections and web client address, and the regions, clusters and storage new domains may take.
#include <sys/statvfs.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "fixture.h"

#include "cloud/services/auth/assembly.h"
#include "cloud/store/postgres/store.h"

namespace zc::appservices::domains::testing {
namespace {

// Builds a registry entry for a domain's agent. Host, prefix and key are the parts of the web
// address the connection test expects: key "5_0" reads zrp.example.com/zrp/5_0/. The capabilities
// object is created even with webServer false, so that case stands for an agent that lists no web
// server, not for one that reported nothing.
std::shared_ptr<model::ConnectionInfo> WebConn(int64_t domain, const std::string& key, bool webServer) {
  auto c = std::make_shared<model::ConnectionInfo>();
  c->DomainID = domain;
  c->ConnKey = key;
  c->PublicHost = "zrp.example.com";
  c->ZrpPrefix = "zrp";
  c->NameZrpServer = "zrp-2";
  c->DomainInfoMsg = std::make_shared<model::DomainInfoMsg>();
  c->DomainInfoMsg->Capabilities = std::make_shared<model::AgentCapabilities>();
  if (webServer) c->DomainInfoMsg->Capabilities->VMSCapabilities = {"agent.cap.web.server"};
  return c;
}

class ChangesTest : public DomainsTest {};

// The refusals run first, against an untouched domain, so the empty list of site calls after them
// covers all four. Then comes one rename with the site online and one with it offline.
TEST_F(ChangesTest, AUserRenamesAndPlacesADomainAndTheSiteIsToldAfterTheCommit) {
  auto in = NewInstance();
  auto owner = MakeUser("renamer");
  auto viewer = MakeUser("rename-viewer");
  auto d = Connect(in, owner, "Old name");
  // Serves twice: its name makes the conflict in the third refusal, and as it gets no registry
  // entry it plays the offline site at the end.
  auto other = Connect(in, owner, "Taken");
  // The viewer needs a place in the domain, so that his refusal comes from the missing right to
  // rename and not from being a stranger to it.
  Grant(viewer, d.ID, "1.1");
  const std::string id = std::to_string(d.ID);
  // Puts the site online. Without this entry the successful rename below would be audited as
  // failed, as the one of the offline domain is.
  in.registry->Set(d.ID, {WebConn(d.ID, id + "_0", true)});

  struct Case {
    const char* name;
    const model::User* user;
    std::string newName;
    std::string key;
  };
  // The domain's own present name counts as taken just like the name of another domain of the
  // user: both give the same key.
  const std::vector<Case> refusals = {
      {"nothing to change", &owner, "", "error.bad.request"},
      {"the same name", &owner, "Old name", "error.domain.with.name.already.exists"},
      {"a name the user already has", &owner, "Taken", "error.domain.with.name.already.exists"},
      {"no right to rename", &viewer, "Mine now", "error.user.has.not.required.permission.in.domain"},
  };
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.name);
    model::DomainUpdateParams p;
    p.NewName = c.newName;
    auto got = in.app->UpdateDomainByUser(*Ctx(), *c.user, d.ID, p);
    ASSERT_FALSE(got);
    EXPECT_EQ(KeyOf(got.error()), c.key);
  }
  // None of the four refusals may have reached the site; the later check for exactly one call
  // relies on this too.
  EXPECT_TRUE(in.registry->SiteCalls().empty());

  model::DomainUpdateParams p;
  p.NewName = "New name";
  // Both values are exact in binary, so their text form has no rounding tail. They differ in size
  // and sign, so swapped coordinates or a lost minus would show: latitude goes to coordinates[0],
  // longitude to coordinates[1].
  p.Lat = std::make_shared<double>(52.5);
  p.Lng = std::make_shared<double>(-13.25);
  // The context is kept in a variable because the audit record is read from it after the call.
  // Where a test does not look at the record, a temporary context will do.
  auto ctx = Ctx();
  auto got = in.app->UpdateDomainByUser(*ctx, owner, d.ID, p);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->Name, "New name");
  EXPECT_EQ(Text("SELECT name || ':' || coordinates[0] || ':' || coordinates[1] FROM domain WHERE id = " + id),
            "New name:52.5:-13.25");
  // The name is stored in three places: the domain row, its node, and the value of its "name"
  // field. A rename has to change them together, so each is read on its own.
  EXPECT_EQ(Text("SELECT name FROM domain_nodes WHERE domain_id = " + id), "New name");
  EXPECT_EQ(Text("SELECT v.value FROM domain_fields_values v JOIN domain_fields f ON f.id = v.field_id "
                 "WHERE f.name = 'name' AND v.domain_id = " + id),
            "New name");
  // Comparing the whole list shows that the site got exactly one call, and that the new
  // coordinates caused none of their own.
  EXPECT_EQ(in.registry->SiteCalls(), std::vector<std::string>{"name:" + id + ":New name"});
  EXPECT_EQ(AuditOf(ctx)->Key, "audit.domain.update.success");

  // An offline site misses the rename: the rename stands, the record says the site was not told.
  p = {};
  // The parameters were just reset, so the coordinates of the first update do not travel into this
  // one: it is a rename alone.
  p.NewName = "Offline rename";
  auto offline = Ctx();
  ASSERT_TRUE(in.app->UpdateDomainByUser(*offline, owner, other.ID, p));
  EXPECT_EQ(Text("SELECT name FROM domain WHERE id = " + std::to_string(other.ID)), "Offline rename");
  // The call itself succeeded, so the audit key is where the missed notice shows.
  EXPECT_EQ(AuditOf(offline)->Key, "audit.domain.update.failed");
}

// A user renames several of his domains to one name at the same moment: one rename takes it, the
// others find it taken, as one after another would.
TEST_F(ChangesTest, RenamesToOneNameAtOnceLeaveItToOneDomain) {
  auto in = NewInstance();
  auto owner = MakeUser("twin-renamer");
  std::vector<model::Domain> domains;
  // The names "Twin 0" to "Twin 3" all differ from each other and from "Twins", so each of the
  // four renames would be valid if it ran alone.
  for (int i = 0; i < 4; ++i) domains.push_back(Connect(in, owner, "Twin " + std::to_string(i)));
  std::vector<std::string> outcomes(domains.size());
  // A start gate: every thread counts itself in and then spins until all four have arrived, so
  // that the renames overlap. Without it the first could be done before the last thread exists,
  // and nothing would be raced.
  std::atomic<size_t> ready = 0;
  std::vector<std::thread> threads;
  for (size_t i = 0; i < domains.size(); ++i) {
    // The index is captured by value because the loop goes on changing it. The rest is captured by
    // reference, which holds because all threads are joined before those locals go away.
    threads.emplace_back([&, i] {
      ready.fetch_add(1);
      while (ready.load() < domains.size()) std::this_thread::yield();
      model::DomainUpdateParams p;
      p.NewName = "Twins";
      auto got = in.app->UpdateDomainByUser(*Ctx(), owner, domains[i].ID, p);
      // Each thread writes its own slot of a vector that is no longer resized, so no lock is
      // needed. Outcomes are kept as text and judged on the main thread after the joins.
      outcomes[i] = got ? "renamed" : KeyOf(got.error());
    });
  }
  for (auto& t : threads) t.join();
  // One winner and three losers add up to all four threads, so a rename that failed for some other
  // reason, such as a database conflict passed on to the caller, would break one of the two
  // counts.
  EXPECT_EQ(std::count(outcomes.begin(), outcomes.end(), "renamed"), 1);
  EXPECT_EQ(std::count(outcomes.begin(), outcomes.end(), "error.domain.with.name.already.exists"), 3);
  // Builds a list such as "11,12,13,14", which limits the count below to this test's own domains,
  // whatever else the table holds.
  std::string ids;
  for (const auto& d : domains) ids += (ids.empty() ? "" : ",") + std::to_string(d.ID);
  EXPECT_EQ(Text("SELECT count(*) FROM domain WHERE name = 'Twins' AND id IN (" + ids + ")"), "1");
}

// Renaming, region and data loader are changed one after another on a single domain. The recorded
// site calls pile up across these steps, so the checks on them depend on this order.
TEST_F(ChangesTest, AVMSRenamesItselfUnlessManagedAndRegionsFollowTheirSets) {
  auto in = NewInstance();
  auto owner = MakeUser("vms");
  auto d = Connect(in, owner, "Vms name");
  const std::string id = std::to_string(d.ID);
  model::DomainUpdateParams p;
  p.NewName = "Told by VMS";
  auto byVms = Ctx();
  auto got = in.app->UpdateDomainByVms(*byVms, d, p);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(Text("SELECT name FROM domain WHERE id = " + id), "Told by VMS");
  // The new name came from the site itself, so nothing is sent back to it. The audit record is a
  // success although the site has no connection in the registry, unlike after a user's rename.
  EXPECT_TRUE(in.registry->SiteCalls().empty());
  EXPECT_EQ(AuditOf(byVms)->Key, "audit.domain.update.success");
  // Just the copy in memory becomes managed, while the row keeps its type. The refusal therefore
  // rests on the type of the domain object that is handed in.
  model::Domain managed = d;
  managed.Type = "vms/managed";
  auto refused = Ctx();
  EXPECT_EQ(KeyOf(in.app->UpdateDomainByVms(*refused, managed, p).error()), "error.forbidden.update.domain.name");
  EXPECT_EQ(AuditOf(refused)->Key, "audit.domain.update.failed");
  // Empty parameters are a bad request here too, as in a rename by a user.
  EXPECT_EQ(KeyOf(in.app->UpdateDomainByVms(*Ctx(), d, {}).error()), "error.bad.request");

  // "eu-managed" is a known region, but it belongs to the set for managed domains, and this domain
  // is not one. The refusal comes before anything is sent to the site.
  EXPECT_EQ(KeyOf(in.app->UpdateDomainRegion(*Ctx(), owner, d.ID, "eu-managed", true)), "error.wrong.region.value");
  EXPECT_TRUE(in.registry->SiteCalls().empty());
  // The call returns an error rather than a result, so a false value means success here and in the
  // other calls of this kind.
  ASSERT_FALSE(in.app->UpdateDomainRegion(*Ctx(), owner, d.ID, "us", true));
  EXPECT_EQ(Text("SELECT region FROM domain WHERE id = " + id), "us");
  // A successful change of region disconnects the site. This is the first call on the list, as
  // neither the VMS rename nor the refused region made one.
  EXPECT_EQ(in.registry->SiteCalls(), std::vector<std::string>{"disconnect:" + id});

  // Owning the domain is not enough: this call asks for a global permission, which the owner
  // lacks.
  EXPECT_EQ(KeyOf(in.app->UpdateBackupDepthByUserGlobalMode(*Ctx(), owner, d.ID, 7)),
            "user.has.not.required.global.permission");

  auto loader = Ctx();
  ASSERT_FALSE(in.app->ChangeDomainDataLoaderStateNotTx(*loader, owner, d.ID, false));
  EXPECT_EQ(Text("SELECT run_data_loader::text FROM domain WHERE id = " + id), "false");
  EXPECT_EQ(AuditOf(loader)->Key, "audit.domain.change.data.loader.success");
  // The disconnect from the region change is still on the list, so just the last entry is
  // compared. The closing 0 is the false that was passed.
  EXPECT_EQ(in.registry->SiteCalls().back(), "loader:" + id + ":0");
  // A site that cannot be reached fails the call; the row is already written.
  in.registry->Down(true);
  auto unreached = Ctx();
  // A true value means that an error came back.
  EXPECT_TRUE(in.app->ChangeDomainDataLoaderStateNotTx(*unreached, owner, d.ID, true));
  EXPECT_EQ(AuditOf(unreached)->Key, "audit.domain.change.data.loader.failed");
  // The column was false after the call before, so "true" proves that this failed call did write
  // it. The row and the site may thus disagree after a failure.
  EXPECT_EQ(Text("SELECT run_data_loader::text FROM domain WHERE id = " + id), "true");
}

// One domain is looked at first without connections, then with two, and at last by people or under
// ids that must get nothing.
TEST_F(ChangesTest, ConnectionsAndTheWebClientAddress) {
  auto in = NewInstance();
  auto owner = MakeUser("conns");
  auto stranger = MakeUser("conns-stranger");
  auto d = Connect(in, owner, "Connected");
  const std::string id = std::to_string(d.ID);

  // Without a registry entry the list of connections is still a success, with status "offline" and
  // no entries. The web address is an error in the same state, as there is no connection to point
  // it to.
  auto offline = in.app->GetDomainConnsInfo(*Ctx(), owner, d.ID, "");
  ASSERT_TRUE(offline) << offline.error().Message();
  EXPECT_EQ(offline->Status, "offline");
  EXPECT_TRUE(offline->Conns.empty());
  EXPECT_EQ(KeyOf(in.app->GetPublicURLForDomain(*Ctx(), owner, d.ID).error()), "error.conn.not.found");

  // The connection without a web server comes first, so code that simply took the first one would
  // return the wrong address.
  in.registry->Set(d.ID, {WebConn(d.ID, id + "_0", false), WebConn(d.ID, id + "_1", true)});
  auto online = in.app->GetDomainConnsInfo(*Ctx(), owner, d.ID, "");
  ASSERT_TRUE(online);
  EXPECT_EQ(online->Status, "online");
  ASSERT_EQ(online->Conns.size(), 2u);
  // The address in the list has no scheme and no leading slashes, whereas GetPublicURLForDomain
  // puts "//" in front of the same host, prefix and key.
  EXPECT_EQ(online->Conns[0].PublicURL, "zrp.example.com/zrp/" + id + "_0/");
  // The last argument filters by connection key: an empty one keeps all, and an unknown one gives
  // an empty list rather than an error.
  auto one = in.app->GetDomainConnsInfo(*Ctx(), owner, d.ID, id + "_1");
  ASSERT_EQ(one->Conns.size(), 1u);
  EXPECT_EQ(one->Conns[0].ConnKey, id + "_1");
  EXPECT_TRUE(in.app->GetDomainConnsInfo(*Ctx(), owner, d.ID, "nothing")->Conns.empty());
  // Only the connection whose agent serves the web server is chosen.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(*in.app->GetPublicURLForDomain(*Ctx(), owner, d.ID), "//zrp.example.com/zrp/" + id + "_1/");

  // An existing domain answers a stranger with 403, while an id that no domain has gives "not
  // found".
  EXPECT_EQ(StatusOf(in.app->GetDomainConnsInfo(*Ctx(), stranger, d.ID, "").error()), 403);
  EXPECT_EQ(StatusOf(in.app->GetPublicURLForDomain(*Ctx(), stranger, d.ID).error()), 403);
  EXPECT_EQ(KeyOf(in.app->GetDomainConnsInfo(*Ctx(), owner, d.ID + 999999, "").error()), "error.domain.not.found");
}

// The same calls are made before and after the user gets the right to create managed domains, so
// the refusals come first and the changes to the role in the middle.
TEST_F(ChangesTest, RegionsClustersAndVideoStorage) {
  const std::string dir = ::testing::TempDir();
  auto in = NewInstance(true, nullptr, [&](cloud::config::Config& c) {
    c.App().Clusters = {"north", "south"};
    // One path exists and one does not, to show that an unusable path spoils its own entry and not
    // the whole list.
    c.App().VideoStoragePaths = {dir, "/no/such/path/at/all"};
  });
  auto creator = MakeUser("storage");
  // The false leaves this user without the right to create domains, which is why even the list of
  // regions is refused to him.
  auto plain = MakeUser("storage-plain", false);
  auto regions = in.app->ListSupportDomainRegions(*Ctx(), creator);
  ASSERT_TRUE(regions) << regions.error().Message();
  EXPECT_EQ(regions->Remote, (std::vector<std::string>{"eu", "us"}));
  EXPECT_EQ(regions->Managed, std::vector<std::string>{"eu-managed"});
  EXPECT_EQ(StatusOf(in.app->ListSupportDomainRegions(*Ctx(), plain).error()), 403);
  // Clusters and storage paths ask for "createManagedDomains", which the creators lack.
  auto clusters = in.app->GetListClusterNames(*Ctx(), creator);
  ASSERT_FALSE(clusters);
  // Here the refusal is recognised by the text that names the failed step; for the storage paths
  // below, by its status.
  EXPECT_NE(clusters.error().Message().find("error while checking user domain permissions for get cluster list"),
            std::string::npos);
  EXPECT_EQ(StatusOf(in.app->ListVideoStoragePaths(*Ctx(), creator).error()), 403);

  // Membership in group 901 brings the role changed by the next statement. It is added to the
  // groups the user already has, and he still needs those to connect a domain further down.
  Exec("INSERT INTO users_user_groups (user_id, user_group_id) VALUES (" + std::to_string(creator.ID) + ", 901)");
  // This replaces the role's whole permission map instead of adding to it: whatever else the role
  // allowed is gone for everyone who holds it.
  Exec("UPDATE global_roles SET permissions = 'createManagedDomains=>1' WHERE uid = 'aa225a98-d7a6-48be-903b-196a09dfcb7e'");
  EXPECT_EQ(*in.app->GetListClusterNames(*Ctx(), creator), (std::vector<std::string>{"north", "south"}));
  auto paths = in.app->ListVideoStoragePaths(*Ctx(), creator);
  ASSERT_TRUE(paths) << paths.error().Message();
  ASSERT_EQ(paths->size(), 2u);
  struct statvfs vfs{};
  ASSERT_EQ(::statvfs(dir.c_str(), &vfs), 0);
  EXPECT_EQ((*paths)[0].Path, dir);
  EXPECT_FALSE((*paths)[0].Err);
  EXPECT_EQ((*paths)[0].FreeSize, static_cast<int64_t>(vfs.f_blocks * vfs.f_frsize));
  // The missing path keeps its place in the list, with its own error and a size of 0.
  EXPECT_TRUE((*paths)[1].Err);
  EXPECT_EQ((*paths)[1].FreeSize, 0);

  auto d = Connect(in, creator, "Stored");
  // A domain stored nowhere is the caller's question to the wrong domain: 400 with the key.
  auto nowhere = in.app->GetVideoStorageFreeSpaceLeftBytes(*Ctx(), creator, d.ID);
  ASSERT_FALSE(nowhere);
  // rfind with position 0 tests that the message starts with the key; more text may follow it.
  EXPECT_EQ(nowhere.error().Message().rfind("archive.path.is.not.set.for.domain", 0), 0u) << nowhere.error().Message();
  EXPECT_EQ(StatusOf(nowhere.error()), 400);
  Exec("UPDATE domain SET archive_path = '" + dir + "' WHERE id = " + std::to_string(d.ID));
  EXPECT_EQ(*in.app->GetVideoStorageFreeSpaceLeftBytes(*Ctx(), creator, d.ID), static_cast<int64_t>(vfs.f_blocks * vfs.f_frsize));
  // By now the domain has a storage path, so this 403 is about the user's rights and cannot be the
  // answer for a domain stored nowhere.
  EXPECT_EQ(StatusOf(in.app->GetVideoStorageFreeSpaceLeftBytes(*Ctx(), plain, d.ID).error()), 403);
}

}  // namespace
}  // namespace zc::appservices::domains::testing

namespace zc::appservices::domains::testing {
namespace {

class TokensTest : public DomainsTest {};

// One VMS domain is asked about by its administrator, by an operator and without any user. The
// last part removes the creator from the row, so the checks that need him must come before it.
TEST_F(TokensTest, VMSTokensForUsersAndTheDomainsCreator) {
  auto in = NewInstance();
  auto owner = MakeUser("tokens");
  auto viewer = MakeUser("tokens-viewer");
  auto d = Connect(in, owner, "Tokens");
  Grant(viewer, d.ID, "1.1");

  auto mine = in.app->GetZrpUserDomainResponseV2(*Ctx(), owner, d.ID);
  ASSERT_TRUE(mine) << mine.error().Message();
  ASSERT_TRUE(mine->Domain);
  // A JWT in compact form is header.payload.signature, hence exactly two dots.
  EXPECT_EQ(std::count(mine->Domain->Token.begin(), mine->Domain->Token.end(), '.'), 2) << mine->Domain->Token;
  // "delete" is the permission that tells the two roles apart: it must be present here and absent
  // for the operator below.
  EXPECT_NE(std::find(mine->Domain->Permissions.begin(), mine->Domain->Permissions.end(), "delete"),
            mine->Domain->Permissions.end());
  EXPECT_EQ(mine->Login, owner.Email);
  // Device permissions are absent for a VMS domain; they are filled for a tunnel device.
  EXPECT_FALSE(mine->DeviceWithPerms);
  // The domain handed on carries its key as stored, never readable.
  EXPECT_TRUE(!mine->Domain->Domain.PrivateKey || mine->Domain->Domain.PrivateKey->find("PRIVATE KEY") == std::string::npos);

  auto viewers = in.app->GetZrpUserDomainResponseV2(*Ctx(), viewer, d.ID);
  ASSERT_TRUE(viewers);
  // The operator's rights: some, never the administrator's "delete".
  const auto& vp = viewers->Domain->Permissions;
  // An empty list would pass the next check without proving anything, so it is ruled out first.
  EXPECT_FALSE(vp.empty());
  EXPECT_EQ(std::find(vp.begin(), vp.end(), "delete"), vp.end());

  // Without a user: the creator's token; a creator who is gone: no token at all.
  auto creators = in.app->GetTokenizeDomain(*Ctx(), nullptr, d.ID);
  ASSERT_TRUE(creators) << creators.error().Message();
  ASSERT_EQ(creators->Domains.size(), 1u);
  EXPECT_FALSE(creators->Domains[0].Token.empty());
  EXPECT_EQ(creators->Login, owner.Email);
  Exec("UPDATE domain SET create_user_id = NULL WHERE id = " + std::to_string(d.ID));
  // A domain without a creator is no failure: the answer has no domains and an empty login.
  auto none = in.app->GetTokenizeDomain(*Ctx(), nullptr, d.ID);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->Domains.empty());
  EXPECT_EQ(none->Login, "");
  // A domain that does not exist is an error even though a user is given. Its key is
  // "error.not.found", not the "error.domain.not.found" of the connection calls.
  auto missing = in.app->GetTokenizeDomain(*Ctx(), &owner, d.ID + 999999);
  ASSERT_FALSE(missing);
  EXPECT_EQ(KeyOf(missing.error()), "error.not.found");

  // No user has a device registered for the domain: no tokens.
  auto devices = in.app->GenerateDomainsTokenByDomainUser(*Ctx(), d);
  ASSERT_TRUE(devices) << devices.error().Message();
  EXPECT_TRUE(devices->empty());
}

TEST_F(TokensTest, ATunnelDevicesCreatorHasEveryDevicePermission) {
  auto in = NewInstance();
  auto owner = MakeUser("device-owner");
  auto other = MakeUser("device-other");
  auto cam = Connect(in, owner, "Cam", "device/tunnel");
  // The role given here is the one that brings an operator his permissions in a VMS domain. On a
  // tunnel device it brings none, as the last checks show.
  Grant(other, cam.ID, "1.1");
  auto mine = in.app->GetZrpUserDomainResponseV2(*Ctx(), owner, cam.ID);
  ASSERT_TRUE(mine) << mine.error().Message();
  ASSERT_TRUE(mine->DeviceWithPerms);
  EXPECT_TRUE(mine->DeviceWithPerms->IsFullAccess);
  // The whole list is compared, order included, so a permission that is added, dropped or moved
  // has to be changed here too.
  EXPECT_EQ(mine->DeviceWithPerms->Perms,
            (std::vector<std::string>{"deviceRename", "deviceUnbind", "deviceChangeCredentials", "deviceConfigureBridge",
                                      "deviceDownloadSupport"}));
  // Another user's rights come from the VMS domain the device is bound to: there is none, so he
  // holds nothing in it (the tunnel refuses him), which is no failure.
  auto theirs = in.app->GetZrpUserDomainResponseV2(*Ctx(), other, cam.ID);
  ASSERT_TRUE(theirs) << theirs.error().Message();
  // The object must be present though it is empty: that sets "no rights on this device" apart from
  // "not a device", where it is missing.
  ASSERT_TRUE(theirs->DeviceWithPerms);
  EXPECT_FALSE(theirs->DeviceWithPerms->IsFullAccess);
  EXPECT_TRUE(theirs->DeviceWithPerms->Perms.empty());
}

}  // namespace
}  // namespace zc::appservices::domains::testing

namespace zc::appservices::domains::testing {
namespace {

class ConnectAnswerTest : public DomainsTest {};

// The steps share one set of parameters and change it as they go. Attempts are counted per node,
// so the node name is changed whenever a step needs a fresh allowance.
TEST_F(ConnectAnswerTest, TheAgentLearnsWhereToConnectOrWhyNot) {
  auto in = NewInstance(true, nullptr, [](cloud::config::Config& c) {
    c.App().ZrpConnectionHost = "zrp.example.com:443";
    c.App().ZrpConnectionSecured = true;
    // With no internal host, and no area in the request, the agent has to get the external
    // address.
    c.App().ZrpConnectionInternalHost = "";
    c.App().ZrpAgentPoolSize = 2;
    // 90 seconds come back to the agent as the text "1m30s", not as a number.
    c.App().ZrpAgentGetAllUnitsInterval = std::chrono::seconds(90);
    c.App().ZrpAgentSyncSecurityIntervalMinutes = 15;
  });
  auto owner = MakeUser("agent");
  auto d = Connect(in, owner, "Agent site");
  // The remainder is 0 to 199, so the last part of the address stays valid: domain 431 gets
  // 198.51.100.31. Neighbouring domains thus connect from different addresses.
  GetZRPConnectAddrParams p{.DomainID = d.ID, .IP = "198.51.100." + std::to_string(d.ID % 200)};
  // "yamux" is offered first and "smux" is still chosen, so the order of the offer does not
  // decide.
  p.Body.AcceptZrpTunnelProtocol = {"yamux", "smux"};
  p.Body.Vms = ZrpConnectVms{.NodeName = "node-a", .RevisionNumber = "r1", .DomainVmsUID = "vms-uid-1"};
  p.Body.ZrpAgent.RevisionNumber = "a1";
  // This call is the first of the attempts counted below: one here and three in the loop make the
  // four that pass.
  auto got = in.app->ResolveZrpConnectInfo(*Ctx(), p);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->Reason, "");
  EXPECT_EQ(got->ZrpConnectAddr, "zrp.example.com:443");
  EXPECT_TRUE(got->ZrpConnectSecured);
  EXPECT_EQ(got->ZrpTunnelProtocol, "smux");
  EXPECT_EQ(got->ZrpAgentPoolSize, 2);
  EXPECT_EQ(got->GetAllUnitsInterval, "1m30s");
  EXPECT_TRUE(got->RunConfigSync);
  EXPECT_TRUE(got->RunDataLoader);
  // The VMS identifier sent in the request is written to the domain's row as part of the answer.
  EXPECT_EQ(Text("SELECT vms_uid FROM domain WHERE id = " + std::to_string(d.ID)), "vms-uid-1");

  // Three more attempts pass, the fifth of this node is refused; another node has its own bucket.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(in.app->ResolveZrpConnectInfo(*Ctx(), p)) << i;
  auto refused = in.app->ResolveZrpConnectInfo(*Ctx(), p);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(IsTooManyConnectionAttempts(refused.error())) << refused.error().Message();
  EXPECT_NE(refused.error().Message().find("for domain id: " + std::to_string(d.ID)), std::string::npos);
  p.Body.Vms->NodeName = "node-b";
  // An agent that names no tunnel protocol gets "yamux".
  p.Body.AcceptZrpTunnelProtocol = {};
  auto other = in.app->ResolveZrpConnectInfo(*Ctx(), p);
  ASSERT_TRUE(other) << other.error().Message();
  EXPECT_EQ(other->ZrpTunnelProtocol, "yamux");

  // A deleted domain is told so without an error; a corvial domain is refused.
  p.Body.Vms->NodeName = "node-c";
  Exec("UPDATE domain SET type = 'vms/corvial' WHERE id = " + std::to_string(d.ID));
  auto corvial = in.app->ResolveZrpConnectInfo(*Ctx(), p);
  ASSERT_FALSE(corvial);
  EXPECT_NE(corvial.error().Message().find("forbidden domain type"), std::string::npos);
  // The row keeps the type "vms/corvial" that was refused a moment ago. The answer changes to
  // "deleted", so deletion takes precedence over the forbidden type.
  Exec("UPDATE domain SET history_time = now() WHERE id = " + std::to_string(d.ID));
  auto deleted = in.app->ResolveZrpConnectInfo(*Ctx(), p);
  ASSERT_TRUE(deleted);
  EXPECT_EQ(deleted->Reason, "domain.deleted.in.reroz");

  // A tunnel device that is already online is told so.
  auto cam = Connect(in, owner, "Online cam", "device/tunnel");
  // An empty connection record is enough: its mere presence makes the device count as online.
  in.registry->Set(cam.ID, {std::make_shared<model::ConnectionInfo>()});
  auto online = in.app->ResolveZrpConnectInfo(*Ctx(), {.DomainID = cam.ID, .IP = "203.0.113.9"});
  ASSERT_TRUE(online);
  EXPECT_EQ(online->Reason, "video.device.already.online");
}

// The address follows from the area in the request and from whether an internal host is
// configured. "external" gives the external host in both setups; with an internal host, "internal"
// and an unknown area give that one.
TEST_F(ConnectAnswerTest, TheAreaPicksTheFixedAddress) {
  struct Case {
    std::string internalHost, area, want;
  };
  // Without an internal host, "internal" gives an empty address instead of falling back to the
  // external one, while an empty area does get the external one.
  const std::vector<Case> cases = {
      {"", "external", "ext:1"},       {"", "internal", ""},       {"", "", "ext:1"},
      {"int:2", "external", "ext:1"},  {"int:2", "internal", "int:2"}, {"int:2", "other", "int:2"},
  };
  auto owner = MakeUser("areas");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.internalHost + "/" + c.area);
    // The hosts are part of the configuration, so each case needs an instance of its own.
    auto in = NewInstance(false, nullptr, [&](cloud::config::Config& cfg) {
      cfg.App().ZrpConnectionHost = "ext:1";
      cfg.App().ZrpConnectionInternalHost = c.internalHost;
      cfg.App().ZrpConnectionSecured = true;
      // The two flags differ on purpose, so the flag in the answer shows which host it was taken
      // with.
      cfg.App().ZrpConnectionInternalSecured = false;
    });
    auto d = Connect(in, owner, "Area");
    GetZRPConnectAddrParams p{.DomainID = d.ID, .IP = "192.0.2.1"};
    p.Body.Area = c.area;
    auto got = in.app->ResolveZrpConnectInfo(*Ctx(), p);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->ZrpConnectAddr, c.want);
    EXPECT_EQ(got->ZrpConnectSecured, c.want == "ext:1");
  }
}

}  // namespace
}  // namespace zc::appservices::domains::testing

namespace zc::appservices::domains::testing {
namespace {

class HostedTest : public DomainsTest {
 protected:
  // The built-in administrator role, made to hold the hosted-domain rights, for the user.
  void MakeHostAdmin(const model::User& u) {
    // The role's whole permission map is replaced, and for all its holders: after one call, anyone
    // put into group 901 has both rights. The corvial test relies on this for its second host.
    Exec("UPDATE global_roles SET permissions = 'createManagedDomains=>1, createCorvialDomains=>1' "
         "WHERE uid = 'aa225a98-d7a6-48be-903b-196a09dfcb7e'");
    Exec("INSERT INTO users_user_groups (user_id, user_group_id) VALUES (" + std::to_string(u.ID) + ", 901)");
  }
};

TEST_F(HostedTest, AManagedDomainIsNamedByItsFieldAndDeletedByAFieldsValue) {
  auto in = NewInstance(true, nullptr, [](cloud::config::Config& c) { c.App().Clusters = {"north"}; });
  auto host = MakeUser("host");
  auto plain = MakeUser("host-plain");
  // The ids of the fields are given out by the database, so they are looked up by name.
  auto field = [&](const std::string& name) { return Int("SELECT id FROM domain_fields WHERE name = '" + name + "'"); };
  // The parameters have no name of their own: the domain is called after the value of its "name"
  // field. A field is given as id, name and value; here the id identifies it and the name stays
  // empty.
  model::CreateManagedDomainParams p{.ArchivePath = "/archives/a",
                                     .ArchiveEncryptionNeeded = true,
                                     .ClusterName = "north",
                                     .DomainManagedFields = {{field("name"), "", "Hosted"}, {field("storageDepth"), "", "14"}}};
  EXPECT_EQ(StatusOf(in.app->CreateManagedDomain(*Ctx(), plain, p).error()), 403);
  MakeHostAdmin(host);
  // The same request without the "name" field: the user has the right by now, so the refusal is
  // about the missing name.
  auto unnamed = p;
  unnamed.DomainManagedFields = {{field("storageDepth"), "", "14"}};
  EXPECT_EQ(KeyOf(in.app->CreateManagedDomain(*Ctx(), host, unnamed).error()), "error.domain.name.required");

  auto ctx = Ctx();
  auto d = in.app->CreateManagedDomain(*ctx, host, p);
  ASSERT_TRUE(d) << d.error().Message();
  const std::string id = std::to_string(d->ID);
  // For the encrypted archive password just the length is compared, since the test does not know
  // its value.
  EXPECT_EQ(Text("SELECT type || ':' || name || ':' || archive_path || ':' || cluster_name || ':' || "
                 "length(archive_password_encrypted) FROM domain WHERE id = " + id),
            "vms/managed:Hosted:/archives/a:north:96");
  // The sort inside string_agg fixes the order of the pairs; without it the joined text could
  // vary.
  EXPECT_EQ(Text("SELECT string_agg(f.name || '=' || v.value, ',' ORDER BY f.name) FROM domain_fields_values v "
                 "JOIN domain_fields f ON f.id = v.field_id WHERE v.domain_id = " + id),
            "name=Hosted,storageDepth=14");
  EXPECT_EQ(AuditOf(ctx)->Key, "audit.managed.domain.create.success");
  EXPECT_EQ(AuditOf(ctx)->DomainID, d->ID);
  auto policies = in.queue->On("reroz.domain.policy.change");
  ASSERT_FALSE(policies.empty());
  EXPECT_NE(policies.back().body.find("\"type\":\"zdEventCreatePolicy\""), std::string::npos);

  // A second one of the same name takes a suffix, in the domain and in its "name" field.
  auto again = in.app->CreateManagedDomain(*Ctx(), host, p);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Name, "Hosted_1");
  EXPECT_EQ(Text("SELECT v.value FROM domain_fields_values v JOIN domain_fields f ON f.id = v.field_id "
                 "WHERE f.name = 'name' AND v.domain_id = " + std::to_string(again->ID)),
            "Hosted_1");

  // A deletion that says nothing about which domain is meant is refused.
  EXPECT_EQ(KeyOf(in.app->DeleteManagedDomain(*Ctx(), host, {})), "error.params.not.set");
  auto del = Ctx();
  // Here the field is identified by its name, with id 0. The first domain holds "Hosted" and the
  // second "Hosted_1", so this value matches the second one.
  ASSERT_FALSE(in.app->DeleteManagedDomain(*del, host, {.Field = model::DomainManagedFieldParam{0, "name", "Hosted_1"}}));
  // The row is not removed: deletion sets the time and the user of its history columns, so the
  // domain can still be read by id.
  EXPECT_EQ(Text("SELECT (history_time IS NOT NULL) || ':' || history_user_id FROM domain WHERE id = " +
                 std::to_string(again->ID)),
            "true:" + std::to_string(host.ID));
  EXPECT_EQ(AuditOf(del)->Key, "audit.managed.domain.delete.success");
  EXPECT_EQ(in.queue->On("reroz.delete.domain").size(), 1u);
}

TEST_F(HostedTest, ACorvialDomainsTokenGoesOnlyToItsOwnPeople) {
  auto in = NewInstance();
  auto host = MakeUser("corvial");
  auto otherHost = MakeUser("corvial-other");
  MakeHostAdmin(host);
  // The insert alone is enough, because MakeHostAdmin has just given the group's role both rights.
  // The second host thus differs from the first in nothing but not having made the domain.
  Exec("INSERT INTO users_user_groups (user_id, user_group_id) VALUES (" + std::to_string(otherHost.ID) + ", 901)");
  EXPECT_EQ(KeyOf(in.app->CreateCorvialDomain(*Ctx(), host, "").error()), "error.domain.name.required");
  auto d = in.app->CreateCorvialDomain(*Ctx(), host, "Corvial");
  ASSERT_TRUE(d) << d.error().Message();
  EXPECT_EQ(d->Type, "vms/corvial");
  auto token = in.app->GenerateTokenCorvialDomain(*Ctx(), host, d->ID);
  ASSERT_TRUE(token) << token.error().Message();
  // The second member of the returned pair is the token; reading it back must give the id of this
  // very domain.
  EXPECT_EQ(in.auth->ParseDomainToken(token->second)->DomainID, d->ID);
  // Another tenant with the same global right, and a domain of another type, are refused.
  EXPECT_EQ(StatusOf(in.app->GenerateTokenCorvialDomain(*Ctx(), otherHost, d->ID).error()), 403);
  // The host owns this domain himself, so the refusal below is due to its type.
  auto onsite = Connect(in, host, "Not corvial");
  EXPECT_EQ(StatusOf(in.app->GenerateTokenCorvialDomain(*Ctx(), host, onsite.ID).error()), 403);
  EXPECT_EQ(KeyOf(in.app->GenerateTokenCorvialDomain(*Ctx(), host, d->ID + 999999).error()), "error.domain.not.found");

  ASSERT_FALSE(in.app->DeleteCorvialDomain(*Ctx(), host, d->ID));
  EXPECT_EQ(Text("SELECT (history_time IS NOT NULL)::text FROM domain WHERE id = " + std::to_string(d->ID)), "true");
  // The absence of an event cannot be waited for, so one that was sent by mistake gets some time
  // to arrive before the list is read.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // The list of events has its own mutex, held for the whole loop so that nothing can be appended
  // while it is read.
  std::lock_guard l(*in.events_mu);
  for (const auto& e : *in.events) EXPECT_EQ(e.rfind("domain.deleted", 0), std::string::npos) << e;
}

}  // namespace
}  // namespace zc::appservices::domains::testing
