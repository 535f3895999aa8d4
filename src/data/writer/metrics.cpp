/*
 * Builds the writer's counters, a gauge and a flush-duration histogram, and puts them in the
 * metrics registry it is given. Each metric kept as a member is shared with that registry, so what
 * the Register methods add here is what the registry exposes. The gauge alone is not kept, as its
 * value is computed when it is read.
 */
#include "data/writer/metrics.h"

#include "common/queue/health.h"

namespace zc::data::writer {

Registry::Registry(metrics::Registry& registry)
    : events_total_(std::make_shared<metrics::CounterMetric>(
          metrics::Opts{"writer_events_processed_total", "Total events written to ClickHouse"})),
      error_events_(std::make_shared<metrics::CounterMetric>(
          metrics::Opts{"writer_events_processing_errors_total", "Total errors occurred during events processing"})),
      redelivered_(std::make_shared<metrics::CounterMetric>(metrics::Opts{
          "writer_events_redelivered_total",
          "Total messages delivered again, whose events may already have been written"})),
      queue_conn_losses_(std::make_shared<metrics::CounterMetric>(
          metrics::Opts{"writer_queue_connection_losses_total", "Total connection losses to messages broker"})),
      batch_processing_duration_sec_(std::make_shared<metrics::HistogramVec>(
          metrics::Opts{"writer_batch_flush_duration_seconds", "Duration of events batch flushing to DB"},
          std::vector<std::string>{"status"})) {
  registry.MustRegister(events_total_, "register writer metrics: ");
  registry.MustRegister(error_events_, "register writer metrics: ");
  registry.MustRegister(redelivered_, "register writer metrics: ");
  registry.MustRegister(queue_conn_losses_, "register writer metrics: ");
  // The callback captures nothing and asks the queue library for the current count at each read,
  // so it depends on no state of this object and nothing here has to update it.
  registry.MustRegister(std::make_shared<metrics::GaugeFunc>(
                            metrics::Opts{"writer_queue_connections_down",
                                          "Queue connections of the process that are down now"},
                            [] { return static_cast<double>(zc::queue::ConnectionsDown()); }),
                        "register writer metrics: ");
  registry.MustRegister(batch_processing_duration_sec_, "register writer metrics: ");
}

// A set err files the duration under "error", a nil one under "ok": a flush of 250 ms without an
// error is observed as 0.25 under "ok".
void Registry::RegisterBatchProcessingDuration(const Error& err, std::chrono::nanoseconds d) {
  batch_processing_duration_sec_->WithLabelValues({err ? "error" : "ok"}).Observe(metrics::Seconds(d));
}

void Registry::RegisterError() { (*error_events_)->Inc(); }

void Registry::RegisterEvent() { (*events_total_)->Inc(); }

void Registry::RegisterRedelivered() { (*redelivered_)->Inc(); }

// Registration happens inside the constructor, so the metrics are already in the registry when
// this returns.
std::shared_ptr<Registry> NewPrometheusMetricsRegistry(metrics::Registry& registry) {
  return std::make_shared<Registry>(registry);
}

}  // namespace zc::data::writer
