// Folding a domain's pending role-sync records into the one change set its VMS receives.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "cloud/service/synchronization/service.h"

namespace zc::service::synchronization {
namespace {

std::shared_ptr<model::RoleSyncAudit> User(int64_t id, bool active, std::string login = "", std::string pw = "") {
  auto a = std::make_shared<model::RoleSyncAudit>();
  a->Type = "user";
  a->UserID = id;
  a->IsActive = active;
  if (active) {
    a->UserName = login;
    a->UserLogin = login;
    a->UserPassword = pw;
    a->ZNPasswordHash = "hash-" + pw;
  }
  return a;
}

std::shared_ptr<model::RoleSyncAudit> Role(int64_t id, std::string name, int64_t node = 0) {
  auto a = std::make_shared<model::RoleSyncAudit>();
  a->Type = "role";
  a->RoleID = id;
  a->RoleName = std::move(name);
  if (node > 0) a->RerozRoleID = node;
  a->IsActive = false;  // not read: a role entry is always active
  return a;
}

std::shared_ptr<model::RoleSyncAudit> Link(int64_t user, int64_t role, bool active) {
  auto a = std::make_shared<model::RoleSyncAudit>();
  a->Type = "user_role";
  a->UserID = user;
  a->RoleID = role;
  a->IsActive = active;
  return a;
}

// The record as it is once a push that carried it went out.
std::shared_ptr<model::RoleSyncAudit> Sent(std::shared_ptr<model::RoleSyncAudit> a) {
  a->IsSent = true;
  return a;
}

model::RoleSyncAudits Records(std::initializer_list<std::shared_ptr<model::RoleSyncAudit>> in) {
  model::RoleSyncAudits out;
  out.insert(out.end(), in.begin(), in.end());
  return out;
}

// The change set in one line: users "id:login:password:active", roles "id:name:node:active",
// links "user-role".
std::string Text(const model::UserRolesDiffs& d) {
  std::string out = "users";
  for (const auto& u : d.Users) {
    out += fmt::format(" {}:{}:{}:{}", u.ID, u.Login, u.Password, u.IsActive ? "on" : "off");
    EXPECT_EQ(u.Email, u.Login);
    EXPECT_EQ(u.Name, u.Login);
  }
  out += " | roles";
  for (const auto& r : d.Roles) out += fmt::format(" {}:{}:{}:{}", r.ID, r.Name, r.RerozRoleID, r.IsActive ? "on" : "off");
  out += " | added";
  for (const auto& l : d.UserRoles) out += fmt::format(" {}-{}", l.UserID, l.RoleID.value_or(0));
  out += " | removed";
  for (const auto& l : d.UserRolesDeleted) out += fmt::format(" {}-{}", l.UserID, l.RoleID.value_or(0));
  return out;
}

TEST(FoldAudits, RecordsInStoreOrderFoldIntoOneChangeSet) {
  auto other = std::make_shared<model::RoleSyncAudit>();
  other->Type = "group";
  other->UserID = 9;
  struct Case {
    const char* name;
    model::RoleSyncAudits records;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"nothing pending", Records({}), "users | roles | added | removed"},
      {"a new user with his role",
       Records({User(1, true, "ann@example.com", "p1"), Role(10, "admin", 3), Link(1, 10, true)}),
       "users 1:ann@example.com:p1:on | roles 10:admin:3:on | added 1-10 | removed"},
      {"a link granted and withdrawn before the push cancels out",
       Records({Link(1, 10, true), Link(1, 10, false)}), "users | roles | added | removed"},
      {"a link withdrawn and granted again before the push cancels out",
       Records({Link(1, 10, false), Link(1, 10, true)}), "users | roles | added | removed"},
      {"a repeated grant or withdrawal is told once",
       Records({Link(1, 10, true), Link(1, 10, true), Link(2, 10, false), Link(2, 10, false)}),
       "users | roles | added 1-10 | removed 2-10"},
      // A changed password must reach the VMS: the newest record of a user wins.
      {"two active records of one user: the newer data",
       Records({User(1, true, "ann@example.com", "old"), User(1, true, "ann@example.com", "new")}),
       "users 1:ann@example.com:new:on | roles | added | removed"},
      {"added then removed: no entry; added again: the last data",
       Records({User(1, true, "a@example.com", "p1"), User(1, false), User(2, true, "b@example.com", "p2"), User(2, false),
        User(2, true, "b2@example.com", "p3")}),
       "users 2:b2@example.com:p3:on | roles | added | removed"},
      {"a removed user", Records({User(4, false)}), "users 4:::off | roles | added | removed"},
      {"added and removed before the push: his links go with him, withdrawn or not",
       Records({User(1, true, "a@example.com", "p1"), Role(10, "admin", 3), Link(1, 10, true), Link(1, 11, true),
                User(1, false), Link(1, 10, false)}),
       "users | roles 10:admin:3:on | added | removed"},
      {"two records of one role: the later name and cloud role, active",
       Records({Role(10, "admin", 3), Role(10, "chief", 5), Role(11, "guest")}),
       "users | roles 10:chief:5:on 11:guest:0:on | added | removed"},
      {"records of another type are ignored", Records({other, User(9, true, "z@example.com", "p")}),
       "users 9:z@example.com:p:on | roles | added | removed"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Text(FoldAudits(c.records)), c.want) << c.name;
  }
}

// A push can reach the VMS and still be taken as failed (its answer lost with the tunnel, the
// marking refused): its records stay pending, marked sent. What the VMS may hold is then undone
// by telling it, not by cancelling the records out; the fold over every record (the diff route's
// "all") keeps to the history alone.
TEST(FoldAudits, WhatAPushMayHaveToldTheVMSIsNotCancelledOut) {
  struct Case {
    const char* name;
    model::RoleSyncAudits records;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"a link sent, then withdrawn: the VMS is told to drop it",
       Records({Sent(Link(1, 10, true)), Link(1, 10, false)}), "users | roles | added | removed 1-10"},
      {"a withdrawal sent, then the link granted again: the VMS is told to keep it",
       Records({Sent(Link(1, 10, false)), Link(1, 10, true)}), "users | roles | added 1-10 | removed"},
      {"a user sent, then removed: the VMS is told to remove him",
       Records({Sent(User(1, true, "ann@example.com", "p1")), User(1, false)}), "users 1:::off | roles | added | removed"},
      {"a user sent, removed and added again: his last data",
       Records({Sent(User(1, true, "ann@example.com", "p1")), User(1, false), User(1, true, "ann@example.com", "p2")}),
       "users 1:ann@example.com:p2:on | roles | added | removed"},
      {"records never sent still cancel out beside sent ones",
       Records({Sent(Link(1, 10, true)), Link(2, 10, true), Link(2, 10, false), User(3, true, "c@example.com", "p"),
                User(3, false)}),
       "users | roles | added 1-10 | removed"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Text(FoldAudits(c.records)), c.want) << c.name;
  }
  // A user the VMS holds from earlier pushes is removed there, his newer records not cancelled.
  EXPECT_EQ(Text(FoldAudits(Records({User(1, true, "ann@example.com", "p2"), User(1, false), Link(1, 10, false)}),
                            true, {1})),
            "users 1:::off | roles | added | removed 1-10");
  // The history alone: a link granted and withdrawn, both sent and applied, comes to nothing.
  EXPECT_EQ(Text(FoldAudits(Records({Sent(Link(1, 10, true)), Sent(Link(1, 10, false))}), false)),
            "users | roles | added | removed");
}

// The change set's JSON, as the service-to-service diff route answers it: no user is [], the other
// empty lists and no LDAP source are null, a role without permissions has them null.
TEST(FoldAudits, ChangeSetJSONOfTheDiffRoute) {
  model::Sync s;
  s.Diffs = FoldAudits(Records({Role(10, "admin", 3), Link(1, 10, true)}));
  s.Timestamp.T = *util::Time::FromUnix(1'700'000'000);
  EXPECT_EQ(json::Marshal(s),
            R"({"diffs":{"users":[],"roles":[{"id":10,"name":"admin","isActive":true,"rerozRoleID":3,"vmsPermissions":null}],)"
            R"("userRoles":[{"userId":1,"roleId":10,"isActive":true}],"userRolesDeleted":null,"LdapSources":null},)"
            R"("timestamp":"20231114T221320"})");
}

}  // namespace
}  // namespace zc::service::synchronization
