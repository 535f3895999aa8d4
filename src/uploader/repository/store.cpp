/*
 * Implements the metadata repository on PostgreSQL in two layers. Store runs one SQL statement per
 * data method; Service, the Repository that New returns, combines them into transactions, sets
 * creation times and turns a missing row into a 404. Store methods take their runner from
 * RunnerOf, which uses the transaction in the request context's slot or else the pool, so steps
 * run inside DoInTransactionMode share a transaction without being handed it. Errors gain the text
 * of the failed step and, unless a row was just missing, the database mark that the answer code
 * looks for.
 */
#include "uploader/repository/store.h"

#include <fmt/format.h>

#include "common/http/texts.h"
#include "common/pg/errors.h"
#include "common/pg/insert.h"
#include "common/pg/ping.h"
#include "common/pg/record.h"
#include "common/pg/tx.h"
#include "common/strings.h"
#include "common/unavailable.h"
#include "uploader/model/errors.h"

template <>
struct zc::pg::Columns<zc::uploader::model::File> {
  using T = zc::uploader::model::File;
  // Ties each column name to the member that holds it. Parts has no entry because its rows live in
  // file_parts and are read by a statement of their own.
  static constexpr auto fields = zc::Fields(
      Col("id", &T::ID), Col("created_at", &T::CreatedAt), Col("deleted_at", &T::DeletedAt), Col("key", &T::Key),
      Col("type", &T::Type), Col("mime_type", &T::MimeType), Col("original_name", &T::OriginalName),
      Col("size", &T::Size), Col("state", &T::State), Col("multipart_write_id", &T::MultipartWriteID),
      Col("thumbnail_id", &T::ThumbnailID));
};

template <>
struct zc::pg::Columns<zc::uploader::model::FilePart> {
  using T = zc::uploader::model::FilePart;
  static constexpr auto fields =
      zc::Fields(Col("id", &T::ID), Col("created_at", &T::CreatedAt), Col("deleted_at", &T::DeletedAt),
                      Col("file_id", &T::FileID), Col("part_number", &T::PartNumber), Col("info", &T::Info),
                      Col("size", &T::Size));
};

template <>
struct zc::pg::Columns<zc::uploader::model::Thumbnail> {
  using T = zc::uploader::model::Thumbnail;
  // file_id points from the thumbnail to its file, while thumbnail_id in files points back;
  // CreateThumbnail sets both.
  static constexpr auto fields =
      zc::Fields(Col("id", &T::ID), Col("created_at", &T::CreatedAt), Col("deleted_at", &T::DeletedAt),
                      Col("key", &T::Key), Col("file_id", &T::FileID), Col("mime_type", &T::MimeType),
                      Col("size", &T::Size));
};

namespace zc::uploader::repository {

std::span<const pg::EmbeddedFile> MigrationFiles();

namespace {

using model::File;
using model::FilePart;
using model::Thumbnail;

// The id is not written but read back, so the database assigns it. CreateFileMetadata relies on
// this to fill the parts' FileID.
const pg::Insert<File> kInsertFile("files",
                                   {"created_at", "deleted_at", "key", "type", "mime_type", "original_name", "size",
                                    "state", "multipart_write_id", "thumbnail_id"},
                                   {"id"});
const pg::Statement kGetFile(
    "SELECT id, created_at, deleted_at, key, type, mime_type, original_name, size, state, multipart_write_id, "
    "thumbnail_id FROM files WHERE id = $1");
// Should several rows hold the same key, the one with the lowest id is always chosen.
const pg::Statement kGetFileByKey(
    "SELECT id, created_at, deleted_at, key, type, mime_type, original_name, size, state, multipart_write_id, "
    "thumbnail_id FROM files WHERE key = $1 ORDER BY id LIMIT 1");
// Writes every column, so the record must be complete: a member left unset overwrites the stored
// value with NULL. The id is $1, which is why UpdateFile passes f.ID first and then the members in
// the order of this list.
const pg::Statement kUpdateFile(
    "UPDATE files SET created_at = $2, deleted_at = $3, key = $4, type = $5, mime_type = $6, original_name = $7, "
    "size = $8, state = $9, multipart_write_id = $10, thumbnail_id = $11 WHERE id = $1");
const pg::Statement kDeleteFile("DELETE FROM files WHERE id = $1");
// There is no ORDER BY, so callers can't count on any order of the files.
const pg::Statement kGetFilesByCategory(
    "SELECT id, created_at, deleted_at, key, type, mime_type, original_name, size, state, multipart_write_id, "
    "thumbnail_id FROM files WHERE type = $1");

const pg::Insert<FilePart> kInsertFilePart("file_parts",
                                           {"created_at", "deleted_at", "file_id", "part_number", "info", "size"},
                                           {"id"});
// Parts come in the order of their numbers, with the id settling ties.
const pg::Statement kGetFileParts(
    "SELECT id, created_at, deleted_at, file_id, part_number, info, size FROM file_parts WHERE file_id = $1 "
    "ORDER BY part_number, id");
const pg::Statement kDeleteFileParts("DELETE FROM file_parts WHERE file_id = $1");
const pg::Statement kDeleteFilePart("DELETE FROM file_parts WHERE file_id = $1 AND part_number = $2");

const pg::Insert<Thumbnail> kInsertThumbnail("thumbnails",
                                             {"created_at", "deleted_at", "key", "file_id", "mime_type", "size"},
                                             {"id"});
const pg::Statement kGetThumbnail(
    "SELECT id, created_at, deleted_at, key, file_id, mime_type, size FROM thumbnails WHERE id = $1");
const pg::Statement kDeleteThumbnail("DELETE FROM thumbnails WHERE id = $1");

// The request context as the carrier of its transaction.
class Carrier final : public pg::TxCarrier {
 public:
  // Keeps a reference, so a Carrier must not outlive the context. What is set through it lands in
  // the request's own slot, where a Carrier made later for the same context finds it.
  explicit Carrier(model::UContext& ctx) : ctx_(ctx) {}
  Context GetContext() const override { return ctx_.GetContext(); }
  std::any GetStoreTx() const override { return ctx_.GetStoreTx(); }
  void SetStoreTx(std::any tx) override { ctx_.SetStoreTx(std::move(tx)); }
  void ClearStoreTx() override { ctx_.ClearStoreTx(); }
  // A UContext holds no functions to run after a commit, so there are none to hand over.
  std::vector<pg::AfterCommitFunc> TakeAfterCommitFuncs() override { return {}; }

 private:
  model::UContext& ctx_;
};

// The step's text before the database's failure, which is marked as one (model::DatabaseFailed);
// a row that is not there is the store's own answer.
Error Wrap(std::string_view text, Error err) {
  // No error in gives no error out, which lets callers pass a statement's result straight through.
  if (!err) return {};
  // A missing row becomes "get file failed: entry not found in store" without the database mark,
  // so callers can recognise it with Is. Any other error gets the mark, which keeps its text out
  // of the client's answer.
  err = err == pg::ErrNoRows() ? ErrEntryNotFound() : model::DatabaseFailed(err);
  return Errorf("{}: {}", text, err);
}

template <class T>
Result<T> Wrap(std::string_view text, Result<T> r) {
  if (r) return r;
  return Fail(Wrap(text, r.error()));
}

}  // namespace

// ErrUnavailable means that nothing of the request was done, so only a connection failure without
// it leaves the outcome of a write open.
bool MayHaveBeenWritten(const Error& err) { return pg::IsConnectionFailure(err) && !Is(err, ErrUnavailable()); }

const Error& ErrEntryNotFound() {
  // Allocated once and never freed, so the reference stays valid even while other static objects
  // are destroyed at exit.
  static const Error& err = *new Error(NewError("entry not found in store"));
  return err;
}

pg::MigrationSource Migrations() {
  pg::MigrationSource src;
  src.files = MigrationFiles();
  src.lock_table = "uploader_migration_lock";
  src.records_table = "uploader_schema_migrations";
  return src;
}

// ---- Store ---------------------------------------------------------------------------------------

Result<pg::Runner> Store::RunnerOf(model::UContext& ctx) {
  // There are three outcomes: an error when the slot can't be used, a transaction when one is
  // open, and a null pointer when none is. In the last case the statement goes to the pool and
  // stands on its own.
  Carrier carrier(ctx);
  auto tx = pg::CarriedTx(carrier);
  if (!tx) return Fail(tx.error());
  if (*tx) return pg::Runner(**tx, ctx.GetContext());
  return pg::Runner(*pool_, ctx.GetContext());
}

// The steps in fn must pass this same ctx to the Store methods. RunInTx keeps the transaction in
// its slot, and a step given another context would run outside the transaction.
Error Store::DoInTransactionMode(model::UContext& ctx, const std::function<Error()>& fn) {
  Carrier carrier(ctx);
  Error steps;
  // steps keeps what fn returned so that err can be compared with it. When an insert fails, err
  // equals steps and keeps its "insert file failed" text; when COMMIT fails, steps is empty, so
  // err differs and gets the "transaction failed" text.
  Error err = pg::RunInTx(pool_, carrier, "", [&] { return steps = fn(); });
  // What the steps returned travels as it is, and so does a slot that holds no transaction; a
  // failure of the transaction itself (its BEGIN or COMMIT) is the database's.
  if (err && err != steps && err != pg::ErrNilTxInContext()) {
    return Errorf("transaction failed: {}", model::DatabaseFailed(err));
  }
  return err;
}

// The Store methods below share this shape: get a runner, run one statement, and put the same step
// text before a failure of either.
Error Store::InsertFile(model::UContext& ctx, File& file) {
  auto r = RunnerOf(ctx);
  if (!r) return Wrap("insert file failed", r.error());
  return Wrap("insert file failed", kInsertFile.One(*r, file));
}

Result<File> Store::GetFile(model::UContext& ctx, int64_t id) {
  auto r = RunnerOf(ctx);
  if (!r) return Fail(Wrap("get file failed", r.error()));
  return Wrap("get file failed", r->Get<File>(kGetFile, id));
}

Result<File> Store::GetFileByKey(model::UContext& ctx, std::string_view key) {
  auto r = RunnerOf(ctx);
  if (!r) return Fail(Wrap("get file by key failed", r.error()));
  return Wrap("get file by key failed", r->Get<File>(kGetFileByKey, std::string(key)));
}

Error Store::UpdateFile(model::UContext& ctx, const File& f) {
  auto r = RunnerOf(ctx);
  if (!r) return Wrap("update file failed", r.error());
  auto n = r->Exec(kUpdateFile, f.ID, f.CreatedAt, f.DeletedAt, f.Key, f.Type, f.MimeType, f.OriginalName, f.Size,
                   f.State, f.MultipartWriteID, f.ThumbnailID);
  // Only a failure is reported: an id that matches no row updates nothing and still counts as
  // success.
  return n ? Error() : Wrap("update file failed", n.error());
}

Error Store::DeleteFile(model::UContext& ctx, int64_t id) {
  auto r = RunnerOf(ctx);
  if (!r) return Wrap("delete file failed", r.error());
  auto n = r->Exec(kDeleteFile, id);
  return n ? Error() : Wrap("delete file failed", n.error());
}

Error Store::InsertFilePart(model::UContext& ctx, FilePart& part) {
  auto r = RunnerOf(ctx);
  if (!r) return Wrap("insert file part failed", r.error());
  return Wrap("insert file part failed", kInsertFilePart.One(*r, part));
}

Result<std::vector<FilePart>> Store::GetFileParts(model::UContext& ctx, int64_t file_id) {
  auto r = RunnerOf(ctx);
  if (!r) return Fail(Wrap("get file parts failed", r.error()));
  return Wrap("get file parts failed", r->Select<FilePart>(kGetFileParts, file_id));
}

Error Store::DeleteFileParts(model::UContext& ctx, int64_t file_id) {
  auto r = RunnerOf(ctx);
  if (!r) return Wrap("delete file pars failed", r.error());
  auto n = r->Exec(kDeleteFileParts, file_id);
  return n ? Error() : Wrap("delete file pars failed", n.error());
}

Error Store::DeleteFilePart(model::UContext& ctx, int64_t file_id, int64_t part_number) {
  auto r = RunnerOf(ctx);
  if (!r) return Wrap("delete file part failed", r.error());
  // Deleting a part number that was never recorded is no error, so UpdateFileMetadata can call
  // this before every insert without looking first.
  auto n = r->Exec(kDeleteFilePart, file_id, part_number);
  return n ? Error() : Wrap("delete file part failed", n.error());
}

Result<std::vector<File>> Store::GetFilesByCategory(model::UContext& ctx, std::string_view category) {
  auto r = RunnerOf(ctx);
  if (!r) return Fail(Wrap("get files by type failed", r.error()));
  return Wrap("get files by type failed", r->Select<File>(kGetFilesByCategory, std::string(category)));
}

Error Store::InsertThumbnail(model::UContext& ctx, Thumbnail& thumbnail) {
  auto r = RunnerOf(ctx);
  if (!r) return Wrap("insert thumbnail failed", r.error());
  return Wrap("insert thumbnail failed", kInsertThumbnail.One(*r, thumbnail));
}

Result<Thumbnail> Store::GetThumbnail(model::UContext& ctx, int64_t id) {
  auto r = RunnerOf(ctx);
  if (!r) return Fail(Wrap("get thumbnail failed", r.error()));
  return Wrap("get thumbnail failed", r->Get<Thumbnail>(kGetThumbnail, id));
}

Error Store::DeleteThumbnail(model::UContext& ctx, int64_t id) {
  auto r = RunnerOf(ctx);
  if (!r) return Wrap("delete thumbnail failed", r.error());
  auto n = r->Exec(kDeleteThumbnail, id);
  return n ? Error() : Wrap("delete thumbnail failed", n.error());
}

// ---- Service -------------------------------------------------------------------------------------

Error Service::CreateFileMetadata(model::UContext& ctx, File& file) {
  // Taken once, so the file and all its parts carry exactly the same creation time.
  Time now = Time::Now();
  file.CreatedAt = now;
  // A single insert is atomic by itself and needs no transaction.
  if (file.Parts.empty()) return store_->InsertFile(ctx, file);
  return store_->DoInTransactionMode(ctx, [&]() -> Error {
    if (auto err = store_->InsertFile(ctx, file); err) return err;
    for (auto& part : file.Parts) {
      part.CreatedAt = now;
      // Valid only after InsertFile has filled file.ID, so the file has to be inserted before its
      // parts.
      part.FileID = file.ID;
      if (auto err = store_->InsertFilePart(ctx, part); err) return err;
    }
    return {};
  });
}

Error Service::UpdateFileMetadata(model::UContext& ctx, File& file) {
  if (file.Parts.empty()) return store_->UpdateFile(ctx, file);
  return store_->DoInTransactionMode(ctx, [&]() -> Error {
    // The file's row is written first: its lock orders two sends' records of one file, so that
    // the later one's deletion sees the row the earlier one inserted for the same number.
    if (auto err = store_->UpdateFile(ctx, file); err) return err;
    for (auto& part : file.Parts) {
      // A FileID marks a part as already recorded. If parts 1 and 2 were read with FileID 7 and
      // part 3 was appended without one, only part 3 is written. An absent FileID and 0 are
      // treated alike.
      if (part.FileID.value_or(0) != 0) continue;
      part.FileID = file.ID;
      // A part sent again replaces the row of its number.
      if (auto err = store_->DeleteFilePart(ctx, file.ID, part.PartNumber.value_or(0)); err) return err;
      if (auto err = store_->InsertFilePart(ctx, part); err) return err;
    }
    return {};
  });
}

Error Service::DeleteFileMetadata(model::UContext& ctx, const File& file) {
  return store_->DoInTransactionMode(ctx, [&]() -> Error {
    // Part rows are deleted only if the record was loaded with its parts. A record from
    // GetFileMetadataByID has none, so GetFileMetadataByKey is the read to use before deleting a
    // file that was sent in parts.
    if (!file.Parts.empty()) {
      if (auto err = store_->DeleteFileParts(ctx, file.ID); err) return err;
    }
    return store_->DeleteFile(ctx, file.ID);
  });
}

Result<File> Service::GetFileMetadataByID(model::UContext& ctx, int64_t id) {
  auto file = store_->GetFile(ctx, id);
  // Only a missing row becomes a 404. Other errors pass unchanged and keep their database mark,
  // from which the answer's 500 or 503 is chosen.
  if (!file && Is(file.error(), ErrEntryNotFound())) {
    return Fail(model::NewHTTPError(404, fmt::format("file metadata not found by id={}", id)));
  }
  return file;
}

Result<File> Service::GetFileMetadataByKey(model::UContext& ctx, std::string_view key) {
  // A key the store could not hold (a NUL byte, bytes that are not UTF-8) names no file; asked
  // for, it would fail the statement.
  Result<File> file = Fail(ErrEntryNotFound());
  // CheckText returning no error lets the query run. Otherwise file keeps the ErrEntryNotFound set
  // above and takes the same 404 path as a key without a row.
  if (!http::CheckText("key", key)) file = store_->GetFileByKey(ctx, key);
  if (!file) {
    if (Is(file.error(), ErrEntryNotFound())) {
      return Fail(model::NewHTTPError(404, fmt::format("file metadata not found by key={}", key)));
    }
    return file;
  }
  auto parts = store_->GetFileParts(ctx, file->ID);
  // A failed read of the parts fails the whole call, since a file returned with empty Parts would
  // look like one that has none.
  if (!parts) return Fail(parts.error());
  file->Parts = std::move(*parts);
  return file;
}

Result<std::vector<File>> Service::GetFilesMetadataByCategory(model::UContext& ctx, std::string_view category) {
  return store_->GetFilesByCategory(ctx, category);
}

Error Service::CreateThumbnail(model::UContext& ctx, Thumbnail& thumbnail) {
  thumbnail.CreatedAt = Time::Now();
  // Checks that the file exists before anything is inserted; a thumbnail without a FileID is
  // looked up under id 0. The full record is needed again below, because UpdateFile writes every
  // column.
  auto file = GetFileMetadataByID(ctx, thumbnail.FileID.value_or(0));
  if (!file) return file.error();
  return store_->DoInTransactionMode(ctx, [&]() -> Error {
    if (auto err = store_->InsertThumbnail(ctx, thumbnail); err) return err;
    // The thumbnail's id is known only after its insert, so the link must be written second. Both
    // steps share one transaction, so a failed link doesn't leave a thumbnail row behind.
    file->ThumbnailID = thumbnail.ID;
    return store_->UpdateFile(ctx, *file);
  });
}

Error Service::DeleteThumbnail(model::UContext& ctx, const Thumbnail& thumbnail) {
  return store_->DeleteThumbnail(ctx, thumbnail.ID);
}

Result<Thumbnail> Service::GetThumbnail(model::UContext& ctx, int64_t id) {
  auto t = store_->GetThumbnail(ctx, id);
  if (!t && Is(t.error(), ErrEntryNotFound())) {
    return Fail(model::NewHTTPError(404, fmt::format("thumbnail not found by id={}", id)));
  }
  return t;
}

// ---- opening -------------------------------------------------------------------------------------

Result<std::shared_ptr<Repository>> New(const config::Config& cfg, const log::Logger& logger, const Context& stop) {
  pg::PoolOptions opts;
  opts.max_idle = 4;
  opts.max_open = 16;
  opts.max_lifetime = std::chrono::seconds(30);
  // Checked before parsing, so a missing or blank URL gives a message that names the setting
  // rather than a parse error.
  if (TrimSpace(cfg.DBURL).empty()) {
    return Fail(NewError("UPLOADER_DB_URL is not set: set the PostgreSQL connection URL of the uploader"));
  }
  auto pool = pg::Pool::New(cfg.DBURL, opts);
  if (!pool) return Fail(Errorf("can't parse postgres connection config: {}", pool.error()));
  // The wait comes before the migrations, so they start only once the database has answered. Both
  // take stop, so a stop request reaches either of them.
  if (auto err = pg::MustPing(**pool, logger, pg::Backoff(), stop, pg::PingTarget{"UPLOADER_DB_URL", cfg.DBURL}); err) return Fail(err);
  if (auto err = pg::MigrateAtStart(*pool, logger, Migrations(), stop, pg::PingTarget{"UPLOADER_DB_URL", cfg.DBURL});
      err) {
    return Fail(Errorf("failed to apply migrations: {}", err));
  }
  // The pool is moved into the store only here, after its last use above. From then on the Service
  // holds the Store, and the Store holds the pool.
  auto store = std::make_shared<Store>(std::move(*pool), logger);
  return std::shared_ptr<Repository>(std::make_shared<Service>(std::move(store), logger));
}

}  // namespace zc::uploader::repository
