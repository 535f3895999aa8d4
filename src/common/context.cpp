#include "common/context.h"

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace zc {
namespace detail {

// One thread that fires deadlines for every context of the process.
class DeadlineTimers {
 public:
  static DeadlineTimers& Instance() {
    static DeadlineTimers timers;
    return timers;
  }

  uint64_t Schedule(SteadyTime at, std::function<void()> fn) {
    std::lock_guard lock(mu_);
    uint64_t id = ++next_id_;
    queue_.emplace(std::make_pair(at, id), std::move(fn));
    if (!thread_.joinable()) thread_ = std::thread([this] { Loop(); });
    cv_.notify_one();
    return id;
  }

  void Cancel(SteadyTime at, uint64_t id) {
    std::lock_guard lock(mu_);
    queue_.erase(std::make_pair(at, id));
  }

  ~DeadlineTimers() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_one();
    if (thread_.joinable()) thread_.join();
  }

 private:
  void Loop() {
    std::unique_lock lock(mu_);
    while (!stop_) {
      if (queue_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto it = queue_.begin();
      // A copy: while this waits, Cancel may erase the entry that holds the time.
      const SteadyTime at = it->first.first;
      if (at > std::chrono::steady_clock::now()) {
        cv_.wait_until(lock, at);
        continue;
      }
      auto fn = std::move(it->second);
      queue_.erase(it);
      lock.unlock();
      fn();
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::pair<SteadyTime, uint64_t>, std::function<void()>> queue_;
  uint64_t next_id_ = 0;
  bool stop_ = false;
  std::thread thread_;
};

// The cancellation of a context. A state learns that its parent ended in one of two ways: by
// asking the parent (Err, Done), or, once someone waits on it (OnDone, WaitFor), through a
// callback it then registers with the parent. Most request contexts are never waited on, so
// they never touch their parent's lock.
struct CancelState : std::enable_shared_from_this<CancelState> {
  std::mutex mu;
  std::condition_variable cv;
  Error err;
  uint64_t next_id = 0;
  std::map<uint64_t, std::function<void()>> callbacks;
  std::optional<SteadyTime> deadline;
  // The nearest cancellable ancestor; null at the top.
  std::shared_ptr<CancelState> parent;
  // Links to undo when this state ends: the parent's callback and the timer.
  bool linked = false;
  DoneRegistration parent_link;
  std::optional<uint64_t> timer_id;

  bool Ended(std::unique_lock<std::mutex>&) const {
    return err || (deadline && std::chrono::steady_clock::now() >= *deadline);
  }

  Error CurrentErr() {
    {
      std::unique_lock lock(mu);
      if (err) return err;
      if (deadline && std::chrono::steady_clock::now() >= *deadline) return ErrDeadlineExceeded();
    }
    return parent ? parent->CurrentErr() : Error();
  }

  // Registers with the parent so that its end reaches this state's callbacks and waiters.
  void EnsureLinked() {
    std::shared_ptr<CancelState> p;
    {
      std::lock_guard lock(mu);
      if (linked || err || !parent) return;
      linked = true;
      p = parent;
    }
    std::weak_ptr<CancelState> weak = weak_from_this();
    std::weak_ptr<CancelState> weak_parent = p;
    bool ran_now = false;
    uint64_t id = p->Add(
        [weak, weak_parent] {
          auto child = weak.lock();
          auto up = weak_parent.lock();
          if (child) child->Cancel(up ? up->CurrentErr() : ErrCanceled());
        },
        ran_now);
    if (ran_now) return;
    DoneRegistration reg(p, id);
    std::lock_guard lock(mu);
    if (!err) parent_link = std::move(reg);
  }

  void Cancel(const Error& reason) {
    std::map<uint64_t, std::function<void()>> run;
    std::optional<uint64_t> timer;
    DoneRegistration link;
    {
      std::lock_guard lock(mu);
      if (err) return;
      err = reason;
      run.swap(callbacks);
      timer = timer_id;
      timer_id.reset();
      link = std::move(parent_link);
    }
    cv.notify_all();
    if (timer) DeadlineTimers::Instance().Cancel(*deadline, *timer);
    link.Reset();
    for (auto& [id, fn] : run) fn();
  }

  uint64_t Add(std::function<void()> cb, bool& ran_now) {
    uint64_t id;
    {
      std::unique_lock lock(mu);
      if (err) {
        lock.unlock();
        ran_now = true;
        cb();
        return 0;
      }
      id = ++next_id;
      callbacks.emplace(id, std::move(cb));
    }
    // When the parent has ended already, this runs the callback (through Cancel) at once.
    EnsureLinked();
    return id;
  }

  void Remove(uint64_t id) {
    std::lock_guard lock(mu);
    callbacks.erase(id);
  }
};

struct CtxNode {
  std::shared_ptr<const CtxNode> parent;
  bool has_value = false;
  std::string key;
  std::any value;
  // The nearest cancellation state of this chain; null when nothing above can end.
  std::shared_ptr<CancelState> state;
};

}  // namespace detail

namespace {
const std::shared_ptr<const detail::CtxNode>& BackgroundNode() {
  static const auto node = std::make_shared<const detail::CtxNode>();
  return node;
}
}  // namespace

// Never destroyed: the deadline timers' thread may still end a context while the process exits,
// after the statics made later than the timers are gone.
const Error& ErrCanceled() {
  static const Error* err = new Error(NewError("context canceled"));
  return *err;
}

const Error& ErrDeadlineExceeded() {
  static const Error* err = new Error(NewError("context deadline exceeded"));
  return *err;
}

DoneRegistration& DoneRegistration::operator=(DoneRegistration&& other) noexcept {
  if (this != &other) {
    Reset();
    state_ = std::move(other.state_);
    id_ = other.id_;
    other.id_ = 0;
  }
  return *this;
}

void DoneRegistration::Reset() {
  if (id_ != 0) {
    if (auto s = state_.lock()) s->Remove(id_);
  }
  state_.reset();
  id_ = 0;
}

Context::Context() : node_(BackgroundNode()) {}

Context Context::WithValue(std::string key, std::any value) const {
  auto node = std::make_shared<detail::CtxNode>();
  node->parent = node_;
  node->has_value = true;
  node->key = std::move(key);
  node->value = std::move(value);
  node->state = node_->state;
  return Context(std::move(node));
}

const std::any* Context::Value(std::string_view key) const {
  for (const detail::CtxNode* n = node_.get(); n != nullptr; n = n->parent.get()) {
    if (n->has_value && n->key == key) return &n->value;
  }
  return nullptr;
}

std::optional<SteadyTime> Context::Deadline() const {
  if (!node_->state) return std::nullopt;
  return node_->state->deadline;
}

bool Context::Done() const { return static_cast<bool>(Err()); }

Error Context::Err() const {
  if (!node_->state) return Error();
  return node_->state->CurrentErr();
}

DoneRegistration Context::OnDone(std::function<void()> cb) const {
  if (!node_->state) return {};
  bool ran = false;
  uint64_t id = node_->state->Add(std::move(cb), ran);
  if (ran) return {};
  return DoneRegistration(node_->state, id);
}

size_t Context::PendingDoneCallbacks() const {
  if (!node_->state) return 0;
  std::lock_guard lock(node_->state->mu);
  return node_->state->callbacks.size();
}

namespace {
std::atomic<detail::WaitHook> wait_hook{nullptr};
}  // namespace

void detail::SetWaitHook(WaitHook hook) { wait_hook.store(hook, std::memory_order_release); }

bool Context::WaitFor(std::chrono::nanoseconds d) const {
  auto until = std::chrono::steady_clock::now() + d;
  if (auto hook = wait_hook.load(std::memory_order_acquire)) {
    bool ended = false;
    if (hook(*this, until, ended)) return ended;
  }
  if (!node_->state) {
    std::this_thread::sleep_until(until);
    return false;
  }
  auto& s = *node_->state;
  s.EnsureLinked();
  std::unique_lock lock(s.mu);
  if (s.deadline && *s.deadline < until) until = *s.deadline;
  s.cv.wait_until(lock, until, [&] { return static_cast<bool>(s.err); });
  return s.Ended(lock);
}

void Context::Wait() const {
  while (!WaitFor(std::chrono::hours(1))) {
  }
}

namespace {

// A child with its own cancellation state; `deadline` is its own deadline, if any.
std::pair<std::shared_ptr<detail::CtxNode>, CancelFunc> MakeCancelChild(
    const std::shared_ptr<const detail::CtxNode>& parent, std::optional<SteadyTime> deadline) {
  auto state = std::make_shared<detail::CancelState>();
  const auto& parent_state = parent->state;
  bool own_timer = deadline.has_value();
  state->deadline = deadline;
  if (parent_state && parent_state->deadline &&
      (!deadline || *parent_state->deadline <= *deadline)) {
    // The parent ends first; its end reaches this child through the parent link.
    state->deadline = parent_state->deadline;
    own_timer = false;
  }

  auto node = std::make_shared<detail::CtxNode>();
  node->parent = parent;
  node->state = state;
  // Linked to the parent's state lazily, when someone waits on this one.
  state->parent = parent_state;

  std::weak_ptr<detail::CancelState> weak = state;
  if (own_timer) {
    auto id = detail::DeadlineTimers::Instance().Schedule(*deadline, [weak] {
      if (auto s = weak.lock()) s->Cancel(ErrDeadlineExceeded());
    });
    std::lock_guard lock(state->mu);
    if (!state->err) {
      state->timer_id = id;
    } else {
      detail::DeadlineTimers::Instance().Cancel(*deadline, id);
    }
  }
  CancelFunc cancel = [weak] {
    if (auto s = weak.lock()) s->Cancel(ErrCanceled());
  };
  return {std::move(node), std::move(cancel)};
}

}  // namespace

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, SteadyTime deadline) {
  auto [node, cancel] = MakeCancelChild(parent.node_, deadline);
  return {Context(std::move(node)), std::move(cancel)};
}

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  auto [node, cancel] = MakeCancelChild(parent.node_, std::nullopt);
  return {Context(std::move(node)), std::move(cancel)};
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, std::chrono::nanoseconds timeout) {
  return WithDeadline(parent, std::chrono::steady_clock::now() + timeout);
}

Context WithoutCancel(const Context& parent) {
  auto node = std::make_shared<detail::CtxNode>();
  node->parent = parent.node_;
  node->state = nullptr;
  return Context(std::move(node));
}

}  // namespace zc
