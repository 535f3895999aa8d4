#include "cloud/model/integrations/brevik_scim.h"

#include "common/json/codec.h"

namespace zc::model::brevik {

namespace {

std::string Pick(const std::vector<TypeValue>& values, std::string_view type) {
  for (const auto& v : values) {
    if (v.Type == type) return v.Value;
  }
  return values.empty() ? std::string() : values.back().Value;
}

}  // namespace

std::string User::GetEmail() const { return Pick(Emails, "external"); }
std::string User::GetPhone() const { return Pick(PhoneNumbers, "internal"); }

Result<User> DecodeJSONToExternalUser(const UserStore& row) {
  User u;
  if (auto err = json::UnmarshalInto(std::string_view(reinterpret_cast<const char*>(row.Data.data()), row.Data.size()), u)) {
    return Fail(err);
  }
  u.ID = std::to_string(row.UserID);
  return u;
}

std::string EncodeUser(const User& user) { return json::Marshal(user); }

}  // namespace zc::model::brevik

ZC_JSON_INSTANTIATE(zc::model::brevik::User);
