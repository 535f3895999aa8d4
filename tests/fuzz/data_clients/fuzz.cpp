// The answers of the cloud's API, of the configuration sync service and of the VMS hosting manager
// as zarnexdata's clients read them: the first byte picks the question (and the answer's status:
// 200 mostly, else an error status whose body the failure's text carries), the rest is the body
// the route answers. Reading never crashes, an answer that is not the route's shape gives an empty
// result or an error, and nothing read is kept between inputs (memos of no lifetime).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "data/client/configsync.h"
#include "data/client/vmsmanager.h"
#include "data/client/zarnexnet.h"
#include "fuzz/check.h"

namespace {

class Answer final : public zc::httpclient::Transport {
 public:
  zc::Result<zc::httpclient::Response> RoundTrip(const zc::httpclient::Request&) override {
    zc::httpclient::Response r;
    r.status_code = status;
    r.body = body;
    return r;
  }
  int status = 200;
  std::string body;
};

using zc::fuzz::Check;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static auto transport = std::make_shared<Answer>();
  static auto client = [] {
    zc::data::client::ZarnexNetRestClient::Options o;
    o.lifetime = std::chrono::nanoseconds(0);
    o.conn_info_lifetime = std::chrono::nanoseconds(0);
    o.service_token = "svc";
    o.transport = transport;
    return *zc::data::client::ZarnexNetRestClient::New("http://cloud.test", o);
  }();
  static auto configsync = [] {
    zc::data::client::ConfigSyncRestClient::Options o;
    o.lifetime = std::chrono::nanoseconds(0);
    o.fast_lifetime = std::chrono::nanoseconds(0);
    o.transport = transport;
    return *zc::data::client::ConfigSyncRestClient::New("http://configsync.test", o);
  }();
  static auto manager = [] {
    zc::data::client::VMSManagerRestClient::Options o;
    o.lifetime = std::chrono::nanoseconds(0);
    o.transport = transport;
    return *zc::data::client::VMSManagerRestClient::New("http://manager.test", o);
  }();
  transport->status = data[0] >= 240 ? 500 : data[0] >= 224 ? 400 : 200;
  transport->body.assign(reinterpret_cast<const char*>(data) + 1, size - 1);
  auto& c = *client;
  switch (data[0] % 23) {
    case 0: {
      auto r = c.GetDomainConnInfo({3, 7});
      if (r) {
        for (const auto& d : *r) Check(d.WebServerURL.size() <= transport->body.size(), "an address longer than the answer");
      }
      break;
    }
    case 1: (void)c.GetDomains("token", 0); break;
    case 2: (void)c.GetDomainsByUserID(5); break;
    case 3: (void)c.GetFacesLists("token"); break;
    case 4: (void)c.GetFacesListsByUserID(5); break;
    case 5: {
      auto r = c.GetFacesPreviews({"a"});
      if (r) {
        for (const auto& p : *r) Check(p.Meta && p.Meta->ThumbnailURL == p.PreviewLink, "a card without its link");
      }
      break;
    }
    case 6: (void)c.GetLPRLists("token", std::nullopt, std::nullopt); break;
    case 7: (void)c.GetLPRListsByUserID(5, std::nullopt, std::nullopt); break;
    case 8: (void)c.GetLprNumberInfo({"n"}); break;
    case 9: (void)c.GetDomainIDsFromPermissions(5); break;
    case 10: (void)c.GetUsersInfo(std::nullopt); break;
    case 11: (void)c.GetDomainsByUserIds({1, 2}); break;
    case 12: (void)manager->GetRoderSites("c7"); break;
    case 13: (void)manager->GetRoderSiteCamerasIDs("s1"); break;
    case 14: (void)manager->GetSiteIdByCameraUid("cam"); break;
    case 15: {
      auto r = c.GetDomainCameras(3, "token");
      if (r) {
        for (const auto& [key, cam] : *r) Check(!key.empty() && key == cam.AccessPoint, "a camera under another key");
      } else {
        Check(r.error().Message().find("token") == std::string::npos || transport->body.find("token") != std::string::npos,
              "the token reached an error text");
      }
      break;
    }
    case 16: (void)c.GetDomainFields(3); break;
    case 17: (void)c.GetUserIDByDomainID(3); break;
    case 18: (void)c.GetDomainsSitesCount(5); break;
    case 19: (void)c.GetDomainContainers(3, "node"); break;
    case 20: {
      auto r = configsync->GetCamerasByParams(3, data[0] & 1, true);
      if (r) {
        for (const auto& [key, cam] : *r) Check(cam.AccessPoint.ends_with(key), "a key that is not the access point's end");
      }
      break;
    }
    case 21: (void)configsync->GetGroupNamesByDomainsList({3, 1}); break;
    default: (void)configsync->GetObjectsAmount({3}); break;
  }
  return 0;
}
