#include "common/queue/queue.h"

#include <algorithm>
#include <optional>

#include <boost/json/monotonic_resource.hpp>

#include "common/boostlib/json_parse.h"
#include "common/commonutil/requestid.h"
#include "common/json/codec.h"
#include "common/queue/jetstream.h"
#include "common/queue/stan.h"
#include "common/strings.h"

namespace zc::queue {

namespace {

using commonutil::GetRequestIdFromCtx;
using commonutil::kLoggerKey;
using commonutil::kXRequestIDField;
using commonutil::kXRequestIDKey;

// Compact JSON with object members sorted by key (byte order), as the handlers have always seen
// payloads. Integers keep every digit; other numbers take the shortest form.
void WriteCanonical(json::Writer& w, const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::array:
      w.BeginArray();
      for (const auto& e : v.get_array()) WriteCanonical(w, e);
      w.EndArray();
      return;
    case boost::json::kind::object: {
      const auto& obj = v.get_object();
      std::vector<const boost::json::key_value_pair*> members;
      members.reserve(obj.size());
      for (const auto& kv : obj) members.push_back(&kv);
      // Duplicate keys: the last one wins, as a decoder into a map would keep it.
      std::stable_sort(members.begin(), members.end(),
                       [](const auto* a, const auto* b) { return a->key() < b->key(); });
      w.BeginObject();
      for (size_t i = 0; i < members.size(); ++i) {
        if (i + 1 < members.size() && members[i + 1]->key() == members[i]->key()) continue;
        w.Key(members[i]->key());
        WriteCanonical(w, members[i]->value());
      }
      w.EndObject();
      return;
    }
    default:
      w.Value(v);
  }
}

}  // namespace

bool IsJetStreamEnabled(const NewQueueParams& params) {
  return !params.JetStreamURLs.empty() && !params.JetStreamURLs.front().empty();
}

namespace {

// The envelope up to its payload, with room for the rest.
std::string EnvelopeHead(std::string_view requestId, size_t payloadSize) {
  std::string out;
  out.reserve(payloadSize + requestId.size() + 48);
  out += R"({"isWrappedData":true,"requestId":)";
  log::AppendJSONString(out, requestId, true);
  out += R"(,"payload":)";
  return out;
}

}  // namespace

std::string WrapWrittenQueueEvent(std::string_view requestId, std::string_view eventJSON) {
  std::string out = EnvelopeHead(requestId, eventJSON.size());
  out += eventJSON;
  out += '}';
  return out;
}

Result<std::string> WrapQueueEvent(std::string_view requestId, std::string_view eventJSON) {
  std::string out = EnvelopeHead(requestId, eventJSON.size());
  if (eventJSON.empty()) {
    out += "null";
  } else {
    auto parsed = json::ParseText(eventJSON);
    if (!parsed) return Fail(parsed.error());
    json::Writer w(out);
    w.Value(*parsed);
  }
  out += '}';
  return out;
}

Result<UnwrappedQueueMsg> UnwrapRawQueueMsg(std::string_view body) {
  auto fail = [&](const Error& cause) {
    return Fail(Errorf("failed unmarshal raw queue event {}, with error: {}", body, cause));
  };
  // The tree lives only until the payload is written again: its memory comes from the stack
  // and one growing block, not an allocation per node.
  unsigned char stack[4096];
  boost::json::monotonic_resource mr(stack, sizeof(stack));
  boost::system::error_code ec;
  boost::json::parse_options opts;
  opts.max_depth = json::kMaxDepth;
  std::optional<boost::json::value> parsed(boostjson::Parse(body, ec, opts, boost::json::storage_ptr(&mr)));
  if (ec) return fail(NewError("json: " + ec.message()));
  if (!parsed->is_object() && !parsed->is_null()) {
    return fail(NewError(fmt::format("cannot unmarshal {} into the queue message envelope", json::KindName(*parsed))));
  }
  bool wrapped = false;
  std::string requestId;
  const boost::json::value* payload = nullptr;
  if (parsed->is_object()) {
    for (const auto& kv : parsed->get_object()) {
      const auto& v = kv.value();
      if (EqualFold(kv.key(), "isWrappedData")) {
        if (v.is_bool()) wrapped = v.get_bool();
        else if (!v.is_null()) return fail(json::ReadError("isWrappedData", "bool", v));
      } else if (EqualFold(kv.key(), "requestId")) {
        if (v.is_string()) requestId.assign(v.get_string().data(), v.get_string().size());
        else if (!v.is_null()) return fail(json::ReadError("requestId", "string", v));
      } else if (EqualFold(kv.key(), "payload")) {
        payload = &v;
      }
    }
  }
  if (!wrapped) return UnwrappedQueueMsg{{}, std::string(body)};
  UnwrappedQueueMsg out{std::move(requestId), {}};
  if (payload == nullptr) {
    out.eventJSON = "null";
  } else {
    json::Writer w(out.eventJSON);
    WriteCanonical(w, *payload);
  }
  return out;
}

struct Queue::Shared {
  log::Logger logger;
  std::atomic<std::shared_ptr<QueueMetrics>> metrics;
};

Queue::Queue(std::unique_ptr<NatsQueue> backend, log::Logger logger)
    : shared_(std::make_shared<Shared>()), backend_(std::move(backend)) {
  shared_->logger = std::move(logger);
  std::weak_ptr<Shared> weak = shared_;
  backend_->SetLossObserver([weak](std::string_view subject) {
    if (auto s = weak.lock()) {
      if (auto m = s->metrics.load()) m->CountLostEvent(subject);
    }
  });
}

Queue::~Queue() = default;

void Queue::SetMetrics(std::shared_ptr<QueueMetrics> metrics) { shared_->metrics.store(std::move(metrics)); }

RawHandler Queue::MakeRawHandler(std::string subject, EventHandler handler) {
  return [shared = shared_, subject = std::move(subject), handler = std::move(handler)](std::string_view body) -> Error {
    auto msg = UnwrapRawQueueMsg(body);
    if (!msg) {
      return Errorf("failed unmarshal raw Queue msg: {}, for subject: {}, with error: {}", body, subject, msg.error());
    }
    Context ctx = Context::Background()
                      .WithValue(std::string(kXRequestIDKey), msg->requestId)
                      .WithValue(std::string(kLoggerKey), shared->logger.WithField(std::string(kXRequestIDField), msg->requestId));
    struct Measure {
      std::shared_ptr<QueueMetrics> metrics;
      std::string_view subject;
      std::chrono::steady_clock::time_point start;
      ~Measure() {
        if (metrics) metrics->MeasureEventHandlingDuration(subject, std::chrono::steady_clock::now() - start);
      }
    } measure{shared->metrics.load(), subject, {}};
    if (measure.metrics) measure.start = std::chrono::steady_clock::now();
    return handler(ctx, msg->eventJSON);
  };
}

Error Queue::ListenEvent(const Context&, std::string_view subject, model::ListenEventParams* params,
                         EventHandler handler) {
  if (params == nullptr) return NewError("listen event params not set");
  return backend_->ListenForEvent(subject, *params, MakeRawHandler(std::string(subject), std::move(handler)));
}

Error Queue::ListenEventInQueueGroup(const Context&, std::string_view subject, model::ListenEventParams* params,
                                     EventHandler handler) {
  if (params == nullptr) return NewError("listen event params not set");
  return backend_->ListenForEventInQueueGroup(subject, *params,
                                              MakeRawHandler(std::string(subject), std::move(handler)));
}

Error Queue::PublishEventJSON(const Context& ctx, std::string_view subject, std::string_view eventJSON) {
  auto body = WrapQueueEvent(GetRequestIdFromCtx(ctx), eventJSON);
  if (!body) {
    return Errorf("failed convert event data: {} for subject: {}, into queue msg, with error: {}", eventJSON, subject,
                  body.error());
  }
  return backend_->PublishEvent(ctx, subject, *body);
}

Error Queue::PublishWrittenEventJSON(const Context& ctx, std::string_view subject, std::string_view eventJSON) {
  return PublishWrittenEventAsync(ctx, subject, eventJSON).Wait(ctx);
}

Publication Queue::PublishWrittenEventAsync(const Context& ctx, std::string_view subject, std::string_view eventJSON) {
  // The envelope is written into a buffer of the thread, which the back end copies into its
  // message: no allocation of its own once the buffer has grown.
  thread_local std::string body;
  const auto* requestId = ctx.ValueAs<std::string>(kXRequestIDKey);
  body.clear();
  body += R"({"isWrappedData":true,"requestId":)";
  log::AppendJSONString(body, requestId != nullptr ? std::string_view(*requestId) : std::string_view(), true);
  body += R"(,"payload":)";
  body += eventJSON;
  body += '}';
  return backend_->PublishAsync(ctx, subject, body);
}

Error Queue::ListenEventDeferred(std::string_view subject, model::ListenEventParams* params, bool inGroup,
                                 DeferredHandler handler) {
  if (params == nullptr) return NewError("listen event params not set");
  return backend_->ListenForEventDeferred(subject, *params, inGroup, std::move(handler));
}

Error NatsQueue::ListenForEventDeferred(std::string_view subject, model::ListenEventParams& params, bool inGroup,
                                        DeferredHandler handler) {
  RawHandler raw = [h = std::move(handler)](std::string_view body) {
    Delivery none;
    return h(body, none);
  };
  return inGroup ? ListenForEventInQueueGroup(subject, params, std::move(raw))
                 : ListenForEvent(subject, params, std::move(raw));
}

Delivery& Delivery::operator=(Delivery&& o) noexcept {
  if (this != &o) {
    this->~Delivery();
    new (this) Delivery(std::move(o));
  }
  return *this;
}

Delivery::~Delivery() {
  if (msg_ != nullptr) ops_->release(std::exchange(msg_, nullptr), owner_.get());
}

void Delivery::Ack() {
  if (msg_ != nullptr) ops_->ack(std::exchange(msg_, nullptr), owner_.get());
}

void Delivery::Fail(const Error& err) {
  if (msg_ != nullptr) ops_->fail(std::exchange(msg_, nullptr), owner_.get(), err);
}

void Delivery::InProgress() {
  if (msg_ != nullptr) ops_->progress(msg_, owner_.get());
}

uint64_t Delivery::NumDelivered() const { return msg_ != nullptr ? ops_->delivered(msg_) : 0; }

uint64_t Delivery::StreamSequence() const { return msg_ != nullptr ? ops_->sequence(msg_) : 0; }

Error Queue::Disconnect() { return backend_->Disconnect(); }

void Queue::UnsubscribeNonGroup() { backend_->UnsubscribeNonGroup(); }

void Queue::StopListening() { backend_->StopListening(); }

uint64_t Queue::PublishLossCount() const { return backend_->PublishLossCount(); }

Result<std::unique_ptr<Queue>> NewQueueV2(NewQueueParams params) {
  auto fillCommon = [&](auto& p) {
    p.Logger = params.Logger;
    p.ServiceName = params.ServiceName;
    p.Hostname = params.Hostname;
    p.TLSEnable = params.TLSEnable;
    p.TLSSkipVerify = params.TLSSkipVerify;
  };
  std::unique_ptr<NatsQueue> backend;
  if (IsJetStreamEnabled(params)) {
    jetstream::NewJetStreamParams p;
    fillCommon(p);
    p.JestStreamServers = params.JetStreamURLs;
    p.FailedMessageMaxDeliveries = params.FailedMessageMaxDeliveries;
    p.FailedMessageRedeliveryDelay = params.FailedMessageRedeliveryDelay;
    p.PublishAttempts = params.PublishAttempts;
    p.PublishRetryBackoff = params.PublishRetryBackoff;
    p.PublishAckWait = params.PublishAckWait;
    auto q = jetstream::NewJetStreamQueueV2(std::move(p));
    if (!q) return Fail(Errorf("failed init queue: {}", q.error()));
    backend = std::move(*q);
  } else {
    stan::NewSTANQueueParams p;
    fillCommon(p);
    p.StanClusterID = params.StanClusterID;
    p.StanURL = params.StanURL;
    auto q = stan::NewSTANQueueV2(std::move(p));
    if (!q) return Fail(Errorf("failed init queue: {}", q.error()));
    backend = std::move(*q);
  }
  return std::make_unique<Queue>(std::move(backend), std::move(params.Logger));
}

}  // namespace zc::queue
