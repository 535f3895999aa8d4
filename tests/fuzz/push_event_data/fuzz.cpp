// The data of an event a VMS installation pushes, as its body's "eventData" brings it: read into
// loose values it is refused or gives a map whose JSON says the same as the text, and pushes made
// from it for an iPhone and an Android phone, with templates that read its members, either fail
// with a message or carry a payload.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "cloud/model/user.h"
#include "cloud/service/notification/payloads.h"
#include "cloud/util/collections.h"
#include "common/crypto/encryption.h"
#include "fuzz/check.h"

namespace {

namespace notif = zc::service::notification;

const notif::PayloadBuilder& Builder() {
  static const auto* b = new notif::PayloadBuilder(
      {.base_path = "https://cloud.test",
       .cipher = *zc::encryption::NewAESGCMFromHex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f"),
       .log = zc::log::Logger(nullptr, zc::log::Level::Panic)});
  return *b;
}

zc::model::UserDevice Phone(std::string type) {
  zc::model::UserDevice d;
  d.ID = 1;
  d.UserID = 101;
  d.DomainID = 7;
  d.DeviceType = std::move(type);
  d.DeviceToken = "phone-token";
  d.MobileAppServerID = "3";
  d.Locale = "en";
  d.MessageType = "both";
  return d;
}

using zc::fuzz::Check;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto m = zc::util::AnyMapFromJSON(text);
  if (!m) return 0;
  auto same = zc::util::JSONBytesEqual(text, notif::EventDataJSON(*m));
  Check(same.has_value() && *same, "the map's JSON differs from the text");

  (*m)["domainId"] = int64_t{7};
  notif::EventNotificationParams p{.Body = "{{.camera}} at {{.site.name}}",
                                   .Title = "{{.title}}",
                                   .Subtitle = "{{.sub}}",
                                   .Category = "motion",
                                   .EventData = *m};
  for (const char* type : {"apple_push", "android_gcm"}) {
    auto n = Builder().CreateNotification(p, Phone(type));
    Check(n.has_value() || !n.error().Message().empty(), "a refusal without its text");
  }
  return 0;
}
