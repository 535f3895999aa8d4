#include "cloud/zarnexrp/zrpmodels/bridge.h"

#include "common/json/codec.h"

ZC_JSON_INSTANTIATE(zc::zrpmodels::NTPInfo);
ZC_JSON_INSTANTIATE(zc::zrpmodels::TimeZone);
ZC_JSON_INSTANTIATE(zc::zrpmodels::TimeZoneInfo);
