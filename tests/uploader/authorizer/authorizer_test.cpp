#include "uploader/authorizer/authorizer.h"

#include <atomic>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "common/httpclient/loopback_server.h"
#include "uploader/authorizer/sign.h"
#include "uploader/model/errors.h"

namespace zc::uploader::authorizer {
namespace {

using namespace std::chrono_literals;

// The back end's call-back cannot run here (its program is not built in this test), so a
// loopback peer answers as the back end would.
struct BackEnd {
  std::mutex mu;
  std::string path, method, body, content_type, accept;
  int status = 204;
  std::string answer;
  std::chrono::milliseconds delay{0};
  std::atomic<int> calls{0};

  testing::LoopbackPeer server{[this](http::ResponseWriter& w, http::Request& r) {
    ++calls;
    std::chrono::milliseconds d;
    {
      std::lock_guard lock(mu);
      path = r.path;
      method = r.method;
      body = r.body;
      content_type = std::string(r.header.Get("Content-Type"));
      accept = std::string(r.header.Get("Accept"));
      d = delay;
    }
    if (d.count() > 0) std::this_thread::sleep_for(d);
    w.WriteHeader(status);
    if (!answer.empty()) (void)w.Write(answer);
  }};
};

config::Config Cfg(std::string type, std::string url) {
  config::Config c;
  c.AuthorizerType = std::move(type);
  c.AuthorizerURL = std::move(url);
  c.RequestsSignSecret = "shared-secret-of-the-authorizer-tests";
  return c;
}

TEST(Authorizer, KindsByExactName) {
  for (std::string bad : {"Default", "", "TEST"}) {
    auto a = NewAuthorizer(Cfg(bad, "http://127.0.0.1:1"));
    ASSERT_FALSE(a) << bad;
    EXPECT_NE(a.error().Message().find("\"" + bad + "\""), std::string::npos) << a.error().Message();
  }
  EXPECT_FALSE(NewAuthorizer(Cfg("default", "http://bad host/")));
  ASSERT_TRUE(NewAuthorizer(Cfg("default", "http://127.0.0.1:1")));
}

// Signs keyed with an empty or short secret could be made by anyone: no kind is built with one.
TEST(Authorizer, AnEmptyOrShortSignSecretIsRefusedNamingItsKey) {
  for (std::string type : {"test", "default"}) {
    for (auto [secret, why] : {std::pair<std::string, std::string>{"", "is empty"},
                               {"sign", "is 4 bytes long"},
                               {std::string(31, 's'), "is 31 bytes long"}}) {
      auto c = Cfg(type, "http://127.0.0.1:1");
      c.RequestsSignSecret = secret;
      auto a = NewAuthorizer(c);
      ASSERT_FALSE(a) << type << " " << secret;
      EXPECT_EQ(a.error().Message(), "UPLOADER_REQUESTS_SIGN_SECRET " + why + ": set a random secret of at least 32 bytes");
    }
    auto c = Cfg(type, "http://127.0.0.1:1");
    c.RequestsSignSecret = std::string(32, 's');
    EXPECT_TRUE(NewAuthorizer(c)) << type;
  }
}

TEST(Authorizer, TestKindRefusesUnsignedRequestsAndChecksSigns) {
  auto a = NewAuthorizer(Cfg("test", ""));
  ASSERT_TRUE(a);
  Error err = (*a)->Authorize(Context(), {});
  auto h = model::HTTPErrorOf(err);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->Status(), 403);
  std::string sign = (*a)->CalculateSign("key-1");
  EXPECT_EQ(sign, HMACSign("shared-secret-of-the-authorizer-tests", "key-1"));
  EXPECT_TRUE((*a)->ValidateSign(sign, "key-1"));
  EXPECT_FALSE((*a)->ValidateSign(sign, "key-2"));
}

TEST(Authorizer, CallBackAnswers) {
  BackEnd be;
  auto a = NewAuthorizer(Cfg("default", be.server.URL()));
  ASSERT_TRUE(a);
  struct Case {
    int status;
    std::string answer;
    int want_status;  // 0: allowed; -1: a plain failure
    std::string want_text;
  };
  for (const auto& c : std::vector<Case>{
           {200, R"({"dailySize":10,"entityId":"7","entityType":"domain","monthlySize":20})", 0, ""},
           {200, "", 0, ""},
           {204, "", 0, ""},
           {400, R"({"error":"bad things","result":"x"})", 400, "bad things"},
           {403, R"({"error":"no access"})", 403, "no access"},
           {403, R"({"result":"no error field"})", 403, ""},
           {403, "", 403, ""},
           {500, R"({"error":"db down"})", -1, "db down"},
           {401, R"({"error":"who"})", -1, "[POST /uploader/auth] authorizeRequest (status 401)"},
           {403, "not json", -1, ""},
       }) {
    SCOPED_TRACE(c.status);
    SCOPED_TRACE(c.answer);
    be.status = c.status;
    be.answer = c.answer;
    Error err = (*a)->Authorize(Context(), {});
    if (c.want_status == 0) {
      EXPECT_FALSE(err) << err.Message();
      continue;
    }
    ASSERT_TRUE(err);
    auto h = model::HTTPErrorOf(err);
    if (c.want_status > 0) {
      ASSERT_TRUE(h) << err.Message();
      EXPECT_EQ(h->Status(), c.want_status);
      EXPECT_EQ(h->Description(), c.want_text);
    } else {
      EXPECT_FALSE(h) << err.Message();
      if (!c.want_text.empty()) EXPECT_EQ(err.Message(), c.want_text);
    }
  }
}

TEST(Authorizer, CallBackCarriesTheRequestHeadersToTheBaseURLPath) {
  BackEnd be;
  auto a = NewAuthorizer(Cfg("default", be.server.URL() + "/api/internal/"));
  ASSERT_TRUE(a);
  http::Header h;
  h.Add("authorization", "Bearer t");
  h.Add("X-REQUEST-ID", "r1");
  h.Add("x-multi", "a");
  h.Add("X-Multi", "b");
  h.Add("Host", "uploader:8001");
  ASSERT_FALSE((*a)->Authorize(Context(), h));
  std::lock_guard lock(be.mu);
  EXPECT_EQ(be.method, "POST");
  EXPECT_EQ(be.path, "/api/internal/uploader/auth");
  EXPECT_EQ(be.content_type, "application/json");
  EXPECT_EQ(be.accept, "application/json");
  EXPECT_EQ(be.body, R"({"Authorization":["Bearer t"],"X-Multi":["a","b"],"X-Request-Id":["r1"]})");
  EXPECT_EQ(be.calls.load(), 1);
}

TEST(Authorizer, CallBackEndsWithItsContext) {
  BackEnd be;
  be.delay = 2s;
  auto a = NewAuthorizer(Cfg("default", be.server.URL()));
  ASSERT_TRUE(a);
  auto [ctx, cancel] = WithTimeout(Context(), 300ms);
  auto start = std::chrono::steady_clock::now();
  Error err = (*a)->Authorize(ctx, {});
  cancel();
  EXPECT_TRUE(err);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
}

TEST(Authorizer, CanonicalHeaderKeys) {
  EXPECT_EQ(CanonicalHeaderKey("content-type"), "Content-Type");
  EXPECT_EQ(CanonicalHeaderKey("X-UPLOADER-SIGN"), "X-Uploader-Sign");
  EXPECT_EQ(CanonicalHeaderKey("x_under"), "X_under");
  EXPECT_EQ(CanonicalHeaderKey("bad header"), "bad header");
}

}  // namespace
}  // namespace zc::uploader::authorizer
