// The world of the face-list service's tests: a migrated database with a small domain tree,
// users with face rights, the uploader program started on loopback with the upload facade over it,
// the back end's event bus, and the announcements kept in memory.
//
//   domain tree                 users (global rights)          policies (domain node rights)
//   1.1 North (10)              101 ann   editFaces            ann on North: manager
//     1.1.d1 (11)  domain 1     102 bob   editFaces            bob on North: viewer
//     1.1.d2 (12)  domain 2     103 cid   editFaces            cid on North: manager
//   1.2 East (14)               104 root  manageAllFaces
//     1.2.d3 (15)  domain 3     105 nobody (none)
//   domain 4: no node           domains 1 and 3 were created by ann
//
//   roles: viewer {canViewFaceList}, manager {canViewFaceList, canManageFaceList,
//   canBindFaceListToDomainNode}
#pragma once

#include <fmt/format.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "cloud/errors/apperror.h"
#include "cloud/model/appcontext/appcontext.h"
#include "cloud/model/audit.h"
#include "cloud/service/event/event.h"
#include "cloud/service/face/service.h"
#include "cloud/service/synchronization/service.h"
#include "cloud/service/uploader/service.h"
#include "cloud/services/domainperms/service.h"
#include "cloud/services/globalperms/service.h"
#include "cloud/store/postgres/init.h"
#include "cloud/store/postgres/store.h"
#include "common/io/io.h"
#include "support/pgdb.h"
#include "support/running_uploader.h"
#include "uploader/thumbnailer/fixtures.h"

namespace zc::service::face::testing {

// Builds a fresh world for each face-list test: SetUp migrates a temporary database, loads the
// seed script, and puts the face service over the store, the permission services, the upload
// facade and the event bus. Tests call the service through faces_, then look at its effects with
// Int and Exec on the database and with Take on the kept announcements. Announcements can also
// refuse or hold a call, so a test can stop the service in the middle of announcing. The id
// constants repeat ids written out in the seed script, so the two must change together.
inline constexpr int64_t kAnn = 101, kBob = 102, kCid = 103, kRoot = 104, kNobody = 105;
inline constexpr int64_t kNorth = 10, kD1Node = 11, kD2Node = 12, kEast = 14, kD3Node = 15;
inline const std::string kSignSecret = "face-test-sign-secret-of-thirty-two-bytes";

// Statement order matters: the policies look up the node with path '1', which the migrations must
// already have made, and direct_policies is computed from the policies, user nodes and domain
// nodes above it. The operator <@ means "at or below", so a policy on 1.1 reaches 1.1.d1 and
// 1.1.d2, giving ann domains 1 and 2, while root's policy on 1 reaches domains 1, 2 and 3. Domain
// 4 has no node and gets no row. Each setval moves a sequence past the fixed ids, so the next user
// made gets 1001.
inline const char* kFaceWorld = R"SQL(
INSERT INTO users (id, name, surname, password, email, zn_password, locale) VALUES
  (101, 'Ann', '', 'h', 'ann@example.com', '', 'en'), (102, 'Bob', '', 'h', 'bob@example.com', '', 'en'),
  (103, 'Cid', '', 'h', 'cid@example.com', '', 'en'), (104, 'Root', '', 'h', 'root@example.com', '', 'en'),
  (105, 'Nobody', '', 'h', 'nobody@example.com', '', 'en');
SELECT setval('users_id_seq', 1000);
INSERT INTO domain (id, create_time, name, mm_size, type, create_user_id) VALUES
  (1, now(), 'd-one', 0, 'vms/on-site', 101), (2, now(), 'd-two', 0, 'vms/on-site', 102),
  (3, now(), 'd-three', 0, 'vms/on-site', 101), (4, now(), 'd-four', 0, 'vms/on-site', 104);
SELECT setval('domain_id_seq', 100);
INSERT INTO domain_nodes (id, path, name, domain_id) VALUES
  (10, '1.1', 'North', NULL), (11, '1.1.d1', 'd-one', 1), (12, '1.1.d2', 'd-two', 2),
  (14, '1.2', 'East', NULL), (15, '1.2.d3', 'd-three', 3);
SELECT setval('domain_nodes_id_seq', 100);
INSERT INTO role_nodes (id, path, name, vms_role_name, permissions) VALUES
  (20, '1.2', 'viewer', 'viewer', '"canViewFaceList"=>""'),
  (21, '1.3', 'manager', 'manager',
   '"canViewFaceList"=>"", "canManageFaceList"=>"", "canBindFaceListToDomainNode"=>""');
SELECT setval('role_nodes_id_seq', 100);
INSERT INTO user_nodes (id, path, name, user_id) VALUES
  (31, '1.u101', 'ann@example.com', 101), (32, '1.u102', 'bob@example.com', 102),
  (33, '1.u103', 'cid@example.com', 103), (34, '1.u104', 'root@example.com', 104),
  (35, '1.u105', 'nobody@example.com', 105);
SELECT setval('user_nodes_id_seq', 100);
INSERT INTO policies (id, tree_users_id, tree_domains_id, tree_roles_id, user_node_path, domain_node_path,
                      from_time, to_time, from_user_id) VALUES
  (1, 31, 10, 21, '1.u101', '1.1', now() - interval '30 days', NULL, NULL),
  (2, 32, 10, 20, '1.u102', '1.1', now() - interval '30 days', NULL, NULL),
  (3, 33, 10, 21, '1.u103', '1.1', now() - interval '30 days', NULL, NULL),
  (4, 34, (SELECT id FROM domain_nodes WHERE path = '1'), 21, '1.u104', '1', now() - interval '30 days', NULL, NULL);
SELECT setval('policies_id_seq', 100);
INSERT INTO direct_policies (policy_id, user_id, domain_id, role_id)
  SELECT p.id, un.user_id, dn.domain_id, p.tree_roles_id FROM policies p
  JOIN user_nodes un ON un.path <@ p.user_node_path AND un.user_id IS NOT NULL
  JOIN domain_nodes dn ON dn.path <@ p.domain_node_path AND dn.domain_id IS NOT NULL;
INSERT INTO global_roles (id, uid, name, permissions, rank) VALUES
  (10, '00000000-0000-4000-8000-000000000010', 'face-editor', '"editFaces"=>""', 10),
  (11, '00000000-0000-4000-8000-000000000011', 'face-admin', '"manageAllFaces"=>"", "editFaces"=>""', 20);
INSERT INTO user_groups (id, name, global_role_id, is_support) VALUES
  (60, 'FaceEditors', 10, false), (61, 'FaceAdmins', 11, false);
INSERT INTO users_user_groups (user_id, user_group_id) VALUES (101, 60), (102, 60), (103, 60), (104, 61);
)SQL";

// The announcements made, each its list of domain ids.
class Announcements {
 public:
  // Records the ids and wakes WaitEntered before it waits on the hold, so a test can see that a
  // call has arrived while it is still blocked. The wait gives up mu_, which lets Take, Fail and
  // Release run meanwhile. The refusal is decided once, on entry: a refused call is neither kept
  // nor counted, and a later Fail does not touch a call already waiting.
  Error Add(const std::vector<int64_t>& ids) {
    std::unique_lock g(mu_);
    if (fail_) return NewError("queue refused");
    seen_.push_back(ids);
    ++entered_;
    cv_.notify_all();
    cv_.wait(g, [&] { return !held_; });
    return {};
  }
  // Hands over what was kept and leaves the list empty, so each call shows just the announcements
  // since the one before. The count behind Entered is not reset.
  std::vector<std::vector<int64_t>> Take() {
    std::lock_guard g(mu_);
    return std::exchange(seen_, {});
  }
  void Fail(bool f) {
    std::lock_guard g(mu_);
    fail_ = f;
  }
  // While held, an announcement waits in Add until Release.
  void Hold() {
    std::lock_guard g(mu_);
    held_ = true;
  }
  // Wakes all the calls waiting in Add and leaves the hold off until the next Hold. Add waits
  // without a time limit, so a test that holds must also release.
  void Release() {
    std::lock_guard g(mu_);
    held_ = false;
    cv_.notify_all();
  }
  int Entered() {
    std::lock_guard g(mu_);
    return entered_;
  }
  // Waits until n announcements have come in all.
  bool WaitEntered(int n) {
    // The count runs from the start of the test, not from the last Take: after two announcements
    // WaitEntered(2) returns at once, and a third needs WaitEntered(3). False means that ten
    // seconds passed without reaching n.
    std::unique_lock g(mu_);
    return cv_.wait_for(g, std::chrono::seconds(10), [&] { return entered_ >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false;
  // Only grows, and counts accepted calls, including those still held.
  int entered_ = 0;
  std::vector<std::vector<int64_t>> seen_;
  bool fail_ = false;
};

// The parts of a multipart body, held in memory.
class MemoryParts final : public UploadParts {
 public:
  struct Part {
    std::string name, type, data;
  };
  explicit MemoryParts(std::vector<Part> parts) : parts_(std::move(parts)) {}
  // An empty optional marks the end of the body, and further calls keep returning it. The Body
  // pointer handed out belongs to body_, which the next call replaces, so a part must be read
  // before the following one is asked for.
  Result<std::optional<UploadPart>> Next() override {
    if (next_ >= parts_.size()) return std::optional<UploadPart>();
    auto& p = parts_[next_++];
    body_ = std::make_unique<io::ViewReader>(p.data);
    return std::optional<UploadPart>(UploadPart{.FileName = p.name, .ContentType = p.type, .Body = body_.get()});
  }

 private:
  std::vector<Part> parts_;
  size_t next_ = 0;
  std::unique_ptr<io::ViewReader> body_;
};

class FaceTest : public ::testing::Test {
 protected:
  // A failed ASSERT leaves SetUp at once with the later members still null; the test body is then
  // skipped, but TearDown runs all the same.
  void SetUp() override {
    cloud::config::DbEnv env;
    env.URL = db_.URL();
    env.MaxIdleConns = 4;
    env.MaxOpenConns = 16;
    auto s = store::InitPostgresStore(env, std::string(64, 'a'), log::Logger(log::StderrSink(), log::Level::Panic));
    ASSERT_TRUE(s) << s.error().Message();
    store_ = *s;
    // ExecScript returns an Error, which tests true when something went wrong, hence ASSERT_FALSE
    // for success.
    ASSERT_FALSE(store_->GetRunnerDB().ExecScript(kFaceWorld));
    // The facade gets the address of the running uploader and the same signing secret that up_ was
    // started with; the two have to agree.
    auto files = uploader::Service::New({.Cfg = {.BasePath = "https://cloud.example.com",
                                                 .UploaderAddress = up_.Address(),
                                                 .SignSecret = kSignSecret,
                                                 .UserDailyStorageQuota = 50'000'000},
                                         .Store = store_,
                                         .Log = log::Logger(log::StderrSink(), log::Level::Panic)});
    ASSERT_TRUE(files) << files.error().Message();
    files_ = *files;
    auto global = services::globalperms::Service::New({.Store = store_});
    auto domain = services::domainperms::Service::New({.Store = store_, .GlobalPerms = *global});
    events_ = std::make_shared<event::Service>(
        std::make_shared<event::Bus>(event::Bus::Options{.logger = log::Logger(log::StderrSink(), log::Level::Panic)}));
    auto made = Service::New({.Store = store_,
                              .GlobalPerms = *global,
                              .DomainPerms = *domain,
                              .Files = files_,
                              .Sync = std::make_shared<synchronization::Service>(
                                  synchronization::Params{.Store = store_, .Log = log::Logger(log::StderrSink(), log::Level::Panic)}),
                              .Announce = [a = announced_](model::DBContext&, const std::vector<int64_t>& ids) {
                                // The callback holds its own shared pointer to the announcements,
                                // so they live as long as the service may call it. What Add
                                // returns goes straight back, so Fail(true) shows up in the
                                // service as a failed announcement.
                                return a->Add(ids);
                              },
                              .Events = events_,
                              .Log = log::Logger(log::StderrSink(), log::Level::Panic),
                              .UploadWorkers = 3});
    ASSERT_TRUE(made) << made.error().Message();
    faces_ = *made;
    ASSERT_FALSE(faces_->StartSubServices());
  }
  void TearDown() override {
    // The face service is drained while the bus still runs, and the bus is stopped afterwards.
    // Both are checked for null because SetUp may have ended early.
    if (faces_) faces_->Drain();
    // As the program does: the bus stops (its handlers end) before the services they reach go.
    if (events_) events_->GetBus().Stop();
  }

  std::shared_ptr<appcontext::AppContext> Ctx() { return appcontext::NewAppContext(Context()); }
  // A context that carries an empty audit record under "audit".
  std::pair<std::shared_ptr<appcontext::AppContext>, std::shared_ptr<model::AuditMessage>> AuditCtx() {
    // The context and the caller share one record, so a test can read from the returned pointer
    // what a service call wrote into it.
    auto ctx = Ctx();
    auto msg = std::make_shared<model::AuditMessage>();
    ctx->AddValueToContext("audit", msg);
    return {ctx, msg};
  }
  // Only the id is filled in; name, e-mail and the other fields keep their defaults.
  static model::User U(int64_t id) {
    model::User u;
    u.ID = id;
    return u;
  }
  // Runs a query that yields one number. A failed query marks the test as failed but lets it go
  // on, with -1 as the value.
  int64_t Int(const std::string& sql) {
    auto v = store_->GetRunnerDB().Get<int64_t>(pg::Statement::Dynamic(sql));
    EXPECT_TRUE(v) << sql << ": " << v.error().Message();
    return v ? *v : -1;
  }
  void Exec(const std::string& sql) { EXPECT_FALSE(store_->GetRunnerDB().ExecScript(sql)) << sql; }

  // Goes through the service, not through SQL, so the list is made as a real caller would make it.
  // On failure the test is marked and a default description comes back.
  model::FaceListDescription NewList(int64_t owner, const std::string& name) {
    auto ctx = Ctx();
    auto l = faces_->CreateFaceListDescription(*ctx, U(owner), name, "d", 0.7);
    EXPECT_TRUE(l) << l.error().Message();
    return l ? *l : model::FaceListDescription{};
  }
  // A photo in the format of the extension ("png", "jpg", "gif").
  std::string Photo(const std::string& ext) {
    // Does nothing when the directory is already there, so Photo can be called repeatedly.
    std::filesystem::create_directories(dir_);
    return zc::uploader::testing::MakeImage(dir_, 64, 48, ext);
  }
  // Faces made through a bulk upload of photos with those file names (PNG photos); their ids in
  // the order of the names.
  std::vector<int64_t> AddFaces(const model::FaceListDescription& list, const std::vector<std::string>& names) {
    std::vector<MemoryParts::Part> parts;
    const std::string png = Photo("png");
    // All parts carry the same picture and differ only in their file name.
    for (const auto& n : names) parts.push_back({n, "image/png", png});
    MemoryParts reader(std::move(parts));
    auto ctx = Ctx();
    auto made = faces_->BulkCreateFaces(*ctx, reader, list, 1000);
    EXPECT_TRUE(made) << made.error().Message();
    std::vector<int64_t> ids;
    if (!made) return ids;
    // The ids are matched by file name, so the result does not depend on the order in which the
    // upload reports its faces. The names must therefore differ: with "a.png" given twice, both
    // places would get the id reported last.
    std::map<std::string, int64_t> byName;
    for (const auto& r : *made) {
      EXPECT_FALSE(r.IsFailed) << r.Filename << ": " << r.Err.Message();
      byName[r.Filename] = r.ID;
    }
    // A name the upload did not report gets id 0 here, since operator[] adds a zero for a missing
    // key.
    for (const auto& n : names) ids.push_back(byName[n]);
    return ids;
  }

  // Members are destroyed in reverse order, so the fixture lets go of the services and the store
  // before the uploader stops and the database goes. Keep db_ and up_ first.
  zc::testing::TempDatabase db_{store::Migrations()};
  zc::testing::RunningUploader up_{kSignSecret};
  // The random part of the name keeps test runs on one machine out of each other's photos.
  std::filesystem::path dir_ = std::filesystem::temp_directory_path() / ("zc-face-test-" + *NewUUIDv4());
  std::shared_ptr<store::Store> store_;
  std::shared_ptr<uploader::Service> files_;
  std::shared_ptr<event::Service> events_;
  std::shared_ptr<Announcements> announced_ = std::make_shared<Announcements>();
  std::shared_ptr<Service> faces_;
};

// The key of a typed error, empty for another error.
inline std::string KeyOf(const Error& err) {
  if (auto k = As<apperror::Kind>(err)) return k->App().Key;
  return "";
}
// Turns a result into a plain Error, empty on success, so it can be passed on without first asking
// whether there is an error to read.
template <class T>
Error ErrOf(const Result<T>& r) {
  return r ? Error() : r.error();
}

}  // namespace zc::service::face::testing
