// The bindings of plate lists to nodes of the domain tree: binding, unbinding and reading them,
// the bindings after a node moved, and the one-off binding of lists made before bindings existed.
// Node moves come from the older layer's event bus and the domain tree from its role service,
// which serve the service's ports.
#include "cloud/appservices/lpr/service.h"

#include <unordered_map>

#include "cloud/appservices/infrastructure/transactor/transactor.h"
#include "cloud/appservices/lpr/internal.h"
#include "cloud/errors/apperror.h"
#include "cloud/model/listmoves.h"
#include "cloud/model/domain.h"
#include "cloud/model/domainroles/catalogue.h"
#include "cloud/model/globalroles/catalogue.h"
#include "cloud/service/event/event.h"
#include "cloud/service/role/service.h"
#include "cloud/services/domain/service.h"
#include "cloud/services/domainperms/service.h"
#include "cloud/services/globalperms/service.h"
#include "cloud/errors/store.h"
#include "cloud/store/postgres/role_store.h"
#include "cloud/store/postgres/store.h"

namespace zc::appservices::lpr {

namespace {

Error NodeNotFound(const Error& cause) {
  return apperror::NewNotFoundError("error.domain.node.not.found", "domain node not found", cause);
}

Error NoBindRight(int64_t nodeID, const Error& cause) {
  return apperror::NewForbiddenError("error.no.permission.bind.list.to.domain.node",
                                     fmt::format("no permission to bind list to domain node with id: {}", nodeID),
                                     cause);
}

}  // namespace

Error AppService::checkManageBindings(model::DBContext& ctx, const model::User& user, const model::LPRList& list) {
  Error all = p_.GlobalPermsBLService->CheckPerm(ctx, user, model::globalroles::perm::kManageAllLPR);
  if (!all) return {};
  if (!Is(all, apperror::ErrUserHasNotRequiredGlobalPermission())) return all;
  if (auto err = p_.GlobalPermsBLService->CheckUserCanManageLPR(ctx, user)) return err;
  if (list.OwnerID != user.ID) {
    return apperror::NewForbiddenError("error.has.not.access.to.lpr.list", "user has not access to lpr list");
  }
  return {};
}

Error AppService::bindableNodeDomains(model::DBContext& ctx, const model::User& user, int64_t nodeID,
                                      std::vector<int64_t>& domains) {
  // Held until the caller commits: a deletion of the node meets the binding before or after it, and
  // its handler, which runs after that commit, unbinds what was bound before.
  auto node = store::RolePQStore(p_.LPRBLService->Store()).FindDomainNodeByIDForShare(ctx, nodeID);
  if (!node) return Is(node.error(), store::ErrEntryNotFound()) ? NodeNotFound(node.error()) : node.error();
  if (auto e = p_.DomainPermsBLService->CheckPermInDomainNode(ctx, nodeID, user,
                                                              model::domainroles::perm::kCanBindLPRListToDomainNode)) {
    return NoBindRight(nodeID, e);
  }
  auto ids = p_.DomainBLService->GetDomainIDsInDomainNode(ctx, nodeID);
  if (!ids) return ids.error();
  domains.insert(domains.end(), ids->begin(), ids->end());
  return {};
}

Error AppService::BulkCreateLPRListsBindToDomainNodes(model::DBContext& ctx, const model::User& user,
                                                      const std::vector<int64_t>& listIDs,
                                                      const std::vector<int64_t>& nodeIDs) {
  std::vector<int64_t> domains;
  Error err = inTx(ctx, [&](model::DBContext& tx) -> Error {
    auto& st = p_.LPRBLService->Store();
    std::vector<model::LPRListDomainNodeBind> rows;
    for (int64_t listID : listIDs) {
      // Each list's row is written with its bindings, as an add of numbers writes it: a deletion
      // of the list that meets the binding runs wholly before it or wholly after it.
      auto list = liveList(tx, listID, false, ListRow::kTouch);
      if (!list) return list.error();
      if (auto e = checkManageBindings(tx, user, *list)) return e;
      for (int64_t nodeID : nodeIDs) {
        auto bound = st.IsLPRListBindedToDomainNode(tx, listID, nodeID);
        if (!bound) return bound.error();
        if (*bound) continue;
        if (auto e = bindableNodeDomains(tx, user, nodeID, domains)) return e;
        rows.push_back({.LPRListID = listID, .DomainNodeID = nodeID, .CreateTime = Time::Now()});
      }
    }
    return p_.LPRBLService->CreateBindings(tx, listIDs, rows);
  });
  if (err) return err;
  return p_.QueueService->PublishDomainNeedLPRSynchronization(ctx, UniqueIDs(domains));
}

Error AppService::DeleteLPRListBindingsForDomainNodeIDs(model::DBContext& ctx, const model::User& user,
                                                        int64_t listID, const std::vector<int64_t>& nodeIDs) {
  std::vector<int64_t> domains;
  Error err = inTx(ctx, [&](model::DBContext& tx) -> Error {
    auto list = liveList(tx, listID, false);
    if (!list) return list.error();
    if (auto e = checkManageBindings(tx, user, *list)) return e;
    for (int64_t nodeID : nodeIDs) {
      if (auto e = bindableNodeDomains(tx, user, nodeID, domains)) return e;
    }
    return p_.LPRBLService->RemoveBindings(tx, listID, nodeIDs);
  });
  if (err) return err;
  return p_.QueueService->PublishDomainNeedLPRSynchronization(ctx, UniqueIDs(domains));
}

Result<std::vector<int64_t>> AppService::GetLPRListBindedDomainNodeIDs(model::DBContext& ctx, const model::User& user,
                                                                       int64_t listID) {
  auto& st = p_.LPRBLService->Store();
  auto list = liveList(ctx, listID, false);
  if (!list) return Fail(list.error());
  if (auto err = checkManageBindings(ctx, user, *list)) return Fail(err);
  auto binds = st.GetBindingsByLPRListIDs(ctx, {listID});
  if (!binds) return Fail(binds.error());
  std::vector<int64_t> out;
  for (const auto& b : *binds) out.push_back(b.DomainNodeID);
  return out;
}

Result<std::vector<int64_t>> AppService::ActualizeLPRListBindingsForMovedDomainNode(
    model::DBContext& ctx, const event::DomanNodeMovedInfo& info) {
  // One transaction for the whole move: the stamps of the gained lists, of their numbers and the
  // closed bindings of the lost lists commit together, so a server's pull sees all of them or none
  // (and the version it hands out stays before them while they are uncommitted).
  std::vector<int64_t> out;
  Error err = inTx(ctx, [&](model::DBContext& tx) -> Error {
    out.clear();
    auto& st = p_.LPRBLService->Store();
    auto node = p_.RoleBLService->FindDomainNodeByID(tx, info.DomainNodeID);
    if (!node) return Errorf("failed find domain node by ID with error: {}", node.error());
    auto domains = p_.DomainBLService->GetDomainIDsInDomainNode(tx, node->ID);
    if (!domains) return Errorf("failed get domains in domain node with error: {}", domains.error());

    auto wrapped = [](const Error& e) {
      return Errorf("failed get existing bindings for moved domain node and parents with error: {}", e);
    };
    auto direct = st.GetLPRListIDsDirectlyBindedToDomainNode(tx, info.DomainNodeID);
    if (!direct) {
      return wrapped(Errorf("failed find LPR list IDs directly binded to domain node with error: {}", direct.error()));
    }
    // The old parent's lists as they were at the move: the moved node's domains held those, and
    // only those, through it.
    auto old = info.MovedAt.IsZero() ? st.GetLPRListIDsBindedToDomainNodes(tx, {info.OldParentDomainNodeID})
                                     : st.GetLPRListIDsBindedToDomainNodesAt(tx, {info.OldParentDomainNodeID},
                                                                             info.MovedAt);
    if (!old) return wrapped(Errorf("failed find LPR list IDs binded to domain node with error: {}", old.error()));
    auto fresh = st.GetLPRListIDsBindedToDomainNodes(tx, {info.NewParentDomainNodeID});
    if (!fresh) return wrapped(Errorf("failed find LPR list IDs binded to domain node with error: {}", fresh.error()));
    const auto [lost, gained] = model::ListsChangedByNodeMove(*direct, *old, *fresh);
    if (!gained.empty()) {
      if (auto e = p_.LPRBLService->UpdateLPRListsChangeTimeWithNumbers(tx, gained)) {
        return Errorf("failed update LPR list changetime with error: {}", e);
      }
    }
    std::vector<model::LPRListDomainNodeBind> rows;
    for (int64_t domainID : *domains) {
      model::Domain d;
      d.ID = domainID;
      auto leaf = p_.RoleBLService->FindDomainNodeByDomain(tx, d);
      if (!leaf) return Errorf("failed find domain node by domain: {}", leaf.error());
      const Time now = Time::Now();
      for (int64_t listID : lost) {
        rows.push_back({.LPRListID = listID, .DomainNodeID = leaf->ID, .CreateTime = now, .HistoryTime = now});
      }
    }
    if (auto e = st.BulkBindLPRListToDomainNodes(tx, rows)) {
      return Errorf("failed create LPR List bindings to domain nodes with error: {}", e);
    }
    out = std::move(*domains);
    return {};
  });
  if (err) return Fail(err);
  return out;
}

Error AppService::SyncLPRListsWithNewMechanism(model::DBContext& ctx) {
  return inTx(ctx, [&](model::DBContext& tx) -> Error {
    auto& st = p_.LPRBLService->Store();
    auto lists = st.GetAllLPRLists(tx, 99999999, 0);
    if (!lists) return Errorf("failed get LPR lists with error: {}", lists.error());
    std::vector<model::LPRListDomainNodeBind> rows;
    for (const auto& l : *lists) {
      auto domains = p_.DomainBLService->ListDomainsByCreateUserIDs(tx, {l.OwnerID});
      if (!domains) return Errorf("failed list domains by create user IDs with error: {}", domains.error());
      for (const auto& d : *domains) {
        auto leaf = p_.RoleBLService->FindDomainNodeByDomain(tx, d);
        if (!leaf) {
          if (Is(leaf.error(), store::ErrEntryNotFound())) continue;
          return Errorf("failed find domain node by domain with error: {}", leaf.error());
        }
        rows.push_back({.LPRListID = l.ID, .DomainNodeID = leaf->ID, .CreateTime = Time::Now()});
      }
    }
    if (rows.empty()) return {};
    if (auto err = st.BulkBindLPRListToDomainNodes(tx, rows)) {
      return Errorf("failed create LPR List bindings to domain nodes with error: {}", err);
    }
    return {};
  });
}

}  // namespace zc::appservices::lpr
