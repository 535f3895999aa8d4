// The writer loses no event when its neighbours go away under it. PostgreSQL stopped (as an
// administrator stops it) or killed between a batch's read of the column types and its insert,
// or before a batch's column types are read; then, mid-stream while a publisher sends at full
// rate, PostgreSQL and nats-server each stopped or killed for two seconds; a full disk, and a
// server that takes no writes for a while (read-only). Every event whose
// publish was acknowledged ends in the table; what is written twice is no more than the batches
// in flight at the fault; the writer writes again once the server is back, without a restart, and
// says it is not ready while it waits for the store. A stop while PostgreSQL is frozen ends all
// the same, and what the writer held is written by the next writer.
#include <pwd.h>
#include <sys/mount.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/pg/errors.h"
#include "common/pg/pool.h"
#include "common/pg/runner.h"
#include "data/dictionary/catalog.h"
#include "data/queue/client.h"
#include "data/readiness/readiness.h"
#include "data/storage/postgres/client.h"
#include "data/writer/service.h"
#include "support/nats_server.h"
#include "support/pgserver.h"

namespace zc::data {
namespace {

using zc::testing::NatsServer;
using zc::testing::PrivatePostgres;

// Waits for what must come; the bound only ends a failing case.
bool Eventually(const std::function<bool()>& cond, std::chrono::seconds limit = std::chrono::seconds(180)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return cond();
}

std::string Message(int seq) {
  return fmt::format(R"({{"team":"t-1","team_reroz_id":1,"domain_id":7,"events":[{{"type":"x","seq":{}}}],)"
                     R"("account_number":""}})",
                     seq);
}

// Hooks around every insert of the writer (an ordinary one or the end of a stream).
class FaultingStore final : public writer::StorageBatchWriter {
 public:
  explicit FaultingStore(std::shared_ptr<writer::StorageBatchWriter> s) : s_(std::move(s)) {}

  std::function<void(int insert)> before;             // insert: 1 for the first
  std::function<void(int insert, const Error&)> after;
  std::atomic<int> inserts{0}, failures{0};

  Error BulkInsert(const std::vector<storage::Item>& items) override { return s_->BulkInsert(items); }
  bool EncodesRows() const override { return s_->EncodesRows(); }
  Result<std::vector<storage::EncodedRows>> EncodeRows(const std::vector<storage::Item>& items) const override {
    return s_->EncodeRows(items);
  }
  Error InsertEncoded(const std::vector<storage::EncodedRows>& groups) override {
    return Around([&] { return s_->InsertEncoded(groups); });
  }
  std::unique_ptr<storage::EncodedRowsStream> StreamEncoded() override {
    auto s = s_->StreamEncoded();
    if (!s) return s;
    return std::make_unique<Stream>(*this, std::move(s));
  }
  void AppendEncodedRow(std::string& data, std::span<const storage::Value> values) const override {
    s_->AppendEncodedRow(data, values);
  }
  bool Unavailable(const Error& err) const override { return s_->Unavailable(err); }
  Result<std::vector<storage::MessageMark>> Written(std::span<const storage::MessageMark> marks) override {
    return s_->Written(marks);
  }
  Error ForgetMarks(std::chrono::seconds kept) override { return s_->ForgetMarks(kept); }
  void EndWaitsWhen(Context ctx) override { s_->EndWaitsWhen(std::move(ctx)); }

 private:
  class Stream final : public storage::EncodedRowsStream {
   public:
    Stream(FaultingStore& f, std::unique_ptr<storage::EncodedRowsStream> s) : f_(f), s_(std::move(s)) {}
    bool Put(const storage::EncodedRows& rows) override { return s_->Put(rows); }
    void Mark(std::vector<storage::MessageMark> marks) override { s_->Mark(std::move(marks)); }
    Error Finish(const std::vector<storage::EncodedRows>& rest) override {
      return f_.Around([&] { return s_->Finish(rest); });
    }

   private:
    FaultingStore& f_;
    std::unique_ptr<storage::EncodedRowsStream> s_;
  };

  Error Around(const std::function<Error()>& insert) {
    const int n = ++inserts;
    if (before) before(n);
    auto err = insert();
    if (err) ++failures;
    if (after) after(n, err);
    return err;
  }

  std::shared_ptr<writer::StorageBatchWriter> s_;
};

class CountingCatalog final : public writer::DictionaryClient {
 public:
  explicit CountingCatalog(std::shared_ptr<storage::SQLConn> c) : c_(std::move(c), storage::Dialect::Postgres) {}
  Result<storage::datatype::StorageColumnsTypes> GetSchemaColumns() override {
    if (before) before();
    Context ctx;
    {
      std::lock_guard lock(mu_);
      ctx = ctx_;
    }
    auto r = c_.GetSchemaColumns(ctx);
    if (!r) ++failures;
    return r;
  }
  void EndWaitsWhen(Context ctx) override {
    std::lock_guard lock(mu_);
    ctx_ = std::move(ctx);
  }
  std::function<void()> before;  // before every read
  std::atomic<int> failures{0};

 private:
  dictionary::CatalogColumns c_;
  std::mutex mu_;
  Context ctx_;
};

struct NoMetrics final : writer::MetricsRegisterer {
  void RegisterBatchProcessingDuration(const Error&, std::chrono::nanoseconds) override {}
  void RegisterError() override {}
  void RegisterEvent() override {}
  void RegisterRedelivered() override {}
};

// The subscription with the acknowledgements of the messages of its first deliveries lost while
// `losing` is set, as when the queue server dies before it has kept them: the messages stay
// unacknowledged (the server delivers them again once its wait is over), and the later
// deliveries are settled as the writer settles them.
class LosingAcks final : public queue::Subscriber {
 public:
  explicit LosingAcks(std::shared_ptr<queue::Subscriber> s) : s_(std::move(s)) {}
  ~LosingAcks() override {
    std::lock_guard l(mu_);
    kept_.clear();
  }

  std::atomic<bool> losing{false};
  // The later deliveries count as first ones, as from a server killed before it kept its
  // consumer's state.
  std::atomic<bool> forgetting{false};
  std::atomic<int> lost{0}, acked_again{0};

  Error Subscribe(const Context& ctx, int64_t batch_size, queue::MessageHandlerFunc handler) override {
    return s_->Subscribe(ctx, batch_size, std::move(handler));
  }
  Error SubscribeDeferred(int64_t batch_size, queue::Settlement settlement, queue::DeferredHandlerFunc handler) override {
    return s_->SubscribeDeferred(batch_size, settlement, [this, h = std::move(handler)](std::string_view body,
                                                                                         zc::queue::Delivery& d) {
      if (d.NumDelivered() > 1) {
        auto held = std::make_shared<Held>(Held{this, std::move(d)});
        zc::queue::Delivery again(forgetting.load() ? &kCountAcksAsFirst : &kCountAcks, held.get(), held);
        return h(body, again);
      }
      if (!losing.load()) return h(body, d);
      auto held = std::make_shared<Held>(Held{this, std::move(d)});
      zc::queue::Delivery lossy(&kLoseAcks, held.get(), held);
      return h(body, lossy);
    });
  }
  void StopListening() override { s_->StopListening(); }
  Error Unsubscribe() override {
    {
      std::lock_guard l(mu_);
      kept_.clear();
    }
    return s_->Unsubscribe();
  }

 private:
  struct Held {
    LosingAcks* owner;
    zc::queue::Delivery d;
  };
  static Held& Of(void* msg) { return *static_cast<Held*>(msg); }
  // An acknowledgement that never reaches the server: the delivery is kept unsettled.
  static void Lose(void* msg, void*) {
    auto& h = Of(msg);
    ++h.owner->lost;
    std::lock_guard l(h.owner->mu_);
    h.owner->kept_.push_back(std::move(h.d));
  }
  static void CountAck(void* msg, void*) {
    ++Of(msg).owner->acked_again;
    Of(msg).d.Ack();
  }
  static void Fail(void* msg, void*, const Error& err) { Of(msg).d.Fail(err); }
  static void Progress(void* msg, void*) { Of(msg).d.InProgress(); }
  static void Release(void* msg, void*) { zc::queue::Delivery back(std::move(Of(msg).d)); }
  static uint64_t Delivered(void* msg) { return Of(msg).d.NumDelivered(); }
  static uint64_t First(void*) { return 1; }
  static uint64_t Sequence(void* msg) { return Of(msg).d.StreamSequence(); }
  static constexpr zc::queue::detail::DeliveryOps kLoseAcks{Lose, Fail, Progress, Release, Delivered, Sequence};
  static constexpr zc::queue::detail::DeliveryOps kCountAcks{CountAck, Fail, Progress, Release, Delivered, Sequence};
  static constexpr zc::queue::detail::DeliveryOps kCountAcksAsFirst{CountAck, Fail, Progress, Release, First, Sequence};

  std::shared_ptr<queue::Subscriber> s_;
  std::mutex mu_;
  std::vector<zc::queue::Delivery> kept_;
};

// A PostgreSQL and a nats-server of the test's own, the events table, and a writer over them.
struct Rig {
  PrivatePostgres db;
  NatsServer nats;
  std::string subject = fmt::format("zd.events.outage.{}.{}", ::getpid(), std::rand() % 100000);
  std::shared_ptr<storage::postgres::Client> store;
  std::shared_ptr<FaultingStore> faulting;
  std::shared_ptr<CountingCatalog> catalog;
  std::shared_ptr<LosingAcks> acks;
  std::unique_ptr<writer::Service> writer;
  std::chrono::milliseconds stop_patience{15000};  // the writers' (writer::Options::stop_patience)

  Rig() {
    if (db.URL().empty() || !nats.Start()) {
      ADD_FAILURE() << "servers did not start";
      return;
    }
    auto opened = storage::postgres::NewEventsStorageClientWithPool(db.URL(), "", 0, std::nullopt);
    if (!opened) {
      ADD_FAILURE() << opened.error().Message();
      return;
    }
    store = *opened;
    auto made = store->GetConnection()->Exec(
        Context(), "CREATE TABLE events (type text, seq bigint, domain__id bigint, team__id text)");
    EXPECT_TRUE(made) << made.error().Message();
    faulting = std::make_shared<FaultingStore>(writer::BatchWriterOf(store));
    catalog = std::make_shared<CountingCatalog>(store->GetConnection());
  }

  queue::Config Queue() const {
    queue::Config qc;
    qc.HostName = "outage-test";
    qc.JetStreamURLs = {nats.URL()};
    return qc;
  }

  // lose_acks: the acknowledgements are lost from the start (LosingAcks::losing).
  void StartWriter(int64_t batch, std::chrono::milliseconds ack_wait = std::chrono::milliseconds(5000),
                   bool lose_acks = false) {
    auto sub = Queue().NewClient("zd-writer-outage", subject, true);
    ASSERT_TRUE(sub) << sub.error().Message();
    writer::Options o;
    o.batch_size = batch;
    o.batch_flush_period = std::chrono::milliseconds(300);
    o.ack_wait = ack_wait;
    o.retry.first_pause = std::chrono::milliseconds(10);  // a refusal is given up within a moment
    o.stop_patience = stop_patience;
    acks = std::make_shared<LosingAcks>(writer::SubscriberOf(std::shared_ptr<queue::Client>(std::move(*sub))));
    acks->losing = lose_acks;
    writer = std::make_unique<writer::Service>(faulting, acks, std::make_shared<NoMetrics>(), catalog, o);
    ASSERT_FALSE(writer->Start());
  }

  void Publish(int from, int to) {
    auto pub = Queue().NewClient("zd-supplier", subject, false);
    ASSERT_TRUE(pub) << pub.error().Message();
    std::vector<zc::queue::Publication> sent;
    for (int i = from; i < to; ++i) sent.push_back((*pub)->PublishWrittenEventAsync(Context(), Message(i)));
    for (auto& p : sent) ASSERT_FALSE(p.Wait(Context()));
  }

  // Rows and distinct events in the table, read on a connection of its own; nothing while the
  // server is away.
  std::optional<std::pair<int64_t, int64_t>> Counts() const {
    auto pool = pg::Pool::New(db.URL(), {.max_open = 1, .max_idle = 0});
    if (!pool) return std::nullopt;
    auto rs = (*pool)->Run(Context(), pg::Statement::Dynamic("SELECT count(*), count(DISTINCT seq) FROM events"), {});
    if (!rs || rs->Rows() == 0) return std::nullopt;
    return std::pair{std::stoll(std::string(rs->At(0, 0).text())), std::stoll(std::string(rs->At(0, 1).text()))};
  }
  int64_t Distinct() const {
    auto c = Counts();
    return c ? c->second : -1;
  }
  std::set<int64_t> Written() const {
    std::set<int64_t> out;
    auto pool = pg::Pool::New(db.URL(), {.max_open = 1, .max_idle = 0});
    if (!pool) return out;
    auto rs = (*pool)->Run(Context(), pg::Statement::Dynamic("SELECT DISTINCT seq FROM events"), {});
    if (!rs) return out;
    for (int i = 0; i < rs->Rows(); ++i) out.insert(std::stoll(std::string(rs->At(i, 0).text())));
    return out;
  }
};

enum class Fault { kShutDown, kKill };

void Bring(PrivatePostgres& db, Fault f) {
  if (f == Fault::kShutDown) db.ShutDown();
  else db.Kill();
}

std::string Name(Fault f) { return f == Fault::kShutDown ? "shut down" : "killed"; }

// PostgreSQL goes away at a fixed point of a batch and comes back once the writer has found it
// away several times over; every message was published before the writer started.
TEST(WriterThroughOutages, ADatabaseAwayBetweenTheBatchReadAndItsWriteLosesNothing) {
  enum class At { kInsert, kColumnTypes };
  struct Case {
    At at;
    Fault fault;
  };
  for (const Case c : {Case{At::kInsert, Fault::kShutDown}, Case{At::kInsert, Fault::kKill},
                       Case{At::kColumnTypes, Fault::kShutDown}, Case{At::kColumnTypes, Fault::kKill}}) {
    const std::string what = fmt::format("{} {}", c.at == At::kInsert ? "at the insert" : "at the column types", Name(c.fault));
    SCOPED_TRACE(what);
    Rig rig;
    ASSERT_NE(rig.store, nullptr);
    constexpr int kMessages = 2000;
    constexpr int kBatch = 200;
    {
      auto pub = rig.Queue().NewClient("zd-supplier", rig.subject, false);
      ASSERT_TRUE(pub) << pub.error().Message();
      std::vector<zc::queue::Publication> sent;
      for (int i = 0; i < kMessages; ++i) sent.push_back((*pub)->PublishWrittenEventAsync(Context(), Message(i)));
      for (auto& p : sent) ASSERT_FALSE(p.Wait(Context()));
    }
    std::mutex mu;
    std::condition_variable cv;
    bool away = false;
    // The third batch finds the database gone as it inserts; or the second batch takes it away
    // as it ends, before the third batch reads its column types.
    if (c.at == At::kInsert) {
      rig.faulting->before = [&](int n) {
        if (n != 3) return;
        Bring(rig.db, c.fault);
        std::lock_guard l(mu);
        away = true;
        cv.notify_all();
      };
    } else {
      rig.faulting->after = [&](int n, const Error& err) {
        if (n != 2 || err) return;
        Bring(rig.db, c.fault);
        std::lock_guard l(mu);
        away = true;
        cv.notify_all();
      };
    }
    std::string readiness_while_away;
    bool waiting_while_away = false;
    std::thread back([&] {
      {
        std::unique_lock l(mu);
        cv.wait(l, [&] { return away; });
      }
      // Back once the writer has tried several times and been turned away each time.
      Eventually([&] {
        return c.at == At::kInsert ? rig.faulting->failures.load() >= 6 : rig.catalog->failures.load() >= 4;
      });
      waiting_while_away = rig.writer->WaitingForStore();
      readiness_while_away = readiness::Waiting();
      rig.db.Start();
    });
    rig.StartWriter(kBatch);
    EXPECT_TRUE(Eventually([&] { return rig.Distinct() == kMessages; })) << rig.Distinct();
    back.join();
    EXPECT_TRUE(waiting_while_away);
    EXPECT_EQ(readiness_while_away, "events store");
    auto counts = rig.Counts();
    ASSERT_TRUE(counts);
    EXPECT_EQ(counts->second, kMessages);
    EXPECT_LE(counts->first - counts->second, kBatch) << "more than the batch in flight was written twice";
    EXPECT_TRUE(Eventually([&] { return readiness::Waiting().empty(); }));
    EXPECT_FALSE(rig.writer->WaitingForStore());
    rig.writer->Stop();
  }
}

// The events table's disk fills up (its tablespace on a small tmpfs of its own, full of another
// table's rows): the server refuses the inserts for lack of space, the writer waits for the store
// with every message kept, and once space is freed every event is written. Needs a tmpfs
// (skipped where mounting is not allowed).
TEST(WriterThroughOutages, AFullDiskUnderTheEventsTableLosesNothing) {
  Rig rig;
  ASSERT_NE(rig.store, nullptr);
  const std::filesystem::path disk = std::filesystem::temp_directory_path() / fmt::format("zd-small-ts-{}", ::getpid());
  std::filesystem::create_directories(disk);
  if (::mount("zd-small-ts", disk.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=4m,mode=0700") != 0) {
    const int e = errno;
    std::filesystem::remove(disk);
    GTEST_SKIP() << "needs a tmpfs: mounting one over " << disk << " is not allowed here: " << std::strerror(e);
  }
  struct Unmount {
    std::filesystem::path at;
    ~Unmount() {
      if (::umount2(at.c_str(), 0) != 0) ::umount2(at.c_str(), MNT_DETACH);
      std::error_code ec;
      std::filesystem::remove(at, ec);
    }
  } unmount{disk};
  if (::geteuid() == 0) {
    const passwd* pg = ::getpwnam("postgres");
    ASSERT_NE(pg, nullptr);
    ASSERT_EQ(::chown(disk.c_str(), pg->pw_uid, pg->pw_gid), 0) << std::strerror(errno);
  }
  auto exec = [&](const std::string& sql) {
    auto r = rig.store->GetConnection()->Exec(Context(), sql);
    return r ? Error() : r.error();
  };
  ASSERT_FALSE(exec(fmt::format("CREATE TABLESPACE small LOCATION '{}'", disk.string())));
  ASSERT_FALSE(exec("ALTER TABLE events SET TABLESPACE small"));
  ASSERT_FALSE(exec("CREATE TABLE filler (pad text) TABLESPACE small"));
  // Rows until the disk is full.
  Error full;
  for (int i = 0; i < 1000 && !full; ++i) {
    full = exec("INSERT INTO filler SELECT repeat(md5(g::text), 30) FROM generate_series(1, 2000) g");
  }
  ASSERT_TRUE(full) << "the disk never filled";
  ASSERT_EQ(pg::SqlState(full), "53100") << full.Message();

  constexpr int kMessages = 500;
  {
    auto pub = rig.Queue().NewClient("zd-supplier", rig.subject, false);
    ASSERT_TRUE(pub) << pub.error().Message();
    std::vector<zc::queue::Publication> sent;
    for (int i = 0; i < kMessages; ++i) sent.push_back((*pub)->PublishWrittenEventAsync(Context(), Message(i)));
    for (auto& p : sent) ASSERT_FALSE(p.Wait(Context()));
  }
  rig.StartWriter(100);
  EXPECT_TRUE(Eventually([&] { return rig.faulting->failures.load() >= 4; })) << rig.faulting->failures.load();
  EXPECT_TRUE(rig.writer->WaitingForStore());
  ASSERT_FALSE(exec("DROP TABLE filler"));
  EXPECT_TRUE(Eventually([&] { return rig.Distinct() == kMessages; })) << rig.Distinct();
  EXPECT_TRUE(Eventually([&] { return !rig.writer->WaitingForStore(); }));
  rig.writer->Stop();
  // The table leaves the small disk before it goes.
  EXPECT_FALSE(exec("ALTER TABLE events SET TABLESPACE pg_default"));
  EXPECT_FALSE(exec("DROP TABLESPACE small"));
}

// A store that takes no writes for a while (turned read-only, as a server is while its disk is
// nearly full or while it serves as a standby) refuses every message alike, which says nothing
// of the messages: the batch waits for writes to be taken again, and then every event is written
// once.
TEST(WriterThroughOutages, AStoreThatTakesNoWritesForAWhileLosesNothing) {
  Rig rig;
  ASSERT_NE(rig.store, nullptr);
  auto exec = [&](const std::string& sql) {
    auto r = rig.store->GetConnection()->Exec(Context(), sql);
    return r ? Error() : r.error();
  };
  ASSERT_FALSE(exec("CREATE TABLE probe (seq bigint)"));
  auto read_only = [&](bool on) {
    ASSERT_FALSE(exec(on ? "ALTER SYSTEM SET default_transaction_read_only = on"
                         : "ALTER SYSTEM RESET default_transaction_read_only"));
    ASSERT_FALSE(exec("SELECT pg_reload_conf()"));
    // Until every session of the store has taken the setting.
    EXPECT_TRUE(Eventually([&] {
      for (int i = 0; i < 8; ++i) {
        auto err = rig.store->InsertEncoded({{"probe", {"seq"}, "1\n", 1}});
        if (on != (err && pg::SqlState(err) == "25006")) return false;
      }
      return true;
    }));
  };
  read_only(true);
  auto refused = rig.store->InsertEncoded({{"events", {"seq", "type"}, "1\tx\n", 1}});
  ASSERT_TRUE(refused);
  EXPECT_TRUE(rig.store->Unavailable(refused)) << refused.Message();

  constexpr int kMessages = 300;
  rig.Publish(0, kMessages);
  rig.StartWriter(100);
  EXPECT_TRUE(Eventually([&] { return rig.writer->WaitingForStore(); }, std::chrono::seconds(60)))
      << "failed inserts: " << rig.faulting->failures.load();
  read_only(false);
  EXPECT_TRUE(Eventually([&] { return rig.Distinct() == kMessages; })) << rig.Distinct();
  EXPECT_EQ(rig.Counts(), (std::pair<int64_t, int64_t>{kMessages, kMessages}));
  EXPECT_TRUE(Eventually([&] { return !rig.writer->WaitingForStore(); }));
  rig.writer->Stop();
}

// PostgreSQL freezes (its host stalls: its sessions stay open and nothing answers) under a write of
// the writer, or while it reads the column types of a batch: a stop ends once its patience has run
// out, and what the writer held goes back to the queue, for the next writer to write once.
TEST(WriterThroughOutages, AStopWhileTheDatabaseIsFrozenEndsAndLosesNothing) {
  enum class At { kInsert, kColumnTypes };
  for (At at : {At::kInsert, At::kColumnTypes}) {
    SCOPED_TRACE(at == At::kInsert ? "under a write" : "as the column types are read");
    Rig rig;
    ASSERT_NE(rig.store, nullptr);
    rig.stop_patience = std::chrono::seconds(1);
    std::atomic<bool> frozen{false};
    auto freeze = [&] {
      if (!frozen.exchange(true)) rig.db.Stop();
    };
    if (at == At::kInsert) {
      rig.faulting->before = [&](int) { freeze(); };
    } else {
      rig.catalog->before = freeze;
    }
    constexpr int kMessages = 50;
    rig.Publish(0, kMessages);
    rig.StartWriter(kMessages);
    ASSERT_TRUE(Eventually([&] { return frozen.load(); }));
    auto stopped = std::async(std::launch::async, [&] { rig.writer->Stop(); });
    if (stopped.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
      ADD_FAILURE() << "the stop waited for the frozen database";
    }
    rig.db.Continue();
    stopped.get();
    rig.faulting->before = nullptr;
    rig.catalog->before = nullptr;
    rig.StartWriter(kMessages);
    EXPECT_TRUE(Eventually([&] { return rig.Distinct() == kMessages; })) << rig.Distinct();
    EXPECT_EQ(rig.Counts(), (std::pair<int64_t, int64_t>{kMessages, kMessages}));
    rig.writer->Stop();
  }
}

// The store's verdicts: what a stopped, killed or restarted server gives is "unavailable"; a row
// the server refuses is not.
TEST(WriterThroughOutages, TheStoreTellsAnAbsentServerFromARefusedRow) {
  Rig rig;
  ASSERT_NE(rig.store, nullptr);
  auto rows = [](std::string seq) {
    return std::vector<storage::EncodedRows>{{"events", {"seq", "type"}, seq + "\tx\n", 1}};
  };
  ASSERT_FALSE(rig.store->InsertEncoded(rows("1")));
  auto refused = rig.store->InsertEncoded(rows("not a number"));
  ASSERT_TRUE(refused);
  EXPECT_FALSE(rig.store->Unavailable(refused)) << refused.Message();
  auto missing = rig.store->InsertEncoded({{"no_such_table", {"seq"}, "1\n", 1}});
  ASSERT_TRUE(missing);
  EXPECT_FALSE(rig.store->Unavailable(missing)) << missing.Message();

  for (Fault f : {Fault::kShutDown, Fault::kKill}) {
    SCOPED_TRACE(Name(f));
    // A pooled connection that was open at the fault, and one the pool tries to open after it.
    ASSERT_FALSE(rig.store->InsertEncoded(rows("2")));
    Bring(rig.db, f);
    for (int i = 0; i < 3; ++i) {
      auto err = rig.store->InsertEncoded(rows("3"));
      ASSERT_TRUE(err);
      EXPECT_TRUE(rig.store->Unavailable(err)) << err.Message();
      auto stream = rig.store->StreamEncoded();
      EXPECT_FALSE(stream->Put(rows("3")[0]));
      auto finished = stream->Finish({});
      ASSERT_TRUE(finished);
      EXPECT_TRUE(rig.store->Unavailable(finished)) << finished.Message();
    }
    rig.db.Start();
    // Through connections that died with the server, until the pool has a live one.
    Error last;
    EXPECT_TRUE(Eventually([&] {
      last = rig.store->InsertEncoded(rows("4"));
      if (last) EXPECT_TRUE(rig.store->Unavailable(last)) << last.Message();
      return !last;
    }));
  }
}

// A batch committed whose acknowledgements never reach the queue server: the server delivers its
// messages again, and the writer, which finds them written, acknowledges them without writing
// them twice. Also after the server lost its store (the stream made anew numbers its messages
// from 1 again, under sequences that the record names for the messages of before), and when the
// server is killed and started again right after a commit. A database role without the right to
// make the record still has every event written (only not once for certain).
TEST(WriterThroughOutages, ABatchDeliveredAgainAfterItsCommitIsWrittenOnce) {
  enum class Loss {
    kAcksLost,
    kAcksLostAfterTheStoreWasLost,
    kServerKilledAfterTheCommit,
    kAcksLostWithTheDeliveryCount,
    kAcksLostWithoutARecord
  };
  struct Case {
    const char* what;
    Loss loss;
  };
  for (const Case c : {Case{"acknowledgements lost", Loss::kAcksLost},
                       Case{"acknowledgements lost after the store was lost", Loss::kAcksLostAfterTheStoreWasLost},
                       Case{"server killed after the commit", Loss::kServerKilledAfterTheCommit},
                       Case{"acknowledgements lost, delivered again as for the first time",
                            Loss::kAcksLostWithTheDeliveryCount},
                       Case{"acknowledgements lost, no right to make the record", Loss::kAcksLostWithoutARecord}}) {
    SCOPED_TRACE(c.what);
    Rig rig;
    ASSERT_NE(rig.store, nullptr);
    if (c.loss == Loss::kAcksLostWithoutARecord) {
      for (const char* sql : {"CREATE ROLE plain_writer LOGIN", "GRANT SELECT, INSERT ON events TO plain_writer"}) {
        auto done = rig.store->GetConnection()->Exec(Context(), sql);
        ASSERT_TRUE(done) << done.error().Message();
      }
      std::string url = rig.db.URL();
      url.replace(url.find("postgres@"), 9, "plain_writer@");
      auto opened = storage::postgres::NewEventsStorageClientWithPool(url, "", 0, std::nullopt);
      ASSERT_TRUE(opened) << opened.error().Message();
      rig.store = *opened;
      rig.faulting = std::make_shared<FaultingStore>(writer::BatchWriterOf(rig.store));
      rig.catalog = std::make_shared<CountingCatalog>(rig.store->GetConnection());
    }
    constexpr int kMessages = 600;
    constexpr int kBatch = 200;
    int first = 0;
    if (c.loss == Loss::kAcksLostAfterTheStoreWasLost) {
      // A first life of the stream, all written and acknowledged, then a server without its store.
      rig.Publish(0, kMessages);
      rig.StartWriter(kBatch);
      ASSERT_TRUE(Eventually([&] { return rig.Distinct() == kMessages; })) << rig.Distinct();
      rig.writer->Stop();
      rig.writer.reset();
      rig.acks.reset();
      rig.nats.Stop();
      rig.nats.WipeStore();
      ASSERT_TRUE(rig.nats.Start());
      first = kMessages;
    }
    rig.Publish(first, first + kMessages);
    rig.faulting->inserts = 0;
    if (c.loss == Loss::kServerKilledAfterTheCommit) {
      rig.faulting->after = [&](int n, const Error& err) {
        if (n != 1 || err) return;
        rig.nats.Kill();
        EXPECT_TRUE(rig.nats.Start());
      };
      rig.StartWriter(kBatch);
    } else {
      // The first batch's acknowledgements are lost; they come back after a short wait.
      rig.faulting->after = [&](int n, const Error& err) {
        if (n == 1 && !err) rig.acks->losing = false;
      };
      rig.StartWriter(kBatch, std::chrono::milliseconds(1000), true);
      rig.acks->forgetting = c.loss == Loss::kAcksLostWithTheDeliveryCount;
    }
    ASSERT_TRUE(Eventually([&] { return rig.Distinct() == first + kMessages; })) << rig.Distinct();
    if (c.loss != Loss::kServerKilledAfterTheCommit) {
      const int lost = rig.acks->lost.load();
      EXPECT_GT(lost, 0);
      // Every message whose acknowledgement was lost came again and was acknowledged then.
      EXPECT_TRUE(Eventually([&] { return rig.acks->acked_again.load() >= lost; }))
          << rig.acks->acked_again.load() << " of " << lost;
    }
    rig.writer->Stop();
    auto counts = rig.Counts();
    ASSERT_TRUE(counts);
    EXPECT_EQ(counts->second, first + kMessages);
    if (c.loss != Loss::kAcksLostWithoutARecord) EXPECT_EQ(counts->first, counts->second) << "events written twice";
  }
}

// A publisher at full rate, a writer with the batch of the process, and a server away for two
// seconds once part of the stream is written.
enum class Outage { kPostgresShutDown, kPostgresKilled, kNatsStopped, kNatsKilled };

void RunMidStream(Outage outage) {
  Rig rig;
  ASSERT_NE(rig.store, nullptr);
  constexpr int kEvents = 10000;
  constexpr int kBatch = 1000;
  rig.StartWriter(kBatch);
  if (::testing::Test::HasFatalFailure()) return;

  // Publishes every event until its publish is acknowledged (as the supplier's caller sends
  // again what was not answered); the events acknowledged are those the test holds the
  // pipeline to.
  std::mutex acked_mu;
  std::set<int64_t> acked;
  std::atomic<int64_t> resent{0};  // publishes sent again: a lost answer may hide a stored message
  std::atomic<bool> publishing{true};
  std::thread publisher([&] {
    auto pub = rig.Queue().NewClient("zd-supplier", rig.subject, false);
    ASSERT_TRUE(pub) << pub.error().Message();
    std::vector<int> pending;
    for (int i = 0; i < kEvents; ++i) pending.push_back(i);
    while (!pending.empty()) {
      std::vector<int> again;
      for (size_t from = 0; from < pending.size(); from += 500) {
        std::vector<std::pair<int, zc::queue::Publication>> sent;
        for (size_t i = from; i < std::min(pending.size(), from + 500); ++i) {
          auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(5));
          sent.emplace_back(pending[i], (*pub)->PublishWrittenEventAsync(ctx, Message(pending[i])));
        }
        for (auto& [seq, p] : sent) {
          if (p.Wait(Context())) {
            again.push_back(seq);
          } else {
            std::lock_guard l(acked_mu);
            acked.insert(seq);
          }
        }
        if (!again.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      resent += static_cast<int64_t>(again.size());
      pending = std::move(again);
    }
    publishing = false;
  });

  // The fault once part of the stream is written, while the publisher still sends.
  EXPECT_TRUE(Eventually([&] { return rig.Distinct() >= 2500; })) << rig.Distinct();
  const auto before = rig.Counts();
  switch (outage) {
    case Outage::kPostgresShutDown: rig.db.ShutDown(); break;
    case Outage::kPostgresKilled: rig.db.Kill(); break;
    case Outage::kNatsStopped: rig.nats.Stop(); break;
    case Outage::kNatsKilled: rig.nats.Kill(); break;
  }
  std::this_thread::sleep_for(std::chrono::seconds(2));  // the outage itself
  if (outage == Outage::kPostgresShutDown || outage == Outage::kPostgresKilled) {
    rig.db.Start();
  } else {
    ASSERT_TRUE(rig.nats.Start());
  }
  const int64_t at_return = std::max<int64_t>(rig.Distinct(), before ? before->second : 0);
  // Writing again without a restart.
  EXPECT_TRUE(Eventually([&] { return rig.Distinct() > at_return || rig.Distinct() == kEvents; })) << rig.Distinct();
  publisher.join();
  std::set<int64_t> want;
  {
    std::lock_guard l(acked_mu);
    want = acked;
  }
  EXPECT_EQ(want.size(), static_cast<size_t>(kEvents));
  EXPECT_TRUE(Eventually([&] {
    auto got = rig.Written();
    return std::includes(got.begin(), got.end(), want.begin(), want.end());
  })) << rig.Distinct();
  auto got = rig.Written();
  std::vector<int64_t> lost;
  std::set_difference(want.begin(), want.end(), got.begin(), got.end(), std::back_inserter(lost));
  EXPECT_TRUE(lost.empty()) << lost.size() << " acknowledged events lost, the first " << (lost.empty() ? -1 : lost[0]);
  auto counts = rig.Counts();
  ASSERT_TRUE(counts);
  // In flight at the fault: the batch whose acknowledgements were on their way (they are sent after
  // the commit without waiting for the server), the batch being written and the one filling behind
  // it; besides, each publish sent again may have been stored the first time too.
  EXPECT_LE(counts->first - counts->second, 3 * kBatch + resent.load())
      << "written twice, with " << resent.load() << " publishes sent again";
  EXPECT_TRUE(Eventually([&] { return readiness::Waiting().empty(); }));
  rig.writer->Stop();
}

TEST(WriterThroughOutages, MidStreamPostgresShutDownForTwoSeconds) { RunMidStream(Outage::kPostgresShutDown); }
TEST(WriterThroughOutages, MidStreamPostgresKilledForTwoSeconds) { RunMidStream(Outage::kPostgresKilled); }
TEST(WriterThroughOutages, MidStreamNatsStoppedForTwoSeconds) { RunMidStream(Outage::kNatsStopped); }
TEST(WriterThroughOutages, MidStreamNatsKilledForTwoSeconds) { RunMidStream(Outage::kNatsKilled); }

}  // namespace
}  // namespace zc::data
