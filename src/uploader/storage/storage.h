// Where the bytes of stored files and thumbnails live: a folder on local disk or S3-compatible
// object storage, behind one interface. Writes in parts follow the S3 model: open a write, store
// numbered parts (a number stored again replaces the earlier part), then join them in part-number
// order or abandon them.
//
// Whole writes and parts take the declared size of the bytes: a stream that yields fewer or more
// bytes fails with the 400 HTTPError "written size %d doesn't match expected size %d" and leaves
// nothing stored. Bytes pass through in bounded buffers; no write holds a file in memory.
//
// Both back ends are shared by every request and the thumbnail workers and hold no mutable state.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "common/io/io.h"
#include "uploader/config/config.h"
#include "uploader/model/records.h"

namespace zc::uploader::storage {

class Storage {
 public:
  virtual ~Storage() = default;

  // Ends what the store runs in the background (the disk store's sweeps of leftovers) and waits
  // until it has; the store still serves. The service's stop calls it; a second call does nothing.
  virtual void StopBackgroundWork() {}

  // Abandons the open write in parts named by file.MultipartWriteID.
  virtual Error AbortMultipartFile(const Context& ctx, const model::File& file) = 0;
  // Joins file.Parts in ascending part number into the file's object.
  virtual Error CommitMultipartFile(const Context& ctx, const model::File& file) = 0;
  // A link that reads the object: "file://<path>" on disk, a presigned GET (15 minutes) in S3.
  virtual Result<std::string> GenerateDownloadLink(const Context& ctx, const model::File& file) = 0;
  // The whole content.
  virtual Result<std::string> GetFile(const Context& ctx, const model::File& file) = 0;
  // The path of a key's file on disk, or the object name of a key in S3.
  virtual std::string GetFilePath(std::string_view key) const = 0;
  // A reader of the content; the caller destroys it to close it.
  virtual Result<std::unique_ptr<io::Reader>> GetFileStream(const Context& ctx, const model::File& file) = 0;
  // A reader of the content from offset (0 to file.Size) to its end: what a decoder that seeks
  // reads. Each Read fills its buffer unless the content ends first.
  virtual Result<std::unique_ptr<io::Reader>> GetFileStreamAt(const Context& ctx, const model::File& file,
                                                              int64_t offset) = 0;
  // Opens a write in parts; returns its identifier.
  virtual Result<std::string> InitMultipartFileWrite(const Context& ctx, const model::File& file) = 0;
  // Moves each file whose bucket is not the default bucket out of the default bucket.
  virtual Error MoveFilesToOwnBucket(const Context& ctx, const std::vector<model::File>& files) = 0;
  // Deletes the file's object.
  virtual Error RemoveFile(const Context& ctx, const model::File& file) = 0;
  // Stores bytes held in memory as the file's object.
  virtual Error WriteFile(const Context& ctx, const model::File& file, std::string_view bytes) = 0;
  // Stores file.Size bytes of the stream as the file's object.
  virtual Error WriteFileFromStream(const Context& ctx, const model::File& file, io::Reader& body) = 0;
  // Stores size bytes of the stream as part number part_number of the file's open write; returns
  // the part (number, size, the back end's note in Info).
  virtual Result<model::FilePart> WriteMultipartFile(const Context& ctx, const model::File& file, int64_t part_number,
                                                     io::Reader& body, int64_t size) = 0;
};

// A stream that hands out the buffers it filled instead of copying them into the caller's: what a
// download sends on as it came from the store. Readers of object storage serve it.
class PieceReader {
 public:
  virtual ~PieceReader() = default;
  // The next bytes of the stream, at most max of them, moved out of the reader; empty only at
  // the end. A piece holds what the store delivered up to max, unless the stream ends first.
  virtual Result<std::string> ReadPiece(size_t max) = 0;
  // The next piece as ReadPiece hands it when one is at hand now, without waiting; nothing when
  // none is (the end and failures too: ReadPiece tells those).
  virtual std::optional<std::string> ReadyPiece(size_t max) = 0;
  // Gives a piece's buffer back for the reader to fill again.
  virtual void Recycle(std::string buffer) = 0;
  // The most bytes the reader itself holds at once while its caller, taking pieces, waits (what
  // it has read ahead, the buffers it fills), beside the piece in the caller's hand: what a
  // download leases for it.
  virtual size_t MostHeld() const = 0;
};

// The 400 HTTPError of a stream whose length differs from the declared size.
Error SizeMismatch(int64_t written, int64_t expected);

// "no such file in the store": the mark (a cause, found with zc::Is) of a removal on disk that
// found the file already gone. Object storage answers such a removal as done.
const Error& ErrNoSuchFile();

// "the open write can never be joined": the mark (a cause, found with zc::Is) of a part refused
// because what the write already holds can never be joined, whatever comes after it (object
// storage: a first part below the store's least part size, once a further part shows that it is
// not the whole file). The write is to be given up.
const Error& ErrWriteCannotBeJoined();

// Percent-encoding: ASCII letters and digits and the characters in keep stay; every other byte
// becomes %XX with upper-case hexadecimal digits.
std::string PercentEncode(std::string_view s, std::string_view keep);

// The object name of a key: "ab/cd/ef/<key>" for a key of at least 6 characters, else the key.
std::string ObjectName(std::string_view key);

// The longest file name, in bytes, that a header of a stored file carries, and the longest MIME
// type. A name is stored whole, however long; the headers of its object and of its downloads must
// stay within what proxies in front take (nginx reads an answer's headers into one 4 KB buffer by
// default, and S3 takes 8 KB of a request's), so longer names are cut there and longer types are
// no type.
inline constexpr size_t kHeaderFileNameBytes = 255;
inline constexpr size_t kHeaderMimeTypeBytes = 255;

// The name as a header carries it: at most kHeaderFileNameBytes bytes, cut at a character's start
// and keeping its extension (a last "." and at most 16 bytes after it), as a file system would.
std::string HeaderFileName(std::string_view name);

// The MIME type as a header carries it: the stored type, or "application/octet-stream" for one
// longer than kHeaderMimeTypeBytes or holding a control character (a line break would add
// header fields of the sender's own to the store's request or to a download's answer).
std::string_view HeaderMimeType(std::string_view type);

// The Content-Disposition of an object: "inline; filename=\"<name>\"" with control characters
// dropped and " and \ escaped, followed by "; filename*=UTF-8''<percent-encoded name>" when the
// name holds non-ASCII characters; the name as HeaderFileName cuts it.
std::string ContentDisposition(std::string_view original_name);

// Builds the back end that cfg.StorageType names: "local" or "aws" (exact text). Another value
// fails with "unknown storage type %q".
Result<std::shared_ptr<Storage>> NewStorage(const config::Config& cfg);

}  // namespace zc::uploader::storage
