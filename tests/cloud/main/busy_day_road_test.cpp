// A busy day at the programs as `scripts/run --with-zarnexdata` starts them: many users at once, at
// the limits the default set-up's settings and servers set. Every user is answered, none with a
// server failure, and no program's log has an error line once the crowd has gone.
//
// The programs start under the open-file limit most machines give a login shell or a service
// (1024 descriptors, raised by a process up to its hard limit): a few thousand users' and sites'
// connections need more than that.
#include <sys/resource.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/http/test_client.h"
#include "scripted_run.h"

namespace zc::cloud::main {
namespace {

using namespace scripted_run;

constexpr rlim_t kCommonSoftLimit = 1024;

// The soft open-file limit of this process, and of the children it starts meanwhile, lowered to
// `soft` (the hard limit kept) until the scope ends.
class SoftFileLimit {
 public:
  explicit SoftFileLimit(rlim_t soft) {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit lowered = saved_;
    lowered.rlim_cur = std::min(soft, saved_.rlim_max);
    ::setrlimit(RLIMIT_NOFILE, &lowered);
  }
  ~SoftFileLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }

 private:
  rlimit saved_{};
};

constexpr const char* kSettings = "/api/v3/zc-backend/settings";

std::string SettingsHead(bool keep_alive) {
  return std::string("GET ") + kSettings + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + (keep_alive ? "" : "Connection: close\r\n");
}

// How the crowd's users wait while all of them are there: in the middle of sending a request (a
// slow link), or between two requests of a connection kept open (a browser's).
enum class Waiting { kMidRequest, kBetweenRequests };

struct Crowd {
  const char* name;
  int Programs::* port;
  int users;
  Waiting waiting;
};

TEST(BusyDay, EveryUserOfACrowdIsAnswered) {
  rlimit lim{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &lim), 0);
  if (lim.rlim_max != RLIM_INFINITY && lim.rlim_max < 4096) GTEST_SKIP() << "the hard open-file limit is " << lim.rlim_max;
  rlimit mine = lim;
  mine.rlim_cur = lim.rlim_max;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &mine), 0);

  Programs s;
  {
    SoftFileLimit common(kCommonSoftLimit);
    ASSERT_NO_FATAL_FAILURE(s.Start());
  }
  const Crowd crowds[] = {
      // Past the front proxy's connections: each user in flight holds one to the proxy and one
      // from it to the back end.
      {"users on slow links at the front proxy", &Programs::nginx, 300, Waiting::kMidRequest},
      // Past the open-file limit the programs were started with.
      {"browsers' kept connections at the back end", &Programs::backend, static_cast<int>(kCommonSoftLimit) + 100,
       Waiting::kBetweenRequests},
  };
  for (const Crowd& crowd : crowds) {
    SCOPED_TRACE(crowd.name);
    const auto port = static_cast<uint16_t>(s.*crowd.port);
    const bool kept = crowd.waiting == Waiting::kBetweenRequests;
    std::vector<std::unique_ptr<http::testing::Conn>> users;
    int answered = 0;
    // Each user's answer in turn; false at the first that is not the settings.
    auto each_answered = [&] {
      for (answered = 0; answered < static_cast<int>(users.size()); ++answered) {
        auto r = users[answered]->ReadResponse();
        if (r.status != 200) {
          ADD_FAILURE() << "user " << answered << " of " << crowd.users << ": " << r.status << " " << r.body;
          return false;
        }
      }
      return true;
    };
    try {
      for (int i = 0; i < crowd.users; ++i) {
        users.push_back(std::make_unique<http::testing::Conn>(port));
        // A slow link's request stops short of the empty line that ends its head.
        users.back()->Send(SettingsHead(kept) + (kept ? "\r\n" : ""));
      }
      if (kept) {
        if (!each_answered()) continue;
        {
          SCOPED_TRACE("a new user while the others keep their connections");
          EXPECT_EQ(Client{}.Do(port, "GET", kSettings).status, 200);
        }
        for (auto& u : users) u->Send(SettingsHead(true) + "\r\n");
      } else {
        for (auto& u : users) u->Send("\r\n");
      }
      each_answered();
    } catch (const std::exception& e) {
      ADD_FAILURE() << "user " << answered << " of " << crowd.users << " (" << users.size() << " connected): " << e.what();
    }
  }
  const std::string cloud = s.CloudOut(), data = s.DataOut();
  EXPECT_TRUE(s.Running()) << "local-zarnexcloud: " << cloud.substr(cloud.size() - std::min<size_t>(cloud.size(), 4000))
                           << "\nzarnexdata: " << data.substr(data.size() - std::min<size_t>(data.size(), 4000));
  s.Stop();
  for (const auto& [name, text] : s.Logs()) {
    for (const auto& line : ErrorLines(name, text)) ADD_FAILURE() << line;
  }
}

}  // namespace
}  // namespace zc::cloud::main
