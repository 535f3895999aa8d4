// A logger whose lines the test can read.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/log.h"
#include "support/kept_lines.h"

namespace zc::service::notification::testing {

using CaptureSink = ::zc::testing::KeptLines;

struct CapturedLog {
  std::shared_ptr<CaptureSink> sink = std::make_shared<CaptureSink>();
  log::Logger logger{sink, log::Level::Debug};
};

}  // namespace zc::service::notification::testing
