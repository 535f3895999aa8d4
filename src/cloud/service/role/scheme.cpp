/*
 * Turns compile-time role tables into owned RoleNode values, either a whole default tree or one
 * hidden role. Both routes go through one builder, which copies permissions and numbers the
 * feature accesses, so a role's wire form is decided in a single place. The default tree is built
 * afresh on each call and no state is shared between calls. The hidden role differs only in that
 * its path and names come from the caller and are filled in after the build.
 */
#include "cloud/service/role/scheme.h"

#include <initializer_list>

#include "cloud/model/domainroles/catalogue.h"

namespace zc::service::role {

namespace dr = model::domainroles;

namespace {

// Holds only views and initializer lists, so it owns none of its text or arrays. A row must be
// consumed while the braces that made it are still alive, which is why Build copies everything
// into strings.
struct NodeRow {
  std::string_view path, name, vmsRoleName;
  std::initializer_list<std::string_view> perms;
  std::initializer_list<std::string_view> features;  // FeatureAccess1, 2, ... in order
  std::initializer_list<std::pair<std::string_view, std::string_view>> vms;
};

dr::RoleNode Build(const NodeRow& row) {
  dr::RoleNode n;
  n.Path = row.path;
  n.Name = row.name;
  n.VMSRoleName = std::string(row.vmsRoleName);
  for (auto p : row.perms) n.Permissions.insert(std::string(p));
  int i = 0;
  // The number comes from the position in the list, starting at 1: the operator's single entry
  // becomes FeatureAccess1, and the service domain role's nineteen become FeatureAccess1 to
  // FeatureAccess19. Inserting an entry in the middle therefore shifts the keys of all later ones.
  for (auto f : row.features) n.VmsPermissions["FeatureAccess" + std::to_string(++i)] = std::string(f);
  // Runs after the features, so a pair that used a FeatureAccess key would replace the numbered
  // value.
  for (const auto& [k, v] : row.vms) n.VmsPermissions[std::string(k)] = std::string(v);
  return n;
}

namespace p = dr::perm;

std::vector<dr::RoleNode> DefaultRoleNodes() {
  const NodeRow rows[] = {
      {"1", "admin", "admin",
       {p::kRename, p::kDelete, p::kShare, p::kUseMiniconf, p::kViewWebClient, p::kViewMediaFiles,
        p::kDeleteMediaFiles, p::kViewSuperVisor, p::kViewWebConfigurator, p::kViewVmsRoleNames,
        p::kManageChildDomainNodes, p::kManagePolicies, p::kViewZrpClientUpdateStatus, p::kRequestRestartZrpClient},
       {},
       {{"UnrestrictedAccess", "UNRESTRICTED_ACCESS_YES"}}},
      {"1.1", "operator", "operator", {p::kViewWebClient, p::kViewMediaFiles}, {"FEATURE_ACCESS_WEB_UI_LOGIN"}, {}},
  };
  std::vector<dr::RoleNode> out;
  // Keeps the table's order in the result, so a child row has to be placed below its parent's row.
  for (const auto& r : rows) out.push_back(Build(r));
  return out;
}

}  // namespace

RoleScheme NewRoleScheme(std::string_view) {
  RoleScheme s;
  s.RoleNodes = DefaultRoleNodes();
  return s;
}

dr::RoleNode ServiceDomainRole(const std::string& path, const std::string& name) {
  dr::RoleNode n = Build({"", "", "", {p::kViewWebClient, p::kManageNativeBl},
                          {"FEATURE_ACCESS_CHANGING_LAYOUTS", "FEATURE_ACCESS_EXPORT", "FEATURE_ACCESS_LAYOUTS_TAB",
                           "FEATURE_ACCESS_MINMAX_BUTTON_ALLOWED", "FEATURE_ACCESS_SYSTEM_JOURNAL",
                           "FEATURE_ACCESS_DOMAIN_MANAGING_OPS", "FEATURE_ACCESS_ADD_CAMERA_TO_LAYOUT_IN_MONITORING",
                           "FEATURE_ACCESS_SEARCH", "FEATURE_ACCESS_EDIT_PTZ_PRESETS", "FEATURE_ACCESS_WEB_UI_LOGIN",
                           "FEATURE_ACCESS_ALLOW_BUTTON_MENU_CAMERA", "FEATURE_ACCESS_ALLOW_SHOW_TITLES",
                           "FEATURE_ACCESS_ALLOW_DELETE_RECORDS", "FEATURE_ACCESS_ALLOW_SHOW_PRIVACY_VIDEO_IN_ARCHIVE",
                           "FEATURE_ACCESS_ALLOW_SHOW_FACES_IN_LIVE", "FEATURE_ACCESS_ALLOW_UNPROTECTED_EXPORT",
                           "FEATURE_ACCESS_CONFIDENTIAL_BOOKMARKS", "FEATURE_ACCESS_GROUP_PANEL",
                           "FEATURE_ACCESS_OBJECT_PANEL_AND_CAMERA_SEARCH_PANEL"},
                          {{"AlertAccess", "ALERT_ACCESS_FULL"},
                           {"BookmarkAccess", "BOOKMARK_ACCESS_CREATE_PROTECT_EDIT_DELETE"},
                           {"UserRightsSetupAccess", "USER_RIGHTS_SETUP_ACCESS_NO"},
                           {"DefaultCameraAccess", "CAMERA_ACCESS_FORBID"},
                           {"DefaultMicrophoneAccess", "MICROPHONE_ACCESS_FORBID"},
                           {"DefaultTelemetryPriority", "TELEMETRY_PRIORITY_NO_ACCESS"},
                           {"DefaultArchiveAccess", "ARCHIVE_ACCESS_FORBID"},
                           {"DefaultVideowallAccess", "VIDEOWALL_ACCESS_FORBID"},
                           {"MapsAccess", "MAP_ACCESS_FULL"},
                           {"UnrestrictedAccess", "UNRESTRICTED_ACCESS_NO"}}});
  // The row above leaves path and names empty; the caller's values are set here on the finished
  // node.
  n.Path = path;
  n.Name = name;
  n.VMSRoleName = name;
  n.IsHidden = true;
  return n;
}

}  // namespace zc::service::role
