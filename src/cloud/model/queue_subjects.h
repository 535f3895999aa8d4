// The queue subjects of local-zarnexcloud: what the back end and the job runner publish and
// consume. They are a contract with the other programs. They sit with the records, below every
// layer that publishes or subscribes (services of both layers, the job runner, the tunnel server),
// and keep the queue service's namespace, by which all of them name the subjects.
#pragma once

#include <string_view>

namespace zc::service::queue {

inline constexpr std::string_view kPushSubject = "reroz.notification.push";
inline constexpr std::string_view kEmailSubject = "reroz.notification.email";
inline constexpr std::string_view kSMSSubject = "reroz.notification.sms";
inline constexpr std::string_view kUserCreateSubject = "reroz.user.create";
inline constexpr std::string_view kUserDeleteSubject = "reroz.user.delete";
// Sessions that ended (a sign-out, the end of all or of chosen sessions of a user): every back-end
// process hears it on a subscription of its own and forgets what it remembered of them.
inline constexpr std::string_view kUserSessionsEndedSubject = "reroz.user.sessions.ended";
inline constexpr std::string_view kAuditSubject = "zd.reroz.audit";
inline constexpr std::string_view kNeedSecuritySyncSubject = "reroz.domain.need.security.sync";
inline constexpr std::string_view kNeedFaceSyncSubject = "reroz.domain.needfacesync";
inline constexpr std::string_view kNeedLPRSyncSubject = "reroz.domain.needlprsync";
inline constexpr std::string_view kContainerModifySubject = "reroz.container.modify";
inline constexpr std::string_view kSiteModifySubject = "reroz.domain.site.modify";
inline constexpr std::string_view kDeleteDomainSubject = "reroz.delete.domain";
inline constexpr std::string_view kPolicyChangeSubject = "reroz.domain.policy.change";
inline constexpr std::string_view kDomainWentOnlineSubject = "reroz.domain.wentonline";
inline constexpr std::string_view kDomainNodeWentOnlineSubject = "reroz.domain.node.wentonline";
inline constexpr std::string_view kDomainNodeWentOfflineSubject = "reroz.domain.node.went.offline";
inline constexpr std::string_view kContainerStatusSubject = "vsaasmanager.container.status";
inline constexpr std::string_view kCamerasConfigChangedSubject = "reroz.domain.cameras.config.changed";
inline constexpr std::string_view kVmsAlertsSubject = "zd.vms.alerts";
inline constexpr std::string_view kAddToIgnoreListSubject = "jobrunner.event.add.mobile.device.to.ignore.list";
inline constexpr std::string_view kDeviceUnregisteredSubject = "jobrunner.event.device.unregistered";
inline constexpr std::string_view kEventsSubject = "zd.events";

}  // namespace zc::service::queue
