// The analytics program links only the primitives, detector errors, security and events packages:
// their files are registered, the authentication and logic packages are not.

#include <set>
#include <string>

#include <gtest/gtest.h>

#include "cloud/bl/schema.h"

namespace {

TEST(SchemaDataGroup, OnlyTheLinkedPackagesAreRegistered) {
  ASSERT_FALSE(zc::bl::RegisterSchema());
  std::set<std::string> packages;
  for (const char* p : {"tolvane.bl.primitive", "tolvane.bl.errors", "tolvane.bl.security", "tolvane.bl.events"})
    EXPECT_FALSE(zc::bl::RegistrationOrder(p).empty()) << p;
  for (const char* p : {"tolvane.bl.auth", "tolvane.bl.logic", "tolvane.bl.config", "tolvane.bl.groups"})
    EXPECT_TRUE(zc::bl::RegistrationOrder(p).empty()) << p;
  auto m = zc::bl::FindMethod("tolvane.bl.events.EventHistoryService.FindSimilarObjects");
  ASSERT_TRUE(m.has_value()) << m.error().Message();
  EXPECT_EQ(m->full_name, "/tolvane.bl.events.EventHistoryService/FindSimilarObjects");
  EXPECT_FALSE(zc::bl::FindMethod("tolvane.bl.auth.AuthenticationService.Authenticate2").has_value());
}

}  // namespace
