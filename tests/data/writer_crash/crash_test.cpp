// The writer loses no event when its process is killed (SIGKILL) at any point of a running batch:
// before the batch's insert, while its rows stream into the COPY, and after its commit but before
// its messages are acknowledged. After the last restart every event is in the table once: what
// the last kill left (a committed, unacknowledged batch) is delivered again, counted, and known
// as written.
#include <signal.h>
#include <unistd.h>

#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/process/process.h"
#include "data/queue/client.h"
#include "pg_fixture.h"
#include "support/servers.h"

namespace zc::data {
namespace {

using testing::DatabaseURL;
using testing::Exec;
using testing::QueryText;

constexpr int kMessages = 20000;
constexpr int kBatch = 1000;

bool WaitFor(const std::function<bool()>& cond, std::chrono::seconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return cond();
}

struct Rig {
  std::string subject = fmt::format("zd.events.crash.{}.{}", ::getpid(), std::rand() % 100000);
  std::string consumer = fmt::format("zd-writer-crash-{}", ::getpid());

  std::shared_ptr<process::Child> Start(const std::string& point) {
    process::Command cmd;
    cmd.path = ZC_WRITER_CRASH_HELPER;
    cmd.args = {DatabaseURL(), zc::testing::NatsURL(), subject, consumer, std::to_string(kBatch), "3000", point,
                std::to_string(kMessages)};
    cmd.capture_stdout = true;
    cmd.capture_stderr = true;
    auto child = process::Start(cmd);
    EXPECT_TRUE(child) << child.error().Message();
    return child ? *child : nullptr;
  }

  // Runs the writer until it stops dead at point, then kills it.
  void KillAt(const std::string& point) {
    auto child = Start(point);
    ASSERT_NE(child, nullptr);
    const std::string marker = "AT " + point;
    ASSERT_TRUE(WaitFor([&] { return child->Stdout().find(marker) != std::string::npos; }, std::chrono::seconds(120)))
        << point << ": " << child->Stdout() << child->Stderr() << " rows: " << QueryText("SELECT count(*) FROM events");
    ASSERT_FALSE(child->Kill());
    child->Wait();
  }
};

TEST(WriterCrash, NoEventIsLostWhenTheProcessIsKilledMidBatch) {
  Exec("DROP TABLE IF EXISTS events");
  Exec("CREATE TABLE events (type text, seq bigint, domain__id bigint, team__id text)");
  Rig rig;
  queue::Config qc;
  qc.HostName = "crash-test";
  qc.JetStreamURLs = {zc::testing::NatsURL()};
  auto pub = qc.NewClient("zd-supplier", rig.subject, false);
  ASSERT_TRUE(pub) << pub.error().Message();
  // Published in flight together, a few hundred at a time.
  for (int from = 0; from < kMessages; from += 500) {
    std::vector<zc::queue::Publication> sent;
    for (int i = from; i < from + 500; ++i) {
      sent.push_back((*pub)->PublishWrittenEventAsync(
          Context(), fmt::format(R"({{"team":"t-1","team_reroz_id":1,"domain_id":7,"events":[{{"type":"x","seq":{}}}],)"
                                 R"("account_number":""}})",
                                 i)));
    }
    for (auto& p : sent) ASSERT_FALSE(p.Wait(Context()));
  }

  for (const char* point : {"before-copy", "during-copy", "after-commit"}) {
    rig.KillAt(point);
    if (::testing::Test::HasFatalFailure()) return;
  }
  const int before_last = std::stoi(QueryText("SELECT count(DISTINCT seq) FROM events"));
  EXPECT_GT(before_last, 0) << "each run wrote its first batches";
  EXPECT_LT(before_last, kMessages);

  auto last = rig.Start("none");
  ASSERT_NE(last, nullptr);
  auto st = last->Wait();
  EXPECT_EQ(st.code, 0) << last->Stdout() << last->Stderr();
  EXPECT_EQ(QueryText("SELECT count(DISTINCT seq) FROM events"), std::to_string(kMessages));
  EXPECT_EQ(QueryText("SELECT min(seq) || '-' || max(seq) FROM events"), fmt::format("0-{}", kMessages - 1));
  const int duplicates = std::stoi(QueryText("SELECT count(*) - count(DISTINCT seq) FROM events"));
  EXPECT_EQ(duplicates, 0) << "the batch committed before the last kill was written again";
  const std::string out = last->Stdout();
  auto at = out.find("REDELIVERED ");
  ASSERT_NE(at, std::string::npos) << out;
  EXPECT_GT(std::stoll(out.substr(at + 12)), 0) << "the batch committed but not acknowledged was not delivered again: " << out;
}

}  // namespace
}  // namespace zc::data
