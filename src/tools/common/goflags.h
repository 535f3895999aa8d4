// Command-line flags the way Go's flag package reads them, shared by the command-line tools:
// -name=value, -name value, --name=value, --name value; parsing stops at the first argument that
// is not a flag, or after "--"; -h, -help, --h and --help ask for help.
#pragma once

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace zc::tools {

struct FlagParse {
  bool help = false;                 // a help flag was given
  std::optional<std::string> error;  // the parser's message ("flag provided but not defined: -x")
  // The index in args of the first argument after the flags (after a "--" that ends them), or
  // args.size() when there is none. The tools take no such arguments: a value with a blank left
  // out of quotes would be cut short there, and the flags after it left unread.
  size_t rest = 0;
};

// The message for an argument after the flags, at position `position` of the command line (the
// program's name is 0). The argument itself is not shown: it may be part of a secret.
std::string UnexpectedArgument(size_t position);

// Parses args against the known flag names (all take a value). on_value is called for each flag
// in order and may refuse the value by returning a message, which ends parsing.
FlagParse ParseGoFlags(const std::vector<std::string>& args, const std::set<std::string>& known,
                       const std::function<std::optional<std::string>(const std::string& name,
                                                                      const std::string& value)>& on_value);

}  // namespace zc::tools
