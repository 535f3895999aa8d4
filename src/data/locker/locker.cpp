#include "data/locker/locker.h"

namespace zc::data::locker {

const Error& ErrLockAlreadyExists() {
  static const Error& err = *new Error(NewError("lock already exists"));
  return err;
}

Error RedisLocker::Lock(const Context& ctx, const std::string& key, int64_t lifetime_sec) const {
  std::vector<std::string> args{"SET", key, "1"};
  if (lifetime_sec > 0) {
    args.push_back("EX");
    args.push_back(std::to_string(lifetime_sec));
  }
  args.push_back("NX");
  auto reply = client_->Do(ctx, args);
  if (!reply) return Errorf("lock key: {}", reply.error());
  if (reply->IsNil()) return ErrLockAlreadyExists();
  return {};
}

int64_t TryLockLifetime(int64_t lock_time_sec) { return lock_time_sec <= 120 ? 60 : lock_time_sec - 60; }

Error TryLock(const redis::ClientPtr& client, const std::string& key, int64_t lock_time_sec) {
  RedisLocker locker(client, std::chrono::seconds(60));
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(30));
  Error err = locker.Lock(ctx, key, TryLockLifetime(lock_time_sec));
  cancel();
  return err;
}

}  // namespace zc::data::locker
