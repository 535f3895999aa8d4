/*
 * Sends and receives the back end's queue messages over one shared connection. Publishing takes
 * one of two routes. Some records go straight to the queue under the request's context, while
 * others go through model::Announce, which gets the DBContext itself and so can tie the message to
 * the work on it. Subscribing turns each payload into a typed record before the caller's handler
 * sees it, except for ended user sessions, which are handed over as raw JSON. OpenQueue supplies
 * the connection and may succeed with a null pointer, so its result has to be tested before a
 * Service is built on it.
 */
#include "cloud/service/queue/queue.h"

#include <fmt/format.h>

#include "cloud/model/appcontext/announce.h"
#include "cloud/model/audit.h"
#include "cloud/model/domain.h"
#include "cloud/model/email.h"
#include "cloud/util/metrics/backend_metrics.h"
#include "cloud/util/queue_params.h"
#include "common/json/codec.h"
#include "common/queue/model.h"
#include "common/queue/queue.h"
#include "common/tracing/trace.h"

namespace zc::service::queue {

namespace zq = zc::queue;

namespace {

// Sends at once under the plain request context. The DBContext goes no further than GetContext(),
// so nothing here waits for a transaction.
template <class T>
Error Publish(zq::Queue& q, model::DBContext& ctx, std::string_view subject, const T& record) {
  return q.PublishEventJSON(ctx.GetContext(), subject, json::Marshal(record));
}

// An announcement of the work on ctx (see cloud/model/appcontext/announce.h): kept until the
// server takes it when the work is done already.
template <class T>
Error AnnounceRecord(zq::Queue& q, model::DBContext& ctx, std::string_view subject, const T& record) {
  return model::Announce(q, ctx, subject, json::Marshal(record));
}

// The record's own reader where it has one (its JSON form lives beside it), else the codec.
template <class T>
Error Decode(std::string_view body, T& record) {
  // The requires test is settled for each T when the template is instantiated, and FromJSON is
  // then looked up in T's own namespace. A reader whose declaration is not visible there is no
  // compile error: the generic codec is silently used instead.
  if constexpr (requires { FromJSON(body, record); }) {
    return FromJSON(body, record);
  } else {
    return json::UnmarshalInto(body, record);
  }
}

// Subscribes in the queue group; each payload is decoded into T (the failure wrapped in
// `decode_error`, or answered as it is when that is empty) and handed to `take`.
template <class T, class Take>
Error Listen(zq::Queue& q, std::string_view subject, int64_t workers, std::string_view decode_error, Take take) {
  zq::model::ListenEventParams p;
  // Zero and negative counts become one worker, so a subscription always has a handler thread: 0
  // gives 1, -3 gives 1, 4 stays 4.
  p.HandleInNumberThreads = workers > 0 ? workers : 1;
  return q.ListenEventInQueueGroup(
      Context::Background(), subject, &p,
      [decode_error = std::string(decode_error), take = std::move(take)](const Context& ctx,
                                                                          std::string_view body) -> Error {
        // A fresh record for each message, so concurrent workers share no state and nothing
        // carries over from the previous payload.
        T record{};
        if (Error err = Decode(body, record)) {
          if (decode_error.empty()) return zq::Undeliverable(err);
          // With the text "cannot parse org event with error" and the cause "bad id", the error
          // reads "cannot parse org event with error: bad id".
          return zq::Undeliverable(Errorf("{}: {}", decode_error, err));
        }
        // The handler's error is returned as it is. Only decoding failures pass through
        // zq::Undeliverable, which keeps the two kinds apart for the queue library.
        return take(ctx, record, body);
      });
}

// Adapts a two-argument Handler to Listen's three-argument `take` by dropping the raw body. T is
// deduced from the handler, so the handler's type alone decides how a subject's payload is
// decoded.
template <class T>
Error ListenRecord(zq::Queue& q, std::string_view subject, int64_t workers, std::string_view decode_error,
                   Handler<T> h) {
  return Listen<T>(q, subject, workers, decode_error,
                   [h = std::move(h)](const Context& ctx, const T& record, std::string_view) { return h(ctx, record); });
}

}  // namespace

Result<std::shared_ptr<zq::Queue>> OpenQueue(const cloud::config::Config& cfg, const log::Logger& log) {
  const auto& q = cfg.Queue();
  // Having no queue configured is a success with a null pointer, not an error. Either setting
  // alone is enough to go on and connect.
  if (q.JetStreamURLs.empty() && q.QueueURL.empty()) return std::shared_ptr<zq::Queue>();
  auto p = zq::ParamsFromSections(cfg.App(), q, log, "backend");
  auto opened = zq::NewQueueV2(std::move(p));  // "failed init queue: <cause>"
  if (!opened) return Fail(opened.error());
  return std::shared_ptr<zq::Queue>(std::move(*opened));
}

Service::Service(std::shared_ptr<zq::Queue> q, std::shared_ptr<metrics::BackendRegistry> metrics) : q_(std::move(q)) {
  // The pointer is followed here when metrics are given, so q must not be null. This reads q_, not
  // q, because the parameter was already moved from in the initializer list.
  if (metrics) q_->SetMetrics(std::move(metrics));
}

Error Service::PublishNotificationMsg(model::DBContext& ctx, const model::Notification& n) {
  return Publish(*q_, ctx, kPushSubject, n);
}
Error Service::PublishEmailNotification(model::DBContext& ctx, const model::Email& e) {
  return AnnounceRecord(*q_, ctx, kEmailSubject, e);
}
Error Service::PublishSMSNotification(model::DBContext& ctx, const model::SMS& s) {
  return Publish(*q_, ctx, kSMSSubject, s);
}
Error Service::PublishCreateUserEvent(model::DBContext& ctx, const zq::model::UserCreateEvent& e) {
  return model::Announce(*q_, ctx, kUserCreateSubject, zq::model::ToJSON(e));
}
Error Service::PublishDeleteUserEvent(model::DBContext& ctx, const zq::model::UserDeleteEvent& e) {
  return model::Announce(*q_, ctx, kUserDeleteSubject, zq::model::ToJSON(e));
}
Error Service::PublishRerozAuditMessage(model::DBContext& ctx, const model::AuditMessage& m) {
  return model::Announce(*q_, ctx, kAuditSubject, model::ToJSON(m));
}
Error Service::PublishDomainNeedSecuritySynchronization(model::DBContext& ctx, const model::Domain& d) {
  // Wrapped in the same type that OnDomainSecuritySyncNeeded decodes from this subject, so a
  // change to DomainNeedSecuritySync affects both ends.
  return AnnounceRecord(*q_, ctx, kNeedSecuritySyncSubject, model::DomainNeedSecuritySync{d});
}
Error Service::PublishDomainNeedFaceSynchronization(model::DBContext& ctx, const std::vector<int64_t>& ids) {
  // The ids travel inside a DomainsEvent, not as a bare array. OnDomainFaceSyncNeeded reads that
  // type and unwraps it again.
  return AnnounceRecord(*q_, ctx, kNeedFaceSyncSubject, model::DomainsEvent{ids});
}
Error Service::PublishDomainNeedLPRSynchronization(model::DBContext& ctx, const std::vector<int64_t>& ids) {
  return AnnounceRecord(*q_, ctx, kNeedLPRSyncSubject, model::DomainsEvent{ids});
}

// The message is taken by value because the trace parent is written into it, which leaves the
// caller's copy untouched.
Error Service::PublishContainerModify(model::DBContext& ctx, model::ContainerModifyMessage m) {
  auto [span_ctx, span] = tracing::Start(ctx.GetContext(), fmt::format("{}:publishModifyContainersCommand", "backend"),
                                         tracing::SpanKind::Internal);
  span->SetAttribute("command", m.Command);
  // Has to come before ToJSON below, since the body is built from m at that point and a later
  // change would not be sent.
  m.Meta.TraceParent = tracing::GetTraceParentFromSpanCtx(span->Context());
  Error err = q_->PublishEventJSON(ctx.GetContext(), kContainerModifySubject, model::ToJSON(m));
  // Ended after the publish has returned, on success and failure alike, so the span covers the
  // time of the call.
  span->End();
  return err;
}

// The one method here that tests for a missing connection. It then answers 0, the same value the
// interface uses for a limit that is not known.
int64_t Service::MaxMessageBytes() const { return q_ ? q_->MaxPayload() : 0; }

Error Service::PublishSiteGroupModify(model::DBContext& ctx, const model::DomainSiteModifyMessage& m) {
  return q_->PublishEventJSON(ctx.GetContext(), kSiteModifySubject, model::ToJSON(m));
}
Error Service::PublishDeleteDomainEvent(model::DBContext& ctx, const model::DeleteDomainEvent& e) {
  return AnnounceRecord(*q_, ctx, kDeleteDomainSubject, e);
}
Error Service::PublishDomainPolicyChangedEvent(model::DBContext& ctx, const zq::model::PolicyChangeEvent& e) {
  return model::Announce(*q_, ctx, kPolicyChangeSubject, zq::model::ToJSON(e));
}

Error Service::OnDomainWentOnline(int64_t workers, Handler<model::DomainWentOnline> h) {
  return ListenRecord(*q_, kDomainWentOnlineSubject, workers, "cannot parse domain went online event with error",
                      std::move(h));
}
Error Service::OnDomainNodeWentOnline(int64_t workers, Handler<model::DomainNodeWentOnline> h) {
  return ListenRecord(*q_, kDomainNodeWentOnlineSubject, workers,
                      "cannot parse domain node went online event with error", std::move(h));
}
Error Service::OnDomainNodeWentOffline(int64_t workers, Handler<model::DomainNodeWentOffline> h) {
  return ListenRecord(*q_, kDomainNodeWentOfflineSubject, workers,
                      "cannot parse domain went offline event with error", std::move(h));
}
Error Service::OnDomainSecuritySyncNeeded(int64_t workers, Handler<model::DomainNeedSecuritySync> h) {
  return ListenRecord(*q_, kNeedSecuritySyncSubject, workers,
                      "cannot parse domain need security sync event with error", std::move(h));
}
Error Service::OnDomainFaceSyncNeeded(int64_t workers, Handler<std::vector<int64_t>> h) {
  // Calls Listen directly because the handler takes only the id list, while the payload decodes to
  // a DomainsEvent around it.
  return Listen<model::DomainsEvent>(
      *q_, kNeedFaceSyncSubject, workers, "cannot parse DomainFaceSyncNeeded event with error",
      [h = std::move(h)](const Context& ctx, const model::DomainsEvent& e, std::string_view) { return h(ctx, e.DomainIDs); });
}
Error Service::OnDomainLPRSyncNeeded(int64_t workers, Handler<std::vector<int64_t>> h) {
  return Listen<model::DomainsEvent>(
      *q_, kNeedLPRSyncSubject, workers, "cannot parse org event with error",
      [h = std::move(h)](const Context& ctx, const model::DomainsEvent& e, std::string_view) { return h(ctx, e.DomainIDs); });
}
Error Service::OnVSSAManagerContainerStatus(int64_t workers, Handler<model::ContainerModifyStatusEvent> h) {
  return ListenRecord(*q_, kContainerStatusSubject, workers,
                      "cannot parse vsaasmanager site status event with error", std::move(h));
}
Error Service::OnVMSObjectsConfigChanged(int64_t workers, Handler<model::CamerasConfigChangedEvent> h) {
  return ListenRecord(*q_, kCamerasConfigChangedSubject, workers, "cannot parse vms objects count event with error",
                      std::move(h));
}

// Does not use Listen because the decoded type differs from the one handed on and a check is
// needed in between. The worker count follows the same rule as there.
Error Service::OnZarnexDataEvents(int64_t workers, Handler<model::EventsVMS> h) {
  zq::model::ListenEventParams p;
  p.HandleInNumberThreads = workers > 0 ? workers : 1;
  return q_->ListenEventInQueueGroup(
      Context::Background(), kVmsAlertsSubject, &p, [h = std::move(h)](const Context& ctx, std::string_view body) -> Error {
        zq::model::VmsAlerts alerts;
        if (Error err = zq::model::FromJSON(body, alerts)) {
          return zq::Undeliverable(Errorf("cannot parse zarnex data events event with error: {}", err));
        }
        // Zero is what an unset domain id looks like after decoding, so such a message is refused
        // before the handler could act on domain 0.
        if (alerts.DomainID == 0) return zq::Undeliverable(Errorf("domain ID is not set or zero in queue data: {}", body));
        // The events are moved out of the decoded message, so `alerts` must not be read after this
        // point.
        return h(ctx, model::EventsVMS{.DomainID = alerts.DomainID, .Events = std::move(alerts.Events)});
      });
}

Error Service::OnAddMobileDeviceToIgnoreListEvent(int64_t workers, Handler<model::AddMobileDeviceToIgnoreListEvent> h) {
  return ListenRecord(*q_, kAddToIgnoreListSubject, workers, "", std::move(h));
}
Error Service::OnAddMobileDeviceUnregisteredEvent(int64_t workers, Handler<model::DeviceUnregisteredEvent> h) {
  return ListenRecord(*q_, kDeviceUnregisteredSubject, workers, "", std::move(h));
}
// Uses ListenEvent instead of the queue-group call, so processes do not share out the messages
// between them. There is no worker count and no decoding, and the handler is passed on directly.
Error Service::OnUserSessionsEnded(Handler<std::string_view> h) {
  zq::model::ListenEventParams p;
  return q_->ListenEvent(Context::Background(), kUserSessionsEndedSubject, &p, std::move(h));
}

}  // namespace zc::service::queue
