// The audit event types the cloud back end publishes on "zd.reroz.audit" (each the key of its
// message's "event_type"), with the placeholders each one's description template uses, the same
// in every language. The audit templates' migrations give each of them a template in "ru" and
// "en".
#pragma once

#include <span>
#include <string_view>

namespace zc::data::dictionary::audit {

struct EventType {
  std::string_view key;
  std::string_view placeholders;  // space-separated, braces included ("{user} {ip} {param1}")
};

// All 156, in no meaningful order.
std::span<const EventType> EventTypes();

}  // namespace zc::data::dictionary::audit
