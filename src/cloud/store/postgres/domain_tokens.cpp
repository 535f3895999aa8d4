// Tunnel connection keys of the VMS nodes of a domain, the domain's tunnel nonce, and the add
// tokens with which users add VMS installations.
#include "cloud/store/postgres/store.h"
#include "common/pg/insert.h"

namespace zc::store {

namespace {

const pg::Statement kGetZRPConnKey(
    "SELECT zrp_conn_key FROM zrp_domain_nodes WHERE domain_id = $1 AND node_name = $2");
// Held by the connection that gives a new node of the domain its key, until its transaction ends.
const pg::Statement kLockDomainForNewNode("SELECT id FROM domain WHERE id = $1 FOR NO KEY UPDATE");
// The key counts the domain's rows in the same statement; a node or key already present inserts
// nothing and gives no row.
const pg::Statement kInsertNewZRPConnKey(R"(
INSERT INTO zrp_domain_nodes (domain_id, node_name, zrp_conn_key)
SELECT $1::bigint, $2::text,
       $1::bigint::text || '_' || (SELECT count(*) FROM zrp_domain_nodes WHERE domain_id = $1::bigint)::text
ON CONFLICT DO NOTHING
RETURNING zrp_conn_key)");
const pg::Statement kRemoveZrpNonce("DELETE FROM zrp_nonce WHERE domain_id = $1");

// The token's columns (the row's own id is not part of the record).
pg::Statement AddTokenSelect(std::string_view where) {
  return pg::Statement("SELECT user_id, create_time, token, region, domain_id FROM domain_add_token WHERE " +
                       std::string(where));
}
const pg::Statement kGetNewDomainAddToken = AddTokenSelect("user_id = $1 AND domain_id IS NULL");
const pg::Statement kGetExistDomainAddToken = AddTokenSelect("user_id = $1 AND domain_id = $2");
const pg::Statement kGetDomainAddTokenByToken = AddTokenSelect("token = $1");
const pg::Statement kTakeDomainAddToken = AddTokenSelect("token = $1 FOR UPDATE");
const pg::Insert<model::DomainAddToken> kInsertDomainAddToken("domain_add_token",
                                                              {"user_id", "create_time", "token", "region", "domain_id"});
// The same row unless the user already holds a token for that domain, or the code is taken: a
// row that a concurrent transaction is inserting is waited for.
const pg::Statement kInsertDomainAddTokenIfFree(
    "INSERT INTO domain_add_token (user_id, create_time, token, region, domain_id) VALUES ($1, $2, $3, $4, $5) "
    "ON CONFLICT DO NOTHING");
const pg::Statement kUpdateAddDomainToken("UPDATE domain_add_token SET region = $2 WHERE token = $1");
const pg::Statement kDeleteDomainAddToken("DELETE FROM domain_add_token WHERE token = $1");
const pg::Statement kDeleteAddTokensExcept("DELETE FROM domain_add_token WHERE domain_id = $2 AND user_id <> $1");

}  // namespace

Result<std::string> Store::GetZRPConnKey(model::DBContext& ctx, int64_t domainID, const std::string& nodeName) {
  return getOne<std::string>(ctx, kGetZRPConnKey, domainID, nodeName);
}

Result<std::string> Store::InsertNewZRPConnKey(model::DBContext& ctx, int64_t domainID, const std::string& nodeName) {
  // The number in a new key is the count of the domain's nodes, so the new nodes of one domain
  // are given their keys one at a time: the domain's row is locked first, and each statement
  // after it sees the nodes that the connections before this one committed. A node that another
  // connection gave its key meanwhile is found here and keeps that key.
  std::string key;
  Error err = DoInTx(ctx, [&](model::DBContext& tx) -> Error {
    if (auto locked = exec(tx, kLockDomainForNewNode, domainID)) return locked;
    auto existing = GetZRPConnKey(tx, domainID, nodeName);
    if (existing) {
      key = std::move(*existing);
      return {};
    }
    if (existing.error() != ErrEntryNotFound()) return existing.error();
    auto made = getOne<std::string>(tx, kInsertNewZRPConnKey, domainID, nodeName);
    if (!made) return made.error();
    key = std::move(*made);
    return {};
  });
  if (err) return Fail(err);
  return key;
}

Error Store::RemoveZrpNonce(model::DBContext& ctx, const model::Domain& d) { return exec(ctx, kRemoveZrpNonce, d.ID); }

Result<model::DomainAddToken> Store::GetNewDomainAddToken(model::DBContext& ctx, const model::User& user) {
  return getOne<model::DomainAddToken>(ctx, kGetNewDomainAddToken, user.ID);
}

Result<model::DomainAddToken> Store::GetExistDomainAddToken(model::DBContext& ctx, const model::User& user,
                                                            int64_t domainID) {
  return getOne<model::DomainAddToken>(ctx, kGetExistDomainAddToken, user.ID, domainID);
}

Result<model::DomainAddToken> Store::GetDomainAddTokenByToken(model::DBContext& ctx, const std::string& token) {
  return getOne<model::DomainAddToken>(ctx, kGetDomainAddTokenByToken, token);
}

Result<model::DomainAddToken> Store::TakeDomainAddToken(model::DBContext& ctx, const std::string& token) {
  return getOne<model::DomainAddToken>(ctx, kTakeDomainAddToken, token);
}

Error Store::InsertDomainAddToken(model::DBContext& ctx, const model::DomainAddToken& token) {
  auto row = token;
  return doWithConn(ctx, [&](const pg::Runner& r) { return kInsertDomainAddToken.One(r, row); });
}

Result<bool> Store::InsertDomainAddTokenIfFree(model::DBContext& ctx, const model::DomainAddToken& token) {
  int64_t made = 0;
  if (auto err = doWithConn(ctx, [&](const pg::Runner& r) {
        auto n = r.Exec(kInsertDomainAddTokenIfFree, token.UserID, token.Created, token.Token, token.Region,
                        token.DomainID);
        if (!n) return n.error();
        made = *n;
        return Error();
      })) {
    return Fail(err);
  }
  return made > 0;
}

Error Store::UpdateAddDomainToken(model::DBContext& ctx, const std::string& token, const std::string& region) {
  if (region.empty()) return {};
  return exec(ctx, kUpdateAddDomainToken, token, region);
}

Error Store::DeleteDomainAddToken(model::DBContext& ctx, const std::string& token) {
  return exec(ctx, kDeleteDomainAddToken, token);
}

Error Store::DeleteAddTokensExcept(model::DBContext& ctx, int64_t userID, int64_t domainID) {
  return exec(ctx, kDeleteAddTokensExcept, userID, domainID);
}

}  // namespace zc::store
