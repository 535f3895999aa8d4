#include "cloud/appservices/infrastructure/audit/audit.h"

#include "cloud/model/appcontext/announce.h"
#include "cloud/model/appcontext/dbcontext.h"
#include "common/queue/queue.h"

namespace zc::appservices::audit {

Result<std::shared_ptr<AuditManager>> AuditManager::New(bool enabled, std::shared_ptr<queue::Publisher> publisher,
                                                        log::Logger log) {
  if (!publisher) return Fail(NewError("missing Publisher"));
  return std::shared_ptr<AuditManager>(new AuditManager(enabled, std::move(publisher), std::move(log)));
}

std::shared_ptr<model::AuditMessage> AuditManager::AuditMessageFromContext(const Context& ctx) {
  const auto* m = ctx.ValueAs<std::shared_ptr<model::AuditMessage>>(kAuditKey);
  return m ? *m : nullptr;
}

std::shared_ptr<model::AuditArray> AuditManager::AuditMessagesArrayFromContext(const Context& ctx) {
  const auto* a = ctx.ValueAs<std::shared_ptr<model::AuditArray>>(kAuditArrayKey);
  return a ? *a : nullptr;
}

Error AuditManager::PublishUserAction(model::DBContext& ctx, const model::AuditMessage& msg) {
  if (!enabled_) return {};
  return model::Announce(*publisher_, ctx, kAuditSubject, model::ToJSON(msg));
}

void AuditManager::LogUserAction(model::DBContext& ctx, const model::AuditMessage& msg) {
  if (Error err = PublishUserAction(ctx, msg)) {
    log_.WithField("error", err.Message()).Error("failed sending cloud audit message");
  }
}

void AuditManager::LogUserActionByKey(model::DBContext& ctx, const std::string& key, model::AuditMessage* msg,
                                      const Error& err) {
  if (!enabled_ || !msg) return;
  msg->Init(key, err);
  LogUserAction(ctx, *msg);
}

void AuditManager::LogUserActions(model::DBContext& ctx, const model::AuditArray& msgs) {
  if (!enabled_) return;
  for (const auto& m : msgs) {
    if (m) LogUserAction(ctx, *m);
  }
}

log::Logger LoggerWithSecurityParams(const log::Logger& log, int64_t sourceID, const std::string& sourceLogin,
                                     const std::string& ip, const std::string& tz, int64_t affectedID,
                                     const std::string& affectedLogin) {
  return log.WithFields({{"source user ID", sourceID},
                         {"source user login", sourceLogin},
                         {"ip", ip},
                         {"tz", tz},
                         {"affected user ID", affectedID},
                         {"affected user login", affectedLogin}});
}

log::Logger LoggerWithPrincipal(const log::Logger& log, const model::AuditMessage* msg, const model::User* affected) {
  std::vector<log::Field> fields{{"principal user ID", msg ? msg->UserID : int64_t{0}},
                                 {"principal user login", msg ? msg->Email : std::string()},
                                 {"ip", msg ? msg->IPAddress : std::string()},
                                 {"tz", msg ? msg->TimeZone : std::string()}};
  if (affected) {
    fields.push_back({"affected user ID", affected->ID});
    fields.push_back({"affected user login", affected->Email});
  }
  return log.WithFields(std::move(fields));
}

log::Logger LoggerWithSource(const log::Logger& log, const model::AuditMessage* msg, int64_t affectedID,
                             const std::string& affectedLogin) {
  return LoggerWithSecurityParams(log, msg ? msg->UserID : 0, msg ? msg->Email : std::string(),
                                  msg ? msg->IPAddress : std::string(), msg ? msg->TimeZone : std::string(),
                                  affectedID, affectedLogin);
}

}  // namespace zc::appservices::audit
