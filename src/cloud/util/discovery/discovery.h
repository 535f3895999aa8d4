// Finding instances of a service by name and tags, and announcing one: a Consul form (catalogue
// with health checks), a Redis form (entries "<prefix>:<name>:<id>" with a lifetime renewed by a
// background thread) and an empty form that finds nothing.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <tuple>
#include <vector>

#include "cloud/util/msgpack/msgpack.h"
#include "common/redis/cmd_exec.h"
#include "common/error.h"
#include "common/log.h"

namespace zc::discovery {

inline constexpr const char* kServiceDiscoveryPrefix = "serviceDiscovery";
// The tunnel servers' service name and address tags.
inline constexpr const char* kTunnelServiceName = "zarnexrp";
inline constexpr const char* kWanTag = "wan";
inline constexpr const char* kAgentLanTag = "agent_lan";
inline constexpr const char* kS2SLanTag = "s2s_lan";

struct ServiceAddress {
  std::string Address;
  int64_t Port = 0;

  // "host:port"
  std::string String() const;
  static constexpr auto MsgpackFields() {
    return zc::Fields(msgpack::Field{"Address", &ServiceAddress::Address}, msgpack::Field{"Port", &ServiceAddress::Port});
  }
  friend bool operator==(const ServiceAddress&, const ServiceAddress&) = default;
};

struct ServiceInfo {
  std::string ID;
  std::string Name;
  std::string URLForHTTPCheck;
  std::map<std::string, ServiceAddress> Addresses;
  std::vector<std::string> Tags;

  Result<std::string> GetWanAddress() const;
  Result<std::string> GetLanAddress() const;
  Result<std::string> GetAddressByTag(const std::string& tag) const;
  // True when every given tag is among the instance's tags.
  bool IsTagsExist(const std::vector<std::string>& tags) const;

  static constexpr auto MsgpackFields() {
    return zc::Fields(msgpack::Field{"ID", &ServiceInfo::ID}, msgpack::Field{"Name", &ServiceInfo::Name},
                           msgpack::Field{"URLForHTTPCheck", &ServiceInfo::URLForHTTPCheck},
                           msgpack::Field{"Addresses", &ServiceInfo::Addresses}, msgpack::Field{"Tags", &ServiceInfo::Tags});
  }
  friend bool operator==(const ServiceInfo&, const ServiceInfo&) = default;
};

class ServiceDiscovery {
 public:
  virtual ~ServiceDiscovery() = default;
  virtual Result<std::vector<ServiceInfo>> Search(const std::string& name, const std::vector<std::string>& tags) = 0;
  // "consul", "redis" or "dummy".
  virtual std::string Type() const = 0;
  // The registration id.
  virtual Result<std::string> Register(const ServiceInfo& info) = 0;
  virtual Error DeRegister(const std::string& registration_id) = 0;
};

class ConsulClient : public ServiceDiscovery {
 public:
  // addr: "host:port" or "http(s)://host:port". The ACL token comes from CONSUL_HTTP_TOKEN.
  explicit ConsulClient(std::string base_url, std::string token);
  ~ConsulClient() override;

  Result<std::vector<ServiceInfo>> Search(const std::string& name, const std::vector<std::string>& tags) override;
  std::string Type() const override { return "consul"; }
  Result<std::string> Register(const ServiceInfo& info) override;
  Error DeRegister(const std::string& registration_id) override;

 private:
  struct Http;
  std::unique_ptr<Http> http_;
};

Result<std::shared_ptr<ConsulClient>> NewConsulClient(const std::string& addr);

// The filter of a search: one clause "\"<tag>\" in Service.Tags" per tag, joined by " and ".
std::string ConsulTagFilter(const std::vector<std::string>& tags);

class RedisServiceDiscovery : public ServiceDiscovery {
 public:
  RedisServiceDiscovery(std::string key_prefix, redis::RedisCmdExec cmd_exec,
                        std::chrono::nanoseconds entity_expire_ttl = std::chrono::seconds(30),
                        log::Logger logger = log::StandardLogger());
  // Stops every renewal thread (entries then lapse).
  ~RedisServiceDiscovery() override;

  Result<std::vector<ServiceInfo>> Search(const std::string& name, const std::vector<std::string>& tags) override;
  std::string Type() const override { return "redis"; }
  Result<std::string> Register(const ServiceInfo& info) override;
  Error DeRegister(const std::string& registration_id) override;

 private:
  struct Job;
  Error Write(const ServiceInfo& info, const std::string& registration_id);
  void StartJob(const ServiceInfo& info, const std::string& registration_id);

  std::string key_prefix_;
  redis::RedisCmdExec cmd_exec_;
  std::chrono::nanoseconds entity_expire_ttl_;
  log::Logger log_;
  std::shared_mutex mu_;
  std::map<std::string, std::shared_ptr<Job>> close_extend_job_map_;
};

class DummyServiceDiscovery : public ServiceDiscovery {
 public:
  Result<std::vector<ServiceInfo>> Search(const std::string&, const std::vector<std::string>&) override {
    return std::vector<ServiceInfo>{};
  }
  std::string Type() const override { return "dummy"; }
  Result<std::string> Register(const ServiceInfo&) override { return std::string(); }
  Error DeRegister(const std::string&) override { return {}; }
};

// The back end's choice: Consul when consul_addr (trimmed) is set, else Redis with the prefix
// "serviceDiscovery" when a client exists; else
// "failed create sd instance because empty addr and nil redis client".
Result<std::shared_ptr<ServiceDiscovery>> NewServiceDiscovery(const std::string& consul_addr, redis::ClientPtr client,
                                                              log::Logger logger = log::StandardLogger());

}  // namespace zc::discovery
