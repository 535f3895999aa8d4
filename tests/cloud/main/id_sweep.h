// What the walks of every operation with one tenant's ids share: the back end's settings for
// such a walk, the four documents it serves, and the thing an id slot of an operation names.
#pragma once

#include <cctype>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cloud/handler/rest/api.h"
#include "cloud/handler/s2s/api.h"
#include "cloud/handler/zn/api.h"
#include "started_backend.h"

namespace zc::cloud::main {

// A back end walked over every operation: its queue, its served document, logs of errors only,
// a service token whose routes a direct connection from loopback does not reach (the routes of
// the services are tried with the users' own tokens), and no limiter (many requests of one user
// in a row would be answered before their ids are read).
inline void WalkedBackend(config::Config& c, const char* service_token) {
  c.Queue().JetStreamURLs = {NatsURL()};
  c.Logs().LogLevel = "error";
  c.App().ShowSwaggerAPI = true;
  c.App().InternalAPIToken = service_token;
  c.App().InternalAPIAllowedCIDRs = {"192.0.2.0/24"};
  c.RateLimit().Burst = 100000;
  c.RateLimit().Limit = 100000;
}

// The v3 document as the back end serves it, and the v1, zc and zn documents.
inline std::vector<std::pair<const char*, std::string>> ServedDocuments(RunningBackend& b) {
  auto served = b.Do("GET", "/swagger");
  EXPECT_EQ(served.status, 200) << served.body;
  return {{"v3", served.body}, {"v1", *zc::rest::api::SpecJSON()}, {"zc", *zc::s2s::api::SpecJSON()},
          {"zn", *zc::zn::api::SpecJSON()}};
}

inline std::string Lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The thing an id slot names, in lower case: its name, or for a bare "id" or "ids" the path
// segment before it ("/users/{id}" gives "users"); none for a slot that names no id, or whose
// type no id has.
inline std::optional<std::string> IdSlot(const std::string& name, const std::string& segment, const std::string& type) {
  const std::string n = Lower(name);
  if (n != "id" && n != "ids" && !n.ends_with("id") && !n.ends_with("ids")) return std::nullopt;
  if (type != "integer" && type != "number" && type != "string") return std::nullopt;
  return (n == "id" || n == "ids") ? Lower(segment) : n;
}

}  // namespace zc::cloud::main
