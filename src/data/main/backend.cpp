// The analytics back end: its account tables, the cloud client and the token check over the
// accounts, and its REST surface on its own listener.
#include <thread>

#include "data/backend/account/account.h"
#include "data/backend/adapters/adapters.h"
#include "data/backend/auth/auth.h"
#include "data/backend/dashboard/dashboard.h"
#include "data/backend/metrics/metrics.h"
#include "data/backend/monitoring/monitoring.h"
#include "data/backend/report/report.h"
#include "data/backend/roder/roder.h"
#include "data/backend/rest/rest.h"
#include "data/backend/widget/widget.h"
#include "data/client/configsync.h"
#include "data/client/scheduler.h"
#include "data/logger/logger.h"
#include "data/main/services.h"

namespace zc::data::main {
namespace {

using backend::adapters::DashboardAccounts;
using backend::adapters::ReportAccounts;
using backend::adapters::TokenAccounts;

// The report service as provisioning sees it.
class ProvisioningReports final : public backend::roder::ReportsService {
 public:
  explicit ProvisioningReports(std::shared_ptr<backend::report::Service> s) : s_(std::move(s)) {}
  Result<backend::roder::Preset> GetReportByID(const Context& ctx, std::string_view id) override {
    auto r = s_->GetReportByID(ctx, id);
    if (!r) return Fail(r.error());
    return backend::roder::Preset{r->ID, r->Name, r->Content.value_or("{}"), r->Template};
  }
  Error ForceCreateReport(const Context& ctx, const backend::roder::ReportCopy& c, std::string_view user_id,
                          backend::roder::Rights rights) override {
    backend::report::Report r;
    r.Name = c.Name;
    r.Content = c.Content;
    r.Template = c.Template;
    r.TeamID = c.TeamID;
    r.PresetID = c.PresetID;
    auto made = s_->ForceCreateReport(ctx, std::move(r), user_id, {rights.Read, rights.Update, rights.Delete});
    return made ? Error() : made.error();
  }
  Error DeleteUserReports(const Context& ctx, std::string_view user_id, std::string_view team_id) override {
    return s_->DeleteUserReports(ctx, user_id, team_id);
  }
  Error DeleteTeamReportByPresetID(const Context& ctx, std::string_view preset_id, std::string_view role_id,
                                   std::string_view team_id) override {
    return s_->DeleteTeamReportByPresetID(ctx, preset_id, role_id, team_id);
  }
  Result<bool> TeamHasPresetCopy(const Context& ctx, std::string_view preset_id, std::string_view team_id) override {
    return s_->TeamHasPresetCopy(ctx, preset_id, team_id);
  }
  Result<bool> RoleHoldsTeamCopy(const Context& ctx, std::string_view preset_id, std::string_view role_id,
                                 std::string_view team_id) override {
    return s_->RoleHoldsTeamCopy(ctx, preset_id, role_id, team_id);
  }

 private:
  std::shared_ptr<backend::report::Service> s_;
};

// The cameras of a domain from the configuration sync service: one per access point (without a
// leading "hosts/"), each answered with its access point as the service gave it.
std::function<Result<std::vector<std::pair<std::string, std::vector<std::string>>>>(int64_t)> DomainCameras(
    std::shared_ptr<client::ConfigSyncRestClient> cs) {
  return [cs](int64_t domain) -> Result<std::vector<std::pair<std::string, std::vector<std::string>>>> {
    auto cameras = cs->GetCamerasByParams(domain, false, true);
    if (!cameras) return Fail(Errorf("failed to get cameras by params: {}", cameras.error()));
    std::vector<std::pair<std::string, std::vector<std::string>>> out;
    for (auto& [key, c] : *cameras) out.emplace_back(c.AccessPoint, c.Detectors);
    return out;
  };
}

// The dashboard service as provisioning sees it.
class ProvisioningDashboards final : public backend::roder::DashboardService {
 public:
  explicit ProvisioningDashboards(std::shared_ptr<backend::dashboard::Service> s) : s_(std::move(s)) {}
  Error DeleteUserDashboards(const Context& ctx, std::string_view user_id) override {
    return s_->DeleteUserDashboards(ctx, user_id);
  }

 private:
  std::shared_ptr<backend::dashboard::Service> s_;
};

// The monitoring service as provisioning sees it.
class ProvisioningMonitoring final : public backend::roder::MonitoringService {
 public:
  explicit ProvisioningMonitoring(std::shared_ptr<backend::monitoring::Service> s) : s_(std::move(s)) {}
  Error DeleteUserMonitoring(const Context& ctx, std::string_view user_id) override {
    return s_->DeleteUserMonitoring(ctx, user_id);
  }

 private:
  std::shared_ptr<backend::monitoring::Service> s_;
};

// The report scheduler's cleanup routes as the report service and provisioning reach them.
class ReportDeliveries final : public backend::report::SchedulerClient, public backend::roder::SchedulerClient {
 public:
  explicit ReportDeliveries(std::shared_ptr<client::SchedulerRestClient> c) : c_(std::move(c)) {}
  Error DeleteTaskByReportID(const Context& ctx, std::string_view report_id) override {
    return c_->DeleteTaskByReportID(ctx, report_id);
  }
  Error DeleteUserTasks(const Context& ctx, int64_t user_reroz_id) override {
    return c_->DeleteUserTasks(ctx, user_reroz_id);
  }

 private:
  std::shared_ptr<client::SchedulerRestClient> c_;
};

// A queue client of one provisioning subject.
class Subscription final : public backend::roder::QueueSubscriber {
 public:
  explicit Subscription(std::unique_ptr<queue::Client> c) : c_(std::move(c)) {}
  Error Subscribe(const Context& ctx, int64_t batch_size,
                  std::function<Error(const Context&, std::string_view)> handler) override {
    return c_->Subscribe(ctx, batch_size, std::move(handler));
  }
  Error Unsubscribe() override { return c_->Unsubscribe(); }

 private:
  std::unique_ptr<queue::Client> c_;
};

}  // namespace

void StartBackend(const config::Config& cfg, Server& srv) {
  auto repo = std::make_shared<backend::account::PostgresRepository>(srv.metadata);
  if (auto err = repo->Migrate(); err) Fatal("account migrations failed: ", err);
  auto accounts = std::make_shared<backend::account::Service>(repo);
  auto account_client = std::make_shared<backend::account::AccountClient>(accounts);
  auto report_repo = std::make_shared<backend::report::PostgresRepository>(srv.metadata);
  if (auto err = report_repo->Migrate(cfg.Run.OemVendor); err) Fatal("reports migrations failed: ", err);
  auto widget_repo = std::make_shared<backend::widget::PostgresRepository>(srv.metadata);
  if (auto err = widget_repo->Migrate(); err) Fatal("widget migrations failed: ", err);
  // A pack that cannot be applied is logged and the start goes on.
  (void)report_repo->MigrateByVendor(Context::Background(), cfg.Run.OemVendor);
  // Deleted reports, users, dashboards and monitoring pages leave the scheduled deliveries through
  // the scheduler's cleanup routes.
  client::SchedulerRestClient::Options sch_opts;
  sch_opts.service_token = cfg.Run.InternalAPIToken;
  auto scheduler_client = client::SchedulerRestClient::New(cfg.Services.SchedulerURL, sch_opts);
  if (!scheduler_client) Fatal("scheduler client creation error: ", scheduler_client.error());
  auto deliveries = std::make_shared<ReportDeliveries>(*scheduler_client);
  auto reports = std::make_shared<backend::report::Service>(report_repo, std::make_shared<ReportAccounts>(account_client),
                                                            deliveries);

  backend::auth::RestClientOptions copts;
  copts.service_token = cfg.Run.InternalAPIToken;
  auto cloud = backend::auth::ZarnexNetRestClient::New(cfg.IntegrationEndpoints.RerozURL, copts);
  if (!cloud) Fatal("ZarnexNet client creation error: ", cloud.error());
  auto auth_service = std::make_shared<backend::auth::ZarnexNetAuthService>(
      std::make_shared<TokenAccounts>(account_client), *cloud);

  auto registry = std::make_shared<metrics::Registry>();  // the back end's own
  auto requests = std::make_shared<middleware::MetricsRegistry>(registry, "backend");
  auto counters = std::make_shared<backend::metrics::Registry>(*registry);

  // Provisioning: one queue client per subject, each a durable consumer of its own, so that a
  // restart resumes after the last message handled instead of applying every message again.
  static constexpr std::string_view kClientErrors[] = {
      "failed to create vms manager create customer queue client: ",
      "failed to create vms manager delete customer queue client: ",
      "failed to create vms manager bind role preset queue client: ",
      "failed to create vms manager unbind role preset queue client: ",
      "failed to create cloud user creation queue client: ", "failed to create cloud user deletion queue client: "};
  std::vector<std::shared_ptr<backend::roder::QueueSubscriber>> clients;
  for (size_t i = 0; i < backend::roder::kSubjects.size(); ++i) {
    const auto subject = backend::roder::kSubjects[i];
    auto c = QueueConfigOf(cfg, "zd-server").NewClient("zd-backend-" + std::string(subject), subject, true);
    if (!c) Fatal(kClientErrors[i], c.error());
    clients.push_back(std::make_shared<Subscription>(std::move(*c)));
  }
  auto dashboard_repo = std::make_shared<backend::dashboard::PostgresRepository>(srv.metadata);
  if (auto err = dashboard_repo->Migrate(); err) Fatal("dashboard migrations failed: ", err);
  dashboard_repo->MigrateByVendor(cfg.Run.OemVendor);
  auto dashboards = std::make_shared<backend::dashboard::Service>(dashboard_repo,
                                                                  std::make_shared<DashboardAccounts>(account_client));
  auto monitoring_repo = std::make_shared<backend::monitoring::PostgresRepository>(srv.metadata);
  if (auto err = monitoring_repo->Migrate(); err) Fatal("monitoring migrations failed: ", err);
  auto monitoring = std::make_shared<backend::monitoring::Service>(monitoring_repo);
  backend::roder::Services ps;
  ps.accounts = accounts;
  ps.reports = std::make_shared<ProvisioningReports>(reports);
  ps.dashboards = std::make_shared<ProvisioningDashboards>(dashboards);
  ps.monitoring = std::make_shared<ProvisioningMonitoring>(monitoring);
  ps.metrics = counters;
  ps.scheduler = deliveries;
  srv.provisioning = std::make_shared<backend::roder::Service>(std::move(ps), std::move(clients));
  if (auto err = srv.provisioning->Start(); err) Fatal("failed to start vsaas service: ", err);
  if (const auto& spec = backend::rest::SpecJSON(); !spec) Fatal("failed to load swagger spec: ", spec.error());
  backend::rest::Services services;
  services.accounts = accounts;
  services.auth = auth_service;
  services.reports = reports;
  services.widgets = std::make_shared<backend::widget::Service>(widget_repo);
  services.parking_templates = std::make_shared<backend::dashboard::ParkingTemplates>(dashboard_repo);
  services.dashboards = dashboards;
  services.monitoring = monitoring;
  services.count_dashboard_view = [counters] { counters->RegisterDashboardViews(); };
  services.drop_from_deliveries = [c = *scheduler_client](const Context& ctx, std::string_view type,
                                                          std::string_view id) {
    return c->DeleteDashboardFromTasks(ctx, type, id);
  };
  client::ConfigSyncRestClient::Options cs_opts;
  cs_opts.service_token = cfg.Run.InternalAPIToken;
  auto configsync = client::ConfigSyncRestClient::New(cfg.IntegrationEndpoints.ConfigSyncAddress, cs_opts);
  if (!configsync) Fatal("ConfigSync client creation error: ", configsync.error());
  services.domain_cameras = DomainCameras(*configsync);
  backend::rest::HandlerOptions opts;
  opts.admission = InternalAdmission(cfg);
  opts.show_swagger_api = cfg.Build.ShowSwaggerApi;
  opts.show_about_details = cfg.Build.ShowAboutDetails;
  auto server = std::make_shared<rest::Server>(
      Bounded(cfg, backend::rest::NewHandler(std::move(services), std::move(opts), requests, requests->Handler())),
      static_cast<int>(cfg.Run.BackendPort), "backend");
  if (auto err = server->Listen(); err) logger::Log().WithError(err).Fatal("web-server start error");
  srv.backendWebServer = server;
  std::thread([server] {
    if (auto err = server->Serve(); err) logger::Log().WithError(err).Fatal("web-server start error");
  }).detach();
}

}  // namespace zc::data::main
