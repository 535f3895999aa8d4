// The query API under the service's budget of result rows, on a stand-in engine whose large
// queries wait for the test: requests beyond the budget at once are asked to come again while
// those within it run, small queries pass beside large ones, and every share is given back once
// its answer is written, its query failed or its client left.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "common/fiber/fiber.h"
#include "common/http/server.h"
#include "common/http/test_client.h"
#include "common/metrics/metrics.h"
#include "data/query/fakes.h"
#include "data/query/rest/rest.h"

namespace zc::data::query::rest {
namespace {

using namespace std::chrono_literals;

// Rows as many as a query's limit; a query of more than kSmall rows waits for the gate, and fails
// while failing is set.
class GatedEngine final : public engine::Engine {
 public:
  static constexpr int64_t kSmall = 10;
  mutable std::atomic<int> waiting{0};
  std::atomic<bool> open{false};
  std::atomic<bool> failing{false};

  Result<engine::Rows> Exec(const engine::EventsTables&, const engine::EventsFieldsDescriptors&,
                            const engine::SQLStatementBuilder& statement, const Context& ctx) const override {
    const auto* q = dynamic_cast<const engine::Query*>(&statement);
    const int64_t limit = q ? q->GetLimit() : 1;
    if (limit > kSmall) {
      ++waiting;
      while (!open && !ctx.Err()) fiber::SleepFor(5ms);
      --waiting;
    }
    if (failing) return Fail(NewError("store failed"));
    engine::Rows rows(static_cast<size_t>(limit));
    for (auto& r : rows) r.Put("type", loose::Value(std::string("detector")));
    return rows;
  }
  Result<engine::Statement> GetQueryPreview(const engine::EventsTables&, const engine::EventsFieldsDescriptors&,
                                            const engine::SQLStatementBuilder&) const override {
    return engine::Statement{};
  }
  Result<engine::Rows> GetLatestEventsTime(int64_t, const Context&) const override { return engine::Rows{}; }
};

bool WaitFor(const std::function<bool()>& cond) {
  for (int i = 0; i < 500 && !cond(); ++i) std::this_thread::sleep_for(10ms);
  return cond();
}

struct Surface {
  std::shared_ptr<GatedEngine> engine = std::make_shared<GatedEngine>();
  // Four answers of the most rows (1000) at once, and small ones beside them.
  std::shared_ptr<ResultBudget> budget =
      ResultBudget::New({.rows = 4500, .small = GatedEngine::kSmall, .patience = 300ms, .trim_after = 0});
  metrics::Registry registry;  // the query metrics' own
  std::shared_ptr<http::Router> router;
  std::shared_ptr<http::Server> server;
  std::thread serving;
  uint16_t port = 0;

  Surface() {
    auto dictionary = std::make_shared<testing::FakeDictionary>();
    dictionary->tables = {"events"};
    Services s;
    s.query = std::make_shared<Service>(engine, dictionary, std::make_shared<testing::FakeNext>(),
                                        std::make_shared<testing::FakeCloud>(), 1000, budget);
    s.dictionary = dictionary;
    s.metrics = std::make_shared<Registry>(registry);
    HandlerOptions opts;
    opts.auth_by_token = [](const Context&, std::string_view) -> Result<auth::ZarnexDataClaims> {
      auth::ZarnexDataClaims c;
      c.TeamID = "aaaaaaaa-0000-4000-8000-000000000001";
      c.Domains = {1};
      c.DomainID = 1;
      return c;
    };
    opts.auth_by_share_token = opts.auth_by_token;
    auto requests = std::make_shared<middleware::MetricsRegistry>(std::make_shared<metrics::Registry>(), "query");
    router = NewHandler(s, opts, requests, requests->Handler());
    server = std::make_shared<http::Server>(*router, http::ServerOptions{.addr = "127.0.0.1:0"});
    if (auto err = server->Listen(); err) throw std::runtime_error(err.Message());
    serving = std::thread([this] { (void)server->Serve(); });
    port = static_cast<uint16_t>(std::stoi(server->Addr().substr(server->Addr().rfind(':') + 1)));
  }
  ~Surface() {
    engine->open = true;
    server->Close();
    serving.join();
  }
};

std::string Query(int limit) {
  return fmt::format(R"({{"table":"events","fields":[{{"field":"event.type"}}],"filter":{{"period":{{"type":"forever"}}}},"limit":{}}})",
                     limit);
}

std::string Post(const std::string& path, const std::string& body) {
  return fmt::format(
      "POST /api/v2/zd-query{} HTTP/1.1\r\nHost: test\r\nAuthorization: Bearer t\r\nContent-Type: application/json\r\n"
      "Content-Length: {}\r\nConnection: close\r\n\r\n{}",
      path, body.size(), body);
}

http::testing::Response Send(uint16_t port, const std::string& path, const std::string& body) {
  return http::testing::RoundTrip(port, Post(path, body));
}

TEST(QueryBudget, RequestsBeyondTheBudgetComeAgainWhileThoseWithinItAndSmallOnesRun) {
  Surface s;
  // Four answers of 1000 rows, held in the store until the gate opens.
  std::vector<std::future<http::testing::Response>> large;
  for (int i = 0; i < 4; ++i) large.push_back(std::async(std::launch::async, [&] { return Send(s.port, "/query", Query(1000)); }));
  ASSERT_TRUE(WaitFor([&] { return s.engine->waiting == 4; }));
  EXPECT_EQ(s.budget->Held(), 4000u);

  const std::string busy = R"({"message":"query results held at once are at the service's bound: ask again shortly"})" "\n";
  struct Case {
    const char* name;
    std::string path, body;
    int status;
    std::string answer;  // "" : not compared
  } cases[] = {
      {"a fifth large query", "/query", Query(1000), 503, busy},
      {"a query without a limit counts as the most rows",
       "/query", R"({"table":"events","fields":[{"field":"event.type"}],"filter":{"period":{"type":"forever"}}})", 503, busy},
      {"a batch of large items together", "/query/batch", "[" + Query(300) + "," + Query(300) + "]", 503, busy},
      {"a pivoted export", "/query/csv",
       R"({"query":)" + Query(1000) + R"(,"pivot":{"row":["type"],"column":"type","value":"type"},"separator":",","displayHeader":true})", 503,
       R"({"code":503,"message":"query results held at once are at the service's bound: ask again shortly"})"},
      {"a small query beside them", "/query", Query(5), 200, ""},
      {"a small batch beside them", "/query/batch", "[" + Query(3) + "," + Query(4) + "]", 200, ""},
  };
  for (const auto& c : cases) {
    const auto started = std::chrono::steady_clock::now();
    auto r = Send(s.port, c.path, c.body);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    if (c.status == 503) EXPECT_EQ(r.Get("retry-after"), "1") << c.name;
    if (!c.answer.empty()) EXPECT_EQ(r.body, c.answer) << c.name;
    if (c.status == 200) EXPECT_LT(std::chrono::steady_clock::now() - started, 250ms) << c.name << " waited";
  }
  EXPECT_EQ(s.budget->Held(), 4000u) << "the small ones gave theirs back";

  s.engine->open = true;
  for (auto& f : large) {
    auto r = f.get();
    EXPECT_EQ(r.status, 200) << r.body.substr(0, 200);
    EXPECT_GT(r.body.size(), 1000u * 10);
  }
  EXPECT_TRUE(WaitFor([&] { return s.budget->Held() == 0; })) << s.budget->Held();
}

TEST(QueryBudget, EveryShareIsGivenBackOnSuccessOnFailureAndWhenTheClientLeaves) {
  struct Case {
    const char* name;
    std::string path, body;
    bool fail;   // the store fails the query
    bool leave;  // the client closes its connection while the query runs
    int status;  // 0: the client left
  } cases[] = {
      {"a query answered", "/query", Query(1000), false, false, 200},
      {"a batch answered", "/query/batch", "[" + Query(500) + "," + Query(500) + "]", false, false, 200},
      {"a query the store fails", "/query", Query(1000), true, false, 500},
      {"a batch the store fails", "/query/batch", "[" + Query(500) + "]", true, false, 500},
      {"a query whose client left", "/query", Query(1000), false, true, 0},
      {"a batch whose client left", "/query/batch", "[" + Query(1000) + "]", false, true, 0},
  };
  for (const auto& c : cases) {
    Surface s;
    s.engine->failing = c.fail;
    if (c.leave) {
      {
        http::testing::Conn conn(s.port);
        conn.Send(Post(c.path, c.body));
        ASSERT_TRUE(WaitFor([&] { return s.engine->waiting == 1; })) << c.name;
        EXPECT_EQ(s.budget->Held(), 1000u) << c.name;
      }
      std::this_thread::sleep_for(50ms);
      s.engine->open = true;
    } else {
      s.engine->open = true;
      auto r = Send(s.port, c.path, c.body);
      EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body.substr(0, 200);
    }
    EXPECT_TRUE(WaitFor([&] { return s.budget->Held() == 0; })) << c.name << ": " << s.budget->Held();
    // What was given back is there for the next: four large answers fit at once again.
    std::vector<ResultBudget::SharePtr> four;
    for (int i = 0; i < 4; ++i) {
      auto share = s.budget->Take(Context(), 1000);
      ASSERT_TRUE(share) << c.name << " #" << i;
      four.push_back(std::move(*share));
    }
  }
}

// The route reads at most 4 MiB of body: a statement takes at most 65,535 values, and a list of
// that many ids is well inside it, while a body past it is refused from its length, unread.
TEST(QueryRoute, BodiesPastFourMiBAreRefusedUnreadAndTheLargestUsefulQueryIsServed) {
  Surface s;
  s.engine->open = true;
  std::string ids;
  for (int i = 0; i < 65535; ++i) ids += fmt::format(R"({}"c{}")", i ? "," : "", i);
  const std::string in_list = fmt::format(
      R"({{"table":"events","fields":[{{"field":"event.type"}}],"filter":{{"period":{{"type":"forever"}},)"
      R"("Conditions":[{{"Field":"camera","Operation":"in","Value":[{}]}}]}},"limit":5}})",
      ids);
  auto padded = [](std::string body, size_t size) {
    body.insert(body.size() - 1, size - body.size(), ' ');
    return body;
  };
  constexpr size_t kBound = 4u << 20;
  struct Case {
    const char* name;
    std::string body;
    int status;
  } cases[] = {
      {"an in list of 65,535 ids", in_list, 200},
      {"a body of just the bound", padded(Query(5), kBound), 200},
      {"a byte past the bound", padded(Query(5), kBound + 1), 413},
      {"a query of 16 MiB", padded(in_list, 16u << 20), 413},
  };
  for (const auto& c : cases) {
    auto r = Send(s.port, "/query", c.body);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body.substr(0, 200);
  }
  // The routes that read the same query in another wrapping take no more.
  for (const char* route : {"/query/csv", "/query/preview"}) {
    for (const auto& c : cases) {
      if (c.status != 413) continue;
      auto r = Send(s.port, route, c.body);
      EXPECT_EQ(r.status, 413) << route << ", " << c.name << ": " << r.body.substr(0, 200);
    }
  }
  EXPECT_EQ(s.budget->Held(), 0u);
}

}  // namespace
}  // namespace zc::data::query::rest
