// The SCIM routes of the started back end in the brevik edition, reached as the customer's
// identity system reaches them: over TLS through nginx, which verifies its client certificate
// from a test CA and forwards with the proxy's secret; and the refusals of every other road.
#include <signal.h>
#include <stdlib.h>

#include <future>
#include <map>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "cloud/main/running_backend.h"
#include "support/pgdb.h"
#include "support/servers.h"
#include "support/system.h"

namespace zc::brevik {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Used by the back end's configuration, by nginx and by the requests sent past nginx. The log is
// searched for it at the end, so it has to be a text that cannot turn up there by chance.
const std::string kProxyToken = "scim-proxy-secret-0123456789abcdef-xyz";

// Joins the content of the regular files below dir, in whatever order the directory walk gives
// them. That is enough for searching, but not for reading events in sequence.
std::string ReadAll(const std::string& dir) {
  std::string all;
  for (const auto& f : std::filesystem::recursive_directory_iterator(dir)) {
    if (!f.is_regular_file()) continue;
    std::ifstream in(f.path());
    std::stringstream s;
    s << in.rdbuf();
    all += s.str();
  }
  return all;
}

// ASSERT needs a function that returns void and leaves that function alone: after a failed command
// the test is marked as failed, but the caller continues with its next statement. The error stream
// is joined to the output so that the message shows the reason.
void Shell(const std::string& cmd) {
  auto r = zc::testing::RunShell(cmd + " 2>&1");
  ASSERT_EQ(r.status, 0) << cmd << "\n" << r.out;
}

// The log level has to be "trace": the first test looks for the request dump, which is not written
// at a higher level.
cloud::config::Config ScimConfig(const zc::testing::TempDatabase& db, const std::string& logDir, std::string project) {
  cloud::config::Config cfg = cloud::main::LoopbackConfig(db, logDir, "trace", "scim");
  // Decides whether the SCIM routes exist at all; see the last test for a name that has none.
  cfg.App().AppProjectName = std::move(project);
  // Must equal the header that TLSProxy adds, or requests through nginx would be answered with
  // 401.
  cfg.App().BrevikScimProxyToken = kProxyToken;
  return cfg;
}

// A test CA with a server certificate for 127.0.0.1 and a client certificate, and a client
// certificate of another CA.
struct Certificates {
  // The files stay in d, under the names that TLSProxy and Curl build their paths from. The keys
  // are written without a passphrase (-nodes), since neither nginx nor curl could ask for one
  // here.
  explicit Certificates(const std::string& d) : dir(d) {
    const std::string ec = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    Shell("cd " + dir + " && openssl req -x509 " + ec + " -days 2 -subj '/CN=scim test CA' -keyout ca.key -out ca.crt");
    Shell("cd " + dir + " && openssl req -x509 " + ec + " -days 2 -subj '/CN=another CA' -keyout other.key -out other.crt");
    // Three steps joined with &&, so a failed one stops the rest: a key with its signing request,
    // a file with the extension line, then the signature by the chosen CA. The extension is
    // supplied while signing because it was not put into the request.
    auto issue = [&](const std::string& name, const std::string& ca, const std::string& cn, const std::string& ext) {
      Shell("cd " + dir + " && openssl req " + ec + " -subj '/CN=" + cn + "' -keyout " + name + ".key -out " + name +
            ".csr && printf '" + ext + "\\n' > " + name + ".ext && openssl x509 -req -in " + name + ".csr -CA " + ca +
            ".crt -CAkey " + ca + ".key -CAcreateserial -days 2 -extfile " + name + ".ext -out " + name + ".crt");
    };
    // curl connects by address and compares it with the certificate, hence the IP entry.
    issue("server", "ca", "127.0.0.1", "subjectAltName=IP:127.0.0.1");
    issue("client", "ca", "pelgar", "extendedKeyUsage=clientAuth");
    // Has the same subject name and usage as the client certificate and differs in its CA, so a
    // refusal can only come from checking the signature chain.
    issue("stranger", "other", "pelgar", "extendedKeyUsage=clientAuth");
  }
  std::string dir;
};

// nginx in front of the back end: TLS with verified client certificates, the verification and
// the proxy's secret passed on.
class TLSProxy {
 public:
  // Writes a configuration, starts nginx, which puts itself into the background, and waits until
  // its pid is known. The back end must already have its port, as the configuration names it.
  TLSProxy(const std::string& dir, const Certificates& certs, int backendPort) : dir_(dir) {
    port_ = zc::testing::FreeLoopbackPort();
    // Creates dir_ on the way, which has to exist before the configuration is written: a file
    // stream does not create directories.
    std::filesystem::create_directories(dir_ + "/logs");
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before nginx reads it. The paths nginx writes to lie under dir_, so no system directory is
    // needed. proxy_set_header replaces a header of the same name sent by the client, so the
    // verification result that arrives behind nginx is nginx's own.
    std::ofstream(dir_ + "/nginx.conf") << "worker_processes 1;\n"
        << "error_log " << dir_ << "/logs/error.log warn;\n"
        << "pid " << dir_ << "/nginx.pid;\n"
        << "events { worker_connections 64; }\n"
        << "http {\n  access_log off;\n"
        << "  client_body_temp_path " << dir_ << "/body; proxy_temp_path " << dir_ << "/proxy;\n"
        << "  fastcgi_temp_path " << dir_ << "/fcgi; uwsgi_temp_path " << dir_ << "/uwsgi; scgi_temp_path " << dir_
        << "/scgi;\n"
        << "  server {\n    listen 127.0.0.1:" << port_ << " ssl;\n"
        << "    ssl_certificate " << certs.dir << "/server.crt;\n    ssl_certificate_key " << certs.dir
        << "/server.key;\n"
        << "    ssl_client_certificate " << certs.dir << "/ca.crt;\n    ssl_verify_client on;\n"
        << "    location /api/scim/ {\n      proxy_pass http://127.0.0.1:" << backendPort << ";\n"
        << "      proxy_set_header X-SSL-Client-Verify $ssl_client_verify;\n"
        << "      proxy_set_header X-Scim-Proxy-Token " << kProxyToken << ";\n"
        << "      proxy_set_header X-Real-IP $remote_addr;\n    }\n  }\n}\n";
    // -e names the error log for the time before the configuration is read; otherwise nginx would
    // try its built-in path.
    Shell("/usr/sbin/nginx -p " + dir_ + " -c " + dir_ + "/nginx.conf -e " + dir_ + "/logs/error.log");
    // The master's pid, kept: the test may remove the directory (and the pid file) first.
    for (int i = 0; i < 200 && master_ <= 0; ++i) {
      // The file may be missing or still empty at first. master_ stays 0 until a number is read,
      // for at most 200 tries of 10 ms, about 2 seconds.
      if (!(std::ifstream(dir_ + "/nginx.pid") >> master_)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ~TLSProxy() {
    // Without a pid nothing may be signalled: kill with 0 would send SIGTERM to the test's own
    // process group.
    if (master_ <= 0) return;
    ::kill(master_, SIGTERM);
    // Waits up to about 5 seconds for the master to end, so that nginx does not outlive the
    // directory it works in.
    for (int i = 0; i < 500 && zc::testing::ProcessAlive(master_); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::string URL() const { return "https://127.0.0.1:" + std::to_string(port_); }

 private:
  std::string dir_;
  int port_ = 0;
  pid_t master_ = 0;
};

// A status of 0 means that no HTTP status could be read from curl's output.
struct Answer {
  int status = 0;
  std::string contentType;
  std::string body;
  // Parses anew at each call and throws if the body is not JSON. The result is a temporary: keep
  // it in a variable before taking references into it.
  boost::json::value JSON() const { return boost::json::parse(body); }
};

// One request with curl; cert names the client certificate ("" for none).
Answer Curl(const Certificates& certs, const std::string& url, const std::string& cert, const std::string& method,
            const std::string& body = "", const std::string& headers = "") {
  // Trusts the test CA alone for the server's certificate. The time limit turns a hanging server
  // into a failed check.
  std::string cmd = "curl -s -S --max-time 20 --cacert " + certs.dir + "/ca.crt -X " + method;
  if (!cert.empty()) cmd += " --cert " + certs.dir + "/" + cert + ".crt --key " + certs.dir + "/" + cert + ".key";
  if (!body.empty()) {
    // A file of each call's own: calls may run at once.
    static std::atomic<int> calls{0};
    // The body goes through a file because JSON's quotes would clash with the shell's, and because
    // the 300 KiB body used below is too long for one command argument on Linux.
    const std::string file = certs.dir + "/body-" + std::to_string(calls++) + ".json";
    std::ofstream(file) << body;
    cmd += " -H 'Content-Type: application/scim+json' --data-binary @" + file;
  }
  cmd += headers;
  // Appends one line with status and content type after the body. For a 204 this line holds the
  // number and a blank.
  cmd += " -w '\\n%{http_code} %{content_type}' '" + url + "'";
  auto r = zc::testing::RunShell(cmd + " 2>&1");
  Answer a;
  // Cuts at the last line break, since the body may contain some itself. From "{}\n200
  // application/json" come the body "{}", status 200 and the type.
  const auto nl = r.out.rfind('\n');
  if (nl == std::string::npos) return a;
  a.body = r.out.substr(0, nl);
  std::istringstream tail(r.out.substr(nl + 1));
  tail >> a.status;
  // Reads the rest of the line, not a word, because "application/scim+json; charset=utf-8"
  // contains a blank. If nothing follows the status, contentType stays empty.
  std::getline(tail >> std::ws, a.contentType);
  return a;
}

// Throws when the member is missing or is not a string, which gtest reports as a failure; a
// missing member is thus never mistaken for an empty one.
std::string Str(const boost::json::value& v, std::string_view key) { return std::string(v.at(key).as_string()); }

TEST(Scim, TheDirectoryProvisionsAUserThroughTheTLSProxyAndOtherRoadsAreRefused) {
  // The steps below follow one user from creation to deletion and depend on their order. The
  // objects do too: they are destroyed in reverse, so nginx stops first, then the back end, and
  // the scratch directory goes after both.
  zc::testing::TempDatabase db;
  const zc::testing::ScratchDir work("scim-road");
  const std::string logs = work.path() + "/backend-logs";
  std::filesystem::create_directories(logs);
  Certificates certs(work);
  // The project name has blanks around it and must still select the edition; the other tests pass
  // it bare.
  cloud::main::ServingBackend be(ScimConfig(db, logs, " brevik "));
  TLSProxy proxy(work.path() + "/nginx", certs, be.Port());
  const std::string scim = proxy.URL() + "/api/scim";
  auto call = [&](const std::string& method, const std::string& path, const std::string& body = "") {
    return Curl(certs, scim + path, "client", method, body);
  };

  // What the provider supports, written as the directory expects it.
  auto config = call("GET", "/ServiceProviderConfig");
  ASSERT_EQ(config.status, 200) << config.body;
  EXPECT_EQ(config.contentType, "application/scim+json; charset=utf-8");
  // Compared as text and not as parsed JSON, so the order of the members and their spelling, such
  // as "Patch" and "Etag", are fixed as well.
  EXPECT_EQ(config.body,
            R"({"schemas":["urn:ietf:params:scim:schemas:core:2.0:ServiceProviderConfig"],"Patch":{"supported":true},)"
            R"("Bulk":{"supported":false},"Filter":{"supported":true,"maxResults":1000},"ChangePassword":{"supported":false},)"
            R"("Sort":{"supported":false},"Etag":{"supported":false},"authenticationSchemes":[{"name":"mTLS","type":"Mutual TLS",)"
            R"("description":"Mutual authentication or two-way authentication refers to two parties authenticating each other at the same time in an authentication protocol."}]})");

  // The roles it may give.
  auto roles = call("GET", "/BrevikRoles?startIndex=1&count=1");
  ASSERT_EQ(roles.status, 200) << roles.body;
  auto rolesJSON = roles.JSON();
  EXPECT_EQ(rolesJSON.at("schemas"), boost::json::parse(R"(["urn:ietf:params:scim:api:messages:2.0:ListResponse"])"));
  // Both paging members are present because a start index was sent.
  EXPECT_EQ(rolesJSON.at("startIndex"), 1);
  EXPECT_EQ(rolesJSON.at("itemsPerPage"), 1);
  // Fatal, because the next line takes the first element.
  ASSERT_EQ(rolesJSON.at("Resources").as_array().size(), 1u);
  const auto& role = rolesJSON.at("Resources").at(0);
  EXPECT_EQ(role.at("schemas"), boost::json::parse(R"(["urn:brevik:pelgar:1.0:Roles"])"));
  // A role is identified by its display name. That is why the id read here can be put into a
  // user's "roles" below.
  EXPECT_EQ(role.at("id"), role.at("displayName"));
  EXPECT_TRUE(role.at("archive").is_bool());
  const std::string roleName = Str(role, "id");

  // Create, read, find.
  std::mt19937_64 rng(std::random_device{}());
  const std::string login = "jdoe" + std::to_string(rng() % 1000000);
  // A text found nowhere else, so that its absence from the log at the end means something.
  const std::string secret = "Pw-never-logged-" + std::to_string(rng());
  boost::json::object user = boost::json::parse(R"({
      "schemas":["urn:ietf:params:scim:schemas:core:2.0:User"],
      "name":{"givenName":"John","familyName":"Doe","middleName":"Q"},
      "emails":[{"value":"jdoe@example.com","type":"external"}],
      "active":true,
      "urn:ietf:params:scim:schemas:extension:enterprise:2.0:User":{"employeeNumber":"701","organization":"Org"},
      "urn:brevik:pelgar:1.0:User":{"lastAccessDate":"2001-01-01","unit":{"id":"u1","tbCode":"TB"}}})").as_object();
  user["userName"] = login;
  user["roles"] = boost::json::array{boost::json::value(roleName)};
  // The address is made from the login; the duplicate cases below rely on knowing it.
  user["emails"].as_array()[0].as_object()["value"] = login + "@example.com";
  user["password"] = secret;  // not a member of the record: read past, and never logged
  auto created = call("POST", "/Users", boost::json::serialize(user));
  ASSERT_EQ(created.status, 201) << created.body;
  EXPECT_EQ(created.contentType, "application/scim+json; charset=utf-8");
  auto made = created.JSON();
  const std::string id = Str(made, "id");
  // Later paths are built from the id. With an empty one they would address another resource.
  ASSERT_FALSE(id.empty());
  EXPECT_EQ(Str(made, "userName"), login);
  EXPECT_EQ(made.at("roles"), boost::json::array{boost::json::value(roleName)});
  {
    // The server may leave the member out or fill in a date of its own; what fails is the date
    // that was sent.
    const auto* lad = made.at("urn:brevik:pelgar:1.0:User").as_object().if_contains("lastAccessDate");
    EXPECT_TRUE(lad == nullptr || *lad != "2001-01-01") << created.body;  // kept by the server, never taken
  }
  auto read = call("GET", "/Users/" + id);
  ASSERT_EQ(read.status, 200) << read.body;
  EXPECT_EQ(Str(read.JSON(), "userName"), login);

  // The two filter forms, percent-encoded: %20 is a blank and %22 a quote. The second also has
  // attribute and operator in capitals.
  for (const std::string filter : {"userName%20eq%20%22" + login + "%22", "USERNAME%20EQ%20" + login}) {
    auto found = call("GET", "/Users?filter=" + filter);
    ASSERT_EQ(found.status, 200) << found.body;
    auto list = found.JSON();
    EXPECT_EQ(list.at("totalResults"), 1) << found.body;
    ASSERT_EQ(list.at("Resources").as_array().size(), 1u);
    EXPECT_EQ(Str(list.at("Resources").at(0), "id"), id);
    // No start index was sent and the default count cut nothing, so the member is left out
    // altogether.
    EXPECT_EQ(list.as_object().if_contains("startIndex"), nullptr);
  }

  // Refusals in the SCIM error record.
  struct Refusal {
    // An empty detail means that the wording is not checked, while status and scimType still are.
    std::string method, path, body;
    int status;
    std::string detail, scimType;
  };
  // A fragment without braces: each row that uses it adds "{" before it, and its operations and
  // "}" after it.
  const std::string patchOp = R"("schemas":["urn:ietf:params:scim:api:messages:2.0:PatchOp"])";
  // Another userName with this user's e-mail, or an e-mail longer than the user's column.
  boost::json::object sameMail = user, longMail = user;
  // A new userName gets past the check for a taken name, so that the e-mail is what collides.
  sameMail["userName"] = login + "-again";
  longMail["userName"] = login + "-long";
  longMail["emails"] = boost::json::parse(R"([{"value":"","type":"external"}])");
  // 101 letters and the 12 characters of "@example.com" make 113.
  longMail["emails"].as_array()[0].as_object()["value"] = std::string(101, 'l') + "@example.com";
  // No row may change the user, as later steps go on with it. The patch of "title" and "nickName"
  // has a valid first operation and a refused second, which tests that a patch is applied as a
  // whole or not at all. Operation names are matched with case: "Add" is refused where "add" is
  // taken. The large title has 300 * 1024 = 307200 letters, above the limit of 262144 bytes.
  // "/Users/abc" becomes id 0, as ParseUserID gives for text that is no number.
  const std::vector<Refusal> refusals = {
      {"GET", "/Users?filter=userName%20eq", "", 400, "bad filter format: userName eq", "invalidFilter"},
      {"GET", "/Users?filter=emails%20co%20x", "", 400, "bad filter format: emails co x", "invalidFilter"},
      {"GET", "/Users?count=abc", "", 400, "bad count format: abc", "invalidSyntax"},
      {"GET", "/BrevikRoles?startIndex=x", "", 400, "bad start index: x", "invalidSyntax"},
      {"POST", "/Users", R"({"emails":[]})", 400, "failed validate body: username is required", "invalidValue"},
      {"POST", "/Users", R"({"userName":"x","urn:ietf:params:scim:schemas:extension:enterprise:2.0:User":{}})", 400,
       "failed validate body: employeeNumber is required", "invalidValue"},
      {"POST", "/Users", "{", 400, "", "invalidSyntax"},
      {"POST", "/Users", boost::json::serialize(user), 409, "user with userName " + login + " already exists", "uniqueness"},
      {"POST", "/Users", boost::json::serialize(sameMail), 409, "user with email " + login + "@example.com already exists",
       "uniqueness"},
      {"POST", "/Users", boost::json::serialize(longMail), 400, "", "invalidValue"},
      {"POST", "/Users", R"({"userName":")" + login + R"(-nomail"})", 400, "", "invalidValue"},
      {"POST", "/Users", R"({"userName":")" + login + R"(-norole","emails":[{"value":")" + login +
           R"(-norole@example.com","type":"external"}],"roles":["no such role"]})", 400, "", "invalidValue"},
      {"PUT", "/Users/" + id, R"({"userName":")" + login + R"(","emails":[{"value":")" + login +
           R"(@example.com","type":"external"}],"roles":["no such role"]})", 400, "", "invalidValue"},
      {"PATCH", "/Users/" + id, "{" + patchOp + R"(,"Operations":[{"op":"replace","path":"name.givenName","value":"\u0000"}]})",
       400, "", "invalidValue"},
      {"PATCH", "/Users/" + id,
       R"({"schemas":["urn:ietf:params:scim:api:messages:2.0:PatchOp","urn:ietf:params:scim:api:messages:2.0:PatchOp"],"Operations":[{"op":"remove","path":"title"}]})",
       400, "failed validate body: invalid patch schema", "invalidSyntax"},
      {"PATCH", "/Users/" + id, "{" + patchOp + R"(,"Operations":[]})", 400, "failed validate body: missing operations", "invalidSyntax"},
      {"PATCH", "/Users/" + id, "{" + patchOp + R"(,"Operations":[{"op":"replace","path":"title","value":"T"},{"op":"add","path":"nickName","value":"n"}]})",
       400, "", "invalidPath"},
      {"PATCH", "/Users/" + id, "{" + patchOp + R"(,"Operations":[{"op":"replace","path":"active","value":"no"}]})", 400, "", "invalidValue"},
      {"PATCH", "/Users/" + id, "{" + patchOp + R"(,"Operations":[{"op":"Add","path":"title","value":"T"}]})", 400, "", "invalidSyntax"},
      {"GET", "/Users/abc", "", 404, "user with id 0 not found", "uniqueness"},
      // What no operation serves, and a body over the bound, in the same record.
      {"GET", "/Groups", "", 404, "no resource at /api/scim/Groups", "uniqueness"},
      {"GET", "/Users/" + id + "/x", "", 404, "no resource at /api/scim/Users/" + id + "/x", "uniqueness"},
      {"DELETE", "/Users", "", 405, "method DELETE is not allowed on /api/scim/Users", "uniqueness"},
      {"OPTIONS", "/Users", "", 405, "method OPTIONS is not allowed on /api/scim/Users", "uniqueness"},
      {"POST", "/Users/" + id, "{}", 405, "method POST is not allowed on /api/scim/Users/" + id, "uniqueness"},
      {"POST", "/Users", R"({"userName":")" + login + R"(-big","title":")" + std::string(300 * 1024, 't') + R"("})", 413,
       "the request body is larger than the 262144 bytes this operation takes", "uniqueness"},
      {"DELETE", "/Users/987654321", "", 404, "user with id 987654321 not found", "uniqueness"},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.method + " " + r.path + " " + r.body);
    auto a = call(r.method, r.path, r.body);
    // Fatal and placed before the parsing: an answer of another status may hold no JSON, and
    // parsing it would hide the body that explains it.
    ASSERT_EQ(a.status, r.status) << a.body;
    EXPECT_EQ(a.contentType, "application/scim+json; charset=utf-8");
    auto e = a.JSON();
    EXPECT_EQ(e.at("schemas"), boost::json::parse(R"(["urn:ietf:params:scim:api:messages:2.0:Error"])"));
    // In the error record the status is a string, not a number.
    EXPECT_EQ(Str(e, "status"), std::to_string(r.status));
    EXPECT_EQ(Str(e, "scimType"), r.scimType);
    if (!r.detail.empty()) EXPECT_EQ(Str(e, "detail"), r.detail);
  }
  // The refused patch changed nothing.
  auto unchanged = call("GET", "/Users/" + id).JSON();
  // The title was not part of the created user. It would be here if the first operation of the
  // patch refused for "nickName" had been kept.
  EXPECT_EQ(unchanged.as_object().if_contains("title"), nullptr);

  // Patch: replace, add, remove; then deactivate.
  auto patched = call("PATCH", "/Users/" + id,
                      "{" + patchOp + R"(,"Operations":[{"op":"replace","path":"title","value":"Engineer"},)"
                      R"({"op":"add","path":"phoneNumbers","value":[{"value":"+15550100","type":"internal"}]},)"
                      R"({"op":"remove","path":"name.middleName"},)"
                      R"({"op":"replace","path":"urn:ietf:params:scim:schemas:extension:enterprise:2.0:User:organization","value":"New Org"}]})");
  ASSERT_EQ(patched.status, 200) << patched.body;
  auto p = patched.JSON();
  EXPECT_EQ(Str(p, "title"), "Engineer");
  // The user had no phone numbers, so "add" has to create the list.
  EXPECT_EQ(p.at("phoneNumbers"), boost::json::parse(R"([{"value":"+15550100","type":"internal"}])"));
  // Removing one part of the name takes the member away instead of leaving it empty or null.
  EXPECT_EQ(p.at("name").as_object().if_contains("middleName"), nullptr);
  // The path is the extension's URN, a colon and the member's name. The URN has colons and a dot
  // itself, so the path cannot simply be split at the first of either.
  EXPECT_EQ(Str(p.at("urn:ietf:params:scim:schemas:extension:enterprise:2.0:User"), "organization"), "New Org");
  // Patches at once, each of its own member: every one is answered 200 and none is lost.
  {
    const std::vector<std::string> members = {"title", "name.familyName", "name.givenName",
                                              "urn:ietf:params:scim:schemas:extension:enterprise:2.0:User:organization"};
    // Given its full size before the threads start. Each thread writes to its own element and the
    // vector does not grow, so no lock is needed.
    std::vector<Answer> answers(members.size());
    std::vector<std::thread> threads;
    for (size_t i = 0; i < members.size(); ++i) {
      // i is captured by value because the loop goes on changing it; the rest is captured by
      // reference and lives until the threads are joined.
      threads.emplace_back([&, i] {
        answers[i] = call("PATCH", "/Users/" + id,
                          "{" + patchOp + R"(,"Operations":[{"op":"replace","path":")" + members[i] +
                              R"(","value":"At once"}]})");
      });
    }
    // The answers may be read only after this.
    for (auto& t : threads) t.join();
    for (size_t i = 0; i < members.size(); ++i) EXPECT_EQ(answers[i].status, 200) << members[i] << answers[i].body;
    // If a patch read the whole record, changed it and wrote it back without regard to the others,
    // the last writer would undo its neighbours' members. The status 200 alone would not show
    // that, so the user is read again.
    auto both = call("GET", "/Users/" + id).JSON();
    EXPECT_EQ(Str(both, "title"), "At once");
    EXPECT_EQ(Str(both.at("name"), "familyName"), "At once");
    EXPECT_EQ(Str(both.at("name"), "givenName"), "At once");
    EXPECT_EQ(Str(both.at("urn:ietf:params:scim:schemas:extension:enterprise:2.0:User"), "organization"), "At once");
  }
  auto off = call("PATCH", "/Users/" + id, "{" + patchOp + R"(,"Operations":[{"op":"replace","path":"active","value":false}]})");
  ASSERT_EQ(off.status, 200) << off.body;
  EXPECT_EQ(off.JSON().at("active"), false);
  // Read again, since the answer to the patch could show a change that was not stored.
  EXPECT_EQ(call("GET", "/Users/" + id).JSON().at("active"), false);

  // Delete: 204 without a body or a type; then gone.
  auto gone = call("DELETE", "/Users/" + id);
  EXPECT_EQ(gone.status, 204);
  EXPECT_EQ(gone.body, "");
  EXPECT_EQ(gone.contentType, "");
  auto after = call("GET", "/Users/" + id);
  EXPECT_EQ(after.status, 404);
  // Worded like the answer for an id that belongs to no user, such as 987654321 above.
  EXPECT_EQ(Str(after.JSON(), "detail"), "user with id " + id + " not found");

  // Without a certificate of the CA nginx refuses in TLS; the back end answers nobody else.
  auto none = Curl(certs, scim + "/ServiceProviderConfig", "", "GET");
  // With ssl_verify_client on, nginx completes the handshake and answers 400 with its own page
  // when no certificate came; the request does not reach the back end.
  EXPECT_EQ(none.status, 400);
  EXPECT_THAT(none.body, HasSubstr("No required SSL certificate was sent"));
  auto stranger = Curl(certs, scim + "/ServiceProviderConfig", "stranger", "GET");
  // Here a certificate is sent but does not verify. The exact status is left open; what counts is
  // that the resource is not delivered.
  EXPECT_NE(stranger.status, 200);
  EXPECT_THAT(stranger.body, Not(HasSubstr("ServiceProviderConfig")));
  // Each row lacks something the back end demands: both headers, the proxy's secret, the exact
  // secret (one letter too many), a successful verification, or the verification header.
  const std::vector<std::string> forged = {
      "",
      "X-SSL-Client-Verify: SUCCESS\r\n",
      "X-SSL-Client-Verify: SUCCESS\r\nX-Scim-Proxy-Token: " + kProxyToken + "x\r\n",
      "X-SSL-Client-Verify: FAILED:unable to verify\r\nX-Scim-Proxy-Token: " + kProxyToken + "\r\n",
      "X-Scim-Proxy-Token: " + kProxyToken + "\r\n",
  };
  for (const auto& headers : forged) {
    // Goes straight to the back end's port, past nginx, so the headers arrive as written in the
    // row.
    auto direct = be.Get("/api/scim/Users", headers);
    EXPECT_EQ(direct.status, 401) << headers;
    EXPECT_THAT(direct.body, HasSubstr(R"("status":"401")")) << headers;
  }

  // The request dump is written at trace level, with the password member and the proxy's
  // secret masked.
  const std::string written = ReadAll(logs);
  // Proves that the dump was written. Without this the two checks below would also pass on an
  // empty log.
  EXPECT_THAT(written, HasSubstr("scim request"));
  EXPECT_THAT(written, Not(HasSubstr(secret)));
  // Covers the direct requests too, which carried the secret, once with a letter added.
  EXPECT_THAT(written, Not(HasSubstr(kProxyToken)));
}

// The directory sends an e-mail between blanks on replace: it is taken without them, as on create.
TEST(Scim, ReplaceTakesTheEmailWithoutSurroundingBlanks) {
  zc::testing::TempDatabase db;
  const zc::testing::ScratchDir work("scim-blanks");
  const std::string logs = work.path() + "/backend-logs";
  std::filesystem::create_directories(logs);
  Certificates certs(work);
  cloud::main::ServingBackend be(ScimConfig(db, logs, "brevik"));
  TLSProxy proxy(work.path() + "/nginx", certs, be.Port());
  const std::string scim = proxy.URL() + "/api/scim";
  auto call = [&](const std::string& method, const std::string& path, const std::string& body = "") {
    return Curl(certs, scim + path, "client", method, body);
  };
  // The smallest record these calls need. The e-mail is put in unchanged, with any blanks around
  // it.
  auto record = [](const std::string& login, const std::string& email) {
    boost::json::object u;
    u["schemas"] = boost::json::array{"urn:ietf:params:scim:schemas:core:2.0:User"};
    u["userName"] = login;
    u["emails"] = boost::json::array{boost::json::object{{"value", email}, {"type", "external"}}};
    u["active"] = true;
    return u;
  };
  std::vector<std::string> ids;
  // "paged0" owns the address that "paged1" then tries to take, so both must exist before the
  // replace.
  for (int i = 0; i < 2; ++i) {
    const std::string n = "paged" + std::to_string(i);
    auto made = call("POST", "/Users", boost::json::serialize(record(n, n + "@example.com")));
    ASSERT_EQ(made.status, 201) << made.body;
    ids.push_back(Str(made.JSON(), "id"));
  }

  // Another user's e-mail between blanks is his; a new one is stored bare.
  auto taken = call("PUT", "/Users/" + ids[1], boost::json::serialize(record("paged1", "  paged0@example.com ")));
  // The blanks have to go before the address is looked up. Compared as sent, it would differ from
  // the stored one and no conflict would be found. The detail shows the trimmed form.
  EXPECT_EQ(taken.status, 409) << taken.body;
  EXPECT_EQ(Str(taken.JSON(), "detail"), "user with email paged0@example.com already exists");
  auto fresh = call("PUT", "/Users/" + ids[1], boost::json::serialize(record("paged1", " renamed@example.com  ")));
  ASSERT_EQ(fresh.status, 200) << fresh.body;
  // Asks the database, because an answer trimmed on output would hide blanks in the stored value.
  // -At prints the bare value without header or padding.
  auto email = zc::testing::RunShell("psql -Atq '" + db.URL() + "' -c 'SELECT email FROM users WHERE id = " + ids[1] + "'");
  EXPECT_EQ(email.out, "renamed@example.com\n");
}

// One user provisioned by several calls at once (a directory that sent its create again after a
// time-out): one is created, the others are answered as a duplicate is, 409 "uniqueness", so that
// the directory looks the user up. A page past the end holds no resources: an empty array.
TEST(Scim, CreatesOfOneUserAtOnceMakeOneAndTheOthersAreDuplicates) {
  zc::testing::TempDatabase db;
  const zc::testing::ScratchDir work("scim-at-once");
  const std::string logs = work.path() + "/backend-logs";
  std::filesystem::create_directories(logs);
  Certificates certs(work);
  cloud::main::ServingBackend be(ScimConfig(db, logs, "brevik"));
  TLSProxy proxy(work.path() + "/nginx", certs, be.Port());
  const std::string scim = proxy.URL() + "/api/scim";
  boost::json::object u;
  u["schemas"] = boost::json::array{"urn:ietf:params:scim:schemas:core:2.0:User"};
  u["userName"] = "twice";
  u["emails"] = boost::json::array{boost::json::object{{"value", "twice@example.com"}, {"type", "external"}}};
  u["active"] = true;
  // One text for all the calls, so that they compete for the same userName and the same e-mail.
  const std::string body = boost::json::serialize(u);
  std::vector<std::future<Answer>> sent;
  for (int i = 0; i < 8; ++i) {
    // launch::async gives each call its own thread. The default policy may put the work off until
    // get(), which would send the requests one after another and test nothing.
    sent.push_back(std::async(std::launch::async, [&] { return Curl(certs, scim + "/Users", "client", "POST", body); }));
  }
  std::map<std::string, int> seen;
  for (auto& f : sent) {
    Answer a = f.get();
    std::string kind = std::to_string(a.status);
    // scimType is made part of the counted kind, so a 409 for another reason would be counted
    // apart.
    if (a.status == 409) kind += " " + Str(a.JSON(), "scimType");
    // An unexpected answer takes its body into the key, and the failed comparison then prints the
    // reason.
    if (a.status != 201 && a.status != 409) kind += " " + a.body;
    seen[kind]++;
  }
  // One creation and seven duplicates account for the eight calls.
  EXPECT_EQ(seen, (std::map<std::string, int>{{"201", 1}, {"409 uniqueness", 7}}));
  // The answers alone would not reveal a second row stored behind a 409.
  auto count = zc::testing::RunShell("psql -Atq '" + db.URL() + "' -c \"SELECT count(*) FROM users WHERE email = 'twice@example.com'\"");
  EXPECT_EQ(count.out, "1\n");

  // Three ways to an empty page: a start past the end, a count of 0 although a user exists, and a
  // filter that matches nobody.
  for (const std::string query : {"?startIndex=999999&count=10", "?count=0", "?filter=userName%20eq%20%22nobody%22"}) {
    SCOPED_TRACE(query);
    auto page = Curl(certs, scim + "/Users" + query, "client", "GET");
    ASSERT_EQ(page.status, 200) << page.body;
    // Fatal, because as_array() throws on anything else. A list written as null when empty, or
    // left out, is what this guards against.
    ASSERT_TRUE(page.JSON().at("Resources").is_array()) << page.body;
    EXPECT_TRUE(page.JSON().at("Resources").as_array().empty()) << page.body;
  }
  // An empty userName, which no user has, finds no user (it is not "no filter").
  for (const std::string query : {"?filter=userName%20eq%20%22%22", "?filter=userName%20eq%20%22%22%22&count=2",
                                  "?filter=userName%20eq%20%22%22&startIndex=1"}) {
    // The second filter has three quotes and also comes down to an empty name. Count and start
    // index must not turn it into an unfiltered list.
    SCOPED_TRACE(query);
    auto page = Curl(certs, scim + "/Users" + query, "client", "GET");
    ASSERT_EQ(page.status, 200) << page.body;
    // The user created above would be counted here if the filter were ignored.
    EXPECT_EQ(page.JSON().at("totalResults"), 0) << page.body;
    ASSERT_TRUE(page.JSON().at("Resources").is_array()) << page.body;
    EXPECT_TRUE(page.JSON().at("Resources").as_array().empty()) << page.body;
  }
}

TEST(Scim, OtherEditionsHaveNoRoutes) {
  zc::testing::TempDatabase db;
  const zc::testing::ScratchDir logs("scim-other");
  // Any project name that is not the edition's will do. The request goes to the back end directly,
  // without nginx or certificates.
  cloud::main::ServingBackend be(ScimConfig(db, logs, "other"));
  auto resp = be.Get("/api/scim/ServiceProviderConfig",
                     "X-SSL-Client-Verify: SUCCESS\r\nX-Scim-Proxy-Token: " + kProxyToken + "\r\n");
  // Both headers that the back end asks for are sent with their right values, so a 404 means that
  // there is no route; a failed check of the caller would give 401.
  EXPECT_EQ(resp.status, 404);
}

}  // namespace
}  // namespace zc::brevik
