/*
 * Exercises counters, gauges, histograms and the collector of process figures, both as Prometheus
 * text and as raw samples. In the text tests, collectors are registered with a registry, updated
 * directly or through the child picked by their label values, and rendered by Exposition. The
 * concurrency and process tests skip the registry and read families through Collect, or a
 * histogram through Snapshot. Register returns an Error that is true on failure, so success is
 * asserted with ASSERT_FALSE. Each test builds its own registry and metrics, so the tests depend
 * on no order among themselves.
 */
#include "common/metrics/metrics.h"

#include <atomic>

#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <thread>

#include <gtest/gtest.h>

#include "support/system.h"

namespace zc::metrics {
namespace {

// Gives the first sample of the named family. A family without samples counts as missing: the test
// is marked failed, but it runs on with -1, so the caller's comparison is still evaluated.
double ValueOf(const std::vector<Family>& fams, std::string_view name) {
  for (const auto& f : fams) {
    if (f.name == name && !f.samples.empty()) return f.samples[0].value;
  }
  ADD_FAILURE() << "no family " << name;
  return -1;
}

// `promtool check metrics` on the text: its exit status and output.
std::pair<int, std::string> PromtoolCheck(const std::string& text) {
  // The qualification matters: a bare PromtoolCheck(text) here would find this function itself and
  // recurse.
  auto r = zc::testing::PromtoolCheck(text);
  return {r.status, r.out};
}

TEST(Metrics, ExpositionOfEveryKind) {
  Registry reg;
  auto reqs = std::make_shared<CounterVec>(Opts{"http_requests_total", "Total requests served by server"},
                                           std::vector<std::string>{"status"});
  auto bytes = std::make_shared<CounterMetric>(Opts{"bytes_sent_total", "Total bytes sent to clients"});
  auto gauge = std::make_shared<GaugeVec>(Opts{"domains_total", "Total \\ domains\ncount"},
                                          std::vector<std::string>{"status"});
  auto hist = std::make_shared<HistogramVec>(Opts{"d_seconds", "Duration"}, std::vector<std::string>{"status"});
  // No child is ever created for this one, and the expected text has no line for it, not even HELP
  // or TYPE.
  auto empty = std::make_shared<CounterVec>(Opts{"unused_total", "Never touched"}, std::vector<std::string>{"x"});
  for (auto c : std::vector<std::shared_ptr<Collector>>{reqs, bytes, gauge, hist, empty}) {
    ASSERT_FALSE(reg.Register(c));
  }
  reqs->WithLabelValues({"404"}).Inc();
  reqs->WithLabelValues({"200"}).Add(2);
  reqs->WithLabelValues({"200"}).Add(-5);  // counters never go down
  (*bytes)->Add(1500);
  gauge->WithLabelValues({"a\"b\\c\nd"}).Set(-3);
  // The reference keeps hold of one child, so all three observations land in the same series.
  auto& h = hist->WithLabelValues({"ok"});
  h.Observe(0.005);  // on a bound: counted in that bucket
  h.Observe(0.3);
  h.Observe(42);

  // Families come out sorted by name and children by label value, whatever the order of
  // registration or first use: 200 precedes 404 though it was touched later. Buckets are
  // cumulative: 0.005 counts from the first bound on, 0.3 joins at 0.5, and 42 shows only in +Inf,
  // giving 1, 2 and 3. HELP text escapes backslash and newline; label values escape the double
  // quote too.
  EXPECT_EQ(reg.Exposition(),
            "# HELP bytes_sent_total Total bytes sent to clients\n"
            "# TYPE bytes_sent_total counter\n"
            "bytes_sent_total 1500\n"
            "# HELP d_seconds Duration\n"
            "# TYPE d_seconds histogram\n"
            "d_seconds_bucket{status=\"ok\",le=\"0.005\"} 1\n"
            "d_seconds_bucket{status=\"ok\",le=\"0.01\"} 1\n"
            "d_seconds_bucket{status=\"ok\",le=\"0.025\"} 1\n"
            "d_seconds_bucket{status=\"ok\",le=\"0.05\"} 1\n"
            "d_seconds_bucket{status=\"ok\",le=\"0.1\"} 1\n"
            "d_seconds_bucket{status=\"ok\",le=\"0.25\"} 1\n"
            "d_seconds_bucket{status=\"ok\",le=\"0.5\"} 2\n"
            "d_seconds_bucket{status=\"ok\",le=\"1\"} 2\n"
            "d_seconds_bucket{status=\"ok\",le=\"2.5\"} 2\n"
            "d_seconds_bucket{status=\"ok\",le=\"5\"} 2\n"
            "d_seconds_bucket{status=\"ok\",le=\"10\"} 2\n"
            "d_seconds_bucket{status=\"ok\",le=\"+Inf\"} 3\n"
            "d_seconds_sum{status=\"ok\"} 42.305\n"
            "d_seconds_count{status=\"ok\"} 3\n"
            "# HELP domains_total Total \\\\ domains\\ncount\n"
            "# TYPE domains_total gauge\n"
            "domains_total{status=\"a\\\"b\\\\c\\nd\"} -3\n"
            "# HELP http_requests_total Total requests served by server\n"
            "# TYPE http_requests_total counter\n"
            "http_requests_total{status=\"200\"} 2\n"
            "http_requests_total{status=\"404\"} 1\n");
}

TEST(Metrics, PromtoolAcceptsTheExposition) {
  Registry reg;
  ASSERT_FALSE(reg.Register(NewProcessCollector()));
  auto c = std::make_shared<CounterVec>(Opts{"things_total", "Things with \"quotes\" and \\ slashes"},
                                        std::vector<std::string>{"kind", "os"});
  auto h = std::make_shared<HistogramMetric>(Opts{"wait_seconds", "Waiting time"});
  auto g = std::make_shared<GaugeMetric>(Opts{"level", "A level"});
  ASSERT_FALSE(reg.Register(c));
  ASSERT_FALSE(reg.Register(h));
  ASSERT_FALSE(reg.Register(g));
  c->WithLabelValues({"a\nb", "fcm"}).Inc();
  // An empty label value and a fractional count must both survive the parser.
  c->WithLabelValues({"", "apns"}).Add(0.5);
  (*h)->Observe(1e-9);
  (*h)->Observe(1234567.5);
  (*g)->Set(1e-7);
  std::string text = reg.Exposition();
  auto [status, out] = PromtoolCheck(text);
  EXPECT_EQ(status, 0) << out << "\n" << text;
  EXPECT_EQ(out, "") << text;  // no lint complaints either
}

TEST(Metrics, RegistrationRejectsClashesAndBadNames) {
  Registry reg;
  ASSERT_FALSE(reg.Register(std::make_shared<CounterMetric>(Opts{"a_total", "x"})));
  // The name alone makes the clash: both the kind and the help text differ here.
  Error dup = reg.Register(std::make_shared<GaugeMetric>(Opts{"a_total", "y"}));
  ASSERT_TRUE(dup);
  EXPECT_NE(dup.Message().find("duplicate metrics collector registration attempted"), std::string::npos);
  // A metric name may not begin with a digit.
  EXPECT_TRUE(reg.Register(std::make_shared<CounterMetric>(Opts{"1bad", "x"})));
  // Label names starting with two underscores are reserved in Prometheus.
  EXPECT_TRUE(reg.Register(std::make_shared<CounterVec>(Opts{"ok_total", "x"}, std::vector<std::string>{"__res"})));
  EXPECT_TRUE(reg.Register(std::make_shared<CounterVec>(Opts{"ok2_total", "x"}, std::vector<std::string>{"a-b"})));
  // A refused collector leaves nothing behind: its name is still free.
  EXPECT_FALSE(reg.Register(std::make_shared<CounterMetric>(Opts{"ok_total", "x"})));
  // Each registry is separate.
  Registry other;
  EXPECT_FALSE(other.Register(std::make_shared<CounterMetric>(Opts{"a_total", "x"})));
}

TEST(Metrics, MustRegisterEndsTheProcessOnAClash) {
  // The block runs in a child process, so the exit with status 1 leaves the test binary running.
  EXPECT_EXIT(
      {
        Registry reg;
        reg.MustRegister(std::make_shared<CounterMetric>(Opts{"a_total", "x"}));
        reg.MustRegister(std::make_shared<CounterMetric>(Opts{"a_total", "x"}), "register push request total");
      },
      ::testing::ExitedWithCode(1), "");
}

TEST(Metrics, WrongNumberOfLabelValuesThrows) {
  CounterVec v(Opts{"x_total", "x"}, {"a", "b"});
  EXPECT_THROW(v.WithLabelValues({"only one"}), std::invalid_argument);
  EXPECT_NO_THROW(v.WithLabelValues({"1", "2"}));
}

TEST(Metrics, ConcurrentUpdatesAreNotLost) {
  CounterVec v(Opts{"c_total", "c"}, {"k"});
  Histogram h(DefBuckets());
  Gauge g;
  constexpr int kThreads = 8, kPer = 20000;
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop goes on changing it; the metrics are shared by
    // reference and outlive the threads, which are joined below.
    ts.emplace_back([&, t] {
      // Eight threads share three keys (0, 3 and 6 use "0"), so they compete to create a child as
      // well as to update it.
      std::string key = std::to_string(t % 3);
      for (int i = 0; i < kPer; ++i) {
        v.WithLabelValues({key}).Inc();
        h.Observe(0.5);
        // Four odd threads add 1 and four even ones subtract 1, so the gauge must end at exactly
        // 0.
        g.Add(t % 2 ? 1 : -1);
      }
    });
  }
  for (auto& t : ts) t.join();
  std::vector<Family> fams;
  v.Collect(fams);
  double total = 0;
  ASSERT_EQ(fams[0].samples.size(), 3u);
  for (const auto& s : fams[0].samples) total += s.value;
  EXPECT_EQ(total, kThreads * kPer);
  Sample s = h.Snapshot();
  EXPECT_EQ(s.count, static_cast<uint64_t>(kThreads * kPer));
  // 160000 observations of 0.5 make 80000; multiples of 0.5 are exact in binary, so the order of
  // additions cannot change the sum.
  EXPECT_DOUBLE_EQ(s.sum, 0.5 * kThreads * kPer);
  EXPECT_EQ(s.buckets[5].second, 0u);                         // le 0.25
  EXPECT_EQ(s.buckets[6].second, static_cast<uint64_t>(kThreads * kPer));  // le 0.5
  EXPECT_EQ(g.Value(), 0);
}

TEST(Metrics, FormatValueMatchesGoFloatText) {
  // The cases sit on both sides of the switch to exponent form: 0.0001 and 123456 stay plain,
  // 0.00001 and 1000000 do not. 0.1 + 0.2 needs all 17 digits to read back as the same double.
  struct Case {
    double v;
    const char* want;
  } cases[] = {
      {0, "0"},           {1, "1"},           {-3, "-3"},          {0.005, "0.005"},       {42.305, "42.305"},
      {0.0001, "0.0001"}, {0.00001, "1e-05"}, {123456, "123456"},  {1000000, "1e+06"},     {1234567.5, "1.2345675e+06"},
      {1e-9, "1e-09"},    {HUGE_VAL, "+Inf"},  {-HUGE_VAL, "-Inf"},  {0.1 + 0.2, "0.30000000000000004"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatValue(c.v), c.want) << c.v;
  EXPECT_EQ(FormatValue(std::nan("")), "NaN");
}

TEST(Metrics, ProcessCollectorReadsThisProcess) {
  std::vector<Family> fams;
  // This reading must precede the extra thread, as it is the baseline for the thread count and CPU
  // time.
  NewProcessCollector()->Collect(fams);
  // The extra thread lives until the second reading is taken, however slow the machine.
  std::atomic<bool> collected{false};
  std::thread extra([&] {
    while (!collected) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  std::vector<Family> withThread;
  NewProcessCollector()->Collect(withThread);
  // Must come before the join, since the thread loops until it sees the flag.
  collected = true;
  extra.join();
  EXPECT_GE(ValueOf(fams, "process_threads"), 1);
  EXPECT_GT(ValueOf(withThread, "process_threads"), ValueOf(fams, "process_threads"));
  EXPECT_GT(ValueOf(fams, "process_resident_memory_bytes"), 1 << 20);
  EXPECT_GT(ValueOf(fams, "process_virtual_memory_bytes"), ValueOf(fams, "process_resident_memory_bytes"));
  // Standard input, output and error account for the three.
  EXPECT_GE(ValueOf(fams, "process_open_fds"), 3);
  EXPECT_GT(ValueOf(fams, "process_max_fds"), 0);
  // CPU time spent in between shows in the counter (it counts in ticks of 10 ms).
  const double cpuBefore = ValueOf(fams, "process_cpu_seconds_total");
  // Measures CPU time of the whole process, not wall time, so a busy machine lengthens the spin
  // rather than weakening the check.
  auto cpuNow = [] {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
  };
  const double spinStart = cpuNow();
  // volatile keeps the compiler from dropping the increments.
  volatile uint64_t sink = 0;
  while (cpuNow() - spinStart < 0.3) sink = sink + 1;
  std::vector<Family> afterSpin;
  NewProcessCollector()->Collect(afterSpin);
  // 0.3 s was burned; the 0.05 s of slack absorbs tick rounding.
  EXPECT_GE(ValueOf(afterSpin, "process_cpu_seconds_total") - cpuBefore, 0.25);
  EXPECT_LE(ValueOf(afterSpin, "process_cpu_seconds_total"), cpuNow() + 0.05);
  double start = ValueOf(fams, "process_start_time_seconds");
  double now = static_cast<double>(std::time(nullptr));
  // time() drops the fraction of a second, hence the extra second.
  EXPECT_LE(start, now + 1);
  EXPECT_GT(start, now - 600);  // this test binary started moments ago
}

}  // namespace
}  // namespace zc::metrics
