// The metadata store on the loopback PostgreSQL, one database per test.
#include "uploader/repository/store.h"

#include <gtest/gtest.h>

#include "common/pg/pool.h"
#include "support/pgdb.h"
#include "uploader/model/errors.h"

namespace zc::uploader::repository {
namespace {

::testing::AssertionResult Ok(const Error& err) {
  // An Error is true when it holds a failure. Tests therefore wrap calls that must succeed in
  // Ok(), while a bare ASSERT_TRUE or EXPECT_TRUE on a returned Error expects the call to fail.
  if (!err) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << err.Message();
}

// Failures are provoked on purpose here, so log lines below Panic are held back.
log::Logger Quiet() { return log::Logger(log::StderrSink(), log::Level::Panic); }

// GoogleTest builds a new fixture for each test, so each starts with its own database, already
// migrated by the New() in SetUp. A fatal failure in SetUp keeps the test body from running.
class Repo : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(db_.URL().empty());
    cfg_.DBURL = db_.URL();
    auto repo = New(cfg_, Quiet());
    ASSERT_TRUE(repo) << repo.error().Message();
    // The tests need the concrete Service to reach GetStore(), for the pool and for transactions.
    repo_ = std::dynamic_pointer_cast<Service>(*repo);
    ASSERT_TRUE(repo_);
  }

  // Runs on the pool with a fresh Context instead of ctx_, so checks do not go through a
  // transaction that ctx_ may carry.
  pg::Runner Runner() { return pg::Runner(*repo_->GetStore().Pool(), Context()); }

  // With no parts the file is whole and ready; with parts it is partial, and they are numbered
  // from 1: parts = 2 gives "part_1" and "part_2" of 10 bytes each. Size stays 100 either way.
  // Keys are unique in the table, so two stored files of one test need different keys.
  model::File NewFile(std::string key, int64_t parts = 0) {
    model::File f;
    f.Key = std::move(key);
    f.Type = "mmexport";
    f.MimeType = "video/mp4";
    f.OriginalName = "a.mp4";
    f.Size = 100;
    f.State = parts > 0 ? model::kStatePartial : model::kStateReady;
    for (int64_t i = 1; i <= parts; ++i) {
      model::FilePart p;
      p.PartNumber = i;
      p.Info = "part_" + std::to_string(i);
      p.Size = 10;
      f.Parts.push_back(p);
    }
    return f;
  }

  // A table name cannot be bound as a parameter, so it is pasted into the SQL: pass fixed names. A
  // failed query gives -1, which no real count equals.
  int64_t Count(std::string_view table) {
    auto n = Runner().Get<int64_t>(pg::Statement::Dynamic("SELECT count(*) FROM " + std::string(table)));
    EXPECT_TRUE(n) << n.error().Message();
    return n.value_or(-1);
  }

  // Declared first and so destroyed last: repo_, which holds the connection pool, is released
  // before the database object goes.
  testing::TempDatabase db_;
  config::Config cfg_;
  std::shared_ptr<Service> repo_;
  model::UContext ctx_ = model::NewContext(Context(), Quiet());
};

// SetUp has already run the migrations, so this reads their result. The lists are exact: a
// migration that adds a column, an index or a table has to extend them.
TEST_F(Repo, FreshDatabaseGetsTheSchemaOnceAndAgainNothing) {
  auto cols = Runner().Select<std::string>(pg::Statement::Dynamic(
      "SELECT table_name || '.' || column_name FROM information_schema.columns WHERE table_schema = 'public' "
      "ORDER BY table_name, ordinal_position"));
  ASSERT_TRUE(cols);
  EXPECT_EQ(*cols, (std::vector<std::string>{
                       "file_parts.id", "file_parts.created_at", "file_parts.deleted_at", "file_parts.file_id",
                       "file_parts.part_number", "file_parts.info", "file_parts.size", "files.id", "files.created_at",
                       "files.deleted_at", "files.key", "files.type", "files.mime_type", "files.original_name",
                       "files.size", "files.state", "files.multipart_write_id", "files.thumbnail_id",
                       "thumbnails.id", "thumbnails.created_at", "thumbnails.deleted_at", "thumbnails.key",
                       "thumbnails.file_id", "thumbnails.mime_type", "thumbnails.size",
                       "uploader_migration_lock.id", "uploader_schema_migrations.id",
                       "uploader_schema_migrations.applied_at"}));
  // Primary key indexes are left out by their name ending, which leaves the ones the migrations
  // name themselves.
  auto indexes = Runner().Select<std::string>(pg::Statement::Dynamic(
      "SELECT indexname FROM pg_indexes WHERE schemaname = 'public' AND indexname NOT LIKE '%pkey' ORDER BY 1"));
  ASSERT_TRUE(indexes);
  EXPECT_EQ(*indexes, (std::vector<std::string>{"idx_file_parts_deleted_at", "idx_file_parts_file_id",
                                                "idx_files_deleted_at", "idx_files_thumbnail_id",
                                                "idx_thumbnails_deleted_at", "uix_files_key", "uix_thumbnails_file_id",
                                                "uix_thumbnails_key"}));
  auto applied = Runner().Select<std::string>(
      pg::Statement::Dynamic("SELECT id FROM uploader_schema_migrations ORDER BY id"));
  ASSERT_TRUE(applied);
  EXPECT_EQ(*applied, (std::vector<std::string>{"001_create_files.sql", "002_create_file_parts.sql",
                                                "003_create_thumbnails.sql", "004_remove_obsolete_fields.sql"}));
  // A second start finds nothing to apply.
  ASSERT_TRUE(New(cfg_, Quiet()));
  EXPECT_EQ(Count("uploader_schema_migrations"), 4);
}

TEST_F(Repo, AForeignFirstMigrationRecordStopsStartUp) {
  // Renames the first applied record to an id that matches no migration, so the recorded history
  // no longer lines up with the known list.
  ASSERT_TRUE(Runner().Exec(pg::Statement::Dynamic(
      "UPDATE uploader_schema_migrations SET id = '000_other.sql' WHERE id = '001_create_files.sql'")));
  auto again = New(cfg_, Quiet());
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Message().starts_with("failed to apply migrations: ")) << again.error().Message();
  EXPECT_NE(again.error().Message().find("wrong applied migration was found: "), std::string::npos)
      << again.error().Message();
}

TEST_F(Repo, FilesWithPartsAreStoredTogetherOrNotAtAll) {
  model::File f = NewFile("k-parts", 2);
  ASSERT_TRUE(Ok(repo_->CreateFileMetadata(ctx_, f)));
  // Creating writes the new ID and creation time back into the caller's object.
  EXPECT_GT(f.ID, 0);
  ASSERT_TRUE(f.CreatedAt);
  auto read = repo_->GetFileMetadataByKey(ctx_, "k-parts");
  ASSERT_TRUE(read) << read.error().Message();
  ASSERT_EQ(read->Parts.size(), 2u);
  EXPECT_EQ(read->Parts[0].FileID, f.ID);
  EXPECT_EQ(read->Parts[1].Info, "part_2");
  // The column keeps microseconds.
  ASSERT_TRUE(read->CreatedAt);
  // The object in memory may hold nanoseconds that the column drops, so the two times may differ
  // by up to 1000 ns, which is one microsecond.
  EXPECT_LE(std::abs(*read->CreatedAt->UnixNano() - *f.CreatedAt->UnixNano()), 1000);
  EXPECT_EQ(read->MimeType, "video/mp4");

  // The second part does not fit its column: nothing of the file stays.
  model::File bad = NewFile("k-bad", 2);
  // 1 << 40 is 1,099,511,627,776, far above the 2,147,483,647 that 32 bits hold. The int64_t is
  // needed because shifting a plain int that far is undefined.
  bad.Parts[1].PartNumber = int64_t{1} << 40;
  ASSERT_TRUE(repo_->CreateFileMetadata(ctx_, bad));
  // The one file and two parts counted are those of "k-parts". The row of "k-bad" and its valid
  // first part must have been rolled back.
  EXPECT_EQ(Count("files"), 1);
  EXPECT_EQ(Count("file_parts"), 2);
}

TEST_F(Repo, APartSentAgainReplacesItsRow) {
  model::File f = NewFile("k-replace", 1);
  ASSERT_TRUE(Ok(repo_->CreateFileMetadata(ctx_, f)));
  auto read = repo_->GetFileMetadataByKey(ctx_, "k-replace");
  ASSERT_TRUE(read);
  // Round 0 adds part 2 with "etag-0" and size 7. Round 1 drops the loaded part 2 and sends a new
  // one, without the old row's ID, as "etag-1" with size 8.
  for (int round = 0; round < 2; ++round) {
    std::erase_if(read->Parts, [](const model::FilePart& p) { return p.PartNumber == 2; });
    model::FilePart p;
    p.PartNumber = 2;
    p.Info = "etag-" + std::to_string(round);
    p.Size = 7 + round;
    read->Parts.push_back(p);
    ASSERT_TRUE(Ok(repo_->UpdateFileMetadata(ctx_, *read)));
    // Read again so that the next round starts from the stored rows and not from the list just
    // sent.
    read = repo_->GetFileMetadataByKey(ctx_, "k-replace");
    ASSERT_TRUE(read);
  }
  // A part 2 left over from round 0 would make this three.
  ASSERT_EQ(read->Parts.size(), 2u);
  EXPECT_EQ(read->Parts[1].Info, "etag-1");
  EXPECT_EQ(read->Parts[1].Size, 8);
}

TEST_F(Repo, NotFoundAnswersAndEmptyLists) {
  struct Case {
    Error err;
    std::string want;
  };
  auto by_key = repo_->GetFileMetadataByKey(ctx_, "nope");
  auto by_id = repo_->GetFileMetadataByID(ctx_, 77);
  auto thumb = repo_->GetThumbnail(ctx_, 0);
  for (const auto& c : std::vector<Case>{{by_key.error(), "file metadata not found by key=nope"},
                                         {by_id.error(), "file metadata not found by id=77"},
                                         {thumb.error(), "thumbnail not found by id=0"}}) {
    // The HTTP error is taken out of the general Error; without one inside there would be no
    // status to compare.
    auto h = model::HTTPErrorOf(c.err);
    ASSERT_TRUE(h) << c.err.Message();
    EXPECT_EQ(h->Status(), 404);
    EXPECT_EQ(h->Description(), c.want);
  }
  // A category without files is a success with an empty list, unlike the lookups of a single entry
  // above, which answer 404.
  auto none = repo_->GetFilesMetadataByCategory(ctx_, "backupZip");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  model::File whole = NewFile("k-whole");
  ASSERT_TRUE(Ok(repo_->CreateFileMetadata(ctx_, whole)));
  EXPECT_TRUE(repo_->GetFileMetadataByKey(ctx_, "k-whole")->Parts.empty());
}

TEST_F(Repo, ThumbnailsLinkTheirFileAndHoldItsRow) {
  model::File f = NewFile("k-thumb", 1);
  ASSERT_TRUE(Ok(repo_->CreateFileMetadata(ctx_, f)));
  model::Thumbnail t;
  t.Key = "t-key";
  t.FileID = f.ID;
  t.MimeType = "image/jpeg";
  t.Size = 5;
  ASSERT_TRUE(Ok(repo_->CreateThumbnail(ctx_, t)));
  // Creating the thumbnail also sets the link on the file's row, so the two rows point at each
  // other.
  EXPECT_EQ(repo_->GetFileMetadataByID(ctx_, f.ID)->ThumbnailID, t.ID);
  // One thumbnail per file.
  model::Thumbnail second = t;
  // With a new key, the unique index on thumbnail keys cannot be what refuses this row; the file
  // ID is still the same.
  second.Key = "t-key-2";
  EXPECT_TRUE(repo_->CreateThumbnail(ctx_, second));
  // The file's row cannot go while its thumbnail's row refers to it; nothing is lost.
  auto read = repo_->GetFileMetadataByKey(ctx_, "k-thumb");
  ASSERT_TRUE(read);
  EXPECT_TRUE(repo_->DeleteFileMetadata(ctx_, *read));
  // The part is still there after the refused delete, so removing a file and its parts is one
  // unit.
  EXPECT_EQ(Count("file_parts"), 1);
  // The thumbnail has to go first; after that the same delete, with the same object read before,
  // succeeds.
  ASSERT_TRUE(Ok(repo_->DeleteThumbnail(ctx_, t)));
  ASSERT_TRUE(Ok(repo_->DeleteFileMetadata(ctx_, *read)));
  EXPECT_EQ(Count("files"), 0);
  EXPECT_EQ(Count("file_parts"), 0);
  EXPECT_TRUE(model::HTTPErrorOf(repo_->CreateThumbnail(ctx_, t)));  // its file is gone: 404
}

TEST_F(Repo, TransactionsJoinAndRollBack) {
  Store& store = repo_->GetStore();
  model::File a = NewFile("k-a"), b = NewFile("k-b");
  // The open transaction travels in ctx_, which is how InsertFile joins it without being handed
  // one. An error returned from the callback rolls the work back.
  Error err = store.DoInTransactionMode(ctx_, [&]() -> Error {
    if (auto e = store.InsertFile(ctx_, a); e) return e;
    // A nested call joins the outer transaction; its failure is the outer caller's to handle.
    Error inner = store.DoInTransactionMode(ctx_, [&]() -> Error {
      if (auto e = store.InsertFile(ctx_, b); e) return e;
      return NewError("inner failure");
    });
    EXPECT_EQ(inner.Message(), "inner failure");
    // Returning an error here undoes both inserts, the nested one included, so no file is counted
    // below.
    return NewError("outer failure");
  });
  EXPECT_EQ(err.Message(), "outer failure");
  // The transaction is taken out of ctx_ at the end, so the context can be used again.
  EXPECT_FALSE(ctx_.GetStoreTx().has_value());
  EXPECT_EQ(Count("files"), 0);

  // A value of another type in the transaction's place is reported as an error; the callback's
  // success does not hide it.
  ctx_.SetStoreTx(std::string("not a transaction"));
  Error nil = store.DoInTransactionMode(ctx_, [] { return Error(); });
  EXPECT_EQ(nil.Message(), "transaction context set but is nil");
  // Without this, the calls below would find the same wrong value in ctx_.
  ctx_.ClearStoreTx();

  // Operation texts wrap the store's errors.
  auto dup = NewFile("k-a");
  // The earlier insert of this file was rolled back, so its key is free again. The second file
  // under "k-a" then breaks the unique index.
  ASSERT_TRUE(Ok(repo_->CreateFileMetadata(ctx_, a)));
  Error unique = repo_->CreateFileMetadata(ctx_, dup);
  ASSERT_TRUE(unique);
  EXPECT_TRUE(unique.Message().starts_with("insert file failed: ")) << unique.Message();
  auto missing = store.GetFile(ctx_, 999);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "get file failed: entry not found in store");
  // The added text keeps the cause: Is() still finds the not-found error beneath "get file failed:
  // ".
  EXPECT_TRUE(Is(missing.error(), ErrEntryNotFound()));
}

}  // namespace
}  // namespace zc::uploader::repository
