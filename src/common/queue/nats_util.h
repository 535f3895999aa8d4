// Helpers shared by the two NATS carriers (internal: includes the client library's header).
#pragma once

#include <nats/nats.h>

#include <string>

#include "common/error.h"

namespace zc::queue::detail {

// The client's text for a failed call: its last error when it has one, else the status text.
std::string NatsErrorText(natsStatus s);
Error NatsError(natsStatus s);

// TLS for the connection: verification of the server's chain and host name is off only when
// skipVerify is set. The floor of TLS 1.2 is the system OpenSSL's.
natsStatus ApplyTLS(natsOptions* opts, bool enable, bool skipVerify);

// The batch to ask a pull subscription for when `pending` messages already wait on it (the late
// answers to a pull that timed out on this side). The client library (3.4) takes those first and
// then collects until its count equals what is left of the batch; with half a batch or more
// already waiting that count is passed and never met, and every later arrival is written beyond
// the list it allocated for the batch. Asking for more than twice what waits keeps the count
// reachable, with room for as many late arrivals again as the batch while the call starts.
int SafeFetchBatch(int batch, int pending);

// natsSubscription_FetchRequest with the request's batch made safe by SafeFetchBatch for what
// waits on the subscription now. More messages than the request's batch may come back.
natsStatus FetchWaiting(natsMsgList* list, natsSubscription* sub, jsFetchRequest* req);

}  // namespace zc::queue::detail
