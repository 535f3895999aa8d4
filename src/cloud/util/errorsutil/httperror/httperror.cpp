#include "cloud/util/errorsutil/httperror/httperror.h"

#include <fmt/format.h>

#include "cloud/errors/apperror.h"
#include "common/http/http.h"
#include "common/log.h"
#include "common/unavailable.h"

namespace zc::httperror {
namespace {

constexpr const char* kInternal = "internal.server.error";
constexpr const char* kUnavailable = "service.unavailable";

template <class K>
std::shared_ptr<HTTPError> FromKind(const zc::Error& err) {
  auto kind = zc::As<K>(err);
  if (!kind) return nullptr;
  const auto& app = kind->App();
  auto out = std::make_shared<HTTPError>(K::kStatus, app.Desc, app.Key);
  if (app.Values) out->Values = *app.Values;
  return out;
}

}  // namespace

std::string HTTPError::Message() const {
  return fmt::format("status code: {} with key: {}, with description: {}", Code, Key, Description);
}

void HTTPError::SetValue(std::string key, std::string value) {
  if (!Values) Values.emplace();
  (*Values)[std::move(key)] = std::move(value);
}

HTTPError& HTTPError::WithValue(std::string key, std::string value) {
  SetValue(std::move(key), std::move(value));
  return *this;
}

HTTPError& HTTPError::WithValues(const std::optional<std::map<std::string, std::string>>& values) {
  if (!values) return *this;
  if (!Values) Values.emplace();
  for (const auto& [k, v] : *values) (*Values)[k] = v;
  return *this;
}

std::string HTTPError::Body() const {
  std::string out = fmt::format("{{\"code\":{},\"description\":", Code);
  zc::log::AppendJSONString(out, Description, true);
  out += ",\"key\":";
  zc::log::AppendJSONString(out, Key, true);
  if (Values && !Values->empty()) {
    out += ",\"values\":{";
    bool first = true;
    for (const auto& [k, v] : *Values) {
      if (!first) out += ',';
      first = false;
      zc::log::AppendJSONString(out, k, true);
      out += ':';
      zc::log::AppendJSONString(out, v, true);
    }
    out += '}';
  }
  out += "}\n";
  return out;
}

zc::Error HTTPError::WriteResponse(zc::http::ResponseWriter& w) const {
  // A status that carries no body (204 for an empty quota list, say) is answered without one: the
  // server refuses a body there, and the refusal would be logged and counted as a 500 that the
  // client never got.
  if (const int s = Status(); s == 204 || s == 304 || (s >= 100 && s < 200)) {
    w.WriteHeader(s);
    return {};
  }
  w.Header().Set("Content-Type", "application/json");
  if (Status() == 503) w.Header().Set("Retry-After", kRetryAfterSeconds);
  w.WriteHeader(Status());
  auto written = w.Write(Body());
  if (!written) return written.error();
  return {};
}

std::shared_ptr<HTTPError> AppErrToHttpErr(const zc::Error& err) {
  using namespace zc::apperror;
  if (auto h = FromKind<UnauthenticatedError>(err)) return h;
  if (auto h = FromKind<ForbiddenError>(err)) return h;
  if (auto h = FromKind<NotFoundError>(err)) return h;
  if (auto h = FromKind<ValidationError>(err)) return h;
  if (auto h = FromKind<LoadError>(err)) return h;
  if (auto h = FromKind<PaymentRequiredError>(err)) return h;
  if (auto h = FromKind<UnsupportedError>(err)) return h;
  if (auto h = FromKind<LimitExceededError>(err)) return h;
  // A neighbour that could not be reached (the database, Redis) did not take the request's work:
  // the caller is asked to come again instead of being told of an internal failure.
  if (zc::Is(err, zc::ErrUnavailable())) return std::make_shared<HTTPError>(503, kUnavailable, kUnavailable);
  if (auto bare = zc::As<AppError>(err)) {
    auto out = std::make_shared<HTTPError>(500, kInternal, bare->Key);
    if (bare->Values) out->Values = *bare->Values;
    return out;
  }
  if (auto h = FromKind<ConflictError>(err)) return h;
  // Handed out as found: the answer a caller already made travels unchanged. Every HTTPError is
  // made non-const (make_shared<HTTPError>), so giving back a mutable reference is sound.
  if (auto found = zc::As<HTTPError>(err)) return std::const_pointer_cast<HTTPError>(found);
  return std::make_shared<HTTPError>(500, kInternal, kInternal);
}

}  // namespace zc::httperror
