#include "data/client/vmsmanager.h"

#include <fmt/format.h>

#include "common/http/http.h"
#include "data/client/reply.h"
#include "data/client/zarnexnet.h"
#include "data/client/zarnexnext.h"
#include "data/logger/logger.h"

namespace zc::data::client {
namespace json = boost::json;

namespace {

// The answer of a route that answers a list (no answer: an empty one), or one object; an answer
// of another shape is a broken one, never an empty result.
Result<const json::array*> ListReply(const json::value& v) {
  static const json::array none;
  if (v.is_null()) return &none;
  if (!v.is_array()) return Fail(NewError("decode answer: the answer is not a list"));
  return &v.as_array();
}
Error ObjectReply(const json::value& v) {
  if (v.is_null() || v.is_object()) return {};
  return NewError("decode answer: the answer is not an object");
}

// A customer or site id as one segment of the manager's path. "." and ".." stay as they are when
// escaped, and the HTTP client (like any proxy or router on the way) takes them for "this
// directory" and "its parent": "site/../camerauids" would ask /s2s/api/v1/camerauids. They are
// refused before anything is sent or kept.
Result<std::string> Segment(std::string_view id) {
  if (id == "." || id == "..") return Fail(ErrUnsafePathValue());
  return http::PathEscape(id);
}

}  // namespace

Result<std::shared_ptr<VMSManagerRestClient>> VMSManagerRestClient::New(std::string_view url, Options opts) {
  auto base = CloudBaseURL(url, "failed to parse vms manager URL");
  if (!base) return Fail(base.error());
  return std::shared_ptr<VMSManagerRestClient>(new VMSManagerRestClient(std::move(*base), std::move(opts)));
}

VMSManagerRestClient::VMSManagerRestClient(std::string base, Options opts)
    : base_(std::move(base)),
      opts_(std::move(opts)),
      http_(httpclient::ClientOptions{.timeout = opts_.call_limit, .follow_redirects = false,
                                      .transport = opts_.transport}),
      memo_(opts_.lifetime, {.value_bytes = opts_.memo_value_bytes}) {}

Result<std::string> VMSManagerRestClient::Get(const std::string& key, const std::string& path, std::string_view route,
                                              std::string_view operation) {
  return memo_.Memoize(key, [&]() -> Result<std::string> {
    if (base_.empty()) return Fail(NewError("no VMS hosting manager address is configured"));
    httpclient::Request req;
    req.url = base_ + path;
    req.header.Set("Accept", "application/json");
    req.max_body_bytes = opts_.max_reply_bytes;
    auto resp = http_.Do(req);
    if (!resp) return Fail(resp.error());
    if (resp->status_code != 200) {
      return Fail(NewError(fmt::format("[GET {}][{}] {}", route, resp->status_code, operation)));
    }
    return std::move(resp->body);
  });
}

Result<std::vector<query::RoderSite>> VMSManagerRestClient::GetRoderSites(std::string_view customer) {
  auto segment = Segment(customer);
  if (!segment) return Fail(Errorf("get vsaas sites: {}", segment.error()));
  auto body = Get("RoderSites_" + std::string(customer), "/s2s/api/v1/customer/" + *segment + "/sites",
                  "/s2s/api/v1/customer/{customerId}/sites", "getSites");
  if (!body) return Fail(Errorf("get vsaas sites: {}", body.error()));
  auto v = ParseReply(*body);
  if (!v) return Fail(Errorf("get vsaas sites: {}", v.error()));
  auto list = ListReply(*v);
  if (!list) return Fail(Errorf("get vsaas sites: {}", list.error()));
  std::vector<query::RoderSite> out;
  for (const auto& e : **list) {
    if (e.is_null()) continue;
    if (!e.is_object()) return Fail(Errorf("get vsaas sites: {}", NewError("decode answer: a site is not an object")));
    out.push_back({ReplyText(e.as_object(), "id"), ReplyText(e.as_object(), "name")});
  }
  return out;
}

Result<std::vector<std::string>> VMSManagerRestClient::GetRoderSiteCamerasIDs(std::string_view site) {
  auto segment = Segment(site);
  if (!segment) return Fail(Errorf("get vsaas site cameras: {}", segment.error()));
  auto body = Get("RoderSiteCameras_" + std::string(site), "/s2s/api/v1/site/" + *segment + "/camerauids",
                  "/s2s/api/v1/site/{siteId}/camerauids", "getSiteCamerasIDs");
  if (!body) return Fail(Errorf("get vsaas site cameras: {}", body.error()));
  auto v = ParseReply(*body);
  if (!v) return Fail(Errorf("get vsaas site cameras: {}", v.error()));
  auto list = ListReply(*v);
  if (!list) return Fail(Errorf("get vsaas site cameras: {}", list.error()));
  std::vector<std::string> out;
  for (const auto& e : **list) {
    if (e.is_null()) continue;
    if (!e.is_string()) {
      return Fail(Errorf("get vsaas site cameras: {}", NewError("decode answer: a camera id is not text")));
    }
    out.emplace_back(e.as_string());
  }
  return out;
}

Result<std::string> VMSManagerRestClient::GetSiteIdByCameraUid(std::string_view camera) {
  const std::string query = camera.empty() ? "" : "?cameraUid=" + http::QueryEscape(camera);
  auto body = Get("RoderSiteByCameraUid_" + std::string(camera), "/s2s/api/v1/cameras/site" + query,
                  "/s2s/api/v1/cameras/site", "getSiteByCameraUID");
  if (!body) {
    logger::Log().WithError(body.error()).Error("GetSiteIdByCameraUid error");
    return Fail(Errorf("get site by camera uid: {}", body.error()));
  }
  auto v = ParseReply(*body);
  if (!v) return Fail(Errorf("get site by camera uid: {}", v.error()));
  if (auto err = ObjectReply(*v); err) return Fail(Errorf("get site by camera uid: {}", err));
  logger::Log().WithField("camera_uid", std::string(camera)).Debug("GetSiteIdByCameraUid response");
  return v->is_object() ? ReplyText(v->as_object(), "id") : std::string();
}

}  // namespace zc::data::client
