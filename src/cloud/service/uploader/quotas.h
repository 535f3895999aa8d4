// Storage quotas of the upload facade: one row per domain or user with a daily and a monthly
// budget (and, for domains, a fixed one), read "for use": made on first use, and the used amounts
// of a window that has run its course set back to 0.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <memory>
#include <vector>

#include "cloud/handler/v3/services.h"
#include "cloud/model/appcontext/dbcontext.h"
#include "cloud/model/file.h"
#include "cloud/model/user.h"
#include "common/error.h"

namespace zc::store {
class Store;
}

namespace zc::service::uploader {

class Quotas final : public v3::UploaderService {
 public:
  // user_daily_quota: the daily budget of a user's new row. clock: the process clock
  // (TimeMachineTimeNow when empty).
  Quotas(std::shared_ptr<store::Store> store, int64_t user_daily_quota, std::function<model::Time()> clock = {});

  // The row of the domain (or user), made when missing: daily budget the domain's MmSize (the
  // user setting), monthly 30 times it. A day window of 24 hours or more, or a month window of
  // 720 hours or more, starts again with nothing used. A domain that does not exist: "domain not
  // found". Runs in the caller's transaction, else in one of its own; then two first uses at once
  // make one row (an owner has one, by a unique index), the one that loses the race reading the
  // other's row.
  Result<model::StorageQuota> GetQuotaForDomain(model::DBContext& ctx, int64_t domain_id);
  Result<model::StorageQuota> GetQuotaForUser(model::DBContext& ctx, int64_t user_id);

  // A new budget: the domain's row, else the user's, takes size as its daily quota and 30 times
  // it as its monthly one; without either row nothing is written (none). Runs in the caller's
  // transaction when there is one.
  Result<std::optional<model::StorageQuota>> UpdateQuotaForDomainAndUser(model::DBContext& ctx, int64_t domain_id,
                                                                          int64_t user_id, int64_t size);
  // The domain's fixed quota, on its row as GetQuotaForDomain gives it (made when missing).
  // "failed to get domain quota for updating: ...", "failed to update domain quota in store: ...".
  Result<model::StorageQuota> UpdateFixedQuotaForDomain(model::DBContext& ctx, int64_t domain_id, int64_t fixed);

  // The quotas of the listed domains that the user reaches, in the order the store lists the
  // user's domains, then, when user_id is the caller's own, the caller's. Nothing: an HTTPError
  // 204 "storageQuota.empty".
  Result<std::vector<v3::QuotaRecord>> GetQuotaForAllDomainAndUser(model::DBContext& ctx, const model::User& user,
                                                                   const v3::QuotaRequestParams& params) override;

 private:
  enum class Owner { kDomain, kUser };
  Result<model::StorageQuota> forUse(model::DBContext& ctx, Owner owner, int64_t id);
  Result<model::StorageQuota> readOrCreate(model::DBContext& ctx, Owner owner, int64_t id);
  model::Time now() const;

  std::shared_ptr<store::Store> store_;
  int64_t user_daily_quota_;
  std::function<model::Time()> clock_;
};

}  // namespace zc::service::uploader
