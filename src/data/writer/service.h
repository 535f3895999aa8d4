// The event writer: takes event batches from "zd.events", keeps the raw messages in a buffer and,
// when the buffer holds the batch size or the flush timer fires, routes each event by its "type"
// to its table, keeps the keys that are columns of that table, encodes each value for its column
// type and writes all rows of the flush with one bulk insert.
//
// Delivery: the subscription is a durable consumer, and a message is acknowledged only once the
// transaction holding its rows has committed (the messages' deliveries are kept with the batch),
// so a crash at any point loses nothing: the server delivers again what was not acknowledged, and
// a restart resumes after the last acknowledged message. The transaction also records each
// message's stream sequence and body digest, so that a message delivered again after its commit
// (its acknowledgement lost to a crash or to the queue server's fault) is acknowledged without
// being written twice; delivered again, it is counted ("writer_events_redelivered_total"). While messages wait in the buffer the writer tells the
// server it is still working on them, so the server's acknowledgement wait (Options::ack_wait)
// stays short, and a message of a crashed run comes back soon after a restart. A store that
// cannot be had (not reached, restarting, its session lost, taking no writes) is no verdict on the messages: the
// batch waits for it, trying again with growing pauses for as long as it takes, and the process
// says it is not ready meanwhile ("events store", data/readiness); the column types a batch
// starts with are waited for alike. An insert the store refuses is tried again with growing
// pauses a few times; then its messages are written apart (in halves, and halves of those), and a
// message whose rows the store refuses on their own goes back to the queue, to be delivered again
// after the queue's delay (given up and logged after its most deliveries). A message is dropped (logged,
// acknowledged) only when it is invalid in itself: not an events record, or an event that cannot
// be encoded for its columns. Stop stops taking messages, writes what is still buffered and
// acknowledges it; what the store does not take then goes back to the queue for the next run, and
// so does what it has not taken within the stop's patience (Options::stop_patience: a store that
// does not answer, frozen or its host gone quiet, is not waited for beyond it).
// Messages are taken into the buffer one at a time; while a flush runs no new message is taken.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "common/tasks/worker_pool.h"
#include "data/event/events_dto.h"
#include "data/queue/client.h"
#include "data/storage/datatype/datatype.h"
#include "data/storage/storage.h"
#include "data/writer/metrics.h"
#include "data/writer/rows.h"

namespace zc::data::writer {

class StorageBatchWriter {
 public:
  virtual ~StorageBatchWriter() = default;
  virtual Error BulkInsert(const std::vector<storage::Item>& items) = 0;
  // A store with a bulk form has each message's rows encoded on the decoding threads; the flush
  // then joins and sends them (see storage::EventsStorageClient).
  virtual bool EncodesRows() const { return false; }
  virtual Result<std::vector<storage::EncodedRows>> EncodeRows(const std::vector<storage::Item>& items) const {
    (void)items;
    return Fail(NewError("rows encoding not supported"));
  }
  virtual Error InsertEncoded(const std::vector<storage::EncodedRows>& groups) {
    (void)groups;
    return NewError("rows encoding not supported");
  }
  // Whether err says the store could not be had rather than that it refused the rows (see
  // storage::EventsStorageClient::Unavailable).
  virtual bool Unavailable(const Error& err) const {
    (void)err;
    return false;
  }
  // A stream of encoded rows into one transaction (see storage::EncodedRowsStream); null when the
  // store has none.
  virtual std::unique_ptr<storage::EncodedRowsStream> StreamEncoded() { return nullptr; }
  // The record of written messages (see storage::EventsStorageClient::Written and ForgetMarks).
  virtual Result<std::vector<storage::MessageMark>> Written(std::span<const storage::MessageMark> marks) {
    (void)marks;
    return std::vector<storage::MessageMark>{};
  }
  virtual Error ForgetMarks(std::chrono::seconds kept) {
    (void)kept;
    return {};
  }
  // One row in the bulk form (see storage::EventsStorageClient::AppendEncodedRow).
  virtual void AppendEncodedRow(std::string& data, std::span<const storage::Value> values) const {
    (void)data;
    (void)values;
  }
  // Ends every wait of the calls above on the store once ctx ends (see
  // storage::EventsStorageClient::EndWaitsWhen).
  virtual void EndWaitsWhen(Context ctx) { (void)ctx; }
};

// The handler takes each message body as the queue carries it: the envelope of the queue library
// or a bare events record (see event::ParseQueuedEventsDTO).
using QueueSubscriber = queue::Subscriber;

class DictionaryClient {
 public:
  virtual ~DictionaryClient() = default;
  // "<table>.<column>" -> column type, read anew on every call.
  virtual Result<storage::datatype::StorageColumnsTypes> GetSchemaColumns() = 0;
  // Ends every wait of GetSchemaColumns on its database once ctx ends.
  virtual void EndWaitsWhen(Context ctx) { (void)ctx; }
};

// Adapters of the store and the queue client to the writer's interfaces.
std::shared_ptr<StorageBatchWriter> BatchWriterOf(std::shared_ptr<storage::EventsStorageClient> store);
// The bodies are decoded on the writer's prepare threads, envelope and all, in one parse.
inline std::shared_ptr<QueueSubscriber> SubscriberOf(std::shared_ptr<queue::Client> client) {
  return queue::SubscriberOf(std::move(client), queue::Bodies::kAsCarried);
}

struct RetryPolicy {
  int retries = 3;  // further attempts after an insert the store refused
  std::chrono::milliseconds first_pause{500};  // doubled before each further attempt
  // While the store cannot be had: the first pause, doubled up to the longest, so that the batch
  // goes through soon after the store is back.
  std::chrono::milliseconds unavailable_first_pause{50};
  std::chrono::milliseconds unavailable_longest_pause{500};
};

struct Options {
  int64_t batch_size = 1;
  std::chrono::nanoseconds batch_flush_period = std::chrono::seconds(10);
  RetryPolicy retry;
  // Threads that decode and encode messages as they arrive, while the next ones are received; a
  // flush then only waits for the last ones and inserts.
  size_t prepare_threads = 3;
  // While a batch fills fast, its rows go into an open insert as the prepare threads encode them,
  // so that the flush at its end only ends that insert and commits. A stream starts once the pace
  // of the last messages projects the batch full within stream_window. Since it holds a
  // transaction and the row locks of the table it writes (a schema change of that table waits for
  // it), a batch whose stream has been open that long is flushed at once. Zero: never stream.
  std::chrono::milliseconds stream_window{2000};
  // How long the queue server waits for a delivered message's acknowledgement before it delivers
  // it again. Messages held in the buffer are renewed every third of it, so it bounds how late a
  // message of a crashed run comes back, not how long a batch may wait.
  std::chrono::milliseconds ack_wait{30000};
  // How long the store keeps the mark of a written message, by which a delivery of it again (its
  // acknowledgement lost after the commit) is known and not written twice. A message delivered
  // again later than this is written again.
  std::chrono::seconds marks_kept{3600};
  // How long Stop waits for the store to take what is buffered (and a write under way to end)
  // before it gives up on it: the writer's waits on the store and on the column types end, and
  // the messages it holds go back to the queue unsettled, for the next run.
  std::chrono::milliseconds stop_patience{15000};
};

// The table of an event's "type" (see storage::TableForEvent).
using storage::TableForEvent;

// The items of one message: each event's row for its table (storage::EncodeEventRow, which the
// supplier's check of a push shares): "domain__id" and "team__id" of the record, no empty values
// (null, "", []), the keys that are columns of its table, in byte order, encoded. An event with a
// value that does not encode for its column ("event field [%s] value encoding to type [%s] failed
// with error %w") is logged with it and left out: the message's other events are its sender's
// too, and are written. Error: "failed to get columns descriptors for events: %w".
Result<std::vector<storage::Item>> PrepareEventsStmts(event::EventsDTO& dto, DictionaryClient& dict);
// The same with the column types already read (or the error of reading them).
Result<std::vector<storage::Item>> PrepareEventsStmts(event::EventsDTO& dto,
                                                      const Result<storage::datatype::StorageColumnsTypes>& types);
// The same with the index over those types already made (null: made here).
Result<std::vector<storage::Item>> PrepareEventsStmts(event::EventsDTO& dto,
                                                      const Result<storage::datatype::StorageColumnsTypes>& types,
                                                      const ColumnTypesIndex* index);

class Service {
 public:
  Service(std::shared_ptr<StorageBatchWriter> batch_writer, std::shared_ptr<QueueSubscriber> events_client,
          std::shared_ptr<MetricsRegisterer> metrics, std::shared_ptr<DictionaryClient> dict, Options opts);
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Starts the flush timer and the subscription. A batch size below 1 or a period that is not
  // positive is refused. Error: "failed to subscribe to events queue: %w".
  Error Start();
  // Ends the subscription and the timer, then writes what is buffered.
  void Stop();
  // The subscription's handler: buffers the message, flushing when the buffer is full. Refuses
  // messages once Stop has begun, so that they stay in the queue.
  Error ProcessEvent(const Context& ctx, std::string_view body);
  // The same for a message of the subscription: its delivery is kept with the batch and settled
  // once the batch is written (or has failed).
  Error ProcessDelivery(std::string_view body, zc::queue::Delivery& delivery);

  // Messages waiting in the buffer.
  size_t Buffered();
  // Whether a batch waits for the store (or for the column types) now.
  bool WaitingForStore() const { return waiting_.load(); }

 private:
  // One buffered message and, once a prepare thread is done with it, its rows.
  struct Message {
    std::string body;
    zc::queue::Delivery delivery;  // none for messages handed in without one
    std::vector<storage::Item> items;          // without a bulk form
    std::vector<storage::EncodedRows> groups;  // with one
    std::vector<char> streamed;                // per group: taken by the batch's stream
    storage::MessageMark mark;  // sequence 0: not a message of the stream
    bool again = false;         // delivered before: its rows may be written already
    bool written = false;       // its rows are written already: only acknowledged
  };

  Error Take(std::string_view body, zc::queue::Delivery* delivery);
  // The column types, read again after pauses while they cannot be (the database is away);
  // the last error once the writer stops.
  Result<storage::datatype::StorageColumnsTypes> ReadColumnTypes();
  // Sleeps for d unless the writer stops first; false when it does.
  bool Pause(std::chrono::milliseconds d);
  // Whether err says nothing of the messages: the store could not be had, or the stop gave up
  // waiting for it.
  bool NoVerdict(const Error& err) const;
  // Marks the store as waited for (logging what keeps it), or no longer.
  void SetWaiting(bool waiting, const Error& err = {});
  void TimerLoop();
  // Renews the held messages' acknowledgement wait until the writer stops.
  void KeepLoop();
  // Acknowledges (written) or fails (not written) every held message of the batch; with release,
  // gives them back to the queue at once, for the next run (nothing is counted against them).
  void Settle(const Error& err, bool release = false);
  void FlushBatch();  // flush_mu_ held
  // The column types of one batch, read at its first message.
  struct BatchTypes {
    explicit BatchTypes(Result<storage::datatype::StorageColumnsTypes> t);
    BatchTypes(const BatchTypes&) = delete;  // the index points into types
    BatchTypes& operator=(const BatchTypes&) = delete;
    Result<storage::datatype::StorageColumnsTypes> types;
    std::optional<ColumnTypesIndex> index;  // over types, when they were read
  };

  void Prepare(Message& m, const BatchTypes& types, storage::EncodedRowsStream* stream);
  // Whether a batch that holds count messages fills fast enough to be streamed.
  bool FillsFast(int64_t count, std::chrono::steady_clock::time_point now);
  // The encoded groups of the messages joined by table and column list, in first-seen order;
  // with skip_streamed, without the groups that the stream took, else all of them; with let_go,
  // the messages' texts are let go.
  std::vector<storage::EncodedRows> JoinGroups(std::span<Message* const> of, bool skip_streamed, bool let_go);
  // Tries the insert until it goes through, waiting out a store that cannot be had for as long as
  // the writer runs, and trying one that refuses the rows `retries` times more
  // (RetryPolicy::retries when none is given).
  Error InsertWithRetry(const std::function<Error()>& insert, bool measured = true,
                        std::optional<int> retries = std::nullopt);
  // The rows and the marks in one transaction (the marks on a stream of their own).
  Error Write(const std::vector<storage::EncodedRows>& groups, const std::vector<storage::Item>& items,
              const std::vector<storage::MessageMark>& marks);
  // After the store refused the rows of the messages together: they are encoded again and
  // written in halves, and halves of those, so that a message whose rows the store refuses keeps
  // no other out. Each message is settled by its own outcome: written, acknowledged; refused on
  // its own, back to the queue; the store away as the writer stops, given back as it is.
  void WriteApart(std::vector<Message*> part, const Error& refused);
  // Settles one held message (see Settle).
  void SettleOne(Message& m, const Error& err, bool release);
  // Marks the messages of the batch whose rows are written already: those the store's record
  // names, and the later copies of a message the batch holds twice. Then the
  // marks of the others, which the write records.
  Result<std::vector<storage::MessageMark>> SkipWritten();

  std::shared_ptr<StorageBatchWriter> batch_writer_;
  std::shared_ptr<QueueSubscriber> events_client_;
  std::shared_ptr<MetricsRegisterer> metrics_;
  std::shared_ptr<DictionaryClient> dict_;
  Options opts_;

  std::mutex flush_mu_;
  // In arrival order. The column types are read once per batch, at its first message.
  std::vector<std::unique_ptr<Message>> events_batch_;
  std::shared_ptr<const BatchTypes> batch_types_;
  bool stopping_ = false;  // under flush_mu_
  // The pace of the batch's messages: a message count and when it was reached (under flush_mu_).
  std::chrono::steady_clock::time_point rate_mark_time_;
  int64_t rate_mark_count_ = 0;
  std::chrono::steady_clock::time_point marks_forgotten_{};  // flush_mu_
  std::shared_ptr<storage::EncodedRowsStream> stream_;         // under flush_mu_
  // When the open stream's batch is to be flushed (steady clock ticks; 0: no stream).
  std::atomic<std::chrono::steady_clock::rep> stream_deadline_{0};

  // Messages handed to the prepare threads and not finished yet.
  std::mutex prepare_mu_;
  std::condition_variable prepare_cv_;
  size_t preparing_ = 0;
  std::unique_ptr<tasks::WorkerPool> prepare_pool_;

  // The deliveries of the messages in events_batch_, for renewals from another thread while a
  // flush holds flush_mu_; settled under this lock too.
  std::mutex held_mu_;
  std::vector<zc::queue::Delivery*> held_;

  // Set as Stop begins: waits for the store end.
  std::atomic<bool> halting_{false};
  // The context of every wait on the store and the column types, ended once the stop's patience
  // has run out.
  Context store_work_;
  CancelFunc end_store_work_;
  std::mutex pause_mu_;
  std::condition_variable pause_cv_;
  std::atomic<bool> waiting_{false};
  std::chrono::steady_clock::time_point waiting_logged_;

  std::mutex timer_mu_;
  std::condition_variable timer_cv_;
  bool timer_done_ = false;
  std::thread timer_;
  std::thread keeper_;
  CancelFunc cancel_;
  bool started_ = false;
};

}  // namespace zc::data::writer
