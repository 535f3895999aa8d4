#include "cloud/configsync/client/client.h"

#include <fmt/format.h>

#include "cloud/configsync/handlers/boilerplate/api_client.h"
#include "common/http/admission.h"
#include "common/httpclient/client.h"

namespace zc::configsync::client {

namespace bp = zc::configsync::boilerplate;
namespace hc = zc::httpclient;

namespace {

Error Wrap(std::string_view msg, const Error& err) { return hc::WrapRequestErr(msg, err); }

Error EmptyResponse(int status) { return Errorf("got empty response, status code: {}", status); }

openapi::RequestEditorFn Bearer(const std::string& token) {
  return [token](const Context&, hc::Request& req) {
    req.header.Set("Authorization", "Bearer " + token);
    return Error();
  };
}

// One exchange: the generated call, its answer read, its status judged, a failure wrapped.
template <class Resp, class Call>
Result<Resp> Exec(std::string_view msg, Result<Resp> (*parse)(const hc::Response&), int expected, Call&& call) {
  auto r = hc::CodegenReqExec<Resp>({.Requester = std::forward<Call>(call), .RespParser = parse, .ExpectedCode = expected});
  if (!r) return Fail(Wrap(msg, r.error()));
  return r;
}

CFDetector FromWire(const bp::Detector& d) {
  CFDetector out;
  out.AccessPoint = d.AccessPoint;
  out.CameraAccessPoint = d.CameraAccessPoint;
  out.Type = d.Type;
  out.VmsUid = d.VmsUid;
  out.NodeName = d.NodeName;
  out.Created = d.CreatedTime;
  return out;
}

CameraResponse FromWire(const bp::Camera& c) {
  CameraResponse out;
  out.AccessPoint = c.AccessPoint;
  out.DisplayID = c.DisplayId;
  out.DisplayName = c.DisplayName;
  out.Comment = c.Comment;
  out.VmsUid = c.VmsUid;
  out.NodeName = c.NodeName;
  out.GroupsIDs = c.GroupIds;
  out.GeoLatitude = c.GeoLatitude;
  out.GeoLongitude = c.GeoLongitude;
  out.GeoAzimuth = c.GeoAzimuth;
  out.Model = c.Model;
  out.Vendor = c.Vendor;
  out.Version = c.Version;
  out.IpAddress = c.IpAddress;
  out.SerialNumber = c.SerialNumber;
  out.CountStreams = c.CountStreams;
  out.Created = c.CreatedTime;
  for (const auto& d : c.Detectors) out.Detectors.push_back(FromWire(d));
  for (const auto& g : c.Groups) out.Groups.push_back({g.GroupId, g.GroupName, g.DomainId});
  return out;
}

model::RemoteCamera RemoteFromWire(const bp::Camera& c) {
  model::RemoteCamera r;
  r.DisplayID = c.DisplayId;
  r.AccessPoint = c.AccessPoint;
  r.Model = c.Model;
  r.Vendor = c.Vendor;
  r.Version = c.Version;
  r.SerialNumber = c.SerialNumber;
  r.GeoLatitude = c.GeoLatitude;
  r.GeoLongitude = c.GeoLongitude;
  r.CountStreams = c.CountStreams;
  r.VMSUid = c.VmsUid;
  r.DisplayName = c.DisplayName;
  r.IpAddress = c.IpAddress;
  return r;
}

std::vector<bp::Unit> UnitsToWire(const model::units::RemoteUnitArray& units) {
  std::vector<bp::Unit> out;
  for (const auto& u : units) {
    if (!u) continue;
    bp::Unit w;
    w.Uid = u->GetUid();
    w.Type = u->GetType();
    if (w.Type == kUnitTypeArchive) {
      const auto* a = dynamic_cast<const model::units::RemoteArchive*>(u.get());
      if (!a) continue;
      w.Archive = bp::ArchiveUnit{a->DisplayID, a->Size};
    } else if (IsDetectorType(w.Type)) {
      const auto* d = dynamic_cast<const model::units::RemoteDetector*>(u.get());
      if (!d) continue;
      w.Detector = bp::DetectorUnit{d->AccessPoint, d->CameraAccessPoint, d->DetectorType};
    } else {
      continue;
    }
    out.push_back(std::move(w));
  }
  return out;
}

}  // namespace

Result<std::shared_ptr<Client>> Client::NewClientWithHTTPClient(const std::string& address, const std::string& scheme,
                                                                std::shared_ptr<const hc::Client> http,
                                                                std::string service_token) {
  std::vector<openapi::ClientOption> opts = {openapi::WithHTTPClient(std::move(http))};
  auto c = bp::Client::New(fmt::format("{}://{}/api/v1/configsync", scheme, address), opts);
  if (!c) return Fail(c.error());
  auto out = std::make_shared<Client>();
  out->client_ = *c;
  out->service_token_ = std::move(service_token);
  return out;
}

Result<std::shared_ptr<Client>> NewConfigSyncService(const std::string& address, std::string service_token) {
  std::shared_ptr<const hc::Client> shared(&hc::NoRedirectHTTPClient(), [](const hc::Client*) {});
  auto c = Client::NewClientWithHTTPClient(address, "http", shared, std::move(service_token));
  if (!c) return Fail(Errorf("failed init configsync client: {}", c.error()));
  return c;
}

namespace {
// The internal token, when the back end has one (else the call relies on its address).
std::vector<openapi::RequestEditorFn> Internal(const std::string& token) {
  if (token.empty()) return {};
  return {[token](const Context&, hc::Request& req) {
    req.header.Set(http::kServiceTokenHeader, token);
    return Error();
  }};
}
}  // namespace

Result<ObjectsAmounts> Client::GetObjectsAmount(const Context& ctx, const std::string& request_id,
                                                const std::vector<int64_t>& domain_ids,
                                                const std::vector<std::string>& include) const {
  // No domain has nothing to count (a user who sees none); the service takes no empty list.
  if (domain_ids.empty()) return ObjectsAmounts{};
  bp::GetObjectsAmountParams p{.DomainIds = domain_ids, .Include = include, .XRequestId = request_id};
  auto r = Exec("failed exec get objects amount request", bp::ParseGetObjectsAmountResponse, 200,
                [&] { return client_->GetObjectsAmount(ctx, &p, Internal(service_token_)); });
  if (!r) return Fail(r.error());
  if (!r->JSON200) return Fail(EmptyResponse(r->StatusCode()));
  ObjectsAmounts out;
  for (const auto& item : *r->JSON200) {
    std::map<std::string, VMSObjectsAmount> nodes;
    for (const auto& n : item.Nodes) {
      // A node written without its counts counts nothing.
      const bp::Amount amount = n.Amount.value_or(bp::Amount{});
      VMSObjectsAmount a;
      a.Cameras = amount.Cameras;
      a.Archives = amount.Archives;
      VMSDetectorsAmount d;
      d.Total = amount.Detectors.Total;
      for (const auto& t : amount.Detectors.Types) d.Types.push_back({t.DetectorType, t.Amount});
      a.Detectors = std::move(d);
      nodes[n.Name] = std::move(a);
    }
    out[item.DomainId] = std::move(nodes);
  }
  return out;
}

Result<Client::DomainObjects> Client::GetObjects(const Context& ctx, int64_t domain_id, const std::string& request_id,
                                                 const std::vector<std::string>& include) const {
  bp::GetObjectsParams p{.DomainId = domain_id, .Include = include, .XRequestId = request_id};
  auto r = Exec("failed exec get objects request", bp::ParseGetObjectsResponse, 200,
                [&] { return client_->GetObjects(ctx, &p, Internal(service_token_)); });
  if (!r) return Fail(r.error());
  if (!r->JSON200) return Fail(EmptyResponse(r->StatusCode()));
  DomainObjects out;
  for (const auto& a : r->JSON200->Archives.value_or(std::vector<bp::Archive>{})) {
    CFArchive x;
    x.DisplayID = a.DisplayID;
    x.VmsUid = a.VmsUid;
    x.NodeName = a.NodeName;
    x.Size = a.SizeGB;
    x.Created = a.CreatedTime;
    out.Archives.push_back(std::move(x));
  }
  for (const auto& d : r->JSON200->Detectors.value_or(std::vector<bp::Detector>{})) out.Detectors.push_back(FromWire(d));
  for (const auto& c : r->JSON200->Cameras.value_or(std::vector<bp::Camera>{})) out.Cameras.push_back(FromWire(c));
  return out;
}

Result<std::string> Client::GetCameraUIDByDeviceID(const Context& ctx, const std::string& request_id, int64_t domain_id,
                                                   const std::string& device_id) const {
  bp::GetCameraUIDByDeviceIDParams p{.DeviceId = device_id, .DomainId = domain_id, .XRequestId = request_id};
  auto r = Exec("failed exec get camera uid request", bp::ParseGetCameraUIDByDeviceIDResponse, 200,
                [&] { return client_->GetCameraUIDByDeviceID(ctx, &p, Internal(service_token_)); });
  if (!r) return Fail(r.error());
  if (!r->JSON200) return Fail(EmptyResponse(r->StatusCode()));
  return r->JSON200->Uid;
}

Result<std::vector<CameraResponse>> Client::GetCamerasByParams(const Context& ctx, int64_t domain_id,
                                                               const std::string& request_id,
                                                               const std::string& display_id) const {
  bp::GetCamerasByParamsParams p;
  p.FilterDisplayId = display_id;
  p.DomainId = domain_id;
  p.XRequestId = request_id;
  auto r = Exec("failed exec get cameras by params request", bp::ParseGetCamerasByParamsResponse, 200,
                [&] { return client_->GetCamerasByParams(ctx, &p, Internal(service_token_)); });
  if (!r) return Fail(r.error());
  if (!r->JSON200) return Fail(EmptyResponse(r->StatusCode()));
  std::vector<CameraResponse> out;
  for (const auto& c : *r->JSON200) out.push_back(FromWire(c));
  return out;
}

Result<std::vector<model::RemoteCamera>> Client::GetCamerasByDomainIDs(const Context& ctx,
                                                                       const std::vector<int64_t>& domain_ids,
                                                                       const std::string& request_id) const {
  return GetCamerasByAccessPoints(ctx, domain_ids, {}, request_id);
}

Result<std::vector<model::RemoteCamera>> Client::GetCamerasByAccessPoints(const Context& ctx,
                                                                          const std::vector<int64_t>& domain_ids,
                                                                          const std::vector<std::string>& access_points,
                                                                          const std::string& request_id) const {
  bp::GetCamerasByParamsParams p;
  p.DomainId = 0;
  p.DomainIds = domain_ids;
  if (!access_points.empty()) p.FilterAccessPoints = access_points;
  p.XRequestId = request_id;
  auto r = Exec("failed exec get cameras by domain ids request", bp::ParseGetCamerasByParamsResponse, 200,
                [&] { return client_->GetCamerasByParams(ctx, &p, Internal(service_token_)); });
  if (!r) return Fail(r.error());
  if (!r->JSON200) return Fail(EmptyResponse(r->StatusCode()));
  std::vector<model::RemoteCamera> out;
  for (const auto& c : *r->JSON200) out.push_back(RemoteFromWire(c));
  return out;
}

Result<std::vector<std::string>> Client::GetGroupNamesByCameraAccessPoint(const Context& ctx, int64_t domain_id,
                                                                          const std::string& access_point) const {
  bp::GroupNamesRequest body{.AccessPoint = access_point, .DomainId = domain_id};
  auto r = Exec("failed exec group names request", bp::ParseGetGroupNamesByCameraAccessPointResponse, 200,
                [&] { return client_->GetGroupNamesByCameraAccessPoint(ctx, body, Internal(service_token_)); });
  if (!r) return Fail(r.error());
  if (!r->JSON200) return Fail(EmptyResponse(r->StatusCode()));
  return r->JSON200->GroupNames;
}

Result<std::vector<GroupShortInfo>> Client::GetGroupsByDomainID(const Context& ctx, const std::vector<int64_t>& domain_ids,
                                                                const std::string& request_id) const {
  bp::GetGroupNamesByDomainsListParams p{.DomainIds = domain_ids, .XRequestId = request_id};
  auto r = Exec("failed exec get groups by domain request", bp::ParseGetGroupNamesByDomainsListResponse, 200,
                [&] { return client_->GetGroupNamesByDomainsList(ctx, &p, Internal(service_token_)); });
  if (!r) return Fail(r.error());
  if (!r->JSON200) return Fail(EmptyResponse(r->StatusCode()));
  std::vector<GroupShortInfo> out;
  for (const auto& g : *r->JSON200) out.push_back({g.GroupId, g.GroupName, g.DomainId});
  return out;
}

Result<std::string> Client::CreateLayoutForUser(const Context& ctx, const std::string& user_token,
                                                const std::string& layout) const {
  auto r = Exec("failed exec create layout for user request", bp::ParseCreateLayoutForUserResponse, 201,
                [&] { return client_->CreateLayoutForUser(ctx, json::RawMessage{layout}, {Bearer(user_token)}); });
  if (!r) return Fail(r.error());
  if (!r->JSON201) return Fail(EmptyResponse(r->StatusCode()));
  return r->JSON201->Id;
}

Result<std::vector<std::string>> Client::ListLayoutsForUser(const Context& ctx, const std::string& user_token) const {
  auto r = Exec("failed exec list layouts for user request", bp::ParseListLayoutsForUserResponse, 200,
                [&] { return client_->ListLayoutsForUser(ctx, {Bearer(user_token)}); });
  if (!r) return Fail(r.error());
  if (!r->JSON200) return Fail(EmptyResponse(r->StatusCode()));
  std::vector<std::string> out;
  for (const auto& l : *r->JSON200) {
    if (!l.text.starts_with("{")) {
      return Fail(Wrap("failed exec list layouts for user request", NewError("a layout that is not a JSON object")));
    }
    out.push_back(l.text);
  }
  return out;
}

Error Client::UpdateLayoutsForUser(const Context& ctx, const std::string& user_token,
                                   const std::vector<std::string>& layouts) const {
  bp::ListLayouts body;
  for (const auto& l : layouts) body.push_back(json::RawMessage{l});
  auto r = Exec("failed exec update layouts for user request", bp::ParseUpdateLayoutsForUserResponse, 200,
                [&] { return client_->UpdateLayoutsForUser(ctx, body, {Bearer(user_token)}); });
  return r ? Error() : r.error();
}

Error Client::DeleteUserLayouts(const Context& ctx, const std::string& user_token, const std::vector<std::string>& ids) const {
  auto r = Exec("failed exec delete user layout request", bp::ParseDeleteLayoutsForUserResponse, 200,
                [&] { return client_->DeleteLayoutsForUser(ctx, ids, {Bearer(user_token)}); });
  return r ? Error() : r.error();
}

Error Client::SaveUnitSyncByDomainID(const Context& ctx, const SaveUnitsRequestParams& p) const {
  bp::UnitDiffs body;
  body.NodeName = p.NodeName;
  if (p.Diff) {
    body.Added = UnitsToWire(p.Diff->Added);
    body.Changed = UnitsToWire(p.Diff->Changed);
    body.Removed = UnitsToWire(p.Diff->Removed);
    body.NotCache = p.Diff->NotCached;
  }
  bp::SaveUnitSyncByDomainIDParams params{.XRequestId = p.RequestID};
  auto r = Exec("failed exec save units request", bp::ParseSaveUnitSyncByDomainIDResponse, 201,
                [&] { return client_->SaveUnitSyncByDomainID(ctx, &params, body, {Bearer(p.DomainToken)}); });
  return r ? Error() : r.error();
}

Error Client::StartSyncByDomainID(const Context& ctx, const StartSyncParams& p) const {
  bp::StartSyncByDomainIDParams params{.XRequestId = p.RequestID};
  auto r = Exec("failed exec start sync request", bp::ParseStartSyncByDomainIDResponse, 201,
                [&] { return client_->StartSyncByDomainID(ctx, &params, {Bearer(p.DomainToken)}); });
  return r ? Error() : r.error();
}

Error Client::StartGroupSyncByDomainID(const Context& ctx, const StartSyncParams& p) const {
  bp::StartGroupSyncByDomainIDParams params{.XRequestId = p.RequestID};
  auto r = Exec("failed exec start group sync request", bp::ParseStartGroupSyncByDomainIDResponse, 201,
                [&] { return client_->StartGroupSyncByDomainID(ctx, &params, {Bearer(p.DomainToken)}); });
  return r ? Error() : r.error();
}

}  // namespace zc::configsync::client
