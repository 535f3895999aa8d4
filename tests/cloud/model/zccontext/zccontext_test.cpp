#include <gtest/gtest.h>

#include <msgpuck.h>

#include "cloud/model/apperror/apperror.h"
#include "cloud/model/zccontext/zccontext.h"
#include "common/http/router.h"
#include "cloud/model/zccontext/fakes.h"

namespace zc::model {
namespace {

using testing::FakeServices;

http::Request Req(std::string method, std::string target) {
  http::Request r;
  r.method = std::move(method);
  r.target = target;
  auto q = target.find('?');
  r.raw_path = target.substr(0, q);
  r.path = r.raw_path;
  if (q != std::string::npos) r.raw_query = target.substr(q + 1);
  return r;
}

struct Payload {
  int64_t ID = 0;
  std::string Name;
  bool Active = false;
  std::vector<std::string> Tags;
};

}  // namespace
}  // namespace zc::model

template <>
struct zc::json::Describe<zc::model::Payload> {
  using T = zc::model::Payload;
  static constexpr auto fields = std::make_tuple(Field("id", &T::ID), Field("name", &T::Name),
                                                 Field("active", &T::Active, kOmitEmpty),
                                                 Field("tags", &T::Tags, kOmitEmpty));
};

#include "common/json/codec.h"
ZC_JSON_INSTANTIATE(zc::model::Payload);

namespace zc::model {
namespace {

TEST(ZCContextAnswers, ErrorEnvelopes) {
  FakeServices s;
  struct Case {
    Error err;
    int status;
    const char* key;
  };
  const Case cases[] = {
      {apperror::ErrNotFound(), 404, "error.not.found"},
      {NewError("plain failure"), 500, "internal.server.error"},
      {apperror::ErrInternal(), 500, "internal.server.error"},
      {Errorf("wrapped: {}", apperror::ErrForbidden()), 403, "error.forbidden"},
  };
  for (const auto& c : cases) {
    http::ResponseRecorder w;
    auto r = Req("GET", "/x");
    ZCContext ctx = NewContext(w, r, s);
    ctx.ResponseJSONError(c.err);
    EXPECT_TRUE(ctx.IsAborted());
    EXPECT_EQ(w.Code(), c.status);
    EXPECT_EQ(w.ResultHeader().Get("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(w.Body(), fmt::format(R"({{"result":"Error","resultObject":null,"messageKey":"{}","statusCode":{}}})",
                                    c.key, c.status));
  }
}

TEST(ZCContextAnswers, SuccessEnvelopeAndRequestIDHeader) {
  FakeServices s;
  http::ResponseRecorder w;
  auto r = Req("GET", "/x");
  ZCContext ctx = NewContext(w, r, s, {}, "req-1");
  ctx.ResponseJSONSuccess(Payload{7, "<b>"});
  EXPECT_EQ(w.Code(), 200);
  EXPECT_EQ(w.ResultHeader().Get("X-Request-Id"), "req-1");
  EXPECT_EQ(w.Body(), R"({"result":"Ok","resultObject":{"id":7,"name":"\u003cb\u003e"},"messageKey":"","statusCode":200})");

  http::ResponseRecorder w2;
  ZCContext plain = NewContext(w2, r, s);
  plain.ResponseJSONStatus(201, Payload{1, "a"}, Error());
  EXPECT_EQ(w2.Code(), 201);
  EXPECT_FALSE(w2.ResultHeader().Has("X-Request-Id"));

  http::ResponseRecorder w3;
  ZCContext login = NewContext(w3, r, s);
  login.JSONResponseOk(NewAuthTokensResponse({"acc", "ref"}, nullptr, NewError("password expires soon")));
  EXPECT_EQ(w3.Body(),
            R"({"result":"Ok","statusCode":200,"resultObject":{"accessToken":"acc","refreshToken":"ref","warning":"password expires soon"}})");
}

TEST(ZCContextAnswers, ErrorLoggingWithMaskedDump) {
  FakeServices s;
  http::ResponseRecorder w;
  auto r = Req("GET", "/zn/v1/x?authToken=SECRET1&a=1");
  r.header.Add("Authorization", "Bearer SECRET2");
  r.header.Add("Cookie", "sid=SECRET3");
  r.header.Add("Accept", "text/plain");
  ZCContext ctx = NewContext(w, r, s, {}, "rid");
  auto d = std::make_shared<Domain>();
  d->ID = 42;
  ctx.SetDomain(d);
  ctx.ResponseJSONError(apperror::ErrNotFound(), true);
  EXPECT_TRUE(s.sink->Lines().empty());

  ctx.ResponseJSONError(apperror::ErrNotFound(), false);
  auto lines = s.sink->Lines();
  ASSERT_EQ(lines.size(), 1u);
  const auto& line = lines[0];
  for (const char* secret : {"SECRET1", "SECRET2", "SECRET3"}) EXPECT_EQ(line.find(secret), std::string::npos) << line;
  EXPECT_NE(line.find(R"("logTag":"httpError")"), std::string::npos) << line;
  EXPECT_NE(line.find(R"("domainId":"42")"), std::string::npos) << line;
  EXPECT_NE(line.find(R"("xRequestId":"rid")"), std::string::npos) << line;
  EXPECT_NE(line.find(R"("level":"warning")"), std::string::npos) << line;
  EXPECT_NE(line.find("Accept: text/plain"), std::string::npos) << line;

  http::ResponseRecorder w2;
  ZCContext other = NewContext(w2, r, s);
  other.ResponseJSONError(apperror::ErrNotFound());
  EXPECT_EQ(s.sink->Lines().size(), 2u);
}

TEST(ZCContextAccessors, TokensTypesPagingAndPath) {
  FakeServices s;
  http::ResponseRecorder w;
  struct Tok {
    const char* header;
    const char* target;
    const char* want;
  };
  for (auto t : {Tok{"Bearer abc", "/x", "abc"}, Tok{"bearer abc", "/x", "bearer abc"},
                 Tok{nullptr, "/x?authToken=q1&authToken=q2", "q1"}, Tok{"", "/x?authToken=q1", "q1"},
                 Tok{nullptr, "/x", ""}}) {
    auto r = Req("GET", t.target);
    if (t.header) r.header.Add("Authorization", t.header);
    ZCContext ctx = NewContext(w, r, s);
    EXPECT_EQ(ctx.GetAuthToken(), t.want) << (t.header ? t.header : "-") << " " << t.target;
  }

  auto typed = Req("GET", "/x?type=vms/on-site,device/tunnel");
  EXPECT_EQ(NewContext(w, typed, s).ParseDomainTypesFromContextOrDefault(),
            (std::vector<std::string>{"vms/on-site", "device/tunnel"}));
  auto untyped = Req("GET", "/x");
  EXPECT_TRUE(NewContext(w, untyped, s).ParseDomainTypesFromContextOrDefault().empty());

  auto big = Req("GET", "/x?page[limit]=500&page[offset]=3");
  util::ListPageParamsImpl p;
  ASSERT_FALSE(NewContext(w, big, s).FillPageParamsFromContext(p));
  EXPECT_EQ(p.Limit(), 200);
  EXPECT_EQ(p.Offset(), 3);
  util::ListPageParamsImpl zero(0, 0);
  ASSERT_FALSE(NewContext(w, untyped, s).FillPageParamsFromContext(zero));
  EXPECT_EQ(zero.Limit(), 20);
  auto bad = Req("GET", "/x?page[limit]=many");
  EXPECT_TRUE(NewContext(w, bad, s).FillPageParamsFromContext(p));

  auto path = Req("GET", "/d/abc");
  path.params.push_back({"domainId", "abc"});
  EXPECT_EQ(NewContext(w, path, s).GetDomainIDFromPath(), 0);
  path.params[0].value = "15";
  EXPECT_EQ(NewContext(w, path, s).GetDomainIDFromPath(), 15);
}

TEST(ZCContextBinding, JSONWithReadLimit) {
  FakeServices s;
  http::ResponseRecorder w;
  auto r = Req("POST", "/x");
  r.header.Add("Content-Type", "application/json; charset=utf-8");
  r.body = R"({"id":5,"name":"ab"})";  // 20 bytes
  Payload p;
  ZCContext ctx = NewContext(w, r, s);
  auto err = ctx.BindWithReadLimit(p, 10);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "http: request body too large");
  EXPECT_EQ(w.Code(), 0);  // no answer of its own
  ASSERT_FALSE(ctx.BindWithReadLimit(p, 20, true));
  EXPECT_EQ(p.ID, 5);
  EXPECT_EQ(r.body, R"({"id":5,"name":"ab"})");

  r.body = "{bad";
  Payload q;
  ZCContext failing = NewContext(w, r, s);
  EXPECT_TRUE(failing.Bind(q));
  EXPECT_TRUE(failing.IsAborted());
  EXPECT_EQ(w.Code(), 400);
  EXPECT_TRUE(w.Body().empty());
}

TEST(ZCContextChain, AbortStopsLaterHandlersAndMissingDomainIsInternal) {
  FakeServices s;
  http::Router router;
  std::vector<std::string> ran;
  router.GET("/d/:domainId", Handle(s, {[&](ZCContext& c) {
                                          ran.push_back("first");
                                          c.ResponseJSONError(apperror::ErrForbidden(), true);
                                        },
                                        [&](ZCContext&) { ran.push_back("second"); }}));
  router.GET("/e/:domainId", Handle(s, {[&](ZCContext& c) {
                                          ran.push_back(c.GetPathStringParam("domainId"));
                                          c.Next();
                                        },
                                        [&](ZCContext& c) { (void)c.GetDomainFromContext(); }}));
  http::ResponseRecorder w;
  auto r = Req("GET", "/d/1");
  router.ServeHTTP(w, r);
  EXPECT_EQ(ran, (std::vector<std::string>{"first"}));
  EXPECT_EQ(w.Code(), 403);

  http::ResponseRecorder w2;
  auto r2 = Req("GET", "/e/9");
  EXPECT_THROW(router.ServeHTTP(w2, r2), log::PanicException);
  EXPECT_EQ(ran.back(), "9");
}

std::string MsgPackBody() {
  char buf[256];
  char* p = mp_encode_map(buf, 4);
  p = mp_encode_str(p, "id", 2);
  p = mp_encode_uint(p, 5);
  p = mp_encode_str(p, "name", 4);
  p = mp_encode_str(p, "ab", 2);
  p = mp_encode_str(p, "active", 6);
  p = mp_encode_bool(p, true);
  p = mp_encode_str(p, "tags", 4);
  p = mp_encode_array(p, 2);
  p = mp_encode_str(p, "x", 1);
  p = mp_encode_str(p, "y", 1);
  return std::string(buf, p);
}

TEST(ZCContextBinding, EveryContentType) {
  struct Case {
    const char* name;
    const char* method;
    const char* target;
    const char* contentType;
    std::string body;
  };
  const std::string boundary = "XyZ";
  const Case cases[] = {
      {"query of GET", "GET", "/x?id=5&name=ab&active=true&tags=x&tags=y", nullptr, ""},
      {"urlencoded", "POST", "/x?tags=y", "application/x-www-form-urlencoded", "id=5&name=ab&active=1&tags=x"},
      {"json", "POST", "/x", "application/json", R"({"id":5,"name":"ab","active":true,"tags":["x","y"]})"},
      {"xml", "POST", "/x", "application/xml; charset=utf-8",
       "<payload><id>5</id><name>ab</name><active>true</active><tags>x</tags><tags>y</tags></payload>"},
      {"text xml", "POST", "/x", "text/xml", "<p><id>5</id><name>ab</name><active>true</active><tags>x</tags><tags>y</tags></p>"},
      {"yaml", "PUT", "/x", "application/x-yaml", "id: 5\nname: ab\nactive: true\ntags: [x, y]\n"},
      {"toml", "POST", "/x", "application/toml", "id = 5\nname = \"ab\"\nactive = true\ntags = [\"x\", \"y\"]\n"},
      {"msgpack", "POST", "/x", "application/x-msgpack", MsgPackBody()},
      {"multipart", "POST", "/x", "multipart/form-data; boundary=XyZ",
       "--XyZ\r\nContent-Disposition: form-data; name=\"id\"\r\n\r\n5\r\n"
       "--XyZ\r\nContent-Disposition: form-data; name=\"name\"\r\n\r\nab\r\n"
       "--XyZ\r\nContent-Disposition: form-data; name=\"active\"\r\n\r\ntrue\r\n"
       "--XyZ\r\nContent-Disposition: form-data; name=\"tags\"\r\n\r\nx\r\n"
       "--XyZ\r\nContent-Disposition: form-data; name=\"tags\"\r\n\r\ny\r\n--XyZ--\r\n"},
  };
  FakeServices s;
  for (const auto& c : cases) {
    auto r = Req(c.method, c.target);
    if (c.contentType) r.header.Add("Content-Type", c.contentType);
    r.body = c.body;
    http::ResponseRecorder w;
    ZCContext ctx = NewContext(w, r, s);
    Payload p;
    auto err = ctx.Bind(p);
    ASSERT_FALSE(err) << c.name << ": " << err.Message();
    EXPECT_EQ(p.ID, 5) << c.name;
    EXPECT_EQ(p.Name, "ab") << c.name;
    EXPECT_TRUE(p.Active) << c.name;
    EXPECT_EQ(p.Tags, (std::vector<std::string>{"x", "y"})) << c.name;
  }

  const Case bad[] = {
      {"number text", "GET", "/x?id=five", nullptr, ""},
      {"broken xml", "POST", "/x", "application/xml", "<p><id>5</p>"},
      {"broken yaml", "POST", "/x", "application/yaml", "id: [5"},
      {"broken toml", "POST", "/x", "application/toml", "id = = 5"},
      {"broken msgpack", "POST", "/x", "application/msgpack", std::string("\x85\xa2id", 4)},
      {"protobuf", "POST", "/x", "application/x-protobuf", "\x08\x05"},
  };
  for (const auto& c : bad) {
    auto r = Req(c.method, c.target);
    if (c.contentType) r.header.Add("Content-Type", c.contentType);
    r.body = c.body;
    http::ResponseRecorder w;
    ZCContext ctx = NewContext(w, r, s);
    Payload p;
    EXPECT_TRUE(ctx.Bind(p)) << c.name;
    EXPECT_EQ(w.Code(), 400) << c.name;
  }
}

}  // namespace
}  // namespace zc::model
