// zarnexdata's client of the configuration sync service against a loopback peer that answers as
// the service's internal routes are documented to: what each question sends, how the answers
// become cameras, group names and counters, how failures are named, and that answers and
// failures are kept per question.
#include <functional>
#include <regex>

#include <gtest/gtest.h>

#include "data/client/configsync.h"
#include "recording_peer.h"

namespace zc::data::client {
namespace {

// Five records for the keying rules: a full camera with two detectors and two groups, a point that
// is only the prefix, a near miss of the prefix, an empty point and a missing one. The last two
// are dropped, which leaves three cameras.
const std::string kCameras = R"([
  {"accessPoint":"hosts/n1/DeviceIpint.1/SourceEndpoint.video:0:0","displayId":"1","displayName":"Gate",
   "detectors":[{"accessPoint":"hosts/n1/AVDetector.1/EventSupplier"},{"accessPoint":"hosts/n1/AVDetector.2/EventSupplier"}],
   "groups":[{"groupId":"a","groupName":"A","domainId":7},{"groupId":"b","groupName":"B","domainId":7}]},
  {"accessPoint":"hosts/","displayId":"2","displayName":"Bare"},
  {"accessPoint":"hostsX/cam","displayId":"3","displayName":"NoSlash"},
  {"accessPoint":"","displayId":"4","displayName":"Skipped"},
  {"displayId":"5","displayName":"NoPoint"}
])";

// Each test builds its own peer, so the list of seen requests starts empty. The two header names
// are the ones recorded with a request: in a seen line the service token comes right after the
// path and the authorization next. The last argument is the body of a failing answer; its extra
// field "other" is there to show that the clients' messages leave it out.
testing::RecordingPeer Service() {
  return testing::RecordingPeer(
      {
          {"GET", "/api/v1/configsync/internal/cameras", kCameras},
          {"GET", "/api/v1/configsync/internal/groupNames",
           R"([{"domainId":3,"groupId":"g1","groupName":"Yard"},{"domainId":1,"groupId":"g2","groupName":"Hall"},)"
           R"({"domainId":1,"groupId":"g1","groupName":"Yard again"}])"},
          {"GET", "/api/v1/configsync/internal/objectsamount",
           R"([{"domainId":3,"nodes":[{"name":"n1","amount":{"cameras":4,"archives":2,)"
           R"("detectors":{"total":4,"types":[{"detectorType":"X","amount":3},{"detectorType":"Y","amount":1}]}}}]},)"
           R"({"domainId":1,"nodes":[{"name":"n2","amount":{"cameras":1}},{"name":"n3"},{"name":"n4","amount":null}]}])"},
      },
      {"X-Service-Token", "Authorization"}, R"({"description":"store is away","key":"error.internal","other":1})");
}

TEST(ConfigSyncRestClient, CamerasAreAskedWithDetectorsOrGroupsAndKeyedByAccessPoint) {
  auto peer = Service();
  ConfigSyncRestClient::Options opts;
  opts.service_token = "internal-token";
  auto detectors = ConfigSyncRestClient::New(peer.URL(), opts);
  ASSERT_TRUE(detectors) << detectors.error().Message();
  auto full = (*detectors)->GetCamerasByParams(7, false, false);
  ASSERT_TRUE(full) << full.error().Message();
  ASSERT_EQ(full->size(), 3u) << "cameras without an access point are skipped";
  // With the last argument false the key is the access point exactly as the service sent it.
  const auto& gate = full->at("hosts/n1/DeviceIpint.1/SourceEndpoint.video:0:0");
  EXPECT_EQ(gate.DisplayID, "1");
  EXPECT_EQ(gate.DisplayName, "Gate");
  EXPECT_EQ(gate.Detectors, (std::vector<std::string>{"hosts/n1/AVDetector.1/EventSupplier",
                                                      "hosts/n1/AVDetector.2/EventSupplier"}));
  // The peer's answer carries groups whatever is asked, so an empty value here shows that the
  // client ignores them unless it asked for them.
  EXPECT_EQ(gate.GroupID, "") << "groups were not asked for";

  // A second client is needed because cameras are kept by domain alone: the first one already
  // holds domain 7 with detectors and would answer from that without asking for groups.
  auto grouped = ConfigSyncRestClient::New(peer.URL(), opts);
  auto trimmed = (*grouped)->GetCamerasByParams(7, true, true);
  ASSERT_TRUE(trimmed) << trimmed.error().Message();
  ASSERT_EQ(trimmed->count("n1/DeviceIpint.1/SourceEndpoint.video:0:0"), 1u);
  const auto& g = trimmed->at("n1/DeviceIpint.1/SourceEndpoint.video:0:0");
  EXPECT_EQ(g.AccessPoint, "hosts/n1/DeviceIpint.1/SourceEndpoint.video:0:0") << "the record keeps the prefix";
  // Ids and names of several groups are joined with the byte 0x1f in the order of the answer. The
  // literal is split in two because a hex escape takes every hex digit that follows it, so "b" or
  // "B" written directly after it would become part of the escape.
  EXPECT_EQ(g.GroupID, "a\x1f" "b");
  EXPECT_EQ(g.GroupName, "A\x1f" "B");
  EXPECT_EQ(trimmed->at("").DisplayName, "Bare") << "exactly \"hosts/\" is stored under the empty key";
  // Only the exact prefix "hosts/" is cut from a key; "hostsX/cam" does not begin with it and
  // stays whole.
  EXPECT_EQ(trimmed->at("hostsX/cam").DisplayName, "NoSlash");

  // Kept per domain: the second question of the same domain sends nothing.
  ASSERT_TRUE((*grouped)->GetCamerasByParams(7, true, false));
  // Three questions but two requests, one from each client. The repeated question differed in its
  // last argument, so trimming is no part of what is asked of the service or of the key under
  // which the answer is kept.
  EXPECT_EQ(peer.Seen(), (std::vector<std::string>{
                             "GET /api/v1/configsync/internal/cameras?domainId=7&include=detectors|internal-token||",
                             "GET /api/v1/configsync/internal/cameras?domainId=7&include=groups|internal-token||",
                         }));
}

TEST(ConfigSyncRestClient, GroupNamesAndCountersOfSeveralDomains) {
  auto peer = Service();
  // The trailing slash must not show in the requests: the paths seen below have a single slash
  // after the host.
  auto c = ConfigSyncRestClient::New(peer.URL() + "/");
  ASSERT_TRUE(c) << c.error().Message();
  auto names = (*c)->GetGroupNamesByDomainsList({3, 1, 3});
  ASSERT_TRUE(names) << names.error().Message();
  // The map is keyed by group id without the domain. The service lists g1 of domain 3 first and g1
  // of domain 1 last, so "Yard again" replaces "Yard"; the order of the answer decides.
  EXPECT_EQ(*names, (CameraGroupMap{{"g1", "Yard again"}, {"g2", "Hall"}})) << "a later group of an id wins";

  auto counts = (*c)->GetObjectsAmount({3, 1, 3});
  ASSERT_TRUE(counts) << counts.error().Message();
  std::vector<std::string> got;
  for (const auto& o : *counts) {
    // Each counter is flattened to one line, so the comparison below checks the order as well as
    // the values.
    got.push_back(fmt::format("{} {} {} {} {}", o.DomainID, o.NodeName, o.ObjectType, o.ParameterName, o.Amount));
  }
  // Every node with counts gives a camera line, an archive line and then one line per detector
  // type, in the order of the answer. For n1 the detectors' total of 4 is not reported, only its
  // parts 3 and 1. For n2 the missing archives count as 0, while missing detectors give no line at
  // all.
  EXPECT_EQ(got, (std::vector<std::string>{
                     "3 n1 unit.type.camera.periodic unit.parameter.name.camera 4",
                     "3 n1 unit.type.archive.periodic unit.parameter.name.archive 2",
                     "3 n1 unit.type.detector.periodic X 3",
                     "3 n1 unit.type.detector.periodic Y 1",
                     "1 n2 unit.type.camera.periodic unit.parameter.name.camera 1",
                     "1 n2 unit.type.archive.periodic unit.parameter.name.archive 0",
                 })) << "a node without its counts (n3, n4) gives no counter of zero";
  // Both kept: the same questions send nothing more; order and duplicates of the ids are sent
  // as given, no internal token when there is none.
  ASSERT_TRUE((*c)->GetGroupNamesByDomainsList({3, 1, 3}));
  ASSERT_TRUE((*c)->GetObjectsAmount({3, 1, 3}));
  // The commas of both lists arrive percent-encoded as %2C, and the repeated 3 is not removed.
  EXPECT_EQ(peer.Seen(), (std::vector<std::string>{
                             "GET /api/v1/configsync/internal/groupNames?domainIds=3%2C1%2C3|||",
                             "GET /api/v1/configsync/internal/objectsamount?domainIds=3%2C1%2C3&include=cameras%2Cdetectors%2Carchives|||",
                         }));
  // No domain (a user who sees none): nothing to name or count, and nothing asked of the service,
  // which takes no empty list.
  auto noNames = (*c)->GetGroupNamesByDomainsList({});
  ASSERT_TRUE(noNames) << noNames.error().Message();
  EXPECT_TRUE(noNames->empty());
  auto noCounts = (*c)->GetObjectsAmount({});
  ASSERT_TRUE(noCounts) << noCounts.error().Message();
  EXPECT_TRUE(noCounts->empty());
  // Still the two requests from before, so neither empty question reached the peer.
  EXPECT_EQ(peer.Seen().size(), 2u);
}

TEST(ConfigSyncRestClient, FailuresAreNamedByOperationAndStatusAndKept) {
  auto peer = Service();
  auto c = ConfigSyncRestClient::New(peer.URL());
  ASSERT_TRUE(c);
  struct Case {
    int status;
    std::function<Error()> call;
    std::string text;
  };
  // A success becomes an empty Error, which is false, so a call that wrongly succeeds stops the
  // test at the check of the first failure.
  auto err = [](auto r) { return r ? Error() : r.error(); };
  // Each case asks about ids that its operation has not used before, because a failure kept from
  // an earlier case would otherwise answer in place of the peer; a new case needs fresh ids too.
  // Three forms of text are covered: a status named for the operation with the body's description
  // and key, a named status without a body, and a status the operation does not name, as 400 for
  // cameras, which ends in "{}".
  const std::vector<Case> cases = {
      {500, [&] { return err((*c)->GetCamerasByParams(9, false, false)); },
       "get cameras by params: memoize key \"get_cameras_by_params_with_domain_id_9\": [GET "
       "/api/v1/configsync/internal/cameras][500] getCamerasByParamsInternalServerError "
       R"({"description":"store is away","key":"error.internal"})"},
      {400, [&] { return err((*c)->GetCamerasByParams(10, false, false)); },
       "get cameras by params: memoize key \"get_cameras_by_params_with_domain_id_10\": [GET "
       "/api/v1/configsync/internal/cameras] getCamerasByParams (status 400): {}"},
      {400, [&] { return err((*c)->GetGroupNamesByDomainsList({4})); },
       "get group names by domains list: memoize key \"configsync_get_group_names_by_domain_list_[4]\": [GET "
       "/api/v1/configsync/internal/groupNames][400] getGroupNamesByDomainsListBadRequest "
       R"({"description":"store is away","key":"error.internal"})"},
      {500, [&] { return err((*c)->GetGroupNamesByDomainsList({5})); },
       "get group names by domains list: memoize key \"configsync_get_group_names_by_domain_list_[5]\": [GET "
       "/api/v1/configsync/internal/groupNames][500] getGroupNamesByDomainsListInternalServerError"},
      {403, [&] { return err((*c)->GetObjectsAmount({6, 7})); },
       "get objects amount: memoize key \"configsync_get_objects_amount_[6 7]\": [GET "
       "/api/v1/configsync/internal/objectsamount][403] getObjectsAmountForbidden "
       R"({"description":"store is away","key":"error.internal"})"},
      {500, [&] { return err((*c)->GetObjectsAmount({8})); },
       "get objects amount: memoize key \"configsync_get_objects_amount_[8]\": [GET "
       "/api/v1/configsync/internal/objectsamount][500] getObjectsAmountInternalServerError"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.text);
    peer.Fail(k.status);
    // Taken before the first call, so that the final check counts the requests of both calls
    // together: exactly one.
    const size_t before = peer.Seen().size();
    Error first = k.call();
    ASSERT_TRUE(first);
    EXPECT_EQ(first.Message(), k.text);
    // The failure is kept as long as an answer: the peer, well again, is not asked, and the kept
    // failure comes back as it was stored.
    peer.Fail(200);
    Error again = k.call();
    ASSERT_TRUE(again);
    // The memoize key is named only by the call that really asked. For domain 5 the first text
    // begins "get group names by domains list: memoize key ...: [GET" and the second "get group
    // names by domains list: [GET". The operation's name stands in both, while the pattern removes
    // the key up to its closing quote and the colon after it.
    EXPECT_EQ(again.Message(), std::regex_replace(k.text, std::regex("memoize key \"[^\"]*\": "), ""));
    EXPECT_EQ(peer.Seen().size(), before + 1);
  }
}

// The address is checked when the client is made, so no peer is needed. Only the start of the
// message is compared, which leaves the parser's own wording free to change.
TEST(ConfigSyncRestClient, AnAddressThatDoesNotParseIsRefused) {
  auto c = ConfigSyncRestClient::New("not a url");
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().Message().starts_with("parse configsync url: ")) << c.error().Message();
}

}  // namespace
}  // namespace zc::data::client
