/*
 * Finds an optional environment file in the program's arguments, turns its lines into process
 * variables, and reads single variables back trimmed and checked. The order matters: the arguments
 * are stored first, InitEnvironmentIfNeeded then drops the program name and loads the file, and
 * only reads after that see the file's values. A mutex guards the stored arguments but not the
 * environment, so loading belongs before other threads start reading variables.
 */
#include "common/env.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <mutex>
#include <ostream>

#include <fmt/format.h>

#include "common/log.h"
#include "common/logstd.h"
#include "common/strings.h"

namespace zc {
namespace {

std::mutex g_args_mu;
std::vector<std::string> g_args;
// Tells a stored empty list from no call at all, so that ProcessArgs turns to /proc only in the
// second case.
bool g_args_set = false;

// Lowers the first letter of the C library's text, so ENOENT reads "no such file or directory" in
// the C locale.
std::string SysText(int errnum) {
  std::string text = std::strerror(errnum);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

// Go's %q for the texts we quote (ASCII escapes as in a JSON string).
std::string Quote(std::string_view s) {
  std::string out;
  log::AppendJSONString(out, s, false);
  return out;
}

// Sets the variable of one line; false when the environment refuses it.
bool SetVariable(std::string_view line) {
  auto eq = line.find('=');
  // A line without "=" (a blank one, say) counts as success, so it passes even under
  // RefusedEnvName::kFail. The split is at the first "=": "A=b=c" sets A to "b=c".
  if (eq == std::string_view::npos) return true;
  std::string name(line.substr(0, eq));
  std::string value(line.substr(eq + 1));
  // The environment cannot hold these.
  if (name.empty() || name.find('\0') != std::string::npos || value.find('\0') != std::string::npos) return false;
  // The last argument lets a line replace a value the process already has, and a later line
  // replace an earlier one.
  return ::setenv(name.c_str(), value.c_str(), 1) == 0;
}

}  // namespace

void SetProcessArgs(int argc, const char* const* argv) {
  std::lock_guard lock(g_args_mu);
  g_args.assign(argv, argv + argc);
  g_args_set = true;
}

std::vector<std::string> ProcessArgs() {
  {
    std::lock_guard lock(g_args_mu);
    if (g_args_set) return g_args;
  }
  std::vector<std::string> args;
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  // Each argument in cmdline ends with a NUL, so splitting there keeps empty arguments and adds no
  // extra one at the end.
  std::string arg;
  while (std::getline(in, arg, '\0')) args.push_back(arg);
  return args;
}

std::string FileFlagUsage(const FileFlag& flag) {
  return fmt::format("Usage of {}:\n  -{} string\n    \t{}\n", flag.set_name, flag.name, flag.usage);
}

Result<std::string> ParsePathToEnvFlag(const std::vector<std::string>& args, std::ostream& diag) {
  return ParseFileFlag(args, kPathToEnvFlag, diag);
}

Result<std::string> ParseFileFlag(const std::vector<std::string>& args, const FileFlag& flag, std::ostream& diag) {
  std::string path;
  auto fail = [&](std::string text) -> Result<std::string> {
    diag << text << "\n" << FileFlagUsage(flag);
    return Fail(NewError(std::move(text)));
  };
  size_t i = 0;
  while (i < args.size()) {
    const std::string& arg = args[i];
    // A lone "-" is a non-flag too, and ends the flags like any plain word.
    if (arg.size() < 2 || arg[0] != '-') break;  // the first non-flag ends the flags
    size_t minuses = 1;
    if (arg[1] == '-') {
      minuses = 2;
      if (arg.size() == 2) break;  // "--" ends the flags
    }
    std::string name = arg.substr(minuses);
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + arg);
    // From here i is the index behind the flag, where a separate value would stand.
    ++i;
    bool has_value = false;
    std::string value;
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      // Kept apart from the value itself, because "-pathToEnv=" gives an empty value and must not
      // take the next argument.
      has_value = true;
    }
    if (name != flag.name) {
      if (name == "help" || name == "h") {
        diag << FileFlagUsage(flag);
        return Fail(NewError("flag: help requested"));
      }
      return fail("flag provided but not defined: -" + name);
    }
    if (!has_value) {
      if (i >= args.size()) return fail("flag needs an argument: -" + name);
      // The next argument is taken whatever it looks like: "-pathToEnv -x" gives the path "-x".
      value = args[i++];
    }
    path = std::move(value);
  }
  return path;
}

// Sets each variable as soon as its line is complete, so an error midway leaves the variables of
// earlier lines set.
Error LoadEnvFile(const std::string& path, RefusedEnvName refused) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return NewError(fmt::format("open {}: {}", path, SysText(errno)));
  // Carries the unfinished end of one chunk over to the next read, since a line may span several
  // chunks.
  std::string line;
  char buf[16 * 1024];
  Error err;
  for (bool eof = false; !eof && !err;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // A signal cut the read short before any data came; eof is still false, so the loop reads
      // again.
      if (errno == EINTR) continue;
      err = NewError(fmt::format("read {}: {}", path, SysText(errno)));
      break;
    }
    eof = n == 0;
    std::string_view chunk(buf, static_cast<size_t>(n));
    // A line may hold kMaxEnvLineBytes before its line feed (a carriage return before the line
    // feed is not counted); the last line the same.
    auto finish = [&] {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.size() > kMaxEnvLineBytes) return NewError("bufio.Scanner: token too long");
      bool set = SetVariable(line);
      line.clear();
      if (!set && refused == RefusedEnvName::kFail) return NewError("setenv: invalid argument");
      return Error();
    };
    while (!chunk.empty() && !err) {
      auto lf = chunk.find('\n');
      // Without a line feed lf is npos and substr takes the whole rest of the chunk.
      line.append(chunk.substr(0, lf));
      // One byte over the limit is let through because it may be the carriage return that finish
      // drops: 65,537 bytes pass there only if the last is that one, while 65,538 fail here.
      // Checking before the line feed is found also bounds the memory a line can take.
      if (line.size() > kMaxEnvLineBytes + 1) {
        err = NewError("bufio.Scanner: token too long");
        break;
      }
      if (lf == std::string_view::npos) break;
      chunk.remove_prefix(lf + 1);
      err = finish();
    }
    // A last line without a line feed is still pending when read returns 0, and is set here.
    if (eof && !err && !line.empty()) err = finish();
  }
  ::close(fd);
  return err;
}

Error InitEnvironmentFromArgs(const std::vector<std::string>& args, std::ostream& diag) {
  auto path = ParsePathToEnvFlag(args, diag);
  if (!path) return path.error();
  // No flag, or an empty value for it, is a success without any file.
  if (path->empty()) return {};
  return LoadEnvFile(*path);
}

void InitEnvironmentIfNeeded() {
  auto args = ProcessArgs();
  if (!args.empty()) args.erase(args.begin());
  if (auto err = InitEnvironmentFromArgs(args, std::cerr); err) {
    std::cerr.flush();
    FatalCheck({}, err);
  }
}

std::string TrimmedEnv(std::string_view key) {
  const char* v = std::getenv(std::string(key).c_str());
  return v ? std::string(TrimSpace(v)) : std::string();
}

Result<std::string> TryReadEnvAndCheck(std::string_view key) {
  std::string v = TrimmedEnv(key);
  if (v.empty()) return Fail(NewError(fmt::format("{} can`t be empty", key)));
  return v;
}

Result<int64_t> TryReadEnvOrDefaultEnsureInt(std::string_view key, int64_t def) {
  std::string v = TrimmedEnv(key);
  if (v.empty()) return def;
  std::string_view digits = v;
  bool neg = false;
  // std::from_chars takes a minus but no plus, so the sign comes off here and only a minus is put
  // back: "+5" is parsed as "5".
  if (digits[0] == '+' || digits[0] == '-') {
    neg = digits[0] == '-';
    digits.remove_prefix(1);
  }
  auto fail = [&](std::string_view why) {
    return Fail(NewError(
        fmt::format("bad format for param: {} error: strconv.Atoi: parsing {}: {}", key, Quote(v), why)));
  };
  if (digits.empty()) return fail("invalid syntax");
  // Must run before the sign is put back, or "+-5" would reach from_chars as "-5" and be accepted.
  for (char c : digits) {
    if (c < '0' || c > '9') return fail("invalid syntax");
  }
  // Parse with the sign so that the most negative value fits.
  std::string signed_digits = (neg ? "-" : "") + std::string(digits);
  int64_t out = 0;
  auto res = std::from_chars(signed_digits.data(), signed_digits.data() + signed_digits.size(), out);
  if (res.ec == std::errc::result_out_of_range) return fail("value out of range");
  if (res.ec != std::errc() || res.ptr != signed_digits.data() + signed_digits.size()) return fail("invalid syntax");
  return out;
}

std::string ReadEnvAndCheck(std::string_view key) {
  auto v = TryReadEnvAndCheck(key);
  if (!v) AbortWithPanic(v.error().Message());
  return *v;
}

std::string ReadEnvOrDefault(std::string_view key, std::string_view def) {
  std::string v = TrimmedEnv(key);
  return v.empty() ? std::string(def) : v;
}

bool ReadEnvOrDefaultEnsureBool(std::string_view key, bool def) {
  std::string v = TrimmedEnv(key);
  if (v.empty()) return def;
  for (auto& c : v) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // Any other non-blank text, such as "1" or "yes", gives false even when def is true.
  return v == "true";
}

int64_t ReadEnvOrDefaultEnsureInt(std::string_view key, int64_t def) {
  auto v = TryReadEnvOrDefaultEnsureInt(key, def);
  if (!v) AbortWithPanic(v.error().Message());
  return *v;
}

}  // namespace zc
