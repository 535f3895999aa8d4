// Policies, their ranks, domain sharing, support access and the expired-policy job over the
// fixture world (access_fixture.h).
#include <algorithm>

#include "access_fixture.h"
#include "cloud/service/cron/cron.h"
#include "common/json/record.h"

namespace zc::service::role::testing {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kPolicySubject = "reroz.domain.policy.change";
constexpr std::string_view kSyncSubject = "reroz.domain.need.security.sync";
constexpr std::string_view kMailSubject = "reroz.notification.email";

class PoliciesTest : public AccessTest {
 protected:
  dr::CreatePoliceParams ByEmail(int64_t node, int64_t role, std::string email, int64_t hours = 0) {
    return {.DomainNodeID = node, .RoleNodeID = role, .UserEmail = std::move(email), .DurationInHours = hours};
  }
  // The policies in force at T0 between a user node and a domain node, as "role:from:to".
  // The policies between the nodes in force a minute after T0 (the operations of a test run at T0
  // and the microseconds after it).
  int64_t InForce(int64_t userNode, int64_t domainNode) {
    const std::string at = (T0() + 1min).FormatRFC3339Nano();
    return Int(fmt::format("SELECT count(*) FROM policies WHERE tree_users_id = {} AND tree_domains_id = {} "
                           "AND from_time <= '{}' AND (to_time IS NULL OR to_time > '{}')",
                           userNode, domainNode, at, at));
  }
  std::vector<queue::model::PolicyChangeEvent> Events(std::string_view type) {
    std::vector<queue::model::PolicyChangeEvent> out;
    for (const auto& m : Published().On(kPolicySubject)) {
      queue::model::PolicyChangeEvent ev;
      EXPECT_FALSE(queue::model::FromJSON(m.body, ev)) << m.body;
      if (ev.Type == type) out.push_back(ev);
    }
    return out;
  }
};

TEST_F(PoliciesTest, AGlobalEditorOpensAPolicyClosingTheOneInForceForTheSameNodes) {
  auto ctx = Ctx();
  // bob's own node on East: none yet. First the operator role for a day, then the junior role.
  auto first = R().CreatePolicy(*ctx, U(kEd), ByEmail(kEast, kOperator, "BOB@example.com", 24));
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(first->UserNode->ID, kBobNode) << "the e-mail is found without regard to case";
  ASSERT_TRUE(first->ToTime);
  EXPECT_EQ(*first->ToTime - first->FromTime, 24h);
  EXPECT_EQ(first->FromUserID, std::optional<int64_t>(kEd));
  Pin(T0() + 1s);
  auto second = R().CreatePolicy(*ctx, U(kEd), {.DomainNodeID = kEast, .RoleNodeID = kJunior, .UserNodeID = kBobNode});
  ASSERT_TRUE(second) << second.error().Message();
  EXPECT_FALSE(second->ToTime);
  EXPECT_EQ(Text(fmt::format("SELECT to_time = '{}' FROM policies WHERE id = {}",
                             second->FromTime.FormatRFC3339Nano(), first->ID)),
            "t")
      << "the old policy ends where the new one starts";
  EXPECT_EQ(InForce(kBobNode, kEast), 1) << "only the second";
  // The creations went out when they were made, with the acting user as editor.
  auto created = Events("zdEventCreatePolicy");
  ASSERT_EQ(created.size(), 2u);
  EXPECT_EQ(created[0].PolicyID, first->ID);
  EXPECT_EQ(created[0].EditorID, kEd);
  EXPECT_EQ(created[0].UserIDs, std::optional<std::vector<int64_t>>(std::vector<int64_t>{kBob}));
  EXPECT_EQ(created[0].DomainIDs, std::optional<std::vector<int64_t>>(std::vector<int64_t>{kD3, kD4}));
  // The wire form is pinned.
  EXPECT_EQ(Published().On(kPolicySubject)[0].body,
            fmt::format(R"({{"policyId":{},"editorId":113,"userIds":[102],"domainIds":[3,4],"type":"zdEventCreatePolicy"}})",
                        first->ID));
}

TEST_F(PoliciesTest, RefusalsOfCreation) {
  auto ctx = Ctx();
  struct Case {
    const char* why;
    int64_t actor;
    dr::CreatePoliceParams p;
    const char* key;
  } cases[] = {
      {"no global right", kAnn, ByEmail(kNorth, kJunior, "bob@example.com"), "user.has.not.required.global.permission"},
      {"the user named twice", kEd, {.DomainNodeID = kEast, .RoleNodeID = kJunior, .UserEmail = "bob@example.com",
                                     .UserNodeID = kBobNode},
       "error.both.user.node.id.and.user.email.specified"},
      {"the user named nowhere", kEd, {.DomainNodeID = kEast, .RoleNodeID = kJunior},
       "error.both.user.node.id.and.user.email.not.specified"},
      {"an unknown e-mail", kEd, ByEmail(kEast, kJunior, "who@example.com"), "error.user.not.found"},
      {"an unknown node", kEd, {.DomainNodeID = kEast, .RoleNodeID = kJunior, .UserNodeID = 9999}, "error.user.not.found"},
      {"an unknown domain node", kEd, ByEmail(9999, kJunior, "bob@example.com"), "error.domain.node.not.found"},
      {"a deleted role", kEd, ByEmail(kEast, kGone, "bob@example.com"),
       "fail to find role node by id during create policy; error: entry not found in store"},
  };
  for (const auto& c : cases) {
    auto got = R().CreatePolicy(*ctx, U(c.actor), c.p);
    EXPECT_EQ(Key(ErrOf(got)), c.key) << c.why << ": " << (got ? "created" : got.error().Message());
  }
  Exec("UPDATE role_nodes SET is_hidden = true WHERE id = 21");
  EXPECT_EQ(Key(ErrOf(R().CreatePolicy(*ctx, U(kEd), ByEmail(kEast, kJunior, "bob@example.com")))), "error.forbidden");
  Exec("UPDATE role_nodes SET is_hidden = false, deprecated = true WHERE id = 21");
  EXPECT_EQ(Key(ErrOf(R().CreatePolicy(*ctx, U(kEd), ByEmail(kEast, kJunior, "bob@example.com")))),
            "error.domain.role.is.deprecated");
  Exec("UPDATE role_nodes SET deprecated = false, domain_only = true WHERE id = 21");
  EXPECT_EQ(Key(ErrOf(R().CreatePolicy(*ctx, U(kEd), ByEmail(kEast, kJunior, "bob@example.com")))),
            "error.role.can.set.only.to.domain");
  EXPECT_TRUE(R().CreatePolicy(*ctx, U(kEd), ByEmail(kD3Node, kJunior, "bob@example.com"))) << "on a domain's own node";
  EXPECT_EQ(Events("zdEventCreatePolicy").size(), 1u) << "refusals publish nothing";
}

TEST_F(PoliciesTest, AManagerGrantsAndTakesBackOnlyHisRoleAndTheRolesBelowIt) {
  auto ctx = Ctx();
  // ann manages North through the role manager (1.2); junior (1.2.1) is below it, admin (1) above,
  // operator (1.1) and tech-support (1.3) beside it.
  struct Case {
    int64_t role;
    bool allowed;
  } cases[] = {{kManager, true}, {kJunior, true}, {kAdminRole, false}, {kOperator, false}, {kTechSupport, false}};
  for (const auto& c : cases) {
    auto made = R().BulkCreatePolicyNotTx(*ctx, U(kAnn), {ByEmail(kNorthEast, c.role, "bob@example.com", 24)});
    if (c.allowed) {
      ASSERT_TRUE(made) << c.role << ": " << made.error().Message();
      EXPECT_FALSE((*made)[0].ToTime) << "a manager's policy has no end";
    } else {
      EXPECT_EQ(Key(ErrOf(made)), "error.forbidden.assign.role.to.domain.node") << c.role;
    }
  }
  // Not on a node outside the ones he manages: the node refusal, whatever the role.
  EXPECT_EQ(Key(ErrOf(R().BulkCreatePolicyNotTx(*ctx, U(kAnn), {ByEmail(kEast, kJunior, "bob@example.com")}))),
            "error.user.do.not.have.permission.for.domain.node");
  EXPECT_EQ(Key(ErrOf(R().BulkCreatePolicyNotTx(*ctx, U(kAnn), {ByEmail(9999, kJunior, "bob@example.com")}))),
            "error.domain.node.not.found");

  // Taking back: the admin policy of "all" on North stands above ann's role.
  auto above = R().BulkDeletePoliciesByUser(*ctx, U(kAnn), {12});
  EXPECT_EQ(Key(ErrOf(above)), "error.forbidden.assign.role.to.domain.node");
  EXPECT_EQ(InForce(kAllNode, kNorth), 1);
  // Her own grant on North-East is hers to close.
  const int64_t granted = Int("SELECT max(id) FROM policies WHERE tree_users_id = 33 AND to_time IS NULL");
  auto closed = R().BulkDeletePoliciesByUser(*ctx, U(kAnn), {granted});
  ASSERT_TRUE(closed) << closed.error().Message();
  EXPECT_EQ(*closed, std::vector<int64_t>{granted});
  // A request that mixes nodes closes nothing.
  auto mixed = R().BulkDeletePoliciesByUser(*ctx, U(kAnn), {1, 9});
  EXPECT_NE(ErrOf(mixed).Message().find("domain nodes cant be differen"), std::string::npos);
  EXPECT_EQ(InForce(kAnnNode, kNorth), 1);
  // Ids that name no policy are the caller's mistake, answered as not found.
  auto none = ErrOf(R().BulkDeletePoliciesByUser(*ctx, U(kAnn), {424242}));
  EXPECT_EQ(Key(none), "error.not.found");
  EXPECT_NE(none.Message().find("no policies found for the provided IDs"), std::string::npos) << none.Message();
  // A user with no right on the node at all gets the node refusal.
  EXPECT_EQ(Key(ErrOf(R().BulkDeletePoliciesByUser(*ctx, U(kBob), {9}))),
            "error.user.do.not.have.permission.for.domain.node");
}

TEST_F(PoliciesTest, NobodyChangesHisOwnPoliciesWhateverTheSpellingOfHisAddress) {
  auto ctx = Ctx();
  for (const char* self : {"ann@example.com", "ANN@Example.COM"}) {
    auto got = R().BulkCreatePolicyNotTx(*ctx, U(kAnn), {ByEmail(kNorthEast, kManager, self)});
    EXPECT_EQ(Key(ErrOf(got)), "error.forbidden") << self;
  }
  auto byNode = R().BulkCreatePolicyNotTx(*ctx, U(kEd), {{.DomainNodeID = kEast, .RoleNodeID = kAdminRole,
                                                          .UserNodeID = 46}});
  EXPECT_EQ(Key(ErrOf(byNode)), "error.forbidden") << "the editor's own node";
  EXPECT_TRUE(Events("zdEventCreatePolicy").empty());
}

TEST_F(PoliciesTest, ABulkCreationIsAllOrNothingAndPublishesAfterItsCommit) {
  auto ctx = Ctx();
  const int64_t before = Int("SELECT count(*) FROM policies");
  auto failed = R().BulkCreatePolicyNotTx(
      *ctx, U(kEd),
      {ByEmail(kEast, kJunior, "bob@example.com"), {.DomainNodeID = kEast, .RoleNodeID = kJunior, .UserNodeID = 41},
       ByEmail(kD6Node, kJunior, "who@example.com")});
  EXPECT_EQ(Key(ErrOf(failed)), "error.user.not.found");
  EXPECT_EQ(Int("SELECT count(*) FROM policies"), before);
  EXPECT_TRUE(Published().On(kPolicySubject).empty());
  auto twice = R().BulkCreatePolicyNotTx(
      *ctx, U(kEd), {ByEmail(kEast, kJunior, "bob@example.com"), ByEmail(kEast, kOperator, "BOB@example.com")});
  EXPECT_EQ(Key(ErrOf(twice)), "error.validate.policy.create.params") << "one user named twice, in other letters";
  EXPECT_EQ(Int("SELECT count(*) FROM policies"), before);
  auto made = R().BulkCreatePolicyNotTx(
      *ctx, U(kEd), {ByEmail(kEast, kJunior, "bob@example.com"), ByEmail(kD6Node, kJunior, "cid@example.com")});
  ASSERT_TRUE(made) << made.error().Message();
  ASSERT_EQ(made->size(), 2u);
  EXPECT_EQ(made->at(0).VMSRoleNameOverride, std::optional<std::string>("junior")) << "the role's VMS role name";
  auto events = Events("zdEventCreatePolicy");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].PolicyID, made->at(0).ID);
  EXPECT_EQ(events[1].PolicyID, made->at(1).ID);
}

TEST_F(PoliciesTest, ClosingPublishesOneEventPerPolicyWithTheReachOfTheBatch) {
  auto ctx = AuditCtx();
  auto closed = R().BulkDeletePoliciesByUser(*ctx, U(kEd), {2, 10, 8, 424242});
  ASSERT_TRUE(closed) << closed.error().Message();
  EXPECT_EQ(*closed, (std::vector<int64_t>{2, 10})) << "the closed policy and the unknown id are skipped";
  auto deleted = Events("zdEventDeletePolicy");
  ASSERT_EQ(deleted.size(), 2u);
  for (const auto& ev : deleted) {
    EXPECT_EQ(ev.EditorID, kEd);
    auto users = *ev.UserIDs;
    std::sort(users.begin(), users.end());
    EXPECT_EQ(users, (std::vector<int64_t>{kBob, kCid, kHal, kIvy}));
  }
  EXPECT_EQ(Int("SELECT count(*) FROM direct_policies WHERE policy_id IN (2, 10)"), 0);
  EXPECT_EQ(Text("SELECT to_time IS NOT NULL FROM policies WHERE id = 2"), "t") << "the row stays as history";
  auto audit = AuditOf(*ctx);
  ASSERT_TRUE(audit);
  EXPECT_NE(model::ToJSON(*audit).find("\"policyRoleNodeName\""), std::string::npos);
  // The VMS roles that went away are recorded for the domains' security sync, announced after the
  // commit (no transaction was open: at once), one per domain.
  EXPECT_GT(Int("SELECT count(*) FROM role_sync_audit WHERE type = 'user_role' AND NOT is_active"), 0);
  EXPECT_EQ(Published().On(kSyncSubject).size(), 3u) << "d3, d4 and d6";
}

// A policy closed inside a transaction, as the API closes it, is announced again once the
// transaction has committed. A holder of kept rights (the tunnel servers) that drops them on the
// announcement made inside the transaction and asks again at once reads the policy still in
// force, and would keep that answer for hours; asked after the last announcement, it finds the
// policy closed.
TEST_F(PoliciesTest, AClosingInATransactionIsAnnouncedAgainOnceCommitted) {
  // At each announcement, the closed policy's grants as everyone outside the transaction sees them.
  std::vector<int64_t> visible;
  Published().OnPublish([&](const RecordingPublisher::Message& m) {
    if (m.subject == kPolicySubject) visible.push_back(Int("SELECT count(*) FROM direct_policies WHERE policy_id = 2"));
  });
  const model::User ed = U(kEd);
  ASSERT_GT(Int("SELECT count(*) FROM direct_policies WHERE policy_id = 2"), 0);
  ASSERT_FALSE(InTx([&](model::DBContext& tx) -> Error {
    auto closed = R().BulkDeletePoliciesByUser(tx, ed, {2});
    return closed ? Error() : closed.error();
  }));
  Published().OnPublish(nullptr);
  ASSERT_FALSE(visible.empty());
  EXPECT_EQ(visible.back(), 0) << "the last announcement came before the commit";
  for (const auto& ev : Events("zdEventDeletePolicy")) EXPECT_EQ(ev.PolicyID, 2);
}

TEST_F(PoliciesTest, SharingNeedsShareAndARoleAtLeastAsStrongOnTheDomainItself) {
  auto ctx = Ctx();
  // ann manages North from above the domain: that does not count for sharing.
  auto fromGroup = R().DirectShareDomain(*ctx, D(kD1), U(kAnn), U(kBob), "junior", "");
  EXPECT_EQ(Key(fromGroup), "errors.user.has.no.access.to.role");
  // bob holds no share right at all.
  EXPECT_EQ(Key(R().DirectShareDomain(*ctx, D(kD3), U(kBob), U(kCid), "operator", "")), "errors.user.cant.share.domain");
  // With the manager role on d1's own node, ann shares her role and the ones below it.
  ASSERT_TRUE(R().CreatePolicy(*ctx, U(kEd), ByEmail(kD1Node, kManager, "ann@example.com")));
  ASSERT_FALSE(R().DirectShareDomain(*ctx, D(kD1), U(kAnn), U(kBob), "JUNIOR", ""));
  EXPECT_EQ(InForce(kBobNode, kD1Node), 1);
  EXPECT_FALSE(DP().CheckPermInDomain(*ctx, kD1, U(kBob), "viewPolicies"));
  EXPECT_EQ(Key(R().DirectShareDomain(*ctx, D(kD1), U(kAnn), U(kBob), "admin", "")), "errors.user.has.no.access.to.role");
  // Sharing again replaces the role.
  ASSERT_FALSE(R().DirectShareDomain(*ctx, D(kD1), U(kAnn), U(kBob), "manager", ""));
  EXPECT_EQ(InForce(kBobNode, kD1Node), 1);
  EXPECT_EQ(Text("SELECT tree_roles_id FROM policies WHERE tree_users_id = 33 AND tree_domains_id = 11 AND to_time IS NULL"),
            "20");
  // A target who holds a stronger role on the domain cannot be changed by her.
  ASSERT_TRUE(R().CreatePolicy(*ctx, U(kEd), ByEmail(kD1Node, kAdminRole, "cid@example.com")));
  EXPECT_EQ(Key(R().DirectShareDomain(*ctx, D(kD1), U(kAnn), U(kCid), "junior", "")), "errors.user.has.no.access.to.role");
  EXPECT_EQ(Key(R().DirectUnshareDomain(*ctx, D(kD1), U(kAnn), U(kCid), "admin")), "errors.user.has.no.access.to.role");
  // The access-granted mails were queued (no transaction: at once) with the domain's name as link text.
  auto mails = Published().On(kMailSubject);
  ASSERT_EQ(mails.size(), 2u);
  auto mail = json::Unmarshal<model::Email>(mails[0].body);
  ASSERT_TRUE(mail);
  EXPECT_EQ(mail->Recipient, "bob@example.com");
  EXPECT_EQ(mail->TemplateID, std::optional<std::string>("tpl-granted"));
  EXPECT_NE(mail->VarsPayload->find(R"(\u003ca href=\"https://cloud.example.com/dashboard\"\u003ed-north\u003c/a\u003e)"),
            std::string::npos)
      << *mail->VarsPayload;
  EXPECT_NE(mail->VarsPayload->find(R"("is_any_new_role":true)"), std::string::npos) << *mail->VarsPayload;
}

TEST_F(PoliciesTest, UnsharingClosesTheSharedRoleAndMailsOnlyWhenSomethingWasClosed) {
  auto ctx = Ctx();
  ASSERT_TRUE(R().CreatePolicy(*ctx, U(kEd), ByEmail(kD6Node, kManager, "ann@example.com")));
  Published().Clear();
  // ivy holds operator on d6; ann's manager role is not above operator: refused.
  EXPECT_EQ(Key(R().DirectUnshareDomain(*ctx, D(kD6), U(kAnn), U(kIvy), "operator")), "errors.user.has.no.access.to.role");
  // A user with two nodes of his own cannot be given a share: he needs exactly one.
  EXPECT_EQ(Key(R().DirectShareDomain(*ctx, D(kD6), U(kAnn), U(kHal), "junior", "")), "more.than.one.user.node.for.user");
  ASSERT_FALSE(R().DirectShareDomain(*ctx, D(kD6), U(kAnn), U(kCid), "junior", "night-guard"));
  EXPECT_EQ(Text("SELECT vms_role_name_override FROM policies WHERE tree_users_id = 35 AND to_time IS NULL "
                 "AND tree_domains_id = 18"),
            "night-guard");
  Published().Clear();
  // A role the target does not hold there: nothing closed, no mail.
  ASSERT_FALSE(R().DirectUnshareDomain(*ctx, D(kD6), U(kAnn), U(kCid), "manager"));
  EXPECT_TRUE(Published().On(kMailSubject).empty());
  EXPECT_TRUE(Published().On(kPolicySubject).empty());
  Exec("INSERT INTO user_device (user_id, domain_id, device_type, device_token, create_time) "
       "VALUES (103, 6, 'ios', 't', now())");
  ASSERT_FALSE(R().DirectUnshareDomain(*ctx, D(kD6), U(kAnn), U(kCid), "junior"));
  EXPECT_EQ(InForce(kCidNode, kD6Node), 0);
  EXPECT_EQ(Events("zdEventDeletePolicy").size(), 1u);
  EXPECT_EQ(Events("zdEventDeletePolicy")[0].EditorID, kAnn);
  EXPECT_EQ(Published().On(kMailSubject).size(), 1u);
  EXPECT_EQ(Int("SELECT count(*) FROM user_device WHERE user_id = 103 AND history_time IS NULL"), 0);
}

TEST_F(PoliciesTest, BulkAssignmentRefusesTheAssignerHimselfAndSendsOneMail) {
  auto ctx = Ctx();
  for (int64_t node : {kD1Node, kD2Node, kD6Node}) {
    ASSERT_TRUE(R().CreatePolicy(*ctx, U(kEd), ByEmail(node, kManager, "ann@example.com")));
  }
  Published().Clear();
  EXPECT_EQ(Key(R().BulkAssignRoles(*ctx, U(kAnn), {kD1}, "ann@example.com", "junior", "", {})),
            "error.cant.assign.domain.role.to.self");
  EXPECT_EQ(Key(R().BulkAssignRoles(*ctx, U(kAnn), {kD1}, "Ann@EXAMPLE.com", "junior", "", {})),
            "error.cant.assign.domain.role.to.self")
      << "the target is resolved first, whatever the spelling";
  EXPECT_EQ(Key(R().BulkAssignRoles(*ctx, U(kAnn), {kD1}, "who@example.com", "junior", "", {})), "error.not.found");
  EXPECT_EQ(Key(R().BulkAssignRoles(*ctx, U(kAnn), {kD1, kD3}, "bob@example.com", "junior", "", {})),
            "error.access.not.allowed");
  EXPECT_EQ(InForce(kBobNode, kD1Node), 0) << "nothing is shared before every check passed";
  ASSERT_FALSE(R().BulkAssignRoles(*ctx, U(kAnn), {kD6, kD1, kD2}, "bob@example.com", "junior", "", {}));
  auto mails = Published().On(kMailSubject);
  ASSERT_EQ(mails.size(), 1u);
  auto vars = json::Unmarshal<model::Email>(mails[0].body)->VarsPayload.value_or("");
  const auto a = vars.find("d-shared"), b = vars.find("d-north\\u003c"), c = vars.find("d-north-east");
  EXPECT_TRUE(a != std::string::npos && b != std::string::npos && c != std::string::npos && a < b && b < c) << vars;
}

TEST_F(PoliciesTest, TheDefaultRoleOfADomainsCreator) {
  auto ctx = Ctx();
  EXPECT_FALSE(*R().IsHasDefaultRole(*ctx, D(kD7), U(kNobody)));
  ASSERT_FALSE(R().AssignDefaultRole(*ctx, T0(), D(kD7), U(kNobody)));
  EXPECT_TRUE(*R().IsHasDefaultRole(*ctx, D(kD7), U(kNobody)));
  EXPECT_TRUE(*R().IsUserHasDefaultRoleInDomain(*ctx, D(kD7), U(kNobody)));
  EXPECT_EQ(Text("SELECT from_user_id FROM policies WHERE tree_users_id = 48"), "<null>");
  // A domain without a node gets one under the root.
  Exec("INSERT INTO domain (id, create_time, name, mm_size) VALUES (42, now(), 'fresh', 0)");
  ASSERT_FALSE(R().AssignDefaultRole(*ctx, T0(), D(42), U(kNobody)));
  EXPECT_EQ(Text("SELECT path::text FROM domain_nodes WHERE domain_id = 42"), "1.d42");
  EXPECT_TRUE(*R().IsUserHasRoleInDomain(*ctx, D(42), U(kNobody)));
}

TEST_F(PoliciesTest, SupportAccessForMembersOfTheSupportGroupForItsHours) {
  auto ctx = AuditCtx();
  // ann may call support for d1 (manager over North); sup is in the support group.
  auto opened = R().CreateSupportPolicy(*ctx, U(kAnn), {.DomainID = kD1, .UserID = kSup, .DurationInHours = 2});
  ASSERT_TRUE(opened) << opened.error().Message();
  EXPECT_EQ(opened->RoleNode->Name, "tech-support");
  EXPECT_EQ(opened->DomainNode->ID, kD1Node);
  EXPECT_EQ(*opened->ToTime - opened->FromTime, 2h);
  EXPECT_FALSE(DP().CheckPermInDomain(*ctx, kD1, U(kSup), "viewCameras"));
  Pin(*opened->ToTime - 1us);
  EXPECT_FALSE(DP().CheckPermInDomain(*ctx, kD1, U(kSup), "viewCameras"));
  Pin(*opened->ToTime);
  EXPECT_TRUE(DP().CheckPermInDomain(*ctx, kD1, U(kSup), "viewCameras"));
  Pin(T0() + 1s);
  EXPECT_EQ(Key(ErrOf(R().CreateSupportPolicy(*ctx, U(kAnn), {.DomainID = kD1, .UserID = kBob, .DurationInHours = 2}))),
            "error.user.must.be.in.support.group");
  EXPECT_EQ(Key(ErrOf(R().CreateSupportPolicy(*ctx, U(kBob), {.DomainID = kD3, .UserID = kSup, .DurationInHours = 2}))),
            "error.user.has.not.required.permission.in.domain");
  // Closing: an ordinary policy is no support policy.
  EXPECT_EQ(Key(R().DeleteSupportPolicy(*ctx, U(kAnn), 1)), "error.policy.not.found");
  auto outsider = AuditCtx();
  EXPECT_EQ(Key(R().DeleteSupportPolicy(*outsider, U(kBob), opened->ID)), "error.user.has.not.required.permission.in.domain");
  EXPECT_NE(model::ToJSON(*AuditOf(*outsider)).find("\"policyRoleNodeName\":\"tech-support\""), std::string::npos)
      << "the audit message holds the policy also on a refusal";
  ASSERT_FALSE(R().DeleteSupportPolicy(*ctx, U(kAnn), opened->ID));
  EXPECT_TRUE(DP().CheckPermInDomain(*ctx, kD1, U(kSup), "viewCameras"));
  EXPECT_EQ(Key(R().DeleteSupportPolicy(*ctx, U(kAnn), opened->ID)), "error.policy.not.found") << "already closed";
  // Without a live role named exactly "tech-support" nothing can be opened.
  Exec("UPDATE role_nodes SET name = 'Tech-Support' WHERE id = 22");
  EXPECT_EQ(Key(ErrOf(R().CreateSupportPolicy(*ctx, U(kAnn), {.DomainID = kD1, .UserID = kSup, .DurationInHours = 1}))),
            "error.tech.support.domain.role.not.found");
  // Without a support group: not found.
  Exec("UPDATE role_nodes SET name = 'tech-support' WHERE id = 22; UPDATE user_groups SET is_support = false");
  EXPECT_EQ(Key(ErrOf(R().CreateSupportPolicy(*ctx, U(kAnn), {.DomainID = kD1, .UserID = kSup, .DurationInHours = 1}))),
            "error.not.found");
}

class RecordingJobs final : public LeaderJobs {
 public:
  Error RunJob(const model::CronJob& job, std::function<void()> fn) override {
    jobs.push_back(job);
    fns.push_back(std::move(fn));
    return {};
  }
  std::vector<model::CronJob> jobs;
  std::vector<std::function<void()>> fns;
};

TEST_F(PoliciesTest, TheExpiredPolicyJobEndsWhatEndedPoliciesStillGrant) {
  // dan's policy ended yesterday, its direct policies are still there; sup's ends in an hour.
  auto ctx = Ctx();
  ASSERT_GT(Int("SELECT count(*) FROM direct_policies WHERE policy_id = 4"), 0);
  ASSERT_FALSE(R().DeleteExpiredPolicies(*ctx));
  EXPECT_EQ(Int("SELECT count(*) FROM direct_policies WHERE policy_id = 4"), 0);
  EXPECT_GT(Int("SELECT count(*) FROM direct_policies WHERE policy_id = 6"), 0);
  EXPECT_EQ(Text("SELECT to_time IS NOT NULL FROM policies WHERE id = 4"), "t") << "the row stays as history";
  auto deleted = Published().On(kPolicySubject);
  ASSERT_EQ(deleted.size(), 1u);
  EXPECT_EQ(deleted[0].body, R"({"policyId":4,"editorId":0,"userIds":[104],"domainIds":[4],"type":"zdEventDeletePolicy"})");
  EXPECT_EQ(Int("SELECT count(*) FROM role_sync_audit WHERE domain_id = 4 AND user_id = 104 AND NOT is_active"), 2)
      << "the user left the domain and lost his VMS role";
  // Once sup's hour is over the job ends his access too, and nothing runs twice.
  Pin(T0() + 1h);
  Published().Clear();
  ASSERT_FALSE(R().DeleteExpiredPolicies(*ctx));
  EXPECT_EQ(Int("SELECT count(*) FROM direct_policies WHERE policy_id = 6"), 0);
  EXPECT_EQ(Published().On(kPolicySubject).size(), 2u) << "sup's and cid's hours are over";
  Published().Clear();
  ASSERT_FALSE(R().DeleteExpiredPolicies(*ctx));
  EXPECT_TRUE(Published().On(kPolicySubject).empty());
}

TEST_F(PoliciesTest, TheExpiredPolicyJobIsALeaderJobEveryConfiguredMinutes) {
  EXPECT_NE(R().StartSubServices().Message().find("failed add security policies tracker job"), std::string::npos)
      << "without a cron manager";
  auto jobs = std::make_shared<RecordingJobs>();
  for (int64_t bad : {0, -5, 60}) {
    auto misset = Build([&](Service::Params& p) {
      p.Cron = jobs;
      p.Cfg.App().DeleteExpiredPoliciesIntervalMinutes = bad;
    });
    EXPECT_NE(misset->StartSubServices().Message().find(
                  "ZARNEXCLOUD_DELETE_EXPIRED_POLICIES_INTERVAL_MINUTES must be a number of minutes from 1 to 59"),
              std::string::npos)
        << bad;
  }
  EXPECT_TRUE(jobs->jobs.empty());
  auto service = Build([&](Service::Params& p) {
    p.Cron = jobs;
    p.Cfg.App().DeleteExpiredPoliciesIntervalMinutes = 7;
  });
  ASSERT_FALSE(service->StartSubServices());
  ASSERT_EQ(jobs->jobs.size(), 1u);
  EXPECT_EQ(jobs->jobs[0].Type, "deleteExpiredPoliciesJob");
  EXPECT_EQ(jobs->jobs[0].CronCode, "*/7 * * * *");
  EXPECT_TRUE(jobs->jobs[0].ID.empty()) << "the cron manager gives it a fresh id";
  // A run of the job, as the leader makes it, ends the expired policy.
  jobs->fns[0]();
  EXPECT_EQ(Int("SELECT count(*) FROM direct_policies WHERE policy_id = 4"), 0);
  // A service that is gone leaves a job that does nothing.
  service.reset();
  jobs->fns[0]();
  // On the back end's cron manager the job is scheduled in this process, unstored.
  auto manager = cron::Service::New("backend", cron::NewPQStore(db_));
  ASSERT_TRUE(manager) << manager.error().Message();
  ASSERT_FALSE((*manager)->Start());
  auto scheduled = Build([&](Service::Params& p) { p.Cron = NewCronLeaderJobs(*manager); });
  ASSERT_FALSE(scheduled->StartSubServices());
  EXPECT_EQ((*manager)->ScheduledCount(), 1u);
  EXPECT_EQ(Int("SELECT count(*) FROM cron_jobs"), 0);
  ASSERT_FALSE((*manager)->Stop());
}

}  // namespace
}  // namespace zc::service::role::testing
