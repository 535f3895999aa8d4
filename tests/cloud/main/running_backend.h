// local-zarnexcloud as main runs it (RunServer), in this process, on a loopback port of its own,
// with the configuration the test gives (database, Redis, settings). Several may run at once on
// one database: each is one instance of the back end.
#pragma once

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "cloud/main/startup.h"
#include "common/http/test_client.h"
#include "common/netconn/netconn.h"
#include "install_fixture.h"
#include "support/pgdb.h"
#include "support/servers.h"
#include "support/system.h"

namespace zc::cloud::main {

// A configuration of the back end on the test's database and the test Redis, logging at level
// into logDir, with token secrets of its own (name tells the tests' secrets apart).
inline config::Config LoopbackConfig(const zc::testing::TempDatabase& db, const std::string& logDir,
                                     const std::string& level, const std::string& name) {
  config::Config cfg;
  cfg.App().AppName = "zezer-avivo";
  cfg.App().HostName = name + "-test";
  cfg.Logs().LogLevel = level;
  cfg.Logs().LogDir = logDir;
  cfg.Db().URL = db.URL();
  cfg.App().SensitiveDataSecretKeyHex = std::string(64, 'a');
  cfg.Notifications().UnsubscribeTokenSecretHex = std::string(64, 'b');
  cfg.App().PlatformCalculatorAddr = "calc-" + db.Name();
  cfg.RateLimit().RedisAddr = zc::testing::RedisAddr();
  auto& auth = cfg.Auth();
  auth.LoginPassword = true;
  auth.AccessTokenSecret = name + "-test-access-secret-0123456789abcdef";
  auth.RefreshTokenSecret = name + "-test-refresh-secret-0123456789abcdef";
  auth.DomainTokenSecret = name + "-test-domain-secret-0123456789abcdef";
  auth.DeviceTokenSecret = name + "-test-device-secret-0123456789abcdef";
  auth.ShareTokenSecret = name + "-test-share-secret-0123456789abcdef";
  auth.AccessTokenTTL.Value = std::chrono::hours(24);
  auth.RefreshTokenTTL.Value = std::chrono::hours(24 * 30);
  auth.SessionsCloseTokenTTL.Value = std::chrono::hours(1);
  return cfg;
}

class ServingBackend {
 public:
  // Serves once the answer of GET /api/v3/zc-backend/settings names cfg's PlatformCalculatorAddr
  // (set it to a text of the test's own, so that another program on the port is not taken for it).
  // adjust changes the configuration before each start, knowing the port it will listen on;
  // options changes the program's options the same way (the tunnel server, for one).
  explicit ServingBackend(config::Config cfg, std::function<void(config::Config&, int port)> adjust = {},
                          std::function<void(ServerOptions&, config::Config&, int port)> options = {})
      : cfg_(std::move(cfg)) {
    using namespace std::chrono_literals;
    // A free port can be taken by another program before the listener binds it: start again on
    // another one then.
    for (int attempt = 0; attempt < 5 && !serving_; ++attempt) {
      port_ = zc::testing::FreeLoopbackPort();
      if (adjust) adjust(cfg_, port_);
      ServerOptions opts;
      opts.backend_addr = "127.0.0.1:" + std::to_string(port_);
      // A run that ended keeps its installation folder locked: every attempt has its own.
      installs_.push_back(std::make_unique<Install>());
      opts.child_paths = installs_.back()->Paths();
      opts.zrp_config = nullptr;  // the back end alone, without the tunnel server
      opts.configsync_config = nullptr;  // and without the configuration sync service
      if (options) options(opts, cfg_, port_);
      auto [ctx, cancel] = WithCancel(Context());
      cancel_ = cancel;
      run_ = std::async(std::launch::async, [this, opts, ctx = ctx] { return RunServer(ctx, cfg_, opts, [] {}); });
      for (int i = 0; i < 3000 && !serving_; ++i) {
        if (run_.wait_for(0s) == std::future_status::ready) break;  // it could not listen
        try {
          serving_ = Get("/api/v3/zc-backend/settings").body.find(cfg_.App().PlatformCalculatorAddr) !=
                     std::string::npos;
        } catch (const std::exception&) {
        }
        if (!serving_) std::this_thread::sleep_for(10ms);  // migrating or not listening yet
      }
      // The tunnel server binds its listeners on a task of its own: its internal API (the sites'
      // calls), public side and gRPC port must take connections before the test uses them. (The
      // agents' port is left alone: a connection there is an agent's; the stand-in agents dial
      // until it listens.)
      if (serving_ && opts.zrp_config) {
        for (int port : {opts.zrp_ports.internal, opts.zrp_ports.pub, opts.zrp_ports.grpc}) {
          if (port == 0) continue;
          EXPECT_TRUE(zc::testing::Eventually([&] { return static_cast<bool>(netconn::DialTCP("127.0.0.1", port)); }))
              << "the tunnel server never listened on " << port;
        }
      }
      if (!serving_ && run_.wait_for(0s) == std::future_status::ready) {
        Error err = run_.get();
        EXPECT_NE(err.Message().find("address already in use"), std::string::npos) << err.Message();
      }
    }
    EXPECT_TRUE(serving_) << "the back end never served";
  }
  ~ServingBackend() {
    using namespace std::chrono_literals;
    if (!run_.valid()) return;
    cancel_();
    if (run_.wait_for(20s) == std::future_status::ready) {
      Error err = run_.get();
      EXPECT_FALSE(err) << err.Message();
    } else {
      ADD_FAILURE() << "the back end did not stop";
    }
  }
  ServingBackend(const ServingBackend&) = delete;
  ServingBackend& operator=(const ServingBackend&) = delete;

  int Port() const { return port_; }
  std::string BaseURL() const { return "http://127.0.0.1:" + std::to_string(port_); }
  const config::Config& Config() const { return cfg_; }

  // One request as given (headers are "Name: value\r\n" lines), on a fresh connection.
  http::testing::Response Send(std::string_view method, std::string_view target, std::string_view headers = "",
                               std::string_view body = "") const {
    std::string raw = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                      "Connection: close\r\n" + std::string(headers);
    if (method != "GET" && method != "HEAD") raw += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    raw += "\r\n" + std::string(body);
    return http::testing::RoundTrip(static_cast<uint16_t>(port_), raw, method == "HEAD");
  }
  http::testing::Response Get(std::string_view target, std::string_view headers = "") const {
    return Send("GET", target, headers);
  }

 private:
  config::Config cfg_;
  std::vector<std::unique_ptr<Install>> installs_;
  int port_ = 0;
  bool serving_ = false;
  std::function<void()> cancel_;
  std::future<Error> run_;
};

}  // namespace zc::cloud::main
