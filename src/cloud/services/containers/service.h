// The newer layer's container listing: the live hosted containers of several domains at once.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "cloud/model/site.h"
#include "common/error.h"

namespace zc::model {
class DBContext;
}
namespace zc::store {
class Store;
}

namespace zc::services::containers {

class Service {
 public:
  // "validate error: store is required" without a store.
  static Result<std::shared_ptr<Service>> New(std::shared_ptr<store::Store> store);

  // Domain id -> its live containers; domains without any have no key.
  Result<std::map<int64_t, std::vector<model::Container>>> GetContainersByDomainIDs(
      model::DBContext& ctx, const std::vector<int64_t>& domainIDs);

 private:
  explicit Service(std::shared_ptr<store::Store> s) : store_(std::move(s)) {}
  std::shared_ptr<store::Store> store_;
};

}  // namespace zc::services::containers
