// The site service of the older layer: the sites of managed domains and the hosted VMS
// containers that run for them, with their video devices, channels and streams.
//
// Containers move through the life cycle of fsm.h. Every change that the hosting manager must
// carry out is a command on "reroz.container.modify", published once the caller's transaction
// has committed (at once without one), so a change that rolls back sends nothing; a command that
// cannot be published undoes its change in a transaction of its own (a created container is
// removed, an updated one gets its saved form back, any other is written back as it was read),
// and the operation then fails. The changes of one domain's containers run one at a time: each
// holds the domain's containers until it commits, so that a second one reads what the first one
// left (a container under modification, which refuses it). The manager's replies on
// "vsaasmanager.container.status" move the containers on. The clear archive password and the
// domain tokens that commands carry are never written to a log.
//
// Sites have a group of the same name on the hosted VMS; their commands go on
// "reroz.domain.site.modify" after the commit, and a command that cannot be published undoes the
// change. Two sites of a domain named at once, in any letter case, are named one after the other.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cloud/model/appcontext/dbcontext.h"
#include "cloud/model/containers.h"
#include "cloud/model/queue_events.h"
#include "cloud/model/site.h"
#include "cloud/model/user.h"
#include "cloud/service/site/fsm.h"
#include "cloud/service/site/ports.h"
#include "common/context.h"
#include "common/error.h"
#include "common/time/time.h"

namespace zc::store {
class Store;
}

namespace zc::service::site {

class PlatformDiff;

// "exits modify containers": a domain's clean-up found a container under modification.
const Error& ErrModifyContainersExist();
// "not found active containers" / "not found containers device with type": the free-slot look-up.
const Error& ErrActiveContainersNotFound();
const Error& ErrContainerDeviceNotFound();

struct CreateSiteParams {
  std::optional<std::string> Address, Contacts, Description;
  std::string Name;
};
struct UpdateSiteParams {
  std::optional<std::string> Address, Contacts, Description, Name;
};

struct Options {
  // The domain clean-up after "domain.deleted": tries and the pause between them.
  int cleanup_tries = 15;
  std::chrono::milliseconds cleanup_pause = std::chrono::seconds(30);
};

class Service {
 public:
  Service(std::shared_ptr<store::Store> db, std::shared_ptr<Neighbours> n, Options opts = {});
  ~Service();

  // Subscribes the clean-up of a deleted domain's containers and sites to "domain.deleted".
  // "failed subscribe to domain deleted event with error: ...".
  Error StartSubServices();

  // ---- containers: creation, placement, switch ----
  // The domain's first devices (of params, only DomainID and VideoDevices count) spread over its
  // containers and new ones, as a change that only adds; the containers it created.
  Result<std::vector<model::Container>> CreateContainers(model::DBContext& ctx, const model::User& user,
                                                         const model::ContainerParams& params);
  // The node of a managed domain made with its node (by the user who holds the single-node right,
  // in the transaction that made the domain): the same change, without the check of
  // "editContainers". The maker holds the domain's administrator role, and a role tree may give
  // that role no container rights; the right to make a domain with its node stands for them.
  Result<std::vector<model::Container>> CreateNewDomainNode(model::DBContext& ctx, const model::User& user,
                                                            const model::ContainerParams& params);
  // Adds, changes and deletes devices of a managed domain in one transaction; the domain's
  // containers afterwards.
  Result<std::vector<model::Container>> ModifyContainerVideoDevices(model::DBContext& ctx, const model::User& user,
                                                                    int64_t domainID,
                                                                    const model::ModifyContainerVideoDevicesParams& p);
  // "activate" or "deactivate" every container of the domain that allows it (no permission check).
  Error SwitchDomainContainers(model::DBContext& ctx, int64_t domainID, const std::string& event);
  Result<std::map<int64_t, std::vector<model::Container>>> GetContainersByDomainIDs(model::DBContext& ctx,
                                                                                   const std::vector<int64_t>& ids);

  // ---- archive encryption ----
  Error EncryptDomainContainersArchives(model::DBContext& ctx, const model::User& user, int64_t domainID);
  Error EncryptContainerArchive(model::DBContext& ctx, int64_t containerID, const std::string& password);
  Error SendDomainContainersArchivePassword(model::DBContext& ctx, const model::User& user, int64_t domainID);

  // ---- the hosting manager's replies ----
  Error HandleContainerOnVMSModifyStatus(model::DBContext& ctx, const model::ContainerModifyStatusEvent& e);

  // ---- update, recreation, recalculation ----
  // The new form once its command is on its way (a create command for a container that was
  // never created); removeUnlisted removes stored devices the parameters do not list.
  Result<std::optional<model::Container>> UpdateContainer(model::DBContext& ctx, const model::User& user,
                                                          int64_t containerID, const model::ContainerParams& p,
                                                          bool removeUnlisted);
  Error RecalculateContainerResources(model::DBContext& ctx, int64_t containerID);

  // ---- queries and small writes ----
  Result<std::vector<model::Container>> ListContainersByDomainID(model::DBContext& ctx, const model::User& user,
                                                                 int64_t domainID);
  Result<std::vector<model::Container>> ListContainersForUserByDomainID(model::DBContext& ctx,
                                                                        const model::User& user, int64_t domainID);
  Result<std::vector<model::Container>> ListContainersByParamsNotAuth(model::DBContext& ctx, int64_t domainID,
                                                                      const std::string& nodeName);
  Result<std::vector<model::DomainContainersCount>> GetDomainsContainersCountNotTx(model::DBContext& ctx,
                                                                                  const std::vector<int64_t>& ids);
  Result<model::Container> FindContainerByID(model::DBContext& ctx, int64_t id);
  Result<model::Container> FindContainerByIDNotTx(model::DBContext& ctx, int64_t id);
  Result<model::Container> FindContainerWithPlatformByID(model::DBContext& ctx, int64_t id);
  Result<model::Container> FindAnyActiveContainer(model::DBContext& ctx, int64_t domainID);
  Error SetContainerStatus(model::DBContext& ctx, int64_t id, const std::string& status);
  Result<std::pair<model::Container, model::ContainerVideoDevice>> GetFreeDeviceFromAnyActiveContainer(
      model::DBContext& ctx, int64_t domainID, const std::string& deviceType);
  Error UpdateContainerDevice(model::DBContext& ctx, int64_t deviceID, const std::string& vmsUID);
  Result<model::ContainerVideoDevice> GetVideoDeviceByID(model::DBContext& ctx, int64_t deviceID);
  Error UpdateActiveContainerArchiveSize(model::DBContext& ctx);
  Error HandleDomainsVMSObjectsChange(model::DBContext& ctx, int64_t domainID);
  Error MigrateMultiChannelDevices(model::DBContext& ctx);

  // ---- sites ----
  Result<model::Site> CreateSite(model::DBContext& ctx, const model::User& user, int64_t domainID,
                                 const CreateSiteParams& p);
  Error UpdateSite(model::DBContext& ctx, const model::User& user, int64_t siteID, const UpdateSiteParams& p);
  Error DeleteSite(model::DBContext& ctx, const model::User& user, int64_t siteID);
  Result<std::vector<model::Site>> ListSites(model::DBContext& ctx, const model::User& user, int64_t domainID);
  Result<std::vector<model::Site>> ListSitesInternal(model::DBContext& ctx, int64_t domainID);
  Result<std::vector<model::DomainSitesCount>> GetSitesCountAffectedByUser(model::DBContext& ctx,
                                                                          const model::User& user);

  // ---- spreadsheet import ----
  // The devices of the sheet "VideoDevices" of an xlsx workbook (at most 10 MB), in sheet order.
  Result<std::vector<model::VideoDeviceParams>> GetVideoDevicesFromExcel(model::DBContext& ctx,
                                                                         const model::User& user,
                                                                         std::string_view body);

  // The domain clean-up after "domain.deleted" (the handler subscribed by StartSubServices).
  void HandleDomainDeleted(int64_t domainID);
  // Ends the pauses of running clean-ups and waits for them; later events are dropped.
  void Stop();

 private:
  using Undo = std::function<void(model::DBContext&)>;

  store::Store& db() const { return *db_; }
  Result<std::string> transition(std::string_view status, std::string_view event) const;

  // Commands. Inside a transaction a command goes out once it has committed, and one that cannot
  // is undone then; doInTxWithCommands runs fn in a transaction of its own and fails with the
  // first such command's error, so that a change undone after its commit is not answered as done.
  Error publishContainerCommand(model::DBContext& ctx, model::ContainerModifyMessage m, Undo undo);
  Error doInTxWithCommands(model::DBContext& ctx, const std::function<Error(model::DBContext&)>& fn);
  // What one command may take: the queue server's limit for a message (its default of 1 MiB
  // while the limit is not known), less room for the queue's envelope.
  int64_t commandRoom() const;
  // "error.container.command.too.large" (400) when the command does not fit in commandRoom().
  Error checkCommandFits(const model::ContainerModifyMessage& m) const;
  // The same, up front, for new devices that all go into one "create" command (no running
  // container of the domain takes any): their entries alone must fit, as that command carries
  // at least them.
  Error checkNewDevicesFit(const std::vector<model::VideoDeviceParams>& added) const;
  // doInTxWithCommands with the calculator's allocations asked while no transaction is open
  // (calculator::AllocationAnswers): fn runs again, from the start, after each allocation it
  // asked for. Rows that a run read and that changed before the next run make it ask again; an
  // operation that meets changed rows more than kMostRedos times is refused with
  // "error.containers.changed" (409). fn keeps no state of its own across runs. In the caller's
  // transaction fn runs there once and the calculator is asked inside it.
  Error doInTxAskingFirst(model::DBContext& ctx, const std::function<Error(model::DBContext&)>& fn);
  static constexpr int kMostRedos = 3;
  Result<model::ContainerModifyMessage> makeCreateContainerEvent(const std::vector<model::Container>& containers,
                                                         const model::Container* running, const model::Domain& domain,
                                                         uint64_t domainDepthDays, const std::string& password,
                                                         const std::vector<std::optional<model::ContainerResources>>& res);
  model::ContainerModifyMessage makeContainerUpdatedEvent(const model::Container& stored, int64_t currentArchiveSize,
                                                          const std::string& tempKey, const std::string& clusterName,
                                                          uint64_t domainDepthDays,
                                                          const model::ContainerResources& res,
                                                          const PlatformDiff* diff);

  // Creation and checks.
  Result<std::vector<model::Container>> createContainers(model::DBContext& ctx, int64_t domainID,
                                                         std::vector<model::ContainerParams> params);
  Error checkDomainIsVirtual(model::DBContext& ctx, int64_t domainID);
  Error checkContainerNameUnique(model::DBContext& ctx, const std::string& name, int64_t domainID);
  Error checkForExistModifyContainers(model::DBContext& ctx, int64_t domainID);
  Error validateNewVideoDevices(model::DBContext& ctx, int64_t domainID,
                                const std::vector<model::VideoDeviceParams>& devices);
  Error checkVideoDeviceNamesUniqInDomain(model::DBContext& ctx, int64_t domainID,
                                          const std::vector<model::VideoDeviceParams>& devices);
  Error validateAllowedResolutions(model::DBContext& ctx, const model::ModifyContainerVideoDevicesParams& p);
  Error validateAllowedDetectors(model::DBContext& ctx, const model::ModifyContainerVideoDevicesParams& p);
  Result<std::optional<model::Container>> anyRunningContainer(model::DBContext& ctx, int64_t domainID,
                                                              std::optional<int64_t> except = std::nullopt);
  Error fullDeleteContainerWithPlatform(model::DBContext& ctx, int64_t containerID);
  // The domain's containers as the user may list them; the camera counts of their nodes, when
  // countsRequired is false, stay 0 where the configuration sync service cannot give them.
  Result<std::vector<model::Container>> listContainersByDomainID(model::DBContext& ctx, const model::User& user,
                                                                 int64_t domainID, bool countsRequired);
  void appendAudits(model::DBContext& ctx, const std::string& key, int64_t domainID,
                    const std::vector<std::shared_ptr<model::ContainerVideoDevice>>& devices, const Error& err);

  // Placement: the check of "editContainers" in the domain, then the change itself.
  Result<std::vector<model::Container>> modifyContainerVideoDevices(model::DBContext& ctx, const model::User& user,
                                                                    int64_t domainID,
                                                                    const model::ModifyContainerVideoDevicesParams& p);
  Result<std::vector<model::Container>> placeContainerVideoDevices(model::DBContext& ctx, const model::User& user,
                                                                   int64_t domainID,
                                                                   const model::ModifyContainerVideoDevicesParams& p);
  Error updateOrDeleteUpdatedContainer(model::DBContext& ctx, const model::User& user, int64_t containerID,
                                       const model::ContainerParams& p);

  // Update.
  Result<std::optional<model::Container>> recreateContainer(model::DBContext& ctx, const model::User& user,
                                                            int64_t containerID, const model::ContainerParams& p);
  Error applyContainerWithPlatformDiff(model::DBContext& ctx, const model::Container& form, const PlatformDiff& diff);
  Error postRemoveContainerDevice(model::DBContext& ctx, const model::ContainerVideoDevice& d,
                                  const std::string& nodeName);
  Result<model::ContainerResources> getResourcesFromCalculator(model::DBContext& ctx, const model::Container& c);
  Result<std::pair<model::ContainerResources, int64_t>> calcUpdateContainersWithPlatformResources(
      model::DBContext& ctx, const model::Container& stored, const model::Container* form);

  // Replies and roll-backs.
  Result<std::string> saveContainerToTempStorage(model::DBContext& ctx, const model::Container& c);
  Result<model::Container> getContainerFromTempStore(model::DBContext& ctx, const std::string& key);
  Result<model::Container> rollbackContainerWithPlatform(model::DBContext& ctx, const model::Container& c,
                                                         const std::string& key);
  void rollbackContainerByModel(model::DBContext& ctx, const model::Container& c);
  void rollbackContainersWithPlatformByModel(model::DBContext& ctx, const model::Container& c);

  // Deletion.
  Error deleteDomainContainers(model::DBContext& ctx, int64_t domainID);
  Error deleteContainer(model::DBContext& ctx, const model::User& user, int64_t containerID);

  // Sites. After a change's commit: the cluster name, then the command; one that cannot go out
  // writes the site back as it was read.
  Error publishSiteChange(model::DBContext& ctx, const model::Site& read, model::DomainSiteModifyMessage m);
  Error fullDeleteDomainSite(model::DBContext& ctx, int64_t siteID);
  Error rollbackSite(model::DBContext& ctx, const model::Site& site);

  std::shared_ptr<store::Store> db_;
  std::shared_ptr<Neighbours> n_;
  Options opts_;
  Context stop_;
  CancelFunc cancel_;
  std::mutex run_mu_;
  std::condition_variable run_cv_;
  int running_ = 0;
  bool stopping_ = false;
};

}  // namespace zc::service::site
