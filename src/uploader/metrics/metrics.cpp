/*
 * Builds the upload service's Prometheus metrics and the registry that exposes them.
 * InitUploaderMetrics creates one PrometheusMetricsRegistry, whose constructor makes a Registry
 * and passes it to HTTPMetrics and FileMetrics; each registers its metrics there and keeps shared
 * pointers to them. Recording therefore goes straight to a metric object, while the handler, built
 * on the same registry, exposes what was recorded.
 */
#include "uploader/metrics/metrics.h"

#include <string>

#include "common/metrics/handler.h"
#include "common/queue/health.h"

namespace zc::uploader::metrics {
namespace {

using zc::metrics::CounterMetric;
using zc::metrics::CounterVec;
using zc::metrics::HistogramVec;
using zc::metrics::Registry;

// Registers the new metric before handing it back, so the caller and the registry work on the same
// object and what the caller records is what gets exposed.
template <class M, class... A>
std::shared_ptr<M> Make(Registry& r, A&&... args) {
  auto m = std::make_shared<M>(std::forward<A>(args)...);
  r.MustRegister(m);
  return m;
}

class PrometheusMetricsRegistry final : public MetricsRegistry {
 public:
  PrometheusMetricsRegistry()
      : registry_(MakeRegistry()), http_(*registry_), files_(*registry_), handler_(zc::metrics::Handler(registry_)) {}
  HTTPMetrics& GetHTTPMetrics() override { return http_; }
  FileMetrics& GetFileMetrics() override { return files_; }
  http::Handler MetricsHandler() const override { return handler_; }

 private:
  static std::shared_ptr<Registry> MakeRegistry() {
    auto r = std::make_shared<Registry>();
    r->MustRegister(zc::metrics::NewProcessCollector());
    // The gauge is given a function instead of a stored number, so no code has to update it when a
    // connection drops or returns. The lambda captures nothing and so depends on no object's
    // lifetime.
    r->MustRegister(std::make_shared<zc::metrics::GaugeFunc>(
        zc::metrics::Opts{"queue_connections_down", "Queue connections of the process that are down now"},
        [] { return static_cast<double>(zc::queue::ConnectionsDown()); }));
    return r;
  }

  // Must stay the first member: members are initialised in declaration order, and the three below
  // are built from this pointer.
  std::shared_ptr<Registry> registry_;
  HTTPMetrics http_;
  FileMetrics files_;
  http::Handler handler_;
};

}  // namespace

HTTPMetrics::HTTPMetrics(Registry& r)
    : requests_(Make<CounterVec>(r, zc::metrics::Opts{std::string(kHTTPRequestsTotal), "Total requests served by uploader"},
                                 std::vector<std::string>{"status"})),
      duration_(Make<HistogramVec>(r, zc::metrics::Opts{std::string(kHTTPRequestDuration), "Duration of serving api calls"},
                                   std::vector<std::string>{"status"})),
      bytes_sent_(Make<CounterMetric>(r, zc::metrics::Opts{std::string(kBytesSentTotal), "Total bytes sent to clients"})) {}

void HTTPMetrics::CountRequest(int status) { requests_->WithLabelValues({std::to_string(status)}).Inc(); }

// The method is accepted but not recorded: a GET and a POST that both end in 200 fall into the
// same histogram, status="200".
void HTTPMetrics::MeasureRequestDuration(std::string_view, int status, std::chrono::nanoseconds d) {
  duration_->WithLabelValues({std::to_string(status)}).Observe(zc::metrics::Seconds(d));
}

// A Prometheus counter may only grow, so zero and negative counts are dropped.
void HTTPMetrics::MeasureBytesSentTotal(int64_t n) {
  if (n > 0) (*bytes_sent_)->Add(static_cast<double>(n));
}

// Label values are matched to these names by position, so the recording methods must pass the mode
// first and the entity type second.
FileMetrics::FileMetrics(Registry& r)
    : bytes_(Make<CounterVec>(r,
                              zc::metrics::Opts{std::string(kTotalProcessedFileBytes),
                                                "Total processed file bytes uploaded/downloaded by uploader"},
                              std::vector<std::string>{"mode", "entityType"})),
      files_(Make<CounterVec>(r,
                              zc::metrics::Opts{std::string(kTotalProcessedFiles),
                                                "Total processed files uploaded/downloaded by uploader"},
                              std::vector<std::string>{"mode", "entityType"})),
      thumbnail_time_(Make<HistogramVec>(r, zc::metrics::Opts{std::string(kThumbnailTime), "Thumbnail time"},
                                         std::vector<std::string>{"mimetype"})) {}

// Counts the file whatever its size: an empty file adds 1 here and nothing to the byte counter.
void FileMetrics::CountFile(std::string_view mode, std::string_view entity_type) {
  files_->WithLabelValues({mode, entity_type}).Inc();
}

void FileMetrics::MeasureTotalProcessedFilesBytes(std::string_view mode, int64_t size, std::string_view entity_type) {
  if (size > 0) bytes_->WithLabelValues({mode, entity_type}).Add(static_cast<double>(size));
}

// The label becomes the "mimetype" value. The metric's name carries no unit; the value is in
// seconds, so 250 ms is observed as 0.25.
void FileMetrics::RecordThumbnailTime(std::chrono::nanoseconds d, std::string_view label) {
  thumbnail_time_->WithLabelValues({label}).Observe(zc::metrics::Seconds(d));
}

std::shared_ptr<MetricsRegistry> InitUploaderMetrics() { return std::make_shared<PrometheusMetricsRegistry>(); }

}  // namespace zc::uploader::metrics
