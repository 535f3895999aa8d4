// The dictionary service's REST surface on loopback over a real metadata database: token schemes,
// admission of the internal routes, the answers of each dictionary, and the status changes that
// only an access token of the status's domains may make.
#include "data/dictionary/rest/rest.h"

#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/http/test_client.h"
#include "data/schema/registry.h"
#include "data/storage/postgres/statements.h"
#include "pg_fixture.h"

namespace zc::data::dictionary::rest {
namespace {

using testing::DatabaseURL;
using testing::QueryText;

// Tokens of the fake authenticator: an access token of domains 42 and 43, a share token.
Result<auth::ZarnexDataClaims> ByToken(const Context&, std::string_view token) {
  // The text compared is the whole Authorization value, scheme word included. "Bearer access"
  // matches here, while the bare "share" of kShare falls through to the refusal at the end.
  if (token == "Bearer access") {
    auth::ZarnexDataClaims c;
    c.TokenType = "accessToken";
    c.TeamID = "team-1";
    c.Domains = {42, 43};
    return c;
  }
  // Built without ErrRefused, which the other failures of both functions carry. The cases below
  // tell the two apart: this one must come back as 503 "token check failed", a refusal as 401.
  if (token == "Bearer unreachable") return Fail(NewError("get auth claims from backend: connection refused"));
  return Fail(Errorf("{}: wrong token type", auth::ErrRefused()));
}
// Knows only "share" and refuses everything else, "Bearer unreachable" included. The 503 expected
// for that token on /events/fields, a route that takes either kind, therefore also requires that
// this refusal does not hide the failure reported by ByToken.
Result<auth::ZarnexDataClaims> ByShareToken(const Context&, std::string_view token) {
  if (token == "share") {
    auth::ZarnexDataClaims c;
    c.TokenType = "shareToken";
    c.Domains = {42};
    return c;
  }
  return Fail(Errorf("{}: wrong token type", auth::ErrRefused()));
}

// Owns one running service for the length of a test. Members are destroyed in reverse order of
// declaration, so the server goes before the router it was built on.
struct Fixture {
  std::shared_ptr<db::Postgres> md;
  // A fresh registry for each fixture, so request counts start from zero and a test can compare
  // them with exact numbers.
  std::shared_ptr<middleware::MetricsRegistry> req =
      std::make_shared<middleware::MetricsRegistry>(std::make_shared<metrics::Registry>(), "dictionary");
  std::shared_ptr<http::Router> router;
  std::unique_ptr<http::Server> server;
  std::thread thread;

  explicit Fixture(bool show_swagger = false) {
    auto p = db::ConnectWithPool(DatabaseURL(), std::nullopt);
    EXPECT_TRUE(p);
    md = *p;
    auto registry = std::make_shared<schema::PostgresRepository>(md);
    // Migrate reports a failure as a true value, hence EXPECT_FALSE on success. The same holds for
    // the four repositories migrated together below, where || stops at the first failure and
    // leaves the later ones unmigrated.
    EXPECT_FALSE(registry->Migrate());
    Services s;
    s.fields = std::make_shared<schema::FieldService>(registry);
    s.schema = std::make_shared<schema::Schema>(
        registry, nullptr,
        std::make_shared<schema::DDLBuilderOf<storage::postgres::StatementBuilder>>(storage::postgres::StatementBuilder()));
    auto tables = std::make_shared<table::PostgresRepository>(md);
    auto periods = std::make_shared<timeperiod::PostgresRepository>(md);
    auto statuses = std::make_shared<status::PostgresRepository>(md);
    auto audit = std::make_shared<audit::PostgresRepository>(md);
    EXPECT_FALSE(tables->Migrate() || periods->Migrate() || statuses->Migrate() || audit->Migrate());
    s.tables = std::make_shared<table::Service>(tables);
    s.periods = std::make_shared<timeperiod::Service>(periods);
    s.statuses = std::make_shared<status::Service>(statuses);
    s.audit = std::make_shared<audit::Service>(audit);
    HandlerOptions o;
    // The fakes replace only the token check. The repositories behind the services work on the
    // real database, so the tests can also inspect rows with SQL.
    o.auth_by_token = ByToken;
    o.auth_by_share_token = ByShareToken;
    o.admission = *http::ServiceAdmission::New("service-token", {});  // the token only, even on loopback
    o.show_swagger_api = show_swagger;
    // The services and options are moved into the handler, so s and o must not be used after this.
    // The metrics registry goes in twice: to count requests, and through its Handler to show the
    // counts.
    router = NewHandler(std::move(s), std::move(o), req, req->Handler());
    // Port 0 lets the system pick a free port, so test runs do not collide. Do therefore asks the
    // server for its port instead of knowing a fixed one.
    server = std::make_unique<http::Server>(*router, http::ServerOptions{.addr = "127.0.0.1:0", .event_loops = 1});
    // Listening happens on the constructor's thread, before Serve starts on its own. The port is
    // thus known once the constructor returns, and a first request need not wait for the new
    // thread to be scheduled.
    EXPECT_FALSE(server->Listen());
    // The lambda keeps this, so the fixture must stay at its address while the thread runs. It can
    // be neither copied nor moved, because of its unique_ptr and its declared destructor.
    thread = std::thread([this] { (void)server->Serve(); });
  }
  ~Fixture() {
    // Close comes first because the thread sits in Serve, and join would otherwise wait for a loop
    // nobody ended. The join itself is required: destroying a std::thread that is still joinable
    // terminates the program.
    server->Close();
    thread.join();
  }
  // Writes the request by hand, so escapes such as %00 and malformed bodies leave exactly as the
  // test spells them. "/docs" becomes "GET /api/v1/zd-dictionary/docs HTTP/1.1". The headers
  // argument must end every header with CRLF, as the constants below do, or it would run into
  // "Connection: close".
  http::testing::Response Do(std::string_view method, std::string_view path, std::string_view headers = "",
                             std::string_view body = "") {
    std::string raw = std::string(method) + " /api/v1/zd-dictionary" + std::string(path) + " HTTP/1.1\r\nHost: t\r\n" +
                      std::string(headers) + "Connection: close\r\n";
    // Content-Length counts bytes, not characters, which matters for the Cyrillic bodies. Without
    // a body neither header is sent, and that is how the "no body" case reaches the server.
    if (!body.empty()) raw += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    return http::testing::RoundTrip(server->Port(), raw + "\r\n" + std::string(body));
  }
};

constexpr std::string_view kAccess = "Authorization: Bearer access\r\n";
constexpr std::string_view kShare = "Authorization: share\r\n";
constexpr std::string_view kService = "X-Service-Token: service-token\r\n";

TEST(DictionaryREST, SchemesAndAdmissionPerRoute) {
  Fixture f;
  struct Case {
    const char* method;
    const char* path;
    std::string_view headers;
    int status;
    // Searched for as a substring, so a row may give a whole error object or just a telling piece
    // of a long answer.
    const char* body_part;
  } cases[] = {
      {"GET", "/events/fields", "", 401, R"({"code":401,"message":"unauthenticated for invalid credentials"})"},
      {"GET", "/events/fields", kAccess, 200, R"("name":)"},
      {"GET", "/events/fields", kShare, 200, R"("descriptor":)"},
      // A token the back end refuses, or a share token where only an access token is taken, is
      // the caller's fault; a back end that cannot be asked is ours, and its text stays in the log.
      {"GET", "/events/fields", "Authorization: forged\r\n", 401, R"({"code":401,"message":"unauthenticated for invalid credentials"})"},
      {"POST", "/timeperiods/comparison/today", kShare, 401, R"({"code":401,"message":"unauthenticated for invalid credentials"})"},
      {"GET", "/events/fields", "Authorization: Bearer unreachable\r\n", 503, R"({"code":503,"message":"token check failed"})"},
      {"POST", "/timeperiods/comparison/today", kAccess, 200, R"("type":"yesterday")"},
      {"GET", "/secured/events/fields", "", 401, "unauthenticated"},
      {"GET", "/secured/events/fields", kAccess, 401, "unauthenticated"},
      {"GET", "/secured/events/fields", kService, 200, R"("name":)"},
      {"GET", "/secured/events/tables", kService, 200, R"("events")"},
      {"GET", "/secured/events/tables", "X-Service-Token: other\r\n", 401, "unauthenticated"},
      {"GET", "/secured/schema/columns", kService, 200, "[]"},
      {"GET", "/secured/audit/templates?lang=RU", kService, 200, "Пользователь {user} вошёл"},
      {"GET", "/psim/events/params", kAccess, 501, R"("operation p_s_i_m.GetEventsParams has not yet been implemented")"},
      {"GET", "/psim/events/params", "", 401, "unauthenticated"},
      {"PUT", "/events/statuses", kAccess, 405, "method PUT is not allowed"},
      {"GET", "/nothing", "", 404, "path /api/v1/zd-dictionary/nothing was not found"},
      {"GET", "", "", 200, R"("branch")"},
      {"GET", "/heartbeat", "", 200, ""},
      {"GET", "/openapi-spec", "", 404, ""},
      {"GET", "/docs", "", 404, "was not found"},
  };
  for (const auto& c : cases) {
    auto r = f.Do(c.method, c.path, c.headers);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path << ": " << r.body;
    EXPECT_NE(r.body.find(c.body_part), std::string::npos) << c.method << " " << c.path << ": " << r.body;
    // Only a check that could not be made asks the caller to come again.
    EXPECT_EQ(r.Get("retry-after"), c.status == 503 ? "1" : "") << c.method << " " << c.path;
  }
  // With the show setting off the document is not served at the server root either.
  auto doc = http::testing::RoundTrip(f.server->Port(), "GET /swagger.json HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
  // This path lies outside the /api/v1/zd-dictionary prefix that Do adds, which is why the request
  // is sent with RoundTrip directly.
  EXPECT_EQ(doc.status, 404);
  auto m = f.Do("GET", "/metrics");
  // The 7 is the number of rows above that expect 401: three on the public routes, three under
  // /secured and one under /psim. A row added or removed with that status changes this number too.
  EXPECT_NE(m.body.find("dictionary_http_requests_total{status=\"401\"} 7"), std::string::npos) << m.body;
}

TEST(DictionaryREST, DocumentAndPageOnlyWhenShown) {
  Fixture f(true);
  auto doc = http::testing::RoundTrip(f.server->Port(), "GET /swagger.json HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(doc.status, 200);
  EXPECT_NE(doc.body.find("\"title\":\"ZarnexData Dictionary\""), std::string::npos) << doc.body;
  auto page = f.Do("GET", "/docs");
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("<title>ZarnexData Dictionary</title>"), std::string::npos) << page.body;
  // A deliberately broad check: any "http" in the page fails it, whether in a script source, a
  // style sheet or plain text.
  EXPECT_EQ(page.body.find("http"), std::string::npos) << "the page loads nothing from another host: " << page.body;
  auto spec = f.Do("GET", "/openapi-spec");
  EXPECT_EQ(spec.status, 200);
  EXPECT_EQ(spec.Get("content-type"), "application/json");
}

TEST(DictionaryREST, DictionaryAnswers) {
  Fixture f;
  auto tables = f.Do("GET", "/events/tables?lang=RU", kAccess);
  EXPECT_EQ(tables.status, 200);
  // The language is asked for as "RU" here and as "ru" for the statuses below, so both spellings
  // are exercised.
  EXPECT_NE(tables.body.find(R"({"description":"Тревоги","name":"alerts"})"), std::string::npos) << tables.body;
  auto periods = f.Do("GET", "/timeperiods", kShare);
  EXPECT_EQ(periods.status, 200);
  EXPECT_NE(periods.body.find(R"({"compare":false,"from":"past","main":true,"tag":{"type":"other"},"to":"future","type":"forever"})"),
            std::string::npos)
      << periods.body;
  EXPECT_NE(periods.body.find(R"({"compare":false,"main":true,"tag":{"type":"other"},"type":"userdefined"})"),
            std::string::npos);
  // A period the dictionary cannot compare is the caller's mistake, answered with the reason.
  for (auto [period, reason] : {std::pair{"no_such_period", "invalid period type"}, {"userdefined", "invalid period value"}}) {
    // "no_such_period" is not a known type at all, while "userdefined" is listed by /timeperiods
    // but carries no from or to, so there is no interval to compare. The two reasons differ
    // accordingly.
    auto bad = f.Do("POST", std::string("/timeperiods/comparison/") + period, kAccess);
    EXPECT_EQ(bad.status, 400) << period;
    // The doubled braces are fmt's escape for single ones. The whole body is compared, including
    // its closing newline and the absence of the "code" field found in the frame's own errors.
    EXPECT_EQ(bad.body, fmt::format("{{\"message\":\"failed to convert initial time period interval: {}\"}}\n", reason))
        << period;
  }
  auto statuses = f.Do("GET", "/events/statuses?lang=ru", kAccess);
  EXPECT_EQ(statuses.status, 200);
  EXPECT_NE(statuses.body.find(R"({"color":"#FF5722","id":2,"name":"real"})"), std::string::npos) << statuses.body;
  // No lang is given, and the English text is expected. The first test asks the same route for RU
  // and gets the Russian one.
  auto audit = f.Do("GET", "/secured/audit/templates", kService);
  EXPECT_NE(audit.body.find(R"("audit.user.login.success":"User {user} logged in from IP {ip}")"), std::string::npos);
}

// A NUL or bytes that are not UTF-8 in the path, a query parameter or a JSON body cannot be stored:
// refused 400 in the frame's error form, naming the text, before any of the operation runs.
TEST(DictionaryREST, TextsTheStoreCannotHoldAreRefusedBeforeAnyWork) {
  Fixture f;
  struct Case {
    const char* method;
    const char* path;
    std::string body;
    const char* answer;
  } cases[] = {
      {"GET", "/events/tables?lang=e%00n", "", R"({"code":400,"message":"query parameter lang holds a NUL byte"})"},
      {"GET", "/events/tables?lang=%FF", "", R"({"code":400,"message":"query parameter lang is not valid UTF-8"})"},
      {"GET", "/events/tables?l%00ng=en", "", R"({"code":400,"message":"a query parameter's name holds a NUL byte"})"},
      {"POST", "/timeperiods/comparison/to%00day", "", R"({"code":400,"message":"the path holds a NUL byte"})"},
      {"POST", "/timeperiods/comparison/%C0%AF", "", R"({"code":400,"message":"the path is not valid UTF-8"})"},
      {"POST", "/events/statuses", R"({"status":"nul\u0000led","lang":"en","domains":[42]})",
       R"({"code":400,"message":"status holds a NUL character"})"},
      {"POST", "/events/statuses", "{\"status\":\"bad\xff\",\"lang\":\"en\",\"domains\":[42]}",
       R"({"code":400,"message":"body is not valid UTF-8"})"},
  };
  for (const auto& c : cases) {
    // Sent with a valid access token throughout, so that a 400 cannot be mistaken for a matter of
    // credentials.
    auto r = f.Do(c.method, c.path, kAccess, c.body);
    EXPECT_EQ(r.status, 400) << c.path << ": " << r.body;
    EXPECT_EQ(r.body, c.answer) << c.path;
  }
  // The patterns match prefixes because a text cut at its bad character, "nul" or "bad", would
  // otherwise slip past a search for the full value.
  EXPECT_EQ(QueryText("SELECT count(*) FROM status_options_locales WHERE status LIKE 'nul%' OR status LIKE 'bad%'"), "0");
}

// The steps share one database state and depend on their order. "again" needs the row stored by
// "own domain", and the deletions further down address that status by the literal id 9, so adding
// another status ahead of it can shift the id.
TEST(DictionaryREST, StatusChangesNeedAnAccessTokenOfTheirDomains) {
  Fixture f;
  const std::string body = R"({"status":"escalated","lang":"en","translation":"Escalated","color":"#000000","domains":[42]})";
  struct Case {
    const char* what;
    std::string_view headers;
    std::string body;
    // A share token gets 403 here, not the 401 of the comparison route, although it covers domain
    // 42: the token is recognised but may not change statuses. In "foreign domain" the caller owns
    // 42 but not 99, and one such domain refuses the whole request.
    int status;
    const char* answer;
  } adds[] = {
      {"share token", kShare, body, 403, "forbidden"},
      {"foreign domain", kAccess, R"({"status":"escalated","domains":[42,99]})", 403, "forbidden"},
      {"own domain", kAccess, body, 200,
       R"({"color":"#000000","domains":[42],"lang":"en","status":"escalated","translation":"Escalated"})"},
      {"again", kAccess, body, 400, R"({"message":"failed to add new status: Status already exists"})"},
      {"no body", kAccess, "", 422, R"("message":"status in body is required")"},
      // Refused before anything is stored: no status row of no domain is left.
      {"no domains", kAccess, R"({"status":"orphan","lang":"en"})", 400, R"({"message":"domains must name at least one domain"})"},
      // Texts longer than the row holds, in characters: refused before anything is stored.
      {"long lang", kAccess, R"({"status":"orphan","lang":"eng","domains":[42]})", 400,
       R"({"message":"lang is longer than 2 characters"})"},
      {"long color", kAccess, R"({"status":"orphan","lang":"en","color":"#000000000000000000000000000000000","domains":[42]})",
       400, R"({"message":"color is longer than 32 characters"})"},
      {"lang of two letters beyond ASCII", kAccess,
       R"({"status":"двух","lang":"ру","translation":"Д","color":"зелёный","domains":[43]})", 200, R"("lang":"ру")"},
  };
  for (const auto& c : adds) {
    auto r = f.Do("POST", "/events/statuses", c.headers, c.body);
    EXPECT_EQ(r.status, c.status) << c.what << ": " << r.body;
    EXPECT_NE(r.body.find(c.answer), std::string::npos) << c.what << ": " << r.body;
  }
  EXPECT_EQ(QueryText("SELECT count(*) FROM status_options_locales WHERE status = 'escalated'"), "1");
  // The three refused bodies, without domains, with a long lang and with a long color, all use the
  // name "orphan", so one count covers them. By contrast "ру" passes the limit of 2 because it is
  // two characters, though four bytes.
  EXPECT_EQ(QueryText("SELECT count(*) FROM status_options_locales WHERE status = 'orphan'"), "0");
  // A status linked to a domain outside the caller's may not be deleted by it.
  ASSERT_TRUE(dictionary::status::Service(std::make_shared<status::PostgresRepository>(f.md))
                  .AddNewStatus(Context(), status::Status{0, "escalated", "en", "E", "", {77}}));
  // The service was called directly just above, past the token check, to link "escalated" to
  // domain 77 as well. The caller's 42 and 43 no longer cover the status, so owning one of its
  // domains is not enough.
  EXPECT_EQ(f.Do("DELETE", "/events/statuses/9", kAccess).status, 403);
  testing::Exec("DELETE FROM status_options WHERE domain_id = 77");
  // With the link to 77 removed, the share token's domain 42 covers the status again. The 403 now
  // comes from the kind of token alone.
  EXPECT_EQ(f.Do("DELETE", "/events/statuses/9", kShare).status, 403);
  // A default status is refused with 400 and a reason, not 403: the access token is accepted, but
  // the status itself may not go.
  auto seed = f.Do("DELETE", "/events/statuses/8", kAccess);
  EXPECT_EQ(seed.status, 400);
  EXPECT_NE(seed.body.find("cannot delete default statuses"), std::string::npos);
  auto gone = f.Do("DELETE", "/events/statuses/9", kAccess);
  EXPECT_EQ(gone.status, 204);
  EXPECT_EQ(gone.body, "");
  EXPECT_EQ(QueryText("SELECT count(*) FROM status_options_locales WHERE id = 9"), "0");
  // Deleting an id that does not exist also answers 204, so repeating a deletion is harmless to
  // the caller. An id that is not a number fails earlier, with 422.
  EXPECT_EQ(f.Do("DELETE", "/events/statuses/12345", kAccess).status, 204);
  EXPECT_EQ(f.Do("DELETE", "/events/statuses/abc", kAccess).status, 422);
}

}  // namespace
}  // namespace zc::data::dictionary::rest
