/*
 * Turns variable text into lists and maps, checks single settings, and supplies the lookups
 * through which variables are found. The lists and the map share one splitter that keeps empty
 * parts, so their parsers deal with empty text before splitting. The checks return an empty Error
 * for an accepted value, else a message naming the key.
 */
#include "common/config/envtable.h"

#include <cstdlib>

#include "common/strings.h"

namespace zc::config {
namespace {

using zc::TrimSpace;

// The parts are views into s, whose text must outlive them. "a,,b" gives "a", "" and "b"; a
// trailing separator gives a last empty part.
std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    size_t pos = s.find(sep, start);
    if (pos == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, pos - start));
    start = pos + 1;
  }
}

}  // namespace

Error TrimmedList::Decode(std::string_view text) {
  values = SplitTrimmedList(text);
  return {};
}

std::vector<std::string> SplitList(std::string_view text) {
  std::vector<std::string> out;
  // Trimming serves this test alone: " a, b" still gives " a" and " b".
  if (TrimSpace(text).empty()) return out;
  for (auto part : Split(text, ',')) out.emplace_back(part);
  return out;
}

std::vector<std::string> SplitTrimmedList(std::string_view text) {
  std::vector<std::string> out;
  if (text.empty()) return out;
  for (auto part : Split(text, ',')) out.emplace_back(TrimSpace(part));
  return out;
}

Error CheckDoorSecret(std::string_view key, std::string_view value) {
  // Blanks around a secret add nothing anyone would have to guess.
  std::string_view core = TrimSpace(value);
  if (core.size() >= kMinDoorSecretBytes) return Error();
  std::string what = core.empty() ? "is empty" : fmt::format("is {} bytes long", core.size());
  return NewError(fmt::format("{} {}: set a random secret of at least {} bytes", key, what, kMinDoorSecretBytes));
}

Error CheckSettingSeconds(std::string_view key, int64_t seconds) {
  if (seconds <= kMaxSettingSeconds) return Error();
  return NewError(fmt::format("{} must be at most {} (100 years), not {}", key, kMaxSettingSeconds, seconds));
}

Error CheckListenPort(std::string_view key, int64_t port) {
  if (port >= 1 && port <= 65535) return Error();
  return NewError(fmt::format("bad value for param: {}, must be in interval [1..65535]", key));
}

Result<StringMap> ParseMap(std::string_view text) {
  StringMap out;
  if (text.empty()) return out;
  for (auto pair : Split(text, ',')) {
    auto kv = Split(pair, ':');
    // A value cannot hold a colon: "a:b:c" splits into three and fails, as does the empty pair
    // after a trailing comma.
    if (kv.size() != 2) return Fail(NewError(fmt::format("invalid map item: \"{}\"", pair)));
    // A repeated key keeps its last value: "a:1,a:2" gives 2.
    out[std::string(kv[0])] = std::string(kv[1]);
  }
  return out;
}

std::string ConversionError::Message() const {
  return fmt::format("env: failed to read variable {} into field \"{}\" of type {} from \"{}\": {}", variable_, field_,
                     type_, value_, cause_);
}

Lookup EnvironLookup() {
  return [](const std::string& name) -> std::optional<std::string> {
    const char* v = std::getenv(name.c_str());
    if (v == nullptr) return std::nullopt;
    // Copied, since a later change to the environment may invalidate the pointer.
    return std::string(v);
  };
}

Lookup MapLookup(std::map<std::string, std::string> vars) {
  // Copies of the returned function share this one constant map.
  auto shared = std::make_shared<const std::map<std::string, std::string>>(std::move(vars));
  return [shared](const std::string& name) -> std::optional<std::string> {
    auto it = shared->find(name);
    if (it == shared->end()) return std::nullopt;
    return it->second;
  };
}

}  // namespace zc::config
