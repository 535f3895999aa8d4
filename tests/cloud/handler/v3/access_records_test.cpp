// The access-control answers of API version 3 as clients read them: which keys a role, a tree
// node, a policy, a holder of roles, a branch of the domain tree and a global role write, and
// which they leave out when empty.
#include <gtest/gtest.h>

#include "cloud/handler/v3/access_records.h"
#include "common/json/codec.h"

namespace zc::v3 {
namespace {

namespace dr = model::domainroles;

// Builds a user's leaf that the tests reuse as a policy's user, as a child in a branch and as the
// node of a role holder. Each call returns a fresh value, so a caller can wrap it in its own
// shared_ptr without sharing state. Its values are spelled out again in the expected strings, so a
// change here has to be carried into them.
dr::UserNode Leaf() {
  dr::UserNode n;
  n.ID = 22;
  n.Path = "1.u102";
  n.Name = "ann@example.com";
  n.UserID = 102;
  n.UserName = "Ann";
  n.UserSurname = "Archer";
  return n;
}

// Each answer is compared as one whole string, so an extra key, a missing key or another key order
// fails the row. When a record gains a key that is written for these inputs, the strings here must
// change with it.
TEST(V3AccessRecords, RolesNodesAndPoliciesWriteWhatTheyHold) {
  dr::RoleNode bare;
  bare.ID = 5;
  bare.Name = "bare";
  dr::RoleNode full;
  full.ID = 20;
  full.Path = "1.2";
  full.Name = "manager";
  full.VMSRoleName = "Manager";
  // The permissions go in as share, managePolicies and are expected back as managePolicies, share:
  // the answer is in alphabetical order, whatever the order they were listed in.
  full.Permissions = {"share", "managePolicies"};
  full.VmsPermissions = {{"MapsAccess", "MAP_ACCESS_FULL"}};
  full.DomainOnly = true;
  full.Deprecated = true;
  // Only the ID, path and name are set, so the expected record has no userId, userName or
  // userSurname. Leaf() is the counterpart that writes all three.
  dr::UserNode group;
  group.ID = 30;
  group.Path = "1.7";
  group.Name = "Staff";
  dr::DomainNode leaf;
  leaf.ID = 11;
  leaf.Path = "1.5.d201";
  leaf.Name = "North";
  leaf.DomainID = 201;
  dr::PolicyExt open;
  open.ID = 9;
  // The policy gets its own copies of the three nodes, so a later change to leaf or bare would not
  // reach it.
  open.UserNode = std::make_shared<dr::UserNode>(Leaf());
  open.DomainNode = std::make_shared<dr::DomainNode>(leaf);
  open.RoleNode = std::make_shared<dr::RoleNode>(bare);
  // The half second must survive as .5Z, without padding zeros, while the whole second in ToTime
  // below is written with no fraction at all. The result is dereferenced unchecked, so the literal
  // has to be valid RFC 3339.
  open.FromTime = *Time::ParseRFC3339("2026-03-04T05:06:07.5Z");
  // The copy is taken before the end time is set, which keeps open endless. It copies the pointers
  // and not the nodes, so both policies share the same user, domain and role, and a change made
  // through one would show in the other.
  dr::PolicyExt timed = open;
  timed.ToTime = *Time::ParseRFC3339("2026-03-04T07:06:07Z");
  timed.FromUserID = 101;
  timed.VMSRoleNameOverride = "Guard";

  // The row stores finished JSON, so every conversion runs while the table is being built, before
  // the first comparison.
  struct Case {
    const char* what;
    std::string got;
    const char* want;
  };
  const Case cases[] = {
      // A role writes whether it is for domains only, never an empty permission list or VMS map.
      {"a bare role", json::Marshal(convertTreeRoleNode(bare)), R"({"domainOnly":false,"id":5,"name":"bare"})"},
      {"a full role", json::Marshal(convertTreeRoleNode(full)),
       R"({"deprecated":true,"domainOnly":true,"id":20,"name":"manager","path":"1.2",)"
       R"("permissions":["managePolicies","share"],"vmsPermissions":{"MapsAccess":"MAP_ACCESS_FULL"},"vmsRoleName":"Manager"})"},
      {"a group of users", json::Marshal(convertTreeUserNode(group)), R"({"id":30,"name":"Staff","path":"1.7"})"},
      {"a user's leaf", json::Marshal(convertTreeUserNode(Leaf())),
       R"({"id":22,"name":"ann@example.com","path":"1.u102","userId":102,"userName":"Ann","userSurname":"Archer"})"},
      {"a domain's leaf", json::Marshal(convertTreeDomainNode(leaf)),
       R"({"domainId":201,"id":11,"name":"North","path":"1.5.d201"})"},
      {"a search hit and a parent", json::Marshal(convertSearchUserDomainNodesResp({group}, {leaf})),
       R"({"domainNodesList":[{"domainId":201,"id":11,"name":"North","path":"1.5.d201"}],)"
       R"("userNodesList":[{"id":30,"name":"Staff","path":"1.7"}]})"},
      {"nothing found", json::Marshal(convertSearchUserDomainNodesResp({}, {})), "{}"},
      // A policy always writes when it starts, and when it ends only when it does.
      {"a policy without end", json::Marshal(convertPolicyExt(&open)),
       R"({"domainNode":{"domainId":201,"id":11,"name":"North","path":"1.5.d201"},"fromTime":"2026-03-04T05:06:07.5Z",)"
       R"("id":9,"roleNode":{"domainOnly":false,"id":5,"name":"bare"},)"
       R"("userNode":{"id":22,"name":"ann@example.com","path":"1.u102","userId":102,"userName":"Ann","userSurname":"Archer"}})"},
      {"a policy for a while", json::Marshal(convertPolicyExt(&timed)),
       R"({"domainNode":{"domainId":201,"id":11,"name":"North","path":"1.5.d201"},"fromTime":"2026-03-04T05:06:07.5Z",)"
       R"("fromUserId":101,"id":9,"roleNode":{"domainOnly":false,"id":5,"name":"bare"},"toTime":"2026-03-04T07:06:07Z",)"
       R"("userNode":{"id":22,"name":"ann@example.com","path":"1.u102","userId":102,"userName":"Ann","userSurname":"Archer"},)"
       R"("vmsRoleNameOverride":"Guard"})"},
      {"no policy", json::Marshal(convertPolicyExt(nullptr)), R"({"fromTime":"0001-01-01T00:00:00Z"})"},
  };
  // EXPECT_EQ lets the loop go on after a mismatch, and the row's description tells which answer
  // differed.
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.what;

  // The branch of the user tree carries its children in their order.
  dr::UserNode root;
  root.ID = 1;
  root.Path = "1";
  root.Name = "root";
  // The child with ID 30 stands before the one with ID 22, so sorting children by ID would break
  // the expected string.
  root.Children = {std::make_shared<dr::UserNode>(group), std::make_shared<dr::UserNode>(Leaf())};
  // This alters only the copy that root holds; the local group keeps no children. It makes the
  // tree two levels deep, so the conversion has to descend into children of children.
  root.Children[0]->Children = {std::make_shared<dr::UserNode>(Leaf())};
  // Nodes without children write no children key: both copies of the leaf end after userSurname,
  // and only root and Staff carry the list.
  EXPECT_EQ(json::Marshal(convertUserTreeBranch(root)),
            R"({"children":[{"children":[{"id":22,"name":"ann@example.com","path":"1.u102","userId":102,)"
            R"("userName":"Ann","userSurname":"Archer"}],"id":30,"name":"Staff","path":"1.7"},)"
            R"({"id":22,"name":"ann@example.com","path":"1.u102","userId":102,"userName":"Ann","userSurname":"Archer"}],)"
            R"("id":1,"name":"root","path":"1"})");
}

// The top-level name and path come from the tree node, while the user record comes from the User.
// The role here is a shorter record than the tree's role: it has no domainOnly key, even though
// the flag is false.
TEST(V3AccessRecords, HoldersOfRolesInADomain) {
  auto role = std::make_shared<dr::RoleNode>();
  role->Name = "manager";
  role->Path = "1.2";
  auto node = std::make_shared<dr::UserNode>(Leaf());
  auto user = std::make_shared<model::User>();
  user->ID = 102;
  user->Email = "ann@example.com";
  // The user's Name is written under the key title, not name.
  user->Name = "Ann";
  auto subscription = std::make_shared<model::DomainSubscription>();
  subscription->Type = "sms";
  subscription->SubscribeOnDetectors = true;
  // A copy is needed here, because setting the phone on the shared user would give it to the other
  // entries too. The phone's only effect on the answer is that the list under can grows from email
  // to email and sms; the number itself is not written.
  auto withPhone = std::make_shared<model::User>(*user);
  withPhone->PhoneNumber = std::string("+10000000001");

  // The missing User is what makes this entry a group. The node is the same one the user entries
  // hold, with UserID 102 set, so the type does not follow from the node.
  model::UserNodes groupEntry{.User = nullptr, .UserNode = node, .RoleNode = role, .DomainSubscription = subscription};
  model::UserNodes userEntry{.User = user, .UserNode = node, .RoleNode = role, .DomainSubscription = nullptr};
  // The stored type sms is written as actual even though this user has no phone and can lists only
  // email: the two values are reported independently.
  model::UserNodes subscribed{.User = user, .UserNode = node, .RoleNode = role, .DomainSubscription = subscription};
  model::UserNodes subscribedWithPhone{.User = withPhone, .UserNode = node, .RoleNode = role, .DomainSubscription = subscription};
  struct Case {
    const char* what;
    // The row keeps a pointer and the conversion runs in the loop, so the entries must outlive the
    // table. A null pointer is a valid input: it gives empty role and user records and no type,
    // unlike an entry whose User is null, which is a group.
    const model::UserNodes* entry;
    const char* want;
  };
  const Case cases[] = {
      // A group writes an empty user and never a subscription, even when one was read.
      {"a group", &groupEntry,
       R"({"name":"ann@example.com","path":"1.u102","role":{"name":"manager","path":"1.2"},"type":"group","user":{}})"},
      {"a user without subscription", &userEntry,
       R"({"name":"ann@example.com","path":"1.u102","role":{"name":"manager","path":"1.2"},"type":"user",)"
       R"("user":{"email":"ann@example.com","id":102,"title":"Ann"}})"},
      {"a subscribed user without phone", &subscribed,
       R"({"name":"ann@example.com","path":"1.u102","role":{"name":"manager","path":"1.2"},)"
       R"("subscription":{"actual":"sms","can":["email"],"eventTypes":{"subscribedOnDetectorAlarms":true}},"type":"user",)"
       R"("user":{"email":"ann@example.com","id":102,"title":"Ann"}})"},
      {"a subscribed user with a phone", &subscribedWithPhone,
       R"({"name":"ann@example.com","path":"1.u102","role":{"name":"manager","path":"1.2"},)"
       R"("subscription":{"actual":"sms","can":["email","sms"],"eventTypes":{"subscribedOnDetectorAlarms":true}},)"
       R"("type":"user","user":{"email":"ann@example.com","id":102,"title":"Ann"}})"},
      {"nothing", nullptr, R"({"role":{},"user":{}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(json::Marshal(convertUserNode(c.entry)), c.want) << c.what;
}

TEST(V3AccessRecords, BranchesOfTheDomainTreeAndGlobalRoles) {
  dr::DomainNodeWithAdditionalData group;
  group.DomainNode.ID = 10;
  group.DomainNode.Path = "1.5";
  group.DomainNode.Name = "Sites";
  group.DomainData = std::make_shared<dr::DomainExtraData>();
  // Of these two, share comes out as canManageRoles and canViewLPRList adds no key.
  group.UserDomainNodePermissions = std::make_shared<dr::DomainPerms>(dr::DomainPerms{"share", "canViewLPRList"});
  dr::DomainNodeWithAdditionalData leaf;
  leaf.DomainNode.ID = 11;
  leaf.DomainNode.Path = "1.5.d201";
  leaf.DomainNode.Name = "North";
  leaf.DomainNode.DomainID = 201;
  leaf.DomainData = std::make_shared<dr::DomainExtraData>();
  leaf.DomainData->Type = "vms/on-site";
  // A zero coordinate is left out like other empty values: the answer carries only lat 1.5, so a
  // client has to read a missing lng as 0.
  leaf.DomainData->Coordinates = std::make_shared<dr::Point>(dr::Point{.Lat = 1.5, .Lng = 0});
  dr::DomainNodeWithAdditionalData online = leaf;
  // Copying the leaf copied only the pointer to its data. Without this separate copy, the links
  // set next would appear on leaf as well, and both children would be written as online.
  online.DomainData = std::make_shared<dr::DomainExtraData>(*leaf.DomainData);
  online.DomainData->DomainLinksData =
      std::make_shared<dr::DomainLinksData>(dr::DomainLinksData{.Online = true, .WebClientURL = "https://n.example"});
  // The children are stored by value, so both must be filled in before this line.
  group.Childs = {leaf, online};
  // The group's empty data is written; a leaf without links is offline with no addresses; a
  // permission set that the tree does not show (watch lists) gives an empty record, a missing
  // one too.
  EXPECT_EQ(json::Marshal(convertDomainBranchWithPermsToResp(group)),
            R"({"childs":[{"domainData":{"coords":{"lat":1.5},"type":"vms/on-site"},)"
            R"("domainNode":{"domainId":201,"id":11,"name":"North","path":"1.5.d201"},"userDomainPermissions":{}},)"
            R"({"domainData":{"coords":{"lat":1.5},"online":true,"type":"vms/on-site","webClientURL":"https://n.example"},)"
            R"("domainNode":{"domainId":201,"id":11,"name":"North","path":"1.5.d201"},"userDomainPermissions":{}}],)"
            R"("domainData":{},"domainNode":{"id":10,"name":"Sites","path":"1.5"},)"
            R"("userDomainPermissions":{"canManageRoles":true}})");

  model::globalroles::GlobalRole plain;
  plain.ID = 7;
  plain.Name = "Watchers";
  plain.Permissions = {"viewUsers", "editUsers"};
  model::globalroles::GlobalRole directory = plain;
  // The type is not written itself; it shows only as isLdapRole. Rank and deprecated appear here
  // because they are set, and are absent for the plain role.
  directory.Type = "ldap";
  directory.Rank = 3;
  directory.Deprecated = true;
  model::globalroles::GlobalRole otherType = plain;
  // The type is matched with its case: LDAP is not ldap, so this role must read exactly like the
  // one with no type.
  otherType.Type = "LDAP";
  EXPECT_EQ(json::Marshal(convertGlobalRoleToResp(plain)), R"({"id":7,"name":"Watchers","permissions":["editUsers","viewUsers"]})");
  EXPECT_EQ(json::Marshal(convertGlobalRoleToResp(directory)),
            R"({"deprecated":true,"id":7,"isLdapRole":true,"name":"Watchers","permissions":["editUsers","viewUsers"],"rank":3})");
  EXPECT_EQ(json::Marshal(convertGlobalRoleToResp(otherType)), json::Marshal(convertGlobalRoleToResp(plain)));
}

}  // namespace
}  // namespace zc::v3
