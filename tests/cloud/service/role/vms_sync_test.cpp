// The VMS role names of a domain kept in step with the reports of its VMS: renames, drops, new
// names with their sites, the skip of a report equal to the last applied one within 30 s, and a
// report whose sync failed applied again when it comes back.
#include <algorithm>

#include "access_fixture.h"
#include "common/redis/client.h"
#include "common/redis/cmd_exec.h"
#include "support/servers.h"

namespace zc::service::role::testing {
namespace {

using Report = std::vector<dr::RoleZarnexNextParams>;

// The security synchronisation of the fixture that refuses the records of new names a number of
// times.
class FailingSync final : public SynchronizationService {
 public:
  FailingSync(std::shared_ptr<SynchronizationService> inner, int failures) : inner_(std::move(inner)), left_(failures) {}
  Error CreateAuditRecordsOnVMSRolesChange(model::DBContext& ctx, Time t, const VMSRolesByDomain* b,
                                           const VMSRolesByDomain* a) override {
    return inner_->CreateAuditRecordsOnVMSRolesChange(ctx, t, b, a);
  }
  Error CreateAuditRecordsOnDomainRoleUpdate(model::DBContext& ctx, const std::vector<dr::VMSRoleName>& rows,
                                             const dr::RoleNode& role) override {
    return inner_->CreateAuditRecordsOnDomainRoleUpdate(ctx, rows, role);
  }
  Error CreateAuditRecordsOnNewVMSRoles(model::DBContext& ctx, int64_t domainID,
                                        const std::vector<dr::VMSRoleName>& rows) override {
    if (left_ > 0) {
      --left_;
      return NewError("audit store unavailable");
    }
    return inner_->CreateAuditRecordsOnNewVMSRoles(ctx, domainID, rows);
  }
  void PublishNeedSecuritySync(model::DBContext& ctx, const std::vector<model::Domain>& domains) override {
    inner_->PublishNeedSecuritySync(ctx, domains);
  }

 private:
  std::shared_ptr<SynchronizationService> inner_;
  int left_;
};

class VMSSyncTest : public AccessTest {
 protected:
  void SetUp() override {
    AccessTest::SetUp();
    Exec("INSERT INTO site (id, name, domain_id) VALUES (12, 'main', 2);"
         "INSERT INTO vms_role_names (id, domain_id, name, site_id) VALUES (501, 2, 'A', NULL), (502, 2, 'B', NULL),"
         "(503, 2, 'C', 12)");
  }
  // The domain's live names as "id:name:site", by name.
  std::string Names() {
    return Text("SELECT string_agg(id || ':' || name || ':' || coalesce(site_id::text, '-'), ',' ORDER BY name) "
                "FROM vms_role_names WHERE domain_id = 2 AND history_time IS NULL");
  }
  size_t Syncs() { return Published().On("reroz.domain.need.security.sync").size(); }
  static dr::RoleZarnexNextParams Role(int64_t id, std::string name, std::string comment = "") {
    dr::RoleZarnexNextParams r;
    r.RerozID = id;
    r.Name = std::move(name);
    r.Comment = std::move(comment);
    return r;
  }
};

TEST_F(VMSSyncTest, AReportRenamesDropsAndCreatesNamesAndAsksForASync) {
  auto ctx = Ctx();
  const Report report{Role(501, "A2"), Role(0, "B"), Role(999, "New", "12"), Role(0, "Lone", "x12")};
  ASSERT_FALSE(R().UpdateRoleNamesFromVMS(*ctx, D(kD2), report));
  const int64_t created = Int("SELECT id FROM vms_role_names WHERE name = 'New'");
  const int64_t lone = Int("SELECT id FROM vms_role_names WHERE name = 'Lone'");
  EXPECT_EQ(Names(), fmt::format("501:A2:-,502:B:-,{}:Lone:-,{}:New:12", lone, created))
      << "A renamed by its id, B bound by its name, C dropped, New created with its site";
  EXPECT_EQ(Text("SELECT history_time IS NOT NULL FROM vms_role_names WHERE id = 503"), "t") << "marked, not removed";
  EXPECT_EQ(Int("SELECT count(*) FROM role_sync_audit WHERE domain_id = 2 AND type = 'role'"), 2)
      << "a record for each new name";
  EXPECT_EQ(Syncs(), 1u);
  // The same report within 30 s is skipped; another one is applied, even when it changes nothing.
  ASSERT_FALSE(R().UpdateRoleNamesFromVMS(*ctx, D(kD2), report));
  EXPECT_EQ(Syncs(), 1u);
  const Report same{Role(501, "A2"), Role(502, "B"), Role(created, "New", "12"), Role(lone, "Lone")};
  ASSERT_FALSE(R().UpdateRoleNamesFromVMS(*ctx, D(kD2), same));
  EXPECT_EQ(Syncs(), 2u);
  EXPECT_EQ(Names(), fmt::format("501:A2:-,502:B:-,{}:Lone:-,{}:New:12", lone, created));
}

TEST_F(VMSSyncTest, ThePlacesOfTwoNamesAreSwappedInOneReport) {
  auto ctx = Ctx();
  ASSERT_FALSE(R().UpdateRoleNamesFromVMS(*ctx, D(kD2), {Role(501, "B"), Role(502, "A"), Role(503, "C")}));
  EXPECT_EQ(Names(), "501:A:-,502:B:-,503:C:12") << "each name stays with the row that holds it";
  // Two names change at once.
  ASSERT_FALSE(R().UpdateRoleNamesFromVMS(*ctx, D(kD2), {Role(501, "A"), Role(502, "C2"), Role(503, "B2")}));
  EXPECT_EQ(Names(), "501:A:-,503:B2:12,502:C2:-");
  EXPECT_EQ(Syncs(), 2u);
}

TEST_F(VMSSyncTest, AReportWithoutIdsIsTheFirstSyncAndChangesNothing) {
  auto ctx = Ctx();
  ASSERT_FALSE(R().UpdateRoleNamesFromVMS(*ctx, D(kD2), {Role(0, "X"), Role(0, "Y")}));
  ASSERT_FALSE(R().UpdateRoleNamesFromVMS(*ctx, D(kD2), {}));
  EXPECT_EQ(Names(), "501:A:-,502:B:-,503:C:12");
  EXPECT_EQ(Syncs(), 0u);
}

TEST_F(VMSSyncTest, AReportWhoseSyncFailedIsAppliedWhenItComesBack) {
  auto ctx = Ctx();
  auto failing = std::make_shared<FailingSync>(NeighbourSync(), 1);
  auto service = Build([&](Service::Params& p) { p.Sync = failing; });
  const Report report{Role(501, "A2"), Role(0, "Fresh")};
  EXPECT_TRUE(service->UpdateRoleNamesFromVMS(*ctx, D(kD2), report));
  EXPECT_EQ(Names(), "501:A:-,502:B:-,503:C:12") << "the failed report left nothing";
  EXPECT_EQ(Syncs(), 0u);
  ASSERT_FALSE(service->UpdateRoleNamesFromVMS(*ctx, D(kD2), report)) << "not skipped";
  EXPECT_EQ(Text("SELECT name FROM vms_role_names WHERE id = 501"), "A2");
  EXPECT_EQ(Syncs(), 1u);
}

TEST_F(VMSSyncTest, TheHashOfAnAppliedReportIsSharedThroughRedisFor30Seconds) {
  redis::InitParams rp;
  rp.Addr = zc::testing::RedisAddr();
  auto client = redis::InitRedisClient(Context(), rp);
  ASSERT_TRUE(client) << client.error().Message();
  const std::string key = "VMSRolesHash:2";
  redis::RedisCmdExec cmd(*client);
  ASSERT_FALSE(cmd.DeleteKeys(Context(), {key}));
  auto first = Build([&](Service::Params& p) { p.Redis = *client; });
  auto second = Build([&](Service::Params& p) { p.Redis = *client; });
  auto ctx = Ctx();
  const Report report{Role(501, "A"), Role(502, "B2")};
  ASSERT_FALSE(first->UpdateRoleNamesFromVMS(*ctx, D(kD2), report));
  auto ttl = (*client)->Do(Context(), {"PTTL", key});
  ASSERT_TRUE(ttl) << ttl.error().Message();
  EXPECT_GT(ttl->integer, 25000);
  EXPECT_LE(ttl->integer, 30000);
  // Another instance on the same Redis skips the same report.
  ASSERT_FALSE(second->UpdateRoleNamesFromVMS(*ctx, D(kD2), report));
  EXPECT_EQ(Syncs(), 1u);
  ASSERT_FALSE(cmd.DeleteKeys(Context(), {key}));
}

}  // namespace
}  // namespace zc::service::role::testing
