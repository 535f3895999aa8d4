/*
 * Reads token request bodies, Basic credentials and redirect URIs, and writes redirect URLs,
 * keeping no state between calls. ReadTokenRequest picks a reader by media type; both form formats
 * end in FromValues and JSON in FromJSON, and the two fill the same TokenRequest through the
 * kParams table. The functions that take a URI run Parseable before they hand it to Boost.URL, an
 * order that matters because the parser may assert on text Parseable turns away. Failures come
 * back as values: an Error, an empty optional, false or the URI unchanged.
 */
#include "cloud/handler/oauth/parse.h"

#include <algorithm>
#include <array>
#include <vector>

#include <boost/json.hpp>
#include <boost/url.hpp>
#include <fmt/format.h>

#include "common/json/codec.h"
#include "common/crypto/encryption.h"
#include "common/http/http.h"
#include "common/http/mediatype.h"
#include "common/json/record.h"
#include "common/strings.h"

namespace zc::oauth {

namespace {

// CheckRedirectURI's error text spells this number out, so the two must change together.
constexpr size_t kMaxRedirectURIBytes = 2048;

// The token request's members: form name, member name, place.
struct Param {
  std::string_view form;
  std::string_view member;
  std::string TokenRequest::*field;
};
// The size is written out and must grow with a new row; FromValues and FromJSON then pick the row
// up without other changes.
constexpr std::array<Param, 6> kParams = {{
    {"grant_type", "GrantType", &TokenRequest::GrantType},
    {"code", "Code", &TokenRequest::Code},
    {"redirect_uri", "RedirectURI", &TokenRequest::RedirectURI},
    {"client_id", "ClientID", &TokenRequest::ClientID},
    {"code_verifier", "CodeVerifier", &TokenRequest::CodeVerifier},
    {"refresh_token", "RefreshToken", &TokenRequest::RefreshToken},
}};


// Names outside the table are ignored, and an absent parameter leaves its field empty, so a caller
// cannot tell absent from empty.
Result<TokenRequest> FromValues(const http::Values& values) {
  TokenRequest out;
  for (const auto& p : kParams) {
    auto all = values.All(p.form);
    if (all.size() > 1) return Fail(NewError(fmt::format("parameter {} is given more than once", p.form)));
    if (!all.empty()) out.*p.field = std::string(all.front());
  }
  return out;
}

Result<TokenRequest> FromJSON(std::string_view body) {
  boost::system::error_code ec;
  boost::json::parse_options opts;
  opts.max_depth = json::kMaxDepth;
  boost::json::value v = json::ParseBounded(body, ec, opts);
  if (ec) return Fail(NewError(fmt::format("invalid JSON body: {}", ec.message())));
  if (!v.is_object()) return Fail(NewError("the JSON body is not an object"));
  TokenRequest out;
  // Repeats are tracked by row, not by testing the field for text, so {"Code":"","code":"x"} still
  // counts as given twice.
  std::array<bool, kParams.size()> seen{};
  for (const auto& [key, member] : v.as_object()) {
    for (size_t i = 0; i < kParams.size(); ++i) {
      if (!EqualFold(key, kParams[i].member)) continue;
      // Null counts as absent. The test stands before the string check, which would make null an
      // error, and it leaves the row unmarked, so another spelling of the name may still give the
      // value.
      if (member.is_null()) break;
      if (!member.is_string()) {
        return Fail(NewError(fmt::format("member {} of the JSON body is not a string", std::string_view(key))));
      }
      if (seen[i]) return Fail(NewError(fmt::format("member {} is given more than once", kParams[i].member)));
      seen[i] = true;
      out.*kParams[i].field = std::string(member.as_string());
      break;
    }
  }
  return out;
}

// Without the cast, a byte such as 0xC3 would be negative where char is signed and pass for a
// control character.
bool ControlOrBlank(char c) { return static_cast<unsigned char>(c) <= 0x20 || c == 0x7f; }

// Whether text may be handed to the URI parser: RFC 3986's characters only (letters, digits,
// "-._~", the reserved ones and "%"), and not a scheme with one character after its colon. The
// parser's own checks assert on such text ("x:|", "x:?", "x:]") in a build with assertions.
bool Parseable(std::string_view s) {
  static constexpr std::string_view kOther = "-._~:/?#[]@!$&'()*+,;=%";
  const bool chars = std::all_of(s.begin(), s.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    // The ASCII test comes first so that a locale's isalnum cannot let a higher byte through.
    return (u < 0x80 && std::isalnum(u) != 0) || kOther.find(c) != std::string_view::npos;
  });
  if (!chars) return false;
  const size_t colon = s.find(':');
  // Counts from the first colon: "x:?" gives 3 - 1 = 2 and is refused, while "x:" gives 1 and
  // "x:ab" gives 3, and both pass.
  return colon == std::string_view::npos || s.size() - colon != 2;
}

bool UnsafeScheme(std::string_view scheme) {
  static constexpr std::array<std::string_view, 7> kUnsafe = {"javascript", "data",  "vbscript",  "file",
                                                               "blob",       "about", "filesystem"};
  for (auto s : kUnsafe) {
    if (EqualFold(scheme, s)) return true;
  }
  return false;
}

}  // namespace

Result<TokenRequest> ReadTokenRequest(std::string_view content_type, std::string_view body) {
  const std::string mt = http::MediaType(content_type);
  if (mt == "application/json") return FromJSON(body);
  if (mt == "multipart/form-data") {
    const std::string boundary = http::HeaderParam(content_type, "boundary");
    if (boundary.empty()) return Fail(NewError("no multipart boundary param in Content-Type"));
    auto [values, err] = http::ParseMultipartFields(body, boundary);
    if (err) return Fail(err);
    return FromValues(values);
  }
  auto [values, err] = http::ParseQuery(body);
  if (err) return Fail(err);
  return FromValues(values);
}

std::optional<BasicCredentials> ParseBasicAuth(std::string_view header) {
  header = TrimSpace(header);
  constexpr std::string_view kScheme = "basic ";
  if (header.size() < kScheme.size() || !EqualFold(header.substr(0, kScheme.size()), kScheme)) return std::nullopt;
  auto raw = encryption::Base64Decode(TrimSpace(header.substr(kScheme.size())));
  if (!raw) return std::nullopt;
  std::string_view text(reinterpret_cast<const char*>(raw->data()), raw->size());
  // The first colon splits, so "id:a:b" gives "id" and "a:b". Decoding comes after the split;
  // otherwise an escaped colon in the id would move it.
  size_t colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto id = http::Unescape(text.substr(0, colon), true);
  auto secret = http::Unescape(text.substr(colon + 1), true);
  if (!id || !secret) return std::nullopt;
  return BasicCredentials{std::move(*id), std::move(*secret)};
}

Error CheckRedirectURI(std::string_view uri) {
  if (uri.empty()) return NewError("a redirect URI is empty");
  if (uri.size() > kMaxRedirectURIBytes) return NewError("a redirect URI is longer than 2048 bytes");
  // Parseable would refuse these bytes too; testing them first gives the more exact message.
  if (std::any_of(uri.begin(), uri.end(), ControlOrBlank)) {
    return NewError("a redirect URI holds a blank or a control character");
  }
  if (!Parseable(uri)) return NewError("a redirect URI holds a character that a URI cannot hold");
  auto parsed = boost::urls::parse_uri(uri);
  if (!parsed) return NewError("a redirect URI is not an absolute URI");
  if (parsed->has_fragment()) return NewError("a redirect URI must not have a fragment");
  if (UnsafeScheme(parsed->scheme())) return NewError("a redirect URI has a scheme that is not allowed");
  return {};
}

std::string BuildRedirectURL(std::string_view uri, const RedirectParams& params) {
  if (!Parseable(uri)) return std::string(uri);
  auto parsed = boost::urls::parse_uri_reference(uri);
  if (!parsed) return std::string(uri);
  // The parse result only views the caller's text; this copy owns its buffer and can be edited.
  boost::urls::url u(*parsed);
  // The URI's own parameters as a form reads them, then ours in their places.
  std::vector<http::Values::Pair> pairs;
  if (u.has_query()) {
    auto [values, err] = http::ParseQuery(u.encoded_query());
    (void)err;  // a pair that does not decode is dropped, as a form reader drops it
    pairs = values.Pairs();
  }
  auto set = [&](std::string_view name, std::string_view value) {
    // Returning before the erase keeps the URI's own parameter of that name when there is nothing
    // to replace it with.
    if (value.empty()) return;
    std::erase_if(pairs, [&](const auto& p) { return p.name == name; });
    pairs.push_back({std::string(name), std::string(value)});
  };
  set("state", params.State);
  set("error", params.Error);
  set("error_description", params.Description);
  set("code", params.Code);
  // Stable, so that repeated names keep their order: "b=2&a=1&b=1" with the code "x" becomes
  // "a=1&b=2&b=1&code=x".
  std::stable_sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  std::string query;
  for (const auto& p : pairs) {
    if (!query.empty()) query += '&';
    query += http::QueryEscape(p.name);
    query += '=';
    query += http::QueryEscape(p.value);
  }
  if (query.empty()) {
    u.remove_query();
  } else {
    u.set_encoded_query(query);
  }
  return std::string(u.buffer());
}

// Unlike CheckRedirectURI, this sets no length limit and accepts a fragment. A relative reference
// fails, since parse_uri needs a scheme.
bool SafeLinkURL(std::string_view uri) {
  if (!Parseable(uri)) return false;
  auto parsed = boost::urls::parse_uri(uri);
  return parsed && !UnsafeScheme(parsed->scheme());
}

}  // namespace zc::oauth
