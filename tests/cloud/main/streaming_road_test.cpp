// The road of a streaming key through the started back end over HTTP: olga, who may manage
// streaming, makes a key, names it, reads its links and the live state of the stream an encoder
// publishes under it (the media server is a stand-in on loopback that asks the back end about
// the publisher's path as the real one does), and deletes it, which throws the publisher off;
// vik, who may manage streaming too, finds none of her keys, and bob, who may not, is refused.
// While ada, of the same group, has olga blocked, and once ada has deleted her, no encoder
// publishes under olga's keys.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <tuple>
#include <vector>

#include <boost/json.hpp>

#include "json_keys.h"
#include "started_backend.h"
#include "support/mediaserver_standin.h"

namespace zc::cloud::main {
namespace {

const char* kStreamingRoadWorld = R"SQL(
INSERT INTO users (id, name, surname, password, email, zn_password, locale, create_time) VALUES
  (101, 'Olga', '', 'h', 'olga@example.com', '', 'en', now()), (102, 'Vik', '', 'h', 'vik@example.com', '', 'en', now()),
  (103, 'Bob', '', 'h', 'bob@example.com', '', 'en', now()), (104, 'Ada', '', 'h', 'ada@example.com', '', 'en', now());
UPDATE global_roles SET permissions = '"manageStreaming"=>"", "blockUsers"=>"", "deleteUsers"=>""'
  WHERE uid = 'aa225a98-d7a6-48be-903b-196a09dfcb7e';
INSERT INTO user_groups (id, name, global_role_id)
  SELECT 60, 'Streamers', id FROM global_roles WHERE uid = 'aa225a98-d7a6-48be-903b-196a09dfcb7e';
INSERT INTO users_user_groups (user_id, user_group_id) VALUES (101, 60), (102, 60), (104, 60);
)SQL";

// The media server's question about a publisher's path, as it posts it to /zc/v1.
http::testing::Response AskAboutPath(const RunningBackend& b, const std::string& path, std::string body = "") {
  if (body.empty()) {
    body = R"({"id":"c9","ip":"192.0.2.4","user":"enc","password":"SECRET-PASS","path":")" + path +
           R"(","protocol":"rtmp","action":"publish","query":"token=SECRET-QUERY"})";
  }
  return http::testing::RoundTrip(static_cast<uint16_t>(b.Port()),
                                  "POST /zc/v1/streaming/auth HTTP/1.1\r\nHost: t\r\nConnection: close\r\n"
                                  "Content-Type: application/json\r\nContent-Length: " +
                                      std::to_string(body.size()) + "\r\n\r\n" + body);
}

// Everything the back end logged into the folder.
std::string LoggedIn(const std::filesystem::path& dir) {
  std::string all;
  for (const auto& f : std::filesystem::directory_iterator(dir)) {
    std::ifstream in(f.path());
    std::stringstream ss;
    ss << in.rdbuf();
    all += ss.str();
  }
  return all;
}

TEST(StartedBackend, AStreamingKeyFromItsLinksToItsDeletionOverHTTP) {
  zc::testing::MediaServerStandIn media;
  const auto logs = std::filesystem::temp_directory_path() / ("zc-streaming-road-" + std::to_string(::getpid()));
  std::filesystem::create_directories(logs);
  RunningBackend b(kStreamingRoadWorld, [&](config::Config& c) {
    c.Logs().LogLevel = "debug";
    c.Logs().LogDir = logs.string();
    // With a port, as scripts/dev-env writes it: the links name their own ports alone.
    c.App().BasePath = "https://cloud.example:8088";
    c.Streaming().ServerAddress = media.Addr();
    c.Streaming().KeyPrefix = "live";
    c.Streaming().RTMPSecure = "strict";
    c.Streaming().RTSPSecure = "optional";
    c.Streaming().RTMPPort = 1935;
    c.Streaming().RTMPSPort = 1936;
    c.Streaming().RTSPPort = 554;
    c.Streaming().RTSPSPort = 322;
  });
  auto olga = b.Bearer(b.Login(101, "olga-web").AccessToken);
  const auto vik = b.Bearer(b.Login(102, "vik-web").AccessToken);
  const auto bob = b.Bearer(b.Login(103, "bob-web").AccessToken);
  const auto ada = b.Bearer(b.Login(104, "ada-web").AccessToken);

  // Without a token nothing is looked at; bob may not manage streaming at all.
  EXPECT_EQ(b.Do("GET", "/streaming").status, 401);
  EXPECT_EQ(b.Do("PATCH", "/streaming/keys/K").status, 401);  // the missing name is not looked at
  for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/streaming"}, {"POST", "/streaming"}, {"GET", "/streaming/keys/K"},
           {"PATCH", "/streaming/keys/K?name=x"}, {"DELETE", "/streaming/keys/K"}}) {
    auto refused = b.Do(method, path, bob);
    EXPECT_EQ(refused.status, 403) << method << " " << path << ": " << refused.body;
    EXPECT_EQ(Key(refused), "user.has.not.required.global.permission");
  }

  // Olga's keys: none, then one with the links the settings allow (RTMP only over TLS).
  auto none = b.Do("GET", "/streaming", olga);
  ASSERT_EQ(none.status, 200) << none.body;
  EXPECT_EQ(none.body, "[]\n");
  auto made = b.Do("POST", "/streaming", olga);
  ASSERT_EQ(made.status, 200) << made.body;
  EXPECT_EQ(Keys(made.body), "key,rtmpsLink,rtspLink,rtspsLink");
  auto record = boost::json::parse(made.body).as_object();
  const std::string key(record.at("key").as_string());
  ASSERT_EQ(key.size(), 36u);
  EXPECT_EQ(record.at("rtmpsLink").as_string(), "rtmps://cloud.example:1936/live/" + key);
  EXPECT_EQ(record.at("rtspLink").as_string(), "rtsp://cloud.example:554/live/" + key);
  EXPECT_EQ(record.at("rtspsLink").as_string(), "rtsps://cloud.example:322/live/" + key);

  // Naming it: the name is required and not empty.
  for (const std::string target : {"/streaming/keys/" + key, "/streaming/keys/" + key + "?name="}) {
    auto nameless = b.Do("PATCH", target, olga);
    EXPECT_EQ(nameless.status, 400) << nameless.body;
    EXPECT_NE(nameless.body.find("Query argument name is required, but not found"), std::string::npos) << nameless.body;
  }
  // A key is unescaped once more as a query value is: a bad escape does not bind.
  auto badEscape = b.Do("GET", "/streaming/keys/%25zz", olga);
  EXPECT_EQ(badEscape.status, 400) << badEscape.body;
  EXPECT_NE(badEscape.body.find(R"({"msg":"Invalid format for parameter key: )"), std::string::npos) << badEscape.body;
  // What the second unescape makes of a key that no text of the store can hold is the caller's
  // mistake, whatever the operation.
  for (const auto& [method, target, said] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {"GET", "/streaming/keys/%2500", "the key holds a NUL byte"},
           {"PATCH", "/streaming/keys/A%2500B?name=x", "the key holds a NUL byte"},
           {"DELETE", "/streaming/keys/%25FF%25FE", "the key is not valid UTF-8"}}) {
    auto refused = b.Do(method, target, olga);
    EXPECT_EQ(refused.status, 400) << method << " " << target << ": " << refused.body;
    EXPECT_EQ(Key(refused), "error.bad.request") << refused.body;
    EXPECT_NE(refused.body.find(said), std::string::npos) << refused.body;
  }
  // A name longer than the store holds is the caller's mistake and keeps the key unnamed.
  auto tooLong = b.Do("PATCH", "/streaming/keys/" + key + "?name=" + std::string(101, 'n'), olga);
  EXPECT_EQ(tooLong.status, 400) << tooLong.body;
  EXPECT_EQ(Key(tooLong), "error.bad.request");
  EXPECT_NE(tooLong.body.find("the name is longer than 100 characters"), std::string::npos) << tooLong.body;
  EXPECT_EQ(b.Text("SELECT name FROM streaming_info WHERE key = '" + key + "'"), "");
  auto named = b.Do("PATCH", "/streaming/keys/" + key + "?name=Studio%20A", olga);
  EXPECT_EQ(named.status, 200) << named.body;
  EXPECT_EQ(named.body, "");
  auto listed = b.Do("GET", "/streaming", olga);
  ASSERT_EQ(listed.status, 200) << listed.body;
  auto keys = boost::json::parse(listed.body).as_array();
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_EQ(keys[0].as_object().at("name").as_string(), "Studio A");
  EXPECT_EQ(keys[0].as_object().at("key").as_string(), key);

  // Nothing is published yet; then an encoder publishes and the media server asks about its path.
  auto idle = b.Do("GET", "/streaming/keys/" + key, olga);
  EXPECT_EQ(idle.status, 404) << idle.body;
  EXPECT_EQ(Key(idle), "error.streaming.not.available");
  auto admitted = AskAboutPath(b, "live/" + key);
  EXPECT_EQ(admitted.status, 200) << admitted.body;
  EXPECT_EQ(admitted.body, "");
  EXPECT_EQ(AskAboutPath(b, key).status, 200);
  auto stranger = AskAboutPath(b, "live/0F1E2D3C-AAAA-4BBB-8CCC-DDDDEEEEFFFF");
  EXPECT_EQ(stranger.status, 404) << stranger.body;
  EXPECT_EQ(Key(stranger), "error.streaming.key.not.found");
  // The refusal is logged with what the media server said, but not the key, its password or query.
  const std::string logged = LoggedIn(logs);
  EXPECT_NE(logged.find("Streaming auth failed"), std::string::npos) << logged;
  EXPECT_NE(logged.find(R"("params":{"id":"c9","ip":"192.0.2.4","user":"enc","path":"live/***","protocol":"rtmp","action":"publish","query":"***"})"), std::string::npos) << logged;
  for (const char* secret : {"0F1E2D3C", "SECRET-PASS", "SECRET-QUERY"}) {
    EXPECT_EQ(logged.find(secret), std::string::npos) << secret << " in " << logged;
  }
  // An encoder whose link was mistyped after the key (a trailing "/", a further segment) is refused,
  // and the key stays out of the log line all the same.
  for (const std::string path : {"live/" + key + "/", "live/" + key + "/cam2", key + "/x"}) {
    auto mistyped = AskAboutPath(b, path);
    EXPECT_EQ(mistyped.status, 404) << path << ": " << mistyped.body;
    EXPECT_EQ(Key(mistyped), "error.streaming.key.not.found");
  }
  const std::string refusals = LoggedIn(logs);
  EXPECT_EQ(refusals.find(key), std::string::npos) << refusals;
  EXPECT_NE(refusals.find(R"("path":"***")"), std::string::npos) << refusals;
  // Blocked, olga can no longer sign in, nor publish under her key; unblocked, she can again.
  ASSERT_EQ(b.Do("PATCH", "/users/101/block", ada, R"({"isBlocked":true})").status, 200);
  for (const std::string path : {"live/" + key, key}) {
    auto shut = AskAboutPath(b, path);
    EXPECT_EQ(shut.status, 404) << path << ": " << shut.body;
    EXPECT_EQ(Key(shut), "error.streaming.key.not.found");
  }
  ASSERT_EQ(b.Do("PATCH", "/users/101/block", ada, R"({"isBlocked":false})").status, 200);
  EXPECT_EQ(AskAboutPath(b, "live/" + key).status, 200);
  olga = b.Bearer(b.Login(101, "olga-web").AccessToken);  // the block ended her sessions
  auto garbled = AskAboutPath(b, "", "{\"path\":");
  EXPECT_EQ(garbled.status, 400) << garbled.body;
  EXPECT_EQ(Key(garbled), "error.bad.request");
  media.Publish("live/" + key, {.source_type = "rtmpsConn", .source_id = "conn-7", .bytes_received = 123456});
  auto live = b.Do("GET", "/streaming/keys/" + key, olga);
  ASSERT_EQ(live.status, 200) << live.body;
  EXPECT_EQ(Keys(live.body), "bytesReceived,bytesSent,key,ready,readyTime,tracks");  // no source
  auto state = boost::json::parse(live.body).as_object();
  EXPECT_EQ(state.at("key").as_string(), "live/" + key);
  EXPECT_EQ(state.at("bytesReceived").as_int64(), 123456);
  EXPECT_TRUE(state.at("ready").as_bool());
  // Whatever answers at the media server's address with what is no path record (a web server's
  // page, a redirect, a refusal) is the media server's fault: 502, not a stream nobody publishes.
  for (const zc::testing::MediaServerStandIn::Answer& bad : std::vector<zc::testing::MediaServerStandIn::Answer>{
           {200, "hello", "text/plain"}, {200, "[1,2]"}, {302, "", ""}, {400, std::string(1 << 21, 'r'), "text/plain"}}) {
    media.Script(bad);
    auto misread = b.Do("GET", "/streaming/keys/" + key, olga);
    EXPECT_EQ(misread.status, 502) << bad.status << " " << misread.body;
    EXPECT_EQ(Key(misread), "error.streaming.mediaserver.bad.answer");
  }

  // Vik may manage streaming but finds none of olga's keys.
  for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/streaming/keys/" + key}, {"PATCH", "/streaming/keys/" + key + "?name=Mine"},
           {"DELETE", "/streaming/keys/" + key}}) {
    auto theirs = b.Do(method, path, vik);
    EXPECT_EQ(theirs.status, 404) << method << ": " << theirs.body;
    EXPECT_EQ(Key(theirs), "error.streaming.key.not.found");
  }
  EXPECT_EQ(b.Do("GET", "/streaming", vik).body, "[]\n");
  EXPECT_TRUE(media.Publishes("live/" + key));

  // A second encoder publishes on the bare key, which the media server admits as well.
  media.Publish(key, {.source_type = "rtmpConn", .source_id = "conn-8"});

  // Olga deletes the key: both publishers are thrown off and the media server admits the path no more.
  auto deleted = b.Do("DELETE", "/streaming/keys/" + key, olga);
  EXPECT_EQ(deleted.status, 200) << deleted.body;
  EXPECT_EQ(deleted.body, "");
  EXPECT_FALSE(media.Publishes("live/" + key));
  EXPECT_FALSE(media.Publishes(key));
  auto asked = media.Asked();
  ASSERT_GE(asked.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(asked.end() - 4, asked.end()),
            (std::vector<std::string>{"GET /v3/paths/get/live%2F" + key, "POST /v3/rtmpconns/kick/conn-7",
                                      "GET /v3/paths/get/" + key, "POST /v3/rtmpconns/kick/conn-8"}));
  EXPECT_EQ(Key(AskAboutPath(b, "live/" + key)), "error.streaming.key.not.found");
  EXPECT_EQ(Key(b.Do("DELETE", "/streaming/keys/" + key, olga)), "error.streaming.key.not.found");
  EXPECT_EQ(b.Do("GET", "/streaming", olga).body, "[]\n");
  EXPECT_EQ(b.Text("SELECT (history_time IS NOT NULL)::text FROM streaming_info WHERE key = '" + key + "'"), "true");
  // A key whose encoder publishes over RTSP: its deletion is done as any other, and the media
  // server's RTSP kick throws the encoder off.
  auto rtsp = b.Do("POST", "/streaming", olga);
  ASSERT_EQ(rtsp.status, 200) << rtsp.body;
  const std::string rtspKey(boost::json::parse(rtsp.body).as_object().at("key").as_string());
  media.Publish("live/" + rtspKey, {.source_type = "rtspSession", .source_id = "sess-1"});
  auto rtspDeleted = b.Do("DELETE", "/streaming/keys/" + rtspKey, olga);
  EXPECT_EQ(rtspDeleted.status, 200) << rtspDeleted.body;
  EXPECT_FALSE(media.Publishes("live/" + rtspKey));
  asked = media.Asked();
  EXPECT_NE(std::find(asked.begin(), asked.end(), "POST /v3/rtspsessions/kick/sess-1"), asked.end());
  EXPECT_EQ(Key(b.Do("DELETE", "/streaming/keys/" + rtspKey, olga)), "error.streaming.key.not.found");
  // A key of olga's that outlives her account admits nobody once ada has deleted her.
  auto kept = b.Do("POST", "/streaming", olga);
  ASSERT_EQ(kept.status, 200) << kept.body;
  const std::string keptKey(boost::json::parse(kept.body).as_object().at("key").as_string());
  EXPECT_EQ(AskAboutPath(b, "live/" + keptKey).status, 200);
  auto gone = b.Do("DELETE", "/users/101", ada);
  ASSERT_EQ(gone.status, 200) << gone.body;
  auto orphan = AskAboutPath(b, "live/" + keptKey);
  EXPECT_EQ(orphan.status, 404) << orphan.body;
  EXPECT_EQ(Key(orphan), "error.streaming.key.not.found");

  // At the debug level nothing the back end logged on the whole road names the key.
  const std::string road = LoggedIn(logs);
  EXPECT_NE(road.find("zc-GetStreamInfo"), std::string::npos);
  EXPECT_NE(road.find("/streaming/keys/***"), std::string::npos);
  EXPECT_EQ(road.find(key), std::string::npos);
  EXPECT_EQ(road.find(keptKey), std::string::npos);
  EXPECT_EQ(road.find(rtspKey), std::string::npos);
  std::error_code ec;
  std::filesystem::remove_all(logs, ec);
}

// The media server is away, as under a set-up that runs none (the address names no listener):
// the stream state says so as a neighbour's outage, a deletion is answered as done and leaves
// the key deleted, and the media server's question about the key is refused.
TEST(StartedBackend, AStreamingKeyWhileTheMediaServerIsAway) {
  RunningBackend b(kStreamingRoadWorld, [&](config::Config& c) {
    c.Streaming().ServerAddress = "127.0.0.1:1";
    c.Streaming().KeyPrefix = "live";
  });
  const auto olga = b.Bearer(b.Login(101, "olga-web").AccessToken);
  auto made = b.Do("POST", "/streaming", olga);
  ASSERT_EQ(made.status, 200) << made.body;
  const std::string key(boost::json::parse(made.body).as_object().at("key").as_string());
  EXPECT_EQ(AskAboutPath(b, "live/" + key).status, 200);

  auto state = b.Do("GET", "/streaming/keys/" + key, olga);
  EXPECT_EQ(state.status, 503) << state.body;
  EXPECT_EQ(Key(state), "service.unavailable");
  EXPECT_EQ(state.Get("retry-after"), "1");

  auto deleted = b.Do("DELETE", "/streaming/keys/" + key, olga);
  EXPECT_EQ(deleted.status, 200) << deleted.body;
  EXPECT_EQ(deleted.body, "");
  EXPECT_EQ(b.Text("SELECT (history_time IS NOT NULL)::text FROM streaming_info WHERE key = '" + key + "'"), "true");
  EXPECT_EQ(b.Do("GET", "/streaming", olga).body, "[]\n");
  auto refused = AskAboutPath(b, "live/" + key);
  EXPECT_EQ(refused.status, 404) << refused.body;
  EXPECT_EQ(Key(refused), "error.streaming.key.not.found");
  EXPECT_EQ(Key(b.Do("DELETE", "/streaming/keys/" + key, olga)), "error.streaming.key.not.found");
}

}  // namespace
}  // namespace zc::cloud::main
