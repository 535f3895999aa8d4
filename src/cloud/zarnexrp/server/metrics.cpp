/*
 * Sets up the tunnel server's metrics, changes them on events, and runs one background thread that
 * publishes the byte counts of measured answers. Most events go straight to a gauge, counter or
 * histogram. Answer bytes take a longer path: the writer adds to a shared atomic count, which the
 * reporter thread or the end of the measurement takes and adds to the labelled counter. One mutex
 * guards the set of live answers, the report interval and the stop flag that the thread sleeps on.
 */
#include "cloud/zarnexrp/server/metrics.h"

#include "cloud/util/metrics/backend_metrics.h"

namespace zc::zrp::server {

using namespace zc::metrics;

namespace {

// Returns the pointer it was given, with its concrete type, so that the constructor can create,
// register and store a metric in one expression.
template <class C>
std::shared_ptr<C> Add(Registry& reg, std::shared_ptr<C> c) {
  reg.MustRegister(c, "tunnel server metrics: ");
  return c;
}

// Wall-clock time, since the value is read as a date outside this process. The cast cuts
// fractions: 1000.9 s gives 1000.
double NowSeconds() {
  return static_cast<double>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

const std::vector<std::string> kDomainLabel{"domain_id"};

}  // namespace

// The constructor is private, so std::make_shared cannot call it. The object must be owned by a
// shared_ptr because StartMeasuring calls shared_from_this.
std::shared_ptr<Metrics> Metrics::New() { return std::shared_ptr<Metrics>(new Metrics()); }

Metrics::Metrics() : registry_(std::make_shared<metrics::Registry>()) {
  auto& r = *registry_;
  r.MustRegister(NewProcessCollector(), "tunnel server metrics: ");
  http_ = NewHTTPMetrics(r);
  const std::string agents_help = "Total successfully connected zrp agents";
  conns_ = Add(r, std::make_shared<GaugeMetric>(Opts{"connected_agents", agents_help}));
  // Shares its help text with the gauge above but is set outright by SetConnsTotal, while that one
  // moves up and down with ConnAdded and ConnRemoved.
  conns_total_ = Add(r, std::make_shared<GaugeMetric>(Opts{"connected_agents_total", agents_help}));
  conns_add_id_ =
      Add(r, std::make_shared<CounterVec>(Opts{"connected_agents_by_domain", "ID of connected zrp agent"}, kDomainLabel));
  conns_removed_id_ = Add(r, std::make_shared<CounterVec>(
                                 Opts{"disconnected_agents_by_domain", "ID of disconnected zrp agent"}, kDomainLabel));
  accepted_ = Add(r, std::make_shared<CounterMetric>(Opts{"conns_accepted_total", "Total accepted connections"}));
  removed_ = Add(r, std::make_shared<CounterMetric>(Opts{"conns_removed_total", "Total removed connections"}));
  http_err_ = Add(r, std::make_shared<CounterVec>(
                         Opts{"conn_proxy_http_error_count", "Count of proxy http errors for conn"},
                         std::vector<std::string>{"conn_key"}));
  http_err_reply_ = Add(r, std::make_shared<CounterVec>(
                               Opts{"conn_proxy_http_error_reply_count", "Count of proxy http errors replied for conn"},
                               std::vector<std::string>{"conn_key"}));
  // The numbers are upper bounds in seconds: a connection that lived 90 s falls in the bucket up
  // to 120, and one of two hours lies above the last bound.
  lifetime_ = Add(r, std::make_shared<HistogramMetric>(
                         Opts{"conns_lifetime_seconds", "Duration of time that connection was live"},
                         std::vector<double>{0.1, 1, 10, 20, 60, 120, 240, 600, 1200, 3600}));
  test_conn_ = Add(r, std::make_shared<HistogramVec>(
                          Opts{"test_conn_seconds", "Duration of connecting to self zrpserver"},
                          std::vector<std::string>{"status"}, DefBuckets()));
  bytes_ = Add(r, std::make_shared<CounterVec>(Opts{"bytes_total", "count of bytes read or written by zrpserver"},
                                               std::vector<std::string>{"op"}));
  inflight_ =
      Add(r, std::make_shared<GaugeMetric>(Opts{"public_requests_inflight", "currently proxied public requests count"}));
  ws_open_ = Add(r, std::make_shared<GaugeMetric>(
                        Opts{"opened_web_sockets_connections", "amount of opened web socket connections"}));
  mobile_video_ = Add(r, std::make_shared<GaugeMetric>(
                             Opts{"opened_mobile_video_channels", "amount of opened mobile video channels"}));
  next_client_video_ = Add(r, std::make_shared<GaugeMetric>(
                                  Opts{"opened_zarnex_next_client_video_channels",
                                       "amount of opened zarnex next client video channels"}));
  // The order of these labels must match the order of values in MeasureBytesSentTotalBySocketType,
  // which passes them by position.
  bytes_by_socket_ = Add(
      r, std::make_shared<CounterVec>(
             Opts{"bytes_sent_total_by_socket_type",
                  "Bytes total by socket type: video, events; platform: web, android, ios, unknown_mobile"},
             std::vector<std::string>{"type", "platform", "domain_id", "user_id"}));
  domain_status_ = Add(r, std::make_shared<GaugeVec>(Opts{"domain_status", "Domain status (online/offline)"},
                                                     std::vector<std::string>{"domain_id", "domain_type"}));
  last_online_ = Add(r, std::make_shared<GaugeVec>(
                            Opts{"domain_last_time_online", "Domain last time online in seconds"}, kDomainLabel));
  last_offline_ = Add(r, std::make_shared<GaugeVec>(
                             Opts{"domain_last_time_offline", "Domain last time offline in seconds"}, kDomainLabel));
  // Both children are looked up once here, so counting tunnel bytes needs no label lookup per
  // call. The raw pointers rely on bytes_, which this object holds as long as it lives.
  read_bytes_ = &bytes_->WithLabelValues({"read"});
  written_bytes_ = &bytes_->WithLabelValues({"write"});
  // Started last, because the thread uses this object's members as soon as it runs.
  reporter_ = std::thread([this] { Report(); });
}

Metrics::~Metrics() {
  {
    std::lock_guard lk(rep_mu_);
    // Set under the lock, so the change cannot fall between the reporter's test of the flag and
    // its going to sleep, where the notify would be missed.
    stop_ = true;
  }
  rep_cv_.notify_all();
  // The thread must end before the members it uses are destroyed. No last report is needed: a
  // TrafficMeasurement holds a shared_ptr to this object, so none is still registered here.
  reporter_.join();
}

void Metrics::CloseZarnexNextClientVideoChannel() { (*next_client_video_)->Dec(); }
void Metrics::CloseMobileVideoChannel() { (*mobile_video_)->Dec(); }
void Metrics::CloseWebSocketConn() { (*ws_open_)->Dec(); }
void Metrics::ConnAdded() { (*conns_)->Inc(); }
void Metrics::ConnAddedToDomain(const std::string& d) { conns_add_id_->WithLabelValues({d}).Inc(); }
// Lowers the live gauge and records the lifetime; the counter of removed connections is raised
// separately by CountRemovedConnection.
void Metrics::ConnRemoved(std::chrono::nanoseconds lifetime) {
  (*conns_)->Dec();
  (*lifetime_)->Observe(Seconds(lifetime));
}
void Metrics::ConnRemovedFromDomain(const std::string& d) { conns_removed_id_->WithLabelValues({d}).Inc(); }
void Metrics::CountAcceptedConnection() { (*accepted_)->Inc(); }
void Metrics::CountConnProxyHTTPError(const std::string& k) { http_err_->WithLabelValues({k}).Inc(); }
void Metrics::CountConnProxyHTTPErrorReply(const std::string& k) { http_err_reply_->WithLabelValues({k}).Inc(); }
void Metrics::CountReadBytes(int64_t n) { read_bytes_->Add(static_cast<double>(n)); }
void Metrics::CountRemovedConnection() { (*removed_)->Inc(); }
void Metrics::CountWrittenBytes(int64_t n) { written_bytes_->Add(static_cast<double>(n)); }
void Metrics::FinishServingPublicRequest() { (*inflight_)->Dec(); }
void Metrics::MeasureBytesSentTotalBySocketType(int64_t n, const SocketMeasuringTrafficInfo& i) {
  if (i.SocketType.empty()) return;
  bytes_by_socket_->WithLabelValues({i.SocketType, i.Platform, i.DomainID, i.UserID}).Add(static_cast<double>(n));
}
void Metrics::ObserveTestConnectionResult(const std::string& status, std::chrono::nanoseconds d) {
  test_conn_->WithLabelValues({status}).Observe(Seconds(d));
}
void Metrics::OpenZarnexNextClientVideoChannel() { (*next_client_video_)->Inc(); }
void Metrics::OpenMobileVideoChannel() { (*mobile_video_)->Inc(); }
void Metrics::OpenWebSocketConn() { (*ws_open_)->Inc(); }
void Metrics::SetConnsTotal(size_t n) { (*conns_total_)->Set(static_cast<double>(n)); }
void Metrics::SetDomainLastTimeOffline(const std::string& d) { last_offline_->WithLabelValues({d}).Set(NowSeconds()); }
void Metrics::SetDomainLastTimeOnline(const std::string& d) { last_online_->WithLabelValues({d}).Set(NowSeconds()); }
// A domain has one status series, of the type its agent gave last: an agent that names another
// type on each connection would otherwise leave a series behind for every name.
void Metrics::SetDomainStatus(const std::string& d, const std::string& t, double v) {
  // Without the lock, two calls for one domain with different types could both delete first and
  // then both write, leaving two series.
  std::lock_guard lk(domain_status_mu_);
  // With {"7", "a"} present, a call for domain "7" and type "b" deletes that series and the next
  // line creates {"7", "b"}. A call with the same type deletes nothing and overwrites the value.
  domain_status_->DeleteIf([&](std::span<const std::string> l) { return l[0] == d && l[1] != t; });
  domain_status_->WithLabelValues({d, t}).Set(v);
}
void Metrics::SetDomainStatusOffline(const std::string& d, const std::string& t) { SetDomainStatus(d, t, 0); }
void Metrics::SetDomainStatusOnline(const std::string& d, const std::string& t) { SetDomainStatus(d, t, 1); }
void Metrics::StartServingPublicRequest() { (*inflight_)->Inc(); }

// ---- measured answers ----------------------------------------------------------------------------

std::unique_ptr<TrafficMeasurement> Metrics::StartMeasuring(SocketMeasuringTrafficInfo info) {
  if (info.SocketType.empty()) return nullptr;
  // The measurement shares ownership of this object, which therefore outlives it, and registers
  // itself in its constructor.
  return std::make_unique<TrafficMeasurement>(shared_from_this(), std::make_shared<MeasuredTraffic>(std::move(info)));
}

void Metrics::SetReportInterval(std::chrono::milliseconds d) {
  {
    std::lock_guard lk(rep_mu_);
    interval_ = d;
  }
  // Wakes a sleeping reporter, which restarts its wait from now with the new interval. Setting the
  // value already in force leaves the current deadline alone.
  rep_cv_.notify_all();
}

void Metrics::Register(const std::shared_ptr<MeasuredTraffic>& t) {
  std::lock_guard lk(rep_mu_);
  live_.insert(t);
}

// Removes the answer from the set, then adds its remainder outside the lock. The reporter may
// still hold it in its copy of the set, but Take swaps in 0 atomically: with 500 bytes pending,
// one of the two gets 500 and the other 0.
void Metrics::Unregister(const std::shared_ptr<MeasuredTraffic>& t) {
  {
    std::lock_guard lk(rep_mu_);
    live_.erase(t);
  }
  MeasureBytesSentTotalBySocketType(t->Take(), t->Info());
}

void Metrics::Report() {
  std::unique_lock lk(rep_mu_);
  auto next = std::chrono::steady_clock::now() + interval_;
  while (!stop_) {
    auto interval = interval_;
    // True means stop or a changed interval, false means the deadline passed and a report is due.
    // If 30 s becomes 1 s after 12 s of waiting, the next report comes at 13 s. A spurious wake-up
    // keeps the old deadline.
    if (rep_cv_.wait_until(lk, next, [&] { return stop_ || interval_ != interval; })) {
      next = std::chrono::steady_clock::now() + interval_;
      continue;
    }
    // Fixed before the counts are added, so the time that takes is part of the interval and does
    // not delay the next tick.
    next = std::chrono::steady_clock::now() + interval_;
    // Every live answer's count, zero included, so each answer's series shows from its first tick.
    std::vector<std::shared_ptr<MeasuredTraffic>> live(live_.begin(), live_.end());
    // Answers can start and end while the counts are added. The copied pointers keep alive any
    // count whose answer ends meanwhile.
    lk.unlock();
    for (const auto& t : live) MeasureBytesSentTotalBySocketType(t->Take(), t->Info());
    // The wait and the tests of stop_ and interval_ need the lock held again.
    lk.lock();
  }
}

TrafficMeasurement::TrafficMeasurement(std::shared_ptr<Metrics> m, std::shared_ptr<MeasuredTraffic> t)
    : metrics_(std::move(m)), traffic_(std::move(t)) {
  metrics_->Register(traffic_);
}

// Runs before the members are released, so both the metrics and the count still exist for the
// final add.
TrafficMeasurement::~TrafficMeasurement() { metrics_->Unregister(traffic_); }

Result<size_t> ResponseWriterForMetrics::Write(std::string_view data) {
  auto n = w_.Write(data);
  // Counts what the inner writer reports as written, not what was offered: 600 of 1000 bytes adds
  // 600, and an error adds nothing.
  if (n) traffic_->Add(static_cast<int64_t>(*n));
  return n;
}

Result<size_t> ResponseWriterForMetrics::WriteBuffers(std::span<const iovec> pieces) {
  auto n = http::WriteBuffers(w_, pieces);
  // One add covers all the pieces: 200 and 800 bytes written together add 1000 once.
  if (n) traffic_->Add(static_cast<int64_t>(*n));
  return n;
}

Result<std::unique_ptr<http::HijackedConn>> ResponseWriterForMetrics::Hijack() {
  auto* h = http::AsHijacker(w_);
  if (!h) return Fail(http::ErrNotHijackable());
  auto c = h->Hijack();
  if (!c) return c;
  // A weak pointer, so a long-lived connection does not keep the count alive. Once its last owner
  // is gone, later writes go uncounted.
  std::weak_ptr<MeasuredTraffic> weak = traffic_;
  (*c)->count_written = [weak](size_t n) {
    if (auto t = weak.lock()) t->Add(static_cast<int64_t>(n));
  };
  return c;
}

}  // namespace zc::zrp::server
