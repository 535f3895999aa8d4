// Small helpers of the provider tests.
#pragma once

#include <chrono>
#include <memory>
#include <string_view>

#include "common/log.h"

namespace zc::services::auth::testing {

// Gives the provider tests a logger whose lines are dropped and the wall clock in whole seconds,
// the unit in which the ID tokens' times are written.
struct NullSink : log::Sink {
  void Write(std::string_view) override {}
};

inline log::Logger Quiet() { return log::Logger(std::make_shared<NullSink>(), log::Level::Error); }

inline int64_t Now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace zc::services::auth::testing
