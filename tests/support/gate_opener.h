// Opening a gate that calls held by a test wait for.
#pragma once

#include <future>
#include <utility>

namespace zc::testing {

// Sets a promise that calls held by a test wait for: at Open(), or at the latest when it goes,
// so that a case ending early leaves no call waiting. Declare it after what waits for the calls.
struct GateOpener {
  std::promise<void>& gate;
  bool open = false;
  void Open() {
    if (!std::exchange(open, true)) gate.set_value();
  }
  ~GateOpener() { Open(); }
};

}  // namespace zc::testing
