// enctool: makes a random AES key and encrypts or decrypts configuration values in the form the
// programs' configuration readers accept (hex of a 16-byte IV followed by the AES-CFB
// ciphertext, under a hex key).
//
//   enctool g
//   enctool e -key=HEX -text=TEXT [-outPath=FILE]
//   enctool d -key=HEX -text=HEX  [-outPath=FILE]
//
// Exit status: 0 on success or help, 2 when a command or the command line fails (the error is
// written to standard error after "panic: "), 3 for an unknown command.
#include <fcntl.h>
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

void PrintAppHelp() {
  std::string out = fmt::format("NAME:\n   {} - {}\n\nUSAGE:\n   {} [global options] command [command options] [arguments...]\n\nCOMMANDS:\n",
                                kAppName, kUsage, kHelpName);
  for (const auto& c : Commands()) out += fmt::format("   {:<9}{}\n", c.name, c.usage);
  out += fmt::format("   {:<9}{}\n", "help, h", "Shows a list of commands or help for one command");
  out += "\nGLOBAL OPTIONS:\n   --help, -h  show help\n";
  std::fputs(out.c_str(), stdout);
}

void PrintCommandHelp(const Command& c) {
  std::string out = fmt::format("NAME:\n   {} {} - {}\n\nUSAGE:\n   {} {} [command options] [arguments...]\n",
                                kHelpName, c.name, c.usage, kHelpName, c.name);
  if (!c.flags.empty()) {
    out += "\nOPTIONS:\n";
    for (const auto& f : c.flags) {
      out += fmt::format("   {:<16} {}\n", fmt::format("--{} value", f.name), f.usage);
    }
    out += fmt::format("   {:<16} {}\n", "--help, -h", "show help");
  }
  std::fputs(out.c_str(), stdout);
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
  return parse.error;
}

// The decrypted value is a secret: owner-only (0600) whatever the umask, also when the file
// existed. The encrypted value gets the usual 0644 less the umask. Neither is written through a
// symbolic link or into another user's file.
void WriteFileOrPanic(const std::string& path, const std::string& data, bool secret) {
  mode_t mask = ::umask(0);
  ::umask(mask);
  if (auto err = secret ? zc::files::WriteFile(path, data, 0600) : zc::files::WriteFile(path, data, 0644 & ~mask, true);
      err) {
    Panic(err);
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
    PrintCommandHelp(c);
    Panic(*msg);
  }
  if (parsed.help) {
    PrintCommandHelp(c);
    return 0;
  }
  std::vector<std::string> missing;
  for (const auto& f : c.flags) {
    if (f.required && !parsed.values.contains(f.name)) missing.push_back(fmt::format("{}", f.name));
  }
  if (!missing.empty()) {
    PrintCommandHelp(c);
    if (missing.size() == 1) Panic(fmt::format("Required flag \"{}\" not set", missing[0]));
    Panic(fmt::format("Required flags \"{}\" not set", fmt::join(missing, ", ")));
  }

  std::string name = c.name;
  if (name == "g") {
    std::printf("raw key:  %s\n", GenAES32ByteKeyHexEncrypted().c_str());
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
  std::string line = fmt::format("{}  {}\n", name == "e" ? "encrypted data:" : "decrypted data:", *result);
  std::fwrite(line.data(), 1, line.size(), stdout);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) {
    PrintAppHelp();
    return 0;
  }
  const std::string& first = args[0];
  if (first == "-h" || first == "--help" || first == "-help" || first == "--h") {
    PrintAppHelp();
    return 0;
  }
  if (first.size() > 1 && first[0] == '-') {
    std::string name = first.substr(first[1] == '-' ? 2 : 1);
    name = name.substr(0, name.find('='));
    std::string msg = fmt::format("flag provided but not defined: -{}", name);
    std::printf("Incorrect Usage. %s\n\n", msg.c_str());
    PrintAppHelp();
    Panic(msg);
  }
  if (first == "help" || first == "h") {
    if (args.size() < 2) {
      PrintAppHelp();
      return 0;
    }
    if (const Command* c = FindCommand(args[1])) {
      PrintCommandHelp(*c);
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
