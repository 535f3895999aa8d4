/*
 * Reads a PEM document from disk when it is asked for by name. LoadAsset checks the name against
 * the fixed table and hands it to Load, which finds the path through the environment, reads the
 * file, unpacks it if it starts like gzip and may log a warning about its permissions. Asset goes
 * through LoadAsset and keeps the bytes alone. Failures come back as errors that name the asset or
 * the path.
 */
#include "cloud/assets/assets.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>

#include "common/gzip.h"
#include "common/log.h"

namespace zc::cloud::assets {
namespace {

constexpr const char* kAssetsDirSetting = "ZARNEXCLOUD_ASSETS_DIR";

const std::vector<std::string>& Names() {
  static const std::vector<std::string> names = {"dh.pem", "dsap.pem"};
  return names;
}

// An unset variable and one set to nothing both give an empty string, so Load treats them alike.
std::string Getenv(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  return v == nullptr ? std::string() : std::string(v);
}

// The gzip error of a broken stream, as "Read %q: %w".
Error ReadError(std::string_view name, Error cause) {
  std::string quoted;
  quoted.push_back('"');
  for (char c : name) {
    if (c == '"' || c == '\\') quoted.push_back('\\');
    quoted.push_back(c);
  }
  quoted.push_back('"');
  return Errorf("Read {}: {}", quoted, cause);
}

// Loads one asset from its deployment file.
Result<asset> Load(const std::string& name) {
  std::string path = Getenv(AssetPathSetting(name));
  if (path.empty()) {
    std::string dir = Getenv(kAssetsDirSetting);
    if (dir.empty()) {
      return Fail(NewError(fmt::format("no deployment file for {}: set {} or {}", name, AssetPathSetting(name),
                                       kAssetsDirSetting)));
    }
    path = dir + "/" + name;
  }
  std::ifstream f(path, std::ios::binary);
  if (!f) return Fail(NewError(fmt::format("open {}: {}", path, std::strerror(errno))));
  std::string data((std::istreambuf_iterator<char>(f)), {});
  if (f.bad()) return Fail(NewError(fmt::format("read {}: {}", path, std::strerror(errno))));
  struct stat st{};
  // Mode 0640 & 0044 is 0040, so it counts as readable; 0600 gives 0. A failing stat drops the
  // warning and does not stop the load.
  const bool others_may_read = ::stat(path.c_str(), &st) == 0 && (st.st_mode & 0044) != 0;
  asset a;
  a.info.name = name;
  a.info.modTime = Time::FromUnixNano(0);
  // The size test keeps both index reads in range. The casts matter where char is signed: 0x8b
  // would otherwise compare as a negative number.
  if (data.size() >= 2 && static_cast<uint8_t>(data[0]) == 0x1f && static_cast<uint8_t>(data[1]) == 0x8b) {
    auto plain = Gunzip(data);
    if (!plain) return Fail(ReadError(name, plain.error()));
    a.bytes = std::move(*plain);
  } else {
    a.bytes.assign(data.begin(), data.end());
  }
  // The search runs on the unpacked bytes, so a key stored as gzip is noticed too.
  if (others_may_read && std::string_view(reinterpret_cast<const char*>(a.bytes.data()), a.bytes.size())
                             .find("PRIVATE KEY-----") != std::string_view::npos) {
    log::StandardLogger()
        .WithFields({{"asset", name}, {"path", path}, {"mode", fmt::format("{:04o}", st.st_mode & 07777)}})
        .Warn("private key file is readable by group or others: " + path);
  }
  return a;
}

}  // namespace

std::vector<std::string> AssetNames() { return Names(); }

std::string AssetPathSetting(std::string_view name) {
  std::string key = "ZARNEXCLOUD_ASSET_";
  for (char c : name) key.push_back(c == '.' || c == '-' ? '_' : static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
  return key + "_PATH";
}

Result<std::vector<uint8_t>> Gunzip(std::string_view data) {
  // The zc:: is needed: a plain Gunzip here would name this very function and recurse.
  auto plain = zc::Gunzip(data);
  if (!plain) return Fail(plain.error());
  return std::vector<uint8_t>(plain->begin(), plain->end());
}

Result<asset> LoadAsset(std::string_view name_in) {
  std::string name(name_in);
  std::replace(name.begin(), name.end(), '\\', '/');
  // The table check comes before a path is built, so a name like "../x" is refused and never
  // joined to the directory.
  if (std::find(Names().begin(), Names().end(), name) == Names().end()) {
    return Fail(NewError(fmt::format("Asset {} not found", name_in)));
  }
  auto a = Load(name);
  if (!a) return Fail(Errorf("Asset {} can't read by error: {}", name_in, a.error()));
  return a;
}

Result<std::vector<uint8_t>> Asset(std::string_view name) {
  auto a = LoadAsset(name);
  if (!a) return Fail(a.error());
  return std::move(a->bytes);
}

}  // namespace zc::cloud::assets
