// Plate lists (lpr_list), their numbers (lpr_number) and their bindings to the domain tree
// (lpr_list_domain_node_bind).
#include <unordered_set>

#include <fmt/format.h>

#include "cloud/dao/dao.h"
#include "cloud/store/postgres/list_bindings.h"
#include "cloud/store/postgres/queries.h"
#include "cloud/store/postgres/store.h"
#include "common/pg/errors.h"
#include "common/pg/insert.h"

namespace zc::store {

namespace {

// A name that another request gave one of the owner's live lists since the look for it: the
// index that keeps the names apart refused it.
Error nameTakenAs(Error err) {
  // Both conditions are needed: a unique violation of some other index is returned as it came, not
  // reported as a taken name.
  if (pg::IsUniqueViolation(err) && pg::ConstraintName(err) == "lpr_list_name_unique_index") {
    return ErrLPRListAlreadyExists();
  }
  return err;
}

using Ids = std::vector<int64_t>;

// The second column list is read back into the record, so the caller's list carries its generated
// id after the insert.
const pg::Insert<model::LPRList> kInsertList("lpr_list", {"name", "description", "score", "owner_id", "change_time"},
                                             {"id"});
// Only live lists count, so a name is free again once the list that held it has been marked
// deleted.
const pg::Statement kListNameExists(
    "SELECT EXISTS (SELECT 1 FROM lpr_list ll WHERE ll.name = $1 AND ll.owner_id = $2 AND ll.history_time IS NULL)");
// The id condition lets a list keep its own name when it is saved again. The placeholders run
// owner, list, name, which is not the order of the parameters of the method that uses them.
const pg::Statement kOtherListNameExists(
    "SELECT EXISTS (SELECT 1 FROM lpr_list ll WHERE ll.name = $3 AND ll.owner_id = $1 AND ll.id != $2 "
    "AND ll.history_time IS NULL)");
const pg::Statement kUpdateList(
    "UPDATE lpr_list SET name = $2, description = $3, score = $4, owner_id = $5, change_time = $6 WHERE id = $1");
// Deletion here is a stamp in history_time and the row stays, which is what lets kRemovedLists
// report the list to a later window.
const pg::Statement kMarkListDeleted("UPDATE lpr_list SET history_time = $2 WHERE id = $1");
const pg::Statement kMarkUserListsDeleted("UPDATE lpr_list SET history_time = $2 WHERE owner_id = $1 RETURNING *");
// Deleted users who still own a live plate list or face list, in the order of their ids.
const pg::Statement kDeletedOwnersOfLiveLists(
    "SELECT u.id FROM users u WHERE u.history_time IS NOT NULL AND ("
    "EXISTS (SELECT 1 FROM lpr_list l WHERE l.owner_id = u.id AND l.history_time IS NULL) OR "
    "EXISTS (SELECT 1 FROM face_list f WHERE f.owner_id = u.id AND f.history_time IS NULL)) ORDER BY u.id");
const pg::Statement kActiveList("SELECT * FROM lpr_list WHERE id = $1 AND history_time IS NULL");
// The row lock lasts until the transaction ends, so this is useful only inside one: run by itself,
// the statement gives the lock up as soon as it finishes.
const pg::Statement kLockActiveList("SELECT * FROM lpr_list WHERE id = $1 AND history_time IS NULL FOR UPDATE");
// Writes the row as it is: a deletion of the list in a transaction of its own then runs wholly
// before or wholly after the one that wrote it (at repeatable read, the later of the two that
// overlap fails as a lost race and runs again; at read committed it waits, then reads the row as
// the other committed it).
const pg::Statement kTouchActiveList(
    "UPDATE lpr_list SET change_time = change_time WHERE id = $1 AND history_time IS NULL RETURNING *");
// Has no condition on history_time, unlike kActiveList, so lists already marked deleted are
// returned as well.
const pg::Statement kListsByIDs("SELECT * FROM lpr_list WHERE id = ANY($1)");
const pg::Statement kListByNumber(
    "SELECT ll.* FROM lpr_list ll JOIN lpr_number ln ON ln.lpr_list_id = ll.id "
    "WHERE ln.id = $1 AND ln.history_time IS NULL AND ll.history_time IS NULL LIMIT 1");
// DISTINCT is needed because the join gives a row per number: numbers 5 and 6 of one list would
// otherwise return that list twice.
const pg::Statement kListsByNumbers(
    "SELECT DISTINCT ll.* FROM lpr_list ll JOIN lpr_number ln ON ln.lpr_list_id = ll.id "
    "WHERE ln.id = ANY($1) AND ln.history_time IS NULL AND ll.history_time IS NULL");
const pg::Statement kListVmsIDsOfUser("SELECT vms_id FROM lpr_list WHERE owner_id = $1 AND history_time IS NULL");

// A page of live lists with the count of their live numbers; {LIST_FILTER} narrows it. Names are
// unique per owner only: lists that share one keep the order of their ids, or each page is cut
// from an order of its own and a walk through the pages repeats some lists and never shows others.
// The page is cut first and only its lists' numbers are counted (through the index by list), so a
// page costs its own numbers, not those of every list the filter lets through.
constexpr std::string_view kListPage =
    "SELECT page.*, (SELECT COUNT(*) FROM lpr_number WHERE lpr_number.lpr_list_id = page.id "
    "AND lpr_number.history_time IS NULL) AS list_size FROM ("
    "SELECT lpr_list.* FROM lpr_list WHERE lpr_list.history_time IS NULL{LIST_FILTER} "
    "ORDER BY lpr_list.name ASC, lpr_list.id ASC LIMIT $1 OFFSET $2) page "
    "ORDER BY page.name ASC, page.id ASC";
// The filter becomes part of the SQL text, so it must be fixed text and carry its values as
// placeholders. These start at $3, since the page itself uses $1 for the limit and $2 for the
// offset.
pg::Statement ListPage(std::string_view filter) {
  return pg::Statement(dao::ReplaceAll(kListPage, "{LIST_FILTER}", filter));
}
const pg::Statement kAllListsPage(ListPage(""));
const pg::Statement kOwnerListsPage(ListPage(" AND lpr_list.owner_id = $3"));
const pg::Statement kOwnerOrIDsListsPage(ListPage(" AND (lpr_list.owner_id = $3 OR lpr_list.id = ANY($4))"));
const pg::Statement kListSize("SELECT count(*) FROM lpr_number WHERE lpr_list_id = $1 AND history_time IS NULL");
const pg::Statement kListsChangeTime("UPDATE lpr_list SET change_time = $2 WHERE id = ANY($1)");

const pg::Statement kNumberByID("SELECT * FROM lpr_number WHERE id = $1 AND history_time IS NULL");
const pg::Statement kNumbersByIDs("SELECT * FROM lpr_number WHERE id = ANY($1) AND history_time IS NULL");
const pg::Statement kNumbersOfList("SELECT * FROM lpr_number WHERE lpr_list_id = $1 AND history_time IS NULL");
const pg::Statement kNumbersWithImageOfList(
    "SELECT * FROM lpr_number WHERE lpr_list_id = $1 AND history_time IS NULL AND file_info_id IS NOT NULL");
// Pages by id instead of by offset: a page that ends at id 42 is followed by one asked for with
// 42. Numbers added or deleted between two pages therefore do not shift the rest of the walk.
const pg::Statement kNumbersOfListAfter(
    "SELECT * FROM lpr_number WHERE lpr_list_id = $1 AND history_time IS NULL AND id > $2 ORDER BY id LIMIT $3");
const pg::Statement kNumbersInfo(
    "SELECT vms_id, comment FROM lpr_number WHERE vms_id = ANY($1) AND history_time IS NULL");
// Only the column is put in upper case, the parameters are compared as they come. The texts must
// therefore arrive in upper case: AB12 finds a stored ab12, but a parameter ab12 finds nothing.
const pg::Statement kNumbersByTexts(
    "SELECT ln.* FROM lpr_number ln WHERE UPPER(ln.number) = ANY($1) AND ln.lpr_list_id = $2 "
    "AND ln.history_time IS NULL");
// Compares the text exactly, case included, unlike kNumbersByTexts.
const pg::Statement kNumberByText(
    "SELECT * FROM lpr_number WHERE number = $1 AND lpr_list_id = $2 AND history_time IS NULL");
// A number without an expiry has a NULL expires_at, for which the comparison is not true, so it is
// not picked. One that expires exactly at $1 is.
const pg::Statement kExpiredNumbers(
    "SELECT ln.id FROM lpr_number ln WHERE ln.history_time IS NULL AND ln.expires_at <= $1");
const pg::Statement kUpdateNumber(
    "UPDATE lpr_number SET number = $2, comment = $3, expires_at = $4, change_time = $5 WHERE id = $1");
// Only a number without an image takes one: of two images sent at once, the first set stays.
const pg::Statement kSetNumberFile("UPDATE lpr_number SET file_info_id = $2 WHERE id = $1 AND file_info_id IS NULL");
const pg::Statement kResetNumberFile("UPDATE lpr_number SET file_info_id = NULL WHERE id = $1");
const pg::Statement kMarkNumbersDeleted("UPDATE lpr_number SET history_time = $2 WHERE id = ANY($1)");
// The condition on history_time keeps the first removal time of numbers deleted earlier; stamping
// them again would report them as removed in a second window.
const pg::Statement kMarkListNumbersDeleted(
    "UPDATE lpr_number SET history_time = $2 WHERE history_time IS NULL AND lpr_list_id = ANY($1)");
// The numbers it marks are read back where they were written, so that an image set on one by a
// change committed just before (which the statement waited for) is among them.
const pg::Statement kMarkListNumbersDeletedReturningImaged(
    "WITH gone AS (UPDATE lpr_number SET history_time = $2 WHERE history_time IS NULL AND lpr_list_id = $1 "
    "RETURNING *) SELECT * FROM gone WHERE file_info_id IS NOT NULL");
// Moves the numbers of whole lists into the next change window. Numbers already deleted are
// stamped too, but kChangedNumbers leaves them out.
const pg::Statement kNumbersChangeTime("UPDATE lpr_number SET change_time = $2 WHERE lpr_list_id = ANY($1)");

const ListBindings<model::LPRListDomainNodeBind> kBindings("lpr_list_domain_node_bind", "lpr_list_id");

// Windows: since < t <= till.
const pg::Statement kChangedLists(
    "SELECT ll.* FROM lpr_list ll WHERE ll.id = ANY($1) AND ll.history_time IS NULL "
    "AND ll.change_time > $2 AND ll.change_time <= $3");
// Needs no separate test for deleted lists: a live one has a NULL history_time, and a comparison
// with NULL does not let the row through.
const pg::Statement kRemovedLists(
    "SELECT ll.* FROM lpr_list ll WHERE ll.id = ANY($1) AND ll.history_time > $2 AND ll.history_time <= $3");
// The join drops numbers whose list is deleted, so a change made shortly before the list went away
// is not reported as a change.
const pg::Statement kChangedNumbers(
    "SELECT ln.* FROM lpr_number ln JOIN lpr_list ll ON ll.id = ln.lpr_list_id "
    "WHERE ll.id = ANY($1) AND ll.history_time IS NULL AND ln.history_time IS NULL "
    "AND ln.change_time > $2 AND ln.change_time <= $3");
// Does not look at the list, unlike kChangedNumbers, so numbers that were deleted together with
// their list are still reported as removed.
const pg::Statement kRemovedNumbers(
    "SELECT ln.* FROM lpr_number ln WHERE ln.lpr_list_id = ANY($1) "
    "AND ln.history_time > $2 AND ln.history_time <= $3");
// The same windows a page at a time: the rows after the id $4, at most $5, in the order of ids.
const pg::Statement kChangedNumbersPage(
    "SELECT ln.* FROM lpr_number ln JOIN lpr_list ll ON ll.id = ln.lpr_list_id "
    "WHERE ll.id = ANY($1) AND ll.history_time IS NULL AND ln.history_time IS NULL "
    "AND ln.change_time > $2 AND ln.change_time <= $3 AND ln.id > $4 ORDER BY ln.id LIMIT $5");
// The window's removals are found first, by list and removal time, and then put in the order of
// ids: for a prepared statement the planner cannot tell how few a window holds, and walked every
// number of the installation in the order of ids instead.
const pg::Statement kRemovedNumbersPage(
    "WITH w AS MATERIALIZED (SELECT ln.* FROM lpr_number ln WHERE ln.lpr_list_id = ANY($1) "
    "AND ln.history_time > $2 AND ln.history_time <= $3 AND ln.id > $4) SELECT * FROM w ORDER BY id LIMIT $5");

// Of several lists that reach the domain with an image of the plate, the most recently changed
// number answers.
const pg::Statement kReferenceImage(
    "SELECT f.key FROM domain_nodes dn_target "
    "JOIN domain_nodes dn_root ON dn_target.path <@ dn_root.path AND dn_root.history_time IS NULL "
    "JOIN lpr_list_domain_node_bind ldb ON ldb.domain_node_id = dn_root.id AND ldb.history_time IS NULL "
    "JOIN lpr_number ln ON ln.lpr_list_id = ldb.lpr_list_id AND ln.history_time IS NULL AND ln.number = $2 "
    "AND ln.file_info_id IS NOT NULL "
    "JOIN file_info f ON f.id = ln.file_info_id AND f.history_time IS NULL "
    "WHERE dn_target.domain_id = $1 ORDER BY ln.change_time DESC, ln.id DESC LIMIT 1");

// ---- inserts and upserts of numbers ------------------------------------------------------------

constexpr size_t kUpsertColumns = 7;
// Rows per upsert statement: a whole batch of the file import, 7000 parameters.
constexpr size_t kUpsertBatch = 1000;
// A statement with more parameters than the limit would be refused at run time; this stops the
// build instead when a column is added or the batch grows. kUpsertColumns must agree with the
// column list and placeholders in UpsertSQL and with the values appended in RunUpsert.
static_assert(kUpsertBatch * kUpsertColumns <= pg::kMaxParams);

// The kinds differ for a number that is already live in the list: kKeepExpiry leaves its stored
// expires_at alone, kWithReturn overwrites it and also returns the rows. A new number gets the
// given expiry with either kind.
enum class Upsert { kKeepExpiry, kWithReturn };

std::string UpsertSQL(size_t rows, Upsert kind) {
  std::string sql =
      "INSERT INTO lpr_number (number, lpr_list_id, lpr_list_vms_id, comment, change_time, create_time, expires_at) "
      "VALUES ";
  // An estimate that saves regrowing the string; a tuple with four-digit placeholders is about
  // this long, and a wrong guess would not change the result.
  sql.reserve(sql.size() + rows * 48 + 256);
  for (size_t i = 0; i < rows; ++i) {
    // Placeholders are numbered across the whole statement: row 0 takes $1 to $7, row 1 takes $8
    // to $14, row 2 starts at $15. RunUpsert appends the values in the same order, row after row.
    const size_t p = i * kUpsertColumns;
    fmt::format_to(std::back_inserter(sql), "{}(${}, ${}, ${}, ${}, ${}, ${}, ${})", i ? "," : "", p + 1, p + 2, p + 3,
                   p + 4, p + 5, p + 6, p + 7);
  }
  // The WHERE belongs to the conflict target and selects the partial unique index over live rows.
  // A deleted number with the same text therefore does not conflict, and a new row is inserted
  // beside it. create_time is not in the SET list, so an updated number keeps its original one.
  sql +=
      " ON CONFLICT (number, lpr_list_id) WHERE (history_time IS NULL) DO UPDATE SET "
      "change_time = excluded.change_time, comment = excluded.comment";
  // DO UPDATE has no condition, so inserted and updated rows alike are returned. For an updated
  // row create_time is the stored one, not the one sent. The list's ids are not among the returned
  // columns.
  if (kind == Upsert::kWithReturn) sql += ", expires_at = excluded.expires_at RETURNING id, number, comment, create_time, expires_at";
  return sql;
}

// The text for a full batch has a thousand tuples, so it is built once for each kind, on first
// use, and shared from then on. Initialisation of function statics is thread-safe, so concurrent
// first calls are fine.
const pg::Statement& FullUpsert(Upsert kind) {
  static const pg::Statement keep(UpsertSQL(kUpsertBatch, Upsert::kKeepExpiry));
  static const pg::Statement with(UpsertSQL(kUpsertBatch, Upsert::kWithReturn));
  return kind == Upsert::kKeepExpiry ? keep : with;
}

// The batch with only the first record of each (text, list) pair, in order.
std::vector<const model::LPRNumber*> Reduce(const std::vector<model::LPRNumber>& numbers) {
  // The key views the text of the record instead of copying it, so the batch must stay unchanged
  // while the set is in use. The returned pointers refer to the same batch and bind the callers in
  // the same way.
  struct Key {
    std::string_view number;
    int64_t list;
    bool operator==(const Key&) const = default;
  };
  struct Hash {
    size_t operator()(const Key& k) const {
      // std::hash of an integer may be the integer itself; the multiplication spreads small list
      // ids over the high bits before they are mixed with the hash of the text.
      return std::hash<std::string_view>()(k.number) ^ (std::hash<int64_t>()(k.list) * 0x9e3779b97f4a7c15ull);
    }
  };
  // PostgreSQL refuses an ON CONFLICT DO UPDATE that would touch one row twice, so a repeated pair
  // within a statement would fail all of it. Texts are compared exactly: a1 and A1 remain two
  // records.
  std::unordered_set<Key, Hash> seen;
  seen.reserve(numbers.size());
  std::vector<const model::LPRNumber*> out;
  out.reserve(numbers.size());
  for (const auto& n : numbers) {
    // insert reports true only for a pair not seen before. Of (A1, list 5), (A1, list 6), (A1,
    // list 5) the first two are kept and the third is dropped, even if its comment or expiry
    // differs.
    if (seen.insert(Key{n.Number, n.LPRListID}).second) out.push_back(&n);
  }
  return out;
}

// Runs the upsert over the reduced batch in statements of at most kUpsertBatch rows; with
// `returned`, reads back the rows written.
Error RunUpsert(const pg::Runner& r, const std::vector<const model::LPRNumber*>& rows, Upsert kind,
                std::vector<model::LPRNumber>* returned) {
  // An empty batch is an error here, because VALUES without a tuple is not valid SQL.
  // UpsertPlateNumbersWithUpdate passes this error on, while the variant that returns rows answers
  // before it gets here.
  if (rows.empty()) {
    // Allocated once and deliberately not freed, so the reference stays valid even while other
    // statics are being destroyed at exit.
    static const Error& kEmpty = *new Error(NewError("no plate numbers to upsert"));
    return kEmpty;
  }
  pg::Args args;
  for (size_t start = 0; start < rows.size(); start += kUpsertBatch) {
    // With 2500 rows the statements carry 1000, 1000 and 500 rows.
    const size_t n = std::min(kUpsertBatch, rows.size() - start);
    // Placeholders start again at $1 in each statement, so the values of the previous one must go;
    // the vector itself is reused.
    args.clear();
    args.reserve(n * kUpsertColumns);
    for (size_t i = start; i < start + n; ++i) {
      const auto& num = *rows[i];
      // The order must follow the column list in UpsertSQL. The values are bound by position, so
      // two swapped texts would be stored in each other's column without an error.
      pg::AppendArgs(args, num.Number, num.LPRListID, num.LPRListVmsID, num.Comment, num.ChangeTime, num.CreateTime,
                     num.ExpiresAt);
    }
    // Only the last, shorter statement needs SQL of its own size; a batch of exactly 1000 or 2000
    // rows does not build any beyond the shared text.
    auto rs = n == kUpsertBatch ? r.Query(FullUpsert(kind), args)
                                : r.Query(pg::Statement::Dynamic(UpsertSQL(n, kind)), args);
    // Statements before the failing one have already run, so only a transaction around the call
    // takes their rows back.
    if (!rs) return rs.error();
    if (returned != nullptr) {
      if (auto err = pg::ScanAll(*rs, *returned); err) return err;
    }
  }
  return Error();
}

}  // namespace

// Builds the ORDER BY clause for a query that names lpr_number as ln. The requested names are not
// copied into the SQL, they only choose among fixed texts, because a column or a direction cannot
// be sent as a parameter.
std::string getNumbersByLPRListSort(const std::optional<std::string>& /*dataType*/,
                                    const std::optional<std::string>& rowName,
                                    const std::optional<std::string>& order) {
  // The order when no column is asked for, and also when the name is not one of those below: an
  // unknown name is not an error.
  std::string_view column = "ORDER BY ln.id";
  if (rowName) {
    if (*rowName == "number") column = "ORDER BY ln.number";
    else if (*rowName == "comment") column = "ORDER BY ln.comment";
    else if (*rowName == "expires_at") column = "ORDER BY ln.expires_at";
    else if (*rowName == "create_time") column = "ORDER BY ln.create_time";
  }
  // Only the exact lower-case desc turns the order round; DESC, another word or no value at all
  // gives ascending.
  const std::string_view dir = order && *order == "desc" ? "DESC" : "ASC";
  // Rows that tie on the column keep the order of their ids: without it each page is cut from an
  // order of its own, and a walk through the pages repeats some numbers and never shows others.
  if (column == "ORDER BY ln.id") return fmt::format("{} {}", column, dir);
  // The id follows the direction of the column: comment with desc gives ORDER BY ln.comment DESC,
  // ln.id DESC, the exact reverse of the ascending order.
  return fmt::format("{} {}, ln.id {}", column, dir, dir);
}

// ---- lists -------------------------------------------------------------------------------------

Error Store::InsertLPRList(model::DBContext& ctx, model::LPRList& list) const {
  // The list is not const because the insert writes the new id into it.
  return nameTakenAs(doWithConn(ctx, [&](const pg::Runner& r) { return kInsertList.One(r, list); }));
}

// The answer holds only for the moment of the query. Another request can take the name before the
// insert, which then fails on the index and is reported through nameTakenAs.
Result<bool> Store::IsLPRListExistByNameAndOwner(model::DBContext& ctx, const std::string& name, int64_t ownerID) const {
  return getOne<bool>(ctx, kListNameExists, name, ownerID);
}

Result<bool> Store::CheckIfLPRListWithNameExistForOwner(model::DBContext& ctx, int64_t listID, int64_t ownerID,
                                                              const std::string& name) const {
  return getOne<bool>(ctx, kOtherListNameExists, ownerID, listID, name);
}

Error Store::UpdateLPRList(model::DBContext& ctx, const model::LPRList& l) const {
  // A rename or a change of owner can run into the name index just as an insert can, so the same
  // translation applies.
  return nameTakenAs(exec(ctx, kUpdateList, l.ID, l.Name, l.Description, l.Score, l.OwnerID, l.ChangeTime));
}

Error Store::MarkLPRListAsDeleted(model::DBContext& ctx, const model::LPRList& list) const {
  return exec(ctx, kMarkListDeleted, list.ID, ProcessNow());
}

Result<std::vector<model::LPRList>> Store::MarkUserLPRListsAsDeleted(model::DBContext& ctx, int64_t ownerID) const {
  return selectAll<model::LPRList>(ctx, kMarkUserListsDeleted, ownerID, ProcessNow());
}

Result<std::vector<int64_t>> Store::GetDeletedOwnersOfLiveLists(model::DBContext& ctx) const {
  return selectAll<int64_t>(ctx, kDeletedOwnersOfLiveLists);
}

Result<model::LPRList> Store::GetActiveLPRListByID(model::DBContext& ctx, int64_t id) const {
  return getOne<model::LPRList>(ctx, kActiveList, id);
}

// Call it within the transaction that goes on to change the list: others that want to update,
// delete or lock the row then wait until that transaction ends. Plain reads are not held up.
Result<model::LPRList> Store::LockActiveLPRList(model::DBContext& ctx, int64_t id) const {
  return getOne<model::LPRList>(ctx, kLockActiveList, id);
}

// Unlike LockActiveLPRList this writes a new version of the row, though with the same values.
// change_time stays as it was, so the list does not turn up in a change window because of it.
Result<model::LPRList> Store::TouchActiveLPRList(model::DBContext& ctx, int64_t id) const {
  return getOne<model::LPRList>(ctx, kTouchActiveList, id);
}

// Returns deleted lists too, so a caller that wants live ones has to look at the history time. Ids
// that match no row are left out, and the order of the result is not that of the ids.
Result<std::vector<model::LPRList>> Store::GetLPRListsByLPRListIDs(model::DBContext& ctx, const Ids& ids) const {
  if (ids.empty()) return std::vector<model::LPRList>{};
  return selectAll<model::LPRList>(ctx, kListsByIDs, pg::In(ids));
}

Result<model::LPRList> Store::GetLPRListByNumberID(model::DBContext& ctx, int64_t numberID) const {
  return getOne<model::LPRList>(ctx, kListByNumber, numberID);
}

Result<std::vector<model::LPRList>> Store::GetLPRListsByNumberIDs(model::DBContext& ctx, const Ids& numberIDs) const {
  return selectAll<model::LPRList>(ctx, kListsByNumbers, pg::In(numberIDs));
}

Result<std::vector<std::string>> Store::GetLPRListsVMSIDsByUser(model::DBContext& ctx, int64_t userID) const {
  return selectAll<std::string>(ctx, kListVmsIDsOfUser, userID);
}

Result<std::vector<model::LPRList>> Store::GetAllLPRLists(model::DBContext& ctx, uint64_t limit, uint64_t offset) const {
  return selectAll<model::LPRList>(ctx, kAllListsPage, limit, offset);
}

Result<std::vector<model::LPRList>> Store::GetLPRListsByOwnerOrIDs(model::DBContext& ctx, int64_t ownerID, const Ids& ids,
                                                                         uint64_t limit, uint64_t offset) const {
  // The owner's page has three placeholders and the other has four, so the ids go along only when
  // there are some. With none, the result is the same as an empty ANY would give.
  if (ids.empty()) return selectAll<model::LPRList>(ctx, kOwnerListsPage, limit, offset, ownerID);
  return selectAll<model::LPRList>(ctx, kOwnerOrIDsListsPage, limit, offset, ownerID, pg::In(ids));
}

Result<int64_t> Store::GetLPRListSize(model::DBContext& ctx, int64_t listID) const {
  return getOne<int64_t>(ctx, kListSize, listID);
}

// Counts what GetNumbersByLPRListWithPagination pages through under the same filter, so the two
// conditions must be changed together or the total will not fit the pages. The stored number is
// compared in upper case and the comment in lower case, so the filter must bring its texts in
// those cases; a match in either one is enough.
Result<int64_t> Store::CountLPRNumbersMatching(model::DBContext& ctx, int64_t listID,
                                               const model::LPRFilter& filter) const {
  static const pg::Statement kCount(
      "SELECT count(*) FROM lpr_number ln WHERE ln.lpr_list_id = $1 AND ln.history_time IS NULL "
      "AND (UPPER(ln.number) LIKE '%' || $2::text || '%' ESCAPE '\\' "
      "OR LOWER(ln.comment) LIKE '%' || $3::text || '%' ESCAPE '\\')");
  // Escaping makes a search for A_1 find that very text and not also AB1, where the underscore
  // would stand for one arbitrary character.
  return getOne<int64_t>(ctx, kCount, listID, EscapeLike(filter.Number), EscapeLike(filter.Comment));
}

Error Store::UpdateLPRListsChangeTime(model::DBContext& ctx, const Ids& ids, Time t) const {
  return exec(ctx, kListsChangeTime, pg::In(ids), t);
}

// ---- numbers -----------------------------------------------------------------------------------

Result<model::LPRNumber> Store::GetLPRNumberByID(model::DBContext& ctx, int64_t id) const {
  return getOne<model::LPRNumber>(ctx, kNumberByID, id);
}

Result<std::vector<model::LPRNumber>> Store::GetLPRNumberByIDs(model::DBContext& ctx, const Ids& ids) const {
  return selectAll<model::LPRNumber>(ctx, kNumbersByIDs, pg::In(ids));
}

Result<std::vector<model::LPRNumber>> Store::GetNumbersByLPRList(model::DBContext& ctx, int64_t listID) const {
  return selectAll<model::LPRNumber>(ctx, kNumbersOfList, listID);
}

Result<std::vector<model::LPRNumber>> Store::GetNumbersWithImageByLPRList(model::DBContext& ctx, int64_t listID) const {
  return selectAll<model::LPRNumber>(ctx, kNumbersWithImageOfList, listID);
}

// afterID is the id of the last number of the previous page. The walk is over when a page comes
// back with fewer than limit rows.
Result<std::vector<model::LPRNumber>> Store::GetNumbersByLPRListAfter(model::DBContext& ctx, int64_t listID,
                                                                     int64_t afterID, int64_t limit) const {
  return selectAll<model::LPRNumber>(ctx, kNumbersOfListAfter, listID, afterID, limit);
}

// The text of the query depends on the filter and the sort, so it is put together for each call.
// All values, the search texts among them, still travel as parameters.
Result<std::vector<model::LPRNumber>> Store::GetNumbersByLPRListWithPagination(
    model::DBContext& ctx, int64_t listID, int64_t limit, int64_t offset, const std::optional<model::LPRFilter>& filter,
    const std::optional<std::string>& sortDataType, const std::optional<std::string>& sortRowName,
    const std::optional<std::string>& sortOrder) const {
  // The search texts are substrings in which %, _ and \ match themselves.
  std::string sql = fmt::format(
      "SELECT ln.* FROM lpr_number ln WHERE ln.lpr_list_id = $1 AND ln.history_time IS NULL {} {} LIMIT $2 OFFSET $3",
      filter ? "AND (UPPER(ln.number) LIKE '%' || $4::text || '%' ESCAPE '\\' "
               "OR LOWER(ln.comment) LIKE '%' || $5::text || '%' ESCAPE '\\')"
             : "",
      getNumbersByLPRListSort(sortDataType, sortRowName, sortOrder));
  std::vector<model::LPRNumber> out;
  auto err = doWithConn(ctx, [&](const pg::Runner& r) {
    const auto st = pg::Statement::Dynamic(sql);
    // $4 and $5 exist only in the text with a filter, and PostgreSQL refuses a statement whose
    // number of values differs from its placeholders. The branch must therefore test the same
    // condition that chose the text.
    if (!filter) return r.SelectInto(out, st, listID, limit, offset);
    return r.SelectInto(out, st, listID, limit, offset, EscapeLike(filter->Number), EscapeLike(filter->Comment));
  });
  if (err) return Fail(err);
  return out;
}

Result<std::vector<model::NumberInfo>> Store::GetLPRNumbersInfoByVMSID(
    model::DBContext& ctx, const std::vector<std::string>& vmsIDs) const {
  if (vmsIDs.empty()) return std::vector<model::NumberInfo>{};
  return selectAll<model::NumberInfo>(ctx, kNumbersInfo, pg::In(vmsIDs));
}

Result<std::vector<model::LPRNumber>> Store::GetLPRNumbersByNumbersAndListID(
    model::DBContext& ctx, const std::vector<std::string>& numbers, int64_t listID) const {
  // The texts must already be in upper case, as kNumbersByTexts changes only the stored side.
  // Several rows can answer one text when the list holds it in different cases.
  return selectAll<model::LPRNumber>(ctx, kNumbersByTexts, pg::In(numbers), listID);
}

Result<model::LPRNumber> Store::GetLPRNumberByNumberAndListID(model::DBContext& ctx, const std::string& number,
                                                                    int64_t listID) const {
  return getOne<model::LPRNumber>(ctx, kNumberByText, number, listID);
}

Result<Ids> Store::GetExpiredNumberIDs(model::DBContext& ctx) const {
  // The limit is this process's clock, not the database's, as for the deletion stamps in this
  // file.
  return selectAll<int64_t>(ctx, kExpiredNumbers, ProcessNow());
}

// Does not store an expiry: expires_at is not among the inserted columns, so a value set in the
// records is not written. The returned records hold just the id, number and comment, with the
// other fields left at their defaults.
Result<std::vector<model::LPRNumber>> Store::InsertPlateNumbers(
    model::DBContext& ctx, const std::vector<model::LPRNumber>& numbers) const {
  static const pg::Insert<model::LPRNumber> kInsert(
      "lpr_number", {"number", "lpr_list_id", "lpr_list_vms_id", "comment", "change_time", "create_time"},
      {"id", "number", "comment"}, pg::kMaxParams);
  // The insert writes the generated ids into the records it is given, and the input is const, so
  // it works on a copy. That also allows the texts to be moved out of the copy afterwards.
  std::vector<model::LPRNumber> rows = numbers;
  auto err = doWithConn(ctx, [&](const pg::Runner& r) { return kInsert.Many(r, rows); });
  if (err) return Fail(err);
  std::vector<model::LPRNumber> out(rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    out[i].ID = rows[i].ID;
    out[i].Number = std::move(rows[i].Number);
    out[i].Comment = std::move(rows[i].Comment);
  }
  return out;
}

// Numbers already live in their list get the new comment and change time but keep their expiry. Of
// records that repeat a text within one list, the first counts.
Error Store::UpsertPlateNumbersWithUpdate(model::DBContext& ctx, const std::vector<model::LPRNumber>& numbers) const {
  const auto rows = Reduce(numbers);
  // The rows are pointers into the caller's batch, which outlives this call, so no record is
  // copied for the upsert.
  return doWithConn(ctx,
                            [&](const pg::Runner& r) { return RunUpsert(r, rows, Upsert::kKeepExpiry, nullptr); });
}

Result<std::optional<std::vector<model::LPRNumber>>> Store::UpsertPlateNumbersWithUpdateWithReturn(
    model::DBContext& ctx, const std::vector<model::LPRNumber>& numbers) const {
  const auto rows = Reduce(numbers);
  // No value means there was nothing to write, which keeps an empty batch apart from a failure.
  if (rows.empty()) return std::optional<std::vector<model::LPRNumber>>();
  std::vector<model::LPRNumber> out;
  // One row comes back for each reduced record. That can be fewer than were passed in, so the
  // result must be matched by number and not by position in the input.
  out.reserve(rows.size());
  auto err =
      doWithConn(ctx, [&](const pg::Runner& r) { return RunUpsert(r, rows, Upsert::kWithReturn, &out); });
  if (err) return Fail(err);
  return std::optional<std::vector<model::LPRNumber>>(std::move(out));
}

Error Store::UpdateLPRNumber(model::DBContext& ctx, const model::LPRNumber& n) const {
  // The change time is taken now, whatever the record holds, so that the edit falls into the next
  // change window. The image is not touched; it has its own two methods below.
  return exec(ctx, kUpdateNumber, n.ID, n.Number, n.Comment, n.ExpiresAt, ProcessNow());
}

Result<bool> Store::UpdateLPRNumberFileInfoId(model::DBContext& ctx, int64_t numberID, int64_t fileInfoID) const {
  auto n = execCount(ctx, kSetNumberFile, numberID, fileInfoID);
  if (!n) return Fail(n.error());
  // False means that no row was changed: the number already has an image, or there is no number
  // with this id. The new file is then not attached to anything by this call.
  return *n > 0;
}

// Clears only the reference, the row in file_info stays. Afterwards UpdateLPRNumberFileInfoId can
// set an image on this number again.
Error Store::ResetLPRNumberFileInfoId(model::DBContext& ctx, int64_t numberID) const {
  return exec(ctx, kResetNumberFile, numberID);
}

Error Store::MarkLPRNumbersAsDeleted(model::DBContext& ctx, const Ids& ids) const {
  return exec(ctx, kMarkNumbersDeleted, pg::In(ids), ProcessNow());
}

Error Store::MarkLPRListNumberAsDeletedByListIDs(model::DBContext& ctx, const Ids& listIDs) const {
  if (listIDs.empty()) return Error();
  return exec(ctx, kMarkListNumbersDeleted, pg::In(listIDs), ProcessNow());
}

// All live numbers of the list are marked, but only those with an image are returned. An empty
// result therefore does not mean that nothing was deleted.
Result<std::vector<model::LPRNumber>> Store::MarkLPRListNumbersAsDeletedReturningImaged(model::DBContext& ctx,
                                                                                        int64_t listID) const {
  return selectAll<model::LPRNumber>(ctx, kMarkListNumbersDeletedReturningImaged, listID, ProcessNow());
}

Error Store::UpdateLPRListsNumbersChangeTime(model::DBContext& ctx, const Ids& listIDs, Time t) const {
  return exec(ctx, kNumbersChangeTime, pg::In(listIDs), t);
}

// ---- bindings ----------------------------------------------------------------------------------

Error Store::BulkBindLPRListToDomainNodes(model::DBContext& ctx,
                                                const std::vector<model::LPRListDomainNodeBind>& binds) const {
  if (binds.empty()) return Error();
  // The insert takes its rows as mutable, so it is given a copy and the caller's bindings stay as
  // they were.
  std::vector<model::LPRListDomainNodeBind> rows = binds;
  return doWithConn(ctx, [&](const pg::Runner& r) { return kBindings.insert.Many(r, rows); });
}

Result<std::vector<model::LPRListDomainNodeBind>> Store::GetBindingsByLPRListIDs(model::DBContext& ctx,
                                                                                       const Ids& listIDs) const {
  // Nothing can match an empty list of ids, so the methods here that return early on one save a
  // round trip without changing the answer.
  if (listIDs.empty()) return std::vector<model::LPRListDomainNodeBind>{};
  return selectAll<model::LPRListDomainNodeBind>(ctx, kBindings.of_lists, pg::In(listIDs));
}

Result<Ids> Store::GetBindedLPRListIDsByLPRListIDs(model::DBContext& ctx, const Ids& listIDs) const {
  if (listIDs.empty()) return Ids{};
  return selectAll<int64_t>(ctx, kBindings.bound_list_ids, pg::In(listIDs));
}

Result<bool> Store::IsLPRListBindedToDomainNode(model::DBContext& ctx, int64_t listID, int64_t nodeID) const {
  return getOne<bool>(ctx, kBindings.is_bound, listID, nodeID);
}

Result<Ids> Store::GetLPRListIDsDirectlyBindedToDomainNode(model::DBContext& ctx, int64_t nodeID) const {
  return selectAll<int64_t>(ctx, kBindings.directly_bound, nodeID);
}

Result<Ids> Store::GetLPRListIDsBindedToDomainNodes(model::DBContext& ctx, const Ids& nodeIDs) const {
  if (nodeIDs.empty()) return Ids{};
  return selectAll<int64_t>(ctx, kBindings.reaching, pg::In(nodeIDs));
}

Result<Ids> Store::GetLPRListIDsBindedToDomainNodesAt(model::DBContext& ctx, const Ids& nodeIDs, Time at) const {
  if (nodeIDs.empty()) return Ids{};
  return selectAll<int64_t>(ctx, kBindings.reaching_at, pg::In(nodeIDs), at);
}

Result<Ids> Store::GetLPRListIDsUnBindedFromDomainNodesSince(model::DBContext& ctx, const Ids& nodeIDs, Time since,
                                                                   Time till) const {
  if (nodeIDs.empty()) return Ids{};
  return selectAll<int64_t>(ctx, kBindings.unbound_in_window, pg::In(nodeIDs), since, till);
}

Error Store::DeleteAllLPRListBindingsForLPRListIDs(model::DBContext& ctx, const Ids& listIDs) const {
  if (listIDs.empty()) return Error();
  // As with lists and numbers, the statement is given the time of the call, taken from this
  // process's clock.
  return exec(ctx, kBindings.unbind_lists, pg::In(listIDs), ProcessNow());
}

Error Store::DeleteAllLPRListBindingsForDomainNodeIDs(model::DBContext& ctx, const Ids& nodeIDs) const {
  if (nodeIDs.empty()) return Error();
  return exec(ctx, kBindings.unbind_nodes, pg::In(nodeIDs), ProcessNow());
}

Error Store::DeleteLPRListBindingsForLprListIDAndDomainNodeIDs(model::DBContext& ctx, int64_t listID,
                                                                     const Ids& nodeIDs) const {
  if (nodeIDs.empty()) return Error();
  return exec(ctx, kBindings.unbind_list_from_nodes, listID, pg::In(nodeIDs), ProcessNow());
}

// ---- windows -----------------------------------------------------------------------------------

namespace {

// Wraps the rows of a window in an optional that is present even when there are none. Callers can
// thus tell a window without changes from a request without lists, for which the methods below
// return no value.
template <class T>
Result<std::optional<std::vector<T>>> Window(const Store& s, model::DBContext& ctx, const pg::Statement& st,
                                             const Ids& listIDs, Time since, Time till) {
  auto rows = s.selectAll<T>(ctx, st, pg::In(listIDs), since, till);
  if (!rows) return Fail(rows.error());
  return std::optional<std::vector<T>>(std::move(*rows));
}

}  // namespace

// Windows are meant to be chained, with one call's till as the next call's since. For since 10:00
// and till 10:05 a change at 10:05 belongs to this window and is left out of the next, so it is
// reported exactly once.
Result<std::optional<std::vector<model::LPRList>>> Store::GetSharedChangedListsSince(model::DBContext& ctx,
                                                                                          const Ids& listIDs,
                                                                                          Time since,
                                                                                          Time till) const {
  if (listIDs.empty()) return std::optional<std::vector<model::LPRList>>();
  return Window<model::LPRList>(*this, ctx, kChangedLists, listIDs, since, till);
}

Result<std::optional<std::vector<model::LPRList>>> Store::GetSharedRemovedListsSince(model::DBContext& ctx,
                                                                                          const Ids& listIDs,
                                                                                          Time since,
                                                                                          Time till) const {
  // A server that has never synchronised has nothing to remove.
  if (listIDs.empty() || since.IsZero()) return std::optional<std::vector<model::LPRList>>();
  return Window<model::LPRList>(*this, ctx, kRemovedLists, listIDs, since, till);
}

Result<std::optional<std::vector<model::LPRNumber>>> Store::GetSharedChangedNumbersSince(model::DBContext& ctx,
                                                                                              const Ids& listIDs,
                                                                                              Time since,
                                                                                              Time till) const {
  // A zero since is not turned away here, unlike for removals: a first synchronisation has to
  // receive the live numbers that are already there.
  if (listIDs.empty()) return std::optional<std::vector<model::LPRNumber>>();
  return Window<model::LPRNumber>(*this, ctx, kChangedNumbers, listIDs, since, till);
}

Result<std::optional<std::vector<model::LPRNumber>>> Store::GetSharedRemovedNumbersSince(model::DBContext& ctx,
                                                                                              const Ids& listIDs,
                                                                                              Time since,
                                                                                              Time till) const {
  // The zero time is excluded for the same reason as in GetSharedRemovedListsSince; otherwise the
  // window would return every number ever deleted from these lists up to till.
  if (listIDs.empty() || since.IsZero()) return std::optional<std::vector<model::LPRNumber>>();
  return Window<model::LPRNumber>(*this, ctx, kRemovedNumbers, listIDs, since, till);
}

// Keep since and till the same for all pages of a walk and pass the last id received as afterID.
// Ids order the walk, not times, so a page can end with a row that changed earlier than the rows
// before it.
Result<std::vector<model::LPRNumber>> Store::GetSharedNumbersSincePage(model::DBContext& ctx, bool removed,
                                                                       const Ids& listIDs, Time since, Time till,
                                                                       int64_t afterID, int64_t limit) const {
  // Gives an empty page and not an absent value, so a caller that reads pages until one is empty
  // needs no special case.
  if (listIDs.empty() || (removed && since.IsZero())) return std::vector<model::LPRNumber>();
  // Both statements take the same five parameters in the same order, which is what lets the flag
  // choose between them; a change to one must be made in the other.
  return selectAll<model::LPRNumber>(ctx, removed ? kRemovedNumbersPage : kChangedNumbersPage, pg::In(listIDs), since,
                                     till, afterID, limit);
}

Result<std::string> Store::GetLPRReferenceImageFileKeyByDomainAndNumber(model::DBContext& ctx, int64_t domainID,
                                                                              const std::string& number) const {
  // A node counts as its own descendant for <@, so a list bound to the domain's own node is found
  // as well as one bound to a node above it. The number must match the stored text exactly,
  // including case.
  return getOne<std::string>(ctx, kReferenceImage, domainID, number);
}

}  // namespace zc::store
