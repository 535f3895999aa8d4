// The SCIM routes: the proxy's admission and the request dump in front of every route, then the
// operations of the generated frame, answering SCIM records and SCIM errors.
#include <openssl/crypto.h>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "cloud/appservices/user/service.h"
#include "cloud/handler/brevik/api.h"
#include "cloud/handler/brevik/brevik.h"
#include "cloud/handler/brevik/params.h"
#include "cloud/errors/apperror.h"
#include "cloud/model/appcontext/appcontext.h"
#include "cloud/model/integrations/brevik_scim.h"
#include "cloud/services/user/service.h"
#include "cloud/errors/entity.h"
#include "cloud/services/globalrole/service.h"
#include "common/config/envtable.h"
#include "common/http/clientip.h"
#include "common/http/mask.h"
#include "common/json/codec.h"

namespace zc::brevik {

namespace scim = zc::model::brevik;

namespace {

constexpr std::string_view kContentType = "application/scim+json; charset=utf-8";
constexpr std::string_view kErrorSchema = "urn:ietf:params:scim:api:messages:2.0:Error";
constexpr std::string_view kListSchema = "urn:ietf:params:scim:api:messages:2.0:ListResponse";
constexpr std::string_view kProxyTokenHeader = "X-Scim-Proxy-Token";
constexpr std::string_view kVerifyHeader = "X-SSL-Client-Verify";
// The most of a body the request dump writes.
constexpr size_t kDumpBodyBytes = 16 * 1024;

Error WriteSCIM(http::ResponseWriter& w, int status, std::string_view body) {
  // The type has to be in place before WriteHeader; a Content-Type that was set earlier is kept.
  if (!w.Header().Has("Content-Type")) w.Header().Set("Content-Type", kContentType);
  w.WriteHeader(status);
  auto n = w.Write(body);
  return n ? Error() : n.error();
}

// The error record, with "uniqueness" when no SCIM type is given.
std::string ErrorJSON(int status, std::string_view detail, std::string_view scimType) {
  boost::json::object o;
  o["schemas"] = boost::json::array{kErrorSchema};
  o["detail"] = detail;
  // SCIM carries the status as a JSON string, so 404 is written as "404".
  o["status"] = std::to_string(status);
  o["scimType"] = scimType.empty() ? std::string_view("uniqueness") : scimType;
  return boost::json::serialize(o);
}

void WriteError(http::ResponseWriter& w, const log::Logger& log, int status, std::string_view detail,
                std::string_view scimType = {}) {
  // Each refusal is logged here, before the write, so the log has it even when the client is gone.
  // The result of the write is dropped, as the caller has no other answer to give.
  log.WithField("error", std::string(detail)).Error("brevik handler error");
  (void)WriteSCIM(w, status, ErrorJSON(status, detail, scimType));
}

zc::openapi::Response Answer(int status, std::string body) {
  // The body moves into the closure because the response is written only after the operation has
  // returned and its locals are gone.
  return std::make_unique<zc::openapi::FuncResponse>(
      [status, body = std::move(body)](http::ResponseWriter& w) { return WriteSCIM(w, status, body); });
}

zc::openapi::Response Refuse(const log::Logger& log, int status, std::string detail, std::string scimType = {}) {
  return std::make_unique<zc::openapi::FuncResponse>(
      [log, status, detail = std::move(detail), scimType = std::move(scimType)](http::ResponseWriter& w) {
        // Logging happens when the response is written, not when Refuse is called, so the closure
        // owns copies of the logger and both strings.
        WriteError(w, log, status, detail, scimType);
        return Error();
      });
}

// "password" members (any letter case, at any depth) replaced by the mask.
void MaskPasswords(boost::json::value& v) {
  if (v.is_object()) {
    for (auto& [k, member] : v.as_object()) {
      if (EqualFold(k, "password")) {
        // The whole member is replaced, whatever its type, so an object or array under "password"
        // is not searched further.
        member = http::kMask;
      } else {
        // Other members are searched in turn: {"a":[{"Password":"x"}]} goes through the object,
        // the array and the inner object before the value is masked. Plain strings and numbers
        // fall through unchanged.
        MaskPasswords(member);
      }
    }
  } else if (v.is_array()) {
    for (auto& e : v.as_array()) MaskPasswords(e);
  }
}

// The request as it came, with credentials masked: the request line, the headers and the body.
std::string Dump(const http::Request& r) {
  // The minor version is the last digit of the number: 11 gives HTTP/1.1 and 10 gives HTTP/1.0.
  std::string out = fmt::format("{} {} HTTP/1.{}\r\n", r.method, http::MaskRequestURI(r.target), r.version % 10);
  for (const auto& f : r.header.Fields()) {
    // The proxy's secret travels in a header that belongs to this group alone, so it is named here
    // beside the general list of masked headers. Without it the secret would reach the trace log.
    const bool masked = http::IsMaskedHeader(f.name) || EqualFold(f.name, kProxyTokenHeader);
    out += fmt::format("{}: {}\r\n", f.name, masked ? http::kMask : std::string_view(f.value));
  }
  out += "\r\n";
  std::string_view body = r.body;
  boost::system::error_code ec;
  // An empty body is not parsed. It takes the else branch below and shows as "(0 bytes, not
  // JSON)".
  boost::json::value v = body.empty() ? boost::json::value() : json::ParseBounded(body, ec);
  if (!body.empty() && !ec) {
    MaskPasswords(v);
    // The body is written out again from the parsed value, so its spacing can differ from what the
    // client sent.
    out += boost::json::serialize(v);
  } else {
    // A body that is not JSON: only its length, since it cannot be searched for credentials.
    out += fmt::format("({} bytes, not JSON)", body.size());
  }
  // The cut comes last, after masking: a body cut first would no longer parse, and its members
  // could not be found. The limit counts the whole text, request line and headers included.
  return http::CutForLog(out, kDumpBodyBytes);
}

bool EqualSecrets(std::string_view a, std::string_view b) {
  // The lengths are compared first because CRYPTO_memcmp reads a.size() bytes from both sides. Its
  // running time does not depend on where the bytes differ, unlike that of ==.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// The status and record of a service error: the service's not-found and user-exists errors,
// values another user holds (conflict kinds), refused input (validation kinds) and everything
// else.
zc::openapi::Response ServiceError(const log::Logger& log, const Error& err, int64_t userID, const std::string& name) {
  // The tests run from top to bottom and the first match decides. An error that holds both a
  // not-found and a conflict kind among its causes is therefore answered 404, so the order of
  // these blocks is part of the behaviour.
  if (Is(err, services::user::ErrBrevikUserAlreadyExists())) {
    return Refuse(log, 409, fmt::format("user with userName {} already exists", name), "uniqueness");
  }
  if (As<apperror::NotFoundError>(err) || Is(err, model::ErrEntityNotFound())) {
    return Refuse(log, 404, fmt::format("user with id {} not found", userID));
  }
  if (auto c = As<apperror::ConflictError>(err)) {
    // A value that another user holds already (an e-mail, a phone number).
    return Refuse(log, 409, c->App().Desc, "uniqueness");
  }
  if (auto v = As<apperror::ValidationError>(err)) {
    // A patch that names a path the user does not have, or a value of the wrong type, or a text
    // the service does not take.
    const std::string& key = v->App().Key;
    // These three keys are themselves SCIM error types and go out as scimType unchanged. Any other
    // key, say "error.bad.request", is reported as "invalidValue", and the key still shows in the
    // detail text.
    const bool scimType = key == "invalidPath" || key == "invalidValue" || key == "invalidSyntax";
    return Refuse(log, 400, err.Message(), scimType ? key : "invalidValue");
  }
  return Refuse(log, 500, err.Message());
}

}  // namespace

// Serves as both the operations and the admission middleware of the generated frame. An operation
// makes a request context, decodes its input, calls a service and returns a response object that
// is written later. The only member is deps_, which is not changed after construction, so requests
// share no state of their own through the handler.
class Handler final : public api::StrictServerInterface, public api::AuthMiddleWares {
 public:
  explicit Handler(Deps deps) : deps_(std::move(deps)) {}

  void Mount(const http::RouteGroup& root) {
    zc::openapi::RegisterOptions opts;
    opts.base_url = "/api/scim";
    opts.blocking = true;
    // The frame's own failures come here, before an operation has a typed request. The status is
    // the frame's, while the SCIM type is fixed.
    opts.error_handler = [log = deps_.Logger](http::ResponseWriter& w, http::Request&, const Error& err, int status) {
      WriteError(w, log, status, err.Message(), "invalidSyntax");
    };
    // A body longer than its operation takes is refused unread, in the SCIM error record.
    opts.over_limit = [log = deps_.Logger](http::ResponseWriter& w, http::Request&, size_t limit) {
      // A limit of 0 means that no number is known to name, so the text leaves it out.
      const std::string detail = limit > 0
                                     ? fmt::format("the request body is larger than the {} bytes this operation takes", limit)
                                     : std::string("the request body is larger than this operation takes");
      WriteError(w, log, http::StatusRequestEntityTooLarge, detail);
    };
    opts.wrap_route = [this](http::Handler h) -> http::Handler {
      // The wrapper keeps a bare this, and so do the registered routes. Destroying the handler
      // while the router still serves would leave them with a dangling pointer.
      return [this, h = std::move(h)](http::ResponseWriter& w, http::Request& r) {
        auto ctx = appcontext::NewAppContext(r.ctx, deps_.Logger);
        const log::Logger& log = ctx->Log();
        // The level is tested first because Dump parses and serializes the whole body, which would
        // otherwise be paid for on every request.
        if (log.Enabled(log::Level::Trace)) log.WithField("req", Dump(r)).Trace("scim request");
        h(w, r);
      };
    };
    api::RegisterHandlersWithOptions(root, *this, *this, opts);
  }

  // Every operation: the proxy's secret and its verdict on the client certificate.
  void ScimProxyTokenAuthMiddleWare(http::ResponseWriter& w, http::Request& r, const http::Handler& next) override {
    // Returning without calling next is what stops the request; the operation behind it does not
    // run.
    if (!admitted(r)) {
      auto ctx = appcontext::NewAppContext(r.ctx, deps_.Logger);
      return WriteError(w, ctx->Log(), http::StatusUnauthorized,
                        "a client certificate verified by the TLS proxy is required");
    }
    next(w, r);
  }

  zc::openapi::Response GetServiceProviderConfig(zc::openapi::RequestContext&,
                                                 api::GetServiceProviderConfigRequestObject) override {
    // The answer is fixed and asks no service. It tells clients what they may use, so it has to
    // change together with the code: MaxResults comes from kMaxListCount, and Patch and Filter
    // match PatchUser and GetUsers.
    scim::ServiceProviderConfigResp c;
    c.Schemas = {"urn:ietf:params:scim:schemas:core:2.0:ServiceProviderConfig"};
    c.Patch.Supported = true;
    c.Bulk.Supported = false;
    c.Filter = {.Supported = true, .MaxResults = kMaxListCount};
    c.AuthenticationSchemes = {{"mTLS", "Mutual TLS",
                                "Mutual authentication or two-way authentication refers to two parties authenticating "
                                "each other at the same time in an authentication protocol."}};
    return Answer(200, scim::ToJSON(c));
  }

  zc::openapi::Response CreateUser(zc::openapi::RequestContext& rc, api::CreateUserRequestObject request) override {
    auto ctx = newContext(rc);
    scim::User user;
    // A set optional means the body was refused and the response is ready. It is moved out because
    // a response is a unique pointer and cannot be copied.
    if (auto bad = decodeUser(request.Body.Data(), user)) return std::move(*bad);
    // The name is copied before user is moved into the service call, since the "already exists"
    // answer needs it afterwards.
    const std::string name = user.Username;
    auto made = deps_.App->CreateUserForBrevik(*ctx, std::move(user));
    if (!made) return ServiceError(ctx->Log(), made.error(), 0, name);
    return Answer(201, made->JSON());
  }

  zc::openapi::Response PutUser(zc::openapi::RequestContext& rc, api::PutUserRequestObject request) override {
    auto ctx = newContext(rc);
    const int64_t id = ParseUserID(request.Id);
    scim::User user;
    if (auto bad = decodeUser(request.Body.Data(), user)) return std::move(*bad);
    // The answer is built from the record that the service returns, not from the body the client
    // sent.
    auto stored = deps_.App->UpdateBrevikUserAll(*ctx, id, std::move(user));
    if (!stored) return ServiceError(ctx->Log(), stored.error(), id, {});
    return Answer(200, stored->JSON());
  }

  zc::openapi::Response PatchUser(zc::openapi::RequestContext& rc, api::PatchUserRequestObject request) override {
    auto ctx = newContext(rc);
    const int64_t id = ParseUserID(request.Id);
    // Decoding and validation are separate steps with their own texts, but both answer 400 with
    // "invalidSyntax". The service sees only a body that passed both; paths and values it refuses
    // itself come back through ServiceError.
    auto body = scim::DecodePatchBody(request.Body.Data());
    if (!body) return Refuse(ctx->Log(), 400, fmt::format("failed decode body: {}", body.error().Message()), "invalidSyntax");
    if (auto err = body->Validate()) {
      return Refuse(ctx->Log(), 400, fmt::format("failed validate body: {}", err.Message()), "invalidSyntax");
    }
    auto patched = deps_.App->PatchBrevikUser(*ctx, id, *body);
    if (!patched) return ServiceError(ctx->Log(), patched.error(), id, {});
    return Answer(200, patched->JSON());
  }

  zc::openapi::Response DeleteUser(zc::openapi::RequestContext& rc, api::DeleteUserRequestObject request) override {
    auto ctx = newContext(rc);
    const int64_t id = ParseUserID(request.Id);
    if (auto err = deps_.App->DeleteBrevikUser(*ctx, id)) return ServiceError(ctx->Log(), err, id, {});
    // A 204 has no body, so this does not go through Answer, which would set a Content-Type and
    // write one.
    return std::make_unique<zc::openapi::FuncResponse>([](http::ResponseWriter& w) {
      w.WriteHeader(http::StatusNoContent);
      return Error();
    });
  }

  zc::openapi::Response GetUser(zc::openapi::RequestContext& rc, api::GetUserRequestObject request) override {
    auto ctx = newContext(rc);
    const int64_t id = ParseUserID(request.Id);
    auto user = deps_.App->GetBrevikUserByID(*ctx, id);
    if (!user) return ServiceError(ctx->Log(), user.error(), id, {});
    return Answer(200, user->JSON());
  }

  zc::openapi::Response GetUsers(zc::openapi::RequestContext& rc, api::GetUsersRequestObject request) override {
    auto ctx = newContext(rc);
    // The last argument is true here and false in GetRoles, which also passes no filter.
    auto read = ReadListParams(request.Params.Filter, request.Params.StartIndex, request.Params.Count, true);
    if (read.Refused) return Refuse(ctx->Log(), read.Refused->Status, read.Refused->Detail, read.Refused->ScimType);
    const ListParams& p = read.Params;
    // The parameters alone show that nothing can match, so the service is not asked. The client
    // still gets a normal 200 list with a total of 0, not a 404.
    if (p.MatchesNone) {
      scim::GetResponse<scim::User> none;
      fill(none, p, 0);
      return Answer(200, scim::ToJSON(none));
    }
    auto got = deps_.App->GetBrevikUsers(
        *ctx, scim::GetParams{.FilterUserName = p.FilterUserName, .StartIndex = p.StartIndex, .Count = p.Count});
    if (!got) return ServiceError(ctx->Log(), got.error(), 0, {});
    scim::GetResponse<scim::User> resp;
    // Resources must be filled before fill runs, because fill takes the size of the page from it.
    // In the other order the page would be reported as empty.
    resp.Resources = std::move(got->first);
    fill(resp, p, got->second);
    return Answer(200, scim::ToJSON(resp));
  }

  zc::openapi::Response GetRoles(zc::openapi::RequestContext& rc, api::GetRolesRequestObject request) override {
    auto ctx = newContext(rc);
    auto read = ReadListParams(std::nullopt, request.Params.StartIndex, request.Params.Count, false);
    if (read.Refused) return Refuse(ctx->Log(), read.Refused->Status, read.Refused->Detail, read.Refused->ScimType);
    const ListParams& p = read.Params;
    auto got = deps_.Roles->GetRolesForBrevik(*ctx, scim::GetParams{.StartIndex = p.StartIndex, .Count = p.Count});
    // ServiceError is not used here because its texts speak of users; a failure to read the roles
    // is answered 500 whatever its kind.
    if (!got) return Refuse(ctx->Log(), 500, got.error().Message());
    scim::GetResponse<scim::ListRolesItem> resp;
    resp.Resources = std::move(got->first);
    fill(resp, p, got->second);
    return Answer(200, scim::ToJSON(resp));
  }

 private:
  // Built from the request's own context, so the service call and the log lines of one operation
  // share it.
  std::shared_ptr<model::DBContext> newContext(const zc::openapi::RequestContext& rc) const {
    return appcontext::NewAppContext(rc.request.ctx, deps_.Logger);
  }

  bool admitted(const http::Request& r) const {
    const std::string& token = deps_.Cfg.App().BrevikScimProxyToken;
    // All four conditions must hold. The test for an empty token matters because Get on an absent
    // header could otherwise compare equal to an unset secret. The peer address is checked because
    // the two headers mean something only when the proxy set them; anyone who connects directly
    // could write them too.
    return !token.empty() && http::IsTrustedProxy(r.remote_addr) &&
           EqualSecrets(r.header.Get(kProxyTokenHeader), token) && r.header.Get(kVerifyHeader) == "SUCCESS";
  }

  // Decodes and checks a create or replace body; the refusal when it does not serve.
  std::optional<zc::openapi::Response> decodeUser(std::string_view body, scim::User& user) const {
    // A body that cannot be decoded is a syntax refusal, while one that decodes but breaks a rule
    // of ValidateForInput is a value refusal. Clients can tell the two apart by scimType, although
    // both are 400.
    if (auto err = json::UnmarshalInto(body, user)) {
      return Refuse(deps_.Logger, 400, fmt::format("failed decode body: {}", err.Message()), "invalidSyntax");
    }
    if (auto err = user.ValidateForInput()) {
      return Refuse(deps_.Logger, 400, fmt::format("failed validate body: {}", err.Message()), "invalidValue");
    }
    return std::nullopt;
  }

  template <class R>
  static void fill(scim::GetResponse<R>& resp, const ListParams& p, int64_t total) {
    resp.Schemas = {std::string(kListSchema)};
    resp.TotalResults = total;
    // total counts the matches over all pages, while the size of Resources counts this page only.
    // With 45 matches and 20 of them read, PageMembers gets 45 and 20, and TotalResults is 45.
    const Paging paging = PageMembers(p, total, static_cast<int64_t>(resp.Resources.size()));
    resp.StartIndex = paging.StartIndex;
    resp.ItemsPerPage = paging.ItemsPerPage;
  }

  Deps deps_;
};

bool AnswerUnrouted(http::ResponseWriter& w, const http::Request& r, int status, const log::Logger& log) {
  constexpr std::string_view kBase = "/api/scim";
  const std::string_view path = r.path;
  // The prefix must end at a path boundary. "/api/scim" and "/api/scim/Users" belong to the group,
  // but "/api/scimx" does not: its character at index 9 is "x", not "/". The size test comes first
  // so that the index is not read past the end of the bare path.
  if (!path.starts_with(kBase) || (path.size() > kBase.size() && path[kBase.size()] != '/')) return false;
  // Only 405 gets the text about the method; any other status is described as a missing resource.
  const std::string detail = status == http::StatusMethodNotAllowed
                                 ? fmt::format("method {} is not allowed on {}", r.method, path)
                                 : fmt::format("no resource at {}", path);
  WriteError(w, log, status, detail);
  return true;
}

Result<std::shared_ptr<Handler>> AddRoutes(const http::RouteGroup& root, Deps deps) {
  // The operations use App and Roles without testing them, so a missing one has to fail here, at
  // start-up, and not on the first request.
  if (!deps.App) return Fail(NewError("user application service is required"));
  if (!deps.Roles) return Fail(NewError("global role service is required"));
  // The secret is checked before deps is moved into the handler; after the move deps.Cfg could no
  // longer be relied on.
  if (auto err = zc::config::CheckDoorSecret("ZARNEXCLOUD_BREVIK_SCIM_PROXY_TOKEN", deps.Cfg.App().BrevikScimProxyToken)) {
    return Fail(err);
  }
  auto h = std::make_shared<Handler>(std::move(deps));
  // Mount hands the router bare pointers to the handler, not shares in it. The returned pointer is
  // the only owner, so the caller has to keep it for as long as the router serves.
  h->Mount(root);
  return h;
}

}  // namespace zc::brevik
