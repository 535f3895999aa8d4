#include "data/client/configsync.h"

#include <boost/json.hpp>
#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "common/boostlib/json_parse.h"

namespace zc::data::client {
namespace {

constexpr char kUnitSeparator = '\x1f';

std::string Text(const boost::json::object& o, std::string_view key) {
  auto it = o.find(key);
  if (it == o.end() || !it->value().is_string()) return {};
  return std::string(it->value().as_string());
}

Result<std::vector<Camera>> ParseCameras(std::string_view body) {
  boost::system::error_code ec;
  auto parsed = boostjson::Parse(body, ec);
  if (ec) return Fail(NewError(ec.message()));
  std::vector<Camera> out;
  if (parsed.is_null()) return out;
  if (!parsed.is_array()) return Fail(NewError("cameras answer is not a list"));
  for (const auto& item : parsed.as_array()) {
    if (!item.is_object()) continue;
    const auto& o = item.as_object();
    Camera c;
    c.AccessPoint = Text(o, "accessPoint");
    c.DisplayID = Text(o, "displayId");
    c.DisplayName = Text(o, "displayName");
    if (auto g = o.find("groups"); g != o.end() && g->value().is_array()) {
      for (const auto& gi : g->value().as_array()) {
        if (!gi.is_object()) continue;
        if (!c.GroupID.empty() || !c.GroupName.empty()) {
          c.GroupID += kUnitSeparator;
          c.GroupName += kUnitSeparator;
        }
        c.GroupID += Text(gi.as_object(), "groupId");
        c.GroupName += Text(gi.as_object(), "groupName");
      }
    }
    if (auto d = o.find("detectors"); d != o.end() && d->value().is_array()) {
      for (const auto& di : d->value().as_array()) {
        if (di.is_object()) c.Detectors.push_back(Text(di.as_object(), "accessPoint"));
      }
    }
    out.push_back(std::move(c));
  }
  return out;
}

}  // namespace

ConfigSyncRestClient::ConfigSyncRestClient(std::string base, Options opts)
    : base_(std::move(base)),
      opts_(std::move(opts)),
      http_(httpclient::ClientOptions{.timeout = std::chrono::seconds(30), .transport = opts_.transport}),
      cache_(opts_.lifetime) {}

Result<std::shared_ptr<ConfigSyncRestClient>> ConfigSyncRestClient::New(std::string_view address, Options opts) {
  auto u = boost::urls::parse_absolute_uri(address);
  if (!u) return Fail(Errorf("parse configsync url: {}", NewError(u.error().message())));
  std::string base(address);
  while (!base.empty() && base.back() == '/') base.pop_back();
  return std::shared_ptr<ConfigSyncRestClient>(new ConfigSyncRestClient(std::move(base), std::move(opts)));
}

Result<std::map<std::string, Camera>> ConfigSyncRestClient::GetCamerasByParams(int64_t domain_id, bool include_groups,
                                                                               bool trim_hosts_prefix) {
  const std::string key = fmt::format("get_cameras_by_params_with_domain_id_{}", domain_id);
  auto cameras = cache_.Memoize(key, [&]() -> Result<std::shared_ptr<const std::vector<Camera>>> {
    httpclient::Request req;
    req.url = fmt::format("{}/api/v1/configsync/internal/cameras?domainId={}&include={}", base_, domain_id,
                          include_groups ? "groups" : "detectors");
    if (!opts_.service_token.empty()) req.header.Set("X-Service-Token", opts_.service_token);
    auto resp = http_.Do(req);
    if (!resp) return Fail(resp.error());
    if (resp->status_code != 200) {
      return Fail(NewError(fmt::format("error status code: {}, body: {}", resp->status_code, resp->body)));
    }
    auto list = ParseCameras(resp->body);
    if (!list) return Fail(list.error());
    return std::make_shared<const std::vector<Camera>>(std::move(*list));
  });
  if (!cameras) return Fail(Errorf("get cameras by params: {}", cameras.error()));
  std::map<std::string, Camera> out;
  for (const auto& c : **cameras) {
    if (c.AccessPoint.empty()) continue;
    std::string k = c.AccessPoint;
    if (trim_hosts_prefix && k.starts_with("hosts/")) k.erase(0, 6);
    out[k] = c;
  }
  return out;
}

}  // namespace zc::data::client
