// A stored container's new device list: the difference written, the resources asked of the
// calculator again and an "update" command (a "create" command for a container that never came
// up). Every failure after the difference was written puts the container's previous form back.
#include <fmt/format.h>

#include "cloud/model/domainroles/catalogue.h"
#include "cloud/service/calculator/service.h"
#include "cloud/service/domain/service.h"
#include "cloud/service/site/internal.h"
#include "cloud/service/site/service.h"
#include "cloud/services/domainperms/service.h"
#include "cloud/store/postgres/store.h"
#include <fmt/ranges.h>

namespace zc::service::site {

using namespace internal;
namespace dperm = model::domainroles::perm;

namespace {

// The new form: the stored container with the new status, no error, a deep copy of its devices
// changed by the difference.
std::pair<model::Container, std::unique_ptr<PlatformDiff>> NewForm(const model::Container& stored,
                                                                   model::ContainerStatus status,
                                                                   const model::ContainerParams& p, bool removeUnlisted) {
  // This copies the device pointers, not the devices, so until the deep copy below both forms
  // share the same device objects. The deep copy must come before the difference is applied, since
  // callers write the stored form back after a failure and need its devices unchanged.
  model::Container form = stored;
  form.Status = status;
  form.ErrorKey.reset();
  form.ErrorDescription.reset();
  form.VideoDevices = DeepCopyVideoDevices(stored.VideoDevices);
  std::map<int64_t, DevicePtr> byID;
  for (const auto& d : form.VideoDevices) byID[d->ID] = d;
  auto diff = std::make_unique<PlatformDiff>(std::move(byID));
  diff->Update(stored.ID, p.VideoDevices, removeUnlisted);
  // Taken after Update, so the form and the difference that callers write to the store describe
  // the same set of devices.
  form.VideoDevices = diff->Devices();
  return {std::move(form), std::move(diff)};
}

// Text for the error about an unexpected number of nodes. One node reads as [{NodeName:n1
// Devices:[{ID:4 Name:gate}] Resources:{CPUPercent:20 ArchiveSize:100 AddVolumeSize:0
// MemoryMB:512}}]; a node without NodeResources shows a memory of 0.
std::string NodesText(const std::vector<model::ContainerConfigurationInfo>& nodes) {
  std::vector<std::string> parts;
  for (const auto& n : nodes) {
    std::vector<std::string> devices;
    for (const auto& d : n.Devices) devices.push_back(fmt::format("{{ID:{} Name:{}}}", d.ID, d.Name));
    const auto& r = n.Resources;
    const int64_t memory = r.NodeResources ? r.NodeResources->MemoryMB : 0;
    parts.push_back(fmt::format("{{NodeName:{} Devices:[{}] Resources:{{CPUPercent:{} ArchiveSize:{} AddVolumeSize:{} "
                                "MemoryMB:{}}}}}",
                                n.NodeName, fmt::join(devices, " "), r.CPUPercent, r.ArchiveSize, r.AddVolumeSize, memory));
  }
  return fmt::format("[{}]", fmt::join(parts, " "));
}

}  // namespace

Result<model::ContainerResources> Service::getResourcesFromCalculator(model::DBContext& ctx, const model::Container& c) {
  auto calc = n_->Calculator();
  if (!calc) return Fail(Errorf("failed to calculate container configuration: {}", Missing("platform calculator client")));
  auto nodes = calc->NodesAllocation(ctx, {c}, {}, c.DomainID);
  if (!nodes) return Fail(Errorf("failed to calculate container configuration: {}", nodes.error()));
  // One container was asked about, so exactly one node is expected. None or several is an error,
  // which also makes the front() below valid.
  if (nodes->Existing.size() != 1) {
    return Fail(Errorf("getting {} nodes configuration for one updating container: {}", nodes->Existing.size(),
                       NodesText(nodes->Existing)));
  }
  return nodes->Existing.front().Resources;
}

// Gives the resources to send and, beside them, the archive size calculated for the stored
// container. With a new form the added volume is the difference of two calculations: 100 before
// and 140 after give 40, and 80 after gives -20. Without a form the figures are those of the
// stored container and the added volume is 0.
Result<std::pair<model::ContainerResources, int64_t>> Service::calcUpdateContainersWithPlatformResources(
    model::DBContext& ctx, const model::Container& stored, const model::Container* form) {
  auto old = getResourcesFromCalculator(ctx, stored);
  if (!old) return Fail(old.error());
  // Points at the calculation whose CPU and memory are sent: the stored container's, or the new
  // form's once that has succeeded. Both results live to the end of the method, so the pointer
  // stays valid.
  const model::ContainerResources* from = &*old;
  Result<model::ContainerResources> fresh = *old;
  if (form) {
    fresh = getResourcesFromCalculator(ctx, *form);
    if (!fresh) return Fail(fresh.error());
    from = &*fresh;
  }
  // Filled field by field: the ArchiveSize of either calculation is not copied here, and the old
  // one travels as the second half of the returned pair.
  model::ContainerResources out;
  out.CPUPercent = from->CPUPercent;
  out.AddVolumeSize = form ? fresh->ArchiveSize - old->ArchiveSize : 0;
  model::NomadResources node;
  if (from->NodeResources) {
    node.MemoryMB = from->NodeResources->MemoryMB;
    node.VirtualResources = from->NodeResources->VirtualResources;
  }
  // Set even when the calculation had no node resources, so the receiver finds a default record
  // and not a missing one.
  out.NodeResources = std::move(node);
  return std::pair{out, old->ArchiveSize};
}

Error Service::postRemoveContainerDevice(model::DBContext& ctx, const model::ContainerVideoDevice& d,
                                         const std::string& nodeName) {
  // A device without a VMS id needs no freeing and counts as success. The test comes before the
  // device service is fetched, so a missing service is an error only for a device that has an id.
  if (!d.VmsUID || d.VmsUID->empty()) return {};
  auto devices = n_->Devices();
  if (!devices) return Missing("device service to free the container device");
  return devices->PostRemoveContainerDevice(ctx, d.ID, nodeName);
}

// Writes the container's row and then the difference. Additions go from devices to channels to
// streams, each level after the one that holds it, and removals come last. The first store error
// ends the sequence and is returned.
Error Service::applyContainerWithPlatformDiff(model::DBContext& ctx, const model::Container& form,
                                              const PlatformDiff& diff) {
  if (auto err = db().UpdateContainerByModel(ctx, form)) return err;
  if (auto err = db().UpdateVideoDevices(ctx, diff.UpdatedDevices())) return err;
  if (auto err = db().CreateVideoDevices(ctx, form.ID, diff.AddedDevices())) return err;
  if (auto err = db().CreateVideoDeviceChannels(ctx, diff.AddedChannels())) return err;
  if (auto err = db().CreateVideoDeviceStreams(ctx, diff.AddedStreams())) return err;
  if (!diff.RemovedDevices().empty()) {
    for (const auto& d : diff.RemovedDevices()) {
      // A device that could not be freed is logged and the loop goes on, so this failure does not
      // keep the removed devices in the store.
      if (auto err = postRemoveContainerDevice(ctx, *d, form.VMSNodeName)) {
        ctx.Log().WithError(err).WithField("containerDeviceId", d->ID).Error("failed PostRemoveContainerDevice");
      }
    }
    if (auto err = db().DeleteVideoDevices(ctx, diff.RemovedDevices())) return err;
  }
  if (auto err = db().DeleteVideoDeviceChannels(ctx, diff.RemovedChannels())) return err;
  return db().DeleteVideoDeviceStreams(ctx, diff.RemovedStreams());
}

Result<std::optional<model::Container>> Service::UpdateContainer(model::DBContext& ctx, const model::User& user,
                                                                 int64_t containerID, const model::ContainerParams& p,
                                                                 bool removeUnlisted) {
  if (auto err = ValidateVideoDevices(p.VideoDevices)) return Fail(err);
  auto stored = db().GetContainerWithPlatformByID(ctx, containerID);
  if (!stored) {
    if (Is(stored.error(), store::ErrEntryNotFound())) {
      return Fail(BadRequest(fmt::format("container with id: [{}] not exist", containerID)));
    }
    return Fail(stored.error());
  }
  // A container that never came up takes the other path before the permission check below, because
  // recreateContainer makes that check itself. The removeUnlisted choice is not handed over: that
  // path works as if it were true.
  if (stored->Status == model::ContainerStatus::NotCreated) return recreateContainer(ctx, user, containerID, p);
  auto perms = n_->DomainPerms();
  if (!perms) return Fail(Missing("permission service"));
  if (auto err = perms->CheckPermInDomain(ctx, stored->DomainID, user, dperm::kEditContainers)) return Fail(err);
  // The previous form has to be stored before the difference is written. Its key goes into the
  // command, and the reply handler needs it to restore the container if the update fails.
  auto key = saveContainerToTempStorage(ctx, *stored);
  if (!key) {
    ctx.Log().WithError(key.error()).WithField("containerId", containerID).Error("failed save to temp storage");
    return Fail(key.error());
  }
  auto status = transition(model::ToString(stored->Status), "update");
  if (!status) return Fail(OperationNotAvailable());
  auto parsed = model::ParseContainerStatus(*status);
  if (!parsed) return Fail(parsed.error());
  if (!p.Name.empty() && p.Name != stored->Name) {
    auto same = db().GetContainerByName(ctx, p.Name, stored->DomainID);
    if (same) {
      return Fail(BadRequest(fmt::format("container with Name: [{}] already exist for [{}] domain", p.Name, stored->DomainID)));
    }
    // Here "not found" is the good answer, as it means the name is free in the domain. Another
    // store error leaves that unknown and stops the update.
    if (!Is(same.error(), store::ErrEntryNotFound())) return Fail(same.error());
  }
  auto [form, diff] = NewForm(*stored, *parsed, p, removeUnlisted);
  if (auto err = applyContainerWithPlatformDiff(ctx, form, *diff)) return Fail(err);

  // The steps after the write run in one lambda so that each failure among them ends in the same
  // err. The audits and the rollback below then handle them in one place.
  Error err = [&]() -> Error {
    auto res = calcUpdateContainersWithPlatformResources(ctx, *stored, &form);
    if (!res) return res.error();
    auto& [resources, oldSize] = *res;
    if (resources.AddVolumeSize != 0) {
      // The size is written as an absolute value: an old size of 100 with 40 added stores 140, and
      // with -20 it stores 80. A difference of 0 skips the write.
      if (auto e = db().SetContainerArchiveSize(ctx, containerID, oldSize + resources.AddVolumeSize)) return e;
    }
    auto domainDepth = db().GetMaxArchiveDepthInDomain(ctx, stored->DomainID);
    if (!domainDepth) return Errorf("failed to get max archive depth in domain: {}", domainDepth.error());
    // Read after the difference was written, so the depth reflects the new device list although it
    // is set on the stored form.
    auto depth = db().GetMaxArchiveDepthInContainer(ctx, containerID);
    if (!depth) return Errorf("failed to get max archive depth in container: {}", depth.error());
    stored->MaxArchiveDepth = *depth;
    auto domains = n_->Domains();
    if (!domains) return Missing("domain service");
    auto cluster = domains->GetActiveClusterNameByDomainID(ctx, stored->DomainID);
    if (!cluster) return cluster.error();
    // The event is built from the stored form plus the difference, not from the new form.
    auto m = makeContainerUpdatedEvent(*stored, oldSize, *key, *cluster, *domainDepth, resources, diff.get());
    // The callback holds its own copies of the stored form and the key, so it stays usable even if
    // it runs after this method has returned. It works with the context it is given.
    return publishContainerCommand(ctx, std::move(m), [this, saved = *stored, k = *key](model::DBContext& c) {
      if (auto e = ErrOf(rollbackContainerWithPlatform(c, saved, k))) {
        c.Log().WithError(e).WithField("containerId", saved.ID).Error("failed rollback container");
      }
    });
  }();
  // The audit entries are made before the rollback and on both outcomes, with err passed along so
  // that they can tell a failed task from an accepted one.
  appendAudits(ctx, "audit.container.video.device.create.task", stored->DomainID, diff->AddedDevices(), err);
  appendAudits(ctx, "audit.container.video.device.update.task", stored->DomainID, diff->UpdatedDevices(), err);
  appendAudits(ctx, "audit.container.video.device.delete.task", stored->DomainID, diff->RemovedDevices(), err);
  if (err) {
    // A failed rollback is only logged; the caller gets the error that made the rollback
    // necessary.
    if (auto e = ErrOf(rollbackContainerWithPlatform(ctx, *stored, *key))) {
      ctx.Log().WithError(e).WithField("containerId", containerID).Error("failed rollback container");
    }
    return Fail(err);
  }
  return std::optional<model::Container>(std::move(form));
}

// Changes the device list and status in one transaction, then calculates the resources and
// publishes a "create" command outside it. A failure in the second half is no longer covered by
// the transaction, which is why the previous form is written back explicitly.
Result<std::optional<model::Container>> Service::recreateContainer(model::DBContext& ctx, const model::User& user,
                                                                   int64_t containerID, const model::ContainerParams& p) {
  // Filled inside the transaction and used after it. Whether stored holds a value also tells the
  // error branch at the end if there is something to restore.
  std::optional<model::Container> stored, other;
  std::optional<model::Container> form;
  std::optional<model::Domain> domain;
  auto domains = n_->Domains();
  Error err = db().DoInTx(ctx, [&](model::DBContext& tx) -> Error {
    auto read = db().GetContainerWithPlatformByID(tx, containerID);
    if (!read) {
      if (Is(read.error(), store::ErrEntryNotFound())) {
        return BadRequest(fmt::format("container with id: [{}] does not exist", containerID));
      }
      return read.error();
    }
    auto perms = n_->DomainPerms();
    if (!perms) return Missing("permission service");
    if (auto e = perms->CheckPermInDomain(tx, read->DomainID, user, dperm::kEditContainers)) return e;
    // Set only after the permission check has passed, so a refused user leaves stored empty and
    // the error branch writes nothing.
    stored = std::move(*read);
    auto running = anyRunningContainer(tx, stored->DomainID);
    if (!running) return Errorf("failed to recreate container: {}", running.error());
    other = std::move(*running);
    auto status = transition(model::ToString(stored->Status), "recreate");
    if (!status) return Errorf("failed to recreate container: {}", OperationNotAvailable());
    auto parsed = model::ParseContainerStatus(*status);
    if (!parsed) return parsed.error();
    // With true for removeUnlisted, the given list is treated as the complete one.
    auto [f, diff] = NewForm(*stored, *parsed, p, true);
    // Checked inside the transaction so that a missing service stops the work before the
    // difference is written. The steps after the transaction rely on this and use the pointer
    // without testing it.
    if (!domains) return Missing("domain service");
    auto d = domains->FindByIDEnsureExist(tx, f.DomainID);
    if (!d) return d.error();
    domain = std::move(*d);
    if (auto e = applyContainerWithPlatformDiff(tx, f, *diff)) return e;
    form = std::move(f);
    return {};
  });
  // No form was saved to the temporary storage on this path, so the key is empty and the form
  // comes from memory.
  auto restore = [this](model::DBContext& c, const model::Container& saved) {
    if (auto e = ErrOf(rollbackContainerWithPlatform(c, saved, ""))) {
      c.Log().WithError(e).WithField("containerId", saved.ID).Error("failed rollback container");
    }
  };
  if (!err) {
    err = [&]() -> Error {
      auto depth = db().GetMaxArchiveDepthInContainer(ctx, form->ID);
      if (!depth) return Errorf("failed to get max archive depth in container: {}", depth.error());
      form->MaxArchiveDepth = *depth;
      // The devices as stored now, with their ids.
      auto now = db().GetContainerWithPlatformByID(ctx, form->ID);
      if (!now) return now.error();
      form->VideoDevices = now->VideoDevices;
      // Must follow the refresh of the devices above, as the calculator is handed this form.
      auto resources = getResourcesFromCalculator(ctx, *form);
      if (!resources) return resources.error();
      auto domainDepth = db().GetMaxArchiveDepthInDomain(ctx, form->DomainID);
      if (!domainDepth) return Errorf("failed to get max archive depth in domain: {}", domainDepth.error());
      auto password = domains->GetDomainArchivePassword(ctx, form->DomainID);
      if (!password) return Errorf("failed to get domain archives password for domain: {}", password.error());
      // The event takes lists, here with one container and its one set of resources. The running
      // container of the domain may be absent and is then passed as null; an archive password that
      // is not set goes as an empty text.
      auto m = makeCreateContainerEvent({*form}, other ? &*other : nullptr, *domain, *domainDepth,
                                        password->IsSet ? password->Password : std::string(), {*resources});
      if (!m) return m.error();
      return publishContainerCommand(ctx, std::move(*m),
                                     [restore, saved = *stored](model::DBContext& c) { restore(c, saved); });
    }();
  }
  if (err) {
    if (stored) restore(ctx, *stored);
    return Fail(err);
  }
  return form;
}

// Sends an "update" command with freshly calculated resources for an unchanged device list. No new
// form is given to the calculation, so the added volume is 0, and the event gets no difference.
Error Service::RecalculateContainerResources(model::DBContext& ctx, int64_t containerID) {
  return doInTxAskingFirst(ctx, [&](model::DBContext& tx) -> Error {
    // Used twice below. The second read can also find the container gone, and both then report it
    // as a bad request and not as a store error.
    auto read = [&]() -> Result<model::Container> {
      auto c = db().GetContainerWithPlatformByID(tx, containerID);
      if (!c && Is(c.error(), store::ErrEntryNotFound())) {
        return Fail(BadRequest(fmt::format("container with id: [{}] does not exist", containerID)));
      }
      return c;
    };
    // This first read serves to learn the domain whose containers are to be locked. The status and
    // the form used further down come from the second read.
    auto first = read();
    if (!first) return first.error();
    // Read again once a change of the domain's containers under way has ended, so that the step
    // below starts from the status that change left.
    if (auto e = db().LockDomainContainers(tx, first->DomainID)) return e;
    auto stored = read();
    if (!stored) return stored.error();
    auto status = transition(model::ToString(stored->Status), "update");
    if (!status) return OperationNotAvailable();
    // The container waits for the reply in "updating" with its form saved, as after an update, so
    // that a failed reply puts it back as it was.
    auto key = saveContainerToTempStorage(tx, *stored);
    if (!key) return key.error();
    // Only the status column is written. The stored object in memory keeps its earlier status, and
    // the rollback after a failed publish relies on that.
    if (auto e = db().UpdateContainer(tx, containerID, {{"status", pg::ToArg(*status)}})) return e;
    auto res = calcUpdateContainersWithPlatformResources(tx, *stored, nullptr);
    if (!res) return res.error();
    auto domainDepth = db().GetMaxArchiveDepthInDomain(tx, stored->DomainID);
    if (!domainDepth) return Errorf("failed to get max archive depth in domain: {}", domainDepth.error());
    auto depth = db().GetMaxArchiveDepthInContainer(tx, containerID);
    if (!depth) return Errorf("failed to get max archive depth in container: {}", depth.error());
    stored->MaxArchiveDepth = *depth;
    auto domains = n_->Domains();
    if (!domains) return Missing("domain service");
    auto cluster = domains->GetActiveClusterNameByDomainID(tx, stored->DomainID);
    if (!cluster) return cluster.error();
    auto m = makeContainerUpdatedEvent(*stored, 0, *key, *cluster, *domainDepth, res->first, nullptr);
    // Publishing is the last step of the transaction's body, so an error from a step above returns
    // before a command is sent. The callback uses its own context and not tx, which belongs to
    // this transaction.
    return publishContainerCommand(tx, std::move(m), [this, saved = *stored, k = *key](model::DBContext& c) {
      if (auto e = ErrOf(rollbackContainerWithPlatform(c, saved, k))) {
        c.Log().WithError(e).WithField("containerId", saved.ID).Error("failed rollback container");
      }
    });
  });
}

}  // namespace zc::service::site
