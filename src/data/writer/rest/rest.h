// The event writer's REST frame: the four common routes of zarnexdata's services (version,
// health, metrics, the API document) under /api/v1/zd-writer, behind the middleware chain. The
// process builds it and never serves it (events reach the writer through the queue only).
#pragma once

#include <memory>

#include "common/http/router.h"
#include "data/middleware/middleware.h"
#include "data/rest/frame.h"

namespace zc::data::writer::rest {

inline constexpr int kPort = 8705;

using Server = data::rest::Server;

// The routes, each bound to its plain handler, behind recovery, request id and request metrics.
std::shared_ptr<http::Router> NewHandler(std::shared_ptr<middleware::RequestMetricsRegistry> registry,
                                         http::Handler metrics_handler, bool show_swagger_api);

}  // namespace zc::data::writer::rest
