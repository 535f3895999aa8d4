// The tunnel server's Prometheus metrics: connections accepted, removed and held, their lifetimes,
// domain states, proxied HTTP errors and the bytes moved to and from agents.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "cloud/zarnexrp/util/util.h"
#include "common/metrics/metrics.h"

namespace zc::zrp::server {

class Metrics : public util::RWMetrics {
 public:
  Metrics();
  void CountAcceptedConnection();
  void CountRemovedConnection();
  void SetConnsTotal(size_t n);
  void ConnAdded();
  void ConnRemoved(std::chrono::nanoseconds lifetime);
  void ConnAddedToDomain(const std::string& domain_id);
  void ConnRemovedFromDomain(const std::string& domain_id);
  void CountConnProxyHTTPError(const std::string& conn_key);
  void CountConnProxyHTTPErrorReply(const std::string& conn_key);
  void SetDomainStatusOnline(const std::string& domain_id, const std::string& domain_type);
  void SetDomainStatusOffline(const std::string& domain_id, const std::string& domain_type);
  void SetDomainLastTimeOnline(const std::string& domain_id);
  void SetDomainLastTimeOffline(const std::string& domain_id);
  void CountReadBytes(int64_t n) override;
  void CountWrittenBytes(int64_t n) override;

  const std::shared_ptr<metrics::Registry>& Registry() const { return registry_; }

 private:
  std::shared_ptr<metrics::Registry> registry_;
  std::shared_ptr<metrics::CounterMetric> accepted_, removed_;
  std::shared_ptr<metrics::GaugeMetric> total_, connected_;
  std::shared_ptr<metrics::HistogramMetric> lifetime_;
  std::shared_ptr<metrics::CounterVec> by_domain_, disconnected_by_domain_, http_err_, http_err_reply_, bytes_;
  std::shared_ptr<metrics::GaugeVec> domain_status_, last_online_, last_offline_;
  metrics::Counter* read_bytes_;
  metrics::Counter* written_bytes_;
};

}  // namespace zc::zrp::server
