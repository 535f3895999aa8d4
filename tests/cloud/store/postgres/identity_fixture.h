// The identity fixture: one database per test binary, migrated and filled once with a small
// identity world (users, groups and global roles, the user, domain and role trees, policies
// that touch at the current instant). Every case runs in a transaction of its own that is rolled
// back afterwards, so cases see the same world and never each other's changes.
//
//   user tree                 domain tree                   role tree
//   1 root                    1 root                        1    admin    (seeded)
//   1.1 Staff (11)            1.1 North (21)                1.1  operator (seeded)
//   1.1.1 Night shift (12)    1.1.d201 north-1 (22)         1.1.1 viewer  (31)
//   1.1.1.u103 bob (13)       1.d202 south-2 (23)           1.2  guard    (32)
//   1.1.u102 ann (14)         1.d203 service, hidden (24)
//   1.2 Contractors (15)
//   1.2.u104 cid (16)
//   1.u101 admin (17)
//
//   policies (kNow is the pinned current instant of every clock):
//   PStaff: Staff on North as operator, from kNow-30d, open
//   PAdmin: admin on the domain root as admin, from kNow-30d, open
//   POld:   Contractors on south-2 as viewer, from kNow-30d to kNow (ends exactly now)
//   PNew:   Contractors on south-2 as guard, from kNow, open (starts exactly now)
//
//   users 101 admin, 102 ann, 103 bob, 104 cid, 105 del (soft-deleted, no node)
//   global roles 41 auditor (rank 10), 42 manager (rank 20); groups 51 Admins (manager),
//   52 Staff (auditor, default), 53 Old (manager, soft-deleted)
//   members: admin in Admins; ann in Staff; bob in Staff and Old
#pragma once

#include <algorithm>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "cloud/model/appcontext/appcontext.h"
#include "cloud/store/postgres/ldap_store.h"
#include "cloud/store/postgres/role_store.h"
#include "cloud/store/postgres/store.h"
#include "cloud/store/postgres/user_store.h"
#include "common/pg/tx.h"
#include "store_case.h"

namespace zc::store::fixture {

inline constexpr int64_t kAdmin = 101, kAnn = 102, kBob = 103, kCid = 104, kDel = 105;
inline constexpr int64_t kNorth1 = 201, kSouth2 = 202, kService = 203;
inline constexpr int64_t kUserRoot = 1, kStaff = 11, kNight = 12, kBobNode = 13, kAnnNode = 14, kContractors = 15,
                         kCidNode = 16, kAdminNode = 17;
inline constexpr int64_t kDomainRoot = 1, kNorth = 21, kNorth1Node = 22, kSouth2Node = 23, kServiceNode = 24;
inline constexpr int64_t kAdminRole = 1, kOperator = 2, kViewer = 31, kGuard = 32;
inline constexpr int64_t kAuditor = 41, kManager = 42;
inline constexpr int64_t kAdminsGroup = 51, kStaffGroup = 52, kOldGroup = 53;

struct Policies {
  int64_t Staff = 0, Admin = 0, Old = 0, New = 0;
};

// The one database of this test binary.
class World {
 public:
  static World& Get();

  std::shared_ptr<Store> base;
  model::Time now{};  // the pinned current instant (whole seconds)
  Policies policies;

 private:
  World() = default;
};

class IdentityTest : public StoreCase {
 protected:
  void SetUp() override;
  std::shared_ptr<pg::Pool> CasePool() override;
  void AfterCase() override;

  Store& S() { return *store_; }
  UserPQStore& Users() { return *users_; }
  RolePQStore& Roles() { return *roles_; }
  LdapPQStore& Ldap() { return *ldap_; }
  const Policies& P() const { return World::Get().policies; }
  model::Time Now() const { return World::Get().now; }
  // Pins every clock of the stores to t (kNow by default).
  void Pin(model::Time t);

  // A secret in the encrypted form the store keeps.
  std::string Sealed(const std::string& plain);

  // The direct policies of a user as (domain, role) pairs.
  std::set<std::pair<int64_t, int64_t>> DirectOfUser(int64_t user);

 private:
  std::unique_ptr<Store> store_;
  std::unique_ptr<UserPQStore> users_;
  std::unique_ptr<RolePQStore> roles_;
  std::unique_ptr<LdapPQStore> ldap_;
};

// A policy of a user node on a domain node, with both paths as the services fill them.
dr::Policy MakePolicy(int64_t userNode, std::string userPath, int64_t domainNode, std::string domainPath, int64_t role,
                      model::Time from, std::optional<model::Time> to = std::nullopt);

// The sorted IDs of the records of a list result (none when it failed, which marks the case).
template <class T>
std::vector<int64_t> IDsOf(const Result<std::vector<T>>& rows) {
  EXPECT_TRUE(rows) << (rows ? std::string() : rows.error().Message());
  std::vector<int64_t> ids;
  if (rows) {
    for (const auto& r : *rows) ids.push_back(r.ID);
  }
  return Sorted(ids);
}

}  // namespace zc::store::fixture
