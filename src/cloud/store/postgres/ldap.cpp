// LDAP sources, their groups and their identifiers on the domains' VMS. Sources keep their bind
// password encrypted; the old plain column admin_pass is read once at start and then dropped.
#include "cloud/store/postgres/ldap_store.h"
#include "common/pg/insert.h"

namespace zc::store {

namespace {

// Named one by one instead of with *, so that reads of a plain LdapSource leave admin_pass out for
// as long as the table still has it. A new field of the source has to be added here, to the insert
// and, if it may change, to both halves of the update.
constexpr std::string_view kSourceColumns =
    "id, source_name, ldap_server_network_name, port, use_ssl, admin_name, admin_pass_encrypted, search_base_dn, "
    "search_filter, ldap_attr_user_login, ldap_attr_user_name, ldap_attr_dn, sync_schedule, user_node_id, "
    "user_group_id, import_non_group_ldap_users";

const pg::Statement kGetLdapSources("SELECT " + std::string(kSourceColumns) + " FROM ldap_sources ORDER BY id");
const pg::Statement kGetLdapSourceById("SELECT " + std::string(kSourceColumns) + " FROM ldap_sources WHERE id = $1");
const pg::Statement kIsLdapSourceNameExist("SELECT EXISTS (SELECT 1 FROM ldap_sources WHERE source_name = $1)");
// Writes 15 of the 16 columns read above; the sixteenth, id, is given by the database and
// returned.
const pg::Insert<model::LdapSource> kInsertLdapSource(
    "ldap_sources",
    {"source_name", "ldap_server_network_name", "port", "use_ssl", "admin_name", "admin_pass_encrypted",
     "search_base_dn", "search_filter", "ldap_attr_user_login", "ldap_attr_user_name", "ldap_attr_dn",
     "sync_schedule", "user_node_id", "user_group_id", "import_non_group_ldap_users"},
    {"id"});
// Never the source's user node and user group.
const std::vector<std::string_view> kUpdatedSourceColumns{
    "source_name",   "ldap_server_network_name", "port",          "use_ssl",
    "admin_name",    "admin_pass_encrypted",     "search_base_dn", "search_filter",
    "ldap_attr_user_login", "ldap_attr_user_name", "ldap_attr_dn",  "sync_schedule",
    "import_non_group_ldap_users", "id"};
// The placeholders follow the order of kUpdatedSourceColumns, since the arguments are built from
// that list: source_name is its first entry and so $1, import_non_group_ldap_users its thirteenth
// and $13, and id comes last as $14 for the WHERE. Moving or adding a column in one place only
// would write values into the wrong columns or leave the counts unequal.
const pg::Statement kUpdateLdapSource(
    "UPDATE ldap_sources SET source_name = $1, ldap_server_network_name = $2, port = $3, use_ssl = $4, "
    "admin_name = $5, admin_pass_encrypted = $6, search_base_dn = $7, search_filter = $8, "
    "ldap_attr_user_login = $9, ldap_attr_user_name = $10, ldap_attr_dn = $11, sync_schedule = $12, "
    "import_non_group_ldap_users = $13 WHERE id = $14");
const pg::Statement kDeleteLdapSource("DELETE FROM ldap_sources WHERE id = $1");

const pg::Insert<model::LdapGroup> kInsertLdapGroup(
    "ldap_groups", {"source_id", "name", "dn", "guid", "user_node_id", "user_group_id"}, {"id"});
const pg::Statement kGetLdapSourceGroups("SELECT * FROM ldap_groups WHERE source_id = $1 ORDER BY name");
// The source is part of the condition, so an id that belongs to another source's group is left out
// without an error. The rows come in no set order, not in that of the ids.
const pg::Statement kGetLdapSourceGroupsByIds("SELECT * FROM ldap_groups WHERE source_id = $1 AND id = ANY($2)");
// Only the name and the DN follow the directory; the guid, the source and the linked user node and
// group stay as inserted.
const pg::Statement kUpdateLdapGroup("UPDATE ldap_groups SET name = $2, dn = $3 WHERE id = $1");
const pg::Statement kDeleteLdapGroups("DELETE FROM ldap_groups WHERE id = ANY($1)");
// WITH ORDINALITY numbers the names and the sort restores that order, so answer i belongs to name
// i and duplicates stay: {"Sales", "IT", "sales"} gives {"sales", "it", "sales"}.
const pg::Statement kLowerCased("SELECT lower(n) FROM unnest($1::text[]) WITH ORDINALITY AS t(n, i) ORDER BY i");

// Both statements on this table take the source as $1 and the domain as $2, in the order of the
// methods' arguments, although the columns are written domain first.
const pg::Statement kGetLdapSourceVmsUID(
    "SELECT vms_uid FROM ldap_sources_domain_vms_uid WHERE domain_id = $2 AND source_id = $1");
// Insert-or-update on the pair's key in one statement: a row another request is inserting at the
// same moment is waited for and then replaced, where an update followed by an insert would
// collide with it.
const pg::Statement kUpsertLdapSourceVmsUID(
    "INSERT INTO ldap_sources_domain_vms_uid (domain_id, source_id, vms_uid) VALUES ($2, $1, $3) "
    "ON CONFLICT (domain_id, source_id) DO UPDATE SET vms_uid = EXCLUDED.vms_uid");

const pg::Statement kIsDeprecatedAdminPassColumnExist(
    "SELECT EXISTS (SELECT 1 FROM information_schema.columns WHERE table_schema = 'public' "
    "AND table_name = 'ldap_sources' AND column_name = 'admin_pass')");
// Here * is needed: it brings in admin_pass, which kSourceColumns leaves out.
const pg::Statement kGetLdapSourcesWithDeprecated("SELECT * FROM ldap_sources ORDER BY id");
constexpr std::string_view kDropDeprecatedAdminPassColumn = "ALTER TABLE ldap_sources DROP COLUMN IF EXISTS admin_pass";
// Two commands in one text, so it has to run as a script: a prepared statement holds just one.
// Groups go first, as their rows name a source.
constexpr std::string_view kDeleteLdapSourcesAndGroups = "DELETE FROM ldap_groups; DELETE FROM ldap_sources;";

// Decodes the schedule of every source; the first failure fails the whole read.
template <class S>
Error ReadSchedules(std::vector<S>& sources) {
  // Decodes in place, for both the plain sources and those with the old password column. The
  // callers drop the list on failure, so nobody sees one that is decoded only in part.
  for (auto& s : sources) {
    if (auto err = s.ReadSyncCronScheduleFromDBRecord(); err) {
      return Errorf("failed read sync schedule for source ID: {}, with error: {}", s.ID, err);
    }
  }
  return Error();
}

// The checks and conversion before a source is written.
Error PrepareSource(model::LdapSource& s) {
  // Tested before the conversion, so a source without an encrypted password is refused unchanged
  // and never reaches the database.
  if (!s.AdminPassEncrypted) return ErrAdminPassEncryptedMissing();
  if (auto err = s.UpdateScheduleDBRecord(); err) return Errorf("failed convert sync schedule to DB record; error: {}", err);
  return Error();
}

}  // namespace

Result<std::vector<model::LdapSource>> LdapPQStore::GetLdapSources(model::DBContext& ctx) {
  auto sources = selectAll<model::LdapSource>(ctx, kGetLdapSources);
  if (!sources) return sources;
  if (auto err = ReadSchedules(*sources); err) return Fail(err);
  return sources;
}

Result<model::LdapSource> LdapPQStore::GetLdapSourceById(model::DBContext& ctx, int64_t id) {
  auto source = getOne<model::LdapSource>(ctx, kGetLdapSourceById, id);
  if (!source) return source;
  if (auto err = source->ReadSyncCronScheduleFromDBRecord(); err) {
    return Fail(Errorf("failed read sync schedule for source ID: {}, with error: {}", source->ID, err));
  }
  return source;
}

Result<bool> LdapPQStore::IsLdapSourceNameExist(model::DBContext& ctx, const std::string& name) {
  return getOne<bool>(ctx, kIsLdapSourceNameExist, name);
}

Error LdapPQStore::InsertLdapSource(model::DBContext& ctx, model::LdapSource& source) {
  if (auto err = PrepareSource(source); err) return err;
  return doWithConn(ctx, [&](const pg::Runner& r) { return kInsertLdapSource.One(r, source); });
}

Error LdapPQStore::UpdateLdapSource(model::DBContext& ctx, model::LdapSource& source) {
  // Has to run before the arguments are collected: it renews the record form of the schedule,
  // which is what sync_schedule is written from. Collected earlier, the arguments would carry the
  // old schedule.
  if (auto err = PrepareSource(source); err) return err;
  auto args = pg::RecordArgs(source, kUpdatedSourceColumns);
  if (!args) return args.error();
  return doWithConn(ctx, [&](const pg::Runner& r) {
    auto rs = r.Query(kUpdateLdapSource, *args);
    return rs ? Error() : rs.error();
  });
}

Error LdapPQStore::DeleteLdapSource(model::DBContext& ctx, int64_t id) {
  auto n = execCount(ctx, kDeleteLdapSource, id);
  if (!n) return n.error();
  // The row count tells a missing source from a deleted one, so deleting the same id a second time
  // answers with the not-found error.
  return *n == 0 ? ErrLdapSourceNotFound() : Error();
}

Error LdapPQStore::InsertLdapGroup(model::DBContext& ctx, model::LdapGroup& group) {
  return doWithConn(ctx, [&](const pg::Runner& r) { return kInsertLdapGroup.One(r, group); });
}

Result<std::vector<model::LdapGroup>> LdapPQStore::GetLdapSourceGroups(model::DBContext& ctx, int64_t sourceID) {
  auto groups = selectAll<model::LdapGroup>(ctx, kGetLdapSourceGroups, sourceID);
  if (!groups) return Fail(Errorf("failed get source ldap groups from DB with error: {}", groups.error()));
  return groups;
}

Result<std::vector<model::LdapGroup>> LdapPQStore::GetLdapSourceGroupsByIds(model::DBContext& ctx, int64_t sourceID,
                                                                            const std::vector<int64_t>& ids) {
  // The ids travel as one array parameter, so the statement's text is the same for any number of
  // them. An empty list matches no row and gives an empty answer.
  auto groups = selectAll<model::LdapGroup>(ctx, kGetLdapSourceGroupsByIds, sourceID, pg::In(ids));
  if (!groups) return Fail(Errorf("failed get source ldap groups by ids from DB with error: {}", groups.error()));
  return groups;
}

Result<std::vector<std::string>> LdapPQStore::LowerCased(model::DBContext& ctx, const std::vector<std::string>& names) {
  // Nothing to convert, so the database isn't asked.
  if (names.empty()) return std::vector<std::string>{};
  return selectAll<std::string>(ctx, kLowerCased, pg::In(names));
}

Error LdapPQStore::UpdateLdapGroup(model::DBContext& ctx, const model::LdapGroup& group) {
  auto err = exec(ctx, kUpdateLdapGroup, group.ID, group.Name, group.DN);
  return err ? Errorf("failed update ldap group with error: {}", err) : Error();
}

Error LdapPQStore::DeleteLdapGroups(model::DBContext& ctx, const std::vector<int64_t>& ids) {
  // No ids is a success without a statement. Otherwise the ids alone decide what goes, whichever
  // source the groups belong to, and an id without a row is not reported.
  if (ids.empty()) return Error();
  auto err = exec(ctx, kDeleteLdapGroups, pg::In(ids));
  return err ? Errorf("failed delete ldap groups from DB with error: {}", err) : Error();
}

Result<std::string> LdapPQStore::GetLdapSourceVmsUID(model::DBContext& ctx, int64_t sourceID, int64_t domainID) {
  return getOne<std::string>(ctx, kGetLdapSourceVmsUID, sourceID, domainID);
}

Error LdapPQStore::UpsertLdapSourceVmsUID(model::DBContext& ctx, int64_t sourceID, int64_t domainID,
                                          const std::string& vmsUID) {
  return exec(ctx, kUpsertLdapSourceVmsUID, sourceID, domainID, vmsUID);
}

// True until DropDeprecatedAdminPassColumn has run, which makes it the test for whether old
// passwords may still have to be read.
Result<bool> LdapPQStore::IsDeprecatedAdminPassColumnExist(model::DBContext& ctx) {
  return getOne<bool>(ctx, kIsDeprecatedAdminPassColumnExist);
}

// Has to come before the column is dropped, as the plain passwords are gone with it. The schedules
// are decoded as in GetLdapSources, so one that can't be decoded fails this read too.
Result<std::vector<model::LdapSourceWithDeprecated>> LdapPQStore::GetLdapSourcesWithDeprecated(model::DBContext& ctx) {
  auto sources = selectAll<model::LdapSourceWithDeprecated>(ctx, kGetLdapSourcesWithDeprecated);
  if (!sources) return sources;
  if (auto err = ReadSchedules(*sources); err) return Fail(err);
  return sources;
}

Error LdapPQStore::DropDeprecatedAdminPassColumn(model::DBContext& ctx) {
  // IF EXISTS in the script makes a repeated call succeed when the column is already gone.
  return doWithConn(ctx, [&](const pg::Runner& r) { return r.ExecScript(kDropDeprecatedAdminPassColumn); });
}

// Has no condition: it empties both tables, for all sources at once.
Error LdapPQStore::DeleteLdapSourcesAndGroupsFroTest(model::DBContext& ctx) {
  return doWithConn(ctx, [&](const pg::Runner& r) { return r.ExecScript(kDeleteLdapSourcesAndGroups); });
}

}  // namespace zc::store
