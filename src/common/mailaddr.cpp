/*
 * Reduces a header value to its bare address: trims blanks, takes what stands between the last '<'
 * and a closing '>' if there is one, then checks that text lies on both sides of the last '@'.
 */
#include "common/mailaddr.h"

#include <fmt/format.h>

namespace zc::mail {

Result<std::string> ParseAddress(std::string_view text) {
  auto trim = [](std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
  };
  std::string_view s = trim(text);
  if (s.empty()) return Fail(NewError("mail: no address"));
  std::string_view addr = s;
  if (auto lt = s.rfind('<'); lt != std::string_view::npos) {
    if (s.back() != '>') return Fail(NewError("mail: unclosed angle-addr"));
    // For "Bob <b@x>" the size is 9 and lt is 4, so 9 - 4 - 2 = 3 characters remain: "b@x".
    addr = s.substr(lt + 1, s.size() - lt - 2);
  } else if (s.find('>') != std::string_view::npos) {
    return Fail(NewError("mail: no angle-addr"));
  }
  size_t at = addr.rfind('@');
  if (at == std::string_view::npos) return Fail(NewError("mail: missing @ in addr-spec"));
  if (at == 0) return Fail(NewError("mail: no local-part in addr-spec"));
  if (at + 1 == addr.size()) return Fail(NewError("mail: no domain in addr-spec"));
  // Refusing commas and line breaks keeps the result to one address on one line.
  for (char c : addr) {
    if (c == ' ' || c == '\t' || c == '<' || c == '>' || c == ',' || c == '\r' || c == '\n' || c == '\0') {
      return Fail(NewError(fmt::format("mail: invalid character in addr-spec: {:?}", std::string(1, c))));
    }
  }
  return std::string(addr);
}

}  // namespace zc::mail
