// Named PEM documents that the back end reads at start-up: Diffie-Hellman parameters and the DSA
// key.
//
// Key material is never built into the executable. Each asset is read from a deployment file
// whose path is a setting (ZARNEXCLOUD_ASSET_<NAME>_PATH, for example
// ZARNEXCLOUD_ASSET_DH_PEM_PATH), or, without it, from the file of the asset's name in the
// directory ZARNEXCLOUD_ASSETS_DIR. A file may be stored gzip-compressed or plain; it is read and
// decompressed on every call, nothing is cached.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/time/time.h"

namespace zc::cloud::assets {

// File information of an asset: size 0, mode 0, modification time the Unix epoch.
struct bindataFileInfo {
  std::string name;
  int64_t size = 0;
  uint32_t mode = 0;
  zc::Time modTime = zc::Time::FromUnixNano(0);
  bool IsDir() const { return false; }
  const void* Sys() const { return nullptr; }
};

struct asset {
  std::vector<uint8_t> bytes;
  bindataFileInfo info;
};

// The names of the table: "dh.pem" (Diffie-Hellman parameters) and "dsap.pem" (the DSA key).
// A file holding a private key that group or others may read is loaded with a warning on the
// standard logger naming its path.
std::vector<std::string> AssetNames();

// The setting that names the deployment file of an asset ("ZARNEXCLOUD_ASSET_DH_PEM_PATH").
std::string AssetPathSetting(std::string_view name);

// The decompressed document. Backslashes in the name become "/" before the lookup. Errors:
// "Asset %s not found"; "Asset %s can't read by error: %w" around the loader's failure, which is
// "Read %q: %w" for a broken gzip stream.
Result<std::vector<uint8_t>> Asset(std::string_view name);

// The whole asset with its file information.
Result<asset> LoadAsset(std::string_view name);

// Decompresses a gzip stream (exposed for tests).
Result<std::vector<uint8_t>> Gunzip(std::string_view data);

}  // namespace zc::cloud::assets
