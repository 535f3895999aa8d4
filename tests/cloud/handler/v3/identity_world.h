// The identity and access-control services of the back end as start-up builds them (the user
// application service, the user groups, the domain role service, the permission checks and the
// global roles) on a database of their own, without Redis or a queue: what the identity and
// access operations of API version 3 reach.
#pragma once

#include <memory>

#include "cloud/handler/v3/services.h"
#include "support/pgdb.h"

namespace zc::v3::testing {

class IdentityWorld {
 public:
  IdentityWorld();
  ~IdentityWorld();
  // The user application service, the user groups and access control; nothing else.
  v3::Services Services() const;

 private:
  struct Parts;
  void Build();
  zc::testing::TempDatabase db_;
  std::unique_ptr<Parts> parts_;
};

}  // namespace zc::v3::testing
