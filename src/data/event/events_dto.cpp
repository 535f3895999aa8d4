#include "data/event/events_dto.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "common/log.h"
#include "common/loosejson/cast.h"
#include "common/strings.h"

namespace zc::data::event {
namespace {

Error KindError(std::string_view key, const loose::Value& v, std::string_view want) {
  return NewError(fmt::format("json: cannot unmarshal {} into Go struct field EventsDTO.{} of type {}", v.TypeName(),
                              key, want));
}

Result<int64_t> Int(std::string_view key, const loose::Value& v) {
  if (v.IsNull()) return int64_t{0};
  const double* d = v.As<double>();
  const bool integer = v.As<int64_t>() != nullptr || v.As<uint64_t>() != nullptr;
  if (!integer && (d == nullptr || std::trunc(*d) != *d)) return Fail(KindError(key, v, "int64"));
  auto i = cast::TryInt64(v);
  if (!i) return Fail(KindError(key, v, "int64"));
  return *i;
}

Result<std::string> Text(std::string_view key, const loose::Value& v) {
  if (v.IsNull()) return std::string();
  if (const auto* s = v.As<std::string>()) return *s;
  return Fail(KindError(key, v, "string"));
}

}  // namespace

std::string ToJSON(const EventsDTO& dto, int* depth) {
  std::string out;
  out.reserve(128 + 512 * dto.Events.size());
  loose::JSONWriting how{.raw_replacement = true};
  out += "{\"team\":";
  (void)loose::AppendJSON(out, loose::Value(std::string_view(dto.TeamID)), how);
  out += ",\"team_reroz_id\":";
  char buf[24];
  out.append(buf, std::to_chars(buf, buf + sizeof buf, dto.TeamRerozID).ptr);
  out += ",\"domain_id\":";
  out.append(buf, std::to_chars(buf, buf + sizeof buf, dto.DomainID).ptr);
  out += ",\"events\":[";
  int deepest = 0;
  for (size_t i = 0; i < dto.Events.size(); ++i) {
    if (i) out += ',';
    if (loose::AppendJSON(out, loose::Value(dto.Events[i]), how)) {
      out += "null";
    } else {
      deepest = std::max(deepest, how.depth);
    }
  }
  out += "],\"account_number\":";
  (void)loose::AppendJSON(out, loose::Value(std::string_view(dto.AccountNumber)), how);
  out += '}';
  if (depth != nullptr) *depth = 2 + deepest;
  return out;
}

namespace {

Result<EventsDTO> FromValue(loose::Value& parsed) {
  const auto* m = parsed.As<std::shared_ptr<loose::PlainMap>>();
  if (m == nullptr) return Fail(NewError("json: cannot unmarshal " + parsed.TypeName() + " into Go value of type event.EventsDTO"));
  EventsDTO dto;
  for (auto& [key, v] : **m) {
    if (key == "team") {
      auto s = Text("team", v);
      if (!s) return Fail(s.error());
      dto.TeamID = std::move(*s);
    } else if (key == "team_reroz_id") {
      auto i = Int("team_reroz_id", v);
      if (!i) return Fail(i.error());
      dto.TeamRerozID = *i;
    } else if (key == "domain_id") {
      auto i = Int("domain_id", v);
      if (!i) return Fail(i.error());
      dto.DomainID = *i;
    } else if (key == "account_number") {
      auto s = Text("account_number", v);
      if (!s) return Fail(s.error());
      dto.AccountNumber = std::move(*s);
    } else if (key == "events") {
      if (v.IsNull()) continue;
      const auto* list = v.As<std::shared_ptr<loose::List>>();
      if (list == nullptr) return Fail(KindError("events", v, "[]json.Object"));
      dto.Events.reserve((*list)->size());
      for (auto& e : **list) {
        if (const auto* obj = e.As<std::shared_ptr<loose::PlainMap>>()) {
          dto.Events.emplace_back(std::move(**obj));
        } else if (e.IsNull()) {
          dto.Events.emplace_back();
        } else {
          return Fail(KindError("events", e, "json.Object"));
        }
      }
    }
  }
  return dto;
}

}  // namespace

Result<EventsDTO> ParseEventsDTO(std::string_view json) {
  auto parsed = loose::ParseJSON(json, loose::JSONNumbers::kExactIntegers);
  if (!parsed) return Fail(parsed.error());
  return FromValue(*parsed);
}

Result<EventsDTO> ParseQueuedEventsDTO(std::string_view body) {
  // The events' integers as written, as the supplier took them.
  auto parsed = loose::ParseJSON(body, loose::JSONNumbers::kExactIntegers);
  if (!parsed) return Fail(Errorf("failed unmarshal raw queue event, with error: {}", parsed.error()));
  auto* envelope = parsed->As<std::shared_ptr<loose::PlainMap>>();
  if (envelope == nullptr) return FromValue(*parsed);
  bool wrapped = false;
  loose::Value* payload = nullptr;
  // A decoder into a record keeps the last of repeated keys; the map holds one of each already.
  for (auto& [key, v] : **envelope) {
    if (EqualFold(key, "isWrappedData")) {
      if (const auto* b = v.As<bool>()) wrapped = *b;
      else if (!v.IsNull()) return Fail(NewError("failed unmarshal raw queue event: isWrappedData is not a bool"));
    } else if (EqualFold(key, "requestId")) {
      if (!v.IsNull() && v.As<std::string>() == nullptr) {
        return Fail(NewError("failed unmarshal raw queue event: requestId is not a string"));
      }
    } else if (EqualFold(key, "payload")) {
      payload = &v;
    }
  }
  if (!wrapped) return FromValue(*parsed);
  if (payload == nullptr) {
    loose::Value null;
    return FromValue(null);
  }
  return FromValue(*payload);
}

}  // namespace zc::data::event
