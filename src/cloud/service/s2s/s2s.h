// Service-to-service support of the older layer: the scrape targets from which a central
// Prometheus federates the metrics of the data centre's clusters, of the bridges and of the
// on-site VMS nodes reached through tunnels (Prometheus HTTP service discovery), and the one-off
// migration that replaces the VMS passwords still stored (readable) in user records and pending
// security-sync records by their VMS password hashes.
#pragma once

#include <memory>
#include <vector>

#include "cloud/model/appcontext/dbcontext.h"
#include "cloud/model/email.h"
#include "common/error.h"

namespace zc::store {
class Store;
}

namespace zc::service {
class ServicesContext;
}

namespace zc::service::s2s {

// The cause of "wrong app type [...] in settings": an installation of a type that has no
// Prometheus federation (answered 501, not served here, rather than as a failure).
const Error& ErrNoFederationHere();

class S2SService {
 public:
  virtual ~S2SService() = default;
  // By the application type, exactly as configured: "datacenter" and "hybrid" give one group per
  // Prometheus host of each hosting cluster (the hosting manager's order), then one per connected
  // VMS node of each bridge's domain; "unification" and "hybrid" then one per connected node of
  // each live on-site domain but the service domain. Node groups point at the back end's internal
  // address with the path "/zc/v1/domains/<id>/node/<name>/prometheus/federate". Any other type:
  // "wrong app type [<type>] in settings". A failed read: "failed get prometheus urls with error:
  // ..." around "failed get bridge devices with error: ...", "failed get domain conns with error:
  // ...", "failed get remote strippedDomains with error: ..." or the hosting manager's error; no
  // partial list. Empty, not absent, when nothing qualifies.
  virtual Result<std::vector<model::FederatePrometheusTargets>> GetFederatePrometheusTargets(model::DBContext& ctx) = 0;
  // In one transaction: every live user with a stored VMS password, then every active "user"
  // entry of the security-sync journal with one, gets the hash in its place and the password
  // emptied. Idempotent. Errors: "failed make zn hash for users with error: ...", "failed make zn
  // hash for audit with error: ..." (listing the journal), "failed make zn hash for audits with
  // error: ..." (writing it); the store's own errors as they are.
  virtual Error MigrateUserPasswords(model::DBContext& ctx) = 0;
};

class Service final : public S2SService {
 public:
  Service(const ServicesContext* services, std::shared_ptr<store::Store> store)
      : services_(services), store_(std::move(store)) {}
  Error MigrateUserPasswords(model::DBContext& ctx) override;
  Result<std::vector<model::FederatePrometheusTargets>> GetFederatePrometheusTargets(model::DBContext& ctx) override;

 private:
  Error appendDatacenterAndBridges(model::DBContext& ctx, std::vector<model::FederatePrometheusTargets>& out);
  Error appendOnSiteNodes(model::DBContext& ctx, std::vector<model::FederatePrometheusTargets>& out);

  const ServicesContext* services_;
  std::shared_ptr<store::Store> store_;
};

}  // namespace zc::service::s2s
