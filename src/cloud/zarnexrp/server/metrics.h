// The tunnel server's Prometheus registry: its tunnel metrics (agent connections, their lifetime
// and traffic, proxied requests in flight, open WebSocket and video channels, bytes sent to users
// per socket type, each domain's online state), the HTTP request metrics of its listeners and
// the process's own figures. One Metrics object is handed to every part of the tunnel server;
// the internal API exposes its registry at GET /zc/v1/metrics.
//
// Measured answers (video and event streams to users) count their bytes in memory with one
// atomic add per write; a reporter adds what each measured answer wrote to
// bytes_sent_total_by_socket_type every 30 s and once more when the answer ends.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_set>

#include "cloud/zarnexrp/util/util.h"
#include "common/http/http.h"
#include "common/metrics/metrics.h"

namespace zc::metrics {
class HTTPMetrics;
}

namespace zc::zrp::server {

// What the bytes of one measured answer are counted under. An empty SocketType: not measured.
struct SocketMeasuringTrafficInfo {
  std::string SocketType;  // "video", "events"
  std::string Platform;    // "web", "android", "ios", "mobile_undetected", "zarnex_next_client"
  std::string DomainID;
  std::string UserID;
};

class SocketTrafficMetrics {
 public:
  virtual ~SocketTrafficMetrics() = default;
  virtual void MeasureBytesSentTotalBySocketType(int64_t n, const SocketMeasuringTrafficInfo& info) = 0;
};

class Metrics;

// The byte count of one measured answer, shared by the answer's writers and the reporter.
class MeasuredTraffic {
 public:
  explicit MeasuredTraffic(SocketMeasuringTrafficInfo info) : info_(std::move(info)) {}
  void Add(int64_t n) { buffer_.fetch_add(n, std::memory_order_relaxed); }
  // Takes what was written since the last take, leaving 0.
  int64_t Take() { return buffer_.exchange(0, std::memory_order_relaxed); }
  const SocketMeasuringTrafficInfo& Info() const { return info_; }

 private:
  SocketMeasuringTrafficInfo info_;
  std::atomic<int64_t> buffer_{0};
};

// A measured answer from its start to its end: registered with the reporter while it lives;
// its end adds what is left.
class TrafficMeasurement {
 public:
  TrafficMeasurement(std::shared_ptr<Metrics> m, std::shared_ptr<MeasuredTraffic> t);
  ~TrafficMeasurement();
  TrafficMeasurement(const TrafficMeasurement&) = delete;
  TrafficMeasurement& operator=(const TrafficMeasurement&) = delete;
  const std::shared_ptr<MeasuredTraffic>& Traffic() const { return traffic_; }

 private:
  std::shared_ptr<Metrics> metrics_;
  std::shared_ptr<MeasuredTraffic> traffic_;
};

// The public side's measuring writer: counts every body byte written, also those written to the
// connection after a take-over (WebSocket), into the measurement's count.
class ResponseWriterForMetrics final : public http::ResponseWriter,
                                       public http::Flusher,
                                       public http::Hijacker,
                                       public http::BuffersWriter,
                                       public http::InterimWriter,
                                       public http::TrailerWriter {
 public:
  ResponseWriterForMetrics(http::ResponseWriter& w, std::shared_ptr<MeasuredTraffic> traffic)
      : w_(w), flusher_(http::AsFlusher(w)), traffic_(std::move(traffic)) {}
  http::Header& Header() override { return w_.Header(); }
  void WriteHeader(int status) override { w_.WriteHeader(status); }
  Result<size_t> Write(std::string_view data) override;
  Result<size_t> WriteBuffers(std::span<const iovec> pieces) override;
  void Flush() override {
    if (flusher_) flusher_->Flush();
  }
  // The taken-over connection counts what is written to it into the same measurement.
  Result<std::unique_ptr<http::HijackedConn>> Hijack() override;
  Error WriteInterim(int status, const http::Header& h) override {
    auto* i = http::AsInterimWriter(w_);
    return i ? i->WriteInterim(status, h) : Error();
  }
  void SetTrailers(const http::Header& t) override {
    if (auto* tw = http::AsTrailerWriter(w_)) tw->SetTrailers(t);
  }

 private:
  http::ResponseWriter& w_;
  http::Flusher* flusher_;
  std::shared_ptr<MeasuredTraffic> traffic_;
};

class Metrics : public util::RWMetrics, public SocketTrafficMetrics, public std::enable_shared_from_this<Metrics> {
 public:
  // Makes the registry: the process collector, the HTTP metrics and the 19 tunnel metrics.
  static std::shared_ptr<Metrics> New();
  ~Metrics() override;

  void CloseZarnexNextClientVideoChannel();
  void CloseMobileVideoChannel();
  void CloseWebSocketConn();
  void ConnAdded();
  void ConnAddedToDomain(const std::string& domain_id);
  void ConnRemoved(std::chrono::nanoseconds lifetime);
  void ConnRemovedFromDomain(const std::string& domain_id);
  void CountAcceptedConnection();
  void CountConnProxyHTTPError(const std::string& conn_key);
  void CountConnProxyHTTPErrorReply(const std::string& conn_key);
  void CountReadBytes(int64_t n) override;
  void CountRemovedConnection();
  void CountWrittenBytes(int64_t n) override;
  void FinishServingPublicRequest();
  void MeasureBytesSentTotalBySocketType(int64_t n, const SocketMeasuringTrafficInfo& info) override;
  void ObserveTestConnectionResult(const std::string& status, std::chrono::nanoseconds d);
  void OpenZarnexNextClientVideoChannel();
  void OpenMobileVideoChannel();
  void OpenWebSocketConn();
  void SetConnsTotal(size_t n);
  void SetDomainLastTimeOffline(const std::string& domain_id);
  void SetDomainLastTimeOnline(const std::string& domain_id);
  void SetDomainStatusOffline(const std::string& domain_id, const std::string& domain_type);
  void SetDomainStatusOnline(const std::string& domain_id, const std::string& domain_type);
  void StartServingPublicRequest();

  // Starts measuring an answer; nothing (null) when the record's socket type is empty.
  std::unique_ptr<TrafficMeasurement> StartMeasuring(SocketMeasuringTrafficInfo info);
  // How often the reporter adds the pending byte counts (30 s; tests shorten it).
  void SetReportInterval(std::chrono::milliseconds d);

  metrics::HTTPMetrics& HTTP() { return *http_; }
  const std::shared_ptr<metrics::Registry>& Registry() const { return registry_; }

 private:
  friend class TrafficMeasurement;
  Metrics();
  void Register(const std::shared_ptr<MeasuredTraffic>& t);
  void Unregister(const std::shared_ptr<MeasuredTraffic>& t);
  void Report();
  void SetDomainStatus(const std::string& domain_id, const std::string& domain_type, double value);

  std::shared_ptr<metrics::Registry> registry_;
  std::shared_ptr<metrics::HTTPMetrics> http_;
  std::shared_ptr<metrics::GaugeMetric> conns_, conns_total_, inflight_, ws_open_, mobile_video_, next_client_video_;
  std::shared_ptr<metrics::CounterVec> conns_add_id_, conns_removed_id_, http_err_, http_err_reply_, bytes_,
      bytes_by_socket_;
  std::shared_ptr<metrics::CounterMetric> accepted_, removed_;
  std::shared_ptr<metrics::HistogramMetric> lifetime_;
  std::shared_ptr<metrics::HistogramVec> test_conn_;
  std::shared_ptr<metrics::GaugeVec> domain_status_, last_online_, last_offline_;
  std::mutex domain_status_mu_;  // a domain's drop of its old type and the new value, together
  metrics::Counter* read_bytes_;
  metrics::Counter* written_bytes_;

  // The reporter: one task for every measured answer of the process.
  std::mutex rep_mu_;
  std::condition_variable rep_cv_;
  std::unordered_set<std::shared_ptr<MeasuredTraffic>> live_;
  std::chrono::milliseconds interval_{std::chrono::seconds(30)};
  bool stop_ = false;
  std::thread reporter_;
};

}  // namespace zc::zrp::server
