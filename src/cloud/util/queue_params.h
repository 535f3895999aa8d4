// The queue connection settings of local-zarnexcloud's parts (the back end, the job runner) from
// their application and queue sections; each part keeps its messages in the folder named after it
// under the process's spool folder. A message whose handler failed is offered again, up to
// five deliveries in all (the library's default), and for as long as it takes when the failure
// carries zc::ErrUnavailable (a neighbour was away); one whose failure carries
// queue::ErrUndeliverable (a body that cannot be decoded, a mail dropped over the rate limit) is
// settled at once.
#pragma once

#include <string>
#include <string_view>

#include "common/queue/queue.h"

namespace zc::queue {

template <class AppSection, class QueueSection>
NewQueueParams ParamsFromSections(const AppSection& app, const QueueSection& q, log::Logger logger,
                                  std::string_view part) {
  NewQueueParams p;
  p.Logger = std::move(logger);
  p.ServiceName = app.AppName;  // names the queue groups
  p.Hostname = app.HostName;
  p.StanClusterID = q.StanClusterID;
  p.StanURL = q.QueueURL;
  p.JetStreamURLs = q.JetStreamURLs;
  p.TLSEnable = q.TLSEnable;
  p.TLSSkipVerify = q.TLSSkipVerify;
  if (!q.SpoolDir.empty()) p.SpoolDir = q.SpoolDir + "/" + std::string(part);
  return p;
}

}  // namespace zc::queue
