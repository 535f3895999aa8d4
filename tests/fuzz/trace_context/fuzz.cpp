// The trace context a client sends with a request (the "traceparent" and "tracestate" header
// fields), and that queue messages carry on. The first byte picks the field; the rest is its value.
//   0: a traceparent that reads has ids that are not all zero, and written again it is 55
//      characters of version 00 that read back to the same ids and sampled flag;
//   1: a tracestate kept is at most 32 members, holds no blank around a member, and is kept
//      again unchanged.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/tracing/trace.h"
#include "fuzz/check.h"

namespace {

using zc::fuzz::Check;
namespace tracing = zc::tracing;

void TraceParent(std::string_view text) {
  auto sc = tracing::ParseTraceParent(text);
  if (!sc) return;
  Check(sc->IsValid(), "a traceparent of all-zero ids read");
  Check(sc->remote, "a read traceparent not marked remote");
  const std::string written = tracing::GetTraceParentFromSpanCtx(*sc);
  Check(written.size() == 55 && written.starts_with("00-"), "the written traceparent is not of version 00");
  Check(std::none_of(written.begin(), written.end(), [](char c) { return c >= 'A' && c <= 'Z'; }),
        "the written traceparent holds upper-case letters");
  auto again = tracing::ParseTraceParent(written);
  Check(again.has_value(), "the written traceparent does not read");
  Check(again->trace_id == sc->trace_id && again->span_id == sc->span_id, "the written traceparent names other ids");
  Check(again->IsSampled() == sc->IsSampled(), "the written traceparent changes the sampled flag");
}

void TraceState(std::string_view text) {
  const std::string kept = tracing::ValidTraceState(text);
  if (kept.empty()) return;
  Check(std::count(kept.begin(), kept.end(), ',') < 32, "more than 32 tracestate members kept");
  Check(kept.front() != ' ' && kept.front() != '\t' && kept.back() != ' ' && kept.back() != '\t',
        "a kept tracestate has blanks at its ends");
  Check(kept.find(",,") == std::string::npos, "a kept tracestate has an empty member");
  Check(tracing::ValidTraceState(kept) == kept, "a kept tracestate is not kept again as it is");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] % 2 == 0) {
    TraceParent(rest);
  } else {
    TraceState(rest);
  }
  return 0;
}
