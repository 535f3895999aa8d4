/*
 * Appends lines to a file and, when a write would take it past the size limit, renames it to a
 * time-stamped backup and starts a new one. Write goes through WriteBytes, which opens the file
 * lazily with OpenExistingOrNew and rotates with RotateLocked, which in turn runs OpenNew and then
 * Prune. The descriptor and the byte count are shared state under mu_; the private methods rely on
 * their caller holding it and must not lock it again, as std::mutex is not recursive. Prune works
 * from the names in the directory alone, so backups of earlier runs count too.
 */
#include "common/logfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "common/files.h"

namespace zc::log {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::system_clock;

constexpr std::string_view kExt = ".log";
constexpr std::string_view kGzExt = ".gz";
constexpr size_t kStampLen = 23;  // 2006-01-02T15-04-05.000

using files::PathError;

Error FsError(std::string_view op, const std::string& path, const std::error_code& ec) {
  return PathError(op, path, ec.value());
}

// Parses "2006-01-02T15-04-05.000" (UTC).
bool ParseStamp(std::string_view s, Clock::time_point& out) {
  if (s.size() != kStampLen) return false;
  // A 'd' stands for a digit and other characters for themselves, so num can convert its slices
  // without checking them again.
  static constexpr std::string_view kShape = "dddd-dd-ddTdd-dd-dd.ddd";
  for (size_t i = 0; i < kStampLen; ++i) {
    bool digit = s[i] >= '0' && s[i] <= '9';
    if (kShape[i] == 'd' ? !digit : s[i] != kShape[i]) return false;
  }
  auto num = [&](size_t pos, size_t len) {
    int v = 0;
    for (size_t i = pos; i < pos + len; ++i) v = v * 10 + (s[i] - '0');
    return v;
  };
  std::tm tm{};
  // std::tm counts years from 1900 and months from 0: "2024-03" gives 124 and 2.
  tm.tm_year = num(0, 4) - 1900;
  tm.tm_mon = num(5, 2) - 1;
  tm.tm_mday = num(8, 2);
  tm.tm_hour = num(11, 2);
  tm.tm_min = num(14, 2);
  tm.tm_sec = num(17, 2);
  // timegm carries out-of-range fields over instead of failing, so month 13 would turn into
  // January of the next year unless refused here.
  if (tm.tm_mon > 11 || tm.tm_mday < 1 || tm.tm_mday > 31 || tm.tm_hour > 23 || tm.tm_min > 59 ||
      tm.tm_sec > 60) {
    return false;
  }
  out = Clock::from_time_t(timegm(&tm)) + std::chrono::milliseconds(num(20, 3));
  return true;
}

struct Backup {
  Clock::time_point time;
  std::string path;
  bool compressed = false;
};

// Gzips src into src.gz with src's mode, then removes src.
Error CompressFile(const std::string& src) {
  std::string dst = src + std::string(kGzExt);
  auto opened = files::OpenForReading(src);
  if (!opened) return opened.error();
  int in = *opened;
  struct stat st{};
  ::fstat(in, &st);
  auto out = files::OpenForWriting(dst, O_WRONLY | O_CREAT | O_TRUNC, st.st_mode & 0777, true);
  if (!out) {
    ::close(in);
    return out.error();
  }
  int out_fd = *out;
  // From here gz owns out_fd and gzclose closes it; only when gzdopen fails must it be closed by
  // hand.
  gzFile gz = gzdopen(out_fd, "wb");
  if (!gz) {
    ::close(out_fd);
    ::close(in);
    ::unlink(dst.c_str());
    return NewError("failed to compress log file: " + src);
  }
  char buf[64 * 1024];
  Error err;
  for (;;) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = PathError("read", src, errno);
      break;
    }
    if (n == 0) break;
    if (gzwrite(gz, buf, static_cast<unsigned>(n)) != n) {
      err = NewError("failed to compress log file: " + src);
      break;
    }
  }
  // gzclose writes out the data still buffered, so its failure means an incomplete .gz even if
  // each gzwrite succeeded. An earlier error is kept as the more precise one.
  if (gzclose(gz) != Z_OK && !err) err = NewError("failed to compress log file: " + src);
  ::close(in);
  if (err) {
    ::unlink(dst.c_str());
    return err;
  }
  // The source goes only after the .gz is complete. If this fails both files remain, and Prune
  // counts them as one backup.
  if (::unlink(src.c_str()) != 0) return PathError("remove", src, errno);
  return {};
}

// Writes straight to descriptor 2, so reporting a failed log write does not depend on a log sink.
void Report(const Error& err) {
  std::string line = "Failed to write to log, " + err.Message() + "\n";
  (void)!::write(2, line.data(), line.size());
}

}  // namespace

std::string BackupTimestamp(Clock::time_point t) {
  // floor keeps the remainder between 0 and 999 ms even before 1970: -0.25 s becomes second -1
  // plus 750 ms.
  auto secs = std::chrono::floor<std::chrono::seconds>(t);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t - secs).count();
  std::time_t tt = Clock::to_time_t(secs);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}-{:02}-{:02}.{:03}", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, ms);
}

RotatingFileWriter::RotatingFileWriter(RotatingFileOptions options) : options_(std::move(options)) {
  if (options_.max_size_bytes <= 0) options_.max_size_bytes = 10 * 1024 * 1024;
}

RotatingFileWriter::~RotatingFileWriter() { Close(); }

void RotatingFileWriter::Close() {
  std::lock_guard lock(mu_);
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void RotatingFileWriter::Write(std::string_view line) {
  std::string buf;
  // Line and line feed go out in one WriteBytes call; with two calls another thread's line could
  // land between them.
  buf.reserve(line.size() + 1);
  buf.append(line);
  buf.push_back('\n');
  if (auto err = WriteBytes(buf); err) Report(err);
}

Error RotatingFileWriter::WriteBytes(std::string_view data) {
  std::lock_guard lock(mu_);
  if (fd_ < 0) {
    if (auto err = OpenExistingOrNew(data.size()); err) return err;
  }
  // With a limit of 100 and 90 bytes in the file, 10 more still fit and 11 cause a rotation. An
  // empty file is never rotated, since a fresh one would have no more room for an oversized write.
  if (size_ > 0 && size_ + static_cast<int64_t>(data.size()) > options_.max_size_bytes) {
    if (auto err = RotateLocked(); err) return err;
  }
  const char* p = data.data();
  size_t left = data.size();
  while (left > 0) {
    ssize_t n = ::write(fd_, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      Error err = PathError("write", options_.filename, errno);
      // A line cut short (the disk filled under it) is taken back, so that the next line, once
      // there is room, starts a line of its own instead of ending a torn one. Only this writer
      // appends to the file, under the lock: the cut line is the file's last bytes.
      const auto written = static_cast<off_t>(p - data.data());
      if (written > 0) {
        const off_t end = ::lseek(fd_, 0, SEEK_END);
        // If 40 of 100 bytes went out before the failure, both the file and size_ shrink by 40.
        // When the cut fails, size_ keeps counting those bytes because they are still in the file.
        if (end >= written && ::ftruncate(fd_, end - written) == 0) size_ -= written;
      }
      return err;
    }
    p += n;
    left -= static_cast<size_t>(n);
    size_ += n;
  }
  return {};
}

Error RotatingFileWriter::Rotate() {
  std::lock_guard lock(mu_);
  if (fd_ < 0) {
    std::error_code ec;
    // With nothing open, a file left by an earlier run is still moved aside; only a missing file
    // leaves nothing to do.
    if (!fs::exists(options_.filename, ec)) return {};
  }
  return RotateLocked();
}

Error RotatingFileWriter::OpenExistingOrNew(size_t write_len) {
  // The directory first: pruning reads it.
  fs::path dir = fs::path(options_.filename).parent_path();
  if (auto err = files::MakeDirs(dir.string()); err) return err;
  // Backups left by earlier runs are held to the same limits from the first write on.
  Prune();
  struct stat st{};
  // lstat looks at a symbolic link itself, so even a dangling link counts as present and goes to
  // the checks of OpenForWriting.
  if (::lstat(options_.filename.c_str(), &st) != 0) {
    if (errno == ENOENT) return OpenNew();
    return PathError("stat", options_.filename, errno);
  }
  // Something other than our own regular file in the file's place is refused, never written.
  auto fd = files::OpenForWriting(options_.filename, O_WRONLY | O_APPEND, 0600);
  if (!fd) return fd.error();
  ::fstat(*fd, &st);
  // A file without room for the pending write is rotated before use. Its descriptor is closed here
  // because RotateLocked closes only fd_, which is not set yet.
  if (st.st_size > 0 && st.st_size + static_cast<int64_t>(write_len) > options_.max_size_bytes) {
    ::close(*fd);
    return RotateLocked();
  }
  fd_ = *fd;
  size_ = st.st_size;
  return {};
}

Error RotatingFileWriter::OpenNew() {
  const std::string& name = options_.filename;
  if (auto err = files::MakeDirs(fs::path(name).parent_path().string()); err) return err;
  mode_t mode = 0600;
  struct stat st{};
  if (::lstat(name.c_str(), &st) == 0) {
    // Only our own file is moved aside; it passes the same checks as a file we write to.
    auto old = files::OpenForWriting(name, O_WRONLY | O_APPEND, 0600);
    if (!old) return old.error();
    ::fstat(*old, &st);
    ::close(*old);
    mode = st.st_mode & 0777;
    // Two rotations within one millisecond must not overwrite each other's backup.
    std::string base = name;
    // "/var/log/app.log" gives backups such as "/var/log/app-2024-03-05T07-08-09.120.log". Prune
    // derives its prefix the same way, so the two must change together.
    if (base.size() >= kExt.size() && base.ends_with(kExt)) base.resize(base.size() - kExt.size());
    auto now = Clock::now();
    std::string backup;
    for (;;) {
      backup = fmt::format("{}-{}{}", base, BackupTimestamp(now), kExt);
      struct stat bst{};
      // The .gz name must be free as well: an earlier backup with this stamp may already be
      // compressed, and compressing the new one would overwrite it.
      std::string gz = backup + std::string(kGzExt);
      if (::lstat(backup.c_str(), &bst) != 0 && ::lstat(gz.c_str(), &bst) != 0) break;
      now += std::chrono::milliseconds(1);
    }
    if (::rename(name.c_str(), backup.c_str()) != 0) return PathError("rename", name, errno);
  }
  // The new file takes the previous file's mode exactly, whatever the umask.
  auto fd = files::OpenForWriting(name, O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, mode, true);
  if (!fd) return fd.error();
  fd_ = *fd;
  size_ = 0;
  return {};
}

// The state is reset before OpenNew, so after a failure fd_ stays -1 and the next write starts
// again at OpenExistingOrNew. Prune comes last so that the backup just made counts towards the
// limits.
Error RotatingFileWriter::RotateLocked() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  size_ = 0;
  if (auto err = OpenNew(); err) return err;
  Prune();
  return {};
}

// Failures are reported and not returned, so they never fail the write that led here. The caller's
// lock is held throughout, so other writers wait while backups are compressed.
void RotatingFileWriter::Prune() {
  if (options_.max_backups <= 0 && options_.max_age.count() <= 0 && !options_.compress) return;
  fs::path file(options_.filename);
  fs::path dir = file.parent_path().empty() ? fs::path(".") : file.parent_path();
  std::string stem = file.filename().string();
  if (stem.ends_with(kExt)) stem.resize(stem.size() - kExt.size());
  std::string prefix = stem + "-";

  std::vector<Backup> backups;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (!name.starts_with(prefix)) continue;
    // For the stem "app", "app-2024-03-05T07-08-09.120.log.gz" is stripped of prefix, ".gz" and
    // ".log" down to the bare stamp. A neighbour such as "app-web1.log" fails ParseStamp and is
    // left alone.
    std::string_view rest = std::string_view(name).substr(prefix.size());
    bool compressed = false;
    if (rest.ends_with(kGzExt)) {
      rest.remove_suffix(kGzExt.size());
      compressed = true;
    }
    if (!rest.ends_with(kExt)) continue;
    rest.remove_suffix(kExt.size());
    Backup b;
    if (!ParseStamp(rest, b.time)) continue;
    b.path = it->path().string();
    b.compressed = compressed;
    backups.push_back(std::move(b));
  }
  if (ec) {
    // Before the first write the directory may not exist yet: then there is nothing to prune.
    if (ec != std::errc::no_such_file_or_directory) Report(FsError("readdir", dir.string(), ec));
    return;
  }
  // Newest first, so the count limit below is used up by the newest backups.
  std::sort(backups.begin(), backups.end(), [](const Backup& a, const Backup& b) { return a.time > b.time; });

  std::vector<Backup> keep;
  std::vector<std::string> remove;
  auto cutoff = Clock::now() - options_.max_age;
  std::vector<std::string> kept_keys;  // a backup and its .gz count as one
  for (auto& b : backups) {
    std::string key = b.compressed ? b.path.substr(0, b.path.size() - kGzExt.size()) : b.path;
    bool known = std::find(kept_keys.begin(), kept_keys.end(), key) != kept_keys.end();
    // With max_backups 2 and the files A, A.gz, B and C from newest to oldest, A and A.gz share
    // one key, B is the second and C is removed.
    bool too_many = options_.max_backups > 0 && !known &&
                    kept_keys.size() >= static_cast<size_t>(options_.max_backups);
    // The count test is needed because a zero max_age puts the cutoff at the present moment, which
    // would make existing backups too old.
    bool too_old = options_.max_age.count() > 0 && b.time < cutoff;
    if (too_many || too_old) {
      remove.push_back(b.path);
      continue;
    }
    if (!known) kept_keys.push_back(key);
    keep.push_back(std::move(b));
  }
  for (const auto& path : remove) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) Report(PathError("remove", path, errno));
  }
  if (options_.compress) {
    for (const auto& b : keep) {
      // A plain backup left beside its .gz is compressed anew, replacing that .gz.
      if (b.compressed) continue;
      if (auto err = CompressFile(b.path); err) Report(err);
    }
  }
}

}  // namespace zc::log
