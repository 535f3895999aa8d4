// Construction of the domain services, and domains made from a user's add code: the new domain,
// its name, region and role, the policy announcement, the code used up, restoring an existing
// domain, and what a refused announcement or a second use of one code leaves behind.
#include <regex>
#include <thread>

#include "fixture.h"

#include "cloud/appservices/infrastructure/audit/audit.h"
#include "cloud/services/auth/assembly.h"
#include "cloud/services/containers/service.h"
#include "cloud/services/domain/service.h"
#include "cloud/store/postgres/store.h"
#include "common/json/codec.h"
#include "common/pg/secrets.h"

namespace zc::appservices::domains::testing {
namespace {

// The dependencies are checked in a fixed order and the first missing one is named, so each step
// supplies what the step before lacked. New puts a prefix before the message, while Validate
// returns it bare.
TEST(DomainServicesConstruction, NameTheFirstMissingDependency) {
  auto cfg = std::make_shared<const cloud::config::Config>();
  EXPECT_EQ(services::domain::Service::New({}).error().Message(), "validate params error: config is empty");
  EXPECT_EQ(services::domain::Service::New({.Cfg = cfg}).error().Message(), "validate params error: store is required");
  EXPECT_EQ(services::containers::Service::New(nullptr).error().Message(), "validate error: store is required");
  EXPECT_EQ(AppService::New({}).error().Message(), "params validate error: config is required");
  // Every dependency but the last present (any object stands for one here: only presence counts).
  InitParams p;
  p.Cfg = cfg;
  p.Logger = std::make_shared<log::Logger>(log::StandardLogger());
  // With configuration and logger present, the transactor is the next one in the order.
  EXPECT_EQ(p.Validate().Message(), "transactor is required");
}

class CreationTest : public DomainsTest {};

// Follows one code from its issue through the connect to its second use. The checks on rows, queue
// and audit all concern the single domain made in between.
TEST_F(CreationTest, ACodeBecomesADomainWithItsOwnerAndIsUsedUp) {
  auto in = NewInstance();
  auto owner = MakeUser("owner");
  auto ctx = Ctx();
  // The empty region and the domain id 0 ask for a code for a new domain. A real id would ask for
  // a code that restores that domain.
  auto code = in.app->ObtainDomainAddToken(*ctx, owner, "", 0);
  ASSERT_TRUE(code) << code.error().Message();
  EXPECT_TRUE(std::regex_match(code->Token, std::regex("[a-zA-Z0-9]{10}"))) << code->Token;
  // Asking again gives the same code.
  EXPECT_EQ(in.app->ObtainDomainAddToken(*Ctx(), owner, "", 0)->Token, code->Token);

  auto connect = Ctx();
  // The connect names no user: the code alone tells whose domain this becomes, and the audit
  // record below still carries the owner's id.
  auto added = in.app->AddDomainWithJWTByUserToken(*connect, code->Token, {.DomainType = "vms/on-site"});
  ASSERT_TRUE(added) << added.error().Message();
  auto claims = in.auth->ParseDomainToken(added->AuthToken);
  ASSERT_TRUE(claims) << claims.error().Message();
  EXPECT_EQ(claims->DomainID, added->ID);
  // This is the PEM header of a key in PKCS#1 form; the general form would read "BEGIN PUBLIC
  // KEY".
  EXPECT_NE(added->PublicKey.find("BEGIN RSA PUBLIC KEY"), std::string::npos);

  const std::string id = std::to_string(added->ID);
  EXPECT_EQ(Text("SELECT name || ':' || type || ':' || run_data_loader || ':' || run_proxy || ':' || is_visible || ':' || "
                 "backups_max_count || ':' || create_user_id FROM domain WHERE id = " + id),
            "Default:vms/on-site:true:true:true:3:" + std::to_string(owner.ID));
  // The private key is stored encrypted only.
  EXPECT_TRUE(pg::IsSealedSecret(Text("SELECT private_key FROM domain WHERE id = " + id)));
  // A connect that reports no version still stores an object with all four keys, each an empty
  // string, rather than NULL. The comparison is by text, so the order of the keys counts.
  EXPECT_EQ(Text("SELECT vms_version FROM domain WHERE id = " + id),
            R"({"company_name":"","product_name":"","version":"","revision_number":""})");
  EXPECT_EQ(Text("SELECT v.value FROM domain_fields_values v JOIN domain_fields f ON f.id = v.field_id "
                 "WHERE f.name = 'name' AND v.domain_id = " + id),
            "Default");
  // The node of a new domain sits below "1" and is labelled with "d" and the id: domain 42 gives
  // "1.d42:Default".
  EXPECT_EQ(Text("SELECT path::text || ':' || name FROM domain_nodes WHERE domain_id = " + id), "1.d" + id + ":Default");
  EXPECT_EQ(Int("SELECT count(*) FROM domain_add_token WHERE token = '" + code->Token + "'"), 0);

  auto policies = in.queue->On("reroz.domain.policy.change");
  ASSERT_EQ(policies.size(), 1u);
  queue::model::PolicyChangeEvent ev;
  // FromJSON returns an error, so false means that the body was read.
  ASSERT_FALSE(queue::model::FromJSON(policies[0].body, ev));
  EXPECT_EQ(ev.Type, "zdEventCreatePolicy");
  // No user makes the connect call, hence editor 0, while the owner is listed among the users the
  // policy is for.
  EXPECT_EQ(ev.EditorID, 0);
  EXPECT_EQ(ev.UserIDs, std::vector<int64_t>{owner.ID});
  EXPECT_EQ(ev.DomainIDs, std::vector<int64_t>{added->ID});

  auto audits = in.queue->On("zd.reroz.audit");
  ASSERT_FALSE(audits.empty());
  EXPECT_NE(audits.back().body.find("\"event_type\":\"audit.domain.connect.success\""), std::string::npos);
  EXPECT_EQ(AuditOf(connect)->DomainID, added->ID);
  EXPECT_EQ(AuditOf(connect)->UserID, owner.ID);

  // The code is gone: a second connect is refused and makes nothing.
  const int64_t domains = Int("SELECT count(*) FROM domain");
  auto again = in.app->AddDomainWithJWTByUserToken(*Ctx(), code->Token, {.DomainType = "vms/on-site"});
  ASSERT_FALSE(again);
  EXPECT_EQ(KeyOf(again.error()), "error.add.domain.token.not.found");
  EXPECT_EQ(StatusOf(again.error()), 404);
  EXPECT_EQ(Int("SELECT count(*) FROM domain"), domains);
  // A refused connect is audited as well, and its record is the last one on the queue.
  EXPECT_NE(in.queue->On("zd.reroz.audit").back().body.find("audit.domain.connect.failed"), std::string::npos);
}

// The cases run in order for one owner, and later ones build on names taken by earlier ones:
// "Default_1" exists because the first case took "Default". Moving a case changes what the others
// get.
TEST_F(CreationTest, NamesTypesAndRegionsOfNewDomains) {
  auto in = NewInstance();
  auto owner = MakeUser("names");
  struct Case {
    const char* name;
    std::string asked, type, region;
    std::string stored;  // name:run_data_loader:region, or the error key
  };
  const std::string hundred(100, 'x');
  // 98 bytes and a two-byte letter at the cut: the suffix may not split it.
  const std::string split = std::string(97, 'y') + "\xc3\xa9";
  // Names are limited to 100 bytes, suffix included. 100 x and "_1" would be 102, so 98 x are
  // kept. 97 y, a two-byte letter and "_1" would be 101; keeping 98 bytes would halve the letter,
  // so it goes whole and 99 bytes remain.
  const std::vector<Case> cases = {
      {"empty name", "", "vms/on-site", "", "Default:true:"},
      {"seen name gets a suffix", "", "vms/on-site", "", "Default_1:true:"},
      {"tunnel device loads no data", "Cam", "device/tunnel", "", "Cam:false:"},
      {"a code's region", "Eu", "vms/on-site", "eu", "Eu:true:eu"},
      {"full name once", hundred, "vms/on-site", "", hundred + ":true:"},
      {"full name twice stays within 100 bytes", hundred, "vms/on-site", "", std::string(98, 'x') + "_1:true:"},
      {"full name a third time takes the next suffix", hundred, "vms/on-site", "", std::string(98, 'x') + "_2:true:"},
      {"two-byte letter", split, "vms/on-site", "", split + ":true:"},
      {"two-byte letter cut whole", split, "vms/on-site", "", std::string(97, 'y') + "_1:true:"},
      {"two-byte letter cut whole again", split, "vms/on-site", "", std::string(97, 'y') + "_2:true:"},
      {"blank name", "   ", "vms/on-site", "", "error.domain.name.cant.be.blank"},
      {"unknown type", "T", "vms/other", "", "unknown domain type"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The region belongs to the code, not to the connect, so it is asked for here.
    auto code = in.app->ObtainDomainAddToken(*Ctx(), owner, c.region, 0);
    ASSERT_TRUE(code) << code.error().Message();
    auto added = in.app->AddDomainWithJWTByUserToken(*Ctx(), code->Token, {.DomainType = c.type, .DomainName = c.asked});
    if (!added) {
      const std::string key = KeyOf(added.error());
      // Some refusals are known by their key, while that of the unknown type is found in the
      // message text, so either match will do.
      EXPECT_TRUE(key == c.stored || added.error().Message().find(c.stored) != std::string::npos)
          << added.error().Message();
      // The code stays usable after a failed connect.
      EXPECT_EQ(Int("SELECT count(*) FROM domain_add_token WHERE token = '" + code->Token + "'"), 1);
      // The unused code has to go: asking again would return this same code, along with its stored
      // region, and carry state into the next case.
      Exec("DELETE FROM domain_add_token WHERE token = '" + code->Token + "'");
      continue;
    }
    // In SQL, joining text with NULL gives NULL, so without coalesce a domain that has no region
    // would lose the whole string.
    EXPECT_EQ(Text("SELECT name || ':' || run_data_loader || ':' || coalesce(region, '') FROM domain WHERE id = " +
                   std::to_string(added->ID)),
              c.stored);
  }
}

// Permission and region are checked when a code is issued, and the permission once more when it is
// used.
TEST_F(CreationTest, CodesAskForAllowedRegionsAndTheRightToCreate) {
  auto in = NewInstance();
  auto owner = MakeUser("regions");
  auto outsider = MakeUser("outsider", false);
  auto refused = in.app->ObtainDomainAddToken(*Ctx(), outsider, "", 0);
  ASSERT_FALSE(refused);
  EXPECT_EQ(KeyOf(refused.error()), "user.has.not.required.global.permission");

  auto bad = in.app->ObtainDomainAddToken(*Ctx(), owner, "mars", 0);
  ASSERT_FALSE(bad);
  EXPECT_EQ(KeyOf(bad.error()), "error.bad.request");
  EXPECT_NE(bad.error().Message().find("region mars not support"), std::string::npos);
  // The refused region rolled the new code back.
  EXPECT_EQ(Int("SELECT count(*) FROM domain_add_token WHERE user_id = " + std::to_string(owner.ID)), 0);

  auto eu = in.app->ObtainDomainAddToken(*Ctx(), owner, "eu", 0);
  ASSERT_TRUE(eu);
  EXPECT_EQ(eu->Region, "eu");
  // An empty region keeps the stored one; another allowed one replaces it.
  EXPECT_EQ(in.app->ObtainDomainAddToken(*Ctx(), owner, "", 0)->Region, "eu");
  EXPECT_EQ(in.app->ObtainDomainAddToken(*Ctx(), owner, "us", 0)->Region, "us");
  // The row is found by the token issued for "eu", so the change of region kept the code and
  // altered just its region.
  EXPECT_EQ(Text("SELECT region FROM domain_add_token WHERE token = '" + eu->Token + "'"), "us");

  // A code whose user lost the right no longer makes a domain.
  Exec("DELETE FROM users_user_groups WHERE user_id = " + std::to_string(owner.ID));
  // The right is looked up anew for the code's owner, so a code issued earlier does not outlast
  // it.
  auto added = in.app->AddDomainWithJWTByUserToken(*Ctx(), eu->Token, {.DomainType = "vms/on-site"});
  ASSERT_FALSE(added);
  EXPECT_EQ(KeyOf(added.error()), "user.has.not.required.global.permission");
}

// The creator and a second administrator may both get a restore code, an operator may not. Using
// the code must lead back to the same domain and leave all else as it was.
TEST_F(CreationTest, ARestoreCodeReconnectsItsDomainForItsAdministratorOnly) {
  auto in = NewInstance();
  auto owner = MakeUser("restorer");
  auto other = MakeUser("other-restorer");
  auto operatorUser = MakeUser("operator");
  auto d = Connect(in, owner, "Site");
  // "1" makes this user an administrator of the domain, while "1.1" on the next line gives the
  // lower role that is refused below.
  Grant(other, d.ID, "1");
  Grant(operatorUser, d.ID, "1.1");

  auto byOther = in.app->ObtainDomainAddToken(*Ctx(), other, "", d.ID);
  ASSERT_TRUE(byOther) << byOther.error().Message();
  auto byOwner = in.app->ObtainDomainAddToken(*Ctx(), owner, "", d.ID);
  ASSERT_TRUE(byOwner) << byOwner.error().Message();
  EXPECT_EQ(byOwner->DomainID, d.ID);
  // A domain has one restore code: the other user's is gone.
  EXPECT_EQ(Int("SELECT count(*) FROM domain_add_token WHERE domain_id = " + std::to_string(d.ID)), 1);

  auto notAdmin = in.app->ObtainDomainAddToken(*Ctx(), operatorUser, "", d.ID);
  ASSERT_FALSE(notAdmin);
  EXPECT_EQ(KeyOf(notAdmin.error()), "error.forbidden");
  auto missing = in.app->ObtainDomainAddToken(*Ctx(), owner, "", d.ID + 1000000);
  ASSERT_FALSE(missing);
  EXPECT_EQ(KeyOf(missing.error()), "error.domain.not.found");

  // Both counts are taken before the restore, since connecting the domain in the first place has
  // already added to them.
  const int64_t domains = Int("SELECT count(*) FROM domain");
  const size_t policies = in.queue->On("reroz.domain.policy.change").size();
  auto again = in.app->AddDomainWithJWTByUserToken(*Ctx(), byOwner->Token, {.DomainType = "vms/on-site"});
  ASSERT_TRUE(again) << again.error().Message();
  // The code leads back to the existing domain: the same id, no new row and no policy
  // announcement, but the code is used up as with a new domain.
  EXPECT_EQ(again->ID, d.ID);
  EXPECT_EQ(Int("SELECT count(*) FROM domain"), domains);
  EXPECT_EQ(in.queue->On("reroz.domain.policy.change").size(), policies);
  EXPECT_EQ(Int("SELECT count(*) FROM domain_add_token WHERE domain_id = " + std::to_string(d.ID)), 0);
}

TEST_F(CreationTest, ARefusedPolicyAnnouncementLeavesNoDomain) {
  auto in = NewInstance();
  auto owner = MakeUser("refused");
  auto code = in.app->ObtainDomainAddToken(*Ctx(), owner, "", 0);
  ASSERT_TRUE(code);
  const int64_t domains = Int("SELECT count(*) FROM domain");
  // From here on the queue refuses this topic; the empty name further down lifts that again.
  in.queue->Fail("reroz.domain.policy.change");
  auto added = in.app->AddDomainWithJWTByUserToken(*Ctx(), code->Token, {.DomainType = "vms/on-site", .DomainName = "Gone"});
  ASSERT_FALSE(added);
  EXPECT_NE(added.error().Message().find("failed publish create policy event with error: publish refused"),
            std::string::npos);
  // The announcement fails after the domain was prepared, so the row and its node must both be
  // undone with it. Otherwise a domain would exist that nobody was told about.
  EXPECT_EQ(Int("SELECT count(*) FROM domain"), domains);
  EXPECT_EQ(Int("SELECT count(*) FROM domain_nodes WHERE name = 'Gone'"), 0);
  // The code is still there for the next attempt.
  in.queue->Fail("");
  EXPECT_TRUE(in.app->AddDomainWithJWTByUserToken(*Ctx(), code->Token, {.DomainType = "vms/on-site", .DomainName = "Gone"}));
}

// The add code of a user blocked since he took it connects nothing, and stays for the day he is
// unblocked.
TEST_F(CreationTest, TheCodeOfABlockedUserConnectsNothing) {
  auto in = NewInstance();
  auto owner = MakeUser("blocked-owner");
  auto code = in.app->ObtainDomainAddToken(*Ctx(), owner, "", 0);
  ASSERT_TRUE(code);
  const int64_t domains = Int("SELECT count(*) FROM domain");
  // The user is blocked after the code was issued, so the refusal has to come from a check made at
  // connect time.
  Exec("UPDATE users SET is_blocked = true WHERE id = " + std::to_string(owner.ID));
  auto added = in.app->AddDomainWithJWTByUserToken(*Ctx(), code->Token, {.DomainType = "vms/on-site", .DomainName = "Refused"});
  ASSERT_FALSE(added);
  EXPECT_EQ(KeyOf(added.error()), "error.user.blocked");
  EXPECT_EQ(Int("SELECT count(*) FROM domain"), domains);
  Exec("UPDATE users SET is_blocked = false WHERE id = " + std::to_string(owner.ID));
  // The same code and name work once the block is lifted, so the refused attempt used up neither.
  EXPECT_TRUE(in.app->AddDomainWithJWTByUserToken(*Ctx(), code->Token, {.DomainType = "vms/on-site", .DomainName = "Refused"}));
}

// Two separate instances share one database, so a lock inside one application object could not
// make this pass: the decision has to fall in the database.
TEST_F(CreationTest, OneCodePresentedTwiceAtOnceMakesOneDomain) {
  auto first = NewInstance();
  auto second = NewInstance();
  auto owner = MakeUser("racer");
  // A single round might happen to run one after the other, so there are several. Each starts with
  // a fresh code, as the one before was used up.
  for (int round = 0; round < 5; ++round) {
    auto code = first.app->ObtainDomainAddToken(*Ctx(), owner, "", 0);
    ASSERT_TRUE(code);
    const int64_t before = Int("SELECT count(*) FROM domain");
    std::atomic<int> ok{0};
    // has_value adds 0 or 1 to an atomic counter, so both threads may write to it and the sum is
    // the number of successful connects.
    std::thread a([&] { ok += first.app->AddDomainWithJWTByUserToken(*Ctx(), code->Token, {.DomainType = "vms/on-site"}).has_value(); });
    std::thread b([&] { ok += second.app->AddDomainWithJWTByUserToken(*Ctx(), code->Token, {.DomainType = "vms/on-site"}).has_value(); });
    a.join();
    b.join();
    EXPECT_EQ(ok.load(), 1);
    EXPECT_EQ(Int("SELECT count(*) FROM domain"), before + 1);
  }
}

TEST(DomainNames, ASuffixNeverSplitsALetterOrPassesTheLimit) {
  struct Case {
    std::string name;
    int64_t highest;
    std::string want;
  };
  // The new number is the highest one in use plus one. "_10" takes three bytes, so 97 letters
  // stay. 96 letters, a three-byte letter and "_1" would be 101 bytes, so that letter is dropped
  // whole, leaving 98; with 95 letters the sum is exactly 100 and it stays.
  const std::vector<Case> cases = {
      {"Lab", 0, "Lab_1"},
      {"Lab", 4, "Lab_5"},
      {std::string(100, 'a'), 9, std::string(97, 'a') + "_10"},
      {std::string(96, 'a') + "\xe2\x82\xac", 0, std::string(96, 'a') + "_1"},  // a three-byte letter at the cut
      {std::string(95, 'a') + "\xe2\x82\xac", 0, std::string(95, 'a') + "\xe2\x82\xac" + "_1"},
  };
  for (const auto& c : cases) {
    auto got = services::domain::SuffixedName(c.name, c.highest);
    EXPECT_EQ(got, c.want);
    // size() counts bytes, not letters, and that is the measure of the limit.
    EXPECT_LE(got.size(), 100u);
  }
}

}  // namespace
}  // namespace zc::appservices::domains::testing
