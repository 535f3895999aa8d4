// A server for load generators beside pgbench: a request that checks its token and reads one row,
// the shape of most operations of the back end, run as a fiber on its connection's loop.
//
//   http_bench_pg_server PORT POSTGRES_URL [MAX_IDLE] [MAX_OPEN]
//
// GET /quota with "Authorization: Bearer <token>" (an HS256 token signed with the secret
// "bench-secret", printed at start on stdout) checks the token's header and signature, reads the
// row of table bench_quota whose id the query's "id" names (1 to 1000; the table is made at start)
// and answers 204; a bad token is 401, a missing row 404. The pool opens at most MAX_OPEN
// connections (16 by default, as the back end's) and keeps MAX_IDLE (4 by default) at rest.
//
// GET /user-quota?id=N does the database work of the back end's GET /api/v3/zc-backend/quota, on a
// database the back end has migrated: after the same token check it reads user N's row (every
// column, as the back end loads the user on each request; 401 when there is none) and then the
// user's storage_quota row, two statements on two leases of the pool, and answers 200 with the
// quota's columns as a JSON object (404 when the user has no quota row yet).
// bench/http/compare_pgbench.sh runs it beside pgbench, scripts/bench compare beside the same
// request in Go (bench/http/pgquota).
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>

#include "common/http/router.h"
#include "common/http/server.h"
#include "common/jwt/jwt.h"
#include "common/pg/pool.h"
#include "common/pg/runner.h"
#include "common/strconv/strconv.h"

namespace {
struct NullSink : zc::log::Sink {
  void Write(std::string_view) override {}
};

constexpr std::string_view kSecret = "bench-secret";
const zc::pg::Statement kReadQuota("SELECT used_bytes FROM bench_quota WHERE id = $1");
const zc::pg::Statement kReadUser("SELECT * FROM users WHERE id = $1 AND history_time IS NULL");
const zc::pg::Statement kReadUserQuota("SELECT * FROM storage_quota WHERE user_id = $1 LIMIT 1");

// The caller's token checked (its header and HS256 signature) and the query's id: the id, or the
// status to answer as a negative number (401 for the token, 400 for the id).
int64_t CheckedID(zc::http::Request& r) {
  std::string_view auth = r.header.Get("Authorization");
  if (!auth.starts_with("Bearer ") || !zc::jwt::VerifyHS256(auth.substr(7), kSecret)) return -401;
  auto id = zc::strconv::ParseInt(r.Query().Get("id"));
  if (!id || *id <= 0) return -400;
  return *id;
}

// The first row of a result as one JSON object of its columns, every value a string or null.
std::string RowAsJSON(const zc::pg::ResultSet& rs) {
  std::string out = "{";
  for (int c = 0; c < rs.Cols(); ++c) {
    if (c > 0) out += ',';
    out += '"';
    out += rs.ColumnName(c);
    out += "\":";
    const zc::pg::Cell cell = rs.At(0, c);
    if (cell.null) {
      out += "null";
    } else {
      out += '"';
      out += cell.text();  // numbers and times: nothing to escape
      out += '"';
    }
  }
  out += '}';
  return out;
}
}  // namespace

int main(int argc, char** argv) {
  using namespace zc::http;
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s PORT POSTGRES_URL [MAX_IDLE] [MAX_OPEN]\n", argv[0]);
    return 2;
  }
  zc::pg::PoolOptions po;
  po.max_open = argc > 4 ? std::atoi(argv[4]) : 16;
  po.max_idle = argc > 3 ? std::atoi(argv[3]) : 4;
  auto pool = zc::pg::Pool::New(argv[2], po);
  if (!pool) {
    std::fprintf(stderr, "%s\n", pool.error().Message().c_str());
    return 1;
  }
  zc::pg::Runner setup(**pool, zc::Context());
  if (auto err = setup.ExecScript(
          "CREATE TABLE IF NOT EXISTS bench_quota (id bigint PRIMARY KEY, used_bytes bigint NOT NULL);"
          "INSERT INTO bench_quota SELECT i, i * 1024 FROM generate_series(1, 1000) i ON CONFLICT DO NOTHING;");
      err) {
    std::fprintf(stderr, "%s\n", err.Message().c_str());
    return 1;
  }
  const int64_t exp = static_cast<int64_t>(std::time(nullptr)) + 24 * 3600;
  std::printf("%s\n", zc::jwt::SignHS256(R"({"sub":"bench","exp":)" + std::to_string(exp) + "}", kSecret).c_str());
  std::fflush(stdout);

  Router router;
  auto api = router.BlockingGroup("");
  std::shared_ptr<zc::pg::Pool> p = *pool;
  api.GET("/quota", [p](ResponseWriter& w, Request& r) {
    const int64_t id = CheckedID(r);
    if (id <= 0) return w.WriteHeader(static_cast<int>(-id));
    auto used = zc::pg::Runner(*p, r.Context()).Get<int64_t>(kReadQuota, id);
    if (!used) return w.WriteHeader(used.error() == zc::pg::ErrNoRows() ? 404 : 500);
    w.WriteHeader(204);
  });
  api.GET("/user-quota", [p](ResponseWriter& w, Request& r) {
    const int64_t id = CheckedID(r);
    if (id <= 0) return w.WriteHeader(static_cast<int>(-id));
    auto user = zc::pg::Runner(*p, r.Context()).QueryArgs(kReadUser, id);
    if (!user) return w.WriteHeader(500);
    if (user->Rows() == 0) return w.WriteHeader(401);
    auto quota = zc::pg::Runner(*p, r.Context()).QueryArgs(kReadUserQuota, id);
    if (!quota) return w.WriteHeader(500);
    if (quota->Rows() == 0) return w.WriteHeader(404);
    const std::string body = RowAsJSON(*quota);
    w.Header().Set("Content-Type", "application/json");
    w.WriteHeader(200);
    (void)w.Write(body);
  });
  ServerOptions opt;
  opt.addr = std::string("127.0.0.1:") + argv[1];
  opt.error_log = zc::log::Logger(std::make_shared<NullSink>(), zc::log::Level::Error);
  Server server(router, opt);
  auto err = server.ListenAndServe();
  std::fprintf(stderr, "%s\n", err.Message().c_str());
  return 1;
}
