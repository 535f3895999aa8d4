// The metadata of stored files: what the rest of the service asks of its PostgreSQL store. Every
// operation takes the request context first; a store transaction open in that context's slot is
// used, else the pool.
//
// Not-found reads answer the 404 HTTPErrors "file metadata not found by id=%d", "file metadata
// not found by key=%s" and "thumbnail not found by id=%d".
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/log.h"
#include "uploader/config/config.h"
#include "uploader/model/context.h"
#include "uploader/model/records.h"

namespace zc::uploader::repository {

class Repository {
 public:
  virtual ~Repository() = default;

  // Sets CreatedAt (also of each part) and stores the file, and its parts in the same transaction;
  // the new ids are read back into the records.
  virtual Error CreateFileMetadata(model::UContext& ctx, model::File& file) = 0;
  // Writes the file's row; in the same transaction stores each part that has no FileID yet, after
  // deleting a recorded part with the same number (a part sent again replaces the earlier one).
  virtual Error UpdateFileMetadata(model::UContext& ctx, model::File& file) = 0;
  // Deletes the part rows (when the record holds parts) and the file row in one transaction.
  virtual Error DeleteFileMetadata(model::UContext& ctx, const model::File& file) = 0;
  virtual Result<model::File> GetFileMetadataByID(model::UContext& ctx, int64_t id) = 0;
  // With its recorded parts.
  virtual Result<model::File> GetFileMetadataByKey(model::UContext& ctx, std::string_view key) = 0;
  virtual Result<std::vector<model::File>> GetFilesMetadataByCategory(model::UContext& ctx, std::string_view category) = 0;
  // Stores the thumbnail and links the file to it, in one transaction.
  virtual Error CreateThumbnail(model::UContext& ctx, model::Thumbnail& thumbnail) = 0;
  // Deletes the thumbnail row; the file's link is left as it is.
  virtual Error DeleteThumbnail(model::UContext& ctx, const model::Thumbnail& thumbnail) = 0;
  virtual Result<model::Thumbnail> GetThumbnail(model::UContext& ctx, int64_t id) = 0;
};

// "entry not found in store": a single-row read that found no row.
const Error& ErrEntryNotFound();

// Whether a failed write may have been applied all the same: its session was lost after the
// statement or COMMIT went out, so only a later read can tell.
bool MayHaveBeenWritten(const Error& err);

// Opens the metadata store of UPLOADER_DB_URL: parses it ("can't parse postgres connection config:
// %w"), waits until the database answers ("could not ping database"), keeps at most 4 idle and 16
// open connections of at most 30 seconds of life, and applies the migrations under the lock table
// uploader_migration_lock ("failed to apply migrations: %w"). When stop ends first (a stop request
// during start-up), the wait ends with its error.
Result<std::shared_ptr<Repository>> New(const config::Config& cfg, const log::Logger& logger,
                                        const Context& stop = Context());

}  // namespace zc::uploader::repository
