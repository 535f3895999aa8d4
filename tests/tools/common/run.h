// Runs a program of the build for a test and collects what it wrote and its exit status.
#pragma once

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace zc::testing {

struct RunResult {
  int status = -1;  // exit status, or -1 when it did not exit normally
  std::string out;
  std::string err;
};

inline std::string ReadWholeFile(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), {}};
}

// How RunProgramWith starts the program, beyond its arguments.
struct RunOptions {
  std::map<std::string, std::string> env;  // variables to set (an empty value unsets)
  std::string stdout_path;                  // standard output goes here instead of being collected
  bool close_stdout = false;                // standard output closed
  long file_size_limit = -1;                // RLIMIT_FSIZE in bytes (-1: the test's own)
};

// Runs program with args (no shell) as the options say.
inline RunResult RunProgramWith(const std::string& program, const std::vector<std::string>& args,
                                const RunOptions& opts) {
  static std::atomic<int> seq{0};  // runs may start from several threads
  auto dir = std::filesystem::temp_directory_path() /
             ("zc-run-" + std::to_string(::getpid()) + "-" + std::to_string(++seq));
  std::filesystem::create_directories(dir);
  auto out = dir / "out", err = dir / "err";
  const std::string out_path = opts.stdout_path.empty() ? out.string() : opts.stdout_path;
  pid_t pid = ::fork();
  if (pid == 0) {
    for (const auto& [k, v] : opts.env) {
      if (v.empty()) ::unsetenv(k.c_str());
      else ::setenv(k.c_str(), v.c_str(), 1);
    }
    if (!std::freopen(out_path.c_str(), "w", stdout) || !std::freopen(err.c_str(), "w", stderr)) ::_exit(127);
    if (opts.close_stdout) ::close(STDOUT_FILENO);
    if (opts.file_size_limit >= 0) {
      rlimit lim{static_cast<rlim_t>(opts.file_size_limit), static_cast<rlim_t>(opts.file_size_limit)};
      if (::setrlimit(RLIMIT_FSIZE, &lim) != 0) ::_exit(127);
    }
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(program.c_str(), argv.data());
    ::_exit(127);
  }
  int ws = 0;
  ::waitpid(pid, &ws, 0);
  RunResult r;
  r.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
  if (opts.stdout_path.empty()) r.out = ReadWholeFile(out);
  r.err = ReadWholeFile(err);
  std::filesystem::remove_all(dir);
  return r;
}

// Runs program with args (no shell), extra environment variables set (an empty value unsets).
inline RunResult RunProgram(const std::string& program, const std::vector<std::string>& args,
                            const std::map<std::string, std::string>& env = {}) {
  return RunProgramWith(program, args, RunOptions{.env = env});
}

}  // namespace zc::testing
