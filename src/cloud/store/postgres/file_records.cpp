// File records (file_info) and exported media (mm_export_file).
#include <algorithm>
#include <map>

#include <fmt/format.h>

#include "cloud/dao/dao.h"
#include "cloud/store/postgres/store.h"
#include "cloud/store/postgres/queries.h"
#include "common/pg/insert.h"
#include "common/slowhash/slowhash.h"

namespace zc::store {

namespace {

// Reads and writes file_info, one row per stored file, and mm_export_file, whose rows point at it,
// plus side tables for counted parts, queued file removals and pending storage charges. Fixed
// statements are built at static initialisation from shared column lists, and the Store methods
// hand them to the connection helpers with arguments in placeholder order. Deleting a file record
// here is a stamp: the row is live while history_time is NULL, and ready separates finished files
// from unfinished ones. The export list is assembled by a query builder and then paged. Row locks
// from the FOR UPDATE statements last until the transaction ends, so the methods that use them
// need a surrounding transaction to protect later steps.
constexpr std::string_view kFileInfoColumnsAnchor = "{FILE_INFO_COLUMNS}";

// The text with {FILE_INFO_COLUMNS} replaced by the file record's aliased select list.
std::string WithFileColumns(std::string_view sql) {
  return dao::ReplaceAll(sql, kFileInfoColumnsAnchor, model::FileColumnsStr());
}

// An export's own columns: recording times that were never set read as the zero time.
constexpr std::string_view kExportColumns =
    "mm.id, mm.reason, COALESCE(mm.recording_start, '0001-01-01Z') AS recording_start, "
    "COALESCE(mm.recording_end, '0001-01-01Z') AS recording_end, mm.file_info_id, mm.recording_start_local, "
    "mm.recording_end_local, mm.username, mm.comment, mm.camera_id, mm.camera_name, mm.is_manual, "
    "mm.link_expiry_time, mm.access_password";

// The condition ends the statement text, so callers may append LIMIT or FOR UPDATE to it. It is
// pasted in as SQL: values belong in $n placeholders. Aliases mm and f are the names a condition
// can use.
pg::Statement ExportQuery(std::string_view where) {
  return pg::Statement(fmt::format("SELECT {}, {} FROM mm_export_file mm JOIN file_info f ON mm.file_info_id = f.id "
                                   "WHERE {}",
                                   kExportColumns, model::FileColumnsStr(), where));
}

// The order is a contract with UpdateMMExportFile, which passes values by position after the id:
// reason is $2, recording_start $3, and so on to access_password at $14. A column added or moved
// here needs the same change in that argument list.
const std::vector<std::string_view> kExportWriteColumns{
    "reason",  "recording_start",       "recording_end",       "file_info_id", "username",
    "comment", "recording_start_local", "recording_end_local", "camera_id",    "camera_name",
    "is_manual", "link_expiry_time",    "access_password"};
// The same contract holds with UpdateFileInfo: key is $2, create_time $3, and the last,
// storage_limit_type, is $16. Swapping two columns of one type here alone would store values in
// the wrong columns without an SQL error.
const std::vector<std::string_view> kFileWriteColumns{
    "key",       "create_time",   "uploaded_size", "history_time", "history_user_id", "history_reason",
    "domain_id", "mime_type",     "original_name", "part_index",   "ready",           "target_size",
    "user_id",   "expire_time",   "storage_limit_type"};

// Namespace-scope objects of one source file are initialised from top to bottom, so the column
// lists must stay declared above the inserts and updates built from them.
const pg::Insert<model::MmExportFile> kInsertExport("mm_export_file", kExportWriteColumns, {"id"});
const pg::Insert<model::FileInfo> kInsertFileInfo("file_info", kFileWriteColumns, {"id"});

// "UPDATE table SET c1 = $2, c2 = $3 ... WHERE id = $1".
std::string UpdateByIDSQL(std::string_view table, const std::vector<std::string_view>& columns) {
  return fmt::format("UPDATE {} SET {} WHERE id = $1", table, SetList(columns, 2));
}
const pg::Statement kUpdateExport(UpdateByIDSQL("mm_export_file", kExportWriteColumns));
const pg::Statement kUpdateFileInfo(UpdateByIDSQL("file_info", kFileWriteColumns));

const pg::Statement kFindFileByID(ExportQuery("mm.id = $1 AND f.ready = true AND f.history_time IS NULL"));
const pg::Statement kFindFileByIDAndDomain(
    ExportQuery("mm.id = $1 AND f.domain_id = $2 AND f.ready = true AND f.history_time IS NULL"));
// Without a test of ready, this also finds exports whose file is still unfinished, unlike the two
// lookups above.
const pg::Statement kFindExportByID(ExportQuery("mm.id = $1 AND f.history_time IS NULL"));
const pg::Statement kFindExportByKey(ExportQuery("f.key = $1 AND f.history_time IS NULL LIMIT 1"));
const pg::Statement kFindExportByFileInfoID(ExportQuery("mm.file_info_id = $1 AND f.history_time IS NULL LIMIT 1"));
// FOR UPDATE names no table, so it locks both the export row and its file record. A second caller
// for the same unfinished export waits until the first one's transaction ends.
const pg::Statement kFindPartialFile(
    ExportQuery("mm.id = $1 AND f.domain_id = $2 AND f.history_time IS NULL AND f.ready = false FOR UPDATE"));
// The window is open at the start and closed at the end, so adjoining windows report an expiry
// once: with 10:00 to 11:00 and then 11:00 to 12:00, a file expiring at exactly 11:00 falls in the
// first alone.
const pg::Statement kManualExportsNeedNotify(ExportQuery(
    "f.user_id = $1 AND mm.is_manual IS TRUE AND f.history_time IS NULL AND f.expire_time IS NOT NULL "
    "AND f.expire_time > $2 AND f.expire_time <= $3"));
const pg::Statement kReplaceAccessPassword(
    "UPDATE mm_export_file SET access_password = $3 WHERE id = $1 AND access_password = $2");
// Each of these writes its own columns alone: a change made meanwhile to the others stays.
const pg::Statement kSetExportComment("UPDATE mm_export_file SET comment = $2 WHERE id = $1");
// The two values treat NULL differently: a NULL password keeps the stored one, while a NULL expiry
// is written and clears the stored expiry.
const pg::Statement kShareExport(
    "UPDATE mm_export_file SET link_expiry_time = $2, access_password = COALESCE($3, access_password) WHERE id = $1");
const pg::Statement kUnshareExport(
    "UPDATE mm_export_file SET link_expiry_time = NULL, access_password = NULL WHERE id = $1");
// A NULL argument leaves its column as it is, so this statement can move an expiry but cannot
// remove one. A record already stamped as deleted is not touched.
const pg::Statement kRenameLiveFileInfo(
    "UPDATE file_info SET original_name = COALESCE($2, original_name), expire_time = COALESCE($3, expire_time) "
    "WHERE id = $1 AND history_time IS NULL");

const pg::Statement kPresentFileByID("SELECT * FROM file_info WHERE id = $1 AND history_time IS NULL AND ready = true");
const pg::Statement kPresentFileByKey(
    "SELECT * FROM file_info WHERE key = $1 AND history_time IS NULL AND ready = true LIMIT 1");
const pg::Statement kUnreadyFileByKey(
    "SELECT * FROM file_info WHERE key = $1 AND history_time IS NULL AND ready = false LIMIT 1");
// Adds one part without knowing which, so a repeated send is counted again. kCountFilePart is the
// form that recognises repeats.
const pg::Statement kIncrementPart(
    "UPDATE file_info SET part_index = part_index + 1, uploaded_size = uploaded_size + $2 WHERE key = $1");
// The upload's rows are locked first, so that two sends of one index at once count it once.
const pg::Statement kLockFileParts("SELECT id FROM file_info WHERE key = $1 FOR UPDATE");
// PostgreSQL does not allow FOR UPDATE beside an aggregate, hence the inner select that locks and
// the outer one that counts. The count gives one row even when nothing matches, so a missing
// record reads as false and not as an error.
const pg::Statement kLockLiveFileInfo(
    "SELECT count(*) > 0 FROM (SELECT id FROM file_info WHERE key = $1 AND history_time IS NULL FOR UPDATE) live");
// The parts of one WITH statement share a snapshot, so old still sees the size from before put
// writes it. Say part 3 arrives with 500 bytes: part_index grows by 1, uploaded_size by 500, and
// the result is -1. Sent again with 700 bytes, it adds 0 to part_index and 700 - 500 = 200 to
// uploaded_size, and the result is 500. The EXISTS test keeps parts from being stored for a key
// that has no file record.
const pg::Statement kCountFilePart(
    "WITH old AS (SELECT size FROM file_info_part WHERE key = $1 AND part_index = $2::bigint), "
    "put AS (INSERT INTO file_info_part (key, part_index, size) "
    "  SELECT $1, $2::bigint, $3::bigint WHERE EXISTS (SELECT 1 FROM file_info WHERE key = $1) "
    "  ON CONFLICT (key, part_index) DO UPDATE SET size = EXCLUDED.size), "
    "counted AS (UPDATE file_info SET "
    "  part_index = part_index + CASE WHEN EXISTS (SELECT 1 FROM old) THEN 0 ELSE 1 END, "
    "  uploaded_size = uploaded_size + $3::bigint - COALESCE((SELECT size FROM old), 0) WHERE key = $1) "
    "SELECT COALESCE((SELECT size FROM old), -1)");
// Zero stands both for a part not yet counted and for one counted with no bytes.
const pg::Statement kCountedFilePartSize(
    "SELECT COALESCE((SELECT size FROM file_info_part WHERE key = $1 AND part_index = $2::bigint), 0)");
const pg::Statement kForgetFileParts("DELETE FROM file_info_part WHERE key = $1");
const pg::Statement kDeleteFileInfos(
    "UPDATE file_info SET history_reason = $2, history_time = $3 WHERE id = ANY($1)");
// Without a test of history_time, rows of this key that were already deleted get the new reason
// and time as well. kStampFileInfoDeleted below leaves earlier stamps alone.
const pg::Statement kDeleteFileInfoByKey("UPDATE file_info SET history_reason = $2, history_time = $3 WHERE key = $1");
const pg::Statement kStampFileInfoDeleted(
    "UPDATE file_info SET history_reason = $2, history_time = $3 WHERE key = $1 AND history_time IS NULL");
// A key queued twice keeps its first create_time, and with it its place in the oldest-first list.
const pg::Statement kQueueStoredFileRemoval(
    "INSERT INTO stored_file_removal (key, create_time) VALUES ($1, now()) ON CONFLICT (key) DO NOTHING");
const pg::Statement kDropStoredFileRemoval("DELETE FROM stored_file_removal WHERE key = $1");
// A queued key can belong to a live record again. Its entry is dropped, since acting on it would
// remove a file still in use.
const pg::Statement kDropStoredFileRemovalsInUse(
    "DELETE FROM stored_file_removal r WHERE EXISTS "
    "(SELECT 1 FROM file_info f WHERE f.key = r.key AND f.history_time IS NULL)");
const pg::Statement kListStoredFileRemovals(
    "SELECT key FROM stored_file_removal ORDER BY create_time, key LIMIT $1");
const pg::Statement kInsertStorageChargePending(
    "INSERT INTO storage_charges_pending (storage_limit_type, domain_id, user_id, amount, charged_at) "
    "VALUES ($1, $2, $3, $4, $5) RETURNING id");
const pg::Statement kDeleteStorageChargePending("DELETE FROM storage_charges_pending WHERE id = $1");
// A row another transaction holds (the record of its upload going in, another cleaner's give-back)
// is passed over rather than waited for.
const pg::Statement kTakeStaleStorageChargePending(
    "DELETE FROM storage_charges_pending WHERE id = (SELECT id FROM storage_charges_pending "
    "WHERE charged_at <= $1 AND id > $2 ORDER BY id LIMIT 1 FOR UPDATE SKIP LOCKED) RETURNING *");
// If another transaction holds the row, this waits and, at the default isolation level, tests the
// conditions again on the row's new version. A record whose expiry was moved later in the meantime
// is therefore not returned.
const pg::Statement kLockExpiredFileInfo(
    "SELECT * FROM file_info WHERE key = $1 AND history_time IS NULL AND expire_time IS NOT NULL AND expire_time <= $2 "
    "LIMIT 1 FOR UPDATE");
// There is no test of ready, so unfinished files past their expiry are listed too.
const pg::Statement kExpiredFiles(WithFileColumns(
    "SELECT {FILE_INFO_COLUMNS} FROM file_info f "
    "WHERE f.history_time IS NULL AND f.expire_time IS NOT NULL AND f.expire_time <= $1"));

// The list of a domain's exports: sort keys through this map only.
const std::map<std::string, std::string>& FileSortKeys() {
  static const std::map<std::string, std::string> m = [] {
    std::map<std::string, std::string> out;
    // The inner quotes make file_info.original_name one column name, the alias given in the
    // subselect. Without them SQL would look for a table file_info, which the outer query does not
    // have.
    const std::pair<const char*, const char*> keys[] = {
        {"name", "\"file_info.original_name\""}, {"createTime", "\"file_info.create_time\""},
        {"size", "\"file_info.uploaded_size\""}, {"expiryTime", "\"file_info.expire_time\""},
        {"username", "\"username\""},             {"comment", "\"comment\""},
        {"isManual", "\"is_manual\""},            {"recordingStart", "\"recording_start\""},
        {"recordingEnd", "\"recording_end\""},    {"cameraName", "\"camera_name\""}};
    // Each key gives two entries, a plain one ascending and one with a leading minus descending:
    // size becomes "file_info.uploaded_size" ASC and -size becomes "file_info.uploaded_size" DESC.
    for (const auto& [key, column] : keys) {
      out[key] = std::string(column) + " ASC";
      out[std::string("-") + key] = std::string(column) + " DESC";
    }
    return out;
  }();
  return m;
}

// A request without a domain is queried as domain 0.
int64_t DomainOf(const model::ListFilesParams& params) {
  return params.GetDomain() ? params.GetDomain()->ID : 0;
}

util::ListPageParamsImpl PageOf(const model::ListFilesParams& params) {
  return util::ListPageParamsImpl(params.Offset(), params.Limit());
}

constexpr std::string_view kFileTypesAnchor = "{FILE_TYPES_FILTER}";
constexpr std::string_view kFileNameAnchor = "{FILE_NAME_FILTER}";
constexpr std::string_view kCreateStartAnchor = "{CREATE_TIME_START_FILTER}";
constexpr std::string_view kCreateEndAnchor = "{CREATE_TIME_END_FILTER}";

}  // namespace

// The filtered, sorted list of a domain's present exports. Filter values are parameters; the
// name filter is a substring in which %, _ and \ match themselves.
class ListFilesByDomainQueryBuilder : public dao::QueryBuilder {
 public:
  explicit ListFilesByDomainQueryBuilder(int64_t domainID) {
    // The doubled braces leave a literal {SELECT_COLUMNS} in the text for the paging step to fill.
    // The filter anchors come in as arguments, so fmt does not read their braces. The subselect
    // turns the aliases into plain columns that the outer ORDER BY can name.
    sqlStr = fmt::format(
        "SELECT {{SELECT_COLUMNS}} FROM (SELECT {}, {} FROM mm_export_file mm JOIN file_info f ON mm.file_info_id = f.id\n"
        "WHERE f.domain_id = $1 AND f.history_time IS NULL AND f.ready = true\n{}\n{}\n{}\n{}) sub",
        kExportColumns, model::FileColumnsStr(), kFileTypesAnchor, kFileNameAnchor, kCreateStartAnchor,
        kCreateEndAnchor);
    // The domain takes $1, so the filters number their placeholders from 2.
    parameters.push_back(pg::ToArg(domainID));
    parameterIndex = 2;
    fieldToColumnSortingMapping = FileSortKeys();
  }

  std::vector<std::string> mimeTypesFilter;
  std::string nameFilter;
  std::optional<Time> createTimeStartFilter;
  std::optional<Time> createTimeEndFilter;

  // Fills the four filter anchors, in this order, and gives the SQL text.
  std::string GenerateSQLQuery() {
    // parameterIndex is read afresh for each filter, because a filter left out uses no
    // placeholder. The number written into the text must match the position its value takes in
    // parameters. An empty list means no filter on type, not a list that matches nothing.
    replaceFilterAnchor(kFileTypesAnchor, fmt::format("AND f.mime_type = ANY(${})", parameterIndex),
                        pg::In(mimeTypesFilter), !mimeTypesFilter.empty());
    // The C++ literal gives ESCAPE '\' in SQL, which has to agree with the character EscapeLike
    // uses: a search for 50% must reach the database as 50\% to match the percent sign itself.
    // ILIKE ignores case.
    replaceFilterAnchor(kFileNameAnchor,
                        fmt::format("AND f.original_name ILIKE '%' || ${} || '%' ESCAPE '\\'", parameterIndex),
                        EscapeLike(nameFilter), !nameFilter.empty());
    // Both time bounds are inclusive, and either may be given without the other.
    replaceFilterAnchor(kCreateStartAnchor, fmt::format("AND f.create_time >= ${}", parameterIndex),
                        createTimeStartFilter, createTimeStartFilter.has_value());
    replaceFilterAnchor(kCreateEndAnchor, fmt::format("AND f.create_time <= ${}", parameterIndex),
                        createTimeEndFilter, createTimeEndFilter.has_value());
    return sqlStr;
  }
};

// The file record has to exist first: the export row stores its id, and the lookups here join on
// it, so an export without a record would not be found.
Error Store::CreateFile(model::DBContext& ctx, model::MmExportFile& file) const {
  return doWithConn(ctx, [&](const pg::Runner& r) { return kInsertExport.One(r, file); });
}

// Writes the whole row from f, so a change made by someone else since f was read is overwritten.
// The narrower methods below avoid that for the comment and for sharing.
Error Store::UpdateMMExportFile(model::DBContext& ctx, const model::MmExportFile& f) const {
  return exec(ctx, kUpdateExport, f.ID, f.Reason, f.RecordingStart, f.RecordingEnd, f.File.FileInfoID,
                     f.Username, f.Comment, f.RecordingStartLocal, f.RecordingEndLocal, f.CameraID, f.CameraName,
                     f.IsManual, f.LinkExpiryTime, f.AccessPassword);
}

Error Store::SetMMExportComment(model::DBContext& ctx, int64_t id, const std::optional<std::string>& comment) const {
  return exec(ctx, kSetExportComment, id, comment);
}

Error Store::ShareMMExportFile(model::DBContext& ctx, int64_t id, const std::optional<Time>& expiry,
                               const std::optional<std::string>& password) const {
  return exec(ctx, kShareExport, id, expiry, password);
}

Error Store::UnshareMMExportFile(model::DBContext& ctx, int64_t id) const { return exec(ctx, kUnshareExport, id); }

Result<model::MmExportFile> Store::FindFileByID(model::DBContext& ctx, int64_t id) const {
  return getOne<model::MmExportFile>(ctx, kFindFileByID, id);
}

Result<model::MmExportFile> Store::FindFileByIDAndDomainID(model::DBContext& ctx, int64_t id, int64_t domainID) const {
  return getOne<model::MmExportFile>(ctx, kFindFileByIDAndDomain, id, domainID);
}

Result<model::MmExportFile> Store::FindMMexportFileByID(model::DBContext& ctx, int64_t id) const {
  return getOne<model::MmExportFile>(ctx, kFindExportByID, id);
}

Result<model::MmExportFile> Store::FindMMExportFileByKey(model::DBContext& ctx, const std::string& key) const {
  return getOne<model::MmExportFile>(ctx, kFindExportByKey, key);
}

Result<model::MmExportFile> Store::FindMMExportFileByFileInfoID(model::DBContext& ctx, int64_t fileInfoID) const {
  return getOne<model::MmExportFile>(ctx, kFindExportByFileInfoID, fileInfoID);
}

// Meant to be called within a transaction, since the row locks it takes end with it.
Result<model::MmExportFile> Store::FindPartialFileByDomainAndID(model::DBContext& ctx, int64_t id, int64_t domainID) const {
  return getOne<model::MmExportFile>(ctx, kFindPartialFile, id, domainID);
}

Result<model::MmExportFilePage> Store::ListFiles(model::DBContext& ctx, const model::ListFilesParams& params) const {
  ListFilesByDomainQueryBuilder b(DomainOf(params));
  b.mimeTypesFilter = params.MimeTypesFilter();
  b.nameFilter = params.NameFilter();
  b.createTimeStartFilter = params.CreateTimeStart();
  b.createTimeEndFilter = params.CreateTimeEnd();
  // Sort keys are checked before a connection is used, so a refused key costs no query.
  auto orderBy = b.GenerateOrderBy(params.SortBy());
  if (!orderBy) return Fail(orderBy.error());
  // The export's id follows the chosen keys: exports of one value (all made by hand, of one
  // camera) would otherwise come in another order on each page, some on two pages and some on
  // none. Without keys the list has no order, as before.
  if (!orderBy->empty()) *orderBy += ", id";
  // This must run before b.parameters is passed on below: it adds the filter values that the
  // placeholders in the text refer to.
  const std::string sql = b.GenerateSQLQuery();

  std::vector<model::MmExportFile> rows;
  // The clamp bounds the reservation alone, not the result: a limit of 5000 reserves 1000 rows and
  // the vector grows from there, while -1 reserves none instead of turning into a huge unsigned
  // size.
  rows.reserve(static_cast<size_t>(std::clamp<int64_t>(params.Limit(), 0, 1000)));
  int64_t total = 0;
  auto err = doWithConn(ctx, [&](const pg::Runner& r) {
    return pageQuery(r, sql, *orderBy, PageOf(params), total, rows, b.parameters);
  });
  if (err) return Fail(err);
  model::MmExportFilePage page;
  page.Total = total;
  // Count is the number of rows on this page, whereas Total comes from the paging query.
  page.Count = static_cast<int>(rows.size());
  page.Files.reserve(rows.size());
  for (auto& row : rows) page.Files.push_back(std::make_shared<model::MmExportFile>(std::move(row)));
  return page;
}

// Of params, only the domain, offset and limit are used. The filters and the sort keys have no
// effect here, and exports that were not made by hand are left out.
Result<model::MmExportUnreadyFilePage> Store::ListUnreadyFiles(
    model::DBContext& ctx, const model::ListFilesParams& params) const {
  static const std::string kSQL =
      "SELECT {SELECT_COLUMNS} FROM (SELECT mm.id, mm.username, mm.camera_name, f.original_name, f.create_time, "
      "f.uploaded_size, f.target_size FROM mm_export_file mm JOIN file_info f ON mm.file_info_id = f.id "
      "WHERE f.domain_id = $1 AND f.history_time IS NULL AND f.ready = false AND mm.is_manual = true) sub";
  std::vector<model::MmExportUnreadyFile> rows;
  int64_t total = 0;
  auto err = doWithConn(ctx, [&](const pg::Runner& r) {
    return pageQuery(r, kSQL, "ORDER BY create_time DESC", PageOf(params), total, rows,
                             pg::MakeArgs(DomainOf(params)));
  });
  if (err) return Fail(err);
  model::MmExportUnreadyFilePage page;
  page.Total = total;
  page.Count = static_cast<int>(rows.size());
  page.Files.reserve(rows.size());
  for (auto& row : rows) page.Files.push_back(std::make_shared<model::MmExportUnreadyFile>(std::move(row)));
  return page;
}

Result<std::vector<model::MmExportFile>> Store::GetManualExportFilesNeedNotify(model::DBContext& ctx, int64_t userID,
                                                                                     Time after, Time until) const {
  return selectAll<model::MmExportFile>(ctx, kManualExportsNeedNotify, userID, after, until);
}

Result<bool> Store::CheckExportAccessPassword(model::DBContext& ctx, const model::MmExportFile& file,
                                                    const std::string& password) const {
  // An export without a stored password accepts none, not even an empty one.
  if (!file.AccessPassword) return false;
  const auto check = slowhash::CheckPassword(*file.AccessPassword, password);
  // A wrong password and a digest already in the current form both end here. What goes on is a
  // right password with a legacy digest, the one moment when the plain text is at hand to hash it
  // anew.
  if (!check.ok || !check.legacy) return check.ok;
  auto hash = slowhash::HashPassword(password);
  if (!hash) return Fail(hash.error());
  // Replaced only while the row still holds the digest that was checked.
  if (auto err = exec(ctx, kReplaceAccessPassword, file.ID, *file.AccessPassword, *hash); err) {
    // The caller gets an error here although the password was right, so an error must not be read
    // as a wrong password.
    return Fail(err);
  }
  // The answer stays true even if the replacement matched no row because the digest had changed
  // since file was read.
  return true;
}

Error Store::InsertFileInfo(model::DBContext& ctx, model::FileInfo& info) const {
  return doWithConn(ctx, [&](const pg::Runner& r) { return kInsertFileInfo.One(r, info); });
}

// Overwrites the full record, including history_time, ready and the upload counters, so f should
// be freshly read, and locked if uploads may be counting parts.
Error Store::UpdateFileInfo(model::DBContext& ctx, const model::FileInfo& f) const {
  return exec(ctx, kUpdateFileInfo, f.ID, f.Key, f.CreationTime, f.UploadedSize, f.HistoryTime,
                     f.HistoryUserID, f.HistoryReason, f.DomainID, f.MimeType, f.OriginalName, f.PartIndex, f.Ready,
                     f.TargetSize, f.UserID, f.ExpireTime, f.StorageLimitType);
}

// The result is the number of rows changed: 0 means that the id is unknown or the record is
// already deleted.
Result<int64_t> Store::RenameLiveFileInfo(model::DBContext& ctx, int64_t id, const std::optional<std::string>& name,
                                          const std::optional<Time>& expiry) const {
  return execCount(ctx, kRenameLiveFileInfo, id, name, expiry);
}

Result<model::FileInfo> Store::GetPresentFileInfoByID(model::DBContext& ctx, int64_t id) const {
  return getOne<model::FileInfo>(ctx, kPresentFileByID, id);
}

Result<model::FileInfo> Store::GetPresentFileInfoByKey(model::DBContext& ctx, const std::string& key) const {
  return getOne<model::FileInfo>(ctx, kPresentFileByKey, key);
}

Result<model::FileInfo> Store::GetUnreadyFileInfoByKey(model::DBContext& ctx, const std::string& key) const {
  return getOne<model::FileInfo>(ctx, kUnreadyFileByKey, key);
}

Error Store::IncrementPartIndexAndSize(model::DBContext& ctx, const std::string& key, int64_t partSize) const {
  return exec(ctx, kIncrementPart, key, partSize);
}

// Gives the size counted earlier for this part, or an empty optional when it had not been counted.
// A caller can thus charge the difference for a repeat and the full size for a new part.
Result<std::optional<int64_t>> Store::CountFilePart(model::DBContext& ctx, const std::string& key, int64_t index,
                                                    int64_t partSize) {
  int64_t before = -1;
  // Both statements share one transaction, so the lock from the first still holds while the second
  // counts. At the default isolation level the second also takes its snapshot after the wait, and
  // so sees a part that a rival send has just committed.
  Error err = doInTxWithConn(ctx, [&](const pg::Runner& r) -> Error {
    if (auto locked = r.Exec(kLockFileParts, key); !locked) return locked.error();
    return r.GetInto(before, kCountFilePart, key, index, partSize);
  });
  if (err) return Fail(err);
  // Only the negative marker means not counted. An earlier size of 0 is returned as a value, which
  // keeps an empty part distinct from a new one.
  if (before < 0) return std::optional<int64_t>();
  return std::optional<int64_t>(before);
}

Result<bool> Store::LockLiveFileInfo(model::DBContext& ctx, const std::string& key) const {
  return getOne<bool>(ctx, kLockLiveFileInfo, key);
}

Result<int64_t> Store::CountedFilePartSize(model::DBContext& ctx, const std::string& key, int64_t index) const {
  return getOne<int64_t>(ctx, kCountedFilePartSize, key, index);
}

// Removes the per-part sizes but not the totals in file_info. A part sent again afterwards would
// count as new and be added a second time.
Error Store::ForgetFileParts(model::DBContext& ctx, const std::string& key) const {
  return exec(ctx, kForgetFileParts, key);
}

Error Store::DeleteFileInfos(model::DBContext& ctx, const std::vector<model::FileInfo>& infos,
                                   const std::string& reason) const {
  // With nothing to delete, no statement is sent.
  if (infos.empty()) return Error();
  std::vector<int64_t> ids;
  ids.reserve(infos.size());
  for (const auto& info : infos) ids.push_back(info.ID);
  // One moment is taken for the whole batch, so its records carry the same history_time.
  return exec(ctx, kDeleteFileInfos, pg::In(ids), reason, ProcessNow());
}

Error Store::DeleteFileInfoByKey(model::DBContext& ctx, const std::string& key, const std::string& reason) const {
  return exec(ctx, kDeleteFileInfoByKey, key, reason, ProcessNow());
}

// The count tells the caller whether this call did the deleting: a second call for the same key
// finds no live row and returns 0.
Result<int64_t> Store::StampFileInfoDeleted(model::DBContext& ctx, const std::string& key,
                                            const std::string& reason) const {
  return execCount(ctx, kStampFileInfoDeleted, key, reason, ProcessNow());
}

Error Store::QueueStoredFileRemoval(model::DBContext& ctx, const std::string& key) const {
  return exec(ctx, kQueueStoredFileRemoval, key);
}

Error Store::DropStoredFileRemoval(model::DBContext& ctx, const std::string& key) const {
  return exec(ctx, kDropStoredFileRemoval, key);
}

Result<std::vector<std::string>> Store::ListStoredFileRemovals(model::DBContext& ctx, int64_t limit) const {
  // Entries whose key is in use again are cleared before the list is read, so that they neither
  // reach the caller nor take up places within the limit.
  if (Error err = exec(ctx, kDropStoredFileRemovalsInUse)) return Fail(err);
  return selectAll<std::string>(ctx, kListStoredFileRemovals, limit);
}

// Returns the new row's id, which DeleteStorageChargePending needs to settle the charge later.
Result<int64_t> Store::InsertStorageChargePending(model::DBContext& ctx,
                                                  const model::StorageChargePending& charge) const {
  return getOne<int64_t>(ctx, kInsertStorageChargePending, charge.StorageLimitType, charge.DomainID, charge.UserID,
                         charge.Amount, charge.ChargedAt);
}

// A count of 0 means that the row was already gone, for instance taken by
// TakeStaleStorageChargePending, so the caller can tell which side dealt with the charge.
Result<int64_t> Store::DeleteStorageChargePending(model::DBContext& ctx, int64_t id) const {
  return execCount(ctx, kDeleteStorageChargePending, id);
}

// Takes one charge per call, the lowest id above afterID. Passing the last id back in steps
// through the stale rows. The row is deleted as it is returned, so a rollback of the surrounding
// transaction puts it back.
Result<std::optional<model::StorageChargePending>> Store::TakeStaleStorageChargePending(model::DBContext& ctx,
                                                                                        Time chargedBy,
                                                                                        int64_t afterID) const {
  auto taken = getOne<model::StorageChargePending>(ctx, kTakeStaleStorageChargePending, chargedBy, afterID);
  if (taken) return std::optional<model::StorageChargePending>(std::move(*taken));
  // Finding nothing is a normal end, not a failure. It covers both no stale row above afterID and
  // rows that are all held by others at the moment.
  if (Is(taken.error(), ErrEntryNotFound())) return std::optional<model::StorageChargePending>();
  return Fail(taken.error());
}

// Not-found here can also mean that the record was renewed or deleted after it was listed, so a
// caller working from ListExpiredFiles should take it as nothing left to do.
Result<model::FileInfo> Store::LockExpiredFileInfoByKey(model::DBContext& ctx, const std::string& key,
                                                       Time moment) const {
  return getOne<model::FileInfo>(ctx, kLockExpiredFileInfo, key, moment);
}

// Takes no locks, so a listed file may change before it is handled. LockExpiredFileInfoByKey tests
// the same expiry again under a lock.
Result<std::vector<model::File>> Store::ListExpiredFiles(model::DBContext& ctx, Time moment) const {
  return selectAll<model::File>(ctx, kExpiredFiles, moment);
}

}  // namespace zc::store
