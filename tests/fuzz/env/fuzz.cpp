// The environment file reader and the configuration's scalar readers: the input is loaded as an
// environment file, then every variable it set is read as each configuration value type, with
// the Go-style parsers behind them, and through a table with defaults.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "common/config/envtable.h"
#include "common/env.h"
#include "common/strconv/strconv.h"

// POSIX leaves the declaration of this variable to the program.
extern char** environ;

namespace {

struct Settings {
  std::string Name;
  bool Enabled = false;
  int64_t Count = 0;
  int32_t Small = 0;
  double Ratio = 0;
  std::vector<std::string> List;
  zc::config::TrimmedList Trimmed;
  zc::config::StringMap Map;
  std::chrono::nanoseconds Timeout{};
};

// The third value of a row is its default text; rows without one, such as SMALL, name no default.
const zc::config::EnvTable<Settings> kTable = {
    {"NAME", ZC_ENV_FIELD(Settings, Name)},
    {"ENABLED", ZC_ENV_FIELD(Settings, Enabled), "false"},
    {"COUNT", ZC_ENV_FIELD(Settings, Count), "16"},
    {"SMALL", ZC_ENV_FIELD(Settings, Small)},
    {"RATIO", ZC_ENV_FIELD(Settings, Ratio), "0.5"},
    {"LIST", ZC_ENV_FIELD(Settings, List)},
    {"TRIMMED", ZC_ENV_FIELD(Settings, Trimmed)},
    {"MAP", ZC_ENV_FIELD(Settings, Map)},
    {"TIMEOUT", ZC_ENV_FIELD(Settings, Timeout), "60s"},
};

template <class T>
void ParseAs(std::string_view text) {
  (void)zc::config::ValueTraits<T>::Parse(text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // One in-memory file serves the whole process; the /proc path lets a loader that takes a file
  // name open it.
  static const int fd = memfd_create("env", MFD_CLOEXEC);
  static const std::string path = "/proc/self/fd/" + std::to_string(fd);
  // Truncating first drops the previous input's tail: 4 bytes written over 10 would otherwise
  // leave 6 old ones. The explicit offset 0 keeps the write independent of the descriptor's
  // position.
  if (ftruncate(fd, 0) != 0 || pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) std::abort();
  // Starting empty means the loop over environ finds only what this input set.
  clearenv();
  (void)zc::LoadEnvFile(path);

  std::vector<std::string> names;
  // After clearenv the array pointer itself may be null, hence the test of e before *e.
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    // Cuts at the first equals sign, so A=b=c gives the name A.
    names.emplace_back(entry.substr(0, entry.find('=')));
  }
  for (const auto& name : names) {
    (void)zc::TryReadEnvAndCheck(name);
    (void)zc::TryReadEnvOrDefaultEnsureInt(name, 7);
    (void)zc::ReadEnvOrDefaultEnsureBool(name, true);
    const std::string v = zc::TrimmedEnv(name);
    ParseAs<std::string>(v);
    ParseAs<bool>(v);
    ParseAs<int64_t>(v);
    ParseAs<int32_t>(v);
    ParseAs<double>(v);
    ParseAs<std::vector<std::string>>(v);
    ParseAs<zc::config::TrimmedList>(v);
    ParseAs<zc::config::StringMap>(v);
    ParseAs<std::chrono::nanoseconds>(v);
    // The width changes the outcome: 300 overflows 8 bits but fits in 16.
    for (int bits : {8, 16, 32, 64}) {
      (void)zc::strconv::ParseInt(v, bits);
      (void)zc::strconv::ParseUint(v, bits);
    }
    (void)zc::strconv::ParseFloat(v, 32);
  }
  Settings s;
  (void)kTable.Read(s, {.prefix = "APP_", .lookup = {}});
  // The table read above still needs the variables; clearing them afterwards keeps them out of
  // whatever runs between inputs.
  clearenv();
  return 0;
}
