// The dictionary service's REST surface under /api/v1/zd-dictionary: event fields and schema
// columns, event tables, time periods, event statuses and audit templates, beside the common
// routes. Routes under /secured/ take no user token and are served to the system's own services
// only (service admission); the others take an access token, and most of them a share token too.
#pragma once

#include <memory>

#include "common/http/admission.h"
#include "common/http/router.h"
#include "data/dictionary/dictionary.h"
#include "data/middleware/middleware.h"
#include "data/rest/frame.h"
#include "data/schema/registry.h"
#include "data/schema/schema.h"

namespace zc::data::dictionary::rest {

inline constexpr int kPort = 8706;

struct Services {
  std::shared_ptr<schema::FieldService> fields;
  std::shared_ptr<schema::Schema> schema;
  std::shared_ptr<table::Service> tables;
  std::shared_ptr<timeperiod::Service> periods;
  std::shared_ptr<status::Service> statuses;
  std::shared_ptr<audit::Service> audit;
};

using HandlerOptions = data::rest::SurfaceOptions;

std::shared_ptr<http::Router> NewHandler(Services services, HandlerOptions opts,
                                         std::shared_ptr<middleware::RequestMetricsRegistry> registry,
                                         http::Handler metrics_handler);

// The document's JSON (generated with the surface; checked to load before anything is built).
const Result<std::string>& SpecJSON();

}  // namespace zc::data::dictionary::rest
