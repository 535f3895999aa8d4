// The answers of API version 3 that carry domains: the domain as clients see it, one domain of a
// list with what the caller may do there, the groups of the domain tree with their counts, the
// VMS version of a domain, and the permission record shared with the domain tree's nodes. Also
// the agent's connect-address request as the domain service takes it. Pure conversions: none
// touches the store or fails.
#pragma once

#include <optional>
#include <utility>
#include <vector>

#include "cloud/appservices/domains/service.h"
#include "cloud/config/config.h"
#include "cloud/handler/v3/boilerplate/api.h"
#include "cloud/model/domain.h"
#include "cloud/model/domainroles/records.h"

namespace zc::v3 {

// Every stored field a client may see; the domain's secret and key pair never leave through it.
boilerplate::Domain convertDomain(const model::DomainWithAdditionalData& d);

// What the caller may do with one domain of a list: a flag per permission held, the container and
// site flags on managed domains only, the media-file and manual-export flags on managed and
// on-site domains while their settings are on. No source or no permission set: nothing.
boilerplate::Permission convertPermissionToResp(const model::DomainWithAdditionalData* d,
                                                const cloud::config::Config& cfg);

// What the caller may do at one node of the domain tree: a flag per permission held, without the
// domain-type and setting conditions, and without the four watch-list flags.
boilerplate::Permission convertPermissions(const model::domainroles::DomainPerms* perms);

// One domain of a list with its managed fields, tree node, sync flag and permission record.
boilerplate::PresentDomain convertPresentDomain(const model::DomainWithAdditionalData* d,
                                                const cloud::config::Config& cfg);

boilerplate::DomainManagedField convertDomainManagedField(const model::DomainField& f);

// The groups of one level of the domain tree (offline = all - online, never below 0) and the
// domains, both lists present even when empty.
std::pair<std::vector<boilerplate::DomainGroup>, std::vector<boilerplate::PresentDomain>> convertDomainListWithGroups(
    const model::DomainsWithGroups& list, const cloud::config::Config& cfg);

// The domain with the "version" of its stored VMS version record (empty when the text is no JSON
// record or has none).
boilerplate::DomainVMSVersion convertDomainToDomainVMSVersion(const model::Domain* d);

// The agent's request as the domain service takes it.
std::optional<appservices::domains::GetZRPConnectAddrBody> convertGetZrpParamsBody(
    const boilerplate::GetZrpConnAddrBody* body);
std::optional<appservices::domains::ZrpConnectVms> convertVMS(const boilerplate::Vms* vms);

}  // namespace zc::v3
