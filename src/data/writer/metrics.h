// The event writer's metrics, registered in the writer service's own registry.
#pragma once

#include <chrono>
#include <memory>

#include "common/error.h"
#include "common/metrics/metrics.h"

namespace zc::data::writer {

// What the writer counts.
class MetricsRegisterer {
 public:
  virtual ~MetricsRegisterer() = default;
  // One flush that called the store: its duration under status "ok" or "error".
  virtual void RegisterBatchProcessingDuration(const Error& err, std::chrono::nanoseconds d) = 0;
  // One buffered message that could not be decoded.
  virtual void RegisterError() = 0;
  // One message received.
  virtual void RegisterEvent() = 0;
  // One message the queue delivered again (after a stop or crash before its batch was
  // acknowledged, or a failed write): its rows may already be in the table.
  virtual void RegisterRedelivered() {}
};

// "writer_events_processed_total", "writer_events_processing_errors_total",
// "writer_events_redelivered_total", "writer_queue_connection_losses_total" (never counted), the
// gauge "writer_queue_connections_down" (the process's queue connections that are down now) and
// the histogram
// "writer_batch_flush_duration_seconds" by "status".
class Registry final : public MetricsRegisterer {
 public:
  explicit Registry(metrics::Registry& registry);
  void RegisterBatchProcessingDuration(const Error& err, std::chrono::nanoseconds d) override;
  void RegisterError() override;
  void RegisterEvent() override;
  void RegisterRedelivered() override;

 private:
  std::shared_ptr<metrics::CounterMetric> events_total_;
  std::shared_ptr<metrics::CounterMetric> error_events_;
  std::shared_ptr<metrics::CounterMetric> redelivered_;
  std::shared_ptr<metrics::CounterMetric> queue_conn_losses_;
  std::shared_ptr<metrics::HistogramVec> batch_processing_duration_sec_;
};

std::shared_ptr<Registry> NewPrometheusMetricsRegistry(metrics::Registry& registry);

}  // namespace zc::data::writer
