// Users for the system's services: the user list that zarnexdata's query service reads (one page
// of live users, filtered by e-mail and online state, sorted, with the names of their user groups
// and the addresses of their live sessions, read in one transaction), one user's id and time zone,
// and a deleted user made live again by the provisioning peer.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "cloud/errors/apperror.h"
#include "cloud/handler/s2s/handler.h"
#include "cloud/handler/shared/convert.h"
#include "cloud/model/user.h"
#include "cloud/services/user/service.h"
#include "cloud/store/postgres/store.h"
#include "common/json/codec.h"
#include "common/json/record.h"
#include "common/strconv/strconv.h"

namespace zc::s2s::records {

struct InternalUserInfo {
  int64_t ID = 0;                            // "id"
  std::string Email;                         // "email"
  Time LastActivityTime;                     // "lastActivityTime", the zero time when none
  std::vector<std::string> UserGroupNames;   // "userGroupNames"
  std::vector<std::string> UserSessionIPs;   // "userSessionIPs"
  bool IsOnline = false;                     // "isOnline": at least one live session
};

}  // namespace zc::s2s::records

template <>
struct zc::json::Describe<zc::model::S2sUserInfo> {
  using T = zc::model::S2sUserInfo;
  static constexpr auto fields = zc::Fields(Field("userId", &T::UserID), Field("timeZone", &T::TimeZone));
};

template <>
struct zc::json::Describe<zc::s2s::records::InternalUserInfo> {
  using T = zc::s2s::records::InternalUserInfo;
  static constexpr auto fields =
      zc::Fields(Field("id", &T::ID), Field("email", &T::Email), Field("lastActivityTime", &T::LastActivityTime),
                 Field("userGroupNames", &T::UserGroupNames), Field("userSessionIPs", &T::UserSessionIPs),
                 Field("isOnline", &T::IsOnline));
};

namespace zc::s2s {

namespace {

constexpr int64_t kUsersPageDefaultLimit = 10;

// The page asked for: a limit or offset that is absent or no number takes its default (the user
// service turns a limit of 0 into 20 and caps it at 10000).
model::GetAllUsersParams UsersPageParams(const http::Values& q) {
  model::GetAllUsersParams p;
  p.PageLimit = ParseID(q.Get("pageLimit")).value_or(kUsersPageDefaultLimit);
  p.PageOffset = ParseID(q.Get("pageOffset")).value_or(0);
  p.SortBy = std::string(q.Get("sortBy"));
  p.OrderBy = std::string(q.Get("orderBy"));
  p.SearchByEmail = std::string(q.Get("searchByEmail"));
  auto online = strconv::ParseBool(q.Get("onlineOnly"));
  p.IsOnlineOnly = online && *online;
  return p;
}

}  // namespace

zc::openapi::Response Handler::ZarnexdataGetUsers(zc::openapi::RequestContext& rc, api::ZarnexdataGetUsersRequestObject) {
  if (!d_.Users || !d_.Store) return NotImplemented(rc, "ZarnexdataGetUsers");
  auto& c = shared::ConvertContext(rc.writer, rc.request, d_.Logger);
  const auto params = UsersPageParams(rc.request.Query());
  auto ctx = c.ToAppContext();
  std::vector<records::InternalUserInfo> out;
  Error err = d_.Store->DoInTransactionMode(*ctx, [&](model::DBContext& tx) -> Error {
    auto users = d_.Users->GetAllUsers(tx, params);
    if (!users) return users.error();
    std::vector<int64_t> ids;
    ids.reserve(users->size());
    for (const auto& u : *users) ids.push_back(u.ID);
    auto groups = d_.Store->GetUserGroupNamesByUserIDs(tx, ids);
    if (!groups) return Errorf("failed to get user group names map: {}", groups.error());
    auto ips = d_.Store->GetUserSessionIPsByUserIDs(tx, ids);
    if (!ips) return Errorf("failed to get user session IPs map: {}", ips.error());
    out.reserve(users->size());
    for (const auto& u : *users) {
      records::InternalUserInfo e;
      e.ID = u.ID;
      e.Email = u.Email;
      if (u.LastActivityTime) e.LastActivityTime = *u.LastActivityTime;
      if (auto it = groups->find(u.ID); it != groups->end()) e.UserGroupNames = std::move(it->second);
      if (auto it = ips->find(u.ID); it != ips->end()) e.UserSessionIPs = std::move(it->second);
      e.IsOnline = !e.UserSessionIPs.empty();
      out.push_back(std::move(e));
    }
    return Error();
  });
  if (err) {
    c.Log().WithError(err).Error("failed get all users for internal purposes");
    c.ResponseJSONError(apperror::NewValidationError("error.bad.request", "bad request", err).Err(), true);
    return shared::Written();
  }
  c.RenderJSON(http::StatusOK, zc::json::Marshal(out));
  return shared::Written();
}

// Every failure, an unknown user among them, is a bad request.
zc::openapi::Response Handler::GetUserInfo(zc::openapi::RequestContext& rc, api::GetUserInfoRequestObject request) {
  if (!d_.Users) return NotImplemented(rc, "GetUserInfo");
  auto& c = shared::ConvertContext(rc.writer, rc.request, d_.Logger);
  auto ctx = c.ToAppContext();
  auto info = d_.Users->GetUserInfo(*ctx, request.UserId, request.Params.Params.value_or(std::vector<std::string>{}));
  if (!info) {
    c.Log().WithError(info.error()).Error("failed get user time zone");
    c.ResponseJSONError(apperror::NewValidationError("error.bad.request", "bad request", info.error()).Err(), true);
    return shared::Written();
  }
  c.RenderJSON(http::StatusOK, zc::json::Marshal(*info));
  return shared::Written();
}

// In one transaction; success answers null.
zc::openapi::Response Handler::RoderUnmarkUserDeleted(zc::openapi::RequestContext& rc,
                                                      api::RoderUnmarkUserDeletedRequestObject request) {
  if (!d_.Users || !d_.Store) return NotImplemented(rc, "RoderUnmarkUserDeleted");
  auto& c = shared::ConvertContext(rc.writer, rc.request, d_.Logger);
  auto ctx = c.ToAppContext();
  return answerNullOr(c, d_.Store->DoInTransactionMode(*ctx, [&](model::DBContext& tx) {
    return d_.Users->UnMarkUserAsDeleted(tx, request.UserId);
  }));
}

}  // namespace zc::s2s
