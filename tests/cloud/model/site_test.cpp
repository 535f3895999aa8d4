#include <gtest/gtest.h>

#include <chrono>

#include "cloud/errors/apperror.h"
#include "cloud/model/site.h"
#include "cloud/model/units/units.h"

namespace zc::model {
namespace {

using namespace std::chrono_literals;

std::string Repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(DeviceTunnel, PasswordIsReadButNeverWritten) {
  auto d = zc::json::Unmarshal<DeviceTunnel>(R"({"id":1,"name":"cam","login":"admin","password":"p4ss"})");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->Password, "p4ss");
  const auto json = zc::json::Marshal(*d);
  EXPECT_EQ(json.find("p4ss"), std::string::npos) << json;
  EXPECT_EQ(json.find("password"), std::string::npos);
  EXPECT_NE(json.find(R"("login":"admin")"), std::string::npos);
}

TEST(DeviceTunnel, States) {
  DeviceTunnel t;
  EXPECT_FALSE(t.IsActive());
  t.Type = "camera";
  EXPECT_TRUE(t.IsActive());
  EXPECT_TRUE(t.IsCamera());
  t.ExpiresAt = zc::Time::Now() + 1h;
  EXPECT_FALSE(t.IsActive());
  EXPECT_FALSE(t.IsExpired());
  t.ExpiresAt = zc::Time::Now() - 1h;
  EXPECT_TRUE(t.IsExpired());
  t.ExpiresAt = Time{};
  EXPECT_TRUE(t.IsActive());
  EXPECT_FALSE(t.IsEqualFirmwareVersion("1.0"));
  t.Firmware = "1.0";
  EXPECT_TRUE(t.IsEqualFirmwareVersion("1.0"));
}

TEST(ListUserDevice, InMemoryFilters) {
  ListUserDevice online, expired, waiting;
  online.Online = true;
  expired.ExpiresAt = zc::Time::Now() - 1h;
  waiting.ExpiresAt = zc::Time::Now() + 1h;
  waiting.IsReset = true;
  EXPECT_TRUE(expired.IsOffline());
  EXPECT_FALSE(waiting.IsOffline());
  EXPECT_FALSE(waiting.IsOnline());
  EXPECT_TRUE(waiting.NotAdded());
  EXPECT_TRUE(ListUserDevice{}.IsOffline());

  auto keep = [](const std::vector<FilterListUserDeviceFn>& fs, const ListUserDevice& d) {
    return std::all_of(fs.begin(), fs.end(), [&](const auto& f) { return f(&d); });
  };
  MemoryFilterParams p;
  EXPECT_TRUE(BuildDeviceInMemoryFilters(p).empty());
  p.DeviceStatus = std::make_shared<std::string>("pending");
  auto fs = BuildDeviceInMemoryFilters(p);
  EXPECT_FALSE(keep(fs, online));
  EXPECT_FALSE(keep(fs, expired));
  EXPECT_TRUE(keep(fs, waiting));
  p.LostToken = std::make_shared<bool>(false);
  EXPECT_FALSE(keep(BuildDeviceInMemoryFilters(p), waiting));
  p.DeviceStatus = std::make_shared<std::string>("offline");
  EXPECT_TRUE(keep(BuildDeviceInMemoryFilters(p), expired));
}

TEST(UpdateDeviceParams, LengthsInCharacters) {
  UpdateDeviceParams ok;
  ok.Name = Repeat("ж", 200);
  EXPECT_FALSE(ok.Validate());

  UpdateDeviceParams longName;
  longName.Name = Repeat("ж", 201);
  longName.Login = std::string(300, 'l');
  auto v = zc::As<apperror::ValidationError>(longName.Validate());
  ASSERT_TRUE(v);
  EXPECT_EQ(v->App().Key, "error.bad.name.for.device");
  EXPECT_EQ(v->App().Desc, "bad name for device");
  EXPECT_EQ(v->App().Err.Message(), "device.name.too.long");

  UpdateDeviceParams trimmed;
  trimmed.Name = " " + std::string(199, 'n') + " ";
  trimmed.Login = std::string(201, 'l');
  auto login = zc::As<apperror::ValidationError>(trimmed.Validate());
  ASSERT_TRUE(login);
  EXPECT_EQ(login->App().Key, "error.bad.login.for.device");
  EXPECT_EQ(trimmed.Name, std::string(199, 'n'));

  UpdateDeviceParams pass;
  pass.Password = std::string(201, 'p');
  EXPECT_EQ(zc::As<apperror::ValidationError>(pass.Validate())->App().Key, "error.bad.password.for.device");
}

TEST(QueryParamsGetVideoDevices, Validate) {
  auto q = [](const char* dt, const char* row) {
    QueryParamsGetVideoDevices p;
    if (dt) p.SortParams.DataType = std::make_shared<std::string>(dt);
    if (row) p.SortParams.RowName = std::make_shared<std::string>(row);
    return p;
  };
  EXPECT_TRUE(q(nullptr, nullptr).Validate());
  EXPECT_FALSE(q("device", nullptr).Validate());
  EXPECT_TRUE(q("device", "address").Validate());
  EXPECT_FALSE(q("domain", "address").Validate());
  EXPECT_TRUE(q("domain", "name").Validate());
  EXPECT_FALSE(q("site", "name").Validate());

  auto dates = q(nullptr, nullptr);
  const Time t = *zc::Time::ParseRFC3339("2024-01-01T00:00:00Z");
  dates.DBFilterParams.StartDate = std::make_shared<Time>(t);
  dates.DBFilterParams.EndDate = std::make_shared<Time>(t);
  EXPECT_TRUE(dates.Validate());
  dates.DBFilterParams.EndDate = std::make_shared<Time>(t - 1ms);
  EXPECT_FALSE(dates.Validate());
}

TEST(Containers, Computations) {
  Container c;
  auto dev = [](int64_t id, int64_t channels, int64_t depth) {
    auto d = std::make_shared<ContainerVideoDevice>();
    d->ID = id;
    d->ChannelsCount = channels;
    d->ArchiveDepthDays = depth;
    return d;
  };
  c.VideoDevices = {dev(1, 4, 10), dev(2, 2, 30)};
  EXPECT_EQ(c.FullCamerasAmount(), 6);
  EXPECT_EQ(c.GetArchiveDepthDaysForVideoDevicesWithID(2), 30);
  EXPECT_EQ(c.GetArchiveDepthDaysForVideoDevicesWithID(3), 0);
  EXPECT_FALSE(c.IsObjectsLimitExceeded());
  c.MarkObjectsLimitExceeded(Time{} + 1s);
  EXPECT_TRUE(c.IsObjectsLimitExceeded());
  c.UnMarkObjectsLimitExceeded();
  EXPECT_FALSE(c.IsObjectsLimitExceeded());

  ContainerVideoDevice d;
  EXPECT_TRUE(d.GetStreamsAsList().empty());
  auto ch1 = std::make_shared<ContainerVideoDeviceChannel>(), ch2 = std::make_shared<ContainerVideoDeviceChannel>();
  auto s1 = std::make_shared<ContainerVideoDeviceStream>(), s2 = std::make_shared<ContainerVideoDeviceStream>(),
       s3 = std::make_shared<ContainerVideoDeviceStream>();
  ch1->Streams = {s1, s2};
  ch2->Streams = {s3};
  d.Channels = {ch1, ch2};
  EXPECT_EQ(d.GetStreamsAsList(), (std::vector<std::shared_ptr<ContainerVideoDeviceStream>>{s1, s2, s3}));

  AuthDeviceError plain("error.x");
  EXPECT_EQ(plain.Message(), "auth device error with key: error.x");
  AuthDeviceError caused("error.x", zc::NewError("boom"));
  EXPECT_EQ(caused.Message(), "auth device error with key: error.x and description: boom");
}

TEST(RemoteUnits, Differences) {
  units::RemoteArchive a, b;
  a.Size = b.Size = 5;
  a.DisplayID = "x";
  b.DisplayID = "y";
  EXPECT_FALSE(a.DiffersFrom(b));
  b.Size = 6;
  EXPECT_TRUE(a.DiffersFrom(b));
  units::RemoteDetector d1, d2;
  EXPECT_TRUE(a.DiffersFrom(d1));
  d1.DetectorType = "motion";
  d2.DetectorType = "motion";
  d2.AccessPoint = "other";
  EXPECT_FALSE(d1.DiffersFrom(d2));
  units::RemoteUnitDiff diff;
  diff.NodeName = "n";
  EXPECT_TRUE(diff.IsEmpty());
  diff.Removed.push_back(std::make_shared<units::RemoteArchive>());
  EXPECT_FALSE(diff.IsEmpty());
}

}  // namespace
}  // namespace zc::model
