// What tests read of JSON answers as clients read them: the keys that pin an answer's shape, the
// names of a domain list.
#pragma once

#include <algorithm>
#include <string>
#include <vector>

#include <boost/json.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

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

// The names of the domains in a domain list answer, in byte order.
inline std::string DomainNames(const std::string& body) {
  std::vector<std::string> names;
  boost::system::error_code ec;
  const auto page = boost::json::parse(body, ec);
  if (ec || !page.is_object() || !page.as_object().contains("domains")) return "no list: " + body;
  for (const auto& d : page.at("domains").as_array()) names.emplace_back(d.at("domain").at("name").as_string());
  std::sort(names.begin(), names.end());
  return fmt::format("{}", fmt::join(names, ","));
}

}  // namespace zc::cloud::main
