#include "common/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace zc::files {
namespace {

Error Refused(const std::string& path, std::string_view why) { return NewError(fmt::format("open {}: {}", path, why)); }

// Checks an open descriptor: a regular file, and for writing one owned by this process's user
// with no second name (a hard link planted beside it would make the write land elsewhere).
Error CheckOpened(int fd, const std::string& path, bool for_writing) {
  struct stat st{};
  if (::fstat(fd, &st) != 0) return PathError("stat", path, errno);
  if (!S_ISREG(st.st_mode)) return Refused(path, "not a regular file");
  if (!for_writing) return {};
  if (st.st_uid != ::geteuid()) {
    return Refused(path, fmt::format("owned by uid {}, not by this process's user {}", st.st_uid, ::geteuid()));
  }
  if (st.st_nlink > 1) return Refused(path, fmt::format("has {} hard links", st.st_nlink));
  return {};
}

// The opening shared by both directions: no symbolic link, no blocking on a FIFO in the file's
// place, then the checks on what was opened. Truncation waits until the checks have passed.
Result<int> OpenChecked(const std::string& path, int flags, mode_t mode, bool for_writing, bool* created) {
  const bool truncate = (flags & O_TRUNC) != 0;
  flags = (flags & ~O_TRUNC) | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
  int fd = -1;
  if (created) *created = false;
  if ((flags & O_CREAT) && !(flags & O_EXCL)) {
    // Tell a new file from an existing one, so that only a new one takes the mode as given.
    fd = ::open(path.c_str(), flags | O_EXCL, mode);
    if (fd >= 0) {
      if (created) *created = true;
    } else if (errno == EEXIST) {
      fd = ::open(path.c_str(), flags & ~O_CREAT, mode);
    }
  } else {
    fd = ::open(path.c_str(), flags, mode);
    if (fd >= 0 && (flags & O_CREAT) && created) *created = true;
  }
  if (fd < 0) {
    int e = errno;
    if (e == ELOOP) return Fail(Refused(path, "is a symbolic link"));
    // A FIFO without reader (or a socket) in the file's place fails the non-blocking open.
    struct stat st{};
    if (::lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
      return Fail(Refused(path, "not a regular file"));
    }
    return Fail(PathError("open", path, e));
  }
  if (auto err = CheckOpened(fd, path, for_writing); err) {
    ::close(fd);
    return Fail(err);
  }
  if (truncate && ::ftruncate(fd, 0) != 0) {
    int e = errno;
    ::close(fd);
    return Fail(PathError("truncate", path, e));
  }
  int fl = ::fcntl(fd, F_GETFL);
  if (fl >= 0) ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
  return fd;
}

}  // namespace

Error PathError(std::string_view op, const std::string& path, int errnum) {
  std::string text = std::strerror(errnum);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  std::string message = fmt::format("{} {}: {}", op, path, text);
  if (errnum == ENOSPC || errnum == EDQUOT) return WrapWithText(std::move(message), {ErrNoSpace()});
  return NewError(std::move(message));
}

const Error& ErrNoSpace() {
  static const Error& e = *new Error(NewError("no space left"));
  return e;
}

Error MakeDirs(const std::string& dir, mode_t mode) {
  if (dir.empty()) return {};
  // Each prefix ending before a "/", then the whole path.
  for (size_t pos = 1;; ++pos) {
    pos = dir.find('/', pos);
    std::string part = dir.substr(0, pos);
    if (!part.empty() && part != "." && part != "..") {
      if (::mkdir(part.c_str(), mode) != 0) {
        int e = errno;
        struct stat st{};
        if (e != EEXIST || ::stat(part.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
          return PathError("mkdir", part, e == EEXIST ? ENOTDIR : e);
        }
      }
    }
    if (pos == std::string::npos) break;
  }
  return {};
}

Error SyncDir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return PathError("open", dir, errno);
  int r = ::fsync(fd);
  int e = errno;
  ::close(fd);
  if (r != 0) return PathError("fsync", dir, e);
  return {};
}

Result<int> OpenForWriting(const std::string& path, int flags, mode_t mode, bool chmod_existing) {
  bool created = false;
  auto fd = OpenChecked(path, flags, mode, true, &created);
  if (!fd) return fd;
  // The umask narrowed a new file's mode; an existing one keeps its own unless asked.
  if ((created || chmod_existing) && ::fchmod(*fd, mode) != 0) {
    int e = errno;
    ::close(*fd);
    return Fail(PathError("chmod", path, e));
  }
  return fd;
}

Result<int> OpenForReading(const std::string& path) { return OpenChecked(path, O_RDONLY, 0, false, nullptr); }

Error WriteFile(const std::string& path, std::string_view data, mode_t mode, bool keep_existing_mode) {
  auto fd = OpenForWriting(path, O_WRONLY | O_CREAT | O_TRUNC, mode, !keep_existing_mode);
  if (!fd) return fd.error();
  Error err;
  size_t put = 0;
  while (put < data.size()) {
    ssize_t n = ::write(*fd, data.data() + put, data.size() - put);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = PathError("write", path, errno);
      break;
    }
    put += static_cast<size_t>(n);
  }
  if (::close(*fd) != 0 && !err) err = PathError("close", path, errno);
  return err;
}

}  // namespace zc::files
