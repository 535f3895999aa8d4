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
std::string User::GivenName() const { return Name ? Name->GivenName : std::string(); }
std::string User::MiddleName() const { return Name ? Name->MiddleName : std::string(); }
std::string User::FamilyName() const { return Name ? Name->FamilyName : std::string(); }

Error User::ValidateForInput() {
  if (Username.empty()) return NewError("username is required");
  if (EnterpriseUser && EnterpriseUser->EmployeeNumber.empty()) return NewError("employeeNumber is required");
  if (PelgarUser) PelgarUser->LastAccessDate.clear();
  return Error();
}

std::string User::JSON() const { return json::Marshal(*this); }

Error PatchBody::Validate() const {
  if (Schemas.size() != 1 || Schemas.front() != kPatchOpSchema) return NewError("invalid patch schema");
  if (Operations.empty()) return NewError("missing operations");
  return Error();
}

std::string ToJSON(const GetResponse<User>& r) { return json::Marshal(r); }
std::string ToJSON(const GetResponse<ListRolesItem>& r) { return json::Marshal(r); }
std::string ToJSON(const ServiceProviderConfigResp& r) { return json::Marshal(r); }
Result<PatchBody> DecodePatchBody(std::string_view text) { return json::Unmarshal<PatchBody>(text); }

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
ZC_JSON_INSTANTIATE(zc::model::brevik::PatchBody);
ZC_JSON_INSTANTIATE(zc::model::brevik::GetResponse<zc::model::brevik::User>);
ZC_JSON_INSTANTIATE(zc::model::brevik::GetResponse<zc::model::brevik::ListRolesItem>);
ZC_JSON_INSTANTIATE(zc::model::brevik::ServiceProviderConfigResp);
