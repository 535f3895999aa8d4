// What the application services use of the cron manager: register the function of a stored job
// type (its stored jobs are scheduled at once), create, update and delete stored jobs, and run a
// job of this process only. Jobs run on the elected back-end process alone (see
// cloud/service/cron/cron.h).
// The port is the older layer's cron manager itself: the application services register their jobs
// with the one manager of the process, the one that holds the leader lock, so the application
// layer includes it here and nowhere else.
#pragma once

#include "cloud/service/cron/cron.h"

namespace zc::appservices::infrastructure {

using Cron = cron::CronService;
using CronJobFunc = cron::JobFunc;

}  // namespace zc::appservices::infrastructure
