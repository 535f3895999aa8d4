#include "cloud/zarnexrp/server/connstore.h"

#include <algorithm>
#include <charconv>
#include <list>
#include <map>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <unordered_map>

#include <fmt/format.h>

#include "cloud/util/msgpack/msgpack.h"
#include "common/log.h"
#include "common/redis/cmd_exec.h"
#include "common/time/time.h"

namespace zc::zrp::server {

namespace mp = zc::msgpack;

const Error& ErrConnectionNotInStore() {
  static const Error& err = *new Error(NewError("connection.not.in.store"));
  return err;
}
const Error& ErrAlreadyOnline() {
  static const Error& err = *new Error(NewError("already.online"));
  return err;
}

Result<ConnKeyParts> SplitConnKey(std::string_view key) {
  size_t a = key.find('_');
  size_t b = a == std::string_view::npos ? a : key.find('_', a + 1);
  if (a == std::string_view::npos || b == std::string_view::npos || key.find('_', b + 1) != std::string_view::npos) {
    return Fail(Errorf("bad conn key format: {}", key));
  }
  return ConnKeyParts{std::string(key.substr(0, a)), std::string(key.substr(a + 1, b - a - 1)),
                      std::string(key.substr(b + 1))};
}

Result<std::string> RedisConnKey(std::string_view conn_key) {
  auto p = SplitConnKey(conn_key);
  if (!p) return Fail(p.error());
  return fmt::format("zrpDomain:{}:{}:{}", p->domain, p->node, p->id);
}

// ---- MessagePack form ----------------------------------------------------------------------------

namespace {

void Int64Fixed(mp::Writer& w, int64_t v) {
  auto& b = w.Buffer();
  b.push_back(static_cast<char>(0xd3));
  auto u = static_cast<uint64_t>(v);
  for (int i = 7; i >= 0; --i) b.push_back(static_cast<char>((u >> (8 * i)) & 0xff));
}

void Strs(mp::Writer& w, const std::vector<std::string>& v) {
  // Go writes an absent (nil) list as nil; the records hold no distinction, so an empty list is
  // written as nil too.
  if (v.empty()) return w.Nil();
  w.ArrayHeader(static_cast<uint32_t>(v.size()));
  for (const auto& s : v) w.Str(s);
}

void Encode(mp::Writer& w, const model::VMSVersionInfo& v) {
  w.MapHeader(4);
  w.Str("CompanyName"), w.Str(v.CompanyName);
  w.Str("ProductName"), w.Str(v.ProductName);
  w.Str("Version"), w.Str(v.Version);
  w.Str("RevisionNumber"), w.Str(v.RevisionNumber);
}

void Encode(mp::Writer& w, const model::DomainInfoMsg& m) {
  w.MapHeader(10);
  w.Str("DomainID"), w.Str(m.DomainID);
  w.Str("Version"), w.Str(m.Version);
  w.Str("SignToken"), w.Str(m.SignToken);
  w.Str("AuthToken"), w.Str(m.AuthToken);
  w.Str("VMSInfo");
  if (!m.VMSInfo) {
    w.Nil();
  } else {
    w.MapHeader(3);
    w.Str("Version"), Encode(w, m.VMSInfo->Version);
    w.Str("CurrentNode"), w.MapHeader(1), w.Str("Name"), w.Str(m.VMSInfo->CurrentNode.Name);
    w.Str("Domain");
    if (!m.VMSInfo->Domain) {
      w.Nil();
    } else {
      w.MapHeader(2);
      w.Str("DomainUID"), w.Str(m.VMSInfo->Domain->DomainUID);
      w.Str("Name"), w.Str(m.VMSInfo->Domain->Name);
    }
  }
  w.Str("PrivateURLPrefixes"), Strs(w, m.PrivateURLPrefixes);
  w.Str("VersionProtocol"), w.Str(m.VersionProtocol);
  w.Str("DeviceType"), w.Str(m.DeviceType);
  w.Str("AgentVersion");
  if (!m.AgentVersion) {
    w.Nil();
  } else {
    const auto& a = *m.AgentVersion;
    w.MapHeader(5);
    w.Str("PlanKey"), w.Str(a.PlanKey);
    w.Str("BuildNumber"), w.Str(a.BuildNumber);
    w.Str("BranchName"), w.Str(a.BranchName);
    w.Str("RevisionNumber"), w.Str(a.RevisionNumber);
    w.Str("Version"), w.Str(a.Version);
  }
  w.Str("Capabilities");
  if (!m.Capabilities) {
    w.Nil();
  } else {
    w.MapHeader(1);
    w.Str("VMSCapabilities"), Strs(w, m.Capabilities->VMSCapabilities);
  }
}

// Reads a map, calling fn for each key with the reader at its value; fn returns whether it read
// the value (otherwise it is skipped). nil reads as an empty map.
template <class F>
Error ReadMap(mp::Reader& r, F&& fn) {
  if (r.TryNil()) return {};
  auto n = r.MapHeader();
  if (!n) return n.error();
  for (uint32_t i = 0; i < *n; ++i) {
    auto k = r.Bytes();
    if (!k) return k.error();
    bool taken = false;
    if (auto err = fn(*k, r, taken); err) return err;
    if (!taken) r.Skip();
  }
  return {};
}

Error ReadStr(mp::Reader& r, std::string& out, bool& taken) {
  taken = true;
  return mp::Decode(r, out);
}

Error ReadStrs(mp::Reader& r, std::vector<std::string>& out, bool& taken) {
  taken = true;
  return mp::Decode(r, out);
}

Error Decode(mp::Reader& r, model::VMSVersionInfo& v) {
  return ReadMap(r, [&](std::string_view k, mp::Reader& r, bool& t) -> Error {
    if (k == "CompanyName") return ReadStr(r, v.CompanyName, t);
    if (k == "ProductName") return ReadStr(r, v.ProductName, t);
    if (k == "Version") return ReadStr(r, v.Version, t);
    if (k == "RevisionNumber") return ReadStr(r, v.RevisionNumber, t);
    return {};
  });
}

Error Decode(mp::Reader& r, model::DomainInfoMsg& m) {
  return ReadMap(r, [&](std::string_view k, mp::Reader& r, bool& t) -> Error {
    if (k == "DomainID") return ReadStr(r, m.DomainID, t);
    if (k == "Version") return ReadStr(r, m.Version, t);
    if (k == "SignToken") return ReadStr(r, m.SignToken, t);
    if (k == "AuthToken") return ReadStr(r, m.AuthToken, t);
    if (k == "PrivateURLPrefixes") return ReadStrs(r, m.PrivateURLPrefixes, t);
    if (k == "VersionProtocol") return ReadStr(r, m.VersionProtocol, t);
    if (k == "DeviceType") return ReadStr(r, m.DeviceType, t);
    if (k == "VMSInfo") {
      t = true;
      if (r.TryNil()) return m.VMSInfo.reset(), Error();
      m.VMSInfo = std::make_shared<model::VMSInfo>();
      auto& vi = *m.VMSInfo;
      return ReadMap(r, [&](std::string_view k, mp::Reader& r, bool& t) -> Error {
        if (k == "Version") return t = true, Decode(r, vi.Version);
        if (k == "CurrentNode") {
          t = true;
          return ReadMap(r, [&](std::string_view k, mp::Reader& r, bool& t) -> Error {
            return k == "Name" ? ReadStr(r, vi.CurrentNode.Name, t) : Error();
          });
        }
        if (k == "Domain") {
          t = true;
          if (r.TryNil()) return vi.Domain.reset(), Error();
          vi.Domain = std::make_shared<model::VMSDomainInfo>();
          return ReadMap(r, [&](std::string_view k, mp::Reader& r, bool& t) -> Error {
            if (k == "DomainUID") return ReadStr(r, vi.Domain->DomainUID, t);
            if (k == "Name") return ReadStr(r, vi.Domain->Name, t);
            return {};
          });
        }
        return {};
      });
    }
    if (k == "AgentVersion") {
      t = true;
      if (r.TryNil()) return m.AgentVersion.reset(), Error();
      m.AgentVersion = std::make_shared<model::AgentVersionInfo>();
      auto& a = *m.AgentVersion;
      return ReadMap(r, [&](std::string_view k, mp::Reader& r, bool& t) -> Error {
        if (k == "PlanKey") return ReadStr(r, a.PlanKey, t);
        if (k == "BuildNumber") return ReadStr(r, a.BuildNumber, t);
        if (k == "BranchName") return ReadStr(r, a.BranchName, t);
        if (k == "RevisionNumber") return ReadStr(r, a.RevisionNumber, t);
        if (k == "Version") return ReadStr(r, a.Version, t);
        return {};
      });
    }
    if (k == "Capabilities") {
      t = true;
      if (r.TryNil()) return m.Capabilities.reset(), Error();
      m.Capabilities = std::make_shared<model::AgentCapabilities>();
      return ReadMap(r, [&](std::string_view k, mp::Reader& r, bool& t) -> Error {
        return k == "VMSCapabilities" ? ReadStrs(r, m.Capabilities->VMSCapabilities, t) : Error();
      });
    }
    return {};
  });
}

}  // namespace

std::string EncodeConnectionInfo(const model::ConnectionInfo& c) {
  mp::Writer w;
  w.MapHeader(13);
  w.Str("DomainID"), Int64Fixed(w, c.DomainID);
  w.Str("ConnKey"), w.Str(c.ConnKey);
  w.Str("PublicHost"), w.Str(c.PublicHost);
  w.Str("AdditionalPublicHost"), w.Str(c.AdditionalPublicHost);
  w.Str("ZrpPrefix"), w.Str(c.ZrpPrefix);
  w.Str("PrivateURLPrefixes"), Strs(w, c.PrivateURLPrefixes);
  w.Str("ZRPInstanceS2SAddress"), w.Str(c.ZRPInstanceS2SAddress);
  w.Str("ZRPInstanceAddress"), w.Str(c.ZRPInstanceAddress);
  w.Str("ZRPInstanceAgentAddress"), w.Str(c.ZRPInstanceAgentAddress);
  w.Str("DomainInfoMsg");
  if (c.DomainInfoMsg) {
    Encode(w, *c.DomainInfoMsg);
  } else {
    w.Nil();
  }
  w.Str("NameZrpServer"), w.Str(c.NameZrpServer);
  w.Str("HTTPErrTimestamp"), Int64Fixed(w, c.HTTPErrTimestamp);
  w.Str("HighLoadedRequestsCount"), Int64Fixed(w, c.HighLoadedRequestsCount);
  return std::move(w.Buffer());
}

Error DecodeConnectionInfo(std::string_view data, model::ConnectionInfo& c) {
  c = model::ConnectionInfo{};
  auto opened = mp::Reader::Open(data);
  if (!opened) return opened.error();
  mp::Reader& r = *opened;
  return ReadMap(r, [&](std::string_view k, mp::Reader& r, bool& t) -> Error {
    if (k == "DomainID") return t = true, mp::Decode(r, c.DomainID);
    if (k == "ConnKey") return ReadStr(r, c.ConnKey, t);
    if (k == "PublicHost") return ReadStr(r, c.PublicHost, t);
    if (k == "AdditionalPublicHost") return ReadStr(r, c.AdditionalPublicHost, t);
    if (k == "ZrpPrefix") return ReadStr(r, c.ZrpPrefix, t);
    if (k == "PrivateURLPrefixes") return ReadStrs(r, c.PrivateURLPrefixes, t);
    if (k == "ZRPInstanceS2SAddress") return ReadStr(r, c.ZRPInstanceS2SAddress, t);
    if (k == "ZRPInstanceAddress") return ReadStr(r, c.ZRPInstanceAddress, t);
    if (k == "ZRPInstanceAgentAddress") return ReadStr(r, c.ZRPInstanceAgentAddress, t);
    if (k == "NameZrpServer") return ReadStr(r, c.NameZrpServer, t);
    if (k == "HTTPErrTimestamp") return t = true, mp::Decode(r, c.HTTPErrTimestamp);
    if (k == "HighLoadedRequestsCount") return t = true, mp::Decode(r, c.HighLoadedRequestsCount);
    if (k == "DomainInfoMsg") {
      t = true;
      if (r.TryNil()) return c.DomainInfoMsg.reset(), Error();
      c.DomainInfoMsg = std::make_shared<model::DomainInfoMsg>();
      return Decode(r, *c.DomainInfoMsg);
    }
    return {};
  });
}

namespace {

// What a record changed by the update task gets.
enum class Change { MarkError, Inc, Dec };

void ApplyChange(model::ConnectionInfo& c, Change ch) {
  switch (ch) {
    case Change::MarkError: c.HTTPErrTimestamp = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count(); break;
    case Change::Inc: ++c.HighLoadedRequestsCount; break;
    case Change::Dec:
      if (c.HighLoadedRequestsCount > 0) --c.HighLoadedRequestsCount;
      break;
  }
}

void SortByErrTime(std::vector<model::ConnectionInfo>& conns) {
  std::stable_sort(conns.begin(), conns.end(), [](const auto& a, const auto& b) {
    return a.HTTPErrTimestamp < b.HTTPErrTimestamp;
  });
}

// A copy without the agent's tokens: nothing reads them from the registry.
model::ConnectionInfo WithoutTokens(const model::ConnectionInfo& info) {
  model::ConnectionInfo c = info;
  if (c.DomainInfoMsg) {
    auto m = std::make_shared<model::DomainInfoMsg>(*c.DomainInfoMsg);
    m->SignToken.clear();
    m->AuthToken.clear();
    c.DomainInfoMsg = std::move(m);
  }
  return c;
}

int64_t DomainIDFromRedisKey(std::string_view key) {
  size_t a = key.find(':');
  if (a == std::string_view::npos) return 0;
  size_t b = key.find(':', a + 1);
  std::string_view part = key.substr(a + 1, b == std::string_view::npos ? std::string_view::npos : b - a - 1);
  int64_t v = 0;
  auto [p, ec] = std::from_chars(part.data(), part.data() + part.size(), v);
  if (ec != std::errc() || p != part.data() + part.size()) return 0;
  return v;
}

// ---- Redis form ----------------------------------------------------------------------------------

class RedisConnStore final : public ConnStore {
 public:
  explicit RedisConnStore(redis::ClientPtr client) : exec_(std::move(client)) {}

  Error SaveConnectionInfo(const Context& ctx, const model::ConnectionInfo& info) override {
    std::string value = EncodeConnectionInfo(WithoutTokens(info));
    auto key = RedisConnKey(info.ConnKey);
    if (!key) return Errorf("failed make redis connInfo key: {}", key.error());
    auto set = exec_.CreateKeyWithExpireIfNotExist(ctx, *key, value, kConnInfoTTL);
    if (!set) return Errorf("failed saved to redis with error: {}", set.error());
    if (!*set) return ErrAlreadyOnline();
    return {};
  }

  Error DeleteConnectionInfo(const Context& ctx, int64_t, const std::string& conn_key) override {
    auto key = RedisConnKey(conn_key);
    if (!key) return Errorf("failed make redis connInfo key: {}", key.error());
    return exec_.DeleteKeys(ctx, {*key});
  }

  // The server's run id, which each start of redis-server draws anew.
  Result<std::string> StoreLife(const Context& ctx) override {
    auto info = exec_.Client()->Do(ctx, {"INFO", "server"});
    if (!info) return Fail(Errorf("failed read redis server info: {}", info.error()));
    constexpr std::string_view kRunID = "run_id:";
    const std::string_view text = info->str;
    for (size_t at = 0; at < text.size();) {
      size_t end = text.find('\n', at);
      if (end == std::string_view::npos) end = text.size();
      std::string_view line = text.substr(at, end - at);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (line.starts_with(kRunID)) return std::string(line.substr(kRunID.size()));
      at = end + 1;
    }
    return std::string();
  }

  Error ExtendConnectionInfoTTL(const Context& ctx, const std::string& conn_key) override {
    auto key = RedisConnKey(conn_key);
    if (!key) return Errorf("failed make redis conn key: {}", key.error());
    auto ok = exec_.KeySetExpire(ctx, *key, kConnInfoTTL);
    if (!ok) return Errorf("failed expire conn info ttl with error: {}", ok.error());
    if (!*ok) return ErrConnectionNotInStore();
    return {};
  }

  Result<int64_t> DomainConnsCount(const Context& ctx, int64_t domain_id) override {
    auto keys = exec_.GetKeysByPattern(ctx, fmt::format("zrpDomain:{}", domain_id));
    if (!keys) return Fail(keys.error());
    return static_cast<int64_t>(keys->size());
  }

  Result<int64_t> DomainNodeConnsCount(const Context& ctx, int64_t domain_id, const std::string& node) override {
    auto keys = exec_.GetKeysByPattern(ctx, fmt::format("zrpDomain:{}:{}", domain_id, node));
    if (!keys) return Fail(keys.error());
    return static_cast<int64_t>(keys->size());
  }

  Result<std::vector<int64_t>> FindOnlineDomainsFrom(const Context& ctx, const std::vector<int64_t>& ids) override {
    std::vector<int64_t> out;
    for (int64_t id : ids) {
      auto keys = exec_.GetKeysByPattern(ctx, fmt::format("zrpDomain:{}", id));
      if (!keys) return Fail(keys.error());
      if (!keys->empty()) out.push_back(id);
    }
    return out;
  }

  Result<std::vector<model::DomainConnectionInfo>> GetConnectionInfosByDomainIDs(const Context& ctx,
                                                                                 const std::vector<int64_t>& ids,
                                                                                 bool sort) override {
    std::vector<model::DomainConnectionInfo> out;
    for (int64_t id : ids) {
      auto keys = exec_.GetKeysByPattern(ctx, fmt::format("zrpDomain:{}", id));
      if (!keys) return Fail(keys.error());
      if (keys->empty()) continue;
      auto values = exec_.BulkGetByKeys(ctx, *keys);
      if (!values) return Fail(Errorf("failed get values from redis with error: {}", values.error()));
      model::DomainConnectionInfo d;
      d.ID = id;
      for (size_t i = 0; i < values->size(); ++i) {
        const auto& v = (*values)[i];
        if (!v) continue;  // gone between KEYS and MGET
        model::ConnectionInfo c;
        // A record that does not read (cut short, or written in a form this server does not
        // know) names no connection anyone could use: the domain's other records still tell
        // whether it is connected, and the record goes with its lifetime.
        if (auto err = DecodeConnectionInfo(*v, c); err) {
          log::Logger().WithField("key", (*keys)[i]).WithError(err).Error(
              "skipped a connection record that does not read");
          continue;
        }
        d.Connections.push_back(std::move(c));
      }
      if (sort) SortByErrTime(d.Connections);
      out.push_back(std::move(d));
    }
    return out;
  }

  Result<std::vector<model::DomainConnectionInfo>> GetAllConnectionInfos(const Context& ctx) override {
    auto keys = exec_.GetKeysByPattern(ctx, "zrpDomain");
    if (!keys) return Fail(Errorf("failed get zrp keys from redis with error: {}", keys.error()));
    std::set<int64_t> ids;
    for (const auto& k : *keys) ids.insert(DomainIDFromRedisKey(k));
    return GetConnectionInfosByDomainIDs(ctx, std::vector<int64_t>(ids.begin(), ids.end()), false);
  }

  Error MarkConnInfoAsError(const Context& ctx, const std::string& conn_key) override {
    if (auto err = change(ctx, conn_key, Change::MarkError); err) return Errorf("failed change conn http error field: {}", err);
    return {};
  }
  Error IncConnHighLoadedRequestsCounter(const Context& ctx, const std::string& conn_key) override {
    if (auto err = change(ctx, conn_key, Change::Inc); err) {
      return Errorf("failed increment conn info high loaded requests counter: {}", err);
    }
    return {};
  }
  Error DecConnHighLoadedRequestsCounter(const Context& ctx, const std::string& conn_key) override {
    if (auto err = change(ctx, conn_key, Change::Dec); err) {
      return Errorf("failed decrement conn info high loaded requests counter: {}", err);
    }
    return {};
  }

 private:
  Result<model::ConnectionInfo> get(const Context& ctx, const std::string& conn_key) {
    auto key = RedisConnKey(conn_key);
    if (!key) return Fail(Errorf("failed make redis conn key: {}", key.error()));
    auto v = exec_.GetBytesByKeyCheckExist(ctx, *key);
    if (!v) return Fail(Errorf("failed get conn info from redis with error: {}", v.error()));
    if (!v->second) return Fail(NewError("conn info not found"));
    model::ConnectionInfo c;
    if (auto err = DecodeConnectionInfo(v->first, c); err) return Fail(err);
    return c;
  }

  Error update(const Context& ctx, const model::ConnectionInfo& c) {
    auto key = RedisConnKey(c.ConnKey);
    if (!key) return Errorf("failed make redis conn key: {}", key.error());
    auto ttl = exec_.KeyTTLMilliSeconds(ctx, *key);
    if (!ttl) return Errorf("failed get conn info TTL in redis with error: {}", ttl.error());
    if (*ttl == std::chrono::nanoseconds(-1)) return Errorf("conn with key: {} has not expire time", c.ConnKey);
    if (*ttl < std::chrono::nanoseconds(0)) return Errorf("conn with key: {} not found", c.ConnKey);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(*ttl);
    if (ms.count() <= 0) ms = std::chrono::milliseconds(1);
    auto set = exec_.CreateKeyWithExpireIfExist(ctx, *key, EncodeConnectionInfo(c), ms);
    if (!set) return Errorf("failed saved to redis with error: {}", set.error());
    if (!*set) return Errorf("conn with key: {} not found", c.ConnKey);
    return {};
  }

  Error change(const Context& ctx, const std::string& conn_key, Change ch) {
    auto c = get(ctx, conn_key);
    if (!c) return Errorf("failed get conn info for conn: {} with err: {}", conn_key, c.error());
    ApplyChange(*c, ch);
    if (auto err = update(ctx, *c); err) return Errorf("failed update conn info for conn: {} with err: {}", conn_key, err);
    return {};
  }

  redis::RedisCmdExec exec_;
};

// ---- memory form ---------------------------------------------------------------------------------

class MemoryConnStore final : public ConnStore {
 public:
  static constexpr size_t kMaxRecords = 5000;
  static constexpr size_t kDropRecords = 500;

  Error SaveConnectionInfo(const Context&, const model::ConnectionInfo& info) override {
    if (auto p = SplitConnKey(info.ConnKey); !p) return p.error();
    std::unique_lock lk(mu_);
    putLocked(info.ConnKey, WithoutTokens(info));
    index_[info.DomainID].push_back(info.ConnKey);
    return {};
  }

  Error DeleteConnectionInfo(const Context&, int64_t domain_id, const std::string& conn_key) override {
    if (auto p = SplitConnKey(conn_key); !p) return p.error();
    std::unique_lock lk(mu_);
    if (auto it = records_.find(conn_key); it != records_.end()) {
      order_.erase(it->second.pos);
      records_.erase(it);
    }
    // Only this key leaves the domain's list: a key removed again (by the agent's go-away, then
    // by its session's end) may come after the domain's next connection was saved.
    auto it = index_.find(domain_id);
    if (it == index_.end()) return {};
    if (auto k = std::find(it->second.begin(), it->second.end(), conn_key); k != it->second.end()) {
      it->second.erase(k);
    }
    if (it->second.empty()) index_.erase(it);
    return {};
  }

  // The records live as long as the process: one life.
  Result<std::string> StoreLife(const Context&) override { return std::string("memory"); }

  Error ExtendConnectionInfoTTL(const Context&, const std::string& conn_key) override {
    if (auto p = SplitConnKey(conn_key); !p) return p.error();
    std::unique_lock lk(mu_);
    return records_.contains(conn_key) ? Error() : ErrConnectionNotInStore();
  }

  Result<int64_t> DomainConnsCount(const Context&, int64_t domain_id) override {
    std::shared_lock lk(mu_);
    auto it = index_.find(domain_id);
    return it == index_.end() ? 0 : static_cast<int64_t>(it->second.size());
  }

  Result<int64_t> DomainNodeConnsCount(const Context&, int64_t domain_id, const std::string& node) override {
    std::shared_lock lk(mu_);
    auto it = index_.find(domain_id);
    if (it == index_.end()) return 0;
    std::string prefix = fmt::format("{}_{}_", domain_id, node);
    return static_cast<int64_t>(
        std::count_if(it->second.begin(), it->second.end(), [&](const auto& k) { return k.starts_with(prefix); }));
  }

  Result<std::vector<int64_t>> FindOnlineDomainsFrom(const Context&, const std::vector<int64_t>& ids) override {
    std::shared_lock lk(mu_);
    std::vector<int64_t> out;
    for (int64_t id : ids) {
      if (index_.contains(id)) out.push_back(id);
    }
    return out;
  }

  Result<std::vector<model::DomainConnectionInfo>> GetConnectionInfosByDomainIDs(const Context&,
                                                                                 const std::vector<int64_t>& ids,
                                                                                 bool sort) override {
    std::shared_lock lk(mu_);
    return listLocked(ids, sort);
  }

  Result<std::vector<model::DomainConnectionInfo>> GetAllConnectionInfos(const Context&) override {
    std::shared_lock lk(mu_);
    std::vector<int64_t> ids;
    for (const auto& [id, keys] : index_) ids.push_back(id);
    return listLocked(ids, false);
  }

  Error MarkConnInfoAsError(const Context&, const std::string& conn_key) override {
    if (auto err = change(conn_key, Change::MarkError); err) return Errorf("failed change conn http error field: {}", err);
    return {};
  }
  Error IncConnHighLoadedRequestsCounter(const Context&, const std::string& conn_key) override {
    if (auto err = change(conn_key, Change::Inc); err) {
      return Errorf("failed increment conn info heavy requests counter: {}", err);
    }
    return {};
  }
  Error DecConnHighLoadedRequestsCounter(const Context&, const std::string& conn_key) override {
    if (auto err = change(conn_key, Change::Dec); err) {
      return Errorf("failed decrement conn info heavy requests counter: {}", err);
    }
    return {};
  }

 private:
  struct Entry {
    model::ConnectionInfo info;
    std::list<std::string>::iterator pos;
  };

  void putLocked(const std::string& key, model::ConnectionInfo info) {
    if (auto it = records_.find(key); it != records_.end()) {
      order_.erase(it->second.pos);
      records_.erase(it);
    }
    order_.push_back(key);
    records_.emplace(key, Entry{std::move(info), std::prev(order_.end())});
    if (records_.size() > kMaxRecords) {
      for (size_t i = 0; i < kDropRecords && !order_.empty(); ++i) {
        records_.erase(order_.front());
        order_.pop_front();
      }
    }
  }

  Error change(const std::string& conn_key, Change ch) {
    std::unique_lock lk(mu_);
    if (auto p = SplitConnKey(conn_key); !p) return p.error();
    auto it = records_.find(conn_key);
    if (it == records_.end()) return Errorf("failed get conn info for conn: {} conn info not fo", conn_key);
    model::ConnectionInfo c = it->second.info;
    ApplyChange(c, ch);
    putLocked(conn_key, std::move(c));
    return {};
  }

  std::vector<model::DomainConnectionInfo> listLocked(const std::vector<int64_t>& ids, bool sort) const {
    std::vector<model::DomainConnectionInfo> out;
    for (int64_t id : ids) {
      auto it = index_.find(id);
      if (it == index_.end() || it->second.empty()) continue;
      model::DomainConnectionInfo d;
      d.ID = id;
      for (const auto& k : it->second) {
        if (auto r = records_.find(k); r != records_.end()) d.Connections.push_back(r->second.info);
      }
      if (sort) SortByErrTime(d.Connections);
      out.push_back(std::move(d));
    }
    return out;
  }

  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, Entry> records_;
  std::list<std::string> order_;  // oldest stored or changed first
  std::map<int64_t, std::vector<std::string>> index_;
};

}  // namespace

ConnStorePtr NewConnStore(redis::ClientPtr client) {
  if (client) return std::make_shared<RedisConnStore>(std::move(client));
  return std::make_shared<MemoryConnStore>();
}

}  // namespace zc::zrp::server
