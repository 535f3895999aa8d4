// The newer layer's domain business service: a thin layer over the store that creates domains,
// keeps their add tokens, custom fields, subscriptions and coordinates, deletes them and passes
// the domain lists through. It checks no right and opens no transaction: its callers (the
// application services) do both.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cloud/config/config.h"
#include "cloud/model/domain.h"
#include "cloud/model/domainroles/records.h"
#include "cloud/model/user.h"
#include "common/error.h"

namespace zc::model {
class DBContext;
struct DomainSubscription;
}  // namespace zc::model
namespace zc::store {
class Store;
}
namespace zc::util {
class ListPageParams;
}

namespace zc::services::domain {

// The built-in custom field that mirrors a domain's name.
inline constexpr std::string_view kNameField = "name";
// A code for adding a domain: 10 characters of a-z, A-Z, 0-9.
inline constexpr size_t kAddTokenLength = 10;

// How InsertDomain makes the record.
struct InsertOptions {
  // The name as asked (no free name picked), and no backups count, archive, region or cluster
  // stored (the region is still checked): a tunnel device's domain made before it connects.
  bool Bare = false;
};

class Service {
 public:
  struct Params {
    std::shared_ptr<const cloud::config::Config> Cfg;
    std::shared_ptr<store::Store> Store;
  };
  // "validate params error: config is empty" / "... store is required", in that order.
  static Result<std::shared_ptr<Service>> New(Params params);

  // ---- creation --------------------------------------------------------------------------------

  // Checks and completes the parameters, picks a free name among the domains the user sees
  // (name_N), stores the domain (its private key encrypted) and sets its "name" field. No role is
  // assigned.
  Result<model::Domain> CreateDomain(model::DBContext& ctx, const model::User* user, model::DomainCreateParams params);
  // The record alone, as CreateDomain stores it, without the "name" field; the store's errors as
  // they came. A user is needed unless Bare.
  Result<model::Domain> InsertDomain(model::DBContext& ctx, const model::User* user, model::DomainCreateParams params,
                                     InsertOptions opts = {});
  // How a managed domain's record is made once its parameters are complete.
  using DomainCreator = std::function<Result<model::Domain>(model::DBContext&, model::DomainCreateParams)>;
  // A "vms/managed" domain named by its "name" field (required), with its fields stored, its
  // archive password made when asked for, and the cluster kept only when clusters are configured.
  // create makes the record (CreateDomain when not given).
  Result<model::Domain> CreateManagedDomain(model::DBContext& ctx, const model::User& user,
                                            const model::CreateManagedDomainParams& p, const DomainCreator& create = {});
  // Whether a live domain of exactly this name is reached by a direct policy of the user. The name
  // is held first until the caller's transaction ends, so that a rename to it at the same moment
  // waits and then finds the name taken.
  Result<bool> IsDomainExistsByName(model::DBContext& ctx, const std::string& name, int64_t userID);

  // ---- add tokens ------------------------------------------------------------------------------

  // Inside a transaction the code's row stays locked until it ends.
  Result<model::DomainAddToken> GetDomainAddTokenByToken(model::DBContext& ctx, const std::string& token);
  Error DeleteDomainAddToken(model::DBContext& ctx, const std::string& token);
  // The user's token for a new domain, made when missing.
  Result<model::DomainAddToken> ObtainAddDomainToken(model::DBContext& ctx, const model::User& user);
  // The user's token restoring the domain, made when missing (the other users' ones then go).
  Result<model::DomainAddToken> ObtainRestoreDomainToken(model::DBContext& ctx, const model::User& user,
                                                         int64_t domainID);
  Error UpdateAddDomainToken(model::DBContext& ctx, const std::string& token, const std::string& region);

  // The domain's private key as the store keeps it (encrypted) replaced by the readable key.
  Error OpenPrivateKey(model::Domain& domain) const;

  // ---- reads -----------------------------------------------------------------------------------

  // Live domains only; the store's "entry not found in store" when there is none.
  Result<model::Domain> GetDomainByID(model::DBContext& ctx, int64_t id);
  // The same, with the row held to the end of the caller's transaction (for a deletion), and the
  // domain tree's lock before it.
  Result<model::Domain> HoldDomainByID(model::DBContext& ctx, int64_t id);
  Result<std::optional<model::Domain>> FindServiceDomainWithCheck(model::DBContext& ctx);
  Result<model::DomainWithAdditionalData> GetDomainWithAdditionalData(model::DBContext& ctx, int64_t domainID,
                                                                      int64_t userID);
  Result<std::vector<int64_t>> GetDomainIDsInDomainNode(model::DBContext& ctx, int64_t domainNodeID);
  Result<std::vector<model::Domain>> ListDomainsByCreateUserIDs(model::DBContext& ctx,
                                                                const std::vector<int64_t>& userIDs);
  Result<std::map<std::string, std::vector<model::Domain>>> GetDomainsByArchivePaths(
      model::DBContext& ctx, const std::vector<std::string>& paths);
  Result<model::DomainPage> ListDomains(model::DBContext& ctx, const std::vector<std::string>& types,
                                        const model::User& user, const util::ListPageParams& page);
  // Top level (parent 0) or one level below a group.
  Result<model::DomainsWithGroups> ListDomainsWithGroups(model::DBContext& ctx, const model::User& user,
                                                         int64_t parentGroupID);
  Result<model::DomainPage> ListAllDomains(model::DBContext& ctx, int64_t limit, int64_t offset);
  Result<std::vector<model::BasicDomainData>> ListAllDomainsBasicData(model::DBContext& ctx);
  Result<std::map<int64_t, bool>> ListSecuritySyncedStatus(model::DBContext& ctx, int64_t userID,
                                                           const std::vector<int64_t>& domainIDs);
  Result<std::vector<model::Domain>> ListUserDomainsVMSVersion(model::DBContext& ctx, const model::User& user,
                                                               const std::string& sortKey, const std::string& search);

  // ---- changes ---------------------------------------------------------------------------------

  // The one write path of a domain's changes: a new name keeps the "name" field in step, a region
  // must be of the domain type's set, a key pair given in the clear is stored with its private
  // half encrypted.
  Error UpdateDomain(model::DBContext& ctx, const model::Domain& domain, const model::DomainUpdateParams& p);
  // Device binds, then the row (history_user_id only when a user is given).
  Error DeleteDomain(model::DBContext& ctx, const model::User* user, const model::Domain& domain);
  Error RemoveDomainCoordinates(model::DBContext& ctx, int64_t domainID);

  // ---- custom fields ---------------------------------------------------------------------------

  // Every value checked against its definition in request order (the first failure ends it), and
  // the new name a "name" value gives.
  struct CheckedFields {
    std::vector<model::DomainFieldValue> Values;
    std::optional<std::string> NewName;
  };
  Result<CheckedFields> CheckFields(model::DBContext& ctx, const std::vector<model::DomainManagedFieldParam>& fields);
  Result<std::vector<model::DomainField>> GetDomainFields(model::DBContext& ctx);
  // Checks every value against its definition first (nothing is written when one fails); a new
  // "name" renames the domain (domain.Name follows).
  Error CreateOrUpdateDomainFields(model::DBContext& ctx, model::Domain& domain,
                                   const std::vector<model::DomainManagedFieldParam>& fields);
  // The one live domain whose value of the field is exactly value.
  Result<int64_t> GetDomainIDByField(model::DBContext& ctx, const std::string& name, const std::string& value);
  // Every definition, with the domain's value or none, on each "vms/managed" domain of the list.
  Error FillDomainManagedFields(model::DBContext& ctx, std::vector<std::shared_ptr<model::DomainWithAdditionalData>>& list);
  // Only the definitions that hold a value, with it, on each "vms/managed" domain of the list (one
  // read per such domain).
  Error FillDomainManagedFieldsWithValues(model::DBContext& ctx,
                                          std::vector<std::shared_ptr<model::DomainWithAdditionalData>>& list);

  // ---- subscriptions ---------------------------------------------------------------------------

  Error CreateOrUpdateDomainSubscription(model::DBContext& ctx, const model::DomainSubscription& s);
  Error DeleteDomainSubscription(model::DBContext& ctx, int64_t domainID, int64_t userID);

 private:
  explicit Service(Params p) : p_(std::move(p)) {}
  Result<model::Domain> insertDomain(model::DBContext& ctx, const model::User* user, model::DomainCreateParams params,
                                     InsertOptions opts, bool wrapStore);
  Result<model::DomainAddToken> createDomainAddToken(model::DBContext& ctx, const model::User& user, int64_t domainID);
  Error checkRegion(const std::string& type, const std::string& region) const;

  Params p_;
};

// The name a new domain takes when the user already sees the name, or the name followed by "_"
// and digits up to highest: base "_" highest+1, the base cut on a character boundary so that
// the whole stays within the 100 bytes a name may have.
std::string SuffixedName(const std::string& name, int64_t highest);

// Whether text is a value of the custom-field type ("boolean", "integer", "float", "dateTime";
// any text for the others).
bool FieldValueHasType(const std::string& type, const std::string& text);

// A 32-character archive password, encrypted with the key (hex) as configuration values are.
Result<std::string> NewArchivePasswordEncrypted(const std::string& keyHex);

// A domain type must be one of the region sets: "" passes; "vms/managed" in managed, corvial
// never, the others in remote.
Error CheckRegion(const cloud::config::Config& cfg, const std::string& type, const std::string& region);

}  // namespace zc::services::domain
