// Checked conversions of loose values, one per target type. Numbers are range-checked exactly
// (out of range: the shared ErrOverflow, "desired type overflow"); texts are parsed as program
// literals; other kinds fail with "unable to cast %#v of type %T to <type>".
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/loosejson/value.h"

namespace zc::cast {

using zc::loose::DateTime;
using zc::loose::Value;

// "desired type overflow"; the same error value every time.
const Error& ErrOverflow();

Result<int8_t> TryInt8(const Value& v);
Result<int16_t> TryInt16(const Value& v);
Result<int32_t> TryInt32(const Value& v);
Result<int64_t> TryInt64(const Value& v);
Result<uint8_t> TryUInt8(const Value& v);
Result<uint16_t> TryUInt16(const Value& v);
Result<uint32_t> TryUInt32(const Value& v);
Result<uint64_t> TryUInt64(const Value& v);
Result<float> TryFloat32(const Value& v);
Result<double> TryFloat64(const Value& v);
Result<std::string> TryString(const Value& v);
Result<DateTime> TryDateTime(const Value& v);
// The text exactly as given when it parses as a UUID (36, 38 with wrapping characters, 45 with
// "urn:uuid:", or 32 hex digits).
Result<std::string> TryUUID(const Value& v);

// A date-time unchanged, or a text "2006-01-02" read as midnight UTC (the parser's error
// otherwise); anything else: "unable to cast %#v of type %T to Time".
Result<DateTime> TryDate(const Value& v);
// Bytes as text, a text unchanged, anything else as its JSON text (null for nothing).
Result<std::string> TryJSON(const Value& v);
// Nothing gives an empty list; a list is converted element by element ("unable to cast to int64
// at index %d: %w"); a text is read as a JSON array of integers ("unable to cast array as string
// to int64[]: %w"); anything else: "unable to cast %#v of type %T to int64".
Result<std::vector<int64_t>> TryInt64Array(const Value& v);

// Follows references until a value that is not one, or a null reference (which gives null).
Value indirect(const Value& v);

// Parses "2006-01-02T15:04:05" with an optional fraction, read as UTC.
Result<DateTime> ParseDefaultDateTime(std::string_view text);
// Parses text by a Go reference-date layout (zc::ParseLayout: "02.01.2006 15:04", "2006.01.02",
// ".000" and ".999" fractions, zones); instants outside the years 1 to 9999 fail.
Result<DateTime> ParseDateTimeLayout(std::string_view layout, std::string_view text);
// RFC 3339 in the value's own offset, with whole seconds (the text form) or with up to nine
// fraction digits (the JSON form).
std::string FormatRFC3339(const DateTime& t);
std::string FormatRFC3339Nano(const DateTime& t);

}  // namespace zc::cast
