#include "data/client/zarnexnet.h"

#include <boost/json.hpp>
#include <boost/url.hpp>
#include <fmt/format.h>

#include "common/boostlib/json_parse.h"
#include "common/crypto/encryption.h"
#include "common/openapi/client.h"
#include "common/strings.h"
#include "common/unavailable.h"
#include "data/client/operation.h"
#include "data/client/reply.h"
#include "data/client/zarnexnet/api_client.h"
#include "data/logger/logger.h"

namespace zc::data::client {
namespace {

namespace json = boost::json;
namespace api = zc::data::client::reroz;

// The cloud's operations as their failures name them, with the declared error statuses (those
// with the older API's error envelope unless marked without a body).
constexpr std::array<std::string_view, 4> kErrorResult = {"result", "statusCode"};
constexpr std::array<std::string_view, 4> kUntyped = {"*"};

constexpr Operation kConnInfo{"POST", "/zc/v1/domains/conn-info", "getDomainConnInfo", kErrorResult};
constexpr Operation kDomains{"GET", "/api/v3/zc-backend/domains", "getDomains", kErrorResult};
constexpr Operation kDomainsByUser{"GET", "/zc/v1/zarnexdata/domains", "getDomainsByUserID", kErrorResult,
                                   "getDomainsByUserId"};
constexpr Operation kDomainsByUsers{"POST", "/zc/v1/zarnexdata/domains", "getDomainsByUserIds", kErrorResult};
constexpr Operation kFaceLists{"GET", "/api/v1/faceLists", "getFacesLists", kErrorResult};
constexpr Operation kFaceListsByUser{"GET", "/zc/v1/faceLists", "getFacesListsByUserId", kErrorResult};
constexpr Operation kFacesPreviews{"POST", "/zc/v1/faces/previews", "getFacesPreviews", kErrorResult};
constexpr Operation kLPRLists{"GET", "/api/v3/zc-backend/lpr/list", "getLPRListsByUser", kErrorResult};
constexpr Operation kLPRListsByUser{"GET", "/zc/v1/lprLists", "getLPRListsByUserId", kErrorResult};
constexpr Operation kNumberInfo{"POST", "/zc/v1/lpr/info", "getLprNumberInfo", kErrorResult};
constexpr Operation kPermissions{"GET", "/zc/v1/users/domains/permissions", "getDomainPermissions", kErrorResult};
constexpr Operation kIntrospect{"POST", "/api/v1/auth/introspect", "introspectJWT", kErrorResult};
constexpr Operation kSharedToken{"GET", "/zc/v1/shared/token/{userId}", "getSharedToken", kErrorResult};
constexpr Operation kUsersInfo{"GET", "/zc/v1/zarnexdata/users", "getUsersInfo", kUntyped};
constexpr Operation kDomainCameras{"GET", "/api/v3/zc-backend/domains/{domainId}/cameras", "getDomainCameras",
                                   kErrorResult};
constexpr Operation kDomainFields{"GET", "/zc/v1/domains/{domainId}/fields", "getDomainFields", kErrorResult};
constexpr Operation kDomainUser{"GET", "/api/v1/domains/{domainId}/user", "getUserIDByDomainID", kErrorResult,
                                "getUserIdByDomainId"};
constexpr Operation kSitesCount{"GET", "/zc/v1/user/{userId}/sites/count", "getDomainsSitesCount", kErrorResult};
constexpr Operation kContainers{"GET", "/zc/v1/domains/{domainId}/containers", "getDomainContainers", kErrorResult};

template <class T>
std::shared_ptr<const T> KeptRecord(const std::shared_ptr<const void>& p) {
  return std::static_pointer_cast<const T>(p);
}

// The user's token as the bearer of one request.
openapi::RequestEditorFn BearerOf(std::string_view token) {
  return [t = std::string(token)](const Context&, httpclient::Request& r) {
    r.header.Set("Authorization", "Bearer " + t);
    return Error();
  };
}

// The success record of one generated operation, kept under key when a memo is given: a live
// key's record as it was stored (or its stored failure), else one exchange. Without a cloud URL
// nothing is asked.
template <class Rec, class Fn>
Result<std::shared_ptr<const Rec>> Record(memoizer::LRUMemoizer<std::shared_ptr<const void>>* memo,
                                          const std::string& key, bool configured, Fn load) {
  auto fetch = [&]() -> Result<std::shared_ptr<const void>> {
    if (!configured) return Fail(NewError("no cloud URL is configured"));
    Result<Rec> r = load();
    if (!r) return Fail(r.error());
    return std::shared_ptr<const void>(std::make_shared<const Rec>(std::move(*r)));
  };
  auto kept = memo ? memo->Memoize(key, fetch) : fetch();
  if (!kept) return Fail(kept.error());
  return KeptRecord<Rec>(*kept);
}

// A preview link without its scheme: "//host/path?query"; one that does not parse is empty. A
// link with a scheme but no host ("data:...") has nothing to be relative to and stays as it came
// (taking the scheme off such a link would also have to escape a colon in its first segment,
// which Boost.URL 1.81 gets wrong: its remove_scheme breaks the URL's invariants there).
std::string SchemeRelative(std::string_view link) {
  if (link.empty()) return {};
  auto u = boost::urls::parse_uri_reference(link);
  if (!u) return {};
  if (u->has_scheme() && !u->has_authority()) return std::string(link);
  boost::urls::url copy(*u);
  copy.remove_scheme();
  return std::string(copy.buffer());
}

// The send of an exchange, noting whether the cloud said nothing of the question: no answer, its
// own failure (5xx), or a success answer that fails its exchange, which can only be one that does
// not read (a page of a proxy in front of the cloud, a record of another shape).
template <class Send>
auto NotingSilence(bool& silent, Send send) {
  return [&silent, send]() {
    auto sent = send();
    silent = !sent || sent->status_code >= 500 || sent->status_code == 200;
    return sent;
  };
}
// The failure of an exchange the cloud said nothing to carries ErrUnavailable: the caller comes again.
Error Silence(const Error& err, bool silent) { return silent ? WrapWithText(err.Message(), {err, ErrUnavailable()}) : err; }

// The entries of a user's domain permissions as the cloud answered them (absent for null), kept
// under the user's key when a memo is given; a failure the cloud said nothing to carries
// ErrUnavailable.
using PermissionEntries = std::optional<std::vector<std::optional<api::DomainPermissions>>>;
Result<std::shared_ptr<const PermissionEntries>> DomainPermissionEntries(
    const api::Client* cloud, memoizer::LRUMemoizer<std::shared_ptr<const void>>* memo, int64_t user) {
  return Record<PermissionEntries>(memo, fmt::format("domain_permissions_user_id_{}", user), cloud != nullptr,
                                   [&]() -> Result<PermissionEntries> {
                                     api::GetDomainPermissionsParams p{.UserId = user};
                                     bool silent = false;
                                     auto r = Exchange(NotingSilence(silent, [&] {
                                                         return cloud->GetDomainPermissions(Context::Background(), &p);
                                                       }),
                                                       api::ParseGetDomainPermissionsResponse, kPermissions, {});
                                     if (!r) return Fail(Silence(r.error(), silent));
                                     return r->JSON200;
                                   });
}

// The analytics rights of an introspection, one to one by name.
auth::UserPermissions Rights(const api::TokenPermissions& p) {
  auth::UserPermissions u;
  u.CanCreateDashboards = p.CanCreateDashboards;
  u.CanEditDashboards = p.CanEditDashboards;
  u.CanCreateAndEditDashboardsInMarketplace = p.CanEditDashboardsInMarketplace;
  u.CanEditMonitoring = p.CanEditMonitoring;
  u.CanExportDashboards = p.CanExportDashboards;
  u.CanImportDashboards = p.CanImportDashboards;
  u.CanLoadDashboards = p.CanLoadDashboards;
  u.CanReports = p.CanReports;
  u.CanShareDashboards = p.CanShareDashboards;
  u.CanViewDashboards = p.CanViewDashboards;
  u.CanViewDashboardsInMarketplace = p.CanViewDashboardsInMarketplace;
  u.CanViewFullAudit = p.CanViewFullAudit;
  u.CanViewMonitoring = p.CanViewMonitoring;
  u.CanViewRecognitionLog = p.CanViewRecognitionLog;
  return u;
}

std::vector<query::DetectorItemList> FaceLists(const api::FacesListsAnswer& a) {
  std::vector<query::DetectorItemList> out;
  for (const auto& l : a.ResultObject.value_or(std::vector<api::FacesList>{})) out.push_back({l.VmsId, l.Name});
  return out;
}

}  // namespace

const json::value* ReplyMember(const json::object& o, std::string_view key) {
  if (auto* v = o.if_contains(key)) return v;
  for (const auto& kv : o) {
    if (EqualFold(kv.key(), key)) return &kv.value();
  }
  return nullptr;
}

std::string ReplyText(const json::object& o, std::string_view key) {
  auto* v = ReplyMember(o, key);
  return v && v->is_string() ? std::string(v->as_string()) : std::string();
}

std::string SecretDigest(std::string_view secret) {
  return encryption::HexEncode(encryption::CalcSHA1(encryption::AsBytes(secret)));
}

Result<json::value> ParseReply(std::string_view body) {
  if (TrimSpace(body).empty()) return json::value(nullptr);
  boost::system::error_code ec;
  json::parse_options po;
  po.max_depth = 64;
  json::value v = boostjson::Parse(body, ec, po);
  if (ec) return Fail(NewError(fmt::format("decode answer: {}", ec.message())));
  return v;
}

std::string IDsText(const std::vector<int64_t>& ids) { return fmt::format("[{}]", fmt::join(ids, " ")); }

Result<std::string> CloudBaseURL(std::string_view url, std::string_view what) {
  std::string base;
  if (url.empty()) return base;
  auto u = boost::urls::parse_uri(url);
  if (!u) return Fail(Errorf("{}: {}", what, NewError(u.error().message())));
  if (u->scheme() != "http" && u->scheme() != "https") {
    return Fail(Errorf("{}: {}", what, NewError("scheme must be http or https")));
  }
  base = std::string(u->scheme()) + "://" + std::string(u->encoded_host_and_port()) + std::string(u->encoded_path());
  while (base.ends_with("/")) base.pop_back();
  return base;
}

Result<std::shared_ptr<ZarnexNetRestClient>> ZarnexNetRestClient::New(std::string_view url, Options opts) {
  auto base = CloudBaseURL(url, "parse zarnexnet url");
  if (!base) return Fail(base.error());
  auto c = std::shared_ptr<ZarnexNetRestClient>(new ZarnexNetRestClient(std::move(*base), std::move(opts)));
  if (auto err = c->OpenAPI(); err) return Fail(Errorf("parse zarnexnet url: {}", err));
  return c;
}

ZarnexNetRestClient::ZarnexNetRestClient(std::string base, Options opts)
    : base_(std::move(base)),
      opts_(std::move(opts)),
      memo_(opts_.lifetime),
      conn_memo_(opts_.conn_info_lifetime) {}

Error ZarnexNetRestClient::OpenAPI() {
  if (base_.empty()) return {};
  std::vector<openapi::ClientOption> options;
  options.push_back(openapi::WithHTTPClient(std::make_shared<const httpclient::Client>(httpclient::ClientOptions{
      .timeout = opts_.call_limit, .follow_redirects = false, .transport = opts_.transport})));
  // The service-to-service routes admit the system's own programs by the internal token; no other
  // route is given it.
  if (!opts_.service_token.empty()) {
    options.push_back(openapi::WithRequestEditorFn([token = opts_.service_token](const Context&, httpclient::Request& r) {
      auto u = boost::urls::parse_uri(r.url);
      if (u && std::string_view(u->encoded_path()).find("/zc/v1/") != std::string_view::npos) {
        r.header.Set("X-Service-Token", token);
      }
      return Error();
    }));
  }
  options.push_back(openapi::WithRequestEditorFn([](const Context&, httpclient::Request& r) {
    r.header.Set("Accept", "application/json");
    return Error();
  }));
  options.push_back(openapi::WithRequestEditorFn(ReplyBound(opts_.max_reply_bytes)));
  auto c = api::Client::New(base_ + "/", options);
  if (!c) return c.error();
  api_ = std::move(*c);
  return {};
}

Result<std::vector<query::DomainInfo>> ZarnexNetRestClient::GetDomainConnInfo(const std::vector<int64_t>& domains) {
  using Rec = std::optional<api::DomainConnInfo>;
  auto rec = Record<Rec>(&conn_memo_, "DomainConnInfo_" + IDsText(domains), api_ != nullptr, [&]() -> Result<Rec> {
    api::DomainIds body{.DomainIds = domains};
    auto r = Exchange([&] { return api_->GetDomainConnInfo(Context::Background(), body); },
                      api::ParseGetDomainConnInfoResponse, kConnInfo, {{400}, {404}, {500}});
    if (!r) return Fail(r.error());
    return r->JSON200;
  });
  if (!rec) return Fail(Errorf("get domain connection info: {}", rec.error()));
  if (!**rec) return Fail(Errorf("get domain connection info: {}", NewError("domain info not found")));
  auto trim = [](std::string s) {
    if (s.ends_with("/")) s.pop_back();
    return s;
  };
  std::vector<query::DomainInfo> out;
  for (const auto& o : (**rec)->ResultObject.value_or(std::vector<api::ResultObject>{})) {
    out.push_back({o.Id, trim(o.WebServerURL), trim(o.InternalWebServerURL)});
  }
  return out;
}

Result<std::vector<query::Domain>> ZarnexNetRestClient::GetDomains(std::string_view token, int64_t page_size) {
  using Body = api::GetDomains200JSONResponseBody;
  const int64_t limit = page_size == 0 ? 1000 : page_size;
  // The answer depends on the caller: the key tells tokens apart by a digest.
  const std::string key = fmt::format("domains_{}_{}", SecretDigest(token), limit);
  auto rec = Record<Body>(&memo_, key, api_ != nullptr, [&]() -> Result<Body> {
    api::GetDomainsParams p{.ExcludeDomainInfo = std::vector<std::string>{"managedFields", "securitySyncedStatus",
                                                                         "userDomainPermissions"},
                            .PageLimit = limit};
    auto r = Exchange([&] { return api_->GetDomains(Context::Background(), &p, {BearerOf(token)}); },
                      api::ParseGetDomainsResponse, kDomains, {{401, false}, {500}});
    if (!r) return Fail(r.error());
    return r->JSON200.value_or(Body{});
  });
  if (!rec) return Fail(Errorf("get domains: {}", rec.error()));
  std::vector<query::Domain> out;
  const auto& items = (*rec)->Domains;
  if (!items || items->empty()) return out;
  logger::Log().WithField("domains", static_cast<int64_t>(items->size())).Debug("got domains");
  for (const auto& item : *items) {
    if (!item.Domain) continue;
    out.push_back({item.Domain->DomainId, item.Domain->Name, item.Domain->Status});
  }
  return out;
}

Result<std::vector<query::Domain>> ZarnexNetRestClient::GetDomainsByUserID(int64_t user) {
  using Rec = std::optional<api::DomainsWithGroups>;
  auto rec = Record<Rec>(&memo_, fmt::format("domains_by_user_id_{}", user), api_ != nullptr, [&]() -> Result<Rec> {
    api::GetDomainsByUserIDParams p{.UserId = user};
    auto r = Exchange([&] { return api_->GetDomainsByUserID(Context::Background(), &p); },
                      api::ParseGetDomainsByUserIDResponse, kDomainsByUser, {{400}, {404}, {500}});
    if (!r) return Fail(r.error());
    return r->JSON200;
  });
  if (!rec) return Fail(Errorf("get domains by user id: {}", rec.error()));
  std::vector<query::Domain> out;
  if (!**rec) return out;
  for (const auto& d : (**rec)->Domains) out.push_back({d.Id, d.Name, d.Status});
  return out;
}

Result<std::vector<query::DetectorItemList>> ZarnexNetRestClient::GetFacesLists(std::string_view token) {
  using Rec = api::FacesListsAnswer;
  auto rec = Record<Rec>(&memo_, "FaceLists_" + SecretDigest(token), api_ != nullptr, [&]() -> Result<Rec> {
    auto r = Exchange([&] { return api_->GetFacesLists(Context::Background(), {BearerOf(token)}); },
                      api::ParseGetFacesListsResponse, kFaceLists, {{400}, {401, false}, {500}});
    if (!r) return Fail(r.error());
    return r->JSON200.value_or(Rec{});
  });
  if (!rec) return Fail(Errorf("get face lists: {}", rec.error()));
  return FaceLists(**rec);
}

Result<std::vector<query::DetectorItemList>> ZarnexNetRestClient::GetFacesListsByUserID(int64_t user) {
  using Rec = api::FacesListsAnswer;
  auto rec = Record<Rec>(&memo_, fmt::format("FaceLists_{}", user), api_ != nullptr, [&]() -> Result<Rec> {
    api::GetFacesListsByUserIdParams p{.UserId = user};
    auto r = Exchange([&] { return api_->GetFacesListsByUserId(Context::Background(), &p); },
                      api::ParseGetFacesListsByUserIdResponse, kFaceListsByUser, {{400}, {500}});
    if (!r) return Fail(r.error());
    return r->JSON200.value_or(Rec{});
  });
  if (!rec) return Fail(Errorf("get face lists by user id: {}", rec.error()));
  return FaceLists(**rec);
}

Result<std::vector<query::FacePreview>> ZarnexNetRestClient::GetFacesPreviews(const std::vector<std::string>& faces) {
  using Body = api::GetFacesPreviews200JSONResponseBody;
  auto rec = Record<Body>(nullptr, "", api_ != nullptr, [&]() -> Result<Body> {
    api::FaceIDList body{.VmsIDs = faces};
    auto r = Exchange([&] { return api_->GetFacesPreviews(Context::Background(), body); },
                      api::ParseGetFacesPreviewsResponse, kFacesPreviews, {{500}});
    if (!r) return Fail(r.error());
    return r->JSON200.value_or(Body{});
  });
  if (!rec) return Fail(Errorf("get faces previews: {}", rec.error()));
  std::vector<query::FacePreview> out;
  for (const auto& entry : (*rec)->FacePreviews.value_or(std::vector<std::optional<api::FacePreview>>{})) {
    if (!entry) continue;
    query::FacePreview p;
    p.VmsID = entry->VmsID;
    p.PreviewLink = SchemeRelative(entry->PreviewLink);
    query::FaceMetaInfo m;
    m.Name = entry->Name;
    m.Comment = entry->Comment;
    m.Surname = entry->Surname;
    m.Title = entry->Title;
    m.AdditionalComment = entry->AdditionalComment;
    m.Department = entry->Department;
    m.Gender = entry->Gender;
    m.Age = entry->Age;
    m.ThumbnailURL = p.PreviewLink;
    p.Meta = std::move(m);
    out.push_back(std::move(p));
  }
  return out;
}

Result<std::vector<query::DetectorItemList>> ZarnexNetRestClient::GetLPRLists(std::string_view token,
                                                                               std::optional<int64_t> size,
                                                                               std::optional<int64_t> offset) {
  using List = std::vector<api::LPRListItem>;
  const int64_t limit = size.value_or(1000), skip = offset.value_or(0);
  const std::string key = fmt::format("LPRLists_{}_{}_{}", SecretDigest(token), limit, skip);
  auto rec = Record<List>(&memo_, key, api_ != nullptr, [&]() -> Result<List> {
    api::GetLPRListsByUserParams p{.PageLimit = limit, .PageOffset = skip};
    auto r = Exchange([&] { return api_->GetLPRListsByUser(Context::Background(), &p, {BearerOf(token)}); },
                      api::ParseGetLPRListsByUserResponse, kLPRLists, {{400, false}, {403, false}});
    if (!r) return Fail(r.error());
    return r->JSON200.value_or(List{});
  });
  if (!rec) return Fail(Errorf("get lpr lists: {}", rec.error()));
  std::vector<query::DetectorItemList> out;
  for (const auto& item : **rec) {
    if (item.List) out.push_back({item.List->VmsId, item.List->Name});
  }
  return out;
}

Result<std::vector<query::DetectorItemList>> ZarnexNetRestClient::GetLPRListsByUserID(int64_t user,
                                                                                      std::optional<int64_t> size,
                                                                                      std::optional<int64_t> offset) {
  using List = std::vector<api::LPRList>;
  const int64_t limit = size.value_or(1000), skip = offset.value_or(0);
  auto rec = Record<List>(&memo_, fmt::format("LPRLists_{}_{}_{}", user, limit, skip), api_ != nullptr,
                          [&]() -> Result<List> {
                            api::GetLPRListsByUserIdParams p{.PageLimit = limit, .PageOffset = skip, .UserId = user};
                            auto r = Exchange([&] { return api_->GetLPRListsByUserId(Context::Background(), &p); },
                                              api::ParseGetLPRListsByUserIdResponse, kLPRListsByUser,
                                              {{400, false}});
                            if (!r) return Fail(r.error());
                            return r->JSON200.value_or(List{});
                          });
  if (!rec) return Fail(Errorf("get lpr lists by user id: {}", rec.error()));
  std::vector<query::DetectorItemList> out;
  for (const auto& l : **rec) out.push_back({l.VmsId, l.Name});
  return out;
}

Result<std::vector<query::NumberInfo>> ZarnexNetRestClient::GetLprNumberInfo(const std::vector<std::string>& plates) {
  using Body = api::GetLprNumberInfo200JSONResponseBody;
  auto rec = Record<Body>(nullptr, "", api_ != nullptr, [&]() -> Result<Body> {
    api::NumberIDList body{.VmsIDs = plates};
    auto r = Exchange([&] { return api_->GetLprNumberInfo(Context::Background(), body); },
                      api::ParseGetLprNumberInfoResponse, kNumberInfo, {{500}});
    if (!r) return Fail(r.error());
    return r->JSON200.value_or(Body{});
  });
  if (!rec) return Fail(Errorf("get lpr number info: {}", rec.error()));
  std::vector<query::NumberInfo> out;
  for (const auto& n : (*rec)->NumberInfo.value_or(std::vector<api::NumberInfo>{})) out.push_back({n.VmsID, n.Comment});
  return out;
}

Result<std::optional<std::vector<int64_t>>> ZarnexNetRestClient::GetDomainIDsFromPermissions(int64_t user) {
  auto rec = DomainPermissionEntries(api_.get(), &memo_, user);
  if (!rec) return Fail(Errorf("get domain ids from permissions: {}", rec.error()));
  if (!**rec) return std::optional<std::vector<int64_t>>();
  std::vector<int64_t> out;
  for (const auto& d : ***rec) {
    if (d) out.push_back(d->DomainId);
  }
  return std::optional<std::vector<int64_t>>(std::move(out));
}

Result<std::vector<int64_t>> ZarnexNetRestClient::GetDomainPermissions(int64_t user) {
  auto rec = DomainPermissionEntries(api_.get(), nullptr, user);
  if (!rec) return Fail(Errorf("get domain permissions: {}", rec.error()));
  std::vector<int64_t> out;
  if (!**rec) return out;
  for (const auto& d : ***rec) {
    if (d) out.push_back(d->DomainId);
  }
  return out;
}

Result<std::optional<auth::ZarnexNetClaims>> ZarnexNetRestClient::IntrospectJWT(std::string_view token) {
  using Body = api::IntrospectJWT200JSONResponseBody;
  auto rec = Record<Body>(nullptr, "", api_ != nullptr, [&]() -> Result<Body> {
    // The token travels in the body alone: the operation's name and status are all a failure
    // tells of the exchange.
    api::IntrospectJWTJSONBody body{.Token = std::string(token)};
    bool silent = false;
    auto r = Exchange(NotingSilence(silent, [&] { return api_->IntrospectJWT(Context::Background(), body); }),
                      api::ParseIntrospectJWTResponse, kIntrospect, {{400}, {500}});
    if (!r) return Fail(Silence(r.error(), silent));
    return r->JSON200.value_or(Body{});
  });
  if (!rec) return Fail(Errorf("introspect token: {}", rec.error()));
  const auto& o = (*rec)->ResultObject;
  if (!o) return std::optional<auth::ZarnexNetClaims>();
  auth::ZarnexNetClaims c;
  c.DomainID = o->DomainID;
  c.OrganizationID = o->OrganizationID;
  c.OrganizationName = o->OrganizationName;
  c.UserID = o->UserID;
  c.UserName = o->UserName;
  c.Active = o->Active.value_or(false);
  c.TokenType = o->TokenType;
  if (o->Permissions) c.Permissions = Rights(*o->Permissions);
  return std::optional<auth::ZarnexNetClaims>(std::move(c));
}

Result<std::string> ZarnexNetRestClient::GetSharedToken(int64_t user) {
  using Body = api::GetSharedToken200JSONResponseBody;
  auto rec = Record<Body>(nullptr, "", api_ != nullptr, [&]() -> Result<Body> {
    auto r = Exchange([&] { return api_->GetSharedToken(Context::Background(), user); },
                      api::ParseGetSharedTokenResponse, kSharedToken, {{400}, {500}});
    if (!r) return Fail(r.error());
    return r->JSON200.value_or(Body{});
  });
  if (!rec) return Fail(Errorf("get shared token: {}", rec.error()));
  return (*rec)->ShareToken.value_or(std::string());
}

Result<std::vector<std::optional<query::UserInfo>>> ZarnexNetRestClient::GetUsersInfo(
    const std::optional<query::GetUsersInfoFilters>& f) {
  using List = std::vector<std::optional<api::S2sUserInfoExtended>>;
  auto rec = Record<List>(nullptr, "", api_ != nullptr, [&]() -> Result<List> {
    api::GetUsersInfoParams p;
    if (f) {
      p.OnlineOnly = f->OnlineOnly;
      p.OrderBy = f->OrderBy;
      p.PageLimit = f->PageLimit;
      p.PageOffset = f->PageOffset;
      p.SearchByEmail = f->SearchByEmail;
      p.SortBy = f->SortBy;
    }
    auto r = Exchange([&] { return api_->GetUsersInfo(Context::Background(), &p); }, api::ParseGetUsersInfoResponse,
                      kUsersInfo, {{400}, {500}});
    if (!r) return Fail(r.error());
    return r->JSON200.value_or(List{});
  });
  if (!rec) return Fail(Errorf("get users info: {}", rec.error()));
  std::vector<std::optional<query::UserInfo>> out;
  for (const auto& entry : **rec) {
    if (!entry) {
      out.emplace_back();
      continue;
    }
    query::UserInfo u;
    u.Email = entry->Email;
    u.ID = entry->Id;
    u.IsOnline = entry->IsOnline;
    if (entry->LastActivityTime && !entry->LastActivityTime->IsZero()) u.LastActivityTime = *entry->LastActivityTime;
    u.UserGroupNames = entry->UserGroupNames.value_or(std::vector<std::string>{});
    u.UserSessionIPs = entry->UserSessionIPs.value_or(std::vector<std::string>{});
    out.emplace_back(std::move(u));
  }
  return out;
}

Result<std::vector<query::UserDomains>> ZarnexNetRestClient::GetDomainsByUserIds(const std::vector<int64_t>& users) {
  using List = std::vector<api::DomainsWithGroupsByUser>;
  auto rec = Record<List>(&memo_, "domains_by_user_ids_" + IDsText(users), api_ != nullptr, [&]() -> Result<List> {
    api::GetDomainsByUserIdsJSONBody body{.UserIds = users};
    auto r = Exchange([&] { return api_->GetDomainsByUserIds(Context::Background(), body); },
                      api::ParseGetDomainsByUserIdsResponse, kDomainsByUsers, {{400}, {404}, {500}});
    if (!r) return Fail(r.error());
    return r->JSON200.value_or(List{});
  });
  if (!rec) return Fail(Errorf("get domains by user ids: {}", rec.error()));
  std::vector<query::UserDomains> out;
  for (const auto& e : **rec) {
    query::UserDomains ud;
    ud.UserID = e.UserId;
    for (const auto& d : e.Domains.Domains) ud.Domains.push_back({d.Id, d.Name, std::string()});
    out.push_back(std::move(ud));
  }
  return out;
}

Result<std::map<std::string, Camera>> ZarnexNetRestClient::GetDomainCameras(int64_t domain, std::string_view token) {
  using Body = api::GetDomainCameras200JSONResponseBody;
  // The answer depends on the caller: the key tells tokens apart by a digest.
  const std::string key = fmt::format("domain_cameras_{}_{}", domain, SecretDigest(token));
  auto rec = Record<Body>(&memo_, key, api_ != nullptr, [&]() -> Result<Body> {
    auto r = Exchange([&] { return api_->GetDomainCameras(Context::Background(), domain, {BearerOf(token)}); },
                      api::ParseGetDomainCamerasResponse, kDomainCameras, {{401, false}, {500}});
    if (!r) return Fail(r.error());
    return r->JSON200.value_or(Body{});
  });
  if (!rec) return Fail(Errorf("get domain cameras: {}", rec.error()));
  std::map<std::string, Camera> out;
  for (const auto& c : (*rec)->DomainCameras.value_or(std::vector<api::DomainCamera>{})) {
    if (c.AccessPoint.empty()) continue;
    Camera cam;
    cam.AccessPoint = c.AccessPoint;
    cam.DisplayID = c.DisplayId;
    cam.DisplayName = c.DisplayName;
    out[c.AccessPoint] = std::move(cam);
  }
  return out;
}

Result<std::vector<DomainField>> ZarnexNetRestClient::GetDomainFields(int64_t domain) {
  using List = std::vector<api::DomainField>;
  auto rec = Record<List>(&memo_, fmt::format("DomainFields{}", domain), api_ != nullptr, [&]() -> Result<List> {
    auto r = Exchange([&] { return api_->GetDomainFields(Context::Background(), domain); },
                      api::ParseGetDomainFieldsResponse, kDomainFields, {});
    if (!r) return Fail(r.error());
    return r->JSON200.value_or(List{});
  });
  if (!rec) return Fail(Errorf("get domain fields: {}", rec.error()));
  std::vector<DomainField> out;
  for (const auto& f : **rec) out.push_back({f.Id, f.Name, f.Value ? f.Value->text : std::string()});
  return out;
}

Result<int64_t> ZarnexNetRestClient::GetUserIDByDomainID(int64_t domain) {
  using Rec = std::optional<api::DomainUser>;
  auto rec = Record<Rec>(&memo_, fmt::format("user_id_by_domain_id_{}", domain), api_ != nullptr, [&]() -> Result<Rec> {
    auto r = Exchange([&] { return api_->GetUserIDByDomainID(Context::Background(), domain); },
                      api::ParseGetUserIDByDomainIDResponse, kDomainUser, {{404}, {500}});
    if (!r) return Fail(r.error());
    return r->JSON200;
  });
  if (!rec) return Fail(Errorf("get user id by domain id: {}", rec.error()));
  if (!**rec || !(**rec)->UserId) return Fail(Errorf("get user id by domain id: {}", NewError("domain not found by id")));
  return *(**rec)->UserId;
}

Result<std::vector<DomainSitesCount>> ZarnexNetRestClient::GetDomainsSitesCount(int64_t user) {
  using List = std::vector<api::DomainSitesCount>;
  auto rec = Record<List>(&memo_, fmt::format("domains_sites_count_by_reroz_user_id_{}", user), api_ != nullptr,
                          [&]() -> Result<List> {
                            auto r = Exchange([&] { return api_->GetDomainsSitesCount(Context::Background(), user); },
                                              api::ParseGetDomainsSitesCountResponse, kSitesCount,
                                              {{400}, {404}, {500}});
                            if (!r) return Fail(r.error());
                            return r->JSON200.value_or(List{});
                          });
  if (!rec) return Fail(Errorf("get domains sites count: {}", rec.error()));
  if ((*rec)->empty()) return Fail(Errorf("get domains sites count: {}", NewError("domain sites not found by user id")));
  std::vector<DomainSitesCount> out;
  for (const auto& c : **rec) out.push_back({c.DomainId, c.SitesCount});
  return out;
}

Result<std::vector<DomainContainers>> ZarnexNetRestClient::GetDomainContainers(int64_t domain, std::string_view node) {
  using List = std::vector<api::DomainContainer>;
  // The node, when given, narrows the answer: it is part of the key.
  const std::string key =
      fmt::format("domain_containers_{}", domain) + (node.empty() ? std::string() : "_" + std::string(node));
  auto rec = Record<List>(&memo_, key, api_ != nullptr, [&]() -> Result<List> {
    api::GetDomainContainersParams p;
    if (!node.empty()) p.NodeName = std::string(node);
    auto r = Exchange([&] { return api_->GetDomainContainers(Context::Background(), domain, &p); },
                      api::ParseGetDomainContainersResponse, kContainers, {{400}, {500}});
    if (!r) return Fail(r.error());
    return r->JSON200.value_or(List{});
  });
  if (!rec) return Fail(Errorf("get domain containers: {}", rec.error()));
  if ((*rec)->empty()) {
    return Fail(Errorf("get domain containers: {}", NewError("resource containers not found by domain id and node name")));
  }
  std::vector<DomainContainers> out;
  for (const auto& c : **rec) out.push_back({c.Id, c.Name, c.VmsNodeName});
  return out;
}

}  // namespace zc::data::client
