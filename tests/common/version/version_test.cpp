/*
 * Checks that two threads asking at once get the same version record, and that the JSON text
 * matches exactly, key order included.
 */
#include "common/version/version.h"

#include <thread>

#include <gtest/gtest.h>

namespace zc::version {
namespace {

TEST(Version, OneSharedRecordAndExactJSONKeys) {
  const VersionInfo* seen[2] = {};
  // Each thread writes only its own slot, and the joins order both writes before the comparison.
  std::thread a([&] { seen[0] = &GetVersionInfo(); }), b([&] { seen[1] = &GetVersionInfo(); });
  a.join();
  b.join();
  EXPECT_EQ(seen[0], seen[1]);
  EXPECT_EQ(GetVersionInfo().Version, "1.0");
  EXPECT_EQ(GetVersionInfoShort().BuildNumber, GetVersionInfo().BuildNumber);
  VersionInfo v{"PK", "main", "42", "abc", "1.0"};
  EXPECT_EQ(ToJSON(v), R"({"PlanKey":"PK","BranchName":"main","BuildNumber":"42","RevisionNumber":"abc","Version":"1.0"})");
  EXPECT_EQ(ToJSON(VersionInfoShort{"main", "42"}), R"({"BranchName":"main","BuildNumber":"42"})");
}

}  // namespace
}  // namespace zc::version
