// The uploader's Prometheus metrics, on a registry of its own, served on GET
// /api/v1/uploader/metrics. Every name is listed here; tests pin them.
//
// Recording is safe from any thread; label sets are made on first use.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>

#include "common/http/http.h"
#include "common/metrics/metrics.h"

namespace zc::uploader::metrics {

inline constexpr std::string_view kHTTPRequestsTotal = "http_requests_total";
inline constexpr std::string_view kHTTPRequestDuration = "http_request_duration_seconds";
inline constexpr std::string_view kBytesSentTotal = "bytes_sent_total";
inline constexpr std::string_view kTotalProcessedFileBytes = "total_processed_file_bytes";
inline constexpr std::string_view kTotalProcessedFiles = "total_processed_files";
inline constexpr std::string_view kThumbnailTime = "thumbnail_time";

// Modes of the file metrics.
inline constexpr std::string_view kModeUploaded = "uploaded";
inline constexpr std::string_view kModeUploadedByParts = "uploaded_by_parts";
inline constexpr std::string_view kModeDownloaded = "downloaded";
// The entity type of downloads.
inline constexpr std::string_view kEntityAny = "any";

class HTTPMetrics {
 public:
  explicit HTTPMetrics(zc::metrics::Registry& registry);
  void CountRequest(int status);
  void MeasureRequestDuration(std::string_view method, int status, std::chrono::nanoseconds d);
  void MeasureBytesSentTotal(int64_t n);

 private:
  std::shared_ptr<zc::metrics::CounterVec> requests_;
  std::shared_ptr<zc::metrics::HistogramVec> duration_;
  std::shared_ptr<zc::metrics::CounterMetric> bytes_sent_;
};

class FileMetrics {
 public:
  explicit FileMetrics(zc::metrics::Registry& registry);
  void CountFile(std::string_view mode, std::string_view entity_type);
  // Adds size when it is above 0.
  void MeasureTotalProcessedFilesBytes(std::string_view mode, int64_t size, std::string_view entity_type);
  void RecordThumbnailTime(std::chrono::nanoseconds d, std::string_view label);

 private:
  std::shared_ptr<zc::metrics::CounterVec> bytes_;
  std::shared_ptr<zc::metrics::CounterVec> files_;
  std::shared_ptr<zc::metrics::HistogramVec> thumbnail_time_;
};

class MetricsRegistry {
 public:
  virtual ~MetricsRegistry() = default;
  virtual HTTPMetrics& GetHTTPMetrics() = 0;
  virtual FileMetrics& GetFileMetrics() = 0;
  // Writes this registry's exposition (gzipped when the scraper takes it).
  virtual http::Handler MetricsHandler() const = 0;
};

// A registry with the process collector and both metric sets.
std::shared_ptr<MetricsRegistry> InitUploaderMetrics();

}  // namespace zc::uploader::metrics
