// Checks of MAC and NTP server addresses.
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"

namespace zc::httpclient {

// "invalid MAC address".
const Error& ErrInvalidMACAddress();

// Removes ":" and "-", upper-cases, and accepts exactly twelve hex digits.
Result<std::string> TruncateMACAddress(std::string_view mac);

// A host name or IP address, optionally with ":port" (IPv6 hosts with a port in brackets); the
// port empty or 1 to 65535.
bool IsValidNTPAddress(std::string_view addr);

// Host names: dot-separated labels of 1 to 63 letters, digits and hyphens that begin and end with
// a letter or digit.
bool IsHostName(std::string_view host);
// An IPv4 or IPv6 address in text form.
bool IsIPAddress(std::string_view host);

}  // namespace zc::httpclient
