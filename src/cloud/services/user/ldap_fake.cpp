// The directory stand-in of tests: users and groups come from a JSON document kept in the
// source's search filter, so tests of the import and sync flows need no directory server.
#include <map>

#include "cloud/services/user/ldap.h"
#include "common/json/codec.h"

namespace zc::services::user {

namespace {

using GroupMap = std::map<std::string, model::LdapGroupInLdapWithUsers>;

Result<GroupMap> getUserGroupMapFromSource(const model::LdapSource& source) {
  GroupMap out;
  if (auto err = json::UnmarshalInto(source.SearchFilter, out)) return Fail(err);
  return out;
}

class FakeLdapImpl final : public LdapRequester {
 public:
  explicit FakeLdapImpl(std::string secretKey) : secretKey_(std::move(secretKey)) {}

  // The document's entries are handed over as written, whatever is asked of those that lack a
  // value.
  Result<std::vector<model::LdapGroupInLdap>> SearchLdapGroups(model::LdapSource source,
                                                               EntriesLacking = EntriesLacking::kFail) override {
    if (auto err = decrypt(source)) return Fail(err);
    auto groups = getUserGroupMapFromSource(source);
    if (!groups) return Fail(groups.error());
    std::vector<model::LdapGroupInLdap> out;
    for (auto& [key, entry] : *groups) {
      if (key != "all") out.push_back(std::move(entry.Group));
    }
    return out;
  }

  Result<std::vector<model::LdapGroupInLdap>> SearchLdapGroupsWithEnrichedMembers(model::LdapSource source) override {
    return SearchLdapGroups(std::move(source));
  }

  // The limit is not applied: the document is small by nature.
  Result<std::vector<model::LdapUser>> SearchLdapUsers(model::LdapSource source, int, const UsersPage& onPage = {},
                                                       EntriesLacking = EntriesLacking::kFail) override {
    if (auto err = decrypt(source)) return Fail(err);
    auto groups = getUserGroupMapFromSource(source);
    if (!groups) return Fail(groups.error());
    auto all = groups->find("all");
    if (all == groups->end()) return std::vector<model::LdapUser>{};
    if (onPage && !all->second.Users.empty()) onPage(all->second.Users);
    return std::move(all->second.Users);
  }

  Error TestLdapConn(model::LdapSource) override { return {}; }

  Error UserIdentification(model::LdapSource source, const std::string&, const std::string&,
                           const std::string&) override {
    return decrypt(source);
  }

 private:
  Error decrypt(model::LdapSource& source) const {
    if (auto err = source.DecryptAdminPass(secretKey_)) return Errorf("failed decrypt admin pass in fake requester: {}", err);
    return {};
  }

  std::string secretKey_;
};

}  // namespace

std::shared_ptr<LdapRequester> NewFakeLdapImpl(std::string sensitiveDataSecretKeyHex) {
  return std::make_shared<FakeLdapImpl>(std::move(sensitiveDataSecretKeyHex));
}

}  // namespace zc::services::user
