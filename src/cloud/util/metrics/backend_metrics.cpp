#include "cloud/util/metrics/backend_metrics.h"

#include <array>
#include <charconv>
#include <string>

#include "common/metrics/handler.h"
#include "common/queue/health.h"

namespace zc::metrics {
namespace {

template <class T>
std::shared_ptr<T> Add(Registry& reg, std::shared_ptr<T> c, std::string_view what = "") {
  reg.MustRegister(c, what);
  return c;
}

// Status codes as label values without an allocation for the common ones.
std::string_view StatusLabel(int status, std::array<char, 12>& buf) {
  auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), status);
  return {buf.data(), static_cast<size_t>(end - buf.data())};
}

class HTTPMetricsImpl final : public HTTPMetrics {
 public:
  explicit HTTPMetricsImpl(Registry& reg)
      : requestsTotal_(Add(reg, std::make_shared<CounterVec>(Opts{"http_requests_total", "Total requests served by server"},
                                                             std::vector<std::string>{"status"}))),
        requestDurationSeconds_(Add(reg, std::make_shared<HistogramVec>(
                                             Opts{"http_request_duration_seconds", "Duration of serving api calls"},
                                             std::vector<std::string>{"status"}))),
        bytesSentTotal_(Add(reg, std::make_shared<CounterMetric>(Opts{"bytes_sent_total", "Total bytes sent to clients"}))) {}

  void CountRequest(std::string_view, int status) override {
    std::array<char, 12> buf;
    requestsTotal_->WithLabelValues({StatusLabel(status, buf)}).Inc();
  }
  void MeasureBytesSentTotal(int64_t size) override {
    if (size > 0) (*bytesSentTotal_)->Add(static_cast<double>(size));
  }
  void MeasureRequestDuration(std::string_view, int status, std::chrono::nanoseconds d) override {
    std::array<char, 12> buf;
    requestDurationSeconds_->WithLabelValues({StatusLabel(status, buf)}).Observe(Seconds(d));
  }

 private:
  std::shared_ptr<CounterVec> requestsTotal_;
  std::shared_ptr<HistogramVec> requestDurationSeconds_;
  std::shared_ptr<CounterMetric> bytesSentTotal_;
};

class PushMetricsImpl final : public PushMetrics {
 public:
  explicit PushMetricsImpl(Registry& reg)
      : requestTotal_(Add(reg,
                          std::make_shared<CounterVec>(Opts{"push_request_total", "Total push request created"},
                                                       std::vector<std::string>{"os"}),
                          "register push request total")),
        requestErrorTotal_(Add(reg,
                               std::make_shared<CounterVec>(Opts{"push_errors_total", "Total errors push request created"},
                                                            std::vector<std::string>{"os"}),
                               "register errors push request total")) {}

  void CountPushErrors(std::string_view os) override { requestErrorTotal_->WithLabelValues({os}).Inc(); }
  void CountPushSent(std::string_view os) override { requestTotal_->WithLabelValues({os}).Inc(); }

 private:
  std::shared_ptr<CounterVec> requestTotal_;
  std::shared_ptr<CounterVec> requestErrorTotal_;
};

std::string_view OkOrError(const Error& err) { return err ? "error" : "ok"; }

}  // namespace

std::shared_ptr<HTTPMetrics> NewHTTPMetrics(Registry& registry) { return std::make_shared<HTTPMetricsImpl>(registry); }
std::shared_ptr<PushMetrics> NewPushMetrics(Registry& registry) { return std::make_shared<PushMetricsImpl>(registry); }

BackendMetrics::BackendMetrics(Registry& reg)
    : userSessionTotal_(Add(reg, std::make_shared<CounterMetric>(Opts{"user_sessions_total", "Total user sessions created"}))),
      domainsTotal_(Add(reg, std::make_shared<GaugeVec>(Opts{"domains_total", "Total domains count"},
                                                        std::vector<std::string>{"status"}))),
      syncSecurityOKTotal_(Add(reg, std::make_shared<CounterVec>(Opts{"security_sync_total", "Total sync security objects count"},
                                                                 std::vector<std::string>{"type"}))),
      syncSecurityErrorTotal_(Add(reg, std::make_shared<CounterVec>(
                                           Opts{"security_sync_errors_total", "Total sync security errors count"},
                                           std::vector<std::string>{"type"}))),
      queueEventProcessSeconds_(Add(reg, std::make_shared<HistogramVec>(
                                             Opts{"events_process_duration_seconds", "Total time to process event from queue"},
                                             std::vector<std::string>{"channel"}))),
      queueEventsLostTotal_(Add(reg, std::make_shared<CounterVec>(
                                         Opts{"queue_events_publish_lost_total",
                                              "Total events given up for lost after the publish retries"},
                                         std::vector<std::string>{"channel"}))),
      syncSecurityProcessSeconds_(Add(reg, std::make_shared<HistogramVec>(
                                               Opts{"sync_security_duration_seconds", "Total time taken by sync security method"},
                                               std::vector<std::string>{"status"}))),
      syncFacesProcessSeconds_(Add(reg, std::make_shared<HistogramVec>(
                                            Opts{"sync_face_duration_seconds", "Total time for faces synchronization"},
                                            std::vector<std::string>{"status"}))) {}

// The two domain series appear on first use, as in the Prometheus client.
void BackendMetrics::CountDomainCreated() { domainsTotal_->WithLabelValues({"active"}).Inc(); }

void BackendMetrics::CountDomainDeleted() {
  domainsTotal_->WithLabelValues({"deleted"}).Inc();
  domainsTotal_->WithLabelValues({"active"}).Dec();
}

void BackendMetrics::SetInitialDomainCount(int64_t active, int64_t deleted) {
  domainsTotal_->WithLabelValues({"active"}).Add(static_cast<double>(active));
  domainsTotal_->WithLabelValues({"deleted"}).Add(static_cast<double>(deleted));
}

void BackendMetrics::CountSyncSecurity(uint64_t roles, uint64_t userRoles, uint64_t users) {
  syncSecurityOKTotal_->WithLabelValues({"roles"}).Add(static_cast<double>(roles));
  syncSecurityOKTotal_->WithLabelValues({"userRoles"}).Add(static_cast<double>(userRoles));
  syncSecurityOKTotal_->WithLabelValues({"users"}).Add(static_cast<double>(users));
}

void BackendMetrics::CountSyncSecurityError(uint64_t roles, uint64_t userRoles, uint64_t users) {
  syncSecurityErrorTotal_->WithLabelValues({"roles"}).Add(static_cast<double>(roles));
  syncSecurityErrorTotal_->WithLabelValues({"userRoles"}).Add(static_cast<double>(userRoles));
  syncSecurityErrorTotal_->WithLabelValues({"users"}).Add(static_cast<double>(users));
}

void BackendMetrics::CountUserSessionCreated() { (*userSessionTotal_)->Inc(); }

void BackendMetrics::MeasureEventHandlingDuration(std::string_view subject, std::chrono::nanoseconds d) {
  queueEventProcessSeconds_->WithLabelValues({subject}).Observe(Seconds(d));
}

void BackendMetrics::CountLostEvent(std::string_view subject) {
  queueEventsLostTotal_->WithLabelValues({subject}).Inc();
}

void BackendMetrics::MeasureSyncSecurityDuration(const Error& err, std::chrono::nanoseconds d) {
  syncSecurityProcessSeconds_->WithLabelValues({OkOrError(err)}).Observe(Seconds(d));
}

void BackendMetrics::MeasureSyncFaceDuration(const Error& err, std::chrono::nanoseconds d) {
  syncFacesProcessSeconds_->WithLabelValues({OkOrError(err)}).Observe(Seconds(d));
}

BackendRegistry::BackendRegistry(std::shared_ptr<Registry> registry, std::shared_ptr<HTTPMetrics> http,
                                 std::shared_ptr<PushMetrics> push)
    : BackendMetrics(*registry), promRegistry_(std::move(registry)), http_(std::move(http)), push_(std::move(push)) {}

http::Handler BackendRegistry::Handler() const { return metrics::Handler(promRegistry_); }

std::shared_ptr<BackendRegistry> InitBackendMetrics() {
  auto reg = std::make_shared<Registry>();
  reg->MustRegister(NewProcessCollector(), "register process collector");
  reg->MustRegister(std::make_shared<GaugeFunc>(Opts{"queue_connections_down", "Queue connections of the process that are down now"},
                                                [] { return static_cast<double>(zc::queue::ConnectionsDown()); }),
                    "register queue connections gauge");
  auto http = NewHTTPMetrics(*reg);
  auto push = NewPushMetrics(*reg);
  return std::make_shared<BackendRegistry>(reg, std::move(http), std::move(push));
}

}  // namespace zc::metrics
