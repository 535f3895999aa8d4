/*
 * Turns the back end's containers and devices into the calculator's JSON requests and its answers
 * back into model types, with fractional figures made whole numbers. The list calls send one
 * request and decode it. An allocation takes one of two paths. With no book in the context, or no
 * open transaction, it is sent at once; inside a transaction with a book it is answered from the
 * book or ends the run. The operation then calls StartRun, runs the transaction, calls AskWanted
 * once that is closed, and repeats. Both paths meet in takeAllocation, so a kept answer is judged
 * exactly as a fresh one.
 */
#include "cloud/service/calculator/service.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "cloud/errors/entity.h"
#include "cloud/service/calculator/boilerplate/api_client.h"
#include "common/fiber/fiber.h"
#include "common/httpclient/client.h"
#include "common/json/codec.h"
#include "common/log.h"
#include "common/unavailable.h"

namespace zc::service::calculator {

namespace bp = boilerplate;
namespace hc = zc::httpclient;

namespace {

// A request the calculator never answered: the neighbour is away, and the caller is asked to come
// again (503) instead of being told of an internal failure.
Error Away(std::string text, const Error& cause) { return WrapWithText(std::move(text), {cause, ErrUnavailable()}); }

// A list the calculator refused (another status than 200): its failure, not an empty list.
Error Refused(std::string_view what, int status) {
  // Any status but 200 counts as the calculator being unavailable here, a 4xx too, whereas
  // takeAllocation tells a 4xx from a 5xx.
  return WrapWithText(fmt::format("unexpected status for get {} http response: {}", what, status), {ErrUnavailable()});
}

// Counts the first request as well as the repeats. Raising it also lengthens the wait, since the
// pauses grow with the attempt: 1+2+3+4+5 = 15 units of retry_pause for five.
constexpr int kAllocationAttempts = 5;
// The most bytes of an answer the client reads: far more than the lists and the allocation of the
// largest change hold, and a calculator that answers on and on holds no more of the back end.
constexpr size_t kMaxAnswerBytes = 64u << 20;

// A figure of the answer as a whole number, or the error of a figure no resources can keep.
Result<int64_t> Whole(double v, std::string_view what, const std::string& node) {
  // 2^63: the first whole number beyond int64_t, exactly a double.
  constexpr double kBeyond = 9223372036854775808.0;
  // Written as a negated range so that NaN, for which both comparisons are false, is refused too.
  // Casting a double outside int64_t's range is undefined behaviour, so this check must come
  // before the cast.
  if (!(v >= -kBeyond && v < kBeyond)) return Fail(Errorf("node {} gives {} {}, beyond the figures kept", node, what, v));
  // The cast drops any fraction towards zero, so callers round in their own way first.
  return static_cast<int64_t>(v);
}

// Any fractional part adds one whole unit in the value's direction: 12.1 -> 13, -0.5 -> -1.
Result<int64_t> RoundUpAwayFromZero(double v, std::string_view what, const std::string& node) {
  // Rounds before the range check, so the value checked is the very one that is cast. NaN is not
  // below zero, goes through ceil unchanged and is refused by Whole.
  return Whole(v < 0 ? std::floor(v) : std::ceil(v), what, node);
}

// GPU figures travel in tenths.
Result<int64_t> Tenths(double v, std::string_view what, const std::string& node) {
  // Rounds to the nearest tenth, halves away from zero, rather than up: 12.34 becomes 123.4 and
  // then 123, and 0.25 becomes 2.5 and then 3.
  auto tenths = Whole(std::round(v * 10), what, node);
  // The error is made anew because Whole saw the figure times ten; the message should show the
  // figure as the calculator gave it.
  if (!tenths) return Fail(Errorf("node {} gives {} {}, beyond the figures kept", node, what, v));
  return tenths;
}

// Works for any of the client's parameter types that has an Accept field, so that each call asks
// for JSON in the same way.
template <class P>
P AcceptJSON() {
  P p;
  p.Accept = "application/json";
  return p;
}

// Describes a device in the same way whether it already stands on a node or is still to be placed.
// AnswerKey compares the text made from these fields, so a field added here also becomes part of
// what makes two requests equal, unless it is cleared there.
bp::DeviceInfoRequest DeviceRequest(const model::ContainerVideoDevice& d) {
  bp::DeviceInfoRequest out;
  out.ArchiveDays = d.ArchiveDepthDays;
  out.CameraCount = static_cast<int64_t>(d.Channels.size());
  out.PercentRecordsPerDay = d.PercentRecordsPerDay;
  out.Scene = "LOW";
  out.VideoDeviceId = d.ID;
  out.VideoDeviceName = d.Name;
  // The streams of all channels in turn, counted from 1 over the whole device: odd ones are
  // recorded ("BLIND"), even ones watched ("CLIENT").
  int64_t n = 0;
  for (const auto& ch : d.Channels) {
    if (!ch) continue;
    for (const auto& s : ch->Streams) {
      if (!s) continue;
      // Advances only for a stream that is really sent, and does not restart at a new channel.
      // With three streams in the first channel and two in the second, the first gets BLIND,
      // CLIENT, BLIND and the second CLIENT, BLIND.
      ++n;
      bp::StreamRequest r;
      r.Bitrate = s->Bitrate;
      r.CodecName = s->Codec;
      r.Detectors = s->Detectors;
      r.Fps = s->FPS;
      r.Resolution = s->Resolution;
      r.StreamTypes = {n % 2 == 1 ? "BLIND" : "CLIENT"};
      out.Streams.push_back(std::move(r));
    }
  }
  return out;
}

// Converts one node of an answer. A field the calculator left out becomes zero or an empty string,
// while a checked figure that does not fit fails the whole node, with the node's name in the
// error.
Result<model::ContainerConfigurationInfo> NodeInfo(const bp::NodeInfoResponse& n, bool useBandwidth) {
  model::ContainerConfigurationInfo out;
  // Set before any figure is converted, because the error texts below name the node through it.
  out.NodeName = n.NodeName.value_or("");
  if (n.Devices) {
    for (const auto& d : *n.Devices) {
      out.Devices.push_back({.ID = d.VideoDeviceId.value_or(0), .Name = d.VideoDeviceName.value_or("")});
    }
  }
  out.Resources.CPUPercent = n.CpuLoad.value_or(0);
  // Archive is rounded up so that a node is never given less than it was said to need: 100.2 is
  // kept as 101.
  auto archive = RoundUpAwayFromZero(n.ArchiveGigabytes.value_or(0), "archiveGigabytes", out.NodeName);
  if (!archive) return Fail(archive.error());
  out.Resources.ArchiveSize = *archive;
  model::NomadResources node;
  node.MemoryMB = n.ServerMemory.value_or(0);
  std::vector<model::VirtualResource> virt;
  // Appends one resource, or hands back the error of a figure that could not be converted. An
  // empty Error means success, which is what the ifs below test.
  auto add = [&](Result<int64_t> amount, const char* type) -> Error {
    if (!amount) return amount.error();
    virt.push_back({.Amount = *amount, .Type = type});
    return {};
  };
  // Traffic is recorded only if the settings balance by it and the node carries it; takeAllocation
  // notes the nodes that do not.
  if (useBandwidth && n.Bandwidth) {
    // The same word serves as the figure's name in an error and as the type of the stored
    // resource, so renaming it changes both.
    for (const auto& [v, type] : {std::pair{n.Bandwidth->IncomingTraffic.value_or(0), "incomingTraffic"},
                                  std::pair{n.Bandwidth->OutgoingTraffic.value_or(0), "outgoingTraffic"}}) {
      if (Error err = add(RoundUpAwayFromZero(v, type, out.NodeName), type)) return Fail(err);
    }
  }
  // A node with a GPU section gets all three GPU resources, a missing figure counting as 0; a node
  // without one gets none of them.
  if (n.GpuLoad) {
    if (Error err = add(Tenths(n.GpuLoad->DecLoad.value_or(0), "decLoad", out.NodeName), "decLoad")) return Fail(err);
    if (Error err = add(Tenths(n.GpuLoad->SmLoad.value_or(0), "smLoad", out.NodeName), "smLoad")) return Fail(err);
    // A whole number already: tenths without a detour through a double.
    const int64_t fb = n.GpuLoad->FbMemoryPercent.value_or(0);
    // The bound is tested before multiplying, since signed overflow is undefined. The largest
    // int64_t divided by 10 is 922337203685477580, and ten times that still fits, with either
    // sign.
    constexpr int64_t kMaxTenths = std::numeric_limits<int64_t>::max() / 10;
    if (fb > kMaxTenths || fb < -kMaxTenths) {
      return Fail(Errorf("node {} gives fbMemoryPercent {}, beyond the figures kept", out.NodeName, fb));
    }
    // Kept in tenths like the two loads above, so 25 is stored as 250.
    virt.push_back({.Amount = fb * 10, .Type = "fbMemoryPercent"});
  }
  // With nothing collected the field is left as it was made, not set to an empty list.
  if (!virt.empty()) node.VirtualResources = std::move(virt);
  out.Resources.NodeResources = std::move(node);
  return out;
}

}  // namespace

// Builds the HTTP client and copies the settings once; a later change of the configuration does
// not reach a service already made. An empty address is no error here: the service is still made,
// and its calls then fail by configured_.
Result<std::shared_ptr<Service>> Service::NewCalculatorService(const cloud::config::Config& cfg,
                                                               std::shared_ptr<Domains> domains, Options opts) {
  const auto& app = cfg.App();
  auto http = std::make_shared<const hc::Client>(
      hc::ClientOptions{.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(opts.request_limit),
                        .transport = opts.transport});
  // The cap on the answer's size is given to the client as a request editor, so the list calls and
  // the allocation are all held to it without naming it themselves.
  auto client = bp::Client::New(fmt::format("{}://{}/calc", app.PlatformCalculatorScheme, app.PlatformCalculatorAddr),
                                {zc::openapi::WithHTTPClient(http),
                                 zc::openapi::WithRequestEditorFn(zc::openapi::MaxAnswerBytes(kMaxAnswerBytes))});
  if (!client) return Fail(Errorf("faled init http client: {}", client.error()));
  // The constructor is private, so std::make_shared could not call it; this static member can.
  std::shared_ptr<Service> s(new Service());
  s->domains_ = std::move(domains);
  s->client_ = std::move(*client);
  s->opts_ = opts;
  s->maxCPULoadPerServer_ = app.PlatformCalculatorMaxCPULoadPerServer;
  s->useBandwidthForBalancing_ = app.PlatformCalculatorUseBandwidth;
  s->cpuModel_ = app.PlatformCalculatorCPUModel;
  s->clusterCPUModelMap_ = app.PlatformCalculatorClusterCPUModelMap;
  s->gpuModel_ = app.PlatformCalculatorGPUModel;
  s->maxCamerasOnCPUPerNode_ = app.PlatformCalculatorMaxCamerasOnCPUPerNode;
  s->maxGPULoadPerGPU_ = app.PlatformCalculatorMaxGPULoadPerGPU;
  s->prerecord_ = app.PlatformCalculatorPrerecord;
  // Only the address decides this; the scheme and the models are not looked at.
  s->configured_ = !app.PlatformCalculatorAddr.empty();
  return s;
}

// The three list calls share this order: settings, transport, status, then decoding. An answer of
// 200 that cannot be decoded is a plain error without ErrUnavailable, unlike the two failures
// before it.
Result<std::vector<model::Detector>> Service::GetDetectors(model::DBContext& ctx) {
  if (!configured_) return Fail(model::ErrPlatformCalculatorNotConfigured());
  const auto params = AcceptJSON<bp::GetDetectorsUsingGETParams>();
  auto resp = client_->GetDetectorsUsingGET(ctx.GetContext(), &params);
  if (!resp) return Fail(Away(fmt::format("failed exec get detectors http request: {}", resp.error()), resp.error()));
  if (resp->status_code != 200) return Fail(Refused("detectors", resp->status_code));
  auto parsed = bp::ParseGetDetectorsUsingGETResponse(*resp);
  if (!parsed) return Fail(Errorf("failed read and parse get detectors http response: {}", parsed.error()));
  std::vector<model::Detector> out;
  if (parsed->JSON200) {
    for (const auto& d : *parsed->JSON200) {
      out.push_back({.ID = d.Id.value_or(0),
                     .Definition = d.Definition.value_or(""),
                     .Experimental = d.Experimental.value_or(false),
                     .NoneDetector = d.NoneDetector.value_or(false),
                     .X32Available = d.X32Available.value_or(false),
                     .X64Available = d.X64Available.value_or(false)});
    }
  }
  return out;
}

Result<std::vector<model::Resolution>> Service::GetResolutions(model::DBContext& ctx) {
  if (!configured_) return Fail(model::ErrPlatformCalculatorNotConfigured());
  const auto params = AcceptJSON<bp::GetResolutionsUsingGETParams>();
  auto resp = client_->GetResolutionsUsingGET(ctx.GetContext(), &params);
  if (!resp) return Fail(Away(fmt::format("failed get resolutions http request: {}", resp.error()), resp.error()));
  if (resp->status_code != 200) return Fail(Refused("resolutions", resp->status_code));
  auto parsed = bp::ParseGetResolutionsUsingGETResponse(*resp);
  if (!parsed) return Fail(Errorf("failed read and parse get resolutions http response: {}", parsed.error()));
  std::vector<model::Resolution> out;
  if (parsed->JSON200) {
    for (const auto& r : *parsed->JSON200) {
      out.push_back({.ID = r.Id.value_or(0),
                     .Definition = r.Definition.value_or(""),
                     .Multiplication = r.Multiplication.value_or(0),
                     .ResolutionName = r.Resolution.value_or(""),
                     .Width = r.Width.value_or(0),
                     .Height = r.Height.value_or(0)});
    }
  }
  // Sorted here, so callers do not depend on the order in which the calculator lists them.
  std::sort(out.begin(), out.end(),
            [](const model::Resolution& a, const model::Resolution& b) { return a.Multiplication < b.Multiplication; });
  return out;
}

Result<std::vector<std::string>> Service::GetGPUModels(model::DBContext& ctx) {
  if (!configured_) return Fail(model::ErrPlatformCalculatorNotConfigured());
  const auto params = AcceptJSON<bp::GetGPUModelsParams>();
  auto resp = client_->GetGPUModels(ctx.GetContext(), &params);
  if (!resp) return Fail(Away(fmt::format("failed get GPU models http request: {}", resp.error()), resp.error()));
  if (resp->status_code != 200) return Fail(Refused("GPU models", resp->status_code));
  auto parsed = bp::ParseGetGPUModelsResponse(*resp);
  if (!parsed) return Fail(Errorf("failed read and parse get GPU models http response: {}", parsed.error()));
  // Tested before the dereference below, which an absent list would make undefined.
  if (!parsed->JSON200) return std::vector<std::string>{};
  return *parsed->JSON200;
}

// ---- allocations asked before a transaction ----

struct AllocationAnswers::Entry {
  Result<hc::Response> sent;  // the answer to send's last attempt, or why none came
  bool logged = false;        // its debug line is written once, by the first run that takes it
};

AllocationAnswers::AllocationAnswers() = default;
AllocationAnswers::~AllocationAnswers() = default;

namespace {
// Attach and Of must use the same key and the same stored type, a shared_ptr to the book;
// otherwise Of finds nothing and allocations are sent from inside the transaction.
constexpr std::string_view kAnswersKey = "calculatorAllocationAnswers";
}  // namespace

// The context and the caller share the book, so the operation can go on using the returned pointer
// between runs.
std::shared_ptr<AllocationAnswers> AllocationAnswers::Attach(model::DBContext& ctx) {
  auto book = std::make_shared<AllocationAnswers>();
  ctx.AddValueToContext(std::string(kAnswersKey), book);
  return book;
}

std::shared_ptr<AllocationAnswers> AllocationAnswers::Of(const model::DBContext& ctx) {
  const auto* book = ctx.GetContext().ValueAs<std::shared_ptr<AllocationAnswers>>(kAnswersKey);
  return book ? *book : nullptr;
}

void AllocationAnswers::StartRun() {
  // Must come before the reset of wanting_. It keeps where the last run stopped, or nothing if
  // that run wanted no answer. The answers themselves stay in the book for the next run.
  previousWantedAt_ = wanting_ ? std::optional<size_t>(wantedAt_) : std::nullopt;
  wanting_ = false;
  taken_ = 0;
}

bool AllocationAnswers::Wanting() const { return wanting_; }

// If the first run stops at 0 and the second takes that answer and stops at 1, then 1 <= 0 is
// false and the operation is getting on. If the second stops at 0 again, 0 <= 0 is true: its
// request no longer matches the one answered.
bool AllocationAnswers::Changed() const { return wanting_ && previousWantedAt_ && wantedAt_ <= *previousWantedAt_; }

const Error& ErrAllocationWanted() {
  // Allocated once and never freed, so the reference stays valid even while static objects are
  // destroyed at exit.
  static const Error& e = *new Error(NewError("the allocation is asked of the calculator before the transaction"));
  return e;
}

namespace {

// What an answer depends on: the request without the devices' ids.
std::string AnswerKey(bp::NodesAllocationRequest body) {
  // The body is taken by value, so clearing the ids changes only this copy; the request that is
  // sent keeps the real ones.
  auto& cr = body.PlatformRequest.CameraRequests;
  for (auto& node : cr.ExistingConfiguration) {
    for (auto& d : node.Devices) d.VideoDeviceId = 0;
  }
  for (auto& d : cr.NewDevices) d.VideoDeviceId = 0;
  // The JSON text is the key, so the order of nodes, devices and streams counts: the same devices
  // read in another order make another request.
  return json::Marshal(body);
}

}  // namespace

// Takes the body as finished text, so every attempt sends the same bytes. Any status but 429 goes
// back as an answer, a 500 included, and takeAllocation judges it.
Result<hc::Response> Service::sendAllocation(model::DBContext& ctx, const std::string& body) const {
  auto log = ctx.Log();
  log.WithField("params", body).Debug("nodes allocation request to platform calculator");
  const auto params = AcceptJSON<bp::GetNodesAllocationParams>();
  for (int attempt = 1;; ++attempt) {
    auto resp = client_->GetNodesAllocationWithBody(ctx.GetContext(), &params, "application/json", body);
    if (!resp) {
      return Fail(Errorf("failed exec nodes allocation http request: {}",
                         Errorf("failed send nodes allocation http request (attempt #{}): {}", attempt, resp.error())));
    }
    if (resp->status_code != 429) return resp;
    log.WithField("attempts", static_cast<int64_t>(attempt)).Debug("received 429 status for nodes allocation response, retrying...");
    // Comes before the check for the last attempt, so a fifth 429 also waits its five units before
    // the failure is returned.
    fiber::SleepFor(opts_.retry_pause * attempt);
    if (attempt == kAllocationAttempts) {
      // A calculator that keeps asking to be left alone is away for now: the caller comes again.
      return Fail(WrapWithText(fmt::format("failed exec nodes allocation http request: received 429 status for nodes "
                                           "allocation response after {} attempts",
                                           kAllocationAttempts),
                               {ErrUnavailable()}));
    }
  }
}

void Service::AskWanted(model::DBContext& ctx, AllocationAnswers& book) {
  // The wish stays set until StartRun clears it, so a second call without a new run would send the
  // request again.
  if (!book.wanting_) return;
  auto entry = std::make_shared<AllocationAnswers::Entry>();
  entry->sent = sendAllocation(ctx, book.wantedBody_);
  // A failure is stored like an answer, so the next run with this request gets that failure back
  // instead of wanting the request once more.
  book.answers_[book.wantedKey_] = std::move(entry);
}

// Builds the whole request first, from the containers, the new devices and the settings, since the
// book is searched by the request's content. The domain is looked up first and a failure there
// ends the call before anything is asked.
Result<Allocation> Service::NodesAllocation(model::DBContext& ctx, const std::vector<model::Container>& containers,
                                            const std::vector<model::ContainerVideoDevice>& devices, int64_t domainID) {
  if (!configured_) return Fail(model::ErrPlatformCalculatorNotConfigured());
  auto domain = domains_->FindByIDEnsureExist(ctx, domainID);
  if (!domain) return Fail(domain.error());
  std::string cpu = cpuModel_;
  // A cluster with an entry in the map uses its own CPU model; any other keeps the general one.
  if (auto it = clusterCPUModelMap_.find(domain->ClusterName.value_or("")); it != clusterCPUModelMap_.end()) {
    cpu = it->second;
  }

  bp::NodesAllocationRequest body;
  auto& p = body.PlatformRequest;
  for (const auto& c : containers) {
    bp::NodeInfoRequest node;
    node.NodeName = c.VMSNodeName;
    for (const auto& d : c.VideoDevices) {
      if (d) node.Devices.push_back(DeviceRequest(*d));
    }
    // A container without devices is still sent, as an existing node with an empty list.
    p.CameraRequests.ExistingConfiguration.push_back(std::move(node));
  }
  for (const auto& d : devices) p.CameraRequests.NewDevices.push_back(DeviceRequest(d));
  p.CpuModel = cpu;
  p.GpuModel = gpuModel_;
  p.MaxCamerasOnCpuPerNode = maxCamerasOnCPUPerNode_;
  p.MaxCpuLoadPerServer = maxCPULoadPerServer_;
  p.MaxGpuLoadPerGpu = maxGPULoadPerGPU_;
  p.Prerecord = prerecord_;
  p.Product = "ZARNEX_NEXT";

  // In a transaction whose operation asks before it: the answer asked for this very request, or
  // the run ends for want of it.
  if (auto book = AllocationAnswers::Of(ctx); book && ctx.GetStoreTx().has_value()) {
    std::string key = AnswerKey(body);
    auto it = book->answers_.find(key);
    if (it == book->answers_.end()) {
      book->wanting_ = true;
      // The number of answers this run has taken so far marks the place of the missing one: after
      // two taken it is 2. Changed compares these places between runs.
      book->wantedAt_ = book->taken_;
      book->wantedKey_ = std::move(key);
      // Marshalled from the untouched body, so the calculator gets the real device ids although
      // the key has them as 0.
      book->wantedBody_ = json::Marshal(body);
      return Fail(ErrAllocationWanted());
    }
    // Counted before looking at what was kept, so a stored failure counts as taken too.
    ++book->taken_;
    auto& entry = *it->second;
    if (!entry.sent) return Fail(entry.sent.error());
    // exchange returns the old flag: the first run to take the entry gets false and logs, and
    // later runs that take it again stay silent.
    const bool log = !std::exchange(entry.logged, true);
    return takeAllocation(ctx, *entry.sent, log);
  }
  auto sent = sendAllocation(ctx, json::Marshal(body));
  if (!sent) return Fail(sent.error());
  return takeAllocation(ctx, *sent, true);
}

// Only reads the response, so a kept entry can be taken by several runs. It makes the Allocation
// anew each time.
Result<Allocation> Service::takeAllocation(model::DBContext& ctx, const hc::Response& resp, bool log) const {
  // A 429 does not get this far, because sendAllocation either repeats it or turns it into an
  // error.
  if (resp.status_code != 200) {
    std::string text = fmt::format("unexpected status for nodes allocation http response: {}", resp.status_code);
    // The calculator's own failure: the change is asked again later (503), where a refusal of what
    // was asked (a 4xx) would be refused again.
    if (resp.status_code >= 500) return Fail(WrapWithText(std::move(text), {ErrUnavailable()}));
    return Fail(NewError(std::move(text)));
  }
  auto parsed = bp::ParseGetNodesAllocationResponse(resp);
  if (!parsed) return Fail(Errorf("failed read and parse nodes allocation http response: {}", parsed.error()));
  if (!parsed->JSON200) {
    // A 200 without a JSON body carries no allocation at all.
    return Fail(Errorf("failed read and parse nodes allocation http response: {}",
                       NewError("the answer is not JSON")));
  }
  if (log) {
    ctx.Log().WithField("params", json::Marshal(*parsed->JSON200)).Debug("nodes allocation response from platform calculator");
  }

  Allocation out;
  // Set by a node of either list and read after both are converted, so many nodes without
  // bandwidth give a single log line.
  bool bandwidthMissing = false;
  auto convert = [&](const std::optional<std::vector<bp::NodeInfoResponse>>& nodes,
                     std::vector<model::ContainerConfigurationInfo>& dest) -> Error {
    // An absent list is no failure; it leaves the destination empty.
    if (!nodes) return {};
    for (const auto& n : *nodes) {
      if (!n.Bandwidth) bandwidthMissing = true;
      auto info = NodeInfo(n, useBandwidthForBalancing_);
      // One node that cannot be converted fails the whole allocation, so a caller never gets only
      // part of the nodes.
      if (!info) return Errorf("failed read and parse nodes allocation http response: {}", info.error());
      dest.push_back(std::move(*info));
    }
    return {};
  };
  if (Error err = convert(parsed->JSON200->ExistingNodesResponse, out.Existing)) return Fail(err);
  if (Error err = convert(parsed->JSON200->NewNodes, out.New)) return Fail(err);
  // Missing bandwidth is only noted, as the nodes stay usable without their traffic figures. The
  // log flag keeps the note to once per answer.
  if (useBandwidthForBalancing_ && bandwidthMissing && log) ctx.Log().Info("bandwidth resources were not received from calculator");
  return out;
}

}  // namespace zc::service::calculator
