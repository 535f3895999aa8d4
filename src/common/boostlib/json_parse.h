// Boost.JSON's parse with every number read exactly. Boost 1.81 rounds some decimal numbers to a
// neighbouring double ("1.1111111111111111e+21" reads one unit in the last place too high), so a
// value read and written again drifts. This parse takes each number with a fraction or an
// exponent from its text with std::from_chars (correctly rounded, as Go's encoding/json reads);
// "-0" gives the double negative zero (Boost makes it the integer 0, losing the sign); everything
// else is Boost's own. Include from .cpp files only.
#pragma once

#include <string_view>

#include <boost/json/parse_options.hpp>
#include <boost/json/value.hpp>

namespace zc::boostjson {

// Fails (ec set, null returned) as boost::json::parse does: malformed text, extra data after the
// value, or nesting deeper than opts.max_depth; and on a number too large for a double ("1e309"),
// which Boost would read as infinity. The value's memory comes from sp (a monotonic resource
// makes one-off reads cheap; it must outlive the value); the parser's own while it builds the
// value (its stack of values not yet placed) from temp. An exception either throws passes on.
boost::json::value Parse(std::string_view text, boost::system::error_code& ec,
                         const boost::json::parse_options& opts = {}, boost::json::storage_ptr sp = {},
                         boost::json::storage_ptr temp = {});

}  // namespace zc::boostjson
