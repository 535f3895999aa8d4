#include "uploader/storage/local.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <limits>

#include <fmt/format.h>

#include "common/files.h"
#include "uploader/model/errors.h"

namespace zc::uploader::storage {
namespace {

namespace fs = std::filesystem;

Error MakeDirs(const std::string& path) { return files::MakeDirs(path, kDirMode); }

Error RemoveAll(const std::string& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
  if (ec) return NewError(fmt::format("unlinkat {}: {}", path, ec.message()));
  return {};
}

// The texts that wrap a failure to create the file and a failure to write it; empty: unwrapped.
struct WrapTexts {
  std::string_view create;
  std::string_view write;
};

Error Wrap(std::string_view text, const Error& err) {
  if (text.empty()) return err;
  return Errorf("{}: {}", text, err);
}

// Copies exactly size bytes of body into a new file at path; any other length removes the file
// and fails with the size mismatch. The copy reads at most one byte beyond size.
Error WriteExactly(const std::string& path, io::Reader& body, int64_t size, WrapTexts texts) {
  auto out = io::FileWriter::Create(path, kFileMode);
  if (!out) return Wrap(texts.create, out.error());
  // One byte beyond the size shows a longer body; the largest size has no byte beyond it.
  io::LimitedReader limited(body, size < 0 ? 1 : size == std::numeric_limits<int64_t>::max() ? size : size + 1);
  int64_t copied = 0;
  auto n = io::Copy(**out, limited, &copied);
  Error err = n ? (*out)->Close() : n.error();
  if (err) {
    err = Wrap(texts.write, err);
  } else if (copied != size) {
    err = SizeMismatch(copied, size);
  }
  if (err) {
    out->reset();
    ::unlink(path.c_str());
  }
  return err;
}

}  // namespace

Error LocalFileStore::Prepare() const { return MakeDirs(root_); }

std::string LocalFileStore::GetFilePath(std::string_view key) const { return root_ + "/" + std::string(key); }

std::string LocalFileStore::TempDir(std::string_view write_id) const {
  return (fs::path(root_) / "temp" / std::string(write_id)).string();
}

Error LocalFileStore::AbortMultipartFile(const Context&, const model::File& file) {
  return RemoveAll(TempDir(file.MultipartWriteID.value_or("")));
}

Error LocalFileStore::CommitMultipartFile(const Context& ctx, const model::File& file) {
  std::string path = GetFilePath(file.KeyText());
  auto out = io::FileWriter::Create(path, kFileMode);
  if (!out) return Errorf("failed to create final file: {}", out.error());
  std::vector<model::FilePart> parts = file.Parts;
  std::stable_sort(parts.begin(), parts.end(), [](const model::FilePart& a, const model::FilePart& b) {
    return a.PartNumber.value_or(0) < b.PartNumber.value_or(0);
  });
  std::string dir = TempDir(file.MultipartWriteID.value_or(""));
  for (const auto& part : parts) {
    if (auto err = ctx.Err(); err) return err;
    std::string part_path = (fs::path(dir) / part.Info.value_or("")).string();
    auto in = io::FileReader::Open(part_path);
    if (!in) return Errorf("failed to open part file {}: {}", part_path, in.error());
    if (auto n = io::Copy(**out, **in); !n) return Errorf("failed to copy part data: {}", n.error());
  }
  if (auto err = (*out)->Close(); err) return Errorf("failed to copy part data: {}", err);
  return RemoveAll(dir);
}

Result<std::string> LocalFileStore::GenerateDownloadLink(const Context&, const model::File& file) {
  std::string path = GetFilePath(file.KeyText());
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) {
    return Fail(NewError(fmt::format("file does not exist: {}", path)));
  }
  return "file://" + path;
}

Result<std::string> LocalFileStore::GetFile(const Context&, const model::File& file) {
  auto in = io::FileReader::Open(GetFilePath(file.KeyText()));
  if (!in) return Fail(in.error());
  return io::ReadAll(**in);
}

Result<std::unique_ptr<io::Reader>> LocalFileStore::GetFileStream(const Context&, const model::File& file) {
  auto in = io::FileReader::Open(GetFilePath(file.KeyText()));
  if (!in) return Fail(in.error());
  return std::unique_ptr<io::Reader>(std::move(*in));
}

Result<std::string> LocalFileStore::InitMultipartFileWrite(const Context&, const model::File& file) {
  std::string id = file.KeyText();
  if (auto err = MakeDirs(TempDir(id)); err) {
    return Fail(Errorf("failed to create temp directory for multipart upload: {}", err));
  }
  return id;
}

Error LocalFileStore::MoveFilesToOwnBucket(const Context&, const std::vector<model::File>&) { return {}; }

Error LocalFileStore::RemoveFile(const Context&, const model::File& file) {
  std::string path = GetFilePath(file.KeyText());
  if (::unlink(path.c_str()) != 0) return files::PathError("remove", path, errno);
  return {};
}

Error LocalFileStore::WriteFile(const Context& ctx, const model::File& file, std::string_view bytes) {
  io::StringReader body{std::string(bytes)};
  model::File f = file;
  f.Size = static_cast<int64_t>(bytes.size());
  return WriteFileFromStream(ctx, f, body);
}

Error LocalFileStore::WriteFileFromStream(const Context&, const model::File& file, io::Reader& body) {
  return WriteExactly(GetFilePath(file.KeyText()), body, file.SizeValue(), {});
}

Result<model::FilePart> LocalFileStore::WriteMultipartFile(const Context&, const model::File& file,
                                                           int64_t part_number, io::Reader& body, int64_t size) {
  std::string name = fmt::format("part_{}", part_number);
  std::string path = (fs::path(TempDir(file.MultipartWriteID.value_or(""))) / name).string();
  if (auto err = WriteExactly(path, body, size, {"failed to create part file", "failed to write part data"}); err) {
    return Fail(err);
  }
  model::FilePart part;
  part.PartNumber = part_number;
  part.Info = name;
  part.Size = size;
  return part;
}

}  // namespace zc::uploader::storage
