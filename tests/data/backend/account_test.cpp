// The back end's accounts on a real metadata database: creation with database ids, the role of
// the team, soft deletion and what still finds a deleted user, the lookups that find nothing
// without failing, and a cloud user made again after deletion.
#include "data/backend/account/account.h"

#include <atomic>

#include <gtest/gtest.h>

#include "data/db/postgres.h"
#include "pg_fixture.h"

namespace zc::data::backend::account {
namespace {

using testing::DatabaseURL;
using testing::QueryText;

std::atomic<int64_t> next_id{1000};

struct Fixture {
  std::shared_ptr<db::Postgres> md;
  std::shared_ptr<PostgresRepository> repo;
  std::shared_ptr<Service> service;
  AccountClient client{nullptr};
  Fixture() {
    auto p = db::ConnectWithPool(DatabaseURL(), std::nullopt);
    EXPECT_TRUE(p);
    md = *p;
    repo = std::make_shared<PostgresRepository>(md);
    EXPECT_FALSE(repo->Migrate());
    service = std::make_shared<Service>(repo);
    client = AccountClient(service);
  }
  // A cloud user in a team of its own, as provisioning makes it.
  std::pair<User, Team> Make(bool admin = true, bool reports = true) {
    int64_t id = next_id++;
    User u{.Name = "user-" + std::to_string(id), .RerozID = id};
    Team t{.Name = "team-" + std::to_string(id), .RerozID = id};
    EXPECT_FALSE(service->CreateUser(Context(), u, t, admin, reports));
    return {u, t};
  }
};

TEST(Accounts, CreateMakesUserTeamRoleAndLinks) {
  Fixture f;
  auto [u, t] = f.Make(true, false);
  EXPECT_EQ(u.ID.size(), 36u);
  EXPECT_EQ(t.ID.size(), 36u);
  EXPECT_EQ(QueryText("SELECT count(*) FROM users_teams WHERE user_id = '" + u.ID + "' AND team_id = '" + t.ID + "'"), "1");
  EXPECT_EQ(QueryText("SELECT name || ',' || can_create_reports || ',' || is_admin FROM roles WHERE team_id = '" + t.ID + "'"),
            "roder-user,false,true");
  EXPECT_EQ(QueryText("SELECT count(*) FROM users_roles WHERE user_id = '" + u.ID + "'"), "1");
  // Provisioning fills no password and no e-mail address.
  EXPECT_EQ(QueryText("SELECT coalesce(password, '') || coalesce(email, '') FROM users WHERE id = '" + u.ID + "'"), "");
  auto got = f.service->GetUserByRerozID(Context(), u.RerozID);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, u);
  auto team = f.service->GetTeamByRerozID(Context(), t.RerozID);
  ASSERT_TRUE(team);
  EXPECT_EQ(*team, t);
  auto roles = f.service->GetUserRoles(Context(), u.ID);
  ASSERT_TRUE(roles);
  ASSERT_EQ(roles->size(), 1u);
  EXPECT_EQ((*roles)[0].TeamID, t.ID);
  EXPECT_TRUE((*roles)[0].IsAdmin);
  EXPECT_FALSE((*roles)[0].CanCreateReports);
  EXPECT_TRUE(f.service->IsUserAdminAtTeam(Context(), u.ID, t.ID));
  auto can = f.service->CanUserCreateReports(Context(), u.ID, t.ID);
  ASSERT_TRUE(can);
  EXPECT_EQ(can->first, (*roles)[0].ID);
  EXPECT_FALSE(can->second);
  auto who = f.service->GetUserRoleAndTeam(Context(), t.RerozID);
  ASSERT_TRUE(who);
  EXPECT_EQ(*who, std::make_tuple(u.ID, (*roles)[0].ID, t.ID));
}

TEST(Accounts, SecondCreateOfOneCloudIdFailsWholly) {
  Fixture f;
  auto [u, t] = f.Make();
  // The same cloud user in another team, and another user in the same team: both refused by the
  // live-row indexes, and nothing of either is left behind.
  User u2{.Name = "again", .RerozID = u.RerozID};
  Team t2{.Name = "fresh", .RerozID = next_id++};
  EXPECT_TRUE(f.service->CreateUser(Context(), u2, t2, true, true));
  User u3{.Name = "other", .RerozID = next_id++};
  Team t3{.Name = "same team", .RerozID = t.RerozID};
  EXPECT_TRUE(f.service->CreateUser(Context(), u3, t3, true, true));
  EXPECT_EQ(QueryText("SELECT count(*) FROM teams WHERE reroz_id = " + std::to_string(t2.RerozID)), "0");
  EXPECT_EQ(QueryText("SELECT count(*) FROM users WHERE reroz_id = " + std::to_string(u3.RerozID)), "0");
}

TEST(Accounts, DeleteHidesTheAccountButKeepsItsIdsAndAllowsANewOne) {
  Fixture f;
  auto [u, t] = f.Make();
  ASSERT_FALSE(f.service->DeleteUser(Context(), t.RerozID));
  EXPECT_TRUE(Is(f.service->GetUserByRerozID(Context(), u.RerozID).error(), ErrUserNotFound()));
  EXPECT_TRUE(Is(f.service->GetTeamByRerozID(Context(), t.RerozID).error(), ErrTeamNotFound()));
  EXPECT_FALSE(Is(f.service->GetTeamByRerozID(Context(), t.RerozID).error(), ErrUserNotFound()));
  EXPECT_TRUE(Is(f.service->GetUserByID(Context(), u.ID).error(), ErrUserNotFound()));
  auto reroz = f.service->GetUserRerozIDsByUserIDs(Context(), {u.ID});
  ASSERT_TRUE(reroz);
  EXPECT_EQ(*reroz, std::vector<int64_t>{u.RerozID});
  auto ids = f.service->GetUserIDsByRerozIDs(Context(), {u.RerozID});
  ASSERT_TRUE(ids);
  EXPECT_EQ(*ids, std::vector<std::string>{u.ID});
  EXPECT_EQ(QueryText("SELECT count(*) FROM roles WHERE team_id = '" + t.ID + "' AND deleted_at IS NULL"), "0");
  EXPECT_EQ(QueryText("SELECT count(*) FROM users_roles WHERE user_id = '" + u.ID + "' AND deleted_at IS NULL"), "0");
  // Deleting again finds no live team and writes nothing.
  EXPECT_TRUE(Is(f.service->DeleteUser(Context(), t.RerozID), ErrTeamNotFound()));
  // A cloud user removed and then made again gets a fresh account.
  User again{.Name = "back", .RerozID = u.RerozID};
  Team team{.Name = "back", .RerozID = t.RerozID};
  ASSERT_FALSE(f.service->CreateUser(Context(), again, team, true, true));
  EXPECT_NE(again.ID, u.ID);
  auto now = f.client.GetUserByRerozID(Context(), u.RerozID);
  ASSERT_TRUE(now);
  EXPECT_EQ(*now, again.ID);
}

TEST(Accounts, LookupsThatFindNothing) {
  Fixture f;
  auto [u, t] = f.Make();
  auto [other_user, other_team] = f.Make();
  const Context ctx;
  // Empty ids, cloud id 0, texts that are no UUID, unknown UUIDs: nothing found, no failure.
  for (std::string_view id : {"", "not-a-uuid", "'; DROP TABLE users; --", "0b4c3e3a-0000-4000-8000-000000000000"}) {
    SCOPED_TRACE(id);
    EXPECT_TRUE(Is(f.service->GetUserByID(ctx, id).error(), ErrUserNotFound()));
    auto viaClient = f.client.GetUserByID(ctx, id);
    ASSERT_TRUE(viaClient);
    EXPECT_FALSE(*viaClient);
    auto team = f.client.GetTeamByID(ctx, id);
    ASSERT_FALSE(team);
    EXPECT_TRUE(team.error().Message().ends_with("record not found")) << team.error().Message();
    auto can = f.client.CanUserCreateReports(ctx, u.ID, id);
    ASSERT_TRUE(can);
    EXPECT_EQ(*can, std::make_pair(std::string(), false));
  }
  EXPECT_TRUE(Is(f.service->GetUserByRerozID(ctx, 0).error(), ErrUserNotFound()));
  EXPECT_TRUE(Is(f.service->GetTeamByRerozID(ctx, 0).error(), ErrTeamNotFound()));
  auto none = f.client.GetTeamByRerozID(ctx, 987654321);
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, std::make_pair(std::string(), std::string()));
  // A user has no role in another user's team.
  auto can = f.client.CanUserCreateReports(ctx, u.ID, other_team.ID);
  ASSERT_TRUE(can);
  EXPECT_EQ(*can, std::make_pair(std::string(), false));
  EXPECT_FALSE(f.service->IsUserAdminAtTeam(ctx, u.ID, other_team.ID));
  auto roles = f.client.GetUserRoles(ctx, u.ID, other_team.ID);
  ASSERT_TRUE(roles);
  EXPECT_TRUE(roles->empty());
  auto names = f.service->GetUsersNames(ctx, {});
  ASSERT_TRUE(names);
  EXPECT_TRUE(names->empty());
  names = f.service->GetUsersNames(ctx, {u.ID, "junk", other_user.ID, "0b4c3e3a-0000-4000-8000-000000000000"});
  ASSERT_TRUE(names);
  EXPECT_EQ(*names, (std::map<std::string, std::string>{{u.ID, u.Name}, {other_user.ID, other_user.Name}}));
  EXPECT_TRUE(Is(f.service->GetUserRoleAndTeam(ctx, 987654321).error(), ErrUserNotFound()));
}

}  // namespace
}  // namespace zc::data::backend::account
