#include <gtest/gtest.h>

#include "common/queue/model.h"

namespace zc::queue::model {
namespace {

TEST(QueueModel, RecordsUseTheirExactKeys) {
  EXPECT_EQ(ToJSON(UserCreateEvent{1, "ann", 2, "org"}), R"({"userID":1,"userName":"ann","orgID":2,"orgName":"org"})");
  EXPECT_EQ(ToJSON(UserDeleteEvent{9223372036854775807}), R"({"userId":9223372036854775807})");
  // Lists never filled are null; nothing is omitted.
  EXPECT_EQ(ToJSON(PolicyChangeEvent{}), R"({"policyId":0,"editorId":0,"userIds":null,"domainIds":null,"type":""})");
  EXPECT_EQ(ToJSON(PolicyChangeEvent{5, 6, std::vector<int64_t>{1, 2}, std::vector<int64_t>{}, "update"}),
            R"({"policyId":5,"editorId":6,"userIds":[1,2],"domainIds":[],"type":"update"})");
  // The end of users' access, as the tunnel servers read it.
  EXPECT_EQ(ToJSON(AccessEndedEvent({7}, {3, 4})),
            R"({"policyId":0,"editorId":0,"userIds":[7],"domainIds":[3,4],"type":"zdEventDeletePolicy"})");
  EXPECT_EQ(ToJSON(VmsAlerts{}), R"({"domainID":0,"events":null})");
}

TEST(QueueModel, RecordsReadBackEqual) {
  PolicyChangeEvent p{5, 6, std::vector<int64_t>{9007199254740993}, std::nullopt, "t"};
  PolicyChangeEvent p2;
  ASSERT_FALSE(FromJSON(ToJSON(p), p2));
  EXPECT_EQ(p2, p);

  VmsAlerts a{3, std::vector<LooseObject>{{R"({"camera":"c1","id":18446744073709551615})"}, {"{}"}}};
  EXPECT_EQ(ToJSON(a), R"({"domainID":3,"events":[{"camera":"c1","id":18446744073709551615},{}]})");
  VmsAlerts a2;
  ASSERT_FALSE(FromJSON(ToJSON(a), a2));
  EXPECT_EQ(a2, a);

  VmsAlerts bad;
  EXPECT_TRUE(FromJSON(R"({"domainID":3,"events":[1]})", bad));
  UserCreateEvent u;
  EXPECT_TRUE(FromJSON(R"({"userID":"x"})", u));
}

}  // namespace
}  // namespace zc::queue::model
