// The adapter against a stand-in of the analytics back end on loopback (the back end itself is
// another program's service, not built here yet).
#include "data/auth/auth.h"

#include <atomic>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "common/context.h"
#include "common/http/server.h"
#include "support/gate_opener.h"
#include "support/system.h"

namespace zc::data::auth {
namespace {

using namespace std::chrono_literals;

class FakeBackend {
 public:
  FakeBackend()
      : server_(http::Threaded([this](http::ResponseWriter& w, http::Request& r) { Serve(w, r); }),
                {.addr = "127.0.0.1:0", .event_loops = 1}) {
    EXPECT_FALSE(server_.Listen());
    thread_ = std::thread([this] { server_.Serve(); });
  }
  ~FakeBackend() {
    server_.Close();
    thread_.join();
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(server_.Port()) + "/api/v1/zd-backend"; }
  void Set(std::string query, int status, std::string body) {
    std::lock_guard lock(mu_);
    answers_[std::move(query)] = {status, std::move(body)};
  }
  // Each answer waits for gate first.
  void HoldUntil(std::shared_future<void> gate) {
    std::lock_guard lock(mu_);
    gate_ = std::move(gate);
  }
  int Calls() const { return calls_; }
  std::string LastPath() {
    std::lock_guard lock(mu_);
    return last_;
  }

 private:
  void Serve(http::ResponseWriter& w, http::Request& r) {
    ++calls_;
    std::this_thread::sleep_for(50ms);  // long enough for overlapping callers to meet
    std::shared_future<void> gate;
    {
      std::lock_guard lock(mu_);
      gate = gate_;
    }
    if (gate.valid()) gate.wait();
    std::lock_guard lock(mu_);
    last_ = r.path;
    auto it = answers_.find(r.raw_query);
    if (it == answers_.end()) {
      w.WriteHeader(404);
      return;
    }
    w.Header().Set("Content-Type", "application/json");
    w.WriteHeader(it->second.first);
    (void)w.Write(it->second.second);
  }
  std::mutex mu_;
  std::map<std::string, std::pair<int, std::string>> answers_;
  std::shared_future<void> gate_;
  std::atomic<int> calls_{0};
  std::string last_;
  http::Server server_;
  std::thread thread_;
};

TEST(Authenticator, TokenTypesAndCachedAnswers) {
  FakeBackend be;
  be.Set("token=share-1", 200, R"({"userId":"u1","tokenType":"shareToken","teamId":"t1","domains":[3,10]})");
  be.Set("token=acc", 200,
         R"({"userId":"u2","userRerozId":7,"teamRerozId":9,"domainId":4,"tokenType":"ACCESSTOKEN",)"
         R"("permissions":{"canViewMonitoring":true,"canEditDashboardsInMarketplace":true}})");
  be.Set("token=none", 200, R"({"userId":"u3"})");
  be.Set("token=42", 200, R"({"userId":"token-42","tokenType":"accessToken"})");
  be.Set("userId=42", 200, R"({"userId":"user-42","tokenType":"accessToken"})");
  auto a = ZarnexDataAuthenticator::New(be.URL());
  ASSERT_TRUE(a);

  auto wrong = (*a)->AuthByToken("share-1");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().Message(), "token refused: wrong token type");
  EXPECT_TRUE(Is(wrong.error(), ErrRefused()));
  auto share = (*a)->AuthByShareToken("share-1");
  ASSERT_TRUE(share);
  EXPECT_EQ(share->Domains, (std::vector<int64_t>{3, 10}));
  EXPECT_EQ(be.Calls(), 1);
  EXPECT_EQ(be.LastPath(), "/api/v1/zd-backend/secured/auth/zarnexnet");

  auto acc = (*a)->AuthByToken("acc");
  ASSERT_TRUE(acc) << acc.error().Message();
  EXPECT_EQ(acc->TokenType, "ACCESSTOKEN");
  EXPECT_EQ(acc->UserRerozID, 7);
  EXPECT_TRUE(acc->Permissions.CanViewMonitoring);
  EXPECT_TRUE(acc->Permissions.CanCreateAndEditDashboardsInMarketplace);
  EXPECT_FALSE(acc->Permissions.CanReports);

  auto none = (*a)->AuthByToken("none");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "token refused: wrong token type");

  EXPECT_EQ((*a)->AuthByToken("42")->UserID, "token-42");
  EXPECT_EQ((*a)->AuthByZarnexNetUserID(42)->UserID, "user-42");
}

TEST(Authenticator, OverlappingCallsShareOneRequest) {
  FakeBackend be;
  be.Set("token=new", 200, R"({"userId":"u","tokenType":"domainToken"})");
  auto a = ZarnexDataAuthenticator::New(be.URL());
  std::vector<std::thread> ts;
  std::atomic<int> ok{0};
  for (int i = 0; i < 6; ++i) ts.emplace_back([&] { ok += (*a)->AuthByToken("new").has_value(); });
  for (auto& t : ts) t.join();
  EXPECT_EQ(ok, 6);
  EXPECT_EQ(be.Calls(), 1);
}

// A back end that fails (5xx, unreachable) said nothing about the token: the next call asks
// again and is admitted as soon as the back end answers, while a refusal stays like an answer.
TEST(Authenticator, BackEndFailuresAreNeverKept) {
  FakeBackend be;
  be.Set("token=secret-token", 500, R"({"message":"db down"})");
  be.Set("token=revoked", 401, "");
  auto a = ZarnexDataAuthenticator::New(be.URL());
  auto first = (*a)->AuthByToken("secret-token");
  ASSERT_FALSE(first);
  EXPECT_NE(first.error().Message().find("[GET /secured/auth/zarnexnet][500] getAuthClaimsInternalServerError"),
            std::string::npos) << first.error().Message();
  EXPECT_EQ(first.error().Message().find("secret-token"), std::string::npos) << first.error().Message();
  EXPECT_FALSE((*a)->AuthByToken("secret-token"));
  EXPECT_EQ(be.Calls(), 2);  // asked again, not answered from a cache
  be.Set("token=secret-token", 200, R"({"tokenType":"accessToken"})");
  EXPECT_TRUE((*a)->AuthByToken("secret-token"));  // the very next call, with the back end back
  EXPECT_EQ(be.Calls(), 3);
  EXPECT_TRUE((*a)->AuthByToken("secret-token"));  // the answer is kept
  EXPECT_EQ(be.Calls(), 3);

  auto refused = (*a)->AuthByToken("revoked");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().Message().find("[GET /secured/auth/zarnexnet][401] getAuthClaimsUnauthorized"),
            std::string::npos);
  EXPECT_TRUE(Is(refused.error(), ErrRefused()));
  EXPECT_FALSE(Is(first.error(), ErrRefused())) << "a back end that failed refused nothing";
  // No error names the token's cache key (a digest of the token).
  EXPECT_EQ(refused.error().Message().find("token:"), std::string::npos) << refused.error().Message();
  EXPECT_EQ(first.error().Message().find("memoize key"), std::string::npos) << first.error().Message();
  EXPECT_FALSE((*a)->AuthByToken("revoked"));
  EXPECT_EQ(be.Calls(), 4);  // a refusal stays cached like an answer

  auto down = ZarnexDataAuthenticator::New("http://127.0.0.1:1/x");
  auto unreachable = (*down)->AuthByToken("tok-123");
  ASSERT_FALSE(unreachable);
  EXPECT_EQ(unreachable.error().Message().find("tok-123"), std::string::npos) << unreachable.error().Message();
  EXPECT_FALSE(Is(unreachable.error(), ErrRefused()));
  EXPECT_FALSE(ZarnexDataAuthenticator::New("::bad url"));
}

// A text longer than any token the cloud issues is refused without a question to the back end:
// the question carries the token in its query, escaped up to three times as long, and past a
// request head's bound (the client's, the back end's) could not be sent at all, which used to
// read as a back end that could not be asked ("come again") rather than a refusal. A token at the
// bound is asked about as any other.
TEST(Authenticator, ATokenLongerThanAnyIssuedIsRefusedWithoutAsking) {
  FakeBackend be;
  auto a = ZarnexDataAuthenticator::New(be.URL());
  ASSERT_TRUE(a);
  const std::vector<std::string> tokens = {
      std::string(kLongestToken + 1, 'a'),
      "Bearer " + std::string(kLongestToken - 6, 'a'),
      std::string(400000, '%'),
      std::string(1u << 20, 'a'),
  };
  for (const auto& t : tokens) {
    SCOPED_TRACE(t.size());
    auto r = (*a)->AuthByToken(t);
    ASSERT_FALSE(r);
    EXPECT_TRUE(Is(r.error(), ErrRefused())) << r.error().Message();
    EXPECT_EQ(r.error().Message(), "token refused: the token is longer than any issued");
    auto share = (*a)->AuthByShareToken(t);
    ASSERT_FALSE(share);
    EXPECT_TRUE(Is(share.error(), ErrRefused())) << share.error().Message();
  }
  EXPECT_EQ(be.Calls(), 0);

  const std::string longest(kLongestToken, '%');
  std::string escaped;
  for (size_t i = 0; i < longest.size(); ++i) escaped += "%25";
  be.Set("token=" + escaped, 200, R"({"userId":"u-longest","tokenType":"accessToken"})");
  auto at_bound = (*a)->AuthByToken(longest);
  ASSERT_TRUE(at_bound) << at_bound.error().Message();
  EXPECT_EQ(at_bound->UserID, "u-longest");
  EXPECT_EQ(be.Calls(), 1);
}

// A caller whose request ends while another caller's check of the same token is under way leaves
// at once with its own end, which refuses nothing; that check goes on, and its answer is kept
// for the next caller. So for an access and a share token, cancelled or past its deadline.
TEST(Authenticator, ACallerWhoseRequestEndsDoesNotWaitForAnothersCheck) {
  struct Case {
    const char* what;
    bool share;
    bool by_deadline;
  };
  const Case cases[] = {
      {"an access token, cancelled", false, false},
      {"an access token, past its deadline", false, true},
      {"a share token, cancelled", true, false},
      {"a share token, past its deadline", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeBackend be;
    be.Set("token=slow", 200, std::string(R"({"userId":"u","tokenType":")") + (c.share ? "shareToken" : "accessToken") +
                                  R"("})");
    std::promise<void> gate;
    be.HoldUntil(gate.get_future().share());
    auto a = ZarnexDataAuthenticator::New(be.URL());
    ASSERT_TRUE(a);
    auto check = [&](const Context& ctx) {
      return c.share ? (*a)->AuthByShareToken(ctx, "slow") : (*a)->AuthByToken(ctx, "slow");
    };
    auto first = std::async(std::launch::async, [&] { return check(Context::Background()); });
    // Opens the gate however the case ends, before the first check is waited for.
    zc::testing::GateOpener opener{gate};
    ASSERT_TRUE(zc::testing::Eventually([&] { return be.Calls() == 1; }));
    auto [ending, end] = c.by_deadline ? WithDeadline(Context::Background(), std::chrono::steady_clock::now())
                                       : WithCancel(Context::Background());
    if (!c.by_deadline) end();
    auto left = check(ending);
    ASSERT_FALSE(left);
    EXPECT_TRUE(Is(left.error(), c.by_deadline ? ErrDeadlineExceeded() : ErrCanceled())) << left.error().Message();
    EXPECT_FALSE(Is(left.error(), ErrRefused())) << left.error().Message();
    EXPECT_EQ(be.Calls(), 1) << "nothing more was asked";
    opener.Open();
    auto got = first.get();
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->UserID, "u");
    EXPECT_TRUE(check(Context::Background()));
    EXPECT_EQ(be.Calls(), 1) << "kept";
  }
}

}  // namespace
}  // namespace zc::data::auth
