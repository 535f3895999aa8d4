// The caller's domains: the paged list, the tree by groups, the permission table, the
// administrator's list of every row and one domain's details, each with the caller's rights,
// the role-sync flags, the managed fields and the tunnel state.
#include "cloud/appservices/domains/service.h"

#include "cloud/appservices/domains/core.h"

#include <algorithm>
#include <set>

#include <fmt/ranges.h>

#include "cloud/errors/apperror.h"
#include "cloud/errors/store.h"
#include "cloud/model/globalroles/records.h"
#include "cloud/services/domain/service.h"
#include "cloud/services/domainperms/service.h"
#include "cloud/services/domainrole/service.h"
#include "cloud/services/globalrole/service.h"
#include "cloud/services/user/service.h"
#include "cloud/util/paging.h"

namespace zc::appservices::domains {

Result<model::DomainPage> AppService::ListDomainsByUserPagedNotTx(model::DBContext& ctx,
                                                                  const std::vector<std::string>& types,
                                                                  const model::User& user,
                                                                  const util::ListPageParams& page,
                                                                  const model::ExcludeDomainInfoParams* exclude) {
  return core_->ListDomainsByUserPagedNotTx(ctx, types, user, page, exclude, Layer::Newer);
}

Result<model::DomainsWithGroups> AppService::ListDomainsWithGroupsByUserNotTx(model::DBContext& ctx,
                                                                              const model::User& user,
                                                                              std::optional<int64_t> parentGroupID) {
  return core_->ListDomainsWithGroupsByUserNotTx(ctx, user, parentGroupID);
}

Result<std::vector<DomainWithPermission>> AppService::GetUserDomainPermissions(model::DBContext& ctx, int64_t userID) {
  return core_->GetUserDomainPermissions(ctx, userID);
}

Result<model::DomainPage> AppService::ListAllDomains(model::DBContext& ctx, const model::User& user,
                                                     std::optional<int64_t> limit, std::optional<int64_t> offset) {
  return core_->ListAllDomains(ctx, user, limit, offset, Layer::Newer);
}

Result<model::Domain> AppService::GetDomainByID(model::DBContext& ctx, int64_t id) {
  auto d = p_.DomainBLService->GetDomainByID(ctx, id);
  if (!d && Is(d.error(), store::ErrEntryNotFound())) {
    return Fail(apperror::NewNotFoundError("error.not.found", "error.not.found", d.error()).Err());
  }
  return d;
}

Result<std::vector<model::BasicDomainData>> AppService::ListAllDomainsBasicData(model::DBContext& ctx) {
  return p_.DomainBLService->ListAllDomainsBasicData(ctx);
}

Result<model::DomainWithAdditionalData> AppService::FindDomainWithAdditionalDataAndConnectionInfoByIDAndUserID(
    model::DBContext& ctx, int64_t domainID, int64_t userID) {
  return core_->FindDomainWithAdditionalDataAndConnectionInfoByIDAndUserID(ctx, domainID, userID, Layer::Newer);
}

}  // namespace zc::appservices::domains
