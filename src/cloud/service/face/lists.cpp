// The face-list service: the service object, its event handlers, the lists, who sees and may
// change them, and the announcements of changes.
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "cloud/errors/apperror.h"
#include "cloud/model/appcontext/appcontext.h"
#include "cloud/model/domainroles/catalogue.h"
#include "cloud/model/globalroles/catalogue.h"
#include "cloud/service/event/event.h"
#include "cloud/service/face/internal.h"
#include "cloud/service/synchronization/service.h"
#include "cloud/service/uploader/service.h"
#include "cloud/services/domainperms/service.h"
#include "cloud/services/globalperms/service.h"
#include "common/strings.h"
#include "common/uuid.h"

namespace zc::service::face {

using namespace detail;
namespace gperm = model::globalroles::perm;
namespace dperm = model::domainroles::perm;

struct Service::Impl {
  std::mutex mu;
  std::condition_variable cv;
  int running = 0;
};

const Error& ErrUserHasNotAccessToFaceList() {
  static const Error& err = *new Error(NewError("user has not access to face list"));
  return err;
}

Result<std::shared_ptr<Service>> Service::New(Params p) {
  if (!p.Store) return Fail(NewError("face service: store is required"));
  if (!p.GlobalPerms || !p.DomainPerms) return Fail(NewError("face service: permission checks are required"));
  if (!p.Files) return Fail(NewError("face service: upload facade is required"));
  if (!p.Announce) return Fail(NewError("face service: announcement is required"));
  if (p.UploadWorkers == 0) p.UploadWorkers = std::max(1u, std::thread::hardware_concurrency());
  return std::shared_ptr<Service>(new Service(std::move(p)));
}

Service::Service(Params p) : p_(std::move(p)), impl_(std::make_shared<Impl>()) {}

std::shared_ptr<model::DBContext> Service::freshContext() const { return appcontext::NewAppContext(Context(), p_.Log); }

// ---- event handlers ----

void Service::handleEvent(const char* field, std::string value, const char* start,
                          std::function<Error(model::DBContext&)> work, const char* finish) {
  {
    std::lock_guard g(impl_->mu);
    ++impl_->running;
  }
  auto ctx = freshContext();
  ctx->SetLog(ctx->Log().WithField("service", std::string("faceService")).WithField(field, std::move(value)));
  ctx->Log().Debug(start);
  if (Error err = work(*ctx)) {
    ctx->Log().WithError(err).Error(finish);
  } else if (finish) {
    ctx->Log().Debug(finish);
  }
  std::lock_guard g(impl_->mu);
  if (--impl_->running == 0) impl_->cv.notify_all();
}

void Service::Drain() {
  std::unique_lock g(impl_->mu);
  impl_->cv.wait(g, [&] { return impl_->running == 0; });
}

Error Service::StartSubServices() {
  if (!p_.Events) return NewError("face service: no event bus");
  // A handler holds the service for as long as it runs: the bus's workers may still be starting
  // one while the program stops and lets the service go.
  std::weak_ptr<Service> self = weak_from_this();
  if (Error err = p_.Events->SubscribeUserDeleted([this, self](int64_t userID) {
        auto held = self.lock();
        if (!held) return;
        handleEvent("userId", std::to_string(userID), "start handle user delete event",
                    [&](model::DBContext& ctx) { return removeAllUserEntities(ctx, userID); },
                    "finish handle user delete event");
      })) {
    return Errorf("failed subscribe to user deleted events with error: {}", err);
  }
  if (Error err = p_.Events->SubscribeDomainNodeDeleted([this, self](int64_t nodeID) {
        auto held = self.lock();
        if (!held) return;
        handleEvent("domainNodeID", std::to_string(nodeID), "start handle domain node delete event",
                    [&](model::DBContext& ctx) {
                      return p_.Store->DoInTransactionMode(ctx, [&](model::DBContext& tx) -> Error {
                        // The node's live bindings first: a node without any has nothing to end,
                        // and the end's stamp is taken after the transaction began, so a VMS
                        // server's pull that reads before the commit hands out a version before it.
                        auto bound = p_.Store->GetFaceListIDsDirectlyBindedToDomainNode(tx, nodeID);
                        if (!bound) return bound.error();
                        if (bound->empty()) return Error();
                        return p_.Store->DeleteAllFaceListBindingsForDomainNodeIDs(tx, {nodeID});
                      });
                    },
                    "finish handle domain node delete event");
      })) {
    return Errorf("failed subscribe to domain node deleted events with error: {}", err);
  }
  if (Error err = p_.Events->SubscribeDomainNodeMoved([this, self](const event::DomanNodeMovedInfo& info) {
        auto held = self.lock();
        if (!held) return;
        handleEvent(
            "domainNodeMovedInfo",
            fmt::format("{{DomainNodeID:{} OldParentDomainNodeID:{} NewParentDomainNodeID:{}}}", info.DomainNodeID,
                        info.OldParentDomainNodeID, info.NewParentDomainNodeID),
            "start handle domain node move event",
            [&](model::DBContext& ctx) -> Error {
              auto domains = actualizeFaceListBindingsForMovedDomainNode(ctx, info);
              if (!domains) {
                ctx.Log().WithError(domains.error()).Error("finish handle domain node move event with error");
                return {};
              }
              if (domains->empty()) {
                ctx.Log().Debug("finish handle domain node move event no need synchronization");
                return {};
              }
              if (Error err = p_.Announce(ctx, *domains)) {
                ctx.Log().WithError(err).Error("finish handle domain node move event");
              } else {
                ctx.Log().Debug("finish handle domain node move event");
              }
              return {};
            },
            nullptr);
      })) {
    return Errorf("failed subscribe to domain node move events with error: {}", err);
  }
  return {};
}

Error Service::removeAllUserEntities(model::DBContext& ctx, int64_t userID) {
  return inTransactionAnnounce(ctx, [&](model::DBContext& tx, std::vector<int64_t>& domains) -> Error {
    // The user's live lists first: a user without any has nothing to remove, and the deletion's
    // stamps are taken after the transaction began, so a VMS server's pull that reads before the
    // commit hands out a version before them.
    auto live = p_.Store->GetFaceListsWMSIDsByUserID(tx, userID);
    if (!live) return Errorf("failed get face lists: {}", live.error());
    if (live->empty()) return {};
    auto lists = p_.Store->MarkUserFaceListsAsDeleted(tx, userID);
    if (!lists) return Errorf("failed delete face lists: {}", lists.error());
    for (const auto& list : *lists) {
      auto faces = p_.Store->GetAllFaceDescriptionsFromList(tx, list);
      if (!faces) return Errorf("failed get faces by list with error: {}", faces.error());
      if (Error err = expirePhotos(tx, *faces, true)) {
        return err;
      }
    }
    const auto ids = IDsOf(*lists);
    auto reached = getUniqueBindedDomainIDsByFaceListsIDs(tx, ids);
    if (!reached) return Errorf("failed to get bined domains by face list ids with error: {}", reached.error());
    if (Error err = p_.Store->DeleteAllFaceListBindingsForFaceListIDs(tx, ids)) {
      return Errorf("failed delete face list bindings with error: {}", err);
    }
    domains = std::move(*reached);
    return {};
  });
}

// ---- announcements ----

Error Service::announce(model::DBContext& ctx, std::vector<int64_t> domainIDs) {
  if (!ctx.GetStoreTx().has_value()) return p_.Announce(ctx, domainIDs);
  // Each announcement keeps a name of its own: a later one in the same transaction must not
  // replace it.
  auto name = NewUUIDv4();
  auto after = appcontext::NewAppContext(ctx.GetContext(), ctx.Log());
  ctx.AddAfterCommitFunc("faceSync" + (name ? *name : std::to_string(reinterpret_cast<uintptr_t>(after.get()))),
                         [announce = p_.Announce, after, ids = std::move(domainIDs)] {
                           if (Error err = announce(*after, ids)) {
                             after->Log().WithError(err).Error("failed publish need face synchronization");
                           }
                         });
  return {};
}

Error Service::inTransactionAnnounce(model::DBContext& ctx,
                                     const std::function<Error(model::DBContext&, std::vector<int64_t>&)>& fn) {
  std::vector<int64_t> domains;
  Error err = p_.Store->DoInTransactionMode(ctx, [&](model::DBContext& tx) { return fn(tx, domains); });
  if (err) return err;
  return announce(ctx, std::move(domains));
}

Result<std::vector<int64_t>> Service::getUniqueBindedDomainIDsByFaceListsIDs(model::DBContext& ctx,
                                                                             const std::vector<int64_t>& listIDs) {
  std::vector<int64_t> domains;
  if (listIDs.empty()) return domains;
  auto binds = p_.Store->GetBindingsByFaceListIDs(ctx, listIDs);
  if (!binds) return Fail(Errorf("failed get bindings for domain nodes and face with error: {}", binds.error()));
  store::RolePQStore roles(*p_.Store);
  std::unordered_set<int64_t> nodesRead;
  for (const auto& b : *binds) {
    if (!nodesRead.insert(b.DomainNodeID).second) continue;
    auto node = roles.FindDomainNodeByID(ctx, b.DomainNodeID);
    if (!node) return Fail(Errorf("failed get domain node by id: {}", node.error()));
    auto ids = DomainIDsInNode(*p_.Store, ctx, *node);
    if (!ids) return Fail(Errorf("failed get domain ids in domain node: {}", ids.error()));
    domains.insert(domains.end(), ids->begin(), ids->end());
  }
  return Unique(domains);
}

Error Service::syncFaceListsForDomains(model::DBContext& ctx, const std::vector<int64_t>& listIDs) {
  auto domains = getUniqueBindedDomainIDsByFaceListsIDs(ctx, listIDs);
  if (!domains) return domains.error();
  return announce(ctx, std::move(*domains));
}

// ---- who sees which lists ----

Result<std::vector<int64_t>> Service::getFaceListIDsSharedForUserViaDomaiNodes(model::DBContext& ctx,
                                                                               const model::User& user, bool forEdit) {
  store::RolePQStore roles(*p_.Store);
  dr::UserNode userNode;
  if (Error err = roles.FindUserNodeByUser(ctx, user, userNode); err && !Is(err, store::ErrMoreThanOneUserNodeForUser())) {
    return Fail(Errorf("failed get user node by user with error: {}", err));
  }
  auto nodes = p_.Store->GetDomainNodesIDsAffectedByUserNode(ctx, userNode.ID);
  if (!nodes) return Fail(Errorf("domains nodes with policy for user node: {}", nodes.error()));
  std::vector<int64_t> kept;
  for (int64_t node : *nodes) {
    bool held = false;
    if (!forEdit) held = !p_.DomainPerms->CheckPermInDomainNode(ctx, node, user, dperm::kCanViewFaceList);
    if (!held) held = !p_.DomainPerms->CheckPermInDomainNode(ctx, node, user, dperm::kCanManageFaceList);
    if (held) kept.push_back(node);
  }
  if (kept.empty()) return std::vector<int64_t>{};
  return p_.Store->GetFaceListIDsBindedToDomainNodes(ctx, kept);
}

Error Service::UserHasAccessToFaceLists(model::DBContext& ctx, const model::User& user,
                                        const std::vector<model::FaceListDescription>& lists, bool forEdit) {
  if (!p_.GlobalPerms->CheckPerm(ctx, user, gperm::kManageAllFaces)) return {};
  std::optional<std::unordered_set<int64_t>> shared;
  for (const auto& list : lists) {
    if (list.OwnerID == user.ID) continue;
    if (!shared) {
      auto ids = getFaceListIDsSharedForUserViaDomaiNodes(ctx, user, forEdit);
      if (!ids) return Errorf("failed get shared face lists for user with error: {}", ids.error());
      shared.emplace(ids->begin(), ids->end());
    }
    if (!shared->contains(list.ID)) return ErrUserHasNotAccessToFaceList();
  }
  return {};
}

Result<std::vector<FaceListDescriptionExtended>> Service::GetFaceListDescriptions(model::DBContext& ctx,
                                                                                  const model::User& user) {
  std::vector<FaceListDescriptionExtended> out;
  Error check = p_.GlobalPerms->CheckPerm(ctx, user, gperm::kManageAllFaces);
  if (!check) {
    auto all = p_.Store->GetAllFaceLists(ctx);
    if (!all) return Fail(all.error());
    for (auto& l : *all) out.push_back({.List = std::move(l), .CanEdit = true});
  } else if (IsMissingGlobalPerm(check)) {
    auto view = getFaceListIDsSharedForUserViaDomaiNodes(ctx, user, false);
    if (!view) return Fail(Errorf("failed get face list ids binded to domain nodes for view with error: {}", view.error()));
    auto edit = getFaceListIDsSharedForUserViaDomaiNodes(ctx, user, true);
    if (!edit) return Fail(Errorf("failed get face list ids binded to domain nodes for edit with error: {}", edit.error()));
    auto lists = p_.Store->GetFaceListDescriptionsByOwnerOrIDs(ctx, user.ID, *view);
    if (!lists) return Fail(Errorf("failed get face lists by ids from store with error: {}", lists.error()));
    const std::unordered_set<int64_t> editable(edit->begin(), edit->end());
    for (auto& l : *lists) {
      const bool canEdit = l.OwnerID == user.ID || editable.contains(l.ID);
      out.push_back({.List = std::move(l), .CanEdit = canEdit});
    }
  } else {
    return Fail(Errorf("failed check user has permission to manage all face list with error: {}", check));
  }
  std::vector<int64_t> ids;
  for (const auto& l : out) ids.push_back(l.List.ID);
  if (!ids.empty()) {
    auto bound = p_.Store->GetBindedFaceListIDsByFaceListIDs(ctx, ids);
    if (!bound) return Fail(Errorf("get binded facelist ids failed: {}", bound.error()));
    const std::unordered_set<int64_t> sharedIDs(bound->begin(), bound->end());
    for (auto& l : out) l.IsShared = sharedIDs.contains(l.List.ID);
  }
  return out;
}

// ---- lists ----

Result<model::FaceListDescription> Service::CreateFaceListDescription(model::DBContext& ctx, const model::User& user,
                                                                      const std::string& name,
                                                                      const std::string& description, double score) {
  const std::string trimmed(zc::TrimSpace(name));
  if (Error err = faceListNameValidation(trimmed)) return Fail(err);
  if (Error err = faceListDescriptionValidation(description)) return Fail(err);
  auto vmsID = NewUUIDv4();
  if (!vmsID) return Fail(vmsID.error());
  model::FaceListDescription list{.OwnerID = user.ID,
                                  .Name = trimmed,
                                  .Description = description,
                                  .Score = score,
                                  .VmsID = *vmsID,
                                  .ChangeTime = Time::Now()};
  if (Error err = p_.Store->InsertFaceListDescription(ctx, list)) {
    if (Is(err, store::ErrFaceListAlreadyExists())) {
      return Fail(apperror::NewValidationError("error.face.list.already.exists",
                                               "face list with such name already existed for this user", err));
    }
    return Fail(err);
  }
  return list;
}

Error Service::UpdateFaceListDescription(model::DBContext& ctx, model::FaceListDescription list) {
  list.Name = std::string(zc::TrimSpace(list.Name));
  if (Error err = faceListNameValidation(list.Name)) return err;
  if (Error err = faceListDescriptionValidation(list.Description)) return err;
  auto exists = p_.Store->CheckIfFaceListWithNameExistForOwner(ctx, list.ID, list.OwnerID, list.Name);
  if (!exists) return exists.error();
  if (*exists) {
    return apperror::NewValidationError("error.face.list.already.exists",
                                        "face list with such name already existed for this user");
  }
  // Stamped once the caller's transaction has begun (the read above began it): a server's pull
  // that reads before the commit then hands out a version before the stamp.
  list.ChangeTime = Time::Now();
  if (Error err = p_.Store->UpdateFaceListDescription(ctx, list)) {
    if (Is(err, store::ErrFaceListAlreadyExists())) {
      return apperror::NewValidationError("error.face.list.already.exists",
                                          "face list with such name already existed for this user", err);
    }
    // Deleted since the caller found it live: answered as a missing list.
    if (IsNotFound(err)) return ErrFaceListNotFound(err);
    return err;
  }
  return syncFaceListsForDomains(ctx, {list.ID});
}

Error Service::expirePhotos(model::DBContext& ctx, const std::vector<model::FaceDescription>& faces, bool removal) {
  for (const auto& f : faces) {
    // The photo's links answer 404 once the deletion has committed.
    if (Error err = p_.Files->ExpireFileNow(ctx, f.File.FileInfoID)) {
      if (removal) return Errorf("failed update filename and expiry time for face with id {} failed with error {}", f.ID, err);
      return Errorf("update filename and expiry time for face with id {} failed with error {}", f.ID, err);
    }
  }
  return {};
}

Error Service::DeleteFaceListDescription(model::DBContext& ctx, const model::FaceListDescription& list) {
  return inTransactionAnnounce(ctx, [&](model::DBContext& tx, std::vector<int64_t>& domains) -> Error {
    // The list's row first: an add of faces that meets the deletion has committed its face before
    // the faces are read here, or finds the list deleted.
    auto live = p_.Store->LockLiveFaceLists(tx, {list.ID});
    if (!live) return live.error();
    if (live->empty()) return ErrFaceListNotFound(store::ErrEntryNotFound());
    auto faces = p_.Store->GetAllFaceDescriptionsFromList(tx, list);
    if (!faces) return faces.error();
    if (Error err = expirePhotos(tx, *faces, false)) {
      return err;
    }
    auto reached = getUniqueBindedDomainIDsByFaceListsIDs(tx, {list.ID});
    if (!reached) return Errorf("failed get unique binded domain ids by face list ids with error: {}", reached.error());
    if (Error err = p_.Store->DeleteAllFaceListBindingsForFaceListIDs(tx, {list.ID})) {
      return Errorf("faild removing bindings for face lits with id: {} to domain nodes list with error: {}", list.ID, err);
    }
    if (Error err = p_.Store->DeleteFaceListsByIDs(tx, {list.ID})) return err;
    domains = std::move(*reached);
    return {};
  });
}

Error Service::BulkDeleteFaceLists(model::DBContext& ctx, const model::User& user, const std::vector<int64_t>& ids) {
  if (Error err = p_.GlobalPerms->CheckPerm(ctx, user, gperm::kManageAllFaces)) return err;
  auto lists = p_.Store->GetFaceListDescriptionsByFaceListIDs(ctx, ids);
  if (!lists) return Errorf("failed get face lists bys ids with error: {}", lists.error());
  if (lists->size() != ids.size()) {
    // Ids that name no face list are the caller's mistake (404), told in the text the callers read.
    std::string text = fmt::format("found {} face lists by {} face list ids", lists->size(), ids.size());
    return WrapWithText(text, {apperror::NewNotFoundError("error.not.found", text).Err()});
  }
  const auto listIDs = IDsOf(*lists);
  return inTransactionAnnounce(ctx, [&](model::DBContext& tx, std::vector<int64_t>& domains) -> Error {
    // The lists' rows first, as a single deletion takes its list's.
    if (auto live = p_.Store->LockLiveFaceLists(tx, listIDs); !live) return live.error();
    auto faces = p_.Store->GetUniqueFaceDescriptionsByListIDs(tx, listIDs);
    if (!faces) return Errorf("failed get unique face descriptions with error: {}", faces.error());
    if (Error err = expirePhotos(tx, *faces, false)) {
      return err;
    }
    auto reached = getUniqueBindedDomainIDsByFaceListsIDs(tx, listIDs);
    if (!reached) return Errorf("failed get unique binded domain ids by face list ids with error: {}", reached.error());
    if (Error err = p_.Store->DeleteAllFaceListBindingsForFaceListIDs(tx, listIDs)) {
      return Errorf("faild removing face lists bindings to domain nodes with error: {}", err);
    }
    if (Error err = p_.Store->DeleteFaceListsByIDs(tx, listIDs)) {
      return Errorf("faild delete face lists by ids from store with error: {}", err);
    }
    if (auto audit = AuditIn(tx)) {
      loose::List names;
      for (const auto& l : *lists) names.push_back(loose::Value(l.Name));
      audit->WithAdditionalParam("faceListCount", loose::Value(static_cast<int64_t>(lists->size())));
      audit->WithAdditionalParam("faceListNames", loose::Value(std::move(names)));
    }
    domains = std::move(*reached);
    return {};
  });
}

Result<model::FaceListDescription> Service::GetFaceListDescription(model::DBContext& ctx, int64_t id) {
  return p_.Store->GetFaceListDescriptionsByFaceListID(ctx, id);
}

Result<model::FaceListDescription> Service::GetFaceListDescriptionByFaceID(model::DBContext& ctx, int64_t faceID) {
  return p_.Store->GetFaceListDescriptionsByFaceID(ctx, faceID);
}

Result<std::vector<model::FaceListDescription>> Service::GetFaceListDescriptionsByFaceIDs(
    model::DBContext& ctx, const std::vector<int64_t>& faceIDs) {
  return p_.Store->GetFaceListDescriptionsByFaceIDs(ctx, faceIDs);
}

Result<std::vector<std::string>> Service::GetFaceListsWMSIdsByUser(model::DBContext& ctx, int64_t userID) {
  return p_.Store->GetFaceListsWMSIDsByUserID(ctx, userID);
}

Error Service::SyncFaceLists(model::DBContext& ctx, const model::User& user, int64_t domainID) {
  if (Error err = p_.GlobalPerms->CheckUserCanManageFaces(ctx, user)) return err;
  auto node = store::RolePQStore(*p_.Store).FindDomainNodeByDomainID(ctx, domainID);
  if (!node) {
    if (IsNotFound(node.error())) return ErrDomainNodeNotFound(node.error());
    return Errorf("failed get domain node from store: {}", node.error());
  }
  if (Error err = p_.DomainPerms->CheckPermInDomainNode(ctx, node->ID, user, dperm::kCanManageFaceList)) return err;
  if (!p_.Sync) return NewError("face service: no synchronisation service to reset the domain's versions");
  if (Error err = p_.Sync->ResetFaceSyncStatus(ctx, domainID)) {
    return Errorf("failed reset face sync status for domain: {}", err);
  }
  return announce(ctx, {domainID});
}

}  // namespace zc::service::face
