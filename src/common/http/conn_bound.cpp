/*
 * Chooses which event loop gives up an idle connection when room is needed, keeps the counters
 * behind the warnings, and derives the limit from RLIMIT_NOFILE. The list of loops is guarded by
 * mu_, while the counters are relaxed atomics that order no other data. MakeRoom raises two counts
 * that Closed lowers again, so each request to a loop needs its matching Closed. The spare
 * descriptor stands apart, under its own mutex.
 */
#include "common/http/conn_bound.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace zc::http {

namespace {

int64_t Ticks() { return std::chrono::steady_clock::now().time_since_epoch().count(); }

}  // namespace

ConnectionBound::ConnectionBound(size_t limit, std::chrono::milliseconds warn_every)
    : limit_(limit), warn_every_(warn_every) {}

void ConnectionBound::Register(IdleSource* source) {
  std::lock_guard lock(mu_);
  sources_.push_back(source);
}

void ConnectionBound::Unregister(IdleSource* source) {
  std::lock_guard lock(mu_);
  std::erase(sources_, source);
}

bool ConnectionBound::MakeRoom(const std::shared_ptr<ConnectionBound>& bound) {
  std::lock_guard lock(bound->mu_);
  IdleSource* best = nullptr;
  int64_t best_since = INT64_MAX;
  for (IdleSource* s : bound->sources_) {
    // A loop that publishes 2 idle connections and still owes 2 closes has none left to offer.
    if (s->idle.load(std::memory_order_relaxed) <= s->asked.load(std::memory_order_relaxed)) continue;
    const int64_t since = s->oldest_since.load(std::memory_order_relaxed);
    if (!best || since < best_since) {
      best = s;
      best_since = since;
    }
  }
  if (!best) return false;
  // Both counts rise before the loop is asked: Closed may run on another thread at once, and a
  // decrement that came first would wrap the unsigned counters.
  best->asked.fetch_add(1, std::memory_order_relaxed);
  bound->pending_.fetch_add(1, std::memory_order_relaxed);
  // Under the lock: the loop cannot leave the list (and go) meanwhile.
  best->CloseOldestIdle(bound, Ticks());
  return true;
}

void ConnectionBound::Closed(IdleSource* source, bool closed) {
  if (source) source->asked.fetch_sub(1, std::memory_order_relaxed);
  pending_.fetch_sub(1, std::memory_order_relaxed);
  if (closed) shed_.fetch_add(1, std::memory_order_relaxed);
}

void ConnectionBound::Warn(const log::Logger& log, std::string_view cause) {
  const int64_t now = Ticks();
  int64_t last = last_warning_.load(std::memory_order_relaxed);
  const int64_t every = std::chrono::duration_cast<std::chrono::steady_clock::duration>(warn_every_).count();
  // INT64_MIN means no warning yet; testing it first also keeps now - last from overflowing.
  if (last != INT64_MIN && now - last < every) return;
  // Of several threads that find the interval over, the one whose exchange succeeds logs.
  if (!last_warning_.compare_exchange_strong(last, now, std::memory_order_relaxed)) return;
  log.Warnf(
      "http: {}; connections held {} of {}: {} idle ones closed to make room, {} refused, {} accepts "
      "found no descriptor so far",
      cause, Held(), Limit(), Shed(), Refused(), OutOfDescriptors());
}

size_t ConnectionLimitFor(uint64_t descriptors) {
  // 1024 descriptors give a reserve of 256 and a limit of 768; 100 give 64 and 36; 64 or fewer
  // give 1, as the subtraction would reach zero or wrap.
  const uint64_t reserve = std::max<uint64_t>(descriptors / 4, 64);
  return descriptors > reserve ? static_cast<size_t>(descriptors - reserve) : 1;
}

namespace {

size_t LimitNow() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return SIZE_MAX;
  return ConnectionLimitFor(lim.rlim_cur);
}

}  // namespace

const std::shared_ptr<ConnectionBound>& ProcessConnectionBound() {
  static const auto bound = std::make_shared<ConnectionBound>(LimitNow());
  return bound;
}

void FollowDescriptorLimit() { ProcessConnectionBound()->SetLimit(LimitNow()); }

namespace {

std::mutex spare_mu;
int spare_fd = -1;  // under spare_mu

int OpenSpare() { return ::open("/dev/null", O_RDONLY | O_CLOEXEC); }

}  // namespace

void KeepSpareDescriptor() {
  std::lock_guard lock(spare_mu);
  if (spare_fd < 0) spare_fd = OpenSpare();
}

int RefuseWithSpareDescriptor(int listener, ConnectionBound& bound) {
  std::lock_guard lock(spare_mu);
  if (spare_fd < 0) spare_fd = OpenSpare();
  if (spare_fd < 0) return EMFILE;
  ::close(spare_fd);
  int fd;
  do {
    fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  } while (fd < 0 && (errno == EINTR || errno == ECONNABORTED || errno == EPROTO));
  // Saved now, since the close and open below may overwrite errno.
  const int err = fd < 0 ? errno : 0;
  if (fd >= 0) {
    bound.NoteRefused();
    ::close(fd);
  }
  // Reopened after the refused socket is closed, so that its descriptor is free to take. If this
  // fails, spare_fd is -1 and the next call tries again.
  spare_fd = OpenSpare();
  return err;
}

}  // namespace zc::http
