/*
 * Ties one queue connection to one subject and gives the errors of most calls a prefix that tells
 * which step failed. Config::NewClient opens the queue and hands it to a Client, whose publish and
 * subscribe methods forward to it with the stored subject. The group flag, fixed at construction,
 * decides whether a subscription joins the queue group or listens alone. ClientSubscriber puts a
 * shared Client behind the Subscriber interface, so that a service need not know which way its
 * messages arrive. Ending a client goes in two steps, first the listening and then the connection.
 */
#include "data/queue/client.h"

#include "data/logger/logger.h"

namespace zc::data::queue {

// Only dots change: "data.writer.v2" gives "data-writer-v2", and an empty name stays empty.
std::string Dashed(std::string_view name) {
  std::string out(name);
  for (auto& c : out) {
    if (c == '.') c = '-';
  }
  return out;
}

namespace {

// One handler task; all available messages at the first subscription.
zc::queue::model::ListenEventParams ListenParams(int64_t batch_size) {
  zc::queue::model::ListenEventParams params;
  params.EventsBatchSizeCount = batch_size;
  params.HandleInNumberThreads = 1;
  params.EventsDeliverPolicy = zc::queue::model::DeliverAllPolicy;
  return params;
}

// Adapts a Client to Subscriber; the bodies value given at construction picks the Client call
// behind Subscribe.
class ClientSubscriber final : public Subscriber {
 public:
  ClientSubscriber(std::shared_ptr<Client> c, Bodies bodies, Settlement settlement)
      : client_(std::move(c)), bodies_(bodies), settlement_(settlement) {}
  Error Subscribe(const Context& ctx, int64_t batch_size, MessageHandlerFunc handler) override {
    // Here ctx goes along, so that its end also cancels handlers that are still running.
    if (bodies_ == Bodies::kUnwrapped) return client_->Subscribe(ctx, batch_size, std::move(handler), settlement_);
    // The raw handler takes a body alone, so the two-argument handler is wrapped and gets the
    // background context: the end of ctx does not reach it on this path.
    return client_->SubscribeRaw(batch_size, [h = std::move(handler)](std::string_view body) {
      return h(Context::Background(), body);
    });
  }
  // Uses the settlement of this call, not the stored one, and does not look at bodies_.
  Error SubscribeDeferred(int64_t batch_size, Settlement settlement, DeferredHandlerFunc handler) override {
    return client_->SubscribeDeferred(batch_size, settlement, std::move(handler));
  }
  void StopListening() override { client_->StopListening(); }
  Error Unsubscribe() override { return client_->Unsubscribe(); }

 private:
  // Shared ownership: the client lives at least as long as this subscriber.
  std::shared_ptr<Client> client_;
  Bodies bodies_;
  Settlement settlement_;
};

}  // namespace

std::shared_ptr<Subscriber> SubscriberOf(std::shared_ptr<Client> client, Bodies bodies, Settlement settlement) {
  return std::make_shared<ClientSubscriber>(std::move(client), bodies, settlement);
}

Result<std::unique_ptr<Client>> Config::NewClient(std::string_view name, std::string_view subject, bool group) const {
  zc::queue::NewQueueParams p;
  p.Logger = logger::Log();
  p.ServiceName = Dashed(name);
  p.Hostname = Dashed(HostName);
  p.StanClusterID = NatsClusterID;
  p.StanURL = NatsURL;
  p.JetStreamURLs = JetStreamURLs;
  p.TLSEnable = TLSEnable;
  p.TLSSkipVerify = TLSSkipVerify;
  // Built from the dashed service name, so it must come after ServiceName is set; the subject goes
  // in as it is. With SpoolDir "/spool", name "data.writer" and subject "a.b" the folder is
  // "/spool/data-writer_a.b".
  if (!SpoolDir.empty()) p.SpoolDir = SpoolDir + "/" + p.ServiceName + "_" + std::string(subject);
  auto q = zc::queue::NewQueueV2(std::move(p));
  if (!q) return Fail(Errorf("create queue client: {}", q.error()));
  return std::make_unique<Client>(std::move(*q), std::string(subject), group);
}

Error Client::PublishEvent(const Context& ctx, std::string_view json) {
  if (auto err = client_->PublishEventJSON(ctx, subject_, json); err) return Errorf("publish event: {}", err);
  return {};
}

Error Client::PublishEventKept(const Context& ctx, std::string_view json) {
  if (auto err = client_->PublishEventKept(ctx, subject_, json); err) return Errorf("publish event: {}", err);
  return {};
}

Error Client::PublishEventKeptWithID(const Context& ctx, std::string_view json, std::string_view msg_id) {
  if (auto err = client_->PublishEventKeptWithID(ctx, subject_, json, msg_id); err) {
    return Errorf("publish event: {}", err);
  }
  return {};
}

Error Client::PublishWrittenEvent(const Context& ctx, std::string_view json) {
  if (auto err = client_->PublishWrittenEventJSON(ctx, subject_, json); err) return Errorf("publish event: {}", err);
  return {};
}

// Nothing is awaited or prefixed here: a failure is for the caller to read from the returned
// publication.
zc::queue::Publication Client::PublishWrittenEventAsync(const Context& ctx, std::string_view json) {
  return client_->PublishWrittenEventAsync(ctx, subject_, json);
}

zc::queue::Publication Client::PublishWrittenEventAsyncWithID(const Context& ctx, std::string_view json,
                                                              std::string_view msg_id) {
  return client_->PublishWrittenEventAsyncWithID(ctx, subject_, json, msg_id);
}

Error Client::Subscribe(const Context& ctx, int64_t batch_size, MessageHandlerFunc handler, Settlement settlement) {
  // The queue hands each message its own context; the subscription's end (a stop) ends it too, so
  // that a handler waiting on a database that does not answer lets the stop go on. The message is
  // then left unsettled and comes again.
  handler = [stop = ctx, h = std::move(handler)](const Context& msg, std::string_view body) -> Error {
    // run descends from the message's context, so that either the message's own end or the
    // subscription's end cancels it.
    auto [run, cancel] = WithCancel(msg);
    DoneRegistration link = stop.OnDone([cancel = cancel] { cancel(); });
    return h(run, body);
  };
  auto params = ListenParams(batch_size);
  params.AckWait = settlement.ack_wait;
  params.MaxAckPending = settlement.max_ack_pending;
  if (group_) {
    if (auto err = client_->ListenEventInQueueGroup(ctx, subject_, &params, std::move(handler)); err) {
      return Errorf("subscribe in queue group: {}", err);
    }
    return {};
  }
  if (auto err = client_->ListenEvent(ctx, subject_, &params, std::move(handler)); err) {
    return Errorf("subscribe: {}", err);
  }
  return {};
}

// Goes to the queue's backend directly instead of through ListenEvent, which is why the handler
// has neither a context nor an unwrapped body.
Error Client::SubscribeRaw(int64_t batch_size, std::function<Error(std::string_view body)> handler) {
  auto params = ListenParams(batch_size);
  auto& backend = client_->Backend();
  if (group_) {
    if (auto err = backend.ListenForEventInQueueGroup(subject_, params, std::move(handler)); err) {
      return Errorf("subscribe in queue group: {}", err);
    }
    return {};
  }
  if (auto err = backend.ListenForEvent(subject_, params, std::move(handler)); err) return Errorf("subscribe: {}", err);
  return {};
}

Error Client::SubscribeDeferred(int64_t batch_size, Settlement settlement, DeferredHandlerFunc handler) {
  auto params = ListenParams(batch_size);
  params.AckWait = settlement.ack_wait;
  params.MaxAckPending = settlement.max_ack_pending;
  // The group flag is an argument of this call, so one call serves both kinds of subscription and
  // the flag picks just the error's prefix.
  if (auto err = client_->ListenEventDeferred(subject_, &params, group_, std::move(handler)); err) {
    return group_ ? Errorf("subscribe in queue group: {}", err) : Errorf("subscribe: {}", err);
  }
  return {};
}

void Client::StopListening() { client_->StopListening(); }

bool Client::Connected() const { return client_->Connected(); }

int64_t Client::MaxEventBytes() const {
  // The envelope around the payload: its keys, a request id of up to 128 bytes.
  constexpr int64_t kEnvelope = 256;
  const int64_t limit = client_->MaxPayload();
  // With a limit of 1000 bytes a payload may have 744. A limit of 256 or less, an unknown one
  // reported as 0 included, gives 0 and never a negative size.
  return limit > kEnvelope ? limit - kEnvelope : 0;
}

// When the disconnect fails, the listening has already stopped: an error here does not mean that
// messages still arrive.
Error Client::Unsubscribe() {
  client_->StopListening();
  if (auto err = client_->Disconnect(); err) return Errorf("disconnect queue client: {}", err);
  return {};
}

}  // namespace zc::data::queue
