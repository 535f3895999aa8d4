// Pushed events brought to the second event schema, the flat layout of the event tables. Older
// data loaders send the first schema (nested source, time and event objects); those events are
// flattened and their keys renamed: the keys every event carries by event::kFirstSchemaKeys
// (data/event/first_schema.h), the rest by the tables of convert.cpp. Every date-time the
// conversion touches is kept inside the range the event tables store (1970-01-01T00:00:00 to
// 2105-12-31T23:59:59). The conversion never fails: what it cannot read becomes null or a bound.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/loosejson/value.h"

namespace zc::data::supplier {

// "Read as text": a text, or a number in decimal; anything else (missing, null, bool, object,
// list) gives the empty text.
std::string ReadText(const loose::Object& o, const std::string& key);
// The same into out, whose room is reused; returns out.
const std::string& ReadTextInto(const loose::Object& o, const std::string& key, std::string& out);

// Whether a text is an event date-time "2006-01-02T15:04:05[.fraction]" (no zone; the hour may
// have one digit; a valid calendar date and time of day).
bool IsEventDateTime(std::string_view text);

// The value itself when it is an event date-time text ("2006-01-02T15:04:05[.fraction]", no
// zone) inside the range; "2105-12-31T23:59:59" when after it; "1970-01-01T00:00:00" otherwise.
loose::Value CorrectDateTime(const loose::Value& v);

// Every event converted where its type asks for it ("alert", "audit", "detector",
// "alert_state"); same length and order. Second-schema events are changed in place; first-schema
// ones are rebuilt.
std::vector<loose::Object> ConvertEventsIfNeeded(std::vector<loose::Object> events);

}  // namespace zc::data::supplier
