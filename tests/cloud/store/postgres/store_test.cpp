// The store core of local-zarnexcloud against the loopback PostgreSQL: opening and migrating,
// the schema, transactions carried in the request context, paging and the query builder.
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "cloud/model/appcontext/appcontext.h"
#include "cloud/model/domain.h"
#include "cloud/model/user.h"
#include "cloud/store/postgres/init.h"
#include "cloud/store/postgres/pgcustomtypes/arrays.h"
#include "cloud/util/errors.h"
#include "common/pg/insert.h"
#include "support/pgdb.h"

namespace zc::store {
namespace {

using namespace std::chrono_literals;

// Every store in these tests opens with this key. The secrets test builds a second box from 64
// 'c's, so the two keys differ in content but not in length.
const std::string kKey(64, 'b');

// Writes to the same sink as the standard logger but at level Panic, so lower-level messages from
// opening and migrating stay out of the test output.
log::Logger Quiet() { return log::Logger(log::StandardLogger().GetSink(), log::Level::Panic); }

// Sets only the address and the pool limits; the other settings keep their defaults. Some tests
// read through the pool while a transaction holds a connection, so the pool has to allow more than
// one open connection.
cloud::config::DbEnv Env(const std::string& url) {
  cloud::config::DbEnv env;
  env.URL = url;
  env.MaxIdleConns = 4;
  env.MaxOpenConns = 16;
  return env;
}

// googletest builds a new fixture object for each test, so each one starts with its own freshly
// migrated database. That is why tests may drop columns, create tables or count on serial ids
// starting at 1 without disturbing one another.
class StoreTest : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, so bodies may use store_ and ctx_
  // without checking them. The URL is tested first so that a missing database is reported as such
  // and not as a failed open.
  void SetUp() override {
    ASSERT_FALSE(db_.URL().empty());
    auto s = InitPostgresStore(Env(db_.URL()), kKey, Quiet());
    ASSERT_TRUE(s) << s.error().Message();
    store_ = *s;
    ctx_ = appcontext::NewAppContext(Context());
  }

  // Runs on the pool and not in the transaction of ctx_. Queries made through it therefore see
  // only what has been committed.
  pg::Runner R() { return store_->GetRunnerDB(); }
  // ASSERT_FALSE returns from Script alone, so after a failed script the calling test is marked as
  // failed but carries on with its next line.
  void Script(const std::string& sql) {
    auto err = R().ExecScript(sql);
    ASSERT_FALSE(err) << err.Message();
  }
  // The table name is joined into the SQL text unquoted, so pass only literal names. A failed
  // query gives -1, which no real count can equal, so the caller's comparison fails too.
  int64_t Count(const std::string& table) {
    auto n = R().Get<int64_t>(pg::Statement::Dynamic("SELECT count(*) FROM " + table));
    EXPECT_TRUE(n) << n.error().Message();
    return n ? *n : -1;
  }

  // Members are destroyed in reverse order: the context first, then the fixture's hold on the
  // store, and the database last. Moving db_ below store_ would tear the database down while the
  // store still has its pool.
  testing::TempDatabase db_;
  std::shared_ptr<Store> store_;
  std::shared_ptr<appcontext::AppContext> ctx_;
};

// ---- opening and migrating -------------------------------------------------------------------

TEST_F(StoreTest, MigratesAFreshDatabaseOnceAndRestartsWithoutChange) {
  const auto files = MigrationFiles();
  // A lower bound and not an exact number, so adding a migration does not break the test. It does
  // catch an empty or nearly empty embedded list, with which the comparisons below would prove
  // little.
  ASSERT_GE(files.size(), 5u);
  // Records of 020 are those of a withdrawn migration, which every start passes over.
  for (const auto& f : files) EXPECT_FALSE(std::string_view(f.name).starts_with("020_")) << f.name;
  // The ids are the file names, sorted by the database as text. The loop below compares them by
  // position, so that order has to match the order of MigrationFiles().
  auto records = R().Select<std::string>(pg::Statement::Dynamic("SELECT id FROM schema_migrations ORDER BY id"));
  ASSERT_TRUE(records);
  // Fatal, because the loop indexes records with positions taken from files.
  ASSERT_EQ(records->size(), files.size());
  for (size_t i = 0; i < files.size(); ++i) EXPECT_EQ((*records)[i], files[i].name);

  // Opens the same database a second time while the fixture's store is still open, as a restart
  // would. The record count must stay at the number of files, and nothing may be left pending.
  auto again = InitPostgresStore(Env(db_.URL()), kKey, Quiet());
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(Count("schema_migrations"), static_cast<int64_t>(files.size()));
  auto pending = pg::PendingMigrations(store_->DBPool(), Migrations());
  ASSERT_TRUE(pending);
  EXPECT_TRUE(pending->empty());
}

TEST_F(StoreTest, RefusesADatabaseOfANewerBuild) {
  // This id matches none of the known files, so the database appears to have had a migration
  // applied that this build does not have. Opening must then stop with an error and not carry on.
  Script("INSERT INTO schema_migrations (id, applied_at) VALUES ('999_from_a_later_release.sql', now())");
  auto s = InitPostgresStore(Env(db_.URL()), kKey, Quiet());
  ASSERT_FALSE(s);
  // rfind with position 0 can match only at the start of the string, so it yields 0 for the right
  // prefix and npos otherwise. The text after the prefix is left free and is printed on failure.
  EXPECT_EQ(s.error().Message().rfind("failed apply migrations with error: wrong applied migration was found: the "
                                      "database was migrated by a newer build",
                                      0),
            0u)
      << s.error().Message();
}

// Uses a plain TEST, because the fixture would migrate the database before the children could race
// for it. Three processes open the same empty database at once; each must succeed, and the
// migrations must take effect once.
TEST(StoreOpen, RacingProcessesLeaveOneSchema) {
  testing::TempDatabase db;
  std::vector<pid_t> kids;
  for (int k = 0; k < 3; ++k) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // Each child opens its own store after the fork. The parent has opened no pool by then, so
      // no pool connection is shared between processes.
      auto s = InitPostgresStore(Env(db.URL()), kKey, Quiet());
      if (!s) std::fprintf(stderr, "child: %s\n", s.error().Message().c_str());
      // _exit ends the child without running destructors or exit handlers. A normal return would
      // destroy the child's copy of db and go on running the remaining tests in a second process.
      // The exit status is the only result the parent gets.
      _exit(s ? 0 : 1);
    }
    kids.push_back(pid);
  }
  for (pid_t pid : kids) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // WEXITSTATUS means something only after a normal exit, so WIFEXITED is tested first; a child
    // killed by a signal counts as a failure.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  // The parent connects only after all the children have been collected, so the counts below show
  // the final state.
  auto pool = *pg::Pool::New(db.URL());
  auto n = pg::Runner(*pool, Context()).Get<int64_t>(pg::Statement::Dynamic("SELECT count(*) FROM schema_migrations"));
  EXPECT_EQ(*n, static_cast<int64_t>(MigrationFiles().size()));
  // Record counts alone would not show a seed script that ran twice. A second run that got through
  // would leave two root nodes here.
  auto roots = pg::Runner(*pool, Context()).Get<int64_t>(pg::Statement::Dynamic("SELECT count(*) FROM user_nodes"));
  EXPECT_EQ(*roots, 1) << "seeded rows are written once";
}

// The port is not a number, so the open fails while the string is being parsed. No database is
// needed, hence no fixture.
TEST(StoreOpen, ReportsABadConnectionString) {
  auto s = InitPostgresStore(Env("postgres://user@host:notaport/db"), kKey, Quiet());
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message().rfind("can't parse postgres connection config: ", 0), 0u) << s.error().Message();
}

// ---- the schema ------------------------------------------------------------------------------

struct ColumnInfo {
  // One column as the catalogue reports it. An absent def means the column has no default, which
  // differs from a default that is the empty string, written as ''::character varying.
  std::string name, type;
  bool nullable = false;
  std::optional<std::string> def;
  // Compares all four members, so a change in name, type, nullability or default alone makes two
  // columns unequal.
  friend bool operator==(const ColumnInfo&, const ColumnInfo&) = default;
};

// googletest uses this to print mismatches in readable form, for example "name character
// varying(100) NOT NULL default -", where the dash stands for no default.
std::ostream& operator<<(std::ostream& os, const ColumnInfo& c) {
  return os << c.name << " " << c.type << (c.nullable ? " NULL" : " NOT NULL") << " default " << c.def.value_or("-");
}

// Reads a table's columns from information_schema and brings each type into one short text. A
// varchar gets its length, as in character varying(100), and a numeric its precision and scale.
// Arrays and extension types are reported there only as ARRAY or USER-DEFINED, so their udt_name
// is used: _varchar for a varchar array, ltree for a path. Rows come in column order, which makes
// that order part of every comparison. A table that does not exist gives an empty list.
std::vector<ColumnInfo> Catalogue(const pg::Runner& r, const std::string& table) {
  auto rows = r.Select<std::tuple<std::string, std::string, std::string, std::optional<std::string>>>(
      pg::Statement::Dynamic(
          "SELECT column_name::text, CASE WHEN data_type IN ('character varying', 'numeric') AND "
          "character_maximum_length IS NOT NULL THEN data_type || '(' || character_maximum_length || ')' "
          "WHEN data_type = 'numeric' THEN data_type || '(' || numeric_precision || ',' || numeric_scale || ')' "
          "WHEN data_type IN ('USER-DEFINED', 'ARRAY') THEN udt_name::text ELSE data_type END, "
          "is_nullable::text, column_default::text FROM information_schema.columns "
          "WHERE table_schema = 'public' AND table_name = $1 ORDER BY ordinal_position"),
      table);
  EXPECT_TRUE(rows) << rows.error().Message();
  std::vector<ColumnInfo> out;
  for (auto& [n, t, null, d] : *rows) {
    // Serial defaults name their sequence; the sequence itself is what matters.
    if (d && d->starts_with("nextval(")) d = "nextval";
    // information_schema reports nullability as the text YES or NO, not as a boolean.
    out.push_back({n, t, null == "YES", d});
  }
  return out;
}

// Compares whole column lists in order, so a migration that adds, drops, moves or alters a column
// of these four tables must come with a change here.
TEST_F(StoreTest, TheTablesThatMatterMostHaveTheirColumns) {
  // Marks columns without a default. It is typed as an optional string so that it fits the last
  // member of ColumnInfo.
  const std::optional<std::string> none;
  const std::vector<ColumnInfo> users = {
      {"id", "bigint", false, "nextval"},
      {"create_time", "timestamp with time zone", false, "now()"},
      {"name", "character varying(100)", false, none},
      {"password", "character varying(200)", false, none},
      {"email", "character varying(100)", false, none},
      {"salt", "character varying(100)", true, none},
      {"vk_id", "character varying(32)", true, none},
      {"fb_id", "character varying(32)", true, none},
      {"google_id", "character varying(32)", true, none},
      // Wider than a plain password column: it holds the encrypted form.
      {"zn_password", "character varying(288)", false, none},
      {"zn_change_time", "timestamp with time zone", false, "now()"},
      {"locale", "character varying(10)", false, none},
      {"user_specified_password", "boolean", false, "true"},
      {"local_user_info", "character varying(100)", true, none},
      {"history_time", "timestamp with time zone", true, none},
      {"avatar_key", "character varying(128)", true, none},
      {"is_demo", "boolean", true, none},
      {"apple_id", "character varying(45)", true, none},
      {"phone_number", "character varying(100)", true, none},
      {"old_passwords", "_varchar", true, none},
      {"is_blocked", "boolean", false, "false"},
      {"last_activity_time", "timestamp with time zone", true, none},
      {"indices_limit", "bigint", true, "0"},
      {"two_factor_auth", "boolean", true, none},
      {"zn_password_hash", "character varying(50)", false, "''::character varying"},
      {"surname", "character varying(100)", true, none},
      {"brevik_sub", "character varying(200)", true, none},
      {"user_group_id_deprecated", "bigint", true, none},
      {"ldap_login", "character varying(200)", true, none},
      {"ldap_source_id", "bigint", true, none},
      {"time_zone", "character varying(128)", false, "''::character varying"},
      {"okta_id", "character varying(100)", true, none},
      {"use_ldap_auth", "boolean", true, none},
      {"inactive_logout_ttl_min", "bigint", true, none},
      {"middle_name", "character varying(100)", true, none},
      {"comments", "text", true, none},
      {"radu_vo_id", "character varying(100)", true, none},
      {"ldap_dn", "text", true, none},
      {"session_count_mobile", "bigint", true, none},
      {"session_count_web", "bigint", true, none},
      {"session_count_desktop", "bigint", true, none},
      {"global_role_id", "bigint", true, none},
  };
  // Here create_time has no default, unlike in users, so every insert into domain has to supply
  // it. DomainRowsReadWhole does so with now().
  const std::vector<ColumnInfo> domain = {
      {"id", "bigint", false, "nextval"},
      {"create_user_id", "bigint", true, none},
      {"create_time", "timestamp with time zone", false, none},
      {"name", "character varying(100)", false, none},
      {"secret", "bytea", true, none},
      {"mm_size", "bigint", false, none},
      {"history_time", "timestamp with time zone", true, none},
      {"history_user_id", "bigint", true, none},
      {"email_limit_per_day", "integer", false, "100"},
      {"event_limit", "integer", true, "10000"},
      {"node_name", "character varying(256)", true, none},
      {"run_proxy", "boolean", false, "true"},
      {"run_data_loader", "boolean", false, "false"},
      {"private_key", "text", true, none},
      {"public_key", "text", true, none},
      {"type", "character varying(125)", false, "'vms/on-site'::character varying"},
      {"vms_version", "json", false, R"('{"product_name":"","version":"","revision":""}'::json)"},
      {"description", "text", true, none},
      {"is_service", "boolean", false, "false"},
      {"is_visible", "boolean", false, "true"},
      {"archive_path", "character varying(256)", true, none},
      {"coordinates", "point", true, none},
      {"region", "character varying(30)", true, none},
      {"cluster_name", "character varying(300)", true, none},
      {"vms_uid", "text", true, none},
      {"backups_max_count", "integer", true, none},
      {"archive_password_encrypted", "character varying(120)", true, none},
  };
  // The two path columns hold copies of node paths beside the node ids. They default to the empty
  // path, so an insert that leaves them out still succeeds; the grants in
  // SubtreesAndOverlappingPolicies fill them from the node rows.
  const std::vector<ColumnInfo> policies = {
      {"id", "bigint", false, "nextval"},
      {"tree_users_id", "bigint", false, none},
      {"tree_domains_id", "bigint", false, none},
      {"tree_roles_id", "bigint", false, none},
      {"vms_role_name_override", "character varying(256)", true, none},
      {"from_user_id", "bigint", true, none},
      {"from_time", "timestamp with time zone", false, "now()"},
      {"to_time", "timestamp with time zone", true, none},
      {"user_node_path", "ltree", false, "''::ltree"},
      {"domain_node_path", "ltree", false, "''::ltree"},
  };
  // key, uploaded_size and create_time are required and have no default, so an insert has to name
  // them. The other required columns fall back to the defaults listed here.
  const std::vector<ColumnInfo> file_info = {
      {"id", "bigint", false, "nextval"},
      {"key", "text", false, none},
      {"uploaded_size", "bigint", false, none},
      {"domain_id", "bigint", true, none},
      {"create_time", "timestamp with time zone", false, none},
      {"history_time", "timestamp with time zone", true, none},
      {"history_reason", "text", true, none},
      {"history_user_id", "bigint", true, none},
      {"mime_type", "character varying(32)", false, "'application/octet-stream'::character varying"},
      {"original_name", "character varying(256)", false, "'file'::character varying"},
      {"part_index", "bigint", false, "0"},
      {"ready", "boolean", false, "true"},
      {"target_size", "bigint", false, "0"},
      {"expire_time", "timestamp with time zone", true, none},
      {"user_id", "bigint", true, none},
      {"storage_limit_type", "character varying(10)", false, "'renewable'::character varying"},
  };
  const std::pair<std::string, const std::vector<ColumnInfo>*> tables[] = {
      {"users", &users}, {"domain", &domain}, {"policies", &policies}, {"file_info", &file_info}};
  // A non-fatal check, so a mismatch in one table does not hide those in the tables after it.
  for (const auto& [table, want] : tables) {
    EXPECT_EQ(Catalogue(R(), table), *want) << table;
  }

  // The constraints and indexes that rules depend on.
  auto indexes = R().Select<std::string>(pg::Statement::Dynamic(
      "SELECT indexname::text FROM pg_indexes WHERE tablename IN ('users', 'policies', 'file_info') ORDER BY 1"));
  // Looks for these indexes by name only: further indexes do not fail the test, and neither does a
  // changed definition under the same name.
  for (std::string name : {"users_email_unique_history_not_null_idx", "users__unique_phone_number",
                           "users__google_id_unique", "users__radu_vo_id_unique_history_not_null_idx",
                           "users__local_user_info_unique_when_not_null", "users__email_index", "users_email_trgm_idx",
                           "users__vk_id_unique", "users__fb_id_unique", "users__okta_id_unique",
                           "policies_no_overlap", "file_info__domain_id_index",
                           "file_info__domain_id_create_time_index"}) {
    EXPECT_NE(std::find(indexes->begin(), indexes->end(), name), indexes->end()) << name;
  }
  auto extensions = R().Select<std::string>(pg::Statement::Dynamic("SELECT extname::text FROM pg_extension"));
  // The extensions are looked up by name, and others may be installed as well. ltree and hstore
  // are needed directly by tests below, for the node paths and the permission sets.
  for (std::string ext : {"ltree", "hstore", "pg_trgm", "btree_gist", "uuid-ossp", "pgcrypto"}) {
    EXPECT_NE(std::find(extensions->begin(), extensions->end(), ext), extensions->end()) << ext;
  }
}

TEST_F(StoreTest, SeedsTheRowsTheCodeReliesOn) {
  // UNION ALL keeps both rows although they are equal. A plain UNION would fold them into one, and
  // a missing root in either tree would go unnoticed.
  auto roots = R().Select<std::tuple<std::string, std::string>>(pg::Statement::Dynamic(
      "SELECT path::text, name FROM user_nodes UNION ALL SELECT path::text, name FROM domain_nodes"));
  EXPECT_EQ(*roots, (std::vector<std::tuple<std::string, std::string>>{{"1", "root"}, {"1", "root"}}));
  // Permissions are read into a set, so their stored order does not matter. Ordering by path puts
  // the parent role 1 before its child 1.1, which the indexes below rely on.
  auto roles = R().Select<std::tuple<std::string, std::string, std::optional<std::string>, std::set<std::string>>>(
      pg::Statement::Dynamic("SELECT path::text, name, vms_role_name, permissions FROM role_nodes ORDER BY path"));
  ASSERT_TRUE(roles) << roles.error().Message();
  ASSERT_EQ(roles->size(), 2u);
  EXPECT_EQ(std::get<1>((*roles)[0]), "admin");
  EXPECT_EQ(std::get<2>((*roles)[0]), "admin");
  EXPECT_EQ(std::get<3>((*roles)[0]),
            (std::set<std::string>{"rename", "delete", "share", "useMiniconf", "viewWebClient", "viewMediaFiles",
                                   "deleteMediaFiles", "viewSuperVisor", "viewWebConfigurator", "viewVmsRoleNames",
                                   "manageChildDomainNodes", "managePolicies", "viewZrpClientUpdateStatus",
                                   "requestRestartZrpClient"}));
  EXPECT_EQ(std::get<0>((*roles)[1]), "1.1");
  EXPECT_EQ(std::get<2>((*roles)[1]), "operator");
  EXPECT_EQ(std::get<3>((*roles)[1]), (std::set<std::string>{"viewWebClient", "viewMediaFiles"}));
  // The uids are compared with fixed literals, so the seed has to give each database the same ones
  // and cannot generate them.
  auto global = R().Select<std::tuple<std::string, std::string>>(
      pg::Statement::Dynamic("SELECT uid, name FROM global_roles ORDER BY name"));
  EXPECT_EQ(*global, (std::vector<std::tuple<std::string, std::string>>{
                         {"aa225a98-d7a6-48be-903b-196a09dfcb7e", "reroz-admin"},
                         {"f14e888d-f0da-4900-9454-969bdfb8697b", "reroz-user"}}));
  // Ordering by id makes the positions stable. Three of the seven rows are checked in full: a
  // string with a list of choices, a required field whose list is empty, and an integer whose
  // choices are kept as text.
  auto fields = R().Select<std::tuple<std::string, std::string, bool, std::vector<std::string>>>(
      pg::Statement::Dynamic("SELECT name, type, required, enum_values FROM domain_fields ORDER BY id"));
  ASSERT_TRUE(fields) << fields.error().Message();
  ASSERT_EQ(fields->size(), 7u);
  EXPECT_EQ((*fields)[0], std::make_tuple(std::string("analytic"), std::string("string"), false,
                                          std::vector<std::string>{"Basic", "Standard", "Advanced"}));
  EXPECT_EQ((*fields)[4], std::make_tuple(std::string("name"), std::string("string"), true, std::vector<std::string>{}));
  EXPECT_EQ((*fields)[6], std::make_tuple(std::string("storageDepth"), std::string("integer"), false,
                                          std::vector<std::string>{"7", "14", "28"}));
}

// The first list names the columns sent, the second those read back into the object, which is how
// u.ID gets its value. Each NOT NULL column of users except id is in the first list; those left
// out are nullable.
const pg::Insert<model::User> kInsertUser(
    "users",
    {"create_time", "name", "surname", "password", "old_passwords", "salt", "email", "locale", "time_zone",
     "zn_password", "zn_password_hash", "zn_change_time", "user_specified_password", "is_blocked", "phone_number",
     "indices_limit", "session_count_web"},
    {"id"});
// With SELECT * the table decides which columns arrive, so a column that User has no member for
// makes the read fail. Rows with a history_time are passed over.
const pg::Statement kUserByID("SELECT * FROM users WHERE id = $1 AND history_time IS NULL");

// Builds a user whose values would be damaged by careless quoting or parsing: an apostrophe, a
// text with $1 and a backslash, letters outside ASCII, an empty array element and an element
// spelled NULL. The box must come from the store under test, so that its secrets can be opened
// again.
model::User NewUser(const pg::SecretBox& box, std::string email) {
  model::User u;
  u.Created = zc::Time::Now();
  u.Name = "O'Brien";
  u.Surname = std::string("$1 \\ Ünïcode");
  u.Password = "hash";
  u.OldPasswords = {"old'1", "old\"2", "", "NULL"};
  u.Salt = "salt";
  u.Email = std::move(email);
  u.Locale = "en";
  u.Timezone = "Europe/Berlin";
  // Sealed here because the insert refuses a readable value in this column.
  u.ZNPassword = *box.Seal("vms secret");
  u.ZNChangeTime = u.Created;
  u.UserSpecifiedPassword = true;
  u.PhoneNumber = std::string("+100");
  u.IndicesLimit = int64_t{5};
  u.SessionCountWeb = int64_t{3};
  return u;
}

TEST_F(StoreTest, UserRowsReadWholeOnceTheRoleColumnIsGone) {
  model::User u = NewUser(store_->Secrets(), "a@example.com");
  // An Error converts to true when it holds a failure, so ASSERT_FALSE means that the insert
  // succeeded.
  ASSERT_FALSE(kInsertUser.One(R(), u));
  ASSERT_GT(u.ID, 0);
  // Until the user groups take it over, users carries global_role_id, which User does not name.
  auto early = R().Get<model::User>(kUserByID, u.ID);
  ASSERT_FALSE(early);
  EXPECT_NE(early.error().Message().find("missing destination name global_role_id"), std::string::npos);
  // Removes the one column that User does not name. The same statement and the same row then read
  // without error.
  Script("ALTER TABLE users DROP COLUMN global_role_id");
  auto got = R().Get<model::User>(kUserByID, u.ID);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->Name, u.Name);
  EXPECT_EQ(got->Surname, u.Surname);
  EXPECT_EQ(got->OldPasswords, u.OldPasswords);
  EXPECT_EQ(got->IndicesLimit, u.IndicesLimit);
  // TwoFactorAuth was neither set nor among the inserted columns, so the row holds NULL and reads
  // back as the null value, not as false.
  EXPECT_EQ(got->TwoFactorAuth, json::SqlNull<bool>());
  // PostgreSQL keeps timestamps to the microsecond, while the clock value in u may be finer.
  // Without the truncation, equality would depend on the digits that were cut off.
  EXPECT_EQ(got->Created, u.Created.Truncate(std::chrono::microseconds(1)));
  EXPECT_EQ(*store_->Secrets().Open(got->ZNPassword), "vms secret");
}

// The check sits on the way into the database: a readable secret makes the insert fail, so
// forgetting to seal a value shows up as an error.
TEST_F(StoreTest, ReadableSecretsAreNeverStoredInClear) {
  model::User u = NewUser(store_->Secrets(), "b@example.com");
  u.ZNPassword = "vms secret";
  Error err = kInsertUser.One(R(), u);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "pg: column \"zn_password\" keeps secrets only in encrypted form");
  // The refused insert left no row behind, not even one without the secret.
  EXPECT_EQ(Count("users"), 0);

  u.ZNPassword = *store_->Secrets().Seal("vms secret");
  ASSERT_FALSE(kInsertUser.One(R(), u));
  // Reads the bare column and not a User, so the checks below see exactly what is stored.
  auto raw = R().Get<std::string>(pg::Statement::Dynamic("SELECT zn_password FROM users WHERE id = $1"), u.ID);
  EXPECT_NE(*raw, "vms secret");
  EXPECT_EQ(raw->find("vms"), std::string::npos);
  EXPECT_EQ(*store_->Secrets().Open(*raw), "vms secret");
  // Another key does not read it back.
  auto other = pg::SecretBox::New(std::string(64, 'c'));
  EXPECT_NE(*other->Open(*raw), "vms secret");

  const std::string token = "eyJhbGciOiJIUzI1NiJ9.refresh";
  // The hash must differ from the token and has 64 characters, although this token has only 28.
  EXPECT_NE(pg::TokenHash(token), token);
  EXPECT_EQ(pg::TokenHash(token).size(), 64u);
}

// ---- transactions in the request context ------------------------------------------------------

template <class T>
Error ErrOf(const Result<T>& r) {
  // Drops the value and keeps the outcome. Exec returns a Result while the functions passed to
  // doWithConn return an Error, and this joins the two.
  return r ? Error() : r.error();
}

// Only the key matters to these tests; the value is a single zero byte in PostgreSQL's hex
// notation. The doubled backslash keeps C++ from turning the escape into a real NUL character.
const pg::Statement kPutName("INSERT INTO temp_storage (key, value) VALUES ($1, '\\x00')");
// A count gives a row even when the key is missing, so Has never meets the not-found error.
const pg::Statement kHasName("SELECT count(*) FROM temp_storage WHERE key = $1");

// Writes through the given context: inside its transaction if it carries one, otherwise on the
// pool. Together with Has, this tells pending rows from committed ones.
Error Put(Store& s, model::DBContext& ctx, const std::string& key) {
  return s.doWithConn(ctx, [&](const pg::Runner& r) { return ErrOf(r.Exec(kPutName, key)); });
}

// Asks through the pool, outside any transaction of the context, so it answers whether the row has
// been committed.
bool Has(Store& s, const std::string& key) { return *s.GetRunnerDB().Get<int64_t>(kHasName, key) == 1; }

TEST_F(StoreTest, NestedTransactionsJoinTheOuterOne) {
  Error err = store_->DoInTx(*ctx_, [&](model::DBContext& c) -> Error {
    if (auto e = Put(*store_, c, "outer"); e) return e;
    // A different entry point from the outer call, to show that both join a transaction the
    // context already carries.
    return store_->DoInTransactionMode(c, [&](model::DBContext& c2) -> Error {
      if (auto e = Put(*store_, c2, "inner"); e) return e;
      // This query runs on a second connection while the transaction is still open, and so cannot
      // see the row just written.
      EXPECT_FALSE(Has(*store_, "inner")) << "nothing is visible outside before the commit";
      // The outer function returns this error as its own, so the whole transaction rolls back and
      // neither outer nor inner remains.
      return NewError("inner failed");
    });
  });
  EXPECT_EQ(err.Message(), "inner failed");
  EXPECT_FALSE(Has(*store_, "outer"));
  EXPECT_FALSE(Has(*store_, "inner"));
  // The slot must be emptied after a rollback too, or the next call on this context would join a
  // finished transaction.
  EXPECT_FALSE(ctx_->GetStoreTx().has_value());

  // An inner error that the outer function swallows rolls back nothing by itself.
  err = store_->DoInTx(*ctx_, [&](model::DBContext& c) -> Error {
    // The inner call joins the outer transaction and has no rollback point of its own. Its error
    // is only handed back, so the row kept is committed with the rest. Code that ignores an inner
    // error keeps whatever the inner function wrote before it failed.
    Error inner = store_->DoInTx(c, [&](model::DBContext& c2) -> Error {
      if (auto e = Put(*store_, c2, "kept"); e) return e;
      return NewError("ignored");
    });
    EXPECT_TRUE(inner);
    return Put(*store_, c, "also kept");
  });
  ASSERT_FALSE(err) << err.Message();
  EXPECT_TRUE(Has(*store_, "kept"));
  EXPECT_TRUE(Has(*store_, "also kept"));
}

TEST_F(StoreTest, AnExceptionRollsBackAndContinues) {
  // The exception has to reach the caller with its type unchanged, after the transaction has been
  // rolled back.
  EXPECT_THROW(store_->DoInTx(*ctx_,
                              [&](model::DBContext& c) -> Error {
                                // The write succeeds before the throw, so there is something for
                                // the rollback to undo.
                                EXPECT_FALSE(Put(*store_, c, "thrown"));
                                throw std::runtime_error("boom");
                              }),
               std::runtime_error);
  EXPECT_FALSE(Has(*store_, "thrown"));
  EXPECT_FALSE(ctx_->GetStoreTx().has_value());
  // The same context must be usable again, which shows that the exception left no stale
  // transaction behind.
  ASSERT_FALSE(store_->DoInTx(*ctx_, [&](model::DBContext& c) { return Put(*store_, c, "after"); }));
  EXPECT_TRUE(Has(*store_, "after"));
}

TEST_F(StoreTest, IsolationIsChosenByTheOutermostCall) {
  const pg::Statement kLevel("SHOW transaction_isolation");
  // Asks the server itself, on the connection that doWithConn picks for the context. Asked through
  // the pool, it would report the level of some other session.
  auto level = [&](model::DBContext& c) {
    std::string out;
    EXPECT_FALSE(store_->doWithConn(c, [&](const pg::Runner& r) { return r.GetInto(out, kLevel); }));
    return out;
  };
  // The inner call asks for repeatable read but joins a transaction that has already begun, so the
  // level stays read committed and no error is raised. Code that depends on the stricter level has
  // to be the outermost call.
  ASSERT_FALSE(store_->DoInTx(*ctx_, [&](model::DBContext& c) {
    return store_->DoInTxIsolationRepeatableRead(c, [&](model::DBContext& c2) {
      EXPECT_EQ(level(c2), "read committed");
      return Error();
    });
  }));
  // The same kind of request made as the outermost call does set the level.
  ASSERT_FALSE(store_->DoInTransactionIsolationRepeatableRead(*ctx_, [&](model::DBContext& c) {
    EXPECT_EQ(level(c), "repeatable read");
    return Error();
  }));
}

TEST_F(StoreTest, AfterCommitFunctionsRunOnceAfterTheCommit) {
  std::vector<std::string> ran;
  // With no transaction in the context there is no commit to wait for, so the function runs before
  // AddAfterCommitFunc returns.
  ctx_->AddAfterCommitFunc("at once", [&] { ran.push_back("at once"); });
  EXPECT_EQ(ran, std::vector<std::string>{"at once"}) << "without a transaction a function runs at once";

  ran.clear();
  ASSERT_FALSE(store_->DoInTx(*ctx_, [&](model::DBContext& c) -> Error {
    c.AddAfterCommitFunc("publish", [&] { ran.push_back("first"); });
    // Registered under the name of the line above, so it takes that function's place. Only
    // "replaced" runs, never "first".
    c.AddAfterCommitFunc("publish", [&] { ran.push_back("replaced"); });
    c.AddAfterCommitFunc("store call", [&] {
      // Has reads through the pool, so it finds the row only if the commit came before this
      // function.
      ran.push_back(Has(*store_, "committed") ? "saw commit" : "saw nothing");
      // The slot is empty: a store call through the same context runs on the pool.
      EXPECT_FALSE(ctx_->GetStoreTx().has_value());
      // A write from an after-commit function is its own operation on the pool. It lasts, as the
      // check further down shows, although the transaction is already over.
      EXPECT_FALSE(Put(*store_, *ctx_, "from after-commit"));
    });
    EXPECT_TRUE(ran.empty()) << "nothing runs before the commit";
    return Put(*store_, c, "committed");
  }));
  // Sorted because the test does not fix the order in which functions of different names run.
  std::sort(ran.begin(), ran.end());
  EXPECT_EQ(ran, (std::vector<std::string>{"replaced", "saw commit"}));
  EXPECT_TRUE(Has(*store_, "from after-commit"));

  // A later transaction on the same context runs only its own functions.
  ran.clear();
  // If the list were not emptied after a commit, "replaced" and "saw commit" would appear here
  // again.
  ASSERT_FALSE(store_->DoInTx(*ctx_, [&](model::DBContext& c) -> Error {
    c.AddAfterCommitFunc("second", [&] { ran.push_back("second"); });
    return Error();
  }));
  EXPECT_EQ(ran, std::vector<std::string>{"second"});

  // A transaction that fails runs none, now or later.
  ran.clear();
  EXPECT_TRUE(store_->DoInTx(*ctx_, [&](model::DBContext& c) -> Error {
    c.AddAfterCommitFunc("lost", [&] { ran.push_back("lost"); });
    return NewError("failed");
  }));
  // This transaction succeeds on the same context. Had the failed one left its function behind,
  // "lost" would run now.
  ASSERT_FALSE(store_->DoInTx(*ctx_, [&](model::DBContext&) { return Error(); }));
  EXPECT_TRUE(ran.empty());

  // Nor does one whose commit fails.
  Script("CREATE TABLE parent (id int PRIMARY KEY); CREATE TABLE child (pid int REFERENCES parent DEFERRABLE INITIALLY DEFERRED)");
  // The foreign key is checked only at the commit, so the insert of 42, which has no parent,
  // passes and the function reports success. The failure comes from the commit itself, which is
  // the case under test.
  Error err = store_->DoInTx(*ctx_, [&](model::DBContext& c) -> Error {
    c.AddAfterCommitFunc("never", [&] { ran.push_back("never"); });
    return store_->doWithConn(c, [](const pg::Runner& r) {
      return ErrOf(r.Exec(pg::Statement::Dynamic("INSERT INTO child VALUES (42)")));
    });
  });
  ASSERT_TRUE(err);
  // The commit's error keeps its kind, so callers can still tell a foreign key violation from
  // other failures.
  EXPECT_TRUE(pg::IsForeignKeyViolation(err)) << err.Message();
  EXPECT_TRUE(ran.empty());
}

TEST_F(StoreTest, ASlotHoldingNoTransaction) {
  // The slot is filled, but with a null pointer, which is not the same as an empty slot. DoInTx
  // reports this as an error before calling the function and does not start a transaction of its
  // own.
  ctx_->SetStoreTx(std::shared_ptr<pg::Tx>());
  bool called = false;
  Error err = store_->DoInTx(*ctx_, [&](model::DBContext&) {
    called = true;
    return Error();
  });
  EXPECT_EQ(err.Message(), "transaction context set but is nil");
  EXPECT_FALSE(called);
  // A single operation falls back to the pool.
  EXPECT_FALSE(Put(*store_, *ctx_, "pooled"));
  EXPECT_TRUE(Has(*store_, "pooled"));
}

TEST_F(StoreTest, MissingRowsAreTheStoresNotFoundError) {
  int64_t v = 0;
  // Reading a single value from no rows becomes the store's own error, which callers can compare
  // with ErrEntryNotFound(). Reading a list from no rows, as below, is a success with an empty
  // list.
  Error err = store_->doWithConn(*ctx_, [&](const pg::Runner& r) {
    return r.GetInto(v, pg::Statement::Dynamic("SELECT 1::bigint WHERE false"));
  });
  EXPECT_EQ(err, ErrEntryNotFound());
  EXPECT_EQ(err.Message(), "entry not found in store");
  std::vector<int64_t> list;
  err = store_->doWithConn(*ctx_, [&](const pg::Runner& r) {
    return r.SelectInto(list, pg::Statement::Dynamic("SELECT 1::bigint WHERE false"));
  });
  EXPECT_FALSE(err);
  EXPECT_TRUE(list.empty());
}

// ---- paging and the query builder ---------------------------------------------------------------

TEST_F(StoreTest, PagesCountEverythingAndReadOnePage) {
  // Of the numbers 1 to 90, the 45 odd ones are 1, 3 and so on up to 89. Each odd case below
  // should therefore count 45.
  Script("CREATE TABLE items (id bigint PRIMARY KEY, kind text); "
         "INSERT INTO items SELECT g, CASE WHEN g % 2 = 0 THEN 'even' ELSE 'odd' END FROM generate_series(1, 90) g");
  // The {SELECT_COLUMNS} mark lets one text serve for both the page and the total. The query has
  // no ORDER BY or LIMIT of its own, since pageQuery adds them.
  const std::string query = "SELECT {SELECT_COLUMNS} FROM items WHERE kind = $1";
  struct Case {
    int limit;
    int64_t offset;
    std::string kind;
    size_t rows;
    int64_t total;
  } cases[] = {{20, 0, "odd", 20, 45}, {20, 40, "odd", 5, 45}, {20, 60, "odd", 0, 45}, {20, 0, "none", 0, 0}};
  for (const auto& c : cases) {
    // Mind the order: the constructor takes the offset first, while Case lists the limit first.
    util::ListPageParamsImpl page(c.offset, c.limit);
    // Starts at -1 so that a total that was never written cannot pass for the expected 0 of the
    // last case.
    int64_t total = -1;
    std::vector<std::tuple<int64_t, std::string>> dest;
    Error err = store_->pageQuery(R(), query, "ORDER BY id DESC", page, total, dest, pg::MakeArgs(c.kind));
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(total, c.total) << c.offset;
    EXPECT_EQ(dest.size(), c.rows) << c.offset;
    if (c.rows && c.offset == 0) EXPECT_EQ(std::get<0>(dest[0]), 89);
  }
  // The last argument is the number of parameters the query already uses. With 1, the limit
  // becomes $2 and the offset $3, so their values must follow the query's own arguments.
  EXPECT_EQ(dao::PageSQL("SELECT {SELECT_COLUMNS} FROM t WHERE a = $1", "ORDER BY a", 1),
            "SELECT * FROM t WHERE a = $1 ORDER BY a \nLIMIT $2 \nOFFSET $3");
}

TEST(QueryBuilder, SortKeysGoThroughTheAllowList) {
  dao::QueryBuilder b;
  // Requested sort keys only select entries of this map, and the SQL text comes from the mapped
  // values. A minus sign is part of the key, so each direction needs its own entry.
  b.fieldToColumnSortingMapping = {{"name", "u.\"name\" ASC"},
                                   {"-name", "u.\"name\" DESC"},
                                   {"createTime", "u.\"create_time\" ASC"},
                                   {"-createTime", "u.\"create_time\" DESC"}};
  // With no keys there is no ORDER BY at all, so the result can be appended to a query as it is.
  EXPECT_EQ(*b.GenerateOrderBy({}), "");
  EXPECT_EQ(*b.GenerateOrderBy({"-name", "createTime"}), "\nORDER BY u.\"name\" DESC,u.\"create_time\" ASC");
  // The first key is known and the second is not. The whole call fails; the unknown key is not
  // skipped.
  auto bad = b.GenerateOrderBy({"name", "name; DROP TABLE users"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), util::ErrUnknownField());
}

TEST(QueryBuilder, FilterAnchorsBecomeParametersInOrder) {
  dao::QueryBuilder b;
  // The next free parameter number. It is 2 because $1 already belongs to the 7 placed in
  // parameters below, and the two have to be kept in step.
  b.parameterIndex = 2;
  b.parameters = pg::MakeArgs(int64_t{7});
  b.sqlStr = "SELECT * FROM f WHERE domain_id = $1 {NAME} {FROM} {TO} {NAME}";
  // The flag is true, so both {NAME} marks become the condition with $2, while the value is added
  // once and the index moves to 3. The condition text must be built from parameterIndex before the
  // call moves it on.
  b.replaceFilterAnchor("{NAME}", fmt::format("AND f.name = ${}", b.parameterIndex), std::string("it's"), true);
  // The flag is false, so the mark is replaced by nothing, no value is added and the index stays
  // 3. That leaves the two spaces in the expected text and lets the {TO} condition take $3.
  b.replaceFilterAnchor("{FROM}", fmt::format("AND f.create_time >= ${}", b.parameterIndex), int64_t{1}, false);
  b.replaceFilterAnchor("{TO}", fmt::format("AND f.create_time < ${}", b.parameterIndex), int64_t{2}, true);
  EXPECT_EQ(b.sqlStr, "SELECT * FROM f WHERE domain_id = $1 AND f.name = $2  AND f.create_time < $3 AND f.name = $2");
  EXPECT_EQ(b.parameterIndex, 4);
  ASSERT_EQ(b.parameters.size(), 3u);
  EXPECT_EQ(b.parameters[1].data, "it's");
  EXPECT_EQ(b.parameters[2].data, "2");
}

// ---- arrays, hstore, trees and policies ---------------------------------------------------------

TEST(ArrayValues, AbsentEmptyAndFilledLists) {
  using pgcustomtypes::Int64Array;
  using pgcustomtypes::StringArray;
  // An absent list becomes SQL NULL, while an empty one becomes {}. The two must stay apart in
  // both directions.
  EXPECT_EQ(Int64Array().Value(), std::nullopt);
  EXPECT_EQ(Int64Array(std::vector<int64_t>{}).Value(), "{}");
  EXPECT_EQ(Int64Array({3, -7, 12}).Value(), "{3,-7,12}");
  EXPECT_EQ(StringArray({"x", "y"}).Value(), R"({"x","y"})");
  // Elements are always quoted, so the text NULL is not taken for a null element, and a quote
  // inside an element is escaped with a backslash.
  EXPECT_EQ(StringArray({"NULL", "a\"b"}).Value(), R"({"NULL","a\"b"})");

  Int64Array ints({1, 2});
  ASSERT_FALSE(ints.Scan(std::any(std::string("{}"))));
  ASSERT_TRUE(ints.list);
  EXPECT_TRUE(ints.list->empty()) << "{} into a held list keeps it, emptied";
  ASSERT_FALSE(ints.Scan(std::any()));
  EXPECT_FALSE(ints.list) << "NULL gives an absent list";
  ASSERT_FALSE(ints.Scan(std::any(std::vector<uint8_t>{'{', '1', ',', '2', ',', '3', '}'})));
  EXPECT_EQ(ints.list, (std::vector<int64_t>{1, 2, 3}));
  // The first element parses and the second is null, which an integer list cannot hold. The error
  // names the index, and the list keeps its earlier 1, 2, 3, so a scan must not write to it before
  // every element has parsed.
  EXPECT_EQ(ints.Scan(std::any(std::string("{1,NULL}"))).Message(),
            "pg: parsing array element index 1: strconv.ParseInt: parsing \"\": invalid syntax");
  EXPECT_EQ(ints.list, (std::vector<int64_t>{1, 2, 3})) << "a failed scan leaves the list";
  EXPECT_EQ(ints.Scan(std::any(42)).Message(), "pg: cannot convert int to Int64Array");

  StringArray texts;
  ASSERT_FALSE(texts.Scan(std::any(std::string(R"({a,"b,c","d\"e"})"))));
  EXPECT_EQ(texts.list, (std::vector<std::string>{"a", "b,c", "d\"e"}));
  // Unquoted, NULL is a null element and is refused. Quoted, as in the next scan, it is the
  // four-letter text.
  EXPECT_EQ(texts.Scan(std::any(std::string("{NULL}"))).Message(),
            "pg: parsing array element index 0: cannot convert nil to string");
  ASSERT_FALSE(texts.Scan(std::any(std::string(R"({"NULL"})"))));
  EXPECT_EQ(texts.list, std::vector<std::string>{"NULL"});
}

TEST_F(StoreTest, ArraysAndHstoreBothWays) {
  using pgcustomtypes::Int64Array;
  using pgcustomtypes::StringArray;
  Script("CREATE TABLE lists (id bigserial PRIMARY KEY, ids bigint[], names text[], perms hstore, kinds hstore)");
  const pg::Statement kPut("INSERT INTO lists (ids, names, perms, kinds) VALUES ($1, $2, $3, $4) RETURNING id");
  const pg::Statement kGet("SELECT ids, names, perms, kinds FROM lists WHERE id = $1");
  using Row = std::tuple<Int64Array, StringArray, std::set<std::string>, pg::HstoreMap>;
  // The rows cover filled, empty and absent lists. The first also has the largest 64-bit integer,
  // texts with commas, quotes and a backslash, and an hstore key whose value is null.
  const Row rows[] = {
      {Int64Array({1, -2, INT64_MAX}), StringArray({"a,b", "", "NULL", "it's \"q\" \\"}),
       std::set<std::string>{"viewUsers", "share"}, pg::HstoreMap{{"alertAccess", "full"}, {"mapsAccess", std::nullopt}}},
      {Int64Array(std::vector<int64_t>{}), StringArray(std::vector<std::string>{}), {}, {}},
      {Int64Array(), StringArray(), {}, {}},
  };
  for (const auto& row : rows) {
    auto id = R().Get<int64_t>(kPut, std::get<0>(row), std::get<1>(row), std::get<2>(row), std::get<3>(row));
    ASSERT_TRUE(id) << id.error().Message();
    auto back = R().Get<Row>(kGet, *id);
    ASSERT_TRUE(back) << back.error().Message();
    // Whole rows are compared, so an empty list that came back as absent, or the reverse, would
    // fail here.
    EXPECT_EQ(*back, row);
  }
  // One array parameter answers a membership test.
  auto found = R().Select<int64_t>(pg::Statement("SELECT id FROM lists WHERE id = ANY($1) ORDER BY id"),
                                   Int64Array({1, 3, 99}));
  EXPECT_EQ(*found, (std::vector<int64_t>{1, 3}));
  // In hstore the question mark asks whether a key exists; it is not a placeholder here. Only the
  // first row has the key share.
  auto has = R().Select<int64_t>(pg::Statement("SELECT id FROM lists WHERE perms ? $1"), "share");
  EXPECT_EQ(*has, std::vector<int64_t>{1});
}

TEST_F(StoreTest, SubtreesAndOverlappingPolicies) {
  Script(R"(
    INSERT INTO user_nodes (path, name) VALUES ('1.2', 'group'), ('1.2.3', 'person'), ('1.4', 'other');
    INSERT INTO domain_nodes (path, name) VALUES ('1.5', 'site');)");
  auto below = R().Select<std::string>(
      pg::Statement("SELECT path::text FROM user_nodes WHERE path <@ $1::ltree ORDER BY path"), "1.2");
  // Both ltree operators include the node itself: 1.2 counts as below 1.2, and 1.2.3 as above
  // 1.2.3.
  EXPECT_EQ(*below, (std::vector<std::string>{"1.2", "1.2.3"}));
  auto above = R().Select<std::string>(
      pg::Statement("SELECT path::text FROM user_nodes WHERE path @> $1::ltree ORDER BY path"), "1.2.3");
  EXPECT_EQ(*above, (std::vector<std::string>{"1", "1.2", "1.2.3"}));

  // Each grant joins the same user, domain and role nodes, so the policies differ only in their
  // time range. The paths are copied from the node rows, as the exclusion rule and the move below
  // expect to find them.
  const pg::Statement kGrant(
      "INSERT INTO policies (tree_users_id, tree_domains_id, tree_roles_id, from_time, to_time, user_node_path, "
      "domain_node_path) SELECT u.id, d.id, r.id, $1, $2, u.path, d.path FROM user_nodes u, domain_nodes d, "
      "role_nodes r WHERE u.path = '1.2' AND d.path = '1.5' AND r.path = '1'");
  const auto t0 = *zc::Time::Date(2024, 1, 1);
  using T = json::Time;
  // Covers the first 24 hours from t0. The grant after it starts at exactly t0 + 24h and has no
  // end, because its to_time is null.
  ASSERT_TRUE(R().Exec(kGrant, t0, std::optional<T>(t0 + 24h)));
  // The range is half-open: a grant that begins where the first ends is allowed.
  ASSERT_TRUE(R().Exec(kGrant, t0 + 24h, std::optional<T>()));
  // Hours 48 to 72 fall inside the open-ended second grant, so the database refuses this one
  // through its exclusion constraint.
  auto overlap = R().Exec(kGrant, t0 + 48h, std::optional<T>(t0 + 72h));
  ASSERT_FALSE(overlap);
  EXPECT_TRUE(pg::IsExclusionViolation(overlap.error())) << overlap.error().Message();
  EXPECT_EQ(pg::ConstraintName(overlap.error()), "policies_no_overlap");
  // Moving a subtree carries the policies' path copies along.
  Script("UPDATE user_nodes SET path = '1.4.9' WHERE path = '1.2'");
  // The move is a bare SQL update, so the database itself must keep the copies current. Two
  // policies exist, and DISTINCT gives a single path only if both have moved to 1.4.9.
  auto paths = R().Select<std::string>(pg::Statement::Dynamic("SELECT DISTINCT user_node_path::text FROM policies"));
  EXPECT_EQ(*paths, std::vector<std::string>{"1.4.9"});
}

TEST_F(StoreTest, DomainRowsReadWhole) {
  // Names only a few columns, so the checks below also cover what the table's defaults supply,
  // such as the type and the event limit.
  Script("INSERT INTO domain (create_time, name, mm_size, coordinates, secret) VALUES (now(), 'd', 10, point(1.5, -2), '\\x0102')");
  // SELECT * works only if Domain has a member for each column of the table, so a new column in a
  // migration needs one there too.
  auto d = R().Get<model::Domain>(pg::Statement::Dynamic("SELECT * FROM domain"));
  ASSERT_TRUE(d) << d.error().Message();
  EXPECT_EQ(d->Type, "vms/on-site");
  EXPECT_EQ(d->EventLimit, 10000);
  ASSERT_TRUE(d->Coordinates);
  EXPECT_EQ(d->Coordinates->X, 1.5);
  EXPECT_EQ(d->Coordinates->Y, -2);
  EXPECT_EQ(d->Secret, (std::vector<uint8_t>{1, 2}));
  // The column is json and not jsonb, so PostgreSQL returns the text exactly as it was written and
  // a plain string comparison holds.
  EXPECT_EQ(d->VMSVersion, R"({"product_name":"","version":"","revision":""})");
}

}  // namespace
}  // namespace zc::store
