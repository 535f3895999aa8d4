// Bindings of face lists to domain nodes, what a node move changes about them, the one-off
// migration to bindings, and the changes one VMS server pulls since the version it applied.
#include <algorithm>
#include <map>
#include <unordered_map>
#include <utility>

#include "cloud/model/domainroles/catalogue.h"
#include "cloud/model/globalroles/catalogue.h"
#include "cloud/service/event/event.h"
#include "cloud/service/face/internal.h"
#include "cloud/service/uploader/service.h"
#include "cloud/services/domainperms/service.h"
#include "cloud/services/globalperms/service.h"
#include "common/tracing/trace.h"

namespace zc::service::face {

using namespace detail;

Error Service::checkIfUserHasAccessToManageBindingsList(model::DBContext& ctx, const model::User& user,
                                                        const model::FaceListDescription& list) {
  Error all = p_.GlobalPerms->CheckPerm(ctx, user, model::globalroles::perm::kManageAllFaces);
  if (!all) return {};
  if (!IsMissingGlobalPerm(all)) return all;
  if (Error err = p_.GlobalPerms->CheckUserCanManageFaces(ctx, user)) return err;
  if (list.OwnerID != user.ID) {
    return apperror::NewForbiddenError("error.has.not.access.to.face.list", "user has not access to face list");
  }
  return {};
}

Error Service::updateFaceListsChangeTimeWithFaces(model::DBContext& ctx, const std::vector<int64_t>& listIDs) {
  if (listIDs.empty()) return {};
  const Time now = Time::Now();
  if (Error err = p_.Store->UpdateFaceListsChangeTime(ctx, listIDs, now)) {
    return Errorf("failed update face changetime: {}", err);
  }
  if (Error err = p_.Store->UpdateFaceListsFacesChangeTime(ctx, listIDs, now)) {
    return Errorf("failed update face list faces changetime: {}", err);
  }
  return {};
}

namespace {

// The live list, or "error.face.list.not.found".
Result<model::FaceListDescription> LiveFaceList(store::Store& s, model::DBContext& ctx, int64_t id) {
  auto list = s.GetFaceListDescriptionsByFaceListID(ctx, id);
  if (list) return std::move(*list);
  if (IsNotFound(list.error())) return Fail(ErrFaceListNotFound(list.error()));
  return Fail(Errorf("failed get face list with error: {}", list.error()));
}

// The node, the right to bind at it, and the domains under it.
Result<std::vector<int64_t>> BindableNodeDomains(store::Store& s, services::domainperms::Service& perms,
                                                 model::DBContext& ctx, const model::User& user, int64_t nodeID) {
  // Held until the caller commits: a deletion of the node meets the binding before or after it.
  auto node = store::RolePQStore(s).FindDomainNodeByIDForShare(ctx, nodeID);
  if (!node) {
    if (IsNotFound(node.error())) return Fail(ErrDomainNodeNotFound(node.error()));
    return Fail(Errorf("failed get domain node with id {} with error: {}", nodeID, node.error()));
  }
  if (Error err = perms.CheckPermInDomainNode(ctx, nodeID, user, model::domainroles::perm::kCanBindFaceListToDomainNode)) {
    return Fail(apperror::NewForbiddenError("error.no.permission.bind.list.to.domain.node",
                                            fmt::format("no permission to bind list to domain node with id: {}", nodeID),
                                            err));
  }
  auto domains = DomainIDsInNode(s, ctx, *node);
  if (!domains) return Fail(NewError("failed get domain ids from domain node"));
  return std::move(*domains);
}

}  // namespace

Error Service::BulkCreateFaceListsBindToDomainNodes(model::DBContext& ctx, const model::User& user,
                                                    const std::vector<int64_t>& listIDs,
                                                    const std::vector<int64_t>& nodeIDs) {
  return inTransactionAnnounce(ctx, [&](model::DBContext& tx, std::vector<int64_t>& domains) -> Error {
    auto run = [&]() -> Error {
      // The lists' rows first, as a deletion of them takes them: a binding of the same list made
      // by a request at the same moment is committed before the look below (and found there, as a
      // repeated binding is), or waits for this one.
      auto live = p_.Store->LockLiveFaceLists(tx, Unique(listIDs));
      if (!live) return Errorf("failed get face list with error: {}", live.error());
      std::vector<model::FaceListDomainNodeBind> rows;
      for (int64_t listID : listIDs) {
        auto list = std::find_if(live->begin(), live->end(), [&](const auto& l) { return l.ID == listID; });
        if (list == live->end()) return ErrFaceListNotFound(store::ErrEntryNotFound());
        if (Error err = checkIfUserHasAccessToManageBindingsList(tx, user, *list)) {
          return Errorf("failed check if user has access to manage list with error: {}", err);
        }
        for (int64_t nodeID : nodeIDs) {
          auto bound = p_.Store->IsFaceListBindedToDomainNode(tx, listID, nodeID);
          if (!bound) return Errorf("failed check if binding exists with error: {}", bound.error());
          if (*bound) continue;
          auto reached = BindableNodeDomains(*p_.Store, *p_.DomainPerms, tx, user, nodeID);
          if (!reached) return reached.error();
          domains.insert(domains.end(), reached->begin(), reached->end());
          rows.push_back({.FaceListID = listID, .DomainNodeID = nodeID, .CreateTime = Time::Now()});
        }
      }
      if (Error err = updateFaceListsChangeTimeWithFaces(tx, listIDs)) {
        return Errorf("failed update changetime for face lists with error {}", err);
      }
      if (!rows.empty()) {
        if (Error err = p_.Store->BulkBindFaceListToDomainNodes(tx, rows)) return err;
      }
      domains = Unique(domains);
      return {};
    };
    if (Error err = run()) return Errorf("failed bind face lists to domain nodes with error: {}", err);
    return {};
  });
}

Error Service::DeleteFaceListBindingsForDomainNodeIDs(model::DBContext& ctx, const model::User& user, int64_t listID,
                                                      const std::vector<int64_t>& nodeIDs) {
  return inTransactionAnnounce(ctx, [&](model::DBContext& tx, std::vector<int64_t>& domains) -> Error {
    auto run = [&]() -> Error {
      auto list = LiveFaceList(*p_.Store, tx, listID);
      if (!list) return list.error();
      if (Error err = checkIfUserHasAccessToManageBindingsList(tx, user, *list)) {
        return Errorf("failed check if user has access to manage list with error: {}", err);
      }
      for (int64_t nodeID : nodeIDs) {
        auto reached = BindableNodeDomains(*p_.Store, *p_.DomainPerms, tx, user, nodeID);
        if (!reached) return reached.error();
        domains.insert(domains.end(), reached->begin(), reached->end());
      }
      if (Error err = updateFaceListsChangeTimeWithFaces(tx, {listID})) {
        return Errorf("failed update changetime for face list ID: {} with error {}", listID, err);
      }
      if (!nodeIDs.empty()) {
        if (Error err = p_.Store->DeleteFaceListBindingsForFaceListIDAndDomainNodeIDs(tx, listID, nodeIDs)) return err;
      }
      domains = Unique(domains);
      return {};
    };
    if (Error err = run()) return Errorf("failed delete face list bindings with error: {}", err);
    return {};
  });
}

Result<std::vector<int64_t>> Service::GetFaceListBindedDomainNodeIDs(model::DBContext& ctx, const model::User& user,
                                                                     int64_t listID) {
  auto list = LiveFaceList(*p_.Store, ctx, listID);
  if (!list) return Fail(list.error());
  if (Error err = checkIfUserHasAccessToManageBindingsList(ctx, user, *list)) {
    return Fail(Errorf("failed check if user has access to manage list with error: {}", err));
  }
  auto binds = p_.Store->GetBindingsByFaceListIDs(ctx, {listID});
  if (!binds) return Fail(Errorf("failed get bindings for face list ID: {} with error: {}", listID, binds.error()));
  std::vector<int64_t> nodes;
  nodes.reserve(binds->size());
  for (const auto& b : *binds) nodes.push_back(b.DomainNodeID);
  return nodes;
}

Error Service::SyncFaceListsWithNewMechanism(model::DBContext& ctx) {
  auto lists = p_.Store->GetAllFaceLists(ctx);
  if (!lists) return Errorf("failed get face lists with error: {}", lists.error());
  store::RolePQStore roles(*p_.Store);
  std::vector<model::FaceListDomainNodeBind> rows;
  for (const auto& list : *lists) {
    auto domains = p_.Store->GetActiveDomainsByCreateUserIDs(ctx, {list.OwnerID});
    if (!domains) return Errorf("failed list domains by create user IDs with error: {}", domains.error());
    for (const auto& d : *domains) {
      auto leaf = roles.FindDomainNodeByDomainID(ctx, d.ID);
      if (!leaf) {
        if (IsNotFound(leaf.error())) continue;
        return Errorf("failed find domain node by domain with error: {}", leaf.error());
      }
      rows.push_back({.FaceListID = list.ID, .DomainNodeID = leaf->ID, .CreateTime = Time::Now()});
    }
  }
  if (rows.empty()) return {};
  if (Error err = p_.Store->BulkBindFaceListToDomainNodes(ctx, rows)) {
    return Errorf("failed create face List bindings to domain nodes with error: {}", err);
  }
  return {};
}

Result<std::vector<int64_t>> Service::actualizeFaceListBindingsForMovedDomainNode(
    model::DBContext& ctx, const event::DomanNodeMovedInfo& info) {
  // One transaction for the whole move: the stamps of the gained lists, of their faces and the
  // closed bindings of the lost lists commit together, so a server's pull sees all of them or none
  // (and the version it hands out stays before them while they are uncommitted).
  std::vector<int64_t> out;
  Error err = p_.Store->DoInTransactionMode(ctx, [&](model::DBContext& tx) -> Error {
    out.clear();
    store::RolePQStore roles(*p_.Store);
    auto moved = roles.FindDomainNodeByID(tx, info.DomainNodeID);
    if (!moved) return Errorf("failed find domain node by ID with error: {}", moved.error());
    auto domains = DomainIDsInNode(*p_.Store, tx, *moved);
    if (!domains) return Errorf("failed get domains in domain node with error: {}", domains.error());

    auto existing = [&]() -> Result<std::array<std::vector<int64_t>, 3>> {
      auto direct = p_.Store->GetFaceListIDsDirectlyBindedToDomainNode(tx, info.DomainNodeID);
      if (!direct) {
        return Fail(Errorf("failed find face list IDs directly binded to domain node with error: {}", direct.error()));
      }
      // The old parent's lists as they were at the move: the moved node's domains held those, and
      // only those, through it.
      auto old = info.MovedAt.IsZero()
                     ? p_.Store->GetFaceListIDsBindedToDomainNodes(tx, {info.OldParentDomainNodeID})
                     : p_.Store->GetFaceListIDsBindedToDomainNodesAt(tx, {info.OldParentDomainNodeID}, info.MovedAt);
      if (!old) return Fail(Errorf("failed find face list IDs binded to domain node with error: {}", old.error()));
      auto now = p_.Store->GetFaceListIDsBindedToDomainNodes(tx, {info.NewParentDomainNodeID});
      if (!now) return Fail(Errorf("failed find face list IDs binded to domain node with error: {}", now.error()));
      return std::array<std::vector<int64_t>, 3>{std::move(*direct), std::move(*old), std::move(*now)};
    }();
    if (!existing) {
      return Errorf("failed get existing bindings for moved domain node and parents with error: {}", existing.error());
    }
    const auto& [direct, oldReach, newReach] = *existing;
    const auto [lost, gained] = model::ListsChangedByNodeMove(direct, oldReach, newReach);
    if (!gained.empty()) {
      if (Error e = updateFaceListsChangeTimeWithFaces(tx, gained)) {
        return Errorf("failed update face list changetime with error: {}", e);
      }
    }
    std::vector<model::FaceListDomainNodeBind> rows;
    for (int64_t domainID : *domains) {
      auto leaf = roles.FindDomainNodeByDomainID(tx, domainID);
      if (!leaf) return Errorf("failed find domain node by domain: {}", leaf.error());
      for (int64_t listID : lost) {
        const Time created = Time::Now();
        const Time closed = Time::Now();
        rows.push_back({.FaceListID = listID, .DomainNodeID = leaf->ID, .CreateTime = created, .HistoryTime = closed});
      }
    }
    if (!rows.empty()) {
      if (Error e = p_.Store->BulkBindFaceListToDomainNodes(tx, rows)) {
        return Errorf("failed create face List bindings to domain nodes with error: {}", e);
      }
    }
    out = std::move(*domains);
    return {};
  });
  if (err) return Fail(err);
  return out;
}

Result<Time> Service::EarliestUncommittedChange(model::DBContext& ctx) { return p_.Store->EarliestUncommittedChange(ctx); }

Error Service::InPullSnapshot(model::DBContext& ctx, const std::function<Error(model::DBContext&)>& fn) {
  // Reads only: the transaction meets no concurrent update, so it is never refused for one.
  return p_.Store->DoInTransactionIsolationRepeatableRead(ctx, fn);
}

Result<FaceSynchronizationStatus> Service::GetFacesDiff(model::DBContext& ctx, const model::Domain& domain, Time since) {
  auto [span_ctx, span] = tracing::Start(ctx.GetContext(), "GetFacesDiff", tracing::SpanKind::Internal);
  ctx.SetContext(span_ctx);
  span->SetAttribute("domainId", domain.ID);
  const Time till = Time::Now();
  span->SetAttribute("diff.since", since.FormatRFC3339Nano());
  span->SetAttribute("diff.till", till.FormatRFC3339Nano());
  auto fail = [&](Error err) -> Result<FaceSynchronizationStatus> {
    span->SetStatus(tracing::StatusCode::Error, err.Message());
    span->End();
    return Fail(err);
  };

  auto leaf = store::RolePQStore(*p_.Store).FindDomainNodeByDomainID(ctx, domain.ID);
  if (!leaf) return fail(Errorf("failed find domain node by domain with error: {}", leaf.error()));
  auto bound = p_.Store->GetFaceListIDsBindedToDomainNodes(ctx, {leaf->ID});
  if (!bound) return fail(Errorf("failed get lists binded to domain nodes with error: {}", bound.error()));

  FaceSynchronizationStatus out{.Version = till};
  {
    auto changed = p_.Store->GetSharedChangedFaceListsSince(ctx, *bound, since, till);
    if (!changed) return fail(Errorf("failed get face lists diffs with error: {}", changed.error()));
    out.ChangedLists = std::move(*changed);
    if (!since.IsZero()) {
      auto removed = p_.Store->GetSharedRemovedFaceListsSince(ctx, *bound, since, till);
      if (!removed) return fail(Errorf("failed get face lists diffs with error: {}", removed.error()));
      out.RemovedLists = std::move(*removed);
    }
  }
  {
    auto changed = p_.Store->GetSharedChangedFacesSince(ctx, *bound, since, till);
    if (!changed) return fail(Errorf("failed get faces diffs with error: {}", changed.error()));
    for (auto& f : *changed) f.File.FileInfo.ShareLink = p_.Files->CreateLinks(f.File.FileInfo.Key).DownloadLink;
    out.ChangedFaces = std::move(*changed);
    if (!since.IsZero()) {
      auto removed = p_.Store->GetSharedRemovedFacesSince(ctx, *bound, since, till);
      if (!removed) return fail(Errorf("failed get faces diffs with error: {}", removed.error()));
      out.RemovedFaces = std::move(*removed);
    }
  }
  auto unbound = p_.Store->GetFaceListIDsUnBindedFromDomainNodesSince(ctx, {leaf->ID}, since, till);
  if (!unbound) return fail(Errorf("failed get unshared face list ids with error: {}", unbound.error()));
  const std::unordered_set<int64_t> boundSet(bound->begin(), bound->end());
  std::vector<int64_t> lost;
  for (int64_t id : Unique(*unbound)) {
    if (!boundSet.contains(id)) lost.push_back(id);
  }
  if (!lost.empty()) {
    auto lists = p_.Store->GetFaceListDescriptionsByFaceListIDs(ctx, lost);
    if (!lists) return fail(Errorf("failed get unshared face lists with error: {}", lists.error()));
    out.RemovedLists.insert(out.RemovedLists.end(), lists->begin(), lists->end());
    auto faces = p_.Store->GetSharedRemovedFacesSince(ctx, lost, since, till);
    if (!faces) return fail(Errorf("failed get removed faces from unshared lists with error: {}", faces.error()));
    out.RemovedFaces.insert(out.RemovedFaces.end(), faces->begin(), faces->end());
  }
  span->SetAttribute("lists.changed_count", static_cast<int64_t>(out.ChangedLists.size()));
  span->SetAttribute("lists.removed_count", static_cast<int64_t>(out.RemovedLists.size()));
  span->SetAttribute("faces.changed_count", static_cast<int64_t>(out.ChangedFaces.size()));
  span->SetAttribute("faces.removed_count", static_cast<int64_t>(out.RemovedFaces.size()));
  span->SetStatus(tracing::StatusCode::Ok);
  span->End();
  return out;
}

}  // namespace zc::service::face
