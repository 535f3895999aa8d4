// The smaller container operations: listings, look-ups and the free device slots the device
// service binds, the refresh of archive sizes and of the objects-limit mark, and the migration
// that spreads the streams of multi-channel devices over their channels.
#include <algorithm>
#include <atomic>
#include <random>
#include <thread>

#include <fmt/format.h>

#include "cloud/service/domain/ports.h"
#include "cloud/service/domain/service.h"
#include "cloud/service/site/internal.h"
#include "cloud/service/site/service.h"
#include "cloud/service/vsaasmanager/client.h"
#include "cloud/services/domainperms/service.h"
#include "cloud/store/postgres/store.h"
#include "common/fiber/fiber.h"

namespace zc::service::site {

using namespace internal;

namespace {

// Serves container reads from the store and joins in camera counts from the configuration sync
// client, which this helper asks for one domain. The answer is keyed by domain id and then by VMS
// node name, and containers are matched to it through VMSNodeName. Results read inside DoInTx
// leave it through a captured variable, and are returned only if the transaction succeeded. The
// listing and the objects-limit handler ask for counts outside the transaction they open, so it is
// not held during that call. The archive refresh hands its calls to a few threads, while the
// channel migration does everything in one transaction.
Result<domain::ObjectsAmounts> CameraCounts(Neighbours& n, model::DBContext& ctx, int64_t domainID) {
  auto cs = n.ConfigSync();
  if (!cs) return Fail(Errorf("failed get objects amount from configsync: {}", Missing("configuration sync client")));
  return cs->GetVMSObjectsAmount(ctx, {domainID}, {"cameras"});
}

}  // namespace

// Passes true for countsRequired, so a failed count call fails the listing, while a build without
// the client still gets its containers.
Result<std::vector<model::Container>> Service::ListContainersByDomainID(model::DBContext& ctx, const model::User& user,
                                                                       int64_t domainID) {
  return listContainersByDomainID(ctx, user, domainID, true);
}

Result<std::vector<model::Container>> Service::listContainersByDomainID(model::DBContext& ctx, const model::User& user,
                                                                       int64_t domainID, bool countsRequired) {
  std::vector<model::Container> out;
  Error err = db().DoInTx(ctx, [&](model::DBContext& tx) -> Error {
    auto domains = n_->Domains();
    auto perms = n_->DomainPerms();
    if (!domains || !perms) return Missing("domain or permission service");
    auto d = domains->FindByIDEnsureExist(tx, domainID);
    if (!d) {
      return apperror::NewValidationError("error.domain.not.found", "domain not found",
                                          apperror::WithoutDomainNotFoundKind(d.error())).Err();
    }
    // Checked in the same transaction as the read, and before the domain type is looked at, so a
    // user without the right is not told what type it is.
    if (auto e = perms->CheckUserCanInDomainViewContainers(tx, domainID, user)) return e;
    if (d->Type != model::DomainTypeManaged) return BadRequest(fmt::format("domain with id: {} is not virtual", domainID));
    auto list = db().GetContainersWithPlatformByDomain(tx, domainID);
    if (!list) return list.error();
    out = std::move(*list);
    return {};
  });
  if (err) return Fail(err);
  // Without a configuration sync client in the build the counts are unknown: listed as 0.
  if (!n_->ConfigSync()) return out;
  auto counts = CameraCounts(*n_, ctx, domainID);
  if (!counts) {
    if (countsRequired) return Fail(Errorf("failed get created cameras count with error: {}", counts.error()));
    ctx.Log().WithError(counts.error()).WithField("domainId", domainID).Warn("failed get created cameras count");
    return out;
  }
  // A container whose node is missing from the answer keeps the count it was read with. With {7:
  // {"n1": 12}} and containers on n1 and n2 in domain 7, n1 gets 12 and n2 is left as it was.
  if (auto it = counts->find(domainID); it != counts->end()) {
    for (auto& c : out) {
      if (auto node = it->second.find(c.VMSNodeName); node != it->second.end()) c.CreatedCamerasCount = node->second.Cameras;
    }
  }
  return out;
}

// Unlike ListContainersByDomainID, this checks the permission before looking for the domain, reads
// containers without their platform and asks for no camera counts.
Result<std::vector<model::Container>> Service::ListContainersForUserByDomainID(model::DBContext& ctx,
                                                                               const model::User& user, int64_t domainID) {
  std::vector<model::Container> out;
  Error err = db().DoInTx(ctx, [&](model::DBContext& tx) -> Error {
    auto domains = n_->Domains();
    auto perms = n_->DomainPerms();
    if (!domains || !perms) return Missing("domain or permission service");
    if (auto e = perms->CheckUserCanInDomainViewContainers(tx, domainID, user)) {
      return Errorf("failed to check permissions in domain: {}", e);
    }
    auto d = domains->FindByIDEnsureExist(tx, domainID);
    if (!d) return Errorf("failed to find target domain in active domains: {}", d.error());
    if (d->Type != model::DomainTypeManaged) return Errorf("domain with id: {} is not managed", domainID);
    auto list = db().GetContainersByDomain(tx, domainID);
    if (!list) return list.error();
    out = std::move(*list);
    return {};
  });
  if (err) return Fail(err);
  return out;
}

// Takes no user and checks no permission, so the caller answers for who may see the result.
Result<std::vector<model::Container>> Service::ListContainersByParamsNotAuth(model::DBContext& ctx, int64_t domainID,
                                                                             const std::string& nodeName) {
  std::vector<model::Container> out;
  Error err = db().DoInTx(ctx, [&](model::DBContext& tx) -> Error {
    auto list = db().GetContainersByParams(tx, domainID, nodeName);
    if (!list) return list.error();
    out = std::move(*list);
    return {};
  });
  if (err) return Fail(err);
  return out;
}

Result<std::vector<model::DomainContainersCount>> Service::GetDomainsContainersCountNotTx(
    model::DBContext& ctx, const std::vector<int64_t>& ids) {
  return db().GetDomainsContainersCount(ctx, ids);
}

Result<model::Container> Service::FindContainerByID(model::DBContext& ctx, int64_t id) {
  // Starts as a failure only because it needs a value before the transaction runs; the read inside
  // replaces it. ErrOf hands a failed read to DoInTx as its error.
  Result<model::Container> out = Fail(store::ErrEntryNotFound());
  Error err = db().DoInTx(ctx, [&](model::DBContext& tx) {
    out = db().GetContainerByID(tx, id);
    return ErrOf(out);
  });
  if (err) return Fail(err);
  return out;
}

// Opens no transaction of its own: the read runs on whatever context the caller passes.
Result<model::Container> Service::FindContainerByIDNotTx(model::DBContext& ctx, int64_t id) {
  return db().GetContainerByID(ctx, id);
}

Result<model::Container> Service::FindContainerWithPlatformByID(model::DBContext& ctx, int64_t id) {
  Result<model::Container> out = Fail(store::ErrEntryNotFound());
  Error err = db().DoInTx(ctx, [&](model::DBContext& tx) {
    out = db().GetContainerWithPlatformByID(tx, id);
    return ErrOf(out);
  });
  if (err) return Fail(err);
  return out;
}

// The store's error goes back unwrapped, because the site operations compare it with
// ErrEntryNotFound to tell "no active container" from a real failure.
Result<model::Container> Service::FindAnyActiveContainer(model::DBContext& ctx, int64_t domainID) {
  return db().GetAnyActiveContainerForDomain(ctx, domainID);
}

// Writes the status as given, without asking transition() whether the life cycle allows it, so the
// caller must have settled that. The returned row is dropped and only its error kept.
Error Service::SetContainerStatus(model::DBContext& ctx, int64_t id, const std::string& status) {
  return db().DoInTx(ctx, [&](model::DBContext& tx) {
    return ErrOf(db().UpdateContainerWithReturn(tx, id, {{"status", pg::ToArg(status)}}));
  });
}

// Only looks a slot up. Binding it is a separate write, made through UpdateContainerDevice.
Result<std::pair<model::Container, model::ContainerVideoDevice>> Service::GetFreeDeviceFromAnyActiveContainer(
    model::DBContext& ctx, int64_t domainID, const std::string& deviceType) {
  auto active = db().GetActiveContainersByDomain(ctx, domainID);
  if (!active) return Fail(Errorf("failed get active containers with error: {}", active.error()));
  if (active->empty()) return Fail(ErrActiveContainersNotFound());
  if (active->size() > 1) {
    // A random order keeps the look-up from always starting at the same container. The generator
    // is per thread because the standard engines may not be used from several threads at once
    // without locking.
    thread_local std::mt19937_64 rng{std::random_device{}()};
    std::shuffle(active->begin(), active->end(), rng);
  }
  for (const auto& c : *active) {
    auto d = db().GetAnyFreeVideoDeviceByType(ctx, deviceType, c.ID);
    if (d) return std::pair{c, std::move(*d)};
    // A container with no free slot of this type just passes the turn to the next one; any other
    // error ends the search. If A has none and B has one, B's slot is returned and C is not asked.
    if (!Is(d.error(), store::ErrEntryNotFound())) {
      return Fail(Errorf("failed get free devices for container {} with error: {}", c.ID, d.error()));
    }
  }
  return Fail(ErrContainerDeviceNotFound());
}

Error Service::UpdateContainerDevice(model::DBContext& ctx, int64_t deviceID, const std::string& vmsUID) {
  return db().UpdateContainerVideoDevice(ctx, deviceID, vmsUID);
}

Result<model::ContainerVideoDevice> Service::GetVideoDeviceByID(model::DBContext& ctx, int64_t deviceID) {
  return db().GetContainerVideoDeviceByID(ctx, deviceID);
}

// A failure for one container is logged and the others go on, so success here does not mean that
// every size was set.
Error Service::UpdateActiveContainerArchiveSize(model::DBContext& ctx) {
  auto containers = db().GetActiveContainersWithNullArchiveSize(ctx);
  if (!containers) return Errorf("error while getting active containers with null archive size: {}", containers.error());
  auto manager = n_->HostingManager();
  if (!manager) return Missing("hosting-manager client");
  // At most five calls to the hosting manager at once.
  constexpr size_t kAtOnce = 5;
  std::atomic<size_t> next{0};
  auto work = [&] {
    // The atomic increment gives each index to exactly one thread. With 7 containers and 5
    // threads, indexes 0 to 6 are worked on, and the takes that return 7 to 11 end the five
    // threads.
    for (size_t i = next++; i < containers->size(); i = next++) {
      const auto& c = (*containers)[i];
      auto size = manager->GetNodeSize(ctx, c.VMSNodeName);
      if (!size) {
        ctx.Log().WithError(size.error()).WithField("containerId", c.ID).Error("failed get node size");
        continue;
      }
      if (auto err = db().SetContainerArchiveSize(ctx, c.ID, *size)) {
        ctx.Log().WithError(err).WithField("containerId", c.ID).Error("failed set container archive size");
      }
    }
  };
  // The waits block threads of their own, never a fiber's loop.
  fiber::RunBlocking([&] {
    std::vector<std::thread> pool;
    // No more threads than containers: two containers start two threads, an empty list starts
    // none.
    for (size_t i = 0; i < std::min(kAtOnce, containers->size()); ++i) pool.emplace_back(work);
    // The threads use this function's locals by reference, so they must end before it returns.
    // Destroying a std::thread that was not joined would also terminate the process.
    for (auto& t : pool) t.join();
    return 0;
  });
  return {};
}

Error Service::HandleDomainsVMSObjectsChange(model::DBContext& ctx, int64_t domainID) {
  auto counts = CameraCounts(*n_, ctx, domainID);
  if (!counts) {
    ctx.Log().WithError(counts.error()).WithField("domainId", domainID).Error("failed get objects amount");
    return counts.error();
  }
  return db().DoInTx(ctx, [&](model::DBContext& tx) -> Error {
    auto containers = db().GetContainersWithCamerasCountByDomain(tx, domainID);
    if (!containers) return containers.error();
    // If the answer lacks the domain, no container has a reported count, and existing marks are
    // taken off below.
    auto domain = counts->find(domainID);
    for (auto& c : *containers) {
      std::optional<int64_t> reported;
      if (domain != counts->end()) {
        if (auto node = domain->second.find(c.VMSNodeName); node != domain->second.end()) reported = node->second.Cameras;
      }
      // Exactly at the limit is still within it: with a FullCamerasCount of 10, 11 reported
      // cameras set the mark and 10 clear it. A node without a reported count is treated as within
      // the limit.
      if (reported && *reported > c.FullCamerasCount) {
        // An existing mark is left alone, so its time stays that of the first excess seen and
        // repeated events cause no write.
        if (c.IsObjectsLimitExceeded()) continue;
        c.MarkObjectsLimitExceeded(db().HostNow());
      } else {
        if (!c.IsObjectsLimitExceeded()) continue;
        c.UnMarkObjectsLimitExceeded();
      }
      // The mark alone: a status or error a reply of the hosting manager writes meanwhile stays.
      if (auto e = db().UpdateContainer(tx, c.ID, {{"objects_limit_exceeded_time", pg::ToArg(c.ObjectsLimitExceededTime)}})) {
        return e;
      }
    }
    return {};
  });
}

// One transaction covers all devices, so an error on any of them takes back the channels and
// stream moves of those before it.
Error Service::MigrateMultiChannelDevices(model::DBContext& ctx) {
  return db().DoInTx(ctx, [&](model::DBContext& tx) -> Error {
    auto devices = db().GetOnlyMultiChannelDevices(tx);
    if (!devices) return devices.error();
    for (const auto& d : *devices) {
      auto channels = db().GetVideoDeviceChannels(tx, d.ID);
      if (!channels) return channels.error();
      // The first stored channel is where the streams are read from below, so there must be one.
      if (channels->empty()) return Errorf("amount of streams should be equal to amount of channels * 2.");
      // Starts at 1 because the stored channel stands for index 0. A device "cam" with
      // ChannelsCount 4 and one stored channel gets cam.1, cam.2 and cam.3.
      for (int64_t j = 1; j < d.ChannelsCount; ++j) {
        model::ContainerVideoDeviceChannel ch;
        ch.Name = fmt::format("{}.{}", d.Name, j);
        ch.ContainerVideoDeviceID = d.ID;
        // The channel's UID is derived from the device's: "X" gives "X/VideoChannel.1". A device
        // without one leaves its new channels without one too.
        if (d.VmsUID && !d.VmsUID->empty()) ch.VmsUID = fmt::format("{}/VideoChannel.{}", *d.VmsUID, j);
        auto id = db().InsertNewContainerVideoDeviceChannel(tx, ch);
        if (!id) return id.error();
        // The streams are pointed at this id below, so the new channel must carry it before it
        // joins the list.
        ch.ID = *id;
        channels->push_back(std::move(ch));
      }
      auto streams = db().GetContainerVideoDeviceStreamsByChannelID(tx, channels->front().ID);
      if (!streams) return streams.error();
      // Each channel takes two streams, so 4 channels need exactly 8 on the first one. This also
      // keeps the indexes below in range.
      if (streams->size() != channels->size() * 2) {
        return NewError("amount of streams should be equal to amount of channels * 2.");
      }
      for (size_t k = 0; k < channels->size(); ++k) {
        // Channel k takes streams 2k and 2k+1 in the order the store returned them: 0 and 1 stay
        // on the first channel, 2 and 3 go to the second, 6 and 7 to the fourth.
        for (size_t s : {2 * k, 2 * k + 1}) {
          if (auto e = db().UpdateContainerVideoDeviceStreamChannelID(tx, (*streams)[s].ID, (*channels)[k].ID)) return e;
        }
      }
    }
    return {};
  });
}

}  // namespace zc::service::site
