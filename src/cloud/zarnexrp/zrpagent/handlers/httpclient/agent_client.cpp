/*
 * Carries out management calls on a site's agent over HTTP, through the tunnel server whose
 * address the connection holds. Nearly every method takes one path: Params fills in the request id
 * and connection key, getRerozClient finds or makes the generated client for the address, and Exec
 * runs the call under a time limit, judges the status and wraps a failure. The method then checks
 * the decoded answer and converts it to model types. The generated clients share one HTTP client
 * and are kept in a map guarded by mu_. CreateNewConn stands apart and posts its request directly.
 */
#include "cloud/zarnexrp/zrpagent/handlers/httpclient/agent_client.h"

#include <algorithm>
#include <mutex>

#include "cloud/util/contextutil.h"
#include "cloud/zarnexrp/zrpagent/handlers/boilerplate/api_client.h"
#include "common/http/admission.h"
#include "common/httpclient/client.h"
#include "common/json/repair.h"
#include "common/strings.h"
#include "common/tracing/middleware.h"

namespace zc::zrpagent::httpclient {

namespace bp = zc::zrpagent::boilerplate;
namespace hc = zc::httpclient;

// Made on first use and never destroyed, so code that still runs while the process exits can refer
// to it. Exec attaches it to failures that say the site was out of reach, as opposed to a refusal.
const Error& ErrSiteUnavailable() {
  static const Error& err = *new Error(NewError("site unavailable"));
  return err;
}

namespace {

// Exec puts this limit on each call's context. It is shorter than kSenderLimit, the timeout of the
// HTTP client itself, so a slow call normally ends by its context first.
constexpr auto kCallLimit = std::chrono::minutes(20);
constexpr auto kSenderLimit = std::chrono::minutes(30);

// Works for any generated parameter struct that has these two fields; fields special to one call
// are set by the caller afterwards.
template <class P>
P Params(const Context& ctx, const model::ConnectionInfo& conn) {
  P p;
  p.XRequestId = util::GetXRequestIDFromCtx(ctx);  // always sent, empty when there is none
  p.XRerozClientConnKey = conn.ConnKey;
  return p;
}

Error EmptySuccessBody() { return NewError("got empty success http resp body"); }

// Whether a list answer holds a list: a body of JSON null (a site answering before its lists are
// there) is no answer of the site's nodes, cameras or groups, however it decodes.
template <class Resp>
bool HoldsList(const Resp& r) {
  // Decoding null can leave an empty list, which a caller would take for a site that has nothing.
  // A body of "[]" passes and means an empty list; "null" with spaces round it is refused.
  return r.JSON200 && TrimSpace(r.Body) != "null";
}

// The editors of a call whose answer is read up to `bytes`.
std::vector<openapi::RequestEditorFn> UpTo(size_t bytes) { return {openapi::MaxAnswerBytes(bytes)}; }

// Whether an answer's status says that the tunnel or the site could not take the call now (a
// VMS restarting behind its agent, a stream the tunnel lost), not that it refused the call.
bool SiteAway(int status) { return status == 502 || status == 503 || status == 504; }

// One agent call: the generated client for the connection's tunnel server, a 20-minute limit,
// the status judged, a failure wrapped in the method's text ("<what>: <cause>"). A call that the
// site could not take now (no answer, or one of SiteAway) carries ErrSiteUnavailable() too.
template <class Resp, class Call>
Result<Resp> Exec(const Client& self, const Result<std::shared_ptr<const bp::Client>>& client, const Context& ctx,
                  int expected, Result<Resp> (*parse)(const hc::Response&), std::string_view what, Call&& call) {
  // Without a client nothing was sent, so this failure says nothing about the site and goes
  // without ErrSiteUnavailable().
  if (!client) return Fail(Errorf("{}: {}", what, Errorf("failed get cloud client: {}", client.error())));
  // The limit is derived from the caller's context, so the caller's own cancellation or earlier
  // deadline still ends the call.
  auto [cctx, cancel] = WithTimeout(ctx, kCallLimit);
  bool away = false;
  // The requester notes in `away` how the exchange went, because the status is no longer at hand
  // once a failure has become an error. Everything is captured by reference except the context,
  // and is alive for as long as this call runs.
  auto r = hc::CodegenReqExec<Resp>({.Requester =
                                         [&, c = cctx] {
                                           auto raw = call(**client, c);
                                           // The test for a missing answer must come first, as
                                           // there is a status to read only when one arrived. A
                                           // 503 sets the flag; a 500 does not and stays a plain
                                           // failure.
                                           away = !raw || SiteAway(raw->status_code);
                                           return raw;
                                         },
                                     .RespParser = parse,
                                     .ExpectedCode = expected});
  // Releases the timeout on the success and the failure path alike, instead of leaving it pending
  // for the rest of the 20 minutes.
  cancel();
  if (!r) {
    Error err = Errorf("{}: {}", what, r.error());
    // Both forms carry the same text; the first also holds the marker, so callers can tell the
    // cases apart without reading the message.
    return Fail(away ? WrapWithText(err.Message(), {err, ErrSiteUnavailable()}) : err);
  }
  return r;
}

// A list answer read with its texts' invalid UTF-8 made into U+FFFD (common/json/repair.h), as
// Go's encoding/json reads it: a site's one camera or group of a name with a stray byte
// (or a lone surrogate escape) would otherwise fail the whole list, and every later sync with it.
template <class Resp, Result<Resp> (*Parse)(const hc::Response&)>
Result<Resp> Repaired(const hc::Response& resp) {
  // When no repaired text comes back, the answer is parsed as it stands and the copy below is
  // saved.
  auto body = json::RepairedUTF8(resp.body);
  if (!body) return Parse(resp);
  // The answer is const here, so the repair goes into a copy that keeps its status and headers;
  // only the body differs.
  hc::Response repaired = resp;
  repaired.body = std::move(*body);
  return Parse(repaired);
}

// Used for both camera lists, so that a camera looks the same whichever list it came from. All
// fields but the uid are taken over unchanged.
model::RemoteCamera ConvertCamera(const bp::DomainCamera& c) {
  model::RemoteCamera r;
  // Cut to the device part here, so uids from these lists compare equal only with others that went
  // through CameraVMSUid.
  r.VMSUid = CameraVMSUid(c.VmsUid);
  r.NodeName = c.NodeName;
  r.DisplayID = c.DisplayId;
  r.AccessPoint = c.AccessPoint;
  r.DisplayName = c.DisplayName;
  r.Comment = c.Comment;
  r.GroupsIDs = c.GroupIds;
  r.GeoLatitude = c.GeoLatitude;
  r.GeoLongitude = c.GeoLongitude;
  r.GeoAzimuth = c.GeoAzimuth;
  r.Model = c.Model;
  r.Vendor = c.Vendor;
  r.Version = c.Version;
  r.IpAddress = c.IpAddress;
  r.SerialNumber = c.SerialNumber;
  r.CountStreams = c.CountStreams;
  r.Enabled = c.Enabled;
  return r;
}

// Rewrites the stored differences in the agent's own types. It filters and checks nothing: what is
// in the differences is what the agent is told to apply.
bp::SecurityChangeset MakeSecurityChangeset(const model::UserRolesDiffs& d) {
  bp::SecurityChangeset cs;
  // Missing sources and an empty set of them give the same result, an empty list.
  if (d.LdapSources) {
    for (const auto& [id, src] : *d.LdapSources) {
      bp::LdapServerConfig l;
      // An entry without a source is still sent, with its fields at their defaults, so the list
      // has as many entries as the map.
      if (src) {
        l.AdminDn = src->AdminName;
        l.AdminPassword = src->AdminPass;
        l.RerozId = src->ID;
        l.RerozName = src->SourceName;
        l.Port = src->Port;
        l.SearchBaseDn = src->SearchBaseDN;
        l.SearchFilterForAllUsers = src->SearchFilter;
        l.SearchUserDnField = src->LdapAttrDN;
        l.SearchUserNameField = src->LdapAttrUserLogin;
        l.ServerAddress = src->LdapServerNetworkName;
        l.UseSSL = src->UseSSL;
        l.VmsUID = src->VmsUID;
      }
      cs.LdapSources.push_back(std::move(l));
    }
  }
  for (const auto& u : d.Users) {
    bp::UserDiff x;
    x.Id = u.ID;
    x.Name = u.Name;
    x.Login = u.Login;
    x.Email = u.Email;
    x.Password = u.Password;
    x.ZnPasswordHash = u.ZNPasswordHash;
    x.IsActive = u.IsActive;
    // Set only for users that have directory details; for the others the field stays unset instead
    // of naming server and login with default values.
    if (u.LdapInfo) {
      bp::UserLdapInfo li;
      li.RerozServerId = u.LdapInfo->ServerID;
      li.Dn = u.LdapInfo->DN;
      li.Login = u.LdapInfo->Name;
      x.UserLdapInfo = li;
    }
    cs.Users.push_back(std::move(x));
  }
  for (const auto& r : d.Roles) {
    bp::RoleDiff x;
    x.Id = r.ID;
    x.IsActive = r.IsActive;
    x.Name = r.Name;
    // Absent permissions stay absent. Filling in a default-constructed set instead would look to
    // the receiver like real access levels.
    if (r.VMSPermissions) {
      const auto& p = *r.VMSPermissions;
      bp::VmsPermissions v;
      v.AlertAccess = p.AlertAccess;
      v.BookmarkAccess = p.BookmarkAccess;
      v.DefaultArchiveAccess = p.DefaultArchiveAccess;
      v.DefaultCameraAccess = p.DefaultCameraAccess;
      v.DefaultMicrophoneAccess = p.DefaultMicrophoneAccess;
      v.DefaultTelemetryPriority = p.DefaultTelemetryPriority;
      v.DefaultVideowallAccess = p.DefaultVideowallAccess;
      v.FeatureAccess = p.FeatureAccess;
      v.MapsAccess = p.MapsAccess;
      v.UnrestrictedAccess = p.UnrestrictedAccess;
      v.UserRightsSetupAccess = p.UserRightsSetupAccess;
      x.VmsPermissions = v;
    }
    cs.Roles.push_back(std::move(x));
  }
  // Assigned and deleted user roles have the same shape but travel in separate lists; one
  // converter keeps the two in step.
  auto roles = [](const std::vector<model::UserRoleDiff>& in, std::vector<bp::UserRoleDiff>& out) {
    for (const auto& ur : in) {
      bp::UserRoleDiff x;
      x.UserID = ur.UserID;
      x.RoleID = ur.RoleID.value_or(0);  // an entry without a role goes without "RoleID"
      x.IsActive = ur.IsActive;
      out.push_back(x);
    }
  };
  // The order of entries within each list is kept.
  roles(d.UserRoles, cs.UserRoles);
  roles(d.UserRolesDeleted, cs.UserRolesDeleted);
  return cs;
}

}  // namespace

// Drops the endpoint part from the first "/SourceEndpoint" on: "cam1/SourceEndpoint.video" becomes
// "cam1", and a uid without that part comes back whole. Applying it twice changes nothing more.
std::string CameraVMSUid(std::string_view vms_uid) {
  auto p = vms_uid.find("/SourceEndpoint");
  return std::string(p == std::string_view::npos ? vms_uid : vms_uid.substr(0, p));
}

// Sets up the one HTTP client that all generated clients share; the generated clients themselves
// are made later, when an address is first used.
Client::Client(bool tracing, size_t max_list_bytes, std::shared_ptr<hc::Transport> transport, std::string service_token)
    : max_list_bytes_(max_list_bytes), service_token_(std::move(service_token)) {
  hc::ClientOptions o;
  o.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kSenderLimit);
  // A redirect is handed back as the answer, so its status meets the expected-code check in Exec
  // instead of the request going on to another address.
  o.follow_redirects = false;
  // The transport is moved in either branch, so the parameter must not be used after this line.
  o.transport = tracing ? tracing::BaseOTelHTTPTransportWrapper("backend", std::move(transport)) : std::move(transport);
  http_ = std::make_shared<hc::Client>(o);
}

Client::~Client() = default;

// Counts the distinct addresses for which getRerozClient has made a client; failed attempts add
// none.
size_t Client::ClientCount() const {
  std::shared_lock lk(mu_);
  return clients_.size();
}

// Returns the client for a tunnel server's address, making it on first use. Connections with the
// same address share one client, which is why the connection key goes with each request and not
// into the client.
Result<std::shared_ptr<const bp::Client>> Client::getRerozClient(const std::string& addr) const {
  {
    // The usual case, a known address, needs only the shared lock, so calls for different sites do
    // not hold each other up here.
    std::shared_lock lk(mu_);
    if (auto it = clients_.find(addr); it != clients_.end()) return it->second;
  }
  std::unique_lock lk(mu_);
  // Looked up again because another thread may have added the address between the release of the
  // shared lock and the taking of this one. Without it that entry would be replaced and two
  // clients made for one address.
  if (auto it = clients_.find(addr); it != clients_.end()) return it->second;
  // No answer of a site is read past the lists' bound; a call that expects less bounds it lower.
  std::vector<openapi::ClientOption> options = {openapi::WithHTTPClient(http_),
                                                openapi::WithRequestEditorFn(openapi::MaxAnswerBytes(max_list_bytes_))};
  // With no token configured the header is left out altogether instead of being sent empty.
  if (!service_token_.empty()) {
    // The token is copied into the editor, which therefore does not depend on this object's
    // lifetime.
    options.push_back(openapi::WithRequestEditorFn([token = service_token_](const Context&, hc::Request& r) {
      r.header.Set(http::kServiceTokenHeader, token);
      return Error();
    }));
  }
  // The address is put in as it is, so it must be a bare host, with a port if needed, and no
  // scheme or trailing slash.
  auto c = bp::Client::New("http://" + addr + "/api/v1/cc", std::move(options));
  // A failure is not remembered: the map is left as it was and the next call for the address tries
  // again.
  if (!c) return Fail(Errorf("failed init http cloud client for addr {}: {}", addr, c.error()));
  std::shared_ptr<const bp::Client> shared = std::move(*c);
  clients_[addr] = shared;
  // The caller holds its own reference, so the client stays alive during a call without the lock
  // being held.
  return shared;
}

Error Client::ApplyDomainSecurityConfig(const Context& ctx, const model::ConnectionInfo& conn,
                                        const model::Sync& sync) const {
  // The body and the parameters are captured by reference below; that works because Exec returns
  // only when the call is over. The other methods rely on the same.
  auto body = MakeSecurityChangeset(sync.Diffs);
  auto p = Params<bp::ApplyDomainSecurityConfigParams>(ctx, conn);
  auto r = Exec(*this, getRerozClient(conn.ZRPInstanceS2SAddress), ctx, 200, &bp::ParseApplyDomainSecurityConfigResponse,
                "failed apply domain sercurity config by HTTP",
                [&](const bp::Client& c, const Context& cc) { return c.ApplyDomainSecurityConfig(cc, &p, body, UpTo(smallAnswerBytes())); });
  // Only success or failure is reported; the content of a successful answer is dropped.
  return r ? Error{} : r.error();
}

Error Client::EditDomain(const Context& ctx, const model::ConnectionInfo& conn, const std::string& domain_name) const {
  bp::EditDomainBody body;
  body.DomainName = domain_name;
  auto p = Params<bp::EditDomainParams>(ctx, conn);
  auto r = Exec(*this, getRerozClient(conn.ZRPInstanceS2SAddress), ctx, 200, &bp::ParseEditDomainResponse,
                "failed edit domain by HTTP",
                [&](const bp::Client& c, const Context& cc) { return c.EditDomain(cc, &p, body, UpTo(smallAnswerBytes())); });
  return r ? Error{} : r.error();
}

// Has the agent make a backup and returns its description, not its bytes: those are fetched with
// PartialDownloadBackup.
Result<model::NodeBackupInfo> Client::MakeBackup(const Context& ctx, const model::ConnectionInfo& conn) const {
  auto p = Params<bp::MakeBackupParams>(ctx, conn);
  auto r = Exec(*this, getRerozClient(conn.ZRPInstanceS2SAddress), ctx, 200, &bp::ParseMakeBackupResponse,
                "failed make backup request",
                [&](const bp::Client& c, const Context& cc) { return c.MakeBackup(cc, &p, UpTo(smallAnswerBytes())); });
  if (!r) return Fail(r.error());
  // A 200 whose body did not decode as JSON lands here; the raw body goes into the error since
  // nothing else shows what the site sent.
  if (!r->JSON200) return Fail(Errorf("empty json body; raw body: {}", r->Body));
  model::NodeBackupInfo info;
  // The node's name comes from what the connection knows about its domain, not from the answer,
  // and stays empty when that is unknown. RestoreBackup later sends it back as XNodeName.
  if (conn.DomainInfoMsg && conn.DomainInfoMsg->VMSInfo) info.NodeName = conn.DomainInfoMsg->VMSInfo->CurrentNode.Name;
  info.FileName = r->JSON200->FileName;
  info.SizeBytes = r->JSON200->FileSizeBytes;
  info.CreatedUTC = r->JSON200->CreatedTimeUtc;
  info.HashMD5Base64 = r->JSON200->HashMd5;
  return info;
}

// The node name and hash are those of the info MakeBackup returned, so info and archive must
// belong to the same backup.
Error Client::RestoreBackup(const Context& ctx, const model::ConnectionInfo& conn, const std::string& restore_type,
                            const model::NodeBackupInfo& info, std::string archive) const {
  auto p = Params<bp::RestoreBackupParams>(ctx, conn);
  p.XNodeName = info.NodeName;
  p.XBackupArchiveHash = info.HashMD5Base64;
  p.XRestoreType = restore_type;
  auto r = Exec(*this, getRerozClient(conn.ZRPInstanceS2SAddress), ctx, 200, &bp::ParseRestoreBackupResponse,
                "failed do restore backup request", [&](const bp::Client& c, const Context& cc) {
                  // The archive is moved into the request to spare a copy of a possibly large
                  // string, so this callable can supply it only once.
                  return c.RestoreBackupWithBody(cc, &p, "application/octet-stream", std::move(archive), UpTo(smallAnswerBytes()));
                });
  return r ? Error{} : r.error();
}

// Fetches one piece of the backup. A caller repeats it with a start advanced by the size of the
// piece received for as long as More is set.
Result<BackupPiece> Client::PartialDownloadBackup(const Context& ctx, const model::ConnectionInfo& conn, int64_t start,
                                                  int64_t length) const {
  auto p = Params<bp::DownloadBackupParams>(ctx, conn);
  p.XFileRangeStart = start;
  // Despite the field's name this is the number of bytes wanted, not a position: start 1000 and
  // length 500 ask for 500 bytes from 1000.
  p.XFileRangeOffset = length;
  // A piece holds at most the length asked for: a longer answer (a site that sends on and on) is
  // not read into memory past it, and fails the piece.
  const auto most = static_cast<size_t>(std::max<int64_t>(length, 1));
  auto r = Exec(*this, getRerozClient(conn.ZRPInstanceS2SAddress), ctx, 200, &bp::ParseDownloadBackupResponse,
                "failed make download backup request",
                [&](const bp::Client& c, const Context& cc) {
                  // The bound is at least 1, since a negative length cast to size_t would become
                  // an enormous limit. For this call it stands in place of the lists' bound set on
                  // the client.
                  return c.DownloadBackup(cc, &p, UpTo(most));
                });
  if (!r) return Fail(r.error());
  // An empty piece is a failure even with status 200; a caller that advances by the piece's size
  // would otherwise ask for the same start again.
  if (r->Body.empty()) return Fail(NewError("got empty http resp body"));
  BackupPiece piece;
  // Any value that contains lower-case "true" counts; without the header the piece is taken to be
  // the last.
  piece.More = std::string(r->HTTPResponse.header.Get("X-Partial")).find("true") != std::string::npos;
  piece.Bytes = std::move(r->Body);
  return piece;
}

// Sends no face data: the request has only the parameters that identify it and the connection.
Error Client::SyncFaces(const Context& ctx, const model::ConnectionInfo& conn) const {
  auto p = Params<bp::ApplyFacesChangesParams>(ctx, conn);
  auto r = Exec(*this, getRerozClient(conn.ZRPInstanceS2SAddress), ctx, 200, &bp::ParseApplyFacesChangesResponse,
                "failed send sync faces request",
                [&](const bp::Client& c, const Context& cc) { return c.ApplyFacesChanges(cc, &p, UpTo(smallAnswerBytes())); });
  return r ? Error{} : r.error();
}

// Like SyncFaces, a request without a body; success means that the agent answered 200.
Error Client::SyncLPR(const Context& ctx, const model::ConnectionInfo& conn) const {
  auto p = Params<bp::SyncLPRParams>(ctx, conn);
  auto r = Exec(*this, getRerozClient(conn.ZRPInstanceS2SAddress), ctx, 200, &bp::ParseSyncLPRResponse,
                "failed send sync lprs request",
                [&](const bp::Client& c, const Context& cc) { return c.SyncLPR(cc, &p, UpTo(smallAnswerBytes())); });
  return r ? Error{} : r.error();
}

// The wanted state travels as a parameter, not in a body. This call expects 204, so even a 200
// counts as a failure.
Error Client::ChangeDataLoaderState(const Context& ctx, const model::ConnectionInfo& conn, bool enabled) const {
  auto p = Params<bp::ChangeDataLoaderStateParams>(ctx, conn);
  p.Enabled = enabled;
  auto r = Exec(*this, getRerozClient(conn.ZRPInstanceS2SAddress), ctx, 204, &bp::ParseChangeDataLoaderStateResponse,
                "failed exec change data loader request",
                [&](const bp::Client& c, const Context& cc) { return c.ChangeDataLoaderState(cc, &p, UpTo(smallAnswerBytes())); });
  return r ? Error{} : r.error();
}

// Addresses the VMS by the connection key alone; nothing in the connection info is changed here
// afterwards.
Error Client::UnbindVMS(const Context& ctx, const model::ConnectionInfo& conn) const {
  auto p = Params<bp::UnbindVMSParams>(ctx, conn);
  auto r = Exec(*this, getRerozClient(conn.ZRPInstanceS2SAddress), ctx, 200, &bp::ParseUnbindVMSResponse,
                "failed exec unbind vms request",
                [&](const bp::Client& c, const Context& cc) { return c.UnbindVMS(cc, &p, UpTo(smallAnswerBytes())); });
  return r ? Error{} : r.error();
}

Result<std::vector<model::VMSDomainNode>> Client::GetDomainNodes(const Context& ctx,
                                                                const model::ConnectionInfo& conn) const {
  constexpr std::string_view kWhat = "failed make get cameras request";
  auto p = Params<bp::GetDomainNodesParams>(ctx, conn);
  // No UpTo here or in the other list calls: their answers may grow to max_list_bytes_, the bound
  // getRerozClient puts on the client.
  auto r = Exec(*this, getRerozClient(conn.ZRPInstanceS2SAddress), ctx, 200,
                &Repaired<bp::GetDomainNodesResponse, &bp::ParseGetDomainNodesResponse>, kWhat,
                [&](const bp::Client& c, const Context& cc) { return c.GetDomainNodes(cc, &p); });
  if (!r) return Fail(r.error());
  // Must come before the loop, which dereferences JSON200 without another test.
  if (!HoldsList(*r)) return Fail(Errorf("{}: {}", kWhat, EmptySuccessBody()));
  std::vector<model::VMSDomainNode> out;
  // Filled by position, so the order here has to follow the fields of VMSDomainNode; a swap of two
  // strings would still compile.
  for (const auto& n : *r->JSON200) out.push_back({n.Name, n.DisplayName, n.State});
  return out;
}

// Registers a device reached through its tunnel link as a camera on the site and returns the uid
// the site gave it.
Result<std::string> Client::CreateDeviceCamera(const Context& ctx, const model::ConnectionInfo& conn,
                                               const model::DeviceTunnel& d) const {
  constexpr std::string_view kWhat = "failed make create device camera request";
  bp::CreateDeviceCameraBody body;
  body.ZrpLink = d.ZRPLink;
  body.DeviceId = d.DeviceID;
  // Optional values that are missing go out as empty strings, so the agent cannot tell a missing
  // login from an empty one.
  body.DeviceType = d.Type.value_or("");
  body.DisplayName = d.Name;
  body.Login = d.Login.value_or("");
  body.Password = d.Password.value_or("");
  body.Platform = d.Platform.value_or("");
  auto p = Params<bp::CreateDeviceCameraParams>(ctx, conn);
  auto r = Exec(*this, getRerozClient(conn.ZRPInstanceS2SAddress), ctx, 200, &bp::ParseCreateDeviceCameraResponse, kWhat,
                [&](const bp::Client& c, const Context& cc) { return c.CreateDeviceCamera(cc, &p, body, UpTo(smallAnswerBytes())); });
  if (!r) return Fail(r.error());
  if (!r->JSON200) return Fail(Errorf("{}: {}", kWhat, EmptySuccessBody()));
  // Returned as the agent sent it, without the cut that CameraVMSUid makes for listed cameras.
  return r->JSON200->CameraUID;
}

Error Client::ChangeDeviceCameraParams(const Context& ctx, const model::ConnectionInfo& conn,
                                       const model::ChangeDeviceCameraParams& params) const {
  // Unlike in CreateDeviceCamera no defaults are filled in; the values pass through as the caller
  // gave them, and Uid says which camera they are for.
  bp::ChangeDeviceCameraParamsBody body;
  body.DisplayName = params.DisplayName;
  body.Login = params.Login;
  body.Password = params.Password;
  body.Uid = params.Uid;
  auto p = Params<bp::ChangeDeviceCameraParamsParams>(ctx, conn);
  auto r = Exec(*this, getRerozClient(conn.ZRPInstanceS2SAddress), ctx, 200,
                &bp::ParseChangeDeviceCameraParamsResponse, "failed make change device camera params request",
                [&](const bp::Client& c, const Context& cc) { return c.ChangeDeviceCameraParams(cc, &p, body, UpTo(smallAnswerBytes())); });
  return r ? Error{} : r.error();
}

// The uid is sent unchanged in the body, so it must be in the form the agent itself uses.
Error Client::DeleteDeviceCamera(const Context& ctx, const model::ConnectionInfo& conn, const std::string& uid) const {
  bp::DeleteDeviceCameraBody body;
  body.Uid = uid;
  auto p = Params<bp::DeleteDeviceCameraParams>(ctx, conn);
  auto r = Exec(*this, getRerozClient(conn.ZRPInstanceS2SAddress), ctx, 200, &bp::ParseDeleteDeviceCameraResponse,
                "failed make get cameras request",
                [&](const bp::Client& c, const Context& cc) { return c.DeleteDeviceCamera(cc, &p, body, UpTo(smallAnswerBytes())); });
  return r ? Error{} : r.error();
}

// Lists the cameras of the whole domain; GetLocalNodeCameras asks the agent for its own node's.
// Either returns all cameras or an error, never a part of the list.
Result<model::RemoteCameras> Client::GetDomainCameras(const Context& ctx, const model::ConnectionInfo& conn) const {
  constexpr std::string_view kWhat = "failed make get cameras request";
  auto p = Params<bp::GetDomainCamerasParams>(ctx, conn);
  auto r = Exec(*this, getRerozClient(conn.ZRPInstanceS2SAddress), ctx, 200,
                &Repaired<bp::GetDomainCamerasResponse, &bp::ParseGetDomainCamerasResponse>, kWhat,
                [&](const bp::Client& c, const Context& cc) { return c.GetDomainCameras(cc, &p); });
  if (!r) return Fail(r.error());
  if (!HoldsList(*r)) return Fail(Errorf("{}: {}", kWhat, EmptySuccessBody()));
  model::RemoteCameras out;
  // This answer wraps its list in an object, while the one in GetLocalNodeCameras is a bare array;
  // hence the different loops.
  for (const auto& c : r->JSON200->Cameras) out.push_back(ConvertCamera(c));
  return out;
}

Result<model::RemoteCameras> Client::GetLocalNodeCameras(const Context& ctx, const model::ConnectionInfo& conn) const {
  constexpr std::string_view kWhat = "failed make get node cameras request";
  auto p = Params<bp::GetLocalNodeCamerasParams>(ctx, conn);
  auto r = Exec(*this, getRerozClient(conn.ZRPInstanceS2SAddress), ctx, 200,
                &Repaired<bp::GetLocalNodeCamerasResponse, &bp::ParseGetLocalNodeCamerasResponse>,
                kWhat, [&](const bp::Client& c, const Context& cc) { return c.GetLocalNodeCameras(cc, &p); });
  if (!r) return Fail(r.error());
  // An empty array passes and gives an empty result without an error; only an answer with no list
  // fails.
  if (!HoldsList(*r)) return Fail(Errorf("{}: {}", kWhat, EmptySuccessBody()));
  model::RemoteCameras out;
  for (const auto& c : *r->JSON200) out.push_back(ConvertCamera(c));
  return out;
}

Result<model::RemoteGroups> Client::GetDomainGroups(const Context& ctx, const model::ConnectionInfo& conn) const {
  constexpr std::string_view kWhat = "failed make get groups request";
  auto p = Params<bp::GetDomainGroupsParams>(ctx, conn);
  auto r = Exec(*this, getRerozClient(conn.ZRPInstanceS2SAddress), ctx, 200,
                &Repaired<bp::GetDomainGroupsResponse, &bp::ParseGetDomainGroupsResponse>, kWhat,
                [&](const bp::Client& c, const Context& cc) { return c.GetDomainGroups(cc, &p); });
  if (!r) return Fail(r.error());
  if (!HoldsList(*r)) return Fail(Errorf("{}: {}", kWhat, EmptySuccessBody()));
  model::RemoteGroups out;
  // Filled by position like the nodes above. Parent and child groups are taken over as sent,
  // without a check that they refer to groups in this list.
  for (const auto& g : r->JSON200->Groups) out.push_back({g.GroupId, g.Name, g.Description, g.Parent, g.Groups});
  return out;
}

// Asks the tunnel server itself for a new connection of this agent. It goes round Exec, so there
// is no 20-minute limit from here and a failure does not carry ErrSiteUnavailable().
Error Client::CreateNewConn(const Context& ctx, const model::ConnectionInfo& conn) const {
  hc::Request req;
  req.method = "POST";
  // The server name and key go into the path without escaping, so they must hold only characters
  // that may stand in a path segment.
  req.url = "http://" + conn.ZRPInstanceS2SAddress + "/" + conn.NameZrpServer + "/" + conn.ConnKey + "/new-conn";
  req.ctx = ctx;
  // The token has to be added by hand, because the editor that does it belongs to the clients of
  // getRerozClient.
  if (!service_token_.empty()) req.header.Set(http::kServiceTokenHeader, service_token_);
  // This is not http_, so the transport, tracing and timeout chosen in the constructor do not
  // apply.
  auto resp = hc::DoHTTPWithClient(hc::NoRedirectHTTPClient(), req);
  if (!resp) return Errorf("failed do http request: {} with error: {}", req.url, resp.error());
  // Only 200 counts as success; other 2xx codes and redirects, which this client does not follow,
  // are reported as errors.
  if (resp->status_code != 200)
    return Errorf("create new conn request finish with bad status code {} and meesage: {}", resp->status_code,
                  resp->body);
  return {};
}

}  // namespace zc::zrpagent::httpclient
