// The event writer: takes event batches from "zd.events", keeps the raw messages in a buffer and,
// when the buffer holds the batch size or the flush timer fires, routes each event by its "type"
// to its table, keeps the keys that are columns of that table, encodes each value for its column
// type and writes all rows of the flush with one bulk insert.
//
// Delivery: the subscription is a durable consumer, so a restart resumes after the last message
// taken into the buffer. A failed insert is tried again with growing pauses before its rows are
// given up (logged); Stop writes what is still buffered. Messages are taken into the buffer (and
// so acknowledged) one at a time; while a flush runs no new message is taken.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <optional>
#include <mutex>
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
};

// The handler takes each message body as the queue carries it: the envelope of the queue library
// or a bare events record (see event::ParseQueuedEventsDTO).
class QueueSubscriber {
 public:
  virtual ~QueueSubscriber() = default;
  virtual Error Subscribe(const Context& ctx, int64_t batch_size, queue::MessageHandlerFunc handler) = 0;
  virtual Error Unsubscribe() = 0;
};

class DictionaryClient {
 public:
  virtual ~DictionaryClient() = default;
  // "<table>.<column>" -> column type, read anew on every call.
  virtual Result<storage::datatype::StorageColumnsTypes> GetSchemaColumns() = 0;
};

// Adapters of the store and the queue client to the writer's interfaces.
std::shared_ptr<StorageBatchWriter> BatchWriterOf(std::shared_ptr<storage::EventsStorageClient> store);
std::shared_ptr<QueueSubscriber> SubscriberOf(std::shared_ptr<queue::Client> client);

struct RetryPolicy {
  int retries = 3;  // further attempts after a failed insert
  std::chrono::milliseconds first_pause{500};  // doubled before each further attempt
};

struct Options {
  int64_t batch_size = 1;
  std::chrono::nanoseconds batch_flush_period = std::chrono::seconds(10);
  RetryPolicy retry;
  // Threads that decode and encode messages as they arrive, while the next ones are received; a
  // flush then only waits for the last ones and inserts.
  size_t prepare_threads = 3;
};

// The table of an event's "type": pos -> pos_events, alert and alert_state -> alerts, audit ->
// audit_events, analyzer -> analyzer_events, psim -> psim_events, status -> statuses, acfa ->
// acfa_events, anything else (or no text) -> events.
std::string_view TableForEvent(const loose::Object& event);

// The items of one message: each event gets "domain__id" and "team__id", loses its empty values
// (null, "", []), and keeps the keys that are columns of its table, in byte order, encoded.
// Errors: "failed to get columns descriptors for events: %w" and the first event's
// "event field [%s] value encoding to type [%s] failed with error %w".
Result<std::vector<storage::Item>> PrepareEventsStmts(event::EventsDTO& dto, DictionaryClient& dict);
// The same with the column types already read (or the error of reading them).
Result<std::vector<storage::Item>> PrepareEventsStmts(event::EventsDTO& dto,
                                                      const Result<storage::datatype::StorageColumnsTypes>& types);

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

  // Messages waiting in the buffer.
  size_t Buffered();

 private:
  // One buffered message and, once a prepare thread is done with it, its rows.
  struct Message {
    std::string body;
    std::vector<storage::Item> items;          // without a bulk form
    std::vector<storage::EncodedRows> groups;  // with one
  };

  void TimerLoop();
  void FlushBatch();  // flush_mu_ held
  void Prepare(Message& m, const Result<storage::datatype::StorageColumnsTypes>& types);
  Error InsertWithRetry(const std::function<Error()>& insert);

  std::shared_ptr<StorageBatchWriter> batch_writer_;
  std::shared_ptr<QueueSubscriber> events_client_;
  std::shared_ptr<MetricsRegisterer> metrics_;
  std::shared_ptr<DictionaryClient> dict_;
  Options opts_;

  std::mutex flush_mu_;
  // In arrival order. The column types are read once per batch, at its first message.
  std::vector<std::unique_ptr<Message>> events_batch_;
  std::shared_ptr<const Result<storage::datatype::StorageColumnsTypes>> batch_types_;
  bool stopping_ = false;  // under flush_mu_

  // Messages handed to the prepare threads and not finished yet.
  std::mutex prepare_mu_;
  std::condition_variable prepare_cv_;
  size_t preparing_ = 0;
  std::unique_ptr<tasks::WorkerPool> prepare_pool_;

  std::mutex timer_mu_;
  std::condition_variable timer_cv_;
  bool timer_done_ = false;
  std::thread timer_;
  CancelFunc cancel_;
  bool started_ = false;
};

}  // namespace zc::data::writer
