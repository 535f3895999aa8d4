// The fixture of the media, watch-list, backup and notification tables: one database per test
// binary, migrated and filled once with a small world of users, domains and a domain tree. Every
// case runs in a transaction of its own that is rolled back afterwards.
//
//   users 1 ann (Ann@Example.com, "ru"), 2 bob (bob@example.com, "en"),
//         3 gone (gone@example.com, deleted)
//   domains 10 north, 11 south, 12 closed (deleted)
//   domain tree (node id: path)
//     1: 1 root
//     20: 1.2 group           21: 1.2.3 north (domain 10)
//     22: 1.4 south (domain 11)
//     23: 1.5 old group (deleted)   24: 1.5.6 closed (domain 12)
//   containers: "Hall" on node "vms-hall" of domain 10, "Gone" on node "vms-gone" (deleted)
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "cloud/model/appcontext/appcontext.h"
#include "cloud/store/postgres/backups_store.h"
#include "cloud/store/postgres/store.h"
#include "common/pg/tx.h"
#include "store_case.h"

namespace zc::store::fixture {

inline constexpr int64_t kAnn = 1, kBob = 2, kGone = 3;
inline constexpr int64_t kNorth = 10, kSouth = 11, kClosed = 12;
inline constexpr int64_t kRootNode = 1, kGroupNode = 20, kNorthNode = 21, kSouthNode = 22, kOldGroupNode = 23,
                         kClosedNode = 24;

class MediaTest : public StoreCase {
 protected:
  void SetUp() override;
  std::shared_ptr<pg::Pool> CasePool() override;
  // Gives the store its own clocks back.
  void AfterCase() override;

  Store& S() { return *store_; }
  BackupsPQStore& Backups() { return *backups_; }
  // The database's clock.
  model::Time DbNow();
  // Pins the store's clocks to t for the rest of the case.
  void Pin(model::Time t);

  // Whether the one value the statement reads is NULL.
  bool IsNull(const std::string& sql);

  // The store itself, for cases that commit through PlainCtx() (they clean up after themselves).
  std::shared_ptr<Store> Base() const;

 private:
  std::shared_ptr<Store> store_;
  std::unique_ptr<BackupsPQStore> backups_;
};

}  // namespace zc::store::fixture
