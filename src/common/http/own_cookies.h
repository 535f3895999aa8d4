// The cookies the back end sets for its own front end and login roads. They are the back end's
// alone: nothing it passes on to a site or device through the tunnel carries them.
#pragma once

#include <string_view>

namespace zc::http {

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

}  // namespace zc::http
