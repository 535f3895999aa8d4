#include "cloud/zarnexrp/server/metrics.h"

namespace zc::zrp::server {

using namespace zc::metrics;

Metrics::Metrics() : registry_(std::make_shared<metrics::Registry>()) {
  accepted_ = std::make_shared<CounterMetric>(Opts{"conns_accepted_total", "count of accepted agent connections"});
  removed_ = std::make_shared<CounterMetric>(Opts{"conns_removed_total", "count of agent connection removals"});
  total_ = std::make_shared<GaugeMetric>(Opts{"connected_agents_total", "agent connections held by this instance"});
  connected_ = std::make_shared<GaugeMetric>(Opts{"connected_agents", "agent connections now connected"});
  lifetime_ = std::make_shared<HistogramMetric>(Opts{"conns_lifetime_seconds", "lifetime of agent connections"},
                                                std::vector<double>{0.1, 1, 10, 20, 60, 120, 240, 600, 1200, 3600});
  by_domain_ = std::make_shared<CounterVec>(Opts{"connected_agents_by_domain", "agent connections by domain"},
                                            std::vector<std::string>{"domain_id"});
  disconnected_by_domain_ = std::make_shared<CounterVec>(
      Opts{"disconnected_agents_by_domain", "agent disconnections by domain"}, std::vector<std::string>{"domain_id"});
  http_err_ = std::make_shared<CounterVec>(Opts{"conn_proxy_http_error_count", "proxied HTTP errors by connection"},
                                           std::vector<std::string>{"conn_key"});
  http_err_reply_ = std::make_shared<CounterVec>(
      Opts{"conn_proxy_http_error_reply_count", "repeated proxied HTTP errors by connection"},
      std::vector<std::string>{"conn_key"});
  bytes_ = std::make_shared<CounterVec>(Opts{"bytes_total", "count of bytes read or written by zrpserver"},
                                        std::vector<std::string>{"op"});
  domain_status_ = std::make_shared<GaugeVec>(Opts{"domain_status", "1 while a domain is online"},
                                              std::vector<std::string>{"domain_id", "domain_type"});
  last_online_ = std::make_shared<GaugeVec>(Opts{"domain_last_time_online", "last time a domain was online"},
                                            std::vector<std::string>{"domain_id"});
  last_offline_ = std::make_shared<GaugeVec>(Opts{"domain_last_time_offline", "last time a domain was offline"},
                                             std::vector<std::string>{"domain_id"});
  for (std::shared_ptr<Collector> c :
       std::initializer_list<std::shared_ptr<Collector>>{accepted_, removed_, total_, connected_, lifetime_,
                                                         by_domain_, disconnected_by_domain_, http_err_,
                                                         http_err_reply_, bytes_, domain_status_, last_online_,
                                                         last_offline_}) {
    registry_->MustRegister(c);
  }
  read_bytes_ = &bytes_->WithLabelValues({"read"});
  written_bytes_ = &bytes_->WithLabelValues({"write"});
}

namespace {
double Now() { return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count(); }
}  // namespace

void Metrics::CountAcceptedConnection() { (*accepted_)->Inc(); }
void Metrics::CountRemovedConnection() { (*removed_)->Inc(); }
void Metrics::SetConnsTotal(size_t n) { (*total_)->Set(static_cast<double>(n)); }
void Metrics::ConnAdded() { (*connected_)->Inc(); }
void Metrics::ConnRemoved(std::chrono::nanoseconds lifetime) {
  (*connected_)->Dec();
  (*lifetime_)->Observe(std::chrono::duration<double>(lifetime).count());
}
void Metrics::ConnAddedToDomain(const std::string& d) { by_domain_->WithLabelValues({d}).Inc(); }
void Metrics::ConnRemovedFromDomain(const std::string& d) { disconnected_by_domain_->WithLabelValues({d}).Inc(); }
void Metrics::CountConnProxyHTTPError(const std::string& k) { http_err_->WithLabelValues({k}).Inc(); }
void Metrics::CountConnProxyHTTPErrorReply(const std::string& k) { http_err_reply_->WithLabelValues({k}).Inc(); }
void Metrics::SetDomainStatusOnline(const std::string& d, const std::string& t) {
  domain_status_->WithLabelValues({d, t}).Set(1);
}
void Metrics::SetDomainStatusOffline(const std::string& d, const std::string& t) {
  domain_status_->WithLabelValues({d, t}).Set(0);
}
void Metrics::SetDomainLastTimeOnline(const std::string& d) { last_online_->WithLabelValues({d}).Set(Now()); }
void Metrics::SetDomainLastTimeOffline(const std::string& d) { last_offline_->WithLabelValues({d}).Set(Now()); }
void Metrics::CountReadBytes(int64_t n) { read_bytes_->Add(static_cast<double>(n)); }
void Metrics::CountWrittenBytes(int64_t n) { written_bytes_->Add(static_cast<double>(n)); }

}  // namespace zc::zrp::server
