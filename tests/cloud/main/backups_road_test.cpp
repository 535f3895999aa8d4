// A site's backups through the started back end over HTTP, with the uploader program on loopback
// and the site's agent dialling the program's own tunnel server: a user asks for a backup, which
// the site's VMS makes and hands over in parts through the tunnel, lists it, downloads its archive
// by its link, restores it (the VMS gets the same archive back) and deletes it. A make whose
// tunnel is cut while the archive comes ends "error" with nothing stored, and the domain takes a
// new make at once.
#include <boost/json.hpp>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cloud/zarnexrp/fake_agent.h"
#include "common/crypto/encryption.h"
#include "common/pg/pool.h"
#include "common/pg/tx.h"
#include "support/http_server.h"
#include "support/running_uploader.h"
#include "started_backend.h"

namespace zc::cloud::main {
namespace {

namespace bj = boost::json;

const char* kBackupWorld = R"SQL(
INSERT INTO users (id, name, surname, password, email, zn_password, locale, create_time) VALUES
  (101, 'Root', '', 'h', 'root@example.com', '', 'en', now());
INSERT INTO user_nodes (id, path, name, user_id) VALUES (21, '1.u101', 'root@example.com', 101);
UPDATE global_roles SET permissions = '"createOnSiteDomains"=>"", "domainBackupDownload"=>"", "editDomainBackupUpdate"=>"",
  "domainBackupRestore"=>"", "editDomainBackupSchedule"=>""'
  WHERE uid = 'aa225a98-d7a6-48be-903b-196a09dfcb7e';
INSERT INTO user_groups (id, name, global_role_id)
  SELECT 60, 'Admins', id FROM global_roles WHERE uid = 'aa225a98-d7a6-48be-903b-196a09dfcb7e';
INSERT INTO users_user_groups (user_id, user_group_id) VALUES (101, 60);
)SQL";

const std::string kSignSecret = "backup-road-upload-sign-secret-of-32-bytes";

std::string ArchiveBytes(size_t n, uint32_t seed) {
  std::string out(n, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (auto& c : out) {
    x = x * 1664525u + 1013904223u;
    c = static_cast<char>(x >> 24);
  }
  return out;
}

// The site's VMS: it makes an archive of its configuration, hands it out by offset and length,
// and takes one back. While `hold` is set, it holds its answer to a download until let go.
class SiteVMS {
 public:
  explicit SiteVMS(std::string archive, std::string fileName = "node-1.zip")
      : archive_(std::move(archive)), fileName_(std::move(fileName)), server_(http::Threaded([this](http::ResponseWriter& w, http::Request& r) {
          Serve(w, r);
        })) {}
  int Port() const { return server_.port(); }
  void Hold() {
    std::lock_guard g(mu_);
    hold_ = true;
  }
  bool WaitHeld() {
    std::unique_lock g(mu_);
    return cv_.wait_for(g, zc::testing::kPatience, [&] { return held_; });
  }
  void Release() {
    {
      std::lock_guard g(mu_);
      hold_ = false;
      held_ = false;
    }
    cv_.notify_all();
  }
  std::vector<std::string> Restores() {
    std::lock_guard g(mu_);
    return restores_;
  }

 private:
  void Serve(http::ResponseWriter& w, http::Request& r) {
    if (r.path == "/api/v1/cc/backups/make") {
      auto md5 = encryption::CalcMD5InBase64(
          std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(archive_.data()), archive_.size()));
      w.Header().Set("Content-Type", "application/json");
      w.WriteHeader(200);
      (void)w.Write(fmt::format(R"({{"createdTimeUtc":"2026-12-29T10:00:00Z","fileName":"{}",)"
                                R"("fileSizeBytes":{},"hashMd5":"{}"}})",
                                fileName_, archive_.size(), *md5));
      return;
    }
    if (r.path == "/api/v1/cc/backups/download") {
      {
        std::unique_lock g(mu_);
        if (hold_ && std::string(r.header.Get("X-File-Range-Start")) != "0") {
          held_ = true;
          cv_.notify_all();
          cv_.wait(g, [&] { return !hold_; });
        }
      }
      const size_t from = std::min<size_t>(std::stoull(std::string(r.header.Get("X-File-Range-Start"))), archive_.size());
      const size_t length = std::stoull(std::string(r.header.Get("X-File-Range-Offset")));
      std::string part = archive_.substr(from, length);
      w.Header().Set("Content-Type", "application/octet-stream");
      if (from + part.size() < archive_.size()) w.Header().Set("X-Partial", "true");
      w.WriteHeader(200);
      (void)w.Write(part);
      return;
    }
    if (r.path == "/api/v1/cc/backups/restore") {
      {
        std::lock_guard g(mu_);
        restores_.push_back(std::string(r.header.Get("X-NodeName")) + ":" + std::string(r.header.Get("X-Restore-Type")) +
                            ":" + (r.body == archive_ ? "same" : "other"));
      }
      w.WriteHeader(200);
      return;
    }
    w.WriteHeader(404);
  }

  std::string archive_;
  std::string fileName_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool hold_ = false, held_ = false;
  std::vector<std::string> restores_;
  zc::testing::LoopbackServer server_;
};

// The status of the task in the list at path once it is no longer "queue" or "running".
std::string Ended(RunningBackend& b, const std::string& auth, const std::string& path, int64_t id) {
  std::string status;
  for (int i = 0; i < 1200; ++i) {
    auto r = b.Do("GET", path, auth);
    EXPECT_EQ(r.status, 200) << r.body;
    status.clear();
    const auto tasks = bj::parse(r.body);
    for (const auto& t : tasks.as_array()) {
      if (t.at("id").as_int64() == id) status = std::string(t.at("status").as_string());
    }
    if (status != "queue" && status != "running") return status;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return status;
}

// The back end with its tunnel server and the upload service up; agentPort is where sites dial.
// Its schedule backs up the on-site domains.
std::unique_ptr<RunningBackend> BackupBackend(zc::testing::RunningUploader& up, int& agentPort) {
  return std::make_unique<RunningBackend>(kBackupWorld,
                                          [&](config::Config& c) {
                                            c.App().DomainTypesForBackups = {"remote"};
                                            c.Queue().JetStreamURLs = {NatsURL()};
                                            c.App().InternalAddr = "backend:8000";
                                            c.App().UploaderAddress = up.Address();
                                            c.App().BasePath = "https://cloud.example.com/portal";
                                            c.Uploader().SignSecret = kSignSecret;
                                            c.App().UserDailyStorageQuota = 100000000;
                                          },
                                          [&](ServerOptions& o, config::Config& c, int port) {
                                            WithTunnel(o, c, port);
                                            agentPort = o.zrp_ports.agent;
                                          });
}

TEST(StartedBackend, ASitesBackupIsMadeRestoredAndDeletedThroughItsTunnel) {
  zc::testing::RunningUploader up(kSignSecret);
  int agentPort = 0;
  auto running = BackupBackend(up, agentPort);
  RunningBackend& b = *running;
  const auto root = b.Bearer(b.Login(101, "root-web").AccessToken);
  // More than one part of 6 MiB.
  const std::string archive = ArchiveBytes(6291456 + 5000, 7);
  SiteVMS vms(archive);
  auto [site, token] = ConnectOnSiteDomain(b, root, "North");
  b.Sql("UPDATE domain SET mm_size = 100000000 WHERE id = " + std::to_string(site));
  auto agent = std::make_unique<zrp::testing::FakeAgent>(
      agentPort, zrp::testing::FakeAgentOptions{.domain_info = AgentDomainInfo(site, token), .site_port = vms.Port()});
  ASSERT_TRUE(agent->WaitMessage("Agent connected with key " + std::to_string(site) + "_0_"));
  const std::string d = std::to_string(site);
  const std::string makes = "/domains/" + d + "/make-backup-tasks";

  // A make: the archive comes through the tunnel in parts and is stored whole.
  auto asked = b.Do("POST", makes, root);
  ASSERT_EQ(asked.status, 201) << asked.body;
  const int64_t make = bj::parse(asked.body).at("id").as_int64();
  ASSERT_EQ(Ended(b, root, makes, make), "done");
  auto listed = b.Do("GET", "/domains/" + d + "/backups", root);
  ASSERT_EQ(listed.status, 200) << listed.body;
  auto backups = bj::parse(listed.body).as_array();
  ASSERT_EQ(backups.size(), 1u) << listed.body;
  const std::string backup = std::to_string(backups[0].at("id").as_int64());
  EXPECT_EQ(bj::serialize(backups[0].at("affected_nodes")), R"(["node-1"])");
  auto nodes = b.Do("GET", "/backups/" + backup + "/node-backups", root);
  ASSERT_EQ(nodes.status, 200) << nodes.body;
  const std::string node = std::to_string(bj::parse(nodes.body).as_array().at(0).at("id").as_int64());
  auto link = b.Do("GET", "/node-backups/" + node + "/file", root);
  ASSERT_EQ(link.status, 200) << link.body;
  const std::string url(bj::parse(link.body).at("downloadLink").as_string());
  const auto path = url.find("/api/v1/uploader/file/");
  ASSERT_NE(path, std::string::npos) << url;
  auto file = http::testing::RoundTrip(up.Port(), "GET " + url.substr(path) +
                                                      " HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(file.status, 200);
  EXPECT_TRUE(file.body == archive) << "the stored archive is the site's, whole: " << file.body.size() << " bytes";
  EXPECT_EQ(up.StoredFiles(), 1u);

  // A restore sends the same archive back to the site's node.
  auto restore = b.Do("POST", "/backups/" + backup + "/restore-tasks", root);
  ASSERT_EQ(restore.status, 201) << restore.body;
  const int64_t task = bj::parse(restore.body).at("id").as_int64();
  EXPECT_EQ(Ended(b, root, "/backups/restore-tasks?domainId=" + d, task), "done");
  EXPECT_EQ(vms.Restores(), (std::vector<std::string>{"node-1:all:same"}));

  // A make whose tunnel is cut while the archive comes (after its first part) ends "error",
  // stores nothing, and leaves the domain free for the next make.
  vms.Hold();
  auto cut = b.Do("POST", makes, root);
  ASSERT_EQ(cut.status, 201) << cut.body;
  const int64_t cutMake = bj::parse(cut.body).at("id").as_int64();
  ASSERT_TRUE(vms.WaitHeld());
  agent->Kill();
  EXPECT_EQ(Ended(b, root, makes, cutMake), "error");
  vms.Release();
  EXPECT_EQ(b.Int("SELECT count(*) FROM domain_backups WHERE domain_id = " + d), 1);
  EXPECT_EQ(up.StoredFiles(), 1u);
  // The upload begun with the first part is gone again, and the domain's quota holds the stored
  // archive alone.
  EXPECT_EQ(b.Int("SELECT count(*) FROM file_info WHERE history_time IS NULL"), 1);
  EXPECT_EQ(b.Int("SELECT daily_used FROM storage_quota WHERE domain_id = " + d), static_cast<int64_t>(archive.size()));
  agent = std::make_unique<zrp::testing::FakeAgent>(
      agentPort, zrp::testing::FakeAgentOptions{.domain_info = AgentDomainInfo(site, token), .site_port = vms.Port()});
  ASSERT_TRUE(agent->WaitMessage("Agent connected with key " + std::to_string(site) + "_"));
  auto next = b.Do("POST", makes, root);
  ASSERT_EQ(next.status, 201) << next.body;
  EXPECT_EQ(Ended(b, root, makes, bj::parse(next.body).at("id").as_int64()), "done");

  // A deletion of a backup that meets a restore task being made (held open on a connection of
  // its own) waits for it and refuses, keeping the archive; a restore asked for as the backup's
  // deletion commits finds no backup.
  {
    const std::string first = std::to_string(
        bj::parse(b.Do("GET", "/domains/" + d + "/backups", root).body).as_array().at(0).at("id").as_int64());
    auto pool = pg::Pool::New(b.Config().Db().URL, {.max_open = 1, .max_idle = 1});
    ASSERT_TRUE(pool) << pool.error().Message();
    const auto waiting = [&] {
      return zc::testing::Eventually([&] {
        return b.Int("SELECT count(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock' "
                     "AND datname = current_database()") == 1;
      });
    };
    // A backup without archives, for the held deletion.
    const std::string empty = std::to_string(b.Int(
        "INSERT INTO domain_backups (title, domain_id, create_time, is_need_keep, is_manual) VALUES ('empty', " + d +
        ", now(), true, true) RETURNING id"));
    struct Row {
      const char* held;
      std::string backup;
      const char* method;
      std::string path;
      const char* key;
    } rows[] = {
        {"INSERT INTO domain_backup_restore_tasks (backup_id, domain_id, status, create_time, message) "
         "VALUES ({b}, {d}, 'queue', now(), '')",
         first, "DELETE", "/backups/" + first, "error.exist.active.domain.backup.restore.task"},
        {"DELETE FROM domain_backup_restore_tasks WHERE backup_id = {b}; "
         "DELETE FROM domain_make_backup_tasks WHERE backup_id = {b}; "
         "DELETE FROM domain_node_backups WHERE domain_backup_id = {b}; DELETE FROM domain_backups WHERE id = {b}",
         empty, "POST", "/backups/" + empty + "/restore-tasks", "error.domain.backup.not.found"},
    };
    for (const auto& r : rows) {
      SCOPED_TRACE(r.method);
      auto tx = pg::Tx::Begin(*pool, Context());
      ASSERT_TRUE(tx) << tx.error().Message();
      std::string sql = r.held;
      for (size_t at; (at = sql.find("{b}")) != std::string::npos;) sql.replace(at, 3, r.backup);
      for (size_t at; (at = sql.find("{d}")) != std::string::npos;) sql.replace(at, 3, d);
      ASSERT_FALSE((*tx)->RunScript(Context(), sql)) << sql;
      http::testing::Response answer;
      std::thread asking([&] { answer = b.Do(r.method, r.path, root); });
      const bool met = waiting();
      EXPECT_FALSE((*tx)->Commit(Context()));
      asking.join();
      EXPECT_TRUE(met) << "the request did not meet the held change";
      EXPECT_EQ(answer.status, 404) << answer.body;
      EXPECT_EQ(Key(answer), r.key) << answer.body;
      EXPECT_EQ(up.StoredFiles(), 2u) << "the archives are kept";
      b.Sql("DELETE FROM domain_backup_restore_tasks WHERE status = 'queue'");
    }
  }

  // A deletion waiting on a slow upload service (its database held by a lock of the test) holds
  // the backup back from restores: one asked for meanwhile is refused at once as one of no backup,
  // and the deletion ends once the upload service answers.
  {
    const std::string first = std::to_string(
        bj::parse(b.Do("GET", "/domains/" + d + "/backups", root).body).as_array().at(0).at("id").as_int64());
    auto upPool = pg::Pool::New(up.Database().URL(), {.max_open = 2, .max_idle = 2});
    ASSERT_TRUE(upPool) << upPool.error().Message();
    auto stall = pg::Tx::Begin(*upPool, Context());
    ASSERT_TRUE(stall) << stall.error().Message();
    ASSERT_FALSE((*stall)->RunScript(Context(), "LOCK TABLE files IN ACCESS EXCLUSIVE MODE"));
    const size_t stored = up.StoredFiles();
    const auto archives = static_cast<size_t>(
        b.Int("SELECT count(*) FROM domain_node_backups WHERE domain_backup_id = " + first));
    ASSERT_GT(archives, 0u);
    http::testing::Response deleted;
    std::thread deleting([&] { deleted = b.Do("DELETE", "/backups/" + first, root); });
    const bool slow = zc::testing::Eventually([&] {
      auto n = pg::Runner(**upPool, Context()).Get<int64_t>(pg::Statement::Dynamic(
          "SELECT count(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock' AND datname = current_database()"));
      return n && *n == 1;
    });
    auto restore = b.Do("POST", "/backups/" + first + "/restore-tasks", root);
    EXPECT_FALSE((*stall)->Rollback(Context()));
    deleting.join();
    EXPECT_TRUE(slow) << "the deletion did not reach the upload service";
    EXPECT_EQ(restore.status, 404) << restore.body;
    EXPECT_EQ(Key(restore), "error.domain.backup.not.found") << restore.body;
    EXPECT_EQ(deleted.status, 200) << deleted.body;
    EXPECT_EQ(b.Int("SELECT count(*) FROM domain_backups WHERE id = " + first), 0);
    EXPECT_EQ(b.Int("SELECT count(*) FROM domain_backup_restore_tasks WHERE backup_id = " + first), 0);
    EXPECT_EQ(up.StoredFiles(), stored - archives);
  }

  // Deleting the backups removes their archives from the upload service.
  const auto left = bj::parse(b.Do("GET", "/domains/" + d + "/backups", root).body);
  for (const auto& one : left.as_array()) {
    auto gone = b.Do("DELETE", "/backups/" + std::to_string(one.at("id").as_int64()), root);
    EXPECT_EQ(gone.status, 200) << gone.body;
  }
  EXPECT_EQ(b.Int("SELECT count(*) FROM domain_backups WHERE domain_id = " + d), 0);
  EXPECT_EQ(up.StoredFiles(), 0u);
}

// A site's VMS server named in 250 characters (a server's name is kept in up to 256), which names
// its archive after itself and the day (265 characters and a NUL, more than a file record keeps):
// its backup, made through the tunnel, is restored to it, and the restore task names it.
TEST(StartedBackend, ABackupOfAServerOfALongNameIsRestoredToIt) {
  zc::testing::RunningUploader up(kSignSecret);
  int agentPort = 0;
  auto running = BackupBackend(up, agentPort);
  RunningBackend& b = *running;
  const auto root = b.Bearer(b.Login(101, "root-web").AccessToken);
  const std::string server = "recorder-of-the-south-gate-" + std::string(223, 'r');
  ASSERT_EQ(server.size(), 250u);
  // The name comes with a NUL first (escaped in the JSON answer), which no text column takes.
  SiteVMS vms(ArchiveBytes(4000, 3), "\\u0000" + server + "-2026-12-29.zip");
  auto [site, token] = ConnectOnSiteDomain(b, root, "South");
  b.Sql("UPDATE domain SET mm_size = 100000000 WHERE id = " + std::to_string(site));
  zrp::testing::FakeAgent agent(
      agentPort, zrp::testing::FakeAgentOptions{.domain_info = AgentDomainInfo(site, token, server), .site_port = vms.Port()});
  ASSERT_TRUE(agent.WaitMessage("Agent connected with key " + std::to_string(site) + "_0_"));
  const std::string d = std::to_string(site);
  const std::string makes = "/domains/" + d + "/make-backup-tasks";

  auto asked = b.Do("POST", makes, root);
  ASSERT_EQ(asked.status, 201) << asked.body;
  ASSERT_EQ(Ended(b, root, makes, bj::parse(asked.body).at("id").as_int64()), "done");
  auto listed = b.Do("GET", "/domains/" + d + "/backups", root);
  ASSERT_EQ(listed.status, 200) << listed.body;
  const auto backups = bj::parse(listed.body).as_array();
  ASSERT_EQ(backups.size(), 1u) << listed.body;
  EXPECT_EQ(bj::serialize(backups[0].at("affected_nodes")), "[\"" + server + "\"]");
  EXPECT_EQ(b.Text("SELECT original_name FROM file_info WHERE history_time IS NULL"),
            (server + "-2026-12-29.zip").substr(0, 256));

  auto restore = b.Do("POST", "/backups/" + std::to_string(backups[0].at("id").as_int64()) + "/restore-tasks", root);
  ASSERT_EQ(restore.status, 201) << restore.body;
  const int64_t task = bj::parse(restore.body).at("id").as_int64();
  const std::string tasks = "/backups/restore-tasks?domainId=" + d;
  EXPECT_EQ(Ended(b, root, tasks, task), "done");
  EXPECT_EQ(vms.Restores(), (std::vector<std::string>{server + ":all:same"}));
  auto read = b.Do("GET", tasks, root);
  ASSERT_EQ(read.status, 200) << read.body;
  EXPECT_EQ(bj::serialize(bj::parse(read.body).as_array().at(0).at("restore_nodes")), "[\"" + server + "\"]");
}

// Schedules whose "@every" interval is shorter than one second, which the cron would run every
// second, and ones with no due time within five years (a day that never comes), which it would
// never run, are refused in the cron's words and stored neither as a new schedule nor over one set.
TEST(StartedBackend, ASchedulesIntervalShorterThanASecondOrADayThatNeverComesIsRefused) {
  zc::testing::RunningUploader up(kSignSecret);
  int agentPort = 0;
  auto running = BackupBackend(up, agentPort);
  RunningBackend& b = *running;
  const auto root = b.Bearer(b.Login(101, "root-web").AccessToken);
  const std::string jobs = "SELECT count(*) FROM cron_jobs WHERE type = 'global_make_backup'";
  auto body = [](const std::string& code) {
    return R"({"cronCode":")" + code + R"(","timezone":"UTC","intervalHours":24})";
  };
  const char* const codes[] = {"@every 0s", "@every -5s", "@every 1ns", "@every 500ms", "0 3 30 2 *", "0 3 31 6 *"};
  for (const bool set : {false, true}) {
    for (const std::string code : codes) {
      SCOPED_TRACE(code + (set ? " over a schedule set" : ""));
      auto r = b.Do("POST", "/backups/schedule", root, body(code));
      EXPECT_EQ(r.status, 400) << r.body;
      EXPECT_EQ(Key(r), "error.bad.request") << r.body;
      const std::string words = code.starts_with("@every")
                                    ? fmt::format("the interval of {} is shorter than one second", code)
                                    : fmt::format("the schedule {} has no due time within five years", code);
      EXPECT_NE(r.body.find(R"("description":")" + words + R"(")"), std::string::npos) << r.body;
      auto read = b.Do("GET", "/backups/schedule", root);
      if (set) {
        EXPECT_EQ(read.status, 200) << read.body;
        EXPECT_NE(read.body.find(R"("cronCode":"0 3 * * *")"), std::string::npos) << read.body;
        EXPECT_EQ(b.Int(jobs), 1);
      } else {
        EXPECT_EQ(read.status, 404) << read.body;
        EXPECT_EQ(b.Int(jobs), 0);
      }
    }
    if (!set) ASSERT_EQ(b.Do("POST", "/backups/schedule", root, body("0 3 * * *")).status, 200);
  }
}

// The schedule deleted while its pass waits twelve hours for its next chunk (four sites, in chunks
// of three) makes no more tasks: the pass ends, so the schedule set again runs at its first
// firing, where the ended schedule's pass held its lock on for the twelve hours.
TEST(StartedBackend, ADeletedScheduleEndsItsPassAndASetOneRunsAtOnce) {
  zc::testing::RunningUploader up(kSignSecret);
  int agentPort = 0;
  auto running = BackupBackend(up, agentPort);
  RunningBackend& b = *running;
  const auto root = b.Bearer(b.Login(101, "root-web").AccessToken);
  for (const char* name : {"Plant", "Depot", "Dock", "Yard"}) ConnectOnSiteDomain(b, root, name);
  const std::string every = R"({"cronCode":"@every 1s","timezone":"UTC","intervalHours":24})";
  const std::string tasks = "SELECT count(*) FROM domain_make_backup_tasks WHERE NOT is_manual";
  auto set = b.Do("POST", "/backups/schedule", root, every);
  ASSERT_EQ(set.status, 200) << set.body;
  ASSERT_TRUE(zc::testing::Eventually([&] { return b.Int(tasks) == 3; })) << b.Int(tasks);
  // Their sites are not connected: the tasks end "error" and the domains take new ones.
  ASSERT_TRUE(zc::testing::Eventually([&] {
    return b.Int("SELECT count(*) FROM domain_make_backup_tasks WHERE status = 'error'") == 3;
  }));

  auto gone = b.Do("DELETE", "/backups/schedule", root);
  ASSERT_EQ(gone.status, 200) << gone.body;
  EXPECT_EQ(b.Do("GET", "/backups/schedule", root).status, 404);
  auto again = b.Do("POST", "/backups/schedule", root, every);
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_TRUE(zc::testing::Eventually([&] { return b.Int(tasks) == 6; }))
      << "the pass of the deleted schedule still holds its lock: " << b.Int(tasks) << " tasks";
  EXPECT_EQ(b.Do("DELETE", "/backups/schedule", root).status, 200);
}

}  // namespace
}  // namespace zc::cloud::main
