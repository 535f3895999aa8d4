#include "cloud/service/uploader/quotas.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <utility>

#include "cloud/model/apperror/apperror.h"
#include "cloud/store/postgres/errors.h"
#include "cloud/store/postgres/store.h"
#include "cloud/util/errorsutil/httperror/httperror.h"
#include "cloud/util/timeutil.h"
#include "common/pg/errors.h"

namespace zc::service::uploader {

namespace {

using namespace std::chrono_literals;

constexpr auto kDayWindow = 24h;
constexpr auto kMonthWindow = 720h;
constexpr int64_t kMonthDays = 30;

// Sets back the used amount of each window that has run its course; true when one was.
bool restartWindows(model::StorageQuota& q, model::Time now) {
  bool reset = false;
  if (q.DailyStarted && now - *q.DailyStarted >= kDayWindow) {
    q.DailyUsed = 0;
    q.DailyStarted = now;
    reset = true;
  }
  if (q.MonthlyStarted && now - *q.MonthlyStarted >= kMonthWindow) {
    q.MonthlyUsed = 0;
    q.MonthlyStarted = now;
    reset = true;
  }
  return reset;
}

v3::QuotaRecord toRecord(const model::StorageQuota& q, const char* type, int64_t owner) {
  v3::QuotaRecord r;
  r.DailySize = q.DailyQuota.value_or(0);
  r.DailyStarted = q.DailyStarted.value_or(model::Time{});
  r.DailyUsed = q.DailyUsed.value_or(0);
  r.EntityID = std::to_string(owner);
  r.EntityType = type;
  r.MonthlySize = q.MonthlyQuota.value_or(0);
  r.MonthlyStarted = q.MonthlyStarted.value_or(model::Time{});
  r.MonthlyUsed = q.MonthlyUsed.value_or(0);
  return r;
}

}  // namespace

Quotas::Quotas(std::shared_ptr<store::Store> store, int64_t user_daily_quota, std::function<model::Time()> clock)
    : store_(std::move(store)), user_daily_quota_(user_daily_quota), clock_(std::move(clock)) {}

model::Time Quotas::now() const { return clock_ ? clock_() : util::TimeMachineTimeNow(); }

Result<model::StorageQuota> Quotas::GetQuotaForDomain(model::DBContext& ctx, int64_t domain_id) {
  return forUse(ctx, Owner::kDomain, domain_id);
}

Result<model::StorageQuota> Quotas::GetQuotaForUser(model::DBContext& ctx, int64_t user_id) {
  return forUse(ctx, Owner::kUser, user_id);
}

Result<model::StorageQuota> Quotas::forUse(model::DBContext& ctx, Owner owner, int64_t id) {
  for (int attempt = 0;; ++attempt) {
    std::optional<model::StorageQuota> out;
    Error err = store_->DoInTx(ctx, [&](model::DBContext& tx) -> Error {
      auto q = readOrCreate(tx, owner, id);
      if (!q) return q.error();
      out = std::move(*q);
      return Error();
    });
    if (!err) return std::move(*out);
    // Two first uses at once: the row the other one made is read the second time.
    if (attempt == 0 && pg::IsUniqueViolation(err)) continue;
    return Fail(err);
  }
}

Result<model::StorageQuota> Quotas::readOrCreate(model::DBContext& tx, Owner owner, int64_t id) {
  const bool domain = owner == Owner::kDomain;
  auto found = domain ? store_->GetQuotaForDomain(tx, id) : store_->GetQuotaForUser(tx, id);
  if (found) {
    if (restartWindows(*found, now())) {
      Error err = domain ? store_->UpdateUsedSpaceForDomain(tx, *found) : store_->UpdateUsedSpaceForUser(tx, *found);
      if (err) return Fail(err);
    }
    return found;
  }
  if (!Is(found.error(), store::ErrEntryNotFound())) return Fail(found.error());

  model::StorageQuota made;
  int64_t daily = user_daily_quota_;
  if (domain) {
    auto d = store_->GetActiveByID(tx, id);
    if (!d) {
      if (Is(d.error(), store::ErrEntryNotFound())) return Fail(NewError("domain not found"));
      return Fail(d.error());
    }
    daily = d->MmSize;
    made.DomainID = id;
  } else {
    made.UserID = id;
  }
  made.DailyQuota = daily;
  made.MonthlyQuota = kMonthDays * daily;
  Error err = domain ? store_->CreateQuotaForDomain(tx, made) : store_->CreateQuotaForUser(tx, made);
  if (err) return Fail(err);
  return made;
}

Result<std::optional<model::StorageQuota>> Quotas::UpdateQuotaForDomainAndUser(model::DBContext& ctx,
                                                                                int64_t domain_id, int64_t user_id,
                                                                                int64_t size) {
  std::optional<model::StorageQuota> out;
  Error err = store_->DoInTx(ctx, [&](model::DBContext& tx) -> Error {
    for (bool forDomain : {true, false}) {
      auto found = forDomain ? store_->GetQuotaForDomain(tx, domain_id) : store_->GetQuotaForUser(tx, user_id);
      if (!found) {
        if (Is(found.error(), store::ErrEntryNotFound())) continue;
        return found.error();
      }
      found->DailyQuota = size;
      found->MonthlyQuota = kMonthDays * size;
      if (auto e = forDomain ? store_->UpdateQuotaForDomain(tx, *found) : store_->UpdateQuotaForUser(tx, *found)) return e;
      out = std::move(*found);
      return Error();
    }
    return Error();
  });
  if (err) return Fail(err);
  return out;
}

Result<model::StorageQuota> Quotas::UpdateFixedQuotaForDomain(model::DBContext& ctx, int64_t domain_id, int64_t fixed) {
  auto q = GetQuotaForDomain(ctx, domain_id);
  if (!q) return Fail(Errorf("failed to get domain quota for updating: {}", q.error()));
  q->FixedQuota = fixed;
  if (auto err = store_->UpdateQuotaForDomain(ctx, *q)) return Fail(Errorf("failed to update domain quota in store: {}", err));
  return q;
}

Result<std::vector<v3::QuotaRecord>> Quotas::GetQuotaForAllDomainAndUser(model::DBContext& ctx, const model::User& user,
                                                                         const v3::QuotaRequestParams& params) {
  std::vector<v3::QuotaRecord> out;
  if (!params.DomainsID.empty()) {
    std::vector<model::Domain> reached;
    Error err = store_->DoInTx(ctx, [&](model::DBContext& tx) -> Error {
      auto listed = store_->ListAllDomainsByUser(tx, user);
      if (!listed) return listed.error();
      reached = std::move(*listed);
      return Error();
    });
    if (err) return Fail(err);
    for (const auto& d : reached) {
      if (std::find(params.DomainsID.begin(), params.DomainsID.end(), d.ID) == params.DomainsID.end()) continue;
      auto q = GetQuotaForDomain(ctx, d.ID);
      if (!q) return Fail(q.error());
      auto r = toRecord(*q, "domain", d.ID);
      r.FixedSize = q->FixedQuota.value_or(0);
      r.FixedUsed = q->FixedUsed.value_or(0);
      out.push_back(std::move(r));
    }
  }
  if (params.UserID) {
    if (user.ID == 0) {
      return Fail(apperror::NewForbiddenError("user.and.domain", "client activity is forbidden").Err());
    }
    if (*params.UserID == user.ID) {
      auto q = GetQuotaForUser(ctx, user.ID);
      if (!q) return Fail(q.error());
      out.push_back(toRecord(*q, "user", user.ID));
    }
  }
  if (out.empty()) {
    return Fail(Error(std::make_shared<httperror::HTTPError>(204, "storageQuota.empty", "storageQuota.empty")));
  }
  return out;
}

}  // namespace zc::service::uploader
