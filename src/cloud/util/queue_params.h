// The queue connection settings of local-zarnexcloud's parts (the back end, the job runner) from
// their application and queue sections. Both settle a message after its first delivery whatever
// its handler answered (nothing they consume is handled twice), unless the handler's error
// carries zc::ErrUnavailable: a neighbour was away, and the message is offered again until taken.
#pragma once

#include <string>

#include "common/queue/queue.h"

namespace zc::queue {

template <class AppSection, class QueueSection>
NewQueueParams ParamsFromSections(const AppSection& app, const QueueSection& q, log::Logger logger) {
  NewQueueParams p;
  p.Logger = std::move(logger);
  p.ServiceName = app.AppName;  // names the queue groups
  p.Hostname = app.HostName;
  p.StanClusterID = q.StanClusterID;
  p.StanURL = q.QueueURL;
  p.JetStreamURLs = q.JetStreamURLs;
  p.TLSEnable = q.TLSEnable;
  p.TLSSkipVerify = q.TLSSkipVerify;
  p.FailedMessageMaxDeliveries = 1;
  return p;
}

}  // namespace zc::queue
