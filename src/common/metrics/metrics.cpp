/*
 * Collects measurements and renders them in the Prometheus text format. Observations go into
 * atomics without a lock, while a vector finds or creates the child for a set of label values
 * under its own shared mutex. For a scrape, the registry asks its collectors to append families of
 * samples, sorts them by name and hands them to the text writer. Histogram buckets are stored as
 * separate counts and become cumulative only when a snapshot is taken.
 */
#include "common/metrics/metrics.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <stdexcept>

#include "common/log.h"

namespace zc::metrics {

const std::vector<double>& DefBuckets() {
  static const std::vector<double> buckets{0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10};
  return buckets;
}

// ---- Histogram ----

Histogram::Histogram(std::span<const double> bounds)
    : bounds_(bounds.begin(), bounds.end()), counts_(new std::atomic<uint64_t>[bounds.size() + 1]) {
  // is_sorted alone lets equal neighbours through, so adjacent_find is needed to refuse bounds
  // such as {1, 1, 2}.
  if (!std::is_sorted(bounds_.begin(), bounds_.end()) ||
      std::adjacent_find(bounds_.begin(), bounds_.end()) != bounds_.end()) {
    throw std::invalid_argument("histogram buckets must be in strictly increasing order");
  }
  // Runs one past the bounds because the last slot counts values above every bound (+Inf).
  for (size_t i = 0; i <= bounds_.size(); ++i) counts_[i].store(0, std::memory_order_relaxed);
}

// Adds to exactly one bucket. With the default bounds, 0.25 goes to index 5 (bounds are
// inclusive), 0.3 to index 6 and 20 to index 11, the +Inf slot. NaN needs its own test, since
// every comparison with it is false and lower_bound would return the first bucket. The three
// additions are not one atomic step, so a snapshot taken meanwhile may hold the bucket count
// without the sum.
void Histogram::Observe(double v) {
  // The first bucket whose upper bound is >= v; NaN lands in +Inf.
  size_t i = std::isnan(v) ? bounds_.size()
                           : static_cast<size_t>(std::lower_bound(bounds_.begin(), bounds_.end(), v) - bounds_.begin());
  counts_[i].fetch_add(1, std::memory_order_relaxed);
  sum_.fetch_add(v, std::memory_order_relaxed);
  count_.fetch_add(1, std::memory_order_relaxed);
}

Sample Histogram::Snapshot() const {
  Sample s;
  // Read the buckets first and make the count their total, so that the exposed series always
  // agree (the +Inf bucket equals the count) even while observations go on.
  uint64_t cum = 0;
  // With bounds {1, 5} and observations 0.5, 3 and 9, the slots hold 1, 1, 1; the buckets become 1
  // and 2, and the count 3.
  s.buckets.reserve(bounds_.size());
  for (size_t i = 0; i < bounds_.size(); ++i) {
    cum += counts_[i].load(std::memory_order_relaxed);
    s.buckets.emplace_back(bounds_[i], cum);
  }
  cum += counts_[bounds_.size()].load(std::memory_order_relaxed);
  s.count = cum;
  s.sum = sum_.load(std::memory_order_relaxed);
  return s;
}

void HistogramMetric::Collect(std::vector<Family>& out) const {
  Family f{opts_.name, opts_.help, Kind::Histogram, {}};
  f.samples.push_back(h_.Snapshot());
  out.push_back(std::move(f));
}

// ---- Vectors ----

namespace {
// Reused by each Child call on the thread, so that looking up an existing series need not allocate
// a new key once the buffer has grown.
thread_local std::string tlsKey;

bool ValidMetricName(std::string_view n) {
  if (n.empty()) return false;
  for (size_t i = 0; i < n.size(); ++i) {
    char c = n[i];
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':' || (i > 0 && c >= '0' && c <= '9');
    if (!ok) return false;
  }
  return true;
}

// Unlike metric names, label names may not contain a colon, and Prometheus reserves the leading
// "__" for itself.
bool ValidLabelName(std::string_view n) {
  if (n.empty() || n.starts_with("__")) return false;
  for (size_t i = 0; i < n.size(); ++i) {
    char c = n[i];
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || (i > 0 && c >= '0' && c <= '9');
    if (!ok) return false;
  }
  return true;
}
}  // namespace

VecBase::VecBase(Opts opts, std::vector<std::string> labelNames, Kind kind)
    : opts_(std::move(opts)), labelNames_(std::move(labelNames)), kind_(kind) {}

// Finds the child for these label values, creating it on first use. Values are matched by position
// with the label names, so their order matters, and a wrong number of them throws.
void* VecBase::Child(std::span<const std::string_view> values) {
  if (values.size() != labelNames_.size()) {
    throw std::invalid_argument(fmt::format("{}: expected {} label values but got {}", opts_.name,
                                            labelNames_.size(), values.size()));
  }
  std::string& key = tlsKey;
  key.clear();
  for (size_t i = 0; i < values.size(); ++i) {
    // The byte 0xFF never occurs in valid UTF-8, so ("a", "bc") and ("ab", "c") get different
    // keys.
    if (i) key.push_back('\xff');
    key.append(values[i]);
  }
  {
    std::shared_lock lock(mu_);
    if (auto it = children_.find(key); it != children_.end()) return it->second.child.get();
  }
  // Another thread may have added the same key between the two locks; try_emplace then finds that
  // entry, and both callers share one child.
  std::unique_lock lock(mu_);
  auto [it, inserted] = children_.try_emplace(key);
  if (inserted) {
    it->second.values.assign(values.begin(), values.end());
    it->second.child = NewChild();
  }
  return it->second.child.get();
}

// The callback runs under the exclusive lock, so it must not call back into this vector. Erasing
// an entry also gives up its child, so pointers obtained earlier from Child for that series must
// no longer be used.
size_t VecBase::DeleteIf(const std::function<bool(std::span<const std::string>)>& pick) {
  std::unique_lock lock(mu_);
  return std::erase_if(children_, [&](const auto& kv) { return pick(kv.second.values); });
}

void VecBase::Collect(std::vector<Family>& out) const {
  Family f{opts_.name, opts_.help, kind_, {}};
  {
    std::shared_lock lock(mu_);
    f.samples.reserve(children_.size());
    for (const auto& [k, e] : children_) {
      Sample& s = f.samples.emplace_back();
      // Must come before the labels are added: the histogram version of Fill assigns the whole
      // sample and would wipe them.
      Fill(e.child.get(), s);
      for (size_t i = 0; i < labelNames_.size(); ++i) s.labels.emplace_back(labelNames_[i], e.values[i]);
    }
  }
  // Orders series by label values, first label first, so that the output does not depend on the
  // map's order. The samples are already copies, so no lock is held here.
  std::sort(f.samples.begin(), f.samples.end(), [](const Sample& a, const Sample& b) {
    for (size_t i = 0; i < a.labels.size() && i < b.labels.size(); ++i) {
      if (a.labels[i].second != b.labels[i].second) return a.labels[i].second < b.labels[i].second;
    }
    return false;
  });
  out.push_back(std::move(f));
}

void HistogramVec::Fill(const void* c, Sample& s) const {
  s = static_cast<const Histogram*>(c)->Snapshot();
}

// ---- Registry ----

Error Registry::Register(std::shared_ptr<Collector> c) {
  if (!c) return NewError("cannot register a null collector");
  auto names = c->Names();
  if (auto* vec = dynamic_cast<VecBase*>(c.get())) {
    for (const auto& l : vec->LabelNames()) {
      if (!ValidLabelName(l)) return Errorf("descriptor {} has invalid label name \"{}\"", names.empty() ? "" : names[0], l);
    }
  }
  std::lock_guard lock(mu_);
  // Every name is checked before any is stored, so a refused collector leaves the registry
  // unchanged. Check and insertion share one lock, so two threads cannot both claim a name.
  for (const auto& n : names) {
    if (!ValidMetricName(n)) return Errorf("\"{}\" is not a valid metric name", n);
    if (std::find(names_.begin(), names_.end(), n) != names_.end()) {
      return Errorf("duplicate metrics collector registration attempted: \"{}\"", n);
    }
  }
  names_.insert(names_.end(), names.begin(), names.end());
  collectors_.push_back(std::move(c));
  return {};
}

void Registry::MustRegister(std::shared_ptr<Collector> c, std::string_view what) {
  if (auto err = Register(std::move(c)); err) {
    log::Logger logger;
    logger.WithError(err).Fatal(what.empty() ? "register metrics collector" : what);
  }
}

std::vector<Family> Registry::Gather() const {
  std::vector<std::shared_ptr<Collector>> collectors;
  {
    // Only the list of handles is copied under the lock; collecting then runs without blocking
    // registration, and the copies keep the collectors alive.
    std::lock_guard lock(mu_);
    collectors = collectors_;
  }
  std::vector<Family> out;
  for (const auto& c : collectors) c->Collect(out);
  // Being stable, the sort keeps families of equal name in the order they were collected.
  std::stable_sort(out.begin(), out.end(), [](const Family& a, const Family& b) { return a.name < b.name; });
  return out;
}

std::string Registry::Exposition() const { return WriteText(Gather()); }

// ---- Text format ----

std::string FormatValue(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  if (v == 0) return std::signbit(v) ? "-0" : "0";
  char sci[64];
  auto r = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific);
  std::string_view s(sci, r.ptr - sci);
  auto epos = s.find('e');
  int exp = 0;
  // from_chars does not accept a leading '+', so "e+06" is read from the 0, while "e-05" is read
  // from its minus sign.
  std::from_chars(s.data() + epos + (s[epos + 1] == '+' ? 2 : 1), s.data() + s.size(), exp);
  // Go's FormatFloat(v, 'g', -1, 64): the exponent form below 1e-4 and from 1e+06 on.
  if (exp < -4 || exp >= 6) return std::string(s);
  // Only exponents from -4 to 5 get here, so the shortest digits fit easily. 0.005 is "5e-03" in
  // scientific form and comes out as "0.005"; 1234567 has already returned as "1.234567e+06".
  char fixed[64];
  auto rf = std::to_chars(fixed, fixed + sizeof fixed, v, std::chars_format::fixed);
  return std::string(fixed, rf.ptr - fixed);
}

namespace {
// Quotes are escaped only inside label values, which are themselves quoted; help text keeps them
// as they are.
void AppendEscaped(std::string& out, std::string_view s, bool quotes) {
  for (char c : s) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '"':
        if (quotes) {
          out += "\\\"";
          break;
        }
        [[fallthrough]];
      default: out.push_back(c);
    }
  }
}

void AppendLabels(std::string& out, const LabelPairs& labels, std::string_view extraName = {},
                  std::string_view extraValue = {}) {
  if (labels.empty() && extraName.empty()) return;
  out.push_back('{');
  bool first = true;
  for (const auto& [k, v] : labels) {
    if (!first) out.push_back(',');
    first = false;
    out += k;
    out += "=\"";
    AppendEscaped(out, v, true);
    out.push_back('"');
  }
  if (!extraName.empty()) {
    if (!first) out.push_back(',');
    out += extraName;
    out += "=\"";
    // Appended without escaping, which holds because the callers pass only formatted numbers or
    // "+Inf".
    out += extraValue;
    out.push_back('"');
  }
  out.push_back('}');
}

std::string_view KindName(Kind k) {
  switch (k) {
    case Kind::Counter: return "counter";
    case Kind::Gauge: return "gauge";
    case Kind::Histogram: return "histogram";
    case Kind::Untyped: return "untyped";
  }
  return "untyped";
}
}  // namespace

std::string WriteText(const std::vector<Family>& families) {
  std::string out;
  out.reserve(families.size() * 128);
  for (const auto& f : families) {
    if (f.samples.empty()) continue;  // a vector without series writes nothing, as in Go
    out += "# HELP ";
    out += f.name;
    out.push_back(' ');
    AppendEscaped(out, f.help, false);
    out += "\n# TYPE ";
    out += f.name;
    out.push_back(' ');
    out += KindName(f.kind);
    out.push_back('\n');
    for (const auto& s : f.samples) {
      if (f.kind != Kind::Histogram) {
        out += f.name;
        AppendLabels(out, s.labels);
        out.push_back(' ');
        out += FormatValue(s.value);
        out.push_back('\n');
        continue;
      }
      // These counts are already cumulative, so they are written as they stand.
      for (const auto& [bound, cum] : s.buckets) {
        out += f.name;
        out += "_bucket";
        AppendLabels(out, s.labels, "le", FormatValue(bound));
        out.push_back(' ');
        out += std::to_string(cum);
        out.push_back('\n');
      }
      out += f.name;
      out += "_bucket";
      AppendLabels(out, s.labels, "le", "+Inf");
      out.push_back(' ');
      // The same number as the _count line below; the snapshot made it the total of all slots, so
      // the two cannot differ.
      out += std::to_string(s.count);
      out.push_back('\n');
      out += f.name;
      out += "_sum";
      AppendLabels(out, s.labels);
      out.push_back(' ');
      out += FormatValue(s.sum);
      out.push_back('\n');
      out += f.name;
      out += "_count";
      AppendLabels(out, s.labels);
      out.push_back(' ');
      out += std::to_string(s.count);
      out.push_back('\n');
    }
  }
  return out;
}

}  // namespace zc::metrics
