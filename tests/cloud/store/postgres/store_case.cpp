#include "store_case.h"

#include <optional>

namespace zc::store::fixture {

void StoreCase::BeginCase(const std::shared_ptr<pg::Pool>& pool) {
  ctx_ = appcontext::NewAppContext(Context());
  auto tx = pg::Tx::Begin(pool, ctx_->GetContext());
  ASSERT_TRUE(tx) << tx.error().Message();
  tx_ = *tx;
  ctx_->SetStoreTx(tx_);
}

void StoreCase::RollbackCase() {
  if (tx_) {
    auto err = tx_->Rollback(Context());
    EXPECT_FALSE(err) << err.Message();
  }
  tx_.reset();
  if (ctx_) ctx_->ClearStoreTx();
}

pg::Runner StoreCase::R() { return pg::Runner(*tx_, ctx_->GetContext()); }

void StoreCase::Sql(const std::string& sql) {
  auto err = R().ExecScript(sql);
  ASSERT_FALSE(err) << sql << ": " << err.Message();
}

int64_t StoreCase::Int(const std::string& sql) {
  auto v = R().Get<int64_t>(pg::Statement::Dynamic(sql));
  EXPECT_TRUE(v) << sql << ": " << (v ? "" : v.error().Message());
  return v ? *v : -1;
}

std::string StoreCase::Text(const std::string& sql) {
  auto v = R().Get<std::optional<std::string>>(pg::Statement::Dynamic(sql));
  EXPECT_TRUE(v) << sql << ": " << (v ? "" : v.error().Message());
  return v && *v ? **v : std::string("<null>");
}

model::User StoreCase::UserRec(int64_t id) const {
  model::User u;
  u.ID = id;
  return u;
}

model::Domain StoreCase::DomainRec(int64_t id) const {
  model::Domain d;
  d.ID = id;
  return d;
}

std::shared_ptr<appcontext::AppContext> StoreCase::PlainCtx() const { return appcontext::NewAppContext(Context()); }

std::string Msg(const Error& err) { return err ? err.Message() : std::string(); }

}  // namespace zc::store::fixture
