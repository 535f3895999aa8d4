#include "cloud/util/discovery/discovery.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "cloud/errors/entity.h"
#include "common/redis/redis_fixture.h"
#include "support/http_server.h"

namespace zc::discovery {
namespace {

using namespace std::chrono_literals;

log::Logger Quiet() { return log::Logger(log::StderrSink(), log::Level::Error); }

ServiceInfo Tunnel(const std::string& id, std::vector<std::string> tags) {
  ServiceInfo s;
  s.ID = id;
  s.Name = "zarnexrp";
  s.URLForHTTPCheck = "http://10.0.0.5:8080/health";
  s.Addresses = {{"wan", {"203.0.113.7", 443}}, {"s2s_lan", {"10.0.0.5", 8889}}, {"agent_lan", {"", 9000}}};
  s.Tags = std::move(tags);
  return s;
}

TEST(ServiceInfo, Addresses) {
  ServiceInfo s = Tunnel("a", {"region=eu", "domainType=vms"});
  EXPECT_EQ(*s.GetAddressByTag("s2s_lan"), "10.0.0.5:8889");
  EXPECT_EQ(s.GetAddressByTag("agent_lan").error().Message(), "addr by tag: agent_lan is empty");
  EXPECT_EQ(s.GetAddressByTag("lan").error().Message(), "addr by tag: lan not found");
  EXPECT_EQ(*s.GetWanAddress(), "203.0.113.7:443");
  EXPECT_EQ(s.GetLanAddress().error().Message(), "lan address not found");
  s.Addresses["wan"].Address = "";
  EXPECT_EQ(s.GetWanAddress().error().Message(), "wan address is empty");
  s.Addresses["lan"] = {"", 1};
  EXPECT_EQ(s.GetLanAddress().error().Message(), "lan address is empty");
  EXPECT_TRUE(s.IsTagsExist({}));
  EXPECT_TRUE(s.IsTagsExist({"region=eu"}));
  EXPECT_FALSE(s.IsTagsExist({"region=eu", "region=us"}));
  EXPECT_EQ((ServiceAddress{"h", 80}.String()), "h:80");
}

TEST(ServiceInfo, StoredAsMessagePackMap) {
  ServiceInfo s = Tunnel("a", {"t"});
  std::string data = msgpack::Marshal(s);
  auto r = msgpack::Reader::Open(data);
  ASSERT_TRUE(r);
  ASSERT_EQ(*r->MapHeader(), 5u);
  std::vector<std::string> keys;
  for (int i = 0; i < 5; ++i) {
    keys.emplace_back(*r->Bytes());
    r->Skip();
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"ID", "Name", "URLForHTTPCheck", "Addresses", "Tags"}));
  ServiceInfo back;
  ASSERT_FALSE(msgpack::Unmarshal(data, back));
  EXPECT_EQ(back, s);
}

TEST(DummyServiceDiscovery, FindsNothing) {
  DummyServiceDiscovery d;
  EXPECT_EQ(d.Type(), "dummy");
  auto r = d.Search("zarnexrp", {"region=eu"});
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->empty());
}

TEST(NewServiceDiscovery, Choice) {
  EXPECT_EQ(NewServiceDiscovery("  ", nullptr).error().Message(),
            "failed create sd instance because empty addr and nil redis client");
  EXPECT_EQ((*NewServiceDiscovery(" 127.0.0.1:8500 ", nullptr))->Type(), "consul");
  EXPECT_EQ((*NewServiceDiscovery("", testing::RedisClient()))->Type(), "redis");
  EXPECT_TRUE(NewServiceDiscovery("ftp://x", nullptr).error().Message().starts_with(
      "failed init consul service discovery: failed init consul client: "));
}

// A Consul agent on loopback that records every request and answers from a table.
class FakeConsul {
 public:
  struct Request {
    std::string method, target, body, token;
  };
  FakeConsul() {
    std::tie(fd_, port_) = testing::ListenLoopback();
    thread_ = std::thread([this] { Serve(); });
  }
  ~FakeConsul() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }
  void Answer(int status, std::string body) {
    std::lock_guard l(mu_);
    status_ = status;
    body_ = std::move(body);
  }
  std::vector<Request> Requests() {
    std::lock_guard l(mu_);
    return requests_;
  }
  // From now on a request is held, unanswered, until Release.
  void Hold() {
    std::lock_guard l(mu_);
    hold_ = true;
  }
  // Waits until a request is held.
  void WaitHeld() {
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return holding_; });
  }
  void Release() {
    std::lock_guard l(mu_);
    hold_ = false;
    cv_.notify_all();
  }

 private:
  void Serve() {
    while (true) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string in;
      char buf[4096];
      size_t header_end = std::string::npos;
      size_t want = 0;
      while (true) {
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        in.append(buf, n);
        if (header_end == std::string::npos && (header_end = in.find("\r\n\r\n")) != std::string::npos) {
          auto cl = in.find("Content-Length: ");
          want = cl != std::string::npos && cl < header_end ? std::stoul(in.substr(cl + 16)) : 0;
        }
        if (header_end != std::string::npos && in.size() >= header_end + 4 + want) break;
      }
      Request r;
      auto sp1 = in.find(' '), sp2 = in.find(' ', sp1 + 1);
      r.method = in.substr(0, sp1);
      r.target = in.substr(sp1 + 1, sp2 - sp1 - 1);
      if (header_end != std::string::npos) r.body = in.substr(header_end + 4);
      if (auto t = in.find("X-Consul-Token: "); t != std::string::npos) r.token = in.substr(t + 16, in.find("\r\n", t) - t - 16);
      int status;
      std::string body;
      {
        std::unique_lock l(mu_);
        requests_.push_back(r);
        if (hold_) {
          holding_ = true;
          cv_.notify_all();
          cv_.wait(l, [&] { return !hold_; });
          holding_ = false;
        }
        status = status_;
        body = body_;
      }
      std::string out = "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: application/json\r\nContent-Length: " +
                        std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
      ::send(c, out.data(), out.size(), MSG_NOSIGNAL);
      ::close(c);
    }
  }

  int fd_, port_;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool hold_ = false, holding_ = false;
  int status_ = 200;
  std::string body_ = "[]";
  std::vector<Request> requests_;
};

TEST(ConsulClient, SearchSendsFilterAndReadsAnswer) {
  FakeConsul agent;
  auto c = NewConsulClient(agent.Addr());
  ASSERT_TRUE(c);
  EXPECT_EQ((*c)->Type(), "consul");
  agent.Answer(200, R"([{"Node":{"Node":"n1"},"Service":{"ID":"rp-1","Service":"zarnexrp","Tags":["domainType=vms","region=eu"],
    "Address":"","Port":0,"TaggedAddresses":{"wan":{"Address":"203.0.113.7","Port":443},"s2s_lan":{"Address":"10.0.0.5","Port":8889}}},
    "Checks":[]}])");
  auto found = (*c)->Search("zarnexrp", {"domainType=vms", "region=eu"});
  ASSERT_TRUE(found) << found.error().Message();
  ASSERT_EQ(found->size(), 1u);
  const auto& s = (*found)[0];
  EXPECT_EQ(s.ID, "rp-1");
  EXPECT_EQ(s.Name, "zarnexrp");
  EXPECT_EQ(s.Tags, (std::vector<std::string>{"domainType=vms", "region=eu"}));
  EXPECT_EQ(*s.GetAddressByTag("s2s_lan"), "10.0.0.5:8889");
  EXPECT_TRUE(s.URLForHTTPCheck.empty());
  auto reqs = agent.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].target,
            "/v1/health/service/zarnexrp?passing=1&filter=%22domainType%3Dvms%22%20in%20Service.Tags%20and%20"
            "%22region%3Deu%22%20in%20Service.Tags");
  EXPECT_EQ(ConsulTagFilter({"a\"b\\c"}), R"("a\"b\\c" in Service.Tags)");

  // No tags: no filter. No instances: an empty list.
  agent.Answer(200, "[]");
  auto none = (*c)->Search("zarnexrp", {});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(agent.Requests()[1].target, "/v1/health/service/zarnexrp?passing=1");

  agent.Answer(500, "boom");
  auto failed = (*c)->Search("zarnexrp", {});
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().Message().starts_with("consul service search error: ")) << failed.error().Message();
}

// A search waits on the registry as a request's fiber waits: while a registry that does not
// answer holds it, the server's one event loop serves its other requests, and the search has its
// answer once the registry gives it.
TEST(ConsulClient, ASearchTheRegistryHoldsLeavesTheLoopToOtherRequests) {
  FakeConsul agent;
  auto c = NewConsulClient(agent.Addr());
  ASSERT_TRUE(c);
  agent.Hold();
  testing::LoopbackServer server(http::Blocking([&](http::ResponseWriter& w, http::Request& r) {
                                   if (r.target != "/search") return w.WriteHeader(204);
                                   auto found = (*c)->Search("zarnexrp", {});
                                   w.WriteHeader(found ? 200 : 502);
                                 }),
                                 {.event_loops = 1});
  auto search = std::async(std::launch::async, [&] { return server.Do("GET", "/search"); });
  agent.WaitHeld();
  EXPECT_EQ(server.Do("GET", "/other").status, 204);
  agent.Release();
  // Had the other request waited for the loop, the search would have given up on the registry
  // first (502); it was still waiting, and has the registry's answer.
  EXPECT_EQ(search.get().status, 200);
}

TEST(ConsulClient, RegisterAndDeRegister) {
  FakeConsul agent;
  auto c = *NewConsulClient("http://" + agent.Addr());
  auto id = c->Register(Tunnel("rp-1", {"region=eu"}));
  ASSERT_TRUE(id) << id.error().Message();
  EXPECT_EQ(*id, "rp-1");
  ASSERT_FALSE(c->DeRegister("rp-1"));
  auto reqs = agent.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].method, "PUT");
  EXPECT_EQ(reqs[0].target, "/v1/agent/service/register");
  for (const char* part : {R"("ID":"rp-1")", R"("Name":"zarnexrp")", R"("Tags":["region=eu"])",
                           R"("s2s_lan":{"Address":"10.0.0.5","Port":8889})",
                           R"("Check":{"HTTP":"http://10.0.0.5:8080/health","Interval":"10s","Timeout":"6s"})"}) {
    EXPECT_NE(reqs[0].body.find(part), std::string::npos) << part << " in " << reqs[0].body;
  }
  EXPECT_EQ(reqs[1].method, "PUT");
  EXPECT_EQ(reqs[1].target, "/v1/agent/service/deregister/rp-1");

  agent.Answer(403, "Permission denied");
  EXPECT_TRUE(c->Register(Tunnel("rp-2", {})).error().Message().starts_with(
      "failed registration in consul service with id: rp-2 and name: zarnexrp with error: "));
  EXPECT_TRUE(c->DeRegister("rp-2").Message().starts_with("failed derigister service with id: rp-2 with error: "));
}

TEST(RedisServiceDiscovery, RegisterSearchRenewDeRegister) {
  auto client = testing::RedisClient();
  ASSERT_TRUE(client);
  std::string prefix = testing::UniqueName("serviceDiscovery");
  RedisServiceDiscovery sd(prefix, redis::RedisCmdExec(client), 900ms, Quiet());
  EXPECT_EQ(sd.Type(), "redis");
  auto empty = sd.Search("zarnexrp", {});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  auto id = sd.Register(Tunnel("rp-1", {"region=eu", "domainType=vms"}));
  ASSERT_TRUE(id);
  EXPECT_EQ(*id, "zarnexrp:rp-1");
  ASSERT_TRUE(sd.Register(Tunnel("rp-2", {"region=us"})));
  std::string key = prefix + ":zarnexrp:rp-1";
  EXPECT_EQ(testing::Cmd(client, {"GET", key}).str, msgpack::Marshal(Tunnel("rp-1", {"region=eu", "domainType=vms"})));

  auto eu = sd.Search("zarnexrp", {"region=eu"});
  ASSERT_TRUE(eu);
  ASSERT_EQ(eu->size(), 1u);
  EXPECT_EQ((*eu)[0].ID, "rp-1");
  EXPECT_EQ(sd.Search("zarnexrp", {}).value().size(), 2u);
  EXPECT_EQ(sd.Search("zarnexrp", {"region=asia"}).error(), model::ErrEntityNotFound());

  // Renewed past its lifetime, and written again when deleted from outside.
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(testing::Cmd(client, {"EXISTS", key}).integer, 1);
  testing::Cmd(client, {"DEL", key});
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(testing::Cmd(client, {"EXISTS", key}).integer, 1);

  ASSERT_FALSE(sd.DeRegister(*id));
  EXPECT_EQ(testing::Cmd(client, {"EXISTS", key}).integer, 0);
  std::this_thread::sleep_for(700ms);  // no renewal brings it back
  EXPECT_EQ(testing::Cmd(client, {"EXISTS", key}).integer, 0);
  sd.DeRegister("zarnexrp:rp-2");
}

TEST(RedisServiceDiscovery, UndecodableEntryFailsTheSearch) {
  auto client = testing::RedisClient();
  std::string prefix = testing::UniqueName("serviceDiscovery");
  RedisServiceDiscovery sd(prefix, redis::RedisCmdExec(client), 30s, Quiet());
  // A good entry beside the bad one: the bad one still ends the search, with the decoder's own
  // error as it comes (not wrapped, not "entity not found").
  testing::Cmd(client, {"SET", prefix + ":zarnexrp:good", msgpack::Marshal(Tunnel("rp-1", {})), "EX", "30"});
  testing::Cmd(client, {"SET", prefix + ":zarnexrp:bad", "\xc1", "EX", "30"});
  ServiceInfo scratch;
  Error decode = msgpack::Unmarshal("\xc1", scratch);
  ASSERT_TRUE(decode);
  auto found = sd.Search("zarnexrp", {});
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().Message(), decode.Message());
  EXPECT_NE(found.error(), model::ErrEntityNotFound());
  testing::Cmd(client, {"DEL", prefix + ":zarnexrp:bad", prefix + ":zarnexrp:good"});
}

TEST(RedisServiceDiscovery, RedisFailuresCarryTheirMessages) {
  // A Redis that does not answer: a port that was free a moment ago.
  auto [fd, port] = testing::ListenLoopback();
  ::close(fd);
  redis::InitParams p;
  p.Addr = "127.0.0.1:" + std::to_string(port);
  auto dead = redis::NewClient(p);
  ASSERT_TRUE(dead);
  RedisServiceDiscovery sd("serviceDiscovery", redis::RedisCmdExec(*dead), 30s, Quiet());
  struct Case {
    std::string got, prefix;
  };
  const Case cases[] = {
      {sd.Search("zarnexrp", {}).error().Message(), "failed get keys: "},
      {sd.Register(Tunnel("rp-1", {})).error().Message(), "failed create service info entity to redis: "},
      {sd.DeRegister("zarnexrp:rp-1").Message(), "failed delete service info entity from redis: "},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(c.got.starts_with(c.prefix)) << c.got;
    EXPECT_GT(c.got.size(), c.prefix.size()) << "the cause follows";
  }
}

}  // namespace
}  // namespace zc::discovery
