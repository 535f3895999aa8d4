// The query service's request metrics.
#include "data/query/rest/rest.h"

namespace zc::data::query::rest {

// Each histogram has the single label "status", so its observers below pass exactly one label
// value; the counter has none. The metrics are held by shared pointers and are handed to the
// registry in the body once all four exist.
Registry::Registry(metrics::Registry& registry)
    : fields_(std::make_shared<metrics::HistogramVec>(
          metrics::Opts{"query_events_fields_requests_duration_sec", "Duration of events fields requests processing"},
          std::vector<std::string>{"status"})),
      heatmap_(std::make_shared<metrics::HistogramVec>(
          metrics::Opts{"query_heatmap_requests_duration_sec", "Duration of heat map requests processing"},
          std::vector<std::string>{"status"})),
      exec_(std::make_shared<metrics::HistogramVec>(
          metrics::Opts{"query_exec_query_duration_sec", "Duration of queries execution requests processing"},
          std::vector<std::string>{"status"})),
      requests_(std::make_shared<metrics::CounterMetric>(
          metrics::Opts{"query_exec_query_requests", "Number of queries execution requests"})) {
  registry.MustRegister(fields_, "register query metrics: ");
  registry.MustRegister(heatmap_, "register query metrics: ");
  registry.MustRegister(exec_, "register query metrics: ");
  registry.MustRegister(requests_, "register query metrics: ");
}

void Registry::RegisterFieldsRequestDuration(const zc::Error& err, std::chrono::nanoseconds d) {
  // A set error counts as "error" and an empty one as "ok", so failed requests form their own
  // series and do not distort the durations of successful ones. The duration goes through
  // metrics::Seconds because the metric's name promises seconds.
  fields_->WithLabelValues({err ? "error" : "ok"}).Observe(metrics::Seconds(d));
}
void Registry::RegisterHeatMapRequestDuration(const zc::Error& err, std::chrono::nanoseconds d) {
  heatmap_->WithLabelValues({err ? "error" : "ok"}).Observe(metrics::Seconds(d));
}
void Registry::RegisterExecQueryRequestDuration(const zc::Error& err, std::chrono::nanoseconds d) {
  exec_->WithLabelValues({err ? "error" : "ok"}).Observe(metrics::Seconds(d));
}
// Counts separately from the duration histogram: calling one does not touch the other, so a caller
// that wants both figures makes both calls.
void Registry::RegisterExecQueryRequest() { (*requests_)->Inc(); }

}  // namespace zc::data::query::rest
