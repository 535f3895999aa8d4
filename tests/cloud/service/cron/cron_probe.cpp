// A back-end process in miniature for the leader tests: a cron manager with Redis leader
// election and one job due every second, whose runs are appended to a Redis list as
// "<pid> <unix second of the tick>". Runs until killed.
//   cron_probe REDIS_ADDR SERVICE_ID LIST_KEY TTL_MS
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "cloud/service/cron/cron.h"
#include "common/redis/client.h"

namespace {

// The probe keeps no stored jobs.
class NoStore final : public zc::cron::Store {
 public:
  zc::Result<zc::cron::CronJob> GetCronJobByID(zc::model::DBContext&, const std::string&) override {
    return zc::Fail(zc::NewError("entry not found in store"));
  }
  zc::Result<std::vector<zc::cron::CronJob>> GetJobsByType(zc::model::DBContext&, const std::string&) override {
    return std::vector<zc::cron::CronJob>{};
  }
  zc::Error InsertCronJob(zc::model::DBContext&, const zc::cron::CronJob&) override { return {}; }
  zc::Error UpdateCronJob(zc::model::DBContext&, const zc::cron::CronJob&) override { return {}; }
  zc::Error DeleteCronJobByID(zc::model::DBContext&, const std::string&) override { return {}; }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: cron_probe REDIS_ADDR SERVICE_ID LIST_KEY TTL_MS\n");
    return 2;
  }
  const std::string key = argv[3];
  auto client = zc::redis::InitRedisClient(zc::Context(), zc::redis::InitParams{.Addr = argv[1]});
  if (!client) {
    std::fprintf(stderr, "redis: %s\n", client.error().Message().c_str());
    return 1;
  }
  zc::log::Logger quiet(zc::log::StandardLogger().GetSink(), zc::log::Level::Panic);
  auto m = zc::cron::Service::New(
      argv[2], std::make_shared<NoStore>(),
      {zc::cron::WithLogger(quiet), zc::cron::WithRedisLeadershipWinner(*client),
       zc::cron::WithLeadershipTTL(std::chrono::milliseconds(std::stol(argv[4])))});
  if (!m) return 1;
  if (auto err = (*m)->Start(); err) {
    std::fprintf(stderr, "start: %s\n", err.Message().c_str());
    return 1;
  }
  const std::string pid = std::to_string(::getpid());
  zc::cron::CronJob job{.Type = "probe", .CronCode = "@every 1s"};
  auto err = (*m)->RunJob(job, [&] {
    const auto sec = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch()).count();
    (void)(*client)->Do(zc::Context(), {"RPUSH", key, pid + " " + std::to_string(sec)});
  });
  if (err) return 1;
  std::printf("ready\n");
  std::fflush(stdout);
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}
