// The user store: the users table with its lookups, listings, updates and sweeps, and the tables
// that hang off a user (directory links, second factor, reminder settings, saved list settings).
// Statements and code: users.cpp, user_listings.cpp, user_satellites.cpp, user_updates.cpp.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "cloud/model/integrations/brevik.h"
#include "cloud/model/user.h"
#include "cloud/store/postgres/ahead.h"
#include "cloud/store/postgres/store.h"
#include "cloud/util/paging.h"

namespace zc::store {

// A user's row with the answers of a read sent ahead in its round trip (ahead.h): none when that
// read failed, which leaves it to the handler.
struct UserReadAhead {
  model::User User;
  std::optional<std::vector<pg::ResultSet>> Answers;
};

class UserPQStore : public Store {
 public:
  explicit UserPQStore(const Store& s) : Store(s) {}

  // ---- lookups and creation (users.cpp) ----------------------------------------------------------
  // Single-user reads take live users and answer ErrEntryNotFound() when there is none.

  Result<model::User> GetUserByID(model::DBContext& ctx, int64_t id);
  // The same row with ahead's statements in the same round trip (one pipeline): the user as
  // GetUserByID reads him, or its failure, and ahead's answers, unread, for a caller that admits
  // him to hand over.
  Result<UserReadAhead> GetUserByIDReadingAhead(model::DBContext& ctx, int64_t id, const AheadRead& ahead);
  Result<model::User> GetUserByEmail(model::DBContext& ctx, const std::string& email);
  Result<model::User> GetUserByLdapLoginAndSourceId(model::DBContext& ctx, const std::string& login,
                                                    int64_t sourceID);
  Result<model::User> GetUserByVk(model::DBContext& ctx, const std::string& id);
  Result<model::User> GetUserByFbID(model::DBContext& ctx, const std::string& id);
  Result<model::User> GetUserByGoogleID(model::DBContext& ctx, const std::string& id);
  Result<model::User> GetUserByApple(model::DBContext& ctx, const std::string& id);
  Result<model::User> GetUserByOktaID(model::DBContext& ctx, const std::string& id);
  Result<model::User> GetUserByReveDUID(model::DBContext& ctx, const std::string& id);
  Result<std::vector<model::User>> GetUserByIDs(model::DBContext& ctx, const std::vector<int64_t>& ids);
  // Only the columns that fields selects; the other fields stay empty.
  Result<model::User> GetUserByIDCustomResp(model::DBContext& ctx, int64_t id, const model::GetUserFields& fields);
  Result<model::User> GetUserByEmailCustomResp(model::DBContext& ctx, const std::string& email,
                                               const model::GetUserFields& fields);
  // No user and no error when nobody holds the identity.
  Result<std::optional<model::User>> GetUserByLocalUserInfo(model::DBContext& ctx, const std::string& info);
  // The user of the identity when a policy in force now (host clock) reaches the domain.
  Result<model::User> GetUserByLocalUserInfoAndDomain(model::DBContext& ctx, const std::string& info,
                                                      const model::Domain& domain);
  Result<bool> IsUserExistByEmail(model::DBContext& ctx, const std::string& email);
  Result<bool> IsPhoneNumberExist(model::DBContext& ctx, const std::string& phone);
  Result<bool> CheckIfExistUsers(model::DBContext& ctx);
  Result<bool> CheckIfExistUsersByID(model::DBContext& ctx, const std::vector<int64_t>& ids);
  Result<bool> CheckIfExistAllUsersByID(model::DBContext& ctx, const std::vector<int64_t>& ids);
  // Inserts the user (zn_password in its encrypted form) and reads back ID, IndicesLimit and
  // Timezone.
  Error InsertUser(model::DBContext& ctx, model::User& user);
  // 100 users to a statement, ids read back in input order. A failed batch is named by its
  // positions, counted from `first` (the place of users[0] in the caller's list).
  Error InsertUsers(model::DBContext& ctx, std::span<model::User> users, size_t first = 0);
  // Links users that InsertUsers wrote in the context's transaction to the group, when the group
  // is live; a link that exists is kept. An id of no user fails the foreign key.
  Error AddCreatedUsersToGroup(model::DBContext& ctx, const std::vector<int64_t>& userIDs, int64_t groupID);

  // ---- listings (user_listings.cpp) ----------------------------------------------------------------

  Result<std::vector<model::User>> GetAllActiveUsersWithFilterAndPagination(model::DBContext& ctx,
                                                                            const model::GetAllUsersParams& params);
  Result<model::UsersNodesPage> ListUsersByDomainWithRoles(model::DBContext& ctx, const model::Domain& domain,
                                                           const model::User& caller,
                                                           const util::ListPageParams& page,
                                                           const std::string& emailFilter);
  Result<std::vector<model::UserWithDomainSubscription>> GetUsersDomainSubscriptions(model::DBContext& ctx,
                                                                                      int64_t domainID);
  Result<std::vector<model::User>> ListUsersHavingUserDevicesInDomain(model::DBContext& ctx,
                                                                      const model::Domain& domain);
  Result<std::vector<model::User>> GetLdapUsersBySource(model::DBContext& ctx, int64_t sourceID);
  Result<bool> IsExistsUsersByLdapSource(model::DBContext& ctx, int64_t sourceID);
  Result<std::vector<model::User>> GetUsersByIDs(model::DBContext& ctx, const std::vector<int64_t>& ids);
  Result<std::string> GetUserEmailByID(model::DBContext& ctx, int64_t id);
  Result<std::vector<std::string>> GetUsersEmailsByIDs(model::DBContext& ctx, const std::vector<int64_t>& ids);
  // Those of the e-mails, as given, that live users hold in any letter case (a login finds its user
  // by e-mail without regard to case), the users of except left aside.
  Result<std::vector<std::string>> GetTakenEmails(model::DBContext& ctx, const std::vector<std::string>& emails,
                                                  const std::vector<int64_t>& except = {});
  Result<std::vector<model::UserNotifySettings>> GetUsersNeedNotify(model::DBContext& ctx, model::Time cutoff);

  // ---- directory links, second factor, reminders, saved settings (user_satellites.cpp) -------------

  // Directory ids compare in any letter case.
  Result<bool> IsUserExistByExternalID(model::DBContext& ctx, const std::string& externalID);
  // The link of a deleted user that still holds the directory id gives it up (its record stays).
  Error ReleaseExternalIDOfDeletedUser(model::DBContext& ctx, const std::string& externalID);
  Error CreateExternalUser(model::DBContext& ctx, const model::brevik::UserStore& link);
  Error UpdateExternalUserAll(model::DBContext& ctx, const model::brevik::UserStore& link);
  Error DeleteExternalUserByUserID(model::DBContext& ctx, int64_t userID);
  Result<model::brevik::UserStore> GetExternalUserByUserID(model::DBContext& ctx, int64_t userID);
  // One page of links of live users and the count of all links; with a user name, the one link
  // it names in any letter case (the name as written first, else the oldest).
  Result<std::pair<std::vector<model::brevik::ListUsersItem>, int64_t>> GetExternalUsers(
      model::DBContext& ctx, const model::brevik::GetParams& params);

  // The secret travels in its encrypted form.
  Error CreateUserTOTP(model::DBContext& ctx, model::UserTOTP& totp);
  // Holds the user's TOTP set-up until the caller's transaction ends: two set-ups at once would
  // each find no row to replace and each write their own.
  Error LockUserTOTP(model::DBContext& ctx, int64_t userID);
  Result<model::UserTOTP> GetUserTOTPByUser(model::DBContext& ctx, int64_t userID);
  Error ActivateTOTPByUser(model::DBContext& ctx, int64_t userID);
  Error RemoveUserTOTPByID(model::DBContext& ctx, int64_t id);
  // The codes as stored (encrypted form).
  Result<std::vector<model::UserTOTPReservedCode>> GetUserTOTPReservedCodes(model::DBContext& ctx, int64_t userID);
  // code is the readable code; every stored code of the user that opens to it is deleted.
  Result<bool> DeleteUserTOTPReservedCodeIfExists(model::DBContext& ctx, int64_t userID, const std::string& code);
  // sealedCodes in their encrypted form; an empty list fails with ErrNoValuesOrRecords().
  Error InsertUserTOTPReservedCodes(model::DBContext& ctx, int64_t userID, const std::vector<std::string>& sealedCodes);
  Error DeleteAllUserTOTPReservedCodes(model::DBContext& ctx, int64_t userID);
  // Puts every TOTP secret and reserve code that an earlier installation kept in the clear into
  // the encrypted form, in one transaction; the number of rows changed. A second run changes
  // nothing.
  Result<int64_t> SealClearTOTPSecrets(model::DBContext& ctx);

  Result<model::UserNotifySettings> GetUserNotifySettings(model::DBContext& ctx, int64_t userID);
  Error UpsertUserNotifySettings(model::DBContext& ctx, const model::UserNotifySettings& settings);
  Error UpdateLastUserNotifyTime(model::DBContext& ctx, int64_t userID, model::Time t);
  Error DeleteUserNotifySettings(model::DBContext& ctx, int64_t userID);

  Result<std::vector<model::UserPredefinedAPISetting>> GetUserPredefinedAPISettingsListByUserID(model::DBContext& ctx,
                                                                                              int64_t userID);
  Result<model::UserPredefinedAPISetting> GetUserPredefinedAPISettingUserIDAndAPI(model::DBContext& ctx,
                                                                                  int64_t userID,
                                                                                  const std::string& operationID);
  Error CreatePredefinedAPISetting(model::DBContext& ctx, const model::UserPredefinedAPISetting& setting);
  Error UpdatePredefinedAPISettingData(model::DBContext& ctx, int64_t userID, const std::string& operationID,
                                       const model::UserPreDefinedAPIData& data);

  // ---- updates, soft delete and sweeps (user_updates.cpp) ------------------------------------------

  Error UpdateUser(model::DBContext& ctx, int64_t id, const model::UserUpdateParams& params);
  Error UpdateUserLocale(model::DBContext& ctx, const model::User& user);
  Error UpdateUserName(model::DBContext& ctx, int64_t id, const std::string& name);
  Error UpdateUserLdapDN(model::DBContext& ctx, int64_t id, const std::string& dn);
  Error UpdateUserPhoneNumber(model::DBContext& ctx, int64_t id, const std::string& phone);
  Error UpdateUserBlock(model::DBContext& ctx, int64_t id, bool blocked);
  Error UpdateUserLastActivity(model::DBContext& ctx, int64_t id, model::Time t);
  Error UpdateUserZNChangeTime(model::DBContext& ctx, int64_t id, model::Time t);
  Error UpdateUserAvatarKey(model::DBContext& ctx, const std::string& key, int64_t id);
  Error BulkUpdateUsersLogoutTTL(model::DBContext& ctx, const std::vector<int64_t>& ids, int64_t ttl);
  Error UpdateUserSocialParams(model::DBContext& ctx, const model::User& user);
  Error UpdateUserByModel(model::DBContext& ctx, const model::User& user);
  // znPassword in its encrypted form.
  Error ChangePassword(model::DBContext& ctx, const model::User& user, const std::string& znPassword,
                       const std::string& passwordHash, const std::string& salt, const std::string& znPasswordHash,
                       const std::vector<std::string>& oldPasswords);
  // Replaces the login hash (and clears the salt) only while the stored hash is still oldHash, so
  // a password change made meanwhile wins. The rows changed: 0 or 1.
  Result<int64_t> UpgradePasswordHash(model::DBContext& ctx, int64_t id, const std::string& oldHash,
                                      const std::string& newHash);
  Error DeleteUser(model::DBContext& ctx, int64_t id);
  Error DeleteUsers(model::DBContext& ctx, const std::vector<int64_t>& ids);
  // Holds the rows of those of the users who are not deleted until the caller's transaction ends,
  // after any deletion of them under way has ended; how many they are.
  Result<int64_t> LockLiveUsers(model::DBContext& ctx, const std::vector<int64_t>& ids);
  Error UnmarkUserAsDeleted(model::DBContext& ctx, int64_t id);
  Result<int64_t> CheckAndSetPasswordsNeedToChange(model::DBContext& ctx, model::Time now, int days);
  // Blocks the users without activity for at least days whole days (never those without any
  // activity), ending their sessions in the same statement; how many.
  Result<int64_t> CheckAndBlockUsers(model::DBContext& ctx, model::Time now, int days);
  // The same block, answering the users it blocked as they now stand (deleted ones among them), by id.
  Result<std::vector<model::User>> BlockInactiveUsers(model::DBContext& ctx, model::Time now, int days);
};

}  // namespace zc::store
