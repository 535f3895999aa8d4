// The tenancy fixture: one database per test binary, migrated and filled once with a small world
// of users, domains with their trees and policies, sites, containers with their device trees,
// tunnelled devices with binds, streaming keys and audit entries. Every case runs in a
// transaction of its own that is rolled back afterwards; cases that need commits or several
// connections use PlainCtx() and clean up after themselves.
//
//   users      101 Olga, 102 Vik, 103 Nina, 104 Paul
//   domains    201 North (on-site, by Olga, archive /v/a, cluster c1, version 4.5.1)
//              202 South (managed, by Olga, archive /v/a, version 5.0)
//              203 East (on-site, by Vik, soft-deleted)
//              204 Service (service domain, node hidden)
//              205, 206, 208 the own domains of the tunnelled devices 801, 802, 803 (by Olga)
//              207 West (on-site, by Vik, no node)
//   user tree  11 1.1 Staff; 12 1.1.u101 Olga; 13 1.u102 Vik; 14 1.u103 Nina (node deleted);
//              15 1.u104 Paul
//   domain tree 21 1.1 Region; 22 1.1.d201; 23 1.d202; 24 1.d204 (hidden); 25 1.1.2 Sub;
//              26 1.1.2.d203; 27 1.d205; 28 1.3 Old (group, deleted)
//   policies (kNow = the pinned instant; from kNow-30d and open unless said)
//              Staff on Region; Olga on 22; Vik on 23; Vik on Region until kNow;
//              Nina's deleted node on 23; Paul on 23 from kNow; Paul on 22 until kNow
//   direct policies Olga on 201 (two rows), Vik on 202, Paul on 202
//   sites      301 HQ (201), 302 Depot (201, removed), 303 Yard (202)
//   containers 401 Main (201, active): devices 501 camera (1 channel, uid cam-uid), 502 nvr (4),
//                503 bridge (16, no uid); channels 601 (501), 602 603 (502), 604 (503);
//                streams 701 (601), 702 703 (602), 704 (604)
//              402 Spare (201, updating, no devices); 403 Old (201, removed) with device 504,
//                channel 605, stream 705; 404 Southern (202, error)
//   devices    801 cam-1 (205, active camera), 802 cam-2 (206, waiting until kNow+1d),
//              803 cam-3 (208, lapsed at kNow-1d)
//   binds      901: 801 to 201 on container 401, device 501; 902: 801 to 202
//   audits     Olga on 201 pending; Olga on 202 applied; Vik on 202 pending
//   role       zc_tenancy_app: no superuser, every right on the tables (SET LOCAL ROLE in a case)
#pragma once

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "cloud/model/appcontext/appcontext.h"
#include "cloud/store/postgres/store.h"
#include "common/pg/tx.h"
#include "store_case.h"

namespace zc::store::tenancy {

inline constexpr int64_t kOlga = 101, kVik = 102, kNina = 103, kPaul = 104;
inline constexpr int64_t kNorth = 201, kSouth = 202, kEast = 203, kService = 204, kCamDomain = 205,
                         kWaitingDomain = 206, kWest = 207, kLapsedDomain = 208;
inline constexpr int64_t kRegionNode = 21, kNorthNode = 22, kSouthNode = 23, kServiceNode = 24, kSubNode = 25,
                         kEastNode = 26, kCamNode = 27, kOldGroupNode = 28;
inline constexpr int64_t kHQ = 301, kDepot = 302, kYard = 303;
inline constexpr int64_t kMain = 401, kSpare = 402, kOld = 403, kSouthern = 404;
inline constexpr int64_t kCamera = 501, kNvr = 502, kBridge = 503, kOldCamera = 504;
inline constexpr int64_t kCameraCh = 601, kNvrCh1 = 602, kNvrCh2 = 603, kBridgeCh = 604, kOldCh = 605;
inline constexpr int64_t kCameraStream = 701, kNvrStream1 = 702, kNvrStream2 = 703, kBridgeStream = 704,
                         kOldStream = 705;
inline constexpr int64_t kCam1 = 801, kCam2 = 802, kCam3 = 803;
inline constexpr int64_t kBindNorth = 901, kBindSouth = 902;

// The one database of this test binary.
class World {
 public:
  static World& Get();

  std::shared_ptr<Store> base;
  model::Time now{};  // the pinned current instant (whole seconds)
  std::string key_hex;

 private:
  World() = default;
};

class TenancyTest : public fixture::StoreCase {
 protected:
  void SetUp() override;
  std::shared_ptr<pg::Pool> CasePool() override;
  void AfterCase() override;
  // Runs fn inside a savepoint of the case's transaction and rolls back to it when fn fails, so
  // that the case can go on after an expected failure.
  Error Attempt(const std::function<Error()>& fn);

  Store& S() { return *store_; }
  model::Time Now() const { return World::Get().now; }
  // Pins both clocks of the store to t.
  void Pin(model::Time t);

  // The readable value in the form kept at rest.
  std::string Seal(std::string_view plain) const;

  // The pool runner, outside the case's transaction.
  pg::Runner Pool() const;

 private:
  std::unique_ptr<Store> store_;
};

using fixture::ErrOf;
using fixture::Msg;
using fixture::Sorted;

// The ids of records, in their order.
template <class T>
std::vector<int64_t> IDs(const std::vector<T>& v) {
  std::vector<int64_t> out;
  for (const auto& x : v) {
    if constexpr (requires { x->ID; }) {
      out.push_back(x->ID);
    } else {
      out.push_back(x.ID);
    }
  }
  return out;
}

}  // namespace zc::store::tenancy
