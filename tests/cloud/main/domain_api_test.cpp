// The domain operations of API version 3 through the started back end over HTTP: each operation
// with a caller it admits and one it refuses (the refusal names neither the domain nor the right
// it lacks), the keys of every answer as clients read them, the agent's connect-address answers
// (settings, a deleted domain, the limiter's pause), the checks the handlers make themselves, and
// the road of an installation from its add code to its deletion by its own VMS.
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include <boost/json.hpp>

#include "cloud/util/discovery/discovery.h"
#include "cloud/zarnexrp/fake_agent.h"
#include "common/crypto/encryption.h"
#include "common/redis/client.h"
#include "common/redis/redis_fixture.h"
#include "common/xid.h"
#include "support/http_server.h"
#include "admit_refuse.h"

namespace zc::cloud::main {
namespace {

// root administers the installation and gives ann the "owner" role on the group of her domains
// North (201) and East (202); bob holds nothing. The seeded custom field 2 ("contacts") tells domains apart; field 5 ("name")
// names managed domains.
const char* kDomainWorld = R"SQL(
INSERT INTO users (id, name, surname, password, email, zn_password, locale, create_time) VALUES
  (101, 'Root', '', 'h', 'root@example.com', '', 'en', now()), (102, 'Ann', '', 'h', 'ann@example.com', '', 'en', now()),
  (103, 'Bob', '', 'h', 'bob@example.com', '', 'en', now());
INSERT INTO domain (id, create_user_id, create_time, name, mm_size, type, vms_version) VALUES
  (201, 102, '2026-03-04T05:06:07.5Z', 'North', 0, 'vms/on-site', '{"product_name":"ZarnexNext","version":"4.6.1.0"}'),
  (202, 102, now(), 'East', 0, 'vms/on-site', 'null');
INSERT INTO domain_nodes (id, path, name, domain_id) VALUES (10, '1.5', 'Sites', NULL), (11, '1.5.d201', 'North', 201),
  (12, '1.5.d202', 'East', 202);
INSERT INTO user_nodes (id, path, name, user_id) VALUES
  (21, '1.u101', 'root@example.com', 101), (22, '1.u102', 'ann@example.com', 102), (23, '1.u103', 'bob@example.com', 103);
INSERT INTO role_nodes (id, path, name, vms_role_name, permissions) VALUES
  (20, '1.2', 'owner', 'owner',
   '"rename"=>"", "delete"=>"", "share"=>"", "viewWebClient"=>"", "viewContainers"=>"", "viewMediaFiles"=>"", "canViewLPRList"=>""');
INSERT INTO domain_fields_values (field_id, domain_id, value) VALUES (2, 201, 'SN-1'), (2, 202, 'SN-2');
UPDATE global_roles SET permissions = '"createOnSiteDomains"=>"", "createManagedDomains"=>"", "createCorvialDomains"=>"",
  "editDomainBackupUpdate"=>"", "updateUploadQuota"=>"", "updateUploadFixedQuota"=>"", "editDomainPolices"=>"", "manageDoaminRoles"=>"", "viewDomainPolices"=>""' WHERE uid = 'aa225a98-d7a6-48be-903b-196a09dfcb7e';
INSERT INTO user_groups (id, name, global_role_id)
  SELECT 60, 'Admins', id FROM global_roles WHERE uid = 'aa225a98-d7a6-48be-903b-196a09dfcb7e';
INSERT INTO users_user_groups (user_id, user_group_id) VALUES (101, 60);
)SQL";

config::Config& DomainSettings(config::Config& c, const std::string& storage) {
  c.Queue().JetStreamURLs = {NatsURL()};
  c.App().AuditMode = true;
  c.App().RemoteDomainsRegionsSet = {"eu", "us"};
  c.App().ManagedDomainsRegionsSet = {"dc1"};
  c.App().Clusters = {"blue", "green"};
  c.App().VideoStoragePaths = {storage, storage + "/missing"};
  c.App().ZrpConnectionHost = "zrp.example.com:8080";
  c.App().OTelTraceEnable = true;
  c.App().OTelApiKey = "otel-key";
  return c;
}

struct Storage {
  std::string dir = (std::filesystem::temp_directory_path() / ("domain-api-" + std::to_string(getpid()))).string();
  Storage() { std::filesystem::create_directories(dir); }
  ~Storage() { std::filesystem::remove_all(dir); }
};

// An agent's report; ip sets its address (the limiter counts per address and domain).
std::string Agent(const std::string& ip) { return "X-Real-Ip: " + ip + "\r\n"; }
const char* kAgentBody =
    R"({"acceptZrpTunnelProtocol":["smux"],"area":"external","version":"1",)"
    R"("zrpAgent":{"branchName":"main","buildNumber":"7","planKey":"ZRP","revisionNumber":"r1"}})";

TEST(StartedBackend, DomainOperationsAdmitAndRefuseTheirCallers) {
  Storage storage;
  RunningBackend b(
      kDomainWorld, [&](config::Config& c) { DomainSettings(c, storage.dir); }, WithTunnel);
  const auto root = b.Bearer(b.Login(101, "root-web").AccessToken);
  const auto ann = b.Bearer(b.Login(102, "ann-web").AccessToken);
  const auto bob = b.Bearer(b.Login(103, "bob-web").AccessToken);
  const auto north = DomainBearer(b, 201);
  auto owner = b.Do("POST", "/policies/bulk", root, R"([{"domainNodeId":10,"roleNodeId":20,"userEmail":"ann@example.com"}])");
  ASSERT_EQ(owner.status, 200) << owner.body;
  // North keeps its video on the storage.
  b.Sql("UPDATE domain SET archive_path = '" + storage.dir + "' WHERE id = 201");
  const std::string agent = Agent("10.77." + std::to_string(getpid() % 250) + ".1");

  // Domains the table acts on: a managed one and a corvial one made by root, deleted by root.
  auto managed = b.Do("POST", "/domains/managed", root, R"({"domainManagedFields":[{"id":5,"value":"Plant"}]})");
  ASSERT_EQ(managed.status, 201) << managed.body;
  const std::string managedId = std::to_string(b.Int("SELECT id FROM domain WHERE name = 'Plant'"));
  auto corvial = b.Do("POST", "/domains/corvial", root, R"({"name":"Cam"})");
  ASSERT_EQ(corvial.status, 201) << corvial.body;
  const std::string corvialId = std::to_string(b.Int("SELECT id FROM domain WHERE name LIKE 'Cam%'"));
  EXPECT_EQ(corvial.body, R"({"id":)" + corvialId + "}\n");
  // An installation's add code from root, which a VMS presents to connect.
  auto code = b.Do("POST", "/domainAddTokens", root);
  ASSERT_EQ(code.status, 200) << code.body;
  const std::string userCode = std::string(boost::json::parse(code.body).at("token").as_string());

  const std::string noToken;
  const std::vector<AdmitRefuseCase> cases = {
      {"CreateManagedDomain", "POST", "/domains/managed", R"({"domainManagedFields":[{"id":5,"value":"Mill"}]})", root,
       201, "id", bob, 403, "user.has.not.required.global.permission"},
      {"CreateCorvialDomain", "POST", "/domains/corvial", R"({"name":"Cam two"})", root, 201, "id", bob, 403,
       "user.has.not.required.global.permission"},
      {"ConnectDomain", "POST", "/domains", R"({"userCode":")" + userCode + R"(","name":"Site","systemType":"ZarnexNext"})",
       "", 200, "domainId,domainToken,publicKey", "", 404, "error.add.domain.token.not.found",
       R"({"userCode":"WRONGCODE1","name":"Site"})"},
      {"ListDomainRegions", "GET", "/domains/regions", "", root, 200, "managedDomainsRegions,remoteDomainsRegions", bob,
       403, "user.has.not.required.global.permission"},
      {"ListAllVideoStoragePaths", "GET", "/domains/videoStoragePaths", "", root, 200, "error_reason,free_size,path", bob,
       403, "user.has.not.required.global.permission"},
      {"VideoStorageFreeSpaceLeft", "GET", "/domains/201/videoStorageFreeSpaceLeft", "", ann, 200, "freeSpaceLeftBytes",
       bob, 403, "error.user.has.not.required.permission.in.domain"},
      {"DomainRemoveCoords", "DELETE", "/domains/201/coordinate", "", ann, 200, "", bob, 403,
       "error.forbidden.update.domain.coordinates"},
      {"GenerateDomainTokensByDomain", "POST", "/domains/domainToken", "", north, 200, "={}\n", ann, 401,
       "error.not.authenticated"},
      {"ListUserDomains", "GET", "/domains", "", ann, 200, "countInPage,domains,totalCount", noToken, 401,
       "error.not.authenticated"},
      {"ListDomainsWithGroups", "GET", "/domains/groups", "", ann, 200, "domainGroups,domains", noToken, 401,
       "error.not.authenticated"},
      {"ListDomainsVMSVersion", "GET", "/domains/vms-version?sortBy=name", "", ann, 200,
       R"(=[{"domainId":202,"domainIsVisible":true,"domainName":"East","domainType":"vms/on-site"},)"
       R"({"domainId":201,"domainIsVisible":true,"domainName":"North","domainType":"vms/on-site","vmsVersion":"4.6.1.0"}])"
       "\n",
       noToken, 401, "error.not.authenticated"},
      {"ListAllDomains", "GET", "/domains/list", "", root, 200, "count,domains,total", ann, 403,
       "user.has.not.required.global.permission"},
      {"CreateDomainSubscriptions", "POST", "/domains/subscriptions",
       R"({"userId":102,"domainId":201,"type":"email","subscribeOnDetectors":true})", ann, 200, "", bob, 403,
       "error.user.has.not.required.permission.in.domain"},
      {"DeleteDomainSubscriptions", "DELETE", "/domains/subscriptions", R"({"userId":102,"domainId":201})", ann, 200, "",
       bob, 403, "error.user.has.not.required.permission.in.domain"},
      {"GenCorvialDomainToken", "POST", "/domains/" + corvialId + "/corvial/auth-token", "", root, 201, "id,token", ann,
       403, "user.has.not.required.global.permission"},
      {"GetZrpConnections", "GET", "/domains/201/zrp-connections", "", ann, 200, "conns,status", bob, 403,
       "error.user.has.not.required.permission.in.domain"},
      {"GetDomain", "GET", "/domains/201", "", ann, 200, "domain,domainNodeId,isSynced,permission",
       bob, 403, "error.user.has.not.required.permission.in.domain"},
      {"UpdateDomainByUser", "PATCH", "/users/domains/201", R"({"newName":"North 2","lat":1.5,"lng":2.5})", ann, 200,
       "archivePath,createTime,domainId,emailLimit,eventLimit,isService,isVisible,name,type,userId", bob, 403,
       "error.user.has.not.required.permission.in.domain"},
      {"UpdateDomainBackupDepth", "PATCH", "/global/domains/201/backup-depth", R"({"backupsMaxCount":3})", root, 200, "",
       ann, 403, "user.has.not.required.global.permission"},
      {"UpdateDomainRegion", "PATCH", "/users/domains/201/region?name=us", "", ann, 200, "", bob, 403,
       "error.user.has.not.required.permission.in.domain"},
      {"UpdateDomainByVms", "PATCH", "/domains/201", R"({"newName":"North VMS"})", north, 200,
       "archivePath,backupsMaxCount,createTime,domainId,emailLimit,eventLimit,isService,isVisible,name,region,type,userId",
       ann, 401,
       "error.not.authenticated"},
      {"GetWebClientDomainUrl", "GET", "/public/domains/201/webclienturl", "", ann, 404, "code,description,key", bob,
       403, "error.user.has.not.required.permission.in.domain"},
      {"UpdateDomainFields", "PUT", "/domains/201/fields", R"({"domainManagedFields":[{"id":2,"value":"SN-9"}]})", ann,
       200, "", bob, 403, "error.user.has.not.required.permission.in.domain"},
      {"GetDomainIdByField", "GET", "/domains/domainId?fieldName=contacts&fieldValue=SN-9", "", ann, 200, "domainId", bob,
       403, "error.user.has.not.required.permission.in.domain"},
      {"UpdateQuotaForDomain", "PATCH", "/domains/201/quota?userId=102", R"({"mmSize":500,"fixedSize":7000})", root,
       200, R"(={"description":"Quota for the domain has been updated"})" "\n", ann, 403,
       "user.has.not.required.global.permission"},
      {"ChangeDomainDataLoaderState", "PUT", "/domains/201/dataLoader", R"({"enabled":true})", ann, 204, "", bob, 403,
       "error.user.has.not.required.permission.in.domain"},
      {"GetOrGenerateDomainAddToken", "POST", "/domainAddTokens", "", root, 200, "token", bob, 403,
       "user.has.not.required.global.permission"},
      {"GetDomainPublicKey", "PUT", "/domains/999/publickey", "", north, 200, "domainId,publicKey", ann, 401,
       "error.not.authenticated"},
      {"ListClusterNames", "GET", "/clusters", "", root, 200, "=[\"blue\",\"green\"]\n", bob, 403, "user.has.not.required.global.permission"},
      {"GetZRPConnectAddr", "POST", "/zrpConn", kAgentBody, north + agent, 200,
       R"(={"zrpTunnelProtocol":"smux","connAddr":"zrp.example.com:8080","connSecured":false,"getAllUnitsInterval":"0s",)"
       R"("otelApiKey":"otel-key","otelTraceEnable":true,"runConfigSync":true,"runDataLoader":true,"runProxy":true})" "\n",
       ann, 401, "error.not.authenticated"},
      {"DeleteCorvialDomain", "DELETE", "/domains/" + corvialId + "/corvial", "", root, 200, "", ann, 403,
       "error.user.has.not.required.permission.in.domain"},
      {"DeleteManagedDomain", "DELETE", "/domains/managed", R"({"domainId":)" + managedId + "}", root, 200, "", bob, 403,
       "error.user.has.not.required.permission.in.domain"},
      {"DeleteDomainByUser", "DELETE", "/users/domains/202", "", ann, 200, "description", bob, 403,
       "error.user.has.not.required.permission.in.domain"},
      {"DeleteDomainByVms", "DELETE", "/domains/201", "", north, 200, "description", ann, 401, "error.not.authenticated"},
  };
  // The refusals say nothing of the domain or the right.
  CheckAdmitsAndRefuses(b, cases, {"North", "Plant", "rename", "delete", "share", "createManagedDomains", "201"});
  // The quota change: the media size, and a fixed quota on a row made from it.
  EXPECT_EQ(b.Text("SELECT mm_size || ':' || daily_quota || ':' || monthly_quota || ':' || fixed_quota FROM domain d "
                   "JOIN storage_quota q ON q.domain_id = d.id WHERE d.id = 201"),
            "500:500:15000:7000");
}

// What the handlers decide themselves: the list's type names and exclusions, the permission record
// of a domain by type and setting, the body checks of the user's update and of the backup depth,
// the agent's report checks and the limiter's pause.
TEST(StartedBackend, DomainHandlersOwnChecksAndRecords) {
  Storage storage;
  RunningBackend b(
      kDomainWorld,
      [&](config::Config& c) {
        DomainSettings(c, storage.dir);
        c.App().UserPermissionDomainMediaFiles = true;
      },
      WithTunnel);
  const auto root = b.Bearer(b.Login(101, "root-web").AccessToken);
  const auto ann = b.Bearer(b.Login(102, "ann-web").AccessToken);
  ASSERT_EQ(b.Do("POST", "/policies/bulk", root, R"([{"domainNodeId":10,"roleNodeId":20,"userEmail":"ann@example.com"}])")
                .status,
            200);
  b.Sql("UPDATE domain SET type = 'vms/managed' WHERE id = 202");

  // The permission record: the container flag on the managed domain only, media files on both
  // while the setting is on, the watch-list flag as held.
  const std::string onSite =
      R"({"canBeDeleted":true,"canManageRoles":true,"canRename":true,"canUseMediaFiles":true,"canViewLPRList":true,)"
      R"("canViewWebClient":true})";
  const std::string managed =
      R"({"canBeDeleted":true,"canManageRoles":true,"canRename":true,"canUseMediaFiles":true,"canViewContainers":true,)"
      R"("canViewLPRList":true,"canViewWebClient":true})";
  for (const auto& [id, want] : {std::pair{"201", onSite}, std::pair{"202", managed}}) {
    auto got = b.Do("GET", std::string("/domains/") + id, ann);
    ASSERT_EQ(got.status, 200) << got.body;
    EXPECT_EQ(boost::json::serialize(boost::json::parse(got.body).at("permission")), want) << id;
    EXPECT_EQ(got.body.find("publicKey"), std::string::npos);
    EXPECT_EQ(got.body.find("secret"), std::string::npos);
  }

  // The list's types by short name, exact in case; an empty item is the tunnel type.
  struct ListCase {
    const char* query;
    int status;
    std::string names;  // the names listed, or the error key
  };
  for (const auto& c : {ListCase{"", 200, "East,North"}, ListCase{"?type=on-site", 200, "North"},
                        ListCase{"?type=managed,tunnel", 200, "East"}, ListCase{"?type=Managed", 200, ""},
                        ListCase{"?type=managed,,on-site", 200, "East,North"}, ListCase{"?page[limit]=1", 200, "North"},
                        ListCase{"?page[offset]=-1", 400, "error.bad.request"},
                        ListCase{"?page[limit]=-5", 400, "error.bad.request"}}) {
    SCOPED_TRACE(c.query);
    auto got = b.Do("GET", std::string("/domains") + c.query, ann);
    ASSERT_EQ(got.status, c.status) << got.body;
    if (c.status != 200) {
      EXPECT_EQ(Key(got), c.names);
      continue;
    }
    std::vector<std::string> names;
    const auto page = boost::json::parse(got.body);
    for (const auto& d : page.at("domains").as_array()) {
      names.emplace_back(d.at("domain").at("name").as_string());
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ(fmt::format("{}", fmt::join(names, ",")), c.names);
  }
  // Without the rights asked for, the record is empty but still written.
  auto bare = b.Do("GET", "/domains?type=on-site&excludeDomainInfo=userDomainPermissions&excludeDomainInfo=other", ann);
  ASSERT_EQ(bare.status, 200) << bare.body;
  EXPECT_NE(bare.body.find(R"("permission":{})"), std::string::npos) << bare.body;
  EXPECT_NE(bare.body.find(R"("countInPage":1)"), std::string::npos) << bare.body;

  // The user's update and the backup depth: the handler's own checks, before any change.
  struct BodyCase {
    const char* what;
    std::string method, path, body;
    std::string description;  // of the 400 answer; "" when the body is taken
  };
  for (const auto& c : std::vector<BodyCase>{
           {"lat alone", "PATCH", "/users/domains/201", R"({"lat":10})", "lat and lng must be specified"},
           {"lng alone", "PATCH", "/users/domains/201", R"({"lng":10})", "lat and lng must be specified"},
           {"lat out of range", "PATCH", "/users/domains/201", R"({"lat":90.5,"lng":1})", "*"},
           {"name with a leading blank", "PATCH", "/users/domains/201", R"({"newName":" x"})", "*"},
           {"name of 101 characters", "PATCH", "/users/domains/201", R"({"newName":")" + std::string(101, 'n') + R"("})", "*"},
           {"both places", "PATCH", "/users/domains/201", R"({"lat":-90,"lng":180})", ""},
           // Past the handler, the service wants a change.
           {"nothing", "PATCH", "/users/domains/201", "{}", "domain name cannot be empty"},
           {"no backups", "PATCH", "/global/domains/201/backup-depth", R"({"backupsMaxCount":0})", "*"},
           {"backups absent", "PATCH", "/global/domains/201/backup-depth", "{}", "*"},
           {"backups past what the domain record counts", "PATCH", "/global/domains/201/backup-depth",
            R"({"backupsMaxCount":2147483648})", "backupsMaxCount must be"},
       }) {
    SCOPED_TRACE(c.what);
    auto got = b.Do(c.method, c.path, c.path.starts_with("/global") ? root : ann, c.body);
    if (c.description.empty()) {
      EXPECT_EQ(got.status, 200) << got.body;
      continue;
    }
    EXPECT_EQ(got.status, 400) << got.body;
    EXPECT_EQ(Key(got), "error.bad.request") << got.body;
    if (c.description != "*") EXPECT_NE(got.body.find(c.description), std::string::npos) << got.body;
  }
  EXPECT_EQ(b.Text("SELECT coalesce(backups_max_count, 0)::text FROM domain WHERE id = 201"), "0");
  EXPECT_EQ(b.Text("SELECT coordinates::text FROM domain WHERE id = 201"), "(-90,180)");

  // Quotas: a size needs the user it is for; a size of 0 or below is refused; an unknown domain is
  // not found. None of these writes a thing.
  for (const auto& c : std::vector<BodyCase>{
           {"size without user", "PATCH", "/domains/201/quota", R"({"mmSize":300})", ""},
           {"null size", "PATCH", "/domains/201/quota?userId=102", R"({"mmSize":null})", ""},
           {"size 0", "PATCH", "/domains/201/quota?userId=102", R"({"mmSize":0})", "quota sizes must be positive"},
           {"negative fixed", "PATCH", "/domains/201/quota", R"({"mmSize":null,"fixedSize":-1})",
            "quota sizes must be positive"},
       }) {
    SCOPED_TRACE(c.what);
    auto got = b.Do(c.method, c.path, root, c.body);
    EXPECT_EQ(got.status, c.description.empty() ? 200 : 400) << got.body;
    if (!c.description.empty()) EXPECT_NE(got.body.find(c.description), std::string::npos) << got.body;
  }
  auto unknown = b.Do("PATCH", "/domains/999999/quota?userId=102", root, R"({"mmSize":5})");
  EXPECT_EQ(unknown.status, 404) << unknown.body;
  EXPECT_EQ(Key(unknown), "error.domain.not.found");
  EXPECT_EQ(b.Text("SELECT mm_size || ':' || (SELECT count(*) FROM storage_quota) FROM domain WHERE id = 201"), "0:0");
  // A daily size whose thirty days are beyond what a budget holds gets the most it holds: no
  // budget that wraps below zero and refuses every upload.
  EXPECT_EQ(b.Text("INSERT INTO storage_quota (domain_id, daily_quota, monthly_quota) VALUES (201, 1, 30) "
                   "RETURNING domain_id::text"),
            "201");
  for (const std::string size : {"400000000000000000", "9223372036854775807"}) {
    auto set = b.Do("PATCH", "/domains/201/quota?userId=102", root, R"({"mmSize":)" + size + "}");
    ASSERT_EQ(set.status, 200) << set.body;
    EXPECT_EQ(b.Text("SELECT daily_quota || ':' || monthly_quota FROM storage_quota WHERE domain_id = 201"),
              size + ":9223372036854775807");
  }

  // The agent's report: a protocol the tunnel does not speak is refused before the service; a
  // known agent asking too often from one address is told to wait, in milliseconds, without the
  // tracing settings.
  const auto north = DomainBearer(b, 201);
  auto tcp = b.Do("POST", "/zrpConn", north + Agent("10.1.1.1"),
                  R"({"acceptZrpTunnelProtocol":["tcp"],"zrpAgent":{"branchName":"m","buildNumber":"1","planKey":"p","revisionNumber":"r"}})");
  EXPECT_EQ(tcp.status, 400) << tcp.body;
  EXPECT_EQ(Key(tcp), "error.bad.request");
  auto noAgent = b.Do("POST", "/zrpConn", north + Agent("10.1.1.1"), R"({"acceptZrpTunnelProtocol":["yamux"]})");
  EXPECT_EQ(noAgent.status, 400) << noAgent.body;
  std::mt19937 rng(std::random_device{}());
  const std::string ip = fmt::format("10.{}.{}.{}", rng() % 250, rng() % 250, rng() % 250);
  std::string paused;
  for (int i = 0; i < 8 && paused.empty(); ++i) {
    auto got = b.Do("POST", "/zrpConn", north + Agent(ip), kAgentBody);
    ASSERT_EQ(got.status, 200) << got.body;
    if (got.body.find("rate.limit.exceeded") != std::string::npos) paused = got.body;
  }
  ASSERT_FALSE(paused.empty()) << "the limiter never paused the agent";
  auto pause = boost::json::parse(paused).as_object();
  EXPECT_EQ(Keys(paused), "connSecured,reason,repeatAfterMs") << paused;
  EXPECT_EQ(pause.at("connSecured"), false);
  EXPECT_GE(pause.at("repeatAfterMs").as_int64(), 1000) << paused;
  EXPECT_EQ(pause.at("repeatAfterMs").as_int64() % 1000, 0) << paused;
}

// An agent's attempts are counted under a key made of its address, domain, VMS node and
// revisions, as sent. A key longer than any installation makes (1 KiB) is counted under the
// digest of the whole key, after the address and domain: the agent is paused all the same, and
// what it sends does not set the size of the limiter's entries in Redis.
TEST(StartedBackend, AnAgentsAttemptKeyHasABoundedSize) {
  Storage storage;
  RunningBackend b(kDomainWorld, [&](config::Config& c) { DomainSettings(c, storage.dir); });
  auto redis = zc::testing::RedisClient();
  ASSERT_TRUE(redis);
  const auto north = DomainBearer(b, 201);
  std::mt19937 rng(std::random_device{}());
  struct Case {
    std::string what;
    size_t key_bytes;  // 0: an ordinary node name
    bool digested;
  };
  const Case cases[] = {
      {"an ordinary node", 0, false},
      {"the longest key kept as it is", 1024, false},
      {"one byte longer", 1025, true},
      {"a node name of a megabyte", 1 << 20, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string ip = fmt::format("10.{}.{}.{}", rng() % 250, rng() % 250, rng() % 250);
    const std::string head = "ip:" + ip + "-domainId:201";
    std::string node = "node-" + zc::RandomID();
    const std::string tail = "-ZrpRevisoion:r1-VmsRevision:v7";
    const size_t ordinary = head.size() + std::string_view("-NodeName:").size() + node.size() + tail.size();
    if (c.key_bytes) node += std::string(c.key_bytes - ordinary, 'n');
    const std::string key = head + "-NodeName:" + node + tail;
    if (c.key_bytes) ASSERT_EQ(key.size(), c.key_bytes);
    const std::string body =
        R"({"acceptZrpTunnelProtocol":["smux"],"area":"external","version":"1",)"
        R"("zrpAgent":{"branchName":"main","buildNumber":"7","planKey":"ZRP","revisionNumber":"r1"},)"
        R"("vms":{"nodeName":")" + node + R"(","productName":"ZarnexNext","revisionNumber":"v7","version":"4.6.1.0"}})";
    std::string paused;
    for (int i = 0; i < 8 && paused.empty(); ++i) {
      auto got = b.Do("POST", "/zrpConn", north + Agent(ip), body);
      ASSERT_EQ(got.status, 200) << got.body.substr(0, 200);
      if (got.body.find("rate.limit.exceeded") != std::string::npos) paused = got.body;
    }
    EXPECT_FALSE(paused.empty()) << "the limiter never paused the agent";
    const std::string digest = encryption::HexEncode(encryption::CalcSHA256(encryption::AsBytes(key)));
    const std::string kept = "getZrpConnLimiter:" + (c.digested ? head + "-#sha256:" + digest : key);
    EXPECT_EQ(zc::testing::Cmd(redis, {"EXISTS", kept}).integer, 1) << kept.substr(0, 120);
    if (c.digested) {
      EXPECT_EQ(zc::testing::Cmd(redis, {"EXISTS", "getZrpConnLimiter:" + key}).integer, 0)
          << "nothing is kept under the key as sent";
    }
  }
}

// With the discovery mechanism the agent is sent to a tunnel server that announces its domain's
// type and region: a managed domain to the server's "agent_lan" address with the internal TLS
// flag, any other to its "wan" address with the external one.
TEST(StartedBackend, TheTunnelAddressComesFromDiscoveryByDomainTypeAndRegion) {
  Storage storage;
  const std::string region = fmt::format("road{}", getpid());
  RunningBackend b(std::string(kDomainWorld) + "UPDATE domain SET region = '" + region +
                       "' WHERE id = 201;\n"
                       "INSERT INTO domain (id, create_user_id, create_time, name, mm_size, type, vms_version, region) "
                       "VALUES (203, 102, now(), 'Hosted', 0, 'vms/managed', 'null', '" + region + "');\n",
                   [&](config::Config& c) {
                     DomainSettings(c, storage.dir);
                     c.App().GetZRPAddrNew = true;
                     c.App().ZrpConnectionSecured = true;
                     c.App().ZrpConnectionInternalSecured = false;
                   });
  // Two tunnel servers announce themselves, one for each domain type of the region.
  discovery::RedisServiceDiscovery sd(discovery::kServiceDiscoveryPrefix, redis::RedisCmdExec(zc::testing::RedisClient()));
  discovery::ServiceInfo on_site{.ID = "zrp-on-site-" + region, .Name = "zarnexrp"};
  on_site.Addresses = {{"wan", {"203.0.113.7", 443}}, {"agent_lan", {"10.0.0.5", 9000}}};
  on_site.Tags = {"domainType=vms/on-site", "region=" + region};
  discovery::ServiceInfo managed{.ID = "zrp-managed-" + region, .Name = "zarnexrp"};
  managed.Addresses = {{"wan", {"198.51.100.9", 443}}, {"agent_lan", {"10.0.0.6", 9001}}};
  managed.Tags = {"domainType=vms/managed", "region=" + region};
  auto on_site_id = sd.Register(on_site);
  ASSERT_TRUE(on_site_id) << on_site_id.error().Message();
  auto managed_id = sd.Register(managed);
  ASSERT_TRUE(managed_id) << managed_id.error().Message();

  for (const auto& [domain, addr, secured] :
       {std::tuple<int64_t, std::string, bool>{201, "203.0.113.7:443", true}, {203, "10.0.0.6:9001", false}}) {
    SCOPED_TRACE(domain);
    auto got = b.Do("POST", "/zrpConn", DomainBearer(b, domain) + Agent(fmt::format("10.9.{}.1", domain % 250)), kAgentBody);
    ASSERT_EQ(got.status, 200) << got.body;
    auto o = boost::json::parse(got.body).as_object();
    EXPECT_EQ(o.at("connAddr").as_string(), addr) << got.body;
    EXPECT_EQ(o.at("connSecured").as_bool(), secured) << got.body;
  }
  EXPECT_FALSE(sd.DeRegister(*on_site_id));
  EXPECT_FALSE(sd.DeRegister(*managed_id));
}

// The road of an installation: root makes an add code, the site's VMS connects with it and gets
// its domain token and key, asks where its tunnel connects, renames itself; root sees and renames
// the domain; the code is used up; the VMS deletes its domain and root no longer sees it. Each
// change leaves one audit record, the connection's too.
TEST(StartedBackend, AnInstallationFromItsAddCodeToItsDeletionOverHTTP) {
  Storage storage;
  RunningBackend b(kDomainWorld, [&](config::Config& c) { DomainSettings(c, storage.dir); }, WithTunnel);
  SubjectReader audits("domain-road-audit", "zd.reroz.audit");
  const auto root = b.Bearer(b.Login(101, "root-web").AccessToken);
  const auto bob = b.Bearer(b.Login(103, "bob-web").AccessToken);

  auto code = b.Do("POST", "/domainAddTokens", root);
  ASSERT_EQ(code.status, 200) << code.body;
  const std::string userCode = std::string(boost::json::parse(code.body).at("token").as_string());
  EXPECT_EQ(b.Do("POST", "/domainAddTokens", root).body, code.body) << "one code until it is used";
  EXPECT_EQ(b.Do("POST", "/domainAddTokens?region=mars", root).status, 400);

  auto connected = b.Do("POST", "/domains", "Time-Zone: Europe/Berlin\r\nX-Real-Ip: 192.0.2.7\r\n",
                        R"({"userCode":")" + userCode + R"(","name":"Harbour","companyName":"Acme","systemType":"ZarnexNext"})");
  ASSERT_EQ(connected.status, 200) << connected.body;
  auto site = boost::json::parse(connected.body).as_object();
  const int64_t id = site.at("domainId").as_int64();
  const std::string vms = "Authorization: " + std::string(site.at("domainToken").as_string()) + "\r\n";
  const std::string key = std::string(site.at("publicKey").as_string());
  EXPECT_TRUE(key.starts_with("-----BEGIN RSA PUBLIC KEY-----")) << key;
  // The code is used up.
  auto again = b.Do("POST", "/domains", "", R"({"userCode":")" + userCode + R"(","name":"Copy"})");
  EXPECT_EQ(again.status, 404) << again.body;

  // The VMS reads its key (the same pair, whatever the path names) and where to connect.
  for (const std::string path : {"/domains/" + std::to_string(id) + "/publickey", std::string("/domains/1/publickey")}) {
    auto pk = b.Do("PUT", path, vms);
    ASSERT_EQ(pk.status, 200) << pk.body;
    EXPECT_EQ(boost::json::parse(pk.body).at("publicKey").as_string(), key);
    EXPECT_EQ(boost::json::parse(pk.body).at("domainId").as_int64(), id);
  }
  auto where = b.Do("POST", "/zrpConn", vms + Agent("192.0.2.7"), kAgentBody);
  ASSERT_EQ(where.status, 200) << where.body;
  EXPECT_NE(where.body.find(R"("connAddr":"zrp.example.com:8080")"), std::string::npos) << where.body;

  // The VMS renames itself; the path's id only goes into the audit record.
  auto renamed = b.Do("PATCH", "/domains/9", vms, R"({"newName":"Harbour VMS"})");
  ASSERT_EQ(renamed.status, 200) << renamed.body;
  EXPECT_NE(renamed.body.find(R"("domainId":)" + std::to_string(id)), std::string::npos) << renamed.body;
  EXPECT_NE(renamed.body.find(R"("name":"Harbour VMS")"), std::string::npos) << renamed.body;

  // root, who made the code, holds the domain: he sees it and renames it; bob sees nothing.
  auto listed = b.Do("GET", "/domains", root);
  ASSERT_EQ(listed.status, 200) << listed.body;
  EXPECT_NE(listed.body.find(R"("name":"Harbour VMS")"), std::string::npos) << listed.body;
  EXPECT_EQ(b.Do("GET", "/domains/" + std::to_string(id), bob).status, 403);
  auto byRoot = b.Do("PATCH", "/users/domains/" + std::to_string(id), root + "Time-Zone: UTC\r\n", R"({"newName":"Quay"})");
  ASSERT_EQ(byRoot.status, 200) << byRoot.body;
  EXPECT_NE(byRoot.body.find(R"("name":"Quay")"), std::string::npos) << byRoot.body;

  // The VMS deletes its domain; it is gone from root's list and its token no longer serves.
  auto gone = b.Do("DELETE", "/domains/" + std::to_string(id), vms);
  ASSERT_EQ(gone.status, 200) << gone.body;
  EXPECT_EQ(gone.body, R"({"description":"ok"})" "\n");
  EXPECT_EQ(b.Do("GET", "/domains", root).body.find("Quay"), std::string::npos);
  EXPECT_NE(b.Do("PUT", "/domains/1/publickey", vms).status, 200);

  auto trail = audits.Collect([](const std::vector<std::string>& seen) {
    return std::any_of(seen.begin(), seen.end(),
                       [](const std::string& e) { return e.find("audit.domain.delete.success") != std::string::npos; });
  });
  auto count = [&](std::string_view kind) {
    return std::count_if(trail.begin(), trail.end(), [&](const std::string& e) { return e.find(kind) != std::string::npos; });
  };
  EXPECT_EQ(count("audit.domain.connect.success"), 1) << fmt::format("{}", fmt::join(trail, "\n"));
  // root's rename reached the store but not the offline site: it is recorded as failed.
  EXPECT_EQ(count("audit.domain.update.success"), 1) << fmt::format("{}", fmt::join(trail, "\n"));
  EXPECT_EQ(count("audit.domain.update.failed"), 1) << fmt::format("{}", fmt::join(trail, "\n"));
  EXPECT_EQ(count("audit.domain.delete.success"), 1);
  for (const auto& e : trail) {
    if (e.find("audit.domain.connect.success") != std::string::npos) {
      EXPECT_NE(e.find("192.0.2.7"), std::string::npos) << e;
      EXPECT_NE(e.find("Europe/Berlin"), std::string::npos) << e;
    }
    if (e.find(R"("newDomainName":"Harbour VMS")") != std::string::npos) {
      EXPECT_NE(e.find(R"("domain_id":9)"), std::string::npos) << e;
      EXPECT_NE(e.find(R"("DomainName":"Harbour")"), std::string::npos) << e;
    }
  }
}

}  // namespace
}  // namespace zc::cloud::main

namespace zc::cloud::main {
namespace {

// How often the subject's messages name the domain.
int64_t Announced(const std::vector<std::string>& messages, int64_t domainID) {
  const std::string id = std::to_string(domainID);
  return std::count_if(messages.begin(), messages.end(), [&](const std::string& m) {
    return m.find("\"domainId\":" + id + "}") != std::string::npos || m.find("\"domainId\":" + id + ",") != std::string::npos;
  });
}

// The road of two domains through the started back end: root makes a managed one with his token,
// names it by its fields and shares it with ann, who subscribes to it, renames it and deletes it;
// a VMS connects with root's add code, root reads the new domain, bob may not delete it, the VMS
// deletes it. Each new policy and each deletion is announced on the queue once.
TEST(StartedBackend, TwoDomainsFromAUsersTokenAndAnAddCodeToTheirAnnouncedDeletionOverHTTP) {
  Storage storage;
  RunningBackend b(kDomainWorld, [&](config::Config& c) { DomainSettings(c, storage.dir); }, WithTunnel);
  SubjectReader deletions("domain-road-deletions", "reroz.delete.domain");
  SubjectReader policies("domain-road-policies", "reroz.domain.policy.change");
  const auto root = b.Bearer(b.Login(101, "root-web").AccessToken);
  const auto ann = b.Bearer(b.Login(102, "ann-web").AccessToken);
  const auto bob = b.Bearer(b.Login(103, "bob-web").AccessToken);

  // A managed domain with root's token, named by its "name" field.
  auto made = b.Do("POST", "/domains/managed", root, R"({"domainManagedFields":[{"id":5,"value":"Works"}]})");
  ASSERT_EQ(made.status, 201) << made.body;
  const int64_t works = b.Int("SELECT id FROM domain WHERE name = 'Works'");
  const std::string w = std::to_string(works);
  auto read = b.Do("GET", "/domains/" + w, root);
  ASSERT_EQ(read.status, 200) << read.body;
  EXPECT_NE(read.body.find(R"("name":"Works")"), std::string::npos) << read.body;
  auto fields = b.Do("PUT", "/domains/" + w + "/fields", root, R"({"domainManagedFields":[{"id":2,"value":"SN-77"}]})");
  ASSERT_EQ(fields.status, 200) << fields.body;
  auto byField = b.Do("GET", "/domains/domainId?fieldName=contacts&fieldValue=SN-77", root);
  ASSERT_EQ(byField.status, 200) << byField.body;
  EXPECT_EQ(boost::json::parse(byField.body).at("domainId").as_int64(), works);

  // Shared with ann as owner: she sees it, subscribes to it and renames it; bob sees nothing.
  const int64_t leaf = b.Int("SELECT id FROM domain_nodes WHERE domain_id = " + w);
  auto shared = b.Do("POST", "/policies/bulk", root,
                     R"([{"domainNodeId":)" + std::to_string(leaf) + R"(,"roleNodeId":20,"userEmail":"ann@example.com"}])");
  ASSERT_EQ(shared.status, 200) << shared.body;
  auto listed = b.Do("GET", "/domains", ann);
  ASSERT_EQ(listed.status, 200) << listed.body;
  EXPECT_NE(listed.body.find(R"("name":"Works")"), std::string::npos) << listed.body;
  EXPECT_EQ(b.Do("GET", "/domains/" + w, bob).status, 403);
  auto subscribed = b.Do("POST", "/domains/subscriptions", ann,
                         R"({"userId":102,"domainId":)" + w + R"(,"type":"email","subscribeOnDetectors":true})");
  ASSERT_EQ(subscribed.status, 200) << subscribed.body;
  EXPECT_EQ(b.Text("SELECT type FROM domain_subscriptions WHERE user_id = 102 AND domain_id = " + w), "email");
  // Only the two kinds of subscription the table holds are taken; any other is the client's mistake.
  for (const std::string kind : {"", "SMS", "sms ", "push"}) {
    auto refused = b.Do("POST", "/domains/subscriptions", ann,
                        R"({"userId":102,"domainId":)" + w + R"(,"type":")" + kind + R"("})");
    EXPECT_EQ(refused.status, 400) << kind << ": " << refused.body;
    EXPECT_NE(refused.body.find("validation error: type must be one of [sms email]"), std::string::npos) << refused.body;
  }
  EXPECT_EQ(b.Text("SELECT type FROM domain_subscriptions WHERE user_id = 102 AND domain_id = " + w), "email");
  auto renamed = b.Do("PATCH", "/users/domains/" + w, ann, R"({"newName":"Works East"})");
  ASSERT_EQ(renamed.status, 200) << renamed.body;
  EXPECT_EQ(b.Text("SELECT name FROM domain_nodes WHERE domain_id = " + w), "Works East");

  // A VMS connects with root's add code; root holds the new domain, bob may not delete it.
  auto code = b.Do("POST", "/domainAddTokens", root);
  ASSERT_EQ(code.status, 200) << code.body;
  auto connected = b.Do("POST", "/domains", "",
                        R"({"userCode":")" + std::string(boost::json::parse(code.body).at("token").as_string()) +
                            R"(","name":"Depot","systemType":"ZarnexNext"})");
  ASSERT_EQ(connected.status, 200) << connected.body;
  auto site = boost::json::parse(connected.body).as_object();
  const int64_t depot = site.at("domainId").as_int64();
  const std::string vms = "Authorization: " + std::string(site.at("domainToken").as_string()) + "\r\n";
  EXPECT_EQ(b.Do("GET", "/domains/" + std::to_string(depot), root).status, 200);
  EXPECT_EQ(b.Do("DELETE", "/users/domains/" + std::to_string(depot), bob).status, 403);

  // ann deletes Works, the VMS its own domain; neither is there any more.
  auto gone = b.Do("DELETE", "/users/domains/" + w, ann);
  ASSERT_EQ(gone.status, 200) << gone.body;
  EXPECT_EQ(Key(b.Do("GET", "/domains/" + w, ann)), "error.domain.not.found");
  auto byVms = b.Do("DELETE", "/domains/" + std::to_string(depot), vms);
  ASSERT_EQ(byVms.status, 200) << byVms.body;
  EXPECT_EQ(b.Do("GET", "/domains/" + std::to_string(depot), root).status, 404);

  auto announced = deletions.Collect(
      [&](const std::vector<std::string>& seen) { return Announced(seen, works) && Announced(seen, depot); }, 500ms);
  EXPECT_EQ(Announced(announced, works), 1) << fmt::format("{}", fmt::join(announced, "\n"));
  EXPECT_EQ(Announced(announced, depot), 1) << fmt::format("{}", fmt::join(announced, "\n"));
  // The new policies: root's on each new domain, ann's on Works.
  auto created = policies.Collect([](const std::vector<std::string>& seen) { return seen.size() >= 3; }, 500ms);
  auto creations = [&](int64_t domain) {
    return std::count_if(created.begin(), created.end(), [&](const std::string& m) {
      return m.find("zdEventCreatePolicy") != std::string::npos &&
             m.find("\"domainIds\":[" + std::to_string(domain) + "]") != std::string::npos;
    });
  };
  EXPECT_EQ(creations(works), 2) << fmt::format("{}", fmt::join(created, "\n"));
  EXPECT_EQ(creations(depot), 1) << fmt::format("{}", fmt::join(created, "\n"));
}

// A site's agent dials the program's own tunnel server with its domain token: the back end
// checks the token and names the node's connection, the domain reads online, the VMS's version
// is stored, the VMS behind the agent is synchronised (its security, then its faces and plate
// lists), and its going online and offline are audited; an agent whose token is of another
// domain is refused.
TEST(StartedBackend, ASitesAgentConnectsThroughTheProgramsTunnelAndItsDomainGoesOnline) {
  Storage storage;
  int agentPort = 0;
  RunningBackend b(kDomainWorld, [&](config::Config& c) { DomainSettings(c, storage.dir); },
                   [&](ServerOptions& o, config::Config& c, int port) {
                     WithTunnel(o, c, port);
                     agentPort = o.zrp_ports.agent;
                   });
  SubjectReader audits("domain-agent-audit", "zd.reroz.audit");
  const auto root = b.Bearer(b.Login(101, "root-web").AccessToken);
  auto connect = [&](const std::string& name) { return ConnectOnSiteDomain(b, root, name); };
  auto info = [](int64_t domain, const std::string& token) { return AgentDomainInfo(domain, token); };
  auto [harbour, harbourToken] = connect("Harbour");
  auto [quay, quayToken] = connect("Quay");
  const std::string h = std::to_string(harbour);

  {
    zrp::testing::FakeAgent intruder(agentPort, {.domain_info = info(harbour, quayToken)});
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(b.Int("SELECT count(*) FROM zrp_domain_nodes WHERE domain_id = " + h), 0) << "another domain's token";
  }
  // The VMS behind the agent answers the calls of the synchronisation.
  std::atomic<int> vmsCalls{0};
  ::zc::testing::LoopbackServer vms(http::Threaded([&](http::ResponseWriter& w, http::Request&) {
    ++vmsCalls;
    w.WriteHeader(200);
  }));
  zrp::testing::FakeAgent agent(agentPort, {.domain_info = info(harbour, harbourToken), .site_port = vms.port()});
  ASSERT_TRUE(agent.WaitMessage("Agent connected with key " + h + "_0_"));
  EXPECT_EQ(b.Text("SELECT zrp_conn_key FROM zrp_domain_nodes WHERE domain_id = " + h + " AND node_name = 'node-1'"),
            h + "_0");
  std::string read;
  for (int i = 0; i < 100; ++i) {
    read = b.Do("GET", "/domains/" + h, root).body;
    if (read.find(R"("status":"online")") != std::string::npos) break;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_NE(read.find(R"("status":"online")"), std::string::npos) << read;
  EXPECT_NE(b.Do("GET", "/domains/" + std::to_string(quay), root).body.find(R"("status":"offline")"), std::string::npos);

  // The tunnel server announces the domain online (and its node offline once the agent goes).
  auto seen = [](std::string_view key) {
    return [key](const std::vector<std::string>& all) {
      return std::any_of(all.begin(), all.end(), [&](const std::string& e) { return e.find(key) != std::string::npos; });
    };
  };
  for (int i = 0; i < 200 && b.Text("SELECT coalesce(vms_version->>'version', '') FROM domain WHERE id = " + h) != "4.6.2.0"; ++i) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(b.Text("SELECT coalesce(vms_version->>'version', '') FROM domain WHERE id = " + h), "4.6.2.0");
  // The version is stored first; the synchronisation follows, through the agent, which stays
  // until the VMS has been called.
  for (int i = 0; i < 200 && vmsCalls.load() < 3; ++i) std::this_thread::sleep_for(50ms);
  // The online handling ends (notice, then audit) once the VMS's answers are back through the
  // agent: an agent gone before that fails the synchronisation, and the domain is not announced.
  EXPECT_TRUE(audits.WaitFor(seen("audit.domain.online")));
  agent.Kill();
  auto trail = audits.Collect(
      [&](const std::vector<std::string>& all) { return seen("audit.domain.offline")(all) && seen("audit.domain.online")(all); },
      200ms);
  auto online = std::count_if(trail.begin(), trail.end(), [&](const std::string& e) {
    return e.find("audit.domain.online") != std::string::npos && e.find(R"("domain_id":)" + h) != std::string::npos;
  });
  EXPECT_EQ(online, 1) << fmt::format("{}", fmt::join(trail, "\n"));
  EXPECT_GE(vmsCalls.load(), 3) << "the security push, the face and the plate-list nudges";
  EXPECT_TRUE(seen("audit.domain.offline")(trail)) << fmt::format("{}", fmt::join(trail, "\n"));
}

// The tunnel server's registry in the test Redis, as the default set-up keeps it (WithTunnel keeps
// it in memory).
void WithRegistryInRedis(ServerOptions& o) {
  o.zrp_config = [base = o.zrp_config]() -> Result<zrp::server::Config> {
    auto z = base();
    if (!z) return z;
    auto r = redis::NewClient({.Addr = zc::testing::RedisAddr()});
    if (!r) return Fail(r.error());
    z->RedisClient = *r;
    return z;
  };
}

// New domains take ids of this test process's own: the registry's keys in the test Redis, which
// name the domains by id, are shared by every test that runs at the same time.
void OwnDomainIDs(RunningBackend& b) {
  b.Sql("SELECT setval('domain_id_seq', " + std::to_string(800000000 + (::getpid() % 100000) * 1000) + ")");
}

// A record of the registry that does not read (cut short, or written by a tunnel server of another
// form) names no usable connection: the domain is shown by its other records, offline without one
// and online once its agent connects, and never fails.
TEST(StartedBackend, ARegistryRecordThatDoesNotReadLeavesTheDomainShownByItsOthers) {
  Storage storage;
  int agentPort = 0;
  RunningBackend b(kDomainWorld, [&](config::Config& c) { DomainSettings(c, storage.dir); },
                   [&](ServerOptions& o, config::Config& c, int port) {
                     WithTunnel(o, c, port);
                     agentPort = o.zrp_ports.agent;
                     WithRegistryInRedis(o);
                   });
  const auto root = b.Bearer(b.Login(101, "root-web").AccessToken);
  OwnDomainIDs(b);
  auto [harbour, token] = ConnectOnSiteDomain(b, root, "Harbour");
  const std::string h = std::to_string(harbour);
  auto rc = redis::NewClient({.Addr = zc::testing::RedisAddr()});
  ASSERT_TRUE(rc) << rc.error().Message();
  const std::string bad = "zrpDomain:" + h + ":0:badrec";
  // Not MessagePack; a record cut short in its first member; nothing.
  const std::string cut = std::string("\x8d\xa8") + "DomainID" + "\xd3" + '\0';
  for (const std::string& value : {std::string("\xc1"), cut, std::string()}) {
    zc::testing::Cmd(*rc, {"SET", bad, value, "EX", "60"});
    auto r = b.Do("GET", "/domains/" + h, root);
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_NE(r.body.find(R"("status":"offline")"), std::string::npos) << r.body;
    auto list = b.Do("GET", "/domains", root);
    EXPECT_EQ(list.status, 200) << list.body;
  }
  zrp::testing::FakeAgent agent(agentPort, {.domain_info = AgentDomainInfo(harbour, token)});
  ASSERT_TRUE(agent.WaitMessage("Agent connected with key " + h + "_0_"));
  http::testing::Response read;
  EXPECT_TRUE(zc::testing::Eventually([&] {
    read = b.Do("GET", "/domains/" + h, root);
    return read.status != 200 || read.body.find(R"("status":"online")") != std::string::npos;
  }));
  EXPECT_EQ(read.status, 200) << read.body;
  EXPECT_NE(read.body.find(R"("status":"online")"), std::string::npos) << read.body;
  zc::testing::Cmd(*rc, {"DEL", bad});
}

// A domain read while its site's agent comes and goes, many times over, from several clients at
// once: each read shows the domain, online or offline, and none fails; with the tunnel server's
// registry in memory and in Redis, as the default set-up keeps it.
TEST(StartedBackend, ADomainIsShownOnlineOrOfflineWhileItsAgentComesAndGoes) {
  for (bool inRedis : {false, true}) {
    SCOPED_TRACE(inRedis ? "registry in Redis" : "registry in memory");
    Storage storage;
    int agentPort = 0;
    RunningBackend b(kDomainWorld, [&](config::Config& c) { DomainSettings(c, storage.dir); },
                     [&](ServerOptions& o, config::Config& c, int port) {
                       WithTunnel(o, c, port);
                       agentPort = o.zrp_ports.agent;
                       if (inRedis) WithRegistryInRedis(o);
                     });
    const auto root = b.Bearer(b.Login(101, "root-web").AccessToken);
    OwnDomainIDs(b);
    auto [harbour, token] = ConnectOnSiteDomain(b, root, "Harbour");
    const std::string path = "/domains/" + std::to_string(harbour);

    std::atomic<bool> done{false};
    std::mutex mu;
    std::vector<std::string> faults;
    std::set<std::string> shown;
    std::vector<std::thread> readers;
    for (int i = 0; i < 4; ++i) {
      readers.emplace_back([&] {
        while (!done) {
          http::testing::Response r;
          try {
            r = b.Do("GET", path, root);
          } catch (const std::exception& e) {
            r.status = 0;
            r.body = e.what();
          }
          std::lock_guard lk(mu);
          if (r.status != 200) {
            faults.push_back(std::to_string(r.status) + " " + r.body);
            continue;
          }
          for (const char* s : {R"("status":"online")", R"("status":"offline")"}) {
            if (r.body.find(s) != std::string::npos) shown.insert(s);
          }
        }
      });
    }
    for (int round = 0; round < 15; ++round) {
      zrp::testing::FakeAgent agent(agentPort, {.domain_info = AgentDomainInfo(harbour, token)});
      ASSERT_TRUE(agent.WaitMessage("Agent connected with key " + std::to_string(harbour) + "_0_"));
    }
    // The last agent has gone: the registry forgets it, and the reads see the domain offline.
    ASSERT_TRUE(zc::testing::Eventually([&] {
      return b.Do("GET", path, root).body.find(R"("status":"offline")") != std::string::npos;
    }));
    done = true;
    for (auto& t : readers) t.join();
    EXPECT_TRUE(faults.empty()) << faults.size() << " reads failed, the first: " << faults.front();
    EXPECT_TRUE(shown.contains(R"("status":"offline")"));
  }
}

// The tunnel servers' registry cannot be reached (its listener is not up yet, or gone): a read of
// a domain cannot say whether its site is connected, and asks the client to come again (503
// "service.unavailable" with Retry-After) instead of answering an internal failure.
TEST(StartedBackend, ADomainReadWhileTheRegistryCannotBeReachedIsAskedAgain) {
  Storage storage;
  auto [refusing, port] = zc::testing::RefusingLoopbackPort();
  RunningBackend b(kDomainWorld, [&, port = port](config::Config& c) {
    DomainSettings(c, storage.dir);
    c.App().AppType = "local";
    c.App().ZRPServerAddr = "127.0.0.1:" + std::to_string(port);
  });
  const auto root = b.Bearer(b.Login(101, "root-web").AccessToken);
  auto [harbour, token] = ConnectOnSiteDomain(b, root, "Harbour");
  ASSERT_GT(harbour, 0);
  for (const std::string path : {"/domains/" + std::to_string(harbour), std::string("/domains")}) {
    SCOPED_TRACE(path);
    auto r = b.Do("GET", path, root);
    EXPECT_EQ(r.status, 503) << r.body;
    EXPECT_EQ(Key(r), "service.unavailable") << r.body;
    EXPECT_EQ(r.Get("retry-after"), "1");
  }
  ::close(refusing);
}

// WithTunnel, with connections that name the program's internal address, so that the back end's
// calls reach the sites behind them; agentPort gets the agent port.
std::function<void(ServerOptions&, config::Config&, int)> WithReachableSites(int& agentPort) {
  return [&agentPort](ServerOptions& o, config::Config& c, int port) {
    WithTunnel(o, c, port);
    agentPort = o.zrp_ports.agent;
    o.zrp_config = [base = o.zrp_config, internal = o.zrp_ports.internal]() {
      auto z = base();
      // A host name, as the tunnel server names itself after its own (ZARNEXRP_SERVER_NAME).
      if (z) z->ZRPInstanceS2SAddress = "localhost:" + std::to_string(internal);
      return z;
    };
  };
}

// A site's VMS behind an agent: it keeps the head of each request ("METHOD target", then a line
// per header) and answers 200 with the body given.
class RecordingVMS {
 public:
  explicit RecordingVMS(std::string content_type = "", std::string body = "")
      : server_(http::Threaded([this, content_type, body](http::ResponseWriter& w, http::Request& r) {
          std::string head = r.method + " " + r.target;
          for (const auto& f : r.header.Fields()) head += "\n" + f.name + ": " + f.value;
          {
            std::lock_guard lk(mu_);
            heads_.push_back(std::move(head));
          }
          if (!content_type.empty()) w.Header().Set("Content-Type", content_type);
          w.WriteHeader(200);
          (void)w.Write(body);
        })) {}
  int Port() const { return server_.port(); }
  std::vector<std::string> Heads() {
    std::lock_guard lk(mu_);
    return heads_;
  }
  // The requests whose head starts with prefix.
  int64_t Count(const std::string& prefix) {
    auto heads = Heads();
    return std::count_if(heads.begin(), heads.end(), [&](const std::string& h) { return h.starts_with(prefix); });
  }

 private:
  std::mutex mu_;
  std::vector<std::string> heads_;
  zc::testing::LoopbackServer server_;
};

// A user deletes a domain whose site is connected: the program tells the site's VMS, through the
// domain's tunnel connection, that it is no longer bound to the cloud. A refused deletion tells it
// nothing.
TEST(StartedBackend, ADeletedDomainsVMSIsUnboundThroughItsTunnel) {
  Storage storage;
  int agentPort = 0;
  RunningBackend b(kDomainWorld, [&](config::Config& c) { DomainSettings(c, storage.dir); }, WithReachableSites(agentPort));
  RecordingVMS site;
  const std::string unbind = "DELETE /api/v1/cc/domain/unbind\n";
  const auto root = b.Bearer(b.Login(101, "root-web").AccessToken);
  const auto bob = b.Bearer(b.Login(103, "bob-web").AccessToken);
  auto [harbour, token] = ConnectOnSiteDomain(b, root, "Harbour");
  const std::string h = std::to_string(harbour);
  zrp::testing::FakeAgent agent(agentPort, {.domain_info = AgentDomainInfo(harbour, token), .site_port = site.Port()});
  ASSERT_TRUE(agent.WaitMessage("Agent connected with key " + h + "_0_"));
  const std::string key = agent.Key();

  EXPECT_EQ(b.Do("DELETE", "/users/domains/" + h, bob).status, 403);
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(site.Count(unbind), 0);

  auto gone = b.Do("DELETE", "/users/domains/" + h, root);
  ASSERT_EQ(gone.status, 200) << gone.body;
  for (int i = 0; i < 200 && site.Count(unbind) == 0; ++i) std::this_thread::sleep_for(25ms);
  ASSERT_EQ(site.Count(unbind), 1);
  for (const auto& head : site.Heads()) {
    if (head.starts_with(unbind)) EXPECT_NE(head.find(": " + key), std::string::npos) << head;
  }
}

// A central Prometheus federates a VMS node's metrics through the started back end: the request
// goes through one of the node's tunnel connections to the site and the node's answer comes back
// as it is; the back end's door token does not go on to the site. A caller from outside is
// refused, and a node or domain without a connection is answered 404.
TEST(StartedBackend, APrometheusFederatesAVMSNodesMetricsThroughItsTunnel) {
  Storage storage;
  int agentPort = 0;
  const std::string door = "federation-door-" + zc::RandomID() + zc::RandomID();
  RunningBackend b(kDomainWorld,
                   [&](config::Config& c) {
                     DomainSettings(c, storage.dir);
                     c.App().InternalAPIToken = door;
                   },
                   WithReachableSites(agentPort));
  RecordingVMS site("text/plain; version=0.0.4", "up{job=\"vms\"} 1\n");
  const auto root = b.Bearer(b.Login(101, "root-web").AccessToken);
  auto [harbour, token] = ConnectOnSiteDomain(b, root, "Harbour");
  const std::string h = std::to_string(harbour);
  zrp::testing::FakeAgent agent(agentPort, {.domain_info = AgentDomainInfo(harbour, token), .site_port = site.Port()});
  ASSERT_TRUE(agent.WaitMessage("Agent connected with key " + h + "_0_"));
  const std::string key = agent.Key();
  auto get = [&](const std::string& target, const std::string& headers = "") {
    return http::testing::RoundTrip(static_cast<uint16_t>(b.Port()),
                                    "GET " + target + " HTTP/1.1\r\nHost: backend.internal\r\n" + headers +
                                        "Connection: close\r\n\r\n");
  };
  const std::string federate = "/zc/v1/domains/" + h + "/node/node-1/prometheus/federate?match%5B%5D=up";

  auto scraped = get(federate, "X-Service-Token: " + door + "\r\nX-Request-Id: scrape-1\r\n");
  ASSERT_EQ(scraped.status, 200) << scraped.body;
  EXPECT_EQ(scraped.body, "up{job=\"vms\"} 1\n");
  EXPECT_EQ(scraped.Get("content-type"), "text/plain; version=0.0.4");
  auto seen = site.Heads();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_TRUE(seen[0].starts_with("GET /prometheus/federate?match%5B%5D=up\n")) << seen[0];
  EXPECT_NE(seen[0].find("X-Reroz-Connkey: " + key), std::string::npos) << seen[0];
  EXPECT_NE(seen[0].find("X-Request-Id: scrape-1"), std::string::npos) << seen[0];
  EXPECT_EQ(seen[0].find(door), std::string::npos) << "the door token stays with the back end: " << seen[0];

  // From outside, without the token: refused before anything is sent.
  EXPECT_EQ(get(federate, "X-Forwarded-For: 203.0.113.9\r\n").status, 401);
  // A node without a connection, and a domain without any.
  auto node = get("/zc/v1/domains/" + h + "/node/node-9/prometheus/federate");
  EXPECT_EQ(node.status, 404);
  EXPECT_NE(node.body.find("error.node.has.not.domainNodesConns"), std::string::npos) << node.body;
  auto offline = get("/zc/v1/domains/202/node/node-1/prometheus/federate");
  EXPECT_EQ(offline.status, 404);
  EXPECT_NE(offline.body.find("error.domain.has.not.domainNodesConns"), std::string::npos) << offline.body;
  EXPECT_EQ(site.Heads().size(), 1u);
}

// The administrator's list of every domain, paged as a client pages it: domains of one name (all
// those a VMS connected without one are "Default") each come on exactly one page.
TEST(StartedBackend, TheListOfAllDomainsPagedShowsEachDomainOnce) {
  RunningBackend b(kDomainWorld, [](config::Config& c) { c.Queue().JetStreamURLs = {NatsURL()}; });
  const auto root = b.Bearer(b.Login(101, "root-web").AccessToken);
  b.Sql("INSERT INTO domain (create_user_id, create_time, name, mm_size, type) "
        "SELECT 102, now(), 'Default', 0, 'vms/on-site' FROM generate_series(1, 40)");
  const int64_t total = b.Int("SELECT count(*) FROM domain");
  for (int64_t limit : {3, 7}) {
    SCOPED_TRACE("page[limit]=" + std::to_string(limit));
    std::multiset<int64_t> seen;
    for (int64_t offset = 0; offset < total; offset += limit) {
      auto page = b.Do("GET", "/domains/list?page[limit]=" + std::to_string(limit) + "&page[offset]=" +
                                  std::to_string(offset), root);
      ASSERT_EQ(page.status, 200) << page.body;
      const auto got = boost::json::parse(page.body).as_object();
      EXPECT_EQ(got.at("total").as_int64(), total);
      for (const auto& d : got.at("domains").as_array()) seen.insert(d.at("domain").at("id").as_int64());
    }
    EXPECT_EQ(static_cast<int64_t>(seen.size()), total);
    EXPECT_EQ(static_cast<int64_t>(std::set<int64_t>(seen.begin(), seen.end()).size()), total);
  }
}

// A managed domain made with one custom field given twice keeps the later value, as a change of
// its fields does; a client's repetition is no internal failure.
TEST(StartedBackend, AManagedDomainWithAFieldGivenTwiceKeepsTheLaterValue) {
  RunningBackend b(kDomainWorld, [](config::Config& c) { c.Queue().JetStreamURLs = {NatsURL()}; });
  const auto root = b.Bearer(b.Login(101, "root-web").AccessToken);
  struct Row {
    const char* name;
    std::string body;
    std::string domain;  // the name the domain gets
    std::string contacts;
  } rows[] = {
      {"another field twice", R"({"domainManagedFields":[{"id":5,"value":"Mill"},{"id":2,"value":"a"},{"id":2,"value":"b"}]})",
       "Mill", "b"},
      {"the name twice", R"({"domainManagedFields":[{"id":5,"value":"Kiln"},{"id":2,"value":"c"},{"id":5,"value":"Oven"}]})",
       "Oven", "c"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto made = b.Do("POST", "/domains/managed", root, r.body);
    ASSERT_EQ(made.status, 201) << made.body;
    const int64_t id = boost::json::parse(made.body).at("id").as_int64();
    const std::string of = " FROM domain_fields_values WHERE domain_id = " + std::to_string(id);
    EXPECT_EQ(b.Text("SELECT name FROM domain WHERE id = " + std::to_string(id)), r.domain);
    EXPECT_EQ(b.Text("SELECT string_agg(field_id || '=' || value, ',' ORDER BY field_id)" + of),
              "2=" + r.contacts + ",5=" + r.domain);
  }
}

// With the service domain on, the started back end makes the hidden domain once.
TEST(StartedBackend, TheServiceDomainIsMadeAtStart) {
  RunningBackend b("", [](config::Config& c) {
    c.Queue().JetStreamURLs = {NatsURL()};
    c.App().ServiceDomainEnable = true;
  });
  EXPECT_EQ(b.Text("SELECT count(*) || ':' || bool_and(NOT is_visible) || ':' || bool_and(name LIKE 'ServiceDomain-%') "
                   "FROM domain WHERE is_service"),
            "1:true:true");
}

}  // namespace
}  // namespace zc::cloud::main
