// The back end's Prometheus metrics: its own counters and histograms, the HTTP metrics that the
// tunnel server also uses, and the push metrics, gathered in one registry per process part
// (the back end and the job runner each build their own).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>

#include "common/error.h"
#include "common/http/http.h"
#include "common/metrics/metrics.h"
#include "common/queue/queue.h"

namespace zc::metrics {

// Requests served: "http_requests_total" and "http_request_duration_seconds" by status code,
// "bytes_sent_total". The method arguments are accepted and not recorded.
class HTTPMetrics {
 public:
  virtual ~HTTPMetrics() = default;
  virtual void CountRequest(std::string_view method, int status) = 0;
  // Adds only a size above zero (-1 stands for a response that wrote nothing).
  virtual void MeasureBytesSentTotal(int64_t size) = 0;
  virtual void MeasureRequestDuration(std::string_view method, int status, std::chrono::nanoseconds d) = 0;
};

// Push requests by push service ("fcm", "apns").
class PushMetrics {
 public:
  virtual ~PushMetrics() = default;
  virtual void CountPushErrors(std::string_view os) = 0;
  virtual void CountPushSent(std::string_view os) = 0;
};

// Registers the three HTTP metrics in the registry; a clash ends the process.
std::shared_ptr<HTTPMetrics> NewHTTPMetrics(Registry& registry);
// Registers "push_request_total" and "push_errors_total"; a clash ends the process.
std::shared_ptr<PushMetrics> NewPushMetrics(Registry& registry);

class BackendMetrics {
 public:
  // Registers the eight metrics in the registry; a clash ends the process.
  explicit BackendMetrics(Registry& registry);

  void CountDomainCreated();
  // "deleted" up by one, then "active" down by one.
  void CountDomainDeleted();
  // Adds the counts to the "active" and "deleted" series (once, at start, on zero series).
  void SetInitialDomainCount(int64_t active, int64_t deleted);
  // Adds each count under type "roles", "userRoles" and "users"; zero counts still make series.
  void CountSyncSecurity(uint64_t roles, uint64_t userRoles, uint64_t users);
  void CountSyncSecurityError(uint64_t roles, uint64_t userRoles, uint64_t users);
  void CountUserSessionCreated();
  // The queue's handler duration, under channel = subject.
  void MeasureEventHandlingDuration(std::string_view subject, std::chrono::nanoseconds d);
  // One published event given up for lost by the queue after its retries, under channel = subject.
  void CountLostEvent(std::string_view subject);
  // Status "ok" for a nil error, else "error".
  void MeasureSyncSecurityDuration(const Error& err, std::chrono::nanoseconds d);
  void MeasureSyncFaceDuration(const Error& err, std::chrono::nanoseconds d);

 private:
  std::shared_ptr<CounterMetric> userSessionTotal_;
  std::shared_ptr<GaugeVec> domainsTotal_;
  std::shared_ptr<CounterVec> syncSecurityOKTotal_;
  std::shared_ptr<CounterVec> syncSecurityErrorTotal_;
  std::shared_ptr<HistogramVec> queueEventProcessSeconds_;
  std::shared_ptr<CounterVec> queueEventsLostTotal_;
  std::shared_ptr<HistogramVec> syncSecurityProcessSeconds_;
  std::shared_ptr<HistogramVec> syncFacesProcessSeconds_;
};

// One registry with the HTTP, push and back-end metrics and the process figures; its operations
// are those of the three parts. It is also the queue's sink of handler durations.
class BackendRegistry : public HTTPMetrics, public PushMetrics, public BackendMetrics, public queue::QueueMetrics {
 public:
  BackendRegistry(std::shared_ptr<Registry> registry, std::shared_ptr<HTTPMetrics> http,
                  std::shared_ptr<PushMetrics> push);

  void CountRequest(std::string_view method, int status) override { http_->CountRequest(method, status); }
  void MeasureBytesSentTotal(int64_t size) override { http_->MeasureBytesSentTotal(size); }
  void MeasureRequestDuration(std::string_view method, int status, std::chrono::nanoseconds d) override {
    http_->MeasureRequestDuration(method, status, d);
  }
  void CountPushErrors(std::string_view os) override { push_->CountPushErrors(os); }
  void CountPushSent(std::string_view os) override { push_->CountPushSent(os); }
  void MeasureEventHandlingDuration(std::string_view subject, std::chrono::nanoseconds d) override {
    BackendMetrics::MeasureEventHandlingDuration(subject, d);
  }
  void CountLostEvent(std::string_view subject) override { BackendMetrics::CountLostEvent(subject); }

  // Serves the registry in the Prometheus exposition format ("/metrics").
  http::Handler Handler() const;
  const std::shared_ptr<Registry>& PromRegistry() const { return promRegistry_; }

 private:
  std::shared_ptr<Registry> promRegistry_;
  std::shared_ptr<HTTPMetrics> http_;
  std::shared_ptr<PushMetrics> push_;
};

// A new registry: the process collector, then the HTTP, push and back-end metrics.
std::shared_ptr<BackendRegistry> InitBackendMetrics();

}  // namespace zc::metrics
