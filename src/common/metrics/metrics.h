// Prometheus metrics: counters, gauges and histograms, plain or with labels, collected by a
// registry and written in the Prometheus text exposition format (version 0.0.4).
//
// Hot path: every recording operation is a lock-free atomic update. A labelled metric looks its
// child up under a shared lock (`WithLabelValues`); callers on a hot path keep the returned
// reference, which stays valid as long as the vector lives.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/error.h"

namespace zc::metrics {

enum class Kind { Counter, Gauge, Histogram, Untyped };

using LabelPairs = std::vector<std::pair<std::string, std::string>>;

// One series of a gathered family.
struct Sample {
  LabelPairs labels;
  double value = 0;  // counter, gauge and untyped
  // Histograms: cumulative counts per upper bound (without +Inf), the sum and the count.
  std::vector<std::pair<double, uint64_t>> buckets;
  double sum = 0;
  uint64_t count = 0;
};

// A metric family as gathered: name, help, kind and its series sorted by label values.
struct Family {
  std::string name;
  std::string help;
  Kind kind = Kind::Untyped;
  std::vector<Sample> samples;
};

// The description of a metric: name, help text and label names.
struct Opts {
  std::string name;
  std::string help;
};

// The default buckets of the Prometheus client, in seconds.
const std::vector<double>& DefBuckets();

// A value that only goes up.
class Counter {
 public:
  void Inc() { value_.fetch_add(1, std::memory_order_relaxed); }
  // Adds v; a negative v is ignored (counters never go down).
  void Add(double v) {
    if (v > 0) value_.fetch_add(v, std::memory_order_relaxed);
  }
  double Value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<double> value_{0};
};

// A value that goes up and down.
class Gauge {
 public:
  void Set(double v) { value_.store(v, std::memory_order_relaxed); }
  void Inc() { Add(1); }
  void Dec() { Add(-1); }
  void Add(double v) { value_.fetch_add(v, std::memory_order_relaxed); }
  void Sub(double v) { Add(-v); }
  double Value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<double> value_{0};
};

// Observations counted into buckets by upper bound, with their sum and count.
class Histogram {
 public:
  // bounds must be sorted ascending; +Inf is implied and must not be given.
  explicit Histogram(std::span<const double> bounds);
  void Observe(double v);
  // Cumulative counts per bound, sum and count, as exposed.
  Sample Snapshot() const;
  const std::vector<double>& Bounds() const { return bounds_; }

 private:
  std::vector<double> bounds_;
  std::unique_ptr<std::atomic<uint64_t>[]> counts_;  // bounds_.size() + 1 (the last is +Inf)
  std::atomic<double> sum_{0};
  std::atomic<uint64_t> count_{0};
};

// Something a registry gathers from.
class Collector {
 public:
  virtual ~Collector() = default;
  // The names of the families this collector makes (checked for clashes at registration).
  virtual std::vector<std::string> Names() const = 0;
  // Appends the current families.
  virtual void Collect(std::vector<Family>& out) const = 0;
};

// A metric without labels, as a collector.
template <class M, Kind K>
class Single : public Collector {
 public:
  explicit Single(Opts opts) : opts_(std::move(opts)) {}
  M& operator*() { return metric_; }
  M* operator->() { return &metric_; }
  const M& Get() const { return metric_; }
  std::vector<std::string> Names() const override { return {opts_.name}; }
  void Collect(std::vector<Family>& out) const override {
    Family f{opts_.name, opts_.help, K, {}};
    f.samples.emplace_back().value = metric_.Value();
    out.push_back(std::move(f));
  }

 private:
  Opts opts_;
  M metric_;
};

// Children by label values. The children live as long as the vector.
class VecBase : public Collector {
 public:
  VecBase(Opts opts, std::vector<std::string> labelNames, Kind kind);
  std::vector<std::string> Names() const override { return {opts_.name}; }
  void Collect(std::vector<Family>& out) const override;
  const std::vector<std::string>& LabelNames() const { return labelNames_; }
  // Drops the series whose label values `pick` chooses and returns how many went: for labels
  // whose values come and go (a domain's current type), so that the vector does not keep every
  // value it ever saw. A child whose series is dropped must not be kept by a caller.
  size_t DeleteIf(const std::function<bool(std::span<const std::string>)>& pick);

 protected:
  // The child for the values (made on first use); the number of values must match the label
  // names, else this throws std::invalid_argument (a programming error, as in the Go client).
  void* Child(std::span<const std::string_view> values);
  virtual std::shared_ptr<void> NewChild() const = 0;
  virtual void Fill(const void* child, Sample& s) const = 0;

 private:
  struct Entry {
    std::vector<std::string> values;
    std::shared_ptr<void> child;
  };
  Opts opts_;
  std::vector<std::string> labelNames_;
  Kind kind_;
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, Entry> children_;  // key: values joined by '\xff'
};

class CounterVec : public VecBase {
 public:
  CounterVec(Opts opts, std::vector<std::string> labelNames)
      : VecBase(std::move(opts), std::move(labelNames), Kind::Counter) {}
  Counter& WithLabelValues(std::initializer_list<std::string_view> values) {
    return *static_cast<Counter*>(Child({values.begin(), values.size()}));
  }
  Counter& WithLabelValues(std::span<const std::string_view> values) {
    return *static_cast<Counter*>(Child(values));
  }

 private:
  std::shared_ptr<void> NewChild() const override { return std::make_shared<Counter>(); }
  void Fill(const void* c, Sample& s) const override { s.value = static_cast<const Counter*>(c)->Value(); }
};

class GaugeVec : public VecBase {
 public:
  GaugeVec(Opts opts, std::vector<std::string> labelNames)
      : VecBase(std::move(opts), std::move(labelNames), Kind::Gauge) {}
  Gauge& WithLabelValues(std::initializer_list<std::string_view> values) {
    return *static_cast<Gauge*>(Child({values.begin(), values.size()}));
  }
  Gauge& WithLabelValues(std::span<const std::string_view> values) {
    return *static_cast<Gauge*>(Child(values));
  }

 private:
  std::shared_ptr<void> NewChild() const override { return std::make_shared<Gauge>(); }
  void Fill(const void* c, Sample& s) const override { s.value = static_cast<const Gauge*>(c)->Value(); }
};

class HistogramVec : public VecBase {
 public:
  HistogramVec(Opts opts, std::vector<std::string> labelNames, std::vector<double> bounds = DefBuckets())
      : VecBase(std::move(opts), std::move(labelNames), Kind::Histogram), bounds_(std::move(bounds)) {}
  Histogram& WithLabelValues(std::initializer_list<std::string_view> values) {
    return *static_cast<Histogram*>(Child({values.begin(), values.size()}));
  }
  Histogram& WithLabelValues(std::span<const std::string_view> values) {
    return *static_cast<Histogram*>(Child(values));
  }

 private:
  std::shared_ptr<void> NewChild() const override { return std::make_shared<Histogram>(bounds_); }
  void Fill(const void* c, Sample& s) const override;
  std::vector<double> bounds_;
};

// A gauge whose value is read from a function when the registry gathers (the function must be
// safe to call from any thread).
class GaugeFunc : public Collector {
 public:
  GaugeFunc(Opts opts, std::function<double()> read) : opts_(std::move(opts)), read_(std::move(read)) {}
  std::vector<std::string> Names() const override { return {opts_.name}; }
  void Collect(std::vector<Family>& out) const override {
    Sample s;
    s.value = read_();
    out.push_back(Family{opts_.name, opts_.help, Kind::Gauge, {std::move(s)}});
  }

 private:
  Opts opts_;
  std::function<double()> read_;
};

using CounterMetric = Single<Counter, Kind::Counter>;
using GaugeMetric = Single<Gauge, Kind::Gauge>;
class HistogramMetric : public Collector {
 public:
  explicit HistogramMetric(Opts opts, std::vector<double> bounds = DefBuckets())
      : opts_(std::move(opts)), h_(bounds) {}
  Histogram& operator*() { return h_; }
  Histogram* operator->() { return &h_; }
  std::vector<std::string> Names() const override { return {opts_.name}; }
  void Collect(std::vector<Family>& out) const override;

 private:
  Opts opts_;
  Histogram h_;
};

// The process's own figures from /proc/self: process_cpu_seconds_total,
// process_resident_memory_bytes, process_virtual_memory_bytes, process_open_fds,
// process_max_fds, process_start_time_seconds and process_threads.
std::shared_ptr<Collector> NewProcessCollector();

// A set of collectors, gathered together. Safe for concurrent use.
class Registry {
 public:
  // Fails when a name of the collector is invalid or already registered.
  Error Register(std::shared_ptr<Collector> c);
  // Register, ending the process with the error when it fails; `what` goes before the error text.
  void MustRegister(std::shared_ptr<Collector> c, std::string_view what = "");
  // Every family of every collector, sorted by name, series sorted by label values.
  std::vector<Family> Gather() const;
  // Gather written in the text exposition format.
  std::string Exposition() const;

 private:
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<Collector>> collectors_;
  std::vector<std::string> names_;
};

// The Content-Type of the text exposition format.
inline constexpr std::string_view kTextContentType = "text/plain; version=0.0.4; charset=utf-8";

// Writes families in the text exposition format.
std::string WriteText(const std::vector<Family>& families);

// Go's strconv.FormatFloat(v, 'g', -1, 64) with Prometheus' spellings of +Inf, -Inf and NaN.
std::string FormatValue(double v);

// Seconds of a duration as a floating-point value.
template <class Duration>
double Seconds(Duration d) {
  return std::chrono::duration<double>(d).count();
}

}  // namespace zc::metrics
