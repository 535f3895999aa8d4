#include "cloud/main/service.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "common/process/supervisor.h"

#include "support/hostile.h"
#include "support/system.h"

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
class ScriptedInstall {
 public:
  ScriptedInstall() {
    dir_ = std::filesystem::temp_directory_path() / ("zc-install-" + std::to_string(::getpid()) + "-" +
                                                      std::to_string(counter_++));
    std::filesystem::create_directories(dir_);
  }
  ~ScriptedInstall() { std::filesystem::remove_all(dir_); }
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
  ScriptedInstall inst;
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
  ScriptedInstall inst;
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
  ScriptedInstall inst;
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

std::string Slurp(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// nginx and an uploader that note their process ids ("<script>.pid" beside them) and wait.
void PidNotingChildren(ScriptedInstall& inst) {
  for (const char* rel : {"nginx/nginx", "uploader"}) inst.Script(rel, "echo $$ > \"$0.pid\"; exec sleep 60");
}

// A service wrapper over a fake host, with its channels.
template <class Host = FakeHost>
struct Wrapped {
  explicit Wrapped(std::function<Result<ChildPaths>()> paths) : wrapper(host, srv, err, log::Logger(), std::move(paths)) {}
  Host host;
  OneSlot<ServiceHost*> srv;
  OneSlot<Error> err;
  ServiceWrapper wrapper;
};

// Runs Execute on a thread of its own until the server channel has the host (or a time limit).
struct Running {
  Running(ServiceWrapper& w, OneSlot<ServiceHost*>& srv) {
    thread = std::thread([this, &w] { result = w.Execute({"zezer-avivo"}, requests, [](const ServiceStatus&) {}); });
    for (int i = 0; i < 300 && !(started = srv.TryReceive().has_value()); ++i) std::this_thread::sleep_for(10ms);
  }
  void Stop() {
    if (!thread.joinable()) return;
    requests.Push(ChangeRequest{static_cast<uint32_t>(ServiceCmd::Stop)});
    thread.join();
  }
  ~Running() { Stop(); }
  RequestQueue requests;
  std::pair<bool, uint32_t> result;
  bool started = false;
  std::thread thread;
};

TEST(ServiceWrapper, AnUploaderThatCannotStartIsAnErrorLineNeverASuccess) {
  ScriptedInstall inst;
  inst.Script("nginx/nginx", "exec sleep 60");  // no uploader beside it
  Wrapped w(inst.Paths());
  ::testing::internal::CaptureStderr();
  {
    Running run(w.wrapper, w.srv);
    EXPECT_TRUE(run.started) << "the service runs on without the uploader";
    EXPECT_FALSE(w.err.TryReceive().has_value());
  }
  std::string out = ::testing::internal::GetCapturedStderr();
  std::string path = (inst.Dir() / "uploader").string();
  EXPECT_NE(out.find("[error] run uploader call failed with error fork/exec " + path + ": no such file or directory"),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find("uploader invoked successfully"), std::string::npos) << out;
  EXPECT_EQ(out.find("Uploader started"), std::string::npos) << out;
}

TEST(ServiceWrapper, NginxGetsNoSecretsWhileTheUploaderKeepsTheEnvironment) {
  ScriptedInstall inst;
  inst.Script("nginx/nginx", "env > env.txt; exec sleep 60");
  inst.Script("uploader", "env > \"$(dirname \"$0\")/uploader-env.txt\"; exec sleep 60");
  ::setenv("ZARNEXCLOUD_DB_URL", "postgres://zc:db-secret@127.0.0.1/zc", 1);
  ::setenv("ZARNEXCLOUD_AUTH_ACCESS_TOKEN_SECRET", "token-secret", 1);
  ::setenv("TZ", "UTC", 1);
  Wrapped w(inst.Paths());
  {
    Running run(w.wrapper, w.srv);
    ASSERT_TRUE(run.started);
    for (int i = 0; i < 200 && (Slurp(inst.Dir() / "nginx" / "env.txt").empty() ||
                                Slurp(inst.Dir() / "uploader-env.txt").empty());
         ++i) {
      std::this_thread::sleep_for(10ms);
    }
  }
  std::string nginx = Slurp(inst.Dir() / "nginx" / "env.txt");
  std::string uploader = Slurp(inst.Dir() / "uploader-env.txt");
  for (const char* secret : {"db-secret", "token-secret", "ZARNEXCLOUD_"}) {
    EXPECT_EQ(nginx.find(secret), std::string::npos) << secret << " reached nginx:\n" << nginx;
  }
  EXPECT_NE(nginx.find("PATH=" + std::string(std::getenv("PATH")) + "\n"), std::string::npos) << nginx;
  EXPECT_NE(nginx.find("TZ=UTC\n"), std::string::npos) << nginx;
  EXPECT_NE(uploader.find("ZARNEXCLOUD_DB_URL=postgres://zc:db-secret@127.0.0.1/zc\n"), std::string::npos) << uploader;
  ::unsetenv("ZARNEXCLOUD_DB_URL");
  ::unsetenv("ZARNEXCLOUD_AUTH_ACCESS_TOKEN_SECRET");
}

// A host whose back end fails at once: the start-up task stops the services while the handler
// is still starting them, as RunServer does on the first error.
class FailingHost : public FakeHost {
 public:
  std::function<void()> on_backend;
  void RunBackendWindows(OneSlot<Error>& err) override {
    FakeHost::RunBackendWindows(err);
    err.Send(NewError("failed start backend server: listen tcp :8000: bind: address already in use"));
    if (on_backend) on_backend();
  }
};

TEST(ServiceWrapper, AStopThatHasBegunStartsNothingMore) {
  ScriptedInstall inst;
  PidNotingChildren(inst);
  Wrapped<FailingHost> w(inst.Paths());
  w.host.on_backend = [&] { w.wrapper.StopServices(); };
  RequestQueue requests;
  auto result = w.wrapper.Execute({"zezer-avivo"}, requests, [](const ServiceStatus&) {});
  EXPECT_EQ(result, std::make_pair(true, uint32_t{1}));
  EXPECT_EQ(w.host.shutdowns, 1);
  EXPECT_FALSE(w.srv.TryReceive().has_value());
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(std::filesystem::exists(inst.Dir() / "nginx" / "nginx.pid"));
  EXPECT_FALSE(std::filesystem::exists(inst.Dir() / "uploader.pid"));

  // The stop begins while nginx is starting: nginx is stopped at once, the uploader never starts.
  ScriptedInstall slow;
  PidNotingChildren(slow);
  ServiceWrapper* self = nullptr;
  auto paths = slow.Paths();
  int calls = 0;
  Wrapped racing([&]() -> Result<ChildPaths> {
    // The second look-up is the one RunNginxCmd makes just before it starts nginx.
    if (++calls == 2) std::thread([&] { self->StopServices(); }).join();
    return paths();
  });
  self = &racing.wrapper;
  RequestQueue requests2;
  EXPECT_EQ(racing.wrapper.Execute({"zezer-avivo"}, requests2, [](const ServiceStatus&) {}),
            std::make_pair(true, uint32_t{1}));
  for (int i = 0; i < 200 && zc::testing::ProcessAliveFromFile(slow.Dir() / "nginx" / "nginx.pid"); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(zc::testing::ProcessAliveFromFile(slow.Dir() / "nginx" / "nginx.pid"));
  EXPECT_FALSE(std::filesystem::exists(slow.Dir() / "uploader.pid"));
}

TEST(ServiceWrapper, AStopRequestedBeforeTheHandlerRunsEndsItInOrder) {
  ScriptedInstall inst;
  PidNotingChildren(inst);
  Wrapped w(inst.Paths());
  w.wrapper.RequestStop();
  w.wrapper.RequestStop();  // twice is once
  RequestQueue requests;
  std::vector<ServiceState> states;
  auto result = w.wrapper.Execute({"zezer-avivo"}, requests, [&](const ServiceStatus& s) { states.push_back(s.state); });
  EXPECT_EQ(result, std::make_pair(false, uint32_t{0}));
  EXPECT_TRUE(w.wrapper.StopRequested());
  EXPECT_EQ(w.host.shutdowns, 1);
  EXPECT_EQ(states.back(), ServiceState::Stopped);
  EXPECT_FALSE(std::filesystem::exists(inst.Dir() / "nginx" / "nginx.pid"));
  EXPECT_FALSE(std::filesystem::exists(inst.Dir() / "uploader.pid"));

  // While running, the request carries the last reported status, as a runner's request does.
  Wrapped running(inst.Paths());
  Running run(running.wrapper, running.srv);
  ASSERT_TRUE(run.started);
  ::testing::internal::CaptureStderr();
  running.wrapper.RequestStop();
  run.thread.join();
  std::string out = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(out.find("change: {Cmd:1 EventType:0 EventData:0 CurrentStatus:{State:4 Accepts:5 "), std::string::npos)
      << out;
  EXPECT_EQ(run.result, std::make_pair(false, uint32_t{0}));
}

TEST(ServiceWrapper, OneInstallationRunsOneInstance) {
  ScriptedInstall inst;
  inst.Script("nginx/nginx", "echo $$ >> starts; exec sleep 60");
  inst.Script("uploader", "exec sleep 60");
  const std::string folder = (inst.Dir() / "nginx").string();
  {
    Wrapped first(inst.Paths());
    Running run(first.wrapper, first.srv);
    ASSERT_TRUE(run.started);

    // A second instance of the installation is refused before it starts anything.
    Wrapped second(inst.Paths());
    RequestQueue requests;
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(second.wrapper.Execute({"zezer-avivo"}, requests, [](const ServiceStatus&) {}),
              std::make_pair(true, uint32_t{1}));
    std::string out = ::testing::internal::GetCapturedStderr();
    std::string want = "nginx folder " + folder + " is in use by another running instance (pid " +
                       std::to_string(::getpid()) + ")";
    auto e = second.err.TryReceive();
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->Message(), want);
    EXPECT_NE(out.find("[error] Nginx failed: " + want), std::string::npos) << out;
    std::this_thread::sleep_for(100ms);
    std::string starts = Slurp(inst.Dir() / "nginx" / "starts");
    EXPECT_EQ(std::count(starts.begin(), starts.end(), '\n'), 1) << "nginx started once";
  }
  // Once the first instance is gone, the folder is free again.
  auto lock = LockNginxFolder(folder);
  ASSERT_TRUE(lock) << lock.error().Message();
  EXPECT_EQ(Slurp(inst.Dir() / "nginx" / "instance.lock"), std::to_string(::getpid()) + "\n");
  ::close(*lock);
}

// A run that ends on an error stops the services while its control loop still waits for requests
// (the wrapper lives on): the folder must be free for the next start of the same installation.
TEST(ServiceWrapper, StoppedServicesFreeTheFolderWhileTheWrapperLivesOn) {
  ScriptedInstall inst;
  inst.Script("nginx/nginx", "echo $$ >> starts; exec sleep 60");
  inst.Script("uploader", "exec sleep 60");
  // The service counts as started once its program runs; the script writes its line a moment
  // later (and not at all when it is stopped before that).
  auto starts = [&](long want) {
    std::string lines;
    for (auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until;
         std::this_thread::sleep_for(20ms)) {
      lines = Slurp(inst.Dir() / "nginx" / "starts");
      if (std::count(lines.begin(), lines.end(), '\n') >= want) break;
    }
    return std::count(lines.begin(), lines.end(), '\n');
  };
  Wrapped first(inst.Paths());
  Running run(first.wrapper, first.srv);
  ASSERT_TRUE(run.started);
  ASSERT_EQ(starts(1), 1);
  first.wrapper.StopServices();

  Wrapped second(inst.Paths());
  Running again(second.wrapper, second.srv);
  EXPECT_TRUE(again.started) << "the second start found the folder still held";
  EXPECT_EQ(starts(2), 2);
}

// The deployment's nginx folder (wrapper and configuration) in a test installation, listening on
// a free loopback port and proxying to a port where nothing listens.
struct RealNginx {
  explicit RealNginx(ScriptedInstall& inst) {
    auto folder = inst.Dir() / "nginx";
    std::filesystem::create_directories(folder);
    std::filesystem::copy_file(ZC_SOURCE_DIR "/deploy/nginx/nginx", folder / "nginx");
    port = zc::testing::FreeLoopbackPort();
    std::string conf = Slurp(ZC_SOURCE_DIR "/deploy/nginx/nginx.conf");
    Replace(conf, "127.0.0.1:8088", "127.0.0.1:" + std::to_string(port));
    Replace(conf, "http://127.0.0.1:8000", "http://127.0.0.1:" + std::to_string(zc::testing::FreeLoopbackPort()));
    std::ofstream(folder / "nginx.conf") << conf;
  }
  static void Replace(std::string& s, const std::string& from, const std::string& to) {
    auto pos = s.find(from);
    ASSERT_NE(pos, std::string::npos) << from;
    s.replace(pos, from.size(), to);
  }
  // The status line of a POST with a body too large to stay in memory; empty when nothing answers.
  std::string Post(size_t body_size) const {
    return Exchange("POST /upload HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: " +
                    std::to_string(body_size) + "\r\n\r\n" + std::string(body_size, 'b'));
  }
  // The status line of a GET of the target.
  std::string Get(const std::string& target) const {
    return Exchange("GET " + target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  }
  std::string Exchange(const std::string& req) const {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd);
      return "";
    }
    (void)!::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    std::string resp;
    char buf[4096];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) resp.append(buf, static_cast<size_t>(n));
    ::close(fd);
    return resp.substr(0, resp.find("\r\n"));
  }
  int port = 0;
};

TEST(NginxWrapper, PrivateDirectoriesUnderAnOpenUmaskAndWorkersStillKeepBodies) {
  ScriptedInstall inst;
  RealNginx nginx(inst);
  zc::testing::ScopedUmask open_umask(0);
  auto child = RunNginxCmd("zezer-avivo", inst.Paths());
  ASSERT_TRUE(child) << child.error().Message();
  std::string status;
  for (int i = 0; i < 300 && (status = nginx.Post(10)).empty(); ++i) std::this_thread::sleep_for(10ms);
  // 502: nginx read the body into its temporary folder and found no back end (500 would mean
  // the workers could not write there).
  EXPECT_EQ(nginx.Post(256 * 1024), "HTTP/1.1 502 Bad Gateway");
  auto folder = inst.Dir() / "nginx";
  EXPECT_EQ(zc::testing::ModeOf((folder / "logs").string()), 0750);
  EXPECT_EQ(zc::testing::ModeOf((folder / "temp").string()), 0750);
  EXPECT_EQ(zc::testing::ModeOf((folder / "logs" / "error.log").string()) & 07, 0);
  EXPECT_EQ(zc::testing::ModeOf((folder / "logs" / "access.log").string()) & 07, 0);
  EXPECT_EQ(Slurp(folder / "nginx.pid"), std::to_string((*child)->Pid()) + "\n");
  StopNginx(*child);
  (*child)->Wait();
}

// nginx's error log names the request of each failure, with its query: what reaches the file is
// masked, the failure's words kept.
TEST(NginxWrapper, TheErrorLogKeepsNoCredentialOfARequest) {
  ScriptedInstall inst;
  RealNginx nginx(inst);
  auto child = RunNginxCmd("zezer-avivo", inst.Paths());
  ASSERT_TRUE(child) << child.error().Message();
  for (int i = 0; i < 300 && nginx.Post(10).empty(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(nginx.Get("/api/v3/file?uploaderSign=SIGN-SECRET&token=TOKEN-SECRET&x=1"), "HTTP/1.1 502 Bad Gateway");
  const auto log = inst.Dir() / "nginx" / "logs" / "error.log";
  std::string text;
  for (int i = 0; i < 300 && text.find("uploaderSign=***") == std::string::npos; ++i) {
    std::this_thread::sleep_for(10ms);
    text = Slurp(log);
  }
  EXPECT_NE(text.find("connect() failed"), std::string::npos) << text;
  EXPECT_NE(text.find("request: \"GET /api/v3/file?uploaderSign=***&token=***&x=1 HTTP/1.1\""), std::string::npos) << text;
  EXPECT_EQ(text.find("SECRET"), std::string::npos) << text;
  EXPECT_EQ(zc::testing::ModeOf(log.string()) & 07, 0);
  StopNginx(*child);
  (*child)->Wait();
}

TEST(NginxWrapper, RefusesFoldersAnotherUserPlanted) {
  struct Case {
    const char* name;
    std::function<bool(const std::filesystem::path& folder, const std::filesystem::path& elsewhere)> plant;
    std::string message;
  };
  const Case cases[] = {
      {"logs as a link", [](auto& folder, auto& elsewhere) {
         return ::symlink(elsewhere.c_str(), (folder / "logs").c_str()) == 0;
       }, "logs is a symbolic link"},
      {"temp of another user", [](auto& folder, auto&) { return ::mkdir((folder / "temp").c_str(), 0777) == 0; },
       "temp belongs to another user"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedInstall inst;
    RealNginx nginx(inst);
    auto folder = inst.Dir() / "nginx";
    auto elsewhere = inst.Dir() / "elsewhere";
    std::filesystem::create_directories(elsewhere);
    ::chmod(inst.Dir().c_str(), 0755);
    ::chmod(folder.c_str(), 0777);  // a folder others may write to
    ASSERT_TRUE(zc::testing::AsNobody([&] { return c.plant(folder, elsewhere); }));
    process::Command cmd;
    cmd.path = (folder / "nginx").string();
    cmd.dir = folder.string();
    cmd.capture_stderr = true;
    auto child = process::Start(cmd);
    ASSERT_TRUE(child);
    EXPECT_EQ((*child)->Wait().AsError().Message(), "exit status 1");
    EXPECT_NE((*child)->Stderr().find(c.message), std::string::npos) << (*child)->Stderr();
    EXPECT_TRUE(std::filesystem::is_empty(elsewhere));
    EXPECT_FALSE(std::filesystem::exists(folder / "nginx.pid"));
  }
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


// The lines a logger writes, kept in memory.
class KeptLines : public log::Sink {
 public:
  void Write(std::string_view line) override {
    std::lock_guard lock(mu_);
    lines_.emplace_back(line);
  }
  std::vector<std::string> With(std::string_view part) const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& l : lines_) {
      if (l.find(part) != std::string::npos) out.push_back(l);
    }
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

class HostWithLogDir : public FakeHost {
 public:
  std::string dir;
  std::string LogDir() const override { return dir; }
};

size_t Lines(const std::filesystem::path& p) {
  std::string s = Slurp(p);
  return static_cast<size_t>(std::count(s.begin(), s.end(), '\n'));
}

// Quick pauses, so that a case sees several restarts: 50 ms doubling up to 200 ms, up after 300 ms.
constexpr UploaderPacing kQuickPacing{.first_backoff = 50ms, .max_backoff = 200ms, .settle = 300ms};

// An uploader that refuses to start (as the real one does without its sign secret) is started
// again with pauses that double up to their cap; each exit is an error line of the back end's log
// naming the child, its status and its last words, and readiness names it down until a run holds.
TEST(ServiceWrapper, AnUploaderThatExitsIsStartedAgainWithBackoffAndReportedDown) {
  ScriptedInstall inst;
  inst.Script("nginx/nginx", "exec sleep 60");
  inst.Script("uploader",
              "d=$(dirname \"$0\"); echo $$ >> \"$d/starts\"; [ -f \"$d/fixed\" ] && exec sleep 60; "
              "echo 'UPLOADER_REQUESTS_SIGN_SECRET is empty' >&2; exit 2");
  auto sink = std::make_shared<KeptLines>();
  FakeHost host;
  OneSlot<ServiceHost*> srv;
  OneSlot<Error> err;
  ServiceWrapper wrapper(host, srv, err, log::Logger(sink, log::Level::Debug), inst.Paths(), kQuickPacing);
  Running run(wrapper, srv);
  ASSERT_TRUE(run.started);
  ASSERT_TRUE(zc::testing::Eventually([&] { return sink->With("\"msg\":\"child process exited\"").size() >= 5; }))
      << Slurp(inst.Dir() / "starts");
  EXPECT_EQ(process::DownChildNames(), "uploader");
  auto exits = sink->With("\"msg\":\"child process exited\"");
  for (const auto& line : exits) {
    EXPECT_NE(line.find("\"child\":\"uploader\""), std::string::npos) << line;
    EXPECT_NE(line.find("\"level\":\"error\""), std::string::npos) << line;
    EXPECT_NE(line.find("\"status\":\"exit status 2\""), std::string::npos) << line;
    EXPECT_NE(line.find("\"output\":\"UPLOADER_REQUESTS_SIGN_SECRET is empty\""), std::string::npos) << line;
  }
  // The pauses double from the first up to the cap.
  const std::vector<std::string> pauses = {"50ms", "100ms", "200ms", "200ms", "200ms"};
  for (size_t i = 0; i < pauses.size(); ++i) {
    EXPECT_NE(exits[i].find("\"restartIn\":\"" + pauses[i] + "\""), std::string::npos) << exits[i];
  }
  EXPECT_FALSE(err.TryReceive().has_value()) << "the service runs on meanwhile";

  // Once the child holds, readiness has nothing down; the stop ends it and starts nothing more.
  std::ofstream(inst.Dir() / "fixed") << "";
  ASSERT_TRUE(zc::testing::Eventually([&] { return process::DownChildNames().empty(); }));
  auto supervisor = wrapper.Uploader();
  ASSERT_TRUE(supervisor);
  auto child = supervisor->Current();
  ASSERT_TRUE(child);
  EXPECT_FALSE(sink->With("\"msg\":\"child process started again\"").empty());
  run.Stop();
  EXPECT_FALSE(zc::testing::ProcessAlive(child->Pid()));
  const size_t starts = Lines(inst.Dir() / "starts");
  std::this_thread::sleep_for(400ms);  // over two pauses: a restart would have come by now
  EXPECT_EQ(Lines(inst.Dir() / "starts"), starts);
  EXPECT_EQ(process::DownChildNames(), "") << "a stopped supervisor is no longer counted";
}

// A stop that comes while the supervisor waits out a pause ends it at once: no start follows.
TEST(ServiceWrapper, AStopDuringTheUploadersPauseStartsItNoMore) {
  ScriptedInstall inst;
  inst.Script("nginx/nginx", "exec sleep 60");
  inst.Script("uploader", "echo $$ >> \"$(dirname \"$0\")/starts\"; exit 1");
  FakeHost host;
  OneSlot<ServiceHost*> srv;
  OneSlot<Error> err;
  ServiceWrapper wrapper(host, srv, err, log::Logger(std::make_shared<KeptLines>(), log::Level::Debug), inst.Paths(),
                         UploaderPacing{.first_backoff = 30s, .max_backoff = 30s, .settle = 300ms});
  Running run(wrapper, srv);
  ASSERT_TRUE(run.started);
  ASSERT_TRUE(zc::testing::Eventually([&] { return Lines(inst.Dir() / "starts") == 1; }));
  const auto asked = std::chrono::steady_clock::now();
  run.Stop();
  // Ended well within the pause it was waiting out.
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 20s);
  EXPECT_EQ(Lines(inst.Dir() / "starts"), 1u);
}

// With a log directory the uploader's output and log land there: its standard output and error in
// "uploader-output.log", its own log directory the back end's when it has none of its own.
TEST(ServiceWrapper, TheUploadersOutputGoesToTheBackEndsLogDirectory) {
  ScriptedInstall inst;
  inst.Script("nginx/nginx", "exec sleep 60");
  inst.Script("uploader", "echo \"dir=$UPLOADER_LOG_DIR\"; echo 'to stderr' >&2; exec sleep 60");
  ::unsetenv("UPLOADER_LOG_DIR");
  HostWithLogDir host;
  host.dir = (inst.Dir() / "logs").string();
  OneSlot<ServiceHost*> srv;
  OneSlot<Error> err;
  ServiceWrapper wrapper(host, srv, err, log::Logger(std::make_shared<KeptLines>(), log::Level::Debug), inst.Paths(),
                         kQuickPacing);
  Running run(wrapper, srv);
  ASSERT_TRUE(run.started);
  const auto out = std::filesystem::path(host.dir) / "uploader-output.log";
  ASSERT_TRUE(zc::testing::Eventually([&] {
    std::string s = Slurp(out);
    return s.find("dir=" + host.dir + "\n") != std::string::npos && s.find("to stderr\n") != std::string::npos;
  })) << Slurp(out);
  // The captured error text is kept too, for the exit line.
  EXPECT_TRUE(zc::testing::Eventually([&] {
    auto s = wrapper.Uploader();
    auto c = s ? s->Current() : nullptr;
    return c && c->Stderr() == "to stderr\n";
  }));
}

// The uploader's access log goes to its standard output, a line or two for every request, for as
// long as it runs: its output file is rotated as the back end's own logs are (10 MiB a file), and
// nothing written is lost on the way.
TEST(ServiceWrapper, TheUploadersOutputFileIsRotatedAsItGrows) {
  constexpr uintmax_t kWritten = 25u << 20;
  ScriptedInstall inst;
  inst.Script("nginx/nginx", "exec sleep 60");
  inst.Script("uploader", "d=$(dirname \"$0\"); yes '{\"level\":\"debug\",\"msg\":\"completed handling request\"}' | "
                          "head -c " + std::to_string(kWritten) + "; touch \"$d/written\"; exec sleep 60");
  ::unsetenv("UPLOADER_LOG_DIR");
  HostWithLogDir host;
  host.dir = (inst.Dir() / "logs").string();
  OneSlot<ServiceHost*> srv;
  OneSlot<Error> err;
  ServiceWrapper wrapper(host, srv, err, log::Logger(std::make_shared<KeptLines>(), log::Level::Debug), inst.Paths(),
                         kQuickPacing);
  Running run(wrapper, srv);
  ASSERT_TRUE(run.started);
  auto files = [&] {
    std::vector<std::pair<std::string, uintmax_t>> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(host.dir, ec)) {
      const std::string name = e.path().filename().string();
      if (name.starts_with("uploader-output")) out.emplace_back(name, std::filesystem::file_size(e.path(), ec));
    }
    return out;
  };
  auto total = [&] {
    uintmax_t n = 0;
    for (const auto& [name, size] : files()) n += size;
    return n;
  };
  ASSERT_TRUE(zc::testing::Eventually(
      [&] { return std::filesystem::exists(inst.Dir() / "written") && total() >= kWritten; }))
      << total();
  EXPECT_EQ(total(), kWritten);
  const auto kept = files();
  EXPECT_GE(kept.size(), 3u);
  for (const auto& [name, size] : kept) EXPECT_LE(size, uintmax_t{10} << 20) << name;
  EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(host.dir) / "uploader-output.log"));
}

// An output file that cannot be opened (something else in its place, a log folder that cannot be
// made) keeps the uploader from nothing: the line says why, its output goes where the back end's
// own does, and nothing is written through a link put in the file's place.
TEST(ServiceWrapper, AnUploaderOutputFileThatCannotBeOpenedLeavesTheUploaderRunning) {
  struct Case {
    std::string name;
    std::function<std::string(const std::filesystem::path& install)> prepare;  // gives the log folder
  };
  const std::vector<Case> cases = {
      {"a link to another file in the file's place",
       [](const std::filesystem::path& d) {
         std::filesystem::create_directories(d / "logs");
         std::ofstream(d / "elsewhere") << "kept\n";
         std::filesystem::create_symlink(d / "elsewhere", d / "logs" / "uploader-output.log");
         return (d / "logs").string();
       }},
      {"a folder in the file's place",
       [](const std::filesystem::path& d) {
         std::filesystem::create_directories(d / "logs" / "uploader-output.log");
         return (d / "logs").string();
       }},
      {"a log folder under a plain file",
       [](const std::filesystem::path& d) {
         std::ofstream(d / "plain") << "";
         return (d / "plain" / "logs").string();
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedInstall inst;
    inst.Script("nginx/nginx", "exec sleep 60");
    inst.Script("uploader", "d=$(dirname \"$0\"); echo 'uploader output'; touch \"$d/started\"; exec sleep 60");
    ::unsetenv("UPLOADER_LOG_DIR");
    HostWithLogDir host;
    host.dir = c.prepare(inst.Dir());
    auto sink = std::make_shared<KeptLines>();
    OneSlot<ServiceHost*> srv;
    OneSlot<Error> err;
    ServiceWrapper wrapper(host, srv, err, log::Logger(sink, log::Level::Debug), inst.Paths(), kQuickPacing);
    Running run(wrapper, srv);
    ASSERT_TRUE(run.started);
    EXPECT_TRUE(zc::testing::Eventually([&] { return std::filesystem::exists(inst.Dir() / "started"); }));
    const auto said = sink->With("\"msg\":\"failed open child output file\"");
    ASSERT_FALSE(said.empty());
    EXPECT_NE(said.front().find("\"level\":\"error\""), std::string::npos) << said.front();
    EXPECT_NE(said.front().find("\"child\":\"uploader\""), std::string::npos) << said.front();
    EXPECT_TRUE(zc::testing::Eventually([&] { return process::DownChildNames().empty(); }));
    EXPECT_FALSE(err.TryReceive().has_value());
    if (std::filesystem::exists(inst.Dir() / "elsewhere")) EXPECT_EQ(Slurp(inst.Dir() / "elsewhere"), "kept\n");
  }
}

}  // namespace
}  // namespace zc::cloud::main
