#include "common/googleauth/api_client.h"

#include <utility>

namespace zc::googleauth {

APIClient::APIClient(std::shared_ptr<TokenSource> tokens, std::chrono::seconds timeout)
    : tokens_(std::move(tokens)), client_(httpclient::ClientOptions{.timeout = timeout, .follow_redirects = false}) {}

Result<httpclient::Response> APIClient::PostJSON(const Context& ctx, const std::string& url, std::string body,
                                                 std::string_view token_failure) const {
  auto access = tokens_->AccessToken(ctx);
  if (!access) return Fail(Errorf("{}: {}", token_failure, access.error()));
  httpclient::Request req;
  req.method = "POST";
  req.url = url;
  req.ctx = ctx;
  req.header.Set("Authorization", "Bearer " + *access);
  req.header.Set("Content-Type", "application/json");
  req.body = std::move(body);
  return client_.Do(req);
}

}  // namespace zc::googleauth
