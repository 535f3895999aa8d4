// local-zarnexcloud as its main runs it (RunProgram: signals, environment file, configuration,
// the orderly stop), with the listen address and the installation folder a test gives, and one
// job of its cron manager due every second whose runs are appended to a Redis list as
// "<pid> <unix second>".
//   backend_probe -pathToEnv FILE
// with ZC_PROBE_BACKEND_ADDR ("127.0.0.1:<port>"), ZC_PROBE_INSTALL (a folder holding "uploader"
// and "nginx/nginx") and, for the job, ZC_PROBE_TICKS_KEY in the environment. The tunnel server
// and the configuration sync service listen on fixed ports: they run only when the test gives
// ports of its own, ZC_PROBE_ZRP_PORTS ("<agent>,<internal>,<public>,<grpc>") and
// ZC_PROBE_CONFIGSYNC_ADDR ("127.0.0.1:<port>"); without them the process has neither. The tunnel
// server reads its settings as the program does and advertises its internal API, where the back
// end calls the sites through it, on the internal port it listens on instead of the fixed one.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "cloud/bl/schema.h"
#include "cloud/main/program.h"
#include "cloud/service/container/container.h"
#include "cloud/service/cron/cron.h"
#include "common/redis/client.h"

namespace {

std::string Env(const char* key) {
  const char* v = std::getenv(key);
  return v ? v : "";
}

}  // namespace

int main(int argc, char** argv) {
  using namespace zc::cloud::main;
  ServerOptions opts;
  opts.backend_addr = Env("ZC_PROBE_BACKEND_ADDR");
  if (const std::string zrp = Env("ZC_PROBE_ZRP_PORTS"); !zrp.empty()) {
    ServerOptions::ZrpPorts& p = opts.zrp_ports;
    if (std::sscanf(zrp.c_str(), "%d,%d,%d,%d", &p.agent, &p.internal, &p.pub, &p.grpc) != 4) {
      std::fprintf(stderr, "ZC_PROBE_ZRP_PORTS: four ports separated by commas\n");
      return 2;
    }
    opts.zrp_config = [internal = p.internal]() -> zc::Result<zc::zrp::server::Config> {
      auto cfg = ReadZrpConfig();
      if (!cfg) return cfg;
      std::string& s2s = cfg->ZRPInstanceS2SAddress;
      s2s = s2s.substr(0, s2s.rfind(':')) + ":" + std::to_string(internal);
      return cfg;
    };
  } else {
    opts.zrp_config = nullptr;
  }
  if (const std::string cs = Env("ZC_PROBE_CONFIGSYNC_ADDR"); !cs.empty()) {
    opts.configsync_addr = cs;
  } else {
    opts.configsync_config = nullptr;
  }
  const std::string install = Env("ZC_PROBE_INSTALL");
  opts.child_paths = [install]() -> zc::Result<ChildPaths> {
    return ChildPaths{install + "/uploader", install + "/nginx", install + "/nginx/nginx"};
  };
  opts.before_subscribe = [](zc::service::ServicesContext& sc) {
    const std::string key = Env("ZC_PROBE_TICKS_KEY");
    auto cron = sc.CronService();
    auto redis = sc.RedisClient();
    if (key.empty() || !cron || !redis) return;
    const std::string pid = std::to_string(::getpid());
    zc::cron::CronJob job{.Type = "probe", .CronCode = "@every 1s"};
    (void)cron->RunJob(job, [redis, key, pid] {
      const auto sec =
          std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
      (void)redis->Do(zc::Context(), {"RPUSH", key, pid + " " + std::to_string(sec)});
    });
  };
  return RunProgram(argc, argv, std::move(opts), [] { return zc::bl::RegisterSchema(); });
}
