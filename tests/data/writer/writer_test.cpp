/*
 * Drives the writer's service by calling ProcessEvent directly, so the tests choose the order and
 * the threads in which messages arrive. The first test takes PrepareEventsStmts alone; the others
 * follow messages through a batch until it is written by size, by timer or at Stop. A test keeps
 * shared pointers to the store, dictionary and metrics it gave the service and reads them after a
 * call returns, which works because the call that fills a batch comes back only after the write
 * has been settled. The order is Start, then messages, then Stop, after which messages are refused
 * with an error. Later tests use a store that takes encoded rows and can stream them while the
 * batch still fills.
 */
#include "data/writer/service.h"

#include <algorithm>
#include <thread>

#include <gtest/gtest.h>

#include "common/loosejson/cast.h"
#include "data/readiness/readiness.h"
#include "general_rows.h"
#include "writer_fakes.h"

namespace zc::data::writer {
namespace {

using testing::CountingMetrics;
using testing::FixedDictionary;
using testing::RecordingStore;

// The tables differ on purpose: pos_events has no team__id and statuses has only type, so the
// record's own domain and team are seen to be dropped where the table lacks them. The capital in
// Zeta shows byte order, where it sorts before count.
storage::datatype::StorageColumnsTypes Schema() {
  return {{"events.type", "String"},       {"events.domain__id", "Int64"},   {"events.team__id", "String"},
          {"events.time_utc", "DateTime64"}, {"events.count", "UInt8"},      {"events.Zeta", "String"},
          {"events.empty", "String"},       {"events.list", "Json"},         {"alerts.type", "String"},
          {"alerts.domain__id", "Int64"},   {"alerts.team__id", "String"},   {"alerts.level", "Int32"},
          {"pos_events.type", "String"},    {"pos_events.domain__id", "Int64"}, {"statuses.type", "String"}};
}

// The events go in as raw JSON, while the team is put in quotes here, so an empty team arrives as
// "team":"" and not as null.
std::string Message(std::string_view events, int64_t domain = 12, std::string_view team = "t-1") {
  return fmt::format(R"({{"team":"{}","team_reroz_id":5,"domain_id":{},"events":{},"account_number":""}})", team,
                     domain, events);
}

// Gives one item as table:column=kind(text). Times are shown in whole seconds, so 07:08:09.5 reads
// 07:08:09Z here, while AppendShownRow keeps the fraction.
std::string Show(const storage::Item& item) {
  std::string out = item.TableName + ":";
  for (size_t i = 0; i < item.Columns.size(); ++i) {
    const auto& v = item.Values[i];
    std::string text = v.As<loose::DateTime>() ? cast::FormatRFC3339(*v.As<loose::DateTime>()) : v.DefaultText();
    out += (i ? "," : "") + item.Columns[i] + "=" + v.TypeName() + "(" + text + ")";
  }
  return out;
}

// In the first case "unknown" has no column and is dropped, the number 5 becomes the text "5", and
// an event with no fields still gives a row of domain and team. In the second, the event's own
// domain__id of 7 gives way to the record's 12. In the third, an empty string, an empty list and a
// null give no column, but a count of 0 is kept.
TEST(PrepareEventsStmts, RoutesFiltersAndEncodes) {
  FixedDictionary dict(Schema());
  struct Case {
    const char* events;
    std::vector<std::string> want;  // Show() per item, or the error text
  } cases[] = {
      {R"([{"type":"alert_state","level":3,"unknown":1},{"type":"Alert"},{"type":5},{}])",
       {"alerts:domain__id=int64(12),level=int32(3),team__id=string(t-1),type=string(alert_state)",
        "events:domain__id=int64(12),team__id=string(t-1),type=string(Alert)",
        "events:domain__id=int64(12),team__id=string(t-1),type=string(5)",
        "events:domain__id=int64(12),team__id=string(t-1)"}},
      {R"([{"type":"pos","domain__id":7},{"type":"status"}])",
       {"pos_events:domain__id=int64(12),type=string(pos)", "statuses:type=string(status)"}},
      {R"([{"empty":"","list":[],"nothing":null,"count":0,"Zeta":"z","time_utc":"2024-03-05T07:08:09.5"}])",
       {"events:Zeta=string(z),count=uint8(0),domain__id=int64(12),team__id=string(t-1),time_utc=time.Time(2024-03-05T07:08:09Z)"}},
      {R"([{"type":""}])", {"events:domain__id=int64(12),team__id=string(t-1)"}},
      // An event that does not encode is left out; the others of its message are written.
      {R"([{"count":1},{"count":300},{"time_utc":"2024-03-05T07:08:09Z"},{"count":2}])",
       {"events:count=uint8(1),domain__id=int64(12),team__id=string(t-1)",
        "events:count=uint8(2),domain__id=int64(12),team__id=string(t-1)"}},
      {R"([{"count":-1}])", {}},
      {R"([])", {}},
  };
  for (const auto& c : cases) {
    auto dto = event::ParseEventsDTO(Message(c.events));
    ASSERT_TRUE(dto) << c.events;
    auto items = PrepareEventsStmts(*dto, dict);
    std::vector<std::string> got;
    // A failed call puts its error text in the list, so an unexpected error shows up in the
    // comparison instead of ending the test.
    if (items) {
      for (const auto& i : *items) got.push_back(Show(i));
    } else {
      got.push_back(items.error().Message());
    }
    EXPECT_EQ(got, c.want) << c.events;
  }
  // An empty team gives no team__id column at all, just as an empty value in an event does.
  auto no_team = event::ParseEventsDTO(Message(R"([{"type":"x"}])", 3, ""));
  auto items = PrepareEventsStmts(*no_team, dict);
  ASSERT_TRUE(items);
  EXPECT_EQ(Show((*items)[0]), "events:domain__id=int64(3),type=string(x)");

  // Unlike an event that does not encode, column types that cannot be read fail the whole call,
  // since no event could be prepared without them.
  dict.fail = true;
  auto down = PrepareEventsStmts(*no_team, dict);
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().Message(), "failed to get columns descriptors for events: metadata database is down");
}

// Gives up after at least 20 seconds, 20000 pauses of 1 ms, and looks once more after the last
// pause. A true condition ends it at once, so the long limit costs time only when a test fails.
bool Eventually(const std::function<bool()>& cond) {
  for (int i = 0; i < 20000; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return cond();
}

struct Fixture {
  std::shared_ptr<RecordingStore> store = std::make_shared<RecordingStore>();
  std::shared_ptr<FixedDictionary> dict = std::make_shared<FixedDictionary>(Schema());
  std::shared_ptr<CountingMetrics> metrics = std::make_shared<CountingMetrics>();

  // Accepts the subscription and drops the handler, so no message reaches the service but those a
  // test passes to ProcessEvent.
  class NoQueue final : public QueueSubscriber {
   public:
    Error Subscribe(const Context&, int64_t, queue::MessageHandlerFunc) override { return {}; }
    Error Unsubscribe() override { return {}; }
  };

  // The default period of an hour keeps the timer out of tests that count writes by size. The
  // first pause of 1 ms keeps retries short.
  std::unique_ptr<Service> Make(int64_t batch, std::chrono::milliseconds period = std::chrono::hours(1)) {
    Options o;
    o.batch_size = batch;
    o.batch_flush_period = period;
    o.retry.first_pause = std::chrono::milliseconds(1);
    return std::make_unique<Service>(store, std::make_shared<NoQueue>(), metrics, dict, o);
  }
};

TEST(WriterService, FlushesBySizeAndByTimer) {
  Fixture f;
  auto one = f.Make(1);
  ASSERT_FALSE(one->Start());
  ASSERT_FALSE(one->ProcessEvent(Context(), Message(R"([{"type":"x"}])")));
  // Read straight after the call: with a batch size of one, ProcessEvent writes before it returns.
  EXPECT_EQ(f.store->batches.size(), 1u);
  EXPECT_EQ(one->Buffered(), 0u);
  one->Stop();

  Fixture g;
  auto three = g.Make(3);
  ASSERT_FALSE(three->Start());
  for (int i = 0; i < 2; ++i) ASSERT_FALSE(three->ProcessEvent(Context(), Message(R"([{"type":"x"}])")));
  EXPECT_EQ(g.store->calls, 0);
  // The batch size counts messages, not events. This third message brings two events, so the
  // insert holds 1 + 1 + 2 = 4 rows.
  ASSERT_FALSE(three->ProcessEvent(Context(), Message(R"([{"type":"x"},{"type":"y"}])")));
  ASSERT_EQ(g.store->batches.size(), 1u);
  EXPECT_EQ(g.store->batches[0].size(), 4u);  // three messages, one bulk insert
  three->Stop();

  Fixture h;
  auto timed = h.Make(3, std::chrono::milliseconds(50));
  ASSERT_FALSE(timed->Start());
  // One message of the three needed, so only the timer can write it. The loop below waits up to
  // about two seconds for a period of 50 ms.
  ASSERT_FALSE(timed->ProcessEvent(Context(), Message(R"([{"type":"x"}])")));
  for (int i = 0; i < 200 && h.store->Rows() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(h.store->Rows(), 1u);
  EXPECT_EQ(timed->Buffered(), 0u);
  timed->Stop();
}

TEST(WriterService, RowsKeepTheArrivalOrderAndTheSchemaIsReadOncePerBatch) {
  // Messages are decoded on several threads; the insert still takes them in arrival order.
  Fixture f;
  constexpr int kMessages = 200;
  auto s = f.Make(kMessages);
  ASSERT_FALSE(s->Start());
  // The domain carries the message's number, which lets each row be traced to its message. The
  // count stays below 200 and so fits a UInt8.
  for (int i = 0; i < kMessages; ++i) {
    ASSERT_FALSE(s->ProcessEvent(Context(), Message(fmt::format(R"([{{"type":"x","count":{}}},{{"type":"y"}}])", i % 200), i)));
  }
  ASSERT_EQ(f.store->batches.size(), 1u);
  const auto& rows = f.store->batches[0];
  ASSERT_EQ(rows.size(), 2u * kMessages);
  // Two events a message put message i at rows 2i and 2i + 1: message 7 gives rows 14 and 15.
  for (int i = 0; i < kMessages; ++i) {
    EXPECT_EQ(Show(rows[2 * i]), fmt::format("events:count=uint8({}),domain__id=int64({}),team__id=string(t-1),type=string(x)",
                                             i % 200, i));
    EXPECT_EQ(Show(rows[2 * i + 1]), fmt::format("events:domain__id=int64({}),team__id=string(t-1),type=string(y)", i));
  }
  EXPECT_EQ(f.dict->calls, 1);
  s->Stop();
}

// A store with a bulk form, rows in the form of AppendShownRow, that can stream.
class EncodingStore final : public StorageBatchWriter {
 public:
  // Fails on purpose: a service that sent plain items to a store that encodes rows would be caught
  // by this error.
  Error BulkInsert(const std::vector<storage::Item>&) override { return NewError("rows go encoded"); }
  bool EncodesRows() const override { return true; }
  // Groups stand in the order first seen, with rows inside a group in the order of the items. The
  // iterator is taken again from insert, because growing the vector may invalidate the old one.
  Result<std::vector<storage::EncodedRows>> EncodeRows(const std::vector<storage::Item>& items) const override {
    std::vector<storage::EncodedRows> out;
    for (const auto& item : items) {
      auto it = std::find_if(out.begin(), out.end(), [&](const auto& g) { return g.TableName == item.TableName && g.Columns == item.Columns; });
      if (it == out.end()) it = out.insert(out.end(), {item.TableName, item.Columns, "", 0});
      AppendEncodedRow(it->Data, item.Values);
      ++it->Rows;
    }
    return out;
  }
  void AppendEncodedRow(std::string& data, std::span<const storage::Value> values) const override {
    testing::AppendShownRow(data, values);
  }
  Error InsertEncoded(const std::vector<storage::EncodedRows>& groups) override {
    std::lock_guard lock(mu);
    // Steps down on each call, even below zero. Set to 1, the first call sees 1 and fails, the
    // next sees 0 and goes through.
    if (fail_next-- > 0) return NewError("connection refused");
    inserted.push_back(groups);
    return {};
  }

  // Takes the rows of the first group's table and column list; Finish records them as one group
  // ahead of the rest.
  class Stream final : public storage::EncodedRowsStream {
   public:
    // Keeps a reference, so the store must outlive its streams.
    explicit Stream(EncodingStore& s) : store_(s) {}
    // The first group offered settles the table and column list for the life of the stream. Later
    // groups that match are appended; for the others false tells the caller to keep them and hand
    // them to Finish.
    bool Put(const storage::EncodedRows& g) override {
      std::lock_guard lock(store_.mu);
      if (taken_.Rows == 0 && taken_.TableName.empty()) {
        taken_.TableName = g.TableName;
        taken_.Columns = g.Columns;
      } else if (g.TableName != taken_.TableName || g.Columns != taken_.Columns) {
        return false;
      }
      taken_.Data += g.Data;
      taken_.Rows += g.Rows;
      return true;
    }
    // The attempt is counted before it may fail, so finished also counts failed ends. A failure
    // records none of the streamed rows, which leaves the caller to write the whole batch another
    // way.
    Error Finish(const std::vector<storage::EncodedRows>& rest) override {
      std::lock_guard lock(store_.mu);
      ++store_.finished;
      if (store_.fail_finish) return NewError("stream broke");
      std::vector<storage::EncodedRows> all{taken_};
      all.insert(all.end(), rest.begin(), rest.end());
      store_.inserted.push_back(all);
      return {};
    }

   private:
    EncodingStore& store_;
    storage::EncodedRows taken_;
  };
  std::unique_ptr<storage::EncodedRowsStream> StreamEncoded() override {
    std::lock_guard lock(mu);
    // A null result says that no stream is to be had, and opened counts only the streams handed
    // out.
    if (!streams) return nullptr;
    ++opened;
    return std::make_unique<Stream>(*this);
  }

  // Every row inserted, sorted (streamed rows come in the order their messages were encoded).
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu);
    std::vector<std::string> out;
    for (const auto& groups : inserted) {
      for (const auto& g : groups) {
        size_t start = 0;
        // Each row ends in a newline, so the text is cut at every newline and the newline itself
        // left out. The table name goes in front because rows of different tables are sorted
        // together.
        for (size_t end; (end = g.Data.find('\n', start)) != std::string::npos; start = end + 1) {
          out.push_back(g.TableName + ":" + g.Data.substr(start, end - start));
        }
      }
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  std::mutex mu;
  int fail_next = 0;
  bool streams = false;
  bool fail_finish = false;
  int opened = 0;
  int finished = 0;
  std::vector<std::vector<storage::EncodedRows>> inserted;
};

// Message 1 opens the groups events with count and alerts, message 2 adds to the first, and
// message 3 adds to alerts and opens events without count. That makes groups of 2, 2 and 1 rows.
// The domains 1, 2 and 3 show which message a row came from.
TEST(WriterService, EncodedRowsAreJoinedPerTableInArrivalOrder) {
  Fixture f;
  auto store = std::make_shared<EncodingStore>();
  store->fail_next = 1;  // the joined groups are sent again after a failure
  Options o;
  o.batch_size = 3;
  o.retry.first_pause = std::chrono::milliseconds(1);
  Service s(store, std::make_shared<Fixture::NoQueue>(), f.metrics, f.dict, o);
  ASSERT_FALSE(s.Start());
  ASSERT_FALSE(s.ProcessEvent(Context(), Message(R"([{"type":"x","count":1},{"type":"alert","level":2}])", 1)));
  ASSERT_FALSE(s.ProcessEvent(Context(), Message(R"([{"type":"x","count":2}])", 2)));
  ASSERT_FALSE(s.ProcessEvent(Context(), Message(R"([{"type":"alert","level":3},{"type":"x"}])", 3)));
  // The failed first attempt recorded nothing, so one entry here with failed at 1 and ok at 1
  // means the same groups were sent twice and stored once.
  ASSERT_EQ(store->inserted.size(), 1u);
  const auto& groups = store->inserted[0];
  ASSERT_EQ(groups.size(), 3u);
  EXPECT_EQ(groups[0].TableName, "events");
  EXPECT_EQ(groups[0].Rows, 2u);
  EXPECT_EQ(groups[0].Columns, (std::vector<std::string>{"count", "domain__id", "team__id", "type"}));
  EXPECT_EQ(groups[0].Data,
            "uint8(1),int64(1),string(t-1),string(x)\n"
            "uint8(2),int64(2),string(t-1),string(x)\n");
  EXPECT_EQ(groups[1].TableName, "alerts");
  EXPECT_EQ(groups[1].Rows, 2u);
  EXPECT_EQ(groups[2].Data, "int64(3),string(t-1),string(x)\n");
  EXPECT_EQ(f.metrics->failed, 1);
  EXPECT_EQ(f.metrics->ok, 1);
  s.Stop();
}

// An event whose value does not encode for its column (a count out of range, a time with a zone)
// is left out alone: the other events of its message are written, whether the store takes items
// or encoded rows.
TEST(WriterService, AnEventThatDoesNotEncodeLeavesTheRestOfItsMessageWritten) {
  const std::string events =
      R"([{"type":"x","count":1},{"type":"x","count":300},{"type":"x","time_utc":"2024-03-05T07:08:09+05:00"},)"
      R"({"type":"x","count":2}])";
  Fixture f;
  // A batch size of one writes each message at once, first as items to a RecordingStore, then,
  // further down, as encoded rows to an EncodingStore.
  auto items = f.Make(1);
  ASSERT_FALSE(items->Start());
  ASSERT_FALSE(items->ProcessEvent(Context(), Message(events)));
  ASSERT_EQ(f.store->batches.size(), 1u);
  std::vector<std::string> got;
  for (const auto& i : f.store->batches[0]) got.push_back(Show(i));
  EXPECT_EQ(got, (std::vector<std::string>{"events:count=uint8(1),domain__id=int64(12),team__id=string(t-1),type=string(x)",
                                           "events:count=uint8(2),domain__id=int64(12),team__id=string(t-1),type=string(x)"}));
  items->Stop();

  auto store = std::make_shared<EncodingStore>();
  Options o;
  o.batch_size = 1;
  Service rows(store, std::make_shared<Fixture::NoQueue>(), f.metrics, f.dict, o);
  ASSERT_FALSE(rows.Start());
  ASSERT_FALSE(rows.ProcessEvent(Context(), Message(events)));
  EXPECT_EQ(store->Lines(), (std::vector<std::string>{"events:uint8(1),int64(12),string(t-1),string(x)",
                                                      "events:uint8(2),int64(12),string(t-1),string(x)"}));
  rows.Stop();
}

TEST(WriterService, BadMessagesDoNotStopTheFlush) {
  Fixture f;
  auto s = f.Make(3);
  ASSERT_FALSE(s->Start());
  ASSERT_FALSE(s->ProcessEvent(Context(), Message(R"([{"type":"first"}])")));
  // A body that cannot be parsed gives no error to the caller, yet it takes a place in the batch:
  // the flush comes with the third message, not with a fourth.
  ASSERT_FALSE(s->ProcessEvent(Context(), "not json"));
  ASSERT_FALSE(s->ProcessEvent(Context(), Message(R"([{"type":"third","count":-1}])")));
  ASSERT_EQ(f.store->batches.size(), 1u);
  EXPECT_EQ(f.store->batches[0].size(), 1u);
  // Only the body that is not JSON counts as an error. The third message was read well and merely
  // lost its one event, whose count of -1 does not fit a UInt8.
  EXPECT_EQ(f.metrics->errors, 1);
  EXPECT_EQ(f.metrics->events, 3);

  // A flush with no row at all makes no insert.
  for (int i = 0; i < 3; ++i) ASSERT_FALSE(s->ProcessEvent(Context(), Message("[]")));
  EXPECT_EQ(f.store->calls, 1);
  s->Stop();
}

// Batches of two, so every second message brings on an insert and its retries, all inside that
// ProcessEvent call. The store's call count can therefore be checked exactly after each pair.
TEST(WriterService, RetriesAFailedInsertAndFlushesAtStop) {
  Fixture f;
  auto s = f.Make(2);
  ASSERT_FALSE(s->Start());
  f.store->fail_next = 2;  // a database that comes back on the third attempt
  ASSERT_FALSE(s->ProcessEvent(Context(), Message(R"([{"type":"a"}])")));
  ASSERT_FALSE(s->ProcessEvent(Context(), Message(R"([{"type":"b"}])")));
  EXPECT_EQ(f.store->calls, 3);
  EXPECT_EQ(f.store->Rows(), 2u);
  EXPECT_EQ(f.metrics->failed, 2);
  EXPECT_EQ(f.metrics->ok, 1);

  // The calls still return no error when the batch is given up, so its messages count as dealt
  // with and do not stay in the buffer. 100 is well above the six attempts made here.
  f.store->fail_next = 100;  // down for good: given up after the retries, buffer emptied
  ASSERT_FALSE(s->ProcessEvent(Context(), Message(R"([{"type":"c"}])")));
  ASSERT_FALSE(s->ProcessEvent(Context(), Message(R"([{"type":"d"}])")));
  // The batch four times, then each of its two messages once on its own.
  EXPECT_EQ(f.store->calls, 3 + 4 + 2);
  EXPECT_EQ(s->Buffered(), 0u);

  // Clears the failures left over from the 100, or the write at Stop would fail too.
  f.store->fail_next = 0;
  ASSERT_FALSE(s->ProcessEvent(Context(), Message(R"([{"type":"e"}])")));
  EXPECT_EQ(s->Buffered(), 1u);
  s->Stop();
  EXPECT_EQ(f.store->Rows(), 3u);  // "e" written at stop
  EXPECT_TRUE(s->ProcessEvent(Context(), Message(R"([{"type":"late"}])")));  // refused: stays in the queue
}

// A store that cannot be had, and column types that cannot be read, are waited for: nothing is
// dropped or acknowledged meanwhile, the process says it is not ready, and the batch goes through
// once they are back; a stop ends the wait and leaves the message to the queue.
TEST(WriterService, AStoreThatCannotBeHadIsWaitedFor) {
  Fixture f;
  Options o;
  o.batch_size = 2;
  o.batch_flush_period = std::chrono::hours(1);
  o.retry.first_pause = std::chrono::milliseconds(1);
  o.retry.unavailable_first_pause = std::chrono::milliseconds(1);
  o.retry.unavailable_longest_pause = std::chrono::milliseconds(5);
  Service s(f.store, std::make_shared<Fixture::NoQueue>(), f.metrics, f.dict, o);
  ASSERT_FALSE(s.Start());
  // Wants both signs of waiting, the service's own flag and the process-wide readiness text, but
  // returns only the flag. A readiness text that never came would thus show as a long delay, not
  // as a failure here.
  auto waited = [&] {
    for (int i = 0; i < 20000 && !(s.WaitingForStore() && readiness::Waiting() == "events store"); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return s.WaitingForStore();
  };

  // The insert: far more failures than the retries of a refusal.
  f.store->unavailable = true;
  {
    std::lock_guard lock(f.store->mu);
    f.store->fail_next = 1000000;
  }
  ASSERT_FALSE(s.ProcessEvent(Context(), Message(R"([{"type":"a"}])")));
  // This message fills the batch, so its call blocks until the store is back. It runs on a thread
  // of its own so that the test can look on meanwhile and then end the outage.
  std::thread second([&] { EXPECT_FALSE(s.ProcessEvent(Context(), Message(R"([{"type":"b"}])"))); });
  EXPECT_TRUE(waited());
  // More calls than a refused batch would ever get show that the limit on retries does not apply
  // while the store is unavailable.
  EXPECT_TRUE(Eventually([&] {
    std::lock_guard lock(f.store->mu);
    return f.store->calls > o.retry.retries + 10;
  }));
  {
    // Takes mu because the waiting thread is counting fail_next down in BulkInsert at the same
    // time.
    std::lock_guard lock(f.store->mu);
    f.store->fail_next = 0;
  }
  second.join();
  EXPECT_EQ(f.store->Rows(), 2u);
  EXPECT_FALSE(s.WaitingForStore());
  EXPECT_EQ(readiness::Waiting(), "");

  // The column types, read as a batch begins: its first message waits for them.
  f.dict->fail = true;
  std::thread third([&] { EXPECT_FALSE(s.ProcessEvent(Context(), Message(R"([{"type":"c"}])"))); });
  EXPECT_TRUE(waited());
  f.dict->fail = false;
  third.join();
  EXPECT_EQ(s.Buffered(), 1u) << "the message was dropped";
  ASSERT_FALSE(s.ProcessEvent(Context(), Message(R"([{"type":"d"}])")));
  EXPECT_EQ(f.store->Rows(), 4u);
  // Waiting is not counted as an error, neither for the store nor for the column types.
  EXPECT_EQ(f.metrics->errors, 0);

  // A stop ends the wait; the message is refused, so that it stays in the queue.
  f.dict->fail = true;
  std::thread fourth([&] { EXPECT_TRUE(s.ProcessEvent(Context(), Message(R"([{"type":"e"}])"))); });
  // Stop must come while the fourth message is waiting. Were it earlier, the message would be
  // refused for arriving late, and the end of a wait would go untested.
  EXPECT_TRUE(waited());
  s.Stop();
  // Joined after Stop, since the dictionary still fails and nothing else would end that thread's
  // wait.
  fourth.join();
  EXPECT_EQ(f.store->Rows(), 4u);
  EXPECT_EQ(readiness::Waiting(), "");
}

// The lines a batch of messages gives, sorted as EncodingStore::Lines gives them.
std::vector<std::string> WantLines(int messages) {
  std::vector<std::string> out;
  for (int i = 0; i < messages; ++i) {
    out.push_back(fmt::format("events:uint8({}),int64({}),string(t-1),string(x)", i % 200, i));
    out.push_back(fmt::format("alerts:int64({}),int32(7),string(t-1),string(alert)", i));
  }
  std::sort(out.begin(), out.end());
  return out;
}

// One event for each of two tables, so a stream that took the events rows has to turn the alerts
// down, and both ways of writing are used in one batch.
std::string MixedMessage(int i) {
  return Message(fmt::format(R"([{{"type":"x","count":{}}},{{"type":"alert","level":7}}])", i % 200), i);
}

// A service over a streaming EncodingStore.
struct StreamingFixture : Fixture {
  std::shared_ptr<EncodingStore> encoding = std::make_shared<EncodingStore>();
  // Hides the Make of Fixture, so here the caller gives full Options. Streaming is switched on and
  // the first pause shortened whatever the options say.
  std::unique_ptr<Service> Make(Options o) {
    encoding->streams = true;
    o.retry.first_pause = std::chrono::milliseconds(1);
    return std::make_unique<Service>(encoding, std::make_shared<NoQueue>(), metrics, dict, o);
  }
};

TEST(WriterService, AFastBatchIsStreamedAndWrittenAgainWholeWhenTheStreamFails) {
  for (const bool fail : {false, true}) {
    StreamingFixture f;
    auto& store = f.encoding;
    store->fail_finish = fail;
    auto service = f.Make({.batch_size = 50});
    auto& s = *service;
    ASSERT_FALSE(s.Start());
    for (int i = 0; i < 50; ++i) ASSERT_FALSE(s.ProcessEvent(Context(), MixedMessage(i)));
    EXPECT_EQ(store->opened, 1) << fail;
    EXPECT_EQ(store->finished, 1) << fail;
    // One entry in both rounds: either the stream's own, or, after its failure recorded nothing,
    // the whole batch sent by InsertEncoded.
    ASSERT_EQ(store->inserted.size(), 1u) << fail;
    // Every row once: the streamed events, and the alerts (and the messages that came before the
    // stream) at the end; or, after a failed stream, all of them in arrival order.
    EXPECT_EQ(store->Lines(), WantLines(50)) << fail;
    if (fail) {
      // The first 40 characters are exactly the first row with its newline. Finding message 0
      // there shows that the second write starts from the first message and not from what the
      // stream had missed.
      EXPECT_EQ(store->inserted[0][0].Data.substr(0, 40), "uint8(0),int64(0),string(t-1),string(x)\n");
      EXPECT_EQ(f.metrics->failed, 1);
    }
    EXPECT_EQ(f.metrics->ok, 1) << fail;
    s.Stop();
  }
}

// Pauses of 20 ms spread the five messages over at least 80 ms, far beyond the window of 10 ms, so
// no stream is opened and the fifth message writes the batch in the plain way.
TEST(WriterService, ASlowBatchIsNotStreamed) {
  StreamingFixture f;
  auto& store = f.encoding;
  auto service = f.Make({.batch_size = 5, .stream_window = std::chrono::milliseconds(10)});
  auto& s = *service;
  ASSERT_FALSE(s.Start());
  for (int i = 0; i < 5; ++i) {
    ASSERT_FALSE(s.ProcessEvent(Context(), MixedMessage(i)));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(store->opened, 0);
  EXPECT_EQ(store->Lines(), WantLines(5));
  s.Stop();
}

TEST(WriterService, AStreamThatStaysOpenTooLongIsFlushed) {
  // Messages come fast, then stop: the open stream holds a transaction, so the batch is written
  // once it has been open for the window, long before the flush period.
  StreamingFixture f;
  auto& store = f.encoding;
  // 20 messages do not fill a batch of 30 and the flush period is an hour, so only the 300 ms
  // window can bring on the write.
  auto service =
      f.Make({.batch_size = 30, .batch_flush_period = std::chrono::hours(1), .stream_window = std::chrono::milliseconds(300)});
  auto& s = *service;
  ASSERT_FALSE(s.Start());
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 20; ++i) ASSERT_FALSE(s.ProcessEvent(Context(), MixedMessage(i)));
  EXPECT_EQ(store->opened, 1);
  for (int i = 0; i < 1000 && s.Buffered() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(s.Buffered(), 0u);
  // The clock was started before the first message, and so before the stream opened. The check
  // therefore catches a flush that comes too early, while the loop above bounds a late one at
  // about ten seconds.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
  EXPECT_EQ(store->Lines(), WantLines(20));

  // The next batch starts afresh.
  for (int i = 0; i < 30; ++i) ASSERT_FALSE(s.ProcessEvent(Context(), MixedMessage(i)));
  EXPECT_EQ(store->opened, 2);
  EXPECT_EQ(store->inserted.size(), 2u);
  s.Stop();
}

TEST(WriterService, AStreamOpenAtStopIsWrittenThen) {
  StreamingFixture f;
  auto& store = f.encoding;
  auto service = f.Make({.batch_size = 50, .batch_flush_period = std::chrono::hours(1)});
  ASSERT_FALSE(service->Start());
  for (int i = 0; i < 20; ++i) ASSERT_FALSE(service->ProcessEvent(Context(), MixedMessage(i)));
  EXPECT_EQ(store->opened, 1);
  // Rows have gone into the stream but nothing is recorded until Finish, which here is left to
  // Stop, as 20 messages do not fill the batch of 50.
  EXPECT_EQ(store->finished, 0);
  service->Stop();
  EXPECT_EQ(store->finished, 1);
  EXPECT_EQ(store->Lines(), WantLines(20));
  EXPECT_TRUE(service->ProcessEvent(Context(), MixedMessage(20)));  // refused after the stop: stays in the queue
}

// The service can be built with such settings; it is Start that reports them. The second case has
// a valid batch size of one, so the error can only come from the flush period of zero.
TEST(WriterService, RefusesSettingsItCannotRunWith) {
  Fixture f;
  EXPECT_TRUE(f.Make(0)->Start());
  EXPECT_TRUE(f.Make(1, std::chrono::milliseconds(0))->Start());
}

}  // namespace
}  // namespace zc::data::writer
