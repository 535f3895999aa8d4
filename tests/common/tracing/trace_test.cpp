#include "common/tracing/trace.h"

#include <gtest/gtest.h>

#include "common/tracing/collect.h"

namespace zc::tracing {
namespace {

SpanContext Make(uint8_t fill_trace, uint8_t fill_span, uint8_t flags) {
  SpanContext sc;
  sc.trace_id.fill(fill_trace);
  sc.span_id.fill(fill_span);
  sc.trace_flags = flags;
  return sc;
}

TEST(TraceContext, TraceParentText) {
  SpanContext sc = Make(0, 0, 1);
  for (int i = 0; i < 16; ++i) sc.trace_id[i] = static_cast<uint8_t>(0xa0 + i);
  for (int i = 0; i < 8; ++i) sc.span_id[i] = static_cast<uint8_t>(i + 1);
  std::string tp = GetTraceParentFromSpanCtx(sc);
  EXPECT_EQ(tp, "00-a0a1a2a3a4a5a6a7a8a9aaabacadaeaf-0102030405060708-01");
  EXPECT_EQ(tp.size(), 55u);
  sc.trace_flags = 0;
  EXPECT_TRUE(GetTraceParentFromSpanCtx(sc).ends_with("-00"));
  sc.trace_flags = 0xff;  // written whole
  EXPECT_TRUE(GetTraceParentFromSpanCtx(sc).ends_with("-ff"));
  EXPECT_EQ(GetTraceParentFromSpanCtx(SpanContext{}), "");
  EXPECT_EQ(GetTraceParentFromSpanCtx(Make(0, 7, 1)), "");
  EXPECT_EQ(GetTraceParentFromSpanCtx(Make(7, 0, 1)), "");
}

TEST(TraceContext, ParseTraceParent) {
  const std::string tid = "4bf92f3577b34da6a3ce929d0e0e4736", sid = "00f067aa0ba902b7";
  struct Case {
    std::string in;
    bool ok;
    uint8_t flags;
  } cases[] = {
      {"00-" + tid + "-" + sid + "-01", true, 1},
      {"00-" + tid + "-" + sid + "-00", true, 0},
      {"00-" + tid + "-" + sid + "-03", true, 1},  // only the sampled flag is kept
      {"  00-" + tid + "-" + sid + "-01 ", true, 1},
      {"01-" + tid + "-" + sid + "-01-future", true, 1},
      {"01-" + tid + "-" + sid + "-01", true, 1},
      {"00-" + tid + "-" + sid + "-01-extra", false, 0},  // version 00 has exactly 55
      {"01-" + tid + "-" + sid + "-01x", false, 0},
      {"ff-" + tid + "-" + sid + "-01", false, 0},
      {"00-4BF92F3577B34DA6A3CE929D0E0E4736-" + sid + "-01", false, 0},
      {"00-00000000000000000000000000000000-" + sid + "-01", false, 0},
      {"00-" + tid + "-0000000000000000-01", false, 0},
      {"00-" + tid + "-" + sid + "-0", false, 0},
      {"00_" + tid + "-" + sid + "-01", false, 0},
      {"00-" + tid + "-" + sid + "-zz", false, 0},
      {"", false, 0},
  };
  for (const auto& c : cases) {
    auto sc = ParseTraceParent(c.in);
    ASSERT_EQ(sc.has_value(), c.ok) << c.in;
    if (!sc) continue;
    EXPECT_EQ(HexID(sc->trace_id), tid);
    EXPECT_EQ(HexID(sc->span_id), sid);
    EXPECT_EQ(sc->trace_flags, c.flags) << c.in;
    EXPECT_TRUE(sc->remote);
  }
}

TEST(TraceContext, TraceState) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"rojo=00f067aa0ba902b7,congo=t61rcWkgMzE", "rojo=00f067aa0ba902b7,congo=t61rcWkgMzE"},
      {" rojo=1 ,\tcongo=2 ", "rojo=1,congo=2"},
      {"a=1,,b=2", "a=1,b=2"},
      {"tenant@sys=v", "tenant@sys=v"},
      {"Upper=1", ""},
      {"a=1,a=2", ""},
      {"novalue", ""},
      {"a=b=c", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ValidTraceState(c.in), c.want) << c.in;
  std::string many;
  for (int i = 0; i < 33; ++i) many += (i ? "," : "") + fmt::format("k{}=v", i);
  EXPECT_EQ(ValidTraceState(many), "");
  many = many.substr(0, many.rfind(','));
  EXPECT_EQ(ValidTraceState(many), many);  // 32 members are fine
}

TEST(TraceContext, InjectAndExtractRoundTrip) {
  http::Header in;
  in.Set("traceparent", "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01");
  in.Add("tracestate", "rojo=1");
  in.Add("tracestate", "congo=2");
  Context ctx = Extract(Context(), in);
  SpanContext sc = SpanContextFromContext(ctx);
  ASSERT_TRUE(sc.IsValid());
  EXPECT_TRUE(sc.remote);
  EXPECT_EQ(sc.trace_state, "rojo=1,congo=2");
  http::Header out;
  Inject(ctx, out);
  EXPECT_EQ(out.Get("traceparent"), in.Get("traceparent"));
  EXPECT_EQ(out.Get("tracestate"), "rojo=1,congo=2");

  // Nothing to carry: nothing written, nothing extracted.
  http::Header none;
  Inject(Context(), none);
  EXPECT_TRUE(none.Empty());
  http::Header bad;
  bad.Set("traceparent", "garbage");
  EXPECT_FALSE(SpanContextFromContext(Extract(Context(), bad)).IsValid());

  SetTraceContextPropagation(false);
  http::Header off;
  Inject(ctx, off);
  EXPECT_TRUE(off.Empty());
  EXPECT_FALSE(SpanContextFromContext(Extract(Context(), in)).IsValid());
  SetTraceContextPropagation(true);
}

TEST(Spans, ParentChildSamplingAndStatus) {
  auto sink = std::make_shared<CollectSpans>();
  TracerProvider tp({.service_name = "svc", .sampler = nullptr, .processor = sink});
  auto [rootCtx, root] = tp.Start(Context(), "root", SpanKind::Server);
  auto [childCtx, child] = tp.Start(rootCtx, "child", SpanKind::Client, {{"k", int64_t{7}}});
  EXPECT_EQ(child->Context().trace_id, root->Context().trace_id);
  EXPECT_NE(child->Context().span_id, root->Context().span_id);
  EXPECT_EQ(SpanFromContext(childCtx), child);
  child->SetStatus(StatusCode::Error, "bad");
  child->SetStatus(StatusCode::Unset);  // ignored
  child->SetAttribute("k", int64_t{8});  // replaces
  child->End();
  child->End();  // once only
  root->SetStatus(StatusCode::Ok);
  root->SetStatus(StatusCode::Error, "late");  // Ok is final
  root->End();
  auto spans = sink->Spans();
  ASSERT_EQ(spans.size(), 2u);
  const SpanData& c = spans[0];
  EXPECT_EQ(c.name, "child");
  EXPECT_EQ(c.parent_span_id, root->Context().span_id);
  EXPECT_EQ(c.status, StatusCode::Error);
  EXPECT_EQ(c.status_message, "bad");
  ASSERT_EQ(c.attributes.size(), 1u);
  EXPECT_EQ(std::get<int64_t>(c.attributes[0].value), 8);
  EXPECT_GE(c.end_unix_nano, c.start_unix_nano);
  EXPECT_EQ(spans[1].status, StatusCode::Ok);
  EXPECT_EQ(spans[1].parent_span_id, SpanID{});

  // An unsampled remote parent: the child is not recorded but keeps the trace.
  SpanContext remote = *ParseTraceParent("00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-00");
  auto [ctx2, s2] = tp.Start(ContextWithRemoteSpanContext(Context(), remote), "x", SpanKind::Server);
  EXPECT_FALSE(s2->IsRecording());
  EXPECT_EQ(s2->Context().trace_id, remote.trace_id);
  EXPECT_FALSE(s2->Context().IsSampled());
  s2->End();
  EXPECT_EQ(sink->Spans().size(), 2u);

  // Without a process-wide provider, spans carry the parent's context and record nothing.
  SetTracerProvider(nullptr);
  auto [ctx3, s3] = Start(ContextWithRemoteSpanContext(Context(), remote), "y", SpanKind::Client);
  EXPECT_FALSE(s3->IsRecording());
  EXPECT_EQ(s3->Context().span_id, remote.span_id);
}

TEST(Spans, Samplers) {
  TraceID low{}, high{};
  high.fill(0xff);
  low[15] = 1;
  SpanContext none;
  EXPECT_TRUE(TraceIDRatioBased(1)(none, high));
  EXPECT_FALSE(TraceIDRatioBased(0)(none, low));
  EXPECT_TRUE(TraceIDRatioBased(0.5)(none, low));
  EXPECT_FALSE(TraceIDRatioBased(0.5)(none, high));
  auto pb = ParentBased(NeverSample());
  EXPECT_FALSE(pb(none, low));
  EXPECT_TRUE(pb(Make(1, 1, 1), low));
  EXPECT_FALSE(ParentBased(AlwaysSample())(Make(1, 1, 0), low));
}

}  // namespace
}  // namespace zc::tracing
