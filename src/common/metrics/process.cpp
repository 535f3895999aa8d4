// The process collector: the process's figures read from /proc at each gathering.
#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "common/metrics/metrics.h"

namespace zc::metrics {
namespace {

// When ok stays false the other fields mean nothing, and Collect leaves out the five families
// built from them.
struct ProcStat {
  bool ok = false;
  double cpuSeconds = 0;
  double threads = 0;
  double startTime = 0;
  double vsize = 0;
  double rss = 0;
};

// The boot time in seconds since the epoch, from the btime line. The file is parsed on the first
// call and the result kept, so later gatherings cost no read and the start time does not shift
// between them.
double BootTime() {
  static const double boot = [] {
    std::ifstream in("/proc/stat");
    std::string line;
    while (std::getline(in, line)) {
      if (line.starts_with("btime ")) return std::stod(line.substr(6));
    }
    return 0.0;
  }();
  return boot;
}

ProcStat ReadStat() {
  ProcStat st;
  std::ifstream in("/proc/self/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name may hold blanks and parentheses; the fields start after the last ')'.
  auto close = text.rfind(')');
  if (close == std::string::npos) return st;
  std::istringstream fields(text.substr(close + 1));
  std::vector<std::string> f;  // f[0] is field 3 (state)
  for (std::string tok; fields >> tok;) f.push_back(tok);
  // The highest field used below is 24, which sits at f[21], so 22 tokens must be there before
  // at() may index.
  if (f.size() < 22) return st;
  // Takes field numbers counted from 1, as the proc manual does: field 14 is f[11].
  auto at = [&](int field) { return std::stod(f[field - 3]); };
  static const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
  static const double page = static_cast<double>(sysconf(_SC_PAGESIZE));
  // User and system time are counted in clock ticks: at 100 ticks a second, 250 + 50 ticks make 3
  // seconds.
  st.cpuSeconds = (at(14) + at(15)) / ticks;
  st.threads = at(20);
  // Field 22 counts ticks since boot, so the boot time turns it into an epoch time.
  st.startTime = BootTime() + at(22) / ticks;
  st.vsize = at(23);
  // The resident size is given in pages, unlike the virtual size above, which is already in bytes.
  st.rss = at(24) * page;
  st.ok = true;
  return st;
}

double OpenFDs() {
  DIR* d = opendir("/proc/self/fd");
  if (!d) return 0;
  double n = 0;
  while (dirent* e = readdir(d)) {
    // Skips "." and "..", which are no descriptors.
    if (e->d_name[0] != '.') ++n;
  }
  closedir(d);
  return n - 1;  // the descriptor of the directory listing itself
}

class ProcessCollector : public Collector {
 public:
  // Lists all names Collect can emit, including those it leaves out when a read fails, so that
  // clashes show at registration.
  std::vector<std::string> Names() const override {
    return {"process_cpu_seconds_total", "process_max_fds", "process_open_fds", "process_resident_memory_bytes",
            "process_start_time_seconds", "process_threads", "process_virtual_memory_bytes"};
  }

  void Collect(std::vector<Family>& out) const override {
    auto add = [&](std::string name, std::string help, Kind kind, double v) {
      Family f{std::move(name), std::move(help), kind, {}};
      f.samples.emplace_back().value = v;
      out.push_back(std::move(f));
    };
    ProcStat st = ReadStat();
    if (st.ok) {
      add("process_cpu_seconds_total", "Total user and system CPU time spent in seconds.", Kind::Counter, st.cpuSeconds);
      add("process_resident_memory_bytes", "Resident memory size in bytes.", Kind::Gauge, st.rss);
      add("process_virtual_memory_bytes", "Virtual memory size in bytes.", Kind::Gauge, st.vsize);
      add("process_start_time_seconds", "Start time of the process since unix epoch in seconds.", Kind::Gauge,
          st.startTime);
      add("process_threads", "Number of OS threads in the process.", Kind::Gauge, st.threads);
    }
    add("process_open_fds", "Number of open file descriptors.", Kind::Gauge, OpenFDs());
    rlimit lim{};
    if (getrlimit(RLIMIT_NOFILE, &lim) == 0) {
      // This is the soft limit; an unlimited one is exposed as -1.
      add("process_max_fds", "Maximum number of open file descriptors.", Kind::Gauge,
          lim.rlim_cur == RLIM_INFINITY ? -1.0 : static_cast<double>(lim.rlim_cur));
    }
  }
};

}  // namespace

std::shared_ptr<Collector> NewProcessCollector() { return std::make_shared<ProcessCollector>(); }

}  // namespace zc::metrics
