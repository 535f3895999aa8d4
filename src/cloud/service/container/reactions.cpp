// The older layer's reactions to queue subjects: one handler per subject, each turning the
// delivery into a request context, calling one service, logging once with the duration and
// handing the service's error back (the queue logs it and offers the message again, up to five
// deliveries in all, or for as long as a neighbour it needs is away).
#include <algorithm>
#include <chrono>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "cloud/model/connection.h"
#include "cloud/model/domain.h"
#include "cloud/service/container/container.h"
#include "cloud/service/queue/queue.h"
#include "cloud/services/auth/assembly.h"
#include "cloud/util/metrics/backend_metrics.h"
#include "cloud/zarnexrp/zrpagent/handlers/httpclient/agent_client.h"
#include "common/logstd.h"
#include "common/queue/backend.h"
#include "common/tracing/trace.h"
#include "common/unavailable.h"

namespace zc::service {

namespace {

using Clock = std::chrono::steady_clock;

// Steps 1 to 6 of every handler: context, fields, start time, call, one log line with the
// duration, the error handed back.
template <class Call>
Error React(const ServicesContext& sc, const Context& delivery, std::vector<log::Field> fields,
            std::string_view finish, Call call, std::string_view start_line = {}) {
  auto ctx = sc.CreateContext(delivery);
  if (!fields.empty()) ctx->SetLog(ctx->Log().WithFields(std::move(fields)));
  if (!start_line.empty()) ctx->Log().Debug(start_line);
  const auto start = Clock::now();
  Error err = call(*ctx);
  log::LogWithError(ctx->Log().WithField("duration", static_cast<int64_t>((Clock::now() - start).count())), err,
                    finish);
  return err;
}

std::string IDs(const std::vector<int64_t>& ids) { return fmt::format("[{}]", fmt::join(ids, " ")); }

// A sync whose every domain failed because its site is not connected (each part of a joined
// failure) is settled at once: a site is synchronised when it connects.
Error SettledWhenOffline(Error err) {
  if (!err) return err;
  const auto offline = [](const Error& e) { return Is(e, model::ErrDomainNotConnected()); };
  const auto parts = err.Causes();
  const bool all = parts.empty() ? offline(err) : std::ranges::all_of(parts, offline);
  return all ? zc::queue::Undeliverable(std::move(err)) : err;
}

// A security push that its connected site could not take now (ErrSiteUnavailable: its
// VMS restarting behind the agent, a stream the tunnel lost) is offered again for as long as
// that lasts, not dropped after the fifth delivery: the site stays connected, so no coming
// online carries the change later, and nothing else would send it.
Error KeptWhileTheSiteIsAway(Error err) {
  if (!err || !Is(err, zrpagent::httpclient::ErrSiteUnavailable())) return err;
  if (Is(err, zc::queue::ErrUndeliverable())) return err;
  return WrapWithText(err.Message(), {err, ErrUnavailable()});
}

// A failed registration of the first seven is logged on "backendLogs" under its label; of the
// others on the standard log.
Error Registered(const ServicesContext& sc, Error err, std::string_view label) {
  if (!err) return err;
  if (!label.empty()) {
    sc.LogMap().BackendLogs().WithError(err).Error(fmt::format("[{}]\n", label));
  } else {
    log::StdLog(err.Message());
  }
  return err;
}

}  // namespace

Error subscribeToEvents(ServicesContext& sc) {
  const log::Logger& blog = sc.LogMap().BackendLogs();
  blog.Debug("subscribeToEvents called");
  auto q = sc.QueueService();
  if (!q) return NewError("queue service is not set");
  const int64_t n = sc.Config().App().SecuritySyncSubsCount;
  ServicesContext* c = &sc;

  // A session that any process ended is forgotten by every one, this one included.
  if (auto err = Registered(sc,
                            q->OnUserSessionsEnded([c](const Context&, const std::string_view& body) -> Error {
                              auto ended = services::auth::ReadEndedSessions(body);
                              if (!ended) return zc::queue::Undeliverable(ended.error());
                              if (auto auth = c->AuthService()) auth->ForgetEndedSessions(*ended);
                              return Error();
                            }),
                            "")) {
    return err;
  }

  if (auto site = sc.SiteService()) {
    if (auto err = Registered(
            sc,
            q->OnVSSAManagerContainerStatus(
                3,
                [c, site](const Context& delivery, const model::ContainerModifyStatusEvent& e) {
                  Context on = delivery;
                  if (!e.Meta.TraceParent.empty()) {
                    if (auto sc_ = tracing::ParseTraceParent(e.Meta.TraceParent)) {
                      on = tracing::ContextWithRemoteSpanContext(delivery, *sc_);
                    }
                  }
                  return React(*c, on, {}, "OnVSSAManagerContainerStatus handler finished",
                               [&](model::DBContext& ctx) { return site->HandleContainerOnVMSModifyStatus(ctx, e); });
                }),
            "OnVSSAManagerContainerStatus handler")) {
      return err;
    }
    if (auto err = Registered(
            sc,
            q->OnVMSObjectsConfigChanged(1,
                                         [c, site](const Context& delivery, const model::CamerasConfigChangedEvent& e) {
                                           return React(*c, delivery, {}, "OnVMSObjectsConfigChanged handler finished",
                                                        [&](model::DBContext& ctx) {
                                                          return site->HandleDomainsVMSObjectsChange(ctx, e.DomainID);
                                                        });
                                         }),
            "OnVMSObjectsConfigChanged handler")) {
      return err;
    }
  }

  if (auto domain = sc.DomainService()) {
    if (auto err = Registered(
            sc,
            q->OnDomainWentOnline(n,
                                  [c, domain](const Context& delivery, const model::DomainWentOnline& e) {
                                    // A site whose agent connected before its VMS answers is
                                    // synchronised once the VMS takes it: nothing else would
                                    // carry what changed while it was offline.
                                    return KeptWhileTheSiteIsAway(React(
                                        *c, delivery, {{"domainId", std::to_string(e.DomainID)}},
                                        "OnDomainWentOnline handler finished",
                                        [&](model::DBContext& ctx) { return domain->HandleDomainWentOnline(ctx, e); },
                                        "Start Handling OnDomainWentOnline event"));
                                  }),
            "OnDomainWentOnline handler")) {
      return err;
    }
    if (auto err = Registered(
            sc,
            q->OnDomainNodeWentOffline(
                n,
                [c, domain](const Context& delivery, const model::DomainNodeWentOffline& e) {
                  return React(*c, delivery, {{"domainId", std::to_string(e.DomainID)}},
                               "OnDomainNodeWentOffline handler finished",
                               [&](model::DBContext& ctx) { return domain->HandleDomainNodeWentOffline(ctx, e); },
                               "Start Handling OnDomainNodeWentOffline event");
                }),
            "OnDomainNodeWentOffline handler")) {
      return err;
    }
  }

  if (auto sync = sc.SynchronizationService()) {
    if (auto err = Registered(
            sc,
            q->OnDomainSecuritySyncNeeded(
                n,
                [c, sync](const Context& delivery, const model::DomainNeedSecuritySync& e) -> Error {
                  if (e.Domain.ID == 0) return zc::queue::Undeliverable(NewError("received event with nil domain"));
                  const auto start = Clock::now();
                  Error err = React(*c, delivery, {{"domainId", std::to_string(e.Domain.ID)}},
                                    "OnDomainSecuritySyncNeeded handler finished",
                                    [&](model::DBContext& ctx) { return sync->SynchronizeSecurityWithDomain(ctx, e.Domain); });
                  if (auto m = c->Metrics()) m->MeasureSyncSecurityDuration(err, Clock::now() - start);
                  return KeptWhileTheSiteIsAway(SettledWhenOffline(std::move(err)));
                }),
            "OnDomainSecuritySyncNeeded handler")) {
      return err;
    }
    if (auto err = Registered(
            sc,
            q->OnDomainFaceSyncNeeded(
                n,
                [c, sync](const Context& delivery, const std::vector<int64_t>& ids) {
                  const auto start = Clock::now();
                  Error err = React(*c, delivery, {{"domainIDs", IDs(ids)}}, "OnUserFaceSyncNeeded handler finished",
                                    [&](model::DBContext& ctx) { return sync->SynchronizeFacesWithDomain(ctx, ids); });
                  if (auto m = c->Metrics()) m->MeasureSyncFaceDuration(err, Clock::now() - start);
                  return SettledWhenOffline(std::move(err));
                }),
            "OnUserFaceSyncNeeded handler")) {
      return err;
    }
    if (auto err = Registered(
            sc,
            q->OnDomainLPRSyncNeeded(n,
                                     [c, sync](const Context& delivery, const std::vector<int64_t>& ids) {
                                       return SettledWhenOffline(React(*c, delivery, {{"domainIDs", IDs(ids)}},
                                                                       "OnDomainLPRsSyncNeeded handler finished",
                                                                       [&](model::DBContext& ctx) {
                                                                         return sync->SynchronizeLPRWithDomain(ctx, ids);
                                                                       }));
                                     }),
            "OnDomainLPRSyncNeeded handler")) {
      return err;
    }
  }

  if (auto notes = sc.NotificationService()) {
    if (auto err = Registered(
            sc,
            q->OnAddMobileDeviceUnregisteredEvent(
                1,
                [c, notes](const Context& delivery, const model::DeviceUnregisteredEvent& e) {
                  return React(*c, delivery, {{"userDeviceToken", e.UserDeviceToken}},
                               "OnAddMobileDeviceUnregisteredEvent handler finished", [&](model::DBContext& ctx) {
                                 ctx.Log().Debug("start handle device unregistered event");
                                 return notes->DeleteUserDeviceByToken(ctx, e.UserDeviceToken);
                               });
                }),
            "")) {
      return err;
    }
    if (sc.Config().Notifications().EnableDevicesIgnoreList) {
      if (auto err = Registered(
              sc,
              q->OnAddMobileDeviceToIgnoreListEvent(
                  n,
                  [c, notes](const Context& delivery, const model::AddMobileDeviceToIgnoreListEvent& e) {
                    return React(*c, delivery, {{"key to ignore", e.UniqueKeyToIgnore}},
                                 "OnAddMobileDeviceToIgnoreListEvent handler finished",
                                 [&](model::DBContext& ctx) { return notes->HandleAddMobileDevicesToIgnoreList(ctx, e); });
                  }),
              "")) {
        return err;
      }
    }
  }
  if (auto vms = sc.VMSEventService(); vms && sc.Config().Notifications().SendVMSEvents) {
    if (auto err = Registered(
            sc,
            q->OnZarnexDataEvents(n,
                                  [c, vms](const Context& delivery, const model::EventsVMS& e) {
                                    return React(*c, delivery, {{"domainId", e.DomainID}},
                                                 "OnZarnexDataEvents handler finished",
                                                 [&](model::DBContext& ctx) { return vms->HandleVMSEvent(ctx, e); });
                                  }),
            "")) {
      return err;
    }
  }
  return Error();
}

}  // namespace zc::service
