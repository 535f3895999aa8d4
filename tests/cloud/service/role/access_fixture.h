// The access-control services over a database of their own (one per test process, migrated and
// filled with one fixture world, committed for real), with the store's clocks pinned to the
// world's instant T0 and a publisher that keeps what was published.
//
//   domain tree                      user tree                        role tree
//   1 root                           1 root                           1     admin: every domain permission
//   1.1 North (10)                   1.1 Staff (30)                   1.1   operator: viewWebClient, viewMediaFiles
//     1.1.d1 (11)   domain 1           1.1.u101 ann (31)              1.2   manager: share, managePolicies,
//     1.1.2 North-East (12)            1.1.u109 hal (41)                    manageChildDomainNodes, viewVmsRoleNames,
//       1.1.2.d2 (13) domain 2       1.2 Ops (32)                           viewPolicies, rename, canCallSupport
//   1.2 East (14)                      1.2.u102 bob (33)              1.2.1 junior: viewWebClient, viewPolicies
//     1.2.d3 (15)   domain 3           1.2.1 Night (34)               1.3   tech-support: viewWebClient, viewCameras
//     1.2.d4 (16)   domain 4             1.2.1.u103 cid (35)          1.4   gone (deleted): delete, rename
//   1.d5 (17) .. 1.d7 (19)             1.2.u109 hal's second (42)     1.5   empty: no permissions
//                                     1.u104 dan (36) ... 1.u117 all (50): one node each
//
//   policies (T0 is the pinned instant):
//   P1  ann on North as manager, open          P8  gus on d6 as admin, T0-10d .. T0-1h (closed, no rows)
//   P2  Ops on East as operator, open          P9  Staff on North-East as junior, open
//   P3  cid on d1 as junior, T0-1h .. T0+1h    P10 ivy on d6 as operator, open (shared by ann)
//   P4  dan on d4 as admin, T0-2d .. T0-1d     P11 emp on d7 with the role without permissions
//       (ended; its direct policies are still  P12 all on North as admin, open
//       there: the job has not run)
//   P5  eve on d4 as admin from T0+1d
//   P6  sup on d5 as tech-support, T0-1h .. T0+1h
//   P7  del on d6 with the deleted role
//
//   global roles: reroz-admin (every global permission, rank 100), policy-viewer
//   {viewDomainPolices} rank 10, policy-editor {editDomainPolices, viewUsers} rank 20,
//   user-editor {editUsers} rank 30; groups Admins (root), Viewers (vic), Editors (ed),
//   UserEditors (uma), OldAdmins (deleted, old), Support (support group: sup).
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "cloud/model/appcontext/appcontext.h"
#include "cloud/errors/apperror.h"
#include "cloud/model/audit.h"
#include "cloud/service/event/event.h"
#include "cloud/service/role/neighbours.h"
#include "cloud/services/error_key.h"
#include "cloud/service/role/service.h"
#include "cloud/services/domainperms/service.h"
#include "cloud/services/globalperms/service.h"
#include "cloud/store/postgres/role_store.h"
#include "cloud/store/postgres/store.h"
#include "cloud/store/postgres/user_store.h"
#include "common/queue/queue.h"
#include "support/kept_queue.h"
#include "support/pgdb.h"

namespace zc::service::role::testing {

// Users (ids) of the world.
inline constexpr int64_t kAnn = 101, kBob = 102, kCid = 103, kDan = 104, kEve = 105, kSup = 106, kDel = 107,
                         kGus = 108, kHal = 109, kIvy = 110, kRoot = 111, kVic = 112, kEd = 113, kOld = 114,
                         kNobody = 115, kEmp = 116, kAll = 117, kUma = 118;
// Domains and domain nodes.
inline constexpr int64_t kD1 = 1, kD2 = 2, kD3 = 3, kD4 = 4, kD5 = 5, kD6 = 6, kD7 = 7;
inline constexpr int64_t kNorth = 10, kD1Node = 11, kNorthEast = 12, kD2Node = 13, kEast = 14, kD3Node = 15,
                         kD4Node = 16, kD5Node = 17, kD6Node = 18, kD7Node = 19;
// User nodes.
inline constexpr int64_t kStaff = 30, kAnnNode = 31, kOps = 32, kBobNode = 33, kNight = 34, kCidNode = 35,
                         kIvyNode = 43, kHalNode = 41, kHalSecond = 42, kAllNode = 50;
// Role nodes.
inline constexpr int64_t kAdminRole = 1, kOperator = 2, kManager = 20, kJunior = 21, kTechSupport = 22, kGone = 23,
                         kEmpty = 24;

// Keeps every publication; a subject can be made to fail.
using RecordingPublisher = zc::testing::KeptQueue;

// The store of a database migrated as the program migrates it; null (and a test failure) when it
// cannot be opened.
std::shared_ptr<store::Store> OpenMigratedStore(const std::string& url, int maxOpenConns);

// The global and domain permission checks over a store.
struct PermissionChecks {
  std::shared_ptr<services::globalperms::Service> Global;
  std::shared_ptr<services::domainperms::Service> Domain;
};
PermissionChecks NewPermissionChecks(std::shared_ptr<store::Store> db);

class AccessTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // The world's instant; the store's clocks read it unless Pin moved them.
  Time T0() const { return t0_; }
  // The store's clocks read t first, then a microsecond more at each reading.
  void Pin(Time t);

  std::shared_ptr<appcontext::AppContext> Ctx();
  // A context carrying an empty audit message under "audit".
  std::shared_ptr<appcontext::AppContext> AuditCtx();
  std::shared_ptr<model::AuditMessage> AuditOf(model::DBContext& ctx) const;

  model::User U(int64_t id);
  model::Domain D(int64_t id);

  store::Store& S() { return *db_; }
  store::RolePQStore& Roles() { return *roles_; }
  Service& R() { return *role_; }
  services::globalperms::Service& G() { return *global_; }
  services::domainperms::Service& DP() { return *domain_; }
  RecordingPublisher& Published() { return *published_; }
  // The back end's event bus as the role service publishes on it (handlers run on its threads).
  event::EventService& Events() { return *events_; }
  std::shared_ptr<SynchronizationService> NeighbourSync() { return neighbours_.Sync; }

  // Another role service over the same store and neighbours, its parameters adjusted.
  std::shared_ptr<Service> Build(const std::function<void(Service::Params&)>& adjust);

  void Exec(const std::string& sql);
  int64_t Int(const std::string& sql);
  std::string Text(const std::string& sql);
  // Runs fn in a transaction of its own, committed when it returns no error.
  Error InTx(const std::function<Error(model::DBContext&)>& fn);
  // Runs first and second at once while a transaction of the test's holds what the statement hold
  // locks, lets go once both wait on a lock, and tells whether both waited.
  bool BothWaitedOn(const std::string& hold, const std::function<void()>& first, const std::function<void()>& second);

  std::shared_ptr<store::Store> db_;

 private:
  Time t0_{};
  std::unique_ptr<zc::testing::TempDatabase> database_;
  std::unique_ptr<store::RolePQStore> roles_;
  std::shared_ptr<services::globalperms::Service> global_;
  std::shared_ptr<services::domainperms::Service> domain_;
  std::shared_ptr<Service> role_;
  std::shared_ptr<RecordingPublisher> published_;
  StoreNeighbours neighbours_;
  std::shared_ptr<event::Service> events_;
  Service::Params params_;
};

// What handlers on the event bus saw, read once they have seen n.
template <class T>
class Seen {
 public:
  void Add(T v) {
    std::lock_guard lock(mu_);
    seen_.push_back(std::move(v));
  }
  // Waits up to 5 s for n, then a little for any more.
  std::vector<T> Wait(size_t n) {
    for (int i = 0; i < 500 && Size() < n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::lock_guard lock(mu_);
    return seen_;
  }
  void Clear() {
    std::lock_guard lock(mu_);
    seen_.clear();
  }

 private:
  size_t Size() {
    std::lock_guard lock(mu_);
    return seen_.size();
  }
  std::mutex mu_;
  std::vector<T> seen_;
};

using services::testing::Key;
template <class T>
Error ErrOf(const Result<T>& r) {
  return r ? Error() : r.error();
}

}  // namespace zc::service::role::testing
