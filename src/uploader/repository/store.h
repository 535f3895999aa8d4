// The SQL operations on the upload service's tables, and the metadata service over them.
//
// Every operation runs on the transaction held in the request context's slot when there is one,
// else on the pool. Each wraps its failure as "<operation text>: <cause>"; a single-row read that
// finds nothing fails with ErrEntryNotFound() inside that text.
#pragma once

#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "common/pg/migrate.h"
#include "common/pg/pool.h"
#include "common/pg/runner.h"
#include "uploader/repository/repository.h"

namespace zc::uploader::repository {

// The migration set with its lock table (uploader_migration_lock) and records table
// (uploader_schema_migrations).
pg::MigrationSource Migrations();

class Store {
 public:
  Store(std::shared_ptr<pg::Pool> pool, log::Logger log) : pool_(std::move(pool)), log_(std::move(log)) {}

  // Runs fn in the context's transaction, or in a new one that commits when fn succeeds.
  Error DoInTransactionMode(model::UContext& ctx, const std::function<Error()>& fn);

  Error InsertFile(model::UContext& ctx, model::File& file);
  Result<model::File> GetFile(model::UContext& ctx, int64_t id);
  Result<model::File> GetFileByKey(model::UContext& ctx, std::string_view key);
  Error UpdateFile(model::UContext& ctx, const model::File& file);
  Error DeleteFile(model::UContext& ctx, int64_t id);
  Error InsertFilePart(model::UContext& ctx, model::FilePart& part);
  Result<std::vector<model::FilePart>> GetFileParts(model::UContext& ctx, int64_t file_id);
  Error DeleteFileParts(model::UContext& ctx, int64_t file_id);
  // Deletes the parts of a file with the given number (a part sent again).
  Error DeleteFilePart(model::UContext& ctx, int64_t file_id, int64_t part_number);
  Result<std::vector<model::File>> GetFilesByCategory(model::UContext& ctx, std::string_view category);
  Error InsertThumbnail(model::UContext& ctx, model::Thumbnail& thumbnail);
  Result<model::Thumbnail> GetThumbnail(model::UContext& ctx, int64_t id);
  Error DeleteThumbnail(model::UContext& ctx, int64_t id);

  const std::shared_ptr<pg::Pool>& Pool() const { return pool_; }

 private:
  // The runner of the context: its transaction, else the pool.
  Result<pg::Runner> RunnerOf(model::UContext& ctx);

  std::shared_ptr<pg::Pool> pool_;
  log::Logger log_;
};

// The Repository over a Store.
class Service final : public Repository {
 public:
  Service(std::shared_ptr<Store> store, log::Logger log) : store_(std::move(store)), log_(std::move(log)) {}

  Error CreateFileMetadata(model::UContext& ctx, model::File& file) override;
  Error UpdateFileMetadata(model::UContext& ctx, model::File& file) override;
  Error DeleteFileMetadata(model::UContext& ctx, const model::File& file) override;
  Result<model::File> GetFileMetadataByID(model::UContext& ctx, int64_t id) override;
  Result<model::File> GetFileMetadataByKey(model::UContext& ctx, std::string_view key) override;
  Result<std::vector<model::File>> GetFilesMetadataByCategory(model::UContext& ctx, std::string_view category) override;
  Error CreateThumbnail(model::UContext& ctx, model::Thumbnail& thumbnail) override;
  Error DeleteThumbnail(model::UContext& ctx, const model::Thumbnail& thumbnail) override;
  Result<model::Thumbnail> GetThumbnail(model::UContext& ctx, int64_t id) override;

  Store& GetStore() { return *store_; }

 private:
  std::shared_ptr<Store> store_;
  log::Logger log_;
};

}  // namespace zc::uploader::repository
