// The checks of a custom-field value against its type, and the suffixed name of a new domain, on
// what users send. The first byte picks the type (or the name suffix); the rest is the value.
// Properties: an accepted integer is a 64-bit number in base 10; a suffixed name stays within 100
// bytes and never splits a multi-byte letter that the name held whole.
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "cloud/services/domain/service.h"

namespace {

bool ValidUtf8(const std::string& s) {
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    for (size_t k = 1; k < n; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    }
    i += n;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static const char* kTypes[] = {"boolean", "integer", "float", "dateTime", "string", "enum"};
  const uint8_t pick = data[0];
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  if (pick < 6 * 32) {
    const std::string type = kTypes[pick % 6];
    const bool ok = zc::services::domain::FieldValueHasType(type, text);
    if (ok && type == "integer") {
      std::string_view s = text;
      if (!s.empty() && s[0] == '+') s.remove_prefix(1);
      int64_t v = 0;
      auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 10);
      if (ec != std::errc() || end != s.data() + s.size()) {
        std::fprintf(stderr, "accepted integer does not read back: %s\n", text.c_str());
        std::abort();
      }
    }
    return 0;
  }
  const auto name = zc::services::domain::SuffixedName(text.substr(0, 300), pick);
  if (name.size() > 100) {
    std::fprintf(stderr, "suffixed name of %zu bytes\n", name.size());
    std::abort();
  }
  if (ValidUtf8(text.substr(0, 300)) && !ValidUtf8(name)) {
    std::fprintf(stderr, "suffix split a letter\n");
    std::abort();
  }
  return 0;
}
