// The client of the domains' VMS web servers against a loopback stand-in that answers as the web
// server's bridge and plain endpoints do: the URL forms, the cleaning of bridge replies, what each
// operation sends and how it reads the answer, what is kept and under which inputs, and that a
// user's token never reaches an error text.
#include <gtest/gtest.h>

#include <future>

#include <boost/json.hpp>

#include "data/client/zarnexnext.h"
#include "support/gate_opener.h"
#include "support/system.h"
#include "vms_web_server.h"

namespace zc::data::client {
namespace {

using testing::ConnInfo;
using testing::Reply;
using testing::Seen;
using testing::VMSWebServer;

// Tests search error texts and the captured log for this value, so it must not be a word that an
// error message could hold for another reason.
constexpr std::string_view kToken = "user-secret-token";

// Frames messages as the bridge does: an event line, a data line and a blank line, with CRLF ends,
// then the closing event. An empty list of messages gives the closing event alone, the reply that
// the cleaner reports as ErrNoDetectors.
std::string Stream(const std::vector<std::string>& messages) {
  std::string out;
  for (const auto& m : messages) out += "event: stream-data\r\ndata: " + m + "\r\n\r\n";
  return out + "event: end-of-stream\r\n\r\n";
}

struct Fixture {
  explicit Fixture(VMSWebServer::Answer answer, ZarnexNextRestClient::Options opts = {}) : vms(std::move(answer)) {
    // The answer keeps a pointer to this fixture, so a fixture must stay where it was built.
    // Public and internal URL are the same here; a test that needs them to differ sets its own
    // answer.
    cloud->answer = [this](int64_t id) -> Result<std::vector<query::DomainInfo>> {
      return std::vector<query::DomainInfo>{{id, vms.CloudURL(), vms.CloudURL()}};
    };
    // A lookup that keeps failing gives up after about 200 ms, with waits growing from 20 to 40
    // ms, so the tests of failing lookups stay short.
    opts.retry_first = std::chrono::milliseconds(20);
    opts.retry_max = std::chrono::milliseconds(40);
    opts.retry_total = std::chrono::milliseconds(200);
    client = std::make_shared<ZarnexNextRestClient>(cloud, opts);
  }
  // Declared first and so destroyed last: the client lets go of its connections and the cloud's
  // answer is gone before the server they refer to ends.
  VMSWebServer vms;
  std::shared_ptr<ConnInfo> cloud = std::make_shared<ConnInfo>();
  std::shared_ptr<ZarnexNextRestClient> client;
};

// The end falls on the half hour: Between(10, 12) runs from 10:00:00 to 12:30:00 on 10 May 2024
// and is sent as 20240510T100000 and 20240510T123000. The uneven end shows up a request that mixes
// up the two bounds or drops the minutes.
engine::TimePeriod Between(int from_hour, int to_hour) {
  engine::TimePeriod p;
  p.Type = "userdefined";
  p.From = engine::FromReading(2024, 5, 10, from_hour, 0, 0);
  p.To = engine::FromReading(2024, 5, 10, to_hour, 30, 0);
  return p;
}

// The failure of a call; none for a success.
template <class R>
Error FailureOf(const R& r) {
  // A default Error tests as false, so callers can write ASSERT_TRUE(err) to demand a failure
  // whatever type the call returns.
  return r ? Error() : r.error();
}

TEST(ZarnexNextPieces, BaseAndBridgeURLs) {
  struct Case {
    std::string_view in, base;
  } cases[] = {
      {"http://10.0.0.5:8000", "http://10.0.0.5:8000"},
      {"http://10.0.0.5", "https://10.0.0.5"},
      {"https://h:8443/x", "http://h:8443/x"},
      {"http://h:443/web", "https://h:443/web"},
      {"//tunnel/3_0/", "https://tunnel/3_0/"},
  };
  for (const auto& c : cases) {
    auto b = WebServerBase(c.in);
    ASSERT_TRUE(b) << c.in << ": " << b.error().Message();
    EXPECT_EQ(*b, c.base) << c.in;
  }
  // The bracket of the IPv6 address is not closed, so there is no host to read. The error must say
  // which step failed.
  auto bad = WebServerBase("http://[::1");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Message().starts_with("parse web server url: ")) << bad.error().Message();

  // Unlike the base above, the bridge address keeps the scheme it is given. One slash stands
  // before "grpc" whether or not the input ended in one; an address without a scheme gets http,
  // and one that starts with "//" gets https.
  EXPECT_EQ(BridgeURL("http://h:1/web"), "http://h:1/web/grpc");
  EXPECT_EQ(BridgeURL("http://h:1/web/"), "http://h:1/web/grpc");
  EXPECT_EQ(BridgeURL("10.0.0.5:8000"), "http://10.0.0.5:8000/grpc");
  EXPECT_EQ(BridgeURL("//h/x"), "https://h/x/grpc");
}

TEST(ZarnexNextPieces, BridgeReplyCleaning) {
  auto one = RemoveNonJSONText("event: stream-data\r\ndata: {\"items\":[1]}\r\n\r\n");
  ASSERT_TRUE(one) << one.error().Message();
  EXPECT_EQ(*one, R"({"items":[1]})");
  // Every message of a stream counts, its lists joined.
  auto two = RemoveNonJSONText(Stream({R"({"items":[1],"more_data":true})", R"({"items":[2,3],"more_data":false})"}));
  ASSERT_TRUE(two) << two.error().Message();
  // Lists are joined in the order of the messages, but a plain value is taken from the first
  // message that has it. The second message's more_data of false does not replace the true.
  EXPECT_EQ(*two, R"({"items":[1,2,3],"more_data":true})");

  // A stream that ends without any data has its own error value, so callers can tell "nothing
  // found" from a reply that cannot be read.
  auto empty = RemoveNonJSONText("event: end-of-stream\r\n\r\n");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error(), ErrNoDetectors());
  // A data event without its data line and a message cut in the middle of its JSON both fail.
  // Neither may pass for an empty result.
  EXPECT_FALSE(RemoveNonJSONText("event: stream-data\r\n"));
  EXPECT_FALSE(RemoveNonJSONText("event: stream-data\r\ndata: {\"items\":\r\n"));

  // Blank lines as lines 2, 4 and 6: the second blank line and line 5.
  auto framed = RemoveNonJSONText("a\r\n\r\nb\r\n\r\n{\"x\":1}\r\n\r\ntail\r\n");
  ASSERT_TRUE(framed);
  EXPECT_EQ(*framed, "\r\n{\"x\":1}\r");
  auto plain = RemoveNonJSONText(R"({"items":[]})");
  ASSERT_TRUE(plain);
  // JSON without any framing comes out as empty text and no error. A reply that arrives as bare
  // JSON therefore cannot be read through this function.
  EXPECT_EQ(*plain, "");
}

// A web server's stream costs work in step with its length whatever its messages hold: a member
// that differs from an earlier one only in letter case joins it, and a reply of many messages each
// with members of its own, or of line feeds only, is cleaned in one pass.
TEST(ZarnexNextReplies, LongBridgeRepliesAreCleanedInOnePass) {
  auto folded = RemoveNonJSONText(Stream({R"({"Items":[1],"a":1})", R"({"items":[2],"A":2,"b":3})"}));
  ASSERT_TRUE(folded) << folded.error().Message();
  // The spelling met first is kept: "items" joins "Items". For the plain values "a":1 stays and
  // "A":2 is dropped, while "b" is new and is added at the end.
  EXPECT_EQ(*folded, R"({"Items":[1,2],"a":1,"b":3})");

  // 20000 messages of 10 members each: 200000 names, every one new.
  constexpr int kMessages = 20000, kMembers = 10;
  std::string many;
  // Message i holds the members m(10i) to m(10i+9), each a list with the one number i. No name
  // comes twice, so a merge that searched all earlier names for each new one would have the most
  // work possible.
  for (int i = 0; i < kMessages; ++i) {
    many += "event: stream-data\r\ndata: {";
    for (int j = 0; j < kMembers; ++j) many += fmt::format("{}\"m{}\":[{}]", j ? "," : "", i * kMembers + j, i);
    many += "}\r\n\r\n";
  }
  auto merged = RemoveNonJSONText(many);
  ASSERT_TRUE(merged) << merged.error().Message();
  auto v = boost::json::parse(*merged);
  // Every name must survive: a count below 200000 would mean that members were lost or wrongly
  // folded together.
  ASSERT_EQ(v.as_object().size(), static_cast<size_t>(kMessages * kMembers));
  // The last member belongs to the last message: 19999 * 10 + 9 = 199999, and its list holds
  // 19999.
  EXPECT_EQ(v.as_object().at("m199999").as_array().at(0).as_int64(), kMessages - 1);

  // 4u << 20 is 4194304 line feeds. Rescanning from the start at each one would take nearly nine
  // million million steps. No time is measured here, so such a change would show as a run that
  // hardly ends.
  auto feeds = RemoveNonJSONText(std::string(4u << 20, '\n'));
  ASSERT_TRUE(feeds) << feeds.error().Message();
  EXPECT_EQ(*feeds, "");
}

TEST(ZarnexNextPieces, PathsDetectorsAndTimes) {
  // The detectors route takes the camera, not its video source: the path is cut after "hosts",
  // node and camera, and "SourceEndpoint.x" is dropped.
  auto d = CameraDetectorsURL("http://h/web", "hosts/S1/Cam.1/SourceEndpoint.x");
  ASSERT_TRUE(d);
  EXPECT_EQ(*d, "http://h/web/detectors/hosts/S1/Cam.1");
  EXPECT_EQ(*CameraDetectorsURL("h:1/", "hosts/S1/Cam.1"), "http://h:1/detectors/hosts/S1/Cam.1");
  // Each part of the camera id is escaped by itself. A bare "?" or "#" would end the path early
  // and turn the rest of the name into a query or a fragment.
  EXPECT_EQ(*CameraDetectorsURL("http://h", "hosts/S 1/C?a#1"), "http://h/detectors/hosts/S%201/C%3Fa%231");
  // Dot segments are refused instead of escaped, because URL handling along the way may resolve
  // them and so change the route.
  for (auto unsafe : {"../x", "hosts/S1/..", "hosts/./x"}) {
    auto r = CameraDetectorsURL("http://h", unsafe);
    ASSERT_FALSE(r) << unsafe;
    EXPECT_EQ(r.error(), ErrUnsafePathValue());
  }
  // Here the camera id is used whole, with the video source after it, and its colons are left as
  // they are. The picture size is part of the URL.
  EXPECT_EQ(*LiveSnapshotURL("//h/web/", "S1", "hosts/S1/Cam.1", "SourceEndpoint.video:0:0"),
            "https://h/web/live/media/snapshot/S1/hosts/S1/Cam.1/SourceEndpoint.video:0:0?w=640&h=480");
  EXPECT_FALSE(LiveSnapshotURL("http://h", "..", "c", "s"));

  // Two candidates are passed over: Det.1 has a part too many in its name, and Det.9 is of another
  // type. From Det.2's name the last part is replaced by "SourceEndpoint.vmda", the access point a
  // heat map is built from.
  auto det = HeatMapDetector({{"hosts/S1/Det.1/x/SceneDescription", "SceneDescription"},
                              {"hosts/S1/Det.9/SceneDescription", "Other"},
                              {"hosts/S1/Det.2/SceneDescription", "SceneDescription"}});
  ASSERT_TRUE(det);
  EXPECT_EQ(*det, "hosts/S1/Det.2/SourceEndpoint.vmda");
  auto none = HeatMapDetector({{"hosts/S1/Det.9/SceneDescription", "Other"}});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), ErrNoHeatmapDetector());
  // Callers may pass a bare detector name, which is completed with node and suffix, or a whole
  // access point, which is used as it is.
  EXPECT_EQ(HeatMapCameraID("S1", "Det.2"), "hosts/S1/Det.2/SourceEndpoint.vmda");
  EXPECT_EQ(HeatMapCameraID("S1", "hosts/S1/Det.2/SourceEndpoint.vmda"), "hosts/S1/Det.2/SourceEndpoint.vmda")
      << "a whole access point is not given the suffix twice";

  // One leading "hosts/" is removed and no more, so "hosts/hosts/x" keeps its second one. A name
  // without the prefix is returned unchanged.
  EXPECT_EQ(WithoutHosts("hosts/S1/Det.1/EventSupplier"), "S1/Det.1/EventSupplier");
  EXPECT_EQ(WithoutHosts("hosts/hosts/x"), "hosts/x");
  EXPECT_EQ(WithoutHosts("S1/Det.1"), "S1/Det.1");

  // Whatever follows the prefix is taken as the id, further slashes and a question mark included.
  // It is for the later request to escape it.
  EXPECT_EQ(*SearchIDFromLocation("/search/auto/abc/d?x"), "abc/d?x");
  EXPECT_EQ(SearchIDFromLocation("/search/auto/").error().Message(), "empty GUID in Location header: /search/auto/");
  // A full URL is refused even though it contains the prefix: the header has to start with it.
  EXPECT_EQ(SearchIDFromLocation("http://h/search/auto/a").error().Message(),
            "invalid Location header format, expected prefix '/search/auto/', got: http://h/search/auto/a");

  // The fraction has six digits and counts microseconds: 123456 is the 123456000 nanoseconds given
  // to Time::Date.
  auto t = ParseArchiveTime("20240510T120000.123456");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->UnixMicro(), Time::Date(2024, 5, 10, 12, 0, 0, 123456000)->UnixMicro());
  // The form is exact: five digits of fraction, no fraction, empty text, a thirteenth month and
  // the dashed form are each refused, so a shifted or shortened time is not read as some other
  // moment.
  for (auto bad : {"20240510T120000.12345", "20240510T120000", "", "20241310T120000.123456", "2024-05-10T12:00:00.123456"}) {
    EXPECT_FALSE(ParseArchiveTime(bad)) << bad;
  }
}

TEST(ZarnexNextClient, WebServerLookupRetriesThenKeepsItsFailure) {
  Fixture f([](const Seen&) { return Reply{}; });
  // For domain 1 the cloud describes domain 2, and for domain 2 it leaves the internal URL empty.
  // Neither is an error of the cloud call, but neither gives an address to use, so the client must
  // look again and in the end fail.
  f.cloud->answer = [](int64_t id) -> Result<std::vector<query::DomainInfo>> {
    if (id == 1) return std::vector<query::DomainInfo>{{2, "//a/", "//b/"}};  // another domain
    return std::vector<query::DomainInfo>{{id, "//a/", ""}};                 // no internal URL
  };
  for (int64_t domain : {1, 2}) {
    // Set back for each domain, so that the counts below belong to one lookup and its retries.
    f.cloud->lookups = 0;
    auto begun = std::chrono::steady_clock::now();
    auto r = f.client->GetMapList(Context(), kToken, domain);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().Message().find(fmt::format("failed to get domain id=[{}] web server url after retries: "
                                                   "invalid connection info for domain id=[{}]",
                                                   domain, domain)),
              std::string::npos)
        << r.error().Message();
    // The waits of 20 to 40 ms leave room for more than three attempts within 200 ms. The bound is
    // set low, and the one on the time set high, so that a slow machine does not fail the test.
    EXPECT_GE(f.cloud->lookups, 3);
    EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::seconds(2));
    int asked = f.cloud->lookups;
    // The second call has to fail without another attempt. Otherwise each caller of an unreachable
    // domain would wait through the whole retry time again.
    auto again = f.client->GetMapList(Context(), kToken, domain);
    ASSERT_FALSE(again);
    EXPECT_EQ(f.cloud->lookups, asked) << "the failure is kept";
  }
  // Also the public URL, of which the entry has one, fails for the missing internal one.
  auto pub = f.client->GetHeatMap(Context(), kToken, 2, "S1", "hosts/S1/Cam.1", "src", Between(1, 2));
  ASSERT_FALSE(pub);
  EXPECT_NE(pub.error().Message().find("invalid connection info"), std::string::npos);

  // Concurrent callers of one domain share one lookup.
  Fixture g([](const Seen&) { return Reply{.body = R"({"items":[]})"}; });
  // The delay keeps the first exchange open while the second caller starts, so that the two calls
  // overlap.
  g.vms.delay = std::chrono::milliseconds(50);
  auto a = std::async(std::launch::async, [&] { return g.client->GetMapList(Context(), kToken, 7); });
  // Map lists are kept per token, so with two tokens there is no shared list. A lookup count of
  // one can then only come from the address being shared by domain.
  auto b = std::async(std::launch::async, [&] { return g.client->GetMapList(Context(), "other", 7); });
  EXPECT_TRUE(a.get());
  EXPECT_TRUE(b.get());
  EXPECT_EQ(g.cloud->lookups, 1);
}

TEST(ZarnexNextClient, CamerasThroughTheBridge) {
  Fixture f([](const Seen& s) {
    // The token chooses the answer, so one server can give both the good reply and the failure
    // without being changed in the middle of the test.
    if (s.authorization == "Bearer broken") return Reply{.status = 503};
    // The second message spells its keys in other letter cases. Both messages have to end up in
    // one list for the second camera to be found.
    return Reply{.body = Stream({R"({"items":[{"access_point":"hosts/S1/Cam.1","display_name":"Gate"}]})",
                                 R"({"Items":[{"ACCESS_POINT":"hosts/S1/Cam.2","display_name":""}]})"})};
  });
  auto cams = f.client->GetDomainCameras(Context(), kToken, 5);
  ASSERT_TRUE(cams) << cams.error().Message();
  ASSERT_EQ(cams->size(), 2u) << "the cameras of every message of the stream";
  EXPECT_EQ((*cams)[0].ID, "hosts/S1/Cam.1");
  EXPECT_EQ((*cams)[0].Name, "Gate");
  EXPECT_EQ((*cams)[1].ID, "hosts/S1/Cam.2");
  // A camera without a display name is kept with an empty name and not dropped.
  EXPECT_EQ((*cams)[1].Name, "");
  auto seen = f.vms.Seen_();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/web/grpc");
  EXPECT_EQ(seen[0].authorization, std::string("Bearer ") + std::string(kToken));
  // The bridge request goes out without a Content-Type header.
  EXPECT_EQ(seen[0].content_type, "");
  // Bodies are compared as text, so the order of the keys counts here as well as their values.
  EXPECT_EQ(seen[0].body,
            R"({"data":{"view":"VIEW_MODE_NO_CHILD_OBJECTS"},"method":"tolvane.bl.domain.DomainService.ListCameras"})");

  ASSERT_TRUE(f.client->GetDomainCameras(Context(), kToken, 5));
  EXPECT_EQ(f.vms.Count(), 1u) << "kept";
  ASSERT_TRUE(f.client->GetDomainCameras(Context(), "another", 5));
  EXPECT_EQ(f.vms.Count(), 2u) << "another token asks again";

  auto failed = f.client->GetDomainCameras(Context(), "broken", 5);
  ASSERT_FALSE(failed);
  // The error keeps its kind through the texts wrapped around it, so callers can test for
  // ErrWebServer instead of reading the message.
  EXPECT_TRUE(Is(failed.error(), ErrWebServer()));
  EXPECT_NE(failed.error().Message().find("server returned 503 error for cameras list request. web-server error"),
            std::string::npos)
      << failed.error().Message();
  EXPECT_EQ(failed.error().Message().find("broken"), std::string::npos) << "no token in the error text";
}

TEST(ZarnexNextClient, ComponentsAndUnits) {
  Fixture f([](const Seen& s) {
    // One server plays three parts, told apart by the body: the units stream, a components list in
    // the stripped view, which fails, and any other components list, which is answered.
    if (s.body.find("ListUnitsStream") != std::string::npos) {
      return Reply{.body = Stream({R"({"units":[{"uid":"u1","properties":[{"id":"p","value_int32":7,)"
                                   R"("enum_constraint":{"items":[{"name":"n"}]}}]}],"more_data":true})",
                                   R"({"units":[{"uid":"u2"}],"not_found_objects":["zz"]})"})};
    }
    if (s.body.find("VIEW_MODE_STRIPPED") != std::string::npos) return Reply{.status = 503};
    return Reply{.body = Stream({R"({"items":[{"access_point":"hosts/S1/Det.1","detector":{"type":"T",)"
                                 R"("scene_descriptions":[{"access_point":"sd"}]}}]})"})};
  });
  auto comps = f.client->ListComponents(Context(), {.Token = "t", .DomainID = 3, .ViewMode = "VIEW_MODE_FULL",
                                                    .ComponentType = 4});
  ASSERT_TRUE(comps) << comps.error().Message();
  ASSERT_EQ(comps->Items.size(), 1u);
  EXPECT_EQ(comps->Items[0].Detector.SceneDescriptions.at(0).AccessPoint, "sd");
  // The params hold a token, yet the request carries no Authorization header for this operation.
  EXPECT_EQ(f.vms.Seen_().back().authorization, "") << "no credentials";
  EXPECT_EQ(f.vms.Seen_().back().body,
            R"({"data":{"component_type":4,"view":"VIEW_MODE_FULL"},"method":"tolvane.bl.domain.DomainService.ListComponents"})");

  auto units = f.client->ListUnits(Context(), {.Token = "t", .DomainID = 3, .UnitUIDs = {}});
  ASSERT_TRUE(units) << units.error().Message();
  // With no ids the "unit_uids" member is left out altogether and "data" is an empty object; the
  // request further down shows the member when ids are given.
  EXPECT_EQ(f.vms.Seen_().back().body, R"({"data":{},"method":"tolvane.bl.config.ConfigurationService.ListUnitsStream"})");
  ASSERT_EQ(units->Units.size(), 2u);
  EXPECT_EQ(units->Units[0].Properties.at(0).ValueInt32, 7);
  // The property came with an int32 and no bool. The optional stays empty, so a value that was not
  // sent differs from a false that was.
  EXPECT_FALSE(units->Units[0].Properties.at(0).ValueBool.has_value()) << "absent stays absent";
  ASSERT_TRUE(units->Units[0].Properties.at(0).EnumConstraintValue);
  EXPECT_EQ(units->Units[0].Properties.at(0).EnumConstraintValue->Items.at(0).Name, "n");
  // The flag came in the first message and the list of unknown objects in the second, so the
  // result must draw on both.
  EXPECT_TRUE(units->MoreData);
  EXPECT_EQ(units->NotFoundObjects, std::vector<std::string>{"zz"});
  ASSERT_TRUE(f.client->ListUnits(Context(), {.Token = "t", .DomainID = 3, .UnitUIDs = {"a", "b"}}));
  EXPECT_EQ(f.vms.Seen_().back().body,
            R"({"data":{"unit_uids":["a","b"]},"method":"tolvane.bl.config.ConfigurationService.ListUnitsStream"})");

  // The view makes this question another one than the list above, so the answer kept from that
  // call cannot hide the failure.
  const ListComponentsParams stripped{.Token = "t", .DomainID = 3, .ViewMode = "VIEW_MODE_STRIPPED", .ComponentType = 1};
  auto failed = f.client->ListComponents(Context(), stripped);
  ASSERT_FALSE(failed);
  // The first failure passes through the memo and gets its "memoize key" text on the way. Only the
  // start and the end are compared, as the key stands between them.
  EXPECT_TRUE(failed.error().Message().starts_with("failed to list components: memoize key ")) << failed.error().Message();
  EXPECT_TRUE(failed.error().Message().ends_with("server returned 503 error for list components request. web-server error"));
  auto n = f.vms.Count();
  auto again = f.client->ListComponents(Context(), stripped);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(),
            "failed to list components: server returned 503 error for list components request. web-server error")
      << "the kept failure, without the memo's wrapping";
  EXPECT_EQ(f.vms.Count(), n);
}

TEST(ZarnexNextClient, DetectorsOfSeveralDomains) {
  // With no domains to ask, the call fails at once with its own error and not with an empty list.
  EXPECT_EQ(ZarnexNextRestClient(std::make_shared<ConnInfo>()).GetDetectors(Context(), "t", "type", {}).error(),
            ErrDomainNotConnected());
  // Of these four items two count: a detector is kept if it has an access point or a display name.
  // The empty detector and the item without one are dropped.
  Fixture f([](const Seen&) {
    return Reply{.body = Stream({R"({"items":[{"detector":{"access_point":"hosts/S1/Det.1/EventSupplier",)"
                                 R"("display_name":"Line"}},{"detector":{}},{"nothing":1},)"
                                 R"({"detector":{"display_name":"Only name"}}]})"})};
  });
  Fixture empty([](const Seen&) { return Reply{.body = "event: end-of-stream\r\n\r\n"}; });
  Fixture broken([](const Seen&) { return Reply{.status = 500}; });
  // Only the first fixture's cloud is rerouted, so its client reaches all three servers: domain 1
  // goes to the one with detectors, 2 to the one with an empty stream, and any other id to the one
  // that fails.
  auto route = [&](int64_t id) -> Result<std::vector<query::DomainInfo>> {
    auto url = id == 1 ? f.vms.CloudURL() : id == 2 ? empty.vms.CloudURL() : broken.vms.CloudURL();
    return std::vector<query::DomainInfo>{{id, url, url}};
  };
  f.cloud->answer = route;
  // One domain fails, one answers and one has nothing. The detectors that were found are returned
  // and the failure of domain 3 does not spoil them.
  auto got = f.client->GetDetectors(Context(), kToken, "vms", {3, 1, 2});
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].AccessPoint, "S1/Det.1/EventSupplier");
  EXPECT_EQ((*got)[0].DisplayName, "Line");
  EXPECT_EQ((*got)[1].AccessPoint, "");
  EXPECT_EQ((*got)[1].DisplayName, "Only name");
  auto seen = f.vms.Seen_();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].token_type, "vms");
  EXPECT_EQ(seen[0].body,
            R"({"data":{"component_type":9,"view":"VIEW_MODE_FULL"},"method":"tolvane.bl.domain.DomainService.ListComponents"})");

  auto none = f.client->GetDetectors(Context(), kToken, "vms", {2});
  ASSERT_TRUE(none) << "a domain without detectors is no failure";
  EXPECT_TRUE(none->empty());
  // Here no domain answers, so there is nothing to return and the failure has to come out. It
  // still tests as ErrWebServer under the added text.
  auto failed = f.client->GetDetectors(Context(), kToken, "vms", {3, 3});
  ASSERT_FALSE(failed) << "every domain failed";
  EXPECT_TRUE(failed.error().Message().starts_with("failed to get detectors of any domain: get detectors for domain: "));
  EXPECT_TRUE(Is(failed.error(), ErrWebServer()));

  // At most detector_tasks domains are asked at once, and as many as that: the stand-in holds the
  // first requests until three are in flight (a crowded machine may start a worker only after
  // another's 30-ms answer), and each answer takes 30 ms, long enough for a fourth to overlap.
  ZarnexNextRestClient::Options few;
  few.detector_tasks = 3;
  Fixture slow([](const Seen&) { return Reply{.body = Stream({R"({"items":[{"detector":{"display_name":"d"}}]})"})}; },
               few);
  slow.vms.delay = std::chrono::milliseconds(30);
  slow.vms.gather = 3;
  std::vector<int64_t> twenty;
  for (int64_t i = 1; i <= 20; ++i) twenty.push_back(i);
  auto all = slow.client->GetDetectors(Context(), kToken, "vms", twenty);
  ASSERT_TRUE(all);
  // The twenty domains return detectors with the same name "d". All are kept: equal detectors of
  // different domains are not merged.
  EXPECT_EQ(all->size(), 20u);
  // An exact value, so it fails both when the limit is exceeded and when fewer tasks run than
  // allowed.
  EXPECT_EQ(slow.vms.MaxInFlight(), 3);
}


// A request whose caller has gone asks nothing more of the cloud or of the web servers: not the
// connection info of the domains still to come, not a lookup's next attempt. What it gave up on
// is not kept: the next caller is answered.
TEST(ZarnexNextClient, ARequestWhoseCallerHasGoneAsksNothingMore) {
  Fixture f([](const Seen&) { return Reply{.body = Stream({R"({"items":[{"detector":{"display_name":"d"}}]})"})}; });
  std::vector<int64_t> thirty;
  for (int64_t i = 1; i <= 30; ++i) thirty.push_back(i);
  // Cancelled before the call begins, so not even the first of the thirty domains may be looked
  // up.
  auto [gone, cancel] = WithCancel(Context());
  cancel();
  auto none = f.client->GetDetectors(gone, kToken, "vms", thirty);
  ASSERT_FALSE(none);
  EXPECT_EQ(f.cloud->lookups, 0);
  // Domain 31 is outside the list above, so neither a kept address nor a kept failure can explain
  // that no lookup is made.
  EXPECT_FALSE(f.client->GetMapList(gone, kToken, 31));
  EXPECT_EQ(f.cloud->lookups, 0);
  EXPECT_EQ(f.vms.Count(), 0u);

  // Cancelled while the cloud knows nothing of the domain yet: the lookup ends at its next attempt.
  ZarnexNextRestClient::Options patient;
  patient.retry_first = std::chrono::milliseconds(20);
  patient.retry_max = std::chrono::milliseconds(20);
  // An hour of retries stands between this lookup and its own end. If the cancellation went
  // unnoticed, the test would hang instead of passing by chance.
  patient.retry_total = std::chrono::hours(1);
  auto cloud = std::make_shared<ConnInfo>();
  auto [leaving, leave] = WithCancel(Context());
  // The shared pointer is captured by reference. A copy held by the answer stored in the same
  // object would keep that object alive for good.
  cloud->answer = [&, leave = leave](int64_t) -> Result<std::vector<query::DomainInfo>> {
    // The first lookup finds nothing and is retried after 20 ms. The second cancels while it is
    // being answered, and again finds nothing, so the third is the one that must not happen.
    if (cloud->lookups == 2) leave();
    return std::vector<query::DomainInfo>{};
  };
  ZarnexNextRestClient client(cloud, patient);
  EXPECT_FALSE(client.GetMapList(leaving, kToken, 7));
  EXPECT_EQ(cloud->lookups, 2);

  // The same client and the same domains as in the cancelled call. Had the cancellation been kept
  // as an answer, these thirty would fail from the memo.
  auto got = f.client->GetDetectors(Context(), kToken, "vms", thirty);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->size(), 30u);
}
// A caller whose request ends while another caller's exchange of the same key is under way leaves
// at once with its own end; that exchange goes on, and what it brings is kept for the next caller.
TEST(ZarnexNextClient, ACallerWhoseRequestEndsDoesNotWaitForAnothersExchange) {
  // The gate holds the server's answer back, so the first caller's exchange stays under way for as
  // long as the test needs. A shared future lets any number of requests wait at it and pass once
  // it is open.
  std::promise<void> gate;
  std::shared_future<void> opened = gate.get_future().share();
  Fixture f([&](const Seen&) {
    opened.wait();
    return Reply{.body = Stream({R"({"items":[{"access_point":"hosts/S1/Cam.1","display_name":"Gate"}]})"})};
  });
  auto first = std::async(std::launch::async, [&] { return f.client->GetDomainCameras(Context(), kToken, 5); });
  // The future of std::async waits in its destructor for the call to end, and that call waits at
  // the gate. The order of declaration therefore matters: opener comes after first and is
  // destroyed before it, also when an assertion leaves the test early.
  zc::testing::GateOpener opener{gate};
  // Waits until the request has reached the server. Without this the second caller might come
  // first and start an exchange itself, which is another case.
  ASSERT_TRUE(zc::testing::Eventually([&] { return f.vms.Count() == 1; }));
  auto [ending, end] = WithCancel(Context());
  end();
  // Same token and domain, so this caller joins the exchange in progress. The gate opens only
  // further down: if the call waited for the answer, the test would stop here.
  auto left = f.client->GetDomainCameras(ending, kToken, 5);
  ASSERT_FALSE(left);
  EXPECT_TRUE(Is(left.error(), ErrCanceled())) << left.error().Message();
  EXPECT_EQ(f.vms.Count(), 1u) << "nothing more was asked";
  opener.Open();
  auto got = first.get();
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->size(), 1u);
  // A caller with a live context is served from what the first exchange brought, so the cancelled
  // caller neither broke that exchange nor removed its result.
  EXPECT_TRUE(f.client->GetDomainCameras(Context(), kToken, 5));
  EXPECT_EQ(f.vms.Count(), 1u) << "kept";
}

TEST(ZarnexNextClient, HeatMapOfOneCamera) {
  // Counts the heat maps built, so "heat1" and "heat2" tell a kept picture from a new one. It is
  // atomic because the server's answers may run on other threads than the test.
  std::atomic<int> heatmaps{0};
  // Memos that outlive the case however slow the machine: what is kept is checked, not for how long.
  ZarnexNextRestClient::Options kept;
  kept.lifetime = kept.short_lifetime = std::chrono::minutes(10);
  Fixture f([&](const Seen& s) {
    if (s.target.starts_with("/web/detectors/")) {
      return Reply{.body = R"({"detectors":[{"name":"hosts/S1/Det.2/SceneDescription","TYPE":"SceneDescription"}]})"};
    }
    // The length is given because the text holds a zero byte. Without it the string would end
    // after "\x89PNG" and have four bytes instead of six.
    if (s.target.starts_with("/web/live/media/snapshot/")) return Reply{.body = std::string("\x89PNG\0\1", 6)};
    ++heatmaps;
    return Reply{.body = fmt::format(R"({{"result":true,"image_data":"heat{}"}})", heatmaps.load())};
  }, kept);
  ::testing::internal::CaptureStdout();  // the process log before its set-up
  auto h = f.client->GetHeatMap(Context(), kToken, 4, "S1", "hosts/S1/Cam.1/SourceEndpoint.video:0:0",
                                "SourceEndpoint.video:0:0", Between(10, 12));
  const std::string logged = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(h) << h.error().Message();
  const auto at = logged.find("Got live snapshot");
  ASSERT_NE(at, std::string::npos) << logged;
  const auto from = logged.rfind('\n', at);
  // Cuts out the one log line about the snapshot. When it is the first line there is no line feed
  // before it, rfind returns npos, and the line starts at 0.
  const auto line = logged.substr(from == std::string::npos ? 0 : from + 1,
                                  logged.find('\n', at) - (from == std::string::npos ? 0 : from + 1));
  EXPECT_NE(line.find(R"("bytes":6)"), std::string::npos) << "the snapshot's size only: " << line;
  EXPECT_EQ(line.find("PNG"), std::string::npos) << line;
  EXPECT_EQ(logged.find(kToken), std::string::npos) << "no token in the log";
  EXPECT_EQ(h->Heatmap, "heat1");
  // The snapshot is returned in Base64: the bytes 89 50 4E give "iVBO" and 47 00 01 give "RwAB".
  EXPECT_EQ(h->Snapshot, "iVBORwAB");
  EXPECT_EQ(h->MapImage, "");
  auto seen = f.vms.Seen_();
  ASSERT_EQ(seen.size(), 3u);
  // The order of the three requests matters: the detector found by the first is what the heat map
  // in the second is built from. The camera's id is cut to three parts for this route.
  EXPECT_EQ(seen[0].target, "/web/detectors/hosts/S1/Cam.1");
  EXPECT_EQ(seen[1].target, "/web/grpc");
  // "camera_ID" holds the detector's access point and not the camera's. The period appears as
  // 10:00 to 12:30.
  EXPECT_EQ(seen[1].body,
            R"({"data":{"access_point":"hosts/S1/HeatMapBuilder.0/HeatMapBuilder",)"
            R"("camera_ID":"hosts/S1/Det.2/SourceEndpoint.vmda","dt_posix_end_time":"20240510T123000",)"
            R"("dt_posix_start_time":"20240510T100000","image_size":{"width":640,"height":480},)"
            R"("mask_size":{"width":320,"height":240},"result_type":"RESULT_TYPE_IMAGE"},)"
            R"("method":"tolvane.bl.heatmap.HeatMapService.BuildHeatmap","result_type":"RESULT_TYPE_IMAGE"})");
  // The video source stands twice in the path because the camera id passed in already ends with it
  // and the source is appended to the whole id.
  EXPECT_EQ(seen[2].target, "/web/live/media/snapshot/S1/hosts/S1/Cam.1/SourceEndpoint.video:0:0/"
                            "SourceEndpoint.video:0:0?w=640&h=480");
  for (const auto& s : seen) EXPECT_EQ(s.authorization, "Bearer " + std::string(kToken)) << s.target;

  // The same inputs are answered from the memos; another period is another heat map.
  auto same = f.client->GetHeatMap(Context(), kToken, 4, "S1", "hosts/S1/Cam.1/SourceEndpoint.video:0:0",
                                   "SourceEndpoint.video:0:0", Between(10, 12));
  ASSERT_TRUE(same);
  EXPECT_EQ(f.vms.Count(), 3u);
  auto other = f.client->GetHeatMap(Context(), kToken, 4, "S1", "hosts/S1/Cam.1/SourceEndpoint.video:0:0",
                                    "SourceEndpoint.video:0:0", Between(8, 9));
  ASSERT_TRUE(other);
  EXPECT_EQ(other->Heatmap, "heat2");
  EXPECT_EQ(f.vms.Count(), 4u) << "detectors and snapshot kept, the heat map asked again";

  // The address and the earlier answers are already kept, so the refusal must come from the camera
  // value itself, ahead of any request.
  auto unsafe = f.client->GetHeatMap(Context(), kToken, 4, "S1", "../admin", "s", Between(1, 2));
  ASSERT_FALSE(unsafe);
  EXPECT_TRUE(Is(unsafe.error(), ErrUnsafePathValue()));
  EXPECT_EQ(f.vms.Count(), 4u) << "nothing sent";
}

TEST(ZarnexNextClient, HeatMapWithoutToken) {
  Fixture f([](const Seen& s) {
    if (s.target.starts_with("/web/live/")) return Reply{.status = 404};
    // There is no branch for detectors: the caller names the detector, so this form sends two
    // requests where the one with a token sends three.
    return Reply{.body = R"({"image_data":"hm"})"};
  });
  // A period of type "forever" has no bounds to format. It is sent as the words "past" and
  // "future" in place of times.
  engine::TimePeriod forever;
  forever.Type = "forever";
  auto h = f.client->GetHeatmapTokenless(Context(), 4, "S1", "Det.2", "hosts/S1/Cam.1", "src", forever);
  ASSERT_FALSE(h);
  // Position 0 means that the text starts with this prefix. The heat map was built, but a failed
  // snapshot still fails the whole call.
  EXPECT_EQ(h.error().Message().find("failed to get snapshot: "), 0u) << h.error().Message();
  EXPECT_TRUE(h.error().Message().ends_with("server returned 404 error for live snapshot request"));
  EXPECT_FALSE(Is(h.error(), ErrWebServer())) << "the snapshot's status failure wraps nothing";
  auto seen = f.vms.Seen_();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_NE(seen[0].body.find(R"("camera_ID":"hosts/S1/Det.2/SourceEndpoint.vmda","dt_posix_end_time":"future",)"
                              R"("dt_posix_start_time":"past")"),
            std::string::npos)
      << seen[0].body;
  for (const auto& s : seen) EXPECT_EQ(s.authorization, "");
}

TEST(ZarnexNextClient, ConsolidatedHeatMapAndMaps) {
  Fixture f([](const Seen& s) {
    if (s.target == "/web/detectors/hosts/S1/Cam.1" || s.target == "/web/detectors/hosts/S1/Cam.2") {
      // The last five characters of the target are the camera, so "Cam.1" yields the detector
      // "hosts/S1/DCam.1". Each camera thus has its own detector, and the request below shows
      // whether both were collected.
      auto det = s.target.substr(s.target.size() - 5);
      return Reply{.body = fmt::format(R"({{"detectors":[{{"name":"hosts/S1/D{}/SceneDescription","type":"SceneDescription"}}]}})", det)};
    }
    // Reached by cameras other than the first two: a valid reply with an empty list, which is not
    // the same as a failed request.
    if (s.target.starts_with("/web/detectors/")) return Reply{.body = R"({"detectors":[]})"};
    if (s.body.find("BuildFloorHeatmap") != std::string::npos) return Reply{.body = R"({"image_data":"floor"})"};
    if (s.body.find("GetMapImage") != std::string::npos) return Reply{.body = R"({"image":{"data":"plan","etag":"e"}})"};
    if (s.body.find("ListMaps") != std::string::npos && s.authorization == "Bearer broken") return Reply{.status = 500};
    return Reply{.body = R"({"items":[{"meta":{"id":"m1"},"data":{"type":"MAP_TYPE_RASTER","name":"Floor 1"}},)"
                         R"({"meta":{"id":"m2"},"data":{"type":"MAP_TYPE_GEO","name":"Geo"}},{"meta":{"id":"m3"},"data":null},)"
                         R"({"meta":{"id":"m1"},"data":{"type":"MAP_TYPE_RASTER","name":"Floor 1b"}}]})"};
  });
  auto h = f.client->GetConsolidatedHeatMap(Context(), kToken, 4, "S1", "map-1", Between(1, 2),
                                            {"hosts/S1/Cam.1", "hosts/S1/Cam.2"});
  ASSERT_TRUE(h) << h.error().Message();
  // Both pictures get the "data:image/png;base64," prefix here, while the single camera's heat map
  // returns the bare data.
  EXPECT_EQ(h->Heatmap, "data:image/png;base64,floor");
  EXPECT_EQ(h->MapImage, "data:image/png;base64,plan");
  EXPECT_EQ(h->Snapshot, "");
  auto seen = f.vms.Seen_();
  // One detectors request for each of the two cameras, then the floor heat map, then the floor
  // plan.
  ASSERT_EQ(seen.size(), 4u);
  // This body has "method" first and its other keys in an order of its own, unlike the sorted
  // bodies of the other bridge calls, and it is compared as text. The detectors stand in the order
  // of the cameras passed in.
  EXPECT_EQ(seen[2].body,
            R"({"method":"tolvane.bl.heatmap.HeatMapService.BuildFloorHeatmap","data":{"map_guid":"map-1",)"
            R"("access_point":"hosts/S1/HeatMapBuilder.0/HeatMapBuilder","dt_start_time":"20240510T010000",)"
            R"("dt_end_time":"20240510T023000","result_type":"RESULT_TYPE_IMAGE","mask_size":{"width":320,"height":240},)"
            R"("image_size":{"width":450,"height":800},"data_sources":{"data_sources":[)"
            R"({"access_point":"hosts/S1/DCam.1/SourceEndpoint.vmda"},{"access_point":"hosts/S1/DCam.2/SourceEndpoint.vmda"}]}}})");
  EXPECT_EQ(seen[3].body, R"({"data":{"map_id":"map-1"},"method":"tolvane.bl.maps.MapService.GetMapImage"})");

  auto none = f.client->GetConsolidatedHeatMap(Context(), kToken, 4, "S1", "map-1", Between(1, 2), {"hosts/S1/Cam.9"});
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().Message().starts_with("failed to get heat map detector: "));
  EXPECT_TRUE(Is(none.error(), ErrNoHeatmapDetector()));
  // Four requests from before plus the detectors request for Cam.9. The call ends there, since
  // without a detector there is nothing to build from.
  EXPECT_EQ(f.vms.Count(), 5u) << "no heat map asked";

  auto maps = f.client->GetMapList(Context(), kToken, 4);
  ASSERT_TRUE(maps) << maps.error().Message();
  // Of the four items only raster maps count: "m2" is a geo map and "m3" has null data. "m1" comes
  // twice and the later name, "Floor 1b", replaces the first.
  EXPECT_EQ(*maps, (std::map<std::string, std::string>{{"m1", "Floor 1b"}}));
  EXPECT_EQ(f.vms.Seen_().back().body, R"({"data":{"view":"VIEW_MODE_FULL"},"method":"tolvane.bl.maps.MapService.ListMaps"})");
  auto failed = f.client->GetMapList(Context(), "broken", 4);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().Message().starts_with("failed to get map list data: "));
  EXPECT_TRUE(failed.error().Message().ends_with("server returned 500 error for map list request. web-server error"));
  auto n = f.vms.Count();
  // The failure is kept for this token, so the count stays as it was. The good list kept for the
  // other token is untouched by it.
  EXPECT_FALSE(f.client->GetMapList(Context(), "broken", 4));
  EXPECT_EQ(f.vms.Count(), n);
}

TEST(ZarnexNextClient, ArchiveIntervals) {
  Fixture f([](const Seen& s) {
    // The camera's name in the path selects the reply, so one server covers a missing camera, a
    // bad time, an empty archive and a normal one.
    if (s.target.find("Cam.404") != std::string::npos) return Reply{.status = 404};
    if (s.target.find("Cam.bad") != std::string::npos) {
      return Reply{.body = R"({"intervals":[{"begin":"20240510T120000.12345","end":"20240510T130000.000000"}]})"};
    }
    if (s.target.find("Cam.none") != std::string::npos) return Reply{.body = R"({"intervals":[]})"};
    return Reply{.body = R"({"intervals":[{"begin":"20240510T130000.000000","end":"20240510T140000.500000"}]})"};
  });
  auto got = f.client->GetArchiveIntervals(Context(), 4, "hosts/S1/Cam 1", "tok en");
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].Begin.UnixMicro(), Time::Date(2024, 5, 10, 13)->UnixMicro());
  EXPECT_EQ((*got)[0].End.UnixMicro(), Time::Date(2024, 5, 10, 14, 0, 0, 500000000)->UnixMicro());
  auto seen = f.vms.Seen_();
  // The same character is escaped in two ways: the space in the camera's path becomes "%20", the
  // one in the token's query value "+". The range is the whole archive, "past" to "future".
  EXPECT_EQ(seen.back().target, "/web/archive/contents/intervals/hosts/S1/Cam%201/past/future?authToken=tok+en");
  EXPECT_EQ(seen.back().authorization, "");
  // A list sent as empty is a real answer: a camera with nothing recorded gives no intervals and
  // no error.
  EXPECT_TRUE(f.client->GetArchiveIntervals(Context(), 4, "hosts/S1/Cam.none", "t")->empty());

  // One time with five digits of fraction fails the whole reply, so a caller does not get a list
  // that silently lacks an interval.
  auto bad = f.client->GetArchiveIntervals(Context(), 4, "hosts/S1/Cam.bad", "t");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Message().starts_with("failed to unmarshal response body: failed to parse begin time: "));
  auto missing = f.client->GetArchiveIntervals(Context(), 4, "hosts/S1/Cam.404", "t");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "failed to get archive intervals: 404 Not Found");
  EXPECT_TRUE(Is(f.client->GetArchiveIntervals(Context(), 4, "hosts/../x", "t").error(), ErrUnsafePathValue()));

  // A failed exchange names the URL without the token it carried in its query.
  auto gone = std::make_shared<ConnInfo>();
  // Points at a loopback port that was free when asked for, so the connection is expected to fail
  // before any HTTP is spoken.
  gone->answer = [](int64_t id) -> Result<std::vector<query::DomainInfo>> {
    auto url = "//127.0.0.1:" + std::to_string(zc::testing::FreeLoopbackPort()) + "/";
    return std::vector<query::DomainInfo>{{id, url, url}};
  };
  auto down = ZarnexNextRestClient(gone).GetArchiveIntervals(Context(), 4, "c", std::string(kToken));
  ASSERT_FALSE(down);
  EXPECT_TRUE(down.error().Message().starts_with("failed to get archive intervals: ")) << down.error().Message();
  // This operation sends the token in the query and not in a header, so an error text that quoted
  // the full URL would show it.
  EXPECT_EQ(down.error().Message().find(kToken), std::string::npos) << down.error().Message();
}

TEST(ZarnexNextClient, SimilarObjectsAndPlateSearches) {
  Fixture f([](const Seen& s) {
    if (s.body.find("FindSimilarObjects") != std::string::npos) {
      if (s.body.find("\"limit\":0") != std::string::npos) return Reply{.body = "event: end-of-stream\r\n\r\n"};
      return Reply{.body = Stream({R"({"items":[{"event":{"guid":"g1","origin_ext":{"access_point":"o"},)"
                                   R"("details":[{"rectangle":{"x":0.5}}],"data":{"faceid":"F","BeginTime":12}},)"
                                   R"("score":0.9}],"next_offset":"n"})"})};
    }
    if (s.method == "POST") {
      // The Location header here is well formed and only the status differs from 202. The refusal
      // below therefore comes from the status alone.
      if (s.body.find("\"plate\":\"OLD\"") != std::string::npos) return Reply{.status = 200, .location = "/search/auto/x"};
      return Reply{.status = 202, .location = "/search/auto/abc-1"};
    }
    if (s.target.find("offset=404") != std::string::npos) return Reply{.status = 404};
    // The body says that there is no more while the status is 206. The two disagree on purpose, to
    // see which one decides.
    if (s.target.find("offset=1") != std::string::npos) return Reply{.status = 206, .body = R"({"events":[],"more":false})"};
    return Reply{.body = R"({"events":[{"plates":["A1"],"listedInfo":{"listId":"l"},"position":{"top":1}}],"more":false})"};
  });
  FindSimilarObjectsParams p{.Token = "t", .DomainID = 4, .IsFace = true, .BeginTime = "b", .EndTime = "e",
                             .MinimalScore = 0.7, .OriginIDs = std::nullopt, .JpegImage = "QUJDREVGR0hJSktMTU5P",
                             .Limit = 10, .Offset = 0};
  auto similar = f.client->FindSimilarObjects(Context(), p);
  ASSERT_TRUE(similar) << similar.error().Message();
  ASSERT_EQ(similar->Items.size(), 1u);
  EXPECT_EQ(similar->Items[0].Event.Origin.AccessPoint, "o");
  EXPECT_EQ(similar->Items[0].Event.Data.FaceID, "F");
  EXPECT_EQ(similar->Items[0].Event.Data.BeginTime, 12);
  ASSERT_TRUE(similar->Items[0].Event.Details.at(0).Rectangle);
  // The detail came with a rectangle and no object id, and the optional for the id stays empty.
  EXPECT_FALSE(similar->Items[0].Event.Details.at(0).ObjectID);
  EXPECT_EQ(similar->NextOffset, "n");
  EXPECT_EQ(f.vms.Seen_().back().authorization, "");
  // An unset list of origins is sent as null, not left out. The score 0.7 is written 7E-1, which
  // is the same number in the JSON library's own notation.
  EXPECT_EQ(f.vms.Seen_().back().body,
            R"({"data":{"is_face":true,"jpeg_image":"QUJDREVGR0hJSktMTU5P","limit":10,"minimal_score":7E-1,"offset":0,)"
            R"("origin_ids":null,"range":{"begin_time":"b","end_time":"e"}},)"
            R"("method":"tolvane.bl.events.EventHistoryService.FindSimilarObjects"})");
  p.JpegImage = "other";
  ASSERT_TRUE(f.client->FindSimilarObjects(Context(), p));
  EXPECT_EQ(f.vms.Count(), 2u) << "another picture is another search";
  // A key built from a rounded score, such as 0.70, would take this for the earlier search and
  // return its result.
  p.MinimalScore = 0.7000001;  // sent as it is, so told apart as it is
  ASSERT_TRUE(f.client->FindSimilarObjects(Context(), p));
  EXPECT_EQ(f.vms.Count(), 3u) << "another score is another search";
  p.MinimalScore = 0.7;
  p.Limit = 0;
  auto empty = f.client->FindSimilarObjects(Context(), p);
  ASSERT_FALSE(empty);
  // The empty stream fails in the cleaning step, so its text is wrapped, but ErrNoDetectors can
  // still be recognised underneath.
  EXPECT_NE(empty.error().Message().find("failed to format response body: no detectors"), std::string::npos);
  EXPECT_TRUE(Is(empty.error(), ErrNoDetectors()));

  StartSearchAutoParams s{.Token = "t k", .DomainID = 4, .BeginTime = "2024-05-10 12:00", .EndTime = "e",
                          .DetectorIDs = std::vector<std::string>{"d1"}, .PlateNumber = "A1"};
  auto id = f.client->StartSearchAuto(Context(), s);
  ASSERT_TRUE(id) << id.error().Message();
  EXPECT_EQ(*id, "abc-1");
  auto post = f.vms.Seen_().back();
  // The two times are parts of the path: the space becomes "+" and the colon "%3A". The token goes
  // in the query, not in the Authorization header.
  EXPECT_EQ(post.target, "/web/search/auto/2024-05-10+12%3A00/e?authToken=t+k");
  EXPECT_EQ(post.content_type, "application/json");
  EXPECT_EQ(post.authorization, "");
  EXPECT_EQ(post.body, R"({"figures":[],"plate":"A1","sources":["d1"]})");
  s.PlateNumber = "OLD";
  auto refused = f.client->StartSearchAuto(Context(), s);
  ASSERT_FALSE(refused);
  // A search that was not accepted has no id to ask results for, so the call fails even though the
  // server answered 200 with a Location.
  EXPECT_EQ(refused.error().Message(), "server returned 200 error for search auto request. web-server error");

  auto done = f.client->GetSearchAutoResults(Context(), {.Token = "t", .DomainID = 4, .GUID = "abc/1", .Offset = 0});
  ASSERT_TRUE(done) << done.error().Message();
  EXPECT_FALSE(done->More);
  ASSERT_EQ(done->Events.size(), 1u);
  EXPECT_EQ(done->Events[0].Listed.ListID, "l");
  // The slash inside the id is sent as "%2F". Left bare it would split the id into two path parts
  // and name another route.
  EXPECT_EQ(f.vms.Seen_().back().target, "/web/search/auto/abc%2F1/result?authToken=t&offset=0");
  auto running = f.client->GetSearchAutoResults(Context(), {.Token = "t", .DomainID = 4, .GUID = "a", .Offset = 1});
  ASSERT_TRUE(running);
  EXPECT_TRUE(running->More) << "206: the search still runs";
  auto lost = f.client->GetSearchAutoResults(Context(), {.Token = "t", .DomainID = 4, .GUID = "a", .Offset = 404});
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().Message(), "search results not found (GUID: a, offset: 404). web-server error");
}

// A camera, node, video source, search id or search bound that is "." or ".." (or holds such a
// segment) would move the request to another path of the web server: it is refused before the web
// server is asked anything, whichever of a call's values it is and however far the call got with
// the values before it, so that no heat map is built or search run for an answer then refused.
TEST(ZarnexNextClient, AValueThatWouldLeaveItsPathIsRefusedBeforeAnythingIsAsked) {
  // Answers every kind of request well, so a value that slipped through would lead to a success or
  // a recorded request, not to some unrelated failure.
  auto good = [](const Seen& s) {
    if (s.target.starts_with("/web/detectors/")) {
      return Reply{.body = R"({"detectors":[{"name":"hosts/S1/Det.2/SceneDescription","type":"SceneDescription"}]})"};
    }
    if (s.target.starts_with("/web/live/")) return Reply{.body = "JPEG"};
    if (s.method == "POST" && s.target.starts_with("/web/search/")) {
      return Reply{.status = 202, .location = "/search/auto/a"};
    }
    if (s.target.starts_with("/web/search/")) return Reply{.body = R"({"events":[],"more":false})"};
    return Reply{.body = R"({"image_data":"heat","image":{"data":"plan"}})"};
  };
  // A valid camera id for the rows that test another value, so that the refusal cannot be caused
  // by the camera.
  const std::string cam = "hosts/S1/Cam.1/SourceEndpoint.video:0:0";
  struct Row {
    const char* name;
    std::function<Error(ZarnexNextRestClient&)> call;
  } rows[] = {
      {"a camera's video source", [&](ZarnexNextRestClient& c) {
         return FailureOf(c.GetHeatMap(Context(), kToken, 4, "S1", cam, "..", Between(1, 2)));
       }},
      {"a camera's node", [&](ZarnexNextRestClient& c) {
         return FailureOf(c.GetHeatMap(Context(), kToken, 4, "..", cam, "src", Between(1, 2)));
       }},
      {"a camera in a path", [&](ZarnexNextRestClient& c) {
         return FailureOf(c.GetHeatMap(Context(), kToken, 4, "S1", "hosts/./Cam.1", "src", Between(1, 2)));
       }},
      {"the tokenless form's node", [&](ZarnexNextRestClient& c) {
         return FailureOf(c.GetHeatmapTokenless(Context(), 4, "..", "Det.2", cam, "src", Between(1, 2)));
       }},
      {"the tokenless form's camera", [&](ZarnexNextRestClient& c) {
         return FailureOf(c.GetHeatmapTokenless(Context(), 4, "S1", "Det.2", "hosts/S1/..", "src", Between(1, 2)));
       }},
      {"the tokenless form's video source", [&](ZarnexNextRestClient& c) {
         return FailureOf(c.GetHeatmapTokenless(Context(), 4, "S1", "Det.2", cam, ".", Between(1, 2)));
       }},
      {"the last camera over a map", [&](ZarnexNextRestClient& c) {
         return FailureOf(c.GetConsolidatedHeatMap(Context(), kToken, 4, "S1", "map-1", Between(1, 2),
                                                   {"hosts/S1/Cam.1", "hosts/S1/Cam.2", "../Cam.3"}));
       }},
      {"a search's beginning", [&](ZarnexNextRestClient& c) {
         return FailureOf(c.StartSearchAuto(Context(), {.Token = "t", .DomainID = 4, .BeginTime = "..", .EndTime = "e",
                                                        .PlateNumber = "A1"}));
       }},
      {"a search's end", [&](ZarnexNextRestClient& c) {
         return FailureOf(c.StartSearchAuto(Context(), {.Token = "t", .DomainID = 4, .BeginTime = "b", .EndTime = ".",
                                                        .PlateNumber = "A1"}));
       }},
      {"a search id", [&](ZarnexNextRestClient& c) {
         return FailureOf(c.GetSearchAutoResults(Context(), {.Token = "t", .DomainID = 4, .GUID = "..", .Offset = 0}));
       }},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // A fresh server and client for each row: nothing kept from an earlier row can answer, and the
    // requests seen belong to this row.
    Fixture f(good);
    Error err = r.call(*f.client);
    ASSERT_TRUE(err) << "the value was sent";
    EXPECT_TRUE(Is(err, ErrUnsafePathValue())) << err.Message();
    // Lists whatever was sent instead of giving only a count, so a failure shows which step ran
    // before the value was checked.
    for (const auto& s : f.vms.Seen_()) ADD_FAILURE() << "asked: " << s.method << " " << s.target << " " << s.body;
  }
}

TEST(ZarnexNextClient, RepliesAreBounded) {
  ZarnexNextRestClient::Options small;
  // The reply below is 15 + 4096 + 2 = 4113 bytes, about four times this limit. The tokenless form
  // is used because its first request is the heat map itself.
  small.max_reply_bytes = 1024;
  Fixture f([](const Seen&) { return Reply{.body = R"({"image_data":")" + std::string(4096, 'x') + "\"}"}; }, small);
  auto r = f.client->GetHeatmapTokenless(Context(), 4, "S1", "Det", "c", "s", Between(1, 2));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find("reply larger than 1024 bytes"), std::string::npos) << r.error().Message();
}

// Web servers that answer badly below the JSON: cut or half answers, a status line that is none, a
// server that stalls after its head, a reply that never ends, a redirect elsewhere. Each call fails
// within its limits with its operation's error (no part of a cut reply taken for the whole, the
// redirect not followed, so the user's token reaches no other server), and no error text holds
// the token.
TEST(ZarnexNextClient, WebServersThatAnswerBadlyFailTheCallWithinItsBounds) {
  // Gives a valid list of intervals, so a client that followed the redirect would succeed where a
  // failure is demanded, and the request would be counted here.
  VMSWebServer elsewhere([](const Seen&) { return Reply{.body = R"({"intervals":[]})"}; });
  // CloudURL gives an address without a scheme, starting with "//". A Location header needs the
  // scheme to name the other server in full.
  const std::string away = "http:" + elsewhere.CloudURL();
  struct Row {
    const char* name;
    testing::RawVMSWebServer::Behaviour site;
  } rows[] = {
      {"a body shorter than its length", {.bytes = "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n{\"items\":["}},
      {"a chunked body cut short", {.bytes = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10\r\n{\"intervals\":[]}\r\n"}},
      {"a status line that is none", {.bytes = "HELLO THERE\r\n\r\n"}},
      {"closed before a byte", {.bytes = ""}},
      {"an empty success", {.bytes = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"}},
      {"a stall after the head", {.bytes = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{", .hold = true}},
      {"a reply without end",
       {.bytes = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", .repeat = "400\r\n" + std::string(1024, ' ') + "\r\n"}},
      {"a redirect to another server",
       {.bytes = "HTTP/1.1 302 Found\r\nLocation: " + away + "grpc\r\nContent-Length: 0\r\n\r\n"}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // Each row has its own server and client, so an answer or failure kept in one row cannot stand
    // in for the next.
    testing::RawVMSWebServer site(r.site);
    auto cloud = std::make_shared<ConnInfo>();
    cloud->answer = [&](int64_t id) -> Result<std::vector<query::DomainInfo>> {
      return std::vector<query::DomainInfo>{{id, site.CloudURL(), site.CloudURL()}};
    };
    ZarnexNextRestClient::Options opts;
    // Ends the row in which the server sends a head and one byte of the body and then holds the
    // connection. Without a limit that call would wait indefinitely.
    opts.call_limit = std::chrono::milliseconds(500);
    // 64 << 10 is 65536 bytes. The endless reply sends chunks of 1024 (400 in hexadecimal), so the
    // limit is passed with the 65th chunk.
    opts.max_reply_bytes = 64 << 10;
    ZarnexNextRestClient client(cloud, opts);
    // Two operations are tried because they read replies differently: this one through the stream
    // cleaning, the archive intervals as plain JSON.
    auto cams = client.GetDomainCameras(Context(), kToken, 5);
    ASSERT_FALSE(cams);
    EXPECT_TRUE(cams.error().Message().starts_with("failed to get cameras data: ")) << cams.error().Message();
    EXPECT_EQ(cams.error().Message().find(kToken), std::string::npos) << cams.error().Message();
    auto intervals = client.GetArchiveIntervals(Context(), 4, "hosts/S1/Cam.1", std::string(kToken));
    ASSERT_FALSE(intervals);
    // Either text is right, depending on the row: a broken exchange fails in the request, while an
    // empty success arrives whole and fails only when it is decoded.
    EXPECT_TRUE(intervals.error().Message().starts_with("failed to get archive intervals: ") ||
                intervals.error().Message().starts_with("failed to unmarshal response body: "))
        << intervals.error().Message();
    EXPECT_EQ(intervals.error().Message().find(kToken), std::string::npos) << intervals.error().Message();
    // Both calls must have reached the server, so the errors above come from its bad answers and
    // not from a lookup that failed earlier.
    EXPECT_GE(site.Requests(), 2);
  }
  EXPECT_EQ(elsewhere.Count(), 0u) << "a redirect is not followed";
}

// A web server that answers a call 200 with nothing in the body has not said there is nothing: no
// archive intervals, heat map, floor plan, map list, detectors or finished search is made of it;
// the call fails as a reply that does not decode.
TEST(ZarnexNextClient, AnEmptySuccessIsNoAnswer) {
  // The good answers let a call get as far as the request that is to be left blank; a floor plan,
  // for instance, is asked for only after the detectors and the heat map.
  auto good = [](const Seen& s) {
    if (s.target.starts_with("/web/detectors/")) {
      return Reply{.body = R"({"detectors":[{"name":"hosts/S1/D1/SceneDescription","type":"SceneDescription"}]})"};
    }
    if (s.target.starts_with("/web/archive/")) return Reply{.body = R"({"intervals":[]})"};
    if (s.target.starts_with("/web/search/")) return Reply{.body = R"({"events":[],"more":false})"};
    if (s.body.find("GetMapImage") != std::string::npos) return Reply{.body = R"({"image":{"data":"plan"}})"};
    if (s.body.find("ListMaps") != std::string::npos) {
      return Reply{.body = R"({"items":[{"meta":{"id":"m1"},"data":{"type":"MAP_TYPE_RASTER","name":"Floor 1"}}]})"};
    }
    return Reply{.body = R"({"image_data":"heat"})"};
  };
  // Each row pairs a call with the requests to blank. "BuildHeatmap" does not match
  // "BuildFloorHeatmap", so the two kinds of heat map can be picked out separately.
  struct Row {
    const char* name;
    std::function<bool(const Seen&)> blank;  // the requests answered 200 with an empty body
    std::function<Error(ZarnexNextRestClient&)> call;
  } rows[] = {
      {"archive intervals", [](const Seen& s) { return s.target.starts_with("/web/archive/"); },
       [](ZarnexNextRestClient& c) { return FailureOf(c.GetArchiveIntervals(Context(), 4, "hosts/S1/Cam.1", "t")); }},
      {"a camera's heat map", [](const Seen& s) { return s.body.find("BuildHeatmap") != std::string::npos; },
       [](ZarnexNextRestClient& c) {
         return FailureOf(c.GetHeatmapTokenless(Context(), 4, "S1", "Det.2", "hosts/S1/Cam.1", "src", Between(1, 2)));
       }},
      {"a floor's heat map", [](const Seen& s) { return s.body.find("BuildFloorHeatmap") != std::string::npos; },
       [](ZarnexNextRestClient& c) {
         return FailureOf(c.GetConsolidatedHeatMap(Context(), kToken, 4, "S1", "map-1", Between(1, 2), {"hosts/S1/Cam.1"}));
       }},
      {"a floor plan", [](const Seen& s) { return s.body.find("GetMapImage") != std::string::npos; },
       [](ZarnexNextRestClient& c) {
         return FailureOf(c.GetConsolidatedHeatMap(Context(), kToken, 4, "S1", "map-1", Between(1, 2), {"hosts/S1/Cam.1"}));
       }},
      {"a camera's detectors", [](const Seen& s) { return s.target.starts_with("/web/detectors/"); },
       [](ZarnexNextRestClient& c) {
         return FailureOf(c.GetConsolidatedHeatMap(Context(), kToken, 4, "S1", "map-1", Between(1, 2), {"hosts/S1/Cam.1"}));
       }},
      {"the map list", [](const Seen& s) { return s.body.find("ListMaps") != std::string::npos; },
       [](ZarnexNextRestClient& c) { return FailureOf(c.GetMapList(Context(), kToken, 4)); }},
      {"a plate search's results", [](const Seen& s) { return s.target.starts_with("/web/search/"); },
       [](ZarnexNextRestClient& c) {
         return FailureOf(c.GetSearchAutoResults(Context(), {.Token = "t", .DomainID = 4, .GUID = "a", .Offset = 0}));
       }},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    Fixture f([&](const Seen& s) { return r.blank(s) ? Reply{} : good(s); });
    Error err = r.call(*f.client);
    EXPECT_TRUE(err) << "an empty reply was taken for an answer";
    // Without an error there is no message to examine, so the loop goes on to the next row; the
    // expectation above has already recorded the failure.
    if (!err) continue;
    EXPECT_NE(err.Message().find("unexpected end of JSON input"), std::string::npos) << err.Message();
    // Matters for the detectors row: a blank reply must not be reported as "this camera has no
    // detector", which is a statement the server did not make.
    EXPECT_FALSE(Is(err, ErrNoHeatmapDetector())) << err.Message();
  }
}

}  // namespace
}  // namespace zc::data::client
