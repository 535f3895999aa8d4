// The back end's client of the configuration sync API against a loopback server that records
// each request and answers from a table: what each call sends, how statuses and bodies are
// judged, and what the older layer's wrapper makes of them.
#include <gtest/gtest.h>

#include <mutex>

#include "cloud/configsync/client/client.h"
#include "cloud/errors/apperror.h"
#include "cloud/model/appcontext/appcontext.h"
#include "cloud/service/configsync/configsync.h"
#include "common/http/router.h"
#include "common/httpclient/client.h"
#include "support/http_server.h"

namespace zc::configsync::client {
namespace {

// One canned reply. Left-out fields keep their defaults, so `{404, "{}"}` is still sent as JSON,
// while an empty third field means that Serve sets no Content-Type.
struct Answer {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
};

// Requests arrive through Serve while the test calls Set and Last, so the table and the last
// request are touched only under `mu_`.
class Peer {
 public:
  Peer() : server_(http::RouteHandler([this](http::ResponseWriter& w, http::Request& r) { Serve(w, r); })) {}
  std::string Addr() const { return "127.0.0.1:" + std::to_string(server_.port()); }
  // The key is the path without its query. A second Set for the same path replaces the first, and
  // an answer stays in place for later requests until then.
  void Set(std::string path, Answer a) {
    std::lock_guard lk(mu_);
    answers_[std::move(path)] = std::move(a);
  }
  struct Seen {
    std::string method, target, body;
    http::Header header;
  };
  Seen Last() {
    std::lock_guard lk(mu_);
    return last_;
  }

 private:
  void Serve(http::ResponseWriter& w, http::Request& r) {
    Answer a;
    {
      // The answer is copied and the lock released before writing, so a Set during the write
      // cannot change what is being sent and Last does not wait for it.
      std::lock_guard lk(mu_);
      // Recorded before the look-up, so a request to a path without an answer is seen by Last too.
      // The target keeps the query that the look-up ignores.
      last_ = {r.method, r.target, r.body, r.header};
      auto it = answers_.find(r.path);
      a = it == answers_.end() ? Answer{404, "{}"} : it->second;
    }
    if (!a.content_type.empty()) w.Header().Set("Content-Type", a.content_type);
    // The address is not the peer's own, so a client that followed it would not report the 302
    // that the redirect case expects.
    if (a.status == 302) w.Header().Set("Location", "http://127.0.0.1:1/");
    w.WriteHeader(a.status);
    (void)w.Write(a.body);
  }
  // `server_` is declared after these members, so it is built once they exist and destroyed before
  // them. Moved above them, the handler could run on members not yet built or already gone.
  std::mutex mu_;
  std::map<std::string, Answer> answers_;
  Seen last_;
  ::zc::testing::LoopbackServer server_;
};

const std::string kBase = "/api/v1/configsync";

TEST(ConfigSyncClient, RequestsCarryTheirParametersTokensAndRequestIds) {
  Peer p;
  auto c = *NewConfigSyncService(p.Addr(), "internal-token");
  const Context ctx;
  p.Set(kBase + "/internal/objectsamount",
        {200, R"([{"domainId":7,"nodes":[{"name":"a","amount":{"cameras":1,"detectors":{}}}]},)"
              R"({"domainId":7,"nodes":[{"name":"b","amount":{"cameras":2,"archives":9,"detectors":{"total":3,"types":[{"detectorType":"motion","amount":3}]}}}]}])"});
  auto amounts = c->GetObjectsAmount(ctx, "r1", {1, 2}, {"cameras"});
  ASSERT_TRUE(amounts) << amounts.error().Message();
  auto seen = p.Last();
  // The ids travel as one parameter joined by a comma, which is percent-encoded: 1 and 2 become
  // `1%2C2`.
  EXPECT_EQ(seen.target, kBase + "/internal/objectsamount?domainIds=1%2C2&include=cameras");
  EXPECT_EQ(seen.header.Get("X-Request-Id"), "r1");
  EXPECT_EQ(seen.header.Get("X-Service-Token"), "internal-token");
  EXPECT_FALSE(seen.header.Has("Authorization"));
  ASSERT_EQ(amounts->size(), 1u);  // domain 7 twice: the later item's nodes only
  EXPECT_EQ((*amounts)[7].size(), 1u);
  EXPECT_EQ((*amounts)[7]["b"].Archives, 9);
  EXPECT_EQ((*amounts)[7]["b"].Detectors->Types.at(0).Amount, 3);

  // A JSON null where a list is expected reads as an empty list, not as a failure.
  p.Set(kBase + "/internal/cameras", {200, "null"});
  auto cams = c->GetCamerasByParams(ctx, 5, "", "");
  ASSERT_TRUE(cams) << cams.error().Message();
  EXPECT_TRUE(cams->empty());
  seen = p.Last();
  // The brackets of `filter[displayId]` are percent-encoded, and the filter is sent even with an
  // empty value.
  EXPECT_EQ(seen.target, kBase + "/internal/cameras?filter%5BdisplayId%5D=&domainId=5");
  EXPECT_TRUE(seen.header.Has("X-Request-Id"));  // sent also when empty

  p.Set(kBase + "/layouts", {201, R"({"id":"abc"})"});
  // The returned id comes from the answer. The layout text goes out as it was given, unknown
  // fields such as `x` included.
  EXPECT_EQ(*c->CreateLayoutForUser(ctx, "T", R"({"id":"abc","x":1})"), "abc");
  seen = p.Last();
  EXPECT_EQ(seen.header.Get("Authorization"), "Bearer T");
  EXPECT_EQ(seen.body, R"({"id":"abc","x":1})");

  // A 201 without body or content type is a success here, and a successful Error reads as false.
  p.Set(kBase + "/sync", {201, "", ""});
  ASSERT_FALSE(c->StartSyncByDomainID(ctx, {.DomainToken = "D", .RequestID = "r2"}));
  seen = p.Last();
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.header.Get("Authorization"), "Bearer D");
  EXPECT_EQ(seen.body, "");

  // Units: the three mirrored types only, the node of the parameters, notCache only when set.
  model::units::RemoteUnitDiff diff;
  // The diff names another node than the parameters do. The body expected below carries `n1`, the
  // parameters' one.
  diff.NodeName = "other";
  auto a = std::make_shared<model::units::RemoteArchive>();
  a->Data = {"a1", "MultimediaStorage"};
  a->Size = 4;
  auto d = std::make_shared<model::units::RemoteDetector>();
  d->Data = {"d1", "avdetector"};  // case counts: dropped
  diff.Added = {a, d};
  p.Set(kBase + "/unitsync", {201, "", ""});
  ASSERT_FALSE(c->SaveUnitSyncByDomainID(ctx, {.DomainToken = "D", .NodeName = "n1", .RequestID = "r3", .Diff = &diff}));
  // The whole text is compared: keys in alphabetical order, empty lists written as `[]`, and
  // `displayID` present although it was not set.
  EXPECT_EQ(p.Last().body,
            R"({"added":[{"archive":{"displayID":"","size":4},"type":"MultimediaStorage","uid":"a1"}],"changed":[],"nodeName":"n1","removed":[]})");
}

TEST(ConfigSyncClient, StatusesAndBodiesAreJudgedAsTheCallExpects) {
  Peer p;
  auto c = *NewConfigSyncService(p.Addr(), "");
  const Context ctx;
  struct Case {
    const char* name;
    Answer answer;
    std::string error;  // empty: success
  };
  // The text puts a space after the body, so an empty body leaves two spaces at the end. A 200
  // fails like the 302, since this call accepts 201.
  const std::vector<Case> cases = {
      {"a redirect is not followed", {302, ""}, "failed exec start sync request; error: error internal error status code: 302, body:  "},
      {"another success status", {200, "ok"}, "failed exec start sync request; error: error internal error status code: 200, body: ok "},
      {"the expected one", {201, ""}, ""},
  };
  for (const auto& cs : cases) {
    p.Set(kBase + "/sync", cs.answer);
    Error err = c->StartSyncByDomainID(ctx, {.DomainToken = "D"});
    EXPECT_EQ(err ? err.Message() : "", cs.error) << cs.name;
  }
  // The status is the expected one, but a body that is not declared as JSON is not read, and the
  // call reports an empty response.
  p.Set(kBase + "/internal/objects", {200, "{}", "text/plain"});
  EXPECT_EQ(c->GetObjects(ctx, 1, "", {"cameras"}).error().Message(), "got empty response, status code: 200");
  p.Set(kBase + "/internal/groupNames", {200, ""});
  EXPECT_FALSE(c->GetGroupsByDomainID(ctx, {1}, ""));  // an empty JSON body cannot be a list

  // The wrapper: 404 is the shared not-found error, 500 keeps its status in the text.
  service::configsync::Service wrapper(c);
  auto rctx = appcontext::NewAppContext(Context());
  p.Set(kBase + "/internal/cameras/uid", {404, R"({"code":404})"});
  // The wrapper returns the shared error itself, without its own prefix, so callers can compare by
  // equality.
  EXPECT_EQ(wrapper.GetCameraUIDByDeviceID(*rctx, 1, "9").error(), apperror::ErrNotFound().Err());
  p.Set(kBase + "/internal/cameras/uid", {500, "boom", "text/plain"});
  // Each layer adds its prefix: the wrapper's text, then the client's, then the status and body.
  EXPECT_EQ(wrapper.GetCameraUIDByDeviceID(*rctx, 1, "9").error().Message(),
            "failed get camera uid from configsync: failed exec get camera uid request; error: error internal error "
            "status code: 500, body: boom ");
  p.Set(kBase + "/internal/cameras/groups", {200, R"({"groupNames":["Gate","Yard"]})"});
  // The wrapper hands back the list inside the `groupNames` object, in the order of the answer.
  EXPECT_EQ(*wrapper.GetGroupNamesByCameraAccessPoint(*rctx, 1, "a:0:0"), (std::vector<std::string>{"Gate", "Yard"}));

  // No domain (a user who sees none): nothing to count, and nothing asked of the service, which
  // takes no empty list.
  const auto before = p.Last().target;
  auto nothing = c->GetObjectsAmount(ctx, "r2", {}, {"cameras"});
  ASSERT_TRUE(nothing) << nothing.error().Message();
  EXPECT_TRUE(nothing->empty());
  EXPECT_EQ(p.Last().target, before);

  // No address: construction succeeds, every call fails to be sent.
  auto none = *NewConfigSyncService("", "");
  auto failed = none->GetObjectsAmount(ctx, "", {1}, {"cameras"});
  ASSERT_FALSE(failed);
  // Only the start is compared, as the rest of the text tells the cause of the failed sending.
  EXPECT_TRUE(failed.error().Message().starts_with("failed exec get objects amount request; error: failed exec request"))
      << failed.error().Message();
}

}  // namespace
}  // namespace zc::configsync::client
