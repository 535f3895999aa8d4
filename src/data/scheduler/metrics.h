// The scheduler's own metrics in the process's registry: the job gauge, which the task scheduler
// moves as it adds and removes jobs, and the queue connection losses. The names stand as written.
#pragma once

#include <memory>

#include "common/metrics/metrics.h"
#include "data/scheduler/delivery.h"

namespace zc::data::scheduler {

class Registry final : public MetricsRegisterer {
 public:
  // Registers both; a name already registered stops the start.
  explicit Registry(zc::metrics::Registry& registry);
  // "scheduler_total_jobs" up and down.
  void RegisterJob() override;
  void RemoveJob() override;
  // "scheduler_queue_connection_losses_total"
  void RegisterQueueConnectionLoss();
  double Jobs() const;

 private:
  std::shared_ptr<zc::metrics::GaugeMetric> jobs_;
  std::shared_ptr<zc::metrics::CounterMetric> queue_conn_losses_;
};

}  // namespace zc::data::scheduler
