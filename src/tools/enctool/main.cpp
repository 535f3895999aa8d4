// enctool: makes a random AES key and encrypts or decrypts configuration values in the form the
// programs' configuration readers accept (hex of a 16-byte IV followed by the AES-CFB
// ciphertext, under a hex key).
//
//   enctool g
//   enctool e -key=HEX -text=TEXT [-outPath=FILE]
//   enctool d -key=HEX -text=HEX  [-outPath=FILE]
//
// Exit status: 0 on success or help, 2 when a command, the command line or the writing of its
// output fails (the error is
// written to standard error after "panic: "), 3 for an unknown command.
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <openssl/rand.h>

#include "common/crypto/encryption.h"
#include "common/files.h"
#include "tools/common/goflags.h"

namespace {

constexpr const char* kAppName = "encode decode tool";
constexpr const char* kHelpName = "enctool";

// The application's usage text; the example in its last line was made by example 2.
constexpr const char* kUsage =
    "tool params was not provided correctly\n"
    "\n"
    "Possible options:\n"
    "g :generates new hex encrypted key that can be used in other modes\n"
    "e :encrypt text with hex key\n"
    "\trequired params:\n"
    "\t-key= :hex key\n"
    "\t-text= :text to encrypt \n"
    "d :decrypt text with hex key\n"
    "\trequired params:\n"
    "\t-key= :hex key\n"
    "\t-text= :text to decrypt\n"
    "\n"
    "examples:\n"
    "1) ./enctool g\n"
    "2) ./enctool e -key=DDDDDDDDEEEEEEEE9999999933333333 -text=secretText\n"
    "3) ./enctool d -key=DDDDDDDDEEEEEEEE9999999933333333 -text=57d0dd396ba10b5e80b8dbf42f46a01f72296f2c159c45034cf9\n";

struct FlagSpec {
  const char* name;
  bool required;
  const char* usage;
};

struct Command {
  const char* name;
  const char* usage;
  std::vector<FlagSpec> flags;
};

const std::vector<FlagSpec> kValueFlags = {
    {"key", true, ""},
    {"text", true, ""},
    {"outPath", false, "output path, if exist then write encoded here"},
};

const std::vector<Command>& Commands() {
  static const std::vector<Command> commands = {
      {"g", "generate new hex encrypted key that can be used in other modes", {}},
      {"e", "encode data", kValueFlags},
      {"d", "decode data", kValueFlags},
  };
  return commands;
}

const Command* FindCommand(const std::string& name) {
  for (const auto& c : Commands()) {
    if (name == c.name) return &c;
  }
  return nullptr;
}

std::string AppHelp() {
  std::string out = fmt::format("NAME:\n   {} - {}\n\nUSAGE:\n   {} [global options] command [command options] [arguments...]\n\nCOMMANDS:\n",
                                kAppName, kUsage, kHelpName);
  for (const auto& c : Commands()) out += fmt::format("   {:<9}{}\n", c.name, c.usage);
  out += fmt::format("   {:<9}{}\n", "help, h", "Shows a list of commands or help for one command");
  out += "\nGLOBAL OPTIONS:\n   --help, -h  show help\n";
  return out;
}

std::string CommandHelp(const Command& c) {
  std::string out = fmt::format("NAME:\n   {} {} - {}\n\nUSAGE:\n   {} {} [command options] [arguments...]\n",
                                kHelpName, c.name, c.usage, kHelpName, c.name);
  if (!c.flags.empty()) {
    out += "\nOPTIONS:\n";
    for (const auto& f : c.flags) {
      out += fmt::format("   {:<16} {}\n", fmt::format("--{} value", f.name), f.usage);
    }
    out += fmt::format("   {:<16} {}\n", "--help, -h", "show help");
  }
  return out;
}

// Ends the run the way an unhandled error does: the error text after "panic: ", status 2.
[[noreturn]] void Panic(const std::string& text) {
  std::fflush(stdout);
  std::fprintf(stderr, "panic: %s\n", text.c_str());
  std::exit(2);
}

[[noreturn]] void Panic(const zc::Error& err) { Panic(err.Message()); }

struct Parsed {
  std::map<std::string, std::string> values;  // flags that were set, with their values
  bool help = false;
};

// The command's flags in any of the four spellings. Returns the parser's message on error.
std::optional<std::string> ParseFlags(const Command& c, const std::vector<std::string>& args, Parsed& out) {
  std::set<std::string> known;
  for (const auto& f : c.flags) known.insert(f.name);
  auto parse = zc::tools::ParseGoFlags(args, known, [&](const std::string& name, const std::string& value) {
    out.values[name] = value;
    return std::optional<std::string>();
  });
  out.help = parse.help;
  // args begin after the command: the program's name and the command come first.
  if (!parse.error && !parse.help && parse.rest < args.size()) return zc::tools::UnexpectedArgument(parse.rest + 2);
  return parse.error;
}

// The signals that end a run from outside (Ctrl-C, a stop, a lost terminal) are held back while
// the output file is put in place, so a run ends with the old file or the new one whole, never
// with a temporary file left beside it. A write past the file size limit fails (EFBIG) instead
// of ending the run.
class HeldStopSignals {
 public:
  HeldStopSignals() {
    sigemptyset(&set_);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaddset(&set_, sig);
    ::sigprocmask(SIG_BLOCK, &set_, &old_);
    ::signal(SIGXFSZ, SIG_IGN);
  }
  // A signal that came meanwhile takes effect here, once the file is whole or gone.
  ~HeldStopSignals() { ::sigprocmask(SIG_SETMASK, &old_, nullptr); }
  HeldStopSignals(const HeldStopSignals&) = delete;
  HeldStopSignals& operator=(const HeldStopSignals&) = delete;

 private:
  sigset_t set_, old_;
};

// Replaces the file at path with data: the bytes go to a new file beside it, which is renamed
// over the old one once complete, so a write that fails (a full disk, the file size limit) or a
// stop midway leaves the old file as it was. An existing file must pass the checks of
// files::OpenForWriting (no symbolic link, a regular file of this user with one name); the new
// one keeps its group and its mode, less the others' bits for a secret, so that a service that
// reads it by its group still can. A new file gets `mode`. Errors name path, not the temporary
// file.
zc::Error ReplaceFile(const std::string& path, std::string_view data, mode_t mode, bool secret) {
  HeldStopSignals held;
  std::optional<gid_t> group;
  auto existing = zc::files::OpenForWriting(path, O_WRONLY, 0);
  if (existing) {
    struct stat st{};
    int r = ::fstat(*existing, &st);
    int e = errno;
    ::close(*existing);
    if (r != 0) return zc::files::PathError("stat", path, e);
    mode = st.st_mode & (secret ? 0770 : 07777);
    group = st.st_gid;
  } else if (struct stat st{}; ::lstat(path.c_str(), &st) == 0 || errno != ENOENT) {
    return existing.error();  // there, but not a file this run may replace
  }
  const size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  // The new file's name: the old one's, cut short enough that the marks around it still fit.
  std::string tmp = (dir == "/" ? "/" : dir + "/") + "." + base.substr(0, 200) + ".XXXXXX";
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return zc::files::PathError("open", path, errno);
  auto fail = [&](std::string_view op, int e) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return zc::files::PathError(op, path, e);
  };
  for (size_t put = 0; put < data.size();) {
    ssize_t n = ::write(fd, data.data() + put, data.size() - put);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail("write", errno);
    put += static_cast<size_t>(n);
  }
  // The group first: a change of group may clear the set-group-ID bit that the mode then sets.
  if (struct stat made{}; group && ::fstat(fd, &made) == 0 && made.st_gid != *group && ::fchown(fd, -1, *group) != 0) {
    return fail("chown", errno);
  }
  if (::fchmod(fd, mode) != 0) return fail("chmod", errno);
  if (::fsync(fd) != 0) return fail("fsync", errno);
  if (::close(fd) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return zc::files::PathError("close", path, e);
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return zc::files::PathError("rename", path, e);
  }
  (void)zc::files::SyncDir(dir);
  return {};
}

// The decrypted value is a secret: a new file is owner-only (0600) whatever the umask, one that
// existed keeps its group and mode but for the others' bits. The encrypted value gets the usual
// 0644 less the umask, or keeps the group and mode of the file it replaces. Neither is written
// through a symbolic link or into another user's file.
void WriteFileOrPanic(const std::string& path, const std::string& data, bool secret) {
  mode_t mask = ::umask(0);
  ::umask(mask);
  if (auto err = ReplaceFile(path, data, secret ? 0600 : 0644 & ~mask, secret); err) {
    Panic(err);
  }
}

// A result or the help asked for on standard output. Text that did not reach it (a full disk, a
// closed output) fails the run: the operator must not take a key or value for written when it is
// not, nor a script its help for shown.
void PrintResult(const std::string& line) {
  std::fflush(stdout);
  for (size_t put = 0; put < line.size();) {
    ssize_t n = ::write(STDOUT_FILENO, line.data() + put, line.size() - put);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) Panic(zc::files::PathError("write", "/dev/stdout", errno));
    put += static_cast<size_t>(n);
  }
}

// A new AES-256 key: 64 upper-case hex digits from the cryptographically strong source.
std::string GenAES32ByteKeyHexEncrypted() {
  unsigned char key[32];
  if (RAND_bytes(key, sizeof key) != 1) Panic("the random source failed");
  std::string hex;
  hex.reserve(2 * sizeof key);
  for (unsigned char b : key) hex += fmt::format("{:02X}", b);
  return hex;
}

int RunCommand(const Command& c, const std::vector<std::string>& args) {
  Parsed parsed;
  if (auto msg = ParseFlags(c, args, parsed)) {
    std::printf("Incorrect Usage: %s\n\n", msg->c_str());
    std::fputs(CommandHelp(c).c_str(), stdout);
    Panic(*msg);
  }
  if (parsed.help) {
    PrintResult(CommandHelp(c));
    return 0;
  }
  std::vector<std::string> missing;
  for (const auto& f : c.flags) {
    if (f.required && !parsed.values.contains(f.name)) missing.push_back(fmt::format("{}", f.name));
  }
  if (!missing.empty()) {
    std::fputs(CommandHelp(c).c_str(), stdout);
    if (missing.size() == 1) Panic(fmt::format("Required flag \"{}\" not set", missing[0]));
    Panic(fmt::format("Required flags \"{}\" not set", fmt::join(missing, ", ")));
  }

  std::string name = c.name;
  if (name == "g") {
    PrintResult(fmt::format("raw key:  {}\n", GenAES32ByteKeyHexEncrypted()));
    return 0;
  }
  const std::string& key = parsed.values["key"];
  const std::string& text = parsed.values["text"];
  std::string out_path = parsed.values.contains("outPath") ? parsed.values["outPath"] : "";
  auto result = name == "e" ? zc::encryption::AESCFBEncryptToHexTextWithHexKey(key, text)
                            : zc::encryption::AESCFBDecryptHexTextWithHexKey(key, text);
  if (!result) Panic(result.error());
  if (!out_path.empty()) {
    WriteFileOrPanic(out_path, *result, name == "d");
    return 0;
  }
  PrintResult(fmt::format("{}  {}\n", name == "e" ? "encrypted data:" : "decrypted data:", *result));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) {
    PrintResult(AppHelp());
    return 0;
  }
  const std::string& first = args[0];
  if (first == "-h" || first == "--help" || first == "-help" || first == "--h") {
    PrintResult(AppHelp());
    return 0;
  }
  if (first.size() > 1 && first[0] == '-') {
    std::string name = first.substr(first[1] == '-' ? 2 : 1);
    name = name.substr(0, name.find('='));
    std::string msg = fmt::format("flag provided but not defined: -{}", name);
    std::printf("Incorrect Usage. %s\n\n", msg.c_str());
    std::fputs(AppHelp().c_str(), stdout);
    Panic(msg);
  }
  if (first == "help" || first == "h") {
    if (args.size() < 2) {
      PrintResult(AppHelp());
      return 0;
    }
    if (const Command* c = FindCommand(args[1])) {
      PrintResult(CommandHelp(*c));
      return 0;
    }
    std::fprintf(stderr, "No help topic for '%s'\n", args[1].c_str());
    return 3;
  }
  const Command* c = FindCommand(first);
  if (c == nullptr) {
    std::fprintf(stderr, "No help topic for '%s'\n", first.c_str());
    return 3;
  }
  return RunCommand(*c, std::vector<std::string>(args.begin() + 1, args.end()));
}
