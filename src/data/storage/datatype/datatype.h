// Column types of the event tables, named as ClickHouse names them whatever database holds the
// events, and the conversion of a decoded JSON value to the kind a column of that type takes.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/loosejson/value.h"

namespace zc::data::storage::datatype {

// One of Json, UUID, Date, DateTime, DateTime64, Int8..Int64, UInt8..UInt64, Float32, Float64,
// String (exact, case-sensitive).
using ColumnType = std::string;

// "<table>.<column>" -> column type.
using StorageColumnsTypes = std::map<std::string, ColumnType, std::less<>>;

// The value converted for a column of the type: integers of the type's width, float or double,
// text, or a date-time. Errors: "cast to <type>: <cause>"; DateTime64 gives its own errors
// ("parse datetime64 value: %w", "unable to cast %#v of type %T to Time"); an unknown type
// "unknown type or codec absent".
Result<loose::Value> EncodeValue(std::string_view type, const loose::Value& v);

// Whether the value encodes for a column of the type: EncodeValue's error, or nil where it gives a
// value, without making the value where it is known to succeed (a text for String and Json) or
// without copying the text first (a text for DateTime64).
Error CheckValue(std::string_view type, const loose::Value& v);

// The DateTime64 conversion on its own: a date-time unchanged, or "2006-01-02T15:04:05[.frac]"
// read as UTC.
Result<loose::DateTime> ParseDateTime64(const loose::Value& v);

}  // namespace zc::data::storage::datatype
