// The configuration sync service over the real tunnel server, stand-in agents on loopback, the
// loopback PostgreSQL and a nats-server of the process's own: cameras, groups and units mirrored,
// their announcements, the domain events, the time limit and the queries.
#include "world.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "common/log_test_util.h"
#include "common/pg/tx.h"
#include "common/queue/health.h"
#include "common/unavailable.h"
#include "support/nats_server.h"
#include "support/pgserver.h"
#include "support/stream_bodies.h"

namespace zc::configsync::testing {
namespace {

int64_t Domain() { return zt::FreshDomain(); }

TEST(ConfigSyncService, ADomainsCamerasAreMirroredNodeByNodeAndTheirChangesFollow) {
  World w;
  const int64_t d = Domain();
  w.site.SetNodes({"node-1", "node-2"});
  w.site.SetCameras("node-1", {CameraJSON("hosts/node-1/DeviceDravo.1/SourceEndpoint.video:0:0", "node-1", "Gate", R"(["g1"])")});
  w.site.SetCameras("node-2", {CameraJSON("hosts/node-2/DeviceDravo.2/SourceEndpoint.video:0:0", "node-2", "Yard")});
  w.Connect(d, "node-1", kAllCaps);
  w.Connect(d, "node-1", kAllCaps);  // a second live connection of node-1: asked once
  w.Connect(d, "node-2", kAllCaps);
  Subject changed("reroz.domain.cameras.config.changed");
  Subject units("zd.reroz.unit");

  ASSERT_FALSE(w.svc->syncConfigForDomain(*w.ctx, d)) << "first run";
  auto cams = *w.store->ListCameras(*w.ctx, d);
  ASSERT_EQ(cams.size(), 2u);
  std::sort(cams.begin(), cams.end(), [](auto& a, auto& b) { return a.AccessPoint < b.AccessPoint; });
  EXPECT_EQ(cams[0].DisplayName, std::optional<std::string>("Gate"));
  EXPECT_EQ(cams[0].VmsUid, std::optional<std::string>("hosts/node-1/DeviceDravo.1"));
  EXPECT_EQ(cams[0].GroupsIDs, std::vector<std::string>{"g1"});
  EXPECT_EQ(cams[0].CountStreams, 2);
  EXPECT_EQ(cams[0].SerialNumber, std::optional<std::string>("SN"));
  int node_asks = 0;
  for (const auto& s : w.site.Seen()) node_asks += s.find("/node/cameras node-1") != std::string::npos;
  EXPECT_EQ(node_asks, 1) << fmt::format("{}", fmt::join(w.site.Seen(), "\n"));
  EXPECT_EQ(w.Count("SELECT COUNT(*) FROM cf_syncs WHERE domain_id = " + std::to_string(d)), 1);
  auto seen = changed.Wait(1);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], R"({"domainId":)" + std::to_string(d) + "}");
  auto stats = units.Wait(1);
  ASSERT_EQ(stats.size(), 1u);
  EXPECT_NE(stats[0].find(R"("event_type":"unit.statistics.success")"), std::string::npos) << stats[0];
  EXPECT_NE(stats[0].find(R"("unit_type":"unit.type.camera")"), std::string::npos);
  EXPECT_NE(stats[0].find(R"("node_name":"node-1")"), std::string::npos);
  EXPECT_NE(stats[0].find(R"("parameter_value":2)"), std::string::npos);

  // Nothing changed: no sync row, the announcement all the same, no statistics.
  ASSERT_FALSE(w.svc->syncConfigForDomain(*w.ctx, d));
  EXPECT_EQ(w.Count("SELECT COUNT(*) FROM cf_syncs WHERE domain_id = " + std::to_string(d)), 1);
  EXPECT_EQ(changed.Wait(2).size(), 2u);
  EXPECT_EQ(units.Wait(2, 500ms).size(), 1u);

  // node-2 leaves the domain: its cameras go before the difference (not counted in the run).
  w.site.SetNodes({"node-1"});
  w.site.SetCameras("node-2", {});
  ASSERT_FALSE(w.svc->syncConfigForDomain(*w.ctx, d));
  EXPECT_EQ(w.store->ListCameras(*w.ctx, d)->size(), 1u);
  EXPECT_EQ(w.Count("SELECT COUNT(*) FROM cf_syncs WHERE domain_id = " + std::to_string(d)), 1);
}

TEST(ConfigSyncService, AgentsThatCannotListNodesOrNodeCamerasAreAskedForTheWholeDomain) {
  World w;
  const int64_t d = Domain();
  w.site.SetCameras("node-1", {CameraJSON("hosts/node-1/DeviceDravo.1/SourceEndpoint.video:0:0", "node-1")});
  w.site.SetCameras("node-2", {CameraJSON("hosts/node-2/DeviceDravo.2/SourceEndpoint.video:0:0", "node-2")});
  w.Connect(d, "node-1", R"(["agent.cap.list.cameras"])");
  w.Connect(d, "node-2", R"(["agent.cap.node.list.cameras"])");
  ASSERT_FALSE(w.svc->syncConfigForDomain(*w.ctx, d));
  EXPECT_EQ(w.store->ListCameras(*w.ctx, d)->size(), 2u);
  for (const auto& s : w.site.Seen()) EXPECT_EQ(s.find("/node/cameras"), std::string::npos) << s;

  // A domain without any live connection fails at the node list.
  Error err = w.svc->syncConfigForDomain(*w.ctx, Domain());
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Message().starts_with("failed get domain nodes with error: ")) << err.Message();
}

TEST(ConfigSyncService, ACameraSyncLongerThanItsLimitTimesOutAndFourTimeOutsOpenTheBreaker) {
  World w(300ms);
  const int64_t d = Domain();
  w.site.SetCameras("node-1", {CameraJSON("a:0:0", "node-1")});
  w.Connect(d, "node-1", kAllCaps);
  w.site.slow_ms = 1500;
  for (int i = 0; i < 4; ++i) {
    Error err = w.svc->cbExecSyncDomainCameraConfig(Context(), Quiet(), d);
    EXPECT_EQ(err, service::ErrSyncTimeout()) << i << ": " << err.Message();
  }
  Error refused = w.svc->cbExecSyncDomainCameraConfig(Context(), Quiet(), d);
  EXPECT_TRUE(refused.Message().starts_with("operation interrupted by circuit breaker: circuit breaker is open"))
      << refused.Message();
  // The runs that outlived their limit wrote nothing.
  std::this_thread::sleep_for(2s);
  EXPECT_TRUE(w.store->ListCameras(*w.ctx, d)->empty());
}

// The breaker opened by another domain's time-outs refuses the camera sync that a node's coming
// online asked for: the run is put off until the breaker lets runs through and then mirrors the
// domain; a breaker that stays open has it given up after a bounded number of put-offs, the
// domain's key free again for the next request.
TEST(ConfigSyncService, ACameraSyncTheBreakerRefusesIsPutOffUntilItLetsRunsThrough) {
  World w;
  auto sink = std::make_shared<log::testutil::MemorySink>();
  // The breaker's clock stands still until the test moves it.
  auto skew = std::make_shared<std::atomic<int64_t>>(0);
  const auto base = std::chrono::steady_clock::now();
  service::CircuitBreaker::Settings bs;
  bs.open_timeout = 200ms;
  w.breaker = std::make_shared<service::CircuitBreaker>(
      bs, Quiet(), [base, skew] { return base + std::chrono::milliseconds(skew->load()); });
  w.deps.breaker = w.breaker;
  w.deps.logger = log::Logger(sink, log::Level::Warn);
  w.svc = std::make_shared<service::Service>(w.deps);
  w.svc->SetNodeOnlineDelay([] { return 10ms; });
  const auto trip = [&] {
    for (int i = 0; i < 4; ++i) {
      (void)w.breaker->Execute([] { return service::ErrSyncTimeout(); },
                               [](const Error& e) { return e == service::ErrSyncTimeout(); });
    }
    ASSERT_TRUE(w.breaker->Refuses());
  };
  const auto lines = [&](std::string_view with) {
    std::lock_guard lk(sink->mu);
    return std::count_if(sink->lines.begin(), sink->lines.end(),
                         [&](const std::string& l) { return l.find(with) != std::string::npos; });
  };
  const auto wait_for = [&](const std::function<bool()>& done) {
    for (int i = 0; i < 1000 && !done(); ++i) std::this_thread::sleep_for(20ms);
    return done();
  };

  const int64_t d = Domain();
  w.site.SetNodes({"node-1"});
  w.site.SetCameras("node-1", {CameraJSON("hosts/node-1/DeviceDravo.1/SourceEndpoint.video:0:0", "node-1", "Gate")});
  w.Connect(d, "node-1", kAllCaps);
  ASSERT_NO_FATAL_FAILURE(trip());
  ASSERT_FALSE(w.svc->HandleDomainNodeWentOnline(Context(), d, "node-1"));
  ASSERT_TRUE(wait_for([&] { return lines("circuit breaker") > 0; })) << "the run was never refused";
  EXPECT_TRUE(w.store->ListCameras(*w.ctx, d)->empty());
  skew->fetch_add(3'600'000);  // the open hour is over: trial runs go through
  EXPECT_TRUE(wait_for([&] { return w.store->ListCameras(*w.ctx, d)->size() == 1u; }))
      << "the refused run was dropped";
  EXPECT_EQ(lines("camera sync of the domain failed"), 0);

  // A breaker that stays open: put off a bounded number of times, then given up.
  const int64_t e = Domain();
  w.site.SetCameras("node-2", {CameraJSON("hosts/node-2/DeviceDravo.2/SourceEndpoint.video:0:0", "node-2", "Yard")});
  w.site.SetNodes({"node-1", "node-2"});
  w.Connect(e, "node-2", kAllCaps);
  ASSERT_NO_FATAL_FAILURE(trip());
  const auto put_offs_before = lines("put off");
  ASSERT_FALSE(w.svc->HandleDomainNodeWentOnline(Context(), e, "node-2"));
  ASSERT_TRUE(wait_for([&] { return lines("camera sync of the domain failed") > 0; })) << "never given up";
  EXPECT_EQ(lines("put off") - put_offs_before, service::kMaxCameraSyncPutOffs);
  EXPECT_TRUE(w.store->ListCameras(*w.ctx, e)->empty());
  // The domain's key is free again: the next request, once the breaker lets runs through, runs.
  skew->fetch_add(3'600'000);
  ASSERT_FALSE(w.svc->HandleDomainNodeWentOnline(Context(), e, "node-2"));
  EXPECT_TRUE(wait_for([&] { return w.store->ListCameras(*w.ctx, e)->size() == 1u; }));
}

// The real client of the agents, with one node's tunnel cut right after the run has read which
// nodes are online (the node's agent vanishes between the run's two looks at the registry).
class CutAfterOnlineNames final : public service::ZRPService {
 public:
  CutAfterOnlineNames(std::shared_ptr<service::ZRPService> real, std::function<void()> cut)
      : real_(std::move(real)), cut_(std::move(cut)) {}
  Result<service::DomainCameras> GetCamerasByDomain(const Context& ctx, int64_t domain_id) override {
    return real_->GetCamerasByDomain(ctx, domain_id);
  }
  Result<std::vector<model::VMSDomainNode>> GetDomainNodes(const Context& ctx, int64_t domain_id) override {
    return real_->GetDomainNodes(ctx, domain_id);
  }
  Result<std::set<std::string>> GetDomainOnlineServersNames(const Context& ctx, int64_t domain_id) override {
    auto names = real_->GetDomainOnlineServersNames(ctx, domain_id);
    if (cut_) std::exchange(cut_, nullptr)();
    return names;
  }
  Result<model::RemoteGroups> GetGroupsByDomain(const Context& ctx, int64_t domain_id) override {
    return real_->GetGroupsByDomain(ctx, domain_id);
  }

 private:
  std::shared_ptr<service::ZRPService> real_;
  std::function<void()> cut_;
};

// A node whose tunnel is cut mid-run said nothing of its cameras: they stay in the mirror, as they
// do while the node is offline, and go only when the node, back online, no longer reports them.
TEST(ConfigSyncService, ANodeCutOffMidRunOrOfflineKeepsItsCamerasUntilItReportsThemGone) {
  World w;
  const int64_t d = Domain();
  const std::string yard = "hosts/node-2/DeviceDravo.2/SourceEndpoint.video:0:0";
  const std::string shed = "hosts/node-2/DeviceDravo.3/SourceEndpoint.video:0:0";
  w.site.SetNodes({"node-1", "node-2"});
  w.site.SetCameras("node-1", {CameraJSON("hosts/node-1/DeviceDravo.1/SourceEndpoint.video:0:0", "node-1")});
  w.site.SetCameras("node-2", {CameraJSON(yard, "node-2", "Yard"), CameraJSON(shed, "node-2", "Shed")});
  w.Connect(d, "node-1", kAllCaps);
  w.Connect(d, "node-2", kAllCaps);
  ASSERT_FALSE(w.svc->syncConfigForDomain(*w.ctx, d));
  ASSERT_EQ(w.store->ListCameras(*w.ctx, d)->size(), 3u);

  auto real = w.deps.zrp;
  auto online = [&] {
    auto names = real->GetDomainOnlineServersNames(Context(), d);
    return names ? *names : std::set<std::string>{};
  };
  w.WrapAgents([&](std::shared_ptr<service::ZRPService> agents) {
    return std::make_shared<CutAfterOnlineNames>(std::move(agents), [&] {
      w.agents[1]->Kill();
      for (int i = 0; i < 1000 && online().contains("node-2"); ++i) std::this_thread::sleep_for(10ms);
    });
  });
  Error err = w.svc->syncConfigForDomain(*w.ctx, d);
  ASSERT_FALSE(err) << err.Message();
  ASSERT_FALSE(online().contains("node-2")) << "the cut tunnel is still listed";
  EXPECT_EQ(w.store->ListCameras(*w.ctx, d)->size(), 3u) << "the cut node's cameras were dropped";

  // Offline, node-2 keeps its cameras run after run, whatever its site now holds.
  w.site.SetCameras("node-2", {CameraJSON(yard, "node-2", "Yard")});
  ASSERT_FALSE(w.svc->syncConfigForDomain(*w.ctx, d));
  EXPECT_EQ(w.store->ListCameras(*w.ctx, d)->size(), 3u);

  // Back online, node-2 answers for itself: the camera it no longer has goes.
  w.Connect(d, "node-2", kAllCaps);
  ASSERT_FALSE(w.svc->syncConfigForDomain(*w.ctx, d));
  auto cams = *w.store->ListCameras(*w.ctx, d);
  ASSERT_EQ(cams.size(), 2u);
  for (const auto& c : cams) EXPECT_NE(c.AccessPoint, shed);
}

// The real client of the agents, where a run is held once the agents have answered it (the run
// then goes on to write what they said), until the test lets it go.
class HeldAfterTheAgentsAnswer final : public service::ZRPService {
 public:
  explicit HeldAfterTheAgentsAnswer(std::shared_ptr<service::ZRPService> real) : real_(std::move(real)) {}
  Result<service::DomainCameras> GetCamerasByDomain(const Context& ctx, int64_t domain_id) override {
    auto got = real_->GetCamerasByDomain(ctx, domain_id);
    Hold();
    return got;
  }
  Result<std::vector<model::VMSDomainNode>> GetDomainNodes(const Context& ctx, int64_t domain_id) override {
    auto got = real_->GetDomainNodes(ctx, domain_id);
    if (hold_nodes) Hold();
    return got;
  }
  Result<std::set<std::string>> GetDomainOnlineServersNames(const Context& ctx, int64_t domain_id) override {
    return real_->GetDomainOnlineServersNames(ctx, domain_id);
  }
  Result<model::RemoteGroups> GetGroupsByDomain(const Context& ctx, int64_t domain_id) override {
    auto got = real_->GetGroupsByDomain(ctx, domain_id);
    Hold();
    return got;
  }
  // Waits until a run is held.
  void WaitHeld() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return held_; });
  }
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }
  std::atomic<bool> hold_nodes{false};

 private:
  void Hold() {
    std::unique_lock lock(mu_);
    held_ = true;
    cv_.notify_all();
    cv_.wait(lock, [&] { return released_; });
  }
  std::shared_ptr<service::ZRPService> real_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false, released_ = false;
};

// A domain deleted while a camera sync, a group sync or a unit push of it is under way (its agents
// have answered, the write is still to come) keeps nothing in the mirror: the run writes nothing,
// announces nothing and is not failed; later runs of it write nothing either.
TEST(ConfigSyncService, ARunUnderWayWritesNothingBackForADomainDeletedMeanwhile) {
  enum class Run { Cameras, Groups, Units };
  for (Run run : {Run::Cameras, Run::Groups, Run::Units}) {
    SCOPED_TRACE(static_cast<int>(run));
    World w;
    const int64_t d = Domain();
    const std::string id = std::to_string(d);
    w.site.SetNodes({"node-1"});
    w.site.SetCameras("node-1", {CameraJSON("hosts/node-1/DeviceDravo.1/SourceEndpoint.video:0:0", "node-1")});
    w.site.SetGroups(R"({"groups":[{"groupId":"root","name":"Root","description":"","parent":"","groups":[]}]})");
    w.Connect(d, "node-1", kAllCaps);
    std::shared_ptr<HeldAfterTheAgentsAnswer> held;
    w.WrapAgents([&](std::shared_ptr<service::ZRPService> agents) {
      held = std::make_shared<HeldAfterTheAgentsAnswer>(std::move(agents));
      held->hold_nodes = run == Run::Units;
      return held;
    });
    auto archive = std::make_shared<model::units::RemoteArchive>();
    archive->Data = {"a1", "MultimediaStorage"};
    archive->Size = 10;
    model::units::RemoteUnitDiff push;
    push.NodeName = "node-1";
    push.Added = {archive};
    auto once = [&]() -> Error {
      switch (run) {
        case Run::Cameras: return w.svc->syncConfigForDomain(*w.ctx, d);
        case Run::Groups: return w.svc->syncGroupsForDomain(*w.ctx, d);
        case Run::Units: return w.svc->SaveUnitsForDomain(*w.ctx, d, push);
      }
      return Error();
    };
    auto mirrored = [&] {
      return w.Count("SELECT (SELECT COUNT(*) FROM cf_cameras WHERE domain_id = " + id +
                     ") + (SELECT COUNT(*) FROM cf_groups WHERE domain_id = " + id +
                     ") + (SELECT COUNT(*) FROM cf_archives WHERE domain_id = " + id +
                     ") + (SELECT COUNT(*) FROM cf_syncs WHERE domain_id = " + id + ")");
    };
    Subject cameras("reroz.domain.cameras.config.changed"), groups("reroz.domain.groups.config.changed");
    Error ran;
    std::thread runner([&] { ran = once(); });
    held->WaitHeld();
    ASSERT_FALSE(w.svc->HandleDeleteDomain(Context(), d));
    held->Release();
    runner.join();
    EXPECT_FALSE(ran) << ran.Message();
    EXPECT_EQ(mirrored(), 0) << "the deleted domain's objects were written back";
    // Held no more, a run of the deleted domain writes nothing either.
    EXPECT_FALSE(once());
    EXPECT_EQ(mirrored(), 0);
    // Its announcements would be sent by now, each run having returned.
    for (Subject* subject : {&cameras, &groups}) {
      for (const std::string& m : subject->Wait(1, 300ms)) EXPECT_EQ(m.find(R"("domainId":)" + id + "}"), std::string::npos) << m;
    }
  }
}

// A node whose agent answers its camera list with an error, half a document, a cut connection, a
// list nested beyond reason or one longer than the agents' bound fails the run: nothing of the run
// is applied, neither the node's cameras lost nor the other node's changes taken half, and the
// next good answer is.
TEST(ConfigSyncService, ABadCameraAnswerOfOneNodeChangesNothingOfTheMirror) {
  World w;
  const int64_t d = Domain();
  constexpr size_t kBound = 64 * 1024;  // the agents' list answers are read up to this here
  w.WrapAgents([&](std::shared_ptr<service::ZRPService>) {
    return service::NewZRPServiceClient(std::make_shared<zc::zrp::registry::ConnServiceHTTPClient>(
                                            "127.0.0.1:" + std::to_string(w.tunnel->InternalPort())),
                                        kBound);
  });
  const std::string gate = "hosts/node-1/DeviceDravo.1/SourceEndpoint.video:0:0";
  const std::string yard = "hosts/node-2/DeviceDravo.2/SourceEndpoint.video:0:0";
  w.site.SetNodes({"node-1", "node-2"});
  w.site.SetCameras("node-1", {CameraJSON(gate, "node-1", "Gate")});
  w.site.SetCameras("node-2", {CameraJSON(yard, "node-2", "Yard")});
  w.Connect(d, "node-1", kAllCaps);
  w.Connect(d, "node-2", kAllCaps);
  ASSERT_FALSE(w.svc->syncConfigForDomain(*w.ctx, d));
  auto names = [&] {
    std::map<std::string, std::string> out;
    auto cams = w.store->ListCameras(*w.ctx, d);
    EXPECT_TRUE(cams) << cams.error().Message();
    for (const auto& c : cams ? *cams : std::vector<CFCamera>{}) out[c.AccessPoint] = c.DisplayName.value_or("");
    return out;
  };
  const std::map<std::string, std::string> before = {{gate, "Gate"}, {yard, "Yard"}};
  ASSERT_EQ(names(), before);
  // node-1's camera renamed, node-2's gone: neither is taken while node-2 answers badly.
  w.site.SetCameras("node-1", {CameraJSON(gate, "node-1", "Main gate")});
  w.site.SetCameras("node-2", {});
  auto answer = [](const std::string& status, const std::string& body, size_t length) {
    return fmt::format("HTTP/1.1 {}\r\nContent-Type: application/json\r\nContent-Length: {}\r\n\r\n{}", status, length,
                       body);
  };
  const std::string half = "[" + CameraJSON("hosts/node-2/DeviceDravo.9/SourceEndpoint.video:0:0", "node-2");
  const std::string deep = std::string(5000, '[') + std::string(5000, ']');
  const std::string nameless = "[" + CameraJSON("", "node-2", "Yard") + "]";
  std::string huge = "[";
  for (int i = 0; huge.size() <= kBound; ++i) {
    const std::string ap = fmt::format("hosts/node-2/DeviceDravo.{}/SourceEndpoint.video:0:0", i);
    huge += (i ? "," : "") + CameraJSON(ap, "node-2");
  }
  huge += "]";
  const struct {
    const char* name;
    std::string raw;
  } cases[] = {
      {"an error", answer("500 Internal Server Error", R"({"error":"vms busy"})", 20)},
      {"half a document", answer("200 OK", half.substr(0, half.size() / 2), half.size() / 2)},
      {"a connection cut mid-body", answer("200 OK", half.substr(0, half.size() / 2), half.size())},
      {"a list nested beyond reason", answer("200 OK", deep, deep.size())},
      {"a null list", answer("200 OK", "null", 4)},
      {"an object for a list", answer("200 OK", "{}", 2)},
      {"a list of nulls", answer("200 OK", "[null]", 6)},
      {"a camera without its access point", answer("200 OK", nameless, nameless.size())},
      {"a list longer than the bound", answer("200 OK", huge, huge.size())},
  };
  for (const auto& c : cases) {
    w.site.SetRawCameraAnswer("node-2", c.raw);
    Error err = w.svc->syncConfigForDomain(*w.ctx, d);
    ASSERT_TRUE(err) << c.name;
    EXPECT_TRUE(err.Message().starts_with("failed received remote cameras with error: "))
        << c.name << ": " << err.Message();
    EXPECT_EQ(names(), before) << c.name;
  }
  EXPECT_TRUE(w.svc->syncConfigForDomain(*w.ctx, d).Message().ends_with("response body over 65536 bytes"));
  w.site.SetRawCameraAnswer("node-2", "");
  ASSERT_FALSE(w.svc->syncConfigForDomain(*w.ctx, d));
  EXPECT_EQ(names(), (std::map<std::string, std::string>{{gate, "Main gate"}}));
}

// A one-node site of one camera, its gate, and a root group "Root", connected and mirrored once.
void MirrorGateSite(World& w, int64_t d, const std::string& gate) {
  w.site.SetNodes({"node-1"});
  w.site.SetCameras("node-1", {CameraJSON(gate, "node-1", "Gate")});
  w.site.SetGroups(R"({"groups":[{"groupId":"root","name":"Root","description":"","parent":"","groups":[]}]})");
  w.Connect(d, "node-1", kAllCaps);
  ASSERT_FALSE(w.svc->syncConfigForDomain(*w.ctx, d));
  ASSERT_FALSE(w.svc->syncGroupsForDomain(*w.ctx, d));
}

constexpr std::string_view kGate = "hosts/node-1/DeviceDravo.1/SourceEndpoint.video:0:0";
constexpr std::string_view kOdd = "hosts/node-1/DeviceDravo.7/SourceEndpoint.video:0:0";

// A camera with an odd text, as node-1 reports it, and what the mirror keeps of it.
struct OddCamera {
  const char* name;
  std::string camera;
  std::string ap, display_name, group;
};

// Mirrors the gate site, then the odd camera beside the gate and the groups as `groups` reports
// them: what is kept is what the case and `kept_groups` (id to "name|description|children") say,
// and the same answers again count as no change.
void ExpectOddTextsKept(const OddCamera& c, const std::string& groups,
                        const std::map<std::string, std::string>& kept_groups) {
  SCOPED_TRACE(c.name);
  const std::string gate(kGate);
  World w;
  const int64_t d = Domain();
  const std::string syncs = "SELECT COUNT(*) FROM cf_syncs WHERE domain_id = " + std::to_string(d);
  ASSERT_NO_FATAL_FAILURE(MirrorGateSite(w, d, gate));

  w.site.SetCameras("node-1", {CameraJSON(gate, "node-1", "Main gate"), c.camera});
  Error err = w.svc->syncConfigForDomain(*w.ctx, d);
  ASSERT_FALSE(err) << err.Message();
  std::map<std::string, std::string> names;
  const auto cams = w.store->ListCameras(*w.ctx, d);
  ASSERT_TRUE(cams) << cams.error().Message();
  for (const auto& cam : *cams) {
    names[cam.AccessPoint] = cam.DisplayName.value_or("");
    if (cam.AccessPoint == c.ap) {
      EXPECT_EQ(cam.GroupsIDs, c.group.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.group});
    }
  }
  EXPECT_EQ(names, (std::map<std::string, std::string>{{gate, "Main gate"}, {c.ap, c.display_name}}));
  const int64_t runs = w.Count(syncs);
  ASSERT_FALSE(w.svc->syncConfigForDomain(*w.ctx, d));
  EXPECT_EQ(w.Count(syncs), runs) << "the same answer again counted as a change";

  w.site.SetGroups(groups);
  err = w.svc->syncGroupsForDomain(*w.ctx, d);
  ASSERT_FALSE(err) << err.Message();
  std::map<std::string, std::string> kept;
  const auto stored = w.store->ListGroups(*w.ctx, d);
  ASSERT_TRUE(stored) << stored.error().Message();
  for (const auto& g : *stored) {
    kept[g.GroupID] = g.Name.value_or("") + "|" + g.Description.value_or("") + "|" + fmt::format("{}", fmt::join(g.Groups, ","));
  }
  EXPECT_EQ(kept, kept_groups);
  const int64_t group_runs = w.Count(syncs);
  ASSERT_FALSE(w.svc->syncGroupsForDomain(*w.ctx, d));
  EXPECT_EQ(w.Count(syncs), group_runs) << "the same groups again counted as a change";
}

// A site may report texts holding a NUL character ("\u0000" in its JSON), which no text column
// can hold. The mirror keeps following the rest of the site: such a camera or group is kept with
// the character left out, and the next run finds nothing changed.
TEST(ConfigSyncService, ATextOfTheSiteWithANulCharacterStopsNoOtherChange) {
  const std::string odd(kOdd);
  const OddCamera cases[] = {
      {"in its name", CameraJSON(odd, "node-1", R"(Od\u0000d)"), odd, "Odd", ""},
      {"in a group id", CameraJSON(odd, "node-1", "Odd", R"(["g\u00001"])"), odd, "Odd", "g1"},
      {"in its access point", CameraJSON(R"(hosts/node-1/DeviceDravo.7/Source\u0000Endpoint.video:0:0)", "node-1", "Odd"),
       odd, "Odd", ""},
  };
  for (const auto& c : cases) {
    ExpectOddTextsKept(c,
                       R"({"groups":[{"groupId":"root","name":"Main","description":"","parent":"","groups":["y\u0000ard"]},)"
                       R"({"groupId":"yard","name":"Ya\u0000rd","description":"\u0000","parent":"root","groups":[]}]})",
                       {{"root", "Main||yard"}, {"yard", "Yard||"}});
  }
}

// A site may report a text that is no UTF-8: a stray byte, a character cut short, or a surrogate
// escape that is half of no pair. The mirror keeps following the rest of the site: such a text
// is read with U+FFFD in place of what is wrong (a pair of surrogate escapes stays the character
// it makes), and the next run finds nothing changed.
TEST(ConfigSyncService, ATextOfTheSiteThatIsNoUTF8StopsNoOtherChange) {
  const std::string odd(kOdd);
  const std::string r = "\xEF\xBF\xBD";  // U+FFFD
  const OddCamera cases[] = {
      {"a stray byte in its name", CameraJSON(odd, "node-1", "Od\xFF" "d"), odd, "Od" + r + "d", ""},
      {"a lone surrogate escape in its name", CameraJSON(odd, "node-1", R"(Od\ud800d)"), odd, "Od" + r + "d", ""},
      {"a pair of surrogate escapes in its name", CameraJSON(odd, "node-1", R"(Od\ud83d\ude00d)"), odd,
       "Od\xF0\x9F\x98\x80" "d", ""},
      {"a character cut short in a group id", CameraJSON(odd, "node-1", "Odd", "[\"g\xE2\x82" "1\"]"), odd, "Odd",
       "g" + r + r + "1"},
      {"a stray byte in its access point", CameraJSON("hosts/node-1/DeviceDravo.7/Source\x80" "Endpoint.video:0:0", "node-1", "Odd"),
       "hosts/node-1/DeviceDravo.7/Source" + r + "Endpoint.video:0:0", "Odd", ""},
  };
  for (const auto& c : cases) {
    ExpectOddTextsKept(c,
                       "{\"groups\":[{\"groupId\":\"root\",\"name\":\"Main\",\"description\":\"\",\"parent\":\"\",\"groups\":[\"yard\"]},"
                       "{\"groupId\":\"yard\",\"name\":\"Ya\xFF" "rd\",\"description\":\"\\udc00\",\"parent\":\"root\",\"groups\":[]}]}",
                       {{"root", "Main||yard"}, {"yard", "Ya" + r + "rd|" + r + "|"}});
  }
}

// A site whose own database restarts answers errors, lists cut short or bodies that are no
// group list for a while: none of it is taken for the site's groups, and the mirror stays whole.
TEST(ConfigSyncService, AGroupListTheSiteAnswersBadlyChangesNothingOfTheMirror) {
  World w;
  const int64_t d = Domain();
  ASSERT_NO_FATAL_FAILURE(MirrorGateSite(w, d, "hosts/node-1/DeviceDravo.1/SourceEndpoint.video:0:0"));
  w.site.SetGroups(R"({"groups":[{"groupId":"root","name":"Root","description":"","parent":"","groups":["yard"]},)"
                   R"({"groupId":"yard","name":"Yard","description":"","parent":"root","groups":[]}]})");
  ASSERT_FALSE(w.svc->syncGroupsForDomain(*w.ctx, d));
  auto groups = [&] {
    std::map<std::string, std::string> out;
    auto stored = w.store->ListGroups(*w.ctx, d);
    EXPECT_TRUE(stored) << stored.error().Message();
    for (const auto& g : stored ? *stored : std::vector<CFGroup>{}) out[g.GroupID] = g.Name.value_or("");
    return out;
  };
  const std::map<std::string, std::string> before = {{"root", "Root"}, {"yard", "Yard"}};
  ASSERT_EQ(groups(), before);
  // What the site holds meanwhile: the root renamed, the yard gone.
  w.site.SetGroups(R"({"groups":[{"groupId":"root","name":"Main","description":"","parent":"","groups":[]}]})");
  // The whole body unless a longer length is promised (the rest then never comes).
  auto answer = [](const std::string& status, const std::string& body, size_t length = 0) {
    return fmt::format("HTTP/1.1 {}\r\nContent-Type: application/json\r\nContent-Length: {}\r\n\r\n{}", status,
                       std::max(length, body.size()), body);
  };
  const std::string whole = R"({"groups":[{"groupId":"root","name":"Main","description":"","parent":"","groups":[]}]})";
  const std::string deep = R"({"groups":)" + std::string(5000, '[') + std::string(5000, ']') + "}";
  const std::string one = R"({"groupId":"root","name":"Main","description":"","parent":"","groups":[]})";
  const struct {
    const char* name;
    std::string raw;
  } cases[] = {
      {"an error", answer("500 Internal Server Error", R"({"error":"db"})")},
      {"the site away", answer("503 Service Unavailable", "")},
      {"half a document", answer("200 OK", whole.substr(0, whole.size() / 2))},
      {"a connection cut mid-body", answer("200 OK", whole.substr(0, whole.size() / 2), whole.size())},
      {"a list of another type", answer("200 OK", R"({"groups":"all"})")},
      {"a group without its id", answer("200 OK", R"({"groups":[{"name":"Main"}]})")},
      {"a group id of NUL alone",
       answer("200 OK", R"({"groups":[{"groupId":"\u0000","name":"Main","description":"","parent":"","groups":[]}]})")},
      {"a group id of another type",
       answer("200 OK", R"({"groups":[{"groupId":7,"name":"Main","description":"","parent":"","groups":[]}]})")},
      {"a list nested beyond reason", answer("200 OK", deep)},
      {"a list without its object", answer("200 OK", "[" + one + "]")},
      {"a null body", answer("200 OK", "null")},
      {"a list of nulls", answer("200 OK", R"({"groups":[null]})")},
  };
  for (const auto& c : cases) {
    w.site.SetRawDomainAnswer("/domain/groups", c.raw);
    Error err = w.svc->syncGroupsForDomain(*w.ctx, d);
    EXPECT_TRUE(err) << c.name;
    EXPECT_EQ(groups(), before) << c.name << ": " << err.Message();
    if (std::string_view(c.name) == "a group without its id") {
      EXPECT_EQ(err.Message(), "the site's group list holds 1 groups without an id");
    }
  }
  w.site.SetRawDomainAnswer("/domain/groups", "");
  ASSERT_FALSE(w.svc->syncGroupsForDomain(*w.ctx, d));
  EXPECT_EQ(groups(), (std::map<std::string, std::string>{{"root", "Main"}}));
}

// The node list decides which nodes left the domain, and so whose cameras and units go: a list
// the site answers badly while it restarts deletes none of them, in a camera sync or a unit push.
TEST(ConfigSyncService, ANodeListTheSiteAnswersBadlyDeletesNoNodesObjects) {
  World w;
  const int64_t d = Domain();
  w.site.SetNodes({"node-1", "node-2"});
  w.site.SetCameras("node-1", {CameraJSON("hosts/node-1/DeviceDravo.1/SourceEndpoint.video:0:0", "node-1")});
  w.site.SetCameras("node-2", {CameraJSON("hosts/node-2/DeviceDravo.2/SourceEndpoint.video:0:0", "node-2")});
  w.Connect(d, "node-1", kAllCaps);
  w.Connect(d, "node-2", kAllCaps);
  ASSERT_FALSE(w.svc->syncConfigForDomain(*w.ctx, d));
  auto archive = [](std::string uid) {
    auto a = std::make_shared<model::units::RemoteArchive>();
    a->Data = {std::move(uid), "MultimediaStorage"};
    a->Size = 1;
    return a;
  };
  ASSERT_FALSE(w.svc->SaveUnitsForDomain(*w.ctx, d, {.NodeName = "node-1", .Added = {archive("a1")}}));
  ASSERT_FALSE(w.svc->SaveUnitsForDomain(*w.ctx, d, {.NodeName = "node-2", .Added = {archive("a2")}}));
  auto nodes_of = [&] {
    std::set<std::string> cams, units;
    auto c = w.store->ListCameras(*w.ctx, d);
    EXPECT_TRUE(c) << c.error().Message();
    for (const auto& cam : c ? *c : std::vector<CFCamera>{}) cams.insert(cam.NodeName.value_or(""));
    auto a = w.store->ListArchives(*w.ctx, d);
    EXPECT_TRUE(a) << a.error().Message();
    for (const auto& arc : a ? *a : std::vector<CFArchive>{}) units.insert(arc.NodeName);
    return std::pair{cams, units};
  };
  const std::set<std::string> both = {"node-1", "node-2"};
  ASSERT_EQ(nodes_of(), std::pair(both, both));

  auto answer = [](const std::string& status, const std::string& body, size_t length = 0) {
    return fmt::format("HTTP/1.1 {}\r\nContent-Type: application/json\r\nContent-Length: {}\r\n\r\n{}", status,
                       std::max(length, body.size()), body);
  };
  const std::string whole = R"([{"name":"node-1","displayName":"node-1","state":1}])";
  const struct {
    const char* name;
    std::string raw;
  } cases[] = {
      {"an error", answer("500 Internal Server Error", R"({"error":"db"})")},
      {"an empty body", answer("200 OK", "")},
      {"a connection cut mid-body", answer("200 OK", whole.substr(0, whole.size() / 2), whole.size())},
      {"a null list", answer("200 OK", "null")},
      {"an object for a list", answer("200 OK", "{}")},
      {"a node without its name", answer("200 OK", R"([{"displayName":"node-1","state":1}])")},
      {"a name of another type", answer("200 OK", R"([{"name":1,"displayName":"node-1","state":1}])")},
      {"a list of nulls", answer("200 OK", "[null]")},
  };
  for (const auto& c : cases) {
    w.site.SetRawDomainAnswer("/domain/nodes", c.raw);
    Error err = w.svc->syncConfigForDomain(*w.ctx, d);
    Error pushed = w.svc->SaveUnitsForDomain(*w.ctx, d, {.NodeName = "node-1", .Added = {archive("a1")}});
    EXPECT_EQ(nodes_of(), std::pair(both, both)) << c.name << ": " << err.Message() << " / " << pushed.Message();
  }
  // A list of nodes without a name tells nothing of who left, and the push is taken all the same.
  w.site.SetRawDomainAnswer("/domain/nodes", answer("200 OK", R"([{"displayName":"node-1","state":1}])"));
  ASSERT_FALSE(w.svc->SaveUnitsForDomain(*w.ctx, d, {.NodeName = "node-1", .Added = {archive("a3")}}));
  EXPECT_EQ(w.store->ListArchives(*w.ctx, d)->size(), 3u);
  // A whole list without node-2 still tells that node-2 left.
  w.site.SetRawDomainAnswer("/domain/nodes", "");
  w.site.SetNodes({"node-1"});
  ASSERT_FALSE(w.svc->SaveUnitsForDomain(*w.ctx, d, {.NodeName = "node-1"}));
  EXPECT_EQ(nodes_of().second, std::set<std::string>{"node-1"});
}

TEST(ConfigSyncService, AKeyOfTheSiteNamedTwiceOrTooLongStopsNoOtherChange) {
  const std::string gate = "hosts/node-1/DeviceDravo.1/SourceEndpoint.video:0:0";
  const std::string long_ap = Unindexable("hosts/node-1/DeviceDravo.7/SourceEndpoint.video.") + ":0:0";
  const std::string long_group = Unindexable("g");
  auto group = [](const std::string& id, const std::string& name, const std::string& parent) {
    return fmt::format(R"({{"groupId":"{}","name":"{}","description":"","parent":"{}","groups":[]}})", id, name, parent);
  };
  const struct {
    const char* name;
    std::vector<std::string> cameras;  // what node-1 reports besides the gate
    std::vector<std::string> groups;   // what the site reports besides the root, now "Main"
    std::map<std::string, std::string> kept_groups;  // id -> name, besides the root
  } cases[] = {
      {"a camera's access point too long for a key", {CameraJSON(long_ap, "node-1", "Odd")}, {}, {}},
      {"a group's id too long for a key", {}, {group(long_group, "Odd", "root"), group("yard", "Yard", "root")},
       {{"yard", "Yard"}}},
      {"a group's id named twice", {}, {group("yard", "Yard", "root"), group("yard", "Back yard", "root")},
       {{"yard", "Back yard"}}},
  };
  for (const auto& c : cases) {
    World w;
    const int64_t d = Domain();
    const std::string syncs = "SELECT COUNT(*) FROM cf_syncs WHERE domain_id = " + std::to_string(d);
    ASSERT_NO_FATAL_FAILURE(MirrorGateSite(w, d, gate)) << c.name;

    std::vector<std::string> cams = {CameraJSON(gate, "node-1", "Main gate")};
    cams.insert(cams.end(), c.cameras.begin(), c.cameras.end());
    w.site.SetCameras("node-1", cams);
    std::vector<std::string> groups = {group("root", "Main", "")};
    groups.insert(groups.end(), c.groups.begin(), c.groups.end());
    w.site.SetGroups(fmt::format(R"({{"groups":[{}]}})", fmt::join(groups, ",")));
    for (int run = 0; run < 2; ++run) {  // the same answer again changes nothing more
      const int64_t before = w.Count(syncs);
      Error err = w.svc->syncConfigForDomain(*w.ctx, d);
      ASSERT_FALSE(err) << c.name << ": " << err.Message();
      err = w.svc->syncGroupsForDomain(*w.ctx, d);
      ASSERT_FALSE(err) << c.name << ": " << err.Message();
      const auto cams = w.store->ListCameras(*w.ctx, d);
      ASSERT_TRUE(cams) << cams.error().Message();
      std::map<std::string, std::string> names;
      for (const auto& cam : *cams) names[cam.AccessPoint] = cam.DisplayName.value_or("");
      EXPECT_EQ(names, (std::map<std::string, std::string>{{gate, "Main gate"}})) << c.name;
      const auto kept = w.store->ListGroups(*w.ctx, d);
      ASSERT_TRUE(kept) << kept.error().Message();
      std::map<std::string, std::string> stored;
      for (const auto& g : *kept) stored[g.GroupID] = g.Name.value_or("");
      auto want = c.kept_groups;
      want["root"] = "Main";
      EXPECT_EQ(stored, want) << c.name;
      if (run == 1) EXPECT_EQ(w.Count(syncs), before) << c.name << ": the same answer again counted as a change";
    }
  }

  // A long key that the index took (it compresses) in a mirror made before stays with its row.
  World w;
  const int64_t d = Domain();
  const std::string held = "hosts/node-1/DeviceDravo.8/SourceEndpoint.video." + std::string(3000, 'x') + ":0:0";
  w.site.SetNodes({"node-1"});
  w.site.SetCameras("node-1", {CameraJSON(held, "node-1", "Held")});
  w.Connect(d, "node-1", kAllCaps);
  ASSERT_EQ(w.Count(fmt::format("WITH i AS (INSERT INTO cf_cameras (id, node_name, domain_id, access_point, display_id, "
                                "display_name, model, vendor) VALUES (gen_random_uuid(), 'node-1', {}, '{}', '1', 'Old', "
                                "'M1', 'V') RETURNING id) SELECT COUNT(*) FROM i",
                                d, held)),
            1);
  const auto before = w.store->ListCameras(*w.ctx, d);
  ASSERT_TRUE(before && before->size() == 1u);
  Error err = w.svc->syncConfigForDomain(*w.ctx, d);
  ASSERT_FALSE(err) << err.Message();
  const auto after = w.store->ListCameras(*w.ctx, d);
  ASSERT_TRUE(after) << after.error().Message();
  ASSERT_EQ(after->size(), 1u);
  EXPECT_EQ(after->at(0).ID, before->at(0).ID);
  EXPECT_EQ(after->at(0).DisplayName.value_or(""), "Held");
}

// A camera the site names twice (one node listing it twice, or two nodes both listing one that
// moves between them) is taken once, as named last, and the rest of the site's changes follow.
TEST(ConfigSyncService, ACameraTheSiteNamesTwiceIsTakenOnceAndTheRestFollows) {
  const std::string gate(kGate);
  const std::string yard = "hosts/node-1/DeviceDravo.2/SourceEndpoint.video:0:0";
  const std::string shed = "hosts/node-2/DeviceDravo.3/SourceEndpoint.video:0:0";
  const struct {
    const char* name;
    bool mirrored_before;  // the gate site mirrored first (its gate named "Gate")
    std::map<std::string, std::vector<std::string>> cameras;  // node -> what it reports
    std::map<std::string, std::string> kept;                  // access point -> name
  } cases[] = {
      {"one node lists a camera twice",
       true,
       {{"node-1", {CameraJSON(gate, "node-1", "Main gate"), CameraJSON(yard, "node-1", "Yard"),
                    CameraJSON(gate, "node-1", "Main gate")}}},
       {{gate, "Main gate"}, {yard, "Yard"}}},
      {"two nodes list one camera",
       true,
       {{"node-1", {CameraJSON(gate, "node-1", "Main gate")}},
        {"node-2", {CameraJSON(gate, "node-2", "Main gate"), CameraJSON(shed, "node-2", "Shed")}}},
       {{gate, "Main gate"}, {shed, "Shed"}}},
      {"a new domain's first answer names a camera twice",
       false,
       {{"node-1", {CameraJSON(gate, "node-1", "Gate"), CameraJSON(yard, "node-1", "Yard"),
                    CameraJSON(gate, "node-1", "Main gate")}}},
       {{gate, "Main gate"}, {yard, "Yard"}}},
  };
  for (const auto& c : cases) {
    World w;
    const int64_t d = Domain();
    const std::string syncs = "SELECT COUNT(*) FROM cf_syncs WHERE domain_id = " + std::to_string(d);
    if (c.mirrored_before) {
      ASSERT_NO_FATAL_FAILURE(MirrorGateSite(w, d, gate)) << c.name;
    } else {
      w.site.SetNodes({"node-1"});
      w.Connect(d, "node-1", kAllCaps);
    }
    std::vector<std::string> nodes;
    for (const auto& [node, cams] : c.cameras) {
      nodes.push_back(node);
      w.site.SetCameras(node, cams);
    }
    w.site.SetNodes(nodes);
    if (c.cameras.contains("node-2")) w.Connect(d, "node-2", kAllCaps);
    for (int run = 0; run < 2; ++run) {  // the same answer again changes nothing more
      const int64_t before = w.Count(syncs);
      Error err = w.svc->syncConfigForDomain(*w.ctx, d);
      ASSERT_FALSE(err) << c.name << ": " << err.Message();
      const auto cams = w.store->ListCameras(*w.ctx, d);
      ASSERT_TRUE(cams) << cams.error().Message();
      std::map<std::string, std::string> names;
      for (const auto& cam : *cams) names[cam.AccessPoint] = cam.DisplayName.value_or("");
      EXPECT_EQ(cams->size(), names.size()) << c.name;
      EXPECT_EQ(names, c.kept) << c.name;
      if (run == 1) EXPECT_EQ(w.Count(syncs), before) << c.name << ": the same answer again counted as a change";
    }
  }
}

TEST(ConfigSyncService, SyncRequestsDuringARunMakeOneMoreRunOnly) {
  World w;
  const int64_t d = Domain();
  w.site.SetCameras("node-1", {CameraJSON("a:0:0", "node-1")});
  w.Connect(d, "node-1", kAllCaps);
  Subject changed("reroz.domain.cameras.config.changed");
  w.site.slow_ms = 400;
  for (int i = 0; i < 4; ++i) ASSERT_FALSE(w.svc->SyncConfigForDomainAsync(*w.ctx, d, 0ms));
  EXPECT_EQ(changed.Wait(2).size(), 2u);
  std::this_thread::sleep_for(1200ms);
  EXPECT_EQ(changed.Wait(3, 100ms).size(), 2u);
}

// A site that stalls mid-answer on its group list (its agent's connection staying up) holds the
// domain's group sync no longer than the sync limit: the run is given up and logged as failed, it
// ends at its fetch and writes nothing, and the request that came meanwhile runs after it, as does
// the next one.
TEST(ConfigSyncService, AGroupSyncTheSiteStallsIsGivenUpAtTheSyncLimitAndTheNextRequestsRun) {
  World w(300ms);
  auto sink = std::make_shared<log::testutil::MemorySink>();
  auto ctx = appcontext::NewAppContext(Context(), log::Logger(sink, log::Level::Error));
  const auto lines = [&](std::initializer_list<std::string_view> with) {
    std::lock_guard lk(sink->mu);
    return std::count_if(sink->lines.begin(), sink->lines.end(), [&](const std::string& l) {
      return std::all_of(with.begin(), with.end(), [&](std::string_view s) { return l.find(s) != std::string::npos; });
    });
  };
  const auto wait_for = [&](const std::function<bool()>& done) {
    for (int i = 0; i < 1000 && !done(); ++i) std::this_thread::sleep_for(20ms);
    return done();
  };
  const auto groups = [](const std::string& name) {
    return fmt::format(R"({{"groups":[{{"groupId":"root","name":"{}","description":"","parent":"","groups":[]}}]}})", name);
  };
  const int64_t d = Domain();
  const auto mirrored = [&] {
    auto stored = w.store->ListGroups(*w.ctx, d);
    return stored && stored->size() == 1 ? (*stored)[0].Name.value_or("") : std::string("?");
  };
  w.site.SetGroups(groups("Root"));
  w.Connect(d, "node-1", kAllCaps);
  ASSERT_FALSE(w.svc->syncGroupsForDomain(*w.ctx, d));

  w.site.SetGroups(groups("Stale"));
  w.site.StallNextGroupAnswer();
  ASSERT_FALSE(w.svc->SyncGroupsForDomainAsync(*ctx, d));
  ASSERT_TRUE(wait_for([&] { return w.site.stalled == 1; })) << "the site was not asked";
  w.site.SetGroups(groups("Main"));
  ASSERT_FALSE(w.svc->SyncGroupsForDomainAsync(*ctx, d));  // during the stall: one more run after it
  ASSERT_TRUE(wait_for([&] {
    return lines({"group sync of the domain failed", "request is taking too long to complete",
                  fmt::format(R"("domainId":{})", d)}) == 1;
  })) << "the stalled run was not given up";
  EXPECT_TRUE(wait_for([&] { return mirrored() == "Main"; })) << mirrored();
  // The given-up run ended at its fetch, the site still holding its answer.
  EXPECT_TRUE(wait_for([&] { return lines({"received remote groups"}) == 1; }));
  w.site.ReleaseStalled();

  w.site.SetGroups(groups("Yard"));
  ASSERT_FALSE(w.svc->SyncGroupsForDomainAsync(*ctx, d));
  EXPECT_TRUE(wait_for([&] { return mirrored() == "Yard"; })) << mirrored();
  EXPECT_EQ(lines({"group sync of the domain failed"}), 1);
}

TEST(ConfigSyncService, GroupsAreMirroredAndListedForTheUsersDomains) {
  World w;
  const int64_t d = Domain();
  w.site.SetGroups(R"({"groups":[{"groupId":"root","name":"Root","description":"","parent":"","groups":["yard"]},)"
                   R"({"groupId":"yard","name":"Yard","description":"d","parent":"root","groups":[]}]})");
  w.Connect(d, "node-1", kAllCaps);
  Subject changed("reroz.domain.groups.config.changed");
  ASSERT_FALSE(w.svc->syncGroupsForDomain(*w.ctx, d));
  EXPECT_EQ(w.store->ListGroups(*w.ctx, d)->size(), 2u);
  EXPECT_EQ(changed.Wait(1).at(0), R"({"domainId":)" + std::to_string(d) + "}");
  // The same groups again: nothing written, announced still.
  ASSERT_FALSE(w.svc->syncGroupsForDomain(*w.ctx, d));
  EXPECT_EQ(w.Count("SELECT COUNT(*) FROM cf_syncs WHERE domain_id = " + std::to_string(d)), 1);
  EXPECT_EQ(changed.Wait(2).size(), 2u);

  w.cloud.SetDomains(5, fmt::format(R"([{{"domainId":{},"permissions":{{"canViewCameras":false}}}}])", d));
  auto groups = w.svc->GetDomainGroupsByUser(*w.ctx, 5);
  ASSERT_TRUE(groups) << groups.error().Message();
  EXPECT_EQ(groups->size(), 2u);
  EXPECT_EQ(w.cloud.last_service_token, std::string(40, 't'));  // the internal token goes along
  EXPECT_TRUE(w.svc->GetDomainGroupsByUser(*w.ctx, 6)->empty());  // a user with no domain
}

TEST(ConfigSyncService, PushedUnitsAreStoredCountedAndAnnouncedPerNode) {
  World w;
  const int64_t d = Domain();
  w.site.SetNodes({"node-1"});
  w.Connect(d, "node-1", kAllCaps);
  Subject stats("zd.reroz.unit");
  auto archive = [](std::string uid, int64_t size) {
    auto a = std::make_shared<model::units::RemoteArchive>();
    a->Data = {std::move(uid), "MultimediaStorage"};
    a->Size = size;
    return a;
  };
  auto detector = [](std::string uid, std::string what) {
    auto x = std::make_shared<model::units::RemoteDetector>();
    x->Data = {std::move(uid), "AVDetector"};
    x->DetectorType = std::move(what);
    return x;
  };
  model::units::RemoteUnitDiff push;
  push.NodeName = "node-1";
  push.Added = {archive("a1", 10), archive("a2", 5), detector("d1", "motion"), detector("d2", "motion")};
  ASSERT_FALSE(w.svc->SaveUnitsForDomain(*w.ctx, d, push));
  auto got = stats.Wait(2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_NE(got[0].find(R"("unit_type":"unit.type.archive")"), std::string::npos) << got[0];
  EXPECT_NE(got[0].find(R"("parameter_value":15)"), std::string::npos) << got[0];
  EXPECT_NE(got[1].find(R"("parameter_name":"motion")"), std::string::npos) << got[1];
  EXPECT_NE(got[1].find(R"("parameter_value":2)"), std::string::npos) << got[1];

  // Units of a node that left the domain go; an empty node list deletes nothing.
  ASSERT_FALSE(w.store->ApplyUnitChanges(*w.ctx, {[&] {
                                           auto a = std::make_shared<CFArchive>();
                                           a->ID = *NewUUIDv4(), a->DomainID = d, a->VmsUid = "old", a->NodeName = "gone";
                                           return a;
                                         }()},
                                         {}, {}));
  w.site.SetNodes({});
  ASSERT_FALSE(w.svc->SaveUnitsForDomain(*w.ctx, d, {.NodeName = "node-1"}));
  EXPECT_EQ(w.store->ListArchives(*w.ctx, d)->size(), 3u);
  w.site.SetNodes({"node-1"});
  ASSERT_FALSE(w.svc->SaveUnitsForDomain(*w.ctx, d, {.NodeName = "node-1"}));
  EXPECT_EQ(w.store->ListArchives(*w.ctx, d)->size(), 2u);

  // Without any live connection the push fails and stores nothing.
  Error err = w.svc->SaveUnitsForDomain(*w.ctx, Domain(), push);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Message().starts_with("failed get domain nodes with error: ")) << err.Message();
}

// A VMS that pushes again while its first push is still being written (it gave up waiting and
// sent it anew) gets each unit stored once, as a push that lists a unit twice does: the writes of
// both pushes are held back by a lock of the test until both are under way.
TEST(ConfigSyncService, AUnitPushedTwiceAtOnceOrTwiceInOnePushIsStoredOnce) {
  World w;
  const int64_t d = Domain();
  w.site.SetNodes({"node-1"});
  w.Connect(d, "node-1", kAllCaps);
  auto archive = [](std::string uid, int64_t size) {
    auto a = std::make_shared<model::units::RemoteArchive>();
    a->Data = {std::move(uid), "MultimediaStorage"};
    a->Size = size;
    return a;
  };
  model::units::RemoteUnitDiff push{.NodeName = "node-1", .Added = {archive("a1", 10)}};

  auto held = pg::Tx::Begin(w.store->Pool(), Context());
  ASSERT_TRUE(held) << held.error().Message();
  ASSERT_TRUE(pg::Runner(**held, Context()).Exec(pg::Statement::Dynamic("LOCK TABLE cf_archives IN EXCLUSIVE MODE")));
  Error first, second;
  std::thread a([&] { first = w.svc->SaveUnitsForDomain(*appcontext::NewAppContext(Context(), Quiet()), d, push); });
  std::thread b([&] { second = w.svc->SaveUnitsForDomain(*appcontext::NewAppContext(Context(), Quiet()), d, push); });
  const std::string waiting =
      "SELECT COUNT(*) FROM pg_locks WHERE NOT granted AND database = (SELECT oid FROM pg_database WHERE datname = "
      "current_database())";
  int64_t blocked = 0;
  for (int i = 0; i < 1000 && (blocked = w.Count(waiting)) < 2; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(blocked, 2) << "both pushes should be waiting";
  ASSERT_FALSE((*held)->Commit(Context()));
  a.join();
  b.join();
  ASSERT_FALSE(first) << first.Message();
  ASSERT_FALSE(second) << second.Message();
  EXPECT_EQ(w.Count(fmt::format("SELECT COUNT(*) FROM cf_archives WHERE domain_id = {} AND vms_uid = 'a1'", d)), 1);

  // One push naming a unit twice: one row, with the values named last.
  push.Added = {archive("a2", 5), archive("a2", 7)};
  ASSERT_FALSE(w.svc->SaveUnitsForDomain(*w.ctx, d, push));
  EXPECT_EQ(w.Count(fmt::format("SELECT COUNT(*) FROM cf_archives WHERE domain_id = {} AND vms_uid = 'a2'", d)), 1);
  EXPECT_EQ(w.Count(fmt::format("SELECT size FROM cf_archives WHERE domain_id = {} AND vms_uid = 'a2'", d)), 7);

  // Stored units named again, one of them twice, and detectors alike: each row changed once,
  // with the values named last.
  auto detector = [](std::string uid, std::string type, std::string point) {
    auto x = std::make_shared<model::units::RemoteDetector>();
    x->Data = {std::move(uid), "AVDetector"};
    x->DetectorType = std::move(type);
    x->CameraAccessPoint = std::move(point);
    return x;
  };
  push.Added = {detector("x1", "motion", "cam-1"), detector("x2", "face", "cam-2")};
  ASSERT_FALSE(w.svc->SaveUnitsForDomain(*w.ctx, d, push));
  push.Added = {archive("a2", 8), archive("a1", 11), archive("a2", 9), detector("x1", "face", "cam-1"),
                detector("x2", "line", "cam-3"), detector("x1", "plate", "cam-4")};
  ASSERT_FALSE(w.svc->SaveUnitsForDomain(*w.ctx, d, push));
  EXPECT_EQ(w.Count(fmt::format("SELECT COUNT(*) FROM cf_archives WHERE domain_id = {}", d)), 2);
  EXPECT_EQ(w.Count(fmt::format("SELECT size FROM cf_archives WHERE domain_id = {} AND vms_uid = 'a2'", d)), 9);
  EXPECT_EQ(w.Count(fmt::format("SELECT size FROM cf_archives WHERE domain_id = {} AND vms_uid = 'a1'", d)), 11);
  EXPECT_EQ(w.Count(fmt::format("SELECT COUNT(*) FROM cf_detectors WHERE domain_id = {}", d)), 2);
  EXPECT_EQ(w.Count(fmt::format("SELECT COUNT(*) FROM cf_detectors WHERE domain_id = {} AND vms_uid = 'x1' AND "
                                "detector_type = 'plate' AND camera_access_point = 'cam-4' AND updated > created",
                                d)),
            1);
  EXPECT_EQ(w.Count(fmt::format("SELECT COUNT(*) FROM cf_detectors WHERE domain_id = {} AND vms_uid = 'x2' AND "
                                "detector_type = 'line' AND camera_access_point = 'cam-3' AND type = 'AVDetector'",
                                d)),
            1);
}

// What a sync has committed to the mirror is announced also when the nats-server went away
// meanwhile (stopped, or frozen with its connections open): the camera sync's news for the back
// end, the group sync's and the units' statistics are kept and reach the stream once the server
// is back, each once, and every run ends as it does with the server there.
TEST(ConfigSyncService, WhatASyncAnnouncesWhileTheQueueIsAwayArrivesOnceItIsBack) {
  ::zc::testing::NatsServer nats;
  ASSERT_TRUE(nats.Start());
  World w(10s, nats.URL());
  const int64_t d = Domain();
  w.site.SetNodes({"node-1"});
  w.site.SetGroups(R"({"groups":[{"groupId":"root","name":"Root","description":"","parent":"","groups":[]}]})");
  w.Connect(d, "node-1", kAllCaps);
  // Round n has n + 1 cameras (one added) and one archive more, of 10 bytes each.
  auto syncs = [&](int n) {
    std::vector<std::string> cams;
    for (int i = 0; i <= n; ++i) {
      cams.push_back(CameraJSON(fmt::format("hosts/node-1/DeviceDravo.{}/SourceEndpoint.video:0:0", i), "node-1"));
    }
    w.site.SetCameras("node-1", cams);
    Error cameras = w.svc->syncConfigForDomain(*w.ctx, d);
    EXPECT_FALSE(cameras) << cameras.Message();
    Error groups = w.svc->syncGroupsForDomain(*w.ctx, d);
    EXPECT_FALSE(groups) << groups.Message();
    auto a = std::make_shared<model::units::RemoteArchive>();
    a->Data = {"a" + std::to_string(n), "MultimediaStorage"};
    a->Size = 10;
    model::units::RemoteUnitDiff push;
    push.NodeName = "node-1";
    push.Added = {a};
    Error units = w.svc->SaveUnitsForDomain(*w.ctx, d, push);
    EXPECT_FALSE(units) << units.Message();
  };
  // With the server there, as on a server that ran before: the streams are made.
  syncs(0);

  const auto outages = zc::testing::StopAndFreeze(nats);
  for (size_t i = 0; i < outages.size(); ++i) {
    SCOPED_TRACE(outages[i].how);
    outages[i].leave();
    syncs(static_cast<int>(i) + 1);
    outages[i].back();
    ASSERT_TRUE(::zc::testing::Eventually([&] { return w.queue->Queue().KeptCount() == 0; }))
        << w.queue->Queue().KeptCount() << " announcements still kept";
  }
  EXPECT_EQ(w.store->ListCameras(*w.ctx, d)->size(), outages.size() + 1);

  const size_t rounds = outages.size() + 1;
  const std::string domain = R"({"domainId":)" + std::to_string(d) + "}";
  auto cameras = ::zc::testing::StreamBodies(nats.URL(), "reroz.domain.cameras.config.changed", rounds);
  EXPECT_EQ(cameras, std::vector<std::string>(rounds, domain));
  auto groups = ::zc::testing::StreamBodies(nats.URL(), "reroz.domain.groups.config.changed", rounds);
  EXPECT_EQ(groups, std::vector<std::string>(rounds, domain));
  auto stats = ::zc::testing::StreamBodies(nats.URL(), "zd.reroz.unit", 2 * rounds);
  ASSERT_EQ(stats.size(), 2 * rounds) << fmt::format("{}", fmt::join(stats, "\n"));
  for (size_t n = 1; n <= rounds; ++n) {
    SCOPED_TRACE(n);
    const std::string count = R"("parameter_value":)" + std::to_string(n) + ",";
    const std::string size = R"("parameter_value":)" + std::to_string(10 * n) + ",";
    EXPECT_NE(stats[2 * n - 2].find(R"("unit_type":"unit.type.camera")"), std::string::npos) << stats[2 * n - 2];
    EXPECT_NE(stats[2 * n - 2].find(count), std::string::npos) << stats[2 * n - 2];
    EXPECT_NE(stats[2 * n - 1].find(R"("unit_type":"unit.type.archive")"), std::string::npos) << stats[2 * n - 1];
    EXPECT_NE(stats[2 * n - 1].find(size), std::string::npos) << stats[2 * n - 1];
  }
}

TEST(ConfigSyncService, DomainEventsOfTheQueueSyncTheDomainAndDeleteItsMirror) {
  World w;
  const int64_t d = Domain();
  w.site.SetNodes({"node-1"});
  w.site.SetCameras("node-1", {CameraJSON("a:0:0", "node-1")});
  w.site.SetGroups(R"({"groups":[{"groupId":"root","name":"Root","description":"","parent":"","groups":[]}]})");
  w.Connect(d, "node-1", kAllCaps);
  w.svc->SetNodeOnlineDelay([] { return 10ms; });
  ASSERT_FALSE(w.svc->SubscribeDomainWentOnline());
  ASSERT_FALSE(w.svc->SubscribeDomainNodeWentOnline());
  ASSERT_FALSE(w.svc->SubscribeDomainDeleted());
  auto& q = w.queue->Queue();
  const std::string id = std::to_string(d);
  ASSERT_FALSE(q.PublishEventJSON(Context(), "reroz.domain.node.wentonline", R"({"domainId":)" + id + R"(,"nodeName":"node-1"})"));
  ASSERT_FALSE(q.PublishEventJSON(Context(), "reroz.domain.wentonline", R"({"domainId":)" + id + "}"));
  for (int i = 0; i < 500 && (w.store->ListCameras(*w.ctx, d)->empty() || w.store->ListGroups(*w.ctx, d)->empty()); ++i) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(w.store->ListCameras(*w.ctx, d)->size(), 1u);
  EXPECT_EQ(w.store->ListGroups(*w.ctx, d)->size(), 1u);
  const std::string layout = *NewUUIDv4();
  ASSERT_FALSE(w.store->InsertUserLayout(*w.ctx, {.ID = layout, .UserID = 9, .Data = "{}"}));

  // A payload that does not decode is settled and changes nothing; the deletion then goes
  // through, the users' layouts kept.
  ASSERT_FALSE(q.PublishEventJSON(Context(), "reroz.delete.domain", R"({"domainId":"not a number"})"));
  ASSERT_FALSE(q.PublishEventJSON(Context(), "reroz.delete.domain", R"({"domainId":)" + id + "}"));
  // The sync records go last.
  for (int i = 0; i < 500 && w.Count("SELECT COUNT(*) FROM cf_syncs WHERE domain_id = " + id) != 0; ++i) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(w.store->ListCameras(*w.ctx, d)->empty());
  EXPECT_TRUE(w.store->ListGroups(*w.ctx, d)->empty());
  EXPECT_EQ(w.Count("SELECT COUNT(*) FROM cf_syncs WHERE domain_id = " + id), 0);
  EXPECT_TRUE(*w.store->IsLayoutExist(*w.ctx, layout));
}

// The queue server comes back without its store (a lost disk): the streams of the domain events
// and of the announcements, and the service's consumers, are gone. Without a restart, the service
// is ready again once the server is back, a domain's coming online that the back end queues then
// syncs its groups, and the sync's announcement reaches the stream its publish makes anew.
TEST(ConfigSyncService, DomainEventsAreHeardAgainAfterTheQueueServerLosesItsStore) {
  ::zc::testing::NatsServer nats;
  ASSERT_TRUE(nats.Start());
  World w(10s, nats.URL());
  const int64_t d = Domain();
  const std::string id = std::to_string(d);
  w.site.SetNodes({"node-1"});
  w.site.SetGroups(R"({"groups":[{"groupId":"root","name":"Root","description":"","parent":"","groups":[]}]})");
  w.Connect(d, "node-1", kAllCaps);
  ASSERT_FALSE(w.svc->SubscribeDomainWentOnline());
  queue::NewQueueParams p;
  p.Logger = Quiet();
  p.ServiceName = "zezer-avivo";
  p.Hostname = "cs-walk";
  p.JetStreamURLs = {nats.URL()};
  auto backend = queue::NewQueueV2(p);
  ASSERT_TRUE(backend) << backend.error().Message();
  auto online = [&] {
    return (*backend)->PublishEventJSON(Context(), "reroz.domain.wentonline", R"({"domainId":)" + id + "}");
  };
  auto down = [] { return queue::DownConnectionNames().find("cs-test-configSync") != std::string::npos; };
  ASSERT_FALSE(online());
  ASSERT_TRUE(::zc::testing::Eventually([&] { return w.store->ListGroups(*w.ctx, d)->size() == 1; }));
  // The first sync's announcement is in the stream before the server goes: one made later would
  // be kept and sent again into the stream made anew.
  ASSERT_EQ(::zc::testing::StreamBodies(nats.URL(), "reroz.domain.groups.config.changed", 1).size(), 1u);

  nats.Stop();
  EXPECT_TRUE(::zc::testing::Eventually(down)) << "a service without its queue server is ready";
  nats.WipeStore();
  ASSERT_TRUE(nats.Start());
  EXPECT_TRUE(::zc::testing::Eventually([&] { return !down(); })) << queue::DownConnectionNames();
  w.site.SetGroups(R"({"groups":[{"groupId":"root","name":"Root","description":"","parent":"","groups":[]},)"
                   R"({"groupId":"yard","name":"Yard","description":"","parent":"root","groups":[]}]})");
  Error err = online();
  ASSERT_FALSE(err) << err.Message();
  EXPECT_TRUE(::zc::testing::Eventually([&] { return w.store->ListGroups(*w.ctx, d)->size() == 2; }, 60s))
      << "the domain event queued after the loss was never heard";
  ASSERT_TRUE(::zc::testing::Eventually([&] { return w.queue->Queue().KeptCount() == 0; }));
  // Only the sync after the loss is in the stream made anew.
  auto groups = ::zc::testing::StreamBodies(nats.URL(), "reroz.domain.groups.config.changed", 1);
  EXPECT_EQ(groups, std::vector<std::string>{R"({"domainId":)" + id + "}"});
  EXPECT_FALSE(down()) << queue::DownConnectionNames();
}

TEST(ConfigSyncService, QueriesCountPerNodeFindDeviceCamerasAndGroupNamesAndKeepMapsToTheUsersDomains) {
  World w;
  const int64_t d = Domain(), other = Domain();
  w.site.SetNodes({"node-1"});
  w.site.SetCameras("node-1", {CameraJSON("hosts/node-1/DeviceDravo.7/SourceEndpoint.video:0:0", "node-1", "Gate", R"(["g"])")});
  w.site.SetGroups(R"({"groups":[{"groupId":"root","name":"Root","description":"","parent":"","groups":["g"]},)"
                   R"({"groupId":"g","name":"Gate group","description":"","parent":"root","groups":[]}]})");
  w.Connect(d, "node-1", kAllCaps);
  ASSERT_FALSE(w.svc->syncConfigForDomain(*w.ctx, d));
  ASSERT_FALSE(w.svc->syncGroupsForDomain(*w.ctx, d));

  auto amounts = w.svc->GetObjectsAmount(*w.ctx, {d, other}, {"cameras", "cameras", "detectors"});
  ASSERT_TRUE(amounts) << amounts.error().Message();
  ASSERT_EQ(amounts->size(), 1u);
  EXPECT_EQ((*amounts)[d]["node-1"].Cameras, 1);
  EXPECT_FALSE((*amounts)[d]["node-1"].Detectors.has_value());
  EXPECT_TRUE(w.svc->GetObjectsAmount(*w.ctx, {d}, {"units"})->empty());

  EXPECT_EQ(*w.svc->CameraUIDByDeviceID(*w.ctx, d, "7"), "hosts/node-1/DeviceDravo.7");
  EXPECT_EQ(w.svc->CameraUIDByDeviceID(*w.ctx, other, "7").error(), zc::apperror::ErrNotFound().Err());
  EXPECT_EQ(*w.svc->GroupNamesByCameraAccessPoint(*w.ctx, d, "hosts/node-1/DeviceDravo.7/SourceEndpoint.video:0:1"),
            std::vector<std::string>{"Gate group"});
  auto groups = w.svc->GetCamerasGroups(*w.ctx, d);
  ASSERT_EQ(groups->size(), 1u);
  ASSERT_EQ((*groups)[0].Groups.size(), 1u);
  EXPECT_EQ((*groups)[0].Groups[0].GroupName, "Gate group");

  auto objects = w.svc->GetObjects(*w.ctx, d, {"detectors"});
  EXPECT_TRUE(objects->Cameras.empty());

  // Map cameras come only from domains where the user may view cameras.
  w.cloud.SetDomains(5, fmt::format(R"([{{"domainId":{},"permissions":{{"canViewCameras":true}}}},{{"domainId":{}}}])", d, other));
  EXPECT_EQ(w.svc->ExternalGetCamerasList(*w.ctx, 5, {})->size(), 1u);
  w.cloud.SetDomains(6, fmt::format(R"([{{"domainId":{},"permissions":{{"canViewCameras":false}}}}])", d));
  EXPECT_TRUE(w.svc->ExternalGetCamerasList(*w.ctx, 6, {})->empty());
}

// A user's map reads what it tells of each camera: cameras whose comments are far larger than
// their place on the map cost the read about the map's bytes, not the comments'.
TEST(ConfigSyncService, AUsersMapHoldsWhatItTellsOfTheCamerasNotTheirComments) {
  ASSERT_GE(zc::testing::SanitizerHeapBytes(), 0) << "the heap is counted under AddressSanitizer only";
  World w;
  const int64_t d = Domain();
  constexpr int kCameras = 2000;
  constexpr int kCommentBytes = 20000;
  ASSERT_EQ(w.Count(fmt::format("WITH i AS (INSERT INTO cf_cameras (id, node_name, domain_id, access_point, display_id, "
                                "display_name, comment, model, vendor, geo_latitude, geo_longitude) SELECT "
                                "gen_random_uuid(), 'node-1', {}, 'hosts/node-1/DeviceDravo.' || g || "
                                "'/SourceEndpoint.video:0:0', g::text, 'Cam ' || g, repeat('c', {}), 'M', 'V', 1, 2 "
                                "FROM generate_series(1, {}) g RETURNING 1) SELECT COUNT(*) FROM i",
                                d, kCommentBytes, kCameras)),
            kCameras);
  w.cloud.SetDomains(5, fmt::format(R"([{{"domainId":{},"permissions":{{"canViewCameras":true}}}}])", d));
  const int64_t ready = zc::testing::SanitizerHeapBytes();
  auto map = w.svc->ExternalGetCamerasList(*w.ctx, 5, {});
  ASSERT_TRUE(map) << map.error().Message();
  const int64_t held = zc::testing::SanitizerHeapBytes() - ready;
  ASSERT_EQ(map->size(), static_cast<size_t>(kCameras));
  EXPECT_EQ(map->front().DomainID, d);
  EXPECT_EQ(map->front().GeoLatitude, std::optional<double>(1));
  EXPECT_EQ(map->front().GeoLongitude, std::optional<double>(2));
  EXPECT_TRUE(map->front().DisplayName && map->front().DisplayName->starts_with("Cam "));
  // The comments alone are 40 MB; what the map tells of 2,000 cameras is far below a fifth of it.
  EXPECT_LT(held, int64_t{kCameras} * kCommentBytes / 5) << "the map's read holds " << held << " bytes";
}

// A domain's units are read back whole or not at all (a node's, its archives, its detectors, each
// list up to the bound of one domain's rows): a push that would leave more than that many is
// refused as a whole and stores nothing, so the mirror stays readable and the node can push on;
// a push up to the bound is stored, and sent again it stores nothing twice.
TEST(ConfigSyncService, PushesThatWouldLeaveADomainsUnitsUnreadableAreRefusedWhole) {
  World w;
  const size_t max = store::kMaxRowsPerDomain;
  auto archives = [](const std::string& prefix, size_t n) {
    model::units::RemoteUnitArray out;
    for (size_t i = 0; i < n; ++i) {
      auto a = std::make_shared<model::units::RemoteArchive>();
      a->Data = {prefix + std::to_string(i), "MultimediaStorage"};
      a->Size = 1;
      out.push_back(std::move(a));
    }
    return out;
  };
  auto detectors = [](const std::string& prefix, size_t n) {
    model::units::RemoteUnitArray out;
    for (size_t i = 0; i < n; ++i) {
      auto x = std::make_shared<model::units::RemoteDetector>();
      x->Data = {prefix + std::to_string(i), "AVDetector"};
      x->DetectorType = "motion";
      out.push_back(std::move(x));
    }
    return out;
  };
  using Units = model::units::RemoteUnitArray;
  struct Push {
    std::string node;
    Units added;
  };
  struct Case {
    const char* name;
    std::vector<Push> stored;  // pushes that are taken
    Push refused;              // the push past the bound (none when its node is empty)
    size_t archives, detectors;
  } cases[] = {
      {"one push past the bound", {}, {"node-1", archives("a", max + 1)}, 0, 0},
      {"two nodes' archives past the domain's bound", {{"node-1", archives("a", max / 2 + 1)}},
       {"node-2", archives("b", max / 2)}, max / 2 + 1, 0},
      {"a node's archives and detectors together past the bound", {{"node-1", archives("a", max / 2)}},
       {"node-1", detectors("d", max / 2 + 1)}, max / 2, 0},
      {"a push at the bound, sent twice", {{"node-1", archives("a", max)}, {"node-1", archives("a", max)}}, {}, max, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int64_t d = Domain();
    w.site.SetNodes({"node-1", "node-2"});
    w.Connect(d, "node-1", kAllCaps);
    for (const auto& p : c.stored) {
      ASSERT_FALSE(w.svc->SaveUnitsForDomain(*w.ctx, d, {.NodeName = p.node, .Added = p.added}));
    }
    if (!c.refused.node.empty()) {
      Error err = w.svc->SaveUnitsForDomain(*w.ctx, d, {.NodeName = c.refused.node, .Added = c.refused.added});
      EXPECT_EQ(err.Message(), "error.bad.request: too many units for one domain");
    }
    auto a = w.store->ListArchives(*w.ctx, d);
    EXPECT_TRUE(a && a->size() == c.archives) << (a ? std::to_string(a->size()) : a.error().Message());
    auto x = w.store->ListDetectors(*w.ctx, d);
    EXPECT_TRUE(x && x->size() == c.detectors) << (x ? std::to_string(x->size()) : x.error().Message());
    for (const char* node : {"node-1", "node-2"}) {
      auto units = w.store->ListUnits(*w.ctx, d, node);
      EXPECT_TRUE(units) << node << ": " << units.error().Message();
    }
    // The node goes on pushing its changes.
    Error again = w.svc->SaveUnitsForDomain(*w.ctx, d, {.NodeName = "node-1", .Removed = archives("a", 1)});
    EXPECT_FALSE(again) << again.Message();
  }
}

// A push of units answered without an error is stored whole through each restart of the database
// and its crash: after each the node pushes again (new units and the earlier ones sent anew) and
// finds every unit once; while the server is down a push fails as unavailable; a push under way
// when the server quits leaves all of its units or none.
TEST(ConfigSyncService, PushedUnitsAreStoredWholeThroughEachRestartOfTheDatabase) {
  zc::testing::PrivatePostgres pg;
  ASSERT_FALSE(pg.URL().empty());
  World w(10s, "", pg.URL());
  const int64_t d = Domain();
  w.site.SetNodes({"node-1"});
  w.Connect(d, "node-1", kAllCaps);
  constexpr int kPerPush = 500;
  auto push_of = [&](const std::string& prefix) {
    model::units::RemoteUnitDiff push{.NodeName = "node-1"};
    for (int i = 0; i < kPerPush; ++i) {
      auto a = std::make_shared<model::units::RemoteArchive>();
      a->Data = {prefix + std::to_string(i), "MultimediaStorage"};
      a->Size = 1;
      push.Added.push_back(std::move(a));
    }
    return push;
  };
  auto rows = [&](const std::string& prefix) {
    return w.Count(fmt::format("SELECT COUNT(*) FROM cf_archives WHERE domain_id = {} AND vms_uid LIKE '{}%'", d, prefix));
  };
  std::vector<std::string> taken;
  auto serves = [&](std::string_view phase) {
    SCOPED_TRACE(phase);
    const std::string prefix = fmt::format("p{}-", taken.size());
    Error err = w.svc->SaveUnitsForDomain(*w.ctx, d, push_of(prefix));
    ASSERT_FALSE(err) << err.Message();
    taken.push_back(prefix);
    if (taken.size() > 1) {
      Error again = w.svc->SaveUnitsForDomain(*w.ctx, d, push_of(taken[taken.size() - 2]));
      ASSERT_FALSE(again) << again.Message();
    }
    for (const auto& p : taken) EXPECT_EQ(rows(p), kPerPush) << p;
    EXPECT_EQ(w.Count(fmt::format("SELECT COUNT(*) FROM cf_archives WHERE domain_id = {}", d)),
              kPerPush * static_cast<int64_t>(taken.size()));
  };
  auto away = [&](std::string_view phase) {
    SCOPED_TRACE(phase);
    Error err = w.svc->SaveUnitsForDomain(*w.ctx, d, push_of("away-"));
    ASSERT_TRUE(err);
    EXPECT_TRUE(Is(err, ErrUnavailable())) << err.Message();
  };
  ASSERT_NO_FATAL_FAILURE(zc::testing::ThroughEachRestart(pg, serves, away));
  EXPECT_EQ(rows("away-"), 0);

  // A push whose writes wait on a lock of the test when the server quits at once.
  for (const char* mode : {"fast", "immediate"}) {
    SCOPED_TRACE(mode);
    const std::string prefix = std::string("cut-") + mode + "-";
    auto own = pg::Pool::New(pg.URL(), {.max_open = 1, .max_idle = 0});
    ASSERT_TRUE(own);
    auto held = pg::Tx::Begin(*own, Context());
    ASSERT_TRUE(held) << held.error().Message();
    ASSERT_TRUE(pg::Runner(**held, Context()).Exec(pg::Statement::Dynamic("LOCK TABLE cf_archives IN EXCLUSIVE MODE")));
    Error pushed;
    std::thread t([&] { pushed = w.svc->SaveUnitsForDomain(*appcontext::NewAppContext(Context(), Quiet()), d, push_of(prefix)); });
    const std::string waiting = "SELECT COUNT(*) FROM pg_locks WHERE NOT granted";
    int64_t blocked = 0;
    for (int i = 0; i < 1000 && (blocked = w.Count(waiting)) < 1; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(blocked, 1) << "the push should be waiting";
    ASSERT_TRUE(pg.Restart(mode));
    t.join();
    EXPECT_EQ(rows(prefix), pushed ? 0 : kPerPush) << pushed.Message();
  }
}

}  // namespace
}  // namespace zc::configsync::testing
