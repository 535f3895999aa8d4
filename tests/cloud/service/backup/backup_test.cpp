// Backups of domains' VMS servers over the upload facade, on the migrated database, the uploader
// program started on loopback and the test Redis. The site agents that make and take back the
// archives cannot run here: a stand-in answers for them with archives it keeps in memory.
#include "cloud/service/backup/service.h"

#include <future>
#include <limits>
#include <map>
#include <set>

#include "../uploader/facade_fixture.h"
#include "cloud/errors/apperror.h"
#include "cloud/service/cron/cron.h"
#include "cloud/service/event/event.h"
#include "cloud/store/postgres/backups_store.h"
#include "cloud/util/locker/locker.h"
#include "common/crypto/encryption.h"
#include "common/pg/pool.h"
#include "common/pg/tx.h"
#include "support/kept_lines.h"
#include "support/moto_server.h"
#include "support/servers.h"
#include "support/system.h"

namespace zc::service::backup {
namespace {

using namespace uploader::testing;

// The agents of a domain's nodes: each node has an archive; some are connected, some fail.
class Agents final : public Nodes {
 public:
  struct Node {
    std::string archive;
    bool connected = true;
    bool fails = false;
    std::string hash;  // empty: the archive's own
    bool refusesRestore = false;
    std::string fileName;  // empty: the node's name and ".zip"
    size_t chunk = 0;      // the most bytes of one answer of a download; 0: as many as asked
  };
  Result<model::NodeConns> ListZrpDomainConnectionsGroupByNodes(model::DBContext&, int64_t) override {
    std::lock_guard g(mu);
    model::NodeConns out;
    for (const auto& [name, n] : nodes) {
      if (!n.connected) continue;
      auto c = std::make_shared<model::ConnectionInfo>();
      c->ConnKey = name;
      out[name].push_back(c);
    }
    return out;
  }
  Result<model::NodeBackupInfo> MakeBackup(model::DBContext&, const model::ConnectionInfo& conn) override {
    std::lock_guard g(mu);
    const auto& n = nodes.at(conn.ConnKey);
    if (n.fails) return Fail(NewError("agent refused"));
    auto md5 = encryption::CalcMD5InBase64(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(n.archive.data()), n.archive.size()));
    return model::NodeBackupInfo{.NodeName = conn.ConnKey,
                                 .FileName = n.fileName.empty() ? conn.ConnKey + ".zip" : n.fileName,
                                 .SizeBytes = static_cast<int64_t>(n.archive.size()),
                                 .CreatedUTC = Time::Now(),
                                 .HashMD5Base64 = n.hash.empty() ? *md5 : n.hash};
  }
  Result<Piece> PartialDownloadBackup(model::DBContext&, const model::ConnectionInfo& conn, int64_t offset,
                                      int64_t length) override {
    if (conn.ConnKey == stalled) {
      reached.set_value();
      go.wait();
    }
    std::lock_guard g(mu);
    const auto& a = nodes.at(conn.ConnKey).archive;
    ++pieces[conn.ConnKey];
    const auto from = std::min<size_t>(static_cast<size_t>(offset), a.size());
    const auto n = nodes.at(conn.ConnKey).chunk;
    std::string part = a.substr(from, n == 0 ? static_cast<size_t>(length) : std::min<size_t>(n, length));
    return Piece{.Bytes = part, .More = from + part.size() < a.size()};
  }
  Error RestoreBackup(model::DBContext&, const model::ConnectionInfo& conn, const std::string& type,
                      const model::NodeBackupInfo& info, std::string body) override {
    if (conn.ConnKey == restoreStalled) {
      restoring.set_value();
      restoreGo.wait();
    }
    std::lock_guard g(mu);
    if (nodes.at(conn.ConnKey).refusesRestore) return NewError("agent refused the archive");
    restored.push_back(conn.ConnKey + ":" + type + ":" + std::to_string(body == nodes.at(conn.ConnKey).archive) + ":" +
                       std::to_string(!info.HashMD5Base64.empty()));
    return {};
  }
  std::mutex mu;
  // The node whose archive is held back until go is released (reached says it is being asked).
  std::string stalled;
  std::promise<void> reached, release;
  std::shared_future<void> go = release.get_future().share();
  // The same for the node whose archive is sent back by a restore.
  std::string restoreStalled;
  std::promise<void> restoring, restoreRelease;
  std::shared_future<void> restoreGo = restoreRelease.get_future().share();
  std::map<std::string, Node> nodes;
  std::map<std::string, int> pieces;
  std::vector<std::string> restored;
};

class AllowAll final : public GlobalPerms {
 public:
  Error CheckPerm(model::DBContext&, const model::User&, std::string_view perm) override {
    if (denied.contains(std::string(perm))) return apperror::NewForbiddenError("error.forbidden", "forbidden").Err();
    return {};
  }
  std::set<std::string> denied;
};

// The backup locker of a process that is killed when the test cuts it: from then on it takes,
// renews and releases nothing, as a process that is gone sends Redis nothing.
class Cuttable final : public util::Locker {
 public:
  explicit Cuttable(std::shared_ptr<util::Locker> l) : l_(std::move(l)) {}
  void Cut() { cut_ = true; }
  Result<int64_t> GetTTLSeconds(const Context& c, const std::string& k) override {
    if (cut_) return Fail(Gone());
    return l_->GetTTLSeconds(c, k);
  }
  Result<bool> IsLocked(const Context& c, const std::string& k) override {
    if (cut_) return Fail(Gone());
    return l_->IsLocked(c, k);
  }
  Error Lock(const Context& c, const std::string& k) override { return cut_ ? Gone() : l_->Lock(c, k); }
  Error LockWithExpire(const Context& c, const std::string& k, util::Duration ttl) override {
    return cut_ ? Gone() : l_->LockWithExpire(c, k, ttl);
  }
  Result<bool> RenewLockTTL(const Context& c, const std::string& k, util::Duration ttl) override {
    if (cut_) return Fail(Gone());
    return l_->RenewLockTTL(c, k, ttl);
  }
  Error Reset(const Context& c, const std::string& k) override { return cut_ ? Gone() : l_->Reset(c, k); }
  Error ForceReset(const Context& c, const std::string& k) override { return cut_ ? Gone() : l_->ForceReset(c, k); }
  Error ResetAllKeys(const Context& c) override { return cut_ ? Gone() : l_->ResetAllKeys(c); }
  const std::string& OwnerToken() const override { return l_->OwnerToken(); }
  Error LockAs(const Context& c, const std::string& k, const std::string& t) override {
    return cut_ ? Gone() : l_->LockAs(c, k, t);
  }
  Error LockWithExpireAs(const Context& c, const std::string& k, util::Duration ttl, const std::string& t) override {
    return cut_ ? Gone() : l_->LockWithExpireAs(c, k, ttl, t);
  }
  Result<bool> RenewLockTTLAs(const Context& c, const std::string& k, util::Duration ttl,
                              const std::string& t) override {
    if (cut_) return Fail(Gone());
    return l_->RenewLockTTLAs(c, k, ttl, t);
  }
  Result<bool> ResetAs(const Context& c, const std::string& k, const std::string& t) override {
    if (cut_) return Fail(Gone());
    return l_->ResetAs(c, k, t);
  }

 private:
  static Error Gone() { return NewError("the process is gone"); }
  std::shared_ptr<util::Locker> l_;
  std::atomic<bool> cut_{false};
};

using Lines = ::zc::testing::KeptLines;

class Backups : public Facade {
 protected:
  void SetUp() override {
    Facade::SetUp();
    Sql("UPDATE domain SET mm_size = 100000000 WHERE id = 10");
    auto redis = redis::InitRedisClient(Context(), {.Addr = zc::testing::RedisAddr()});
    ASSERT_TRUE(redis) << redis.error().Message();
    locker_ = util::NewRedisLocker(*redis, "domainBackups-" + *NewUUIDv4(), util::kDomainBackupsLockerTTL);
    auto cron = cron::Service::New("backup-test-" + *NewUUIDv4(), cron::NewPQStore(w_.store), {});
    ASSERT_TRUE(cron);
    cron_ = *cron;
    ASSERT_FALSE(cron_->Start());
    Service::Params parts = Parts();
    parts.DomainTypes = {"remote"};
    auto made = Service::New(std::move(parts));
    ASSERT_TRUE(made) << made.error().Message();
    backups_ = *made;
  }
  // Makes count backups of the domain, runs the service as the program does (its handlers
  // subscribed, its lines kept in lines_) and deletes the domain while the upload service is
  // stopped; returns once the deletion has failed on it.
  void DeleteTheDomainWhileTheUploadServiceIsAway(int count) {
    agents_->nodes["a"] = {.archive = Archive(300, 1)};
    for (int i = 0; i < count; ++i) {
      auto task = backups_->CreateMakeBackupTask(Ctx(), kDomain, true);
      ASSERT_TRUE(task) << task.error().Message();
      ASSERT_FALSE(backups_->RunMakeBackupTask(Ctx(), task->ID));
    }
    ASSERT_EQ(Int("SELECT count(*) FROM domain_backups"), count);
    ASSERT_EQ(w_.up.StoredFiles(), static_cast<size_t>(count));
    Service::Params parts = Parts();
    parts.Log = log::Logger(lines_, log::Level::Debug);
    parts.DeletionRetry = 10ms;
    parts.DeletionRetryMax = 100ms;
    auto made = Service::New(std::move(parts));
    ASSERT_TRUE(made);
    backups_ = *made;
    ASSERT_FALSE(backups_->StartSubServices());
    w_.up.Stop();
    Sql("UPDATE domain SET history_time = now() WHERE id = 10");
    events_->PublishDomainDeleted(Ctx(), kDomain);
    ASSERT_TRUE(zc::testing::Eventually([&] {
      return lines_->Text().find("failed delete backup file from file store with error") != std::string::npos;
    })) << lines_->Text();
  }
  // The service's parts: the fixture's store, upload facade, stand-ins, bus, cron and locker.
  Service::Params Parts() {
    return {.Store = w_.store,
            .Files = svc_,
            .Nodes = agents_,
            .Perms = perms_,
            .Events = events_,
            .Cron = cron_,
            .Locker = locker_,
            .Log = log::Logger(log::StderrSink(), log::Level::Panic)};
  }
  void TearDown() override {
    // As the program does: the bus ends before the services whose handlers it runs, so an event
    // published at a test's end (a task made) is handled while its service is still there.
    events_->GetBus().Stop();
    if (backups_) backups_->Drain();
    if (cron_) cron_->Stop();
  }
  std::string Text(const std::string& sql) {
    auto v = w_.store->GetRunnerDB().Get<std::string>(pg::Statement::Dynamic(sql));
    return v ? *v : "<none>";
  }
  static std::string Archive(size_t n, char salt) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + salt) & 0xff);
    return s;
  }
  model::User Admin() {
    model::User u;
    u.ID = kUser;
    return u;
  }
  static std::string KeyOf(const Error& e) {
    if (auto a = As<apperror::Kind>(e)) return a->App().Key;
    return "";
  }

  std::shared_ptr<Agents> agents_ = std::make_shared<Agents>();
  std::shared_ptr<AllowAll> perms_ = std::make_shared<AllowAll>();
  std::shared_ptr<event::Service> events_ =
      std::make_shared<event::Service>(std::make_shared<event::Bus>(event::Bus::Options{}));
  std::shared_ptr<util::Locker> locker_;
  std::shared_ptr<cron::Service> cron_;
  std::shared_ptr<Service> backups_;
  std::shared_ptr<Lines> lines_ = std::make_shared<Lines>();
};

TEST_F(Backups, AMakeCopiesEachConnectedNodesArchiveAndNamesTheNodesThatFailed) {
  agents_->nodes["single"] = {.archive = Archive(kSinglePartBytes, 1)};
  agents_->nodes["parts"] = {.archive = Archive(kSinglePartBytes + 1, 2)};
  agents_->nodes["broken"] = {.archive = "x", .fails = true};
  agents_->nodes["away"] = {.archive = "y", .connected = false};
  // A hash written in other letters is the same hash.
  auto md5 = encryption::CalcMD5InBase64(std::span<const uint8_t>(
      reinterpret_cast<const uint8_t*>(agents_->nodes["single"].archive.data()), kSinglePartBytes));
  std::string upper = *md5;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  agents_->nodes["single"].hash = upper;

  auto task = backups_->CreateManualMakeBackupTask(Ctx(), Admin(), kDomain);
  ASSERT_TRUE(task) << task.error().Message();
  EXPECT_EQ(task->Status, "queue");
  // A second one while the first waits is refused.
  auto second = backups_->CreateMakeBackupTask(Ctx(), kDomain, false);
  ASSERT_FALSE(second);
  EXPECT_EQ(KeyOf(second.error()), "error.exist.active.domain.make.backup.task");

  ASSERT_FALSE(backups_->RunMakeBackupTask(Ctx(), task->ID));
  const std::string row = fmt::format("FROM domain_make_backup_tasks WHERE id = {}", task->ID);
  EXPECT_EQ(Text("SELECT status " + row), "warning");
  const std::string message = Text("SELECT message " + row);
  EXPECT_TRUE(message.starts_with("failed make backup for node: broken: failed make backup for vms node with error: "))
      << message;
  const int64_t backup = Int("SELECT backup_id " + row);
  EXPECT_EQ(Int(fmt::format("SELECT count(*) FROM domain_node_backups WHERE domain_backup_id = {}", backup)), 2);
  EXPECT_EQ(agents_->pieces["single"], 1);
  EXPECT_EQ(agents_->pieces["parts"], 2);
  // The archives are in the upload service, whole.
  for (const std::string node : {"single", "parts"}) {
    auto key = Text(fmt::format("SELECT file_key FROM domain_node_backups WHERE node_name = '{}'", node));
    auto bytes = svc_->DownloadFile(key);
    ASSERT_TRUE(bytes) << node;
    EXPECT_TRUE(*bytes == agents_->nodes[node].archive) << node;
  }
  auto listed = backups_->ListDomainBackups(Ctx(), Admin(), kDomain);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->front().AffectedNodes.size(), 2u);
  EXPECT_TRUE(listed->front().IsManual && listed->front().IsNeedKeep);
  auto nodes = backups_->ListNodeBackups(Ctx(), Admin(), backup);
  ASSERT_TRUE(nodes);
  auto link = backups_->MakeNodeBackupDownloadLink(Ctx(), Admin(), nodes->front().ID);
  ASSERT_TRUE(link);
  EXPECT_NE(link->find("/api/v1/uploader/file/" + nodes->front().FileKey + "?uploaderSign="), std::string::npos);
}

// A site's agent may answer a download with fewer bytes than asked: on object storage, which joins
// no part under 5 MiB but the last, the archive still goes up in parts of the size asked, and is
// stored whole, where each short answer went up as a part of its own and the make failed.
TEST_F(Backups, AnAgentsShortAnswersAreGatheredIntoPartsObjectStorageTakes) {
  zc::testing::MotoServer moto;
  ASSERT_TRUE(moto.Start()) << "the test's own moto_server did not start";
  zc::testing::RunningUploader onS3(kSecret, [&](zc::uploader::config::Config& cfg) {
    cfg.StorageType = "aws";
    cfg.MinioEndpoint = moto.Endpoint();
    cfg.MinioAccessKey = "own";
    cfg.MinioSecretKey = "own-store-secret";
    cfg.MinioDefaultBucket = "zc-backup-" + NewUUIDv4()->substr(0, 8);
    cfg.MinioBackupsBucket = cfg.MinioDefaultBucket;
  });
  uploader::Settings cfg;
  cfg.BasePath = "https://cloud.example.com:8443/app";
  cfg.UploaderAddress = onS3.Address();
  cfg.SignSecret = kSecret;
  auto files = Make(cfg);
  ASSERT_TRUE(files);
  Service::Params parts = Parts();
  parts.Files = files;
  auto made = Service::New(std::move(parts));
  ASSERT_TRUE(made) << made.error().Message();
  backups_ = *made;
  // 2.5 parts' worth, answered a megabyte at a time (and a piece of one at the end).
  agents_->nodes["short"] = {.archive = Archive(kSinglePartBytes * 5 / 2 + 12345, 7), .chunk = 1 << 20};
  auto task = backups_->CreateManualMakeBackupTask(Ctx(), Admin(), kDomain);
  ASSERT_TRUE(task) << task.error().Message();
  ASSERT_FALSE(backups_->RunMakeBackupTask(Ctx(), task->ID));
  const std::string row = fmt::format("FROM domain_make_backup_tasks WHERE id = {}", task->ID);
  EXPECT_EQ(Text("SELECT status " + row), "done") << Text("SELECT message " + row);
  auto key = Text("SELECT file_key FROM domain_node_backups WHERE node_name = 'short'");
  auto bytes = files->DownloadFile(key);
  ASSERT_TRUE(bytes) << bytes.error().Message();
  EXPECT_TRUE(*bytes == agents_->nodes["short"].archive) << bytes->size() << " bytes";
}

TEST_F(Backups, AMakeWhereEveryNodeFailsLeavesNoBackupAndABusyDomainRefusesTasks) {
  agents_->nodes["bad"] = {.archive = Archive(100, 1), .hash = "AAAAAAAAAAAAAAAAAAAAAA=="};
  auto task = backups_->CreateMakeBackupTask(Ctx(), kDomain, false);
  ASSERT_TRUE(task);
  ASSERT_TRUE(backups_->RunMakeBackupTask(Ctx(), task->ID));
  const std::string row = fmt::format("FROM domain_make_backup_tasks WHERE id = {}", task->ID);
  EXPECT_EQ(Text("SELECT status " + row), "error");
  EXPECT_EQ(Text("SELECT message " + row), "make backup failed for all active domain servers");
  EXPECT_EQ(Int("SELECT count(*) FROM domain_backups"), 0);
  EXPECT_EQ(w_.up.StoredFiles(), 0u);

  ASSERT_FALSE(locker_->Lock(Context(), std::to_string(kDomain)));
  auto busy = backups_->CreateMakeBackupTask(Ctx(), kDomain, false);
  ASSERT_FALSE(busy);
  EXPECT_EQ(KeyOf(busy.error()), "error.domain.backup.busy.current");
  ASSERT_FALSE(locker_->Reset(Context(), std::to_string(kDomain)));
}

TEST_F(Backups, ARestoreSendsEachConnectedNodesArchiveBackTheFirstWithAll) {
  agents_->nodes["a"] = {.archive = Archive(500, 1)};
  agents_->nodes["b"] = {.archive = Archive(700, 2)};
  auto made = backups_->CreateMakeBackupTask(Ctx(), kDomain, true);
  ASSERT_TRUE(made);
  ASSERT_FALSE(backups_->RunMakeBackupTask(Ctx(), made->ID));
  const int64_t backup = Int(fmt::format("SELECT backup_id FROM domain_make_backup_tasks WHERE id = {}", made->ID));
  agents_->nodes["a"].connected = false;

  auto task = backups_->CreateRestoreTask(Ctx(), Admin(), backup);
  ASSERT_TRUE(task) << task.error().Message();
  auto again = backups_->CreateRestoreTask(Ctx(), Admin(), backup);
  ASSERT_FALSE(again);
  EXPECT_EQ(KeyOf(again.error()), "error.exist.active.domain.backup.restore.task");
  ASSERT_FALSE(backups_->RunRestoreTask(Ctx(), task->ID));
  EXPECT_EQ(agents_->restored, (std::vector<std::string>{"b:all:1:1"}));
  const std::string row = fmt::format("FROM domain_backup_restore_tasks WHERE id = {}", task->ID);
  EXPECT_EQ(Text("SELECT status " + row), "done");
  EXPECT_EQ(Text("SELECT array_to_string(restore_nodes, ',') " + row), "b");

  // Nothing connected: the task ends in error; done and error tasks can be deleted, running ones not.
  agents_->nodes["b"].connected = false;
  auto none = backups_->CreateRestoreTask(Ctx(), Admin(), backup);
  ASSERT_TRUE(none);
  ASSERT_TRUE(backups_->RunRestoreTask(Ctx(), none->ID));
  EXPECT_EQ(Text(fmt::format("SELECT message FROM domain_backup_restore_tasks WHERE id = {}", none->ID)),
            "not found backups for connected nodes");
  Sql(fmt::format("UPDATE domain_backup_restore_tasks SET status = 'running' WHERE id = {}", task->ID));
  EXPECT_EQ(KeyOf(backups_->DeleteRestoreTask(Ctx(), Admin(), task->ID)), "error.wrong.status.for.delete");
  EXPECT_FALSE(backups_->DeleteRestoreTask(Ctx(), Admin(), none->ID));
  // A backup a restore waits on is not deleted.
  Error held = backups_->DeleteDomainBackup(Ctx(), Admin(), backup);
  EXPECT_NE(held.Message().find(fmt::format("exists run or queue restore tasks for backup {}", backup)), std::string::npos)
      << held.Message();
  auto listed = backups_->ListBackupRestoreTasks(Ctx(), Admin(), std::nullopt);
  ASSERT_TRUE(listed);
  EXPECT_TRUE(listed->empty());
}

// A site's servers are named in up to 256 characters, as their tunnel records keep them. A backup of
// servers of long names is restored, and a restore refused by many servers ends "error" naming
// every one of them: it does not stay "running", keeping the domain's restores out.
TEST_F(Backups, RestoresOfServersOfLongNamesEndAndNameTheirServers) {
  const struct {
    size_t nameLength;
    int servers;
    bool refused;
    const char* status;
  } cases[] = {
      {60, 1, false, "done"},
      {256, 3, false, "done"},
      {50, 24, true, "error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} servers of {} characters", c.servers, c.nameLength));
    agents_->nodes.clear();
    agents_->restored.clear();
    std::vector<std::string> names;
    for (int i = 0; i < c.servers; ++i) {
      names.push_back(std::string(c.nameLength - 3, 'n') + fmt::format("{:03}", i));
      agents_->nodes[names.back()] = {.archive = Archive(200, static_cast<char>(i)), .refusesRestore = c.refused};
    }
    auto made = backups_->CreateMakeBackupTask(Ctx(), kDomain, true);
    ASSERT_TRUE(made) << made.error().Message();
    ASSERT_FALSE(backups_->RunMakeBackupTask(Ctx(), made->ID));
    const int64_t backup = Int(fmt::format("SELECT backup_id FROM domain_make_backup_tasks WHERE id = {}", made->ID));

    auto task = backups_->CreateRestoreTask(Ctx(), Admin(), backup);
    ASSERT_TRUE(task) << task.error().Message();
    Error ran = backups_->RunRestoreTask(Ctx(), task->ID);
    const std::string row = fmt::format("FROM domain_backup_restore_tasks WHERE id = {}", task->ID);
    EXPECT_EQ(Text("SELECT status " + row), c.status) << ran.Message();
    EXPECT_EQ(Text("SELECT array_to_string(restore_nodes, ',') " + row).size(),
              c.servers * (c.nameLength + 1) - 1);
    if (c.refused) {
      EXPECT_EQ(Text("SELECT message " + row).size(),
                std::string("restore failed for nodes:  see logs for more information").size() +
                    c.servers * (c.nameLength + 2) - 2);
      EXPECT_TRUE(agents_->restored.empty());
    } else {
      EXPECT_EQ(Text("SELECT message " + row), "");
      EXPECT_EQ(agents_->restored.size(), static_cast<size_t>(c.servers));
    }
  }
  // Nothing under way blocks the domain's next restore.
  auto next = backups_->CreateRestoreTask(
      Ctx(), Admin(), Int("SELECT max(id) FROM domain_backups"));
  EXPECT_TRUE(next) << next.error().Message();
}

// The name a server gives its archive is only shown: one longer than a file record holds (256
// characters) is kept cut to its first 256, one with a NUL or bytes that are no UTF-8 without them,
// and the archive is stored, where the server's backup failed on it (after its upload, or with the
// upload service refusing the name).
TEST_F(Backups, AnArchiveOfAnOddNameIsStoredUnderANameItsRecordHolds) {
  const std::string accented = "\xc3\xa9";  // one character of two bytes
  const struct {
    std::string name;
    std::string stored;
  } cases[] = {
      {std::string(256, 'a'), std::string(256, 'a')},
      {std::string(300, 'b') + ".zip", std::string(256, 'b')},
      {std::string(255, 'c') + accented + "d.zip", std::string(255, 'c') + accented},
      {std::string("e\0f.zip", 7), "ef.zip"},
      {"g\xffh.zip", "gh.zip"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name.size());
    agents_->nodes.clear();
    agents_->nodes["n"] = {.archive = Archive(300, 4), .fileName = c.name};
    auto task = backups_->CreateMakeBackupTask(Ctx(), kDomain, true);
    ASSERT_TRUE(task) << task.error().Message();
    Error ran = backups_->RunMakeBackupTask(Ctx(), task->ID);
    EXPECT_FALSE(ran) << ran.Message();
    EXPECT_EQ(Text(fmt::format("SELECT status FROM domain_make_backup_tasks WHERE id = {}", task->ID)), "done");
    EXPECT_EQ(Text(fmt::format("SELECT f.original_name FROM domain_make_backup_tasks t "
                               "JOIN domain_node_backups n ON n.domain_backup_id = t.backup_id "
                               "JOIN file_info f ON f.key = n.file_key WHERE t.id = {}",
                               task->ID)),
              c.stored);
  }
  EXPECT_EQ(w_.up.StoredFiles(), 5u);
}

TEST_F(Backups, RetentionKeepsTheNewestAutomaticBackupsOnly) {
  agents_->nodes["n"] = {.archive = Archive(64, 3)};
  auto make = [&](bool manual) {
    auto t = backups_->CreateMakeBackupTask(Ctx(), kDomain, manual);
    EXPECT_TRUE(t) << t.error().Message();
    Error ran = backups_->RunMakeBackupTask(Ctx(), t->ID);
    EXPECT_FALSE(ran) << ran.Message();
    return Int(fmt::format("SELECT backup_id FROM domain_make_backup_tasks WHERE id = {}", t->ID));
  };
  // Without a count nothing is deleted.
  std::vector<int64_t> automatic;
  for (int i = 0; i < 5; ++i) automatic.push_back(make(false));
  const int64_t manual = make(true);
  EXPECT_EQ(Int("SELECT count(*) FROM domain_backups"), 6);
  ASSERT_FALSE(backups_->StartSubServices());

  // Two to keep: the next automatic backup's retention leaves the two newest and the manual one.
  Sql("UPDATE domain SET backups_max_count = 2 WHERE id = 10");
  // Subscribed now, the service runs a new task itself when it is announced.
  auto task = backups_->CreateMakeBackupTask(Ctx(), kDomain, false);
  ASSERT_TRUE(task) << task.error().Message();
  const std::string made = fmt::format("SELECT count(*) FROM domain_make_backup_tasks WHERE id = {} AND backup_id IS NOT NULL", task->ID);
  for (int i = 0; i < 500 && Int(made) == 0; ++i) std::this_thread::sleep_for(20ms);
  const int64_t newest = Int(fmt::format("SELECT backup_id FROM domain_make_backup_tasks WHERE id = {}", task->ID));
  // The retention runs on a task of its own once the new backup is announced.
  for (int i = 0; i < 500 && Int("SELECT count(*) FROM domain_backups") != 3; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(Int("SELECT count(*) FROM domain_backups"), 3);
  EXPECT_EQ(Int(fmt::format("SELECT count(*) FROM domain_backups WHERE id IN ({}, {}, {})", manual, newest,
                            automatic.back())),
            3);
  EXPECT_EQ(w_.up.StoredFiles(), 3u);
}

TEST_F(Backups, TasksAStopLeftBehindEndInErrorAndNoLongerBlockTheirDomain) {
  Sql("INSERT INTO domain_make_backup_tasks (domain_id, status, create_time, is_manual) VALUES (10, 'running', now(), true)");
  Sql("WITH b AS (INSERT INTO domain_backups (title, domain_id, create_time, is_need_keep) VALUES ('t', 10, now(), false) "
      "RETURNING id) "
      "INSERT INTO domain_backup_restore_tasks (domain_id, backup_id, status, create_time) SELECT 10, id, 'queue', now() "
      "FROM b");
  ASSERT_FALSE(backups_->StartSubServices());
  EXPECT_EQ(Int("SELECT count(*) FROM domain_make_backup_tasks WHERE status = 'error' AND message = 'interrupted by restart'"), 1);
  EXPECT_EQ(Int("SELECT count(*) FROM domain_backup_restore_tasks WHERE status = 'error'"), 1);
  EXPECT_TRUE(backups_->CreateMakeBackupTask(Ctx(), kDomain, false));
  backups_->Drain();

  // The schedule: stored through the cron manager, read back, a pass makes a task per chosen domain.
  EXPECT_EQ(KeyOf(backups_->GetBackupSchedule(Ctx(), Admin()).error()), "error.schedule.not.found");
  ASSERT_FALSE(backups_->UpdateBackupSchedule(Ctx(), Admin(), {.CronCode = "0 3 * * *", .TimeZone = "Europe/Berlin",
                                                               .IntervalHours = 24}));
  auto read = backups_->GetBackupSchedule(Ctx(), Admin());
  ASSERT_TRUE(read) << read.error().Message();
  EXPECT_EQ(read->CronCode, "0 3 * * *");
  EXPECT_EQ(read->TimeZone, "Europe/Berlin");
  EXPECT_EQ(read->IntervalHours, 24);
  EXPECT_TRUE(backups_->UpdateBackupSchedule(Ctx(), Admin(), {.CronCode = "0 3 * * *",
                                                              .TimeZone = "America/Argentina/ComodRivadavia",
                                                              .IntervalHours = 24}));
  perms_->denied.insert("editDomainBackupSchedule");
  EXPECT_EQ(KeyOf(backups_->DeleteBackupSchedule(Ctx(), Admin())), "error.forbidden");
  perms_->denied.clear();
  ASSERT_FALSE(backups_->DeleteBackupSchedule(Ctx(), Admin()));
}

// A backup that holds no archive (a make stopped before it stored one) does not count among
// those retention keeps: with one to keep, the good one stays and the empty one goes, whether it
// is newer or older.
// A make cut off by a stop leaves the backup it began without an archive. It is no backup: once the
// make is marked interrupted, the domain's backups that hold no archive and that no restore names
// go, where they stayed listed among the good ones for good (with no count to keep, retention never
// looks at them). A good backup, and an empty one a restore names, stay.
TEST_F(Backups, ABackupAStoppedMakeLeftWithoutArchivesGoesWhenTheMakeIsMarked) {
  agents_->nodes["a"] = {.archive = Archive(300, 5)};
  auto good = backups_->CreateMakeBackupTask(Ctx(), kDomain, true);
  ASSERT_TRUE(good);
  ASSERT_FALSE(backups_->RunMakeBackupTask(Ctx(), good->ID));
  const int64_t kept = Int(fmt::format("SELECT backup_id FROM domain_make_backup_tasks WHERE id = {}", good->ID));
  Sql("INSERT INTO domain_make_backup_tasks (domain_id, status, create_time, is_manual) VALUES (10, 'running', now(), true);"
      "INSERT INTO domain_backups (id, title, domain_id, create_time, is_need_keep) VALUES "
      "(801, 'cut off', 10, now(), true), (802, 'asked for', 10, now(), true);"
      "INSERT INTO domain_backup_restore_tasks (domain_id, backup_id, status, create_time, message) VALUES "
      "(10, 802, 'error', now(), 'node backups not found')");
  ASSERT_FALSE(backups_->StartSubServices());
  EXPECT_EQ(Int("SELECT count(*) FROM domain_make_backup_tasks WHERE status = 'error' AND message = 'interrupted by restart'"), 1);
  auto listed = backups_->ListDomainBackups(Ctx(), Admin(), kDomain);
  ASSERT_TRUE(listed) << listed.error().Message();
  std::vector<int64_t> ids;
  for (const auto& b : *listed) ids.push_back(b.ID);
  EXPECT_EQ(ids, (std::vector<int64_t>{kept, 802}));
  EXPECT_EQ(w_.up.StoredFiles(), 1u);
}

TEST_F(Backups, RetentionNeverKeepsAnEmptyBackupInPlaceOfAGoodOne) {
  agents_->nodes["n"] = {.archive = Archive(128, 5)};
  Sql("UPDATE domain SET backups_max_count = 1 WHERE id = 10");
  Sql("INSERT INTO domain_backups (id, title, domain_id, create_time, is_need_keep) VALUES "
      "(801, 'older, empty', 10, now() - interval '1 day', false)");
  auto task = backups_->CreateMakeBackupTask(Ctx(), kDomain, false);
  ASSERT_TRUE(task);
  ASSERT_FALSE(backups_->RunMakeBackupTask(Ctx(), task->ID));
  const int64_t good = Int(fmt::format("SELECT backup_id FROM domain_make_backup_tasks WHERE id = {}", task->ID));
  Sql("INSERT INTO domain_backups (id, title, domain_id, create_time, is_need_keep) VALUES "
      "(802, 'newer, empty', 10, now() + interval '1 hour', false)");
  auto backup = w_.store->GetRunnerDB().Get<mb::DomainBackup>(
      pg::Statement::Dynamic(fmt::format("SELECT * FROM domain_backups WHERE id = {}", good)));
  ASSERT_TRUE(backup);
  Error ran = backups_->RunRetention(Ctx(), *backup);
  EXPECT_FALSE(ran) << ran.Message();
  EXPECT_EQ(Text("SELECT string_agg(id::text, ',') FROM domain_backups"), std::to_string(good));
  EXPECT_EQ(w_.up.StoredFiles(), 1u);
}

// With one to keep, a backup whose node failed in every newer make keeps that node's last
// archive: the older backup stays beside the newer one until a newer backup holds the node again.
TEST_F(Backups, RetentionKeepsANodesLastArchiveWhileNewerMakesFailOnIt) {
  agents_->nodes["a"] = {.archive = Archive(100, 1)};
  agents_->nodes["b"] = {.archive = Archive(100, 2)};
  Sql("UPDATE domain SET backups_max_count = 1 WHERE id = 10");
  auto make = [&](const char* want) {
    auto t = backups_->CreateMakeBackupTask(Ctx(), kDomain, false);
    EXPECT_TRUE(t);
    EXPECT_FALSE(backups_->RunMakeBackupTask(Ctx(), t->ID));
    const std::string row = fmt::format("FROM domain_make_backup_tasks WHERE id = {}", t->ID);
    EXPECT_EQ(Text("SELECT status " + row), want);
    auto b = w_.store->GetRunnerDB().Get<mb::DomainBackup>(
        pg::Statement::Dynamic("SELECT * FROM domain_backups WHERE id = (SELECT backup_id " + row + ")"));
    EXPECT_TRUE(b);
    Error ran = backups_->RunRetention(Ctx(), *b);
    EXPECT_FALSE(ran) << ran.Message();
    return b->ID;
  };
  const int64_t both = make("done");
  agents_->nodes["b"].fails = true;
  const int64_t onlyA = make("warning");
  const std::string ids = "SELECT string_agg(id::text, ',' ORDER BY id) FROM domain_backups";
  EXPECT_EQ(Text(ids), fmt::format("{},{}", both, onlyA));
  const int64_t alsoOnlyA = make("warning");
  EXPECT_EQ(Text(ids), fmt::format("{},{}", both, alsoOnlyA));
  agents_->nodes["b"].fails = false;
  const int64_t again = make("done");
  EXPECT_EQ(Text(ids), std::to_string(again));
  EXPECT_EQ(w_.up.StoredFiles(), 2u);
}

// Several asks for a make (or a restore) of one domain at once, as a double click or the
// schedule beside a user makes them, store one task; the others are refused as a task under way.
TEST_F(Backups, AsksAtOnceForOneDomainStoreOneTaskOfEachKind) {
  Sql("INSERT INTO domain_backups (id, title, domain_id, create_time, is_need_keep) VALUES (901, 't', 10, now(), false)");
  constexpr int kAsks = 6;
  for (int round = 0; round < 10; ++round) {
    std::atomic<int> ready{0};
    std::vector<std::future<std::string>> asks;
    for (int i = 0; i < kAsks; ++i) {
      asks.push_back(std::async(std::launch::async, [&, i] {
        auto c = appcontext::NewAppContext(Context());
        ++ready;
        while (ready.load() < kAsks) std::this_thread::yield();
        if (i % 2 == 0) {
          auto t = backups_->CreateMakeBackupTask(*c, kDomain, true);
          return t ? std::string("make") : KeyOf(t.error());
        }
        auto t = backups_->CreateRestoreTask(*c, Admin(), 901);
        return t ? std::string("restore") : KeyOf(t.error());
      }));
    }
    std::map<std::string, int> got;
    for (auto& a : asks) ++got[a.get()];
    EXPECT_EQ(got, (std::map<std::string, int>{{"error.exist.active.domain.backup.restore.task", kAsks / 2 - 1},
                                               {"error.exist.active.domain.make.backup.task", kAsks / 2 - 1},
                                               {"make", 1},
                                               {"restore", 1}}))
        << "round " << round;
    EXPECT_EQ(Int("SELECT count(*) FROM domain_make_backup_tasks"), 1);
    EXPECT_EQ(Int("SELECT count(*) FROM domain_backup_restore_tasks"), 1);
    Sql("DELETE FROM domain_make_backup_tasks; DELETE FROM domain_backup_restore_tasks");
  }
}

// A backup is listed while its make still fills it; deleting it then is refused as busy, so the
// make ends "done" with all its nodes, and once it is over the deletion goes through. A backup a
// restore waits on is refused as the caller's conflict too.
TEST_F(Backups, ABackupIsNotDeletedWhileItsMakeStillFillsIt) {
  agents_->nodes["a"] = {.archive = Archive(300, 1)};
  agents_->nodes["b"] = {.archive = Archive(400, 2)};
  agents_->stalled = "b";
  auto task = backups_->CreateMakeBackupTask(Ctx(), kDomain, true);
  ASSERT_TRUE(task) << task.error().Message();
  auto run = std::async(std::launch::async, [&] {
    auto c = appcontext::NewAppContext(Context());
    return backups_->RunMakeBackupTask(*c, task->ID);
  });
  agents_->reached.get_future().wait();
  const int64_t backup = Int("SELECT id FROM domain_backups");
  Error refused = backups_->DeleteDomainBackup(Ctx(), Admin(), backup);
  agents_->release.set_value();
  EXPECT_EQ(KeyOf(refused), "error.domain.backup.busy.current") << refused.Message();
  EXPECT_TRUE(As<apperror::NotFoundError>(refused));
  Error ran = run.get();
  EXPECT_FALSE(ran) << ran.Message();
  const std::string row = fmt::format("FROM domain_make_backup_tasks WHERE id = {}", task->ID);
  EXPECT_EQ(Text("SELECT status " + row), "done");
  EXPECT_EQ(Int("SELECT backup_id " + row), backup);
  EXPECT_EQ(Int(fmt::format("SELECT count(*) FROM domain_node_backups WHERE domain_backup_id = {}", backup)), 2);
  EXPECT_EQ(w_.up.StoredFiles(), 2u);

  auto restore = backups_->CreateRestoreTask(Ctx(), Admin(), backup);
  ASSERT_TRUE(restore);
  Error waits = backups_->DeleteDomainBackup(Ctx(), Admin(), backup);
  EXPECT_EQ(KeyOf(waits), "error.exist.active.domain.backup.restore.task") << waits.Message();
  EXPECT_NE(waits.Message().find(fmt::format("exists run or queue restore tasks for backup {}", backup)), std::string::npos);
  EXPECT_TRUE(As<apperror::NotFoundError>(waits));
  ASSERT_FALSE(backups_->DeleteRestoreTask(Ctx(), Admin(), restore->ID));
  Error gone = backups_->DeleteDomainBackup(Ctx(), Admin(), backup);
  EXPECT_FALSE(gone) << gone.Message();
  EXPECT_EQ(Int("SELECT count(*) FROM domain_backups"), 0);
  EXPECT_EQ(w_.up.StoredFiles(), 0u);
}

// A make whose domain lock lapsed while it ran (its renewals could not reach Redis), and a restore
// of the domain that took the lock after it: the make's end leaves the restore's lock in place, so
// a deletion asked for while the restore runs is still refused as busy; the restore's end frees it.
TEST_F(Backups, AnOperationWhoseLockLapsedLeavesTheLockTakenAfterItToItsHolder) {
  agents_->nodes["a"] = {.archive = Archive(300, 1)};
  agents_->nodes["b"] = {.archive = Archive(400, 2)};
  std::vector<int64_t> backups;
  for (int i = 0; i < 2; ++i) {
    auto made = backups_->CreateMakeBackupTask(Ctx(), kDomain, true);
    ASSERT_TRUE(made) << made.error().Message();
    ASSERT_FALSE(backups_->RunMakeBackupTask(Ctx(), made->ID));
    backups.push_back(Int(fmt::format("SELECT backup_id FROM domain_make_backup_tasks WHERE id = {}", made->ID)));
  }
  const std::string key = std::to_string(kDomain);
  agents_->stalled = "b";
  auto make = backups_->CreateMakeBackupTask(Ctx(), kDomain, true);
  ASSERT_TRUE(make) << make.error().Message();
  auto first = std::async(std::launch::async, [&] {
    auto c = appcontext::NewAppContext(Context());
    return backups_->RunMakeBackupTask(*c, make->ID);
  });
  agents_->reached.get_future().wait();
  ASSERT_FALSE(locker_->ForceReset(Context(), key));  // the make's lock lapses

  agents_->restoreStalled = "a";
  auto restore = backups_->CreateRestoreTask(Ctx(), Admin(), backups[0]);
  ASSERT_TRUE(restore) << restore.error().Message();
  auto second = std::async(std::launch::async, [&] {
    auto c = appcontext::NewAppContext(Context());
    return backups_->RunRestoreTask(*c, restore->ID);
  });
  agents_->restoring.get_future().wait();
  agents_->release.set_value();
  Error made = first.get();
  EXPECT_FALSE(made) << made.Message();

  auto locked = locker_->IsLocked(Context(), key);
  ASSERT_TRUE(locked) << locked.error().Message();
  EXPECT_TRUE(*locked) << "the make's end released the restore's lock";
  Error refused = backups_->DeleteDomainBackup(Ctx(), Admin(), backups[1]);
  agents_->restoreRelease.set_value();
  EXPECT_EQ(KeyOf(refused), "error.domain.backup.busy.current") << refused.Message();
  Error restored = second.get();
  EXPECT_FALSE(restored) << restored.Message();
  EXPECT_EQ(Text(fmt::format("SELECT status FROM domain_backup_restore_tasks WHERE id = {}", restore->ID)), "done");

  locked = locker_->IsLocked(Context(), key);
  ASSERT_TRUE(locked);
  EXPECT_FALSE(*locked) << "the restore's end kept its lock";
  Error gone = backups_->DeleteDomainBackup(Ctx(), Admin(), backups[1]);
  EXPECT_FALSE(gone) << gone.Message();
}

// A change of the backup held open in a transaction of its own while the service makes a restore
// task of it or deletes it: the service waits for it and then answers as it would after it. A
// restore asked for as the backup's deletion commits finds no backup; a deletion that meets a
// restore task being made refuses and keeps the archives.
TEST_F(Backups, ARestoreAndADeletionOfTheBackupThatMeetRunOneAfterTheOther) {
  agents_->nodes["a"] = {.archive = Archive(300, 1)};
  struct Case {
    const char* name;
    const char* held;  // {b}: the backup's id
    bool restore;      // the service makes a restore task; else it deletes the backup
    const char* key;
    int64_t backups, tasks;  // left afterwards
  } cases[] = {
      {"a restore meets a deletion",
       "DELETE FROM domain_make_backup_tasks WHERE backup_id = {b}; "
       "DELETE FROM domain_backup_restore_tasks WHERE backup_id = {b}; "
       "DELETE FROM domain_node_backups WHERE domain_backup_id = {b}; DELETE FROM domain_backups WHERE id = {b}",
       true, "error.domain.backup.not.found", 0, 0},
      {"a deletion meets a restore",
       "INSERT INTO domain_backup_restore_tasks (backup_id, domain_id, status, create_time, message) "
       "VALUES ({b}, 10, 'queue', now(), '')",
       false, "error.exist.active.domain.backup.restore.task", 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sql("DELETE FROM domain_backup_restore_tasks; DELETE FROM domain_make_backup_tasks; "
        "DELETE FROM domain_node_backups; DELETE FROM domain_backups");
    auto made = backups_->CreateMakeBackupTask(Ctx(), kDomain, true);
    ASSERT_TRUE(made) << made.error().Message();
    ASSERT_FALSE(backups_->RunMakeBackupTask(Ctx(), made->ID));
    const int64_t backup = Int("SELECT id FROM domain_backups");
    const size_t before = w_.up.StoredFiles();

    auto tx = pg::Tx::Begin(w_.store->DBPool(), Context());
    ASSERT_TRUE(tx) << tx.error().Message();
    std::string sql = c.held;
    for (size_t at; (at = sql.find("{b}")) != std::string::npos;) sql.replace(at, 3, std::to_string(backup));
    ASSERT_FALSE((*tx)->RunScript(Context(), sql)) << sql;
    auto other = std::async(std::launch::async, [&]() -> Error {
      auto ctx = appcontext::NewAppContext(Context());
      if (!c.restore) return backups_->DeleteDomainBackup(*ctx, Admin(), backup);
      auto task = backups_->CreateRestoreTask(*ctx, Admin(), backup);
      return task ? Error() : task.error();
    });
    const bool met = zc::testing::Eventually([&] {
      return Int("SELECT count(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock' "
                 "AND datname = current_database()") == 1;
    });
    EXPECT_FALSE((*tx)->Commit(Context()));
    Error err = other.get();
    EXPECT_TRUE(met) << "the service did not wait for the held change";
    EXPECT_EQ(KeyOf(err), c.key) << err.Message();
    EXPECT_TRUE(As<apperror::NotFoundError>(err)) << err.Message();
    EXPECT_EQ(Int("SELECT count(*) FROM domain_backups"), c.backups);
    EXPECT_EQ(Int("SELECT count(*) FROM domain_backup_restore_tasks"), c.tasks);
    // The held deletion leaves the archive to the test; a refused deletion keeps it.
    EXPECT_EQ(w_.up.StoredFiles(), before) << "the backup's archive";
  }
}

// As many deletions at once as the database pool holds connections, one backup of each of that
// many domains, while the upload service is slow to answer (its own database held by a lock of
// the test): each deletion reaches the upload service without holding a pooled connection while it
// waits, so the deletions and the other requests of the back end go on, and all end once the
// upload service answers. A restore asked for meanwhile finds no backup.
TEST_F(Backups, DeletionsAsManyAsThePoolHoldsWaitOnASlowUploadServiceWithoutStarvingThePool) {
  constexpr int kDeletions = 16;  // the pool's default size (ZARNEXCLOUD_DB_MAX_OPEN_CONNS)
  agents_->nodes["a"] = {.archive = Archive(300, 1)};
  Sql(fmt::format("INSERT INTO domain (id, create_time, name, mm_size) SELECT g, now(), 'd' || g, 100000000 "
                  "FROM generate_series(11, {}) g",
                  10 + kDeletions - 1));
  std::vector<int64_t> ids;
  for (int64_t d = 10; d < 10 + kDeletions; ++d) {
    auto task = backups_->CreateMakeBackupTask(Ctx(), d, true);
    ASSERT_TRUE(task) << task.error().Message();
    ASSERT_FALSE(backups_->RunMakeBackupTask(Ctx(), task->ID));
    ids.push_back(Int(fmt::format("SELECT id FROM domain_backups WHERE domain_id = {}", d)));
  }
  ASSERT_EQ(w_.up.StoredFiles(), static_cast<size_t>(kDeletions));

  auto upPool = pg::Pool::New(w_.up.Database().URL(), {.max_open = 2, .max_idle = 2});
  ASSERT_TRUE(upPool) << upPool.error().Message();
  auto stall = pg::Tx::Begin(*upPool, Context());
  ASSERT_TRUE(stall) << stall.error().Message();
  ASSERT_FALSE((*stall)->RunScript(Context(), "LOCK TABLE files IN ACCESS EXCLUSIVE MODE"));
  std::vector<std::future<Error>> deletions;
  for (int64_t id : ids) {
    deletions.push_back(std::async(std::launch::async, [&, id] {
      auto ctx = appcontext::NewAppContext(Context());
      return backups_->DeleteDomainBackup(*ctx, Admin(), id);
    }));
  }
  const auto waitingAtTheUploadService = [&] {
    auto n = pg::Runner(**upPool, Context()).Get<int64_t>(pg::Statement::Dynamic(
        "SELECT count(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock' AND datname = current_database()"));
    return n ? *n : -1;
  };
  const bool allThere = zc::testing::Eventually([&] { return waitingAtTheUploadService() == kDeletions; });
  EXPECT_TRUE(allThere) << waitingAtTheUploadService() << " of " << kDeletions
                        << " deletions reached the upload service";
  // Other requests of the back end are served meanwhile; a restore of a backup whose archives are
  // being deleted is refused at once.
  EXPECT_EQ(Int("SELECT count(*) FROM domain_backups"), kDeletions);
  auto restore = backups_->CreateRestoreTask(Ctx(), Admin(), ids.front());
  ASSERT_FALSE(restore);
  EXPECT_EQ(KeyOf(restore.error()), "error.domain.backup.not.found") << restore.error().Message();
  EXPECT_FALSE((*stall)->Rollback(Context()));
  std::map<std::string, int> ends;
  for (auto& d : deletions) {
    Error err = d.get();
    ++ends[err ? err.Message() : "deleted"];
  }
  EXPECT_EQ(ends, (std::map<std::string, int>{{"deleted", kDeletions}}));
  EXPECT_EQ(Int("SELECT count(*) FROM domain_backups"), 0);
  EXPECT_EQ(Int("SELECT count(*) FROM domain_node_backups"), 0);
  EXPECT_EQ(w_.up.StoredFiles(), 0u);
}

// A deletion cut off between the archives of a backup (a stop, the upload service away at a later
// archive) leaves the earlier archives deleted with their records; the deletion sent again passes
// over them and deletes the backup, instead of failing on them for good.
TEST_F(Backups, ADeletionCutOffBetweenItsArchivesDeletesTheBackupWhenSentAgain) {
  agents_->nodes["a"] = {.archive = Archive(300, 1)};
  agents_->nodes["b"] = {.archive = Archive(400, 2)};
  auto task = backups_->CreateMakeBackupTask(Ctx(), kDomain, true);
  ASSERT_TRUE(task) << task.error().Message();
  ASSERT_FALSE(backups_->RunMakeBackupTask(Ctx(), task->ID));
  const int64_t backup = Int("SELECT id FROM domain_backups");
  ASSERT_EQ(w_.up.StoredFiles(), 2u);
  const std::string done = Text("SELECT file_key FROM domain_node_backups WHERE node_name = 'b'");
  ASSERT_FALSE(svc_->DeleteFile(Ctx(), done));
  ASSERT_EQ(w_.up.StoredFiles(), 1u);

  Error again = backups_->DeleteDomainBackup(Ctx(), Admin(), backup);
  EXPECT_FALSE(again) << again.Message();
  EXPECT_EQ(Int("SELECT count(*) FROM domain_backups"), 0);
  EXPECT_EQ(Int("SELECT count(*) FROM domain_node_backups"), 0);
  EXPECT_EQ(w_.up.StoredFiles(), 0u);
}

// A deletion that fails at the upload service (stopped) leaves the backup and its records, but no
// longer to be restored: its archives may be partly gone. Sent again once the upload service is
// back, the deletion ends.
TEST_F(Backups, ABackupWhoseDeletionFailedIsNotRestoredAndGoesWhenDeletedAgain) {
  agents_->nodes["a"] = {.archive = Archive(300, 1)};
  auto task = backups_->CreateMakeBackupTask(Ctx(), kDomain, true);
  ASSERT_TRUE(task) << task.error().Message();
  ASSERT_FALSE(backups_->RunMakeBackupTask(Ctx(), task->ID));
  const int64_t backup = Int("SELECT id FROM domain_backups");

  w_.up.Stop();
  Error failed = backups_->DeleteDomainBackup(Ctx(), Admin(), backup);
  EXPECT_NE(failed.Message().find("failed delete backup file from file store with error"), std::string::npos)
      << failed.Message();
  EXPECT_EQ(Int("SELECT count(*) FROM domain_backups"), 1);
  EXPECT_EQ(Int("SELECT count(*) FROM domain_node_backups"), 1);
  auto restore = backups_->CreateRestoreTask(Ctx(), Admin(), backup);
  ASSERT_FALSE(restore);
  EXPECT_EQ(KeyOf(restore.error()), "error.domain.backup.not.found") << restore.error().Message();
  EXPECT_EQ(Int("SELECT count(*) FROM domain_backup_restore_tasks"), 0);

  w_.up.Start();
  Error again = backups_->DeleteDomainBackup(Ctx(), Admin(), backup);
  EXPECT_FALSE(again) << again.Message();
  EXPECT_EQ(Int("SELECT count(*) FROM domain_backups"), 0);
  EXPECT_EQ(w_.up.StoredFiles(), 0u);
}

// A task whose domain's lock was still held at start (a stop that never gave it back) is left
// alone while the lock lasts and marked "interrupted by restart" once it is gone; one that
// another instance ended meanwhile keeps its end.
TEST_F(Backups, TasksLeftUnderAStillHeldLockEndInErrorOnceTheLockIsGone) {
  Sql("INSERT INTO domain (id, create_time, name, mm_size) VALUES (11, now(), 'other', 1000);"
      "INSERT INTO domain_make_backup_tasks (id, domain_id, status, create_time, is_manual) VALUES "
      "(501, 10, 'running', now(), true), (502, 11, 'running', now(), true);"
      "INSERT INTO domain_backups (id, title, domain_id, create_time, is_need_keep) VALUES (601, 't', 10, now(), false);"
      "INSERT INTO domain_backup_restore_tasks (id, domain_id, backup_id, status, create_time) VALUES "
      "(701, 10, 601, 'running', now())");
  ASSERT_FALSE(locker_->Lock(Context(), std::to_string(kDomain)));
  ASSERT_FALSE(locker_->Lock(Context(), "11"));
  Service::Params parts = Parts();
  parts.InterruptedRecheck = 20ms;
  auto made = Service::New(std::move(parts));
  ASSERT_TRUE(made);
  backups_ = *made;
  ASSERT_FALSE(backups_->StartSubServices());
  const std::string left = "SELECT count(*) FROM (SELECT status FROM domain_make_backup_tasks UNION ALL "
                           "SELECT status FROM domain_backup_restore_tasks) t WHERE status = 'running'";
  EXPECT_EQ(Int(left), 3);
  // Another instance ends the other domain's task, then both locks go.
  Sql("UPDATE domain_make_backup_tasks SET status = 'done' WHERE id = 502");
  ASSERT_FALSE(locker_->Reset(Context(), "11"));
  ASSERT_FALSE(locker_->Reset(Context(), std::to_string(kDomain)));
  for (int i = 0; i < 1000 && Int(left) != 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(Int(left), 0);
  EXPECT_EQ(Text("SELECT status || ':' || message FROM domain_make_backup_tasks WHERE id = 501"),
            "error:interrupted by restart");
  EXPECT_EQ(Text("SELECT status || ':' || message FROM domain_backup_restore_tasks WHERE id = 701"),
            "error:interrupted by restart");
  EXPECT_EQ(Text("SELECT status FROM domain_make_backup_tasks WHERE id = 502"), "done");
  // The domain takes new tasks again; the restore left behind can be deleted.
  EXPECT_TRUE(backups_->CreateMakeBackupTask(Ctx(), kDomain, false));
  EXPECT_FALSE(backups_->DeleteRestoreTask(Ctx(), Admin(), 701));
}

// The database going away just as a task ends (a session ended under the status write) does not
// leave the task "running": its end is written again once the database answers.
TEST_F(Backups, ATaskEndWrittenWhileTheDatabaseIsAwayIsWrittenOnceItIsBack) {
  Sql("CREATE SEQUENCE end_writes;"
      "CREATE FUNCTION refuse_first_ends() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
      "IF NEW.status IN ('done', 'warning', 'error') AND nextval('end_writes') % 3 <> 0 THEN "
      "RAISE EXCEPTION 'terminating connection due to administrator command' USING ERRCODE = '57P01'; END IF; "
      "RETURN NEW; END $$;"
      "CREATE TRIGGER refuse_make_ends BEFORE UPDATE ON domain_make_backup_tasks FOR EACH ROW "
      "EXECUTE FUNCTION refuse_first_ends();"
      "CREATE TRIGGER refuse_restore_ends BEFORE UPDATE ON domain_backup_restore_tasks FOR EACH ROW "
      "EXECUTE FUNCTION refuse_first_ends();");
  Service::Params parts = Parts();
  parts.StatusWriteRetry = 10ms;
  auto made = Service::New(std::move(parts));
  ASSERT_TRUE(made);
  backups_ = *made;
  agents_->nodes["n"] = {.archive = Archive(200, 4)};
  auto task = backups_->CreateMakeBackupTask(Ctx(), kDomain, true);
  ASSERT_TRUE(task);
  Error ran = backups_->RunMakeBackupTask(Ctx(), task->ID);
  EXPECT_FALSE(ran) << ran.Message();
  EXPECT_EQ(Text(fmt::format("SELECT status FROM domain_make_backup_tasks WHERE id = {}", task->ID)), "done");
  const int64_t backup = Int(fmt::format("SELECT backup_id FROM domain_make_backup_tasks WHERE id = {}", task->ID));
  EXPECT_EQ(Int("SELECT last_value FROM end_writes"), 3);

  auto restore = backups_->CreateRestoreTask(Ctx(), Admin(), backup);
  ASSERT_TRUE(restore);
  ran = backups_->RunRestoreTask(Ctx(), restore->ID);
  EXPECT_FALSE(ran) << ran.Message();
  EXPECT_EQ(Text(fmt::format("SELECT status FROM domain_backup_restore_tasks WHERE id = {}", restore->ID)), "done");
  EXPECT_EQ(Int("SELECT last_value FROM end_writes"), 6);
  EXPECT_EQ(agents_->restored, (std::vector<std::string>{"n:all:1:1"}));
}

// A scheduled pass takes the domains of the chosen types (a tunnel device only when it is a
// bridge), makes their tasks three at a time and waits the interval's share between chunks: 7
// domains over 24 hours are 3 chunks, 480 minutes apart. A second pass meanwhile finds the lock
// and does nothing; the pass stopped, the lock is free again.
TEST_F(Backups, AScheduledPassMakesItsTasksInChunksSpreadOverItsInterval) {
  Sql("UPDATE domain SET type = 'vms/on-site' WHERE id = 10;"
      "INSERT INTO domain (id, create_time, name, mm_size, type) SELECT g, now(), 'site ' || g, 1000, 'vms/on-site' "
      "FROM generate_series(11, 16) g;"
      "INSERT INTO domain (id, create_time, name, mm_size, type) VALUES (17, now(), 'hosted', 1000, 'vms/managed'), "
      "(18, now(), 'bridge', 1000, 'device/tunnel');");
  auto lines = std::make_shared<Lines>();
  auto [run_ctx, stop] = WithCancel(Context());
  auto ctx = appcontext::NewAppContext(run_ctx, log::Logger(lines, log::Level::Debug));
  auto pass = std::async(std::launch::async, [&] { return backups_->MakeBackupsForDomains(*ctx, 24); });
  bool waiting = false;
  for (int i = 0; i < 1200 && !waiting; ++i) {
    waiting = lines->Text().find("next domain backups chunk after 7h59m") != std::string::npos;
    if (!waiting) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(waiting) << lines->Text();
  EXPECT_EQ(Int("SELECT count(*) FROM domain_make_backup_tasks WHERE NOT is_manual"), 3);
  EXPECT_EQ(Int("SELECT count(*) FROM domain_make_backup_tasks WHERE domain_id IN (17, 18)"), 0);

  auto other = appcontext::NewAppContext(Context(), log::Logger(lines, log::Level::Debug));
  EXPECT_FALSE(backups_->MakeBackupsForDomains(*other, 24));
  EXPECT_NE(lines->Text().find("make backups operation locked by other backend, skip"), std::string::npos);
  EXPECT_EQ(Int("SELECT count(*) FROM domain_make_backup_tasks WHERE NOT is_manual"), 3);

  stop();
  EXPECT_TRUE(pass.get()) << "a pass that was stopped says so";
  EXPECT_EQ(Int("SELECT count(*) FROM domain_make_backup_tasks WHERE NOT is_manual"), 3);
  backups_->Drain();
  // The lock went with the stopped pass: a pass of no domains of the chosen types runs through.
  Sql("UPDATE domain SET type = 'vms/managed' WHERE type = 'vms/on-site'");
  EXPECT_FALSE(backups_->MakeBackupsForDomains(*other, 24));
  EXPECT_NE(lines->Text().find("not found domains for make backup"), std::string::npos) << lines->Text();
}

// Two instances on one Redis. The one running the scheduled pass is killed while the pass waits
// twelve hours for its next chunk: its lock is renewed no more and lapses within its lifetime, and
// the pass of the instance that leads next runs. The lock lived for the pass's whole interval
// before, so every pass until then was skipped, and the first one after it too whenever it fired
// a moment before the lock's end. While the pass's instance lives, the lock outlives its lifetime.
TEST_F(Backups, APassOfAKilledInstanceHoldsItsLockOnlyUntilItsLifetimeEnds) {
  Sql("UPDATE domain SET type = 'vms/on-site' WHERE id = 10;"
      "INSERT INTO domain (id, create_time, name, mm_size, type) SELECT g, now(), 'site ' || g, 1000, 'vms/on-site' "
      "FROM generate_series(11, 13) g;");
  auto redis = redis::InitRedisClient(Context(), {.Addr = zc::testing::RedisAddr()});
  ASSERT_TRUE(redis) << redis.error().Message();
  const std::string name = "domainBackups-" + *NewUUIDv4();
  auto killed_locker = std::make_shared<Cuttable>(util::NewRedisLocker(*redis, name, util::kDomainBackupsLockerTTL));
  auto instance = [&](std::shared_ptr<util::Locker> locker) {
    Service::Params parts = Parts();
    parts.DomainTypes = {"remote"};
    parts.Locker = std::move(locker);
    parts.PassLockLifetime = std::chrono::milliseconds(1500);
    auto made = Service::New(std::move(parts));
    EXPECT_TRUE(made) << made.error().Message();
    return *made;
  };
  auto killed = instance(killed_locker);
  auto next = instance(util::NewRedisLocker(*redis, name, util::kDomainBackupsLockerTTL));
  const std::string key = "locker::" + name + ":makeDomainBackups";
  auto holder = [&] {
    auto r = (*redis)->Do(Context(), {"GET", key});
    return r ? r->str : std::string("<error>");
  };

  auto lines = std::make_shared<Lines>();
  auto [run_ctx, stop] = WithCancel(Context());
  auto ctx = appcontext::NewAppContext(run_ctx, log::Logger(lines, log::Level::Debug));
  auto pass = std::async(std::launch::async, [&] { return killed->MakeBackupsForDomains(*ctx, 24); });
  ASSERT_TRUE(zc::testing::Eventually([&] {
    return lines->Text().find("next domain backups chunk after 11h59m") != std::string::npos;
  })) << lines->Text();
  EXPECT_EQ(Int("SELECT count(*) FROM domain_make_backup_tasks WHERE NOT is_manual"), 3);
  // Alive, the instance renews its lock (its remaining lifetime grows again), and the other's
  // pass is skipped.
  int64_t last = std::numeric_limits<int64_t>::max();
  EXPECT_TRUE(zc::testing::Eventually([&] {
    auto r = (*redis)->Do(Context(), {"PTTL", key});
    const int64_t left = r ? r->integer : -1;
    const bool renewed = left > last;
    last = left;
    return renewed;
  }, zc::testing::kPatience, std::chrono::milliseconds(20))) << "the live pass's lock was not renewed";
  // The lock's value names the instance that took it.
  EXPECT_TRUE(holder().starts_with(killed_locker->OwnerToken() + "-")) << holder();
  auto skipped = std::make_shared<Lines>();
  auto other = appcontext::NewAppContext(Context(), log::Logger(skipped, log::Level::Debug));
  EXPECT_FALSE(next->MakeBackupsForDomains(*other, 24));
  EXPECT_NE(skipped->Text().find("make backups operation locked by other backend, skip"), std::string::npos);

  killed_locker->Cut();
  // The next instance's passes, as its schedule fires them, until one gets past the lock.
  auto later = std::make_shared<Lines>();
  auto [next_ctx, stop_next] = WithCancel(Context());
  auto nctx = appcontext::NewAppContext(next_ctx, log::Logger(later, log::Level::Debug));
  auto passes = std::async(std::launch::async, [&, c = next_ctx] {
    for (;;) {
      if (Error err = next->MakeBackupsForDomains(*nctx, 24); err) return err;
      if (c.WaitFor(std::chrono::milliseconds(100))) return c.Err();
    }
  });
  EXPECT_TRUE(zc::testing::Eventually([&] {
    return later->Text().find("next domain backups chunk after") != std::string::npos;
  })) << "the killed instance's lock still blocks the passes: " << holder();
  stop_next();
  EXPECT_TRUE(passes.get());
  stop();
  EXPECT_TRUE(pass.get());
}

// A pass's lock lives for its interval, and its waits share it out, both counted in nanoseconds:
// an interval of more hours than they hold (a schedule stored before the API bounded it to a year)
// makes no tasks and takes no lock, where the clock's arithmetic overflowed on it. One of more
// than a year that they hold still runs.
TEST_F(Backups, AScheduledPassOverMoreHoursThanTheClockHoldsIsRefused) {
  Sql("UPDATE domain SET type = 'vms/on-site' WHERE id = 10");
  auto lines = std::make_shared<Lines>();
  auto ctx = appcontext::NewAppContext(Context(), log::Logger(lines, log::Level::Debug));
  for (const int64_t hours : {int64_t{0}, int64_t{2562048}, std::numeric_limits<int64_t>::max()}) {
    SCOPED_TRACE(hours);
    Error err = backups_->MakeBackupsForDomains(*ctx, hours);
    EXPECT_EQ(err.Message(), "incorrect interval value");
    auto held = locker_->IsLocked(Context(), "makeDomainBackups");
    ASSERT_TRUE(held);
    EXPECT_FALSE(*held);
  }
  EXPECT_EQ(Int("SELECT count(*) FROM domain_make_backup_tasks"), 0);
  // The most the clock holds is still a pass: its one chunk is made at once, and its lock goes.
  EXPECT_FALSE(backups_->MakeBackupsForDomains(*ctx, 2562047));
  EXPECT_EQ(Int("SELECT count(*) FROM domain_make_backup_tasks WHERE NOT is_manual"), 1);
  auto held = locker_->IsLocked(Context(), "makeDomainBackups");
  ASSERT_TRUE(held);
  EXPECT_FALSE(*held);
}

// The stored schedule's pass, run by the cron manager, waits hours between its chunks: the
// program's stop (the cron manager's, which waits for the runs under way) ends that wait at once,
// the tasks made so far stay, and the pass lets its lock go.
TEST_F(Backups, AStopEndsTheScheduledPassWaitingForItsNextChunk) {
  Sql("UPDATE domain SET type = 'vms/on-site' WHERE id = 10;"
      "INSERT INTO domain (id, create_time, name, mm_size, type) SELECT g, now(), 'site ' || g, 1000, 'vms/on-site' "
      "FROM generate_series(11, 13) g;");
  Service::Params parts = Parts();
  parts.DomainTypes = {"remote"};
  parts.Log = log::Logger(lines_, log::Level::Debug);
  auto made = Service::New(std::move(parts));
  ASSERT_TRUE(made) << made.error().Message();
  backups_ = *made;
  ASSERT_FALSE(backups_->StartSubServices());
  ASSERT_FALSE(backups_->UpdateBackupSchedule(Ctx(), Admin(),
                                              {.CronCode = "@every 1s", .TimeZone = "UTC", .IntervalHours = 24}));
  // Four domains: two chunks, twelve hours apart.
  ASSERT_TRUE(zc::testing::Eventually([&] {
    return lines_->Text().find("next domain backups chunk after 11h59m") != std::string::npos;
  })) << lines_->Text();
  EXPECT_EQ(Int("SELECT count(*) FROM domain_make_backup_tasks WHERE NOT is_manual"), 3);

  auto stopped = std::async(std::launch::async, [&] { return cron_->Stop(); });
  ASSERT_TRUE(zc::testing::Eventually([&] { return stopped.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }))
      << "the cron manager's stop waits for the pass's next chunk";
  EXPECT_FALSE(stopped.get());
  EXPECT_NE(lines_->Text().find("finish make backups for domains"), std::string::npos) << lines_->Text();
  EXPECT_EQ(Int("SELECT count(*) FROM domain_make_backup_tasks WHERE NOT is_manual"), 3);
  backups_->Drain();
  auto other = appcontext::NewAppContext(Context(), log::Logger(lines_, log::Level::Debug));
  Sql("UPDATE domain SET type = 'vms/managed' WHERE type = 'vms/on-site'");
  EXPECT_FALSE(backups_->MakeBackupsForDomains(*other, 24));
  EXPECT_NE(lines_->Text().find("not found domains for make backup"), std::string::npos) << lines_->Text();
}

// A schedule deleted while its pass waits hours for its next chunk makes no more tasks: the pass
// ends at once and lets its lock go, so a schedule set again runs at its first firing.
TEST_F(Backups, ADeletedScheduleEndsItsPassWaitingForItsNextChunk) {
  Sql("UPDATE domain SET type = 'vms/on-site' WHERE id = 10;"
      "INSERT INTO domain (id, create_time, name, mm_size, type) SELECT g, now(), 'site ' || g, 1000, 'vms/on-site' "
      "FROM generate_series(11, 13) g;");
  Service::Params parts = Parts();
  parts.DomainTypes = {"remote"};
  parts.Log = log::Logger(lines_, log::Level::Debug);
  auto made = Service::New(std::move(parts));
  ASSERT_TRUE(made) << made.error().Message();
  backups_ = *made;
  ASSERT_FALSE(backups_->StartSubServices());
  ASSERT_FALSE(backups_->UpdateBackupSchedule(Ctx(), Admin(),
                                              {.CronCode = "@every 1s", .TimeZone = "UTC", .IntervalHours = 24}));
  ASSERT_TRUE(zc::testing::Eventually([&] {
    return lines_->Text().find("next domain backups chunk after 11h59m") != std::string::npos;
  })) << lines_->Text();
  EXPECT_EQ(Int("SELECT count(*) FROM domain_make_backup_tasks WHERE NOT is_manual"), 3);

  ASSERT_FALSE(backups_->DeleteBackupSchedule(Ctx(), Admin()));
  ASSERT_TRUE(zc::testing::Eventually([&] {
    return lines_->Text().find("finish make backups for domains") != std::string::npos;
  })) << "the pass of a deleted schedule still waits: " << lines_->Text();
  auto held = locker_->IsLocked(Context(), "makeDomainBackups");
  ASSERT_TRUE(held);
  EXPECT_FALSE(*held);
  EXPECT_EQ(Int("SELECT count(*) FROM domain_make_backup_tasks WHERE NOT is_manual"), 3);
}

// Two instances on one database and one Redis, the first leading their cron managers. The
// schedule is set and deleted through the second, as a balancer may send the administrator's
// calls: the pass the leader runs, waiting twelve hours for its next chunk, ends once it finds the
// schedule gone and lets its lock go, where it went on making the rest of its tasks.
TEST_F(Backups, AScheduleDeletedThroughAnotherInstanceEndsThePassOfTheLeader) {
  Sql("UPDATE domain SET type = 'vms/on-site' WHERE id = 10;"
      "INSERT INTO domain (id, create_time, name, mm_size, type) SELECT g, now(), 'site ' || g, 1000, 'vms/on-site' "
      "FROM generate_series(11, 13) g;");
  auto redis = redis::InitRedisClient(Context(), {.Addr = zc::testing::RedisAddr()});
  ASSERT_TRUE(redis) << redis.error().Message();
  const std::string id = "backup-test-" + *NewUUIDv4();
  // The leader reads the job table again every three seconds, so that the schedule fires on it a
  // few times after its deletion.
  auto elected = [&] {
    auto m = cron::Service::New(id, cron::NewPQStore(w_.store),
                                {cron::WithRedisLeadershipWinner(*redis), cron::WithReloadInterval(3s)});
    EXPECT_TRUE(m) << m.error().Message();
    EXPECT_FALSE((*m)->Start());
    return *m;
  };
  auto leader_cron = elected();
  auto other_cron = elected();
  ASSERT_TRUE(leader_cron->IsLeader());
  ASSERT_FALSE(other_cron->IsLeader());
  auto leader_lines = std::make_shared<Lines>();
  auto instance = [&](std::shared_ptr<cron::Service> c, std::shared_ptr<Lines> lines) {
    Service::Params parts = Parts();
    parts.DomainTypes = {"remote"};
    parts.Cron = std::move(c);
    parts.Events = std::make_shared<event::Service>(std::make_shared<event::Bus>(event::Bus::Options{}));
    parts.ScheduleCheck = 50ms;
    parts.Log = log::Logger(std::move(lines), log::Level::Debug);
    auto made = Service::New(std::move(parts));
    EXPECT_TRUE(made) << made.error().Message();
    EXPECT_FALSE((*made)->StartSubServices());
    return *made;
  };
  auto leader = instance(leader_cron, leader_lines);
  auto other = instance(other_cron, std::make_shared<Lines>());

  ASSERT_FALSE(other->UpdateBackupSchedule(Ctx(), Admin(),
                                           {.CronCode = "@every 1s", .TimeZone = "UTC", .IntervalHours = 24}));
  ASSERT_TRUE(zc::testing::Eventually([&] {
    return leader_lines->Text().find("next domain backups chunk after 11h59m") != std::string::npos;
  })) << leader_lines->Text();
  EXPECT_EQ(Int("SELECT count(*) FROM domain_make_backup_tasks WHERE NOT is_manual"), 3);

  ASSERT_FALSE(other->DeleteBackupSchedule(Ctx(), Admin()));
  EXPECT_TRUE(zc::testing::Eventually([&] {
    return leader_lines->Text().find("the backup schedule was deleted: its pass ends") != std::string::npos;
  })) << "the leader's pass of the deleted schedule still waits";
  auto held = locker_->IsLocked(Context(), "makeDomainBackups");
  ASSERT_TRUE(held);
  EXPECT_FALSE(*held);
  // Until the leader reads the job table again its cron still fires the schedule: those firings
  // make nothing.
  EXPECT_TRUE(zc::testing::Eventually([&] { return leader_cron->ScheduledCount() == 0; }));
  EXPECT_EQ(Int("SELECT count(*) FROM domain_make_backup_tasks WHERE NOT is_manual"), 3);
  EXPECT_FALSE(other_cron->Stop());
  EXPECT_FALSE(leader_cron->Stop());
  leader->Drain();
  other->Drain();
}

// A domain deleted while the upload service does not answer (a start that announces a deletion a
// stop cut off, before its uploader child listens): its backups and their archives go once the
// service answers, in the same run, not at the next start.
TEST_F(Backups, ADeletedDomainsBackupsGoOnceTheUploadServiceAnswersAgain) {
  DeleteTheDomainWhileTheUploadServiceIsAway(2);
  if (HasFatalFailure()) return;
  w_.up.Start();
  EXPECT_TRUE(zc::testing::Eventually([&] { return Int("SELECT count(*) FROM domain_backups") == 0; }))
      << lines_->Text();
  EXPECT_EQ(Int("SELECT count(*) FROM domain_node_backups"), 0);
  EXPECT_EQ(w_.up.StoredFiles(), 0u);
}

// A deleted domain made live again (its deletion undone) while its backups' deletion waits for the
// upload service keeps its backups: only a domain still deleted has them looked for again.
TEST_F(Backups, ADomainMadeLiveAgainWhileItsBackupsWaitKeepsThem) {
  DeleteTheDomainWhileTheUploadServiceIsAway(1);
  if (HasFatalFailure()) return;
  Sql("UPDATE domain SET history_time = NULL WHERE id = 10");
  w_.up.Start();
  // The handler gives up on them, or (wrongly) deletes them once the service answers.
  ASSERT_TRUE(zc::testing::Eventually([&] {
    return lines_->Text().find("the domain is live again: its backups stay") != std::string::npos ||
           Int("SELECT count(*) FROM domain_backups") == 0;
  })) << lines_->Text();
  backups_->Drain();
  EXPECT_EQ(Int("SELECT count(*) FROM domain_backups"), 1);
  EXPECT_EQ(w_.up.StoredFiles(), 1u);
}

}  // namespace
}  // namespace zc::service::backup
