/*
 * Serves plain-text and XML views of the running process over HTTP, chosen by what follows a path
 * prefix. The handler strips the prefix, compares the rest with fixed route names and builds the
 * body anew for each request from /proc/self/task, the allocator or the stored arguments. Nothing
 * is kept between requests but the prefix.
 */
#include "common/metrics/profiler.h"

#include <malloc.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/env.h"

namespace zc::metrics {
namespace {

// Reads to the end of the stream instead of asking for a size, as /proc files report a size of 0.
// A file that cannot be opened gives an empty string.
std::string ReadSmall(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string Threads() {
  std::string out;
  std::error_code ec;
  // With ec given, a directory that cannot be opened yields no entries instead of throwing. A
  // thread may end during the walk; its name and state then come out empty.
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::string id = e.path().filename().string();
    std::string name = ReadSmall(e.path() / "comm");
    while (!name.empty() && name.back() == '\n') name.pop_back();
    std::string state;
    std::istringstream status(ReadSmall(e.path() / "status"));
    for (std::string line; std::getline(status, line);) {
      // "State:\tS (sleeping)" leaves "\tS (sleeping)" here; the loop below strips the leading
      // tab.
      if (line.rfind("State:", 0) == 0) state = line.substr(6);
    }
    while (!state.empty() && (state.front() == ' ' || state.front() == '\t')) state.erase(0, 1);
    out += id + " " + name + " " + state + "\n";
  }
  return out;
}

std::string Heap() {
  char* buf = nullptr;
  size_t len = 0;
  FILE* f = open_memstream(&buf, &len);
  if (f == nullptr) return {};
  malloc_info(0, f);
  // Closing the stream flushes it and settles buf and len, so both may be read only after this.
  // The buffer is malloc'ed and belongs to the caller, hence the free below.
  std::fclose(f);
  std::string out(buf, len);
  std::free(buf);
  return out;
}

}  // namespace

// The prefix must not end in a slash, as the route names start with one: "/debug/pprof" leaves
// "/heap" of "/debug/pprof/heap".
http::Handler ProfilingHandler(std::string prefix) {
  return [prefix = std::move(prefix)](http::ResponseWriter& w, http::Request& r) {
    if (r.path.rfind(prefix, 0) != 0) {
      http::NotFound(w, r);
      return;
    }
    std::string name = r.path.substr(prefix.size());
    auto text = [&](std::string body, std::string_view type = "text/plain; charset=utf-8") {
      w.Header().Set("Content-Type", type);
      w.Header().Set("X-Content-Type-Options", "nosniff");
      (void)w.Write(body);
    };
    if (name == "/" || name.empty()) {
      text(
          "profiles:\n  cmdline\n  heap\n  allocs\n  threads\n  threadcreate\n"
          "not available in this runtime: profile, trace, symbol, block, mutex\n");
    } else if (name == "/cmdline") {
      std::string line;
      for (const auto& a : ProcessArgs()) {
        if (!line.empty()) line += '\0';
        line += a;
      }
      text(line);
    } else if (name == "/heap" || name == "/allocs") {
      text(Heap(), "application/xml");
    } else if (name == "/threads") {
      text(Threads());
    } else if (name == "/threadcreate") {
      size_t n = 0;
      std::error_code ec;
      for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task", ec)) ++n;
      text("threads " + std::to_string(n) + "\n");
    } else if (name == "/profile" || name == "/trace" || name == "/symbol" || name == "/block" || name == "/mutex") {
      http::WriteErrorText(w, "profile not available in this runtime", http::StatusNotImplemented);
    } else {
      http::WriteErrorText(w, "Unknown profile", http::StatusNotFound);
    }
  };
}

}  // namespace zc::metrics
