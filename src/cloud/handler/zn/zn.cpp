#include "cloud/handler/zn/zn.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "cloud/appservices/domains/service.h"
#include "cloud/handler/shared/convert.h"
#include "cloud/handler/shared/files.h"
#include "cloud/handler/shared/ratelimit.h"
#include "cloud/handler/zn/api.h"
#include "cloud/errors/apperror.h"
#include "cloud/model/domainauth/domainauth.h"
#include "cloud/model/zccontext/zccontext.h"
#include "cloud/service/domain/service.h"
#include "cloud/service/notification/service.h"
#include "cloud/service/uploader/mmexport.h"
#include "cloud/service/uploader/service.h"
#include "cloud/services/auth/service.h"
#include "cloud/errors/store.h"
#include "cloud/store/postgres/store.h"
#include "cloud/store/postgres/user_store.h"
#include "cloud/util/timeutil.h"
#include "common/http/server.h"
#include "common/io/io.h"
#include "cloud/util/metrics/backend_metrics.h"
#include "common/json/codec.h"
#include "common/json/record.h"
#include "common/strconv/strconv.h"

namespace zc::zn::records {

struct DomainAddJWTParams {
  std::optional<std::string> UserToken;  // "userToken", required
  std::optional<std::string> Name;       // "name", required
};
struct DomainAuthToken {
  std::string AuthToken;  // "authToken"
};
struct EventBody {
  std::string Type;                                           // "type"
  std::optional<service::notification::EventData> Data;       // "data"
};
struct Addr {
  std::string Email;  // "Email", matched without regard to case
};
// An exported file as the VMS reads it back: its upload id and what was recorded so far.
struct MmExportFileAnswer {
  int64_t ID = 0;        // "id"
  std::string MimeType;  // "mime-type"
  int64_t Size = 0;      // "size"
  int64_t DomainID = 0;  // "domainID"
};

}  // namespace zc::zn::records

template <>
struct zc::json::Describe<zc::zn::records::DomainAddJWTParams> {
  using T = zc::zn::records::DomainAddJWTParams;
  static constexpr auto fields = zc::Fields(Field("userToken", &T::UserToken), Field("name", &T::Name));
};
template <>
struct zc::json::Describe<zc::appservices::domains::DomainAddInfoJWT> {
  using T = zc::appservices::domains::DomainAddInfoJWT;
  static constexpr auto fields = zc::Fields(Field("id", &T::ID), Field("userId", &T::UserID),
                                            Field("authToken", &T::AuthToken), Field("publicKey", &T::PublicKey));
};
template <>
struct zc::json::Describe<zc::zn::records::DomainAuthToken> {
  using T = zc::zn::records::DomainAuthToken;
  static constexpr auto fields = zc::Fields(Field("authToken", &T::AuthToken));
};
template <>
struct zc::json::Describe<zc::service::notification::EventData> {
  using T = zc::service::notification::EventData;
  static constexpr auto fields = zc::Fields(
      Field("timestamp", &T::TimestampStr), Field("type", &T::DetectorType), Field("objectId", &T::ObjectID),
      Field("videoSourceId", &T::VideoSourceID), Field("videoSourceName", &T::VideoSourceName),
      Field("state", &T::DeviceState), Field("alertId", &T::AlertID), Field("detectorEventId", &T::DetectorEventID),
      Field("detectorEventType", &T::DetectorEventType), Field("listName", &T::ListName));
};
template <>
struct zc::json::Describe<zc::zn::records::EventBody> {
  using T = zc::zn::records::EventBody;
  static constexpr auto fields = zc::Fields(Field("type", &T::Type), Field("data", &T::Data));
};
template <>
struct zc::json::Describe<zc::zn::records::MmExportFileAnswer> {
  using T = zc::zn::records::MmExportFileAnswer;
  static constexpr auto fields = zc::Fields(Field("id", &T::ID), Field("mime-type", &T::MimeType),
                                            Field("size", &T::Size), Field("domainID", &T::DomainID));
};
template <>
struct zc::json::Describe<zc::zn::records::Addr> {
  static constexpr auto fields = zc::Fields(Field("Email", &zc::zn::records::Addr::Email));
};

namespace zc::zn {

using namespace records;

namespace {

constexpr int64_t kMaxBodyBytes = 1024 * 1024;

Error BadRequest(const Error& cause) { return apperror::NewValidationError("error.bad.request", "bad request", cause); }

// The answer of an operation with a plain text body.
void Text(model::ZCContext& c, int status, std::string_view text) {
  c.Abort();
  c.Writer().Header().Set("Content-Type", "text/plain; charset=utf-8");
  c.Writer().WriteHeader(status);
  if (!text.empty()) (void)c.Writer().Write(text);
}

// Whether the domain check stored a domain: it did exactly when it let the request on.
bool Authenticated(const model::ZCContext& c) {
  const auto* v = c.Get(model::kAuthenticatedDomainKey);
  const auto* d = v ? std::any_cast<std::shared_ptr<model::Domain>>(v) : nullptr;
  return d && *d;
}

// The routes whose bodies are files: they take them as streams.
bool IsUploadRoute(std::string_view path) {
  return path == "/zn/api/v2/mmexport" || path == "/zn/api/v2/mmexport/partial_upload";
}

MmExportFileAnswer AnswerOf(const model::MmExportFile& f) {
  return {.ID = f.ID,
          .MimeType = f.File.FileInfo.MimeType,
          .Size = f.File.FileInfo.UploadedSize,
          .DomainID = f.File.FileInfo.DomainID.value_or(0)};
}

// The bytes of a streamed body taken from the process's body budget while a request holds them.
class HeldBody {
 public:
  ~HeldBody() {
    if (n_) http::ProcessBodyBudget()->Give(n_);
  }
  bool Take(size_t n) {
    if (!http::ProcessBodyBudget()->TryTake(n)) return false;
    n_ = n;
    return true;
  }

 private:
  size_t n_ = 0;
};

}  // namespace

class Handler final : public api::StrictServerInterface, public api::AuthMiddleWares {
 public:
  explicit Handler(Deps deps) : d_(std::move(deps)), auth_(*d_.Frame) {
    const auto& rl = d_.Cfg.RateLimit();
    for (auto* l : {&domain_, &event_, &mail_, &upload_, &partial_, &download_}) {
      *l = shared::newRateLimit(rl.Burst, nullptr, rl.Limit, d_.Redis);
    }
  }

  void Mount(const http::RouteGroup& group) {
    zc::openapi::RegisterOptions opts;
    opts.blocking = true;
    opts.error_handler = [log = d_.Logger](http::ResponseWriter& w, http::Request& r, const Error& err, int status) {
      shared::WriteBindingError(w, r, err, status, log);
    };
    // A text the store cannot hold is the caller's mistake, answered before any work is done.
    opts.wrap_route = [log = d_.Logger](http::Handler next) { return shared::RefuseBadText(std::move(next), log); };
    api::RegisterHandlers(
        [&](std::string_view method, std::string_view path, http::RouteHandler h) {
          // A file goes to the upload service as it arrives, whatever its size.
          if (IsUploadRoute(path)) {
            h.threaded = true;
            h.streamed_body = true;
            h.max_body_bytes = 0;
          }
          group.Handle(method, path, std::move(h));
        },
        *this, *this, opts);
  }

  // ---- schemes ----

  // A domain token, else a signed request.
  // A signed request on a route that streams its body is checked over the whole body: that body
  // is read first (at most kMaxSignedUploadBytes, within the process's body budget) and the
  // handler reads it from memory.
  void DomainAuthAuthMiddleWare(http::ResponseWriter& w, http::Request& r, const http::Handler& next) override {
    auto& c = shared::ConvertContext(w, r, d_.Logger);
    HeldBody held;
    if (r.body_stream && c.GetAuthToken().empty()) {
      if (!readSignedBody(c, r, held)) return;
    }
    auth_.CheckDomainAuthorization(c);
    if (Authenticated(c)) next(w, r);
  }

  void SignedRequestAuthMiddleWare(http::ResponseWriter& w, http::Request& r, const http::Handler& next) override {
    auto& c = shared::ConvertContext(w, r, d_.Logger);
    auth_.CheckHmacV2(c);
    if (Authenticated(c)) next(w, r);
  }

  // The e-mail route's form signature: HMAC-SHA1 of the domain's secret over the form's values.
  void FormSignAuthMiddleWare(http::ResponseWriter& w, http::Request& r, const http::Handler& next) override {
    auto& c = shared::ConvertContext(w, r, d_.Logger);
    const std::string_view raw = r.PathParam("domainId");
    auto id = strconv::ParseInt(raw);
    if (!id) return Text(c, http::StatusBadRequest, "can't parse domain id + " + std::string(raw));
    (void)r.ParseForm();
    http::Values form;
    for (const auto& p : r.PostForm().Pairs()) form.Add(p.name, p.value);
    for (const auto& p : r.Query().Pairs()) form.Add(p.name, p.value);
    auto [payload, sign, ignored] = model::ExtractParamsForSign(form);
    (void)ignored;
    auto ctx = c.ToAppContext();
    auto domain = d_.Frame->DomainService().FindByID(*ctx, *id);
    // A domain that is not there (never was, or deleted) is the caller's mistake.
    if ((!domain && Is(domain.error(), store::ErrEntryNotFound())) || (domain && !*domain)) {
      return Text(c, http::StatusNotFound, "domain.not.found.by.id");
    }
    if (!domain) return Text(c, http::StatusInternalServerError, domain.error().Message());
    // A domain without a secret has nothing to sign with: an empty key would be anyone's.
    const auto& secret = (*domain)->Secret;
    const std::string expected =
        model::CalculateSign(std::string_view(reinterpret_cast<const char*>(secret.data()), secret.size()), payload);
    if (secret.empty() || !model::ConstantTimeEqual(expected, sign)) {
      c.Log().WithField("domainId", *id).Warn("sign not valid");
      return Text(c, http::StatusBadRequest, "");
    }
    c.SetDomain(std::move(*domain));
    next(w, r);
  }

  // ---- operations ----

  zc::openapi::Response AddDomainWithJWTByUserCode(zc::openapi::RequestContext& rc,
                                                   api::AddDomainWithJWTByUserCodeRequestObject) override {
    auto& c = shared::ConvertContext(rc.writer, rc.request, d_.Logger);
    DomainAddJWTParams body;
    Error bound = c.BindWithReadLimit(body, kMaxBodyBytes);
    if (!bound && (!body.UserToken || body.UserToken->empty() || !body.Name || body.Name->empty())) {
      bound = NewError("userToken and name are required");
    }
    if (bound) {
      c.ResponseJSONError(BadRequest(bound));
      return shared::Written();
    }
    auto ctx = c.ToAppContext();
    appservices::domains::DomainAddInfoJWT out;
    Error err = d_.Store->DoInTransactionMode(*ctx, [&](model::DBContext& tx) -> Error {
      appservices::domains::DomainInfo info{.DomainType = std::string(model::DomainTypeVMSOnSite), .DomainName = *body.Name};
      auto added = d_.Domains->AddDomainWithJWTByUserToken(tx, *body.UserToken, info);
      if (!added) return added.error();
      out = std::move(*added);
      return Error();
    });
    if (err) {
      c.ResponseJSONError(err);
      return shared::Written();
    }
    if (d_.Metrics) d_.Metrics->CountDomainCreated();
    c.RenderJSON(http::StatusCreated, zc::json::Marshal(out));
    return shared::Written();
  }

  // A domain removes itself, and only itself.
  zc::openapi::Response DeleteDomain(zc::openapi::RequestContext& rc, api::DeleteDomainRequestObject) override {
    auto& c = shared::ConvertContext(rc.writer, rc.request, d_.Logger);
    if (!allow(c, *domain_, "domain:{}")) return shared::Written();
    auto domain = c.GetDomainFromContext();
    auto ctx = c.ToAppContext();
    Error err = d_.Store->DoInTransactionMode(
        *ctx, [&](model::DBContext& tx) { return d_.Domains->DeleteDomain(tx, domain.get(), nullptr, domain->ID); });
    if (err) {
      c.ResponseJSONError(err);
      return shared::Written();
    }
    if (d_.Metrics) d_.Metrics->CountDomainDeleted();
    c.ResponseJSONSuccess(std::string("DomainAuthInfo"));
    return shared::Written();
  }

  // A new token of the domain that proved its secret.
  zc::openapi::Response CreateAuthToken(zc::openapi::RequestContext& rc, api::CreateAuthTokenRequestObject) override {
    auto& c = shared::ConvertContext(rc.writer, rc.request, d_.Logger);
    if (!allow(c, *domain_, "domain:{}")) return shared::Written();
    c.RenderJSON(http::StatusOK, zc::json::Marshal(DomainAuthToken{d_.Tokens->GenerateDomainToken(*c.GetDomainFromContext())}));
    return shared::Written();
  }

  zc::openapi::Response HandleZnEvent(zc::openapi::RequestContext& rc, api::HandleZnEventRequestObject) override {
    if (!d_.Notifications) return NotImplemented(rc, "HandleZnEvent");
    auto& c = shared::ConvertContext(rc.writer, rc.request, d_.Logger);
    if (!allow(c, *event_, "domain:{}:event")) return shared::Written();
    EventBody body;
    Error bound = c.BindWithReadLimit(body, kMaxBodyBytes);
    if (!bound && (!body.Data || body.Data->TimestampStr.empty())) bound = NewError("data.timestamp is required");
    if (bound) {
      c.ResponseJSONError(BadRequest(bound));
      return shared::Written();
    }
    c.Log().WithField("eventParams", zc::json::Marshal(body)).Debug("received an event");
    auto ctx = c.ToAppContext();
    auto event = d_.Notifications->HandleZnDomainEvent(*ctx, *c.GetDomainFromContext(), body.Type, *body.Data);
    if (!event) {
      c.ResponseJSONError(event.error());
      return shared::Written();
    }
    c.ResponseJSONSuccessStatus(http::StatusCreated, *event);
    return shared::Written();
  }

  // The VMS's mail: one per address within the domain's daily limit. Addresses that are not a
  // JSON list of {"Email"} with an address each are refused rather than mailed to nobody.
  zc::openapi::Response SendMail(zc::openapi::RequestContext& rc, api::SendMailRequestObject request) override {
    auto& c = shared::ConvertContext(rc.writer, rc.request, d_.Logger);
    if (!allow(c, *mail_, "domain:{}:simpleSendmail")) return shared::Written();
    auto id = strconv::ParseInt(request.DomainId);
    if (!id) {
      c.ResponseJSONError(BadRequest(id.error()));
      return shared::Written();
    }
    const auto& form = rc.request.PostForm();
    std::vector<Addr> addrs;
    Error bad = zc::json::UnmarshalInto(form.Get("addresses"), addrs);
    std::vector<std::string> recipients;
    for (const auto& a : addrs) {
      if (a.Email.empty()) bad = NewError("an address without an e-mail");
      recipients.push_back(a.Email);
    }
    if (!bad && recipients.empty()) bad = NewError("no addresses");
    if (bad) {
      c.ResponseJSONError(BadRequest(Errorf("addresses: {}", bad)));
      return shared::Written();
    }
    std::vector<int64_t> attachments;
    if (zc::json::UnmarshalInto(form.Get("attachments"), attachments)) attachments.clear();
    auto ctx = c.ToAppContext();
    Error err = d_.Store->DoInTransactionMode(*ctx, [&](model::DBContext& tx) {
      return d_.Domains->Send(tx, *id, std::string(form.Get("subj")), std::string(form.Get("body")), recipients,
                              attachments);
    });
    if (err) {
      c.ResponseJSONError(err);
      return shared::Written();
    }
    c.ResponseJSONSuccess(std::string("ok"));
    return shared::Written();
  }

  // ---- exported media files ----

  // A whole file: stored for its keep period, its record answered.
  zc::openapi::Response MmexportPostV2(zc::openapi::RequestContext& rc, api::MmexportPostV2RequestObject) override {
    if (!d_.Exports) return NotImplemented(rc, "MmexportPostV2");
    auto& c = shared::ConvertContext(rc.writer, rc.request, d_.Logger);
    if (!allow(c, *upload_, "domain:{}:upload")) return shared::Written();
    auto ctx = c.ToAppContext();
    auto file = readUpload(c, *ctx);
    if (!file) return answerError(c, file.error());
    auto stored = d_.Exports->UploadMMExportFile(*ctx, std::move(*file), rc.request.BodyReader());
    if (!stored) return answerError(c, stored.error());
    c.ResponseJSONSuccess(AnswerOf(*stored));
    return shared::Written();
  }

  // Without a numeric "uploadId" the body is the first part of a new upload of "size" bytes;
  // with one, a further part ("partIndex") of that upload of the calling domain.
  zc::openapi::Response PartialUploadV2(zc::openapi::RequestContext& rc, api::PartialUploadV2RequestObject) override {
    if (!d_.Exports) return NotImplemented(rc, "PartialUploadV2");
    auto& c = shared::ConvertContext(rc.writer, rc.request, d_.Logger);
    if (!allow(c, *partial_, "domain:{}:partialUpload")) return shared::Written();
    auto ctx = c.ToAppContext();
    const auto& query = rc.request.Query();
    auto upload = strconv::ParseInt(query.Get("uploadId"));
    if (!upload) {
      auto file = readUpload(c, *ctx);
      if (!file) return answerError(c, file.error());
      auto size = shared::RequiredInt(query, "size");
      if (!size) return answerError(c, size.error());
      file->File.FileInfo.TargetSize = *size;
      file->File.FileInfo.PartIndex = 1;
      auto started = d_.Exports->InitMMExportPartialFileUpload(*ctx, std::move(*file), rc.request.BodyReader());
      if (!started) return answerError(c, started.error());
      c.ResponseJSONSuccess(AnswerOf(*started));
      return shared::Written();
    }
    auto length = shared::AnnouncedBodyLength(rc.request);
    if (!length) return answerError(c, length.error());
    auto index = shared::RequiredInt(query, "partIndex");
    if (!index) return answerError(c, index.error());
    auto before = d_.Exports->MMExportFilePartUpload(*ctx, c.GetDomainFromContext()->ID, *upload, *index, *length,
                                                     rc.request.BodyReader());
    if (!before) {
      c.Log().WithError(before.error()).Error("Failed to upload File Part");
      return answerError(c, before.error());
    }
    c.ResponseJSONSuccess(AnswerOf(*before));
    return shared::Written();
  }

  // "uploadId" from the query or a form body: the upload becomes a ready file once it holds its
  // announced size.
  zc::openapi::Response PartialUploadCommitV2(zc::openapi::RequestContext& rc,
                                              api::PartialUploadCommitV2RequestObject) override {
    if (!d_.Exports) return NotImplemented(rc, "PartialUploadCommitV2");
    auto& c = shared::ConvertContext(rc.writer, rc.request, d_.Logger);
    if (!allow(c, *partial_, "domain:{}:partialUpload")) return shared::Written();
    (void)rc.request.ParseForm();
    http::Values form;
    for (const auto& p : rc.request.PostForm().Pairs()) form.Add(p.name, p.value);
    for (const auto& p : rc.request.Query().Pairs()) form.Add(p.name, p.value);
    auto upload = shared::RequiredInt(form, "uploadId");
    if (!upload) return answerError(c, upload.error());
    auto ctx = c.ToAppContext();
    auto done = d_.Exports->CommitMMExportPartialFileUpload(*ctx, c.GetDomainFromContext()->ID, *upload);
    if (!done) return answerError(c, done.error());
    c.ResponseJSONSuccess(AnswerOf(*done));
    return shared::Written();
  }

  // A file of the calling domain only; its stored bytes go with it.
  zc::openapi::Response DeleteMmexport(zc::openapi::RequestContext& rc, api::DeleteMmexportRequestObject request) override {
    if (!d_.Exports) return NotImplemented(rc, "DeleteMmexport");
    auto& c = shared::ConvertContext(rc.writer, rc.request, d_.Logger);
    if (!allow(c, *domain_, "domain:{}")) return shared::Written();
    auto id = strconv::ParseInt(request.Id);
    if (!id) return answerError(c, BadRequest(id.error()));
    auto ctx = c.ToAppContext();
    std::optional<model::MmExportFile> deleted;
    Error err = d_.Store->DoInTransactionMode(*ctx, [&](model::DBContext& tx) {
      auto [found, e] = d_.Exports->DeleteMMExportFile(tx, c.GetDomainFromContext()->ID, *id);
      deleted = std::move(found);
      return e;
    });
    if (err) return answerError(c, err);
    c.ResponseJSONSuccess(AnswerOf(*deleted));
    return shared::Written();
  }

  // The download link of a stored file of the calling domain, as a redirect.
  zc::openapi::Response DownloadFileData(zc::openapi::RequestContext& rc, api::DownloadFileDataRequestObject request) override {
    if (!d_.Exports || !d_.Files) return NotImplemented(rc, "DownloadFileData");
    auto& c = shared::ConvertContext(rc.writer, rc.request, d_.Logger);
    if (!allow(c, *download_, "domain:{}:downloadFiles")) return shared::Written();
    auto id = strconv::ParseInt(request.FileId);
    if (!id) return answerError(c, BadRequest(id.error()));
    auto ctx = c.ToAppContext();
    std::string link;
    Error err = d_.Store->DoInTransactionMode(*ctx, [&](model::DBContext& tx) -> Error {
      auto f = d_.Exports->FindFileByDomainAndID(tx, c.GetDomainFromContext()->ID, *id);
      if (!f) return f.error();
      if (!*f) return apperror::ErrNotFound();
      auto got = d_.Files->GetDownloadLinkByFileID(tx, (*f)->File.FileInfoID);
      if (!got) {
        c.Log().WithError(got.error()).Error("Error on download link generation");
        return apperror::ErrNotFound();
      }
      link = std::move(*got);
      return Error();
    });
    if (err) return answerError(c, err);
    c.Abort();
    rc.writer.Header().Set("Location", link);
    rc.writer.WriteHeader(http::StatusTemporaryRedirect);
    return shared::Written();
  }

  zc::openapi::Response NotImplemented(zc::openapi::RequestContext& rc, std::string_view operation) override {
    return shared::NotImplementedAnswer(rc.request, operation, d_.Logger);
  }

 private:
  static zc::openapi::Response answerError(model::ZCContext& c, const Error& err) {
    c.ResponseJSONError(err);
    return shared::Written();
  }

  // The exported file the upload's query describes; the body's length from its header. The user
  // a manual export names must hold a right in the calling domain: the file counts against his
  // quota and his expiry mails tell of it, so a site names only its own domain's users. Any other
  // reads as unknown, so a site cannot learn who has an account elsewhere.
  Result<model::MmExportFile> readUpload(model::ZCContext& c, model::DBContext& ctx) {
    auto length = shared::AnnouncedBodyLength(c.Request());
    if (!length) return Fail(length.error());
    store::UserPQStore users(*d_.Store);
    const int64_t domain = c.GetDomainFromContext()->ID;
    return shared::ReadExportUpload(
        c.Request().Query(), *length, domain, util::TimeMachineTimeNow(),
        [&](const std::string& email) -> Result<std::optional<model::User>> {
          auto u = users.GetUserByEmail(ctx, email);
          if (!u) {
            if (Is(u.error(), store::ErrEntryNotFound()) || store::IsPGNoRowsErr(u.error())) return std::nullopt;
            return Fail(u.error());
          }
          auto perms = d_.Store->ListUserDomainsPermissions(ctx, *u, {domain});
          if (!perms) return Fail(Errorf("failed to get the user's rights in the domain: {}", perms.error()));
          if (!*perms || !(*perms)->contains(domain) || (*perms)->at(domain).empty()) return std::nullopt;
          return std::optional<model::User>(std::move(*u));
        });
  }

  // Reads a streamed body whole into the request, for the signature over it; answers 413 for one
  // announced or found longer than a signed request may send, 503 when the process holds too many
  // bodies already, 400 for one that ends early.
  bool readSignedBody(model::ZCContext& c, http::Request& r, HeldBody& held) {
    auto announced = shared::AnnouncedBodyLength(r);
    if (!announced) {
      c.ResponseJSONError(announced.error());
      return false;
    }
    if (*announced > kMaxSignedUploadBytes) {
      c.ResponseJSONError(apperror::NewLimitExceededError(
          "error.body.too.large", fmt::format("a signed upload may send at most {} bytes; send a domain token",
                                              kMaxSignedUploadBytes)));
      return false;
    }
    if (!held.Take(static_cast<size_t>(*announced))) {
      c.Abort();
      c.Writer().WriteHeader(http::StatusServiceUnavailable);
      return false;
    }
    std::string body;
    body.reserve(static_cast<size_t>(*announced));
    io::LimitedReader limited(*r.body_stream, *announced + 1);
    std::string chunk(64 * 1024, '\0');
    for (;;) {
      auto n = limited.Read(chunk.data(), chunk.size());
      if (!n) {
        c.ResponseJSONError(apperror::NewValidationError("body", "", n.error()));
        return false;
      }
      if (*n == 0) break;
      body.append(chunk.data(), *n);
    }
    r.body = std::move(body);
    r.body_stream = nullptr;
    return true;
  }

  // The authenticated domain's bucket of the limiter; 429 with an empty body when it is empty or
  // the limiter cannot decide.
  static bool allow(model::ZCContext& c, const shared::RateLimiter& limiter, std::string_view format) {
    const std::string key = fmt::format(fmt::runtime(format), c.GetDomainFromContext()->ID);
    auto [allowed, err] = limiter.Allowed(key, c.Log());
    if (allowed && !err) return true;
    c.Abort();
    c.Writer().WriteHeader(http::StatusTooManyRequests);
    return false;
  }

  Deps d_;
  model::DomainAuthHandler auth_;
  // "domain:<id>" (removal, token, file deletion), "domain:<id>:event", "domain:<id>:simpleSendmail",
  // "domain:<id>:upload", "domain:<id>:partialUpload" (parts and commits), "domain:<id>:downloadFiles".
  std::shared_ptr<shared::RateLimiter> domain_, event_, mail_, upload_, partial_, download_;
};

Result<std::shared_ptr<Handler>> AddRoutes(const http::RouteGroup& root, Deps deps) {
  auto missing = [](const char* what) { return Fail(Errorf("vms api: {} is required", what)); };
  if (!deps.Frame) return missing("the domain check");
  if (!deps.Domains) return missing("the domain service");
  if (!deps.Tokens) return missing("the token issuer");
  if (!deps.Store) return missing("the store");
  const auto& rl = deps.Cfg.RateLimit();
  if (!(rl.Limit > 0)) return Fail(Errorf("ZARNEXCLOUD_RATE_LIMIT_LIMIT must be above 0, is {}", rl.Limit));
  if (rl.Burst <= 0) return Fail(Errorf("ZARNEXCLOUD_RATE_LIMIT_BURST must be above 0, is {}", rl.Burst));
  auto h = std::make_shared<Handler>(std::move(deps));
  h->Mount(root);
  return h;
}

}  // namespace zc::zn
