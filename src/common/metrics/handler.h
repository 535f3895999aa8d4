// Serving a registry over HTTP, as Prometheus scrapes it.
#pragma once

#include <memory>

#include "common/http/http.h"
#include "common/metrics/metrics.h"

namespace zc::metrics {

// A handler that answers with the registry's families in the text exposition format, gzipped
// when the scraper accepts gzip.
http::Handler Handler(std::shared_ptr<const Registry> registry);

}  // namespace zc::metrics
