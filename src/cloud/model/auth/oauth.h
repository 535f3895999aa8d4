// A client registered with the back end's OAuth 2.0 authorisation server.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "cloud/util/text.h"
#include "common/json/record.h"

namespace zc::model::auth {

struct OAuthClient {
  std::string ID;                // a UUID in text form
  std::string ClientID;
  std::string ClientSecretHash;  // empty: none
  std::string Name;
  std::vector<std::string> RedirectURIs;
  std::string TokenEndpointAuthMethod;
  std::vector<std::string> GrantTypes;
  bool IsDynamic = false;
  zc::json::Time CreatedAt{};
  zc::json::Time UpdatedAt{};
};

// Whether a registration could have given this client id: none holds a NUL byte, is longer than
// 255 bytes or is not UTF-8 (which a text column cannot even be compared with), so such an id
// names no registered client and is looked up nowhere.
inline bool RegistrableOAuthClientID(std::string_view clientID) {
  return clientID.size() <= 255 && clientID.find('\0') == std::string_view::npos && util::ValidUTF8(clientID);
}

}  // namespace zc::model::auth
