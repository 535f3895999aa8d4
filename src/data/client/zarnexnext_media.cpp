// The VMS web-server client's pictures and histories: heat maps of one camera or of a map, the
// maps of a domain, live snapshots, archive intervals, similar-object and plate searches.
#include <boost/json.hpp>
#include <boost/url.hpp>
#include <fmt/format.h>

#include "common/crypto/encryption.h"
#include "common/http/http.h"
#include "common/json/codec.h"
#include "data/client/reply.h"
#include "data/client/zarnexnext.h"
#include "data/client/zarnexnext_internal.h"

ZC_JSON_INSTANTIATE(zc::data::client::FindSimilarObjectsResponse);
ZC_JSON_INSTANTIATE(zc::data::client::GetSearchAutoResponse);

namespace zc::data::client {
namespace {

constexpr zn::Messages kHeatMap{
    .marshal = "failed to marshal heatmap request body: {}",
    .create = "failed to create heatmap request: {}",
    .send = "heatmap call failed: {}",
    .status = "server returned {} error for heat map request",
    .read = "failed to read heatmap response: {}",
};
constexpr zn::Messages kFloorHeatMap{
    .marshal = "failed to marshal consolidated heatmap request body: {}",
    .create = "failed to create consolidated heatmap request: {}",
    .send = "consolidated heatmap call failed: {}",
    .status = "server returned {} error for consolidated  heatmap request",
    .read = "failed to read consolidated heatmap response: {}",
};
constexpr zn::Messages kMapImage{
    .marshal = "failed to marshal map image request body: {}",
    .create = "failed to create map image request: {}",
    .send = "map image call failed: {}",
    .status = "server returned {} error for map image request",
    .read = "failed to read map image response: {}",
};
constexpr zn::Messages kMapList{
    .marshal = "failed to marshal map list request body: {}",
    .create = "failed to create map list request: {}",
    .send = "map list call failed: {}",
    .status = "server returned {} error for map list request",
    .read = "failed to read map list response: {}",
};
constexpr zn::Messages kLiveSnapshot{
    .create = "failed to create live snapshot request: {}",
    .send = "live snapshot call failed: {}",
    .status = "server returned {} error for live snapshot request",
    .read = "failed to read live snapshot response: {}",
    .bare_status = true,
};
constexpr zn::Messages kSimilarObjects{
    .marshal = "failed to marshal similar objects request body: {}",
    .create = "failed to create similar objects request: {}",
    .send = "similar objects call failed: {}",
    .status = "server returned {} error for similar objects request",
    .read = "failed to read similar objects response: {}",
};

constexpr std::string_view kPNG = "data:image/png;base64,";

struct Bounds {
  std::string start, end;
};

Result<Bounds> BoundsOf(const engine::TimePeriod& period, std::string_view message) {
  auto b = engine::ConvertToStringDateTimeInterval(period, engine::LocalNow(), false);
  if (!b) return Fail(zn::Wrap(message, b.error()));
  return Bounds{std::move(b->first), std::move(b->second)};
}

boost::json::object Size(int64_t width, int64_t height) { return {{"width", width}, {"height", height}}; }

// The "image_data" of a heat-map reply.
Result<std::string> ImageData(std::string_view body, std::string_view message) {
  auto v = zn::ParseServerReply(body);
  if (!v) return Fail(zn::Wrap(message, v.error()));
  return v->is_object() ? ReplyText(v->as_object(), "image_data") : std::string();
}

// The snapshot picture at url (nothing logged of its bytes but their count).
Result<std::string> LiveSnapshot(const httpclient::Client& http, const Context& ctx, std::string_view url,
                                 const zn::Auth& auth, size_t max_bytes) {
  auto l = zn::Where("getLiveSnapshot");
  l.WithField("url", std::string(url)).Debug("Trying to get live snapshot");
  auto body = zn::Get(http, ctx, url, auth, max_bytes, kLiveSnapshot);
  if (!body) return Fail(body.error());
  l.WithField("bytes", static_cast<int64_t>(body->size())).Debug("Got live snapshot");
  return body;
}

// The map id to map name of a ListMaps reply: the raster maps, a later id replacing an earlier.
std::map<std::string, std::string> RasterMaps(const boost::json::value& v) {
  std::map<std::string, std::string> out;
  if (!v.is_object()) return out;
  auto* items = ReplyMember(v.as_object(), "items");
  if (!items || !items->is_array()) return out;
  for (const auto& e : items->as_array()) {
    if (!e.is_object()) continue;
    auto* data = ReplyMember(e.as_object(), "data");
    auto* meta = ReplyMember(e.as_object(), "meta");
    if (!data || !data->is_object() || ReplyText(data->as_object(), "type") != "MAP_TYPE_RASTER") continue;
    if (!meta || !meta->is_object()) continue;
    auto id = ReplyText(meta->as_object(), "id");
    if (id.empty()) continue;
    out[id] = ReplyText(data->as_object(), "name");
  }
  return out;
}

// A value that, escaped as one path segment, would still name this directory or its parent.
bool DotSegment(std::string_view value) { return value == "." || value == ".."; }

std::string Base64(std::string_view bytes) { return encryption::Base64Encode(encryption::AsBytes(bytes)); }

// A web server's URL at base followed by path (already escaped) with query members set (the
// base's own query kept), their keys in alphabetical order.
Result<std::string> PlainURL(std::string_view base, std::string_view path,
                             std::vector<std::pair<std::string, std::string>> query) {
  const auto whole = zn::CompleteScheme(std::string(base));
  auto parsed = boost::urls::parse_uri(whole);
  if (!parsed) return Fail(Errorf("failed to parse URL: {}", NewError(parsed.error().message())));
  boost::urls::url u(*parsed);
  std::string p(u.encoded_path());
  while (p.ends_with('/')) p.pop_back();
  u.set_encoded_path(p + std::string(path));
  std::map<std::string, std::string> members;
  for (auto param : u.params()) members[param.key] = param.value;
  for (auto& [k, v] : query) members[k] = std::move(v);
  std::string encoded;
  for (const auto& [k, v] : members) {
    if (!encoded.empty()) encoded += '&';
    encoded += http::QueryEscape(k) + "=" + http::QueryEscape(v);
  }
  u.set_encoded_query(encoded);
  return std::string(u.buffer());
}

}  // namespace

Result<query::HeatMap> ZarnexNextRestClient::GetHeatMap(const Context& ctx, std::string_view token, int64_t domain,
                                                        std::string_view server, std::string_view camera,
                                                        std::string_view source, const engine::TimePeriod& period) {
  auto l = zn::Where("GetHeatMap");
  l.WithField("domainID", domain)
      .WithField("server", std::string(server))
      .WithField("cameraID", std::string(camera))
      .WithField("videoSource", std::string(source))
      .WithField("timePeriod", period.Type)
      .Debug("Trying to get heatmap from ZarnexNext");
  // The snapshot's path is made of all three: a value that would leave it is refused before the
  // heat map is built.
  if (auto err = zn::CheckPathValues({server, camera, source}); err) {
    return Fail(Errorf("failed to get snapshot: {}", zn::Wrap(kLiveSnapshot.create, err)));
  }
  auto url = WebServerURL(ctx, domain, false);
  if (!url) return Fail(url.error());
  l.WithField("webServerURL", *url).Debug("Got web server URL");
  auto detectors = CameraDetectors(ctx, *url, camera, token);
  if (!detectors) return Fail(Errorf("failed to get camera detectors: {}", detectors.error()));
  auto detector = HeatMapDetector(*detectors);
  if (!detector) return Fail(Errorf("failed to get heat map detector: {}", detector.error()));
  auto bounds = BoundsOf(period, "failed to convert heatmap time period: {}");
  if (!bounds) return Fail(Errorf("failed to get heat map data: {}", bounds.error()));
  const auto who = SecretDigest(token);
  const auto dom = std::to_string(domain);
  auto heatmap = short_memo_.Memoize(
      ctx, zn::Key("heatmap", {who, dom, server, camera, bounds->start, bounds->end}),
      [&]() -> Result<std::string> {
        auto base = WebServerBase(*url);
        if (!base) return Fail(Errorf("failed to get domain base URL for heatmap: {}", base.error()));
        return HeatMapOf(ctx, BridgeURL(*base), server, *detector, bounds->start, bounds->end, token);
      },
      zn::KeepError(ctx, opts_.short_lifetime));
  if (!heatmap) return Fail(Errorf("failed to get heat map data: {}", heatmap.error()));
  auto snapshot = memo_.Memoize(
      ctx, zn::Key("snapshot", {who, dom, server, camera, source}),
      [&]() -> Result<std::string> {
        auto base = WebServerBase(*url);
        if (!base) return Fail(Errorf("failed to get domain base URL for live snapshot: {}", base.error()));
        auto at = LiveSnapshotURL(*base, server, camera, source);
        if (!at) return Fail(zn::Wrap(kLiveSnapshot.create, at.error()));
        return LiveSnapshot(http_, ctx, *at, {token}, opts_.max_reply_bytes);
      },
      zn::KeepError(ctx, opts_.lifetime));
  if (!snapshot) return Fail(Errorf("failed to get snapshot: {}", snapshot.error()));
  return query::HeatMap{.Snapshot = Base64(*snapshot), .MapImage = "", .Heatmap = std::move(*heatmap)};
}

Result<query::HeatMap> ZarnexNextRestClient::GetHeatmapTokenless(const Context& ctx, int64_t domain,
                                                                 std::string_view node, std::string_view detector,
                                                                 std::string_view camera, std::string_view source,
                                                                 const engine::TimePeriod& period) {
  auto l = zn::Where("GetHeatmapTokenless");
  l.WithField("domainID", domain)
      .WithField("nodeName", std::string(node))
      .WithField("detector", std::string(detector))
      .WithField("camera", std::string(camera))
      .WithField("videoSource", std::string(source))
      .WithField("timePeriod", period.Type)
      .Debug("Trying to get heatmap from ZarnexNext tokenless");
  if (auto err = zn::CheckPathValues({node, camera, source}); err) {
    return Fail(Errorf("failed to get snapshot: {}", zn::Wrap(kLiveSnapshot.create, err)));
  }
  auto url = WebServerURL(ctx, domain, true);
  if (!url) {
    l.WithError(url.error()).Error("failed getting internal web server URL");
    return Fail(url.error());
  }
  l.WithField("internalWebServerURL", *url).Debug("Got internal web server URL");
  auto base = WebServerBase(*url);
  if (!base) {
    l.WithError(base.error()).Error("failed to get domain base URL for heatmap");
    return Fail(Errorf("failed to get domain base URL for heatmap: {}", base.error()));
  }
  l.WithField("baseURL", *base).Debug("Domain base URL for heatmap");
  auto bounds = BoundsOf(period, "failed to convert heatmap time period: {}");
  if (!bounds) return Fail(Errorf("failed to get heat map data: {}", bounds.error()));
  const auto dom = std::to_string(domain);
  auto heatmap = short_memo_.Memoize(
      ctx, zn::Key("heatmap_tokenless", {dom, node, detector, bounds->start, bounds->end}),
      [&]() { return HeatMapOf(ctx, BridgeURL(*base), node, detector, bounds->start, bounds->end, {}); },
      zn::KeepError(ctx, opts_.short_lifetime));
  if (!heatmap) {
    l.WithError(heatmap.error()).Error("failed to get heat map data");
    return Fail(Errorf("failed to get heat map data: {}", heatmap.error()));
  }
  l.Debug("Successfully got heat map data");
  auto snapshot = memo_.Memoize(
      ctx, zn::Key("snapshot_tokenless", {dom, node, camera, source}),
      [&]() -> Result<std::string> {
        auto at = LiveSnapshotURL(*base, node, camera, source);
        if (!at) return Fail(zn::Wrap(kLiveSnapshot.create, at.error()));
        return LiveSnapshot(http_, ctx, *at, {}, opts_.max_reply_bytes);
      },
      zn::KeepError(ctx, opts_.lifetime));
  if (!snapshot) {
    l.WithError(snapshot.error()).Error("failed to get snapshot");
    return Fail(Errorf("failed to get snapshot: {}", snapshot.error()));
  }
  l.Debug("Successfully got snapshot");
  return query::HeatMap{.Snapshot = Base64(*snapshot), .MapImage = "", .Heatmap = std::move(*heatmap)};
}

Result<std::string> ZarnexNextRestClient::HeatMapOf(const Context& ctx, const std::string& grpc, std::string_view node,
                                                    std::string_view detector, const std::string& start,
                                                    const std::string& end, std::string_view token) {
  auto l = zn::Where("getHeatMap");
  l.WithField("url", grpc)
      .WithField("server", std::string(node))
      .WithField("detector", std::string(detector))
      .Debug("Trying to get heatmap");
  boost::json::object data{
      {"access_point", fmt::format("hosts/{}/HeatMapBuilder.0/HeatMapBuilder", node)},
      {"camera_ID", HeatMapCameraID(node, detector)},
      {"dt_posix_end_time", end},
      {"dt_posix_start_time", start},
      {"image_size", Size(640, 480)},
      {"mask_size", Size(320, 240)},
      {"result_type", "RESULT_TYPE_IMAGE"},
  };
  auto body = zn::BridgeBody("tolvane.bl.heatmap.HeatMapService.BuildHeatmap", data,
                             {{"result_type", "RESULT_TYPE_IMAGE"}});
  l.WithField("params", body).Debug("Request params");
  auto reply = zn::Bridge(http_, ctx, grpc, std::move(body), {token}, opts_.max_reply_bytes, kHeatMap);
  if (!reply) return Fail(reply.error());
  l.WithField("bytes", static_cast<int64_t>(reply->size())).Debug("Heatmap response from ZarnexNext");
  return ImageData(*reply, "failed to unmarshal heatmap response: {}");
}

Result<query::HeatMap> ZarnexNextRestClient::GetConsolidatedHeatMap(const Context& ctx, std::string_view token,
                                                                    int64_t domain, std::string_view server,
                                                                    std::string_view map,
                                                                    const engine::TimePeriod& period,
                                                                    const std::vector<std::string>& cameras) {
  auto l = zn::Where("GetConsolidatedHeatMap");
  l.WithField("domainID", domain)
      .WithField("server", std::string(server))
      .WithField("mapID", std::string(map))
      .WithField("cameras", fmt::format("[{}]", fmt::join(cameras, " ")))
      .Debug("Trying to get consolidated heatmap");
  // Every camera's detectors path is checked before the first camera's detectors are asked.
  for (const auto& camera : cameras) {
    if (auto path = CameraDetectorsURL("", camera); !path) {
      return Fail(Errorf("failed to get camera detectors: {}", path.error()));
    }
  }
  auto url = WebServerURL(ctx, domain, true);
  if (!url) return Fail(url.error());
  l.WithField("web_server_url", *url).Debug("Web server url");
  std::vector<std::string> sources;
  for (const auto& camera : cameras) {
    auto detectors = CameraDetectors(ctx, *url, camera, token);
    if (!detectors) return Fail(Errorf("failed to get camera detectors: {}", detectors.error()));
    auto detector = HeatMapDetector(*detectors);
    if (!detector) return Fail(Errorf("failed to get heat map detector: {}", detector.error()));
    l.WithField("camera", camera).WithField("detectors", *detector).Debug("Detectors for camera");
    sources.push_back(std::move(*detector));
  }
  auto joined = fmt::format("{}", fmt::join(sources, "|"));
  l.WithField("sources", joined).Debug("Sources for cameras");
  auto bounds = BoundsOf(period, "failed to convert consolidated heatmap time period: {}");
  if (!bounds) return Fail(Errorf("failed to get heat map data: {}", bounds.error()));
  const auto who = SecretDigest(token);
  const auto dom = std::to_string(domain);
  boost::json::array source_list;
  for (const auto& s : sources) source_list.push_back(boost::json::object{{"access_point", s}});
  auto heatmap = memo_.Memoize(
      ctx, zn::Key("consolidated_heatmap",
              {who, dom, server, map, boost::json::serialize(source_list), bounds->start, bounds->end}),
      [&]() -> Result<std::string> {
        auto base = WebServerBase(*url);
        if (!base) return Fail(Errorf("failed to get domain base URL for consolidated heatmap: {}", base.error()));
        auto grpc = BridgeURL(*base);
        l.WithField("consolidated_heatmap_url", grpc).Debug("Consolidated heatmap url");
        boost::json::object data;  // members in the order the web server's record has them
        data["map_guid"] = map;
        data["access_point"] = fmt::format("hosts/{}/HeatMapBuilder.0/HeatMapBuilder", server);
        data["dt_start_time"] = bounds->start;
        data["dt_end_time"] = bounds->end;
        data["result_type"] = "RESULT_TYPE_IMAGE";
        data["mask_size"] = Size(320, 240);
        data["image_size"] = Size(450, 800);
        data["data_sources"] = boost::json::object{{"data_sources", source_list}};
        boost::json::object request;
        request["method"] = "tolvane.bl.heatmap.HeatMapService.BuildFloorHeatmap";
        request["data"] = std::move(data);
        auto body = boost::json::serialize(request);
        l.WithField("params", body).Debug("Parameters for consolidated heatmap request");
        auto reply = zn::Bridge(http_, ctx, grpc, std::move(body), {token}, opts_.max_reply_bytes, kFloorHeatMap);
        if (!reply) return Fail(reply.error());
        return ImageData(*reply, "failed to unmarshal consolidated heatmap response: {}");
      },
      zn::KeepError(ctx, opts_.lifetime));
  if (!heatmap) return Fail(Errorf("failed to get heat map data: {}", heatmap.error()));
  l.WithField("consolidated_heatmap", static_cast<int64_t>(heatmap->size())).Debug("Consolidated heatmap data");
  auto image = memo_.Memoize(
      ctx, zn::Key("map_image", {who, dom, map}),
      [&]() -> Result<std::string> {
        auto base = WebServerBase(*url);
        if (!base) return Fail(Errorf("failed to get domain base URL for map image: {}", base.error()));
        auto grpc = BridgeURL(*base);
        l.WithField("map_image_url", grpc).Debug("Map image url");
        boost::json::object data{{"map_id", map}};
        auto reply = zn::Bridge(http_, ctx, grpc, zn::BridgeBody("tolvane.bl.maps.MapService.GetMapImage", data),
                                {token}, opts_.max_reply_bytes, kMapImage);
        if (!reply) return Fail(reply.error());
        auto v = zn::ParseServerReply(*reply);
        if (!v) return Fail(Errorf("failed to unmarshal map image response: {}", v.error()));
        if (!v->is_object()) return std::string();
        auto* img = ReplyMember(v->as_object(), "image");
        return img && img->is_object() ? ReplyText(img->as_object(), "data") : std::string();
      },
      zn::KeepError(ctx, opts_.lifetime));
  if (!image) return Fail(Errorf("failed to get map image: {}", image.error()));
  l.WithField("map_image", static_cast<int64_t>(image->size())).Debug("Map image data");
  return query::HeatMap{.Snapshot = "", .MapImage = std::string(kPNG) + *image,
                        .Heatmap = std::string(kPNG) + *heatmap};
}

Result<std::map<std::string, std::string>> ZarnexNextRestClient::GetMapList(const Context& ctx, std::string_view token,
                                                                            int64_t domain) {
  auto l = zn::Where("GetMapList");
  l.WithField("domainID", domain).Debug("Trying to get map list");
  auto url = WebServerURL(ctx, domain, true);
  if (!url) return Fail(url.error());
  auto text = memo_.Memoize(
      ctx, zn::Key("map_list", {std::to_string(domain), SecretDigest(token)}),
      [&]() -> Result<std::string> {
        auto base = WebServerBase(*url);
        if (!base) return Fail(Errorf("failed to get domain base URL for map list: {}", base.error()));
        auto grpc = BridgeURL(*base);
        l.WithField("baseURL", *base).WithField("grpcURL", grpc).Debug("Map list urls");
        boost::json::object data{{"view", "VIEW_MODE_FULL"}};
        auto reply = zn::Bridge(http_, ctx, grpc, zn::BridgeBody("tolvane.bl.maps.MapService.ListMaps", data),
                                {token}, opts_.max_reply_bytes, kMapList);
        if (!reply) return Fail(reply.error());
        auto v = zn::ParseServerReply(*reply);
        if (!v) return Fail(Errorf("failed to unmarshal map list response: {}: {}", v.error(), zn::Excerpt(*reply)));
        boost::json::object maps;
        for (const auto& [id, name] : RasterMaps(*v)) maps[id] = name;
        return boost::json::serialize(maps);
      },
      zn::KeepError(ctx, opts_.lifetime));
  if (!text) return Fail(Errorf("failed to get map list data: {}", text.error()));
  std::map<std::string, std::string> out;
  auto v = ParseReply(*text);
  if (v && v->is_object()) {
    for (const auto& kv : v->as_object()) out[std::string(kv.key())] = std::string(kv.value().as_string());
  }
  return out;
}

Result<std::vector<ArchiveInterval>> ZarnexNextRestClient::GetArchiveIntervals(const Context& ctx, int64_t domain,
                                                                               std::string_view camera,
                                                                               std::string_view token) {
  auto l = zn::Where("GetArchiveIntervals");
  l.WithField("domainID", domain).WithField("cameraID", std::string(camera)).Debug("Getting archive intervals");
  auto base = WebServerBaseURL(ctx, domain);
  if (!base) {
    l.WithError(base.error()).Error("failed to get web server URL");
    return Fail(Errorf("failed to get web server URL: {}", base.error()));
  }
  l.WithField("webServerBaseURL", *base).Debug("Got web server base URL");
  auto path = zn::PathValue(camera);
  if (!path) return Fail(Errorf("failed to create request: {}", path.error()));
  auto url = PlainURL(*base, "/archive/contents/intervals/" + *path + "/past/future", {{"authToken", std::string(token)}});
  if (!url) return Fail(Errorf("failed to parse base URL: {}", url.error()));
  httpclient::Request req;
  req.url = *url;
  auto resp = zn::Send(http_, ctx, std::move(req), opts_.max_reply_bytes, token);
  if (!resp) return Fail(Errorf("failed to get archive intervals: {}", resp.error()));
  if (resp->status_code != 200) {
    return Fail(NewError(fmt::format("failed to get archive intervals: {} {}", resp->status_code,
                                     http::StatusText(resp->status_code))));
  }
  auto v = zn::ParseServerReply(resp->body);
  if (!v) return Fail(Errorf("failed to unmarshal response body: {}", v.error()));
  std::vector<ArchiveInterval> out;
  const boost::json::value* list = v->is_object() ? ReplyMember(v->as_object(), "intervals") : nullptr;
  if (!list || list->is_null()) return out;
  if (!list->is_array()) return Fail(Errorf("failed to unmarshal response body: {}", NewError("intervals is not a list")));
  for (const auto& e : list->as_array()) {
    if (!e.is_object()) {
      return Fail(Errorf("failed to unmarshal response body: {}",
                         Errorf("unmarshal archive interval: {}", NewError("not an object"))));
    }
    auto begin = ParseArchiveTime(ReplyText(e.as_object(), "begin"));
    if (!begin) {
      return Fail(Errorf("failed to unmarshal response body: {}", Errorf("failed to parse begin time: {}", begin.error())));
    }
    auto end = ParseArchiveTime(ReplyText(e.as_object(), "end"));
    if (!end) {
      return Fail(Errorf("failed to unmarshal response body: {}", Errorf("failed to parse end time: {}", end.error())));
    }
    out.push_back({*begin, *end});
  }
  return out;
}

Result<FindSimilarObjectsResponse> ZarnexNextRestClient::FindSimilarObjects(const Context& ctx,
                                                                            const FindSimilarObjectsParams& p) {
  auto l = zn::Where("FindSimilarObjects");
  l.WithField("domainID", p.DomainID)
      .WithField("isFace", p.IsFace)
      .WithField("beginTime", p.BeginTime)
      .WithField("endTime", p.EndTime)
      .WithField("minimalScore", p.MinimalScore)
      .WithField("originIDsCount", static_cast<int64_t>(p.OriginIDs ? p.OriginIDs->size() : 0))
      .WithField("limit", p.Limit)
      .WithField("offset", p.Offset)
      .Debug("Trying to find similar objects");
  auto url = InternalURL(ctx, p.DomainID, l);
  if (!url) return Fail(url.error());
  boost::json::value origins = nullptr;
  if (p.OriginIDs) {
    boost::json::array a;
    for (const auto& id : *p.OriginIDs) a.emplace_back(id);
    origins = std::move(a);
  }
  auto text = memo_.Memoize(
      ctx, zn::Key("similar_objects",
              {SecretDigest(p.Token), std::to_string(p.DomainID), p.IsFace ? "face" : "object", p.BeginTime, p.EndTime,
               boost::json::serialize(boost::json::value(p.MinimalScore)), boost::json::serialize(origins),
               SecretDigest(p.JpegImage), std::to_string(p.Limit), std::to_string(p.Offset)}),
      [&]() -> Result<std::string> {
        auto base = WebServerBase(*url);
        if (!base) return Fail(Errorf("failed to get domain base URL for similar objects search: {}", base.error()));
        auto grpc = BridgeURL(*base);
        l.WithField("grpcURL", grpc).Debug("GRPC URL for similar objects search");
        boost::json::object data{
            {"is_face", p.IsFace},
            {"jpeg_image", p.JpegImage},
            {"limit", p.Limit},
            {"minimal_score", p.MinimalScore},
            {"offset", p.Offset},
            {"origin_ids", origins},
            {"range", boost::json::object{{"begin_time", p.BeginTime}, {"end_time", p.EndTime}}},
        };
        auto shown = data;
        shown["jpeg_image"] = p.JpegImage.size() > 10 ? p.JpegImage.substr(0, 10) + "..." : p.JpegImage;
        auto bl = zn::Where("findSimilarObjects");
        bl.WithField("url", grpc).Debug("Making request to find similar objects");
        bl.WithField("params", boost::json::serialize(shown)).Debug("Request parameters without JPEG image");
        auto reply = zn::Bridge(http_, ctx, grpc,
                                zn::BridgeBody("tolvane.bl.events.EventHistoryService.FindSimilarObjects", data), {},
                                opts_.max_reply_bytes, kSimilarObjects);
        if (!reply) return Fail(reply.error());
        return zn::CleanedRecord<FindSimilarObjectsResponse>(*reply,
                                                             "failed to unmarshal similar objects response: {}: {}");
      },
      zn::KeepError(ctx, opts_.lifetime));
  auto r = zn::KeptRecord<FindSimilarObjectsResponse>(text, l, "failed to find similar objects");
  if (!r) return r;
  l.WithField("objectsCount", static_cast<int64_t>(r->Items.size())).Debug("Successfully found similar objects");
  return r;
}

Result<std::string> ZarnexNextRestClient::StartSearchAuto(const Context& ctx, const StartSearchAutoParams& p) {
  auto l = zn::Where("StartSearchAuto");
  l.WithField("domainID", p.DomainID).WithField("plateNumber", p.PlateNumber).Debug("Trying to start search auto");
  if (DotSegment(p.BeginTime) || DotSegment(p.EndTime)) {
    return Fail(Errorf("failed to parse URL: {}", ErrUnsafePathValue()));
  }
  auto url = InternalURL(ctx, p.DomainID, l);
  if (!url) return Fail(url.error());
  auto base = WebServerBase(*url);
  if (!base) return Fail(Errorf("failed to get domain base URL for search auto: {}", base.error()));
  auto at = PlainURL(*base, fmt::format("/search/auto/{}/{}", http::QueryEscape(p.BeginTime), http::QueryEscape(p.EndTime)),
                     {{"authToken", p.Token}});
  if (!at) return Fail(at.error());
  boost::json::value sources = nullptr;
  if (p.DetectorIDs) {
    boost::json::array a;
    for (const auto& id : *p.DetectorIDs) a.emplace_back(id);
    sources = std::move(a);
  }
  httpclient::Request req;
  req.method = "POST";
  req.url = *at;
  req.header.Set("Content-Type", "application/json");
  req.body = boost::json::serialize(
      boost::json::object{{"figures", boost::json::array()}, {"plate", p.PlateNumber}, {"sources", sources}});
  zn::Where("startSearchAuto").WithField("requestBody", req.body).Debug("Making request to start search auto");
  auto resp = zn::Send(http_, ctx, std::move(req), opts_.max_reply_bytes, p.Token);
  if (!resp) return Fail(Errorf("search auto call failed: {}", resp.error()));
  if (resp->status_code != 202) {
    return Fail(zn::StatusError({.status = "server returned {} error for search auto request"}, resp->status_code));
  }
  auto location = resp->header.Get("Location");
  if (location.empty()) return Fail(NewError("no Location header found in search auto response"));
  return SearchIDFromLocation(location);
}

Result<GetSearchAutoResponse> ZarnexNextRestClient::GetSearchAutoResults(const Context& ctx,
                                                                         const GetSearchAutoResultsParams& p) {
  auto l = zn::Where("GetSearchAutoResults");
  l.WithField("domainID", p.DomainID)
      .WithField("guid", p.GUID)
      .WithField("offset", p.Offset)
      .Debug("Trying to get search auto results");
  if (DotSegment(p.GUID)) return Fail(Errorf("failed to parse URL: {}", ErrUnsafePathValue()));
  auto url = InternalURL(ctx, p.DomainID, l);
  if (!url) return Fail(url.error());
  auto base = WebServerBase(*url);
  if (!base) return Fail(Errorf("failed to get domain base URL for search auto results: {}", base.error()));
  auto at = PlainURL(*base, fmt::format("/search/auto/{}/result", http::QueryEscape(p.GUID)),
                     {{"authToken", p.Token}, {"offset", std::to_string(p.Offset)}});
  if (!at) return Fail(at.error());
  httpclient::Request req;
  req.url = *at;
  auto resp = zn::Send(http_, ctx, std::move(req), opts_.max_reply_bytes, p.Token);
  if (!resp) return Fail(Errorf("search auto results call failed: {}", resp.error()));
  auto decode = [&]() -> Result<GetSearchAutoResponse> {
    // An empty page is no page: the search is not told finished without results.
    if (TrimSpace(resp->body).empty()) {
      return Fail(NewError("failed to unmarshal search auto results response: unexpected end of JSON input: "));
    }
    auto r = json::Unmarshal<GetSearchAutoResponse>(resp->body);
    if (!r) {
      return Fail(Errorf("failed to unmarshal search auto results response: {}: {}", r.error(), zn::Excerpt(resp->body)));
    }
    return r;
  };
  switch (resp->status_code) {
    case 200:
      return decode();
    case 206: {
      auto r = decode();
      if (!r) return Fail(Errorf("failed to parse search auto results response: {}", r.error()));
      r->More = true;
      return r;
    }
    case 400:
      return Fail(Errorf("bad request for search auto results (GUID: {}, offset: {}). {}", p.GUID, p.Offset,
                         ErrWebServer()));
    case 404:
      return Fail(Errorf("search results not found (GUID: {}, offset: {}). {}", p.GUID, p.Offset, ErrWebServer()));
    default:
      return Fail(zn::StatusError({.status = "server returned {} error for search auto results request"},
                                  resp->status_code));
  }
}

}  // namespace zc::data::client
