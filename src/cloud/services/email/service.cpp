/*
 * Keeps the in-memory set of blocked addresses and sends account and domain mails by publishing
 * them as JSON on a queue. EmailHelper composes each record, and publishEmailNotification refuses
 * failed records and blocked recipients, then publishes at once or after the commit. Account mails
 * take that path through built(); domain mails first ask the daily counter, if it is in use, and
 * then go address by address. New checks the parameters and loads the blocked set when none is
 * given.
 */
#include "cloud/services/email/service.h"

#include <algorithm>
#include <mutex>

#include "cloud/model/queue_subjects.h"
#include "cloud/model/textutil.h"
#include "cloud/store/postgres/store.h"
#include "cloud/util/random.h"
#include "cloud/util/ratecontrol/ratecontrol.h"
#include "common/json/codec.h"
#include "common/queue/queue.h"
#include "common/strings.h"

namespace zc::services::email {

// ---- the blocked set ----

std::string BlockedForm(std::string_view address) { return model::text::ToLower(TrimSpace(address)); }

// The form is worked out before the lock is taken, so the lock covers the lookup alone; readers
// share it, while Add needs it exclusively.
bool BlockedEmails::Contains(std::string_view address) const {
  std::string form = BlockedForm(address);
  std::shared_lock lock(mu_);
  return set_.contains(form);
}

// One blocked address among three is enough to stop the whole mail; when the text splits into no
// addresses the answer is false.
bool BlockedEmails::Catches(std::string_view recipients) const {
  auto addresses = model::SplitRecipients(recipients);
  std::shared_lock lock(mu_);
  return std::ranges::any_of(addresses, [&](const std::string& a) { return set_.contains(BlockedForm(a)); });
}

void BlockedEmails::Add(std::string address) {
  std::string form = BlockedForm(address);
  std::unique_lock lock(mu_);
  set_.insert(std::move(form));
}

size_t BlockedEmails::Size() const {
  std::shared_lock lock(mu_);
  return set_.size();
}

Result<std::shared_ptr<BlockedEmails>> LoadBlockedEmails(model::DBContext& ctx, store::Store& store) {
  auto rows = store.ListAllBlocked(ctx);
  if (!rows) return Fail(Errorf("error listing blocked emails from store: {}", rows.error()));
  auto set = std::make_shared<BlockedEmails>();
  for (auto& r : *rows) set->Add(std::move(r.Email));
  return set;
}

// ---- the service ----

const Error& ErrEmailBlocked() {
  // Allocated once and never freed, so the reference stays valid even while other statics are
  // destroyed at exit.
  static const Error& e = *new Error(NewError("email blocked"));
  return e;
}

Result<std::shared_ptr<Service>> Service::New(model::DBContext& ctx, ServiceParams p) {
  auto invalid = [](std::string_view what) { return Fail(Errorf("params validate error: {}", NewError(std::string(what)))); };
  // These checks come first because the code below dereferences the config, logger and store; the
  // first one missing is the one reported.
  if (!p.Cfg) return invalid("config is required");
  if (!p.Queue) return invalid("queue is required");
  if (!p.Logger) return invalid("logger is required");
  if (!p.Store) return invalid("store is required");
  if (!p.URLMap) return invalid("urlMap is required");
  auto counter = util::InitRateBlockerOnFixedTimeDaily(p.Redis, *p.Logger, util::kDomainEmailDailyBlocker);
  if (!p.Blocked) {
    auto loaded = LoadBlockedEmails(ctx, *p.Store);
    if (!loaded) return Fail(Errorf("load blocked emails map error: {}", loaded.error()));
    p.Blocked = *loaded;
  }
  // Built before p is moved into the service, as it reads the config from p. Plain new follows
  // because make_shared cannot reach the private constructor.
  auto helper = emailhelper::NewEmailHelper(*p.Cfg);
  return std::shared_ptr<Service>(new Service(std::move(p), std::move(counter), std::move(helper)));
}

// blocked_ is taken from p_, since p has been moved from by then; this relies on p_ being declared
// before blocked_ in the class.
Service::Service(ServiceParams p, std::shared_ptr<util::DailyCounterRateBlocker> counter,
                 std::shared_ptr<const emailhelper::EmailHelper> helper)
    : p_(std::move(p)), blocked_(p_.Blocked), counter_(std::move(counter)), helper_(std::move(helper)) {}

// The record becomes JSON here, so a later change to it does not alter the mail. Inside a
// transaction, success means only that the mail awaits the commit; the random id in the callback's
// name keeps two mails of one transaction from being taken for one.
Error Service::publishEmailNotification(model::DBContext& ctx, const model::Email& e) {
  if (e.IsStatusError()) return NewError("email has status error");
  if (blocked_->Catches(e.Recipient)) return ErrEmailBlocked();
  std::string text = json::Marshal(e);
  if (ctx.GetStoreTx().has_value()) {
    // Only committed work is announced: the mail leaves once the caller's transaction commits,
    // kept until the queue's server takes it.
    ctx.AddAfterCommitFunc("email:" + util::RandomID(), [&ctx, q = p_.Queue, text = std::move(text)] {
      if (Error err = q->PublishEventKept(ctx.GetContext(), service::queue::kEmailSubject, text)) {
        ctx.Log().WithError(err).Error("failed publish email notification");
      }
    });
    return {};
  }
  if (Error err = p_.Queue->PublishEventKept(ctx.GetContext(), service::queue::kEmailSubject, text)) {
    return Errorf("failed publish email notification: {}", err);
  }
  return {};
}

// A composing error gets what as its prefix, while a publishing error passes unchanged, so callers
// can still recognise ErrEmailBlocked.
Result<model::Email> Service::built(model::DBContext& ctx, Result<model::Email> mail, std::string_view what) {
  if (!mail) return Fail(Errorf("{}: {}", what, mail.error()));
  if (Error err = publishEmailNotification(ctx, *mail)) return Fail(err);
  return mail;
}

// The language comes from the argument, not from user.Locale as in SendPasswordChanged.
Result<model::Email> Service::SendNeedSetupPassword(model::DBContext& ctx, const model::User& user,
                                                    const std::string& password, const std::string& locale) {
  return built(ctx, helper_->NewSendResetPassEmail(user.Email, password, p_.URLMap->URLDashboard(), locale),
               "failed to send reset pass email");
}

Result<std::optional<model::Email>> Service::SendPasswordChanged(model::DBContext& ctx, const model::User& user) {
  if (TrimSpace(user.Email).empty()) return std::optional<model::Email>();
  auto mail = built(ctx, helper_->NewPassChangedEmail(user.Email, user.Locale), "failed to send password changed email");
  if (!mail) return Fail(mail.error());
  return std::optional<model::Email>(std::move(*mail));
}

// The token enters the mail as part of the link that URLMap builds, as in the other confirmations
// below.
Result<model::Email> Service::SendUserReactivationConfirm(model::DBContext& ctx, const std::string& email,
                                                          const std::string& token, const std::string& locale) {
  return built(ctx, helper_->NewUserReactivationEmail(email, locale, p_.URLMap->ReactivationConfirmation(token)),
               "failed create user reactivation email");
}

Result<model::Email> Service::SendUserSessionsClosingConfirm(model::DBContext& ctx, const std::string& email,
                                                             const std::string& token, const std::string& locale) {
  return built(ctx,
               helper_->NewUserSessionsClosingConfirmEmail(email, locale, p_.URLMap->SessionsClosingConfirmation(token)),
               "failed create user sessions closing confirm email");
}

// The composed record is dropped; callers learn only whether composing and publishing went
// through.
Error Service::SendFailLoginAttempts(model::DBContext& ctx, const std::string& email, const std::string& locale) {
  auto mail = built(ctx, helper_->NewFailLoginAttemptsEmail(email, locale), "failed create login attempts email");
  return mail ? Error() : mail.error();
}

Result<model::Email> Service::SendEmailConfirm(model::DBContext& ctx, const std::string& email,
                                               const std::string& token, const std::string& locale) {
  return built(ctx, helper_->NewSendEmailConfirmEmail(email, locale, p_.URLMap->URLConfirmRegistration(token)),
               "failed create email confirm email");
}

Result<model::Email> Service::SendRecoveryConfirm(model::DBContext& ctx, const std::string& email,
                                                  const std::string& token, const std::string& locale) {
  return built(ctx, helper_->NewRecoveryConfirmMail(email, locale, p_.URLMap->RecoveryConfirmRegistration(token)),
               "failed create recovery confirm mail");
}

Result<std::vector<model::Email>> Service::SendDomainEmail(model::DBContext& ctx, int64_t domainID,
                                                           const std::string& subject, const std::string& body,
                                                           const std::vector<std::string>& emails,
                                                           const std::vector<model::Attachment>& attachments,
                                                           int64_t limit) {
  // Each mail is published in the order of the addresses; a blocked address is passed over and
  // reported once the others have their mail.
  std::vector<model::Email> out;
  // Holds the last refusal. With the second of three addresses blocked, the first and third are
  // published, yet the call ends in ErrEmailBlocked without their records, so that error does not
  // mean that nothing was sent.
  Error blocked;
  auto send = [&](model::Email e) -> Error {
    Error err = publishEmailNotification(ctx, e);
    if (Is(err, ErrEmailBlocked())) {
      blocked = err;
      return {};
    }
    if (err) return err;
    out.push_back(std::move(e));
    return {};
  };

  bool alert = false;
  // The counter is asked once per call under the domain id, however many addresses there are. With
  // the limiter off or no counter, limit is not looked at; a failing counter ends the call before
  // any mail.
  if (p_.Cfg->Email().DomainEmailLimitterEnabled && counter_) {
    auto check = counter_->BlockKeyIfNeeded(ctx.GetContext(), std::to_string(domainID), limit);
    if (!check) return Fail(check.error());
    if (check->blocked) {
      // out is still empty here, so these later calls succeed with no records.
      if (!check->first_time) return out;
      alert = true;
    }
  }

  if (!alert) {
    // Both texts are the same for each address, so they are made once; domain 42 gives
    // {"domainId":"42"}, the id as a string.
    const std::string vars = json::Marshal(std::map<std::string, std::string>{{"domainId", std::to_string(domainID)}});
    const std::string text = emailhelper::EmailHelper::BodyWithLinks(body, attachments);
    for (const auto& to : emails) {
      model::Email e = emailhelper::EmailHelper::NewPlainEmail(to, subject, text);
      e.VarsPayload = vars;
      if (Error err = send(std::move(e))) return Fail(err);
    }
  } else {
    for (const auto& to : emails) {
      auto locale = p_.Store->GetUserLocaleByEmail(ctx, to);
      // A failed lookup counts like an empty locale: the alert goes out in the default language
      // instead of failing the call.
      const std::string l = locale && !locale->empty() ? *locale : std::string(emailhelper::kDefaultLocale);
      auto e = helper_->NewDailyLimitExceededEmail(to, l);
      if (!e) return Fail(Errorf("failed create daily limit exceeded email: {}", e.error()));
      if (Error err = send(std::move(*e))) return Fail(err);
    }
  }
  if (blocked) return Fail(blocked);
  return out;
}

}  // namespace zc::services::email
