// The record of messages a subscription handed over and has not settled for good.
#include <gtest/gtest.h>

#include "common/queue/unsettled.h"

namespace zc::queue::detail {
namespace {

using namespace std::chrono_literals;
using Clock = Unsettled::Clock;

std::vector<std::pair<uint64_t, uint64_t>> Due(Unsettled& u, Clock::time_point now, size_t most = 100) {
  std::vector<std::pair<uint64_t, uint64_t>> out;
  for (const auto& o : u.TakeDue(now, most)) out.emplace_back(o.seq, o.delivered);
  return out;
}

using Offers = std::vector<std::pair<uint64_t, uint64_t>>;

TEST(UnsettledRecord, WhatTheLostConsumerHeldIsOfferedOnceDue) {
  const auto t = Clock::now();
  Unsettled u(100, 15min);
  u.Handed(1, 1, t);  // acknowledged: done with
  u.Handed(2, 1, t);  // failed: due in 5 s
  u.Handed(3, 3, t);  // still in its handler when the consumer goes, then fails
  u.Handed(4, 1, t);  // still in its handler, then acknowledged
  u.Settled(1);
  u.Failed(2, 1, t + 5s);
  EXPECT_TRUE(Due(u, t + 10s).empty()) << "the consumer still holds them";
  EXPECT_EQ(u.ConsumerRemade(t + 1s), 3u);
  EXPECT_TRUE(Due(u, t + 4s).empty());
  EXPECT_EQ(Due(u, t + 5s), (Offers{{2, 2}}));
  u.Failed(3, 3, t + 8s);
  u.Settled(4);
  EXPECT_TRUE(Due(u, t + 7s).empty());
  EXPECT_EQ(Due(u, t + 8s), (Offers{{3, 4}}));
  EXPECT_TRUE(Due(u, t + 60s).empty()) << "offered ones are in their handlers";
  u.Failed(2, 2, t + 20s);
  EXPECT_EQ(Due(u, t + 20s), (Offers{{2, 3}}));
  u.Settled(2);
  u.Settled(3);
  EXPECT_EQ(u.Size(), 0u);
}

TEST(UnsettledRecord, SettlementsThatAreNotTheLatestDeliveryChangeNothing) {
  const auto t = Clock::now();
  Unsettled u(100, 15min);
  u.Handed(7, 1, t);
  u.Handed(7, 2, t);          // offered again by the server while the first was still handled
  u.Failed(7, 1, t + 1s);     // the first one's late failure
  u.ConsumerRemade(t);
  EXPECT_TRUE(Due(u, t + 1h).empty()) << "the second delivery is still in its handler";
  u.Failed(7, 2, t + 2s);
  EXPECT_EQ(Due(u, t + 2s), (Offers{{7, 3}}));
  u.Retry(7, t + 3s);  // the stream did not answer: that delivery was not made
  EXPECT_TRUE(Due(u, t + 2s).empty());
  EXPECT_EQ(Due(u, t + 3s), (Offers{{7, 3}}));
  // The consumer made again by another instance of the group from further back hands it over
  // itself: it is the consumer's again, not the subscription's to offer.
  u.Failed(7, 3, t + 4s);
  u.Handed(7, 1, t + 4s);
  EXPECT_TRUE(Due(u, t + 1h).empty());
}

TEST(UnsettledRecord, IsBoundedAndForgetsWhatAnotherInstanceTook) {
  const auto t = Clock::now();
  Unsettled u(2, 1min);
  EXPECT_TRUE(u.Handed(1, 1, t));
  EXPECT_TRUE(u.Handed(2, 1, t));
  EXPECT_FALSE(u.Handed(3, 1, t)) << "past the bound";
  EXPECT_EQ(u.Untracked(), 1u);
  EXPECT_TRUE(u.Handed(2, 2, t)) << "one it holds is renewed";
  // 1 failed and came back to this instance no more (another instance of the group took it): a
  // minute past its due time it gives its room up.
  u.Failed(1, 1, t + 5s);
  EXPECT_FALSE(u.Handed(3, 1, t + 64s));
  EXPECT_TRUE(u.Handed(3, 1, t + 65s));
  EXPECT_EQ(u.Untracked(), 2u);
  EXPECT_EQ(u.Size(), 2u);
  // Made again, it offers neither a message long past due nor anything of a stream made anew.
  u.Failed(3, 1, t + 66s);
  EXPECT_EQ(u.ConsumerRemade(t + 10min), 1u);
  EXPECT_TRUE(Due(u, t + 11min).empty()) << "2 is still in its handler";
  EXPECT_EQ(u.Clear(), 1u);
  u.Failed(2, 2, t);
  EXPECT_TRUE(Due(u, t + 11min).empty());
}

TEST(UnsettledRecord, OffersAtMostTheAskedNumberInStreamOrder) {
  const auto t = Clock::now();
  Unsettled u(100, 15min);
  for (uint64_t seq : {9, 4, 6}) {
    u.Handed(seq, 1, t);
    u.Failed(seq, 1, t);
  }
  u.ConsumerRemade(t);
  EXPECT_EQ(Due(u, t, 2), (Offers{{4, 2}, {6, 2}}));
  EXPECT_EQ(Due(u, t, 2), (Offers{{9, 2}}));
}

// A consumer made again from further back than this subscription had got to (by another instance
// of the group, or by hand) delivers those messages itself: only the ones before its start are
// the subscription's to offer. One made to deliver what is stored from its making on delivers none
// of those stored before.
TEST(UnsettledRecord, WhatTheNewConsumerDeliversItselfIsNotOffered) {
  const auto t = Clock::now();
  struct Case {
    const char* name;
    Unsettled::Redelivered redelivered;
    Offers offered;
  };
  const Case cases[] = {
      {"from a sequence", {.fromSeq = 3}, {{1, 2}, {2, 2}}},
      {"from the start", {.fromSeq = 0}, {}},
      {"what is stored from a time", {.storedFrom = 250}, {{1, 2}, {2, 2}}},
      {"nothing it held", {}, {{1, 2}, {2, 2}, {3, 2}, {4, 2}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Unsettled u(100, 15min);
    for (uint64_t seq = 1; seq <= 4; ++seq) {
      u.Handed(seq, 1, t, static_cast<int64_t>(seq) * 100);
      u.Failed(seq, 1, t);
    }
    EXPECT_EQ(u.ConsumerRemade(t, c.redelivered), c.offered.size());
    EXPECT_EQ(Due(u, t), c.offered);
    // The rest is held as the new consumer's: offered here only if that one is lost too.
    Offers rest;
    for (uint64_t seq = 1; seq <= 4; ++seq) {
      if (std::ranges::find(c.offered, std::pair<uint64_t, uint64_t>{seq, 2}) == c.offered.end()) rest.emplace_back(seq, 2);
    }
    EXPECT_EQ(u.ConsumerRemade(t), 4u);
    EXPECT_EQ(Due(u, t), rest);
  }
}

// A failed message the consumer did not hand back once a pull after its due time was answered
// went to another instance of the group: it is forgotten then, and a consumer lost afterwards
// does not have it offered here as well.
TEST(UnsettledRecord, FailedMessagesTakenByAnotherInstanceAreForgotten) {
  const auto t = Clock::now();
  Unsettled u(100, 15min);
  EXPECT_FALSE(u.FailedDueBy(t + 1h)) << "nothing failed";
  for (uint64_t seq = 1; seq <= 4; ++seq) u.Handed(seq, 1, t);
  u.Failed(1, 1, t + 1s);
  u.Failed(2, 1, t + 5s);
  u.Failed(3, 1, t + 1s);
  u.Handed(3, 2, t + 2s);  // handed back here: in its handler again
  EXPECT_FALSE(u.FailedDueBy(t));
  EXPECT_TRUE(u.FailedDueBy(t + 1s));
  EXPECT_EQ(u.ForgetFailedDueBy(t + 2s), 1u);
  EXPECT_FALSE(u.FailedDueBy(t + 2s));
  EXPECT_TRUE(u.FailedDueBy(t + 5s));
  EXPECT_EQ(u.ConsumerRemade(t + 3s), 3u) << "2, still due, and 3 and 4, in their handlers";
  u.Failed(3, 2, t + 3s);
  u.Failed(4, 1, t + 3s);
  EXPECT_EQ(Due(u, t + 5s), (Offers{{2, 2}, {3, 3}, {4, 2}}));
  // The subscription's own offers are no other instance's: never forgotten so.
  u.Failed(2, 2, t + 6s);
  EXPECT_FALSE(u.FailedDueBy(t + 1h));
  EXPECT_EQ(u.ForgetFailedDueBy(t + 1h), 0u);
  EXPECT_EQ(u.Size(), 3u);
}

}  // namespace
}  // namespace zc::queue::detail
