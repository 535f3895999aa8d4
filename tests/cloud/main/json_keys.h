// The keys of a JSON answer as clients read them, for tests that pin an answer's shape.
#pragma once

#include <string>

#include <boost/json.hpp>

namespace zc::cloud::main {

// The keys of a JSON object answer (of its first element for a list), in the order written.
inline std::string Keys(const std::string& body) {
  boost::system::error_code ec;
  auto v = boost::json::parse(body, ec);
  if (ec) return "not json: " + body;
  const boost::json::object* o = v.if_object();
  if (!o && v.is_array() && !v.as_array().empty()) o = v.as_array()[0].if_object();
  if (!o) return "no object: " + body;
  std::string out;
  for (const auto& kv : *o) out += (out.empty() ? "" : ",") + std::string(kv.key());
  return out;
}

}  // namespace zc::cloud::main
