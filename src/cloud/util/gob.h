// Parking a record in temporary storage and reading it back within the system. The form is this
// system's own: a short header and the record's JSON form (records describe it with
// zc::json::Describe; the record's .cpp instantiates its Marshal/UnmarshalInto). Nothing outside
// the system reads it.
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"
#include "common/json/record.h"

namespace zc::util {

inline constexpr std::string_view kGobHeader = "zcgob1\n";

template <class T>
zc::Result<std::string> GobEncode(const T& value) {
  return std::string(kGobHeader) + zc::json::Marshal(value);
}

// Reads bytes made by GobEncode into out. Error "gob: unknown data" for anything else.
template <class T>
zc::Error GobDecode(std::string_view data, T& out) {
  if (data.substr(0, kGobHeader.size()) != kGobHeader) return zc::NewError("gob: unknown data");
  return zc::json::UnmarshalInto(data.substr(kGobHeader.size()), out);
}

}  // namespace zc::util
