/*
 * Checks the link builder in both forms: a default Urls gives router patterns, or paths once ids
 * are passed, and UrlsFull puts a base and a path prefix before them. The default prefix differs
 * between groups of methods, and setting Prefix replaces it for the links tried here.
 */
#include "cloud/util/urls/urls.h"

#include <gtest/gtest.h>

namespace zc::model {
namespace {

TEST(Urls, PatternsForRouters) {
  Urls u;
  EXPECT_EQ(u.S2sDomainSync(), "/domains/:domainId/sync");
  EXPECT_EQ(u.S2sDomainSync({42}), "/domains/42/sync");
  EXPECT_EQ(u.S2sUser({7, 8}), "/users/7");  // the first id
  EXPECT_EQ(u.S2sRODERGetDomainUserID({"cust-1"}), "/roder/cust-1/domainUser");
  EXPECT_EQ(u.S2sDeviceTunnelPosConnectInfo({"dev"}), "/videoDevices/dev/pos/connectInfo");
  EXPECT_EQ(u.FaceListsByID(), "/faceLists/:faceListId");
  EXPECT_EQ(u.FaceListsByID({7}), "/faceLists/7");
  EXPECT_EQ(u.FaceListsByID({7, 8}), "/faceLists/:faceListId");  // more than one id: the pattern
  // Ids are written as signed numbers, without a range check.
  EXPECT_EQ(u.BulkFacesByFaceList({-3}), "/faceLists/-3/faces/bulk");
  EXPECT_EQ(u.Faces({1}), "/faces/1");
  EXPECT_EQ(u.SaveDomainEvent(), "/events");
  EXPECT_EQ(u.S2sGetDomainFields(), "/domains/:domainId/fields");
  EXPECT_EQ(u.S2sDomainsConnInfo(), "/domains/conn-info");
}

TEST(Urls, AbsoluteLinks) {
  Urls f = UrlsFull("cloud.example.com:8000");
  EXPECT_EQ(f.BaseURL, "http://cloud.example.com:8000");
  EXPECT_EQ(UrlsFull("https://cloud.example.com").BaseURL, "https://cloud.example.com");
  const std::string b = "http://cloud.example.com:8000";
  EXPECT_EQ(f.S2sDomainSync({42}), b + "/zc/v1/domains/42/sync");
  EXPECT_EQ(f.S2sDomainSync(), "/domains/:domainId/sync");  // no id: bare pattern even when full
  EXPECT_EQ(f.FaceListsByID({7}), b + "/api/v1/faceLists/7");
  // Unlike S2sDomainSync above, this pattern keeps base and prefix when no id is passed.
  EXPECT_EQ(f.FaceListsByID(), b + "/api/v1/faceLists/:faceListId");
  EXPECT_EQ(f.FaceLists(), b + "/api/v1/faceLists");
  EXPECT_EQ(f.AzureSAMLAcs(), b + "/api/v1/azureSaml/acs");
  EXPECT_EQ(f.S2sStreamingAuth(), b + "/zc/v1/streaming/auth");
  EXPECT_EQ(f.SaveDomainEvent(), b + "/zn/api/v2/events");
  // One value now stands in for /api/v1, /zc/v1 and /zn/api/v2 alike.
  f.Prefix = "/custom";
  EXPECT_EQ(f.Login(), b + "/custom/users/login");
  EXPECT_EQ(f.S2sUser({5}), b + "/custom/users/5");
  EXPECT_EQ(f.SaveDomainEvent(), b + "/custom/events");
}

}  // namespace
}  // namespace zc::model
