// The cloud's answers as the analytics back end's token check reads them, through its client of
// the cloud's routes: the first byte picks the introspection answer, the domain-permission list or
// the share token (and the answer's status: 200 mostly, else an error status whose body the
// failure's text carries), the rest is the body. Reading never crashes and a failure never shows
// the token; introspection claims written back as an answer read back equal, and their permission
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

class Answer final : public zc::httpclient::Transport {
 public:
  zc::Result<zc::httpclient::Response> RoundTrip(const zc::httpclient::Request&) override {
    zc::httpclient::Response r;
    r.status_code = status;
    r.header.Set("Content-Type", "application/json");
    r.body = body;
    return r;
  }
  int status = 200;
  std::string body;
};

constexpr std::string_view kToken = "fuzz-token-7f3a";

std::string AnswerOf(const zc::data::backend::auth::ZarnexNetClaims& c) {
  boost::json::object perms = boost::json::parse(zc::data::backend::auth::PermissionsJSON(c.Permissions)).as_object();
  for (const auto& kv : perms) Check(kv.value().is_bool() && kv.value().as_bool(), "a flag written that is not true");
  boost::json::object o{{"DomainID", c.DomainID},         {"OrganizationID", c.OrganizationID},
                        {"OrganizationName", c.OrganizationName}, {"UserID", c.UserID},
                        {"UserName", c.UserName},         {"TokenType", c.TokenType},
                        {"active", c.Active},             {"permissions", perms}};
  return boost::json::serialize(boost::json::object{{"result", "Ok"}, {"statusCode", 200}, {"resultObject", o}});
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static auto transport = std::make_shared<Answer>();
  static auto client = [] {
    zc::data::backend::auth::RestClientOptions o;
    o.memo_lifetime = std::chrono::nanoseconds(0);
    o.service_token = "svc";
    o.transport = transport;
    return *zc::data::backend::auth::ZarnexNetRestClient::New("http://cloud.test", o);
  }();
  transport->status = data[0] >= 240 ? 500 : data[0] >= 224 ? 400 : data[0] >= 216 ? 401 : 200;
  transport->body.assign(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] % 4 == 3) {
    auto t = client->GetShareToken(5);
    if (t) Check(!t->empty() && transport->status == 200, "a share token from a refusal or from nothing");
  } else if (data[0] % 2 == 0) {
    auto c = client->IntrospectToken(kToken);
    if (!c) {
      Check(c.error().Message().find(kToken) == std::string::npos, "a failure shows the token");
      return 0;
    }
    Check(transport->status == 200, "claims read from a refusal");
    transport->body = AnswerOf(*c);
    auto again = client->IntrospectToken(kToken);
    Check(again.has_value(), "written claims do not read back");
    Check(*again == *c, "claims read back differ");
  } else {
    auto d = client->GetDomainPermissions(5);
    Check(d.has_value() || transport->status != 200 || !transport->body.empty(), "an empty answer fails");
  }
  return 0;
}
