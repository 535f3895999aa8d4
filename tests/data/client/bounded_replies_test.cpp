// zarnexdata's clients of its neighbours against a loopback peer whose every answer is longer than
// a client reads: each client ends the exchange at its bound and fails, for a success answer and
// for an error answer alike, and the peer's bytes are neither kept nor read as an answer. And
// against a peer that takes each request and never answers: each call ends at its limit with a
// failure.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>

#include "common/http/server.h"
#include "data/client/configsync.h"
#include "data/client/delivery.h"
#include "data/client/scheduler.h"
#include "data/client/vmsmanager.h"
#include "data/client/zarnexnet.h"
#include "support/http_server.h"

namespace zc::data::client {
namespace {

// 32u << 20 is 33554432, the same number the first test looks for in the failure text, so the two
// must change together. The report exporter is handed this bound as an argument; the other clients
// are expected to have it already.
constexpr size_t kBound = 32u << 20;

// Answers every request with the status set and a JSON list one byte longer than the bound.
class FloodingPeer {
 public:
  // The handler ignores the path and the method, so one peer serves all the clients. The status
  // has to be set before the body is written. The result of the write is dropped because a client
  // that stops at its bound may hang up while the body is still being sent.
  FloodingPeer()
      : body_(MakeBody()), server_(http::RouteHandler([this](http::ResponseWriter& w, http::Request&) {
          w.Header().Set("Content-Type", "application/json");
          w.WriteHeader(status_);
          (void)w.Write(body_);
        })) {}
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(server_.port()); }
  void Answer(int status) { status_ = status; }

 private:
  // Gives 33554433 bytes: a bracket, spaces and a closing bracket, which is a valid empty JSON
  // list. Length is thus the only thing wrong with a 200 answer, and a client that read it whole
  // could take it for a good one.
  static std::string MakeBody() {
    std::string b(kBound + 1, ' ');
    b.front() = '[';
    b.back() = ']';
    return b;
  }
  const std::string body_;
  // Atomic because the test thread sets it between rounds while the handler reads it on another
  // thread, the test thread being blocked in the client's call.
  std::atomic<int> status_{200};
  // Declared last so that the body and the status exist before the first request can arrive and
  // outlive the server when the peer is destroyed.
  zc::testing::LoopbackServer server_;
};

TEST(ClientsOfNeighbours, AnAnswerOverTheBoundFailsUnread) {
  FloodingPeer peer;
  ZarnexNetRestClient::Options co;
  // Zero lifetimes matter because both rounds ask the same questions: something kept from the 200
  // round could otherwise answer the 500 round without the peer being asked.
  co.lifetime = co.conn_info_lifetime = std::chrono::nanoseconds(0);
  auto cloud = ZarnexNetRestClient::New(peer.URL(), co);
  ASSERT_TRUE(cloud) << cloud.error().Message();
  ConfigSyncRestClient::Options so;
  so.lifetime = so.fast_lifetime = std::chrono::nanoseconds(0);
  auto configsync = ConfigSyncRestClient::New(peer.URL(), so);
  ASSERT_TRUE(configsync) << configsync.error().Message();
  auto manager = VMSManagerRestClient::New(peer.URL(), {.lifetime = std::chrono::nanoseconds(0)});
  ASSERT_TRUE(manager) << manager.error().Message();
  auto scheduler = SchedulerRestClient::New(peer.URL() + "/api/v1/zd-scheduler", {});
  ASSERT_TRUE(scheduler) << scheduler.error().Message();
  auto upload = ReportUploadClient::New(peer.URL(), "https://cloud.example", "sign-secret", {});
  ASSERT_TRUE(upload) << upload.error().Message();
  auto exporter = ExporterRestClient::New(peer.URL(), std::chrono::seconds(30), {}, kBound);
  ASSERT_TRUE(exporter) << exporter.error().Message();

  struct Case {
    const char* what;
    std::function<std::string()> call;  // the failure's text; "" when the call succeeded
  };
  // Turns any result type into text, with "" for success. The scheduler's call returns a bare
  // Error, which is true on failure, so its case below does the same conversion by hand.
  auto said = [](const auto& r) { return r ? std::string() : r.error().Message(); };
  const Case cases[] = {
      {"cloud, a domain list", [&] { return said((*cloud)->GetDomainsByUserID(5)); }},
      {"cloud, a user's token", [&] { return said((*cloud)->GetFacesLists("token")); }},
      {"configuration sync", [&] { return said((*configsync)->GetCamerasByParams(4, true, false)); }},
      {"hosting manager", [&] { return said((*manager)->GetRoderSites("c7")); }},
      {"scheduler", [&] {
         Error err = (*scheduler)->DeleteUserTasks(Context(), 42);
         return err ? err.Message() : std::string();
       }},
      {"report upload", [&] { return said((*upload)->UploadFile("7", "exported.zip", "zip")); }},
      {"report exporter", [&] { return said((*exporter)->ExportReports({})); }},
  };
  // Seven calls for each of two statuses make fourteen exchanges. The 500 round shows that the
  // bound also holds while an error body is read, and that the failure then names the bound.
  for (int status : {200, 500}) {
    peer.Answer(status);
    for (const auto& k : cases) {
      SCOPED_TRACE(std::string(k.what) + " on " + std::to_string(status));
      const std::string failure = k.call();
      ASSERT_FALSE(failure.empty()) << "an answer over the bound was taken";
      EXPECT_NE(failure.find("response body over 33554432 bytes"), std::string::npos) << failure;
    }
  }
}

// Takes every request and holds it unanswered until the peer goes.
class StallingPeer {
 public:
  // Waiting on the flag rather than on the bare notification covers spurious wakeups and a request
  // that arrives after the peer has begun to leave, which then returns at once.
  StallingPeer()
      : server_(http::RouteHandler([this](http::ResponseWriter&, http::Request&) {
          std::unique_lock lock(mu_);
          gone_.wait(lock, [this] { return leaving_; });
        })) {}
  // Runs before any member is destroyed, so held handlers are released before the server goes
  // down. The flag is set under the mutex; otherwise a handler that had just found it false but
  // was not yet asleep could miss the wakeup and wait for good.
  ~StallingPeer() {
    {
      std::lock_guard lock(mu_);
      leaving_ = true;
    }
    gone_.notify_all();
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(server_.port()); }

 private:
  std::mutex mu_;
  std::condition_variable gone_;
  bool leaving_ = false;
  // Last again, and so destroyed first, while the mutex and the condition its handlers use still
  // exist.
  zc::testing::LoopbackServer server_;
};

TEST(ClientsOfNeighbours, APeerThatNeverAnswersEndsEachCallAtItsLimit) {
  StallingPeer peer;
  // Six calls at 300 ms and the exporter's at one second come to about 2.8 seconds if each waits
  // out its limit once. The lifetimes stay at their defaults here, since no question is asked
  // twice.
  const std::chrono::milliseconds limit(300);
  ZarnexNetRestClient::Options co;
  co.call_limit = limit;
  auto cloud = ZarnexNetRestClient::New(peer.URL(), co);
  ASSERT_TRUE(cloud) << cloud.error().Message();
  ConfigSyncRestClient::Options so;
  so.call_limit = limit;
  auto configsync = ConfigSyncRestClient::New(peer.URL(), so);
  ASSERT_TRUE(configsync) << configsync.error().Message();
  auto manager = VMSManagerRestClient::New(peer.URL(), {.call_limit = limit});
  ASSERT_TRUE(manager) << manager.error().Message();
  auto scheduler = SchedulerRestClient::New(peer.URL(), {.call_limit = limit});
  ASSERT_TRUE(scheduler) << scheduler.error().Message();
  ReportUploadClient::Options uo;
  uo.call_limit = limit;
  auto upload = ReportUploadClient::New(peer.URL(), "https://cloud.example", "sign-secret", uo);
  ASSERT_TRUE(upload) << upload.error().Message();
  // The exporter takes its limit as a constructor argument instead of an option.
  auto exporter = ExporterRestClient::New(peer.URL(), std::chrono::seconds(1));
  ASSERT_TRUE(exporter) << exporter.error().Message();

  auto said = [](const auto& r) { return r ? std::string() : r.error().Message(); };
  const std::pair<const char*, std::function<std::string()>> cases[] = {
      {"cloud", [&] { return said((*cloud)->GetDomainsByUserID(5)); }},
      {"cloud, the token check", [&] { return said((*cloud)->IntrospectJWT("token")); }},
      {"configuration sync", [&] { return said((*configsync)->GetGroupNamesByDomainsList({4})); }},
      {"hosting manager", [&] { return said((*manager)->GetRoderSiteCamerasIDs("s1")); }},
      {"scheduler", [&] {
         Error err = (*scheduler)->DeleteUserTasks(Context(), 42);
         return err ? err.Message() : std::string();
       }},
      {"report upload", [&] { return said((*upload)->UploadFile("7", "exported.zip", "zip")); }},
      {"report exporter", [&] { return said((*exporter)->ExportReports({})); }},
  };
  for (const auto& [what, call] : cases) {
    SCOPED_TRACE(what);
    const std::string failure = call();
    // A call that succeeded gives "", which does not contain the text either, so this one check
    // also catches an unexpected success.
    EXPECT_NE(failure.find("Client.Timeout exceeded"), std::string::npos) << failure;
  }
}

}  // namespace
}  // namespace zc::data::client
