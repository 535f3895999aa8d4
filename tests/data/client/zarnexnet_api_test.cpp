// The cloud client's questions asked through the client generated from the cloud routes'
// description, against a loopback peer that answers as those routes are documented to: what each
// sends (path, query, the internal token on the service-to-service routes only, the user's token
// where one is given), how the answers are read (keys without regard to letter case, an empty
// body is no answer), the fixed errors of empty answers, and failures named by operation and
// status and kept like answers.
#include <gtest/gtest.h>

#include "common/unavailable.h"
#include "data/client/zarnexnet.h"
#include "recording_peer.h"

namespace zc::data::client {
namespace {

testing::RecordingPeer DescribedCloud() {
  return testing::RecordingPeer(
      {
          {"GET", "/cloud/api/v3/zc-backend/domains/:domain/cameras",
           R"({"domainCameras":[{"accessPoint":"hosts/a","displayId":"1","displayName":"One"},null,)"
           R"({"accessPoint":"","displayId":"2"},{"accessPoint":"hosts/a","displayId":"3","displayName":"Three"}]})"},
          {"GET", "/cloud/zc/v1/domains/:domain/fields",
           R"([{"id":4,"name":"account","value":"AC-1"},{"ID":5,"Name":"seats","value":{"rows":[1,"b"]}}])"},
          {"GET", "/cloud/api/v1/domains/:domain/user", R"({"userId":77})"},
          {"GET", "/cloud/zc/v1/user/:user/sites/count", R"([{"DomainID":3,"SitesCount":2},{"domainId":4,"sitesCount":0}])"},
          {"GET", "/cloud/zc/v1/domains/:domain/containers", R"([{"id":9,"name":"c9","vmsNodeName":"n1"}])"},
      },
      {"X-Service-Token", "Authorization"}, R"({"result":"Error","statusCode":500,"messageKey":"error.internal"})");
}

ZarnexNetRestClient& Opened(testing::RecordingPeer& peer, std::shared_ptr<ZarnexNetRestClient>& keep) {
  ZarnexNetRestClient::Options opts;
  opts.service_token = "internal-token";
  auto c = ZarnexNetRestClient::New(peer.URL() + "/cloud/", opts);
  EXPECT_TRUE(c) << c.error().Message();
  keep = *c;
  return *keep;
}

TEST(ZarnexNetRestClientAPI, AnswersAreReadAndKept) {
  auto peer = DescribedCloud();
  std::shared_ptr<ZarnexNetRestClient> keep;
  auto& c = Opened(peer, keep);

  auto cameras = c.GetDomainCameras(12, "user-token");
  ASSERT_TRUE(cameras) << cameras.error().Message();
  ASSERT_EQ(cameras->size(), 1u) << "no access point: skipped; the same one twice: the later kept";
  EXPECT_EQ(cameras->at("hosts/a").DisplayID, "3");
  EXPECT_EQ(cameras->at("hosts/a").DisplayName, "Three");

  auto fields = c.GetDomainFields(12);
  ASSERT_TRUE(fields) << fields.error().Message();
  ASSERT_EQ(fields->size(), 2u);
  EXPECT_EQ(fields->at(0).ID, 4);
  EXPECT_EQ(fields->at(0).Value, R"("AC-1")");
  EXPECT_EQ(fields->at(1).Name, "seats") << "keys are matched without regard to letter case";
  EXPECT_EQ(fields->at(1).Value, R"({"rows":[1,"b"]})") << "any JSON value, as sent";

  auto owner = c.GetUserIDByDomainID(12);
  ASSERT_TRUE(owner) << owner.error().Message();
  EXPECT_EQ(*owner, 77);

  auto sites = c.GetDomainsSitesCount(77);
  ASSERT_TRUE(sites) << sites.error().Message();
  ASSERT_EQ(sites->size(), 2u);
  EXPECT_EQ(sites->at(0).DomainID, 3);
  EXPECT_EQ(sites->at(0).SitesCount, 2);
  EXPECT_EQ(sites->at(1).DomainID, 4);

  auto containers = c.GetDomainContainers(12, "n 1");
  ASSERT_TRUE(containers) << containers.error().Message();
  ASSERT_EQ(containers->size(), 1u);
  EXPECT_EQ(containers->at(0).ID, 9);
  EXPECT_EQ(containers->at(0).Name, "c9");
  EXPECT_EQ(containers->at(0).VmsNodeName, "n1");
  ASSERT_TRUE(c.GetDomainContainers(12, ""));  // another node: another question

  // Everything again: kept, nothing more is sent. Another user's token is another question.
  ASSERT_TRUE(c.GetDomainCameras(12, "user-token"));
  ASSERT_TRUE(c.GetDomainFields(12));
  ASSERT_TRUE(c.GetUserIDByDomainID(12));
  ASSERT_TRUE(c.GetDomainsSitesCount(77));
  ASSERT_TRUE(c.GetDomainContainers(12, "n 1"));
  ASSERT_TRUE(c.GetDomainCameras(12, "other-token"));
  EXPECT_EQ(peer.Seen(), (std::vector<std::string>{
                             "GET /cloud/api/v3/zc-backend/domains/12/cameras||Bearer user-token|",
                             "GET /cloud/zc/v1/domains/12/fields|internal-token||",
                             "GET /cloud/api/v1/domains/12/user|||",
                             "GET /cloud/zc/v1/user/77/sites/count|internal-token||",
                             "GET /cloud/zc/v1/domains/12/containers?nodeName=n+1|internal-token||",
                             "GET /cloud/zc/v1/domains/12/containers|internal-token||",
                             "GET /cloud/api/v3/zc-backend/domains/12/cameras||Bearer other-token|",
                         }));
}

TEST(ZarnexNetRestClientAPI, EmptyAnswersAndFailuresAreNamed) {
  // Empty answers: the fixed errors where the question must find something.
  testing::RecordingPeer empty(
      {
          {"GET", "/cloud/api/v1/domains/:domain/user", "{}"},
          {"GET", "/cloud/zc/v1/user/:user/sites/count", "[]"},
          {"GET", "/cloud/zc/v1/domains/:domain/containers", ""},
          {"GET", "/cloud/zc/v1/domains/:domain/fields", ""},
          {"GET", "/cloud/api/v3/zc-backend/domains/:domain/cameras", ""},
      },
      {});
  std::shared_ptr<ZarnexNetRestClient> keep_empty;
  auto& e = Opened(empty, keep_empty);
  EXPECT_EQ(e.GetUserIDByDomainID(1).error().Message(), "get user id by domain id: domain not found by id");
  EXPECT_EQ(e.GetDomainsSitesCount(1).error().Message(), "get domains sites count: domain sites not found by user id");
  EXPECT_EQ(e.GetDomainContainers(1, "").error().Message(),
            "get domain containers: resource containers not found by domain id and node name");
  auto no_fields = e.GetDomainFields(1);
  ASSERT_TRUE(no_fields) << no_fields.error().Message();
  EXPECT_TRUE(no_fields->empty());
  auto no_cameras = e.GetDomainCameras(1, "t");
  ASSERT_TRUE(no_cameras) << no_cameras.error().Message();
  EXPECT_TRUE(no_cameras->empty());

  // Failures: a declared status with the cloud's error envelope, one without a body, one the
  // operation does not declare; each kept like an answer.
  auto peer = DescribedCloud();
  std::shared_ptr<ZarnexNetRestClient> keep;
  auto& c = Opened(peer, keep);
  struct Case {
    int status;
    std::function<Error()> call;
    std::string text;
  };
  auto err = [](auto r) { return r ? Error() : r.error(); };
  const std::vector<Case> cases = {
      {500, [&] { return err(c.GetUserIDByDomainID(2)); },
       "get user id by domain id: memoize key \"user_id_by_domain_id_2\": [GET /api/v1/domains/{domainId}/user][500] "
       R"(getUserIdByDomainIdInternalServerError {"result":"Error","statusCode":500})"},
      {404, [&] { return err(c.GetDomainsSitesCount(3)); },
       "get domains sites count: memoize key \"domains_sites_count_by_reroz_user_id_3\": [GET "
       R"(/zc/v1/user/{userId}/sites/count][404] getDomainsSitesCountNotFound {"result":"Error","statusCode":500})"},
      {401, [&] { return err(c.GetDomainCameras(4, "secret-token")); },
       "[GET /api/v3/zc-backend/domains/{domainId}/cameras][401] getDomainCamerasUnauthorized"},
      {404, [&] { return err(c.GetDomainFields(5)); },
       "get domain fields: memoize key \"DomainFields5\": [GET /zc/v1/domains/{domainId}/fields] getDomainFields "
       "(status 404): {}"},
      {403, [&] { return err(c.GetDomainContainers(6, "")); },
       "get domain containers: memoize key \"domain_containers_6\": [GET /zc/v1/domains/{domainId}/containers] "
       "getDomainContainers (status 403): {}"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.text);
    peer.Fail(k.status);
    const size_t before = peer.Seen().size();
    Error first = k.call();
    ASSERT_TRUE(first);
    EXPECT_NE(first.Message().find(k.text), std::string::npos) << first.Message();
    EXPECT_EQ(first.Message().find("secret-token"), std::string::npos) << "a token reached an error text";
    peer.Fail(200);
    ASSERT_TRUE(k.call()) << "the failure is kept";
    EXPECT_EQ(peer.Seen().size(), before + 1);
  }
}

// The token check's three questions: what each sends (the token in the body alone, the internal
// token on the service-to-service routes only, no user credentials), how the introspection is read
// (claims keys without regard to letter case, flags it does not know ignored, "active" and
// "permissions" absent read false), that nothing is kept, and how failures are named without the
// token.
TEST(ZarnexNetRestClientAPI, TheTokenChecksQuestionsAreAskedAnewAndNamedWithoutTheToken) {
  testing::RecordingPeer peer(
      {
          {"POST", "/cloud/api/v1/auth/introspect",
           R"({"result":"Ok","statusCode":200,"resultObject":{"userid":42,"UserName":"ann","DomainID":3,)"
           R"("OrganizationID":9,"OrganizationName":"Org","tokentype":"accessToken","Active":true,)"
           R"("permissions":{"canReports":true,"canLPR":true,"canEditDashboardsInMarketplace":true,"canadmin":1}}})"},
          {"GET", "/cloud/zc/v1/shared/token/:user", R"({"shareToken":"st-5"})"},
          {"GET", "/cloud/zc/v1/users/domains/permissions",
           R"([{"domainId":3,"permissions":{"canViewSites":true}},null,{"domainId":3},{"domainId":7,"permissions":null}])"},
      },
      {"X-Service-Token", "Authorization", "Content-Type"},
      R"({"result":"Error","resultObject":null,"messageKey":"error.internal","statusCode":500})");
  std::shared_ptr<ZarnexNetRestClient> keep;
  auto& c = Opened(peer, keep);

  auto claims = c.IntrospectJWT("secret-token");
  ASSERT_TRUE(claims) << claims.error().Message();
  ASSERT_TRUE(claims->has_value());
  const auth::ZarnexNetClaims& got = **claims;
  EXPECT_EQ(got.UserID, 42);
  EXPECT_EQ(got.UserName, "ann");
  EXPECT_EQ(got.DomainID, 3);
  EXPECT_EQ(got.OrganizationID, 9);
  EXPECT_EQ(got.OrganizationName, "Org");
  EXPECT_EQ(got.TokenType, "accessToken");
  EXPECT_TRUE(got.Active);
  auth::UserPermissions rights;
  rights.CanReports = true;
  rights.CanCreateAndEditDashboardsInMarketplace = true;
  EXPECT_EQ(got.Permissions, rights) << "the analytics flags alone";
  auto share = c.GetSharedToken(5);
  ASSERT_TRUE(share) << share.error().Message();
  EXPECT_EQ(*share, "st-5");
  auto domains = c.GetDomainPermissions(5);
  ASSERT_TRUE(domains) << domains.error().Message();
  EXPECT_EQ(*domains, (std::vector<int64_t>{3, 3, 7})) << "a null entry names no domain";
  // Asked again: nothing is kept here (the token check keeps its introspections itself).
  ASSERT_TRUE(c.IntrospectJWT("secret-token"));
  ASSERT_TRUE(c.GetDomainPermissions(5));
  EXPECT_EQ(peer.Seen(), (std::vector<std::string>{
                             R"(POST /cloud/api/v1/auth/introspect|||application/json|{"token":"secret-token"})",
                             "GET /cloud/zc/v1/shared/token/5|internal-token|||",
                             "GET /cloud/zc/v1/users/domains/permissions?userId=5|internal-token|||",
                             R"(POST /cloud/api/v1/auth/introspect|||application/json|{"token":"secret-token"})",
                             "GET /cloud/zc/v1/users/domains/permissions?userId=5|internal-token|||",
                         }));

  // Answers without what was asked: no claims, no share token, no domains.
  testing::RecordingPeer bare(
      {
          {"POST", "/cloud/api/v1/auth/introspect", R"({"result":"Ok","statusCode":200})"},
          {"GET", "/cloud/zc/v1/shared/token/:user", ""},
          {"GET", "/cloud/zc/v1/users/domains/permissions", "null"},
      },
      {});
  std::shared_ptr<ZarnexNetRestClient> keep_bare;
  auto& b = Opened(bare, keep_bare);
  auto none = b.IntrospectJWT("secret-token");
  ASSERT_TRUE(none) << none.error().Message();
  EXPECT_FALSE(none->has_value());
  EXPECT_EQ(*b.GetSharedToken(5), "");
  EXPECT_TRUE(b.GetDomainPermissions(5)->empty());

  // A claim of the wrong type is a failure, not a claim of zero.
  testing::RecordingPeer odd({{"POST", "/cloud/api/v1/auth/introspect", R"({"resultObject":{"UserID":"42"}})"}}, {});
  std::shared_ptr<ZarnexNetRestClient> keep_odd;
  auto& o = Opened(odd, keep_odd);
  auto wrong = o.IntrospectJWT("secret-token");
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(wrong.error().Message().starts_with("introspect token: ")) << wrong.error().Message();

  // A success answer that does not read says nothing of the token or of the user's domains: the
  // cloud is to be asked again, the token is not refused on it.
  for (const std::string body : {std::string(R"({"resultObject":{"UserID":"42"}})"),
                                 std::string("<html><body>Service update in progress</body></html>"),
                                 std::string(R"([{"domainId":"three"}])")}) {
    SCOPED_TRACE(body);
    testing::RecordingPeer broken({{"POST", "/cloud/api/v1/auth/introspect", body},
                                   {"GET", "/cloud/zc/v1/users/domains/permissions", body}},
                                  {});
    std::shared_ptr<ZarnexNetRestClient> keep_broken;
    auto& k = Opened(broken, keep_broken);
    auto introspected = k.IntrospectJWT("secret-token");
    ASSERT_FALSE(introspected);
    EXPECT_TRUE(Is(introspected.error(), ErrUnavailable())) << introspected.error().Message();
    auto permissions = k.GetDomainPermissions(5);
    ASSERT_FALSE(permissions);
    EXPECT_TRUE(Is(permissions.error(), ErrUnavailable())) << permissions.error().Message();
  }

  struct Case {
    int status;
    std::function<Error()> call;
    std::string text;
  };
  auto err = [](auto r) { return r ? Error() : r.error(); };
  const std::vector<Case> cases = {
      {500, [&] { return err(c.IntrospectJWT("secret-token")); },
       R"(introspect token: [POST /api/v1/auth/introspect][500] introspectJWTInternalServerError {"result":"Error","statusCode":500})"},
      {401, [&] { return err(c.IntrospectJWT("secret-token")); },
       "introspect token: [POST /api/v1/auth/introspect] introspectJWT (status 401): {}"},
      {400, [&] { return err(c.GetSharedToken(0)); },
       R"(get shared token: [GET /zc/v1/shared/token/{userId}][400] getSharedTokenBadRequest {"result":"Error","statusCode":500})"},
      {401, [&] { return err(c.GetSharedToken(5)); },
       "get shared token: [GET /zc/v1/shared/token/{userId}] getSharedToken (status 401): {}"},
      {500, [&] { return err(c.GetDomainPermissions(5)); },
       "get domain permissions: [GET /zc/v1/users/domains/permissions] getDomainPermissions (status 500): {}"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.text);
    peer.Fail(k.status);
    Error first = k.call();
    ASSERT_TRUE(first);
    EXPECT_EQ(first.Message(), k.text);
    EXPECT_EQ(first.Message().find("secret-token"), std::string::npos) << "a token reached an error text";
  }
}

}  // namespace
}  // namespace zc::data::client
