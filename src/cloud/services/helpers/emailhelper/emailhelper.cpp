/*
 * Turns a mail kind, a recipient and a locale into an unsent mail record, and keeps the
 * process-wide table that such a lookup reads. A static list of kinds is joined with the
 * configured template ids into a map by locale and kind, which the helper owns and never changes
 * afterwards. The template mails run through one path: build the JSON variables, let Compose look
 * up the template and fill the record, then let Wrapped put the mail's own text before a failure.
 * Plain mails skip the table and cannot fail on a lookup. The variable structs get their JSON
 * descriptions outside the service namespace, which is why that namespace is closed and reopened
 * several times.
 */
#include "cloud/services/helpers/emailhelper/emailhelper.h"

#include <mutex>

#include <fmt/format.h>

#include "cloud/errors/apperror.h"
#include "cloud/util/timeutil.h"
#include "cloud/model/textutil.h"
#include "common/json/codec.h"
#include "common/strings.h"

namespace zc::services::emailhelper {

namespace {

using cloud::config::EmailTemplateLocaleEnv;

// One mail kind across all locales. The position in subjects is the locale, so it must follow the
// same order as kLocales and the settings array in BuildTemplateMap.
struct KindRow {
  std::string_view kind;
  // A pointer to member names the setting without tying it to a locale; BuildTemplateMap applies
  // it to the En, Ru, Pt and Ko objects in turn.
  std::string EmailTemplateLocaleEnv::*setting;
  // Subjects in "en", "ru", "pt", "ko"; empty where the locale lacks the kind.
  std::string_view subjects[4];
};

// A new kind needs a row here, or its lookup fails in all locales. The setting's name may differ
// from the kind: kReactivationUser reads UserReactivation and kPasswordWasChanged reads
// PasswordChanged. An empty subject is a switch, not a blank title: it keeps the kind out of that
// locale's map.
const KindRow kKinds[] = {
    {kNeedSetupPassword, &EmailTemplateLocaleEnv::NeedSetupPassword,
     {"Successful registration", "Успешная регистрация", "Registro bem-sucedido", "성공적인 등록"}},
    {kEmailConfirm, &EmailTemplateLocaleEnv::EmailConfirm,
     {"Email confirmation", "Подтверждение email", "Confirmação de e-mail", "이메일 확인"}},
    {kRecoveryConfirm, &EmailTemplateLocaleEnv::RecoveryConfirm,
     {"Password change", "Смена пароля", "Alteração de senha", "비밀번호 변경"}},
    {kDailyLimitExceeded, &EmailTemplateLocaleEnv::DailyLimitExceeded,
     {"Maximum number of messages per day exceeded", "Превышение лимита",
      "Número máximo de mensagens por dia excedido", "하루 최대 메시지 수 초과"}},
    {kGrantedAccessToDomain, &EmailTemplateLocaleEnv::GrantedAccessToDomain,
     {"User granted you access to the domain", "Предоставлен доступ к домену", "Usuário lhe deu acesso ao domínio",
      "도메인에 대한 사용자 접근 권한 부여됨"}},
    {kRevokeAccessToDomain, &EmailTemplateLocaleEnv::RevokeAccessToDomain,
     {"User revoked your access to the domain", "Доступ к домену закрыт", "Usuário revogou seu acesso ao domínio",
      "도메인에 대한 사용자 접근 권한 철회됨"}},
    {kManyFailedLoginAttempts, &EmailTemplateLocaleEnv::ManyFailedLoginAttempts,
     {"Many unsuccessful attempts to log in", "Много неудачных попыток авторизации",
      "Muitas tentativas malsucedidas de login", "로그인 시도 실패 다수 발생"}},
    {kReactivationUser, &EmailTemplateLocaleEnv::UserReactivation,
     {"User reactivation", "Реактивация пользователя", "Reativação de usuário", "사용자 재활성화"}},
    {kSendOTP, &EmailTemplateLocaleEnv::SendOTP,
     {"Authenticate code", "Проверочный код для аутентификации", "Código de autenticação", "인증 코드"}},
    {kFileDownload, &EmailTemplateLocaleEnv::FileDownload,
     {"File download", "Загрузка файла", "Download do arquivo", "파일 다운로드"}},
    {kSendVMSEvent, &EmailTemplateLocaleEnv::SendVMSEvent,
     {"Alarm Event", "Тревожное событие", "Evento de Alarme", "알람 이벤트"}},
    {kPasswordWasChanged, &EmailTemplateLocaleEnv::PasswordChanged,
     {"Account Password Was Changed", "Пароль от аккаунта был изменен", "Senha Da Conta Foi Alterada",
      "계정 비밀번호 변경됨"}},
    {kFileExpirationDate, &EmailTemplateLocaleEnv::FileExpirationDate,
     {"The file's expiration date is approaching", "Приближается срок окончания хранения файла",
      "A data de expiração do arquivo está se aproximando", ""}},
    {kSessionsClosing, &EmailTemplateLocaleEnv::SessionsClosing, {"Sessions closing", "Сброс всех активных сессий", "", ""}},
    {kArchivePassword, &EmailTemplateLocaleEnv::ArchivePassword,
     {"Container archive password", "Пароль архива контейнера", "Senha do arquivo do contêiner",
      "컨테이너 아카이브 비밀번호"}},
};

// The first entry has to stay equal to kDefaultLocale, since GetTemplate looks for that key when a
// locale is unknown.
constexpr std::string_view kLocales[4] = {"en", "ru", "pt", "ko"};

}  // namespace

// Joins the two sources by index: at l = 2 it reads env.Pt, takes subjects[2] and files the result
// under "pt".
TemplateMap BuildTemplateMap(const cloud::config::EmailEnv& env) {
  const EmailTemplateLocaleEnv* settings[4] = {&env.En, &env.Ru, &env.Pt, &env.Ko};
  TemplateMap out;
  for (size_t l = 0; l < 4; ++l) {
    // Creates the locale's map even before a kind is added, so HasLocale is true for all four
    // locales whatever the configuration holds.
    auto& m = out[std::string(kLocales[l])];
    for (const auto& row : kKinds) {
      // Only a missing subject drops the row. A missing template id is still stored, and
      // GetTemplate rejects it later, so an incomplete configuration does not stop the table from
      // being built.
      if (row.subjects[l].empty()) continue;
      m[std::string(row.kind)] = TemplateInfo{settings[l]->*row.setting, std::string(row.subjects[l])};
    }
  }
  return out;
}

Error ErrTemplateNotFound() {
  return apperror::NewNotFoundError("error.not.found.template.for.locale", "not found template for locale");
}

namespace {

// A subject is one header line: control characters of names put in it become blanks.
std::string OneLine(std::string_view s) {
  // Replaces byte for byte, so the length stays the same: a carriage return and line feed between
  // two words become two blanks.
  std::string out(s);
  for (char& c : out) {
    // The cast matters where char is signed: the bytes of Cyrillic or Korean UTF-8 text are 0x80
    // and above, would compare as negative numbers below 0x20, and would all turn into blanks.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
  }
  return out;
}

// Passes a composed mail through untouched and only rewrites a failure, so callers can wrap the
// result of Compose without testing it first.
Result<model::Email> Wrapped(Result<model::Email> e, std::string_view what) {
  if (!e) return Fail(Errorf("{}: {}", what, e.error()));
  return e;
}

// Failure text shared by the mails that name their kind in the error; the others pass a fixed text
// to Wrapped.
std::string InStore(std::string_view kind) { return fmt::format("failed to get template {} in template store", kind); }

}  // namespace

EmailHelper::EmailHelper(std::string prefix, TemplateMap templates)
    : prefix_(std::move(prefix)), templates_(std::move(templates)) {}

// Takes the locale first and the kind second, the reverse of Compose. Both are string views, so
// swapped arguments would still compile and would end in a not-found error.
Result<TemplateInfo> EmailHelper::GetTemplate(std::string_view locale, std::string_view kind) const {
  auto m = templates_.find(locale);
  // The fall-back picks a whole map, before the kind is looked at. So "fr" is served from "en",
  // but kSessionsClosing for "pt" fails although "en" has it.
  if (m == templates_.end()) m = templates_.find(kDefaultLocale);
  if (m == templates_.end()) {
    // Reached only with a table that lacks "en", which BuildTemplateMap never produces but a map
    // passed to the constructor may.
    return Fail(Errorf("can't find locale : {} and default locale :{}", locale, kDefaultLocale));
  }
  auto t = m->second.find(kind);
  // A kind that was left out and a kind whose id is empty give the same error, so no record is
  // composed with an empty template id.
  if (t == m->second.end() || t->second.id.empty()) return Fail(ErrTemplateNotFound());
  return t->second;
}

// Does not apply the fall-back of GetTemplate: for "pt-BR" this is false, though a lookup with
// that locale succeeds from "en".
bool EmailHelper::HasLocale(std::string_view locale) const { return templates_.contains(locale); }

std::string EmailHelper::Subject(const TemplateInfo& t) const {
  if (prefix_.empty()) return t.subject;
  return prefix_ + " " + t.subject;
}

// Shared start of template and plain mails. The clock is read once and copied, so a new record is
// due at exactly its creation time.
model::Email EmailHelper::NewEmail() {
  model::Email e;
  e.CreateTime = util::TimeMachineTimeNow();
  e.NextTryTime = e.CreateTime;
  e.SentStatus = "not_sent";
  return e;
}

// Fills the record only after the lookup has succeeded. The recipient is copied, so a temporary
// such as a lowered address need only live until the call returns. Body and link attachments are
// not set here.
Result<model::Email> EmailHelper::Compose(std::string_view kind, std::string_view recipient, std::string_view locale,
                                          std::optional<std::string> varsJSON) const {
  auto t = GetTemplate(locale, kind);
  if (!t) return Fail(t.error());
  model::Email e = NewEmail();
  e.Recipient = std::string(recipient);
  e.TemplateID = t->id;
  // The prefix is added at this point, so text a caller later puts before the subject stands ahead
  // of the prefix too.
  e.Subject = Subject(*t);
  e.VarsPayload = std::move(varsJSON);
  return e;
}

std::string EmailHelper::ConfirmLinkVars(std::string_view link) {
  // An encoder writes the variables, so a value with quotes or back-slashes stays one string.
  return json::Marshal(std::map<std::string, std::string>{{"confirm_link", std::string(link)}});
}

// The code comes before the locale here, while most other builders take the locale right after the
// address; all are string views, so the compiler will not catch a mix-up.
Result<model::Email> EmailHelper::NewOTPEmail(std::string_view recipient, std::string_view code,
                                              std::string_view locale) const {
  const std::map<std::string, std::string> vars{{"otp", std::string(code)}};
  return Wrapped(Compose(kSendOTP, recipient, locale, json::Marshal(vars)), "failed to get template id in SendOTP");
}

Result<model::Email> EmailHelper::NewSendResetPassEmail(std::string_view address, std::string_view password,
                                                        std::string_view link, std::string_view locale) const {
  // The "email" variable keeps the spelling passed in, while the recipient below is lowered;
  // lowering the address earlier would change what the mail shows.
  const std::map<std::string, std::string> vars{
      {"confirm_link", std::string(link)}, {"email", std::string(address)}, {"password", std::string(password)}};
  return Wrapped(Compose(kNeedSetupPassword, model::text::ToLower(address), locale, json::Marshal(vars)),
                 "failed to get template id in SendNeedSetupPassword");
}

Result<model::Email> EmailHelper::NewUserReactivationEmail(std::string_view address, std::string_view locale,
                                                           std::string_view link) const {
  return Wrapped(Compose(kReactivationUser, address, locale, ConfirmLinkVars(link)), InStore(kReactivationUser));
}

Result<model::Email> EmailHelper::NewUserSessionsClosingConfirmEmail(std::string_view address, std::string_view locale,
                                                                     std::string_view link) const {
  return Wrapped(Compose(kSessionsClosing, address, locale, ConfirmLinkVars(link)), InStore(kSessionsClosing));
}

// Passing nullopt rather than an empty object leaves the record without a variables payload.
Result<model::Email> EmailHelper::NewDailyLimitExceededEmail(std::string_view address, std::string_view locale) const {
  return Wrapped(Compose(kDailyLimitExceeded, address, locale, std::nullopt), InStore(kDailyLimitExceeded));
}

Result<model::Email> EmailHelper::NewFailLoginAttemptsEmail(std::string_view address, std::string_view locale) const {
  return Wrapped(Compose(kManyFailedLoginAttempts, model::text::ToLower(address), locale, std::nullopt),
                 InStore(kManyFailedLoginAttempts));
}

Result<model::Email> EmailHelper::NewPassChangedEmail(std::string_view address, std::string_view locale) const {
  return Wrapped(Compose(kPasswordWasChanged, address, locale, std::nullopt),
                 "failed to get template id in SendPasswordChanged");
}

Result<model::Email> EmailHelper::NewSendEmailConfirmEmail(std::string_view address, std::string_view locale,
                                                           std::string_view link) const {
  return Wrapped(Compose(kEmailConfirm, model::text::ToLower(address), locale, ConfirmLinkVars(link)),
                 "failed to get template id in SendEmailConfirm");
}

Result<model::Email> EmailHelper::NewRecoveryConfirmMail(std::string_view address, std::string_view locale,
                                                         std::string_view link) const {
  return Wrapped(Compose(kRecoveryConfirm, address, locale, ConfirmLinkVars(link)),
                 "failed to get template id in SendRecoveryConfirm");
}

Result<model::Email> EmailHelper::NewArchivePasswordEmail(std::string_view address, std::string_view locale,
                                                          std::string_view password) const {
  const std::map<std::string, std::string> vars{{"password", std::string(password)}};
  return Wrapped(Compose(kArchivePassword, address, locale, json::Marshal(vars)),
                 "failed to get template id in SendArchivePassword");
}

namespace {

// Filled by position in NewFileExpirationEmail, so the member order counts. The day count is text:
// 7 days are written as "7", not as a number.
struct fileExpirationVars {
  std::string DaysCount;
  std::vector<std::string> FileNames;
};

// Members are filled by position in VMSEventVars; the two must be changed together.
struct vmsEventVars {
  model::DetectorEventParams Params;
  std::string DomainID;
  std::vector<model::Attachment> Links;  // null when none
};

}  // namespace
}  // namespace zc::services::emailhelper

// A specialization must be declared before the first Marshal call that uses it, so this stands
// ahead of the builders below. The struct in the unnamed namespace can still be named through its
// enclosing namespace within this source.
template <>
struct zc::json::Describe<zc::services::emailhelper::fileExpirationVars> {
  using T = zc::services::emailhelper::fileExpirationVars;
  static constexpr auto fields = zc::Fields(Field("days_count", &T::DaysCount), Field("file_names", &T::FileNames));
};

template <>
struct zc::json::Describe<zc::services::emailhelper::vmsEventVars> {
  using T = zc::services::emailhelper::vmsEventVars;
  // The quoted names are the keys of the payload, independent of the member names. The flag on the
  // last field makes an empty list come out as null instead of an empty array.
  static constexpr auto fields = zc::Fields(Field("detector_event_params", &T::Params),
                                            Field("domainId", &T::DomainID),
                                            Field("link_attachments", &T::Links, kNullWhenEmpty));
};

namespace zc::services::emailhelper {

std::string EmailHelper::VMSEventVars(int64_t domainID, const model::DetectorEventParams& params,
                                      const std::vector<model::Attachment>& links) {
  return json::Marshal(vmsEventVars{params, std::to_string(domainID), links});
}

Result<model::Email> EmailHelper::NewFileExpirationEmail(std::string_view address, std::string_view locale,
                                                         const std::vector<std::string>& fileNames,
                                                         int64_t days) const {
  const fileExpirationVars vars{std::to_string(days), fileNames};
  return Wrapped(Compose(kFileExpirationDate, address, locale, json::Marshal(vars)),
                 "failed to get template id in SendFileExpirationNotification");
}

// The variables are not derived from params, which serve only the subject; the caller has to build
// varsJSON, for instance with VMSEventVars, from the same alert and links.
Result<model::Email> EmailHelper::NewVMSEventEmail(std::string_view address, std::string_view locale,
                                                   const model::DetectorEventParams& params,
                                                   const std::string& varsJSON,
                                                   const std::vector<model::Attachment>& links) const {
  auto e = Wrapped(Compose(kSendVMSEvent, address, locale, varsJSON),
                   "failed to get template id in SendDomainEmailUnLimited");
  // Must precede the changes below, which reach into the composed mail.
  if (!e) return e;
  // With domain "North", server "s1" and prefix "P", the English subject becomes "North - s1 - P
  // Alarm Event". Only the two names are cleaned, as the rest comes from the configuration and the
  // table.
  e->Subject = OneLine(params.DomainName) + " - " + OneLine(params.ServerId) + " - " + e->Subject;
  e->LinkAttachments = links;
  return e;
}

// The configured prefix is not applied, because this is static and has no helper to read it from;
// a caller who wants it must put it into the subject.
model::Email EmailHelper::NewPlainEmail(std::string_view recipient, std::string_view subject, std::string body) {
  model::Email e = NewEmail();
  e.Recipient = std::string(recipient);
  e.Subject = OneLine(subject);
  e.Body = std::move(body);
  return e;
}

std::string EmailHelper::BodyWithLinks(std::string body, const std::vector<model::Attachment>& links) {
  // The line break goes before each link, so the text never gains a trailing one: "Hi" with a link
  // named "a" to "u" gives "Hi", then "a: u". Without links the body comes back unchanged.
  for (const auto& l : links) {
    body += '\n';
    body += l.Name;
    body += ": ";
    body += l.DownloadURL;
  }
  return body;
}


namespace {

struct grantedLine {
  std::string DomainLink;
  std::string DomainName;
  std::string RoleName;
  bool IsRoleNew = false;
};

// Built by position in NewGrantedAccessToDomainsEmail. Role is the role name given for the mail as
// a whole, separate from the RoleName each line carries.
struct grantedVars {
  std::string Assigner;
  std::vector<grantedLine> Domains;
  bool AnyNew = false;
  std::string Role;
};

// Three strings filled by position, so reordering them would compile and silently put values under
// the wrong keys.
struct revokedVars {
  std::string Domain;
  std::string DomainID;
  std::string Unassigner;
};

}  // namespace
}  // namespace zc::services::emailhelper

template <>
struct zc::json::Describe<zc::services::emailhelper::grantedLine> {
  using T = zc::services::emailhelper::grantedLine;
  // The keys mix two spellings, "domain_link" beside "DomainName"; they are part of the payload
  // and have to match what the mail template reads.
  static constexpr auto fields = zc::Fields(Field("domain_link", &T::DomainLink), Field("DomainName", &T::DomainName),
                                                 Field("RoleName", &T::RoleName), Field("IsRoleNew", &T::IsRoleNew));
};
template <>
struct zc::json::Describe<zc::services::emailhelper::grantedVars> {
  using T = zc::services::emailhelper::grantedVars;
  static constexpr auto fields =
      zc::Fields(Field("assigner", &T::Assigner), Field("domains_with_details", &T::Domains),
                      Field("is_any_new_role", &T::AnyNew), Field("role", &T::Role));
};
template <>
struct zc::json::Describe<zc::services::emailhelper::revokedVars> {
  using T = zc::services::emailhelper::revokedVars;
  static constexpr auto fields = zc::Fields(Field("domain", &T::Domain), Field("domainId", &T::DomainID),
                                                 Field("unassigner", &T::Unassigner));
};

namespace zc::services::emailhelper {

Result<model::Email> EmailHelper::NewGrantedAccessToDomainsEmail(std::string_view recipient, std::string_view locale,
                                                                 std::string_view assignerName,
                                                                 std::string_view roleName,
                                                                 std::string_view dashboardLink,
                                                                 const std::vector<GrantedDomain>& domains) const {
  grantedVars vars{std::string(assignerName), {}, false, std::string(roleName)};
  for (const auto& d : domains) {
    // Once one domain has a new role the flag stays set: false, true, false gives true. With no
    // domains it stays false and the list is empty.
    vars.AnyNew = vars.AnyNew || d.IsRoleNew;
    // Both parts are escaped before they are joined, since escaping the finished text would
    // destroy the link itself. Every domain links to the same dashboard address and differs only
    // in its name. The empty second value is DomainName, as the name is already inside the link.
    vars.Domains.push_back({"<a href=\"" + XMLEscape(dashboardLink) + "\">" + XMLEscape(d.DomainName) + "</a>", "",
                            d.RoleName, d.IsRoleNew});
  }
  return Wrapped(Compose(kGrantedAccessToDomain, recipient, locale, json::Marshal(vars)),
                 "failed to get template id in SendGrantedAccessToDomains");
}

Result<model::Email> EmailHelper::NewRevokeAccessToDomainEmail(std::string_view recipient, std::string_view locale,
                                                               std::string_view domainName, int64_t domainID,
                                                               std::string_view unassignerName) const {
  revokedVars vars{std::string(domainName), std::to_string(domainID), std::string(unassignerName)};
  return Wrapped(Compose(kRevokeAccessToDomain, recipient, locale, json::Marshal(vars)),
                 "failed to get template id in SendRevokeAccessToDomain");
}

std::shared_ptr<const EmailHelper> NewEmailHelper(const cloud::config::Config& cfg) {
  static std::once_flag once;
  static std::shared_ptr<const EmailHelper> helper;
  // Threads that arrive during the first build wait for it, and if the build throws, the next call
  // tries again. The helper holds its own copies of prefix and table, so cfg need not outlive the
  // call, and later configuration changes do not reach it.
  std::call_once(once, [&] {
    helper = std::make_shared<const EmailHelper>(cfg.Email().MailjetSubjectPrefix, BuildTemplateMap(cfg.Email()));
  });
  return helper;
}

}  // namespace zc::services::emailhelper
