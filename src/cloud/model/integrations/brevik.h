// Records of the brevik integration: the link of a user to its identity in a customer's
// provisioning directory, and the list parameters of the directory's listings.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/json/record.h"
#include "common/pg/record.h"

namespace zc::model::brevik {

// The link of a user to its directory identity; Data is the directory's own record.
struct UserStore {
  int64_t ID = 0;                         // id
  int64_t UserID = 0;                     // user_id
  std::optional<std::string> ExternalID;  // external_id
  std::vector<uint8_t> Data;              // data
};

// One link of a listing with the user's state.
struct ListUsersItem : UserStore {
  bool IsBlocked = false;                        // is_blocked
  std::optional<zc::json::Time> LastActivityTime;  // last_activity_time
};

// A listing request: StartIndex counts from 1.
struct GetParams {
  std::string FilterUserName;
  int64_t StartIndex = 0;
  int64_t Count = 0;
};

}  // namespace zc::model::brevik

template <>
struct zc::pg::Columns<zc::model::brevik::UserStore> {
  using T = zc::model::brevik::UserStore;
  static constexpr auto fields = zc::Fields(Col("id", &T::ID), Col("user_id", &T::UserID),
                                                 Col("external_id", &T::ExternalID), Col("data", &T::Data));
};

template <>
struct zc::pg::Columns<zc::model::brevik::ListUsersItem> {
  using T = zc::model::brevik::ListUsersItem;
  static constexpr auto fields =
      zc::Fields(zc::pg::Base<zc::model::brevik::UserStore>(), Col("is_blocked", &T::IsBlocked),
                      Col("last_activity_time", &T::LastActivityTime));
};
