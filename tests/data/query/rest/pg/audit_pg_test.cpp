// Audit entries read by a caller without the full-audit right, converted with its scope and run on
// the migrated events store: whichever way a query reaches the audit table (its own table, the
// table's status view in any letter case, a joined table), the caller reads its own entries only.
#include <gtest/gtest.h>

#include <set>

#include <fmt/format.h>

#include "common/json/codec.h"
#include "common/loosejson/cast.h"
#include "data/engine/pg/events_world.h"
#include "data/engine/runner.h"
#include "data/query/rest/convert.h"
#include "engine_world.h"
#include "pg_fixture.h"

namespace zc::data::query::rest {
namespace {

using engine::testing::kTeamA;

struct World : testing::EngineWorld {
  World() : EngineWorld(engine::testing::FixtureSQL()) {}
};

// The fixture's audit entries are made by user0 to user3; the caller is user1.
class Accounts final : public AccountClient {
 public:
  Result<std::optional<Account>> GetUserByID(const Context&, std::string_view id) override {
    if (id == "u-1") return std::optional<Account>(Account{"u-1", "user1"});
    return std::optional<Account>();
  }
};

auth::ZarnexDataClaims Caller(bool full_audit) {
  auth::ZarnexDataClaims c;
  c.UserID = "u-1";
  c.TeamID = kTeamA;
  c.Domains = {1, 2};
  c.Permissions.CanViewFullAudit = full_audit;
  return c;
}

rest::Query Parse(const std::string& text) {
  rest::Query q;
  auto err = zc::json::UnmarshalInto(text, q);
  EXPECT_FALSE(err) << err.Message() << " in " << text;
  return q;
}

// The user names of the answered rows, under the key "who".
Result<std::set<std::string>> Users(World& w, const std::string& body, bool full_audit) {
  Converter conv(Dialect::Postgres, false, std::make_shared<Accounts>());
  auto converted = conv.Query(Parse(body), Caller(full_audit), &w.world.descriptors);
  if (auto* refused = std::get_if<ConversionError>(&converted)) return Fail(NewError(refused->message));
  const auto& q = std::get<Converted>(converted).query;
  if (!q) return std::set<std::string>{};
  auto rows = w.engine->Exec(w.world.tables, w.world.descriptors, *q);
  if (!rows) return Fail(rows.error());
  std::set<std::string> out;
  for (const auto& r : *rows) out.insert(r.GetFieldAsString("who"));
  return out;
}

TEST(AuditOnPostgres, ACallerWithoutTheFullAuditRightReadsItsOwnEntriesWhicheverWayItAsks) {
  World w;
  const std::string period = R"("filter":{"period":{"type":"forever"}})";
  const std::string self_join = R"("conditions":[{"left":"audit.event.type","right":"audit.event.type","condition":"eq"}])";
  struct Case {
    const char* what;
    std::string body;
  } cases[] = {
      {"the audit table",
       R"({"table":"audit_events","fields":[{"field":"audit.user.name","alias":"@who"}],)" + period + "}"},
      {"its status view",
       R"({"table":"audit_events_status","fields":[{"field":"audit.user.name","alias":"@who"}],)" + period + "}"},
      {"its status view in other letters",
       R"({"table":"Audit_Events_status","fields":[{"field":"audit.user.name","alias":"@who"}],)" + period + "}"},
      {"a joined table",
       R"({"table":"audit_events","fields":[{"field":"audit.user.name","alias":"@who","prefix":"other"}],)" + period +
           R"(,"joins":[{"type":"INNER","table":"audit_events","alias":"@other",)" + self_join + "}]}"},
      {"a joined table without alias",
       R"({"table":"audit_events_status","fields":[{"field":"audit.user.name","alias":"@who","prefix":"audit_events"}],)" +
           period + R"(,"joinTable":{"joinType":"INNER","table":"audit_events",)" + self_join + "}}"},
  };
  for (const auto& c : cases) {
    auto own = Users(w, c.body, false);
    ASSERT_TRUE(own) << c.what << ": " << own.error().Message();
    EXPECT_EQ(*own, (std::set<std::string>{"user1"})) << c.what;
    // With the right: every user of the team.
    auto all = Users(w, c.body, true);
    ASSERT_TRUE(all) << c.what << ": " << all.error().Message();
    EXPECT_EQ(all->size(), 2u) << c.what << ": team A's entries are made by two of the users";
  }
}

}  // namespace
}  // namespace zc::data::query::rest
