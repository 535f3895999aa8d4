// Configuration from the process environment: the optional environment file named by the flag
// -pathToEnv, and readers of single variables with trimming, defaults and checks.
//
// The Try* forms return errors; the plain forms are start-up checks that end the process.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace zc {

// Keeps the program's arguments for the flag readers; main calls it first.
void SetProcessArgs(int argc, const char* const* argv);
// The arguments given to SetProcessArgs; without that call, the ones in /proc/self/cmdline.
std::vector<std::string> ProcessArgs();

// The longest line of an environment file (64 KiB), line feed not counted.
inline constexpr size_t kMaxEnvLineBytes = 64 * 1024;

// A command line of one flag that names a file: the flag set's name (shown in the usage text
// "Usage of <set>:"), the flag's name and its usage text.
struct FileFlag {
  std::string_view set_name;
  std::string_view name;
  std::string_view usage;
};

// The back end's flag: set "config", flag -pathToEnv.
inline constexpr FileFlag kPathToEnvFlag{"config", "pathToEnv", "Path to file with env values"};

// Parses a one-flag command line over args (program name excluded), the way Go's flag package
// does: -flag value, -flag=value, --flag; "--" or the first non-flag ends the flags. A parse error
// or -h/-help writes the error and the usage text to diag and returns the error ("flag provided
// but not defined: -x", "flag needs an argument: -<name>", "flag: help requested", "bad flag
// syntax: ---x"). The value of the last occurrence counts; no flag gives an empty text.
Result<std::string> ParseFileFlag(const std::vector<std::string>& args, const FileFlag& flag, std::ostream& diag);
// The usage text of a one-flag command line, as ParseFileFlag writes it.
std::string FileFlagUsage(const FileFlag& flag);

// ParseFileFlag with kPathToEnvFlag.
Result<std::string> ParsePathToEnvFlag(const std::vector<std::string>& args, std::ostream& diag);

// What LoadEnvFile does with a line whose name the environment refuses (empty, or with a NUL).
enum class RefusedEnvName {
  kSkip,  // the line is skipped
  kFail,  // reading ends with "setenv: invalid argument"
};

// Loads an environment file: every line holding "=" sets the name before the first "=" to the
// rest of the line; a CR before the LF is dropped; nothing is trimmed. Errors: the file cannot
// be opened or read, a line is longer than kMaxEnvLineBytes ("bufio.Scanner: token too long"), or
// (with RefusedEnvName::kFail) a refused name.
Error LoadEnvFile(const std::string& path, RefusedEnvName refused = RefusedEnvName::kSkip);

// ParsePathToEnvFlag over args and, when a path is given, LoadEnvFile.
Error InitEnvironmentFromArgs(const std::vector<std::string>& args, std::ostream& diag);

// InitEnvironmentFromArgs over the process arguments with diagnostics on standard error; every
// failure is a fatal start-up check with an empty message list.
void InitEnvironmentIfNeeded();

// The value of key with surrounding white space removed (empty when unset).
std::string TrimmedEnv(std::string_view key);

// Error "<key> can`t be empty" when the trimmed value is empty.
Result<std::string> TryReadEnvAndCheck(std::string_view key);
// Error "bad format for param: <key> error: strconv.Atoi: parsing \"<value>\": invalid syntax"
// (or "value out of range").
Result<int64_t> TryReadEnvOrDefaultEnsureInt(std::string_view key, int64_t def);

// The trimmed value; aborts the process when it is empty.
std::string ReadEnvAndCheck(std::string_view key);
// The trimmed value, or def when it is empty.
std::string ReadEnvOrDefault(std::string_view key, std::string_view def);
// true exactly when the trimmed value is "true" in any case; def when the variable is unset or blank.
bool ReadEnvOrDefaultEnsureBool(std::string_view key, bool def);
// The trimmed value as a decimal integer (optional sign); def when it is empty; aborts the
// process when it is not a decimal integer in range.
int64_t ReadEnvOrDefaultEnsureInt(std::string_view key, int64_t def);

}  // namespace zc
