#include "common/httpclient/incoming.h"

#include "common/http/clientip.h"
#include "common/strings.h"

namespace zc::httpclient {

std::string GetClientIPFromRequest(const http::Request& r) {
  // Forwarding headers speak for the client only when a trusted proxy sent them.
  if (!http::IsTrustedProxy(r.remote_addr)) return http::PeerHost(r);
  if (auto ip = TrimSpace(r.header.Get("X-Real-IP")); !ip.empty()) return std::string(ip);
  std::string_view fwd = r.header.Get("X-Forwarded-For");
  if (auto comma = fwd.find(','); comma != std::string_view::npos) fwd = fwd.substr(0, comma);
  if (auto first = TrimSpace(fwd); !first.empty()) return std::string(first);
  return http::PeerHost(r);
}

const Error& ErrEmptyAuthHeader() {
  static const Error& e = *new Error(NewError("empty auth header"));
  return e;
}

const Error& ErrInvalidAuthHeader() {
  static const Error& e = *new Error(NewError("invalid auth header"));
  return e;
}

Result<std::string> GetJWTFromRequest(const http::Request& r) {
  std::string_view auth = r.header.Get("Authorization");
  if (auth.empty()) return Fail(ErrEmptyAuthHeader());
  constexpr std::string_view kPrefix = "Bearer ";
  if (!auth.starts_with(kPrefix)) return Fail(ErrInvalidAuthHeader());
  return std::string(auth.substr(kPrefix.size()));
}

}  // namespace zc::httpclient

#include "common/httpclient/recorder.h"

namespace zc::httpclient {

const Error& ErrHijackNotSupported() {
  static const Error& e = *new Error(NewError("hijack method is not supported"));
  return e;
}

}  // namespace zc::httpclient
