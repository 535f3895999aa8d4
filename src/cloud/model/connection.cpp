#include "cloud/model/connection.h"

#include <algorithm>
#include <array>
#include <charconv>

#include <fmt/format.h>

#include "cloud/util/random.h"
#include "common/json/codec.h"

namespace zc::model {

bool IsZNTokenAllowed(std::string_view version_json) {
  VMSVersionInfo info;
  if (json::UnmarshalInto(version_json, info)) info = VMSVersionInfo{};
  if (info.ProductName != "ZarnexNext") return true;
  std::array<uint64_t, 4> parts{};
  std::string_view rest = info.Version;
  for (size_t i = 0; i < parts.size(); ++i) {
    size_t dot = rest.find('.');
    std::string_view part = i + 1 < parts.size() ? rest.substr(0, dot) : rest;
    if ((i + 1 < parts.size() && dot == std::string_view::npos) || part.empty() || part.size() > 18 ||
        !std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return false;
    }
    parts[i] = std::stoull(std::string(part));
    if (i + 1 < parts.size()) rest.remove_prefix(dot + 1);
  }
  return parts >= std::array<uint64_t, 4>{4, 5, 0, 0};
}

bool AgentCapabilities::HasCapability(const AgentCapabilities* c, std::string_view name) {
  if (c == nullptr) return false;
  return std::find(c->VMSCapabilities.begin(), c->VMSCapabilities.end(), name) != c->VMSCapabilities.end();
}

std::string VMSInfo::String(const VMSInfo* v) {
  if (v == nullptr) return "nil";
  return fmt::format("version info:\ncompany name: {}\nproduct name: {}\nversion: {}\nrevision: {}\nnode name: {}\n",
                     v->Version.CompanyName, v->Version.ProductName, v->Version.Version, v->Version.RevisionNumber,
                     v->CurrentNode.Name);
}

int64_t DomainInfoMsg::GetIDInt64() const {
  int64_t v = 0;
  const char* b = DomainID.data();
  const char* e = b + DomainID.size();
  if (b != e && *b == '+') ++b;
  auto [p, ec] = std::from_chars(b, e, v);
  if (ec != std::errc() || p != e || b == e) return 0;
  return v;
}

bool ConnectionInfo::HasCapability(std::string_view name) const {
  return AgentCapabilities::HasCapability(DomainInfoMsg ? DomainInfoMsg->Capabilities.get() : nullptr, name);
}

bool ConnectionInfo::HasAllCapabilities(const std::vector<std::string>& names) const {
  if (names.empty()) return false;
  for (const auto& n : names) {
    if (!HasCapability(n)) return false;
  }
  return true;
}

std::string ConnectionInfo::GetVMSNodeName() const {
  return VMSInfo::GetNodeName(DomainInfoMsg ? DomainInfoMsg->VMSInfo.get() : nullptr);
}

std::string ConnectionInfo::baseURL(std::string_view host) const {
  return fmt::format("//{}/{}/{}/", host, ZrpPrefix, ConnKey);
}

std::string ConnectionInfo::getURLByHostWithPrefix(std::string_view host, std::string_view prefix) const {
  for (const auto& p : PrivateURLPrefixes) {
    if (p == prefix) return fmt::format("//{}/{}/{}/{}/", host, ZrpPrefix, ConnKey, prefix);
  }
  return "";
}

std::string ConnectionInfo::getPublicURLWithPrefix(std::string_view prefix) const {
  return getURLByHostWithPrefix(PublicHost, prefix);
}

std::string ConnectionInfo::getInternalURLWithPrefix(std::string_view prefix) const {
  return getURLByHostWithPrefix(ZRPInstanceS2SAddress, prefix);
}

std::string ConnectionInfo::getAdditionalPublicURLWithPrefix(std::string_view prefix) const {
  return getURLByHostWithPrefix(AdditionalPublicHost, prefix);
}

std::string ConnectionInfo::GetPublicZRPURL() const { return baseURL(PublicHost).substr(2); }

std::string ConnectionInfo::GetWebClientURL() const {
  if (PrivateURLPrefixes.empty()) return baseURL(PublicHost);
  return getPublicURLWithPrefix("webclient");
}

std::string ConnectionInfo::GetInternalWebClientURL() const {
  if (PrivateURLPrefixes.empty()) return baseURL(ZRPInstanceS2SAddress);
  return getInternalURLWithPrefix("webclient");
}

std::string ConnectionInfo::GetPublicInternalWebClientURL() const {
  if (PrivateURLPrefixes.empty()) return baseURL(ZRPInstanceAddress);
  return getURLByHostWithPrefix(ZRPInstanceAddress, "webclient");
}

std::string ConnectionInfo::GetAdditionalWebClientURL() const {
  if (AdditionalPublicHost.empty()) return "";
  if (PrivateURLPrefixes.empty()) return baseURL(AdditionalPublicHost);
  return getAdditionalPublicURLWithPrefix("webclient");
}

std::string ConnectionInfo::GetFailoverURL() const { return getPublicURLWithPrefix("failover"); }

std::string ConnectionInfo::GetWebConfiguratorURL() const { return fmt::format("{}{}/", GetWebClientURL(), "configurator"); }

std::string ConnectionInfo::GetAdditionalWebConfiguratorURL() const {
  std::string base = GetAdditionalWebClientURL();
  if (base.empty()) return "";
  return fmt::format("{}{}/", base, "configurator");
}

std::string ConnectionInfo::GetQuilletPublicURL() const { return fmt::format("{}quillet", baseURL(PublicHost)); }

std::string ConnectionInfo::GetBridgePtyURL() const {
  return fmt::format("{}api/v1/bridge/pty", baseURL(PublicHost));
}

const Error& ErrDomainNotConnected() {
  static const Error& err = *new Error(NewError("domain not connected"));
  return err;
}

const Error& ErrNodeNotConnected() {
  static const Error& err = *new Error(NewError("node not connected"));
  return err;
}

std::shared_ptr<ConnectionInfo> ConnsSet::GetRandomConn() const {
  return util::GetRandomEntityFrom<std::shared_ptr<ConnectionInfo>>(*this);
}

NodeConns ConnsSet::ToNodeConns() const {
  NodeConns out;
  for (const auto& c : *this) out.AddConn(c ? c->GetVMSNodeName() : std::string(), c);
  return out;
}

Result<std::shared_ptr<ConnectionInfo>> NodeConns::GetRandomConn(const std::string& node) const {
  auto it = find(node);
  if (it == end() || it->second.empty()) return Fail(ErrNodeNotConnected());
  return it->second.GetRandomConn();
}

Result<ConnsSet> NodeConns::GetNodeConns(const std::string& node) const {
  auto it = find(node);
  if (it == end() || it->second.empty()) return Fail(ErrNodeNotConnected());
  return it->second;
}

Result<ConnsSet> DomainConns::GetDomainConns(int64_t domainID) const {
  auto it = find(domainID);
  if (it == end() || it->second.empty()) return Fail(ErrDomainNotConnected());
  return it->second;
}

Result<std::shared_ptr<ConnectionInfo>> DomainConns::GetRandomConn(int64_t domainID) const {
  auto it = find(domainID);
  if (it == end() || it->second.empty()) return Fail(ErrDomainNotConnected());
  return it->second.GetRandomConn();
}

Result<NodeConns> DomainConns::NodeConnsForDomain(int64_t domainID) const {
  auto it = find(domainID);
  if (it == end() || it->second.empty()) return Fail(ErrDomainNotConnected());
  return it->second.ToNodeConns();
}

bool DomainConns::IsExistConns(int64_t domainID) const {
  auto it = find(domainID);
  return it != end() && !it->second.empty();
}

DomainConns ZRPDomainConnectionResponse::ToDomainConns() const {
  DomainConns out;
  for (const auto& d : DomainConnections) {
    ConnsSet set;
    for (const auto& c : d.Connections) set.push_back(std::make_shared<ConnectionInfo>(c));
    out.AddConns(d.ID, std::move(set));
  }
  return out;
}

std::string VMSVersionInfo::ToJSON() const { return zc::json::Marshal(*this); }

}  // namespace zc::model

ZC_JSON_INSTANTIATE(zc::model::VMSVersionInfo);
ZC_JSON_INSTANTIATE(zc::model::DomainInfoMsg);
ZC_JSON_INSTANTIATE(zc::model::VMSInfo);
ZC_JSON_INSTANTIATE(zc::model::AgentVersionInfo);
ZC_JSON_INSTANTIATE(zc::model::ConnectionInfo);
ZC_JSON_INSTANTIATE(zc::model::ZRPDomainConnectionParam);
ZC_JSON_INSTANTIATE(zc::model::ZRPDomainConnectionResponse);
ZC_JSON_INSTANTIATE(zc::model::FullConnectionResponse);
ZC_JSON_INSTANTIATE(zc::model::OnlineDomainsResponse);
ZC_JSON_INSTANTIATE(zc::model::FindOnlineDomainsParam);
