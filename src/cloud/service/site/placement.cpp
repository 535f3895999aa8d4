// A change of a managed domain's video devices as container operations: the calculator places
// the new devices in running containers and new ones, every touched container gets its complete
// new device list (updated, or deleted when none is left), all in one transaction, whose
// calculator answers are asked before it (no connection of the store waits on the calculator).
// Also the switch of all containers of a domain.
#include <algorithm>
#include <map>
#include <set>

#include <fmt/format.h>

#include "cloud/model/domainroles/catalogue.h"
#include "cloud/service/calculator/service.h"
#include "cloud/service/domain/service.h"
#include "cloud/service/site/internal.h"
#include "cloud/service/site/service.h"
#include "cloud/services/domainperms/service.h"
#include "cloud/store/postgres/store.h"
#include "common/tracing/trace.h"

namespace zc::service::site {

using namespace internal;
namespace dperm = model::domainroles::perm;

namespace {

struct Split {
  std::vector<model::ContainerParams> fresh;                  // new containers, in the calculator's order
  std::map<int64_t, model::ContainerParams> addedPerContainer;  // new devices of running containers
};

Error EmptyDevices() {
  return apperror::NewValidationError("error.empty.devices.provided", "empty devices provided").Err();
}

}  // namespace

Result<std::vector<model::Container>> Service::ModifyContainerVideoDevices(
    model::DBContext& ctx, const model::User& user, int64_t domainID, const model::ModifyContainerVideoDevicesParams& p) {
  auto [span_ctx, span] = tracing::Start(ctx.GetContext(), "modifyContainers", tracing::SpanKind::Internal);
  span->SetAttribute("domainId", domainID);
  span->SetAttribute("userId", user.ID);
  const Context before = ctx.GetContext();
  ctx.SetContext(span_ctx);
  auto result = [&]() -> Result<std::vector<model::Container>> {
    if (auto err = validateAllowedResolutions(ctx, p)) {
      return Fail(Errorf("error while validating stream resolutions: {}", err));
    }
    if (auto err = validateAllowedDetectors(ctx, p)) return Fail(Errorf("error while validating stream detectors: {}", err));
    if (auto made = modifyContainerVideoDevices(ctx, user, domainID, p); !made) {
      return Fail(Errorf("error while modifying containers in domain {}: {}", domainID, made.error()));
    }
    // The change has committed and its commands are out: camera counts the configuration sync
    // service cannot give now do not turn it into a failure (the user would make it again).
    auto list = listContainersByDomainID(ctx, user, domainID, false);
    if (!list) return Fail(Errorf("error while listing containers: {}", list.error()));
    return list;
  }();
  if (result) {
    span->SetStatus(tracing::StatusCode::Ok, "success");
  } else {
    span->SetStatus(tracing::StatusCode::Error, result.error().Message());
  }
  span->End();
  ctx.SetContext(before);
  return result;
}

Result<std::vector<model::Container>> Service::modifyContainerVideoDevices(
    model::DBContext& ctx, const model::User& user, int64_t domainID, const model::ModifyContainerVideoDevicesParams& p) {
  auto perms = n_->DomainPerms();
  if (!perms) return Fail(Missing("permission service"));
  if (auto err = perms->CheckPermInDomain(ctx, domainID, user, dperm::kEditContainers)) return Fail(err);
  return placeContainerVideoDevices(ctx, user, domainID, p);
}

Result<std::vector<model::Container>> Service::placeContainerVideoDevices(
    model::DBContext& ctx, const model::User& user, int64_t domainID, const model::ModifyContainerVideoDevicesParams& p) {
  std::vector<model::Container> created;
  // The calculator is asked with no transaction open; the body runs again with its answers.
  Error err = doInTxAskingFirst(ctx, [&](model::DBContext& tx) -> Error {
    created.clear();
    if (auto e = checkForExistModifyContainers(tx, domainID)) {
      return Errorf("error while check exist modifed containers with error: {}", e);
    }
    if (auto e = validateNewVideoDevices(tx, domainID, p.Added)) return Errorf("error while valitating new video devices: {}", e);

    // The split of the new devices, also when there are none.
    Split split;
    if (Error e = [&]() -> Error {
          auto devices = DevicesFromParams(p.Added);
          auto ready = db().GetContainersReadyToAddDevicesByDomainID(tx, domainID);
          if (!ready) return Errorf("error while getting containers which ready to add devices: {}", ready.error());
          // With no running container to take any, every new device goes into the one "create"
          // command: one that could not carry them is refused before the calculator is asked.
          if (ready->empty()) {
            if (Error e = checkNewDevicesFit(p.Added)) return e;
          }
          auto calc = n_->Calculator();
          if (!calc) return Errorf("failed to calculate new containers for domain {}: {}", domainID, Missing("platform calculator client"));
          std::vector<model::ContainerVideoDevice> plain;
          for (const auto& d : devices) plain.push_back(*d);
          auto nodes = calc->NodesAllocation(tx, *ready, plain, domainID);
          if (!nodes) return Errorf("failed to calculate new containers for domain {}: {}", domainID, nodes.error());
          std::map<std::string, const model::Container*> byNode;
          for (const auto& c : *ready) byNode[c.VMSNodeName] = &c;
          std::map<std::string, const model::VideoDeviceParams*> byName;
          for (const auto& a : p.Added) byName[a.Name] = &a;
          auto original = [&](const std::string& name) -> Result<model::VideoDeviceParams> {
            auto it = byName.find(name);
            if (it == byName.end()) return Fail(Errorf("failed to find original video device params with name {}", name));
            return *it->second;
          };
          for (const auto& node : nodes->Existing) {
            model::ContainerParams cp{.DomainID = domainID, .Resources = node.Resources};
            for (const auto& d : node.Devices) {
              if (d.ID != 0) continue;
              auto o = original(d.Name);
              if (!o) return o.error();
              cp.VideoDevices.push_back(*o);
            }
            if (cp.VideoDevices.empty()) continue;
            auto it = byNode.find(node.NodeName);
            if (it == byNode.end()) return Errorf("failed to find original container {} for domain {}", node.NodeName, domainID);
            // A node named twice takes the new devices of both entries.
            auto [slot, fresh] = split.addedPerContainer.try_emplace(it->second->ID, cp);
            if (!fresh) slot->second.VideoDevices.insert(slot->second.VideoDevices.end(), cp.VideoDevices.begin(),
                                                         cp.VideoDevices.end());
          }
          for (const auto& node : nodes->New) {
            model::ContainerParams cp{.Resources = node.Resources};
            for (const auto& d : node.Devices) {
              auto o = original(d.Name);
              if (!o) return o.error();
              cp.VideoDevices.push_back(*o);
            }
            if (!cp.VideoDevices.empty()) split.fresh.push_back(std::move(cp));
          }
          // Each new device goes into exactly one container: an answer that leaves one out would
          // drop it without a word, one that names it twice would store it twice.
          std::map<std::string, int> placed;
          for (const auto& node : nodes->Existing) {
            for (const auto& d : node.Devices) {
              if (d.ID == 0) ++placed[d.Name];
            }
          }
          for (const auto& node : nodes->New) {
            for (const auto& d : node.Devices) ++placed[d.Name];
          }
          for (const auto& a : p.Added) {
            const int n = placed.count(a.Name) ? placed.at(a.Name) : 0;
            if (n != 1) {
              return Errorf("failed to calculate new containers for domain {}: the calculator placed video device {} {} times",
                            domainID, a.Name, n);
            }
          }
          return {};
        }()) {
      return Errorf("error while spliting new video devices to new and exist containers: {}", e);
    }

    // The changed and deleted devices, grouped by their container (request order kept).
    auto group = [&](const std::vector<int64_t>& ids) -> Result<std::vector<int64_t>> {
      if (ids.empty()) return Fail(EmptyDevices());
      auto devices = db().GetContainerVideoDevicesByIDs(tx, ids);
      if (!devices) return Fail(devices.error());
      if (devices->size() < ids.size()) {
        return Fail(apperror::NewValidationError("error.invalid.container.video.devices", "invalid video devices").Err());
      }
      std::map<int64_t, int64_t> containerOf;
      std::vector<int64_t> containerIDs;
      for (const auto& d : *devices) {
        containerOf[d.ID] = d.ContainerID;
        if (std::find(containerIDs.begin(), containerIDs.end(), d.ContainerID) == containerIDs.end()) {
          containerIDs.push_back(d.ContainerID);
        }
      }
      auto containers = db().GetContainersByIDs(tx, containerIDs);
      if (!containers) return Fail(containers.error());
      for (const auto& c : *containers) {
        if (c.DomainID != domainID) {
          return Fail(apperror::NewValidationError("error.mismatch.domain.provided", "mismatch domain provided").Err());
        }
      }
      // A device of a container that is gone (named again by a stale form) is no device to change.
      if (containers->size() < containerIDs.size()) {
        return Fail(apperror::NewValidationError("error.invalid.container.video.devices", "invalid video devices").Err());
      }
      std::vector<int64_t> out;
      for (int64_t id : ids) out.push_back(containerOf[id]);
      return out;
    };
    std::map<int64_t, std::vector<model::VideoDeviceUpdateParams>> changedPer;
    if (!p.Changed.empty()) {
      std::vector<int64_t> ids;
      for (const auto& c : p.Changed) ids.push_back(c.ID);
      auto owners = group(ids);
      if (!owners) return Errorf("error while building map for changed video devices: {}", owners.error());
      for (size_t i = 0; i < ids.size(); ++i) changedPer[(*owners)[i]].push_back(p.Changed[i]);
    }
    std::map<int64_t, std::vector<int64_t>> deletedPer;
    if (!p.Deleted.empty()) {
      auto owners = group(p.Deleted);
      if (!owners) return Errorf("error while building map for deleted video devices: {}", owners.error());
      for (size_t i = 0; i < p.Deleted.size(); ++i) deletedPer[(*owners)[i]].push_back(p.Deleted[i]);
    }

    // The complete new device list of every touched container.
    auto stored = [&](int64_t id) -> Result<model::Container> {
      auto c = db().GetContainerWithPlatformByID(tx, id);
      if (!c) return Fail(Errorf("error while getting container containerID:{}: {}", id, c.error()));
      return c;
    };
    std::map<int64_t, model::ContainerParams> update;
    for (const auto& [id, changes] : changedPer) {
      auto c = stored(id);
      if (!c) return Errorf("error while building map for updationg containers: {}", c.error());
      auto cp = ParamsWithout(*c, p.Deleted, changes);
      if (auto it = split.addedPerContainer.find(id); it != split.addedPerContainer.end()) {
        cp.VideoDevices.insert(cp.VideoDevices.end(), it->second.VideoDevices.begin(), it->second.VideoDevices.end());
      }
      update[id] = std::move(cp);
    }
    for (const auto& [id, added] : split.addedPerContainer) {
      if (update.count(id)) continue;
      // New devices first, then the stored ones that stay.
      auto c = stored(id);
      if (!c) return Errorf("error while filling containers in map that have only new devices with stored devices: {}", c.error());
      model::ContainerParams cp;
      cp.VideoDevices = added.VideoDevices;
      auto kept = ParamsWithout(*c, p.Deleted);
      cp.VideoDevices.insert(cp.VideoDevices.end(), kept.VideoDevices.begin(), kept.VideoDevices.end());
      update[id] = std::move(cp);
    }
    for (const auto& [id, ids] : deletedPer) {
      if (update.count(id)) continue;
      auto c = stored(id);
      if (!c) return Errorf("error while adding containers with on;y deleted devices to updated containers: {}", c.error());
      update[id] = ParamsWithout(*c, p.Deleted);
    }

    // A renamed device may not take a name another device of the domain's containers keeps or
    // takes in this change (the new devices' names were checked against the stored ones above).
    if (!changedPer.empty()) {
      auto all = db().GetContainersWithPlatformByDomain(tx, domainID);
      if (!all) return Errorf("error while checking the names of changed video devices: {}", all.error());
      std::vector<std::string> names;
      for (const auto& c : *all) {
        if (auto it = update.find(c.ID); it != update.end()) {
          for (const auto& d : it->second.VideoDevices) names.push_back(d.Name);
          continue;
        }
        for (const auto& d : c.VideoDevices) {
          if (d) names.push_back(d->Name);
        }
      }
      for (const auto& f : split.fresh) {
        for (const auto& d : f.VideoDevices) names.push_back(d.Name);
      }
      if (auto e = UniqueNames(names)) return e;
    }

    if (!split.fresh.empty()) {
      auto made = createContainers(tx, domainID, std::move(split.fresh));
      if (!made) return Errorf("error while create new containers: {}", made.error());
      created = std::move(*made);
    }
    for (const auto& [id, cp] : update) {
      if (auto e = updateOrDeleteUpdatedContainer(tx, user, id, cp)) {
        return Errorf("failed produced operation for modified container with error: {}", e);
      }
    }
    return {};
  });
  if (err) return Fail(err);
  return created;
}

Error Service::updateOrDeleteUpdatedContainer(model::DBContext& ctx, const model::User& user, int64_t containerID,
                                              const model::ContainerParams& p) {
  if (!p.VideoDevices.empty()) {
    auto updated = UpdateContainer(ctx, user, containerID, p, true);
    if (!updated) return Errorf("error while updating container with containerID:{}: {}", containerID, updated.error());
    return {};
  }
  if (auto err = deleteContainer(ctx, user, containerID)) {
    return Errorf("error while deleting container with containerID:{}: {}", containerID, err);
  }
  return {};
}

Error Service::SwitchDomainContainers(model::DBContext& ctx, int64_t domainID, const std::string& event) {
  std::vector<model::Container> switched;
  Error err = db().DoInTx(ctx, [&](model::DBContext& tx) -> Error {
    if (event != "activate" && event != "deactivate") {
      return apperror::NewValidationError("error.container.status.switch.bad.event", "bad switch event").Err();
    }
    if (auto e = checkForExistModifyContainers(tx, domainID)) return e;
    auto containers = db().GetContainersByDomain(tx, domainID);
    if (!containers) return containers.error();
    if (containers->empty()) {
      return apperror::NewValidationError("error.domain.has.no.containers", "domain has not any containers").Err();
    }
    for (const auto& c : *containers) {
      const std::string from(model::ToString(c.Status));
      auto to = transition(from, event);
      if (!to) {
        tx.Log()
            .WithField("containerId", c.ID)
            .WithField("event", event)
            .WithField("currentStatus", from)
            .Warn("failed switch container: forbidden event");
        continue;
      }
      if (auto e = db().UpdateContainer(tx, c.ID, {{"status", pg::ToArg(*to)}})) return e;
      switched.push_back(c);
    }
    return {};
  });
  if (err) return err;
  // After the commit, one command per container; one that cannot go out puts its container back,
  // the others still go, and the switch then fails with the first such error.
  auto domains = n_->Domains();
  Error unsent;
  for (const auto& c : switched) {
    if (!domains) return Missing("domain service");
    auto cluster = domains->GetActiveClusterNameByDomainID(ctx, domainID);
    if (!cluster) return cluster.error();
    model::ContainerModifyMessage m;
    m.Command = event;
    m.ClusterName = *cluster;
    model::ContainerParamsForMessage cp;
    cp.ContainerID = c.ID;
    cp.VMSNodeName = c.VMSNodeName;
    cp.SwitchStatus = event;
    m.ContainersParams = std::vector<model::ContainerParamsForMessage>{std::move(cp)};
    Error err = publishContainerCommand(ctx, std::move(m), [this, c](model::DBContext& on) {
      on.Log().WithField("containerId", c.ID).Error("failed publish switch container event");
      rollbackContainerByModel(on, c);
    });
    if (err && !unsent) unsent = Errorf("failed publish switch container event: {}", err);
  }
  return unsent;
}

Result<std::map<int64_t, std::vector<model::Container>>> Service::GetContainersByDomainIDs(
    model::DBContext& ctx, const std::vector<int64_t>& ids) {
  return db().GetContainersByDomainIDs(ctx, ids);
}

}  // namespace zc::service::site
