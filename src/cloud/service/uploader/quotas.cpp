#include "cloud/service/uploader/quotas.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <optional>
#include <string>
#include <utility>

#include "cloud/errors/apperror.h"
#include "cloud/errors/store.h"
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

// The month's budget of a daily one: thirty days of it, or, where that is beyond what the column
// holds, the most it holds (a budget that large is no bound either way; never one that wraps).
int64_t MonthlyOf(int64_t daily) {
  int64_t monthly = 0;
  if (__builtin_mul_overflow(kMonthDays, daily, &monthly)) {
    return daily < 0 ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  }
  return monthly;
}

// Whether a window that began at started is over by now: it has lasted its length, or it "began"
// after now (written under a clock that was ahead, or that has since been set back), which is no
// window still running; kept, it would hold its used amount for as long as the clock was wrong.
bool runOut(model::Time started, model::Time now, std::chrono::hours length) {
  return now < started || now - started >= length;
}

// Sets back the used amount of each window that has run its course; true when one was.
bool restartWindows(model::StorageQuota& q, model::Time now) {
  bool reset = false;
  if (q.DailyStarted && runOut(*q.DailyStarted, now, kDayWindow)) {
    q.DailyUsed = 0;
    q.DailyStarted = now;
    reset = true;
  }
  if (q.MonthlyStarted && runOut(*q.MonthlyStarted, now, kMonthWindow)) {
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

Result<model::StorageQuota> Quotas::forUse(model::DBContext& ctx, Owner owner, int64_t id, const QuotaFunc& fn) {
  // Inside the caller's transaction a unique violation has spoilt it: nothing can be read again.
  const bool own_tx = !ctx.GetStoreTx().has_value();
  for (int attempt = 0;; ++attempt) {
    std::optional<model::StorageQuota> out;
    Error err = store_->DoInTx(ctx, [&](model::DBContext& tx) -> Error {
      auto q = readOrCreate(tx, owner, id);
      if (!q) return q.error();
      if (fn) {
        if (Error e = fn(tx, *q)) return e;
      }
      out = std::move(*q);
      return Error();
    });
    if (!err) return std::move(*out);
    // Two first uses at once: the row the other one made is read the second time.
    if (own_tx && attempt == 0 && pg::IsUniqueViolation(err)) continue;
    return Fail(err);
  }
}

Result<model::StorageQuota> Quotas::forShowing(model::DBContext& ctx, Owner owner, int64_t id,
                                              const store::UserQuotaAhead* ahead) {
  // A row that is there and whose windows are still running is shown as the last commit left it;
  // one that must be made or started again goes the way of a use, under the row's lock. Inside
  // a caller's transaction the read stays the locked one, as the caller may write after it. The
  // user's row read ahead by his token's check stands for that read.
  if (!ctx.GetStoreTx().has_value()) {
    auto read = [&]() -> Result<model::StorageQuota> {
      if (owner == Owner::kDomain) return store_->ReadQuotaForDomain(ctx, id);
      if (ahead && ahead->UserID() == id) {
        if (auto row = ahead->Row()) return std::move(*row);
      }
      return store_->ReadQuotaForUser(ctx, id);
    };
    auto q = read();
    if (q) {
      model::StorageQuota probe = *q;
      if (!restartWindows(probe, now())) return q;
    } else if (!Is(q.error(), store::ErrEntryNotFound())) {
      return Fail(q.error());
    }
  }
  return forUse(ctx, owner, id);
}

Error Quotas::writeUsed(model::DBContext& tx, Owner owner, const model::StorageQuota& q) {
  return owner == Owner::kDomain ? store_->UpdateUsedSpaceForDomain(tx, q) : store_->UpdateUsedSpaceForUser(tx, q);
}

namespace {

// a + b, or nothing when the sum leaves 64 bits.
std::optional<int64_t> Add(int64_t a, int64_t b) {
  int64_t out = 0;
  if (__builtin_add_overflow(a, b, &out)) return std::nullopt;
  return out;
}

// Whether a renewable charge of amount fits both budgets: the monthly one is looked at first.
Error CheckRenewable(const model::StorageQuota& q, int64_t amount) {
  auto monthly = Add(q.MonthlyUsed.value_or(0), amount);
  if (!monthly || q.MonthlyQuota.value_or(0) < *monthly) return ErrMonthlyQuotaExceeded();
  auto daily = Add(q.DailyUsed.value_or(0), amount);
  if (!daily || q.DailyQuota.value_or(0) < *daily) return ErrDailyQuotaExceeded();
  return {};
}

}  // namespace

Error Wrap(std::string_view msg, const Error& cause) {
  if (!cause) return {};
  return Errorf("{}; error: {}", msg, cause);
}

const Error& ErrMonthlyQuotaExceeded() {
  static const Error& e = *new Error(apperror::NewLimitExceededError("monthly quota exceeded", "").Err());
  return e;
}
const Error& ErrDailyQuotaExceeded() {
  static const Error& e = *new Error(apperror::NewLimitExceededError("daily quota exceeded", "").Err());
  return e;
}
const Error& ErrFixedQuotaExceeded() {
  static const Error& e = *new Error(apperror::NewLimitExceededError("fixed quota exceeded", "").Err());
  return e;
}

Error Quotas::IncreaseUsedSpace(model::DBContext& ctx, const model::FileInfo& file, int64_t amount) {
  const std::string& kind = file.StorageLimitType;
  if (kind == "fixed") {
    auto q = forUse(ctx, Owner::kDomain, file.DomainID.value_or(0), [&](model::DBContext& tx, model::StorageQuota& q) {
      auto used = Add(q.FixedUsed.value_or(0), amount);
      if (!used || q.FixedQuota.value_or(0) < *used) return ErrFixedQuotaExceeded();
      q.FixedUsed = *used;
      return writeUsed(tx, Owner::kDomain, q);
    });
    return q ? Error() : Wrap("failed increase domain used fixed space", q.error());
  }
  if (kind != "renewable") return Errorf("wrong storage type for increasing used space: {}", kind);
  const bool domain = file.DomainID.has_value();
  const Owner owner = domain ? Owner::kDomain : Owner::kUser;
  auto q = forUse(ctx, owner, domain ? *file.DomainID : file.UserID.value_or(0),
                  [&](model::DBContext& tx, model::StorageQuota& q) -> Error {
                    if (Error refused = CheckRenewable(q, amount)) return refused;
                    const auto at = now();
                    q.DailyUsed = q.DailyUsed.value_or(0) + amount;
                    q.MonthlyUsed = q.MonthlyUsed.value_or(0) + amount;
                    if (!q.DailyStarted) q.DailyStarted = at;
                    if (!q.MonthlyStarted) q.MonthlyStarted = at;
                    return writeUsed(tx, owner, q);
                  });
  if (q) return {};
  return Wrap(domain ? "failed increase domain used space" : "failed increase user used space:", q.error());
}

Error Quotas::DecreaseUsedSpace(model::DBContext& ctx, const model::FileInfo& file, int64_t amount) {
  const std::string& kind = file.StorageLimitType;
  auto giveBack = [amount](std::optional<int64_t>& used) {
    if (used.value_or(0) >= amount) used = used.value_or(0) - amount;
  };
  if (kind == "fixed") {
    auto q = forUse(ctx, Owner::kDomain, file.DomainID.value_or(0), [&](model::DBContext& tx, model::StorageQuota& q) {
      giveBack(q.FixedUsed);
      return writeUsed(tx, Owner::kDomain, q);
    });
    if (q) return {};
    return Wrap("failed decrease domain used fixed space", Errorf("failed get quota for domain: {}", q.error()));
  }
  if (kind != "renewable") return Errorf("wrong storage type for decreasing used space: {}", kind);
  const bool domain = file.DomainID.has_value();
  const Owner owner = domain ? Owner::kDomain : Owner::kUser;
  auto q = forUse(ctx, owner, domain ? *file.DomainID : file.UserID.value_or(0),
                  [&](model::DBContext& tx, model::StorageQuota& q) {
                    giveBack(q.DailyUsed);
                    giveBack(q.MonthlyUsed);
                    return writeUsed(tx, owner, q);
                  });
  if (q) return {};
  if (domain) return Wrap("failed decrease domain used space", Errorf("failed get quota for domain: {}", q.error()));
  return Wrap("failed decrease user used space", Errorf("failed get quota for user: {}", q.error()));
}

Error Quotas::CheckUserQuotaExceeded(model::DBContext& ctx, int64_t user_id, int64_t size) {
  auto q = forUse(ctx, Owner::kUser, user_id,
                  [&](model::DBContext&, model::StorageQuota& q) { return CheckRenewable(q, size); });
  return q ? Error() : q.error();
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
  made.MonthlyQuota = MonthlyOf(daily);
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
      found->MonthlyQuota = MonthlyOf(size);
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

std::shared_ptr<store::UserQuotaAhead> Quotas::OwnQuotaAhead(int64_t userID) {
  return std::make_shared<store::UserQuotaAhead>(userID);
}

Result<std::vector<v3::QuotaRecord>> Quotas::GetQuotaForAllDomainAndUser(model::DBContext& ctx, const model::User& user,
                                                                         const v3::QuotaRequestParams& params) {
  std::vector<v3::QuotaRecord> out;
  if (!params.DomainsID.empty()) {
    // One statement, so one snapshot: no transaction of its own is needed around it.
    auto reached = store_->ListAllDomainsByUser(ctx, user);
    if (!reached) return Fail(reached.error());
    for (const auto& d : *reached) {
      if (std::find(params.DomainsID.begin(), params.DomainsID.end(), d.ID) == params.DomainsID.end()) continue;
      auto q = forShowing(ctx, Owner::kDomain, d.ID);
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
      auto q = forShowing(ctx, Owner::kUser, user.ID, params.OwnQuota.get());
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
