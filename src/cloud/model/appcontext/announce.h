// Announcements: queue messages that tell other programs (the job runner, zarnexdata, the VMS
// sync) of work on a request's context.
//
// Inside the request's transaction a failed publish is the caller's error, and its work rolls
// back with it. Outside one (an after-commit function, a step after the commit) the work is done
// and answered, and nobody would send the message again: one that the queue's server cannot take
// now (it is away, its store is full) is kept and sent once it can (Publisher::PublishEventKept).
#pragma once

#include <string_view>

#include "cloud/model/appcontext/dbcontext.h"
#include "common/error.h"
#include "common/queue/queue.h"

namespace zc::model {

inline Error Announce(queue::Publisher& publisher, DBContext& ctx, std::string_view subject,
                      std::string_view eventJSON) {
  if (ctx.GetStoreTx().has_value()) return publisher.PublishEventJSON(ctx.GetContext(), subject, eventJSON);
  return publisher.PublishEventKept(ctx.GetContext(), subject, eventJSON);
}

}  // namespace zc::model
