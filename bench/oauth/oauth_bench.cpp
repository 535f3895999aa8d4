// The token endpoint's refresh grant through the started back end (local-zarnexcloud as main runs
// it: request logger, router, the endpoint, the renewal blocker in Redis, the user and the client
// read together, the session's rotation in one transaction, the token pair signed), one request
// in flight on a keep-alive connection, beside the store statements of one renewal run bare on a
// pool of the same library, one by one: the client's row, the user's row, and the session's
// rotation in a transaction (BEGIN with the UPDATE, COMMIT). The session check that the back end
// answers from its memo is not sent by either; the bare statements run also with the two reads
// sent together, as the program sends them. Each alone, and all in turn (in blocks, so that they
// meet the same load). Against one PostgreSQL and Redis in one run:
//
//   ZC_BENCH_PG_URL=postgres://postgres@127.0.0.1:32432/postgres?sslmode=disable \
//   ZC_BENCH_REDIS_ADDR=127.0.0.1:32379 nice build/bench/oauth_bench
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <chrono>
#include <ctime>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>
#include <algorithm>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "cloud/main/startup.h"
#include "common/jwt/jwt.h"
#include "common/pg/pool.h"
#include "common/pg/runner.h"
#include "common/pg/tx.h"
#include "support/keepalive_client.h"
#include "support/pg_server.h"
#include "common/strings.h"

namespace bench {
namespace {

using namespace std::chrono_literals;
constexpr const char* kAdminPassword = "Bench!oauth-Flow-2026";
constexpr const char* kRedirect = "http://127.0.0.1:9/cb";

std::string Env(const char* a, const char* b) {
  for (const char* name : {a, b}) {
    if (const char* v = std::getenv(name); v != nullptr && *v != '\0') return v;
  }
  throw std::runtime_error(std::string("set ") + a);
}

int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
  socklen_t len = sizeof(sa);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  ::close(fd);
  return ntohs(sa.sin_port);
}

// One request on a fresh connection; the whole answer.
std::string Send(int port, const std::string& method, const std::string& target, const std::string& headers,
                 const std::string& body) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
    ::close(fd);
    return {};
  }
  std::string raw = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" + headers +
                    "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  ::send(fd, raw.data(), raw.size(), MSG_NOSIGNAL);
  std::string out;
  char buf[8192];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) out.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return out;
}

std::string Between(const std::string& s, const std::string& from, const std::string& to) {
  size_t a = s.find(from);
  if (a == std::string::npos) throw std::runtime_error("no " + from + " in " + s.substr(0, 400));
  a += from.size();
  return s.substr(a, s.find(to, a) - a);
}

std::string Form(const std::string& s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

std::string SHA256Hex(const std::string& s) {
  unsigned char md[32];
  unsigned int n = 0;
  EVP_Digest(s.data(), s.size(), md, &n, EVP_sha256(), nullptr);
  std::string out;
  for (unsigned i = 0; i < n; ++i) out += fmt::format("{:02x}", md[i]);
  return out;
}

// The back end with the OAuth server on, a public client and one user's token pair.
class World {
 public:
  World() : db_("zc_bench_oauth_" + std::to_string(::getpid())) {
    ::setenv("ZARNEXCLOUD_ADMIN1_PASSWORD", kAdminPassword, 1);
    dir_ = std::filesystem::temp_directory_path() / ("zc-oauth-bench-" + std::to_string(::getpid()));
    for (auto rel : {"nginx/nginx", "uploader"}) {
      auto p = dir_ / rel;
      std::filesystem::create_directories(p.parent_path());
      std::ofstream(p) << "#!/bin/sh\nexec sleep 3600\n";
      std::filesystem::permissions(p, std::filesystem::perms::owner_all);
    }
    zc::cloud::config::Config cfg;
    cfg.App().AppName = "zezer-avivo";
    cfg.App().HostName = "oauth-bench";
    cfg.Logs().LogLevel = "error";
    cfg.Logs().LogDir = (dir_ / "logs").string();
    cfg.Db().URL = db_.URL();
    cfg.Db().MaxOpenConns = 16;
    cfg.Db().MaxIdleConns = 16;
    cfg.App().SensitiveDataSecretKeyHex = std::string(64, 'a');
    cfg.Notifications().UnsubscribeTokenSecretHex = std::string(64, 'b');
    cfg.App().PlatformCalculatorAddr = "calc-oauth-bench";
    cfg.RateLimit().RedisAddr = Env("ZC_BENCH_REDIS_ADDR", "ZC_TEST_REDIS_ADDR");
    // The installed default (5 connections) unless ZC_BENCH_REDIS_POOL names another size.
    if (const char* pool = std::getenv("ZC_BENCH_REDIS_POOL")) cfg.RateLimit().RedisPoolSize = std::atoi(pool);
    auto& a = cfg.Auth();
    a.LoginPassword = true;
    a.AccessTokenSecret = "bench-access-secret-0123456789abcdef-0";
    a.RefreshTokenSecret = "bench-refresh-secret-0123456789abcdef-0";
    a.DomainTokenSecret = "bench-domain-secret-0123456789abcdef-0";
    a.DeviceTokenSecret = "bench-device-secret-0123456789abcdef-0";
    a.ShareTokenSecret = "bench-share-secret-0123456789abcdef-0";
    a.AccessTokenTTL.Value = std::chrono::hours(24);
    a.RefreshTokenTTL.Value = std::chrono::hours(24 * 30);
    a.SessionsCloseTokenTTL.Value = std::chrono::hours(1);
    // The renewal blocker as installed: on, 5,000 failures per window, then 5 minutes.
    a.BlockTooManyTokenRefreshAttempts = true;
    a.TooManyTokenRefreshAttemptsLimit = 5000;
    a.BlockTooManyTokenRefreshAttemptsTimeoutMinutes = 5;
    auto& o = cfg.OAuth();
    o.Enabled = true;
    o.DCREnabled = true;
    o.DCRRateLimit = 1000000;
    o.LoginRequestRateLimit = 0;  // the page benchmark parks many from one address
    o.AuthCodeTTL = std::chrono::seconds(60);
    o.LoginRequestTTL = std::chrono::minutes(1);  // the page benchmark parks many
    port_ = FreePort();
    o.BaseURL = "http://127.0.0.1:" + std::to_string(port_);
    zc::cloud::main::ServerOptions opts;
    opts.backend_addr = "127.0.0.1:" + std::to_string(port_);
    auto d = dir_;
    opts.zrp_config = nullptr;         // the back end alone, without the tunnel server
    opts.configsync_config = nullptr;  // and without the configuration sync service
    opts.child_paths = [d]() -> zc::Result<zc::cloud::main::ChildPaths> {
      return zc::cloud::main::ChildPaths{(d / "uploader").string(), (d / "nginx").string(), (d / "nginx" / "nginx").string()};
    };
    auto [ctx, cancel] = zc::WithCancel(zc::Context());
    cancel_ = cancel;
    run_ = std::async(std::launch::async, [cfg, opts, ctx = ctx] { return zc::cloud::main::RunServer(ctx, cfg, opts, [] {}); });
    for (int i = 0; i < 6000; ++i) {
      if (Send(port_, "GET", "/api/v3/zc-backend/settings", "", "").find("calc-oauth-bench") != std::string::npos) break;
      if (run_.wait_for(0s) == std::future_status::ready) throw std::runtime_error("the back end stopped");
      std::this_thread::sleep_for(10ms);
    }
    // A public client, the sign-in page, the code and its exchange.
    auto reg = Send(port_, "POST", "/oauth/register", "Content-Type: application/json\r\n",
                    std::string(R"({"redirect_uris":[")") + kRedirect + R"("],"token_endpoint_auth_method":"none"})");
    clientID_ = Between(reg, "\"client_id\":\"", "\"");
    const std::string verifier = "bench-verifier-0123456789-0123456789-0123456789";
    std::string digest(32, '\0');
    unsigned int n = 0;
    EVP_Digest(verifier.data(), verifier.size(), reinterpret_cast<unsigned char*>(digest.data()), &n, EVP_sha256(), nullptr);
    const std::string challenge = zc::jwt::Base64URLEncode(digest);
    authorize_ = "/oauth/authorize?response_type=code&client_id=" + clientID_ + "&redirect_uri=" + Form(kRedirect) +
                 "&state=s&code_challenge=" + challenge + "&code_challenge_method=S256";
    auto page = Send(port_, "GET", authorize_, "", "");
    const std::string session = Between(page, "oauth_session=", ";");
    const std::string csrf = Between(page, "name=\"csrf_token\" value=\"", "\"");
    auto login = Send(port_, "POST", "/oauth/authorize/login",
                      "Content-Type: application/x-www-form-urlencoded\r\nCookie: oauth_session=" + session + "\r\n",
                      "csrf_token=" + Form(csrf) + "&email=Admin1&password=" + Form(kAdminPassword));
    const std::string code = Between(login, "code=", "&");
    auto tokens = Send(port_, "POST", "/oauth/token", "Content-Type: application/x-www-form-urlencoded\r\n",
                       "grant_type=authorization_code&code=" + code + "&redirect_uri=" + Form(kRedirect) +
                           "&client_id=" + clientID_ + "&code_verifier=" + verifier);
    refresh_ = Between(tokens, "\"refresh_token\":\"", "\"");
  }
  ~World() {
    cancel_();
    if (run_.valid()) run_.wait_for(20s);
    std::filesystem::remove_all(dir_);
  }
  int port() const { return port_; }
  const std::string& authorizeTarget() const { return authorize_; }
  std::string& refresh() { return refresh_; }
  const std::string& clientID() const { return clientID_; }
  const RunDatabase& db() const { return db_; }

 private:
  RunDatabase db_;
  std::filesystem::path dir_;
  int port_ = 0;
  std::function<void()> cancel_;
  std::future<zc::Error> run_;
  std::string clientID_, refresh_, authorize_;
};

// The CPU time of the whole process (the back end's threads and the client's) so far, in µs.
double ProcessCPUMicros() {
  timespec ts{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return ts.tv_sec * 1e6 + ts.tv_nsec / 1e3;
}

World& TheWorld() {
  static World w;
  return w;
}

// One refresh grant on the client's connection; the token for the next one is kept.
bool RefreshOnce(World& w, zc::bench::KeepAliveClient& client) {
  const std::string body = "grant_type=refresh_token&refresh_token=" + w.refresh();
  const std::string req = "POST /oauth/token HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                          "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                          std::to_string(body.size()) + "\r\n\r\n" + body;
  if (!client.RoundTrip(req) || client.Last().find("\"refresh_token\":\"") == std::string::npos) return false;
  w.refresh() = Between(client.Last(), "\"refresh_token\":\"", "\"");
  return true;
}

// The store statements of one refresh grant run bare on a pool of the same library: the client's
// row, the user's row, then the session's rotation in a transaction (BEGIN with the UPDATE,
// COMMIT), on a session of its own.
class BareRenewal {
 public:
  explicit BareRenewal(World& w) : w_(w) {
    auto pool = zc::pg::Pool::New(w.db().URL());
    if (!pool) throw std::runtime_error(pool.error().Message());
    pool_ = std::move(*pool);
    zc::pg::Runner r(*pool_, zc::Context());
    Must(r.ExecScript("INSERT INTO user_session (client_id, client_type, refresh_token, user_id, expires_at, ip) "
                      "VALUES ('bench-bare', 'web', '" + SHA256Hex("0") + "', 1, now() + interval '1 day', '127.0.0.1') "
                      "ON CONFLICT (client_id, user_id) DO UPDATE SET refresh_token = EXCLUDED.refresh_token, "
                      "expires_at = EXCLUDED.expires_at"),
         "session");
  }

  // together: the two reads sent as one pipeline (one round trip), as the program sends them.
  bool Once(bool together = false) {
    // Prepared on their connections, as the store's statements are.
    static const zc::pg::Statement client("SELECT * FROM oauth_clients WHERE client_id = $1");
    static const zc::pg::Statement userRow("SELECT * FROM users WHERE id = $1 AND history_time IS NULL");
    static const zc::pg::Statement rotate(
        "UPDATE user_session SET refresh_token = $1, expires_at = now() + interval '1 day' "
        "WHERE client_id = 'bench-bare' AND user_id = $2 AND refresh_token = $3 AND expires_at > now()");
    constexpr int64_t user = 1;
    zc::pg::Runner r(*pool_, zc::Context());
    bool ok = false;
    if (together) {
      zc::pg::Pipeline p(r);
      p.Add(userRow, user);
      p.Add(client, w_.clientID());
      auto sets = p.Run();
      ok = sets && (*sets)[0].Rows() == 1 && (*sets)[1].Rows() == 1;
    } else {
      ok = r.Exec(client, w_.clientID()).has_value() && r.Exec(userRow, user).has_value();
    }
    auto tx = zc::pg::Tx::Begin(pool_, zc::Context());
    ok = ok && tx.has_value();
    if (ok) {
      zc::pg::Runner in(**tx, zc::Context());
      auto rows = in.Exec(rotate, SHA256Hex(std::to_string(n_ + 1)), user, SHA256Hex(std::to_string(n_)));
      ok = rows && *rows == 1 && !(*tx)->Commit(zc::Context());
    }
    if (ok) ++n_;
    return ok;
  }

 private:
  World& w_;
  std::shared_ptr<zc::pg::Pool> pool_;
  int64_t n_ = 0;
};

BareRenewal& TheBareRenewal() {
  static BareRenewal b(TheWorld());
  return b;
}

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(static_cast<double>(v.size()) * p))];
}

// One operation per iteration, each timed: the rate, p50 and p99, and the process's CPU per
// operation. once answers what failed, or nothing.
template <class Op>
void TimedOneByOne(benchmark::State& state, Op once) {
  std::vector<double> micros;
  const double cpu0 = ProcessCPUMicros();
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    if (const std::string failed = once(); !failed.empty()) {
      state.SkipWithError(failed.c_str());
      break;
    }
    micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["process_cpu_us"] = (ProcessCPUMicros() - cpu0) / std::max<double>(1, state.iterations());
  state.counters["p50_us"] = Percentile(micros, 0.5);
  state.counters["p99_us"] = Percentile(micros, 0.99);
}

void BM_RefreshGrantThroughTheProgram(benchmark::State& state) {
  World& w = TheWorld();
  zc::bench::KeepAliveClient client(static_cast<uint16_t>(w.port()));
  TimedOneByOne(state, [&] { return RefreshOnce(w, client) ? std::string() : client.Last().substr(0, 300); });
}
BENCHMARK(BM_RefreshGrantThroughTheProgram)->UseRealTime()->MinTime(5);

void BM_RenewalStatementsBare(benchmark::State& state) {
  BareRenewal& bare = TheBareRenewal();
  TimedOneByOne(state, [&] { return bare.Once() ? std::string() : std::string("a statement failed"); });
}
BENCHMARK(BM_RenewalStatementsBare)->UseRealTime()->MinTime(5);

// The two above taken in turn, so that both meet the same load of a shared machine in the same
// seconds: per iteration a block of grants, then a block of bare renewals one by one (four round
// trips), then a block with the two reads together as the program sends them (three). Blocks,
// not one of each in turn: a process that waited idle through the other's turn starts its next
// request on threads that went to sleep, which measured the wake-ups instead of the work (both
// sides' p50 grew by half or more so). The time of each, and the ratios of the bare statements'
// time over the program's.
void BM_RefreshGrantBesideTheBareStatements(benchmark::State& state) {
  constexpr int kBlock = 64;
  World& w = TheWorld();
  BareRenewal& bare = TheBareRenewal();
  zc::bench::KeepAliveClient client(static_cast<uint16_t>(w.port()));
  std::vector<double> program, statements, together;
  using Clock = std::chrono::steady_clock;
  auto took = [](Clock::time_point t0) { return std::chrono::duration<double, std::micro>(Clock::now() - t0).count(); };
  for (auto _ : state) {
    bool ok = true;
    for (int i = 0; ok && i < kBlock; ++i) {
      const auto t0 = Clock::now();
      ok = RefreshOnce(w, client);
      program.push_back(took(t0));
    }
    if (!ok) {
      state.SkipWithError(client.Last().substr(0, 300).c_str());
      break;
    }
    for (int i = 0; ok && i < kBlock; ++i) {
      const auto t0 = Clock::now();
      ok = bare.Once();
      statements.push_back(took(t0));
    }
    for (int i = 0; ok && i < kBlock; ++i) {
      const auto t0 = Clock::now();
      ok = bare.Once(true);
      together.push_back(took(t0));
    }
    if (!ok) {
      state.SkipWithError("a statement failed");
      break;
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(program.size()));
  auto mean = [](const std::vector<double>& v) {
    double sum = 0;
    for (double x : v) sum += x;
    return v.empty() ? 0 : sum / static_cast<double>(v.size());
  };
  const double program50 = Percentile(program, 0.5), programMean = mean(program);
  state.counters["program_p50_us"] = program50;
  state.counters["program_p99_us"] = Percentile(program, 0.99);
  state.counters["bare_p50_us"] = Percentile(statements, 0.5);
  state.counters["bare_together_p50_us"] = Percentile(together, 0.5);
  state.counters["ratio_p50"] = program50 > 0 ? Percentile(statements, 0.5) / program50 : 0;
  state.counters["ratio_mean"] = programMean > 0 ? mean(statements) / programMean : 0;
  state.counters["ratio_together_p50"] = program50 > 0 ? Percentile(together, 0.5) / program50 : 0;
  state.counters["ratio_together_mean"] = programMean > 0 ? mean(together) / programMean : 0;
}
BENCHMARK(BM_RefreshGrantBesideTheBareStatements)->UseRealTime()->MinTime(10);

// The sign-in page (GET /oauth/authorize: the client's row, the request parked in Redis, the
// page with its cookie and CSRF token) under 1,000 concurrent keep-alive connections of wrk for
// 10 s: requests per second and the 99th percentile of wrk's latency distribution.
double Millis(const std::string& v) {
  double x = std::stod(v);
  if (v.ends_with("us")) return x / 1000;
  if (v.ends_with("ms")) return x;
  if (v.ends_with("s")) return x * 1000;
  return x;
}

void BM_SignInPageUnder1000Connections(benchmark::State& state) {
  World& w = TheWorld();
  const std::string url = "http://127.0.0.1:" + std::to_string(w.port()) + w.authorizeTarget();
  for (auto _ : state) {
    const std::string out = Run("wrk -t4 -c1000 -d10s --timeout 10s --latency '" + url + "' 2>&1");
    const std::string p99 = Between(out, " 99% ", "\n");
    const std::string rps = Between(out, "Requests/sec:", "\n");
    state.counters["p99_ms"] = Millis(std::string(zc::TrimSpace(p99)));
    state.counters["requests_per_second"] = std::stod(std::string(zc::TrimSpace(rps)));
    if (out.find("Non-2xx") != std::string::npos || out.find("Socket errors") != std::string::npos) {
      std::fprintf(stderr, "%s\n", out.c_str());
    }
  }
}
BENCHMARK(BM_SignInPageUnder1000Connections)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace bench

BENCHMARK_MAIN();
