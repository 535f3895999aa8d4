// The configuration sync service: it mirrors each domain's cameras and camera groups from the
// agents beside the domain's VMS servers (through the tunnel server), keeps the archives and
// detectors that the VMS servers push, answers the back end's and zarnexdata's questions about
// the mirror, and keeps the users' layouts.
//
// Camera and group syncs run in the background on the per-key retrier (one run per domain at a
// time across the instances that share its Redis, a request during a run making exactly one more
// run); camera and group syncs are limited to 10 s each, and camera syncs share one circuit
// breaker. The service learns of domains coming online and being deleted from the queue.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "cloud/configsync/config/config.h"
#include "cloud/configsync/model/model.h"
#include "cloud/configsync/store/store.h"
#include "cloud/model/agent.h"
#include "cloud/model/appcontext/dbcontext.h"
#include "cloud/model/units/units.h"
#include "common/context.h"
#include "common/error.h"
#include "common/json/record.h"
#include "common/log.h"

namespace zc::retrier {
class NonBlockingRetrierForKey;
}

namespace zc::configsync::service {

using Ctx = model::CFAppContext;

// ---- what the service needs of its neighbours ----

// The queue: the three domain events it consumes and the three it publishes. The three tell of
// a mirror already committed, which nobody would announce again until the next sync: one the
// queue's server cannot take now (it is away, its store is full) is kept and sent once it can
// (queue::Publisher::PublishEventKept), so that the back end's copy of a domain's cameras follows
// the mirror.
class QueueService {
 public:
  using DomainHandler = std::function<Error(const Context&, int64_t domain_id)>;
  using NodeHandler = std::function<Error(const Context&, int64_t domain_id, const std::string& node)>;
  virtual ~QueueService() = default;
  virtual Error OnDomainDeleted(DomainHandler h) = 0;
  virtual Error OnDomainNodeWentOnline(NodeHandler h) = 0;
  virtual Error OnDomainWentOnline(DomainHandler h) = 0;
  virtual Error PublishDomainCameraConfigChanged(const Context& ctx, int64_t domain_id) = 0;
  virtual Error PublishDomainGroupConfigChanged(const Context& ctx, int64_t domain_id) = 0;
  virtual Error PublishUnitStatistics(const Context& ctx, const UnitStatistics& s) = 0;
};

// A domain token's introspection.
struct IntrospectResult {
  bool Active = false;
  int64_t DomainID = 0;
  int64_t UserID = 0;
  std::optional<std::string> TokenType;
};

struct AuthData {
  int64_t UserID = 0;
  std::string UserName;
};
struct UserAccessControlData {
  std::optional<AuthData> Auth;  // "authData"
};

struct DomainCameraPerms {
  bool CanViewCameras = false;  // "canViewCameras"
};
struct DomainWithPermissions {
  int64_t DomainID = 0;                              // "domainId"
  std::shared_ptr<DomainCameraPerms> Permissions;    // "permissions", may be absent
};

// The back end's token checks and a user's domains.
class BackendClient {
 public:
  virtual ~BackendClient() = default;
  // Active and naming a domain, else the unauthenticated error; "failed introspect domain token:
  // %w" when the back end cannot tell.
  virtual Result<IntrospectResult> AuthDomain(const std::string& token) = 0;
  // The user's access data; the unauthenticated error for a refused token (a refresh token
  // included); "failed auth user by token in backed: %w" when the back end cannot tell.
  virtual Result<UserAccessControlData> AuthUser(const std::string& token) = 0;
  virtual Result<std::vector<DomainWithPermissions>> GetDomainsWithPermissions(const Context& ctx, int64_t user_id) = 0;
};

// The cameras the domain's agents reported, and for which nodes they speak: asked node by node,
// the nodes whose agents answered (a node not among them, its tunnel cut meanwhile, said nothing
// of its cameras); none when one agent answered for the whole domain.
struct DomainCameras {
  model::RemoteCameras Cameras;
  std::optional<std::set<std::string>> AnsweredNodes;
};

// The domain's agents, through the tunnel server.
class ZRPService {
 public:
  virtual ~ZRPService() = default;
  virtual Result<DomainCameras> GetCamerasByDomain(const Context& ctx, int64_t domain_id) = 0;
  virtual Result<std::vector<model::VMSDomainNode>> GetDomainNodes(const Context& ctx, int64_t domain_id) = 0;
  virtual Result<std::set<std::string>> GetDomainOnlineServersNames(const Context& ctx, int64_t domain_id) = 0;
  virtual Result<model::RemoteGroups> GetGroupsByDomain(const Context& ctx, int64_t domain_id) = 0;
};

// ---- the circuit breaker of the camera syncs ----

class CircuitBreaker {
 public:
  enum class State { kClosed, kHalfOpen, kOpen };
  struct Settings {
    std::string name = "syncDomainsCircuitBreaker";
    uint32_t max_half_open = 3;
    std::chrono::milliseconds interval{std::chrono::seconds(600)};
    std::chrono::milliseconds open_timeout{std::chrono::seconds(60)};
    uint32_t trip_failures = 4;
  };
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  CircuitBreaker(Settings s, log::Logger logger, Clock clock = nullptr);

  // Runs fn unless the breaker refuses: "circuit breaker is open" while open, "too many
  // requests" once the half-open state let its runs through. is_failure tells whether fn's
  // outcome counts as a failure.
  Error Execute(const std::function<Error()>& fn, const std::function<bool(const Error&)>& is_failure);
  State CurrentState();
  // Whether a run asked for now would be refused: open, or half-open with its trial runs taken.
  bool Refuses();
  // How long the breaker stays open before it lets trial runs through; none when it is not open.
  std::optional<std::chrono::milliseconds> OpenFor();
  static const Error& ErrOpenState();
  static const Error& ErrTooManyRequests();
  static std::string StateName(State s);

 private:
  void setState(State s, std::chrono::steady_clock::time_point now);
  State currentState(std::chrono::steady_clock::time_point now);

  Settings s_;
  log::Logger logger_;
  Clock clock_;
  std::mutex mu_;
  State state_ = State::kClosed;
  uint32_t requests_ = 0, failures_ = 0, successes_in_row_ = 0;
  std::chrono::steady_clock::time_point expiry_{};
};

// ---- the service ----

struct Deps {
  config::Config cfg;
  log::Logger logger;
  std::shared_ptr<QueueService> queue;
  std::shared_ptr<BackendClient> backend;
  std::shared_ptr<ZRPService> zrp;
  std::shared_ptr<store::Store> store;
  std::shared_ptr<retrier::NonBlockingRetrierForKey> retrier;
  std::shared_ptr<CircuitBreaker> breaker;
  // How long one camera or group sync may take.
  std::chrono::milliseconds sync_limit{std::chrono::seconds(10)};
};

// The unauthenticated error's key ("error.not.authenticated").
const Error& ErrNotAuthenticated();
// "request is taking too long to complete": a camera or group sync that outlived its limit.
const Error& ErrSyncTimeout();
// "too many units for one domain" (a bad request): a push that would leave the domain more units
// than its reads take.
Error ErrTooManyUnits();

// How many times a camera sync that the breaker refused is put off until the breaker lets runs
// through again, before it is given up.
inline constexpr int kMaxCameraSyncPutOffs = 5;

// The most cameras or groups one domain's agents may report in one sync.
inline constexpr size_t kMaxRemoteObjects = 50000;
// The longest access point or group id the mirror keeps: each is the key of its row within the
// domain, and the key's index holds no text much longer (a camera or group named by a longer one
// is left out of the sync).
inline constexpr size_t kMaxKeyBytes = 2048;

class Service : public std::enable_shared_from_this<Service> {
 public:
  explicit Service(Deps d);
  ~Service();

  // ---- token checks ----
  Result<IntrospectResult> AuthDomainFunc(const std::string& token);
  Result<UserAccessControlData> AuthUserFunc(const std::string& token);
  const std::string& GetHostName() const { return d_.cfg.Hostname; }
  const config::Config& Config() const { return d_.cfg; }
  const log::Logger& Logger() const { return d_.logger; }
  store::Store& Store() { return *d_.store; }

  // ---- camera mirroring ----
  // Schedules one camera sync of the domain after delay and returns at once. A run the breaker
  // refuses (another domain's site timed out) is put off until the breaker lets runs through
  // again, at most kMaxCameraSyncPutOffs times, the domain's key held meanwhile.
  Error SyncConfigForDomainAsync(Ctx& ctx, int64_t domain_id, std::chrono::milliseconds delay);
  // Whether the breaker refuses camera syncs now (a run scheduled now would not take place).
  bool CameraSyncsHeldBack() { return d_.breaker->Refuses(); }
  // One guarded run (breaker and time limit), on the calling thread.
  Error cbExecSyncDomainCameraConfig(const Context& ctx, const log::Logger& log, int64_t domain_id);
  // One run, on the calling thread.
  Error syncConfigForDomain(Ctx& ctx, int64_t domain_id);

  // ---- group mirroring ----
  // Schedules one group sync of the domain and returns at once. A run still under way at the sync
  // limit is given up, logged as failed, and lets the domain's key go.
  Error SyncGroupsForDomainAsync(Ctx& ctx, int64_t domain_id);
  Error syncGroupsForDomain(Ctx& ctx, int64_t domain_id);
  Result<std::vector<GroupShortInfo>> GetDomainGroupsByUser(Ctx& ctx, int64_t user_id);
  Result<std::vector<CFGroup>> GetGroups(Ctx& ctx, int64_t domain_id);
  Result<std::vector<GroupShortInfo>> GetGroupShortInfoByDomainIDs(Ctx& ctx, const std::vector<int64_t>& domain_ids);

  // ---- units ----
  Error SaveUnitsForDomain(Ctx& ctx, int64_t domain_id, const model::units::RemoteUnitDiff& diff);

  // ---- queries ----
  struct Objects {
    std::vector<CFCamera> Cameras;
    std::vector<CFArchive> Archives;
    std::vector<CFDetector> Detectors;
  };
  Result<Objects> GetObjects(Ctx& ctx, int64_t domain_id, const std::vector<std::string>& kinds);
  Result<ObjectsAmounts> GetObjectsAmount(Ctx& ctx, const std::vector<int64_t>& domain_ids,
                                          std::vector<std::string> kinds);
  Result<std::vector<CameraResponse>> GetCamerasByParams(Ctx& ctx, const GetCamerasParams& p);
  Result<std::string> CameraUIDByDeviceID(Ctx& ctx, int64_t domain_id, const std::string& device_id);
  Result<std::vector<std::string>> GroupNamesByCameraAccessPoint(Ctx& ctx, int64_t domain_id,
                                                                 const std::string& access_point);
  Result<std::vector<CFCameraGroups>> GetCamerasGroups(Ctx& ctx, int64_t domain_id);
  Result<std::vector<CFCamera>> ExternalGetCamerasList(Ctx& ctx, int64_t user_id, const QueryParamsGetCamerasList& q);
  Error DeleteDomainObjects(Ctx& ctx, int64_t domain_id);

  // ---- layouts (JSON objects as text) ----
  Result<std::string> CreateLayout(Ctx& ctx, int64_t user_id, std::string_view layout_json);
  Result<std::vector<std::string>> ListUserLayouts(Ctx& ctx, int64_t user_id);
  // The same for an answer: the texts where the database's answer holds them; and their number,
  // by which the answer's bytes are held before they are read.
  Result<store::Store::LayoutTexts> ListUserLayoutTexts(Ctx& ctx, int64_t user_id);
  Result<int64_t> CountUserLayouts(Ctx& ctx, int64_t user_id);
  Error UpdateLayouts(Ctx& ctx, int64_t user_id, const std::vector<std::string>& layouts_json);
  Error DeleteUserLayouts(Ctx& ctx, int64_t user_id, const std::vector<std::string>& ids);

  // ---- domain events ----
  Error SubscribeDomainWentOnline();
  Error SubscribeDomainNodeWentOnline();
  Error SubscribeDomainDeleted();
  Error HandlerDomainWentOnline(const Context& ctx, int64_t domain_id);
  Error HandleDomainNodeWentOnline(const Context& ctx, int64_t domain_id, const std::string& node);
  Error HandleDeleteDomain(const Context& ctx, int64_t domain_id);
  // The delay of the camera sync a node's coming online asks for (30 to 59 s); tests shorten it.
  void SetNodeOnlineDelay(std::function<std::chrono::milliseconds()> f) { node_delay_ = std::move(f); }

 private:
  Error deleteCamerasForNotExistsNodes(Ctx& ctx, int64_t domain_id, const std::vector<model::VMSDomainNode>& nodes);
  Error deleteUnitsForNotExistsNodes(Ctx& ctx, int64_t domain_id, const std::vector<model::VMSDomainNode>& nodes);
  Error sendUnitStatistics(Ctx& ctx, int64_t domain_id);
  Error deleteDomainObjects(Ctx& ctx, int64_t domain_id);
  // A layout whose text, as the database writes it, is over Store::kMaxLayoutTextBytes: "layout too large".
  Error checkLayoutText(Ctx& ctx, std::string_view layout_json);
  // Runs write in one transaction that holds the domain against its deletion: a deletion waits
  // for the write, or the write finds the domain deleted and runs not. False when it was deleted.
  Result<bool> writeWhileDomainLive(Ctx& ctx, int64_t domain_id, const std::function<Error(Ctx&)>& write);
  // How long a camera sync that the breaker refused waits before it asks again.
  std::chrono::milliseconds cameraSyncPutOff() const;
  // A fresh context for a background run: only the caller's request id and its logger.
  std::shared_ptr<model::DBContext> backgroundContext(Ctx& ctx) const;

  Deps d_;
  std::function<std::chrono::milliseconds()> node_delay_;
};

// The service with its neighbours made from the settings: the queue connection ("failed to init
// queue fo configsync: %w"), the service discovery ("failed to init service discovery: %w"), the
// store ("failed to init postgres store: %w") and its migrations ("failed apply postgres
// migrations: %w"), the back end's client, the tunnel-agent client, the retrier and the breaker.
Result<std::shared_ptr<Service>> NewService(const config::Config& cfg, const log::Logger& logger,
                                            const Context& ctx = Context());

// ---- the pure steps of the syncs (exposed for their tests) ----

struct CameraDiff {
  std::vector<CFCamera> added, changed, removed;
};
// Stored and remote cameras compared by access point (both sorted in place, the remote list
// staying sorted); a stored camera missing remotely is removed only when its node is online.
CameraDiff domainCamerasDiff(Time now, std::vector<CFCamera>& stored, model::RemoteCameras& remote,
                             const std::set<std::string>& online);
CFCamera newCameraFromRemote(const model::RemoteCamera& r, Time now);
// Takes the remote values into stored; true when anything changed.
bool compareCameras(CFCamera& stored, const model::RemoteCamera& r, Time now);
// Equal lengths and equal after sorting (both sorted in place when the lengths match).
bool slicesEqual(std::vector<std::string>& a, std::vector<std::string>& b);

struct GroupDiff {
  std::vector<CFGroup> added, changed, removed;
};
GroupDiff domainGroupsDiff(Time now, std::vector<CFGroup>& stored, model::RemoteGroups& remote);

struct UnitDiff {
  CFUnits added, changed, removed;
};
UnitDiff domainUnitsDiff(Time now, int64_t domain_id, const model::units::RemoteUnitDiff& diff, const CFUnits& stored);

}  // namespace zc::configsync::service

template <>
struct zc::json::Describe<zc::configsync::service::IntrospectResult> {
  using T = zc::configsync::service::IntrospectResult;
  static constexpr auto fields = zc::Fields(Field("active", &T::Active), Field("DomainID", &T::DomainID),
                                            Field("UserID", &T::UserID), Field("TokenType", &T::TokenType));
};
template <>
struct zc::json::Describe<zc::configsync::service::AuthData> {
  using T = zc::configsync::service::AuthData;
  static constexpr auto fields = zc::Fields(Field("userId", &T::UserID), Field("userName", &T::UserName));
};
template <>
struct zc::json::Describe<zc::configsync::service::UserAccessControlData> {
  using T = zc::configsync::service::UserAccessControlData;
  static constexpr auto fields = zc::Fields(Field("authData", &T::Auth));
};
template <>
struct zc::json::Describe<zc::configsync::service::DomainCameraPerms> {
  static constexpr auto fields = zc::Fields(Field("canViewCameras", &zc::configsync::service::DomainCameraPerms::CanViewCameras));
};
template <>
struct zc::json::Describe<zc::configsync::service::DomainWithPermissions> {
  using T = zc::configsync::service::DomainWithPermissions;
  static constexpr auto fields = zc::Fields(Field("domainId", &T::DomainID), Field("permissions", &T::Permissions));
};
