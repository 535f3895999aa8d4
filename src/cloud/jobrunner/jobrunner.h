// The job runner inside local-zarnexcloud: built after the back end, with its own configuration
// record, queue connection ("jobrunner"), Redis client and metrics, then driven by the queue alone.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "cloud/jobrunner/config/config.h"
#include "common/context.h"
#include "common/error.h"
#include "common/log.h"

namespace zc::jobrunner {

// Builds the job runner in its order (context, delivery metrics, push sender, e-mail processor)
// and subscribes; what it returns keeps it alive. Null, with a warning naming the settings, when
// no queue is configured: nothing could reach it.
// blocked: the back end's check of the addresses no mail goes to, which the e-mail processor
// holds every mail against.
Result<std::shared_ptr<void>> Start(const log::Logger& logger, config::Config cfg, const Context& ctx = Context(),
                                    std::function<bool(std::string_view recipients)> blocked = {});

}  // namespace zc::jobrunner
