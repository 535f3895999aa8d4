// The supplier's REST surface under /api/v1/data: pushes of events, PSIM events and statuses,
// and the recoveries of missed events, each behind the access-token check, beside the common
// routes.
#pragma once

#include <memory>

#include "common/http/router.h"
#include "data/middleware/middleware.h"
#include "data/rest/frame.h"
#include "data/supplier/recovery.h"
#include "data/supplier/service.h"

namespace zc::data::supplier::rest {

inline constexpr int kPort = 8780;

struct HandlerOptions {
  data::rest::TokenSchemes::Check auth_by_token;
  int64_t recover_limit = 10000;     // largest events count of one recovery
  int64_t recover_time_limit = 100;  // seconds: shortest period over which a larger count is cut
  bool show_swagger_api = false;
};

std::shared_ptr<http::Router> NewHandler(std::shared_ptr<Service> events, std::shared_ptr<recovery::Service> recoveries,
                                         HandlerOptions opts, std::shared_ptr<middleware::RequestMetricsRegistry> registry,
                                         http::Handler metrics_handler);

// The document's JSON (generated with the surface).
const Result<std::string>& SpecJSON();

// Compact UTC time text "20240131T235959[.5]" (a fraction of any length is read; written values
// are cut to milliseconds).
Result<zc::Time> ParseCompactTime(std::string_view text);
std::string FormatCompactTime(zc::Time t);

}  // namespace zc::data::supplier::rest
