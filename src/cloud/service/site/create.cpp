// Creation of a run of containers: named with one identifier of the run, each checked, moved to
// "creating" and stored with its devices, then one "create" command for all of them.
#include <fmt/format.h>

#include "cloud/service/domain/service.h"
#include "cloud/service/site/internal.h"
#include "cloud/service/site/service.h"
#include "cloud/store/postgres/store.h"
#include "common/xid.h"

namespace zc::service::site {

using namespace internal;

Result<std::vector<model::Container>> Service::createContainers(model::DBContext& ctx, int64_t domainID,
                                                                std::vector<model::ContainerParams> params) {
  const std::string run = RandomID();
  for (size_t i = 0; i < params.size(); ++i) {
    params[i].DomainID = domainID;
    params[i].Name = fmt::format("Container_{}_{}", run, i);
  }
  auto domains = n_->Domains();
  if (!domains) return Fail(Missing("domain service"));
  auto password = domains->GetDomainArchivePassword(ctx, domainID);
  if (!password) return Fail(Errorf("failed to get domain archives password for domain: {}", password.error()));

  std::vector<model::Container> created;
  std::vector<std::optional<model::ContainerResources>> resources;
  std::optional<model::Container> running;
  Error err = [&]() -> Error {
    for (auto& p : params) {
      if (password->IsSet) p.ArchiveEncrypted = true;
      if (auto e = checkDomainIsVirtual(ctx, p.DomainID)) return e;
      if (auto e = checkContainerNameUnique(ctx, p.Name, p.DomainID)) return e;
      auto found = anyRunningContainer(ctx, p.DomainID);
      if (!found) return found.error();
      running = std::move(*found);
      auto status = transition("", "create");
      if (!status) return OperationNotAvailable();
      auto parsed = model::ParseContainerStatus(*status);
      if (!parsed) return parsed.error();
      model::Container c;
      c.Name = p.Name;
      c.Status = *parsed;
      c.DomainID = p.DomainID;
      c.ArchiveEncrypted = p.ArchiveEncrypted;
      c.VideoDevices = DevicesFromParams(p.VideoDevices);
      if (auto e = db().CreateContainerWithPlatform(ctx, c)) return e;
      created.push_back(c);
      auto depth = db().GetMaxArchiveDepthInContainer(ctx, c.ID);
      if (!depth) return Errorf("failed to get max archive depth in container: {}", depth.error());
      created.back().MaxArchiveDepth = *depth;
      const int64_t size = p.Resources ? p.Resources->ArchiveSize : 0;
      if (auto e = db().SetContainerArchiveSize(ctx, c.ID, size)) {
        return Errorf("failed to set max archive size in container: {}", e);
      }
      created.back().ArchiveSizeInGB = size;
      resources.push_back(p.Resources);
    }
    auto depth = db().GetMaxArchiveDepthInDomain(ctx, domainID);
    if (!depth) return Errorf("failed to get max archive depth in domain: {}", depth.error());
    auto domain = domains->FindByIDEnsureExist(ctx, domainID);
    if (!domain) return domain.error();
    auto m = makeCreateContainerEvent(created, running ? &*running : nullptr, *domain, *depth,
                                      password->IsSet ? password->Password : std::string(), resources);
    if (!m) return m.error();
    std::vector<int64_t> ids;
    for (const auto& c : created) ids.push_back(c.ID);
    // A command that cannot go out leaves no container of the run behind.
    return publishContainerCommand(ctx, std::move(*m), [this, ids](model::DBContext& c) {
      for (int64_t id : ids) {
        if (auto e = fullDeleteContainerWithPlatform(c, id)) {
          c.Log().WithError(e).WithField("containerId", id).Error("failed delete container");
        }
      }
    });
  }();
  for (const auto& c : created) appendAudits(ctx, "audit.container.video.device.create.task", c.DomainID, c.VideoDevices, err);
  if (err) {
    for (const auto& c : created) {
      if (auto e = fullDeleteContainerWithPlatform(ctx, c.ID)) {
        ctx.Log().WithError(e).WithField("containerId", c.ID).Error("failed delete container");
      }
    }
    return Fail(err);
  }
  return created;
}

Result<std::vector<model::Container>> Service::CreateContainers(model::DBContext& ctx, const model::User& user,
                                                                const model::ContainerParams& params) {
  model::ModifyContainerVideoDevicesParams change;
  change.Added = params.VideoDevices;
  auto made = modifyContainerVideoDevices(ctx, user, params.DomainID, change);
  if (!made) return Fail(Errorf("failed to create containers for domain {}: {}", params.DomainID, made.error()));
  return made;
}

Result<std::vector<model::Container>> Service::CreateNewDomainNode(model::DBContext& ctx, const model::User& user,
                                                                   const model::ContainerParams& params) {
  model::ModifyContainerVideoDevicesParams change;
  change.Added = params.VideoDevices;
  auto made = placeContainerVideoDevices(ctx, user, params.DomainID, change);
  if (!made) return Fail(Errorf("failed to create containers for domain {}: {}", params.DomainID, made.error()));
  return made;
}

}  // namespace zc::service::site
