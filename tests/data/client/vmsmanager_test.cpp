// The client of the VMS hosting manager, a service outside this system, against a loopback peer
// that answers as its routes are documented to: what each question sends, how the answers are
// read, and that answers and failures are kept per question.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "data/client/vmsmanager.h"
#include "data/client/zarnexnext.h"
#include "recording_peer.h"

namespace zc::data::client {
namespace {

// The manager's routes as they are documented to answer.
testing::RecordingPeer Manager() {
  return testing::RecordingPeer(
      {
          {"GET", "/vms/s2s/api/v1/customer/:customer/sites",
           R"([{"tazo_site_id":"t1","id":"s1","name":"Yard"},{"id":"s2","name":null},null])"},
          {"GET", "/vms/s2s/api/v1/site/:site/camerauids", R"(["cam-1","cam-2"])"},
          {"GET", "/vms/s2s/api/v1/cameras/site", R"({"tazo_site_id":"t1","id":"s1","name":"Yard"})"},
      },
      {"Accept", "Authorization"});
}

TEST(VMSManagerClient, SitesCamerasAndTheSiteOfACamera) {
  auto m = Manager();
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
                          "GET /vms/s2s/api/v1/customer/c7/sites|application/json||",
                          "GET /vms/s2s/api/v1/site/a%2Fb/camerauids|application/json||",
                          "GET /vms/s2s/api/v1/cameras/site?cameraUid=hosts%2FA%2FCam+1|application/json||",
                      }));
}

TEST(VMSManagerClient, FailuresAreKeptAndNamed) {
  auto m = Manager();
  auto c = VMSManagerRestClient::New(m.URL() + "/vms/", {});
  ASSERT_TRUE(c);
  m.Fail(500);
  auto failed = (*c)->GetRoderSiteCamerasIDs("s1");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(),
            "get vsaas site cameras: memoize key \"RoderSiteCameras_s1\": [GET /s2s/api/v1/site/{siteId}/camerauids][500] "
            "getSiteCamerasIDs");
  m.Fail(200);
  auto again = (*c)->GetRoderSiteCamerasIDs("s1");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(),
            "get vsaas site cameras: [GET /s2s/api/v1/site/{siteId}/camerauids][500] getSiteCamerasIDs");
  EXPECT_EQ(m.Seen().size(), 1u);
  m.Fail(404);
  auto unknown = (*c)->GetSiteIdByCameraUid("");
  ASSERT_FALSE(unknown);
  EXPECT_NE(unknown.error().Message().find("[GET /s2s/api/v1/cameras/site][404] getSiteByCameraUID"), std::string::npos);
  EXPECT_EQ(m.Seen().back(), "GET /vms/s2s/api/v1/cameras/site|application/json||") << "no camera: no query";

  auto bad = VMSManagerRestClient::New("::", {});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message().rfind("failed to parse vms manager URL: ", 0), 0u);
  auto none = VMSManagerRestClient::New("", {});
  ASSERT_TRUE(none);
  EXPECT_FALSE((*none)->GetRoderSites("c7"));
}

// A customer or site id is one segment of the manager's path, whatever it holds: "/", "?" and "%"
// are escaped, and "." or "..", which the HTTP client itself would take for this directory or
// its parent (asking /s2s/api/v1/camerauids of "site/../camerauids"), are refused before anything
// is sent or kept.
TEST(VMSManagerClient, AnIdNeverLeavesItsSegment) {
  testing::RecordingPeer m({{"GET", "/vms/*rest", R"([])"}}, {});
  auto c = VMSManagerRestClient::New(m.URL() + "/vms", {});
  ASSERT_TRUE(c) << c.error().Message();
  struct Case {
    std::string id;
    std::string sent;  // the target the manager saw of the site's cameras; empty: refused
  };
  const Case cases[] = {
      {"..", ""},
      {".", ""},
      {"../x", "/vms/s2s/api/v1/site/..%2Fx/camerauids"},
      {"%2E%2E", "/vms/s2s/api/v1/site/%252E%252E/camerauids"},
      {"a?b#c", "/vms/s2s/api/v1/site/a%3Fb%23c/camerauids"},
      {"...", "/vms/s2s/api/v1/site/.../camerauids"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.id);
    const size_t before = m.Seen().size();
    auto cameras = (*c)->GetRoderSiteCamerasIDs(k.id);
    if (k.sent.empty()) {
      ASSERT_FALSE(cameras) << (m.Seen().size() > before ? m.Seen().back() : "");
      EXPECT_EQ(cameras.error().Message(), "get vsaas site cameras: unsafe path value");
      EXPECT_TRUE(Is(cameras.error(), ErrUnsafePathValue()));
      EXPECT_EQ(m.Seen().size(), before) << m.Seen().back();
      auto sites = (*c)->GetRoderSites(k.id);
      ASSERT_FALSE(sites);
      EXPECT_EQ(sites.error().Message(), "get vsaas sites: unsafe path value");
      EXPECT_EQ(m.Seen().size(), before) << m.Seen().back();
      continue;
    }
    ASSERT_TRUE(cameras) << cameras.error().Message();
    ASSERT_EQ(m.Seen().size(), before + 1);
    EXPECT_EQ(m.Seen().back(), "GET " + k.sent + "|");
  }
}

// The memo's keys are texts callers choose (a site id of a report or of a field's parent value):
// its memory stays bounded whatever the manager answers and however long the id. An answer over
// memo_value_bytes serves its callers and is asked for again; a long site id is sent whole and
// kept by its digest.
TEST(VMSManagerClient, WhatTheMemoKeepsIsBounded) {
  std::string list = "[";
  for (int i = 0; i < 40000; ++i) list += (i ? "," : "") + std::string(R"("camera-uid")");
  list += "]";
  ASSERT_GT(list.size(), VMSManagerRestClient::Options{}.memo_value_bytes);
  testing::RecordingPeer m({{"GET", "/s2s/api/v1/site/:site/camerauids", list}}, {});
  auto c = VMSManagerRestClient::New(m.URL(), {});
  ASSERT_TRUE(c) << c.error().Message();
  for (int i = 0; i < 2; ++i) {
    auto cameras = (*c)->GetRoderSiteCamerasIDs("s-big");
    ASSERT_TRUE(cameras) << cameras.error().Message();
    EXPECT_EQ(cameras->size(), 40000u);
  }
  EXPECT_EQ(m.Seen().size(), 2u) << "an answer over the bound is not kept";

  testing::RecordingPeer small({{"GET", "/s2s/api/v1/site/:site/camerauids", R"(["cam-1"])"}}, {});
  auto s = VMSManagerRestClient::New(small.URL(), {});
  ASSERT_TRUE(s);
  const std::string long_id(64u << 10, 'x');
  for (int i = 0; i < 2; ++i) {
    auto cameras = (*s)->GetRoderSiteCamerasIDs(long_id);
    ASSERT_TRUE(cameras) << cameras.error().Message().substr(0, 200);
    EXPECT_EQ(*cameras, std::vector<std::string>{"cam-1"});
  }
  ASSERT_EQ(small.Seen().size(), 1u) << "kept under its digest";
  EXPECT_EQ(small.Seen()[0], "GET /s2s/api/v1/site/" + long_id + "/camerauids|");
  small.Fail(500);
  auto failed = (*s)->GetRoderSiteCamerasIDs(long_id + "y");
  ASSERT_FALSE(failed);
  EXPECT_LT(failed.error().Message().size(), 300u) << "the error names the kept key, not the id";
}

// An answer of another shape than the route's is a broken answer: a failure, never an empty
// result; no answer at all (an empty body, null) is an empty one.
TEST(VMSManagerClient, AnAnswerOfAnotherShapeFails) {
  struct Case {
    const char* what;
    std::string route;  // the route answered with body
    std::string body;
    std::function<std::string(VMSManagerRestClient&)> call;  // the failure, or "ok:<result>"
    std::string want;
  };
  auto sites = [](VMSManagerRestClient& c) {
    auto r = c.GetRoderSites("c7");
    return r ? "ok:" + std::to_string(r->size()) : r.error().Message();
  };
  auto cameras = [](VMSManagerRestClient& c) {
    auto r = c.GetRoderSiteCamerasIDs("s1");
    return r ? "ok:" + std::to_string(r->size()) : r.error().Message();
  };
  auto site = [](VMSManagerRestClient& c) {
    auto r = c.GetSiteIdByCameraUid("cam-1");
    return r ? "ok:" + *r : r.error().Message();
  };
  const std::string sites_route = "/s2s/api/v1/customer/:customer/sites";
  const std::string cameras_route = "/s2s/api/v1/site/:site/camerauids";
  const std::string site_route = "/s2s/api/v1/cameras/site";
  const Case cases[] = {
      {"sites as an error object", sites_route, R"({"error":"customer unknown"})", sites,
       "get vsaas sites: decode answer: the answer is not a list"},
      {"sites as text", sites_route, R"("none")", sites,
       "get vsaas sites: decode answer: the answer is not a list"},
      {"a site that is a number", sites_route, R"([{"id":"s1"},7])", sites,
       "get vsaas sites: decode answer: a site is not an object"},
      {"no sites", sites_route, "", sites, "ok:0"},
      {"sites as null", sites_route, "null", sites, "ok:0"},
      {"cameras as an object", cameras_route, R"({"cameras":["a"]})", cameras,
       "get vsaas site cameras: decode answer: the answer is not a list"},
      {"a camera id that is a number", cameras_route, R"(["a",2])", cameras,
       "get vsaas site cameras: decode answer: a camera id is not text"},
      {"no cameras", cameras_route, "null", cameras, "ok:0"},
      {"the site as a list", site_route, R"([{"id":"s1"}])", site,
       "get site by camera uid: decode answer: the answer is not an object"},
      {"no site", site_route, "", site, "ok:"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    testing::RecordingPeer m({{"GET", k.route, k.body}}, {});
    auto c = VMSManagerRestClient::New(m.URL(), {});
    ASSERT_TRUE(c) << c.error().Message();
    EXPECT_EQ(k.call(**c), k.want);
  }
}

}  // namespace
}  // namespace zc::data::client
