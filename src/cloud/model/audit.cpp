#include "cloud/model/audit.h"

#include <chrono>

#include <date/tz.h>
#include <fmt/format.h>

#include "cloud/util/timeutil.h"
#include "common/json/codec.h"

template <>
struct zc::json::Codec<zc::model::LocalZoneTime> {
  static void Write(Writer& w, const zc::model::LocalZoneTime& v) {
    const date::time_zone* zone = zc::util::LocalZone();
    int offset = 0;
    if (zone != nullptr) offset = static_cast<int>(zone->get_info(v.T.ToSysSeconds()).offset.count());
    w.String(v.T.FormatRFC3339Nano(offset));
  }
  static Error Read(const Reader& r, zc::model::LocalZoneTime& out) { return Read(r, out.T); }
  static Error Read(const Reader& r, Time& out) { return zc::json::Read(r, out); }
};

template <>
struct zc::json::Codec<zc::loose::Object> {
  static void Write(Writer& w, const zc::loose::Object& v) {
    auto text = v.JSON();
    if (text) w.Raw(*text); else w.Null();
  }
  static Error Read(const Reader& r, zc::loose::Object& out) {
    if (r.value.is_null()) return {};
    if (!r.value.is_object()) return ReadError(r.path, "object", r.value);
    auto parsed = zc::loose::ParseJSON(boost::json::serialize(r.value));
    if (!parsed) return parsed.error();
    const auto* m = parsed->As<std::shared_ptr<zc::loose::PlainMap>>();
    out = zc::loose::Object(m != nullptr && *m ? **m : zc::loose::PlainMap{});
    return {};
  }
  static bool IsEmpty(const zc::loose::Object& v) { return v.Empty(); }
};

namespace zc::model {

namespace {

std::string KeyWithOutcome(const std::string& key, const zc::Error& err) {
  return key + (err ? ".failed" : ".success");
}

loose::Value TreeNodeValue(int64_t id, const std::string& name) {
  return loose::Value(loose::PlainMap{{"id", loose::Value(id)}, {"name", loose::Value(name)}});
}

}  // namespace

std::shared_ptr<AuditMessage> NewAuditMessage(const std::string& key, const zc::Error& err) {
  auto m = std::make_shared<AuditMessage>();
  m->Init(key, err);
  return m;
}

void AuditMessage::Init(const std::string& key, const zc::Error& err) {
  Key = KeyWithOutcome(key, err);
  Error = err ? err.Message() : std::string();
  Timestamp.T = Time::Now();
}

void AuditMessage::SetUser(const User* user) {
  if (user == nullptr) return;
  UserID = user->ID;
  Email = user->Email;
}

void AuditMessage::SetDomain(const model::Domain* domain) {
  if (domain == nullptr) return;
  DomainID = domain->ID;
  Domain = domain->Name;
}

AuditMessage& AuditMessage::WithAdditionalParam(const std::string& key, loose::Value value) {
  Parameters.Put(key, std::move(value));
  return *this;
}

AuditMessage& AuditMessage::WithAdditionalPreviousParam(const std::string& key, loose::Value value) {
  PreviousParameters.Put(key, std::move(value));
  return *this;
}

void AuditMessage::SetAdditionalParams(const std::map<std::string, loose::Value>& params) {
  for (const auto& [k, v] : params) Parameters.Put(k, v);
}

void AuditMessage::SetAdditionalPreviousParams(const std::map<std::string, loose::Value>& params) {
  for (const auto& [k, v] : params) PreviousParameters.Put(k, v);
}

void AuditMessage::SetPolicyAdditionalParams(const domainroles::PolicyExt* policy) {
  if (policy == nullptr) return;
  Parameters.Put("policyId", loose::Value(policy->ID));
  Parameters.Put("policyUserNodeName", loose::Value(policy->UserNode ? policy->UserNode->Name : std::string()));
  Parameters.Put("policyDomainNodeName", loose::Value(policy->DomainNode ? policy->DomainNode->Name : std::string()));
  Parameters.Put("policyRoleNodeName", loose::Value(policy->RoleNode ? policy->RoleNode->Name : std::string()));
}

void AuditMessage::SetPolicyArrayAdditionalParams(const std::vector<domainroles::PolicyExt>& policies) {
  for (const auto& p : policies) SetPolicyAdditionalParams(&p);
}

void AuditMessage::SetUserNodeAdditionalParams(const domainroles::UserNode* node) {
  if (node == nullptr) return;
  Parameters.Put("userNodeId", loose::Value(node->ID));
  Parameters.Put("userNodeName", loose::Value(node->Name));
}

void AuditMessage::SetDomainNodeAdditionalParams(const domainroles::DomainNode* node) {
  if (node == nullptr) return;
  Parameters.Put("domainNodeId", loose::Value(node->ID));
  Parameters.Put("domainNodeName", loose::Value(node->Name));
}

void AuditMessage::SetUpdateUserNodeAdditionalParams(const domainroles::UserNode* node, const std::string& newName) {
  SetUserNodeAdditionalParams(node);
  Parameters.Put("newUserNodeName", loose::Value(newName));
}

void AuditMessage::SetUpdateDomainNodeAdditionalParams(const domainroles::DomainNode* node,
                                                       const std::string& newName) {
  SetDomainNodeAdditionalParams(node);
  Parameters.Put("newDomainNodeName", loose::Value(newName));
}

void AuditMessage::SetMoveUserNodesAdditionalParams(const std::vector<domainroles::UserNode>& nodes,
                                                    const domainroles::UserNode* newParent) {
  if (nodes.empty()) return;
  if (newParent != nullptr) {
    Parameters.Put("newParentUserNodeId", loose::Value(newParent->ID));
    Parameters.Put("newParentUserNodeName", loose::Value(newParent->Name));
  }
  loose::List list;
  for (const auto& n : nodes) list.push_back(TreeNodeValue(n.ID, n.Name));
  Parameters.Put("userNodes", loose::Value(std::move(list)));
}

void AuditMessage::SetMoveDomainNodesAdditionalParams(const std::vector<domainroles::DomainNode>& nodes,
                                                      const domainroles::DomainNode* newParent) {
  if (nodes.empty()) return;
  if (newParent != nullptr) {
    Parameters.Put("newParentDomainNodeId", loose::Value(newParent->ID));
    Parameters.Put("newParentDomainNodeName", loose::Value(newParent->Name));
  }
  loose::List list;
  for (const auto& n : nodes) list.push_back(TreeNodeValue(n.ID, n.Name));
  Parameters.Put("domainNodes", loose::Value(std::move(list)));
}

void AuditMessage::SetDuplicatedLoginAdditionalParams(int64_t alreadyExistInSourceID, int64_t duplicatedInSourceID) {
  Parameters.Put("alreadyExistInLdapSourceId", loose::Value(alreadyExistInSourceID));
  Parameters.Put("duplicatedInLdapSourceId", loose::Value(duplicatedInSourceID));
}

AuditMessage& AuditMessage::WithDomainRoleName(const std::string& name) {
  if (!name.empty()) Parameters.Put("roleName", loose::Value(name));
  return *this;
}

AuditMessage& AuditMessage::WithGlobalRoleName(const std::string& name) { return WithDomainRoleName(name); }

void AuditArray::SetBasicParams(const User* user, const std::string& tz, const std::string& ip) {
  for (auto& m : *this) {
    if (!m) continue;
    m->SetUser(user);
    m->SetTZ(tz);
    m->SetIP(ip);
  }
}

std::string ToJSON(const AuditMessage& msg) { return json::Marshal(msg); }

}  // namespace zc::model

ZC_JSON_INSTANTIATE(zc::model::AuditMessage);
