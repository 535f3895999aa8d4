// Face lists (face_list), their faces (face) and their bindings to the domain tree
// (face_list_domain_node_bind).
#include <fmt/format.h>

#include "cloud/dao/dao.h"
#include "cloud/store/postgres/list_bindings.h"
#include "cloud/store/postgres/queries.h"
#include "cloud/store/postgres/store.h"
#include "common/pg/errors.h"
#include "common/pg/insert.h"

namespace zc::store {

namespace {

// Another live list of the owner holds the name: the index that keeps names apart refused it.
bool isListNameTaken(const Error& err) {
  // Both tests are needed: the error must be a unique violation, and it must come from this index.
  // A clash on another unique index is passed on unchanged instead of being reported as a taken
  // name.
  return pg::IsUniqueViolation(err) && pg::ConstraintName(err) == "face_list_name_unique_index";
}

using Ids = std::vector<int64_t>;

// A face is visible while its photo's file record is live and unexpired (database clock).
const std::string kVisibleFaces =
    "SELECT face.*, " + model::FileColumnsStr() +
    " FROM face JOIN file_info f ON face.file_info_id = f.id AND f.history_time IS NULL "
    "AND (f.expire_time IS NULL OR f.expire_time > now())";

// The statements below are joined from kVisibleFaces while the program starts, in the order they
// stand in this file, so that string has to stay above them.
const pg::Statement kFaceByID(kVisibleFaces + " WHERE face.id = $1");
const pg::Statement kFacesByIDs(kVisibleFaces + " WHERE face.id = ANY($1)");
// Repeats the visibility rule of kVisibleFaces by hand because it reads a shorter column list. A
// change to that rule has to be made here too.
const pg::Statement kFacePreviews(
    "SELECT face.vms_id, f.key, face.name, face.surname, face.comment, face.additional_comment, face.age, "
    "face.gender, face.department, face.title FROM face JOIN file_info f ON face.file_info_id = f.id "
    "AND f.history_time IS NULL AND (f.expire_time IS NULL OR f.expire_time > now()) WHERE face.vms_id = ANY($1)");
const pg::Statement kFacesOfList(kVisibleFaces + " WHERE face.face_list_id = $1");
// substr(7) cuts the leading "SELECT ", six letters and a space, so that DISTINCT ON can be put in
// its place. kVisibleFaces must therefore keep beginning with exactly those seven characters.
const pg::Statement kUniqueFacesOfLists("SELECT DISTINCT ON (face.id) " + kVisibleFaces.substr(7) +
                                        " WHERE face.face_list_id = ANY($1)");
const pg::Insert<model::FaceDescription> kInsertFace(
    "face",
    {"face_list_id", "face_list_vms_id", "vms_id", "file_info_id", "change_time", "name", "comment", "surname",
     "department", "additional_comment", "age", "gender", "title"},
    {"id"});
// Looks at the face table alone, so an id stays taken even when the face's photo has expired or
// been deleted and the face is no longer visible.
const pg::Statement kFaceVmsIDExists("SELECT EXISTS (SELECT 1 FROM face WHERE vms_id = $1)");
// Stamps every face of the lists, visible or not. The next window read by kChangedFaces then
// reports the visible ones again.
const pg::Statement kFacesChangeTime("UPDATE face SET change_time = $2 WHERE face_list_id = ANY($1)");

const pg::Statement kLiveListWithName(
    "SELECT id FROM face_list WHERE name = $1 AND owner_id = $2 AND history_time IS NULL LIMIT 1");
const pg::Insert<model::FaceListDescription> kInsertList(
    "face_list", {"name", "description", "score", "owner_id", "vms_id", "change_time"}, {"id"});
// A live list only: a deletion committed while the change was on its way stays (the change meets
// the deleted row, waits for its lock and then finds no live row).
const pg::Statement kUpdateList(
    "UPDATE face_list SET name = $2, description = $3, score = $4, change_time = $5 "
    "WHERE id = $1 AND history_time IS NULL RETURNING owner_id");
// The list's own id is left out, so saving a list under the name it already has is not taken for a
// clash.
const pg::Statement kOtherListNameExists(
    "SELECT EXISTS (SELECT 1 FROM face_list WHERE name = $3 AND owner_id = $2 AND id != $1 "
    "AND history_time IS NULL)");
const pg::Statement kLiveList("SELECT * FROM face_list WHERE id = $1 AND history_time IS NULL");
// In the order of their ids, so that two callers locking the same lists never wait on each other.
const pg::Statement kLockLiveLists(
    "SELECT * FROM face_list WHERE id = ANY($1) AND history_time IS NULL ORDER BY id FOR UPDATE");
// Several transactions may hold this lock on one list at once, but a deletion, a change or
// LockLiveFaceLists has to wait until they end. The list thus stays live while its holder works
// with it.
const pg::Statement kShareLiveList("SELECT * FROM face_list WHERE id = $1 AND history_time IS NULL FOR SHARE");
// Deleted lists are returned too, unlike in kLiveList and the locking reads. Callers that want
// live ones have to look at history_time themselves.
const pg::Statement kListsByIDs("SELECT * FROM face_list WHERE id = ANY($1)");
const pg::Statement kListByVmsID("SELECT * FROM face_list WHERE vms_id = $1 AND history_time IS NULL LIMIT 1");
const pg::Statement kListOfFace(
    "SELECT fl.* FROM face_list fl JOIN face ON face.face_list_id = fl.id WHERE face.id = $1 "
    "AND fl.history_time IS NULL");
// DISTINCT is needed because the join gives one row per face: three faces of one list would
// otherwise return that list three times.
const pg::Statement kListsOfFaces(
    "SELECT DISTINCT fl.* FROM face_list fl JOIN face ON face.face_list_id = fl.id WHERE face.id = ANY($1) "
    "AND fl.history_time IS NULL");
const pg::Statement kListVmsIDsOfUser("SELECT vms_id FROM face_list WHERE owner_id = $1 AND history_time IS NULL");
const pg::Statement kAllLists("SELECT * FROM face_list WHERE history_time IS NULL ORDER BY name ASC");
const pg::Statement kOwnerLists(
    "SELECT DISTINCT * FROM face_list WHERE history_time IS NULL AND owner_id = $1 ORDER BY name ASC");
// Joins the owner's lists with the ones named by id. Deleted lists are dropped from both groups,
// since the parentheses make the history_time test cover the whole OR.
const pg::Statement kOwnerOrIDsLists(
    "SELECT DISTINCT * FROM face_list WHERE history_time IS NULL AND (owner_id = $1 OR id = ANY($2)) "
    "ORDER BY name ASC");
const pg::Statement kListsChangeTime("UPDATE face_list SET change_time = $2 WHERE id = ANY($1)");
const pg::Statement kDeleteLists("UPDATE face_list SET history_time = $2 WHERE id = ANY($1)");
// RETURNING gives the rows as they are after the update, so the lists handed back already carry
// the new history_time.
const pg::Statement kDeleteUserLists("UPDATE face_list SET history_time = $2 WHERE owner_id = $1 RETURNING *");

// Holds the insert and the statements on the binding table that the methods of the bindings
// section run; the two names tell it which table and which list column to use.
const ListBindings<model::FaceListDomainNodeBind> kBindings("face_list_domain_node_bind", "face_list_id");

// Windows: since < t <= till.
const pg::Statement kChangedLists(
    "SELECT fl.* FROM face_list fl WHERE fl.id = ANY($1) AND fl.history_time IS NULL "
    "AND fl.change_time > $2 AND fl.change_time <= $3");
// A live list has a NULL history_time, and a comparison with NULL is not true, so no separate test
// is needed to keep live lists out.
const pg::Statement kRemovedLists(
    "SELECT fl.* FROM face_list fl WHERE fl.id = ANY($1) AND fl.history_time > $2 AND fl.history_time <= $3");
// kVisibleFaces ends inside its JOIN condition, which is why a further JOIN can follow directly
// and WHERE must come after it. A face whose photo has gone, or whose list is deleted, is not
// reported as changed.
const pg::Statement kChangedFaces(kVisibleFaces +
                                  " JOIN face_list fl ON fl.id = face.face_list_id AND fl.history_time IS NULL "
                                  "WHERE fl.id = ANY($1) AND face.change_time > $2 AND face.change_time <= $3");
// A face goes away when its file record expires, or, without an expiry time, is deleted.
const pg::Statement kRemovedFaces(
    "SELECT face.*, " + model::FileColumnsStr() +
    " FROM face JOIN file_info f ON face.file_info_id = f.id WHERE face.face_list_id = ANY($1) AND "
    "((f.expire_time > $2 AND f.expire_time <= $3) OR "
    "(f.expire_time IS NULL AND f.history_time > $2 AND f.history_time <= $3))");

// Must be the same text as the placeholder in kFacePage. If they differ, nothing is replaced and
// the braces reach the database as a syntax error.
constexpr std::string_view kMetaFilterAnchor = "{FACE_META_FILTER}";
// The parentheses around the filter matter: it may be a chain of ORs, and AND binds tighter.
// Without them a match on any column but the first would bring in faces of other lists. The inner
// query is wrapped as sub so that sorting can use its output names, such as
// "file_info.create_time". {SELECT_COLUMNS} is left in place for pageQuery.
const std::string kFacePage = "SELECT {SELECT_COLUMNS} FROM (" + kVisibleFaces +
                              " WHERE face.face_list_id = $1 AND ({FACE_META_FILTER})) sub";

}  // namespace

// The face's id follows the chosen column in the same direction: faces of one value (of one
// department, say) would otherwise come in another order on each page, some on two pages and
// some on none.
std::string getOrderByStr(const std::vector<std::string>& sortBy, std::string_view def) {
  if (sortBy.empty()) return std::string(def);
  // Only the first sort key is used; further ones are ignored.
  std::string_view key = sortBy.front();
  // A leading minus asks for descending order and is cut off before the lookup: "-surname" gives
  // "ORDER BY surname DESC, id DESC", and "surname" gives "ORDER BY surname ASC, id ASC".
  const bool desc = key.starts_with('-');
  if (desc) key.remove_prefix(1);
  // The caller's text is merely compared with these keys, and the SQL takes its column from the
  // right-hand side. A new sort key needs an entry here, with a column that the page query puts
  // out.
  static const std::pair<std::string_view, std::string_view> kColumns[] = {
      {"uploadedTime", "\"file_info.create_time\""}, {"name", "name"},
      {"comment", "comment"},                         {"additionalComment", "additional_comment"},
      {"surname", "surname"},                         {"title", "title"},
      {"department", "department"}};
  for (const auto& [k, column] : kColumns) {
    if (k == key) return fmt::format("ORDER BY {0} {1}, id {1}", column, desc ? "DESC" : "ASC");
  }
  // An unknown key falls back to the default order without an error, and its minus sign has no
  // effect.
  return std::string(def);
}

// ---- faces -------------------------------------------------------------------------------------

Result<model::FaceDescription> Store::FindFaceByID(model::DBContext& ctx, int64_t id) const {
  return getOne<model::FaceDescription>(ctx, kFaceByID, id);
}

Result<std::vector<model::FaceDescription>> Store::FindFacesByIDs(model::DBContext& ctx, const Ids& ids) const {
  // An empty request is answered here, without a query.
  if (ids.empty()) return std::vector<model::FaceDescription>{};
  return selectAll<model::FaceDescription>(ctx, kFacesByIDs, pg::In(ids));
}

Result<std::vector<model::FacePreview>> Store::GetFacesPreviews(model::DBContext& ctx,
                                                               const std::vector<std::string>& vmsIDs) const {
  if (vmsIDs.empty()) return std::vector<model::FacePreview>{};
  return selectAll<model::FacePreview>(ctx, kFacePreviews, pg::In(vmsIDs));
}

Result<std::pair<std::vector<model::FaceDescription>, int64_t>> Store::ListFaceDescriptions(
    model::DBContext& ctx, int64_t listID, const model::FacesListParams& params) const {
  // The search text is a substring in which %, _ and \ match themselves.
  pg::Args args = pg::MakeArgs(listID);
  // With no search text the condition becomes "AND (TRUE)", and the whole list is paged.
  std::string filter = "TRUE";
  if (!params.MetaFilter.empty()) {
    // The search text is sent once, as $2 after the list id in $1, and all six conditions below
    // refer to that one argument.
    args.push_back(pg::ToArg(EscapeLike(params.MetaFilter)));
    // Without this the chain would begin with "TRUE OR", and every face would match.
    filter.clear();
    for (std::string_view column : {"name", "comment", "surname", "department", "additional_comment", "title"}) {
      if (!filter.empty()) filter += " OR ";
      // The text may stand anywhere in the column, in upper or lower case. Only the column name is
      // formatted in, and it comes from the fixed list above. A NULL column does not match, but it
      // does not keep the other columns from matching either. The doubled backslash is one
      // backslash in the SQL.
      filter += fmt::format("face.{} ILIKE '%' || $2 || '%' ESCAPE '\\'", column);
    }
  }
  const std::string query = dao::ReplaceAll(kFacePage, kMetaFilterAnchor, filter);
  // Unless asked otherwise, the newest photo comes first, and the id settles the order of photos
  // created at the same time.
  const std::string order = getOrderByStr(params.SortBy, "ORDER BY \"file_info.create_time\" DESC, id DESC");
  std::vector<model::FaceDescription> page;
  int64_t total = 0;
  auto err = doWithConn(ctx, [&](const pg::Runner& r) {
    // total and page are both filled by this one call; they are returned together below if it
    // succeeds.
    return pageQuery(r, query, order, params, total, page, std::move(args));
  });
  if (err) return Fail(err);
  return std::make_pair(std::move(page), total);
}

Result<std::vector<model::FaceDescription>> Store::GetAllFaceDescriptionsFromList(
    model::DBContext& ctx, const model::FaceListDescription& list) const {
  // Just the list's id is used, so the other fields of the argument need not be filled in. Whether
  // the list itself has been deleted is not checked.
  return selectAll<model::FaceDescription>(ctx, kFacesOfList, list.ID);
}

Result<std::vector<model::FaceDescription>> Store::GetUniqueFaceDescriptionsByListIDs(model::DBContext& ctx,
                                                                                     const Ids& listIDs) const {
  return selectAll<model::FaceDescription>(ctx, kUniqueFacesOfLists, pg::In(listIDs));
}

Error Store::InsertFaceDescription(model::DBContext& ctx, model::FaceDescription& face) const {
  return doWithConn(ctx, [&](const pg::Runner& r) { return kInsertFace.One(r, face); });
}

Result<int64_t> Store::UpdateFaceDescription(model::DBContext& ctx, int64_t faceID,
                                             const model::FaceMetaParams& params) const {
  // The face's id takes $1, so the first column to be set gets $2.
  pg::Args args = pg::MakeArgs(faceID);
  std::vector<std::string> sets;
  auto set = [&](std::string_view column, const auto& value) {
    // An absent value leaves its column alone, while a present but empty string is written and
    // clears the text.
    if (!value) return;
    // The argument is added before the placeholder is made, so args.size() is already its number.
    // With Surname and Age given, the text is "surname = $2, age = $3", and the change time
    // follows as $4.
    args.push_back(pg::ToArg(*value));
    sets.push_back(fmt::format("{} = ${}", column, args.size()));
  };
  set("name", params.Name);
  set("surname", params.Surname);
  set("comment", params.Comment);
  set("additional_comment", params.AdditionalComment);
  set("department", params.Department);
  set("title", params.Title);
  set("age", params.Age);
  set("gender", params.Gender);
  // This test has to come before change_time is added, or a call without values would still mark
  // the face as changed. The 0 returned is not a list's id: it tells the caller that nothing was
  // written, and the face was not looked up.
  if (sets.empty()) return int64_t{0};
  set("change_time", std::optional<Time>(ProcessNow()));
  // The text depends on which values were given, so it cannot be one of the constants above.
  // Column names come from the literals above and the values travel as arguments.
  const auto st = pg::Statement::Dynamic(
      fmt::format("UPDATE face SET {} WHERE id = $1 RETURNING face_list_id", fmt::join(sets, ", ")));
  int64_t listID = 0;
  auto err = doWithConn(ctx, [&](const pg::Runner& r) {
    auto rs = r.Query(st, args);
    if (!rs) return rs.error();
    // RETURNING delivers the list's id with the update itself, which saves a second read of the
    // face.
    return pg::ScanFirst(*rs, listID);
  });
  if (err) return Fail(err);
  return listID;
}

Result<bool> Store::IsFaceExistByVmsID(model::DBContext& ctx, const std::string& vmsID) const {
  return getOne<bool>(ctx, kFaceVmsIDExists, vmsID);
}

Error Store::UpdateFaceListsFacesChangeTime(model::DBContext& ctx, const Ids& listIDs, Time t) const {
  return exec(ctx, kFacesChangeTime, pg::In(listIDs), t);
}

// ---- lists -------------------------------------------------------------------------------------

Error Store::InsertFaceListDescription(model::DBContext& ctx, model::FaceListDescription& list) const {
  auto existing = getOne<int64_t>(ctx, kLiveListWithName, list.Name, list.OwnerID);
  // Success of the lookup is the failure case here: a row found means that the owner already has a
  // live list of this name.
  if (existing) return ErrFaceListAlreadyExists();
  // Not found is the one error that lets the insert go ahead. Any other means that the lookup
  // itself failed, and it is returned as it is.
  if (existing.error() != ErrEntryNotFound()) return existing.error();
  Error err = doWithConn(ctx, [&](const pg::Runner& r) { return kInsertList.One(r, list); });
  // The same name made by another request in the moments since the look above.
  return isListNameTaken(err) ? ErrFaceListAlreadyExists() : err;
}

Error Store::UpdateFaceListDescription(model::DBContext& ctx, model::FaceListDescription& l) const {
  // The statement returns the owner, so one query both writes the list and shows whether a live
  // one was there. An unknown or deleted id yields no row, and with it the not-found error.
  auto owner = getOne<int64_t>(ctx, kUpdateList, l.ID, l.Name, l.Description, l.Score, l.ChangeTime);
  // A rename can meet the name of another list of the same owner. There is no look beforehand as
  // in InsertFaceListDescription; the index alone decides.
  if (!owner && isListNameTaken(owner.error())) return ErrFaceListAlreadyExists();
  if (!owner) return owner.error();
  // The owner is not among the columns written, so whatever the caller had in this field is
  // replaced by the stored one.
  l.OwnerID = *owner;
  return Error();
}

Result<bool> Store::CheckIfFaceListWithNameExistForOwner(model::DBContext& ctx, int64_t listID, int64_t ownerID,
                                                         const std::string& name) const {
  return getOne<bool>(ctx, kOtherListNameExists, listID, ownerID, name);
}

Result<model::FaceListDescription> Store::GetFaceListDescriptionsByFaceListID(model::DBContext& ctx,
                                                                            int64_t id) const {
  return getOne<model::FaceListDescription>(ctx, kLiveList, id);
}

// The locks last until the transaction ends, so call this inside the transaction that makes the
// change. Fewer lists than ids in the result means that some were unknown or already deleted, or
// that an id was repeated.
Result<std::vector<model::FaceListDescription>> Store::LockLiveFaceLists(model::DBContext& ctx, const Ids& ids) const {
  if (ids.empty()) return std::vector<model::FaceListDescription>{};
  return selectAll<model::FaceListDescription>(ctx, kLockLiveLists, pg::In(ids));
}

// Also has to run in the caller's transaction, or the shared lock is released at once and the list
// can be deleted before the next step.
Result<model::FaceListDescription> Store::ShareLiveFaceList(model::DBContext& ctx, int64_t id) const {
  return getOne<model::FaceListDescription>(ctx, kShareLiveList, id);
}

Result<std::vector<model::FaceListDescription>> Store::GetFaceListDescriptionsByFaceListIDs(model::DBContext& ctx,
                                                                                          const Ids& ids) const {
  if (ids.empty()) return std::vector<model::FaceListDescription>{};
  return selectAll<model::FaceListDescription>(ctx, kListsByIDs, pg::In(ids));
}

Result<model::FaceListDescription> Store::GetFaceListDescriptionByWMSID(model::DBContext& ctx,
                                                                      const std::string& vmsID) const {
  return getOne<model::FaceListDescription>(ctx, kListByVmsID, vmsID);
}

Result<model::FaceListDescription> Store::GetFaceListDescriptionsByFaceID(model::DBContext& ctx,
                                                                        int64_t faceID) const {
  return getOne<model::FaceListDescription>(ctx, kListOfFace, faceID);
}

Result<std::vector<model::FaceListDescription>> Store::GetFaceListDescriptionsByFaceIDs(model::DBContext& ctx,
                                                                                      const Ids& faceIDs) const {
  return selectAll<model::FaceListDescription>(ctx, kListsOfFaces, pg::In(faceIDs));
}

Result<std::vector<std::string>> Store::GetFaceListsWMSIDsByUserID(model::DBContext& ctx, int64_t userID) const {
  return selectAll<std::string>(ctx, kListVmsIDsOfUser, userID);
}

Result<std::vector<model::FaceListDescription>> Store::GetAllFaceLists(model::DBContext& ctx) const {
  return selectAll<model::FaceListDescription>(ctx, kAllLists);
}

Result<std::vector<model::FaceListDescription>> Store::GetFaceListDescriptionsByOwnerOrIDs(model::DBContext& ctx,
                                                                                         int64_t ownerID,
                                                                                         const Ids& ids) const {
  // With no ids the plain owner statement gives the same lists, without an empty array to compare
  // against.
  if (ids.empty()) return selectAll<model::FaceListDescription>(ctx, kOwnerLists, ownerID);
  return selectAll<model::FaceListDescription>(ctx, kOwnerOrIDsLists, ownerID, pg::In(ids));
}

Error Store::UpdateFaceListsChangeTime(model::DBContext& ctx, const Ids& ids, Time t) const {
  return exec(ctx, kListsChangeTime, pg::In(ids), t);
}

// Marks the lists as deleted and touches no other table: their faces and bindings keep their rows
// and need calls of their own.
Error Store::DeleteFaceListsByIDs(model::DBContext& ctx, const Ids& ids) const {
  return exec(ctx, kDeleteLists, pg::In(ids), ProcessNow());
}

Result<std::vector<model::FaceListDescription>> Store::MarkUserFaceListsAsDeleted(model::DBContext& ctx,
                                                                                int64_t ownerID) const {
  return selectAll<model::FaceListDescription>(ctx, kDeleteUserLists, ownerID, ProcessNow());
}

// ---- bindings ----------------------------------------------------------------------------------

Error Store::BulkBindFaceListToDomainNodes(model::DBContext& ctx,
                                           const std::vector<model::FaceListDomainNodeBind>& binds) const {
  if (binds.empty()) return Error();
  // Many gets a copy it may change, so the caller's binds stay as they were. Anything written into
  // the rows, such as a generated id, is not passed back.
  std::vector<model::FaceListDomainNodeBind> rows = binds;
  return doWithConn(ctx, [&](const pg::Runner& r) { return kBindings.insert.Many(r, rows); });
}

Result<std::vector<model::FaceListDomainNodeBind>> Store::GetBindingsByFaceListIDs(model::DBContext& ctx,
                                                                                 const Ids& listIDs) const {
  // Like the other reads by a set of ids or nodes in this section, an empty set gives an empty
  // result without a query.
  if (listIDs.empty()) return std::vector<model::FaceListDomainNodeBind>{};
  return selectAll<model::FaceListDomainNodeBind>(ctx, kBindings.of_lists, pg::In(listIDs));
}

Result<Ids> Store::GetBindedFaceListIDsByFaceListIDs(model::DBContext& ctx, const Ids& listIDs) const {
  if (listIDs.empty()) return Ids{};
  return selectAll<int64_t>(ctx, kBindings.bound_list_ids, pg::In(listIDs));
}

Result<bool> Store::IsFaceListBindedToDomainNode(model::DBContext& ctx, int64_t listID, int64_t nodeID) const {
  return getOne<bool>(ctx, kBindings.is_bound, listID, nodeID);
}

Result<Ids> Store::GetFaceListIDsDirectlyBindedToDomainNode(model::DBContext& ctx, int64_t nodeID) const {
  return selectAll<int64_t>(ctx, kBindings.directly_bound, nodeID);
}

Result<Ids> Store::GetFaceListIDsBindedToDomainNodes(model::DBContext& ctx, const Ids& nodeIDs) const {
  if (nodeIDs.empty()) return Ids{};
  return selectAll<int64_t>(ctx, kBindings.reaching, pg::In(nodeIDs));
}

Result<Ids> Store::GetFaceListIDsBindedToDomainNodesAt(model::DBContext& ctx, const Ids& nodeIDs, Time at) const {
  if (nodeIDs.empty()) return Ids{};
  return selectAll<int64_t>(ctx, kBindings.reaching_at, pg::In(nodeIDs), at);
}

Result<Ids> Store::GetFaceListIDsUnBindedFromDomainNodesSince(model::DBContext& ctx, const Ids& nodeIDs, Time since,
                                                              Time till) const {
  if (nodeIDs.empty()) return Ids{};
  return selectAll<int64_t>(ctx, kBindings.unbound_in_window, pg::In(nodeIDs), since, till);
}

Error Store::DeleteAllFaceListBindingsForFaceListIDs(model::DBContext& ctx, const Ids& listIDs) const {
  // An empty set is a success with nothing to do, here and in the two methods below.
  if (listIDs.empty()) return Error();
  return exec(ctx, kBindings.unbind_lists, pg::In(listIDs), ProcessNow());
}

Error Store::DeleteAllFaceListBindingsForDomainNodeIDs(model::DBContext& ctx, const Ids& nodeIDs) const {
  if (nodeIDs.empty()) return Error();
  return exec(ctx, kBindings.unbind_nodes, pg::In(nodeIDs), ProcessNow());
}

Error Store::DeleteFaceListBindingsForFaceListIDAndDomainNodeIDs(model::DBContext& ctx, int64_t listID,
                                                                const Ids& nodeIDs) const {
  if (nodeIDs.empty()) return Error();
  // The list id is $1 and the nodes are $2, the reverse of what the two methods above might
  // suggest: there the set comes first.
  return exec(ctx, kBindings.unbind_list_from_nodes, listID, pg::In(nodeIDs), ProcessNow());
}

// ---- windows -----------------------------------------------------------------------------------

Result<std::vector<model::FaceListDescription>> Store::GetSharedChangedFaceListsSince(model::DBContext& ctx,
                                                                                    const Ids& listIDs, Time since,
                                                                                    Time till) const {
  if (listIDs.empty()) return std::vector<model::FaceListDescription>{};
  // The start is left out and the end is kept, so windows that follow on from each other neither
  // miss nor repeat a change. With windows 10:00 to 10:05 and 10:05 to 10:10, a change at exactly
  // 10:05 is reported by the first and not by the second.
  return selectAll<model::FaceListDescription>(ctx, kChangedLists, pg::In(listIDs), since, till);
}

Result<std::vector<model::FaceListDescription>> Store::GetSharedRemovedFaceListsSince(model::DBContext& ctx,
                                                                                    const Ids& listIDs, Time since,
                                                                                    Time till) const {
  // A server that has never synchronised has nothing to remove.
  if (listIDs.empty() || since.IsZero()) return std::vector<model::FaceListDescription>{};
  return selectAll<model::FaceListDescription>(ctx, kRemovedLists, pg::In(listIDs), since, till);
}

Result<std::vector<model::FaceDescription>> Store::GetSharedChangedFacesSince(model::DBContext& ctx,
                                                                            const Ids& listIDs, Time since,
                                                                            Time till) const {
  // A zero since is let through here, unlike in the reads of removed rows: a first synchronisation
  // needs every visible face changed up to till.
  if (listIDs.empty()) return std::vector<model::FaceDescription>{};
  return selectAll<model::FaceDescription>(ctx, kChangedFaces, pg::In(listIDs), since, till);
}

Result<std::vector<model::FaceDescription>> Store::GetSharedRemovedFacesSince(model::DBContext& ctx,
                                                                            const Ids& listIDs, Time since,
                                                                            Time till) const {
  // With a zero since there are no earlier copies to take back, as for removed lists.
  if (listIDs.empty() || since.IsZero()) return std::vector<model::FaceDescription>{};
  // A photo due to expire at 12:00 is reported by the window from 11:55 to 12:05, whatever its
  // history_time. One without an expiry time is reported by the window that holds its deletion.
  // The list itself is not checked, so faces of a deleted list are included as well.
  return selectAll<model::FaceDescription>(ctx, kRemovedFaces, pg::In(listIDs), since, till);
}

}  // namespace zc::store
