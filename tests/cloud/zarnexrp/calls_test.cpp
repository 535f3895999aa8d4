// The back end's own calls to sites through the tunnel server: the agent API's client sends each
// call to the tunnel server's internal port, which forwards it through the connection it names to
// the site's agent (ours and Go's, over yamux and smux). Every call names itself (its request id)
// and the site answers with bytes that name it, so an answer handed to another call, or the rest
// of one read as the next one's, shows. Meanwhile callers give their calls up while the answer
// is on its way, sites stall in the middle of an answer beyond a stream's window, and the sites'
// agents are replaced under way.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "cloud/zarnexrp/zrpagent/handlers/httpclient/agent_client.h"
#include "common/commonutil/requestid.h"
#include "tunnel_fixture.h"

namespace zc::zrp::testing {
namespace {

// n bytes naming the call: its id and ';' over and over, so that any byte of another answer, or
// some of this one's bytes out of place, makes the whole differ.
std::string Named(const std::string& id, size_t n) {
  const std::string unit = id + ";";
  std::string out;
  out.reserve(n);
  while (out.size() < n) out += unit;
  out.resize(n);
  return out;
}

// The calls' answers and what each kind of call does at the site, by the prefix of its id:
//   "plain-": the whole answer at once;
//   "stall-": half of it, then a wait until two more calls have come to the site (or, with few
//             callers left, a while), then the rest;
//   "cut-":   half of it, then the caller gives his call up, and once he has the failure in his
//             hands the site sends the rest (a late answer);
//   "late-":  nothing until the caller has given up and has the failure, then the whole answer.
// The node's camera list names the call as its one camera's display name: "list-" calls get a
// short list, "over-" calls one beyond what the callers' client takes of a list.
class CallSite {
 public:
  // The most bytes of a list the callers' client takes, and the padding of an "over-" list.
  static constexpr size_t kListLimit = 64 * 1024;
  static constexpr size_t kOver = 300000;

  CallSite() : server_(http::Threaded([this](http::ResponseWriter& w, http::Request& r) { Serve(w, r); })) {}
  int Port() const { return server_.port(); }

  // The caller's cancel of the call named id, run by the site for "cut-" and "late-" calls.
  void OnGiveUp(const std::string& id, std::function<void()> cancel) {
    std::lock_guard lk(mu_);
    cancels_[id] = std::move(cancel);
  }
  // The caller has the outcome of the call named id.
  void Returned(const std::string& id) {
    {
      std::lock_guard lk(mu_);
      returned_.insert(id);
    }
    cv_.notify_all();
  }

 private:
  void Serve(http::ResponseWriter& w, http::Request& r) {
    const std::string id(r.header.Get("X-Request-Id"));
    if (r.path == "/api/v1/cc/node/cameras") {
      const std::string pad(id.starts_with("over-") ? kOver : 100, 'p');
      w.Header().Set("Content-Type", "application/json");
      (void)w.Write(fmt::format(
          R"([{{"accessPoint":"a","comment":"{}","countStreams":1,"displayId":"1","displayName":"{}","geoAzimuth":0,)"
          R"("geoLatitude":0,"geoLongitude":0,"groupIds":[],"ipAddress":"","model":"","nodeName":"n","serialNumber":"",)"
          R"("vendor":"","version":"","vmsUid":"hosts/n/cam.1"}}])",
          pad, id));
      return;
    }
    const size_t n = std::stoul(std::string(r.header.Get("X-File-Range-Offset")));
    int arrival = 0;
    {
      std::lock_guard lk(mu_);
      arrival = ++arrivals_;
    }
    cv_.notify_all();
    const std::string body = Named(id, n);
    auto give_up = [&] {
      std::function<void()> cancel;
      {
        std::lock_guard lk(mu_);
        if (auto it = cancels_.find(id); it != cancels_.end()) cancel = it->second;
      }
      if (cancel) cancel();
      std::unique_lock lk(mu_);
      cv_.wait_for(lk, ::zc::testing::kPatience, [&] { return returned_.count(id) > 0; });
    };
    if (id.starts_with("late-")) give_up();
    w.Header().Set("Content-Type", "application/octet-stream");
    w.Header().Set("Content-Length", std::to_string(n));
    w.Header().Set("X-Partial", "true");
    w.WriteHeader(200);
    if (id.starts_with("stall-") || id.starts_with("cut-")) {
      if (!w.Write(std::string_view(body).substr(0, n / 2))) return;
      http::AsFlusher(w)->Flush();
      if (id.starts_with("cut-")) {
        give_up();
      } else {
        std::unique_lock lk(mu_);
        cv_.wait_for(lk, std::chrono::seconds(2), [&] { return arrivals_ >= arrival + 2; });
      }
      (void)w.Write(std::string_view(body).substr(n / 2));
      return;
    }
    (void)w.Write(body);
  }

  std::mutex mu_;
  std::condition_variable cv_;
  int arrivals_ = 0;
  std::map<std::string, std::function<void()>> cancels_;
  std::set<std::string> returned_;
  ::zc::testing::LoopbackServer server_;
};

model::ConnectionInfo Through(const Tunnel& t, const std::string& key) {
  model::ConnectionInfo c;
  c.ConnKey = key;
  c.ZRPInstanceS2SAddress = fmt::format("127.0.0.1:{}", t.InternalPort());
  c.NameZrpServer = "zrp-test";
  return c;
}

constexpr std::string_view kKinds[] = {"plain", "stall", "cut", "list", "plain", "late", "over", "stall", "plain", "cut", "list"};

// One caller's calls, over the one client every caller shares (its pool of connections to the
// tunnel server included). A call given up counts as such when it failed as cancelled, or as a
// list over the limit.
void RunCaller(const zrpagent::httpclient::Client& api, const Tunnel& t, Agents& agents, CallSite& site, int caller,
               int n, CrowdTally& tally) {
  std::mt19937 rng(static_cast<unsigned>(caller * 7919 + 17));
  for (int i = 0; i < n; ++i) {
    const std::string_view kind = kKinds[static_cast<size_t>(caller + i) % std::size(kKinds)];
    const size_t slot = static_cast<size_t>(caller * 3 + i) % agents.Size();
    const std::string key = agents.Key(slot);
    const std::string id = fmt::format("{}-c{}-{}-{}", kind, caller, i, rng() % 100000);
    // Small enough for one frame, or beyond a stream's window and the internal port's buffers.
    const size_t size = rng() % 3 == 0 ? 50 + rng() % 2000 : 70000 + rng() % 330000;
    const std::string what = fmt::format("{} {} ({} bytes)", agents.Kind(slot), id, size);
    auto [ctx, cancel] = WithCancel(Context::Background().WithValue(std::string(commonutil::kXRequestIDKey), id));
    if (kind == "list" || kind == "over") {
      auto list = api.GetLocalNodeCameras(ctx, Through(t, key));
      cancel();
      if (list && kind == "list" && list->size() == 1 && list->front().DisplayName == id) {
        ++tally.own;
      } else if (list) {
        tally.Wrong(what + fmt::format(": another list of {}: {}", list->size(),
                                       list->empty() ? std::string() : list->front().DisplayName));
      } else if (kind == "over" && list.error().Message().find("response body over") != std::string::npos) {
        ++tally.left;
      } else if (agents.Retired(key)) {
        ++tally.explained;
      } else {
        tally.Wrong(what + ": failed: " + list.error().Message());
      }
      continue;
    }
    const bool gives_up = kind == "cut" || kind == "late";
    if (gives_up) site.OnGiveUp(id, cancel);
    auto got = api.PartialDownloadBackup(ctx, Through(t, key), static_cast<int64_t>(i), static_cast<int64_t>(size));
    site.Returned(id);
    cancel();
    if (got) {
      if (gives_up) {
        tally.Wrong(what + ": answered after its caller gave it up: " + got->Bytes.substr(0, 80));
      } else if (got->Bytes != Named(id, size) || !got->More) {
        tally.Wrong(what + fmt::format(": another answer, {} bytes: {}", got->Bytes.size(), got->Bytes.substr(0, 120)));
      } else {
        ++tally.own;
      }
      continue;
    }
    const std::string err = got.error().Message();
    if (gives_up) {
      if (Is(got.error(), ErrCanceled())) {
        ++tally.left;
      } else if (agents.Retired(key)) {
        ++tally.explained;
      } else {
        tally.Wrong(what + ": given up, failed otherwise: " + err);
      }
    } else if (agents.Retired(key)) {
      ++tally.explained;
    } else {
      tally.Wrong(what + ": failed: " + err);
    }
  }
}

TEST(BackendCalls, EveryCallGetsItsOwnAnswerWhileCallersGiveUpSitesStallAndAgentsAreReplaced) {
  StandInBackend backend;
  CallSite site;
  Tunnel t(backend.Addr());
  Agents agents(t, site.Port());
  const zrpagent::httpclient::Client api(false, CallSite::kListLimit);
  constexpr int kCallers = 12, kPerCaller = 60;
  CrowdTally tally;
  std::atomic<int> running{kCallers};
  std::vector<std::thread> callers;
  for (int c = 0; c < kCallers; ++c) {
    callers.emplace_back([&, c] {
      RunCaller(api, t, agents, site, c, kPerCaller, tally);
      --running;
    });
  }
  const int replaced = ReplaceAgentsWhile(agents, running, 400ms);
  for (auto& c : callers) c.join();
  // Once the storm is over, every site answers every kind of call on the connections the
  // callers left behind.
  callers.clear();
  for (int c = 0; c < 4; ++c) callers.emplace_back([&, c] { RunCaller(api, t, agents, site, 1000 + c, 16, tally); });
  for (auto& c : callers) c.join();
  tally.Expect(kCallers * kPerCaller / 4);
  EXPECT_GT(tally.left.load(), 0);
  EXPECT_GT(replaced, 0);
  std::printf("own %d, given up %d, failed with their connection %d, agents replaced %d\n", tally.own.load(),
              tally.left.load(), tally.explained.load(), replaced);
}

// Users' calls and the back end's own, all at once through the internal port's pass-through into
// sites behind the four agents: each gets the site's answer to its own request, with the VMS
// access the back end gave its own caller (the back end's own calls the domain's), over
// connections that carry one call after another, while the agents are replaced.
TEST(BackendCalls, PassThroughCallsCarryTheirOwnCallersAccessAndGetTheirOwnAnswers) {
  StandInBackend backend;
  Site site;
  Tunnel t(backend.Addr());
  Agents agents(t, site.Port());
  constexpr int kCallers = 10, kPerCaller = 200;
  CrowdTally tally;
  std::atomic<int> running{kCallers};
  std::vector<std::thread> callers;
  for (int c = 0; c < kCallers; ++c) {
    callers.emplace_back([&, c] {
      // Caller 0 is the back end itself, without a user token.
      const std::string token = c == 0 ? std::string() : Token(500 + c, "accessToken");
      const std::string vms = c == 0 ? "vms-token-int" : StandInBackend::VMSTokenOf(token);
      std::unique_ptr<http::testing::Conn> conn;
      for (int i = 0; i < kPerCaller; ++i) {
        const size_t slot = static_cast<size_t>(c + i) % agents.Size();
        const std::string key = agents.Key(slot);
        const std::string path = fmt::format("/webclient/c{}-{}?n={}-{}", c, i, c, i);
        const std::string what = fmt::format("{} caller {} {}", agents.Kind(slot), c, path);
        try {
          if (!conn) conn = std::make_unique<http::testing::Conn>(static_cast<uint16_t>(t.InternalPort()));
          conn->Send(fmt::format("GET /zrp-test/{}{} HTTP/1.1\r\nHost: i\r\n{}\r\n", key, path,
                                 token.empty() ? std::string() : "Authorization: Bearer " + token + "\r\n"));
          const auto r = conn->ReadResponse(false, 30s);
          if (r.status == 200 && r.body.starts_with("GET " + path + "\n") &&
              r.body.find("\nAuthorization: Bearer " + vms + "\n") != std::string::npos) {
            ++tally.own;
          } else if (r.status != 200 && agents.Retired(key)) {
            ++tally.explained;
            conn.reset();
          } else {
            tally.Wrong(what + fmt::format(": {} {}", r.status, r.body.substr(0, 300)));
            conn.reset();
          }
        } catch (const std::exception& e) {
          if (agents.Retired(key)) {
            ++tally.explained;
          } else {
            tally.Wrong(what + " failed: " + e.what());
          }
          conn.reset();
        }
      }
      --running;
    });
  }
  const int replaced = ReplaceAgentsWhile(agents, running, 300ms);
  for (auto& c : callers) c.join();
  tally.Expect(kCallers * kPerCaller / 2);
  EXPECT_GT(replaced, 0);
}

}  // namespace
}  // namespace zc::zrp::testing
