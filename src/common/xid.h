// Globally unique, time-ordered ids of twenty lower-case base32hex characters (request ids,
// object keys): 4 bytes of Unix seconds, 3 bytes of machine id, 2 bytes of process id and a
// 3-byte counter that starts at a random value.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace zc {

using XidBytes = std::array<uint8_t, 12>;

XidBytes NewXid();
// Lower-case base32hex ("0"-"9", "a"-"v"), no padding: always 20 characters.
std::string EncodeXid(const XidBytes& id);
// A new id in text form.
std::string RandomID();

}  // namespace zc
