// What the token endpoint's refresh grant reads before it rotates a session: the user behind the
// refresh token and the client it was issued to, in one round trip. Statements and code:
// tokens.cpp.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "cloud/model/auth/oauth.h"
#include "cloud/store/postgres/store.h"

namespace zc::store {

struct UserAndOAuthClient {
  model::User User;
  std::optional<model::auth::OAuthClient> Client;  // none: no client is registered under the id
};

class OAuthPQStore : public Store {
 public:
  explicit OAuthPQStore(const Store& s) : Store(s) {}

  // The live user as GetUserByID reads it (ErrEntryNotFound() when there is none) and the client
  // as GetOAuthClientByClientID reads it, sent together on the context's transaction or a pooled
  // connection; meanwhile, when given, runs once while they travel (pg::Meanwhile). An id no
  // registration gives (model::auth::RegistrableOAuthClientID) names no client.
  Result<UserAndOAuthClient> GetUserAndOAuthClient(model::DBContext& ctx, int64_t userID, const std::string& clientID,
                                                   const pg::Meanwhile& meanwhile = {});
};

}  // namespace zc::store
