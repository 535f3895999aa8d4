// Containers leave: one left without devices by a change, or all of a deleted domain's (with its
// sites) in a task of their own, tried again while a container is still being changed. A
// container the manager runs goes to "deleting" with a "delete" command; one that never came up
// is deleted at once.
#include <thread>

#include <fmt/format.h>

#include "cloud/model/domainroles/catalogue.h"
#include "cloud/service/domain/service.h"
#include "cloud/service/event/event.h"
#include "cloud/service/site/internal.h"
#include "cloud/service/site/service.h"
#include "cloud/services/domainperms/service.h"
#include "cloud/store/postgres/store.h"
#include "common/fiber/fiber.h"

namespace zc::service::site {

using namespace internal;
namespace dperm = model::domainroles::perm;

// Registers HandleDomainDeleted for the domain deleted event and fails the start when there is no
// event bus. The handler captures this, so Stop() has to finish before the service is destroyed.
Error Service::StartSubServices() {
  auto events = n_->Events();
  if (!events) return Errorf("failed subscribe to domain deleted event with error: {}", Missing("event bus"));
  if (auto err = events->SubscribeDomainDeleted([this](int64_t id) { HandleDomainDeleted(id); })) {
    return Errorf("failed subscribe to domain deleted event with error: {}", err);
  }
  return {};
}

// Turns later events away and waits for the handlers already counted in running_. The wait
// releases run_mu_, which each handler needs to count itself out.
void Service::Stop() {
  std::unique_lock l(run_mu_);
  stopping_ = true;
  // Comes before the wait: a handler pausing between two tries is then woken and leaves its loop,
  // where otherwise Stop() would sit through the pause and the tries left.
  cancel_();
  run_cv_.wait(l, [&] { return running_ == 0; });
}

void Service::HandleDomainDeleted(int64_t domainID) {
  {
    // The flag is tested and the handler counted under one lock, so Stop() either sees this
    // handler in running_ or the handler sees stopping_ and does nothing.
    std::lock_guard l(run_mu_);
    if (stopping_) return;
    ++running_;
  }
  // Counts the handler out on every way out of the function. The notification is sent with the
  // lock still held, so Stop() cannot wake and return while run_cv_ is still in use here.
  struct Done {
    Service* s;
    ~Done() {
      std::lock_guard l(s->run_mu_);
      --s->running_;
      s->run_cv_.notify_all();
    }
  } done{this};
  auto ctx = n_->CreateContext();
  ctx->SetLog(ctx->Log().WithField("domainId", domainID).WithField("service", "siteService"));
  ctx->Log().Debug("start handle deleted domain event");
  Error last;
  for (int i = 1; i <= opts_.cleanup_tries; ++i) {
    // Sites are marked only once the container step has succeeded; a try that fails there leaves
    // them as they are for the next one.
    last = [&]() -> Error {
      if (auto err = deleteDomainContainers(*ctx, domainID)) return Errorf("failed delete domain containers: {}", err);
      if (auto err = db().MarkAllDomainSitesAsDeleted(*ctx, domainID)) return Errorf("failed delete domain sites: {}", err);
      return {};
    }();
    // Success or the last try ends the loop without a pause: with cleanup_tries at 3 there are at
    // most two pauses. After a break, last still holds the latest try's error for the closing log
    // line.
    if (!last || i == opts_.cleanup_tries) break;
    if (!fiber::SleepFor(opts_.cleanup_pause, stop_)) break;  // the service stops
  }
  log::LogWithError(ctx->Log(), last, "finish handle deleted domain event");
}

// Works in two stages: the transaction moves every container of the domain to its next status,
// then one "delete" command names all those now in "deleting". An error in the first stage returns
// before any command is published.
Error Service::deleteDomainContainers(model::DBContext& ctx, int64_t domainID) {
  std::vector<model::Container> announced;
  Error err = db().DoInTx(ctx, [&](model::DBContext& tx) -> Error {
    auto containers = db().GetContainersByDomain(tx, domainID);
    if (!containers) return containers.error();
    if (containers->empty()) return {};
    if (checkForExistModifyContainers(tx, domainID)) return ErrModifyContainersExist();
    for (const auto& c : *containers) {
      // By the status table, "active", "error" and "not_active" lead to "deleting" and
      // "not_created" to "deleted", while "creating" has no delete step. A single refused
      // container fails the whole try.
      auto to = transition(model::ToString(c.Status), "delete");
      if (!to) {
        return apperror::NewValidationError("error.operation.not.available.for.current.container.status",
                                            "operation is not available for current container status")
            .WithValue("containerId", std::to_string(c.ID))
            .Err();
      }
      if (*to == "deleted") {
        // Status and deletion time together.
        if (auto e = db().MarkContainerAsRemoved(tx, c.ID)) return e;
        continue;
      }
      // The copy is taken with the status from before the update, which is what the rollback needs
      // to put back.
      announced.push_back(c);
      if (auto e = db().UpdateContainer(tx, c.ID, {{"status", pg::ToArg(*to)}})) return e;
    }
    return {};
  });
  if (err) return err;
  auto domains = n_->Domains();
  if (!domains) return Missing("domain service");
  auto cluster = domains->GetClusterNameByDomainID(ctx, domainID);
  if (!cluster) return cluster.error();
  // When every container went straight to "deleted", the manager has nothing to do and no command
  // is sent.
  if (announced.empty()) return {};
  model::ContainerModifyMessage m;
  m.Command = "delete";
  m.ClusterName = *cluster;
  m.ContainersParams.emplace();
  std::vector<std::string> withNodes;
  for (const auto& c : announced) {
    m.ContainersParams->push_back({.ContainerID = c.ID, .VMSNodeName = c.VMSNodeName});
    withNodes.push_back(fmt::format("{}:{}", c.ID, c.VMSNodeName));
  }
  // A command that cannot go out puts the containers back and fails the try, so that the next
  // try sends it.
  return publishContainerCommand(ctx, std::move(m), [this, announced, withNodes](model::DBContext& c) {
    c.Log().WithField("containersWithNode", fmt::format("[{}]", fmt::join(withNodes, " "))).Error("failed publish delete container event");
    for (const auto& container : announced) rollbackContainerByModel(c, container);
  });
}

// Deletes one container at a user's request: checks and the status change run in a transaction,
// the command follows once that has succeeded, and the audit records carry the command's outcome.
Error Service::deleteContainer(model::DBContext& ctx, const model::User& user, int64_t containerID) {
  model::Container read;
  std::optional<model::Container> other;
  bool announce = false;
  Error err = db().DoInTx(ctx, [&](model::DBContext& tx) -> Error {
    auto c = db().GetContainerWithPlatformByID(tx, containerID);
    if (!c) return c.error();
    // Kept as it was before the change: the rollback, the cluster lookup and the audits after the
    // transaction all use this copy.
    read = *c;
    auto perms = n_->DomainPerms();
    if (!perms) return Missing("permission service");
    // The permission belongs to the domain, which is known only once the container has been read.
    if (auto e = perms->CheckPermInDomain(tx, c->DomainID, user, dperm::kDeleteContainers)) return e;
    auto to = transition(model::ToString(c->Status), "delete");
    if (!to) return OperationNotAvailable();
    const bool removed = *to == "deleted";
    announce = !removed;
    // The container being deleted is passed along with its domain, as the search is for a
    // different one. What it finds also decides whether the last container's rules below apply.
    auto running = anyRunningContainer(tx, c->DomainID, c->ID);
    if (!running) return running.error();
    other = std::move(*running);
    if (!other) {
      // The domain's last container.
      auto sites = db().IsSiteExistsByDomainID(tx, c->DomainID);
      if (!sites) return sites.error();
      if (*sites) {
        return apperror::NewForbiddenError("error.exist.sites", "cant delete last container until exist sites").Err();
      }
      auto domains = n_->Domains();
      if (!domains) return Missing("domain service");
      // Only the domain's existence matters here; the record found is dropped.
      if (auto d = domains->FindByIDEnsureExist(tx, c->DomainID); !d) return d.error();
      auto sync = n_->Sync();
      if (!sync) return Missing("synchronisation service");
      if (auto e = sync->ResetAuditRecordsForDomain(tx, c->DomainID)) return e;
    }
    // A device that fails here is logged and skipped, so it does not keep the container from being
    // deleted.
    for (const auto& d : c->VideoDevices) {
      if (auto e = postRemoveContainerDevice(tx, *d, c->VMSNodeName)) {
        tx.Log().WithError(e).WithField("containerDeviceId", d->ID).Error("failed PostRemoveContainerDevice");
      }
    }
    if (removed) return db().MarkContainerAsRemoved(tx, containerID);
    return db().UpdateContainer(tx, containerID, {{"status", pg::ToArg(*to)}});
  });
  if (err) return Errorf("error while deleting container: {}", err);
  // The steps are wrapped so that their early returns end up in err and the audits below are
  // written for a failed command as well as for a sent one.
  err = [&]() -> Error {
    if (!announce) return {};
    auto domains = n_->Domains();
    if (!domains) return Missing("domain service");
    auto cluster = domains->GetActiveClusterNameByDomainID(ctx, read.DomainID);
    if (!cluster) return cluster.error();
    model::ContainerModifyMessage m;
    m.Command = "delete";
    m.ClusterName = *cluster;
    // Names the node of another running container; it stays unset when this was the domain's last
    // one.
    if (other) m.VMSExistNodeName = other->VMSNodeName;
    m.ContainersParams = std::vector<model::ContainerParamsForMessage>{{.ContainerID = read.ID, .VMSNodeName = read.VMSNodeName}};
    if (auto e = publishContainerCommand(ctx, std::move(m),
                                         [this, read](model::DBContext& c) { rollbackContainerByModel(c, read); })) {
      return Errorf("error while PublishContainerModify: {}", e);
    }
    return {};
  }();
  appendAudits(ctx, "audit.container.video.device.delete.task", read.DomainID, read.VideoDevices, err);
  return err;
}

}  // namespace zc::service::site
