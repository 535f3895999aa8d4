/*
 * Answers questions about cameras, node counters and camera groups from the configuration sync
 * service through two memos with different lifetimes. Each query builds a key from its domains,
 * asks the memo, and only on a miss sends the request through Exchange. The memo holds the
 * service's decoded answer behind a typeless pointer; Kept gives it its type back, and the result
 * is then built afresh for each call. Changing a returned map or list therefore leaves the kept
 * answer untouched.
 */
#include "data/client/configsync.h"

#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "common/openapi/client.h"
#include "data/client/configsync/api_client.h"
#include "data/client/operation.h"
#include "data/client/zarnexnet.h"
#include "data/logger/logger.h"

namespace zc::data::client {
namespace {

namespace bp = zc::data::client::configsyncapi;

// Groups "a" and "b" are joined as a, code 31, b, so commas and spaces in group names do not
// disturb a later split.
constexpr char kUnitSeparator = '\x1f';

// The service's operations as its errors name them.
constexpr Operation kCameras{"GET", "/api/v1/configsync/internal/cameras", "getCamerasByParams"};
constexpr Operation kGroupNames{"GET", "/api/v1/configsync/internal/groupNames", "getGroupNamesByDomainsList"};
constexpr Operation kObjectsAmount{"GET", "/api/v1/configsync/internal/objectsamount", "getObjectsAmount"};

// The cast is unchecked: T must be exactly the type stored under that key. One memo holds both
// camera lists and object counts, so the key prefixes must stay distinct.
template <class T>
std::shared_ptr<const T> Kept(const std::shared_ptr<const void>& a) {
  return std::static_pointer_cast<const T>(a);
}

// Used for the trace log only. Doubled braces print as single ones, and detectors "a" and "b"
// appear as [a,b].
std::string CameraText(const Camera& c) {
  std::string detectors;
  for (const auto& d : c.Detectors) detectors += (detectors.empty() ? "" : ",") + d;
  return fmt::format("{{AccessPoint:{} DisplayID:{} DisplayName:{} GroupID:{} GroupName:{} Detectors:[{}]}}",
                     c.AccessPoint, c.DisplayID, c.DisplayName, c.GroupID, c.GroupName, detectors);
}

}  // namespace

// The memos read the member opts_, not the parameter, which has been moved from by then. This
// relies on opts_ being declared before both memos in the class.
ConfigSyncRestClient::ConfigSyncRestClient(std::shared_ptr<bp::Client> client, Options opts)
    : client_(std::move(client)),
      opts_(std::move(opts)),
      slow_memo_(opts_.lifetime),
      fast_memo_(opts_.fast_lifetime) {}

Result<std::shared_ptr<ConfigSyncRestClient>> ConfigSyncRestClient::New(std::string_view address, Options opts) {
  auto u = boost::urls::parse_absolute_uri(address);
  if (!u) return Fail(Errorf("parse configsync url: {}", NewError(u.error().message())));
  std::string base = std::string(u->scheme()) + "://" + std::string(u->encoded_host_and_port()) +
                     std::string(u->encoded_path());
  while (base.ends_with("/")) base.pop_back();
  std::vector<openapi::ClientOption> options;
  options.push_back(openapi::WithHTTPClient(std::make_shared<const httpclient::Client>(httpclient::ClientOptions{
      .timeout = opts.call_limit, .follow_redirects = false, .transport = opts.transport})));
  options.push_back(openapi::WithRequestEditorFn(ReplyBound(opts.max_reply_bytes)));
  if (!opts.service_token.empty()) {
    // The token is copied into the editor, because opts is still needed whole for the constructor
    // below.
    options.push_back(openapi::WithRequestEditorFn([token = opts.service_token](const Context&, httpclient::Request& r) {
      r.header.Set("X-Service-Token", token);
      return Error();
    }));
  }
  auto c = bp::Client::New(base + "/api/v1/configsync", options);
  if (!c) return Fail(Errorf("parse configsync url: {}", c.error()));
  // The constructor is private, which rules out make_shared. opts is moved only now, after its
  // last use here.
  return std::shared_ptr<ConfigSyncRestClient>(new ConfigSyncRestClient(std::move(*c), std::move(opts)));
}

Result<std::map<std::string, Camera>> ConfigSyncRestClient::GetCamerasByParams(int64_t domain_id, bool include_groups,
                                                                               bool trim_hosts_prefix) {
  using List = std::vector<bp::Camera>;
  // trim_hosts_prefix is not part of the key because it is applied after the memo, so callers may
  // differ in it and still share one answer.
  const std::string key = fmt::format("get_cameras_by_params_with_domain_id_{}", domain_id);
  auto kept = slow_memo_.Memoize(key, [&]() -> Result<std::shared_ptr<const void>> {
    bp::GetCamerasByParamsParams p;
    p.DomainId = domain_id;
    p.Include = std::vector<std::string>{include_groups ? "groups" : "detectors"};
    // The request runs under a background context, since its answer may serve other callers than
    // the one that started it.
    auto r = Exchange([&] { return client_->GetCamerasByParams(Context::Background(), &p); },
                      bp::ParseGetCamerasByParamsResponse, kCameras, {{500}});
    if (!r) return Fail(r.error());
    // A success without a decoded body counts as an empty list and is kept like any other answer.
    return std::shared_ptr<const void>(std::make_shared<const List>(r->JSON200.value_or(List{})));
  });
  if (!kept) return Fail(Errorf("get cameras by params: {}", kept.error()));
  std::map<std::string, Camera> out;
  for (const auto& c : *Kept<List>(*kept)) {
    // Without an access point there is no key, and such cameras would overwrite one another under
    // the empty one.
    if (c.AccessPoint.empty()) continue;
    Camera cam;
    cam.AccessPoint = c.AccessPoint;
    cam.DisplayID = c.DisplayId;
    cam.DisplayName = c.DisplayName;
    for (const auto& d : c.Detectors) cam.Detectors.push_back(d.AccessPoint);
    if (include_groups) {
      for (size_t i = 0; i < c.Groups.size(); ++i) {
        // The separator depends on the position, not on the text, so ids and names stay aligned
        // even when a name is empty: groups (1, "") and (2, "Yard") give names that start with the
        // separator, and "Yard" is still second.
        if (i > 0) {
          cam.GroupID += kUnitSeparator;
          cam.GroupName += kUnitSeparator;
        }
        cam.GroupID += c.Groups[i].GroupId;
        cam.GroupName += c.Groups[i].GroupName;
      }
    }
    std::string k = cam.AccessPoint;
    // Only the map key is shortened: "hosts/A/cam" is found under "A/cam", while the camera's
    // AccessPoint keeps its prefix.
    if (trim_hosts_prefix && k.size() > 5 && k.starts_with("hosts/")) k.erase(0, 6);
    logger::Log().WithField("camera", CameraText(cam)).Trace("Received camera info");
    // A later camera with the same key replaces the earlier one; with trimming, "hosts/A" and "A"
    // share a key. The move comes after the log line, which still needs the camera.
    out[k] = std::move(cam);
  }
  return out;
}

Result<std::vector<ObjectInfo>> ConfigSyncRestClient::GetObjectsAmount(const std::vector<int64_t>& domain_ids) {
  using List = bp::DomainObjectsAmount;
  // No domain has nothing to count; the service takes no empty list.
  if (domain_ids.empty()) return std::vector<ObjectInfo>{};
  const std::string key = fmt::format("configsync_get_objects_amount_{}", IDsText(domain_ids));
  auto kept = slow_memo_.Memoize(key, [&]() -> Result<std::shared_ptr<const void>> {
    bp::GetObjectsAmountParams p{.DomainIds = domain_ids, .Include = {"cameras", "detectors", "archives"}};
    auto r = Exchange([&] { return client_->GetObjectsAmount(Context::Background(), &p); },
                      bp::ParseGetObjectsAmountResponse, kObjectsAmount, {{400}, {403}, {500, false}});
    if (!r) return Fail(r.error());
    return std::shared_ptr<const void>(std::make_shared<const List>(r->JSON200.value_or(List{})));
  });
  if (!kept) return Fail(Errorf("get objects amount: {}", kept.error()));
  std::vector<ObjectInfo> out;
  for (const auto& domain : *Kept<List>(*kept)) {
    for (const auto& node : domain.Nodes) {
      // A node without its counts gives no counter at all, not counters of zero.
      if (!node.Amount) continue;
      const auto& a = *node.Amount;
      // A node with 4 cameras, 1 archive and 2 detectors of one type gives three rows with amounts
      // 4, 1 and 2. Counts of zero that were sent are kept as rows.
      out.push_back({domain.DomainId, "unit.type.camera.periodic", node.Name, "unit.parameter.name.camera", a.Cameras});
      out.push_back({domain.DomainId, "unit.type.archive.periodic", node.Name, "unit.parameter.name.archive", a.Archives});
      for (const auto& t : a.Detectors.Types) {
        out.push_back({domain.DomainId, "unit.type.detector.periodic", node.Name, t.DetectorType, t.Amount});
      }
    }
  }
  return out;
}

Result<CameraGroupMap> ConfigSyncRestClient::GetGroupNamesByDomainsList(const std::vector<int64_t>& domain_ids) {
  using List = bp::GroupList;
  // Returns before the memo, so an empty question neither sends a request nor takes up an entry.
  if (domain_ids.empty()) return CameraGroupMap{};
  const std::string key = fmt::format("configsync_get_group_names_by_domain_list_{}", IDsText(domain_ids));
  auto kept = fast_memo_.Memoize(key, [&]() -> Result<std::shared_ptr<const void>> {
    bp::GetGroupNamesByDomainsListParams p{.DomainIds = domain_ids};
    auto r = Exchange([&] { return client_->GetGroupNamesByDomainsList(Context::Background(), &p); },
                      bp::ParseGetGroupNamesByDomainsListResponse, kGroupNames, {{400}, {500, false}});
    if (!r) return Fail(r.error());
    return std::shared_ptr<const void>(std::make_shared<const List>(r->JSON200.value_or(List{})));
  });
  if (!kept) return Fail(Errorf("get group names by domains list: {}", kept.error()));
  CameraGroupMap out;
  for (const auto& g : *Kept<List>(*kept)) out[g.GroupId] = g.GroupName;
  return out;
}

}  // namespace zc::data::client
