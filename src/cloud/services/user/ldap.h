// The directory client of the user service: lists a source's users and groups and checks an
// LDAP user's password by binding as the user. Every operation opens its own connection, binds
// the source's administrator, and closes the connection when it ends.
//
// Certificates of ldaps:// servers are checked unless the deployment turns that off for a
// self-signed on-premises directory (start-up logs a warning then).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cloud/model/ldap.h"
#include "common/error.h"
#include "common/log.h"

namespace zc::services::user {

// What a search does with an entry that lacks the value of the source's DN attribute (or a user
// entry that of its login attribute). kFail fails the whole search with the entry's validation
// error ("error.ldap.user.has.empty.dn", "error.ldap.user.has.empty.login",
// "error.ldap.group.has.empty.dn"): listings and the connection test tell so of a setting that
// names the wrong attribute. kKeep hands the entry over with the value empty, for a caller that
// leaves such entries out itself, so that one odd entry fails nothing; a user search none of
// whose entries has the value still fails as with kFail, since that is the setting, not an entry.
enum class EntriesLacking { kFail, kKeep };

class LdapRequester {
 public:
  virtual ~LdapRequester() = default;
  virtual Result<std::vector<model::LdapGroupInLdap>> SearchLdapGroups(model::LdapSource source,
                                                                       EntriesLacking lacking = EntriesLacking::kFail) = 0;
  virtual Result<std::vector<model::LdapGroupInLdap>> SearchLdapGroupsWithEnrichedMembers(model::LdapSource source) = 0;
  // Called with the users of each page of the directory's answer as it comes (all of them at once
  // where the answer is not paged).
  using UsersPage = std::function<void(std::span<const model::LdapUser>)>;
  // sizeLimit 0: none.
  virtual Result<std::vector<model::LdapUser>> SearchLdapUsers(model::LdapSource source, int sizeLimit,
                                                               const UsersPage& onPage = {},
                                                               EntriesLacking lacking = EntriesLacking::kFail) = 0;
  virtual Error TestLdapConn(model::LdapSource source) = 0;
  // nil when the directory accepts the password for the user's DN (found by login when dn is empty).
  virtual Error UserIdentification(model::LdapSource source, const std::string& login, const std::string& dn,
                                   const std::string& password) = 0;
  // The one user of the source's user search with this login: "expected 1, received %d response
  // for user: %s for ldap server" for none or several. This form reads the whole user search; a
  // client that can ask the directory for the login alone does so.
  virtual Result<model::LdapUser> FindUserByLogin(model::LdapSource source, const std::string& login);
};

struct LdapLimits {
  std::chrono::seconds connect{5};
  // Binds and searches of a login and of a connection test; of the listings and the
  // synchronisation. Each bounds the whole operation once connected.
  std::chrono::seconds login{30};
  std::chrono::seconds listing{3600};
  // Each wait for the directory's next answer (a bind, every message of a search), whatever the
  // operation: a directory that stops answering ends a listing as soon as a login, with the same
  // time-out, while one that keeps answering may take the operation's whole limit.
  std::chrono::seconds stall{30};
};

struct LdapOptions {
  // PEM file of the authorities that sign directory certificates; empty: libldap's own
  // configuration (ldap.conf, LDAPTLS_CACERT), which on Debian is the system store.
  std::string caFile;
  bool skipTLSVerify = false;
  LdapLimits limits;
};

// The libldap client; sensitiveDataSecretKeyHex decrypts the sources' administrator passwords.
std::shared_ptr<LdapRequester> NewLdapV3Impl(log::Logger logger, std::string sensitiveDataSecretKeyHex,
                                             LdapOptions options = {});

// The stand-in that answers from a JSON document kept in the source's search filter: an object
// of group entries {"Group": ..., "Users": [...]}, the entry "all" listing every user. It reaches
// no server and accepts any password, so it is only ever set by tests.
std::shared_ptr<LdapRequester> NewFakeLdapImpl(std::string sensitiveDataSecretKeyHex);

// An assertion value escaped for a search filter (RFC 4515): "*", "(", ")", "\" and NUL become a
// backslash and two hex digits.
std::string EscapeFilterValue(std::string_view value);

}  // namespace zc::services::user
