/*
 * Chooses and readies the storage back end that the configuration names, and shapes the object
 * names, header values and errors that go with stored files. NewStorage hands out a store only
 * after its setup call (Prepare or CreateBuckets) succeeded. ContentDisposition chains the text
 * helpers: HeaderFileName cuts the name first, then control characters are dropped, then
 * PercentEncode writes the extended form. The helpers keep no state; the only shared objects are
 * the two error marks, built on first use.
 */
#include "uploader/storage/storage.h"

#include <fmt/format.h>

#include "common/http/texts.h"
#include "common/log.h"
#include "uploader/model/errors.h"
#include "uploader/storage/local.h"
#include "uploader/storage/s3.h"

namespace zc::uploader::storage {

Error SizeMismatch(int64_t written, int64_t expected) {
  return model::NewHTTPError(400, fmt::format("written size {} doesn't match expected size {}", written, expected));
}

const Error& ErrNoSuchFile() {
  // Allocated once and never deleted, so the reference stays valid even while static objects are
  // destroyed at exit.
  static const Error& e = *new Error(NewError("no such file in the store"));
  return e;
}

const Error& ErrWriteCannotBeJoined() {
  static const Error& e = *new Error(NewError("the open write can never be joined"));
  return e;
}

std::string PercentEncode(std::string_view s, std::string_view keep) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  // The bytes must be read as unsigned: a negative char would shift to a negative index into kHex.
  for (unsigned char c : s) {
    bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                 keep.find(static_cast<char>(c)) != std::string_view::npos;
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string ObjectName(std::string_view key) {
  // Offsets of the first six characters, counted as UTF-8 code points.
  std::vector<size_t> starts;
  // Gathers up to seven starts, because the seventh marks where the sixth character ends;
  // continuation bytes (10xxxxxx) are passed over.
  for (size_t i = 0; i < key.size() && starts.size() <= 6; ++i) {
    if ((static_cast<unsigned char>(key[i]) & 0xC0) != 0x80) starts.push_back(i);
  }
  if (starts.size() < 6) return std::string(key);
  size_t end6 = starts.size() > 6 ? starts[6] : key.size();
  // "abcdefgh" gives "ab/cd/ef/abcdefgh". The whole key closes the name, so keys that share their
  // first six characters stay apart.
  return fmt::format("{}/{}/{}/{}", key.substr(0, starts[2]), key.substr(starts[2], starts[4] - starts[2]),
                     key.substr(starts[4], end6 - starts[4]), key);
}

std::string HeaderFileName(std::string_view name) {
  if (name.size() <= kHeaderFileNameBytes) return std::string(name);
  // Back to the start of a character at or before the given byte.
  auto at_char = [&](size_t i) {
    while (i > 0 && (static_cast<unsigned char>(name[i]) & 0xC0) == 0x80) --i;
    return i;
  };
  std::string_view ext;
  // 17 counts the dot and 16 bytes after it; with a longer tail or no dot, ext stays empty and the
  // name is simply cut.
  if (size_t dot = name.rfind('.'); dot != std::string_view::npos && name.size() - dot <= 17) ext = name.substr(dot);
  // Cannot underflow, as ext has at most 17 bytes. A 300-byte name ending in ".jpeg" keeps 250
  // bytes of stem plus 5, or slightly less when byte 250 falls inside a character.
  const size_t stem = at_char(kHeaderFileNameBytes - ext.size());
  return std::string(name.substr(0, stem)) + std::string(ext);
}

std::string_view HeaderMimeType(std::string_view type) {
  // The result may view the caller's bytes, so it must not outlive them.
  return type.size() <= kHeaderMimeTypeBytes && http::HeaderValueSafe(type) ? type
                                                                           : std::string_view("application/octet-stream");
}

std::string ContentDisposition(std::string_view original_name) {
  const std::string name = HeaderFileName(original_name);
  std::string kept;  // the name without control characters
  std::string plain;
  bool non_ascii = false;
  for (char ch : name) {
    auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7F) continue;  // CR, LF and the other control characters
    kept += ch;
    if (c >= 0x80) {
      non_ascii = true;
      // One stand-in per character in the plain form.
      if ((c & 0xC0) != 0x80) plain += '_';
    } else {
      if (c == '"' || c == '\\') plain += '\\';
      plain += ch;
    }
  }
  std::string out = "inline; filename=\"" + plain + "\"";
  // Encodes kept, not plain, so the real characters survive without backslashes: é".txt gives
  // _\".txt in the plain form and %C3%A9%22.txt here.
  if (non_ascii) out += "; filename*=UTF-8''" + PercentEncode(kept, "-._~");
  return out;
}

Result<std::shared_ptr<Storage>> NewStorage(const config::Config& cfg) {
  if (cfg.StorageType == "local") {
    auto local = std::make_shared<LocalFileStore>(cfg.LocalStorageDir);
    // Sweeps start only once the folder is prepared; a failure returns before any background work
    // begins.
    if (auto err = local->Prepare(); err) return Fail(err);
    local->SweepEvery(kLeftoverSweepPeriod);
    return std::shared_ptr<Storage>(local);
  }
  if (cfg.StorageType == "aws") {
    if (cfg.MinioStallTimeoutSec < 1) {
      return Fail(NewError(
          fmt::format("UPLOADER_MINIO_STALL_TIMEOUT_SEC must be at least 1, not {}", cfg.MinioStallTimeoutSec)));
    }
    S3StorageOptions o;
    // Designated initializers must follow the order in which S3Options declares its fields.
    o.client = {.endpoint = cfg.MinioEndpoint,
                .secure = cfg.MinioSecured,
                .region = cfg.MinioRegion,
                .access_key = cfg.MinioAccessKey,
                .secret_key = cfg.MinioSecretKey,
                .stall_timeout = std::chrono::seconds(cfg.MinioStallTimeoutSec)};
    o.default_bucket = cfg.MinioDefaultBucket;
    o.backups_bucket = cfg.MinioBackupsBucket;
    auto s3 = std::make_shared<S3Storage>(std::move(o));
    if (auto err = s3->CreateBuckets(Context()); err) return Fail(err);
    return std::shared_ptr<Storage>(s3);
  }
  std::string quoted;
  log::AppendJSONString(quoted, cfg.StorageType, false);
  return Fail(NewError(fmt::format("unknown storage type {}", quoted)));
}

}  // namespace zc::uploader::storage
