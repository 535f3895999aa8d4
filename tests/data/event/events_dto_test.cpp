// Reading an events record straight from a queue message body, envelope and all, must give what
// the queue library's unwrapping followed by the plain record decoder gives.
#include "data/event/events_dto.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace zc::data::event
