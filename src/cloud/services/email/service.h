// The e-mail service of the newer service layer: the account mails of the user application
// service and the domain mails with their daily limit per domain. Records are built by the one
// EmailHelper of the process and published on "reroz.notification.email" for the job runner.
//
// A mail composed inside a store transaction is published after that transaction commits (its
// publishing failure is then only logged); without a transaction it is published at once and its
// failure returned. A blocked recipient is an error here ("email blocked"); a domain mail still
// reaches its other recipients first.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cloud/config/config.h"
#include "cloud/model/appcontext/dbcontext.h"
#include "cloud/model/email.h"
#include "cloud/model/user.h"
#include "cloud/services/email/blocked.h"
#include "cloud/services/helpers/emailhelper/emailhelper.h"
#include "cloud/util/urlmap.h"
#include "common/error.h"
#include "common/log.h"
#include "common/redis/client.h"

namespace zc::queue {
class Publisher;
}
namespace zc::store {
class Store;
}
namespace zc::util {
class DailyCounterRateBlocker;
}

namespace zc::services::email {

// "email blocked": the recipient is in the blocked set.
const Error& ErrEmailBlocked();

struct ServiceParams {
  std::optional<cloud::config::Config> Cfg;
  std::optional<log::Logger> Logger;
  std::shared_ptr<store::Store> Store;
  std::optional<util::URLMap> URLMap;
  redis::ClientPtr Redis;                   // null: the daily counter lives in this process
  std::shared_ptr<queue::Publisher> Queue;
  std::shared_ptr<BlockedEmails> Blocked;   // the process's set; loaded from the store when absent
};

class Service {
 public:
  // "params validate error: %w" ("config is required", "queue is required", "logger is required",
  // "store is required", "urlMap is required"), "load blocked emails map error: %w".
  static Result<std::shared_ptr<Service>> New(model::DBContext& ctx, ServiceParams p);

  Result<model::Email> SendNeedSetupPassword(model::DBContext& ctx, const model::User& user,
                                             const std::string& password, const std::string& locale);
  // No record and no error for a blank address.
  Result<std::optional<model::Email>> SendPasswordChanged(model::DBContext& ctx, const model::User& user);
  Result<model::Email> SendUserReactivationConfirm(model::DBContext& ctx, const std::string& email,
                                                   const std::string& token, const std::string& locale);
  Result<model::Email> SendUserSessionsClosingConfirm(model::DBContext& ctx, const std::string& email,
                                                      const std::string& token, const std::string& locale);
  Error SendFailLoginAttempts(model::DBContext& ctx, const std::string& email, const std::string& locale);
  Result<model::Email> SendEmailConfirm(model::DBContext& ctx, const std::string& email, const std::string& token,
                                        const std::string& locale);
  Result<model::Email> SendRecoveryConfirm(model::DBContext& ctx, const std::string& email, const std::string& token,
                                           const std::string& locale);
  // One plain mail per address with the links below the body, while the domain is within its
  // daily limit (ZARNEXCLOUD_EMAIL_DOMAIN_LIMITTER_ENABLED); the call past the limit sends the
  // limit alert to the same addresses instead, later calls that day send nothing.
  Result<std::vector<model::Email>> SendDomainEmail(model::DBContext& ctx, int64_t domainID, const std::string& subject,
                                                    const std::string& body, const std::vector<std::string>& emails,
                                                    const std::vector<model::Attachment>& attachments,
                                                    int64_t limit);

  const BlockedEmails& Blocked() const { return *blocked_; }

 private:
  Service(ServiceParams p, std::shared_ptr<util::DailyCounterRateBlocker> counter,
          std::shared_ptr<const emailhelper::EmailHelper> helper);
  Error publishEmailNotification(model::DBContext& ctx, const model::Email& e);
  Result<model::Email> built(model::DBContext& ctx, Result<model::Email> mail, std::string_view what);

  ServiceParams p_;
  std::shared_ptr<BlockedEmails> blocked_;
  std::shared_ptr<util::DailyCounterRateBlocker> counter_;
  std::shared_ptr<const emailhelper::EmailHelper> helper_;
};

}  // namespace zc::services::email
