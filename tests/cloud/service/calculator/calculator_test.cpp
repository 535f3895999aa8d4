// The platform calculator's client against a stand-in of its REST API on loopback: what each
// operation sends, how every kind of answer comes back, the retry of a throttled allocation and
// the conversion of nodes into container resources.
#include <gtest/gtest.h>

#include <chrono>

#include "cloud/errors/entity.h"
#include "cloud/model/appcontext/appcontext.h"
#include "cloud/service/calculator/service.h"
#include "common/json/codec.h"
#include "common/unavailable.h"
#include "support/calculator_standin.h"
#include "support/system.h"

namespace zc::service::calculator {
namespace {

using namespace std::chrono_literals;
using testing::CalculatorStandIn;

class Domains final : public calculator::Domains {
 public:
  std::optional<std::string> cluster;
  Result<model::Domain> FindByIDEnsureExist(model::DBContext&, int64_t id) override {
    if (id == 404) return Fail(Errorf("domain with id [{}] not found", id));
    model::Domain d;
    d.ID = id;
    d.ClusterName = cluster;
    return d;
  }
};

struct Client {
  std::shared_ptr<Domains> domains = std::make_shared<Domains>();
  std::shared_ptr<Service> service;
  std::shared_ptr<model::DBContext> ctx = appcontext::NewAppContext(Context());
  Client(const std::string& addr, bool bandwidth = false) {
    cloud::config::Config cfg;
    auto& app = cfg.App();
    app.PlatformCalculatorAddr = addr;
    app.PlatformCalculatorScheme = "http";
    app.PlatformCalculatorMaxCPULoadPerServer = 70;
    app.PlatformCalculatorUseBandwidth = bandwidth;
    app.PlatformCalculatorCPUModel = "Intel Core i3-10300 (3700 MHz)";
    app.PlatformCalculatorClusterCPUModelMap = {{"east", "AMD EPYC"}};
    app.PlatformCalculatorGPUModel = "Nvidia RTX A2000 (12GB)";
    app.PlatformCalculatorMaxCamerasOnCPUPerNode = 30;
    app.PlatformCalculatorMaxGPULoadPerGPU = 80;
    app.PlatformCalculatorPrerecord = 30;
    auto s = Service::NewCalculatorService(cfg, domains, {.retry_pause = 10ms});
    EXPECT_TRUE(s) << s.error().Message();
    service = *s;
  }
};

std::shared_ptr<model::ContainerVideoDeviceStream> Stream(std::string res, int64_t fps) {
  auto s = std::make_shared<model::ContainerVideoDeviceStream>();
  s->Resolution = std::move(res);
  s->FPS = fps;
  s->Codec = "H264";
  s->Bitrate = 0.5;
  s->Detectors = {"Embedded"};
  return s;
}

model::ContainerVideoDevice Device(int64_t id, std::string name, std::vector<size_t> streamsPerChannel,
                                   int64_t channelsCount = 1) {
  model::ContainerVideoDevice d;
  d.ID = id;
  d.Name = std::move(name);
  d.ArchiveDepthDays = 7;
  d.PercentRecordsPerDay = 50;
  d.ChannelsCount = channelsCount;
  for (size_t n : streamsPerChannel) {
    auto ch = std::make_shared<model::ContainerVideoDeviceChannel>();
    for (size_t i = 0; i < n; ++i) ch->Streams.push_back(Stream("1280X720", static_cast<int64_t>(i)));
    d.Channels.push_back(ch);
  }
  return d;
}

std::string Text(const Error& e) { return e ? e.Message() : "ok"; }

// The three lists: sent with Accept, decoded, sorted where asked; failures in their own words.
// Settings that name no calculator: every operation says so at once and nothing is asked (the
// domain service would be asked first by the allocation: here it knows no domain 404).
TEST(CalculatorClient, WithoutAnAddressNothingIsAsked) {
  Client c("");
  const std::vector<std::pair<std::string, Error>> got = {
      {"detectors", c.service->GetDetectors(*c.ctx).error()},
      {"resolutions", c.service->GetResolutions(*c.ctx).error()},
      {"GPU models", c.service->GetGPUModels(*c.ctx).error()},
      {"allocation", c.service->NodesAllocation(*c.ctx, {}, {Device(0, "Gate", {1})}, 404).error()},
  };
  for (const auto& [what, err] : got) {
    SCOPED_TRACE(what);
    EXPECT_TRUE(Is(err, model::ErrPlatformCalculatorNotConfigured())) << err.Message();
  }
}

TEST(CalculatorClient, DetectorsResolutionsAndGPUModels) {
  CalculatorStandIn calc;
  Client c(calc.Addr());
  calc.Script({200, R"([{"id":3,"definition":"Motion","experimental":true,"noneDetector":false,"x32Available":true,"x64Available":true}])"});
  auto detectors = c.service->GetDetectors(*c.ctx);
  ASSERT_TRUE(detectors) << detectors.error().Message();
  ASSERT_EQ(detectors->size(), 1u);
  EXPECT_EQ((*detectors)[0].Definition, "Motion");
  EXPECT_TRUE((*detectors)[0].Experimental && (*detectors)[0].X32Available);
  EXPECT_EQ(calc.AskedFor("/calc/api/v1/detectors").size(), 1u);

  // Multiplications 2, 0.5 and 1 come back as 0.5, 1, 2.
  calc.Script({200, R"([{"resolution":"A","multiplication":2},{"resolution":"B","multiplication":0.5},{"resolution":"C","multiplication":1}])"});
  auto res = c.service->GetResolutions(*c.ctx);
  ASSERT_TRUE(res) << res.error().Message();
  std::vector<std::string> order;
  for (const auto& r : *res) order.push_back(r.ResolutionName);
  EXPECT_EQ(order, (std::vector<std::string>{"B", "C", "A"}));

  calc.Script({200, R"(["A2000","T4"])"});
  auto gpus = c.service->GetGPUModels(*c.ctx);
  ASSERT_TRUE(gpus);
  EXPECT_EQ(*gpus, (std::vector<std::string>{"A2000", "T4"}));

  struct Case {
    std::string what;
    CalculatorStandIn::Answer answer;
    std::function<Error()> call;
    std::string prefix;
  };
  for (const auto& k : std::vector<Case>{
           {"an empty JSON body is no list", {200, ""},
            [&] { return c.service->GetDetectors(*c.ctx).error(); }, "failed read and parse get detectors http response: "},
           {"resolutions of another shape", {200, R"({"a":1})"},
            [&] { return c.service->GetResolutions(*c.ctx).error(); },
            "failed read and parse get resolutions http response: "},
           {"GPU models not JSON", {200, "x"}, [&] { return c.service->GetGPUModels(*c.ctx).error(); },
            "failed read and parse get GPU models http response: "},
       }) {
    SCOPED_TRACE(k.what);
    calc.Script(k.answer);
    EXPECT_TRUE(Text(k.call()).starts_with(k.prefix)) << Text(k.call());
  }
  // A 200 without JSON carries no list: an empty one.
  calc.Script({200, "[]", "text/plain"});
  EXPECT_TRUE(c.service->GetDetectors(*c.ctx)->empty());
  // Another status is the calculator's failure, as when it cannot be reached (503), whatever the
  // body: never an empty list that a form would show as "none".
  for (const auto& k : std::vector<Case>{
           {"detectors answered 500", {500, R"([{"definition":"x"}])"},
            [&] { return c.service->GetDetectors(*c.ctx).error(); }, "unexpected status for get detectors http response: 500"},
           {"resolutions answered 404", {404, "[]"},
            [&] { return c.service->GetResolutions(*c.ctx).error(); }, "unexpected status for get resolutions http response: 404"},
           {"GPU models answered 401", {401, R"({"message":"who"})"},
            [&] { return c.service->GetGPUModels(*c.ctx).error(); }, "unexpected status for get GPU models http response: 401"},
           {"GPU models answered 204", {204, "", ""},
            [&] { return c.service->GetGPUModels(*c.ctx).error(); }, "unexpected status for get GPU models http response: 204"},
       }) {
    SCOPED_TRACE(k.what);
    calc.Script(k.answer);
    Error err = k.call();
    EXPECT_EQ(Text(err), k.prefix);
    EXPECT_TRUE(Is(err, ErrUnavailable()));
  }

  // An answer past the most the client takes (64 MiB) ends the exchange: it is not read whole.
  calc.Script({200, R"(["A2000",")" + std::string(64 << 20, 'x') + R"("])"});
  auto huge = c.service->GetGPUModels(*c.ctx);
  ASSERT_FALSE(huge);
  EXPECT_TRUE(huge.error().Message().starts_with("failed get GPU models http request: ")) << huge.error().Message();
  EXPECT_NE(huge.error().Message().find("response body over 67108864 bytes"), std::string::npos) << huge.error().Message();

  // An unreachable calculator.
  Client gone("127.0.0.1:" + std::to_string(zc::testing::FreeLoopbackPort()));
  EXPECT_TRUE(Text(gone.service->GetDetectors(*gone.ctx).error()).starts_with("failed exec get detectors http request: "));
}

// The request of an allocation, pinned: the CPU model of the domain's cluster, the settings, the
// existing nodes and the new devices with their streams typed BLIND, CLIENT, BLIND ... over the
// whole device, the channel count from the channel list, no streams key for a device without.
TEST(CalculatorClient, TheAllocationRequest) {
  CalculatorStandIn calc;
  Client c(calc.Addr());
  c.domains->cluster = "east";
  model::Container existing;
  existing.VMSNodeName = "Node-a";
  existing.VideoDevices = {std::make_shared<model::ContainerVideoDevice>(Device(7, "Gate", {1}))};
  std::vector<model::ContainerVideoDevice> fresh = {Device(0, "Hall", {3, 1}, 4), Device(0, "Bare", {})};
  auto got = c.service->NodesAllocation(*c.ctx, {existing}, fresh, 5);
  ASSERT_TRUE(got) << got.error().Message();
  auto asked = calc.AskedFor("/calc/api/v1/nodesAllocation");
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].method, "GET");
  const std::string s = R"({"bitrate":0.5,"codecName":"H264","detectors":["Embedded"],)";
  EXPECT_EQ(asked[0].body,
            R"({"platformRequest":{"cameraRequests":{"existingConfiguration":[{"devices":[{"archiveDays":7,"cameraCount":1,)"
            R"("percentRecordsPerDay":50,"scene":"LOW","streams":[)" + s + R"("fps":0,"resolution":"1280X720","streamTypes":["BLIND"]}],)"
            R"("videoDeviceId":7,"videoDeviceName":"Gate"}],"nodeName":"Node-a"}],"newDevices":[{"archiveDays":7,"cameraCount":2,)"
            R"("percentRecordsPerDay":50,"scene":"LOW","streams":[)" +
                s + R"("fps":0,"resolution":"1280X720","streamTypes":["BLIND"]},)" + s +
                R"("fps":1,"resolution":"1280X720","streamTypes":["CLIENT"]},)" + s +
                R"("fps":2,"resolution":"1280X720","streamTypes":["BLIND"]},)" + s +
                R"("fps":0,"resolution":"1280X720","streamTypes":["CLIENT"]}],"videoDeviceName":"Hall"},)"
                R"({"archiveDays":7,"percentRecordsPerDay":50,"scene":"LOW","videoDeviceName":"Bare"}]},)"
                R"x("cpuModel":"AMD EPYC","gpuModel":"Nvidia RTX A2000 (12GB)","maxCamerasOnCpuPerNode":30,)x"
                R"("maxCpuLoadPerServer":70,"maxGpuLoadPerGpu":80,"prerecord":30,"product":"ZARNEX_NEXT"}})");
  // A cluster without an entry takes the default model.
  c.domains->cluster = "west";
  ASSERT_TRUE(c.service->NodesAllocation(*c.ctx, {}, {}, 5));
  EXPECT_NE(calc.AskedFor("/calc/api/v1/nodesAllocation").back().body.find(R"x("cpuModel":"Intel Core i3-10300 (3700 MHz)")x"),
            std::string::npos);
  EXPECT_EQ(Text(c.service->NodesAllocation(*c.ctx, {}, {}, 404).error()), "domain with id [404] not found");
}

// The answers of an allocation: converted nodes, throttling retried with growing pauses, every
// other failure at once.
TEST(CalculatorClient, TheAllocationAnswers) {
  CalculatorStandIn calc;
  const std::string node =
      R"({"nodeName":"n1","cpuLoad":12.5,"serverMemory":2048,"archiveGigabytes":0.2,"devices":[{"videoDeviceId":0,"videoDeviceName":"Hall"}],)"
      R"("gpuLoad":{"decLoad":0.25,"smLoad":1.04,"fbMemoryPercent":45},"bandwidth":{"incomingTraffic":10.1,"outgoingTraffic":-0.5}})";
  for (bool bandwidth : {false, true}) {
    SCOPED_TRACE(bandwidth);
    Client c(calc.Addr(), bandwidth);
    calc.Script({200, R"({"existingNodesResponse":[)" + node + R"(],"newNodes":[{"nodeName":"new","archiveGigabytes":12.0}]})"});
    auto got = c.service->NodesAllocation(*c.ctx, {}, {}, 1);
    ASSERT_TRUE(got) << got.error().Message();
    ASSERT_EQ(got->Existing.size(), 1u);
    ASSERT_EQ(got->New.size(), 1u);
    const auto& n = got->Existing[0];
    EXPECT_EQ(n.NodeName, "n1");
    ASSERT_EQ(n.Devices.size(), 1u);
    EXPECT_EQ(n.Devices[0].Name, "Hall");
    EXPECT_EQ(n.Resources.CPUPercent, 12.5);
    EXPECT_EQ(n.Resources.ArchiveSize, 1);
    ASSERT_TRUE(n.Resources.NodeResources);
    EXPECT_EQ(n.Resources.NodeResources->MemoryMB, 2048);
    std::vector<std::string> virt;
    for (const auto& v : n.Resources.NodeResources->VirtualResources.value_or(std::vector<model::VirtualResource>{})) {
      virt.push_back(v.Type + "=" + std::to_string(v.Amount));
    }
    std::vector<std::string> want = {"decLoad=3", "smLoad=10", "fbMemoryPercent=450"};
    if (bandwidth) want.insert(want.begin(), {"incomingTraffic=11", "outgoingTraffic=-1"});
    EXPECT_EQ(virt, want);
    EXPECT_EQ(got->New[0].Resources.ArchiveSize, 12);
    EXPECT_FALSE(got->New[0].Resources.NodeResources->VirtualResources) << "written as null without any";
  }

  Client c(calc.Addr());
  // An empty JSON body is an answer without nodes.
  calc.Script({200, ""});
  auto empty = c.service->NodesAllocation(*c.ctx, {}, {}, 1);
  ASSERT_TRUE(empty) << empty.error().Message();
  EXPECT_TRUE(empty->Existing.empty() && empty->New.empty());
  // application/problem+json counts as JSON.
  calc.Script({200, R"({"newNodes":[{"nodeName":"x"}]})", "application/problem+json"});
  EXPECT_EQ(c.service->NodesAllocation(*c.ctx, {}, {}, 1)->New.size(), 1u);

  // A 429 and then the answer, after a pause of one unit.
  const size_t before = calc.AskedFor("/calc/api/v1/nodesAllocation").size();
  calc.Script({429, ""});
  calc.Script({200, R"({"newNodes":[]})"});
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(c.service->NodesAllocation(*c.ctx, {}, {}, 1));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 10ms);
  EXPECT_EQ(calc.AskedFor("/calc/api/v1/nodesAllocation").size(), before + 2);
  // Five 429s: given up after 1 + 2 + 3 + 4 + 5 units of pause.
  for (int i = 0; i < 5; ++i) calc.Script({429, ""});
  start = std::chrono::steady_clock::now();
  auto busy = c.service->NodesAllocation(*c.ctx, {}, {}, 1);
  EXPECT_EQ(Text(busy.error()),
            "failed exec nodes allocation http request: received 429 status for nodes allocation response after 5 attempts");
  // A calculator that stays busy or fails itself is away: the caller is asked to come again.
  EXPECT_TRUE(Is(busy.error(), ErrUnavailable()));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 150ms);
  EXPECT_EQ(calc.AskedFor("/calc/api/v1/nodesAllocation").size(), before + 7);
  // Any other status is not retried.
  calc.Script({500, "boom"});
  auto failed = c.service->NodesAllocation(*c.ctx, {}, {}, 1);
  EXPECT_EQ(Text(failed.error()), "unexpected status for nodes allocation http response: 500");
  EXPECT_TRUE(Is(failed.error(), ErrUnavailable()));
  // A refusal of what was asked is no absence: asking again would be refused again.
  calc.Script({400, "bad"});
  auto refused = c.service->NodesAllocation(*c.ctx, {}, {}, 1);
  EXPECT_EQ(Text(refused.error()), "unexpected status for nodes allocation http response: 400");
  EXPECT_FALSE(Is(refused.error(), ErrUnavailable()));
  calc.Script({200, "{", "application/json"});
  EXPECT_TRUE(Text(c.service->NodesAllocation(*c.ctx, {}, {}, 1).error())
                  .starts_with("failed read and parse nodes allocation http response: "));
  calc.Script({200, "{}", "text/plain"});
  EXPECT_TRUE(Text(c.service->NodesAllocation(*c.ctx, {}, {}, 1).error())
                  .starts_with("failed read and parse nodes allocation http response: "));
  EXPECT_EQ(calc.AskedFor("/calc/api/v1/nodesAllocation").size(), before + 11);
  // A transport failure is not retried either.
  Client gone("127.0.0.1:" + std::to_string(zc::testing::FreeLoopbackPort()));
  EXPECT_TRUE(Text(gone.service->NodesAllocation(*gone.ctx, {}, {}, 1).error())
                  .starts_with("failed exec nodes allocation http request: failed send nodes allocation http request "
                               "(attempt #1): "));
}

// An allocation asked in a transaction whose operation asks before it: nothing goes to the
// calculator there; the request wanted is sent as it would have been, with the transaction closed,
// and the next run takes the answer (or the failure) kept for that request, whatever ids its
// devices were stored under meanwhile. A request of other rows is wanted again, where the run
// before took an answer: the rows changed.
TEST(CalculatorClient, AnAllocationAskedBeforeItsTransaction) {
  CalculatorStandIn calc;
  Client c(calc.Addr());
  auto asked = [&] { return calc.AskedFor("/calc/api/v1/nodesAllocation"); };
  model::Container existing;
  existing.VMSNodeName = "Node-a";
  auto stored = [&](int64_t id, int64_t days) {
    auto d = std::make_shared<model::ContainerVideoDevice>(Device(id, "Gate", {1}));
    d->ArchiveDepthDays = days;
    existing.VideoDevices = {d};
    return std::vector<model::Container>{existing};
  };
  auto live = c.service->NodesAllocation(*c.ctx, stored(7, 7), {Device(0, "Hall", {1})}, 5);
  ASSERT_TRUE(live) << live.error().Message();
  ASSERT_EQ(asked().size(), 1u);
  const std::string sent = asked()[0].body;

  auto book = AllocationAnswers::Attach(*c.ctx);
  c.ctx->SetStoreTx(std::any(1));  // a transaction is open
  book->StartRun();
  EXPECT_EQ(c.service->NodesAllocation(*c.ctx, stored(7, 7), {Device(0, "Hall", {1})}, 5).error(), ErrAllocationWanted());
  EXPECT_TRUE(book->Wanting());
  EXPECT_FALSE(book->Changed());
  EXPECT_EQ(asked().size(), 1u);
  c.service->AskWanted(*c.ctx, *book);
  ASSERT_EQ(asked().size(), 2u);
  EXPECT_EQ(asked()[1].body, sent);

  // The next run takes it, the stored device's id changed or not; the one after wants another
  // request (a second device), and then one of changed rows where the run before took an answer.
  for (int64_t id : {7, 8}) {
    SCOPED_TRACE(id);
    book->StartRun();
    auto taken = c.service->NodesAllocation(*c.ctx, stored(id, 7), {Device(0, "Hall", {1})}, 5);
    ASSERT_TRUE(taken) << taken.error().Message();
    EXPECT_FALSE(book->Wanting());
    ASSERT_EQ(taken->Existing.size(), 1u);
    EXPECT_EQ(taken->Existing[0].Devices.size(), 2u);
  }
  book->StartRun();
  ASSERT_TRUE(c.service->NodesAllocation(*c.ctx, stored(7, 7), {Device(0, "Hall", {1})}, 5));
  EXPECT_EQ(c.service->NodesAllocation(*c.ctx, stored(7, 7), {}, 5).error(), ErrAllocationWanted());
  EXPECT_FALSE(book->Changed()) << "a request the run had not come to yet";
  book->StartRun();
  EXPECT_EQ(c.service->NodesAllocation(*c.ctx, stored(7, 8), {Device(0, "Hall", {1})}, 5).error(), ErrAllocationWanted());
  EXPECT_TRUE(book->Changed());
  EXPECT_EQ(asked().size(), 2u);

  // A failure is kept like an answer: the run meets it without asking again.
  calc.Script({500, "boom"});
  c.service->AskWanted(*c.ctx, *book);
  for (int run = 0; run < 2; ++run) {
    book->StartRun();
    EXPECT_EQ(Text(c.service->NodesAllocation(*c.ctx, stored(7, 8), {Device(0, "Hall", {1})}, 5).error()),
              "unexpected status for nodes allocation http response: 500");
  }
  EXPECT_EQ(asked().size(), 3u);
  // Without a transaction the book is not asked: the calculator is.
  c.ctx->ClearStoreTx();
  ASSERT_TRUE(c.service->NodesAllocation(*c.ctx, stored(7, 8), {Device(0, "Hall", {1})}, 5));
  EXPECT_EQ(asked().size(), 4u);
}

// Figures of an allocation beyond the whole numbers a container's resources keep are a malformed
// answer: refused like one, not turned into numbers of no meaning.
TEST(CalculatorClient, AllocationFiguresOutOfRange) {
  CalculatorStandIn calc;
  Client c(calc.Addr(), true);
  for (const std::string node : {
           R"({"nodeName":"n","archiveGigabytes":1e300})",
           R"({"nodeName":"n","archiveGigabytes":-1e300})",
           R"({"nodeName":"n","archiveGigabytes":9223372036854775807})",
           R"({"nodeName":"n","bandwidth":{"incomingTraffic":1e19,"outgoingTraffic":1}})",
           R"({"nodeName":"n","bandwidth":{"incomingTraffic":1,"outgoingTraffic":-1e19}})",
           R"({"nodeName":"n","gpuLoad":{"decLoad":1e300,"smLoad":1,"fbMemoryPercent":1}})",
           R"({"nodeName":"n","gpuLoad":{"decLoad":1,"smLoad":-1e18,"fbMemoryPercent":1}})",
           R"({"nodeName":"n","gpuLoad":{"decLoad":1,"smLoad":1,"fbMemoryPercent":9223372036854775807}})",
       }) {
    SCOPED_TRACE(node);
    calc.Script({200, R"({"existingNodesResponse":[],"newNodes":[)" + node + "]}"});
    auto got = c.service->NodesAllocation(*c.ctx, {}, {}, 1);
    ASSERT_FALSE(got);
    EXPECT_TRUE(Text(got.error()).starts_with("failed read and parse nodes allocation http response: ")) << Text(got.error());
  }
  // The largest figures that fit are taken.
  calc.Script({200, R"({"newNodes":[{"nodeName":"n","archiveGigabytes":1e15,"gpuLoad":{"decLoad":1e17,"smLoad":-1e17,)"
                    R"("fbMemoryPercent":922337203685477580}}]})"});
  auto got = c.service->NodesAllocation(*c.ctx, {}, {}, 1);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->New[0].Resources.ArchiveSize, 1000000000000000);
  EXPECT_EQ(got->New[0].Resources.NodeResources->VirtualResources->back().Amount, 9223372036854775800);
}

}  // namespace
}  // namespace zc::service::calculator
