// Events pushed by data loaders as the supplier reads them: the JSON of one push (a list of
// objects, or one object) brought to the second event schema. The conversion never fails and
// keeps the number and order of events; what it gives must still be writable as JSON, since it
// goes on to the queue; every date-time it corrects is an event date-time inside the stored range.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/loosejson/value.h"
#include "data/supplier/convert.h"
#include "fuzz/check.h"

namespace {

using zc::fuzz::Check;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto parsed = zc::loose::ParseJSON(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!parsed) return 0;
  std::vector<zc::loose::Object> events;
  if (auto m = parsed->As<std::shared_ptr<zc::loose::PlainMap>>()) {
    events.emplace_back(**m);
  } else if (auto l = parsed->As<std::shared_ptr<zc::loose::List>>()) {
    for (const auto& v : **l) {
      auto o = v.As<std::shared_ptr<zc::loose::PlainMap>>();
      if (!o) return 0;  // the push is refused as a whole
      events.emplace_back(**o);
    }
  } else {
    return 0;
  }
  for (const auto& e : events) {
    for (const auto& [key, value] : e.Members()) {
      auto corrected = zc::data::supplier::CorrectDateTime(value);
      const std::string* text = corrected.As<std::string>();
      Check(text != nullptr && zc::data::supplier::IsEventDateTime(*text),
            "a corrected date-time is not an event date-time");
    }
  }
  const size_t n = events.size();
  auto converted = zc::data::supplier::ConvertEventsIfNeeded(std::move(events));
  Check(converted.size() == n, "the conversion changed the number of events");
  for (const auto& e : converted) Check(e.JSON().has_value(), "a converted event cannot be written as JSON");
  return 0;
}
