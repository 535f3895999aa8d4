// The e-mail service of the older service layer: the account, access, archive-password, file and
// domain mails. Each becomes one record (template id by kind and locale, variables as a JSON
// object text, or a plain body) built by the process's EmailHelper and published on
// "reroz.notification.email" for the job runner.
//
// Mails are published after the caller's transaction commits (at once without one): of several
// mails to one address within one transaction only the last leaves, and a rolled-back transaction
// sends none. The failed-login warning leaves at once. A blocked recipient or a record in status
// "error" is passed over silently; publishing failures are only logged. Domain mails count
// against the domain's daily limit; the call that passes it sends the limit alert instead.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cloud/config/config.h"
#include "cloud/model/appcontext/dbcontext.h"
#include "cloud/model/domain.h"
#include "cloud/model/email.h"
#include "cloud/model/user.h"
#include "cloud/services/email/blocked.h"
#include "cloud/services/helpers/emailhelper/emailhelper.h"
#include "cloud/util/urlmap.h"
#include "common/error.h"
#include "common/log.h"
#include "common/redis/client.h"

namespace zc::store {
class Store;
}
namespace zc::util {
class DailyCounterRateBlocker;
}

namespace zc::service::queue {
class QueueService;
}

namespace zc::service::email {

// What the service uses of its neighbours.
class Users {
 public:
  virtual ~Users() = default;
  // The user as passed when its name, password hash, salt, address and locale are all set, else
  // the stored user with its id.
  virtual Result<model::User> LoadUser(model::DBContext& ctx, const model::User& user) = 0;
  // The stored user with that address; the store's not-found error when none.
  virtual Result<model::User> GetUserByEmail(model::DBContext& ctx, const std::string& email) = 0;
};

// The users of the store.
std::shared_ptr<Users> NewStoreUsers(std::shared_ptr<store::Store> db);

class Service {
 public:
  struct Params {
    cloud::config::Config cfg;
    util::URLMap urlMap;
    redis::ClientPtr redis;  // null: the daily counter lives in this process
    std::shared_ptr<store::Store> store;
    std::shared_ptr<services::email::BlockedEmails> blocked;  // loaded from the store when absent
    std::shared_ptr<Users> users;
    // The queue service in the container's slot at the time of the call.
    std::function<std::shared_ptr<service::queue::QueueService>()> queue;
    log::Logger log;  // "backendLogs"
  };
  // Loads the blocked set when none is given; a store failure fails the construction.
  static Result<std::shared_ptr<Service>> New(model::DBContext& ctx, Params p);

  // Composed, not published. "failed to get template id in NewDailyLimitExceededEmail: %w"
  Result<model::Email> NewDailyLimitExceededEmail(model::DBContext& ctx, const std::string& email,
                                                  const std::string& locale);
  // Always succeeds: failures are logged.
  Error PublishEmailNotifications(model::DBContext& ctx, bool immediate, const std::vector<model::Email>& records);
  // The address trimmed and in lower case; none when it is stored already.
  Result<std::optional<model::BlockedEmail>> SaveBlockedEmail(model::DBContext& ctx, const std::string& email,
                                                             const std::string& reason);

  Result<std::optional<model::Email>> SendArchivePassword(model::DBContext& ctx, const model::User& user,
                                                          const std::string& password);
  Result<std::vector<model::Email>> SendDomainEmail(model::DBContext& ctx, int64_t domainID, const std::string& subject,
                                                    const std::string& body, const std::vector<std::string>& emails,
                                                    const std::vector<model::Attachment>& attachments, int64_t limit);
  Result<std::vector<model::Email>> SendDomainEmailUnLimited(model::DBContext& ctx, int64_t domainID,
                                                             const model::DetectorEventParams& params,
                                                             const std::vector<model::EmailsRecipient>& recipients,
                                                             const std::vector<model::Attachment>& attachments);
  // To the reloaded user (none for a blank address), in the user's locale. actingUser may be null
  // (an empty "assigner"); each domain's name reaches the mail only as the escaped text of a link
  // to the dashboard.
  Result<std::optional<model::Email>> SendGrantedAccessToDomains(model::DBContext& ctx, const model::User* actingUser,
                                                                 const model::User& user, const std::string& roleName,
                                                                 const std::vector<model::AnalizedDomain>& domains);
  // roleName does not reach the mail.
  Result<std::optional<model::Email>> SendRevokeAccessToDomain(model::DBContext& ctx, const model::Domain& domain,
                                                               const model::User& actingUser, const model::User& user,
                                                               const std::string& roleName);
  Result<model::Email> SendEmailConfirm(model::DBContext& ctx, const std::string& email, const std::string& token,
                                        const std::string& locale);
  Error SendFailLoginAttempts(model::DBContext& ctx, const std::string& email, const std::string& locale);
  Result<std::optional<model::Email>> SendFileExpirationNotification(model::DBContext& ctx, const model::User& user,
                                                                     const std::vector<std::string>& fileNames,
                                                                     int64_t days);
  Result<model::Email> SendNeedSetupPassword(model::DBContext& ctx, const std::string& email,
                                             const std::string& password, const std::string& locale);
  Error SendNotFormatted(model::DBContext& ctx, const std::string& email, const std::string& subject,
                         const std::string& body);
  Error SendOTP(model::DBContext& ctx, const std::string& email, const std::string& code, const std::string& locale);
  Result<std::optional<model::Email>> SendPasswordChanged(model::DBContext& ctx, const model::User& user);
  Result<model::Email> SendRecoveryConfirm(model::DBContext& ctx, const std::string& email, const std::string& token,
                                           const std::string& locale);
  Result<model::Email> SendUserReactivationConfirm(model::DBContext& ctx, const std::string& email,
                                                   const std::string& token, const std::string& locale);
  Result<model::Email> SendUserSessionsClosingConfirm(model::DBContext& ctx, const std::string& email,
                                                      const std::string& token, const std::string& locale);

  // Whether the record names the template of that kind in any locale.
  bool IsGrantedAccessToDomain(const model::Email& e) const;
  bool IsRevokeAccessToDomain(const model::Email& e) const;
  bool IsDailyLimitExceeded(const model::Email& e) const;

  // The process's set of blocked addresses, for the newer layer's e-mail service to share.
  const std::shared_ptr<services::email::BlockedEmails>& Blocked() const { return p_.blocked; }

 private:
  Service(Params p, std::shared_ptr<util::DailyCounterRateBlocker> counter,
          std::shared_ptr<const services::emailhelper::EmailHelper> helper);
  // Logs "can't find templateMap for locale" when the table has no map of locale's own.
  void checkLocale(const std::string& locale) const;
  // The reloaded user's address and locale; none (and no error) for a blank address.
  Result<std::optional<model::User>> loadUser(model::DBContext& ctx, const model::User& user);
  // Publishes one composed record after commit, or gives the build's error wrapped.
  Result<model::Email> deferred(model::DBContext& ctx, Result<model::Email> mail);
  void publishEmailNotification(model::DBContext& ctx, const model::Email& e);
  bool isKind(const model::Email& e, std::string_view kind) const;

  Params p_;
  std::shared_ptr<util::DailyCounterRateBlocker> counter_;
  std::shared_ptr<const services::emailhelper::EmailHelper> helper_;
};

}  // namespace zc::service::email
