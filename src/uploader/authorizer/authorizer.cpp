#include "uploader/authorizer/authorizer.h"

#include <map>
#include <vector>

#include <boost/url.hpp>
#include <fmt/format.h>

#include "common/config/envtable.h"
#include "common/json/codec.h"
#include "common/log.h"
#include "uploader/authorizer/sign.h"
#include "uploader/model/errors.h"

template <>
struct zc::json::Describe<zc::uploader::authorizer::Quota> {
  using T = zc::uploader::authorizer::Quota;
  static constexpr auto fields =
      zc::Fields(Field("dailySize", &T::dailySize), Field("entityId", &T::entityId),
                      Field("entityType", &T::entityType), Field("monthlySize", &T::monthlySize));
};

template <>
struct zc::json::Describe<zc::uploader::authorizer::ErrorBody> {
  using T = zc::uploader::authorizer::ErrorBody;
  static constexpr auto fields = zc::Fields(Field("error", &T::error), Field("result", &T::result));
};

namespace zc::uploader::authorizer {
namespace {

constexpr std::string_view kOperation = "[POST /uploader/auth] authorizeRequest";

bool IsTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

class SignChecker : public Authorizer {
 public:
  explicit SignChecker(std::string secret) : secret_(std::move(secret)) {}
  std::string CalculateSign(std::string_view text) const override { return HMACSign(secret_, text); }
  bool ValidateSign(std::string_view sign, std::string_view text) const override {
    return authorizer::ValidateSign(secret_, sign, text);
  }

 private:
  std::string secret_;
};

class TestAuthorizer final : public SignChecker {
 public:
  using SignChecker::SignChecker;
  Error Authorize(const Context&, const http::Header&) const override {
    return model::NewHTTPError(403, std::string(kSignRequired));
  }
};

class DefaultAuthorizer final : public SignChecker {
 public:
  DefaultAuthorizer(std::string secret, std::string url, std::shared_ptr<httpclient::Transport> transport)
      : SignChecker(std::move(secret)),
        url_(std::move(url)),
        client_(httpclient::ClientOptions{.timeout = kAuthorizeTimeout, .follow_redirects = false,
                                          .transport = std::move(transport)}) {}

  Error Authorize(const Context& ctx, const http::Header& header) const override {
    httpclient::Request req;
    req.method = "POST";
    req.url = url_;
    req.header.Set("Content-Type", "application/json");
    req.header.Set("Accept", "application/json");
    req.body = HeadersJSON(header);
    auto [call_ctx, cancel] = WithTimeout(ctx, kAuthorizeTimeout);
    req.ctx = call_ctx;
    auto resp = client_.Do(req);
    cancel();
    if (!resp) return resp.error();
    int status = resp->status_code;
    switch (status) {
      case 200: {
        Quota q;
        if (auto err = Decode(resp->body, q); err) return err;
        return {};
      }
      case 204:
        return {};
      case 400:
      case 403:
      case 500: {
        ErrorBody e;
        if (auto err = Decode(resp->body, e); err) return err;
        if (status == 500) return NewError(e.error);
        return model::NewHTTPError(status, e.error);
      }
      default:
        return NewError(fmt::format("{} (status {})", kOperation, status));
    }
  }

 private:
  // An empty body reads as an empty record; any other body must be JSON.
  template <class T>
  static Error Decode(std::string_view body, T& out) {
    if (body.find_first_not_of(" \t\r\n") == std::string_view::npos) return {};
    return json::UnmarshalInto(body, out);
  }

  std::string url_;
  httpclient::Client client_;
};

}  // namespace

std::string CanonicalHeaderKey(std::string_view name) {
  for (char c : name) {
    if (!IsTokenChar(c)) return std::string(name);
  }
  std::string out(name);
  bool upper = true;
  for (auto& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

std::string HeadersJSON(const http::Header& header) {
  std::map<std::string, std::vector<std::string>> fields;
  for (const auto& f : header.Fields()) {
    std::string name = CanonicalHeaderKey(f.name);
    if (name == "Host") continue;
    fields[name].push_back(f.value);
  }
  std::string out = "{";
  bool first = true;
  for (const auto& [name, values] : fields) {
    if (!first) out += ',';
    first = false;
    log::AppendJSONString(out, name);
    out += ":[";
    for (size_t i = 0; i < values.size(); ++i) {
      if (i > 0) out += ',';
      log::AppendJSONString(out, values[i]);
    }
    out += ']';
  }
  return out + "}";
}

Error CheckSignSecret(const config::Config& cfg) {
  return zc::config::CheckDoorSecret("UPLOADER_REQUESTS_SIGN_SECRET", cfg.RequestsSignSecret);
}

Result<std::shared_ptr<const Authorizer>> NewAuthorizer(const config::Config& cfg,
                                                        std::shared_ptr<httpclient::Transport> transport) {
  if (auto err = CheckSignSecret(cfg); err) return Fail(err);
  if (cfg.AuthorizerType == "test") {
    return std::make_shared<const TestAuthorizer>(cfg.RequestsSignSecret);
  }
  if (cfg.AuthorizerType != "default") {
    std::string quoted;
    log::AppendJSONString(quoted, cfg.AuthorizerType, false);
    return Fail(NewError(fmt::format("unknown authorizer type {}", quoted)));
  }
  auto parsed = boost::urls::parse_uri_reference(cfg.AuthorizerURL);
  if (!parsed) {
    return Fail(NewError(fmt::format("parse \"{}\": {}", cfg.AuthorizerURL, parsed.error().message())));
  }
  const auto& u = *parsed;
  std::string path(u.encoded_path());
  while (!path.empty() && path.back() == '/') path.pop_back();
  std::string url = fmt::format("{}://{}{}/uploader/auth", u.scheme().empty() ? "http" : std::string(u.scheme()),
                                std::string(u.encoded_authority()), path);
  return std::make_shared<const DefaultAuthorizer>(cfg.RequestsSignSecret, std::move(url), std::move(transport));
}

}  // namespace zc::uploader::authorizer
