#include "common/io/io.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "common/files.h"

namespace zc::io {

const Error& ErrUnexpectedEOF() {
  static const Error& err = *new Error(NewError("unexpected EOF"));
  return err;
}

Result<int64_t> Copy(Writer& dst, Reader& src, int64_t* copied) {
  std::vector<char> buf(kCopyBufferSize);
  int64_t total = 0;
  auto done = [&](Error err) -> Result<int64_t> {
    if (copied) *copied = total;
    if (err) return Fail(err);
    return total;
  };
  while (true) {
    auto n = src.Read(buf.data(), buf.size());
    if (!n) return done(n.error());
    if (*n == 0) return done({});
    if (auto err = dst.Write(std::string_view(buf.data(), *n)); err) return done(err);
    total += static_cast<int64_t>(*n);
  }
}

Result<std::string> ReadAll(Reader& src, size_t limit) {
  std::string out;
  size_t chunk = 64 * 1024;
  while (true) {
    size_t old = out.size();
    out.resize(old + chunk);
    auto n = src.Read(out.data() + old, chunk);
    if (!n) return Fail(n.error());
    out.resize(old + *n);
    if (*n == 0) return out;
    if (out.size() > limit) return Fail(NewError("read limit exceeded"));
    if (chunk < 4 * 1024 * 1024) chunk *= 2;
  }
}

Error ReadFull(Reader& src, char* buf, size_t n) {
  size_t got = 0;
  while (got < n) {
    auto r = src.Read(buf + got, n - got);
    if (!r) return r.error();
    if (*r == 0) return ErrUnexpectedEOF();
    got += *r;
  }
  return {};
}

Result<size_t> StringReader::Read(char* buf, size_t n) {
  size_t k = std::min(n, data_.size() - pos_);
  std::memcpy(buf, data_.data() + pos_, k);
  pos_ += k;
  return k;
}

Result<size_t> ViewReader::Read(char* buf, size_t n) {
  size_t k = std::min(n, data_.size());
  std::memcpy(buf, data_.data(), k);
  data_.remove_prefix(k);
  return k;
}

Result<size_t> LimitedReader::Read(char* buf, size_t n) {
  if (left_ <= 0) return size_t{0};
  if (static_cast<int64_t>(n) > left_) n = static_cast<size_t>(left_);
  auto r = src_.Read(buf, n);
  if (r) left_ -= static_cast<int64_t>(*r);
  return r;
}

FileReader::~FileReader() {
  if (fd_ >= 0) ::close(fd_);
}

Result<std::unique_ptr<FileReader>> FileReader::Open(const std::string& path) {
  auto fd = files::OpenForReading(path);
  if (!fd) return Fail(fd.error());
  return std::make_unique<FileReader>(*fd);
}

Result<size_t> FileReader::Read(char* buf, size_t n) {
  while (true) {
    ssize_t r = ::read(fd_, buf, n);
    if (r >= 0) return static_cast<size_t>(r);
    if (errno != EINTR) {
      std::string reason = std::strerror(errno);
      if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
      return Fail(NewError("read: " + reason));
    }
  }
}

FileWriter::~FileWriter() {
  if (fd_ >= 0) ::close(fd_);
}

Result<std::unique_ptr<FileWriter>> FileWriter::Create(const std::string& path, unsigned mode) {
  auto fd = files::OpenForWriting(path, O_WRONLY | O_CREAT | O_TRUNC, static_cast<mode_t>(mode), true);
  if (!fd) return Fail(fd.error());
  return std::make_unique<FileWriter>(*fd, path);
}

Error FileWriter::Write(std::string_view data) {
  while (!data.empty()) {
    ssize_t r = ::write(fd_, data.data(), data.size());
    if (r < 0) {
      if (errno == EINTR) continue;
      return files::PathError("write", path_, errno);
    }
    data.remove_prefix(static_cast<size_t>(r));
  }
  return {};
}

Error FileWriter::Sync() {
  if (fd_ < 0) return {};
  if (::fsync(fd_) != 0) return files::PathError("fsync", path_, errno);
  return {};
}

Error FileWriter::Close() {
  if (fd_ < 0) return {};
  int r = ::close(fd_);
  fd_ = -1;
  if (r != 0) return files::PathError("close", path_, errno);
  return {};
}

}  // namespace zc::io
