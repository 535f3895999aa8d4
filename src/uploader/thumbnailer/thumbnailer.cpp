#include "uploader/thumbnailer/thumbnailer.h"

#include <fmt/format.h>

#include "common/json/codec.h"
#include "common/uuid.h"
#include "uploader/authorizer/sign.h"
#include "uploader/thumbnailer/image.h"
#include "uploader/thumbnailer/video.h"

template <>
struct zc::json::Describe<zc::uploader::thumbnailer::FileForThumbnail> {
  using T = zc::uploader::thumbnailer::FileForThumbnail;
  static constexpr auto fields = zc::Fields(Field("fileId", &T::fileId), Field("failsCount", &T::failsCount));
};
ZC_JSON_INSTANTIATE(zc::uploader::thumbnailer::FileForThumbnail);

namespace zc::uploader::thumbnailer {
namespace {

class DefaultThumbnailer final : public Thumbnailer {
 public:
  DefaultThumbnailer(log::Logger logger, const config::Config& cfg, ThumbnailerParts parts)
      : log_(std::move(logger)),
        width_(cfg.MediaThumbnailWidth),
        height_(cfg.MediaThumbnailHeight),
        max_fails_(cfg.MaxAsyncThumbnailFails),
        local_storage_(cfg.StorageType == "local"),
        parts_(std::move(parts)) {}

  Error CloseThumbnailer() override {
    if (!queue_) return {};
    return queue_->Disconnect();
  }

  Result<std::string> Convert(std::string_view image, std::string_view target_mime,
                              std::optional<int64_t> scale_to) override {
    return thumbnailer::Convert(image, target_mime, scale_to);
  }

  int64_t GetThumbnailHeight() const override { return height_; }
  int64_t GetThumbnailWidth() const override { return width_; }

  Error Thumbnail(model::UContext& ctx, int64_t file_id) override {
    auto start = std::chrono::steady_clock::now();
    auto file = parts_.repository->GetFileMetadataByID(ctx, file_id);
    if (!file) return file.error();
    std::string mime = file->MimeTypeText();
    Result<std::string> thumb = Fail(Error());
    if (mime.starts_with("image/")) {
      auto source = parts_.storage->GetFile(ctx.GetContext(), *file);
      thumb = source ? MakeThumbnail(*source, {width_, height_}) : Fail(source.error());
    } else if (mime.starts_with("video/")) {
      if (!local_storage_) {
        // ffmpeg reads videos from local disk only: the file is kept without a thumbnail.
        ctx.Log().WithField("fileId", file_id).Warn("video stored without a thumbnail: thumbnails of videos need local storage");
        return {};
      }
      std::string_view demuxer = DemuxerFor(mime);
      if (demuxer.empty()) {
        // ffmpeg is never left to guess a format from the content: it could be told to read other files.
        ctx.Log().WithFields({{"fileId", file_id}, {"mimeType", mime}}).Warn("video stored without a thumbnail: no reader for its type");
        return {};
      }
      auto frame = VideoFrame(ctx.GetContext(), ctx.Log(), parts_.storage->GetFilePath(file->KeyText()), demuxer,
                              parts_.frame_time_limit);
      thumb = frame ? MakeThumbnail(*frame, {width_, height_}) : Fail(frame.error());
    } else {
      return {};
    }
    parts_.metrics->GetFileMetrics().RecordThumbnailTime(std::chrono::steady_clock::now() - start, file->TypeText());
    if (!thumb) return thumb.error();
    return Store(ctx, *file, std::move(*thumb));
  }

  Error ThumbnailAsync(model::UContext& ctx, int64_t file_id) override {
    if (!queue_) return NewError("no configured async workers");
    return Publish(ctx, {file_id, 0});
  }

  // Subscribes the workers; from now on messages are handled.
  Error Subscribe(std::unique_ptr<queue::Queue> queue, int64_t workers) {
    queue_ = std::move(queue);
    queue::model::ListenEventParams params;
    params.HandleInNumberThreads = workers;
    return queue_->ListenEventInQueueGroup(Context(), kFileToThumbnailSubject, &params,
                                           [this](const Context& ctx, std::string_view payload) {
                                             Handle(ctx, payload);
                                             return Error();
                                           });
  }

 private:
  Error Store(model::UContext& ctx, const model::File& file, std::string bytes) {
    auto key = authorizer::GenerateFileKey();
    if (!key) return key.error();
    model::Thumbnail t;
    t.Key = *key;
    t.FileID = file.ID;
    t.MimeType = "image/jpeg";
    t.Size = static_cast<int64_t>(bytes.size());
    model::File stored = t.ConvertToFile();
    if (auto err = parts_.storage->WriteFile(ctx.GetContext(), stored, bytes); err) return err;
    if (auto err = parts_.repository->CreateThumbnail(ctx, t); err) {
      (void)parts_.storage->RemoveFile(WithoutCancel(ctx.GetContext()), stored);
      return err;
    }
    return {};
  }

  Error Publish(model::UContext& ctx, const FileForThumbnail& msg) {
    std::string payload = ToJSON(msg);
    ctx.Log().WithField("payload", payload).Debug("publishing event for async thumbnail");
    // The envelope carries no request id.
    return queue_->PublishEventJSON(Context(), kFileToThumbnailSubject, payload);
  }

  void Handle(const Context& qctx, std::string_view payload) {
    model::UContext ctx = model::NewContext(Context(), log_);
    FileForThumbnail msg;
    if (auto err = FromJSON(payload, msg); err) {
      ctx.Log().WithError(err).WithField("eventLost", true).Error("async thumbnail creation failed: unable to decode file id");
      return;
    }
    ctx.Log().WithField("payload", std::string(payload)).Debug("async thumbnail creation in progress");
    Error err = Thumbnail(ctx, msg.fileId);
    if (!err) {
      ctx.Log().Debug("thumbnail successfully created");
      return;
    }
    ctx.Log().WithField("err", err.Message()).Error("async thumbnail creation failed");
    ++msg.failsCount;
    if (msg.failsCount >= max_fails_) {
      ctx.Log()
          .WithFields({{"failsCount", msg.failsCount},
                       {"maxFails", max_fails_},
                       {"fileId", msg.fileId},
                       {"eventLost", true}})
          .Warn("async thumbnail creation failed too many times");
      return;
    }
    if (auto perr = Publish(ctx, msg); perr) {
      ctx.Log().WithError(perr).WithField("eventLost", true).Error("file requeue for thumbnail failed");
      return;
    }
    ctx.Log().Debug("file requeue successful");
  }

  log::Logger log_;
  int64_t width_, height_, max_fails_;
  bool local_storage_;
  ThumbnailerParts parts_;
  // Last: its workers call back into this object, so it goes first.
  std::unique_ptr<queue::Queue> queue_;
};

}  // namespace

std::string ToJSON(const FileForThumbnail& f) { return json::Marshal(f); }
Error FromJSON(std::string_view text, FileForThumbnail& out) { return json::UnmarshalInto(text, out); }

Result<std::unique_ptr<queue::Queue>> OpenQueue(const log::Logger& logger, const config::Config& cfg) {
  queue::NewQueueParams p;
  p.Logger = logger;
  p.ServiceName = cfg.NatsThumbsGroup;
  auto host = NewUUIDv4();
  if (!host) return Fail(host.error());
  p.Hostname = *host;
  p.StanClusterID = cfg.NatsClusterID;
  p.StanURL = cfg.NatsURL;
  p.JetStreamURLs = cfg.NatsJetStreamURLs;
  p.TLSEnable = cfg.QueueEnableTLS;
  p.TLSSkipVerify = cfg.QueueTLSSkipVerify;
  if (!queue::IsJetStreamEnabled(p) && p.StanClusterID.empty()) {
    return Fail(Errorf("failed init queue: {}", Errorf("failed validate params: {}", NewError("stanClusterID is required"))));
  }
  return queue::NewQueueV2(std::move(p));
}

Result<std::shared_ptr<Thumbnailer>> NewThumbnailer(const log::Logger& logger, const config::Config& cfg,
                                                    ThumbnailerParts parts) {
  if (auto err = InitImageLibrary(); err) return Fail(err);
  if (cfg.MediaThumbnailWidth < 0 || cfg.MediaThumbnailHeight < 0) {
    return Fail(NewError(fmt::format("invalid thumbnail box {}x{}", cfg.MediaThumbnailWidth, cfg.MediaThumbnailHeight)));
  }
  auto t = std::make_shared<DefaultThumbnailer>(logger, cfg, std::move(parts));
  if (cfg.NatsThumbsWorkersCount > 0) {
    auto q = OpenQueue(logger, cfg);
    if (!q) return Fail(q.error());
    if (auto err = t->Subscribe(std::move(*q), cfg.NatsThumbsWorkersCount); err) return Fail(err);
  }
  return std::shared_ptr<Thumbnailer>(t);
}

}  // namespace zc::uploader::thumbnailer
