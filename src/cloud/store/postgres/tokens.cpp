// Confirmation tokens and OAuth clients.
#include "cloud/errors/entity.h"
#include "cloud/store/postgres/oauth_store.h"
#include "cloud/store/postgres/pgcustomtypes/arrays.h"
#include "cloud/store/postgres/shared_statements.h"
#include "cloud/store/postgres/store.h"
#include "common/pg/insert.h"

namespace zc::store {

namespace {

// $1 is the digest, not the mailed text. The type must match as well, so a token of one kind is
// not found when asked for as another.
const pg::Statement kFindTokenByToken("SELECT * FROM token_confirm WHERE token = $1 AND token_type = $2");
const pg::Statement kFindTokenByEmail("SELECT * FROM token_confirm WHERE email = lower($1)");
const pg::Statement kMarkTokenAsUsed("UPDATE token_confirm SET token_status = $1, use_time = $2 WHERE id = $3");
// A taken token keeps no password: the account it was for holds it now.
const pg::Statement kTakeToken(
    "UPDATE token_confirm SET token_status = $1, use_time = $2, password = '' "
    "WHERE id = $3 AND use_time IS NULL AND token_status <> $1");
// Taking one token of a kind ends the other unused tokens of that kind for the same address: an
// older link mailed before must not open the account again.
const pg::Statement kEndOtherTokens(
    "UPDATE token_confirm SET token_status = $1, use_time = $2, password = '' "
    "WHERE lower(email) = lower($3) AND token_type = $4 AND id <> $5 AND use_time IS NULL");
const pg::Statement kDeleteToken("DELETE FROM token_confirm WHERE id = $1");
// Tokens an earlier version kept as they were mailed (anything but a digest), and their digest in
// their place (only while the row still holds the readable token).
const pg::Statement kListReadableTokens("SELECT id, token FROM token_confirm WHERE token !~ '^[0-9a-f]{64}$'");
const pg::Statement kDigestReadableToken("UPDATE token_confirm SET token = $2 WHERE id = $1 AND token = $3");
// ttl is in nanoseconds.
const pg::Statement kDeleteExpiredTokens(
    "DELETE FROM token_confirm WHERE token_type = $1 "
    "AND create_time + (ttl / 1000) * interval '1 microsecond' < $2");
// The id comes from the database and is written back into the inserted record. use_time is not
// among the columns, so a new row gets the column's default; TakeToken takes only rows where it is
// NULL.
const pg::Insert<model::TokenConfirm> kCreateToken("token_confirm",
                                                   {"create_time", "ttl", "email", "password", "phone_number", "token",
                                                    "token_type", "token_status", "locale", "name", "surname",
                                                    "time_zone"},
                                                   {"id"});

// A client as the table holds it: the two lists as text arrays.
struct oAuthClientRow {
  std::string ID;
  std::string ClientID;
  std::string ClientSecretHash;
  std::string Name;
  // The list inside is optional; FromRow turns an absent one into an empty vector.
  pgcustomtypes::StringArray RedirectURIs;
  std::string TokenEndpointAuthMethod;
  pgcustomtypes::StringArray GrantTypes;
  bool IsDynamic = false;
  model::Time CreatedAt{};
  model::Time UpdatedAt{};
};

// A client without a secret is stored as NULL and read as "", the reverse of the NULLIF in
// kCreateOAuthClient. The column names must match those in the Columns mapping of oAuthClientRow.
const pg::Statement kGetOAuthClientByClientID(
    "SELECT id, client_id, COALESCE(client_secret_hash, '') AS client_secret_hash, client_name, redirect_uris, "
    "token_endpoint_auth_method, grant_types, is_dynamic, created_at, updated_at "
    "FROM oauth_clients WHERE client_id = $1");
const pg::Statement kCreateOAuthClient(
    "INSERT INTO oauth_clients (id, client_id, client_secret_hash, client_name, redirect_uris, "
    "token_endpoint_auth_method, grant_types, is_dynamic, created_at, updated_at) "
    "VALUES ($1, $2, NULLIF($3, ''), $4, $5, $6, $7, $8, $9, $10)");

}  // namespace

}  // namespace zc::store

// A specialization has to stand in a namespace that encloses zc::pg, so zc::store is closed around
// it. It also has to come before the first getOne or ScanFirst on oAuthClientRow, which would
// otherwise instantiate the primary template.
template <>
struct zc::pg::Columns<zc::store::oAuthClientRow> {
  using T = zc::store::oAuthClientRow;
  static constexpr auto fields = zc::Fields(
      Col("id", &T::ID), Col("client_id", &T::ClientID), Col("client_secret_hash", &T::ClientSecretHash),
      Col("client_name", &T::Name), Col("redirect_uris", &T::RedirectURIs),
      Col("token_endpoint_auth_method", &T::TokenEndpointAuthMethod), Col("grant_types", &T::GrantTypes),
      Col("is_dynamic", &T::IsDynamic), Col("created_at", &T::CreatedAt), Col("updated_at", &T::UpdatedAt));
};

namespace zc::store {

// The table keeps each token as its keyed digest: the mailed token is looked up by its digest, and
// the record found carries the token it was asked for.
Result<model::TokenConfirm> Store::FindTokenByToken(model::DBContext& ctx, const std::string& token,
                                                    const std::string& tokenType) {
  auto found = getOne<model::TokenConfirm>(ctx, kFindTokenByToken, Secrets().TokenDigest(token), tokenType);
  // The row holds the digest, so the readable token is put back for the caller. A failed lookup is
  // returned as it came.
  if (found) found->Token = token;
  return found;
}

Result<std::vector<model::TokenConfirm>> Store::FindTokenByEmail(model::DBContext& ctx, const std::string& email) {
  return selectAll<model::TokenConfirm>(ctx, kFindTokenByEmail, email);
}

// Updates by id whatever state the row is in, so a repeated call moves use_time; TakeToken is the
// one that tells a first use from a later one. The caller's record is changed before the statement
// runs and reads as used even if an error is returned.
Error Store::MarkTokenAsUsed(model::DBContext& ctx, model::TokenConfirm& token) {
  token.TokenStatus = std::string(model::TokenStatusUsed);
  token.Used = ProcessNow();
  return exec(ctx, kMarkTokenAsUsed, token.TokenStatus, token.Used, token.ID);
}

// The condition on use_time and status inside the update decides who gets the token: of two
// callers with the same link, one changes 1 row and gets true, the other changes 0 and gets false.
// No transaction is opened here, so the two updates commit together only when ctx carries one,
// like the ctx DoInTx hands out.
Result<bool> Store::TakeToken(model::DBContext& ctx, model::TokenConfirm& token) {
  model::Time now = ProcessNow();
  auto n = execCount(ctx, kTakeToken, std::string(model::TokenStatusUsed), now, token.ID);
  if (!n) return Fail(n.error());
  // The row is gone or already used. This is an answer, not an error, and the address's other
  // tokens are left alone.
  if (*n == 0) return false;
  if (auto ended = execCount(ctx, kEndOtherTokens, std::string(model::TokenStatusUsed), now, token.Email,
                             token.TokenType, token.ID);
      !ended) {
    return Fail(ended.error());
  }
  // Set only after both updates succeeded, so on false or an error the caller's record is
  // unchanged.
  token.TokenStatus = std::string(model::TokenStatusUsed);
  token.Used = now;
  return true;
}

// Runs as one transaction and can be repeated: a replaced token has the form of a digest and is no
// longer listed. The result is the number of rows rewritten, 0 when nothing was left to do.
Result<int64_t> Store::DigestReadableTokens(model::DBContext& ctx) {
  int64_t done = 0;
  Error err = DoInTx(ctx, [&](model::DBContext& tx) -> Error {
    auto rows = selectAll<std::tuple<int64_t, std::string>>(tx, kListReadableTokens);
    if (!rows) return rows.error();
    for (const auto& [id, token] : *rows) {
      auto n = execCount(tx, kDigestReadableToken, id, Secrets().TokenDigest(token), token);
      if (!n) return n.error();
      // Adds 0 for a row that was deleted or rewritten since the list was read, as the update also
      // compares the old text.
      done += *n;
    }
    return {};
  });
  if (err) return Fail(err);
  return done;
}

Error Store::DeleteToken(model::DBContext& ctx, int64_t id) { return exec(ctx, kDeleteToken, id); }

// The caller's now is the limit, not the database's clock. A ttl of 3600000000000 ns is 3600000000
// microseconds, one hour: a token created at 10:00 is still kept at 11:00 exactly and goes at any
// later moment. Used tokens of the type are deleted by the same rule.
Result<int64_t> Store::DeleteExpiredTokens(model::DBContext& ctx, const std::string& tokenType, model::Time now) {
  return execCount(ctx, kDeleteExpiredTokens, tokenType, now);
}

Error Store::CreateToken(model::DBContext& ctx, model::TokenConfirm& token) {
  // Works on a copy so that the caller keeps the readable token, which the table never receives;
  // only the new id is carried back.
  model::TokenConfirm stored = token;
  stored.Token = Secrets().TokenDigest(token.Token);
  if (auto err = doWithConn(ctx, [&](const pg::Runner& r) { return kCreateToken.One(r, stored); }); err) return err;
  token.ID = stored.ID;
  return Error();
}

namespace {

// Moves the strings out of the row, which must not be read afterwards. A NULL array in the table
// becomes an empty list.
model::auth::OAuthClient FromRow(oAuthClientRow&& row) {
  model::auth::OAuthClient c;
  c.ID = std::move(row.ID);
  c.ClientID = std::move(row.ClientID);
  c.ClientSecretHash = std::move(row.ClientSecretHash);
  c.Name = std::move(row.Name);
  c.RedirectURIs = row.RedirectURIs.list.value_or(std::vector<std::string>{});
  c.TokenEndpointAuthMethod = std::move(row.TokenEndpointAuthMethod);
  c.GrantTypes = row.GrantTypes.list.value_or(std::vector<std::string>{});
  c.IsDynamic = row.IsDynamic;
  c.CreatedAt = row.CreatedAt;
  c.UpdatedAt = row.UpdatedAt;
  return c;
}

}  // namespace

Result<model::auth::OAuthClient> Store::GetOAuthClientByClientID(model::DBContext& ctx, const std::string& clientID) {
  auto got = getOne<oAuthClientRow>(ctx, kGetOAuthClientByClientID, clientID);
  // Tested before the general case below, which would wrap the error in text; callers get the
  // model's own not-found error instead.
  if (!got && got.error() == ErrEntryNotFound()) return Fail(model::ErrEntityNotFound());
  if (!got) return Fail(Errorf("get oauth client by client_id: {}", got.error()));
  return FromRow(std::move(*got));
}

// Reads both records in one pipeline on a single connection. A user that can't be scanned fails
// the call, whereas an absent client does not: out.Client then stays as it was default-made.
Result<UserAndOAuthClient> OAuthPQStore::GetUserAndOAuthClient(model::DBContext& ctx, int64_t userID,
                                                               const std::string& clientID,
                                                               const pg::Meanwhile& meanwhile) {
  UserAndOAuthClient out;
  const bool registrable = model::auth::RegistrableOAuthClientID(clientID);
  Error err = doWithConn(ctx, [&](const pg::Runner& r) -> Error {
    pg::Pipeline p(r);
    const size_t user = p.Add(sql::kGetUserByID, userID);
    // An ID that fails the check is never queried. The 0 is then only a filler and not the index
    // of a client result, so registrable must be tested before sets is indexed with it, as the
    // condition below does.
    const size_t client = registrable ? p.Add(kGetOAuthClientByClientID, clientID) : 0;
    auto sets = p.Run(meanwhile);
    if (!sets) return sets.error();
    if (auto e = pg::ScanFirst((*sets)[user], out.User); e) return e;
    if (!registrable || (*sets)[client].Rows() == 0) return Error();
    oAuthClientRow row;
    if (auto e = pg::ScanFirst((*sets)[client], row); e) return Errorf("get oauth client by client_id: {}", e);
    out.Client = FromRow(std::move(row));
    return Error();
  });
  if (err) return Fail(err);
  return out;
}

// The id and both times are taken from the caller as given; the database generates none of them.
// The arguments follow $1 to $10 in order, so a new column has to be added at the same place in
// both.
Error Store::CreateOAuthClient(model::DBContext& ctx, const model::auth::OAuthClient& client) {
  const pgcustomtypes::StringArray redirects(client.RedirectURIs);
  const pgcustomtypes::StringArray grants(client.GrantTypes);
  auto err = exec(ctx, kCreateOAuthClient, client.ID, client.ClientID, client.ClientSecretHash, client.Name, redirects,
                  client.TokenEndpointAuthMethod, grants, client.IsDynamic, client.CreatedAt, client.UpdatedAt);
  return err ? Errorf("create oauth client: {}", err) : Error();
}

}  // namespace zc::store
