// The frame of the plate-list application service (construction, start, the handlers of
// in-process events, the expiry job), the access rule, the domains that lists reach with their
// announcement, and the operations on lists.
//
// The service's neighbours include the older layer's in-process event bus (the node and user events
// it handles), its cron manager (the expiry job) and its role service (the domain tree): the
// plate lists of this layer are served by those services of the older one, behind the ports of
// bl.h.
#include "cloud/appservices/lpr/service.h"

#include <unordered_set>

#include <fmt/format.h>

#include "cloud/appservices/infrastructure/audit/audit.h"
#include "cloud/model/listmoves.h"
#include "cloud/appservices/infrastructure/transactor/transactor.h"
#include "cloud/appservices/lpr/internal.h"
#include "cloud/config/config.h"
#include "cloud/model/appcontext/appcontext.h"
#include "cloud/errors/apperror.h"
#include "cloud/model/audit.h"
#include "cloud/model/domain.h"
#include "cloud/model/domainroles/catalogue.h"
#include "cloud/model/globalroles/catalogue.h"
#include "cloud/service/cron/cron.h"
#include "cloud/service/event/event.h"
#include "cloud/service/role/service.h"
#include "cloud/services/domain/service.h"
#include "cloud/services/domainperms/service.h"
#include "cloud/services/globalperms/service.h"
#include "cloud/errors/store.h"
#include "cloud/store/postgres/store.h"
#include "cloud/util/kvstore/kvstore.h"

namespace zc::appservices::lpr {

namespace {

Error Required(const char* name) { return NewError(std::string(name) + " is required"); }

Error ListNotFound(const Error& cause) {
  return apperror::NewNotFoundError("error.lpr.list.not.found", "lpr list not found", cause);
}

Error EditDenied() {
  return apperror::NewForbiddenError("error.permission.denied.edit.lists", "user has no permission to edit these lists");
}

}  // namespace

std::vector<int64_t> UniqueIDs(const std::vector<int64_t>& ids) { return model::UniqueListIDs(ids); }

const Error& ErrNoAccessToList() {
  static const Error& e = *new Error(NewError("user has not access to lpr list"));
  return e;
}

std::pair<int64_t, int64_t> PageOf(const LprSearchBasicParams& p) {
  int64_t limit = kDefaultPageLimit;
  if (p.PageLimit) limit = std::min(*p.PageLimit, kMaxPageLimit);
  return {limit, p.PageOffset.value_or(0)};
}

Error InitParams::Validate() const {
  if (!Config) return Required("config");
  if (!Logger) return Required("logger");
  if (!Transactor) return Required("transactor");
  if (!Cron) return Required("cron");
  if (!AuditService) return Required("auditService");
  if (!InternalQueueService) return Required("internalQueueService");
  if (!QueueService) return Required("queueService");
  if (!LPRBLService) return Required("lprBLService");
  if (!DomainBLService) return Required("domainBLService");
  if (!RoleBLService) return Required("roleBLService");
  if (!GlobalPermsBLService) return Required("globalPermsBLService");
  if (!DomainPermsBLService) return Required("domainPermsBLService");
  if (!SyncBLService) return Required("syncBLService");
  if (!UploaderBLService) return Required("uploaderBLService");
  return {};
}

Result<std::shared_ptr<AppService>> AppService::New(InitParams p) {
  if (auto err = p.Validate()) return Fail(Errorf("params validate error: {}", err));
  return std::shared_ptr<AppService>(new AppService(std::move(p)));
}

AppService::AppService(InitParams p) : p_(std::move(p)), imports_(std::make_shared<Imports>()) {
  tasks_ = kvstore::NewKVStore<StoredTask>(p_.Redis, kvstore::kAddLPRNumbersPrefix);
  leases_ = kvstore::NewKVStore<std::string>(p_.Redis, kvstore::kAddLPRNumbersPrefix);
  redis_ = std::move(p_.Redis);
  p_.Redis.reset();
}

AppService::~AppService() = default;

model::AuditMessage* AppService::auditOf(model::DBContext& ctx) const {
  return p_.AuditService->AuditMessageFromContext(ctx.GetContext()).get();
}

void AppService::audit(model::DBContext& ctx, const std::string& key, const Error& err) {
  // The older layer leaves the record to whoever put it into the context.
  if (p_.OlderLayer) return;
  p_.AuditService->LogUserActionByKey(ctx, key, auditOf(ctx), err);
}

Error AppService::inTx(model::DBContext& ctx, const std::function<Error(model::DBContext&)>& fn) {
  if (p_.OlderLayer) return p_.Transactor->DoInTx(ctx, fn);
  // Two changes of one list at the same moment: the one that finds the list changed since its
  // snapshot runs again and so is applied after the other.
  return infrastructure::RetriedRepeatableRead(*p_.Transactor, ctx, fn);
}

// Two importers of one list meet on every batch. At repeatable read the one that waits for the
// other's row lock fails once the other commits, and while writers keep the row busy one after
// another its runs run out (a batch or the deletion lost). At read committed a statement that
// waited for a row lock goes on with the row as the holder committed it, and each later statement
// reads what had committed when it began. What the list's row gives its writers still holds, as each of them
// writes or locks the row before it reads or writes any number of the list and holds it until it
// ends: a deletion committed first leaves the row deleted, which the writer's touch then finds
// (no row: the list is gone, nothing is written); a writer that touched the row first holds it
// until it commits, the deletion's lock waits for that, and its deletion of the numbers, a
// statement begun after the lock was granted, deletes what the writer wrote. A writer of another
// kind at repeatable read (a binding, a move) that meets one of these loses its race and runs
// again as before. The stamps each writer takes come after its touch, so a pull that reads before
// its commit hands out a version before them. The pulls keep their one snapshot (inTx).
Error AppService::inListWriteTx(model::DBContext& ctx, const std::function<Error(model::DBContext&)>& fn) {
  if (p_.OlderLayer) return p_.Transactor->DoInTx(ctx, fn);
  return infrastructure::RetriedReadCommitted(*p_.Transactor, ctx, fn);
}

// ---- start and events ----------------------------------------------------------------------------

Error AppService::Start() {
  model::CronJob job;
  job.Type = std::string(kExpiryJobType);
  // An interval below one minute (a configuration not read from the environment) is the default.
  int64_t every = p_.Config->App().DeleteExpiredNumbersIntervalMinutes;
  if (every < 1) every = kDefaultExpiryIntervalMinutes;
  // The interval is the step of the minute field: beyond 59 it ran once an hour all the same.
  if (every > 59) {
    Error err = NewError(fmt::format(
        "ZARNEXCLOUD_DELETE_EXPIRED_NUMBERS_INTERVAL_MINUTES must be a number of minutes from 1 to 59, is {}", every));
    if (p_.OlderLayer) return Errorf("failed start delete expire numbers job with error: {}", err);
    return Errorf("failed run delete expired numbers job: {}", err);
  }
  job.CronCode = fmt::format("*/{} * * * *", every);
  std::weak_ptr<AppService> self = weak_from_this();
  auto log = p_.Logger->WithField("service", "lprService");
  if (auto err = p_.Cron->RunJob(job, [self, log] {
        auto s = self.lock();
        if (!s) return;
        log.Info("try delete expire numbers");
        auto ctx = appcontext::NewAppContext(Context(), log);
        if (auto err = s->DeleteExpiredNumbers(*ctx)) log.WithError(err).Error("failed delete expire numbers");
      })) {
    if (p_.OlderLayer) return Errorf("failed start delete expire numbers job with error: {}", err);
    return Errorf("failed run delete expired numbers job: {}", err);
  }
  // One handler per event in the process: the newer service's.
  if (p_.OlderLayer) return {};
  if (auto err = p_.InternalQueueService->SubscribeUserDeleted([self](int64_t id) {
        if (auto s = self.lock()) s->onUserDeleted(id);
      })) {
    return Errorf("failed subscribe to user deleted: {}", err);
  }
  if (auto err = p_.InternalQueueService->SubscribeDomainNodeDeleted([self](int64_t id) {
        if (auto s = self.lock()) s->onDomainNodeDeleted(id);
      })) {
    return Errorf("failed subscribe to domain node deleted: {}", err);
  }
  if (auto err = p_.InternalQueueService->SubscribeDomainNodeMoved([self](const event::DomanNodeMovedInfo& info) {
        if (auto s = self.lock()) s->onDomainNodeMoved(info);
      })) {
    return Errorf("failed subscribe to domain node moved: {}", err);
  }
  return {};
}

void AppService::onUserDeleted(int64_t userID) {
  auto log = p_.Logger->WithField("service", "lprService").WithField("userId", userID);
  auto ctx = appcontext::NewAppContext(Context(), log);
  log.Debug("start handle user delete event");
  if (auto err = removeAllUserEntities(*ctx, userID)) {
    log.WithError(err).Error("finish handle user delete event");
    return;
  }
  log.Debug("finish handle user delete event");
}

Error AppService::removeAllUserEntities(model::DBContext& ctx, int64_t userID) {
  std::vector<int64_t> domains;
  Error err = inTx(ctx, [&](model::DBContext& tx) -> Error {
    domains.clear();
    // The user's live lists first: a user without any has nothing to remove, and the deletion's
    // stamps are taken after the transaction began, so a VMS server's pull that reads before the
    // commit hands out a version before them.
    auto live = p_.LPRBLService->Store().GetLPRListsVMSIDsByUser(tx, userID);
    if (!live) return Errorf("failed get user lpr lists with error: {}", live.error());
    if (live->empty()) return {};
    auto lists = p_.LPRBLService->DeleteUserLPRListsAndNumbers(tx, userID);
    if (!lists) return Errorf("failed delete user lpr lists and numbers with error: {}", lists.error());
    if (lists->empty()) return {};
    std::vector<int64_t> ids;
    for (const auto& l : *lists) ids.push_back(l.ID);
    auto reached = reachedDomains(tx, ids);
    if (!reached) return Errorf("failed to get binded domains by lpr list ids with error: {}", reached.error());
    domains = std::move(*reached);
    return p_.LPRBLService->Store().DeleteAllLPRListBindingsForLPRListIDs(tx, ids);
  });
  if (err) return err;
  return p_.QueueService->PublishDomainNeedLPRSynchronization(ctx, domains);
}

void AppService::onDomainNodeDeleted(int64_t nodeID) {
  auto log = p_.Logger->WithField("service", "lprService").WithField("domainNodeID", nodeID);
  auto ctx = appcontext::NewAppContext(Context(), log);
  log.Debug("start handle domain node delete event");
  Error err = inTx(*ctx, [&](model::DBContext& tx) -> Error {
    auto& st = p_.LPRBLService->Store();
    // The node's live bindings first: a node without any has nothing to end, and the end's stamp
    // is taken after the transaction began, so a VMS server's pull that reads before the commit
    // hands out a version before it.
    auto bound = st.GetLPRListIDsDirectlyBindedToDomainNode(tx, nodeID);
    if (!bound) return bound.error();
    if (bound->empty()) return {};
    return st.DeleteAllLPRListBindingsForDomainNodeIDs(tx, {nodeID});
  });
  if (err) {
    log.WithError(err).Error("finish handle domain node delete event");
    return;
  }
  log.Debug("finish handle domain node delete event");
}

void AppService::onDomainNodeMoved(const event::DomanNodeMovedInfo& info) {
  auto log = p_.Logger->WithField("service", "lprService")
                 .WithField("domainNodeMovedInfo", fmt::format("{{DomainNodeID:{} OldParentDomainNodeID:{} "
                                                               "NewParentDomainNodeID:{}}}",
                                                               info.DomainNodeID, info.OldParentDomainNodeID,
                                                               info.NewParentDomainNodeID));
  auto ctx = appcontext::NewAppContext(Context(), log);
  log.Debug("start handle domain node move event");
  auto domains = ActualizeLPRListBindingsForMovedDomainNode(*ctx, info);
  if (!domains) {
    log.WithError(domains.error()).Error("finish handle domain node move event with error");
    return;
  }
  if (domains->empty()) {
    log.Debug("finish handle domain node move event no need synchronization");
    return;
  }
  if (auto err = p_.QueueService->PublishDomainNeedLPRSynchronization(*ctx, *domains)) {
    log.WithError(err).Error("finish handle domain node move event");
    return;
  }
  log.Debug("finish handle domain node move event");
}

// ---- access and reach ----------------------------------------------------------------------------

Result<std::vector<int64_t>> AppService::sharedListIDs(model::DBContext& ctx, const model::User& user, bool forEdit) {
  auto userNode = p_.RoleBLService->FindUserNodeByUser(ctx, user);
  if (!userNode) return Fail(Errorf("failed get user node by user with error: {}", userNode.error()));
  auto nodes = p_.RoleBLService->GetDomainNodesIDAffectedByUserNode(ctx, userNode->ID);
  if (!nodes) return Fail(Errorf("domains nodes with policy for user node: {}", nodes.error()));
  std::vector<int64_t> kept;
  for (int64_t node : *nodes) {
    if (!forEdit &&
        !p_.DomainPermsBLService->CheckPermInDomainNode(ctx, node, user, model::domainroles::perm::kCanViewLPRList)) {
      kept.push_back(node);
      continue;
    }
    if (!p_.DomainPermsBLService->CheckPermInDomainNode(ctx, node, user, model::domainroles::perm::kCanManageLPRList)) {
      kept.push_back(node);
    }
  }
  return p_.LPRBLService->Store().GetLPRListIDsBindedToDomainNodes(ctx, kept);
}

Error AppService::CheckUserHasAccessToList(model::DBContext& ctx, const model::User& user, const model::LPRList& list,
                                           bool forEdit) {
  if (list.OwnerID == user.ID) return {};
  if (!p_.GlobalPermsBLService->CheckPerm(ctx, user, model::globalroles::perm::kManageAllLPR)) return {};
  auto shared = sharedListIDs(ctx, user, forEdit);
  if (!shared) return shared.error();
  if (std::find(shared->begin(), shared->end(), list.ID) != shared->end()) return {};
  return ErrNoAccessToList();
}

Error AppService::checkEditAccess(model::DBContext& ctx, const model::User& user, const model::LPRList& list) {
  Error err = CheckUserHasAccessToList(ctx, user, list, true);
  return err && Is(err, ErrNoAccessToList()) ? EditDenied() : err;
}

Result<std::vector<int64_t>> AppService::reachedDomains(model::DBContext& ctx, const std::vector<int64_t>& listIDs) {
  auto binds = p_.LPRBLService->Store().GetBindingsByLPRListIDs(ctx, listIDs);
  if (!binds) return Fail(Errorf("failed get bindings for domain nodes and lpr with error: {}", binds.error()));
  std::unordered_map<int64_t, std::vector<int64_t>> byNode;
  std::vector<int64_t> out;
  for (const auto& b : *binds) {
    auto it = byNode.find(b.DomainNodeID);
    if (it == byNode.end()) {
      auto node = p_.RoleBLService->FindDomainNodeByID(ctx, b.DomainNodeID);
      if (!node) return Fail(Errorf("failed get domain node by id: {}", node.error()));
      auto ids = p_.DomainBLService->GetDomainIDsInDomainNode(ctx, node->ID);
      if (!ids) return Fail(Errorf("failed get domain ids in domain node: {}", ids.error()));
      it = byNode.emplace(b.DomainNodeID, std::move(*ids)).first;
    }
    out.insert(out.end(), it->second.begin(), it->second.end());
  }
  return UniqueIDs(out);
}

Error AppService::announceListIDs(model::DBContext& ctx, const std::vector<int64_t>& listIDs) {
  auto domains = reachedDomains(ctx, listIDs);
  if (!domains) return domains.error();
  return p_.QueueService->PublishDomainNeedLPRSynchronization(ctx, *domains);
}

Error AppService::announceLists(model::DBContext& ctx, const std::vector<model::LPRList>& lists) {
  std::vector<int64_t> ids;
  for (const auto& l : lists) ids.push_back(l.ID);
  return announceListIDs(ctx, ids);
}

Error AppService::expireImages(model::DBContext& ctx, const std::vector<model::LPRNumber>& numbers) {
  for (const auto& n : numbers) {
    if (!n.FileInfoId) continue;
    if (auto err = p_.UploaderBLService->ExpireFileNow(ctx, *n.FileInfoId)) {
      ctx.Log().Error(fmt::format("update filename and expiry time for number file with id {} failed with error {}",
                                  *n.FileInfoId, err.Message()));
      return err;
    }
  }
  return {};
}

Result<model::LPRList> AppService::liveList(model::DBContext& ctx, int64_t id, bool wrapOther, ListRow row) {
  auto& st = p_.LPRBLService->Store();
  auto list = row == ListRow::kLock    ? st.LockActiveLPRList(ctx, id)
              : row == ListRow::kTouch ? st.TouchActiveLPRList(ctx, id)
                                       : st.GetActiveLPRListByID(ctx, id);
  if (!list) {
    if (Is(list.error(), store::ErrEntryNotFound())) return Fail(ListNotFound(list.error()));
    if (wrapOther) return Fail(Errorf("failed get lpr list with error: {}", list.error()));
    return Fail(list.error());
  }
  return list;
}

// ---- lists ---------------------------------------------------------------------------------------

Result<model::LPRList> AppService::CreateLPRList(model::DBContext& ctx, const model::User& user,
                                                 const services::lpr::CreateLPRListParams& p) {
  // The older layer answers a bad name before it asks for the right.
  if (p_.OlderLayer) {
    if (auto name = services::lpr::Service::checkName(p.Name); !name) return Fail(name.error());
  }
  model::LPRList out;
  Error err = inTx(ctx, [&](model::DBContext& tx) -> Error {
    if (auto e = p_.GlobalPermsBLService->CheckUserCanManageLPR(tx, user)) return e;
    auto made = p_.LPRBLService->CreateLPRList(tx, p, user.ID);
    if (!made) return made.error();
    out = std::move(*made);
    return {};
  });
  if (err) return Fail(err);
  return out;
}

Error AppService::UpdateLPRList(model::DBContext& ctx, const model::User& user, int64_t listID,
                                const services::lpr::UpdateLPRListParams& p) {
  std::optional<std::string> oldName;
  Error err = inTx(ctx, [&](model::DBContext& tx) -> Error {
    if (auto e = p_.GlobalPermsBLService->CheckUserCanManageLPR(tx, user)) return e;
    auto list = liveList(tx, listID, true);
    if (!list) return list.error();
    oldName = list->Name;
    if (auto e = checkEditAccess(tx, user, *list)) return e;
    return p_.LPRBLService->UpdateLPRList(tx, *list, p);
  });
  if (!err) err = announceListIDs(ctx, {listID});
  if (auto* msg = auditOf(ctx); msg && oldName) {
    msg->WithAdditionalParam("updatedListName", p.Name ? loose::Value(*p.Name) : loose::Value(nullptr));
    msg->WithAdditionalParam("oldListName", loose::Value(*oldName));
  }
  audit(ctx, "audit.lpr.list.update", err);
  return err;
}

std::pair<std::optional<model::LPRList>, Error> AppService::DeleteLPRList(model::DBContext& ctx,
                                                                          const model::User& user, int64_t listID) {
  std::optional<model::LPRList> read;
  std::vector<int64_t> domains;
  // The list's row is locked before anything of the list is read: an add or an import's batch
  // that holds it is waited for, and what it wrote is deleted too.
  Error err = inListWriteTx(ctx, [&](model::DBContext& tx) -> Error {
    if (auto e = p_.GlobalPermsBLService->CheckUserCanManageLPR(tx, user)) return e;
    auto list = liveList(tx, listID, true, ListRow::kLock);
    if (!list) return list.error();
    read = *list;
    auto reached = reachedDomains(tx, {listID});
    if (!reached) return Errorf("failed get unique binded domain ids by lpr list ids with error: {}", reached.error());
    domains = std::move(*reached);
    if (auto e = CheckUserHasAccessToList(tx, user, *list, true)) {
      return Is(e, ErrNoAccessToList()) ? EditDenied() : Errorf("checkUserHasAccessToList failed with error: {}", e);
    }
    // Only the numbers with an image have anything to expire: a list of millions is not read. They
    // are those its deletion marked, which include an image set just before.
    auto imaged = p_.LPRBLService->DeleteLPRList(tx, *list);
    if (!imaged) return imaged.error();
    return expireImages(tx, *imaged);
  });
  if (!err && !domains.empty()) err = p_.QueueService->PublishDomainNeedLPRSynchronization(ctx, domains);
  return {std::move(read), err};
}

Result<std::vector<LPRListExtended>> AppService::GetLPRLists(model::DBContext& ctx, const model::User& user,
                                                             const LprSearchBasicParams& p) {
  auto [limit, offset] = PageOf(p);
  auto& st = p_.LPRBLService->Store();
  std::vector<LPRListExtended> out;
  Error perm = p_.GlobalPermsBLService->CheckPerm(ctx, user, model::globalroles::perm::kManageAllLPR);
  if (!perm) {
    auto all = st.GetAllLPRLists(ctx, static_cast<uint64_t>(limit), static_cast<uint64_t>(offset));
    if (!all) return Fail(all.error());
    for (auto& l : *all) out.push_back({.List = std::move(l), .CanEdit = true});
  } else if (Is(perm, apperror::ErrUserHasNotRequiredGlobalPermission())) {
    auto view = sharedListIDs(ctx, user, false);
    if (!view) {
      return Fail(Errorf("failed get lpr list ids binded to domain nodes for view with error: {}", view.error()));
    }
    auto edit = sharedListIDs(ctx, user, true);
    if (!edit) {
      return Fail(Errorf("failed get lpr list ids binded to domain nodes for edit with with error: {}", edit.error()));
    }
    auto page = st.GetLPRListsByOwnerOrIDs(ctx, user.ID, *view, static_cast<uint64_t>(limit),
                                           static_cast<uint64_t>(offset));
    if (!page) return Fail(page.error());
    std::unordered_set<int64_t> editable(edit->begin(), edit->end());
    for (auto& l : *page) {
      bool canEdit = l.OwnerID == user.ID || editable.contains(l.ID);
      out.push_back({.List = std::move(l), .CanEdit = canEdit});
    }
  } else {
    return Fail(Errorf("failed check user has permission to manage all lpr with error: {}", perm));
  }
  // The older layer does not look up which lists are bound.
  if (p_.OlderLayer) return out;
  std::vector<int64_t> ids;
  for (const auto& l : out) ids.push_back(l.List.ID);
  auto bound = st.GetBindedLPRListIDsByLPRListIDs(ctx, ids);
  if (!bound) return Fail(Errorf("get binded lpr list ids failed: {}", bound.error()));
  std::unordered_set<int64_t> shared(bound->begin(), bound->end());
  for (auto& l : out) l.IsShared = shared.contains(l.List.ID);
  return out;
}

Result<model::LPRList> AppService::GetLPRListByID(model::DBContext& ctx, int64_t listID) {
  model::LPRList out;
  Error err = inTx(ctx, [&](model::DBContext& tx) -> Error {
    auto list = liveList(tx, listID, false);
    if (!list) return list.error();
    out = std::move(*list);
    return {};
  });
  if (err) return Fail(err);
  return out;
}

Result<std::vector<std::string>> AppService::GetLPRListsVMSIDsByUserID(model::DBContext& ctx, int64_t userID) {
  std::vector<std::string> out;
  Error err = inTx(ctx, [&](model::DBContext& tx) -> Error {
    auto ids = p_.LPRBLService->Store().GetLPRListsVMSIDsByUser(tx, userID);
    if (!ids) return ids.error();
    out = std::move(*ids);
    return {};
  });
  if (err) return Fail(err);
  return out;
}

Error AppService::SyncLPRLists(model::DBContext& ctx, const model::User& user, int64_t domainID) {
  if (auto err = p_.GlobalPermsBLService->CheckUserCanManageLPR(ctx, user)) return err;
  model::Domain domain;
  domain.ID = domainID;
  auto node = p_.RoleBLService->FindDomainNodeByDomain(ctx, domain);
  if (!node) {
    if (Is(node.error(), store::ErrEntryNotFound())) {
      return apperror::NewNotFoundError("error.domain.node.not.found", "domain node not found", node.error());
    }
    return Errorf("failed get domain node from store: {}", node.error());
  }
  if (auto err = p_.DomainPermsBLService->CheckPermInDomainNode(ctx, node->ID, user,
                                                                model::domainroles::perm::kCanManageLPRList)) {
    return err;
  }
  if (auto err = p_.SyncBLService->ResetLPRSyncStatus(ctx, domainID)) {
    return Errorf("failed reset lpr sync status for domain: {}", err);
  }
  return p_.QueueService->PublishDomainNeedLPRSynchronization(ctx, {domainID});
}

Error AppService::DeleteExpiredNumbers(model::DBContext& ctx) {
  std::vector<model::LPRList> lists;
  Error err = inTx(ctx, [&](model::DBContext& tx) -> Error {
    std::vector<model::LPRNumber> expired;
    auto got = p_.LPRBLService->DeleteExpiredNumbers(tx, &expired);
    if (!got) return got.error();
    lists = std::move(*got);
    // An expired number's reference image goes with it.
    return expireImages(tx, expired);
  });
  if (err) return err;
  if (lists.empty()) return {};
  return announceLists(ctx, lists);
}

}  // namespace zc::appservices::lpr
