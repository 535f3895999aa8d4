// The JSON form of ZNTime inside records described with zc::json::Describe. Include only from
// .cpp files (it pulls in the JSON codec and Boost.JSON).
#pragma once

#include "cloud/util/timeutil.h"
#include "common/json/codec.h"

template <>
struct zc::json::Codec<zc::util::ZNTime> {
  static void Write(Writer& w, const zc::util::ZNTime& v) { w.Raw(v.MarshalJSON()); }
  // Reads the value's JSON text as ZNTime::UnmarshalJSON does, so null and non-text values fail
  // and leave the zero time.
  static Error Read(const Reader& r, zc::util::ZNTime& out) {
    return out.UnmarshalJSON(boost::json::serialize(r.value));
  }
};
