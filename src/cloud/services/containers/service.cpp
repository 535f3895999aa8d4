/*
 * Passes the container question for several domains straight to the store; the constructor is
 * private and New refuses a null store, so the listing uses store_ without a check.
 */
#include "cloud/services/containers/service.h"

#include "cloud/store/postgres/store.h"

namespace zc::services::containers {

Result<std::shared_ptr<Service>> Service::New(std::shared_ptr<store::Store> store) {
  if (!store) return Fail(Errorf("validate error: {}", NewError("store is required")));
  return std::shared_ptr<Service>(new Service(std::move(store)));
}

Result<std::map<int64_t, std::vector<model::Container>>> Service::GetContainersByDomainIDs(
    model::DBContext& ctx, const std::vector<int64_t>& domainIDs) {
  return store_->GetContainersByDomainIDs(ctx, domainIDs);
}

}  // namespace zc::services::containers
