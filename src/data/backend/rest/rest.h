// The analytics back end's REST surface under /api/v1/zd-backend (port 8701): the common routes,
// the claims of a cloud token or cloud user id for the other analytics services, the calling
// user's information and share tokens, the reports of the caller's team, the dashboards of the
// marketplace and of the caller, monitoring pages, the caller's widgets and parking templates, and the cameras of
// the caller's domains. Secured operations take the caller's cloud token in the
// Authorization header (the AuthToken scheme) and see the caller's claims; routes under
// /secured/ take no user token and are served to the system's own services only (service
// admission). Operations this build does not serve answer 501 naming the operation.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <utility>
#include <vector>
#include <string>

#include "common/error.h"
#include "common/http/router.h"
#include "data/backend/account/account.h"
#include "data/backend/auth/auth.h"
#include "data/backend/dashboard/dashboard.h"
#include "data/backend/monitoring/monitoring.h"
#include "data/backend/report/report.h"
#include "data/backend/widget/widget.h"
#include "data/middleware/middleware.h"
#include "data/rest/frame.h"

namespace zc::data::backend::rest {

inline constexpr int kPort = 8701;

struct Services {
  std::shared_ptr<account::Service> accounts;
  std::shared_ptr<auth::ZarnexNetAuthService> auth;
  std::shared_ptr<report::Service> reports;
  std::shared_ptr<widget::Service> widgets;
  std::shared_ptr<dashboard::ParkingTemplates> parking_templates;
  std::shared_ptr<dashboard::Service> dashboards;
  std::shared_ptr<monitoring::Service> monitoring;
  // Counts every dashboard read (may be null).
  std::function<void()> count_dashboard_view;
  // Takes a deleted dashboard or monitoring page out of the scheduled report deliveries: (type
  // "dashboards" or "monitoring", id). May be null.
  std::function<Error(const Context&, std::string_view, std::string_view)> drop_from_deliveries;
  // The cameras of a domain with the access points of their detectors: (domain id) → list.
  std::function<Result<std::vector<std::pair<std::string, std::vector<std::string>>>>(int64_t)> domain_cameras;
};

struct HandlerOptions {
  // Who may call the routes under /secured/.
  std::shared_ptr<const http::ServiceAdmission> admission;
  bool show_swagger_api = false;
  bool show_about_details = true;
  // How long a large list (a user's dashboards or widgets, the monitoring pages) waits for its
  // share of the process's answer budget before it is answered 503 with Retry-After.
  std::chrono::nanoseconds list_wait = std::chrono::seconds(5);
};

std::shared_ptr<http::Router> NewHandler(Services services, HandlerOptions opts,
                                         std::shared_ptr<middleware::RequestMetricsRegistry> registry,
                                         http::Handler metrics_handler);

// The document's JSON (generated with the surface).
const Result<std::string>& SpecJSON();

// The group of an operation as its 501 answer names it ("dashboards", "reports", ...).
std::string OperationGroup(std::string_view operation_name);

}  // namespace zc::data::backend::rest
