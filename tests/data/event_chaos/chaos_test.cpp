// zarnexdata as scripts/run starts it (its settings of scripts/dev-env, a nats-server and a
// PostgreSQL of the test's own) while data loaders push events, statuses and PSIM events and the
// neighbours fail, one after another and together: nats-server killed (SIGKILL and SIGTERM) and
// started again, frozen (SIGSTOP) and let go, PostgreSQL restarted (fast and immediate) and
// killed, both away for longer than a push waits, zarnexdata itself killed (SIGKILL) and started
// again, PostgreSQL away while nats-server restarts, nats-server restarted while zarnexdata
// starts. Every push answered 200 ends in its table, and so does every audit event of the cloud
// that the queue took, while a refused push is written only where its publish reached the
// queue's server as it went away; after each fault the process takes pushes again without a
// restart by hand. The cloud's audit events also each on
// their own: written once over restarts, written by the next run when a killed one held one, and
// waiting for the back end however long it is away. A site's loader that recovers missed events
// goes on after a fault from the offset the supplier kept, and each event is written once.
//
// ZC_EVENT_CHAOS_ROUNDS runs the sequence of faults that many times (1 by default), and
// ZC_EVENT_CHAOS_ENDINGS prints how each run of zarnexdata that ended itself ended;
// scripts/event-chaos-soak runs it long and prints the figures.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <thread>
#include <tuple>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nats/nats.h>

#include "common/http/server.h"
#include "common/httpclient/client.h"
#include "common/pg/pool.h"
#include "common/pg/runner.h"
#include "common/process/process.h"
#include "data/queue/client.h"
#include "support/nats_server.h"
#include "support/pgserver.h"
#include "support/system.h"

namespace zc::data {
namespace {

namespace fs = std::filesystem;
using zc::testing::NatsServer;
using zc::testing::PrivatePostgres;

constexpr const char* kTeam = "3f0c7a52-1111-4222-8333-944445555666";

// Waits for what must come; the bound only ends a failing case.
bool WaitFor(const std::function<bool()>& cond, std::chrono::seconds limit = std::chrono::seconds(120)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return cond();
}

// The analytics back end as the supplier's peer: it vouches for the data loader's token
// ("Bearer loader") and for the cloud user 9 as a user of one team in domain 4.
class LoaderBackend {
 public:
  LoaderBackend()
      : server_(
            [this](http::ResponseWriter& w, http::Request& r) {
              if (away_.load()) {
                w.WriteHeader(503);
                return;
              }
              if (!r.Query().Get("userId").empty()) {
                std::unique_lock lock(mu_);
                ++questions_;
                cv_.notify_all();
                cv_.wait(lock, [this] { return !held_; });
              }
              if (r.path != "/api/v1/zd-backend/secured/auth/zarnexnet" ||
                  (r.Query().Get("token") != "Bearer loader" && r.Query().Get("userId") != "9")) {
                w.WriteHeader(401);
                return;
              }
              w.Header().Set("Content-Type", "application/json");
              (void)w.Write(fmt::format(R"({{"userId":"u1","teamId":"{}","teamRerozId":5,"userRerozId":9,)"
                                        R"("domainId":4,"domains":[4],"tokenType":"accessToken"}})",
                                        kTeam));
            },
            http::ServerOptions{.addr = "127.0.0.1:0", .event_loops = 2}) {
    if (!server_.Listen()) serving_ = std::thread([this] { (void)server_.Serve(); });
  }
  ~LoaderBackend() {
    Release();
    if (!serving_.joinable()) return;
    server_.Close();
    serving_.join();
  }
  bool Listening() const { return serving_.joinable(); }
  std::string URL() const { return "http://" + server_.Addr() + "/api/v1/zd-backend"; }
  // While away it answers every question 503, as a back end that cannot reach its database.
  void Away(bool away) { away_ = away; }
  // While held, a question about a cloud user gets its answer only once released.
  void Hold() {
    std::lock_guard lock(mu_);
    held_ = true;
  }
  void Release() {
    std::lock_guard lock(mu_);
    held_ = false;
    cv_.notify_all();
  }
  // Waits until it has been asked about cloud users n times in all.
  bool AwaitQuestions(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(120), [&] { return questions_ >= n; });
  }

 private:
  std::atomic<bool> away_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false;
  int questions_ = 0;
  http::Server server_;
  std::thread serving_;
};

// zarnexdata on the settings scripts/dev-env writes for it, on this test's servers and on ports
// that stay the same over its restarts.
class Zarnexdata {
 public:
  Zarnexdata(fs::path dir, std::string database, std::string nats, std::string backend)
      : dir_(std::move(dir)), supplier_port_(zc::testing::FreeLoopbackPort()) {
    fs::create_directories(dir_);
    const int scheduler = zc::testing::FreeLoopbackPort();
    std::ofstream(dir_ / "zarnexdata.env") << "HOSTNAME=chaos-host\n"
                                           << "ZARNEXDATA_LOG_LEVEL=info\n"
                                           << "ZARNEXDATA_LOG_DIR=logs\n"
                                           << "ZARNEXDATA_POSTGRES_URL=" << database << "\n"
                                           << "ZARNEXDATA_EVENTS_STORAGE_TYPE=postgres\n"
                                           << "ZARNEXDATA_EVENTS_RECORD_TTL_DAYS=30\n"
                                           << "ZARNEXDATA_EVENTS_STORAGE_BATCH_SIZE=100\n"
                                           << "ZARNEXDATA_EVENTS_STORAGE_BATCH_TIMEOUT_SEC=2\n"
                                           << "ZARNEXDATA_JETSTREAM_URLS=" << nats << "\n"
                                           << "ZARNEXDATA_BACKEND_URL=" << backend << "\n"
                                           << "ZARNEXDATA_BACKEND_PORT=0\n"
                                           << "ZARNEXDATA_PROFILER_PORT=0\n"
                                           << "ZARNEXDATA_DICTIONARY_PORT=0\n"
                                           << "ZARNEXDATA_QUERY_PORT=0\n"
                                           << "ZARNEXDATA_SUPPLIER_PORT=" << supplier_port_ << "\n"
                                           << "ZARNEXDATA_SCHEDULER_PORT=" << scheduler << "\n"
                                           << "ZARNEXDATA_SCHEDULER_URL=http://127.0.0.1:" << scheduler
                                           << "/api/v1/zd-scheduler\n"
                                           << "ZARNEXDATA_UNSUBSCRIBE_SIGN_SECRET=0123456789abcdef0123456789abcdef\n";
  }
  ~Zarnexdata() {
    if (child_ && !child_->TryStatus()) {
      (void)child_->Kill();
      child_->Wait();
    }
    // A failing case keeps the process's folder: its log (logs/Reports.log) holds every run.
    if (::testing::Test::HasFailure()) {
      std::cerr << "zarnexdata's folder kept: " << dir_ << "\n";
      return;
    }
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // Starts the process; it goes on starting in the background.
  bool Start() {
    process::Command cmd;
    cmd.path = ZC_ZARNEXDATA_BIN;
    cmd.args = {"-env-file", (dir_ / "zarnexdata.env").string()};
    std::vector<std::string> vars;
    for (char** e = environ; *e; ++e) {
      std::string v(*e);
      if (!v.starts_with("ALLUSERSPROFILE=") && !v.starts_with("INVOCATION_ID=") && !v.starts_with("NOTIFY_SOCKET=")) {
        vars.push_back(v);
      }
    }
    vars.push_back("ALLUSERSPROFILE=" + dir_.string());
    cmd.env = vars;
    cmd.capture_stdout = true;
    cmd.capture_stderr = true;
    auto child = process::Start(cmd);
    if (!child) {
      ADD_FAILURE() << child.error().Message();
      return false;
    }
    Keep();
    child_ = *child;
    ++starts_;
    return true;
  }
  // Whether the run has made the last step of its start.
  bool Started() const {
    return child_ && child_->Stdout().find("starting debug and profiler web-server") != std::string::npos;
  }
  // Whether the process has ended (it ends itself on a start that cannot be made).
  bool Ended() { return child_ && child_->TryStatus().has_value(); }
  // The readiness of the supplier: its status code, 0 when nothing answers.
  int Ready() {
    httpclient::Client http(httpclient::ClientOptions{.timeout = std::chrono::seconds(10)});
    httpclient::Request r;
    r.url = SupplierURL("/ready");
    auto answer = http.Do(r);
    return answer ? answer->status_code : 0;
  }
  void KillHard() {
    if (!child_ || Ended()) return;
    (void)child_->Kill();
    child_->Wait();
  }
  // Stops it as a service manager does; its exit status.
  int Stop() {
    if (!child_ || Ended()) return child_ ? child_->TryStatus()->code : -1;
    (void)child_->Signal(SIGTERM);
    return child_->Wait().code;
  }
  std::string SupplierURL(std::string_view path) const {
    return fmt::format("http://127.0.0.1:{}/api/v1/data{}", supplier_port_, path);
  }
  int Starts() const { return starts_; }
  // How the run that has ended ended: its status and the last lines it wrote.
  std::string Ending() const {
    if (!child_) return "";
    auto st = child_->TryStatus();
    std::string out = child_->Stdout() + child_->Stderr();
    if (out.size() > 3000) out = out.substr(out.size() - 3000);
    return fmt::format("exit code {}, signal {}:\n{}", st ? st->code : -2, st ? st->signal : 0, out);
  }
  // The output of this run and the end of the runs before.
  std::string Output() const {
    std::string out = kept_;
    if (child_) out += child_->Stdout() + child_->Stderr();
    return out.size() > 20000 ? out.substr(out.size() - 20000) : out;
  }
  // Lines of every run so far that hold text.
  int CountLines(std::string_view text) const {
    int n = 0;
    auto count = [&](const std::string& out) {
      for (size_t at = out.find(text); at != std::string::npos; at = out.find(text, at + text.size())) ++n;
    };
    count(all_);
    if (child_) count(child_->Stdout());
    return n;
  }

 private:
  void Keep() {
    if (!child_) return;
    const std::string out = child_->Stdout();
    all_ += out;
    kept_ = (kept_ + out + child_->Stderr());
    if (kept_.size() > 20000) kept_ = kept_.substr(kept_.size() - 20000);
  }
  fs::path dir_;
  int supplier_port_;
  std::shared_ptr<process::Child> child_;
  std::string kept_;
  std::string all_;
  int starts_ = 0;
};

// What the data loaders were told: the ids of every event, status and PSIM event of a push
// answered 200, and of those refused; the same for the cloud's audit events and the queue's
// acknowledgements of their publishes.
struct Ledger {
  std::mutex mu;
  std::map<std::string, std::set<std::string>> taken;    // table → ids
  // table → ids → the answer (0: none came; -1: an audit event whose publish failed)
  std::map<std::string, std::map<std::string, int>> refused;
  std::map<int, int64_t> answers;  // status → pushes (0: no answer; -1: audit events not published)
  std::atomic<int64_t> ok{0};
  std::atomic<int64_t> audit_ok{0};
};

// One data loader: pushes in turn two events, a status and a PSIM event, each with ids of its
// own, until told to stop; a push that is not taken is not sent again.
void Loader(int id, Zarnexdata& zd, Ledger& ledger, const std::atomic<bool>& stop) {
  httpclient::Client http(httpclient::ClientOptions{.timeout = std::chrono::seconds(60)});
  for (int64_t n = 0; !stop.load(); ++n) {
    httpclient::Request r;
    r.method = "POST";
    r.header.Set("Authorization", "Bearer loader");
    r.header.Set("Content-Type", "application/json");
    std::string table;
    std::vector<std::string> ids;
    const std::string tag = fmt::format("chaos-{}-{}", id, n);
    switch (n % 3) {
      case 0:
        table = "events";
        ids = {tag + "-a", tag + "-b"};
        r.url = zd.SupplierURL("/any/push");
        r.body = fmt::format(R"([{{"type":"motion","object_class":"{}","time_utc":"2024-05-10T12:00:00"}},)"
                             R"({{"type":"motion","object_class":"{}"}}])",
                             ids[0], ids[1]);
        break;
      case 1:
        table = "statuses";
        ids = {tag};
        r.url = zd.SupplierURL("/push/status");
        r.body = fmt::format(R"({{"status":"seen","event_id":"6f9619ff-8b86-4011-b42d-{:012d}","comment":"{}",)"
                             R"("user":"loader"}})",
                             static_cast<int64_t>(id) * 100000000 + n, tag);
        break;
      default:
        table = "psim_events";
        ids = {tag};
        r.url = zd.SupplierURL("/any/push/psim");
        r.body = fmt::format(R"([{{"event_type":"door","server_id":"s","object_id":"{}","object_name":"n",)"
                             R"("object_type":"t","operator_id":"op","operator_name":"on","region_id":"r",)"
                             R"("region_name":"rn","datetime":"2024-05-10T15:00:00","time_utc":"2024-05-10T12:00:00"}}])",
                             tag);
        break;
    }
    auto answer = http.Do(r);
    const int status = answer ? answer->status_code : 0;
    {
      std::lock_guard lock(ledger.mu);
      ++ledger.answers[status];
      for (const auto& i : ids) {
        if (status == 200) {
          ledger.taken[table].insert(i);
        } else {
          ledger.refused[table][i] = status;
        }
      }
    }
    if (status == 200) {
      ++ledger.ok;
    } else {
      // Not taken: the loader waits a moment before its next push, as a loader does.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
}

// Publishes the cloud's audit event tagged tag (its "ip") on "zd.reroz.audit".
Error PublishAudit(queue::Client& pub, const std::string& tag) {
  return pub.PublishEvent(Context(), fmt::format(R"({{"user_id":9,"user_name":"cloud user","event_type":"user.login",)"
                                                 R"("timestamp":"2024-05-10T12:00:00Z","ip":"{}"}})",
                                                 tag));
}

// The cloud's publisher of audit events on "zd.reroz.audit".
auto AuditPublisher(const std::string& nats) {
  queue::Config qc;
  qc.HostName = "chaos-cloud";
  qc.JetStreamURLs = {nats};
  return qc.NewClient("zc-audit", "zd.reroz.audit", false);
}

// The cloud: publishes an audit event of its user 9 on "zd.reroz.audit" after another until told
// to stop; what the queue acknowledged is taken.
void Cloud(const std::string& nats, Ledger& ledger, const std::atomic<bool>& stop) {
  auto pub = AuditPublisher(nats);
  if (!pub) {
    ADD_FAILURE() << pub.error().Message();
    return;
  }
  for (int64_t n = 0; !stop.load(); ++n) {
    const std::string tag = fmt::format("chaos-audit-{}", n);
    auto err = PublishAudit(**pub, tag);
    std::unique_lock lock(ledger.mu);
    if (err) {
      ledger.refused["audit_events"][tag] = -1;
      ++ledger.answers[-1];
    } else {
      ledger.taken["audit_events"].insert(tag);
      ++ledger.audit_ok;
    }
    lock.unlock();
    // The cloud's pace: a few audit events a second beside the loaders' pushes.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

// The id column of each table's rows that a loader or the cloud wrote.
std::string IdColumn(const std::string& table) {
  if (table == "events") return "object_class";
  if (table == "statuses") return "comment";
  if (table == "audit_events") return "ip";
  return "object_id";
}

// The loaders' ids in a table, with the number of rows of each.
std::map<std::string, int64_t> Written(const std::string& url, const std::string& table) {
  std::map<std::string, int64_t> out;
  auto pool = pg::Pool::New(url, {.max_open = 1, .max_idle = 0});
  if (!pool) return out;
  const std::string column = IdColumn(table);
  auto rs = (*pool)->Run(Context(), pg::Statement::Dynamic(fmt::format(
                                        "SELECT {0}, count(*) FROM {1} WHERE {0} LIKE 'chaos-%' GROUP BY {0}", column,
                                        table)),
                         {});
  if (!rs) return out;
  for (size_t i = 0; i < rs->Rows(); ++i) {
    out[std::string(rs->At(i, 0).text())] = std::stoll(std::string(rs->At(i, 1).text()));
  }
  return out;
}

struct Fault {
  std::string name;
  std::function<void()> run;
};

// What each case runs: the loaders' stand-in back end, a nats-server and a PostgreSQL of its own,
// and zarnexdata on them (not yet started).
class EventChaos : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(backend.Listening());
    ASSERT_TRUE(nats.Start());
    ASSERT_FALSE(db.URL().empty());
    const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    zd.emplace(fs::temp_directory_path() / fmt::format("zd-chaos-{}-{}", name, ::getpid()), db.URL(), nats.URL(),
               backend.URL());
  }
  // Starts zarnexdata and waits until it is ready or has ended.
  void StartReady() {
    ASSERT_TRUE(zd->Start());
    ASSERT_TRUE(WaitFor([&] { return zd->Ready() == 200 || zd->Ended(); }, std::chrono::seconds(180))) << zd->Output();
  }

  LoaderBackend backend;
  NatsServer nats;
  PrivatePostgres db;
  std::optional<Zarnexdata> zd;
};

// The cloud's audit events are taken by zarnexdata from where its last run left them: a start
// (after a stop in order, or after a kill) does not write again those written before.
TEST_F(EventChaos, AuditEventsAreWrittenOnceOverRestarts) {
  auto pub = AuditPublisher(nats.URL());
  ASSERT_TRUE(pub) << pub.error().Message();
  auto written = [&](const std::string& tag) {
    auto rows = Written(db.URL(), "audit_events");
    auto it = rows.find(tag);
    return it == rows.end() ? int64_t{0} : it->second;
  };
  auto run = [&](const std::string& tag, bool kill) {
    StartReady();
    ASSERT_FALSE(PublishAudit(**pub, tag));
    EXPECT_TRUE(WaitFor([&] { return written(tag) > 0; })) << zd->Output();
    if (kill) {
      zd->KillHard();
    } else {
      EXPECT_EQ(zd->Stop(), 0) << zd->Output();
    }
  };
  // Before the first start: the first run takes what the queue held for it.
  ASSERT_FALSE(PublishAudit(**pub, "chaos-audit-before"));
  run("chaos-audit-first", false);
  run("chaos-audit-second", true);
  run("chaos-audit-third", false);
  EXPECT_EQ(Written(db.URL(), "audit_events"),
            (std::map<std::string, int64_t>{{"chaos-audit-before", 1},
                                            {"chaos-audit-first", 1},
                                            {"chaos-audit-second", 1},
                                            {"chaos-audit-third", 1}}));
  // The consumer on the server: its name, durable, and its acknowledgement wait of a minute.
  natsConnection* nc = nullptr;
  jsCtx* js = nullptr;
  jsConsumerInfo* ci = nullptr;
  ASSERT_EQ(natsConnection_ConnectTo(&nc, nats.URL().c_str()), NATS_OK);
  ASSERT_EQ(natsConnection_JetStream(&js, nc, nullptr), NATS_OK);
  EXPECT_EQ(js_GetConsumerInfo(&ci, js, "VMS_REROZ_EVENTSzdrerozaudit", "zd-supplier-zdrerozaudit", nullptr, nullptr),
            NATS_OK);
  if (ci != nullptr) {
    ASSERT_NE(ci->Config, nullptr);
    EXPECT_STREQ(ci->Config->Durable, "zd-supplier-zdrerozaudit");
    EXPECT_EQ(ci->Config->AckWait, int64_t{60} * 1000 * 1000 * 1000);
    jsConsumerInfo_Destroy(ci);
  }
  jsCtx_Destroy(js);
  natsConnection_Destroy(nc);
}

// An audit event that a killed run was handling comes back to the next run, and is written.
TEST_F(EventChaos, AnAuditEventAKilledRunWasHandlingIsWrittenByTheNext) {
  StartReady();
  auto pub = AuditPublisher(nats.URL());
  ASSERT_TRUE(pub) << pub.error().Message();

  // The run asks the back end for the user's team and is killed before the answer.
  backend.Hold();
  ASSERT_FALSE(PublishAudit(**pub, "chaos-audit-killed"));
  ASSERT_TRUE(backend.AwaitQuestions(1)) << zd->Output();
  zd->KillHard();
  backend.Release();
  StartReady();
  ASSERT_FALSE(PublishAudit(**pub, "chaos-audit-next"));
  EXPECT_TRUE(WaitFor([&] { return Written(db.URL(), "audit_events").size() == 2; })) << zd->Output();
  EXPECT_EQ(Written(db.URL(), "audit_events"),
            (std::map<std::string, int64_t>{{"chaos-audit-killed", 1}, {"chaos-audit-next", 1}}));
  EXPECT_EQ(zd->Stop(), 0) << zd->Output();
}

// An audit event of the cloud waits while the back end that knows its user's team is away,
// however long that is, and is written once the back end answers again.
TEST_F(EventChaos, AnAuditEventWaitsForTheBackEndThatKnowsItsUser) {
  StartReady();
  auto pub = AuditPublisher(nats.URL());
  ASSERT_TRUE(pub) << pub.error().Message();

  backend.Away(true);
  ASSERT_FALSE(PublishAudit(**pub, "chaos-audit-away"));
  // Delivered and failed more often than a message whose handler refuses it may be.
  constexpr std::string_view kFailed = "failed to get team ID by user cloud ID from ZarnexData backend";
  EXPECT_TRUE(WaitFor([&] { return zd->CountLines(kFailed) > 5; }, std::chrono::seconds(150)))
      << zd->CountLines(kFailed) << " failed deliveries\n" << zd->Output();
  backend.Away(false);
  EXPECT_TRUE(WaitFor([&] { return Written(db.URL(), "audit_events").contains("chaos-audit-away"); }))
      << zd->Output();
  EXPECT_EQ(zd->CountLines("dropped after"), 0) << zd->Output();
  EXPECT_EQ(Written(db.URL(), "audit_events"), (std::map<std::string, int64_t>{{"chaos-audit-away", 1}}));
  EXPECT_EQ(zd->Stop(), 0) << zd->Output();
}

// A site's loader that recovers the events of a period it missed, as a loader does: it registers
// the recovery, pushes the site's events in pages in the site's order (by time, then id: many
// share one time, so pages end inside them, and the last page is short), and reports the offset
// reached after each page. Whatever is not answered (a push, a report) it does again once the
// supplier answers: it asks for its recoveries not finished and goes on from the offset of its
// own, sending again what came after it.
class RecoveringLoader {
 public:
  RecoveringLoader(Zarnexdata& zd, std::string server, std::vector<std::pair<std::string, std::string>> site)
      : zd_(zd), server_(std::move(server)), site_(std::move(site)) {
    std::ranges::sort(site_, [](const auto& a, const auto& b) {
      return std::tie(a.second, a.first) < std::tie(b.second, b.first);
    });
  }

  // Registers the recovery; its id, empty when it was not taken.
  std::string Register() {
    auto r = Call("POST", zd_.SupplierURL("/recovery"),
                  fmt::format(R"({{"from":"20240510T120000","to":"20240510T130000","count":{},"serverID":"{}"}})",
                              site_.size(), server_));
    const auto at = r.second.find(R"("id":")");
    if (r.first != 200 || at == std::string::npos) return "";
    id_ = r.second.substr(at + 6, 36);
    return id_;
  }

  // Recovers every event; between pushing the page that begins at fault_at and reporting it,
  // runs fault. False when a step was still not answered after a long wait.
  bool Run(size_t page, size_t fault_at, const std::function<void()>& fault) {
    size_t offset = 0;
    bool faulted = false;
    while (offset < site_.size()) {
      const size_t end = std::min(offset + page, site_.size());
      std::string body = "[";
      for (size_t i = offset; i < end; ++i) {
        body += fmt::format(R"({}{{"type":"motion","object_class":"{}","time_utc":"{}"}})", i > offset ? "," : "",
                            site_[i].first, site_[i].second);
      }
      body += "]";
      bool done = Call("POST", zd_.SupplierURL("/any/push"), body).first == 200;
      if (done && !faulted && offset == fault_at) {
        faulted = true;
        fault();
      }
      done = done && Call("PUT", zd_.SupplierURL(fmt::format("/recovery/{}/events/{}", id_, end)), "").first == 204;
      if (done) {
        offset = end;
        continue;
      }
      ++resumes_;
      auto resumed = Resume();
      if (!resumed) return false;
      offset = *resumed;
    }
    return true;
  }

  // How often it went on from the supplier's offset.
  int Resumes() const { return resumes_; }

  // The loader's recoveries not finished.
  std::string Uncompleted() {
    return Call("GET", zd_.SupplierURL("/recovery/uncompleted?server_id=" + server_), "").second;
  }

 private:
  std::pair<int, std::string> Call(const char* method, const std::string& url, const std::string& body) {
    httpclient::Client http(httpclient::ClientOptions{.timeout = std::chrono::seconds(60)});
    httpclient::Request r;
    r.method = method;
    r.url = url;
    r.header.Set("Authorization", "Bearer loader");
    if (!body.empty()) {
      r.header.Set("Content-Type", "application/json");
      r.body = body;
    }
    auto answer = http.Do(r);
    if (!answer) return {0, ""};
    return {answer->status_code, answer->body};
  }

  // The offset that the supplier keeps for the recovery, once it answers.
  std::optional<size_t> Resume() {
    std::optional<size_t> offset;
    WaitFor([&] {
      auto [status, list] = Call("GET", zd_.SupplierURL("/recovery/uncompleted?server_id=" + server_), "");
      if (status != 200) return false;
      const auto at = list.find(R"("id":")" + id_ + "\"");
      if (at == std::string::npos) return false;
      const auto from = list.rfind('{', at), to = list.find('}', at);
      const auto item = list.substr(from, to - from);
      const auto o = item.find(R"("offset":)");
      offset = o == std::string::npos ? 0 : std::stoul(item.substr(o + 9));
      return true;
    }, std::chrono::seconds(180));
    return offset;
  }

  Zarnexdata& zd_;
  std::string server_;
  std::vector<std::pair<std::string, std::string>> site_;  // id, time
  std::string id_;
  int resumes_ = 0;
};

// A recovery goes on after a fault between the push of a page and the report of its offset:
// zarnexdata killed and started again, its PostgreSQL restarted or away for a while, its
// nats-server killed or away for a while. Each of the site's events is written once, and the
// recovery is finished.
TEST_F(EventChaos, ARecoveryResumedAfterAFaultWritesEachEventOnce) {
  StartReady();
  std::thread healer;  // brings back what a fault left away
  struct Case {
    const char* name;
    std::function<void()> fault;
    bool resumes;  // the report of the page cannot be made: the loader goes on from the offset kept
  };
  const std::vector<Case> cases = {
      {"zarnexdata killed (SIGKILL) and started again", [&] { zd->KillHard(); zd->Start(); }, true},
      {"PostgreSQL restarted (immediate)", [&] { db.Restart("immediate"); }, false},
      {"nats-server killed (SIGKILL) and started again", [&] { nats.Kill(); nats.Start(); }, false},
      // Away while the loader reports and goes on: it asks until the supplier answers again.
      {"PostgreSQL shut down for five seconds",
       [&] {
         db.ShutDown();
         healer = std::thread([&] {
           std::this_thread::sleep_for(std::chrono::seconds(5));
           db.Start();
         });
       },
       true},
      {"nats-server stopped for five seconds",
       [&] {
         nats.Stop();
         healer = std::thread([&] {
           std::this_thread::sleep_for(std::chrono::seconds(5));
           nats.Start();
         });
       },
       false},
  };
  for (size_t c = 0; c < cases.size(); ++c) {
    SCOPED_TRACE(cases[c].name);
    // 230 events, seven to a second, kept by the site out of their order.
    std::vector<std::pair<std::string, std::string>> site;
    for (int i = 0; i < 230; ++i) {
      const int k = (i * 37) % 230;
      site.emplace_back(fmt::format("chaos-recovered-{}-{:03}", c, k), fmt::format("2024-05-10T12:00:{:02}", k / 7));
    }
    RecoveringLoader loader(*zd, fmt::format("site-{}", c), site);
    ASSERT_FALSE(loader.Register().empty()) << zd->Output();
    const bool ran = loader.Run(20, 60, cases[c].fault);
    if (healer.joinable()) healer.join();
    ASSERT_TRUE(ran) << zd->Output();
    if (cases[c].resumes) EXPECT_GT(loader.Resumes(), 0);
    EXPECT_EQ(loader.Uncompleted(), "[]\n");
    std::map<std::string, int64_t> want;
    for (const auto& [id, time] : site) want[id] = 1;
    auto written = [&] {
      std::map<std::string, int64_t> out;
      for (const auto& [id, n] : Written(db.URL(), "events")) {
        if (id.starts_with(fmt::format("chaos-recovered-{}-", c))) out[id] = n;
      }
      return out;
    };
    EXPECT_TRUE(WaitFor([&] { return written().size() == want.size(); })) << zd->Output();
    EXPECT_EQ(written(), want);
  }
  EXPECT_EQ(zd->Stop(), 0) << zd->Output();
}

// Pushes answered 200, and the cloud's audit events, while the database takes no writes (turned
// read-only for a while, as a server is while its disk is nearly full) wait for it: the process
// says it is not ready, and once writes are taken again each of them is written once.
TEST_F(EventChaos, PushesAnsweredWhileTheStoreTakesNoWritesAreWrittenOnceItDoes) {
  StartReady();
  // Its start is over (the services' own tables made) before the database turns read-only.
  ASSERT_TRUE(WaitFor([&] { return zd->Started(); })) << zd->Output();
  auto admin = pg::Pool::New(db.URL(), {.max_open = 1, .max_idle = 0});
  ASSERT_TRUE(admin) << admin.error().Message();
  auto read_only = [&](bool on) {
    for (const char* sql : {on ? "ALTER SYSTEM SET default_transaction_read_only = on"
                               : "ALTER SYSTEM RESET default_transaction_read_only",
                            "SELECT pg_reload_conf()"}) {
      auto rs = (*admin)->Run(Context(), pg::Statement::Dynamic(sql), {});
      ASSERT_TRUE(rs) << rs.error().Message();
    }
  };
  read_only(true);
  Ledger ledger;
  std::atomic<bool> stop{false};
  std::thread loader([&] { Loader(0, *zd, ledger, stop); });
  std::thread cloud([&] { Cloud(nats.URL(), ledger, stop); });
  // The writer has met the refusals and waits: the process is not ready.
  EXPECT_TRUE(WaitFor([&] { return ledger.ok.load() >= 30 && ledger.audit_ok.load() >= 5 && zd->Ready() == 503; }))
      << zd->Output();
  stop = true;
  loader.join();
  cloud.join();
  read_only(false);
  EXPECT_TRUE(WaitFor([&] { return zd->Ready() == 200; })) << zd->Output();
  for (const auto& [table, ids] : ledger.taken) {
    SCOPED_TRACE(table);
    std::map<std::string, int64_t> want;
    for (const auto& id : ids) want[id] = 1;
    EXPECT_TRUE(WaitFor([&] { return Written(db.URL(), table).size() >= want.size(); })) << zd->Output();
    auto written = Written(db.URL(), table);
    std::erase_if(written, [&](const auto& kv) { return !want.contains(kv.first); });
    EXPECT_EQ(written, want);
  }
  EXPECT_EQ(zd->CountLines("dropped after"), 0) << zd->Output();
  EXPECT_EQ(zd->Stop(), 0) << zd->Output();
}

int Rounds() {
  const char* v = std::getenv("ZC_EVENT_CHAOS_ROUNDS");
  const int n = v != nullptr ? std::atoi(v) : 1;
  return n > 0 ? n : 1;
}

TEST_F(EventChaos, NoPushAnswered200IsLostUnderFaultsInSequenceAndTogether) {
  StartReady();
  ASSERT_FALSE(zd->Ended()) << zd->Output();

  Ledger ledger;
  std::atomic<bool> stop{false};
  std::vector<std::thread> loaders;
  for (int i = 0; i < 6; ++i) loaders.emplace_back([&, i] { Loader(i, *zd, ledger, stop); });
  loaders.emplace_back([&] { Cloud(nats.URL(), ledger, stop); });

  // After each fault: pushes are taken again without anything done by hand. A process that ended
  // itself (a start it could not make) is started again, as its service manager would.
  std::map<std::string, int> ended_after;
  std::vector<std::string> endings;
  std::vector<std::string> not_serving;
  // The next fault comes once the process has also finished its start (its last step, the
  // profiling listener, is up) and says it is ready: a fault in its start-up is a case of its own.
  auto serves_again = [&](const std::string& after) {
    const int64_t from = ledger.ok.load();
    const bool ok = WaitFor([&] {
      if (zd->Ended()) {
        ++ended_after[after];
        endings.push_back(after + ": " + zd->Ending());
        zd->Start();
      }
      return ledger.ok.load() >= from + 30 && zd->Started() && zd->Ready() == 200;
    }, std::chrono::seconds(180));
    if (!ok) not_serving.push_back(after);
  };
  auto restart_zd = [&] {
    zd->KillHard();
    zd->Start();
  };
  const std::vector<Fault> faults = {
      {"nats-server killed (SIGKILL) and started again", [&] { nats.Kill(); nats.Start(); }},
      {"nats-server stopped (SIGTERM) and started again", [&] { nats.Stop(); nats.Start(); }},
      {"nats-server frozen (SIGSTOP) for three seconds",
       [&] {
         nats.Freeze();
         std::this_thread::sleep_for(std::chrono::seconds(3));
         nats.Thaw();
       }},
      {"PostgreSQL restarted (fast)", [&] { db.Restart(); }},
      {"PostgreSQL restarted (immediate)", [&] { db.Restart("immediate"); }},
      {"PostgreSQL killed and started again", [&] { db.Kill(); db.Start(); }},
      {"PostgreSQL postmaster killed and started again", [&] { db.KillAndStart(); }},
      {"zarnexdata killed (SIGKILL) and started again", restart_zd},
      {"PostgreSQL frozen (SIGSTOP) for three seconds",
       [&] {
         db.Stop();
         std::this_thread::sleep_for(std::chrono::seconds(3));
         db.Continue();
       }},
      {"PostgreSQL shut down while nats-server is killed and started again",
       [&] {
         db.ShutDown();
         nats.Kill();
         nats.Start();
         std::this_thread::sleep_for(std::chrono::seconds(1));
         db.Start();
       }},
      {"nats-server killed while PostgreSQL restarts",
       [&] {
         nats.Kill();
         db.Restart("immediate");
         nats.Start();
       }},
      {"zarnexdata killed, then nats-server killed and started again while it starts",
       [&] {
         zd->KillHard();
         zd->Start();
         nats.Kill();
         nats.Start();
       }},
      {"zarnexdata killed, then PostgreSQL restarted while it starts",
       [&] {
         zd->KillHard();
         zd->Start();
         db.Restart();
       }},
      {"nats-server away for longer than a push waits for it (20 s)",
       [&] {
         nats.Stop();
         std::this_thread::sleep_for(std::chrono::seconds(20));
         nats.Start();
       }},
      {"PostgreSQL away for 20 s",
       [&] {
         db.ShutDown();
         std::this_thread::sleep_for(std::chrono::seconds(20));
         db.Start();
       }},
      {"nats-server frozen while zarnexdata is killed and started again",
       [&] {
         nats.Freeze();
         restart_zd();
         std::this_thread::sleep_for(std::chrono::seconds(2));
         nats.Thaw();
       }},
  };
  serves_again("the start");
  const int rounds = Rounds();
  for (int round = 0; round < rounds; ++round) {
    for (const auto& f : faults) {
      f.run();
      serves_again(f.name);
    }
  }
  stop = true;
  for (auto& t : loaders) t.join();
  for (const auto& what : not_serving) ADD_FAILURE() << "no push was taken after: " << what << "\n" << zd->Output();

  // Every push answered 200 reaches its table, once the writer has what the queue holds.
  std::map<std::string, std::set<std::string>> missing;
  auto complete = [&] {
    missing.clear();
    for (const auto& [table, ids] : ledger.taken) {
      auto written = Written(db.URL(), table);
      for (const auto& id : ids) {
        if (!written.contains(id)) missing[table].insert(id);
      }
    }
    return missing.empty();
  };
  EXPECT_TRUE(WaitFor(complete, std::chrono::seconds(240))) << [&] {
    std::string out;
    for (const auto& [table, ids] : missing) {
      out += fmt::format("{}: {} taken and not written, e.g. {}\n", table, ids.size(), *ids.begin());
    }
    return out + zd->Output();
  }();

  // The figures of the run, by table.
  int64_t duplicates = 0, refused_but_written = 0;
  std::string figures;
  for (const auto& [table, ids] : ledger.taken) {
    auto written = Written(db.URL(), table);
    int64_t twice = 0, unanswered_written = 0, refused_written = 0;
    for (const auto& [id, n] : written) twice += n - 1;
    for (const auto& [id, status] : ledger.refused[table]) {
      if (written.contains(id)) ++(status == 0 ? unanswered_written : refused_written);
    }
    duplicates += twice;
    refused_but_written += refused_written;
    figures += fmt::format("  {}: {} taken, {} not taken ({} refused and written all the same, {} without an "
                           "answer and written), {} rows written twice\n",
                           table, ids.size(), ledger.refused[table].size(), refused_written, unanswered_written, twice);
  }
  std::string answers;
  for (const auto& [status, n] : ledger.answers) answers += fmt::format(" {}:{}", status, n);
  std::cerr << fmt::format("event chaos: {} rounds of {} faults, {} starts of zarnexdata; answers{}\n{}", rounds,
                           faults.size(), zd->Starts(), answers, figures);
  for (const auto& [after, n] : ended_after) std::cerr << "  zarnexdata ended itself after: " << after << " (" << n << ")\n";
  if (std::getenv("ZC_EVENT_CHAOS_ENDINGS") != nullptr) {
    for (const auto& e : endings) std::cerr << "zarnexdata ended itself after " << e << "\n";
  }

  // What was refused is written all the same only where its publish reached the queue's server
  // just before the server went away and the acknowledgement was lost with it (the process cannot
  // tell that from a publish that did not arrive): a push (two rows) per fault of that server.
  const auto nats_faults = std::count_if(faults.begin(), faults.end(),
                                         [](const Fault& f) { return f.name.find("nats-server") != std::string::npos; });
  EXPECT_LE(refused_but_written, int64_t{2} * nats_faults * rounds) << figures;
  // A row is written twice only where a fault came between a batch's commit and its
  // acknowledgement (the process killed, the queue's server gone, the database's answer to the
  // commit lost): at most a batch of 100 pushes, two rows each, per fault.
  EXPECT_LE(duplicates, int64_t{200} * static_cast<int64_t>(faults.size()) * rounds)
      << "rows written twice beyond a batch per fault";
  // The process serves and is ready without a restart by hand, and stops in order.
  EXPECT_TRUE(WaitFor([&] { return zd->Ready() == 200; })) << zd->Output();
  EXPECT_EQ(zd->Stop(), 0) << zd->Output();
}

}  // namespace
}  // namespace zc::data
