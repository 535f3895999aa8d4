// A client's mistakes through the started back end over HTTP: each is answered with a 4xx, the
// API's error key and a description that names what was wrong, and a refused request leaves the
// tables as they were.
#include <boost/json.hpp>

#include <cctype>
#include <iostream>
#include <set>

#include <fmt/format.h>

#include "started_backend.h"

namespace zc::cloud::main {
namespace {

namespace bj = boost::json;

// root may make managed domains (also with a single node), manage plate lists, see every policy and
// delete users.
const char* kMistakesWorld = R"SQL(
INSERT INTO users (id, name, surname, password, email, zn_password, locale, create_time) VALUES
  (101, 'Root', '', 'h', 'root@example.com', '', 'en', now()),
  (102, 'Guest', '', 'h', 'guest@example.com', '', 'en', now());
INSERT INTO user_nodes (id, path, name, user_id) VALUES (21, '1.u101', 'root@example.com', 101),
  (22, '1.u102', 'guest@example.com', 102);
UPDATE global_roles SET permissions = '"createManagedDomains"=>"", "createManagedDomainsWithSingleNode"=>"",
  "editLPR"=>"", "viewDomainPolices"=>"", "deleteUsers"=>"", "viewUsers"=>""'
  WHERE uid = 'aa225a98-d7a6-48be-903b-196a09dfcb7e';
INSERT INTO user_groups (id, name, global_role_id)
  SELECT 60, 'Admins', id FROM global_roles WHERE uid = 'aa225a98-d7a6-48be-903b-196a09dfcb7e';
INSERT INTO users_user_groups (user_id, user_group_id) VALUES (101, 60);
)SQL";

// The rows of the tables a refused request could touch, as one text.
std::string Fingerprint(RunningBackend& b) {
  return b.Text(
      "SELECT concat_ws('|', (SELECT count(*) FROM users WHERE history_time IS NULL), (SELECT count(*) FROM domain), "
      "(SELECT count(*) FROM domain_nodes), (SELECT count(*) FROM containers), (SELECT count(*) FROM lpr_list), "
      "(SELECT md5(coalesce(string_agg(number || ':' || coalesce(comment, ''), ',' ORDER BY id), '')) FROM lpr_number), "
      "(SELECT count(*) FROM policies))");
}

struct Answer {
  int status = 0;
  std::string key, description;
};

Answer Read(const http::testing::Response& r) {
  Answer a{.status = r.status};
  auto v = bj::parse(r.body);
  if (!v.is_object()) return a;
  const auto& o = v.as_object();
  if (o.contains("key") && o.at("key").is_string()) a.key = o.at("key").as_string();
  if (o.contains("description") && o.at("description").is_string()) a.description = o.at("description").as_string();
  return a;
}

TEST(ClientMistakes, AreAnsweredWithTheirMemberAndChangeNothing) {
  RunningBackend b(kMistakesWorld, [](config::Config& c) {
    c.Queue().JetStreamURLs = {NatsURL()};
    c.App().RODERModeDomainWithSingleNodeMaxNumber = 3;
  });
  const auto root = b.Bearer(b.Login(101, "root-web").AccessToken);
  auto made = b.Do("POST", "/lpr/list", root, R"({"name":"Gate"})");
  ASSERT_EQ(made.status, 201) << made.body;
  const std::string list = "/lpr/list/" + std::to_string(bj::parse(made.body).at("id").as_int64());
  ASSERT_EQ(b.Do("POST", list + "/number", root, R"([{"number":"B200","comment":"visitor"},{"number":"C300"}])").status,
            201);
  const std::string field = std::to_string(b.Int("SELECT id FROM domain_fields WHERE name = 'name'"));

  struct Case {
    const char* what;
    const char* method;
    std::string path;
    std::string body;
    int status;
    const char* key;
    const char* description;  // a part of it
  } cases[] = {
      {"a NUL byte in a search", "GET", list + "/number?filter%5Bany%5D=B%002", "", 400, "error.bad.request",
       "query parameter filter[any] holds a NUL byte"},
      {"invalid UTF-8 in a search", "GET", list + "/number?filter%5Bany%5D=%FF%FE", "", 400, "error.bad.request",
       "query parameter filter[any] is not valid UTF-8"},
      {"a NUL in a body's text", "POST", "/lpr/list", R"({"name":"Ga\u0000te"})", 400, "error.bad.request",
       "name holds a NUL character"},
      {"invalid UTF-8 in a body", "POST", "/lpr/list", "{\"name\":\"\xff\"}", 400, "error.bad.request", "UTF-8"},
      {"a negative page limit", "GET", list + "/number?page%5Blimit%5D=-1", "", 400, "error.bad.request",
       "page[limit] must not be negative"},
      {"a negative page offset", "GET", list + "/number?page%5Boffset%5D=-5", "", 400, "error.bad.request",
       "page[offset] must not be negative"},
      {"a negative page of lists", "GET", "/lpr/list?page%5Blimit%5D=-1", "", 400, "error.bad.request",
       "page[limit] must not be negative"},
      {"a search no plate number can hold", "GET", list + "/number?filter%5Bany%5D=A.1", "", 400,
       "error.plate.number.contains.incorrect.symbols", "filter[any]: "},
      {"users to delete under another member's name", "DELETE", "/users", R"({"ids":[102]})", 400, "error.bad.request",
       "userIds"},
      {"policies of no node", "GET", "/policies", "", 400, "error.query.params.not.set", "domainNodeId or userNodeId"},
      {"a plate number that does not exist", "DELETE", "/lpr/number/987654321", "", 404, "error.not.found",
       "does not exist"},
      {"a negative page of users", "GET", "/users?page%5Blimit%5D=-1", "", 400, "error.bad.request",
       "page[limit] must not be negative"},
      {"an image sent as JSON where a multipart body is taken", "POST", "/lpr/987654321/image", "{}", 400,
       "error.bad.request", "isn't multipart/form-data"},
      {"an avatar that is no image", "POST", "/users/101/avatar", "plain words, no picture", 400, "error.bad.request",
       "the avatar is not an image"},
      {"a TOTP code with no password step before it", "PATCH", "/users/totp",
       R"({"clientID":"web","email":"root@example.com","totp":"123456"})", 400, "error.bad.request",
       "log in with the password first"},
      // Refused inside the transaction that makes the domain: nothing of it stays.
      {"a single-node domain without a name", "POST", "/domainWithNode",
       R"({"domainManagedFields":[{"id":)" + field + R"(,"value":""}]})", 400, "error.domain.name.required",
       "domain name is required"},
  };
  for (const auto& c : cases) {
    const std::string before = Fingerprint(b);
    auto got = Read(b.Do(c.method, c.path, root, c.body));
    EXPECT_EQ(got.status, c.status) << c.what;
    EXPECT_EQ(got.key, c.key) << c.what;
    EXPECT_FALSE(got.description.empty()) << c.what;
    EXPECT_NE(got.description.find(c.description), std::string::npos) << c.what << ": " << got.description;
    EXPECT_EQ(Fingerprint(b), before) << c.what;
  }
  EXPECT_EQ(b.Int("SELECT count(*) FROM users WHERE id = 102 AND history_time IS NULL"), 1);

  // A search counts what it found, so that a client can page through it.
  auto page = b.Do("GET", list + "/number?filter%5Bany%5D=b2", root);
  ASSERT_EQ(page.status, 200) << page.body;
  EXPECT_EQ(bj::parse(page.body).at("totalCount").as_int64(), 1) << page.body;
  auto comment = b.Do("GET", list + "/number?filter%5Bany%5D=VISIT", root);
  ASSERT_EQ(comment.status, 200) << comment.body;
  EXPECT_EQ(bj::parse(comment.body).at("totalCount").as_int64(), 1) << comment.body;
  auto all = b.Do("GET", list + "/number", root);
  ASSERT_EQ(all.status, 200) << all.body;
  EXPECT_EQ(bj::parse(all.body).at("totalCount").as_int64(), 2) << all.body;
}


// ---- the sweep of the served document ------------------------------------------------------------

// The served document with its references followed.
class Document {
 public:
  explicit Document(bj::value doc) : doc_(std::move(doc)) {}
  const bj::value& Root() const { return doc_; }
  // v itself, or what its "$ref" ("#/components/...") names, followed to the end.
  const bj::value& Resolve(const bj::value& v) const {
    const bj::value* at = &v;
    for (int hops = 0; hops < 16 && at->is_object() && at->as_object().contains("$ref"); ++hops) {
      std::string ref(at->as_object().at("$ref").as_string());
      if (ref.rfind("#/", 0) != 0) break;
      const bj::value* next = &doc_;
      size_t from = 2;
      while (from <= ref.size() && next) {
        size_t to = ref.find('/', from);
        std::string part = ref.substr(from, to == std::string::npos ? std::string::npos : to - from);
        next = next->is_object() && next->as_object().contains(part) ? &next->as_object().at(part) : nullptr;
        if (to == std::string::npos) break;
        from = to + 1;
      }
      if (!next) break;
      at = next;
    }
    return *at;
  }

 private:
  bj::value doc_;
};

std::string TypeOf(const Document& d, const bj::value& schema) {
  const auto& s = d.Resolve(schema);
  if (!s.is_object()) return "";
  const auto& o = s.as_object();
  if (o.contains("type") && o.at("type").is_string()) return std::string(o.at("type").as_string());
  if (o.contains("properties")) return "object";
  for (const char* k : {"allOf", "oneOf", "anyOf"}) {
    if (o.contains(k) && o.at(k).is_array() && !o.at(k).as_array().empty()) return TypeOf(d, o.at(k).as_array()[0]);
  }
  return "";
}

// A value of the other kind than the schema's.
std::string WrongType(const std::string& type) {
  if (type == "integer" || type == "number") return R"("seven")";
  if (type == "boolean") return "12";
  if (type == "array") return R"({"a":1})";
  if (type == "object") return "[1,2]";
  return "[true]";
}

// Hostile values of one kind for a schema, as JSON text.
std::string Hostile(const Document& d, const bj::value& schema, int kind, int depth = 0) {
  const std::string type = TypeOf(d, schema);
  if (type == "object" && depth < 3) {
    const auto& s = d.Resolve(schema);
    const bj::value* props = s.is_object() && s.as_object().contains("properties") ? &s.as_object().at("properties") : nullptr;
    std::string text = "{";
    bool first = true;
    if (props && props->is_object()) {
      for (const auto& m : props->as_object()) {
        if (!first) text += ",";
        first = false;
        text += bj::serialize(bj::value(m.key())) + ":" + Hostile(d, m.value(), kind, depth + 1);
      }
    }
    return text + "}";
  }
  if (type == "array" && depth < 3) {
    const auto& s = d.Resolve(schema);
    if (s.is_object() && s.as_object().contains("items")) return "[" + Hostile(d, s.as_object().at("items"), kind, depth + 1) + "]";
    return "[]";
  }
  switch (kind) {
    case 0:  // of the wrong type
      return WrongType(type);
    case 1:  // out of range, NUL bytes
      if (type == "integer") return "-9223372036854775808";
      if (type == "number") return "-1e308";
      if (type == "boolean") return "false";
      return R"("x\u0000y")";
    default:  // ids that do not exist, invalid UTF-8 where the decoder lets it pass
      if (type == "integer" || type == "number") return "987654321";
      if (type == "boolean") return "true";
      return R"("\ud800")";
  }
}

// Hostile texts for a parameter.
std::vector<std::string> HostileParams(const std::string& type) {
  if (type == "integer" || type == "number") return {"-1", "abc", "99999999999999999999", "987654321"};
  if (type == "boolean") return {"maybe"};
  return {"%00", "%FF%FE", "a%00b"};
}

struct Refusal {
  std::string op;
  std::string request;
  int status = 0;
  std::string body;
};

// The tables a refused request must leave as they were, in one text (row counts and a hash of
// the rows of the main tables).
std::string SweepFingerprint(RunningBackend& b) {
  static const char* kTables[] = {"user_groups", "users_user_groups", "user_nodes", "domain", "domain_nodes",
                                  "policies", "role_nodes", "global_roles", "lpr_list", "lpr_number", "containers",
                                  "domain_fields"};
  // A user's row changes with his sessions (the times of his last activity and login): his name,
  // address and deletion are what a refused request must not touch.
  std::string sql =
      "SELECT concat_ws('|', (SELECT count(*) || ':' || md5(coalesce(string_agg(concat_ws(',', id, email, name, "
      "surname, history_time), ';' ORDER BY id), '')) FROM users)";
  for (const char* t : kTables) {
    sql += fmt::format(", (SELECT count(*) || ':' || md5(coalesce(string_agg(x::text, ',' ORDER BY x::text), '')) "
                       "FROM {} x)",
                       t);
  }
  return b.Text(sql + ")");
}

// root in the administrators' group with the rights the installation gives it, so that hostile
// values reach past the permission checks.
const char* kSweepWorld = R"SQL(
INSERT INTO users (id, name, surname, password, email, zn_password, locale, create_time) VALUES
  (101, 'Root', '', 'h', 'root@example.com', '', 'en', now()),
  (102, 'Guest', '', 'h', 'guest@example.com', '', 'en', now());
INSERT INTO user_nodes (id, path, name, user_id) VALUES (21, '1.u101', 'root@example.com', 101),
  (22, '1.u102', 'guest@example.com', 102);
INSERT INTO user_groups (id, name, global_role_id)
  SELECT 60, 'Admins', id FROM global_roles WHERE uid = 'aa225a98-d7a6-48be-903b-196a09dfcb7e';
INSERT INTO users_user_groups (user_id, user_group_id) VALUES (101, 60);
)SQL";

// Operations that still answer 5xx to hostile values, each with the reason; their answers are
// listed in the test's output, not counted. Keep this list short: mend an operation and take it out.
const std::set<std::string, std::less<>> kKnown5xx = {
    // Answer from neighbours this start-up does not run (the platform calculator, the configuration
    // sync service): a failure of theirs, not of the values sent.
    "GetCalcDetectors", "GetCalcGPUModels", "GetCalcResolutions", "GetDiagnosticsSummary",
    // A failed device login answers 500 with "repeatAfterMs", as the device agents expect.
    "AuthVideoDeviceByDeviceID",
    // Unknown ids end in plain errors whose texts other callers read ("found 0 face lists by 1 face
    // list ids", "domain.node.with.specified.ID.was.not.found"); an empty binding body fails below
    // the handler.
    "BulkDeleteFaceLists", "GetDomainNodeParentsBasedOnDomainPermissions",
    "GetDomainNodeParentsBasedOnGlobalPermissions", "BindDeviceToDomainGlobalScope",
};

TEST(ClientMistakes, NoOperationOfTheServedDocumentAnswers5xxToHostileValues) {
  RunningBackend b(kSweepWorld, [](config::Config& c) {
    c.Queue().JetStreamURLs = {NatsURL()};
    // The failures of the requests are logged with their causes, for the list below.
    c.Logs().LogLevel = "error";
    c.App().ShowSwaggerAPI = true;
    c.App().RODERModeDomainWithSingleNodeMaxNumber = 3;
  });
  auto served = b.Do("GET", "/swagger");
  ASSERT_EQ(served.status, 200) << served.body;
  Document doc(bj::parse(served.body));
  const auto& root = doc.Root().as_object();
  const std::string base = "/api/v3/zc-backend";
  // Operations that end the caller's session or whose refusals are not theirs to judge here are
  // still swept; each request gets a fresh token so that one operation's effect on the session
  // never changes another's answer.
  std::vector<Refusal> faults, changed;
  int sent = 0;
  for (const auto& path : root.at("paths").as_object()) {
    const auto& item = path.value().as_object();
    for (const char* method : {"get", "post", "put", "patch", "delete"}) {
      if (!item.contains(method)) continue;
      const auto& op = item.at(method).as_object();
      const std::string id = op.contains("operationId") ? std::string(op.at("operationId").as_string()) : std::string(path.key());
      const bool reads = std::string_view(method) == "get";
      std::vector<bj::value> params;
      for (const auto* where : {&item, &op}) {
        if (where->contains("parameters")) {
          for (const auto& p : where->at("parameters").as_array()) params.push_back(doc.Resolve(p));
        }
      }
      std::string security = "AuthToken";
      const bj::value* sec = op.contains("security") ? &op.at("security") : (root.contains("security") ? &root.at("security") : nullptr);
      if (sec && sec->is_array()) {
        security.clear();
        if (!sec->as_array().empty() && sec->as_array()[0].is_object() && !sec->as_array()[0].as_object().empty()) {
          security = std::string(sec->as_array()[0].as_object().begin()->key());
        }
      }
      const bj::value* body_schema = nullptr;
      if (op.contains("requestBody")) {
        const auto& rb = doc.Resolve(op.at("requestBody"));
        if (rb.is_object() && rb.as_object().contains("content")) {
          const auto& content = rb.as_object().at("content").as_object();
          if (content.contains("application/json")) {
            const auto& mt = content.at("application/json").as_object();
            if (mt.contains("schema")) body_schema = &mt.at("schema");
          }
        }
      }
      // The requests of this operation: (path, query, body).
      struct Try {
        std::string path, query, body;
      };
      std::vector<Try> tries;
      auto fill_path = [&](const std::string& value_int, const std::string& value_text) {
        std::string out = path.key();
        for (const auto& p : params) {
          const auto& o = p.as_object();
          if (o.at("in").as_string() != "path") continue;
          const std::string name(o.at("name").as_string());
          const std::string type = o.contains("schema") ? TypeOf(doc, o.at("schema")) : "string";
          const std::string v = type == "integer" || type == "number" ? value_int : value_text;
          for (size_t at; (at = out.find("{" + name + "}")) != std::string::npos;) out.replace(at, name.size() + 2, v);
        }
        return out;
      };
      const std::string ok_path = fill_path("987654321", "nothing-here");
      for (const auto& [i, t] : {std::pair{"-1", "%00"}, std::pair{"abc", "%FF"}}) tries.push_back({fill_path(i, t), "", ""});
      for (const auto& p : params) {
        const auto& o = p.as_object();
        if (o.at("in").as_string() != "query") continue;
        const std::string type = o.contains("schema") ? TypeOf(doc, o.at("schema")) : "string";
        for (const auto& v : HostileParams(type)) {
          tries.push_back({ok_path, http::QueryEscape(std::string(o.at("name").as_string())) + "=" + v, ""});
        }
      }
      if (body_schema) {
        const std::string type = TypeOf(doc, *body_schema);
        for (std::string body : {std::string("{}"), WrongType(type), std::string(R"({"zzUnknownMember":1})"),
                                 Hostile(doc, *body_schema, 0), Hostile(doc, *body_schema, 1),
                                 Hostile(doc, *body_schema, 2), std::string("{\"a\":\"\xff\"}")}) {
          tries.push_back({ok_path, "", body});
        }
      } else if (!reads) {
        tries.push_back({ok_path, "", ""});
      }
      for (const auto& t : tries) {
        std::string auth;
        if (security == "AuthToken") auth = b.Bearer(b.Login(101, "sweep-web").AccessToken);
        if (security.rfind("DomainToken", 0) == 0) auth = DomainBearer(b, 987654321);
        std::string upper(method);
        for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        std::string target = base + t.path + (t.query.empty() ? "" : "?" + t.query);
        std::string raw = upper + " " + target + " HTTP/1.1\r\nHost: t\r\nConnection: close\r\n" + auth;
        if (!t.body.empty() || !reads) {
          raw += "Content-Type: application/json\r\nContent-Length: " + std::to_string(t.body.size()) + "\r\n";
        }
        raw += "\r\n" + t.body;
        const std::string before = reads ? "" : SweepFingerprint(b);
        http::testing::Response r;
        try {
          http::testing::Conn c(static_cast<uint16_t>(b.Port()));
          c.Send(raw);
          r = c.ReadResponse(false, std::chrono::seconds(30));
        } catch (const std::exception& e) {
          faults.push_back({id, upper + " " + target + " " + t.body, 0, e.what()});
          continue;
        }
        ++sent;
        const std::string shown = upper + " " + target + (t.body.empty() ? "" : " " + t.body.substr(0, 200));
        // 501: an operation whose service this installation does not have; 503: a neighbour it
        // does not run. Neither is an answer to the values sent.
        if (r.status >= 500 && r.status != 501 && r.status != 503) faults.push_back({id, shown, r.status, r.body.substr(0, 300)});
        if (!reads && r.status >= 400 && r.status < 500 && SweepFingerprint(b) != before) {
          changed.push_back({id, shown, r.status, r.body.substr(0, 300)});
        }
      }
    }
  }
  EXPECT_GT(sent, 1000);
  std::set<std::string> ops;
  for (const auto& f : faults) {
    if (kKnown5xx.contains(f.op)) {
      std::cout << "known 5xx: " << f.op << ": " << f.request << " -> " << f.status << " " << f.body << "\n";
      continue;
    }
    ops.insert(f.op);
    ADD_FAILURE() << f.op << ": " << f.request << " -> " << f.status << " " << f.body;
  }
  for (const auto& c : changed) ADD_FAILURE() << "refused, yet changed: " << c.op << ": " << c.request << " -> " << c.status << " " << c.body;
  std::string list;
  for (const auto& o : ops) list += o + " ";
  EXPECT_TRUE(ops.empty()) << ops.size() << " operations answered 5xx: " << list;
}

}  // namespace
}  // namespace zc::cloud::main
