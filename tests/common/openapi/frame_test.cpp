// The generated frames of two small documents served on loopback: binding answers, body
// decoding, answers of every kind, scheme checks, routes without handlers, the kept document.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "common/http/router.h"
#include "common/openapi/bind.h"
#include "common/openapi/spec.h"
#include "support/http_server.h"
#include "support/pet_schemes.h"
#include "tests/common/openapi/api.h"
#include "tests/common/openapi/api_client.h"
#include "tests/common/openapi/files.h"
#include "tests/common/openapi/files_client.h"

namespace {

using zc::testing::LoopbackServer;

// One request and the answer it must get; a null answer is checked by the test itself.
struct Case {
  const char* name;
  const char* method;
  // May be null in a table whose loop puts in a target built at run time, as the test of too many
  // fields does; the same holds for body.
  const char* target;
  // Whole header lines, each ended by its own \r\n, so that a row can carry none, one or a
  // repeated header.
  const char* headers;
  const char* body;
  int status;
  const char* answer;
};

// ---- the OpenAPI 3 document -------------------------------------------------------------------

using PetSchemes = zc::testing::PetSchemes<zc::pets::AuthMiddleWares>;

// Echoes what it was given; ListAllPets and UploadPhoto have no handler.
class PetHandlers final : public zc::pets::StrictServerInterface {
 public:
  // Writes the bound parameters into the name of a single pet, so one string comparison checks the
  // whole binding. An absent optional parameter and an empty one read differently: no name gives "
  // noname", while "name=" gives " name=" with nothing after it. Changing the wording or the order
  // here breaks the texts expected by both the raw HTTP tests and the client tests.
  zc::openapi::Response ListPets(zc::openapi::RequestContext& ctx, zc::pets::ListPetsRequestObject req) override {
    zc::pets::PetList pets;
    const auto& p = req.Params;
    std::string desc = "limit=" + std::to_string(p.Limit);
    if (p.Ids) for (auto id : *p.Ids) desc += " id=" + std::to_string(id);
    if (p.Tags) for (const auto& t : *p.Tags) desc += " tag=" + t;
    desc += p.Name ? " name=" + *p.Name : " noname";
    desc += p.Deep ? " deep" : " shallow";
    if (p.XRequestId) desc += " rid=" + *p.XRequestId;
    // The name under "who" reaches the handler through the request's context, not through the
    // request object. A null pointer, when no string is kept there, becomes "?", so a scheme that
    // failed to pass its value on shows up in the text instead of crashing the test.
    const auto* who = ctx.Context().ValueAs<std::string>("who");
    desc += " who=" + (who ? *who : std::string("?"));
    // Only the presence of the scopes entry is tested; its content plays no part.
    desc += ctx.Context().Value("KeeperToken.Scopes") ? " scoped" : "";
    pets.push_back(zc::pets::Pet{.Id = 1, .Name = desc});
    return std::make_unique<zc::pets::ListPets200JSONResponse>(std::move(pets));
  }
  zc::openapi::Response CreatePet(zc::openapi::RequestContext&, zc::pets::CreatePetRequestObject req) override {
    // The decoded body goes straight back out as the answer, so one request exercises both
    // decoding and encoding of the record.
    return std::make_unique<zc::pets::CreatePet201JSONResponse>(std::move(req.Body));
  }
  zc::openapi::Response GetPet(zc::openapi::RequestContext&, zc::pets::GetPetRequestObject req) override {
    // The name holds the three characters <, > and &, which the JSON answer must escape and the
    // client must get back unchanged.
    return std::make_unique<zc::pets::GetPet200JSONResponse>(zc::pets::Pet{.Id = req.PetId, .Name = "<b>&"});
  }
  zc::openapi::Response CheckPet(zc::openapi::RequestContext&, zc::pets::CheckPetRequestObject) override {
    return std::make_unique<zc::pets::CheckPet200Response>();
  }
  zc::openapi::Response DeletePet(zc::openapi::RequestContext&, zc::pets::DeletePetRequestObject) override {
    return std::make_unique<zc::pets::DeletePet204Response>();
  }
  zc::openapi::Response GetPetCard(zc::openapi::RequestContext&, zc::pets::GetPetCardRequestObject req) override {
    auto resp = std::make_unique<zc::pets::GetPetCard200ApplicationpdfResponse>();
    resp->Body.data = "%PDF-" + std::to_string(req.PetId);
    // Pet 1 leaves the length at 0 although its body has six bytes, to stand for a length that is
    // not known. Other ids give the real size: pet 12 has the body "%PDF-12" and the length 7.
    resp->ContentLength = req.PetId == 1 ? 0 : static_cast<int64_t>(resp->Body.data.size());
    return resp;
  }
  zc::openapi::Response Adopt(zc::openapi::RequestContext&, zc::pets::AdoptRequestObject req) override {
    auto resp = std::make_unique<zc::pets::Adopt303Response>();
    // The name is put in as decoded, without escaping it again, so that the Location header shows
    // exactly what the form binding produced: "petId=5&name=a%26b" ends as "/pets/5?n=a&b". Absent
    // members show as 0 and as an empty name.
    resp->Headers.Location = "/pets/" + std::to_string(req.Body.PetId.value_or(0)) + "?n=" + req.Body.Name.value_or("");
    return resp;
  }
};

// Serves the pets routes on a loopback port, with a new server for each test. The router is local
// to the constructor, while the schemes and handlers its routes were registered with are members
// and live as long as the fixture.
class PetsFrame : public ::testing::Test {
 protected:
  PetsFrame() {
    zc::http::Router router;
    // The routes are declared without the prefix, as "/pets"; base_url puts them below
    // "/api/test", which is why the targets in these tests start with it.
    zc::pets::RegisterHandlersWithOptions(router.Group(""), schemes_, handlers_,
                                          {.base_url = "/api/test", .error_handler = {}, .blocking = true});
    server_ = std::make_unique<LoopbackServer>(router);
  }
  PetSchemes schemes_;
  PetHandlers handlers_;
  // Declared last, so it is destroyed first: members go in reverse order, and the server is gone
  // before the handlers and schemes that its routes use.
  std::unique_ptr<LoopbackServer> server_;
};

// Each row makes one step of the binding fail and compares the whole text of the answer. Most rows
// carry a credential because the scheme is asked first; without it the list rows would end at 401,
// as the first row shows.
TEST_F(PetsFrame, BindingFailuresAnswerTheirTexts) {
  // "limit=&limit=3" is answered as a missing parameter, not as a repeated one, so the empty first
  // value decides before the values are counted. The photo row gets its 400 although UploadPhoto
  // has no handler: the content type is judged before the 501 of an operation without one.
  const Case cases[] = {
      {"scheme runs before binding", "GET", "/api/test/pets?limit=x", "", "", 401, "keeper refused"},
      {"required query absent", "GET", "/api/test/pets", "Authorization: keeper\r\n", "", 400,
       R"({"msg":"Query argument limit is required, but not found"})"},
      {"required query empty", "GET", "/api/test/pets?limit=&limit=3", "Authorization: keeper\r\n", "", 400,
       R"({"msg":"Query argument limit is required, but not found"})"},
      {"required query in another case", "GET", "/api/test/pets?Limit=3", "Authorization: keeper\r\n", "", 400,
       R"({"msg":"Query argument limit is required, but not found"})"},
      {"integer query not a number", "GET", "/api/test/pets?limit=abc", "Authorization: keeper\r\n", "", 400,
       R"({"msg":"Invalid format for parameter limit: strconv.ParseInt: parsing \"abc\": invalid syntax"})"},
      {"int32 out of range", "GET", "/api/test/pets?limit=3000000000", "Authorization: keeper\r\n", "", 400,
       R"({"msg":"Invalid format for parameter limit: strconv.ParseInt: parsing \"3000000000\": value out of range"})"},
      {"scalar query repeated", "GET", "/api/test/pets?limit=1&limit=2", "Authorization: keeper\r\n", "", 400,
       R"({"msg":"Invalid format for parameter limit: multiple values for single value parameter 'limit'"})"},
      {"comma list item not a number", "GET", "/api/test/pets?limit=1&ids=1,2,x", "Authorization: keeper\r\n", "", 400,
       R"({"msg":"Invalid format for parameter ids: strconv.ParseInt: parsing \"x\": invalid syntax"})"},
      {"comma list repeated", "GET", "/api/test/pets?limit=1&ids=1&ids=2", "Authorization: keeper\r\n", "", 400,
       R"({"msg":"Invalid format for parameter ids: parameter 'ids' is not exploded, but is specified multiple times"})"},
      {"flag not a flag", "GET", "/api/test/pets?limit=1&deep=maybe", "Authorization: keeper\r\n", "", 400,
       R"({"msg":"Invalid format for parameter deep: strconv.ParseBool: parsing \"maybe\": invalid syntax"})"},
      {"header twice", "GET", "/api/test/pets?limit=1", "Authorization: keeper\r\nX-Request-Id: a\r\nX-Request-Id: b\r\n",
       "", 400, R"({"msg":"Expected one value for X-Request-Id, got 2"})"},
      {"path id not a number", "GET", "/api/test/pets/abc", "Authorization: keeper\r\n", "", 400,
       R"({"msg":"Invalid format for parameter petId: strconv.ParseInt: parsing \"abc\": invalid syntax"})"},
      {"path id beyond 64 bits", "GET", "/api/test/pets/9223372036854775808", "Authorization: keeper\r\n", "", 400,
       R"({"msg":"Invalid format for parameter petId: strconv.ParseInt: parsing \"9223372036854775808\": value out of range"})"},
      {"body not JSON", "POST", "/api/test/pets", "Authorization: shop\r\nContent-Type: application/json\r\n", "{nope", 400,
       nullptr},
      {"body member of another type", "POST", "/api/test/pets", "Authorization: shop\r\nContent-Type: application/json\r\n",
       R"({"id":"seven","name":"x"})", 400, nullptr},
      {"empty JSON body", "POST", "/api/test/pets", "Authorization: shop\r\nContent-Type: application/json\r\n", "", 400,
       nullptr},
      // A body of another type than the operation takes is the client's mistake.
      {"multipart expected", "POST", "/api/test/pets/1/photo", "Content-Type: application/json\r\n", "{}", 400,
       R"({"description":"http: request Content-Type isn't multipart/form-data","key":"error.bad.request"})"},
  };
  // The trace puts the row's name into each failure message, since the rows share the same
  // assertion lines.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto resp = server_->Do(c.method, c.target, c.headers, c.body);
    EXPECT_EQ(resp.status, c.status);
    if (c.answer != nullptr) {
      EXPECT_EQ(resp.body, c.answer);
    } else {
      // Body decoding failures: the decoder's text after a fixed prefix.
      auto v = boost::json::parse(resp.body).as_object();
      // A body that is not a JSON object, or one without these members, throws here, and the test
      // framework reports the exception as a failure of this test.
      EXPECT_EQ(v.at("key"), "error.bad.request");
      EXPECT_TRUE(std::string(v.at("description").as_string()).starts_with("failed decode body: ")) << resp.body;
    }
  }
}

// Sends every list parameter in its own style: ids as one comma list, tags as repeated parameters
// with "b%20c" decoded to "b c". The text built by ListPets then shows each value, its order, the
// header and what the scheme left in the context.
TEST_F(PetsFrame, BoundValuesReachTheHandler) {
  auto resp = server_->Do("GET", "/api/test/pets?limit=5&ids=1,2&tags=a&tags=b%20c&name=&deep=true",
                          "Authorization: keeper\r\nX-Request-Id: r1\r\n");
  ASSERT_EQ(resp.status, 200) << resp.body;
  EXPECT_EQ(resp.Get("content-type"), "application/json");
  EXPECT_EQ(resp.body,
            R"([{"id":1,"name":"limit=5 id=1 id=2 tag=a tag=b c name= deep rid=r1 who=keeper scoped"}])"
            "\n");

  // Absent optional parameters stay absent; a plain flag is false.
  resp = server_->Do("GET", "/api/test/pets?limit=0", "Authorization: keeper\r\n");
  // A limit of 0 is a given value: required means that the parameter is present, not that it
  // differs from zero.
  EXPECT_EQ(resp.body, R"([{"id":1,"name":"limit=0 noname shallow who=keeper scoped"}])"
                       "\n");
}

TEST_F(PetsFrame, BodiesDecodeByContentType) {
  // JSON members matched exactly, then without regard to case; unknown ones ignored.
  auto resp = server_->Do("POST", "/api/test/pets", "Authorization: shop\r\nContent-Type: application/json; charset=utf-8\r\n",
                          R"({"ID":7,"name":"rex","x":1,"labels":{"b":"2","a":"1"},"extra":{"deep":[1,2]}})");
  // Stops the test here on another status, with the server's text in the message, as the body
  // comparison below would then say little.
  ASSERT_EQ(resp.status, 201) << resp.body;
  // "ID" found the member id without regard to case and "x" was dropped. The labels come back
  // sorted by key, a before b, although they were sent the other way round, while the nested
  // "extra" value returns as it came.
  EXPECT_EQ(resp.body, R"({"id":7,"name":"rex","labels":{"a":"1","b":"2"},"extra":{"deep":[1,2]}})"
                       "\n");

  // A form body binds by the record's JSON names, numbers from texts.
  resp = server_->Do("POST", "/api/test/adopt", "Content-Type: application/x-www-form-urlencoded\r\n", "petId=5&name=a%26b");
  EXPECT_EQ(resp.status, 303);
  // The %26 is decoded after the form is split at its "&" signs, so it ends up inside the name and
  // does not start a new field.
  EXPECT_EQ(resp.Get("location"), "/pets/5?n=a&b");
  EXPECT_EQ(resp.body, "");
  EXPECT_FALSE(resp.Has("content-type"));

  // A form value that is not a number for a number member is a decoding failure of the form: the
  // client's mistake.
  resp = server_->Do("POST", "/api/test/adopt", "Content-Type: application/x-www-form-urlencoded\r\n", "petId=five");
  EXPECT_EQ(resp.status, 400);
  EXPECT_NE(resp.body.find(R"("key":"error.bad.request")"), std::string::npos) << resp.body;
  // A malformed form is refused the same way.
  resp = server_->Do("POST", "/api/test/adopt", "Content-Type: application/x-www-form-urlencoded\r\n", "petId=%zz");
  EXPECT_EQ(resp.status, 400);
  // So is a form text that is not UTF-8, which JSON would carry changed (U+FFFD for the stray byte).
  for (const char* body : {"petId=5&name=a%FFb", "petId=5&na%C3=x", "petId=5&name=%ED%A0%80"}) {
    SCOPED_TRACE(body);
    resp = server_->Do("POST", "/api/test/adopt", "Content-Type: application/x-www-form-urlencoded\r\n", body);
    EXPECT_EQ(resp.status, 400);
    EXPECT_NE(resp.body.find("a form field is not valid UTF-8"), std::string::npos) << resp.body;
  }

  // Media types and parameter names in any letter case, a quoted boundary: a multipart form binds,
  // and a multipart body reaches an operation that takes one (which has no handler here: 501).
  const std::string parts = "--b\r\nContent-Disposition: form-data; name=\"petId\"\r\n\r\n6\r\n"
                            "--b\r\nContent-Disposition: form-data; name=\"name\"\r\n\r\nfido\r\n--b--\r\n";
  // The same parts are sent under three spellings of the type. If the boundary were not found in
  // one of them, the form would not yield petId 6 and the name fido.
  for (const char* type : {"multipart/form-data; boundary=b", "Multipart/Form-Data; Boundary=b",
                           "multipart/form-data; charset=utf-8; BOUNDARY=\"b\""}) {
    SCOPED_TRACE(type);
    resp = server_->Do("POST", "/api/test/adopt", "Content-Type: " + std::string(type) + "\r\n", parts);
    EXPECT_EQ(resp.status, 303) << resp.body;
    EXPECT_EQ(resp.Get("location"), "/pets/6?n=fido");
    resp = server_->Do("POST", "/api/test/pets/1/photo", "Authorization: shop\r\nContent-Type: " + std::string(type) + "\r\n",
                       parts);
    // 501 is the good outcome here: the content type was accepted and the request got as far as
    // the missing handler. A type not recognised as multipart would have ended at 400.
    EXPECT_EQ(resp.status, 501) << resp.body;
  }
}

// "f0=0&f1=1&...": n distinct fields, as the probe of the form binding sent them (10,000 of them
// are 79 KB, 40,000 are 349 KB).
std::string ManyFields(size_t n, std::string_view prefix = "f") {
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    if (i > 0) out += '&';
    out += std::string(prefix) + std::to_string(i) + "=" + std::to_string(i);
  }
  return out;
}

TEST_F(PetsFrame, ManyFieldsBindInOrderAndTooManyAreRefusedBeforeBinding) {
  // Up to the limit a form binds whole: the handler sees the fields it knows, the last of the
  // many others included.
  std::string body = ManyFields(zc::http::kMaxFormFields - 2) + "&petId=5&name=rex";
  auto resp = server_->Do("POST", "/api/test/adopt", "Content-Type: application/x-www-form-urlencoded\r\n", body);
  EXPECT_EQ(resp.status, 303) << resp.body;
  EXPECT_EQ(resp.Get("location"), "/pets/5?n=rex");
  // The raw string needs the delimiter x because its text contains )" after 10000, which would end
  // a plain raw string. The variable must also outlive the table below, whose rows keep pointers
  // into it.
  const std::string too_many = R"x({"msg":"http: too many fields in a query string or form body (more than 10000)"})x";
  // A null target or body in a row is filled in from the arrays below, at the same index, because
  // these texts are built at run time.
  const Case cases[] = {
      {"a form body of 10,001 fields", "POST", "/api/test/adopt", "Content-Type: application/x-www-form-urlencoded\r\n",
       nullptr, 400, too_many.c_str()},
      {"a multipart body of 10,001 fields", "POST", "/api/test/adopt", "Content-Type: multipart/form-data; boundary=b\r\n",
       nullptr, 400, too_many.c_str()},
      {"a query of 10,001 parameters", "GET", nullptr, "Authorization: keeper\r\n", "", 400, too_many.c_str()},
      {"a body without a type, bound from a query of 40,000 fields", "POST", nullptr, "Authorization: shop\r\n", "", 400,
       too_many.c_str()},
  };
  // One field over the limit, 10,001, the smallest form that must be refused.
  const std::string form = ManyFields(zc::http::kMaxFormFields + 1);
  std::string multipart;
  // The <= is meant: counting from 0 up to and including the limit gives 10,001 parts.
  for (size_t i = 0; i <= zc::http::kMaxFormFields; ++i) {
    multipart += "--b\r\nContent-Disposition: form-data; name=\"f" + std::to_string(i) + "\"\r\n\r\nv\r\n";
  }
  multipart += "--b--\r\n";
  // The limit parameter counts too: together with 10,000 fillers it makes 10,001. It is valid, so
  // the refusal cannot come from a missing required parameter.
  const std::string list = "/api/test/pets?limit=1&" + ManyFields(zc::http::kMaxFormFields);
  const std::string create = "/api/test/pets?" + ManyFields(40000);
  // Both arrays run parallel to the table: entry i belongs to row i, and null means that the row's
  // own text is used. A new row needs an entry in each of them, or the loop reads past their ends.
  const std::string* bodies[] = {&form, &multipart, nullptr, nullptr};
  const std::string* targets[] = {nullptr, nullptr, &list, &create};
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    // Either the array or the row must supply a text, since a std::string cannot be made from a
    // null pointer. Rows 0 and 1 take their body from the array, rows 2 and 3 their target.
    resp = server_->Do(c.method, targets[i] ? *targets[i] : c.target, c.headers, bodies[i] ? *bodies[i] : c.body);
    EXPECT_EQ(resp.status, c.status);
    EXPECT_EQ(resp.body, c.answer);
  }
}

// A route with a scheme checks the request's head before its body is read: a body announced
// without the credential is never read, and the scheme's own refusal answers; an operation's
// x-zc-max-body-bytes is its route's limit.
TEST_F(PetsFrame, SchemesAndBodyLimitsActBeforeTheBodyIsRead) {
  // No credential, the credential of the other scheme, and one that merely begins with the right
  // word: each must be refused in the same way.
  for (const char* auth : {"", "Authorization: keeper\r\n", "Authorization: shop2\r\n"}) {
    SCOPED_TRACE(auth);
    zc::http::testing::Conn c(server_->port());
    // Announces 50,000,000 bytes but sends six of them. A server that waited for the body before
    // asking the scheme would not answer, so getting the 401 at all proves the order. This takes a
    // raw connection, as the request is left unfinished on purpose.
    c.Send(std::string("POST /api/test/pets HTTP/1.1\r\nHost: t\r\nContent-Type: application/json\r\n") + auth +
           "Content-Length: 50000000\r\n\r\n{\"id\":");
    auto r = c.ReadResponse();
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(r.body, "shop refused");
    // The announced body was not read, so the connection cannot carry another request: the rest of
    // the body would be taken for its start.
    EXPECT_EQ(r.Get("connection"), "close");
  }
  // The counterpart with the right credential, to show that the refusals above came from the
  // credential and not from the route.
  auto ok = server_->Do("POST", "/api/test/pets", "Authorization: shop\r\nContent-Type: application/json\r\n",
                        R"({"id":1,"name":"rex"})");
  EXPECT_EQ(ok.status, 201) << ok.body;
  // This body has 5,018 bytes and the accepted one above has 21, so the route's limit lies between
  // them. The credential is right, so the 413 comes from the size alone.
  auto big = server_->Do("POST", "/api/test/pets", "Authorization: shop\r\nContent-Type: application/json\r\n",
                         R"({"id":1,"name":")" + std::string(5000, 'r') + "\"}");
  EXPECT_EQ(big.status, 413);
  // A route without a scheme reads its body whatever the head says.
  EXPECT_EQ(server_->Do("POST", "/api/test/adopt", "Content-Type: application/x-www-form-urlencoded\r\n", "petId=5").status,
            303);
}

// Schemes whose check passes a request its head check refused (never so in a sound surface): the
// route still answers 401 and never hands the handler a body it did not read.
class StricterHeads final : public zc::pets::AuthMiddleWares {
 public:
  // Passes the request on without looking at it, so that the head check below is the one thing
  // that can stop a body from reaching the handler.
  void KeeperTokenAuthMiddleWare(zc::http::ResponseWriter& w, zc::http::Request& r, const zc::http::Handler& next) override {
    next(w, r);
  }
  void ShopTokenAuthMiddleWare(zc::http::ResponseWriter& w, zc::http::Request& r, const zc::http::Handler& next) override {
    next(w, r);
  }
  // Refuses each head whatever scheme is named, which puts it at odds with the two methods above.
  bool HeadCheck(std::string_view, const zc::http::Request&) override { return false; }
};

// CreatePet would echo the pet with 201 if it were called. The 401 with the frame's own text shows
// that the frame remembers the refused head even after the scheme has called next.
TEST(OpenAPIFrame, AWithheldBodyNeverReachesTheHandler) {
  StricterHeads schemes;
  PetHandlers handlers;
  zc::http::Router router;
  zc::pets::RegisterHandlersWithOptions(router.Group(""), schemes, handlers, {.base_url = "/api/test", .blocking = true});
  LoopbackServer server(router);
  auto r = server.Do("POST", "/api/test/pets", "Content-Type: application/json\r\n", R"({"id":1,"name":"rex"})");
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.body, R"({"msg":"the request's body was not read: its head did not pass the route's security check"})");
}

// A name takes its place in the JSON where it first appears, and its later values join it there: b
// comes first with 1, 3 and 5 although a was added between them. A name with one value gives a
// plain string, a repeated one an array.
TEST(FormBinding, FieldsKeepTheOrderOfTheirNamesFirstValues) {
  zc::http::Values v;
  for (auto [n, x] : {std::pair{"b", "1"}, {"a", "2"}, {"b", "3"}, {"c", "<&>"}, {"a", "4"}, {"b", "5"}, {"", "e"}}) {
    v.Add(n, x);
  }
  EXPECT_EQ(zc::openapi::oas3::FormValuesToJSON(v),
            R"({"b":["1","3","5"],"a":["2","4"],"c":"\u003c\u0026\u003e","":"e"})");
  EXPECT_EQ(zc::openapi::oas3::FormValuesToJSON({}), "{}");
  // 100,000 distinct names and 100,000 repeats of one name come out whole.
  zc::http::Values many, same;
  // Ten times the number of fields that the HTTP layer lets through. The values are handed to the
  // function directly, so that limit does not apply and its own behaviour with many names and with
  // many repeats is seen.
  for (int i = 0; i < 100000; ++i) {
    many.Add("f" + std::to_string(i), "v");
    same.Add("f", std::to_string(i));
  }
  std::string json = zc::openapi::oas3::FormValuesToJSON(many);
  // The message shows the first 40 characters, since the whole text would flood the output.
  EXPECT_TRUE(json.starts_with(R"({"f0":"v","f1":"v","f2":"v",)")) << json.substr(0, 40);
  EXPECT_TRUE(json.ends_with(R"("f99998":"v","f99999":"v"})"));
  json = zc::openapi::oas3::FormValuesToJSON(same);
  EXPECT_TRUE(json.starts_with(R"({"f":["0","1",)"));
  EXPECT_TRUE(json.ends_with(R"("99998","99999"]})"));
}

TEST_F(PetsFrame, AnswersOfEveryKind) {
  // JSON with <, > and & escaped and a line feed.
  auto resp = server_->Do("GET", "/api/test/pets/3", "Authorization: keeper\r\n");
  EXPECT_EQ(resp.body, R"({"id":3,"name":"\u003cb\u003e\u0026"})"
                       "\n");
  // Another media type: its type, a length only when known.
  resp = server_->Do("GET", "/api/test/pets/12/card");
  EXPECT_EQ(resp.Get("content-type"), "application/pdf");
  // Seven bytes for "%PDF-12". For pet 1 below no length is compared, because its handler leaves
  // the length at 0.
  EXPECT_EQ(resp.Get("content-length"), "7");
  EXPECT_EQ(resp.body, "%PDF-12");
  resp = server_->Do("GET", "/api/test/pets/1/card");
  EXPECT_EQ(resp.Get("content-type"), "application/pdf");
  EXPECT_EQ(resp.body, "%PDF-1");
  // Status only.
  resp = server_->Do("HEAD", "/api/test/pets/3");
  EXPECT_EQ(resp.status, 200);
}

TEST_F(PetsFrame, RoutesAndSchemes) {
  // A static segment beats a parameter; a route without a handler answers 501.
  auto resp = server_->Do("GET", "/api/test/pets/list");
  EXPECT_EQ(resp.status, 501);
  EXPECT_EQ(resp.body, R"({"msg":"operation ListAllPets has not yet been implemented"})");
  // Alternatives: the first requirement decides by default.
  EXPECT_EQ(server_->Do("DELETE", "/api/test/pets/1", "Authorization: shop\r\n").status, 401);
  EXPECT_EQ(server_->Do("DELETE", "/api/test/pets/1", "Authorization: keeper\r\n").status, 204);

  const auto& routes = zc::pets::Routes();
  // Must stop the test on a mismatch, because the lines below index into the table. They also rely
  // on its order, so an operation added to the document can shift the positions they name.
  ASSERT_EQ(routes.size(), 9u);
  EXPECT_EQ(routes[0].method, "GET");
  EXPECT_EQ(routes[0].path, "/pets");
  EXPECT_EQ(routes[0].operation_id, "listPets");
  EXPECT_EQ(routes[0].name, "ListPets");
  EXPECT_EQ(routes[0].Scheme(), "KeeperToken");
  EXPECT_EQ(routes[3].router_path, "/pets/:petId");
  EXPECT_EQ(routes[4].security.size(), 2u);
  EXPECT_EQ(routes[2].Scheme(), "");
}

TEST(OpenAPIDocument, KeptInTheProgram) {
  const auto& json = zc::pets::SpecJSON();
  // An expected value must hold something before it is read, so this has to end the test and not
  // merely record a failure.
  ASSERT_TRUE(json.has_value()) << json.error().Message();
  auto doc = boost::json::parse(*json).as_object();
  EXPECT_EQ(doc.at("openapi"), "3.0.1");
  EXPECT_EQ(doc.at("info").at("title"), "Pets of the frame tests");
  EXPECT_EQ(doc.at("paths").as_object().size(), 6u);

  // Broken pieces are reported, not fatal.
  auto bad = zc::openapi::DecodeSpec({"not base64!"});
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().Message().starts_with("error base64 decoding spec: "));
  bad = zc::openapi::DecodeSpec({"aGVsbG8="});  // "hello": not gzip
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().Message().starts_with("error decompressing spec: "));
  // Cut short: the pieces of the real document without the last one.
  auto pieces = zc::pets::SpecPieces();
  // Works on a local copy of the list, so the pieces kept in the program stay whole for other
  // tests.
  pieces.pop_back();
  std::string joined;
  for (auto p : pieces) joined += p;
  // Base64 comes in groups of four characters, so the text is cut to whole groups: 4,098
  // characters would become 4,096. Otherwise a broken last group could fail in the base64 step,
  // and the test would not reach the truncated gzip data it is about.
  joined.resize(joined.size() / 4 * 4);
  bad = zc::openapi::DecodeSpec({joined});
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().Message().starts_with("error decompressing spec: ")) << bad.error().Message();
}

// ---- the Swagger 2.0 document -----------------------------------------------------------------

class NoSchemes final : public zc::files::AuthMiddleWares {};

class FileHandlers final : public zc::files::StrictServerInterface {
 public:
  // Joins the body and the parameters into one key, separated by "/", so that a single string
  // shows the whole binding. The signature can come from a header or from the query, two separate
  // parameters, hence the marks "h:" and "q:". An upload of "xy" with fileSize 7, name a<b, index
  // 2 and the header s1 gives "xy/7/a<b/2/h:s1".
  zc::openapi::Response UploadFile(zc::openapi::RequestContext&, zc::files::UploadFileRequestObject req) override {
    std::string key = std::string(req.Body.Data()) + "/" + std::to_string(req.Params.FileSize) + "/" + req.Params.Name;
    if (req.Params.Index) key += "/" + std::to_string(*req.Params.Index);
    if (req.Params.XSign) key += "/h:" + *req.Params.XSign;
    if (req.Params.Sign) key += "/q:" + *req.Params.Sign;
    return std::make_unique<zc::files::UploadFile200JSONResponse>(zc::files::FileID{.Key = key});
  }
};

class FilesFrame : public ::testing::Test {
 protected:
  FilesFrame() {
    zc::http::Router router;
    // Requests that match no route or no method never reach an operation, so their JSON answers
    // have to be set on the router itself. The 404 and 405 rows of the failure table depend on
    // these two lines.
    router.SetNotFound(zc::openapi::swagger::NotFound);
    router.SetMethodNotAllowed(zc::openapi::swagger::MethodNotAllowed);
    zc::files::RegisterHandlersWithOptions(router.Group(""), schemes_, handlers_,
                                           {.base_url = std::string(zc::files::kBasePath)});
    server_ = std::make_unique<LoopbackServer>(router);
  }
  NoSchemes schemes_;
  FileHandlers handlers_;
  std::unique_ptr<LoopbackServer> server_;
};

TEST_F(FilesFrame, BindingFailuresAnswerTheFrameError) {
  const char* octet = "Content-Type: application/octet-stream\r\n";
  // The first row lacks the query parameters as well as the body, and the answer names the body:
  // that fixes the order of binding. Failed parameters answer 422 with a finer code, 601 for the
  // type, 602 for a missing value and 609 for the minimum, while the last five rows repeat the
  // HTTP status as their code. The path in the 404 text keeps its %20 undecoded.
  const Case cases[] = {
      {"body is bound first", "POST", "/api/files/file", octet, "", 422,
       R"({"code":602,"message":"file in body is required"})"},
      {"required query absent", "POST", "/api/files/file?name=a", octet, "xy", 422,
       R"({"code":602,"message":"fileSize in query is required"})"},
      {"required query empty", "POST", "/api/files/file?name=a&fileSize=", octet, "xy", 422,
       R"({"code":602,"message":"fileSize in query is required"})"},
      {"integer not a number", "POST", "/api/files/file?name=a&fileSize=abc", octet, "xy", 422,
       R"({"code":601,"message":"fileSize in query must be of type int64: \"abc\""})"},
      {"below the minimum", "POST", "/api/files/file?name=a&fileSize=2&index=0", octet, "xy", 422,
       R"({"code":609,"message":"index in query should be greater than or equal to 1"})"},
      {"body of a type not accepted", "POST", "/api/files/file?name=a&fileSize=2", "Content-Type: text/plain\r\n", "xy",
       415, R"({"code":415,"message":"unsupported media type \"text/plain\", only [application/octet-stream application/json] are allowed"})"},
      {"answer of a type not offered", "GET", "/api/files/file/k", "Accept: text/html\r\n", "", 406,
       R"({"code":406,"message":"unsupported media type requested, only [application/octet-stream application/json] are available"})"},
      {"unknown path", "GET", "/api/files/nothing%20here", "", "", 404,
       R"({"code":404,"message":"path /api/files/nothing%20here was not found"})"},
      {"method not allowed", "PUT", "/api/files/file/k", "", "", 405,
       R"({"code":405,"message":"method PUT is not allowed, but [GET,DELETE] are"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto resp = server_->Do(c.method, c.target, c.headers, c.body);
    EXPECT_EQ(resp.status, c.status);
    EXPECT_EQ(resp.body, c.answer);
    EXPECT_EQ(resp.Get("content-type"), "application/json");
  }
}

TEST_F(FilesFrame, AChunkedBodyOfNothingIsNoBody) {
  // As a length of 0: the body is required, and no media type is asked of it.
  const std::string target = "/api/files/file?name=a&fileSize=2";
  // With a body, text/plain would be refused with 415 as in the table above. Getting 422 for all
  // three shows that the missing body is noticed before its type is looked at.
  for (const char* type : {"Content-Type: application/octet-stream\r\n", "Content-Type: text/plain\r\n", ""}) {
    SCOPED_TRACE(type);
    // Written out by hand because the framing itself is under test: the chunked body consists of
    // the closing chunk of size 0 alone.
    auto r = zc::http::testing::RoundTrip(server_->port(), "POST " + target + " HTTP/1.1\r\nHost: t\r\n" + type +
                                                              "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n");
    EXPECT_EQ(r.status, 422);
    EXPECT_EQ(r.body, R"({"code":602,"message":"file in body is required"})");
  }
  // With bytes in its chunks it is a body.
  auto r = zc::http::testing::RoundTrip(server_->port(), "POST " + target +
                                                            " HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n"
                                                            "2\r\nxy\r\n0\r\n\r\n");
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, R"({"key":"xy/2/a"})"
                    "\n");
}

TEST_F(FilesFrame, AnswerTypesAreChosenFromEveryAcceptField) {
  // A client may send Accept as several fields: they read as one list. The operation has no
  // handler, so an answer type that was found gives 501, none 406.
  const struct {
    // In the first two rows text/html matches nothing on offer and the second field brings the
    // match, so reading just the first field would give 406. A low weight such as q=0.2 or q=0.1
    // still counts as acceptable, and types match in any letter case.
    const char* headers;
    int status;
  } cases[] = {
      {"Accept: text/html\r\nAccept: application/json\r\n", 501},
      {"Accept: text/html\r\naccept: image/png, application/octet-stream;q=0.2\r\n", 501},
      {"Accept: text/html\r\nAccept: image/png\r\n", 406},
      {"Accept: */*;q=0.1\r\n", 501},
      {"Accept: Application/JSON\r\n", 501},
      {"Accept:\r\n", 501},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.headers);
    auto resp = server_->Do("GET", "/api/files/file/k", c.headers, "");
    EXPECT_EQ(resp.status, c.status) << resp.body;
  }
}

TEST_F(FilesFrame, LastValuesBindAndOperationsWithoutHandlersAnswer501) {
  // No Content-Type: the body is taken as application/octet-stream; the last value of a repeated
  // parameter counts; an empty optional value is absent.
  auto resp = server_->Do("POST", "/api/files/file?name=a<b&fileSize=5&fileSize=7&index=2&sign=", "X-Sign: s1\r\n", "xy");
  ASSERT_EQ(resp.status, 200) << resp.body;
  EXPECT_EQ(resp.body, R"({"key":"xy/7/a<b/2/h:s1"})"
                       "\n");

  resp = server_->Do("DELETE", "/api/files/file/k");
  EXPECT_EQ(resp.status, 501);
  // This frame sends the text as a bare JSON string with a line feed, not inside an object with a
  // msg member as the pets frame does.
  EXPECT_EQ(resp.body, "\"operation DeleteFile has not yet been implemented\"\n");
}

// ---- the client generated from the same document ------------------------------------------------

// Counts the requests that reach the wire.
class CountingTransport final : public zc::httpclient::Transport {
 public:
  zc::Result<zc::httpclient::Response> RoundTrip(const zc::httpclient::Request& req) override {
    // Counted before the request goes out, so an attempt that fails on the way is counted too.
    ++sent;
    return zc::httpclient::DefaultTransport()->RoundTrip(req);
  }
  std::atomic<int> sent{0};
};

// Adds a generated client to the running pets server. The base fixture is constructed first, so
// the port is known when Base() is called in this constructor.
class PetsClient : public PetsFrame {
 protected:
  PetsClient() {
    transport_ = std::make_shared<CountingTransport>();
    // Redirects are not followed, or the 303 of Adopt would be replaced by the answer of the page
    // it points to. The transport is shared with the fixture, so the tests can read its counter.
    auto http = std::make_shared<const zc::httpclient::Client>(
        zc::httpclient::ClientOptions{.timeout = std::chrono::seconds(10), .follow_redirects = false, .transport = transport_});
    auto c = zc::pets::Client::New(Base(), {zc::openapi::WithHTTPClient(http)});
    // An ASSERT cannot stand here, as it returns from the function in a way that a constructor
    // does not allow.
    EXPECT_TRUE(c.has_value());
    client_ = *c;
  }
  std::string Base() const { return "http://127.0.0.1:" + std::to_string(server_->port()) + "/api/test"; }
  // Makes an editor that sets the credential. The text is captured by value because the editor is
  // called later, when the argument is gone. An empty Error means success and lets the request go
  // on.
  static zc::openapi::RequestEditorFn As(std::string who) {
    return [who](const zc::Context&, zc::httpclient::Request& req) {
      req.header.Set("Authorization", who);
      return zc::Error();
    };
  }
  std::shared_ptr<CountingTransport> transport_;
  std::shared_ptr<zc::pets::Client> client_;
};

// The values contain the characters that separate parts of a query: a comma, a space, "&", "=" and
// "/". Each must be escaped by the client and decoded by the server, so the handler's text is
// compared with the values as they were set.
TEST_F(PetsClient, ParametersTravelAsTheDocumentSays) {
  zc::pets::ListPetsParams p;
  p.Limit = 3;
  p.Ids = std::vector<int64_t>{1, 2};
  p.Tags = std::vector<std::string>{"x", "y z", "a&b=c"};
  p.Name = "Rex, the 2nd/3rd";
  p.Deep = true;
  p.XRequestId = "r1";
  auto raw = client_->ListPets(zc::Context(), &p, {As("keeper")});
  ASSERT_TRUE(raw.has_value()) << raw.error().Message();
  auto parsed = zc::pets::ParseListPetsResponse(*raw);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->StatusCode(), 200);
  ASSERT_TRUE(parsed->JSON200.has_value()) << parsed->Body;
  ASSERT_EQ(parsed->JSON200->size(), 1u);
  EXPECT_EQ((*parsed->JSON200)[0].Name,
            "limit=3 id=1 id=2 tag=x tag=y z tag=a&b=c name=Rex, the 2nd/3rd deep rid=r1 who=keeper scoped");

  // Optional parameters left out are not sent; a plain flag is sent as it stands.
  zc::pets::ListPetsParams few;
  few.Limit = 1;
  parsed = zc::pets::ParseListPetsResponse(*client_->ListPets(zc::Context(), &few, {As("keeper")}));
  ASSERT_TRUE(parsed.has_value());
  ASSERT_TRUE(parsed->JSON200.has_value()) << parsed->Body;
  EXPECT_EQ((*parsed->JSON200)[0].Name, "limit=1 noname shallow who=keeper scoped");

  // Without the record the required parameter is missing: the server's answer comes back
  // untyped, and the shared call helper judges its status.
  parsed = zc::pets::ParseListPetsResponse(*client_->ListPets(zc::Context(), nullptr, {As("keeper")}));
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->StatusCode(), 400);
  EXPECT_FALSE(parsed->JSON200.has_value());
  EXPECT_EQ(parsed->Body, R"({"msg":"Query argument limit is required, but not found"})");
  // The helper calls the requester, parses the answer and compares its status with the expected
  // one. Here 400 meets an expected 200, so the result is an error that can be matched as a bad
  // request, where the plain parser above returned a value.
  auto judged = zc::httpclient::CodegenReqExec<zc::pets::ListPetsResponse>(
      {.Requester = [&] { return client_->ListPets(zc::Context(), nullptr, {As("keeper")}); },
       .RespParser = zc::pets::ParseListPetsResponse,
       .ExpectedCode = 200});
  ASSERT_FALSE(judged.has_value());
  EXPECT_TRUE(zc::Is(judged.error(), zc::httpclient::ErrHTTPBadRequest()));
}

TEST_F(PetsClient, BodiesAndAnswersOfEveryKind) {
  zc::pets::Pet pet{.Id = 7, .Name = "<Rex & co>"};
  pet.Labels = std::map<std::string, std::string>{{"colour", "brown"}};
  auto created = zc::pets::ParseCreatePetResponse(*client_->CreatePet(zc::Context(), pet, {As("shop")}));
  ASSERT_TRUE(created.has_value());
  EXPECT_EQ(created->StatusCode(), 201);
  ASSERT_TRUE(created->JSON201.has_value()) << created->Body;
  EXPECT_EQ(created->JSON201->Name, "<Rex & co>");
  EXPECT_EQ(created->JSON201->Labels, pet.Labels);

  // The stream form sends the bytes as given.
  created = zc::pets::ParseCreatePetResponse(
      *client_->CreatePetWithBody(zc::Context(), "application/json", "{\"id\":", {As("shop")}));
  ASSERT_TRUE(created.has_value());
  EXPECT_EQ(created->StatusCode(), 400);
  EXPECT_FALSE(created->JSON201.has_value());

  auto got = zc::httpclient::CodegenReqExec<zc::pets::GetPetResponse>(
      {.Requester = [&] { return client_->GetPet(zc::Context(), 42, {As("keeper")}); },
       .RespParser = zc::pets::ParseGetPetResponse,
       .ExpectedCode = 200});
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(got->JSON200->Id, 42);
  EXPECT_EQ(got->JSON200->Name, "<b>&");

  auto card = zc::pets::ParseGetPetCardResponse(*client_->GetPetCard(zc::Context(), 9));
  ASSERT_TRUE(card.has_value());
  EXPECT_EQ(card->Body, "%PDF-9");
  EXPECT_EQ(card->HTTPResponse.header.Get("Content-Type"), "application/pdf");

  zc::pets::AdoptFormdataBody form;
  form.PetId = 5;
  form.Name = "Rex & Max";
  auto adopted = zc::pets::ParseAdoptResponse(*client_->Adopt(zc::Context(), form));
  ASSERT_TRUE(adopted.has_value());
  EXPECT_EQ(adopted->StatusCode(), 303);
  // The space and the "&" were escaped in the form body and decoded by the server, so the name
  // arrives as one field.
  EXPECT_EQ(adopted->HTTPResponse.header.Get("Location"), "/pets/5?n=Rex & Max");

  EXPECT_EQ(zc::pets::ParseCheckPetResponse(*client_->CheckPet(zc::Context(), 1))->StatusCode(), 200);
  EXPECT_EQ(zc::pets::ParseDeletePetResponse(*client_->DeletePet(zc::Context(), 1, {As("keeper")}))->StatusCode(), 204);
}

TEST_F(PetsClient, EditorsRunInOrderAndAFailingOneSendsNothing) {
  // Reuses the fixture's HTTP client, so requests of this second client go through the same
  // counting transport.
  auto c = zc::pets::Client::New(Base() + "/", {zc::openapi::WithHTTPClient(client_->Doer),
                                                zc::openapi::WithRequestEditorFn(As("shop"))});
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ((*c)->Server, Base() + "/");  // no second "/"
  // The client's editor runs first, the call's after it.
  auto created = zc::pets::ParseCreatePetResponse(*(*c)->CreatePet(zc::Context(), zc::pets::Pet{.Id = 3, .Name = "Rex"}));
  EXPECT_EQ(created->StatusCode(), 201) << created->Body;
  // The client's editor sends "shop" with every call, which the keeper scheme refuses. The next
  // call adds its own editor, whose Set replaces the header because it runs later.
  auto refused = zc::pets::ParseGetPetResponse(*(*c)->GetPet(zc::Context(), 3));
  EXPECT_EQ(refused->StatusCode(), 401);
  EXPECT_EQ(refused->Body, "keeper refused");
  EXPECT_EQ(zc::pets::ParseGetPetResponse(*(*c)->GetPet(zc::Context(), 3, {As("keeper")}))->StatusCode(), 200);

  // Copies the counter's present value; earlier calls in this test have already raised it, so the
  // check is for no change and not for zero.
  int before = transport_->sent;
  auto failed = (*c)->GetPet(zc::Context(), 3, {[](const zc::Context&, zc::httpclient::Request&) {
                                                  return zc::NewError("no token at hand");
                                                }});
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Message(), "no token at hand");
  EXPECT_EQ(transport_->sent, before);
}

TEST(OpenAPIClient, RequestsAreBuiltBelowTheServersPath) {
  // Hides the Case of the surrounding namespace within this test; the rows here need other
  // members.
  struct Case {
    const char* server;
    std::string url;  // empty: building fails
  };
  const Case cases[] = {
      {"http://h:1/api/test/", "http://h:1/api/test/pets/12"},
      {"http://h:1/", "http://h:1/pets/12"},
      {"https://h/a/b/", "https://h/a/b/pets/12"},
      {"::not a url", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.server);
    auto req = zc::pets::NewGetPetRequest(c.server, 12);
    if (c.url.empty()) {
      EXPECT_FALSE(req.has_value());
      continue;
    }
    ASSERT_TRUE(req.has_value()) << req.error().Message();
    EXPECT_EQ(req->url, c.url);
    EXPECT_EQ(req->method, "GET");
  }
  // The "%" is escaped as well, so a value that already looks escaped is not decoded into
  // something else at the other end.
  EXPECT_EQ(zc::openapi::PathSegment(std::string("a b/c?d%")), "a%20b%2Fc%3Fd%25");
  // A path value stays one segment of the operation's path: its "/" is not a separator, ".." does
  // not step out of it (a value "." or ".." is refused: it would name the path's own directory or
  // its parent; see AValueNeverStepsOutOfItsSegment).
  for (const auto& [key, url] : std::vector<std::pair<std::string, std::string>>{
           {"a/b c", "http://h:1/api/file/a%2Fb%20c"}, {"..", ""}, {".", ""}, {"../x", "http://h:1/api/file/..%2Fx"},
           {"...", "http://h:1/api/file/..."}}) {
    // The query and the fragment of the server's address are dropped, and the operation's path is
    // put below its path alone.
    auto file = zc::files::NewDownloadFileRequest("http://h:1/api/?q=1#f", key);
    if (url.empty()) {
      ASSERT_FALSE(file.has_value()) << key << ": " << file->url;
      EXPECT_EQ(file.error().Message(), "path value \"" + key + "\" names no resource of its own");
      continue;
    }
    ASSERT_TRUE(file.has_value()) << file.error().Message();
    EXPECT_EQ(file->url, url);
  }
  EXPECT_EQ(zc::openapi::ParamText(0.1), "0.1");
  // This is one beyond 2^53 in size, which a double cannot hold, so the digits would change if
  // integers were written by way of a floating-point number.
  EXPECT_EQ(zc::openapi::ParamText(int64_t{-9007199254740993}), "-9007199254740993");
  // A space becomes "+", an array repeats its name once per element, a nested object travels as
  // its escaped JSON text, and a null member is left out.
  EXPECT_EQ(zc::openapi::FormText(R"({"a":"x y","n":1.5,"f":false,"l":[1,"b"],"o":{"k":1},"z":null})"),
            "a=x+y&n=1.5&f=false&l=1&l=b&o=%7B%22k%22%3A1%7D");
}

// On the wire, a path value reaches the peer as the one segment it fills: the HTTP client takes a
// "." or ".." segment for this directory or its parent (GET /api/files/file/.. would reach the
// peer as GET /api/files/), so such a value is refused before anything is sent.
TEST(OpenAPIClient, AValueNeverStepsOutOfItsSegment) {
  // Guards the list of requests, which the peer's handler extends and the test reads.
  std::mutex mu;
  std::vector<std::string> seen;
  zc::testing::LoopbackServer peer([&](zc::http::ResponseWriter& w, zc::http::Request& r) {
    {
      std::lock_guard lock(mu);
      seen.push_back(r.method + " " + r.target);
    }
    // The status does not matter: any answer makes the call succeed on the client's side, and the
    // test looks at what was sent.
    w.WriteHeader(404);
  });
  auto c = zc::files::Client::New("http://127.0.0.1:" + std::to_string(peer.port()) + "/api/files");
  ASSERT_TRUE(c.has_value()) << c.error().Message();
  struct Case {
    std::string key;
    std::string target;  // what the peer saw; empty: nothing was sent
  };
  // The last row is already escaped by the caller. Its "%" signs are escaped once more, so the
  // peer decodes it to the text "%2E%2E" and not to "..".
  const Case cases[] = {
      {"k1", "/api/files/file/k1"},
      {"..", ""},
      {".", ""},
      {"../k1", "/api/files/file/..%2Fk1"},
      {"%2E%2E", "/api/files/file/%252E%252E"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.key);
    // The lock is taken in a lambda so that it is released before the call below. DeleteFile waits
    // for an answer from the peer, whose handler needs the same mutex; holding it across the call
    // would block both for good.
    const auto before = [&] {
      std::lock_guard lock(mu);
      return seen.size();
    }();
    auto got = (*c)->DeleteFile(zc::Context(), k.key);
    std::lock_guard lock(mu);
    if (k.target.empty()) {
      EXPECT_FALSE(got.has_value());
      EXPECT_EQ(seen.size(), before) << seen.back();
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    // Exactly one request more, so a redirect or a repeated attempt would be noticed; it also
    // makes sure that back() has an element.
    ASSERT_EQ(seen.size(), before + 1);
    EXPECT_EQ(seen.back(), "DELETE " + k.target);
  }
}

TEST(OpenAPIRecords, MembersBeyondTheDeclaredOnes) {
  zc::pets::Feature f;
  f.Enabled = true;
  f.AdditionalProperties = {{"tenant", "t"}, {"clientId", "c"}};
  // Additional members are written among the declared ones, the whole object sorted by key, so
  // enabled stands between clientId and tenant. The level is not written while it is unset.
  EXPECT_EQ(zc::json::Marshal(f), R"({"clientId":"c","enabled":true,"tenant":"t"})");
  f.Level = 3;
  // The map now holds the name of a declared member. The entry from the map takes its place, so
  // the key is written once, with the map's text and not true.
  f.AdditionalProperties = {{"enabled", "from the map"}, {"a<b", "x&y"}};
  EXPECT_EQ(zc::json::Marshal(f), R"({"a\u003cb":"x\u0026y","enabled":"from the map","level":3})");

  zc::pets::Feature in;
  in.Enabled = true;
  in.AdditionalProperties = {{"kept", "1"}};
  // The call returns an error that is false when there is none, so ASSERT_FALSE here means that
  // decoding succeeded.
  ASSERT_FALSE(zc::json::UnmarshalInto("{}", in));
  EXPECT_TRUE(in.Enabled);  // absent members leave the record as it was
  EXPECT_EQ(in.AdditionalProperties, (std::map<std::string, std::string>{{"kept", "1"}}));
  ASSERT_FALSE(zc::json::UnmarshalInto(R"({"enabled":false,"level":2,"tenant":"t"})", in));
  EXPECT_FALSE(in.Enabled);
  EXPECT_EQ(in.Level, 2);
  // The decoded extra members replace the map instead of joining it: "kept" is gone, although the
  // empty object before had left it alone.
  EXPECT_EQ(in.AdditionalProperties, (std::map<std::string, std::string>{{"tenant", "t"}}));

  struct Bad {
    const char* json;
    const char* starts;
  };
  // A wrong type in a declared member and in an additional one give different prefixes: 5 is
  // refused for n because additional values must be strings. The array row asks for an error and
  // leaves its wording open.
  for (const Bad& b : {Bad{R"({"enabled":"yes"})", "error reading 'enabled': "},
                       Bad{R"({"enabled":true,"n":5})", "error unmarshaling field n: "},
                       Bad{R"([1])", ""}}) {
    SCOPED_TRACE(b.json);
    zc::pets::Feature x;
    auto err = zc::json::UnmarshalInto(b.json, x);
    ASSERT_TRUE(err);
    // Searching backwards from position 0 can match at the very start alone, so this tests for a
    // prefix.
    EXPECT_EQ(err.Message().rfind(b.starts, 0), 0u) << err.Message();
  }
}

}  // namespace
