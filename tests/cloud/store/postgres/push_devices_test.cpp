// Push-device registrations and container names.
#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "media_fixture.h"

namespace zc::store::fixture {
namespace {

// Rows are made through the store's own Save and then read back through its listings and lookups,
// which are compared by row id. Columns such as history_time, timezone and snooze_until are mostly
// checked with raw SQL, since the tests must also see what happened to deleted rows. Rows made in
// a test share its database state, so tokens are kept distinct unless the sharing of a token is
// the point.
class PushDevicesTest : public MediaTest {
 protected:
  // Saves one registration and returns it with the id that Save wrote into it, so later
  // expectations can name rows by ID. The fixed values (sandbox 1, server "7", Europe/Berlin) are
  // compared again after reads and updates. A nullopt bundle and an empty one are different
  // inputs, and both are used. A failed save is recorded but does not stop the test.
  model::UserDevice Device(std::optional<int64_t> user, std::optional<int64_t> domain, std::string token,
                           std::optional<std::string> bundle = "app.bundle", std::string type = "apple_push") {
    model::UserDevice d;
    d.UserID = user;
    d.DomainID = domain;
    d.DeviceType = std::move(type);
    d.DeviceToken = std::move(token);
    d.CreateTime = *model::Time::ParseRFC3339("2026-01-01T00:00:00Z");
    d.ServerName = "srv";
    d.Locale = "en";
    d.MobileAppServerID = "7";
    d.Sandbox = 1;
    d.BundleID = std::move(bundle);
    d.Timezone = "Europe/Berlin";
    d.MessageType = "both";
    d.SnoozeFrom = *model::Time::ParseRFC3339("2026-01-01T22:00:00Z");
    auto err = S().Save(Ctx(), d);
    EXPECT_FALSE(err) << Msg(err);
    EXPECT_GT(d.ID, 0);
    return d;
  }

  // A set drops the order and any repeats, so these comparisons test which rows are listed and not
  // how they are sorted. A failed call is recorded and gives an empty set.
  static std::set<int64_t> IDs(const Result<std::vector<model::UserDevice>>& r) {
    std::set<int64_t> out;
    EXPECT_TRUE(r) << Msg(ErrOf(r));
    if (r) {
      for (const auto& d : *r) out.insert(d.ID);
    }
    return out;
  }

  // Builds the chain of user node, policy and direct policy by hand. The domain must already have
  // a row in domain_nodes, or the second statement inserts no policy. The last statement takes
  // max(id) as the policy just added, so ids must grow with each insert. For user 5 the node path
  // becomes 1.u5.
  void AddDirectPolicy(int64_t user, int64_t domain) {
    Sql(fmt::format(
        "INSERT INTO user_nodes (path, name, user_id) VALUES ('1.u{0}', 'u{0}', {0}) ON CONFLICT DO NOTHING;"
        "INSERT INTO policies (tree_users_id, tree_domains_id, tree_roles_id, user_node_path, domain_node_path) "
        "SELECT un.id, dn.id, 1, un.path, dn.path FROM user_nodes un, domain_nodes dn "
        "WHERE un.user_id = {0} AND dn.domain_id = {1};"
        "INSERT INTO direct_policies (policy_id, user_id, domain_id, role_id) "
        "SELECT max(id), {0}, {1}, 1 FROM policies",
        user, domain));
  }

  // Sets nothing but the id, for the store calls that take a record where others take a number.
  model::User U(int64_t id) {
    model::User u;
    u.ID = id;
    return u;
  }
  model::Domain D(int64_t id) {
    model::Domain d;
    d.ID = id;
    return d;
  }
};

TEST_F(PushDevicesTest, ActiveListsLeaveOutDeletedRowsAndRowsWithoutBundle) {
  auto annNorth = Device(kAnn, kNorth, "t1");
  auto annSouth = Device(kAnn, kSouth, "t2");
  auto noBundle = Device(kAnn, kNorth, "t3", std::nullopt);
  auto emptyBundle = Device(kAnn, kNorth, "t4", "");
  auto deleted = Device(kAnn, kNorth, "t5");
  auto bobNorth = Device(kBob, kNorth, "t6");
  auto domainOnly = Device(std::nullopt, kNorth, "t7");
  auto bobSouth = Device(kBob, kSouth, "t8");
  ASSERT_FALSE(S().DeleteUserDevice(Ctx(), kNorth, kAnn, "t5"));

  // Of ann's five rows t3 has no bundle, t4 an empty one and t5 is deleted, which leaves t1 in
  // north and t2 in south.
  EXPECT_EQ(IDs(S().ListActiveByUser(Ctx(), U(kAnn))), (std::set<int64_t>{annNorth.ID, annSouth.ID}));
  EXPECT_EQ(IDs(S().ListActiveDevicesByUserIDAndDomainID(Ctx(), kAnn, D(kNorth))), (std::set<int64_t>{annNorth.ID}));
  // The domain's own registrations, whoever their user.
  EXPECT_EQ(IDs(S().ListDevicesByDomain(Ctx(), kNorth)),
            (std::set<int64_t>{annNorth.ID, bobNorth.ID, domainOnly.ID}));
  // A direct policy in south brings in bob's devices of every domain.
  AddDirectPolicy(kBob, kSouth);
  // The policy widens the list by its user, not by the domain's other users: bob's north device
  // joins, while ann's north device stays out because she has no direct policy in south.
  EXPECT_EQ(IDs(S().ListDevicesByDomain(Ctx(), kSouth)), (std::set<int64_t>{annSouth.ID, bobSouth.ID, bobNorth.ID}));
  // Once that policy has ended, before the expired grants' job has removed its direct policy, bob's
  // devices of other domains hear nothing more of south.
  Sql(fmt::format("UPDATE policies SET to_time = now() WHERE tree_users_id = (SELECT id FROM user_nodes WHERE user_id = {})",
                  kBob));
  // The direct_policies row is still there, so the listing has to look at the policy's own end
  // time as well. Bob's south device remains, being registered in south itself.
  EXPECT_EQ(IDs(S().ListDevicesByDomain(Ctx(), kSouth)), (std::set<int64_t>{annSouth.ID, bobSouth.ID}));

  // The single-row reads find live rows with or without a bundle.
  auto found = S().GetByUserTokenAndType(Ctx(), U(kAnn), "apple_push", "t3", D(kNorth));
  ASSERT_TRUE(found) << Msg(found.error());
  EXPECT_EQ(found->ID, noBundle.ID);
  EXPECT_FALSE(found->BundleID.has_value());
  EXPECT_EQ(found->Sandbox, 1);
  EXPECT_EQ(found->SnoozeFrom, noBundle.SnoozeFrom);
  EXPECT_FALSE(found->DeleteTime.has_value());
  EXPECT_EQ(found->MobileAppServerID, "7");
  auto byDomain = S().GetByDomainTokenAndType(Ctx(), D(kNorth), "apple_push", "t4");
  ASSERT_TRUE(byDomain);
  EXPECT_EQ(byDomain->ID, emptyBundle.ID);
  auto byToken = S().GetDeviceByToken(Ctx(), "t7", D(kNorth));
  ASSERT_TRUE(byToken);
  EXPECT_EQ(byToken->ID, domainOnly.ID);

  // The errors are collected while the array is built, before the loop compares them. Most rows
  // take a registration that exists and change one part of the key, so a lookup that ignored that
  // part would find a row; t2, for instance, is registered in south and asked for in north.
  struct Miss {
    const char* what;
    Error err;
  } misses[] = {
      {"deleted row", ErrOf(S().GetByUserTokenAndType(Ctx(), U(kAnn), "apple_push", "t5", D(kNorth)))},
      {"other channel", ErrOf(S().GetByUserTokenAndType(Ctx(), U(kAnn), "android_gcm", "t1", D(kNorth)))},
      {"other user", ErrOf(S().GetByUserTokenAndType(Ctx(), U(kBob), "apple_push", "t1", D(kNorth)))},
      {"other domain", ErrOf(S().GetByDomainTokenAndType(Ctx(), D(kSouth), "apple_push", "t1"))},
      {"token elsewhere", ErrOf(S().GetDeviceByToken(Ctx(), "t2", D(kNorth)))},
  };
  for (const auto& m : misses) EXPECT_EQ(m.err, ErrEntryNotFound()) << m.what;
}

TEST_F(PushDevicesTest, DeletionsReachTheirRows) {
  auto a = Device(kAnn, kNorth, "tok");
  auto b = Device(kBob, kSouth, "tok", "x", "android_gcm");
  auto c = Device(kAnn, kSouth, "other");
  auto d = Device(kBob, kNorth, "bobs");
  // Turns a NULL history_time into an empty string, so "" means the row is live and anything else
  // that it is deleted.
  auto historyOf = [&](int64_t id) {
    return Text(fmt::format("SELECT COALESCE(history_time::text, '') FROM user_device WHERE id = {}", id));
  };

  ASSERT_FALSE(S().DeleteAllUserDevicesForDomain(Ctx(), kSouth, kBob + 100));  // no rows: nothing
  // The token is the whole key here: ann's row in north and bob's in south go together, though
  // user, domain and device type differ.
  ASSERT_FALSE(S().DeleteUserDeviceByToken(Ctx(), "tok"));
  EXPECT_NE(historyOf(a.ID), "");
  EXPECT_NE(historyOf(b.ID), "");
  EXPECT_EQ(historyOf(c.ID), "");

  // The live-only deletions leave the time of rows already deleted.
  Sql(fmt::format("UPDATE user_device SET history_time = '2020-01-01Z' WHERE id = {}", a.ID));
  ASSERT_FALSE(S().DeleteAllUserDevices(Ctx(), kAnn));
  // Comparing the year tells the planted 2020 stamp from a fresh one without depending on the
  // clock.
  EXPECT_EQ(Int(fmt::format("SELECT extract(year FROM history_time)::bigint FROM user_device WHERE id = {}", a.ID)),
            2020);
  EXPECT_NE(historyOf(c.ID), "");
  EXPECT_EQ(historyOf(d.ID), "");
  // DeleteUserDevice re-stamps rows already deleted.
  ASSERT_FALSE(S().DeleteUserDevice(Ctx(), kNorth, kAnn, "tok"));
  EXPECT_GT(Int(fmt::format("SELECT extract(year FROM history_time)::bigint FROM user_device WHERE id = {}", a.ID)),
            2020);
  ASSERT_FALSE(S().DeleteAllUserDevicesForDomain(Ctx(), kNorth, kBob));
  EXPECT_NE(historyOf(d.ID), "");

  // A device that registers again gets a new row.
  auto again = Device(kAnn, kNorth, "tok");
  // The deleted row has the same user, domain and token, and it must neither block the new
  // registration nor be revived by it.
  EXPECT_NE(again.ID, a.ID);
}

TEST_F(PushDevicesTest, RenewalAndSnoozeChangeEveryRowOfTheToken) {
  auto ann = Device(kAnn, kNorth, "phone");
  auto bob = Device(kBob, kNorth, "phone", "b", "android_gcm");
  auto other = Device(kAnn, kSouth, "phone");
  // Bob's row is deleted first so that the counts below show that renewal and snooze reach deleted
  // rows too.
  ASSERT_FALSE(S().DeleteUserDevice(Ctx(), kNorth, kBob, "phone"));

  model::UserDevice renew = ann;
  renew.CreateTime = *model::Time::ParseRFC3339("2026-05-05T05:05:05Z");
  renew.Timezone = "Asia/Tokyo";
  // Renewal goes by token and domain: bob's row changes along with ann's despite another user,
  // type and bundle, while the same token in south keeps its time zone.
  ASSERT_FALSE(S().UpdateCreateTime(Ctx(), renew));
  EXPECT_EQ(Int(fmt::format("SELECT count(*) FROM user_device WHERE timezone = 'Asia/Tokyo' AND "
                            "create_time = '2026-05-05T05:05:05Z' AND id IN ({}, {})",
                            ann.ID, bob.ID)),
            2);
  EXPECT_EQ(Text(fmt::format("SELECT timezone FROM user_device WHERE id = {}", other.ID)), "Europe/Berlin");
  model::UserDevice noDomain = renew;
  noDomain.DomainID.reset();
  noDomain.Timezone = "UTC";
  // Without a domain the renewal matches no row, and that counts as success.
  ASSERT_FALSE(S().UpdateCreateTime(Ctx(), noDomain));
  EXPECT_EQ(Int("SELECT count(*) FROM user_device WHERE timezone = 'UTC'"), 0);

  const model::Time until = *model::Time::ParseRFC3339("2026-06-01T00:00:00Z");
  // Snoozing takes no domain, so the count is three: ann's two rows and bob's deleted one. A
  // nullopt time clears the snooze on the same three.
  ASSERT_FALSE(S().SetSnoozeUserDevice(Ctx(), until, "phone"));
  EXPECT_EQ(Int("SELECT count(*) FROM user_device WHERE device_token = 'phone' AND snooze_until = '2026-06-01Z'"), 3);
  ASSERT_FALSE(S().SetSnoozeUserDevice(Ctx(), std::nullopt, "phone"));
  EXPECT_EQ(Int("SELECT count(*) FROM user_device WHERE device_token = 'phone' AND snooze_until IS NULL"), 3);
}

TEST_F(PushDevicesTest, SecondLiveRegistrationOfADomainTokenFails) {
  Device(kAnn, kNorth, "dup");
  // Filled in by hand because Device expects the save to succeed. The user differs from the first
  // row's, while domain, type and token are the same.
  model::UserDevice d;
  d.UserID = kBob;
  d.DomainID = kNorth;
  d.DeviceType = "apple_push";
  d.DeviceToken = "dup";
  d.MessageType = "both";
  auto err = S().Save(Ctx(), d);
  ASSERT_TRUE(err);
  // The index name in the message shows that this uniqueness rule refused the row and not some
  // other failure.
  EXPECT_NE(Msg(err).find("user_device__domain_index"), std::string::npos) << Msg(err);
}

TEST_F(PushDevicesTest, ContainerNameByNodeNameInAnyState) {
  struct Row {
    const char* node;
    // A null name means that the lookup must end in ErrEntryNotFound.
    const char* name;
  } rows[] = {{"vms-hall", "Hall"}, {"vms-gone", "Gone"}, {"vms-none", nullptr}};
  for (const auto& row : rows) {
    auto got = S().GetNodeFriendlyName(Ctx(), row.node);
    if (row.name == nullptr) {
      EXPECT_EQ(ErrOf(got), ErrEntryNotFound()) << row.node;
    } else {
      ASSERT_TRUE(got) << Msg(got.error());
      EXPECT_EQ(*got, row.name);
    }
  }
}

}  // namespace
}  // namespace zc::store::fixture
