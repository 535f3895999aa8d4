/*
 * Checks that a described record survives encoding and decoding, and that foreign or broken data
 * is refused. GobEncode and GobDecode find the members through the record's Describe
 * specialisation, as the JSON functions do. The second half puts a ZNTime inside such a record and
 * checks its text form.
 */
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

// A specialisation must stand in a namespace enclosing the template, so the test's own namespaces
// are closed before it and opened again after.
template <>
struct zc::json::Describe<zc::util::ParkedContainer> {
  using T = zc::util::ParkedContainer;
  static constexpr auto fields =
      zc::Fields(zc::json::Field("id", &T::ID), zc::json::Field("name", &T::Name),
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
  // GobDecode returns an Error, which is true on failure, whereas the Result of GobEncode is true
  // on success.
  ASSERT_FALSE(GobDecode(*bytes, out));
  EXPECT_EQ(out, in);

  ParkedContainer untouched;
  // Valid JSON without the leading kGobHeader is refused as foreign. With the header but cut
  // short, as below, it fails too.
  EXPECT_EQ(GobDecode("{\"id\":1}", untouched).Message(), "gob: unknown data");
  EXPECT_TRUE(GobDecode(std::string(kGobHeader) + "{\"id\":", untouched));
}

}  // namespace
}  // namespace zc::util

// ZNTime inside a described record.
#include "cloud/util/zntime_json.h"

namespace zc::util {
namespace {
struct SyncMessage {
  std::string Kind;
  ZNTime Timestamp;
};
}  // namespace
}  // namespace zc::util

template <>
struct zc::json::Describe<zc::util::SyncMessage> {
  using T = zc::util::SyncMessage;
  static constexpr auto fields =
      zc::Fields(zc::json::Field("kind", &T::Kind), zc::json::Field("timestamp", &T::Timestamp));
};
ZC_JSON_INSTANTIATE(zc::util::SyncMessage);

namespace zc::util {
namespace {

TEST(ZNTimeJSON, InsideARecord) {
  SyncMessage m{"faces", ZNTime{*Time::FromUnix(1709622489, 120'000'000)}};
  std::string json = zc::json::Marshal(m);
  // 120000000 nanoseconds print as ".12": trailing zeros are dropped.
  EXPECT_EQ(json, R"({"kind":"faces","timestamp":"20240305T070809.12"})");
  auto back = zc::json::Unmarshal<SyncMessage>(json);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Timestamp.T, m.Timestamp.T);
  // Starts with a time other than zero, so the last check shows that the failed decoding of null
  // resets it.
  SyncMessage bad{"x", ZNTime{*Time::FromUnix(5)}};
  EXPECT_TRUE(zc::json::UnmarshalInto(R"({"timestamp":null})", bad));
  EXPECT_EQ(bad.Timestamp.T, Time{});
}

}  // namespace
}  // namespace zc::util
