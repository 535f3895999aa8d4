// The identity and access-control services of the back end as start-up builds them (the user
// application service, the user groups, the domain role service, the permission checks and the
// global roles), with the exported-media, backup, configuration sync, managed-domain and security
// synchronisation services over them, on a database of their own, without Redis, a queue, an
// upload service or a tunnel: what the identity, access, media and backup operations of API
// version 3 reach.
#pragma once

#include <memory>

#include "cloud/handler/v3/services.h"
#include "support/pgdb.h"

namespace zc::v3::testing {

class IdentityWorld {
 public:
  IdentityWorld();
  ~IdentityWorld();
  // The user application service, the user groups, access control, exported media, backups and
  // camera UIDs; nothing else.
  v3::Services Services() const;

 private:
  struct Parts;
  void Build();
  zc::testing::TempDatabase db_;
  std::unique_ptr<Parts> parts_;
};

}  // namespace zc::v3::testing
