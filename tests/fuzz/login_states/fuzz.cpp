// What a provider login reads from outside beside the provider's own answers: the state cookie a
// browser brings back (the sealed states of its last logins, "."-separated), as a new login's
// start writes it again, and the e-mail an outside identity names. The first byte picks the
// reader; the rest is its input.
#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "cloud/model/user.h"
#include "cloud/services/auth/providers.h"

namespace {

using zc::fuzz::Check;
using zc::services::auth::kStatesKept;

bool Base64Text(std::string_view s) {
  return s.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=") == std::string_view::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t pick = data[0];
  std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  if (pick % 2 == 0) {
    static const zc::services::auth::StateSealer sealer;
    const std::string sealed = sealer.Seal("state\nnonce\n1");
    const std::string out = zc::services::auth::WithState(text, sealed);
    // The new state first, then at most kStatesKept - 1 kept ones of the form a sealed state has.
    Check(out.starts_with(sealed), "the new state is not first");
    Check(out.size() <= sealed.size() + (kStatesKept - 1) * 257, "the cookie grew past its bound");
    size_t pieces = 0;
    for (size_t from = 0; from <= out.size(); ++pieces) {
      const size_t end = std::min(out.find('.', from), out.size());
      const std::string_view piece = std::string_view(out).substr(from, end - from);
      Check(!piece.empty() && piece.size() <= 256 && Base64Text(piece), "a kept piece is no sealed state");
      Check(pieces == 0 || piece != sealed, "the new state is kept twice");
      from = end + 1;
    }
    Check(pieces <= kStatesKept, "more states kept than a browser keeps");
    auto opened = sealer.Open(out.substr(0, out.find('.')));
    Check(opened && *opened == "state\nnonce\n1", "the new state does not open");
    (void)sealer.Open(text);
  } else {
    if (!zc::model::NamesAnAddress(text)) return 0;
    const size_t at = text.find('@');
    Check(at != std::string_view::npos && at > 0 && at + 1 < text.size() && text.find('@', at + 1) == std::string_view::npos,
          "an address without exactly one inner \"@\"");
    for (unsigned char c : text) Check(c > 0x20 && c != 0x7f, "an address holds a control character or a blank");
  }
  return 0;
}
