#include "common/msgpuck/check.h"

#include <cstddef>
#include <cstdint>

namespace zc::msgpuck {
namespace {

uint64_t LoadBigEndian(const char* p, size_t bytes) {
  uint64_t v = 0;
  for (size_t i = 0; i < bytes; ++i) v = (v << 8) | static_cast<uint8_t>(p[i]);
  return v;
}

}  // namespace

bool CheckValue(const char** data, const char* end) {
  const char* p = *data;
  // Values still to read; each takes one byte at least, so it never exceeds the bytes left.
  uint64_t pending = 1;
  while (pending > 0) {
    if (p >= end) return false;
    --pending;
    const uint8_t c = static_cast<uint8_t>(*p++);
    uint64_t skip = 0;      // bytes of the value after its first
    size_t length = 0;      // bytes of a length or count that follows the first byte
    uint64_t per_item = 0;  // for arrays (1) and maps (2): values per counted item
    uint64_t extra = 0;     // bytes after the length (the type byte of an extension)
    if (c <= 0x7f || c >= 0xe0 || c == 0xc0 || c == 0xc2 || c == 0xc3) {
      continue;  // fixint, nil, false, true
    } else if ((c & 0xf0) == 0x80) {
      pending += 2 * static_cast<uint64_t>(c & 0x0f);  // fixmap
    } else if ((c & 0xf0) == 0x90) {
      pending += c & 0x0f;  // fixarray
    } else if ((c & 0xe0) == 0xa0) {
      skip = c & 0x1f;  // fixstr
    } else {
      switch (c) {
        case 0xc4: case 0xd9: length = 1; break;              // bin 8, str 8
        case 0xc5: case 0xda: length = 2; break;              // bin 16, str 16
        case 0xc6: case 0xdb: length = 4; break;              // bin 32, str 32
        case 0xc7: length = 1; extra = 1; break;              // ext 8
        case 0xc8: length = 2; extra = 1; break;              // ext 16
        case 0xc9: length = 4; extra = 1; break;              // ext 32
        case 0xca: case 0xce: case 0xd2: skip = 4; break;     // float 32, uint 32, int 32
        case 0xcb: case 0xcf: case 0xd3: skip = 8; break;     // float 64, uint 64, int 64
        case 0xcc: case 0xd0: skip = 1; break;                // uint 8, int 8
        case 0xcd: case 0xd1: skip = 2; break;                // uint 16, int 16
        case 0xd4: skip = 2; break;                           // fixext 1
        case 0xd5: skip = 3; break;                           // fixext 2
        case 0xd6: skip = 5; break;                           // fixext 4
        case 0xd7: skip = 9; break;                           // fixext 8
        case 0xd8: skip = 17; break;                          // fixext 16
        case 0xdc: length = 2; per_item = 1; break;           // array 16
        case 0xdd: length = 4; per_item = 1; break;           // array 32
        case 0xde: length = 2; per_item = 2; break;           // map 16
        case 0xdf: length = 4; per_item = 2; break;           // map 32
        default: return false;                                // 0xc1: never used
      }
    }
    if (length > 0) {
      if (static_cast<size_t>(end - p) < length) return false;
      const uint64_t n = LoadBigEndian(p, length);
      p += length;
      if (per_item > 0) {
        pending += per_item * n;
      } else {
        skip = n + extra;
      }
    }
    if (static_cast<uint64_t>(end - p) < skip) return false;
    p += skip;
    if (pending > static_cast<uint64_t>(end - p)) return false;
  }
  *data = p;
  return true;
}

}  // namespace zc::msgpuck
