// What a person's own profile reads beside the user, all of it in one round trip. A neighbour
// that can answer so implements Profiles beside its own port (the store's global roles do); the
// profile asks each neighbour in turn otherwise.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "cloud/model/appcontext/dbcontext.h"
#include "cloud/model/domain.h"
#include "cloud/model/globalroles/records.h"
#include "cloud/model/user.h"
#include "cloud/store/postgres/ahead.h"
#include "common/error.h"

namespace zc::appservices::user {

struct ProfileParts {
  std::vector<model::globalroles::GlobalRole> Roles;  // as GlobalRoles::GetUserRoles
  std::vector<model::DomainField> DomainFields;       // as Domains::GetDomainFields
  std::vector<model::UserPredefinedAPISetting> APISettings;
  std::optional<model::UserNotifySettings> NotifySettings;
  bool EnabledTOTP = false;
  std::optional<int64_t> MaxInactiveLogoutTTLMin;  // as UsersGroups::GetUserInactiveLogoutTTLMinLimit
};

// The failure of each read, in the order the profile reads them (roles, domain fields, saved
// list settings, reminder settings, TOTP, logout limit), wraps the cause with this text.
inline constexpr std::string_view kProfileReadFailures[] = {
    "failed get global role by user group id from store", "failed get domain fields from store",
    "failed get user predefined API settings",             "failed get user notify settings",
    "failed check user enabled totp",                      "failed get user user user group limit ttl totp"};

class Profiles {
 public:
  virtual ~Profiles() = default;
  // A failure is wrapped as the first read that failed is (kProfileReadFailures).
  virtual Result<ProfileParts> GetProfileParts(model::DBContext& ctx, int64_t userID) = 0;
  // The same reads, to be sent ahead in the round trip of the user's row (store::AheadRead).
  virtual std::shared_ptr<store::AheadRead> ProfilePartsAhead(int64_t userID) = 0;
  // What GetProfileParts gives, from the answers of a read that ProfilePartsAhead made for the
  // user; none when ahead is not one, or holds no answers.
  virtual std::optional<Result<ProfileParts>> ProfilePartsReadAhead(const store::AheadRead& ahead, int64_t userID) = 0;
};

}  // namespace zc::appservices::user
