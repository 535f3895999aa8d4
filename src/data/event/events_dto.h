// The queue record of "zd.events" and "zd.vms.alerts": one push of events from one domain.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/loosejson/value.h"

namespace zc::data::event {

struct EventsDTO {
  std::string TeamID;          // "team"
  int64_t TeamRerozID = 0;     // "team_reroz_id"
  int64_t DomainID = 0;        // "domain_id"
  std::vector<loose::Object> Events;  // "events"
  std::string AccountNumber;   // "account_number"
};

// All five keys, always written; the events as JSON objects (an event that JSON cannot hold, such
// as one with a NaN, as null). Texts are written as a JSON reader and writer give them back
// (invalid UTF-8 as the character U+FFFD itself), so the queue library may take the text as it
// stands (queue::Publisher::PublishWrittenEventJSON). depth, when given, receives the record's
// nesting depth: 3 for events of plain values, more for nested objects and lists.
std::string ToJSON(const EventsDTO& dto, int* depth = nullptr);
// Unknown keys are ignored; values inside events keep their plain JSON forms (numbers as
// doubles). Errors name the key whose value has the wrong kind.
Result<EventsDTO> ParseEventsDTO(std::string_view json);
// The same from a message body as the queue carries it: the payload of a wrapped body (keys of
// the envelope in any case, as the queue library reads them), or a bare record, parsed once.
Result<EventsDTO> ParseQueuedEventsDTO(std::string_view body);

}  // namespace zc::data::event
