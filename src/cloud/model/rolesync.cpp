#include "cloud/model/rolesync.h"

#include <fmt/format.h>

#include "cloud/util/zntime_json.h"
#include "common/json/codec.h"

namespace zc::model {

namespace {

std::shared_ptr<RoleSyncAudit> NewAudit(zc::json::Time t, int64_t domainID, std::string type, bool active) {
  auto a = std::make_shared<RoleSyncAudit>();
  a->Time = t;
  a->DomainID = domainID;
  a->Type = std::move(type);
  a->IsActive = active;
  return a;
}

std::string PermsText(const VMSAccessValues* v) {
  if (v == nullptr) return "<nil>";
  return fmt::format("&{{{} {} {} {} {} [{}] {} {} {} {} {}}}", v->AlertAccess, v->DefaultArchiveAccess,
                     v->DefaultCameraAccess, v->DefaultVideowallAccess, v->DefaultTelemetryPriority,
                     fmt::join(v->FeatureAccess, " "), v->MapsAccess, v->BookmarkAccess, v->DefaultMicrophoneAccess,
                     v->UserRightsSetupAccess, v->UnrestrictedAccess);
}

}  // namespace

void RoleSyncAudits::AddInactiveUserAudit(zc::json::Time t, int64_t domainID, int64_t userID) {
  auto a = NewAudit(t, domainID, "user", false);
  a->UserID = userID;
  push_back(std::move(a));
}

void RoleSyncAudits::AddInactiveUserRoleAudit(zc::json::Time t, int64_t domainID, int64_t userID,
                                              const domainroles::VMSRoleName& role) {
  auto a = NewAudit(t, domainID, "user_role", false);
  a->UserID = userID;
  a->RoleID = role.ID;
  push_back(std::move(a));
}

void RoleSyncAudits::AddActiveUserAudit(zc::json::Time t, int64_t domainID, const User& user) {
  // A blocked account is kept at the VMS with its roles, switched off until it is unblocked.
  auto a = NewAudit(t, domainID, "user", !user.IsBlocked);
  a->UserID = user.ID;
  const std::string login = user.IsRerozLdapUser() ? *user.LdapLogin : user.Email;
  a->UserName = login;
  a->UserLogin = login;
  a->UserPassword = user.ZNPassword;
  a->ZNPasswordHash = user.ZNPasswordHash;
  push_back(std::move(a));
}

void RoleSyncAudits::AddActiveRoleAudit(zc::json::Time t, int64_t domainID, int64_t rerozRoleID,
                                        const domainroles::VMSRoleName& role) {
  auto a = NewAudit(t, domainID, "role", true);
  a->RoleID = role.ID;
  a->RoleName = role.Name;
  if (rerozRoleID > 0) a->RerozRoleID = rerozRoleID;
  push_back(std::move(a));
}

void RoleSyncAudits::AddActiveUserRoleAudit(zc::json::Time t, int64_t domainID, int64_t userID,
                                            const domainroles::VMSRoleName& role) {
  auto a = NewAudit(t, domainID, "user_role", true);
  a->UserID = userID;
  a->RoleID = role.ID;
  a->RoleName = role.Name;
  push_back(std::move(a));
}

std::vector<int64_t> RoleSyncAudits::GetAuditIDs() const {
  std::vector<int64_t> ids;
  ids.reserve(size());
  for (const auto& a : *this) ids.push_back(a ? a->ID : 0);
  return ids;
}

void UserRolesDiffs::AddLdapConfig(int64_t sourceID, const LdapSource& source) {
  if (!LdapSources) LdapSources.emplace();
  (*LdapSources)[sourceID] = std::make_shared<VMSLdapSource>(source);
}

std::shared_ptr<VMSLdapSource> UserRolesDiffs::GetLdapConfig(int64_t sourceID) const {
  if (!LdapSources) return nullptr;
  auto it = LdapSources->find(sourceID);
  return it == LdapSources->end() ? nullptr : it->second;
}

std::string UserRolesDiffs::String() const {
  std::string out;
  for (const auto& u : Users) {
    out += "------------users------------|";
    out += fmt::format("user: {}, email: {}, id: {}, active: {}|", u.Login, u.Email, u.ID, u.IsActive);
  }
  for (const auto& r : Roles) {
    out += "------------roles------------|";
    out += fmt::format("role: {}, id: {}, active: {}, vms perms: {}|", r.Name, r.ID, r.IsActive,
                       PermsText(r.VMSPermissions.get()));
  }
  for (const auto& ur : UserRoles) {
    out += "------------user roles------------|";
    out += fmt::format("role id: {}, user id: {}, active: {}|", ur.RoleID.value_or(0), ur.UserID, ur.IsActive);
  }
  for (const auto& ur : UserRolesDeleted) {
    out += "------------user roles deleted------------|";
    out += fmt::format("role id: {}, user id: {}, active: {}|", ur.RoleID.value_or(0), ur.UserID, ur.IsActive);
  }
  return out;
}

VMSAccessValues NewVMSAccessValuesFromDomainVMSPerms(const domainroles::DomainVMSPerms& perms) {
  VMSAccessValues v;
  const std::map<std::string_view, std::string VMSAccessValues::*> named{
      {"DefaultCameraAccess", &VMSAccessValues::DefaultCameraAccess},
      {"DefaultArchiveAccess", &VMSAccessValues::DefaultArchiveAccess},
      {"DefaultVideowallAccess", &VMSAccessValues::DefaultVideowallAccess},
      {"DefaultTelemetryPriority", &VMSAccessValues::DefaultTelemetryPriority},
      {"MapsAccess", &VMSAccessValues::MapsAccess},
      {"AlertAccess", &VMSAccessValues::AlertAccess},
      {"BookmarkAccess", &VMSAccessValues::BookmarkAccess},
      {"DefaultMicrophoneAccess", &VMSAccessValues::DefaultMicrophoneAccess},
      {"UserRightsSetupAccess", &VMSAccessValues::UserRightsSetupAccess},
      {"UnrestrictedAccess", &VMSAccessValues::UnrestrictedAccess}};
  for (const auto& [name, value] : perms) {
    std::string val = value.value_or("");
    if (name.starts_with("FeatureAccess")) {
      v.FeatureAccess.push_back(std::move(val));
      continue;
    }
    if (auto it = named.find(name); it != named.end()) v.*(it->second) = std::move(val);
  }
  return v;
}

}  // namespace zc::model

ZC_JSON_INSTANTIATE(zc::model::VMSAccessValues);
ZC_JSON_INSTANTIATE(zc::model::UserRolesDiffs);
ZC_JSON_INSTANTIATE(zc::model::Sync);
