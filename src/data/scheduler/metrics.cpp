/*
 * Creates one gauge and one counter, hands both to the registry it is given and keeps shared
 * pointers to them, through which the later calls move the values.
 */
#include "data/scheduler/metrics.h"

namespace zc::data::scheduler {

namespace m = zc::metrics;

Registry::Registry(m::Registry& registry)
    : jobs_(std::make_shared<m::GaugeMetric>(m::Opts{"scheduler_total_jobs", "Total jobs at scheduler"})),
      queue_conn_losses_(std::make_shared<m::CounterMetric>(
          m::Opts{"scheduler_queue_connection_losses_total", "Total connection losses to messages broker"})) {
  registry.MustRegister(jobs_, "register scheduler metrics: ");
  registry.MustRegister(queue_conn_losses_, "register scheduler metrics: ");
}

void Registry::RegisterJob() { (*jobs_)->Inc(); }
void Registry::RemoveJob() { (*jobs_)->Dec(); }
void Registry::RegisterQueueConnectionLoss() { (*queue_conn_losses_)->Inc(); }
// Reads the live gauge: from zero, two RegisterJob calls and one RemoveJob give 1.
double Registry::Jobs() const { return jobs_->Get().Value(); }

}  // namespace zc::data::scheduler
