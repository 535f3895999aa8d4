/*
 * Counts events per key in a cache whose item expiry marks the end of the period. Count does its
 * read and increment inside one Update call, so concurrent events of a key are not lost.
 */
#include "cloud/util/counter/periodical_counter.h"

namespace zc::util {

Result<int64_t> InMemoryPeriodicalCounter::Count(const Context&, const std::string& key) {
  int64_t count = 0;
  // Counts of one key are serialised by the bucket's write lock.
  cache_.Update(key, [&](const cache::Item<int64_t>* cur) {
    auto now = cache::Clock::now();
    if (cur && !cur->Expired(now)) {
      count = cur->Value() + 1;
      // The old expiry is kept: with a 60-minute period opened at 10:00, an event at 10:59 still
      // ends at 11:00.
      return std::optional(std::pair(count, cur->Expires()));
    }
    count = 1;
    auto period = std::chrono::duration_cast<cache::Clock::duration>(period_());
    return std::optional(std::pair(count, now + period));
  });
  return count;
}

Error InMemoryPeriodicalCounter::Reset(const Context&, const std::string& key) {
  // The next Count finds no item and opens a new period at 1.
  cache_.Delete(key);
  return {};
}

Error InMemoryPeriodicalCounter::ResetAllCounters(const Context&) {
  cache_.Clear();
  return {};
}

std::shared_ptr<InMemoryPeriodicalCounter> NewInMemoryPeriodicalCounter(PeriodFunc period) {
  return std::make_shared<InMemoryPeriodicalCounter>(std::move(period));
}

}  // namespace zc::util
