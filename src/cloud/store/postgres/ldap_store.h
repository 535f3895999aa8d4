// The directory store: LDAP sources, their groups and their identifiers on the domains' VMS.
// Statements and code: ldap.cpp.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "cloud/model/ldap.h"
#include "cloud/store/postgres/store.h"
#include "cloud/store/postgres/user_store.h"

namespace zc::store {

class LdapPQStore : public Store {
 public:
  explicit LdapPQStore(const Store& s) : Store(s) {}

  // Sources with their schedules decoded; ordered by id.
  Result<std::vector<model::LdapSource>> GetLdapSources(model::DBContext& ctx);
  Result<model::LdapSource> GetLdapSourceById(model::DBContext& ctx, int64_t id);
  Result<bool> IsLdapSourceNameExist(model::DBContext& ctx, const std::string& name);
  // Writes the schedule into its record form and inserts the source (ID set).
  Error InsertLdapSource(model::DBContext& ctx, model::LdapSource& source);
  // Never changes the source's user node and user group.
  Error UpdateLdapSource(model::DBContext& ctx, model::LdapSource& source);
  // ErrLdapSourceNotFound() when no row was deleted.
  Error DeleteLdapSource(model::DBContext& ctx, int64_t id);

  Error InsertLdapGroup(model::DBContext& ctx, model::LdapGroup& group);
  Result<std::vector<model::LdapGroup>> GetLdapSourceGroups(model::DBContext& ctx, int64_t sourceID);
  Result<std::vector<model::LdapGroup>> GetLdapSourceGroupsByIds(model::DBContext& ctx, int64_t sourceID,
                                                                 const std::vector<int64_t>& ids);
  Error UpdateLdapGroup(model::DBContext& ctx, const model::LdapGroup& group);
  // The names, in their order, lower-cased as the store lower-cases them: the folders of a
  // parent bear names unique in lower case, as the store compares them.
  Result<std::vector<std::string>> LowerCased(model::DBContext& ctx, const std::vector<std::string>& names);
  Error DeleteLdapGroups(model::DBContext& ctx, const std::vector<int64_t>& ids);

  Result<std::string> GetLdapSourceVmsUID(model::DBContext& ctx, int64_t sourceID, int64_t domainID);
  Error UpsertLdapSourceVmsUID(model::DBContext& ctx, int64_t sourceID, int64_t domainID, const std::string& vmsUID);

  Result<bool> IsDeprecatedAdminPassColumnExist(model::DBContext& ctx);
  Result<std::vector<model::LdapSourceWithDeprecated>> GetLdapSourcesWithDeprecated(model::DBContext& ctx);
  Error DropDeprecatedAdminPassColumn(model::DBContext& ctx);
  Error DeleteLdapSourcesAndGroupsFroTest(model::DBContext& ctx);
};

// The user services' store: the user store and the directory store.
class UserServicePQStore {
 public:
  UserServicePQStore(UserPQStore user, LdapPQStore ldap) : user_(std::move(user)), ldap_(std::move(ldap)) {}
  UserPQStore& User() { return user_; }
  LdapPQStore& Ldap() { return ldap_; }

 private:
  UserPQStore user_;
  LdapPQStore ldap_;
};

}  // namespace zc::store
