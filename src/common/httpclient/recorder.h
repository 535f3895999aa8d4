// A response writer that keeps the answer in memory, for requests that the tunnel server answers
// inside the process: status (200 until set), header and body, plus the close notification that
// some handlers wait on. Taking over the connection is not possible.
#pragma once

#include <string>

#include "common/context.h"
#include "common/http/http.h"

namespace zc::httpclient {

// "hijack method is not supported".
const Error& ErrHijackNotSupported();

class CloseNotifyingRecorder final : public http::ResponseWriter, public http::Flusher, public http::Hijacker {
 public:
  // closed ends when the client goes away; the default never ends.
  explicit CloseNotifyingRecorder(Context closed = Context()) : closed_(std::move(closed)) {}

  http::Header& Header() override { return rec_.Header(); }
  void WriteHeader(int status) override { rec_.WriteHeader(status); }
  Result<size_t> Write(std::string_view data) override { return rec_.Write(data); }
  void Flush() override { rec_.Flush(); }
  Result<std::unique_ptr<http::HijackedConn>> Hijack() override { return Fail(ErrHijackNotSupported()); }

  // The close notification: a context that ends when the client has gone away.
  const Context& CloseNotify() const { return closed_; }

  // The recorded answer.
  int Code() const { return rec_.Code() == 0 ? 200 : rec_.Code(); }
  const http::Header& ResultHeader() const { return rec_.ResultHeader(); }
  const std::string& Body() const { return rec_.Body(); }
  bool Flushed() const { return rec_.Flushed(); }

 private:
  http::ResponseRecorder rec_;
  Context closed_;
};

}  // namespace zc::httpclient
