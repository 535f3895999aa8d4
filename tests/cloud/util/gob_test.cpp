#include "cloud/util/gob.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <vector>

#include "common/json/codec.h"

namespace zc::util {
namespace {

struct ParkedContainer {
  int64_t ID = 0;
  std::string Name;
  std::optional<std::string> Address;
  std::vector<int64_t> Devices;
  std::map<std::string, std::string> Meta;
  friend bool operator==(const ParkedContainer&, const ParkedContainer&) = default;
};

}  // namespace
}  // namespace zc::util

template <>
struct zc::json::Describe<zc::util::ParkedContainer> {
  using T = zc::util::ParkedContainer;
  static constexpr auto fields =
      std::make_tuple(zc::json::Field("id", &T::ID), zc::json::Field("name", &T::Name),
                      zc::json::Field("address", &T::Address), zc::json::Field("devices", &T::Devices),
                      zc::json::Field("meta", &T::Meta));
};
ZC_JSON_INSTANTIATE(zc::util::ParkedContainer);

namespace zc::util {
namespace {

TEST(Gob, RoundTripAndForeignData) {
  ParkedContainer in{7, "gate <1> & co", std::nullopt, {1, 2, 3}, {{"k", "v"}}};
  auto bytes = GobEncode(in);
  ASSERT_TRUE(bytes);
  ParkedContainer out;
  ASSERT_FALSE(GobDecode(*bytes, out));
  EXPECT_EQ(out, in);

  ParkedContainer untouched;
  EXPECT_EQ(GobDecode("{\"id\":1}", untouched).Message(), "gob: unknown data");
  EXPECT_TRUE(GobDecode(std::string(kGobHeader) + "{\"id\":", untouched));
}

}  // namespace
}  // namespace zc::util
