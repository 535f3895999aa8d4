// Distinguished names of a directory compared as the directory compares them: one entry may be
// written "CN=Ann, OU=People,DC=example,DC=org" in a group's member list and
// "cn=ann,ou=people,dc=example,dc=org" as the entry's own name.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zc::model {

// The canonical text of a DN (RFC 4514): attribute types in lower case, their common long names
// and OIDs as the short name (commonName and 2.5.4.3 as cn), spaces around "=", "," and "+"
// dropped, escapes resolved and written again in one form, the values of a multi-valued RDN
// sorted, and the values of the attributes the directories match without case (cn, ou, o, dc,
// uid, l, st, street, c, sn, givenName, mail) in lower case with runs of spaces as one. Nothing
// for text that is no DN.
std::optional<std::string> NormalLdapDN(std::string_view dn);

// What two DNs are compared by: the canonical text, or for text that is no DN the text itself
// (which then equals no canonical text, and only itself).
std::string LdapDNKey(std::string_view dn);

}  // namespace zc::model
