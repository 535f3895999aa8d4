// The per-request context of the services and stores.
//
// Every service and store operation takes a DBContext first. It carries the request's context
// (request id, logger, deadline), the logger of the operation, the slot in which the store keeps
// its open transaction, and the after-commit functions: named functions that run only once that
// transaction has committed, so that announcements (queue messages) go out for committed data
// only. AppContext (appcontext.h) is the one implementation.
//
// The transaction slot is a std::any that only the store reads: the PostgreSQL store puts a
// std::shared_ptr to its transaction there. An empty any means that no transaction is open.
#pragma once

#include <any>
#include <functional>
#include <map>
#include <string>

#include "common/context.h"
#include "common/log.h"

namespace zc::model {

using AfterCommitFunc = std::function<void()>;
using AfterCommitFuncs = std::map<std::string, AfterCommitFunc>;

// The narrower interface used by the configuration sync service's store.
class CFAppContext {
 public:
  virtual ~CFAppContext() = default;
  virtual void ClearStoreTx() = 0;
  virtual zc::Context GetContext() const = 0;
  // The content of the transaction slot; an empty any when no transaction is open.
  virtual std::any GetStoreTx() const = 0;
  virtual zc::log::Logger Log() const = 0;
  virtual void SetLog(zc::log::Logger log) = 0;
  virtual void SetStoreTx(std::any tx) = 0;
};

class DBContext : public CFAppContext {
 public:
  // With a transaction open: keeps fn under name (replacing an earlier one) to run after the
  // commit. Without: runs fn at once, on the calling thread, and keeps nothing.
  virtual void AddAfterCommitFunc(std::string name, AfterCommitFunc fn) = 0;
  // Derives the carried context with value under key, makes it the carried one and returns it.
  virtual zc::Context AddValueToContext(std::string key, std::any value) = 0;
  // The registered functions: the map itself, read by the transaction runner after the commit.
  virtual AfterCommitFuncs& GetAfterCommitFuncs() = 0;
  // The request id under "XRequestIDKey" of the carried context; empty when absent.
  virtual std::string GetXRequestID() const = 0;
  virtual void SetContext(zc::Context ctx) = 0;
};

// The transaction slot of ctx; empty for a null ctx.
inline std::any GetStoreTx(const CFAppContext* ctx) { return ctx ? ctx->GetStoreTx() : std::any(); }

}  // namespace zc::model
