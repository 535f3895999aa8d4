#include "cloud/main/service.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

namespace zc::cloud::main {
namespace {

using namespace std::chrono_literals;

class FakeHost : public ServiceHost {
 public:
  std::string AppName() const override { return "zezer-avivo"; }
  void StartZrpServer() override { zrp_started++; }
  void RunBackendWindows(OneSlot<Error>&) override { backend_started++; }
  void RunConfigSyncWindows(OneSlot<Error>&) override { configsync_started++; }
  void Shutdown() override { shutdowns++; }
  std::atomic<int> zrp_started{0}, backend_started{0}, configsync_started{0}, shutdowns{0};
};

// A directory laid out like an installation: an uploader and nginx/nginx beside "the executable".
class Install {
 public:
  Install() {
    dir_ = std::filesystem::temp_directory_path() / ("zc-install-" + std::to_string(::getpid()) + "-" +
                                                      std::to_string(counter_++));
    std::filesystem::create_directories(dir_);
  }
  ~Install() { std::filesystem::remove_all(dir_); }
  void Script(const std::filesystem::path& rel, const std::string& body) {
    auto p = dir_ / rel;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
    std::filesystem::permissions(p, std::filesystem::perms::owner_all);
  }
  std::function<Result<ChildPaths>()> Paths() const {
    auto d = dir_;
    return [d]() -> Result<ChildPaths> {
      return ChildPaths{(d / "uploader").string(), (d / "nginx").string(), (d / "nginx" / "nginx").string()};
    };
  }
  std::filesystem::path Dir() const { return dir_; }

 private:
  static inline int counter_ = 0;
  std::filesystem::path dir_;
};

TEST(ServiceWrapper, StartsEverythingAndStopsInOrderOnStop) {
  std::error_code ec_;
  Install inst;
  // nginx with a worker, like the real one: the tree kill must take both.
  inst.Script("nginx/nginx", "sleep 60 & echo $! > worker.pid; wait");
  inst.Script("uploader", "exec sleep 60");
  FakeHost host;
  OneSlot<ServiceHost*> srv;
  OneSlot<Error> err;
  ServiceWrapper wrapper(host, srv, err, log::Logger(), inst.Paths());
  RequestQueue requests;
  std::vector<ServiceState> states;
  std::mutex mu;
  std::pair<bool, uint32_t> result;
  std::thread t([&] {
    result = wrapper.Execute({"zezer-avivo"}, requests, [&](const ServiceStatus& s) {
      std::lock_guard lock(mu);
      states.push_back(s.state);
    });
  });
  for (int i = 0; i < 200 && !srv.TryReceive(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(host.zrp_started, 1);
  EXPECT_EQ(host.backend_started, 1);
  EXPECT_EQ(host.configsync_started, 1);
  // Let nginx start its worker before asking for the stop.
  for (int i = 0; i < 200 && (std::filesystem::file_size(inst.Dir() / "nginx" / "worker.pid", ec_) == 0 || ec_); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  ChangeRequest interrogate;
  interrogate.cmd = static_cast<uint32_t>(ServiceCmd::Interrogate);
  interrogate.current_status.state = ServiceState::Running;
  requests.Push(interrogate);
  ChangeRequest stop;
  stop.cmd = static_cast<uint32_t>(ServiceCmd::Stop);
  requests.Push(stop);
  t.join();
  EXPECT_EQ(result, std::make_pair(false, uint32_t{0}));
  EXPECT_EQ(host.shutdowns, 1);
  std::vector<ServiceState> want = {ServiceState::StartPending, ServiceState::Running, ServiceState::Running,
                                    ServiceState::StopPending, ServiceState::Stopped};
  EXPECT_EQ(states, want);
  // nginx's worker was killed with its parent.
  std::ifstream pidfile(inst.Dir() / "nginx" / "worker.pid");
  pid_t worker = 0;
  pidfile >> worker;
  ASSERT_GT(worker, 0);
  bool gone = false;
  for (int i = 0; i < 200 && !gone; ++i) {
    std::ifstream stat("/proc/" + std::to_string(worker) + "/stat");
    std::string s;
    std::getline(stat, s);
    gone = s.empty() || s.find(") Z") != std::string::npos;
    if (!gone) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(gone);
  wrapper.StopServices();  // a second stop does nothing
  EXPECT_EQ(host.shutdowns, 1);
}

TEST(ServiceWrapper, MissingNginxEndsStartWithErrorAndNoUploader) {
  Install inst;
  inst.Script("uploader", "touch started; exec sleep 60");
  FakeHost host;
  OneSlot<ServiceHost*> srv;
  OneSlot<Error> err;
  ServiceWrapper wrapper(host, srv, err, log::Logger(), inst.Paths());
  RequestQueue requests;
  auto result = wrapper.Execute({"zezer-avivo"}, requests, [](const ServiceStatus&) {});
  EXPECT_EQ(result, std::make_pair(true, uint32_t{1}));
  auto e = err.TryReceive();
  ASSERT_TRUE(e.has_value());
  EXPECT_NE(e->Message().find("no such file or directory"), std::string::npos) << e->Message();
  EXPECT_FALSE(srv.TryReceive().has_value());
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(std::filesystem::exists(inst.Dir() / "started"));
}

TEST(ServiceWrapper, UploaderThatEndsByItselfLeavesTheServiceRunning) {
  Install inst;
  inst.Script("nginx/nginx", "exec sleep 60");
  inst.Script("uploader", "echo 'bad config' >&2; exit 3");
  FakeHost host;
  OneSlot<ServiceHost*> srv;
  OneSlot<Error> err;
  ServiceWrapper wrapper(host, srv, err, log::Logger(), inst.Paths());
  RequestQueue requests;
  std::thread t([&] { wrapper.Execute({"zezer-avivo"}, requests, [](const ServiceStatus&) {}); });
  for (int i = 0; i < 200 && !srv.TryReceive(); ++i) std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(err.TryReceive().has_value());
  requests.Push(ChangeRequest{static_cast<uint32_t>(ServiceCmd::Shutdown)});
  t.join();
  EXPECT_EQ(host.shutdowns, 1);
}

TEST(ServiceWrapper, OneSlotKeepsTheFirstValue) {
  OneSlot<Error> slot;
  Error first = NewError("first");
  EXPECT_TRUE(slot.Send(first));
  EXPECT_FALSE(slot.Send(NewError("second")));
  EXPECT_EQ(*slot.TryReceive(), first);
  EXPECT_FALSE(slot.TryReceive().has_value());
}

TEST(ServiceWrapper, ChangeRequestText) {
  ChangeRequest r;
  r.cmd = 1;
  r.current_status.state = ServiceState::Running;
  r.current_status.accepts = 5;
  EXPECT_EQ(FormatChangeRequest(r),
            "{Cmd:1 EventType:0 EventData:0 CurrentStatus:{State:4 Accepts:5 CheckPoint:0 WaitHint:0 ProcessId:0 "
            "Win32ExitCode:0 ServiceSpecificExitCode:0} Context:0}");
}

}  // namespace
}  // namespace zc::cloud::main
