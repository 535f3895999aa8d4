// E-mail delivery throughput of the job runner (compose from the locale's template, one SMTP
// exchange per e-mail over libcurl) to the loopback SMTP sink, beside python3's smtplib sending
// the same composed messages to the same sink, one connection per message as well, in the same run.
//   ZC_TEST_SMTP_ADDR=127.0.0.1:PORT build/bench/jobrunner_email_bench
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include "cloud/jobrunner/config/config.h"
#include "cloud/jobrunner/queue/queue.h"
#include "cloud/jobrunner/sender/email.h"
#include "cloud/jobrunner/service/service.h"
#include "common/xid.h"

namespace zc::jobrunner {
namespace {

namespace fs = std::filesystem;
constexpr int kBatch = 100;

std::string SinkAddr() {
  const char* v = std::getenv("ZC_TEST_SMTP_ADDR");
  if (v == nullptr || *v == '\0') throw std::runtime_error("set ZC_TEST_SMTP_ADDR to the SMTP sink");
  return v;
}

class NoQueue final : public queue::QueueService {
 public:
  Error Disconnect() override { return Error(); }
  Error OnEmail(int64_t, queue::EmailHandler) override { return Error(); }
  Error OnPush(int64_t, queue::PushHandler) override { return Error(); }
  Error OnSMS(int64_t, queue::SMSHandler) override { return Error(); }
  Error PublishEventAddMobileDeviceToIgnoreList(const std::string&) override { return Error(); }
  Error PublishMobileDeviceUnregisteredEvent(const Context&, const std::string&) override { return Error(); }
};

struct Setup {
  fs::path dir = fs::temp_directory_path() / ("jr-bench-" + RandomID());
  config::Config cfg;
  model::Email email;
  Setup() {
    fs::create_directories(dir / "en");
    std::ofstream(dir / "en" / "notice.html") << "<html><body><h1>Notice</h1><p>Hello {{.Name}}, your code is "
                                                 "{{.Code}}.</p>\n";
    for (int i = 0; i < 15; ++i) std::ofstream(dir / "en" / "notice.html", std::ios::app) << "<p>" << std::string(100, 'x') << "</p>\n";
    std::ofstream(dir / "en" / "notice.html", std::ios::app) << "</body></html>\n";
    cfg = *config::ReadConfigFrom(zc::config::MapLookup({}));
    const std::string addr = SinkAddr();
    cfg.Email.Type = "smtp";
    cfg.Email.From = "noreply@bench.test";
    cfg.Email.FromName = "Bench";
    cfg.Email.EmailTemplatePath = dir.string();
    cfg.Email.SmtpServer = addr.substr(0, addr.find(':'));
    cfg.Email.SmtpPort = std::stoi(addr.substr(addr.find(':') + 1));
    cfg.RateLimit.Enabled = false;
    email.Subject = "Bench notice";
    email.Recipient = "user@bench.test";
    email.TemplateID = "en/notice.html";
    email.VarsPayload = R"({"Name":"Ann","Code":"123456"})";
  }
  ~Setup() { fs::remove_all(dir); }
};

void BM_JobRunnerEmailToSink(benchmark::State& state) {
  Setup s;
  log::Logger quiet(log::StandardLogger().GetSink(), log::Level::Panic);
  auto services = std::make_shared<service::JobRunnerContext>(s.cfg, quiet, nullptr, std::make_shared<NoQueue>(), nullptr);
  auto p = sender::EmailProcessor::New(services, sender::NewRegistry());
  if (!p) {
    state.SkipWithError(p.error().Message().c_str());
    return;
  }
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < kBatch; ++i) {
      if (Error err = (*p)->Process(Context(), s.email)) {
        state.SkipWithError(err.Message().c_str());
        return;
      }
    }
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_JobRunnerEmailToSink)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

// The anchor: the same message (composed once by the job runner's composer) sent by smtplib.
void BM_PythonSmtplibToSink(benchmark::State& state) {
  Setup s;
  auto composer = sender::EmailBodyComposer::New(s.cfg.Email.EmailTemplatePath, s.cfg.Email.FromName, s.cfg.Email.From);
  auto message = composer ? (*composer)->Compose(s.email) : Result<std::string>(Fail(composer.error()));
  if (!message) {
    state.SkipWithError(message.error().Message().c_str());
    return;
  }
  const fs::path file = s.dir / "message.eml";
  // The bytes the job runner's SMTP client puts on the wire: every line ended by CR LF.
  std::string wire;
  for (size_t i = 0; i < message->size(); ++i) {
    const char c = (*message)[i];
    if (c == '\n' && (i == 0 || (*message)[i - 1] != '\r')) wire += '\r';
    wire += c;
  }
  std::ofstream(file, std::ios::binary) << wire;
  const std::string script =
      "import smtplib,sys,time\n"
      "host,port,path,n=sys.argv[1],int(sys.argv[2]),sys.argv[3],int(sys.argv[4])\n"
      "data=open(path,'rb').read()\n"
      "t=time.perf_counter()\n"
      "for _ in range(n):\n"
      "  s=smtplib.SMTP(host,port)\n"
      "  s.sendmail('noreply@bench.test',['user@bench.test'],data)\n"
      "  s.quit()\n"
      "print(time.perf_counter()-t)\n";
  const fs::path py = s.dir / "send.py";
  std::ofstream(py) << script;
  const std::string cmd = "python3 " + py.string() + " " + s.cfg.Email.SmtpServer + " " +
                          std::to_string(s.cfg.Email.SmtpPort) + " " + file.string() + " " + std::to_string(kBatch);
  for (auto _ : state) {
    FILE* f = ::popen(cmd.c_str(), "r");
    char buf[64] = {0};
    const bool read = f != nullptr && std::fgets(buf, sizeof(buf), f) != nullptr;
    const int rc = f ? ::pclose(f) : -1;
    if (!read || rc != 0) {
      state.SkipWithError("python3 smtplib run failed");
      return;
    }
    state.SetIterationTime(std::stod(buf));
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_PythonSmtplibToSink)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace zc::jobrunner

BENCHMARK_MAIN();
