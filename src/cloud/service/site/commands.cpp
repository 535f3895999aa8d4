// The shared pieces of the container operations: the commands for the hosting manager and their
// publication, the checks of requests, the container that already runs for a domain, the audit
// records of devices and the conversions between stored devices and their parameters.
#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "cloud/model/audit.h"
#include "cloud/service/calculator/service.h"
#include "cloud/service/domain/service.h"
#include "cloud/service/queue/queue.h"
#include "cloud/service/site/internal.h"
#include "cloud/service/site/service.h"
#include "cloud/services/auth/service.h"
#include "cloud/store/postgres/store.h"
#include "common/json/codec.h"
#include "common/loosejson/value.h"
#include "cloud/model/textutil.h"

namespace zc::service::site {

using namespace internal;

const Error& ErrModifyContainersExist() {
  static const Error& e = *new Error(NewError("exits modify containers"));
  return e;
}
const Error& ErrActiveContainersNotFound() {
  static const Error& e = *new Error(NewError("not found active containers"));
  return e;
}
const Error& ErrContainerDeviceNotFound() {
  static const Error& e = *new Error(NewError("not found containers device with type"));
  return e;
}

Service::Service(std::shared_ptr<store::Store> db, std::shared_ptr<Neighbours> n, Options opts)
    : db_(std::move(db)), n_(std::move(n)), opts_(opts) {
  std::tie(stop_, cancel_) = WithCancel(Context::Background());
}
Service::~Service() { cancel_(); }

Result<std::string> Service::transition(std::string_view status, std::string_view event) const {
  return ContainerStatusTransition(status, event);
}

// ---- commands ----

namespace {

// The first command of a transaction that could not go out after its commit.
class UnsentCommand {
 public:
  void Set(const Error& err) {
    std::lock_guard l(mu_);
    if (!err_) err_ = err;
  }
  Error Get() {
    std::lock_guard l(mu_);
    return err_;
  }

 private:
  std::mutex mu_;
  Error err_;
};

constexpr std::string_view kUnsentCommandKey = "siteUnsentContainerCommand";

}  // namespace

Error Service::doInTxWithCommands(model::DBContext& ctx, const std::function<Error(model::DBContext&)>& fn) {
  if (ctx.GetStoreTx().has_value()) return db().DoInTx(ctx, fn);  // the caller's commit sends them
  auto unsent = std::make_shared<UnsentCommand>();
  ctx.AddValueToContext(std::string(kUnsentCommandKey), unsent);
  Error err = db().DoInTx(ctx, fn);
  if (err) return err;
  if (Error lost = unsent->Get()) return Errorf("failed publish container command: {}", lost);
  return {};
}

Error Service::doInTxAskingFirst(model::DBContext& ctx, const std::function<Error(model::DBContext&)>& fn) {
  auto calc = n_->Calculator();
  if (ctx.GetStoreTx().has_value() || !calc) return doInTxWithCommands(ctx, fn);
  const Context before = ctx.GetContext();
  auto book = calculator::AllocationAnswers::Attach(ctx);
  std::shared_ptr<model::AuditArray> audits;
  if (auto audit = n_->Audit()) audits = audit->AuditMessagesArrayFromContext(ctx.GetContext());
  Error err;
  for (int redos = 0;;) {
    const size_t kept = audits ? audits->size() : 0;
    book->StartRun();
    err = doInTxWithCommands(ctx, fn);
    if (!book->Wanting()) break;
    if (!err) {
      // Committed although an answer was wanted (a caller that went on without it): done, never
      // run twice.
      ctx.Log().Error("a change of containers committed without the platform calculator's answer it asked for");
      break;
    }
    // The run was rolled back: the audit records it made go with it.
    if (audits && audits->size() > kept) audits->resize(kept);
    if (book->Changed() && ++redos > kMostRedos) {
      err = apperror::NewConflictError("error.containers.changed",
                                       "the domain's containers changed while the platform calculator was asked; try again")
                .Err();
      break;
    }
    calc->AskWanted(ctx, *book);
  }
  ctx.SetContext(before);
  return err;
}

Error Service::publishContainerCommand(model::DBContext& ctx, model::ContainerModifyMessage m, Undo undo) {
  if (!n_->Queue()) return Missing("queue service to publish the container command");
  // A command the queue server would refuse for its size is refused here, before it is kept for
  // the commit: the change's transaction rolls back, and the user can save in smaller batches.
  if (Error err = checkCommandFits(m)) {
    if (!ctx.GetStoreTx().has_value() && undo) undo(ctx);
    return err;
  }
  if (!ctx.GetStoreTx().has_value()) {
    auto q = n_->Queue();
    Error err = q->PublishContainerModify(ctx, std::move(m));
    if (err && undo) undo(ctx);
    return err;
  }
  // Once the transaction has committed, in the order the commands were made.
  static std::atomic<uint64_t> seq{0};
  auto name = fmt::format("containerModify-{:020}", seq.fetch_add(1));
  std::shared_ptr<UnsentCommand> unsent;
  if (const auto* slot = ctx.GetContext().ValueAs<std::shared_ptr<UnsentCommand>>(kUnsentCommandKey)) unsent = *slot;
  ctx.AddAfterCommitFunc(std::move(name), [this, &ctx, m = std::move(m), undo = std::move(undo), unsent] {
    auto q = n_->Queue();
    Error err = q ? q->PublishContainerModify(ctx, m) : Missing("queue service to publish the container command");
    if (!err) return;
    ctx.Log().WithError(err).WithField("command", m.Command).Error("failed publish container command");
    if (undo) undo(ctx);
    if (unsent) unsent->Set(err);
  });
  return {};
}

namespace {

// The queue's envelope around a command ({"isWrappedData":true,"requestId":...,"payload":...},
// a request id of at most 128 bytes) and the trace parent the queue service adds to its meta.
constexpr int64_t kEnvelopeRoom = 512;
// nats-server's default limit of a message.
constexpr int64_t kDefaultMessageBytes = int64_t{1} << 20;

size_t DevicesIn(const model::ContainerModifyMessage& m) {
  size_t n = 0;
  if (!m.ContainersParams) return n;
  for (const auto& c : *m.ContainersParams) {
    if (!c.VideoDevicesParams) continue;
    const auto& d = *c.VideoDevicesParams;
    if (d.AddedDevices) n += d.AddedDevices->size();
    if (d.UpdatedDevices) n += d.UpdatedDevices->size();
  }
  return n;
}

Error CommandTooLarge(std::string_view atLeast, size_t bytes, int64_t room, size_t devices) {
  std::string hint;
  if (devices > 1 && bytes > 0) {
    const auto fit = static_cast<size_t>(static_cast<double>(room) / (static_cast<double>(bytes) / devices));
    hint = fmt::format(": at most about {} of these {} video devices fit in one change, save them in smaller batches",
                       fit, devices);
  }
  return apperror::NewValidationError(
             "error.container.command.too.large",
             fmt::format("the change needs a command to the hosting manager of {}{} bytes, larger than the {} bytes "
                         "one command may take{}",
                         atLeast, bytes, room, hint))
      .WithValue("commandBytes", std::to_string(bytes))
      .WithValue("maxCommandBytes", std::to_string(room))
      .Err();
}

bool InCommand(const model::ContainerVideoDevice& d) { return d.IsTypeCamera() || d.IsTypeNVR(); }

model::VideoDeviceParamsForMessage AddedDevice(const model::ContainerVideoDevice& d) {
  model::VideoDeviceParamsForMessage m;
  m.VideoDeviceID = d.ID;
  m.VideoDeviceName = d.Name;
  m.VideoDeviceArchiveDepthDays = d.ArchiveDepthDays;
  m.VideoDeviceType = d.Type;
  m.VideoDeviceChannelsCount = d.ChannelsCount;
  m.VideoDeviceChannels.emplace();
  for (const auto& ch : d.Channels) {
    if (ch) m.VideoDeviceChannels->push_back({.ID = ch->ID, .VideoDeviceChannelName = ch->Name});
  }
  return m;
}

}  // namespace

int64_t Service::commandRoom() const {
  const auto q = n_->Queue();
  const int64_t limit = q && q->MaxMessageBytes() > 0 ? q->MaxMessageBytes() : kDefaultMessageBytes;
  return std::max<int64_t>(limit - kEnvelopeRoom, 0);
}

Error Service::checkCommandFits(const model::ContainerModifyMessage& m) const {
  const int64_t room = commandRoom();
  const size_t bytes = model::ToJSON(m).size();
  if (static_cast<int64_t>(bytes) <= room) return {};
  return CommandTooLarge("", bytes, room, DevicesIn(m));
}

Error Service::checkNewDevicesFit(const std::vector<model::VideoDeviceParams>& added) const {
  model::VideoDevicesParams devices;
  devices.AddedDevices.emplace();
  for (const auto& d : DevicesFromParams(added)) {
    if (d && InCommand(*d)) devices.AddedDevices->push_back(AddedDevice(*d));
  }
  if (devices.AddedDevices->empty()) return {};
  model::ContainerModifyMessage m;
  m.Command = "create";
  model::ContainerParamsForMessage p;
  p.VideoDevicesParams = std::move(devices);
  m.ContainersParams = std::vector<model::ContainerParamsForMessage>{std::move(p)};
  const int64_t room = commandRoom();
  const size_t bytes = model::ToJSON(m).size();
  if (static_cast<int64_t>(bytes) <= room) return {};
  return CommandTooLarge("at least ", bytes, room, DevicesIn(m));
}

Result<model::ContainerModifyMessage> Service::makeCreateContainerEvent(
    const std::vector<model::Container>& containers, const model::Container* running, const model::Domain& domain,
    uint64_t domainDepthDays, const std::string& password,
    const std::vector<std::optional<model::ContainerResources>>& res) {
  model::ContainerModifyMessage m;
  m.Command = "create";
  m.ClusterName = domain.ClusterName.value_or("");
  m.DomainArchivePath = domain.ArchivePath.value_or("");
  m.VMSDomainName = domain.Name;
  if (running) {
    m.VMSExistNodeName = running->VMSNodeName;
  } else {
    auto auth = n_->Auth();
    if (!auth) return Fail(Missing("auth service to make the domain's token"));
    m.RerozDomainToken = auth->GenerateDomainToken(domain);
  }
  m.ContainersParams.emplace();
  for (size_t i = 0; i < containers.size(); ++i) {
    const auto& c = containers[i];
    model::ContainerParamsForMessage p;
    p.ContainerID = c.ID;
    p.VMSNodeName = c.VMSNodeName;
    p.VMSGroupName = c.Name;
    if (i < res.size()) p.Resources = res[i];
    p.MaxArchiveDepthInDomain = domainDepthDays * 86400;
    p.MaxArchiveDepthInContainer = c.MaxArchiveDepth;
    p.ArchiveEncryptionPassword = password;
    model::VideoDevicesParams devices;
    devices.AddedDevices.emplace();
    for (const auto& d : c.VideoDevices) {
      if (d && InCommand(*d)) devices.AddedDevices->push_back(AddedDevice(*d));
    }
    p.VideoDevicesParams = std::move(devices);
    m.ContainersParams->push_back(std::move(p));
  }
  return m;
}

model::ContainerModifyMessage Service::makeContainerUpdatedEvent(const model::Container& stored,
                                                                 int64_t currentArchiveSize, const std::string& tempKey,
                                                                 const std::string& clusterName,
                                                                 uint64_t domainDepthDays,
                                                                 const model::ContainerResources& res,
                                                                 const PlatformDiff* diff) {
  model::ContainerModifyMessage m;
  m.Command = "update";
  m.ClusterName = clusterName;
  model::ContainerParamsForMessage p;
  p.ContainerID = stored.ID;
  p.CurrentContainerTempID = tempKey;
  p.VMSNodeName = stored.VMSNodeName;
  p.CurrentArchiveSize = currentArchiveSize;
  p.Resources = res;
  p.MaxArchiveDepthInContainer = stored.MaxArchiveDepth;
  p.MaxArchiveDepthInDomain = domainDepthDays * 86400;
  model::VideoDevicesParams devices;
  devices.AddedDevices.emplace();
  devices.RemovedDevices.emplace();
  devices.UpdatedDevices.emplace();
  if (diff) {
    for (const auto& d : diff->AddedDevices()) {
      if (d && InCommand(*d)) devices.AddedDevices->push_back(AddedDevice(*d));
    }
    for (const auto& d : diff->RemovedDevices()) {
      if (!d) continue;
      devices.RemovedDevices->push_back({.VideoDeviceID = d->ID, .VideoDeviceVmsUID = d->VmsUID.value_or("")});
    }
    for (const auto& d : diff->UpdatedDevices()) {
      if (!d) continue;
      model::VideoDeviceParamsForMessage u;
      u.VideoDeviceID = d->ID;
      u.VideoDeviceVmsUID = d->VmsUID.value_or("");
      u.VideoDeviceName = d->Name;
      u.VideoDeviceArchiveDepthDays = d->ArchiveDepthDays;
      u.VideoDeviceCurrentArchiveDepthDays = stored.GetArchiveDepthDaysForVideoDevicesWithID(d->ID);
      u.VideoDeviceType = d->Type;
      u.VideoDeviceChannelsCount = d->ChannelsCount;
      u.VideoDeviceChannels.emplace();
      for (const auto& ch : d->Channels) {
        if (!ch) continue;
        u.VideoDeviceChannels->push_back({.ID = ch->ID,
                                          .VideoDeviceChannelName = ch->Name,
                                          .VideoDeviceChannelVmsUID = ch->VmsUID.value_or("")});
      }
      devices.UpdatedDevices->push_back(std::move(u));
    }
  }
  p.VideoDevicesParams = std::move(devices);
  m.ContainersParams = std::vector<model::ContainerParamsForMessage>{std::move(p)};
  return m;
}

// ---- checks ----

Error Service::checkDomainIsVirtual(model::DBContext& ctx, int64_t domainID) {
  auto d = db().GetActiveByID(ctx, domainID);
  if (!d) {
    if (Is(d.error(), store::ErrEntryNotFound())) return BadRequest(fmt::format("domain with id: {} not exist", domainID));
    return d.error();
  }
  if (d->Type != model::DomainTypeManaged) return BadRequest(fmt::format("domain with id: {} is not virtual", domainID));
  return {};
}

Error Service::checkContainerNameUnique(model::DBContext& ctx, const std::string& name, int64_t domainID) {
  auto c = db().GetContainerByName(ctx, name, domainID);
  if (c) return BadRequest(fmt::format("container with Name: [{}] already exist for domain [{}]", name, domainID));
  if (Is(c.error(), store::ErrEntryNotFound())) return {};
  return c.error();
}

Error Service::checkForExistModifyContainers(model::DBContext& ctx, int64_t domainID) {
  // In a transaction the domain's containers stay held until it ends, so that of two changes at
  // once the second reads the container the first one left under modification, and is refused.
  if (auto err = db().LockDomainContainers(ctx, domainID)) return err;
  auto busy = db().GetModifyContainersForDomain(ctx, domainID);
  if (!busy) return busy.error();
  if (busy->empty()) return {};
  std::vector<int64_t> ids;
  for (const auto& c : *busy) ids.push_back(c.ID);
  return BadRequest(fmt::format("containers with ids: [{}] is modify now", fmt::join(ids, " ")));
}

namespace {

bool ChannelsCountAllowed(const model::VideoDeviceParams& d) {
  static const std::set<int64_t> nvr = {1, 2, 4, 8, 12, 16, 32, 64, 128};
  if (d.Type == model::DeviceTypeCamera) return d.ChannelsCount == 1;
  if (d.Type == model::DeviceTypeNVR) return nvr.count(d.ChannelsCount) > 0;
  if (d.Type == model::DeviceTypeBridge) return d.ChannelsCount <= 256;
  return true;
}

Error NotUnique(const std::vector<std::string>& names) {
  return apperror::NewValidationError("error.video.device.name.not.unique",
                                      fmt::format("Name(s) for video devices: [{}] not unique", fmt::join(names, ", ")))
      .Err();
}

}  // namespace

Error internal::UniqueNames(const std::vector<std::string>& names) {
  std::map<std::string, int> counts;
  for (const auto& n : names) ++counts[n];
  std::vector<std::string> repeated;
  for (const auto& [name, n] : counts) {
    if (n > 1) repeated.push_back(name);
  }
  return repeated.empty() ? Error() : NotUnique(repeated);
}

Error internal::ValidateVideoDevices(const std::vector<model::VideoDeviceParams>& devices) {
  std::vector<std::string> names;
  std::vector<std::string> wrong;
  for (const auto& d : devices) {
    names.push_back(d.Name);
    if (!ChannelsCountAllowed(d)) wrong.push_back(d.Name);
  }
  if (auto err = UniqueNames(names)) return err;
  if (!wrong.empty()) {
    return apperror::NewValidationError("error.video.device.wrong.channels.count",
                                        fmt::format("wrong channels count for camera(s): [{}]", fmt::join(wrong, ", ")))
        .Err();
  }
  return {};
}

Error Service::checkVideoDeviceNamesUniqInDomain(model::DBContext& ctx, int64_t domainID,
                                                 const std::vector<model::VideoDeviceParams>& devices) {
  auto names = db().GetVideoDeviceNamesInDomain(ctx, domainID);
  if (!names) return names.error();
  const std::set<std::string> taken(names->begin(), names->end());
  std::vector<std::string> clash;
  std::set<std::string> seen;
  for (const auto& d : devices) {
    if (taken.count(d.Name) && seen.insert(d.Name).second) clash.push_back(d.Name);
  }
  return clash.empty() ? Error() : NotUnique(clash);
}

Error Service::validateNewVideoDevices(model::DBContext& ctx, int64_t domainID,
                                       const std::vector<model::VideoDeviceParams>& devices) {
  if (auto err = ValidateVideoDevices(devices)) return err;
  return checkVideoDeviceNamesUniqInDomain(ctx, domainID, devices);
}

namespace {

// Every stream of the added, then the changed devices, with its device and channel names.
template <class Visit>
Error EachStream(const model::ModifyContainerVideoDevicesParams& p, Visit&& visit) {
  auto channels = [&](const std::string& device, const std::vector<model::VideoDeviceChannelParams>& chs) -> Error {
    for (const auto& ch : chs) {
      for (const auto& s : ch.Streams) {
        if (auto err = visit(device, ch.Name, s)) return err;
      }
    }
    return {};
  };
  for (const auto& d : p.Added) {
    if (auto err = channels(d.Name, d.Channels)) return err;
  }
  for (const auto& d : p.Changed) {
    if (auto err = channels(d.Name, d.Channels)) return err;
  }
  return {};
}

}  // namespace

Error Service::validateAllowedResolutions(model::DBContext& ctx, const model::ModifyContainerVideoDevicesParams& p) {
  auto calc = n_->Calculator();
  if (!calc) return Errorf("failed get allowed resolutions from calculator: {}", Missing("platform calculator client"));
  auto list = calc->GetResolutions(ctx);
  if (!list) return Errorf("failed get allowed resolutions from calculator: {}", list.error());
  std::set<std::string> allowed;
  for (const auto& r : *list) allowed.insert(model::text::ToLower(r.ResolutionName));
  if (allowed.empty()) {
    return apperror::NewValidationError("error.video.device.wrong.resolution", "allowed resolutions list is empty").Err();
  }
  return EachStream(p, [&](const std::string& device, const std::string& channel, const model::StreamParams& s) {
    if (allowed.count(model::text::ToLower(s.Resolution))) return Error();
    return apperror::NewValidationError(
               "error.video.device.wrong.resolution",
               fmt::format("wrong resolution [{}] for video device [{}], channel [{}]", s.Resolution, device, channel))
        .Err();
  });
}

Error Service::validateAllowedDetectors(model::DBContext& ctx, const model::ModifyContainerVideoDevicesParams& p) {
  auto calc = n_->Calculator();
  if (!calc) return Errorf("failed get allowed detectors from calculator: {}", Missing("platform calculator client"));
  auto list = calc->GetDetectors(ctx);
  if (!list) return Errorf("failed get allowed detectors from calculator: {}", list.error());
  std::set<std::string> allowed;
  for (const auto& d : *list) allowed.insert(model::text::ToLower(d.Definition));
  if (allowed.empty()) {
    return apperror::NewValidationError("error.video.device.wrong.detectors", "allowed detectors list is empty").Err();
  }
  return EachStream(p, [&](const std::string& device, const std::string& channel, const model::StreamParams& s) {
    for (const auto& det : s.Detectors) {
      const std::string lower = model::text::ToLower(det);
      if (lower == "none" || allowed.count(lower)) continue;
      return apperror::NewValidationError(
                 "error.video.device.wrong.detectors",
                 fmt::format("wrong detector [{}] for video device [{}], channel [{}]", det, device, channel))
          .Err();
    }
    return Error();
  });
}

Result<std::optional<model::Container>> Service::anyRunningContainer(model::DBContext& ctx, int64_t domainID,
                                                                     std::optional<int64_t> except) {
  auto active = except ? db().GetAnyActiveContainerForDomainExcept(ctx, domainID, *except)
                       : db().GetAnyActiveContainerForDomain(ctx, domainID);
  if (active) return std::optional<model::Container>(std::move(*active));
  if (!Is(active.error(), store::ErrEntryNotFound())) return Fail(active.error());
  auto failed = except ? db().GetAnyErrorContainerForDomainExcept(ctx, domainID, *except)
                       : db().GetAnyErrorContainerForDomain(ctx, domainID);
  if (failed) return std::optional<model::Container>(std::move(*failed));
  if (!Is(failed.error(), store::ErrEntryNotFound())) return Fail(failed.error());
  return std::optional<model::Container>();
}

Error Service::fullDeleteContainerWithPlatform(model::DBContext& ctx, int64_t containerID) {
  return db().DoInTx(ctx, [&](model::DBContext& tx) { return db().FullDeleteContainer(tx, containerID); });
}

void Service::appendAudits(model::DBContext& ctx, const std::string& key, int64_t domainID,
                           const std::vector<std::shared_ptr<model::ContainerVideoDevice>>& devices,
                           const Error& err) {
  auto audit = n_->Audit();
  if (!audit) return;
  auto list = audit->AuditMessagesArrayFromContext(ctx.GetContext());
  if (!list) return;
  for (const auto& d : devices) {
    if (!d) continue;
    auto msg = model::NewAuditMessage(key, err);
    msg->DomainID = domainID;
    if (auto v = loose::ParseJSON(json::Marshal(*d))) msg->WithAdditionalParam("videoDevice", std::move(*v));
    list->AddAuditMessage(std::move(msg));
  }
}

// ---- conversions ----

namespace internal {

model::VideoDeviceParams ToParams(const model::ContainerVideoDevice& d) {
  model::VideoDeviceParams p{.ArchiveDepthDays = d.ArchiveDepthDays,
                             .ChannelsCount = d.ChannelsCount,
                             .ID = d.ID,
                             .PercentRecordsPerDay = d.PercentRecordsPerDay,
                             .Type = d.Type,
                             .VmsUID = d.VmsUID.value_or(""),
                             .Name = d.Name};
  for (const auto& ch : d.Channels) {
    if (!ch) continue;
    model::VideoDeviceChannelParams c{.ID = ch->ID, .Name = ch->Name, .VmsUID = ch->VmsUID.value_or("")};
    for (const auto& s : ch->Streams) {
      if (!s) continue;
      c.Streams.push_back({.ID = s->ID,
                           .Bitrate = s->Bitrate,
                           .CodecName = s->Codec,
                           .Resolution = s->Resolution,
                           .Detectors = s->Detectors,
                           .Fps = s->FPS});
    }
    p.Channels.push_back(std::move(c));
  }
  return p;
}

std::vector<DevicePtr> DevicesFromParams(const std::vector<model::VideoDeviceParams>& params) {
  std::vector<DevicePtr> out;
  out.reserve(params.size());
  for (const auto& p : params) {
    auto d = std::make_shared<model::ContainerVideoDevice>();
    d->Name = p.Name;
    d->ArchiveDepthDays = p.ArchiveDepthDays;
    d->Type = p.Type;
    d->ChannelsCount = p.ChannelsCount;
    d->PercentRecordsPerDay = p.PercentRecordsPerDay;
    for (const auto& c : p.Channels) {
      auto ch = std::make_shared<model::ContainerVideoDeviceChannel>();
      ch->Name = c.Name;
      for (const auto& s : c.Streams) ch->Streams.push_back(NewStream(s));
      d->Channels.push_back(std::move(ch));
    }
    out.push_back(std::move(d));
  }
  return out;
}

model::VideoDeviceParams ChangedParams(const model::VideoDeviceUpdateParams& change,
                                       const model::ContainerVideoDevice& stored) {
  return {.ArchiveDepthDays = change.ArchiveDepthDays,
          .ChannelsCount = static_cast<int64_t>(change.Channels.size()),
          .ID = change.ID,
          .PercentRecordsPerDay = change.PercentRecordsPerDay,
          .Channels = change.Channels,
          .Type = stored.Type,
          .VmsUID = stored.VmsUID.value_or(""),
          .Name = change.Name};
}

model::ContainerParams ParamsWithout(const model::Container& c, const std::vector<int64_t>& deleted,
                                     const std::vector<model::VideoDeviceUpdateParams>& changes) {
  const std::set<int64_t> gone(deleted.begin(), deleted.end());
  std::map<int64_t, const model::VideoDeviceUpdateParams*> changed;
  for (const auto& ch : changes) changed[ch.ID] = &ch;  // the later of two changes counts
  model::ContainerParams p{.Name = c.Name, .DomainID = c.DomainID};
  for (const auto& d : c.VideoDevices) {
    if (!d || gone.count(d->ID)) continue;
    auto it = changed.find(d->ID);
    p.VideoDevices.push_back(it != changed.end() ? ChangedParams(*it->second, *d) : ToParams(*d));
  }
  return p;
}

}  // namespace internal

}  // namespace zc::service::site
