// Directory sources, their groups, their identifiers on the domains' VMS, and the one-time
// removal of the old plain bind-password column.
#include "common/pg/errors.h"
#include "identity_fixture.h"

namespace zc::store::fixture {
namespace {

// Cases can reuse names such as Corp and count whole tables, because the rows of one case are
// rolled back before the next.
class LdapTest : public IdentityTest {
 protected:
  // A complete source that inserts without changes. ID stays unset until InsertLdapSource fills
  // it. The password is a plain literal, not the output of Sealed, which is enough here because
  // these tests just compare the stored text. The node is Contractors, the one of type ldap in the
  // world.
  model::LdapSource Source(const std::string& name) {
    model::LdapSource s;
    s.SourceName = name;
    s.LdapServerNetworkName = "ldap.example.com";
    s.Port = 636;
    s.UseSSL = true;
    s.AdminName = "cn=admin";
    s.AdminPassEncrypted = "sealed";
    s.SearchBaseDN = "dc=example,dc=com";
    s.SearchFilter = "(objectClass=person)";
    s.LdapAttrUserLogin = "uid";
    s.LdapAttrDN = "dn";
    s.UserNodeId = kContractors;
    s.UserGroupId = kStaffGroup;
    return s;
  }
  // The table name is pasted into the statement as it stands, so pass literals.
  int64_t Count(const std::string& table) { return Int("SELECT count(*) FROM " + table); }
};

TEST_F(LdapTest, Sources) {
  Case("insert, read back with the schedule, update all but node and group", [&] {
    auto s = Source("Corp");
    s.SyncCronSchedule = std::make_shared<model::LdapSyncCronSchedule>();
    s.SyncCronSchedule->TimeZone = "Europe/Berlin";
    s.SyncCronSchedule->CronCodeRaw = "0 3 * * *";
    // Comparing the message with an empty string, rather than testing the error, makes a failure
    // print its text.
    ASSERT_EQ(Msg(Ldap().InsertLdapSource(Ctx(), s)), "");
    EXPECT_GT(s.ID, 0);
    auto got = Ldap().GetLdapSourceById(Ctx(), s.ID);
    ASSERT_TRUE(got) << Msg(ErrOf(got));
    EXPECT_EQ(got->SourceName, "Corp");
    EXPECT_EQ(got->Port, 636);
    EXPECT_EQ(got->AdminPassEncrypted, std::optional<std::string>("sealed"));
    ASSERT_TRUE(got->SyncCronSchedule);
    EXPECT_EQ(got->SyncCronSchedule->CronCodeRaw, "0 3 * * *");
    EXPECT_EQ(got->SyncCronSchedule->TimeZone, "Europe/Berlin");
    EXPECT_EQ(got->UserNodeId, std::optional<int64_t>(kContractors));

    // Changes both kinds of field at once: name, port and schedule must be stored, while the new
    // node and group must be ignored. The read below therefore expects Contractors and the Staff
    // group, not the values set here.
    got->SourceName = "Corp 2";
    got->Port = 389;
    got->SyncCronSchedule.reset();
    got->UserNodeId = kStaff;
    got->UserGroupId = kAdminsGroup;
    ASSERT_EQ(Msg(Ldap().UpdateLdapSource(Ctx(), *got)), "");
    auto after = *Ldap().GetLdapSourceById(Ctx(), s.ID);
    EXPECT_EQ(after.SourceName, "Corp 2");
    EXPECT_EQ(after.Port, 389);
    // Clearing the schedule must clear the decoded form and the raw database record alike.
    EXPECT_FALSE(after.SyncCronSchedule);
    EXPECT_EQ(after.SyncScheduleDbRecord, std::nullopt);
    EXPECT_EQ(after.UserNodeId, std::optional<int64_t>(kContractors));
    EXPECT_EQ(after.UserGroupId, std::optional<int64_t>(kStaffGroup));

    EXPECT_TRUE(*Ldap().IsLdapSourceNameExist(Ctx(), "Corp 2"));
    // The name check is case-sensitive.
    EXPECT_FALSE(*Ldap().IsLdapSourceNameExist(Ctx(), "corp 2"));
    // Updating an id without a row succeeds and changes nothing. The read after it shows that no
    // row was created either.
    auto missing = Source("Ghost");
    missing.ID = 999;
    EXPECT_EQ(Msg(Ldap().UpdateLdapSource(Ctx(), missing)), "");
    EXPECT_EQ(ErrOf(Ldap().GetLdapSourceById(Ctx(), 999)), ErrEntryNotFound());
  });
  Case("no encrypted password: nothing is written", [&] {
    auto s = Source("Corp");
    s.AdminPassEncrypted.reset();
    EXPECT_EQ(Ldap().InsertLdapSource(Ctx(), s), ErrAdminPassEncryptedMissing());
    EXPECT_EQ(Count("ldap_sources"), 0);
    s.AdminPassEncrypted = "";  // empty passes
    ASSERT_EQ(Msg(Ldap().InsertLdapSource(Ctx(), s)), "");
    s.AdminPassEncrypted.reset();
    s.SourceName = "changed";
    // The insert above gave s an ID, so this update aims at an existing row and is refused for the
    // missing password alone. The new name must not have been stored.
    EXPECT_EQ(Ldap().UpdateLdapSource(Ctx(), s), ErrAdminPassEncryptedMissing());
    EXPECT_FALSE(*Ldap().IsLdapSourceNameExist(Ctx(), "changed"));
  });
  Case("listed by id; one undecodable schedule fails the list naming its source", [&] {
    auto a = Source("A"), b = Source("B");
    // B goes in first and gets the lower id, so finding it at the front shows that the order is by
    // id and not by name.
    ASSERT_EQ(Msg(Ldap().InsertLdapSource(Ctx(), b)), "");
    ASSERT_EQ(Msg(Ldap().InsertLdapSource(Ctx(), a)), "");
    auto list = Ldap().GetLdapSources(Ctx());
    ASSERT_TRUE(list) << Msg(ErrOf(list));
    ASSERT_EQ(list->size(), 2u);
    EXPECT_EQ(list->at(0).SourceName, "B");
    EXPECT_FALSE(list->at(0).SyncCronSchedule);
    // Valid JSON, but an array where a schedule is expected, so the column accepts it and decoding
    // fails. The list then fails as a whole, though B is sound, and B can still be read by its own
    // id.
    Sql("UPDATE ldap_sources SET sync_schedule = '[1, 2]' WHERE id = " + std::to_string(a.ID));
    const std::string want = "failed read sync schedule for source ID: " + std::to_string(a.ID) + ", with error: ";
    EXPECT_TRUE(Msg(ErrOf(Ldap().GetLdapSources(Ctx()))).starts_with(want)) << Msg(ErrOf(Ldap().GetLdapSources(Ctx())));
    EXPECT_TRUE(Msg(ErrOf(Ldap().GetLdapSourceById(Ctx(), a.ID))).starts_with(want));
    EXPECT_TRUE(Ldap().GetLdapSourceById(Ctx(), b.ID));
  });
  Case("delete: a missing source says so, every time", [&] {
    auto s = Source("Corp");
    ASSERT_EQ(Msg(Ldap().InsertLdapSource(Ctx(), s)), "");
    // Gives the source a dependent row, to show that deleting the source removes it too.
    ASSERT_EQ(Msg(Ldap().UpsertLdapSourceVmsUID(Ctx(), s.ID, kNorth1, "vms-1")), "");
    ASSERT_EQ(Msg(Ldap().DeleteLdapSource(Ctx(), s.ID)), "");
    EXPECT_EQ(Count("ldap_sources_domain_vms_uid"), 0);
    // The second and third delete find no row and must give the same error, once compared as a
    // value and once by its text.
    EXPECT_EQ(Ldap().DeleteLdapSource(Ctx(), s.ID), ErrLdapSourceNotFound());
    EXPECT_EQ(Msg(Ldap().DeleteLdapSource(Ctx(), s.ID)), "ldap.source.not.found");
  });
  Case("a source with groups is not deleted", [&] {
    auto s = Source("Corp");
    ASSERT_EQ(Msg(Ldap().InsertLdapSource(Ctx(), s)), "");
    model::LdapGroup g{.SourceId = s.ID, .Name = "ops", .DN = "cn=ops"};
    ASSERT_EQ(Msg(Ldap().InsertLdapGroup(Ctx(), g)), "");
    // Unlike the VMS identifiers, groups block the delete through their foreign key. The failing
    // statement stands last because PostgreSQL refuses further statements in a transaction after
    // an error, short of a rollback to a savepoint.
    EXPECT_TRUE(pg::IsForeignKeyViolation(Ldap().DeleteLdapSource(Ctx(), s.ID)));
  });
}

TEST_F(LdapTest, Groups) {
  Case("insert, list by name, by ids of one source, update name and DN only, delete", [&] {
    auto s1 = Source("One"), s2 = Source("Two");
    ASSERT_EQ(Msg(Ldap().InsertLdapSource(Ctx(), s1)), "");
    ASSERT_EQ(Msg(Ldap().InsertLdapSource(Ctx(), s2)), "");
    // The GUID holds a zero byte and 255 to show that it is stored as raw bytes: text handling
    // could cut it at the zero or reject the 255.
    model::LdapGroup ops{.SourceId = s1.ID, .Name = "ops", .DN = "cn=ops", .GUID = {1, 2, 0, 255},
                         .UserNodeId = kNight, .UserGroupId = kStaffGroup};
    model::LdapGroup admins{.SourceId = s1.ID, .Name = "admins", .DN = "cn=admins"};
    model::LdapGroup other{.SourceId = s2.ID, .Name = "other", .DN = "cn=ops"};  // same DN, other source
    for (auto* g : {&ops, &admins, &other}) ASSERT_EQ(Msg(Ldap().InsertLdapGroup(Ctx(), *g)), "");
    EXPECT_GT(ops.ID, 0);

    auto list = Ldap().GetLdapSourceGroups(Ctx(), s1.ID);
    ASSERT_TRUE(list) << Msg(ErrOf(list));
    ASSERT_EQ(list->size(), 2u);
    // admins was inserted after ops but comes first, so the order is by name.
    EXPECT_EQ(list->at(0).Name, "admins");
    EXPECT_EQ(list->at(1).GUID, (std::vector<uint8_t>{1, 2, 0, 255}));
    EXPECT_EQ(list->at(1).UserNodeId, std::optional<int64_t>(kNight));

    // Asks for two ids, but other belongs to the second source, so one group comes back. An id
    // alone is not enough to read a group through a foreign source.
    auto byIDs = Ldap().GetLdapSourceGroupsByIds(Ctx(), s1.ID, {ops.ID, other.ID});
    ASSERT_TRUE(byIDs) << Msg(ErrOf(byIDs));
    ASSERT_EQ(byIDs->size(), 1u);
    EXPECT_EQ(byIDs->front().ID, ops.ID);

    ops.Name = "operators";
    ops.DN = "cn=operators";
    // This change must be ignored: the group read back still has Staff, while the new name and DN
    // are there.
    ops.UserGroupId = kAdminsGroup;
    ASSERT_EQ(Msg(Ldap().UpdateLdapGroup(Ctx(), ops)), "");
    auto updated = Ldap().GetLdapSourceGroupsByIds(Ctx(), s1.ID, {ops.ID})->front();
    EXPECT_EQ(updated.Name, "operators");
    EXPECT_EQ(updated.DN, "cn=operators");
    EXPECT_EQ(updated.UserGroupId, std::optional<int64_t>(kStaffGroup));
    // As with sources, updating a group that does not exist is no error.
    EXPECT_EQ(Msg(Ldap().UpdateLdapGroup(Ctx(), model::LdapGroup{.ID = 999, .Name = "x", .DN = "y"})), "");

    // An empty list deletes nothing and succeeds, whereas the lookup by ids in the next case
    // treats an empty list as an error.
    ASSERT_EQ(Msg(Ldap().DeleteLdapGroups(Ctx(), {})), "");
    ASSERT_EQ(Msg(Ldap().DeleteLdapGroups(Ctx(), {ops.ID, admins.ID})), "");
    EXPECT_TRUE(Ldap().GetLdapSourceGroups(Ctx(), s1.ID)->empty());
    EXPECT_EQ(Ldap().GetLdapSourceGroups(Ctx(), s2.ID)->size(), 1u);
  });
  Case("an empty id list fails inside the operation's text", [&] {
    auto err = ErrOf(Ldap().GetLdapSourceGroupsByIds(Ctx(), 1, {}));
    EXPECT_EQ(Msg(err), "failed get source ldap groups by ids from DB with error: " + pg::ErrEmptyList().Message());
    // The added text must not hide the cause, so callers can still test for the original error.
    EXPECT_TRUE(Is(err, pg::ErrEmptyList()));
  });
  Case("a second group of one DN in one source is refused", [&] {
    auto s = Source("One");
    ASSERT_EQ(Msg(Ldap().InsertLdapSource(Ctx(), s)), "");
    // The names differ and the DN is the same, so the DN is what clashes. The case before stored
    // one DN in two sources, so uniqueness holds within a source.
    model::LdapGroup a{.SourceId = s.ID, .Name = "a", .DN = "cn=a"}, b{.SourceId = s.ID, .Name = "b", .DN = "cn=a"};
    ASSERT_EQ(Msg(Ldap().InsertLdapGroup(Ctx(), a)), "");
    EXPECT_TRUE(pg::IsUniqueViolation(Ldap().InsertLdapGroup(Ctx(), b)));
  });
  Case("a failed update and delete name themselves", [&] {
    auto s = Source("One");
    ASSERT_EQ(Msg(Ldap().InsertLdapSource(Ctx(), s)), "");
    model::LdapGroup a{.SourceId = s.ID, .Name = "a", .DN = "cn=a"}, b{.SourceId = s.ID, .Name = "b", .DN = "cn=b"};
    ASSERT_EQ(Msg(Ldap().InsertLdapGroup(Ctx(), a)), "");
    ASSERT_EQ(Msg(Ldap().InsertLdapGroup(Ctx(), b)), "");
    // Takes the DN of a, which makes the update break the uniqueness rule. The error must carry
    // the operation's prefix and still be recognised as a unique violation.
    b.DN = "cn=a";
    auto err = Ldap().UpdateLdapGroup(Ctx(), b);
    EXPECT_TRUE(Msg(err).starts_with("failed update ldap group with error: ")) << Msg(err);
    EXPECT_TRUE(pg::IsUniqueViolation(err));
  });
}

TEST_F(LdapTest, VMSIdentifiersAndTheOldPasswordColumn) {
  Case("the identifier of a source on a domain", [&] {
    auto s = Source("Corp");
    ASSERT_EQ(Msg(Ldap().InsertLdapSource(Ctx(), s)), "");
    EXPECT_EQ(ErrOf(Ldap().GetLdapSourceVmsUID(Ctx(), s.ID, kNorth1)), ErrEntryNotFound());
    ASSERT_EQ(Msg(Ldap().UpsertLdapSourceVmsUID(Ctx(), s.ID, kNorth1, "first")), "");
    // The same source and domain again: the value is replaced and no row is added. With the one
    // for South-2 that leaves two rows, not three.
    ASSERT_EQ(Msg(Ldap().UpsertLdapSourceVmsUID(Ctx(), s.ID, kNorth1, "second")), "");
    ASSERT_EQ(Msg(Ldap().UpsertLdapSourceVmsUID(Ctx(), s.ID, kSouth2, "south")), "");
    EXPECT_EQ(*Ldap().GetLdapSourceVmsUID(Ctx(), s.ID, kNorth1), "second");
    EXPECT_EQ(*Ldap().GetLdapSourceVmsUID(Ctx(), s.ID, kSouth2), "south");
    EXPECT_EQ(Count("ldap_sources_domain_vms_uid"), 2);
  });
  Case("old plain passwords are read once, then the column goes", [&] {
    auto s = Source("Corp");
    ASSERT_EQ(Msg(Ldap().InsertLdapSource(Ctx(), s)), "");
    auto bare = Source("Bare");
    ASSERT_EQ(Msg(Ldap().InsertLdapSource(Ctx(), bare)), "");
    // Set by plain SQL, because the fixture's records carry just the encrypted password. The Bare
    // source keeps NULL in the column.
    Sql("UPDATE ldap_sources SET admin_pass = 'plain' WHERE id = " + std::to_string(s.ID));
    EXPECT_TRUE(*Ldap().IsDeprecatedAdminPassColumnExist(Ctx()));
    auto old = Ldap().GetLdapSourcesWithDeprecated(Ctx());
    ASSERT_TRUE(old) << Msg(ErrOf(old));
    ASSERT_EQ(old->size(), 2u);
    EXPECT_EQ(old->at(0).AdminPassDeprecatedInDB, "plain");
    EXPECT_EQ(old->at(1).AdminPassDeprecatedInDB, "");  // NULL reads as no old password
    // PostgreSQL runs ALTER TABLE inside the transaction, so the rollback after the case brings
    // the column back for the others. Committing here would change the shared database for the
    // rest of the run.
    ASSERT_EQ(Msg(Ldap().DropDeprecatedAdminPassColumn(Ctx())), "");
    EXPECT_FALSE(*Ldap().IsDeprecatedAdminPassColumnExist(Ctx()));
    // Dropping a column that is already gone succeeds, so the step can be repeated. The ordinary
    // list must work without the column as well.
    EXPECT_EQ(Msg(Ldap().DropDeprecatedAdminPassColumn(Ctx())), "");
    EXPECT_EQ(Ldap().GetLdapSources(Ctx())->size(), 2u);
  });
  Case("the test clean-up empties groups and sources", [&] {
    auto s = Source("Corp");
    ASSERT_EQ(Msg(Ldap().InsertLdapSource(Ctx(), s)), "");
    model::LdapGroup g{.SourceId = s.ID, .Name = "ops", .DN = "cn=ops"};
    ASSERT_EQ(Msg(Ldap().InsertLdapGroup(Ctx(), g)), "");
    ASSERT_EQ(Msg(Ldap().UpsertLdapSourceVmsUID(Ctx(), s.ID, kNorth1, "u")), "");
    ASSERT_EQ(Msg(Ldap().DeleteLdapSourcesAndGroupsFroTest(Ctx())), "");
    // Counts can't be negative, so a sum of zero means that all three tables are empty.
    EXPECT_EQ(Count("ldap_groups") + Count("ldap_sources") + Count("ldap_sources_domain_vms_uid"), 0);
  });
}

}  // namespace
}  // namespace zc::store::fixture
