// Conversions of text to values with the rules of Go's strconv and time packages, for settings
// and loosely typed data: program-literal integers (base prefixes, "_" separators), booleans,
// floating point, Go durations ("1h30m", "60s") and ISO 8601 durations ("P1D", "PT1H").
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

// Go's time.ParseDuration: "300ms", "-1.5h", "2h45m"; units ns, us, µs, ms, s, m, h; "0" alone.
Result<std::chrono::nanoseconds> ParseDuration(std::string_view s);

// An ISO 8601 duration as written ("P1Y2M3W4DT5H6M7.5S"); months and years have no fixed length,
// so the parts are kept and ApproxDuration reckons 30-day months and 365-day years.
struct ISODuration {
  std::string text;  // the text as given
  int64_t years = 0, months = 0, weeks = 0, days = 0, hours = 0, minutes = 0;
  double seconds = 0;
  bool negative = false;

  std::chrono::nanoseconds ApproxDuration() const;
  friend bool operator==(const ISODuration& a, const ISODuration& b) { return a.text == b.text; }
};
// Errors: `invalid ISO 8601 duration "x"`.
Result<ISODuration> ParseISODuration(std::string_view s);

}  // namespace zc::strconv
