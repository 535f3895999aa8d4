// Composing what goes on the queue for one recipient, beside the bare encoding of a record of the
// same size (the anchor: what any composer must at least do).
//
//   BM_PushRecordAPNS / BM_PushRecordFCM: one push record for a registration from a domain event's
//     templates and data (texts translated, the time in the phone's zone and language, values put
//     in once, the payload and the record encoded); BM_PushRecordAnchor: the same APNs payload
//     built member by member from ready texts and the record encoded.
//   BM_AlertMail: one VMS alert mail (template looked up, subject, variables, record encoded);
//     BM_AlertMailAnchor: the composed record encoded.
#include <benchmark/benchmark.h>

#include <boost/json.hpp>

#include "cloud/config/config.h"
#include "cloud/service/notification/payloads.h"
#include "cloud/services/helpers/emailhelper/emailhelper.h"
#include "common/crypto/encryption.h"
#include "common/json/codec.h"

namespace {

using namespace zc;
namespace notif = zc::service::notification;
namespace bj = boost::json;

notif::PayloadBuilder Builder() {
  return notif::PayloadBuilder({.base_path = "https://cloud.example.test",
                                .revision = "r1",
                                .cipher = *encryption::NewAESGCMFromHex(std::string(64, 'a')),
                                .log = log::Logger(nullptr, log::Level::Panic)});
}

notif::EventNotificationParams Params() {
  notif::EventNotificationParams p;
  p.Title = "{{.serverName}}: {{.cameraName}}";
  p.Subtitle = "TheConnectionIsLost";
  p.Body = "{{.timestampUserLocal}}";
  p.Category = "alarm";
  p.MutableContent = 1;
  p.EventData = {{"domainId", int64_t(201)},
                 {"cameraName", std::string("Gate <north>")},
                 {"eventType", std::string("motion")},
                 {"timestamp", std::string("20241103T060000.000000")}};
  return p;
}

model::UserDevice Device(std::string_view type) {
  model::UserDevice d;
  d.ID = 1;
  d.UserID = 101;
  d.DomainID = 201;
  d.DeviceType = std::string(type);
  d.DeviceToken = "a3f1c2d4e5b60718293a4b5c6d7e8f90a1b2c3d4e5f60718293a4b5c6d7e8f90";
  d.Locale = "ru";
  d.Timezone = "Europe/Moscow";
  d.MobileAppServerID = "901";
  d.BundleID = "com.example.app";
  d.MessageType = "both";
  return d;
}

void Record(benchmark::State& state, std::string_view type) {
  const auto builder = Builder();
  const auto params = Params();
  const auto device = Device(type);
  for (auto _ : state) {
    auto n = builder.CreateNotification(params, device);
    if (!n) state.SkipWithError(n.error().Message().c_str());
    std::string text = json::Marshal(*n);
    benchmark::DoNotOptimize(text);
  }
}
void BM_PushRecordAPNS(benchmark::State& state) { Record(state, notif::kApplePush); }
void BM_PushRecordFCM(benchmark::State& state) { Record(state, notif::kAndroidGCM); }
BENCHMARK(BM_PushRecordAPNS);
BENCHMARK(BM_PushRecordFCM);

void BM_PushRecordAnchor(benchmark::State& state) {
  const auto device = Device(notif::kApplePush);
  for (auto _ : state) {
    bj::object alert{{"title", "Server 901: Gate <north>"}, {"subtitle", "Разрыв соединения"},
                     {"body", "Вс, 03 ноя 2024 09:00:00 MSK"}};
    bj::object aps{{"alert", std::move(alert)}, {"category", "alarm"}, {"mutable-content", 1}, {"sound", "default"}};
    bj::object data{{"domainId", 201},           {"cameraName", "Gate <north>"},      {"eventType", "motion"},
                    {"timestamp", "20241103T060000.000000"}, {"serverId", "901"},     {"rerozRevision", "r1"},
                    {"rerozURL", "https://cloud.example.test"}, {"timeZone", "Europe/Moscow"}};
    bj::object payload{{"aps", std::move(aps)}, {"data", std::move(data)}};
    model::Notification n;
    n.NotificationType = "apns";
    n.Payload = bj::serialize(payload);
    n.UserDeviceToken = device.DeviceToken;
    n.DomainId = 201;
    n.PushType = "alert";
    n.BundleID = device.BundleID.value_or("");
    std::string text = json::Marshal(n);
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_PushRecordAnchor);

std::shared_ptr<const services::emailhelper::EmailHelper> Helper() {
  cloud::config::Config cfg;
  cfg.Email().Ru.SendVMSEvent = "ru/SendVMSEvent.html";
  cfg.Email().En.SendVMSEvent = "en/SendVMSEvent.html";
  return services::emailhelper::NewEmailHelper(cfg);
}

model::DetectorEventParams Alert() {
  return {.DomainName = "North", .DetectorEventType = "oneLine", .ServerId = "HQ, Yard",
          .CameraName = "Gate <north>", .Date = "03 November 2024", .Time = "06:30:00"};
}

void BM_AlertMail(benchmark::State& state) {
  const auto helper = Helper();
  const auto alert = Alert();
  const std::vector<model::Attachment> links = {{.Name = "clip.mp4", .DownloadURL = "https://cloud.example.test/f/1"}};
  for (auto _ : state) {
    const std::string vars = services::emailhelper::EmailHelper::VMSEventVars(201, alert, links);
    auto e = helper->NewVMSEventEmail("anna@example.com", "ru", alert, vars, links);
    if (!e) state.SkipWithError(e.error().Message().c_str());
    std::string text = json::Marshal(*e);
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_AlertMail);

void BM_AlertMailAnchor(benchmark::State& state) {
  const auto helper = Helper();
  const auto alert = Alert();
  const std::vector<model::Attachment> links = {{.Name = "clip.mp4", .DownloadURL = "https://cloud.example.test/f/1"}};
  const std::string vars = services::emailhelper::EmailHelper::VMSEventVars(201, alert, links);
  const auto e = *helper->NewVMSEventEmail("anna@example.com", "ru", alert, vars, links);
  for (auto _ : state) {
    std::string text = json::Marshal(e);
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_AlertMailAnchor);

}  // namespace

BENCHMARK_MAIN();
