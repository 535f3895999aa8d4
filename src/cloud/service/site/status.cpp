// The hosting manager's replies: each moves its container on by the event it names, records the
// manager's error and the VMS ids it gave devices and channels, and a failed update puts the
// container's saved form back. Also the temporary storage of that form and the write-backs after
// a command that could not be published.
#include <fmt/format.h>

#include "cloud/service/site/internal.h"
#include "cloud/service/site/service.h"
#include "cloud/store/postgres/store.h"
#include "common/json/codec.h"
#include "common/tracing/trace.h"
#include "common/uuid.h"

namespace zc::service::site {

using namespace internal;

namespace {

// Turns an empty text into "no value". A reply without an error thus clears the error an earlier
// reply left on the record, and an empty VMS id clears the stored one.
std::optional<std::string> NullIfEmpty(const std::string& s) {
  return s.empty() ? std::nullopt : std::optional<std::string>(s);
}

// The reply's outcome on the record: status, error, deletion time and VMS ids.
void FillContainerParams(model::Container& c, model::ContainerStatus status, const model::ContainerModifyStatusEvent& e,
                         Time now) {
  // This test needs the status the container had before the reply, so it must stay ahead of the
  // assignment below. A container in Encrypting that gets "failed" has its ArchiveEncrypted set
  // back to false; a "failed" in another status leaves the flag alone.
  if (c.Status == model::ContainerStatus::Encrypting && e.EventType == "failed") c.ArchiveEncrypted = false;
  c.Status = status;
  c.ErrorKey = NullIfEmpty(e.ErrorKey);
  c.ErrorDescription = NullIfEmpty(e.ErrorDescription);
  if (status == model::ContainerStatus::Deleted) c.HistoryTime = now;
  // A reply without a device map leaves the stored VMS ids as they are.
  if (!e.VideoDevices) return;
  for (auto& d : c.VideoDevices) {
    if (!d) continue;
    auto it = e.VideoDevices->find(d->ID);
    if (it == e.VideoDevices->end()) continue;
    // Being listed is what counts. If the reply lists device 7 with an empty id, its VmsUID is
    // cleared; device 8, which is not listed, keeps the id it had. Channels follow the same rule
    // below, matched by their own id within the device.
    d->VmsUID = NullIfEmpty(it->second.VmsUID);
    if (!it->second.Channels) continue;
    for (auto& ch : d->Channels) {
      if (!ch) continue;
      auto cit = it->second.Channels->find(ch->ID);
      if (cit != it->second.Channels->end()) ch->VmsUID = NullIfEmpty(cit->second.VmsUID);
    }
  }
}

}  // namespace

// Reads the container, works out its next status and writes the result inside one DoInTx call. The
// body's error is logged, set on the span and returned to the caller.
Error Service::HandleContainerOnVMSModifyStatus(model::DBContext& ctx, const model::ContainerModifyStatusEvent& e) {
  auto [span_ctx, span] = tracing::Start(ctx.GetContext(), "HandleContainerOnVMSModifyStatus", tracing::SpanKind::Internal);
  span->SetAttribute("event.type", e.EventType);
  span->SetAttribute("error.key", e.ErrorKey);
  span->SetAttribute("error.description", e.ErrorDescription);
  ctx.SetContext(span_ctx);
  ctx.SetLog(ctx.Log()
                 .WithField("containerId", e.ContainerID)
                 .WithField("traceId", tracing::HexID(span->Context().trace_id)));
  Error err = db().DoInTx(ctx, [&](model::DBContext& tx) -> Error {
    auto c = db().GetContainerWithPlatformByID(tx, e.ContainerID);
    if (!c) {
      // A container that is not found counts as handled: the body returns no error, so the span
      // ends with Ok and the caller sees success.
      if (Is(c.error(), store::ErrEntryNotFound())) {
        tx.Log().Warn("skip handle container status, container not found");
        return {};
      }
      return c.error();
    }
    const std::string from(model::ToString(c->Status));
    // The next status comes from the stored status and the event's name together, so the same
    // event can be accepted in one status and refused in another. A refused pair and a status name
    // that does not parse both end in the branch below.
    auto to = transition(from, e.EventType);
    Result<model::ContainerStatus> status = to ? model::ParseContainerStatus(*to) : Fail(to.error());
    if (!status) {
      tx.Log()
          .WithField("operation", e.EventType)
          .WithField("currentStatus", from)
          .Error("failed update container: the operation is not available for the current container status");
      // Read for the log alone: the container is not changed here, and a form that cannot be read
      // is logged as "null" without replacing the transition's error.
      auto old = getContainerFromTempStore(tx, e.ContainerTempID);
      tx.Log()
          .WithField("containerTempID", e.ContainerTempID)
          .WithField("oldContainer", old ? json::Marshal(*old) : std::string("null"))
          .Error("container from temp storage");
      return status.error();
    }
    // The record read above already carries the device list of the update that failed, so setting
    // a status on it would not be enough. This branch returns on success and on failure, so the
    // plain write further down does not run for it.
    if (c->Status == model::ContainerStatus::Updating && e.EventType == "failed") {
      // A failed update: the form saved before it comes back, with the reply's outcome.
      Error rolled = [&]() -> Error {
        if (e.ContainerTempID.empty()) {
          return NewError("failed rollback container after update operation failed because container temp id empty");
        }
        auto saved = getContainerFromTempStore(tx, e.ContainerTempID);
        if (!saved) {
          if (Is(saved.error(), store::ErrEntryNotFound())) {
            return NewError(
                "failed rollback container after update operation failed because container not found by container temp id");
          }
          return saved.error();
        }
        // The saved form overwrites a whole container, so it must belong to the one the event
        // names: a form saved for container 5 is refused for an event about container 9.
        if (saved->ID != e.ContainerID) {
          return Errorf("temp container id [{}] does not match to event container id [{}]", saved->ID, e.ContainerID);
        }
        // The restored form takes the status the transition gave and the reply's error, not the
        // status it was saved with.
        FillContainerParams(*saved, *status, e, db().HostNow());
        return ErrOf(db().RollbackContainer(tx, *saved, e.ContainerTempID));
      }();
      if (rolled) tx.Log().WithError(rolled).Error("failed rollback container");
      return rolled;
    }
    FillContainerParams(*c, *status, e, db().HostNow());
    return db().UpdateContainerByModel(tx, *c);
  });
  if (err) {
    ctx.Log().WithError(err).Error("failed handle container status event");
    span->SetStatus(tracing::StatusCode::Error, err.Message());
  } else {
    span->SetStatus(tracing::StatusCode::Ok);
  }
  // Each return of the transaction's body leads here, so the span ends once whatever the outcome.
  span->End();
  return err;
}

// ---- temporary storage of a container's form ----

Result<std::string> Service::saveContainerToTempStorage(model::DBContext& ctx, const model::Container& c) {
  // Live containers only are saved, so the JSON form (which leaves the deletion time out) gives
  // the whole record back.
  auto key = NewUUIDv4();
  // A fresh UUID per save keeps several saved forms of the same container apart. The callers put
  // the key in the "update" command and pass it on when they roll back.
  if (!key) return Fail(key.error());
  const std::string text = json::Marshal(c);
  auto err = ErrOf(db().InsertTempData(ctx, *key, std::vector<uint8_t>(text.begin(), text.end())));
  if (err) return Fail(err);
  return *key;
}

// The store's error is passed on as it is, because the reply handler tells a form that was not
// found from other failures. Bytes that do not parse give the parser's error instead.
Result<model::Container> Service::getContainerFromTempStore(model::DBContext& ctx, const std::string& key) {
  auto row = db().GetDataFromTempStorage(ctx, key);
  if (!row) return Fail(row.error());
  model::Container c;
  if (auto err = json::UnmarshalInto(std::string_view(reinterpret_cast<const char*>(row->Value.data()), row->Value.size()), c)) {
    return Fail(err);
  }
  return c;
}

// The key names the saved form that belongs to this rollback. recreateContainer saves none and
// passes an empty key.
Result<model::Container> Service::rollbackContainerWithPlatform(model::DBContext& ctx, const model::Container& c,
                                                                const std::string& key) {
  return db().RollbackContainer(ctx, c, key);
}

// For use where an earlier error is already being dealt with: a failed write is logged with the
// container's id and not returned, so the caller cannot tell that it failed.
void Service::rollbackContainerByModel(model::DBContext& ctx, const model::Container& c) {
  if (auto err = db().UpdateContainerByModel(ctx, c)) {
    ctx.Log().WithError(err).WithField("containerId", c.ID).Error("failed rollback container");
  }
}

void Service::rollbackContainersWithPlatformByModel(model::DBContext& ctx, const model::Container& c) {
  if (auto err = db().UpdateContainerWithPlatform(ctx, c)) {
    ctx.Log().WithError(err).WithField("containerId", c.ID).Error("failed rollback container");
  }
}

}  // namespace zc::service::site
