// zarnexdata's client of its own back end against a loopback stand-in that answers each call with
// the status, media type and body a case sets: the result each status gives and its text, the API
// error of a status the operation does not declare, bodies that are empty or null, what each call
// sends; and the checks of the client's records (Validate, their JSON).
#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/http/server.h"
#include "common/json/codec.h"
#include "data/client/backend.h"
#include "support/http_server.h"

namespace zc::data::client {
namespace {

namespace rest = ::zc::data::backend::rest;
namespace models = rest::models;
namespace g = rest::groups;

struct Seen {
  std::string method, target, accept, content_type, authorization, body;
};

class StandInBackEnd {
 public:
  StandInBackEnd()
      : server_(http::RouteHandler([this](http::ResponseWriter& w, http::Request& r) {
          std::lock_guard lock(mu_);
          seen_.push_back({r.method, r.target, std::string(r.header.Get("Accept")), std::string(r.header.Get("Content-Type")),
                           std::string(r.header.Get("Authorization")), r.body});
          if (!type_.empty()) w.Header().Set("Content-Type", type_);
          w.WriteHeader(status_);
          if (!body_.empty()) (void)w.Write(body_);
        })) {}
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(server_.port()) + "/api/v1/zd-backend"; }
  void Answer(int status, std::string body = "", std::string type = "application/json") {
    std::lock_guard lock(mu_);
    status_ = status;
    body_ = std::move(body);
    type_ = std::move(type);
  }
  Seen Last() {
    std::lock_guard lock(mu_);
    return seen_.empty() ? Seen{} : seen_.back();
  }
  size_t Count() {
    std::lock_guard lock(mu_);
    return seen_.size();
  }

 private:
  std::mutex mu_;
  int status_ = 200;
  std::string body_, type_;
  std::vector<Seen> seen_;
  zc::testing::LoopbackServer server_;
};

template <class R>
std::string Said(const zc::Result<R>& r) {
  return r ? r->String() : "error: " + r.error().Message();
}

// Each answer a case sets, the text the call comes back with.
TEST(BackendClient, AnswersOfTheStandIn) {
  StandInBackEnd s;
  auto be = ZarnexDataBackend::New(s.URL());
  ASSERT_TRUE(be) << be.error().Message();
  auto& c = **be;
  const auto token = Bearer("t");
  auto claims = [&] {
    auto p = g::private_::NewGetAuthClaimsParams().WithToken("tok");
    return Said(c.Private->GetAuthClaims(&p));
  };
  auto cameras = [&] {
    auto p = g::domains::NewGetDomainCamerasParams().WithDomainID(0);
    return Said(c.Domains->GetDomainCameras(&p, token));
  };
  auto user_widgets = [&] {
    auto p = g::widgets::NewGetUserWidgetsParams().WithUserID("u");
    return Said(c.Widgets->GetUserWidgets(&p, token));
  };
  auto delete_dashboard = [&] {
    auto p = g::dashboards::NewDeleteDashboardParams().WithDashboardID("d");
    return Said(c.Dashboards->DeleteDashboard(&p, token));
  };
  struct Case {
    int status;
    std::string body, type;
    std::function<std::string()> call;
    std::string said;
  } cases[] = {
      // A status the operation does not declare: the API error with the operation's name.
      {502, "bad gateway", "text/html", claims, "error: [GET /secured/auth/zarnexnet] getAuthClaims (status 502): bad gateway"},
      {403, "", "application/json", claims, "error: [GET /secured/auth/zarnexnet] getAuthClaims (status 403): "},
      {404, "{}", "application/json", [&] { return Said(c.Users->GetUserShareToken(nullptr, token)); },
       "error: [GET /user/share/token] getUserShareToken (status 404): {}"},
      {503, "", "", [&] { return Said(c.Common->Healthcheck(nullptr)); }, "error: [GET /heartbeat] healthcheck (status 503): "},
      {200, "", "", delete_dashboard, "error: [DELETE /dashboards/{dashboardId}] deleteDashboard (status 200): "},
      // A 401 reads no body: with one or without, the same result.
      {401, R"({"message":"who?"})", "application/json", claims, "error: [GET /secured/auth/zarnexnet][401] getAuthClaimsUnauthorized"},
      {401, "", "", claims, "error: [GET /secured/auth/zarnexnet][401] getAuthClaimsUnauthorized"},
      {401, "<html>", "text/html", claims, "error: [GET /secured/auth/zarnexnet][401] getAuthClaimsUnauthorized"},
      // A 204 reads no body either.
      {204, "not json", "text/html", delete_dashboard, "[DELETE /dashboards/{dashboardId}][204] deleteDashboardNoContent"},
      // The end of the input: an empty record, or a list left absent.
      {200, "", "application/json", claims, "[GET /secured/auth/zarnexnet][200] getAuthClaimsOK {\"domains\":null,\"teamId\":null,\"tokenType\":null}"},
      {200, " \n", "application/json", cameras, "[GET /domains/{domainId}/cameras][200] getDomainCamerasOK null"},
      {200, "null", "application/json", cameras, "[GET /domains/{domainId}/cameras][200] getDomainCamerasOK null"},
      {200, "[]", "application/json", cameras, "[GET /domains/{domainId}/cameras][200] getDomainCamerasOK []"},
      {200, "", "", user_widgets, "[GET /users/{userId}/widgets][200] getUserWidgetsOK null"},
      {200, R"([{"id":"1","name":"a"},null])", "", user_widgets,
       R"([GET /users/{userId}/widgets][200] getUserWidgetsOK [{"description":null,"id":"1","name":"a","properties":null,"type":null},null])"},
      {500, R"({"message":"down","code":5})", "application/json; charset=utf-8", claims,
       R"(error: [GET /secured/auth/zarnexnet][500] getAuthClaimsInternalServerError {"message":"down"})"},
      {500, "", "", [&] {
         auto p = g::monitoring::NewUninstallMonitoringParams();
         return Said(c.Monitoring->UninstallMonitoring(&p, token));
       }, R"(error: [POST /monitoring/uninstall][500] uninstallMonitoringInternalServerError {"message":null})"},
      {500, R"({"message":"x"})", "", [&] { return Said(c.Monitoring->InstallMonitoring(nullptr, token)); },
       "error: [POST /monitoring/install][500] installMonitoringInternalServerError"},
      // Text the operation cannot read: the decoder's error, no result.
      {200, "not json", "application/json", [&] {
         auto p = g::dashboards::NewGetDashboardParams().WithDashboardID("d");
         return Said(c.Dashboards->GetDashboard(&p, token));
       }, "error: json: syntax error"},
      {200, "{}", "text/html", claims, "error: no consumer: \"text/html\""},
      // Metrics are text; their result holds it.
      {200, "# TYPE up gauge\nup 1\n", "text/plain; version=0.0.4", [&] { return Said(c.Common->GetMetrics(nullptr)); },
       R"([GET /metrics][200] getMetricsOK "# TYPE up gauge\nup 1\n")"},
      {200, "", "text/plain", [&] { return Said(c.Common->GetMetrics(nullptr)); }, "[GET /metrics][200] getMetricsOK null"},
      {500, R"({"message":"m"})", "", [&] { return Said(c.Common->GetMetrics(nullptr)); },
       R"(error: [GET /metrics][500] getMetricsInternalServerError {"message":"m"})"},
      {404, "", "", [&] { return Said(c.Common->GetOpenAPISpec(nullptr)); }, "error: [GET /openapi-spec][404] getOpenApiSpecNotFound"},
      {200, R"({"n":12.50})", "", [&] { return Said(c.Common->GetOpenAPISpec(nullptr)); },
       R"([GET /openapi-spec][200] getOpenApiSpecOK {"n":12.50})"},
      {200, R"({"build":"7"})", "", [&] { return Said(c.Common->GetVersionInfo(nullptr)); }, R"([GET /][200] getVersionInfoOK {"build":"7"})"},
      // Payloads of their own kinds.
      {201, R"("2c0b2f4e-0000-4000-8000-000000000001")", "", [&] { return Said(c.Dashboards->CreateParkingTemplate(nullptr, token)); },
       R"([POST /dashboards/parking/templates][201] createParkingTemplateCreated "2c0b2f4e-0000-4000-8000-000000000001")"},
      {201, "", "", [&] { return Said(c.Dashboards->CreateParkingTemplate(nullptr, token)); },
       R"([POST /dashboards/parking/templates][201] createParkingTemplateCreated "")"},
      {200, "", "", [&] { return Said(c.Dashboards->CreateParkingTemplate(nullptr, token)); },
       "error: [POST /dashboards/parking/templates] createParkingTemplate (status 200): "},
      {200, R"({"result":[]})", "", [&] { return Said(c.Dashboards->GetPredefinedDashboards(nullptr, token)); },
       R"([GET /dashboards][200] getPredefinedDashboardsOK {"result":[]})"},
      {200, "", "", [&] { return Said(c.Dashboards->GetParkingTemplates(nullptr, token)); },
       "[GET /dashboards/parking/templates][200] getParkingTemplatesOK null"},
      {200, "[1,2]", "", [&] {
         auto p = g::dashboards::NewGetDashboardUsersParams().WithDashboardID("d");
         return Said(c.Dashboards->GetDashboardUsers(&p, token));
       }, "[GET /dashboards/{dashboardId}/users][200] getDashboardUsersOK [1,2]"},
      {200, "{}", "", [&] { return Said(c.Monitoring->CreateMonitoring(nullptr, token)); }, "[POST /monitoring][200] createMonitoringOK {}"},
      {422, R"({"code":601,"message":"bad"})", "", [&] { return Said(c.Reports->CreateReport(nullptr, token)); },
       R"(error: [POST /reports][422] createReportUnprocessableEntity {"message":"bad"})"},
      {401, "", "", [&] { return Said(c.Reports->ChangeReportsVendor(nullptr)); },
       "error: [POST /secured/reports/vendor/{vendor}] changeReportsVendor (status 401): "},
      {404, "", "", [&] { return Said(c.Widgets->UpdateWidget(nullptr, token)); },
       "error: [PUT /users/{userId}/widgets/{widgetId}] updateWidget (status 404): "},
      {200, R"({"result":{"a":[1.0]},"status":0})", "", [&] {
         auto p = g::reports::NewGetUserReportFiltersParams().WithReportID("r");
         return Said(c.Reports->GetUserReportFilters(&p, token));
       }, R"([GET /reports/{reportId}/filters][200] getUserReportFiltersOK {"result":{"a":[1.0]}})"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(std::to_string(k.status) + " " + k.body);
    // A body a case gives without a media type is JSON (the server frame would call it text).
    s.Answer(k.status, k.body, k.type.empty() && !k.body.empty() ? "application/json" : k.type);
    const std::string said = k.call();
    if (k.said.starts_with("error: json:")) {
      EXPECT_TRUE(said.starts_with(k.said)) << said;
    } else {
      EXPECT_EQ(said, k.said);
    }
  }
}

// The error of a declared status is its result, with the payload; another status is an APIError
// with its code and the answer.
TEST(BackendClient, ErrorsAreTheResults) {
  StandInBackEnd s;
  auto be = ZarnexDataBackend::New(s.URL());
  ASSERT_TRUE(be);
  auto p = g::dashboards::NewGetDashboardParams().WithDashboardID("d");
  s.Answer(403, R"({"message":"no"})");
  auto got = (*be)->Dashboards->GetDashboard(&p, Bearer("t"));
  ASSERT_FALSE(got);
  auto forbidden = zc::As<g::dashboards::GetDashboardForbidden>(got.error());
  ASSERT_TRUE(forbidden);
  EXPECT_EQ(forbidden->GetPayload()->Message.value_or(""), "no");
  EXPECT_EQ(forbidden->Code(), 403);
  EXPECT_TRUE(forbidden->IsCode(403));
  EXPECT_TRUE(forbidden->IsClientError());
  EXPECT_FALSE(forbidden->IsServerError() || forbidden->IsSuccess() || forbidden->IsRedirect());
  EXPECT_EQ(forbidden->Error(), forbidden->String());
  EXPECT_FALSE(zc::As<g::dashboards::GetDashboardNotFound>(got.error()));
  s.Answer(418, "teapot", "text/plain");
  got = (*be)->Dashboards->GetDashboard(&p, Bearer("t"));
  ASSERT_FALSE(got);
  auto api = zc::As<openapi::APIError>(got.error());
  ASSERT_TRUE(api);
  EXPECT_EQ(api->Code, 418);
  EXPECT_EQ(api->OperationName, "[GET /dashboards/{dashboardId}] getDashboard");
  EXPECT_EQ(api->Response.body, "teapot");
  s.Answer(200, R"({"id":"d","title":"T","extra":{"x":1}})");
  got = (*be)->Dashboards->GetDashboard(&p, Bearer("t"));
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_TRUE(got->IsSuccess());
  EXPECT_EQ(got->Payload->Title.value_or(""), "T");
  // The answer is not validated: the caller asks.
  EXPECT_TRUE(got->Payload->Validate());
}

// What each call sends: the query (empty texts left out, a set zero sent), the path, the body,
// Accept, the caller's credentials and no others, the default limit.
TEST(BackendClient, WhatEachCallSends) {
  StandInBackEnd s;
  auto be = ZarnexDataBackend::New(s.URL());
  ASSERT_TRUE(be);
  auto& c = **be;
  s.Answer(401);
  auto empty_token = g::private_::NewGetAuthClaimsParams().WithToken("");
  (void)c.Private->GetAuthClaims(&empty_token);
  EXPECT_EQ(s.Last().target, "/api/v1/zd-backend/secured/auth/zarnexnet");
  EXPECT_EQ(s.Last().accept, "application/json");
  EXPECT_EQ(s.Last().authorization, "");
  auto zero = g::private_::NewGetAuthClaimsParams().WithUserID(0);
  (void)c.Private->GetAuthClaims(&zero);
  EXPECT_EQ(s.Last().target, "/api/v1/zd-backend/secured/auth/zarnexnet?userId=0");
  auto both = g::private_::NewGetAuthClaimsParams().WithToken("a b&c").WithUserID(7);
  (void)c.Private->GetAuthClaims(&both);
  EXPECT_EQ(s.Last().target, "/api/v1/zd-backend/secured/auth/zarnexnet?token=a+b%26c&userId=7");
  s.Answer(200, "# up\n", "text/plain");
  (void)c.Common->GetMetrics(nullptr);
  EXPECT_EQ(s.Last().accept, "text/plain");
  s.Answer(204);
  auto page = g::dashboards::NewGetPredefinedDashboardsParams().WithPage(0).WithQ("");
  s.Answer(401);
  (void)c.Dashboards->GetPredefinedDashboards(&page, Bearer("tk"));
  EXPECT_EQ(s.Last().target, "/api/v1/zd-backend/dashboards?page=0");
  EXPECT_EQ(s.Last().authorization, "Bearer tk");
  auto no_id = g::dashboards::NewDeleteParkingTemplateParams();
  (void)c.Dashboards->DeleteParkingTemplate(&no_id, Bearer("tk"));
  EXPECT_EQ(s.Last().target, "/api/v1/zd-backend/dashboards/parking/templates");
  auto reports = g::reports::NewGetUserReportsParams().WithUserID("u/1").WithLang("en");
  (void)c.Reports->GetUserReports(&reports, Bearer("tk"));
  EXPECT_EQ(s.Last().target, "/api/v1/zd-backend/users/u%2F1/reports?lang=en");
  auto template_of = g::reports::NewGetUserReportTemplateParams().WithReportID("r1");
  (void)c.Reports->GetUserReportTemplate(&template_of, Bearer("tk"));
  EXPECT_EQ(s.Last().target, "/api/v1/zd-backend/r1/template");
  auto domain = g::domains::NewGetDomainCamerasParams().WithDomainID(0);
  (void)c.Domains->GetDomainCameras(&domain, Bearer("tk"));
  EXPECT_EQ(s.Last().target, "/api/v1/zd-backend/domains/0/cameras");
  // Bodies: a record held by value always, one held by reference only when set.
  (void)c.Monitoring->InstallMonitoring(nullptr, Bearer("tk"));
  EXPECT_EQ(s.Last().body, R"({"monitoringId":null})");
  EXPECT_EQ(s.Last().content_type, "application/json");
  auto with_empty = g::monitoring::NewInstallMonitoringParams().WithMonitoring({.MonitoringID = ""});
  (void)c.Monitoring->InstallMonitoring(&with_empty, Bearer("tk"));
  EXPECT_EQ(s.Last().body, R"({"monitoringId":""})");
  (void)c.Dashboards->ServiceDashboard(nullptr, Bearer("tk"));
  EXPECT_EQ(s.Last().body, "{}");
  EXPECT_EQ(s.Last().target, "/api/v1/zd-backend/dashboards//service");
  (void)c.Dashboards->CreateDashboard(nullptr, Bearer("tk"));
  EXPECT_EQ(s.Last().body, "");
  EXPECT_EQ(s.Last().content_type, "");
  auto filters = g::reports::NewEditReportFiltersParams().WithReportID("r").WithBody(zc::json::RawMessage{"[1,2.50]"});
  (void)c.Reports->EditReportFilters(&filters, Bearer("tk"));
  EXPECT_EQ(s.Last().body, "[1,2.50]");
  auto ids = std::make_shared<models::Reports>(models::Reports{.Ids = std::vector<std::string>{}});
  auto secured = g::reports::NewSecuredGetUserReportsParams().WithTeamID("t").WithUserID("u").WithReports(ids);
  (void)c.Reports->SecuredGetUserReports(&secured);
  EXPECT_EQ(s.Last().body, R"({"ids":[]})");
  EXPECT_EQ(s.Last().authorization, "");
  // The limit: 30 s unless the record says otherwise; an option sees the operation first.
  EXPECT_EQ(g::widgets::NewGetWidgetsParams().Timeout(), std::chrono::seconds(30));
  std::string seen_id;
  (void)c.Widgets->GetWidgets(nullptr, Bearer("tk"), {[&](openapi::ClientOperation& op) {
                                seen_id = op.ID + " " + op.Method + " " + op.PathPattern;
                                op.AuthInfo = Bearer("from-option");
                              }});
  EXPECT_EQ(seen_id, "getWidgets GET /widgets");
  EXPECT_EQ(s.Last().authorization, "Bearer from-option");
  // A context that has ended ends the call before anything is sent.
  auto [ended, cancel] = WithCancel(Context::Background());
  cancel();
  auto cut = g::widgets::NewGetWidgetsParams().WithContext(ended);
  EXPECT_FALSE(c.Widgets->GetWidgets(&cut, Bearer("tk")));
}

// An id is one segment of the back end's path: a user id ".." would turn GET /users/../widgets
// (a user's widgets) into GET /widgets (the caller's own), and a dashboard id "." DELETE
// /dashboards/. into DELETE /dashboards/. Such ids are refused before anything is sent.
TEST(BackendClient, AnIdNeverLeavesItsSegment) {
  StandInBackEnd s;
  auto be = ZarnexDataBackend::New(s.URL());
  ASSERT_TRUE(be);
  auto& c = **be;
  s.Answer(404);
  struct Case {
    std::string id;
    std::string sent;  // the target of the user's widgets; empty: nothing was sent
  };
  const Case cases[] = {
      {"..", ""},
      {".", ""},
      {"..%2F", "/api/v1/zd-backend/users/..%252F/widgets"},
      {"../widgets", "/api/v1/zd-backend/users/..%2Fwidgets/widgets"},
      {"u.1", "/api/v1/zd-backend/users/u.1/widgets"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.id);
    const size_t before = s.Count();
    auto widgets = g::widgets::NewGetUserWidgetsParams().WithUserID(k.id);
    auto got = c.Widgets->GetUserWidgets(&widgets, Bearer("tk"));
    auto dashboard = g::dashboards::NewDeleteDashboardParams().WithDashboardID(k.id);
    auto deleted = c.Dashboards->DeleteDashboard(&dashboard, Bearer("tk"));
    if (k.sent.empty()) {
      ASSERT_FALSE(got);
      EXPECT_NE(got.error().Message().find("path value \"" + k.id + "\" names no resource of its own"), std::string::npos)
          << got.error().Message();
      EXPECT_FALSE(deleted);
      EXPECT_EQ(s.Count(), before) << s.Last().method << " " << s.Last().target;
      continue;
    }
    ASSERT_EQ(s.Count(), before + 2);
    (void)c.Widgets->GetUserWidgets(&widgets, Bearer("tk"));
    EXPECT_EQ(s.Last().target, k.sent);
  }
}

// The root: the default configuration and registry, SetTransport on every group.
TEST(BackendClient, RootAndTransport) {
  const auto d = DefaultTransportConfig();
  EXPECT_EQ(d.Host, "localhost:8080");
  EXPECT_EQ(d.BasePath, "/api/v1/zd-backend");
  EXPECT_EQ(d.Schemes, (std::vector<std::string>{"http"}));
  StandInBackEnd s;
  const std::string host = s.URL().substr(std::string("http://").size(), s.URL().find("/api") - 7);
  TransportConfig cfg{.Host = host, .BasePath = "api/v1/zd-backend", .Schemes = {"http"}};
  auto be = ZarnexDataBackend::NewHTTPClientWithConfig(nullptr, &cfg);
  ASSERT_TRUE(be) << be.error().Message();
  s.Answer(200);
  EXPECT_TRUE((*be)->Common->Healthcheck(nullptr));
  EXPECT_EQ(s.Last().target, "/api/v1/zd-backend/heartbeat");
  TransportConfig tls{.Host = host, .BasePath = "/b", .Schemes = {"http", "https"}};
  auto secure = ZarnexDataBackend::NewHTTPClientWithConfig(nullptr, &tls);
  ASSERT_TRUE(secure);
  EXPECT_TRUE((*secure)->Transport->Server.starts_with("https://")) << (*secure)->Transport->Server;
  auto moved = rest::Client::New("http://127.0.0.1:9/api/v1/zd-backend");
  ASSERT_TRUE(moved);
  (*be)->SetTransport(*moved);
  EXPECT_FALSE((*be)->Common->Healthcheck(nullptr));
  EXPECT_FALSE((*be)->Private->GetAuthClaims(nullptr));
  EXPECT_FALSE((*be)->Widgets->GetWidgets(nullptr, {}));
  EXPECT_EQ((*be)->Transport, *moved);
}

// The client's records check themselves as their callers ask.
TEST(BackendClient, RecordsValidate) {
  auto text = [](const zc::Error& e) { return e ? e.Message() : std::string("ok"); };
  models::Dashboard empty;
  EXPECT_EQ(text(empty.Validate()),
            "validation failure list:\ndescription in body is required\nid in body is required\nlang in body is required\n"
            "owner in body is required\nrevision in body is required\nserviceMode in body is required\n"
            "tags in body is required\ntitle in body is required\nversion in body is required");
  auto composite = std::dynamic_pointer_cast<const openapi::CompositeError>(empty.Validate().Shared());
  ASSERT_TRUE(composite);
  EXPECT_EQ(composite->Code(), 422);
  ASSERT_EQ(composite->Errors().size(), 9u);
  auto first = std::dynamic_pointer_cast<const openapi::ValidationError>(composite->Errors()[0].Shared());
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Code(), 602);
  EXPECT_EQ(first->Name(), "description");
  EXPECT_EQ(first->In(), "body");

  models::UserInfo info{.LocalMode = false};
  EXPECT_EQ(text(info.Validate()), "validation failure list:\ncanCreateReports in body is required\nuserId in body is required");
  info.CanCreateReports = false;
  info.UserID = "";
  EXPECT_EQ(text(info.Validate()), "ok");

  struct Case {
    std::string preset;
    std::string said;
  } uuids[] = {
      {"nope", "validation failure list:\npresetId in body must be of type uuid: \"nope\""},
      {"42b20f41-81e2-429d-bc3a-699b04f22e03", "ok"},
      {"42B20F41-81E2-429D-BC3A-699B04F22E03", "ok"},
      {"URN:UUID:42b20f41-81e2-429d-bc3a-699b04f22e03", "ok"},
      {"{42b20f41-81e2-429d-bc3a-699b04f22e03}", "ok"},
      {"42b20f4181e2429dbc3a699b04f22e03", "ok"},
      {"42b20f41-81e2-429d-bc3a-699b04f22e0", "validation failure list:\npresetId in body must be of type uuid: \"42b20f41-81e2-429d-bc3a-699b04f22e0\""},
      {"{42b20f41-81e2-429d-bc3a-699b04f22e03", "validation failure list:\npresetId in body must be of type uuid: \"{42b20f41-81e2-429d-bc3a-699b04f22e03\""},
      {"42b20f41_81e2_429d_bc3a_699b04f22e03", "validation failure list:\npresetId in body must be of type uuid: \"42b20f41_81e2_429d_bc3a_699b04f22e03\""},
      {"g2b20f4181e2429dbc3a699b04f22e03", "validation failure list:\npresetId in body must be of type uuid: \"g2b20f4181e2429dbc3a699b04f22e03\""},
      {std::string("a\"\n\x01", 4), "validation failure list:\npresetId in body must be of type uuid: \"a\\\"\\n\\x01\""},
  };
  for (const auto& u : uuids) {
    SCOPED_TRACE(u.preset);
    models::CreateReportParams p{.Name = "n", .PresetID = u.preset};
    EXPECT_EQ(text(p.Validate()), u.said);
  }
  models::CreateReportParams nameless;
  EXPECT_EQ(text(nameless.Validate()), "validation failure list:\nname in body is required\npresetId in body is required");

  // A list stops at its first failing element, with one failure named under its index.
  models::WidgetsList widgets;
  widgets.push_back(std::make_shared<models::Widget>(
      models::Widget{.Description = "", .ID = "1", .Name = "a", .Properties = {"{}"}, .Type = "t"}));
  widgets.push_back(std::make_shared<models::Widget>(models::Widget{.Description = "", .ID = "2", .Properties = {"{}"}}));
  auto failed = widgets.Validate();
  ASSERT_TRUE(failed);
  auto single = std::dynamic_pointer_cast<const openapi::ValidationError>(failed.Shared());
  ASSERT_TRUE(single) << failed.Message();
  EXPECT_EQ(single->Name(), "1.name");
  EXPECT_EQ(failed.Message(), "1.name in body is required");
  models::WidgetsList absent{nullptr, nullptr};
  EXPECT_EQ(text(absent.Validate()), "ok");
  models::Widget null_properties{.Description = "", .ID = "1", .Name = "a", .Properties = {"null"}, .Type = "t"};
  EXPECT_EQ(text(null_properties.Validate()), "validation failure list:\nproperties in body is required");

  g::dashboards::GetPredefinedDashboardsOKBody page;
  EXPECT_EQ(text(page.Validate()), "ok");
  page.Result = models::DashboardInfoList{};
  EXPECT_EQ(text(page.Validate()), "ok");
  models::DashboardInfo whole{.Description = "", .Downloads = 0, .ID = "1", .Lang = "en", .Revision = "1",
                              .ServiceMode = false, .Tags = "", .Title = "t", .Trend = 0};
  models::DashboardInfo untitled = whole;
  untitled.Title.reset();
  page.Result->push_back(std::make_shared<models::DashboardInfo>(whole));
  page.Result->push_back(std::make_shared<models::DashboardInfo>(untitled));
  EXPECT_EQ(text(page.Validate()), "validation failure list:\ngetPredefinedDashboardsOK.result.1.title in body is required");

  g::monitoring::InstallMonitoringBody install;
  EXPECT_EQ(text(install.Validate()), "validation failure list:\nmonitoring.monitoringId in body is required");
  EXPECT_FALSE(install.ContextValidate(Context()));
  EXPECT_FALSE(empty.ContextValidate(Context()));
  EXPECT_FALSE(widgets.ContextValidate(Context()));
  models::DashboardUsers ids{1, 2};
  EXPECT_FALSE(ids.Validate());
}

// The records' JSON: required and list members always written (null when absent), the others
// left out when empty; decoding replaces the whole record, or nothing when it fails.
TEST(BackendClient, RecordsJSON) {
  models::Report report{.ID = "i", .Name = "n"};
  EXPECT_EQ(report.MarshalBinary(),
            R"({"canBeDeleted":null,"canBeUpdated":null,"content":null,"id":"i","name":"n","template":null})");
  models::AuthClaims claims{.TeamID = "t", .TokenType = "accessToken"};
  EXPECT_EQ(claims.MarshalBinary(), R"({"domains":null,"teamId":"t","tokenType":"accessToken"})");
  claims.Permissions = models::AuthClaimsPermissions{};
  claims.Domains = std::vector<int64_t>{};
  EXPECT_EQ(claims.MarshalBinary(), R"({"domains":[],"permissions":{},"teamId":"t","tokenType":"accessToken"})");
  EXPECT_FALSE(claims.UnmarshalBinary(R"({"teamId":"x","unknown":[1,{"a":2}],"domains":[3]})"));
  EXPECT_EQ(claims.TeamID.value_or(""), "x");
  EXPECT_FALSE(claims.TokenType);  // the whole record replaced
  EXPECT_FALSE(claims.Permissions);
  EXPECT_EQ(*claims.Domains, (std::vector<int64_t>{3}));
  EXPECT_TRUE(claims.UnmarshalBinary("not json"));
  EXPECT_TRUE(claims.UnmarshalBinary(R"({"teamId":5})"));  // a member of another kind
  EXPECT_EQ(claims.TeamID.value_or(""), "x");
  g::common::GetVersionInfoOKBody version;
  ASSERT_FALSE(version.UnmarshalBinary(R"({"build":"12"})"));
  EXPECT_EQ(version.MarshalBinary(), R"({"build":"12"})");
  g::dashboards::GetPredefinedDashboardsOKBody page;
  ASSERT_FALSE(page.UnmarshalBinary(R"({"result":[]})"));
  EXPECT_EQ(page.Total, 0);
  EXPECT_EQ(page.MarshalBinary(), R"({"result":[]})");
  g::dashboards::ServiceDashboardBody on{.ServiceMode = true};
  EXPECT_EQ(on.MarshalBinary(), R"({"serviceMode":true})");
  models::Widget w;
  ASSERT_FALSE(w.UnmarshalBinary(R"({"properties":{"ratio":12.50,"list":[1e2,0.10]}})"));
  EXPECT_EQ(w.Properties.text, R"({"ratio":12.50,"list":[1e2,0.10]})");
  EXPECT_EQ(w.MarshalBinary(), R"({"description":null,"id":null,"name":null,"properties":{"ratio":12.50,"list":[1e2,0.10]},"type":null})");
}

}  // namespace
}  // namespace zc::data::client
