// The media server's check of a publisher: before it admits a connection it posts the
// connection's path (with the address, user, protocol and action); a path that carries a live
// streaming key is admitted with 200 and no body. The media server speaks no credential, so the
// route carries no scheme: the key itself is the secret. Refusals are the bare HTTPError record.
#include <string>

#include "cloud/errors/apperror.h"
#include "cloud/handler/s2s/handler.h"
#include "cloud/handler/shared/convert.h"
#include "cloud/model/streaming.h"
#include "cloud/model/zccontext/zccontext.h"
#include "cloud/service/streaming/service.h"
#include "cloud/util/errorsutil/httperror/httperror.h"
#include "common/json/codec.h"
#include "common/json/record.h"

namespace zc::s2s {
namespace records {

// What a refusal logs of the request: the key (all of the path behind the key prefix), the query
// (which may carry credentials) and the password stay out.
struct StreamingAuthLogParams {
  std::string ID, IP, User, Path, Protocol, Action, Query;
};

}  // namespace records
}  // namespace zc::s2s

template <>
struct zc::json::Describe<zc::s2s::records::StreamingAuthLogParams> {
  using T = zc::s2s::records::StreamingAuthLogParams;
  static constexpr auto fields =
      zc::Fields(Field("id", &T::ID), Field("ip", &T::IP), Field("user", &T::User), Field("path", &T::Path),
                 Field("protocol", &T::Protocol), Field("action", &T::Action), Field("query", &T::Query));
};

namespace zc::s2s {

namespace {

// The path with all that follows the key prefix masked: the key may stand in any segment of a
// mistyped path ("live/<key>/", "<key>/cam2"), so only the prefix, when the path begins with it,
// is kept.
std::string MaskedStreamPath(const std::string& path, const std::string& prefix) {
  if (path.empty()) return path;
  if (!prefix.empty() && path.starts_with(prefix)) return prefix + "***";
  return "***";
}

}  // namespace

zc::openapi::Response Handler::StreamingAuth(zc::openapi::RequestContext& rc, api::StreamingAuthRequestObject) {
  auto& c = shared::ConvertContext(rc.writer, rc.request, d_.Logger);
  if (!d_.Streaming) return NotImplemented(rc, "StreamingAuth");
  model::streaming::Auth auth;
  if (c.BindWithReadLimit(auth, kMaxStreamingAuthBytes)) {
    c.Abort();
    (void)httperror::AppErrToHttpErr(apperror::NewValidationError("error.bad.request", "bad request"))->WriteResponse(rc.writer);
    return shared::Written();
  }
  auto ctx = c.ToAppContext();
  if (Error err = d_.Streaming->Authentication(*ctx, auth)) {
    records::StreamingAuthLogParams params{.ID = auth.ID,
                                           .IP = auth.IP,
                                           .User = auth.User,
                                           .Path = MaskedStreamPath(auth.Path, d_.Streaming->Conn().KeyPrefix),
                                           .Protocol = auth.Protocol,
                                           .Action = auth.Action,
                                           .Query = auth.Query.empty() ? std::string() : std::string("***")};
    c.Log()
        .WithError(err)
        .WithField("params", log::RawJSON{zc::json::Marshal(params)})
        .Error("Streaming auth failed");
    c.Abort();
    (void)httperror::AppErrToHttpErr(err)->WriteResponse(rc.writer);
    return shared::Written();
  }
  rc.writer.WriteHeader(http::StatusOK);
  return shared::Written();
}

}  // namespace zc::s2s
