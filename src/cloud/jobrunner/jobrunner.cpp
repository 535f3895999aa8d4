/*
 * Builds the job runner's parts in dependency order and gathers them in one Running object, which
 * the caller holds as an opaque pointer. Start gives up at the first part that fails and returns
 * its error.
 */
#include "cloud/jobrunner/jobrunner.h"

#include "cloud/jobrunner/sender/email.h"
#include "cloud/jobrunner/sender/push.h"
#include "cloud/jobrunner/service/service.h"

namespace zc::jobrunner {

namespace {
// Members are destroyed in reverse order, so the senders are let go before the registry and
// context they were built with; keep ctx first.
struct Running {
  std::shared_ptr<service::JobRunnerContext> ctx;
  std::shared_ptr<sender::Registry> registry;
  std::shared_ptr<sender::PushSender> push;
  std::shared_ptr<sender::EmailProcessor> email;
};
}  // namespace

Result<std::shared_ptr<void>> Start(const log::Logger& logger, config::Config cfg, const Context& ctx,
                                    std::function<bool(std::string_view recipients)> blocked) {
  if (cfg.Queue.JetStreamURLs.empty() && cfg.Queue.QueueURL.empty()) {
    logger.Warn("job runner not started: no queue is configured (ZARNEXCLOUD_JETSTREAM_URLS, ZARNEXCLOUD_QUEUE_URL)");
    return std::shared_ptr<void>();
  }
  // No configuration key fills AppName, so it is set before cfg is passed on.
  cfg.App.AppName = "jobrunner";
  auto run = std::make_shared<Running>();
  auto services = service::InitJobrunnerServices(logger, cfg, ctx);
  if (!services) return Fail(services.error());
  run->ctx = *services;
  run->registry = sender::NewRegistry();
  auto push = sender::InitNewPushSender(ctx, run->ctx, run->registry);
  if (!push) return Fail(push.error());
  run->push = *push;
  auto email = sender::EmailProcessor::New(run->ctx, run->registry, {}, std::move(blocked));
  if (!email) return Fail(email.error());
  run->email = *email;
  logger.Debug("Jobs initialized");
  return std::shared_ptr<void>(run);
}

}  // namespace zc::jobrunner
