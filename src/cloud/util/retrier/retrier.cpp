/*
 * Coordinates background runs through two marks per key, one for a run in progress and one for a
 * wanted repeat, both kept in the key store. Start asks RegisterRequest to take the in-progress
 * mark; the caller that gets it starts a detached thread, whose Run loop calls the function, looks
 * for a repeat mark, and either goes round again or gives the key up. A caller that does not get
 * it leaves a repeat mark and returns; its own function is dropped, since the repeat calls the one
 * the run began with.
 */
#include "cloud/util/retrier/retrier.h"

#include <thread>

namespace zc::retrier {

Result<bool> KeyStoreImpl::IsExist(const std::string& key) {
  auto v = kv_store_->Get(Context::Background(), key);
  if (v) return true;
  // Only the not-found error means absent; other failures are passed on, so that a failing store
  // is not read as an idle key.
  if (Is(v.error(), model::ErrEntityNotFound())) return false;
  return Fail(v.error());
}

Error KeyStoreImpl::Register(const std::string& key) {
  // The presence of the key is the mark, so the value stays empty. Run does not renew the
  // in-progress mark, so the lifetime has to be longer than the delay and the passes that follow
  // it.
  return kv_store_->Save(Context::Background(), key, std::string(), expiration_);
}

Error KeyStoreImpl::Unregister(const std::string& key) { return kv_store_->Delete(Context::Background(), key); }

Result<bool> KeyStoreImpl::RegisterIfAbsent(const std::string& key) {
  return kv_store_->SaveIfAbsent(Context::Background(), key, std::string(), expiration_);
}

std::shared_ptr<KeyStore> NewRedisKeyStore(redis::ClientPtr client, Duration expiration) {
  return std::make_shared<KeyStoreImpl>(kvstore::NewRedisKVStore<std::string>(std::move(client), kRedisKeyPrefix),
                                        expiration);
}

std::shared_ptr<KeyStore> NewLocalKeyStore(Duration expiration) {
  return std::make_shared<KeyStoreImpl>(kvstore::NewInMemoryKVStore<std::string>(), expiration);
}

std::shared_ptr<KeyStore> NewKeyStore(const std::optional<redis::InitParams>& params, Duration expiration,
                                      log::Logger logger) {
  if (!params) return NewLocalKeyStore(expiration);
  auto client = redis::InitRedisClient(Context::Background(), *params);
  if (!client) {
    logger.WithError(client.error()).Error("fail to establish redis client");
    // From here on the marks are seen by this process only, so one run per key holds within it and
    // no longer across processes.
    return NewLocalKeyStore(expiration);
  }
  return NewRedisKeyStore(*client, expiration);
}

Result<bool> NonBlockingRetrierForKey::RegisterRequest(State& s, const std::string& key) {
  std::string in_progress = s.AddServiceName(key) + "-inProgress";
  // The look and the mark are one step: two requests at once (a timer's and a VMS's, or two
  // processes') never both find the key idle and start two runs side by side.
  auto started = s.key_store->RegisterIfAbsent(in_progress);
  if (!started) return Fail(NewError("fail to check in store if key in progress"));
  if (!*started) {
    // Repeats do not add up: three requests during one pass set the same mark and lead to one more
    // pass.
    if (s.key_store->Register(s.AddServiceName(key) + "-needRepeat")) {
      return Fail(NewError("fail to register key need repeat"));
    }
    return false;
  }
  return true;
}

void NonBlockingRetrierForKey::Run(std::shared_ptr<State> s, log::Logger log, std::string key,
                                   std::function<void()> fn) {
  std::string in_progress = s->AddServiceName(key) + "-inProgress";
  std::string need_repeat = s->AddServiceName(key) + "-needRepeat";
  auto klog = log.WithField("key", key);
  while (true) {
    // An exception leaving a detached thread would end the process. A pass that throws is logged
    // and counts as done: it is repeated only if a request asked for it.
    try {
      fn();
    } catch (const std::exception& e) {
      klog.WithField("error", std::string(e.what())).Error("operation with key failed");
    } catch (...) {
      klog.Error("operation with key failed");
    }
    auto repeat = s->key_store->IsExist(need_repeat);
    if (!repeat) {
      klog.WithError(repeat.error()).Error("fail to check if key need repeat");
      return;
    }
    if (!*repeat) {
      if (Error err = s->key_store->Unregister(in_progress); err) {
        klog.WithError(err).Error("fail to unregister key in progress");
        return;
      }
      // A request between the look and the removal found the run still under way and only marked
      // a repeat: it is taken up here, unless a run it started meanwhile holds the key.
      auto late = s->key_store->IsExist(need_repeat);
      if (!late || !*late) return;
      auto again = s->key_store->RegisterIfAbsent(in_progress);
      // If another request holds the key by now, its run will find the repeat mark after its own
      // pass, so the request is not lost.
      if (!again || !*again) return;
    }
    // The repeat mark goes before the next pass, not after it: a request arriving during that pass
    // sets it anew and gets a pass that starts after the request.
    if (Error err = s->key_store->Unregister(need_repeat); err) {
      klog.WithError(err).Error("fail to unregister key need repeat");
      return;
    }
  }
}

void NonBlockingRetrierForKey::Start(const Context& ctx, const std::string& key, std::optional<Duration> delay,
                                     std::function<void()> fn) {
  const log::Logger* from_ctx = ctx.ValueAs<log::Logger>("loggerKey");
  log::Logger log = from_ctx ? *from_ctx : log::StandardLogger();
  auto start = RegisterRequest(*state_, key);
  if (!start) {
    log.WithField("key", key).WithError(start.error()).Error("failed register operation with key");
    return;
  }
  if (!*start) return;
  auto line = log.WithField("key", key);
  if (delay) line = line.WithField("delay", log::FormatDuration(*delay));
  line.Debug("start operation with key");
  // Each run is a thread of its own; it keeps the shared state alive until it ends.
  std::thread([s = state_, log, key, delay, fn = std::move(fn)]() mutable {
    // The in-progress mark is already held during the sleep. With a delay of 5 s, a request 3 s
    // later starts nothing itself: the first pass begins at 5 s and the repeat follows straight
    // after it.
    if (delay && *delay > Duration::zero()) std::this_thread::sleep_for(*delay);
    Run(std::move(s), std::move(log), std::move(key), std::move(fn));
  }).detach();
}

void NonBlockingRetrierForKey::Do(const Context& ctx, const std::string& key, std::function<void()> fn) {
  Start(ctx, key, std::nullopt, std::move(fn));
}

void NonBlockingRetrierForKey::DoWithDelay(const Context& ctx, const std::string& key, Duration delay,
                                           std::function<void()> fn) {
  Start(ctx, key, delay, std::move(fn));
}

std::shared_ptr<NonBlockingRetrierForKey> NewNonBlockingRetrierForKey(std::string service_name,
                                                                      std::shared_ptr<KeyStore> key_store) {
  return std::make_shared<NonBlockingRetrierForKey>(std::move(service_name), std::move(key_store));
}

}  // namespace zc::retrier
