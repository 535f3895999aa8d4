// The bytes that large answers being built or sent hold at once, bounded for the whole process.
//
// A handler whose answer may be large (a list of stored texts, a user's or a site's records) takes
// its bytes from an AnswerBudget before it reads them and keeps the lease until the answer has
// been written. A request whose bytes do not fit waits its turn (in order of arrival, so a large
// answer is not passed over for ever by small ones), bounded by its context only: waiting is never
// answered as a failure of the service. A small answer (at most 1/64 of the limit) that fits goes
// ahead of larger ones waiting, as long as the first of them would still fit once every other
// large answer has gone: small answers are not held behind large ones, and they never hold a
// large one back for good (all that went ahead leave it room). An answer larger than the whole
// limit is served alone, once nothing else is held. Once a lease of at least `trim_after` bytes has been given back, the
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
    Lease(std::shared_ptr<AnswerBudget> budget, size_t bytes, bool ahead)
        : budget_(std::move(budget)), bytes_(bytes), ahead_(ahead) {}
    std::shared_ptr<AnswerBudget> budget_;
    size_t bytes_ = 0;
    bool ahead_ = false;  // went ahead of larger answers waiting
  };

  // Make budgets with std::make_shared: leases keep them alive.
  explicit AnswerBudget(size_t limit, size_t trim_after = kDefaultTrimAfter) : limit_(limit), trim_after_(trim_after) {}
  static constexpr size_t kDefaultTrimAfter = 8u << 20;
  // An answer of at most limit / kSmallShare bytes is small.
  static constexpr size_t kSmallShare = 64;

  // Waits until n bytes fit beside those held and every earlier request has been served (n
  // larger than the limit: until nothing is held; a small n may go ahead, see above), then
  // holds them. Fails with ctx's error when ctx ends first; nothing is held then.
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
  // Whether a request of n bytes (ticket: its own place in the queue, if it waits) may be served
  // before the requests waiting ahead of it.
  bool GoesAheadLocked(size_t n, uint64_t ticket) const;
  // The end of a lease of n bytes.
  void Give(size_t n, bool ahead);
  // Part of a lease given back before its end.
  void GivePart(size_t n, bool ahead);
  void Add(size_t n, bool ahead);

  mutable std::mutex mu_;
  fiber::CondVar cv_;
  size_t limit_;
  const size_t trim_after_;
  size_t trims_ = 0;
  size_t held_ = 0;
  size_t peak_ = 0;
  uint64_t next_ticket_ = 0;
  size_t ahead_held_ = 0;  // of held_, by leases that went ahead of others
  struct Waiter {
    uint64_t ticket;
    size_t bytes;
  };
  std::deque<Waiter> queue_;  // the waiting requests, in order of arrival
};

// The budget of the whole process: 256 MiB.
inline constexpr size_t kDefaultAnswerBudgetBytes = 256u << 20;
const std::shared_ptr<AnswerBudget>& ProcessAnswerBudget();

}  // namespace zc::http
