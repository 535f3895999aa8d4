// The role-sync audit records of a change of who holds which VMS roles in which domains: given a
// snapshot taken before the change and one taken after it (domain id -> user id -> VMS role name
// -> role), records every user and every role that appeared or disappeared, in the caller's
// transaction, so that the records exist only if the change commits. Both service layers write
// through it; each announces the domains concerned after the commit in its own way.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <vector>

#include "cloud/model/appcontext/dbcontext.h"
#include "cloud/model/domain.h"
#include "cloud/model/domainroles/records.h"
#include "common/error.h"
#include "common/time/time.h"

namespace zc::store {
class Store;
}

namespace zc::services::domainsync {

// Domain id -> the users' VMS roles there; an absent snapshot or domain reads as empty.
using VMSRolesByDomain = std::map<int64_t, model::domainroles::VMSRolesByUser>;

// Writes the records and answers the ids of the domains present in either snapshot (ascending),
// also those for which no record was written. Within a domain every removal comes before the
// additions, and a user's "user" record before his role records. The statements grow with the
// domains, not with users times domains: the users new in any domain are read first, a thousand to
// a statement, and each VMS role name of a domain is read or made once. A new user who no longer
// exists is logged and skipped; any other failure ends the write with the store's error ("failed
// get user %d: ..." naming the first user of the statement, "failed get or create vms role name:
// ...").
Result<std::vector<int64_t>> WriteVMSRolesChangeAudits(model::DBContext& ctx, store::Store& db, Time t,
                                                       const VMSRolesByDomain* before,
                                                       const VMSRolesByDomain* after);

// Deletes the domain's role-sync records ("fail delete all audit records from DB with error: ..."),
// marks its live VMS role names deleted, then records the VMS roles its users hold now under new
// VMS role names, so that the VMS receives its whole security again.
Error ResetDomainAudits(model::DBContext& ctx, store::Store& db, int64_t domainID);

// Announces each domain's need of a security sync once the context's transaction has committed (at
// once without one): a domain asked for twice within one transaction is announced once. publish
// runs on a context of its own with the request's values; its failure is only logged.
using PublishSecuritySync = std::function<Error(model::DBContext& ctx, const model::Domain& domain)>;
void AnnounceSecuritySync(model::DBContext& ctx, const std::vector<model::Domain>& domains, PublishSecuritySync publish);

// The request value "syncDomains": the ids of the domains whose VMS security must be synchronised
// once the request's transaction has committed. The newer service layer leaves them there; its
// application services announce them after the commit.
inline constexpr const char* kSyncDomainsKey = "syncDomains";
// Adds domain ids to the request's list (made when absent), each once.
void AddSyncDomains(model::DBContext& ctx, const std::vector<int64_t>& domainIDs);
// The list; none when the request holds none.
const std::vector<int64_t>* SyncDomains(const model::DBContext& ctx);
// The newer layer's recording of a change: the records, then the domains of either snapshot join
// "syncDomains".
Error RecordVMSRolesChange(model::DBContext& ctx, store::Store& db, Time t, const VMSRolesByDomain* before,
                           const VMSRolesByDomain* after);

}  // namespace zc::services::domainsync
