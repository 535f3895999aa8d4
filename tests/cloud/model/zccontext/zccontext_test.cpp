/*
 * Drives the request frame from outside: a hand-made request, a response recorder and FakeServices
 * go into NewContext, and the recorded status, headers, body and log lines are compared with
 * literal text. The answer tests cover envelopes and the masking of logged requests, the accessor
 * tests tokens, paging and path values. The binding tests send Payload in many content types,
 * sound, broken and oversized. The chain tests run handlers through a real router to see where an
 * abort stops them. Contexts work on the caller's request and recorder, so a test can look at both
 * afterwards.
 */
#include <gtest/gtest.h>

#include <msgpuck.h>

#include "cloud/errors/apperror.h"
#include "cloud/model/zccontext/decoders.h"
#include "cloud/model/zccontext/zccontext.h"
#include "common/http/mask.h"
#include "common/http/router.h"
#include "common/http/target.h"
#include "cloud/model/zccontext/fakes.h"

namespace zc::model {
namespace {

using testing::FakeServices;

// Splits the target into its parts the way the accessors expect to find them. The check does not
// end the test: a target that cannot be read is reported and the request is still returned.
http::Request Req(std::string method, std::string target) {
  http::Request r;
  r.method = std::move(method);
  r.target = std::move(target);
  EXPECT_TRUE(http::ReadTarget(r)) << r.target;
  return r;
}

// The binding target: an integer, a text, a flag and a list, so one record shows how a format
// handles numbers, booleans and repeated values. The defaults make a field that was not bound easy
// to tell from one that was.
struct Payload {
  int64_t ID = 0;
  std::string Name;
  bool Active = false;
  std::vector<std::string> Tags;
};

}  // namespace
}  // namespace zc::model

// The namespaces are closed above because a specialization cannot be declared inside an unrelated
// namespace. Payload can still be named as zc::model::Payload from here, although it lives in an
// unnamed namespace.
template <>
struct zc::json::Describe<zc::model::Payload> {
  using T = zc::model::Payload;
  // These names serve the readers of all the formats as well as the JSON writer. With kOmitEmpty a
  // false flag and an empty list are left out, which is why Payload{7, "<b>"} is written below
  // with id and name alone.
  static constexpr auto fields = zc::Fields(Field("id", &T::ID), Field("name", &T::Name),
                                                 Field("active", &T::Active, kOmitEmpty),
                                                 Field("tags", &T::Tags, kOmitEmpty));
};

#include "common/json/codec.h"
// Has to follow both the Describe specialization and the codec header, since it builds the JSON
// code for Payload from them.
ZC_JSON_INSTANTIATE(zc::model::Payload);

namespace zc::model {
namespace {

// An error that carries its own status and key is answered with them, and a plain one becomes a
// 500 whose text does not reach the client. The last case shows that the application error is
// found through a wrapper: the wrapped ErrForbidden still gives 403.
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
    // Answering with an error also aborts the chain, so handlers need no separate abort after it.
    EXPECT_TRUE(ctx.IsAborted());
    EXPECT_EQ(w.Code(), c.status);
    EXPECT_EQ(w.ResultHeader().Get("Content-Type"), "application/json; charset=utf-8");
    // The doubled braces are fmt's escape for single ones. The status is expected twice, in the
    // HTTP code and as statusCode in the body.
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
  // The status is the caller's choice, and the empty Error marks the answer as a success. This
  // context was made without a request ID, so the header must be missing altogether, not present
  // and empty.
  plain.ResponseJSONStatus(201, Payload{1, "a"}, Error());
  EXPECT_EQ(w2.Code(), 201);
  EXPECT_FALSE(w2.ResultHeader().Has("X-Request-Id"));

  http::ResponseRecorder w3;
  ZCContext login = NewContext(w3, r, s);
  // JSONResponseOk uses another envelope than ResponseJSONSuccess: statusCode comes before
  // resultObject and there is no messageKey. The non-fatal error is carried inside the result as
  // warning, and the null second argument adds nothing to the text.
  login.JSONResponseOk(NewAuthTokensResponse({"acc", "ref"}, nullptr, NewError("password expires soon")));
  EXPECT_EQ(w3.Body(),
            R"({"result":"Ok","statusCode":200,"resultObject":{"accessToken":"acc","refreshToken":"ref","warning":"password expires soon"}})");
}

// Places one secret in the query, one in Authorization and one in Cookie, beside a harmless Accept
// header that has to survive the masking.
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
  // The domain set on the context is what puts domainId into the log line, written there as the
  // text "42".
  ctx.SetDomain(d);
  // A true second argument keeps the error out of the log, though the client is still answered.
  ctx.ResponseJSONError(apperror::ErrNotFound(), true);
  EXPECT_TRUE(s.sink->Lines().empty());

  // Answers a second time on the same context; this part looks at the log alone, not at the
  // recorder. Exactly one line must appear, or the reads of lines[0] below would not be about this
  // call.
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
  // Without the second argument the error is logged, so the count in the shared sink goes from one
  // to two.
  other.ResponseJSONError(apperror::ErrNotFound());
  EXPECT_EQ(s.sink->Lines().size(), 2u);
}

// Every credential the logs must never show, one at a time, in the dump of LogHTTPError.
TEST(ZCContextAnswers, DumpMasksEveryCredential) {
  struct Case {
    const char* target;
    const char* header;  // "Name: value", or none
    const char* want;    // in the dump
  };
  // Names match without regard to case, and the name is shown as it was sent: PassWord keeps its
  // capitals and only the value turns into three stars. For streaming keys the secret is a path
  // segment, so it is masked there and a query behind it stays readable.
  const Case cases[] = {
      {"/x?a=1&authToken=SECRET", nullptr, "GET /x?a=1&authToken=*** HTTP/1.1"},
      {"/x?a=1&token=SECRET", nullptr, "GET /x?a=1&token=*** HTTP/1.1"},
      {"/x?a=1&uploaderSign=SECRET", nullptr, "GET /x?a=1&uploaderSign=*** HTTP/1.1"},
      {"/x?a=1&sign=SECRET", nullptr, "GET /x?a=1&sign=*** HTTP/1.1"},
      {"/x?a=1&password=SECRET", nullptr, "GET /x?a=1&password=*** HTTP/1.1"},
      {"/x?PassWord=SECRET", nullptr, "GET /x?PassWord=*** HTTP/1.1"},
      {"/api/v3/streaming/keys/SECRET", nullptr, "GET /api/v3/streaming/keys/*** HTTP/1.1"},
      {"/api/v3/streaming/keys/SECRET?name=n", nullptr, "GET /api/v3/streaming/keys/***?name=n HTTP/1.1"},
      {"/x", "Authorization: Bearer SECRET", "Authorization: ***"},
      {"/x", "Cookie: sid=SECRET", "Cookie: ***"},
      {"/x", "X-Reroz-Auth: SECRET", "X-Reroz-Auth: ***"},
      {"/x", "x-reroz-auth: SECRET", "x-reroz-auth: ***"},
      // The credentials of the system's own services and of tunnel connections.
      {"/x", "X-Service-Token: SECRET", "X-Service-Token: ***"},
      {"/x", "x-service-token: SECRET", "x-service-token: ***"},
      {"/x", "X-Uploader-Sign: SECRET", "X-Uploader-Sign: ***"},
      {"/x", "X-ZarnexReroz-Sign: SECRET", "X-ZarnexReroz-Sign: ***"},
      {"/x", "X-Scim-Proxy-Token: SECRET", "X-Scim-Proxy-Token: ***"},
      {"/x", "X-Reroz-Connkey: SECRET", "X-Reroz-Connkey: ***"},
      {"/x", "X-RerozClient-ConnKey: SECRET", "X-RerozClient-ConnKey: ***"},
      {"/x", "Proxy-Authorization: Basic SECRET", "Proxy-Authorization: ***"},
      {"/x", "X-Api-Key: SECRET", "X-Api-Key: ***"},
  };
  FakeServices s;
  for (const auto& c : cases) {
    auto r = Req("GET", c.target);
    if (c.header) {
      std::string_view h = c.header;
      // Cuts at the first colon and skips the blank after it, so rows must be written as "Name:
      // value" with exactly one blank.
      r.header.Add(h.substr(0, h.find(':')), h.substr(h.find(':') + 2));
    }
    http::ResponseRecorder w;
    ZCContext ctx = NewContext(w, r, s);
    ctx.ResponseJSONError(apperror::ErrNotFound());
    // The sink is shared by all rows and keeps growing; the last line is the one this row has just
    // caused.
    const std::string line = s.sink->Lines().back();
    EXPECT_EQ(line.find("SECRET"), std::string::npos) << line;
    // The log line shows that the secret is gone, and the dump shows what stands in its place.
    // Both are needed, since a dump that dropped the whole field would pass the first check.
    EXPECT_NE(DumpRequestMasked(r).find(c.want), std::string::npos) << DumpRequestMasked(r);
  }
  // Names are compared whole, not by prefix: signature is not sign, tokens is not token and
  // X-Reroz-Authority is not X-Reroz-Auth. The exact dump also fixes the line endings and the
  // blank line at the end.
  auto plain = Req("GET", "/x?signature=kept&tokens=kept");
  plain.header.Add("X-Reroz-Authority", "kept");
  EXPECT_EQ(DumpRequestMasked(plain), "GET /x?signature=kept&tokens=kept HTTP/1.1\r\nX-Reroz-Authority: kept\r\n\r\n");

  // A client's long values are cut, each with its mark, so the line stays short.
  auto huge = Req("GET", "/x?q=" + std::string(100000, 'q'));
  // The mark gives the full length before the cut. The target is "/x?q=" plus 100000 letters, so
  // 100005 bytes, while the header value counts 100000 without its name.
  huge.header.Add("User-Agent", std::string(100000, 'u'));
  http::ResponseRecorder hw;
  ZCContext hctx = NewContext(hw, huge, s);
  hctx.ResponseJSONError(apperror::ErrNotFound());
  const std::string hline = s.sink->Lines().back();
  // The two limits cover the cut values, and the extra 1000 bytes leave room for the marks and the
  // other fields of the line.
  EXPECT_LT(hline.size(), http::kMostLoggedTargetBytes + http::kMostLoggedValueBytes + 1000) << hline.substr(0, 200);
  EXPECT_NE(hline.find("...(cut, 100005 bytes in all)"), std::string::npos);
  EXPECT_NE(hline.find("...(cut, 100000 bytes in all)"), std::string::npos);
}

TEST(ZCContextAccessors, TokensTypesPagingAndPath) {
  FakeServices s;
  http::ResponseRecorder w;
  struct Tok {
    const char* header;
    const char* target;
    const char* want;
  };
  // The prefix "Bearer " is matched with its capital: "bearer abc" comes back whole, not as abc. A
  // missing or empty header falls back to the query, where the first of repeated values wins, and
  // with neither the token is an empty string.
  for (auto t : {Tok{"Bearer abc", "/x", "abc"}, Tok{"bearer abc", "/x", "bearer abc"},
                 Tok{nullptr, "/x?authToken=q1&authToken=q2", "q1"}, Tok{"", "/x?authToken=q1", "q1"},
                 Tok{nullptr, "/x", ""}}) {
    auto r = Req("GET", t.target);
    if (t.header) r.header.Add("Authorization", t.header);
    ZCContext ctx = NewContext(w, r, s);
    EXPECT_EQ(ctx.GetAuthToken(), t.want) << (t.header ? t.header : "-") << " " << t.target;
  }

  // One value holds several types, split at the comma; the slash belongs to the type name.
  auto typed = Req("GET", "/x?type=vms/on-site,device/tunnel");
  EXPECT_EQ(NewContext(w, typed, s).ParseDomainTypesFromContextOrDefault(),
            (std::vector<std::string>{"vms/on-site", "device/tunnel"}));
  // Also serves below as a request without any paging values.
  auto untyped = Req("GET", "/x");
  EXPECT_TRUE(NewContext(w, untyped, s).ParseDomainTypesFromContextOrDefault().empty());

  auto big = Req("GET", "/x?page[limit]=500&page[offset]=3");
  util::ListPageParamsImpl p;
  ASSERT_FALSE(NewContext(w, big, s).FillPageParamsFromContext(p));
  // A limit above 200 is cut to 200 without an error, while the offset is taken as sent.
  EXPECT_EQ(p.Limit(), 200);
  EXPECT_EQ(p.Offset(), 3);
  // A zero limit that the request does not replace ends as the default of 20, so zero does not
  // mean unlimited.
  util::ListPageParamsImpl zero(0, 0);
  ASSERT_FALSE(NewContext(w, untyped, s).FillPageParamsFromContext(zero));
  EXPECT_EQ(zero.Limit(), 20);
  // For a form post the values come from both places: the limit from the body and the offset from
  // the query.
  auto posted = Req("POST", "/x?page[offset]=7");
  posted.header.Add("Content-Type", "application/x-www-form-urlencoded");
  posted.body = "page[limit]=30";
  util::ListPageParamsImpl fromForm;
  ASSERT_FALSE(NewContext(w, posted, s).FillPageParamsFromContext(fromForm));
  EXPECT_EQ(fromForm.Limit(), 30);
  EXPECT_EQ(fromForm.Offset(), 7);
  // The cap works upwards only. A negative limit passes through, so code that uses the value
  // cannot count on it being positive.
  auto negative = Req("GET", "/x?page[limit]=-3000000000");
  util::ListPageParamsImpl kept;
  ASSERT_FALSE(NewContext(w, negative, s).FillPageParamsFromContext(kept));
  EXPECT_EQ(kept.Limit(), -3000000000);  // taken as given, not cut to 32 bits

  auto path = Req("GET", "/d/abc");
  // No router runs here, so the path parameter it would fill in is added by hand.
  path.params.push_back({"domainId", "abc"});
  // A path value that is not a number gives 0 and no error, so 0 has to be read as "no valid ID".
  EXPECT_EQ(NewContext(w, path, s).GetDomainIDFromPath(), 0);
  path.params[0].value = "15";
  EXPECT_EQ(NewContext(w, path, s).GetDomainIDFromPath(), 15);
}

TEST(ZCContextBinding, JSONWithReadLimit) {
  FakeServices s;
  http::ResponseRecorder w;
  const std::string body = R"({"id":5,"name":"ab"})";  // 20 bytes
  auto r = Req("POST", "/x");
  r.header.Add("Content-Type", "application/json; charset=utf-8");
  r.body = body;
  Payload p;
  ZCContext ctx = NewContext(w, r, s);
  // Ten bytes are allowed and the body has twenty. Unlike Bind, this call leaves the answer to its
  // caller, so the recorder must still show no status.
  auto err = ctx.BindWithReadLimit(p, 10);
  ASSERT_TRUE(err);
  EXPECT_EQ(err, ErrBodyTooLarge());
  EXPECT_EQ(err.Message(), "http: request body too large");
  EXPECT_EQ(w.Code(), 0);  // no answer of its own

  // The body stays readable only with the keep flag and a successful bind.
  struct Case {
    const char* name;
    std::string method, contentType, body;
    int64_t limit;
    bool keep;
    bool ok;
    std::string left;
  };
  // The limit includes its own value: the 20-byte body binds at 20 and is refused at 19. A
  // negative limit refuses even a two-byte body. A failed bind leaves the body empty in spite of
  // the keep flag, so a caller cannot read it again after an error.
  const Case cases[] = {
      {"kept", "POST", "application/json", body, 20, true, true, body},
      {"not kept", "POST", "application/json", body, 20, false, true, ""},
      {"kept but too large", "POST", "application/json", body, 19, true, false, ""},
      {"kept but broken", "POST", "application/json", "{bad", 20, true, false, ""},
      {"negative limit", "POST", "application/json", "{}", -1, true, false, ""},
      {"urlencoded not kept", "POST", "application/x-www-form-urlencoded", "id=5", 20, false, true, ""},
      {"urlencoded kept", "PUT", "application/x-www-form-urlencoded", "id=5", 20, true, true, "id=5"},
      // The query binding reads no body: neither the limit nor the flag touches it.
      {"query", "GET", "", body, 1, false, true, body},
  };
  for (const auto& c : cases) {
    // The query carries the same id as the bodies. The GET row needs it, as its body is not read.
    auto req = Req(c.method, "/x?id=5");
    if (!c.contentType.empty()) req.header.Add("Content-Type", c.contentType);
    req.body = c.body;
    http::ResponseRecorder rec;
    ZCContext bc = NewContext(rec, req, s);
    Payload got;
    auto e = bc.BindWithReadLimit(got, c.limit, c.keep);
    EXPECT_EQ(!e, c.ok) << c.name << ": " << (e ? e.Message() : "");
    if (c.ok) EXPECT_EQ(got.ID, 5) << c.name;
    // Checks the caller's own request, which the bind empties or restores in place.
    EXPECT_EQ(req.body, c.left) << c.name;
    EXPECT_EQ(rec.Code(), 0) << c.name;
  }

  // The same request with a broken body, still declared as JSON. The recorder had no status until
  // now, so the 400 below can only come from Bind, which also aborts and writes no envelope.
  r.body = "{bad";
  Payload q;
  ZCContext failing = NewContext(w, r, s);
  EXPECT_TRUE(failing.Bind(q));
  EXPECT_TRUE(failing.IsAborted());
  EXPECT_EQ(w.Code(), 400);
  EXPECT_TRUE(w.Body().empty());
}

// A paging value that does not read is the binding's 400: the chain stops there, nothing later
// answers 500.
TEST(ZCContextChain, BadPagingIsAnswered400AndStopsTheChain) {
  FakeServices s;
  http::Router router;
  int listed = 0;
  int answered = 0;
  // The first handler just returns on an error, with no answer or abort of its own. The test
  // therefore shows that FillPageParamsFromContext does both, or listed would be counted.
  router.GET("/list", Handle(s, {[&](ZCContext& c) {
                                   util::ListPageParamsImpl page;
                                   if (auto err = c.FillPageParamsFromContext(page); err) return;
                                   ++answered;
                                   c.ResponseJSONSuccess(page.Limit());
                                 },
                                 [&](ZCContext&) { ++listed; }}));
  // A word, a fraction, a number too large for 64 bits and a broken percent escape: four ways for
  // a value not to read.
  for (const char* target : {"/list?page[limit]=many", "/list?page[offset]=1.5", "/list?page[limit]=99999999999999999999",
                             "/list?page[limit]=%zz"}) {
    http::ResponseRecorder w;
    auto r = Req("GET", target);
    router.ServeHTTP(w, r);
    EXPECT_EQ(w.Code(), 400) << target;
    EXPECT_TRUE(w.Body().empty()) << target;
  }
  // Checked before the good requests below, since those raise answered.
  EXPECT_EQ(answered, 0);
  EXPECT_EQ(listed, 0);
  http::ResponseRecorder w;
  // An empty value is not a bad one: it counts as no limit given and yields the default 20.
  auto r = Req("GET", "/list?page[limit]=");
  router.ServeHTTP(w, r);
  EXPECT_EQ(w.Code(), 200);
  EXPECT_EQ(w.Body(), R"({"result":"Ok","resultObject":20,"messageKey":"","statusCode":200})");
  // The limit is a 64-bit integer: beyond 32 bits it still reads, and is capped.
  http::ResponseRecorder capped;
  auto big = Req("GET", "/list?page[limit]=99999999999");
  router.ServeHTTP(capped, big);
  EXPECT_EQ(capped.Body(), R"({"result":"Ok","resultObject":200,"messageKey":"","statusCode":200})");
}

TEST(ZCContextChain, AbortStopsLaterHandlersAndMissingDomainIsInternal) {
  FakeServices s;
  http::Router router;
  std::vector<std::string> ran;
  // The first handler answers with an error and does not call Next. The abort that comes with the
  // answer is what keeps the second from running.
  router.GET("/d/:domainId", Handle(s, {[&](ZCContext& c) {
                                          ran.push_back("first");
                                          c.ResponseJSONError(apperror::ErrForbidden(), true);
                                        },
                                        [&](ZCContext&) { ran.push_back("second"); }}));
  // Here the first handler passes control on, and the second asks for a domain that nothing has
  // set.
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
  // That is treated as a programming error: the exception travels out through the router instead
  // of becoming an answer. The recorded "9" shows that the first handler had run and that the
  // router had filled the path parameter.
  EXPECT_THROW(router.ServeHTTP(w2, r2), log::PanicException);
  EXPECT_EQ(ran.back(), "9");
}

// Encodes the same record as the text bodies below. The map count of 4 must match the number of
// pairs written, as MessagePack has no end mark. Each call returns the position after what it
// wrote, so the text runs from buf to p: 31 bytes here, well inside the buffer, whose size is not
// checked.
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
  // Each row must bind to the same record. In the urlencoded row tags=x is in the body and tags=y
  // in the query, so the expected order x, y puts body values first; that row also shows that 1
  // reads as true. The XML root may have any name, payload in one row and p in the other.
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
    // Stops at the first failure, as the field checks mean nothing when the bind has failed.
    ASSERT_FALSE(err) << c.name << ": " << err.Message();
    EXPECT_EQ(p.ID, 5) << c.name;
    EXPECT_EQ(p.Name, "ab") << c.name;
    EXPECT_TRUE(p.Active) << c.name;
    EXPECT_EQ(p.Tags, (std::vector<std::string>{"x", "y"})) << c.name;
  }

  // Rows that look close to valid. A form post fails on a bad escape in its query even though its
  // body is sound, because both are parsed. A multipart body needs its closing delimiter: the part
  // for id is complete in one row and still refused. The msgpack row gives its length explicitly,
  // so the bytes are taken by count.
  const Case bad[] = {
      {"number text", "GET", "/x?id=five", nullptr, ""},
      {"bad escape in the query", "GET", "/x?name=%zz", nullptr, ""},
      {"bad escape in the body", "POST", "/x", "application/x-www-form-urlencoded", "name=%zz"},
      {"semicolon in the body", "POST", "/x", "application/x-www-form-urlencoded", "id=5;name=a"},
      {"bad escape in the query of a form post", "POST", "/x?name=%zz", "application/x-www-form-urlencoded", "id=5"},
      {"multipart without boundary", "POST", "/x", "multipart/form-data",
       "--XyZ\r\nContent-Disposition: form-data; name=\"id\"\r\n\r\n5\r\n--XyZ--\r\n"},
      {"multipart cut short", "POST", "/x", "multipart/form-data; boundary=XyZ",
       "--XyZ\r\nContent-Disposition: form-data; name=\"id\"\r\n\r\n5"},
      {"multipart without closing delimiter", "POST", "/x", "multipart/form-data; boundary=XyZ",
       "--XyZ\r\nContent-Disposition: form-data; name=\"id\"\r\n\r\n5\r\n--XyZ\r\n"},
      {"multipart garbage", "POST", "/x", "multipart/form-data; boundary=XyZ", "id=5&name=ab"},
      {"multipart empty", "POST", "/x", "multipart/form-data; boundary=XyZ", ""},
      {"multipart broken part header", "POST", "/x", "multipart/form-data; boundary=XyZ",
       "--XyZ\r\nContent-Disposition form-data\r\n\r\n5\r\n--XyZ--\r\n"},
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
    // Only the fact of an error is checked here, not its text; what matters to a client is the 400
    // and the stopped chain.
    EXPECT_TRUE(ctx.Bind(p)) << c.name;
    EXPECT_EQ(w.Code(), 400) << c.name;
    EXPECT_TRUE(ctx.IsAborted()) << c.name;
  }

  // What multipart senders do that is still sound: a preamble, bare line feeds, blanks after a
  // delimiter, a file part (left out), text after the closing delimiter.
  const Case lenient[] = {
      {"multipart with preamble and epilogue", "POST", "/x", "multipart/form-data; boundary=\"XyZ\"",
       "preamble\r\n--XyZ\r\nContent-Disposition: form-data; name=\"name\"\r\n\r\nab\r\n"
       "--XyZ \r\nContent-Disposition: form-data; name=\"name\"; filename=\"f.txt\"\r\n\r\nfile\r\n"
       "--XyZ\r\nContent-Disposition: form-data; name=\"id\"\r\n\r\n5\r\n--XyZ--\r\nepilogue"},
      {"multipart with line feeds", "POST", "/x", "multipart/form-data; boundary=XyZ",
       "--XyZ\nContent-Disposition: form-data; name=\"id\"\n\n5\n--XyZ\nContent-Disposition: form-data;\n"
       " name=\"name\"\n\nab\n--XyZ--"},
  };
  // The line feed row also folds a header: the line with the name starts with a blank and
  // continues the Content-Disposition above it. Every row names a content type, so no null check
  // is needed.
  for (const auto& c : lenient) {
    auto r = Req(c.method, c.target);
    r.header.Add("Content-Type", c.contentType);
    r.body = c.body;
    http::ResponseRecorder w;
    ZCContext ctx = NewContext(w, r, s);
    Payload p;
    auto err = ctx.Bind(p);
    ASSERT_FALSE(err) << c.name << ": " << err.Message();
    // The id is in the last or the first part, so the text around the parts and the skipped file
    // part must not disturb it.
    EXPECT_EQ(p.ID, 5) << c.name;
  }
}

// Reserves the full size first, so that bodies of 100000 pieces are built without repeated
// copying. A count of zero gives an empty text.
std::string Repeat(std::string_view s, size_t n) {
  std::string out;
  out.reserve(s.size() * n);
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

// Bodies that took the process down or ate its memory. Each must be refused with the binding's
// 400, quickly, and leave the process serving.
// A POST of the body under the content type bound into p; w gets the answer of a refusal.
Error BindPost(http::ResponseRecorder& w, const char* content_type, const std::string& body, Payload& p) {
  // Services, request and context live only for this call. What the caller can check afterwards is
  // the returned error, the recorder and the payload.
  FakeServices s;
  auto r = Req("POST", "/x");
  r.header.Add("Content-Type", content_type);
  r.body = body;
  ZCContext ctx = NewContext(w, r, s);
  return ctx.Bind(p);
}

TEST(ZCContextBinding, HostileBodiesAreRefused) {
  // Eight levels of aliases, each standing for nine of the level below (9^8 texts).
  std::string laughs = "a: &a [\"lol\",\"lol\",\"lol\",\"lol\",\"lol\",\"lol\",\"lol\",\"lol\",\"lol\"]\n";
  // Adds levels b to h on top of a, eight in all. The second line of the text reads b: &b [*a,*a,
  // and so on with nine aliases, so full expansion would give 43046721 texts from a body of a few
  // hundred bytes.
  for (char c = 'b'; c <= 'h'; ++c) {
    laughs += fmt::format("{0}: &{0} [", c);
    // Subtracting from a char gives an int, which fmt would print as a number; the cast turns it
    // back into the letter of the level below.
    for (int i = 0; i < 9; ++i) laughs += fmt::format("{}*{}", i ? "," : "", static_cast<char>(c - 1));
    laughs += "]\n";
  }
  // Few aliases of one long text: small to send, far beyond the size budget once decoded.
  std::string wide = "s: &s " + std::string(1 << 20, 'x') + "\nl: [" + Repeat("*s,", 99) + "*s]\n";
  // The wide body above holds 100 aliases of a text of 1 MiB: about 1 MiB to send and about 100
  // MiB once decoded. No nesting is involved, so the size budget has to catch it, not the depth
  // limit.
  struct Case {
    const char* name;
    const char* contentType;
    std::string body;
    Error want;  // nil: any error
  };
  // Where the reason matters the row names the error, so a body refused for some other fault does
  // not pass as a depth check. The XML and the nested TOML arrays are properly closed, which
  // leaves the depth as the reason to refuse them. The dotted TOML rows have no brackets inside
  // each other; 99999 times "a." and a last "a" make 100000 levels from the dots alone.
  const Case cases[] = {
      {"yaml alias inside itself", "application/yaml", "a: &a [*a]", {}},
      {"yaml alias inside itself, in a map", "application/yaml", "a: &a {b: *a}", {}},
      {"yaml alias expansion", "application/yaml", laughs, {}},
      {"yaml aliases beyond the size budget", "application/x-yaml", wide, decoders::ErrTooLarge()},
      {"yaml 100000 flow levels", "application/yaml", Repeat("[", 100000), decoders::ErrTooDeep()},
      {"xml 50000 levels", "application/xml", Repeat("<a>", 50000) + Repeat("</a>", 50000), decoders::ErrTooDeep()},
      {"toml dotted header 100000 levels", "application/toml", "[" + Repeat("a.", 99999) + "a]\n",
       decoders::ErrTooDeep()},
      {"toml dotted key 100000 levels", "application/toml", Repeat("a.", 99999) + "a = 1\n", decoders::ErrTooDeep()},
      {"toml nested arrays", "application/toml", "x = " + Repeat("[", 200) + Repeat("]", 200), decoders::ErrTooDeep()},
      {"msgpack 100000 levels", "application/msgpack", Repeat("\x91", 100000) + "\x90", decoders::ErrTooDeep()},
      {"json 100000 levels", "application/json", Repeat("[", 100000), {}},
  };
  for (const auto& c : cases) {
    http::ResponseRecorder w;
    Payload p;
    auto err = BindPost(w, c.contentType, c.body, p);
    ASSERT_TRUE(err) << c.name;
    // Is also accepts a wrapped error, so the binding may add context to the decoder's error
    // without breaking this check.
    if (c.want) EXPECT_TRUE(Is(err, c.want)) << c.name << ": " << err.Message();
    EXPECT_EQ(w.Code(), 400) << c.name;
    EXPECT_TRUE(w.Body().empty()) << c.name;
  }
}

// A text that the store cannot hold is refused in a body of any media type, as in a JSON one:
// the bound record would otherwise carry it to the database, which refuses it (a 500).
TEST(ZCContextBinding, TextsTheStoreCannotHoldAreRefusedInEveryContentType) {
  using namespace std::string_literals;
  struct Case {
    const char* name;
    const char* contentType;
    std::string body;
    const char* want;
  };
  // The s suffix keeps the NUL bytes, since a plain literal turned into a string would end at the
  // first one. The msgpack text is split in two because the letter a is a hex digit and would be
  // read as part of the escape before it. YAML and TOML send the NUL as an escape, so the check
  // has to look at decoded values, not at the raw body.
  const Case cases[] = {
      {"form", "application/x-www-form-urlencoded", "name=a%00b", "name holds a NUL character"},
      {"form, not UTF-8", "application/x-www-form-urlencoded", "name=a%ffb", "body is not valid UTF-8"},
      {"multipart", "multipart/form-data; boundary=XX",
       "--XX\r\nContent-Disposition: form-data; name=\"name\"\r\n\r\na\0b\r\n--XX--\r\n"s, "name holds a NUL character"},
      {"yaml", "application/yaml", "name: \"a\\0b\"\n", "name holds a NUL character"},
      {"toml", "application/toml", "name = \"a\\u0000b\"\n", "name holds a NUL character"},
      {"msgpack", "application/msgpack", "\x81\xa4name\xa3" "a\0b"s, "name holds a NUL character"},
  };
  for (const auto& c : cases) {
    http::ResponseRecorder w;
    Payload p;
    auto err = BindPost(w, c.contentType, c.body, p);
    ASSERT_TRUE(err) << c.name;
    // A NUL is reported with the name of the field, while bytes that are not UTF-8 are reported
    // for the body as a whole.
    EXPECT_EQ(err.Message(), c.want) << c.name;
    EXPECT_EQ(w.Code(), 400) << c.name;
  }
  // The same texts without the NUL are bound.
  http::ResponseRecorder w;
  // Shows that the refusals above come from the NUL or the bad byte and not from the form itself.
  Payload p;
  EXPECT_FALSE(BindPost(w, "application/x-www-form-urlencoded", "name=ab", p));
  EXPECT_EQ(p.Name, "ab");
}

// The nesting a TOML text gives, read without the parser: quoted dots, brackets in texts and
// comments, and numbers open no level.
TEST(ZCContextBinding, TOMLDepthBeforeParsing) {
  // Long enough that counting even one of these runs of dots as levels would be plain to see in
  // the result.
  const std::string many(200, '.');
  struct Case {
    std::string text;
    int depth;
  };
  // The parts of the header, the parts of the key and the open brackets add up, and the deepest
  // place counts. For [a.b] with d = [[1], [2]] that is 2 + 1 + 2 = 5. An inline table adds its
  // keys and nothing for its braces: a, b, c gives 3. A new header starts again, so f under [e]
  // does not build on [a]. Empty text counts as 1.
  const Case cases[] = {
      {"", 1},
      {"a = 1", 1},
      {"a.b.c = 1", 3},
      {"[a.b]\nc = 1\nd = [[1], [2]]", 5},
      {"[[a.b]]\nc = 1", 3},
      {"[ a . b ]", 3},
      {"\"" + many + "\" = 1\n'" + many + "' = 2", 1},
      {"a = \"[[[[{{{" + many + "\"\nb = '''\n[[[[\n''' # [[[[ " + many + "\nc = \"\"\"\"q\"\"\"\"", 1},
      {"a = [1.5, 2.5, 3.5, 4.5, 5.5, 6.5, 7.5, 8.5]\n", 2},
      {"a = {b.c = 1, d = {e = 2}}", 3},
      {"a = [\n  {b = 1},\n  [2, [3]],\n]\nc.d = 1", 4},
      {"[a]\nb.c.d = 1\n[e]\nf = 1", 4},
      {"a = \"\\\"[[[[\"", 1},
  };
  for (const auto& c : cases) EXPECT_EQ(decoders::TOMLDepth(c.text), c.depth) << c.text;
}

// One depth limit for every content type: a body nested a little less deep than the JSON
// reader's limit binds, one a little deeper is refused.
TEST(ZCContextBinding, OneDepthLimitForEveryContentType) {
  // Builds a map of two pairs, id and x, where x holds n arrays inside each other around an empty
  // one. MessagePack arrays state their count at the start, so nothing has to be closed at the
  // end.
  auto msgpack = [&](int n) {
    char head[32];
    char* p = mp_encode_map(head, 2);
    p = mp_encode_str(p, "id", 2);
    p = mp_encode_uint(p, 5);
    p = mp_encode_str(p, "x", 1);
    return std::string(head, p) + Repeat("\x91", n) + "\x90";
  };
  struct Form {
    const char* name;
    const char* contentType;
    std::function<std::string(int)> body;
  };
  // Each form puts a sound id next to a nested x, a name Payload does not have. The dotted TOML
  // forms repeat n - 1 times and add a last part to reach n, so n must be at least 1.
  const Form forms[] = {
      {"json", "application/json", [&](int n) { return R"({"id":5,"x":)" + Repeat("[", n) + Repeat("]", n) + "}"; }},
      {"xml", "application/xml", [&](int n) { return "<p><id>5</id>" + Repeat("<x>", n) + Repeat("</x>", n) + "</p>"; }},
      {"yaml", "application/yaml", [&](int n) { return "id: 5\nx: " + Repeat("[", n) + Repeat("]", n) + "\n"; }},
      {"toml array", "application/toml", [&](int n) { return "id = 5\nx = " + Repeat("[", n) + Repeat("]", n) + "\n"; }},
      {"toml header", "application/toml", [&](int n) { return "id = 5\n[" + Repeat("x.", n - 1) + "x]\n"; }},
      {"toml dotted key", "application/toml", [&](int n) { return "id = 5\n" + Repeat("x.", n - 1) + "x = 1\n"; }},
      {"msgpack", "application/msgpack", msgpack},
  };
  FakeServices s;
  for (const auto& f : forms) {
    // Formats differ by a level or so in what they add around the nesting: the JSON body has its
    // outer object, the msgpack one an outer map and an inner empty array. Four levels to either
    // side keep that difference from deciding the result.
    for (int depth : {json::kMaxDepth - 4, json::kMaxDepth + 4}) {
      auto r = Req("POST", "/x");
      r.header.Add("Content-Type", f.contentType);
      r.body = f.body(depth);
      http::ResponseRecorder w;
      ZCContext ctx = NewContext(w, r, s);
      Payload p;
      auto err = ctx.Bind(p);
      if (depth < json::kMaxDepth) {
        EXPECT_FALSE(err) << f.name << " " << depth << ": " << err.Message();
        // The id must arrive although x matches no field: unknown content is skipped, but its
        // depth still counts against the limit.
        EXPECT_EQ(p.ID, 5) << f.name;
      } else {
        EXPECT_TRUE(err) << f.name << " " << depth;
        EXPECT_EQ(w.Code(), 400) << f.name;
      }
    }
  }
}

}  // namespace
}  // namespace zc::model
