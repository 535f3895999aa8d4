// The request context of the older HTTP APIs: the request and its answer writer, path and query
// values, a per-request key store, the chain of handlers that serve the request, the request's
// logger and context, and the answers in the older APIs' JSON envelope.
//
//   auto h = zc::model::Handle(services, {auth.Func(), [](ZCContext& c) { c.ResponseJSONSuccess(x); }});
//   router.GET("/zn/v1/domains/:domainId/thing", h);
#pragma once

#include <any>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cloud/model/appcontext/appcontext.h"
#include "cloud/model/domain.h"
#include "cloud/model/user.h"
#include "cloud/model/zccontext/resultholder.h"
#include "cloud/model/zccontext/services.h"
#include "cloud/util/paging.h"
#include "common/context.h"
#include "common/error.h"
#include "common/http/http.h"
#include "common/json/record.h"
#include "common/log.h"

namespace zc::model {

class ZCContext;
using ZCHandler = std::function<void(ZCContext&)>;

inline constexpr std::string_view kXRequestIDKey = "XRequestIDKey";
inline constexpr std::string_view kAuthenticatedUserKey = "AuthenticatedUserKey";
inline constexpr std::string_view kAuthenticatedUserIDKey = "AuthenticatedUserIDKey";
inline constexpr std::string_view kAuthenticatedDomainKey = "AuthenticatedDomainKey";
inline constexpr std::string_view kAuthenticatedDomainIDKey = "AuthenticatedDomainIDKey";
inline constexpr std::string_view kAuthenticatedFaceListKey = "AuthenticatedFaceListKey";
inline constexpr std::string_view kAuthenticatedLPRListKey = "AuthenticatedLPRListKey";

// "http: request body too large"
const Error& ErrBodyTooLarge();

class ZCContext {
 public:
  ZCContext(http::ResponseWriter& w, http::Request& r, log::Logger log, std::vector<ZCHandler> chain = {});

  // ---- the framework's part ----
  http::Request& Request() { return *r_; }
  http::ResponseWriter& Writer() { return *w_; }
  // Runs the handlers after the current one (those not yet run), unless the chain was stopped.
  void Next();
  // No later handler of the chain runs.
  void Abort() { aborted_ = true; }
  bool IsAborted() const { return aborted_; }
  void SetKey(std::string_view key, std::any value);
  // The value under key, or none.
  const std::any* Get(std::string_view key) const;
  std::string_view Param(std::string_view name) const { return r_->PathParam(name); }
  // Writes a JSON text with the status: Content-Type "application/json; charset=utf-8".
  void RenderJSON(int status, std::string_view json);
  // Writes a text with the status: Content-Type "text/plain; charset=utf-8".
  void String(int status, std::string_view text);

  // ---- accessors ----
  const zc::Context& GetContext() const { return ctx_; }
  const log::Logger& Log() const { return log_; }
  std::shared_ptr<appcontext::AppContext> ToAppContext() const;
  std::string GetPathStringParam(std::string_view name) const { return std::string(Param(name)); }
  // "domainId" of the path; 0 when absent or not a number.
  int64_t GetDomainIDFromPath() const;
  util::ListPageParamsImpl ParsePageParamsFromContextOrDefault() const;
  // Binds "page[offset]" and "page[limit]" into params with Bind (a failure is answered 400 and
  // stops the chain); then a limit above 200 becomes 200 and 0 becomes 20.
  Error FillPageParamsFromContext(util::ListPageParams& params);
  // The query's "type" split at every ","; empty without "type".
  std::vector<std::string> ParseDomainTypesFromContextOrDefault() const;
  // Authorization without its first "Bearer ", else the query's "authToken", else empty.
  std::string GetAuthToken() const;

  // ---- binding ----
  // Binds the request into a described record by method and content type (parameters of the
  // type ignored): GET the query; JSON; XML ("application/xml", "text/xml"); MessagePack
  // ("application/x-msgpack", "application/msgpack"); YAML ("application/yaml",
  // "application/x-yaml"); TOML; multipart form fields; any other type the urlencoded body and
  // the query. Protobuf bodies are refused: the records have no protobuf form. A malformed body
  // or query, or one beyond the decoders' limits (decoders.h), fails. A failure is answered 400
  // without body and stops the chain.
  template <class T>
  Error Bind(T& out) {
    auto err = bindInto([&](std::string_view json) { return zc::json::UnmarshalInto(json, out); });
    if (err) {
      w_->WriteHeader(http::StatusBadRequest);
      Abort();
    }
    return err;
  }
  // As Bind with at most limit bytes of body (a negative limit counts 0; more fails with
  // ErrBodyTooLarge) and no answer of its own. A body the decoder reads is used up, unless
  // keepBody is given and the bind succeeds: then it stays readable in full.
  template <class T>
  Error BindWithReadLimit(T& out, int64_t limit, bool keepBody = false) {
    return bindWithReadLimit([&](std::string_view json) { return zc::json::UnmarshalInto(json, out); }, limit,
                             keepBody);
  }

  // ---- what the authorization steps store ----
  void SetDomain(std::shared_ptr<model::Domain> d);
  void SetUser(std::shared_ptr<model::User> u);
  void SetFaceList(std::any list) { SetKey(kAuthenticatedFaceListKey, std::move(list)); }
  void SetLPRList(std::any list) { SetKey(kAuthenticatedLPRListKey, std::move(list)); }
  const std::any* GetFaceList() const { return Get(kAuthenticatedFaceListKey); }
  const std::any* GetLPRList() const { return Get(kAuthenticatedLPRListKey); }
  // Internal failures (a panic) when the authorization step did not run.
  std::shared_ptr<model::Domain> GetDomainFromContext() const;
  std::shared_ptr<model::User> GetUserFromContext() const;
  const std::any& GetFaceListFromContext() const;

  // ---- answers ----
  void ResponseJSONError(const zc::Error& err, bool skipLogging = false);
  void LogHTTPError(const zc::Error& err);
  // The answer with a value given as JSON text.
  void ResponseJSONSuccessStatusRaw(int status, std::string json);
  template <class T>
  void ResponseJSONSuccessStatus(int status, const T& value) {
    ResponseJSONSuccessStatusRaw(status, zc::json::Marshal(value));
  }
  template <class T>
  void ResponseJSONSuccess(const T& value) {
    ResponseJSONSuccessStatus(http::StatusOK, value);
  }
  template <class T>
  void ResponseJSONStatus(int status, const T& value, const zc::Error& err) {
    if (err) ResponseJSONError(err); else ResponseJSONSuccessStatus(status, value);
  }
  void JSONResponseOk(const util::CommonSuccessResponse& resp);

 private:
  Error bindInto(const std::function<Error(std::string_view)>& decodeJSON);
  Error bindWithReadLimit(const std::function<Error(std::string_view)>& decodeJSON, int64_t limit, bool keepBody);
  void setRequestIDHeader();
  // Names the request's caller, whose database work shares the pool as one (common/pg/caller.h).
  void nameCaller(std::string caller);

  http::ResponseWriter* w_;
  http::Request* r_;
  log::Logger log_;
  zc::Context ctx_;
  std::map<std::string, std::any, std::less<>> keys_;
  std::vector<ZCHandler> chain_;
  size_t next_ = 0;
  bool aborted_ = false;
  std::optional<int64_t> readLimit_;
  bool bodyRead_ = false;
};

// A context over the request, with the logger "backendLogs" of the locator carrying the request
// id. requestID is the id that the tunnel server's own request loggers keep under
// "XRequestIDKey" (it is stored there and echoed in X-Request-Id); empty gives a new id.
ZCContext NewContext(http::ResponseWriter& w, http::Request& r, Services& services, std::vector<ZCHandler> chain = {},
                     std::string requestID = "");

// A handler that serves each request with a new ZCContext running the chain.
http::Handler Handle(Services& services, std::vector<ZCHandler> chain);

// The request line and headers, credentials masked (common/http/mask.h).
std::string DumpRequestMasked(const http::Request& r);

// Login answers (the token pair is model::OAuthTokens of cloud/model/claims.h).
struct AuthTokensResult {
  std::string AccessToken;   // "accessToken"
  std::string RefreshToken;  // "refreshToken"
  std::string Warning;       // "warning", left out when empty
};

class AuthTokensResponse final : public util::CommonSuccessResponse {
 public:
  struct Body final : util::BodyWithStatus {
    std::string Result = "Ok";  // "result"
    int StatusCode = 200;       // "statusCode"
    AuthTokensResult ResultObject;  // "resultObject"
    int HTTPStatus() const override { return StatusCode; }
    std::string JSON() const override;
  };
  Body body;
  const util::BodyWithStatus& ResponseBody() const override { return body; }
};

AuthTokensResponse NewAuthTokensResponse(const OAuthTokens& tokens, const User* user, const zc::Error& warning = {});

}  // namespace zc::model

template <>
struct zc::json::Describe<zc::model::AuthTokensResult> {
  using T = zc::model::AuthTokensResult;
  static constexpr auto fields = zc::Fields(Field("accessToken", &T::AccessToken),
                                                 Field("refreshToken", &T::RefreshToken),
                                                 Field("warning", &T::Warning, kOmitEmpty));
};
template <>
struct zc::json::Describe<zc::model::AuthTokensResponse::Body> {
  using T = zc::model::AuthTokensResponse::Body;
  static constexpr auto fields = zc::Fields(Field("result", &T::Result), Field("statusCode", &T::StatusCode),
                                                 Field("resultObject", &T::ResultObject));
};
