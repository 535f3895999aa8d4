// Byte streams in the shape of Go's io package: a Reader hands out bytes in order until its end,
// a Writer takes them. Streams let request bodies, files and object-storage transfers meet without
// holding whole files in memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common/error.h"

namespace zc::io {

class Reader {
 public:
  virtual ~Reader() = default;
  // Reads up to n bytes into buf; returns how many, 0 only at the end of the stream (and for
  // n == 0). An error ends the stream.
  virtual Result<size_t> Read(char* buf, size_t n) = 0;
};

class Writer {
 public:
  virtual ~Writer() = default;
  // Writes all of data.
  virtual Error Write(std::string_view data) = 0;
};

// The size of the buffer Copy uses.
inline constexpr size_t kCopyBufferSize = 256 * 1024;

// Copies src to dst until src ends; returns the bytes copied (also on failure, through *copied
// when given).
Result<int64_t> Copy(Writer& dst, Reader& src, int64_t* copied = nullptr);

// Reads src to its end into memory. More than limit bytes fail with "read limit exceeded".
Result<std::string> ReadAll(Reader& src, size_t limit = SIZE_MAX);

// Reads exactly n bytes into buf; fewer before the end fail with "unexpected EOF".
Error ReadFull(Reader& src, char* buf, size_t n);

// "unexpected EOF"
const Error& ErrUnexpectedEOF();

// A reader over bytes held in memory.
class StringReader final : public Reader {
 public:
  explicit StringReader(std::string data) : data_(std::move(data)) {}
  Result<size_t> Read(char* buf, size_t n) override;
  size_t Remaining() const { return data_.size() - pos_; }

 private:
  std::string data_;
  size_t pos_ = 0;
};

// A reader over bytes someone else keeps alive for as long as it is read (no copy).
class ViewReader final : public Reader {
 public:
  explicit ViewReader(std::string_view data) : data_(data) {}
  Result<size_t> Read(char* buf, size_t n) override;

 private:
  std::string_view data_;
};

// A reader that passes on at most n bytes of another, then ends.
class LimitedReader final : public Reader {
 public:
  LimitedReader(Reader& src, int64_t n) : src_(src), left_(n) {}
  Result<size_t> Read(char* buf, size_t n) override;
  int64_t Left() const { return left_; }

 private:
  Reader& src_;
  int64_t left_;
};

// A file descriptor read to its end; closed when the reader is destroyed.
class FileReader final : public Reader {
 public:
  explicit FileReader(int fd) : fd_(fd) {}
  ~FileReader() override;
  FileReader(const FileReader&) = delete;
  FileReader& operator=(const FileReader&) = delete;
  // Opens a regular file for reading (never through a symbolic link: common/files.h). Errors
  // name the path: "open <path>: no such file or directory".
  static Result<std::unique_ptr<FileReader>> Open(const std::string& path);
  Result<size_t> Read(char* buf, size_t n) override;
  int Fd() const { return fd_; }

 private:
  int fd_;
};

// A file descriptor written in full; closed when the writer is destroyed (Close reports the
// error of closing).
class FileWriter final : public Writer {
 public:
  explicit FileWriter(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~FileWriter() override;
  FileWriter(const FileWriter&) = delete;
  FileWriter& operator=(const FileWriter&) = delete;
  // Creates or truncates path with exactly the given permission bits, by the rules of
  // common/files.h (no symbolic link, a regular file of this user with one name).
  static Result<std::unique_ptr<FileWriter>> Create(const std::string& path, unsigned mode);
  Error Write(std::string_view data) override;
  // Waits until what was written is on the disk (fsync): a crash of the machine then keeps it.
  Error Sync();
  Error Close();
  int Fd() const { return fd_; }

 private:
  int fd_;
  std::string path_;
};

}  // namespace zc::io
