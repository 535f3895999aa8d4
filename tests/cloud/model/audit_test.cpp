#include <gtest/gtest.h>

#include <cstdlib>

#include <date/tz.h>

#include "cloud/model/audit.h"
#include "cloud/util/timeutil.h"

namespace zc::model {
namespace {

// Audit timestamps carry the local offset; the tests of this binary run in Berlin time. The local
// zone is read once, after this.
const bool kBerlin = (setenv("TZ", "Europe/Berlin", 1), true);

std::string Body(const AuditMessage& m) { return zc::json::Marshal(m); }

// The JSON without its "timestamp" member (the first one).
std::string WithoutTime(const AuditMessage& m) {
  std::string s = Body(m);
  auto comma = s.find(',');
  return "{" + s.substr(comma + 1);
}

TEST(AuditMessage, MinimalAndFullJSON) {
  auto m = NewAuditMessage("audit.user.login");
  EXPECT_EQ(WithoutTime(*m), R"({"event_type":"audit.user.login.success"})");
  EXPECT_TRUE(Body(*m).starts_with(R"({"timestamp":")"));

  User u;
  u.ID = 7;
  u.Email = "ann@example.com";
  Domain d;
  d.ID = 3;
  d.Name = "Site";
  domainroles::UserNode node;
  node.ID = 11;
  node.Name = "Ops";
  m = NewAuditMessage("audit.domain.update", zc::NewError("boom"));
  m->WithUser(&u).WithDomain(&d).WithIP("10.0.0.1").WithTZ("Europe/Berlin").WithUserNodeAdditionalParams(&node);
  m->WithAdditionalPreviousParam("name", "Old");
  m->SetLdapLogin("ann");
  EXPECT_EQ(WithoutTime(*m),
            R"({"event_type":"audit.domain.update.failed","user_id":7,"user_name":"ann@example.com","error":"boom",)"
            R"("domain":"Site","domain_id":3,"ip":"10.0.0.1","parameters":{"userNodeId":11,"userNodeName":"Ops"},)"
            R"("previous_parameters":{"name":"Old"},"time_zone":"Europe/Berlin","ldap_login":"ann"})");
}

TEST(AuditMessage, InitKeepsParametersAndFlipsOutcome) {
  auto m = NewAuditMessage("audit.x", zc::NewError("bad"));
  m->WithAdditionalParam("a", int64_t{1});
  m->Init("audit.y", {});
  EXPECT_EQ(m->Key, "audit.y.success");
  EXPECT_EQ(m->Error, "");
  EXPECT_EQ(WithoutTime(*m), R"({"event_type":"audit.y.success","parameters":{"a":1}})");
}

TEST(AuditMessage, ParameterEncodings) {
  AuditMessage m;
  domainroles::UserNode a{.ID = 1, .Name = "a"}, b{.ID = 2, .Name = "b"}, parent{.ID = 9, .Name = "p"};
  m.SetMoveUserNodesAdditionalParams({}, &parent);
  EXPECT_TRUE(m.Parameters.Empty());
  m.SetMoveUserNodesAdditionalParams({a, b}, &parent);
  EXPECT_EQ(*m.Parameters.JSON(),
            R"({"newParentUserNodeId":9,"newParentUserNodeName":"p","userNodes":[{"id":1,"name":"a"},{"id":2,"name":"b"}]})");

  AuditMessage upd;
  upd.SetUpdateDomainNodeAdditionalParams(nullptr, "New");
  EXPECT_EQ(*upd.Parameters.JSON(), R"({"newDomainNodeName":"New"})");

  AuditMessage role;
  role.WithGlobalRoleName("");
  EXPECT_TRUE(role.Parameters.Empty());
  role.WithDomainRoleName("first").WithGlobalRoleName("second");
  EXPECT_EQ(*role.Parameters.JSON(), R"({"roleName":"second"})");

  AuditMessage pol;
  domainroles::PolicyExt p1, p2;
  p1.ID = 1;
  p1.UserNode = std::make_shared<domainroles::UserNode>(a);
  p1.DomainNode = std::make_shared<domainroles::DomainNode>();
  p1.DomainNode->Name = "dn";
  p1.RoleNode = std::make_shared<domainroles::RoleNode>();
  p1.RoleNode->Name = "rn";
  p2 = p1;
  p2.ID = 2;
  pol.SetPolicyArrayAdditionalParams({p1, p2});
  EXPECT_EQ(*pol.Parameters.JSON(),
            R"({"policyDomainNodeName":"dn","policyId":2,"policyRoleNodeName":"rn","policyUserNodeName":"a"})");

  AuditMessage dup;
  dup.SetDuplicatedLoginAdditionalParams(3, 4);
  EXPECT_EQ(*dup.Parameters.JSON(), R"({"alreadyExistInLdapSourceId":3,"duplicatedInLdapSourceId":4})");
}

TEST(AuditMessage, ArraySetsBasicParamsOnEveryMessage) {
  AuditArray arr;
  arr.AddAuditMessage(NewAuditMessage("a"));
  arr.AddAuditMessage(nullptr);
  arr.AddAuditMessage(NewAuditMessage("b"));
  arr.SetBasicParams(nullptr, "UTC", "1.2.3.4");
  for (const auto& m : arr) {
    if (!m) continue;
    EXPECT_EQ(m->TimeZone, "UTC");
    EXPECT_EQ(m->IPAddress, "1.2.3.4");
    EXPECT_EQ(m->UserID, 0);
  }
}

TEST(AuditMessage, TimestampCarriesLocalOffsetAndRoundTrips) {
  // This binary runs in Berlin time (set before the local zone is first read).
  ASSERT_EQ(util::LocalZone()->name(), "Europe/Berlin");
  struct Case {
    const char* utc;
    const char* written;
  };
  const Case cases[] = {
      {"2024-07-01T10:00:00.5Z", "2024-07-01T12:00:00.5+02:00"},  // summer time
      {"2024-01-15T10:00:00Z", "2024-01-15T11:00:00+01:00"},
      // Local mean time before 1893 (+00:53:28) is written in whole minutes and reads back.
      {"0001-01-01T00:00:00Z", "0001-01-01T00:53:00+00:53"},
      {"9999-12-31T12:00:00.000000001Z", "9999-12-31T13:00:00.000000001+01:00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.utc);
    AuditMessage m;
    m.Timestamp.T = *zc::Time::ParseRFC3339(c.utc);
    m.Key = "k.success";
    EXPECT_EQ(Body(m), std::string(R"({"timestamp":")") + c.written + R"(","event_type":"k.success"})");
    auto back = zc::json::Unmarshal<AuditMessage>(Body(m));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->Timestamp.T, m.Timestamp.T);
  }
  auto shifted = zc::json::Unmarshal<AuditMessage>(R"({"timestamp":"2024-07-01T12:00:00.5+02:00","parameters":{"x":"y"}})");
  ASSERT_TRUE(shifted);
  EXPECT_EQ(shifted->Timestamp.T, *zc::Time::ParseRFC3339("2024-07-01T10:00:00.5Z"));
  EXPECT_EQ(*shifted->Parameters.JSON(), R"({"x":"y"})");
}

}  // namespace
}  // namespace zc::model
