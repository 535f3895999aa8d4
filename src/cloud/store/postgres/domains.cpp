// Domains: single reads, lists by id, counters, the name suggestion, writes and soft delete, and
// the reads of domain-device binds by device.
#include <string_view>

#include "cloud/store/postgres/queries.h"
#include "cloud/store/postgres/store.h"
#include "common/pg/insert.h"

namespace zc::store {

namespace {

const pg::Statement kGetActiveDomainByID("SELECT * FROM domain WHERE id = $1 AND history_time IS NULL");
// FOR UPDATE keeps the row locked until the transaction ends, so a caller that reads the domain
// and then changes it must do both in one transaction. Outside one, the lock is gone as soon as
// the statement finishes.
const pg::Statement kGetActiveDomainByIDForUpdate(
    "SELECT * FROM domain WHERE id = $1 AND history_time IS NULL FOR UPDATE");
// There is no test of history_time here, so a soft-deleted domain is found as well as a live one.
const pg::Statement kGetAnyDomainByID("SELECT * FROM domain WHERE id = $1");
// A service domain gives no row here, just as a deleted or unknown id does, and the caller cannot
// tell these cases apart.
const pg::Statement kGetActiveBasicDataByID(
    "SELECT id, name FROM domain WHERE id = $1 AND history_time IS NULL AND is_service = false");
// Goes from the export row to its file record and from there to the domain. No row comes back
// while the file is not ready, or once the file record or the domain is soft-deleted.
const pg::Statement kFindDomainByUploadedFileID(R"(
SELECT d.* FROM mm_export_file e
JOIN file_info f ON f.id = e.file_info_id
JOIN domain d ON d.id = f.domain_id
WHERE e.id = $1 AND f.history_time IS NULL AND f.ready AND d.history_time IS NULL)");
const pg::Statement kFindDomainByFileInfoID(R"(
SELECT d.* FROM file_info f
JOIN domain d ON d.id = f.domain_id
WHERE f.id = $1 AND f.history_time IS NULL AND f.ready AND d.history_time IS NULL)");
const pg::Statement kGetDomainDailyMmLimit("SELECT mm_size FROM domain WHERE id = $1 AND history_time IS NULL");
// Deleted domains are included, so the key can still be read after DropDomain.
const pg::Statement kGetDomainPrivateKey("SELECT private_key FROM domain WHERE id = $1");
const pg::Statement kGetActiveClusterName("SELECT cluster_name FROM domain WHERE id = $1 AND history_time IS NULL");
const pg::Statement kGetClusterName("SELECT cluster_name FROM domain WHERE id = $1");
// The rows come in no set order, unknown or deleted ids are simply absent, and an id given twice
// yields one row. Callers must therefore match results by id and not by position.
const pg::Statement kGetDomainsByIDs("SELECT * FROM domain WHERE id = ANY($1) AND history_time IS NULL");
const pg::Statement kGetActiveDomainsByCreateUserIDs(
    "SELECT * FROM domain WHERE create_user_id = ANY($1) AND history_time IS NULL");
const pg::Statement kGetDomainsTypesByIDs(
    "SELECT id, type FROM domain WHERE id = ANY($1) AND history_time IS NULL");
const pg::Statement kGetDomainsByName("SELECT * FROM domain WHERE name = $1 AND history_time IS NULL");
const pg::Statement kFindServiceDomains("SELECT * FROM domain WHERE is_service AND history_time IS NULL");
// Both counts come from one scan and so from one snapshot: a domain deleted at the same moment is
// counted on exactly one side. Live domains are the first column and deleted ones the second, the
// order CountDomains relies on.
const pg::Statement kCountDomains(
    "SELECT count(*) FILTER (WHERE history_time IS NULL), count(*) FILTER (WHERE history_time IS NOT NULL) "
    "FROM domain");
// The name counts as taken only if this user has a direct policy on a live domain that bears it.
// Another user's domain of the same name does not matter.
const pg::Statement kIsDomainExistsByName(R"(
SELECT EXISTS (
  SELECT 1 FROM domain d JOIN direct_policies dp ON dp.domain_id = d.id
  WHERE d.name = $1 AND d.history_time IS NULL AND dp.user_id = $2))");
// Candidates contain the name, and what is left after every occurrence of it is removed is empty
// or an underscore with digits; or they are the name cut to make room for an underscore and
// digits, as a name too long to take its suffix is stored (at most $4 bytes, the cut on a
// character's boundary and as long as the room allows). Each gives 0 for the name itself, the
// digits of its suffix for a cut one, else the first underscore-and-digits run of its name (a run
// beyond 32 bits fails the statement); a policy of the user's own node on the domain's own node
// must be in force at $3.
const pg::Statement kGetSimilarNamesByUser(R"(
SELECT max(CASE WHEN d.name = $1::text THEN 0
                WHEN cut.run IS NOT NULL THEN cut.run::int
                ELSE substring(d.name FROM '_([0-9]+)')::int END)
FROM domain d
JOIN domain_nodes dn ON dn.domain_id = d.id
LEFT JOIN LATERAL (
  SELECT m[2] AS run FROM regexp_match(d.name, '^(.*)_([0-9]+)$') AS m
  WHERE octet_length(d.name) <= $4 AND m[1] <> $1::text AND starts_with($1::text, m[1])
    AND octet_length(m[1]) + octet_length(substr($1::text, length(m[1]) + 1, 1)) + 1 + length(m[2]) > $4
) cut ON true
WHERE d.history_time IS NULL
  AND ((strpos(d.name, $1::text) > 0
        AND (replace(d.name, $1::text, '') = '' OR replace(d.name, $1::text, '') ~ '^_[0-9]+$'))
       OR cut.run IS NOT NULL)
  AND EXISTS (
    SELECT 1 FROM user_nodes un
    JOIN policies p ON p.user_node_path <@ un.path
    WHERE un.user_id = $2 AND p.domain_node_path <@ dn.path
      AND p.from_time <= $3 AND (p.to_time IS NULL OR p.to_time > $3)))");

// Held to the end of the transaction by the lookup of a user's similar names, so that of two
// domains of one user named alike at once the second looks after the first is stored and takes
// the next suffix.
const pg::Statement kLockSimilarNames("SELECT pg_advisory_xact_lock(hashtextextended($1, 0))::text");

// The secret is not among these columns: CreateDomain writes it with a second statement that needs
// the id listed last here.
const pg::Insert<model::Domain> kInsertDomain(
    "domain",
    {"create_user_id", "description", "create_time", "name", "mm_size", "event_limit", "backups_max_count",
     "email_limit_per_day", "type", "node_name", "private_key", "run_data_loader", "run_proxy", "public_key",
     "is_visible", "is_service", "archive_path", "region", "cluster_name", "archive_password_encrypted"},
    {"id"});
const pg::Statement kSetDomainSecret("UPDATE domain SET secret = $1 WHERE id = $2");
// With a null $3 the coalesce keeps the history_user_id already in the row: if it holds 7 and no
// user is given, it stays 7, while a given user 9 replaces it.
const pg::Statement kDropDomain(
    "UPDATE domain SET history_time = $2, history_user_id = coalesce($3, history_user_id) WHERE id = $1");
// Clears the deletion time but leaves history_user_id as it was. A domain that is already live
// matches no row, so it is not rewritten.
const pg::Statement kUnMarkDomainAsDeleted(
    "UPDATE domain SET history_time = NULL WHERE id = $1 AND history_time IS NOT NULL");
const pg::Statement kUpdateDomainVmsUID("UPDATE domain SET vms_uid = $2 WHERE id = $1");
// Set once: of two requests that each found the domain without a password and made one, the
// second keeps the first's, which containers may already encrypt their archives with.
const pg::Statement kSetDomainArchivePassword(
    "UPDATE domain SET archive_password_encrypted = $2 WHERE id = $1 AND history_time IS NULL "
    "AND archive_password_encrypted IS NULL");
const pg::Statement kRemoveDomainCoordinates("UPDATE domain SET coordinates = NULL WHERE id = $1");

const pg::Statement kGetDeviceBindByDeviceID("SELECT * FROM domain_device_bind WHERE device_tunnels_id = $1 LIMIT 1");
const pg::Statement kGetDeviceBindByContainerDeviceID(
    "SELECT * FROM domain_device_bind WHERE container_device_id = $1 LIMIT 1");
// This is a real DELETE: unlike domains, which are marked through history_time, the binds leave no
// trace in the table.
const pg::Statement kDeleteDomainAllDeviceBinds("DELETE FROM domain_device_bind WHERE domain_id = $1");

// The column list of GetActiveByIDCustomResp.
std::string convertGetDomainFieldsParamsToSQL(const model::GetDomainFields& f) {
  // The flags are tried in order and the first one set wins; they do not add up. With BackupDepth
  // and VMSUID both set the result is "d.id,d.backups_max_count", and vms_uid is not read. The id
  // is part of every list, so the record can be identified whatever was asked for.
  if (f.All) return "d.*";
  if (f.BackupDepth) return "d.id,d.backups_max_count";
  if (f.VMSUID) return "d.id,d.vms_uid";
  return "d.id";
}

// One declared statement per column list that convertGetDomainFieldsParamsToSQL gives.
pg::Statement CustomRespSQL(std::string_view columns) {
  // The table is aliased as d because the column lists are written with that prefix; a list
  // without it would still run, but one with another alias would fail.
  return pg::Statement("SELECT " + std::string(columns) + " FROM domain d WHERE d.id = $1 AND d.history_time IS NULL");
}
const pg::Statement kCustomRespAll = CustomRespSQL("d.*");
const pg::Statement kCustomRespBackupDepth = CustomRespSQL("d.id,d.backups_max_count");
const pg::Statement kCustomRespVMSUID = CustomRespSQL("d.id,d.vms_uid");
const pg::Statement kCustomRespID = CustomRespSQL("d.id");

// The comparison is on the exact text, spaces included. A new column list therefore has to be
// added in three places: in convertGetDomainFieldsParamsToSQL, as a statement above, and as a case
// here.
const pg::Statement& CustomRespStatement(std::string_view columns) {
  if (columns == "d.*") return kCustomRespAll;
  if (columns == "d.id,d.backups_max_count") return kCustomRespBackupDepth;
  if (columns == "d.id,d.vms_uid") return kCustomRespVMSUID;
  // A list that matches none of the cases also ends here, and the caller then gets a record with
  // just the id read, without an error.
  return kCustomRespID;
}

const Error& ErrIncompleteKeys() {
  // Allocated once and never destroyed, so the reference stays valid even while other static
  // objects are being torn down at exit.
  static const Error& err = *new Error(NewError("for keys params must set public and private"));
  return err;
}

}  // namespace

Result<model::Domain> Store::GetActiveByID(model::DBContext& ctx, int64_t id) {
  return getOne<model::Domain>(ctx, kGetActiveDomainByID, id);
}

Result<model::Domain> Store::GetActiveByIDForUpdate(model::DBContext& ctx, int64_t id) {
  return getOne<model::Domain>(ctx, kGetActiveDomainByIDForUpdate, id);
}

Result<model::Domain> Store::GetAnyByID(model::DBContext& ctx, int64_t id) {
  return getOne<model::Domain>(ctx, kGetAnyDomainByID, id);
}

Result<model::BasicDomainData> Store::GetActiveBasicDataByID(model::DBContext& ctx, int64_t id) {
  return getOne<model::BasicDomainData>(ctx, kGetActiveBasicDataByID, id);
}

Result<model::Domain> Store::GetActiveByIDCustomResp(model::DBContext& ctx, int64_t id,
                                                     const model::GetDomainFields& fields) {
  // Fields outside the chosen columns are not read from the database, so the record must not be
  // used as a complete domain or written back as one.
  return getOne<model::Domain>(ctx, CustomRespStatement(convertGetDomainFieldsParamsToSQL(fields)), id);
}

Result<model::Domain> Store::FindDomainByUploadedFileID(model::DBContext& ctx, int64_t exportFileID) {
  return getOne<model::Domain>(ctx, kFindDomainByUploadedFileID, exportFileID);
}

Result<model::Domain> Store::FindDomainByFileInfoID(model::DBContext& ctx, int64_t fileInfoID) {
  return getOne<model::Domain>(ctx, kFindDomainByFileInfoID, fileInfoID);
}

Result<int64_t> Store::GetDomainDailyMmLimit(model::DBContext& ctx, int64_t id) {
  return getOne<int64_t>(ctx, kGetDomainDailyMmLimit, id);
}

Result<std::string> Store::GetDomainPrivateKey(model::DBContext& ctx, int64_t id) {
  return getOne<std::string>(ctx, kGetDomainPrivateKey, id);
}

Result<std::string> Store::GetActiveClusterNameByID(model::DBContext& ctx, int64_t id) {
  // The column may be NULL, hence the optional inside the result. NULL becomes an empty string,
  // while a missing or deleted domain remains an error.
  auto name = getOne<std::optional<std::string>>(ctx, kGetActiveClusterName, id);
  if (!name) return Fail(name.error());
  return name->value_or("");
}

Result<std::string> Store::GetClusterNameByID(model::DBContext& ctx, int64_t id) {
  // Same handling of NULL as in GetActiveClusterNameByID, but a soft-deleted domain gives its
  // cluster name too.
  auto name = getOne<std::optional<std::string>>(ctx, kGetClusterName, id);
  if (!name) return Fail(name.error());
  return name->value_or("");
}

Result<std::vector<model::Domain>> Store::GetDomainsByIDs(model::DBContext& ctx, const std::vector<int64_t>& ids) {
  // No ids can match no rows, so the trip to the database is saved.
  if (ids.empty()) return std::vector<model::Domain>{};
  return selectAll<model::Domain>(ctx, kGetDomainsByIDs, pg::In(ids));
}

Result<std::vector<model::Domain>> Store::GetActiveDomainsByCreateUserIDs(model::DBContext& ctx,
                                                                          const std::vector<int64_t>& userIDs) {
  if (userIDs.empty()) return std::vector<model::Domain>{};
  return selectAll<model::Domain>(ctx, kGetActiveDomainsByCreateUserIDs, pg::In(userIDs));
}

Result<std::map<int64_t, std::string>> Store::GetDomainsTypesByIDs(model::DBContext& ctx,
                                                                   const std::vector<int64_t>& ids) {
  std::map<int64_t, std::string> out;
  if (ids.empty()) return out;
  auto rows = selectAll<std::tuple<int64_t, std::string>>(ctx, kGetDomainsTypesByIDs, pg::In(ids));
  if (!rows) return Fail(rows.error());
  // Unknown and deleted ids get no entry in the map. Look them up with find, since operator[]
  // would add an empty type for them.
  for (auto& [id, type] : *rows) out[id] = std::move(type);
  return out;
}

Result<std::vector<model::Domain>> Store::GetByName(model::DBContext& ctx, const std::string& name) {
  return selectAll<model::Domain>(ctx, kGetDomainsByName, name);
}

Result<std::vector<model::Domain>> Store::FindServiceDomains(model::DBContext& ctx) {
  return selectAll<model::Domain>(ctx, kFindServiceDomains);
}

// Separates three outcomes: an empty optional when there is no service domain, the domain when
// there is exactly one, and an error when there are several, because nothing here could decide
// between them.
Result<std::optional<model::Domain>> Store::FindServiceDomainWithCheck(model::DBContext& ctx) {
  auto found = FindServiceDomains(ctx);
  if (!found) return Fail(found.error());
  if (found->size() > 1) return Fail(NewError("multiple service domains created"));
  if (found->empty()) return std::optional<model::Domain>();
  // The vector is local and holds one element at this point, so the domain can be moved out of it.
  return std::optional<model::Domain>(std::move(found->front()));
}

Result<std::pair<int64_t, int64_t>> Store::CountDomains(model::DBContext& ctx) {
  auto counts = getOne<std::tuple<int64_t, int64_t>>(ctx, kCountDomains);
  if (!counts) return Fail(counts.error());
  return std::pair{std::get<0>(*counts), std::get<1>(*counts)};
}

Result<bool> Store::IsDomainExistsByName(model::DBContext& ctx, const std::string& name, int64_t userID) {
  return getOne<bool>(ctx, kIsDomainExistsByName, name, userID);
}

Result<std::optional<int64_t>> Store::GetSimilarNamesByUser(model::DBContext& ctx, const std::string& name,
                                                            const model::User* user) {
  // Without a user there are no policies to look through. The empty answer is the same one a user
  // with no similar names gets, and neither the lock nor the lookup is run.
  if (user == nullptr) return std::optional<int64_t>{};
  // Taken in a statement of its own: the lookup's snapshot must begin after the lock is held.
  if (auto err = exec(ctx, kLockSimilarNames, "similar domain names of user " + std::to_string(user->ID))) {
    // Going on without the lock would let two requests see the same highest suffix, so a failure
    // to take it ends the call.
    return Fail(err);
  }
  // The most bytes a domain's name takes: a longer one is cut to make room for its suffix.
  constexpr int64_t kNameBytes = 100;
  // For "Office", with "Office", "Office_2" and "Office_5" stored, the values are 0, 2 and 5 and
  // the answer is 5. With none stored, max gives NULL and the optional is empty. For a name of 100
  // letters "a", the stored 98 letters plus "_1" count as cut: 98 + 1 + 1 + 1 = 101 exceeds 100,
  // so one more letter would not have fitted, and the value is 1. The lock is held just to the end
  // of the transaction, so the new domain must be stored in the same one.
  return getOne<std::optional<int64_t>>(ctx, kGetSimilarNamesByUser, name, user->ID, HostNow(), kNameBytes);
}

Error Store::CreateDomain(model::DBContext& ctx, model::Domain& d) {
  // The insert and the secret's update share one transaction, so a domain is not left stored
  // without its secret when the second statement fails.
  return DoInTx(ctx, [&](model::DBContext& tx) {
    return doWithConn(tx, [&](const pg::Runner& r) -> Error {
      // Must come before the update below, which finds its row by d.ID, the id that the insert
      // brings back.
      if (auto err = kInsertDomain.One(r, d); err) return err;
      if (d.Secret.empty()) return {};
      auto set = r.Exec(kSetDomainSecret, d.Secret, d.ID);
      return set ? Error() : set.error();
    });
  });
}

Error Store::UpdateDomain(model::DBContext& ctx, int64_t id, const model::DomainUpdateParams& p) {
  // The new values travel in a domain record, so that each column is written in its own form
  // (and the private key only in its encrypted form).
  model::Domain values;
  // Each value set below needs its column name pushed here as well. RecordArgs picks the fields by
  // these names, so a value without its name is silently left out of the update.
  std::vector<std::string_view> columns;
  // An empty string means "leave as it is", here and for the region and the VMS id, so this method
  // cannot clear these columns.
  if (!p.NewName.empty()) {
    values.Name = p.NewName;
    columns.push_back("name");
  }
  if (!p.Region.empty()) {
    values.Region = p.Region;
    columns.push_back("region");
  }
  if (!p.VmsDomainUID.empty()) {
    values.VmsUID = p.VmsDomainUID;
    columns.push_back("vms_uid");
  }
  // Zero likewise means "no change" for the size, the creating user and the backup count. A limit
  // of 0 cannot be stored through this method.
  if (p.MmSize != 0) {
    values.MmSize = p.MmSize;
    columns.push_back("mm_size");
  }
  if (p.CreateUserID != 0) {
    values.UserID = p.CreateUserID;
    columns.push_back("create_user_id");
  }
  if (p.BackupsMaxCount != 0) {
    values.BackupsMaxCount = p.BackupsMaxCount;
    columns.push_back("backups_max_count");
  }
  // Presence is tested, not the value, so an explicit false is written and does turn the flag off.
  if (p.DataLoaderState) {
    values.RunDataLoader = *p.DataLoaderState;
    columns.push_back("run_data_loader");
  }
  // A point needs both halves. If just one of them is given, the stored coordinates stay as they
  // are and no error is raised.
  if (p.Lat && p.Lng) {
    values.Coordinates = std::make_shared<model::Point>(model::Point{*p.Lat, *p.Lng});
    columns.push_back("coordinates");
  }
  if (p.VmsVersion) {
    values.VMSVersion = p.VmsVersion->ToJSON();
    columns.push_back("vms_version");
  }
  if (p.Keys) {
    // Half a key pair would leave a public key that does not match the private one. The statement
    // runs at the very end, so this return also drops the other changes of the call, such as a new
    // name.
    if (p.Keys->Public.empty() || p.Keys->Private.empty()) return ErrIncompleteKeys();
    values.PrivateKey = p.Keys->Private;
    values.PublicKey = p.Keys->Public;
    columns.push_back("private_key");
    columns.push_back("public_key");
  }
  // Nothing to change counts as success, and no query is made, so this does not show that the
  // domain exists.
  if (columns.empty()) return {};
  auto args = pg::RecordArgs(values, columns);
  if (!args) return args.error();
  // All chosen columns go into one UPDATE, so they change together or not at all.
  return doWithConn(ctx, [&](const pg::Runner& r) { return UpdateByID(r, "domain", columns, *args, id); });
}

Error Store::DropDomain(model::DBContext& ctx, const model::User* user, const model::Domain& d) {
  // Stays empty when no user is behind the deletion; it is then sent as NULL, and the coalesce in
  // the statement keeps the former value.
  std::optional<int64_t> userID;
  if (user != nullptr) userID = user->ID;
  return exec(ctx, kDropDomain, d.ID, ProcessNow(), userID);
}

Error Store::UnMarkDomainAsDeleted(model::DBContext& ctx, int64_t id) { return exec(ctx, kUnMarkDomainAsDeleted, id); }

Error Store::UpdateDomainVmsUID(model::DBContext& ctx, int64_t id, const std::string& uid) {
  return exec(ctx, kUpdateDomainVmsUID, id, uid);
}

// The returned Error does not say whose password is stored. A caller that goes on to encrypt must
// read the domain again and use the one found there.
Error Store::SetDomainArchivePasswordEncrypted(model::DBContext& ctx, int64_t id, const std::string& encrypted) {
  return exec(ctx, kSetDomainArchivePassword, id, encrypted);
}

Error Store::RemoveDomainCoordinates(model::DBContext& ctx, int64_t id) {
  return exec(ctx, kRemoveDomainCoordinates, id);
}

Result<model::DomainDeviceBind> Store::GetDeviceBindByDeviceID(model::DBContext& ctx, int64_t deviceTunnelID) {
  return getOne<model::DomainDeviceBind>(ctx, kGetDeviceBindByDeviceID, deviceTunnelID);
}

Result<model::DomainDeviceBind> Store::GetDeviceBindByContainerDeviceID(model::DBContext& ctx,
                                                                       int64_t containerDeviceID) {
  return getOne<model::DomainDeviceBind>(ctx, kGetDeviceBindByContainerDeviceID, containerDeviceID);
}

Error Store::DeleteDomainAllDeviceBinds(model::DBContext& ctx, int64_t domainID) {
  return exec(ctx, kDeleteDomainAllDeviceBinds, domainID);
}

}  // namespace zc::store
