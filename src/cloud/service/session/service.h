// The older layer's session rules that differ from the identity core's: the limit of live web
// sessions tested at password login, the mail that lets a user close all his sessions, and the
// pages of a user's sessions.
// Sessions themselves (creation, renewal, the activity check, ending them) are the identity
// core's, shared by both layers.
#pragma once

#include <memory>

#include "cloud/model/appcontext/dbcontext.h"
#include "cloud/model/user.h"
#include "common/error.h"

namespace zc::services::auth {
class Service;
}
namespace zc::util {
class ListPageParams;
}
namespace zc::store {
class Store;
}
namespace zc::appservices::user {
class UsersGroups;
class EmailService;
}  // namespace zc::appservices::user

namespace zc::service::session {

class Service {
 public:
  Service(std::shared_ptr<services::auth::Service> tokens, std::shared_ptr<appservices::user::UsersGroups> groups,
          std::shared_ptr<appservices::user::EmailService> email, std::shared_ptr<store::Store> store);

  // Whether the user has any session row, ended or not.
  Result<bool> IsExistSessionsForUser(model::DBContext& ctx, int64_t userID);

  // Counts the user's live web sessions (other client types never count) against the user's own
  // web limit, else the largest among his groups: "error.number.of.connection.user.sessions.exceeded"
  // or "error.number.of.user.sessions.in.group.exceeded" at the limit; "failed list user
  // sessions: <cause>" when the sessions cannot be read. The user's sessions are held first
  // (auth::Service::LockUserSessions): in the transaction that then writes the session, two logins
  // of one user at once are counted one after the other.
  Error CheckSessionsLimit(model::DBContext& ctx, const model::User& user);
  // One page of the user's sessions, newest first.
  Result<model::UserSessionsPage> ListSessionsByUser(model::DBContext& ctx, const model::User& user,
                                                     const util::ListPageParams& page);
  // Stores a one-hour closing token and mails its link; either failure is the answer.
  Error CreateAndSendUserSessionsClosingToken(model::DBContext& ctx, const model::User& user);

 private:
  std::shared_ptr<services::auth::Service> tokens_;
  std::shared_ptr<appservices::user::UsersGroups> groups_;
  std::shared_ptr<appservices::user::EmailService> email_;
  std::shared_ptr<store::Store> store_;
};

}  // namespace zc::service::session
