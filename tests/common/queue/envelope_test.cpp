// The envelope and the Queue layer over a recording back end: what is sent, what handlers get.
#include <gtest/gtest.h>

#include <stdexcept>

#include <fmt/format.h>

#include "common/commonutil/requestid.h"
#include "common/queue/queue.h"
#include "test_support.h"

namespace zc::queue {
namespace {

using testing::CapturedLog;

// Each row checks two routes to one body. WrapQueueEvent has to read the payload to compact it,
// while WrapWrittenQueueEvent takes it as already written, so both must end in the same bytes.
TEST(QueueEnvelope, WrapsWithRequestIdAndCompactPayload) {
  struct Case {
    std::string id;
    std::string payload;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"abc", R"({"userId":7})", R"({"isWrappedData":true,"requestId":"abc","payload":{"userId":7}})"},
      {"", R"({"userId":7})", R"({"isWrappedData":true,"requestId":"","payload":{"userId":7}})"},
      {"x", "", R"({"isWrappedData":true,"requestId":"x","payload":null})"},
      // Insignificant white space goes; member order and every digit of large integers stay.
      {"x", R"( { "b" : 18446744073709551615, "a" : [ -9223372036854775807 , 1.5 ] } )",
       R"({"isWrappedData":true,"requestId":"x","payload":{"b":18446744073709551615,"a":[-9223372036854775807,1.5]}})"},
      {"<&>", "\"s\"", R"({"isWrappedData":true,"requestId":"\u003c\u0026\u003e","payload":"s"})"},
  };
  for (const auto& c : cases) {
    auto got = WrapQueueEvent(c.id, c.payload);
    ASSERT_TRUE(got.has_value()) << c.payload << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want);
    // The payload already in its written form gives the same body without being read.
    const auto head = c.want.find(R"(,"payload":)") + 11;
    // The 11 is the length of ,"payload": so head is where the payload starts, and the extra 1
    // drops the envelope's closing brace. For the first case this cuts out {"userId":7}. For the
    // empty payload it cuts out null, so the written route is given null and not an empty string.
    const std::string written = c.want.substr(head, c.want.size() - head - 1);
    EXPECT_EQ(WrapWrittenQueueEvent(c.id, written), c.want);
  }
  // Text that is not JSON gives an error and no body.
  EXPECT_FALSE(WrapQueueEvent("x", "{not json").has_value());
}

TEST(QueueEnvelope, UnwrapsWrappedBodiesIntoCanonicalPayload) {
  struct Case {
    std::string body;
    std::string id;
    std::string event;
  };
  // 9007199254740993 is 2^53 + 1, which a double cannot hold, so this row fails if integers are
  // ever read through floating point.
  const std::vector<Case> cases = {
      {R"({"isWrappedData":true,"requestId":"abc","payload":{"b":1,"a":2}})", "abc", R"({"a":2,"b":1})"},
      // Missing payload gives null; keys match without regard to case; unknown members are ignored.
      {R"({"isWrappedData":true,"requestId":"r"})", "r", "null"},
      {R"({"ISWRAPPEDDATA":true,"RequestID":"r2","Payload":[3],"extra":1})", "r2", "[3]"},
      {R"({"isWrappedData":true,"payload":{"z":{"y":1,"x":2},"id":9007199254740993}})", "",
       R"({"id":9007199254740993,"z":{"x":2,"y":1}})"},
      {R"({"isWrappedData":true,"requestId":null,"payload":{"v":1.0,"w":1e-7,"u":"<"}})", "",
       R"({"u":"\u003c","v":1,"w":1e-7})"},
  };
  for (const auto& c : cases) {
    auto got = UnwrapRawQueueMsg(c.body);
    ASSERT_TRUE(got.has_value()) << c.body << ": " << got.error().Message();
    EXPECT_EQ(got->requestId, c.id) << c.body;
    EXPECT_EQ(got->eventJSON, c.event) << c.body;
  }
}

// The envelope as written here, with a payload already canonical, is read without a parse: the
// result must be the parse's, whatever the payload holds.
TEST(QueueEnvelope, TheWrittenFormIsReadAsTheParseReadsIt) {
  // The id and payload are pasted in as they are, with no escaping or checking. An id must
  // therefore already be in its JSON form, while a payload may be broken on purpose.
  auto wrapped = [](std::string_view id, std::string_view payload) {
    return std::string(R"({"isWrappedData":true,"requestId":")") + std::string(id) + R"(","payload":)" +
           std::string(payload) + "}";
  };
  // The envelope's own object adds one level, so deep_ok makes a body 63 levels deep and deep_over
  // one of 64. Both readers must agree on each side of that step.
  std::string deep_ok, deep_over;
  for (int i = 0; i < 62; ++i) deep_ok += '[';
  deep_ok += '1';
  for (int i = 0; i < 62; ++i) deep_ok += ']';
  deep_over = "[" + deep_ok + "]";
  // Objects nested n deep, keys out of order at each level.
  auto deep = [](int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += R"({"z":1,"y":)";
    s += "0";
    for (int i = 0; i < n; ++i) s += '}';
    return s;
  };
  // Keys run from the highest down: many_members(3) gives {"k02":2,"k01":1,"k00":0}. The two-digit
  // padding makes text order match number order, so the sorted result is the exact reverse of the
  // input.
  auto many_members = [](int n) {
    std::string s = "{";
    for (int i = n - 1; i >= 0; --i) s += fmt::format("{}\"k{:02}\":{}", i == n - 1 ? "" : ",", i, i);
    return s + "}";
  };
  // The outer members are already in order. Only the object inside the array is not (type comes
  // before ts, and score is last), so a check of the top level alone would wrongly take this
  // payload as canonical.
  const std::string kEventUnsorted =
      R"({"domainID":42,"events":[{"camera":"cam-0007","site":"north gate","type":"motion","ts":"2024-05-01T10:11:12.345Z","score":0.93}]})";
  // No expected results are listed, because the parse supplies them; a new payload can be added
  // without working out its answer, valid or not. The list mixes sorted and unsorted keys,
  // duplicates, escapes, raw control bytes, malformed numbers, and integers at the 64-bit limits
  // and just past them, such as 18446744073709551615 and 18446744073709551616.
  const std::vector<std::string> payloads = {
      R"({"a":1,"b":[true,false,null],"c":{"d":"e"}})", R"({"b":1,"a":2})", R"({"a":1,"a":2})",
      R"({"a":1, "b":2})", R"({ "a":1})", R"({"a":"x\"y"})", R"({"a":"<b>"})", R"({"a":"&"})", "{\"a\":\"\xc3\xa9\"}",
      "{\"a\":\"\x7f\"}", "{\"a\":\"\x01\"}", R"({"a":"\u00e9"})", R"({"k\u0061":1})", R"({"":1,"a":2})",
      "123456789012345678", "1234567890123456789", "18446744073709551615", "18446744073709551616", "-9223372036854775808",
      "0", "-0", "01", "-01", "0.0", "-0.0", "1.0", "1.5", "-1.5", "0.93", "0.1", "0.30000000000000004",
      "0.300000000000000044", "1e-7", "1E5", "1.5e3", "1.5E+3", "1e400", "-1e400", "1e-400", "0.1e1", "1e", "1e+",
      "0.0000001", "0.000001", "123456789012345678901.5",
      "99999999999999999999.5", "1.", ".5", "-", "--1", "+1", "[]", "{}", "[1,2,]", "[1 ,2]", "[1,,2]", "{\"a\"}",
      "{\"a\":}", "\"s\"", "true", "tru", "null", "nul", deep_ok, deep_over, R"({"a":[{"c":3,"b":2}]})",
      R"({"a":[{"b":2,"c":3}],"b":{"a":{}}})", R"([{"z":1},{"y":2,"x":1}])", "", "{", "[", R"({"a":1}x)",
      R"({"a":1}})", R"({"b":{"d":[1,{"f":0,"e":1}],"c":2},"a":[]})", R"({"c":1,"b":2,"a":3,"b":4})",
      " {\n\t\"b\" : 1 ,\r\"a\":[ 1 , 2 ] } ", R"({"a":1} )", kEventUnsorted, many_members(32),
      many_members(33), deep(15), deep(16), deep(17), deep(63), deep(64)};
  for (const auto& p : payloads) {
    // The ids are plain, empty, holding a JSON escape, holding raw UTF-8 bytes, and holding a
    // space. The escaped one must come back decoded in the same way from both readers.
    for (const std::string& id : {std::string("abc"), std::string(), std::string("a\\u003cb"), std::string("\xc3\xa9"),
                                  std::string("a b")}) {
      const std::string body = wrapped(id, p);
      auto fast = UnwrapRawQueueMsg(body);
      auto parsed = detail::UnwrapRawQueueMsgParsed(body);
      // Both must accept or both must refuse. This has to stop the test on a mismatch, since the
      // branches below read the value or the error of both results on the strength of fast alone.
      ASSERT_EQ(fast.has_value(), parsed.has_value()) << body;
      if (fast) {
        EXPECT_EQ(fast->requestId, parsed->requestId) << body;
        EXPECT_EQ(fast->eventJSON, parsed->eventJSON) << body;
      } else {
        // A refused body must give the same message too, so a caller cannot tell which way it was
        // read.
        EXPECT_EQ(fast.error().Message(), parsed.error().Message()) << body;
      }
    }
  }
  // Bodies near the written form.
  for (std::string body : {std::string(R"({"isWrappedData":true,"requestId":"a","payload":1})"),
                           std::string(R"({"isWrappedData":true,"requestId":"a","payload":1} )"),
                           std::string(R"({"isWrappedData":true,"requestId":"a","payload":})"),
                           std::string(R"({"isWrappedData":true,"requestId":"a""payload":1})"),
                           std::string(R"({"isWrappedData":true,"requestId":"a","payload":1,"payload":2})"),
                           std::string(R"({"isWrappedData":true,"requestId":"a\","payload":1})")}) {
    // In the last body the quote after the backslash belongs to the id, so the id runs on to a",
    // and what follows is not JSON. A scan that stopped at the first quote would wrongly find a
    // whole envelope with payload 1.
    auto fast = UnwrapRawQueueMsg(body);
    auto parsed = detail::UnwrapRawQueueMsgParsed(body);
    ASSERT_EQ(fast.has_value(), parsed.has_value()) << body;
    if (fast) EXPECT_EQ(fast->eventJSON, parsed->eventJSON) << body;
  }
}

// A bare body is not made canonical: spaces and member order stay as sent. An object whose
// isWrappedData is false counts as bare even when it has a payload member, and the whole body is
// then the event. A plain null is let through as well.
TEST(QueueEnvelope, PassesBareBodiesThroughByteForByte) {
  for (std::string body : {R"({"userId":7})", R"({ "userId" : 7 , "b":1})", R"({"isWrappedData":false,"payload":{"x":1}})",
                           "null"}) {
    auto got = UnwrapRawQueueMsg(body);
    ASSERT_TRUE(got.has_value()) << body;
    EXPECT_EQ(got->eventJSON, body);
    EXPECT_EQ(got->requestId, "");
  }
}

TEST(QueueEnvelope, RejectsBodiesThatAreNotObjects) {
  // Two of these are objects, but with a member of the wrong type: a string for isWrappedData and
  // a number for requestId. They are refused and not treated as bare bodies.
  for (std::string body : {"[1,2]", "plain text", "\"s\"", "12", "true", R"({"isWrappedData":"yes"})",
                           R"({"isWrappedData":true,"requestId":5})", ""}) {
    auto got = UnwrapRawQueueMsg(body);
    ASSERT_FALSE(got.has_value()) << body;
    EXPECT_TRUE(got.error().Message().starts_with("failed unmarshal raw queue event " + body + ", with error: "))
        << got.error().Message();
  }
}

// Records what the Queue hands to its carrier.
class RecordingBackend : public NatsQueue {
 public:
  // One subscription as the Queue made it. The test calls handler itself to play the arrival of a
  // message. params points at the caller's object, so a test can check that the same object was
  // passed on, and group tells which of the two listen methods was used.
  struct Sub {
    std::string subject;
    model::ListenEventParams* params;
    RawHandler handler;
    bool group;
  };
  std::vector<Sub> subs;
  std::vector<std::pair<std::string, std::string>> published;
  // The callback last given to SetLossObserver; a test calls it to play a carrier that lost a
  // message.
  LossObserver observer;
  int unsubscribed = 0;
  bool disconnected = false;

  Error Disconnect() override {
    disconnected = true;
    return Error();
  }
  Error ListenForEvent(std::string_view s, model::ListenEventParams& p, RawHandler h) override {
    subs.push_back({std::string(s), &p, std::move(h), false});
    return Error();
  }
  Error ListenForEventInQueueGroup(std::string_view s, model::ListenEventParams& p, RawHandler h) override {
    subs.push_back({std::string(s), &p, std::move(h), true});
    return Error();
  }
  // Subject and body are views, so they are copied into strings that can still be read after the
  // call returns. The context is not recorded, which means a request id shows up only if the Queue
  // wrote it into the body.
  Publication PublishAsync(const Context&, std::string_view s, std::string_view body) override {
    published.emplace_back(std::string(s), std::string(body));
    return Publication();
  }
  void UnsubscribeNonGroup() override { ++unsubscribed; }
  void SetLossObserver(LossObserver o) override { observer = std::move(o); }
};

// Keeps subjects in call order, with mu guarding both lists while they are appended to.
struct RecordingMetrics : QueueMetrics {
  std::mutex mu;
  std::vector<std::string> measured;
  std::vector<std::string> lost;
  // The elapsed time is dropped, so no expectation depends on how fast the test runs.
  void MeasureEventHandlingDuration(std::string_view subject, std::chrono::nanoseconds elapsed) override {
    std::lock_guard lock(mu);
    measured.emplace_back(subject);
  }
  void CountLostEvent(std::string_view subject) override {
    std::lock_guard lock(mu);
    lost.emplace_back(subject);
  }
};

// The queue owns the back end, and backend is only a borrowed pointer, valid while queue lives.
// Because log is declared first, it is destroyed after the queue that was given its logger.
struct QueueFixture {
  CapturedLog log;
  RecordingBackend* backend = nullptr;
  std::unique_ptr<Queue> queue;
  QueueFixture() {
    auto b = std::make_unique<RecordingBackend>();
    // Taken before the move, which leaves b empty.
    backend = b.get();
    queue = std::make_unique<Queue>(std::move(b), log.logger);
  }
};

// Null params are refused in both listen methods before the carrier is called, as the empty subs
// shows.
TEST(QueueLayer, ListenWithoutParamsSubscribesNothing) {
  QueueFixture f;
  auto h = [](const Context&, std::string_view) { return Error(); };
  EXPECT_EQ(f.queue->ListenEvent(Context(), "a.b", nullptr, h).Message(), "listen event params not set");
  EXPECT_EQ(f.queue->ListenEventInQueueGroup(Context(), "a.b", nullptr, h).Message(), "listen event params not set");
  EXPECT_TRUE(f.backend->subs.empty());
}

// Four ways to publish: a typed event, raw JSON, a null event (payload null) and JSON already
// written. The id is read from the context under XRequestIDKey, and a context without one gives an
// empty requestId, not an error.
TEST(QueueLayer, PublishesTheEnvelopeWithTheContextRequestId) {
  QueueFixture f;
  Context withId = Context().WithValue("XRequestIDKey", std::string("abc"));
  ASSERT_FALSE(f.queue->PublishEvent(withId, "reroz.user.delete", model::UserDeleteEvent{7}));
  ASSERT_FALSE(f.queue->PublishEvent(Context(), "s", RawJSONEvent{R"({"userId":7})"}));
  ASSERT_FALSE(f.queue->PublishEvent(Context(), "s", nullptr));
  ASSERT_FALSE(f.queue->PublishWrittenEventJSON(withId, "w", R"({"userId":7})"));
  // Stops the test if a message is missing, so that the indexing below stays in bounds. Entries
  // are in publish order.
  ASSERT_EQ(f.backend->published.size(), 4u);
  EXPECT_EQ(f.backend->published[3].first, "w");
  EXPECT_EQ(f.backend->published[3].second, R"({"isWrappedData":true,"requestId":"abc","payload":{"userId":7}})");
  EXPECT_EQ(f.backend->published[0].first, "reroz.user.delete");
  EXPECT_EQ(f.backend->published[0].second, R"({"isWrappedData":true,"requestId":"abc","payload":{"userId":7}})");
  EXPECT_EQ(f.backend->published[1].second, R"({"isWrappedData":true,"requestId":"","payload":{"userId":7}})");
  EXPECT_EQ(f.backend->published[2].second, R"({"isWrappedData":true,"requestId":"","payload":null})");

  // A payload that cannot be wrapped fails before the carrier is reached, so the count below is
  // still four.
  Error err = f.queue->PublishEvent(Context(), "s.t", RawJSONEvent{"{broken"});
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Message().starts_with("failed convert event data: {broken for subject: s.t, into queue msg, with error: "))
      << err.Message();
  EXPECT_EQ(f.backend->published.size(), 4u);
}

TEST(QueueLayer, HandlerGetsPayloadAndAFreshContextWithTheRequestId) {
  QueueFixture f;
  model::ListenEventParams params;
  std::string gotEvent, gotId;
  bool hasLogger = false;
  // The context given here holds no request id, so the abc seen by the handler can only have come
  // from the message body.
  ASSERT_FALSE(f.queue->ListenEventInQueueGroup(Context(), "a.b", &params, [&](const Context& ctx, std::string_view ev) {
    gotEvent = ev;
    gotId = commonutil::GetRequestIdFromCtx(ctx);
    if (const auto* l = ctx.ValueAs<log::Logger>("loggerKey")) {
      hasLogger = true;
      l->Info("handled");
    }
    return Error();
  }));
  ASSERT_EQ(f.backend->subs.size(), 1u);
  EXPECT_TRUE(f.backend->subs[0].group);
  EXPECT_EQ(f.backend->subs[0].params, &params);
  ASSERT_FALSE(f.backend->subs[0].handler(R"({"isWrappedData":true,"requestId":"abc","payload":{"b":1,"a":2}})"));
  EXPECT_EQ(gotEvent, R"({"a":2,"b":1})");
  EXPECT_EQ(gotId, "abc");
  EXPECT_TRUE(hasLogger);
  // The handler logs only its message; the xRequestId field comes from the logger that the Queue
  // put into the context.
  EXPECT_EQ(f.log.sink->Count({R"("msg":"handled")", R"("xRequestId":"abc")"}), 1u);

  // A bare body: the same bytes, an empty id that is still present in the context.
  ASSERT_FALSE(f.backend->subs[0].handler(R"({"userId":7})"));
  EXPECT_EQ(gotEvent, R"({"userId":7})");
  // gotId still held abc from the first message, so an empty value shows that the second one did
  // not inherit its id.
  EXPECT_EQ(gotId, "");
}

TEST(QueueLayer, UnreadableBodyIsAnErrorAndNeverReachesTheHandler) {
  QueueFixture f;
  model::ListenEventParams params;
  int calls = 0;
  ASSERT_FALSE(f.queue->ListenEvent(Context(), "a.b", &params, [&](const Context&, std::string_view) {
    ++calls;
    return Error();
  }));
  ASSERT_FALSE(f.backend->subs[0].group);
  for (std::string body : {"[1,2]", "plain text"}) {
    // The Queue wraps the read error with the body and subject, and returns it to the carrier in
    // place of calling the handler.
    Error err = f.backend->subs[0].handler(body);
    ASSERT_TRUE(err);
    EXPECT_TRUE(err.Message().starts_with("failed unmarshal raw Queue msg: " + body + ", for subject: a.b, with error: "))
        << err.Message();
  }
  EXPECT_EQ(calls, 0);
}

TEST(QueueLayer, MeasuresEveryHandledMessageOnceASinkIsSet) {
  QueueFixture f;
  model::ListenEventParams params;
  int mode = 0;  // 0 ok, 1 error, 2 throw
  ASSERT_FALSE(f.queue->ListenEventInQueueGroup(Context(), "m.s", &params, [&](const Context&, std::string_view) -> Error {
    if (mode == 1) return NewError("boom");
    if (mode == 2) throw std::runtime_error("crash");
    return Error();
  }));
  // A reference into the subs vector, valid only while nothing is added to it; another listen call
  // in this test could move the elements.
  auto& raw = f.backend->subs[0].handler;
  ASSERT_FALSE(raw("{}"));  // no sink yet: nothing measured
  auto metrics = std::make_shared<RecordingMetrics>();
  // The sink is set after the subscription was made and still takes effect, so the handler must
  // look for it when a message arrives.
  f.queue->SetMetrics(metrics);
  ASSERT_FALSE(raw("{}"));
  mode = 1;
  EXPECT_EQ(raw("{}").Message(), "boom");
  mode = 2;
  // The exception passes through to the carrier, yet the message is measured. The three entries
  // below are the success, the error and the throw; the call made before the sink was set is not
  // among them.
  EXPECT_THROW(raw("{}"), std::runtime_error);
  EXPECT_EQ(metrics->measured, (std::vector<std::string>{"m.s", "m.s", "m.s"}));
  // An unreadable body is not handled, so not measured.
  EXPECT_TRUE(raw("[1]"));
  EXPECT_EQ(metrics->measured.size(), 3u);

  // Losses reported by the carrier reach the sink.
  f.backend->observer("lost.subject");
  EXPECT_EQ(metrics->lost, (std::vector<std::string>{"lost.subject"}));
}

TEST(QueueLayer, PassesUnsubscribeAndDisconnectToTheCarrier) {
  QueueFixture f;
  f.queue->UnsubscribeNonGroup();
  EXPECT_FALSE(f.queue->Disconnect());
  EXPECT_EQ(f.backend->unsubscribed, 1);
  EXPECT_TRUE(f.backend->disconnected);
}

}  // namespace
}  // namespace zc::queue
