/*
 * Turns NATS client statuses into errors, applies TLS options and sizes pull batches.
 */
#include "common/queue/nats_util.h"

namespace zc::queue::detail {

std::string NatsErrorText(natsStatus s) {
  natsStatus last = NATS_OK;
  const char* text = nats_GetLastError(&last);
  // The stored error may stem from an earlier call, so its text counts only when its status equals
  // s.
  if (text != nullptr && *text != '\0' && last == s) return text;
  return natsStatus_GetText(s);
}

Error NatsError(natsStatus s) { return NewError(NatsErrorText(s)); }

natsStatus ApplyTLS(natsOptions* opts, bool enable, bool skipVerify) {
  if (!enable) return NATS_OK;
  natsStatus s = natsOptions_SetSecure(opts, true);
  if (s == NATS_OK && skipVerify) s = natsOptions_SkipServerVerification(opts, true);
  return s;
}

int SafeFetchBatch(int batch, int pending) {
  if (pending <= 0) return batch;
  // A batch of 10 with 6 waiting becomes 2 * 16 + 1 = 33, which leaves 27 after those 6.
  return 2 * (batch + pending) + 1;
}

natsStatus FetchWaiting(natsMsgList* list, natsSubscription* sub, jsFetchRequest* req) {
  int msgs = 0, bytes = 0;
  // The raised batch stays in the caller's request.
  if (natsSubscription_GetPending(sub, &msgs, &bytes) == NATS_OK) req->Batch = SafeFetchBatch(req->Batch, msgs);
  return natsSubscription_FetchRequest(list, sub, req);
}

}  // namespace zc::queue::detail
