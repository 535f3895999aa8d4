#include "common/queue/queue.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

#include <boost/json/monotonic_resource.hpp>

#include "common/boostlib/json_parse.h"
#include "common/commonutil/requestid.h"
#include "common/json/codec.h"
#include "common/queue/jetstream.h"
#include "common/queue/spool.h"
#include "common/queue/stan.h"
#include "common/strings.h"
#include "common/xid.h"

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

// Writes the canonical form of a JSON text as WriteCanonical writes its parse, without the
// tree, for the texts most payloads are: strings of printable ASCII that the writer leaves as they
// are (no escapes, no "<", ">" or "&"), integers of at most 18 digits, other numbers read as the
// parser reads them (from_chars) and written by json::Writer, objects of at most kMembers members
// with distinct keys, nested no deeper than asked. Anything else (or invalid JSON) makes it give
// up, and the parse decides.
class CanonicalText {
 public:
  CanonicalText(std::string_view in, std::string& out) : t_(in), out_(out) {}
  bool Write(int max_depth) {
    i_ = 0;
    Space();
    if (!Value(max_depth)) return false;
    Space();
    return i_ == t_.size();
  }

 private:
  static constexpr size_t kMembers = 32;

  void Space() {
    while (i_ < t_.size() && (t_[i_] == ' ' || t_[i_] == '\t' || t_[i_] == '\n' || t_[i_] == '\r')) ++i_;
  }
  bool Value(int depth) {
    if (i_ >= t_.size()) return false;
    switch (t_[i_]) {
      case '{': return Object(depth - 1);
      case '[': return Array(depth - 1);
      case '"': {
        std::string_view v;
        if (!String(v)) return false;
        out_ += '"';
        out_ += v;
        out_ += '"';
        return true;
      }
      case 't': return Word("true");
      case 'f': return Word("false");
      case 'n': return Word("null");
      default: return Number();
    }
  }
  bool Word(std::string_view w) {
    if (t_.substr(i_, w.size()) != w) return false;
    i_ += w.size();
    out_ += w;
    return true;
  }
  // A string's contents, when the writer writes them as they stand.
  bool String(std::string_view& v) {
    const size_t start = ++i_;
    while (i_ < t_.size()) {
      const auto c = static_cast<unsigned char>(t_[i_]);
      if (c == '"') {
        v = t_.substr(start, i_ - start);
        ++i_;
        return true;
      }
      if (c < 0x20 || c >= 0x7f || c == '\\' || c == '<' || c == '>' || c == '&') return false;
      ++i_;
    }
    return false;
  }
  bool Number() {
    const size_t start = i_;
    if (i_ < t_.size() && t_[i_] == '-') ++i_;
    const size_t digits = i_;
    while (i_ < t_.size() && t_[i_] >= '0' && t_[i_] <= '9') ++i_;
    const size_t int_len = i_ - digits;
    if (int_len == 0 || (int_len > 1 && t_[digits] == '0')) return false;
    bool is_double = false;
    if (i_ < t_.size() && t_[i_] == '.') {
      is_double = true;
      const size_t frac = ++i_;
      while (i_ < t_.size() && t_[i_] >= '0' && t_[i_] <= '9') ++i_;
      if (i_ == frac) return false;
    }
    if (i_ < t_.size() && (t_[i_] == 'e' || t_[i_] == 'E')) {
      is_double = true;
      ++i_;
      if (i_ < t_.size() && (t_[i_] == '+' || t_[i_] == '-')) ++i_;
      const size_t exp = i_;
      while (i_ < t_.size() && t_[i_] >= '0' && t_[i_] <= '9') ++i_;
      if (i_ == exp) return false;
    }
    const std::string_view text = t_.substr(start, i_ - start);
    if (!is_double) {
      // Integers as they stand; "-0" is a double's negative zero, and long ones may leave int64.
      if (int_len > 18 || (int_len == 1 && t_[digits] == '0' && digits != start)) return false;
      out_ += text;
      return true;
    }
    double v = 0;
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || p != text.data() + text.size() || !std::isfinite(v)) return false;
    json::Writer(out_).Double(v);
    return true;
  }
  bool Object(int depth) {
    if (depth < 0) return false;
    ++i_;
    Space();
    if (i_ < t_.size() && t_[i_] == '}') {
      ++i_;
      out_ += "{}";
      return true;
    }
    // The values go out in the text's order first, then the members are put in their keys' order.
    struct Member {
      std::string_view key;
      size_t at, size;
    };
    Member members[kMembers];
    size_t n = 0;
    const size_t base = out_.size();
    bool sorted = true;
    for (;;) {
      if (n == kMembers || i_ >= t_.size() || t_[i_] != '"') return false;
      std::string_view key;
      if (!String(key)) return false;
      Space();
      if (i_ >= t_.size() || t_[i_] != ':') return false;
      ++i_;
      Space();
      const size_t at = out_.size();
      if (!Value(depth)) return false;
      if (n > 0 && key <= members[n - 1].key) sorted = false;
      members[n++] = Member{key, at, out_.size() - at};
      Space();
      if (i_ >= t_.size()) return false;
      if (t_[i_] == '}') {
        ++i_;
        break;
      }
      if (t_[i_] != ',') return false;
      ++i_;
      Space();
    }
    if (!sorted) {
      std::sort(members, members + n, [](const Member& a, const Member& b) { return a.key < b.key; });
      for (size_t k = 1; k < n; ++k) {
        if (members[k].key == members[k - 1].key) return false;  // the parse keeps the last one
      }
    }
    thread_local std::string obj;
    obj.clear();
    obj += '{';
    for (size_t k = 0; k < n; ++k) {
      if (k > 0) obj += ',';
      obj += '"';
      obj += members[k].key;
      obj += "\":";
      obj.append(out_, members[k].at, members[k].size);
    }
    obj += '}';
    out_.resize(base);
    out_ += obj;
    return true;
  }
  bool Array(int depth) {
    if (depth < 0) return false;
    ++i_;
    out_ += '[';
    Space();
    if (i_ < t_.size() && t_[i_] == ']') {
      ++i_;
      out_ += ']';
      return true;
    }
    for (;;) {
      if (!Value(depth)) return false;
      Space();
      if (i_ >= t_.size()) return false;
      if (t_[i_] == ']') {
        ++i_;
        out_ += ']';
        return true;
      }
      if (t_[i_] != ',') return false;
      ++i_;
      out_ += ',';
      Space();
    }
  }

  std::string_view t_;
  std::string& out_;
  size_t i_ = 0;
};

// The envelope as this library writes it, with a plain request id: what the parse would give,
// read without it (most messages come so).
std::optional<UnwrappedQueueMsg> UnwrapWrittenForm(std::string_view body) {
  constexpr std::string_view kHead = R"({"isWrappedData":true,"requestId":")";
  constexpr std::string_view kPayload = R"(","payload":)";
  if (!body.starts_with(kHead) || !body.ends_with('}')) return std::nullopt;
  const size_t id_start = kHead.size();
  const size_t id_end = body.find('"', id_start);
  if (id_end == std::string_view::npos || body.substr(id_end, kPayload.size()) != kPayload) return std::nullopt;
  const std::string_view id = body.substr(id_start, id_end - id_start);
  for (char ch : id) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c >= 0x7f || c == '\\') return std::nullopt;
  }
  const size_t payload_at = id_end + kPayload.size();
  if (payload_at >= body.size()) return std::nullopt;
  const std::string_view payload = body.substr(payload_at, body.size() - 1 - payload_at);
  UnwrappedQueueMsg out{std::string(id), {}};
  out.eventJSON.reserve(payload.size());
  // Deeper payloads (rare) are left to the parse, which knows the limit.
  constexpr int kDepth = 16;
  static_assert(kDepth < json::kMaxDepth);
  if (!CanonicalText(payload, out.eventJSON).Write(kDepth)) return std::nullopt;
  return out;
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
  if (auto written = UnwrapWrittenForm(body)) return std::move(*written);
  return detail::UnwrapRawQueueMsgParsed(body);
}

Result<UnwrappedQueueMsg> detail::UnwrapRawQueueMsgParsed(std::string_view body) {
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

// The messages PublishEventKept keeps, and the thread that sends them again.
struct Queue::Keep {
  using Message = SpooledMessage;
  NatsQueue* backend = nullptr;
  // What is kept is also written here, when the queue has a spool: it outlives the process.
  std::unique_ptr<Spool> spool;
  // Message ids of their own: every attempt of one message goes under one id, so that the stream
  // keeps one copy of a message whose acknowledgement was lost.
  const std::string prefix = RandomID();
  std::atomic<uint64_t> counter{0};
  std::string NextID() { return prefix + "-k" + std::to_string(counter.fetch_add(1, std::memory_order_relaxed)); }
  std::shared_ptr<Shared> shared;
  std::mutex mu;
  std::condition_variable cv;
  std::deque<Message> messages;
  size_t bytes = 0;
  bool stop = false;
  bool draining = false;  // the queue goes: what is kept goes now, while the server takes it
  CancelFunc cancel;      // of the attempt under way
  std::thread sender;

  // How long the queue's end waits for the server to take what is kept.
  static constexpr std::chrono::seconds kDrainWait{5};

  // Under mu: sends what is kept now, while the server takes it, for at most kDrainWait; from
  // then on every attempt follows the one before without a pause.
  void Drain(std::unique_lock<std::mutex>& lock) {
    if (messages.empty() || !sender.joinable()) return;
    draining = true;
    cv.notify_all();
    const auto until = std::chrono::steady_clock::now() + kDrainWait;
    while (!messages.empty() && backend->Connected() && std::chrono::steady_clock::now() < until) {
      cv.wait_for(lock, std::chrono::milliseconds(50));
    }
  }

  ~Keep() { Close(); }

  // The queue's end: sends what is kept while the server takes it (for at most kDrainWait), stops
  // the sender and accounts for every message left: in the spool for the next start, or logged
  // and counted as lost. A message kept after it waits for the next Close.
  void Close() {
    {
      std::unique_lock lock(mu);
      Drain(lock);
      stop = true;
      if (cancel) cancel();
    }
    cv.notify_all();
    if (sender.joinable()) sender.join();
    std::lock_guard lock(mu);
    WriteUnwritten();
    size_t waiting = 0;
    for (const auto& m : messages) {
      if (spool && m.seq != 0) {
        ++waiting;
        continue;
      }
      shared->logger.WithField("subject", m.subject)
          .Errorf("kept message on subject {} lost: the queue closed before the server took it", m.subject);
      if (auto metrics = shared->metrics.load()) metrics->CountLostEvent(m.subject);
    }
    if (waiting != 0) {
      shared->logger.WithField("spool", spool->Dir())
          .Warnf("{} kept messages wait in the queue's spool for the next start", waiting);
    }
    messages.clear();
    bytes = 0;
  }

  // Under mu, once nothing is sent any more: the messages that could not be written to the spool
  // when they came (its disk was full) are written now, while the process can still keep them.
  void WriteUnwritten() {
    if (!spool || (!spool->Behind() && std::ranges::none_of(messages, [](const Message& m) { return m.seq == 0; }))) {
      return;
    }
    if (Error err = spool->Rewrite(messages)) {
      shared->logger.WithFields({{"spool", spool->Dir()}, {"error", err.Message()}})
          .Errorf("cannot write the kept messages to the queue's spool: {}", err);
    }
  }

  // Under mu: keeps the message, starting the sender the first time.
  Error Add(std::string_view subject, std::string body, std::string id) {
    if (messages.size() >= kMostKept || bytes + body.size() > kMostKeptBytes) {
      if (auto metrics = shared->metrics.load()) metrics->CountLostEvent(subject);
      return Errorf("failed publish eventData, for subject: {}: {} messages wait for the server already", subject,
                    messages.size());
    }
    if (messages.empty()) {
      shared->logger.WithField("subject", std::string(subject))
          .Warn("the queue's server cannot take messages now: kept to send once it can");
    }
    Message m{0, std::string(subject), std::move(id), std::move(body)};
    // On the disk before the publisher is told nil; kept in memory alone when it cannot be.
    if (spool) {
      if (Error err = spool->Append(m)) {
        shared->logger.WithFields({{"subject", m.subject}, {"error", err.Message()}})
            .Errorf("kept message on subject {} not written to the queue's spool (kept until the process ends): {}",
                    m.subject, err);
      }
    }
    bytes += m.body.size();
    messages.push_back(std::move(m));
    Start();
    return {};
  }

  // Under mu: the sender runs.
  void Start() {
    if (!sender.joinable()) sender = std::thread([this] { Run(); });
    cv.notify_all();
  }

  // Under mu: a spool whose file fell behind what is kept (its disk was full) is written afresh,
  // every kBehindPause while it fails, so that a start after the disk has room again does not send
  // what the server took already.
  static constexpr std::chrono::seconds kBehindPause{2};
  std::chrono::steady_clock::time_point behind_tried{};
  void CatchUp() {
    if (!spool || !spool->Behind()) return;
    const auto now = std::chrono::steady_clock::now();
    if (now - behind_tried < kBehindPause) return;
    behind_tried = now;
    (void)spool->Rewrite(messages);
  }

  void Run() {
    constexpr std::chrono::milliseconds kFirstPause{250};
    constexpr std::chrono::milliseconds kLongestPause{30000};
    auto pause = kFirstPause;
    std::unique_lock lock(mu);
    for (;;) {
      const auto ready = [&] { return stop || !messages.empty(); };
      if (spool && spool->Behind()) {
        cv.wait_for(lock, kBehindPause, ready);
      } else {
        cv.wait(lock, ready);
      }
      if (stop) return;
      CatchUp();
      if (messages.empty()) continue;
      if (!backend->Connected()) {
        cv.wait_for(lock, std::chrono::milliseconds(100), [&] { return stop; });
        continue;
      }
      const Message m = messages.front();
      auto [ctx, cancelAttempt] = WithTimeout(Context::Background(), std::chrono::seconds(30));
      cancel = cancelAttempt;
      lock.unlock();
      Error err = backend->PublishAsyncToKeep(ctx, m.subject, m.body, m.id).Wait(ctx);
      lock.lock();
      cancel = nullptr;
      cancelAttempt();
      if (!err || Is(err, ErrPayloadTooLarge())) {
        // The front is still m: only this thread takes from the front. Its number is read again:
        // a rewrite of the spool meanwhile numbers the messages afresh.
        const uint64_t seq = messages.front().seq;
        bytes -= messages.front().body.size();
        messages.pop_front();
        if (spool) spool->Taken(seq, messages, bytes);
        cv.notify_all();  // the queue's end may wait for it
        pause = kFirstPause;
        if (err) {
          shared->logger.WithFields({{"subject", m.subject}, {"error", err.Message()}})
              .Errorf("kept message on subject {} dropped: {}", m.subject, err);
          if (auto metrics = shared->metrics.load()) metrics->CountLostEvent(m.subject);
        } else if (messages.empty()) {
          shared->logger.WithField("subject", m.subject).Info("every kept message is with the queue's server now");
        }
        continue;
      }
      if (stop) return;
      if (draining) {
        cv.wait_for(lock, std::chrono::milliseconds(100), [&] { return stop; });
        continue;
      }
      cv.wait_for(lock, pause, [&] { return stop || draining; });
      pause = std::min(pause * 2, kLongestPause);
    }
  }
};

Queue::Queue(std::unique_ptr<NatsQueue> backend, log::Logger logger)
    : shared_(std::make_shared<Shared>()), backend_(std::move(backend)), keep_(std::make_unique<Keep>()) {
  shared_->logger = std::move(logger);
  keep_->backend = backend_.get();
  keep_->shared = shared_;
  std::weak_ptr<Shared> weak = shared_;
  backend_->SetLossObserver([weak](std::string_view subject) {
    if (auto s = weak.lock()) {
      if (auto m = s->metrics.load()) m->CountLostEvent(subject);
    }
  });
}

Queue::~Queue() { keep_.reset(); }

Error Queue::PublishEventKept(const Context& ctx, std::string_view subject, std::string_view eventJSON) {
  return PublishEventKeptWithID(ctx, subject, eventJSON, {});
}

Error Queue::PublishEventKeptWithID(const Context& ctx, std::string_view subject, std::string_view eventJSON,
                                    std::string_view msgId) {
  auto body = WrapQueueEvent(GetRequestIdFromCtx(ctx), eventJSON);
  if (!body) {
    return Errorf("failed convert event data: {} for subject: {}, into queue msg, with error: {}", eventJSON, subject,
                  body.error());
  }
  std::string id = msgId.empty() ? keep_->NextID() : std::string(msgId);
  {
    std::lock_guard lock(keep_->mu);
    // Behind messages kept already, while the connection is down, or for a publisher whose
    // context has ended (no attempt could be waited for): kept without an attempt.
    if (!keep_->messages.empty() || !backend_->Connected() || ctx.Err()) {
      return keep_->Add(subject, std::move(*body), std::move(id));
    }
  }
  // The publisher has done its work and is told nil however long the server takes: its attempt
  // waits for one acknowledgement at most (attempts that fail at once, as while the server
  // restarts, go again within that wait), and what the server has not taken then is kept and
  // sent again under the same id, so that an attempt that reached it after all is stored once.
  auto [attempt, cancelAttempt] = WithTimeout(ctx, backend_->PublishAckWait());
  Error err = backend_->PublishAsyncToKeep(attempt, subject, *body, id).Wait(attempt);
  cancelAttempt();
  if (!err || Is(err, ErrPayloadTooLarge())) return err;
  std::lock_guard lock(keep_->mu);
  return keep_->Add(subject, std::move(*body), std::move(id));
}

Error Queue::UseSpool(const std::string& dir) {
  std::vector<SpooledMessage> left;
  auto spool = Spool::Open(dir, shared_->logger, kMostKept, kMostKeptBytes, &left);
  if (!spool) return spool.error();
  std::lock_guard lock(keep_->mu);
  if (keep_->spool) return Errorf("the queue keeps its messages in {} already", keep_->spool->Dir());
  keep_->spool = std::move(*spool);
  // What an earlier run kept goes first, in its order, under the ids of its first attempts.
  for (auto it = left.rbegin(); it != left.rend(); ++it) {
    keep_->bytes += it->body.size();
    keep_->messages.push_front(std::move(*it));
  }
  // Those kept in memory before now are written too, behind them.
  for (auto& m : keep_->messages) {
    if (m.seq == 0 && keep_->spool->Append(m)) break;
  }
  if (!keep_->messages.empty() || keep_->spool->Behind()) keep_->Start();
  return {};
}

size_t Queue::KeptCount() const {
  std::lock_guard lock(keep_->mu);
  return keep_->messages.size();
}

void Queue::SetMetrics(std::shared_ptr<QueueMetrics> metrics) { shared_->metrics.store(std::move(metrics)); }

RawHandler Queue::MakeRawHandler(std::string subject, EventHandler handler) {
  return [shared = shared_, subject = std::move(subject), handler = std::move(handler)](std::string_view body) -> Error {
    auto msg = UnwrapRawQueueMsg(body);
    if (!msg) {
      return Undeliverable(
          Errorf("failed unmarshal raw Queue msg: {}, for subject: {}, with error: {}", body, subject, msg.error()));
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
  return PublishWrittenEventAsyncWithID(ctx, subject, eventJSON, {});
}

Publication Queue::PublishWrittenEventAsyncWithID(const Context& ctx, std::string_view subject,
                                                  std::string_view eventJSON, std::string_view msgId) {
  // The envelope is written into a buffer of the thread, which the back end copies into its
  // message before it can wait (see NatsQueue::PublishAsync): no allocation of its own once the
  // buffer has grown. Nothing between the buffer's writing and that copy may wait, since another
  // fiber of the thread would write the buffer again meanwhile.
  thread_local std::string body;
  const auto* requestId = ctx.ValueAs<std::string>(kXRequestIDKey);
  body.clear();
  body += R"({"isWrappedData":true,"requestId":)";
  log::AppendJSONString(body, requestId != nullptr ? std::string_view(*requestId) : std::string_view(), true);
  body += R"(,"payload":)";
  body += eventJSON;
  body += '}';
  return msgId.empty() ? backend_->PublishAsync(ctx, subject, body)
                       : backend_->PublishAsyncWithID(ctx, subject, body, msgId);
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

Error Queue::Disconnect() {
  // What is kept goes first, while the connection is there to carry it; what is left then is
  // in the spool or named lost.
  keep_->Close();
  return backend_->Disconnect();
}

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
  auto queue = std::make_unique<Queue>(std::move(backend), std::move(params.Logger));
  if (!params.SpoolDir.empty()) {
    if (Error err = queue->UseSpool(params.SpoolDir)) return Fail(Errorf("failed init queue: {}", err));
  }
  return queue;
}

}  // namespace zc::queue
