// What the SCIM routes read from outside: the list parameters, the user id of a path, the User
// of a create or replace and the PatchOp of a patch. The first byte picks the reader; the rest
// is its input (the list parameters: filter, start index and count split at NUL bytes).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "cloud/handler/brevik/params.h"
#include "cloud/model/integrations/brevik_scim.h"
#include "common/json/codec.h"

namespace {

void Die(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t pick = data[0];
  std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  namespace scim = zc::model::brevik;
  switch (pick % 4) {
    case 0: {
      std::string_view parts[3];
      for (auto& p : parts) {
        size_t nul = text.find('\0');
        p = text.substr(0, nul);
        text = nul == std::string_view::npos ? std::string_view() : text.substr(nul + 1);
      }
      auto read = zc::brevik::ReadListParams(parts[0], parts[1].empty() ? std::nullopt : std::optional(parts[1]),
                                             parts[2].empty() ? std::nullopt : std::optional(parts[2]), true);
      if (read.Refused) {
        if (read.Refused->Detail.empty() || read.Refused->ScimType.empty()) Die("refusal without its text");
        break;
      }
      const auto& p = read.Params;
      if (p.StartIndex < 1 || p.Count < 0 || p.Count > zc::brevik::kMaxListCount) Die("list parameters out of range");
      // A filter given names one user or none; only no filter at all lists every user.
      if (!parts[0].empty() && p.FilterUserName.empty() != p.MatchesNone) Die("a filter read as every user");
      auto paging = zc::brevik::PageMembers(p, 3, 3);
      if (paging.ItemsPerPage && *paging.ItemsPerPage < 0) Die("negative page");
      break;
    }
    case 1: {
      (void)zc::brevik::ParseUserID(text);
      break;
    }
    case 2: {
      // A User that decodes writes a JSON text that decodes to the same text again.
      scim::User u;
      if (zc::json::UnmarshalInto(text, u)) break;
      (void)u.ValidateForInput();
      const std::string once = u.JSON();
      scim::User again;
      if (zc::json::UnmarshalInto(once, again)) Die("a written User does not read back");
      if (again.JSON() != once) Die("a User reads back different");
      break;
    }
    default: {
      auto body = scim::DecodePatchBody(text);
      if (body) (void)body->Validate();
      break;
    }
  }
  return 0;
}
