// The bytes that large answers being built or sent hold at once, bounded for the whole process.
//
// A handler whose answer may be large (a list of stored texts, a user's or a site's records) takes
// its bytes from an AnswerBudget before it reads them and keeps the lease until the answer has
// been written. A request whose bytes do not fit waits its turn (in order of arrival, so a large
// answer is not passed over for ever by small ones), bounded by its context only: waiting is never
// answered as a failure of the service. An answer larger than the whole limit is served alone,
// once nothing else is held. Once a lease of at least `trim_after` bytes has been given back, the
// allocator's free pages go back to the system (malloc_trim, on the pool of blocking work): the
// threads that built the answers keep arenas of their own, which would otherwise keep every
// answer's pages long after it has left.
//
//   auto lease = http::ProcessAnswerBudget()->Take(ctx, bytes);   // fails only when ctx ends
//   if (!lease) return ...;                                       // the client has gone
//   ... read, build and write the answer while *lease lives ...
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>

#include "common/context.h"
#include "common/error.h"
#include "common/fiber/fiber.h"

namespace zc::http {

class AnswerBudget : public std::enable_shared_from_this<AnswerBudget> {
 public:
  // Bytes held by one answer, given back when it is destroyed.
  class Lease {
   public:
    Lease() = default;
    Lease(Lease&& other) noexcept { *this = std::move(other); }
    Lease& operator=(Lease&& other) noexcept;
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease() { Release(); }

    size_t Bytes() const { return bytes_; }
    // Holds n more bytes at once, past the limit if need be: for an answer that came out larger
    // than its estimate (a change between the estimate and the read). Never waits, so a holder
    // never waits for a holder.
    void Grow(size_t n);
    // Holds n bytes: more at once as Grow does, or fewer, the rest given back (a share taken for
    // an answer of a size unknown then, made what the answer came to).
    void Resize(size_t n);
    void Release();

   private:
    friend class AnswerBudget;
    Lease(std::shared_ptr<AnswerBudget> budget, size_t bytes) : budget_(std::move(budget)), bytes_(bytes) {}
    std::shared_ptr<AnswerBudget> budget_;
    size_t bytes_ = 0;
  };

  // Make budgets with std::make_shared: leases keep them alive.
  explicit AnswerBudget(size_t limit, size_t trim_after = kDefaultTrimAfter) : limit_(limit), trim_after_(trim_after) {}
  static constexpr size_t kDefaultTrimAfter = 8u << 20;

  // Waits until n bytes fit beside those held and every earlier request has been served (n
  // larger than the limit: until nothing is held), then holds them. Fails with ctx's error
  // when ctx ends first; nothing is held then.
  Result<Lease> Take(const Context& ctx, size_t n);

  size_t Limit() const;
  void SetLimit(size_t limit);
  size_t Held() const;
  // The most bytes held at once since the last ResetPeak.
  size_t Peak() const;
  void ResetPeak();
  // Requests waiting for their turn now.
  size_t Waiting() const;
  // The trims begun so far.
  size_t Trims() const;

 private:
  bool FitsLocked(size_t n) const { return held_ == 0 || held_ + n <= limit_; }
  // The end of a lease of n bytes.
  void Give(size_t n);
  // Part of a lease given back before its end.
  void GivePart(size_t n);
  void Add(size_t n);

  mutable std::mutex mu_;
  fiber::CondVar cv_;
  size_t limit_;
  const size_t trim_after_;
  bool trimming_ = false;
  size_t trims_ = 0;
  size_t held_ = 0;
  size_t peak_ = 0;
  uint64_t next_ticket_ = 0;
  std::deque<uint64_t> queue_;  // tickets of the waiting requests, in order of arrival
};

// The budget of the whole process: 256 MiB.
inline constexpr size_t kDefaultAnswerBudgetBytes = 256u << 20;
const std::shared_ptr<AnswerBudget>& ProcessAnswerBudget();

}  // namespace zc::http
