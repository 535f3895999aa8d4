/*
 * Carries one request of the older APIs through its handler chain, from binding input to writing
 * the answer. Input of the supported formats is brought to JSON text and passed to a decoding
 * callback, so a record needs one description for all of them. Handlers share state through keyed
 * values: SetDomain and SetUser store the authenticated party, extend the logger and name the
 * database caller, and the matching getters panic if nothing was stored. Answers set their headers
 * before the status goes out, and an error answer also stops the rest of the chain.
 */
#include "cloud/model/zccontext/zccontext.h"

#include <charconv>

#include <fmt/format.h>

#include "cloud/model/textutil.h"
#include "cloud/model/zccontext/decoders.h"
#include "cloud/util/errorsutil/httperror/httperror.h"
#include "common/http/mask.h"
#include "common/http/mediatype.h"
#include "common/http/texts.h"
#include "common/json/codec.h"
#include "common/pg/caller.h"
#include "common/xid.h"

namespace zc::model {

namespace detail {

// What FillPageParamsFromContext binds.
struct PageBinding {
  int64_t Offset = 0;
  int64_t Limit = 0;
};

}  // namespace detail
}  // namespace zc::model

template <>
struct zc::json::Describe<zc::model::detail::PageBinding> {
  using T = zc::model::detail::PageBinding;
  // The brackets are part of the member name, since the form decoder keeps query names as they
  // are: page[limit]=50 arrives as {"page[limit]":"50"}.
  static constexpr auto fields = zc::Fields(Field("page[offset]", &T::Offset), Field("page[limit]", &T::Limit));
};

ZC_JSON_INSTANTIATE(zc::model::detail::PageBinding);

namespace zc::model {

namespace {

constexpr int64_t kMaxPageLimit = 200;
constexpr int64_t kDefaultPageLimit = 20;

// The whole text must be a number: "12a" stops at the a and is refused, as are an empty text, a
// leading + and spaces. A minus sign is accepted.
Result<int64_t> ParseDecimal(std::string_view v) {
  int64_t n = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec == std::errc::result_out_of_range) return Fail(Errorf("strconv.ParseInt: parsing \"{}\": value out of range", v));
  if (ec != std::errc() || p != v.data() + v.size()) {
    return Fail(Errorf("strconv.ParseInt: parsing \"{}\": invalid syntax", v));
  }
  return n;
}

}  // namespace

const Error& ErrBodyTooLarge() {
  static const Error& err = *new Error(NewError("http: request body too large"));
  return err;
}

// Keeps the addresses of the writer and the request, so both must outlive the context.
ZCContext::ZCContext(http::ResponseWriter& w, http::Request& r, log::Logger log, std::vector<ZCHandler> chain)
    : w_(&w), r_(&r), log_(std::move(log)), ctx_(r.Context()), chain_(std::move(chain)) {}

void ZCContext::Next() {
  // next_ belongs to the context and moves before the call, so a handler may call Next itself. In
  // a chain A, B, C where A does so, B and C run inside A, and the outer loop then finds nothing
  // left. Abort takes effect between handlers and does not interrupt the running one.
  while (!aborted_ && next_ < chain_.size()) {
    auto& h = chain_[next_++];
    h(*this);
  }
}

void ZCContext::SetKey(std::string_view key, std::any value) { keys_[std::string(key)] = std::move(value); }

// Null when the key was not set. Readers must cast to the exact type that was stored, or any_cast
// gives them null as well.
const std::any* ZCContext::Get(std::string_view key) const {
  auto it = keys_.find(key);
  return it == keys_.end() ? nullptr : &it->second;
}

void ZCContext::RenderJSON(int status, std::string_view json) {
  // Headers have to be set before WriteHeader, which sends them with the status.
  w_->Header().Set("Content-Type", "application/json; charset=utf-8");
  w_->WriteHeader(status);
  (void)w_->Write(json);
}

void ZCContext::String(int status, std::string_view textBody) {
  w_->Header().Set("Content-Type", "text/plain; charset=utf-8");
  w_->WriteHeader(status);
  (void)w_->Write(textBody);
}

std::shared_ptr<appcontext::AppContext> ZCContext::ToAppContext() const {
  return appcontext::NewAppContext(ctx_, log_);
}

// A missing or malformed id gives 0, and the reason is not reported.
int64_t ZCContext::GetDomainIDFromPath() const {
  auto v = ParseDecimal(Param("domainId"));
  return v ? *v : 0;
}

util::ListPageParamsImpl ZCContext::ParsePageParamsFromContextOrDefault() const {
  return util::ParsePageParamsFromContextOrDefault(*r_);
}

Error ZCContext::FillPageParamsFromContext(util::ListPageParams& params) {
  // Starts from the caller's present values, and params stays untouched when the bind fails.
  detail::PageBinding page{params.Offset(), params.Limit()};
  if (auto err = Bind(page); err) return err;
  params.SetOffset(page.Offset);
  params.SetLimit(page.Limit);
  // A limit of 500 becomes 200, 0 becomes 20 and 50 stays. Negative numbers are not changed here.
  if (params.Limit() > kMaxPageLimit) params.SetLimit(kMaxPageLimit);
  if (params.Limit() == 0) params.SetLimit(kDefaultPageLimit);
  return {};
}

std::vector<std::string> ZCContext::ParseDomainTypesFromContextOrDefault() const {
  auto v = r_->Query().Find("type");
  if (!v) return {};
  return text::Split(*v, ',');
}

std::string ZCContext::GetAuthToken() const {
  std::string auth(r_->header.Get("Authorization"));
  if (!auth.empty()) {
    // Drops the scheme and its space, 7 characters, so "Bearer abc" gives "abc"; a header without
    // it is returned whole. A header that is not empty wins over the query parameter.
    if (auto pos = auth.find("Bearer "); pos != std::string::npos) auth.erase(pos, 7);
    return auth;
  }
  return std::string(r_->Query().Get("authToken"));
}

Error ZCContext::bindWithReadLimit(const std::function<Error(std::string_view)>& decodeJSON, int64_t limit,
                                   bool keepBody) {
  // The limit reaches bindInto through this member and is reset afterwards, so it covers this one
  // bind. A negative limit counts as 0, which lets only an empty body through.
  readLimit_ = std::max<int64_t>(limit, 0);
  bodyRead_ = false;
  auto err = bindInto(decodeJSON);
  readLimit_.reset();
  // A body read through is used up; kept only on request and when the bind succeeded.
  if (bodyRead_ && (err || !keepBody)) r_->body.clear();
  return err;
}

// Chooses the source by method and media type. GET binds the query whatever its Content-Type says,
// JSON goes to the decoder as it stands, and the other formats are first turned into JSON and read
// leniently. An unlisted type is treated as form values.
Error ZCContext::bindInto(const std::function<Error(std::string_view)>& decodeJSON) {
  const std::string type = http::MediaType(r_->header.Get("Content-Type"));
  // A body of another media type is checked as a JSON body is before it is bound: a text that the
  // store cannot hold (a NUL, bytes that are not UTF-8) is the client's mistake.
  auto lenient = [&](const Result<std::string>& json) -> Error {
    if (!json) return json.error();
    if (auto bad = http::FindBadTextInJSON(*json)) return bad;
    // In force until the lambda returns, so that decodeJSON accepts a text such as "5" for a
    // number; forms, XML and YAML deliver their scalars as texts.
    zc::json::LenientScalarsScope scope;
    return decodeJSON(*json);
  };
  if (r_->method == "GET") {
    if (auto err = r_->ParseForm(); err) return err;
    return lenient(decoders::FormToJSON(r_->Query()));
  }
  using Decoder = Result<std::string> (*)(std::string_view);
  Decoder decoder = nullptr;
  if (type == "application/xml" || type == "text/xml") decoder = decoders::XMLToJSON;
  if (type == "application/x-msgpack" || type == "application/msgpack") decoder = decoders::MsgPackToJSON;
  if (type == "application/yaml" || type == "application/x-yaml") decoder = decoders::YAMLToJSON;
  if (type == "application/toml") decoder = decoders::TOMLToJSON;
  const bool form = type == "multipart/form-data" || type == "application/x-www-form-urlencoded";
  const bool readsBody = decoder != nullptr || form || type == "application/json" || type == "application/x-protobuf";
  if (readsBody) {
    // Set before the size check, so bindWithReadLimit also clears a body that was refused as too
    // large. For unlisted types it stays false and the body is left in place.
    bodyRead_ = true;
    // A body of exactly the limit passes. The check comes before any decoding, so an oversized
    // body costs no parsing.
    if (readLimit_ && static_cast<int64_t>(r_->body.size()) > *readLimit_) return ErrBodyTooLarge();
  }
  if (type == "application/json") return decodeJSON(r_->body);
  if (decoder != nullptr) return lenient(decoder(r_->body));
  if (type == "application/x-protobuf") {
    static const Error& kProto = *new Error(NewError("protobuf binding needs a protobuf message record"));
    return kProto;
  }
  if (auto err = r_->ParseForm(); err) return err;
  if (type == "multipart/form-data") return lenient(decoders::FormToJSON(r_->PostForm()));
  // Form values of the urlencoded body first, then of the query.
  http::Values all = r_->PostForm();
  // Names found in both places become a list with the body's value first: a=1 in the body and a=2
  // in the query give {"a":["1","2"]}.
  for (const auto& p : r_->Query().Pairs()) all.Add(p.name, p.value);
  return lenient(decoders::FormToJSON(all));
}

void ZCContext::SetDomain(std::shared_ptr<model::Domain> d) {
  // Read before d is moved away below. A null domain is stored too, with id 0: it names no caller,
  // and GetDomainFromContext still panics.
  const int64_t id = d ? d->ID : 0;
  SetKey(kAuthenticatedDomainKey, std::move(d));
  SetKey(kAuthenticatedDomainIDKey, id);
  log_ = log_.WithField("domainId", std::to_string(id));
  if (id != 0) nameCaller(fmt::format("domain:{}", id));
}

void ZCContext::SetUser(std::shared_ptr<model::User> u) {
  const int64_t id = u ? u->ID : 0;
  SetKey(kAuthenticatedUserKey, std::move(u));
  SetKey(kAuthenticatedUserIDKey, id);
  log_ = log_.WithField("userId", id);
  if (id != 0) nameCaller(fmt::format("user:{}", id));
}

void ZCContext::nameCaller(std::string caller) {
  // The first one authenticated is the caller (a user's request that then names the domain it
  // acts in stays the user's), on both contexts a handler may take the request's from.
  if (!pg::CallerOf(ctx_).empty()) return;
  // ctx_ comes first because the next line takes the caller from it. The request's context is
  // extended rather than replaced by ctx_, so its own values remain.
  ctx_ = pg::WithCaller(ctx_, std::move(caller));
  r_->SetContext(pg::WithCallerOf(r_->ctx, ctx_));
}

std::shared_ptr<model::Domain> ZCContext::GetDomainFromContext() const {
  const auto* v = Get(kAuthenticatedDomainKey);
  const auto* d = v ? std::any_cast<std::shared_ptr<model::Domain>>(v) : nullptr;
  // Covers a key that was not set, a value of another type and a null pointer. The dereference
  // below relies on Panic not returning.
  if (d == nullptr || !*d) log_.Panic("Domain not exists in context");
  return *d;
}

std::shared_ptr<model::User> ZCContext::GetUserFromContext() const {
  const auto* v = Get(kAuthenticatedUserKey);
  const auto* u = v ? std::any_cast<std::shared_ptr<model::User>>(v) : nullptr;
  if (u == nullptr || !*u) log_.Panic("User not exists in context");
  return *u;
}

// Returns the stored value without looking at its type; the cast is up to the caller.
const std::any& ZCContext::GetFaceListFromContext() const {
  const auto* v = Get(kAuthenticatedFaceListKey);
  if (v == nullptr) log_.Panic("face list not exists in context");
  return *v;
}

// Must run before the answer is rendered, as headers cannot be added after the status. Nothing is
// sent when no id is stored under the key.
void ZCContext::setRequestIDHeader() {
  if (const auto* v = Get(kXRequestIDKey)) {
    if (const auto* id = std::any_cast<std::string>(v)) w_->Header().Set("X-Request-Id", *id);
  }
}

void ZCContext::LogHTTPError(const zc::Error& err) {
  // Fields go onto a copy, so log_ does not keep them for later lines.
  log::Logger l = log_.WithField("logTag", std::string("httpError"));
  if (const auto* v = Get(kXRequestIDKey)) {
    if (const auto* id = std::any_cast<std::string>(v)) l = l.WithField("xRequestId", *id);
  }
  if (const auto* v = Get(kAuthenticatedUserIDKey)) {
    if (const auto* id = std::any_cast<int64_t>(v)) l = l.WithField("userId", *id);
  }
  if (const auto* v = Get(kAuthenticatedDomainIDKey)) {
    if (const auto* id = std::any_cast<int64_t>(v)) l = l.WithField("domainId", std::to_string(*id));
  }
  // Called without an error, it logs "<nil>".
  l.WithField("request", DumpRequestMasked(*r_)).Warn(err ? err.Message() : "<nil>");
}

void ZCContext::ResponseJSONError(const zc::Error& err, bool skipLogging) {
  // Keeps the handlers still waiting in the chain from running after the error answer.
  Abort();
  if (!skipLogging) LogHTTPError(err);
  setRequestIDHeader();
  auto httpErr = httperror::AppErrToHttpErr(err);
  const int status = httpErr->Status();
  // A neighbour that is away (the database, Redis) is worth trying again soon, as in version 3.
  if (status == 503) w_->Header().Set("Retry-After", httperror::kRetryAfterSeconds);
  util::ResultHolder body;
  body.Result = util::ActionResultError;
  // From 500 up the client gets one general key, and the error's own key stays out of the answer;
  // a 404 keeps its key. The log line above carries the error's message either way.
  body.MessageKey = status < 500 ? httpErr->Key : "internal.server.error";
  body.StatusCode = status;
  RenderJSON(status, zc::json::Marshal(body));
}

void ZCContext::ResponseJSONSuccessStatusRaw(int status, std::string json) {
  setRequestIDHeader();
  util::ResultHolder body;
  body.Result = util::ActionResultOk;
  // The text goes into the envelope as it is, so it must already be valid JSON; an empty one
  // becomes null.
  body.ResultObject.text = json.empty() ? "null" : std::move(json);
  body.StatusCode = status;
  RenderJSON(status, zc::json::Marshal(body));
}

// The body brings its own status and JSON, so no result envelope is put around it.
void ZCContext::JSONResponseOk(const util::CommonSuccessResponse& resp) {
  setRequestIDHeader();
  const auto& body = resp.ResponseBody();
  RenderJSON(body.HTTPStatus(), body.JSON());
}

ZCContext NewContext(http::ResponseWriter& w, http::Request& r, Services& services, std::vector<ZCHandler> chain,
                     std::string requestID) {
  // Log lines get an id in any case, but only one passed in is stored for the X-Request-Id header;
  // a random one stays in the log.
  const std::string id = requestID.empty() ? zc::RandomID() : requestID;
  ZCContext c(w, r, services.LogMap().BackendLogs().WithField("xRequestId", id), std::move(chain));
  if (!requestID.empty()) c.SetKey(kXRequestIDKey, std::move(requestID));
  return c;
}

http::Handler Handle(Services& services, std::vector<ZCHandler> chain) {
  // services is held by reference and must outlive the handler. The chain is copied for every
  // request, so each context walks its own.
  return [&services, chain = std::move(chain)](http::ResponseWriter& w, http::Request& r) {
    ZCContext c = NewContext(w, r, services, chain);
    c.Next();
  };
}

std::string DumpRequestMasked(const http::Request& r) {
  const std::string target = http::LoggedRequestURI(r.target.empty() ? r.raw_path : r.target);
  // The version is held as one number: 11 prints as 1.1.
  std::string out =
      fmt::format("{} {} HTTP/{}.{}\r\n", http::CutForLog(r.method), target, r.version / 10, r.version % 10);
  // Adds the host only if the headers lack it, so it is not printed twice.
  if (!r.host.empty() && !r.header.Has("Host")) out += fmt::format("Host: {}\r\n", http::CutForLog(r.host));
  for (const auto& f : r.header.Fields()) {
    // A masked header keeps its name but loses its whole value, while other values are cut for the
    // log. The body is not part of the dump.
    out += fmt::format("{}: {}\r\n", http::CutForLog(f.name),
                       http::IsMaskedHeader(f.name) ? std::string(http::kMask) : http::CutForLog(f.value));
  }
  out += "\r\n";
  return out;
}

std::string AuthTokensResponse::Body::JSON() const { return zc::json::Marshal(*this); }

AuthTokensResponse NewAuthTokensResponse(const OAuthTokens& tokens, const User* /*user*/, const zc::Error& warning) {
  AuthTokensResponse r;
  r.body.ResultObject.AccessToken = tokens.AccessToken;
  r.body.ResultObject.RefreshToken = tokens.RefreshToken;
  // Left at its default when there is no warning.
  if (warning) r.body.ResultObject.Warning = warning.Message();
  return r;
}

}  // namespace zc::model

ZC_JSON_INSTANTIATE(zc::util::ResultHolder);
ZC_JSON_INSTANTIATE(zc::model::AuthTokensResponse::Body);
