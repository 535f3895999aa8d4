#include "data/supplier/service.h"

#include <charconv>
#include <chrono>
#include <optional>

#include <boost/json.hpp>
#include <date/tz.h>
#include <openssl/sha.h>

#include "common/crypto/encryption.h"
#include "common/json/record.h"
#include "common/loosejson/cast.h"
#include "common/queue/backend.h"
#include "common/queue/health.h"
#include "common/unavailable.h"
#include "common/uuid.h"
#include "data/engine/period.h"
#include "data/event/enrich.h"
#include "data/event/events_dto.h"
#include "data/logger/logger.h"
#include "data/storage/eventrow.h"
#include "data/supplier/convert.h"

namespace zc::data::supplier {
namespace {

using loose::Object;
using loose::Value;

class Publisher final : public QueuePublisher {
 public:
  explicit Publisher(std::shared_ptr<queue::Client> c) : c_(std::move(c)) {}
  Error PublishEvent(const Context& ctx, std::string_view json) override { return c_->PublishEvent(ctx, json); }
  Error PublishWrittenEvent(const Context& ctx, std::string_view json) override {
    return c_->PublishWrittenEvent(ctx, json);
  }
  zc::queue::Publication PublishWrittenEventAsync(const Context& ctx, std::string_view json) override {
    return c_->PublishWrittenEventAsync(ctx, json);
  }
  zc::queue::Publication PublishWrittenEventAsyncWithID(const Context& ctx, std::string_view json,
                                                        std::string_view msg_id) override {
    return c_->PublishWrittenEventAsyncWithID(ctx, json, msg_id);
  }
  Error PublishEventKeptWithID(const Context& ctx, std::string_view json, std::string_view msg_id) override {
    return c_->PublishEventKeptWithID(ctx, json, msg_id);
  }
  int64_t MaxEventBytes() const override { return c_->MaxEventBytes(); }

 private:
  std::shared_ptr<queue::Client> c_;
};

class ConfigSync final : public ConfigSyncClient {
 public:
  explicit ConfigSync(std::shared_ptr<client::ConfigSyncRestClient> c) : c_(std::move(c)) {}
  Result<std::map<std::string, client::Camera>> GetCamerasByParams(int64_t domain_id, bool include_groups,
                                                                   bool trim_hosts_prefix) override {
    return c_->GetCamerasByParams(domain_id, include_groups, trim_hosts_prefix);
  }

 private:
  std::shared_ptr<client::ConfigSyncRestClient> c_;
};

std::shared_ptr<metrics::CounterMetric> Counter(metrics::Registry& r, const char* name, const char* help) {
  auto c = std::make_shared<metrics::CounterMetric>(metrics::Opts{name, help});
  r.MustRegister(c, "register supplier metrics: ");
  return c;
}

// A request's context bounded by the longest wait for the queue, for the scope.
struct Bounded {
  Bounded(const Context& parent, std::chrono::milliseconds limit) {
    auto [c, f] = WithTimeout(parent, limit);
    ctx = std::move(c);
    cancel = std::move(f);
  }
  ~Bounded() { cancel(); }
  Context ctx;
  CancelFunc cancel;
};

// How long a push waits for the column types to be read again while it has types read before.
constexpr std::chrono::seconds kTypesRereadWait{1};

// One events record written in the form the queue library writes payloads, with its depth.
struct WrittenDTO {
  std::string json;
  int depth = 0;
};

WrittenDTO WriteDTO(const std::string& team, int64_t domain, int64_t team_reroz, std::vector<Object> events) {
  event::EventsDTO dto;
  dto.TeamID = team;
  dto.TeamRerozID = team_reroz;
  dto.DomainID = domain;
  dto.Events = std::move(events);
  WrittenDTO out;
  out.json = event::ToJSON(dto, &out.depth);
  return out;
}

// Refuses a record the publisher's queue cannot carry, before anything is sent.
Error CheckSize(const QueuePublisher& pub, const WrittenDTO& dto) {
  const int64_t limit = pub.MaxEventBytes();
  if (limit > 0 && static_cast<int64_t>(dto.json.size()) > limit) {
    return Errorf("{}: {} bytes, at most {}", ErrEventsTooLarge(), dto.json.size(), limit);
  }
  return {};
}

// Sends one events record and returns its acknowledgement to wait for, under msg_id when one is
// given: the same record sent again under it within the stream's duplicate window is stored once,
// also when the attempt before reached the server and only its acknowledgement was lost. The
// library takes the record as it stands; a record nested deeper than the library reads goes
// through its check, which refuses it with the library's own error.
zc::queue::Publication SendDTO(QueuePublisher& pub, const Context& ctx, const WrittenDTO& dto,
                               std::string_view msg_id = {}) {
  if (dto.depth > zc::json::kMaxDepth) return zc::queue::Publication(pub.PublishEvent(ctx, dto.json));
  if (msg_id.empty()) return pub.PublishWrittenEventAsync(ctx, dto.json);
  return pub.PublishWrittenEventAsyncWithID(ctx, dto.json, msg_id);
}

// The message id of a record: the first 20 bytes of the SHA-256 of its JSON, in hexadecimal (40
// characters, the most a message id holds). The same record gives the same id in every process.
std::string MessageIDOf(std::string_view json) {
  uint8_t digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(json.data()), json.size(), digest);
  return zc::encryption::HexEncode(std::span<const uint8_t>(digest, 20));
}

// msg_id: see SendDTO; for a record that holds ids of its own made at each attempt, what it was
// made from names the message instead.
Error PublishDTO(QueuePublisher& pub, const Context& ctx, const std::string& team, int64_t domain, int64_t team_reroz,
                 std::vector<Object> events, std::string_view msg_id = {}) {
  auto dto = WriteDTO(team, domain, team_reroz, std::move(events));
  if (auto err = CheckSize(pub, dto); err) return err;
  return SendDTO(pub, ctx, dto, msg_id).Wait(ctx);
}

// A new random id ("" when the system's random source fails).
std::string NewID() {
  auto id = NewUUIDv4();
  return id ? *id : std::string();
}

// The current time in UTC as event date-time text.
std::string NowText() {
  return engine::FormatReading(engine::ZonedTime{std::chrono::time_point_cast<std::chrono::nanoseconds>(
                                                     std::chrono::system_clock::now()),
                                                 std::chrono::seconds(0)},
                               true);
}

// A value read as text: anything but null, a bool, an object or a list.
bool IsTextKind(const Value& value) {
  const auto& v = value.Get();
  return !std::holds_alternative<std::nullptr_t>(v) && !std::holds_alternative<bool>(v) && !value.IsObject() &&
         !std::holds_alternative<std::shared_ptr<loose::List>>(v);
}

bool IsText(const Object& o, const std::string& key) {
  auto it = o.Members().find(key);
  return it != o.Members().end() && IsTextKind(it->second);
}

// The display form of a camera name, as a part of the name.
std::string_view DisplayCameraNameOf(std::string_view name) {
  const auto dot = name.find('.');
  if (dot == std::string_view::npos) return name;
  std::string_view head = name.substr(0, dot);
  if (!head.empty() && (head[0] == '+' || head[0] == '-')) head.remove_prefix(1);
  if (head.empty() || head.size() > 19) return name;
  for (char c : head) {
    if (c < '0' || c > '9') return name;
  }
  int64_t number = 0;
  const char* end = name.data() + dot;
  const char* start = name.data() + (name[0] == '+' ? 1 : 0);  // stoll takes a plus sign, from_chars does not
  const auto read = std::from_chars(start, end, number);
  if (read.ec != std::errc() || read.ptr != end) return name;  // beyond the range of a 64-bit integer
  return name.substr(dot + 1);
}

// The camera id without its "hosts/" prefix and the camera name in its display form. Texts are
// changed in place; other values read as text are replaced by their text.
void CameraIDAndName(Object& e) {
  static const std::string kCameraID = "camera_id", kCameraName = "camera_name";
  auto& m = e.Members();
  auto id = m.find(kCameraID);
  if (id == m.end() || !IsTextKind(id->second)) return;
  if (const auto* text = id->second.As<std::string>()) {
    if (text->starts_with("hosts/")) id->second = Value(std::string_view(*text).substr(6));
  } else {
    std::string read = ReadText(e, kCameraID);
    if (read.starts_with("hosts/")) read.erase(0, 6);
    id->second = Value(std::move(read));
  }
  auto name = m.find(kCameraName);
  if (name == m.end() || !IsTextKind(name->second)) return;
  if (const auto* text = name->second.As<std::string>()) {
    const auto display = DisplayCameraNameOf(*text);
    if (display.size() != text->size()) name->second = Value(display);
  } else {
    name->second = Value(DisplayCameraNameOf(ReadText(e, kCameraName)));
  }
}

}  // namespace

const Error& ErrEventsTooLarge() {
  static const Error& e = *new Error(NewError("events too large for the queue"));
  return e;
}

const Error& ErrInvalidEvent() {
  static const Error& e = *new Error(NewError("invalid event"));
  return e;
}

const Error& ErrColumnTypesUnavailable() {
  static const Error& e = *new Error(NewError("the column types of the event tables cannot be read"));
  return e;
}

struct Service::ColumnTypes {
  explicit ColumnTypes(storage::datatype::StorageColumnsTypes t, std::chrono::steady_clock::time_point at)
      : types(std::move(t)), index(types), read(at) {}
  ColumnTypes(const ColumnTypes&) = delete;  // the index points into types
  ColumnTypes& operator=(const ColumnTypes&) = delete;
  const storage::datatype::StorageColumnsTypes types;
  const storage::ColumnTypesIndex index;
  const std::chrono::steady_clock::time_point read;
};

Result<std::shared_ptr<const Service::ColumnTypes>> Service::ReadColumnTypes(const Context& ctx) {
  if (!c_.columnTypes) return std::shared_ptr<const ColumnTypes>();
  const auto now = std::chrono::steady_clock::now();
  bool again = false;
  {
    std::lock_guard lock(types_mu_);
    if (types_ && (now - types_->read < c_.columnTypesKept || types_reading_)) return types_;
    types_reading_ = true;
    again = types_ != nullptr;
  }
  // Read again, with types at hand: a catalog that does not answer (a frozen database) holds the
  // push for kTypesRereadWait at most, not for its whole time, which its publication needs.
  auto read = [&] {
    if (!again) return c_.columnTypes(ctx);
    const Bounded bounded(ctx, kTypesRereadWait);
    return c_.columnTypes(bounded.ctx);
  }();
  std::lock_guard lock(types_mu_);
  types_reading_ = false;
  if (!read) {
    if (types_) {
      // The types change only with the schema: while the catalog cannot be read, pushes are
      // checked against the last ones read, and the next read is tried a kept time later.
      logger::Log().WithError(read.error()).Warn("the event tables' column types cannot be read: the last ones read are used");
      types_ = std::make_shared<const ColumnTypes>(storage::datatype::StorageColumnsTypes(types_->types), now);
      return types_;
    }
    return Fail(WrapWithText(fmt::format("{}: {}", ErrColumnTypesUnavailable(), read.error()),
                             {ErrColumnTypesUnavailable(), read.error(), ErrUnavailable()}));
  }
  types_ = std::make_shared<const ColumnTypes>(std::move(*read), now);
  return types_;
}

Error Service::CheckPush(const Context& ctx, std::span<const Object> events, const std::string& team_id,
                         int64_t domain_id, std::string_view place) {
  auto types = ReadColumnTypes(ctx);
  if (!types) return types.error();
  if (!*types) return {};
  for (size_t i = 0; i < events.size(); ++i) {
    if (auto err = storage::EncodeEventRow(events[i], domain_id, team_id, (*types)->index); err) {
      if (place.empty()) return Errorf("{}: {}", ErrInvalidEvent(), err);
      return Errorf("{}: {}{}: {}", ErrInvalidEvent(), place, i, err);
    }
  }
  return {};
}

std::shared_ptr<QueuePublisher> PublisherOf(std::shared_ptr<queue::Client> c) {
  return std::make_shared<Publisher>(std::move(c));
}
std::shared_ptr<ConfigSyncClient> ConfigSyncOf(std::shared_ptr<client::ConfigSyncRestClient> c) {
  return std::make_shared<ConfigSync>(std::move(c));
}

Metrics::Metrics(metrics::Registry& r)
    : events_(Counter(r, "supplier_events_processed_total", "Total events processed by service")),
      dto_(Counter(r, "supplier_dto_total", "Total containers with events processed")),
      errors_(Counter(r, "supplier_errors_total", "Total errors occurred during events processing by service")),
      ack_errors_(Counter(r, "supplier_ack_errors_total",
                          "Total errors occurred at acknowledgement to messages from broker during events processing "
                          "by service")),
      conn_losses_(Counter(r, "supplier_queue_connection_losses_total",
                           "Total connection losses to messages broker by service")) {
  r.MustRegister(std::make_shared<metrics::GaugeFunc>(
                     metrics::Opts{"supplier_queue_connections_down", "Queue connections of the process that are down now"},
                     [] { return static_cast<double>(zc::queue::ConnectionsDown()); }),
                 "register supplier metrics: ");
}
void Metrics::RegisterEvents(int64_t n) { (*events_)->Add(static_cast<double>(n)); }
void Metrics::RegisterEventsDTO() { (*dto_)->Inc(); }
void Metrics::RegisterError() { (*errors_)->Inc(); }
void Metrics::RegisterMessageAckError() { (*ack_errors_)->Inc(); }
void Metrics::RegisterQueueConnectionLoss() { (*conn_losses_)->Inc(); }

std::string DisplayCameraName(std::string_view name) { return std::string(DisplayCameraNameOf(name)); }

Error Service::Start() {
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel_ = cancel;
  if (c_.auditEventsSub) {
    auto handler = [this](const Context& mctx, std::string_view body) { return ProcessZarnexNetAuditEvent(mctx, body); };
    if (auto err = c_.auditEventsSub->Subscribe(ctx, 10, handler); err) {
      logger::Log().WithError(err).Error("failed to subscribe to ZarnexNet audit events queue");
      return Errorf("failed to subscribe to ZarnexNet audit events queue: {}", err);
    }
  }
  logger::Log().WithField("batch_size", int64_t{10}).Info("Supplier events service successfully started");
  return {};
}

Error Service::Stop() {
  if (cancel_) cancel_();
  if (c_.auditEventsSub) {
    if (auto err = c_.auditEventsSub->Unsubscribe(); err) {
      logger::Log().WithError(err).Error("failed to unsubscribe from ZarnexNet audit events queue");
      return Errorf("failed to unsubscribe from ZarnexNet audit events queue: {}", err);
    }
  }
  logger::Log().Info("events service successfully stopped");
  return {};
}

Error Service::CheckEventCount(size_t n) const {
  // The least an event takes in a record, however small it came: {"time_utc_full":""} and a comma.
  constexpr int64_t kLeastEventBytes = 21;
  const int64_t limit = c_.eventsPub ? c_.eventsPub->MaxEventBytes() : 0;
  if (limit <= 0 || static_cast<int64_t>(n) <= limit / kLeastEventBytes) return {};
  return Errorf("{}: {} events, at most {} bytes", ErrEventsTooLarge(), n, limit);
}

Error Service::ProcessDataloaderEvents(const Context& request_ctx, const std::string& team_id, int64_t domain_id,
                                       int64_t team_reroz_id, std::vector<Object> events) {
  const Bounded bounded(request_ctx, c_.publishLimit);
  const Context& ctx = bounded.ctx;
  auto l = logger::Log().WithField("domain_id", domain_id);
  if (events.empty()) {
    l.Debug("No events to process");
    return {};
  }
  l.Trace("Trying to process events from ZarnexNext");
  // An event of the first schema names its camera only once it is converted.
  events = ConvertEventsIfNeeded(std::move(events));
  for (auto& e : events) CameraIDAndName(e);
  if (c_.configSync) {
    auto cameras = c_.configSync->GetCamerasByParams(domain_id, true, true);
    if (!cameras) {
      l.WithError(cameras.error()).Error("failed to fetch domain cameras from ConfigSync");
      if (c_.metrics) c_.metrics->RegisterError();
    } else {
      l.Trace("successfully got domain cameras from ConfigSync");
      for (auto& e : events) {
        auto it = cameras->find(ReadText(e, "camera_id"));
        if (it == cameras->end()) {
          e.Put("camera_group_id", Value(std::string(kDefaultCameraGroupID)));
          continue;
        }
        e.Put("camera_display_id", Value(it->second.DisplayID));
        e.Put("camera_group_id", Value(it->second.GroupID));
        e.Put("camera_group_name", Value(it->second.GroupName));
        e.Put("camera_name", Value(DisplayCameraName(it->second.DisplayName)));
      }
    }
  }
  static const std::string kTimeUTC = "time_utc", kTimeUTCFull = "time_utc_full", kType = "type";
  std::vector<Object> alerts;
  std::string type;
  for (auto& e : events) {
    e.Members()[kTimeUTCFull] = Value(ReadText(e, kTimeUTC));
    if (ReadTextInto(e, kType, type) == "alert") alerts.push_back(e);
  }
  // Each event as the writer will take it; one it would drop refuses the push.
  if (auto err = CheckPush(ctx, events, team_id, domain_id, "event "); err) {
    if (c_.metrics) c_.metrics->RegisterError();
    l.WithError(err).Error("failed to check the events of the push");
    return err;
  }
  const auto n = static_cast<int64_t>(events.size());
  const bool with_alerts = !alerts.empty();
  const auto alert_count = static_cast<int64_t>(alerts.size());
  // Both records are written first: one the queue cannot carry refuses the push before either is
  // sent (the main record holds the alerts too).
  WrittenDTO alerts_dto;
  if (with_alerts) alerts_dto = WriteDTO(team_id, domain_id, team_reroz_id, std::move(alerts));
  auto main_dto = WriteDTO(team_id, domain_id, team_reroz_id, std::move(events));
  if (auto err = CheckSize(*c_.eventsPub, main_dto); err) {
    if (c_.metrics) c_.metrics->RegisterError();
    l.WithError(err).Error("failed to write main DTO with events to the messages queue");
    return Errorf("failed to write events to the messages queue: {}", err);
  }
  std::optional<zc::queue::Publication> alerts_sent;
  // The alerts' record names the push's team and domain and holds its alert events as converted:
  // the same push sent again gives the same id, and the stream keeps one copy of its alerts.
  std::string alerts_id;
  if (with_alerts) {
    l.WithField("alert_count", alert_count)
        .Trace("Trying to write DTO with alert events to ZarnexNet cloud queue (in advance)");
    if (auto err = CheckSize(*c_.rerozPub, alerts_dto); err) {
      alerts_sent.emplace(err);
    } else {
      if (alerts_dto.depth <= zc::json::kMaxDepth) alerts_id = MessageIDOf(alerts_dto.json);
      alerts_sent.emplace(SendDTO(*c_.rerozPub, ctx, alerts_dto, alerts_id));
    }
  }
  if (c_.metrics) {
    c_.metrics->RegisterEventsDTO();
    c_.metrics->RegisterEvents(n);
  }
  l.Debug("Trying to write main DTO with events to the messages queue");
  // The main record names the push's team and domain and holds all its events as converted, so
  // its id is that of this push alone: a pusher's resend of a push that failed stores its events
  // once (the writer stores each message it is given), while a push of another site, or one that
  // differs in any value, is another record.
  auto main_sent = SendDTO(*c_.eventsPub, ctx, main_dto, MessageIDOf(main_dto.json));
  // Both are in flight; their acknowledgements are awaited together.
  Error main_err = main_sent.Wait(ctx);
  if (alerts_sent) {
    if (auto err = alerts_sent->Wait(ctx); err) {
      if (c_.metrics) c_.metrics->RegisterError();
      l.WithError(err).Error("failed to write DTO with alerts to ZarnexNet cloud queue");
      // A push answered success is not sent again: its alerts are kept, under the id of the
      // attempt that failed (which may yet have reached the server), until the queue takes them.
      // A push that fails is sent again by its pusher, alerts and all.
      if (!main_err && !alerts_id.empty()) {
        if (auto kept = c_.rerozPub->PublishEventKeptWithID(ctx, alerts_dto.json, alerts_id); kept) {
          l.WithError(kept).Error("alerts of the push lost: the queue cannot keep them");
        }
      }
    }
  }
  if (main_err) {
    if (c_.metrics) c_.metrics->RegisterError();
    l.WithError(main_err).Error("failed to write main DTO with events to the messages queue");
    return Errorf("failed to write events to the messages queue: {}", main_err);
  }
  return {};
}

Error Service::ProcessStatusEvent(const Context& request_ctx, const std::string& team_id, int64_t domain_id,
                                  int64_t team_reroz_id, const Object& status) {
  const Bounded bounded(request_ctx, c_.publishLimit);
  const Context& ctx = bounded.ctx;
  auto l = logger::Log().WithField("domain_id", domain_id);
  l.Trace("Trying to process status events and write to the messages queue");
  Error conv;
  if (!IsText(status, "status")) {
    conv = NewError("status absent");
  } else if (!IsText(status, "event_id") || !zc::cast::TryUUID(Value(ReadText(status, "event_id")))) {
    conv = NewError("event id absent");
  }
  if (conv) {
    l.WithError(conv).Error("failed to convert status event");
    if (c_.metrics) c_.metrics->RegisterError();
    return Errorf("{}: {}", ErrInvalidEvent(), conv);
  }
  Object out;
  out.Put("id", Value(NewID()));
  out.Put("time_utc", Value(NowText()));
  out.Put("status", Value(ReadText(status, "status")));
  out.Put("event_id", Value(ReadText(status, "event_id")));
  out.Put("comment", Value(ReadText(status, "comment")));
  out.Put("user_name", Value(ReadText(status, "user")));
  out.Put("type", Value("status"));
  if (auto err = CheckPush(ctx, std::span<const Object>(&out, 1), team_id, domain_id, ""); err) {
    if (c_.metrics) c_.metrics->RegisterError();
    l.WithError(err).Error("failed to check the status");
    return err;
  }
  if (c_.metrics) {
    c_.metrics->RegisterEventsDTO();
    c_.metrics->RegisterEvents(1);
  }
  l.Trace("Trying to write dto with status to the messages queue");
  if (auto err = PublishDTO(*c_.eventsPub, ctx, team_id, domain_id, team_reroz_id, {out}); err) {
    if (c_.metrics) c_.metrics->RegisterError();
    l.WithError(err).Error("failed to write dto with status to the messages queue");
    return Errorf("failed to write status to the messages queue: {}", err);
  }
  return {};
}

Result<Object> ValidateAndConvertPsimEvent(const Object& e) {
  static constexpr std::pair<const char*, const char*> kRequired[] = {
      {"event_type", "event type absent"},       {"server_id", "server id absent"},
      {"object_id", "object id absent"},         {"object_name", "object name absent"},
      {"object_type", "object type absent"},     {"operator_id", "operator id absent"},
      {"operator_name", "operator name absent"}, {"region_id", "region id absent"},
      {"region_name", "region name absent"},     {"datetime", "event datetime absent"}};
  for (auto [key, msg] : kRequired) {
    if (!IsText(e, key)) return Fail(NewError(msg));
  }
  const std::string datetime = ReadText(e, "datetime");
  if (!IsEventDateTime(datetime)) {
    return Fail(NewError("failed to parse event datetime: cannot parse \"" + datetime + "\" as event date-time"));
  }
  if (!IsText(e, "time_utc")) return Fail(NewError("event time in UTC absent"));
  const std::string utc = ReadText(e, "time_utc");
  if (!IsEventDateTime(utc)) {
    return Fail(NewError("failed to parse event time UTC: cannot parse \"" + utc + "\" as event date-time"));
  }
  Object out;
  out.Put("id", Value(NewID()));
  out.Put("type", Value("psim"));
  out.Put("version", Value(int64_t{1}));
  out.Put("datetime", Value(datetime));
  out.Put("time_utc", Value(utc));
  if (auto err = event::EnrichTime(out); err) return Fail(Errorf("failed to parse event datetime: {}", err));
  for (auto key : {"event_type", "server_id", "object_id", "object_name", "object_type", "operator_id",
                   "operator_name", "region_id", "region_name"}) {
    out.Put(key, Value(ReadText(e, key)));
  }
  if (auto comment = ReadText(e, "comment"); !comment.empty()) out.Put("comments", Value(comment));
  for (const auto& [k, v] : e.Members()) {
    if (k.starts_with("user_param_")) out.Put(k, v);
  }
  return out;
}

Error Service::ProcessPsimEvents(const Context& request_ctx, const std::string& team_id, int64_t domain_id,
                                 int64_t team_reroz_id, int64_t user_reroz_id, const std::vector<Object>& events) {
  const Bounded bounded(request_ctx, c_.publishLimit);
  const Context& ctx = bounded.ctx;
  auto l = logger::Log().WithField("domain_id", domain_id).WithField("user_reroz_id", user_reroz_id);
  l.Trace("Trying to process PSIM events");
  std::vector<Object> accepted;
  Error rejected;
  for (size_t i = 0; i < events.size(); ++i) {
    auto conv = ValidateAndConvertPsimEvent(events[i]);
    if (!conv) {
      l.WithError(conv.error()).Error("failed to convert PSIM event");
      if (c_.metrics) c_.metrics->RegisterError();
      if (!rejected) rejected = Errorf("{}: PSIM event {}: {}", ErrInvalidEvent(), i, conv.error());
      continue;
    }
    conv->Put("user_reroz_id", Value(user_reroz_id));
    conv->Put("time_utc_full", Value(ReadText(*conv, "time_utc")));
    accepted.push_back(std::move(*conv));
  }
  if (accepted.empty() && !rejected) {
    l.Error("no PSIM events for sending to message queue");
    return NewError("no PSIM events for sending to message queue");
  }
  // A success must not hide a dropped event: the whole batch is refused, nothing is published.
  if (rejected) return rejected;
  if (auto err = CheckPush(ctx, accepted, team_id, domain_id, "PSIM event "); err) {
    if (c_.metrics) c_.metrics->RegisterError();
    l.WithError(err).Error("failed to check PSIM events");
    return err;
  }
  if (c_.metrics) {
    c_.metrics->RegisterEventsDTO();
    c_.metrics->RegisterEvents(static_cast<int64_t>(events.size()));
  }
  l.Trace("Trying to write dto with PSIM events to the messages queue");
  // Each converted event has an id of its own, new at each push, so the message is named by the
  // push as it came (the caller's team, domain and user and the events as sent, with their own
  // times): the same batch sent again after a failure is stored once, another batch is another.
  std::string pushed = fmt::format("psim\n{}\n{}\n{}\n{}\n", team_id, domain_id, team_reroz_id, user_reroz_id);
  for (const auto& e : events) {
    if (auto text = e.JSON()) pushed += *text;
    pushed += '\n';
  }
  if (auto err = PublishDTO(*c_.eventsPub, ctx, team_id, domain_id, team_reroz_id, std::move(accepted),
                            MessageIDOf(pushed));
      err) {
    if (c_.metrics) c_.metrics->RegisterError();
    l.WithError(err).Error("failed to write dto with PSIM events to the messages queue");
    return Errorf("failed to write PSIM events to the messages queue: {}", err);
  }
  l.Trace("PSIM events successfully written to the messages queue");
  return {};
}


namespace {

bool IsDomainStatus(const Object& m) {
  const auto t = ReadText(m, "event_type");
  return t == "audit.domain.online" || t == "audit.domain.offline";
}

int64_t IntOf(const Object& m, const std::string& key) {
  auto it = m.Members().find(key);
  if (it == m.Members().end()) return 0;
  auto v = zc::cast::TryInt64(it->second);
  return v ? *v : 0;
}

int64_t CalculateDomainIDFromEvent(const Object& m) { return std::max(IntOf(m, "domain__id"), IntOf(m, "domain_id")); }

std::optional<Object> ObjectAt(const Object& m, const std::string& key) {
  auto it = m.Members().find(key);
  if (it == m.Members().end()) return std::nullopt;
  if (auto o = it->second.As<Object>()) return *o;
  if (auto p = it->second.As<std::shared_ptr<loose::PlainMap>>()) return Object(*p);
  return std::nullopt;
}

Error PrepareDomainStatusAuditEvent(Object& m) {
  if (!IsDomainStatus(m)) return {};
  if (CalculateDomainIDFromEvent(m) == 0) return NewError("domain id absent");
  Object params = ObjectAt(m, "parameters").value_or(Object());
  const auto domain = ReadText(m, "domain");
  if (!domain.empty() && ReadText(params, "domain").empty()) params.Put("domain", Value(domain));
  if (!params.Empty()) m.Put("parameters", Value(params));
  return {};
}

// A JSON object as compact text, keys sorted, <, > and & escaped.
std::optional<std::string> ObjectJSON(const Object& o) {
  auto text = o.JSON();
  if (!text) return std::nullopt;
  return *text;
}

// The failure of an audit event that a neighbour caused (the back end that knows the user's team
// did not answer, the queue did not take the record): marked so, it says nothing about the
// event, which the queue then offers again until it is taken. Its text stays as it is.
Error Unavailable(const Error& err, bool neighbour) {
  if (!neighbour) return err;
  return WrapWithText(err.Message(), {err, ErrUnavailable()});
}

engine::ZonedTime Zoned(zc::Time t, int offset) {
  auto ns = std::chrono::nanoseconds(t.Nanosecond());
  auto instant = engine::Instant(std::chrono::seconds(t.Unix())) + ns;
  return engine::ZonedTime{instant, std::chrono::seconds(offset)};
}

}  // namespace

Result<AuditConversion> ValidateAndConvertZarnexNetAuditEvent(const Object& m) {
  const bool status = IsDomainStatus(m);
  int64_t user_id = 0;
  {
    auto it = m.Members().find("user_id");
    auto v = it == m.Members().end() ? Result<int64_t>(Fail(NewError("absent"))) : zc::cast::TryInt64(it->second);
    if (v) {
      user_id = *v;
    } else if (!status) {
      return Fail(NewError("user id absent"));
    }
  }
  std::string user_name;
  if (IsText(m, "user_name")) {
    user_name = ReadText(m, "user_name");
  } else if (!status) {
    return Fail(NewError("user name absent"));
  }
  if (!IsText(m, "event_type")) return Fail(NewError("event type absent"));
  if (!IsText(m, "timestamp")) return Fail(NewError("event timestamp absent"));
  int offset = 0;
  auto ts = zc::Time::ParseRFC3339(ReadText(m, "timestamp"), &offset);
  if (!ts) return Fail(Errorf("failed to parse event timestamp: {}", ts.error()));

  Object out;
  out.Put("user_role", Value(ReadText(m, "user_role")));
  out.Put("version", Value(int64_t{1}));
  out.Put("id", Value(NewID()));
  out.Put("type", Value("audit"));
  out.Put("time_utc", Value(engine::FormatReading(Zoned(*ts, 0), true)));
  out.Put("datetime", Value(engine::FormatReading(Zoned(*ts, offset), true)));
  std::optional<int> zone_offset;
  if (auto name = ReadText(m, "time_zone"); !name.empty()) {
    try {
      const auto* zone = date::locate_zone(name);
      auto info = zone->get_info(std::chrono::sys_seconds(std::chrono::seconds(ts->Unix())));
      zone_offset = static_cast<int>(info.offset.count());
      out.Put("datetime", Value(engine::FormatReading(Zoned(*ts, *zone_offset), true)));
    } catch (const std::exception& e) {
      logger::Log().WithField("error", std::string(e.what())).Debug("load location error");
    }
  }
  if (auto err = event::EnrichTime(out); err) return Fail(Errorf("failed to parse event timestamp: {}", err));
  if (zone_offset) out.Put("utc_offset", Value(int64_t{*zone_offset}));
  if (!user_name.empty()) out.Put("user_name", Value(user_name));
  out.Put("event_type", Value(ReadText(m, "event_type")));
  for (auto key : {"ip", "description"}) {
    if (auto v = ReadText(m, key); !v.empty()) out.Put(key, Value(v));
  }
  for (auto key : {"parameters", "previous_parameters"}) {
    if (auto o = ObjectAt(m, key)) {
      if (auto text = ObjectJSON(*o)) out.Put(key, Value(*text));
    }
  }
  out.Put("source", Value("reroz"));
  return AuditConversion{std::move(out), user_id, CalculateDomainIDFromEvent(m)};
}

Error Service::ProcessZarnexNetAuditEvent(const Context& ctx, std::string_view payload) {
  if (c_.metrics) c_.metrics->RegisterEvents(1);
  auto l = logger::Log();
  l.Trace("Trying to process audit event from ZarnexNet");
  auto fail = [&](const char* line, Error err) {
    l.WithError(err).Error(line);
    if (c_.metrics) c_.metrics->RegisterError();
    return err;
  };
  // A message that can never become an audit event, whatever its later deliveries: the queue
  // drops it at once instead of handing it again (and counting it again) until they are spent.
  auto refuse = [&](const char* line, Error err) { return zc::queue::Undeliverable(fail(line, std::move(err))); };
  auto parsed = loose::ParseJSON(payload);
  if (!parsed) {
    return refuse("failed to unmarshal audit event from ZarnexNet",
                  Errorf("failed to unmarshal audit event payload: {}", parsed.error()));
  }
  if (parsed->IsNull()) {
    return refuse("failed to unmarshal audit event from ZarnexNet",
                  NewError("failed to unmarshal audit event payload: empty response"));
  }
  auto map = parsed->As<std::shared_ptr<loose::PlainMap>>();
  if (!map) return refuse("failed to convert audit event", NewError("failed to convert audit event"));
  Object message(*map);
  if (auto err = PrepareDomainStatusAuditEvent(message); err) {
    return refuse("failed to prepare domain status audit event from ZarnexNet", err);
  }
  auto conv = ValidateAndConvertZarnexNetAuditEvent(message);
  if (!conv) return refuse("failed to validate and convert audit event from ZarnexNet", conv.error());
  conv->event.Put("time_utc_full", Value(ReadText(conv->event, "time_utc")));
  l.WithField("user_id", conv->user_id).WithField("domain_id", conv->domain_id).Trace("Converted audit event from ZarnexNet");

  std::string team;
  int64_t team_reroz = 0;
  if (conv->user_id != 0) {
    auto claims = c_.authByUserID ? c_.authByUserID(conv->user_id)
                                  : Result<auth::ZarnexDataClaims>(Fail(NewError("no authenticator")));
    if (!claims) {
      l.WithError(claims.error()).Error("failed to get team ID by user cloud ID from ZarnexData backend");
      return fail("failed to write audit event to the messages queue",
                  Unavailable(Errorf("failed to authenticate user by cloud ID: {}", claims.error()),
                              !Is(claims.error(), auth::ErrRefused())));
    }
    l.WithField("team_id", claims->TeamID).Debug("successfully got team ID from ZarnexData backend");
    team = claims->TeamID;
    team_reroz = conv->user_id;
  }
  l.Trace("Trying to write dto with audit event from ZarnexNet to the messages queue");
  // The audit event's id is new at each handling, so the message is named by the cloud's message
  // as it came: a message offered again after a publish whose acknowledgement was lost (which
  // the queue had stored) gives its audit event once.
  if (auto err = PublishDTO(*c_.eventsPub, ctx, team, conv->domain_id, team_reroz, {conv->event},
                            MessageIDOf("audit\n" + std::string(payload)));
      err) {
    l.WithError(err).Error("failed to write dto with audit event from ZarnexNet to the messages queue");
    return fail("failed to write audit event to the messages queue",
                Unavailable(Errorf("failed to publish audit event: {}", err),
                            !Is(err, ErrEventsTooLarge()) && !Is(err, zc::queue::ErrPayloadTooLarge())));
  }
  return {};
}

}  // namespace zc::data::supplier
