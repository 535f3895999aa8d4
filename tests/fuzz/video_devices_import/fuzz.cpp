// An uploaded body for the import of video devices: whatever it holds, the import answers devices
// or an error, keeps to its bounds, and never gives a channel row more channels than allowed nor
// the devices more text.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "cloud/service/site/excel.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zc::service::site;
  auto got = ParseVideoDevicesWorkbook(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!got) return 0;
  size_t channels = 0, text = 0;
  for (const auto& d : *got) {
    channels += d.Channels.size();
    text += d.Name.size() + d.Type.size();
    for (const auto& ch : d.Channels) {
      if (ch.Streams.size() != 2) {
        std::fprintf(stderr, "a channel of %zu streams\n", ch.Streams.size());
        std::abort();
      }
      text += ch.Name.size();
      for (const auto& s : ch.Streams) {
        text += s.CodecName.size() + s.Resolution.size();
        for (const auto& name : s.Detectors) text += name.size() + sizeof(name);
      }
    }
  }
  if (text > kMaxImportTextBytes) {
    std::fprintf(stderr, "%zu bytes of text past the bound\n", text);
    std::abort();
  }
  if (got->size() > kMaxImportDevices || channels > kMaxImportChannels) {
    std::fprintf(stderr, "%zu devices and %zu channels past the bounds\n", got->size(), channels);
    std::abort();
  }
  return 0;
}
