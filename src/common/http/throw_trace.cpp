#include "common/http/throw_trace.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>

#include <boost/stacktrace/frame.hpp>

#include "common/log.h"

namespace {

constexpr int kMaxFrames = 64;

struct ThrowRecord {
  const void* object = nullptr;
  int count = 0;
  void* frames[kMaxFrames];
};

thread_local ThrowRecord t_last_throw;

using CxaThrow = void (*)(void*, std::type_info*, void (*)(void*));

CxaThrow RealCxaThrow() {
  static CxaThrow real = reinterpret_cast<CxaThrow>(dlsym(RTLD_NEXT, "__cxa_throw"));
  return real;
}

// backtrace() loads its unwinder on first use; do that at start, not inside a first throw.
const bool kWarmed = [] {
  void* frames[2];
  ::backtrace(frames, 2);
  RealCxaThrow();
  return true;
}();

}  // namespace

namespace __cxxabiv1 {

// Records the call stack of every throw, then throws as usual.
extern "C" void __cxa_throw(void* object, std::type_info* type, void (*destructor)(void*)) {
  ThrowRecord& rec = t_last_throw;
  rec.object = object;
  rec.count = ::backtrace(rec.frames, kMaxFrames);
  RealCxaThrow()(object, type, destructor);
  __builtin_unreachable();
}

}  // namespace __cxxabiv1

namespace zc::http::detail {

std::string ThrowStackJSON(const void* thrown) {
  const ThrowRecord& rec = t_last_throw;
  std::string out = "[";
  if (rec.count > 0 && (thrown == nullptr || thrown == rec.object)) {
    // Frame 0 is the recording hook itself.
    for (int i = 1; i < rec.count; ++i) {
      boost::stacktrace::frame f(rec.frames[i]);
      if (out.size() > 1) out += ',';
      out += "{\"file\":";
      log::AppendJSONString(out, f.source_file());
      out += ",\"function\":";
      log::AppendJSONString(out, f.name());
      out += ",\"line\":";
      out += std::to_string(f.source_line());
      out += '}';
    }
  }
  out += ']';
  return out;
}

}  // namespace zc::http::detail
