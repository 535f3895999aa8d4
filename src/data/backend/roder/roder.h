// Provisioning: keeps the back end's local accounts in step with the cloud (reroz.user.create,
// reroz.user.delete) and the VMS hosting manager (vmsmanager.create.customer,
// vmsmanager.delete.customer, vmsmanager.bind.role.preset, vmsmanager.unbind.role.preset). Every
// account made here is one user in a team of its own; later messages find it by the team's cloud
// id. A cloud user's team gets copies of the built-in report presets; deleting an account also
// removes the user's reports' bindings, dashboards, monitoring links and scheduled deliveries.
//
// The services it calls beside the accounts are interfaces; one that this build does not hold is
// null: its steps are left out (deletions have nothing to delete) and the messages that need it
// alone (binding and unbinding presets) fail with ErrNoReportStore().
#pragma once

#include <array>
#include <functional>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "data/backend/account/account.h"
#include "data/backend/metrics/metrics.h"

namespace zc::data::backend::roder {

inline constexpr std::string_view kVmsManagerCreateCustomer = "vmsmanager.create.customer";
inline constexpr std::string_view kVmsManagerDeleteCustomer = "vmsmanager.delete.customer";
inline constexpr std::string_view kVmsManagerBindRolePreset = "vmsmanager.bind.role.preset";
inline constexpr std::string_view kVmsManagerUnbindRolePreset = "vmsmanager.unbind.role.preset";
inline constexpr std::string_view kRerozUserCreate = "reroz.user.create";
inline constexpr std::string_view kRerozUserDelete = "reroz.user.delete";
// The subjects in the order of the subscriptions.
inline constexpr std::array<std::string_view, 6> kSubjects = {
    kVmsManagerCreateCustomer, kVmsManagerDeleteCustomer, kVmsManagerBindRolePreset,
    kVmsManagerUnbindRolePreset, kRerozUserCreate, kRerozUserDelete};

// The report presets a new cloud user's team gets, in order.
const std::vector<std::string_view>& CloudUserPresets();

struct Rights {
  bool Read = false;
  bool Update = false;
  bool Delete = false;
};

struct Preset {
  std::string ID;
  std::string Name;
  std::string Content;
  std::string Template;
};

// A team's copy of a preset.
struct ReportCopy {
  std::string Name;
  std::string Content;
  std::string Template;
  std::string TeamID;
  std::string PresetID;
};

class ReportsService {
 public:
  virtual ~ReportsService() = default;
  virtual Result<Preset> GetReportByID(const Context& ctx, std::string_view id) = 0;
  // Stores the copy and binds the user's role in that team to it with the rights.
  virtual Error ForceCreateReport(const Context& ctx, const ReportCopy& report, std::string_view user_id,
                                  Rights rights) = 0;
  virtual Error DeleteUserReports(const Context& ctx, std::string_view user_id, std::string_view team_id) = 0;
  virtual Error DeleteTeamReportByPresetID(const Context& ctx, std::string_view preset_id, std::string_view role_id,
                                           std::string_view team_id) = 0;
  // Whether the team holds a live copy of the preset.
  virtual Result<bool> TeamHasPresetCopy(const Context& ctx, std::string_view preset_id, std::string_view team_id) = 0;
  // Whether the role holds a binding on a live copy of the preset in the team.
  virtual Result<bool> RoleHoldsTeamCopy(const Context& ctx, std::string_view preset_id, std::string_view role_id,
                                         std::string_view team_id) = 0;
};
class DashboardService {
 public:
  virtual ~DashboardService() = default;
  virtual Error DeleteUserDashboards(const Context& ctx, std::string_view user_id) = 0;
};
class MonitoringService {
 public:
  virtual ~MonitoringService() = default;
  virtual Error DeleteUserMonitoring(const Context& ctx, std::string_view user_id) = 0;
};
class SchedulerClient {
 public:
  virtual ~SchedulerClient() = default;
  virtual Error DeleteUserTasks(const Context& ctx, int64_t user_reroz_id) = 0;
};
// One queue client bound to one subject.
class QueueSubscriber {
 public:
  virtual ~QueueSubscriber() = default;
  virtual Error Subscribe(const Context& ctx, int64_t batch_size,
                          std::function<Error(const Context&, std::string_view)> handler) = 0;
  virtual Error Unsubscribe() = 0;
};

// "no report store in this build"
const Error& ErrNoReportStore();

struct Services {
  std::shared_ptr<account::Service> accounts;
  std::shared_ptr<ReportsService> reports;        // may be null
  std::shared_ptr<DashboardService> dashboards;   // may be null
  std::shared_ptr<MonitoringService> monitoring;  // may be null
  std::shared_ptr<SchedulerClient> scheduler;     // may be null
  std::shared_ptr<metrics::Registry> metrics;
};

class Service {
 public:
  // clients: one per subject of kSubjects, in that order.
  Service(Services s, std::vector<std::shared_ptr<QueueSubscriber>> clients)
      : s_(std::move(s)), clients_(std::move(clients)) {}
  // Subscribes the clients in order (batch size 10); the first failure ends the start with its
  // subject's text ("subscribe to cloud user create events: %w" ...).
  Error Start();
  // Unsubscribes in order; "unsubscribe from queue: %w" at the first failure.
  Error Stop();

  // The handlers, one per subject: (context, payload) → error.
  Error ProcessVmsManagerCreateCustomerEvents(const Context& ctx, std::string_view payload);
  Error ProcessVmsManagerDeleteCustomerEvents(const Context& ctx, std::string_view payload);
  Error ProcessVmsManagerBindRolePresetEvents(const Context& ctx, std::string_view payload);
  Error ProcessVmsManagerUnbindRolePresetEvents(const Context& ctx, std::string_view payload);
  Error ProcessRerozUserCreateEvents(const Context& ctx, std::string_view payload);
  Error ProcessRerozUserDeleteEvents(const Context& ctx, std::string_view payload);

  // A user of its own team with the rights to administer it and create reports, and the team's
  // copies of the presets of CloudUserPresets(). A message handled again after a failure part
  // way (its account made, some copies not) makes the copies the team still lacks; one whose work
  // is all done already is refused as the account store refuses a second account, and changes
  // nothing. One whose deletion was handled first (NoteEarlyDeletion) makes nothing and succeeds.
  Error CreateUserWithReports(const Context& ctx, int64_t team_reroz_id, int64_t user_reroz_id,
                              std::string_view team_name, std::string_view user_name);

 private:
  Error CreateUser(const Context& ctx, int64_t team_reroz_id, int64_t user_reroz_id, std::string_view team_name,
                   std::string_view user_name);
  // The team id of the account of this cloud user in the team of that cloud id, when there is one.
  std::optional<std::string> MadeEarlier(const Context& ctx, int64_t team_reroz_id, int64_t user_reroz_id);
  // Whether err, met while the account was given its copies, comes of the cloud user's deletion
  // handled meanwhile (its own subject, its own consumer): the account is gone, and a creation
  // handled again would make it anew for a user the cloud has deleted.
  bool DeletedMeanwhile(const Context& ctx, int64_t user_reroz_id, const Error& err);
  // Whether a copy was made (a preset without a template gets none; with once, neither does one
  // whose copy the team's role holds already).
  Result<bool> AddReportToUser(const Context& ctx, int64_t team_reroz_id, std::string_view preset_id, Rights rights,
                               bool once = false);
  Error RemoveReportFromUser(const Context& ctx, int64_t team_reroz_id, std::string_view preset_id);
  Error DeleteUser(const Context& ctx, int64_t team_reroz_id);
  // The cloud user's deletion: DeleteUser, and when no account of the cloud id was ever made, the
  // note that keeps his creation, still to come, from making one.
  Error DeleteCloudUser(const Context& ctx, int64_t team_reroz_id);

  Services s_;
  std::vector<std::shared_ptr<QueueSubscriber>> clients_;
  std::function<void()> cancel_;
};

}  // namespace zc::data::backend::roder
