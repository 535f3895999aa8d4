// Payloads of push notifications as the queue brings them, read as FCM v1 messages: a payload
// is refused with a message, or gives a JSON object that reads again and holds no key but those
// of a message, with the token it names.
#include <boost/json.hpp>

#include "common/boostlib/json_parse.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "cloud/jobrunner/sender/push.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto m = zc::jobrunner::sender::FCMMessageOfPayload(text);
  if (!m) {
    if (m.error().Message().rfind("failed decode fcm message", 0) != 0) {
      std::fprintf(stderr, "refusal without its text\n");
      std::abort();
    }
    return 0;
  }
  boost::system::error_code ec;
  boost::json::value v = zc::boostjson::Parse(m->MessageJSON, ec);
  if (ec || !v.is_object()) {
    std::fprintf(stderr, "message is not an object\n");
    std::abort();
  }
  for (const auto& [k, val] : v.as_object()) {
    if (k != "data" && k != "notification" && k != "android" && k != "webpush" && k != "apns" &&
        k != "fcm_options" && k != "token" && k != "condition") {
      std::fprintf(stderr, "unexpected key\n");
      std::abort();
    }
    if (k == "token" && val.is_string() && m->Token != std::string_view(val.as_string())) {
      std::fprintf(stderr, "token differs\n");
      std::abort();
    }
  }
  return 0;
}
