// The device id of a MAC address a user or a device sends, and the check of an NTP server address
// a user sets on a device. The first byte picks the parser; the rest is the text.
// Properties: an accepted MAC gives 12 upper-case hexadecimal digits made of the text's own
// digits in order; an accepted NTP address is not empty and its port, when given, is 1 to 65535.
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "cloud/model/site.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  if (data[0] & 1) {
    auto id = zc::model::TruncateMACAddress(text);
    if (!id) return 0;
    std::string digits;
    for (char c : text) {
      if (c != ':' && c != '-') digits.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
    }
    if (id->size() != 12 || *id != digits) std::abort();
    for (char c : *id) {
      if (!std::isxdigit(static_cast<unsigned char>(c)) || std::islower(static_cast<unsigned char>(c))) std::abort();
    }
    return 0;
  }
  if (!zc::model::IsValidNTPAddress(text)) return 0;
  if (text.empty()) std::abort();
  // Not IPv6 without brackets: the part after the last colon is the port.
  if (text.front() != '[' && text.find(':') == text.rfind(':')) {
    auto colon = text.rfind(':');
    if (colon != std::string::npos && colon + 1 < text.size()) {
      long port = std::strtol(text.c_str() + colon + 1, nullptr, 10);
      if (port < 1 || port > 65535) std::abort();
    }
  }
  return 0;
}
