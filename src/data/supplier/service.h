// The intake service of the supplier: pushed VMS events, event statuses and PSIM events are
// brought to the second event schema, given their camera's display data from the configuration
// sync service, and published on the queue: the alerts of a push first, alone, on
// "zd.vms.alerts", then the whole push on "zd.events", both in flight together. It keeps no
// store: each push is converted and published inside the request that brought it, and succeeds
// only once the queue has stored its events (bounded by the request's context). A push larger
// than the queue takes is refused before anything is published (ErrEventsTooLarge).
// The alerts and the whole push each go under a message id drawn from their record (the push's
// team, domain and alert events, or all its events), so that a push sent again, as its pusher
// does when the push fails, gives no second copy within the streams' duplicate window (PSIM
// pushes and the cloud's audit messages are named by what they came as, as their records get ids
// of their own at each handling); the alerts of a push answered success whose alerts'
// publish failed are kept by the queue and sent under that id once it takes them.
// Before anything of a push is published, each of its events, as the writer will take it, is
// encoded for the columns of its table (storage::EncodeEventRow, the writer's own): a push with an
// event the writer would drop is refused whole (ErrInvalidEvent), so that no push is acknowledged
// whose events are then lost. The column types are read as the writer reads them and kept a short
// while; a push that comes while they cannot be read is refused as unchecked
// (ErrColumnTypesUnavailable, which is ErrUnavailable: to be pushed again).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "common/loosejson/value.h"
#include "common/metrics/metrics.h"
#include "data/auth/auth.h"
#include "data/client/configsync.h"
#include "data/queue/client.h"
#include "data/storage/datatype/datatype.h"

namespace zc::data::supplier {

// The id of the default camera group, for events whose camera the configuration sync service
// does not know.
inline constexpr std::string_view kDefaultCameraGroupID = "e2f20843-7ce5-d04c-8a4f-826e8b16d39c";

// Publishing returns once the queue has stored the message (or with the error that kept it from
// doing so).
class QueuePublisher {
 public:
  virtual ~QueuePublisher() = default;
  virtual Error PublishEvent(const Context& ctx, std::string_view json) = 0;
  // JSON already in the form the queue library writes payloads (event::ToJSON of a record no
  // deeper than the library reads): a queue client publishes it without reading it again.
  virtual Error PublishWrittenEvent(const Context& ctx, std::string_view json) { return PublishEvent(ctx, json); }
  // PublishWrittenEvent without waiting: the acknowledgement to wait for, so that the messages of
  // a push are in flight together.
  virtual zc::queue::Publication PublishWrittenEventAsync(const Context& ctx, std::string_view json) {
    return zc::queue::Publication(PublishWrittenEvent(ctx, json));
  }
  // PublishWrittenEventAsync under a message id of the caller's (at most 40 bytes): the queue
  // stores one message of an id within its stream's duplicate window, however often it is sent.
  virtual zc::queue::Publication PublishWrittenEventAsyncWithID(const Context& ctx, std::string_view json,
                                                                std::string_view msg_id) {
    (void)msg_id;
    return PublishWrittenEventAsync(ctx, json);
  }
  // PublishEvent for a message nobody would send again: one the queue cannot take now is kept in
  // the process and sent under msg_id once it can, and nil is returned.
  virtual Error PublishEventKeptWithID(const Context& ctx, std::string_view json, std::string_view msg_id) {
    (void)msg_id;
    return PublishEvent(ctx, json);
  }
  // The largest JSON a publish carries (0: not known).
  virtual int64_t MaxEventBytes() const { return 0; }
};

// A push whose events record is larger than the queue takes; nothing of it was published.
const Error& ErrEventsTooLarge();
// A push with an event that cannot be taken; nothing of it was published.
const Error& ErrInvalidEvent();
// A push that could not be checked, as the column types of the event tables could not be read;
// nothing of it was published. It carries ErrUnavailable.
const Error& ErrColumnTypesUnavailable();

// The column types of the event tables ("<table>.<column>" -> type), read as the writer reads
// them, under the request's context.
using ColumnTypesSource = std::function<Result<storage::datatype::StorageColumnsTypes>(const Context& ctx)>;

// The handler takes each message body with the envelope removed.
using QueueSubscriber = queue::Subscriber;

// A queue client as publisher or subscriber.
std::shared_ptr<QueuePublisher> PublisherOf(std::shared_ptr<queue::Client> c);
// The subscriber of the cloud's audit events: a message handed to a run that ended without
// settling it (killed) comes back a minute later, to the next run. A handler's longest turn (the
// back end's answer and the queue's publish attempts) stays within that wait.
inline std::shared_ptr<QueueSubscriber> SubscriberOf(std::shared_ptr<queue::Client> c) {
  return queue::SubscriberOf(std::move(c), queue::Bodies::kUnwrapped,
                             queue::Settlement{.ack_wait = std::chrono::minutes(1)});
}

class ConfigSyncClient {
 public:
  virtual ~ConfigSyncClient() = default;
  virtual Result<std::map<std::string, client::Camera>> GetCamerasByParams(int64_t domain_id, bool include_groups,
                                                                           bool trim_hosts_prefix) = 0;
};
std::shared_ptr<ConfigSyncClient> ConfigSyncOf(std::shared_ptr<client::ConfigSyncRestClient> c);

// The supplier's counters: "supplier_events_processed_total", "supplier_dto_total",
// "supplier_errors_total", "supplier_ack_errors_total" and
// "supplier_queue_connection_losses_total" (the last two are exposed and stay at 0), and the gauge
// "supplier_queue_connections_down" (the process's queue connections that are down now).
class Metrics {
 public:
  explicit Metrics(metrics::Registry& registry);
  void RegisterEvents(int64_t n);
  void RegisterEventsDTO();
  void RegisterError();
  void RegisterMessageAckError();
  void RegisterQueueConnectionLoss();

 private:
  std::shared_ptr<metrics::CounterMetric> events_, dto_, errors_, ack_errors_, conn_losses_;
};

// The claims of a cloud user (the audit intake finds the user's team by them).
using AuthByUserID = std::function<Result<auth::ZarnexDataClaims>(int64_t user_reroz_id)>;

struct Collaborators {
  std::shared_ptr<QueuePublisher> eventsPub;        // "zd.events"
  std::shared_ptr<QueuePublisher> rerozPub;         // "zd.vms.alerts"
  std::shared_ptr<QueueSubscriber> auditEventsSub;  // "zd.reroz.audit"; none: nothing subscribed
  std::shared_ptr<ConfigSyncClient> configSync;     // none: no camera data
  std::shared_ptr<Metrics> metrics;
  AuthByUserID authByUserID;
  // The longest a push waits for the queue's acknowledgements (within its request's context).
  std::chrono::milliseconds publishLimit{15000};
  // The column types every event of a push is checked against; none: pushes are not checked.
  ColumnTypesSource columnTypes;
  // How long column types read are used before they are read again (they change only with the
  // schema's migrations and the fields added to it).
  std::chrono::milliseconds columnTypesKept{10000};
};

class Service {
 public:
  explicit Service(Collaborators c) : c_(std::move(c)) {}

  // Subscribes the audit messages (batches of 10). Error: "failed to subscribe to ZarnexNet
  // audit events queue: %w".
  Error Start();
  // Error: "failed to unsubscribe from ZarnexNet audit events queue: %w".
  Error Stop();

  // Refuses (ErrEventsTooLarge) a push of n events, VMS or PSIM, whose record the queue could not
  // carry whatever its events hold, before any of them is worked on.
  Error CheckEventCount(size_t n) const;
  // One push of VMS events. Errors: "event %d: %w" with the error of the first event that does
  // not encode for its table (wrapping ErrInvalidEvent), ErrColumnTypesUnavailable, "failed to
  // write events to the messages queue: %w".
  Error ProcessDataloaderEvents(const Context& ctx, const std::string& team_id, int64_t domain_id,
                                int64_t team_reroz_id, std::vector<loose::Object> events);
  // One status of an event. Errors: "status absent", "event id absent" and the error of a status
  // that does not encode for its table (wrapping ErrInvalidEvent), ErrColumnTypesUnavailable,
  // "failed to write status to the messages queue: %w".
  Error ProcessStatusEvent(const Context& ctx, const std::string& team_id, int64_t domain_id, int64_t team_reroz_id,
                           const loose::Object& status);
  // A batch of PSIM events. An event that cannot be converted, or does not encode for its table,
  // refuses the whole batch before anything is published (wrapping ErrInvalidEvent, naming the
  // event's position and the fault), so that a success never hides a dropped event. Errors: "no
  // PSIM events for sending to message queue", ErrColumnTypesUnavailable, "failed to write PSIM
  // events to the messages queue: %w".
  Error ProcessPsimEvents(const Context& ctx, const std::string& team_id, int64_t domain_id, int64_t team_reroz_id,
                          int64_t user_reroz_id, const std::vector<loose::Object>& events);
  // One audit message of the cloud ("zd.reroz.audit") published as an audit event on
  // "zd.events" with the team of its user (audit.cpp). Errors: "failed to unmarshal audit event
  // payload: %w", "failed to convert audit event", "domain id absent", "user id absent", "user
  // name absent", "event type absent", "event timestamp absent", "failed to parse event
  // timestamp: %w", "failed to authenticate user by cloud ID: %w", "failed to publish audit
  // event: %w".
  Error ProcessZarnexNetAuditEvent(const Context& ctx, std::string_view payload);

 private:
  struct ColumnTypes;  // the types read and their index
  // The column types, read again once kept longer than columnTypesKept (while one request reads
  // them again, the others take the ones kept); none without a source. Error:
  // ErrColumnTypesUnavailable.
  Result<std::shared_ptr<const ColumnTypes>> ReadColumnTypes(const Context& ctx);
  // Refuses (ErrInvalidEvent) the events of a push of which one does not encode for its table as
  // the writer will take them, in the record of that team and domain; place names an event by its
  // index (none when empty). The column types that cannot be read refuse it too
  // (ErrColumnTypesUnavailable); without a source of them nothing is checked.
  Error CheckPush(const Context& ctx, std::span<const loose::Object> events, const std::string& team_id,
                  int64_t domain_id, std::string_view place);

  Collaborators c_;
  std::mutex types_mu_;
  std::shared_ptr<const ColumnTypes> types_;
  bool types_reading_ = false;
  std::shared_ptr<Context> run_ctx_;
  std::function<void()> cancel_;
};

// A camera name's display form: "3.Entrance" is "Entrance"; a name without a leading decimal
// number and a point stays as it is.
std::string DisplayCameraName(std::string_view name);
// The conversion of one PSIM event (exposed for tests). Errors name the first missing key
// ("event type absent" ...) or the date-time that does not parse.
Result<loose::Object> ValidateAndConvertPsimEvent(const loose::Object& e);
// The audit event of one audit message, with the message's user id and domain id.
struct AuditConversion {
  loose::Object event;
  int64_t user_id = 0;
  int64_t domain_id = 0;
};
Result<AuditConversion> ValidateAndConvertZarnexNetAuditEvent(const loose::Object& message);

}  // namespace zc::data::supplier
