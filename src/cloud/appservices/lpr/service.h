// The plate-list application service of the newer service layer: the plate-list use cases of API
// version 3 and of the older APIs that share them. Each operation checks the acting user's rights,
// runs its store work in one REPEATABLE READ transaction (READ COMMITTED for the writers that take
// the list's row first) through the plate-list data service,
// completes the request's audit record on every way out, and after the commit announces on
// "reroz.domain.needlprsync" the domains that the changed lists reach, so that their VMS servers
// fetch the changes (GetLPRDiffsWithVersion).
//
// A list reaches a domain when it has a live binding to the domain's leaf node or to a live node
// above it. A user sees his own lists, every list with "manageAllLPR", and the lists that reach a
// node where he holds "canViewLPRList" or "canManageLPRList" ("canManageLPRList" to edit them).
//
// The import of numbers from a file runs on two tasks of its own that outlive the request; its
// state is kept per user in the task store (Redis under "addLPRNumbers" when a client is given,
// else process memory), 5 minutes from its last save.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cloud/appservices/lpr/bl.h"
#include "cloud/model/file.h"
#include "cloud/model/user.h"
#include "cloud/model/watchlists.h"
#include "cloud/services/lpr/service.h"
#include "common/error.h"
#include "common/io/io.h"
#include "common/log.h"
#include "common/time/time.h"
#include "common/redis/client.h"

namespace zc::model {
class DBContext;
struct Domain;
class AuditMessage;
}  // namespace zc::model
namespace zc::cloud::config {
class Config;
}
namespace zc::appservices::infrastructure {
class Transactor;
}
namespace zc::appservices::audit {
class AuditManager;
}
namespace zc::cron {
class CronService;
}
namespace zc::event {
class EventService;
struct DomanNodeMovedInfo;
}  // namespace zc::event
namespace zc::service::role {
class Service;
}
namespace zc::services::domain {
class Service;
}
namespace zc::services::globalperms {
class Service;
}
namespace zc::services::domainperms {
class Service;
}
namespace zc::kvstore {
template <class T>
class KVStore;
}

namespace zc::appservices::lpr {

inline constexpr std::string_view kExpiryJobType = "deleteExpiredNumbersJob";
inline constexpr int64_t kDefaultExpiryIntervalMinutes = 5;
inline constexpr size_t kMaxNumbersPerAdd = 1000;
inline constexpr int64_t kMaxPageLimit = 1000;
inline constexpr int64_t kDefaultPageLimit = 20;

struct InitParams {
  std::shared_ptr<const cloud::config::Config> Config;
  std::shared_ptr<log::Logger> Logger;
  std::shared_ptr<infrastructure::Transactor> Transactor;
  std::shared_ptr<cron::CronService> Cron;
  std::shared_ptr<audit::AuditManager> AuditService;
  std::shared_ptr<event::EventService> InternalQueueService;
  std::shared_ptr<bl::QueueService> QueueService;
  std::shared_ptr<services::lpr::Service> LPRBLService;
  std::shared_ptr<services::domain::Service> DomainBLService;
  std::shared_ptr<service::role::Service> RoleBLService;
  std::shared_ptr<services::globalperms::Service> GlobalPermsBLService;
  std::shared_ptr<services::domainperms::Service> DomainPermsBLService;
  std::shared_ptr<bl::SynchronizationService> SyncBLService;
  std::shared_ptr<bl::UploaderService> UploaderBLService;
  redis::ClientPtr Redis;  // optional: the task store's Redis
  // The older service layer's plate-list service runs the same operations with its own rules:
  // transactions at the database's default isolation; no audit record of its own written (the
  // parameters go into the record the request context carries, which its owner publishes); lists
  // never marked shared; a list name tested before the right to create; Start registers only the
  // expiry job, as the newer service alone handles "user.deleted", "domain.node.deleted" and
  // "domain.node.moved" (each event once).
  bool OlderLayer = false;
  // The longest a start of an Excel import waits for its turn among the workbooks the process
  // reads at once (xlsx::WaitTurn); past it the start is refused as busy (503, ask again).
  std::chrono::nanoseconds WorkbookTurnWait = std::chrono::seconds(20);

  // The first missing dependency: "config is required", ...
  Error Validate() const;
};

// One page of lists or numbers; the sort fields of a number page.
struct LprSearchBasicParams {
  std::optional<std::string> DataType, RowName, Order;
  std::optional<int64_t> PageLimit, PageOffset;
};
struct QueryParamsGetLPRNumberList {
  int64_t LPRListID = 0;
  std::optional<std::string> SearchParam;
  LprSearchBasicParams Page;
};

// A list as one user sees it.
struct LPRListExtended {
  model::LPRList List;
  bool CanEdit = false;
  bool IsShared = false;
};

struct AddNumberParams {
  std::optional<std::string> Comment;
  std::string Number;
  std::optional<Time> ExpiresAt;
};

// What a VMS server of a domain must apply since its version.
struct LPRSyncStatus {
  Time Version{};
  std::vector<model::LPRNumber> ChangedNumbers, RemovedNumbers;
  std::vector<model::LPRList> ChangedLists, RemovedLists;
};

// Where StreamLPRDiffsWithVersion hands a set over as it reads it.
struct LPRSyncSink {
  std::function<void()> Begin;  // optional
  std::function<Error(std::vector<model::LPRList>&& changed, std::vector<model::LPRList>&& removed)> Lists;
  std::function<Error(bool removed, std::vector<model::LPRNumber>&& page)> Numbers;
};

struct StoredTask;

class AppService : public std::enable_shared_from_this<AppService> {
 public:
  // "params validate error: ..." for a missing dependency.
  static Result<std::shared_ptr<AppService>> New(InitParams p);
  ~AppService();

  // The expiry job and the handlers of "user.deleted", "domain.node.deleted" and
  // "domain.node.moved".
  Error Start();
  void ReplaceQueueService(std::shared_ptr<bl::QueueService> q) { p_.QueueService = std::move(q); }

  // ---- lists ---------------------------------------------------------------------------------------
  Result<model::LPRList> CreateLPRList(model::DBContext& ctx, const model::User& user,
                                       const services::lpr::CreateLPRListParams& p);
  Error UpdateLPRList(model::DBContext& ctx, const model::User& user, int64_t listID,
                      const services::lpr::UpdateLPRListParams& p);
  // The list as read (none when it was not found) with the outcome.
  std::pair<std::optional<model::LPRList>, Error> DeleteLPRList(model::DBContext& ctx, const model::User& user,
                                                                int64_t listID);
  Result<std::vector<LPRListExtended>> GetLPRLists(model::DBContext& ctx, const model::User& user,
                                                   const LprSearchBasicParams& p);
  Result<model::LPRList> GetLPRListByID(model::DBContext& ctx, int64_t listID);
  Result<std::vector<std::string>> GetLPRListsVMSIDsByUserID(model::DBContext& ctx, int64_t userID);
  // Every VMS server of the domain receives all its lists again.
  Error SyncLPRLists(model::DBContext& ctx, const model::User& user, int64_t domainID);
  // The plain error "user has not access to lpr list" when the user may not see (edit) the list.
  Error CheckUserHasAccessToList(model::DBContext& ctx, const model::User& user, const model::LPRList& list,
                                 bool forEdit);
  Error DeleteExpiredNumbers(model::DBContext& ctx);

  // ---- numbers -------------------------------------------------------------------------------------
  Result<std::vector<model::LPRNumber>> AddNumbersToList(model::DBContext& ctx, const model::User& user,
                                                         int64_t listID, const std::vector<AddNumberParams>& items);
  Error UpdateLPRNumber(model::DBContext& ctx, const model::User& user, int64_t numberID,
                        const services::lpr::UpdateNumberParams& p);
  Error DeleteLPRNumber(model::DBContext& ctx, const model::User& user, int64_t numberID);
  Error BulkDeleteLPRNumbers(model::DBContext& ctx, const model::User& user, const std::vector<int64_t>& numberIDs);
  Error MoveLPRNumbers(model::DBContext& ctx, const model::User& user, int64_t destinationID,
                       const std::vector<int64_t>& numberIDs);
  // The page and the count of every live number of the list.
  Result<std::pair<std::vector<model::LPRNumber>, int64_t>> GetLPRListNumbers(model::DBContext& ctx,
                                                                              const model::User& user,
                                                                              const QueryParamsGetLPRNumberList& q);
  Result<std::vector<model::LPRNumber>> GetNumbersByLPRList(model::DBContext& ctx, int64_t listID);
  Result<model::LPRNumber> GetLPRNumberByID(model::DBContext& ctx, int64_t numberID);
  Result<std::vector<model::NumberInfo>> GetLPRNumbersInfoByIDs(model::DBContext& ctx,
                                                                const std::vector<std::string>& vmsIDs);

  // ---- bindings ------------------------------------------------------------------------------------
  Error BulkCreateLPRListsBindToDomainNodes(model::DBContext& ctx, const model::User& user,
                                            const std::vector<int64_t>& listIDs, const std::vector<int64_t>& nodeIDs);
  Error DeleteLPRListBindingsForDomainNodeIDs(model::DBContext& ctx, const model::User& user, int64_t listID,
                                              const std::vector<int64_t>& nodeIDs);
  Result<std::vector<int64_t>> GetLPRListBindedDomainNodeIDs(model::DBContext& ctx, const model::User& user,
                                                             int64_t listID);
  // Binds every live list to the leaf nodes of its owner's domains, once.
  Error SyncLPRListsWithNewMechanism(model::DBContext& ctx);
  // The bindings after a node moved; the domains under the moved node.
  Result<std::vector<int64_t>> ActualizeLPRListBindingsForMovedDomainNode(model::DBContext& ctx,
                                                                         const event::DomanNodeMovedInfo& info);

  // ---- reference images ----------------------------------------------------------------------------
  // The most bytes of a number's reference image (a larger one: 413).
  static constexpr size_t kMaxImageBytes = 20u << 20;
  // The first part of an upload: its declared type and file name and its bytes as they arrive.
  struct ImagePart {
    std::string ContentType;
    std::string FileName;
    io::Reader* Body = nullptr;
  };
  // part: the first part of the body, or none when the body has none.
  Error UploadImageToNumber(model::DBContext& ctx, const std::optional<ImagePart>& part, int64_t numberID,
                            const model::User& user);
  Error DeleteImageFromNumber(model::DBContext& ctx, const model::User& user, int64_t numberID);

  // ---- changes for VMS servers ---------------------------------------------------------------------
  // The set whole. Waits for the set's share of the process's budget of large answers
  // (ReadWithChangeSetShare) as long as ctx lasts, and gives it back on return.
  Result<LPRSyncStatus> GetLPRDiffsWithVersion(model::DBContext& ctx, const model::Domain& domain,
                                               const std::string& serverName);
  // The set handed to sink as it is read, in one snapshot: the lists first, then the changed
  // numbers and the removed ones a page of pageRows at a time in the order of their ids, each
  // page read after the one before was taken; the version to report is returned. A read run
  // again after a lost race calls Begin again first. The caller holds the set's share of the
  // budget (builds.h); rowsBound: the most numbers that share allows (0: any), a set with more
  // ends the read with ErrChangeSetNeedsLargeShare before its page past the bound is handed over.
  // A sink's failure ends the read with it.
  static constexpr size_t kPullPageRows = 10000;
  Result<Time> StreamLPRDiffsWithVersion(model::DBContext& ctx, const model::Domain& domain,
                                         const std::string& serverName, const LPRSyncSink& sink,
                                         size_t rowsBound = 0, size_t pageRows = kPullPageRows);

  // ---- import and export ---------------------------------------------------------------------------
  // Reads the body (at most 11 MiB) and starts the import on tasks of its own; the task record
  // saved at the start. The record's errors keep the first kImportErrorsKept refusals, then
  // "<n> more rows refused".
  Result<model::AddNumbersFromFileTask> CreateNumbersFromFileAsync(model::DBContext& ctx, const model::User& user,
                                                                   io::Reader& body, bool excel, int64_t listID);
  Result<model::AddNumbersFromFileTask> GetAddNumbersFromFileTask(model::DBContext& ctx, const model::User& user);
  Error DeleteNumbersFromFileTask(model::DBContext& ctx, const model::User& user);
  // The list's live numbers as CSV text, whole (small lists; tests).
  Result<std::string> ExportNumbersToCsv(model::DBContext& ctx, const model::User& user, int64_t listID);
  // The export in two steps, for an answer that is copied to the client as it is read: the list
  // the user may export (the refusals of ExportNumbersToCsv), then its live numbers as CSV in the
  // order of their ids, pageRows at a time, each page read in a statement of its own and written
  // to out before the next is read. It fails when out does, when ctx ends, and when the list is
  // deleted before its last page ("error.lpr.list.not.found"); what was written stays written.
  static constexpr size_t kExportPageRows = 4000;
  Result<model::LPRList> ExportableList(model::DBContext& ctx, const model::User& user, int64_t listID);
  Error WriteNumbersCsv(model::DBContext& ctx, int64_t listID, io::Writer& out, size_t pageRows = kExportPageRows);
  // Waits until no import started by this service runs (tests, shutdown).
  void WaitImports();

 private:
  explicit AppService(InitParams p);

  model::AuditMessage* auditOf(model::DBContext& ctx) const;
  void audit(model::DBContext& ctx, const std::string& key, const Error& err);
  Error inTx(model::DBContext& ctx, const std::function<Error(model::DBContext&)>& fn);
  // For the writers that write or lock the list's row before anything else of theirs (an add of
  // numbers, an import's batch, the list's deletion): writers of one list then wait for each
  // other instead of losing races (see service.cpp).
  Error inListWriteTx(model::DBContext& ctx, const std::function<Error(model::DBContext&)>& fn);

  // How liveList reads the list's row: as it is, locked for a deletion, or written unchanged by
  // an add of numbers (see store::Store::LockActiveLPRList and TouchActiveLPRList).
  enum class ListRow { kRead, kLock, kTouch };
  Result<model::LPRList> liveList(model::DBContext& ctx, int64_t id, bool wrapOther, ListRow row = ListRow::kRead);
  Result<std::vector<int64_t>> sharedListIDs(model::DBContext& ctx, const model::User& user, bool forEdit);
  Result<std::vector<int64_t>> reachedDomains(model::DBContext& ctx, const std::vector<int64_t>& listIDs);
  Error announceLists(model::DBContext& ctx, const std::vector<model::LPRList>& lists);
  Error announceListIDs(model::DBContext& ctx, const std::vector<int64_t>& listIDs);
  // CheckUserHasAccessToList for editing, its plain refusal as "error.permission.denied.edit.lists".
  Error checkEditAccess(model::DBContext& ctx, const model::User& user, const model::LPRList& list);
  Error checkImageAccess(model::DBContext& ctx, const model::User& user, const model::LPRNumber& number);
  Error checkManageBindings(model::DBContext& ctx, const model::User& user, const model::LPRList& list);
  // The node must be live and the user hold "canBindLPRListToDomainNode" there; its domains are
  // appended.
  Error bindableNodeDomains(model::DBContext& ctx, const model::User& user, int64_t nodeID,
                            std::vector<int64_t>& domains);
  // Expires the image file of every number that has one; the first failure is logged and returned.
  Error expireImages(model::DBContext& ctx, const std::vector<model::LPRNumber>& numbers);

  void onUserDeleted(int64_t userID);
  void onDomainNodeDeleted(int64_t nodeID);
  void onDomainNodeMoved(const event::DomanNodeMovedInfo& info);
  Error removeAllUserEntities(model::DBContext& ctx, int64_t userID);

  struct ImportJob;
  void runImport(std::shared_ptr<ImportJob> job);
  Error saveTask(model::DBContext& ctx, int64_t userID, const model::AddNumbersFromFileTask& task);
  // The user's record; a running one whose lease has lapsed reads as failed.
  Result<std::optional<model::AddNumbersFromFileTask>> loadTask(model::DBContext& ctx, int64_t userID);
  // An import holds the user's place while the lease holds the token of its start. The renewal
  // of the lease and each save of the record are made only while it does (false, writing
  // nothing, once it does not: its lease lapsed, and a later start may have taken the place).
  Result<bool> holdsLease(const Context& ctx, int64_t userID, const std::string& token);
  Result<bool> renewLease(const Context& ctx, int64_t userID, const std::string& token);
  Result<bool> saveHeldTask(model::DBContext& ctx, int64_t userID, const std::string& token,
                            const model::AddNumbersFromFileTask& task);
  // Takes the user's place for a new import: saves the running record and its lease (holding
  // token) at once, unless a live import holds the place (a running record with a live lease);
  // false then.
  Result<bool> takePlace(model::DBContext& ctx, int64_t userID, const std::string& token);
  // Removes the user's record unless a live import holds it; false then.
  Result<bool> removeIdleTask(model::DBContext& ctx, int64_t userID);
  // Gives up the place a start took (holding token) before its import ran: the record the user
  // had before (none: no record) is saved again and the lease goes, while the lease holds token;
  // false, writing nothing, once it does not.
  Result<bool> givePlaceBack(model::DBContext& ctx, int64_t userID, const std::string& token,
                             const std::optional<model::AddNumbersFromFileTask>& before);

  InitParams p_;
  // The Redis of the task store, whose scripts read and write a record with its lease in one
  // step; none with the memory form, whose steps the place lock of imports_ serialises.
  redis::ClientPtr redis_;
  std::shared_ptr<kvstore::KVStore<StoredTask>> tasks_;
  // The lease of each running import ("user<id>:lease", the token of its start), renewed while
  // its process runs it.
  std::shared_ptr<kvstore::KVStore<std::string>> leases_;
  struct Imports;
  std::shared_ptr<Imports> imports_;
};

}  // namespace zc::appservices::lpr
