#include "uploader/thumbnailer/thumbnailer.h"

#include <condition_variable>
#include <fstream>
#include <tuple>
#include <mutex>

#include <fmt/format.h>

#include "common/files.h"
#include "common/json/codec.h"
#include "common/pg/errors.h"
#include "common/tasks/worker_pool.h"
#include "common/unavailable.h"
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

// Whether the stored file at path begins as a Windows executable; a file that cannot be read is
// left to ffmpeg, which reports it.
bool StartsAsExecutable(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  char head[2] = {};
  if (!in.read(head, sizeof head)) return false;
  return IsExecutable(std::string_view(head, sizeof head));
}

// A count of places: image work takes one for as long as it runs.
class Gate {
 public:
  explicit Gate(int64_t places) : free_(places) {}

  // Waits for a place, as long as ctx lasts. A request's handler that has to wait gives its
  // thread's place in the server's pool up first, so that the pool serves other requests
  // meanwhile (tasks::WorkerPool::BeforeLongWait).
  Error Enter(const Context& ctx) {
    std::unique_lock lock(mu_);
    if (free_ == 0) {
      lock.unlock();
      tasks::WorkerPool::BeforeLongWait();
      lock.lock();
    }
    while (free_ == 0) {
      if (auto err = ctx.Err(); err) return err;
      cv_.wait_for(lock, std::chrono::milliseconds(50));
    }
    --free_;
    return {};
  }
  void Leave() {
    {
      std::lock_guard lock(mu_);
      ++free_;
    }
    cv_.notify_one();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int64_t free_;
};

// A stored file as an image source: read from its store where the decoder asks.
class StoredImage final : public ImageSource {
 public:
  StoredImage(storage::Storage& store, const Context& ctx, const model::File& file)
      : store_(store), ctx_(ctx), file_(file) {}
  int64_t Size() const override { return file_.SizeValue(); }
  Result<std::unique_ptr<io::Reader>> OpenAt(int64_t offset) override {
    return store_.GetFileStreamAt(ctx_, file_, offset);
  }

 private:
  storage::Storage& store_;
  Context ctx_;
  const model::File& file_;
};

class DefaultThumbnailer final : public Thumbnailer {
 public:
  DefaultThumbnailer(log::Logger logger, const config::Config& cfg, ThumbnailerParts parts)
      : log_(std::move(logger)),
        width_(cfg.MediaThumbnailWidth),
        height_(cfg.MediaThumbnailHeight),
        max_fails_(cfg.MaxAsyncThumbnailFails),
        local_storage_(cfg.StorageType == "local"),
        limits_{.max_pixels = cfg.MediaThumbnailMaxPixels},
        gate_(cfg.MediaThumbnailsAtOnce),
        parts_(std::move(parts)) {
    std::tie(workers_, stop_workers_) = WithCancel(Context());
  }

  Error CloseThumbnailer() override {
    if (!queue_) return {};
    // Work in progress stops (and is queued again), and no handler runs once listening stopped.
    stop_workers_();
    queue_->StopListening();
    return queue_->Disconnect();
  }

  Result<std::string> Convert(model::UContext& ctx, std::string_view image, std::string_view target_mime,
                              std::optional<int64_t> scale_to) override {
    if (auto err = gate_.Enter(ctx.GetContext()); err) return Fail(err);
    auto out = thumbnailer::Convert(ctx.GetContext(), image, target_mime, scale_to, limits_);
    gate_.Leave();
    return out;
  }

  int64_t GetThumbnailHeight() const override { return height_; }
  int64_t GetThumbnailWidth() const override { return width_; }

  Error Thumbnail(model::UContext& ctx, int64_t file_id) override {
    auto start = std::chrono::steady_clock::now();
    auto file = parts_.repository->GetFileMetadataByID(ctx, file_id);
    if (!file) return file.error();
    std::string mime = file->MimeTypeText();
    std::string_view demuxer;
    if (mime.starts_with("video/")) {
      if (!local_storage_) {
        // ffmpeg reads videos from local disk only: the file is kept without a thumbnail.
        ctx.Log().WithField("fileId", file_id).Warn("video stored without a thumbnail: thumbnails of videos need local storage");
        return {};
      }
      demuxer = DemuxerFor(mime);
      if (demuxer.empty()) {
        // ffmpeg is never left to guess a format from the content: it could be told to read other files.
        ctx.Log().WithFields({{"fileId", file_id}, {"mimeType", mime}}).Warn("video stored without a thumbnail: no reader for its type");
        return {};
      }
      if (StartsAsExecutable(parts_.storage->GetFilePath(file->KeyText()))) {
        ctx.Log().WithFields({{"fileId", file_id}, {"mimeType", mime}}).Warn("video stored without a thumbnail: it is a self-playing executable");
        return {};
      }
    } else if (!mime.starts_with("image/")) {
      return {};
    }
    if (auto err = gate_.Enter(ctx.GetContext()); err) return err;
    Result<std::string> thumb = Fail(Error());
    if (demuxer.empty()) {
      StoredImage source(*parts_.storage, ctx.GetContext(), *file);
      thumb = MakeThumbnail(ctx.GetContext(), source, {width_, height_}, limits_);
    } else {
      auto frame = VideoFrame(ctx.GetContext(), ctx.Log(), parts_.storage->GetFilePath(file->KeyText()), demuxer,
                              parts_.frame_time_limit);
      if (frame) {
        MemorySource source(*frame);
        thumb = MakeThumbnail(ctx.GetContext(), source, {width_, height_}, limits_);
      } else {
        thumb = Fail(frame.error());
      }
    }
    gate_.Leave();
    parts_.metrics->GetFileMetrics().RecordThumbnailTime(std::chrono::steady_clock::now() - start, file->TypeText());
    if (!thumb && IsNoFrameAtOneSecond(thumb.error())) {
      // A clip shorter than a second is a video like any other; it has no frame to show at 1 s.
      ctx.Log().WithFields({{"fileId", file_id}, {"mimeType", mime}}).Warn("video stored without a thumbnail: it is shorter than a second");
      return {};
    }
    if (!thumb && IsNoVideoStream(thumb.error())) {
      ctx.Log().WithFields({{"fileId", file_id}, {"mimeType", mime}}).Warn("video stored without a thumbnail: it holds sound alone");
      return {};
    }
    if (!thumb) return thumb.error();
    return Store(ctx, *file, std::move(*thumb));
  }

  Error ThumbnailAsync(model::UContext& ctx, int64_t file_id) override {
    if (!queue_) return ErrNoAsyncWorkers();
    return Publish(ctx, {file_id, 0}, false);
  }

  // Subscribes the workers; from now on messages are handled.
  Error Subscribe(std::unique_ptr<queue::Queue> queue, int64_t workers) {
    queue_ = std::move(queue);
    queue::model::ListenEventParams params;
    params.HandleInNumberThreads = workers;
    return queue_->ListenEventInQueueGroup(Context(), kFileToThumbnailSubject, &params,
                                           [this](const Context& ctx, std::string_view payload) {
                                             return Handle(ctx, payload);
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
      model::UndoContext undo(ctx);
      (void)parts_.storage->RemoveFile(undo.GetContext(), stored);
      return err;
    }
    return {};
  }

  // The first queuing of a file is part of its upload, which fails with it (and is undone). A
  // queuing again comes from a message that is settled once its handler returns, and is then the
  // only record of the work left: one the queue's server cannot take now (it is away, its store
  // is full) is kept and sent once it can (queue::Publisher::PublishEventKept).
  Error Publish(model::UContext& ctx, const FileForThumbnail& msg, bool again) {
    std::string payload = ToJSON(msg);
    ctx.Log().WithField("payload", payload).Debug("publishing event for async thumbnail");
    // The envelope carries no request id.
    if (again) return queue_->PublishEventKept(Context(), kFileToThumbnailSubject, payload);
    return queue_->PublishEventJSON(Context(), kFileToThumbnailSubject, payload);
  }

  // Settles one message. Only a failure of the database itself goes back to the queue, which
  // delivers the message again later; every other outcome is settled here.
  Error Handle(const Context&, std::string_view payload) {
    model::UContext ctx = model::NewContext(workers_, log_);
    FileForThumbnail msg;
    if (auto err = FromJSON(payload, msg); err) {
      ctx.Log().WithError(err).WithField("eventLost", true).Error("async thumbnail creation failed: unable to decode file id");
      return {};
    }
    ctx.Log().WithField("payload", std::string(payload)).Debug("async thumbnail creation in progress");
    Error err = Thumbnail(ctx, msg.fileId);
    if (!err) {
      ctx.Log().Debug("thumbnail successfully created");
      return {};
    }
    if (workers_.Err()) {
      // Stopped by the shutdown, not failed: another worker (or this one, after a start) takes it.
      ctx.Log().WithField("err", err.Message()).Info("async thumbnail creation stopped by shutdown");
      if (auto perr = Publish(ctx, msg, true); perr) {
        ctx.Log().WithError(perr).WithField("eventLost", true).Error("file requeue for thumbnail failed");
      }
      return {};
    }
    if (Is(err, ErrUnavailable()) || pg::IsConnectionFailure(err) || Is(err, files::ErrNoSpace())) {
      // The database or the object store could not be reached, the database's session went away
      // (a restart, a crash), a read of the store was lost, or the local disk is full: that says
      // nothing of the file, and the attempts at once would all fail the same way within a moment
      // and drop the work. The queue delivers the message again after a pause instead, with its
      // count unchanged.
      const bool database = pg::IsConnectionFailure(err) || pg::IsUnreachable(err);
      ctx.Log()
          .WithField("err", err.Message())
          .Warn(database ? "async thumbnail creation waits for the database" : "async thumbnail creation waits for the storage");
      return err;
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
      return {};
    }
    if (auto perr = Publish(ctx, msg, true); perr) {
      ctx.Log().WithError(perr).WithField("eventLost", true).Error("file requeue for thumbnail failed");
      return {};
    }
    ctx.Log().Debug("file requeue successful");
    return {};
  }

  log::Logger log_;
  int64_t width_, height_, max_fails_;
  bool local_storage_;
  ImageLimits limits_;
  Gate gate_;
  ThumbnailerParts parts_;
  // The context of queued work; it ends when the thumbnailer is closed.
  Context workers_;
  CancelFunc stop_workers_;
  // Last: its workers call back into this object, so it goes first.
  std::unique_ptr<queue::Queue> queue_;
};

}  // namespace

std::string ToJSON(const FileForThumbnail& f) { return json::Marshal(f); }
Error FromJSON(std::string_view text, FileForThumbnail& out) { return json::UnmarshalInto(text, out); }

const Error& ErrNoAsyncWorkers() {
  static const Error& err = *new Error(NewError("no configured async workers"));
  return err;
}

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
  p.SpoolDir = cfg.NatsSpoolDir;
  if (!queue::IsJetStreamEnabled(p) && p.StanClusterID.empty()) {
    return Fail(Errorf("failed init queue: {}", Errorf("failed validate params: {}", NewError("stanClusterID is required"))));
  }
  return queue::NewQueueV2(std::move(p));
}

Result<std::shared_ptr<Thumbnailer>> NewThumbnailer(const log::Logger& logger, const config::Config& cfg,
                                                    ThumbnailerParts parts) {
  if (auto err = InitImageLibrary(); err) return Fail(err);
  if (cfg.MediaThumbnailMaxPixels < 1) {
    return Fail(NewError(fmt::format("UPLOADER_MEDIA_THUMBNAIL_MAX_PIXELS must be at least 1, not {}", cfg.MediaThumbnailMaxPixels)));
  }
  if (cfg.MediaThumbnailsAtOnce < 1) {
    return Fail(NewError(fmt::format("UPLOADER_MEDIA_THUMBNAILS_AT_ONCE must be at least 1, not {}", cfg.MediaThumbnailsAtOnce)));
  }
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
