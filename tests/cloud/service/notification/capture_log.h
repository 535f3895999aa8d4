// A logger whose lines the test can read.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/log.h"

namespace zc::service::notification::testing {

class CaptureSink : public log::Sink {
 public:
  void Write(std::string_view line) override {
    std::lock_guard lock(mu_);
    lines_.emplace_back(line);
  }
  std::vector<std::string> Lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // The lines that hold text.
  size_t Count(std::string_view text) const {
    size_t n = 0;
    for (const auto& l : Lines()) n += l.find(text) != std::string::npos;
    return n;
  }
  void Clear() {
    std::lock_guard lock(mu_);
    lines_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

struct CapturedLog {
  std::shared_ptr<CaptureSink> sink = std::make_shared<CaptureSink>();
  log::Logger logger{sink, log::Level::Debug};
};

}  // namespace zc::service::notification::testing
