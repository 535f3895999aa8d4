// What the identity operations of API version 3 share: the token answer, the client type of a
// login and the login cookies.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "cloud/handler/v3/handlers.h"
#include "cloud/model/claims.h"

namespace zc::v3 {

// The token answer with only the two tokens.
bp::AuthTokensResponse TokensAnswer(const model::OAuthTokens& tokens);

// The client type given when not empty, else the one of the client id ("mobile", "desktop" or
// "web").
std::string LoginClientType(const std::optional<std::string>& given, std::string_view clientID);

// The redirect of a browser login: 303 to location, the sealed login state in the cookie name
// (path "/", Secure, HttpOnly, Max-Age maxAgeSec).
zc::openapi::Response RedirectWithStateCookie(std::string location, std::string_view name, const std::string& state,
                                              int maxAgeSec);

}  // namespace zc::v3
