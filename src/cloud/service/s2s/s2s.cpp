#include "cloud/service/s2s/s2s.h"

#include "cloud/model/rolesync.h"
#include "cloud/model/user.h"
#include "cloud/store/postgres/store.h"
#include "common/crypto/encryption.h"
#include "common/pg/secrets.h"

namespace zc::service::s2s {

namespace {

// The VMS hash of a stored password: kept encrypted at rest, readable in rows that older
// installations wrote.
Result<std::string> HashOfStored(const store::Store& db, const std::string& stored) {
  if (pg::IsSealedSecret(stored)) {
    auto plain = db.Secrets().Open(stored);
    if (!plain) return Fail(plain.error());
    return encryption::EncryptVMSPassword(*plain);
  }
  return encryption::EncryptVMSPassword(stored);
}

}  // namespace

Error Service::MigrateUserPasswords(model::DBContext& ctx) {
  return store_->DoInTransactionMode(ctx, [&](model::DBContext& tx) -> Error {
    auto users = store_->ListUsersWithPasswords(tx);
    if (!users) return users.error();
    for (const auto& u : *users) {
      auto hash = HashOfStored(*store_, u.ZNPassword);
      if (!hash) return Errorf("failed make zn hash for users with error: {}", hash.error());
      if (Error err = store_->UpdateUserToZnPasswordHash(tx, u.ID, *hash)) return err;
    }
    auto audits = store_->ListUserRoleSyncAuditsWithPasswords(tx);
    if (!audits) return Errorf("failed make zn hash for audit with error: {}", audits.error());
    for (const auto& a : *audits) {
      auto hash = HashOfStored(*store_, a.UserPassword.value_or(""));
      if (!hash) return Errorf("failed make zn hash for users with error: {}", hash.error());
      if (Error err = store_->UpdateUserRoleSyncAuditToZnPasswordHash(tx, a.ID, *hash)) {
        return Errorf("failed make zn hash for audits with error: {}", err);
      }
    }
    return Error();
  });
}

}  // namespace zc::service::s2s
