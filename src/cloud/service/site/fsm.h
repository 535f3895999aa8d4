// The life cycle of a hosted container: which status follows a status on an event. Every
// container operation asks it before it writes a status; the hosting manager's replies fire
// their event ("success", "failed", "error") as they arrive. A step is a pure function of
// (status, event): it touches no store, and a refused step leaves no trace.
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"

namespace zc::service::site {

// "the operation is not available for the current container status": a refused step.
const Error& ErrStatusOperationNotAvailable();

// The status after event from status (the empty text for a container not stored yet), or
// ErrStatusOperationNotAvailable().
Result<std::string> ContainerStatusTransition(std::string_view status, std::string_view event);

}  // namespace zc::service::site
