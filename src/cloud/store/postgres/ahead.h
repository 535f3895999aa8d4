// Reads sent ahead: a request's first read, sent by its token check in the round trip of the
// caller's user row, before that row has admitted him.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "cloud/model/file.h"
#include "common/error.h"
#include "common/pg/rows.h"

namespace zc::pg {
class Pipeline;
}  // namespace zc::pg

namespace zc::store {

// A read that depends on nothing but the id a token claims and the request's own parameters,
// queued after the user's row in one pipeline (outside a transaction, as the token check runs).
// Only plain reads go in: no write, no lock, nothing that calls out. Its answers are handed over
// (Take) only once the user's row has admitted the caller; for a caller refused, or when the
// pipeline failed, they are dropped unread and the handler reads for itself as it would without.
class AheadRead {
 public:
  virtual ~AheadRead() = default;
  // Queues the read's statements on the pipeline; their answers come back in the order queued.
  virtual void Queue(pg::Pipeline& p) const = 0;
  // How many statements Queue adds.
  virtual size_t Statements() const = 0;
  void Take(std::vector<pg::ResultSet> answers) { answers_ = std::move(answers); }
  // The answers, once handed over; none before, and none for a caller refused.
  const std::vector<pg::ResultSet>* Answers() const { return answers_ ? &*answers_ : nullptr; }

 private:
  std::optional<std::vector<pg::ResultSet>> answers_;
};

// The user's own storage quota row as Store::ReadQuotaForUser reads it (storage_quotas.cpp).
class UserQuotaAhead final : public AheadRead {
 public:
  explicit UserQuotaAhead(int64_t userID) : userID_(userID) {}
  void Queue(pg::Pipeline& p) const override;
  size_t Statements() const override { return 1; }
  int64_t UserID() const { return userID_; }
  // What ReadQuotaForUser would have given (ErrEntryNotFound() for no row), once answered; none
  // before.
  std::optional<Result<model::StorageQuota>> Row() const;

 private:
  int64_t userID_;
};

}  // namespace zc::store
