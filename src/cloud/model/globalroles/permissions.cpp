/*
 * Turns the global roles of a user into one flat record of client permissions and carries that
 * record in an RS256 token. The permissions of the roles are united, mapped to booleans together
 * with the settings and the demo state, and then combined with the user. PermissionTokenKeys signs
 * such a record with the private key and reads it back with the public one. Both keys are parsed
 * once, at construction, and a parse failure is kept until a method needs that key. The signed
 * tokens are shared between threads under a mutex.
 */
#include "cloud/model/globalroles/permissions.h"

#include <chrono>
#include <mutex>
#include <unordered_map>

#include "cloud/config/config.h"
#include "cloud/model/user.h"
#include "common/crypto/encryption.h"
#include "common/jwt/jwks.h"
#include "common/jwt/jwt.h"

namespace zc::model::globalroles {

// An absent list gives an empty set, and repeated names collapse into one. The first unknown name
// fails the whole conversion, so ["viewUsers", "nope"] yields an error and not a set with
// viewUsers alone.
Result<GlobalPerms> GlobalRoleParams::ConvertRawPermToPermissions() const {
  GlobalPerms out;
  if (!Permissions) return out;
  for (const auto& name : *Permissions) {
    if (!IsGlobalPerm(name)) return Fail(Errorf("unknown global permission: {}", name));
    out.insert(name);
  }
  return out;
}

// Only the UID decides; the permissions the role holds play no part.
bool IsAdmin(const GlobalRole& role) { return role.UID == kAdminRoleUID; }

// A null role and a role without a type both count as not LDAP; the checks run left to right, so
// neither is dereferenced.
bool IsLdapRole(const GlobalRole* role) { return role && role->Type && *role->Type == "ldap"; }

// Picks out the settings the records depend on, so that the functions below work without the
// configuration.
ClientPermissionSettings ClientPermissionSettings::From(const cloud::config::Config& cfg) {
  return {.Enable2FA = cfg.Auth().Enable2FA,
          .Coverage2FA = cfg.Auth().Coverage2FA,
          .DomainManualExport = cfg.App().UserPermissionDomainManualExport};
}

// Roles only add rights: one with viewUsers and another with editUsers give both, and no role can
// take a right away. With no roles, every flag that is read through has() is false.
UserPermissionResponse UserPermissionResponseFromRole(const ClientPermissionSettings& settings, bool demoProfile,
                                                      const std::vector<GlobalRole>& roles) {
  GlobalPerms u;
  for (const auto& r : roles) u.insert(r.Permissions.begin(), r.Permissions.end());
  // The set compares std::string keys without a transparent comparator, so the view must become a
  // string for the lookup.
  auto has = [&](std::string_view p) { return u.contains(std::string(p)); };
  UserPermissionResponse r;
  r.CanBindOnSite = has(perm::kCreateOnSiteDomains);
  r.CanFace = has(perm::kEditFaces);
  r.CanManageAllFace = has(perm::kManageAllFaces);
  r.CanLPR = has(perm::kEditLPR);
  r.CanManageAllLPR = has(perm::kManageAllLPR);
  // A demo profile is denied this whatever its roles say.
  r.CanChangePassword = has(perm::kChangePassword) && !demoProfile;
  r.CanUseMiniconf = has(perm::kRunMiniConfigurator);
  r.CanRunManaged = has(perm::kCreateManagedDomains);
  r.CanCreateCorvialDomain = has(perm::kCreateCorvialDomains);
  r.CanRunManagedWithNode = has(perm::kCreateManagedDomainsWithSingleNode);
  r.CanUseCamerasPage = has(perm::kManageVideoDevices);
  r.CanReports = has(perm::kViewReports);
  r.CanViewDashboards = has(perm::kViewDashboards);
  r.CanCreateDashboards = has(perm::kCreateDashboards);
  r.CanLoadDashboards = has(perm::kLoadDashboards);
  r.CanEditDashboards = has(perm::kEditDashboards);
  r.CanExportDashboards = has(perm::kExportDashboards);
  r.CanImportDashboards = has(perm::kImportDashboards);
  r.CanShareDashboards = has(perm::kShareDashboards);
  r.CanViewDashboardsInMarketplace = has(perm::kViewDashboardsInMarketplace);
  r.CanEditDashboardsInMarketplace = has(perm::kEditDashboardsInMarketplace);
  r.CanViewMonitoring = has(perm::kViewMonitoring);
  r.CanEditMonitoring = has(perm::kEditMonitoring);
  r.CanClassifier = has(perm::kViewClassifier);
  r.CanDiagnostics = has(perm::kViewDiagnostics);
  r.CanViewUsers = has(perm::kViewUsers);
  r.CanEditUsers = has(perm::kEditUsers);
  r.CanDeleteUsers = has(perm::kDeleteUsers);
  r.CanAssignGlobalRole = has(perm::kAssignGlobalRole);
  r.CanViewDomainPolices = has(perm::kViewDomainPolices);
  r.CanEditDomainPolices = has(perm::kEditDomainPolices);
  r.CanViewFullAudit = has(perm::kViewFullAudit);
  // Depends on the settings alone, so a user without roles can have it too: with Enable2FA on,
  // "perUser" and "all" give true and other coverage values give false.
  r.CanSelfManage2FA =
      settings.Enable2FA && (settings.Coverage2FA == "perUser" || settings.Coverage2FA == "all");
  r.CanViewUserRights = has(perm::kViewUserRights);
  r.CanEditDomainBackupSchedule = has(perm::kEditDomainBackupSchedule);
  r.CanDomainBackupDownload = has(perm::kDomainBackupDownload);
  r.CanDomainBackupRestore = has(perm::kDomainBackupRestore);
  r.CanEditDomainBackupUpdate = has(perm::kEditDomainBackupUpdate);
  r.CanManageGlobalRoles = has(perm::kManageGlobalRoles);
  r.CanManageDomainRoles = has(perm::kManageDoaminRoles);
  // The role's right counts only while the setting also allows manual export.
  r.CanUseManualExport = has(perm::kUseManualExport) && settings.DomainManualExport;
  r.CanManageUserGroups = has(perm::kManageUserGroups);
  r.CanManageStreaming = has(perm::kManageStreaming);
  r.CanManageLdapSources = has(perm::kManageLdapSources);
  // Stays false even when a role holds manageSupportGroup.
  r.CanManageSupportGroup = false;
  r.CanRestartDomainSync = has(perm::kRestartDomainSync);
  // No permission in the catalogue corresponds to this flag, so roles cannot turn it on here.
  r.CanEditLogoutTTL = false;
  r.CanManageAllVideoDevices = has(perm::kManageAllVideoDevices);
  r.CanManageUpdateServer = has(perm::kManageUpdateServer);
  r.CanViewRecognitionLog = has(perm::kViewRecognitionLog);
  r.CanViewUseMultiWebClient = has(perm::kUseMultiWebClient);
  return r;
}

// Builds the record from the roles first, then passes it on with the user. The call is qualified
// with model:: to reach the function of the same name in the outer namespace instead of this one.
UserPermissionResponse UserPermissionResponseFromRoleAndUser(const ClientPermissionSettings& settings,
                                                             const std::vector<GlobalRole>& roles,
                                                             const model::User& user) {
  // A null DemoProfile counts as not demo; its value is read only when valid.
  bool demo = user.DemoProfile.valid && user.DemoProfile.value;
  return *model::UserPermissionResponseFromRoleAndUser(UserPermissionResponseFromRole(settings, demo, roles), user);
}

namespace {

// The first PEM block as a PKCS #1 RSA key of the given half.
Result<jwt::PKey> ParsePKCS1(std::string_view pem, bool privateHalf) {
  auto key = privateHalf ? encryption::ParsePrivateKey(pem) : encryption::ParsePublicKey(pem);
  if (!key) return Fail(key.error());
  return key->pkey;
}

// Signatures of RSASSA-PKCS1-v1_5 are deterministic: one record always signs to the same token.
// A signature costs about a millisecond of CPU and every read of a profile asks for one, while a
// back end sees only as many different records as its roles make, so the tokens of the records
// signed last are kept (the memo is emptied when it reaches its bound).
constexpr size_t kMaxRememberedTokens = 1024;

}  // namespace

// Each half keeps its own result, so a bad private key still leaves verification usable, and the
// reverse. The mutex guards the token map; the keys are not written after construction.
struct PermissionTokenKeys::Keys {
  Keys(Result<jwt::PKey> privateHalf, Result<jwt::PKey> publicHalf)
      : priv(std::move(privateHalf)), pub(std::move(publicHalf)) {}
  Result<jwt::PKey> priv;
  Result<jwt::PKey> pub;
  std::mutex mu;
  std::unordered_map<std::string, std::string> signed_;  // payload JSON -> token
};

// Reports no parse error itself: a bad key shows up as the error of ToJWT or FromJWT.
PermissionTokenKeys::PermissionTokenKeys(std::string_view privatePEM, std::string_view publicPEM)
    : keys_(std::make_unique<Keys>(ParsePKCS1(privatePEM, true), ParsePKCS1(publicPEM, false))) {}

// Defined here because destroying the unique_ptr needs the complete Keys type.
PermissionTokenKeys::~PermissionTokenKeys() = default;

Result<std::string> PermissionTokenKeys::ToJWT(const UserPermissionResponse& record) const {
  if (!keys_->priv) return Fail(keys_->priv.error());
  // The same JSON text is the memo key and the signed payload, so records that marshal alike share
  // one token.
  std::string payload = json::Marshal(record);
  {
    // The lock is released before signing, so a slow signature does not hold up other threads. Two
    // threads may then sign the same payload, which costs time but gives the same token.
    std::lock_guard lock(keys_->mu);
    if (auto it = keys_->signed_.find(payload); it != keys_->signed_.end()) return it->second;
  }
  auto token = jwt::SignJWS(R"({"alg":"RS256","typ":"JWT"})", payload, *keys_->priv, "RS256");
  if (!token) return token;
  std::lock_guard lock(keys_->mu);
  // With 1024 tokens kept, the next one stored empties the map and becomes its only entry.
  if (keys_->signed_.size() >= kMaxRememberedTokens) keys_->signed_.clear();
  // Does nothing if another thread has stored this payload meanwhile.
  keys_->signed_.emplace(std::move(payload), *token);
  return token;
}

// Writes to out only after the signature, the JSON and the times have all passed; on an error the
// caller's record is unchanged.
Error PermissionTokenKeys::FromJWT(std::string_view token, UserPermissionResponse& out) const {
  if (!keys_->pub) return keys_->pub.error();
  jwt::KeySet keys;
  // The one key has an empty Kid, matching the header ToJWT writes, which names no key.
  keys.Add(jwt::JWK{.Kid = "", .Kty = "RSA", .Alg = "RS256", .Key = *keys_->pub});
  auto verified = jwt::VerifyJWS(token, keys, {"RS256"});
  if (!verified) return verified.error();
  UserPermissionResponse read;
  if (auto err = json::UnmarshalInto(verified->PayloadJSON, read)) return err;
  // JWT times are whole seconds since the Unix epoch, so the clock is reduced to that unit.
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  // A valid signature says nothing about age, so the time claims are checked separately.
  if (auto err = jwt::CheckTimes({.ExpiresAt = read.Claims.ExpiresAt,
                                  .IssuedAt = read.Claims.IssuedAt,
                                  .NotBefore = read.Claims.NotBefore},
                                 now)) {
    return err;
  }
  out = std::move(read);
  return {};
}

// Runs the same parse as the constructor and drops the key, so a PEM that passes here will not
// make ToJWT fail on its key. An empty Error means success.
Error CheckPKCS1PrivateKeyPEM(std::string_view pem) {
  auto k = ParsePKCS1(pem, true);
  return k ? Error() : k.error();
}

// The same check for the half that FromJWT uses.
Error CheckPKCS1PublicKeyPEM(std::string_view pem) {
  auto k = ParsePKCS1(pem, false);
  return k ? Error() : k.error();
}

}  // namespace zc::model::globalroles
