#include "cloud/appservices/infrastructure/transactor/transactor.h"

#include "cloud/store/postgres/store.h"

namespace zc::appservices::infrastructure {

namespace {

class StoreTransactor final : public Transactor {
 public:
  explicit StoreTransactor(std::shared_ptr<store::Store> db) : db_(std::move(db)) {}
  Error DoInTx(model::DBContext& ctx, const TxFunc& fn) override { return db_->DoInTx(ctx, fn); }
  Error DoInTxIsolationRepeatableRead(model::DBContext& ctx, const TxFunc& fn) override {
    return db_->DoInTxIsolationRepeatableRead(ctx, fn);
  }

 private:
  std::shared_ptr<store::Store> db_;
};

}  // namespace

std::shared_ptr<Transactor> NewStoreTransactor(std::shared_ptr<store::Store> db) {
  return std::make_shared<StoreTransactor>(std::move(db));
}

}  // namespace zc::appservices::infrastructure
