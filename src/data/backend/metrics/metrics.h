// The analytics back end's own counters, in its metrics registry beside the request metrics:
// provisioning messages taken from the queue and their failures (by subject), acknowledgement
// errors, queue connection losses and dashboard views. The names stand as written.
#pragma once

#include <memory>
#include <string_view>

#include "common/metrics/metrics.h"

namespace zc::data::backend::metrics {

class Registry {
 public:
  // Registers the five counters; a name already registered stops the start.
  explicit Registry(zc::metrics::Registry& registry);
  // "backend_roder_events_processed_total"{eventType}
  void RegisterEvent(std::string_view event_type);
  // "backend_roder_events_processing_errors_total"{eventType}
  void RegisterError(std::string_view event_type);
  // "backend_ack_errors_total"
  void RegisterMessageAckError();
  // "backend_roder_queue_connection_losses_total"
  void RegisterQueueConnectionLoss();
  // "backend_dashboard_views_total"
  void RegisterDashboardViews();

 private:
  std::shared_ptr<zc::metrics::CounterVec> events_;
  std::shared_ptr<zc::metrics::CounterVec> errors_;
  std::shared_ptr<zc::metrics::CounterMetric> ack_errors_;
  std::shared_ptr<zc::metrics::CounterMetric> conn_losses_;
  std::shared_ptr<zc::metrics::CounterMetric> views_;
};

}  // namespace zc::data::backend::metrics
