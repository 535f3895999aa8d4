// The disk back end: a file's bytes lie at "<root>/<key>"; a write in parts keeps its parts as
// "<root>/temp/<write id>/part_<n>" until they are joined. Files are created 0640 and folders
// 0750, by the rules of common/files.h (no symbolic links, regular files of this user only).
//
// Nothing takes a file's or a part's name before it is whole: a whole file, a part (also one sent
// again) and the joined parts are written under a name of their own (".<name>.<uuid>.tmp", in the
// root or the write's folder) and renamed into place, so a failed or cut send keeps the earlier
// part of its number, a failed commit leaves no file and keeps the parts, and a crash leaves no
// file under a stored one's name. What crashed writes left goes at the next start (Prepare) and at
// each sweep while the store runs (SweepEvery), once it is an hour old.
// Error texts name files inside the folder ("temp/<id>/part_2"), never the folder itself.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "uploader/storage/storage.h"

namespace zc::uploader::storage {

class LocalFileStore final : public Storage {
 public:
  explicit LocalFileStore(std::string root);
  ~LocalFileStore() override;

  // Makes the root folder (and its parents) when missing, and removes the files being written
  // there and in the folders of writes in parts that are older than an hour: no running write
  // keeps one that long, so they are what writes cut by a crash left.
  Error Prepare() const;
  // Removes those leftovers again every period, from a thread of the store's own, until
  // StopBackgroundWork or the store's end: a crashed uploader is started again within seconds,
  // when what it left is too young for that start, and may then run for months.
  void SweepEvery(std::chrono::milliseconds period);
  void StopBackgroundWork() override;

  Error AbortMultipartFile(const Context& ctx, const model::File& file) override;
  Error CommitMultipartFile(const Context& ctx, const model::File& file) override;
  Result<std::string> GenerateDownloadLink(const Context& ctx, const model::File& file) override;
  Result<std::string> GetFile(const Context& ctx, const model::File& file) override;
  std::string GetFilePath(std::string_view key) const override;
  Result<std::unique_ptr<io::Reader>> GetFileStream(const Context& ctx, const model::File& file) override;
  Result<std::unique_ptr<io::Reader>> GetFileStreamAt(const Context& ctx, const model::File& file,
                                                      int64_t offset) override;
  Result<std::string> InitMultipartFileWrite(const Context& ctx, const model::File& file) override;
  Error MoveFilesToOwnBucket(const Context& ctx, const std::vector<model::File>& files) override;
  Error RemoveFile(const Context& ctx, const model::File& file) override;
  Error WriteFile(const Context& ctx, const model::File& file, std::string_view bytes) override;
  Error WriteFileFromStream(const Context& ctx, const model::File& file, io::Reader& body) override;
  Result<model::FilePart> WriteMultipartFile(const Context& ctx, const model::File& file, int64_t part_number,
                                             io::Reader& body, int64_t size) override;

  // The folder of a write in parts.
  std::string TempDir(std::string_view write_id) const;

 private:
  // The error with the folder's path left out of its text (the cause is kept).
  Error Hide(const Error& err) const;
  void SweepLeftovers() const;

  std::string root_;
  struct Sweeper;
  std::unique_ptr<Sweeper> sweeper_;
};

inline constexpr unsigned kFileMode = 0640;
inline constexpr unsigned kDirMode = 0750;
// How often a running disk store sweeps the leftovers of crashed writes.
inline constexpr std::chrono::hours kLeftoverSweepPeriod{1};

}  // namespace zc::uploader::storage
