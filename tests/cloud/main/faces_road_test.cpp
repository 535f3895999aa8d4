// The road of a face list through the started back end and the uploader program on loopback: a
// user makes a list over the version-1 API, adds faces from photos one by one and in a multipart
// upload, shares the list with a domain group over API version 3; the group's VMS server pulls
// the faces with its domain token, reports the version it applied and pulls nothing more until a
// face is deleted; the analytics service reads the user's lists and the faces' previews; and
// every step is refused to whom it is not due.
#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <thread>
#include <tuple>

#include <boost/json.hpp>

#include "common/crypto/encryption.h"
#include "common/http/http.h"
#include "common/pg/conn.h"
#include "fixtures.h"
#include "started_backend.h"
#include "support/running_uploader.h"

namespace zc::cloud::main {
namespace {

const char* kFacesWorld = R"SQL(
INSERT INTO users (id, name, surname, password, email, zn_password, locale, create_time) VALUES
  (301, 'Ann', '', 'h', 'ann@example.com', '', 'en', now()), (302, 'Bob', '', 'h', 'bob@example.com', '', 'en', now()),
  (303, 'Cid', '', 'h', 'cid@example.com', '', 'en', now());
INSERT INTO domain (id, create_time, name, mm_size, create_user_id) VALUES (201, now(), 'North', 0, 301);
INSERT INTO domain_nodes (id, path, name, domain_id) VALUES (10, '1.1', 'North group', NULL), (11, '1.1.d201', 'North', 201);
INSERT INTO user_nodes (id, path, name, user_id) VALUES
  (21, '1.u301', 'ann@example.com', 301), (22, '1.u302', 'bob@example.com', 302), (23, '1.u303', 'cid@example.com', 303);
INSERT INTO role_nodes (id, path, name, vms_role_name, permissions) VALUES
  (20, '1.2', 'faces', 'faces', '"canViewFaceList"=>"", "canManageFaceList"=>"", "canBindFaceListToDomainNode"=>""'),
  (21, '1.3', 'viewer', 'viewer', '"canViewFaceList"=>""');
INSERT INTO policies (id, tree_users_id, tree_domains_id, tree_roles_id, user_node_path, domain_node_path, from_time)
  VALUES (1, 21, 10, 20, '1.u301', '1.1', now() - interval '1 day'), (2, 22, 10, 21, '1.u302', '1.1', now() - interval '1 day');
INSERT INTO direct_policies (policy_id, user_id, domain_id, role_id) VALUES (1, 301, 201, 20), (2, 302, 201, 21);
INSERT INTO global_roles (id, uid, name, permissions, rank) VALUES
  (10, '00000000-0000-4000-8000-000000000010', 'face-editor', '"editFaces"=>""', 10);
INSERT INTO user_groups (id, name, global_role_id) VALUES (60, 'FaceEditors', 10);
INSERT INTO users_user_groups (user_id, user_group_id) VALUES (301, 60), (302, 60);
)SQL";

const std::string kSignSecret = "face-road-upload-sign-secret-of-32-bytes";

// The key of an answer in the older envelope.
std::string MessageKey(const http::testing::Response& r) {
  auto at = r.body.find("\"messageKey\":\"");
  if (at == std::string::npos) return "";
  at += 14;
  return r.body.substr(at, r.body.find('"', at) - at);
}

boost::json::value JSONOf(const http::testing::Response& r) {
  boost::system::error_code ec;
  auto v = boost::json::parse(r.body, ec);
  EXPECT_FALSE(ec) << r.body;
  return ec ? boost::json::value() : v;
}

// The back end's settings of these roads: the uploader on loopback for the photos, the owner's
// daily quota, a rate limit no road reaches, and the event bus.
std::function<void(config::Config&)> FacesSettings(const zc::testing::RunningUploader& up, int64_t dailyQuota) {
  return [&up, dailyQuota](config::Config& c) {
    c.App().UploaderAddress = up.Address();
    c.App().BasePath = "http://" + up.Address();
    c.Uploader().SignSecret = kSignSecret;
    c.App().UserDailyStorageQuota = dailyQuota;
    c.RateLimit().Limit = 1000;
    c.RateLimit().Burst = 1000;
    c.Queue().JetStreamURLs = {NatsURL()};
  };
}

// One request of the older API, sent as written (headers end with CRLF each).
http::testing::Response OlderAPI(RunningBackend& b, std::string_view method, const std::string& path,
                                 std::string_view headers, std::string_view body) {
  std::string raw = std::string(method) + " " + path + " HTTP/1.1\r\nHost: t\r\nConnection: close\r\n" +
                    std::string(headers) + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
                    std::string(body);
  return http::testing::RoundTrip(static_cast<uint16_t>(b.Port()), raw);
}

TEST(StartedBackend, AFaceListTravelsFromItsOwnerToTheVMSServersOfItsDomains) {
  zc::testing::RunningUploader up(kSignSecret);
  RunningBackend b(kFacesWorld, FacesSettings(up, 50'000'000));
  SubjectReader announced("face-road-sync", "reroz.domain.needfacesync");
  const auto ann = b.Bearer(b.Login(301, "ann-web").AccessToken);
  const auto bob = b.Bearer(b.Login(302, "bob-web").AccessToken);
  const auto cid = b.Bearer(b.Login(303, "cid-web").AccessToken);
  const std::string vms = "Authorization: " + b.Auth().GenerateDomainToken(model::Domain{.ID = 201}) + "\r\n";
  auto v1 = [&](std::string_view method, const std::string& path, std::string_view headers, std::string_view body = "") {
    return OlderAPI(b, method, path, headers, body);
  };
  const std::string json = "Content-Type: application/json\r\n";
  auto dir = std::filesystem::temp_directory_path() / ("zc-faces-road-" + *NewUUIDv4());
  std::filesystem::create_directories(dir);
  const std::string png = uploader::testing::MakeImage(dir, 320, 240, "png");
  const std::string jpg = uploader::testing::MakeImage(dir, 320, 240, "jpg");

  // The owner makes a list; without a login nothing is made.
  EXPECT_EQ(v1("POST", "/api/v1/faceLists", json, R"({"name":"VIP"})").status, 401);
  auto made = v1("POST", "/api/v1/faceLists", ann + json, R"({"name":" VIP ","description":"guests","score":0.8})");
  ASSERT_EQ(made.status, 201) << made.body;
  auto list = JSONOf(made).at("resultObject").as_object();
  const int64_t listID = list.at("id").as_int64();
  const std::string listVmsID(list.at("vms_id").as_string());
  EXPECT_EQ(list.at("name").as_string(), "VIP");
  EXPECT_EQ(MessageKey(v1("POST", "/api/v1/faceLists", ann + json, R"({"name":"VIP"})")), "error.face.list.already.exists");
  const std::string faces = "/api/v1/faceLists/" + std::to_string(listID) + "/faces";

  // One photo as the body; its type is checked by name and by content.
  auto one = v1("POST", faces + "?name=Ann%20Lee", ann + "Content-Type: image/png\r\n", png);
  ASSERT_EQ(one.status, 201) << one.body;
  const int64_t annFace = JSONOf(one).at("resultObject").at("id").as_int64();
  EXPECT_EQ(v1("POST", faces + "?name=X", ann + "Content-Type: image/png; q=1\r\n", png).status, 415);
  EXPECT_EQ(v1("POST", faces + "?name=X", ann + "Content-Type: image/jpeg\r\n", png).status, 415);
  // A photo whose bytes stop short is the sender's to mend, and no face is added.
  auto cut = v1("POST", faces + "?name=Cut", ann + "Content-Type: image/jpeg\r\n", jpg.substr(0, 100));
  EXPECT_EQ(cut.status, 400) << cut.body;
  EXPECT_EQ(MessageKey(cut), "error.file.content.refused") << cut.body;
  EXPECT_EQ(b.Int("SELECT count(*) FROM face WHERE name = 'Cut'"), 0);
  EXPECT_EQ(MessageKey(v1("POST", faces, ann + "Content-Type: image/png\r\n", png)), "name");
  // Bob sees the list only once it is shared, and may never add to it.
  EXPECT_EQ(v1("POST", faces + "?name=X", bob + "Content-Type: image/png\r\n", png).status, 403);

  // Many photos in one multipart body: a broken one fails alone.
  const std::string boundary = "faceroadboundary";
  std::string multipart;
  for (const auto& [name, type, data] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {"ivan_petrov.png", "image/png", png}, {"mary.jpg", "image/jpeg", jpg}, {"broken.png", "image/png", "not a picture"}}) {
    multipart += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"files\"; filename=\"" + name +
                 "\"\r\nContent-Type: " + type + "\r\n\r\n" + data + "\r\n";
  }
  multipart += "--" + boundary + "--\r\n";
  // A body sent as no multipart one (no boundary, another type) is the sender's mistake: refused
  // and nothing added, where it answered 500.
  for (const std::string type : {"multipart/form-data", "multipart/form-data; boundary=", "application/json", "image/png"}) {
    SCOPED_TRACE(type);
    auto refused = v1("POST", faces + "/bulk", ann + "Content-Type: " + type + "\r\n", multipart);
    EXPECT_EQ(refused.status, 400) << refused.body;
    EXPECT_EQ(MessageKey(refused), "error.bad.request") << refused.body;
  }
  auto bulk = v1("POST", faces + "/bulk", ann + "Content-Type: multipart/form-data; boundary=" + boundary + "\r\n", multipart);
  ASSERT_EQ(bulk.status, 200) << bulk.body;
  std::map<std::string, bool> failed;
  const auto bulkItems = JSONOf(bulk);
  for (const auto& item : bulkItems.at("resultObject").as_array()) {
    failed[std::string(item.at("filename").as_string())] = item.at("failed").as_bool();
    EXPECT_EQ(item.as_object().contains("id"), !item.at("failed").as_bool()) << item;
  }
  EXPECT_EQ(failed, (std::map<std::string, bool>{{"broken.png", true}, {"ivan_petrov.png", false}, {"mary.jpg", false}}));
  auto listed = v1("GET", faces + "?sort=name", ann);
  ASSERT_EQ(listed.status, 200) << listed.body;
  EXPECT_EQ(JSONOf(listed).at("resultObject").at("totalCount").as_int64(), 3);

  // Sharing: Bob may not share Ann's list; a request out of bounds is refused; Ann shares it with
  // the North group.
  const std::string bind = R"({"faceListIds":[)" + std::to_string(listID) + R"(],"domainNodesIDs":[10]})";
  auto refused = b.Do("POST", "/faces/list/bindToDomainNodes", bob, bind);
  EXPECT_EQ(refused.status, 403) << refused.body;
  EXPECT_EQ(Key(refused), "error.has.not.access.to.face.list");
  EXPECT_EQ(b.Do("POST", "/faces/list/bindToDomainNodes", ann,
                 R"({"faceListIds":[1],"domainNodesIDs":[1,2,3,4,5,6,7,8,9,10,11]})").status,
            400);
  auto bound = b.Do("POST", "/faces/list/bindToDomainNodes", ann, bind);
  ASSERT_EQ(bound.status, 200) << bound.body;
  EXPECT_EQ(bound.body, "");
  auto nodes = b.Do("GET", "/faces/list/" + std::to_string(listID) + "/bindingsToDomainNodes", ann);
  EXPECT_EQ(nodes.body, "[10]\n");
  EXPECT_EQ(v1("GET", faces, bob).status, 200) << "shared with Bob's node";
  EXPECT_EQ(v1("GET", faces, cid).status, 403);

  // The VMS server of the domain pulls everything it lacks, with links to the photos.
  EXPECT_EQ(b.Do("GET", "/faces/diff?serverName=srv-1", ann).status, 401) << "a user token is no domain token";
  auto diff = b.Do("GET", "/faces/diff?serverName=srv-1", vms);
  ASSERT_EQ(diff.status, 200) << diff.body;
  auto changes = JSONOf(diff).as_object();
  ASSERT_EQ(changes.at("lists").at("changed").as_array().size(), 1u) << diff.body;
  EXPECT_EQ(changes.at("lists").at("changed").at(0).at("id").as_string(), listVmsID);
  const auto& changedFaces = changes.at("faces").at("changed").as_array();
  ASSERT_EQ(changedFaces.size(), 3u) << diff.body;
  std::set<std::string> names;
  for (const auto& f : changedFaces) {
    names.insert(std::string(f.at("fullName").as_string()));
    EXPECT_EQ(f.at("faceListId").as_string(), listVmsID);
    const std::string image(f.at("imageURL").as_string());
    ASSERT_TRUE(image.starts_with("http://" + up.Address() + "/api/v1/uploader/file/")) << image;
    auto photo = http::testing::RoundTrip(up.Port(), "GET " + image.substr(image.find("/api/")) +
                                                         " HTTP/1.1\r\nHost: u\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(photo.status, 200);
    EXPECT_TRUE(uploader::testing::IsJPEG(photo.body)) << "stored converted to JPEG";
  }
  EXPECT_EQ(names, (std::set<std::string>{"Ann Lee", "Ivan Petrov", "Mary"}));
  const std::string version(changes.at("version").as_string());
  ASSERT_EQ(version.size() >= 15 && version[8] == 'T', true) << version;
  auto saved = b.Do("POST", "/faces/status", vms, R"({"serverName":"srv-1","version":")" + version + R"("})");
  ASSERT_EQ(saved.status, 200) << saved.body;
  EXPECT_EQ(b.Do("POST", "/faces/status", vms, R"({"serverName":"srv-1","version":"yesterday"})").status, 400);
  // A name the status row cannot hold is refused by the pull as by the report.
  const std::string longName(65, 's');
  for (const auto& [method, target, body] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {"GET", "/faces/diff?serverName=" + longName, ""},
           {"POST", "/faces/status", R"({"serverName":")" + longName + R"(","version":")" + version + R"("})"}}) {
    auto refused = b.Do(method, target, vms, body);
    EXPECT_EQ(refused.status, 400) << target << " " << refused.body;
    EXPECT_NE(refused.body.find("serverName is longer than 64 characters"), std::string::npos) << refused.body;
  }
  auto quiet = b.Do("GET", "/faces/diff?serverName=srv-1", vms);
  EXPECT_EQ(quiet.body, R"({"faces":{},"lists":{},"version":")" + std::string(JSONOf(quiet).at("version").as_string()) +
                            "\"}\n");
  auto owned = b.Do("GET", "/faces/list/vms", vms);
  EXPECT_EQ(owned.body, "[\"" + listVmsID + "\"]\n");

  // A deleted face reaches the server as removed; Bob may only view the list, so he may not
  // delete its faces.
  const std::string del = R"({"faceIds":[)" + std::to_string(annFace) + "]}";
  EXPECT_EQ(b.Do("DELETE", "/faces/bulk", bob, del).status, 403);
  auto deleted = b.Do("DELETE", "/faces/bulk", ann, del);
  ASSERT_EQ(deleted.status, 200) << deleted.body;
  EXPECT_EQ(deleted.body, "{\"result\":\"ok\"}\n");
  auto removed = JSONOf(b.Do("GET", "/faces/diff?serverName=srv-1", vms));
  ASSERT_EQ(removed.at("faces").at("removed").as_array().size(), 1u);
  EXPECT_EQ(removed.at("faces").at("removed").at(0).at("fullName").as_string(), "Ann Lee");

  // A forced resync of the domain: everything again at the next pull, also when a pull that was
  // under way at the resync reports its version after it.
  auto underWay = JSONOf(b.Do("GET", "/faces/diff?serverName=srv-1", vms));
  EXPECT_EQ(b.Do("POST", "/faces/sync", ann).status, 400);
  EXPECT_EQ(b.Do("POST", "/faces/sync?domainId=201", cid).status, 403);
  ASSERT_EQ(b.Do("POST", "/faces/sync?domainId=201", ann).status, 200);
  auto lateReport = b.Do("POST", "/faces/status", vms,
                         R"({"serverName":"srv-1","version":")" + std::string(underWay.at("version").as_string()) +
                             R"("})");
  EXPECT_EQ(lateReport.status, 200) << lateReport.body;
  auto again = JSONOf(b.Do("GET", "/faces/diff?serverName=srv-1", vms));
  ASSERT_TRUE(again.at("faces").as_object().contains("changed")) << again;
  EXPECT_EQ(again.at("faces").at("changed").as_array().size(), 2u);

  // A change stamped when it is written but committed only after a pull read the tables reaches
  // the server's next pull; once nothing is in flight, the pull after that reads nothing.
  auto pull = [&] {
    auto got = JSONOf(b.Do("GET", "/faces/diff?serverName=srv-1", vms));
    auto saved = b.Do("POST", "/faces/status", vms,
                      R"({"serverName":"srv-1","version":")" + std::string(got.at("version").as_string()) + R"("})");
    EXPECT_EQ(saved.status, 200) << saved.body;
    return got;
  };
  // Settled first: a pull's version is held back by any transaction in flight in the database
  // (the back end's own background work, longer on a loaded machine), and a pull made then reads
  // the resync's changes again.
  EXPECT_TRUE(zc::testing::Eventually([&] {
    auto got = pull();
    return got.at("lists").as_object().empty() && got.at("faces").as_object().empty();
  }));
  auto cfg = pg::ConnConfig::Parse(b.Config().Db().URL);
  ASSERT_TRUE(cfg) << cfg.error().Message();
  auto writer = pg::Conn::Open(*cfg, Context());
  ASSERT_TRUE(writer) << writer.error().Message();
  ASSERT_FALSE((*writer)->RunScript(Context(), "BEGIN; UPDATE face_list SET description = 'late', change_time = "
                                               "clock_timestamp() WHERE id = " + std::to_string(listID)));
  EXPECT_EQ(pull().at("lists").as_object().contains("changed"), false) << "not committed yet";
  ASSERT_FALSE((*writer)->RunScript(Context(), "COMMIT"));
  auto late = pull();
  ASSERT_TRUE(late.at("lists").as_object().contains("changed")) << late;
  EXPECT_EQ(late.at("lists").at("changed").at(0).at("id").as_string(), listVmsID);
  auto settled = pull();
  EXPECT_TRUE(settled.at("lists").as_object().empty()) << settled;
  EXPECT_TRUE(settled.at("faces").as_object().empty()) << settled;

  // The analytics service reads Ann's lists and the faces' previews; nothing without admission.
  auto internal = v1("GET", "/zc/v1/faceLists?userId=301", "");
  ASSERT_EQ(internal.status, 200) << internal.body;
  const auto internalBody = JSONOf(internal);
  const auto& lists = internalBody.at("resultObject").as_array();
  ASSERT_EQ(lists.size(), 1u);
  EXPECT_EQ(lists.at(0).at("canEdit").as_bool(), true);
  EXPECT_EQ(lists.at(0).at("isShared").as_bool(), true);
  EXPECT_EQ(v1("GET", "/zc/v1/faceLists?userId=999999", "").status, 404);
  EXPECT_EQ(v1("GET", "/zc/v1/faceLists?userId=301", "X-Forwarded-For: 203.0.113.9\r\n").status, 401);
  const std::string someVmsID(changedFaces.at(1).at("id").as_string());
  auto previews = v1("POST", "/zc/v1/faces/previews", json, R"({"vmsIDs":[")" + someVmsID + R"("]})");
  ASSERT_EQ(previews.status, 200) << previews.body;
  auto preview = JSONOf(previews).at("facePreviews").as_array();
  ASSERT_EQ(preview.size(), 1u);
  EXPECT_EQ(preview.at(0).at("vmsID").as_string(), someVmsID);
  EXPECT_NE(std::string(preview.at(0).at("previewLink").as_string()).find("/thumbnail?uploaderSign="), std::string::npos);

  // Every change was announced for the domain the list reaches.
  auto seen = announced.Collect([](const std::vector<std::string>& s) { return s.size() >= 3; });
  EXPECT_NE(std::find_if(seen.begin(), seen.end(),
                         [](const std::string& m) { return m.find("\"domainIds\":[201]") != std::string::npos; }),
            seen.end());
  std::filesystem::remove_all(dir);
}

// A multipart upload of faces whose body is cut short (inside a photo, before a part's headers
// end, before the closing delimiter) or that holds a part over the photo limit is refused as a
// whole: the photos read whole before the cut are not kept as faces, where the cut body answered
// 200 with the faces made so far and a part over the limit left them without telling the VMS.
TEST(StartedBackend, AFaceUploadCutShortKeepsNoFace) {
  zc::testing::RunningUploader up(kSignSecret);
  RunningBackend b(kFacesWorld, FacesSettings(up, 500'000'000));
  const auto ann = b.Bearer(b.Login(301, "ann-web").AccessToken);
  auto v1 = [&](std::string_view method, const std::string& path, std::string_view headers, std::string_view body = "") {
    return OlderAPI(b, method, path, headers, body);
  };
  auto dir = std::filesystem::temp_directory_path() / ("zc-faces-cut-" + *NewUUIDv4());
  std::filesystem::create_directories(dir);
  const std::string png = uploader::testing::MakeImage(dir, 320, 240, "png");
  auto made = v1("POST", "/api/v1/faceLists", ann + "Content-Type: application/json\r\n", R"({"name":"Cut"})");
  ASSERT_EQ(made.status, 201) << made.body;
  const std::string faces = "/api/v1/faceLists/" + std::to_string(JSONOf(made).at("resultObject").at("id").as_int64()) + "/faces";
  const std::string boundary = "facecutboundary";
  auto part = [&](const std::string& name, const std::string& data) {
    return "--" + boundary + "\r\nContent-Disposition: form-data; name=\"files\"; filename=\"" + name +
           "\"\r\nContent-Type: image/png\r\n\r\n" + data + "\r\n";
  };
  // Two whole photos first, so that their faces are being made when the cut is read.
  const std::string whole = part("ann_one.png", png) + part("bob_two.png", png);
  struct Case {
    std::string what, body;
    int status;
    std::string key;
  };
  for (const auto& c : std::vector<Case>{
           {"cut inside a photo", whole + part("cid.png", png).substr(0, 200 + png.size() / 2), 400, "error.bad.request"},
           {"cut inside a part's headers", whole + "--" + boundary + "\r\nContent-Disposition: form-da", 400,
            "error.bad.request"},
           {"no closing delimiter", whole, 400, "error.bad.request"},
           {"a part over the limit", whole + part("huge.png", png + std::string(21 * 1024 * 1024, 'x')) + "--" + boundary + "--\r\n",
            413, "error.file.too.large"},
       }) {
    SCOPED_TRACE(c.what);
    auto r = v1("POST", faces + "/bulk", ann + "Content-Type: multipart/form-data; boundary=" + boundary + "\r\n", c.body);
    EXPECT_EQ(r.status, c.status) << r.body.substr(0, 300);
    EXPECT_EQ(MessageKey(r), c.key) << r.body.substr(0, 300);
    auto listed = v1("GET", faces, ann);
    ASSERT_EQ(listed.status, 200) << listed.body;
    EXPECT_EQ(JSONOf(listed).at("resultObject").at("totalCount").as_int64(), 0) << listed.body;
    EXPECT_EQ(b.Int("SELECT count(*) FROM face JOIN file_info f ON f.id = face.file_info_id "
                    "WHERE f.expire_time IS NULL OR f.expire_time > now()"),
              0);
  }
  // The same photos in a whole body are kept.
  auto kept = v1("POST", faces + "/bulk", ann + "Content-Type: multipart/form-data; boundary=" + boundary + "\r\n",
                 whole + "--" + boundary + "--\r\n");
  ASSERT_EQ(kept.status, 200) << kept.body;
  EXPECT_EQ(JSONOf(kept).at("resultObject").as_array().size(), 2u) << kept.body;
  EXPECT_EQ(JSONOf(v1("GET", faces, ann)).at("resultObject").at("totalCount").as_int64(), 2);
  std::filesystem::remove_all(dir);
}

// Texts wider than the columns they go to are the sender's mistake: a list's description of more
// than 1024 characters and a face's name of more than 256 (its photo's file name) are refused
// with 400 and leave nothing behind, where they answered 500 (the face's photo travelling to the
// file store and back first); texts of exactly the width, counted in characters, are kept.
TEST(StartedBackend, FaceTextsWiderThanTheirColumnsAreRefused) {
  zc::testing::RunningUploader up(kSignSecret);
  RunningBackend b(kFacesWorld, FacesSettings(up, 50'000'000));
  const auto ann = b.Bearer(b.Login(301, "ann-web").AccessToken);
  auto v1 = [&](std::string_view method, const std::string& path, std::string_view headers, std::string_view body = "") {
    return OlderAPI(b, method, path, headers, body);
  };
  const std::string json = "Content-Type: application/json\r\n";
  auto dir = std::filesystem::temp_directory_path() / ("zc-faces-wide-" + *NewUUIDv4());
  std::filesystem::create_directories(dir);
  const std::string png = uploader::testing::MakeImage(dir, 64, 48, "png");
  auto repeat = [](std::string_view s, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) out += s;
    return out;
  };
  auto made = v1("POST", "/api/v1/faceLists", ann + json, R"({"name":"Wide"})");
  ASSERT_EQ(made.status, 201) << made.body;
  const std::string listPath = "/api/v1/faceLists/" + std::to_string(JSONOf(made).at("resultObject").at("id").as_int64());

  struct Case {
    std::string what, method, path, headers, body;
    int status;
    std::string key;
  };
  const std::string longKey = "error.face.list.description.too.long";
  for (const auto& c : std::vector<Case>{
           {"a new list's description of 1025 characters", "POST", "/api/v1/faceLists", json,
            R"({"name":"Long","description":")" + std::string(1025, 'd') + R"("})", 400, longKey},
           {"a new list's description of 1024 characters of two bytes", "POST", "/api/v1/faceLists", json,
            R"({"name":"Wide two","description":")" + repeat("ж", 1024) + R"("})", 201, ""},
           {"a changed list's description of 1025 characters", "PATCH", listPath, json,
            R"({"name":"Wide","description":")" + repeat("ж", 1025) + R"("})", 400, longKey},
           {"a face's name of 257 characters", "POST", listPath + "/faces?name=" + std::string(257, 'n'),
            "Content-Type: image/png\r\n", png, 400, "name"},
           {"a face's name of 256 characters", "POST", listPath + "/faces?name=" + repeat("%D0%B6", 256),
            "Content-Type: image/png\r\n", png, 201, ""},
       }) {
    SCOPED_TRACE(c.what);
    const int64_t lists = b.Int("SELECT count(*) FROM face_list");
    const int64_t files = b.Int("SELECT count(*) FROM file_info");
    auto r = v1(c.method, c.path, ann + c.headers, c.body);
    EXPECT_EQ(r.status, c.status) << r.body.substr(0, 300);
    if (c.status >= 400) {
      EXPECT_EQ(MessageKey(r), c.key) << r.body.substr(0, 300);
      EXPECT_EQ(b.Int("SELECT count(*) FROM face_list"), lists);
      EXPECT_EQ(b.Int("SELECT count(*) FROM file_info"), files) << "no photo is stored";
    }
  }
  EXPECT_EQ(b.Text("SELECT name || ':' || description FROM face_list WHERE name = 'Wide'"), "Wide:");
  EXPECT_EQ(b.Int("SELECT count(*) FROM face"), 1);
  EXPECT_EQ(b.Int("SELECT char_length(name) FROM face"), 256);
  std::filesystem::remove_all(dir);
}

// A transaction of its own on the back end's database, begun with sql, until Commit: the part of
// a request that runs at the same moment as the request under test.
class HeldChange {
 public:
  HeldChange(RunningBackend& b, const std::string& sql) : b_(b) {
    auto cfg = pg::ConnConfig::Parse(b.Config().Db().URL);
    EXPECT_TRUE(cfg) << cfg.error().Message();
    if (!cfg) return;
    auto conn = pg::Conn::Open(*cfg, Context());
    EXPECT_TRUE(conn) << conn.error().Message();
    if (!conn) return;
    conn_ = std::move(*conn);
    EXPECT_FALSE(conn_->RunScript(Context(), "BEGIN; " + sql)) << sql;
  }
  // Whether a session waits for a lock on the table (one this change holds).
  bool Met(const std::string& table) {
    return zc::testing::Eventually([&] {
      return b_.Int("SELECT count(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock' AND "
                    "datname = current_database() AND query LIKE '%" + table + "%'") == 1;
    });
  }
  void Commit() {
    if (conn_) EXPECT_FALSE(conn_->RunScript(Context(), "COMMIT"));
  }

 private:
  RunningBackend& b_;
  std::unique_ptr<pg::Conn> conn_;
};

// A photo added to a list that is deleted while the photo travels to the file store (after the
// add found the list, before its face is written) is answered as an add to a deleted list is,
// 404 "error.face.list.not.found", where it answered 500 and kept a face of the deleted list with
// its photo stored and charged (a multipart upload answered 200 with the photo failed, and kept
// its charge and its stored photo). Nothing of it stays: no face, no stored photo nor live record
// of it, no charge. The add is held at its charge by a transaction that holds the owner's quota.
// A face deleted over either API, or with its list, takes its photo and thumbnail along at once:
// the links handed out for them (to users and to VMS servers) answer 404 from the answer on, where
// they were served until the daily cleaner of expired files came.
TEST(StartedBackend, ADeletedFacesPhotoIsNoLongerServedByItsLinks) {
  zc::testing::RunningUploader up(kSignSecret);
  RunningBackend b(kFacesWorld, FacesSettings(up, 50'000'000));
  const auto ann = b.Bearer(b.Login(301, "ann-web").AccessToken);
  auto v1 = [&](std::string_view method, const std::string& path, std::string_view headers, std::string_view body = "") {
    return OlderAPI(b, method, path, headers, body);
  };
  const std::string json = "Content-Type: application/json\r\n";
  auto dir = std::filesystem::temp_directory_path() / ("zc-faces-links-" + *NewUUIDv4());
  std::filesystem::create_directories(dir);
  const std::string png = uploader::testing::MakeImage(dir, 64, 48, "png");
  // The status of a GET of the link of a stored file's bytes or of its thumbnail.
  auto fetch = [&](const std::string& key, bool thumbnail) {
    const std::string target = "/api/v1/uploader/file/" + http::PathEscape(key) + (thumbnail ? "/thumbnail" : "") +
                               "?uploaderSign=" + http::QueryEscape(encryption::HMACSHA256URLBase64(kSignSecret, key));
    return http::testing::RoundTrip(up.Port(), "GET " + target + " HTTP/1.1\r\nHost: u\r\nConnection: close\r\n\r\n")
        .status;
  };
  struct Case {
    const char* name;
    std::function<http::testing::Response(const std::string& list, int64_t face)> deletion;
  };
  const Case cases[] = {
      {"one face over version 1",
       [&](const std::string&, int64_t face) { return v1("DELETE", "/api/v1/faces/" + std::to_string(face), ann); }},
      {"faces in bulk over version 3",
       [&](const std::string&, int64_t face) {
         return b.Do("DELETE", "/faces/bulk", ann, R"({"faceIds":[)" + std::to_string(face) + "]}");
       }},
      {"the face's list", [&](const std::string& list, int64_t) { return v1("DELETE", list, ann); }},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto made = v1("POST", "/api/v1/faceLists", ann + json, R"({"name":"Links )" + std::to_string(++n) + R"("})");
    ASSERT_EQ(made.status, 201) << made.body;
    const std::string list = "/api/v1/faceLists/" + std::to_string(JSONOf(made).at("resultObject").at("id").as_int64());
    auto one = v1("POST", list + "/faces?name=Gone", ann + "Content-Type: image/png\r\n", png);
    ASSERT_EQ(one.status, 201) << one.body;
    const int64_t face = JSONOf(one).at("resultObject").at("id").as_int64();
    const std::string key =
        b.Text("SELECT f.key FROM face JOIN file_info f ON f.id = face.file_info_id WHERE face.id = " + std::to_string(face));
    EXPECT_EQ(fetch(key, false), 200);
    EXPECT_TRUE(zc::testing::Eventually([&] { return fetch(key, true) == 200; })) << "the thumbnail was never made";
    auto deleted = c.deletion(list, face);
    ASSERT_EQ(deleted.status, 200) << deleted.body;
    EXPECT_EQ(fetch(key, false), 404);
    EXPECT_EQ(fetch(key, true), 404);
    // The record stays dated, which is how the sites learn that the face went.
    EXPECT_EQ(b.Int("SELECT count(*) FROM file_info WHERE expire_time IS NOT NULL AND history_time IS NULL AND key = '" +
                    key + "'"),
              1);
  }
}

TEST(StartedBackend, AFaceAddThatMeetsItsListsDeletionIsAnAddToADeletedList) {
  zc::testing::RunningUploader up(kSignSecret);
  RunningBackend b(kFacesWorld, FacesSettings(up, 50'000'000));
  const auto ann = b.Bearer(b.Login(301, "ann-web").AccessToken);
  auto v1 = [&](std::string_view method, const std::string& path, std::string_view headers, std::string_view body = "") {
    return OlderAPI(b, method, path, headers, body);
  };
  const std::string json = "Content-Type: application/json\r\n", type = "Content-Type: image/png\r\n";
  auto dir = std::filesystem::temp_directory_path() / ("zc-faces-gone-" + *NewUUIDv4());
  std::filesystem::create_directories(dir);
  const std::string png = uploader::testing::MakeImage(dir, 64, 48, "png");
  auto newList = [&](const std::string& name) {
    auto made = v1("POST", "/api/v1/faceLists", ann + json, R"({"name":")" + name + R"("})");
    EXPECT_EQ(made.status, 201) << made.body;
    return "/api/v1/faceLists/" + std::to_string(JSONOf(made).at("resultObject").at("id").as_int64());
  };

  // Serially: an add to a deleted list.
  const std::string before = newList("Before");
  ASSERT_EQ(v1("POST", before + "/faces?name=First", ann + type, png).status, 201);
  ASSERT_EQ(v1("DELETE", before, ann).status, 200);
  auto serial = v1("POST", before + "/faces?name=Late", ann + type, png);
  EXPECT_EQ(serial.status, 404) << serial.body;
  EXPECT_EQ(MessageKey(serial), "error.face.list.not.found");

  // The deletion between the add's look at the list and its face, for one photo and for a
  // multipart upload of one.
  const std::string boundary = "facegoneboundary";
  struct Case {
    std::string what, path, headers, body;
  };
  for (const auto& c : std::vector<Case>{
           {"one photo", "/faces?name=Late", type, png},
           {"a multipart upload", "/faces/bulk", "Content-Type: multipart/form-data; boundary=" + boundary + "\r\n",
            "--" + boundary + "\r\nContent-Disposition: form-data; name=\"files\"; filename=\"late.png\"\r\n" + type +
                "\r\n" + png + "\r\n--" + boundary + "--\r\n"},
       }) {
    SCOPED_TRACE(c.what);
    auto settled = [&] {
      return zc::testing::Eventually([&] {
        const size_t n = up.StoredFiles();
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        return n == up.StoredFiles();
      });
    };
    // The stored files before the list's first face: its deletion takes that face's along.
    ASSERT_TRUE(settled());
    const size_t stored = up.StoredFiles();
    const std::string list = newList("Gone " + c.what);
    auto kept = v1("POST", list + "/faces?name=Kept", ann + type, png);
    ASSERT_EQ(kept.status, 201) << kept.body;
    const int64_t keptID = JSONOf(kept).at("resultObject").at("id").as_int64();
    const std::string charged = "SELECT daily_used || '/' || monthly_used FROM storage_quota WHERE user_id = 301";
    const std::string chargedBefore = b.Text(charged);
    const int64_t liveFiles = b.Int("SELECT count(*) FROM file_info WHERE history_time IS NULL");
    const int64_t faces = b.Int("SELECT count(*) FROM face");
    ASSERT_TRUE(settled());
    ASSERT_GT(up.StoredFiles(), stored) << "the kept face's photo is stored";
    http::testing::Response added, deleted;
    {
      HeldChange quota(b, "SELECT 1 FROM storage_quota WHERE user_id = 301 FOR UPDATE");
      std::thread add([&] { added = v1("POST", list + c.path, ann + c.headers, c.body); });
      const bool met = quota.Met("storage_quota");
      deleted = v1("DELETE", list, ann);
      quota.Commit();
      add.join();
      ASSERT_TRUE(met) << "the add did not wait at its charge";
    }
    ASSERT_EQ(deleted.status, 200) << deleted.body;
    EXPECT_EQ(added.status, 404) << added.body;
    EXPECT_EQ(MessageKey(added), "error.face.list.not.found") << added.body;
    EXPECT_EQ(b.Int("SELECT count(*) FROM face"), faces) << "no face is added";
    EXPECT_EQ(b.Int("SELECT count(*) FROM file_info WHERE history_time IS NULL"), liveFiles) << "the photo's record is gone";
    EXPECT_EQ(b.Text(charged), chargedBefore) << "the photo's charge is given back";
    EXPECT_TRUE(zc::testing::Eventually([&] { return up.StoredFiles() == stored; })) << up.StoredFiles() << " " << stored;
    // The face added before the deletion went with the list.
    EXPECT_EQ(b.Int("SELECT count(*) FROM face JOIN file_info f ON f.id = face.file_info_id WHERE face.id = " +
                    std::to_string(keptID) + " AND (f.expire_time IS NULL OR f.expire_time > now())"),
              0);
  }
  std::filesystem::remove_all(dir);
}

// Four bulk uploads at once, each of thousands of tiny parts: each is answered with one failed item
// per part and the back end serves on. Each part took a thread of its own whose stack stayed
// mapped until its body was read, and the four uploads together passed the kernel's limit on
// mappings: the process aborted. The parts' names are longer than a photo's name may be, so the
// upload facade refuses each before any transfer and the uploads take seconds, not minutes.
TEST(StartedBackend, BulkUploadsOfThousandsOfPartsAtOnceAreAllAnswered) {
  zc::testing::RunningUploader up(kSignSecret);
  RunningBackend b(kFacesWorld, FacesSettings(up, 500'000'000));
  const auto ann = b.Bearer(b.Login(301, "ann-web").AccessToken);
  auto made = OlderAPI(b, "POST", "/api/v1/faceLists", ann + "Content-Type: application/json\r\n", R"({"name":"Many"})");
  ASSERT_EQ(made.status, 201) << made.body;
  const std::string faces = "/api/v1/faceLists/" + std::to_string(JSONOf(made).at("resultObject").at("id").as_int64()) + "/faces";
  constexpr size_t kParts = 9990;  // under the bound of 10,000 parts
  const std::string boundary = "XBOUND";
  std::string body;
  for (size_t i = 0; i < kParts; ++i) {
    body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"p" + std::to_string(i) +
            std::string(300, 'n') + ".jpg\"\r\nContent-Type: image/jpeg\r\n\r\n\xff\xd8\xffx\r\n";
  }
  body += "--" + boundary + "--\r\n";
  std::vector<http::testing::Response> answers(4);
  std::vector<std::string> lost(answers.size());
  {
    std::vector<std::jthread> uploads;
    for (size_t i = 0; i < answers.size(); ++i) {
      uploads.emplace_back([&, i] {
        try {
          answers[i] = OlderAPI(b, "POST", faces + "/bulk",
                                ann + "Content-Type: multipart/form-data; boundary=" + boundary + "\r\n", body);
        } catch (const std::exception& e) {
          lost[i] = e.what();
        }
      });
    }
  }
  for (size_t i = 0; i < answers.size(); ++i) {
    const auto& a = answers[i];
    ASSERT_EQ(lost[i], "") << "upload " << i << " got no answer";
    ASSERT_EQ(a.status, 200) << a.body.substr(0, 300);
    const auto items = JSONOf(a).at("resultObject").as_array();
    EXPECT_EQ(items.size(), kParts);
    EXPECT_TRUE(std::all_of(items.begin(), items.end(), [](const auto& item) { return item.at("failed").as_bool(); }));
  }
  auto listed = OlderAPI(b, "GET", faces, ann, "");
  ASSERT_EQ(listed.status, 200) << listed.body;
  EXPECT_EQ(JSONOf(listed).at("resultObject").at("totalCount").as_int64(), 0);
}

// One face list bound to one node by a request while another request's binding of the same list
// to the same node is being written: the binding is made once and both are answered as a repeated
// binding is (200), where the later one answered 500 on the binding's unique index.
TEST(StartedBackend, AFaceListBindingMadeAtTheSameMomentIsMadeOnce) {
  zc::testing::RunningUploader up(kSignSecret);
  RunningBackend b(kFacesWorld, FacesSettings(up, 50'000'000));
  const auto ann = b.Bearer(b.Login(301, "ann-web").AccessToken);
  auto made = OlderAPI(b, "POST", "/api/v1/faceLists", ann + "Content-Type: application/json\r\n", R"({"name":"Twice"})");
  ASSERT_EQ(made.status, 201) << made.body;
  const std::string id = std::to_string(JSONOf(made).at("resultObject").at("id").as_int64());
  const std::string bind = R"({"faceListIds":[)" + id + R"(],"domainNodesIDs":[10]})";
  const std::string bindings = "/faces/list/" + id + "/bindingsToDomainNodes";

  // Serially, a repeated binding is done.
  for (int i = 0; i < 2; ++i) {
    auto r = b.Do("POST", "/faces/list/bindToDomainNodes", ann, bind);
    EXPECT_EQ(r.status, 200) << r.body;
  }
  EXPECT_EQ(b.Do("GET", bindings, ann).body, "[10]\n");

  // At the same moment as another binding of it.
  ASSERT_EQ(b.Do("DELETE", "/faces/list/" + id + "/bindingsToDomainNodes", ann, R"({"domainNodesIDs":[10]})").status, 200);
  ASSERT_EQ(b.Int("SELECT count(*) FROM face_list_domain_node_bind WHERE history_time IS NULL AND face_list_id = " + id), 0);
  http::testing::Response r;
  {
    HeldChange other(b, "INSERT INTO face_list_domain_node_bind (face_list_id, domain_node_id, create_time) VALUES (" +
                            id + ", 10, now())");
    std::thread send([&] { r = b.Do("POST", "/faces/list/bindToDomainNodes", ann, bind); });
    const bool met = other.Met("face_list");
    other.Commit();
    send.join();
    ASSERT_TRUE(met) << "the binding did not meet the other one";
  }
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(b.Do("GET", bindings, ann).body, "[10]\n");
  EXPECT_EQ(b.Int("SELECT count(*) FROM face_list_domain_node_bind WHERE history_time IS NULL AND face_list_id = " + id), 1);
}

// A change of a face list sent while the list is being deleted (after the change found it live,
// before it writes): the deletion stands and the change is answered as one of a deleted list is,
// 404 "error.face.list.not.found", where it answered 200 and made the deleted list live again.
TEST(StartedBackend, AFaceListChangeThatMeetsItsDeletionLeavesItDeleted) {
  zc::testing::RunningUploader up(kSignSecret);
  RunningBackend b(kFacesWorld, FacesSettings(up, 50'000'000));
  const auto ann = b.Bearer(b.Login(301, "ann-web").AccessToken);
  const std::string json = "Content-Type: application/json\r\n";
  auto made = OlderAPI(b, "POST", "/api/v1/faceLists", ann + json, R"({"name":"Doomed","description":"d","score":0.7})");
  ASSERT_EQ(made.status, 201) << made.body;
  const std::string id = std::to_string(JSONOf(made).at("resultObject").at("id").as_int64());
  const std::string path = "/api/v1/faceLists/" + id;
  const std::string row = "SELECT name || '|' || (history_time IS NULL) FROM face_list WHERE id = " + id;
  auto live = OlderAPI(b, "PATCH", path, ann + json, R"({"name":"Kept","description":"d","score":0.7})");
  ASSERT_EQ(live.status, 200) << live.body;
  ASSERT_EQ(b.Text(row), "Kept|true");

  http::testing::Response changed;
  {
    HeldChange deletion(b, "UPDATE face_list SET history_time = now() WHERE id = " + id);
    std::thread change([&] {
      changed = OlderAPI(b, "PATCH", path, ann + json, R"({"name":"Back","description":"d","score":0.7})");
    });
    const bool met = deletion.Met("face_list");
    deletion.Commit();
    change.join();
    ASSERT_TRUE(met) << "the change did not meet the deletion";
  }
  EXPECT_EQ(changed.status, 404) << changed.body;
  EXPECT_EQ(MessageKey(changed), "error.face.list.not.found") << changed.body;
  EXPECT_EQ(b.Text(row), "Kept|false");
  EXPECT_EQ(OlderAPI(b, "GET", "/api/v1/faceLists", ann, "").body.find("\"Kept\""), std::string::npos);
}

}  // namespace
}  // namespace zc::cloud::main
