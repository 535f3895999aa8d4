/*
 * Checks the JSON and texts that a PayloadBuilder makes from notification params, registrations
 * and domain events for Apple and Android pushes, and the unsubscribe tokens it seals and reads
 * back. A test usually makes a fresh Fixture, takes a registration from Device and params from
 * Params, calls the builder, then parses the payload and compares members; where member order or
 * escaping matters, the raw string is compared instead. The values in those helpers reappear in
 * the expected strings of many tests, so changing one of them, or the process time zone set at
 * start, breaks expectations far from the edit.
 */
#include "cloud/service/notification/payloads.h"

#include <cstdlib>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "capture_log.h"
#include "cloud/service/notification/texts.h"
#include "cloud/util/timeutil.h"
#include "common/crypto/encryption.h"
#include "common/utf8.h"

namespace zc::service::notification {
namespace {

namespace bj = boost::json;

// The server's zone of this test binary, set before anything reads it.
const bool kZoneSet = [] { return setenv("TZ", "Europe/Berlin", 1) == 0; }();

// Sixty-four hex digits make a 32-byte key. The wrong-key test further down uses a key that
// differs in its first byte alone.
constexpr std::string_view kKey = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";

// Makes a new cipher on each call. Two ciphers from the same hex open each other's output, which
// lets a test seal a token by hand and have the fixture's builder read it.
std::shared_ptr<const encryption::AESGCM> Cipher(std::string_view hex = kKey) {
  auto c = encryption::NewAESGCMFromHex(hex);
  EXPECT_TRUE(c);
  return *c;
}

// The log must stay declared before the builder: members are initialised in declaration order and
// the builder takes the logger from it. Destruction runs in reverse, so the logger also outlives
// the builder.
struct Fixture {
  testing::CapturedLog cap;
  PayloadBuilder b{{.base_path = "https://cloud.test", .revision = "rev42", .cipher = Cipher(), .log = cap.logger}};
};

// The ids 7, 11, 5 and 901 all differ, so an id put in the wrong place shows up. New York is
// likewise not the process zone, Berlin, so a time tells by its zone which of the two was used.
model::UserDevice Device(std::string type, std::string locale = "en") {
  model::UserDevice d;
  d.ID = 7;
  d.UserID = 11;
  d.DomainID = 5;
  d.DeviceType = std::move(type);
  d.DeviceToken = "tok-7";
  d.ServerName = "Main server";
  d.Locale = std::move(locale);
  // Kept as text here but expected as the number 901 in an Apple payload, so a value that is not a
  // decimal number fails the record.
  d.MobileAppServerID = "901";
  d.BundleID = "com.example.app";
  d.Sandbox = 1;
  d.Timezone = "America/New_York";
  d.MessageType = "both";
  return d;
}

// Parsing throws on malformed JSON, so a broken payload ends the test here. The object is returned
// by value and does not depend on the parsed temporary.
bj::object Obj(const std::string& text) { return bj::parse(text).as_object(); }

// The title names an entry that is absent from the event data, so it has to come from the
// registration. The word after the camera name in the subtitle is a text key, replaced by a phrase
// in the registration's language.
EventNotificationParams Params() {
  EventNotificationParams p;
  p.Title = "{{.serverName}}";
  p.Subtitle = "{{.cameraName}}: TheConnectionIsLost";
  p.Body = "{{.timestampUserLocal}}";
  p.Category = "alarm";
  p.MutableContent = 1;
  // The domain id is an integer on purpose: the Android data must turn it into a string. The
  // camera name holds markup and a placeholder to show that inserted values are not expanded a
  // second time.
  p.EventData = {{"domainId", int64_t{5}},
                 {"timestamp", std::string("20241103T063000.000000")},
                 {"cameraName", std::string("Gate <&> {{.rerozURL}}")},
                 {"eventType", std::string("motion")}};
  return p;
}

TEST(PushPayloads, APNSAlertCarriesTheDataAndTheTextsOfTheRegistration) {
  Fixture f;
  const auto params = Params();
  auto n = f.b.CreateNotification(params, Device("apple_push", "ru"));
  ASSERT_TRUE(n) << n.error().Message();
  EXPECT_EQ(n->NotificationType, "apns");
  EXPECT_EQ(n->Priority, 10);
  EXPECT_EQ(n->PushType, "alert");
  EXPECT_EQ(n->UserDeviceID, 7);
  EXPECT_EQ(n->UserDeviceToken, "tok-7");
  EXPECT_EQ(n->BundleID, "com.example.app");
  EXPECT_EQ(n->Sandbox, 1);
  EXPECT_EQ(n->DomainId, 5);
  EXPECT_EQ(n->DomainEventType, "motion");
  auto p = Obj(n->Payload);
  // Compared with a number, not a string: the registration's "901" has been converted.
  EXPECT_EQ(p["serverId"], 901);
  EXPECT_EQ(p["rerozRevision"], "rev42");
  EXPECT_EQ(p["rerozURL"], "https://cloud.test");
  // A nullable string is written as an object with its text and a validity flag. The Android data
  // shows the same value as flat text instead.
  EXPECT_EQ(p["timeZone"], (bj::object{{"String", "America/New_York"}, {"Valid", true}}));
  // 06:30 UTC on the night New York falls back: 01:30 standard time, in Russian.
  EXPECT_EQ(p["timestampUserLocal"], "Вс, 03 ноя 2024 01:30:00 EST");
  const auto& aps = p["aps"].as_object();
  EXPECT_EQ(aps.at("category"), "alarm");
  EXPECT_EQ(aps.at("mutable-content"), 1);
  // With texts to show the push is an alert, so the background marker must be absent.
  EXPECT_FALSE(aps.contains("content-available"));
  const auto& alert = aps.at("alert").as_object();
  EXPECT_EQ(alert.at("title"), "Main server");
  // A camera name is put in as text: its template syntax is not run again, its markup is escaped
  // by the JSON encoder.
  EXPECT_EQ(alert.at("subtitle"), "Gate <&> {{.rerozURL}}: Разрыв соединения");
  EXPECT_EQ(alert.at("body"), "Вс, 03 ноя 2024 01:30:00 EST");
  // Searched in the raw payload because parsing would undo the escapes and hide whether they were
  // written.
  EXPECT_NE(n->Payload.find("Gate \\u003c\\u0026\\u003e"), std::string::npos);
  EXPECT_FALSE(p.contains("unsubscribeLink"));
  // Members in byte order, "aps" among them.
  EXPECT_LT(n->Payload.find("\"aps\""), n->Payload.find("\"cameraName\""));
  // The caller's params are untouched.
  EXPECT_EQ(params.EventData.size(), 4u);
  EXPECT_EQ(params.Subtitle, "{{.cameraName}}: TheConnectionIsLost");
}

// With title, subtitle and body all empty there is nothing to show, so the push type turns to
// "background" and the priority drops from 10 to 5.
TEST(PushPayloads, APNSWithoutTextsIsBackground) {
  Fixture f;
  EventNotificationParams p;
  p.ContentAvailable = 1;
  p.EventData = {{"domainId", int64_t{5}}};
  auto n = f.b.CreateNotification(p, Device("apple_push"));
  ASSERT_TRUE(n);
  EXPECT_EQ(n->Priority, 5);
  EXPECT_EQ(n->PushType, "background");
  // Stands in when the event data has no "eventType" entry.
  EXPECT_EQ(n->DomainEventType, "none");
  auto payload = Obj(n->Payload);
  // Compares the whole object, so an empty alert or category member would fail here too.
  EXPECT_EQ(payload["aps"], (bj::object{{"content-available", 1}}));
}

// The end of the snooze is compared with the event's own timestamp: for an event at 06:30, an end
// at 07:00 silences it and an end at 06:00 does not.
TEST(PushPayloads, SnoozedAPNSIsSilentButCarriesTheTexts) {
  Fixture f;
  auto d = Device("apple_push");
  d.SnoozeUntil = *Time::Date(2024, 11, 3, 7);  // after the event's 06:30
  auto n = f.b.CreateNotification(Params(), d);
  ASSERT_TRUE(n);
  EXPECT_EQ(n->Priority, 5);
  EXPECT_EQ(n->PushType, "background");
  auto p = Obj(n->Payload);
  EXPECT_FALSE(p["aps"].as_object().contains("alert"));
  // Params leaves ContentAvailable unset, so the builder itself must add this for a silenced push.
  EXPECT_EQ(p["aps"].as_object().at("content-available"), 1);
  // The filled texts move from the alert to the top level of the payload, where the app can still
  // read them although nothing is displayed.
  EXPECT_EQ(p["title"], "Main server");
  EXPECT_EQ(p["subtitle"], "Gate <&> {{.rerozURL}}: The connection is lost");
  EXPECT_EQ(p["body"], "Sun, 03 Nov 2024 01:30:00 EST");

  // A snooze that ended before the event does not silence it.
  d.SnoozeUntil = *Time::Date(2024, 11, 3, 6);
  n = f.b.CreateNotification(Params(), d);
  ASSERT_TRUE(n);
  EXPECT_EQ(n->PushType, "alert");

  // A snoozed registration needs a timestamp that reads.
  auto bad = Params();
  bad.EventData["timestamp"] = std::string("yesterday");
  d.SnoozeUntil = *Time::Date(2024, 11, 3, 7);
  EXPECT_FALSE(f.b.CreateNotification(bad, d));
}

TEST(PushPayloads, FCMMessageFormsByMessageType) {
  Fixture f;
  // The two flags say which top-level members the message must hold. An empty message type has to
  // act like "both".
  struct Case {
    std::string type;
    bool data, android;
  } cases[] = {{"both", true, true}, {"", true, true}, {"data", true, false}, {"notification", false, true}};
  for (const auto& c : cases) {
    auto d = Device("android_gcm");
    d.MessageType = c.type;
    auto n = f.b.CreateNotification(Params(), d);
    ASSERT_TRUE(n) << n.error().Message();
    EXPECT_EQ(n->NotificationType, "fcm");
    // Priority, push type and sandbox stay at their empty values here, even though the
    // registration has Sandbox set to 1.
    EXPECT_EQ(n->Priority, 0);
    EXPECT_EQ(n->PushType, "");
    EXPECT_EQ(n->Sandbox, 0);
    EXPECT_EQ(n->BundleID, "com.example.app");
    auto m = Obj(n->Payload);
    EXPECT_EQ(m["token"], "tok-7");
    EXPECT_EQ(m.contains("data"), c.data) << c.type;
    EXPECT_EQ(m.contains("android"), c.android) << c.type;
    if (c.android) {
      // The notification has no subtitle member, so the subtitle is joined in front of the body
      // with a space and a line break between them.
      EXPECT_EQ(m["android"], (bj::object{{"notification",
                                           {{"title", "Main server"},
                                            {"body", "Gate <&> {{.rerozURL}}: The connection is lost \n"
                                                     "Sun, 03 Nov 2024 01:30:00 EST"},
                                            {"icon", "zarnex"},
                                            {"sound", "push_alert"}}}}));
    }
    if (c.data) {
      const auto& data = m["data"].as_object();
      // FCM accepts only strings as data values, so numbers, flags and structures must all have
      // been turned into text.
      for (const auto& [k, v] : data) EXPECT_TRUE(v.is_string()) << k;
      EXPECT_EQ(data.at("domainId"), "5");
      EXPECT_EQ(data.at("serverId"), "901");
      EXPECT_EQ(data.at("timeZone"), "{{America/New_York true}}");
      EXPECT_EQ(data.at("titleTemplate"), "{{.serverName}}");
      EXPECT_EQ(data.at("title"), "Main server");
      // The phrase is already translated while the placeholder still stands, so translation comes
      // before filling. The title template, which holds no text key, comes through unchanged.
      EXPECT_EQ(data.at("subtitleTemplate"), "{{.cameraName}}: The connection is lost");
      EXPECT_EQ(data.at("bodyTemplate"), "{{.timestampUserLocal}}");
      EXPECT_EQ(data.at("categoryTemplate"), "alarm");
      EXPECT_EQ(data.at("category"), "alarm");
      const std::string link(data.at("unsubscribeLink").as_string());
      const std::string prefix = "https://cloud.test/api/v3/zc-backend/notification/unsubscribe?token=";
      // Must be an ASSERT: the token is cut out by the prefix length, which means nothing if the
      // link starts differently.
      ASSERT_EQ(link.substr(0, prefix.size()), prefix);
      auto token = f.b.ParseUnsubscribeToken(link.substr(prefix.size()));
      ASSERT_TRUE(token) << token.error().Message();
      EXPECT_EQ(token->DeviceToken, "tok-7");
      EXPECT_EQ(token->UserID, 11);
      EXPECT_EQ(token->DomainID, 5);
      // The token lasts one hour, 3600 seconds, from the time of building. Five seconds of slack
      // cover the time between building and this check.
      EXPECT_NEAR(static_cast<double>(token->ExpiresAt), static_cast<double>(util::TimeMachineTimeNow().Unix() + 3600), 5);
    }
  }
}

// Shows two categories that skip template handling: a configuration update still carries its
// category but no template entry, and a clear push is reduced to plain data.
TEST(PushPayloads, FCMCategories) {
  Fixture f;
  auto p = Params();
  p.Category = "configurationUpdate";
  auto n = f.b.CreateNotification(p, Device("android_gcm"));
  ASSERT_TRUE(n);
  auto data = Obj(n->Payload)["data"].as_object();
  EXPECT_FALSE(data.contains("categoryTemplate"));
  EXPECT_EQ(data.at("category"), "configurationUpdate");

  // A clear push: data only, no templates run, no unsubscribe link.
  ClearNotificationsParams clear{.EventID = "ev-1", .VmsLogin = "op", .ServerID = 901};
  model::Domain domain;
  domain.ID = 5;
  n = f.b.CreateFCMNotification(f.b.CreateFCMClearParams(domain, clear), Device("android_gcm"));
  ASSERT_TRUE(n);
  auto m = Obj(n->Payload);
  // The registration asks for "both" and has a bundle id, yet a clear push has neither a displayed
  // part nor a bundle id.
  EXPECT_FALSE(m.contains("android"));
  EXPECT_EQ(n->BundleID, "");
  data = m["data"].as_object();
  EXPECT_EQ(data.at("action"), "deleteNotification");
  EXPECT_EQ(data.at("eventId"), "ev-1");
  EXPECT_EQ(data.at("serverId"), "901");
  EXPECT_EQ(data.at("domainId"), "5");
  // The params give no timestamp, so its value can't be predicted and the check is that it reads
  // in the compact form.
  EXPECT_TRUE(ParseCompact6(data.at("timestamp").as_string()));
  EXPECT_FALSE(data.contains("unsubscribeLink"));
}

// Both calls share one params object. Were the first translation written back into it, the text
// key would be gone and the Russian push would show the Chinese phrase.
TEST(PushPayloads, EachRegistrationHasItsOwnTranslation) {
  Fixture f;
  const auto params = Params();
  auto ios = f.b.CreateNotification(params, Device("apple_push", "zh"));
  auto android = f.b.CreateNotification(params, Device("android_gcm", "ru"));
  ASSERT_TRUE(ios && android);
  EXPECT_EQ(Obj(ios->Payload)["aps"].as_object().at("alert").as_object().at("subtitle"),
            "Gate <&> {{.rerozURL}}: 断开");
  EXPECT_EQ(Obj(android->Payload)["data"].as_object().at("subtitle"), "Gate <&> {{.rerozURL}}: Разрыв соединения");
  // The unsubscribe link belongs to the Android data and must not appear anywhere in the Apple
  // payload.
  EXPECT_EQ(ios->Payload.find("unsubscribeLink"), std::string::npos);
}

TEST(PushPayloads, RecordFailures) {
  Fixture f;
  // A server id that is not a number.
  auto d = Device("apple_push");
  d.MobileAppServerID = "usp-1";
  auto n = f.b.CreateNotification(Params(), d);
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().Message(), "strconv.ParseInt: parsing \"usp-1\": invalid syntax");
  // An unknown registration type.
  n = f.b.CreateNotification(Params(), Device("windows_wns"));
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().Message(), "wrong device type");
  // An unknown type must leave exactly one log entry as well as return the error.
  EXPECT_EQ(f.cap.sink->Count("Unknown deviceType"), 1u);
  // A template that does not parse fails the record of either type.
  auto p = Params();
  // The closing braces are missing, so the template can't be parsed.
  p.Title = "{{.serverName";
  EXPECT_FALSE(f.b.CreateNotification(p, Device("apple_push")));
  n = f.b.CreateNotification(p, Device("android_gcm"));
  ASSERT_FALSE(n);
  // Finding the text at position 0 is a starts-with check. It fixes the wrapping prefix and the
  // template position and leaves the parser's own wording open.
  EXPECT_EQ(n.error().Message().rfind("unable to create payload for FCM notification: template: strTemplate:1:", 0), 0u);
  // A template naming a missing entry.
  p.Title = "{{.nothing}} at {{.serverName}}";
  n = f.b.CreateNotification(p, Device("apple_push"));
  ASSERT_TRUE(n);
  // A missing entry is not an error: it prints as "<no value>" and the rest of the title is still
  // filled.
  EXPECT_EQ(Obj(n->Payload)["aps"].as_object().at("alert").as_object().at("title"), "<no value> at Main server");
}

TEST(PushPayloads, ZnEventPushes) {
  Fixture f;
  model::DomainEvent e;
  e.DomainID = 5;
  e.Type = "alert";
  // The quarter second tells the two formats apart: the Apple payload drops it, the Android "time"
  // entry keeps it as ".25".
  e.Timestamp = *Time::Date(2024, 3, 31, 1, 0, 0, 250000000);  // 03:00 CEST in Berlin
  e.DetectorEventID = "det-1";
  e.DetectorEventType = "oneLine";
  e.VideoSourceID = "cam-1";
  e.VideoSourceName = "Gate";
  auto ios = f.b.CreateAPNSDomainNotification(Device("apple_push", "ru"), e);
  EXPECT_EQ(ios.NotificationType, "apns");
  EXPECT_EQ(ios.Priority, 0);
  EXPECT_EQ(ios.PushType, "");
  EXPECT_EQ(ios.Sandbox, 0);
  // Compared as a whole string because the member order is fixed here and is not byte order: "usp"
  // comes first and "aps" last. Times are in the process zone, +02:00, not in the registration's
  // New York zone.
  EXPECT_EQ(ios.Payload,
            R"({"usp":"901","eventid":"det-1","eventType":"oneLine","domainId":5,"obj":"cam-1",)"
            R"("ts":"2024-03-31T03:00:00+02:00","aps":{"badge":1,"mutable-content":1,"alert":{"title":"Main server",)"
            R"("subtitle":"Gate","body":"Пересечение линии\n2024-03-31 03:00:00 CEST"}}})");
  auto android = f.b.CreateFCMDomainNotification(Device("android_gcm"), e);
  ASSERT_TRUE(android);
  EXPECT_EQ(android->NotificationType, "fcm");
  auto data = Obj(android->Payload)["data"].as_object();
  EXPECT_EQ(data.at("time"), "2024-03-31 03:00:00.25 +0200 CEST");
  // The apps read the domain id under "serverId".
  EXPECT_EQ(data.at("serverId"), "5");
  EXPECT_EQ(data.at("usp"), "901");
  EXPECT_EQ(data.at("cameraName"), "Gate");
  // The event's own type goes under "eventSource", while "eventType" holds the detector's type.
  // Mixing up the two would change what an app reads.
  EXPECT_EQ(data.at("eventSource"), "alert");
  EXPECT_EQ(data.at("eventType"), "oneLine");
  EXPECT_FALSE(Obj(android->Payload).contains("android"));
}

// Texts of many bytes (Cyrillic and emoji take two and four) that would make a payload larger
// than the push services take; "x" stands before the long part so that a cut in the first
// character would show.
std::string Long(std::string_view unit, size_t bytes) {
  // Whole units are appended, so the result can run over the asked size: "Ж" takes two bytes, and
  // 9000 gives 1 + 4500 × 2 = 9001.
  std::string s = "x";
  while (s.size() < bytes) s += unit;
  return s;
}

// Walks down one key at a time and gives null when a key is missing, when a step on the way is not
// an object, or when the path is empty. The result points into the given root, which must outlive
// it.
const bj::value* At(const bj::object& root, const std::vector<std::string>& path) {
  const bj::object* o = &root;
  const bj::value* v = nullptr;
  for (const auto& key : path) {
    if (!o || !o->contains(key)) return nullptr;
    v = &o->at(key);
    o = v->if_object();
  }
  return v;
}

// A long text is cut, on a character boundary and with an ellipsis, until the payload fits in the
// 4096 bytes both push services take; what is short stays whole.
TEST(PushPayloads, LongTextsAreCutToWhatThePushServicesTake) {
  Fixture f;
  // Each case lists paths that must end in an ellipsis and paths that must keep their exact text,
  // so a cut that hits a short text fails as well as one that misses a long text.
  struct Case {
    const char* name;
    std::string type;
    bool snoozed;
    EventNotificationParams params;
    std::vector<std::vector<std::string>> cut;                                  // texts that end in "…"
    std::vector<std::pair<std::vector<std::string>, std::string>> whole;  // untouched
  };
  auto params = [](std::string title, std::string subtitle, std::string body) {
    EventNotificationParams p;
    p.Title = std::move(title);
    p.Subtitle = std::move(subtitle);
    p.Body = std::move(body);
    p.Category = "alarm";
    p.EventData = {{"timestamp", std::string("20241103T063000.000000")}, {"camera", std::string("Gate")}};
    return p;
  };
  // Copies the unfilled texts into the event data, so that a long body counts twice against the
  // limit and both copies have to shrink.
  auto withTemplates = [](EventNotificationParams p) {
    p.EventData["titleTemplate"] = p.Title;
    p.EventData["bodyTemplate"] = p.Body;
    return p;
  };
  // The last text grows when encoded: a quote takes two bytes and "<" takes six, so 6001 bytes
  // become about 24000. A cut measured on the unescaped text would leave the payload too large.
  const std::string cyr = Long("Ж", 9000), emoji = Long("🚨", 9000), quotes = Long("\"<", 6000);
  std::vector<Case> cases = {
      {"apns body", "apple_push", false, params("Alarm", "Gate", cyr), {{"aps", "alert", "body"}},
       {{{"aps", "alert", "title"}, "Alarm"}, {{"aps", "alert", "subtitle"}, "Gate"}}},
      {"apns body of escaped characters", "apple_push", false, params("Alarm", "", quotes), {{"aps", "alert", "body"}},
       {{{"aps", "alert", "title"}, "Alarm"}}},
      // Two long texts are cut to one length.
      {"apns body and subtitle", "apple_push", false, params("Alarm", emoji, Long("é", 3000)),
       {{"aps", "alert", "subtitle"}, {"aps", "alert", "body"}}, {{{"aps", "alert", "title"}, "Alarm"}}},
      {"apns snoozed", "apple_push", true, params("Alarm", "Gate", cyr), {{"body"}},
       {{{"title"}, "Alarm"}, {{"subtitle"}, "Gate"}}},
      // The API puts the templates in the event data too.
      {"apns templates in the data", "apple_push", false, withTemplates(params("Alarm", "", cyr)),
       {{"aps", "alert", "body"}, {"bodyTemplate"}}, {{{"aps", "alert", "title"}, "Alarm"}, {{"titleTemplate"}, "Alarm"}}},
      {"fcm body", "android_gcm", false, params("Alarm", "", emoji),
       {{"android", "notification", "body"}, {"data", "body"}, {"data", "bodyTemplate"}},
       {{{"data", "title"}, "Alarm"}, {{"android", "notification", "title"}, "Alarm"}}},
      // A template is cut where it leaves no placeholder open.
      {"fcm template", "android_gcm", false, params("Alarm", "", Long("{{.camera}} ", 9000)),
       {{"data", "bodyTemplate"}, {"data", "body"}}, {{{"data", "title"}, "Alarm"}}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = Device(c.type);
    if (c.snoozed) d.SnoozeUntil = *Time::Date(2024, 11, 3, 7);
    auto n = f.b.CreateNotification(c.params, d);
    ASSERT_TRUE(n) << n.error().Message();
    EXPECT_LE(n->Payload.size(), 4096u);
    // The lower bound guards against cutting far too much, which the size limit alone would let
    // pass.
    EXPECT_GT(n->Payload.size(), 3500u);  // cut no more than it had to be
    // A cut in the middle of a multi-byte character would leave invalid UTF-8 and fail here.
    EXPECT_TRUE(utf8::Valid(n->Payload));
    boost::system::error_code ec;
    // The form with an error code does not throw, so a failure can print the payload together with
    // the case name.
    auto v = bj::parse(n->Payload, ec);
    ASSERT_FALSE(ec) << n->Payload;
    const auto& root = v.as_object();
    for (const auto& path : c.cut) {
      const bj::value* t = At(root, path);
      ASSERT_TRUE(t && t->is_string()) << path.back();
      const std::string_view text = t->as_string();
      // The displayed Android body starts with a space and a line break when the subtitle is
      // empty, since the joint is kept; the other cut texts start with the "x" from Long.
      EXPECT_TRUE(text.starts_with("x") || text.starts_with(" \n")) << text.substr(0, 20);
      EXPECT_TRUE(text.ends_with("…")) << text.substr(text.size() > 20 ? text.size() - 20 : 0);
      if (path.back() == "bodyTemplate" && std::string_view(c.name) == "fcm template") {
        // The repeated unit is a placeholder and a space, so an allowed cut falls right after the
        // closing braces or after the space. One inside the braces would leave a template that
        // does not parse.
        EXPECT_TRUE(text.ends_with("}} …") || text.ends_with("}}…")) << text.substr(text.size() - 20);
      }
    }
    for (const auto& [path, want] : c.whole) {
      const bj::value* t = At(root, path);
      ASSERT_TRUE(t && t->is_string()) << path.back();
      EXPECT_EQ(t->as_string(), want);
    }
  }

  // Event data too large by itself: nothing would make the push fit, and its texts stay whole.
  auto huge = params("Alarm", "", "Gate moved");
  // This entry alone is over the 4096 bytes and is data, not a text to be cut, so shortening the
  // body would lose words and gain nothing.
  huge.EventData["plates"] = Long("A", 5000);
  auto whole = f.b.CreateNotification(huge, Device("apple_push"));
  ASSERT_TRUE(whole);
  EXPECT_GT(whole->Payload.size(), 4096u);
  EXPECT_EQ(Obj(whole->Payload)["aps"].as_object().at("alert").as_object().at("body"), "Gate moved");

  // A zn event's camera and server names are cut the same way on both platforms.
  model::DomainEvent e;
  e.DomainID = 5;
  e.Type = "alert";
  e.Timestamp = *Time::Date(2024, 3, 31, 1);
  e.VideoSourceName = Long("Камера ", 9000);
  auto server = Device("apple_push");
  server.ServerName = Long("Сервер ", 9000);
  e.DetectorEventType = "oneLine";
  auto ios = f.b.CreateAPNSDomainNotification(server, e);
  EXPECT_LE(ios.Payload.size(), 4096u);
  EXPECT_TRUE(utf8::Valid(ios.Payload));
  auto iosAlert = Obj(ios.Payload)["aps"].as_object().at("alert").as_object();
  for (const char* key : {"title", "subtitle"}) {
    const std::string_view text = iosAlert.at(key).as_string();
    EXPECT_TRUE(text.starts_with("x") && text.ends_with("…")) << key;
    // Both names must keep a fair length. Taking the whole cut from one of them would also fit the
    // limit but would fail here.
    EXPECT_GT(text.size(), 1000u) << key;
  }
  auto shortNames = e;
  shortNames.VideoSourceName = "Gate";
  // The body is the same as for an event and a server with short names, which proves that the cut
  // left it alone.
  EXPECT_EQ(iosAlert.at("body"),
            Obj(f.b.CreateAPNSDomainNotification(Device("apple_push"), shortNames).Payload)["aps"].as_object().at("alert").as_object().at("body"));
  server.DeviceType = "android_gcm";
  auto android = f.b.CreateFCMDomainNotification(server, e);
  ASSERT_TRUE(android);
  EXPECT_LE(android->Payload.size(), 4096u);
  EXPECT_TRUE(utf8::Valid(android->Payload));
  auto data = Obj(android->Payload)["data"].as_object();
  for (const char* key : {"cameraName", "serverName"}) {
    const std::string_view text = data.at(key).as_string();
    EXPECT_TRUE(text.starts_with("x") && text.ends_with("…")) << key;
  }
}

TEST(PushPayloads, SnoozeAndClearParams) {
  Fixture f;
  model::Domain domain;
  domain.ID = 5;
  SnoozeParams s{.ServerID = 901, .SnoozeUntil = "20240331T020000.000000", .Timestamp = "20240331T010000.000000", .V = 2};
  // The result pairs the end of the snooze as a time with the params to send. The compact text is
  // read as UTC, so "T020000" gives 02:00.
  auto r = f.b.CreateAPNSnoozeParams(domain, s, Device("apple_push"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->first, *Time::Date(2024, 3, 31, 2));
  EXPECT_EQ(r->second.Category, "snooze");
  EXPECT_EQ(r->second.ContentAvailable, 1);
  EXPECT_EQ(EventDataJSON(r->second.EventData),
            R"({"domainId":5,"rerozRevision":"rev42","rerozURL":"https://cloud.test","serverId":901,)"
            R"("snoozeUntil":"20240331T020000.000000","timestamp":"20240331T010000.000000","v":2})");
  s.SnoozeUntil.clear();
  r = f.b.CreateAPNSnoozeParams(domain, s, Device("apple_push"));
  ASSERT_TRUE(r);
  // An empty end is allowed: the time comes back unset and the entry is left out of the data. A
  // text that is not a time, such as "tomorrow" below, is an error.
  EXPECT_FALSE(r->first);
  EXPECT_FALSE(r->second.EventData.contains("snoozeUntil"));
  s.SnoozeUntil = "tomorrow";
  EXPECT_FALSE(f.b.CreateAPNSnoozeParams(domain, s, Device("apple_push")));

  auto clear = f.b.CreateAPNClearParams(domain, {.EventID = "e", .ServerID = 901});
  EXPECT_EQ(clear.Category, "clear");
  EXPECT_EQ(clear.ContentAvailable, 1);
  EXPECT_EQ(DataText(clear.EventData["serverId"]), "901");
}

// Fixes the text form of each kind of event value, which is what placeholders and Android data
// show.
TEST(PushPayloads, DataTexts) {
  EXPECT_EQ(DataText(std::string("a")), "a");
  EXPECT_EQ(DataText(int64_t{-12}), "-12");
  // All seven digits must survive. The printf format %g would round to 1.23457e+06.
  EXPECT_EQ(DataText(1234567.0), "1.234567e+06");
  EXPECT_EQ(DataText(123456.0), "123456");
  EXPECT_EQ(DataText(0.5), "0.5");
  EXPECT_EQ(DataText(0.00001), "1e-05");
  EXPECT_EQ(DataText(true), "true");
  EXPECT_EQ(DataText(NullString{"Europe/Berlin", true}), "{{Europe/Berlin true}}");
  // The blank before "false" is the place of the empty string, not padding.
  EXPECT_EQ(DataText(NullString{}), "{{ false}}");
  // The 500 is nanoseconds, printed as a fraction without trailing zeros.
  EXPECT_EQ(DataText(*Time::Date(2024, 3, 31, 1, 2, 3, 500)), "2024-03-31 01:02:03.0000005 +0000 UTC");
  // The keys are given as b, a and come out as a, b. Nested values are JSON text with the same
  // escapes for angle brackets as the payloads.
  EXPECT_EQ(DataText(util::AnyMap{{"b", int64_t{1}}, {"a", std::string("<x>")}}), R"({"a":"\u003cx\u003e","b":1})");
  EXPECT_EQ(DataText(util::AnyList{int64_t{1}, std::string("x")}), R"([1,"x"])");
}

TEST(UnsubscribeTokens, ReadBackAndRefusals) {
  Fixture f;
  auto token = f.b.GenerateFCMUnsubscribeToken(Device("android_gcm"));
  ASSERT_TRUE(token);
  // The token travels in a link's query, where "+" and "/" have meanings of their own, so the URL
  // alphabet of Base64 is needed.
  EXPECT_EQ(token->find_first_of("+/"), std::string::npos);
  ASSERT_TRUE(f.b.ParseUnsubscribeToken(*token));

  // Made with another key.
  PayloadBuilder other({.cipher = Cipher("ff0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f")});
  auto wrong = other.ParseUnsubscribeToken(*token);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().Message(), "failed to decrypt token: cipher: message authentication failed");

  // A changed character, a cut token, not Base64 at all, the standard alphabet.
  std::string changed = *token;
  // Picks a letter that differs from the present one, so the token really changes. Sixteen
  // characters cover the 12-byte nonce, so position 20 lies in the encrypted part.
  changed[20] = changed[20] == 'A' ? 'B' : 'A';
  // The long run of "A" is well-formed Base64 and so gets as far as decryption, while others fail
  // at decoding. The refusals share one prefix.
  for (const std::string& bad : {changed, token->substr(0, 10), std::string("!!!"), std::string(""),
                                 std::string("ab+/"), std::string(1000, 'A')}) {
    auto r = f.b.ParseUnsubscribeToken(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().Message().rfind("failed to decrypt token: ", 0), 0u) << r.error().Message();
  }

  // Well sealed but badly formed contents.
  auto seal = [&](std::string_view plain) {
    std::vector<uint8_t> nonce(12, 7);
    auto sealed = Cipher()->Seal(nonce, encryption::AsBytes(plain));
    nonce.insert(nonce.end(), sealed->begin(), sealed->end());
    std::string s = encryption::Base64Encode(nonce);
    for (char& c : s) c = c == '+' ? '-' : c == '/' ? '_' : c;
    return s;
  };
  // The contents are device token, expiry, user id and domain id, split by "|". Each row breaks
  // one thing, so each message can be traced to one check. The last number has more digits than a
  // 64-bit integer can hold.
  struct Case {
    std::string plain, want;
  } cases[] = {
      {"tok|1|2", "invalid token format: expected 4 parts, got 3"},
      {"tok|1|2|3|4", "invalid token format: expected 4 parts, got 5"},
      {"|1|2|3", "device token is empty"},
      {"tok|soon|2|3", "failed to parse expriration: strconv.ParseInt: parsing \"soon\": invalid syntax"},
      {"tok|1|x|3", "failed to parse user id: strconv.ParseInt: parsing \"x\": invalid syntax"},
      {"tok|1|2|99999999999999999999", "failed to parse domain id: strconv.ParseInt: parsing \"99999999999999999999\": value out of range"},
  };
  for (const auto& c : cases) {
    auto r = f.b.ParseUnsubscribeToken(seal(c.plain));
    ASSERT_FALSE(r) << c.plain;
    EXPECT_EQ(r.error().Message(), c.want);
  }
  // The device token may hold bytes that are not valid UTF-8, and signs are accepted on the
  // numbers. An expiry of 1 lies in 1970 and still reads: parsing reports the expiry and does not
  // judge it.
  auto ok = f.b.ParseUnsubscribeToken(seal("tok\x01\xff|+1|-2|3"));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->DeviceToken, "tok\x01\xff");
  EXPECT_EQ(ok->ExpiresAt, 1);
  EXPECT_EQ(ok->UserID, -2);
}

}  // namespace
}  // namespace zc::service::notification
