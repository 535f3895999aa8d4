#include "cloud/main/startup.h"

#include <signal.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "common/signals.h"
#include "common/http/server.h"
#include "common/http/test_client.h"
#include "common/process/process.h"
#include "install_fixture.h"
#include "support/system.h"

namespace zc::cloud::main {
namespace {

using namespace std::chrono_literals;

TEST(Startup, LogDirectoriesMoveUnderTheMachineWideDirectory) {
  struct Case {
    std::string dir, profile, want;
  };
  for (const auto& c : std::vector<Case>{{"logs", "/srv/data", "/srv/data/logs"},
                                         {"./logs/zc/", "/srv/data", "/srv/data/logs/zc"},
                                         {"/var/log/zc", "/srv/data", "/var/log/zc"},
                                         {"", "/srv/data", ""},
                                         {"logs/../other", "", "other"}}) {
    std::string dir = c.dir;
    ResolveLogDir(dir, c.profile);
    EXPECT_EQ(dir, c.want) << c.dir << " under " << c.profile;
  }
}

TEST(Startup, UploaderLogDirIsRewrittenOnlyWhenRelative) {
  ::setenv("ALLUSERSPROFILE", "/srv/data", 1);
  config::Config cfg;
  cfg.Logs().LogDir = "backend-logs";
  std::string other = "zrp";
  ::unsetenv("UPLOADER_LOG_DIR");
  setActualLogDirs(cfg, {&other});
  EXPECT_EQ(cfg.Logs().LogDir, "/srv/data/backend-logs");
  EXPECT_EQ(other, "/srv/data/zrp");
  EXPECT_EQ(std::getenv("UPLOADER_LOG_DIR"), nullptr);
  ::setenv("UPLOADER_LOG_DIR", "up", 1);
  setActualLogDirs(cfg, {});
  EXPECT_STREQ(std::getenv("UPLOADER_LOG_DIR"), "/srv/data/up");
  ::setenv("UPLOADER_LOG_DIR", "/abs/up", 1);
  setActualLogDirs(cfg, {});
  EXPECT_STREQ(std::getenv("UPLOADER_LOG_DIR"), "/abs/up");
  ::unsetenv("UPLOADER_LOG_DIR");
  ::unsetenv("ALLUSERSPROFILE");
}

TEST(Startup, HandlerPoolFollowsTheDatabasePool) {
  struct Case {
    int64_t max_open;
    size_t threads;
  };
  for (const auto& c : std::vector<Case>{{16, 64}, {0, 64}, {-1, 64}, {2, 16}, {50, 200}, {1000, 512}}) {
    config::DbEnv db;
    db.MaxOpenConns = c.max_open;
    EXPECT_EQ(HandlerThreads(db), c.threads) << c.max_open;
  }
}

struct LinesSink : log::Sink {
  void Write(std::string_view line) override { lines.emplace_back(line); }
  std::vector<std::string> lines;
};

config::Config TestConfig() {
  config::Config cfg;
  cfg.App().AppName = "zezer-avivo";
  cfg.Logs().LogLevel = "error";
  return cfg;
}

TEST(Startup, TheDatabaseURLIsLoggedWithoutItsPassword) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"postgres://app:s3cr3t@db.local:5432/zc?sslmode=disable", "postgres://app@db.local:5432/zc?sslmode=disable"},
      {"postgres://app@db.local/zc", "postgres://app@db.local/zc"},
      {"postgresql://db.local/zc", "postgresql://db.local/zc"},
      // A password as a query parameter, wherever it stands among them.
      {"postgres://app@db.local/zc?sslmode=disable&password=s3cr3t", "postgres://app@db.local/zc?sslmode=disable"},
      {"postgres://app@db.local/zc?password=s3cr3t&sslmode=disable", "postgres://app@db.local/zc?sslmode=disable"},
      {"postgres://app@db.local/zc?a=1&password=s3cr3t&b=2", "postgres://app@db.local/zc?a=1&b=2"},
      {"postgres://app:pw@db.local/zc?password=s3cr3t", "postgres://app@db.local/zc"},
      {"postgres://app@db.local/zc?password=a&password=b#frag", "postgres://app@db.local/zc#frag"},
      {"postgres://app@db.local/zc?passwords=kept", "postgres://app@db.local/zc?passwords=kept"},
      {"host=db.local password=s3cr3t dbname=zc", "host=db.local dbname=zc"},
      {"password='a b\\' c' host=db.local", "host=db.local"},
  };
  for (const auto& c : cases) EXPECT_EQ(RedactDBURL(c.in), c.want) << c.in;
}

TEST(Startup, AStoreThatCannotBeOpenedStopsStartUp) {
  config::Config cfg = TestConfig();
  cfg.Db().URL = "postgres://app@db.local:notaport/zc";
  cfg.App().SensitiveDataSecretKeyHex = std::string(64, 'a');
  auto s = OpenStore(cfg, log::InitLogs("error", "", "test").BackendLogs());
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message().rfind("failed init postgres store: can't parse postgres connection config: ", 0), 0u)
      << s.error().Message();
}

TEST(Startup, EachSkipVerifySwitchThatIsOnIsAWarningNamingThePeer) {
  struct Case {
    std::function<void(config::Config&)> set;
    std::string line;  // what the warning says after "TLS certificate checks are off for the "
  };
  const Case cases[] = {
      {[](config::Config& c) {
         c.Auth().SkipVerifyTLS = true;
         c.Auth().Portal2FABaseURL = "https://otp:s3cr3t@2fa.local/api";
       },
       "2FA portal https://otp:xxxxx@2fa.local/api: ZARNEXCLOUD_AUTH_2FA_PORTAL_TLS_SKIP_VERIFY is on"},
      {[](config::Config& c) {
         c.LDAP().LdapSkipTLSVerify = true;
         c.LDAP().LdapServerIPAddr = "10.0.0.9";
         c.LDAP().LdapPort = 636;
       },
       "LDAP server 10.0.0.9:636: ZARNEXCLOUD_LDAP_SKIP_TLS_VERIFY is on"},
      {[](config::Config& c) {
         c.App().RedisTLSSkipVerify = true;
         c.RateLimit().RedisAddr = "redis.local:6380";
       },
       "Redis server redis.local:6380: ZARNEXCLOUD_REDIS_TLS_SKIP_VERIFY is on"},
      // The address alone turns the checks off, the TLS switch being off.
      {[](config::Config& c) { c.RateLimit().RedisAddr = "rediss://u:pw@redis.local:6380/0?skip_verify=true"; },
       "Redis server rediss://u:xxxxx@redis.local:6380/0?skip_verify=true: skip_verify of "
       "ZARNEXCLOUD_RATE_LIMIT_REDIS_ADDR is on"},
      {[](config::Config& c) {
         c.Queue().TLSSkipVerify = true;
         c.Queue().JetStreamURLs = {"nats://q:pw@n1:4222", "nats://n2:4222"};
       },
       "queue server nats://q:xxxxx@n1:4222,nats://n2:4222: ZARNEXCLOUD_QUEUE_TLS_SKIP_VERIFY is on"},
  };
  for (const auto& c : cases) {
    config::Config cfg = TestConfig();
    c.set(cfg);
    auto sink = std::make_shared<LinesSink>();
    LogSkipVerifySwitches(cfg, log::Logger(sink, log::Level::Debug));
    ASSERT_EQ(sink->lines.size(), 1u) << c.line;
    EXPECT_NE(sink->lines[0].find(R"("level":"warning")"), std::string::npos) << sink->lines[0];
    EXPECT_NE(sink->lines[0].find("\"msg\":\"TLS certificate checks are off for the " + c.line + "\""), std::string::npos)
        << sink->lines[0];
  }
  // Nothing on (the defaults): nothing said; a Redis URL without the option neither.
  config::Config quiet = TestConfig();
  quiet.RateLimit().RedisAddr = "rediss://redis.local:6380/0";
  auto sink = std::make_shared<LinesSink>();
  LogSkipVerifySwitches(quiet, log::Logger(sink, log::Level::Debug));
  EXPECT_TRUE(sink->lines.empty());
}

// A back end that cannot be built stops start-up with the fatal check's words in front of the
// cause (RunServer ends the process with this text).
TEST(Startup, ABackendThatCannotBeBuiltStopsStartUpAsFailedCreateBackend) {
  ServerOptions opts;
  opts.backend_addr = "127.0.0.1:0";
  opts.zrp_config = nullptr;
  opts.configsync_config = nullptr;
  opts.open_store = [](const config::Config&, const log::Logger&, const Context&) -> Result<std::shared_ptr<store::Store>> {
    return Fail(NewError("failed init postgres store: no database here"));
  };
  auto server = NewRerozServer(Context(), TestConfig(), opts);
  ASSERT_FALSE(server);
  const std::string text = server.error().Message();
  EXPECT_TRUE(text.starts_with("[failed create backend] failed init service layer: ")) << text;
  EXPECT_TRUE(text.ends_with("failed init postgres store: no database here")) << text;
}

TEST(Startup, ABackendThatCannotBindStopsTheProcessWithItsError) {
  // Hold a port so that the back end cannot bind it.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t len = sizeof(addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  Install inst;
  ServerOptions opts;
  opts.configsync_config = nullptr;
  opts.backend_addr = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  opts.child_paths = inst.Paths();
  opts.zrp_config = nullptr;
  opts.open_store = nullptr;
  bool clean = false;
  Error err = RunServer(Context(), TestConfig(), opts, [&] { clean = true; });
  ::close(fd);
  ASSERT_TRUE(err);
  EXPECT_FALSE(clean);
  EXPECT_EQ(err.Message().rfind("failed start backend server: ", 0), 0u) << err.Message();
  EXPECT_NE(err.Message().find("in use"), std::string::npos) << err.Message();
  // The stop ran before the children were started: none may be started after it, nor left.
  std::this_thread::sleep_for(1s);
  EXPECT_FALSE(inst.AnyChildAlive());
}

TEST(Startup, AStopRequestAtAnyMomentOfStartUpEndsTheRunInOrder) {
  // The process context ends (a terminating signal) before the run, at once, and a little later:
  // each time the run ends by itself, without a second request, and leaves no child behind.
  for (auto delay : {-1ms, 0ms, 2ms, 10ms, 30ms, 100ms}) {
    SCOPED_TRACE(delay.count());
    Install inst;
    ServerOptions opts;
    opts.configsync_config = nullptr;
    opts.backend_addr = "127.0.0.1:0";
    opts.child_paths = inst.Paths();
    opts.zrp_config = nullptr;
    opts.open_store = nullptr;
    auto [ctx, cancel] = WithCancel(Context());
    if (delay < 0ms) cancel();
    std::atomic<bool> clean{false};
    auto run = std::async(std::launch::async, [&, ctx = ctx] { return RunServer(ctx, TestConfig(), opts, [&] { clean = true; }); });
    if (delay >= 0ms) {
      std::this_thread::sleep_for(delay);
      cancel();
    }
    ASSERT_EQ(run.wait_for(20s), std::future_status::ready) << "the stop request was lost";
    Error err = run.get();
    EXPECT_FALSE(err) << err.Message();
    EXPECT_TRUE(clean);
    for (int i = 0; i < 100 && inst.AnyChildAlive(); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(inst.AnyChildAlive());
  }
}

TEST(Startup, AStopRequestWhileWaitingForTheDatabaseEndsStartUp) {
  // The database does not answer: start-up would wait up to 15 minutes for it.
  Install inst;
  ServerOptions opts;
  opts.configsync_config = nullptr;
  opts.backend_addr = "127.0.0.1:0";
  opts.child_paths = inst.Paths();
  opts.zrp_config = nullptr;
  config::Config cfg = TestConfig();
  cfg.Db().URL = "postgres://app@127.0.0.1:" + std::to_string(zc::testing::FreeLoopbackPort()) + "/zc?sslmode=disable";
  cfg.App().SensitiveDataSecretKeyHex = std::string(64, 'a');
  auto [ctx, cancel] = WithCancel(Context());
  auto run = std::async(std::launch::async, [&, ctx = ctx] { return RunServer(ctx, cfg, opts, [] {}); });
  std::this_thread::sleep_for(700ms);
  auto asked = std::chrono::steady_clock::now();
  cancel();
  ASSERT_EQ(run.wait_for(20s), std::future_status::ready) << "start-up kept waiting for the database";
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 5s);
  Error err = run.get();
  EXPECT_FALSE(err) << err.Message();
  EXPECT_FALSE(inst.AnyChildAlive());
}

TEST(Startup, TheBackendListenerServesAPIVersion3) {
  Install inst;
  ServerOptions opts;
  opts.configsync_config = nullptr;
  opts.child_paths = inst.Paths();
  opts.zrp_config = nullptr;
  opts.open_store = nullptr;
  // A free port can be taken by another program before the listener binds it: start again on
  // another one then, until this process listens on its port.
  int port = 0;
  Context ctx;
  CancelFunc cancel;
  std::future<Error> run;
  for (int attempt = 0; attempt < 5; ++attempt) {
    port = zc::testing::FreeLoopbackPort();
    opts.backend_addr = "127.0.0.1:" + std::to_string(port);
    std::tie(ctx, cancel) = WithCancel(Context());
    run = std::async(std::launch::async, [&opts, ctx = ctx] { return RunServer(ctx, TestConfig(), opts, [] {}); });
    bool listening = false;
    for (int i = 0; i < 1000 && !listening; ++i) {
      if (run.wait_for(10ms) == std::future_status::ready) break;
      listening = zc::testing::ListensInThisProcess(port);
    }
    if (listening) break;
    ASSERT_EQ(run.wait_for(20s), std::future_status::ready) << "the back end neither listened nor ended";
    Error err = run.get();
    ASSERT_NE(err.Message().find("address already in use"), std::string::npos) << err.Message();
  }
  ASSERT_TRUE(run.valid()) << "no start listened";
  auto get = [port](std::string_view path) {
    return http::testing::RoundTrip(static_cast<uint16_t>(port),
                                    "GET " + std::string(path) + " HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
  };
  http::testing::Response about;
  for (int i = 0; i < 500 && about.status == 0; ++i) {
    try {
      about = get("/api/v3/zc-backend/about");
    } catch (const std::exception&) {
      std::this_thread::sleep_for(10ms);  // not listening yet
    }
  }
  EXPECT_EQ(about.status, 200) << about.body;
  EXPECT_NE(about.body.find("\"description\""), std::string::npos) << about.body;
  EXPECT_FALSE(about.Get("x-request-id").empty());
  // A protected route refuses a caller without a token; no profiling route is mounted.
  EXPECT_EQ(get("/api/v3/zc-backend/me").status, 401);
  EXPECT_EQ(get("/debug/pprof/").status, 404);
  cancel();
  ASSERT_EQ(run.wait_for(20s), std::future_status::ready);
  Error err = run.get();
  EXPECT_FALSE(err) << err.Message();
}

TEST(Startup, AStopSignalEndsTheRunCleanly) {
  BlockTerminationSignals();
  Install inst;
  ServerOptions opts;
  opts.configsync_config = nullptr;
  opts.backend_addr = "127.0.0.1:0";
  opts.child_paths = inst.Paths();
  opts.zrp_config = nullptr;
  opts.open_store = nullptr;
  std::atomic<bool> clean{false};
  std::thread stopper([] {
    std::this_thread::sleep_for(300ms);
    ::kill(::getpid(), SIGTERM);
  });
  Error err = RunServer(Context(), TestConfig(), opts, [&] { clean = true; });
  stopper.join();
  EXPECT_FALSE(err) << err.Message();
  EXPECT_TRUE(clean);
}

}  // namespace
}  // namespace zc::cloud::main

namespace zc::cloud::main {
namespace {

TEST(Startup, AFailedTunnelServerRunStopsTheProcess) {
  http::ServerOptions opts;
  opts.addr = "127.0.0.1:0";
  Server server(TestConfig(), log::InitLogs("error", "", "test"),
                std::make_unique<http::Server>([](http::ResponseWriter&, http::Request&) {}, opts));
  OneSlot<Error> err_ch;
  server.SetErrorChannel(&err_ch);
  Error cause = NewError("listen tcp :8080: bind: address already in use");
  server.SetZrpRunner([&](const Context&) { return cause; });
  server.StartZrpServer();
  std::optional<Error> got;
  for (int i = 0; i < 200 && !(got = err_ch.TryReceive()); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(Is(*got, cause));
  EXPECT_EQ(got->Message(), "zrpserver stopped with error: listen tcp :8080: bind: address already in use");
}

}  // namespace
}  // namespace zc::cloud::main

namespace zc::cloud::main {
namespace {

// The program itself, started with the development environment file of scripts/dev-env in which
// one token secret is left empty: it stops before it opens anything, with one line naming the key.
TEST(Startup, TheProgramRefusesToStartWithAnEmptyTokenSecret) {
  auto dir = std::filesystem::temp_directory_path() / ("zc-empty-secret-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string env = (dir / "dev.env").string();
  auto made = zc::testing::RunShell("ZC_STATE='" + dir.string() + "' bash '" ZC_SOURCE_DIR "/scripts/dev-env' | "
                                    "sed 's/^ZARNEXCLOUD_AUTH_DOMAIN_TOKEN_SECRET=.*/ZARNEXCLOUD_AUTH_DOMAIN_TOKEN_SECRET=/' > '" +
                                    env + "'");
  ASSERT_EQ(made.status, 0);
  auto run = zc::testing::RunShell("cd '" + dir.string() + "' && env -i PATH=/usr/bin:/bin timeout 20 '" ZC_LOCAL_ZARNEXCLOUD
                                   "' -pathToEnv '" + env + "' 2>&1");
  std::filesystem::remove_all(dir);
  ASSERT_TRUE(WIFEXITED(run.status)) << run.out;
  EXPECT_EQ(WEXITSTATUS(run.status), 2) << run.out;
  EXPECT_NE(run.out.find("ZARNEXCLOUD_AUTH_DOMAIN_TOKEN_SECRET is empty: set a random secret of at least 32 bytes\n"),
            std::string::npos)
      << run.out;
}

// The program started with a database URL in quotes, as environment files often write values: it
// stops at start, naming the refused text, and nothing it writes holds the URL's password.
TEST(Startup, ADatabaseURLInQuotesStopsStartUpWithoutShowingItsPassword) {
  auto dir = std::filesystem::temp_directory_path() / ("zc-quoted-url-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string env = (dir / "dev.env").string();
  auto made = zc::testing::RunShell("ZC_STATE='" + dir.string() + "' bash '" ZC_SOURCE_DIR "/scripts/dev-env' | "
                                    "sed 's#^ZARNEXCLOUD_DB_URL=.*#ZARNEXCLOUD_DB_URL=\"postgres://app:s3cret-pw@127.0.0.1:1/"
                                    "zc?sslmode=disable\"#' > '" + env + "'");
  ASSERT_EQ(made.status, 0);
  auto run = zc::testing::RunShell("cd '" + dir.string() + "' && env -i PATH=/usr/bin:/bin HOME='" + dir.string() +
                                   "' timeout 20 '" ZC_LOCAL_ZARNEXCLOUD "' -pathToEnv '" + env + "' 2>&1");
  std::filesystem::remove_all(dir);
  ASSERT_TRUE(WIFEXITED(run.status)) << run.out;
  EXPECT_NE(WEXITSTATUS(run.status), 0) << run.out;
  EXPECT_NE(run.out.find("can't parse postgres connection config: "), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("postgres://app:xxxxx@127.0.0.1:1/"), std::string::npos) << run.out;
  EXPECT_EQ(run.out.find("s3cret-pw"), std::string::npos) << run.out;
}

// The program started with the development environment file and a listening port of the tunnel
// server's public side or of the configuration sync service outside 1..65535: it stops before it
// opens anything, naming the setting, where 0 had it listen on a port the system picked (the
// instance announcing ":0" to users) and 65536 ended it only after the migrations.
TEST(Startup, AListeningPortOutsideOneTo65535StopsStartUpNamingTheSetting) {
  auto dir = std::filesystem::temp_directory_path() / ("zc-odd-port-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string env = (dir / "dev.env").string();
  struct Case {
    const char* setting;
    const char* value;
    const char* says;
  } cases[] = {
      {"ZARNEXRP_PUBLIC_HANDLER_PORT", "0",
       "failed init zrp server config: bad value for param: ZARNEXRP_PUBLIC_HANDLER_PORT, must be in interval [1..65535]"},
      {"ZARNEXRP_PUBLIC_HANDLER_PORT", "65536",
       "failed init zrp server config: bad value for param: ZARNEXRP_PUBLIC_HANDLER_PORT, must be in interval [1..65535]"},
      {"ZARNEXRP_PUBLIC_HANDLER_PORT", "-8888",
       "failed init zrp server config: bad value for param: ZARNEXRP_PUBLIC_HANDLER_PORT, must be in interval [1..65535]"},
      {"CONFIG_SYNC_PORT", "0",
       "failed init configsync config: bad value for param: CONFIG_SYNC_PORT, must be in interval [1..65535]"},
      {"CONFIG_SYNC_PORT", " 70000 ",
       "failed init configsync config: bad value for param: CONFIG_SYNC_PORT, must be in interval [1..65535]"},
  };
  for (const auto& c : cases) {
    auto made = zc::testing::RunShell("ZC_STATE='" + dir.string() + "' bash '" ZC_SOURCE_DIR "/scripts/dev-env' > '" + env +
                                      "' && printf '%s=%s\\n' '" + c.setting + "' '" + c.value + "' >> '" + env + "'");
    ASSERT_EQ(made.status, 0);
    auto run = zc::testing::RunShell("cd '" + dir.string() + "' && env -i PATH=/usr/bin:/bin HOME='" + dir.string() +
                                     "' timeout 20 '" ZC_LOCAL_ZARNEXCLOUD "' -pathToEnv '" + env + "' 2>&1");
    ASSERT_TRUE(WIFEXITED(run.status)) << c.setting << "=" << c.value << ": " << run.out;
    EXPECT_NE(WEXITSTATUS(run.status), 0) << c.setting << "=" << c.value << ": " << run.out;
    EXPECT_NE(run.out.find(c.says), std::string::npos) << c.setting << "=" << c.value << ": " << run.out;
    EXPECT_EQ(run.out.find("all services started"), std::string::npos) << run.out;
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace zc::cloud::main

namespace zc::cloud::main {
namespace {

// Settings of the program's prefix that nothing reads are named; those of the back end, its
// tunnel server, configuration sync service and job runner, the administrators' and other
// programs' settings are not.
TEST(Startup, OnlyUnknownSettingsOfTheProgramsPrefixAreNamed) {
  const std::vector<std::string> names = {"ZARNEXCLOUD_DB_URL",          "ZARNEXCLOUD_FOO",
                                          "ZARNEXCLOUD_AUTH_TOTP_ISSUER", "ZARNEXCLOUD_ADMIN1_PASSWORD",
                                          "ZARNEXCLOUD_ZRP_SERVER_ADDR",  "ZARNEXCLOUD_JETSTREAM_URLS",
                                          "ZARNEXCLOUD_JOBRUNNER_TYPE",   "ZARNEXCLOUD_ASSETS_DIR",
                                          "ZARNEXCLOUD_DB_URI",           "UPLOADER_FOO",
                                          "HOSTNAME",                     "PATH"};
  EXPECT_EQ(UnknownSettings(names), (std::vector<std::string>{"ZARNEXCLOUD_FOO", "ZARNEXCLOUD_DB_URI"}));
}

}  // namespace
}  // namespace zc::cloud::main

namespace zc::cloud::main {
namespace {

// The program started on its own whose database takes the connection and never answers waits for
// it (a quarter of an hour); a stop signal in that wait ends it at once with the status of an
// orderly stop, before anything listens. On a console every signal is a stop; under a service
// manager a hang-up asks for the status only, and the power signal is a stop as the termination
// signal is.
TEST(Startup, AStopSignalWhileTheDatabaseDoesNotAnswerEndsTheProgram) {
  auto dir = std::filesystem::temp_directory_path() / ("zc-signal-wait-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string env = (dir / "dev.env").string();
  auto [silent, port] = zc::testing::ListenLoopback();
  auto made = zc::testing::RunShell("ZC_STATE='" + dir.string() + "' bash '" ZC_SOURCE_DIR "/scripts/dev-env' | "
                                    "sed 's#^ZARNEXCLOUD_DB_URL=.*#ZARNEXCLOUD_DB_URL=postgres://app@127.0.0.1:" +
                                    std::to_string(port) + "/zc?sslmode=disable#' > '" + env + "'");
  ASSERT_EQ(made.status, 0);
  struct Case {
    bool console;
    int sig;
  } cases[] = {{true, SIGTERM}, {true, SIGINT}, {true, SIGHUP}, {true, SIGQUIT}, {false, SIGTERM}, {false, SIGPWR}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.console ? "console, " : "service, ") + ::strsignal(c.sig));
    process::Command cmd;
    cmd.path = ZC_LOCAL_ZARNEXCLOUD;
    cmd.args = {"-pathToEnv", env};
    cmd.dir = dir.string();
    cmd.env = std::vector<std::string>{"PATH=/usr/bin:/bin", "HOME=" + dir.string()};
    if (!c.console) cmd.env->push_back("INVOCATION_ID=0123456789abcdef");
    cmd.capture_stdout = true;
    cmd.capture_stderr = true;
    auto child = process::Start(cmd);
    ASSERT_TRUE(child) << child.error().Message();
    auto output = [&] { return (*child)->Stdout() + (*child)->Stderr(); };
    // The program is in its wait once it has connected to the silent database.
    pollfd pfd{silent, POLLIN, 0};
    ASSERT_EQ(::poll(&pfd, 1, 30000), 1) << "the program never reached the database: " << output();
    const int conn = ::accept(silent, nullptr, nullptr);
    ASSERT_GE(conn, 0);
    ASSERT_FALSE((*child)->Signal(c.sig));
    std::optional<process::ExitStatus> st;
    for (int i = 0; i < 3000 && !st; ++i) {
      st = (*child)->TryStatus();
      if (!st) std::this_thread::sleep_for(10ms);
    }
    if (!st) (void)(*child)->Kill();
    const process::ExitStatus ended = (*child)->Wait();
    ::close(conn);
    ASSERT_TRUE(st) << "the program kept waiting for the database after the signal: " << output();
    EXPECT_EQ(ended.code, 0) << output();
    EXPECT_EQ(output().find("all services started"), std::string::npos) << output();
  }
  ::close(silent);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace zc::cloud::main
