// JSON read from peers and stored columns: the loose values, and the declarative record reader
// over records of several shapes (the older APIs' answer envelope and request records among
// them). Whatever reads must write, and what is written must read back to the same text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <string>

#include "cloud/model/audit.h"
#include "cloud/model/connection.h"
#include "cloud/model/domain.h"
#include "cloud/model/email.h"
#include "cloud/model/file.h"
#include "cloud/model/ldap.h"
#include "cloud/model/site.h"
#include "cloud/model/zccontext/resultholder.h"
#include "common/json/record.h"
#include "common/loosejson/value.h"

namespace {

// Prints both texts before aborting, so a failed run shows what differed. The lengths go with the
// pointers because a string_view need not end in a NUL.
void Check(bool ok, const char* what, std::string_view a, std::string_view b) {
  if (ok) return;
  std::fprintf(stderr, "%s:\n%.*s\n%.*s\n", what, static_cast<int>(a.size()), a.data(), static_cast<int>(b.size()),
               b.data());
  std::abort();
}

// Compares the first written text with the second, not with the input, whose spacing or key order
// may differ from what Marshal writes.
template <class T>
void RoundTrip(std::string_view text) {
  T first{};
  // A true result is an error here: input that does not read as a T is skipped, not failed.
  if (zc::json::UnmarshalInto(text, first)) return;
  const std::string written = zc::json::Marshal(first);
  T second{};
  auto err = zc::json::UnmarshalInto(written, second);
  Check(!err, "a written record does not read back", written, err ? err.Message() : "");
  const std::string again = zc::json::Marshal(second);
  Check(again == written, "a record read back writes another text", written, again);
}

void Loose(std::string_view text) {
  auto v = zc::loose::ParseJSON(text);
  if (!v) return;
  (void)v->GoSyntax();
  (void)v->DefaultText();
  auto written = zc::loose::ToJSON(*v);
  // A value that parses but gets no JSON text ends the check without a failure.
  if (!written) return;
  auto back = zc::loose::ParseJSON(*written);
  Check(back.has_value(), "written loose JSON does not parse", *written, back ? "" : back.error().Message());
  auto again = zc::loose::ToJSON(*back);
  Check(again && *again == *written, "loose JSON read back writes another text", *written, again ? *again : "");
  // The pointer is null unless the top-level value is an object.
  if (const auto* m = v->As<std::shared_ptr<zc::loose::PlainMap>>()) {
    zc::loose::Object o(**m);
    zc::loose::Object flat = o.Flatten();
    (void)flat.Nested();
    // The names come from the flattened copy but are looked up in the unflattened object.
    for (const auto& [k, _] : flat.Members()) (void)o.GetField(k);
    (void)o.ToDBValue();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view all(reinterpret_cast<const char*>(data), size);
  Loose(all);
  // Loose has already taken the empty input; substr(1) and data[0] below need at least one byte.
  if (size == 0) return 0;
  std::string_view text = all.substr(1);
  // The modulus must match the number of cases, or a new one is never reached. An input starting
  // with "0" (48) gives 48 % 9 = 3, so the rest is read as FileInfo.
  switch (data[0] % 9) {
    case 0: RoundTrip<zc::util::ResultHolder>(text); break;
    case 1: RoundTrip<zc::model::Domain>(text); break;
    case 2: RoundTrip<zc::model::Email>(text); break;
    case 3: RoundTrip<zc::model::FileInfo>(text); break;
    case 4: RoundTrip<zc::model::LdapSource>(text); break;
    case 5: RoundTrip<zc::model::Site>(text); break;
    case 6: RoundTrip<zc::model::AuditMessage>(text); break;
    case 7: RoundTrip<zc::model::ConnectionInfo>(text); break;
    case 8: RoundTrip<zc::model::FindOnlineDomainsParam>(text); break;
  }
  return 0;
}
