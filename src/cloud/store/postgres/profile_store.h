// The reads of a person's own profile beside the user record, in one round trip.
// Statements and code: user_satellites.cpp.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "cloud/store/postgres/ahead.h"
#include "cloud/store/postgres/store.h"

namespace zc::store {

struct UserProfileParts {
  std::vector<gr::GlobalRole> Roles;  // one entry per live group, as RolePQStore::GetUserRoles
  std::vector<model::DomainField> DomainFields;
  std::vector<model::UserPredefinedAPISetting> APISettings;
  std::optional<model::UserNotifySettings> NotifySettings;
  std::optional<model::UserTOTP> TOTP;
  model::SqlNull<int64_t> MaxInactiveLogoutTTLMin;  // the strictest limit of the live groups
};

// The same reads of the user's profile, sent ahead (ahead.h) by his token's check.
class ProfilePartsAhead final : public AheadRead {
 public:
  explicit ProfilePartsAhead(int64_t userID) : userID_(userID) {}
  void Queue(pg::Pipeline& p) const override;
  size_t Statements() const override { return 6; }
  int64_t UserID() const { return userID_; }
  // What GetUserProfileParts would have given, once answered; none before.
  std::optional<Result<UserProfileParts>> Parts() const;

 private:
  int64_t userID_;
};

class ProfilePQStore : public Store {
 public:
  explicit ProfilePQStore(const Store& s) : Store(s) {}

  // What GetUserRoles, GetDomainFields, GetUserPredefinedAPISettingsListByUserID,
  // GetUserNotifySettings, GetUserTOTPByUser and GetUserMaxInactiveLogoutTTLMin answer, sent
  // together on the context's transaction or a pooled connection, in this order. A failure of one
  // of them carries its place (pg::FailedStatementIndex: 0 for the roles ... 5 for the limit).
  Result<UserProfileParts> GetUserProfileParts(model::DBContext& ctx, int64_t userID);
};

}  // namespace zc::store
