// Reading an events record straight from a queue message body, envelope and all, must give what
// the queue library's unwrapping followed by the plain record decoder gives.
#include "data/event/events_dto.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "common/json/record.h"
#include "common/queue/queue.h"

namespace zc::data::event {
namespace {

const char* kRecord =
    R"({"team":"t-1","team_reroz_id":4,"domain_id":7,"account_number":"a",)"
    R"("events":[{"type":"detector","score":0.5,"n":12345678901,"x":{"b":1,"a":[1,"s",null]},"x":"last"},null,{}]})";

TEST(QueuedEventsDTO, MatchesTheQueueLibraryUnwrapping) {
  auto wrapped = zc::queue::WrapQueueEvent("req-1", kRecord);
  ASSERT_TRUE(wrapped) << wrapped.error().Message();
  const std::string bodies[] = {
      *wrapped,
      kRecord,  // a bare record passes as it stands
      R"({"ISWRAPPEDDATA":true,"RequestID":"r","Payload":{"team":"t","domain_id":2,"events":[{"a":1}]}})",
      R"({"isWrappedData":true,"requestId":null,"payload":null})",
      R"({"isWrappedData":false,"payload":{"team":"ignored"},"team":"bare"})",
  };
  for (const auto& body : bodies) {
    SCOPED_TRACE(body);
    auto unwrapped = zc::queue::UnwrapRawQueueMsg(body);
    ASSERT_TRUE(unwrapped) << unwrapped.error().Message();
    auto want = ParseEventsDTO(unwrapped->eventJSON);
    auto got = ParseQueuedEventsDTO(body);
    ASSERT_EQ(static_cast<bool>(want), static_cast<bool>(got)) << (want ? got.error().Message() : want.error().Message());
    if (want) EXPECT_EQ(ToJSON(*got), ToJSON(*want));
  }
}

TEST(QueuedEventsDTO, BadBodiesAreErrors) {
  for (const char* body : {
           "", "{", "[1]", R"({"isWrappedData":"yes","payload":{}})", R"({"isWrappedData":true,"requestId":5})",
           R"({"isWrappedData":true,"payload":[]})", R"({"isWrappedData":true,"payload":{"events":{}}})",
           R"({"isWrappedData":true,"payload":{"domain_id":1e400}})",
       }) {
    SCOPED_TRACE(body);
    EXPECT_FALSE(ParseQueuedEventsDTO(body));
  }
}

// The record's JSON is in the form the queue library writes payloads: read and written again by
// the library it comes out byte for byte, so the library may take it unread. Every kind of loose
// value, and the texts and numbers whose forms differ most easily.
TEST(EventsDTOJSON, IsWhatTheQueueLibraryWouldWriteAgain) {
  using loose::Value;
  const std::vector<std::string> texts = {
      "plain", "<&>", "\"\\/", "\t\n\r\x01\x1f\x7f", "Камера 3", "\xef\xbf\xbd" /* U+FFFD itself */,
      "\xe2\x80\xa8\xe2\x80\xa9", "\xff", "a\xc3", "\xed\xa0\x80" /* a surrogate */, "\xf4\x90\x80\x80",
      "\xc0\xaf" /* overlong */, "\\ufffd", "\\\xff\\", "\xff\\ufffd\xfe", "\U0001F600",
  };
  const std::vector<Value> numbers = {
      Value(int8_t{-8}), Value(uint8_t{255}), Value(int16_t{-300}), Value(int32_t{70000}),
      Value(std::numeric_limits<int64_t>::min()), Value(std::numeric_limits<uint64_t>::max()), Value(0.1f),
      Value(1e20f), Value(3.4e38f), Value(1e-7f), Value(0.0), Value(-0.0), Value(1e-7), Value(1e21), Value(1e20),
      Value(123456789012345678.0), Value(5e-324), Value(1.7976931348623157e308), Value(0.30000000000000004),
      Value(36893488147419103232.0), Value(9007199254740993.0), Value(-2.5),
  };
  loose::Object all;
  std::vector<loose::Object> events;
  int i = 0;
  for (const auto& t : texts) {
    loose::Object e;
    e.Put("text", Value(t));
    e.Put(t, Value(int64_t{1}));  // the same as a key
    events.push_back(e);
    all.Put("t" + std::to_string(i++), Value(t));
  }
  for (const auto& n : numbers) {
    loose::Object e;
    e.Put("n", n);
    events.push_back(e);
    all.Put("n" + std::to_string(i++), n);
  }
  auto ref = std::make_shared<Value>(Value("referred"));
  all.Put("kinds", Value(loose::List{Value(), Value(true), Value(false), Value(loose::Bytes{0, 0xff, 0x10}),
                                     Value(loose::DateTime{*zc::Time::FromUnix(1715342400, 125000000), 3 * 3600}),
                                     Value(NewError("e")), Value::RefTo(nullptr), Value::RefTo(ref),
                                     Value(loose::PlainMap{{"b", Value(loose::List{})}, {"a", Value(loose::PlainMap{})}}),
                                     Value(loose::Object())}));
  events.push_back(all);
  loose::Object nan;
  nan.Put("deep", Value(loose::List{Value(std::nan(""))}));  // cannot be written: the event goes as null
  events.push_back(nan);
  events.emplace_back();

  EventsDTO dto;
  dto.TeamID = "team \xff <1>";
  dto.TeamRerozID = -5;
  dto.DomainID = std::numeric_limits<int64_t>::max();
  dto.AccountNumber = "acc\xc3";
  dto.Events = events;
  const std::string written = ToJSON(dto);
  auto again = zc::queue::WrapQueueEvent("req <1>", written);
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(zc::queue::WrapWrittenQueueEvent("req <1>", written), *again);
  // Each event alone too, so that a difference names its value.
  for (const auto& e : events) {
    dto.Events = {e};
    const std::string one = ToJSON(dto);
    auto wrapped = zc::queue::WrapQueueEvent("r", one);
    ASSERT_TRUE(wrapped) << one;
    EXPECT_EQ(zc::queue::WrapWrittenQueueEvent("r", one), *wrapped);
  }
}

// The depth ToJSON gives tells whether the queue library would read the record at all.
TEST(EventsDTOJSON, DepthTellsWhatTheQueueLibraryReads) {
  for (int lists : {0, 1, 60, 61, 62, 100}) {
    SCOPED_TRACE(lists);
    loose::Value v(int64_t{1});
    for (int i = 0; i < lists; ++i) v = loose::Value(loose::List{v});
    loose::Object e;
    e.Put("v", v);
    EventsDTO dto;
    dto.Events = {e, loose::Object()};
    int depth = 0;
    const std::string json = ToJSON(dto, &depth);
    EXPECT_EQ(depth, 3 + lists);
    EXPECT_EQ(static_cast<bool>(zc::queue::WrapQueueEvent("r", json)), depth <= zc::json::kMaxDepth);
  }
  int depth = 0;
  (void)ToJSON(EventsDTO{}, &depth);
  EXPECT_EQ(depth, 2);
}

}  // namespace
}  // namespace zc::data::event
