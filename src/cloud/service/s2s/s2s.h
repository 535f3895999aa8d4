// Service-to-service support of the older layer: the one-off migration that replaces the VMS
// passwords still stored (readable) in user records and pending security-sync records by their
// VMS password hashes.
#pragma once

#include <memory>

#include "cloud/model/appcontext/dbcontext.h"
#include "common/error.h"

namespace zc::store {
class Store;
}

namespace zc::service {
class ServicesContext;
}

namespace zc::service::s2s {

class S2SService {
 public:
  virtual ~S2SService() = default;
  // In one transaction: every live user with a stored VMS password, then every active "user"
  // entry of the security-sync journal with one, gets the hash in its place and the password
  // emptied. Idempotent. Errors: "failed make zn hash for users with error: ...", "failed make zn
  // hash for audit with error: ..." (listing the journal), "failed make zn hash for audits with
  // error: ..." (writing it); the store's own errors as they are.
  virtual Error MigrateUserPasswords(model::DBContext& ctx) = 0;
};

class Service final : public S2SService {
 public:
  Service(const ServicesContext* services, std::shared_ptr<store::Store> store)
      : services_(services), store_(std::move(store)) {}
  Error MigrateUserPasswords(model::DBContext& ctx) override;

 private:
  const ServicesContext* services_;
  std::shared_ptr<store::Store> store_;
};

}  // namespace zc::service::s2s
