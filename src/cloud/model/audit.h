// The audit message of a user action: what was done (an event key with the outcome), by whom, in
// which domain, from where, and the parameters before and after. Published on the queue and read
// by the analytics service, so its JSON form binds both sides.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "cloud/model/domain.h"
#include "cloud/model/domainroles/records.h"
#include "cloud/model/user.h"
#include "common/context.h"
#include "common/error.h"
#include "common/json/record.h"
#include "common/loosejson/value.h"

namespace zc::model {

class DBContext;

// An instant written in RFC 3339 with the offset of the process's local zone.
struct LocalZoneTime {
  Time T{};
};

// One audit message; members of "parameters" and "previous_parameters" are written in byte
// order of their keys.
class AuditMessage {
 public:
  LocalZoneTime Timestamp;            // "timestamp"
  std::string Key;                    // "event_type"
  int64_t UserID = 0;                 // "user_id", when not 0
  std::string Email;                  // "user_name", when not empty
  std::string Error;                  // "error", when not empty
  std::string Domain;                 // "domain", when not empty
  int64_t DomainID = 0;               // "domain_id", when not 0
  std::string IPAddress;              // "ip", when not empty
  loose::Object Parameters;           // "parameters", when it has members
  loose::Object PreviousParameters;   // "previous_parameters", when it has members
  std::string TimeZone;               // "time_zone", when not empty
  std::string LdapLogin;              // "ldap_login", when not empty

  // Gives the message its key with ".success" or ".failed" (and the error's text), and the time;
  // keeps everything else.
  void Init(const std::string& key, const zc::Error& err);

  void SetUser(const User* user);
  AuditMessage& WithUser(const User* user) { SetUser(user); return *this; }
  void SetEmail(std::string email) { Email = std::move(email); }
  AuditMessage& WithEmail(std::string email) { SetEmail(std::move(email)); return *this; }
  void SetLdapLogin(std::string login) { LdapLogin = std::move(login); }
  void SetTZ(std::string tz) { TimeZone = std::move(tz); }
  AuditMessage& WithTZ(std::string tz) { SetTZ(std::move(tz)); return *this; }
  void SetDomain(const model::Domain* domain);
  AuditMessage& WithDomain(const model::Domain* domain) { SetDomain(domain); return *this; }
  void SetDomainID(int64_t id) { DomainID = id; }
  AuditMessage& WithDomainID(int64_t id) { SetDomainID(id); return *this; }
  void SetIP(std::string ip) { IPAddress = std::move(ip); }
  AuditMessage& WithIP(std::string ip) { SetIP(std::move(ip)); return *this; }

  AuditMessage& WithAdditionalParam(const std::string& key, loose::Value value);
  AuditMessage& WithAdditionalPreviousParam(const std::string& key, loose::Value value);
  void SetAdditionalParams(const std::map<std::string, loose::Value>& params);
  AuditMessage& WithAdditionalParams(const std::map<std::string, loose::Value>& params) {
    SetAdditionalParams(params);
    return *this;
  }
  void SetAdditionalPreviousParams(const std::map<std::string, loose::Value>& params);
  AuditMessage& WithAdditionalPreviousParams(const std::map<std::string, loose::Value>& params) {
    SetAdditionalPreviousParams(params);
    return *this;
  }

  void SetPolicyAdditionalParams(const domainroles::PolicyExt* policy);
  AuditMessage& WithPolicyAdditionalParams(const domainroles::PolicyExt* policy) {
    SetPolicyAdditionalParams(policy);
    return *this;
  }
  // The four policy members of each policy in turn: the last one's values remain.
  void SetPolicyArrayAdditionalParams(const std::vector<domainroles::PolicyExt>& policies);
  void SetUserNodeAdditionalParams(const domainroles::UserNode* node);
  AuditMessage& WithUserNodeAdditionalParams(const domainroles::UserNode* node) {
    SetUserNodeAdditionalParams(node);
    return *this;
  }
  void SetDomainNodeAdditionalParams(const domainroles::DomainNode* node);
  AuditMessage& WithDomainNodeAdditionalParams(const domainroles::DomainNode* node) {
    SetDomainNodeAdditionalParams(node);
    return *this;
  }
  void SetUpdateUserNodeAdditionalParams(const domainroles::UserNode* node, const std::string& newName);
  void SetUpdateDomainNodeAdditionalParams(const domainroles::DomainNode* node, const std::string& newName);
  void SetMoveUserNodesAdditionalParams(const std::vector<domainroles::UserNode>& nodes,
                                        const domainroles::UserNode* newParent);
  void SetMoveDomainNodesAdditionalParams(const std::vector<domainroles::DomainNode>& nodes,
                                          const domainroles::DomainNode* newParent);
  void SetDuplicatedLoginAdditionalParams(int64_t alreadyExistInSourceID, int64_t duplicatedInSourceID);
  // "roleName"; nothing for an empty name.
  AuditMessage& WithDomainRoleName(const std::string& name);
  AuditMessage& WithGlobalRoleName(const std::string& name);
};

// A new message: key with ".success" or ".failed", the error's text, now, empty parameters.
std::shared_ptr<AuditMessage> NewAuditMessage(const std::string& key, const zc::Error& err = {});

// The record's JSON as the audit trail's readers take it (the timestamp in the server's zone).
std::string ToJSON(const AuditMessage& msg);

// One node of a tree in a parameter list.
struct TreeNodeAudit {
  int64_t ID = 0;    // "id"
  std::string Name;  // "name"
};

class AuditArray : public std::vector<std::shared_ptr<AuditMessage>> {
 public:
  void AddAuditMessage(std::shared_ptr<AuditMessage> m) { push_back(std::move(m)); }
  // User (when present), time zone and address on every message; absent entries are skipped.
  void SetBasicParams(const User* user, const std::string& tz, const std::string& ip);
};

// The audit service of a layer, as the services reach it.
class AuditService {
 public:
  virtual ~AuditService() = default;
  virtual std::shared_ptr<AuditMessage> AuditMessageFromContext(const zc::Context& ctx) = 0;
  virtual std::shared_ptr<AuditArray> AuditMessagesArrayFromContext(const zc::Context& ctx) = 0;
  // Publishes a record the caller completed; a failure is only logged, never the caller's.
  virtual void LogUserAction(DBContext& ctx, const AuditMessage& msg) = 0;
  virtual void LogUserActions(DBContext& ctx, const AuditArray& msgs) = 0;
  // Publishes the record and returns why it could not be (nil once the queue has it, and with
  // audit mode off): for a caller whose answer is the record itself, which must never report
  // success for a record that was dropped.
  virtual Error PublishUserAction(DBContext& ctx, const AuditMessage& msg) = 0;
};

}  // namespace zc::model

template <>
struct zc::json::Describe<zc::model::AuditMessage> {
  using T = zc::model::AuditMessage;
  static constexpr auto fields = zc::Fields(
      Field("timestamp", &T::Timestamp), Field("event_type", &T::Key), Field("user_id", &T::UserID, kOmitEmpty),
      Field("user_name", &T::Email, kOmitEmpty), Field("error", &T::Error, kOmitEmpty),
      Field("domain", &T::Domain, kOmitEmpty), Field("domain_id", &T::DomainID, kOmitEmpty),
      Field("ip", &T::IPAddress, kOmitEmpty), Field("parameters", &T::Parameters, kOmitEmpty),
      Field("previous_parameters", &T::PreviousParameters, kOmitEmpty),
      Field("time_zone", &T::TimeZone, kOmitEmpty), Field("ldap_login", &T::LdapLogin, kOmitEmpty));
};
