// What the sources of the face-list service share: typed errors, the tree reads over the store,
// and small helpers.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "cloud/errors/apperror.h"
#include "cloud/errors/store.h"
#include "cloud/model/appcontext/dbcontext.h"
#include "cloud/model/audit.h"
#include "cloud/model/domainroles/records.h"
#include "cloud/model/listmoves.h"
#include "cloud/model/watchlists.h"
#include "cloud/service/face/service.h"
#include "cloud/store/postgres/role_store.h"
#include "cloud/store/postgres/store.h"
#include "common/error.h"

namespace zc::service::face::detail {

namespace dr = model::domainroles;

// The ids without repeats, first occurrences kept in their order.
inline std::vector<int64_t> Unique(const std::vector<int64_t>& ids) { return model::UniqueListIDs(ids); }

template <class T>
std::vector<int64_t> IDsOf(const std::vector<T>& rows) {
  std::vector<int64_t> out;
  out.reserve(rows.size());
  for (const auto& r : rows) out.push_back(r.ID);
  return out;
}

// The refusal of a global permission check (as opposed to a failure of the check).
inline bool IsMissingGlobalPerm(const Error& err) {
  auto f = As<apperror::ForbiddenError>(err);
  return f && f->App().Key == "user.has.not.required.global.permission";
}

inline bool IsNotFound(const Error& err) { return store::IsPGNoRowsErr(err); }

inline Error ErrFaceListNotFound(const Error& cause) {
  return apperror::NewNotFoundError("error.face.list.not.found", "face list not found", cause);
}
inline Error ErrDomainNodeNotFound(const Error& cause) {
  return apperror::NewNotFoundError("error.domain.node.not.found", "domain node not found", cause);
}
inline Error ErrForbidden(const Error& cause) {
  return apperror::NewForbiddenError("error.forbidden", "error.forbidden", cause);
}

// The domains a node reaches: its own domain for a leaf, else those of the live, visible leaves
// below it.
inline Result<std::vector<int64_t>> DomainIDsInNode(store::Store& s, model::DBContext& ctx, const dr::DomainNode& node) {
  if (node.DomainID) return std::vector<int64_t>{*node.DomainID};
  return s.GetDomainIDsInDomainNode(ctx, node.ID);
}

// The audit record the request's context carries under "audit", or none.
inline std::shared_ptr<model::AuditMessage> AuditIn(model::DBContext& ctx) {
  const auto* m = ctx.GetContext().ValueAs<std::shared_ptr<model::AuditMessage>>("audit");
  return m ? *m : nullptr;
}

// "<name> <surname>", the surname empty when unset.
inline std::string FullNameOf(const model::FaceDescription& f) {
  return f.Name + " " + f.Surname.value_or("");
}

}  // namespace zc::service::face::detail
