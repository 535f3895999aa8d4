// Service admission of internal routes: the token header, the allowed networks, and requests
// relayed by a proxy.
#include "common/http/admission.h"

#include <gtest/gtest.h>

namespace zc::http {
namespace {

// Builds a request from just a peer address in host:port form and optional headers, so an
// admission verdict can rest on nothing else.
Request From(std::string remote, std::vector<std::pair<std::string, std::string>> headers = {}) {
  Request r;
  r.remote_addr = std::move(remote);
  for (auto& [k, v] : headers) r.header.Add(k, v);
  return r;
}

TEST(ServiceAdmission, TokenOrStraightFromAnAllowedNetwork) {
  auto a = ServiceAdmission::New("s3cret-token", ServiceAdmission::LoopbackNetworks());
  ASSERT_TRUE(a) << a.error().Message();
  struct Case {
    const char* name;
    Request r;
    bool admitted;
  } cases[] = {
      {"loopback v4", From("127.0.0.1:5000"), true},
      {"loopback v4 range", From("127.8.9.10:5000"), true},
      {"loopback v6", From("[::1]:5000"), true},
      {"v4 mapped loopback", From("[::ffff:127.0.0.1]:5000"), true},
      {"outside, no token", From("203.0.113.5:5000"), false},
      {"outside, right token", From("203.0.113.5:5000", {{"X-Service-Token", "s3cret-token"}}), true},
      {"outside, wrong token", From("203.0.113.5:5000", {{"X-Service-Token", "s3cret-tokeN"}}), false},
      {"outside, token prefix", From("203.0.113.5:5000", {{"X-Service-Token", "s3cret"}}), false},
      {"loopback relaying X-Forwarded-For", From("127.0.0.1:5000", {{"X-Forwarded-For", "203.0.113.5"}}), false},
      {"loopback relaying X-Real-IP", From("127.0.0.1:5000", {{"X-Real-IP", "203.0.113.5"}}), false},
      {"relayed with the right token", From("127.0.0.1:5000", {{"X-Real-IP", "1.2.3.4"}, {"X-Service-Token", "s3cret-token"}}), true},
      {"broken peer address", From("nonsense"), false},
  };
  for (auto& c : cases) EXPECT_EQ((*a)->Admit(c.r), c.admitted) << c.name;
}

TEST(ServiceAdmission, AnEmptyTokenAdmitsNobodyAndNetworksAreChecked) {
  auto a = ServiceAdmission::New("", {"10.1.0.0/16", "2001:db8::/32", "192.0.2.7"});
  ASSERT_TRUE(a) << a.error().Message();
  // The empty header equals the configured token, so a bare comparison would admit this peer.
  EXPECT_FALSE((*a)->Admit(From("203.0.113.5:1", {{"X-Service-Token", ""}})));
  EXPECT_FALSE((*a)->Admit(From("127.0.0.1:1")));  // loopback is not in this list
  EXPECT_TRUE((*a)->Admit(From("10.1.200.3:1")));
  // A /16 compares the first two octets, and 10.2 differs from 10.1.
  EXPECT_FALSE((*a)->Admit(From("10.2.0.1:1")));
  EXPECT_TRUE((*a)->Admit(From("[2001:db8::5]:1")));
  EXPECT_TRUE((*a)->Admit(From("192.0.2.7:1")));
  EXPECT_FALSE((*a)->Admit(From("192.0.2.8:1")));

  // An IPv4 prefix has at most 32 bits, so creation fails and the error quotes the entry.
  auto bad = ServiceAdmission::New("t", {"10.0.0.0/99"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "invalid allowed network \"10.0.0.0/99\"");
}

}  // namespace
}  // namespace zc::http
