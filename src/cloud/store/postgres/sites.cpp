// Sites of domains (with soft delete) and the short-lived key-value entries of the site service.
#include <fmt/format.h>

#include "cloud/store/postgres/queries.h"
#include "cloud/store/postgres/shared_statements.h"
#include "cloud/store/postgres/store.h"
#include "common/pg/insert.h"
#include "common/uuid.h"

namespace zc::store {

namespace {

// Only rows with no history_time count, so the name of a removed site is free to use again at
// once.
const pg::Statement kIsSiteExistsByName(
    "SELECT EXISTS (SELECT 1 FROM site WHERE domain_id = $1 AND lower(name) = lower($2) AND history_time IS NULL)");
const pg::Statement kIsOtherSiteExistsByName(
    "SELECT EXISTS (SELECT 1 FROM site WHERE domain_id = $1 AND lower(name) = lower($2) AND id <> $3 AND history_time IS NULL)");
const pg::Statement kIsSiteExistsByDomainID(
    "SELECT EXISTS (SELECT 1 FROM site WHERE domain_id = $1 AND history_time IS NULL)");
// The first list is what the INSERT writes, the second what is read back into the record. id,
// create_time and history_time stand only in the second, so a caller's own values for them are not
// stored.
const pg::Insert<model::Site> kInsertSite("site", {"name", "contacts", "address", "description", "domain_id"},
                                          {"id", "domain_id", "name", "description", "contacts", "address",
                                           "create_time", "history_time"});
const pg::Statement kGetSiteByID("SELECT * FROM site WHERE id = $1 AND history_time IS NULL");
const pg::Statement kListDomainSites("SELECT * FROM site WHERE domain_id = $1 AND history_time IS NULL ORDER BY name");
// GROUP BY gives no row for a domain without live sites: asked for 1, 2 and 3 where only 2 has two
// sites, the answer is the single row (2, 2). A caller must read an absent domain as zero.
const pg::Statement kGetDomainsSitesCount(
    "SELECT domain_id, count(*) AS sites_count FROM site WHERE domain_id = ANY($1) AND history_time IS NULL "
    "GROUP BY domain_id");
// The same list builds the SET text and, in UpdateDomainSiteByModel, the arguments, so both keep
// one order. id must stay first: the WHERE clause of kOverwriteSite takes it as $1.
constexpr std::string_view kSiteColumns[] = {"id",      "domain_id",   "name",        "description",
                                             "contacts", "address", "create_time", "history_time"};
// There is no filter on history_time, which is itself one of the columns set. Writing a record
// whose history_time is empty over a removed site therefore makes that site live again.
const pg::Statement kOverwriteSite("UPDATE site SET " + SetList(kSiteColumns) + " WHERE id = $1");
const pg::Statement kMarkDomainSiteAsDeleted("UPDATE site SET history_time = $2 WHERE id = $1");
const pg::Statement kMarkAllDomainSitesAsDeleted("UPDATE site SET history_time = $2 WHERE domain_id = $1");
// Removes the row itself, live or already marked, where the two statements above only stamp it.
const pg::Statement kDeleteSite("DELETE FROM site WHERE id = $1");
// Deleted domains that still have a live site or a backup, in the order of their ids; a corvial
// domain's deletion cleans nothing up.
const pg::Statement kDeletedDomainsWithSitesOrBackups(
    "SELECT d.id FROM domain d WHERE d.history_time IS NOT NULL AND d.type IS DISTINCT FROM 'vms/corvial' AND ("
    "EXISTS (SELECT 1 FROM site s WHERE s.domain_id = d.id AND s.history_time IS NULL) OR "
    "EXISTS (SELECT 1 FROM domain_backups b WHERE b.domain_id = d.id)) ORDER BY d.id");

// No ON CONFLICT clause: an insert never replaces the value of an entry already stored.
const pg::Statement kInsertTempData("INSERT INTO temp_storage (key, value) VALUES ($1, $2)");
const pg::Statement kGetTempData("SELECT key, value FROM temp_storage WHERE key = $1");
const pg::Statement kDeleteTempData("DELETE FROM temp_storage WHERE key = $1");

}  // namespace

Result<bool> Store::IsSiteExistsByName(model::DBContext& ctx, int64_t domainID, const std::string& name) {
  // EXISTS gives one row in either case, so an unused name comes back as false and not as
  // ErrEntryNotFound().
  return getOne<bool>(ctx, kIsSiteExistsByName, domainID, name);
}

Result<bool> Store::IsOtherSiteExistsByName(model::DBContext& ctx, int64_t domainID, const std::string& name,
                                            int64_t exceptID) {
  return getOne<bool>(ctx, kIsOtherSiteExistsByName, domainID, name, exceptID);
}

Result<bool> Store::IsSiteExistsByDomainID(model::DBContext& ctx, int64_t domainID) {
  return getOne<bool>(ctx, kIsSiteExistsByDomainID, domainID);
}

// The prefix keeps this lock apart from others made from similar text: a domain called "5" locks
// "domainName:5", while the sites of domain 5 lock "domainSiteNames:5". The name is taken as
// given, so "Depot" and "depot" are two locks. Without an open transaction in ctx the lock ends
// with its own statement and protects nothing afterwards.
Error Store::LockDomainName(model::DBContext& ctx, const std::string& name) {
  return exec(ctx, sql::kAdvisoryXactLock, "domainName:" + name);
}

// One lock for all site names of the domain, so names that differ only in letter case also wait
// for each other. Take it inside DoInTx and before IsSiteExistsByName or IsOtherSiteExistsByName;
// a check made before the lock can be out of date by the time the site is written.
Error Store::LockDomainSiteNames(model::DBContext& ctx, int64_t domainID) {
  return exec(ctx, sql::kAdvisoryXactLock, fmt::format("domainSiteNames:{}", domainID));
}

Error Store::InsertDomainSite(model::DBContext& ctx, model::Site& site) {
  return doWithConn(ctx, [&](const pg::Runner& r) { return kInsertSite.One(r, site); });
}

Result<model::Site> Store::GetSiteByID(model::DBContext& ctx, int64_t id) {
  return getOne<model::Site>(ctx, kGetSiteByID, id);
}

Result<std::vector<model::Site>> Store::ListDomainSites(model::DBContext& ctx, int64_t domainID) {
  return selectAll<model::Site>(ctx, kListDomainSites, domainID);
}

Result<std::vector<model::DomainSitesCount>> Store::GetDomainsSitesCount(model::DBContext& ctx,
                                                                        const std::vector<int64_t>& domainIDs) {
  return selectAll<model::DomainSitesCount>(ctx, kGetDomainsSitesCount, pg::In(domainIDs));
}

Error Store::UpdateDomainSiteByModel(model::DBContext& ctx, const model::Site& site) {
  // The arguments are made before a connection is used, so a record that cannot be turned into
  // them fails without reaching the database.
  auto args = pg::RecordArgs(site, kSiteColumns);
  if (!args) return args.error();
  return doWithConn(ctx, [&](const pg::Runner& r) {
    // An UPDATE that matches no row is no error, so an id without a row also ends in success.
    auto rs = r.Query(kOverwriteSite, *args);
    return rs ? Error() : rs.error();
  });
}

Result<std::map<std::string, std::string>> Store::UpdateDomainSiteByParams(
    model::DBContext& ctx, int64_t id, const std::optional<std::string>& name,
    const std::optional<std::string>& address, const std::optional<std::string>& description,
    const std::optional<std::string>& contacts) {
  std::map<std::string, std::string> changes;
  std::vector<std::string_view> columns;
  pg::Args args;
  // Column and argument are appended together, so equal positions belong together: address "" and
  // contacts "x" give columns {address, contacts} and arguments {"", "x"}. The column names come
  // only from the four literals below, while the caller's text travels as arguments.
  auto add = [&](std::string_view column, const std::optional<std::string>& value) {
    if (!value) return;
    changes.emplace(column, *value);
    columns.push_back(column);
    args.push_back(pg::ToArg(*value));
  };
  add("name", name);
  add("address", address);
  add("description", description);
  add("contacts", contacts);
  // An UPDATE needs at least one column to set, so this return has to come before the statement is
  // built.
  if (changes.empty()) return changes;
  auto err = doWithConn(ctx, [&](const pg::Runner& r) { return UpdateByID(r, "site", columns, args, id); });
  if (err) return Fail(err);
  // These are the values asked for, not a comparison with the row: a field set to the text it
  // already had is listed too.
  return changes;
}

Error Store::MarkDomainSiteAsDeleted(model::DBContext& ctx, int64_t id) {
  // The time comes from HostNow() and not from SQL now(), so a clock pinned through SetClocks also
  // decides the deletion time.
  return exec(ctx, kMarkDomainSiteAsDeleted, id, HostNow());
}

Error Store::MarkAllDomainSitesAsDeleted(model::DBContext& ctx, int64_t domainID) {
  return exec(ctx, kMarkAllDomainSitesAsDeleted, domainID, HostNow());
}

Result<std::vector<int64_t>> Store::GetDeletedDomainsWithSitesOrBackups(model::DBContext& ctx) const {
  return selectAll<int64_t>(ctx, kDeletedDomainsWithSitesOrBackups);
}

Error Store::DeleteSite(model::DBContext& ctx, int64_t id) { return exec(ctx, kDeleteSite, id); }

Result<std::string> Store::InsertTempData(model::DBContext& ctx, const std::string& key,
                                          const std::vector<uint8_t>& value) {
  std::string k = key;
  // A caller that passes no key learns the made one only from the return value, and needs it to
  // read or delete the entry. If no UUID can be made, nothing is stored.
  if (k.empty()) {
    auto made = NewUUIDv4();
    if (!made) return Fail(made.error());
    k = std::move(*made);
  }
  if (auto err = exec(ctx, kInsertTempData, k, value); err) return Fail(err);
  return k;
}

Result<model::TempData> Store::GetDataFromTempStorage(model::DBContext& ctx, const std::string& key) {
  // Reading does not use the entry up, and the statement checks no age: the entry can be read
  // until it is deleted.
  return getOne<model::TempData>(ctx, kGetTempData, key);
}

// Deleting a key that is not there succeeds, since exec drops the count of changed rows.
Error Store::DeleteTempData(model::DBContext& ctx, const std::string& key) { return exec(ctx, kDeleteTempData, key); }

}  // namespace zc::store
