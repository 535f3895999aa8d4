// Loose values from a parsed Boost.JSON tree, as ParseJSON makes them: numbers as doubles,
// objects as plain maps in byte order of their keys. For code that already holds a tree and
// needs only some of its parts as loose values. Include from .cpp files only.
#pragma once

#include <boost/json/value.hpp>

#include "common/loosejson/value.h"

namespace zc::loose {

// finite becomes false when a number read as an infinity (1e400). Integers as numbers says.
Value FromBoost(const boost::json::value& j, bool& finite, JSONNumbers numbers = JSONNumbers::kDoubles);

}  // namespace zc::loose
