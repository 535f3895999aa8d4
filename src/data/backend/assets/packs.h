// The vendor packs compiled into the program: SQL texts that bring the preset reports and the
// preset dashboards to what a vendor ships, kept gzip-compressed by path and decompressed at each
// read. Each set has a "default" pack, used when a vendor has none of its own.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "common/error.h"

namespace zc::data::backend::assets {

// One set of packs: its folder and the end of its file names.
struct PackSet {
  std::string_view folder;  // "assets/reports"
  std::string_view suffix;  // "_reports_presets_update.sql"
  std::string_view words;   // what the log lines call it: "reports presets"
};
inline constexpr PackSet kReportPacks{"assets/reports", "_reports_presets_update.sql", "reports presets"};
inline constexpr PackSet kDashboardPacks{"assets/dashboards", "_dashboards_templates_update.sql", "dashboards"};

// A pack by its path, backslashes read as slashes and compared exactly (letter case included):
// "Asset <path> not found", or "Asset <path> can't read by error: read "<path>": <cause>" when
// its compressed bytes do not decompress.
Result<std::string> Asset(std::string_view path);
// The same, for a store of one's own (path to gzip-compressed bytes).
Result<std::string> AssetOf(const std::map<std::string, std::string_view, std::less<>>& store, std::string_view path);

// A slash-separated path with repeated slashes and "." and ".." elements resolved.
std::string CleanPath(std::string_view path);

// The pack of a vendor in a set: the vendor's own (its name cleaned as a path, backslashes read
// as slashes, letter case kept), else the default pack, each step logged with the field "vendor"
// ("Vendor runtime <words> updates successfully loaded", "failed to load vendor runtime <words>
// updates", "Default runtime <words> updates successfully loaded", "failed to load default
// runtime <words> updates"). Fails only when the default pack cannot be read either.
Result<std::string> LoadPack(const PackSet& set, std::string_view vendor);

}  // namespace zc::data::backend::assets
