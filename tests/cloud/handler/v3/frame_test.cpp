// API version 3 on loopback: binding answers, the three security schemes, validation, the
// description operations and the service operations.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "cloud/config/config.h"
#include "cloud/util/errorsutil/httperror/httperror.h"
#include "cloud/handler/v3/v3_fixture.h"
#include "common/http/middleware.h"
#include "common/queue/backend.h"
#include "support/secrets.h"

namespace zc::v3 {
namespace {

using testing::kDomain;
using testing::kJSON;
using testing::kUser;
using testing::V3Server;

// Sends requests over loopback to the version 3 API and compares the status, the body and what the
// services were asked. Tables of cases go through one helper or a loop of their own, against a
// server whose identities are chosen by the token text, such as user-5 or domain-13. For the
// service operations a single recording object stands behind several interfaces, and the tests
// read its log and published messages after the answers. The logging tests at the end assemble the
// router or call the handlers themselves, so that they can supply their own log sink.
struct Case {
  const char* name;
  const char* method;
  const char* path;
  std::string headers;
  const char* body;
  int status;
  const char* answer;  // null: not compared
};

// Runs the cases in order against one server, so what an earlier case leaves in the services is
// still there for the later ones. The checks are EXPECTs, so a failing case does not stop the
// rest, and the trace names the case that failed.
void Expect(const V3Server& server, const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto resp = server.Do(c.method, c.path, c.headers, c.body);
    EXPECT_EQ(resp.status, c.status) << resp.body;
    // The body is a std::string, so the text is compared and not the pointer. It must match to the
    // end, including the newline that closes the error answers.
    if (c.answer != nullptr) EXPECT_EQ(resp.body, c.answer);
  }
}

// Answers built from an error carry code, description and key and end in a newline. The binding
// failures below have another shape: a lone msg and no newline.
const char* const kNotAuthenticated = R"({"code":401,"description":"not authenticated","key":"error.not.authenticated"})" "\n";
const char* const kNotImplemented = R"({"code":501,"description":"not implemented","key":"error.not.implemented"})" "\n";

// Pins the order of the steps. The same path with "abc" as its id answers 401 without a token and
// 400 with one, so the scheme is checked before the parameters are parsed. The last row passes
// both steps and gets 501, which shows that nothing in binding refused it.
TEST(V3Frame, BindingFailuresAnswerTheirTexts) {
  V3Server server;
  // An empty required query value counts as absent: "fieldName=" gets the same "is required, but
  // not found" text as leaving the argument out. A comma list is split before parsing, so "1,x" is
  // reported for its item "x" alone.
  Expect(server, {
      {"scheme before binding", "POST", "/reroz-scope/domains/abc/sync", "", "", 401, kNotAuthenticated},
      {"path id not a number", "POST", "/reroz-scope/domains/abc/sync", std::string(kUser), "", 400,
       R"({"msg":"Invalid format for parameter domainId: strconv.ParseInt: parsing \"abc\": invalid syntax"})"},
      {"path id of a device", "DELETE", "/videoDevices/1x", std::string(kUser), "", 400,
       R"({"msg":"Invalid format for parameter deviceInnerId: strconv.ParseInt: parsing \"1x\": invalid syntax"})"},
      {"required query empty", "GET", "/domains/domainId?fieldName=&fieldValue=v", std::string(kUser), "", 400,
       R"({"msg":"Query argument fieldName is required, but not found"})"},
      {"required query absent", "GET", "/domains/domainId?fieldName=n", std::string(kUser), "", 400,
       R"({"msg":"Query argument fieldValue is required, but not found"})"},
      {"header twice", "GET", "/lpr/diff?serverName=s1", std::string(kDomain) + "X-Request-Id: a\r\nX-Request-Id: b\r\n", "", 400,
       R"({"msg":"Expected one value for X-Request-Id, got 2"})"},
      {"comma list item", "GET", "/quota?domainsId=1,x", std::string(kUser), "", 400,
       R"({"msg":"Invalid format for parameter domainsId: strconv.ParseInt: parsing \"x\": invalid syntax"})"},
      {"optional integer", "GET", "/quota?userID=me", std::string(kUser), "", 400,
       R"({"msg":"Invalid format for parameter userID: strconv.ParseInt: parsing \"me\": invalid syntax"})"},
      {"flag", "POST", "/reroz-scope/domains/3/sync?resetSyncInfo=yes", std::string(kUser), "", 400,
       R"({"msg":"Invalid format for parameter resetSyncInfo: strconv.ParseBool: parsing \"yes\": invalid syntax"})"},
      {"bound, then no handler", "GET", "/domains/domainId?fieldName=n&fieldValue=v", std::string(kUser), "", 501,
       kNotImplemented},
  });
  // A body that cannot be decoded is answered in the error shape with code and key, unlike a bad
  // parameter. Just the start of the description is compared, since what follows is the parser's
  // own text.
  auto resp = server.Do("POST", "/audit", std::string(kUser) + std::string(kJSON), "not json");
  EXPECT_EQ(resp.status, 400);
  auto v = boost::json::parse(resp.body).as_object();
  EXPECT_EQ(v.at("key"), "error.bad.request");
  EXPECT_TRUE(std::string(v.at("description").as_string()).starts_with("failed decode body: ")) << resp.body;
}

// Walks each scheme through accepted and refused tokens. A token of the wrong kind is answered
// like no token at all, while a blocked user, an ended session and a deleted domain have their own
// keys. A failure of the store gives 500 and not 401, so a client is not told to sign in again
// when the back end is at fault.
TEST(V3Schemes, TokensAreCheckedByTheRoutesScheme) {
  V3Server server;
  // Case holds plain pointers, so these strings must live until Expect returns; that is why they
  // are named locals and not temporaries in the table.
  const std::string blocked = R"({"code":401,"description":"user blocked, contact the administrator","key":"error.user.blocked"})" "\n";
  const std::string inactive = R"({"code":401,"description":"session is inactive","key":"error.session.is.inactive"})" "\n";
  const std::string deleted = R"({"code":400,"description":"Domain not found for id: 13","key":"domain.not.found.in.token"})" "\n";
  const std::string failed = R"({"code":500,"description":"internal.server.error","key":"internal.server.error"})" "\n";
  Expect(server, {
      // AuthToken (GET /me has no handler yet: 501 means the check passed).
      {"no header", "GET", "/me", "", "", 401, kNotAuthenticated},
      {"Bearer and token", "GET", "/me", "Authorization: Bearer user-5\r\n", "", 501, kNotImplemented},
      {"token alone", "GET", "/me", "Authorization: user-5\r\n", "", 501, kNotImplemented},
      {"bearer in lower case is part of the token", "GET", "/me", "Authorization: bearer user-5\r\n", "", 401, kNotAuthenticated},
      {"Bearer and nothing", "GET", "/me", "Authorization: Bearer \r\n", "", 401, kNotAuthenticated},
      {"blocked user", "GET", "/me", "Authorization: Bearer user-7\r\n", "", 401, blocked.c_str()},
      {"inactive session", "GET", "/me", "Authorization: Bearer user-8\r\n", "", 401, inactive.c_str()},
      {"domain token on a user route", "GET", "/me", std::string(kDomain), "", 401, kNotAuthenticated},
      // DomainToken (GET /lpr/list/vms).
      {"domain token", "GET", "/lpr/list/vms", std::string(kDomain), "", 501, kNotImplemented},
      {"deleted domain", "GET", "/lpr/list/vms", "Authorization: domain-13\r\n", "", 400, deleted.c_str()},
      {"store failure", "GET", "/lpr/list/vms", "Authorization: domain-66\r\n", "", 500, failed.c_str()},
      {"user token on a domain route", "GET", "/lpr/list/vms", std::string(kUser), "", 401, kNotAuthenticated},
      {"no domain token", "GET", "/lpr/list/vms", "", "", 401, kNotAuthenticated},
      // DomainTokenOnlyValidate (POST /zrpConn): a deleted domain's token is refused too.
      {"validated domain token", "POST", "/zrpConn", std::string(kDomain) + std::string(kJSON), "{}", 501, kNotImplemented},
      {"deleted domain only validated", "POST", "/zrpConn", "Authorization: domain-13\r\n" + std::string(kJSON), "{}", 400,
       deleted.c_str()},
      {"user token only validated", "POST", "/zrpConn", std::string(kUser) + std::string(kJSON), "{}", 401, kNotAuthenticated},
      // Routes without a scheme do not look at the token.
      {"blocked user on an open route", "GET", "/about", "Authorization: Bearer user-7\r\n", "", 200, nullptr},
  });
}

TEST(V3Schemes, WithoutTheUserServicesNoTokenPasses) {
  // The assembly as start-up builds it today: the identity services are not part of the build,
  // so no token can be checked and every protected route refuses.
  auto logs = log::InitLogs("fatal", "", "test");
  // Services{} leaves every service at its default. The router is still built, so a lack of
  // services shows in the answers and not at assembly.
  auto api = reroz::GetAPI(cloud::config::Config{}, logs, v3::Services{});
  ASSERT_TRUE(api.has_value());
  zc::testing::LoopbackServer server(api->router);
  // Both kinds of token go to a user route and to a domain route, so neither scheme may let either
  // kind through.
  for (std::string_view auth : {"Authorization: Bearer user-5\r\n", "Authorization: domain-21\r\n"}) {
    auto resp = server.Do("GET", "/api/v3/zc-backend/me", auth);
    EXPECT_EQ(resp.status, 401);
    resp = server.Do("GET", "/api/v3/zc-backend/lpr/list/vms", auth);
    EXPECT_EQ(resp.status, 401);
  }
  // An open route still answers 200, which shows that the 401s come from the token checks and not
  // from a router that fails as a whole.
  EXPECT_EQ(server.Do("GET", "/api/v3/zc-backend/about").status, 200);
  // No profiling routes on this listener.
  for (std::string_view m : {"GET", "POST"}) {
    // Asked at the root, outside the API's base path, because a profiling route would be
    // registered there.
    EXPECT_EQ(server.Do(m, "/debug/pprof/").status, 404);
    EXPECT_EQ(server.Do(m, "/debug/pprof/cmdline").status, 404);
  }
}

// ---- description operations ---------------------------------------------------------------------

cloud::config::Config Defaults(std::map<std::string, std::string> vars = {}) {
  // emplace keeps an entry that is already in the map, so a value given by the caller wins over
  // the ones filled in here. A test can therefore override any of them through vars.
  vars.emplace(cloud::config::kFallbackSecretEnv, std::string(64, 'A'));
  for (const auto& [k, v] : zc::testing::TokenSecretVars()) vars.emplace(k, v);
  vars.emplace("ZARNEXCLOUD_AUTH_TOTP_ISSUER", "Zarnex");
  auto cfg = cloud::config::LoadConfig(zc::config::MapLookup(std::move(vars)));
  // The streamed message is evaluated only when the check fails, so error() is not called on a
  // configuration that loaded.
  EXPECT_TRUE(cfg.has_value()) << cfg.error().Message();
  return *cfg;
}

TEST(V3Description, TheDocumentIsServedWhenTheInstallationShowsIt) {
  // With the default configuration the document is hidden, and the answer is the ordinary 404 and
  // not a refusal that would reveal the route.
  V3Server server({}, Defaults());
  auto resp = server.Do("GET", "/swagger");
  EXPECT_EQ(resp.status, 404);
  EXPECT_EQ(resp.body, R"({"code":404,"description":"not found","key":"error.not.found"})" "\n");

  // The switch is flipped on the running server and the next request obeys it, so the handler must
  // read the setting for each request and not once at start-up.
  server.Config().App().ShowSwaggerAPI = true;
  resp = server.Do("GET", "/swagger");
  ASSERT_EQ(resp.status, 200);
  EXPECT_EQ(resp.Get("content-type"), "application/json");
  EXPECT_EQ(resp.Get("content-length"), std::to_string(resp.body.size()));
  auto doc = boost::json::parse(resp.body).as_object();
  EXPECT_EQ(doc.at("openapi"), "3.0.1");
  EXPECT_EQ(doc.at("info").at("version"), "1.0.0");
  EXPECT_EQ(doc.at("servers").at(0).at("url"), "/api/v3/zc-backend");
  // The three schemes read the same header, Authorization. They differ in how the token is
  // checked, not in where it is sent.
  for (const char* scheme : {"AuthToken", "DomainToken", "DomainTokenOnlyValidate"}) {
    const auto& s = doc.at("components").at("securitySchemes").at(scheme);
    EXPECT_EQ(s.at("type"), "apiKey");
    EXPECT_EQ(s.at("in"), "header");
    EXPECT_EQ(s.at("name"), "Authorization");
  }
  // Adds up the members of every path item, so a path with GET and POST counts as 2. Any other key
  // placed directly on a path item would be counted too. Whoever adds or removes an operation has
  // to change the expected total.
  size_t operations = 0;
  for (const auto& [path, item] : doc.at("paths").as_object()) operations += item.as_object().size();
  EXPECT_EQ(operations, 273u);
}

// The schema that a value of the served document stands for, through references and one-part allOf.
const boost::json::object& Dereference(const boost::json::value& doc, const boost::json::value& schema) {
  // Follows the chain with a pointer and copies nothing: the object returned lies inside doc or
  // schema, so both must outlive the result. An allOf with two or more parts is returned as it
  // stands, without merging the parts.
  const boost::json::value* s = &schema;
  for (;;) {
    const auto& o = s->as_object();
    if (const auto* ref = o.if_contains("$ref")) {
      std::string_view name = ref->as_string();
      // Keeps what follows the last slash: "#/components/schemas/Node" becomes "Node". Without a
      // slash, rfind gives npos, adding 1 wraps it to 0, and the whole name is kept.
      name.remove_prefix(name.rfind('/') + 1);
      // at() throws for a name the document does not define, so a dangling reference fails the
      // test.
      s = &doc.at("components").at("schemas").at(name);
    } else if (const auto* all = o.if_contains("allOf"); all != nullptr && all->as_array().size() == 1) {
      s = &all->as_array()[0];
    } else {
      return o;
    }
  }
}

// Clients generated from the document send what it marks required. These members are marked so
// although the handlers take a missing one as its zero value: the marks tell clients what to send
// and change nothing in what the back end accepts.
TEST(V3Description, TheDocumentMarksTheBodyMembersThatClientsMustSend) {
  V3Server server({}, Defaults());
  server.Config().App().ShowSwaggerAPI = true;
  auto resp = server.Do("GET", "/swagger");
  ASSERT_EQ(resp.status, 200);
  const auto doc = boost::json::parse(resp.body);
  // The values point into doc, which is const and declared before the map, so they stay valid for
  // the whole test.
  std::map<std::string, const boost::json::object*> operations;
  for (const auto& [path, item] : doc.at("paths").as_object()) {
    for (const auto& [method, op] : item.as_object()) {
      // Entries without an operationId are passed over; a case that names one of them then fails
      // at the contains check below.
      if (const auto* id = op.as_object().if_contains("operationId")) operations[std::string(id->as_string())] = &op.as_object();
    }
  }
  struct BodyCase {
    const char* operation;
    const char* member;  // empty: the body itself, else the body's member whose schema is meant
    std::set<std::string> required;
  };
  const std::vector<BodyCase> cases = {
      {"CreateDomainNode", "", {"name", "parentId"}},
      {"UpdateDomainNodeParams", "", {"name"}},
      {"MoveDomainNodesTree", "", {"domainNodeIds", "newParentId"}},
      {"CreateUserNodeTree", "", {"name", "parentId"}},
      {"MoveUserNodesTree", "", {"newParentId", "userNodeIds"}},
      {"CreatePolicy", "", {"domainNodeId", "roleNodeId"}},
      {"CreateSupportPolicy", "", {"domainId", "durationInHours", "userId"}},
      {"BulkAssignRolesForUser", "", {"domainIds", "name", "user"}},
      {"BulkAssignRolesForUser", "user", {"email"}},
      {"UnassignRole", "", {"domainId", "roleName", "userId"}},
      {"AuthVideoDeviceByDeviceID", "", {"deviceInfo"}},
      {"AuthVideoDeviceByDeviceID", "deviceInfo", {"macAddress", "type"}},
      {"ConnectTunnelVideoDevice", "description", {"brand", "firmware", "model"}},
      {"DeleteDeviceSession", "", {"deviceId"}},
      {"CreatePosEventSourceForVideoDevice", "", {"bindToDomainId", "deviceInnerId", "terminalId"}},
      {"RedirectCodeFromAppleID", "", {"code"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", c.operation, c.member));
    // This has to stop the test: operator[] on an unknown name would insert a null pointer, and
    // the next statement would dereference it.
    ASSERT_TRUE(operations.contains(c.operation));
    const auto& content = operations[c.operation]->at("requestBody").at("content").as_object();
    // Exactly one content type is demanded, so taking the first entry's schema leaves no doubt
    // about which body is meant.
    ASSERT_EQ(content.size(), 1u);
    const auto* schema = &Dereference(doc, content.begin()->value().at("schema"));
    // Steps from the body into one of its members when the case names one. For
    // AuthVideoDeviceByDeviceID with "deviceInfo", the body is resolved first, then the property's
    // own schema, which may again be a reference.
    if (*c.member != '\0') schema = &Dereference(doc, schema->at("properties").at(c.member));
    std::set<std::string> required;
    if (const auto* r = schema->if_contains("required")) {
      for (const auto& name : r->as_array()) required.emplace(name.as_string());
    }
    // Whole sets are compared, so an additional mark fails as surely as an absent one, while the
    // order in the document does not matter. A schema without "required" yields the empty set.
    EXPECT_EQ(required, c.required);
  }
}

// Apple's web sign-in posts its code as a form; the browser goes on to the web client with the
// code as one query value, and a post without one goes on with it empty.
TEST(V3Frame, TheAppleSignInCodeGoesOnToTheWebClient) {
  V3Server server({}, Defaults());
  // The redirect target is built on this address, so it is set to a fixed value before the first
  // request.
  server.Config().App().BasePath = "https://cloud.example.org";
  struct FormCase {
    const char* name;
    const char* body;
    const char* location;
  };
  // The posted "a%26b+c" stands for the text "a&b c". It has to be encoded again in the location;
  // written raw, the ampersand would end the code after "a" and begin another query argument.
  const std::vector<FormCase> cases = {
      {"a code", "code=abc", "https://cloud.example.org/social_auth_success?code=abc"},
      {"a code with an ampersand", "code=a%26b+c", "https://cloud.example.org/social_auth_success?code=a%26b+c"},
      {"an empty code", "code=", "https://cloud.example.org/social_auth_success?code="},
      {"no code", "state=x", "https://cloud.example.org/social_auth_success?code="},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto resp = server.Do("POST", "/social_auth_success", "Content-Type: application/x-www-form-urlencoded\r\n", c.body);
    // 303 makes the browser fetch the new address with GET, so the form is not posted a second
    // time to the web client.
    EXPECT_EQ(resp.status, 303) << resp.body;
    EXPECT_EQ(resp.Get("location"), c.location);
  }
}

TEST(V3Description, AboutTellsTheVersionInDetailOnlyWhenAllowed) {
  V3Server server({}, Defaults());
  // Fetches /about and returns the keys in the order in which they are written. The body is parsed
  // twice because its one member, description, is itself a JSON text inside a string.
  auto keys = [&] {
    auto resp = server.Do("GET", "/about");
    EXPECT_EQ(resp.status, 200);
    auto outer = boost::json::parse(resp.body).as_object();
    EXPECT_EQ(outer.size(), 1u);
    auto inner = boost::json::parse(outer.at("description").as_string()).as_object();
    std::vector<std::string> out;
    for (const auto& kv : inner) out.emplace_back(kv.key());
    return out;
  };
  EXPECT_EQ(keys(), (std::vector<std::string>{"BranchName", "BuildNumber"}));
  // The vectors compare order as well as content: the details add PlanKey in front, and
  // RevisionNumber and Version at the end.
  server.Config().App().ShowAboutDetails = true;
  EXPECT_EQ(keys(), (std::vector<std::string>{"PlanKey", "BranchName", "BuildNumber", "RevisionNumber", "Version"}));
}

// This route is open, so a bad token is not refused: the answer stays 200 and just leaves the map
// keys out. It is also stricter about the form than the token schemes: a bare "user-5", which
// passes on /me, shows no keys here.
TEST(V3Description, SettingsShowMapKeysOnlyToAValidToken) {
  struct SettingsCase {
    const char* name;
    std::map<std::string, std::string> vars;
    const char* auth;
    const char* answer;
  };
  const char* const defaults =
      R"({"rerozUIAutoLogoutTTLMin":30,"installationType":"reroz","platformCalculatorURL":"https://","webclientAutoLogoutTTLMin":15})" "\n";
  const std::map<std::string, std::string> maps = {{"ZARNEXCLOUD_GOOGLE_MAP_API_KEY", "g"},
                                                   {"ZARNEXCLOUD_YANDEX_MAP_API_KEY", "y"},
                                                   {"ZARNEXCLOUD_MAPBOX_API_KEY", "m"},
                                                   {"ZARNEXCLOUD_MAPBOX_TILES_SRC", "mt"}};
  const SettingsCase cases[] = {
      {"defaults, no token", {}, "", defaults},
      {"keys without a token", maps, "", defaults},
      {"keys with bearer in lower case", maps, "Authorization: bearer user-5\r\n", defaults},
      {"keys with a bad token", maps, "Authorization: Bearer nobody\r\n", defaults},
      {"keys with a bare token", maps, "Authorization: user-5\r\n", defaults},
      {"first of each group", maps, "Authorization: Bearer user-5\r\n",
       R"({"rerozUIAutoLogoutTTLMin":30,"googleMapAPIKey":"g","installationType":"reroz","mapboxAPIKey":"m","platformCalculatorURL":"https://","webclientAutoLogoutTTLMin":15})" "\n"},
      {"open street map before its tiles",
       {{"ZARNEXCLOUD_OPEN_STREET_MAP_API_KEY", "o"}, {"ZARNEXCLOUD_OPEN_STREET_MAP_TILES_SRC", "ot"},
        {"ZARNEXCLOUD_MAPBOX_TILES_SRC", "mt"}},
       "Authorization: Bearer user-5\r\n",
       R"({"rerozUIAutoLogoutTTLMin":30,"installationType":"reroz","mapboxTilesSrc":"mt","openStreetMapAPIKey":"o","platformCalculatorURL":"https://","webclientAutoLogoutTTLMin":15})" "\n"},
      {"second factor mode without the switch", {{"ZARNEXCLOUD_AUTH_2FA_MODE", "sms"}}, "", defaults},
      {"second factor on, storage path, calculator",
       {{"ZARNEXCLOUD_AUTH_ENABLE_2FA", "true"},
        {"ZARNEXCLOUD_VIDEO_STORAGE_PATHS", "/srv/video"},
        {"ZARNEXCLOUD_PLATFORM_CALCULATOR_ADDR", "calc.example:8080"}},
       "",
       R"({"rerozUIAutoLogoutTTLMin":30,"installationType":"reroz","nasSelectionForManagedDomain":true,"otpDeliveryMethod":"email","platformCalculatorURL":"https://calc.example:8080","webclientAutoLogoutTTLMin":15})" "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs variables of its own at load time, so each gets a fresh configuration and
    // server.
    V3Server server({}, Defaults(c.vars));
    auto resp = server.Do("GET", "/settings", c.auth);
    EXPECT_EQ(resp.status, 200);
    EXPECT_EQ(resp.body, c.answer);
  }
}

// ---- service operations -----------------------------------------------------------------------

// Stand-ins for the services these operations call, recording what they were asked.
struct Calls : SessionService, SynchronizationService, DiagnosticsService, model::AuditService, DomainAccess,
               UploaderService {
  // Held while log and published are appended to, which happens as the server handles requests.
  // The tests read both without it, after the answer has come back.
  std::mutex mu;
  std::vector<std::string> log;
  std::vector<model::AuditMessage> published;
  // Filled by a test between requests and returned as it is, by domain id and then node name.
  ObjectsAmountMap amounts;

  void Note(std::string s) {
    std::lock_guard lock(mu);
    log.push_back(std::move(s));
  }

  // The token picks the outcome. For "used", the validation error is wrapped in another one, so
  // the handler has to find the inner error: the client must see "used" with status 400, not the
  // "failed check token" text around it.
  Error ConfirmClosing(model::DBContext&, const std::string& token) override {
    Note("confirm " + token);
    if (token.empty()) return apperror::NewValidationError("error.confirm.token.not.found", "token not found");
    if (token == "used") return Errorf("failed check token: {}", apperror::NewValidationError("error.confirm.token.already.used", "used"));
    return Error();
  }
  Error PublishNeedSecuritySyncWithAuditResetByUser(model::DBContext&, const model::User& user, int64_t domain_id,
                                                    bool reset) override {
    // Noted before the refusal, so a call that ends in 403 still appears in the log. Just user 6
    // is refused here.
    Note(fmt::format("sync {} {} {}", user.ID, domain_id, reset));
    if (user.ID == 6) return apperror::NewForbiddenError("error.forbidden", "error.forbidden");
    return Error();
  }
  Result<ObjectsAmountMap> GetDiagnosticsSummary(model::DBContext&, const model::User&) override { return amounts; }
  std::shared_ptr<model::AuditMessage> AuditMessageFromContext(const zc::Context&) override { return nullptr; }
  std::shared_ptr<model::AuditArray> AuditMessagesArrayFromContext(const zc::Context&) override { return nullptr; }
  // Returns nothing, so the result of publishing is dropped on purpose; the caller cannot learn of
  // a refusal this way.
  void LogUserAction(model::DBContext& ctx, const model::AuditMessage& msg) override { (void)PublishUserAction(ctx, msg); }
  // The queue takes every record but those whose key says it refuses them.
  Error PublishUserAction(model::DBContext&, const model::AuditMessage& msg) override {
    // The prefix is tested and not the whole key, because the handler adds an outcome:
    // "audit.too.large" arrives as "audit.too.large.success". The queue's own error is wrapped
    // with more text, so the handler must recognise it inside the chain to answer 413. Any other
    // failure, like the next one, becomes 503.
    if (msg.Key.starts_with("audit.too.large")) return Errorf("{}: 2000000 bytes", queue::ErrPayloadTooLarge());
    if (msg.Key.starts_with("audit.queue.down")) return NewError("nats: no servers available for connection");
    // Reached only by accepted messages, so published holds nothing that the client was told had
    // failed.
    std::lock_guard lock(mu);
    published.push_back(msg);
    return {};
  }
  void LogUserActions(model::DBContext&, const model::AuditArray&) override {}
  Result<std::shared_ptr<model::Domain>> GetUserDomain(model::DBContext&, const model::User&, int64_t domain_id) override {
    // Domain 21 is the one domain a caller may use here. Its stored name differs from the names
    // sent in the requests, so a test can tell which of the two was published.
    if (domain_id != 21) return Fail(apperror::NewForbiddenError("error.forbidden", "error.forbidden"));
    auto d = std::make_shared<model::Domain>();
    d->ID = 21;
    d->Name = "Stored name";
    return d;
  }
  // Called when a quota row is to be read ahead. The note carries the user id, so a test sees
  // whether, and for whom, the reading was started.
  std::shared_ptr<store::UserQuotaAhead> OwnQuotaAhead(int64_t userID) override {
    Note(fmt::format("ahead {}", userID));
    return std::make_shared<store::UserQuotaAhead>(userID);
  }
  Result<std::vector<QuotaRecord>> GetQuotaForAllDomainAndUser(model::DBContext&, const model::User& user,
                                                                const QuotaRequestParams& p) override {
    // Noted only when the handler was handed a row read ahead. "given 5 answered" means that the
    // row belongs to user 5 and its Answers() is true; a request without such a row leaves no
    // note.
    if (p.OwnQuota) Note(fmt::format("given {}{}", p.OwnQuota->UserID(), p.OwnQuota->Answers() ? " answered" : ""));
    std::vector<QuotaRecord> out;
    // Ids other than 21 are skipped without an error, so a list of "21,30" yields one record. The
    // user's record is added only when the id asked for is the caller's own.
    for (auto id : p.DomainsID) {
      if (id == 21) out.push_back(QuotaRecord{.DailySize = 10, .DailyUsed = 0, .EntityID = "21", .EntityType = "domain", .FixedUsed = 0});
    }
    if (p.UserID && *p.UserID == user.ID) out.push_back(QuotaRecord{.DailySize = 5, .EntityID = std::to_string(user.ID), .EntityType = "user"});
    // Having no records is reported as an error that carries status 204, so the handler has to
    // turn this error into an empty answer and not into an error body.
    if (out.empty()) {
      return Fail(Error(std::make_shared<httperror::HTTPError>(204, "storageQuota.empty", "storageQuota.empty")));
    }
    return out;
  }
};

// Puts one recording object behind six services. GoogleTest builds the fixture anew for each test,
// so the log, the published messages and the amounts start empty.
class V3Services : public ::testing::Test {
 protected:
  V3Services() {
    calls_ = std::make_shared<Calls>();
    Services s;
    s.sessions = calls_;
    s.synchronization = calls_;
    s.diagnostics = calls_;
    s.audit = calls_;
    s.domain_access = calls_;
    s.uploader = calls_;
    server_ = std::make_unique<V3Server>(std::move(s));
  }
  std::shared_ptr<Calls> calls_;
  // Declared after calls_ and therefore destroyed before it, so the server is gone before the
  // fixture lets go of the recorder.
  std::unique_ptr<V3Server> server_;
};

TEST_F(V3Services, SessionsClosingConfirm) {
  Expect(*server_, {
      {"no token", "POST", "/users/sessionsClosingConfirmation", std::string(kJSON), "{}", 400,
       R"({"code":400,"description":"token not found","key":"error.confirm.token.not.found"})" "\n"},
      {"used token", "POST", "/users/sessionsClosingConfirmation", std::string(kJSON), R"({"confirmToken":"used"})", 400,
       R"({"code":400,"description":"used","key":"error.confirm.token.already.used"})" "\n"},
      {"good token", "POST", "/users/sessionsClosingConfirmation", std::string(kJSON), R"({"confirmToken":"good"})", 200,
       "{}\n"},
  });
  // The first entry ends in a space: a body without confirmToken is passed on as an empty token,
  // and it is the service that refuses it, not the handler.
  EXPECT_EQ(calls_->log, (std::vector<std::string>{"confirm ", "confirm used", "confirm good"}));
}

TEST_F(V3Services, RestartSynchronization) {
  Expect(*server_, {
      {"reset", "POST", "/reroz-scope/domains/21/sync?resetSyncInfo=true", std::string(kUser), "", 200, ""},
      {"no reset", "POST", "/reroz-scope/domains/22/sync", std::string(kUser), "", 200, ""},
      {"without the permission", "POST", "/reroz-scope/domains/21/sync", "Authorization: user-6\r\n", "", 403,
       R"({"code":403,"description":"error.forbidden","key":"error.forbidden"})" "\n"},
  });
  // The user comes from the token, the domain from the path and the flag from the query; a flag
  // left out is false. The refused call comes last, so the permission is judged by the service and
  // not in front of it.
  EXPECT_EQ(calls_->log, (std::vector<std::string>{"sync 5 21 true", "sync 5 22 false", "sync 6 21 false"}));
}

TEST_F(V3Services, GetDiagnosticsSummary) {
  // No amounts must give an empty list and not null, so that clients can always iterate over the
  // answer.
  EXPECT_EQ(server_->Do("GET", "/diagnostics/summary", kUser).body, "[]\n");
  auto detectors = std::make_shared<VMSDetectorsAmount>();
  detectors->Total = 3;
  detectors->Types.push_back(std::make_shared<VMSDetectorTypesAmount>(VMSDetectorTypesAmount{"face", 3}));
  // The two nodes cover both ways of being empty: node-a has zero archives and the key is left
  // out, while node-b has null detectors and still gets an empty detectors object.
  calls_->amounts[21]["node-a"] = VMSObjectsAmount{.Cameras = 4, .Archives = 0, .Detectors = detectors};
  calls_->amounts[21]["node-b"] = VMSObjectsAmount{.Cameras = 1, .Archives = 2, .Detectors = nullptr};
  auto resp = server_->Do("GET", "/diagnostics/summary", kUser);
  EXPECT_EQ(resp.status, 200);
  EXPECT_EQ(resp.body,
            R"([{"domainId":21,"nodes":[{"name":"node-a","amount":{"cameras":4,"detectors":{"total":3,"types":[{"detectorType":"face","amount":3}]}}},)"
            R"({"name":"node-b","amount":{"cameras":1,"archives":2,"detectors":{}}}]}])" "\n");
}

TEST_F(V3Services, SendAuditMessage) {
  // The time zone is sent as a header and has to turn up in the published message, since the
  // bodies below do not carry it.
  const std::string user = std::string(kUser) + std::string(kJSON) + "Time-Zone: Europe/Amsterdam\r\n";
  Expect(*server_, {
      {"success", "POST", "/audit", user, R"({"key":"audit.x"})", 200, ""},
      {"failure reported", "POST", "/audit", user, R"({"key":"audit.x","error":"boom"})", 200, ""},
      {"domain of the caller", "POST", "/audit", user, R"({"key":"audit.y","domainId":21,"domain":"spoofed"})", 200, ""},
      {"no key", "POST", "/audit", user, "{}", 400,
       R"({"code":400,"description":"validation error: key is a required field","key":"error.bad.request"})" "\n"},
      {"foreign domain", "POST", "/audit", user, R"({"key":"audit.z","domainId":99,"domain":"other"})", 403, nullptr},
      // A record the queue does not take is refused, never answered as published.
      {"larger than the queue takes", "POST", "/audit", user, R"({"key":"audit.too.large"})", 413,
       R"({"code":413,"description":"audit message is larger than the queue takes","key":"error.audit.message.too.large"})" "\n"},
      {"the queue is away", "POST", "/audit", user, R"({"key":"audit.queue.down"})", 503,
       R"({"code":503,"description":"audit message could not be published","key":"error.queue.unavailable"})" "\n"},
  });
  // Three of the seven requests are accepted. The request without a key, the one for a foreign
  // domain and the two the queue refuses must leave nothing here. The count is asserted because
  // the elements are indexed next.
  ASSERT_EQ(calls_->published.size(), 3u);
  const auto& ok = calls_->published[0];
  // The outcome is added to the key that was sent: without an error "audit.x" becomes
  // "audit.x.success", and with one it becomes "audit.x.failed".
  EXPECT_EQ(ok.Key, "audit.x.success");
  // User id and email come from the token's user and the address from the loopback connection;
  // none of them is in the request body.
  EXPECT_EQ(ok.UserID, 5);
  EXPECT_EQ(ok.Email, "user5@example.com");
  EXPECT_EQ(ok.TimeZone, "Europe/Amsterdam");
  EXPECT_EQ(ok.IPAddress, "127.0.0.1");
  EXPECT_EQ(ok.Parameters.GetFieldAsString("domain name"), "");
  EXPECT_EQ(calls_->published[1].Key, "audit.x.failed");
  EXPECT_EQ(calls_->published[1].Error, "boom");
  // The request claimed the name "spoofed" for domain 21. The stored name replaces it both in the
  // message and in its parameters, so a caller cannot put a false domain name into the audit
  // trail.
  EXPECT_EQ(calls_->published[2].DomainID, 21);
  EXPECT_EQ(calls_->published[2].Domain, "Stored name");
  EXPECT_EQ(calls_->published[2].Parameters.GetFieldAsString("domain name"), "Stored name");
}

TEST_F(V3Services, QuotaRequest) {
  // With nothing asked for, the service has no records, and the answer is 204 with an empty body.
  auto resp = server_->Do("GET", "/quota", kUser);
  EXPECT_EQ(resp.status, 204);
  EXPECT_EQ(resp.body, "");
  // Naming another user gives the same 204 as having no quota, so the answer tells nothing about
  // that user.
  EXPECT_EQ(server_->Do("GET", "/quota?userID=9", kUser).status, 204);
  // Domain 30 yields no record and is left out quietly; the record for 21 is still answered with
  // 200.
  resp = server_->Do("GET", "/quota?domainsId=21,30", kUser);
  EXPECT_EQ(resp.status, 200);
  EXPECT_EQ(resp.body,
            R"([{"dailySize":10,"dailyStarted":"0001-01-01T00:00:00Z","dailyUsed":0,"entityId":"21","entityType":"domain",)"
            R"("fixedUsed":0,"monthlyStarted":"0001-01-01T00:00:00Z","monthlyUsed":0}])" "\n");
  // Fields that were never set are written too: counters as 0 and start times as year 1, the zero
  // time. Clients therefore find the same keys in every record.
  resp = server_->Do("GET", "/quota?userID=5", kUser);
  EXPECT_EQ(resp.body,
            R"([{"dailySize":5,"dailyStarted":"0001-01-01T00:00:00Z","dailyUsed":0,"entityId":"5","entityType":"user",)"
            R"("fixedUsed":0,"monthlyStarted":"0001-01-01T00:00:00Z","monthlyUsed":0}])" "\n");
}

// GET /quota that names the caller reads his quota row ahead, with his token's check; the
// handler is given it only when the check admitted him, and a request that names someone else,
// or nobody, reads nothing ahead.
TEST_F(V3Services, TheOwnQuotaIsReadAheadOnlyForItsCallerAndHandedOnOnlyWhenHeIsAdmitted) {
  struct {
    const char* path;
    std::string_view token;
    int status;
    // The log entries that this one request must add, in order; an empty list means that no quota
    // row was touched.
    std::vector<std::string> notes;
  } const cases[] = {
      {"/quota?userID=5", kUser, 200, {"ahead 5", "given 5 answered"}},
      {"/quota?domainsId=21&userID=5", kUser, 200, {"ahead 5", "given 5 answered"}},
      {"/quota?userID=9", kUser, 204, {}},
      {"/quota?domainsId=21", kUser, 200, {}},
      {"/quota", kUser, 204, {}},
      {"/quota?userID=5&userID=5", kUser, 400, {}},
      {"/quota?userID=five", kUser, 400, {}},
      // Blocked: read ahead with his row, and dropped.
      {"/quota?userID=7", "Authorization: Bearer user-7\r\n", 401, {"ahead 7"}},
      // His session ended: refused before his row is read.
      {"/quota?userID=8", "Authorization: Bearer user-8\r\n", 401, {}},
      {"/quota?userID=5", "Authorization: Bearer forged\r\n", 401, {}},
      {"/me", kUser, 501, {}},
  };
  // A row is read ahead only when exactly one well-formed userID names the token's own user:
  // giving it twice, even with the same value, or as "five" reads nothing. For user 7 the log
  // shows "ahead 7" without a "given", so the row was fetched but never reached the service.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // The log grows over all the cases, as they share one server. Remembering its length lets each
    // case compare just its own notes.
    const size_t before = calls_->log.size();
    auto resp = server_->Do("GET", c.path, c.token);
    EXPECT_EQ(resp.status, c.status) << resp.body;
    std::vector<std::string> notes(calls_->log.begin() + static_cast<std::ptrdiff_t>(before), calls_->log.end());
    EXPECT_EQ(notes, c.notes);
  }
}

TEST_F(V3Services, HostileInputIsRefusedAndTheServerKeepsServing) {
  const std::string user = std::string(kUser) + std::string(kJSON);
  // 200000 bytes, well past the limit of 65536, so these bodies are turned away by size before any
  // parser sees them.
  const std::string deep(200000, '[');
  // Each step adds five characters, which makes 500000 bytes and 100000 open objects, none of them
  // closed.
  const std::string deep_obj = [] {
    std::string s;
    for (int i = 0; i < 100000; ++i) s += "{\"a\":";
    return s;
  }();
  // Within /audit's body limit (64 KiB): refused by the reader's depth limit.
  const std::string deep_small(60000, '[');
  // Cut to 60000 bytes, which leaves 12000 nested objects. With the 15 characters put in front it
  // still fits the 65536 allowed, so the size check lets it through and the depth limit has to
  // stop it.
  const std::string deep_obj_small = deep_obj.substr(0, 60000);
  struct Hostile {
    const char* name;
    const char* method;
    std::string path;
    std::string body;
    // Most of the cases are malformed input and use this default; those past the size limit give
    // 413 instead.
    int status = 400;
  };
  // The body with a NUL is built with an explicit length, because a string made from the plain
  // literal would end at the NUL and test something else. In the long comma list 20000 items are
  // valid and just the last one is not, so the whole list has to be checked.
  const Hostile cases[] = {
      // Past the route's body limit: 413 from the announced length, unread.
      {"deeply nested array in a text field", "POST", "/audit", R"({"key":)" + deep, 413},
      {"deeply nested array as the body", "POST", "/audit", deep, 413},
      {"deeply nested objects in an unknown field", "POST", "/audit", R"({"key":"k","x":)" + deep_obj, 413},
      {"deeply nested array in a text field, within the limit", "POST", "/audit", R"({"key":)" + deep_small},
      {"deeply nested array as the body, within the limit", "POST", "/audit", deep_small},
      {"deeply nested objects in an unknown field, within the limit", "POST", "/audit",
       R"({"key":"k","x":)" + deep_obj_small},
      {"truncated body", "POST", "/audit", R"({"key":"audit.x","domainId":2)"},
      {"number past 64 bits", "POST", "/audit", R"({"key":"k","domainId":99999999999999999999999})"},
      {"number with a fraction for an integer", "POST", "/audit", R"({"key":"k","domainId":1.5})"},
      {"text for an integer", "POST", "/audit", R"({"key":"k","domainId":"21"})"},
      {"invalid UTF-8", "POST", "/audit", "{\"key\":\"\xff\xfe\"}"},
      {"NUL inside the body", "POST", "/audit", std::string("{\"key\":\"a\0b\"}", 14)},
      {"path id past 64 bits", "POST", "/reroz-scope/domains/99999999999999999999/sync", ""},
      {"negative zero-padded id", "POST", "/reroz-scope/domains/-0000000000000000000000001x/sync", ""},
      {"huge comma list", "GET", "/quota?domainsId=" + [] {
         std::string s;
         for (int i = 0; i < 20000; ++i) s += "1,";
         return s + "x";
       }(), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto resp = server_->Do(c.method, c.path, user, c.body);
    EXPECT_EQ(resp.status, c.status) << resp.body.substr(0, 300);
  }
  // Not one of these requests may have got as far as a service. That covers the sync paths too,
  // which would have left a "sync" note.
  EXPECT_TRUE(calls_->published.empty());
  EXPECT_TRUE(calls_->log.empty());
  // Still serving.
  EXPECT_EQ(server_->Do("POST", "/audit", user, R"({"key":"audit.x"})").status, 200);
}

}  // namespace
}  // namespace zc::v3

namespace zc::v3 {
namespace {

// Lines written through a logger, kept for the test to read.
struct Lines final : log::Sink {
  // The server writes log lines while it handles requests and the test reads and clears them from
  // its own thread, so each access to lines takes this lock.
  std::mutex mu;
  std::vector<std::string> lines;
  // The line arrives as a view, so its text is copied; the caller's buffer may be reused after the
  // call.
  void Write(std::string_view line) override {
    std::lock_guard lock(mu);
    lines.emplace_back(line);
  }
  // Returns the parsed lines whose msg equals the given text, in the order written. Every line is
  // parsed, not just the matching ones, so a line that is not a JSON object with a text msg throws
  // and fails the test.
  std::vector<boost::json::object> With(std::string_view msg) {
    std::lock_guard lock(mu);
    std::vector<boost::json::object> out;
    for (const auto& l : lines) {
      auto v = boost::json::parse(l).as_object();
      if (v.at("msg").as_string() == msg) out.push_back(std::move(v));
    }
    return out;
  }
};

TEST(V3Logs, EveryFailedRequestIsLoggedOnceWithItsRequestId) {
  auto lines = std::make_shared<Lines>();
  log::Logger logger(lines, log::Level::Debug);
  // One logger stands under both keys, so a failure reported to the backend log and again to the
  // request log would show up as two lines and break the count.
  log::LogMap logs({{std::string(log::kBackendLogsKey), logger}, {std::string(log::kRequestLogsKey), logger}});
  auto identity = std::make_shared<testing::Identity>();
  // Just the two identity services are set, which is enough for the token checks; the routes used
  // here call no others.
  Services services;
  services.users = identity;
  services.older = identity;
  auto api = reroz::GetAPI(cloud::config::Config{}, logs, std::move(services));
  ASSERT_TRUE(api.has_value());
  zc::testing::LoopbackServer server(api->router);
  struct Case {
    const char* name;
    const char* path;
    std::string headers;
    int status;
    // How many "request handle error" lines the request must leave. The 501 answer expects none,
    // although its status is not a success.
    size_t error_lines;
  };
  const Case cases[] = {
      {"no token", "/me", "", 401, 1},
      {"blocked user", "/me", "Authorization: Bearer user-7\r\n", 401, 1},
      {"deleted domain", "/lpr/list/vms", "Authorization: domain-13\r\n", 400, 1},
      {"passed the scheme", "/me", std::string(testing::kUser), 501, 0},
      {"no scheme", "/about", "", 200, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      // Cleared before each request, so that the lines found afterwards belong to this case alone.
      std::lock_guard lock(lines->mu);
      lines->lines.clear();
    }
    auto resp = server.Do("GET", std::string(kBasePath) + c.path, c.headers);
    EXPECT_EQ(resp.status, c.status) << resp.body;
    // Read as soon as the answer is in, so the server has to write the line before it finishes
    // answering; logging later would make this count unreliable.
    auto errors = lines->With("request handle error");
    ASSERT_EQ(errors.size(), c.error_lines);
    for (const auto& e : errors) {
      // A refusal of the client's request is a warning; only a failure of the server is an error.
      EXPECT_EQ(e.at("level"), c.status >= 500 ? "error" : "warning");
      // The id in the log must be the one in the answer's header, so that a client's report can be
      // matched with its line. The requests send no trace header, hence no traceId is expected.
      EXPECT_EQ(e.at("xRequestId").as_string(), resp.Get("x-request-id"));
      EXPECT_FALSE(e.contains("traceId"));
      EXPECT_FALSE(e.at("error").as_string().empty());
    }
  }
}

TEST(V3Logs, ACallersTraceReachesTheRequestLogger) {
  auto lines = std::make_shared<Lines>();
  log::Logger logger(lines, log::Level::Debug);
  // No server is started: the handlers' context is built directly, and the logger reaches it as a
  // value of the base context. What is tested is thus how the trace id gets from the context to
  // the logger.
  backendV3Handlers h(cloud::config::Config{}, Services{});
  zc::Context base = zc::Context().WithValue(std::string(http::kLoggerKey), logger);
  struct Case {
    const char* name;
    const char* traceparent;
    const char* trace_id;  // null: no field
  };
  // The trace id is the second part of the header and has 32 hexadecimal digits. The malformed one
  // has 30, and an id of zeros only is invalid by the trace context standard; both are treated as
  // if no header had been sent.
  const Case cases[] = {
      {"valid", "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01", "4bf92f3577b34da6a3ce929d0e0e4736"},
      {"none", "", nullptr},
      {"malformed", "00-4bf92f3577b34da6a3ce929d0e0e47-00f067aa0ba902b7-01", nullptr},
      {"all-zero trace id", "00-00000000000000000000000000000000-00f067aa0ba902b7-01", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(lines->mu);
      lines->lines.clear();
    }
    // Each case derives its context from the same base, so a trace id set for one case must not
    // show up in the next.
    h.createContext(ctxWithTraceParentInfo(base, c.traceparent))->Log().Debug("zc-GetLPRDiff");
    auto got = lines->With("zc-GetLPRDiff");
    // A line is expected even for a header that cannot be used: a bad trace costs the traceId
    // field, not the log entry.
    ASSERT_EQ(got.size(), 1u);
    if (c.trace_id == nullptr) {
      EXPECT_FALSE(got[0].contains("traceId"));
    } else {
      EXPECT_EQ(got[0].at("traceId"), c.trace_id);
    }
  }
}

}  // namespace
}  // namespace zc::v3
