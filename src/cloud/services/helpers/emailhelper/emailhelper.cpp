#include "cloud/services/helpers/emailhelper/emailhelper.h"

#include <mutex>

#include "cloud/model/apperror/apperror.h"
#include "cloud/util/timeutil.h"
#include "common/json/codec.h"
#include "common/strings.h"

namespace zc::services::emailhelper {

namespace {

using cloud::config::EmailTemplateLocaleEnv;

struct KindRow {
  std::string_view kind;
  std::string EmailTemplateLocaleEnv::*setting;
  // Subjects in "en", "ru", "pt", "ko"; empty where the locale lacks the kind.
  std::string_view subjects[4];
};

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

constexpr std::string_view kLocales[4] = {"en", "ru", "pt", "ko"};

}  // namespace

TemplateMap BuildTemplateMap(const cloud::config::EmailEnv& env) {
  const EmailTemplateLocaleEnv* settings[4] = {&env.En, &env.Ru, &env.Pt, &env.Ko};
  TemplateMap out;
  for (size_t l = 0; l < 4; ++l) {
    auto& m = out[std::string(kLocales[l])];
    for (const auto& row : kKinds) {
      if (row.subjects[l].empty()) continue;
      m[std::string(row.kind)] = TemplateInfo{settings[l]->*row.setting, std::string(row.subjects[l])};
    }
  }
  return out;
}

Error ErrTemplateNotFound() {
  return apperror::NewNotFoundError("error.not.found.template.for.locale", "not found template for locale");
}

EmailHelper::EmailHelper(std::string prefix, TemplateMap templates)
    : prefix_(std::move(prefix)), templates_(std::move(templates)) {}

Result<TemplateInfo> EmailHelper::GetTemplate(std::string_view locale, std::string_view kind) const {
  auto m = templates_.find(locale);
  if (m == templates_.end()) m = templates_.find(kDefaultLocale);
  if (m == templates_.end()) {
    return Fail(Errorf("can't find locale : {} and default locale :{}", locale, kDefaultLocale));
  }
  auto t = m->second.find(kind);
  if (t == m->second.end() || t->second.id.empty()) return Fail(ErrTemplateNotFound());
  return t->second;
}

std::string EmailHelper::Subject(const TemplateInfo& t) const {
  if (prefix_.empty()) return t.subject;
  return prefix_ + " " + t.subject;
}

model::Email EmailHelper::NewEmail() {
  model::Email e;
  e.CreateTime = util::TimeMachineTimeNow();
  e.NextTryTime = e.CreateTime;
  e.SentStatus = "not_sent";
  return e;
}

Result<model::Email> EmailHelper::compose(std::string_view kind, std::string_view recipient, std::string_view locale,
                                          const std::map<std::string, std::string>* vars) const {
  // An encoder writes the variables, so a value with quotes or back-slashes stays one string.
  auto e = composeJSON(kind, recipient, locale, vars ? json::Marshal(*vars) : std::string());
  if (e && !vars) e->VarsPayload.reset();
  return e;
}

Result<model::Email> EmailHelper::NewOTPEmail(std::string_view recipient, std::string_view code,
                                              std::string_view locale) const {
  const std::map<std::string, std::string> vars{{"otp", std::string(code)}};
  auto e = compose(kSendOTP, recipient, locale, &vars);
  if (!e) return Fail(Errorf("failed to get template id in SendOTP: {}", e.error()));
  return e;
}

namespace {

Result<model::Email> Wrapped(Result<model::Email> e, std::string_view what) {
  if (!e) return Fail(Errorf("{}: {}", what, e.error()));
  return e;
}

}  // namespace

Result<model::Email> EmailHelper::NewFailLoginAttemptsEmail(std::string_view recipient, std::string_view locale) const {
  return Wrapped(compose(kManyFailedLoginAttempts, recipient, locale, nullptr), "failed create login attempts email");
}

Result<model::Email> EmailHelper::NewSessionsClosingEmail(std::string_view recipient, std::string_view link,
                                                          std::string_view locale) const {
  const std::map<std::string, std::string> vars{{"confirm_link", std::string(link)}};
  return Wrapped(compose(kSessionsClosing, recipient, locale, &vars), "failed create user sessions closing confirm email");
}

Result<model::Email> EmailHelper::NewEmailConfirmEmail(std::string_view recipient, std::string_view link,
                                                       std::string_view locale) const {
  const std::map<std::string, std::string> vars{{"confirm_link", std::string(link)}};
  return Wrapped(compose(kEmailConfirm, recipient, locale, &vars), "failed create email confirm email");
}

Result<model::Email> EmailHelper::NewRecoveryConfirmEmail(std::string_view recipient, std::string_view link,
                                                          std::string_view locale) const {
  const std::map<std::string, std::string> vars{{"confirm_link", std::string(link)}};
  return Wrapped(compose(kRecoveryConfirm, recipient, locale, &vars), "failed create recovery confirm mail");
}

Result<model::Email> EmailHelper::NewPasswordChangedEmail(std::string_view recipient, std::string_view locale) const {
  return Wrapped(compose(kPasswordWasChanged, recipient, locale, nullptr), "failed create password changed email");
}

Result<model::Email> EmailHelper::NewNeedSetupPasswordEmail(std::string_view recipient, std::string_view dashboardLink,
                                                            std::string_view password, std::string_view locale) const {
  const std::map<std::string, std::string> vars{
      {"confirm_link", std::string(dashboardLink)}, {"email", std::string(recipient)}, {"password", std::string(password)}};
  return Wrapped(compose(kNeedSetupPassword, recipient, locale, &vars), "failed to send reset pass email");
}

Result<model::Email> EmailHelper::composeJSON(std::string_view kind, std::string_view recipient,
                                              std::string_view locale, std::string varsJSON) const {
  auto t = GetTemplate(locale, kind);
  if (!t) return Fail(t.error());
  model::Email e = NewEmail();
  e.Recipient = std::string(recipient);
  e.TemplateID = t->id;
  e.Subject = Subject(*t);
  e.VarsPayload = std::move(varsJSON);
  return e;
}

namespace {

struct grantedLine {
  std::string DomainLink;
  std::string DomainName;
  std::string RoleName;
  bool IsRoleNew = false;
};

struct grantedVars {
  std::string Assigner;
  std::vector<grantedLine> Domains;
  bool AnyNew = false;
  std::string Role;
};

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
    vars.AnyNew = vars.AnyNew || d.IsRoleNew;
    vars.Domains.push_back({"<a href=\"" + XMLEscape(dashboardLink) + "\">" + XMLEscape(d.DomainName) + "</a>", "",
                            d.RoleName, d.IsRoleNew});
  }
  return Wrapped(composeJSON(kGrantedAccessToDomain, recipient, locale, json::Marshal(vars)),
                 "failed to get template id in SendGrantedAccessToDomains");
}

Result<model::Email> EmailHelper::NewRevokeAccessToDomainEmail(std::string_view recipient, std::string_view locale,
                                                               std::string_view domainName, int64_t domainID,
                                                               std::string_view unassignerName) const {
  revokedVars vars{std::string(domainName), std::to_string(domainID), std::string(unassignerName)};
  return Wrapped(composeJSON(kRevokeAccessToDomain, recipient, locale, json::Marshal(vars)),
                 "failed to get template id in SendRevokeAccessToDomain");
}

std::shared_ptr<const EmailHelper> NewEmailHelper(const cloud::config::Config& cfg) {
  static std::once_flag once;
  static std::shared_ptr<const EmailHelper> helper;
  std::call_once(once, [&] {
    helper = std::make_shared<const EmailHelper>(cfg.Email().MailjetSubjectPrefix, BuildTemplateMap(cfg.Email()));
  });
  return helper;
}

}  // namespace zc::services::emailhelper
