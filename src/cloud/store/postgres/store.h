// The PostgreSQL store of local-zarnexcloud.
//
// One Store over the connection pool serves every service for the life of the process. Every
// store operation takes the request's DBContext first and runs through doWithConn, on the
// transaction that the context carries when one is open, else on the pool:
//
//   // declared once, beside the operation:
//   const pg::Statement kGetSiteByID("SELECT * FROM site WHERE id = $1 AND history_time IS NULL");
//
//   Result<model::Site> Store::GetSiteByID(model::DBContext& ctx, int64_t id) {
//     model::Site site;
//     auto err = doWithConn(ctx, [&](const pg::Runner& r) { return r.GetInto(site, kGetSiteByID, id); });
//     if (err) return Fail(err);   // ErrEntryNotFound() when there is no such site
//     return site;
//   }
//
// Operations that must commit together run inside DoInTx (or one of its forms); nested calls
// join the outer transaction. Functions registered with AddAfterCommitFunc run once, after the
// outermost commit, when the transaction slot is already empty.
//
// Readable secrets (columns marked kSealed) are written in the encrypted form made by Secrets().
#pragma once

#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "cloud/dao/dao.h"
#include "cloud/model/appcontext/dbcontext.h"
#include "cloud/model/zccontext/services.h"
#include "cloud/store/postgres/errors.h"
#include "common/pg/pool.h"
#include "common/pg/runner.h"
#include "common/pg/secrets.h"
#include "common/pg/tx.h"

namespace zc::store {

class Store : public model::TransactionService {
 public:
  Store(std::shared_ptr<pg::Pool> dbc, pg::SecretBox secrets) : dbc_(std::move(dbc)), secrets_(std::move(secrets)) {}

  // The pool runner.
  pg::Runner GetRunnerDB(const Context& ctx = Context()) const { return pg::Runner(*dbc_, ctx); }
  const std::shared_ptr<pg::Pool>& DBPool() const { return dbc_; }
  // The one cipher of readable secrets at rest (the sensitive-data key).
  const pg::SecretBox& Secrets() const { return secrets_; }

  using TxFunc = std::function<Error(model::DBContext&)>;
  Error DoInTx(model::DBContext& ctx, const TxFunc& fn);
  Error DoInTxIsolationRepeatableRead(model::DBContext& ctx, const TxFunc& fn);
  Error DoInTransactionMode(model::DBContext& ctx, const TxFunc& fn) override;
  Error DoInTransactionIsolationRepeatableRead(model::DBContext& ctx, const TxFunc& fn);

  // The runner of this context: its open transaction, else the pool (also when the slot holds
  // something that is not a transaction).
  pg::Runner getRunnerConn(model::DBContext& ctx) const;

  // Runs fn with the context's runner; a no-rows error of a single-row read comes back as
  // ErrEntryNotFound(), any other error as it is.
  template <class F>
  Error doWithConn(model::DBContext& ctx, F&& fn) const {
    pg::Runner r = getRunnerConn(ctx);
    Error err = fn(static_cast<const pg::Runner&>(r));
    if (IsPGNoRowsErr(err)) return ErrEntryNotFound();
    return err;
  }

  // dao::PageQuery on the given runner.
  template <class T>
  Error pageQuery(const pg::Runner& r, std::string_view query, std::string_view tail, const util::ListPageParams& page,
                  int64_t& total, std::vector<T>& dest, pg::Args args) const {
    return dao::PageQuery(r, query, tail, page, total, dest, std::move(args));
  }

 protected:
  Error doInTransactionMode(model::DBContext& ctx, std::string_view level, const TxFunc& fn);

 private:
  std::shared_ptr<pg::Pool> dbc_;
  pg::SecretBox secrets_;
};

// Thin typed wrappers that serve service interfaces whose method names differ. They hold no
// state of their own; the start-up wiring builds each around the one Store.
class UserPQStore : public Store {
 public:
  explicit UserPQStore(const Store& s) : Store(s) {}
};
class LdapPQStore : public Store {
 public:
  explicit LdapPQStore(const Store& s) : Store(s) {}
};
class RolePQStore : public Store {
 public:
  explicit RolePQStore(const Store& s) : Store(s) {}
};
class UserServicePQStore {
 public:
  UserServicePQStore(UserPQStore user, LdapPQStore ldap) : user_(std::move(user)), ldap_(std::move(ldap)) {}
  UserPQStore& User() { return user_; }
  LdapPQStore& Ldap() { return ldap_; }

 private:
  UserPQStore user_;
  LdapPQStore ldap_;
};
class CronManagerPQStore {
 public:
  explicit CronManagerPQStore(std::shared_ptr<Store> pq) : pq_(std::move(pq)) {}

 protected:
  std::shared_ptr<Store> pq_;
};
class BackupsPQStore {
 public:
  explicit BackupsPQStore(std::shared_ptr<Store> pq) : pq_(std::move(pq)) {}

 protected:
  std::shared_ptr<Store> pq_;
};

}  // namespace zc::store
