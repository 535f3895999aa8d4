// Streaming keys: each lets an outside encoder push a live stream to the media server. The
// records the streaming service stores and hands out, the settings its links are made from, the
// media server's authentication request and the live state of one media-server path, with the
// interface of the media server's client.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "common/json/record.h"
#include "common/pg/record.h"

namespace zc::model::streaming {

// What the links and the stream paths are made from; built once and shared read-only.
struct ConnInfo {
  std::string Host;       // host (and port) of the back end's base path; empty without a scheme
  std::string KeyPrefix;  // the key-prefix setting and "/", or empty
  int64_t RTMPPort = 0;
  int64_t RTMPSPort = 0;
  int64_t RTSPPort = 0;
  int64_t RTSPSPort = 0;
  std::string RTMPSecure;  // "no", "strict" or "optional"
  std::string RTSPSecure;

  // The media-server path of a key: the prefix followed by the key.
  std::string PathByKey(std::string_view key) const { return KeyPrefix + std::string(key); }
  // The key of a path: the path less the prefix when it begins with it, else the path itself.
  std::string KeyFromPath(std::string_view path) const {
    if (!KeyPrefix.empty() && path.starts_with(KeyPrefix)) path.remove_prefix(KeyPrefix.size());
    return std::string(path);
  }
};

// One streaming key of a user. The links are no columns; the streaming service fills them.
struct Info {
  int64_t ID = 0;                    // id
  std::string Key;                   // key
  std::string Name;                  // name
  int64_t UserID = 0;                // user_id
  zc::Time CreateTime{};             // create_time
  std::optional<zc::Time> HistoryTime;  // history_time: set when the key is deleted
  std::string RTMPLink;
  std::string RTMPSLink;
  std::string RTSPLink;
  std::string RTSPSLink;

  // Fills the four links that the security settings allow ("no": the plain link, "strict": the
  // secure one, "optional": both; any other text: neither); the others stay empty.
  void GenerateStreamingLinks(const ConnInfo& c) {
    const std::string path = c.PathByKey(Key);
    auto link = [&](std::string_view scheme, int64_t port) {
      return std::string(scheme) + "://" + c.Host + ":" + std::to_string(port) + "/" + path;
    };
    RTMPLink = c.RTMPSecure == "no" || c.RTMPSecure == "optional" ? link("rtmp", c.RTMPPort) : std::string();
    RTMPSLink = c.RTMPSecure == "strict" || c.RTMPSecure == "optional" ? link("rtmps", c.RTMPSPort) : std::string();
    RTSPLink = c.RTSPSecure == "no" || c.RTSPSecure == "optional" ? link("rtsp", c.RTSPPort) : std::string();
    RTSPSLink = c.RTSPSecure == "strict" || c.RTSPSecure == "optional" ? link("rtsps", c.RTSPSPort) : std::string();
  }
};

// The media server's question whether it may admit a connection; only Path decides.
struct Auth {
  std::string ID;        // "id"
  std::string IP;        // "ip"
  std::string User;      // "user"
  std::string Password;  // "password"
  std::string Path;      // "path"
  std::string Protocol;  // "protocol"
  std::string Action;    // "action"
  std::string Query;     // "query"
};

// The connection that publishes on a path.
struct StreamSource {
  std::string ID;
  std::string Type;
};

// The live state of one media-server path.
struct StreamInfo {
  int64_t BytesReceived = 0;
  int64_t BytesSent = 0;
  std::string Key;  // the path name, key prefix included
  bool Ready = false;
  std::string ReadyTime;
  std::vector<std::string> Tracks;
  std::shared_ptr<StreamSource> Source;  // null when the answer named none

  bool IsRTMPType() const { return Source && Source->Type == "rtmpConn"; }
  bool IsRTMPSType() const { return Source && Source->Type == "rtmpsConn"; }
};

// The calls the streaming service makes of the media server. model::ErrEntityNotFound() reports a
// path or connection the media server does not know. Safe for concurrent use.
class MediaServerHttpClient {
 public:
  virtual ~MediaServerHttpClient() = default;
  // Throws the RTMP connection with that id off the media server.
  virtual Error DeleteRtmpStream(const zc::Context& ctx, const std::string& id) = 0;
  // The state of the path.
  virtual Result<StreamInfo> GetStreamInfo(const zc::Context& ctx, const std::string& pathName) = 0;
  // Throws a publisher of another kind than RTMP off through the control API's kick for its kind:
  // an RTSP or RTSPS session ("rtspSession", "rtspsSession"), an SRT connection ("srtConn"), a
  // WebRTC session ("webRTCSession"). Fails for a kind the control API has no kick for.
  virtual Error KickPublisher(const zc::Context& ctx, const StreamSource& source) = 0;
};

}  // namespace zc::model::streaming

template <>
struct zc::pg::Columns<zc::model::streaming::Info> {
  using T = zc::model::streaming::Info;
  static constexpr auto fields =
      zc::Fields(Col("id", &T::ID), Col("key", &T::Key), Col("name", &T::Name), Col("user_id", &T::UserID),
                      Col("create_time", &T::CreateTime), Col("history_time", &T::HistoryTime));
};

template <>
struct zc::json::Describe<zc::model::streaming::Auth> {
  using T = zc::model::streaming::Auth;
  static constexpr auto fields =
      zc::Fields(Field("id", &T::ID), Field("ip", &T::IP), Field("user", &T::User), Field("password", &T::Password),
                 Field("path", &T::Path), Field("protocol", &T::Protocol), Field("action", &T::Action),
                 Field("query", &T::Query));
};
