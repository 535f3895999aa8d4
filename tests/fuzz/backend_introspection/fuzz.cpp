// The cloud's answers as the analytics back end's token check reads them: the first byte picks
// the introspection answer or the domain-permission list, the rest is the body. Reading never
// crashes; introspection claims written back as an answer read back equal, and their permission
// flags written as the claims answer writes them are a JSON object of true flags only.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <boost/json.hpp>

#include "data/backend/auth/auth.h"
#include "fuzz/check.h"

namespace {

using zc::fuzz::Check;

std::string AnswerOf(const zc::data::backend::auth::ZarnexNetClaims& c) {
  boost::json::object perms = boost::json::parse(zc::data::backend::auth::PermissionsJSON(c.Permissions)).as_object();
  for (const auto& kv : perms) Check(kv.value().is_bool() && kv.value().as_bool(), "a flag written that is not true");
  boost::json::object o{{"DomainID", c.DomainID},         {"OrganizationID", c.OrganizationID},
                        {"OrganizationName", c.OrganizationName}, {"UserID", c.UserID},
                        {"UserName", c.UserName},         {"TokenType", c.TokenType},
                        {"active", c.Active},             {"permissions", perms}};
  return boost::json::serialize(boost::json::object{{"resultObject", o}});
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] % 2 == 0) {
    auto c = zc::data::backend::auth::ParseIntrospection(body);
    if (!c) return 0;
    auto again = zc::data::backend::auth::ParseIntrospection(AnswerOf(*c));
    Check(again.has_value(), "written claims do not read back");
    Check(*again == *c, "claims read back differ");
  } else {
    (void)zc::data::backend::auth::ParseDomainPermissions(body);
  }
  return 0;
}
