// Backups and exported media files through the started back end over HTTP, with the uploader
// program on loopback: each operation of API version 3 with a caller it admits and one it
// refuses, the keys of its answer; and the road of an exported file from the VMS that uploads it
// (whole and in parts) through the older APIs' lists to a shared link that downloads without a
// login and stops working once removed or expired, beside a user who lists backups and schedules
// them.
#include <chrono>
#include <future>
#include <latch>
#include <thread>

#include <boost/json.hpp>

#include "admit_refuse.h"
#include "cloud/service/uploader/client.h"
#include "cloud/model/domainauth/domainauth.h"
#include "support/moto_server.h"
#include "support/running_uploader.h"

namespace zc::cloud::main {
namespace {

namespace bj = boost::json;

// root holds the backup rights; ann gets the media role on the group of North (on-site) and
// Camera (corvial, which keeps no files); bob holds nothing. North has a backup with one node
// backup, a finished make-backup task and a failed restore, and an older backup of its own.
const char* kMediaWorld = R"SQL(
INSERT INTO users (id, name, surname, password, email, zn_password, locale, create_time) VALUES
  (301, 'Root', '', 'h', 'root@example.com', '', 'en', now()), (302, 'Ann', '', 'h', 'ann@example.com', '', 'en', now()),
  (303, 'Bob', '', 'h', 'bob@example.com', '', 'en', now());
INSERT INTO domain (id, create_user_id, create_time, name, mm_size, type, secret) VALUES
  (201, 301, now(), 'North', 0, 'vms/on-site', '\x6b6579'), (202, 301, now(), 'Camera', 0, 'vms/corvial', NULL);
INSERT INTO domain_nodes (id, path, name, domain_id) VALUES (10, '1.5', 'Sites', NULL), (11, '1.5.d201', 'North', 201),
  (12, '1.5.d202', 'Camera', 202);
INSERT INTO user_nodes (id, path, name, user_id) VALUES
  (21, '1.u301', 'root@example.com', 301), (22, '1.u302', 'ann@example.com', 302), (23, '1.u303', 'bob@example.com', 303);
INSERT INTO role_nodes (id, path, name, vms_role_name, permissions) VALUES
  (20, '1.2', 'media', 'media', '"viewMediaFiles"=>"", "deleteMediaFiles"=>"", "useManualExport"=>""'),
  (24, '1.4', 'cleaner', 'cleaner', '"viewMediaFiles"=>"", "deleteMediaFiles"=>""');
UPDATE global_roles SET permissions = '"domainBackupDownload"=>"", "editDomainBackupUpdate"=>"", "domainBackupRestore"=>"",
  "editDomainBackupSchedule"=>"", "editDomainPolices"=>"", "manageDoaminRoles"=>"", "viewDomainPolices"=>""'
  WHERE uid = 'aa225a98-d7a6-48be-903b-196a09dfcb7e';
INSERT INTO user_groups (id, name, global_role_id)
  SELECT 60, 'Admins', id FROM global_roles WHERE uid = 'aa225a98-d7a6-48be-903b-196a09dfcb7e';
INSERT INTO users_user_groups (user_id, user_group_id) VALUES (301, 60);
INSERT INTO storage_quota (domain_id, daily_quota, monthly_quota, fixed_quota) VALUES (201, 50000000, 500000000, 50000000);
INSERT INTO domain_backups (id, title, domain_id, create_time, is_need_keep, is_manual) VALUES
  (1, 'Nightly', 201, '2026-03-01T02:00:00Z', false, true), (2, 'Old', 201, '2026-01-01T02:00:00Z', false, false);
INSERT INTO domain_node_backups (id, node_name, domain_backup_id, file_key, hash_md5, create_time) VALUES
  (1, 'node-1', 1, '3f1c2d4e-0000-4000-8000-00000000b001', 'q83vEjRWeJA=', '2026-03-01T02:00:01Z');
INSERT INTO domain_make_backup_tasks (id, domain_id, backup_id, status, create_time, is_manual) VALUES
  (1, 201, 1, 'done', '2026-03-01T02:00:00Z', true);
INSERT INTO domain_backup_restore_tasks (id, backup_id, domain_id, status, create_time, restore_nodes, message) VALUES
  (1, 1, 201, 'error', '2026-03-02T02:00:00Z', '{node-1}', 'boom');
SELECT setval('domain_backups_id_seq', 100), setval('domain_node_backups_id_seq', 100),
  setval('domain_make_backup_tasks_id_seq', 100), setval('domain_backup_restore_tasks_id_seq', 100);
)SQL";

const std::string kMediaSignSecret = "media-road-upload-sign-secret-of-32-bytes";

// Pseudo-random bytes of a file: more than one piece of a streamed answer.
std::string FileBytes(size_t n, char seed) {
  std::string out(n, '\0');
  uint32_t x = static_cast<uint32_t>(seed) * 2654435761u + 1;
  for (auto& c : out) {
    x = x * 1664525u + 1013904223u;
    c = static_cast<char>(x >> 24);
  }
  return out;
}

class MediaBackend : public RunningBackend {
 public:
  explicit MediaBackend(zc::testing::RunningUploader& up, std::function<void(config::Config&)> more = nullptr)
      : RunningBackend(kMediaWorld, [&](config::Config& c) {
          if (more) more(c);
          c.Queue().JetStreamURLs = {NatsURL()};
          c.App().AuditMode = true;
          c.App().UploaderAddress = up.Address();
          c.App().BasePath = "https://cloud.example.com/portal";
          c.Uploader().SignSecret = kMediaSignSecret;
          c.App().UserDailyStorageQuota = 50000000;
        }) {}

  // A request as given, anywhere on the listener.
  http::testing::Response Raw(std::string_view method, std::string_view target, std::string_view headers,
                              std::string_view body = "", bool head = false) const {
    std::string raw = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: t\r\nConnection: close\r\n" +
                      std::string(headers) + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
                      std::string(body);
    return http::testing::RoundTrip(static_cast<uint16_t>(Port()), raw, head);
  }

  // A whole manual export of North by its VMS; its id.
  int64_t UploadManual(const std::string& name, const std::string& bytes) {
    auto r = Raw("POST",
                 "/zn/api/v2/mmexport?name=" + name +
                     "&reason=manual&isManual=true&username=ann%40example.com&cameraAccessPoint=cam-1&timezone=60"
                     "&recordingStart=20260301T100000&comment=door",
                 DomainBearer(*this, 201), bytes);
    EXPECT_EQ(r.status, 200) << r.body;
    if (r.status != 200) return 0;
    return bj::parse(r.body).at("resultObject").at("id").as_int64();
  }
};

std::string KeyOfFile(RunningBackend& b, int64_t id) {
  return b.Text("SELECT fi.key FROM mm_export_file m JOIN file_info fi ON fi.id = m.file_info_id WHERE m.id = " +
                std::to_string(id));
}

TEST(StartedBackend, BackupAndExportOperationsAdmitAndRefuseTheirCallers) {
  zc::testing::RunningUploader up(kMediaSignSecret);
  MediaBackend b(up);
  const auto root = b.Bearer(b.Login(301, "root-web").AccessToken);
  const auto ann = b.Bearer(b.Login(302, "ann-web").AccessToken);
  const auto bob = b.Bearer(b.Login(303, "bob-web").AccessToken);
  auto given = b.Do("POST", "/policies/bulk", root, R"([{"domainNodeId":10,"roleNodeId":20,"userEmail":"ann@example.com"}])");
  ASSERT_EQ(given.status, 200) << given.body;
  const int64_t file = b.UploadManual("clip.zip", FileBytes(1000, 'a'));
  const int64_t other = b.UploadManual("other.zip", FileBytes(10, 'b'));
  ASSERT_GT(file, 0);
  ASSERT_GT(other, 0);
  const std::string f = std::to_string(file);
  const std::string key = KeyOfFile(b, file);

  const std::string G = "user.has.not.required.global.permission";
  const std::vector<AdmitRefuseCase> cases = {
      {"ListMakeDomainBackupTasks", "GET", "/domains/201/make-backup-tasks", "", root, 200,
       "backupId,create_time,domainId,id,isManual,status", bob, 403, G},
      {"ListDomainBackups", "GET", "/domains/201/backups", "", root, 200,
       "create_time,domainId,id,isManual,isNeedKeep,title", bob, 403, G},
      {"ListNodeBackups", "GET", "/backups/1/node-backups", "", root, 200, "create_time,id,nodeName", bob, 403, G},
      {"GetNodeBackupDownloadLink", "GET", "/node-backups/1/file", "", root, 200, "downloadLink", bob, 403, G},
      {"UpdateDomainBackup", "PATCH", "/backups/1", R"({"title":"Kept","isNeedKeep":true})", root, 200, "", bob, 403, G},
      {"ListBackupRestoreTasks", "GET", "/backups/restore-tasks?domainId=201", "", root, 200,
       "backupId,create_time,domainId,id,message,restore_nodes,status", bob, 403, G},
      {"DeleteBackupRestoreTask", "DELETE", "/backups/restore-tasks/1", "", root, 200, "", bob, 403, G},
      {"UpdateBackupSchedule", "POST", "/backups/schedule", R"({"cronCode":"0 3 * * *","timezone":"UTC","intervalHours":2})",
       root, 200, "", bob, 403, G},
      {"GetBackupSchedule", "GET", "/backups/schedule", "", root, 200,
       R"(={"cronCode":"0 3 * * *","intervalHours":2,"timezone":"UTC"})" "\n", bob, 403, G},
      {"DeleteBackupSchedule", "DELETE", "/backups/schedule", "", root, 200, "", bob, 403, G},
      {"DeleteMakeBackupTasks", "DELETE", "/domains/make-backup-tasks", "[1, 999]", root, 200, "", bob, 403, G},
      {"DeleteDomainBackup", "DELETE", "/backups/2", "", root, 200, "", bob, 403, G},
      {"CreateMakeDomainBackupTask", "POST", "/domains/201/make-backup-tasks", "", root, 201,
       "create_time,domainId,id,isManual,status", bob, 403, G},
      {"CreateBackupRestoreTask", "POST", "/backups/1/restore-tasks", "", root, 201,
       "backupId,create_time,domainId,id,status", bob, 403, G},
      {"UpdateMMExportFile", "PATCH", "/mmexport/" + f + "/update", R"({"comment":"  ","filename":"kept.zip"})", ann, 200,
       "", bob, 403, "error.no.permission.to.update"},
      {"CreateMMExportFileSharedLink", "POST", "/mmexport/" + f + "/shared-link",
       R"({"expiresAt":"2099-01-01T00:00:00Z","password":"pw"})", ann, 200, "link", bob, 403,
       "error.no.permission.to.create.link"},
      {"DeleteMMExportFileSharedLink", "DELETE", "/mmexport/" + f + "/shared-link", "", ann, 200, "", bob, 403,
       "error.no.permission.to.delete.link"},
      {"BulkDeleteMMExport", "DELETE", "/mmexport/bulk", "{\"mmexportFileIds\":[" + std::to_string(other) + "]}", ann,
       200, R"(={"result":"ok"})" "\n", bob, 403, "error.user.has.not.required.permission.in.domain"},
      {"GetCameraUIDByDeviceID", "GET", "/cameras/uid?deviceId=4a&domainId=201", "", ann, 400, "code,description,key",
       "", 401, "error.not.authenticated"},
  };
  // Up to the shared link's creation; then the link downloads without a login with its password
  // (the refusal: without it), whole, with its type and length; then the rest.
  const size_t linked = 16;
  CheckAdmitsAndRefuses(b, std::vector<AdmitRefuseCase>(cases.begin(), cases.begin() + linked), {"pw"});
  auto no = b.Do("GET", "/mmexport/" + key + "/shared/download", "");
  EXPECT_EQ(no.status, 401) << no.body;
  EXPECT_EQ(Key(no), "error.wrong.password");
  auto got = b.Do("GET", "/mmexport/" + key + "/shared/download?password=pw", "");
  EXPECT_EQ(got.status, 200) << got.body;
  EXPECT_EQ(got.body, FileBytes(1000, 'a'));
  EXPECT_EQ(got.Get("content-type"), "application/zip");
  EXPECT_EQ(got.Get("content-length"), "1000");
  CheckAdmitsAndRefuses(b, std::vector<AdmitRefuseCase>(cases.begin() + linked, cases.end()), {"pw"});

  // What the answers left behind: the change, the schedule gone, the backups and tasks.
  EXPECT_EQ(b.Text("SELECT title FROM domain_backups WHERE id = 1"), "Kept");
  EXPECT_EQ(b.Int("SELECT count(*) FROM domain_backups WHERE id = 2"), 0);
  EXPECT_EQ(b.Int("SELECT count(*) FROM domain_make_backup_tasks WHERE id = 1"), 0);
  EXPECT_EQ(b.Int("SELECT count(*) FROM domain_backups_schedule"), 0);
  EXPECT_EQ(b.Int("SELECT count(*) FROM mm_export_file WHERE comment IS NULL AND id = " + f), 1);
  EXPECT_EQ(b.Text("SELECT fi.original_name FROM mm_export_file m JOIN file_info fi ON fi.id = m.file_info_id WHERE m.id = " + f),
            "kept.zip");
  EXPECT_EQ(b.Int("SELECT count(*) FROM file_info WHERE history_time IS NULL"), 1);
  // A backup a restore still waits on.
  b.Sql("INSERT INTO domain_backups (id, title, domain_id, create_time, is_need_keep, is_manual) VALUES "
        "(3, 'Waited on', 201, now(), false, false);"
        "INSERT INTO domain_backup_restore_tasks (id, backup_id, domain_id, status, create_time) VALUES "
        "(3, 3, 201, 'queue', now())");
  // Refusals that name what they lack.
  const struct {
    std::string method, path, body;
    int status;
    std::string key;
  } more[] = {
      // Ids that name nothing are the caller's mistake.
      {"DELETE", "/backups/restore-tasks/99999", "", 404, "error.not.found"},
      {"GET", "/backups/restore-tasks", "", 200, ""},
      {"PATCH", "/backups/1", "{\"title\":\"" + std::string(201, 't') + "\"}", 400, "error.bad.request"},
      {"POST", "/backups/schedule", R"({"cronCode":"0 3 * * *","timezone":"UTC","intervalHours":1})", 400, "error.bad.request"},
      {"GET", "/backups/schedule", "", 404, "error.schedule.not.found"},
      {"GET", "/domains/999/backups", "", 200, ""},
      {"GET", "/backups/999/node-backups", "", 404, "error.not.found"},
      {"GET", "/backups/abc/node-backups", "", 400, ""},
      // Conflicts with work under way are the caller's to wait out.
      {"DELETE", "/backups/3", "", 404, "error.exist.active.domain.backup.restore.task"},
      {"PATCH", "/backups/3", R"({"title":"a\u0000b"})", 400, "error.bad.request"},
  };
  for (const auto& m : more) {
    auto r = b.Do(m.method, m.path, root, m.body);
    EXPECT_EQ(r.status, m.status) << m.method << " " << m.path << ": " << r.body;
    EXPECT_EQ(Key(r), m.key) << r.body;
  }
  EXPECT_EQ(b.Text("SELECT title FROM domain_backups WHERE id = 3"), "Waited on");
}

// The schedule's job is kept in a table that holds a cron code of 50 characters and a zone of
// 20: a schedule at those bounds is stored and read back, a longer code or zone (valid ones both)
// is the client's mistake, refused before anything is stored and never answered 500.
TEST(StartedBackend, TheBackupScheduleTakesTheCodesAndZonesItsJobTableHolds) {
  zc::testing::RunningUploader up(kMediaSignSecret);
  MediaBackend b(up);
  const auto root = b.Bearer(b.Login(301, "root-web").AccessToken);
  auto body = [](const std::string& code, const std::string& zone) {
    return R"({"cronCode":")" + code + R"(","timezone":")" + zone + R"(","intervalHours":4})";
  };
  const std::string code50 = "0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16 3 * * 1-5";
  const std::string code51 = "0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17 * * * *";
  const std::string zone20 = "America/Indiana/Knox";
  const std::string zone30 = "America/Argentina/Buenos_Aires";
  const struct {
    const char* what;
    std::string body;
    int status;
    std::string key;
  } cases[] = {
      {"a zone of 30 characters, none stored yet", body("0 3 * * *", zone30), 400, "error.bad.request"},
      {"a code of 51 characters, none stored yet", body(code51, "UTC"), 400, "error.bad.request"},
      {"both at their bounds", body(code50, zone20), 200, ""},
      {"a zone of 30 characters over a stored schedule", body("0 3 * * *", zone30), 400, "error.bad.request"},
      {"a code of 51 characters over a stored schedule", body(code51, "UTC"), 400, "error.bad.request"},
  };
  for (const auto& c : cases) {
    auto r = b.Do("POST", "/backups/schedule", root, c.body);
    EXPECT_EQ(r.status, c.status) << c.what << ": " << r.body;
    EXPECT_EQ(Key(r), c.key) << c.what << ": " << r.body;
  }
  EXPECT_EQ(b.Do("GET", "/backups/schedule", root).body,
            R"({"cronCode":")" + code50 + R"(","intervalHours":4,"timezone":")" + zone20 + "\"}\n");
  EXPECT_EQ(b.Text("SELECT cron_code || '|' || time_zone FROM cron_jobs WHERE type = 'global_make_backup'"),
            code50 + "|" + zone20);
}

// A scheduled pass is spread over its interval, which its lock lives for: a year at most. A longer
// one is the client's mistake, refused before anything is stored, where it was stored and every
// firing of the schedule then failed (or overflowed the clock) without a backup.
TEST(StartedBackend, TheBackupScheduleSpreadsItsPassOverAYearAtMost) {
  zc::testing::RunningUploader up(kMediaSignSecret);
  MediaBackend b(up);
  const auto root = b.Bearer(b.Login(301, "root-web").AccessToken);
  const struct {
    std::string hours;
    int status;
    std::string key;
  } cases[] = {
      {"8760", 200, ""},
      {"8761", 400, "error.bad.request"},
      {"2562048", 400, "error.bad.request"},
      {"9223372036854775807", 400, "error.bad.request"},
  };
  for (const auto& c : cases) {
    auto r = b.Do("POST", "/backups/schedule", root,
                  R"({"cronCode":"0 3 * * *","timezone":"UTC","intervalHours":)" + c.hours + "}");
    EXPECT_EQ(r.status, c.status) << c.hours << ": " << r.body;
    EXPECT_EQ(Key(r), c.key) << c.hours << ": " << r.body;
  }
  EXPECT_EQ(b.Do("GET", "/backups/schedule", root).body,
            R"({"cronCode":"0 3 * * *","intervalHours":8760,"timezone":"UTC"})" "\n");
}

TEST(StartedBackend, AVMSExportIsSharedByALinkThatStopsOnceRemovedOrExpired) {
  zc::testing::RunningUploader up(kMediaSignSecret);
  MediaBackend b(up);
  const auto root = b.Bearer(b.Login(301, "root-web").AccessToken);
  const auto ann = b.Bearer(b.Login(302, "ann-web").AccessToken);
  const auto bob = b.Bearer(b.Login(303, "bob-web").AccessToken);
  ASSERT_EQ(b.Do("POST", "/policies/bulk", root, R"([{"domainNodeId":10,"roleNodeId":20,"userEmail":"ann@example.com"}])")
                .status,
            200);
  const auto vms = DomainBearer(b, 201);

  // The VMS sends an export in two parts (more than one streamed piece each) and commits it.
  const std::string whole = FileBytes(700 * 1024, 'p');
  const std::string first = whole.substr(0, 400 * 1024), second = whole.substr(400 * 1024);
  auto started = b.Raw("PUT",
                       "/zn/api/v2/mmexport/partial_upload?name=report.pdf&reason=manual&isManual=1&username=ann%40example.com"
                       "&cameraAccessPoint=cam-1&timezone=-90&size=" + std::to_string(whole.size()),
                       vms, first);
  ASSERT_EQ(started.status, 200) << started.body;
  EXPECT_EQ(Keys(started.body), "result,resultObject,messageKey,statusCode");
  auto object = bj::parse(started.body).at("resultObject").as_object();
  EXPECT_EQ(Keys(bj::serialize(object)), "id,mime-type,size,domainID");
  const int64_t id = object.at("id").as_int64();
  const std::string upload = std::to_string(id);
  // Committing before the last part, or a part beyond the announced total, is the VMS's mistake:
  // refused, and the upload stays open as it was.
  auto early = b.Raw("POST", "/zn/api/v2/mmexport/partial_upload_commit?uploadId=" + upload, vms);
  EXPECT_EQ(early.status, 400) << early.body;
  EXPECT_NE(early.body.find(R"("messageKey":"error.bad.request")"), std::string::npos) << early.body;
  auto over = b.Raw("PUT", "/zn/api/v2/mmexport/partial_upload?uploadId=" + upload + "&partIndex=2", vms, second + "x");
  EXPECT_EQ(over.status, 400) << over.body;
  EXPECT_NE(over.body.find(R"("messageKey":"error.bad.request")"), std::string::npos) << over.body;
  auto part = b.Raw("PUT", "/zn/api/v2/mmexport/partial_upload?uploadId=" + upload + "&partIndex=2", vms, second);
  ASSERT_EQ(part.status, 200) << part.body;
  EXPECT_EQ(bj::parse(part.body).at("resultObject").at("size").as_int64(), static_cast<int64_t>(first.size()));
  // Another domain's VMS reaches none of it.
  auto foreign = b.Raw("POST", "/zn/api/v2/mmexport/partial_upload_commit?uploadId=" + upload, DomainBearer(b, 202));
  EXPECT_EQ(foreign.status, 400) << foreign.body;
  auto done = b.Raw("POST", "/zn/api/v2/mmexport/partial_upload_commit?uploadId=" + upload, vms);
  ASSERT_EQ(done.status, 200) << done.body;
  EXPECT_EQ(bj::parse(done.body).at("resultObject").at("size").as_int64(), static_cast<int64_t>(whole.size()));
  // A signed request sends a whole file over which it signs; a wrong sign stores nothing.
  const std::string small = FileBytes(5000, 's');
  const std::string target = "/zn/api/v2/mmexport?name=shot.zip&reason=alarm";
  const std::string sign = model::CalculateSignV2("key", small + target);
  auto signedUp = b.Raw("POST", target, "X-ZarnexReroz-DomainId: 201\r\nX-ZarnexReroz-Sign: " + sign + "\r\n", small);
  EXPECT_EQ(signedUp.status, 200) << signedUp.body;
  auto forged = b.Raw("POST", target, "X-ZarnexReroz-DomainId: 201\r\nX-ZarnexReroz-Sign: " + sign + "\r\n", small + "x");
  EXPECT_EQ(forged.status, 403) << forged.body;
  EXPECT_EQ(b.Raw("POST", "/zn/api/v2/mmexport?name=a.gz&reason=r", vms, "x").status, 415);
  EXPECT_EQ(b.Raw("POST", "/zn/api/v2/mmexport?name=a.mp4&reason=r", vms, "x").status, 400);

  // Ann lists North's files through the version-1 API; a domain without file operations refuses.
  auto list = b.Raw("GET", "/api/v1/domains/201/files?sort=-size", ann);
  ASSERT_EQ(list.status, 200) << list.body;
  EXPECT_EQ(Keys(list.body), "result,resultObject,messageKey,statusCode,countInPage,totalCount");
  EXPECT_EQ(bj::parse(list.body).at("totalCount").as_int64(), 2);
  EXPECT_EQ(b.Raw("GET", "/api/v1/domains/201/files", bob).status, 403);
  EXPECT_EQ(b.Raw("GET", "/api/v1/domains/202/files", ann).status, 403);
  auto meta = b.Raw("GET", "/api/v1/files/" + upload, ann);
  ASSERT_EQ(meta.status, 200) << meta.body;
  EXPECT_EQ(bj::parse(meta.body).at("resultObject").at("name").as_string(), "report.pdf");
  EXPECT_EQ(b.Raw("GET", "/api/v1/files/" + upload, bob).status, 403);

  // She shares it with a password; anyone with the link downloads it without a login.
  auto link = b.Do("POST", "/mmexport/" + upload + "/shared-link", ann,
                   R"({"expiresAt":"2099-01-01T00:00:00Z","password":"open sesame"})");
  ASSERT_EQ(link.status, 200) << link.body;
  const std::string key = KeyOfFile(b, id);
  EXPECT_EQ(link.body, R"({"link":"https://cloud.example.com/shared/file?key=)" + key + R"("})" "\n");
  const std::string dl = "/api/v3/zc-backend/mmexport/" + key + "/shared/download";
  EXPECT_EQ(b.Raw("HEAD", dl + "?password=open%20sesame", "", "", true).status, 200);
  EXPECT_EQ(b.Raw("HEAD", dl + "?password=wrong", "", "", true).status, 401);
  auto got = b.Raw("GET", dl + "?password=open%20sesame", "");
  ASSERT_EQ(got.status, 200);
  EXPECT_EQ(got.body, whole);
  EXPECT_EQ(got.Get("content-type"), "application/pdf");
  // The version-1 download takes the same link.
  auto v1 = b.Raw("GET", "/api/v1/download/files/" + upload + "?password=open%20sesame", "");
  ASSERT_EQ(v1.status, 200);
  EXPECT_EQ(v1.body, whole);
  EXPECT_EQ(b.Raw("GET", "/api/v1/download/files/" + upload, "").body, "Not found");
  // Its domain removed, neither link opens anything, nor says the link is good.
  const std::string ofFile = "(SELECT f.domain_id FROM mm_export_file e JOIN file_info f ON f.id = e.file_info_id "
                             "WHERE e.id = " + upload + ")";
  b.Sql("UPDATE domain SET history_time = now() WHERE id = " + ofFile);
  auto ofRemoved = b.Raw("GET", "/api/v1/download/files/" + upload + "?password=open%20sesame", "");
  EXPECT_EQ(ofRemoved.status, 404);
  EXPECT_EQ(ofRemoved.body, "Not found");
  auto v3OfRemoved = b.Raw("GET", dl + "?password=open%20sesame", "");
  EXPECT_EQ(v3OfRemoved.status, 404) << v3OfRemoved.body.substr(0, 200);
  EXPECT_EQ(Key(v3OfRemoved), "error.file.is.not.found");
  EXPECT_EQ(b.Raw("HEAD", dl + "?password=open%20sesame", "", "", true).status, 404);
  b.Sql("UPDATE domain SET history_time = NULL WHERE id = " + ofFile);
  EXPECT_EQ(b.Raw("HEAD", dl + "?password=open%20sesame", "", "", true).status, 200);

  // Removed, the link opens nothing; made again with a past expiry, it has expired.
  ASSERT_EQ(b.Do("DELETE", "/mmexport/" + upload + "/shared-link", ann).status, 200);
  auto gone = b.Raw("GET", dl + "?password=open%20sesame", "");
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(Key(gone), "error.link.is.not.valid");
  auto v1gone = b.Raw("GET", "/api/v1/download/files/" + upload, "");
  EXPECT_EQ(v1gone.status, 404);
  EXPECT_EQ(v1gone.body, "Not found");
  // A link whose id is no number, or none that fits, leads nowhere in the same words.
  for (const char* id : {"abc", "1.5", "0x10", "99999999999999999999", "%20" "1"}) {
    auto bad = b.Raw("GET", std::string("/api/v1/download/files/") + id, "");
    EXPECT_EQ(bad.status, 404) << id;
    EXPECT_EQ(bad.body, "Not found") << id;
  }
  ASSERT_EQ(b.Do("POST", "/mmexport/" + upload + "/shared-link", ann, R"({"expiresAt":"2020-01-01T00:00:00Z"})").status, 200);
  auto expired = b.Raw("GET", dl, "");
  EXPECT_EQ(expired.status, 403);
  EXPECT_EQ(Key(expired), "error.link.has.expired");
  EXPECT_EQ(b.Raw("GET", "/api/v1/download/files/" + upload, "").status, 404);

  // Root lists North's backups, schedules them and asks for one now.
  auto backups = b.Do("GET", "/domains/201/backups", root);
  ASSERT_EQ(backups.status, 200) << backups.body;
  EXPECT_NE(backups.body.find(R"("affected_nodes":["node-1"])"), std::string::npos) << backups.body;
  EXPECT_EQ(b.Do("GET", "/domains/201/backups", bob).status, 403);
  ASSERT_EQ(b.Do("POST", "/backups/schedule", root, R"({"cronCode":"30 2 * * *","timezone":"Europe/Berlin","intervalHours":4})")
                .status,
            200);
  EXPECT_EQ(b.Do("GET", "/backups/schedule", root).body,
            R"({"cronCode":"30 2 * * *","intervalHours":4,"timezone":"Europe/Berlin"})" "\n");
  auto now = b.Do("POST", "/domains/201/make-backup-tasks", root);
  EXPECT_EQ(now.status, 201) << now.body;
  EXPECT_NE(now.body.find(R"("isManual":true)"), std::string::npos) << now.body;

  // The VMS deletes its signed upload; the version-1 deletion needs deleteMediaFiles.
  const int64_t shot = b.Int("SELECT m.id FROM mm_export_file m JOIN file_info fi ON fi.id = m.file_info_id "
                             "WHERE fi.original_name = 'shot.zip'");
  EXPECT_EQ(b.Raw("DELETE", "/zn/api/v2/mmexport/" + std::to_string(shot), DomainBearer(b, 202)).status, 404);
  EXPECT_EQ(b.Raw("DELETE", "/zn/api/v2/mmexport/" + std::to_string(shot), vms).status, 200);
  EXPECT_EQ(b.Raw("DELETE", "/api/v1/files/" + upload, bob).status, 403);
  auto removed = b.Raw("DELETE", "/api/v1/files/" + upload, ann);
  EXPECT_EQ(removed.status, 200) << removed.body;
  EXPECT_EQ(b.Int("SELECT count(*) FROM file_info WHERE history_time IS NULL"), 0);
  EXPECT_EQ(b.Int("SELECT COALESCE(fixed_used, 0) FROM storage_quota WHERE domain_id = 201"), 0);
}

// Deleting a manual export asks the right to make one ("useManualExport") and any other export the
// right to delete media files, through version 1 as through version 3: a user who may delete media
// files but not export deletes the site's own exports and none of the manual ones, where version 1
// deleted them too.
TEST(StartedBackend, AManualExportIsDeletedThroughEitherVersionOnlyWithTheRightToExport) {
  zc::testing::RunningUploader up(kMediaSignSecret);
  MediaBackend b(up, [](config::Config& c) { c.RateLimit().Burst = 100; });
  const auto root = b.Bearer(b.Login(301, "root-web").AccessToken);
  const auto ann = b.Bearer(b.Login(302, "ann-web").AccessToken);
  const auto bob = b.Bearer(b.Login(303, "bob-web").AccessToken);
  ASSERT_EQ(b.Do("POST", "/policies/bulk", root,
                 R"([{"domainNodeId":10,"roleNodeId":20,"userEmail":"ann@example.com"},)"
                 R"({"domainNodeId":10,"roleNodeId":24,"userEmail":"bob@example.com"}])")
                .status,
            200);
  const auto vms = DomainBearer(b, 201);
  auto siteExport = [&](const std::string& name) {
    auto r = b.Raw("POST", "/zn/api/v2/mmexport?name=" + name + "&reason=alarm", vms, FileBytes(3000, 'a'));
    EXPECT_EQ(r.status, 200) << r.body;
    return r.status == 200 ? bj::parse(r.body).at("resultObject").at("id").as_int64() : 0;
  };
  const int64_t manual = b.UploadManual("ann.pdf", "ann's export"), manual2 = b.UploadManual("ann2.pdf", "another");
  const int64_t site = siteExport("alarm.zip"), site2 = siteExport("alarm2.zip");
  ASSERT_TRUE(manual && manual2 && site && site2);
  auto live = [&](int64_t id) {
    return b.Int("SELECT count(*) FROM mm_export_file m JOIN file_info f ON f.id = m.file_info_id "
                 "WHERE f.history_time IS NULL AND m.id = " + std::to_string(id));
  };
  auto v1 = [&](const std::string& who, int64_t id) { return b.Raw("DELETE", "/api/v1/files/" + std::to_string(id), who); };
  auto v3 = [&](const std::string& who, int64_t id) {
    return b.Do("DELETE", "/mmexport/bulk", who, fmt::format(R"({{"mmexportFileIds":[{}]}})", id));
  };
  EXPECT_EQ(v1(bob, manual).status, 403);
  EXPECT_EQ(v3(bob, manual).status, 403);
  EXPECT_EQ(live(manual), 1) << "a refused deletion removed the export";
  EXPECT_EQ(v1(bob, site).status, 200);
  EXPECT_EQ(v3(bob, site2).status, 200);
  EXPECT_EQ(live(site) + live(site2), 0);
  EXPECT_EQ(v1(ann, manual).status, 200);
  EXPECT_EQ(v3(ann, manual2).status, 200);
  EXPECT_EQ(live(manual) + live(manual2), 0);
  // A bulk deletion that names a file twice deletes each once.
  const int64_t third = siteExport("alarm3.zip"), fourth = siteExport("alarm4.zip");
  auto twice = b.Do("DELETE", "/mmexport/bulk", bob, fmt::format(R"({{"mmexportFileIds":[{0},{1},{0}]}})", third, fourth));
  EXPECT_EQ(twice.status, 200) << twice.body;
  EXPECT_EQ(live(third) + live(fourth), 0);
}

// A VMS deletes one of its files several times at once (a retry of an answer it lost): one
// deletion removes the file and gives its size back once, the others find it gone.
TEST(StartedBackend, DeletionsOfOneFileAtOnceRemoveItOnce) {
  zc::testing::RunningUploader up(kMediaSignSecret);
  MediaBackend b(up, [](config::Config& c) { c.RateLimit().Burst = 100; });
  const auto root = b.Bearer(b.Login(301, "root-web").AccessToken);
  ASSERT_EQ(b.Do("POST", "/policies/bulk", root, R"([{"domainNodeId":10,"roleNodeId":20,"userEmail":"ann@example.com"}])")
                .status,
            200);
  const int64_t file = b.UploadManual("twice.zip", FileBytes(1000, 't'));
  ASSERT_GT(file, 0);
  const int64_t before = b.Int("SELECT COALESCE(fixed_used, 0) FROM storage_quota WHERE domain_id = 201");
  const auto vms = DomainBearer(b, 201);
  std::latch start(4);
  std::vector<std::future<http::testing::Response>> sent;
  for (int i = 0; i < 4; ++i) {
    sent.push_back(std::async(std::launch::async, [&] {
      start.arrive_and_wait();
      return b.Raw("DELETE", "/zn/api/v2/mmexport/" + std::to_string(file), vms);
    }));
  }
  int removed = 0;
  for (auto& f : sent) {
    auto r = f.get();
    if (r.status == 200) {
      ++removed;
    } else {
      EXPECT_EQ(r.status, 404) << r.body;
    }
  }
  EXPECT_EQ(removed, 1);
  EXPECT_EQ(b.Int("SELECT COALESCE(fixed_used, 0) FROM storage_quota WHERE domain_id = 201"), before - 1000);
}

// A VMS and a user who send what no column can hold (a NUL, a name longer than its column) are
// told so, with nothing stored; path characters in a name are only text; a shared link's key
// opens its own file alone, exactly as written, and nothing once the file is deleted.
TEST(StartedBackend, ExportTextsNoColumnHoldsAreRefusedAndALinkKeyOpensItsFileAlone) {
  zc::testing::RunningUploader up(kMediaSignSecret);
  MediaBackend b(up, [](config::Config& c) { c.RateLimit().Burst = 100; });
  const auto ann = b.Bearer(b.Login(302, "ann-web").AccessToken);
  const auto root = b.Bearer(b.Login(301, "root-web").AccessToken);
  ASSERT_EQ(b.Do("POST", "/policies/bulk", root, R"([{"domainNodeId":10,"roleNodeId":20,"userEmail":"ann@example.com"}])")
                .status,
            200);
  const auto vms = DomainBearer(b, 201);
  const std::string manual = "&reason=manual&isManual=true&username=ann%40example.com&timezone=60"
                             "&recordingStart=20260301T100000";
  const std::string longName(300, 'n');
  struct Upload {
    const char* what;
    std::string query;
    const char* key;
  } refused[] = {
      {"a name longer than its column", "name=" + longName + ".pdf&reason=r", "name"},
      {"a NUL in the name", "name=a%00b.pdf&reason=r", "error.bad.request"},
      {"a NUL in the reason", "name=a.pdf&reason=r%00", "error.bad.request"},
      {"a long camera", "name=a.pdf&cameraAccessPoint=" + longName + manual, "cameraAccessPoint"},
      {"a long camera name", "name=a.pdf&cameraAccessPoint=c&cameraName=" + longName + manual, "cameraName"},
      {"a NUL in the user", "name=a.pdf&cameraAccessPoint=c&reason=manual&isManual=true&username=ann%00&timezone=0",
       "error.bad.request"},
      {"a NUL in the comment", "name=a.pdf&cameraAccessPoint=c&comment=x%00" + manual, "error.bad.request"},
      {"a long file name", "name=a.pdf&cameraAccessPoint=c&filename=" + longName + manual, "filename"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.what);
    auto r = b.Raw("POST", "/zn/api/v2/mmexport?" + c.query, vms, "bytes");
    EXPECT_EQ(r.status, 400) << r.body;
    EXPECT_NE(r.body.find(std::string(R"("messageKey":")") + c.key + "\""), std::string::npos) << r.body;
    auto part = b.Raw("PUT", "/zn/api/v2/mmexport/partial_upload?size=10&" + c.query, vms, "bytes");
    EXPECT_EQ(part.status, 400) << part.body;
  }
  EXPECT_EQ(b.Int("SELECT count(*) FROM file_info"), 0);
  EXPECT_EQ(up.StoredFiles(), 0u);
  EXPECT_EQ(b.Int("SELECT COALESCE(sum(fixed_used + daily_used), 0) FROM storage_quota"), 0);

  // Path characters and a name as long as its column are a name like any other.
  const std::string path = "..%2F..%2Fetc%2Fpasswd.pdf";
  const int64_t a = b.UploadManual(path, "first file");
  const int64_t other = b.UploadManual(std::string(252, 'x') + ".pdf", "second file");
  ASSERT_TRUE(a && other);
  EXPECT_EQ(b.Text("SELECT original_name FROM file_info fi JOIN mm_export_file m ON m.file_info_id = fi.id WHERE m.id = " +
                   std::to_string(a)),
            "../../etc/passwd.pdf");

  // A user's change of name or comment is held to the same columns.
  const std::string update = "/mmexport/" + std::to_string(a) + "/update";
  struct Change {
    const char* what;
    std::string body;
  } changes[] = {
      {"a long name", R"({"filename":")" + longName + R"("})"},
      {"a NUL in the name", R"({"filename":"a\u0000b"})"},
      {"a NUL in the comment", R"({"comment":"a\u0000b"})"},
  };
  for (const auto& c : changes) {
    SCOPED_TRACE(c.what);
    auto r = b.Do("PATCH", update, ann, c.body);
    EXPECT_EQ(r.status, 400) << r.body;
  }
  ASSERT_EQ(b.Do("PATCH", update, ann, R"({"filename":"renamed.pdf","comment":"kept"})").status, 200);

  // Each link's key opens its own file; the key altered, in case or in one letter, opens nothing.
  ASSERT_EQ(b.Do("POST", "/mmexport/" + std::to_string(a) + "/shared-link", ann, R"({"expiresAt":"2099-01-01T00:00:00Z"})")
                .status,
            200);
  const std::string key = KeyOfFile(b, a), otherKey = KeyOfFile(b, other);
  auto dl = [&](const std::string& k) { return b.Raw("GET", "/api/v3/zc-backend/mmexport/" + k + "/shared/download", ""); };
  auto got = dl(key);
  ASSERT_EQ(got.status, 200) << got.body;
  EXPECT_EQ(got.body, "first file");
  std::string upper = key, changed = key;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  changed.back() = changed.back() == '0' ? '1' : '0';
  for (const auto& k : {upper, changed, key + "0"}) {
    SCOPED_TRACE(k);
    auto r = dl(k);
    EXPECT_EQ(r.status, 404) << r.body;
    EXPECT_EQ(Key(r), "error.file.is.not.found");
  }
  EXPECT_EQ(dl("%00" + key).status, 400);
  // The other file has no link of its own: its key opens nothing, though the first one's does.
  auto unshared = dl(otherKey);
  EXPECT_EQ(unshared.status, 404) << unshared.body;
  EXPECT_EQ(Key(unshared), "error.link.is.not.valid");

  // The cleaner stopped after the upload service removed the other file and before its record was
  // stamped: its link opens nothing, in words, and a deletion of it finishes the work.
  ASSERT_EQ(b.Do("POST", "/mmexport/" + std::to_string(other) + "/shared-link", ann,
                 R"({"expiresAt":"2099-01-01T00:00:00Z"})")
                .status,
            200);
  auto client = service::uploader::UploaderHttpClient::New(up.Address(), "/api/v1/uploader", kMediaSignSecret);
  ASSERT_TRUE(client) << client.error().Message();
  ASSERT_FALSE((*client)->DeleteFile(Context::Background(), otherKey));
  auto lost = dl(otherKey);
  EXPECT_EQ(lost.status, 404) << lost.body;
  EXPECT_EQ(Key(lost), "error.file.is.not.found");
  auto lostV1 = b.Raw("GET", "/api/v1/download/files/" + std::to_string(other), "");
  EXPECT_EQ(lostV1.status, 404) << lostV1.body;
  EXPECT_EQ(b.Raw("DELETE", "/api/v1/files/" + std::to_string(other), ann).status, 200);

  // Deleted, the file's link opens nothing on a replay.
  ASSERT_EQ(b.Raw("DELETE", "/api/v1/files/" + std::to_string(a), ann).status, 200);
  auto replay = dl(key);
  EXPECT_EQ(replay.status, 404) << replay.body;
  EXPECT_EQ(Key(replay), "error.file.is.not.found");
}

// A bulk deletion while the upload service is away is answered done: the records and their
// charges go at once, the stored bytes once the upload service is back, and nothing else goes.
TEST(StartedBackend, ABulkDeletionWhileTheUploadServiceIsAwayRemovesTheBytesOnceItIsBack) {
  zc::testing::RunningUploader up(kMediaSignSecret);
  MediaBackend b(up, [](config::Config& c) { c.Uploader().StoredFileRemovalRetry = std::chrono::seconds(1); });
  const auto root = b.Bearer(b.Login(301, "root-web").AccessToken);
  const auto ann = b.Bearer(b.Login(302, "ann-web").AccessToken);
  ASSERT_EQ(b.Do("POST", "/policies/bulk", root,
                 R"([{"domainNodeId":10,"roleNodeId":20,"userEmail":"ann@example.com"},)"
                 R"( {"domainNodeId":11,"roleNodeId":20,"userEmail":"bob@example.com"}])")
                .status,
            200);
  const int64_t one = b.UploadManual("one.zip", FileBytes(300, '1'));
  const int64_t two = b.UploadManual("two.zip", FileBytes(300, '2'));
  const int64_t kept = b.UploadManual("kept.zip", FileBytes(300, '3'));
  auto bobs = b.Raw("POST",
                    "/zn/api/v2/mmexport?name=bobs.zip&reason=manual&isManual=true&username=bob%40example.com"
                    "&cameraAccessPoint=cam-1&timezone=0&recordingStart=20260301T100000",
                    DomainBearer(b, 201), FileBytes(300, '4'));
  ASSERT_EQ(bobs.status, 200) << bobs.body;
  const int64_t bobsFile = bj::parse(bobs.body).at("resultObject").at("id").as_int64();
  ASSERT_TRUE(one > 0 && two > 0 && kept > 0);
  const size_t stored = up.StoredFiles();
  const int64_t used = b.Int("SELECT fixed_used FROM storage_quota WHERE domain_id = 201");

  // An id that names no export: 404, and nothing of the others is deleted.
  auto unknown = b.Do("DELETE", "/mmexport/bulk", ann, "{\"mmexportFileIds\":[" + std::to_string(one) + ",987654321]}");
  EXPECT_EQ(unknown.status, 404) << unknown.body;
  EXPECT_EQ(b.Int("SELECT count(*) FROM file_info WHERE history_time IS NULL"), 4);
  EXPECT_EQ(b.Int("SELECT fixed_used FROM storage_quota WHERE domain_id = 201"), used);

  up.Stop();
  auto r = b.Do("DELETE", "/mmexport/bulk", ann,
                "{\"mmexportFileIds\":[" + std::to_string(one) + "," + std::to_string(two) + "]}");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(b.Int("SELECT count(*) FROM file_info WHERE history_time IS NULL"), 2);
  EXPECT_EQ(b.Int("SELECT fixed_used FROM storage_quota WHERE domain_id = 201"), used - 600);
  EXPECT_EQ(up.StoredFiles(), stored);

  up.Start();
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (b.Int("SELECT count(*) FROM stored_file_removal") != 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  EXPECT_EQ(b.Int("SELECT count(*) FROM stored_file_removal"), 0) << "the bytes were never removed";
  EXPECT_EQ(up.StoredFiles(), stored - 2);
  auto client = service::uploader::UploaderHttpClient::New(up.Address(), "/api/v1/uploader", kMediaSignSecret);
  ASSERT_TRUE(client) << client.error().Message();
  for (int64_t gone : {one, two}) EXPECT_FALSE((*client)->DownloadFile(Context::Background(), KeyOfFile(b, gone)));
  auto keptBytes = (*client)->DownloadFile(Context::Background(), KeyOfFile(b, kept));
  ASSERT_TRUE(keptBytes) << keptBytes.error().Message();
  EXPECT_TRUE(*keptBytes == FileBytes(300, '3'));
  auto bobsBytes = (*client)->DownloadFile(Context::Background(), KeyOfFile(b, bobsFile));
  ASSERT_TRUE(bobsBytes) << bobsBytes.error().Message();
  EXPECT_TRUE(*bobsBytes == FileBytes(300, '4'));
}

// The back end stopped after the upload service committed a VMS's upload in parts and before
// its record was marked ready: the VMS's commit sent again finishes the export, where the upload
// service's refusal to commit twice would have left it unready until the cleaner deleted it.
TEST(StartedBackend, ACommitSentAgainAfterTheUploadServiceCommittedFinishesTheExport) {
  zc::testing::RunningUploader up(kMediaSignSecret);
  MediaBackend b(up);
  const auto root = b.Bearer(b.Login(301, "root-web").AccessToken);
  ASSERT_EQ(b.Do("POST", "/policies/bulk", root, R"([{"domainNodeId":11,"roleNodeId":20,"userEmail":"ann@example.com"}])")
                .status,
            200);
  const auto vms = DomainBearer(b, 201);
  const std::string whole = FileBytes(5000, 'c');
  auto started = b.Raw("PUT",
                       "/zn/api/v2/mmexport/partial_upload?name=late.pdf&reason=manual&isManual=1&username=ann%40example.com"
                       "&cameraAccessPoint=cam-1&timezone=0&size=" + std::to_string(whole.size()),
                       vms, whole);
  ASSERT_EQ(started.status, 200) << started.body;
  const int64_t id = bj::parse(started.body).at("resultObject").at("id").as_int64();
  auto client = service::uploader::UploaderHttpClient::New(up.Address(), "/api/v1/uploader", kMediaSignSecret);
  ASSERT_TRUE(client) << client.error().Message();
  ASSERT_FALSE((*client)->CommitPartialFileUpload(Context::Background(), KeyOfFile(b, id)));

  auto again = b.Raw("POST", "/zn/api/v2/mmexport/partial_upload_commit?uploadId=" + std::to_string(id), vms);
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(b.Int("SELECT count(*) FROM file_info WHERE ready AND expire_time IS NOT NULL AND id = "
                  "(SELECT file_info_id FROM mm_export_file WHERE id = " + std::to_string(id) + ")"),
            1);
  auto back = (*client)->DownloadFile(Context::Background(), KeyOfFile(b, id));
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_TRUE(*back == whole);
  // A commit of an upload the upload service never finished is still refused.
  auto open = b.Raw("PUT",
                    "/zn/api/v2/mmexport/partial_upload?name=open.pdf&reason=manual&isManual=1&username=ann%40example.com"
                    "&cameraAccessPoint=cam-1&timezone=0&size=10",
                    vms, "first");
  ASSERT_EQ(open.status, 200) << open.body;
  b.Sql("UPDATE file_info SET uploaded_size = 10 WHERE id = (SELECT file_info_id FROM mm_export_file WHERE id = " +
        std::to_string(bj::parse(open.body).at("resultObject").at("id").as_int64()) + ")");
  auto early = b.Raw("POST",
                     "/zn/api/v2/mmexport/partial_upload_commit?uploadId=" +
                         std::to_string(bj::parse(open.body).at("resultObject").at("id").as_int64()),
                     vms);
  EXPECT_GE(early.status, 400) << early.body;
  EXPECT_EQ(b.Int("SELECT count(*) FROM file_info WHERE ready"), 1);
}

// The upload service on object storage that stops answering: a shared link's download fails in
// an answer of its own (never a status 200 whose body never comes), an upload meanwhile stores and
// charges nothing, and once the store answers again the file downloads whole.
TEST(StartedBackend, AnExportOnObjectStorageThatStallsFailsInTheOpen) {
  zc::testing::MotoServer moto;
  ASSERT_TRUE(moto.Start()) << "the test's own moto_server did not start";
  zc::testing::RunningUploader up(kMediaSignSecret, [&](zc::uploader::config::Config& cfg) {
    cfg.StorageType = "aws";
    cfg.MinioEndpoint = moto.Endpoint();
    cfg.MinioAccessKey = "own";
    cfg.MinioSecretKey = "own-store-secret";
    cfg.MinioDefaultBucket = "zc-media-" + NewUUIDv4()->substr(0, 8);
    cfg.MinioStallTimeoutSec = 1;
  });
  MediaBackend b(up);
  const auto ann = b.Bearer(b.Login(302, "ann-web").AccessToken);
  const auto root = b.Bearer(b.Login(301, "root-web").AccessToken);
  ASSERT_EQ(b.Do("POST", "/policies/bulk", root, R"([{"domainNodeId":10,"roleNodeId":20,"userEmail":"ann@example.com"}])")
                .status,
            200);
  const std::string bytes = FileBytes(300 * 1024, 'o');
  const int64_t id = b.UploadManual("clip.pdf", bytes);
  ASSERT_TRUE(id);
  ASSERT_EQ(b.Do("POST", "/mmexport/" + std::to_string(id) + "/shared-link", ann, R"({"expiresAt":"2099-01-01T00:00:00Z"})")
                .status,
            200);
  const std::string dl = "/api/v3/zc-backend/mmexport/" + KeyOfFile(b, id) + "/shared/download";
  const int64_t used = b.Int("SELECT COALESCE(fixed_used, 0) FROM storage_quota WHERE domain_id = 201");

  moto.Freeze();
  auto stalled = b.Raw("GET", dl, "");
  EXPECT_GE(stalled.status, 500) << stalled.body;
  EXPECT_NE(stalled.body.find("\"key\""), std::string::npos) << stalled.body;
  auto refused = b.Raw("POST",
                       "/zn/api/v2/mmexport?name=more.pdf&reason=manual&isManual=true&username=ann%40example.com"
                       "&cameraAccessPoint=cam-1&timezone=60&recordingStart=20260301T100000",
                       DomainBearer(b, 201), bytes);
  EXPECT_GE(refused.status, 500) << refused.body;
  moto.Thaw();
  EXPECT_EQ(b.Int("SELECT count(*) FROM file_info WHERE history_time IS NULL"), 1);
  EXPECT_EQ(b.Int("SELECT COALESCE(fixed_used, 0) FROM storage_quota WHERE domain_id = 201"), used);

  auto whole = b.Raw("GET", dl, "");
  ASSERT_EQ(whole.status, 200) << whole.body.substr(0, 200);
  EXPECT_TRUE(whole.body == bytes) << whole.body.size() << " bytes of " << bytes.size();
}

// A VMS starts an upload in parts with a first part that the whole it announces cannot hold (a
// whole below 0, or one smaller than the part): its mistake, answered 400 before anything is
// stored or charged, where the upload service's refusal came back as a 500.
TEST(StartedBackend, AVMSsFirstPartBeyondItsAnnouncedWholeIsRefused) {
  zc::testing::RunningUploader up(kMediaSignSecret);
  MediaBackend b(up);
  const auto vms = DomainBearer(b, 201);
  const std::string part = FileBytes(3000, 'f');
  for (const std::string size : {"-1", "2999", "-9223372036854775808"}) {
    SCOPED_TRACE(size);
    auto r = b.Raw("PUT", "/zn/api/v2/mmexport/partial_upload?name=report.pdf&reason=alarm&size=" + size, vms, part);
    EXPECT_EQ(r.status, 400) << r.body;
    EXPECT_NE(r.body.find(R"("messageKey":"error.bad.request")"), std::string::npos) << r.body;
  }
  EXPECT_EQ(b.Int("SELECT count(*) FROM mm_export_file"), 0);
  EXPECT_EQ(b.Int("SELECT count(*) FROM file_info"), 0);
  EXPECT_EQ(b.Int("SELECT COALESCE(daily_used, 0) + COALESCE(monthly_used, 0) + COALESCE(fixed_used, 0) FROM storage_quota WHERE domain_id = 201"), 0);
  // A whole that holds the part, or none announced, starts the upload.
  for (const std::string size : {"3000", "0"}) {
    SCOPED_TRACE(size);
    auto r = b.Raw("PUT", "/zn/api/v2/mmexport/partial_upload?name=report.pdf&reason=alarm&size=" + size, vms, part);
    EXPECT_EQ(r.status, 200) << r.body;
  }
}

// A VMS sends a part again under the index it sent it with (the answer to the first send was lost
// on its way): the upload service keeps the later send in the earlier one's place, and the export's
// recorded size, part count and charge hold the part once. The part was counted twice: with a
// whole announced, the last part was then refused as beyond it and the export could never be
// committed; with none, the export was recorded and charged larger than the file it holds.
TEST(StartedBackend, APartAVMSSendsAgainIsCountedOnce) {
  zc::testing::RunningUploader up(kMediaSignSecret);
  MediaBackend b(up, [](config::Config& c) { c.RateLimit().Burst = 100; });
  const auto vms = DomainBearer(b, 201);
  // An export that is not a manual one is charged to the day's and to the month's use alike.
  const auto charged = [&] {
    return b.Int("SELECT COALESCE(daily_used, 0) FROM storage_quota WHERE domain_id = 201");
  };
  for (const bool announced : {true, false}) {
    SCOPED_TRACE(announced ? "whole announced" : "no whole announced");
    const int64_t before = charged();
    const std::string whole = FileBytes(3000, announced ? 'w' : 'n');
    auto started = b.Raw("PUT", std::string("/zn/api/v2/mmexport/partial_upload?name=report.pdf&reason=alarm&size=") +
                                    (announced ? "3000" : "0"),
                         vms, whole.substr(0, 1000));
    ASSERT_EQ(started.status, 200) << started.body;
    const std::string upload = std::to_string(bj::parse(started.body).at("resultObject").at("id").as_int64());
    for (const auto& [index, from] : std::vector<std::pair<int, size_t>>{{2, 1000}, {2, 1000}, {3, 2000}, {3, 2000}}) {
      SCOPED_TRACE(index);
      auto part = b.Raw("PUT", "/zn/api/v2/mmexport/partial_upload?uploadId=" + upload + "&partIndex=" +
                                   std::to_string(index),
                        vms, whole.substr(from, 1000));
      ASSERT_EQ(part.status, 200) << part.body;
    }
    const std::string record = "(SELECT file_info_id FROM mm_export_file WHERE id = " + upload + ")";
    EXPECT_EQ(b.Int("SELECT uploaded_size FROM file_info WHERE id = " + record), 3000);
    EXPECT_EQ(b.Int("SELECT part_index FROM file_info WHERE id = " + record), 3);
    auto done = b.Raw("POST", "/zn/api/v2/mmexport/partial_upload_commit?uploadId=" + upload, vms);
    ASSERT_EQ(done.status, 200) << done.body;
    EXPECT_EQ(bj::parse(done.body).at("resultObject").at("size").as_int64(), 3000);
    EXPECT_EQ(charged() - before, 3000);
    EXPECT_EQ(b.Int("SELECT COALESCE(monthly_used, 0) FROM storage_quota WHERE domain_id = 201"), charged());
    auto client = service::uploader::UploaderHttpClient::New(up.Address(), "/api/v1/uploader", kMediaSignSecret);
    ASSERT_TRUE(client) << client.error().Message();
    auto back = (*client)->DownloadFile(Context::Background(), KeyOfFile(b, std::stoll(upload)));
    ASSERT_TRUE(back) << back.error().Message();
    EXPECT_TRUE(*back == whole);
  }
  // What was noted of the parts goes with the commits.
  EXPECT_EQ(b.Int("SELECT count(*) FROM file_info_part"), 0);
}

// A VMS sends a whole "video" of bytes no video holds: the upload service cannot read it, and the
// VMS is told so with 400 "error.file.content.refused", nothing of it kept (no record, no stored
// file, nothing charged), where it answered 500. Its self-playing player (.exe, typed as a video)
// is kept.
TEST(StartedBackend, AVMSVideoTheUploadServiceCannotReadIsRefused) {
  zc::testing::RunningUploader up(kMediaSignSecret);
  MediaBackend b(up);
  const auto vms = DomainBearer(b, 201);
  std::string junk(100000, 'a');
  for (size_t i = 0; i < junk.size(); ++i) junk[i] = static_cast<char>('a' + (i * 7919 + i / 3) % 26);
  const std::string span = "&reason=alarm&recordingStart=20260301T100000&recordingEnd=20260301T100500";
  for (const std::string name : {"clip.mp4", "clip.mkv", "clip.avi"}) {
    SCOPED_TRACE(name);
    auto r = b.Raw("POST", "/zn/api/v2/mmexport?name=" + name + span, vms, junk);
    EXPECT_EQ(r.status, 400) << r.body;
    EXPECT_EQ(r.body, R"({"result":"Error","resultObject":null,"messageKey":"error.file.content.refused","statusCode":400})");
  }
  EXPECT_EQ(b.Int("SELECT count(*) FROM mm_export_file"), 0);
  EXPECT_EQ(b.Int("SELECT count(*) FROM file_info"), 0);
  EXPECT_EQ(b.Int("SELECT COALESCE(daily_used, 0) + COALESCE(monthly_used, 0) + COALESCE(fixed_used, 0) FROM storage_quota WHERE domain_id = 201"), 0);
  EXPECT_EQ(up.StoredFiles(), 0u);
  auto player = b.Raw("POST", "/zn/api/v2/mmexport?name=player.exe" + span, vms, "MZ" + junk);
  EXPECT_EQ(player.status, 200) << player.body;
  EXPECT_EQ(b.Int("SELECT count(*) FROM mm_export_file"), 1);
  EXPECT_EQ(up.StoredFiles(), 1u);
}

// A VMS's upload in parts that the upload service cannot take: a first part too small for the
// whole it announces (object storage joins no part below 5 MiB but the last, and the first cannot
// be sent again), a part index below 1, or, on its object storage, beyond its last part number, or
// parts too small to be joined. The upload service refuses them as the sender's mistake, and the
// VMS is told so with 400 "error.file.content.refused" (where it got a 500); a refused start leaves
// nothing stored or charged, a refused part leaves the upload open, and a part the store takes is
// still taken.
TEST(StartedBackend, PartsTheUploadServiceCannotTakeAreTheVMSsMistake) {
  zc::testing::RunningUploader up(kMediaSignSecret, [&](zc::uploader::config::Config& cfg) {
    cfg.StorageType = "aws";
    cfg.MinioEndpoint = zc::testing::S3Endpoint();
    cfg.MinioAccessKey = zc::testing::S3AccessKey();
    cfg.MinioSecretKey = zc::testing::S3SecretKey();
    cfg.MinioDefaultBucket = "zc-media-" + NewUUIDv4()->substr(0, 8);
  });
  MediaBackend b(up, [](config::Config& c) { c.RateLimit().Burst = 100; });
  const auto vms = DomainBearer(b, 201);
  const std::string whole = FileBytes(3000, 'p');
  const std::string refused =
      R"({"result":"Error","resultObject":null,"messageKey":"error.file.content.refused","statusCode":400})";
  auto small = b.Raw("PUT", "/zn/api/v2/mmexport/partial_upload?name=report.pdf&reason=alarm&size=3000", vms,
                     whole.substr(0, 1000));
  EXPECT_EQ(small.status, 400) << small.body;
  EXPECT_EQ(small.body, refused);
  EXPECT_EQ(b.Int("SELECT count(*) FROM file_info"), 0);
  EXPECT_EQ(b.Int("SELECT COALESCE(sum(COALESCE(daily_used, 0) + COALESCE(monthly_used, 0) + COALESCE(fixed_used, 0)), 0) "
                  "FROM storage_quota WHERE domain_id = 201"),
            0);
  // A first part the store takes; smaller parts after it are met at the commit.
  const size_t first = 5u << 20;
  const std::string large = FileBytes(first + 2000, 'p');
  auto started = b.Raw("PUT", "/zn/api/v2/mmexport/partial_upload?name=report.pdf&reason=alarm&size=" +
                                  std::to_string(large.size()),
                       vms, large.substr(0, first));
  ASSERT_EQ(started.status, 200) << started.body;
  const std::string upload = std::to_string(bj::parse(started.body).at("resultObject").at("id").as_int64());
  auto part = [&](const std::string& index, size_t from) {
    return b.Raw("PUT", "/zn/api/v2/mmexport/partial_upload?uploadId=" + upload + "&partIndex=" + index, vms,
                 large.substr(from, 1000));
  };
  // An index below the first further part's, or beyond the store's last part number.
  for (const std::string index : {"0", "-1", "10000"}) {
    SCOPED_TRACE(index);
    auto beyond = part(index, first);
    EXPECT_EQ(beyond.status, 400) << beyond.body;
    EXPECT_EQ(beyond.body, refused);
  }
  for (const auto& [index, from] : std::vector<std::pair<std::string, size_t>>{{"2", first}, {"3", first + 1000}}) {
    auto taken = part(index, from);
    EXPECT_EQ(taken.status, 200) << taken.body;
  }
  auto commit = b.Raw("POST", "/zn/api/v2/mmexport/partial_upload_commit?uploadId=" + upload, vms);
  EXPECT_EQ(commit.status, 400) << commit.body;
  EXPECT_EQ(commit.body, refused);
  EXPECT_EQ(b.Int("SELECT count(*) FROM file_info WHERE ready"), 0);
  EXPECT_EQ(b.Int("SELECT count(*) FROM file_info WHERE NOT ready"), 1);
}

// A manual export belongs to the user it names: it counts against his quota and his expiry mails
// tell of it. A site names only users who hold a right in its own domain; anyone else reads as
// unknown, with the answer an unknown address gets, and nothing is stored or charged.
TEST(StartedBackend, AManualExportNamesOnlyAUserWithARightInItsDomain) {
  zc::testing::RunningUploader up(kMediaSignSecret);
  MediaBackend b(up);
  const auto root = b.Bearer(b.Login(301, "root-web").AccessToken);
  ASSERT_EQ(b.Do("POST", "/policies/bulk", root,
                 R"([{"domainNodeId":11,"roleNodeId":20,"userEmail":"ann@example.com"},)"
                 R"( {"domainNodeId":12,"roleNodeId":20,"userEmail":"bob@example.com"}])")
                .status,
            200);
  const auto vms = DomainBearer(b, 201);
  auto manual = [&](std::string_view method, std::string_view route, const std::string& user) {
    return b.Raw(method, std::string(route) + "?name=clip.zip&reason=manual&isManual=true&username=" + user +
                             "&cameraAccessPoint=cam-1&timezone=0&size=5",
                 vms, "bytes");
  };
  const struct {
    const char* who;
    std::string user;
  } refused[] = {
      {"a right in another domain only", "bob%40example.com"},
      {"no right anywhere", "root%40example.com"},
      {"no such user", "nobody%40example.com"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.who);
    for (const char* route : {"/zn/api/v2/mmexport", "/zn/api/v2/mmexport/partial_upload"}) {
      SCOPED_TRACE(route);
      auto r = manual(std::string_view(route).ends_with("upload") ? "PUT" : "POST", route, c.user);
      EXPECT_EQ(r.status, 400) << r.body;
      EXPECT_EQ(r.body, R"({"result":"Error","resultObject":null,"messageKey":"username","statusCode":400})");
    }
  }
  EXPECT_EQ(b.Int("SELECT count(*) FROM file_info"), 0);
  EXPECT_EQ(up.StoredFiles(), 0u);
  EXPECT_EQ(b.Int("SELECT COALESCE(sum(fixed_used + daily_used), 0) FROM storage_quota"), 0);

  // The domain's own user is named as before.
  auto taken = manual("POST", "/zn/api/v2/mmexport", "ann%40example.com");
  ASSERT_EQ(taken.status, 200) << taken.body;
  EXPECT_EQ(b.Text("SELECT fi.user_id FROM file_info fi JOIN mm_export_file m ON m.file_info_id = fi.id"), "302");
}

}  // namespace
}  // namespace zc::cloud::main
