// The device rules that need no server: the device id of a MAC address, the NTP address check,
// the login checksum and the firmware log's reading.
#include <gtest/gtest.h>

#include "cloud/model/site.h"
#include "cloud/service/device/service.h"
#include "cloud/services/devices/service.h"

namespace zc::service::device {
namespace {

// Colons, dashes or no separators at all give the same twelve upper-case hex digits. Eleven or
// thirteen digits, a letter past F, spaces as separators and empty text are all refused.
TEST(DeviceRules, TheDeviceIDOfAMACAddress) {
  struct Case {
    const char* mac;
    const char* id;  // "" when refused
  } cases[] = {
      {"aa:bb:cc:dd:ee:ff", "AABBCCDDEEFF"}, {"AA-BB-CC-DD-EE-FF", "AABBCCDDEEFF"}, {"aabbccddeeff", "AABBCCDDEEFF"},
      {"AABBCCDDEEF", ""}, {"AABBCCDDEEFF0", ""}, {"AA:BB:CC:DD:EE:FG", ""}, {"AA BB CC DD EE FF", ""}, {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mac);
    auto id = model::TruncateMACAddress(c.mac);
    // The ASSERT in each branch stops the test before error() or the value is read from a result
    // that does not hold it.
    if (*c.id == '\0') {
      ASSERT_FALSE(id);
      EXPECT_EQ(id.error().Message(), "invalid MAC address");
    } else {
      ASSERT_TRUE(id);
      EXPECT_EQ(*id, c.id);
    }
  }
}

// A port may be left empty after its colon, but 0 and 65536 are out of range while 65535 passes. A
// bare IPv6 address is accepted whole, its last group not taken for a port; with a port it needs
// brackets.
TEST(DeviceRules, NTPServerAddresses) {
  // One character over the 63 that DNS allows in a label. The table keeps a raw pointer into this
  // string, so it must outlive the loop.
  static const std::string longLabel(64, 'a');
  struct Case {
    const char* addr;
    bool ok;
  } cases[] = {
      {"192.0.2.10", true},      {"192.0.2.10:123", true},   {"192.0.2.10:", true},     {"pool.ntp.org", true},
      {"ntp-1.example:65535", true}, {"[2001:db8::1]:123", true}, {"2001:db8::1", true},  {"localhost", true},
      {"192.0.2.10:0", false},   {"192.0.2.10:65536", false}, {"-bad.example", false},  {"bad-.example", false},
      {"a..b", false},           {"under_score.example", false}, {"[2001:db8::1]x", false}, {"host:12a", false},
      {longLabel.c_str(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.addr);
    EXPECT_EQ(model::IsValidNTPAddress(c.addr), c.ok);
  }
}

// The digest devices in the field compute: over the MAC exactly as sent.
TEST(DeviceRules, TheLoginChecksumIsOverTheMACAsSent) {
  // The two calls differ only in how the MAC is spelled, yet the digests differ: normalising it
  // first, as for the device id, would change this one.
  EXPECT_EQ(DeviceLoginChecksum("2024-05-01T10:00:00Z", "nonce-1", "aa:bb:cc:dd:ee:ff", "SN-42"),
            "yJDFNkkfoukA2rtD5zs5xRMewv8=");
  EXPECT_EQ(DeviceLoginChecksum("2024-05-01T10:00:00Z", "nonce-1", "AABBCCDDEEFF", "SN-42"),
            "ef7+4LrCCZhWml8s8XADG2lETj4=");
}

TEST(DeviceRules, AFirmwareUpdateInProgressForMoreThanFifteenMinutesReadsAsFailed) {
  // One instant serves every reading, so the ages are exactly 10 and 16 minutes however slowly the
  // test runs.
  const Time now = Time::Now();
  services::devices::FirmwareUpdatingLog log{.Timestamp = now - std::chrono::minutes(10), .Level = 1,
                                             .Message = "downloading", .InProgress = true};
  auto fresh = services::devices::AsRead(log, now);
  EXPECT_TRUE(fresh.InProgress);
  EXPECT_EQ(fresh.Level, 1);
  EXPECT_EQ(fresh.Message, "downloading");
  // Past the limit the reading clears InProgress, raises Level from 1 to 2 and prefixes the
  // message, but keeps the entry's own time.
  log.Timestamp = now - std::chrono::minutes(16);
  auto stale = services::devices::AsRead(log, now);
  EXPECT_FALSE(stale.InProgress);
  EXPECT_EQ(stale.Level, 2);
  EXPECT_EQ(stale.Message, "failed update firmware: downloading");
  EXPECT_EQ(stale.Timestamp, log.Timestamp);
  // The entry is still 16 minutes old, so only the flag decides here. The plain message also shows
  // that the earlier reading left log itself unchanged.
  log.InProgress = false;
  EXPECT_EQ(services::devices::AsRead(log, now).Message, "downloading") << "a finished entry stays as it is";
}

}  // namespace
}  // namespace zc::service::device
