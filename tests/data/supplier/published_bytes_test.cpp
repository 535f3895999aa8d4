// What the supplier puts on the queue, byte for byte: the envelope and the events record of a
// table of pushes, read back raw from a real nats-server. Other programs read these messages, so
// the bytes are a contract: a faster way of writing them must give exactly these.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <mutex>
#include <thread>


#include "common/commonutil/requestid.h"
#include "common/xid.h"
#include "data/supplier/service.h"
#include "data/queue_loopback.h"
#include "support/servers.h"

namespace zc::data::supplier {
namespace {

using loose::Object;
using loose::Value;

// Collectors and publishers all take their clients from this one configuration, so what a service
// publishes reaches the collector on the same subject.
queue::Config QueueConfig() { return data::testing::LoopbackQueueConfig(); }

// Every body published on one subject, as the queue carries it.
struct RawBodies {
  std::unique_ptr<queue::Client> client;
  // Guards got, which the subscription callback fills while the test thread reads it.
  std::mutex mu;
  // Bodies are only ever appended, in order of arrival, so a count taken earlier stays valid as
  // the index of the next body.
  std::vector<std::string> got;
  // The subscription is made here, so a collector has to exist before the push it is meant to
  // record. The callback holds this, and the mutex member keeps the object from being copied or
  // moved away from it.
  explicit RawBodies(const std::string& subject) {
    auto c = QueueConfig().NewClient("bytes-" + RandomID(), subject, false);
    EXPECT_TRUE(c) << c.error().Message();
    client = std::move(*c);
    EXPECT_FALSE(client->SubscribeRaw(10, [this](std::string_view body) {
      std::lock_guard lock(mu);
      // The view is copied into a string of its own, since the collector keeps bodies long after
      // the callback has returned.
      got.emplace_back(body);
      return Error();
    }));
  }
  // Members are destroyed in reverse order, got and mu before client, and the callback uses both,
  // so the subscription is ended first.
  ~RawBodies() { (void)client->Unsubscribe(); }
  // The bodies after the first `from`, once there are `from + n` (empty after 10 s).
  std::vector<std::string> Wait(size_t from, size_t n) {
    for (int i = 0; i < 1000; ++i) {
      {
        // The inner block releases the lock before the sleep; holding it through the sleep would
        // keep the callback from adding the awaited body.
        std::lock_guard lock(mu);
        // Returns everything after from, which can be more than n bodies. The callers' checks for
        // a size of exactly 1 therefore also catch a body published twice, if it has arrived by
        // then.
        if (got.size() >= from + n) return {got.begin() + static_cast<long>(from), got.end()};
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // An empty result makes the caller's size check fail, so a lost message ends in a test failure
    // and not in a hang.
    return {};
  }
  // Taken before a push, this is the from for Wait, so bodies of earlier pushes are left out.
  size_t Count() {
    std::lock_guard lock(mu);
    return got.size();
  }
};

// Camera 5f3a of every domain is known, with two groups.
class Cameras final : public ConfigSyncClient {
 public:
  // The domain and both flags are ignored, and the map is keyed by the access point. An event
  // finds this camera with either "5f3a" or "hosts/5f3a" as its camera_id.
  Result<std::map<std::string, client::Camera>> GetCamerasByParams(int64_t, bool, bool) override {
    client::Camera cam;
    cam.AccessPoint = "5f3a";
    cam.DisplayID = "12";
    cam.DisplayName = "3.Вход <главный>";
    cam.GroupID = "g1\x1fg2";
    cam.GroupName = "Hall\x1f" "Gate";
    return std::map<std::string, client::Camera>{{"5f3a", cam}};
  }
};

// The text must be a JSON array of objects. The parse check is a non-fatal one because the fatal
// macros of GoogleTest work only in functions returning void, so a failed parse returns an empty
// list.
std::vector<Object> Events(std::string_view json) {
  auto v = loose::ParseJSON(json);
  EXPECT_TRUE(v) << json;
  std::vector<Object> out;
  if (!v) return out;
  for (const auto& e : **v->As<std::shared_ptr<loose::List>>()) out.emplace_back(*e.As<std::shared_ptr<loose::PlainMap>>());
  return out;
}

// One row of the table. The events are a function, so they are built when their push runs, and a
// parse failure is reported under that push's name.
struct Push {
  const char* name;
  const char* team;
  std::function<std::vector<Object>()> events;
  bool cameras = false;  // with the configuration sync service's camera data
  std::string alerts;    // the body on "zd.vms.alerts"; empty: nothing published there
  std::string all;       // the body on "zd.events"
};

TEST(SupplierPublishedBytes, EnvelopeAndRecordOfEachPush) {
  const std::vector<Push> pushes = {
      {"a second-schema detector event as data loaders send it", "team-1",
       [] {
         // The hosts/ prefix and the leading number go, so "hosts/cam-3" becomes "cam-3" and
         // "3.Entrance" becomes "Entrance". There is no alert here, so nothing may appear on the
         // alerts subject.
         return Events(
             R"([{"type":"detector","detector_type":"faceAppeared","id":"e-1","server_id":"srv-1","server_name":"north",)"
             R"("camera_id":"hosts/cam-3","camera_name":"3.Entrance","datetime":"2024-05-10T15:00:01.125",)"
             R"("time_utc":"2024-05-10T12:00:01.125","phase":"begin","rectangle_x":0.25,"rectangle_y":0.5,)"
             R"("rectangle_w":0.1,"rectangle_h":0.2,"detector_face_age":31,"detectors_group":["a","b"]}])");
       },
       false,
       "",
       R"({"isWrappedData":true,"requestId":"req-\u003c1\u003e","payload":{"team":"team-1","team_reroz_id":5,)"
       R"("domain_id":7,"events":[{"camera_id":"cam-3","camera_name":"Entrance","datetime":"2024-05-10T15:00:01.125",)"
       R"("detector_face_age":31,"detector_type":"faceAppeared","detectors_group":"a|b","id":"e-1","phase":"begin",)"
       R"("rectangle_h":0.2,"rectangle_w":0.1,"rectangle_x":0.25,"rectangle_y":0.5,"server_id":"srv-1",)"
       R"("server_name":"north","time_utc":"2024-05-10T12:00:01.125","time_utc_full":"2024-05-10T12:00:01.125",)"
       R"("type":"detector"}],"account_number":""}})"},
      {"alerts go alone first, then everything; date-times out of range are bounded", "team-2",
       [] {
         // Only the event of type alert goes into the alerts body; alert_state does not count as
         // one. The events body holds all four in the order they came. With camera data in use, an
         // event whose camera is unknown or absent still gets a camera_group_id, a fixed one, but
         // no display id or group name.
         return Events(
             R"([{"type":"alert","server_id":"s","camera_id":"hosts/5f3a","time_utc":"2024-05-10T12:00:00",)"
             R"("logistics_finish_datetime":"2200-01-01T00:00:00"},)"
             R"({"type":"detector","detector_type":"x","camera_id":"9","camera_name":"4.Yard","datetime":"1900-01-01T00:00:00"},)"
             R"({"type":"alert_state","server_id":"s","camera_id":"5f3a"},{"type":"detector","detector_type":"y"}])");
       },
       true,
       R"({"isWrappedData":true,"requestId":"req-\u003c1\u003e","payload":{"team":"team-2","team_reroz_id":5,)"
       R"("domain_id":7,"events":[{"camera_display_id":"12","camera_group_id":"g1\u001fg2","camera_group_name":"Hall\u001fGate",)"
       R"("camera_id":"5f3a","camera_name":"Вход \u003cглавный\u003e","logistics_finish_datetime":"2105-12-31T23:59:59",)"
       R"("server_id":"s","time_utc":"2024-05-10T12:00:00","time_utc_full":"2024-05-10T12:00:00","type":"alert"}],)"
       R"("account_number":""}})",
       R"({"isWrappedData":true,"requestId":"req-\u003c1\u003e","payload":{"team":"team-2","team_reroz_id":5,)"
       R"("domain_id":7,"events":[{"camera_display_id":"12","camera_group_id":"g1\u001fg2","camera_group_name":"Hall\u001fGate",)"
       R"("camera_id":"5f3a","camera_name":"Вход \u003cглавный\u003e","logistics_finish_datetime":"2105-12-31T23:59:59",)"
       R"("server_id":"s","time_utc":"2024-05-10T12:00:00","time_utc_full":"2024-05-10T12:00:00","type":"alert"},)"
       R"({"camera_group_id":"e2f20843-7ce5-d04c-8a4f-826e8b16d39c","camera_id":"9","camera_name":"Yard",)"
       R"("datetime":"1970-01-01T00:00:00","detector_type":"x","time_utc_full":"","type":"detector"},)"
       R"({"camera_display_id":"12","camera_group_id":"g1\u001fg2","camera_group_name":"Hall\u001fGate",)"
       R"("camera_id":"5f3a","camera_name":"Вход \u003cглавный\u003e","server_id":"s","time_utc_full":"",)"
       R"("type":"alert_state"},{"camera_group_id":"e2f20843-7ce5-d04c-8a4f-826e8b16d39c","detector_type":"y",)"
       R"("time_utc_full":"","type":"detector"}],"account_number":""}})"},
      {"first-schema events are flattened and renamed", "team-3",
       [] {
         // Renamed keys with no source are written as null, but keys that keep their name, such as
         // id and version, are left out when the event lacks them. The plate's own version is
         // dropped. The audit event carries no first-schema members and gains only its source and
         // time_utc_full.
         return Events(
             R"([{"type":"detector","source":{"server":{"id":"s1","name":"n1"},"video":{"id":"hosts/v1","name":"7.Gate"},)"
             R"("detector":{"id":"d1","name":"dn"}},"time":{"datetime":"2024-01-02T03:04:05","utc":"2024-01-02T00:04:05",)"
             R"("hour":3,"nano":125,"utc_nano":5},"event":{"detector":{"type":{"id":"plateRecognized","name":"Plate"},)"
             R"("plateRecognized":{"plate_full":"A123BC","plate_rectangle":{"x":0.1,"y":0.2,"w":0.3,"h":0.4},)"
             R"("direction":"in","quality":0.93,"version":2,"time_begin":{"datetime":"2024-01-02T03:04:04"}}}}},)"
             R"({"type":"alert","source":{"server":{"id":"s2"},"archive":{"id":"a1","name":"arch"}},)"
             R"("time":{"utc":"2024-01-02T00:04:06"},"event":{"initiator":"op","initiator_type":"user","reason_mask":3}},)"
             R"({"type":"audit","time_utc":"2024-01-02T00:04:07"}])");
       },
       false,
       R"({"isWrappedData":true,"requestId":"req-\u003c1\u003e","payload":{"team":"team-3","team_reroz_id":5,)"
       R"("domain_id":7,"events":[{"archive_id":"a1","archive_name":"arch","camera_id":null,"camera_name":null,)"
       R"("date":null,"datetime":"1970-01-01T00:00:00","detector_event_id":null,"detector_event_type":null,)"
       R"("hour":null,"hour_x2":null,"hour_x4":null,"initiator":"op","initiator_type":"user","macro_event_id":null,)"
       R"("min_of_day":null,"min_of_day_x10":null,"min_of_day_x15":null,"min_of_day_x30":null,"min_of_day_x5":null,)"
       R"("month":null,"nanoseconds":null,"reason_mask":3,"server_id":"s2","server_name":null,"time":null,)"
       R"("time_utc":"2024-01-02T00:04:06","time_utc_full":"2024-01-02T00:04:06","type":"alert","utc_nanoseconds":null,)"
       R"("weekday":null,"year":null}],"account_number":""}})",
       R"({"isWrappedData":true,"requestId":"req-\u003c1\u003e","payload":{"team":"team-3","team_reroz_id":5,)"
       R"("domain_id":7,"events":[{"camera_id":"v1","camera_name":"Gate","date":null,"datetime":"2024-01-02T03:04:05",)"
       R"("detector_id":"d1","detector_lpr_begin_datetime":"2024-01-02T03:04:04","detector_lpr_begin_utc":"1970-01-01T00:00:00",)"
       R"("detector_lpr_best_datetime":"1970-01-01T00:00:00","detector_lpr_best_utc":"1970-01-01T00:00:00",)"
       R"("detector_lpr_country":null,"detector_lpr_end_datetime":"1970-01-01T00:00:00",)"
       R"("detector_lpr_end_utc":"1970-01-01T00:00:00","detector_lpr_plate":"A123BC","detector_name":"dn",)"
       R"("detector_type":"plateRecognized","detector_vehicle_direction":"in","hour":3,"hour_x2":null,"hour_x4":null,)"
       R"("min_of_day":null,)"
       R"("min_of_day_x10":null,"min_of_day_x15":null,"min_of_day_x30":null,"min_of_day_x5":null,"month":null,)"
       R"("nanoseconds":125,"phase":null,"recognition_quality":0.93,"rectangle_h":0.4,"rectangle_index":null,)"
       R"("rectangle_w":0.3,"rectangle_x":0.1,"rectangle_y":0.2,"server_id":"s1","server_name":"n1","time":null,)"
       R"("time_utc":"2024-01-02T00:04:05","time_utc_full":"2024-01-02T00:04:05","type":"detector","utc_nanoseconds":5,)"
       R"("weekday":null,"year":null},{"archive_id":"a1","archive_name":"arch","camera_id":null,"camera_name":null,)"
       R"("date":null,"datetime":"1970-01-01T00:00:00","detector_event_id":null,"detector_event_type":null,)"
       R"("hour":null,"hour_x2":null,"hour_x4":null,"initiator":"op","initiator_type":"user","macro_event_id":null,)"
       R"("min_of_day":null,"min_of_day_x10":null,"min_of_day_x15":null,"min_of_day_x30":null,"min_of_day_x5":null,)"
       R"("month":null,"nanoseconds":null,"reason_mask":3,"server_id":"s2","server_name":null,"time":null,)"
       R"("time_utc":"2024-01-02T00:04:06","time_utc_full":"2024-01-02T00:04:06","type":"alert","utc_nanoseconds":null,)"
       R"("weekday":null,"year":null},{"source":"vms","time_utc":"2024-01-02T00:04:07","time_utc_full":"2024-01-02T00:04:07",)"
       R"("type":"audit"}],"account_number":""}})"},
      {"texts and numbers that need care", "<team & \"co\">",
       [] {
         // Parsed numbers are held as doubles, which are exact only up to 2^53: 123456789012345678
         // goes out as 123456789012345680 and -9007199254740993 as -9007199254740992. The minus of
         // -0 is kept, and 1e21 is written as 1e+21. The empty key sorts first.
         return Events(
             R"([{"type":"detector","detector_type":"z","camera_name":"Камера 1 \u2028 <b>&amp;</b> \"q\" \\ \t\u0001",)"
             R"("emoji":"\ud83d\ude00","zero":0,"neg_zero":-0,"tiny":1e-7,"huge":1e21,"big":123456789012345678,)"
             R"("max":1.7976931348623157e308,"min":5e-324,"fraction":0.1,"neg":-2.5,"int":-9007199254740993,)"
             R"("flags":[true,false,null],"nested":{"b":{"c":[1,{"d":[]}]},"a":{}},"":"empty key","k\"ey<>":1}])");
       },
       false,
       "",
       R"({"isWrappedData":true,"requestId":"req-\u003c1\u003e","payload":{"team":"\u003cteam \u0026 \"co\"\u003e",)"
       R"("team_reroz_id":5,"domain_id":7,"events":[{"":"empty key","big":123456789012345680,)"
       R"("camera_name":"Камера 1 \u2028 \u003cb\u003e\u0026amp;\u003c/b\u003e \"q\" \\ \t\u0001",)"
       R"("detector_type":"z","emoji":"😀","flags":[true,false,null],"fraction":0.1,"huge":1e+21,"int":-9007199254740992,)"
       R"("k\"ey\u003c\u003e":1,"max":1.7976931348623157e+308,"min":5e-324,"neg":-2.5,"neg_zero":-0,"nested":{"a":{},)"
       R"("b":{"c":[1,{"d":[]}]}},"time_utc_full":"","tiny":1e-7,"type":"detector","zero":0}],"account_number":""}})"},
      {"camera ids and names of every kind", "team-6",
       [] {
         // A number id becomes text, with 1e21 written out in full, and just one hosts/ is
         // removed, so "hosts/hosts/x" gives "hosts/x". The name 3.5 becomes "3.5" and then loses
         // "3." as a leading number, which leaves "5". With a null or boolean id the name is left
         // alone, and a name that is a list is not changed.
         return Events(
             R"([{"camera_id":42,"camera_name":3.5},{"camera_id":"hosts/","camera_name":"9223372036854775808.Big"},)"
             R"({"camera_id":"hosts/hosts/x","camera_name":"-12.Side"},{"camera_id":null,"camera_name":"5.Kept"},)"
             R"({"camera_id":true,"camera_name":"6.Kept"},{"camera_id":"c","camera_name":["7.List"]},)"
             R"({"camera_id":1e21,"camera_name":"Plain"}])");
       },
       false,
       "",
       R"({"isWrappedData":true,"requestId":"req-\u003c1\u003e","payload":{"team":"team-6","team_reroz_id":5,)"
       R"("domain_id":7,"events":[{"camera_id":"42","camera_name":"5","time_utc_full":""},{"camera_id":"",)"
       R"("camera_name":"9223372036854775808.Big","time_utc_full":""},{"camera_id":"hosts/x","camera_name":"Side",)"
       R"("time_utc_full":""},{"camera_id":null,"camera_name":"5.Kept","time_utc_full":""},{"camera_id":true,)"
       R"("camera_name":"6.Kept","time_utc_full":""},{"camera_id":"c","camera_name":["7.List"],"time_utc_full":""},)"
       R"({"camera_id":"1000000000000000000000","camera_name":"Plain","time_utc_full":""}],"account_number":""}})"},
      {"values only code can put into an event", "team-5",
       [] {
         // These values are stored with their C++ types and not parsed from text, so integers keep
         // all their digits on the way out.
         auto events = Events(R"([{"type":"detector","detector_type":"x"},{"type":"other"}])");
         // Each invalid byte becomes one replacement character: \xff\xfe gives two, and the
         // cut-off \xc3 at the end gives one.
         events[0].Put("bad_utf8", Value(std::string("ok \xff\xfe end \xc3")));
         // Keys are treated like values. The middle byte 0x28 is a valid "(", so it stays between
         // two replacement characters.
         events[0].Put(std::string("key \xe2\x28\xa1"), Value(int64_t{1}));
         events[0].Put("count", Value(int64_t{-42}));
         // The largest unsigned 64-bit value; going through a signed integer or a double would
         // change it.
         events[0].Put("unsigned", Value(uint64_t{18446744073709551615ull}));
         // Written with the shortest digits that identify the float, 0.1. Widened to a double
         // first, it would show as 0.10000000149011612.
         events[0].Put("single", Value(0.1f));
         events[0].Put("single_big", Value(1e20f));
         // Bytes are written as base64: 00 ff 10 splits into the 6-bit groups 0, 15, 60 and 16,
         // which spell "AP8Q".
         events[0].Put("raw", Value(loose::Bytes{0x00, 0xff, 0x10}));
         events[1].Put("nan", Value(std::nan("")));  // cannot be written: the event goes as null
         // An event with no members is still sent, holding only an empty time_utc_full.
         events.emplace_back();
         return events;
       },
       false,
       "",
       // Invalid UTF-8 arrives as the replacement character itself.
       R"({"isWrappedData":true,"requestId":"req-\u003c1\u003e","payload":{"team":"team-5","team_reroz_id":5,)"
       R"("domain_id":7,"events":[{"bad_utf8":"ok �� end �","count":-42,"detector_type":"x","key �(�":1,)"
       R"("raw":"AP8Q","single":0.1,"single_big":100000002004087734272,"time_utc_full":"","type":"detector",)"
       R"("unsigned":18446744073709551615},null,{"time_utc_full":""}],"account_number":""}})"},
  };

  // Random subjects keep other runs on the same server from adding bodies. Both collectors are
  // made before the services, so they are listening when the first push goes out.
  RawBodies alerts_bodies("zd.vms.alerts.bytes." + RandomID()), events_bodies("zd.events.bytes." + RandomID());
  Collaborators c;
  // The publisher takes its subject from the collector's client, so the two cannot drift apart.
  auto pub = QueueConfig().NewClient("zd-supplier", events_bodies.client->Subject(), false);
  auto apub = QueueConfig().NewClient("zd-supplier", alerts_bodies.client->Subject(), false);
  ASSERT_TRUE(pub && apub);
  c.eventsPub = PublisherOf(std::shared_ptr<queue::Client>(std::move(*pub)));
  c.rerozPub = PublisherOf(std::shared_ptr<queue::Client>(std::move(*apub)));
  // Built while configSync is still unset. Moved below the next line, this service would also have
  // the cameras, and the pushes that expect no camera_group_id would fail.
  Service plain(c);
  c.configSync = std::make_shared<Cameras>();
  Service with_cameras(c);

  // The envelope's requestId comes from this context value. The angle brackets in it show that the
  // envelope is escaped as well as the events.
  const Context ctx =
      Context::Background().WithValue(std::string(commonutil::kXRequestIDKey), std::string("req-<1>"));
  for (const auto& p : pushes) {
    SCOPED_TRACE(p.name);
    const size_t alerts_before = alerts_bodies.Count(), events_before = events_bodies.Count();
    auto& service = p.cameras ? with_cameras : plain;
    // The 7 arrives as domain_id and the 5 as team_reroz_id; swapping them would still compile,
    // and only the expected bytes would tell.
    ASSERT_FALSE(service.ProcessDataloaderEvents(ctx, p.team, 7, 5, p.events()));
    auto all = events_bodies.Wait(events_before, 1);
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0], p.all);
    // Looked at only after the events body has arrived. Alerts are published before it, so an
    // unwanted alerts body has had some time to come in.
    if (p.alerts.empty()) {
      EXPECT_EQ(alerts_bodies.Count(), alerts_before);
    } else {
      auto alerts = alerts_bodies.Wait(alerts_before, 1);
      ASSERT_EQ(alerts.size(), 1u);
      EXPECT_EQ(alerts[0], p.alerts);
    }
  }
}

// An event nested deeper than the queue library reads (64 levels, the record's own three
// included) is refused with the library's error naming the record, and nothing is published.
TEST(SupplierPublishedBytes, APushNestedTooDeepIsRefused) {
  RawBodies events_bodies("zd.events.bytes." + RandomID());
  Collaborators c;
  auto pub = QueueConfig().NewClient("zd-supplier", events_bodies.client->Subject(), false);
  ASSERT_TRUE(pub);
  c.eventsPub = PublisherOf(std::shared_ptr<queue::Client>(std::move(*pub)));
  // The one event here is not an alert, so nothing goes out through this publisher, and one client
  // can fill both places.
  c.rerozPub = c.eventsPub;
  Service service(c);
  // The envelope's record adds three levels: 61 lists reach the limit of 64 exactly, 62 are one
  // too many, and 200 are far beyond it.
  for (int lists : {61, 62, 200}) {
    SCOPED_TRACE(lists);
    Value v = Value(int64_t{1});
    // Each pass wraps the value in a list of one element, so two passes turn 1 into [[1]].
    for (int i = 0; i < lists; ++i) v = Value(loose::List{v});
    Object e;
    e.Put("deep", v);
    const size_t before = events_bodies.Count();
    auto err = service.ProcessDataloaderEvents(Context(), "t", 1, 2, {e});
    if (lists == 61) {
      ASSERT_FALSE(err) << err.Message();
      // Waiting for the accepted push here fixes the final count at 1 before the refused ones are
      // tried.
      EXPECT_EQ(events_bodies.Wait(before, 1).size(), 1u);
      continue;
    }
    // The error quotes the record alone, without the envelope, and already with the added
    // time_utc_full, so the text is built the same way here.
    const std::string record = R"({"team":"t","team_reroz_id":2,"domain_id":1,"events":[{"deep":)" +
                               std::string(lists, '[') + "1" + std::string(lists, ']') +
                               R"(,"time_utc_full":""}],"account_number":""})";
    EXPECT_EQ(err.Message(), "failed to write events to the messages queue: publish event: failed convert event data: " +
                                 record + " for subject: " + events_bodies.client->Subject() +
                                 ", into queue msg, with error: json: too deep");
  }
  // Nothing of the refused pushes arrives.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // The one body is that of the 61-list push. The pause before this check gives a wrongly
  // published body time to arrive; without it the count could be read too early and pass.
  EXPECT_EQ(events_bodies.Count(), 1u);
}

}  // namespace
}  // namespace zc::data::supplier
