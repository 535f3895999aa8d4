// Cookies: reading a request's Cookie headers, and the cookies the back end sets for its own front
// end and login roads, which are the back end's alone: nothing it passes on to a site or device
// through the tunnel carries them.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zc::http {

class Header;
class Request;

// The value of the first cookie named name in a Cookie header's value ("a=1; b=2"); a value in
// double quotes loses them. None when absent.
std::optional<std::string> CookieValue(std::string_view header, std::string_view name);
// The same over the request's Cookie headers, the first that holds it.
std::optional<std::string> CookieValue(const Request& r, std::string_view name);

// A cookie that keeps the values of a browser's last few logins, newest first, "."-separated:
// its first `most` values (empty ones too, as they stand).
std::vector<std::string_view> KeptValues(std::string_view cookie, size_t most);
// The cookie's value with `newest` first, then the newest `most` - 1 values it held that fits
// takes for one of its kind (and that are not newest itself).
std::string WithKeptValue(std::string_view cookie, std::string_view newest, size_t most,
                          bool (*fits)(std::string_view));

// A SAML login's tokens, left for the front end.
inline constexpr std::string_view kAccessTokenCookie = "accessToken";
inline constexpr std::string_view kRefreshTokenCookie = "refreshToken";
// The sealed states of the Okta and ReveDU logins.
inline constexpr std::string_view kOktaStateCookie = "okta_session_state";
inline constexpr std::string_view kReveDUStateCookie = "revedu_session_state";
// The mark of the browser that asked for an Azure SAML login request.
inline constexpr std::string_view kAzureSAMLBrowserCookie = "azure_saml_login";
// The authorization server's session of a user signing in (its path is /oauth).
inline constexpr std::string_view kOAuthSessionCookie = "oauth_session";

inline constexpr std::string_view kOwnCookies[] = {kAccessTokenCookie,      kRefreshTokenCookie,     kOktaStateCookie,
                                                   kReveDUStateCookie,      kAzureSAMLBrowserCookie, kOAuthSessionCookie};

// Takes the back end's own cookies (kOwnCookies) out of the Cookie headers; the others stay as
// they came.
void DropOwnCookies(Header& h);

}  // namespace zc::http
