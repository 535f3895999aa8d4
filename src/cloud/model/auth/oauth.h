// A client registered with the back end's OAuth 2.0 authorisation server.
#pragma once

#include <string>
#include <vector>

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

}  // namespace zc::model::auth
