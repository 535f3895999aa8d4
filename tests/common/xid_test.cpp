/*
 * Checks the id encoder against a fixed vector, then random ids for length, alphabet and repeats.
 */
#include "common/xid.h"

#include <set>

#include <gtest/gtest.h>

namespace zc {
namespace {

TEST(Xid, EncodesTwentyBase32HexCharacters) {
  // Known vector: the bytes 4d88e15b60f486e428412dc9 encode as 9m4e2mr0ui3e8a215n4g.
  XidBytes id{0x4d, 0x88, 0xe1, 0x5b, 0x60, 0xf4, 0x86, 0xe4, 0x28, 0x41, 0x2d, 0xc9};
  // Twelve bytes are 96 bits: 19 characters carry 95, and the last bit, 1, padded to 10000 is 16,
  // 'g'.
  EXPECT_EQ(EncodeXid(id), "9m4e2mr0ui3e8a215n4g");
}

TEST(Xid, RandomIDsAreUniqueAndInAlphabet) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    std::string id = RandomID();
    ASSERT_EQ(id.size(), 20u);
    for (char c : id) ASSERT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'v')) << id;
    EXPECT_TRUE(seen.insert(id).second);
  }
}

}  // namespace
}  // namespace zc
