/*
 * Builds the Prometheus scrape groups for an installation and replaces stored VMS passwords by
 * their hashes. The two jobs share only the store. For the scrape groups, the configured
 * application type selects one or both append methods, which add to a single list; both turn
 * tunnel connections into groups through AppendNodeGroups, each supplying its own labels. Having
 * nothing to scrape is a success that adds no groups, while a failed read ends the whole request.
 * The password job walks users first and then audit records, passing each stored value through
 * HashOfStored.
 */
#include "cloud/service/s2s/s2s.h"

#include <fmt/format.h>

#include "cloud/model/connection.h"
#include "cloud/model/rolesync.h"
#include "cloud/model/site.h"
#include "cloud/model/user.h"
#include "cloud/service/container/container.h"
#include "cloud/service/vsaasmanager/client.h"
#include "cloud/store/postgres/store.h"
#include "cloud/zarnexrp/registry/conn_client.h"
#include "common/crypto/encryption.h"
#include "common/pg/secrets.h"

namespace zc::service::s2s {

namespace {

// The VMS hash of a stored password: kept encrypted at rest, readable in rows that older
// installations wrote.
Result<std::string> HashOfStored(const store::Store& db, const std::string& stored) {
  // A sealed value has to be opened first, or the hash would be taken over the ciphertext and
  // would not match the user's password. An opening error goes back to the caller, which stops the
  // migration instead of storing a wrong hash.
  if (pg::IsSealedSecret(stored)) {
    auto plain = db.Secrets().Open(stored);
    if (!plain) return Fail(plain.error());
    return encryption::EncryptVMSPassword(*plain);
  }
  return encryption::EncryptVMSPassword(stored);
}

// The path at which the service-to-service API forwards a federation request to the node.
std::string NodeMetricsPath(int64_t domainID, const std::string& node) {
  return fmt::format("/zc/v1/domains/{}/node/{}/prometheus/federate", domainID, node);
}

// One group per node of the domain that has a connection; none when the domain is not connected.
template <class Labels>
void AppendNodeGroups(const model::DomainConns& conns, int64_t domainID, const std::string& internalAddr,
                      const Labels& labels, std::vector<model::FederatePrometheusTargets>& out) {
  // A domain without connections is an ordinary state here, so it adds nothing and reports no
  // error; the caller's loop goes on with the next domain.
  auto nodes = conns.NodeConnsForDomain(domainID);
  if (!nodes) return;  // "domain not connected"
  for (const auto& [node, list] : *nodes) {
    // A node may be listed with no connections left; a group for it would point at a node that no
    // tunnel reaches.
    if (list.empty()) continue;
    model::FederatePrometheusTargets g;
    g.WithTarget(internalAddr);
    labels(g);
    // Node groups share one target address, so the path is what leads a scrape to its node.
    // Prometheus takes the scrape path from __metrics_path__ and drops labels with a leading
    // double underscore after relabelling, which is why node_name is set as well to tell the
    // series apart.
    g.WithLabel("node_name", node).WithLabel("__metrics_path__", NodeMetricsPath(domainID, node));
    out.push_back(std::move(g));
  }
}

}  // namespace

const Error& ErrNoFederationHere() {
  // Allocated once and never deleted, so the reference stays valid until the process ends, even
  // while other static objects are being destroyed.
  static const Error& err = *new Error(NewError("no Prometheus federation in an installation of this type"));
  return err;
}

Result<std::vector<model::FederatePrometheusTargets>> Service::GetFederatePrometheusTargets(model::DBContext& ctx) {
  const std::string& type = services_->Config().App().AppType;  // as configured, blanks included
  if (type != "unification" && type != "hybrid" && type != "datacenter") {
    return Fail(WrapWithText(fmt::format("wrong app type [{}] in settings", type), {ErrNoFederationHere()}));
  }
  // The groups gather in a local list, so when the second part fails, those already added by the
  // first are discarded with it.
  std::vector<model::FederatePrometheusTargets> out;
  if (type == "datacenter" || type == "hybrid") {
    if (Error err = appendDatacenterAndBridges(ctx, out)) return Fail(Errorf("failed get prometheus urls with error: {}", err));
  }
  if (type == "unification" || type == "hybrid") {
    if (Error err = appendOnSiteNodes(ctx, out)) return Fail(Errorf("failed get prometheus urls with error: {}", err));
  }
  return out;
}

Error Service::appendDatacenterAndBridges(model::DBContext& ctx, std::vector<model::FederatePrometheusTargets>& out) {
  auto manager = services_->RODERManagerService();
  if (!manager) return NewError("no hosting-manager client");
  auto clusters = manager->GetClusterPrometheusHosts(ctx);
  if (!clusters) return clusters.error();
  for (const auto& cluster : *clusters) {
    for (const auto& host : cluster.PrometheusHosts) {
      // The entries are pointers and may be null; the lines below dereference them.
      if (!host) continue;
      model::FederatePrometheusTargets g;
      g.WithTarget(host->Host)
          .WithLabel("cluster", cluster.ClusterName)
          .WithLabel("type", "datacenter")
          .WithLabel("node_name", host->ClusterNodeName);
      out.push_back(std::move(g));
    }
  }

  auto bridges = store_->ListDevicesByType(ctx, std::string(model::DeviceTypeBridge));
  if (!bridges) return Errorf("failed get bridge devices with error: {}", bridges.error());
  // Returns before the registry is asked for, so an installation without bridges needs no tunnel
  // registry. The cluster groups added above stay in the list.
  if (bridges->empty()) return Error();
  auto registry = services_->ZRPConnections();
  if (!registry) return Errorf("failed get domain conns with error: {}", NewError("no tunnel connection registry"));
  std::vector<int64_t> ids;
  ids.reserve(bridges->size());
  for (const auto& b : *bridges) ids.push_back(b.DomainID);
  auto conns = registry->ListZrpDomainConnections(ctx.GetContext(), ids);
  if (!conns) return Errorf("failed get domain conns with error: {}", conns.error());
  if (conns->empty()) return Error();
  const std::string& internal = services_->Config().App().InternalAddr;
  // Runs per bridge, not per domain: two bridges in a domain with three connected nodes give six
  // groups, which differ in bridge_mac and bridge_name. The ids above may therefore hold the same
  // domain twice.
  for (const auto& b : *bridges) {
    AppendNodeGroups(*conns, b.DomainID, internal,
                     [&](model::FederatePrometheusTargets& g) {
                       g.WithLabel("type", "bridge").WithLabel("bridge_mac", b.DeviceID).WithLabel("bridge_name", b.Name);
                     },
                     out);
  }
  return Error();
}

Error Service::appendOnSiteNodes(model::DBContext& ctx, std::vector<model::FederatePrometheusTargets>& out) {
  auto domains = store_->ListAllRemoteDomainsIDs(ctx);
  if (!domains) return Errorf("failed get remote strippedDomains with error: {}", domains.error());
  std::vector<int64_t> ids;
  for (const auto& d : *domains) {
    if (!d.IsService) ids.push_back(d.ID);
  }
  // With service domains alone, or no domains, the work ends here and a missing registry is no
  // error.
  if (ids.empty()) return Error();
  auto registry = services_->ZRPConnections();
  if (!registry) return Errorf("failed get domain conns with error: {}", NewError("no tunnel connection registry"));
  auto conns = registry->ListZrpDomainConnections(ctx.GetContext(), ids);
  if (!conns) return Errorf("failed get domain conns with error: {}", conns.error());
  if (conns->empty()) return Error();
  const std::string& internal = services_->Config().App().InternalAddr;
  for (const auto& d : *domains) {
    // The loop needs the names and so walks the full domain list rather than ids; the filter used
    // to build ids has to be repeated, and the two must stay the same.
    if (d.IsService) continue;
    AppendNodeGroups(*conns, d.ID, internal,
                     [&](model::FederatePrometheusTargets& g) {
                       g.WithLabel("type", "remote")
                           .WithLabel("domain_id", std::to_string(d.ID))
                           .WithLabel("domain_name", d.Name);
                     },
                     out);
  }
  return Error();
}

Error Service::MigrateUserPasswords(model::DBContext& ctx) {
  // Reads and writes below go through tx, not ctx, so that they belong to the one transaction. The
  // first error leaves the lambda at once, and the remaining rows are not visited.
  return store_->DoInTransactionMode(ctx, [&](model::DBContext& tx) -> Error {
    auto users = store_->ListUsersWithPasswords(tx);
    if (!users) return users.error();
    for (const auto& u : *users) {
      auto hash = HashOfStored(*store_, u.ZNPassword);
      if (!hash) return Errorf("failed make zn hash for users with error: {}", hash.error());
      if (Error err = store_->UpdateUserToZnPasswordHash(tx, u.ID, *hash)) return err;
    }
    auto audits = store_->ListUserRoleSyncAuditsWithPasswords(tx);
    if (!audits) return Errorf("failed make zn hash for audit with error: {}", audits.error());
    for (const auto& a : *audits) {
      auto hash = HashOfStored(*store_, a.UserPassword.value_or(""));
      if (!hash) return Errorf("failed make zn hash for users with error: {}", hash.error());
      if (Error err = store_->UpdateUserRoleSyncAuditToZnPasswordHash(tx, a.ID, *hash)) {
        return Errorf("failed make zn hash for audits with error: {}", err);
      }
    }
    return Error();
  });
}

}  // namespace zc::service::s2s
