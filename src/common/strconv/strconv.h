// Conversions of text to values with the rules of Go's strconv and time packages, for settings
// and loosely typed data: program-literal integers (base prefixes, "_" separators), booleans,
// floating point and Go durations ("1h30m", "60s").
//
// Error texts follow Go's: `strconv.ParseInt: parsing "x": invalid syntax`,
// `strconv.ParseInt: parsing "999": value out of range`, `time: invalid duration "x"`.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"

namespace zc::strconv {

// Signed integer of at most bit_size bits (8..64) in program-literal form: optional sign, then
// "0x"/"0X", "0o"/"0O", "0b"/"0B" or a leading "0" (octal), else decimal; single "_" between
// digits (or after a prefix).
Result<int64_t> ParseInt(std::string_view s, int bit_size = 64);
// The same without a sign.
Result<uint64_t> ParseUint(std::string_view s, int bit_size = 64);
// Decimal only, optional sign (Go's strconv.Atoi); errors name "strconv.Atoi".
Result<int64_t> Atoi(std::string_view s);
// "1", "t", "T", "TRUE", "true", "True" and "0", "f", "F", "FALSE", "false", "False".
Result<bool> ParseBool(std::string_view s);
// Decimal or hexadecimal floating point, "NaN", "Inf", "+Inf", "-Infinity" in any case, at
// double (bit_size 64) or single (32) precision. Out-of-range values fail with
// "value out of range".
Result<double> ParseFloat(std::string_view s, int bit_size = 64);

// The text in double quotes, with its quotes, backslashes and control bytes escaped ("\n", "\r",
// "\t", "\x01"), as error texts name a value (Go's %q for the texts they meet).
std::string Quote(std::string_view s);

// Go's time.ParseDuration: "300ms", "-1.5h", "2h45m"; units ns, us, µs, ms, s, m, h; "0" alone.
Result<std::chrono::nanoseconds> ParseDuration(std::string_view s);

}  // namespace zc::strconv
