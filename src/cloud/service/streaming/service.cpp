#include "cloud/service/streaming/service.h"

#include <algorithm>
#include <cctype>
#include <utility>

#include <boost/url/parse.hpp>

#include "cloud/errors/apperror.h"
#include "cloud/errors/entity.h"
#include "cloud/errors/store.h"
#include "cloud/model/globalroles/catalogue.h"
#include "cloud/services/globalperms/service.h"
#include "cloud/store/postgres/store.h"
#include "cloud/util/errorsutil/errorsutil.h"
#include "cloud/util/errorsutil/httperror/httperror.h"
#include "common/http/http.h"
#include "common/http/texts.h"
#include "common/json/codec.h"
#include "common/utf8.h"
#include "common/uuid.h"

ZC_JSON_INSTANTIATE(zc::model::streaming::Auth);

namespace zc::service::streaming {

namespace {

namespace ms = zc::model::streaming;
using errorsutil::WrapErr;
constexpr std::string_view kManageStreaming = model::globalroles::perm::kManageStreaming;
// The most characters of a key's name (streaming_info.name).
constexpr size_t kMostNameCharacters = 100;

// The error of a publisher of a kind the media server has no kick for: asking again changes
// nothing.
const Error& ErrNoKickForSource() {
  static const Error& err = *new Error(NewError("the media server has no kick for the stream source"));
  return err;
}

Error KeyNotFound() { return apperror::NewNotFoundError("error.streaming.key.not.found", "streaming key not found"); }

// The host of the base path as a URL parser gives it, without its port: the port is the web
// address's, and each link names its protocol's own; empty for an empty base path or one without
// a scheme or authority.
Result<std::string> BaseHost(const std::string& basePath) {
  if (basePath.empty()) return std::string();
  auto u = boost::urls::parse_uri_reference(basePath);
  if (!u) return Fail(WrapErr("failed parse base path", NewError(u.error().message())));
  if (!u->has_scheme() || !u->has_authority()) return std::string();
  return std::string(u->encoded_host());
}

}  // namespace

Result<std::string> NewStreamingKey() {
  auto id = NewUUIDv4();
  if (!id) return Fail(id.error());
  std::string key = std::move(*id);
  std::transform(key.begin(), key.end(), key.begin(), [](unsigned char c) { return std::toupper(c); });
  return http::QueryEscape(key);  // leaves the digits, letters and hyphens as they are
}

Service::Service(Params& p, ms::ConnInfo conn)
    : perms_(std::move(p.GlobalPerms)),
      server_client_(NewMediaServerHttpClient(p.Settings.ServerAddress, p.MediaServer)),
      store_(std::move(p.Store)),
      conn_info_(std::move(conn)),
      retries_(std::make_unique<ThrowOffRetries>(
          std::move(p.ThrowOffRetries),
          [this](const Context& ctx, const std::string& path) { return throwOffPublisher(ctx, path); },
          ErrNoKickForSource(), std::move(p.Log))) {}

Result<std::shared_ptr<Service>> Service::New(Params p) {
  if (!p.Store || !p.GlobalPerms) return Fail(NewError("streaming service needs a store and the permission checks"));
  auto host = BaseHost(p.BasePath);
  if (!host) return Fail(host.error());
  const auto& s = p.Settings;
  ms::ConnInfo conn{.Host = std::move(*host),
                    .KeyPrefix = s.KeyPrefix.empty() ? std::string() : s.KeyPrefix + "/",
                    .RTMPPort = s.RTMPPort,
                    .RTMPSPort = s.RTMPSPort,
                    .RTSPPort = s.RTSPPort,
                    .RTSPSPort = s.RTSPSPort,
                    .RTMPSecure = s.RTMPSecure,
                    .RTSPSecure = s.RTSPSecure};
  return std::shared_ptr<Service>(new Service(p, std::move(conn)));
}

Result<ms::Info> Service::ownKey(model::DBContext& ctx, const model::User& user, const std::string& key) {
  auto info = store_->GetStreamingInfo(ctx, user.ID, key);
  if (info) return info;
  if (zc::Is(info.error(), store::ErrEntryNotFound())) return Fail(KeyNotFound());
  return Fail(WrapErr("failed to get streaming key info", info.error()));
}

Error Service::Authentication(model::DBContext& ctx, const ms::Auth& auth) {
  const std::string key = conn_info_.KeyFromPath(auth.Path);
  // A path that no stored text can be (a NUL byte, bytes that are no UTF-8) names no key.
  if (http::CheckText("path", key)) return KeyNotFound();
  // The key stands for its owner's account: one that can no longer sign in (deleted, or
  // blocked) publishes under none of its keys, which admit again should the account come back.
  auto info = store_->GetAdmissibleStreamingInfoByKey(ctx, key);
  if (info) return Error();
  if (zc::Is(info.error(), store::ErrEntryNotFound())) return KeyNotFound();
  return WrapErr("failed to get streaming key info by key", info.error());
}

Error Service::ChangeStreamingName(model::DBContext& ctx, const model::User& user, const std::string& key,
                                   const std::string& name) {
  if (Error err = perms_->CheckPerm(ctx, user, kManageStreaming)) return err;
  auto info = ownKey(ctx, user, key);
  if (!info) return info.error();
  // The column holds so many characters; a longer name is the caller's to shorten.
  if (utf8::Characters(name) > kMostNameCharacters) {
    return apperror::NewValidationError("error.bad.request",
                                        fmt::format("the name is longer than {} characters", kMostNameCharacters));
  }
  return WrapErr("failed to update streaming key", store_->ChangeStreamingName(ctx, info->Key, name));
}

Result<ms::Info> Service::CreateStreamingInfo(model::DBContext& ctx, const model::User& user) {
  if (Error err = perms_->CheckPerm(ctx, user, kManageStreaming)) return Fail(err);
  auto key = NewStreamingKey();
  if (!key) return Fail(WrapErr("failed to create streaming key", key.error()));
  ms::Info info{.Key = std::move(*key), .UserID = user.ID, .CreateTime = store_->ProcessNow()};
  if (Error err = store_->InsertStreamingInfo(ctx, info)) return Fail(WrapErr("failed to create streaming key", err));
  info.GenerateStreamingLinks(conn_info_);
  return info;
}

Error Service::DeleteStreamingInfo(model::DBContext& ctx, const model::User& user, const std::string& key) {
  if (Error err = perms_->CheckPerm(ctx, user, kManageStreaming)) return err;
  auto info = ownKey(ctx, user, key);
  if (!info) return info.error();
  if (Error err = store_->DeleteStreamingInfo(ctx, info->Key)) return WrapErr("failed to delete streaming key", err);
  // The key is deleted, and the media server admits nobody on it any more, whatever it answers
  // about the publisher already on its path.
  deleteStreamIfExist(ctx, *info);
  return Error();
}

void Service::deleteStreamIfExist(model::DBContext& ctx, const ms::Info& key) {
  // The media server admits a publisher on the key behind the prefix and on the bare key alike
  // (Authentication), so both paths are asked.
  std::vector<std::string> paths{conn_info_.PathByKey(key.Key)};
  if (!conn_info_.KeyPrefix.empty()) paths.push_back(key.Key);
  for (const auto& path : paths) {
    Error err = throwOffPublisher(ctx.GetContext(), path);
    if (!err) continue;
    if (Is(err, ErrNoKickForSource())) {
      // No kick can throw it off: it stays until it leaves, and is admitted on the key no more.
      ctx.Log().WithField("streaming key id", key.ID).WithError(err).Warn(
          "the publisher of a deleted streaming key is of a kind the media server cannot throw off");
      continue;
    }
    // The key is deleted and the media server admits nobody on it any more; only a publisher
    // already on the path may be left, and the media server is asked again about it later.
    const bool again = retries_->Add(path, key.ID);
    ctx.Log().WithField("streaming key id", key.ID).WithError(err).Warn(
        again ? "failed to throw the publisher of a deleted streaming key off the media server; trying again later"
              : "failed to throw the publisher of a deleted streaming key off the media server");
  }
}

Error Service::throwOffPublisher(const Context& ctx, const std::string& path) {
  auto stream = server_client_->GetStreamInfo(ctx, path);
  if (!stream) return zc::Is(stream.error(), model::ErrEntityNotFound()) ? Error() : stream.error();
  if (!stream->Source) return Error();  // a path nobody publishes on (readers waiting): nothing to throw off
  Error err;
  if (stream->IsRTMPType() || stream->IsRTMPSType()) {
    // One kick of the RTMP connection for both kinds: the media server's RTMP side serves both.
    err = server_client_->DeleteRtmpStream(ctx, stream->Source->ID);
  } else if (HasOwnKick(stream->Source->Type)) {
    err = server_client_->KickPublisher(ctx, *stream->Source);
  } else {
    // A source the media server pulls or makes itself, or a kind this back end does not know.
    return WrapWithText(fmt::format("wrong conn type for stream source: {}", stream->Source->Type), {ErrNoKickForSource()});
  }
  if (zc::Is(err, model::ErrEntityNotFound())) return Error();  // already gone
  return err;
}

Result<ms::StreamInfo> Service::GetStreamInfo(model::DBContext& ctx, const model::User& user, const std::string& key) {
  if (Error err = perms_->CheckPerm(ctx, user, kManageStreaming)) return Fail(err);
  auto info = ownKey(ctx, user, key);
  if (!info) return Fail(info.error());
  auto stream = server_client_->GetStreamInfo(ctx.GetContext(), conn_info_.PathByKey(info->Key));
  if (stream) return stream;
  if (zc::Is(stream.error(), model::ErrEntityNotFound())) {
    return Fail(apperror::NewNotFoundError("error.streaming.not.available", "streaming not available"));
  }
  Error err = WrapErr("failed to get stream info from mediaserver", stream.error());
  if (zc::Is(stream.error(), ErrBadMediaServerAnswer())) {
    // The media server misbehaves: its fault, told apart from the back end's own (500) and from a
    // media server that is away (503).
    Error answer(std::make_shared<httperror::HTTPError>(
        http::StatusBadGateway, "the media server gave an answer that cannot be used", "error.streaming.mediaserver.bad.answer"));
    return Fail(WrapWithText(err.Message(), {err, answer}));
  }
  return Fail(err);
}

Result<std::vector<ms::Info>> Service::ListStreamingInfo(model::DBContext& ctx, const model::User& user) {
  if (Error err = perms_->CheckPerm(ctx, user, kManageStreaming)) return Fail(err);
  auto keys = store_->ListStreamingInfo(ctx, user.ID);
  if (!keys) return Fail(WrapErr("failed to get all streaming keys of user", keys.error()));
  for (auto& k : *keys) k.GenerateStreamingLinks(conn_info_);
  return keys;
}

}  // namespace zc::service::streaming
