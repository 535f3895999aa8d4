/*
 * Keeps a process-wide list of queue connections and logs an error at intervals for each one that
 * is down. RegisterConnection adds an entry and the entry's destructor takes it out, so the list
 * holds plain pointers. One mutex guards the list, the period and the entries' times. A single
 * detached thread, started by the first registration, walks the list, while the query functions
 * copy states out under the same lock.
 */
#include "common/queue/health.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace zc::queue {
namespace {

using Clock = std::chrono::steady_clock;

class Entry;

struct Registry {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Entry*> entries;
  std::chrono::milliseconds period{60000};
  bool reporter = false;
};

Registry& Reg() {
  static auto* r = new Registry;  // outlives every connection, also those closed at exit
  return *r;
}

class Entry final : public detail::ConnectionEntry {
 public:
  Entry(std::string name, log::Logger log) : name_(std::move(name)), log_(std::move(log)), since_(Clock::now()) {}
  ~Entry() override {
    auto& r = Reg();
    std::lock_guard lock(r.mu);
    std::erase(r.entries, this);
  }
  void SetConnected(bool up) override {
    auto& r = Reg();
    std::lock_guard lock(r.mu);
    // Repeating the current state changes nothing, so since_ keeps the start of the outage.
    if (up_.load() == up) return;
    up_.store(up);
    since_ = Clock::now();
    // The first line comes a full period after the loss: at 60 s by default, and not at all if the
    // connection returns sooner.
    last_report_ = since_;
  }
  bool Connected() const override { return up_.load(); }

  // Under the registry's lock.
  ConnectionState State() const { return {name_, up_.load(), since_}; }
  void ReportIfDue(Clock::time_point now, std::chrono::milliseconds period) {
    if (up_.load() || now - last_report_ < period) return;
    last_report_ = now;
    log_.WithFields({{"connection", name_},
                     {"down_seconds", static_cast<int64_t>(std::chrono::duration_cast<std::chrono::seconds>(now - since_).count())}})
        .Error("queue connection is down, reconnecting");
  }

 private:
  std::string name_;
  log::Logger log_;
  // Written under the registry's lock, but atomic so that Connected() can read it without.
  std::atomic<bool> up_{true};
  Clock::time_point since_;
  Clock::time_point last_report_;
};

void RunReporter() {
  auto& r = Reg();
  std::unique_lock lock(r.mu);
  for (;;) {
    // A period of 60000 ms gives waits of 15000 ms; one of 20 ms would give 5, so the 10 ms floor
    // applies.
    auto period = r.period;
    // Wake a few times per period, so that a line is at most a fraction of it late.
    r.cv.wait_for(lock, std::max(std::chrono::milliseconds(10), period / 4));
    const auto now = Clock::now();
    // The period is read afresh, as it may have changed while the wait had released the lock.
    for (auto* e : r.entries) e->ReportIfDue(now, r.period);
  }
}

}  // namespace

std::vector<ConnectionState> Connections() {
  auto& r = Reg();
  std::lock_guard lock(r.mu);
  std::vector<ConnectionState> out;
  out.reserve(r.entries.size());
  for (auto* e : r.entries) out.push_back(e->State());
  return out;
}

int64_t ConnectionsDown() {
  int64_t n = 0;
  for (const auto& c : Connections()) n += c.connected ? 0 : 1;
  return n;
}

std::string DownConnectionNames() {
  std::string out;
  for (const auto& c : Connections()) {
    if (c.connected) continue;
    if (!out.empty()) out += ", ";
    out += c.name;
  }
  return out;
}

void SetDownReportPeriod(std::chrono::milliseconds period) {
  auto& r = Reg();
  std::lock_guard lock(r.mu);
  r.period = period;
  // Ends the reporter's current wait, so a shorter period takes effect at once.
  r.cv.notify_all();
}

namespace detail {

std::shared_ptr<ConnectionEntry> RegisterConnection(std::string name, log::Logger log) {
  auto e = std::make_shared<Entry>(std::move(name), std::move(log));
  auto& r = Reg();
  std::lock_guard lock(r.mu);
  r.entries.push_back(e.get());
  if (!r.reporter) {
    r.reporter = true;
    std::thread(RunReporter).detach();
  }
  return e;
}

}  // namespace detail
}  // namespace zc::queue
