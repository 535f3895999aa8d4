// The assembled authentication service: its parameters, the login methods it offers, and the
// provider logins that were off at start.
#include <gmock/gmock.h>

#include "cloud/services/auth/assembly.h"
#include "cloud/services/auth/fake_support.h"
#include "cloud/services/error_key.h"
#include "cloud/store/postgres/identity_fixture.h"
#include "cloud/util/metrics/backend_metrics.h"
#include "common/json/record.h"

namespace zc::services::auth {
namespace {

using namespace zc::store::fixture;
using testing::Quiet;
using zc::services::testing::Key;

class AuthAssemblyTest : public IdentityTest {
 protected:
  cloud::config::Config cfg;
  std::shared_ptr<metrics::BackendRegistry> metrics = metrics::InitBackendMetrics();

  Result<std::shared_ptr<AuthService>> New() {
    return AuthService::New({.Cfg = cfg,
                             .Logger = Quiet(),
                             .Store = std::shared_ptr<store::Store>(std::shared_ptr<store::Store>{}, &S()),
                             .Metrics = metrics});
  }
};

TEST_F(AuthAssemblyTest, ChecksItsParameters) {
  EXPECT_EQ(AuthService::New({}).error().Message(), "validate params error: cfg is required");
  EXPECT_EQ(AuthService::New({.Cfg = cfg}).error().Message(), "validate params error: logger is required");
  EXPECT_EQ(AuthService::New({.Cfg = cfg, .Logger = Quiet()}).error().Message(),
            "validate params error: store is required");
  EXPECT_EQ(AuthService::New({.Cfg = cfg, .Logger = Quiet(), .Store = std::shared_ptr<store::Store>(
                                                                  std::shared_ptr<store::Store>{}, &S())})
                .error()
                .Message(),
            "validate params error: metrics is required");
}

TEST_F(AuthAssemblyTest, LoginTypesOfTheEditions) {
  auto& a = cfg.Auth();
  a.LoginPassword = true;
  a.GoogleLoginEnabled = true;
  a.GoogleWebClientID = "g-web";
  a.VkLoginEnabled = false;
  a.VKWebClientID = "vk-web";
  a.AzureTenantID = "t-1";
  a.AzureClientID = "az-1";
  a.OktaClientID = "okta-1";
  a.OktaDomain = "corp.okta.example";
  a.FacebookWebClientID = "fb-1";
  a.AppleClientId = "org.example";
  a.VKWebClientSecret = "never shown";
  auto svc = New();
  ASSERT_TRUE(svc) << svc.error().Message();
  const std::string json = json::Marshal((*svc)->GetLoginTypes());
  EXPECT_EQ(json,
            R"({"LoginPassword":{"Enabled":true,"Properties":null},)"
            R"("AzureOAuth":{"Enabled":false,"Properties":{"clientId":"az-1","tenant":"t-1"}},)"
            R"("AzureSAML":null,)"
            R"("GooglePlus":{"Enabled":true,"Properties":{"clientId":"g-web"}},)"
            R"("Apple":{"Enabled":false,"Properties":{"clientId":"org.example"}},)"
            R"("Facebook":{"Enabled":false,"Properties":{"clientId":"fb-1"}},)"
            R"("Vk":{"Enabled":false,"Properties":{"clientId":"vk-web"}},)"
            R"("Brevik":null,)"
            R"("Okta":{"Enabled":false,"Properties":{"clientId":"okta-1","domain":"corp.okta.example"}}})");
  EXPECT_EQ(json.find("never shown"), std::string::npos);

  cfg.App().AppProjectName = "brevik";
  EXPECT_EQ(json::Marshal((*svc)->GetLoginTypes()),
            R"({"LoginPassword":{"Enabled":true,"Properties":null},"AzureOAuth":null,"AzureSAML":null,)"
            R"("GooglePlus":null,"Apple":null,"Facebook":null,"Vk":null,"Brevik":{"Enabled":true,"Properties":null},)"
            R"("Okta":null})");
}

TEST_F(AuthAssemblyTest, LoginsOffAtStartAreRefused) {
  auto svc = New().value();
  EXPECT_EQ(Key(svc->GenerateOktaAuthURL(Ctx()).error()), "error.okta.login.disabled");
  EXPECT_EQ(Key(svc->GetReveDUAuthRedirectURL().error()), "error.revedu.login.disabled");
  EXPECT_EQ(Key(svc->GetUserInfoByAzureSAML(Ctx(), "r", "").error()), "error.azure.saml.login.disabled");
  EXPECT_EQ(Key(svc->ProcessSAMLResponse(Context(), "x").error()), "error.forbidden") << "no customer provider configured";
}

TEST_F(AuthAssemblyTest, UnreachableProviderStopsStartUp) {
  cfg.Auth().OktaLoginEnabled = true;
  cfg.Auth().OktaDomain = "127.0.0.1:1";
  auto svc = AuthService::New({.Cfg = cfg,
                               .Logger = Quiet(),
                               .Store = std::shared_ptr<store::Store>(std::shared_ptr<store::Store>{}, &S()),
                               .Metrics = metrics,
                               .Providers = {.Scheme = "http"}});
  ASSERT_FALSE(svc);
  EXPECT_THAT(svc.error().Message(), ::testing::StartsWith("failed init okta oidc authentication service: "));
}

}  // namespace
}  // namespace zc::services::auth
