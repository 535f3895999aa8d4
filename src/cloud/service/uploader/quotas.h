// Storage quotas of the upload facade: one row per domain or user with a daily and a monthly
// budget (and, for domains, a fixed one), read "for use": made on first use, and the used amounts
// of a window that has run its course set back to 0.
// The quotas are the version-3 handlers' `v3::UploaderService` port itself, and its records are
// that port's, so it includes the handlers' declaration of their services.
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

// "<msg>; error: <cause>", the cause kept (nil for a nil cause).
Error Wrap(std::string_view msg, const Error& cause);

// The three refusals of a charge (LimitExceeded, 413, with an empty description), compared by
// identity: "monthly quota exceeded", "daily quota exceeded", "fixed quota exceeded".
const Error& ErrMonthlyQuotaExceeded();
const Error& ErrDailyQuotaExceeded();
const Error& ErrFixedQuotaExceeded();

class Quotas final : public v3::UploaderService {
 public:
  // user_daily_quota: the daily budget of a user's new row. clock: the process clock
  // (TimeMachineTimeNow when empty).
  Quotas(std::shared_ptr<store::Store> store, int64_t user_daily_quota, std::function<model::Time()> clock = {});

  // The row of the domain (or user), made when missing: daily budget the domain's MmSize (the
  // user setting), monthly 30 times it. A day window of 24 hours or more, or a month window of
  // 720 hours or more, starts again with nothing used; so does one whose start lies after now (set
  // under a clock that was ahead). A domain that does not exist: "domain not
  // found". Runs in the caller's transaction, else in one of its own; then two first uses at once
  // make one row (an owner has one, by a unique index), the one that loses the race reading the
  // other's row.
  Result<model::StorageQuota> GetQuotaForDomain(model::DBContext& ctx, int64_t domain_id);
  Result<model::StorageQuota> GetQuotaForUser(model::DBContext& ctx, int64_t user_id);

  // Charges amount to the quota a file record names: a "fixed" record to its domain's fixed space,
  // a "renewable" one to its domain's daily and monthly space, else to its user's. The check and
  // the write run under the row's lock in the caller's transaction, else in one of their own, so
  // two charges at the limit never both pass. A sum beyond 64 bits is refused as exceeding.
  // A charge that reaches a budget exactly passes.
  Error IncreaseUsedSpace(model::DBContext& ctx, const model::FileInfo& file, int64_t amount);
  // Gives amount back to each used count that holds at least that much (a smaller one stays).
  Error DecreaseUsedSpace(model::DBContext& ctx, const model::FileInfo& file, int64_t amount);
  // Whether a renewable charge of size would be refused for the user, without charging.
  Error CheckUserQuotaExceeded(model::DBContext& ctx, int64_t user_id, int64_t size);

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
  // 204 "storageQuota.empty". Each quota is what GetQuotaForDomain (GetQuotaForUser) would give;
  // one that needs neither making nor a new window is read in one statement without the row's
  // lock, so a listing never waits behind an upload of the same owner.
  Result<std::vector<v3::QuotaRecord>> GetQuotaForAllDomainAndUser(model::DBContext& ctx, const model::User& user,
                                                                   const v3::QuotaRequestParams& params) override;
  // The caller's own row as the listing reads it first (ReadQuotaForUser), for his token's check
  // to send ahead.
  std::shared_ptr<store::UserQuotaAhead> OwnQuotaAhead(int64_t userID) override;

 private:
  enum class Owner { kDomain, kUser };
  using QuotaFunc = std::function<Error(model::DBContext& tx, model::StorageQuota& quota)>;
  Result<model::StorageQuota> forUse(model::DBContext& ctx, Owner owner, int64_t id, const QuotaFunc& fn = {});
  // The quota as forUse gives it, for a caller that only shows it.
  // ahead: the user's own row as his token's check read it, which stands for the read.
  Result<model::StorageQuota> forShowing(model::DBContext& ctx, Owner owner, int64_t id,
                                         const store::UserQuotaAhead* ahead = nullptr);
  Error writeUsed(model::DBContext& tx, Owner owner, const model::StorageQuota& q);
  Result<model::StorageQuota> readOrCreate(model::DBContext& ctx, Owner owner, int64_t id);
  model::Time now() const;

  std::shared_ptr<store::Store> store_;
  int64_t user_daily_quota_;
  std::function<model::Time()> clock_;
};

}  // namespace zc::service::uploader
