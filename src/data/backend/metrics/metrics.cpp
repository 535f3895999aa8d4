/*
 * Builds five event counters, registers them with the metrics registry it is given, and raises
 * them by one per call. Two are split by an eventType label and three are plain totals. The
 * constructor has to finish before the first count, and the later calls use only the counters kept
 * in the members.
 */
#include "data/backend/metrics/metrics.h"

#include <string>
#include <vector>

namespace zc::data::backend::metrics {

namespace m = zc::metrics;

// The initialisers only build the counters; the body then hands the same shared objects to the
// registry, so later increments act on what was registered.
Registry::Registry(m::Registry& registry)
    : events_(std::make_shared<m::CounterVec>(
          m::Opts{"backend_roder_events_processed_total", "Total events processed by vsaas service"},
          std::vector<std::string>{"eventType"})),
      errors_(std::make_shared<m::CounterVec>(
          m::Opts{"backend_roder_events_processing_errors_total", "Total errors occurred during events processing"},
          std::vector<std::string>{"eventType"})),
      ack_errors_(std::make_shared<m::CounterMetric>(
          m::Opts{"backend_ack_errors_total",
                  "Total errors occurred at acknowledgement to messages from broker during events processing by vsaas "
                  "service"})),
      conn_losses_(std::make_shared<m::CounterMetric>(
          m::Opts{"backend_roder_queue_connection_losses_total", "Total connection losses to messages broker"})),
      views_(std::make_shared<m::CounterMetric>(m::Opts{"backend_dashboard_views_total", "Total dashboard views"})) {
  registry.MustRegister(events_, "register backend metrics: ");
  registry.MustRegister(errors_, "register backend metrics: ");
  registry.MustRegister(ack_errors_, "register backend metrics: ");
  registry.MustRegister(conn_losses_, "register backend metrics: ");
  registry.MustRegister(views_, "register backend metrics: ");
}

// Each distinct t gets its own series: two calls with "a" and one with "b" leave 2 and 1. events_
// and errors_ are independent, so a caller wanting both counts makes both calls.
void Registry::RegisterEvent(std::string_view t) { events_->WithLabelValues({t}).Inc(); }
void Registry::RegisterError(std::string_view t) { errors_->WithLabelValues({t}).Inc(); }
void Registry::RegisterMessageAckError() { (*ack_errors_)->Inc(); }
void Registry::RegisterQueueConnectionLoss() { (*conn_losses_)->Inc(); }
void Registry::RegisterDashboardViews() { (*views_)->Inc(); }

}  // namespace zc::data::backend::metrics
