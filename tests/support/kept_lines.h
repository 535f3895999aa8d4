// A log sink that keeps every line written to it, for tests that look at what
// was logged. Safe to write from many threads while a test reads it.
#pragma once

#include <algorithm>
#include <cstddef>
#include <initializer_list>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/log.h"

namespace zc::testing {

class KeptLines final : public log::Sink {
public:
  void Write(std::string_view line) override {
    std::lock_guard lock(mu_);
    lines_.emplace_back(line);
  }
  std::vector<std::string> Lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // Every line, each ended by a newline.
  std::string Text() const {
    std::lock_guard lock(mu_);
    std::string out;
    for (const auto &l : lines_)
      out.append(l).push_back('\n');
    return out;
  }
  // The lines that hold every one of the parts.
  std::vector<std::string>
  With(std::initializer_list<std::string_view> parts) const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto &l : lines_) {
      if (std::all_of(parts.begin(), parts.end(), [&](std::string_view p) {
            return l.find(p) != std::string::npos;
          })) {
        out.push_back(l);
      }
    }
    return out;
  }
  std::vector<std::string> With(std::string_view part) const {
    return With({part});
  }
  size_t Count(std::initializer_list<std::string_view> parts) const {
    return With(parts).size();
  }
  size_t Count(std::string_view part) const { return With({part}).size(); }
  void Clear() {
    std::lock_guard lock(mu_);
    lines_.clear();
  }

private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

} // namespace zc::testing
