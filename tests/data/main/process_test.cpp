// zarnexdata as a process: starts on its settings, brings the event tables to the current schema,
// writes events from "zd.events" into PostgreSQL, and stops in order on SIGTERM with what it
// buffered written.
#include <poll.h>
#include <signal.h>
#include <sys/mount.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nats/nats.h>

#include "common/http/http.h"
#include "common/http/server.h"
#include "common/jwt/jwt.h"
#include "common/httpclient/client.h"
#include "common/io/io.h"
#include "common/pg/pool.h"
#include "common/pg/runner.h"
#include "common/process/process.h"
#include "common/queue/jetstream.h"
#include "common/strings.h"
#include "data/client/zarnexnet.h"
#include "data/queue/client.h"
#include "fake_cloud.h"
#include "fake_exporter.h"
#include "started_backend.h"
#include "pg_fixture.h"
#include "support/system.h"
#include "support/nats_server.h"
#include "support/pgserver.h"
#include "support/servers.h"
#include "support/document_sweep.h"
#include "common/http/test_client.h"

namespace zc::data {
namespace {

namespace fs = std::filesystem;
using testing::DatabaseURL;
using testing::Exec;
using testing::QueryText;

// Waits for what must come (an event written, a line logged): the bound only ends a failing case,
// and is wide enough for a machine five times slower than the few seconds these take here.
bool WaitFor(const std::function<bool()>& cond, int ms = 60000) {
  for (int i = 0; i < ms / 50; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return cond();
}

void WriteEnv(const fs::path& env, int64_t timeout_sec, uint16_t profiler_port,
              const std::string& backend = "http://127.0.0.1:9/api/v1/zd-backend", const std::string& extra = "",
              const std::string& database = "") {
  // The back end reaches the scheduler's cleanup routes at the scheduler's own port.
  const int scheduler_port = zc::testing::FreeLoopbackPort();
  std::ofstream(env) << "HOSTNAME=test-host\n"
                     << "ZARNEXDATA_LOG_LEVEL=info\n"
                     << "ZARNEXDATA_LOG_DIR=logs\n"
                     << "ZARNEXDATA_POSTGRES_URL=" << (database.empty() ? DatabaseURL() : database) << "\n"
                     << "ZARNEXDATA_EVENTS_STORAGE_TYPE=postgres\n"
                     << "ZARNEXDATA_EVENTS_STORAGE_BATCH_SIZE=1000\n"
                     << "ZARNEXDATA_EVENTS_STORAGE_BATCH_TIMEOUT_SEC=" << timeout_sec << "\n"
                     << "ZARNEXDATA_JETSTREAM_URLS=" << zc::testing::OwnNatsURL() << "\n"
                     << "ZARNEXDATA_PROFILER_PORT=" << profiler_port << "\n"
                     << "ZARNEXDATA_DICTIONARY_PORT=0\n"
                     << "ZARNEXDATA_SUPPLIER_PORT=0\n"
                     << "ZARNEXDATA_QUERY_PORT=0\n"
                     << "ZARNEXDATA_BACKEND_PORT=0\n"
                     << "ZARNEXDATA_SCHEDULER_PORT=" << scheduler_port << "\n"
                     << "ZARNEXDATA_SCHEDULER_URL=http://127.0.0.1:" << scheduler_port << "/api/v1/zd-scheduler\n"
                     << "ZARNEXDATA_UNSUBSCRIBE_SIGN_SECRET=0123456789abcdef0123456789abcdef\n"
                     << "ZARNEXDATA_BACKEND_URL=" << backend << "\n"
                     << extra;
}

process::Command ZarnexdataCommand(const fs::path& dir) {
  process::Command cmd;
  cmd.path = ZC_ZARNEXDATA_BIN;
  cmd.args = {"-env-file", (dir / "zarnexdata.env").string()};
  std::vector<std::string> vars;
  for (char** e = environ; *e; ++e) {
    std::string v(*e);
    if (!v.starts_with("ALLUSERSPROFILE=") && !v.starts_with("INVOCATION_ID=") && !v.starts_with("NOTIFY_SOCKET=")) {
      vars.push_back(v);
    }
  }
  vars.push_back("ALLUSERSPROFILE=" + dir.string());
  cmd.env = vars;
  cmd.capture_stdout = true;
  cmd.capture_stderr = true;
  return cmd;
}

// The process started on its settings, not waited for. The child ends with the thread that
// started it.
std::shared_ptr<process::Child> LaunchZarnexdata(const fs::path& dir, int64_t timeout_sec, const std::string& backend,
                                                 const std::string& extra, const std::string& database) {
  WriteEnv(dir / "zarnexdata.env", timeout_sec, 0, backend, extra, database);
  auto child = process::Start(ZarnexdataCommand(dir));
  EXPECT_TRUE(child) << child.error().Message();
  if (!child) return nullptr;
  return *child;
}

// Waits until a launched process serves.
void AwaitZarnexdata(process::Child& child) {
  // The start brings two fresh databases to the current schema (a hundred steps for the events
  // alone): on two busy cores that alone has taken over 20 seconds.
  EXPECT_TRUE(WaitFor([&] { return child.Stdout().find("starting debug and profiler web-server") != std::string::npos; },
                      90000))
      << child.Stdout() << child.Stderr();
  EXPECT_NE(child.Stdout().find("Writer's events service successfully started"), std::string::npos);
}

std::shared_ptr<process::Child> StartZarnexdata(const fs::path& dir, int64_t timeout_sec,
                                                const std::string& backend = "http://127.0.0.1:9/api/v1/zd-backend",
                                                const std::string& extra = "", const std::string& database = "") {
  auto child = LaunchZarnexdata(dir, timeout_sec, backend, extra, database);
  if (child) AwaitZarnexdata(*child);
  return child;
}

// The profiling listener's address from its start line.
std::string ProfilerAddr(const std::string& out) {
  const std::string key = R"("addr":")";
  auto line = out.find("starting debug and profiler web-server");
  if (line == std::string::npos) return "";
  auto begin = out.rfind('\n', line);
  auto at = out.find(key, begin == std::string::npos ? 0 : begin);
  if (at == std::string::npos) return "";
  at += key.size();
  return out.substr(at, out.find('"', at) - at);
}

// The port of a service's listener from its start line ("Serving zarnex data <name> at http://...").
// The port a service of the process names in its start line, waiting for the line: the services
// start one after another, after the line the start helper waits for. Empty when none comes.
std::string ServicePort(process::Child& child, const std::string& name) {
  const std::string key = "Serving zarnex data " + name + " at http://";
  std::string port;
  WaitFor([&] {
    const std::string out = child.Stdout();
    auto at = out.find(key);
    if (at == std::string::npos) return false;
    auto end = out.find('"', at);
    if (end == std::string::npos) return false;  // the line is still being written
    auto line = out.substr(at, end - at);
    port = line.substr(line.rfind(':') + 1);
    return true;
  });
  return port;
}

// A loader's push of body (JSON) to the supplier listening on port, with the token the stand-in
// back end takes ("Bearer loader").
httpclient::Request LoaderPush(const std::string& port, std::string body) {
  httpclient::Request r;
  r.method = "POST";
  r.url = "http://127.0.0.1:" + port + "/api/v1/data/any/push";
  r.header.Set("Authorization", "Bearer loader");
  r.header.Set("Content-Type", "application/json");
  r.body = std::move(body);
  return r;
}

// Stops the process as a service manager or a console would, and returns its output.
std::string StopZarnexdata(process::Child& child) {
  EXPECT_FALSE(child.Signal(SIGTERM));
  auto st = child.Wait();
  EXPECT_EQ(st.code, 0) << child.Stdout() << child.Stderr();
  const std::string out = child.Stdout();
  EXPECT_NE(out.find("Shutting down ZarnexData server"), std::string::npos) << out;
  EXPECT_NE(out.find("writer service successfully stopped"), std::string::npos) << out;
  EXPECT_EQ(out.find(DatabaseURL()), std::string::npos) << "a database URL reached the log";
  return out;
}

int Count() { return std::stoi(QueryText("SELECT count(*) FROM events")); }

// The first column of the first row of sql on the database at url, as text ("" for NULL, no row
// or a failure).
std::string QueryTextOn(const std::string& url, const std::string& sql) {
  auto pool = pg::Pool::New(url, {.max_open = 1, .max_idle = 0});
  if (!pool) return "";
  auto rs = (*pool)->Run(Context(), pg::Statement::Dynamic(sql), {});
  if (!rs || rs->Rows() == 0) return "";
  return std::string(rs->At(0, 0).text());
}

// The messages the writer's consumer of "zd.events" has been handed and not yet settled, as the
// queue server tells (-1 when it cannot be asked).
int64_t WriterMessagesHeld() {
  const std::string stream = zc::queue::jetstream::PurifyStreamName(zc::queue::jetstream::StreamSubject("zd.events"));
  const std::string consumer = zc::queue::jetstream::ConsumerBaseName("zd-writer", "zd.events");
  natsConnection* nc = nullptr;
  jsCtx* js = nullptr;
  jsConsumerInfo* ci = nullptr;
  int64_t held = -1;
  if (natsConnection_ConnectTo(&nc, zc::testing::OwnNatsURL().c_str()) == NATS_OK &&
      natsConnection_JetStream(&js, nc, nullptr) == NATS_OK &&
      js_GetConsumerInfo(&ci, js, stream.c_str(), consumer.c_str(), nullptr, nullptr) == NATS_OK) {
    held = ci->NumAckPending;
    jsConsumerInfo_Destroy(ci);
  }
  if (js != nullptr) jsCtx_Destroy(js);
  if (nc != nullptr) natsConnection_Destroy(nc);
  return held;
}

// The CPU time a process has used, user and system ("utime" and "stime" of /proc/<pid>/stat).
double ProcessCPUSeconds(int pid) {
  std::ifstream in(fmt::format("/proc/{}/stat", pid));
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The fields after the command's name (which may hold spaces) in parentheses.
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string field;
  long long utime = 0, stime = 0;
  for (int i = 3; fields >> field && i <= 15; ++i) {
    if (i == 14) utime = std::stoll(field);
    if (i == 15) stime = std::stoll(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The CPU time this thread spends on fn.
double ThreadCPUSeconds(const std::function<void()>& fn) {
  auto now = [] {
    timespec ts{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
  };
  const double start = now();
  fn();
  return now() - start;
}

constexpr const char* kTeam = "aaaaaaaa-0000-4000-8000-000000000009";

TEST(ZarnexdataProcess, WritesEventsAndStopsInOrder) {
  const fs::path dir = fs::temp_directory_path() / fmt::format("zd-process-{}", ::getpid());
  fs::create_directories(dir);
  auto first = StartZarnexdata(dir, 3600);
  ASSERT_NE(first, nullptr);

  // The field registry was seeded at start, then the event tables were made on the fresh store.
  EXPECT_EQ(QueryText("SELECT count(*) FROM schema_entities_migrations"), "60");
  EXPECT_EQ(QueryText("SELECT count(*) FROM schema_migrations"), "100");
  EXPECT_EQ(QueryText("SELECT descriptor->>'key' FROM events_fields WHERE id = '5a4acd24-708c-49f9-a476-aad7fe5b3457'"),
            "status");
  EXPECT_EQ(QueryText("SELECT string_agg(table_name::text, ',' ORDER BY table_name::text) FROM information_schema.tables "
                      "WHERE table_schema = 'public' AND table_name LIKE '%events' OR table_name IN ('alerts', 'statuses')"),
            "acfa_events,alerts,analyzer_events,audit_events,events,pos_events,psim_events,statuses");
  EXPECT_EQ(QueryText("SELECT count(*) FROM information_schema.columns WHERE table_schema = 'public' AND "
                      "table_name = 'events' AND column_name IN ('detector_type', 'camera_id', 'time_utc_full')"),
            "3");
  EXPECT_EQ(QueryText("SELECT count(*) FROM columns WHERE table_name = 'events'"), "114");

  // The profiling listener answers on the loopback interface only.
  const std::string addr = ProfilerAddr(first->Stdout());
  ASSERT_TRUE(addr.starts_with("127.0.0.1:")) << first->Stdout();
  httpclient::Client http;
  auto get = [&](const std::string& path) {
    httpclient::Request req;
    req.url = "http://" + addr + path;
    return http.Do(req);
  };
  auto cmdline = get("/secured/debug/pprof/cmdline");
  ASSERT_TRUE(cmdline) << cmdline.error().Message();
  EXPECT_EQ(cmdline->status_code, 200);
  EXPECT_NE(cmdline->body.find(std::string("-env-file\0", 10)), std::string::npos) << cmdline->body;
  auto outside = get("/debug/pprof/cmdline");
  ASSERT_TRUE(outside);
  EXPECT_EQ(outside->status_code, 404);

  // The dictionary serves its migrated tables: internal routes to callers on loopback, the others
  // only with a token.
  const std::string dict = "127.0.0.1:" + ServicePort(*first, "dictionary");
  httpclient::Request tables_req;
  tables_req.url = "http://" + dict + "/api/v1/zd-dictionary/secured/events/tables";
  auto tables = http.Do(tables_req);
  ASSERT_TRUE(tables) << tables.error().Message() << first->Stdout();
  EXPECT_EQ(tables->status_code, 200);
  EXPECT_NE(tables->body.find("\"audit_events\""), std::string::npos) << tables->body;
  tables_req.url = "http://" + dict + "/api/v1/zd-dictionary/events/tables";
  auto refused = http.Do(tables_req);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status_code, 401);
  EXPECT_EQ(QueryText("SELECT count(*) FROM time_periods"), "25");
  // The supplier answers its heartbeat and keeps its recoveries' table.
  httpclient::Request beat;
  beat.url = "http://127.0.0.1:" + ServicePort(*first, "supplier") + "/api/v1/data/heartbeat";
  auto beat_answer = http.Do(beat);
  ASSERT_TRUE(beat_answer) << beat_answer.error().Message();
  EXPECT_EQ(beat_answer->status_code, 200);
  EXPECT_EQ(QueryText("SELECT count(*) FROM recoveries_migrations"), "2");

  queue::Config qc;
  qc.HostName = "test";
  qc.JetStreamURLs = {zc::testing::OwnNatsURL()};
  auto pub = qc.NewClient("zd-supplier", "zd.events", false);
  ASSERT_TRUE(pub);
  constexpr int kEvents = 5;
  for (int i = 0; i < kEvents; ++i) {
    ASSERT_FALSE((*pub)->PublishEvent(
        Context(), fmt::format(R"({{"team":"{}","team_reroz_id":1,"domain_id":3,"events":[{{"type":"detector",)"
                               R"("detector_type":"motion","time_utc":"2024-03-05T10:20:30","nanoseconds":{}}}],)"
                               R"("account_number":""}})",
                               kTeam, i)));
  }
  // Nothing is written while the messages wait for a full batch (1000) or the hourly timer ...
  std::this_thread::sleep_for(std::chrono::seconds(1));
  EXPECT_EQ(Count(), 0);
  // ... what the writer took is written when the process is told to stop; what it had not taken
  // stays in the queue for the next start.
  const std::string stopped = StopZarnexdata(*first);
  const int written = Count();
  // The served frames take the signal themselves too, each once (the process may have ended
  // before all of them had said so); the scheduler's plain listener and the writer's frame,
  // never served, do not.
  std::map<std::string, int> said;
  for (size_t at = stopped.find("Shutting down... "); at != std::string::npos;
       at = stopped.find("Shutting down... ", at + 1)) {
    const auto begin = stopped.rfind('\n', at) + 1;
    const std::string line = stopped.substr(begin, stopped.find('\n', at) - begin);
    for (const char* name : {"dictionary", "supplier", "query", "backend", "scheduler", "writer"}) {
      if (line.find(std::string("\"") + name + "\"") != std::string::npos) ++said[name];
    }
  }
  for (const auto& [name, n] : said) {
    EXPECT_EQ(n, 1) << name << stopped;
    EXPECT_TRUE(name != "scheduler" && name != "writer") << name << stopped;
  }
  // The writer wrote what it held before the supplier's service stopped.
  EXPECT_LT(stopped.find("writer service successfully stopped"), stopped.find("events service successfully stopped"))
      << stopped;
  EXPECT_GE(written, 1);
  EXPECT_TRUE(fs::exists(dir / "logs" / "Reports.log"));

  auto second = StartZarnexdata(dir, 1);
  ASSERT_NE(second, nullptr);
  EXPECT_TRUE(WaitFor([&] { return Count() >= kEvents; })) << Count();
  StopZarnexdata(*second);
  EXPECT_EQ(Count(), kEvents) << "written before the restart: " << written;
  EXPECT_EQ(QueryText("SELECT count(DISTINCT nanoseconds) FROM events"), std::to_string(kEvents));
  EXPECT_EQ(QueryText("SELECT string_agg(DISTINCT team__id || '/' || domain__id || '/' || detector_type, ',') FROM events"),
            std::string(kTeam) + "/3/motion");
  // A second start finds the schema current: the migrations ran once.
  EXPECT_EQ(QueryText("SELECT count(*) FROM schema_migrations"), "100");
  fs::remove_all(dir);
}

// The analytics back end as a peer of the process: it vouches for the data loader's token
// ("Bearer loader") as a user of one team in domain 4, and refuses every other.
class LoaderBackend {
 public:
  explicit LoaderBackend(int event_loops = 1)
      : server_(
            [](http::ResponseWriter& w, http::Request& r) {
              if (r.path != "/api/v1/zd-backend/secured/auth/zarnexnet" || r.Query().Get("token") != "Bearer loader") {
                w.WriteHeader(401);
                return;
              }
              w.Header().Set("Content-Type", "application/json");
              (void)w.Write(R"({"userId":"u1","teamId":"3f0c7a52-1111-4222-8333-944445555666","teamRerozId":5,)"
                            R"("domainId":4,"domains":[4],"tokenType":"accessToken"})");
            },
            http::ServerOptions{.addr = "127.0.0.1:0", .event_loops = event_loops}) {
    if (!server_.Listen()) serving_ = std::thread([this] { (void)server_.Serve(); });
  }
  ~LoaderBackend() { Stop(); }
  LoaderBackend(const LoaderBackend&) = delete;
  LoaderBackend& operator=(const LoaderBackend&) = delete;

  bool Listening() const { return serving_.joinable(); }
  // Its API's root, as the process's settings name it.
  std::string URL() const { return "http://" + server_.Addr() + "/api/v1/zd-backend"; }
  void Stop() {
    if (!serving_.joinable()) return;
    server_.Close();
    serving_.join();
  }

 private:
  http::Server server_;
  std::thread serving_;
};

// The way of an event through the process: pushed to the supplier by a data loader (whose token
// the analytics back end, a peer here, vouches for), published on "zd.events", written by the
// writer into the events table with the caller's team and domain.
TEST(ZarnexdataProcess, APushedEventReachesTheEventsTable) {
  // The events table is the one the start-up migrated.
  LoaderBackend backend;
  ASSERT_TRUE(backend.Listening());
  const fs::path dir = fs::temp_directory_path() / fmt::format("zd-process-push-{}", ::getpid());
  fs::create_directories(dir);
  auto child = StartZarnexdata(dir, 1, backend.URL());
  ASSERT_NE(child, nullptr);
  httpclient::Client http;
  httpclient::Request push = LoaderPush(ServicePort(*child, "supplier"),
                                        R"([{"type":"motion","object_class":"seq-41","time_utc":"2024-05-10T12:00:00"},)"
                                        R"({"type":"motion","object_class":"seq-42"}])");
  auto answer = http.Do(push);
  ASSERT_TRUE(answer) << answer.error().Message();
  EXPECT_EQ(answer->status_code, 200) << answer->body << child->Stdout();
  EXPECT_TRUE(WaitFor([&] { return Count() == 2; })) << child->Stdout();
  EXPECT_EQ(QueryText("SELECT string_agg(object_class || '/' || team__id || '/' || domain__id || '/' || "
                      "coalesce(time_utc_full::text, '-'), ',' ORDER BY object_class) FROM events"),
            "seq-41/3f0c7a52-1111-4222-8333-944445555666/4/2024-05-10 12:00:00,"
            "seq-42/3f0c7a52-1111-4222-8333-944445555666/4/-");
  // A token the back end refuses is answered by the supplier itself; nothing more is written.
  push.header.Set("Authorization", "Bearer stranger");
  auto refused = http.Do(push);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status_code, 401);
  EXPECT_NE(refused->body.find(R"({"code":401,"message":"unauthenticated for invalid credentials"})"), std::string::npos)
      << refused->body;
  EXPECT_EQ(refused->body.find("token:"), std::string::npos) << "a digest of the token reached the answer";
  StopZarnexdata(*child);
  EXPECT_EQ(Count(), 2);
  EXPECT_NE(child->Stdout().find("events service successfully stopped"), std::string::npos);
  backend.Stop();
  fs::remove_all(dir);
}

// Integers of every size a 64-bit column holds reach the events table as the loader wrote them,
// beyond 2^53 too (where a double would round them), and so does an integer given for a text.
TEST(ZarnexdataProcess, APushedEventKeepsItsIntegersAsWritten) {
  LoaderBackend backend;
  ASSERT_TRUE(backend.Listening());
  const fs::path dir = fs::temp_directory_path() / fmt::format("zd-process-numbers-{}", ::getpid());
  fs::create_directories(dir);
  auto child = StartZarnexdata(dir, 1, backend.URL());
  ASSERT_NE(child, nullptr);
  httpclient::Client http;
  const std::vector<std::pair<std::string, std::string>> numbers = {
      {"a", "9007199254740993"},     {"b", "4611686018427387905"}, {"c", "9223372036854775807"},
      {"d", "-9223372036854775808"}, {"e", "-9007199254740993"},   {"f", "42"},
  };
  std::string body = R"([{"type":"motion","object_class":9007199254740993})";
  std::string want = "9007199254740993=-";
  for (const auto& [name, n] : numbers) {
    body += fmt::format(R"(,{{"type":"motion","object_class":"{}","detector_queue_max":{}}})", name, n);
    want += fmt::format(",{}={}", name, n);
  }
  body += "]";
  auto answer = http.Do(LoaderPush(ServicePort(*child, "supplier"), body));
  ASSERT_TRUE(answer) << answer.error().Message();
  EXPECT_EQ(answer->status_code, 200) << answer->body << child->Stdout();
  EXPECT_TRUE(WaitFor([&] { return Count() == static_cast<int>(numbers.size() + 1); })) << child->Stdout();
  EXPECT_EQ(QueryText("SELECT string_agg(object_class || '=' || coalesce(detector_queue_max::text, '-'), ',' "
                      "ORDER BY object_class COLLATE \"C\") FROM events"),
            want);
  StopZarnexdata(*child);
  backend.Stop();
  fs::remove_all(dir);
}

// Pushes the writer takes in one batch, one of them with an alert the alerts table refuses (a
// check the table is given here stands for any value the database will not take): the other
// pushes' events are written all the same, each once, and the refused one is not.
TEST(ZarnexdataProcess, APushTheEventsTableRefusesKeepsNoOtherPushOut) {
  LoaderBackend backend;
  ASSERT_TRUE(backend.Listening());
  const fs::path dir = fs::temp_directory_path() / fmt::format("zd-process-refused-{}", ::getpid());
  fs::create_directories(dir);
  auto child = StartZarnexdata(dir, 2, backend.URL());
  ASSERT_NE(child, nullptr);
  httpclient::Client http;
  const std::string port = ServicePort(*child, "supplier");
  Exec("ALTER TABLE alerts ADD CONSTRAINT alerts_refused_here CHECK (server_name <> 'refused') NOT VALID");
  const std::string pushes[] = {
      R"([{"type":"motion","object_class":"before"}])",
      R"([{"type":"alert","server_id":"s1","server_name":"refused",)"
      R"("detector_event_id":"1d3a7f2e-5b6c-4d8e-9f01-23456789abcd"}])",
      R"([{"type":"alert","server_id":"s1","server_name":"kept","detector_event_id":"0b5e6a4c-8f1d-4f39-9d2e-3c2a1b0f9e71"}])",
      R"([{"type":"motion","object_class":"after"}])",
  };
  for (const auto& body : pushes) {
    auto answer = http.Do(LoaderPush(port, body));
    ASSERT_TRUE(answer) << answer.error().Message();
    EXPECT_EQ(answer->status_code, 200) << answer->body;
  }
  EXPECT_TRUE(WaitFor([&] { return Count() == 2; })) << child->Stdout();
  EXPECT_TRUE(WaitFor([&] { return QueryText("SELECT count(*) FROM alerts") == "1"; })) << child->Stdout();
  EXPECT_EQ(QueryText("SELECT string_agg(object_class, ',' ORDER BY object_class) FROM events"), "after,before");
  EXPECT_EQ(QueryText("SELECT server_name || '/' || detector_event_id FROM alerts"),
            "kept/0b5e6a4c-8f1d-4f39-9d2e-3c2a1b0f9e71");
  StopZarnexdata(*child);
  EXPECT_EQ(Count(), 2);
  Exec("ALTER TABLE alerts DROP CONSTRAINT IF EXISTS alerts_refused_here");
  backend.Stop();
  fs::remove_all(dir);
}

// Loaders push at once from the first moment a fresh process serves: the supplier's first
// publishes of each event loop wait for the queue's stream while other requests of the same loop
// publish theirs. Every push answered 200 is written once with its own events: none lost, none
// written twice, none in another push's place. The pushes differ in length.
TEST(ZarnexdataProcess, PushesFromTheFirstMomentOfAFreshStartAreEachWrittenOnce) {
  LoaderBackend backend(2);
  ASSERT_TRUE(backend.Listening());
  const fs::path dir = fs::temp_directory_path() / fmt::format("zd-process-first-{}", ::getpid());
  fs::create_directories(dir);
  auto child = StartZarnexdata(dir, 1, backend.URL());
  ASSERT_NE(child, nullptr);
  const std::string port = ServicePort(*child, "supplier");

  constexpr int kLoaders = 48, kPushes = 4, kEvents = 3;
  auto name = [](int loader, int push, int event) {
    return fmt::format("first-{}-{}-{}-{}", loader, push, event, std::string(static_cast<size_t>(loader * 13 % 97), 'x'));
  };
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  std::mutex mu;
  std::vector<std::string> failures;
  std::vector<std::thread> loaders;
  for (int l = 0; l < kLoaders; ++l) {
    loaders.emplace_back([&, l] {
      httpclient::Client http;
      ++ready;
      while (!go.load()) std::this_thread::yield();
      for (int p = 0; p < kPushes; ++p) {
        std::string body = "[";
        for (int e = 0; e < kEvents; ++e) {
          if (e > 0) body += ',';
          body += R"({"type":"motion","object_class":")" + name(l, p, e) + "\"}";
        }
        body += "]";
        auto answer = http.Do(LoaderPush(port, std::move(body)));
        if (!answer || answer->status_code != 200) {
          std::lock_guard lock(mu);
          failures.push_back(answer ? fmt::format("{}: {}", answer->status_code, answer->body) : answer.error().Message());
        }
      }
    });
  }
  while (ready.load() < kLoaders) std::this_thread::yield();
  go = true;
  for (auto& t : loaders) t.join();
  EXPECT_TRUE(failures.empty()) << failures.size() << " pushes refused, the first: " << failures.front();

  constexpr int kAll = kLoaders * kPushes * kEvents;
  EXPECT_TRUE(WaitFor([&] { return Count() >= kAll; })) << Count() << " of " << kAll << "\n" << child->Stdout();
  const std::string out = StopZarnexdata(*child);
  EXPECT_EQ(out.find("failed to unmarshal events dto"), std::string::npos) << out;
  EXPECT_EQ(QueryText("SELECT count(*) FROM events WHERE object_class LIKE 'first-%'"), std::to_string(kAll));
  EXPECT_EQ(QueryText("SELECT count(DISTINCT object_class) FROM events WHERE object_class LIKE 'first-%'"),
            std::to_string(kAll));
  std::set<std::string> want;
  for (int l = 0; l < kLoaders; ++l) {
    for (int p = 0; p < kPushes; ++p) {
      for (int e = 0; e < kEvents; ++e) want.insert(name(l, p, e));
    }
  }
  std::set<std::string> got;
  std::istringstream names(QueryText("SELECT string_agg(object_class, ' ' ORDER BY object_class) FROM events "
                                     "WHERE object_class LIKE 'first-%'"));
  for (std::string n; names >> n;) got.insert(n);
  EXPECT_EQ(got, want);
  backend.Stop();
  fs::remove_all(dir);
}

// The queue server comes back without its store (a lost disk): the stream of "zd.events" and the
// writer's consumer are gone. Pushes are taken again without a restart of zarnexdata, and what is
// pushed then is written: the supplier, which had made the stream, and the writer, whose consumer
// the server no longer knew, both make theirs again.
TEST(ZarnexdataProcess, PushesAreWrittenAgainAfterTheQueueServerLosesItsStore) {
  LoaderBackend backend;
  ASSERT_TRUE(backend.Listening());
  zc::testing::NatsServer nats;
  ASSERT_TRUE(nats.Start());
  const fs::path dir = fs::temp_directory_path() / fmt::format("zd-process-wiped-{}", ::getpid());
  fs::create_directories(dir);
  auto child = StartZarnexdata(dir, 1, backend.URL(), "ZARNEXDATA_JETSTREAM_URLS=" + nats.URL() + "\n");
  ASSERT_NE(child, nullptr);
  httpclient::Client http;
  const std::string tag = fmt::format("wiped-{}-", ::getpid());
  const std::string port = ServicePort(*child, "supplier");
  auto push = [&](const std::string& name) {
    auto answer = http.Do(LoaderPush(port, fmt::format(R"([{{"type":"motion","object_class":"{}{}"}}])", tag, name)));
    return answer ? answer->status_code : 0;
  };
  auto written = [&](const std::string& name) {
    return QueryText("SELECT count(*) FROM events WHERE object_class = '" + tag + name + "'") == "1";
  };
  ASSERT_EQ(push("before"), 200);
  ASSERT_TRUE(WaitFor([&] { return written("before"); })) << child->Stdout();

  nats.Stop();
  nats.WipeStore();
  ASSERT_TRUE(nats.Start());
  // A refused push may take the supplier's own attempts: the wait is bounded by time, not tries.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  bool taken = false;
  while (!taken && std::chrono::steady_clock::now() < until) taken = push("after") == 200;
  EXPECT_TRUE(taken) << child->Stdout();
  EXPECT_TRUE(taken && WaitFor([&] { return written("after"); }, 30000)) << child->Stdout();
  StopZarnexdata(*child);
  backend.Stop();
  std::error_code ec;
  fs::remove_all(dir, ec);
}

// A push that comes while the back end the supplier checks tokens against is not there (not yet
// listening, or failing for one request) is asked to come again (503 with Retry-After) and takes
// no event; the failure is not kept, so the next push once the back end answers is taken.
// Disks that fill up under a running process: the queue's store at its cap (JetStream's file
// store, as on a full disk) and, where a tmpfs may be mounted, the log folder full from the
// start. Every push is answered 200 only when its events are queued, and those are written to
// the events table; the pushes the full store refuses are 5xx; once the store has room again
// (nats-server restarted without the cap) pushes are taken again, without a restart of zarnexdata,
// and a log folder without room never stops the serving.
TEST(ZarnexdataProcess, FullDisksLoseNoAcknowledgedPush) {
  LoaderBackend backend;
  ASSERT_TRUE(backend.Listening());
  zc::testing::NatsServer nats;
  nats.LimitFileStore(256 * 1024);
  ASSERT_TRUE(nats.Start());
  const fs::path dir = fs::temp_directory_path() / fmt::format("zd-process-full-{}", ::getpid());
  const fs::path logs = dir / "logs";
  fs::create_directories(logs);
  const bool log_disk = ::mount("zd-full-logs", logs.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=64k") == 0;
  if (log_disk) {
    std::ofstream filler(logs / "filler");
    const std::string chunk(4096, 'f');
    while (filler.write(chunk.data(), chunk.size())) {
    }
  } else {
    std::cerr << "the log folder stays writable: mounting a tmpfs is not allowed here\n";
  }
  struct Unmount {
    fs::path at;
    bool mounted;
    void Now() {
      if (mounted && ::umount2(at.c_str(), 0) != 0) ::umount2(at.c_str(), MNT_DETACH);
      mounted = false;
    }
    ~Unmount() { Now(); }
  } unmount{logs, log_disk};

  auto child = StartZarnexdata(dir, 1, backend.URL(),
                               "ZARNEXDATA_JETSTREAM_URLS=" + nats.URL() + "\n");
  ASSERT_NE(child, nullptr);
  httpclient::Client http;
  const std::string tag = fmt::format("full-{}-", ::getpid());
  const std::string pad(8 * 1024, 'p');
  const std::string port = ServicePort(*child, "supplier");
  auto push = [&](const std::string& name) {
    auto answer = http.Do(
        LoaderPush(port, fmt::format(R"([{{"type":"motion","object_class":"{}{}","note":"{}"}}])", tag, name, pad)));
    EXPECT_TRUE(answer) << answer.error().Message();
    return answer ? answer->status_code : 0;
  };
  std::set<std::string> acknowledged;
  int refused = 0;
  for (int i = 0; i < 300 && refused < 3; ++i) {
    const int status = push(std::to_string(i));
    if (status == 200) {
      acknowledged.insert(tag + std::to_string(i));
      refused = 0;
      continue;
    }
    EXPECT_GE(status, 500) << i;
    EXPECT_LT(status, 600) << i;
    ++refused;
  }
  ASSERT_EQ(refused, 3) << "the queue's store never filled\n" << child->Stdout();
  ASSERT_FALSE(acknowledged.empty());

  nats.Stop();
  nats.LimitFileStore(0);
  ASSERT_TRUE(nats.Start());
  ASSERT_TRUE(WaitFor([&] { return push("after") == 200; })) << child->Stdout();
  acknowledged.insert(tag + "after");
  auto written = [&] {
    auto text = QueryText("SELECT coalesce(string_agg(DISTINCT object_class, ','), '') FROM events WHERE object_class LIKE '" +
                          tag + "%'");
    std::set<std::string> got;
    std::stringstream names(text);
    for (std::string name; std::getline(names, name, ',');) {
      if (!name.empty()) got.insert(name);
    }
    return got;
  };
  EXPECT_TRUE(WaitFor([&] {
    auto got = written();
    return std::includes(got.begin(), got.end(), acknowledged.begin(), acknowledged.end());
  })) << "acknowledged " << acknowledged.size() << ", written " << written().size() << "\n" << child->Stdout();
  if (log_disk) {
    fs::remove(logs / "filler");
    EXPECT_EQ(push("logged"), 200);
  }
  StopZarnexdata(*child);
  backend.Stop();
  unmount.Now();
  std::error_code ec;
  fs::remove_all(dir, ec);
}

TEST(ZarnexdataProcess, APushWhileTheBackEndIsAwayIsAskedToComeAgainAndTakesNothing) {
  const int port = zc::testing::FreeLoopbackPort();
  const fs::path dir = fs::temp_directory_path() / fmt::format("zd-process-away-{}", ::getpid());
  fs::create_directories(dir);
  auto child = StartZarnexdata(dir, 1, fmt::format("http://127.0.0.1:{}/api/v1/zd-backend", port));
  ASSERT_NE(child, nullptr);
  httpclient::Client http;
  const std::string supplier = ServicePort(*child, "supplier");
  auto push = [&](std::string_view token, std::string_view object_class) {
    httpclient::Request req = LoaderPush(supplier, fmt::format(R"([{{"type":"motion","object_class":"{}"}}])", object_class));
    req.header.Set("Authorization", std::string(token));
    auto answer = http.Do(req);
    EXPECT_TRUE(answer) << answer.error().Message();
    return answer ? *answer : httpclient::Response{};
  };
  auto asked_again = [&](const httpclient::Response& r, const char* what) {
    EXPECT_EQ(r.status_code, 503) << what << ": " << r.body;
    EXPECT_EQ(r.header.Get("Retry-After"), "1") << what;
    EXPECT_NE(r.body.find(R"({"code":503,"message":"token check failed"})"), std::string::npos) << what << ": " << r.body;
  };

  // Nothing listens where the back end will be.
  asked_again(push("Bearer loader", "seq-early"), "before the back end listens");

  std::atomic<bool> fail_next{false};
  http::Server backend(
      [&](http::ResponseWriter& w, http::Request& r) {
        if (fail_next.exchange(false)) {
          w.WriteHeader(500);
          (void)w.Write(R"({"message":"database restarting"})");
          return;
        }
        const std::string token(r.Query().Get("token"));
        if (r.path != "/api/v1/zd-backend/secured/auth/zarnexnet" || (token != "Bearer loader" && token != "Bearer second")) {
          w.WriteHeader(401);
          return;
        }
        w.Header().Set("Content-Type", "application/json");
        (void)w.Write(R"({"userId":"u1","teamId":"3f0c7a52-1111-4222-8333-944445555666","teamRerozId":5,)"
                      R"("domainId":4,"domains":[4],"tokenType":"accessToken"})");
      },
      http::ServerOptions{.addr = fmt::format("127.0.0.1:{}", port), .event_loops = 1});
  ASSERT_FALSE(backend.Listen());
  std::thread serving([&] { (void)backend.Serve(); });

  // The very next push is checked anew and taken.
  auto taken = push("Bearer loader", "seq-1");
  EXPECT_EQ(taken.status_code, 200) << taken.body;
  // The back end fails one check: that push is asked to come again, the next one is taken.
  fail_next = true;
  asked_again(push("Bearer second", "seq-failed"), "a back end that failed");
  auto again = push("Bearer second", "seq-2");
  EXPECT_EQ(again.status_code, 200) << again.body;

  EXPECT_TRUE(WaitFor([&] { return Count() == 2; })) << child->Stdout();
  StopZarnexdata(*child);
  EXPECT_EQ(QueryText("SELECT string_agg(object_class, ',' ORDER BY object_class) FROM events"), "seq-1,seq-2");
  const std::string out = child->Stdout();
  EXPECT_NE(out.find("token check failed"), std::string::npos) << "the failed checks are logged";
  backend.Close();
  serving.join();
  fs::remove_all(dir);
}

// The road of a client of the query service: events pushed through the supplier and written by
// the writer are found by the caller's queries (rows, a batch, CSV, a preview, field values, the
// latest event times), compared with the rows the same question gives in SQL; a caller of another
// tenant finds none of them; parking stays and a report preset answer; a request without a token,
// a body the document refuses, a query beyond the bounds, an unknown preset and another tenant's
// heat map are refused; the system's own services list the teams that have events.
TEST(ZarnexdataProcess, QueriesFindPushedEventsForTheirCallerOnly) {
  const std::string team = "3f0c7a52-1111-4222-8333-944445555666";
  std::mutex manager_mu;
  std::vector<std::string> manager_seen;  // the targets the VMS hosting manager was asked
  http::Server backend(
      [&](http::ResponseWriter& w, http::Request& r) {
        if (r.path.starts_with("/manager/")) {
          std::lock_guard lock(manager_mu);
          manager_seen.push_back(r.target);
        }
        const std::string token(r.Query().Get("token"));
        std::string claims;
        if (token == "Bearer loader" || token == "Bearer alice") {
          claims = R"({"userId":"u1","teamId":")" + team + R"(","teamName":"road-customer","teamRerozId":5,)"
                   R"("domainId":4,"domains":[4],"tokenType":"accessToken"})";
        } else if (token == "Bearer mallory") {
          claims = R"({"userId":"u9","teamId":"99999999-1111-4222-8333-944445555666","teamRerozId":6,)"
                   R"("domainId":9,"domains":[9],"tokenType":"accessToken"})";
        } else if (token == "Bearer auditor") {
          // A user of alice's team without the full-audit right.
          claims = R"({"userId":"0a0d1700-0000-4000-8000-00000000a0d1","teamId":")" + team +
                   R"(","teamRerozId":5,"domainId":4,"domains":[4],"tokenType":"accessToken"})";
        }
        // The same loopback server plays the VMS hosting manager, outside the system.
        if (r.path == "/manager/s2s/api/v1/site/s1/camerauids") {
          (void)w.Write(R"(["road-cam"])");
          return;
        }
        if (r.path.starts_with("/manager/s2s/api/v1/site/empty-")) {  // sites without cameras
          (void)w.Write("[]");
          return;
        }
        if (r.path == "/manager/s2s/api/v1/customer/road-customer/sites") {
          (void)w.Write(R"([{"id":"s1","name":"Yard"}])");
          return;
        }
        if (r.path != "/api/v1/zd-backend/secured/auth/zarnexnet" || claims.empty()) {
          w.WriteHeader(r.path.starts_with("/manager/") ? 404 : 401);
          return;
        }
        w.Header().Set("Content-Type", "application/json");
        (void)w.Write(claims);
      },
      http::ServerOptions{.addr = "127.0.0.1:0", .event_loops = 1});
  ASSERT_FALSE(backend.Listen());
  std::thread serving([&] { (void)backend.Serve(); });
  const fs::path dir = fs::temp_directory_path() / fmt::format("zd-process-query-{}", ::getpid());
  fs::create_directories(dir);
  auto child = StartZarnexdata(dir, 1, "http://" + backend.Addr() + "/api/v1/zd-backend",
                               "ZARNEXDATA_VMSMANAGER_URL=http://" + backend.Addr() + "/manager\n");
  ASSERT_NE(child, nullptr);
  httpclient::Client http;
  auto call = [&](const std::string& method, const std::string& path, const std::string& token,
                  const std::string& body) {
    httpclient::Request req;
    req.method = method;
    req.url = "http://127.0.0.1:" + ServicePort(*child, "query") + "/api/v2/zd-query" + path;
    if (!token.empty()) req.header.Set("Authorization", token);
    if (!body.empty()) req.header.Set("Content-Type", "application/json");
    req.body = body;
    auto answer = http.Do(req);
    EXPECT_TRUE(answer) << answer.error().Message();
    return answer ? *answer : httpclient::Response{};
  };
  // Three events pushed as the data loader of domain 4.
  auto pushed = http.Do(LoaderPush(ServicePort(*child, "supplier"),
                                   R"([{"type":"motion","object_class":"road-1","time_utc":"2024-05-10T12:00:00"},)"
                                   R"({"type":"motion","object_class":"road-2","time_utc":"2024-05-10T12:00:01"},)"
                                   R"({"type":"alarm","object_class":"road-3","time_utc":"2024-05-10T12:00:02"}])"));
  ASSERT_TRUE(pushed);
  ASSERT_EQ(pushed->status_code, 200) << pushed->body;
  ASSERT_TRUE(WaitFor([&] { return Count() == 3; })) << child->Stdout();

  const std::string query =
      R"({"table":"events","fields":[{"field":"event.object.class","alias":"@cls"}],)"
      R"("filter":{"period":{"type":"forever"},"clauses":[{"field":"event.type","op":"eq","value":"motion"}]},)"
      R"("orderBy":[{"field":"@cls"}],"countRows":true})";
  auto rows = call("POST", "/query", "Bearer alice", query);
  EXPECT_EQ(rows.status_code, 200) << rows.body << child->Stdout();
  EXPECT_EQ(QueryText("SELECT string_agg(object_class, ',' ORDER BY object_class) FROM events "
                      "WHERE domain__id = 4 AND type = 'motion'"),
            "road-1,road-2");
  EXPECT_EQ(rows.body, R"({"compare":null,"delta":0,"result":[{"cls":"road-1"},{"cls":"road-2"}],"total":2})" "\n");
  // Another tenant's caller: none of them.
  auto other = call("POST", "/query", "Bearer mallory", query);
  EXPECT_EQ(other.status_code, 200);
  EXPECT_EQ(other.body, R"({"compare":null,"delta":0,"result":[]})" "\n");
  // A batch, the CSV text and the statement itself.
  auto batch = call("POST", "/query/batch", "Bearer alice", "[" + query + "," + query + "]");
  EXPECT_EQ(batch.status_code, 200) << batch.body;
  EXPECT_EQ(batch.body, R"({"compare":null,"delta":0,"result":[[{"cls":"road-1"},{"cls":"road-2"}],)"
                        R"([{"cls":"road-1"},{"cls":"road-2"}]]})" "\n");
  // A batch of more queries than one request runs is refused before any runs.
  auto batch_of = [&](int n) {
    std::string body = "[";
    for (int i = 0; i < n; ++i) body += (i ? "," : "") + query;
    return call("POST", "/query/batch", "Bearer alice", body + "]");
  };
  auto cut = [](const std::string& s) { return s.size() > 300 ? s.substr(0, 300) + "..." : s; };
  auto too_many = batch_of(1001);
  EXPECT_EQ(too_many.status_code, 400);
  EXPECT_EQ(cut(too_many.body), R"({"errorMessage":"too many queries in a batch: at most 1000"})" "\n");
  auto csv = call("POST", "/query/csv", "Bearer alice", R"({"displayHeader":true,"query":)" + query + "}");
  EXPECT_EQ(csv.status_code, 200) << csv.body;
  EXPECT_EQ(csv.body, "cls\nroad-1\nroad-2\n");
  auto preview = call("POST", "/query/preview", "Bearer alice", query);
  EXPECT_EQ(preview.status_code, 200) << preview.body;
  EXPECT_EQ(preview.body.rfind(R"({"args":[)", 0), 0u) << preview.body;
  EXPECT_NE(preview.body.find(R"("motion")"), std::string::npos) << preview.body;
  // A query whose session the database ends under it (a restart of the database ends every
  // session so) is asked to come again, as one while the database is away: the query was not
  // refused. It waits on a lock while its session is ended.
  {
    auto holder = testing::Admin()->Acquire(Context());
    ASSERT_TRUE(holder) << holder.error().Message();
    Error locked = (*holder)->RunScript(Context(), "BEGIN; LOCK TABLE events IN ACCESS EXCLUSIVE MODE");
    ASSERT_FALSE(locked) << locked.Message();
    auto answered = std::async(std::launch::async, [&] { return call("POST", "/query", "Bearer alice", query); });
    bool ended = false;
    for (int look = 0; !ended && look < 3000; ++look) {
      ended = QueryText("SELECT count(pg_terminate_backend(pid)) FROM pg_stat_activity WHERE datname = current_database() "
                        "AND pid <> pg_backend_pid() AND wait_event_type = 'Lock' AND query LIKE 'SELECT%FROM events%'") != "0";
      if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_FALSE((*holder)->RunScript(Context(), "ROLLBACK"));
    holder->Reset();
    auto cut = answered.get();
    ASSERT_TRUE(ended) << "the query never waited for the lock";
    EXPECT_EQ(cut.status_code, 503) << cut.body;
    EXPECT_EQ(cut.header.Get("Retry-After"), "1");
    EXPECT_EQ(cut.body, R"({"message":"events store unavailable, try again later"})" "\n");
  }
  // Refusals: no token, a body the document refuses, a query beyond the bounds, one the engine
  // cannot run.
  auto anonymous = call("POST", "/query", "", query);
  EXPECT_EQ(anonymous.status_code, 401);
  EXPECT_EQ(anonymous.body, R"({"code":401,"message":"unauthenticated for invalid credentials"})");
  auto empty = call("POST", "/query", "Bearer alice", "{}");
  EXPECT_EQ(empty.status_code, 422);
  EXPECT_EQ(empty.body, R"({"code":602,"message":"fields in body is required"})");
  auto enum_fail = call("POST", "/query", "Bearer alice",
                        R"({"table":"events","fields":[{"field":"a","aggregationFunc":"SUM"}]})");
  EXPECT_EQ(enum_fail.status_code, 422);
  EXPECT_EQ(enum_fail.body, R"({"code":606,"message":"fields.0.aggregationFunc in body should be one of )"
                            R"([sum avg max min count last_value]"})");
  auto huge = call("POST", "/query", "Bearer alice",
                   R"({"table":"events","fields":[{"field":"event.object.class"}],"filter":{"period":{"type":"forever"}},)"
                   R"("limit":100000000000})");
  EXPECT_EQ(huge.status_code, 400);
  EXPECT_EQ(huge.body, R"({"errorMessage":"limit out of range: 0 to 1000000"})" "\n");
  auto wrong_type = call("POST", "/query", "Bearer alice", R"({"table":"events","fields":"object.class"})");
  EXPECT_EQ(wrong_type.status_code, 400) << wrong_type.body;
  // 80,000 clauses (3.7 MB, within the route's 4 MiB) and a field no event has are refused as
  // quickly as any other query:
  // the body is read, checked against the document and decoded, and nothing more is done with it.
  // The work is measured in CPU time, against this thread's own reading of the same text as JSON,
  // so that a loaded machine stretches both alike. In the checking build (2026-12-20, load 20 to
  // 200) the process spent 27 s of CPU on it (23 to 44 s of waiting) while this thread read the
  // body in 2.1 to 2.5 s, some 11 readings; with the document's checks read once and a bounded
  // log line it spends 7.9 to 9.3 s (3.7 readings, 11 to 14 s of waiting). Its two readings of the
  // text (one to check it, one to decode it) are most of what is left.
  std::string many = R"({"table":"events","fields":[{"field":"event.object.class"}],"filter":{"period":{"type":"forever"},"clauses":[)";
  for (int i = 0; i < 80'000; ++i) many += std::string(i ? "," : "") + R"({"field":"event.type","op":"eq","value":"x"})";
  many += "]}}";
  const double reading = ThreadCPUSeconds([&] { (void)boost::json::parse(many); });
  const size_t logged = child->Stdout().size();
  const double cpu_before = ProcessCPUSeconds(child->Pid());
  auto crowded = call("POST", "/query", "Bearer alice", many);
  const double spent = ProcessCPUSeconds(child->Pid()) - cpu_before;
  EXPECT_EQ(crowded.status_code, 400) << crowded.body.substr(0, 300);
  EXPECT_EQ(crowded.body, R"({"errorMessage":"too many clauses: at most 1000"})" "\n");
  EXPECT_LT(spent, 10 * reading) << "CPU seconds: " << spent << " refusing the body, " << reading << " reading it here";
  // The refusal's log line holds the start of such a body, not all of it.
  EXPECT_LT(child->Stdout().size() - logged, 64u << 10);
  auto unknown_field = call("POST", "/query", "Bearer alice",
                            R"({"table":"events","fields":[{"field":"no.such.field"}],"filter":{"period":{"type":"forever"}}})");
  EXPECT_EQ(unknown_field.status_code, 400) << unknown_field.body;
  EXPECT_NE(unknown_field.body.find("no.such.field"), std::string::npos) << unknown_field.body;
  std::string deep = R"({"fields":[{"field":"a"}],"table":"events","filter":{"period":{"type":"forever"}}})";
  for (int i = 0; i < 40; ++i) deep = R"({"fields":[{"field":"a"}],"subquery":)" + deep + "}";
  auto nested = call("POST", "/query", "Bearer alice", deep);
  EXPECT_EQ(nested.status_code, 400) << nested.body;
  EXPECT_EQ(nested.body, R"({"errorMessage":"queries nested too deep: at most 8 levels"})" "\n");
  // Parking stays, a report preset, an unknown preset and an identifier that is no UUID.
  auto parking = call("POST", "/query/parking", "Bearer alice", R"({"period":{"type":"forever"}})");
  EXPECT_EQ(parking.status_code, 200) << parking.body;
  EXPECT_EQ(parking.body, R"({"compare":null,"delta":0,"result":[]})" "\n");
  auto cars = call("POST", "/reports/285e2164-e305-4dea-8217-7174729e46ba", "Bearer alice",
                   R"({"period":{"type":"forever"},"clauses":{"cameraIn":{"field":"camera","op":"in","value":["c"]}}})");
  EXPECT_EQ(cars.status_code, 200) << cars.body;
  EXPECT_EQ(cars.body, R"({"compare":null,"delta":0,"result":[[]]})" "\n");
  // A report of sites: their cameras come from the VMS hosting manager; a site it does not know
  // fails the report.
  auto of_sites = call("POST", "/reports/285e2164-e305-4dea-8217-7174729e46ba", "Bearer alice",
                       R"({"period":{"type":"forever"},"sites":["s1"],)"
                       R"("clauses":{"cameraIn":{"field":"camera","op":"in","value":["c"]}}})");
  EXPECT_EQ(of_sites.status_code, 200) << of_sites.body << child->Stdout();
  // The manager is asked once for each distinct site of a report, up to a bound: beyond it the
  // report is refused before it is asked anything.
  auto sites_body = [](int distinct) {
    std::string body = R"({"period":{"type":"forever"},"sites":["s1","s1")";
    for (int i = 0; i < distinct - 1; ++i) body += fmt::format(R"(,"empty-{}","s1")", i);
    return body + "]}";
  };
  auto manager_calls = [&] {
    std::lock_guard lock(manager_mu);
    return manager_seen.size();
  };
  const size_t calls_before = manager_calls();
  auto many_sites = call("POST", "/reports/285e2164-e305-4dea-8217-7174729e46ba", "Bearer alice", sites_body(1001));
  EXPECT_EQ(many_sites.status_code, 400) << many_sites.body;
  EXPECT_EQ(many_sites.body, R"({"message":"too many sites: at most 1000"})" "\n");
  EXPECT_EQ(manager_calls(), calls_before);
  auto at_bound = call("POST", "/reports/285e2164-e305-4dea-8217-7174729e46ba", "Bearer alice", sites_body(1000));
  EXPECT_EQ(at_bound.status_code, 200) << at_bound.body;
  // Each distinct site asked at most once (s1's cameras may be remembered from before).
  EXPECT_GE(manager_calls(), calls_before + 999);
  EXPECT_LE(manager_calls(), calls_before + 1000);
  auto unknown_site = call("POST", "/reports/285e2164-e305-4dea-8217-7174729e46ba", "Bearer alice",
                           R"({"period":{"type":"forever"},"sites":["s9"]})");
  EXPECT_EQ(unknown_site.status_code, 500) << unknown_site.body;
  EXPECT_EQ(unknown_site.body, R"({"message":"internal server error"})" "\n");
  // A site id "." or ".." is the caller's mistake: the manager is not asked a route of its
  // parent path in its place ("site/../camerauids" is /s2s/api/v1/camerauids). As the parent of
  // a field's values it is none of the team's sites, which have no cameras for it.
  auto asked_of_manager = [&] {
    std::lock_guard lock(manager_mu);
    return manager_seen;
  };
  const auto manager_before = asked_of_manager();
  for (const char* site : {"..", "."}) {
    auto dotted = call("POST", "/reports/285e2164-e305-4dea-8217-7174729e46ba", "Bearer alice",
                       std::string(R"({"period":{"type":"forever"},"sites":[")") + site + R"("]})");
    EXPECT_EQ(dotted.status_code, 400) << site << ": " << dotted.body;
    EXPECT_EQ(dotted.body, R"({"message":"site id holds a \".\" or \"..\" segment"})" "\n") << site;
    auto parent = call("POST", std::string("/field/set/roder.site.cameras?parentValue=") + site, "Bearer alice", "");
    EXPECT_EQ(parent.status_code, 200) << site << ": " << parent.body;
    EXPECT_EQ(parent.body, R"({"result":[],"status":200,"total":0})" "\n") << site;
  }
  auto manager_after = manager_before;
  manager_after.push_back("/manager/s2s/api/v1/customer/road-customer/sites");
  EXPECT_EQ(asked_of_manager(), manager_after);
  auto site_cameras = call("POST", "/field/set/roder.site.cameras?parentValue=s1", "Bearer alice", "");
  EXPECT_EQ(site_cameras.status_code, 200) << site_cameras.body;
  EXPECT_NE(site_cameras.body.find(R"({"key":"road-cam"})"), std::string::npos) << site_cameras.body;
  // Another tenant naming alice's site gets none of its cameras.
  auto others_site = call("POST", "/field/set/roder.site.cameras?parentValue=s1", "Bearer mallory", "");
  EXPECT_EQ(others_site.status_code, 200) << others_site.body;
  EXPECT_EQ(others_site.body.find("road-cam"), std::string::npos) << others_site.body;
  auto unknown = call("POST", "/reports/00000000-0000-4000-8000-000000000000", "Bearer alice",
                      R"({"period":{"type":"forever"}})");
  EXPECT_EQ(unknown.status_code, 404);
  EXPECT_EQ(unknown.body, R"({"message":"preset not found"})" "\n");
  auto not_uuid = call("POST", "/reports/abc", "Bearer alice", R"({"period":{"type":"forever"}})");
  EXPECT_EQ(not_uuid.status_code, 422);
  EXPECT_EQ(not_uuid.body, R"({"code":601,"message":"presetId in path must be of type uuid: \"abc\""})");
  // The values of an event field in the caller's events, and the latest event time of its domain.
  auto values = call("POST", "/field/string/event.object.class", "Bearer alice", "");
  EXPECT_EQ(values.status_code, 200) << values.body;
  EXPECT_NE(values.body.find(R"({"key":"road-3"})"), std::string::npos) << values.body;
  EXPECT_NE(values.body.find(R"("total":3)"), std::string::npos) << values.body;
  auto none = call("POST", "/field/string/event.object.class", "Bearer mallory", "");
  EXPECT_EQ(none.body.find("road-"), std::string::npos) << none.body;
  // A type the values are not served for, or one in capitals, is the caller's mistake; so is a
  // field the dictionary lacks and a team the system's own route does not know.
  for (const char* type : {"date", "Dictionary", "json", "datetimeperiod"}) {
    auto refused = call("POST", std::string("/field/") + type + "/event.object.class", "Bearer alice", "");
    EXPECT_EQ(refused.status_code, 400) << type << ": " << refused.body;
    EXPECT_EQ(refused.body, R"({"message":"unknown field type"})" "\n") << type;
  }
  // A page of negative size or before the first, of any type's values.
  for (const char* q : {"/field/string/event.object.class?limit=-1", "/field/dictionary/reroz.domain?limit=-1",
                        "/field/dictionary/reroz.domain?offset=-3"}) {
    auto refused = call("POST", q, "Bearer alice", "");
    EXPECT_EQ(refused.status_code, 400) << q << ": " << refused.body;
    EXPECT_NE(refused.body.find("should be greater than or equal to 0"), std::string::npos) << q << ": " << refused.body;
  }
  auto missing = call("POST", "/field/dictionary/no.such.field", "Bearer alice", "");
  EXPECT_EQ(missing.status_code, 404) << missing.body;
  EXPECT_EQ(missing.body, R"({"message":"field not found"})" "\n");
  auto no_team = call("POST", "/secured/teams/00000000-0000-4000-8000-00000000dead/field/string/event.object.class", "", "");
  EXPECT_EQ(no_team.status_code, 400) << no_team.body;
  EXPECT_EQ(no_team.body, R"({"message":"failed to get cloud id by team id"})" "\n");
  auto latest = call("GET", "/events/latestTime", "Bearer alice", "");
  EXPECT_EQ(latest.status_code, 200) << latest.body;
  EXPECT_NE(latest.body.find(R"("eventType":"alarm","latestEventTime":"20240510T120002")"), std::string::npos)
      << latest.body;
  // A heat map of another tenant's domain is refused.
  auto foreign = call("POST", "/heatmap/new", "Bearer alice",
                      R"({"camera":"c","detector":"d","domainId":9,"nodeName":"n","videoSource":"v",)"
                      R"("period":{"type":"today"}})");
  EXPECT_EQ(foreign.status_code, 403);
  EXPECT_EQ(foreign.body, R"({"message":"forbidden"})" "\n");
  // A watch-list search finds no match of a list that has none; the cloud's user list needs the
  // full-audit right.
  auto watch = call("POST", "/query/searchByWatchlist", "Bearer alice",
                    R"({"listId":"11111111-aaaa-4aaa-8aaa-000000000001","beginTime":"20240501T000000.000",)"
                    R"("endTime":"20240601T000000.000","cameras":[{"domainId":4,"cameraIds":[]}]})");
  EXPECT_EQ(watch.status_code, 200) << watch.body;
  EXPECT_EQ(watch.body, R"({"dateGroups":[]})" "\n");
  EXPECT_EQ(call("POST", "/query/searchByWatchlist", "", "{}").status_code, 401);
  auto users = call("GET", "/users/info", "Bearer alice", "");
  EXPECT_EQ(users.status_code, 403);
  EXPECT_EQ(users.body, R"({"message":"user does not have permissions to view users info"})" "\n");
  // A user without the full-audit right reads its own audit entries and their values only, also
  // through the audit table's status view and a joined audit table.
  Exec("INSERT INTO users (id, name) VALUES ('0a0d1700-0000-4000-8000-00000000a0d1', 'auditor')");
  Exec(fmt::format("INSERT INTO audit_events (team__id, domain__id, type, time_utc, id, event_type, user_name, ip) VALUES "
                   "('{0}', 4, 'audit', '2024-05-10 12:00:00', md5('audit-own')::uuid, 'audit.user.create.success', "
                   "'auditor', '10.1.1.1'), "
                   "('{0}', 4, 'audit', '2024-05-10 12:00:01', md5('audit-other')::uuid, 'audit.user.create.success', "
                   "'alice', '10.2.2.2')",
                   team));
  const std::string own = R"({"compare":null,"delta":0,"result":[{"who":"auditor"}]})" "\n";
  for (const std::string& table : {"audit_events", "audit_events_status", "AUDIT_EVENTS_status"}) {
    auto audit = call("POST", "/query", "Bearer auditor",
                      R"({"table":")" + table + R"(","fields":[{"field":"audit.user.name","alias":"@who"}],)"
                      R"("filter":{"period":{"type":"forever"}}})");
    EXPECT_EQ(audit.status_code, 200) << table << ": " << audit.body;
    EXPECT_EQ(audit.body, own) << table;
  }
  auto joined = call("POST", "/query", "Bearer auditor",
                     R"({"table":"audit_events","fields":[{"field":"audit.user.name","alias":"@who","prefix":"other"}],)"
                     R"("filter":{"period":{"type":"forever"}},"joins":[{"type":"INNER","table":"audit_events",)"
                     R"("alias":"@other","conditions":[{"left":"audit.event.type","right":"audit.event.type",)"
                     R"("condition":"eq"}]}]})");
  EXPECT_EQ(joined.status_code, 200) << joined.body;
  EXPECT_EQ(joined.body, own);
  for (const char* field : {"audit.user.name", "audit.event.ip"}) {
    auto picked = call("POST", std::string("/field/string/") + field, "Bearer auditor", "");
    EXPECT_EQ(picked.status_code, 200) << field << ": " << picked.body;
    EXPECT_NE(picked.body.find(R"("total":1)"), std::string::npos) << field << ": " << picked.body;
    EXPECT_EQ(picked.body.find("alice"), std::string::npos) << field << ": " << picked.body;
    EXPECT_EQ(picked.body.find("10.2.2.2"), std::string::npos) << field << ": " << picked.body;
  }
  // The teams that have events, for the system's own services (from loopback here).
  auto teams = call("GET", "/secured/teams", "", "");
  EXPECT_EQ(teams.status_code, 200) << teams.body;
  EXPECT_NE(teams.body.find(team), std::string::npos) << teams.body;
  StopZarnexdata(*child);
  backend.Close();
  serving.join();
  fs::remove_all(dir);
}

// Hostile and costly queries of the query service: a join of every event with every other is
// ended by the store at the service's statement bound and answered 400 in the store's words, as
// rows or as CSV, while another tenant's caller is answered its own rows although the costly
// queries took every connection of the pool first; a clause of more values than the store takes
// in one statement is refused in words. The CSV export refuses a separator it cannot
// write before anything runs, and pivot keys the rows lack as the caller's mistake (400, no body);
// a pivot whose groups differ in their columns writes every column of every group, and the rows
// whose row key is NULL are a group of their own; a pivot of mostly empty cells beyond its bound,
// and one whose column would nest deeper than a document, are refused (400, no body).
TEST(ZarnexdataProcess, CostlyQueriesAreEndedAndTheServiceServesOthers) {
  const std::string team = "3f0c7a52-1111-4222-8333-944445555999";
  const std::string other_team = "3f0c7a52-1111-4222-8333-944445555aaa";
  http::Server backend(
      [&](http::ResponseWriter& w, http::Request& r) {
        const std::string token(r.Query().Get("token"));
        std::string claims;
        if (token == "Bearer heavy") {
          claims = R"({"userId":"u1","teamId":")" + team + R"(","teamRerozId":5,"domainId":4,"domains":[4],)"
                   R"("tokenType":"accessToken"})";
        } else if (token == "Bearer light") {
          claims = R"({"userId":"u2","teamId":")" + other_team + R"(","teamRerozId":6,"domainId":7,"domains":[7],)"
                   R"("tokenType":"accessToken"})";
        }
        if (r.path != "/api/v1/zd-backend/secured/auth/zarnexnet" || claims.empty()) {
          w.WriteHeader(401);
          return;
        }
        w.Header().Set("Content-Type", "application/json");
        (void)w.Write(claims);
      },
      http::ServerOptions{.addr = "127.0.0.1:0", .event_loops = 1});
  ASSERT_FALSE(backend.Listen());
  std::thread serving([&] { (void)backend.Serve(); });
  const fs::path dir = fs::temp_directory_path() / fmt::format("zd-process-costly-{}", ::getpid());
  fs::create_directories(dir);
  // Two connections for the query service's statements, each bounded to a second.
  auto child = StartZarnexdata(dir, 1, "http://" + backend.Addr() + "/api/v1/zd-backend",
                               "ZARNEXDATA_QUERY_STATEMENT_TIMEOUT=1s\nZARNEXDATA_EVENTS_STORAGE_MAX_OPEN_CONNS=2\n");
  ASSERT_NE(child, nullptr);
  // 20,000 events of the costly caller's domain (a join of each with each is 400 million rows, some
  // seconds of the store's work), and four of the other caller's, one of no camera.
  Exec(fmt::format("INSERT INTO events (team__id, domain__id, type, time_utc, id, camera_id, object_class) "
                   "SELECT '{}', 4, 'motion', timestamp '2024-05-01' + make_interval(secs => g), "
                   "md5('costly-' || g)::uuid, 'cam' || (g % 3), 'class' || (g % 2) FROM generate_series(1, 20000) g",
                   team));
  Exec(fmt::format("INSERT INTO events (team__id, domain__id, type, time_utc, id, camera_id, object_class) VALUES "
                   "('{0}', 7, 'alarm', '2024-05-02 10:00:00', md5('light-1')::uuid, 'door', 'a'), "
                   "('{0}', 7, 'alarm', '2024-05-02 11:00:00', md5('light-2')::uuid, 'door', 'b'), "
                   "('{0}', 7, 'motion', '2024-05-02 12:00:00', md5('light-3')::uuid, 'gate', 'c'), "
                   "('{0}', 7, 'motion', '2024-05-02 13:00:00', md5('light-4')::uuid, NULL, 'c')",
                   other_team));
  const std::string base = "http://127.0.0.1:" + ServicePort(*child, "query") + "/api/v2/zd-query";
  auto call = [&](const std::string& path, const std::string& token, const std::string& body) {
    httpclient::Client http;
    httpclient::Request req;
    req.method = "POST";
    req.url = base + path;
    req.header.Set("Authorization", token);
    req.header.Set("Content-Type", "application/json");
    req.body = body;
    auto answer = http.Do(req);
    EXPECT_TRUE(answer) << answer.error().Message();
    return answer ? *answer : httpclient::Response{};
  };
  const std::string costly =
      R"({"table":"events","fields":[{"field":"event.object.class","aggregationFunc":"count","alias":"@n"}],)"
      R"("filter":{"period":{"type":"forever"}},"joins":[{"type":"INNER","table":"events","alias":"@b",)"
      R"("conditions":[{"left":"domain.id","right":"domain.id","condition":"eq"}]}]})";
  // Four costly queries at once, twice as many as the pool has connections.
  std::vector<httpclient::Response> ended(4);
  std::vector<std::thread> callers;
  for (size_t i = 0; i < ended.size(); ++i) {
    callers.emplace_back([&, i] { ended[i] = call("/query", "Bearer heavy", costly); });
  }
  auto light = call("/query", "Bearer light",
                    R"({"table":"events","fields":[{"field":"event.object.class","alias":"@c"}],)"
                    R"("filter":{"period":{"type":"forever"},"clauses":[{"field":"event.type","op":"eq","value":"alarm"}]},)"
                    R"("orderBy":[{"field":"@c"}]})");
  for (auto& t : callers) t.join();
  for (const auto& answer : ended) {
    EXPECT_EQ(answer.status_code, 400) << answer.body.substr(0, 300);
    EXPECT_EQ(answer.body.rfind(R"({"errorMessage":"canceling statement due to statement timeout","queryPreview":"SELECT count()", 0), 0u)
        << answer.body.substr(0, 300);
  }
  EXPECT_EQ(QueryText("SELECT string_agg(object_class, ',' ORDER BY object_class) FROM events "
                      "WHERE domain__id = 7 AND type = 'alarm'"),
            "a,b");
  EXPECT_EQ(light.status_code, 200) << light.body;
  EXPECT_EQ(light.body, R"({"compare":null,"delta":0,"result":[{"c":"a"},{"c":"b"}]})" "\n");
  // A clause of 70,000 values: more than PostgreSQL takes in one statement, refused in words.
  std::string many = R"({"table":"events","fields":[{"field":"camera"}],"filter":{"period":{"type":"forever"},)"
                     R"("clauses":[{"field":"camera","op":"in","value":[)";
  for (int i = 0; i < 70'000; ++i) many += fmt::format("{}\"c{}\"", i ? "," : "", i);
  many += "]}]}}";
  size_t logged = child->Stdout().size();
  auto crowded = call("/query", "Bearer light", many);
  EXPECT_EQ(crowded.status_code, 400) << crowded.body.substr(0, 300);
  EXPECT_EQ(crowded.body, R"({"errorMessage":"too many values in one query: at most 65535"})" "\n");
  // Its log line holds the start of the query, not the 0.8 MB of all of it; so does an item of a
  // batch that fails so.
  EXPECT_LT(child->Stdout().size() - logged, 64u << 10);
  logged = child->Stdout().size();
  auto crowded_batch = call("/query/batch", "Bearer light", "[" + many + "]");
  EXPECT_EQ(crowded_batch.status_code, 400) << crowded_batch.body.substr(0, 300);
  EXPECT_LT(child->Stdout().size() - logged, 64u << 10);
  // The same join as CSV: refused, not a failure of the server.
  auto costly_csv = call("/query/csv", "Bearer heavy", R"({"displayHeader":true,"query":)" + costly + "}");
  EXPECT_EQ(costly_csv.status_code, 400) << costly_csv.body.substr(0, 300);
  EXPECT_EQ(costly_csv.body, "");
  // Separators no CSV text can be written with; pivot keys the rows lack.
  const std::string grouped =
      R"({"table":"events","fields":[{"field":"camera","alias":"@cam"},{"field":"event.object.class","alias":"@c"},)"
      R"({"field":"event.object.class","aggregationFunc":"count","alias":"@n"}],"filter":{"period":{"type":"forever"}},)"
      R"("groupBy":["@cam","@c"]})";
  for (const char* separator : {R"(\")", R"(\n)", R"(\r;)"}) {
    auto refused = call("/query/csv", "Bearer light",
                        std::string(R"({"displayHeader":true,"separator":")") + separator + R"(","query":)" + grouped + "}");
    EXPECT_EQ(refused.status_code, 400) << separator << ": " << refused.body;
    EXPECT_EQ(refused.body, "") << separator;
  }
  for (const char* pivot : {R"({"row":["cam"],"column":"nothing","value":"n"})", R"({"row":["nothing"],"column":"c","value":"n"})",
                            R"({"row":[],"column":"c","value":"n"})"}) {
    auto refused = call("/query/csv", "Bearer light",
                        std::string(R"({"displayHeader":true,"pivot":)") + pivot + R"(,"query":)" + grouped + "}");
    EXPECT_EQ(refused.status_code, 400) << pivot << ": " << refused.body;
    EXPECT_EQ(refused.body, "") << pivot;
  }
  // The door saw the classes a and b, the gate and the event of no camera only c: each row has
  // every column, the gate's count under c; the rows of no camera are a group of their own.
  auto pivoted = call("/query/csv", "Bearer light",
                      R"({"displayHeader":true,"pivot":{"row":["cam"],"column":"c","value":"n"},"query":)" + grouped + "}");
  EXPECT_EQ(pivoted.status_code, 200) << pivoted.body;
  EXPECT_EQ(pivoted.body, "a,b,c,cam\n,,1,\n1,1,,door\n,,1,gate\n");
  // A pivot of 1,100 events, each a group of its own and a column of its own, would be a table of
  // 1.2 million cells nearly all empty (a few thousand such events held gigabytes); an event whose
  // class is a long run of dots would nest its column 100,000 levels deep. Both are refused, and
  // the service still serves.
  Exec(fmt::format("INSERT INTO events (team__id, domain__id, type, time_utc, id, camera_id, object_class) "
                   "VALUES ('{}', 4, 'motion', '2024-06-01 10:00:00', md5('deep')::uuid, 'deep', repeat('a.', 100000) || 'z')",
                   team));
  const std::string sparse =
      R"({"table":"events","fields":[{"field":"event.id","alias":"@id"},{"field":"time.utc","alias":"@t"},)"
      R"({"field":"camera","alias":"@cam"}],"filter":{"period":{"type":"forever"}},"limit":1100})";
  const std::string deep =
      R"({"table":"events","fields":[{"field":"camera","alias":"@cam"},{"field":"event.object.class","alias":"@c"},)"
      R"({"field":"event.object.class","aggregationFunc":"count","alias":"@n"}],"filter":{"period":{"type":"forever"},)"
      R"("clauses":[{"field":"camera","op":"eq","value":"deep"}]},"groupBy":["@cam","@c"]})";
  for (const std::string& refused_pivot : {R"({"row":["id"],"column":"t","value":"cam"},"query":)" + sparse,
                                           R"({"row":["cam"],"column":"c","value":"n"},"query":)" + deep}) {
    auto refused = call("/query/csv", "Bearer heavy", R"({"displayHeader":true,"pivot":)" + refused_pivot + "}");
    EXPECT_EQ(refused.status_code, 400) << refused_pivot << ": " << refused.body.substr(0, 300);
    EXPECT_TRUE(refused.body.empty()) << refused_pivot << ": " << refused.body.substr(0, 300);
  }
  auto again = call("/query/csv", "Bearer light",
                    R"({"displayHeader":true,"pivot":{"row":["cam"],"column":"c","value":"n"},"query":)" + grouped + "}");
  EXPECT_EQ(again.status_code, 200) << again.body;
  EXPECT_EQ(again.body, pivoted.body);
  // A text to match is the caller's text, not a pattern: what a regular expression would read as
  // one matches only itself. A text the store cannot hold, or beyond the bound of a text to match,
  // is refused in words; none of them costs the service more than the query's own time.
  Exec(fmt::format("INSERT INTO events (team__id, domain__id, type, time_utc, id, camera_id, object_class) VALUES "
                   "('{0}', 7, 'text', '2024-05-03 10:00:00', md5('text-1')::uuid, 'text', '(A+)+$'), "
                   "('{0}', 7, 'text', '2024-05-03 11:00:00', md5('text-2')::uuid, 'text', '[a-z'), "
                   "('{0}', 7, 'text', '2024-05-03 12:00:00', md5('text-3')::uuid, 'text', 'x\\1'), "
                   "('{0}', 7, 'text', '2024-05-03 13:00:00', md5('text-4')::uuid, 'text', 'a{{2,1}}')",
                   other_team));
  auto matching = [&](std::string_view op, const std::string& value) {
    return call("/query", "Bearer light",
                R"({"table":"events","fields":[{"field":"event.object.class","alias":"@c"}],)"
                R"("filter":{"period":{"type":"forever"},"clauses":[{"field":"event.type","op":"eq","value":"text"},)"
                R"({"field":"event.object.class","op":")" + std::string(op) + R"(","value":)" + value + "}]},"
                R"("orderBy":[{"field":"@c"}]})");
  };
  const std::string too_long = R"({"errorMessage":"text to match too long: at most 1024 bytes"})" "\n";
  const std::string nul = R"({"code":400,"message":"value holds a NUL character"})";
  struct TextCase {
    std::string op, value;
    int status;
    std::string body;
  };
  const std::vector<TextCase> texts{
      {"contains", R"("(a+)+$")", 200, R"({"compare":null,"delta":0,"result":[{"c":"(A+)+$"}]})" "\n"},
      {"contains", R"("(")", 200, R"({"compare":null,"delta":0,"result":[{"c":"(A+)+$"}]})" "\n"},
      {"contains", R"("[a-")", 200, R"({"compare":null,"delta":0,"result":[{"c":"[a-z"}]})" "\n"},
      {"contains", R"("\\")", 200, R"({"compare":null,"delta":0,"result":[{"c":"x\\1"}]})" "\n"},
      {"contains", R"("\\1")", 200, R"({"compare":null,"delta":0,"result":[{"c":"x\\1"}]})" "\n"},
      {"contains", R"("a{2,1}")", 200, R"({"compare":null,"delta":0,"result":[{"c":"a{2,1}"}]})" "\n"},
      {"containsor", R"(["a{2,1}","[a-"])", 200,
       R"({"compare":null,"delta":0,"result":[{"c":"[a-z"},{"c":"a{2,1}"}]})" "\n"},
      {"notcontains", R"("+")", 200, R"({"compare":null,"delta":0,"result":[{"c":"[a-z"},{"c":"a{2,1}"},{"c":"x\\1"}]})" "\n"},
      // A LIKE pattern the store refuses is its refusal of the statement, in its words.
      {"like", R"("a{2,1\\")", 400,
       R"({"errorMessage":"LIKE pattern must not end with escape character","queryPreview":"SELECT \"events\".\"object_class\" )"
       R"(AS c FROM events WHERE events.\"domain__id\" IN (7) AND events.\"type\"='text' AND events.\"object_class\" )"
       R"(LIKE 'a{2,1\\' ORDER BY \"c\" ASC LIMIT 1000001"})" "\n"},
      {"contains", R"("a\u0000")", 400, nul},
      {"eq", R"("a{2,1}\u0000")", 400, nul},
      {"contains", R"("\udc00")", 400,
       R"({"code":400,"message":"parsing query body from \"\" failed, because json: illegal leading surrogate"})"},
      {"contains", "\"a\xff\"", 400, R"({"code":400,"message":"body is not valid UTF-8"})"},
      {"contains", "\"" + std::string(100'000, 'a') + "\"", 400, too_long},
      {"containsand", R"(["a",")" + std::string(1025, 'a') + R"("])", 400, too_long},
  };
  for (const auto& t : texts) {
    auto answer = matching(t.op, t.value);
    EXPECT_EQ(answer.status_code, t.status) << t.op << " " << t.value.substr(0, 40) << ": " << answer.body.substr(0, 300);
    EXPECT_TRUE(answer.body == t.body) << t.op << " " << t.value.substr(0, 40) << ": " << answer.body.substr(0, 300);
  }
  // Forty texts at the bound, each compiled for every row, as the store keeps fewer compiled: the
  // statement is ended at the query's time limit, and the other caller is served meanwhile.
  std::string forty = "[";
  for (int i = 0; i < 40; ++i) forty += fmt::format("{}\"{:04}{}\"", i ? "," : "", i, std::string(1020, 'q'));
  forty += "]";
  std::thread matching_costly([&] {
    auto answer = call("/query", "Bearer heavy",
                       R"({"table":"events","fields":[{"field":"event.object.class","aggregationFunc":"count","alias":"@n"}],)"
                       R"("filter":{"period":{"type":"forever"},"clauses":[{"field":"event.object.class","op":"containsor",)"
                       R"("value":)" + forty + "}]}}");
    EXPECT_EQ(answer.status_code, 400) << answer.body.substr(0, 300);
    EXPECT_EQ(answer.body.rfind(R"({"errorMessage":"canceling statement due to statement timeout","queryPreview":"SELECT count()", 0), 0u)
        << answer.body.substr(0, 300);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  auto served = matching("contains", R"("[a-")");
  matching_costly.join();
  EXPECT_EQ(served.status_code, 200) << served.body;
  EXPECT_EQ(served.body, R"({"compare":null,"delta":0,"result":[{"c":"[a-z"}]})" "\n");
  StopZarnexdata(*child);
  Exec(fmt::format("DELETE FROM events WHERE team__id IN ('{}', '{}')", team, other_team));
  backend.Close();
  serving.join();
  fs::remove_all(dir);
}

// The road of a heat-map client: the query service finds the domain's VMS web server through the
// cloud's connection info, reads the camera's detectors, asks the web server's bridge for the heat
// map and fetches a live snapshot, passing the caller's token on; the tokenless and the map forms
// follow the same road without it or over a VMS map, and the detector field lists the detectors of
// the caller's domains from the web server's bridge; another tenant's domain is refused and a
// camera without a heat-map detector is answered 500. One loopback server plays the back end's
// token check, the cloud and the VMS web server (a product of others that cannot run here).
TEST(ZarnexdataProcess, HeatMapsComeFromTheDomainsWebServer) {
  const std::string team = "3f0c7a52-1111-4222-8333-944445555888";
  std::mutex mu;
  std::vector<std::string> vms_seen;  // "METHOD target|Authorization|body"
  std::string addr;
  http::Server peer(
      [&](http::ResponseWriter& w, http::Request& r) {
        w.Header().Set("Content-Type", "application/json");
        if (r.path == "/api/v1/zd-backend/secured/auth/zarnexnet") {
          if (r.Query().Get("token") != "Bearer alice") {
            w.WriteHeader(401);
            return;
          }
          (void)w.Write(R"({"userId":"u1","teamId":")" + team + R"(","teamRerozId":5,"domainId":4,"domains":[4],)"
                        R"("tokenType":"accessToken"})");
          return;
        }
        if (r.path == "/cloud/zc/v1/domains/conn-info") {
          (void)w.Write(R"({"result":"Ok","resultObject":[{"id":4,"webServerURL":"//)" + addr +
                        R"(/vms/","internalWebServerURL":"//)" + addr + R"(/vms/"}]})");
          return;
        }
        {
          std::lock_guard lock(mu);
          vms_seen.push_back(r.method + " " + r.target + "|" + std::string(r.header.Get("Authorization")) + "|" + r.body);
        }
        if (r.path == "/vms/detectors/hosts/S1/Cam.1" || r.path == "/vms/detectors/hosts/S1/Cam.2") {
          (void)w.Write(R"({"detectors":[{"name":"hosts/S1/Det.)" + r.path.substr(r.path.size() - 1) +
                        R"(/SceneDescription","type":"SceneDescription"}]})");
        } else if (r.path.starts_with("/vms/detectors/")) {
          (void)w.Write(R"({"detectors":[]})");
        } else if (r.path.starts_with("/vms/live/media/snapshot/")) {
          (void)w.Write("JPEG");
        } else if (r.path == "/vms/grpc" && r.body.find("ListComponents") != std::string::npos) {
          (void)w.Write("event: stream-data\r\ndata: {\"items\":[{\"detector\":{\"access_point\":"
                        "\"hosts/S1/Det.1/EventSupplier\",\"display_name\":\"Line " +
                        std::string(r.header.Get("X-Token-Type")) + "\"}}]}\r\n\r\nevent: end-of-stream\r\n\r\n");
        } else if (r.path == "/vms/grpc" && r.body.find("GetMapImage") != std::string::npos) {
          (void)w.Write(R"({"image":{"data":"plan"}})");
        } else if (r.path == "/vms/grpc") {
          (void)w.Write(R"({"result":true,"image_data":"heat"})");
        } else {
          w.WriteHeader(404);
        }
      },
      http::ServerOptions{.addr = "127.0.0.1:0", .event_loops = 1});
  ASSERT_FALSE(peer.Listen());
  addr = peer.Addr();
  std::thread serving([&] { (void)peer.Serve(); });
  const fs::path dir = fs::temp_directory_path() / fmt::format("zd-process-heatmap-{}", ::getpid());
  fs::create_directories(dir);
  auto child = StartZarnexdata(dir, 1, "http://" + addr + "/api/v1/zd-backend",
                               "ZARNEXDATA_REROZ_URL=http://" + addr + "/cloud\n");
  ASSERT_NE(child, nullptr);
  httpclient::Client http;
  auto call = [&](const std::string& path, const std::string& body) {
    httpclient::Request req;
    req.method = "POST";
    req.url = "http://127.0.0.1:" + ServicePort(*child, "query") + "/api/v2/zd-query" + path;
    req.header.Set("Authorization", "Bearer alice");
    req.header.Set("Content-Type", "application/json");
    req.body = body;
    auto answer = http.Do(req);
    EXPECT_TRUE(answer) << answer.error().Message();
    return answer ? *answer : httpclient::Response{};
  };
  auto seen = [&] {
    std::lock_guard lock(mu);
    auto out = vms_seen;
    vms_seen.clear();
    return out;
  };

  // One camera, with the caller's token.
  auto one = call("/heatmap/S1/hosts%2FS1%2FCam.1/SourceEndpoint.video:0:0?domainID=4", R"({"type":"forever"})");
  EXPECT_EQ(one.status_code, 200) << one.body << child->Stdout();
  EXPECT_EQ(one.body, R"({"heatmap":"heat","snapshot":"SlBFRw=="})" "\n");
  auto asked = seen();
  ASSERT_EQ(asked.size(), 3u) << fmt::format("{}", fmt::join(asked, "\n"));
  EXPECT_EQ(asked[0], "GET /vms/detectors/hosts/S1/Cam.1|Bearer alice|");
  EXPECT_TRUE(asked[1].starts_with("POST /vms/grpc|Bearer alice|")) << asked[1];
  EXPECT_NE(asked[1].find(R"("camera_ID":"hosts/S1/Det.1/SourceEndpoint.vmda","dt_posix_end_time":"future",)"
                          R"("dt_posix_start_time":"past")"),
            std::string::npos)
      << asked[1];
  EXPECT_EQ(asked[2], "GET /vms/live/media/snapshot/S1/hosts/S1/Cam.1/SourceEndpoint.video:0:0?w=640&h=480|Bearer alice|");

  // The tokenless form names node and detector itself; nothing of the caller reaches the web server.
  auto tokenless = call("/heatmap/new", R"({"camera":"hosts/S1/Cam.2","detector":"Det.2","domainId":4,"nodeName":"S1",)"
                                        R"("videoSource":"src","period":{"type":"forever"}})");
  EXPECT_EQ(tokenless.status_code, 200) << tokenless.body;
  EXPECT_EQ(tokenless.body, R"({"heatmap":"heat","snapshot":"SlBFRw=="})" "\n");
  auto plain = seen();
  EXPECT_EQ(plain.size(), 2u);
  for (const auto& s : plain) EXPECT_EQ(s.substr(s.find('|'), 2), "||") << "no Authorization: " << s;

  // Several cameras over a VMS map.
  auto floor = call("/heatmap/consolidated/S1?domainId=4",
                    R"({"dataSources":[{"accessPoint":"hosts/S1/Cam.1"},{"accessPoint":"hosts/S1/Cam.2"}],)"
                    R"("mapId":"7d2c2f4e-1111-4222-8333-944445555000","period":{"type":"forever"}})");
  EXPECT_EQ(floor.status_code, 200) << floor.body << child->Stdout();
  EXPECT_EQ(floor.body, R"({"heatmap":"data:image/png;base64,heat","mapImage":"data:image/png;base64,plan"})" "\n");

  // The consolidated-map report preset: the same map, its heat map asked with the caller's
  // token, as the one element of the report's result; its clauses read in order, the first that
  // is missing or of the wrong kind named; another tenant's domain refused.
  seen();
  auto clause = [](const char* name, const std::string& value) {
    return fmt::format(R"("{0}":{{"field":"{0}","op":"eq","value":{1}}})", name, value);
  };
  auto report = [&](const std::string& clauses) {
    return call("/reports/7f43928d-e3f3-400c-8fde-fbf4af7cf6e5",
                R"({"period":{"type":"forever"},"clauses":{)" + clauses + "}}");
  };
  const std::string map_clause = clause("heatMap", R"("7d2c2f4e-1111-4222-8333-944445555001")");
  const std::string server_clause = clause("server", R"(["S1"])");
  const std::string camera_clause = clause("camera", R"(["hosts/S1/Cam.1","hosts/S1/Cam.2"])");
  auto mapped = report(map_clause + "," + server_clause + "," + camera_clause + "," + clause("domain", R"("4")"));
  EXPECT_EQ(mapped.status_code, 200) << mapped.body << child->Stdout();
  EXPECT_TRUE(mapped.body.starts_with(R"({"compare":null,"delta":0,"result":[{)")) << mapped.body;
  EXPECT_NE(mapped.body.find(R"("mapImage":"data:image/png;base64,plan")"), std::string::npos) << mapped.body;
  EXPECT_NE(mapped.body.find(R"("heatmap":"data:image/png;base64,heat")"), std::string::npos) << mapped.body;
  auto map_asked = seen();
  ASSERT_FALSE(map_asked.empty());
  for (const auto& s : map_asked) EXPECT_NE(s.find("|Bearer alice|"), std::string::npos) << s;
  struct Refused {
    std::string clauses;
    int status;
    std::string body;
  } refused[] = {
      {server_clause + "," + camera_clause, 400, R"({"message":"clause heatMap not found"})"},
      {map_clause + "," + server_clause + "," + clause("camera", R"("hosts/S1/Cam.1")"), 400,
       R"({"message":"failed to cast camera clause to []interface"})"},
      {map_clause + "," + server_clause + "," + clause("camera", R"(["a",7])"), 400,
       R"({"message":"unexpected type at index 1"})"},
      {map_clause + "," + server_clause + "," + camera_clause + "," + clause("domain", "4"), 400,
       R"({"message":"failed to cast clause domain value to string"})"},
      {map_clause + "," + server_clause + "," + camera_clause + "," + clause("domain", R"("four")"), 400,
       R"({"message":"failed to cast domain clause to int64"})"},
      {map_clause + "," + server_clause + "," + camera_clause + "," + clause("domain", R"("9")"), 403,
       R"({"message":"forbidden"})"},
  };
  for (const auto& r : refused) {
    auto got = report(r.clauses);
    EXPECT_EQ(got.status_code, r.status) << r.clauses << ": " << got.body;
    EXPECT_EQ(got.body, r.body + "\n") << r.clauses;
  }
  EXPECT_TRUE(seen().empty()) << "a refused report asks nothing of the web server";

  // The detectors of the caller's domains as the values of the detector field, from the bridge.
  auto detectors = call("/field/dictionary/detector", "");
  EXPECT_EQ(detectors.status_code, 200) << detectors.body << child->Stdout();
  EXPECT_NE(detectors.body.find(R"("key":"S1/Det.1/EventSupplier")"), std::string::npos) << detectors.body;
  EXPECT_NE(detectors.body.find("Line accessToken"), std::string::npos) << detectors.body;

  // Refused: another tenant's domain (nothing asked of the web server); a camera without a heat-map
  // detector fails without a heat map asked.
  seen();
  auto foreign = call("/heatmap/S1/hosts%2FS1%2FCam.1/src?domainID=9", R"({"type":"forever"})");
  EXPECT_EQ(foreign.status_code, 403);
  EXPECT_TRUE(seen().empty());
  auto blind = call("/heatmap/S1/hosts%2FS1%2FCam.9/src?domainID=4", R"({"type":"forever"})");
  EXPECT_EQ(blind.status_code, 500);
  EXPECT_EQ(blind.body, R"({"message":"internal server error"})" "\n");
  auto last = seen();
  ASSERT_EQ(last.size(), 1u);
  EXPECT_TRUE(last[0].starts_with("GET /vms/detectors/hosts/S1/Cam.9|")) << last[0];

  // A camera, node or video source that would move a request to another path of the web server
  // ("." or "..") is the caller's mistake: 400 on every heat-map road, and nothing is asked of
  // the web server, not even for the values before it.
  struct Unsafe {
    const char* name;
    std::string path, body;
  } unsafe[] = {
      {"a video source", "/heatmap/S1/hosts%2FS1%2FCam.1/%2E%2E?domainID=4", R"({"type":"forever"})"},
      {"a camera", "/heatmap/S1/hosts%2FS1%2F..%2Fadmin/src?domainID=4", R"({"type":"forever"})"},
      {"the tokenless form's node", "/heatmap/new",
       R"({"camera":"hosts/S1/Cam.2","detector":"Det.2","domainId":4,"nodeName":"..","videoSource":"src",)"
       R"("period":{"type":"forever"}})"},
      {"the last camera over a map", "/heatmap/consolidated/S1?domainId=4",
       R"({"dataSources":[{"accessPoint":"hosts/S1/Cam.1"},{"accessPoint":"hosts/S1/./Cam.2"}],)"
       R"("mapId":"7d2c2f4e-1111-4222-8333-944445555000","period":{"type":"forever"}})"},
      {"the map report's last camera", "/reports/7f43928d-e3f3-400c-8fde-fbf4af7cf6e5",
       R"({"period":{"type":"forever"},"clauses":{)" + map_clause + "," + server_clause + "," +
           clause("camera", R"(["hosts/S1/Cam.1","../Cam.2"])") + "," + clause("domain", R"("4")") + "}}"},
  };
  for (const auto& u : unsafe) {
    SCOPED_TRACE(u.name);
    auto got = call(u.path, u.body);
    EXPECT_EQ(got.status_code, 400) << got.body;
    EXPECT_EQ(got.body, R"({"message":"camera, node or video source holds a \".\" or \"..\" segment"})" "\n");
    for (const auto& s : seen()) ADD_FAILURE() << "asked of the web server: " << s;
  }
  // A whole body of JSON null is a request with nothing given, refused as the empty object is;
  // nothing is asked of the web server.
  struct Nothing {
    std::string path, answer;
  } nothing[] = {
      {"/heatmap/S1/hosts%2FS1%2FCam.1/src?domainID=4", R"({"code":602,"message":"type in body is required"})"},
      {"/heatmap/new", R"({"code":602,"message":"camera in body is required"})"},
      {"/heatmap/consolidated/S1?domainId=4", R"({"code":602,"message":"dataSources in body is required"})"},
  };
  for (const auto& n : nothing) {
    SCOPED_TRACE(n.path);
    auto got = call(n.path, "null");
    EXPECT_EQ(got.status_code, 422) << got.body;
    EXPECT_EQ(got.body, n.answer);
    for (const auto& s : seen()) ADD_FAILURE() << "asked of the web server: " << s;
  }
  StopZarnexdata(*child);
  EXPECT_EQ(child->Stdout().find("Bearer alice"), std::string::npos) << "a token reached the log";
  peer.Close();
  serving.join();
  fs::remove_all(dir);
}

// A domain's web server that answers the detectors' bridge call with a long stream, each message
// with members of its own (200000 names in all, under the reply bound): the detector field is
// answered with the stream's detectors, rather than the query service spending its worker on the
// stream for hours.
TEST(ZarnexdataProcess, ALongStreamOfAWebServerIsReadInStep) {
  const std::string team = "3f0c7a52-1111-4222-8333-944445555999";
  std::string stream =
      "event: stream-data\r\ndata: {\"items\":[{\"detector\":{\"access_point\":\"hosts/S1/Det.1/EventSupplier\","
      "\"display_name\":\"Line 1\"}}]}\r\n\r\n";
  for (int i = 0; i < 20000; ++i) {
    stream += "event: stream-data\r\ndata: {";
    for (int j = 0; j < 10; ++j) stream += fmt::format("{}\"m{}\":[{}]", j ? "," : "", i * 10 + j, i);
    stream += "}\r\n\r\n";
  }
  stream += "event: end-of-stream\r\n\r\n";
  std::string addr;
  http::Server peer(
      [&](http::ResponseWriter& w, http::Request& r) {
        w.Header().Set("Content-Type", "application/json");
        if (r.path == "/api/v1/zd-backend/secured/auth/zarnexnet") {
          if (r.Query().Get("token") != "Bearer carol") {
            w.WriteHeader(401);
            return;
          }
          (void)w.Write(R"({"userId":"u1","teamId":")" + team + R"(","teamRerozId":5,"domainId":4,"domains":[4],)"
                        R"("tokenType":"accessToken"})");
        } else if (r.path == "/cloud/zc/v1/domains/conn-info") {
          (void)w.Write(R"({"result":"Ok","resultObject":[{"id":4,"webServerURL":"//)" + addr +
                        R"(/vms/","internalWebServerURL":"//)" + addr + R"(/vms/"}]})");
        } else if (r.path == "/vms/grpc" && r.body.find("ListComponents") != std::string::npos) {
          (void)w.Write(stream);
        } else {
          w.WriteHeader(404);
        }
      },
      http::ServerOptions{.addr = "127.0.0.1:0", .event_loops = 1});
  ASSERT_FALSE(peer.Listen());
  addr = peer.Addr();
  std::thread serving([&] { (void)peer.Serve(); });
  const fs::path dir = fs::temp_directory_path() / fmt::format("zd-process-stream-{}", ::getpid());
  fs::create_directories(dir);
  auto child = StartZarnexdata(dir, 1, "http://" + addr + "/api/v1/zd-backend",
                               "ZARNEXDATA_REROZ_URL=http://" + addr + "/cloud\n");
  ASSERT_NE(child, nullptr);
  httpclient::Client http;
  httpclient::Request req;
  req.method = "POST";
  req.url = "http://127.0.0.1:" + ServicePort(*child, "query") + "/api/v2/zd-query/field/dictionary/detector";
  req.header.Set("Authorization", "Bearer carol");
  req.header.Set("Content-Type", "application/json");
  auto got = http.Do(req);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->status_code, 200) << got->body << child->Stdout();
  EXPECT_NE(got->body.find(R"("key":"S1/Det.1/EventSupplier")"), std::string::npos) << got->body;
  StopZarnexdata(*child);
  peer.Close();
  serving.join();
  fs::remove_all(dir);
}

// The peak resident size of a process ("VmHWM" of /proc/<pid>/status), in kB.
int64_t PeakResidentKB(int pid) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("VmHWM:")) return std::stoll(line.substr(6));
  }
  return -1;
}

// A CSV export of a million rows is streamed from the store's cursor: the process's peak resident
// size grows by a small part of the export's size, the text opens in Python's csv module with every
// row, and a client that goes away midway ends the export without taking the server down. The
// answers that hold their rows whole (a query, a field's values) refuse in words what is beyond
// their bound, and answer a page of it.
TEST(ZarnexdataProcess, AMillionRowsExportAsStreamedCSV) {
  const std::string team = "3f0c7a52-1111-4222-8333-944445555777";
  http::Server backend(
      [&](http::ResponseWriter& w, http::Request& r) {
        if (r.path != "/api/v1/zd-backend/secured/auth/zarnexnet" || r.Query().Get("token") != "Bearer exporter") {
          w.WriteHeader(401);
          return;
        }
        w.Header().Set("Content-Type", "application/json");
        (void)w.Write(R"({"userId":"u1","teamId":")" + team + R"(","teamRerozId":5,"domainId":4,"domains":[4],)"
                      R"("tokenType":"accessToken"})");
      },
      http::ServerOptions{.addr = "127.0.0.1:0", .event_loops = 1});
  ASSERT_FALSE(backend.Listen());
  std::thread serving([&] { (void)backend.Serve(); });
  const fs::path dir = fs::temp_directory_path() / fmt::format("zd-process-csv-{}", ::getpid());
  fs::create_directories(dir);
  // Under AddressSanitizer freed memory waits in a quarantine (256 MB by default) before it is
  // used again, and the frames it moves off the stack to catch uses after return are not taken
  // back when a fiber switches stacks (they grow with every wait); a small quarantine and no such
  // frames keep the resident size a measure of what the export holds.
  if (const char* asan = std::getenv("ASAN_OPTIONS")) {
    ::setenv("ASAN_OPTIONS", (std::string(asan) + ":quarantine_size_mb=16:detect_stack_use_after_return=0").c_str(), 1);
  }
  auto child = StartZarnexdata(dir, 1, "http://" + backend.Addr() + "/api/v1/zd-backend");
  ASSERT_NE(child, nullptr);
  const std::string url = "http://127.0.0.1:" + ServicePort(*child, "query") + "/api/v2/zd-query/query/csv";
  constexpr int kRows = 1'000'000;
  // The caller's rows, and rows of a domain it may not read.
  for (const auto& [domain, n] : {std::pair{4, kRows}, std::pair{5, 5000}}) {
    Exec(fmt::format("INSERT INTO events (team__id, domain__id, type, time_utc, id, camera_id, object_class) "
                     "SELECT '{}', {}, 'motion', timestamp '2024-05-01' + make_interval(secs => g), "
                     "md5('csv{}-' || g)::uuid, 'cam' || (g % 17), "
                     "CASE g % 3 WHEN 0 THEN 'plain' WHEN 1 THEN 'with, comma' ELSE 'say \"hi\"' END "
                     "FROM generate_series(1, {}) g",
                     team, domain, domain, n));
  }
  httpclient::Client http;
  httpclient::Request req;
  req.method = "POST";
  req.url = url;
  req.header.Set("Authorization", "Bearer exporter");
  req.header.Set("Content-Type", "application/json");
  // A small export first, of two pieces of the cursor (20,000 rows), then the export of all the
  // rows: streamed, the second raises the peak resident size by far less than its size (read whole,
  // the rows and the text would take several times the export's size, and fifty times the first
  // export's growth). The whole export goes straight into a file, as a client that keeps it would
  // take it. In the checking build (2026-12-20, load 20 to 90) the export of the million rows is
  // most of this case's time, 75 to 78 s of one busy core in the process; the start takes 6 to
  // 11 s, the rows' load 13 to 19 s, the small export 3 s (a tenth of the rows took 6 to 8 s).
  auto export_body = [](int64_t limit) {
    return fmt::format(R"({{"displayHeader":true,"query":{{"table":"events","limit":{},"fields":[{{"field":"camera"}},)"
                       R"({{"field":"time.utc"}},{{"field":"event.object.class"}}],"filter":{{"period":{{"type":"forever"}}}}}}}})",
                       limit);
  };
  const int64_t start_kb = PeakResidentKB(child->Pid());
  auto first = req;
  first.body = export_body(20'000);
  auto small_export = http.Do(first);
  ASSERT_TRUE(small_export) << small_export.error().Message();
  ASSERT_EQ(small_export->status_code, 200) << small_export->body.substr(0, 300) << child->Stdout();
  const int64_t before = PeakResidentKB(child->Pid());
  const fs::path file = dir / "export.csv";
  auto kept = io::FileWriter::Create(file.string(), 0600);
  ASSERT_TRUE(kept) << kept.error().Message();
  auto whole = req;
  whole.body = export_body(kRows);
  whole.body_sink = kept->get();
  auto answer = http.Do(whole);
  const int64_t after = PeakResidentKB(child->Pid());
  ASSERT_TRUE(answer) << answer.error().Message();
  ASSERT_FALSE((*kept)->Close());
  ASSERT_EQ(answer->status_code, 200) << answer->body.substr(0, 300) << child->Stdout();
  EXPECT_EQ(answer->header.Get("Transfer-Encoding"), "chunked");
  const int64_t export_kb = static_cast<int64_t>(fs::file_size(file) / 1024);
  EXPECT_GT(export_kb, 30'000);
  EXPECT_LT(after - before, export_kb / 2)
      << "peak resident size " << start_kb << " kB at start, " << before << " kB after an export of "
      << small_export->body.size() / 1024 << " kB, " << after << " kB after one of " << export_kb << " kB";
  process::Command py;
  py.path = "/usr/bin/python3";
  py.args = {"-c",
             "import csv, sys\n"
             "rows = list(csv.reader(open(sys.argv[1], newline='')))\n"
             "assert rows[0] == ['camera_id', 'object_class', 'time_utc'], rows[0]\n"
             "assert all(len(r) == 3 for r in rows)\n"
             "kinds = sorted(set(r[1] for r in rows[1:]))\n"
             "assert kinds == ['plain', 'say \"hi\"', 'with, comma'], kinds\n"
             "assert rows[1][2].endswith('Z'), rows[1]\n"
             "print(len(rows) - 1)\n",
             file.string()};
  py.capture_stdout = true;
  py.capture_stderr = true;
  auto ran = process::Start(py);
  ASSERT_TRUE(ran);
  auto st = (*ran)->Wait();
  EXPECT_EQ(st.code, 0) << (*ran)->Stderr();
  EXPECT_EQ(TrimSpace((*ran)->Stdout()), "1000000");
  // One row more than an answer holds: asked without a limit, the rows are refused once the row
  // beyond the bound comes, rather than all read into the process (a million rows of a field fit
  // the bytes an answer holds by default); the count of them is answered.
  Exec(fmt::format("INSERT INTO events (team__id, domain__id, type, time_utc, id, camera_id, object_class) "
                   "VALUES ('{}', 4, 'motion', '2024-06-01 00:00:00', md5('csv-beyond')::uuid, 'cam0', 'plain')",
                   team));
  {
    auto rows = req;
    rows.url = "http://127.0.0.1:" + ServicePort(*child, "query") + "/api/v2/zd-query/query";
    rows.body = R"({"table":"events","fields":[{"field":"camera"}],"filter":{"period":{"type":"forever"}}})";
    auto refused = http.Do(rows);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status_code, 400) << refused->body.substr(0, 300);
    EXPECT_EQ(refused->body.substr(0, 300),
              R"({"errorMessage":"result beyond 1000000 rows: ask with a limit, or export it as CSV"})" "\n");
    rows.body = R"({"table":"events","fields":[{"field":"camera","aggregationFunc":"count","alias":"@n"}],)"
                R"("filter":{"period":{"type":"forever"}}})";
    auto counted = http.Do(rows);
    ASSERT_TRUE(counted);
    EXPECT_EQ(counted->status_code, 200) << counted->body.substr(0, 300);
    EXPECT_EQ(counted->body.substr(0, 300), R"({"compare":null,"delta":0,"result":[{"n":1000001}]})" "\n");
    // The values of a field, asked for without a limit, are refused beyond the values an answer
    // holds; a page of them is answered.
    rows.body.clear();
    rows.url = "http://127.0.0.1:" + ServicePort(*child, "query") + "/api/v2/zd-query/field/datetime/time.utc";
    auto values = http.Do(rows);
    ASSERT_TRUE(values);
    EXPECT_EQ(values->status_code, 400) << values->body.substr(0, 300);
    EXPECT_EQ(values->body.substr(0, 300),
              R"({"message":"more than 100000 values: ask with a limit, or narrow the filter"})" "\n");
    rows.url += "?limit=5";
    auto few = http.Do(rows);
    ASSERT_TRUE(few);
    EXPECT_EQ(few->status_code, 200) << few->body.substr(0, 300);
    EXPECT_NE(few->body.find(R"("total":5)"), std::string::npos) << few->body.substr(0, 300);
  }
  // A client that goes away after the first bytes: the export ends, the process goes on serving.
  {
    httpclient::Client impatient(httpclient::ClientOptions{.timeout = std::chrono::milliseconds(500)});
    auto whole_again = req;
    whole_again.body = export_body(kRows);
    EXPECT_FALSE(impatient.Do(whole_again));
    auto small = req;
    small.body = R"({"query":{"table":"events","limit":3,"fields":[{"field":"camera"}],"filter":{"period":{"type":"forever"}}}})";
    auto again = http.Do(small);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->status_code, 200);
    EXPECT_EQ(std::count(again->body.begin(), again->body.end(), '\n'), 3);
    EXPECT_TRUE(WaitFor([&] { return child->Stdout().find("the client went away") != std::string::npos; }))
        << child->Stdout().substr(child->Stdout().size() > 3000 ? child->Stdout().size() - 3000 : 0);
  }
  StopZarnexdata(*child);
  Exec(fmt::format("DELETE FROM events WHERE team__id = '{}'", team));
  backend.Close();
  serving.join();
  fs::remove_all(dir);
}

// Clients that ask for large CSV exports and never read them hold their writes, and with them
// the store's cursors, for as long as the server waits on a write: more of them than the events
// store has connections leave the others' queries served, the exports beyond those the store
// can spare asked to come again. One user's clients hold no more than his share of those places
// (a quarter): his exports past it are asked to come again with the same answer, while another
// user's export is served meanwhile; each place is back once its client goes.
TEST(ZarnexdataProcess, ExportsNobodyReadsHoldNoOtherQueryUp) {
  const std::string team = "3f0c7a52-1111-4222-8333-944445555778";
  // "Bearer stalled-<n>" is the token of user u<n>; all of them see the team's one domain.
  http::Server backend(
      [&](http::ResponseWriter& w, http::Request& r) {
        const std::string token(r.Query().Get("token"));
        if (r.path != "/api/v1/zd-backend/secured/auth/zarnexnet" || !token.starts_with("Bearer stalled-")) {
          w.WriteHeader(401);
          return;
        }
        w.Header().Set("Content-Type", "application/json");
        (void)w.Write(R"({"userId":"u)" + token.substr(15) + R"(","teamId":")" + team +
                      R"(","teamRerozId":6,"domainId":9,"domains":[9],"tokenType":"accessToken"})");
      },
      http::ServerOptions{.addr = "127.0.0.1:0", .event_loops = 1});
  ASSERT_FALSE(backend.Listen());
  std::thread serving([&] { (void)backend.Serve(); });
  const fs::path dir = fs::temp_directory_path() / fmt::format("zd-process-stalled-{}", ::getpid());
  fs::create_directories(dir);
  constexpr int kConns = 16;
  constexpr int kPlaces = kConns / 2;  // the exports that run at once
  constexpr int kShare = kPlaces / 4;  // of them, one user's
  auto child = StartZarnexdata(dir, 1, "http://" + backend.Addr() + "/api/v1/zd-backend",
                               fmt::format("ZARNEXDATA_EVENTS_STORAGE_MAX_OPEN_CONNS={}\n", kConns));
  ASSERT_NE(child, nullptr);
  // Far more than the socket buffers of a connection take (some 60 bytes a line, 24 MB).
  Exec(fmt::format("INSERT INTO events (team__id, domain__id, type, time_utc, id, camera_id, object_class) "
                   "SELECT '{}', 9, 'motion', timestamp '2024-05-01' + make_interval(secs => g), "
                   "md5('stalled-' || g)::uuid, 'camera-number-' || (g % 17), 'a class of objects' "
                   "FROM generate_series(1, 400000) g",
                   team));
  const uint16_t port = static_cast<uint16_t>(std::stoi(ServicePort(*child, "query")));
  const std::string body = R"({"displayHeader":true,"query":{"table":"events","limit":400000,"fields":[{"field":"camera"},)"
                           R"({"field":"time.utc"},{"field":"event.object.class"}],)"
                           R"("filter":{"period":{"type":"forever"}}}})";
  auto post = [](const std::string& path, int user, const std::string& body, bool close) {
    return fmt::format("POST /api/v2/zd-query{} HTTP/1.1\r\nHost: t\r\n{}Authorization: Bearer stalled-{}\r\n"
                       "Content-Type: application/json\r\nContent-Length: {}\r\n\r\n{}",
                       path, close ? "Connection: close\r\n" : "", user, body.size(), body);
  };
  // n exports of user's, none of them read past its first bytes, kept in held.
  std::vector<std::unique_ptr<http::testing::Conn>> held;
  struct Count {
    int answered = 0, refused = 0;
  };
  auto stall = [&](int user, int n) {
    Count c;
    for (int i = 0; i < n; ++i) {
      held.push_back(std::make_unique<http::testing::Conn>(port));
      EXPECT_TRUE(held.back()->Send(post("/query/csv", user, body, false)));
      // Its first bytes have come: a 200 whose rows stall in the socket, or a refusal.
      pollfd p{held.back()->fd(), POLLIN, 0};
      if (::poll(&p, 1, 60000) != 1) {
        ADD_FAILURE() << "user " << user << "'s export " << i << ": "
                      << child->Stdout().substr(child->Stdout().size() > 3000 ? child->Stdout().size() - 3000 : 0);
        continue;
      }
      char first[12] = {};
      EXPECT_EQ(::recv(held.back()->fd(), first, sizeof first, MSG_PEEK), static_cast<ssize_t>(sizeof first));
      const std::string status(first + 9, 3);
      EXPECT_TRUE(status == "200" || status == "503") << status;
      if (status == "200") ++c.answered;
      if (status == "503") ++c.refused;
    }
    return c;
  };
  const std::string small = R"({"query":{"table":"events","limit":10,"fields":[{"field":"camera"}],)"
                            R"("filter":{"period":{"type":"forever"}}}})";
  auto small_export = [&](int user) { return http::testing::RoundTrip(port, post("/query/csv", user, small, true)); };

  // Twice as many exports of one user as the store has connections: his share runs.
  auto first = stall(0, 2 * kConns);
  EXPECT_EQ(first.answered, kShare);
  EXPECT_EQ(first.refused, 2 * kConns - kShare);
  // A refused export says when to come again.
  for (auto& c : held) {
    char head[12] = {};
    if (::recv(c->fd(), head, sizeof head, MSG_PEEK) != sizeof head || std::string(head + 9, 3) != "503") continue;
    auto answer = c->ReadResponse();
    EXPECT_EQ(answer.status, 503);
    EXPECT_EQ(answer.Get("retry-after"), "1");
    EXPECT_EQ(answer.body, R"({"code":503,"message":"too many exports at once"})");
    break;
  }
  // Another user's export is served whole meanwhile, and a query of the stalled user's.
  auto other = small_export(1);
  EXPECT_EQ(other.status, 200) << other.body.substr(0, 300);
  EXPECT_EQ(std::count(other.body.begin(), other.body.end(), '\n'), 10) << other.body.substr(0, 300);
  const std::string query = R"({"table":"events","limit":2,"fields":[{"field":"camera"}],"filter":{"period":{"type":"forever"}}})";
  auto r = http::testing::RoundTrip(port, post("/query", 0, query, true));
  EXPECT_EQ(r.status, 200) << r.body.substr(0, 300);

  // Three more users take their shares: half the store's connections run exports, and nobody's
  // beyond them.
  int answered = first.answered;
  for (int user = 1; user <= 3; ++user) {
    auto c = stall(user, kShare + 1);
    EXPECT_EQ(c.answered, kShare) << "user " << user;
    EXPECT_EQ(c.refused, 1) << "user " << user;
    answered += c.answered;
  }
  EXPECT_EQ(answered, kPlaces);
  auto crowded = small_export(4);
  EXPECT_EQ(crowded.status, 503) << crowded.body.substr(0, 300);
  EXPECT_EQ(crowded.Get("retry-after"), "1");
  r = http::testing::RoundTrip(port, post("/query", 4, query, true));
  EXPECT_EQ(r.status, 200) << r.body.substr(0, 300);

  // Once their clients go, their places are free again: the stalled user's export that is read is
  // answered whole, and every place runs an export again.
  held.clear();
  http::testing::Response again;
  EXPECT_TRUE(WaitFor([&] {
    again = small_export(0);
    return again.status == 200;
  })) << again.status << " " << again.body.substr(0, 300);
  EXPECT_EQ(std::count(again.body.begin(), again.body.end(), '\n'), 10) << again.body.substr(0, 300);
  int refilled = 0;
  EXPECT_TRUE(WaitFor([&] {
    held.clear();
    refilled = 0;
    for (int user = 0; user < kPlaces / kShare; ++user) refilled += stall(user, kShare).answered;
    return refilled == kPlaces;
  })) << refilled;
  held.clear();
  StopZarnexdata(*child);
  Exec(fmt::format("DELETE FROM events WHERE team__id = '{}'", team));
  backend.Close();
  serving.join();
  fs::remove_all(dir);
}

// The process killed (SIGKILL) while it writes a stream of events loses none of them: after a
// restart every event is in the table, and what it had committed but not acknowledged is written
// again, at most one batch. Its services say whether they are ready.
TEST(ZarnexdataProcess, KilledWhileWritingLosesNoEvent) {
  const fs::path dir = fs::temp_directory_path() / fmt::format("zd-process-kill-{}", ::getpid());
  fs::create_directories(dir);
  auto first = StartZarnexdata(dir, 1);
  ASSERT_NE(first, nullptr);
  httpclient::Client http;
  httpclient::Request ready;
  ready.url = "http://127.0.0.1:" + ServicePort(*first, "supplier") + "/api/v1/data/ready";
  auto answer = http.Do(ready);
  ASSERT_TRUE(answer) << answer.error().Message();
  EXPECT_EQ(answer->status_code, 200) << answer->body;
  httpclient::Request doc;
  doc.url = "http://127.0.0.1:" + ServicePort(*first, "supplier") + "/swagger.json";
  auto hidden = http.Do(doc);
  ASSERT_TRUE(hidden);
  EXPECT_EQ(hidden->status_code, 404) << "the document is served only when the show setting is on";

  queue::Config qc;
  qc.HostName = "test";
  qc.JetStreamURLs = {zc::testing::OwnNatsURL()};
  auto pub = qc.NewClient("zd-supplier", "zd.events", false);
  ASSERT_TRUE(pub);
  // Batches go on until the kill and one batch beyond it: the process is killed while events still
  // arrive, whatever the speed of its writer, and the last ones reach only the next run.
  constexpr int kMostMessages = 60000;
  std::atomic<bool> killed{false};
  std::atomic<int> published{0};
  std::thread publisher([&] {
    for (int from = 0; from < kMostMessages; from += 200) {
      const bool last = killed.load();
      std::vector<zc::queue::Publication> sent;
      for (int i = from; i < from + 200; ++i) {
        sent.push_back((*pub)->PublishWrittenEventAsync(
            Context(), fmt::format(R"({{"team":"{}","team_reroz_id":1,"domain_id":3,"events":[{{"type":"detector",)"
                                   R"("detector_type":"kill","time_utc":"2024-03-05T10:20:30","nanoseconds":{}}}],)"
                                   R"("account_number":""}})",
                                   kTeam, i)));
      }
      for (auto& p : sent) EXPECT_FALSE(p.Wait(Context()));
      published = from + 200;
      if (last) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  const bool reached = WaitFor([&] { return Count() >= 1500; }, 60000);
  if (reached) EXPECT_FALSE(first->Kill());
  killed = true;
  publisher.join();
  ASSERT_TRUE(reached) << Count();
  first->Wait();
  const int at_kill = Count();
  const int kMessages = published.load();
  EXPECT_LT(at_kill, kMessages);

  auto second = StartZarnexdata(dir, 1);
  ASSERT_NE(second, nullptr);
  // What the killed run held unacknowledged comes back once the server's acknowledgement wait
  // (30 s) has passed.
  EXPECT_TRUE(WaitFor([&] {
    return QueryText("SELECT count(DISTINCT nanoseconds) FROM events WHERE detector_type = 'kill'") ==
           std::to_string(kMessages);
  }, 90000)) << QueryText("SELECT count(DISTINCT nanoseconds) FROM events WHERE detector_type = 'kill'");
  StopZarnexdata(*second);
  const int duplicates = std::stoi(
      QueryText("SELECT count(*) - count(DISTINCT nanoseconds) FROM events WHERE detector_type = 'kill'"));
  EXPECT_LE(duplicates, 1000) << "more than one batch was written twice";
  fs::remove_all(dir);
}

// Two processes side by side on one database and one queue server, each with its own ports and
// folders, as an installation scales its analytics: both start at once on a fresh database (its
// schema updates run once), loaders push to both from the first moment, and one process is killed
// (SIGKILL) while pushes go on to both. Their writers share the stream's consumer: every event of
// a push answered 200 is written exactly once, what the killed one held unsettled by the other
// one, and both keep the record of the messages they wrote.
TEST(ZarnexdataProcess, TwoProcessesOnOneDatabaseWriteEveryAnsweredPushOnceWhenOneIsKilled) {
  LoaderBackend backend(2);
  ASSERT_TRUE(backend.Listening());
  zc::testing::PrivatePostgres db;
  ASSERT_FALSE(db.URL().empty());
  zc::testing::NatsServer nats;
  ASSERT_TRUE(nats.Start());
  auto text = [&](const std::string& sql) { return QueryTextOn(db.URL(), sql); };
  const fs::path dirs[2] = {fs::temp_directory_path() / fmt::format("zd-process-two-a-{}", ::getpid()),
                            fs::temp_directory_path() / fmt::format("zd-process-two-b-{}", ::getpid())};
  std::shared_ptr<process::Child> zd[2];
  for (int i = 0; i < 2; ++i) {
    fs::create_directories(dirs[i]);
    zd[i] = LaunchZarnexdata(dirs[i], 1, backend.URL(), "ZARNEXDATA_JETSTREAM_URLS=" + nats.URL() + "\n", db.URL());
    ASSERT_NE(zd[i], nullptr);
  }
  for (auto& z : zd) AwaitZarnexdata(*z);
  ASSERT_FALSE(::testing::Test::HasFailure()) << "both processes must serve";
  EXPECT_EQ(text("SELECT count(*) FROM schema_migrations"), "100");
  EXPECT_EQ(text("SELECT count(*) FROM schema_entities_migrations"), "60");
  EXPECT_EQ(text("SELECT count(*) FROM time_periods"), "25");
  const std::string ports[2] = {ServicePort(*zd[0], "supplier"), ServicePort(*zd[1], "supplier")};

  // Loaders of each process push until they are told to end; a push answered 200 is owed.
  constexpr int kLoaders = 6, kEvents = 3;
  std::atomic<bool> go{false}, end{false};
  std::mutex mu;
  std::set<std::string> owed;
  std::vector<std::string> refused;  // pushes to the process that runs on
  std::atomic<int> answered{0};
  std::vector<std::thread> loaders;
  for (int i = 0; i < 2; ++i) {
    for (int l = 0; l < kLoaders; ++l) {
      loaders.emplace_back([&, i, l] {
        httpclient::Client http;
        while (!go.load()) std::this_thread::yield();
        for (int p = 0; !end.load(); ++p) {
          std::vector<std::string> names;
          std::string body = "[";
          for (int e = 0; e < kEvents; ++e) {
            names.push_back(fmt::format("two-{}-{}-{}-{}", i, l, p, e));
            body += fmt::format(R"({}{{"type":"motion","object_class":"{}"}})", e ? "," : "", names.back());
          }
          body += "]";
          auto answer = http.Do(LoaderPush(ports[i], std::move(body)));
          if (answer && answer->status_code == 200) {
            std::lock_guard lock(mu);
            owed.insert(names.begin(), names.end());
            ++answered;
          } else if (i == 1) {
            std::lock_guard lock(mu);
            refused.push_back(answer ? answer->body : answer.error().Message());
          }
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
      });
    }
  }
  auto written = [&] { return std::stoi("0" + text("SELECT count(*) FROM events WHERE object_class LIKE 'two-%'")); };
  go = true;
  // The first process is killed once both have written, its writer in the midst of batches.
  const bool both = WaitFor([&] { return answered.load() >= 200 && written() >= 300; });
  EXPECT_TRUE(both) << written() << " written of " << answered.load() * kEvents;
  EXPECT_FALSE(zd[0]->Kill());
  zd[0]->Wait();
  // The other goes on taking pushes for a while.
  const int at_kill = answered.load();
  EXPECT_TRUE(WaitFor([&] { return answered.load() >= at_kill + 100; })) << answered.load();
  end = true;
  for (auto& t : loaders) t.join();
  EXPECT_TRUE(refused.empty()) << refused.size() << " pushes to the process that runs on refused, the first: "
                               << refused.front();

  // What the killed process held unsettled comes back to the other once the queue's
  // acknowledgement wait (30 s) has passed. A push whose answer the kill cut may be written too.
  auto lost = [&] {
    std::set<std::string> got;
    std::istringstream names(text("SELECT string_agg(object_class, ' ') FROM events WHERE object_class LIKE 'two-%'"));
    for (std::string n; names >> n;) got.insert(n);
    std::vector<std::string> missing;
    std::ranges::set_difference(owed, got, std::back_inserter(missing));
    return missing;
  };
  EXPECT_TRUE(WaitFor([&] { return lost().empty(); }, 90000)) << lost().size() << " of " << owed.size();
  const std::string out = StopZarnexdata(*zd[1]);
  const auto missing = lost();
  EXPECT_TRUE(missing.empty()) << missing.size() << " answered events not written, the first: " << missing.front();
  EXPECT_EQ(text("SELECT count(*) - count(DISTINCT object_class) FROM events WHERE object_class LIKE 'two-%'"), "0")
      << "events written twice";
  // Both applied the built-in presets' updates at their start, and both kept the record.
  for (const std::string& o : {zd[0]->Stdout(), out}) {
    for (const char* line : {"the record of written messages cannot be made", "failed to apply runtime"}) {
      EXPECT_EQ(o.find(line), std::string::npos) << line << "\n" << o;
    }
  }
  backend.Stop();
  for (const auto& d : dirs) {
    std::error_code ec;
    fs::remove_all(d, ec);
  }
}

// The database stopped under a running process: the events that arrive meanwhile wait in the
// queue, the services say they are not ready while the writer waits for its store, and once the
// database is back every event is written, without a restart.
TEST(ZarnexdataProcess, WaitsForAStoppedDatabaseAndSaysItIsNotReady) {
  zc::testing::PrivatePostgres db;
  ASSERT_FALSE(db.URL().empty());
  const fs::path dir = fs::temp_directory_path() / fmt::format("zd-process-dbaway-{}", ::getpid());
  fs::create_directories(dir);
  auto child = StartZarnexdata(dir, 1, "http://127.0.0.1:9/api/v1/zd-backend", "", db.URL());
  ASSERT_NE(child, nullptr);
  httpclient::Client http;
  httpclient::Request ready;
  ready.url = "http://127.0.0.1:" + ServicePort(*child, "supplier") + "/api/v1/data/ready";
  auto readiness = [&]() -> std::pair<int, std::string> {
    auto answer = http.Do(ready);
    if (!answer) return {0, answer.error().Message()};
    return {answer->status_code, answer->body};
  };
  EXPECT_EQ(readiness().first, 200) << readiness().second;

  auto written = [&]() -> int {
    auto pool = pg::Pool::New(db.URL(), {.max_open = 1, .max_idle = 0});
    if (!pool) return -1;
    auto rs = (*pool)->Run(Context(), pg::Statement::Dynamic(
        "SELECT count(DISTINCT nanoseconds) FROM events WHERE detector_type = 'away'"), {});
    if (!rs || rs->Rows() == 0) return -1;
    return std::stoi(std::string(rs->At(0, 0).text()));
  };
  queue::Config qc;
  qc.HostName = "test";
  qc.JetStreamURLs = {zc::testing::OwnNatsURL()};
  auto pub = qc.NewClient("zd-supplier", "zd.events", false);
  ASSERT_TRUE(pub);
  auto publish = [&](int from, int to) {
    for (int i = from; i < to; ++i) {
      ASSERT_FALSE((*pub)->PublishWrittenEvent(
          Context(), fmt::format(R"({{"team":"{}","team_reroz_id":1,"domain_id":3,"events":[{{"type":"detector",)"
                                 R"("detector_type":"away","time_utc":"2024-03-05T10:20:30","nanoseconds":{}}}],)"
                                 R"("account_number":""}})",
                                 kTeam, i)));
    }
  };
  publish(0, 20);
  EXPECT_TRUE(WaitFor([&] { return written() == 20; })) << written();

  db.ShutDown();
  publish(20, 40);
  EXPECT_TRUE(WaitFor([&] { return readiness().first == 503; })) << readiness().second;
  EXPECT_EQ(readiness().second, "{\"message\":\"waiting for: events store\"}\n");
  db.Start();
  EXPECT_TRUE(WaitFor([&] { return written() == 40; })) << written();
  EXPECT_TRUE(WaitFor([&] { return readiness().first == 200; })) << readiness().second;
  const std::string out = StopZarnexdata(*child);
  EXPECT_NE(out.find("events store unavailable, the batch waits for it"), std::string::npos);
  EXPECT_EQ(out.find("no valid events at message"), std::string::npos) << "a batch was taken for empty";
  fs::remove_all(dir);
}

// The metadata database (the test's own) restarts under the running process in each way an
// operator or a crash restarts it: each time the dictionary reads its tables and columns from it
// again, the process says it is ready, and a pushed event is written; while the database is away
// those reads are answered at once with an error, never held.
TEST(ZarnexdataProcess, TheMetadataRoutesServeAgainAfterEachRestartOfTheDatabase) {
  zc::testing::PrivatePostgres db;
  ASSERT_FALSE(db.URL().empty());
  const fs::path dir = fs::temp_directory_path() / fmt::format("zd-process-dbrestart-{}", ::getpid());
  fs::create_directories(dir);
  auto child = StartZarnexdata(dir, 1, "http://127.0.0.1:9/api/v1/zd-backend", "", db.URL());
  ASSERT_NE(child, nullptr);
  httpclient::Client http;
  const std::string dict = "http://127.0.0.1:" + ServicePort(*child, "dictionary") + "/api/v1/zd-dictionary/secured";
  auto get = [&](const std::string& url) -> std::pair<int, std::string> {
    httpclient::Request req;
    req.url = url;
    auto answer = http.Do(req);
    if (!answer) return {0, answer.error().Message()};
    return {answer->status_code, answer->body};
  };
  const std::string ready = "http://127.0.0.1:" + ServicePort(*child, "supplier") + "/api/v1/data/ready";
  queue::Config qc;
  qc.HostName = "test";
  qc.JetStreamURLs = {zc::testing::OwnNatsURL()};
  auto pub = qc.NewClient("zd-supplier", "zd.events", false);
  ASSERT_TRUE(pub);
  int pushed = 0;
  auto written = [&]() -> int {
    auto pool = pg::Pool::New(db.URL(), {.max_open = 1, .max_idle = 0});
    if (!pool) return -1;
    auto rs = (*pool)->Run(Context(), pg::Statement::Dynamic(
        "SELECT count(DISTINCT nanoseconds) FROM events WHERE detector_type = 'restart'"), {});
    if (!rs || rs->Rows() == 0) return -1;
    return std::stoi(std::string(rs->At(0, 0).text()));
  };
  auto serves = [&](std::string_view phase) {
    SCOPED_TRACE(phase);
    auto tables = get(dict + "/events/tables");
    EXPECT_EQ(tables.first, 200) << tables.second;
    EXPECT_NE(tables.second.find("\"audit_events\""), std::string::npos) << tables.second;
    auto columns = get(dict + "/schema/columns");
    EXPECT_EQ(columns.first, 200) << columns.second.substr(0, 300);
    EXPECT_TRUE(WaitFor([&] { return get(ready).first == 200; })) << get(ready).second;
    ASSERT_FALSE((*pub)->PublishWrittenEvent(
        Context(), fmt::format(R"({{"team":"{}","team_reroz_id":1,"domain_id":3,"events":[{{"type":"detector",)"
                               R"("detector_type":"restart","time_utc":"2024-03-05T10:20:30","nanoseconds":{}}}],)"
                               R"("account_number":""}})",
                               kTeam, ++pushed)));
    EXPECT_TRUE(WaitFor([&] { return written() == pushed; })) << written();
  };
  auto away = [&](std::string_view phase) {
    SCOPED_TRACE(phase);
    auto tables = get(dict + "/events/tables");
    EXPECT_EQ(tables.first, 500) << tables.second;
  };
  serves("started");
  ASSERT_NO_FATAL_FAILURE(zc::testing::ThroughEachRestart(db, serves, away));
  db.Kill();
  away("killed");
  db.Start();
  serves("started after the kill");
  const std::string out = StopZarnexdata(*child);
  EXPECT_EQ(out.find("no valid events at message"), std::string::npos) << "a batch was taken for empty";
  fs::remove_all(dir);
}

// A metadata database that stops answering (frozen) holds a request no longer than
// ZARNEXDATA_POSTGRES_REQUEST_TIMEOUT (made short here) at each step: the dictionary's reads are
// answered as with the database down while it stays frozen, and served again, without a
// restart, once it goes on.
TEST(ZarnexdataProcess, AFrozenDatabaseHoldsARequestNoLongerThanItsBound) {
  zc::testing::PrivatePostgres db;
  ASSERT_FALSE(db.URL().empty());
  const fs::path dir = fs::temp_directory_path() / fmt::format("zd-process-dbfrozen-{}", ::getpid());
  fs::create_directories(dir);
  auto child = StartZarnexdata(dir, 1, "http://127.0.0.1:9/api/v1/zd-backend",
                               "ZARNEXDATA_POSTGRES_REQUEST_TIMEOUT=500ms\n", db.URL());
  ASSERT_NE(child, nullptr);
  const std::string dict = "http://127.0.0.1:" + ServicePort(*child, "dictionary") + "/api/v1/zd-dictionary/secured";
  auto get = [](const std::string& url) -> std::pair<int, std::string> {
    httpclient::Client http;
    httpclient::Request req;
    req.url = url;
    auto answer = http.Do(req);
    if (!answer) return {0, answer.error().Message()};
    return {answer->status_code, answer->body};
  };
  const std::string routes[] = {dict + "/events/tables", dict + "/events/fields"};
  for (const auto& url : routes) {
    auto r = get(url);
    EXPECT_EQ(r.first, 200) << url << ": " << r.second.substr(0, 300);
  }
  db.Stop();
  for (const auto& url : routes) {
    SCOPED_TRACE(url);
    auto answer = std::async(std::launch::async, [&] { return get(url); });
    if (answer.wait_for(zc::testing::kPatience) != std::future_status::ready) {
      db.Continue();
      ADD_FAILURE() << "the request still waits on the frozen database";
    }
    auto r = answer.get();
    EXPECT_EQ(r.first, 500) << r.second;
    EXPECT_NE(r.second.find("internal server error"), std::string::npos) << r.second;
  }
  db.Continue();
  for (const auto& url : routes) {
    auto r = get(url);
    EXPECT_EQ(r.first, 200) << url << ": " << r.second.substr(0, 300);
  }
  StopZarnexdata(*child);
  fs::remove_all(dir);
}

// The back end's check of a user's token reads the user and his team from the database: frozen,
// it holds the request no longer than the bound either, for a token the back end has checked
// before (the cloud's answer kept) as for a new one, and answers come again; once the database
// answers, so does the route.
TEST(ZarnexdataProcess, AFrozenDatabaseHoldsATokenCheckNoLongerThanItsBound) {
  testing::FakeCloud cloud;
  zc::testing::PrivatePostgres db;
  ASSERT_FALSE(db.URL().empty());
  zc::testing::NatsServer nats;
  ASSERT_TRUE(nats.Start());
  const fs::path dir = fs::temp_directory_path() / fmt::format("zd-process-frozencheck-{}", ::getpid());
  fs::create_directories(dir);
  const std::string extra = fmt::format(
      "ZARNEXDATA_REROZ_URL={}\nZARNEXDATA_INTERNAL_API_TOKEN=svc-0123456789abcdef0123456789abcdef\n"
      "ZARNEXDATA_JETSTREAM_URLS={}\nZARNEXDATA_POSTGRES_REQUEST_TIMEOUT=500ms\n",
      cloud.URL(), nats.URL());
  auto child = StartZarnexdata(dir, 1, "http://127.0.0.1:9/api/v1/zd-backend", extra, db.URL());
  ASSERT_NE(child, nullptr);
  queue::Config qc;
  qc.HostName = "test";
  qc.JetStreamURLs = {nats.URL()};
  auto creates = qc.NewClient("zd-cloud", "reroz.user.create", false);
  ASSERT_TRUE(creates);
  constexpr int64_t kUser = 424501;
  ASSERT_FALSE((*creates)->PublishEvent(
      Context(), fmt::format(R"({{"userID":{0},"userName":"p{0}@example.com","orgID":{0},"orgName":"p{0}@example.com"}})",
                             kUser)));
  ASSERT_TRUE(WaitFor([&] {
    return QueryTextOn(db.URL(), fmt::format("SELECT count(*) FROM users WHERE reroz_id = {}", kUser)) == "1";
  })) << child->Stdout();
  const std::string base = "http://127.0.0.1:" + ServicePort(*child, "backend") + "/api/v1/zd-backend";
  auto get = [&](const std::string& token) -> std::pair<int, std::string> {
    httpclient::Client http;
    httpclient::Request req;
    req.url = base + "/userInfo";
    req.header.Set("Authorization", "Bearer " + token);
    auto answer = http.Do(req);
    if (!answer) return {0, answer.error().Message()};
    return {answer->status_code, answer->body};
  };
  const std::string known = "user-" + std::to_string(kUser), fresh = "viewer-" + std::to_string(kUser);
  auto r = get(known);
  ASSERT_EQ(r.first, 200) << r.second;
  db.Stop();
  for (const auto& token : {known, fresh}) {
    SCOPED_TRACE(token);
    auto answer = std::async(std::launch::async, [&] { return get(token); });
    if (answer.wait_for(zc::testing::kPatience) != std::future_status::ready) {
      db.Continue();
      ADD_FAILURE() << "the token check still waits on the frozen database";
    }
    // A check that could not be made refuses no token: the caller is to come again.
    auto got = answer.get();
    EXPECT_EQ(got.first, 503) << got.second;
    EXPECT_EQ(got.second, R"({"code":503,"message":"token check failed"})") << got.second;
  }
  db.Continue();
  for (const auto& token : {known, fresh}) {
    r = get(token);
    EXPECT_EQ(r.first, 200) << token << ": " << r.second;
  }
  StopZarnexdata(*child);
  fs::remove_all(dir);
}

// Another instance holds a schema lock (its migrations under way, or its host gone while the
// database still keeps its session): the start says that it waits, and a stop asked for meanwhile
// ends the process with status 0, after what had started (nothing before the first list; the
// dictionary and the writer before the supplier's, and more before the back end's) has stopped in
// order. Once the lock is free a start comes up on the same database.
TEST(ZarnexdataProcess, AStopWhileAnotherInstanceHoldsASchemaLockEndsTheStart) {
  zc::testing::PrivatePostgres db;
  ASSERT_FALSE(db.URL().empty());
  struct Case {
    std::string table;
    bool services_started;
  };
  // The last waits half-way through a service's start, its queue clients made and not yet kept.
  for (const Case& c : {Case{"schema_entities_migrations", false}, Case{"recoveries_migrations", true},
                        Case{"dashboard_migrations", true}}) {
    SCOPED_TRACE(c.table);
    const fs::path dir = fs::temp_directory_path() / fmt::format("zd-process-lockwait-{}-{}", ::getpid(), c.table);
    fs::create_directories(dir);
    auto holder = pg::Pool::New(db.URL(), {.max_open = 1, .max_idle = 1});
    ASSERT_TRUE(holder) << holder.error().Message();
    auto lease = (*holder)->Acquire(Context());
    ASSERT_TRUE(lease) << lease.error().Message();
    const std::string key = "hashtext('zarnexdata migrations " + c.table + "')";
    ASSERT_TRUE(
        (*lease)->Run(Context(), pg::Statement::Dynamic("SELECT pg_advisory_lock(" + key + ")::text"), {}, false));
    auto child = LaunchZarnexdata(dir, 1, "http://127.0.0.1:9/api/v1/zd-backend", "", db.URL());
    ASSERT_NE(child, nullptr);
    // It waits once its session asks for the lock.
    const auto asking = pg::Statement::Dynamic(
        "SELECT count(*)::text FROM pg_stat_activity WHERE query LIKE '%pg_try_advisory_lock(hashtext(''zarnexdata "
        "migrations " + c.table + "'')%' AND pid <> pg_backend_pid()");
    EXPECT_TRUE(WaitFor(
        [&] {
          auto rs = (*lease)->Run(Context(), asking, {}, false);
          return rs && rs->Rows() > 0 && rs->At(0, 0).text() != "0";
        },
        90000))
        << child->Stdout() << child->Stderr();
    EXPECT_TRUE(WaitFor([&] { return child->Stdout().find("waiting for another instance's schema changes") !=
                                     std::string::npos; }))
        << child->Stdout();
    EXPECT_FALSE(child->Signal(SIGTERM));
    auto ended = std::async(std::launch::async, [&] { return child->Wait(); });
    if (ended.wait_for(zc::testing::kPatience) != std::future_status::ready) {
      ADD_FAILURE() << "the stop was not taken while the start waited";
      (void)child->Kill();
    }
    const auto st = ended.get();
    const std::string out = child->Stdout();
    EXPECT_EQ(st.code, 0) << out << child->Stderr();
    EXPECT_NE(out.find("a stop was asked for during start-up"), std::string::npos) << out;
    EXPECT_EQ(out.find("starting debug and profiler web-server"), std::string::npos) << out;
    EXPECT_EQ(out.find("\"level\":\"fatal\""), std::string::npos) << out;
    EXPECT_EQ(out.find("Writer's events service successfully started") != std::string::npos, c.services_started) << out;
    EXPECT_EQ(out.find("writer service successfully stopped") != std::string::npos, c.services_started) << out;
    (void)(*lease)->Run(Context(), pg::Statement::Dynamic("SELECT pg_advisory_unlock(" + key + ")::text"), {},
                        false);
    lease->Reset();
    auto again = StartZarnexdata(dir, 1, "http://127.0.0.1:9/api/v1/zd-backend", "", db.URL());
    ASSERT_NE(again, nullptr);
    StopZarnexdata(*again);
    fs::remove_all(dir);
  }
}

// A metadata database that does not answer at start (its host frozen, or cut off) holds the start
// for at most the bound of its first check; a stop asked for meanwhile ends the process with
// status 0 and no fatal line, as any stop during start-up does.
TEST(ZarnexdataProcess, AStopWhileTheDatabaseDoesNotAnswerAtStartEndsTheProcess) {
  zc::testing::PrivatePostgres db;
  ASSERT_FALSE(db.URL().empty());
  const fs::path dir = fs::temp_directory_path() / fmt::format("zd-process-silentdb-{}", ::getpid());
  fs::create_directories(dir);
  db.Stop();
  auto child = LaunchZarnexdata(dir, 1, "http://127.0.0.1:9/api/v1/zd-backend", "", db.URL());
  ASSERT_NE(child, nullptr);
  EXPECT_TRUE(WaitFor([&] { return child->Stderr().find("Starting Reports service") != std::string::npos; }))
      << child->Stderr();
  EXPECT_FALSE(child->Signal(SIGTERM));
  auto ended = std::async(std::launch::async, [&] { return child->Wait(); });
  if (ended.wait_for(zc::testing::kPatience) != std::future_status::ready) {
    ADD_FAILURE() << "the stop was not taken while the start waited for the database";
    (void)child->Kill();
  }
  const auto st = ended.get();
  const std::string out = child->Stdout();
  EXPECT_EQ(st.code, 0) << out << child->Stderr();
  EXPECT_NE(out.find("a stop was asked for during start-up"), std::string::npos) << out;
  EXPECT_EQ(out.find("\"level\":\"fatal\""), std::string::npos) << out;
  db.Continue();
  fs::remove_all(dir);
}

// The database freezes (its host stalls) while the writer holds a batch: a stop still ends the
// process, and the events it held wait in the queue for the next start, which writes each once.
TEST(ZarnexdataProcess, AStopWhileTheDatabaseIsFrozenEndsTheProcessAndLosesNoEvent) {
  zc::testing::PrivatePostgres db;
  ASSERT_FALSE(db.URL().empty());
  const fs::path dir = fs::temp_directory_path() / fmt::format("zd-process-frozenstop-{}", ::getpid());
  fs::create_directories(dir);
  auto child = StartZarnexdata(dir, 3600, "http://127.0.0.1:9/api/v1/zd-backend", "", db.URL());
  ASSERT_NE(child, nullptr);
  queue::Config qc;
  qc.HostName = "test";
  qc.JetStreamURLs = {zc::testing::OwnNatsURL()};
  auto pub = qc.NewClient("zd-supplier", "zd.events", false);
  ASSERT_TRUE(pub);
  constexpr int kEvents = 5;
  for (int i = 0; i < kEvents; ++i) {
    ASSERT_FALSE((*pub)->PublishEvent(
        Context(), fmt::format(R"({{"team":"{}","team_reroz_id":1,"domain_id":3,"events":[{{"type":"detector",)"
                               R"("detector_type":"frozen","time_utc":"2024-03-05T10:20:30","nanoseconds":{}}}],)"
                               R"("account_number":""}})",
                               kTeam, i)));
  }
  // The writer takes them into its batch, which waits for the hourly timer.
  EXPECT_TRUE(WaitFor([&] { return WriterMessagesHeld() == kEvents; })) << WriterMessagesHeld();
  db.Stop();
  EXPECT_FALSE(child->Signal(SIGTERM));
  auto ended = std::async(std::launch::async, [&] { return child->Wait(); });
  if (ended.wait_for(3 * zc::testing::kPatience) != std::future_status::ready) {
    ADD_FAILURE() << "the stop did not end the process while the database was frozen";
    (void)child->Kill();
  }
  const auto st = ended.get();
  EXPECT_EQ(st.code, 0) << child->Stdout() << child->Stderr();
  EXPECT_NE(child->Stdout().find("the events store did not answer within the stop's patience"), std::string::npos)
      << child->Stdout();
  db.Continue();
  const std::string written = "SELECT count(DISTINCT nanoseconds) FROM events WHERE detector_type = 'frozen'";
  const std::string rows = "SELECT count(*) FROM events WHERE detector_type = 'frozen'";
  auto again = StartZarnexdata(dir, 1, "http://127.0.0.1:9/api/v1/zd-backend", "", db.URL());
  ASSERT_NE(again, nullptr);
  EXPECT_TRUE(WaitFor([&] { return QueryTextOn(db.URL(), written) == std::to_string(kEvents); }))
      << QueryTextOn(db.URL(), written);
  StopZarnexdata(*again);
  EXPECT_EQ(QueryTextOn(db.URL(), rows), std::to_string(kEvents));
  fs::remove_all(dir);
}

TEST(ZarnexdataProcess, ATakenProfilingPortEndsTheProcess) {
  http::ServerOptions opts;
  opts.addr = "127.0.0.1:0";
  http::Server holder([](http::ResponseWriter&, http::Request&) {}, opts);
  ASSERT_FALSE(holder.Listen());
  const fs::path dir = fs::temp_directory_path() / fmt::format("zd-process-port-{}", ::getpid());
  fs::create_directories(dir);
  WriteEnv(dir / "zarnexdata.env", 1, holder.Port());
  auto r = process::Run(Context(), ZarnexdataCommand(dir));
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->status.code, 1) << r->out;
  EXPECT_NE(r->out.find("debug and profiler web-server start error"), std::string::npos) << r->out;
  fs::remove_all(dir);
}

// An events table that the schema cannot take (made by hand, without time_utc) stops the start at
// the first migration, before any service starts.
TEST(ZarnexdataProcess, AFailingSchemaUpdateEndsTheStart) {
  Exec("CREATE TABLE events (type text, seq bigint, domain__id bigint, team__id text)");
  const fs::path dir = fs::temp_directory_path() / fmt::format("zd-process-schema-{}", ::getpid());
  fs::create_directories(dir);
  WriteEnv(dir / "zarnexdata.env", 1, 0);
  auto r = process::Run(Context(), ZarnexdataCommand(dir));
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->status.code, 1) << r->out;
  EXPECT_NE(r->out.find("Schema update error: migrate schema: run migrations: create idx_event_date: "),
            std::string::npos)
      << r->out;
  EXPECT_EQ(r->out.find("Writer's events service successfully started"), std::string::npos);
  EXPECT_EQ(QueryText("SELECT count(*) FROM schema_migrations"), "0");
  fs::remove_all(dir);
}

TEST(ZarnexdataProcess, BadSettingsStopStartUp) {
  const fs::path dir = fs::temp_directory_path() / fmt::format("zd-process-bad-{}", ::getpid());
  fs::create_directories(dir);
  std::ofstream(dir / "env") << "ZARNEXDATA_POSTGRES_MAX_OPEN_CONNS=\n";
  process::Command cmd{.path = ZC_ZARNEXDATA_BIN, .args = {"-env-file", (dir / "env").string()},
                       .capture_stdout = true, .capture_stderr = true};
  auto r = process::Run(Context(), cmd);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status.code, 1);
  EXPECT_NE(r->out.find("Failed to load configuration: load config from env: "), std::string::npos) << r->out;

  process::Command missing{.path = ZC_ZARNEXDATA_BIN, .args = {"-env-file", (dir / "none").string()},
                           .capture_stdout = true, .capture_stderr = true};
  auto m = process::Run(Context(), missing);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->status.code, 1);
  EXPECT_NE(m->out.find("Failed to set environment variables from provided file: open env file"), std::string::npos)
      << m->out;

  // A batch timeout beyond 100 years overflowed the clock once the writer started.
  std::ofstream(dir / "long") << "ZARNEXDATA_EVENTS_STORAGE_BATCH_TIMEOUT_SEC=99999999999\n";
  process::Command long_batch{.path = ZC_ZARNEXDATA_BIN, .args = {"-env-file", (dir / "long").string()},
                              .capture_stdout = true, .capture_stderr = true};
  auto l = process::Run(Context(), long_batch);
  ASSERT_TRUE(l);
  EXPECT_EQ(l->status.code, 1);
  EXPECT_NE(l->out.find("Failed to load configuration: load config from env: ZARNEXDATA_EVENTS_STORAGE_BATCH_TIMEOUT_SEC "
                        "must be at most 3153600000 (100 years), not 99999999999"),
            std::string::npos)
      << l->out << l->err;

  process::Command unknown{.path = ZC_ZARNEXDATA_BIN, .args = {"-pathToEnv", "x"}, .capture_stderr = true};
  auto u = process::Run(Context(), unknown);
  ASSERT_TRUE(u);
  EXPECT_EQ(u->status.code, 2);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace zc::data

namespace zc::data {
namespace {

// zarnexdata started beside a running cloud (its back end on a free port, asking the cloud with
// the service token), once the cloud's user `user_id` has been announced on the provisioning
// subject and the back end has made his account; null (with the failure recorded) otherwise.
std::shared_ptr<process::Child> StartBesideTheCloud(const fs::path& dir, const std::string& cloud_url,
                                                    const std::string& service_token, int64_t user_id,
                                                    const std::string& email, const std::string& extra = "") {
  const int backend_port = zc::testing::FreeLoopbackPort();
  fs::create_directories(dir);
  auto child = StartZarnexdata(dir, 1, fmt::format("http://127.0.0.1:{}/api/v1/zd-backend", backend_port),
                               fmt::format("ZARNEXDATA_BACKEND_PORT={}\nZARNEXDATA_REROZ_URL={}\n"
                                           "ZARNEXDATA_INTERNAL_API_TOKEN={}\n{}",
                                           backend_port, cloud_url, service_token, extra));
  if (!child) {
    ADD_FAILURE() << "zarnexdata did not start";
    return nullptr;
  }
  if (ServicePort(*child, "backend") != std::to_string(backend_port)) {
    ADD_FAILURE() << "the back end does not listen on " << backend_port << ": " << child->Stdout();
    return nullptr;
  }
  queue::Config qc;
  qc.HostName = "test";
  qc.JetStreamURLs = {zc::testing::OwnNatsURL()};
  auto created = qc.NewClient("zd-cloud-" + std::to_string(user_id), "reroz.user.create", false);
  if (!created) {
    ADD_FAILURE() << created.error().Message();
    return nullptr;
  }
  if (auto err = (*created)->PublishEvent(
          Context(), fmt::format(R"({{"userID":{0},"userName":"{1}","orgID":{0},"orgName":"{1}"}})", user_id, email));
      err) {
    ADD_FAILURE() << err.Message();
    return nullptr;
  }
  const std::string count = fmt::format("SELECT count(*) FROM users WHERE reroz_id = {}", user_id);
  if (!WaitFor([&] { return QueryText(count) == "1"; })) {
    ADD_FAILURE() << "the back end made no account for " << email << ": " << child->Stdout();
    return nullptr;
  }
  return child;
}

// zarnexdata started with the file scripts/dev-env --zarnexdata writes: its back end reaches the
// report scheduler the process runs itself, so a user's report is deleted (the scheduler drops the
// report's tasks first). The file's fixed ports move to free ones, in the listeners and in the
// settings that name them alike; its database, queue and cloud are the test's.
TEST(ZarnexdataProcess, TheDevelopmentFileDeletesAReportThroughItsOwnScheduler) {
  testing::FakeCloud cloud;
  const fs::path dir = fs::temp_directory_path() / fmt::format("zd-process-dev-{}", ::getpid());
  fs::create_directories(dir);
  auto made_env = zc::testing::RunShell("ZC_STATE='" + (dir / "secrets").string() + "' bash '" ZC_SOURCE_DIR
                                        "/scripts/dev-env' --zarnexdata");
  ASSERT_EQ(made_env.status, 0) << made_env.out;
  std::map<std::string, std::string> vars;
  for (size_t start = 0; start < made_env.out.size();) {
    size_t end = made_env.out.find('\n', start);
    std::string line = made_env.out.substr(start, end == std::string::npos ? std::string::npos : end - start);
    start = end == std::string::npos ? made_env.out.size() : end + 1;
    if (auto eq = line.find('='); eq != std::string::npos) vars[line.substr(0, eq)] = line.substr(eq + 1);
  }
  const int backend_port = zc::testing::FreeLoopbackPort();
  std::map<int, int> moves;
  for (const char* key : {"ZARNEXDATA_BACKEND_PORT", "ZARNEXDATA_DICTIONARY_PORT", "ZARNEXDATA_SUPPLIER_PORT",
                          "ZARNEXDATA_SCHEDULER_PORT"}) {
    ASSERT_TRUE(vars.contains(key)) << key;
    moves[std::stoi(vars[key])] =
        std::string(key) == "ZARNEXDATA_BACKEND_PORT" ? backend_port : zc::testing::FreeLoopbackPort();
  }
  zc::testing::MovePorts(vars, moves);
  vars["ZARNEXDATA_POSTGRES_URL"] = DatabaseURL();
  vars["ZARNEXDATA_JETSTREAM_URLS"] = zc::testing::OwnNatsURL();
  vars["ZARNEXDATA_REROZ_URL"] = cloud.URL();
  // The cloud's stand-in admits the service token "svc-0123456789abcdef0123456789abcdef" (the file shares its token with the cloud).
  vars["ZARNEXDATA_INTERNAL_API_TOKEN"] = "svc-0123456789abcdef0123456789abcdef";
  // Listeners the file leaves at their fixed ports.
  vars["ZARNEXDATA_PROFILER_PORT"] = "0";
  vars["ZARNEXDATA_QUERY_PORT"] = "0";
  {
    std::ofstream env(dir / "zarnexdata.env");
    for (const auto& [k, v] : vars) env << k << "=" << v << "\n";
  }
  auto started = process::Start(ZarnexdataCommand(dir));
  ASSERT_TRUE(started) << started.error().Message();
  auto child = *started;
  ASSERT_TRUE(WaitFor([&] { return child->Stdout().find("starting debug and profiler web-server") != std::string::npos; },
                      90000))
      << child->Stdout() << child->Stderr();
  ASSERT_EQ(ServicePort(*child, "backend"), std::to_string(backend_port)) << child->Stdout();
  ASSERT_EQ(ServicePort(*child, "scheduler"), vars["ZARNEXDATA_SCHEDULER_PORT"]) << child->Stdout();

  // The cloud announces its user; the user makes a report and deletes it.
  queue::Config qc;
  qc.HostName = "test";
  qc.JetStreamURLs = {zc::testing::OwnNatsURL()};
  auto created = qc.NewClient("zd-cloud", "reroz.user.create", false);
  ASSERT_TRUE(created);
  ASSERT_FALSE((*created)->PublishEvent(
      Context(), R"({"userID":434343,"userName":"dev@example.com","orgID":434343,"orgName":"dev@example.com"})"));
  ASSERT_TRUE(WaitFor([] { return QueryText("SELECT count(*) FROM users WHERE reroz_id = 434343") == "1"; }))
      << child->Stdout();
  httpclient::Client http;
  const std::string base = "http://127.0.0.1:" + std::to_string(backend_port) + "/api/v1/zd-backend";
  auto send = [&](std::string method, const std::string& url, std::string body) {
    httpclient::Request req;
    req.method = std::move(method);
    req.url = url;
    req.header.Set("Authorization", "Bearer user-434343");
    req.header.Set("Content-Type", "application/json");
    req.body = std::move(body);
    auto r = http.Do(req);
    EXPECT_TRUE(r) << r.error().Message();
    return r ? *r : httpclient::Response{};
  };
  auto made = send("POST", base + "/reports",
                   R"({"name":"Dev report","presetId":"00e2b668-af77-458c-acd9-78debc9e94da","content":{"dev":1}})");
  ASSERT_EQ(made.status_code, 200) << made.body;
  const std::string report_id = QueryText("SELECT id FROM reports WHERE name = 'Dev report'");
  auto deleted = send("DELETE", base + "/reports/" + report_id, "");
  EXPECT_EQ(deleted.status_code, 204) << deleted.body << child->Stdout();
  EXPECT_EQ(send("GET", base + "/reports/" + report_id + "/content", "").status_code, 404);
  EXPECT_FALSE(child->Signal(SIGTERM));
  (void)child->Wait();
  fs::remove_all(dir);
}

// The road of a cloud user through the analytics services, over HTTP against the started
// program: the cloud announces the user on the queue, the back end makes the account, the user's
// token opens the back end's and the dictionary's routes, and once the cloud removes the user
// the back end refuses the token. The cloud's introspection is played by a loopback peer.
TEST(ZarnexdataProcess, ACloudUserTokenOpensTheAnalyticsRoutes) {
  testing::FakeCloud cloud;
  const int backend_port = zc::testing::FreeLoopbackPort();
  const std::string backend = "127.0.0.1:" + std::to_string(backend_port);
  const fs::path dir = fs::temp_directory_path() / fmt::format("zd-process-road-{}", ::getpid());
  fs::create_directories(dir);
  auto child = StartZarnexdata(dir, 1, "http://" + backend + "/api/v1/zd-backend",
                               fmt::format("ZARNEXDATA_BACKEND_PORT={}\nZARNEXDATA_REROZ_URL={}\n"
                                           "ZARNEXDATA_INTERNAL_API_TOKEN=svc-0123456789abcdef0123456789abcdef\n",
                                           backend_port, cloud.URL()));
  ASSERT_NE(child, nullptr);
  ASSERT_EQ(ServicePort(*child, "backend"), std::to_string(backend_port)) << child->Stdout();
  const std::string dict = "127.0.0.1:" + ServicePort(*child, "dictionary");

  httpclient::Client http;
  auto get = [&](const std::string& url, const std::string& token) {
    httpclient::Request req;
    req.url = url;
    if (!token.empty()) req.header.Set("Authorization", token);
    auto r = http.Do(req);
    EXPECT_TRUE(r) << r.error().Message();
    return r ? *r : httpclient::Response{};
  };
  const std::string user_info = "http://" + backend + "/api/v1/zd-backend/userInfo";
  const std::string fields = "http://" + dict + "/api/v1/zd-dictionary/events/fields";
  constexpr int64_t kUser = 424242;
  const std::string token = "Bearer user-424242";

  // Before the cloud has announced the user, the token opens nothing.
  EXPECT_EQ(get(user_info, token).status_code, 401);

  queue::Config qc;
  qc.HostName = "test";
  qc.JetStreamURLs = {zc::testing::OwnNatsURL()};
  auto created = qc.NewClient("zd-cloud", "reroz.user.create", false);
  ASSERT_TRUE(created);
  ASSERT_FALSE((*created)->PublishEvent(
      Context(), R"({"userID":424242,"userName":"road@example.com","orgID":424242,"orgName":"road@example.com"})"));
  ASSERT_TRUE(WaitFor([] { return QueryText("SELECT count(*) FROM users WHERE reroz_id = 424242") == "1"; }))
      << child->Stdout();
  EXPECT_EQ(QueryText("SELECT name FROM teams WHERE reroz_id = 424242"), "road@example.com");

  auto info = get(user_info, token);
  EXPECT_EQ(info.status_code, 200) << info.body;
  EXPECT_EQ(info.body, R"({"canCreateReports":true,"localMode":null,"userId":")" +
                           QueryText("SELECT id FROM users WHERE reroz_id = 424242") + R"("})" "\n");
  auto share = get("http://" + backend + "/api/v1/zd-backend/user/share/token", token);
  EXPECT_EQ(share.status_code, 200);
  EXPECT_EQ(share.body, R"({"shareToken":"st-424242"})" "\n");
  // The user's team got copies of the twenty built-in presets; the user makes a report of its own,
  // reads it back and deletes it.
  const std::string user_id = QueryText("SELECT id FROM users WHERE reroz_id = 424242");
  EXPECT_TRUE(WaitFor([] {
    return QueryText("SELECT count(*) FROM reports r JOIN teams t ON t.id = r.team_id WHERE t.reroz_id = 424242") == "20";
  }));
  const std::string base = "http://" + backend + "/api/v1/zd-backend";
  auto list = get(base + "/users/" + user_id + "/reports", token);
  EXPECT_EQ(list.status_code, 200) << list.body;
  EXPECT_EQ(std::count(list.body.begin(), list.body.end(), '{'), 20) << list.body;
  auto send = [&](std::string method, const std::string& url, std::string body) {
    httpclient::Request req;
    req.method = std::move(method);
    req.url = url;
    req.header.Set("Authorization", token);
    req.header.Set("Content-Type", "application/json");
    req.body = std::move(body);
    auto r = http.Do(req);
    EXPECT_TRUE(r) << r.error().Message();
    return r ? *r : httpclient::Response{};
  };
  auto made = send("POST", base + "/reports",
                   R"({"name":"Road report","presetId":"00e2b668-af77-458c-acd9-78debc9e94da","content":{"road":1}})");
  ASSERT_EQ(made.status_code, 200) << made.body;
  const std::string report_id = QueryText("SELECT id FROM reports WHERE name = 'Road report'");
  auto content = get(base + "/reports/" + report_id + "/content", token);
  EXPECT_EQ(content.body, R"({"result":{"road":1}})" "\n");
  EXPECT_EQ(send("DELETE", base + "/reports/" + report_id, "").status_code, 204);
  EXPECT_EQ(get(base + "/reports/" + report_id + "/content", token).status_code, 404);

  // A dashboard of the user's: made, read back, deleted. The token of user-424242 holds the report
  // and share rights only, so the dashboard routes refuse it; the cloud's answer for an "admin-"
  // token of the same user holds every right.
  const std::string admin = "Bearer admin-424242";
  auto refused_dash = send("POST", base + "/dashboards", R"({"title":"Road","description":"","tags":"","lang":"en","revision":"1","version":1})");
  EXPECT_EQ(refused_dash.status_code, 403) << refused_dash.body;
  httpclient::Request create_dash;
  create_dash.method = "POST";
  create_dash.url = base + "/dashboards";
  create_dash.header.Set("Authorization", admin);
  create_dash.header.Set("Content-Type", "application/json");
  create_dash.body = R"({"title":"Road","description":"","tags":"","lang":"en","revision":"1","version":1,"widgets":[]})";
  auto dash = http.Do(create_dash);
  ASSERT_TRUE(dash);
  ASSERT_EQ(dash->status_code, 200) << dash->body;
  const std::string dash_id = QueryText("SELECT id FROM dashboards WHERE title = 'Road'");
  auto read_dash = get(base + "/dashboards/" + dash_id, admin);
  EXPECT_EQ(read_dash.status_code, 200);
  EXPECT_NE(read_dash.body.find(R"("owner":true)"), std::string::npos) << read_dash.body;
  // A whole body of JSON null is a dashboard with nothing given: refused as the empty object is,
  // and nothing is made or changed.
  const std::string dashboards = QueryText("SELECT count(*) FROM dashboards");
  for (const auto& [method, url] : {std::pair<std::string, std::string>{"POST", base + "/dashboards"},
                                    std::pair<std::string, std::string>{"PUT", base + "/dashboards/" + dash_id}}) {
    httpclient::Request nothing = create_dash;
    nothing.method = method;
    nothing.url = url;
    nothing.body = "null";
    auto refused_null = http.Do(nothing);
    ASSERT_TRUE(refused_null);
    EXPECT_EQ(refused_null->status_code, 422) << method << " " << refused_null->body;
    EXPECT_EQ(refused_null->body, R"({"code":602,"message":"description in body is required"})");
  }
  EXPECT_EQ(QueryText("SELECT count(*) FROM dashboards"), dashboards);
  EXPECT_EQ(QueryText("SELECT title FROM dashboards WHERE id = '" + dash_id + "'"), "Road");
  httpclient::Request delete_dash;
  delete_dash.method = "DELETE";
  delete_dash.url = base + "/dashboards/" + dash_id;
  delete_dash.header.Set("Authorization", admin);
  auto deleted_dash = http.Do(delete_dash);
  ASSERT_TRUE(deleted_dash);
  EXPECT_EQ(deleted_dash->status_code, 204);
  EXPECT_EQ(get(base + "/dashboards/" + dash_id, admin).status_code, 404);

  // The dictionary asks the back end's claims route for the same token.
  auto dict_fields = get(fields, token);
  EXPECT_EQ(dict_fields.status_code, 200) << dict_fields.body;
  EXPECT_NE(dict_fields.body.find("\"name\""), std::string::npos);
  // Refused where due: no token, a token the cloud does not know, a token without the rights.
  EXPECT_EQ(get(user_info, "").status_code, 401);
  EXPECT_EQ(get(user_info, "Bearer forged").status_code, 401);
  EXPECT_EQ(get(user_info, "norights-424242").status_code, 403);
  EXPECT_EQ(get(fields, "norights-424242").status_code, 401);
  EXPECT_EQ(get(fields, "Bearer forged").status_code, 401);
  // The claims route is the system's own: the back end's service token admits, nothing else.
  const std::string claims = "http://" + backend + "/api/v1/zd-backend/secured/auth/zarnexnet?userId=424242";
  httpclient::Request as_service;
  as_service.url = claims;
  as_service.header.Set("X-Service-Token", "svc-0123456789abcdef0123456789abcdef");
  as_service.header.Set("X-Forwarded-For", "203.0.113.7");
  auto admitted = http.Do(as_service);
  ASSERT_TRUE(admitted);
  EXPECT_EQ(admitted->status_code, 200) << admitted->body;
  as_service.header.Set("X-Service-Token", "other");
  auto refused = http.Do(as_service);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status_code, 401);

  // The cloud removes the user: the account goes, and the token is refused.
  auto deleted = qc.NewClient("zd-cloud", "reroz.user.delete", false);
  ASSERT_TRUE(deleted);
  ASSERT_FALSE((*deleted)->PublishEvent(Context(), fmt::format(R"({{"userId":{}}})", kUser)));
  ASSERT_TRUE(WaitFor([] {
    return QueryText("SELECT count(*) FROM users WHERE reroz_id = 424242 AND deleted_at IS NULL") == "0";
  })) << child->Stdout();
  auto after = get(user_info, token);
  EXPECT_EQ(after.status_code, 401);
  EXPECT_EQ(after.body, R"({"description":"authentication failed","inner":null,"stacktrace":"stacktrace content masked"})" "\n");

  auto metrics = get("http://" + backend + "/api/v1/zd-backend/metrics", "");
  EXPECT_NE(metrics.body.find(R"(backend_roder_events_processed_total{eventType="reroz.user.create"} 1)"),
            std::string::npos) << metrics.body;
  const std::string out = StopZarnexdata(*child);
  EXPECT_EQ(out.find("user-424242"), std::string::npos) << "a token reached the log";
  fs::remove_all(dir);
}


// A dashboard template the start-up brings (the shipped "Events by detector"), installed by a
// cloud user: its chart's query, POSTed to the query service as the dashboard page sends it,
// answers today's events of the user's domains counted per detector type.
TEST(ZarnexdataProcess, AnInstalledShippedDashboardsChartAnswersItsRows) {
  testing::FakeCloud cloud;
  const int backend_port = zc::testing::FreeLoopbackPort();
  const std::string backend = "127.0.0.1:" + std::to_string(backend_port);
  const fs::path dir = fs::temp_directory_path() / fmt::format("zd-process-template-{}", ::getpid());
  fs::create_directories(dir);
  auto child = StartZarnexdata(dir, 1, "http://" + backend + "/api/v1/zd-backend",
                               fmt::format("ZARNEXDATA_BACKEND_PORT={}\nZARNEXDATA_REROZ_URL={}\n"
                                           "ZARNEXDATA_INTERNAL_API_TOKEN=svc-0123456789abcdef0123456789abcdef\n",
                                           backend_port, cloud.URL()));
  ASSERT_NE(child, nullptr);
  queue::Config qc;
  qc.HostName = "test";
  qc.JetStreamURLs = {zc::testing::OwnNatsURL()};
  auto created = qc.NewClient("zd-cloud", "reroz.user.create", false);
  ASSERT_TRUE(created);
  ASSERT_FALSE((*created)->PublishEvent(
      Context(), R"({"userID":424242,"userName":"road@example.com","orgID":424242,"orgName":"road@example.com"})"));
  ASSERT_TRUE(WaitFor([] { return QueryText("SELECT count(*) FROM users WHERE reroz_id = 424242") == "1"; }))
      << child->Stdout();
  const std::string team = QueryText("SELECT id FROM teams WHERE reroz_id = 424242");
  const std::string token = "Bearer admin-424242";
  httpclient::Client http;
  auto call = [&](std::string method, const std::string& url, std::string body = "") {
    httpclient::Request req;
    req.method = std::move(method);
    req.url = url;
    req.header.Set("Authorization", token);
    if (!body.empty()) req.header.Set("Content-Type", "application/json");
    req.body = std::move(body);
    auto r = http.Do(req);
    EXPECT_TRUE(r) << r.error().Message();
    return r ? *r : httpclient::Response{};
  };
  const std::string base = "http://" + backend + "/api/v1/zd-backend";
  const std::string id = "86c3d666-631c-4bed-9d85-212e3ff3576a";
  auto installed = call("PUT", base + "/dashboards/" + id + "/install");
  ASSERT_EQ(installed.status_code, 200) << installed.body << child->Stdout();
  EXPECT_NE(installed.body.find(R"("installed":true)"), std::string::npos) << installed.body;
  auto read = call("GET", base + "/dashboards/" + id);
  ASSERT_EQ(read.status_code, 200) << read.body;
  auto dashboard = boost::json::parse(read.body).as_object();
  EXPECT_EQ(dashboard["title"].as_string(), "Events by detector");
  const auto& widgets = dashboard["widgets"].as_array();
  ASSERT_EQ(widgets.size(), 1u) << read.body;
  const std::string query = boost::json::serialize(widgets[0].as_object().at("query"));

  // Today's events of the user's domain 3 (two people counted, a queue) and of a domain the user
  // holds no rights on, which the chart leaves out.
  Exec(fmt::format(R"sql(
INSERT INTO events (team__id, domain__id, type, detector_type, time_utc, id, camera_id)
SELECT '{0}'::uuid, d, 'detector', t, date_trunc('day', timezone('UTC', now())) + make_interval(secs => g),
       md5('template road' || g)::uuid, 'cam1'
FROM (VALUES (1, 3, 'People'), (2, 3, 'People'), (3, 3, 'QueueDetected'), (4, 9, 'People')) v(g, d, t);
)sql", team));
  const std::string query_base = "http://127.0.0.1:" + ServicePort(*child, "query") + "/api/v2/zd-query";
  auto rows = call("POST", query_base + "/query", query);
  EXPECT_EQ(rows.status_code, 200) << rows.body << " for " << query << child->Stdout();
  EXPECT_EQ(rows.body, R"({"compare":null,"delta":0,"result":[{"count":2,"detector":"People"},)"
                       R"({"count":1,"detector":"QueueDetected"}]})" "\n")
      << query;
  StopZarnexdata(*child);
  fs::remove_all(dir);
}

// Cloud users announced while the queue server restarts and while the metadata database is away:
// each user announced is made once the server or database is back, with its team's copies of the
// twenty presets, and opens the analytics routes with its token; a user removed meanwhile is gone
// and refused. A user removed and announced again at once ends made. While the cloud cannot be
// asked, a user's token is neither taken nor refused: the routes ask the caller to come again.
TEST(ZarnexdataProcess, UsersAnnouncedWhileTheQueueOrTheDatabaseRestartsAreMadeOnceTheyAreBack) {
  testing::FakeCloud cloud;
  zc::testing::PrivatePostgres db;
  ASSERT_FALSE(db.URL().empty());
  zc::testing::NatsServer nats;
  ASSERT_TRUE(nats.Start());
  const int backend_port = zc::testing::FreeLoopbackPort();
  const fs::path dir = fs::temp_directory_path() / fmt::format("zd-process-provisioning-{}", ::getpid());
  fs::create_directories(dir);
  auto child = StartZarnexdata(dir, 1, fmt::format("http://127.0.0.1:{}/api/v1/zd-backend", backend_port),
                               fmt::format("ZARNEXDATA_BACKEND_PORT={}\nZARNEXDATA_REROZ_URL={}\n"
                                           "ZARNEXDATA_INTERNAL_API_TOKEN=svc-0123456789abcdef0123456789abcdef\nZARNEXDATA_JETSTREAM_URLS={}\n",
                                           backend_port, cloud.URL(), nats.URL()),
                               db.URL());
  ASSERT_NE(child, nullptr);
  ASSERT_EQ(ServicePort(*child, "backend"), std::to_string(backend_port)) << child->Stdout();
  auto text = [&](const std::string& sql) { return QueryTextOn(db.URL(), sql); };
  // Made: one live user and the team's twenty copies; gone: no live user.
  auto made = [&](int64_t id) {
    return text(fmt::format("SELECT count(*) FROM users WHERE reroz_id = {} AND deleted_at IS NULL", id)) == "1" &&
           text(fmt::format("SELECT count(*) FROM reports r JOIN teams t ON t.id = r.team_id WHERE t.reroz_id = {} "
                            "AND t.deleted_at IS NULL AND r.deleted_at IS NULL",
                            id)) == "20";
  };
  auto gone = [&](int64_t id) {
    return text(fmt::format("SELECT count(*) FROM users WHERE reroz_id = {} AND deleted_at IS NULL", id)) == "0";
  };
  queue::Config qc;
  qc.HostName = "test";
  qc.JetStreamURLs = {nats.URL()};
  auto creates = qc.NewClient("zd-cloud", "reroz.user.create", false);
  auto deletes = qc.NewClient("zd-cloud", "reroz.user.delete", false);
  ASSERT_TRUE(creates && deletes);
  auto announce = [&](int64_t id) {
    ASSERT_FALSE((*creates)->PublishEvent(
        Context(), fmt::format(R"({{"userID":{0},"userName":"p{0}@example.com","orgID":{0},"orgName":"p{0}@example.com"}})", id)));
  };
  auto remove = [&](int64_t id) { ASSERT_FALSE((*deletes)->PublishEvent(Context(), fmt::format(R"({{"userId":{}}})", id))); };
  httpclient::Client http;
  auto user_info = [&](int64_t id, std::string_view kind = "user") {
    httpclient::Request req;
    req.url = fmt::format("http://127.0.0.1:{}/api/v1/zd-backend/userInfo", backend_port);
    req.header.Set("Authorization", fmt::format("Bearer {}-{}", kind, id));
    auto r = http.Do(req);
    return r ? r->status_code : 0;
  };
  constexpr int64_t kA = 424301, kB = 424302, kC = 424303;
  announce(kA);
  ASSERT_TRUE(WaitFor([&] { return made(kA); })) << child->Stdout();

  // The queue server restarts: the subscriptions take what is announced after it.
  nats.Stop();
  ASSERT_TRUE(nats.Start());
  ASSERT_TRUE(WaitFor([&] { return (*creates)->Connected() && (*deletes)->Connected(); }));
  announce(kC);
  EXPECT_TRUE(WaitFor([&] { return made(kC); })) << child->Stdout();

  // The database goes away: what is announced meanwhile fails, is handed again, and is done once
  // the database is back.
  db.ShutDown();
  announce(kB);
  remove(kA);
  ASSERT_TRUE(WaitFor([&] { return child->Stdout().find("failed to handle user creation event") != std::string::npos; }))
      << child->Stdout();
  // Meanwhile a token cannot be checked against the accounts: neither taken nor refused.
  EXPECT_EQ(user_info(kC), 503);
  db.Start();
  EXPECT_TRUE(WaitFor([&] { return made(kB); })) << child->Stdout();
  EXPECT_TRUE(WaitFor([&] { return gone(kA); })) << child->Stdout();
  EXPECT_EQ(user_info(kB), 200);
  EXPECT_EQ(user_info(kA), 401);

  // Removed and announced again at once (the two subjects are handled apart): made in the end.
  remove(kC);
  announce(kC);
  EXPECT_TRUE(WaitFor([&] {
    return text(fmt::format("SELECT count(*) FROM users WHERE reroz_id = {}", kC)) == "2" && made(kC);
  })) << child->Stdout();
  EXPECT_EQ(user_info(kC), 200);

  // The cloud cannot be asked: a token not checked before is neither taken nor refused.
  cloud.SetStopped(true);
  EXPECT_EQ(user_info(kB, "admin"), 503);
  cloud.SetStopped(false);
  EXPECT_EQ(user_info(kB, "admin"), 200);
  StopZarnexdata(*child);
  fs::remove_all(dir);
}

// The database freezes (its host stalls) while the provisioning makes an announced user: a stop
// still ends the process within its patience, and the announcement, never settled, is handed to
// the next start, which makes the user once.
TEST(ZarnexdataProcess, AStopWhileAUserIsMadeOnAFrozenDatabaseEndsAndTheNextStartMakesIt) {
  testing::FakeCloud cloud;
  zc::testing::PrivatePostgres db;
  ASSERT_FALSE(db.URL().empty());
  zc::testing::NatsServer nats;
  ASSERT_TRUE(nats.Start());
  const fs::path dir = fs::temp_directory_path() / fmt::format("zd-process-frozenuser-{}", ::getpid());
  fs::create_directories(dir);
  const std::string extra = fmt::format("ZARNEXDATA_REROZ_URL={}\nZARNEXDATA_INTERNAL_API_TOKEN=svc-0123456789abcdef0123456789abcdef\n"
                                        "ZARNEXDATA_JETSTREAM_URLS={}\nZARNEXDATA_LOG_LEVEL=debug\n",
                                        cloud.URL(), nats.URL());
  auto child = StartZarnexdata(dir, 1, "http://127.0.0.1:9/api/v1/zd-backend", extra, db.URL());
  ASSERT_NE(child, nullptr);
  auto text = [&](const std::string& sql) { return QueryTextOn(db.URL(), sql); };
  auto made = [&](int64_t id) {
    return text(fmt::format("SELECT count(*) FROM users WHERE reroz_id = {} AND deleted_at IS NULL", id)) == "1" &&
           text(fmt::format("SELECT count(*) FROM reports r JOIN teams t ON t.id = r.team_id WHERE t.reroz_id = {} "
                            "AND t.deleted_at IS NULL AND r.deleted_at IS NULL",
                            id)) == "20";
  };
  queue::Config qc;
  qc.HostName = "test";
  qc.JetStreamURLs = {nats.URL()};
  auto creates = qc.NewClient("zd-cloud", "reroz.user.create", false);
  ASSERT_TRUE(creates);
  auto announce = [&](int64_t id) {
    ASSERT_FALSE((*creates)->PublishEvent(
        Context(), fmt::format(R"({{"userID":{0},"userName":"p{0}@example.com","orgID":{0},"orgName":"p{0}@example.com"}})", id)));
  };
  auto handled = [&] {
    const std::string out = child->Stdout();
    size_t n = 0;
    for (auto at = out.find("got cloud user creation event"); at != std::string::npos;
         at = out.find("got cloud user creation event", at + 1)) {
      ++n;
    }
    return n;
  };
  constexpr int64_t kBefore = 424401, kFrozen = 424402;
  announce(kBefore);
  ASSERT_TRUE(WaitFor([&] { return made(kBefore); })) << child->Stdout();
  const size_t seen = handled();
  db.Stop();
  announce(kFrozen);
  // The provisioning has taken the announcement and waits on the database.
  EXPECT_TRUE(WaitFor([&] { return handled() > seen; })) << child->Stdout();
  EXPECT_FALSE(child->Signal(SIGTERM));
  auto ended = std::async(std::launch::async, [&] { return child->Wait(); });
  if (ended.wait_for(3 * zc::testing::kPatience) != std::future_status::ready) {
    ADD_FAILURE() << "the stop did not end the process while a user was made on a frozen database";
    (void)child->Kill();
  }
  const auto st = ended.get();
  EXPECT_EQ(st.code, 0) << child->Stdout() << child->Stderr();
  db.Continue();
  auto again = StartZarnexdata(dir, 1, "http://127.0.0.1:9/api/v1/zd-backend", extra, db.URL());
  ASSERT_NE(again, nullptr);
  EXPECT_TRUE(WaitFor([&] { return made(kFrozen); })) << again->Stdout();
  StopZarnexdata(*again);
  EXPECT_TRUE(made(kBefore));
  EXPECT_EQ(text(fmt::format("SELECT count(*) FROM users WHERE reroz_id = {}", kFrozen)), "1");
  fs::remove_all(dir);
}

// The same road against the real cloud: local-zarnexcloud started as main runs it, a token from
// its version-1 login, zarnexdata's token check through the cloud's introspection and its share
// token from the cloud's service-to-service route, sent with zarnexdata's service token.
TEST(ZarnexdataProcess, ATokenOfTheStartedCloudOpensTheAnalyticsRoutes) {
  const std::string service_token(40, 'z');
  cloud::main::RunningBackend started(R"SQL(
INSERT INTO users (id, name, surname, password, salt, email, zn_password, locale, create_time) VALUES
  (424243, 'Road', 'Runner', encode(sha512(convert_to('pepperpepperpepperpepperpepper12' || 'Road pass 1!', 'UTF8')), 'hex'),
   'pepperpepperpepperpepperpepper12', 'runner@example.com', '', 'en', now());
-- An administrator of the installation: the analytics rights come with the role.
INSERT INTO users_user_groups (user_id, user_group_id)
  SELECT 424243, g.id FROM user_groups g JOIN global_roles r ON r.id = g.global_role_id
  WHERE r.uid = 'aa225a98-d7a6-48be-903b-196a09dfcb7e' LIMIT 1;
-- A site of the user's, with a role on it.
INSERT INTO domain (id, create_user_id, create_time, name, mm_size, email_limit_per_day, type, vms_version, is_service)
  VALUES (424501, 424243, now(), 'Road site', 100, 2, 'vms/on-site', '{"version":"5.0"}', false);
INSERT INTO user_nodes (id, path, name, user_id) VALUES (424601, '1.u424243', 'runner', 424243);
INSERT INTO domain_nodes (id, path, name, domain_id, is_hidden) VALUES (424602, '1.d424501', 'road', 424501, false);
INSERT INTO policies (id, tree_users_id, tree_domains_id, tree_roles_id, user_node_path, domain_node_path, from_time)
  VALUES (424603, 424601, 424602, 1, '1.u424243', '1.d424501', now() - interval '1 day');
INSERT INTO direct_policies (policy_id, user_id, domain_id, role_id) VALUES (424603, 424243, 424501, 1);
-- A custom field of the site, with its value.
INSERT INTO domain_fields (id, name, type, required) VALUES (424701, 'account', 'string', false);
INSERT INTO domain_fields_values (field_id, domain_id, value) VALUES (424701, 424501, 'AC-77');
)SQL",
                                    [&](cloud::config::Config& c) {
                                      c.App().InternalAPIToken = service_token;
                                      c.Auth().ShareTokenTTL.Value = std::chrono::hours(24 * 30);
                                    },
                                    cloud::main::WithTunnel);  // the domain lists ask its registry
  const std::string cloud_url = "http://127.0.0.1:" + std::to_string(started.Port());
  httpclient::Client http;
  auto call = [&](std::string method, const std::string& url, const std::string& auth, std::string body = "") {
    httpclient::Request req;
    req.method = std::move(method);
    req.url = url;
    if (!auth.empty()) req.header.Set("Authorization", auth);
    if (!body.empty()) req.header.Set("Content-Type", "application/json");
    req.body = std::move(body);
    auto r = http.Do(req);
    EXPECT_TRUE(r) << r.error().Message();
    return r ? *r : httpclient::Response{};
  };
  auto login = [&](const std::string& client) {
    auto r = call("POST", cloud_url + "/api/v1/users/login", "",
                  R"({"email":"runner@example.com","password":"Road pass 1!","clientId":")" + client + R"("})");
    EXPECT_EQ(r.status_code, 200) << r.body;
    auto o = boost::json::parse(r.body).as_object();
    return "Bearer " + std::string(o["resultObject"].as_object()["accessToken"].as_string());
  };
  const std::string token = login("road-web");

  const fs::path dir = fs::temp_directory_path() / fmt::format("zd-process-cloud-{}", ::getpid());
  auto child = StartBesideTheCloud(dir, cloud_url, service_token, 424243, "runner@example.com");
  ASSERT_NE(child, nullptr);
  const std::string base = "http://127.0.0.1:" + ServicePort(*child, "backend") + "/api/v1/zd-backend";

  // The cloud's token opens the back end's routes; the share token is one the cloud issued for
  // this user.
  auto info = call("GET", base + "/userInfo", token);
  EXPECT_EQ(info.status_code, 200) << info.body << child->Stdout();
  EXPECT_NE(info.body.find(R"("userId":")" + QueryText("SELECT id FROM users WHERE reroz_id = 424243") + "\""),
            std::string::npos) << info.body;
  auto share = call("GET", base + "/user/share/token", token);
  ASSERT_EQ(share.status_code, 200) << share.body << child->Stdout();
  const std::string share_token(boost::json::parse(share.body).as_object()["shareToken"].as_string());
  auto claims = call("POST", cloud_url + "/api/v1/auth/introspect", "", R"({"token":")" + share_token + R"("})");
  EXPECT_EQ(claims.status_code, 200) << claims.body;
  EXPECT_NE(claims.body.find(R"("UserID":424243)"), std::string::npos) << claims.body;
  EXPECT_NE(claims.body.find(R"("TokenType":"shareToken")"), std::string::npos) << claims.body;

  // The site's VMS pushes events with its domain token; the user's token finds them through the
  // query service and the dictionary; the query service's own client of the cloud reads the
  // user's domains for a report asked by the system's services.
  zc::model::Domain site;
  site.ID = 424501;
  const std::string domain_token = "Bearer " + started.Auth().GenerateDomainToken(site);
  auto pushed = call("POST", "http://127.0.0.1:" + ServicePort(*child, "supplier") + "/api/v1/data/any/push", domain_token,
                     R"([{"type":"motion","id":"a0000000-0000-4000-8000-000000000001","object_class":"cloud-road-1",)"
                     R"("time_utc":"2024-05-10T12:00:00"},)"
                     R"({"type":"motion","id":"a0000000-0000-4000-8000-000000000002","object_class":"cloud-road-2",)"
                     R"("time_utc":"2024-05-10T12:00:01"}])");
  ASSERT_EQ(pushed.status_code, 200) << pushed.body << child->Stdout();
  ASSERT_TRUE(WaitFor([] { return QueryText("SELECT count(*) FROM events WHERE domain__id = 424501") == "2"; }))
      << child->Stdout();
  // Its loader and that of another owner's site, whose server has the same name, each track a
  // recovery of missed events with their domain tokens: each lists and moves only its own.
  started.Sql(R"SQL(
INSERT INTO users (id, name, surname, password, salt, email, zn_password, locale, create_time) VALUES
  (424244, 'Other', 'Owner', '', 'pepperpepperpepperpepperpepper12', 'other-owner@example.com', '', 'en', now());
INSERT INTO domain (id, create_user_id, create_time, name, mm_size, email_limit_per_day, type, vms_version, is_service)
  VALUES (424502, 424244, now(), 'Other site', 100, 2, 'vms/on-site', '{"version":"5.0"}', false);
)SQL");
  {
    zc::model::Domain other;
    other.ID = 424502;
    const std::string other_token = "Bearer " + started.Auth().GenerateDomainToken(other);
    const std::string recovery = "http://127.0.0.1:" + ServicePort(*child, "supplier") + "/api/v1/data/recovery";
    auto recover = [&](const std::string& auth, int count) {
      auto r = call("POST", recovery, auth,
                    fmt::format(R"({{"from":"20240510T000000","to":"20240510T000030","count":{},"serverID":"Server1"}})",
                                count));
      EXPECT_EQ(r.status_code, 200) << r.body << child->Stdout();
      boost::system::error_code ec;
      auto v = boost::json::parse(r.body, ec);
      auto* id = !ec && v.is_object() ? v.as_object().if_contains("id") : nullptr;
      return id && id->is_string() ? std::string(id->as_string()) : std::string();
    };
    const std::string ours = recover(domain_token, 5), theirs = recover(other_token, 7);
    ASSERT_FALSE(ours.empty());
    ASSERT_FALSE(theirs.empty());
    for (const auto& [auth, own, foreign] : {std::tuple{domain_token, ours, theirs}, std::tuple{other_token, theirs, ours}}) {
      auto listed = call("GET", recovery + "/uncompleted?server_id=Server1", auth);
      EXPECT_EQ(listed.status_code, 200) << listed.body;
      EXPECT_NE(listed.body.find(own), std::string::npos) << listed.body;
      EXPECT_EQ(listed.body.find(foreign), std::string::npos) << listed.body;
      EXPECT_EQ(call("PUT", recovery + "/" + foreign + "/events/3", auth).status_code, 404);
    }
    EXPECT_EQ(call("PUT", recovery + "/" + theirs + "/events/7", other_token).status_code, 204);
    EXPECT_EQ(call("GET", recovery + "/uncompleted?server_id=Server1", other_token).body, "[]\n");
    EXPECT_NE(call("GET", recovery + "/uncompleted?server_id=Server1", domain_token).body.find(ours), std::string::npos);

    // Statuses of the events: the site gives its first event one; the other site, whose domain
    // token carries the same all-zero team, names both of the site's event ids later. The site's
    // events show with their latest status only the site's own one.
    const std::string status_url = "http://127.0.0.1:" + ServicePort(*child, "supplier") + "/api/v1/data/push/status";
    for (const auto& [auth, event, status] :
         {std::tuple{domain_token, "a0000000-0000-4000-8000-000000000001", "seen"},
          std::tuple{other_token, "a0000000-0000-4000-8000-000000000001", "foreign"},
          std::tuple{other_token, "a0000000-0000-4000-8000-000000000002", "foreign"}}) {
      auto given = call("POST", status_url, auth, fmt::format(R"({{"status":"{}","event_id":"{}"}})", status, event));
      ASSERT_EQ(given.status_code, 200) << given.body << child->Stdout();
    }
    ASSERT_TRUE(WaitFor([] { return QueryText("SELECT count(*) FROM statuses") == "3"; })) << child->Stdout();
    EXPECT_EQ(QueryText("SELECT string_agg(object_class || ':' || coalesce(status_status, '-'), ',' ORDER BY object_class) "
                        "FROM events_status WHERE domain__id = 424501"),
              "cloud-road-1:seen,cloud-road-2:-");
  }
  const std::string query_base = "http://127.0.0.1:" + ServicePort(*child, "query") + "/api/v2/zd-query";
  const std::string query =
      R"({"table":"events","fields":[{"field":"event.object.class","alias":"@cls"}],)"
      R"("filter":{"period":{"type":"forever"}},"orderBy":[{"field":"@cls"}]})";
  auto rows = call("POST", query_base + "/query", token, query);
  EXPECT_EQ(rows.status_code, 200) << rows.body << child->Stdout();
  EXPECT_EQ(rows.body, R"({"compare":null,"delta":0,"result":[{"cls":"cloud-road-1"},{"cls":"cloud-road-2"}]})" "\n");
  // The query's booleans are told in words: any other word is false, never a refusal.
  for (const char* internal : {"Yes", "ON", "enabled", "0", "nope", "truex"}) {
    auto worded = call("POST", query_base + "/query?internal=" + internal, token, query);
    EXPECT_EQ(worded.status_code, 200) << internal << ": " << worded.body;
    EXPECT_EQ(worded.body, rows.body) << internal;
  }
  // A NUL is no word: a text no store holds, refused and named.
  auto nul = call("POST", query_base + "/query?internal=%00", token, query);
  EXPECT_EQ(nul.status_code, 400) << nul.body;
  EXPECT_EQ(nul.body, R"({"code":400,"message":"query parameter internal holds a NUL byte"})");
  // What the user shares reads with the share token the cloud issued: the same rows.
  auto shared = call("POST", query_base + "/query", share_token, query);
  EXPECT_EQ(shared.status_code, 200) << shared.body << child->Stdout();
  EXPECT_EQ(shared.body, rows.body);
  auto dict = call("GET", "http://127.0.0.1:" + ServicePort(*child, "dictionary") + "/api/v1/zd-dictionary/events/fields",
                   token);
  EXPECT_EQ(dict.status_code, 200) << dict.body;
  const std::string local_user = QueryText("SELECT id FROM users WHERE reroz_id = 424243");
  const std::string local_team = QueryText("SELECT t.id FROM teams t WHERE t.reroz_id = 424243");
  auto report = call("POST",
                     query_base + "/secured/teams/" + local_team + "/users/" + local_user +
                         "/reports/00e2b668-af77-458c-acd9-78debc9e94da",
                     "", R"({"period":{"type":"forever"}})");
  EXPECT_EQ(report.status_code, 200) << report.body << child->Stdout();
  EXPECT_EQ(report.body.rfind(R"({"compare":null,"delta":0,"result":[[)", 0), 0u) << report.body;
  // zarnexdata's client of the cloud's API against the started cloud: the user's domains by
  // permission, by ownership and by token, those of several users, and the connection info of a
  // domain no agent holds (none).
  client::ZarnexNetRestClient::Options cloud_opts;
  cloud_opts.service_token = service_token;
  auto cloud_client = client::ZarnexNetRestClient::New(cloud_url, cloud_opts);
  ASSERT_TRUE(cloud_client);
  auto permitted = (*cloud_client)->GetDomainIDsFromPermissions(424243);
  ASSERT_TRUE(permitted) << permitted.error().Message();
  ASSERT_TRUE(*permitted);
  EXPECT_EQ(**permitted, std::vector<int64_t>{424501});
  auto owned = (*cloud_client)->GetDomainsByUserID(424243);
  ASSERT_TRUE(owned) << owned.error().Message();
  ASSERT_EQ(owned->size(), 1u);
  EXPECT_EQ(owned->front().ID, 424501);
  EXPECT_EQ(owned->front().Name, "Road site");
  auto of_users = (*cloud_client)->GetDomainsByUserIds({424243});
  ASSERT_TRUE(of_users) << of_users.error().Message();
  ASSERT_EQ(of_users->size(), 1u);
  EXPECT_EQ(of_users->front().UserID, 424243);
  ASSERT_EQ(of_users->front().Domains.size(), 1u);
  EXPECT_EQ(of_users->front().Domains.front().Name, "Road site");
  auto by_token = (*cloud_client)->GetDomains(token.substr(7), 0);
  ASSERT_TRUE(by_token) << by_token.error().Message();
  EXPECT_TRUE(std::any_of(by_token->begin(), by_token->end(), [](const auto& d) { return d.ID == 424501; }));
  auto conn = (*cloud_client)->GetDomainConnInfo({424501});
  ASSERT_TRUE(conn) << conn.error().Message();
  EXPECT_TRUE(conn->empty());
  // The questions asked through the client generated from the cloud routes' description: the
  // site's custom field with its value, its owner, the user's site counts, the site's containers
  // (it has none: named so), and a domain's cameras, which the cloud serves no route for.
  auto fields = (*cloud_client)->GetDomainFields(424501);
  ASSERT_TRUE(fields) << fields.error().Message();
  auto account = std::find_if(fields->begin(), fields->end(), [](const auto& f) { return f.Name == "account"; });
  ASSERT_NE(account, fields->end()) << fields->size();
  EXPECT_EQ(account->ID, 424701);
  EXPECT_EQ(account->Value, R"("AC-77")");
  auto owner = (*cloud_client)->GetUserIDByDomainID(424501);
  ASSERT_TRUE(owner) << owner.error().Message();
  EXPECT_EQ(*owner, 424243);
  auto unknown = (*cloud_client)->GetUserIDByDomainID(424999);
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(unknown.error().Message().starts_with(
      "get user id by domain id: memoize key \"user_id_by_domain_id_424999\": "
      "[GET /api/v1/domains/{domainId}/user][404] getUserIdByDomainIdNotFound"))
      << unknown.error().Message();
  auto sites = (*cloud_client)->GetDomainsSitesCount(424243);
  if (sites) {
    EXPECT_TRUE(std::any_of(sites->begin(), sites->end(), [](const auto& c) { return c.DomainID == 424501; }));
  } else {
    EXPECT_TRUE(sites.error().Message().starts_with("get domains sites count: ")) << sites.error().Message();
  }
  auto containers = (*cloud_client)->GetDomainContainers(424501, "");
  ASSERT_FALSE(containers);
  EXPECT_EQ(containers.error().Message(),
            "get domain containers: resource containers not found by domain id and node name");
  auto cameras = (*cloud_client)->GetDomainCameras(424501, token.substr(7));
  ASSERT_FALSE(cameras);
  EXPECT_NE(cameras.error().Message().find(
                "[GET /api/v3/zc-backend/domains/{domainId}/cameras] getDomainCameras (status 404): {}"),
            std::string::npos)
      << cameras.error().Message();
  EXPECT_EQ(cameras.error().Message().find(token.substr(7)), std::string::npos) << "the token reached an error";
  // The cloud's users with their domains, as an auditor reads them: the user found by a part of
  // his e-mail, with his live session's address and his site; an empty page is an empty list; a
  // search that finds nobody is 404.
  started.Sql("UPDATE users SET last_activity_time = '2026-05-06T07:08:09Z' WHERE id = 424243");
  auto users = call("GET", query_base + "/users/info?searchByEmail=RUNNER@example&sortBy=email&orderBy=asc", token);
  EXPECT_EQ(users.status_code, 200) << users.body << child->Stdout();
  EXPECT_EQ(users.body, R"([{"domainNames":["Road site"],"email":"runner@example.com","id":424243,"isOnline":true,)"
                        R"("lastActivityTime":"2026-05-06T07:08:09.000Z","userGroupNames":[)" +
                            started.Text("SELECT string_agg('\"' || g.name || '\"', ',' ORDER BY g.name) FROM "
                                         "users_user_groups uug JOIN user_groups g ON g.id = uug.user_group_id "
                                         "WHERE uug.user_id = 424243 AND g.history_time IS NULL") +
                            R"(],"userSessionIPs":["127.0.0.1"]}])" "\n");
  // A user who has no domain is listed without the member of domain names.
  started.Sql("INSERT INTO users (id, name, surname, password, salt, email, zn_password, locale, create_time) VALUES "
              "(424297, 'Wile', 'Coyote', '', 'pepperpepperpepperpepperpepper12', 'coyote@example.com', '', 'en', now())");
  auto homeless = call("GET", query_base + "/users/info?searchByEmail=coyote@example", token);
  EXPECT_EQ(homeless.status_code, 200) << homeless.body;
  if (auto listed = boost::json::parse(homeless.body); listed.is_array()) {
    ASSERT_EQ(listed.as_array().size(), 1u) << homeless.body;
    const auto& coyote = listed.as_array().front().as_object();
    EXPECT_EQ(coyote.at("id").to_number<int64_t>(), 424297) << homeless.body;
    EXPECT_FALSE(coyote.contains("domainNames")) << homeless.body;
  } else {
    ADD_FAILURE() << homeless.body;
  }
  for (const char* online : {"yes", "OK", "Checked", "t", "no", "2", "%E2%9C%93"}) {
    auto worded = call("GET", query_base + "/users/info?searchByEmail=RUNNER@example&sortBy=email&orderBy=asc&onlineOnly=" +
                                  online, token);
    EXPECT_EQ(worded.status_code, 200) << online << ": " << worded.body;
    EXPECT_EQ(worded.body, users.body) << online;
  }
  auto beyond = call("GET", query_base + "/users/info?pageOffset=100000", token);
  EXPECT_EQ(beyond.status_code, 200) << beyond.body << child->Stdout();
  EXPECT_EQ(beyond.body, "[]\n");
  // A negative page size or offset is refused before the cloud is asked.
  for (const char* name : {"pageLimit", "pageOffset"}) {
    auto negative = call("GET", query_base + "/users/info?" + name + "=-1", token);
    EXPECT_EQ(negative.status_code, 400) << name << ": " << negative.body;
    EXPECT_EQ(negative.body, fmt::format(R"({{"message":"{} in query should be greater than or equal to 0"}})" "\n", name));
  }
  auto nobody = call("GET", query_base + "/users/info?searchByEmail=nobody-here", token);
  EXPECT_EQ(nobody.status_code, 404) << nobody.body;
  EXPECT_EQ(nobody.body, R"({"message":"no users found matching the search criteria"})" "\n");

  // Refused where due: a forged token, a token whose session has ended, a blocked user's token.
  EXPECT_EQ(call("GET", base + "/userInfo", token.substr(0, token.size() - 2) + "xx").status_code, 401);
  const std::string ended = login("road-ended");
  started.Sql("UPDATE user_session SET expires_at = now() - interval '1 minute' WHERE client_id = 'road-ended'");
  EXPECT_EQ(call("GET", base + "/userInfo", ended).status_code, 401);
  const std::string before_block = login("road-blocked");
  started.Sql("UPDATE users SET is_blocked = true WHERE id = 424243");
  EXPECT_EQ(call("GET", base + "/userInfo", before_block).status_code, 401);

  const std::string out = StopZarnexdata(*child);
  EXPECT_EQ(out.find(token.substr(7)), std::string::npos) << "a token reached the log";
  fs::remove_all(dir);
}

// The road of a report editor's camera-group picker: the query service asks the configuration
// sync service that the cloud runs for the groups of the caller's domains, and names them; the
// groups of a domain the caller holds no rights on stay out. A second question within the minute
// the names are kept reads them from the memo.
TEST(ZarnexdataProcess, CameraGroupsComeFromTheStartedConfigSyncService) {
  const std::string service_token(40, 'y');
  zc::testing::TempDatabase csdb;
  int configsync_port = 0;
  cloud::main::RunningBackend started(R"SQL(
INSERT INTO users (id, name, surname, password, salt, email, zn_password, locale, create_time) VALUES
  (424253, 'Group', 'Picker', encode(sha512(convert_to('pepperpepperpepperpepperpepper12' || 'Road pass 1!', 'UTF8')), 'hex'),
   'pepperpepperpepperpepperpepper12', 'picker@example.com', '', 'en', now());
INSERT INTO users_user_groups (user_id, user_group_id)
  SELECT 424253, g.id FROM user_groups g JOIN global_roles r ON r.id = g.global_role_id
  WHERE r.uid = 'aa225a98-d7a6-48be-903b-196a09dfcb7e' LIMIT 1;
INSERT INTO domain (id, create_user_id, create_time, name, mm_size, email_limit_per_day, type, vms_version, is_service)
  VALUES (424511, 424253, now(), 'Group site', 100, 2, 'vms/on-site', '{"version":"5.0"}', false);
INSERT INTO user_nodes (id, path, name, user_id) VALUES (424611, '1.u424253', 'picker', 424253);
INSERT INTO domain_nodes (id, path, name, domain_id, is_hidden) VALUES (424612, '1.d424511', 'groups', 424511, false);
INSERT INTO policies (id, tree_users_id, tree_domains_id, tree_roles_id, user_node_path, domain_node_path, from_time)
  VALUES (424613, 424611, 424612, 1, '1.u424253', '1.d424511', now() - interval '1 day');
INSERT INTO direct_policies (policy_id, user_id, domain_id, role_id) VALUES (424613, 424253, 424511, 1);
)SQL",
                                      [&](cloud::config::Config& c) {
                                        c.App().InternalAPIToken = service_token;
                                        c.Queue().JetStreamURLs = {cloud::main::NatsURL()};
                                      },
                                      [&](cloud::main::ServerOptions& o, cloud::config::Config& c, int port) {
                                        cloud::main::WithTunnel(o, c, port);
                                        configsync_port = cloud::main::WithConfigSync(
                                            o, c, port, csdb, service_token,
                                            "127.0.0.1:" + std::to_string(o.zrp_ports.internal));
                                      });
  const std::string cloud_url = "http://127.0.0.1:" + std::to_string(started.Port());
  const std::string configsync_url = "http://127.0.0.1:" + std::to_string(configsync_port);
  httpclient::Client http;
  auto call = [&](std::string method, const std::string& url, const std::string& auth, std::string body = "") {
    httpclient::Request req;
    req.method = std::move(method);
    req.url = url;
    if (!auth.empty()) req.header.Set("Authorization", auth);
    if (!body.empty()) req.header.Set("Content-Type", "application/json");
    req.body = std::move(body);
    auto r = http.Do(req);
    EXPECT_TRUE(r) << r.error().Message();
    return r ? *r : httpclient::Response{};
  };
  // The service's mirror, once its schema stands: two groups of the user's site (one the VMS's
  // default group) and one of a site he holds no rights on.
  ASSERT_TRUE(WaitFor([&] {
    return call("GET", configsync_url + "/api/v1/configsync/internal/groupNames?domainIds=1", "").status_code == 200;
  }));
  auto mirror = pg::Pool::New(csdb.URL(), {.max_open = 1, .max_idle = 0});
  ASSERT_TRUE(mirror) << mirror.error().Message();
  ASSERT_FALSE((*mirror)->RunScript(Context(), R"SQL(
INSERT INTO cf_groups (id, domain_id, group_id, name) VALUES
  ('6f2a0d1e-0000-4000-8000-000000000001', 424511, 'g-yard', 'Yard'),
  ('6f2a0d1e-0000-4000-8000-000000000002', 424511, 'e2f20843-7ce5-d04c-8a4f-826e8b16d39c', 'Default'),
  ('6f2a0d1e-0000-4000-8000-000000000003', 424999, 'g-other', 'Other');
)SQL"));

  auto login = call("POST", cloud_url + "/api/v1/users/login", "",
                    R"({"email":"picker@example.com","password":"Road pass 1!","clientId":"picker-web"})");
  ASSERT_EQ(login.status_code, 200) << login.body;
  const std::string token =
      "Bearer " +
      std::string(boost::json::parse(login.body).as_object()["resultObject"].as_object()["accessToken"].as_string());

  const fs::path dir = fs::temp_directory_path() / fmt::format("zd-process-groups-{}", ::getpid());
  auto child = StartBesideTheCloud(dir, cloud_url, service_token, 424253, "picker@example.com",
                                   "ZARNEXDATA_CONFIGSYNC_ADDRESS=" + configsync_url + "\n");
  ASSERT_NE(child, nullptr);
  const std::string fields = "http://127.0.0.1:" + ServicePort(*child, "query") + "/api/v2/zd-query/field/set/";
  const std::string names = fields + "camera.group.name";
  const std::string forever = R"({"period":{"type":"forever"}})";
  auto picked = call("POST", names, token, forever);
  ASSERT_EQ(picked.status_code, 200) << picked.body << child->Stdout();
  auto result = boost::json::parse(picked.body).as_object()["result"];
  std::set<std::string> got;
  for (const auto& v : result.as_array()) got.insert(std::string(v.as_object().at("key").as_string()));
  EXPECT_EQ(got, (std::set<std::string>{"Yard", "camera.group.default.name"})) << picked.body;

  // Paged like any other value list.
  auto paged = call("POST", names + "?limit=1", token, forever);
  EXPECT_EQ(paged.status_code, 200) << paged.body;
  EXPECT_EQ(boost::json::parse(paged.body).as_object()["result"].as_array().size(), 1u) << paged.body;
  EXPECT_NE(paged.body.find(R"("total":2)"), std::string::npos) << paged.body;

  // Searched by the names the picker shows, in any letter case; a text no name holds finds none.
  const std::pair<std::string, std::set<std::string>> searches[] = {
      {"yAR", {"Yard"}}, {"default", {"camera.group.default.name"}}, {"nil", {}}, {"Hall", {}}};
  for (const auto& [search, want] : searches) {
    auto found = call("POST", names + "?search=" + search, token, forever);
    ASSERT_EQ(found.status_code, 200) << found.body;
    std::set<std::string> keys;
    const boost::json::value answer = boost::json::parse(found.body);
    for (const auto& v : answer.at("result").as_array()) {
      keys.insert(std::string(v.as_object().at("key").as_string()));
    }
    EXPECT_EQ(keys, want) << search << ": " << found.body;
    EXPECT_NE(found.body.find(fmt::format(R"("total":{})", want.size())), std::string::npos) << found.body;
  }

  // A renamed group within the minute reads from the memo; the service itself answers the new name.
  ASSERT_FALSE((*mirror)->RunScript(Context(), "UPDATE cf_groups SET name = 'Yard 2' WHERE group_id = 'g-yard'"));
  auto again = call("POST", names, token, forever);
  EXPECT_EQ(again.status_code, 200) << again.body;
  EXPECT_NE(again.body.find(R"("key":"Yard")"), std::string::npos) << again.body;
  auto direct = call("GET", configsync_url + "/api/v1/configsync/internal/groupNames?domainIds=424511", "");
  EXPECT_NE(direct.body.find("Yard 2"), std::string::npos) << direct.body;

  // The camera picker of a domain: the service answers for any domain it is asked about, so a
  // domain the user holds no rights on gives him none of its cameras, however he names it.
  ASSERT_FALSE((*mirror)->RunScript(Context(), R"SQL(
INSERT INTO cf_cameras (id, domain_id, access_point, display_id, display_name, model, vendor) VALUES
  ('6f2a0d1e-0000-4000-8000-000000000011', 424511, 'hosts/own/DeviceIpint.1/SourceEndpoint.video:0:0', '1', 'Own gate', 'm', 'v'),
  ('6f2a0d1e-0000-4000-8000-000000000012', 424999, 'hosts/other/DeviceIpint.7/SourceEndpoint.video:0:0', '7', 'Other gate', 'm', 'v');
)SQL"));
  const std::string cameras = "http://127.0.0.1:" + ServicePort(*child, "query") +
                              "/api/v2/zd-query/field/dictionary/reroz.domain.cameras?parentValue=";
  for (const auto& [parent, want] : std::vector<std::pair<std::string, std::string>>{
           {"424999", "[]"}, {"0x67C27", "[]"}, {"424511", R"("value":"Own gate")"}}) {
    SCOPED_TRACE(parent);
    auto picked_cameras = call("POST", cameras + parent, token, forever);
    ASSERT_EQ(picked_cameras.status_code, 200) << picked_cameras.body << child->Stdout();
    EXPECT_NE(picked_cameras.body.find(want), std::string::npos) << picked_cameras.body;
    EXPECT_EQ(picked_cameras.body.find("Other gate"), std::string::npos) << picked_cameras.body;
  }

  // Without a token the picker is refused before anything is asked.
  EXPECT_EQ(call("POST", names, "", forever).status_code, 401);
  (*mirror)->Close();
  StopZarnexdata(*child);
  fs::remove_all(dir);
}

// Every kind of token a client may hold, in every scheme, against each route group of the analytics
// back end with the started cloud's introspection behind it: only a user's access token (with its
// rights), his share token and a site's domain token open the routes; a refresh token, a device
// token, the internal service token, a token zarnexdata signed itself, an expired, a forged and a
// garbage token open none, in any scheme, and the claims route gives the other services no claims
// for them.
TEST(ZarnexdataProcess, OnlyTheTokenKindsOfTheAnalyticsRoutesOpenThem) {
  const std::string service_token(40, 'q');
  cloud::main::RunningBackend started(R"SQL(
INSERT INTO users (id, name, surname, password, salt, email, zn_password, locale, create_time) VALUES
  (424253, 'Kind', 'Tester', encode(sha512(convert_to('pepperpepperpepperpepperpepper12' || 'Kind pass 1!', 'UTF8')), 'hex'),
   'pepperpepperpepperpepperpepper12', 'kinds@example.com', '', 'en', now());
INSERT INTO users_user_groups (user_id, user_group_id)
  SELECT 424253, g.id FROM user_groups g JOIN global_roles r ON r.id = g.global_role_id
  WHERE r.uid = 'aa225a98-d7a6-48be-903b-196a09dfcb7e' LIMIT 1;
INSERT INTO domain (id, create_user_id, create_time, name, mm_size, email_limit_per_day, type, vms_version, is_service)
  VALUES (424511, 424253, now(), 'Kinds site', 100, 2, 'vms/on-site', '{"version":"5.0"}', false);
)SQL",
                                      [&](cloud::config::Config& c) {
                                        c.App().InternalAPIToken = service_token;
                                        c.Auth().ShareTokenTTL.Value = std::chrono::hours(24 * 30);
                                      });
  const std::string cloud_url = "http://127.0.0.1:" + std::to_string(started.Port());
  httpclient::Client http;
  auto call = [&](const std::string& url, const std::string& headers, const std::string& method = "GET",
                  const std::string& body = "") {
    httpclient::Request req;
    req.method = method;
    req.url = url;
    for (std::string_view rest = headers; !rest.empty();) {
      std::string_view line = rest.substr(0, rest.find('\n'));
      rest.remove_prefix(std::min(rest.size(), line.size() + 1));
      req.header.Add(std::string(line.substr(0, line.find(':'))), std::string(line.substr(line.find(':') + 2)));
    }
    if (!body.empty()) req.header.Set("Content-Type", "application/json");
    req.body = body;
    auto r = http.Do(req);
    EXPECT_TRUE(r) << r.error().Message();
    return r ? *r : httpclient::Response{};
  };
  auto pair = call(cloud_url + "/api/v1/users/login", "", "POST",
                   R"({"email":"kinds@example.com","password":"Kind pass 1!","clientId":"kinds-web"})");
  ASSERT_EQ(pair.status_code, 200) << pair.body;
  auto result = boost::json::parse(pair.body).as_object()["resultObject"].as_object();
  const std::string access(result["accessToken"].as_string());
  const std::string refresh(result["refreshToken"].as_string());

  const fs::path dir = fs::temp_directory_path() / fmt::format("zd-process-kinds-{}", ::getpid());
  auto child = StartBesideTheCloud(dir, cloud_url, service_token, 424253, "kinds@example.com");
  ASSERT_NE(child, nullptr);
  const std::string base = "http://127.0.0.1:" + ServicePort(*child, "backend") + "/api/v1/zd-backend";

  auto share = call(base + "/user/share/token", "Authorization: Bearer " + access);
  ASSERT_EQ(share.status_code, 200) << share.body;
  const std::string share_token(boost::json::parse(share.body).as_object()["shareToken"].as_string());
  zc::model::Domain site;
  site.ID = 424511;
  const std::string domain_token = started.Auth().GenerateDomainToken(site);
  const std::string device_token = started.Auth().GenerateDeviceToken(424511);
  // The user's access token with its lifetime ended, signed with the cloud's own key.
  const size_t dot = access.find('.'), dot2 = access.find('.', dot + 1);
  ASSERT_NE(dot2, std::string::npos);
  auto payload = jwt::Base64URLDecode(std::string_view(access).substr(dot + 1, dot2 - dot - 1));
  ASSERT_TRUE(payload);
  auto claims = boost::json::parse(*payload).as_object();
  claims["exp"] = static_cast<int64_t>(std::time(nullptr)) - 3600;
  claims["iat"] = static_cast<int64_t>(std::time(nullptr)) - 7200;
  const std::string expired = jwt::SignHS256(boost::json::serialize(claims), started.Config().Auth().AccessTokenSecret);
  // A token zarnexdata could sign itself, with its own internal secret, claiming the user's access.
  const std::string local = jwt::SignHS256(boost::json::serialize(claims), service_token);

  struct Kind {
    std::string name, token;
    bool opens;
  };
  const std::vector<Kind> kinds = {
      {"access", access, true},
      {"share", share_token, true},
      {"domain", domain_token, true},
      {"refresh", refresh, false},
      {"device", device_token, false},
      {"internal service token", service_token, false},
      {"zarnexdata-signed", local, false},
      {"expired access", expired, false},
      {"forged access", access.substr(0, access.size() - 2) + "xx", false},
      {"garbage", "garbage", false},
  };
  const std::vector<std::string> routes = {"/userInfo", "/user/share/token", "/dashboards", "/reports", "/monitoring",
                                           "/widgets", "/dashboards/parking/templates"};
  // The schemes a client may try: the bearer form, its lower-case prefix, the bare token, and the
  // token where the back end takes none (its query, a cookie).
  auto schemes = [](const std::string& t) {
    return std::vector<std::pair<std::string, std::string>>{{"Authorization: Bearer " + t, ""},
                                                            {"Authorization: bearer " + t, ""},
                                                            {"Authorization: " + t, ""},
                                                            {"Cookie: token=" + t, ""},
                                                            {"", "?token=" + t}};
  };
  int opened = 0, refused = 0;
  for (const auto& k : kinds) {
    for (const auto& route : routes) {
      for (const auto& [header, query] : schemes(k.token)) {
        SCOPED_TRACE(k.name + " " + route + " " + header.substr(0, header.find(' ')) + query.substr(0, 7));
        auto r = call(base + route + query, header);
        const bool scheme_reads_it = header.starts_with("Authorization");
        if (k.opens && scheme_reads_it) {
          EXPECT_NE(r.status_code, 401) << r.body;
          if (k.name != "domain") EXPECT_LT(r.status_code, 500) << r.body;
          ++opened;
        } else {
          EXPECT_EQ(r.status_code, 401) << r.body;
          ++refused;
        }
      }
    }
  }
  // Each kind that opens the routes opens them with its checks: the user's own profile for his
  // access token, none for a site (no local user).
  auto info = call(base + "/userInfo", "Authorization: Bearer " + access);
  EXPECT_EQ(info.status_code, 200) << info.body;
  EXPECT_EQ(call(base + "/userInfo", "Authorization: Bearer " + domain_token).status_code, 404);
  // The claims route, asked by a service with its token, gives none for the kinds that open nothing.
  for (const auto& k : kinds) {
    auto r = call(base + "/secured/auth/zarnexnet?token=" + http::QueryEscape(k.token), "X-Service-Token: " + service_token);
    EXPECT_EQ(r.status_code, k.opens ? 200 : 401) << k.name << " " << r.body;
  }
  std::printf("[ token kinds ] %d admitted, %d refused\n", opened, refused);
  // Odd texts in a token's place, each carried to the cloud's introspection as it came or refused
  // before: a refusal every time, never a fault of the back end, and never claims.
  const std::vector<std::string> odd = {"a\"b\\c}{", std::string(70000, 'x'), "\xff\xfe", std::string("a\0b", 3),
                                        " ", "Bearer ", "null"};
  for (const auto& t : odd) {
    SCOPED_TRACE(t.substr(0, 12));
    auto r = call(base + "/secured/auth/zarnexnet?token=" + http::QueryEscape(t), "X-Service-Token: " + service_token);
    EXPECT_GE(r.status_code, 400) << r.body;
    EXPECT_LT(r.status_code, 500) << r.body;
  }
  EXPECT_EQ(call(base + "/userInfo", "Authorization: Bearer a\"b\\c}{").status_code, 401);

  const std::string out = StopZarnexdata(*child);
  for (const auto& k : kinds) {
    if (k.token.size() > 20) EXPECT_EQ(out.find(k.token), std::string::npos) << "a " << k.name << " token reached the log";
  }
  fs::remove_all(dir);
}

// A token larger than the analytics back end takes in the question of the other services (they
// carry the token in its query, and its head is bounded) is a refusal at each service that checks
// tokens through the back end, as it is at the back end itself: never "come again later", and
// never a failure of the service.
TEST(ZarnexdataProcess, ATokenTooLargeForTheBackEndIsRefusedByEveryService) {
  testing::FakeCloud cloud;
  const int backend_port = zc::testing::FreeLoopbackPort();
  const fs::path dir = fs::temp_directory_path() / fmt::format("zd-process-large-token-{}", ::getpid());
  fs::create_directories(dir);
  auto child = StartZarnexdata(dir, 1, fmt::format("http://127.0.0.1:{}/api/v1/zd-backend", backend_port),
                               fmt::format("ZARNEXDATA_BACKEND_PORT={}\nZARNEXDATA_REROZ_URL={}\n"
                                           "ZARNEXDATA_INTERNAL_API_TOKEN=svc-0123456789abcdef0123456789abcdef\n",
                                           backend_port, cloud.URL()));
  ASSERT_NE(child, nullptr);
  ASSERT_EQ(ServicePort(*child, "backend"), std::to_string(backend_port)) << child->Stdout();
  struct Route {
    std::string service, method, path, body;
  };
  const std::vector<Route> routes = {
      {"query", "POST", "/api/v2/zd-query/query",
       R"({"table":"events","fields":[{"field":"camera"}],"filter":{"period":{"type":"forever"}},"limit":5})"},
      {"query", "POST", "/api/v2/zd-query/field/datetime/time.utc?limit=5", R"({"filter":{"period":{"type":"forever"}}})"},
      {"scheduler", "GET", "/api/v1/zd-scheduler/tasks", ""},
      {"supplier", "POST", "/api/v1/data/any/push", R"([{"type":"motion","time_utc":"2024-05-10T12:00:00"}])"},
      {"backend", "GET", "/api/v1/zd-backend/userInfo", ""},
  };
  // Each fits in the head of a request to the service asked; escaped in the back end's query,
  // three times as long, it does not fit there.
  const std::vector<std::pair<std::string, std::string>> tokens = {
      {"a token of 400000 '%'", "Bearer " + std::string(400000, '%')},
      {"a token of 350000 '{'", std::string(350000, '{')},
      {"a short one", "Bearer garbage"},
  };
  httpclient::Client http;
  for (const auto& route : routes) {
    for (const auto& [what, token] : tokens) {
      SCOPED_TRACE(route.service + " " + route.path + ", " + what);
      httpclient::Request req;
      req.method = route.method;
      req.url = "http://127.0.0.1:" + ServicePort(*child, route.service) + route.path;
      req.header.Set("Authorization", token);
      if (!route.body.empty()) req.header.Set("Content-Type", "application/json");
      req.body = route.body;
      auto r = http.Do(req);
      ASSERT_TRUE(r) << r.error().Message();
      EXPECT_EQ(r->status_code, 401) << r->body.substr(0, 300);
      EXPECT_TRUE(r->header.Get("Retry-After").empty());
    }
  }
  const std::string out = StopZarnexdata(*child);
  EXPECT_EQ(out.find("token check failed"), std::string::npos) << "a refusal was logged as a check that failed";
  EXPECT_EQ(out.find(std::string(64, '%')), std::string::npos);
  fs::remove_all(dir);
}

// A monitoring page in a user's scheduled delivery, as the started program keeps them: another
// user's DELETE of the page (with every right; a public page's id is in the public list) is
// refused and the delivery still sends the page (it had taken the page out, and with it the whole
// task of one page); its owner's DELETE takes it out.
TEST(ZarnexdataProcess, OnlyTheOwnersDeletionTakesAPageOutOfHisDeliveries) {
  testing::FakeCloud cloud;
  const int backend_port = zc::testing::FreeLoopbackPort();
  const fs::path dir = fs::temp_directory_path() / fmt::format("zd-process-page-owner-{}", ::getpid());
  fs::create_directories(dir);
  auto child = StartZarnexdata(dir, 1, fmt::format("http://127.0.0.1:{}/api/v1/zd-backend", backend_port),
                               fmt::format("ZARNEXDATA_BACKEND_PORT={}\nZARNEXDATA_REROZ_URL={}\n"
                                           "ZARNEXDATA_INTERNAL_API_TOKEN=svc-0123456789abcdef0123456789abcdef\n",
                                           backend_port, cloud.URL()));
  ASSERT_NE(child, nullptr);
  ASSERT_EQ(ServicePort(*child, "backend"), std::to_string(backend_port)) << child->Stdout();
  // Two cloud users, announced as the cloud announces them.
  queue::Config qc;
  qc.HostName = "test";
  qc.JetStreamURLs = {zc::testing::OwnNatsURL()};
  auto creates = qc.NewClient("zd-cloud", "reroz.user.create", false);
  ASSERT_TRUE(creates) << creates.error().Message();
  const int64_t owner_id = 600000000 + 2 * static_cast<int64_t>(::getpid()), other_id = owner_id + 1;
  for (int64_t id : {owner_id, other_id}) {
    ASSERT_FALSE((*creates)->PublishEvent(
        Context(), fmt::format(R"({{"userID":{0},"userName":"m{0}@example.com","orgID":{0},"orgName":"m{0}@example.com"}})", id)));
  }
  ASSERT_TRUE(WaitFor([&] {
    return QueryText(fmt::format("SELECT count(*) FROM users WHERE reroz_id IN ({}, {}) AND deleted_at IS NULL", owner_id,
                                 other_id)) == "2";
  })) << child->Stdout();
  const std::string owner = fmt::format("Bearer admin-{}", owner_id), other = fmt::format("Bearer admin-{}", other_id);
  httpclient::Client http;
  auto call = [&](const std::string& service, const std::string& method, const std::string& path, const std::string& token,
                  const std::string& body = "") {
    httpclient::Request req;
    req.method = method;
    req.url = "http://127.0.0.1:" + ServicePort(*child, service) + path;
    req.header.Set("Authorization", token);
    if (!body.empty()) req.header.Set("Content-Type", "application/json");
    req.body = body;
    auto r = http.Do(req);
    EXPECT_TRUE(r) << r.error().Message();
    return r ? *r : httpclient::Response{};
  };
  const std::string pages = "/api/v1/zd-backend/monitoring";
  auto made = call("backend", "POST", pages, owner, R"({"title":"Hall","description":"d","public":true})");
  ASSERT_EQ(made.status_code, 200) << made.body;
  const std::string page(boost::json::parse(made.body).as_object()["id"].as_string());
  auto task = call("scheduler", "POST", "/api/v1/zd-scheduler/tasks", owner,
                   R"({"title":"Hall daily","description":"d","cronArguments":"0 0 7 * * *","timezone":"UTC",)"
                   R"("format":"pdf","type":"monitoring","payload":{"monitoring_ids":[")" + page +
                       R"("],"recipient":"hall@example.com","locale":"en"}})");
  ASSERT_EQ(task.status_code, 200) << task.body;
  const std::string task_id(boost::json::parse(task.body).as_object()["id"].as_string());
  // The task names the page; a task left with no page is gone (404).
  auto sends_page = [&] {
    auto read = call("scheduler", "GET", "/api/v1/zd-scheduler/tasks/" + task_id, owner);
    if (read.status_code == 404) return false;
    EXPECT_EQ(read.status_code, 200) << read.body;
    return read.body.find(page) != std::string::npos;
  };
  ASSERT_TRUE(sends_page());

  auto shown = call("backend", "GET", pages + "/public", other);
  EXPECT_NE(shown.body.find(page), std::string::npos) << shown.body;
  auto refused = call("backend", "DELETE", pages + "/" + page, other);
  EXPECT_EQ(refused.status_code, 403) << refused.body;
  EXPECT_EQ(refused.body, R"({"message":"operation not allowed"})" "\n");
  EXPECT_TRUE(sends_page()) << "another user's refused deletion took the page out of the delivery";

  EXPECT_EQ(call("backend", "DELETE", pages + "/" + page, owner).status_code, 204);
  EXPECT_FALSE(sends_page());
  StopZarnexdata(*child);
  fs::remove_all(dir);
}

// The report scheduler of the started program, as a client uses it: a signed-in user makes a
// scheduled report task, lists, reads and changes it; at its next firings the report is exported
// (loopback exporter), stored through the cloud's upload route and mailed on the job runner's
// subject to each recipient with a signed download link and an unsubscribe link, which removes
// its address; another user, a caller without a token and a relayed call of the cleanup routes
// are refused; the owner deletes the task.
TEST(ZarnexdataProcess, AScheduledReportTaskIsMailedAndManagedOverHTTP) {
  testing::FakeCloud cloud;
  testing::FakeExporter exporter;
  const int backend_port = zc::testing::FreeLoopbackPort();
  const int scheduler_port = zc::testing::FreeLoopbackPort();
  const std::string backend = "127.0.0.1:" + std::to_string(backend_port);
  const fs::path dir = fs::temp_directory_path() / fmt::format("zd-process-scheduler-{}", ::getpid());
  fs::create_directories(dir);
  auto child = StartZarnexdata(
      dir, 1, "http://" + backend + "/api/v1/zd-backend",
      fmt::format("ZARNEXDATA_BACKEND_PORT={0}\nZARNEXDATA_SCHEDULER_PORT={1}\n"
                  "ZARNEXDATA_SCHEDULER_URL=http://127.0.0.1:{1}/api/v1/zd-scheduler\nZARNEXDATA_REROZ_URL={2}\n"
                  "ZARNEXDATA_INTERNAL_API_TOKEN=svc-0123456789abcdef0123456789abcdef\nZARNEXDATA_EXPORTER_URL={3}\n"
                  "ZARNEXDATA_ZARNEXNET_PUBLIC_URL=https://cloud.test\nZARNEXDATA_UPLOADER_SIGN_SECRET=upload-secret-0123456789abcdef0123456789\n"
                  "ZARNEXDATA_SHOW_SWAGGER_API=true\n",
                  backend_port, scheduler_port, cloud.URL(), exporter.URL()));
  ASSERT_NE(child, nullptr);
  ASSERT_EQ(ServicePort(*child, "scheduler"), std::to_string(scheduler_port)) << child->Stdout();
  EXPECT_EQ(child->Stdout().find("start-up skips what this build does not contain"), std::string::npos);

  // Two cloud users announced to the analytics back end.
  queue::Config qc;
  qc.HostName = "test";
  qc.JetStreamURLs = {zc::testing::OwnNatsURL()};
  auto created = qc.NewClient("zd-cloud", "reroz.user.create", false);
  ASSERT_TRUE(created);
  for (int id : {424242, 424244}) {
    ASSERT_FALSE((*created)->PublishEvent(
        Context(), fmt::format(R"({{"userID":{0},"userName":"u{0}@example.com","orgID":{0},"orgName":"o{0}"}})", id)));
  }
  ASSERT_TRUE(WaitFor([] { return QueryText("SELECT count(*) FROM users WHERE reroz_id IN (424242, 424244)") == "2"; }))
      << child->Stdout();
  // The mails the scheduler queues for the job runner.
  auto reader = qc.NewClient("zd-road-mail-reader", "reroz.notification.email", false);
  ASSERT_TRUE(reader);
  std::mutex mu;
  std::vector<std::string> mails;
  ASSERT_FALSE((*reader)->Subscribe(Context(), 10, [&](const Context&, std::string_view body) {
    std::lock_guard lock(mu);
    mails.emplace_back(body);
    return Error();
  }));

  httpclient::Client http;
  const std::string base = "http://127.0.0.1:" + std::to_string(scheduler_port) + "/api/v1/zd-scheduler";
  auto call = [&](std::string method, const std::string& path, const std::string& token, std::string body = "",
                  std::vector<std::pair<std::string, std::string>> headers = {}) {
    httpclient::Request req;
    req.method = std::move(method);
    req.url = path.starts_with("http") ? path : base + path;
    if (!token.empty()) req.header.Set("Authorization", "Bearer " + token);
    if (!body.empty()) req.header.Set("Content-Type", "application/json");
    for (auto& [k, v] : headers) req.header.Set(k, v);
    req.body = std::move(body);
    auto r = http.Do(req);
    EXPECT_TRUE(r) << r.error().Message();
    return r ? *r : httpclient::Response{};
  };
  const std::string owner = "user-424242", other = "user-424244";

  auto made = call("POST", "/tasks", owner,
                   R"({"title":"Road report","description":"every two seconds","cronArguments":"*/2 * * * * *",)"
                   R"("timezone":"UTC","format":"pdf","type":"reports",)"
                   R"("payload":{"reports_ids":["00e2b668-af77-458c-acd9-78debc9e94da"],)"
                   R"("recipient":"road@example.com, second@example.com","locale":"en"}})");
  ASSERT_EQ(made.status_code, 200) << made.body;
  const std::string id(boost::json::parse(made.body).as_object()["id"].as_string());
  auto list = call("GET", "/tasks?types=reports", owner);
  EXPECT_EQ(list.status_code, 200);
  EXPECT_NE(list.body.find(id), std::string::npos) << list.body;
  EXPECT_EQ(call("GET", "/tasks", other).body, "[]\n");
  EXPECT_EQ(call("PUT", "/tasks/" + id, owner, R"({"title":"Road report, renamed"})").status_code, 204);
  auto read = call("GET", "/tasks/" + id, owner);
  EXPECT_NE(read.body.find(R"("title":"Road report, renamed")"), std::string::npos) << read.body;
  EXPECT_NE(read.body.find(R"("cronArguments":"*/2 * * * * *")"), std::string::npos) << read.body;

  // Refused where due.
  EXPECT_EQ(call("GET", "/tasks/" + id, other).status_code, 403);
  EXPECT_EQ(call("DELETE", "/tasks/" + id, other).status_code, 403);
  EXPECT_EQ(call("GET", "/tasks/" + id, "").status_code, 401);
  EXPECT_EQ(call("GET", "/tasks/" + id, "forged").status_code, 401);
  EXPECT_EQ(call("DELETE", "/secured/tasks/user/424242", "", "", {{"X-Forwarded-For", "203.0.113.7"}}).status_code, 401);
  // A schedule that is no cron expression is the caller's mistake: 400 in the parser's words, and
  // neither a new task nor a changed one.
  auto typo = call("POST", "/tasks", owner,
                   R"({"title":"Typo","cronArguments":"every day","timezone":"UTC","format":"pdf","type":"reports",)"
                   R"("payload":{"reports_ids":["00e2b668-af77-458c-acd9-78debc9e94da"],"recipient":"road@example.com"}})");
  EXPECT_EQ(typo.status_code, 400) << typo.body;
  EXPECT_NE(typo.body.find(R"("description":"Bad request")"), std::string::npos) << typo.body;
  EXPECT_NE(typo.body.find("failed to add new cron job: "), std::string::npos) << typo.body;
  EXPECT_EQ(QueryText("SELECT count(*) FROM scheduled_tasks WHERE title = 'Typo'"), "0");
  EXPECT_EQ(call("PUT", "/tasks/" + id, owner, R"({"cronArguments":"every day"})").status_code, 400);
  EXPECT_NE(call("GET", "/tasks/" + id, owner).body.find(R"("cronArguments":"*/2 * * * * *")"), std::string::npos);
  // A task id that is no UUID names no task.
  EXPECT_EQ(call("GET", "/tasks/not-a-uuid", owner).status_code, 404);
  EXPECT_EQ(call("DELETE", "/tasks/not-a-uuid", owner).status_code, 404);

  // The report arrives: one record per recipient, with the stored archive's signed link (the first
  // firing comes within two seconds; its export, upload and mail take a few more here).
  std::string road_mail;
  ASSERT_TRUE(WaitFor(
      [&] {
        std::lock_guard lock(mu);
        for (const auto& m : mails) {
          if (m.find("road@example.com") != std::string::npos) road_mail = m;
        }
        return !road_mail.empty();
      },
      90000))
      << "records read: " << [&] {
           std::lock_guard lock(mu);
           return mails.size();
         }() << "\n" << child->Stdout().substr(0, 200);
  auto uploads = cloud.Uploads();
  ASSERT_FALSE(uploads.empty());
  EXPECT_EQ(uploads[0].bytes, testing::FakeExporter::kArchive);
  EXPECT_EQ(uploads[0].user, "424242");
  auto record = boost::json::parse(road_mail).as_object();
  EXPECT_EQ(record["Subject"].as_string(), "Report file created");
  EXPECT_EQ(record["TemplateID"].as_string(), "en/file-download.html");
  auto vars = boost::json::parse(record["VarsPayload"].as_string()).as_object();
  const std::string link(vars["confirm_link"].as_string());
  EXPECT_TRUE(link.starts_with("https://cloud.test/api/v1/uploader/file/report-")) << link;
  EXPECT_NE(link.find("?uploaderSign="), std::string::npos) << link;
  const std::string unsub(vars["unsubscribe_link"].as_string());
  const std::string prefix = "https://cloud.test/api/v1/zd-scheduler/tasks/unsubscribe?sign=";
  ASSERT_TRUE(unsub.starts_with(prefix)) << unsub;

  // The recipient follows the link (here at the scheduler's own address): redirected to the
  // dashboard page, and the task mails the other recipient only.
  httpclient::Client no_follow(httpclient::ClientOptions{.follow_redirects = false});
  httpclient::Request follow;
  follow.url = base + "/tasks/unsubscribe?sign=" + unsub.substr(prefix.size());
  // A link checker's look at the link first (HEAD): refused, and the address stays.
  httpclient::Request look = follow;
  look.method = "HEAD";
  auto looked = no_follow.Do(look);
  ASSERT_TRUE(looked);
  EXPECT_EQ(looked->status_code, 405);
  EXPECT_EQ(looked->header.Get("Allow"), "GET");
  EXPECT_EQ(QueryText("SELECT payload->>'recipient' FROM scheduled_tasks WHERE id = '" + id + "'"),
            "road@example.com, second@example.com");
  auto redirected = no_follow.Do(follow);
  ASSERT_TRUE(redirected);
  EXPECT_EQ(redirected->status_code, 302);
  EXPECT_EQ(redirected->header.Get("Location"), "/dashboard?notifications=unsubscribed");
  EXPECT_EQ(QueryText("SELECT payload->>'recipient' FROM scheduled_tasks WHERE id = '" + id + "'"),
            "second@example.com");
  EXPECT_EQ(no_follow.Do(follow)->status_code, 400);  // the address is gone already

  // A recipient written in two letter cases, in any script, leaves with the link of either: the
  // next firing's mail to one of them carries it. The no-break spaces pasted around an address are
  // not the address's.
  ASSERT_EQ(call("PUT", "/tasks/" + id, owner,
                 R"({"payload":{"reports_ids":["00e2b668-af77-458c-acd9-78debc9e94da"],)"
                 R"("recipient":"second@example.com, Jörg@example.com,\u00a0JÖRG@EXAMPLE.COM\u00a0","locale":"en"}})")
                .status_code,
            204);
  std::string joerg_link;
  ASSERT_TRUE(WaitFor(
      [&] {
        std::lock_guard lock(mu);
        for (const auto& m : mails) {
          auto r = boost::json::parse(m).as_object();
          if (r["Recipient"].as_string() != "JÖRG@EXAMPLE.COM") continue;
          auto v = boost::json::parse(r["VarsPayload"].as_string()).as_object();
          joerg_link = std::string(v["unsubscribe_link"].as_string());
        }
        return !joerg_link.empty();
      },
      90000));
  ASSERT_TRUE(joerg_link.starts_with(prefix)) << joerg_link;
  follow.url = base + "/tasks/unsubscribe?sign=" + joerg_link.substr(prefix.size());
  EXPECT_EQ(no_follow.Do(follow)->status_code, 302);
  EXPECT_EQ(QueryText("SELECT payload->>'recipient' FROM scheduled_tasks WHERE id = '" + id + "'"),
            "second@example.com");

  // A report of the user's goes, and with it the task that delivers it: the back end calls the
  // scheduler's cleanup route.
  const std::string backend_base = "http://" + backend + "/api/v1/zd-backend";
  auto report = call("POST", backend_base + "/reports", owner,
                     R"({"name":"Road delivery","presetId":"00e2b668-af77-458c-acd9-78debc9e94da","content":{"a":1}})");
  ASSERT_EQ(report.status_code, 200) << report.body;
  const std::string report_id = QueryText("SELECT id FROM reports WHERE name = 'Road delivery'");
  auto of_report = call("POST", "/tasks", owner,
                        R"({"title":"Of the report","cronArguments":"@daily","timezone":"","format":"pdf",)"
                        R"("type":"reports","payload":{"reports_ids":[")" + report_id + R"("],"recipient":"r@example.com"}})");
  ASSERT_EQ(of_report.status_code, 200) << of_report.body;
  EXPECT_EQ(call("DELETE", backend_base + "/reports/" + report_id, owner).status_code, 204);
  // The filters of the report now gone: not found, as the report is.
  EXPECT_EQ(call("GET", backend_base + "/reports/" + report_id + "/filters", owner).status_code, 404);
  EXPECT_EQ(QueryText("SELECT count(*) FROM scheduled_tasks WHERE title = 'Of the report'"), "0");

  auto metrics = call("GET", "/metrics", "");
  EXPECT_NE(metrics.body.find("scheduler_total_jobs 1"), std::string::npos) << metrics.body;
  EXPECT_EQ(call("GET", "/swagger", "").status_code, 200);
  EXPECT_EQ(call("DELETE", "/tasks/" + id, owner).status_code, 204);
  EXPECT_EQ(call("GET", "/tasks/" + id, owner).status_code, 404);
  EXPECT_EQ(call("DELETE", "/secured/tasks/user/424242", "", "", {{"X-Service-Token", "svc-0123456789abcdef0123456789abcdef"}}).status_code, 204);
  EXPECT_FALSE((*reader)->Unsubscribe());

  const std::string out = StopZarnexdata(*child);
  EXPECT_EQ(out.find("uploaderSign="), std::string::npos) << "a download link reached the log";
  fs::remove_all(dir);
}

// Every operation of each of zarnexdata's served documents (the analytics back end's, the query
// service's, the dictionary's, the supplier's, the scheduler's) with hostile values made from its
// schema, with the credential its service takes: no answer is a 5xx (but 503 for a neighbour away),
// and no refused request changes zarnexdata's rows.
// zarnexdata started beside the cloud back end (as scripts/run --with-zarnexdata starts them), its
// documents served, with an administrator of the cloud whose account it made and a site of his:
// the credential of each service's routes (the user's token, the site's for the supplier, the
// internal token for the scheduler).
class AnalyticsStand {
 public:
  struct Service {
    const char* name;
    std::string header;
  };

  AnalyticsStand()
      : started_(R"SQL(
INSERT INTO users (id, name, surname, password, salt, email, zn_password, locale, create_time) VALUES
  (424263, 'Sweep', 'Runner', encode(sha512(convert_to('pepperpepperpepperpepperpepper12' || 'Sweep pass 1!', 'UTF8')), 'hex'),
   'pepperpepperpepperpepperpepper12', 'sweeper@example.com', '', 'en', now());
INSERT INTO users_user_groups (user_id, user_group_id)
  SELECT 424263, g.id FROM user_groups g JOIN global_roles r ON r.id = g.global_role_id
  WHERE r.uid = 'aa225a98-d7a6-48be-903b-196a09dfcb7e' LIMIT 1;
INSERT INTO domain (id, create_user_id, create_time, name, mm_size, email_limit_per_day, type, vms_version, is_service)
  VALUES (424521, 424263, now(), 'Swept site', 100, 2, 'vms/on-site', '{"version":"5.0"}', false);
)SQL",
                 [&](cloud::config::Config& c) { c.App().InternalAPIToken = kServiceToken; }) {
    const std::string cloud_url = "http://127.0.0.1:" + std::to_string(started_.Port());
    auto login = http::testing::RoundTrip(
        static_cast<uint16_t>(started_.Port()),
        "POST /api/v1/users/login HTTP/1.1\r\nHost: t\r\nConnection: close\r\nContent-Type: application/json\r\n"
        "Content-Length: 79\r\n\r\n"
        R"({"email":"sweeper@example.com","password":"Sweep pass 1!","clientId":"sweep-1"})");
    EXPECT_EQ(login.status, 200) << login.body;
    if (login.status != 200) return;
    const std::string access(
        boost::json::parse(login.body).as_object()["resultObject"].as_object()["accessToken"].as_string());
    zc::model::Domain site;
    site.ID = 424521;
    const std::string domain_token = started_.Auth().GenerateDomainToken(site);
    dir_ = fs::temp_directory_path() / fmt::format("zd-process-sweep-{}-{}", ::getpid(), ++count_);
    child_ = StartBesideTheCloud(dir_, cloud_url, kServiceToken, 424263, "sweeper@example.com",
                                 "ZARNEXDATA_SHOW_SWAGGER_API=true\n");
    services_ = {{"backend", "Authorization: Bearer " + access + "\r\n"},
                 {"query", "Authorization: Bearer " + access + "\r\n"},
                 {"dictionary", "Authorization: Bearer " + access + "\r\n"},
                 {"supplier", "Authorization: Bearer " + domain_token + "\r\n"},
                 {"scheduler", "Authorization: Bearer " + kServiceToken + "\r\nX-Service-Token: " + kServiceToken + "\r\n"}};
  }
  ~AnalyticsStand() {
    if (child_) StopZarnexdata(*child_);
    if (!dir_.empty()) fs::remove_all(dir_);
  }
  process::Child* Child() const { return child_.get(); }
  const std::vector<Service>& Services() const { return services_; }
  // The document a service serves, at its port.
  http::testing::Response Document(const Service& svc, uint16_t port) const {
    auto doc = http::testing::RoundTrip(port, "GET /swagger.json HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
    if (doc.status == 200) return doc;
    // The scheduler serves its document under its base.
    return http::testing::RoundTrip(
        port, "GET /api/v1/zd-scheduler/swagger HTTP/1.1\r\nHost: t\r\nConnection: close\r\n" + svc.header + "\r\n");
  }

 private:
  inline static const std::string kServiceToken = std::string(40, 's');
  inline static int count_ = 0;
  cloud::main::RunningBackend started_;
  fs::path dir_;
  std::shared_ptr<process::Child> child_;
  std::vector<Service> services_;
};

TEST(ZarnexdataProcess, NoOperationOfItsDocumentsAnswers5xxToHostileValues) {
  namespace sw = zc::testing::sweep;
  AnalyticsStand stand;
  ASSERT_NE(stand.Child(), nullptr);
  // zarnexdata's own tables, the events, the locks and the schema's steps aside.
  const auto rows = sw::DatabaseRows(DatabaseURL(), {"events%", "%migration%", "%lock%"});
  // The announced user's copies of the preset reports, which the back end writes after his account,
  // are in before the first request: on starved cores they came in the middle of the first
  // operations, later than a request's own settling waits.
  sw::Settled(rows, std::chrono::seconds(1), std::chrono::seconds(60));
  std::vector<sw::Record> faults, changed;
  std::vector<std::string> unlisted;
  for (const auto& svc : stand.Services()) {
    const std::string port = ServicePort(*stand.Child(), svc.name);
    ASSERT_FALSE(port.empty()) << svc.name;
    auto doc = stand.Document(svc, static_cast<uint16_t>(std::stoi(port)));
    ASSERT_EQ(doc.status, 200) << svc.name << ": " << doc.body;
    // The document names no host, or the port it is served on: its clients call what it names.
    if (const auto d = boost::json::parse(doc.body); d.as_object().contains("host")) {
      const std::string host(d.as_object().at("host").as_string());
      EXPECT_TRUE(host.ends_with(":" + port)) << svc.name << " names the host " << host << " and serves on " << port;
    }
    const auto walk = sw::Operations(doc.body);
    // A Swagger 2.0 frame's own refusals (a failed binding or rule 422, a body's type 415) are
    // answers its document lists, in the record the frame writes.
    const bool swagger2 = boost::json::parse(doc.body).as_object().contains("swagger");
    std::map<int, int> frame_answers;
    sw::Settings s;
    s.port = std::stoi(port);
    s.fingerprint = rows;
    s.settle = true;  // the users and teams of the cloud's queue are written in the background
    s.auth = [&](const sw::Operation&) { return svc.header; };
    sw::Tally tally;
    for (const auto& op : walk.ops) {
      auto requests = sw::HostileRequests(walk, op);
      if (swagger2 && op.takes_body) {
        requests.push_back(sw::LegalRequest(walk, op, [](auto&&...) { return std::vector<std::string>{}; }));
        requests.back().content_type = "text/plain";
      }
      for (auto& r : sw::Run(s, op, requests, tally)) {
        if (r.status == 0 || (r.status >= 500 && r.status != 501 && r.status != 503)) faults.push_back(r);
        if (r.changed && r.status >= 400) changed.push_back(r);
        if (swagger2 && (r.status == 415 || r.status == 422)) {
          ++frame_answers[r.status];
          for (const auto& m : sw::AnswerMismatches(walk, op, r)) {
            unlisted.push_back(std::string(svc.name) + ": " + r.op + ": " + r.request + " -> " + m);
          }
        }
      }
    }
    std::cout << svc.name << ": " << walk.ops.size() << " operations, " << tally.Line() << "\n";
    EXPECT_GT(tally.sent, static_cast<int>(walk.ops.size())) << svc.name;
    if (swagger2) {
      EXPECT_GT(frame_answers[415], 0) << svc.name;
      EXPECT_GT(frame_answers[422], 0) << svc.name;
    }
    // A token the cloud does not know is refused by the back end in the form its document gives.
    if (std::string_view(svc.name) == "backend") {
      for (const auto& op : walk.ops) {
        if (op.security != "AuthToken" || op.method != "GET" || op.path.find('{') != std::string::npos) continue;
        sw::Settings garbage = s;
        garbage.fingerprint = nullptr;
        garbage.auth = [](const sw::Operation&) { return std::string("Authorization: Bearer garbage\r\n"); };
        auto got = sw::Run(garbage, op, {sw::LegalRequest(walk, op, [](auto&&...) { return std::vector<std::string>{}; })},
                           tally);
        EXPECT_EQ(got[0].status, 401) << op.id << ": " << got[0].body;
        EXPECT_NE(got[0].body.find(R"("stacktrace":"stacktrace content masked")"), std::string::npos) << got[0].body;
        for (const auto& m : sw::AnswerMismatches(walk, op, got[0])) ADD_FAILURE() << op.id << ": " << m;
        break;
      }
    }
  }
  for (const auto& u : unlisted) ADD_FAILURE() << u;
  // No operation answers a client's mistake with a 5xx.
  for (const auto& f : faults) {
    ADD_FAILURE() << f.op << ": " << f.request << " -> " << f.status << " " << sw::Cut(f.body);
  }
  for (const auto& c : changed) {
    ADD_FAILURE() << "refused, yet changed " << c.what_changed << ": " << c.op << ": " << c.request << " -> "
                  << c.status << " " << sw::Cut(c.body);
  }
}

// The documents a cloud user keeps in the analytics (widgets, monitoring pages, dashboards,
// report contents, the payloads of scheduled reports) are stored as they came: a number with
// more digits after the point than a stored document keeps is refused, named, before anything is
// stored, by the back end and the report scheduler as started, while one at the bound is kept.
TEST(ZarnexdataProcess, ADocumentsNumberTheStoreCannotHoldIsRefusedNamed) {
  AnalyticsStand stand;
  ASSERT_NE(stand.Child(), nullptr);
  const std::string user = QueryText("SELECT id FROM users WHERE reroz_id = 424263");
  ASSERT_FALSE(user.empty()) << stand.Child()->Stdout();
  auto send = [&](const char* service, const std::string& method, const std::string& path, const std::string& body) {
    std::string header;  // the cloud user's token, for the scheduler too
    for (const auto& svc : stand.Services()) {
      if (svc.name == std::string_view("backend")) header = svc.header;
    }
    const auto port = static_cast<uint16_t>(std::stoi(ServicePort(*stand.Child(), service)));
    return http::testing::RoundTrip(port, method + " " + path + " HTTP/1.1\r\nHost: t\r\nConnection: close\r\n" + header +
                                              "Content-Type: application/json\r\nContent-Length: " +
                                              std::to_string(body.size()) + "\r\n\r\n" + body);
  };
  const std::string zd = "/api/v1/zd-backend", tasks = "/api/v1/zd-scheduler/tasks";
  // The user's copies of the preset reports come in the background: only the report named here
  // is counted.
  auto count = [] {
    return QueryText("SELECT (SELECT count(*) FROM widgets) || ' ' || (SELECT count(*) FROM monitoring) || ' ' || "
                     "(SELECT count(*) FROM dashboards) || ' ' || (SELECT count(*) FROM reports WHERE name = 'x') || ' ' || "
                     "(SELECT count(*) FROM scheduled_tasks)");
  };
  const std::string before = count();
  const std::string after = " holds a number with more than 16383 digits after the point";
  struct Case {
    const char* service;
    std::string method, path, body, answer;
  } cases[] = {
      {"backend", "POST", zd + "/users/" + user + "/widgets",
       R"({"name":"n","description":"d","type":"visitors_now","properties":{"max":1e-16384}})",
       R"({"code":400,"message":"max)" + after + R"("})"},
      {"backend", "POST", zd + "/monitoring", R"({"title":"t","description":"d","widgets":[{"w":0e-20000}]})",
       R"({"code":400,"message":"w)" + after + R"("})"},
      {"backend", "POST", zd + "/dashboards",
       R"({"title":"t","description":"d","tags":"","lang":"en","revision":"1","version":1,"widgets":[{"y":-1.5e-16383}]})",
       R"({"code":400,"message":"y)" + after + R"("})"},
      {"backend", "POST", zd + "/reports",
       R"({"name":"x","presetId":"42b20f41-81e2-429d-bc3a-699b04f22e03","content":{"c":1e-99999}})",
       R"({"code":400,"message":"c)" + after + R"("})"},
      {"scheduler", "POST", tasks,
       R"({"cronArguments":"0 0 * * *","description":"d","format":"pdf","payload":{"extra":1e-16384},)"
       R"("timezone":"UTC","title":"t","type":"reports"})",
       R"({"code":400,"description":"Bad Request","message":"extra)" + after + R"("})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    auto r = send(c.service, c.method, c.path, c.body);
    EXPECT_EQ(r.status, 400) << r.body;
    EXPECT_EQ(r.body.substr(0, r.body.find_last_not_of('\n') + 1), c.answer);
  }
  EXPECT_EQ(count(), before);
  // At the bound the number is kept as it was written.
  auto kept = send("backend", "POST", zd + "/users/" + user + "/widgets",
                   R"({"name":"n","description":"d","type":"visitors_now","properties":{"max":1e-16383,"n":12345678901234567890123}})");
  EXPECT_EQ(kept.status, 200) << kept.body;
  EXPECT_EQ(QueryText("SELECT properties->>'n' FROM widgets WHERE user_id = '" + user + "'"), "12345678901234567890123");
}

// Every operation of each service's document called with a legal request, as the cloud's user and
// the site whose credentials the stand holds, against his own reports, dashboards, monitoring and
// widgets: no answer is a 5xx, every status is one the document lists for the operation, and every
// body has the content type and the JSON the document gives. Reads come first, then what makes and
// changes, then what removes.
TEST(ZarnexdataProcess, EveryOperationAnswersALegalRequestAsItsDocumentSays) {
  namespace sw = zc::testing::sweep;
  AnalyticsStand stand;
  ASSERT_NE(stand.Child(), nullptr);
  const auto rows = sw::DatabaseRows(DatabaseURL(), {"events%", "%migration%", "%lock%"});
  sw::Settled(rows, std::chrono::seconds(1), std::chrono::seconds(60));
  // The first row of a table of the user's things, or none.
  auto first = [](const std::string& sql) -> std::vector<std::string> {
    const std::string v = QueryText(sql);
    return v.empty() ? std::vector<std::string>{} : std::vector<std::string>{v};
  };
  const std::string user = QueryText("SELECT id FROM users WHERE reroz_id = 424263");
  auto ids = [&](const std::string& name, const std::string&, const std::string&) -> std::vector<std::string> {
    std::string l;
    for (char c : name) l += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (l == "userid") return {user};
    if (l == "domainid" || l == "domainids") return {"424521"};
    if (l == "teamid") return first("SELECT coalesce(min(team_id::text), '') FROM users_teams WHERE user_id = '" + user + "'");
    if (l == "reportid") {
      return first("SELECT coalesce(min(r.id::text), '') FROM reports r JOIN users_teams t ON t.team_id = r.team_id "
                   "WHERE r.deleted_at IS NULL AND t.user_id = '" + user + "'");
    }
    if (l == "dashboardid") return first("SELECT coalesce(min(id::text), '') FROM dashboards WHERE user_id = '" + user + "'");
    if (l == "monitoringid") return first("SELECT coalesce(min(id::text), '') FROM monitoring WHERE user_id = '" + user + "'");
    if (l == "widgetid") return first("SELECT coalesce(min(id::text), '') FROM widgets WHERE user_id = '" + user + "'");
    return {};
  };
  std::vector<std::string> found;
  for (const auto& svc : stand.Services()) {
    const std::string port = ServicePort(*stand.Child(), svc.name);
    ASSERT_FALSE(port.empty()) << svc.name;
    auto doc = stand.Document(svc, static_cast<uint16_t>(std::stoi(port)));
    ASSERT_EQ(doc.status, 200) << svc.name << ": " << doc.body;
    // The document names no host, or the port it is served on: its clients call what it names.
    if (const auto d = boost::json::parse(doc.body); d.as_object().contains("host")) {
      const std::string host(d.as_object().at("host").as_string());
      EXPECT_TRUE(host.ends_with(":" + port)) << svc.name << " names the host " << host << " and serves on " << port;
    }
    const auto walk = sw::Operations(doc.body);
    EXPECT_TRUE(walk.schemas) << svc.name;
    std::vector<const sw::Operation*> order;
    for (const char* phase : {"GET", "", "DELETE"}) {
      for (const auto& op : walk.ops) {
        const bool in = *phase ? op.method == phase : op.method != "GET" && op.method != "DELETE";
        if (in) order.push_back(&op);
      }
    }
    sw::Settings s;
    s.port = std::stoi(port);
    s.auth = [&](const sw::Operation&) { return svc.header; };
    sw::Tally tally;
    for (const auto* op : order) {
      const auto rq = sw::LegalRequest(walk, *op, ids);
      auto got = sw::Run(s, *op, {rq}, tally);
      for (const auto& m : sw::AnswerMismatches(walk, *op, got[0])) {
        found.push_back(std::string(svc.name) + ": " + op->id + " (" + rq.Shown() + ") -> " + std::to_string(got[0].status) +
                        ": " + m);
      }
    }
    std::cout << svc.name << ": " << walk.ops.size() << " operations, " << tally.Line() << "\n";
  }
  for (const auto& f : found) ADD_FAILURE() << f;
  // The causes the services logged, for the list above.
  if (!found.empty()) {
    std::istringstream out(stand.Child()->Stdout());
    for (std::string line; std::getline(out, line);) {
      if (line.find("\"level\":\"error\"") != std::string::npos) std::cout << line << "\n";
    }
  }
}

// Each service serves its document as JSON, and what the document says of a route's credentials
// is what the service does: every route that names a scheme refuses a request that brings none,
// from outside the services' own networks (401), and no route declared open answers 401.
TEST(ZarnexdataProcess, TheServedDocumentsSayWhichRoutesTakeCredentials) {
  namespace sw = zc::testing::sweep;
  auto find_op = [](const sw::Walk& w, std::string_view path, std::string_view method) -> const sw::Operation* {
    for (const auto& op : w.ops) {
      if (op.path == path && op.method == method) return &op;
    }
    return nullptr;
  };
  const fs::path dir = fs::temp_directory_path() / fmt::format("zd-process-docs-{}", ::getpid());
  fs::create_directories(dir);
  auto child = StartZarnexdata(dir, 1, "http://127.0.0.1:9/api/v1/zd-backend", "ZARNEXDATA_SHOW_SWAGGER_API=true\n");
  ASSERT_NE(child, nullptr);
  httpclient::Client http;
  struct Surface {
    const char* service;
    const char* document;  // below the service's base path
    const char* base;
  } surfaces[] = {{"dictionary", "/openapi-spec", "/api/v1/zd-dictionary"},
                  {"supplier", "/openapi-spec", "/api/v1/data"},
                  {"query", "/openapi-spec", "/api/v2/zd-query"},
                  {"backend", "/openapi-spec", "/api/v1/zd-backend"},
                  {"scheduler", "/swagger", "/api/v1/zd-scheduler"}};
  size_t secured = 0, open = 0;
  for (const auto& s : surfaces) {
    SCOPED_TRACE(s.service);
    const std::string origin = "http://127.0.0.1:" + ServicePort(*child, s.service);
    httpclient::Request get;
    get.url = origin + s.base + s.document;
    auto served = http.Do(get);
    ASSERT_TRUE(served) << served.error().Message();
    ASSERT_EQ(served->status_code, 200) << served->body;
    EXPECT_EQ(served->header.Get("Content-Type"), "application/json");
    const auto doc = boost::json::parse(served->body).as_object();
    const auto walk = sw::Operations(served->body);
    const auto* root_security = doc.if_contains("security");
    for (const auto& [path, item] : doc.at("paths").as_object()) {
      for (const auto& [method, op] : item.as_object()) {
        const auto* security = op.as_object().if_contains("security");
        if (!security) security = root_security;
        ASSERT_NE(security, nullptr) << method << " " << path << ": the document says nothing of its credentials";
        const bool declared = !security->as_array().empty();
        std::string target(path);
        for (size_t at; (at = target.find('{')) != std::string::npos;) {
          target.replace(at, target.find('}', at) - at + 1, "a1000000-0000-4000-8000-000000000001");
        }
        httpclient::Request req;
        req.method = std::string(method);
        std::transform(req.method.begin(), req.method.end(), req.method.begin(), [](unsigned char c) { return std::toupper(c); });
        req.url = origin + s.base + target;
        // Not one of the services' own connections: the loopback admission of /secured/ does not apply.
        req.header.Set("X-Forwarded-For", "203.0.113.7");
        if (req.method == "POST" || req.method == "PUT") {
          req.header.Set("Content-Type", "application/json");
          req.body = "{}";
        }
        auto answer = http.Do(req);
        ASSERT_TRUE(answer) << answer.error().Message();
        if (declared) {
          ++secured;
          EXPECT_EQ(answer->status_code, 401) << req.method << " " << path << ": " << answer->body;
          // The refusal is an answer the operation lists, in the record it is sent in.
          if (const auto* op = find_op(walk, path, req.method); op && doc.contains("swagger") && answer->status_code == 401) {
            sw::Record got;
            got.status = 401;
            got.content_type = answer->header.Get("Content-Type");
            got.body = answer->body;
            for (const auto& m : sw::AnswerMismatches(walk, *op, got)) {
              ADD_FAILURE() << req.method << " " << path << ": " << m;
            }
          }
        } else {
          ++open;
          EXPECT_NE(answer->status_code, 401) << req.method << " " << path << ": " << answer->body;
        }
      }
    }
  }
  EXPECT_GT(secured, 50u);
  EXPECT_GT(open, 20u);
  StopZarnexdata(*child);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace zc::data
