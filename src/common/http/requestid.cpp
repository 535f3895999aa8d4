/*
 * Keeps a client's id only when IsRequestIDToken accepts all of it; nothing is trimmed or
 * repaired, so one byte outside the set is enough to have a RandomID take its place.
 */
#include "common/http/requestid.h"

#include "common/xid.h"

namespace zc::http {

bool IsRequestIDToken(std::string_view id) {
  if (id.empty() || id.size() > kMostRequestIDBytes) return false;
  for (char c : id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '_' || c == ':' || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::string RequestIDOf(const Header& header) {
  std::string_view given = header.Get("X-Request-Id");
  if (IsRequestIDToken(given)) return std::string(given);
  return RandomID();
}

}  // namespace zc::http
