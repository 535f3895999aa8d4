/*
 * Counts the CPUs in the calling thread's affinity mask, else the hardware count, where an unknown
 * 0 becomes 1.
 */
#include "common/cores.h"

#include <sched.h>

#include <algorithm>
#include <thread>

namespace zc {

int AllowedCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof(set), &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return n;
  }
  return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

}  // namespace zc
