// The thumbnailer: JPEG previews of stored images and of videos on local disk, made at once
// (whole uploads) or through the queue (files assembled from parts), and conversions of images
// before they are stored.
//
// At most UPLOADER_MEDIA_THUMBNAILS_AT_ONCE thumbnails (of images and of videos) and conversions
// run at once in a process; the others wait their turn as long as their context lasts, and one that
// has to wait on a thread of a pool first gives the thread's place up where the task running
// there tells how (tasks::WorkerPool::BeforeLongWait: a request's chain on the server's pool). An image
// of more than UPLOADER_MEDIA_THUMBNAIL_MAX_PIXELS pixels gets none (image.h tells the other
// bounds of a decoding).
//
// Queued work: the subject "fileToThumbnail" carries {"fileId": <file id>, "failsCount": <n>};
// the workers of every uploader instance share the queue group UPLOADER_NATS_THUMBS_GROUP, so
// each message reaches one of them. A failed attempt publishes the message again with the count
// raised, until UPLOADER_MAX_ASYNC_THUMBNAIL_FAILS attempts have failed; a lost message is logged
// with the field eventLost.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/log.h"
#include "common/queue/queue.h"
#include "uploader/config/config.h"
#include "uploader/metrics/metrics.h"
#include "uploader/model/context.h"
#include "uploader/repository/repository.h"
#include "uploader/storage/storage.h"

namespace zc::uploader::thumbnailer {

// The queue subject of thumbnail work.
inline constexpr std::string_view kFileToThumbnailSubject = "fileToThumbnail";

// The payload of a queued thumbnail request.
struct FileForThumbnail {
  int64_t fileId = 0;
  int64_t failsCount = 0;
};
std::string ToJSON(const FileForThumbnail& f);
Error FromJSON(std::string_view text, FileForThumbnail& out);

class Thumbnailer {
 public:
  virtual ~Thumbnailer() = default;
  // Closes the queue connection (nothing without one).
  virtual Error CloseThumbnailer() = 0;
  virtual Result<std::string> Convert(model::UContext& ctx, std::string_view image, std::string_view target_mime,
                                      std::optional<int64_t> scale_to) = 0;
  virtual int64_t GetThumbnailHeight() const = 0;
  virtual int64_t GetThumbnailWidth() const = 0;
  // Makes the thumbnail of one file now: images and videos (on local disk) get one, other files
  // none (no error).
  virtual Error Thumbnail(model::UContext& ctx, int64_t file_id) = 0;
  // Queues the making of the file's thumbnail. Fails with ErrNoAsyncWorkers() when the uploader
  // has no queue connection.
  virtual Error ThumbnailAsync(model::UContext& ctx, int64_t file_id) = 0;
};

// "no configured async workers": the uploader runs without thumbnail workers
// (UPLOADER_NATS_THUMBS_WORKERS_COUNT of 0), so it has nothing to queue a thumbnail's making on.
const Error& ErrNoAsyncWorkers();

struct ThumbnailerParts {
  std::shared_ptr<storage::Storage> storage;
  std::shared_ptr<repository::Repository> repository;
  std::shared_ptr<metrics::MetricsRegistry> metrics;
  // The longest an ffmpeg run may take.
  std::chrono::milliseconds frame_time_limit = std::chrono::seconds(60);
};

// Builds the thumbnailer; with UPLOADER_NATS_THUMBS_WORKERS_COUNT above 0 it opens the queue
// connection and subscribes that many workers. A pixel limit or a count of thumbnails at once
// below 1 is refused. Errors of the queue connection come back wrapped
// as "failed init queue: %w".
Result<std::shared_ptr<Thumbnailer>> NewThumbnailer(const log::Logger& logger, const config::Config& cfg,
                                                    ThumbnailerParts parts);

// The queue connection of the uploader: JetStream when the first of UPLOADER_NATS_JETSTREAM_URLS
// is not empty, else NATS Streaming, which needs a cluster id ("stanClusterID is required" inside
// "failed validate params: %w" inside "failed init queue: %w"). The host name is a random UUID.
Result<std::unique_ptr<queue::Queue>> OpenQueue(const log::Logger& logger, const config::Config& cfg);

}  // namespace zc::uploader::thumbnailer
