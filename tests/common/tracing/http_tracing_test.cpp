#include <gtest/gtest.h>

#include "common/httpclient/loopback_server.h"
#include "common/tracing/collect.h"
#include "common/tracing/middleware.h"
#include "common/tracing/trace.h"

namespace zc::tracing {
namespace {

// Installs a provider that keeps spans in memory for the length of a test.
class HTTPTracing : public ::testing::Test {
 protected:
  void SetUp() override {
    sink = std::make_shared<CollectSpans>();
    SetTracerProvider(std::make_shared<TracerProvider>(
        TracerProviderOptions{.service_name = "svc", .sampler = nullptr, .processor = sink}));
  }
  void TearDown() override { SetTracerProvider(nullptr); }
  std::shared_ptr<CollectSpans> sink;
};

TEST(StaticPaths, Filter) {
  struct Case {
    const char* path;
    bool is_static;
  } cases[] = {
      {"/fonts/a.woff", true}, {"/app.js.map", true}, {"/app.js", true},   {"/a.css", true},
      {"/logo.svg", true},     {"/x.png", true},      {"/favicon.ico", true}, {"/s.xml", true},
      {"/b.htc", true},        {"/c.cur", true},      {"/d.swf", true},    {"/e.ttf", true},
      {"/APP.JS", false},      {"/data.json", false}, {"/", false},        {"", false},
      {"/js", false},          {"/woff", false},      {".js", true},       {"/api/v3/users", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsStaticPath(c.path), c.is_static) << c.path;
  EXPECT_EQ(ClientSpanName("backend", "/api/x"), "OTelHTTPTransport:backend:/api/x");
  EXPECT_EQ(ServerSpanName("/api/x"), "OTelMiddleware:/api/x");
  // A trace carries no credential: a streaming key in the path is masked.
  EXPECT_EQ(ServerSpanName("/api/v3/zc-backend/streaming/keys/0F1E2D3C-AAAA"),
            "OTelMiddleware:/api/v3/zc-backend/streaming/keys/***");
}

TEST_F(HTTPTracing, ServerMiddlewareContinuesTheIncomingTrace) {
  std::string seen_trace;
  http::Handler app = [&](http::ResponseWriter& w, http::Request& r) {
    seen_trace = HexID(SpanContextFromContext(r.ctx).trace_id);
    if (r.path == "/boom") {
      w.WriteHeader(503);
      return;
    }
    if (r.path == "/missing") {
      w.WriteHeader(404);
      return;
    }
    (void)w.Write("hello");
  };
  zc::testing::LoopbackPeer srv(http::Chain(app, {BaseOTelMiddleware("tunnel")}));
  httpclient::Client client;

  httpclient::Request req;
  req.url = srv.URL() + "/api/items?x=1";
  req.header.Set("traceparent", "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01");
  req.header.Set("User-Agent", "probe/1");
  ASSERT_TRUE(client.Do(req));
  auto spans = sink->Spans();
  ASSERT_EQ(spans.size(), 1u);
  const SpanData& s = spans[0];
  EXPECT_EQ(s.name, "OTelMiddleware:/api/items");
  EXPECT_EQ(s.kind, SpanKind::Server);
  EXPECT_EQ(HexID(s.context.trace_id), "4bf92f3577b34da6a3ce929d0e0e4736");
  EXPECT_EQ(HexID(s.parent_span_id), "00f067aa0ba902b7");
  EXPECT_EQ(seen_trace, "4bf92f3577b34da6a3ce929d0e0e4736");  // the handler runs inside the span
  EXPECT_EQ(std::get<std::string>(*FindAttr(s, "http.server_name")), "tunnel");
  EXPECT_EQ(std::get<std::string>(*FindAttr(s, "http.method")), "GET");
  EXPECT_EQ(std::get<std::string>(*FindAttr(s, "http.user_agent")), "probe/1");
  EXPECT_EQ(std::get<int64_t>(*FindAttr(s, "http.status_code")), 200);
  EXPECT_EQ(std::get<int64_t>(*FindAttr(s, "http.wrote_bytes")), 5);
  EXPECT_EQ(s.status, StatusCode::Unset);

  // Without an incoming context a new trace starts; 5xx marks the span as failed, 4xx does not.
  sink->Clear();
  req.header.Del("traceparent");
  req.url = srv.URL() + "/boom";
  ASSERT_TRUE(client.Do(req));
  req.url = srv.URL() + "/missing";
  ASSERT_TRUE(client.Do(req));
  req.url = srv.URL() + "/";
  ASSERT_TRUE(client.Do(req));
  spans = sink->Spans();
  ASSERT_EQ(spans.size(), 3u);
  EXPECT_EQ(spans[0].parent_span_id, SpanID{});
  EXPECT_EQ(spans[0].status, StatusCode::Error);
  EXPECT_EQ(spans[1].status, StatusCode::Unset);
  EXPECT_EQ(std::get<int64_t>(*FindAttr(spans[1], "http.status_code")), 404);
  EXPECT_EQ(spans[2].name, "OTelMiddleware:/");

  // Static files pass untraced, and the handler sees no span.
  sink->Clear();
  for (auto path : {"/static/app.js", "/fonts/x.woff", "/app.js.map"}) {
    req.url = srv.URL() + path;
    req.header.Set("traceparent", "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01");
    ASSERT_TRUE(client.Do(req));
  }
  EXPECT_TRUE(sink->Spans().empty());
  req.url = srv.URL() + "/API.JS";
  ASSERT_TRUE(client.Do(req));
  EXPECT_EQ(sink->Spans().size(), 1u);
}

TEST_F(HTTPTracing, ServerSpanEndsWhenTheHandlerThrows) {
  http::Handler app = [](http::ResponseWriter&, http::Request&) { throw std::runtime_error("bug"); };
  http::Handler h = http::Chain(app, {BaseOTelMiddleware("svc")});
  http::ResponseRecorder rec;
  http::Request r;
  r.method = "GET";
  r.path = "/x";
  EXPECT_THROW(h(rec, r), std::runtime_error);
  auto spans = sink->Spans();
  ASSERT_EQ(spans.size(), 1u);
  EXPECT_EQ(spans[0].status, StatusCode::Error);
  EXPECT_FALSE(SpanFromContext(r.ctx));  // the request's context is given back
}

TEST_F(HTTPTracing, ClientWrapperInjectsTheContextOfAChildSpan) {
  std::mutex mu;
  std::vector<std::string> received;
  zc::testing::LoopbackPeer srv([&](http::ResponseWriter& w, http::Request& r) {
    std::lock_guard lock(mu);
    received.emplace_back(r.header.Get("traceparent"));
    w.WriteHeader(r.path == "/fail" ? 500 : 200);
  });
  httpclient::Client client(httpclient::ClientOptions{
      .timeout = std::chrono::seconds(5), .follow_redirects = false,
      .transport = BaseOTelHTTPTransportWrapper("backend", nullptr)});

  auto [parentCtx, parent] = Start(Context(), "caller", SpanKind::Internal);
  httpclient::Request req;
  req.url = srv.URL() + "/api/sites?id=3";
  req.ctx = parentCtx;
  ASSERT_TRUE(client.Do(req));
  parent->End();
  auto spans = sink->Spans();
  ASSERT_EQ(spans.size(), 2u);
  const SpanData& c = spans[0];
  EXPECT_EQ(c.name, "OTelHTTPTransport:backend:/api/sites");
  EXPECT_EQ(c.kind, SpanKind::Client);
  EXPECT_EQ(c.parent_span_id, parent->Context().span_id);
  EXPECT_EQ(c.context.trace_id, parent->Context().trace_id);
  EXPECT_EQ(std::get<int64_t>(*FindAttr(c, "http.status_code")), 200);
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0], GetTraceParentFromSpanCtx(c.context));  // the client span, not the caller

  // Static paths: no span and no header; failures mark the span.
  sink->Clear();
  req.url = srv.URL() + "/assets/site.css";
  ASSERT_TRUE(client.Do(req));
  EXPECT_TRUE(sink->Spans().empty());
  EXPECT_EQ(received.back(), "");
  // A "/" in the query of a URL without a path names no static file.
  for (const char* tail : {"?next=/a.js", "#/a.css"}) {
    sink->Clear();
    req.url = srv.URL() + tail;
    ASSERT_TRUE(client.Do(req));
    ASSERT_EQ(sink->Spans().size(), 1u) << tail;
    EXPECT_EQ(sink->Spans()[0].name, "OTelHTTPTransport:backend:/");
    EXPECT_EQ(received.back(), GetTraceParentFromSpanCtx(sink->Spans()[0].context)) << tail;
  }
  sink->Clear();
  req.url = srv.URL() + "/fail";
  ASSERT_TRUE(client.Do(req));
  req.url = "http://user:secret@127.0.0.1:1/down";
  EXPECT_FALSE(client.Do(req));
  spans = sink->Spans();
  ASSERT_EQ(spans.size(), 2u);
  EXPECT_EQ(spans[0].status, StatusCode::Error);
  EXPECT_EQ(spans[1].status, StatusCode::Error);
  EXPECT_FALSE(spans[1].status_message.empty());
  EXPECT_EQ(std::get<std::string>(*FindAttr(spans[1], "http.url")), "http://127.0.0.1:1/down");
  // A credential in the query is masked as in the log, and a long URL is cut with its mark.
  sink->Clear();
  req.url = "http://127.0.0.1:1/down?a=1&authToken=secret&" + std::string(5000, 'q');
  EXPECT_FALSE(client.Do(req));
  ASSERT_EQ(sink->Spans().size(), 1u);
  const std::string url = std::get<std::string>(*FindAttr(sink->Spans()[0], "http.url"));
  EXPECT_TRUE(url.starts_with("http://127.0.0.1:1/down?a=1&authToken=***&qqq")) << url.substr(0, 80);
  EXPECT_TRUE(url.ends_with("...(cut, 5024 bytes in all)")) << url.substr(url.size() - 60);
}

TEST_F(HTTPTracing, ClientAndServerSpansFormOneTrace) {
  zc::testing::LoopbackPeer srv(
      http::Chain([](http::ResponseWriter& w, http::Request&) { w.WriteHeader(204); }, {BaseOTelMiddleware("api")}));
  httpclient::Client client(httpclient::ClientOptions{
      .timeout = std::chrono::seconds(5), .follow_redirects = false,
      .transport = BaseOTelHTTPTransportWrapper("agent", nullptr)});
  httpclient::Request req;
  req.url = srv.URL() + "/v1/ping";
  ASSERT_TRUE(client.Do(req));
  auto spans = sink->Spans();
  ASSERT_EQ(spans.size(), 2u);  // the server's span ends first
  const SpanData& server = spans[0];
  const SpanData& cl = spans[1];
  EXPECT_EQ(server.kind, SpanKind::Server);
  EXPECT_EQ(server.context.trace_id, cl.context.trace_id);
  EXPECT_EQ(server.parent_span_id, cl.context.span_id);
}

}  // namespace
}  // namespace zc::tracing
