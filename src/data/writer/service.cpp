#include "data/writer/service.h"

#include <algorithm>
#include <map>
#include <unordered_set>

#include "data/logger/logger.h"
#include "data/readiness/readiness.h"

namespace zc::data::writer {
namespace {

using loose::Value;

class StoreBatchWriter final : public StorageBatchWriter {
 public:
  explicit StoreBatchWriter(std::shared_ptr<storage::EventsStorageClient> s) : store_(std::move(s)) {}
  Error BulkInsert(const std::vector<storage::Item>& items) override { return store_->BulkInsert(items); }
  bool EncodesRows() const override { return store_->EncodesRows(); }
  Result<std::vector<storage::EncodedRows>> EncodeRows(const std::vector<storage::Item>& items) const override {
    return store_->EncodeRows(items);
  }
  Error InsertEncoded(const std::vector<storage::EncodedRows>& groups) override { return store_->InsertEncoded(groups); }
  std::unique_ptr<storage::EncodedRowsStream> StreamEncoded() override { return store_->StreamEncoded(); }
  Result<std::vector<storage::MessageMark>> Written(std::span<const storage::MessageMark> marks) override {
    return store_->Written(marks);
  }
  Error ForgetMarks(std::chrono::seconds kept) override { return store_->ForgetMarks(kept); }
  void AppendEncodedRow(std::string& data, std::span<const storage::Value> values) const override {
    store_->AppendEncodedRow(data, values);
  }
  bool Unavailable(const Error& err) const override { return store_->Unavailable(err); }
  void EndWaitsWhen(Context ctx) override { store_->EndWaitsWhen(std::move(ctx)); }

 private:
  std::shared_ptr<storage::EventsStorageClient> store_;
};

// What the process waits for while a batch waits for the store.
constexpr std::string_view kWaitedFor = "events store";
// How often a wait that goes on is logged again.
constexpr std::chrono::seconds kWaitLogPeriod{30};

// How often the marks older than Options::marks_kept are let go.
constexpr std::chrono::minutes kForgetPeriod{1};

// FNV-1a: stable across runs and builds, as the digests are kept in the store.
int64_t BodyDigest(std::string_view body) {
  uint64_t h = 14695981039346656037ULL;
  for (unsigned char c : body) {
    h ^= c;
    h *= 1099511628211ULL;
  }
  return static_cast<int64_t>(h);
}

log::Field EventsField(const event::EventsDTO& dto) {
  std::string out = "[";
  for (size_t i = 0; i < dto.Events.size(); ++i) {
    if (i) out += ',';
    auto e = dto.Events[i].JSON();
    out += e ? *e : "null";
  }
  return {"events", log::RawJSON{out + "]"}};
}

}  // namespace

std::shared_ptr<StorageBatchWriter> BatchWriterOf(std::shared_ptr<storage::EventsStorageClient> store) {
  return std::make_shared<StoreBatchWriter>(std::move(store));
}

Result<std::vector<storage::Item>> PrepareEventsStmts(event::EventsDTO& dto, DictionaryClient& dict) {
  return PrepareEventsStmts(dto, dict.GetSchemaColumns());
}

Result<std::vector<storage::Item>> PrepareEventsStmts(event::EventsDTO& dto,
                                                      const Result<storage::datatype::StorageColumnsTypes>& types) {
  return PrepareEventsStmts(dto, types, nullptr);
}

Result<std::vector<storage::Item>> PrepareEventsStmts(event::EventsDTO& dto,
                                                      const Result<storage::datatype::StorageColumnsTypes>& types,
                                                      const ColumnTypesIndex* index) {
  auto log = logger::Log().WithFields({{"team_id", dto.TeamID}, {"domain_id", dto.DomainID}});
  std::vector<storage::Item> items;
  items.reserve(dto.Events.size());
  if (!types) {
    log.WithError(types.error()).Error("failed to get columns descriptors for events");
    return Fail(Errorf("failed to get columns descriptors for events: {}", types.error()));
  }
  std::optional<ColumnTypesIndex> own;
  if (index == nullptr) index = &own.emplace(*types);
  for (auto& event : dto.Events) {
    // The event as it is written, for the log line of one that does not encode.
    event.Put("domain__id", dto.DomainID);
    event.Put("team__id", dto.TeamID);
    std::erase_if(event.Members(), [](const auto& kv) { return storage::IsEmptyValue(kv.second); });
    storage::Item item;
    if (auto err = storage::EncodeEventRow(event, dto.DomainID, dto.TeamID, *index, &item); err) {
      auto text = event.JSON();
      log.WithError(err).WithField("event", log::RawJSON{text ? *text : "null"}).Error("event validation and encoding failed");
      continue;
    }
    items.push_back(std::move(item));
  }
  return items;
}

Service::BatchTypes::BatchTypes(Result<storage::datatype::StorageColumnsTypes> t) : types(std::move(t)) {
  if (types) index.emplace(*types);
}

Service::Service(std::shared_ptr<StorageBatchWriter> batch_writer, std::shared_ptr<QueueSubscriber> events_client,
                 std::shared_ptr<MetricsRegisterer> metrics, std::shared_ptr<DictionaryClient> dict, Options opts)
    : batch_writer_(std::move(batch_writer)),
      events_client_(std::move(events_client)),
      metrics_(std::move(metrics)),
      dict_(std::move(dict)),
      opts_(opts) {
  std::tie(store_work_, end_store_work_) = WithCancel(Context::Background());
  events_batch_.reserve(static_cast<size_t>(std::clamp<int64_t>(opts_.batch_size, 1, 100000)));
  tasks::WorkerPool::Options po;
  po.name = "writer-prepare";
  po.threads = std::max<size_t>(opts_.prepare_threads, 1);
  po.queue_capacity = 4096;
  prepare_pool_ = std::make_unique<tasks::WorkerPool>(po);
}

Service::~Service() {
  SetWaiting(false);
  {
    std::lock_guard lock(timer_mu_);
    timer_done_ = true;
  }
  timer_cv_.notify_all();
  if (timer_.joinable()) timer_.join();
  if (keeper_.joinable()) keeper_.join();
}

Error Service::Start() {
  if (opts_.batch_size < 1) return Errorf("events batch size must be at least 1, got {}", opts_.batch_size);
  if (opts_.batch_flush_period <= std::chrono::nanoseconds::zero()) {
    return NewError("events batch flush period must be positive");
  }
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel_ = cancel;
  batch_writer_->EndWaitsWhen(store_work_);
  dict_->EndWaitsWhen(store_work_);
  timer_done_ = false;
  timer_ = std::thread([this] { TimerLoop(); });
  keeper_ = std::thread([this] { KeepLoop(); });
  // A pull hands its messages over only once all of them have come, so a batch is pulled in parts
  // that are encoded while the next ones arrive.
  constexpr int64_t kMaxPull = 100;
  const int64_t pull = std::min(opts_.batch_size, kMaxPull);
  // Unacknowledged at once: a full batch, the pull being handed over and one more.
  queue::Settlement settlement{opts_.ack_wait, opts_.batch_size + 2 * pull};
  auto err = events_client_->SubscribeDeferred(pull, settlement, [this](std::string_view body, zc::queue::Delivery& d) {
    return ProcessDelivery(body, d);
  });
  if (err) {
    logger::Log().WithError(err).Error("failed to subscribe to events queue");
    {
      std::lock_guard lock(timer_mu_);
      timer_done_ = true;
    }
    timer_cv_.notify_all();
    timer_.join();
    keeper_.join();
    return Errorf("failed to subscribe to events queue: {}", err);
  }
  started_ = true;
  logger::Log().WithField("batch_size", opts_.batch_size).Info("Writer's events service successfully started");
  return {};
}

void Service::Stop() {
  // A store that does not answer (frozen, its host gone quiet) would hold a write under way, the
  // handler that runs it and the flush below for as long as it stays silent: once the patience has
  // run out, the waits on it end, and what is held goes back to the queue.
  auto [patience, patience_done] = WithTimeout(Context::Background(), opts_.stop_patience);
  auto gave_up = patience.OnDone([patience = patience, end = end_store_work_] {
    if (patience.Err() == ErrDeadlineExceeded()) end();
  });
  // A batch that waits for the store gives up waiting (its messages go back to the queue), so
  // that the handler returns and the subscription can stop.
  {
    std::lock_guard lock(pause_mu_);
    halting_ = true;
  }
  pause_cv_.notify_all();
  if (cancel_) cancel_();
  // No handler runs once the subscription has stopped listening; the connection stays for the
  // acknowledgements of the last batch.
  events_client_->StopListening();
  {
    std::lock_guard lock(flush_mu_);
    stopping_ = true;
  }
  {
    std::lock_guard lock(timer_mu_);
    timer_done_ = true;
  }
  timer_cv_.notify_all();
  if (timer_.joinable()) timer_.join();
  if (keeper_.joinable()) keeper_.join();
  {
    std::lock_guard lock(flush_mu_);
    if (!events_batch_.empty()) {
      logger::Log().WithField("batch_size", opts_.batch_size).Info("flushing batch at stop");
      FlushBatch();
    }
  }
  gave_up.Reset();
  patience_done();
  if (store_work_.Done()) {
    logger::Log()
        .WithField("patience_ms", static_cast<int64_t>(opts_.stop_patience.count()))
        .Warn("the events store did not answer within the stop's patience, what it was given goes back to the queue");
  }
  SetWaiting(false);
  if (auto err = events_client_->Unsubscribe(); err) {
    logger::Log().WithError(err).Error("failed to unsubscribe from events queue");
  }
  logger::Log().Info("writer service successfully stopped");
}

Error Service::ProcessEvent(const Context&, std::string_view body) { return Take(body, nullptr); }

Error Service::ProcessDelivery(std::string_view body, zc::queue::Delivery& delivery) {
  if (delivery.NumDelivered() > 1) metrics_->RegisterRedelivered();
  return Take(body, &delivery);
}

Error Service::Take(std::string_view body, zc::queue::Delivery* delivery) {
  metrics_->RegisterEvent();
  std::lock_guard lock(flush_mu_);
  if (stopping_) {
    // Back to the queue unsettled, for the next run: a failure would count against it.
    zc::queue::Delivery back;
    if (delivery != nullptr) back = std::move(*delivery);
    return NewError("writer service is stopping");
  }
  const auto n = static_cast<int64_t>(events_batch_.size());
  // The schema does not change between the messages of one batch, and a read per message would
  // cost a database round trip per message.
  if (n == 0) {
    // Without the column types no message can be judged: the first one waits for them (renewed
    // meanwhile like the held ones), and goes back to the queue if the writer stops first.
    zc::queue::Delivery first;
    if (delivery != nullptr) first = std::move(*delivery);
    {
      std::lock_guard held(held_mu_);
      if (first) held_.push_back(&first);
    }
    auto types = ReadColumnTypes();
    {
      std::lock_guard held(held_mu_);
      std::erase(held_, &first);
    }
    if (!types) return NewError("writer service is stopping");
    if (delivery != nullptr) *delivery = std::move(first);
    batch_types_ = std::make_shared<const BatchTypes>(std::move(types));
    // The rate is that of the messages after this one: reading the types is no part of it.
    rate_mark_time_ = std::chrono::steady_clock::now();
    rate_mark_count_ = 1;
  }
  const auto now = std::chrono::steady_clock::now();
  if (!stream_ && n + 1 < opts_.batch_size && FillsFast(n + 1, now) && batch_writer_->EncodesRows()) {
    stream_ = batch_writer_->StreamEncoded();
    if (stream_) {
      {
        std::lock_guard t(timer_mu_);
        stream_deadline_ = (now + opts_.stream_window).time_since_epoch().count();
      }
      timer_cv_.notify_all();
    }
  }
  auto* m = events_batch_.emplace_back(std::make_unique<Message>(Message{std::string(body), {}, {}, {}, {}})).get();
  if (delivery != nullptr && *delivery) {
    m->mark.Sequence = static_cast<int64_t>(delivery->StreamSequence());
    m->again = delivery->NumDelivered() > 1;
    m->delivery = std::move(*delivery);
    std::lock_guard held(held_mu_);
    held_.push_back(&m->delivery);
  }
  {
    std::lock_guard p(prepare_mu_);
    ++preparing_;
  }
  auto done = [this] {
    std::lock_guard p(prepare_mu_);
    if (--preparing_ == 0) prepare_cv_.notify_all();
  };
  // A message delivered again may be written already: its rows wait for the flush, which knows.
  auto stream = m->again ? nullptr : stream_;
  auto err = prepare_pool_->Submit([this, m, types = batch_types_, stream, done] {
    Prepare(*m, *types, stream.get());
    done();
  });
  if (err) {  // the pool has stopped: prepare here
    Prepare(*m, *batch_types_, stream.get());
    done();
  }
  if (n >= opts_.batch_size - 1) {
    logger::Log().WithField("batch_size", opts_.batch_size).Info("flushing batch by size");
    FlushBatch();
  }
  return {};
}

size_t Service::Buffered() {
  std::lock_guard lock(flush_mu_);
  return events_batch_.size();
}

bool Service::FillsFast(int64_t count, std::chrono::steady_clock::time_point now) {
  if (opts_.stream_window <= std::chrono::milliseconds::zero() || count < 2) return false;
  // The messages still to come at the pace of the last few (of all so far, for the first few).
  const int64_t taken = count - rate_mark_count_;
  const auto elapsed = now - rate_mark_time_;
  const bool fast = elapsed * (opts_.batch_size - count) <= opts_.stream_window * taken;
  if (taken >= 8) {
    rate_mark_count_ = count;
    rate_mark_time_ = now;
  }
  return fast;
}

void Service::Settle(const Error& err, bool release) {
  std::lock_guard lock(held_mu_);
  for (auto* d : held_) {
    if (release) {
      zc::queue::Delivery back(std::move(*d));  // given back unsettled as it goes
    } else if (err) {
      d->Fail(err);
    } else {
      d->Ack();
    }
  }
  held_.clear();
}

bool Service::NoVerdict(const Error& err) const { return store_work_.Done() || batch_writer_->Unavailable(err); }

bool Service::Pause(std::chrono::milliseconds d) {
  std::unique_lock lock(pause_mu_);
  return !pause_cv_.wait_for(lock, d, [this] { return halting_.load(); });
}

void Service::SetWaiting(bool waiting, const Error& err) {
  const auto now = std::chrono::steady_clock::now();
  if (!waiting) {
    if (waiting_.exchange(false)) {
      readiness::Clear(kWaitedFor);
      logger::Log().Info("events store is back, writing again");
    }
    return;
  }
  if (!waiting_.exchange(true)) {
    readiness::Wait(kWaitedFor);
  } else if (now - waiting_logged_ < kWaitLogPeriod) {
    return;
  }
  waiting_logged_ = now;
  logger::Log().WithError(err).Error("events store unavailable, the batch waits for it");
}

Result<storage::datatype::StorageColumnsTypes> Service::ReadColumnTypes() {
  auto pause = opts_.retry.unavailable_first_pause;
  for (;;) {
    auto types = dict_->GetSchemaColumns();
    if (types) {
      SetWaiting(false);
      return types;
    }
    if (!waiting_.load()) logger::Log().WithError(types.error()).Error("failed to get columns descriptors for events");
    SetWaiting(true, types.error());
    if (!Pause(pause)) return types;
    pause = std::min(pause * 2, opts_.retry.unavailable_longest_pause);
  }
}

void Service::KeepLoop() {
  const auto period = std::max(opts_.ack_wait / 3, std::chrono::milliseconds(10));
  std::unique_lock lock(timer_mu_);
  while (!timer_done_) {
    timer_cv_.wait_for(lock, period);
    if (timer_done_) break;
    lock.unlock();
    {
      std::lock_guard held(held_mu_);
      for (auto* d : held_) d->InProgress();
    }
    lock.lock();
  }
}

void Service::TimerLoop() {
  using Clock = std::chrono::steady_clock;
  auto next = Clock::now() + opts_.batch_flush_period;
  std::unique_lock lock(timer_mu_);
  while (!timer_done_) {
    const auto deadline = stream_deadline_.load();
    auto wake = next;
    if (deadline != 0) wake = std::min(wake, Clock::time_point(Clock::duration(deadline)));
    timer_cv_.wait_until(lock, wake);
    if (timer_done_) break;
    const auto now = Clock::now();
    const bool tick = now >= next;
    const bool overdue = deadline != 0 && stream_deadline_.load() == deadline && now.time_since_epoch().count() >= deadline;
    if (!tick && !overdue) continue;  // woken early, or the deadline moved
    // Ticks come every period from the start; ticks missed while a flush ran are not queued.
    while (next <= now) next += opts_.batch_flush_period;
    lock.unlock();
    {
      std::lock_guard flush_lock(flush_mu_);
      if (!events_batch_.empty()) {
        if (tick) {
          logger::Log().WithField("batch_size", opts_.batch_size).Info("flushing batch by timeout");
          FlushBatch();
        } else if (stream_ && stream_deadline_.load() == deadline) {
          logger::Log().WithField("batch_size", opts_.batch_size).Info("flushing batch by stream time limit");
          FlushBatch();
        }
      }
    }
    lock.lock();
  }
}

Error Service::InsertWithRetry(const std::function<Error()>& insert, bool measured, std::optional<int> retries) {
  const int tries = retries.value_or(opts_.retry.retries);
  auto pause = opts_.retry.first_pause;
  auto unavailable_pause = opts_.retry.unavailable_first_pause;
  Error err;
  for (int attempt = 0;;) {
    const auto start = std::chrono::steady_clock::now();
    err = insert();
    if (measured) metrics_->RegisterBatchProcessingDuration(err, std::chrono::steady_clock::now() - start);
    if (!err) {
      SetWaiting(false);
      return err;
    }
    // The stop gave up on the store: every further try would fail alike.
    if (store_work_.Done()) return err;
    // A store that cannot be had is waited for while the writer runs; at stop it has the tries
    // of a refusal, and what it does not take goes back to the queue.
    if (batch_writer_->Unavailable(err) && !halting_.load()) {
      SetWaiting(true, err);
      if (Pause(unavailable_pause)) {
        unavailable_pause = std::min(unavailable_pause * 2, opts_.retry.unavailable_longest_pause);
        continue;
      }
    }
    if (attempt >= tries) return err;
    ++attempt;
    logger::Log().WithError(err).WithField("attempt", int64_t{attempt}).Warn("flushing events to storage failed, retrying");
    std::this_thread::sleep_for(pause);
    pause *= 2;
  }
}

void Service::Prepare(Message& m, const BatchTypes& types, storage::EncodedRowsStream* stream) {
  if (m.mark.Sequence != 0) m.mark.Digest = BodyDigest(m.body);
  auto stream_groups = [&] {
    if (stream == nullptr) return;
    m.streamed.reserve(m.groups.size());
    for (const auto& g : m.groups) m.streamed.push_back(stream->Put(g) ? 1 : 0);
  };
  // The common shape straight to rows; the general path below takes the rest, and the messages
  // whose events are logged in full.
  if (batch_writer_->EncodesRows() && types.index && !logger::Log().Enabled(log::Level::Trace)) {
    auto rows = EncodeMessageRows(m.body, *types.index, [this](std::string& data, std::span<const loose::Value> values) {
      batch_writer_->AppendEncodedRow(data, values);
    });
    if (rows) {
      logger::Log().WithFields({{"team_id", rows->TeamID}, {"domain_id", rows->DomainID}}).Debug("Trying to write events");
      m.groups = std::move(rows->Groups);
      return stream_groups();
    }
  }
  auto dto = event::ParseQueuedEventsDTO(m.body);
  if (!dto) {
    logger::Log().WithError(dto.error()).Error("failed to unmarshal events dto");
    metrics_->RegisterError();
    return;
  }
  auto log = logger::Log().WithFields({{"team_id", dto->TeamID}, {"domain_id", dto->DomainID}});
  log.Debug("Trying to write events");
  if (log.Enabled(log::Level::Trace)) log.WithFields({EventsField(*dto)}).Trace("events to write");
  auto prepared = PrepareEventsStmts(*dto, types.types, types.index ? &*types.index : nullptr);
  if (!prepared) {
    log.WithFields({EventsField(*dto)}).WithError(prepared.error()).Error("failed to prepare events insert statements");
    return;
  }
  if (!batch_writer_->EncodesRows()) {
    m.items = std::move(*prepared);
    return;
  }
  auto encoded = batch_writer_->EncodeRows(*prepared);
  if (!encoded) {
    log.WithFields({EventsField(*dto)}).WithError(encoded.error()).Error("failed to prepare events insert statements");
    return;
  }
  m.groups = std::move(*encoded);
  stream_groups();
}

std::vector<storage::EncodedRows> Service::JoinGroups(std::span<Message* const> of, bool skip_streamed, bool let_go) {
  // Each joined text is sized first, so that it is written once.
  std::vector<storage::EncodedRows> groups;
  std::map<std::string, size_t> index;
  std::vector<size_t> sizes;
  std::vector<size_t> target;  // per message group taken, in order: its joined group
  std::string key;
  auto taken = [skip_streamed](const Message& m, size_t i) {
    return !m.written && (!skip_streamed || i >= m.streamed.size() || !m.streamed[i]);
  };
  for (auto* m : of) {
    for (size_t i = 0; i < m->groups.size(); ++i) {
      if (!taken(*m, i)) continue;
      const auto& g = m->groups[i];
      key.assign(g.TableName);
      for (const auto& c : g.Columns) key.append("\x1f").append(c);
      auto [it, fresh] = index.try_emplace(key, groups.size());
      if (fresh) {
        groups.push_back({g.TableName, g.Columns, {}, 0});
        sizes.push_back(0);
      }
      sizes[it->second] += g.Data.size();
      target.push_back(it->second);
    }
  }
  for (size_t i = 0; i < groups.size(); ++i) groups[i].Data.reserve(sizes[i]);
  size_t next = 0;
  for (auto* m : of) {
    for (size_t i = 0; i < m->groups.size(); ++i) {
      if (!taken(*m, i)) continue;
      auto& joined = groups[target[next++]];
      joined.Data += m->groups[i].Data;
      joined.Rows += m->groups[i].Rows;
      if (let_go) std::string().swap(m->groups[i].Data);
    }
  }
  return groups;
}

Result<std::vector<storage::MessageMark>> Service::SkipWritten() {
  // Every message is asked about, not only those the server counts as delivered before: a server
  // killed before it saved its consumer's state delivers again as if for the first time.
  std::vector<storage::MessageMark> seen;
  std::unordered_set<int64_t> sequences;
  for (auto& m : events_batch_) {
    if (m->mark.Sequence == 0) continue;
    if (!sequences.insert(m->mark.Sequence).second && std::ranges::find(seen, m->mark) != seen.end()) {
      m->written = true;  // a later copy: the first one is written with the batch
      continue;
    }
    seen.push_back(m->mark);
  }
  size_t skipped = 0;
  if (!seen.empty()) {
    Result<std::vector<storage::MessageMark>> found = std::vector<storage::MessageMark>{};
    auto err = InsertWithRetry(
        [&] {
          found = batch_writer_->Written(seen);
          return found ? Error() : found.error();
        },
        false);
    if (err) return Fail(err);
    for (auto& m : events_batch_) {
      if (!m->written && std::ranges::find(*found, m->mark) != found->end()) m->written = true;
    }
  }
  std::vector<storage::MessageMark> marks;
  sequences.clear();
  for (const auto& m : events_batch_) {
    if (m->written) {
      ++skipped;
    } else if (m->mark.Sequence != 0 && sequences.insert(m->mark.Sequence).second) {
      marks.push_back(m->mark);
    }
  }
  if (skipped > 0) {
    logger::Log()
        .WithField("count", static_cast<int64_t>(skipped))
        .Info("messages delivered again were written before, acknowledged without writing them again");
  }
  return marks;
}

Error Service::Write(const std::vector<storage::EncodedRows>& groups, const std::vector<storage::Item>& items,
                     const std::vector<storage::MessageMark>& marks) {
  if (groups.empty()) return batch_writer_->BulkInsert(items);
  // The marks go in the rows' transaction, on a stream of its own when the batch was not streamed.
  if (!marks.empty()) {
    if (auto s = batch_writer_->StreamEncoded(); s) {
      s->Mark(marks);
      return s->Finish(groups);
    }
  }
  return batch_writer_->InsertEncoded(groups);
}

void Service::SettleOne(Message& m, const Error& err, bool release) {
  std::lock_guard lock(held_mu_);
  auto it = std::ranges::find(held_, &m.delivery);
  if (it == held_.end()) return;
  held_.erase(it);
  if (release) {
    zc::queue::Delivery back(std::move(m.delivery));
  } else if (err) {
    m.delivery.Fail(err);
  } else {
    m.delivery.Ack();
  }
}

void Service::WriteApart(std::vector<Message*> part, const Error& refused) {
  if (part.size() == 1) {
    auto& m = *part.front();
    logger::Log()
        .WithError(refused)
        .WithField("sequence", m.mark.Sequence)
        .Error("the store refused the rows of a message, it goes back to the queue");
    return SettleOne(m, refused, false);
  }
  const auto half = static_cast<std::ptrdiff_t>(part.size() / 2);
  for (auto slice : {std::vector<Message*>(part.begin(), part.begin() + half),
                     std::vector<Message*>(part.begin() + half, part.end())}) {
    // The parts of the batch's own join were let go: each message is encoded again from its text.
    std::vector<storage::MessageMark> marks;
    std::unordered_set<int64_t> sequences;
    std::vector<storage::Item> items;
    for (auto* m : slice) {
      m->groups.clear();
      m->items.clear();
      m->streamed.clear();
      Prepare(*m, *batch_types_, nullptr);
      std::ranges::copy(m->items, std::back_inserter(items));
      if (m->mark.Sequence != 0 && sequences.insert(m->mark.Sequence).second) marks.push_back(m->mark);
    }
    const auto groups = JoinGroups(slice, false, true);
    auto err = InsertWithRetry([&] { return Write(groups, items, marks); }, true, 0);
    if (!err) {
      for (auto* m : slice) SettleOne(*m, {}, false);
    } else if (NoVerdict(err)) {
      for (auto* m : slice) SettleOne(*m, err, true);  // the writer stops: no verdict on them
    } else {
      WriteApart(std::move(slice), err);
    }
  }
}

void Service::FlushBatch() {
  {
    std::unique_lock p(prepare_mu_);
    prepare_cv_.wait(p, [this] { return preparing_ == 0; });
  }
  auto stream = std::move(stream_);
  stream_deadline_ = 0;
  Error outcome;  // of the write: the held messages are settled by it
  auto done = [this, &outcome] {
    // Not written because the store could not be had (the writer stops): no verdict on the
    // messages, which go back to the queue as they are.
    Settle(outcome, outcome && NoVerdict(outcome));
    events_batch_.clear();
    batch_types_.reset();
  };
  auto marks = SkipWritten();
  if (!marks) {
    outcome = marks.error();
    logger::Log().WithError(outcome).Error("reading the messages written before failed");
    return done();
  }
  auto forget = [this] {
    const auto now = std::chrono::steady_clock::now();
    if (now - marks_forgotten_ < kForgetPeriod) return;
    marks_forgotten_ = now;
    if (auto err = batch_writer_->ForgetMarks(opts_.marks_kept); err) {
      logger::Log().WithError(err).Warn("forgetting the marks of written messages failed");
    }
  };
  size_t count = 0;
  std::vector<storage::Item> items;
  std::vector<storage::EncodedRows> groups;
  // The messages to write, and those of them that have rows (the others are only acknowledged).
  std::vector<Message*> all, with_rows;
  for (auto& m : events_batch_) {
    all.push_back(m.get());
    if (!m->written && (!m->groups.empty() || !m->items.empty())) with_rows.push_back(m.get());
  }
  if (batch_writer_->EncodesRows()) {
    for (const auto& m : events_batch_) {
      if (m->written) continue;
      for (const auto& g : m->groups) count += g.Rows;
    }
    // The stream holds the rows of a message found written (delivered again without the
    // server's count of it): it is given up, and the batch is written without those rows.
    if (stream && std::ranges::any_of(events_batch_, [](const auto& m) {
          return m->written && std::ranges::find(m->streamed, 1) != m->streamed.end();
        })) {
      logger::Log().Info("the batch's stream holds messages written before, writing the batch without them");
      stream.reset();
    }
    if (stream && count > 0) {
      const auto start = std::chrono::steady_clock::now();
      stream->Mark(*marks);
      auto err = stream->Finish(JoinGroups(all, true, false));
      metrics_->RegisterBatchProcessingDuration(err, std::chrono::steady_clock::now() - start);
      stream.reset();
      if (!err) {
        logger::Log().WithField("count", static_cast<int64_t>(count)).Info("events batch successfully written to the database");
        forget();
        return done();
      }
      logger::Log().WithError(err).WithField("count", static_cast<int64_t>(count)).Warn("streaming events to storage failed, writing the batch again");
    }
    stream.reset();
    // The last join of the batch: the messages' parts are not needed again.
    groups = JoinGroups(all, false, true);
  } else {
    for (const auto& m : events_batch_) {
      if (!m->written) count += m->items.size();
    }
    items.reserve(count);
    for (auto& m : events_batch_) {
      if (!m->written) std::move(m->items.begin(), m->items.end(), std::back_inserter(items));
    }
  }
  if (count == 0) {
    if (std::ranges::all_of(events_batch_, [](const auto& m) { return !m->written; })) {
      logger::Log().Warn("no valid events at message, nothing to write");
    }
  } else if (auto err = InsertWithRetry([&] { return Write(groups, items, *marks); }); err) {
    if (with_rows.size() > 1 && !NoVerdict(err)) {
      // One message's rows may be what the store refuses: the others are not held back by it.
      logger::Log()
          .WithError(err)
          .WithField("messages", static_cast<int64_t>(with_rows.size()))
          .Warn("the store refused the batch, writing its messages apart");
      std::vector<storage::EncodedRows>().swap(groups);
      std::vector<storage::Item>().swap(items);
      WriteApart(std::move(with_rows), err);
      return done();  // what is left wrote no rows: it is acknowledged
    }
    outcome = err;
    logger::Log().WithError(err).WithField("count", static_cast<int64_t>(count)).Error("flushing events to storage failed");
  } else {
    logger::Log().WithField("count", static_cast<int64_t>(count)).Info("events batch successfully written to the database");
    forget();
  }
  done();
}

}  // namespace zc::data::writer
