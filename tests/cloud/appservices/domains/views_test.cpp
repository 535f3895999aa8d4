// What users see of domains and attach to them: the lists with rights, sync flags, managed fields
// and tunnel state; the permission table; the administrator's list; one domain's details; custom
// fields; subscriptions; coordinates.
#include "fixture.h"

#include "cloud/services/domain/service.h"
#include "cloud/store/postgres/store.h"
#include "cloud/util/paging.h"

namespace zc::appservices::domains::testing {
namespace {

// The public addresses asserted in the list test are assembled from these parts: for domain 7 the
// key is "7_0", and host, ZrpPrefix, key and prefix join to //zrp.example.com/zrp/7_0/webclient/.
// Changing a literal here changes those expectations.
std::shared_ptr<model::ConnectionInfo> Conn(int64_t domain, std::vector<std::string> caps,
                                            std::vector<std::string> prefixes = {"webclient"}) {
  auto c = std::make_shared<model::ConnectionInfo>();
  c->DomainID = domain;
  c->ConnKey = std::to_string(domain) + "_0";
  c->PublicHost = "zrp.example.com";
  c->ZrpPrefix = "zrp";
  c->PrivateURLPrefixes = std::move(prefixes);
  c->NameZrpServer = "zrp-1";
  c->DomainInfoMsg = std::make_shared<model::DomainInfoMsg>();
  c->DomainInfoMsg->Capabilities = std::make_shared<model::AgentCapabilities>();
  c->DomainInfoMsg->Capabilities->VMSCapabilities = std::move(caps);
  return c;
}

// Adds nothing to DomainsTest; it only gives these tests their own suite name.
class ViewsTest : public DomainsTest {};

TEST_F(ViewsTest, ThePagedListCarriesRightsSyncFieldsAndTunnelState) {
  auto in = NewInstance();
  auto owner = MakeUser("lister");
  auto onsite = Connect(in, owner, "A-onsite");
  auto tunnel = Connect(in, owner, "B-tunnel", "device/tunnel");
  auto managed = Connect(in, owner, "C-managed");
  Exec("UPDATE domain SET type = 'vms/managed' WHERE id = " + std::to_string(managed.ID));
  // An UPDATE inserts nothing, so this relies on Connect having already stored a value row for the
  // domain. The field loop further down expects exactly the "name" field to hold a value.
  Exec("UPDATE domain_fields_values SET value = 'C-managed' WHERE domain_id = " + std::to_string(managed.ID));
  // An unapplied role-sync record for the owner on every domain.
  for (int64_t id : {onsite.ID, tunnel.ID, managed.ID}) {
    // Active but not applied is the state that makes an ordinary domain count as unsynced. The
    // tunnel domain gets the same record, so its synced flag can only come from its type.
    Exec("INSERT INTO role_sync_audit (domain_id, \"time\", type, \"index\", user_id, is_active, is_applied) VALUES (" +
         std::to_string(id) + ", now(), 'user', 0, " + std::to_string(owner.ID) + ", true, false)");
  }
  // Only the on-site domain gets a registry entry, which is why it is online below while the
  // tunnel domain is offline.
  in.registry->Set(onsite.ID, {Conn(onsite.ID, {"agent.cap.web.configurator", "agent.cap.nbl.proxy"})});

  util::ListPageParamsImpl page(0, 10);
  auto got = in.app->ListDomainsByUserPagedNotTx(*Ctx(), {}, owner, page, nullptr);
  ASSERT_TRUE(got) << got.error().Message();
  // This must stop the test on a mismatch: the map lookups below would insert a null pointer for a
  // missing ID and then dereference it.
  ASSERT_EQ(got->Count, 3);
  EXPECT_EQ(got->Total, 3);
  std::map<int64_t, std::shared_ptr<model::DomainWithAdditionalData>> by;
  // Keyed by ID so that the checks don't depend on the order in which the list returns the
  // domains.
  for (auto& d : got->Domains) by[d->Domain.ID] = d;
  // The tunnel device counts as synced whatever its records say.
  EXPECT_FALSE(by[onsite.ID]->IsSynced);
  EXPECT_TRUE(by[tunnel.ID]->IsSynced);
  ASSERT_TRUE(by[onsite.ID]->Permissions);
  EXPECT_TRUE(by[onsite.ID]->Permissions->contains("delete"));
  EXPECT_EQ(by[onsite.ID]->Status, "online");
  // The web client address is scheme-relative, with a leading "//", while the public ZRP address
  // has no leading slashes and ends after the connection key.
  EXPECT_EQ(by[onsite.ID]->WebClientURL, "//zrp.example.com/zrp/" + std::to_string(onsite.ID) + "_0/webclient/");
  EXPECT_EQ(by[onsite.ID]->PublicZRPURL, "zrp.example.com/zrp/" + std::to_string(onsite.ID) + "_0/");
  EXPECT_EQ(by[onsite.ID]->WebConfiguratorURL, by[onsite.ID]->WebClientURL + "configurator/");
  EXPECT_EQ(by[onsite.ID]->RerozAuthority, "zrp-1");
  EXPECT_EQ(by[tunnel.ID]->Status, "offline");
  EXPECT_TRUE(by[onsite.ID]->DomainManagedFields.empty());
  ASSERT_EQ(by[managed.ID]->DomainManagedFields.size(), 7u);
  // All seven fields are returned whether set or not; an unset one has an empty optional, and only
  // "name" was stored for this domain.
  for (const auto& f : by[managed.ID]->DomainManagedFields) {
    EXPECT_EQ(f.Value.has_value(), f.Name == "name") << f.Name;
  }

  // Everything excluded: no fields, no flags, no rights, no tunnel state, no registry call.
  model::ExcludeDomainInfoParams all{true, true, true, true};
  // Taken before the bare request, so that even one registry lookup during it would make the later
  // comparison fail.
  const int calls = in.registry->calls;
  // The type filter leaves only the managed domain, the one that had seven fields above, so the
  // empty field list comes from the exclusion and not from the domain.
  auto bare = in.app->ListDomainsByUserPagedNotTx(*Ctx(), {"vms/managed"}, owner, page, &all);
  ASSERT_TRUE(bare) << bare.error().Message();
  ASSERT_EQ(bare->Count, 1);
  EXPECT_TRUE(bare->Domains[0]->DomainManagedFields.empty());
  EXPECT_FALSE(bare->Domains[0]->Permissions);
  EXPECT_EQ(bare->Domains[0]->Status, "");
  EXPECT_EQ(in.registry->calls, calls);

  // Past the end: no rows, the true total. An unreachable registry fails the list.
  util::ListPageParamsImpl far(50, 10);
  auto empty = in.app->ListDomainsByUserPagedNotTx(*Ctx(), {}, owner, far, nullptr);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->Count, 0);
  EXPECT_EQ(empty->Total, 3);
  // The request is the same one that succeeded at the start, so only the registry state differs:
  // the whole list fails and no domain is reported as offline instead. It comes last because the
  // registry stays down.
  in.registry->Down(true);
  EXPECT_FALSE(in.app->ListDomainsByUserPagedNotTx(*Ctx(), {}, owner, page, nullptr));
}

TEST_F(ViewsTest, TheTreeViewCountsGroupsAndThePermissionTableHidesTheServiceDomain) {
  auto in = NewInstance();
  auto owner = MakeUser("tree");
  auto a = Connect(in, owner, "Tree-A");
  auto b = Connect(in, owner, "Tree-B");
  // An empty capability list is enough for the domain to be online.
  in.registry->Set(a.ID, {Conn(a.ID, {})});
  auto tree = in.app->ListDomainsWithGroupsByUserNotTx(*Ctx(), owner, std::nullopt);
  ASSERT_TRUE(tree) << tree.error().Message();
  ASSERT_EQ(tree->Domains.size(), 2u);
  // Unlike in the paged test, the order matters here: Tree-A is expected first and Tree-B second.
  EXPECT_EQ(tree->Domains[0]->Domain.Name, "Tree-A");
  EXPECT_EQ(tree->Domains[0]->Status, "online");
  EXPECT_GT(tree->Domains[0]->DomainNodeId, 0);
  EXPECT_TRUE(tree->Domains[1]->Permissions);

  auto table = in.app->GetUserDomainPermissions(*Ctx(), owner.ID);
  ASSERT_TRUE(table) << table.error().Message();
  ASSERT_EQ(table->size(), 2u);
  EXPECT_TRUE((*table)[0].Permissions.CanBeDeleted);
  EXPECT_TRUE((*table)[0].Permissions.CanRename);
  EXPECT_FALSE((*table)[0].Permissions.CanBindDevice);
  EXPECT_FALSE((*table)[0].Permissions.CanViewContainers);  // on-site, not managed
  // The owner's rights are left alone and only the flag changes, so the drop from two rows to one
  // is due to the flag.
  Exec("UPDATE domain SET is_service = true WHERE id = " + std::to_string(b.ID));
  EXPECT_EQ(in.app->GetUserDomainPermissions(*Ctx(), owner.ID)->size(), 1u);
  Exec("UPDATE domain SET is_service = false WHERE id = " + std::to_string(b.ID));
  // An unknown user is an error that names the ID, not an empty table.
  auto nobody = in.app->GetUserDomainPermissions(*Ctx(), owner.ID + 999999);
  ASSERT_FALSE(nobody);
  EXPECT_EQ(nobody.error().Message(), "user with id " + std::to_string(owner.ID + 999999) + " not found");
}

TEST_F(ViewsTest, OnlyAdministratorsListEveryRowWithinBounds) {
  auto in = NewInstance();
  auto owner = MakeUser("plain");
  auto admin = MakeUser("admin");
  // This membership is what separates the administrator from the plain owner, whose same request
  // is refused below.
  Exec("INSERT INTO users_user_groups (user_id, user_group_id) VALUES (" + std::to_string(admin.ID) + ", 901)");
  auto d = Connect(in, owner, "Listed");
  // A set history_time marks the domain as deleted while its row stays in the table, so it still
  // counts in the totals below.
  Exec("UPDATE domain SET history_time = now() WHERE id = " + std::to_string(d.ID));
  auto refused = in.app->ListAllDomains(*Ctx(), owner, std::nullopt, std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(KeyOf(refused.error()), "user.has.not.required.global.permission");
  struct Case {
    std::optional<int64_t> limit;
    // The upper bound after the limit has been adjusted, not the expected row count, which also
    // depends on how many rows exist.
    int64_t most;
  };
  // Counted without any filter, after the last change to the table, so the expectations hold
  // however many domains the database already contains.
  const int64_t total = Int("SELECT count(*) FROM domain");
  // No limit means 20, anything above 10000 is cut to 10000, and a negative limit becomes 0
  // instead of an error. With 3 rows in the table the four cases return 3, 3, 0 and 1 domains,
  // while Total stays 3.
  for (const auto& c : std::vector<Case>{{std::nullopt, 20}, {50000, 10000}, {-5, 0}, {1, 1}}) {
    auto page = in.app->ListAllDomains(*Ctx(), admin, c.limit, std::nullopt);
    ASSERT_TRUE(page) << page.error().Message();
    EXPECT_EQ(page->Total, total);
    EXPECT_EQ(page->Count, std::min(c.most, total));
  }
  // Deleted rows are listed too.
  auto all = in.app->ListAllDomains(*Ctx(), admin, 10000, 0);
  bool found = false;
  for (const auto& x : all->Domains) found = found || x->Domain.ID == d.ID;
  EXPECT_TRUE(found);
}

TEST_F(ViewsTest, LookupsOfOneDomainAndOfEveryDomain) {
  auto in = NewInstance();
  auto owner = MakeUser("lookups");
  auto d = Connect(in, owner, "Looked up");
  EXPECT_EQ(in.app->GetDomainByID(*Ctx(), d.ID)->Name, "Looked up");
  auto missing = in.app->GetDomainByID(*Ctx(), d.ID + 999999);
  ASSERT_FALSE(missing);
  // This lookup reports a missing domain with a more general key than the details and field calls,
  // which use "error.domain.not.found".
  EXPECT_EQ(KeyOf(missing.error()), "error.not.found");
  EXPECT_EQ(StatusOf(missing.error()), 404);
  Exec("UPDATE domain SET is_service = true WHERE id = " + std::to_string(d.ID));
  auto basic = in.app->ListAllDomainsBasicData(*Ctx());
  ASSERT_TRUE(basic) << basic.error().Message();
  // The list spans all owners, so only the absence of this service domain is checked and other
  // rows are not constrained.
  for (const auto& b : *basic) EXPECT_NE(b.ID, d.ID);
}

TEST_F(ViewsTest, DetailsNeedARightInTheDomain) {
  auto in = NewInstance();
  auto owner = MakeUser("details");
  auto stranger = MakeUser("stranger");
  auto d = Connect(in, owner, "Detailed");
  auto got = in.app->FindDomainWithAdditionalDataAndConnectionInfoByIDAndUserID(*Ctx(), d.ID, owner.ID);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->Domain.Name, "Detailed");
  EXPECT_EQ(got->Status, "offline");
  EXPECT_TRUE(got->Permissions);
  // The domain exists, so a user without rights gets the permission key; an unknown ID gets the
  // not-found key even when the owner asks.
  auto refused = in.app->FindDomainWithAdditionalDataAndConnectionInfoByIDAndUserID(*Ctx(), d.ID, stranger.ID);
  ASSERT_FALSE(refused);
  EXPECT_EQ(KeyOf(refused.error()), "error.user.has.not.required.permission.in.domain");
  auto missing = in.app->FindDomainWithAdditionalDataAndConnectionInfoByIDAndUserID(*Ctx(), d.ID + 999999, owner.ID);
  ASSERT_FALSE(missing);
  EXPECT_EQ(KeyOf(missing.error()), "error.domain.not.found");
}

TEST_F(ViewsTest, CustomFieldsAreCheckedAsAWholeAndTheNameFieldRenames) {
  auto in = NewInstance();
  auto owner = MakeUser("fields");
  auto viewer = MakeUser("fields-viewer");
  auto d = Connect(in, owner, "Fielded");
  Grant(viewer, d.ID, "1.1");
  // Field IDs are read from the database by name, so the cases don't depend on how the IDs were
  // assigned.
  auto field = [&](const std::string& name) { return Int("SELECT id FROM domain_fields WHERE name = '" + name + "'"); };
  struct Case {
    const char* name;
    std::vector<model::DomainManagedFieldParam> fields;
    std::string key;  // "" for success
  };
  // Two checks with different keys: "abc" does not read as the field's type, while "15" does but
  // is not among the allowed values. The cases run in order on one domain, and accepted values
  // stay stored for the later ones.
  const std::vector<Case> cases = {
      {"allowed depth", {{field("storageDepth"), "", "14"}}, ""},
      {"depth outside the list", {{field("storageDepth"), "", "15"}}, "error.bad.field.value"},
      {"depth of the wrong type", {{field("storageDepth"), "", "abc"}}, "error.field.bad.value.type"},
      {"case counts", {{field("analytic"), "", "basic"}}, "error.bad.field.value"},
      {"a date alone", {{field("expirationDate"), "", "2027-01-31"}}, "error.field.bad.value.type"},
      {"date and time", {{field("expirationDate"), "", "2027-01-31T00:00:00Z"}}, ""},
      {"unknown field", {{999999, "", "1"}}, "error.field.not.exist"},
      {"second value bad", {{field("contacts"), "", "new"}, {field("maxCamerasCount"), "", "1.5"}},
       "error.field.bad.value.type"},
      {"nothing asked", {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An Error converts to true on failure, so success is mapped to the empty key used in the
    // table.
    Error err = in.app->UpsertDomainFields(*Ctx(), owner, d.ID, c.fields);
    EXPECT_EQ(err ? KeyOf(err) : "", c.key) << (err ? err.Message() : "");
  }
  // The failed second value wrote nothing of the first.
  EXPECT_EQ(Int("SELECT count(*) FROM domain_fields_values WHERE domain_id = " + std::to_string(d.ID) +
                " AND field_id = " + std::to_string(field("contacts"))),
            0);
  EXPECT_EQ(StatusOf(in.app->UpsertDomainFields(*Ctx(), viewer, d.ID, {{field("contacts"), "", "x"}})), 403);
  // An empty field list succeeded on an existing domain, yet the domain is still checked first,
  // and its absence is reported as 400, not 404.
  auto unknown = in.app->UpsertDomainFields(*Ctx(), owner, d.ID + 999999, {});
  EXPECT_EQ(KeyOf(unknown), "error.domain.not.found");
  EXPECT_EQ(StatusOf(unknown), 400);

  // Kept in a variable because the audit entry is read back from the same context after the call.
  auto ctx = Ctx();
  ASSERT_FALSE(in.app->UpsertDomainFields(*ctx, owner, d.ID, {{field("name"), "", "Renamed"}}));
  EXPECT_EQ(Text("SELECT name FROM domain WHERE id = " + std::to_string(d.ID)), "Renamed");
  // The name is stored in the tree node as well, and both copies have to change together.
  EXPECT_EQ(Text("SELECT name FROM domain_nodes WHERE domain_id = " + std::to_string(d.ID)), "Renamed");
  EXPECT_EQ(AuditOf(ctx)->Key, "audit.domain.fields.update.success");

  // Lookup by a value: one live domain, else the reason.
  ASSERT_FALSE(in.app->UpsertDomainFields(*Ctx(), owner, d.ID, {{field("contacts"), "", "lookup-me"}}));
  EXPECT_EQ(*in.app->GetDomainIDByField(*Ctx(), owner, "contacts", "lookup-me"), d.ID);
  EXPECT_EQ(KeyOf(in.app->GetDomainIDByField(*Ctx(), owner, "nosuch", "x").error()), "error.field.not.exist");
  EXPECT_EQ(KeyOf(in.app->GetDomainIDByField(*Ctx(), owner, "contacts", "nobody").error()),
            "error.field.value.not.set.for.domain");
  auto stranger = MakeUser("fields-stranger");
  // The value exists and belongs to one domain, so the refusal is due to the stranger having no
  // rights there.
  EXPECT_EQ(StatusOf(in.app->GetDomainIDByField(*Ctx(), stranger, "contacts", "lookup-me").error()), 403);
}

TEST_F(ViewsTest, SubscriptionsAndCoordinates) {
  auto in = NewInstance();
  auto owner = MakeUser("subs");
  auto member = MakeUser("member", false);
  auto phoned = MakeUser("phoned", false, "+491701234567");
  auto outsider = MakeUser("outsider", false);
  auto d = Connect(in, owner, "Subscribed");
  Grant(member, d.ID, "1.1");
  Grant(phoned, d.ID, "1.1");
  const std::string id = std::to_string(d.ID);

  ASSERT_FALSE(in.app->CreateDomainSubscription(*Ctx(), owner, member.ID, d.ID, "email", true, false));
  // Repeating the call for the same user and domain replaces both flags instead of adding a row:
  // (true, false) becomes (false, true), which reads as "1:email:false:true" below.
  ASSERT_FALSE(in.app->CreateDomainSubscription(*Ctx(), owner, member.ID, d.ID, "email", false, true));
  EXPECT_EQ(Text("SELECT count(*) || ':' || min(type) || ':' || bool_and(subscribe_on_detectors) || ':' || "
                 "bool_and(subscribe_on_disconnections) FROM domain_subscriptions WHERE domain_id = " + id),
            "1:email:false:true");
  struct Case {
    const char* name;
    // Points at the local users above, which outlive the table.
    const model::User* actor;
    int64_t user, domain;
    std::string type, key;
  };
  // A missing role of the target and a missing sharing right of the actor give the same key. The
  // member holds role "1.1", enough to be subscribed but not to subscribe others.
  const std::vector<Case> cases = {
      {"sms without a phone", &owner, member.ID, d.ID, "sms", "error.user.has.not.phone.number"},
      {"sms with a phone", &owner, phoned.ID, d.ID, "sms", ""},
      {"no role in the domain", &owner, outsider.ID, d.ID, "email", "error.user.has.not.required.permission.in.domain"},
      {"actor may not share", &member, phoned.ID, d.ID, "email", "error.user.has.not.required.permission.in.domain"},
      {"no such user", &owner, owner.ID + 999999, d.ID, "email", "error.subscribed.user.not.found"},
      {"no such domain", &owner, member.ID, d.ID + 999999, "email", "error.domain.not.found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Error err = in.app->CreateDomainSubscription(*Ctx(), *c.actor, c.user, c.domain, c.type, true, true);
    EXPECT_EQ(err ? KeyOf(err) : "", c.key) << (err ? err.Message() : "");
  }
  // The e-mail subscription stayed as it was.
  EXPECT_EQ(Text("SELECT type FROM domain_subscriptions WHERE user_id = " + std::to_string(member.ID)), "email");
  ASSERT_FALSE(in.app->DeleteDomainSubscription(*Ctx(), owner, member.ID, d.ID));
  // Deleting a subscription that is already gone also succeeds.
  ASSERT_FALSE(in.app->DeleteDomainSubscription(*Ctx(), owner, member.ID, d.ID));
  EXPECT_EQ(Int("SELECT count(*) FROM domain_subscriptions WHERE user_id = " + std::to_string(member.ID)), 0);

  Exec("UPDATE domain SET coordinates = point(52.5, 13.4) WHERE id = " + id);
  // A member without the right and an unknown domain get the same key, so the answer does not tell
  // whether the domain exists.
  for (auto [who, domain] : std::vector<std::pair<const model::User*, int64_t>>{{&member, d.ID}, {&owner, d.ID + 999999}}) {
    Error err = in.app->DeleteDomainCoords(*Ctx(), *who, domain);
    EXPECT_EQ(KeyOf(err), "error.forbidden.update.domain.coordinates");
  }
  ASSERT_FALSE(in.app->DeleteDomainCoords(*Ctx(), owner, d.ID));
  // Clearing coordinates that are already null succeeds too.
  ASSERT_FALSE(in.app->DeleteDomainCoords(*Ctx(), owner, d.ID));
  EXPECT_EQ(Text("SELECT (coordinates IS NULL)::text FROM domain WHERE id = " + id), "true");
}

// Needs no fixture or database, since the function works on the two strings alone.
TEST(FieldValueTypes, AcceptWhatEachTypeReads) {
  struct Case {
    std::string type, text;
    bool ok;
  };
  // The integer 9223372036854775808 is one above the 64-bit maximum, and 1e400 exceeds the range
  // of a double. The string with a zero byte needs its explicit length of 3, or it would end after
  // "a". An empty enum passes because only the type is judged here, not membership in a list of
  // allowed values.
  const std::vector<Case> cases = {
      {"boolean", "True", true},   {"boolean", "yes", false},         {"boolean", "", false},
      {"integer", "-42", true},    {"integer", "+7", true},           {"integer", "1 ", false},
      {"integer", "9223372036854775808", false},                      {"integer", "++1", false},
      {"float", "1.5e3", true},    {"float", "-Inf", true},           {"float", "NaN", true},
      {"float", "1e400", false},   {"float", "1,5", false},           {"float", "", false},
      {"dateTime", "2027-01-31T10:00:00.5+02:00", true},              {"dateTime", "2027-01-31 10:00:00Z", false},
      {"string", std::string("a\0b", 3), true},                       {"enum", "", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(services::domain::FieldValueHasType(c.type, c.text), c.ok) << c.type << " " << c.text;
  }
}

}  // namespace
}  // namespace zc::appservices::domains::testing
