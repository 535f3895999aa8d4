#include "uploader/storage/local.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <limits>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "common/files.h"
#include "common/uuid.h"
#include "uploader/model/errors.h"

namespace zc::uploader::storage {
namespace {

namespace fs = std::filesystem;

Error MakeDirs(const std::string& path) { return files::MakeDirs(path, kDirMode); }

// A failure of the disk told with the file's name inside the store's folder: the folder itself,
// a path of the server, never reaches an answer.
class StoreFileError final : public ErrorImpl {
 public:
  StoreFileError(Error cause, std::string text) : cause_(std::move(cause)), text_(std::move(text)) {}
  std::string Message() const override { return text_; }
  std::vector<Error> Causes() const override { return {cause_}; }

 private:
  Error cause_;
  std::string text_;
};

// A name for a file that is being written, unique in its folder; the leading dot keeps it apart
// from the names of finished files.
Result<std::string> WritingName(std::string_view final_name) {
  auto id = NewUUIDv4();
  if (!id) return Fail(id.error());
  return fmt::format(".{}.{}.tmp", final_name, *id);
}

// Whether a name is one WritingName gave.
bool IsWritingName(std::string_view name) { return name.starts_with(".") && name.ends_with(".tmp"); }

// How old a file being written must be before the store removes it (at its start, and at each
// sweep while it runs): no write still running (a slow client, a stalled one), of this uploader or
// of another one on the same folder, keeps a file that long without a byte.
constexpr auto kLeftoverAge = std::chrono::hours(1);

// Removes the files being written in dir that are older than kLeftoverAge: what writes cut by a
// crash left. Failures are passed over: a leftover costs space, never a stored file.
void RemoveLeftovers(const fs::path& dir) {
  std::error_code ec;
  const auto before = fs::file_time_type::clock::now() - kLeftoverAge;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (!IsWritingName(it->path().filename().string()) || !it->is_regular_file(ec)) continue;
    if (auto t = it->last_write_time(ec); !ec && t < before) fs::remove(it->path(), ec);
    ec.clear();
  }
}

// Moves a finished file to its name, replacing what had it, and waits until the move is on the
// disk: a file the store reports written is still there after a crash of the machine.
Error Rename(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return files::PathError("rename", to, errno);
  return files::SyncDir(fs::path(to).parent_path().string());
}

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

// Copies exactly size bytes of body into a new file at path, on the disk once this returns; any
// other length removes the file and fails with the size mismatch. The copy reads at most one
// byte beyond size.
Error WriteExactly(const std::string& path, io::Reader& body, int64_t size, WrapTexts texts) {
  auto out = io::FileWriter::Create(path, kFileMode);
  if (!out) return Wrap(texts.create, out.error());
  // One byte beyond the size shows a longer body; the largest size has no byte beyond it.
  io::LimitedReader limited(body, size < 0 ? 1 : size == std::numeric_limits<int64_t>::max() ? size : size + 1);
  int64_t copied = 0;
  auto n = io::Copy(**out, limited, &copied);
  Error err = n ? Error() : n.error();
  if (!err && copied != size) {
    err = SizeMismatch(copied, size);
  } else {
    if (!err) err = (*out)->Sync();
    if (!err) err = (*out)->Close();
    if (err) err = Wrap(texts.write, err);
  }
  if (err) {
    out->reset();
    ::unlink(path.c_str());
  }
  return err;
}

}  // namespace

// Removes the old files being written in the root and in the folders of writes in parts.
void LocalFileStore::SweepLeftovers() const {
  RemoveLeftovers(root_);
  std::error_code ec;
  for (fs::directory_iterator it(fs::path(root_) / "temp", ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_directory(ec) && !it->is_symlink(ec)) RemoveLeftovers(it->path());
  }
}

struct LocalFileStore::Sweeper {
  std::mutex mu;
  std::condition_variable wake;
  bool stop = false;
  std::thread thread;
};

LocalFileStore::LocalFileStore(std::string root) : root_(std::move(root)) {
  while (root_.size() > 1 && root_.back() == '/') root_.pop_back();
}

LocalFileStore::~LocalFileStore() { StopBackgroundWork(); }

Error LocalFileStore::Prepare() const {
  if (auto err = MakeDirs(root_); err) return err;
  SweepLeftovers();
  return {};
}

void LocalFileStore::SweepEvery(std::chrono::milliseconds period) {
  StopBackgroundWork();
  auto sweeper = std::make_unique<Sweeper>();
  sweeper->thread = std::thread([this, s = sweeper.get(), period] {
    std::unique_lock lock(s->mu);
    while (!s->wake.wait_for(lock, period, [s] { return s->stop; })) {
      lock.unlock();
      SweepLeftovers();
      lock.lock();
    }
  });
  sweeper_ = std::move(sweeper);
}

void LocalFileStore::StopBackgroundWork() {
  if (!sweeper_) return;
  {
    std::lock_guard lock(sweeper_->mu);
    sweeper_->stop = true;
  }
  sweeper_->wake.notify_all();
  sweeper_->thread.join();
  sweeper_.reset();
}

std::string LocalFileStore::GetFilePath(std::string_view key) const { return root_ + "/" + std::string(key); }

std::string LocalFileStore::TempDir(std::string_view write_id) const {
  return (fs::path(root_) / "temp" / std::string(write_id)).string();
}

Error LocalFileStore::AbortMultipartFile(const Context&, const model::File& file) {
  return Hide(RemoveAll(TempDir(file.MultipartWriteID.value_or(""))));
}

Error LocalFileStore::CommitMultipartFile(const Context& ctx, const model::File& file) {
  std::vector<model::FilePart> parts = file.Parts;
  std::stable_sort(parts.begin(), parts.end(), [](const model::FilePart& a, const model::FilePart& b) {
    return a.PartNumber.value_or(0) < b.PartNumber.value_or(0);
  });
  std::string dir = TempDir(file.MultipartWriteID.value_or(""));
  // A commit sent again after its parts were joined (its row could not be written then): the
  // folder of the parts is gone, and the file is in place, of its recorded size.
  std::error_code ec;
  if (!fs::exists(dir, ec) && !ec) {
    struct stat st;
    const std::string path = GetFilePath(file.KeyText());
    if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == file.SizeValue()) return {};
  }
  // The parts are joined under a name of their own and the result takes the file's name only
  // when whole: a commit that fails leaves nothing assembled, and the parts stay for another try.
  auto writing = WritingName("assembled");
  if (!writing) return writing.error();
  std::string assembled = (fs::path(dir) / *writing).string();
  auto out = io::FileWriter::Create(assembled, kFileMode);
  if (!out) return Hide(Errorf("failed to create final file: {}", out.error()));
  auto join = [&]() -> Error {
    for (const auto& part : parts) {
      if (auto err = ctx.Err(); err) return err;
      const std::string name = part.Info.value_or("");
      auto in = io::FileReader::Open((fs::path(dir) / name).string());
      if (!in) return Errorf("failed to open part file {}: {}", name, in.error());
      int64_t copied = 0;
      if (auto n = io::Copy(**out, **in, &copied); !n) return Errorf("failed to copy part data: {}", n.error());
      // A part file that is not the size recorded for it (its row and its bytes from different
      // sends) would make a file of another size than the one recorded.
      if (copied != part.Size.value_or(0)) {
        return NewError(fmt::format("part file {} holds {} bytes, {} recorded", name, copied, part.Size.value_or(0)));
      }
    }
    if (auto err = (*out)->Sync(); err) return Errorf("failed to copy part data: {}", err);
    if (auto err = (*out)->Close(); err) return Errorf("failed to copy part data: {}", err);
    return Rename(assembled, GetFilePath(file.KeyText()));
  };
  if (auto err = join(); err) {
    out->reset();
    ::unlink(assembled.c_str());
    return Hide(err);
  }
  return Hide(RemoveAll(dir));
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
  if (!in) return Fail(Hide(in.error()));
  auto all = io::ReadAll(**in);
  if (!all) return Fail(Hide(all.error()));
  return all;
}

Result<std::unique_ptr<io::Reader>> LocalFileStore::GetFileStream(const Context&, const model::File& file) {
  auto in = io::FileReader::Open(GetFilePath(file.KeyText()));
  if (!in) return Fail(Hide(in.error()));
  return std::unique_ptr<io::Reader>(std::move(*in));
}

Result<std::unique_ptr<io::Reader>> LocalFileStore::GetFileStreamAt(const Context& ctx, const model::File& file,
                                                                    int64_t offset) {
  auto in = GetFileStream(ctx, file);
  if (!in || offset == 0) return in;
  auto* reader = static_cast<io::FileReader*>(in->get());
  if (offset < 0 || ::lseek(reader->Fd(), offset, SEEK_SET) < 0) {
    return Fail(NewError(fmt::format("seek {} to {}: {}", file.KeyText(), offset, std::strerror(errno))));
  }
  return in;
}

Result<std::string> LocalFileStore::InitMultipartFileWrite(const Context&, const model::File& file) {
  std::string id = file.KeyText();
  Error err = MakeDirs(TempDir(id));
  // The parts' folder lasts through a crash of the machine, as each part does once answered.
  if (!err) err = files::SyncDir(fs::path(TempDir(id)).parent_path().string());
  if (err) return Fail(Hide(Errorf("failed to create temp directory for multipart upload: {}", err)));
  return id;
}

Error LocalFileStore::MoveFilesToOwnBucket(const Context&, const std::vector<model::File>&) { return {}; }

Error LocalFileStore::RemoveFile(const Context&, const model::File& file) {
  std::string path = GetFilePath(file.KeyText());
  if (::unlink(path.c_str()) != 0) {
    const int e = errno;
    Error err = files::PathError("remove", path, e);
    if (e == ENOENT) err = WrapWithText(err.Message(), {err, ErrNoSuchFile()});
    return Hide(err);
  }
  return {};
}

Error LocalFileStore::WriteFile(const Context& ctx, const model::File& file, std::string_view bytes) {
  io::StringReader body{std::string(bytes)};
  model::File f = file;
  f.Size = static_cast<int64_t>(bytes.size());
  return WriteFileFromStream(ctx, f, body);
}

Error LocalFileStore::WriteFileFromStream(const Context&, const model::File& file, io::Reader& body) {
  const std::string path = GetFilePath(file.KeyText());
  // The bytes are written under a name of their own and take the file's name once whole, so a
  // crash in the middle leaves no file under a stored one's name.
  auto writing = WritingName(file.KeyText());
  if (!writing) return writing.error();
  const std::string temp = (fs::path(root_) / *writing).string();
  if (auto err = WriteExactly(temp, body, file.SizeValue(), {}); err) return Hide(err);
  // A name already taken (a key's file, a link planted there) is not replaced.
  if (::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) != 0) {
    const int e = errno;
    ::unlink(temp.c_str());
    return Hide(files::PathError("rename", path, e));
  }
  // The file's name as well as its bytes, before the upload is answered.
  if (auto err = files::SyncDir(root_); err) {
    ::unlink(path.c_str());
    return Hide(err);
  }
  return {};
}

Result<model::FilePart> LocalFileStore::WriteMultipartFile(const Context&, const model::File& file,
                                                           int64_t part_number, io::Reader& body, int64_t size) {
  std::string name = fmt::format("part_{}", part_number);
  std::string dir = TempDir(file.MultipartWriteID.value_or(""));
  // A part sent again replaces the stored one only once it has arrived whole: until then it is
  // written under a name of its own, and a send that fails leaves the earlier part as it was.
  auto writing = WritingName(name);
  if (!writing) return Fail(writing.error());
  std::string path = (fs::path(dir) / *writing).string();
  if (auto err = WriteExactly(path, body, size, {"failed to create part file", "failed to write part data"}); err) {
    return Fail(Hide(err));
  }
  if (auto err = Rename(path, (fs::path(dir) / name).string()); err) {
    ::unlink(path.c_str());
    return Fail(Hide(Errorf("failed to write part data: {}", err)));
  }
  model::FilePart part;
  part.PartNumber = part_number;
  part.Info = name;
  part.Size = size;
  return part;
}

Error LocalFileStore::Hide(const Error& err) const {
  if (!err || root_.empty() || root_ == "/") return err;
  std::string text = err.Message();
  const std::string folder = root_ + "/";
  if (text.find(folder) == std::string::npos) return err;
  for (size_t at = text.find(folder); at != std::string::npos; at = text.find(folder, at)) text.erase(at, folder.size());
  return Error(std::make_shared<StoreFileError>(err, std::move(text)));
}

}  // namespace zc::uploader::storage
