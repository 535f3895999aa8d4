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
};

// The PostgreSQL store's transactions.
std::shared_ptr<Transactor> NewStoreTransactor(std::shared_ptr<store::Store> db);

}  // namespace zc::appservices::infrastructure
