// The parts of the older service layer that the request frame and the domain authorization use.
// The service layer serves them; tests give fakes.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "cloud/errors/store.h"
#include "cloud/model/appcontext/dbcontext.h"
#include "cloud/model/claims.h"
#include "cloud/model/domain.h"
#include "common/error.h"
#include "common/logmap.h"


namespace zc::model {

class AuthService {
 public:
  virtual ~AuthService() = default;
  // Verifies a domain token: "fail to parse JWT token to domain claims: %w" when it does not
  // parse or verify; "bad type for domain token, ..." for another claim type.
  virtual Result<ZarnexRerozClaims> ParseDomainToken(const std::string& token) = 0;
};

class DomainService {
 public:
  virtual ~DomainService() = default;
  // The live domain; store::ErrEntryNotFound() when there is none.
  virtual Result<std::shared_ptr<Domain>> FindByID(DBContext& ctx, int64_t id) = 0;
};

class TransactionService {
 public:
  virtual ~TransactionService() = default;
  virtual Error DoInTransactionMode(DBContext& ctx, const std::function<Error(DBContext&)>& fn) = 0;
};

// The older layer's service locator.
class Services {
 public:
  virtual ~Services() = default;
  virtual const log::LogMap& LogMap() const = 0;
  virtual model::AuthService& AuthService() = 0;
  virtual model::DomainService& DomainService() = 0;
  virtual model::TransactionService& TransactionService() = 0;
};

}  // namespace zc::model
