// The device bridge's NTP and time-zone settings, as devices read and write them.
#pragma once

#include <string>
#include <vector>

#include "common/json/record.h"

namespace zc::zrpmodels {

struct NTPInfo {
  std::string NTPurl;          // "NTPurl", left out when empty
  bool SyncIPDevices = false;  // "syncIPDevices", left out when false
};

struct TimeZone {
  std::string TimeZoneID;    // "timeZoneID", left out when empty
  std::string TimeZoneName;  // "timeZoneName", left out when empty
};

struct TimeZoneInfo {
  TimeZone Zone;                           // "timeZone"
  std::vector<TimeZone> AvailableTimeZones;  // "availableTimeZones", left out when empty
};

}  // namespace zc::zrpmodels

template <>
struct zc::json::Describe<zc::zrpmodels::NTPInfo> {
  using T = zc::zrpmodels::NTPInfo;
  static constexpr auto fields = zc::Fields(Field("NTPurl", &T::NTPurl, kOmitEmpty),
                                                 Field("syncIPDevices", &T::SyncIPDevices, kOmitEmpty));
};
template <>
struct zc::json::Describe<zc::zrpmodels::TimeZone> {
  using T = zc::zrpmodels::TimeZone;
  static constexpr auto fields = zc::Fields(Field("timeZoneID", &T::TimeZoneID, kOmitEmpty),
                                                 Field("timeZoneName", &T::TimeZoneName, kOmitEmpty));
};
template <>
struct zc::json::Describe<zc::zrpmodels::TimeZoneInfo> {
  using T = zc::zrpmodels::TimeZoneInfo;
  static constexpr auto fields = zc::Fields(Field("timeZone", &T::Zone),
                                                 Field("availableTimeZones", &T::AvailableTimeZones, kOmitEmpty));
};
