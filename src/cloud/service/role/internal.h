// What the parts of the domain role service share: the policy-change event types, the request's
// audit message and the wrapping of errors.
#pragma once

#include <memory>
#include <string_view>

#include "cloud/model/appcontext/dbcontext.h"
#include "cloud/model/audit.h"
#include "cloud/model/domainroles/records.h"
#include "cloud/util/errorsutil/errorsutil.h"
#include "common/queue/model.h"

namespace zc::service::role {

inline constexpr std::string_view kEventCreatePolicy = queue::model::PolicyCreatedType;
inline constexpr std::string_view kEventDeletePolicy = queue::model::PolicyDeletedType;

// The audit message the API layer put into the request under "audit"; null when there is none.
inline std::shared_ptr<model::AuditMessage> AuditOf(model::DBContext& ctx) {
  const auto* m = ctx.GetContext().ValueAs<std::shared_ptr<model::AuditMessage>>("audit");
  return m ? *m : nullptr;
}

// The number of Unicode code points of UTF-8 text (what the name length rules count).
inline size_t CodePoints(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

// The longest name of a group node, in code points.
inline constexpr size_t kMaxGroupNameLength = 256;

// A policy of the user node on the domain node granting the role, in force from t on, without end.
inline model::domainroles::Policy NewPolicy(const model::domainroles::UserNode& userNode,
                                            const model::domainroles::DomainNode& domainNode, int64_t roleID, Time t) {
  model::domainroles::Policy p;
  p.UserNodeID = userNode.ID;
  p.UserNodePath = userNode.Path;
  p.DomainNodeID = domainNode.ID;
  p.DomainNodePath = domainNode.Path;
  p.RoleNodeID = roleID;
  p.FromTime = t;
  return p;
}

// Runs fn when the scope ends, on every way out (the audit values that an operation writes
// whether it succeeds or not).
template <class F>
class OnReturn {
 public:
  explicit OnReturn(F fn) : fn_(std::move(fn)) {}
  ~OnReturn() { fn_(); }
  OnReturn(const OnReturn&) = delete;
  OnReturn& operator=(const OnReturn&) = delete;

 private:
  F fn_;
};

// "<msg>; error: <cause>", the cause's kind kept; nil for nil.
inline Error Wrap(std::string_view msg, const Error& err) { return errorsutil::WrapErr(msg, err); }

}  // namespace zc::service::role
