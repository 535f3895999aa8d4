// The VMS web-server client's reading of a domain's configuration: cameras, components, units and
// detectors, through the bridge and the detectors endpoint.
#include <atomic>
#include <mutex>
#include <thread>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "common/fiber/fiber.h"
#include "common/json/codec.h"
#include "data/client/reply.h"
#include "data/client/zarnexnext.h"
#include "data/client/zarnexnext_internal.h"

ZC_JSON_INSTANTIATE(zc::data::client::ListComponentsResponse);
ZC_JSON_INSTANTIATE(zc::data::client::ListUnitsResponse);

namespace zc::data::client {
namespace {

constexpr zn::Messages kCamerasList{
    .marshal = "failed to marshal cameras list request body: {}",
    .create = "failed to create cameras list request: {}",
    .send = "cameras list call failed: {}",
    .status = "server returned {} error for cameras list request",
    .read = "failed to read cameras list response: {}",
};
constexpr zn::Messages kListComponents{
    .marshal = "failed to marshal list components request body: {}",
    .create = "failed to create list components request: {}",
    .send = "list components call failed: {}",
    .status = "server returned {} error for list components request",
    .read = "failed to read list components response: {}",
};
constexpr zn::Messages kListUnits{
    .marshal = "failed to marshal list units request body: {}",
    .create = "failed to create list units request: {}",
    .send = "list units call failed: {}",
    .status = "server returned {} error for list units request",
    .read = "failed to read list units response: {}",
};
constexpr zn::Messages kCameraDetectors{
    .create = "failed to create camera detectors request: {}",
    .send = "camera detectors call failed: {}",
    .status = "server returned {} error for camera detectors request",
    .read = "failed to read camera detectors response: {}",
};

std::vector<query::VMSCamera> CamerasOf(const boost::json::value& v) {
  std::vector<query::VMSCamera> out;
  if (!v.is_object()) return out;
  auto* items = ReplyMember(v.as_object(), "items");
  if (!items || !items->is_array()) return out;
  for (const auto& e : items->as_array()) {
    if (!e.is_object()) continue;
    out.push_back({ReplyText(e.as_object(), "access_point"), ReplyText(e.as_object(), "display_name")});
  }
  return out;
}

// The detectors of a ListComponents reply: items whose detector names an access point or a name.
std::vector<query::Detector> ComponentDetectorsOf(const boost::json::value& v) {
  std::vector<query::Detector> out;
  if (!v.is_object()) return out;
  auto* items = ReplyMember(v.as_object(), "items");
  if (!items || !items->is_array()) return out;
  for (const auto& e : items->as_array()) {
    if (!e.is_object()) continue;
    auto* d = ReplyMember(e.as_object(), "detector");
    if (!d || !d->is_object()) continue;
    query::Detector det{ReplyText(d->as_object(), "access_point"), ReplyText(d->as_object(), "display_name")};
    if (det.AccessPoint.empty() && det.DisplayName.empty()) continue;
    out.push_back(std::move(det));
  }
  return out;
}

std::vector<CameraDetector> CameraDetectorsOf(const boost::json::value& v) {
  std::vector<CameraDetector> out;
  if (!v.is_object()) return out;
  auto* list = ReplyMember(v.as_object(), "detectors");
  if (!list || !list->is_array()) return out;
  for (const auto& e : list->as_array()) {
    if (!e.is_object()) continue;
    out.push_back({ReplyText(e.as_object(), "Name"), ReplyText(e.as_object(), "Type")});
  }
  return out;
}

}  // namespace

Result<std::vector<query::VMSCamera>> ZarnexNextRestClient::GetDomainCameras(const Context& ctx,
                                                                             std::string_view token, int64_t domain) {
  auto url = WebServerURL(ctx, domain, true);
  if (!url) return Fail(url.error());
  auto l = zn::Where("GetDomainCameras");
  l.WithField("domainID", domain).WithField("webServerUrl", *url).Debug("Got Web-server's internal URL from the cloud");
  auto text = memo_.Memoize(
      ctx, zn::Key("cameras", {std::to_string(domain), SecretDigest(token)}),
      [&]() -> Result<std::string> {
        auto base = WebServerBase(*url);
        if (!base) return Fail(Errorf("failed to get domain base URL for cameras: {}", base.error()));
        auto grpc = BridgeURL(*base);
        l.WithField("baseURL", *base).WithField("grpcURL", grpc).Debug("Cameras urls");
        boost::json::object data{{"view", "VIEW_MODE_NO_CHILD_OBJECTS"}};
        auto body = zn::Bridge(http_, ctx, grpc, zn::BridgeBody("tolvane.bl.domain.DomainService.ListCameras", data),
                               {token}, opts_.max_reply_bytes, kCamerasList);
        if (!body) return Fail(body.error());
        auto cleaned = RemoveNonJSONText(*body);
        if (!cleaned) return Fail(cleaned.error());
        auto v = zn::ParseStrict(*cleaned);
        if (!v) return Fail(Errorf("could not unmarshal formatted body from JSON: {}", v.error()));
        return cleaned;
      },
      zn::KeepError(ctx, opts_.lifetime));
  if (!text) {
    l.WithError(text.error()).Error("Failed to get cameras data");
    return Fail(Errorf("failed to get cameras data: {}", text.error()));
  }
  auto v = zn::ParseStrict(*text);
  if (!v) return Fail(Errorf("failed to get cameras data: {}", v.error()));
  return CamerasOf(*v);
}

Result<ListComponentsResponse> ZarnexNextRestClient::ListComponents(const Context& ctx, const ListComponentsParams& p) {
  auto l = zn::Where("ListComponents");
  l.WithField("domainID", p.DomainID)
      .WithField("viewMode", p.ViewMode)
      .WithField("componentType", p.ComponentType)
      .Debug("Trying to list components");
  auto url = InternalURL(ctx, p.DomainID, l);
  if (!url) return Fail(url.error());
  auto text = memo_.Memoize(
      ctx, zn::Key("list_components",
              {SecretDigest(p.Token), std::to_string(p.DomainID), p.ViewMode, std::to_string(p.ComponentType)}),
      [&]() -> Result<std::string> {
        auto base = WebServerBase(*url);
        if (!base) return Fail(Errorf("failed to get domain base URL for list components: {}", base.error()));
        auto grpc = BridgeURL(*base);
        l.WithField("grpcURL", grpc).Debug("GRPC URL for list components");
        boost::json::object data{{"component_type", p.ComponentType}, {"view", p.ViewMode}};
        auto body = zn::Bridge(http_, ctx, grpc, zn::BridgeBody("tolvane.bl.domain.DomainService.ListComponents", data),
                               {}, opts_.max_reply_bytes, kListComponents);
        if (!body) return Fail(body.error());
        return zn::CleanedRecord<ListComponentsResponse>(*body, "failed to unmarshal list components response: {}: {}");
      },
      zn::KeepError(ctx, opts_.lifetime));
  auto r = zn::KeptRecord<ListComponentsResponse>(text, l, "failed to list components");
  if (!r) return r;
  l.WithField("componentsCount", static_cast<int64_t>(r->Items.size())).Debug("Successfully listed components");
  return r;
}

Result<ListUnitsResponse> ZarnexNextRestClient::ListUnits(const Context& ctx, const ListUnitsParams& p) {
  auto l = zn::Where("ListUnits");
  auto ids = fmt::format("[{}]", fmt::join(p.UnitUIDs, " "));
  l.WithField("domainID", p.DomainID).WithField("unitUIDs", ids).Debug("Trying to list units");
  auto url = InternalURL(ctx, p.DomainID, l);
  if (!url) return Fail(url.error());
  boost::json::array uids;
  for (const auto& id : p.UnitUIDs) uids.emplace_back(id);
  auto text = memo_.Memoize(
      ctx, zn::Key("list_units", {SecretDigest(p.Token), std::to_string(p.DomainID), boost::json::serialize(uids)}),
      [&]() -> Result<std::string> {
        auto base = WebServerBase(*url);
        if (!base) return Fail(Errorf("failed to get domain base URL for list units: {}", base.error()));
        auto grpc = BridgeURL(*base);
        l.WithField("grpcURL", grpc).Debug("GRPC URL for list units");
        boost::json::object data;
        if (!uids.empty()) data["unit_uids"] = uids;
        auto body = zn::Bridge(http_, ctx, grpc,
                               zn::BridgeBody("tolvane.bl.config.ConfigurationService.ListUnitsStream", data), {},
                               opts_.max_reply_bytes, kListUnits);
        if (!body) return Fail(body.error());
        return zn::CleanedRecord<ListUnitsResponse>(*body, "failed to unmarshal list units response: {}: {}");
      },
      zn::KeepError(ctx, opts_.lifetime));
  auto r = zn::KeptRecord<ListUnitsResponse>(text, l, "failed to list units");
  if (!r) return r;
  l.WithField("unitsCount", static_cast<int64_t>(r->Units.size())).Debug("Successfully listed units");
  return r;
}

Result<std::vector<query::Detector>> ZarnexNextRestClient::DomainDetectors(const Context& ctx, std::string_view token,
                                                                           std::string_view token_type,
                                                                           int64_t domain) {
  auto l = zn::Where("GetDetectors").WithField("domain", domain);
  auto url = WebServerURL(ctx, domain, true);
  if (!url) {
    l.WithError(url.error()).Warn("failed to get domain web server URL for detectors, skipping domain");
    return Fail(url.error());
  }
  l.WithField("webServerURL", *url).Debug("Domain web server URL for detectors");
  auto text = memo_.Memoize(
      ctx, zn::Key("detectors", {SecretDigest(token), token_type, std::to_string(domain)}),
      [&]() -> Result<std::string> {
        auto base = WebServerBase(*url);
        if (!base) return Fail(Errorf("failed to get domain base URL for detectors: {}", base.error()));
        l.WithField("baseURL", *base).Debug("Domain base URL");
        boost::json::object data{{"component_type", 9}, {"view", "VIEW_MODE_FULL"}};
        auto body = zn::Bridge(http_, ctx, BridgeURL(*base),
                               zn::BridgeBody("tolvane.bl.domain.DomainService.ListComponents", data),
                               {token, token_type}, opts_.max_reply_bytes, kListComponents);
        if (!body) return Fail(body.error());
        auto cleaned = RemoveNonJSONText(*body);
        if (!cleaned) return Fail(cleaned.error());
        auto v = zn::ParseStrict(*cleaned);
        if (!v) {
          return Fail(Errorf("failed to unmarshal list components response: {}: {}", v.error(), zn::Excerpt(*body)));
        }
        return cleaned;
      },
      zn::KeepError(ctx, opts_.lifetime));
  if (!text) {
    if (!Is(text.error(), ErrNoDetectors())) l.WithError(text.error()).Warn("failed to get detectors for domain, skipping");
    return Fail(Errorf("get detectors for domain: {}", text.error()));
  }
  auto v = zn::ParseStrict(*text);
  if (!v) return Fail(Errorf("get detectors for domain: {}", v.error()));
  auto detectors = ComponentDetectorsOf(*v);
  for (auto& d : detectors) d.AccessPoint = WithoutHosts(d.AccessPoint);
  l.WithField("detectors", static_cast<int64_t>(detectors.size())).Debug("Detectors for domain");
  return detectors;
}

Result<std::vector<query::Detector>> ZarnexNextRestClient::GetDetectors(const Context& ctx, std::string_view token,
                                                                        std::string_view token_type,
                                                                        const std::vector<int64_t>& domains) {
  if (domains.empty()) return Fail(ErrDomainNotConnected());
  zn::Where("GetDetectors").WithField("domains", fmt::format("[{}]", fmt::join(domains, " "))).Debug("Trying to get detectors");
  // Each domain is asked on a worker of its own, at most detector_tasks at once; a domain's
  // detectors stay together, the domains in the order their answers came.
  std::mutex mu;
  std::vector<query::Detector> gathered;
  std::vector<Error> failures(domains.size());
  size_t answered = 0;
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t i; (i = next.fetch_add(1)) < domains.size();) {
      // Once the caller has gone, the domains still to come are not asked about.
      if (ctx.Done()) {
        std::lock_guard lock(mu);
        failures[i] = ctx.Err();
        continue;
      }
      auto got = DomainDetectors(ctx, token, token_type, domains[i]);
      std::lock_guard lock(mu);
      if (got) {
        ++answered;
        gathered.insert(gathered.end(), got->begin(), got->end());
      } else if (Is(got.error(), ErrNoDetectors())) {
        ++answered;  // a domain without detectors
      } else {
        failures[i] = got.error();
      }
    }
  };
  // A caller in a fiber waits as a fiber: the workers are started and joined from the loop's
  // worker pool, never from the loop's own thread.
  fiber::RunBlocking([&] {
    std::vector<std::jthread> workers;
    size_t n = std::min(std::max<size_t>(opts_.detector_tasks, 1), domains.size());
    for (size_t i = 0; i + 1 < n; ++i) workers.emplace_back(work);
    work();
  });
  if (answered == 0) {
    for (const auto& f : failures) {
      if (f) return Fail(Errorf("failed to get detectors of any domain: {}", f));
    }
  }
  return gathered;
}

Result<std::vector<CameraDetector>> ZarnexNextRestClient::CameraDetectors(const Context& ctx,
                                                                          std::string_view web_server_url,
                                                                          std::string_view camera,
                                                                          std::string_view token) {
  auto text = memo_.Memoize(
      ctx, zn::Key("detectors", {SecretDigest(token), web_server_url, camera}),
      [&]() -> Result<std::string> {
        auto base = WebServerBase(web_server_url);
        if (!base) return Fail(Errorf("failed to get domain base URL for camera detectors: {}", base.error()));
        auto url = CameraDetectorsURL(*base, camera);
        if (!url) return Fail(zn::Wrap(kCameraDetectors.create, url.error()));
        auto body = zn::Get(http_, ctx, *url, {token}, opts_.max_reply_bytes, kCameraDetectors);
        if (!body) return Fail(body.error());
        auto v = zn::ParseServerReply(*body);
        if (!v) return Fail(Errorf("failed to unmarshal camera detectors response: {}", v.error()));
        return body;
      },
      zn::KeepError(ctx, opts_.lifetime));
  if (!text) return Fail(Errorf("get camera detectors: {}", text.error()));
  auto v = ParseReply(*text);
  if (!v) return Fail(Errorf("get camera detectors: {}", v.error()));
  return CameraDetectorsOf(*v);
}

}  // namespace zc::data::client
