// The transaction runner of the application services, and the store's form of it.
#pragma once

#include <functional>
#include <memory>

#include "common/error.h"

namespace zc::model {
class DBContext;
}
namespace zc::store {
class Store;
}

namespace zc::appservices::infrastructure {

class Transactor {
 public:
  using TxFunc = std::function<Error(model::DBContext&)>;
  virtual ~Transactor() = default;
  // Joins the transaction the context carries, else runs fn in one of its own; the after-commit
  // functions run once it committed.
  virtual Error DoInTx(model::DBContext& ctx, const TxFunc& fn) = 0;
  virtual Error DoInTxIsolationRepeatableRead(model::DBContext& ctx, const TxFunc& fn) = 0;
  virtual Error DoInTxIsolationReadCommitted(model::DBContext& ctx, const TxFunc& fn) = 0;
};

// Runs fn in a REPEATABLE READ transaction as DoInTxIsolationRepeatableRead does. A transaction
// of its own that lost a race to a concurrent one runs again on a new snapshot, up to 32 runs
// with a short random pause between them (enough for some dozens of changes of one row at once,
// each a race that only one wins): a serialization failure (a row it changes was changed
// since its snapshot) or a deadlock, and the failures `also` tells. Each lost race means that the
// other transaction committed, and the next run's checks see what it did. Inside a caller's
// transaction a lost race aborts that one, so fn runs once.
Error RetriedRepeatableRead(Transactor& t, model::DBContext& ctx, const Transactor::TxFunc& fn,
                            const std::function<bool(const Error&)>& also = {});

// Runs fn in a transaction as DoInTx does (the server's default isolation), and again, as
// RetriedRepeatableRead does, when a transaction of its own was chosen as a deadlock's victim or
// lost a serialization race.
Error RetriedInTx(Transactor& t, model::DBContext& ctx, const Transactor::TxFunc& fn);

// The same at READ COMMITTED whatever the server's default: for writers that meet on a row they
// lock first, where the one that waited goes on with what the other committed instead of losing
// a race (only a deadlock is run again).
Error RetriedReadCommitted(Transactor& t, model::DBContext& ctx, const Transactor::TxFunc& fn);

// What the two above share, for a runner of transactions of another kind: run (which begins and
// ends a transaction of its own each time) again while it lost a race or failed as `also` tells,
// with the same bound of runs and pauses. ctx carrying a transaction: run runs once.
Error RunAgainOnLostRace(model::DBContext& ctx, const std::function<Error()>& run,
                         const std::function<bool(const Error&)>& also = {});

// The PostgreSQL store's transactions.
std::shared_ptr<Transactor> NewStoreTransactor(std::shared_ptr<store::Store> db);

}  // namespace zc::appservices::infrastructure
