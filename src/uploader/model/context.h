// The per-request context of the upload service: the request's own context (deadline,
// cancellation, values), a logger that carries the request id under "requestID", and the slot of
// the store transaction that the metadata store's transaction runner fills and clears. A context
// belongs to one request (or one queued job) and is not shared between threads.
#pragma once

#include <any>
#include <chrono>
#include <string>

#include "common/context.h"
#include "common/log.h"

namespace zc::uploader::model {

// The context key under which the request middleware keeps the request id (a std::string).
inline constexpr std::string_view kRequestIDKey = "requestID";

class UContext {
 public:
  UContext(Context ctx, log::Logger log, std::string request_id)
      : ctx_(std::move(ctx)), log_(std::move(log)), request_id_(std::move(request_id)) {}

  const Context& GetContext() const { return ctx_; }
  const std::string& GetRequestID() const { return request_id_; }
  const log::Logger& Log() const { return log_; }
  void SetLog(log::Logger log) { log_ = std::move(log); }
  // Every later log line of this context carries the field.
  void WithLogField(std::string key, log::FieldValue value) { log_ = log_.WithField(std::move(key), std::move(value)); }

  // The open store transaction; empty when none.
  std::any& GetStoreTx() { return tx_; }
  void SetStoreTx(std::any tx) { tx_ = std::move(tx); }
  void ClearStoreTx() { tx_.reset(); }

 private:
  Context ctx_;
  log::Logger log_;
  std::string request_id_;
  std::any tx_;
};

// The context of a request: the request id kept under "requestID" in ctx, or a new one (then kept
// there too), and the service logger with the field "requestID".
UContext NewContext(const Context& ctx, const log::Logger& service_log);

// How long undoing a request's own steps may take, whatever became of the request.
inline constexpr std::chrono::seconds kUndoTimeLimit{30};

// The context in which a request undoes what it did when a later step failed: the request's
// values and logger, but not its end (a request cut by its client or by a shutdown still
// removes what it stored), and a time limit of its own. No transaction of the request is used.
class UndoContext {
 public:
  explicit UndoContext(const UContext& request, std::chrono::milliseconds limit = kUndoTimeLimit);
  ~UndoContext() { cancel_(); }
  UndoContext(const UndoContext&) = delete;
  UndoContext& operator=(const UndoContext&) = delete;

  UContext& Ctx() { return ctx_; }
  const Context& GetContext() const { return ctx_.GetContext(); }

 private:
  UndoContext(std::pair<Context, CancelFunc> detached, const UContext& request);
  CancelFunc cancel_;
  UContext ctx_;
};

}  // namespace zc::uploader::model
