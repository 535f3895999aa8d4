// JSON numbers as integers, for the codec and for replies read leniently. Include only from .cpp
// files: it pulls in Boost.JSON.
#pragma once

#include <limits>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/json.hpp>

namespace zc::json {

// Whether d, cut toward zero, is a value of the integer type I (false for NaN and the
// infinities). The bounds are powers of two, exact as doubles; numeric_limits<I>::max() as a
// double rounds up to one past the largest value, whose conversion is undefined.
template <class I>
constexpr bool DoubleFits(double d) {
  constexpr double upper = static_cast<double>(std::numeric_limits<I>::max() / 2 + 1) * 2.0;
  if constexpr (std::is_signed_v<I>) {
    return d >= -upper && d < upper;
  } else {
    return d > -1.0 && d < upper;
  }
}

// A JSON number as an I, a fraction cut toward zero; nullopt for another type and for a number out
// of I's range. For replies read leniently, where such a member reads as absent.
template <class I>
std::optional<I> NumberAs(const boost::json::value& v) {
  if (v.is_int64() && std::in_range<I>(v.get_int64())) return static_cast<I>(v.get_int64());
  if (v.is_uint64() && std::in_range<I>(v.get_uint64())) return static_cast<I>(v.get_uint64());
  if (v.is_double() && DoubleFits<I>(v.get_double())) return static_cast<I>(v.get_double());
  return std::nullopt;
}

}  // namespace zc::json
