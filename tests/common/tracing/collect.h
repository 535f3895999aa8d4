// A span processor that keeps every ended span, for tests.
#pragma once

#include <mutex>
#include <vector>

#include "common/tracing/trace.h"

namespace zc::tracing {

class CollectSpans : public SpanProcessor {
 public:
  void OnEnd(SpanData s) override {
    std::lock_guard lock(mu_);
    spans_.push_back(std::move(s));
  }
  Error ForceFlush(const Context&) override { return {}; }
  Error Shutdown(const Context&) override { return {}; }
  std::vector<SpanData> Spans() {
    std::lock_guard lock(mu_);
    return spans_;
  }
  void Clear() {
    std::lock_guard lock(mu_);
    spans_.clear();
  }

 private:
  std::mutex mu_;
  std::vector<SpanData> spans_;
};

inline const AttributeValue* FindAttr(const SpanData& s, std::string_view key) {
  for (const auto& a : s.attributes) {
    if (a.key == key) return &a.value;
  }
  return nullptr;
}

}  // namespace zc::tracing
