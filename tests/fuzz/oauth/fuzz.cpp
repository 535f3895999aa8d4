// What the OAuth 2.0 authorization server reads from outside: token request bodies in the three
// formats, Basic credentials, the sign-in cookie and registered redirect URIs with the redirect
// written back to them. The first byte picks the reader; the rest is its input.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "cloud/handler/oauth/parse.h"
#include "common/html.h"
#include "common/http/cookies.h"

namespace {

void Die(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t pick = data[0];
  std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  using namespace zc::oauth;
  switch (pick % 6) {
    case 0:
    case 1:
    case 2: {
      static constexpr std::string_view kTypes[] = {"application/x-www-form-urlencoded", "application/json",
                                                    "multipart/form-data; boundary=b"};
      auto req = ReadTokenRequest(kTypes[pick % 3], text);
      if (!req && req.error().Message().empty()) Die("refusal without its text");
      break;
    }
    case 3: {
      auto basic = ParseBasicAuth(text);
      if (basic && std::string(text).find_first_not_of(" \t") == std::string::npos) Die("credentials from nothing");
      (void)zc::http::CookieValue(text, "oauth_session");
      break;
    }
    case 4: {
      // A redirect URI that registration accepts keeps being acceptable once the answer's
      // parameters are set on it.
      if (CheckRedirectURI(text) || text.size() > 1024) break;
      const std::string out = BuildRedirectURL(text, {.State = "s &<\"", .Error = "access_denied", .Code = "c/+="});
      // (Form encoding may take it past the length a registration admits.)
      if (out.size() <= 2048 && CheckRedirectURI(out)) Die("the redirect is not a redirect URI any more");
      if (out.find("state=") == std::string::npos) Die("the redirect lost its state");
      if (!SafeLinkURL(out)) Die("an accepted redirect URI is no safe link");
      break;
    }
    default: {
      const std::string escaped = zc::HTMLEscape(text);
      if (escaped.find_first_of("<>\"'") != std::string::npos) Die("markup survived escaping");
      if (escaped.find('\0') != std::string::npos) Die("a NUL byte survived escaping");
      break;
    }
  }
  return 0;
}
