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

// All five keys, always written; the events as JSON objects.
std::string ToJSON(const EventsDTO& dto);
// Unknown keys are ignored; values inside events keep their plain JSON forms (numbers as
// doubles). Errors name the key whose value has the wrong kind.
Result<EventsDTO> ParseEventsDTO(std::string_view json);

}  // namespace zc::data::event
