/*
 * Walks the arguments once, left to right, passing each name and value to the caller's callback,
 * which does any storing. Help or an error returns at once, with rest still args.size().
 */
#include "tools/common/goflags.h"

#include <fmt/format.h>

namespace zc::tools {

FlagParse ParseGoFlags(const std::vector<std::string>& args, const std::set<std::string>& known,
                       const std::function<std::optional<std::string>(const std::string&, const std::string&)>& on_value) {
  FlagParse out;
  out.rest = args.size();
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // A lone "-" is no flag either: parsing ends with rest at its index.
    if (a.size() < 2 || a[0] != '-') {
      out.rest = i;
      break;
    }
    if (a == "--") {
      out.rest = i + 1;
      break;
    }
    std::string body = a.substr(a[1] == '-' ? 2 : 1);
    if (body.empty() || body[0] == '-' || body[0] == '=') {
      out.error = fmt::format("bad flag syntax: {}", a);
      return out;
    }
    std::string name = body;
    std::optional<std::string> value;
    // Only the first '=' splits: "-text=a=b" gives "a=b", while "-text=" gives an empty but
    // present value, so the next argument is not consumed.
    if (auto eq = body.find('='); eq != std::string::npos) {
      name = body.substr(0, eq);
      value = body.substr(eq + 1);
    }
    if (name == "h" || name == "help") {
      out.help = true;
      return out;
    }
    if (!known.contains(name)) {
      out.error = fmt::format("flag provided but not defined: -{}", name);
      return out;
    }
    if (!value) {
      if (i + 1 >= args.size()) {
        out.error = fmt::format("flag needs an argument: -{}", name);
        return out;
      }
      // Taken even when it starts with '-': "-key -text" sets key to "-text".
      value = args[++i];
    }
    if (auto refused = on_value(name, *value)) {
      out.error = std::move(refused);
      return out;
    }
  }
  return out;
}

std::string UnexpectedArgument(size_t position) {
  return fmt::format("unexpected argument {}: every value is a flag (-name=value), one with blanks in quotes", position);
}

}  // namespace zc::tools
