// Streaming keys on the migrated database with the real permission checks: olga and vik may
// manage streaming, bob may not; the media server is a stand-in on loopback.
#include "cloud/service/streaming/service.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <set>

#include "cloud/errors/apperror.h"
#include "cloud/model/appcontext/appcontext.h"
#include "cloud/services/globalperms/service.h"
#include "cloud/store/postgres/init.h"
#include "cloud/store/postgres/store.h"
#include "cloud/util/errorsutil/httperror/httperror.h"
#include "common/unavailable.h"
#include "support/kept_lines.h"
#include "support/mediaserver_standin.h"
#include "support/pgdb.h"

namespace zc::service::streaming {
namespace {

namespace ms = zc::model::streaming;

constexpr int64_t kOlga = 101, kVik = 102, kBob = 103;

const char* kStreamingWorld = R"SQL(
INSERT INTO users (id, name, surname, password, email, zn_password, locale, create_time) VALUES
  (101, 'Olga', '', 'h', 'olga@example.com', '', 'en', now()),
  (102, 'Vik', '', 'h', 'vik@example.com', '', 'en', now()),
  (103, 'Bob', '', 'h', 'bob@example.com', '', 'en', now());
UPDATE global_roles SET permissions = '"manageStreaming"=>""' WHERE uid = 'aa225a98-d7a6-48be-903b-196a09dfcb7e';
INSERT INTO user_groups (id, name, global_role_id)
  SELECT 60, 'Streamers', id FROM global_roles WHERE uid = 'aa225a98-d7a6-48be-903b-196a09dfcb7e';
INSERT INTO users_user_groups (user_id, user_group_id) VALUES (101, 60), (102, 60);
)SQL";

cloud::config::StreamingEnv Settings(std::string secure, std::string prefix, std::string server = "127.0.0.1:1") {
  return {.RTMPSecure = secure,
          .RTSPSecure = secure,
          .RTMPPort = 1935,
          .RTMPSPort = 1936,
          .RTSPPort = 554,
          .RTSPSPort = 322,
          .ServerAddress = std::move(server),
          .KeyPrefix = std::move(prefix)};
}

model::User U(int64_t id) {
  model::User u;
  u.ID = id;
  return u;
}

// The key and description of an application error found in err's chain; "" when none.
std::string KeyOf(const Error& err) {
  if (auto k = zc::As<apperror::Kind>(err)) return k->App().Key + " / " + k->App().Desc;
  return "";
}
template <class T>
std::string KeyOf(const Result<T>& r) {
  return r ? "" : KeyOf(r.error());
}

using Lines = ::zc::testing::KeptLines;

class StreamingKeys : public ::testing::Test {
 protected:
  void SetUp() override {
    cloud::config::Config c;
    c.Db().URL = db_.URL();
    auto s = store::InitPostgresStore(c.Db(), std::string(64, 'a'), log::Logger(log::StderrSink(), log::Level::Fatal),
                                      Context());
    ASSERT_TRUE(s) << s.error().Message();
    store_ = *s;
    Error seeded = store_->GetRunnerDB().ExecScript(kStreamingWorld);
    ASSERT_FALSE(seeded) << seeded.Message();
    auto perms = services::globalperms::Service::New({.Store = store_});
    ASSERT_TRUE(perms);
    perms_ = *perms;
  }
  std::shared_ptr<Service> Make(cloud::config::StreamingEnv settings, std::string base = "https://cloud.example",
                                MediaServerOptions options = {}, ThrowOffRetryOptions retries = {},
                                std::shared_ptr<log::Sink> logged = nullptr) {
    auto made = Service::New({.Store = store_,
                              .GlobalPerms = perms_,
                              .BasePath = std::move(base),
                              .Settings = std::move(settings),
                              .MediaServer = options,
                              .ThrowOffRetries = std::move(retries),
                              .Log = log::Logger(logged ? logged : log::StderrSink(), log::Level::Debug)});
    EXPECT_TRUE(made) << made.error().Message();
    return made ? *made : nullptr;
  }
  std::string Text(const std::string& sql) {
    auto v = store_->GetRunnerDB().Get<std::string>(pg::Statement::Dynamic(sql));
    return v ? *v : "<none>";
  }
  model::DBContext& Ctx() { return *ctx_; }

  zc::testing::TempDatabase db_{store::Migrations()};
  std::shared_ptr<store::Store> store_;
  std::shared_ptr<services::globalperms::Service> perms_;
  std::shared_ptr<appcontext::AppContext> ctx_ = appcontext::NewAppContext(Context());
};

TEST(StreamingKey, IsAnUpperCaseVersion4UUID) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    auto key = NewStreamingKey();
    ASSERT_TRUE(key);
    ASSERT_EQ(key->size(), 36u) << *key;
    for (size_t at : {8u, 13u, 18u, 23u}) EXPECT_EQ((*key)[at], '-') << *key;
    EXPECT_EQ((*key)[14], '4') << *key;
    EXPECT_NE(std::string("89AB").find((*key)[19]), std::string::npos) << *key;
    for (char ch : *key) EXPECT_TRUE(ch == '-' || (ch >= '0' && ch <= '9') || (ch >= 'A' && ch <= 'F')) << *key;
    seen.insert(*key);
  }
  EXPECT_EQ(seen.size(), 50u);
}

TEST_F(StreamingKeys, LinksFollowTheSecuritySettingsThePrefixAndTheBasePath) {
  struct Case {
    std::string secure, prefix, base;
    std::string rtmp, rtmps, rtsp, rtsps;  // with K for the key
  };
  const std::vector<Case> cases = {
      {"optional", "", "https://cloud.example", "rtmp://cloud.example:1935/K", "rtmps://cloud.example:1936/K",
       "rtsp://cloud.example:554/K", "rtsps://cloud.example:322/K"},
      {"no", "live", "https://cloud.example/base/", "rtmp://cloud.example:1935/live/K", "",
       "rtsp://cloud.example:554/live/K", ""},
      {"strict", "", "https://cloud.example", "", "rtmps://cloud.example:1936/K", "", "rtsps://cloud.example:322/K"},
      // Texts other than the three turn a protocol's links off, letter case counting.
      {"yes", "", "https://cloud.example", "", "", "", ""},
      {"Optional", "", "https://cloud.example", "", "", "", ""},
      // A base path's port is the web address's: each link names its own alone.
      {"no", "", "http://cloud.example:8443", "rtmp://cloud.example:1935/K", "", "rtsp://cloud.example:554/K", ""},
      {"optional", "", "https://[2001:db8::7]:8443/app", "rtmp://[2001:db8::7]:1935/K", "rtmps://[2001:db8::7]:1936/K",
       "rtsp://[2001:db8::7]:554/K", "rtsps://[2001:db8::7]:322/K"},
      // Without a scheme the host is empty.
      {"no", "", "cloud.example", "rtmp://:1935/K", "", "rtsp://:554/K", ""},
      {"no", "", "", "rtmp://:1935/K", "", "rtsp://:554/K", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.secure + " " + c.prefix + " " + c.base);
    auto svc = Make(Settings(c.secure, c.prefix), c.base);
    ASSERT_TRUE(svc);
    auto made = svc->CreateStreamingInfo(Ctx(), U(kOlga));
    ASSERT_TRUE(made) << made.error().Message();
    auto with = [&](std::string link) {
      if (auto at = link.rfind('K'); at != std::string::npos && at == link.size() - 1) link.replace(at, 1, made->Key);
      return link;
    };
    EXPECT_EQ(made->RTMPLink, with(c.rtmp));
    EXPECT_EQ(made->RTMPSLink, with(c.rtmps));
    EXPECT_EQ(made->RTSPLink, with(c.rtsp));
    EXPECT_EQ(made->RTSPSLink, with(c.rtsps));
    // The listing (in no order of its own) makes the same links again.
    auto listed = svc->ListStreamingInfo(Ctx(), U(kOlga));
    ASSERT_TRUE(listed);
    auto again = std::find_if(listed->begin(), listed->end(), [&](const ms::Info& i) { return i.Key == made->Key; });
    ASSERT_NE(again, listed->end());
    EXPECT_EQ(again->RTMPLink, made->RTMPLink);
    EXPECT_EQ(again->RTMPSLink, made->RTMPSLink);
    EXPECT_EQ(again->RTSPLink, made->RTSPLink);
    EXPECT_EQ(again->RTSPSLink, made->RTSPSLink);
  }
  auto bad = Service::New({.Store = store_, .GlobalPerms = perms_, .BasePath = "http://[cloud", .Settings = Settings("no", "")});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Message().starts_with("failed parse base path; error: ")) << bad.error().Message();
}

TEST_F(StreamingKeys, AUsersKeysAreHisOwnAndNeedTheRightToManageStreaming) {
  zc::testing::MediaServerStandIn media;
  auto svc = Make(Settings("optional", "live", media.Addr()));
  ASSERT_TRUE(svc);
  auto empty = svc->ListStreamingInfo(Ctx(), U(kVik));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  auto made = svc->CreateStreamingInfo(Ctx(), U(kOlga));
  ASSERT_TRUE(made) << made.error().Message();
  EXPECT_GT(made->ID, 0);
  EXPECT_EQ(made->Name, "");
  EXPECT_EQ(made->UserID, kOlga);
  EXPECT_EQ(Text("SELECT user_id || ' ' || name || ' ' || (history_time IS NULL) FROM streaming_info WHERE key = '" +
                 made->Key + "'"),
            "101  true");
  const std::string key = made->Key;

  ASSERT_FALSE(svc->ChangeStreamingName(Ctx(), U(kOlga), key, "Studio"));
  auto listed = svc->ListStreamingInfo(Ctx(), U(kOlga));
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].Name, "Studio");
  EXPECT_EQ((*listed)[0].RTMPLink, "rtmp://cloud.example:1935/live/" + key);

  // Another user with the right finds no such key of his.
  const std::string notFound = "error.streaming.key.not.found / streaming key not found";
  EXPECT_EQ(KeyOf(svc->ChangeStreamingName(Ctx(), U(kVik), key, "Mine")), notFound);
  EXPECT_EQ(KeyOf(svc->DeleteStreamingInfo(Ctx(), U(kVik), key)), notFound);
  EXPECT_EQ(KeyOf(svc->GetStreamInfo(Ctx(), U(kVik), key)), notFound);
  EXPECT_EQ(KeyOf(svc->ChangeStreamingName(Ctx(), U(kOlga), "NO-SUCH-KEY", "x")), notFound);
  EXPECT_EQ(Text("SELECT name FROM streaming_info WHERE key = '" + key + "'"), "Studio");

  // Without the right every operation is refused with the shared error, before the key is looked at.
  const std::string forbidden = "user.has.not.required.global.permission / user has not required permission to do this action for resource";
  EXPECT_EQ(KeyOf(svc->ListStreamingInfo(Ctx(), U(kBob))), forbidden);
  EXPECT_EQ(KeyOf(svc->CreateStreamingInfo(Ctx(), U(kBob))), forbidden);
  EXPECT_EQ(KeyOf(svc->ChangeStreamingName(Ctx(), U(kBob), key, "x")), forbidden);
  EXPECT_EQ(KeyOf(svc->DeleteStreamingInfo(Ctx(), U(kBob), key)), forbidden);
  EXPECT_EQ(KeyOf(svc->GetStreamInfo(Ctx(), U(kBob), key)), forbidden);
  EXPECT_EQ(Text("SELECT count(*)::text FROM streaming_info"), "1");
  EXPECT_TRUE(media.Asked().empty());

  // A name of 101 characters does not fit: the caller's mistake, which keeps the old name; 100
  // do, counted as characters, not bytes.
  const std::string tooLong = "error.bad.request / the name is longer than 100 characters";
  EXPECT_EQ(KeyOf(svc->ChangeStreamingName(Ctx(), U(kOlga), key, std::string(101, 'n'))), tooLong);
  std::string accented;
  for (int i = 0; i < 101; ++i) accented += "\u00e9";
  EXPECT_EQ(KeyOf(svc->ChangeStreamingName(Ctx(), U(kOlga), key, accented)), tooLong);
  EXPECT_EQ(Text("SELECT name FROM streaming_info WHERE key = '" + key + "'"), "Studio");
  ASSERT_FALSE(svc->ChangeStreamingName(Ctx(), U(kOlga), key, accented.substr(2)));
  EXPECT_EQ(Text("SELECT char_length(name)::text FROM streaming_info WHERE key = '" + key + "'"), "100");
  ASSERT_FALSE(svc->ChangeStreamingName(Ctx(), U(kOlga), key, std::string(100, 'n')));
}

TEST_F(StreamingKeys, TheMediaServerAdmitsALiveKeyWithOrWithoutItsPrefix) {
  zc::testing::MediaServerStandIn media;
  auto svc = Make(Settings("optional", "live", media.Addr()));
  ASSERT_TRUE(svc);
  auto made = svc->CreateStreamingInfo(Ctx(), U(kOlga));
  ASSERT_TRUE(made);
  const std::string key = made->Key;
  // Only the path counts: user, password and the rest change nothing.
  EXPECT_FALSE(svc->Authentication(Ctx(), {.User = "anyone", .Password = "wrong", .Path = "live/" + key, .Action = "publish"}));
  EXPECT_FALSE(svc->Authentication(Ctx(), {.Path = key, .Protocol = "rtsp"}));
  const std::string notFound = "error.streaming.key.not.found / streaming key not found";
  EXPECT_EQ(KeyOf(svc->Authentication(Ctx(), {.Path = "other/" + key})), notFound);
  EXPECT_EQ(KeyOf(svc->Authentication(Ctx(), {.Path = "live/"})), notFound);

  // A path the store cannot hold as a text names no key either.
  EXPECT_EQ(KeyOf(svc->Authentication(Ctx(), {.Path = "live/" + key + std::string(1, '\0')})), notFound);
  EXPECT_EQ(KeyOf(svc->Authentication(Ctx(), {.Path = "live/\xff\xfe"})), notFound);

  ASSERT_FALSE(svc->DeleteStreamingInfo(Ctx(), U(kOlga), key));
  EXPECT_EQ(KeyOf(svc->Authentication(Ctx(), {.Path = "live/" + key})), notFound);
  EXPECT_EQ(KeyOf(svc->Authentication(Ctx(), {.Path = key})), notFound);
}

// An account that can no longer sign in (blocked, or deleted) publishes under none of its keys;
// given back, its keys admit again. Another owner's key is admitted throughout.
TEST_F(StreamingKeys, TheMediaServerAdmitsNoKeyOfABlockedOrDeletedOwner) {
  zc::testing::MediaServerStandIn media;
  auto svc = Make(Settings("optional", "live", media.Addr()));
  ASSERT_TRUE(svc);
  auto olgas = svc->CreateStreamingInfo(Ctx(), U(kOlga));
  auto viks = svc->CreateStreamingInfo(Ctx(), U(kVik));
  ASSERT_TRUE(olgas && viks);
  const std::string notFound = "error.streaming.key.not.found / streaming key not found";
  struct Case {
    const char* what;
    const char* take;
    const char* giveBack;
  };
  for (const Case& c : {Case{"blocked", "UPDATE users SET is_blocked = true WHERE id = 101",
                             "UPDATE users SET is_blocked = false WHERE id = 101"},
                        Case{"deleted", "UPDATE users SET history_time = now() WHERE id = 101",
                             "UPDATE users SET history_time = NULL WHERE id = 101"}}) {
    SCOPED_TRACE(c.what);
    ASSERT_FALSE(store_->GetRunnerDB().ExecScript(c.take));
    EXPECT_EQ(KeyOf(svc->Authentication(Ctx(), {.Path = "live/" + olgas->Key, .Action = "publish"})), notFound);
    EXPECT_EQ(KeyOf(svc->Authentication(Ctx(), {.Path = olgas->Key, .Action = "read"})), notFound);
    EXPECT_FALSE(svc->Authentication(Ctx(), {.Path = "live/" + viks->Key, .Action = "publish"}));
    ASSERT_FALSE(store_->GetRunnerDB().ExecScript(c.giveBack));
    EXPECT_FALSE(svc->Authentication(Ctx(), {.Path = "live/" + olgas->Key, .Action = "publish"}));
  }
  EXPECT_EQ(Text("SELECT count(*)::text FROM streaming_info WHERE history_time IS NULL"), "2");
}

// Whatever the publisher's kind, the deletion is done and answered so: the media server admits
// nobody on the key any more. A publisher is thrown off through the kick of its kind; one of a
// kind the media server has no kick for (a source it pulls itself) is left to leave, with a warning.
TEST_F(StreamingKeys, DeletionThrowsTheKeysPublisherOffAndIsFinal) {
  zc::testing::MediaServerStandIn media;
  auto logged = std::make_shared<Lines>();
  auto svc = Make(Settings("optional", "live", media.Addr()), "https://cloud.example", {}, {}, logged);
  ASSERT_TRUE(svc);
  auto requestCtx = appcontext::NewAppContext(Context(), log::Logger(logged, log::Level::Debug));
  struct Case {
    std::string source;  // of the publisher; "" for none
    std::string kick;    // the kick that throws it off; "" for none
  };
  const std::vector<Case> cases = {
      {"rtmpConn", "rtmpconns"},
      {"rtmpsConn", "rtmpconns"},
      {"", ""},  // nothing published: nothing to throw off
      {"rtspSession", "rtspsessions"},
      {"rtspsSession", "rtspssessions"},
      {"srtConn", "srtconns"},
      {"webRTCSession", "webrtcsessions"},
      {"rtspSource", ""},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.source);
    auto made = svc->CreateStreamingInfo(Ctx(), U(kOlga));
    ASSERT_TRUE(made);
    const std::string key = made->Key, path = "live/" + key, conn = "conn-" + std::to_string(i);
    if (!c.source.empty()) media.Publish(path, {.source_type = c.source, .source_id = conn});
    const size_t before = media.Asked().size();
    logged->Clear();
    Error err = svc->DeleteStreamingInfo(*requestCtx, U(kOlga), key);
    EXPECT_FALSE(err) << err.Message();
    // The key is deleted whatever the media server said.
    EXPECT_EQ(Text("SELECT (history_time IS NOT NULL)::text FROM streaming_info WHERE key = '" + key + "'"), "true");
    auto asked = media.Asked();
    ASSERT_GE(asked.size(), before + 1);
    EXPECT_EQ(asked[before], "GET /v3/paths/get/live%2F" + key);
    const bool kicks = !c.kick.empty();
    // Then the bare key's path, on which the media server admits a publisher too.
    ASSERT_EQ(asked.size(), before + (kicks ? 3 : 2));
    if (kicks) EXPECT_EQ(asked[before + 1], "POST /v3/" + c.kick + "/kick/" + conn);
    EXPECT_EQ(asked.back(), "GET /v3/paths/get/" + key);
    const bool left = !c.source.empty() && !kicks;
    EXPECT_EQ(media.Publishes(path), left);
    const std::string all = logged->Text();
    EXPECT_EQ(all.find("of a kind the media server cannot throw off") != std::string::npos, left) << all;
    if (left) EXPECT_NE(all.find("wrong conn type for stream source: " + c.source), std::string::npos) << all;
    EXPECT_EQ(all.find(key), std::string::npos) << all;
    EXPECT_EQ(KeyOf(svc->DeleteStreamingInfo(Ctx(), U(kOlga), key)), "error.streaming.key.not.found / streaming key not found");
    EXPECT_EQ(KeyOf(svc->ChangeStreamingName(Ctx(), U(kOlga), key, "again")),
              "error.streaming.key.not.found / streaming key not found");
  }
  auto listed = svc->ListStreamingInfo(Ctx(), U(kOlga));
  ASSERT_TRUE(listed);
  EXPECT_TRUE(listed->empty());

  // A connection that left between the two calls counts as thrown off.
  auto made = svc->CreateStreamingInfo(Ctx(), U(kOlga));
  ASSERT_TRUE(made);
  media.Script({200, R"({"name":"live/x","source":{"type":"rtmpConn","id":"gone"}})"});
  EXPECT_FALSE(svc->DeleteStreamingInfo(Ctx(), U(kOlga), made->Key));
}

// The media server admits a publisher on the bare key as on the key behind the prefix: a deletion
// throws off whoever publishes on either, and a path that nobody publishes on (a reader waiting,
// the source null or left out) has nothing to throw off.
TEST_F(StreamingKeys, DeletionThrowsOffThePublishersOfBothPathsOfTheKey) {
  zc::testing::MediaServerStandIn media;
  auto svc = Make(Settings("optional", "live", media.Addr()));
  ASSERT_TRUE(svc);
  struct Case {
    bool prefixed, bare;  // the paths a publisher is on
  };
  for (const Case c : {Case{false, true}, Case{true, true}}) {
    SCOPED_TRACE(std::to_string(c.prefixed) + std::to_string(c.bare));
    auto made = svc->CreateStreamingInfo(Ctx(), U(kOlga));
    ASSERT_TRUE(made);
    const std::string key = made->Key;
    if (c.prefixed) media.Publish("live/" + key, {.source_type = "rtmpConn", .source_id = "p-" + key});
    if (c.bare) media.Publish(key, {.source_type = "rtmpsConn", .source_id = "b-" + key});
    ASSERT_FALSE(svc->Authentication(Ctx(), {.Path = key, .Action = "publish"}));
    Error err = svc->DeleteStreamingInfo(Ctx(), U(kOlga), key);
    EXPECT_FALSE(err) << err.Message();
    EXPECT_FALSE(media.Publishes("live/" + key));
    EXPECT_FALSE(media.Publishes(key));
    auto asked = media.Asked();
    EXPECT_NE(std::find(asked.begin(), asked.end(), "POST /v3/rtmpconns/kick/b-" + key), asked.end());
    EXPECT_EQ(std::find(asked.begin(), asked.end(), "POST /v3/rtmpconns/kick/p-" + key) != asked.end(), c.prefixed);
  }

  for (const std::string source : {R"("source":null,)", ""}) {
    SCOPED_TRACE(source);
    auto made = svc->CreateStreamingInfo(Ctx(), U(kOlga));
    ASSERT_TRUE(made);
    media.Script({200, R"({"name":"live/)" + made->Key + R"(","confName":"all_others",)" + source +
                           R"("ready":false,"readyTime":null,"tracks":[],"readers":[{"type":"rtspSession","id":"r1"}]})"});
    const size_t before = media.Asked().size();
    Error err = svc->DeleteStreamingInfo(Ctx(), U(kOlga), made->Key);
    EXPECT_FALSE(err) << err.Message();
    EXPECT_EQ(media.Asked().size(), before + 2);  // the two paths; no kick
  }
}

TEST_F(StreamingKeys, AMediaServerThatFailsLeavesTheKeyDeletedAndNamesNoKey) {
  zc::testing::MediaServerStandIn media;
  auto svc = Make(Settings("optional", "", media.Addr()), "https://cloud.example", {.timeout = std::chrono::milliseconds(1000)});
  ASSERT_TRUE(svc);
  auto made = svc->CreateStreamingInfo(Ctx(), U(kOlga));
  ASSERT_TRUE(made);
  const std::string key = made->Key;

  // Reading: an unexpected status, a time-out.
  media.Script({500, R"({"error":"path )" + key + R"( is broken"})"});
  auto broken = svc->GetStreamInfo(Ctx(), U(kOlga), key);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().Message(),
            R"(failed to get stream info from mediaserver; error: got bad http status code: 500 with body: {"error":"path *** is broken"})");
  // A media server that fails on its side, or cannot be reached in time, is a neighbour that is
  // unavailable; one that finds the request wrong is not.
  EXPECT_TRUE(Is(broken.error(), ErrUnavailable()));
  media.Script({400, R"({"error":"bad path"})"});
  auto refused = svc->GetStreamInfo(Ctx(), U(kOlga), key);
  ASSERT_FALSE(refused);
  EXPECT_FALSE(Is(refused.error(), ErrUnavailable())) << refused.error().Message();
  // An answer that cannot be used is the media server's fault, answered 502: never a state of
  // nobody publishing, never the back end's own failure.
  using Answer = zc::testing::MediaServerStandIn::Answer;
  for (const Answer& bad : std::vector<Answer>{{400, R"({"error":"bad path"})"},
                                               {200, "hello", "text/plain"},
                                               {200, ""},
                                               {200, "[]"},
                                               {200, R"({"name":"x","bytesReceived":"12"})"},
                                               {200, R"({"name": [1,2,)"},
                                               {302, "", ""},
                                               {403, std::string(1 << 20, 'r'), "text/html"}}) {
    SCOPED_TRACE(bad.body.substr(0, 40));
    media.Script(bad);
    auto state = svc->GetStreamInfo(Ctx(), U(kOlga), key);
    ASSERT_FALSE(state);
    EXPECT_TRUE(state.error().Message().starts_with("failed to get stream info from mediaserver; error: "))
        << state.error().Message();
    auto answer = httperror::AppErrToHttpErr(state.error());
    EXPECT_EQ(answer->Code, 502) << state.error().Message();
    EXPECT_EQ(answer->Key, "error.streaming.mediaserver.bad.answer");
  }
  // One that is away or fails on its side stays a neighbour's outage.
  media.Script({502, "<html>bad gateway</html>", "text/html"});
  auto failing = svc->GetStreamInfo(Ctx(), U(kOlga), key);
  ASSERT_FALSE(failing);
  EXPECT_EQ(httperror::AppErrToHttpErr(failing.error())->Code, 503);
  media.Delay(std::chrono::milliseconds(2500));
  auto slow = svc->GetStreamInfo(Ctx(), U(kOlga), key);
  ASSERT_FALSE(slow);
  EXPECT_TRUE(slow.error().Message().starts_with(
      "failed to get stream info from mediaserver; error: failed exec get path http request; error: "))
      << slow.error().Message();
  EXPECT_EQ(slow.error().Message().find(key), std::string::npos) << slow.error().Message();
  EXPECT_TRUE(Is(slow.error(), ErrUnavailable()));
  media.Delay(std::chrono::milliseconds(0));

  // Deleting against a media server that cannot be reached: the key is deleted and so answered;
  // the attempts in the background give up, and nothing logged names the key.
  auto logged = std::make_shared<Lines>();
  auto away = Make(Settings("optional", "", "127.0.0.1:1"), "https://cloud.example", {},
                   {.waits = {std::chrono::milliseconds(0), std::chrono::milliseconds(0)}}, logged);
  ASSERT_TRUE(away);
  auto unreached = away->GetStreamInfo(Ctx(), U(kOlga), key);
  ASSERT_FALSE(unreached);
  EXPECT_TRUE(Is(unreached.error(), ErrUnavailable())) << unreached.error().Message();
  Error err = away->DeleteStreamingInfo(Ctx(), U(kOlga), key);
  EXPECT_FALSE(err) << err.Message();
  EXPECT_EQ(Text("SELECT (history_time IS NOT NULL)::text FROM streaming_info WHERE key = '" + key + "'"), "true");
  EXPECT_EQ(KeyOf(away->Authentication(Ctx(), {.Path = key, .Action = "publish"})),
            "error.streaming.key.not.found / streaming key not found");
  away->WaitForThrowOffs();
  const std::string all = logged->Text();
  EXPECT_NE(all.find("gave up throwing the publisher of a deleted streaming key off the media server"), std::string::npos)
      << all;
  EXPECT_NE(all.find(R"("attempt":2)"), std::string::npos) << all;
  EXPECT_NE(all.find(R"("streaming key id":)" + std::to_string(made->ID)), std::string::npos) << all;
  EXPECT_NE(all.find("failed exec get path http request"), std::string::npos) << all;
  EXPECT_EQ(all.find(key), std::string::npos) << all;
}

// A media server that cannot take the deletion at once (an error answer, an answer that stalls
// past the client's limit, on the reading of the path or on the kick) does not fail it: the key is
// deleted and admits nobody, and its publisher is thrown off by a later attempt.
TEST_F(StreamingKeys, APublisherTheMediaServerCannotThrowOffAtOnceIsThrownOffLater) {
  zc::testing::MediaServerStandIn media;
  auto logged = std::make_shared<Lines>();
  auto svc = Make(Settings("optional", "live", media.Addr()), "https://cloud.example",
                  {.timeout = std::chrono::milliseconds(300), .max_answer_bytes = 4096},
                  {.waits = {std::chrono::milliseconds(0), std::chrono::milliseconds(0)}}, logged);
  ASSERT_TRUE(svc);
  using Answer = zc::testing::MediaServerStandIn::Answer;
  struct Case {
    std::string name;
    std::vector<Answer> first;  // the media server's first answers on the deletion
  };
  const std::vector<Case> cases = {
      {"the path read fails", {{500, R"({"error":"busy"})"}}},
      {"both paths' reads are unavailable", {{503, ""}, {503, ""}}},
      {"the path read stalls", {{200, "{}", "application/json", std::chrono::milliseconds(1500)}}},
      {"the kick fails", {{200, R"({"name":"x","source":{"type":"rtmpConn","id":"CONN"}})"}, {500, R"({"error":"x"})"}}},
      // Answers that cannot be used say nothing of the publisher either.
      {"the path read answers another web server's page", {{200, "hello", "text/plain"}}},
      {"the path read answers JSON of another shape", {{200, "[]"}}},
      {"the path read is redirected", {{302, "", ""}}},
      {"the path read answers too much", {{200, R"({"name":")" + std::string(5000, 'x') + R"("})"}}},
      {"the kick is refused", {{200, R"({"name":"x","source":{"type":"rtmpConn","id":"CONN"}})"}, {400, std::string(1 << 20, 'r'), "text/plain"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto made = svc->CreateStreamingInfo(Ctx(), U(kOlga));
    ASSERT_TRUE(made);
    const std::string key = made->Key, conn = "c-" + key;
    media.Publish("live/" + key, {.source_type = "rtmpConn", .source_id = conn});
    for (auto a : c.first) {
      if (a.body.find("CONN") != std::string::npos) a.body.replace(a.body.find("CONN"), 4, conn);
      media.Script(a);
    }
    Error err = svc->DeleteStreamingInfo(Ctx(), U(kOlga), key);
    EXPECT_FALSE(err) << err.Message();
    EXPECT_EQ(Text("SELECT (history_time IS NOT NULL)::text FROM streaming_info WHERE key = '" + key + "'"), "true");
    EXPECT_EQ(KeyOf(svc->Authentication(Ctx(), {.Path = "live/" + key, .Action = "publish"})),
              "error.streaming.key.not.found / streaming key not found");
    svc->WaitForThrowOffs();
    EXPECT_FALSE(media.Publishes("live/" + key));
    auto asked = media.Asked();
    EXPECT_NE(std::find(asked.begin(), asked.end(), "POST /v3/rtmpconns/kick/" + conn), asked.end());
  }
  const std::string all = logged->Text();
  EXPECT_NE(all.find("threw the publisher of a deleted streaming key off the media server"), std::string::npos) << all;
  EXPECT_EQ(all.find("gave up"), std::string::npos) << all;
}

// The attempts are bounded: a full queue takes no more paths, and a service that goes while paths
// still wait drops them at once.
TEST_F(StreamingKeys, TheQueueOfPublishersToThrowOffIsBounded) {
  auto logged = std::make_shared<Lines>();
  auto svc = Make(Settings("optional", "live", "127.0.0.1:1"), "https://cloud.example", {},
                  {.waits = {std::chrono::hours(1)}, .capacity = 3}, logged);
  ASSERT_TRUE(svc);
  for (int i = 0; i < 2; ++i) {
    auto made = svc->CreateStreamingInfo(Ctx(), U(kOlga));
    ASSERT_TRUE(made);
    Error err = svc->DeleteStreamingInfo(Ctx(), U(kOlga), made->Key);  // two paths each: the prefixed and the bare
    EXPECT_FALSE(err) << err.Message();
  }
  const std::string all = logged->Text();
  size_t refused = 0;
  for (size_t at = all.find("not retried"); at != std::string::npos; at = all.find("not retried", at + 1)) ++refused;
  EXPECT_EQ(refused, 1u) << all;
  svc.reset();  // no wait for the hour
  EXPECT_EQ(Text("SELECT count(*)::text FROM streaming_info WHERE history_time IS NULL"), "0");
}

TEST_F(StreamingKeys, TheStreamStateIsTheMediaServersPath) {
  zc::testing::MediaServerStandIn media;
  auto svc = Make(Settings("optional", "live", media.Addr()));
  ASSERT_TRUE(svc);
  auto made = svc->CreateStreamingInfo(Ctx(), U(kOlga));
  ASSERT_TRUE(made);
  const std::string key = made->Key;
  EXPECT_EQ(KeyOf(svc->GetStreamInfo(Ctx(), U(kOlga), key)), "error.streaming.not.available / streaming not available");

  media.Publish("live/" + key, {.source_type = "rtmpConn", .source_id = "c1", .bytes_received = 5000000000});
  auto state = svc->GetStreamInfo(Ctx(), U(kOlga), key);
  ASSERT_TRUE(state) << state.error().Message();
  EXPECT_EQ(state->Key, "live/" + key);
  EXPECT_EQ(state->BytesReceived, 5000000000);
  EXPECT_EQ(state->BytesSent, 17);
  EXPECT_TRUE(state->Ready);
  EXPECT_EQ(state->ReadyTime, "2026-12-19T10:00:00.5Z");
  EXPECT_EQ(state->Tracks, (std::vector<std::string>{"H264", "MPEG-4 Audio"}));
  ASSERT_TRUE(state->Source);
  EXPECT_TRUE(state->IsRTMPType());
  EXPECT_EQ(state->Source->ID, "c1");
}

}  // namespace
}  // namespace zc::service::streaming
