// A person's own account in API version 3: sign-up and its codes, confirmations, recovery and
// reactivation, passwords and phone numbers, one-time codes and TOTP, and the own settings.
#include <fmt/format.h>

#include "cloud/appservices/user/service.h"
#include "cloud/handler/v3/identity.h"
#include "cloud/model/user_settings.h"

namespace zc::v3 {

namespace {

constexpr std::string_view kConfirmEmailRequired = "confirm.email.required";
constexpr std::string_view kConfirmRecoveryRequired = "confirm.recovery.required";

bp::DescriptionResponse Described(std::string_view text) {
  bp::DescriptionResponse d;
  d.Description = std::string(text);
  return d;
}

}  // namespace

// ---- sign-up ----------------------------------------------------------------------------------------

zc::openapi::Response backendV3Handlers::SignUpRequest(zc::openapi::RequestContext& ctx,
                                                       bp::SignUpRequestRequestObject request) {
  if (!services_.user_app) return NotImplemented(ctx, "SignUpRequest");
  auto dbctx = createContext(ctx.Context());
  dbctx->Log().Debug("zc-SignUpRequest");
  const auto& b = request.Body;
  auto audit = putAudit(*dbctx, ctx.request);
  audit->Email = b.Email;
  if (auto err = validate(b); err) return handleError(dbctx->GetContext(), err);
  appservices::user::SignUpParams p{.Email = b.Email,
                                    .Password = b.Password,
                                    .ClientID = b.ClientID,
                                    .Locale = b.Locale.value_or(""),
                                    .PhoneNumber = b.PhoneNumber,
                                    .CaptchaCode = request.Params.CaptchaCode,
                                    .Name = b.Name,
                                    .Surname = b.Surname,
                                    .TimeZone = b.TimeZone};
  auto res = services_.user_app->RegisterTempUser(*dbctx, p);
  if (!res) return handleError(dbctx->GetContext(), Errorf("failed sugnup user {}: {}", b.Email, res.error()));
  bp::SignUpResult out;
  if (res->NeedOTPCheck) {
    out.NeedOTPCheck = true;
  } else {
    out.Description = std::string(kConfirmEmailRequired);
  }
  return std::make_unique<bp::SignUpRequest201JSONResponse>(std::move(out));
}

zc::openapi::Response backendV3Handlers::OtpSendSignup(zc::openapi::RequestContext& ctx,
                                                       bp::OtpSendSignupRequestObject request) {
  if (!services_.user_app) return NotImplemented(ctx, "OtpSendSignup");
  auto dbctx = createContext(ctx.Context());
  dbctx->Log().Debug("zc-OtpSendSignup");
  if (auto err = services_.user_app->ResendOTPTempUser(*dbctx, request.Body.Email); err) {
    return handleError(dbctx->GetContext(), err);
  }
  return std::make_unique<bp::OtpSendSignup200Response>();
}

zc::openapi::Response backendV3Handlers::OtpVerifySignUp(zc::openapi::RequestContext& ctx,
                                                         bp::OtpVerifySignUpRequestObject request) {
  if (!services_.user_app) return NotImplemented(ctx, "OtpVerifySignUp");
  auto dbctx = createContext(ctx.Context());
  dbctx->Log().Debug("zc-OtpVerifySignUp");
  putAudit(*dbctx, ctx.request)->Email = request.Body.Email;
  if (auto err = services_.user_app->VerifyOTPSignUP(*dbctx, request.Body.Email, request.Body.Otp); err) {
    return handleError(dbctx->GetContext(), err);
  }
  return std::make_unique<bp::OtpVerifySignUp200JSONResponse>(Described(kConfirmEmailRequired));
}

zc::openapi::Response backendV3Handlers::ConfirmEmail(zc::openapi::RequestContext& ctx,
                                                      bp::ConfirmEmailRequestObject request) {
  if (!services_.user_app) return NotImplemented(ctx, "ConfirmEmail");
  auto dbctx = createContext(ctx.Context());
  dbctx->Log().Debug("zc-ConfirmEmail");
  auto audit = putAudit(*dbctx, ctx.request);
  auto tokens = services_.user_app->ConfirmUserRegistration(
      *dbctx, {.Token = request.Body.ConfirmToken, .IP = audit->IPAddress, .ClientID = request.Body.ClientID});
  if (!tokens) return handleError(dbctx->GetContext(), tokens.error());
  return std::make_unique<bp::ConfirmEmail200JSONResponse>(TokensAnswer(*tokens));
}

// ---- recovery and reactivation ------------------------------------------------------------------------

zc::openapi::Response backendV3Handlers::PassRecoveryRequest(zc::openapi::RequestContext& ctx,
                                                             bp::PassRecoveryRequestRequestObject request) {
  if (!services_.user_app) return NotImplemented(ctx, "PassRecoveryRequest");
  auto dbctx = createContext(ctx.Context());
  dbctx->Log().Debug("zc-PassRecoveryRequest");
  auto audit = putAudit(*dbctx, ctx.request);
  if (auto err = services_.user_app->PasswordRecoveryRequest(*dbctx, request.Body, audit->IPAddress); err) {
    return handleError(dbctx->GetContext(), Errorf("failed password confirm for email {}: {}", request.Body, err));
  }
  return std::make_unique<bp::PassRecoveryRequest201JSONResponse>(Described(kConfirmRecoveryRequired));
}

zc::openapi::Response backendV3Handlers::ConfirmRecovery(zc::openapi::RequestContext& ctx,
                                                         bp::ConfirmRecoveryRequestObject request) {
  if (!services_.user_app) return NotImplemented(ctx, "ConfirmRecovery");
  auto dbctx = createContext(ctx.Context());
  dbctx->Log().Debug("zc-ConfirmRecovery");
  putAudit(*dbctx, ctx.request);
  if (auto err = services_.user_app->ConfirmRecovery(*dbctx, request.Body.ConfirmToken, request.Body.NewPassword); err) {
    return handleError(dbctx->GetContext(), Errorf("failed confirm recovery: {}", err));
  }
  return std::make_unique<bp::ConfirmRecovery200JSONResponse>();
}

zc::openapi::Response backendV3Handlers::ReactivationConfirm(zc::openapi::RequestContext& ctx,
                                                             bp::ReactivationConfirmRequestObject request) {
  if (!services_.user_app) return NotImplemented(ctx, "ReactivationConfirm");
  auto dbctx = createContext(ctx.Context());
  dbctx->Log().Debug("zc-ReactivationConfirm");
  auto audit = putAudit(*dbctx, ctx.request);
  const auto& b = request.Body;
  auto tokens = services_.user_app->ReactivationConfirm(
      *dbctx, {.Token = b.ConfirmToken, .Password = b.Password, .IP = audit->IPAddress, .ClientID = b.ClientID});
  if (!tokens) return handleError(dbctx->GetContext(), Errorf("failed reactivetion confirm: {}", tokens.error()));
  return std::make_unique<bp::ReactivationConfirm200JSONResponse>(TokensAnswer(*tokens));
}

// ---- passwords ------------------------------------------------------------------------------------------

zc::openapi::Response backendV3Handlers::ChangePassword(zc::openapi::RequestContext& ctx,
                                                        bp::ChangePasswordRequestObject request) {
  if (!services_.user_app) return NotImplemented(ctx, "ChangePassword");
  auto dbctx = createContext(ctx.Context());
  dbctx->Log().Debug("zc-ChangePasswordHandler");
  auto user = getUserFromRequestCtx(ctx);
  // The record names the signed-in user, also when the change is refused.
  auto audit = putAudit(*dbctx, ctx.request, user.get());
  const auto& b = request.Body;
  // An absent old password matches nothing: the use case always checks it.
  auto tokens = services_.user_app->ChangePassword(*dbctx, *user,
                                                   {.OldPassword = b.OldPassword.value_or(""),
                                                    .NewPassword = b.NewPassword,
                                                    .ClientID = b.ClientId,
                                                    .IP = audit->IPAddress});
  if (!tokens) return handleError(dbctx->GetContext(), tokens.error());
  return std::make_unique<bp::ChangePassword200JSONResponse>(TokensAnswer(*tokens));
}

zc::openapi::Response backendV3Handlers::SetPasswordSocialNetwork(zc::openapi::RequestContext& ctx,
                                                                  bp::SetPasswordSocialNetworkRequestObject request) {
  if (!services_.user_app) return NotImplemented(ctx, "SetPasswordSocialNetwork");
  auto dbctx = createContext(ctx.Context());
  dbctx->Log().Debug("zc-SetPasswordSocialNetwork");
  auto user = getUserFromRequestCtx(ctx);
  auto audit = putAudit(*dbctx, ctx.request, user.get());
  auto tokens = services_.user_app->SetPasswordAfterSocialLogin(
      *dbctx, *user,
      {.NewPassword = request.Body.NewPassword, .ClientID = request.Body.ClientId, .IP = audit->IPAddress});
  if (!tokens) return handleError(dbctx->GetContext(), tokens.error());
  return std::make_unique<bp::SetPasswordSocialNetwork200JSONResponse>(TokensAnswer(*tokens));
}

// ---- phone numbers -----------------------------------------------------------------------------------

zc::openapi::Response backendV3Handlers::ChangeUserPhoneNumber(zc::openapi::RequestContext& ctx,
                                                               bp::ChangeUserPhoneNumberRequestObject request) {
  if (!services_.user_app) return NotImplemented(ctx, "ChangeUserPhoneNumber");
  auto dbctx = createContext(ctx.Context());
  dbctx->Log().Debug("zc-ChangeUserPhoneNumber");
  auto user = getUserFromRequestCtx(ctx);
  // The number is given (an empty one takes the user's away): a body without it names none.
  if (auto err = validate(request.Body)) return handleError(dbctx->GetContext(), err);
  auto need = services_.user_app->ChangePhoneNumber(*dbctx, *user, *request.Body.PhoneNumber);
  if (!need) return handleError(dbctx->GetContext(), Errorf("failed change user phone number; error: {}", need.error()));
  bp::NeedOTPCheckResponse out;
  out.NeedOTPCheck = *need;
  return std::make_unique<bp::ChangeUserPhoneNumber200JSONResponse>(out);
}

zc::openapi::Response backendV3Handlers::SendOTPForAddingPhoneNumber(zc::openapi::RequestContext& ctx,
                                                                     bp::SendOTPForAddingPhoneNumberRequestObject request) {
  if (!services_.user_app) return NotImplemented(ctx, "SendOTPForAddingPhoneNumber");
  auto dbctx = createContext(ctx.Context());
  dbctx->Log().Debug("zc-SendOTPForAddingPhoneNumber");
  auto need = services_.user_app->SendOTPForAddingPhoneNumber(*dbctx, request.Body.Email, request.Body.PhoneNumber);
  if (!need) return handleError(dbctx->GetContext(), need.error());
  bp::NeedOTPCheckResponse out;
  out.NeedOTPCheck = *need;
  return std::make_unique<bp::SendOTPForAddingPhoneNumber200JSONResponse>(out);
}

zc::openapi::Response backendV3Handlers::VerifyPhoneNumber(zc::openapi::RequestContext& ctx,
                                                           bp::VerifyPhoneNumberRequestObject request) {
  if (!services_.user_app) return NotImplemented(ctx, "VerifyPhoneNumber");
  auto dbctx = createContext(ctx.Context());
  dbctx->Log().Debug("zc-VerifyPhoneNumber");
  auto user = getUserFromRequestCtx(ctx);
  if (auto err = services_.user_app->VerifyPhoneNumber(*dbctx, *user, request.Body.Otp); err) {
    return handleError(dbctx->GetContext(), err);
  }
  return std::make_unique<bp::VerifyPhoneNumber200Response>();
}

zc::openapi::Response backendV3Handlers::VerifyOTPAndAddPhoneNumber(zc::openapi::RequestContext& ctx,
                                                                    bp::VerifyOTPAndAddPhoneNumberRequestObject request) {
  if (!services_.user_app) return NotImplemented(ctx, "VerifyOTPAndAddPhoneNumber");
  auto dbctx = createContext(ctx.Context());
  dbctx->Log().Debug("zc-VerifyOTPAndAddPhoneNumber");
  auto audit = putAudit(*dbctx, ctx.request);
  const auto& b = request.Body;
  auto tokens = services_.user_app->VerifyOTPAndAddPhoneNumber(*dbctx, b.Email, b.Otp, b.ClientID, audit->IPAddress);
  if (!tokens) return handleError(dbctx->GetContext(), tokens.error());
  return std::make_unique<bp::VerifyOTPAndAddPhoneNumber200JSONResponse>(TokensAnswer(*tokens));
}

// ---- one-time codes ------------------------------------------------------------------------------------

zc::openapi::Response backendV3Handlers::GenerateOTPForUser(zc::openapi::RequestContext& ctx,
                                                            bp::GenerateOTPForUserRequestObject) {
  if (!services_.user_app) return NotImplemented(ctx, "GenerateOTPForUser");
  auto dbctx = createContext(ctx.Context());
  dbctx->Log().Debug("zc-GenerateOTPForUser");
  auto user = getUserFromRequestCtx(ctx);
  if (auto err = services_.user_app->GenerateOtpForUser(*dbctx, *user); err) {
    return handleError(dbctx->GetContext(), Errorf("failed generate otp for user; error: {}", err));
  }
  return std::make_unique<bp::GenerateOTPForUser200Response>();
}

zc::openapi::Response backendV3Handlers::OtpSend(zc::openapi::RequestContext& ctx, bp::OtpSendRequestObject request) {
  if (!services_.user_app) return NotImplemented(ctx, "OtpSend");
  auto dbctx = createContext(ctx.Context());
  dbctx->Log().Debug("zc-OtpSend");
  if (auto err = services_.user_app->ResendOTP(*dbctx, request.Body.Email); err) {
    return handleError(dbctx->GetContext(), err);
  }
  return std::make_unique<bp::OtpSend200Response>();
}

zc::openapi::Response backendV3Handlers::OtpVerify(zc::openapi::RequestContext& ctx, bp::OtpVerifyRequestObject request) {
  if (!services_.user_app) return NotImplemented(ctx, "OtpVerify");
  auto dbctx = createContext(ctx.Context());
  dbctx->Log().Debug("zc-OtpVerify");
  auto audit = putAudit(*dbctx, ctx.request);
  const auto& b = request.Body;
  auto tokens = services_.user_app->VerifyOTP(*dbctx, b.Email, b.Otp, b.ClientID, audit->IPAddress);
  if (!tokens) return handleError(dbctx->GetContext(), Errorf("failed vefiry otp for user {}: {}", b.Email, tokens.error()));
  return std::make_unique<bp::OtpVerify200JSONResponse>(TokensAnswer(*tokens));
}

// ---- TOTP -------------------------------------------------------------------------------------------------

zc::openapi::Response backendV3Handlers::TotpLoginVerify(zc::openapi::RequestContext& ctx,
                                                         bp::TotpLoginVerifyRequestObject request) {
  if (!services_.user_app) return NotImplemented(ctx, "TotpLoginVerify");
  auto dbctx = createContext(ctx.Context());
  dbctx->Log().Debug("zc-TotpLoginVerify");
  auto audit = putAudit(*dbctx, ctx.request);
  const auto& b = request.Body;
  auto tokens = services_.user_app->LoginVerifyTotp(*dbctx, {.TOTP = b.Totp,
                                                             .ClientID = b.ClientID,
                                                             .ClientType = LoginClientType(b.ClientType, b.ClientID),
                                                             .Email = b.Email,
                                                             .IP = audit->IPAddress});
  if (!tokens) return handleError(dbctx->GetContext(), Errorf("failed login verify totp; error: {}", tokens.error()));
  return std::make_unique<bp::TotpLoginVerify200JSONResponse>(TokensAnswer(*tokens));
}

zc::openapi::Response backendV3Handlers::TotpCreate(zc::openapi::RequestContext& ctx, bp::TotpCreateRequestObject) {
  if (!services_.user_app) return NotImplemented(ctx, "TotpCreate");
  auto dbctx = createContext(ctx.Context());
  dbctx->Log().Debug("zc-TotpCreate");
  auto user = getUserFromRequestCtx(ctx);
  auto qr = services_.user_app->CreateTotp(*dbctx, *user);
  if (!qr) return handleError(dbctx->GetContext(), qr.error());
  bp::TotpQRCode out;
  out.QrCode = std::move(*qr);
  return std::make_unique<bp::TotpCreate200JSONResponse>(std::move(out));
}

zc::openapi::Response backendV3Handlers::TotpCreateVerify(zc::openapi::RequestContext& ctx,
                                                          bp::TotpCreateVerifyRequestObject request) {
  if (!services_.user_app) return NotImplemented(ctx, "TotpCreateVerify");
  auto dbctx = createContext(ctx.Context());
  dbctx->Log().Debug("zc-TotpCreateVerify");
  auto user = getUserFromRequestCtx(ctx);
  if (auto err = services_.user_app->CreateVerifyTotp(*dbctx, {.TOTP = request.Body.Totp, .UserID = user->ID}); err) {
    return handleError(dbctx->GetContext(), err);
  }
  return std::make_unique<bp::TotpCreateVerify200Response>();
}

zc::openapi::Response backendV3Handlers::TotpDeleteVerify(zc::openapi::RequestContext& ctx,
                                                          bp::TotpDeleteVerifyRequestObject request) {
  if (!services_.user_app) return NotImplemented(ctx, "TotpDeleteVerify");
  auto dbctx = createContext(ctx.Context());
  dbctx->Log().Debug("zc-TotpDeleteVerify");
  auto user = getUserFromRequestCtx(ctx);
  if (auto err = services_.user_app->DeleteVerifyTotp(*dbctx, {.TOTP = request.Body.Totp, .UserID = user->ID}); err) {
    return handleError(dbctx->GetContext(), err);
  }
  return std::make_unique<bp::TotpDeleteVerify200Response>();
}

zc::openapi::Response backendV3Handlers::TotpRenewReservedCodes(zc::openapi::RequestContext& ctx,
                                                                bp::TotpRenewReservedCodesRequestObject) {
  if (!services_.user_app) return NotImplemented(ctx, "TotpRenewReservedCodes");
  auto dbctx = createContext(ctx.Context());
  dbctx->Log().Debug("zc-TotpRenewReservedCodes");
  auto user = getUserFromRequestCtx(ctx);
  if (auto err = services_.user_app->RenewTotpReservedCodes(*dbctx, user->ID); err) {
    return handleError(dbctx->GetContext(), err);
  }
  return std::make_unique<bp::TotpRenewReservedCodes200Response>();
}

zc::openapi::Response backendV3Handlers::TotpGetReservedCodes(zc::openapi::RequestContext& ctx,
                                                              bp::TotpGetReservedCodesRequestObject) {
  if (!services_.user_app) return NotImplemented(ctx, "TotpGetReservedCodes");
  auto dbctx = createContext(ctx.Context());
  dbctx->Log().Debug("zc-TotpGetReservedCodes");
  auto user = getUserFromRequestCtx(ctx);
  auto codes = services_.user_app->GetTotpReservedCodes(*dbctx, user->ID);
  if (!codes) return handleError(dbctx->GetContext(), codes.error());
  std::vector<std::string> out;
  out.reserve(codes->size());
  for (auto& c : *codes) out.push_back(std::move(c.Code));
  return std::make_unique<bp::TotpGetReservedCodes200JSONResponse>(std::move(out));
}

zc::openapi::Response backendV3Handlers::TotpGetReservedCodesPDF(zc::openapi::RequestContext& ctx,
                                                                 bp::TotpGetReservedCodesPDFRequestObject) {
  if (!services_.user_app) return NotImplemented(ctx, "TotpGetReservedCodesPDF");
  auto dbctx = createContext(ctx.Context());
  dbctx->Log().Debug("zc-TotpGetReservedCodesPDF");
  auto user = getUserFromRequestCtx(ctx);
  auto pdf = services_.user_app->GetTotpReservedCodesPDF(*dbctx, user->ID);
  if (!pdf) return handleError(dbctx->GetContext(), pdf.error());
  auto resp = std::make_unique<bp::TotpGetReservedCodesPDF200ApplicationpdfResponse>();
  resp->ContentLength = static_cast<int64_t>(pdf->size());
  resp->Body.data = std::move(*pdf);
  return resp;
}

// ---- own settings -------------------------------------------------------------------------------------

zc::openapi::Response backendV3Handlers::UpdateUserSelfSettings(zc::openapi::RequestContext& ctx,
                                                                bp::UpdateUserSelfSettingsRequestObject request) {
  if (!services_.user_app) return NotImplemented(ctx, "UpdateUserSelfSettings");
  auto dbctx = createContext(ctx.Context());
  dbctx->Log().Debug("zc-UpdateUserSelfSettings");
  auto user = getUserFromRequestCtx(ctx);
  auto audit = putAudit(*dbctx, ctx.request, user.get());
  const auto& b = request.Body;
  // A locale or zone longer than the user record holds is refused before anything is stored.
  if (auto err = validate(b); err) return handleError(dbctx->GetContext(), err);
  model::UserSelfUpdateParams p;
  p.IP = audit->IPAddress;
  if (b.TwoFactorAuth) {
    p.TwoFactorAuth = model::UpdateSelfUpdatePTwoFactorAuth{.Otp = b.TwoFactorAuth->Otp,
                                                            .TwoFactorAuthState = b.TwoFactorAuth->TwoFactorAuthState};
  }
  if (b.NotifySettings) {
    model::UserNotifySettings n;
    n.NeedNotify = b.NotifySettings->NeedNotify;
    n.NotifyBeforeDays = b.NotifySettings->NotifyBefore;
    p.UserNotify = n;
  }
  p.Timezone = b.Timezone;
  p.Locale = b.Locale;
  p.InactiveLogoutTTLMin = b.InactiveLogoutTTLMin;
  if (auto err = services_.user_app->UpdateUserSelfSettings(*dbctx, p, *user); err) {
    return handleError(dbctx->GetContext(), Errorf("failed update user self params; error: {}", err));
  }
  return std::make_unique<bp::UpdateUserSelfSettings200JSONResponse>();
}

}  // namespace zc::v3
