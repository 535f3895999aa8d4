// Tunnel connections: what an agent reports about itself, one connection of an agent to a tunnel
// server instance with the URLs composed from it, and the collections in which connections are
// grouped by domain and by VMS node.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/json/record.h"

namespace zc::model {

using AgentCapability = std::string;
inline constexpr std::string_view AgentCapWebServer = "agent.cap.web.server";
inline constexpr std::string_view AgentCapWebConfigurator = "agent.cap.web.configurator";
inline constexpr std::string_view AgentCapNblProxy = "agent.cap.nbl.proxy";
inline constexpr std::string_view AgentCapWSVideoOptimization = "agent.cap.ws.video.optimization";
inline constexpr std::string_view AgentCapGRPCVideoOptimization = "agent.cap.grpc.video.optimization";

// The VMS version an agent reports.
struct VMSVersionInfo {
  std::string CompanyName;     // "company_name"
  std::string ProductName;     // "product_name"
  std::string Version;         // "version"
  std::string RevisionNumber;  // "revision_number"

  // The JSON text with the four keys in this order.
  std::string ToJSON() const;
};

// Whether a VMS of the version recorded in version_json (a VMSVersionInfo as JSON text) accepts
// the RS256 login tokens of the cloud: a "ZarnexNext" VMS from version 4.5.0.0 on (four dotted
// numbers compared in order; any other form allows none); every other product, and a text that
// does not decode (its product is then empty), does.
bool IsZNTokenAllowed(std::string_view version_json);

struct VMSNode {
  std::string Name;  // "name"
};

// The VMS's own domain.
struct VMSDomainInfo {
  std::string DomainUID;  // "DomainUID"
  std::string Name;       // "Name"
};

// The VMS installation behind an agent.
struct VMSInfo {
  model::VMSVersionInfo Version;          // "version"
  VMSNode CurrentNode;                    // "currentNode": the node the agent runs beside
  std::shared_ptr<VMSDomainInfo> Domain;  // "domainInfo", may be absent

  // "nil" for an absent record; else the lines "version info:", "company name: %s",
  // "product name: %s", "version: %s", "revision: %s", "node name: %s", each ending in "\n".
  static std::string String(const VMSInfo* v);
  // The current node's name; empty for an absent record.
  static std::string GetNodeName(const VMSInfo* v) { return v ? v->CurrentNode.Name : std::string(); }
};

// The agent's build.
struct AgentVersionInfo {
  std::string PlanKey;         // "plan_key"
  std::string BuildNumber;     // "build_number"
  std::string BranchName;      // "branch_name"
  std::string RevisionNumber;  // "revision_number"
  std::string Version;         // "version"

  // The version; empty for an absent record.
  static std::string GetVersion(const AgentVersionInfo* v) { return v ? v->Version : std::string(); }
};

struct AgentCapabilities {
  std::vector<AgentCapability> VMSCapabilities;  // "vms_caps"

  // Whether the list holds name exactly (byte for byte); false for an absent record.
  static bool HasCapability(const AgentCapabilities* c, std::string_view name);
  static bool HasWebServerCap(const AgentCapabilities* c) { return HasCapability(c, AgentCapWebServer); }
  static bool HasWebConfiguratorCap(const AgentCapabilities* c) { return HasCapability(c, AgentCapWebConfigurator); }
  static bool HasNblProxyCap(const AgentCapabilities* c) { return HasCapability(c, AgentCapNblProxy); }
  static bool HasWSVideoOptimizationCap(const AgentCapabilities* c) {
    return HasCapability(c, AgentCapWSVideoOptimization);
  }
  static bool HasGRPCVideoOptimizationCap(const AgentCapabilities* c) {
    return HasCapability(c, AgentCapGRPCVideoOptimization);
  }
};

// What a tunnel agent reports about itself (its answer to the domain-info request of the
// handshake). Read leniently: unknown keys are ignored, keys match without regard to case.
struct DomainInfoMsg {
  std::string DomainID;                         // "domain_id", decimal text
  std::string Version;                          // "version": of the agent-to-cloud handshake
  std::string SignToken;                        // "sign_token", left out when empty
  std::string AuthToken;                        // "auth_token", left out when empty
  std::shared_ptr<model::VMSInfo> VMSInfo;      // "vms_info", may be absent
  std::vector<std::string> PrivateURLPrefixes;  // "private_url_prefixes"
  std::string VersionProtocol;                  // "version_protocol"
  std::string DeviceType;                       // "device_type"
  std::shared_ptr<AgentVersionInfo> AgentVersion;   // "agent_version", may be absent
  std::shared_ptr<AgentCapabilities> Capabilities;  // "capabilities", may be absent

  const std::string& GetIDString() const { return DomainID; }
  // The domain id as a signed 64-bit decimal number; 0 when it is not one.
  int64_t GetIDInt64() const;
  // The sign token (never the JWT); empty for an absent record.
  static std::string GetAuthToken(const DomainInfoMsg* m) { return m ? m->SignToken : std::string(); }
  const std::vector<std::string>& GetPrivateURLPrefixes() const { return PrivateURLPrefixes; }
  const std::string& GetVersion() const { return Version; }
};

// One tunnel connection of a domain's agent.
struct ConnectionInfo {
  int64_t DomainID = 0;                          // "domain_id"
  std::string ConnKey;                           // "conn_key"
  std::string PublicHost;                        // "publicHost"
  std::string AdditionalPublicHost;              // "additionalPublicHost"
  std::string ZrpPrefix;                         // "zrpPrefix"
  std::vector<std::string> PrivateURLPrefixes;   // "private_url_prefixes"
  std::string ZRPInstanceS2SAddress;             // "zrp_instance_s2s_address"
  std::string ZRPInstanceAddress;                // "zrp_instance_address"
  std::string ZRPInstanceAgentAddress;           // "zrp_instance_agent_address"
  std::shared_ptr<model::DomainInfoMsg> DomainInfoMsg;  // "domainInfoMsg"
  std::string NameZrpServer;                     // "name_zrp_server"
  int64_t HTTPErrTimestamp = 0;                  // "httpErrTimestamp", Unix ns; 0: never
  int64_t HighLoadedRequestsCount = 0;           // "highLoadedRequestsCount"

  bool HasCapability(std::string_view name) const;
  // False for an empty list.
  bool HasAllCapabilities(const std::vector<std::string>& names) const;
  bool HasWebServerCapability() const { return HasCapability(AgentCapWebServer); }
  bool HasWebConfiguratorCapability() const { return HasCapability(AgentCapWebConfigurator); }
  bool HasNblProxyCapability() const { return HasCapability(AgentCapNblProxy); }
  std::string GetVMSNodeName() const;

  // Scheme-relative URLs ("//host/prefix/key/..."), or empty.
  std::string GetPublicZRPURL() const;  // without the leading "//"
  std::string GetWebClientURL() const;
  std::string GetInternalWebClientURL() const;
  std::string GetPublicInternalWebClientURL() const;
  std::string GetAdditionalWebClientURL() const;
  std::string GetFailoverURL() const;
  std::string GetWebConfiguratorURL() const;
  std::string GetAdditionalWebConfiguratorURL() const;
  std::string GetQuilletPublicURL() const;
  std::string GetBridgePtyURL() const;
  void SetHTTpErrTime(int64_t unixNano) { HTTPErrTimestamp = unixNano; }

 private:
  std::string baseURL(std::string_view host) const;
  std::string getPublicURLWithPrefix(std::string_view prefix) const;
  std::string getInternalURLWithPrefix(std::string_view prefix) const;
  std::string getAdditionalPublicURLWithPrefix(std::string_view prefix) const;
  std::string getURLByHostWithPrefix(std::string_view host, std::string_view prefix) const;
};

// "domain not connected" and "node not connected": the domain or node is offline.
const Error& ErrDomainNotConnected();
const Error& ErrNodeNotConnected();

class NodeConns;

class ConnsSet : public std::vector<std::shared_ptr<ConnectionInfo>> {
 public:
  using vector::vector;
  bool IsEmpty() const { return empty(); }
  // A connection chosen at random; none for an empty list.
  std::shared_ptr<ConnectionInfo> GetRandomConn() const;
  NodeConns ToNodeConns() const;
};

class NodeConns : public std::map<std::string, ConnsSet> {
 public:
  void AddConn(const std::string& node, std::shared_ptr<ConnectionInfo> conn) { (*this)[node].push_back(std::move(conn)); }
  Result<std::shared_ptr<ConnectionInfo>> GetRandomConn(const std::string& node) const;
  Result<ConnsSet> GetNodeConns(const std::string& node) const;
};

class DomainConns : public std::map<int64_t, ConnsSet> {
 public:
  void AddConns(int64_t domainID, ConnsSet conns) { (*this)[domainID] = std::move(conns); }
  Result<ConnsSet> GetDomainConns(int64_t domainID) const;
  Result<std::shared_ptr<ConnectionInfo>> GetRandomConn(int64_t domainID) const;
  Result<NodeConns> NodeConnsForDomain(int64_t domainID) const;
  bool IsExistConns(int64_t domainID) const;
  bool IsEmpty() const { return empty(); }
};

// Wire records of the tunnel server's internal API.
struct ZRPDomainConnectionParam {
  std::vector<int64_t> DomainIDs;  // "domain_ids"
  bool NeedSort = false;           // "needSort"
};

struct DomainConnectionInfo {
  int64_t ID = 0;                              // "domain_id"
  std::vector<ConnectionInfo> Connections;     // "connections"
};

struct ZRPDomainConnectionResponse {
  std::vector<DomainConnectionInfo> DomainConnections;  // "domain_connections"
  // Each entry's connections stored under its domain id.
  DomainConns ToDomainConns() const;
};

struct FullConnectionResponse {
  std::vector<DomainConnectionInfo> DomainConnections;  // "domain_connections"
  std::vector<std::string> OwnedIDs;                    // "owned_ids"
};

struct OnlineDomainsResponse {
  std::vector<int64_t> OnlineDomains;  // "onlineDomains"
};

struct FindOnlineDomainsParam {
  std::vector<int64_t> DomainIDs;  // "domainIds"
};

}  // namespace zc::model

template <>
struct zc::json::Describe<zc::model::VMSVersionInfo> {
  using T = zc::model::VMSVersionInfo;
  static constexpr auto fields =
      zc::Fields(Field("company_name", &T::CompanyName), Field("product_name", &T::ProductName),
                      Field("version", &T::Version), Field("revision_number", &T::RevisionNumber));
};
template <>
struct zc::json::Describe<zc::model::VMSNode> {
  static constexpr auto fields = zc::Fields(Field("name", &zc::model::VMSNode::Name));
};
template <>
struct zc::json::Describe<zc::model::VMSDomainInfo> {
  using T = zc::model::VMSDomainInfo;
  static constexpr auto fields = zc::Fields(Field("DomainUID", &T::DomainUID), Field("Name", &T::Name));
};
template <>
struct zc::json::Describe<zc::model::VMSInfo> {
  using T = zc::model::VMSInfo;
  static constexpr auto fields = zc::Fields(Field("version", &T::Version), Field("currentNode", &T::CurrentNode),
                                            Field("domainInfo", &T::Domain));
};
template <>
struct zc::json::Describe<zc::model::AgentVersionInfo> {
  using T = zc::model::AgentVersionInfo;
  static constexpr auto fields =
      zc::Fields(Field("plan_key", &T::PlanKey), Field("build_number", &T::BuildNumber),
                 Field("branch_name", &T::BranchName), Field("revision_number", &T::RevisionNumber),
                 Field("version", &T::Version));
};
template <>
struct zc::json::Describe<zc::model::AgentCapabilities> {
  static constexpr auto fields = zc::Fields(Field("vms_caps", &zc::model::AgentCapabilities::VMSCapabilities));
};
template <>
struct zc::json::Describe<zc::model::DomainInfoMsg> {
  using T = zc::model::DomainInfoMsg;
  static constexpr auto fields = zc::Fields(
      Field("domain_id", &T::DomainID), Field("version", &T::Version), Field("sign_token", &T::SignToken, kOmitEmpty),
      Field("auth_token", &T::AuthToken, kOmitEmpty), Field("vms_info", &T::VMSInfo),
      Field("private_url_prefixes", &T::PrivateURLPrefixes), Field("version_protocol", &T::VersionProtocol),
      Field("device_type", &T::DeviceType), Field("agent_version", &T::AgentVersion),
      Field("capabilities", &T::Capabilities));
};
template <>
struct zc::json::Describe<zc::model::ConnectionInfo> {
  using T = zc::model::ConnectionInfo;
  static constexpr auto fields = zc::Fields(
      Field("domain_id", &T::DomainID), Field("conn_key", &T::ConnKey), Field("publicHost", &T::PublicHost),
      Field("additionalPublicHost", &T::AdditionalPublicHost), Field("zrpPrefix", &T::ZrpPrefix),
      Field("private_url_prefixes", &T::PrivateURLPrefixes),
      Field("zrp_instance_s2s_address", &T::ZRPInstanceS2SAddress),
      Field("zrp_instance_address", &T::ZRPInstanceAddress),
      Field("zrp_instance_agent_address", &T::ZRPInstanceAgentAddress), Field("domainInfoMsg", &T::DomainInfoMsg),
      Field("name_zrp_server", &T::NameZrpServer), Field("httpErrTimestamp", &T::HTTPErrTimestamp),
      Field("highLoadedRequestsCount", &T::HighLoadedRequestsCount));
};
template <>
struct zc::json::Describe<zc::model::ZRPDomainConnectionParam> {
  using T = zc::model::ZRPDomainConnectionParam;
  static constexpr auto fields = zc::Fields(Field("domain_ids", &T::DomainIDs), Field("needSort", &T::NeedSort));
};
template <>
struct zc::json::Describe<zc::model::DomainConnectionInfo> {
  using T = zc::model::DomainConnectionInfo;
  static constexpr auto fields = zc::Fields(Field("domain_id", &T::ID), Field("connections", &T::Connections));
};
template <>
struct zc::json::Describe<zc::model::ZRPDomainConnectionResponse> {
  static constexpr auto fields =
      zc::Fields(Field("domain_connections", &zc::model::ZRPDomainConnectionResponse::DomainConnections));
};
template <>
struct zc::json::Describe<zc::model::FullConnectionResponse> {
  using T = zc::model::FullConnectionResponse;
  static constexpr auto fields =
      zc::Fields(Field("domain_connections", &T::DomainConnections), Field("owned_ids", &T::OwnedIDs));
};
template <>
struct zc::json::Describe<zc::model::OnlineDomainsResponse> {
  static constexpr auto fields =
      zc::Fields(Field("onlineDomains", &zc::model::OnlineDomainsResponse::OnlineDomains));
};
template <>
struct zc::json::Describe<zc::model::FindOnlineDomainsParam> {
  static constexpr auto fields = zc::Fields(Field("domainIds", &zc::model::FindOnlineDomainsParam::DomainIDs));
};
