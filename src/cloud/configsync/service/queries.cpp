// The mirror's read operations, the deletion of a domain's mirror, the users' layouts and the
// domain events.
#include <algorithm>
#include <map>
#include <thread>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "cloud/configsync/service/service.h"
#include "cloud/errors/apperror.h"
#include "cloud/model/appcontext/appcontext.h"
#include "common/boostlib/json_parse.h"
#include "common/commonutil/requestid.h"
#include "common/json/record.h"
#include "common/pg/errors.h"

namespace zc::configsync::service {

// ---- queries ----

Result<Service::Objects> Service::GetObjects(Ctx& ctx, int64_t domain_id, const std::vector<std::string>& kinds) {
  // Each branch fills its own list, so a kind that is not asked for leaves its list empty, just as
  // a domain with no such objects does. A kind that matches none of the three names is skipped
  // without an error, and the first store error drops what was read before it.
  Objects out;
  for (const auto& k : kinds) {
    if (k == "cameras") {
      auto v = d_.store->ListCameras(ctx, domain_id);
      if (!v) return Fail(v.error());
      out.Cameras = std::move(*v);
    } else if (k == "archives") {
      auto v = d_.store->ListArchives(ctx, domain_id);
      if (!v) return Fail(v.error());
      out.Archives = std::move(*v);
    } else if (k == "detectors") {
      auto v = d_.store->ListDetectors(ctx, domain_id);
      if (!v) return Fail(v.error());
      out.Detectors = std::move(*v);
    }
  }
  return out;
}

Result<ObjectsAmounts> Service::GetObjectsAmount(Ctx& ctx, const std::vector<int64_t>& domain_ids,
                                                 std::vector<std::string> kinds) {
  // Sorting first lets std::unique drop the repeats, which it finds only side by side: cameras,
  // archives, cameras becomes archives, cameras, and the store is asked once for each. The list is
  // taken by value, so the caller's own order stays as it was.
  std::sort(kinds.begin(), kinds.end());
  kinds.erase(std::unique(kinds.begin(), kinds.end()), kinds.end());
  ObjectsAmounts out;
  for (const auto& k : kinds) {
    if (k == "archives") {
      auto rows = d_.store->GetArchivesAmount(ctx, domain_ids);
      if (!rows) return Fail(rows.error());
      // The two index operators create the domain's and the node's entries when they are absent.
      // The branches therefore fill the same entry in any order, and a node that has only archives
      // keeps its other amounts at their defaults.
      for (const auto& r : *rows) out[r.DomainID][r.NodeName].Archives = r.Count;
    } else if (k == "cameras") {
      auto rows = d_.store->GetCamerasAmount(ctx, domain_ids);
      if (!rows) return Fail(rows.error());
      for (const auto& r : *rows) out[r.DomainID][r.NodeName].Cameras = r.Count;
    } else if (k == "detectors") {
      auto totals = d_.store->GetDetectorsAmount(ctx, domain_ids);
      if (!totals) return Fail(totals.error());
      // Without totals there is nothing to attach types to, so the second query is spared and no
      // detector amounts are set.
      if (totals->empty()) continue;
      auto types = d_.store->GetDetectorTypesAmount(ctx, domain_ids);
      if (!types) return Fail(types.error());
      if (types->empty()) continue;
      std::map<std::pair<int64_t, std::string>, std::vector<VMSDetectorTypesAmount>> by_node;
      // The type rows are gathered under domain and node together, so nodes of the same name in
      // two domains keep separate lists. Three rows of one node with different types become one
      // list of three entries.
      for (const auto& t : *types) by_node[{t.DomainID, t.NodeName}].push_back({t.DetectorType, t.Amount});
      for (const auto& r : *totals) {
        VMSDetectorsAmount d;
        d.Total = r.Count;
        // A node that has a total but no type rows still gets its total, with an empty list of
        // types. The lookup uses find so that it adds no empty entries to the map.
        if (auto it = by_node.find({r.DomainID, r.NodeName}); it != by_node.end()) d.Types = it->second;
        out[r.DomainID][r.NodeName].Detectors = std::move(d);
      }
    }
  }
  return out;
}

Result<std::vector<CameraResponse>> Service::GetCamerasByParams(Ctx& ctx, const GetCamerasParams& p) {
  return d_.store->GetCamerasByParams(ctx, p);
}

Result<std::string> Service::CameraUIDByDeviceID(Ctx& ctx, int64_t domain_id, const std::string& device_id) {
  auto uids = d_.store->GetCameraUIDsByDeviceID(ctx, domain_id, device_id);
  if (!uids) return Fail(Errorf("failed get camera uid by device id: {}", uids.error()));
  // Exactly one match is an answer. No match is the not-found error, while two or more give a
  // plain error, because the device id then does not tell which camera is meant.
  if (uids->empty()) return Fail(apperror::ErrNotFound());
  if (uids->size() > 1) return Fail(NewError("not unique value found"));
  return uids->front();
}

Result<std::vector<std::string>> Service::GroupNamesByCameraAccessPoint(Ctx& ctx, int64_t domain_id,
                                                                        const std::string& access_point) {
  auto part = GetAccessPointCommonPart(access_point);
  // An access point of no camera's form is the caller's mistake, named.
  if (!part) {
    return Fail(apperror::NewValidationError("error.bad.request", fmt::format("accessPoint: {}", part.error().Message()),
                                             part.error())
                    .Err());
  }
  // The names are found in two steps: the common part of the access point leads to the ids of the
  // camera's groups, and those ids lead to the names within the same domain.
  auto ids = d_.store->GetCameraGroupsByAccessPointPart(ctx, domain_id, *part);
  if (!ids) return Fail(ids.error());
  return d_.store->GetGroupNamesByGroupIds(ctx, domain_id, *ids);
}

Result<std::vector<CFCameraGroups>> Service::GetCamerasGroups(Ctx& ctx, int64_t domain_id) {
  auto cams = d_.store->ListCameras(ctx, domain_id);
  if (!cams) return Fail(cams.error());
  // The group tree is read once for the whole domain and searched in memory for each camera, which
  // spares a store query per camera or per group id.
  auto tree = d_.store->GetGroupsTree(ctx, domain_id);
  if (!tree) return Fail(tree.error());
  std::vector<CFCameraGroups> out;
  out.reserve(cams->size());
  for (const auto& c : *cams) {
    // Each camera gets an entry, even one in no group, whose list then stays empty. A missing
    // display name becomes an empty text.
    CFCameraGroups cg{c.AccessPoint, c.DisplayID, c.DisplayName.value_or(""), {}};
    for (const auto& id : c.GroupsIDs) {
      // A group id that the tree does not hold is left out rather than reported as an error. The
      // node pointer leads into the local tree, so its id and name are copied into the result
      // before the tree goes.
      if (const GroupNode* n = CFGroupTree::FindNode(&*tree, id)) cg.Groups.push_back({n->GroupID, n->Name, 0});
    }
    out.push_back(std::move(cg));
  }
  return out;
}

Result<std::vector<CFCamera>> Service::ExternalGetCamerasList(Ctx& ctx, int64_t user_id, const QueryParamsGetCamerasList& q) {
  auto domains = d_.backend->GetDomainsWithPermissions(ctx.GetContext(), user_id);
  if (!domains) return Fail(Errorf("failed get domain permisstions for user with error: {}", domains.error()));
  std::vector<int64_t> ids;
  for (const auto& d : *domains) {
    // The permissions may be absent from the back end's answer, so the pointer is tested before it
    // is read. A domain without them counts as one whose cameras the user may not view.
    if (d.Permissions && d.Permissions->CanViewCameras) ids.push_back(d.DomainID);
  }
  // A user with no viewable domain gets an empty list here, and the store is not asked with an
  // empty list of domains.
  if (ids.empty()) return std::vector<CFCamera>{};
  return d_.store->ListGeoCamerasByParams(ctx, ids, q);
}

Error Service::DeleteDomainObjects(Ctx& ctx, int64_t domain_id) {
  // The domain is recorded deleted in the transaction that removes its objects, once the writes
  // of syncs and pushes under way are done: none of them writes its objects back after.
  return d_.store->DoInTransactionMode(ctx, [&](Ctx& tx) { return deleteDomainObjects(tx, domain_id); });
}

Error Service::deleteDomainObjects(Ctx& ctx, int64_t domain_id) {
  // The mark comes before the removals: a write that holds the domain is waited for here, so the
  // rows it leaves are there for the deletes below to find. This method opens no transaction
  // itself and relies on DeleteDomainObjects to call it inside one.
  if (Error err = d_.store->MarkDomainDeleted(ctx, domain_id)) return err;
  if (Error err = d_.store->DeleteCamerasByParams(ctx, domain_id, {})) {
    return Errorf("failed delete cameras by domain from store: {}", err);
  }
  if (Error err = d_.store->DeleteArchivesByParams(ctx, domain_id, {})) {
    return Errorf("failed delete archives by domain from store: {}", err);
  }
  if (Error err = d_.store->DeleteDetectorsByParams(ctx, domain_id, {})) {
    return Errorf("failed delete detectors by domain from store: {}", err);
  }
  if (Error err = d_.store->DeleteGroupsByParams(ctx, domain_id)) {
    return Errorf("failed delete groups by domain from store: {}", err);
  }
  if (Error err = d_.store->DeleteSyncsByParams(ctx, domain_id)) {
    return Errorf("failed delete syncs by domain from store: {}", err);
  }
  return Error();
}

// ---- layouts ----

namespace {

// The layout's key: its member "id" as a canonical UUID ("id not found", "bad id format: %w");
// the layout must be a JSON object.
Result<std::string> getIDFromLayoutData(std::string_view layout_json) {
  boost::system::error_code ec;
  boost::json::parse_options opts;
  // The limit on nesting makes the parser refuse a deeply nested text with an error code, which
  // the next test reports like any other malformed JSON.
  opts.max_depth = json::kMaxDepth;
  boost::json::value v = boostjson::Parse(layout_json, ec, opts);
  if (ec || !v.is_object()) return Fail(NewError("the layout is not a JSON object"));
  const auto* id = v.as_object().if_contains("id");
  if (!id) return Fail(NewError("id not found"));
  if (!id->is_string()) return Fail(Errorf("bad id format: {}", NewError("the id is not a text")));
  // The UUID parser has the last word on the id: its error is returned as it is, and on success
  // the canonical form, not the text in the layout, is the key used by the callers.
  return ParseLayoutUUID(std::string_view(id->as_string().data(), id->as_string().size()));
}

}  // namespace

Error Service::checkLayoutText(Ctx& ctx, std::string_view layout_json) {
  // The store measures the text, because the length of what the database writes can differ from
  // layout_json.size().
  auto bytes = d_.store->LayoutTextBytes(ctx, layout_json);
  if (!bytes) return Errorf("failed to size the layout: {}", bytes.error());
  if (static_cast<size_t>(*bytes) > store::Store::kMaxLayoutTextBytes) {
    return apperror::NewValidationError("error.bad.request", "layout too large");
  }
  return Error();
}

Result<std::string> Service::CreateLayout(Ctx& ctx, int64_t user_id, std::string_view layout_json) {
  // The id and the size are checked before the transaction opens, so a malformed or oversized
  // layout is refused without taking the user's lock.
  auto id = getIDFromLayoutData(layout_json);
  if (!id) return Fail(apperror::NewValidationError("error.bad.request", "bad request", id.error()));
  if (Error err = checkLayoutText(ctx, layout_json)) return Fail(err);
  // The count and the insert under the user's lock, in one transaction: creates that arrive
  // together each count the others' layouts, so none passes the limit.
  const auto taken = [] { return apperror::NewValidationError("error.bad.request", "layout already exists"); };
  Error err = d_.store->DoInTransactionMode(ctx, [&](Ctx& tx) -> Error {
    if (Error locked = d_.store->LockUserLayouts(tx, user_id)) return Errorf("failed to lock user layouts: {}", locked);
    // This check looks at the id alone, without the user, so an id that another user's layout
    // holds is refused as well.
    auto exists = d_.store->IsLayoutExist(tx, *id);
    if (!exists) return Errorf("failed to check if layout exists: {}", exists.error());
    if (*exists) return taken();
    auto count = d_.store->CountUserLayouts(tx, user_id);
    if (!count) return Errorf("failed to count user layouts: {}", count.error());
    // The count is taken before the insert, so equality already refuses: one layout below the
    // limit lets this create through and brings the user exactly to the limit.
    if (*count >= store::Store::kMaxLayoutsPerUser) {
      return apperror::NewValidationError("error.bad.request", "too many layouts");
    }
    if (Error e = d_.store->InsertUserLayout(tx, {.ID = *id, .UserID = user_id, .Data = std::string(layout_json)})) {
      // Another user's create of the same id passed the check with this one and committed first:
      // the table's key refuses this one, which is then a duplicate like any later one.
      if (pg::IsUniqueViolation(e) && pg::ConstraintName(e) == "cf_layouts_pkey") return taken();
      return Errorf("failed insert layout data: {}", e);
    }
    return Error();
  });
  if (err) return Fail(err);
  return *id;
}

Result<std::vector<std::string>> Service::ListUserLayouts(Ctx& ctx, int64_t user_id) {
  auto data = d_.store->ListUserLayoutsData(ctx, user_id);
  if (!data) return Fail(Errorf("failed to list layout data from store: {}", data.error()));
  // The list is moved out of the local result, which spares a copy of every layout's text.
  return std::move(*data);
}

Result<int64_t> Service::CountUserLayouts(Ctx& ctx, int64_t user_id) {
  auto count = d_.store->CountUserLayouts(ctx, user_id);
  if (!count) return Fail(Errorf("failed to count user layouts: {}", count.error()));
  return *count;
}

Result<store::Store::LayoutTexts> Service::ListUserLayoutTexts(Ctx& ctx, int64_t user_id) {
  auto texts = d_.store->ListUserLayoutTexts(ctx, user_id);
  if (!texts) return Fail(Errorf("failed to list layout data from store: {}", texts.error()));
  return std::move(*texts);
}

Error Service::UpdateLayouts(Ctx& ctx, int64_t user_id, const std::vector<std::string>& layouts_json) {
  // The whole list is handled in one transaction, and the first error ends the loop and becomes
  // the transaction's outcome, so the layouts after it are not tried.
  return d_.store->DoInTransactionMode(ctx, [&](Ctx& tx) -> Error {
    for (const auto& l : layouts_json) {
      // The raw length is tested before parsing, so no time or memory goes into parsing a text
      // that is refused anyway. The size as the database writes it is tested separately below.
      if (l.size() > store::Store::kMaxLayoutBytes) {
        return apperror::NewValidationError("error.bad.request", "layout too large");
      }
      auto id = getIDFromLayoutData(l);
      if (!id) return apperror::NewValidationError("error.bad.request", "layout id error", id.error());
      // Ownership is asked inside the transaction and before the update. A layout that is not the
      // user's is answered as not found here, whereas DeleteUserLayouts answers forbidden.
      auto mine = d_.store->IsLayoutBelongToUser(tx, *id, user_id);
      if (!mine) return Errorf("failed to check if layout exist for user: {}", mine.error());
      if (!*mine) return apperror::NewNotFoundError("error.not.found", "layout for user not found");
      if (Error err = checkLayoutText(tx, l)) return err;
      if (Error err = d_.store->UpdateUserLayout(tx, {.ID = *id, .UserID = user_id, .Data = l})) {
        return Errorf("failed to update layout data to store: {}", err);
      }
    }
    return Error();
  });
}

Error Service::DeleteUserLayouts(Ctx& ctx, int64_t user_id, const std::vector<std::string>& ids) {
  // Nothing to delete counts as success, and no transaction is opened for it.
  if (ids.empty()) return Error();
  return d_.store->DoInTransactionMode(ctx, [&](Ctx& tx) -> Error {
    for (const auto& id : ids) {
      // All ids are checked before the one delete that follows, so a single foreign id leaves
      // every layout in place. DeleteLayouts is given no user id, which makes this loop the
      // ownership check that it depends on.
      auto mine = d_.store->IsLayoutBelongToUser(tx, id, user_id);
      if (!mine) return Errorf("failed check if layout exists for user id {}: {}", id, mine.error());
      if (!*mine) return apperror::NewForbiddenError("error.forbidden", "layout not belong to user").WithValue("id", id);
    }
    if (Error err = d_.store->DeleteLayouts(tx, ids)) return Errorf("failed delete layouts from store: {}", err);
    return Error();
  });
}

// ---- domain events ----

namespace {

// Builds the context of one event, whose logger carries the request id and the domain on each
// line. A null node means that the event concerns the whole domain, and a missing request id is
// logged as an empty text.
std::shared_ptr<appcontext::AppContext> EventContext(const Context& ctx, const log::Logger& base, int64_t domain_id,
                                                     const std::string* node) {
  const auto* id = ctx.ValueAs<std::string>(commonutil::kXRequestIDKey);
  log::Logger log = base.WithFields({{"xRequestId", id ? *id : std::string()}, {"domainId", domain_id}});
  if (node) log = log.WithField("nodeName", *node);
  return appcontext::NewAppContext(ctx, log);
}

void Finish(const log::Logger& log, const Error& err, const std::string& msg) {
  if (err) {
    log.WithError(err).Error(msg);
  } else {
    log.Debug(msg);
  }
}

}  // namespace

Error Service::HandlerDomainWentOnline(const Context& ctx, int64_t domain_id) {
  auto c = EventContext(ctx, d_.logger, domain_id, nullptr);
  c->Log().Debug("start handle domain went online");
  // The call only schedules the sync and returns, so the finish line in the log tells that the run
  // was accepted, not that the groups are mirrored.
  Error err = SyncGroupsForDomainAsync(*c, domain_id);
  Finish(c->Log(), err, "finish handle domain went online");
  return Error();
}

Error Service::HandleDomainNodeWentOnline(const Context& ctx, int64_t domain_id, const std::string& node) {
  auto c = EventContext(ctx, d_.logger, domain_id, &node);
  c->Log().Debug("start handle domain node went online");
  // The delay is drawn anew for each event, which spreads the syncs of nodes that come online
  // together. The node's name serves the log only: the sync covers the whole domain.
  Error err = SyncConfigForDomainAsync(*c, domain_id, node_delay_());
  Finish(c->Log(), err, "finish handle domain node went online");
  return err;
}

Error Service::HandleDeleteDomain(const Context& ctx, int64_t domain_id) {
  auto c = EventContext(ctx, d_.logger, domain_id, nullptr);
  c->Log().Debug("start handle domain deleted event");
  Error err = DeleteDomainObjects(*c, domain_id);
  Finish(c->Log(), err, "finish handle domain deleted event");
  // The queue delivers a failed deletion again.
  return err;
}

Error Service::SubscribeDomainWentOnline() {
  // The handler holds the service weakly because the service itself holds the queue: a strong
  // pointer kept there would tie the two in a cycle. This needs a service owned by a shared_ptr,
  // as NewService makes it. Once the service is gone, the handler does nothing and returns no
  // error.
  std::weak_ptr<Service> self = weak_from_this();
  return d_.queue->OnDomainWentOnline([self](const Context& ctx, int64_t id) {
    auto s = self.lock();
    return s ? s->HandlerDomainWentOnline(ctx, id) : Error();
  });
}

Error Service::SubscribeDomainNodeWentOnline() {
  std::weak_ptr<Service> self = weak_from_this();
  return d_.queue->OnDomainNodeWentOnline([self](const Context& ctx, int64_t id, const std::string& node) {
    // The locked pointer keeps the service alive until the handler returns, even if its last other
    // owner lets go meanwhile.
    auto s = self.lock();
    return s ? s->HandleDomainNodeWentOnline(ctx, id, node) : Error();
  });
}

Error Service::SubscribeDomainDeleted() {
  std::weak_ptr<Service> self = weak_from_this();
  return d_.queue->OnDomainDeleted([self](const Context& ctx, int64_t id) {
    auto s = self.lock();
    return s ? s->HandleDeleteDomain(ctx, id) : Error();
  });
}

}  // namespace zc::configsync::service
