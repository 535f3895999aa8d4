// Ending a streamed answer that cannot be completed. Once the status and part of a body have left,
// a failure can no longer be answered with an error status; ending the answer normally would hand
// the client a short body that looks whole (a chunked body closed by its last chunk). A writer
// that serves Aborter instead ends the connection without completing the answer, so the client
// sees a broken transfer. Writers that wrap another forward the call.
#pragma once

#include "common/http/http.h"

namespace zc::http {

class Aborter {
 public:
  virtual ~Aborter() = default;
  // Nothing more of the answer is sent (what is buffered is dropped), the answer is not
  // completed, and the connection closes once the handler returns.
  virtual void Abort() = 0;
};

inline Aborter* AsAborter(ResponseWriter& w) { return dynamic_cast<Aborter*>(&w); }

// Aborts the answer when the writer can; returns whether it could.
inline bool AbortResponse(ResponseWriter& w) {
  if (auto* a = AsAborter(w)) {
    a->Abort();
    return true;
  }
  return false;
}

}  // namespace zc::http
