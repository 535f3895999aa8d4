/*
 * Serves gzip-compressed packs built into the program, looked up by slash-separated path and
 * unpacked on each request. LoadPack builds a vendor's path, tidies it with CleanPath and asks
 * Asset for it, falling back to the folder's default pack when that fails.
 */
#include "data/backend/assets/packs.h"

#include <vector>

#include <fmt/format.h>

#include "common/gzip.h"
#include "data/logger/logger.h"

namespace zc::data::backend::assets {

// The packs of this build (generated from the files of this folder).
const std::map<std::string, std::string_view, std::less<>>& EmbeddedPacks();

// The look-up uses the slash form of the path, while the messages quote the path as the caller
// gave it.
Result<std::string> AssetOf(const std::map<std::string, std::string_view, std::less<>>& store, std::string_view path) {
  std::string key(path);
  for (auto& c : key) {
    if (c == '\\') c = '/';
  }
  auto it = store.find(key);
  if (it == store.end()) return Fail(NewError(fmt::format("Asset {} not found", path)));
  auto text = Gunzip(it->second);
  if (!text) {
    Error read = Errorf("read {:?}: {}", key, text.error());
    return Fail(NewError(fmt::format("Asset {} can't read by error: {}", path, read.Message())));
  }
  return std::move(*text);
}

Result<std::string> Asset(std::string_view path) { return AssetOf(EmbeddedPacks(), path); }

// Resolves the path by text alone: "a/./b//../c" keeps a, pushes b, pops it at "..", and gives
// "a/c". Leading and trailing slashes vanish, and a ".." with nothing left to pop is ignored.
std::string CleanPath(std::string_view path) {
  std::vector<std::string_view> parts;
  size_t at = 0;
  while (at <= path.size()) {
    size_t end = path.find('/', at);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(at, end - at);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    at = end + 1;
  }
  std::string out;
  for (auto p : parts) {
    if (!out.empty()) out += '/';
    out += p;
  }
  return out;
}

Result<std::string> LoadPack(const PackSet& set, std::string_view vendor) {
  std::string name(vendor);
  // Backslashes must become slashes before CleanPath, which splits on '/' only.
  for (auto& c : name) {
    if (c == '\\') c = '/';
  }
  auto l = logger::Log().WithField("vendor", std::string(vendor));
  auto pack = Asset(CleanPath(std::string(set.folder) + "/" + name + std::string(set.suffix)));
  if (pack) {
    l.WithField("length", static_cast<int64_t>(pack->size()))
        .Debug(fmt::format("Vendor runtime {} updates successfully loaded", set.words));
    return pack;
  }
  // Any failure leads here, an unreadable pack as well as a missing one, so the error is logged
  // before the default hides it from the caller.
  l.WithError(pack.error()).Error(fmt::format("failed to load vendor runtime {} updates", set.words));
  // This path skips CleanPath, so the folder must already be spelled as in the pack keys.
  auto def = Asset(std::string(set.folder) + "/default" + std::string(set.suffix));
  if (!def) {
    l.WithError(def.error()).Error(fmt::format("failed to load default runtime {} updates", set.words));
    return Fail(def.error());
  }
  l.WithField("length", static_cast<int64_t>(def->size()))
      .Debug(fmt::format("Default runtime {} updates successfully loaded", set.words));
  return def;
}

}  // namespace zc::data::backend::assets
