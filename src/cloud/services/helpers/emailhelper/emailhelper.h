// The e-mail records of the newer service layer: template ids of the outside mail service chosen
// by mail kind and recipient locale, subjects with the configured prefix, variables as a JSON
// object text. Builders compose a record and publish nothing.
//
// The table holds four locales ("en", "ru", "pt", "ko"); a locale outside them is served from
// "en". A kind missing from the chosen locale, or one whose template setting is empty, is the
// not-found error "error.not.found.template.for.locale" (no second fall-back to "en").
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cloud/config/config.h"
#include "cloud/model/email.h"
#include "common/error.h"

namespace zc::services::emailhelper {

// Mail kinds (the keys of the template table).
inline constexpr std::string_view kNeedSetupPassword = "NeedSetupPassword";
inline constexpr std::string_view kEmailConfirm = "EmailConfirm";
inline constexpr std::string_view kRecoveryConfirm = "RecoveryConfirm";
inline constexpr std::string_view kDailyLimitExceeded = "DailyLimitExceeded";
inline constexpr std::string_view kGrantedAccessToDomain = "GrantedAccessToDomain";
inline constexpr std::string_view kRevokeAccessToDomain = "RevokeAccessToDomain";
inline constexpr std::string_view kManyFailedLoginAttempts = "ManyFailedLoginAttempts";
inline constexpr std::string_view kReactivationUser = "ReactivationUser";
inline constexpr std::string_view kSendOTP = "SendOTP";
inline constexpr std::string_view kFileDownload = "FileDownload";
inline constexpr std::string_view kSendVMSEvent = "SendVMSEvent";
inline constexpr std::string_view kPasswordWasChanged = "PasswordWasChanged";
inline constexpr std::string_view kFileExpirationDate = "FileExpirationDate";
inline constexpr std::string_view kSessionsClosing = "SessionsClosing";
inline constexpr std::string_view kArchivePassword = "ArchivePassword";

// The locale whose map serves a locale outside the table.
inline constexpr std::string_view kDefaultLocale = "en";

struct TemplateInfo {
  std::string id;
  std::string subject;
};

// locale -> kind -> template.
using TemplateMap = std::map<std::string, std::map<std::string, TemplateInfo, std::less<>>, std::less<>>;

// The template table of the configuration's e-mail section: 15 kinds for "en" and "ru", 14 for
// "pt" (no sessions closing), 13 for "ko" (no file expiration, no sessions closing).
TemplateMap BuildTemplateMap(const cloud::config::EmailEnv& env);

// The not-found error of a kind without a template: NotFoundError "error.not.found.template.for.locale"
// ("not found template for locale"), a new value each time.
Error ErrTemplateNotFound();

class EmailHelper {
 public:
  EmailHelper(std::string prefix, TemplateMap templates);

  // The template of kind for locale (a locale outside the table: "en").
  Result<TemplateInfo> GetTemplate(std::string_view locale, std::string_view kind) const;
  // Whether the table has a map of its own for locale (exact comparison).
  bool HasLocale(std::string_view locale) const;
  // The template's subject, preceded by the prefix and a blank when a prefix is set.
  std::string Subject(const TemplateInfo& t) const;

  // A new record as composed: create and next-try time now (process clock), status "not_sent".
  static model::Email NewEmail();
  // A template mail of kind to recipient with the variables (a JSON object text; none: null). A
  // lookup failure is returned as it is.
  Result<model::Email> Compose(std::string_view kind, std::string_view recipient, std::string_view locale,
                               std::optional<std::string> varsJSON) const;
  // {"confirm_link": link}
  static std::string ConfirmLinkVars(std::string_view link);

  // The mails of the account flows. Recipients are taken as passed unless said otherwise; the
  // links are made by the caller. Each failure wraps the not-found error of the lookup.
  // {"otp": code}; "failed to get template id in SendOTP: %w"
  Result<model::Email> NewOTPEmail(std::string_view recipient, std::string_view code, std::string_view locale) const;
  // To the address in lower case: {"confirm_link": link, "email": the address as passed,
  // "password"}; "failed to get template id in SendNeedSetupPassword: %w"
  Result<model::Email> NewSendResetPassEmail(std::string_view address, std::string_view password,
                                             std::string_view link, std::string_view locale) const;
  // {"confirm_link"}; "failed to get template ReactivationUser in template store: %w"
  Result<model::Email> NewUserReactivationEmail(std::string_view address, std::string_view locale,
                                                std::string_view link) const;
  // {"confirm_link"}; "failed to get template SessionsClosing in template store: %w"
  Result<model::Email> NewUserSessionsClosingConfirmEmail(std::string_view address, std::string_view locale,
                                                          std::string_view link) const;
  // No variables; "failed to get template DailyLimitExceeded in template store: %w"
  Result<model::Email> NewDailyLimitExceededEmail(std::string_view address, std::string_view locale) const;
  // To the address in lower case, no variables; "failed to get template ManyFailedLoginAttempts in
  // template store: %w"
  Result<model::Email> NewFailLoginAttemptsEmail(std::string_view address, std::string_view locale) const;
  // No variables; "failed to get template id in SendPasswordChanged: %w"
  Result<model::Email> NewPassChangedEmail(std::string_view address, std::string_view locale) const;
  // To the address in lower case, {"confirm_link"}; "failed to get template id in SendEmailConfirm: %w"
  Result<model::Email> NewSendEmailConfirmEmail(std::string_view address, std::string_view locale,
                                                std::string_view link) const;
  // {"confirm_link"}; "failed to get template id in SendRecoveryConfirm: %w"
  Result<model::Email> NewRecoveryConfirmMail(std::string_view address, std::string_view locale,
                                              std::string_view link) const;

  // The container's archive password: {"password"}; "failed to get template id in
  // SendArchivePassword: %w". Mailing it is the point; the record is never logged.
  Result<model::Email> NewArchivePasswordEmail(std::string_view address, std::string_view locale,
                                               std::string_view password) const;
  // {"days_count": days in decimal, "file_names": the names as a JSON list};
  // "failed to get template id in SendFileExpirationNotification: %w"
  Result<model::Email> NewFileExpirationEmail(std::string_view address, std::string_view locale,
                                              const std::vector<std::string>& fileNames, int64_t days) const;
  // The variables of a VMS alert mail: {"detector_event_params": the alert, "domainId": the id in
  // decimal, "link_attachments": the links (null when none)}.
  static std::string VMSEventVars(int64_t domainID, const model::DetectorEventParams& params,
                                  const std::vector<model::Attachment>& links);
  // A VMS alert: subject "<domain> - <sites> - <the kind's subject>" (control characters of the
  // names become blanks), the variables as given, the links as link attachments;
  // "failed to get template id in SendDomainEmailUnLimited: %w"
  Result<model::Email> NewVMSEventEmail(std::string_view address, std::string_view locale,
                                        const model::DetectorEventParams& params, const std::string& varsJSON,
                                        const std::vector<model::Attachment>& links) const;

  // A plain mail: subject (control characters become blanks) and body as given, no template.
  static model::Email NewPlainEmail(std::string_view recipient, std::string_view subject, std::string body);
  // The body followed, for each link, by a line "<name>: <url>".
  static std::string BodyWithLinks(std::string body, const std::vector<model::Attachment>& links);

  // One domain of the access-granted mail.
  struct GrantedDomain {
    std::string DomainName;
    std::string RoleName;
    bool IsRoleNew = false;
  };
  // The access-granted mail: {"assigner", "domains_with_details": one object per domain in order
  // ("domain_link" an HTML link to the dashboard named after the domain, "DomainName" empty,
  // "RoleName", "IsRoleNew"), "is_any_new_role", "role"}. The domain's name and the link are
  // HTML-escaped, so a name cannot add markup to the mail.
  // "failed to get template id in SendGrantedAccessToDomains: %w"
  Result<model::Email> NewGrantedAccessToDomainsEmail(std::string_view recipient, std::string_view locale,
                                                      std::string_view assignerName, std::string_view roleName,
                                                      std::string_view dashboardLink,
                                                      const std::vector<GrantedDomain>& domains) const;
  // The access-revoked mail: {"domain": the name, "domainId": the id in decimal, "unassigner"}.
  // "failed to get template id in SendRevokeAccessToDomain: %w"
  Result<model::Email> NewRevokeAccessToDomainEmail(std::string_view recipient, std::string_view locale,
                                                    std::string_view domainName, int64_t domainID,
                                                    std::string_view unassignerName) const;

  const std::string& Prefix() const { return prefix_; }
  const TemplateMap& Templates() const { return templates_; }

 private:
  std::string prefix_;
  TemplateMap templates_;
};

// The one EmailHelper of the process: the first call builds it from cfg (subject prefix
// "ZARNEXCLOUD_EMAIL_MAILJET_SUBJECT_PREFIX" and the template settings); later calls return the
// same helper and ignore their argument.
std::shared_ptr<const EmailHelper> NewEmailHelper(const cloud::config::Config& cfg);

}  // namespace zc::services::emailhelper
