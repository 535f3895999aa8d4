// Streaming keys: a user publishes live video to the media server under a key of his own, a
// random text the back end issues, stores against him and turns into ready-made RTMP, RTMPS,
// RTSP and RTSPS publishing links. The media server keeps no list of keys: before it admits a
// connection it asks the back end (Authentication) whether the path the client named carries a
// live key. A user lists, renames and deletes his keys (a deletion also throws the key's current
// publisher off the media server, later in the background when the media server cannot be had at
// once) and reads the live state of the stream under one.
//
// Every operation but Authentication needs the global permission "manageStreaming", and the key
// an operation names must be one of the caller's live keys. The service's only mutable state is
// the queue of publishers still to throw off (ThrowOffRetries).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "cloud/config/config.h"
#include "cloud/model/appcontext/dbcontext.h"
#include "cloud/model/streaming.h"
#include "cloud/model/user.h"
#include "cloud/service/streaming/mediaserver.h"
#include "cloud/service/streaming/retries.h"
#include "common/error.h"
#include "common/log.h"

namespace zc::store {
class Store;
}
namespace zc::services::globalperms {
class Service;
}

namespace zc::service::streaming {

class Service {
 public:
  struct Params {
    std::shared_ptr<store::Store> Store;
    std::shared_ptr<services::globalperms::Service> GlobalPerms;
    std::string BasePath;  // the application's BASE_PATH: the host of the links
    cloud::config::StreamingEnv Settings;
    MediaServerOptions MediaServer;
    ThrowOffRetryOptions ThrowOffRetries;
    // Where the background attempts at throwing a publisher off log.
    log::Logger Log;
  };
  // Fails "failed parse base path; error: ..." for a base path that is no URL reference.
  static Result<std::shared_ptr<Service>> New(Params p);

  // nil admits the media server's connection: the path (less the key prefix when it begins with
  // it) is a live key of anyone who is neither deleted nor blocked. NotFound
  // "error.streaming.key.not.found" otherwise.
  Error Authentication(model::DBContext& ctx, const model::streaming::Auth& auth);
  // A name of more than 100 characters (the column's bound) is refused with the ValidationError
  // "error.bad.request", "the name is longer than 100 characters", and the key keeps its name.
  Error ChangeStreamingName(model::DBContext& ctx, const model::User& user, const std::string& key,
                            const std::string& name);
  // A new key, 36 characters of upper-case hexadecimal digits and hyphens, with its links.
  Result<model::streaming::Info> CreateStreamingInfo(model::DBContext& ctx, const model::User& user);
  // Marks the key deleted, then throws its publisher off the media server: an RTMP or RTMPS
  // connection through the RTMP connections' kick, an RTSP, RTSPS, SRT or WebRTC one through its
  // kind's own. The key stays deleted and the deletion succeeds whatever the media server does: one
  // that cannot be reached, fails or answers what cannot be used is asked again in the background
  // (ThrowOffRetries); a publisher of a kind without a kick (a source the media server pulls
  // itself) is left to leave, with a warning. The stream state answers an unreachable or failing
  // media server with an error that carries zc::ErrUnavailable().
  Error DeleteStreamingInfo(model::DBContext& ctx, const model::User& user, const std::string& key);
  // The live state of the key's path; NotFound "error.streaming.not.available" when the media
  // server has no such path.
  Result<model::streaming::StreamInfo> GetStreamInfo(model::DBContext& ctx, const model::User& user,
                                                     const std::string& key);
  // The user's live keys with their links, in the store's order.
  Result<std::vector<model::streaming::Info>> ListStreamingInfo(model::DBContext& ctx, const model::User& user);
  // Blocks until no publisher of a deleted key waits to be thrown off.
  void WaitForThrowOffs() { retries_->WaitIdle(); }
  // Set-up only, before requests are served.
  void ReplaceMediaServerClient(std::shared_ptr<model::streaming::MediaServerHttpClient> client) {
    server_client_ = std::move(client);
  }

  const model::streaming::ConnInfo& Conn() const { return conn_info_; }

 private:
  Service(Params& p, model::streaming::ConnInfo conn);
  // The caller's live key; NotFound "error.streaming.key.not.found" when it is none.
  Result<model::streaming::Info> ownKey(model::DBContext& ctx, const model::User& user, const std::string& key);
  // Throws the key's publishers off the media server, under the prefix and without it; a path
  // the media server could not answer for goes to the background queue.
  void deleteStreamIfExist(model::DBContext& ctx, const model::streaming::Info& key);
  // Throws the publisher of the path off; nil when the path has none.
  Error throwOffPublisher(const Context& ctx, const std::string& path);

  std::shared_ptr<services::globalperms::Service> perms_;
  std::shared_ptr<model::streaming::MediaServerHttpClient> server_client_;
  std::shared_ptr<store::Store> store_;
  model::streaming::ConnInfo conn_info_;
  // Last: destroyed first, its thread stops before the members it uses go.
  std::unique_ptr<ThrowOffRetries> retries_;
};

// A new key: a random version-4 UUID in its canonical form, upper case.
Result<std::string> NewStreamingKey();

}  // namespace zc::service::streaming
