/*
 * Composes account, access and domain mails through the email helper and hands the finished
 * records to the queue service for delivery. Most senders first settle on an address and locale,
 * let the helper build a record, and pass the result through deferred(), which registers
 * publication for after the commit. PublishEmailNotifications is the shared gate: it drops records
 * in error status and blocked recipients, and its callers learn nothing about queue failures,
 * which end in the log. Domain mails add a daily counter per domain in front of that path. The
 * blocked set, counter and helper are prepared in New and shared by the sends that follow.
 */
#include "cloud/service/email/service.h"

#include <fmt/format.h>

#include "cloud/model/textutil.h"
#include "cloud/service/queue/queue.h"
#include "cloud/store/postgres/store.h"
#include "cloud/store/postgres/user_store.h"
#include "cloud/util/ratecontrol/ratecontrol.h"
#include "cloud/util/timeutil.h"
#include "common/json/codec.h"
#include "common/strings.h"

namespace zc::service::email {

namespace {

namespace eh = services::emailhelper;

constexpr std::string_view kWhere = "email.Service.PublishEmailNotifications";

// Puts the caller's context in front of a build error and passes a good record through untouched.
// A cause "x" with what "failed to get template id in SendFailLoginAttempts" reads "failed to get
// template id in SendFailLoginAttempts: x".
Result<model::Email> Wrapped(Result<model::Email> e, std::string_view what) {
  if (!e) return Fail(Errorf("{}: {}", what, e.error()));
  return e;
}

// Lifts a plain result into the optional form that the user-based senders return. Success always
// gives a filled optional, so an empty one stays reserved for a user with a blank address; an
// error passes on unchanged.
template <class T>
Result<std::optional<T>> Some(Result<T> r) {
  if (!r) return Fail(r.error());
  return std::optional<T>(std::move(*r));
}

// Looks users up through a store adapter built for the single call, so it keeps nothing but the
// shared store. The store must not be null, since the lookups dereference it.
class StoreUsers final : public Users {
 public:
  explicit StoreUsers(std::shared_ptr<store::Store> db) : db_(std::move(db)) {}
  Result<model::User> LoadUser(model::DBContext& ctx, const model::User& user) override {
    // A caller that already holds the full record saves a query. One empty field among the five is
    // enough to discard the passed values and read by ID: a user carrying only ID 7 is loaded
    // whole, and a passed address is ignored if, say, the salt is missing.
    if (!user.Name.empty() && !user.Password.empty() && !user.Salt.empty() && !user.Email.empty() &&
        !user.Locale.empty()) {
      return user;
    }
    return store::UserPQStore(*db_).GetUserByID(ctx, user.ID);
  }
  Result<model::User> GetUserByEmail(model::DBContext& ctx, const std::string& email) override {
    return store::UserPQStore(*db_).GetUserByEmail(ctx, email);
  }

 private:
  std::shared_ptr<store::Store> db_;
};

}  // namespace

std::shared_ptr<Users> NewStoreUsers(std::shared_ptr<store::Store> db) { return std::make_shared<StoreUsers>(std::move(db)); }

// Checks the required collaborators first, because loading the blocked set below already needs the
// store. A given blocked set is shared with whoever supplied it; otherwise it is read once here.
Result<std::shared_ptr<Service>> Service::New(model::DBContext& ctx, Params p) {
  if (!p.store) return Fail(NewError("store is required"));
  if (!p.users) return Fail(NewError("user service is required"));
  if (!p.queue) return Fail(NewError("queue service is required"));
  if (!p.blocked) {
    auto loaded = services::email::LoadBlockedEmails(ctx, *p.store);
    if (!loaded) return Fail(loaded.error());
    p.blocked = *loaded;
  }
  // The counter and the helper read redis, log and cfg out of p, so both must be built before p is
  // moved into the service.
  auto counter = util::InitRateBlockerOnFixedTimeDaily(p.redis, p.log, util::kDomainEmailDailyBlocker);
  auto helper = eh::NewEmailHelper(p.cfg);
  // The constructor is private, which rules out make_shared here.
  return std::shared_ptr<Service>(new Service(std::move(p), std::move(counter), std::move(helper)));
}

Service::Service(Params p, std::shared_ptr<util::DailyCounterRateBlocker> counter,
                 std::shared_ptr<const eh::EmailHelper> helper)
    : p_(std::move(p)), counter_(std::move(counter)), helper_(std::move(helper)) {}

// Only reports the gap and returns nothing, so the senders go on to compose the mail in either
// case.
void Service::checkLocale(const std::string& locale) const {
  if (!helper_->HasLocale(locale)) p_.log.WithField("locale", locale).Error("can't find templateMap for locale");
}

// Has three outcomes for callers to tell apart: an error when the lookup fails, an empty optional
// when there is no address to write to, and otherwise the user. An address of spaces counts as
// blank, but the returned address itself is not trimmed.
Result<std::optional<model::User>> Service::loadUser(model::DBContext& ctx, const model::User& user) {
  auto loaded = p_.users->LoadUser(ctx, user);
  if (!loaded) return Fail(loaded.error());
  if (TrimSpace(loaded->Email).empty()) return std::optional<model::User>();
  checkLocale(loaded->Locale);
  return std::optional<model::User>(std::move(*loaded));
}

// ---- publication ----

void Service::publishEmailNotification(model::DBContext& ctx, const model::Email& e) {
  // The queue is fetched at the moment of publication, not when the mail was composed, so a
  // callback run after commit uses the service present then. A null one becomes an error that is
  // logged below like a failed publish.
  auto q = p_.queue ? p_.queue() : nullptr;
  Error err = q ? q->PublishEmailNotification(ctx, e)
                : Errorf("no queue connected to publish on {}", service::queue::kEmailSubject);
  if (err) {
    ctx.Log().WithError(err).WithField("where", std::string(kWhere)).Error("failed send publish email event");
    return;
  }
  ctx.Log().WithField("where", std::string(kWhere)).Debug("success send publish email event");
}

Error Service::PublishEmailNotifications(model::DBContext& ctx, bool immediate, const std::vector<model::Email>& records) {
  ctx.Log()
      .WithFields({{"emailCount", static_cast<int64_t>(records.size())},
                   {"where", std::string(kWhere)},
                   {"immediate", immediate}})
      .Debug("Number of emails to send");
  for (const auto& e : records) {
    // Both tests run when the mail is handed in, not when the callback fires. An address blocked
    // later in the same transaction therefore still gets a mail registered before.
    if (e.IsStatusError() || p_.blocked->Catches(e.Recipient)) continue;
    if (immediate) {
      publishEmailNotification(ctx, e);
      continue;
    }
    // Of several mails to one address within one transaction only the last leaves.
    ctx.AddAfterCommitFunc(fmt::format("EventSendByEmail:{}", e.Recipient),
                           [this, &ctx, e] { publishEmailNotification(ctx, e); });
  }
  // Skipped records and failed publishes do not show here, which is why deferred() and others can
  // ignore the result.
  return {};
}

// Takes the build result as it comes, so senders can nest the helper call directly. A build error
// is returned as is and nothing is registered. A good record is returned even when its recipient
// is blocked, so getting one back does not prove that a mail will leave.
Result<model::Email> Service::deferred(model::DBContext& ctx, Result<model::Email> mail) {
  if (!mail) return mail;
  PublishEmailNotifications(ctx, false, {*mail});
  return mail;
}

// ---- account mails ----

Result<model::Email> Service::SendNeedSetupPassword(model::DBContext& ctx, const std::string& email,
                                                    const std::string& password, const std::string& locale) {
  checkLocale(locale);
  return deferred(ctx, helper_->NewSendResetPassEmail(email, password, p_.urlMap.URLDashboard(), locale));
}

Result<model::Email> Service::SendEmailConfirm(model::DBContext& ctx, const std::string& email, const std::string& token,
                                               const std::string& locale) {
  checkLocale(locale);
  return deferred(ctx, helper_->NewSendEmailConfirmEmail(email, locale, p_.urlMap.URLConfirmRegistration(token)));
}

Result<model::Email> Service::SendRecoveryConfirm(model::DBContext& ctx, const std::string& email,
                                                  const std::string& token, const std::string& locale) {
  checkLocale(locale);
  return deferred(ctx, helper_->NewRecoveryConfirmMail(email, locale, p_.urlMap.RecoveryConfirmRegistration(token)));
}

Result<model::Email> Service::SendUserReactivationConfirm(model::DBContext& ctx, const std::string& email,
                                                          const std::string& token, const std::string& locale) {
  checkLocale(locale);
  auto vars = eh::EmailHelper::ConfirmLinkVars(p_.urlMap.ReactivationConfirmation(token));
  // The wrapping sits inside deferred() because deferred() adds no context of its own to an error.
  return deferred(ctx, Wrapped(helper_->Compose(eh::kReactivationUser, email, locale, vars),
                               "failed to get template id in SendUserReactivationConfirm"));
}

Result<model::Email> Service::SendUserSessionsClosingConfirm(model::DBContext& ctx, const std::string& email,
                                                             const std::string& token, const std::string& locale) {
  checkLocale(locale);
  auto vars = eh::EmailHelper::ConfirmLinkVars(p_.urlMap.SessionsClosingConfirmation(token));
  return deferred(ctx, Wrapped(helper_->Compose(eh::kSessionsClosing, email, locale, vars),
                               "failed to get template id in SendUserSessionsClosingConfirm"));
}

Error Service::SendOTP(model::DBContext& ctx, const std::string& email, const std::string& code,
                       const std::string& locale) {
  checkLocale(locale);
  auto mail = deferred(ctx, helper_->NewOTPEmail(email, code, locale));
  // The composed record is dropped and only a build failure is reported; an empty error means the
  // mail was handed over, not that it was delivered.
  return mail ? Error() : mail.error();
}

Error Service::SendFailLoginAttempts(model::DBContext& ctx, const std::string& email, const std::string& locale) {
  checkLocale(locale);
  // The address is put in lower case before composing, so the record's recipient, and with it the
  // blocked check, no longer depends on how the login was typed.
  auto mail = Wrapped(helper_->Compose(eh::kManyFailedLoginAttempts, model::text::ToLower(email), locale, std::nullopt),
                      "failed to get template id in SendFailLoginAttempts");
  if (!mail) return mail.error();
  // A warning about an attack on the account leaves at once, whatever becomes of the transaction.
  return PublishEmailNotifications(ctx, true, {*mail});
}

// Shows the pattern of the user-based senders: loadUser supplies the current address and locale, a
// blank address ends in success without a mail, and Some() fits the deferred result to the return
// type.
Result<std::optional<model::Email>> Service::SendPasswordChanged(model::DBContext& ctx, const model::User& user) {
  auto u = loadUser(ctx, user);
  if (!u) return Fail(u.error());
  if (!*u) return std::optional<model::Email>();
  return Some(deferred(ctx, helper_->NewPassChangedEmail((*u)->Email, (*u)->Locale)));
}

Result<std::optional<model::Email>> Service::SendArchivePassword(model::DBContext& ctx, const model::User& user,
                                                                 const std::string& password) {
  auto u = loadUser(ctx, user);
  if (!u) return Fail(u.error());
  if (!*u) return std::optional<model::Email>();
  return Some(deferred(ctx, helper_->NewArchivePasswordEmail((*u)->Email, (*u)->Locale, password)));
}

Result<std::optional<model::Email>> Service::SendFileExpirationNotification(model::DBContext& ctx,
                                                                            const model::User& user,
                                                                            const std::vector<std::string>& fileNames,
                                                                            int64_t days) {
  // The reload matters because the caller's user may be partial; the address and locale below come
  // from the loaded copy, not from the argument.
  auto u = loadUser(ctx, user);
  if (!u) return Fail(u.error());
  if (!*u) return std::optional<model::Email>();
  return Some(deferred(ctx, helper_->NewFileExpirationEmail((*u)->Email, (*u)->Locale, fileNames, days)));
}

Result<std::optional<model::Email>> Service::SendGrantedAccessToDomains(
    model::DBContext& ctx, const model::User* actingUser, const model::User& user, const std::string& roleName,
    const std::vector<model::AnalizedDomain>& domains) {
  auto u = loadUser(ctx, user);
  if (!u) return Fail(u.error());
  if (!*u) return std::optional<model::Email>();
  const std::string assigner = actingUser ? actingUser->Name : std::string();
  // Only the name, role and new-role flag of each domain go to the helper, in the order given. The
  // role in each line is that domain's own, separate from the roleName passed beside the list.
  std::vector<eh::EmailHelper::GrantedDomain> lines;
  lines.reserve(domains.size());
  for (const auto& d : domains) lines.push_back({d.DomainName, d.RoleName, d.IsRoleNew});
  return Some(deferred(ctx, helper_->NewGrantedAccessToDomainsEmail((*u)->Email, (*u)->Locale, assigner, roleName,
                                                                    p_.urlMap.URLDashboard(), lines)));
}

Result<std::optional<model::Email>> Service::SendRevokeAccessToDomain(model::DBContext& ctx, const model::Domain& domain,
                                                                      const model::User& actingUser,
                                                                      const model::User& user, const std::string&) {
  auto u = loadUser(ctx, user);
  if (!u) return Fail(u.error());
  if (!*u) return std::optional<model::Email>();
  return Some(deferred(ctx, helper_->NewRevokeAccessToDomainEmail((*u)->Email, (*u)->Locale, domain.Name, domain.ID,
                                                                  actingUser.Name)));
}

// Leaves publishing to the caller; SendDomainEmail uses it to build the alert and publishes it
// itself.
Result<model::Email> Service::NewDailyLimitExceededEmail(model::DBContext&, const std::string& email,
                                                         const std::string& locale) {
  checkLocale(locale);
  return Wrapped(helper_->Compose(eh::kDailyLimitExceeded, email, locale, std::nullopt),
                 "failed to get template id in NewDailyLimitExceededEmail");
}

Error Service::SendNotFormatted(model::DBContext& ctx, const std::string& email, const std::string& subject,
                                const std::string& body) {
  // Plain mails skip the template lookup, so there is no locale to check and no build error to
  // return.
  PublishEmailNotifications(ctx, false, {eh::EmailHelper::NewPlainEmail(email, subject, body)});
  return {};
}

Result<std::optional<model::BlockedEmail>> Service::SaveBlockedEmail(model::DBContext& ctx, const std::string& email,
                                                                    const std::string& reason) {
  // The existence check and the saved record use the same normalised form, so spellings that
  // differ only in case or outer spaces meet as one entry.
  const std::string address = services::email::BlockedForm(email);
  auto exists = p_.store->IsBlockedExists(ctx, address);
  if (!exists) return Fail(exists.error());
  // An empty optional here means already stored, not failed. The existing entry keeps its first
  // reason and creation time, since nothing is written.
  if (*exists) return std::optional<model::BlockedEmail>();
  p_.blocked->Add(address);
  model::BlockedEmail b{.Email = address, .TimeCreated = util::TimeMachineTimeNow(), .Reason = reason};
  if (Error err = p_.store->SaveBlocked(ctx, b)) return Fail(err);
  return std::optional<model::BlockedEmail>(std::move(b));
}

// ---- domain mails ----

Result<std::vector<model::Email>> Service::SendDomainEmail(model::DBContext& ctx, int64_t domainID,
                                                           const std::string& subject, const std::string& body,
                                                           const std::vector<std::string>& emails,
                                                           const std::vector<model::Attachment>& attachments,
                                                           int64_t limit) {
  // With the limiter switched off, the limit argument has no effect and the counter is not
  // touched.
  if (p_.cfg.Email().DomainEmailLimitterEnabled) {
    // The counter is asked once for the whole call, keyed by the domain ID as text, so a call with
    // ten recipients makes one check, the same as a call with one.
    auto check = counter_->BlockKeyIfNeeded(ctx.GetContext(), std::to_string(domainID), limit);
    if (!check) return Fail(check.error());
    if (check->blocked) {
      std::vector<model::Email> alerts;
      // Later calls past the limit return an empty list without an error and send nothing, so
      // recipients get the alert only from the call that first crosses it.
      if (!check->first_time) return alerts;
      for (const auto& to : emails) {
        auto user = p_.users->GetUserByEmail(ctx, to);
        // A failed lookup does not stop the alert: recipients need not be registered users, and
        // those without a record get the default locale.
        const std::string locale = user ? user->Locale : std::string(eh::kDefaultLocale);
        auto e = NewDailyLimitExceededEmail(ctx, to, locale);
        // Alerts are handed over one by one, so a failure at the third recipient returns an error
        // when the first two are already registered.
        if (!e) return Fail(Errorf("failed to get model.Email id in FormLimitAlertEmails: {}", e.error()));
        PublishEmailNotifications(ctx, false, {*e});
        alerts.push_back(std::move(*e));
      }
      return alerts;
    }
  }
  // Ties the plain mail to its domain. For domain 42 the payload is {"domainId":"42"}, with the ID
  // as a string.
  const std::string vars = json::Marshal(std::map<std::string, std::string>{{"domainId", std::to_string(domainID)}});
  const std::string text = eh::EmailHelper::BodyWithLinks(body, attachments);
  std::vector<model::Email> out;
  for (const auto& to : emails) {
    model::Email e = eh::EmailHelper::NewPlainEmail(to, subject, text);
    e.VarsPayload = vars;
    out.push_back(std::move(e));
  }
  // Handed over as one batch after the loop. The returned list holds one record per address given,
  // including blocked recipients that the publish step passes over.
  PublishEmailNotifications(ctx, false, out);
  return out;
}

// Bypasses the daily counter altogether, neither consulting nor using it up.
Result<std::vector<model::Email>> Service::SendDomainEmailUnLimited(
    model::DBContext& ctx, int64_t domainID, const model::DetectorEventParams& params,
    const std::vector<model::EmailsRecipient>& recipients, const std::vector<model::Attachment>& attachments) {
  std::vector<model::Email> out;
  if (recipients.empty()) return out;
  // Built once because the event data is the same for all recipients; only the locale and address
  // vary in the loop.
  const std::string vars = eh::EmailHelper::VMSEventVars(domainID, params, attachments);
  for (const auto& r : recipients) {
    checkLocale(r.Locale);
    auto e = helper_->NewVMSEventEmail(r.Email, r.Locale, params, vars, attachments);
    if (!e) return Fail(e.error());
    PublishEmailNotifications(ctx, false, {*e});
    out.push_back(std::move(*e));
  }
  return out;
}

// ---- predicates ----

bool Service::isKind(const model::Email& e, std::string_view kind) const {
  // A record without a template ID can match no kind, and an empty ID must not match a table entry
  // whose ID is empty too.
  if (!e.TemplateID || e.TemplateID->empty()) return false;
  // The record carries only the template ID, not its kind or locale, so the table is searched
  // locale by locale. A locale that lacks the kind is passed over rather than ending the search.
  for (const auto& [locale, kinds] : helper_->Templates()) {
    auto it = kinds.find(kind);
    if (it != kinds.end() && it->second.id == *e.TemplateID) return true;
  }
  return false;
}

bool Service::IsGrantedAccessToDomain(const model::Email& e) const { return isKind(e, eh::kGrantedAccessToDomain); }
bool Service::IsRevokeAccessToDomain(const model::Email& e) const { return isKind(e, eh::kRevokeAccessToDomain); }
bool Service::IsDailyLimitExceeded(const model::Email& e) const { return isKind(e, eh::kDailyLimitExceeded); }

}  // namespace zc::service::email
