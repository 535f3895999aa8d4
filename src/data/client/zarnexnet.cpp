#include "data/client/zarnexnet.h"

#include <boost/json.hpp>
#include <boost/url.hpp>
#include <fmt/format.h>

#include "common/boostlib/json_parse.h"
#include "common/crypto/encryption.h"
#include "common/http/http.h"
#include "common/json/number.h"
#include "common/strings.h"
#include "data/client/reply.h"
#include "data/logger/logger.h"

namespace zc::data::client {
namespace {

namespace json = boost::json;

// Replies are read leniently (ReplyMember); members of another type read as absent.
const json::value* Member(const json::object& o, std::string_view key) { return ReplyMember(o, key); }

std::string Text(const json::object& o, std::string_view key) { return ReplyText(o, key); }

int64_t Int(const json::object& o, std::string_view key) {
  auto* v = Member(o, key);
  return v ? zc::json::NumberAs<int64_t>(*v).value_or(0) : 0;
}

bool Flag(const json::object& o, std::string_view key) {
  auto* v = Member(o, key);
  return v && v->is_bool() && v->as_bool();
}

const json::array* List(const json::object& o, std::string_view key) {
  auto* v = Member(o, key);
  return v && v->is_array() ? &v->as_array() : nullptr;
}

const json::object* Obj(const json::object& o, std::string_view key) {
  auto* v = Member(o, key);
  return v && v->is_object() ? &v->as_object() : nullptr;
}

std::vector<std::string> Texts(const json::object& o, std::string_view key) {
  std::vector<std::string> out;
  if (auto* a = List(o, key)) {
    for (const auto& e : *a) {
      if (e.is_string()) out.emplace_back(e.as_string());
    }
  }
  return out;
}

Result<json::value> Parse(std::string_view body) { return ParseReply(body); }

std::string IDsJSON(std::string_view key, const std::vector<int64_t>& ids) {
  json::object o;
  json::array a;
  for (auto id : ids) a.push_back(id);
  o[key] = std::move(a);
  return json::serialize(o);
}

std::string TextsJSON(std::string_view key, const std::vector<std::string>& texts) {
  json::object o;
  json::array a;
  for (const auto& t : texts) a.push_back(json::string(t));
  o[key] = std::move(a);
  return json::serialize(o);
}

// The lists of a reply: an array at the top, or under resultObject in the older API's envelope.
std::vector<query::DetectorItemList> FaceLists(const json::value& v) {
  std::vector<query::DetectorItemList> out;
  if (!v.is_object()) return out;
  if (auto* a = List(v.as_object(), "resultObject")) {
    for (const auto& e : *a) {
      if (e.is_object()) out.push_back({Text(e.as_object(), "vms_id"), Text(e.as_object(), "name")});
    }
  }
  return out;
}

std::vector<query::Domain> DomainsOf(const json::array* a, bool with_status) {
  std::vector<query::Domain> out;
  if (!a) return out;
  for (const auto& e : *a) {
    if (!e.is_object()) continue;
    const auto& o = e.as_object();
    out.push_back({Int(o, "id"), Text(o, "name"), with_status ? Text(o, "status") : std::string()});
  }
  return out;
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
  return std::shared_ptr<ZarnexNetRestClient>(new ZarnexNetRestClient(std::move(*base), std::move(opts)));
}

ZarnexNetRestClient::ZarnexNetRestClient(std::string base, Options opts)
    : base_(std::move(base)),
      opts_(std::move(opts)),
      http_(httpclient::ClientOptions{.timeout = opts_.call_limit, .follow_redirects = false,
                                      .transport = opts_.transport}),
      memo_(opts_.lifetime),
      conn_memo_(opts_.conn_info_lifetime) {}

Result<std::string> ZarnexNetRestClient::Do(const Call& c) const {
  if (base_.empty()) return Fail(NewError("no cloud URL is configured"));
  httpclient::Request req;
  req.method = c.method;
  req.url = base_ + c.path + (c.query.empty() ? "" : "?" + c.query);
  req.header.Set("Accept", "application/json");
  if (!c.body.empty()) {
    req.header.Set("Content-Type", "application/json");
    req.body = c.body;
  }
  if (!c.token.empty()) req.header.Set("Authorization", "Bearer " + c.token);
  if (c.path.starts_with("/zc/v1/") && !opts_.service_token.empty()) req.header.Set("X-Service-Token", opts_.service_token);
  auto resp = http_.Do(req);
  // The transport's text names the URL, which never holds a token.
  if (!resp) return Fail(resp.error());
  if (resp->status_code != 200) {
    return Fail(NewError(fmt::format("[{} {}][{}] {}", c.method, c.path, resp->status_code, c.operation)));
  }
  return std::move(resp->body);
}

Result<std::string> ZarnexNetRestClient::Cached(memoizer::LRUMemoizer<std::string>& memo, const std::string& key,
                                                const Call& c) const {
  return memo.Memoize(key, [&]() { return Do(c); });
}

Result<std::vector<query::DomainInfo>> ZarnexNetRestClient::GetDomainConnInfo(const std::vector<int64_t>& domains) {
  Call c{.method = "POST", .path = "/zc/v1/domains/conn-info", .body = IDsJSON("domainIds", domains),
         .operation = "getDomainConnInfo"};
  auto body = Cached(conn_memo_, "DomainConnInfo_" + IDsText(domains), c);
  if (!body) return Fail(Errorf("get domain connection info: {}", body.error()));
  auto v = Parse(*body);
  if (!v) return Fail(Errorf("get domain connection info: {}", v.error()));
  if (!v->is_object()) return Fail(Errorf("get domain connection info: {}", NewError("domain info not found")));
  std::vector<query::DomainInfo> out;
  if (auto* a = List(v->as_object(), "resultObject")) {
    auto trim = [](std::string s) {
      if (s.ends_with("/")) s.pop_back();
      return s;
    };
    for (const auto& e : *a) {
      if (!e.is_object()) continue;
      const auto& o = e.as_object();
      out.push_back({Int(o, "id"), trim(Text(o, "webServerURL")), trim(Text(o, "internalWebServerURL"))});
    }
  }
  return out;
}

Result<std::vector<query::Domain>> ZarnexNetRestClient::GetDomains(std::string_view token, int64_t page_size) {
  const int64_t limit = page_size == 0 ? 1000 : page_size;
  Call c{.path = "/api/v3/zc-backend/domains",
         .query = fmt::format("excludeDomainInfo=managedFields&excludeDomainInfo=securitySyncedStatus&"
                              "excludeDomainInfo=userDomainPermissions&page%5Blimit%5D={}", limit),
         .token = std::string(token), .operation = "getDomains"};
  auto body = Cached(memo_, fmt::format("domains_{}_{}", SecretDigest(token), limit), c);
  if (!body) return Fail(Errorf("get domains: {}", body.error()));
  auto v = Parse(*body);
  if (!v) return Fail(Errorf("get domains: {}", v.error()));
  std::vector<query::Domain> out;
  const json::array* items = v->is_object() ? List(v->as_object(), "domains") : nullptr;
  if (!items) return out;
  logger::Log().WithField("domains", log::RawJSON{json::serialize(*items)}).Debug("got domains");
  for (const auto& e : *items) {
    if (!e.is_object()) continue;
    const json::object* d = Obj(e.as_object(), "domain");
    if (!d) continue;
    out.push_back({Int(*d, "domainId"), Text(*d, "name"), Text(*d, "status")});
  }
  return out;
}

Result<std::vector<query::Domain>> ZarnexNetRestClient::GetDomainsByUserID(int64_t user) {
  Call c{.path = "/zc/v1/zarnexdata/domains", .query = fmt::format("userId={}", user),
         .operation = "getDomainsByUserID"};
  auto body = Cached(memo_, fmt::format("domains_by_user_id_{}", user), c);
  if (!body) return Fail(Errorf("get domains by user id: {}", body.error()));
  auto v = Parse(*body);
  if (!v) return Fail(Errorf("get domains by user id: {}", v.error()));
  return v->is_object() ? DomainsOf(List(v->as_object(), "domains"), true) : std::vector<query::Domain>{};
}

Result<std::vector<query::DetectorItemList>> ZarnexNetRestClient::GetFacesLists(std::string_view token) {
  Call c{.path = "/api/v1/faceLists", .token = std::string(token), .operation = "getFacesLists"};
  auto body = Cached(memo_, "FaceLists_" + SecretDigest(token), c);
  if (!body) return Fail(Errorf("get face lists: {}", body.error()));
  auto v = Parse(*body);
  if (!v) return Fail(Errorf("get face lists: {}", v.error()));
  return FaceLists(*v);
}

Result<std::vector<query::DetectorItemList>> ZarnexNetRestClient::GetFacesListsByUserID(int64_t user) {
  Call c{.path = "/zc/v1/faceLists", .query = fmt::format("userId={}", user),
         .operation = "getFacesListsByUserId"};
  auto body = Cached(memo_, fmt::format("FaceLists_{}", user), c);
  if (!body) return Fail(Errorf("get face lists by user id: {}", body.error()));
  auto v = Parse(*body);
  if (!v) return Fail(Errorf("get face lists by user id: {}", v.error()));
  return FaceLists(*v);
}

Result<std::vector<query::FacePreview>> ZarnexNetRestClient::GetFacesPreviews(const std::vector<std::string>& faces) {
  Call c{.method = "POST", .path = "/zc/v1/faces/previews", .body = TextsJSON("vmsIDs", faces),
         .operation = "getFacesPreviews"};
  auto body = Do(c);
  if (!body) return Fail(Errorf("get faces previews: {}", body.error()));
  auto v = Parse(*body);
  if (!v) return Fail(Errorf("get faces previews: {}", v.error()));
  std::vector<query::FacePreview> out;
  const json::array* items = v->is_object() ? List(v->as_object(), "facePreviews") : nullptr;
  if (!items) return out;
  for (const auto& e : *items) {
    if (!e.is_object()) continue;  // null entries are skipped
    const auto& o = e.as_object();
    query::FacePreview p;
    p.VmsID = Text(o, "vmsID");
    p.PreviewLink = SchemeRelative(Text(o, "previewLink"));
    query::FaceMetaInfo m;
    m.Name = Text(o, "name");
    m.Comment = Text(o, "comment");
    m.Surname = Text(o, "surname");
    m.Title = Text(o, "title");
    m.AdditionalComment = Text(o, "additionalComment");
    m.Department = Text(o, "department");
    m.Gender = Text(o, "gender");
    m.Age = Int(o, "age");
    m.ThumbnailURL = p.PreviewLink;
    p.Meta = std::move(m);
    out.push_back(std::move(p));
  }
  return out;
}

Result<std::vector<query::DetectorItemList>> ZarnexNetRestClient::GetLPRLists(std::string_view token,
                                                                              std::optional<int64_t> size,
                                                                              std::optional<int64_t> offset) {
  const int64_t limit = size.value_or(1000), skip = offset.value_or(0);
  Call c{.path = "/api/v3/zc-backend/lpr/list", .query = fmt::format("page%5Blimit%5D={}&page%5Boffset%5D={}", limit, skip),
         .token = std::string(token), .operation = "getLPRListsByUser"};
  auto body = Cached(memo_, fmt::format("LPRLists_{}_{}_{}", SecretDigest(token), limit, skip), c);
  if (!body) return Fail(Errorf("get lpr lists: {}", body.error()));
  auto v = Parse(*body);
  if (!v) return Fail(Errorf("get lpr lists: {}", v.error()));
  std::vector<query::DetectorItemList> out;
  if (!v->is_array()) return out;
  for (const auto& e : v->as_array()) {
    const json::object* l = e.is_object() ? Obj(e.as_object(), "list") : nullptr;
    if (l) out.push_back({Text(*l, "vmsId"), Text(*l, "name")});
  }
  return out;
}

Result<std::vector<query::DetectorItemList>> ZarnexNetRestClient::GetLPRListsByUserID(int64_t user,
                                                                                      std::optional<int64_t> size,
                                                                                      std::optional<int64_t> offset) {
  const int64_t limit = size.value_or(1000), skip = offset.value_or(0);
  Call c{.path = "/zc/v1/lprLists",
         .query = fmt::format("page%5Blimit%5D={}&page%5Boffset%5D={}&userId={}", limit, skip, user),
         .operation = "getLPRListsByUserId"};
  auto body = Cached(memo_, fmt::format("LPRLists_{}_{}_{}", user, limit, skip), c);
  if (!body) return Fail(Errorf("get lpr lists by user id: {}", body.error()));
  auto v = Parse(*body);
  if (!v) return Fail(Errorf("get lpr lists by user id: {}", v.error()));
  std::vector<query::DetectorItemList> out;
  if (!v->is_array()) return out;
  for (const auto& e : v->as_array()) {
    if (e.is_object()) out.push_back({Text(e.as_object(), "vmsId"), Text(e.as_object(), "name")});
  }
  return out;
}

Result<std::vector<query::NumberInfo>> ZarnexNetRestClient::GetLprNumberInfo(const std::vector<std::string>& plates) {
  Call c{.method = "POST", .path = "/zc/v1/lpr/info", .body = TextsJSON("vmsIDs", plates),
         .operation = "getLprNumberInfo"};
  auto body = Do(c);
  if (!body) return Fail(Errorf("get lpr number info: {}", body.error()));
  auto v = Parse(*body);
  if (!v) return Fail(Errorf("get lpr number info: {}", v.error()));
  std::vector<query::NumberInfo> out;
  const json::array* items = v->is_object() ? List(v->as_object(), "numberInfo") : nullptr;
  if (!items) return out;
  for (const auto& e : *items) {
    if (e.is_object()) out.push_back({Text(e.as_object(), "vmsID"), Text(e.as_object(), "comment")});
  }
  return out;
}

Result<std::optional<std::vector<int64_t>>> ZarnexNetRestClient::GetDomainIDsFromPermissions(int64_t user) {
  Call c{.path = "/zc/v1/users/domains/permissions", .query = fmt::format("userId={}", user),
         .operation = "getDomainPermissions"};
  auto body = Cached(memo_, fmt::format("domain_permissions_user_id_{}", user), c);
  if (!body) return Fail(Errorf("get domain ids from permissions: {}", body.error()));
  auto v = Parse(*body);
  if (!v) return Fail(Errorf("get domain ids from permissions: {}", v.error()));
  if (!v->is_array()) return std::optional<std::vector<int64_t>>();
  std::vector<int64_t> out;
  for (const auto& e : v->as_array()) {
    if (e.is_object()) out.push_back(Int(e.as_object(), "domainId"));
  }
  return std::optional<std::vector<int64_t>>(std::move(out));
}

Result<std::vector<std::optional<query::UserInfo>>> ZarnexNetRestClient::GetUsersInfo(
    const std::optional<query::GetUsersInfoFilters>& f) {
  std::vector<std::string> pairs;
  if (f) {
    if (f->OnlineOnly) pairs.push_back(fmt::format("onlineOnly={}", *f->OnlineOnly ? "true" : "false"));
    if (f->OrderBy) pairs.push_back("orderBy=" + http::QueryEscape(*f->OrderBy));
    if (f->PageLimit) pairs.push_back(fmt::format("pageLimit={}", *f->PageLimit));
    if (f->PageOffset) pairs.push_back(fmt::format("pageOffset={}", *f->PageOffset));
    if (f->SearchByEmail) pairs.push_back("searchByEmail=" + http::QueryEscape(*f->SearchByEmail));
    if (f->SortBy) pairs.push_back("sortBy=" + http::QueryEscape(*f->SortBy));
  }
  Call c{.path = "/zc/v1/zarnexdata/users", .query = fmt::format("{}", fmt::join(pairs, "&")),
         .operation = "getUsersInfo"};
  auto body = Do(c);
  if (!body) return Fail(Errorf("get users info: {}", body.error()));
  auto v = Parse(*body);
  if (!v) return Fail(Errorf("get users info: {}", v.error()));
  std::vector<std::optional<query::UserInfo>> out;
  if (!v->is_array()) return out;
  for (const auto& e : v->as_array()) {
    if (!e.is_object()) {
      out.emplace_back();  // a null entry stays at its place
      continue;
    }
    const auto& o = e.as_object();
    query::UserInfo u;
    u.Email = Text(o, "email");
    u.ID = Int(o, "id");
    u.IsOnline = Flag(o, "isOnline");
    if (auto t = Time::ParseRFC3339(Text(o, "lastActivityTime")); t && !t->IsZero()) u.LastActivityTime = *t;
    u.UserGroupNames = Texts(o, "userGroupNames");
    u.UserSessionIPs = Texts(o, "userSessionIPs");
    out.emplace_back(std::move(u));
  }
  return out;
}

Result<std::vector<query::UserDomains>> ZarnexNetRestClient::GetDomainsByUserIds(const std::vector<int64_t>& users) {
  Call c{.method = "POST", .path = "/zc/v1/zarnexdata/domains", .body = IDsJSON("userIds", users),
         .operation = "getDomainsByUserIds"};
  auto body = Cached(memo_, "domains_by_user_ids_" + IDsText(users), c);
  if (!body) return Fail(Errorf("get domains by user ids: {}", body.error()));
  auto v = Parse(*body);
  if (!v) return Fail(Errorf("get domains by user ids: {}", v.error()));
  std::vector<query::UserDomains> out;
  if (!v->is_array()) return out;
  for (const auto& e : v->as_array()) {
    if (!e.is_object()) continue;
    const auto& o = e.as_object();
    query::UserDomains ud;
    ud.UserID = Int(o, "userId");
    if (const json::object* d = Obj(o, "domains")) ud.Domains = DomainsOf(List(*d, "domains"), false);
    out.push_back(std::move(ud));
  }
  return out;
}

}  // namespace zc::data::client
