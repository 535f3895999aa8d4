// The client of the VMS hosting manager, a service outside this system, against a loopback peer
// that answers as its routes are documented to: what each question sends, how the answers are
// read, and that answers and failures are kept per question.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "common/http/router.h"
#include "data/client/vmsmanager.h"
#include "support/http_server.h"

namespace zc::data::client {
namespace {

class Manager {
 public:
  Manager() : server_(Routes()) {}
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(server_.port()); }
  std::vector<std::string> Seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  std::atomic<int> status{200};

 private:
  http::Router Routes() {
    http::Router r;
    auto answer = [this](std::string body) {
      return [this, body](http::ResponseWriter& w, http::Request& req) {
        {
          std::lock_guard lock(mu_);
          seen_.push_back(req.target + "|" + std::string(req.header.Get("Accept")) + "|" +
                          std::string(req.header.Get("Authorization")));
        }
        if (status != 200) {
          w.WriteHeader(status);
          return;
        }
        (void)w.Write(body);
      };
    };
    r.GET("/vms/s2s/api/v1/customer/:customer/sites",
          answer(R"([{"tazo_site_id":"t1","id":"s1","name":"Yard"},{"id":"s2","name":null},null])"));
    r.GET("/vms/s2s/api/v1/site/:site/camerauids", answer(R"(["cam-1","cam-2"])"));
    r.GET("/vms/s2s/api/v1/cameras/site", answer(R"({"tazo_site_id":"t1","id":"s1","name":"Yard"})"));
    return r;
  }
  std::mutex mu_;
  std::vector<std::string> seen_;
  zc::testing::LoopbackServer server_;
};

TEST(VMSManagerClient, SitesCamerasAndTheSiteOfACamera) {
  Manager m;
  auto c = VMSManagerRestClient::New(m.URL() + "/vms", {});
  ASSERT_TRUE(c) << c.error().Message();
  auto sites = (*c)->GetRoderSites("c7");
  ASSERT_TRUE(sites) << sites.error().Message();
  ASSERT_EQ(sites->size(), 2u);
  EXPECT_EQ((*sites)[0].ID + "=" + (*sites)[0].Name, "s1=Yard");
  EXPECT_EQ((*sites)[1].Name, "") << "a null name is an empty one";
  auto cameras = (*c)->GetRoderSiteCamerasIDs("a/b");
  ASSERT_TRUE(cameras);
  EXPECT_EQ(*cameras, (std::vector<std::string>{"cam-1", "cam-2"}));
  auto site = (*c)->GetSiteIdByCameraUid("hosts/A/Cam 1");
  ASSERT_TRUE(site);
  EXPECT_EQ(*site, "s1");
  ASSERT_TRUE((*c)->GetRoderSites("c7"));  // kept: no request
  EXPECT_EQ(m.Seen(), (std::vector<std::string>{
                          "/vms/s2s/api/v1/customer/c7/sites|application/json|",
                          "/vms/s2s/api/v1/site/a%2Fb/camerauids|application/json|",
                          "/vms/s2s/api/v1/cameras/site?cameraUid=hosts%2FA%2FCam+1|application/json|",
                      }));
}

TEST(VMSManagerClient, FailuresAreKeptAndNamed) {
  Manager m;
  auto c = VMSManagerRestClient::New(m.URL() + "/vms/", {});
  ASSERT_TRUE(c);
  m.status = 500;
  auto failed = (*c)->GetRoderSiteCamerasIDs("s1");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(),
            "get vsaas site cameras: memoize key \"RoderSiteCameras_s1\": [GET /s2s/api/v1/site/{siteId}/camerauids][500] "
            "getSiteCamerasIDs");
  m.status = 200;
  auto again = (*c)->GetRoderSiteCamerasIDs("s1");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(),
            "get vsaas site cameras: [GET /s2s/api/v1/site/{siteId}/camerauids][500] getSiteCamerasIDs");
  EXPECT_EQ(m.Seen().size(), 1u);
  m.status = 404;
  auto unknown = (*c)->GetSiteIdByCameraUid("");
  ASSERT_FALSE(unknown);
  EXPECT_NE(unknown.error().Message().find("[GET /s2s/api/v1/cameras/site][404] getSiteByCameraUID"), std::string::npos);
  EXPECT_EQ(m.Seen().back(), "/vms/s2s/api/v1/cameras/site|application/json|") << "no camera: no query";

  auto bad = VMSManagerRestClient::New("::", {});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message().rfind("failed to parse vms manager URL: ", 0), 0u);
  auto none = VMSManagerRestClient::New("", {});
  ASSERT_TRUE(none);
  EXPECT_FALSE((*none)->GetRoderSites("c7"));
}

}  // namespace
}  // namespace zc::data::client
