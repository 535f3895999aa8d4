/*
 * Answers questions about a user's sessions, checks the session limit and mails the token that
 * confirms closing them. Listing and existence checks go straight to the store, while the limit
 * and the token combine the token service with the group and mail services.
 */
#include "cloud/service/session/service.h"

#include "cloud/appservices/user/ports.h"
#include "cloud/services/auth/service.h"
#include "cloud/store/postgres/store.h"

namespace zc::service::session {

namespace {
constexpr std::string_view kWeb = "web";
}

Service::Service(std::shared_ptr<services::auth::Service> tokens, std::shared_ptr<appservices::user::UsersGroups> groups,
                 std::shared_ptr<appservices::user::EmailService> email, std::shared_ptr<store::Store> store)
    : tokens_(std::move(tokens)), groups_(std::move(groups)), email_(std::move(email)), store_(std::move(store)) {}

Result<bool> Service::IsExistSessionsForUser(model::DBContext& ctx, int64_t userID) {
  return store_->IsExistSessionsForUser(ctx, userID);
}

Result<model::UserSessionsPage> Service::ListSessionsByUser(model::DBContext& ctx, const model::User& user,
                                                            const util::ListPageParams& page) {
  return store_->ListSessionsByUser(ctx, user, page);
}

// The lock comes before the listing so that parallel sign-ins of one user are counted one after
// another. Without it, with a limit of 5 and 4 active sessions, two sign-ins could both count 4
// and both pass.
Error Service::CheckSessionsLimit(model::DBContext& ctx, const model::User& user) {
  if (Error err = tokens_->LockUserSessions(ctx, user.ID)) return Errorf("failed list user sessions: {}", err);
  auto sessions = tokens_->ListActiveSessionsByUser(ctx, user);
  if (!sessions) return Errorf("failed list user sessions: {}", sessions.error());
  // The limit is handed over as a callable, so the group lookup runs only if the check calls it.
  return services::auth::CheckSessionsLimit(*sessions, user, kWeb, [&] {
    return groups_->GetUserSessionCountLimit(ctx, user.ID, std::string(kWeb));
  });
}

Error Service::CreateAndSendUserSessionsClosingToken(model::DBContext& ctx, const model::User& user) {
  auto token = tokens_->CreateUserSessionsClosingToken(ctx, user.Email, user.Locale);
  if (!token) return Errorf("feiled create user sessions closing token with err: {}", token.error());
  // The token must exist before the mail, which carries it; the recipient is the address returned
  // with the token, not the one in the user record.
  if (auto err = email_->SendUserSessionsClosingConfirm(ctx, token->Email, token->Token, user.Locale)) {
    return Errorf("failed publish sessions closing confirm with err: {}", err);
  }
  return {};
}

}  // namespace zc::service::session
