// The connection registry: one record per live agent connection of every tunnel server instance.
// The Redis form is shared by all instances (key "zrpDomain:<domain>:<node>:<connId>", the record
// in MessagePack, a lifetime of 60 s that the holding instance keeps extending); the memory form
// serves one process alone when no Redis is configured.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cloud/model/connection.h"
#include "common/context.h"
#include "common/error.h"
#include "common/redis/client.h"

namespace zc::zrp::server {

// "connection.not.in.store": the record expired or was deleted (compared by identity).
const Error& ErrConnectionNotInStore();
// "already.online": a record of that key exists.
const Error& ErrAlreadyOnline();

// The lifetime of a Redis record from its last save or extension.
inline constexpr std::chrono::seconds kConnInfoTTL{60};

class ConnStore {
 public:
  virtual ~ConnStore() = default;
  virtual Error DecConnHighLoadedRequestsCounter(const Context& ctx, const std::string& conn_key) = 0;
  virtual Error DeleteConnectionInfo(const Context& ctx, int64_t domain_id, const std::string& conn_key) = 0;
  virtual Result<int64_t> DomainConnsCount(const Context& ctx, int64_t domain_id) = 0;
  virtual Result<int64_t> DomainNodeConnsCount(const Context& ctx, int64_t domain_id, const std::string& node) = 0;
  virtual Error ExtendConnectionInfoTTL(const Context& ctx, const std::string& conn_key) = 0;
  virtual Result<std::vector<int64_t>> FindOnlineDomainsFrom(const Context& ctx, const std::vector<int64_t>& ids) = 0;
  virtual Result<std::vector<model::DomainConnectionInfo>> GetAllConnectionInfos(const Context& ctx) = 0;
  virtual Result<std::vector<model::DomainConnectionInfo>> GetConnectionInfosByDomainIDs(
      const Context& ctx, const std::vector<int64_t>& ids, bool sort) = 0;
  virtual Error IncConnHighLoadedRequestsCounter(const Context& ctx, const std::string& conn_key) = 0;
  virtual Error MarkConnInfoAsError(const Context& ctx, const std::string& conn_key) = 0;
  virtual Error SaveConnectionInfo(const Context& ctx, const model::ConnectionInfo& info) = 0;
  // What names the registry's present life: a registry started again without its data (a Redis
  // that keeps nothing on disk) names another, one whose records were deleted from outside the
  // same. Empty when it cannot be told.
  virtual Result<std::string> StoreLife(const Context& ctx) = 0;
};

using ConnStorePtr = std::shared_ptr<ConnStore>;

// The Redis form over client, or the memory form when client is null.
ConnStorePtr NewConnStore(redis::ClientPtr client);

// The three parts of a connection key ("17_0_qeabkx"); "bad conn key format: %s" unless exactly
// three parts.
struct ConnKeyParts {
  std::string domain, node, id;
};
Result<ConnKeyParts> SplitConnKey(std::string_view key);

// "zrpDomain:17:0:qeabkx" for "17_0_qeabkx".
Result<std::string> RedisConnKey(std::string_view conn_key);

// The MessagePack form of a record (field names as keys, integers in the 8-byte signed form),
// and its reading (any integer form, unknown keys skipped).
std::string EncodeConnectionInfo(const model::ConnectionInfo& info);
Error DecodeConnectionInfo(std::string_view data, model::ConnectionInfo& info);

}  // namespace zc::zrp::server
