// The upload service's metadata records: a stored file, one part of a file uploaded in parts, and
// a thumbnail. Optional members are absent (NULL in the store) until set.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/time/time.h"

namespace zc::uploader::model {

using Time = zc::Time;

// File states.
inline constexpr int64_t kStatePartial = 2;  // an upload in parts is open
inline constexpr int64_t kStateReady = 3;    // the file is whole and may be read

// The category of backup archives, kept in the backups bucket when one is configured.
inline constexpr std::string_view kTypeBackupZip = "backupZip";
// The category of face images, bounded by the face size limit.
inline constexpr std::string_view kTypeFace = "face";

struct FilePart {
  int64_t ID = 0;
  std::optional<Time> CreatedAt;
  std::optional<Time> DeletedAt;
  std::optional<int64_t> FileID;
  std::optional<int64_t> PartNumber;
  // The storage's note on the stored part: its file name on disk, its entity tag in S3.
  std::optional<std::string> Info;
  std::optional<int64_t> Size;
  friend bool operator==(const FilePart&, const FilePart&) = default;
};

struct File {
  int64_t ID = 0;
  std::optional<Time> CreatedAt;
  std::optional<Time> DeletedAt;
  std::optional<std::string> Key;
  std::optional<std::string> Type;
  std::optional<std::string> MimeType;
  std::optional<std::string> OriginalName;
  std::optional<int64_t> Size;
  std::optional<int64_t> State;
  std::optional<std::string> MultipartWriteID;
  std::optional<int64_t> ThumbnailID;
  // Not a column: filled by the read by key.
  std::vector<FilePart> Parts;

  std::string KeyText() const { return Key.value_or(""); }
  std::string TypeText() const { return Type.value_or(""); }
  std::string MimeTypeText() const { return MimeType.value_or(""); }
  int64_t SizeValue() const { return Size.value_or(0); }
  int64_t StateValue() const { return State.value_or(0); }
  friend bool operator==(const File&, const File&) = default;
};

struct Thumbnail {
  int64_t ID = 0;
  std::optional<Time> CreatedAt;
  std::optional<Time> DeletedAt;
  std::optional<std::string> Key;
  std::optional<int64_t> FileID;
  std::optional<std::string> MimeType;
  std::optional<int64_t> Size;

  // A File record naming the thumbnail's bytes in storage: its key, MIME type and size only.
  File ConvertToFile() const {
    File f;
    f.Key = Key;
    f.MimeType = MimeType;
    f.Size = Size;
    return f;
  }
  friend bool operator==(const Thumbnail&, const Thumbnail&) = default;
};

// The answer of the two operations that create a file: {"key":"<file key>"} and a line feed.
std::string FileIDBody(const std::string& key);

}  // namespace zc::uploader::model
