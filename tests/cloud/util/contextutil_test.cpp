#include "cloud/util/contextutil.h"

#include <gtest/gtest.h>

#include "common/commonutil/requestid.h"

namespace zc::util {
namespace {

class MemorySink : public zc::log::Sink {
 public:
  void Write(std::string_view line) override { lines.emplace_back(line); }
  std::vector<std::string> lines;
};

TEST(ContextUtil, ContextWithLoggerAndReqIDSetsOnlyTheLogger) {
  auto sink = std::make_shared<MemorySink>();
  zc::log::Logger base(sink, zc::log::Level::Debug);
  zc::Context parent = zc::Context::Background().WithValue("XRequestIDKey", std::string("outer"));

  zc::Context given = ContextWithLoggerAndReqID(parent, base, "req-9");
  given.ValueAs<zc::log::Logger>("loggerKey")->Info("a");
  EXPECT_NE(sink->lines.back().find("\"xRequestId\":\"req-9\""), std::string::npos);
  EXPECT_EQ(GetXRequestIDFromCtx(given), "outer");

  zc::Context invented = ContextWithLoggerAndReqID(zc::Context::Background(), base, "");
  invented.ValueAs<zc::log::Logger>("loggerKey")->Info("b");
  auto pos = sink->lines.back().find("\"xRequestId\":\"");
  ASSERT_NE(pos, std::string::npos);
  EXPECT_EQ(sink->lines.back().find('"', pos + 14), pos + 14 + 20);  // a 20-character id
  EXPECT_EQ(invented.Value("XRequestIDKey"), nullptr);
}

TEST(ContextUtil, CurrentValuesOutliveTheRequest) {
  zc::log::Logger log = zc::log::StandardLogger().WithField("xRequestId", "r1");
  auto [ctx, cancel] = zc::WithCancel(zc::Context::Background()
                                          .WithValue("XRequestIDKey", std::string("r1"))
                                          .WithValue("loggerKey", log)
                                          .WithValue("other", 1));
  cancel();
  ASSERT_TRUE(ctx.Done());
  zc::Context fresh = NewContextWithCurrentContextValues(ctx);
  EXPECT_FALSE(fresh.Done());
  EXPECT_FALSE(fresh.Err());
  EXPECT_FALSE(fresh.Deadline().has_value());
  EXPECT_EQ(GetXRequestIDFromCtx(fresh), "r1");
  EXPECT_NE(fresh.ValueAs<zc::log::Logger>("loggerKey"), nullptr);
  EXPECT_EQ(fresh.Value("other"), nullptr);

  zc::Context empty = NewContextWithCurrentContextValues(zc::Context::Background());
  EXPECT_EQ(empty.Value("XRequestIDKey"), nullptr);
  EXPECT_EQ(empty.Value("loggerKey"), nullptr);
  EXPECT_EQ(GetXRequestIDFromCtx(zc::Context::Background().WithValue("XRequestIDKey", 3)), "");
}

}  // namespace
}  // namespace zc::util
