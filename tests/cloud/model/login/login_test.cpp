/*
 * Checks two chaining styles: LoginParams changes itself and returns a reference, while
 * MfaUserSettings returns a changed copy.
 */
#include "cloud/model/login/login.h"

#include <gtest/gtest.h>

namespace zc::model {
namespace {

TEST(LoginParams, WithParamMakesTheMapAndChains) {
  LoginParams p;
  EXPECT_FALSE(p.Properties.has_value());
  // The third call reuses clientId and replaces abc, so the map holds two entries, not three.
  LoginParams& same = p.WithParam("clientId", "abc").WithParam("issuer", "https://idp").WithParam("clientId", "xyz");
  EXPECT_EQ(&same, &p);
  ASSERT_TRUE(p.Properties);
  EXPECT_EQ(p.Properties->size(), 2u);
  EXPECT_EQ(p.Properties->at("clientId"), "xyz");
}

TEST(MfaUserSettings, FlagsAndCopies) {
  // Either factor alone makes IsNeed2FA true, so each is switched on separately.
  MfaUserSettings totpOnly = MfaUserSettings().WithTotpEnabled(true);
  EXPECT_TRUE(totpOnly.IsNeed2FA());
  EXPECT_TRUE(totpOnly.IsTotpEnabled());
  EXPECT_FALSE(totpOnly.IsRerozBasedOTPEnabled());
  MfaUserSettings off = totpOnly.WithTotpEnabled(false);
  EXPECT_FALSE(off.IsNeed2FA());
  EXPECT_TRUE(totpOnly.IsTotpEnabled());  // the original is unchanged
  EXPECT_TRUE(MfaUserSettings().WithRerozBasedOTPEnabled(true).IsNeed2FA());
  EXPECT_FALSE(MfaUserSettings().IsNeed2FA());
}

}  // namespace
}  // namespace zc::model
