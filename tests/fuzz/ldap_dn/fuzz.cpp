// A distinguished name as a directory may write it: its canonical text, when it has one, is its
// own canonical text (one entry never gets two keys), and the key of text that is no DN is the
// text itself.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "cloud/model/ldap_dn.h"
#include "fuzz/check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view dn(reinterpret_cast<const char*>(data), size);
  const auto normal = zc::model::NormalLdapDN(dn);
  if (normal) {
    const auto again = zc::model::NormalLdapDN(*normal);
    zc::fuzz::Check(again && *again == *normal, "the canonical text of a DN is not its own");
    zc::fuzz::Check(zc::model::LdapDNKey(dn) == *normal, "the key of a DN is not its canonical text");
  } else {
    zc::fuzz::Check(zc::model::LdapDNKey(dn) == dn, "the key of text that is no DN is not the text");
  }
  return 0;
}
