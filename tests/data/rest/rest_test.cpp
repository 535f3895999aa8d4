// The writer's REST frame and the shared middleware, served on loopback.
#include "data/writer/rest/rest.h"

#include <thread>

#include <gtest/gtest.h>

#include "common/http/test_client.h"
#include "data/middleware/middleware.h"

namespace zc::data::writer::rest {
namespace {

class Served {
 public:
  explicit Served(const http::Router& router) : server_(router, {.addr = "127.0.0.1:0", .event_loops = 1}) {
    EXPECT_FALSE(server_.Listen());
    thread_ = std::thread([this] { (void)server_.Serve(); });
  }
  ~Served() {
    server_.Close();
    thread_.join();
  }
  http::testing::Response Get(std::string_view target, std::string_view headers = "") {
    return http::testing::RoundTrip(server_.Port(), "GET " + std::string(target) + " HTTP/1.1\r\nHost: t\r\n" +
                                                        std::string(headers) + "Connection: close\r\n\r\n");
  }

 private:
  http::Server server_;
  std::thread thread_;
};

struct Frame {
  std::shared_ptr<metrics::Registry> registry = std::make_shared<metrics::Registry>();
  std::shared_ptr<middleware::MetricsRegistry> req = std::make_shared<middleware::MetricsRegistry>(registry, "writer");
  std::shared_ptr<http::Router> router;
  explicit Frame(bool show) : router(NewHandler(req, req->Handler(), show)) {}
};

TEST(WriterREST, CommonRoutes) {
  Frame f(false);
  Served s(*f.router);
  auto version = s.Get("/api/v1/zd-writer/");
  EXPECT_EQ(version.status, 200);
  EXPECT_EQ(version.Get("content-type"), "application/json");
  EXPECT_TRUE(version.body.starts_with(R"({"branch":)")) << version.body;
  auto beat = s.Get("/api/v1/zd-writer/heartbeat");
  EXPECT_EQ(beat.status, 200);
  EXPECT_EQ(beat.body, "");
  auto spec = s.Get("/api/v1/zd-writer/openapi-spec");
  EXPECT_EQ(spec.status, 404);
  EXPECT_EQ(spec.body, "");
  EXPECT_FALSE(spec.Has("content-type"));
  EXPECT_EQ(s.Get("/api/v1/zd-writer/nothing").status, 404);
  auto m = s.Get("/api/v1/zd-writer/metrics");
  EXPECT_EQ(m.status, 200);
  EXPECT_NE(m.body.find("writer_http_requests_total{status=\"200\"} 2"), std::string::npos) << m.body;
  EXPECT_NE(m.body.find("writer_http_requests_total{status=\"404\"} 2"), std::string::npos) << m.body;
  EXPECT_NE(m.body.find("writer_process_resident_memory_bytes"), std::string::npos);
  EXPECT_NE(m.body.find("writer_http_request_duration_seconds_bucket{status=\"200\",le=\"0.005\"}"), std::string::npos);
}

TEST(WriterREST, DocumentWhenAsked) {
  Frame f(true);
  Served s(*f.router);
  auto spec = s.Get("/api/v1/zd-writer/openapi-spec");
  EXPECT_EQ(spec.status, 200);
  EXPECT_NE(spec.body.find("\"title\":\"ZarnexData Writer\""), std::string::npos) << spec.body;
}

TEST(WriterREST, NeverServedFrameShutsDownQuietly) {
  Frame f(false);
  Server srv(f.router, kPort);
  EXPECT_FALSE(srv.Shutdown());
  EXPECT_FALSE(srv.Shutdown());
  EXPECT_TRUE(srv.ShuttingDown());
  EXPECT_FALSE(srv.Serve());  // a frame told to stop never opens its port
}

TEST(Middleware, RecoveryRequestIDAndMetrics) {
  auto registry = std::make_shared<metrics::Registry>();
  auto req = std::make_shared<middleware::MetricsRegistry>(registry, "query");
  http::Router router;
  router.Use([req](http::Handler next) { return middleware::Chain(req, std::move(next)); });
  std::string seen_id;
  router.GET("/boom", [](http::ResponseWriter&, http::Request&) { throw std::runtime_error("boom"); });
  router.GET("/id", [&](http::ResponseWriter& w, http::Request& r) {
    seen_id = middleware::GetXRequestIDFromCtx(r.ctx);
    (void)w.Write("body without a status");
  });
  Served s(router);
  EXPECT_EQ(s.Get("/boom?secret=1").status, 500);
  EXPECT_EQ(s.Get("/id").status, 200);
  EXPECT_EQ(seen_id.size(), 36u);
  EXPECT_EQ(seen_id[14], '4');
  auto text = registry->Exposition();
  EXPECT_NE(text.find("query_http_requests_total{status=\"200\"} 1"), std::string::npos) << text;
  EXPECT_EQ(text.find("status=\"500\""), std::string::npos) << "a request that panicked is not counted";
}

TEST(Middleware, TokensAndContextValues) {
  struct Case {
    const char* header;
    const char* want;
  } cases[] = {{"Bearer abc", "abc"}, {"Bearer ", ""}, {"bearer abc", "invalid auth header"},
               {"Basic x", "invalid auth header"}, {"", "empty auth header"}};
  for (const auto& c : cases) {
    http::Request r;
    if (*c.header) r.header.Set("Authorization", c.header);
    auto t = middleware::GetJWTFromRequest(r);
    EXPECT_EQ(t ? *t : t.error().Message(), c.want) << c.header;
  }
  Context ctx;
  ctx = middleware::ContextWithDomainIDs(ctx, {3, 10, 42});
  ctx = middleware::ContextWithUserRerozID(ctx, 7);
  EXPECT_EQ(middleware::GetDomainIDsFromCtx(ctx), "3,10,42");
  EXPECT_EQ(middleware::GetUserRerozIDFromCtx(ctx), 7);
  EXPECT_EQ(ctx.Value("DomainIDs"), nullptr);  // not a plain text key
  EXPECT_EQ(middleware::GetTeamIDFromCtx(ctx), "");
}

}  // namespace
}  // namespace zc::data::writer::rest
