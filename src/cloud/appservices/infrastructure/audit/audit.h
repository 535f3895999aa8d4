// The audit manager of the application services. A handler puts an empty record (or a list of
// records) into the request's context; the use case fills in whom it acted on and hands the
// record over at the end, also for refusals. With audit mode on, each record goes to the queue
// on "zd.reroz.audit"; a record that cannot be published is logged and dropped, never failing
// the use case, except where the record is the whole request (PublishUserAction).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "cloud/model/audit.h"
#include "common/error.h"
#include "common/log.h"

namespace zc::queue {
class Publisher;
}

namespace zc::appservices::audit {

inline constexpr std::string_view kAuditSubject = "zd.reroz.audit";
// The request-context keys of one record and of a list of records.
inline constexpr const char* kAuditKey = "audit";
inline constexpr const char* kAuditArrayKey = "auditArray";

class AuditManager final : public model::AuditService {
 public:
  // "missing Publisher" without a publisher.
  static Result<std::shared_ptr<AuditManager>> New(bool enabled, std::shared_ptr<queue::Publisher> publisher,
                                                   log::Logger log);

  // The record under "audit" (the list under "auditArray"); none when absent or of another type.
  std::shared_ptr<model::AuditMessage> AuditMessageFromContext(const Context& ctx) override;
  std::shared_ptr<model::AuditArray> AuditMessagesArrayFromContext(const Context& ctx) override;
  // Publishes a record its caller completed.
  void LogUserAction(model::DBContext& ctx, const model::AuditMessage& msg) override;
  // The same, returning the publisher's error (its queue::ErrPayloadTooLarge() among them).
  Error PublishUserAction(model::DBContext& ctx, const model::AuditMessage& msg) override;
  // Stamps the record with key and outcome (key + ".success" or ".failed", the error's text, now),
  // then publishes it. Nothing for a null record.
  void LogUserActionByKey(model::DBContext& ctx, const std::string& key, model::AuditMessage* msg, const Error& err);
  // Publishes each record in order; a failed one does not stop the next.
  void LogUserActions(model::DBContext& ctx, const model::AuditArray& msgs) override;

  bool Enabled() const { return enabled_; }

 private:
  AuditManager(bool enabled, std::shared_ptr<queue::Publisher> publisher, log::Logger log)
      : enabled_(enabled), publisher_(std::move(publisher)), log_(std::move(log)) {}

  bool enabled_;
  std::shared_ptr<queue::Publisher> publisher_;
  log::Logger log_;
};

// The six fields of the password login and of logout, each set even when empty or zero:
// "source user ID", "source user login", "ip", "tz", "affected user ID", "affected user login".
log::Logger LoggerWithSecurityParams(const log::Logger& log, int64_t sourceID, const std::string& sourceLogin,
                                     const std::string& ip, const std::string& tz, int64_t affectedID,
                                     const std::string& affectedLogin);
// The fields of the other security-relevant use cases: "principal user ID", "principal user login",
// "ip", "tz" from the record (empty without one), and with an affected user "affected user ID" and
// "affected user login".
log::Logger LoggerWithPrincipal(const log::Logger& log, const model::AuditMessage* msg,
                                const model::User* affected = nullptr);
// LoggerWithSecurityParams with the acting user, address and zone of the record.
log::Logger LoggerWithSource(const log::Logger& log, const model::AuditMessage* msg, int64_t affectedID = 0,
                             const std::string& affectedLogin = "");

}  // namespace zc::appservices::audit
