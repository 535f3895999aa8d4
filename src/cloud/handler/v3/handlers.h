// API version 3 of the back end: the handler record that serves every operation of the generated
// frame (cloud/handler/v3/boilerplate, made from api/v3/openapi.yaml) and its three security
// schemes.
//
// A handler method follows one pattern:
//   auto dbctx = createContext(ctx.Context());
//   dbctx->Log().Debug("zc-<OperationId>");
//   auto user = getUserFromRequestCtx(ctx);                 // AuthToken routes
//   if (auto err = validate(request.Body); err) return handleError(ctx.Context(), err);
//   ... call the services with *dbctx; an error: return handleError(ctx.Context(), err);
//   return std::make_unique<boilerplate::X200JSONResponse>(...);
// Every operation without a method here answers 501 with the standard error body.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cloud/config/config.h"
#include "cloud/handler/v3/boilerplate/api.h"
#include "cloud/handler/v3/services.h"
#include "cloud/model/appcontext/appcontext.h"
#include "cloud/model/audit.h"
#include "cloud/model/domain.h"
#include "cloud/model/user.h"
#include "cloud/util/errorsutil/httperror/httperror.h"
#include "cloud/util/validator/validator.h"
#include "common/context.h"
#include "common/error.h"
#include "common/http/router.h"
#include "common/openapi/runtime.h"

namespace zc::service::face {
// A forward declaration is enough here because convertFacesChangeset takes the struct by const
// reference, and it keeps the face service's header out of every includer of this one. Code that
// reads its fields, such as the body of that function, needs the full definition. The namespace
// must match the definition's, or a second, unrelated type is declared.
struct FaceSynchronizationStatus;
}

namespace zc::v3 {

namespace bp = zc::v3::boilerplate;

// The base path of API version 3.
inline constexpr std::string_view kBasePath = "/api/v3/zc-backend";

// Keys under which the scheme checks store what they found in the request's context.
inline constexpr std::string_view kAuthUserKey = "authUserKey";          // std::shared_ptr<model::User>
// The type noted beside a key is part of its contract. Nothing ties the key to that type at
// compile time, so the check that stores the value and the code that reads it must name the same
// type; change both sides together.
inline constexpr std::string_view kAuthClientIDKey = "authClientIDKey";  // std::string
// Holds a domain where kAuthUserKey holds a user. A route whose check stored a user has nothing
// under this key, so getDomainFromRequestCtx fails there with an exception instead of returning
// null.
inline constexpr std::string_view kDomainUserKey = "domainUserKey";      // std::shared_ptr<model::Domain>
// What the token check read ahead for the operation's handler, answered (std::shared_ptr<store::AheadRead>):
// set only for a caller admitted.
inline constexpr std::string_view kAheadReadKey = "aheadReadKey";
// The audit record a use case completes (std::shared_ptr<model::AuditMessage>) and the list of
// records (std::shared_ptr<model::AuditArray>).
inline constexpr const char* kAuditContextKey = "audit";
// Kept apart from kAuditContextKey so that a single record and a list of records can sit in one
// context without replacing each other. putAudit is for the single-record key; code that wants the
// list has to store it under this key itself.
inline constexpr const char* kAuditArrayContextKey = "auditArray";

// An HTTPError as the answer of any operation.
zc::openapi::Response ErrorResponse(std::shared_ptr<httperror::HTTPError> err);

// A VMS server's name in its face or plate-list sync status report: refused (the server's
// mistake) when longer than the status row holds, 64 characters.
Error CheckSyncServerName(std::string_view name);

// The token of the Authorization header: the value after "Bearer " (exactly that case), else the
// whole value; "empty auth header" when the header is absent or empty.
Result<std::string> getJWTFromRequest(const http::Request& r);

// The client's time zone (header "Time-Zone") and address (X-Real-Ip, else the first entry of
// X-Forwarded-For, else empty).
struct RequestMeta {
  // Kept as plain text, not as a parsed zone. Since it is a string and not an optional, a header
  // that is absent and one that is present but empty cannot be told apart by the reader of this
  // struct.
  std::string TimeZone;
  // Empty is a regular value here, meaning that neither header gave an address, so code that
  // stores or prints it must accept an empty text.
  std::string IP;
};
// X-Real-Ip wins when both address headers are present: with X-Real-Ip "a" and X-Forwarded-For "b,
// c" the address is "a"; without X-Real-Ip it is "b". The strings in the result are its own, so it
// can outlive the request.
RequestMeta getMetaFromRequest(const http::Request& r);

// The diagnostics answer: one entry per domain with one per VMS server; a server without a
// detector record gets an empty one.
std::vector<bp::DomainObjectsAmount> convertObjectsAmountMapToResp(const ObjectsAmountMap& amounts);

// The changes of one VMS server as the server reads them: faces and lists by their VMS ids, the
// full name of name and surname, the photo's download link, the version in the compact layout.
bp::FacesChangeset convertFacesChangeset(const service::face::FaceSynchronizationStatus& s);

// The caller's trace continued from a traceparent text; unchanged without one.
zc::Context ctxWithTraceParentInfo(const zc::Context& ctx, std::string_view traceparent);

// One object plays both roles of the generated frame: it runs the security checks and it answers
// the operations. The two halves meet in the request's context, where a check stores the user, the
// domain or the read made ahead and a handler picks it up through the keys above. What belongs to
// one request therefore stays out of the members. The members hold setup shared by all requests
// and have no lock, so SetValidator, SetAheadReads and any change through cfg() belong before the
// router starts serving.
class backendV3Handlers final : public bp::StrictServerInterface, public bp::AuthMiddleWares {
 public:
  // Takes its own configuration and services but no validator, so validator_ stays null until
  // SetValidator is called. InitV3handlers is the way to get a record that is ready to serve; one
  // built by hand needs that call before its first validate.
  backendV3Handlers(cloud::config::Config cfg, Services services);

  // Takes ownership and destroys the validator held before. Because validate and
  // validateByCustomTag use the pointer without a check or a lock, call this before requests
  // arrive and never with null.
  void SetValidator(std::unique_ptr<util::validator::Validation> v) { validator_ = std::move(v); }

  // The read an operation's handler makes first, when it depends on nothing but the caller's
  // claimed id and the request's own parameters: the token check sends it in the round trip of
  // the caller's user row and hands it, answered, to the handler of a caller it admits
  // (kAheadReadKey). Null when the request asks for no such read. Each is written beside its
  // handler and named, by operation, in the table of handlers.cpp.
  using AheadReadMaker = std::shared_ptr<store::AheadRead> (backendV3Handlers::*)(const http::Request& r,
                                                                                   int64_t claimedUserID) const;
  // Puts each operation of the table on the route it is mounted on (its method, and its path under
  // base in the route group of prefix); an operation of no route, or one whose route the access
  // token alone does not guard, fails.
  Error SetAheadReads(std::string_view prefix, std::string_view base);
  // GET /quota (operations.cpp): the caller's own quota row, when userID names him.
  std::shared_ptr<store::AheadRead> quotaRequestAhead(const http::Request& r, int64_t claimedUserID) const;
  // GET /me (identity_users.cpp): the reads of the caller's own profile beside his user.
  std::shared_ptr<store::AheadRead> getCurrentUserAhead(const http::Request& r, int64_t claimedUserID) const;

  // ---- security schemes ----
  void AuthTokenAuthMiddleWare(http::ResponseWriter& w, http::Request& r, const http::Handler& next) override;
  // The request is passed by non-const reference so that the check can attach what it found to the
  // request's context before it calls next. A check that refuses writes its answer to w and leaves
  // next uncalled, so the operation's handler can count on the stored value being there.
  void DomainTokenAuthMiddleWare(http::ResponseWriter& w, http::Request& r, const http::Handler& next) override;
  // A request may send its body only with a token that verifies as its scheme's kind (signature,
  // kind and times, from memory): one without is refused before its body is read.
  bool HeadCheck(std::string_view scheme, const http::Request& r) override;
  // Shares its shape with the other two checks, but it is a scheme of its own: a route guarded by
  // it does not pass through DomainTokenAuthMiddleWare. Before a handler on such a route calls
  // getDomainFromRequestCtx, confirm in this method's body what it leaves in the context.
  void DomainTokenOnlyValidateAuthMiddleWare(http::ResponseWriter& w, http::Request& r,
                                             const http::Handler& next) override;

  // ---- description operations ----
  zc::openapi::Response GetApi(zc::openapi::RequestContext& ctx, bp::GetApiRequestObject request) override;
  // The return type is the same for all operations, so the compiler does not check that an answer
  // belongs to the operation that returns it. Returning another operation's response object still
  // builds; take the response type whose name starts with this operation's id.
  zc::openapi::Response GetAbout(zc::openapi::RequestContext& ctx, bp::GetAboutRequestObject request) override;
  // The request object arrives by value, here and in the other operations, so a handler may move
  // strings and bodies out of it into a service call instead of copying them. After such a move
  // the moved fields must not be read again, for example in a later log line or audit record.
  zc::openapi::Response GetReadiness(zc::openapi::RequestContext& ctx, bp::GetReadinessRequestObject request) override;
  // The word override matters on these lines: the name and the request type must match the
  // generated interface exactly. If the operation is renamed in the API description, the build
  // fails here instead of leaving a method that no route reaches. Deleting the line and its body
  // makes the operation answer 501.
  zc::openapi::Response Settings(zc::openapi::RequestContext& ctx, bp::SettingsRequestObject request) override;

  // ---- service operations ----
  zc::openapi::Response SessionsClosingConfirm(zc::openapi::RequestContext& ctx,
                                               bp::SessionsClosingConfirmRequestObject request) override;
  // Handlers may wait on a service or the database in place, because InitV3handlers mounts the
  // routes as blocking ones. Mounted any other way, such a wait would hold up the thread that
  // serves other requests.
  zc::openapi::Response RestartSynchronization(zc::openapi::RequestContext& ctx,
                                               bp::RestartSynchronizationRequestObject request) override;
  // The answer has one entry per domain and, inside it, one per VMS server, as
  // convertObjectsAmountMapToResp builds it. A domain with three servers of which one has no
  // detector record still yields three server entries, the third one empty, so a reader can count
  // servers by counting entries.
  zc::openapi::Response GetDiagnosticsSummary(zc::openapi::RequestContext& ctx,
                                              bp::GetDiagnosticsSummaryRequestObject request) override;
  // The signature does not show which token guards an operation; that is set in the API
  // description. A handler has to use the getter that fits its scheme, getUserFromRequestCtx or
  // getDomainFromRequestCtx, since the wrong one throws and the client receives a 500.
  zc::openapi::Response SendAuditMessage(zc::openapi::RequestContext& ctx,
                                         bp::SendAuditMessageRequestObject request) override;
  // The doubled word in the request type is right: the name is the operation id, QuotaRequest,
  // followed by RequestObject. The quota row may already have been read by the token check. If
  // caller 7 asks for userID 7, quotaRequestAhead supplies that read under kAheadReadKey; if he
  // asks for userID 9 there is none, so the handler must also be able to make the read itself.
  zc::openapi::Response QuotaRequest(zc::openapi::RequestContext& ctx, bp::QuotaRequestRequestObject request) override;

  // ---- access control: policies, sharing, VMS role names, holders of roles (access.cpp) ----
  zc::openapi::Response BulkCreatePolicies(zc::openapi::RequestContext& ctx,
                                           bp::BulkCreatePoliciesRequestObject request) override;
  // A separate operation from DeletePolicy, just as BulkCreatePolicies is from CreatePolicy. A
  // rule written into one handler body does not reach its counterpart, so rules about who may
  // change a policy belong in the service, or have to be kept in both bodies.
  zc::openapi::Response BulkDeletePolicies(zc::openapi::RequestContext& ctx,
                                           bp::BulkDeletePoliciesRequestObject request) override;
  // Takes a different request type from the bulk form, so the two cannot be swapped by mistake:
  // passing one operation's request object to the other does not compile.
  zc::openapi::Response DeletePolicy(zc::openapi::RequestContext& ctx, bp::DeletePolicyRequestObject request) override;
  zc::openapi::Response RolesAndUserRoles(zc::openapi::RequestContext& ctx,
                                          bp::RolesAndUserRolesRequestObject request) override;
  // Has its counterpart in UnassignRole, which has no bulk form among these methods. A change to
  // what is recorded when roles are assigned should be weighed against the removal side as well,
  // or the two histories stop matching.
  zc::openapi::Response BulkAssignRolesForUser(zc::openapi::RequestContext& ctx,
                                               bp::BulkAssignRolesForUserRequestObject request) override;
  zc::openapi::Response UnassignRole(zc::openapi::RequestContext& ctx, bp::UnassignRoleRequestObject request) override;
  // Spelled "Id" where GetUserGroupByID has "ID". The spelling comes from the operation id in the
  // API description, and making it uniform here alone would break the override.
  zc::openapi::Response ListUniqueRoleNamesByDomainId(zc::openapi::RequestContext& ctx,
                                                      bp::ListUniqueRoleNamesByDomainIdRequestObject request) override;
  zc::openapi::Response GetVMSRoleNames(zc::openapi::RequestContext& ctx,
                                        bp::GetVMSRoleNamesRequestObject request) override;
  // Paired with ListGlobalPermissions, which is declared with the roles and defined in roles.cpp,
  // not in access.cpp. Look in both sources when the form of a permission list changes.
  zc::openapi::Response ListDomainPermissions(zc::openapi::RequestContext& ctx,
                                              bp::ListDomainPermissionsRequestObject request) override;
  zc::openapi::Response ListPolicies(zc::openapi::RequestContext& ctx, bp::ListPoliciesRequestObject request) override;
  zc::openapi::Response CreatePolicy(zc::openapi::RequestContext& ctx, bp::CreatePolicyRequestObject request) override;
  // Support policies have their own create and delete operations and request types beside those of
  // ordinary policies. Validation is called in each handler body, so a new body field has to be
  // covered in the operation whose request type carries it.
  zc::openapi::Response CreateSupportPolicy(zc::openapi::RequestContext& ctx,
                                            bp::CreateSupportPolicyRequestObject request) override;
  zc::openapi::Response DeleteSupportPolicy(zc::openapi::RequestContext& ctx,
                                            bp::DeleteSupportPolicyRequestObject request) override;
  // Three operations in this group deal with VMS roles or role names by id, this one,
  // GetVMSRoleNames and ListUniqueRoleNamesByDomainId, each with its own request type. Check which
  // operation id the client calls before changing an answer's form.
  zc::openapi::Response ListVMSRoles(zc::openapi::RequestContext& ctx, bp::ListVMSRolesRequestObject request) override;
  zc::openapi::Response ListUsersWithRolesByDomain(zc::openapi::RequestContext& ctx,
                                                   bp::ListUsersWithRolesByDomainRequestObject request) override;

  // ---- domain roles and global roles (roles.cpp) ----
  zc::openapi::Response ListDomainRoles(zc::openapi::RequestContext& ctx, bp::ListDomainRolesRequestObject request) override;
  // Domain roles and global roles have parallel but separate create, list, update and delete
  // operations in roles.cpp. No request type is shared between the two sets, so a field added to
  // one has to be added to the other in the API description too if both need it.
  zc::openapi::Response CreateDomainRole(zc::openapi::RequestContext& ctx, bp::CreateDomainRoleRequestObject request) override;
  zc::openapi::Response UpdateDomainRoles(zc::openapi::RequestContext& ctx, bp::UpdateDomainRolesRequestObject request) override;
  zc::openapi::Response DeleteDomainRole(zc::openapi::RequestContext& ctx, bp::DeleteDomainRoleRequestObject request) override;
  // Stands beside ListDomainRoles and ListGlobalRoles as a third listing with its own request
  // type. A change to one of the three leaves the other two as they are.
  zc::openapi::Response GetRoles(zc::openapi::RequestContext& ctx, bp::GetRolesRequestObject request) override;
  zc::openapi::Response ListGlobalPermissions(zc::openapi::RequestContext& ctx,
                                              bp::ListGlobalPermissionsRequestObject request) override;
  zc::openapi::Response CreateGlobalRole(zc::openapi::RequestContext& ctx, bp::CreateGlobalRoleRequestObject request) override;
  zc::openapi::Response ListGlobalRoles(zc::openapi::RequestContext& ctx, bp::ListGlobalRolesRequestObject request) override;
  zc::openapi::Response UpdateGlobalRoles(zc::openapi::RequestContext& ctx, bp::UpdateGlobalRolesRequestObject request) override;
  zc::openapi::Response DeleteGlobalRole(zc::openapi::RequestContext& ctx, bp::DeleteGlobalRoleRequestObject request) override;
  zc::openapi::Response AssignGlobalRole(zc::openapi::RequestContext& ctx, bp::AssignGlobalRoleRequestObject request) override;
  // Ranks are changed through this operation's own request type and not through that of
  // UpdateGlobalRoles. Code that keeps ranks consistent has to look at both methods, since each
  // one is reached by its own route.
  zc::openapi::Response UpdateGlobalRolesRanks(zc::openapi::RequestContext& ctx,
                                               bp::UpdateGlobalRolesRanksRequestObject request) override;

  // ---- the user and domain trees (trees.cpp) ----
  zc::openapi::Response ListUserNodeTree(zc::openapi::RequestContext& ctx, bp::ListUserNodeTreeRequestObject request) override;
  // User nodes and domain nodes are handled by parallel sets of methods in trees.cpp, with
  // separate request types for creating, moving, deleting and updating. A fault or a rule found in
  // one tree's handler is worth checking in the other's.
  zc::openapi::Response CreateUserNodeTree(zc::openapi::RequestContext& ctx,
                                           bp::CreateUserNodeTreeRequestObject request) override;
  zc::openapi::Response MoveUserNodesTree(zc::openapi::RequestContext& ctx, bp::MoveUserNodesTreeRequestObject request) override;
  zc::openapi::Response DeleteUserNodeTree(zc::openapi::RequestContext& ctx,
                                           bp::DeleteUserNodeTreeRequestObject request) override;
  zc::openapi::Response UpdateUserNodeParams(zc::openapi::RequestContext& ctx,
                                             bp::UpdateUserNodeParamsRequestObject request) override;
  zc::openapi::Response ListUserNodeParents(zc::openapi::RequestContext& ctx,
                                            bp::ListUserNodeParentsRequestObject request) override;
  // The tree reads come in pairs, based on domain permissions and based on global permissions. The
  // basis is fixed by the operation called and is not a switch in a shared request, so a client
  // that needs both views makes two calls and each handler must apply its own permission check.
  zc::openapi::Response GetUserDomainNodesBasedOnDomainPermissions(
      zc::openapi::RequestContext& ctx, bp::GetUserDomainNodesBasedOnDomainPermissionsRequestObject request) override;
  zc::openapi::Response GetUserDomainNodesBasedOnGlobalPermissions(
      zc::openapi::RequestContext& ctx, bp::GetUserDomainNodesBasedOnGlobalPermissionsRequestObject request) override;
  // The same pairing as for the user's domain nodes, here for the domain node tree. A change to
  // the form of the tree in the answer has to be made for both operations of the pair, or clients
  // see two different forms of the same data.
  zc::openapi::Response GetDomainNodeTreeBasedOnDomainPermissions(
      zc::openapi::RequestContext& ctx, bp::GetDomainNodeTreeBasedOnDomainPermissionsRequestObject request) override;
  zc::openapi::Response GetDomainNodeTreeBasedOnGlobalPermissions(
      zc::openapi::RequestContext& ctx, bp::GetDomainNodeTreeBasedOnGlobalPermissionsRequestObject request) override;
  zc::openapi::Response CreateDomainNode(zc::openapi::RequestContext& ctx, bp::CreateDomainNodeRequestObject request) override;
  // A move is an operation of its own and does not go through CreateDomainNode and
  // DeleteDomainNodeTree, so whatever those two handlers do beyond the service call, such as
  // completing an audit record, has to be done here as well.
  zc::openapi::Response MoveDomainNodesTree(zc::openapi::RequestContext& ctx,
                                            bp::MoveDomainNodesTreeRequestObject request) override;
  zc::openapi::Response DeleteDomainNodeTree(zc::openapi::RequestContext& ctx,
                                             bp::DeleteDomainNodeTreeRequestObject request) override;
  zc::openapi::Response UpdateDomainNodeParams(zc::openapi::RequestContext& ctx,
                                               bp::UpdateDomainNodeParamsRequestObject request) override;
  // The parents of a node are read by the same kind of pair. ListUserNodeParents, for the user
  // tree, has no such split, so the two trees cannot be treated as mirror images at this point.
  zc::openapi::Response GetDomainNodeParentsBasedOnDomainPermissions(
      zc::openapi::RequestContext& ctx, bp::GetDomainNodeParentsBasedOnDomainPermissionsRequestObject request) override;
  zc::openapi::Response GetDomainNodeParentsBasedOnGlobalPermissions(
      zc::openapi::RequestContext& ctx, bp::GetDomainNodeParentsBasedOnGlobalPermissionsRequestObject request) override;

  // ---- domains (domain_handlers.cpp) ----
  zc::openapi::Response GetZRPConnectAddr(zc::openapi::RequestContext& ctx, bp::GetZRPConnectAddrRequestObject request) override;
  // The domain operations from here on serve callers of different kinds in one group: some ids end
  // in ByUser, some in ByVms or ByDomain. The ending is a hint only; the scheme in the API
  // description decides whether a user or a domain waits in the context.
  zc::openapi::Response ListDomainRegions(zc::openapi::RequestContext& ctx, bp::ListDomainRegionsRequestObject request) override;
  zc::openapi::Response ListAllVideoStoragePaths(zc::openapi::RequestContext& ctx, bp::ListAllVideoStoragePathsRequestObject request) override;
  zc::openapi::Response VideoStorageFreeSpaceLeft(zc::openapi::RequestContext& ctx, bp::VideoStorageFreeSpaceLeftRequestObject request) override;
  zc::openapi::Response DomainRemoveCoords(zc::openapi::RequestContext& ctx, bp::DomainRemoveCoordsRequestObject request) override;
  // Distinct from GetOrGenerateDomainAddToken in the next group, which is defined in another
  // source file. Follow the operation id and not the likeness of the names when changing how a
  // token is answered.
  zc::openapi::Response GenerateDomainTokensByDomain(zc::openapi::RequestContext& ctx, bp::GenerateDomainTokensByDomainRequestObject request) override;
  zc::openapi::Response ListUserDomains(zc::openapi::RequestContext& ctx, bp::ListUserDomainsRequestObject request) override;
  zc::openapi::Response ConnectDomain(zc::openapi::RequestContext& ctx, bp::ConnectDomainRequestObject request) override;
  zc::openapi::Response ListDomainsWithGroups(zc::openapi::RequestContext& ctx, bp::ListDomainsWithGroupsRequestObject request) override;
  zc::openapi::Response ListDomainsVMSVersion(zc::openapi::RequestContext& ctx, bp::ListDomainsVMSVersionRequestObject request) override;
  zc::openapi::Response ListAllDomains(zc::openapi::RequestContext& ctx, bp::ListAllDomainsRequestObject request) override;
  zc::openapi::Response CreateDomainSubscriptions(zc::openapi::RequestContext& ctx, bp::CreateDomainSubscriptionsRequestObject request) override;
  zc::openapi::Response DeleteDomainSubscriptions(zc::openapi::RequestContext& ctx, bp::DeleteDomainSubscriptionsRequestObject request) override;
  // Managed domains are created by this operation and by CreateSingleNodeManagedDomain, each with
  // its own body type. A limit or default enforced in one handler does not hold for domains
  // created through the other unless the service enforces it.
  zc::openapi::Response CreateManagedDomain(zc::openapi::RequestContext& ctx, bp::CreateManagedDomainRequestObject request) override;
  zc::openapi::Response DeleteManagedDomain(zc::openapi::RequestContext& ctx, bp::DeleteManagedDomainRequestObject request) override;
  zc::openapi::Response SwitchManagedDomain(zc::openapi::RequestContext& ctx, bp::SwitchManagedDomainRequestObject request) override;
  zc::openapi::Response CreateSingleNodeManagedDomain(zc::openapi::RequestContext& ctx,
                                                      bp::CreateSingleNodeManagedDomainRequestObject request) override;
  // Corvial domains have their own create, delete and token operations beside those for managed
  // domains. Code that must run for each new domain has to be reached from all the creating
  // handlers, or placed in a service they share.
  zc::openapi::Response CreateCorvialDomain(zc::openapi::RequestContext& ctx, bp::CreateCorvialDomainRequestObject request) override;
  zc::openapi::Response DeleteCorvialDomain(zc::openapi::RequestContext& ctx, bp::DeleteCorvialDomainRequestObject request) override;
  zc::openapi::Response GenCorvialDomainToken(zc::openapi::RequestContext& ctx, bp::GenCorvialDomainTokenRequestObject request) override;
  // Written "Zrp" here and "ZRP" in GetZRPConnectAddr, because each name copies its operation id.
  // A text search for one spelling misses the other, so search without regard to case.
  zc::openapi::Response GetZrpConnections(zc::openapi::RequestContext& ctx, bp::GetZrpConnectionsRequestObject request) override;
  zc::openapi::Response GetDomain(zc::openapi::RequestContext& ctx, bp::GetDomainRequestObject request) override;
  // Deletion by a VMS and by a user are two operations with separate request types. Which stored
  // identity the handler may read depends on its scheme: a domain token leaves no user for
  // getUserFromRequestCtx to return.
  zc::openapi::Response DeleteDomainByVms(zc::openapi::RequestContext& ctx, bp::DeleteDomainByVmsRequestObject request) override;
  zc::openapi::Response DeleteDomainByUser(zc::openapi::RequestContext& ctx, bp::DeleteDomainByUserRequestObject request) override;
  // Its request goes through validateUpdateDomainParams, which adds a rule that concerns two
  // fields at once. A body with lat and no lng is refused, while one with both or with neither
  // passes that step; plain validate on the body alone would leave the pair unchecked.
  zc::openapi::Response UpdateDomainByUser(zc::openapi::RequestContext& ctx, bp::UpdateDomainByUserRequestObject request) override;
  zc::openapi::Response UpdateDomainBackupDepth(zc::openapi::RequestContext& ctx, bp::UpdateDomainBackupDepthRequestObject request) override;
  zc::openapi::Response UpdateDomainRegion(zc::openapi::RequestContext& ctx, bp::UpdateDomainRegionRequestObject request) override;
  // Has its own request type, so validateUpdateDomainParams cannot be applied to it. If the rule
  // about lat and lng is to hold for another update operation, it has to be written for that
  // operation's body.
  zc::openapi::Response UpdateDomainByVms(zc::openapi::RequestContext& ctx, bp::UpdateDomainByVmsRequestObject request) override;
  zc::openapi::Response GetWebClientDomainUrl(zc::openapi::RequestContext& ctx, bp::GetWebClientDomainUrlRequestObject request) override;
  // One of several ways to change a domain, beside UpdateDomainByUser, UpdateDomainByVms,
  // UpdateDomainRegion and UpdateDomainBackupDepth. Before making a field read-only or adding a
  // side effect to its change, check which of these bodies carry the field.
  zc::openapi::Response UpdateDomainFields(zc::openapi::RequestContext& ctx, bp::UpdateDomainFieldsRequestObject request) override;
  // ---- further domain operations (domain_operations.cpp) ----
  zc::openapi::Response GetDomainIdByField(zc::openapi::RequestContext& ctx, bp::GetDomainIdByFieldRequestObject request) override;
  // Domain operations are spread over two sources, domain_handlers.cpp for the group above and
  // domain_operations.cpp for this one. A linker error about a missing method of this class
  // usually means that its definition was left out of the source its group names.
  zc::openapi::Response ChangeDomainDataLoaderState(zc::openapi::RequestContext& ctx, bp::ChangeDomainDataLoaderStateRequestObject request) override;
  zc::openapi::Response UpdateQuotaForDomain(zc::openapi::RequestContext& ctx, bp::UpdateQuotaForDomainRequestObject request) override;
  zc::openapi::Response GetOrGenerateDomainAddToken(zc::openapi::RequestContext& ctx, bp::GetOrGenerateDomainAddTokenRequestObject request) override;
  zc::openapi::Response GetDomainPublicKey(zc::openapi::RequestContext& ctx, bp::GetDomainPublicKeyRequestObject request) override;
  zc::openapi::Response ListClusterNames(zc::openapi::RequestContext& ctx, bp::ListClusterNamesRequestObject request) override;

  // ---- logins ----
  zc::openapi::Response AzureSamlLoginRequest(zc::openapi::RequestContext& ctx,
                                              bp::AzureSamlLoginRequestRequestObject request) override;

  // ---- logins and tokens (identity_logins.cpp) ----
  zc::openapi::Response RefreshAccessToken(zc::openapi::RequestContext& ctx, bp::RefreshAccessTokenRequestObject request) override;
  // On a login route that no token check guards, nothing is stored under kAuthUserKey. Such a
  // handler must not call getUserFromRequestCtx, and it learns who the user is only from the
  // service that performs the login.
  zc::openapi::Response GenRerozDomainZNToken(zc::openapi::RequestContext& ctx, bp::GenRerozDomainZNTokenRequestObject request) override;
  zc::openapi::Response RedirectCodeFromAppleID(zc::openapi::RequestContext& ctx, bp::RedirectCodeFromAppleIDRequestObject request) override;
  zc::openapi::Response GoogleLoginMobile(zc::openapi::RequestContext& ctx, bp::GoogleLoginMobileRequestObject request) override;
  zc::openapi::Response AppleLoginIOSMobile(zc::openapi::RequestContext& ctx, bp::AppleLoginIOSMobileRequestObject request) override;
  zc::openapi::Response FBLoginMobile(zc::openapi::RequestContext& ctx, bp::FBLoginMobileRequestObject request) override;
  // Audit of a login meets the case for which putAudit lets the caller be null: the record is put
  // in place with time zone and address first, and the user is filled in by the use case once he
  // is known.
  zc::openapi::Response LoginByEmail(zc::openapi::RequestContext& ctx, bp::LoginByEmailRequestObject request) override;
  zc::openapi::Response AzureLogin(zc::openapi::RequestContext& ctx, bp::AzureLoginRequestObject request) override;
  // Easy to confuse with AzureSamlLoginRequest, declared in the group above. This operation takes
  // AzureSamlLoginRequestObject and that one AzureSamlLoginRequestRequestObject; the names differ
  // by one "Request", and the wrong one is caught by override.
  zc::openapi::Response AzureSamlLogin(zc::openapi::RequestContext& ctx, bp::AzureSamlLoginRequestObject request) override;
  zc::openapi::Response ReveDULoginRedirect(zc::openapi::RequestContext& ctx, bp::ReveDULoginRedirectRequestObject request) override;
  zc::openapi::Response ReveDULoginExistence(zc::openapi::RequestContext& ctx, bp::ReveDULoginExistenceRequestObject request) override;
  // The redirect, the existence query and the callback arrive as separate requests, and this class
  // keeps nothing per request in its members. Whatever one step must hand to the next has to
  // travel with the client or be kept by a service.
  zc::openapi::Response ReveDULoginCallback(zc::openapi::RequestContext& ctx, bp::ReveDULoginCallbackRequestObject request) override;
  zc::openapi::Response FacebookLogin(zc::openapi::RequestContext& ctx, bp::FacebookLoginRequestObject request) override;
  zc::openapi::Response GoogleLogin(zc::openapi::RequestContext& ctx, bp::GoogleLoginRequestObject request) override;
  zc::openapi::Response OktaLoginRedirect(zc::openapi::RequestContext& ctx, bp::OktaLoginRedirectRequestObject request) override;
  // As with the other callback, the handler cannot find anything from the redirect in this object.
  // Storing it in a member would mix up users who log in at the same time.
  zc::openapi::Response OktaLoginCallback(zc::openapi::RequestContext& ctx, bp::OktaLoginCallbackRequestObject request) override;
  zc::openapi::Response BrevikLogin(zc::openapi::RequestContext& ctx, bp::BrevikLoginRequestObject request) override;
  zc::openapi::Response VKLogin(zc::openapi::RequestContext& ctx, bp::VKLoginRequestObject request) override;
  zc::openapi::Response GetLoginTypes(zc::openapi::RequestContext& ctx, bp::GetLoginTypesRequestObject request) override;
  zc::openapi::Response UserLogout(zc::openapi::RequestContext& ctx, bp::UserLogoutRequestObject request) override;
  // The mobile logins are operations apart from the web ones of the same provider, here VKLogin. A
  // change to what a successful login answers has to be made in both handlers if both clients
  // should see it.
  zc::openapi::Response VKLoginMobile(zc::openapi::RequestContext& ctx, bp::VKLoginMobileRequestObject request) override;

  // ---- own account, second factor and recovery (identity_accounts.cpp) ----
  zc::openapi::Response ChangePassword(zc::openapi::RequestContext& ctx, bp::ChangePasswordRequestObject request) override;
  // Declared apart from ConfirmRecovery and ReactivationConfirm, which are confirmations of other
  // flows. None of the three takes another's request type.
  zc::openapi::Response ConfirmEmail(zc::openapi::RequestContext& ctx, bp::ConfirmEmailRequestObject request) override;
  zc::openapi::Response GenerateOTPForUser(zc::openapi::RequestContext& ctx, bp::GenerateOTPForUserRequestObject request) override;
  // OtpSend and OtpVerify have counterparts for signing up, OtpSendSignup and OtpVerifySignUp,
  // with separate request types. Limits on sending codes that are written in this handler would
  // not cover the sign-up route.
  zc::openapi::Response OtpSend(zc::openapi::RequestContext& ctx, bp::OtpSendRequestObject request) override;
  zc::openapi::Response OtpVerify(zc::openapi::RequestContext& ctx, bp::OtpVerifyRequestObject request) override;
  // Another doubled "Request": the operation id is PassRecoveryRequest and the type adds
  // RequestObject. SignUpRequest further down follows the same rule.
  zc::openapi::Response PassRecoveryRequest(zc::openapi::RequestContext& ctx, bp::PassRecoveryRequestRequestObject request) override;
  zc::openapi::Response SendOTPForAddingPhoneNumber(zc::openapi::RequestContext& ctx, bp::SendOTPForAddingPhoneNumberRequestObject request) override;
  zc::openapi::Response ChangeUserPhoneNumber(zc::openapi::RequestContext& ctx, bp::ChangeUserPhoneNumberRequestObject request) override;
  zc::openapi::Response VerifyPhoneNumber(zc::openapi::RequestContext& ctx, bp::VerifyPhoneNumberRequestObject request) override;
  zc::openapi::Response VerifyOTPAndAddPhoneNumber(zc::openapi::RequestContext& ctx, bp::VerifyOTPAndAddPhoneNumberRequestObject request) override;
  zc::openapi::Response ReactivationConfirm(zc::openapi::RequestContext& ctx, bp::ReactivationConfirmRequestObject request) override;
  zc::openapi::Response ConfirmRecovery(zc::openapi::RequestContext& ctx, bp::ConfirmRecoveryRequestObject request) override;
  zc::openapi::Response SetPasswordSocialNetwork(zc::openapi::RequestContext& ctx, bp::SetPasswordSocialNetworkRequestObject request) override;
  // Works on the caller's own account. The identity for such an operation should come from
  // getUserFromRequestCtx, which returns the user the token check admitted, and not from an id in
  // the body, which the client can choose freely.
  zc::openapi::Response UpdateUserSelfSettings(zc::openapi::RequestContext& ctx, bp::UpdateUserSelfSettingsRequestObject request) override;
  zc::openapi::Response SignUpRequest(zc::openapi::RequestContext& ctx, bp::SignUpRequestRequestObject request) override;
  zc::openapi::Response OtpSendSignup(zc::openapi::RequestContext& ctx, bp::OtpSendSignupRequestObject request) override;
  // Spelled "SignUp" while its sending counterpart has "Signup". Both follow their operation ids,
  // so correcting one here without the API description breaks the build.
  zc::openapi::Response OtpVerifySignUp(zc::openapi::RequestContext& ctx, bp::OtpVerifySignUpRequestObject request) override;
  zc::openapi::Response TotpCreate(zc::openapi::RequestContext& ctx, bp::TotpCreateRequestObject request) override;
  zc::openapi::Response TotpLoginVerify(zc::openapi::RequestContext& ctx, bp::TotpLoginVerifyRequestObject request) override;
  zc::openapi::Response TotpGetReservedCodes(zc::openapi::RequestContext& ctx, bp::TotpGetReservedCodesRequestObject request) override;
  zc::openapi::Response TotpRenewReservedCodes(zc::openapi::RequestContext& ctx, bp::TotpRenewReservedCodesRequestObject request) override;
  zc::openapi::Response TotpGetReservedCodesPDF(zc::openapi::RequestContext& ctx, bp::TotpGetReservedCodesPDFRequestObject request) override;
  // Creation of the second factor is split between TotpCreate and this operation, and the two
  // requests share no state in this object. What the first step produced must therefore be found
  // again through a service when the code is verified.
  zc::openapi::Response TotpCreateVerify(zc::openapi::RequestContext& ctx, bp::TotpCreateVerifyRequestObject request) override;
  // No method named TotpDelete is declared beside it, so unlike creation, removal has no separate
  // first step in this record.
  zc::openapi::Response TotpDeleteVerify(zc::openapi::RequestContext& ctx, bp::TotpDeleteVerifyRequestObject request) override;

  // ---- users (identity_users.cpp) ----
  zc::openapi::Response DeleteCurrentUser(zc::openapi::RequestContext& ctx, bp::DeleteCurrentUserRequestObject request) override;
  // Not the same operation as CurrentUser further down, in spite of the names. Each has its own
  // request type and answer. Where a read was made ahead for the route, it lies under
  // kAheadReadKey already answered; the key is absent when none was made, so its presence must be
  // tested.
  zc::openapi::Response GetCurrentUser(zc::openapi::RequestContext& ctx, bp::GetCurrentUserRequestObject request) override;
  // There are three ways to delete users in this group: several at once here, one in DeleteUser,
  // and the caller himself in DeleteCurrentUser. Cleanup that must follow a deletion belongs in
  // the service behind them, since the handlers do not pass through one another's routes.
  zc::openapi::Response DeleteUsers(zc::openapi::RequestContext& ctx, bp::DeleteUsersRequestObject request) override;
  zc::openapi::Response GetAllUsers(zc::openapi::RequestContext& ctx, bp::GetAllUsersRequestObject request) override;
  zc::openapi::Response CreateUser(zc::openapi::RequestContext& ctx, bp::CreateUserRequestObject request) override;
  zc::openapi::Response DeleteUser(zc::openapi::RequestContext& ctx, bp::DeleteUserRequestObject request) override;
  zc::openapi::Response CurrentUser(zc::openapi::RequestContext& ctx, bp::CurrentUserRequestObject request) override;
  zc::openapi::Response UpdateUser(zc::openapi::RequestContext& ctx, bp::UpdateUserRequestObject request) override;
  // For an upload on a guarded route HeadCheck has the most effect: a request whose token does not
  // verify is turned away before its body is read, so its bytes are not taken in just to be
  // refused. That check works from memory; the full check of the stored user still follows.
  zc::openapi::Response UploadAvatar(zc::openapi::RequestContext& ctx, bp::UploadAvatarRequestObject request) override;
  zc::openapi::Response UpdateUserBlockStatus(zc::openapi::RequestContext& ctx, bp::UpdateUserBlockStatusRequestObject request) override;
  // Changes a password under the users group, while ChangePassword belongs to the own-account
  // group and another source. Password rules have to hold for both bodies, so a changed limit must
  // be looked up in both request types.
  zc::openapi::Response ChangeUserPassword(zc::openapi::RequestContext& ctx, bp::ChangeUserPasswordRequestObject request) override;
  zc::openapi::Response SessionsDelete(zc::openapi::RequestContext& ctx, bp::SessionsDeleteRequestObject request) override;

  // ---- user groups (identity_groups.cpp) ----
  zc::openapi::Response CreateUserGroup(zc::openapi::RequestContext& ctx, bp::CreateUserGroupRequestObject request) override;
  zc::openapi::Response ListUserGroups(zc::openapi::RequestContext& ctx, bp::ListUserGroupsRequestObject request) override;
  zc::openapi::Response UpdateUserGroups(zc::openapi::RequestContext& ctx, bp::UpdateUserGroupsRequestObject request) override;
  zc::openapi::Response ListAvailableUserGroups(zc::openapi::RequestContext& ctx, bp::ListAvailableUserGroupsRequestObject request) override;
  zc::openapi::Response MoveUsersToGroup(zc::openapi::RequestContext& ctx, bp::MoveUsersToGroupRequestObject request) override;
  // Support groups have their own add and remove operations beside AddUsersToGroups and
  // DeleteUsersFromGroups. A restriction on membership written into the general handlers does not
  // apply to this route.
  zc::openapi::Response DeleteUsersFromSupportGroup(zc::openapi::RequestContext& ctx, bp::DeleteUsersFromSupportGroupRequestObject request) override;
  zc::openapi::Response AddUsersToSupportGroup(zc::openapi::RequestContext& ctx, bp::AddUsersToSupportGroupRequestObject request) override;
  zc::openapi::Response DeleteUsersFromGroups(zc::openapi::RequestContext& ctx, bp::DeleteUsersFromGroupsRequestObject request) override;
  zc::openapi::Response AddUsersToGroups(zc::openapi::RequestContext& ctx, bp::AddUsersToGroupsRequestObject request) override;
  zc::openapi::Response DeleteUserGroup(zc::openapi::RequestContext& ctx, bp::DeleteUserGroupRequestObject request) override;
  zc::openapi::Response GetUserGroupByID(zc::openapi::RequestContext& ctx, bp::GetUserGroupByIDRequestObject request) override;

  // ---- LDAP sources (identity_ldap.cpp) ----
  zc::openapi::Response DeleteLdapSource(zc::openapi::RequestContext& ctx, bp::DeleteLdapSourceRequestObject request) override;
  zc::openapi::Response GetLdapSources(zc::openapi::RequestContext& ctx, bp::GetLdapSourcesRequestObject request) override;
  zc::openapi::Response CreateLdapSource(zc::openapi::RequestContext& ctx, bp::CreateLdapSourceRequestObject request) override;
  zc::openapi::Response UpdateLdapSource(zc::openapi::RequestContext& ctx, bp::UpdateLdapSourceRequestObject request) override;
  // Separate from GetLdapGroups below, with a request type of its own. The near-identical names
  // make it easy to edit the wrong body, so check the debug line at its start, which by the
  // pattern above carries the operation id.
  zc::openapi::Response GetLdapGroupsInLdap(zc::openapi::RequestContext& ctx, bp::GetLdapGroupsInLdapRequestObject request) override;
  zc::openapi::Response DeleteLdapGroups(zc::openapi::RequestContext& ctx, bp::DeleteLdapGroupsRequestObject request) override;
  zc::openapi::Response GetLdapGroups(zc::openapi::RequestContext& ctx, bp::GetLdapGroupsRequestObject request) override;
  zc::openapi::Response CreateLdapGroups(zc::openapi::RequestContext& ctx, bp::CreateLdapGroupsRequestObject request) override;
  zc::openapi::Response GetLdapUsers(zc::openapi::RequestContext& ctx, bp::GetLdapUsersRequestObject request) override;
  zc::openapi::Response SyncLdapUsers(zc::openapi::RequestContext& ctx, bp::SyncLdapUsersRequestObject request) override;
  zc::openapi::Response UpdateLdapSourceVmsUID(zc::openapi::RequestContext& ctx, bp::UpdateLdapSourceVmsUIDRequestObject request) override;

  // ---- face lists (faces.cpp) ----
  zc::openapi::Response SyncFaceLists(zc::openapi::RequestContext& ctx, bp::SyncFaceListsRequestObject request) override;
  // The answer to a VMS server names faces and lists by the server's own ids, as
  // convertFacesChangeset gives them. Ids of the back end's rows must not be put into such an
  // answer, because the server could not match them to what it holds.
  zc::openapi::Response GetFaceDiff(zc::openapi::RequestContext& ctx, bp::GetFaceDiffRequestObject request) override;
  // The server's name in the report is bounded by CheckSyncServerName: 64 characters fit the
  // status row and 65 are refused. Running that check before the service call gives the server a
  // clear refusal instead of a failure while the row is written.
  zc::openapi::Response SaveFaceSyncStatus(zc::openapi::RequestContext& ctx,
                                           bp::SaveFaceSyncStatusRequestObject request) override;
  zc::openapi::Response GetFaceListsVMS(zc::openapi::RequestContext& ctx, bp::GetFaceListsVMSRequestObject request) override;
  zc::openapi::Response BulkDeleteFaces(zc::openapi::RequestContext& ctx, bp::BulkDeleteFacesRequestObject request) override;
  zc::openapi::Response BulkMoveFaces(zc::openapi::RequestContext& ctx, bp::BulkMoveFacesRequestObject request) override;
  zc::openapi::Response BulkDeleteFaceLists(zc::openapi::RequestContext& ctx,
                                            bp::BulkDeleteFaceListsRequestObject request) override;
  // Binding, unbinding and reading the bindings of face lists have exact parallels for plate lists
  // in plates.cpp. A change to how a list is tied to domain nodes should be compared with that
  // second set.
  zc::openapi::Response BindFaceListsToDomainNodes(zc::openapi::RequestContext& ctx,
                                                   bp::BindFaceListsToDomainNodesRequestObject request) override;
  zc::openapi::Response DeleteFaceListBindingsForDomainNodeIDs(
      zc::openapi::RequestContext& ctx, bp::DeleteFaceListBindingsForDomainNodeIDsRequestObject request) override;
  zc::openapi::Response GetFaceListBindedDomainNodeIDs(
      zc::openapi::RequestContext& ctx, bp::GetFaceListBindedDomainNodeIDsRequestObject request) override;

  // ---- backups (backups.cpp) ----
  zc::openapi::Response ListMakeDomainBackupTasks(zc::openapi::RequestContext& ctx, bp::ListMakeDomainBackupTasksRequestObject request) override;
  // Making a backup and restoring one are both represented as tasks, each with its own create,
  // list and delete operations. The create request and the later list request are independent, so
  // progress has to be read from stored tasks and not from this object.
  zc::openapi::Response CreateMakeDomainBackupTask(zc::openapi::RequestContext& ctx, bp::CreateMakeDomainBackupTaskRequestObject request) override;
  zc::openapi::Response DeleteMakeBackupTasks(zc::openapi::RequestContext& ctx, bp::DeleteMakeBackupTasksRequestObject request) override;
  zc::openapi::Response ListDomainBackups(zc::openapi::RequestContext& ctx, bp::ListDomainBackupsRequestObject request) override;
  zc::openapi::Response ListNodeBackups(zc::openapi::RequestContext& ctx, bp::ListNodeBackupsRequestObject request) override;
  // Concerns backups and not the tasks that make them, for which DeleteMakeBackupTasks exists. The
  // two take different request types, so an id of one kind is not accepted as the other by the
  // compiler, though the ids inside may look alike.
  zc::openapi::Response DeleteDomainBackup(zc::openapi::RequestContext& ctx, bp::DeleteDomainBackupRequestObject request) override;
  zc::openapi::Response UpdateDomainBackup(zc::openapi::RequestContext& ctx, bp::UpdateDomainBackupRequestObject request) override;
  zc::openapi::Response GetNodeBackupDownloadLink(zc::openapi::RequestContext& ctx, bp::GetNodeBackupDownloadLinkRequestObject request) override;
  zc::openapi::Response CreateBackupRestoreTask(zc::openapi::RequestContext& ctx, bp::CreateBackupRestoreTaskRequestObject request) override;
  zc::openapi::Response ListBackupRestoreTasks(zc::openapi::RequestContext& ctx, bp::ListBackupRestoreTasksRequestObject request) override;
  zc::openapi::Response DeleteBackupRestoreTask(zc::openapi::RequestContext& ctx, bp::DeleteBackupRestoreTaskRequestObject request) override;
  zc::openapi::Response GetBackupSchedule(zc::openapi::RequestContext& ctx, bp::GetBackupScheduleRequestObject request) override;
  // The schedule is read, updated and deleted through three operations, and this group has no
  // separate create for it. Whether an update may find no schedule yet is therefore a case the
  // handler and its service have to settle.
  zc::openapi::Response UpdateBackupSchedule(zc::openapi::RequestContext& ctx, bp::UpdateBackupScheduleRequestObject request) override;
  zc::openapi::Response DeleteBackupSchedule(zc::openapi::RequestContext& ctx, bp::DeleteBackupScheduleRequestObject request) override;

  // ---- exported media (media.cpp) ----
  zc::openapi::Response BulkDeleteMMExport(zc::openapi::RequestContext& ctx, bp::BulkDeleteMMExportRequestObject request) override;
  zc::openapi::Response UpdateMMExportFile(zc::openapi::RequestContext& ctx, bp::UpdateMMExportFileRequestObject request) override;
  zc::openapi::Response CreateMMExportFileSharedLink(zc::openapi::RequestContext& ctx, bp::CreateMMExportFileSharedLinkRequestObject request) override;
  zc::openapi::Response DeleteMMExportFileSharedLink(zc::openapi::RequestContext& ctx, bp::DeleteMMExportFileSharedLinkRequestObject request) override;
  // Downloading by a shared link and checking such a link are separate requests. The link can be
  // deleted between the two, so a positive check is no promise for the download, which has to test
  // the link again.
  zc::openapi::Response DownloadMMExportFileShared(zc::openapi::RequestContext& ctx, bp::DownloadMMExportFileSharedRequestObject request) override;
  zc::openapi::Response CheckMMExportFileShared(zc::openapi::RequestContext& ctx, bp::CheckMMExportFileSharedRequestObject request) override;
  // ---- cameras (media.cpp) ----
  zc::openapi::Response GetCameraUIDByDeviceID(zc::openapi::RequestContext& ctx, bp::GetCameraUIDByDeviceIDRequestObject request) override;

  // ---- sites, containers and the calculator's lists (sites.cpp) ----
  zc::openapi::Response ListDomainSites(zc::openapi::RequestContext& ctx, bp::ListDomainSitesRequestObject request) override;
  zc::openapi::Response CreateDomainSite(zc::openapi::RequestContext& ctx, bp::CreateDomainSiteRequestObject request) override;
  zc::openapi::Response UpdateDomainSite(zc::openapi::RequestContext& ctx, bp::UpdateDomainSiteRequestObject request) override;
  zc::openapi::Response DeleteDomainSite(zc::openapi::RequestContext& ctx, bp::DeleteDomainSiteRequestObject request) override;
  zc::openapi::Response ModifyContainerVideoDevices(zc::openapi::RequestContext& ctx, bp::ModifyContainerVideoDevicesRequestObject request) override;
  zc::openapi::Response ListDomainContainers(zc::openapi::RequestContext& ctx, bp::ListDomainContainersRequestObject request) override;
  // Takes its input from a client's file, so the rules on the body's fields cannot cover the
  // file's content. Errors in the content have to come back as errors of the service and go
  // through handleError like the rest.
  zc::openapi::Response GetVideoDevicesFromExcel(zc::openapi::RequestContext& ctx, bp::GetVideoDevicesFromExcelRequestObject request) override;
  // Setting and sending the archive password are two operations. Neither request body should be
  // written to the log in full, since the debug line needs only the operation id.
  zc::openapi::Response SetDomainContainersArchivePassword(zc::openapi::RequestContext& ctx, bp::SetDomainContainersArchivePasswordRequestObject request) override;
  zc::openapi::Response SendDomainContainersArchivePassword(zc::openapi::RequestContext& ctx, bp::SendDomainContainersArchivePasswordRequestObject request) override;
  zc::openapi::Response GetCalcDetectors(zc::openapi::RequestContext& ctx, bp::GetCalcDetectorsRequestObject request) override;
  zc::openapi::Response GetCalcResolutions(zc::openapi::RequestContext& ctx, bp::GetCalcResolutionsRequestObject request) override;
  zc::openapi::Response GetCalcGPUModels(zc::openapi::RequestContext& ctx, bp::GetCalcGPUModelsRequestObject request) override;

  // ---- push registrations and pushes (notifications.cpp) ----
  zc::openapi::Response CreateUserDevice(zc::openapi::RequestContext& ctx, bp::CreateUserDeviceRequestObject request) override;
  zc::openapi::Response DeleteUserDevice(zc::openapi::RequestContext& ctx, bp::DeleteUserDeviceRequestObject request) override;
  // The bare name is the operation id of an operation on push registrations and pushes; it does
  // not reset this object. All operations share one class, so their ids share one set of names
  // with its helpers, and a new helper must not take a name that an operation uses.
  zc::openapi::Response Clear(zc::openapi::RequestContext& ctx, bp::ClearRequestObject request) override;
  zc::openapi::Response Snooze(zc::openapi::RequestContext& ctx, bp::SnoozeRequestObject request) override;
  zc::openapi::Response NotificationEvent(zc::openapi::RequestContext& ctx, bp::NotificationEventRequestObject request) override;
  zc::openapi::Response NotificationTest(zc::openapi::RequestContext& ctx, bp::NotificationTestRequestObject request) override;
  zc::openapi::Response GetNotificationSettings(zc::openapi::RequestContext& ctx, bp::GetNotificationSettingsRequestObject request) override;
  zc::openapi::Response UnsubscribePush(zc::openapi::RequestContext& ctx, bp::UnsubscribePushRequestObject request) override;

  // ---- streaming keys (streaming.cpp) ----
  zc::openapi::Response GetStreamingInfo(zc::openapi::RequestContext& ctx, bp::GetStreamingInfoRequestObject request) override;
  zc::openapi::Response CreateStreamingInfo(zc::openapi::RequestContext& ctx, bp::CreateStreamingInfoRequestObject request) override;
  zc::openapi::Response DeleteStreamingInfo(zc::openapi::RequestContext& ctx, bp::DeleteStreamingInfoRequestObject request) override;
  // Differs from GetStreamingInfo by three letters and is an operation of its own. The request
  // types differ in the same way, which lets the compiler catch a definition written for the wrong
  // one.
  zc::openapi::Response GetStreamInfo(zc::openapi::RequestContext& ctx, bp::GetStreamInfoRequestObject request) override;
  zc::openapi::Response ChangeStreamingName(zc::openapi::RequestContext& ctx, bp::ChangeStreamingNameRequestObject request) override;
  // ---- plate lists (plates.cpp) ----
  zc::openapi::Response GetLPRListsByUser(zc::openapi::RequestContext& ctx, bp::GetLPRListsByUserRequestObject request) override;
  zc::openapi::Response CreateLPRList(zc::openapi::RequestContext& ctx, bp::CreateLPRListRequestObject request) override;
  zc::openapi::Response UpdateLPRList(zc::openapi::RequestContext& ctx, bp::UpdateLPRListRequestObject request) override;
  zc::openapi::Response DeleteLPRList(zc::openapi::RequestContext& ctx, bp::DeleteLPRListRequestObject request) override;
  zc::openapi::Response GetLPRListNumbers(zc::openapi::RequestContext& ctx, bp::GetLPRListNumbersRequestObject request) override;
  zc::openapi::Response AddNumberToLPRList(zc::openapi::RequestContext& ctx, bp::AddNumberToLPRListRequestObject request) override;
  zc::openapi::Response UpdatePlateNumber(zc::openapi::RequestContext& ctx, bp::UpdatePlateNumberRequestObject request) override;
  zc::openapi::Response DeletePlateNumber(zc::openapi::RequestContext& ctx, bp::DeletePlateNumberRequestObject request) override;
  zc::openapi::Response BulkDeletePlateNumbers(zc::openapi::RequestContext& ctx, bp::BulkDeletePlateNumbersRequestObject request) override;
  zc::openapi::Response BulkMoveLPR(zc::openapi::RequestContext& ctx, bp::BulkMoveLPRRequestObject request) override;
  // The Excel and CSV imports are two operations with separate request types, while a task is
  // queried through the single GetAddNumbersFromFileTask. Keep what both imports store in one
  // form, or that query has to tell them apart.
  zc::openapi::Response AddNumberToLPRListFromExcel(zc::openapi::RequestContext& ctx, bp::AddNumberToLPRListFromExcelRequestObject request) override;
  zc::openapi::Response AddNumberToLPRListFromCSV(zc::openapi::RequestContext& ctx, bp::AddNumberToLPRListFromCSVRequestObject request) override;
  zc::openapi::Response GetAddNumbersFromFileTask(zc::openapi::RequestContext& ctx, bp::GetAddNumbersFromFileTaskRequestObject request) override;
  zc::openapi::Response DeleteAddNumbersFromFileTask(zc::openapi::RequestContext& ctx, bp::DeleteAddNumbersFromFileTaskRequestObject request) override;
  zc::openapi::Response GetLPRListNumbersInCsvFile(zc::openapi::RequestContext& ctx, bp::GetLPRListNumbersInCsvFileRequestObject request) override;
  zc::openapi::Response BindLPRListsToDomainNodes(zc::openapi::RequestContext& ctx, bp::BindLPRListsToDomainNodesRequestObject request) override;
  // The plate-list counterpart of DeleteFaceListBindingsForDomainNodeIDs. The two are defined in
  // different sources and share no request type, so a correction here does not carry over.
  zc::openapi::Response DeleteLPRListBindingsForDomainNodeIDs(zc::openapi::RequestContext& ctx, bp::DeleteLPRListBindingsForDomainNodeIDsRequestObject request) override;
  zc::openapi::Response GetLPRListBindedDomainNodeIDs(zc::openapi::RequestContext& ctx, bp::GetLPRListBindedDomainNodeIDsRequestObject request) override;
  // Spelled "Lpr" where its neighbours have "LPR"; the operation id decides. The same spelling has
  // to be used for the request type and in the definition.
  zc::openapi::Response SyncLprLists(zc::openapi::RequestContext& ctx, bp::SyncLprListsRequestObject request) override;
  zc::openapi::Response GetLPRDiff(zc::openapi::RequestContext& ctx, bp::GetLPRDiffRequestObject request) override;
  zc::openapi::Response GetLPRListsVMS(zc::openapi::RequestContext& ctx, bp::GetLPRListsVMSRequestObject request) override;
  // Subject to the same CheckSyncServerName limit as the face report. One function serves both
  // reports, so the limit stays equal for them and is changed in one place, together with the
  // width of the status row.
  zc::openapi::Response SaveLPRSyncStatus(zc::openapi::RequestContext& ctx, bp::SaveLPRSyncStatusRequestObject request) override;
  zc::openapi::Response UploadImageToNumber(zc::openapi::RequestContext& ctx, bp::UploadImageToNumberRequestObject request) override;
  zc::openapi::Response DeleteImageFromNumber(zc::openapi::RequestContext& ctx, bp::DeleteImageFromNumberRequestObject request) override;
  // ---- video devices (devices.cpp) ----
  zc::openapi::Response GetUserVideoDevices(zc::openapi::RequestContext& ctx, bp::GetUserVideoDevicesRequestObject request) override;
  zc::openapi::Response CreateInactiveVideoDevice(zc::openapi::RequestContext& ctx, bp::CreateInactiveVideoDeviceRequestObject request) override;
  zc::openapi::Response DeleteUserVideoDevice(zc::openapi::RequestContext& ctx, bp::DeleteUserVideoDeviceRequestObject request) override;
  // The user's update and UpdateAnyFieldsForVideoDevice are separate operations over video
  // devices. A field added to one body is not accepted by the other until that operation's
  // description has it too.
  zc::openapi::Response UpdateUserFieldsForVideoDevice(zc::openapi::RequestContext& ctx, bp::UpdateUserFieldsForVideoDeviceRequestObject request) override;
  zc::openapi::Response VideoDeviceUpdateLoginPassword(zc::openapi::RequestContext& ctx, bp::VideoDeviceUpdateLoginPasswordRequestObject request) override;
  zc::openapi::Response GetVideoDeviceNTP(zc::openapi::RequestContext& ctx, bp::GetVideoDeviceNTPRequestObject request) override;
  zc::openapi::Response SetVideoDeviceNTP(zc::openapi::RequestContext& ctx, bp::SetVideoDeviceNTPRequestObject request) override;
  zc::openapi::Response GetVideoDeviceTimeZone(zc::openapi::RequestContext& ctx, bp::GetVideoDeviceTimeZoneRequestObject request) override;
  zc::openapi::Response SetVideoDeviceTimeZone(zc::openapi::RequestContext& ctx, bp::SetVideoDeviceTimeZoneRequestObject request) override;
  zc::openapi::Response RebootVideoDevice(zc::openapi::RequestContext& ctx, bp::RebootVideoDeviceRequestObject request) override;
  zc::openapi::Response UpdateVideoDeviceFirmware(zc::openapi::RequestContext& ctx, bp::UpdateVideoDeviceFirmwareRequestObject request) override;
  zc::openapi::Response GetVideoDeviceFirmwareUpdatingLog(zc::openapi::RequestContext& ctx, bp::GetVideoDeviceFirmwareUpdatingLogRequestObject request) override;
  zc::openapi::Response AuthVideoDeviceByDeviceID(zc::openapi::RequestContext& ctx, bp::AuthVideoDeviceByDeviceIDRequestObject request) override;
  zc::openapi::Response ConnectTunnelVideoDevice(zc::openapi::RequestContext& ctx, bp::ConnectTunnelVideoDeviceRequestObject request) override;
  zc::openapi::Response SetVideoDeviceFirmwareUpdatingLog(zc::openapi::RequestContext& ctx, bp::SetVideoDeviceFirmwareUpdatingLogRequestObject request) override;
  zc::openapi::Response DeleteDeviceSession(zc::openapi::RequestContext& ctx, bp::DeleteDeviceSessionRequestObject request) override;
  zc::openapi::Response BindVideoDeviceToDomain(zc::openapi::RequestContext& ctx, bp::BindVideoDeviceToDomainRequestObject request) override;
  // Stands beside BindVideoDeviceToDomain as a second way to bind. Anything that must be true of a
  // binding, whichever route created it, has to be enforced below both handlers.
  zc::openapi::Response BindDeviceToDomainGlobalScope(zc::openapi::RequestContext& ctx, bp::BindDeviceToDomainGlobalScopeRequestObject request) override;
  zc::openapi::Response DeleteBindVideoDeviceFromDomain(zc::openapi::RequestContext& ctx, bp::DeleteBindVideoDeviceFromDomainRequestObject request) override;
  // The unbinding counterpart with "Any" in its id, beside DeleteBindVideoDeviceFromDomain. When
  // the permission test of one of the two changes, decide separately about the other.
  zc::openapi::Response DeleteBindAnyVideoDeviceFromDomain(zc::openapi::RequestContext& ctx, bp::DeleteBindAnyVideoDeviceFromDomainRequestObject request) override;
  zc::openapi::Response CreatePosEventSourceForVideoDevice(zc::openapi::RequestContext& ctx, bp::CreatePosEventSourceForVideoDeviceRequestObject request) override;
  zc::openapi::Response DeletePosEventSourceForVideoDevice(zc::openapi::RequestContext& ctx, bp::DeletePosEventSourceForVideoDeviceRequestObject request) override;
  zc::openapi::Response GetAllVideoDevices(zc::openapi::RequestContext& ctx, bp::GetAllVideoDevicesRequestObject request) override;
  zc::openapi::Response DeleteAnyUnbindedVideoDevice(zc::openapi::RequestContext& ctx, bp::DeleteAnyUnbindedVideoDeviceRequestObject request) override;
  zc::openapi::Response UpdateAnyFieldsForVideoDevice(zc::openapi::RequestContext& ctx, bp::UpdateAnyFieldsForVideoDeviceRequestObject request) override;

  // 501 {"code":501,"description":"not implemented","key":"error.not.implemented"}.
  zc::openapi::Response NotImplemented(zc::openapi::RequestContext& ctx, std::string_view operation) override;

  // ---- what every operation shares ----
  // A new per-request context: the request logger (with "traceId" when the request carries a
  // valid trace), the request id.
  std::shared_ptr<appcontext::AppContext> createContext(const zc::Context& ctx) const;
  // Logs the error ("request handle error") and maps it to its answer.
  zc::openapi::Response handleError(const zc::Context& ctx, const Error& err) const;
  // For an error that is noted while the request goes on, or whose answer is written by other
  // means. handleError logs by itself, so calling this before it puts the same error into the log
  // twice.
  void logErr(const zc::Context& ctx, const Error& err) const;
  // A ValidationError "error.bad.request" with the validator's text, or nil.
  template <class T>
  Error validate(const T& rec) const {
    // Checks the rules attached to the type of rec and passes the outcome through
    // toValidationError, so the caller can return it as it is. validator_ is used without a null
    // check. The method is a template because each operation's body is a type of its own and
    // Struct needs to see that type.
    return toValidationError(validator_->Struct(rec));
  }
  // For a single value that has no struct with rules around it, such as a path or query parameter.
  // The caller supplies the rules as text, so a misspelt rule is not found when the code is
  // compiled.
  template <class V>
  Error validateByCustomTag(const V& value, std::string_view rules) const {
    // Goes through the same conversion as validate, so the client receives one kind of error
    // whether a whole body or a lone value was refused.
    return toValidationError(validator_->Var(value, rules));
  }
  // The user and domain the scheme checks stored; a request without them is an internal failure
  // (an exception, answered 500 by the request middleware).
  static std::shared_ptr<model::User> getUserFromRequestCtx(const zc::openapi::RequestContext& ctx);
  // Returns a shared pointer to the object the check stored, not a copy. A handler that alters the
  // domain alters it for all later readers of the same request's context. The exception means a
  // route wired to the wrong scheme, so handlers need not test the result for null.
  static std::shared_ptr<model::Domain> getDomainFromRequestCtx(const zc::openapi::RequestContext& ctx);

  // An empty audit record under "audit" in the request's context: the request's time zone and
  // address, and the caller when given. The use case completes and publishes it.
  std::shared_ptr<model::AuditMessage> putAudit(model::DBContext& dbctx, const http::Request& r,
                                                const model::User* caller = nullptr) const;

  // A new audit record of key with the outcome, the caller, the request's time zone and address
  // and one parameter, published at once.
  void publishOwnAudit(model::DBContext& dbctx, const http::Request& r, const model::User& user,
                       const std::string& key, const Error& err, const std::string& param,
                       const std::string& value) const;

  // The answer of a connect-address request that the limiter refused (the pause, with
  // "repeatAfterMs"); none for any other outcome.
  std::optional<zc::openapi::Response> handleGetZrpConnError(model::DBContext& dbctx, const Error& err) const;
  // The body's rules, then both or neither of lat and lng: "lat and lng must be specified".
  Error validateUpdateDomainParams(const bp::UpdateDomainByUserRequestObject& request) const;

  // Hands out a reference into this object, valid as long as the record lives. Code that may run
  // after the record is gone has to copy what it needs.
  const Services& services() const { return services_; }
  // Gives write access to the record's own configuration. InitV3handlers takes its configuration
  // by value, so a change made here is not seen by the code that passed it in, and it takes effect
  // for all requests without any lock.
  cloud::config::Config& cfg() { return cfg_; }

 private:
  // Keeps nil as nil, which lets validate and validateByCustomTag return its result directly.
  // Static because it needs nothing from the record.
  static Error toValidationError(const Error& err);
  // ahead, when given, is sent with the user's row (UsersAppService::GetUserWithClaimsReadingAhead).
  Result<std::pair<std::shared_ptr<model::User>, AccessClaims>> authUserByJWT(
      model::DBContext& ctx, const http::Request& r, const AheadReadFor& ahead = {}) const;
  // The maker of the read the request's route sends ahead; null for none.
  AheadReadMaker aheadReadOf(const http::Request& r) const;
  // Has no database context among its parameters, so it works from the request alone. Its result
  // says what the token claims, not that the domain still exists; authDomainByJWT is the step that
  // yields the stored domain.
  Result<model::ZarnexRerozClaims> getDomainClaimsFromReq(const http::Request& r) const;
  // Returns the domain itself where the claims alone are not enough. A token can outlive its
  // domain, and that case comes back as an error, so a caller that has a value has a domain that
  // was found.
  Result<std::shared_ptr<model::Domain>> authDomainByJWT(model::DBContext& ctx, const http::Request& r) const;
  // The stored domain of a token's claims: "domain.not.found.in.token" when there is none.
  Result<std::shared_ptr<model::Domain>> findTokenDomain(model::DBContext& ctx, int64_t domain_id) const;
  // Writes the refusal straight to the response, because a check has no Response object to return
  // as a handler does. The caller must return right after it and not call next, or a second answer
  // would be written to the same response.
  void refuse(http::ResponseWriter& w, const zc::Context& ctx, const Error& err) const;

  // The record's own copy, so the configuration given to the constructor need not live on. Members
  // are built in the order declared here, whatever order the constructor's list has.
  cloud::config::Config cfg_;
  // Shared by all requests and reached by other code through services(). Per-request data such as
  // the logger and the request id travels in the context made by createContext instead.
  Services services_;
  // Null until SetValidator runs. Holding it by unique_ptr also makes the record impossible to
  // copy, which suits an object whose mounted routes refer back to it and need it to stay in
  // place.
  std::unique_ptr<util::validator::Validation> validator_;
  // One row ties a mounted route to the read made for it. SetAheadReads builds the rows from
  // operation names and aheadReadOf looks for the row that fits a request, so the lookup during a
  // request needs the route alone and no operation name.
  struct AheadRoute {
    // Part of the key together with pattern, because one path can serve several operations. A GET
    // and a DELETE on the same path are different routes, and only the one in the table may send
    // the read.
    std::string method;
    // The route's full path as mounted, with the prefix and the base in front. With an empty
    // prefix and kBasePath as base, the quota route gives "/api/v3/zc-backend/quota"; mounted
    // under another base, the rows have to be built with that base or no request matches them.
    std::string pattern;
    // A pointer to a const member function, called on this record with the request and the claimed
    // id. The read goes out before the caller is admitted, so a maker may only prepare reads and
    // must not change anything. Null here means no maker, while a maker that returns null means no
    // read for this one request.
    AheadReadMaker make = nullptr;
  };
  // Filled during setup and then only read, which is why concurrent requests can search it without
  // a lock. Calling SetAheadReads while requests are served would break that.
  std::vector<AheadRoute> ahead_routes_;
};

// Builds the handler record, mounts the routes of API version 3 under base_path on the router as
// blocking routes (their handlers call services) and builds the validator. The record must
// outlive the router. "failed init validator: %w" when the validator cannot be built.
Result<std::unique_ptr<backendV3Handlers>> InitV3handlers(const http::RouteGroup& router, cloud::config::Config cfg,
                                                          Services services, std::string_view base_path);

}  // namespace zc::v3
