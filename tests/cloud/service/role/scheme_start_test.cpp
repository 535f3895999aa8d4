// The built-in role scheme as start-up writes it, on a fresh database migrated as the program
// migrates it: the global role set first, then the domain role tree, in one transaction; again on
// a local installation; refused where the stored roles make the scheme impossible to write.
#include <fmt/format.h>

#include "access_fixture.h"
#include "cloud/services/rolescheme/scheme.h"
#include "cloud/services/globalrole/service.h"
#include "common/pg/runner.h"

namespace zc::service::role::testing {
namespace {

namespace dr = model::domainroles;
namespace gr = model::globalroles;

class SchemeStartTest : public ::testing::Test {
 protected:
  void SetUp() override { Open(); }
  void TearDown() override { Close(); }

  void Open() {
    database_ = std::make_unique<zc::testing::TempDatabase>();
    db_ = OpenMigratedStore(database_->URL(), 8);
    ASSERT_TRUE(db_);
    auto checks = NewPermissionChecks(db_);
    ASSERT_TRUE(checks.Global && checks.Domain);
    global_ = checks.Global;
    domain_ = checks.Domain;
  }
  void Close() {
    if (db_) db_->DBPool()->Close();
    db_.reset();
    database_.reset();
  }

  static log::Logger Quiet() { return log::Logger(log::StandardLogger().GetSink(), log::Level::Panic); }
  std::shared_ptr<appcontext::AppContext> Ctx() { return appcontext::NewAppContext(Context(), Quiet()); }

  // One start of the program's role-scheme step with the scheme and application type given.
  Error Start(const std::string& scheme, const std::string& appType,
              std::optional<std::vector<services::rolescheme::BuiltInGlobalRole>> globals = std::nullopt) {
    cloud::config::Config cfg;
    cfg.App().DefaultSearchLanguage = "en";
    cfg.App().AppType = appType;
    cfg.App().RoleSchemeName = scheme;
    cfg.App().ServiceDomainRoleName = "serviceRole";
    auto neighbours = NewStoreNeighbours(cfg, db_, std::make_shared<RecordingPublisher>());
    Service::Params p;
    p.Cfg = cfg;
    p.Store = db_;
    p.BackendLog = Quiet();
    p.GlobalPerms = global_;
    p.DomainPerms = domain_;
    neighbours.Fill(p);
    auto roles = Service::NewRoleService(std::move(p));
    if (!roles) return roles.error();
    auto globalRoles = services::globalrole::Service::New(
        {.Store = db_,
         .Perms = global_,
         .BuiltInRoles = globals ? *globals : services::rolescheme::NewGlobalRoleScheme(scheme).Roles,
         .AppType = appType});
    if (!globalRoles) return globalRoles.error();
    auto ctx = Ctx();
    return db_->DoInTransactionMode(*ctx, [&](model::DBContext& tx) -> Error {
      if (Error e = (*globalRoles)->MigrateRoleSchemeIfNeeded(tx)) return e;
      return (*roles)->MigrateRoleSchemeIfNeeded(tx);
    });
  }

  std::string Text(const std::string& sql) {
    auto v = db_->GetRunnerDB().Get<std::optional<std::string>>(pg::Statement::Dynamic(sql));
    EXPECT_TRUE(v) << sql << ": " << (v ? "" : v.error().Message());
    return v && *v ? **v : "<null>";
  }
  void Exec(const std::string& sql) { ASSERT_FALSE(db_->GetRunnerDB().ExecScript(sql)) << sql; }
  // Every row of both tables, every column.
  std::string Dump() {
    return Text("SELECT string_agg(concat_ws('|', id, path, name, vms_role_name, permissions, vms_permissions, "
                "domain_only, is_hidden, deprecated, history_time), E'\\n' ORDER BY id) FROM role_nodes") +
           "\n--\n" +
           Text("SELECT string_agg(concat_ws('|', id, uid, name, permissions, rank, deprecated, type), E'\\n' "
                "ORDER BY id) FROM global_roles");
  }

  // The stored rows hold the scheme: each node at its path, each role under its UID.
  void ExpectStored(const std::string& scheme) {
    SCOPED_TRACE("stored " + scheme);
    auto ctx = Ctx();
    store::RolePQStore roles(*db_);
    for (const auto& want : services::rolescheme::NewRoleScheme(scheme).RoleNodes) {
      auto got = roles.FindRoleNodeByPath(*ctx, want.Path);
      ASSERT_TRUE(got) << want.Path;
      EXPECT_EQ(got->Name, want.Name);
      EXPECT_EQ(got->VMSRoleName, want.VMSRoleName);
      EXPECT_EQ(got->Permissions, want.Permissions) << want.Path;
      EXPECT_EQ(got->VmsPermissions, want.VmsPermissions) << want.Path;
      EXPECT_EQ(got->DomainOnly, want.DomainOnly);
      EXPECT_FALSE(got->IsHidden);
    }
    for (const auto& want : services::rolescheme::NewGlobalRoleScheme(scheme).Roles) {
      auto got = roles.GetGlobalRoleByUID(*ctx, want.UID);
      ASSERT_TRUE(got) << want.UID;
      EXPECT_EQ(got->Name, want.Name);
      EXPECT_EQ(got->Permissions, *want.Permissions) << want.Name;
    }
  }

  void AddUser() {
    Exec("INSERT INTO users (id, name, password, email, zn_password, locale) "
         "VALUES (500, 'Zoe', 'h', 'zoe@example.com', '', 'en')");
  }

  std::unique_ptr<zc::testing::TempDatabase> database_;
  std::shared_ptr<store::Store> db_;
  std::shared_ptr<services::globalperms::Service> global_;
  std::shared_ptr<services::domainperms::Service> domain_;
};

TEST_F(SchemeStartTest, ANewInstallationHoldsTheDefaultSchemeAndItsFirstStartChangesNothing) {
  // The rows the store's migrations seed are the default scheme's, complete.
  ExpectStored("default");
  EXPECT_EQ(Text("SELECT count(*)::text FROM role_nodes"), "2");
  EXPECT_EQ(Text("SELECT count(*)::text FROM global_roles"), "2");
  EXPECT_EQ(Text("SELECT count(*)::text FROM global_roles WHERE permissions IS NULL"), "0");
  const std::string before = Dump();
  ASSERT_FALSE(Start("default", "unification"));
  EXPECT_EQ(Dump(), before);
}

TEST_F(SchemeStartTest, EverySchemeIsWrittenIntoANewInstallationAndASecondStartChangesNothing) {
  std::vector<std::string> schemes(services::rolescheme::SchemeNames().begin(), services::rolescheme::SchemeNames().end());
  for (const auto& scheme : schemes) {
    SCOPED_TRACE(scheme);
    Close();
    Open();
    ASSERT_FALSE(Start(scheme, "unification"));
    ExpectStored(scheme);
    const std::string first = Dump();
    ASSERT_FALSE(Start(scheme, "local"));
    EXPECT_EQ(Dump(), first) << "a second start of a local installation rewrites the same rows";
    AddUser();
    ASSERT_FALSE(Start(scheme, "unification"));
    EXPECT_EQ(Dump(), first);
  }
  // The brevik operators hold an empty set, stored as NULL; the darvell administrator holds every
  // global permission.
  EXPECT_EQ(Text("SELECT count(*)::text FROM global_roles WHERE permissions IS NULL"), "0") << "norvale: last scheme";
  Close();
  Open();
  ASSERT_FALSE(Start("brevik", "unification"));
  EXPECT_EQ(Text("SELECT string_agg(name, ',' ORDER BY name) FROM global_roles WHERE permissions IS NULL"),
            "Operator TSV QVD,Operator TSV/SKUD QVD");
  Close();
  Open();
  ASSERT_FALSE(Start("darvell", "unification"));
  EXPECT_EQ(Text(fmt::format("SELECT array_length(akeys(permissions), 1)::text FROM global_roles WHERE uid = '{}'",
                             gr::kAdminRoleUID)),
            std::to_string(gr::GlobalPermsSet().size()));
}

TEST_F(SchemeStartTest, AnotherSchemeOnAnExistingInstallationIsWrittenOnlyWhenLocalAndOnlyWhereItCanBe) {
  ASSERT_FALSE(Start("test", "unification"));
  AddUser();
  Exec(fmt::format("UPDATE global_roles SET rank = 100 WHERE uid = '{}'", gr::kAdminRoleUID));
  const std::string test = Dump();
  // Users exist: an installation that is not local keeps its roles.
  ASSERT_FALSE(Start("brevik", "unification"));
  EXPECT_EQ(Dump(), test);
  // A local one takes the new scheme: roles renamed by UID (rank kept), nodes by path; what the new
  // scheme lacks stays.
  ASSERT_FALSE(Start("brevik", " local "));
  ExpectStored("brevik");
  EXPECT_EQ(Text(fmt::format("SELECT name || ':' || rank::text FROM global_roles WHERE uid = '{}'", gr::kAdminRoleUID)),
            "Administrator:100");
  EXPECT_EQ(Text("SELECT string_agg(name, ',' ORDER BY name) FROM global_roles WHERE name NOT LIKE 'Operator%' "
                 "AND name NOT IN ('Administrator', 'Supervisor', 'Auditor')"),
            "Tech-Support");
  EXPECT_EQ(Text("SELECT string_agg(path::text || '=' || name, ',' ORDER BY path) FROM role_nodes "
                 "WHERE path::text LIKE '2%' OR path::text = '1.1.1.2'"),
            "1.1.1.2=customer-group-operator,2=vendor2-admin,2.1=vendor2-tech-support,2.1.1=vendor2-customer-admin,"
            "2.1.1.1=vendor2-customer-operator");

  // A scheme whose names live nodes elsewhere bear is refused, and nothing of it is written.
  ASSERT_FALSE(Start("zarnexOneGeneric", "local"));
  const std::string generic = Dump();
  Error err = Start("zarnexDataLocal", "local");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(),
            "failed migrate domain roles with error: the role node \"operator\" at 1.1.1.1 bears the name of the "
            "built-in role node at 1.1: rename or remove it first");
  EXPECT_EQ(Dump(), generic);
  err = Start("rerozManagedVMS", "local");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(),
            "failed migrate global roles with error: the global role \"Manager\" (uid "
            "aa3d1a62-6bcc-4fab-b090-248d65a50552) bears the name of the built-in role with uid "
            "f14e888d-f0da-4900-9454-969bdfb8697b: rename or remove it first");
  EXPECT_EQ(Dump(), generic);

  // Names swapped among the scheme's own rows are written.
  Exec("UPDATE role_nodes SET name = 'x' WHERE path = '1.1';"
       "UPDATE role_nodes SET name = 'tech-support' WHERE path = '1.1.1';"
       "UPDATE role_nodes SET name = 'manager' WHERE path = '1.1';");
  Exec(fmt::format("UPDATE global_roles SET name = 'x' WHERE uid = '{0}';"
                   "UPDATE global_roles SET name = 'Operator' WHERE uid = '{1}';"
                   "UPDATE global_roles SET name = 'Manager' WHERE uid = '{0}';",
                   services::rolescheme::uid::kDefault, services::rolescheme::uid::kManager));
  ASSERT_FALSE(Start("zarnexOneGeneric", "local"));
  EXPECT_EQ(Dump(), generic);

  // A built-in role without a permission set is refused before anything is written.
  auto bare = services::rolescheme::NewGlobalRoleScheme("zarnexOneGeneric").Roles;
  bare[0].Permissions.reset();
  bare[1].Name = "Renamed";
  err = Start("zarnexOneGeneric", "local", bare);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(),
            "failed migrate global roles with error: the built-in global role \"Admin\" (uid "
            "aa225a98-d7a6-48be-903b-196a09dfcb7e) has no permission set");
  EXPECT_EQ(Dump(), generic);
}

TEST_F(SchemeStartTest, ARemovedBuiltInRoleNodeStaysRemovedAndTheStartGoesOn) {
  ASSERT_FALSE(Start("zarnexOneGeneric", "unification"));
  Exec("UPDATE role_nodes SET history_time = now() WHERE path = '1.1.1.1'");
  Exec("UPDATE role_nodes SET permissions = NULL WHERE path = '1.1'");
  ASSERT_FALSE(Start("zarnexOneGeneric", "local"));
  EXPECT_EQ(Text("SELECT count(*)::text FROM role_nodes WHERE path = '1.1.1.1' AND history_time IS NULL"), "0");
  EXPECT_EQ(Text("SELECT count(*)::text FROM role_nodes WHERE path = '1.1.1.1'"), "1");
  EXPECT_EQ(Text("SELECT (permissions ? 'deleteSites')::text FROM role_nodes WHERE path = '1.1'"), "true")
      << "the live nodes are written";
}

}  // namespace
}  // namespace zc::service::role::testing
