// What the OAuth 2.0 authorization server reads from outside: the token request's parameters, the
// client's HTTP Basic credentials, the sign-in cookie and the redirect URIs of a registration, and
// how it writes the redirect back to the client. Pure functions of their input, so the fuzz target
// reaches them without a server.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace zc::oauth {

// The parameters of a token request (RFC 6749 sections 4.1.3 and 6).
struct TokenRequest {
  std::string GrantType;     // "grant_type"
  std::string Code;          // "code"
  std::string RedirectURI;   // "redirect_uri"
  std::string ClientID;      // "client_id"
  std::string CodeVerifier;  // "code_verifier"
  std::string RefreshToken;  // "refresh_token"
};

// Reads a token request body by its Content-Type: a URL-encoded form (also a body without a
// Content-Type or with one that names no other format), a multipart form, or a JSON object whose
// members are matched by the record's member names ("GrantType", "Code", "RedirectURI",
// "ClientID", "CodeVerifier", "RefreshToken") without regard to letter case. Parameters come from
// the body only, never from the query string, so codes, refresh tokens and verifiers stay out of
// URLs. A parameter given twice (RFC 6749 section 3.2), a body that does not parse and a JSON
// member of another type than text are errors, whose text is the answer's description.
Result<TokenRequest> ReadTokenRequest(std::string_view content_type, std::string_view body);

// The credentials of an "Authorization: Basic ..." header (the scheme's name in any letter case),
// each form-decoded as RFC 6749 section 2.3.1 asks. None for another scheme, bad Base64, a value
// without ":" or a part that does not decode.
struct BasicCredentials {
  std::string ClientID;
  std::string Secret;
};
std::optional<BasicCredentials> ParseBasicAuth(std::string_view header);

// Checks one redirect URI of a registration (RFC 6749 section 3.1.2): an absolute URI with a
// scheme, no fragment, nothing but the characters of RFC 3986, at most 2,048 bytes, and not of a scheme
// that runs or reads content in the browser ("javascript", "data", "vbscript", "file", "blob",
// "about", "filesystem"). The error says why.
Error CheckRedirectURI(std::string_view uri);

// The redirect to the client: the URI with "state", "error", "error_description" and "code" set
// (each only when not empty, replacing a parameter of the same name; the URI's own parameters
// stay), the query written again in ascending order of the names with form encoding; the rest of
// the URI unchanged. A URI that does not parse is answered unchanged.
struct RedirectParams {
  std::string_view State = {};
  std::string_view Error = {};
  std::string_view Description = {};
  std::string_view Code = {};
};
std::string BuildRedirectURL(std::string_view uri, const RedirectParams& params);

// Whether a URL may stand in an href of the sign-in page: a URI whose scheme is not one of those
// CheckRedirectURI refuses.
bool SafeLinkURL(std::string_view uri);

}  // namespace zc::oauth
