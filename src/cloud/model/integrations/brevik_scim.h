// The SCIM user record of the brevik edition's provisioning: what the customer's identity system
// sends and what the back end keeps of it, in SCIM's JSON form.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "cloud/model/integrations/brevik.h"
#include "common/error.h"
#include "common/json/record.h"

namespace zc::model::brevik {

struct UserName {
  std::string GivenName;   // "givenName"
  std::string FamilyName;  // "familyName"
  std::string MiddleName;  // "middleName"
};

struct TypeValue {
  std::string Value;  // "value"
  std::string Type;   // "type"
};

struct EnterpriseUser {
  std::string EmployeeNumber;  // "employeeNumber"
  std::string Organization;    // "organization"
};

struct PelgarUserUnit {
  std::string ID, Name, TbCode, BranchCode, SubbranchCode;
};

struct FunctionalBlock {
  std::string ID, Name;
};

struct PelgarUser {
  std::string LastAccessDate;  // "lastAccessDate"
  std::optional<PelgarUserUnit> Unit;
  std::optional<model::brevik::FunctionalBlock> FunctionalBlock;
  std::vector<std::string> InsiderTypes;
  std::vector<std::string> FosNodes;
  std::optional<bool> AsManager;
};

inline constexpr std::string_view kEnterpriseUserKey = "urn:ietf:params:scim:schemas:extension:enterprise:2.0:User";
inline constexpr std::string_view kPelgarUserKey = "urn:brevik:pelgar:1.0:User";

struct User {
  std::string ID;                    // "id": the decimal user id
  std::vector<std::string> Schemas;  // "schemas"
  std::string Username;              // "userName": the external id
  std::string Title;
  std::optional<UserName> Name;
  std::vector<TypeValue> PhoneNumbers;
  std::vector<TypeValue> Emails;
  bool Active = false;
  std::vector<std::string> Roles;
  std::optional<model::brevik::EnterpriseUser> EnterpriseUser;
  std::optional<model::brevik::PelgarUser> PelgarUser;

  // The value of the first e-mail of type "external", else of the last one; empty without any.
  std::string GetEmail() const;
  // The same rule over the phone numbers with the type "internal".
  std::string GetPhone() const;
  // The parts of Name; empty without a name.
  std::string GivenName() const;
  std::string MiddleName() const;
  std::string FamilyName() const;
  // The check of a user received from the directory, before it is stored: "username is
  // required", then "employeeNumber is required" (for an enterprise extension without it). On
  // success the customer extension's lastAccessDate is cleared: the back end keeps that value
  // itself and never takes it from the directory.
  Error ValidateForInput();
  // The record in its JSON form.
  std::string JSON() const;
};

inline constexpr std::string_view kPatchOpSchema = "urn:ietf:params:scim:api:messages:2.0:PatchOp";

// One operation of a patch request; Value is kept as it came.
struct Operation {
  std::string Op;       // "op"
  std::string RawPath;  // "path"
  json::RawMessage Value;  // "value"
};

struct PatchBody {
  std::vector<std::string> Schemas;     // "schemas"
  std::vector<Operation> Operations;    // "Operations"
  // "invalid patch schema" unless Schemas is exactly the patch schema; then "missing operations".
  Error Validate() const;
};

struct ListRolesItem {
  std::string ID;                    // "id"
  std::vector<std::string> Schemas;  // "schemas"
  std::string DisplayName;           // "displayName"
  bool Archive = false;              // "archive"
};

// The answer of a list request over users (User) or roles (ListRolesItem).
template <class R>
struct GetResponse {
  std::vector<std::string> Schemas;     // "schemas"
  int64_t TotalResults = 0;             // "totalResults"
  int64_t StartIndex = 0;               // "startIndex", left out when 0
  std::optional<int64_t> ItemsPerPage;  // "itemsPerPage", left out when absent
  std::vector<R> Resources;             // "Resources"
};

struct Feature {
  bool Supported = false;  // "supported"
};
struct FilterSupported {
  bool Supported = false;  // "supported"
  int64_t MaxResults = 0;  // "maxResults"
};
struct AuthenticationScheme {
  std::string Name, Type, Description;  // "name", "type", "description"
};
// The answer of the service-provider configuration request.
struct ServiceProviderConfigResp {
  std::vector<std::string> Schemas;
  Feature Patch, Bulk;
  FilterSupported Filter;
  Feature ChangePassword, Sort, Etag;
  std::vector<AuthenticationScheme> AuthenticationSchemes;
};

std::string ToJSON(const GetResponse<User>& r);
std::string ToJSON(const GetResponse<ListRolesItem>& r);
std::string ToJSON(const ServiceProviderConfigResp& r);
Result<PatchBody> DecodePatchBody(std::string_view text);

// The stored record of a link, with its ID set to the decimal user id.
Result<User> DecodeJSONToExternalUser(const UserStore& row);
std::string EncodeUser(const User& user);

}  // namespace zc::model::brevik

template <>
struct zc::json::Describe<zc::model::brevik::UserName> {
  using T = zc::model::brevik::UserName;
  static constexpr auto fields =
      zc::Fields(Field("givenName", &T::GivenName, kOmitEmpty), Field("familyName", &T::FamilyName, kOmitEmpty),
                      Field("middleName", &T::MiddleName, kOmitEmpty));
};
template <>
struct zc::json::Describe<zc::model::brevik::TypeValue> {
  using T = zc::model::brevik::TypeValue;
  static constexpr auto fields =
      zc::Fields(Field("value", &T::Value, kOmitEmpty), Field("type", &T::Type, kOmitEmpty));
};
template <>
struct zc::json::Describe<zc::model::brevik::EnterpriseUser> {
  using T = zc::model::brevik::EnterpriseUser;
  static constexpr auto fields = zc::Fields(Field("employeeNumber", &T::EmployeeNumber, kOmitEmpty),
                                                 Field("organization", &T::Organization, kOmitEmpty));
};
template <>
struct zc::json::Describe<zc::model::brevik::PelgarUserUnit> {
  using T = zc::model::brevik::PelgarUserUnit;
  static constexpr auto fields = zc::Fields(
      Field("id", &T::ID, kOmitEmpty), Field("name", &T::Name, kOmitEmpty), Field("tbCode", &T::TbCode, kOmitEmpty),
      Field("branchCode", &T::BranchCode, kOmitEmpty), Field("subbranchCode", &T::SubbranchCode, kOmitEmpty));
};
template <>
struct zc::json::Describe<zc::model::brevik::FunctionalBlock> {
  using T = zc::model::brevik::FunctionalBlock;
  static constexpr auto fields =
      zc::Fields(Field("id", &T::ID, kOmitEmpty), Field("name", &T::Name, kOmitEmpty));
};
template <>
struct zc::json::Describe<zc::model::brevik::PelgarUser> {
  using T = zc::model::brevik::PelgarUser;
  static constexpr auto fields = zc::Fields(
      Field("lastAccessDate", &T::LastAccessDate, kOmitEmpty), Field("unit", &T::Unit, kOmitNull),
      Field("functionalBlock", &T::FunctionalBlock, kOmitNull), Field("insiderTypes", &T::InsiderTypes, kOmitEmpty),
      Field("fosNodes", &T::FosNodes, kOmitEmpty), Field("asManager", &T::AsManager, kOmitNull));
};
template <>
struct zc::json::Describe<zc::model::brevik::Operation> {
  using T = zc::model::brevik::Operation;
  static constexpr auto fields =
      zc::Fields(Field("op", &T::Op), Field("path", &T::RawPath), Field("value", &T::Value));
};
template <>
struct zc::json::Describe<zc::model::brevik::PatchBody> {
  using T = zc::model::brevik::PatchBody;
  static constexpr auto fields = zc::Fields(Field("schemas", &T::Schemas, kNullWhenEmpty),
                                            Field("Operations", &T::Operations, kNullWhenEmpty));
};
template <>
struct zc::json::Describe<zc::model::brevik::ListRolesItem> {
  using T = zc::model::brevik::ListRolesItem;
  static constexpr auto fields =
      zc::Fields(Field("id", &T::ID), Field("schemas", &T::Schemas, kNullWhenEmpty),
                 Field("displayName", &T::DisplayName), Field("archive", &T::Archive));
};
template <class R>
struct zc::json::Describe<zc::model::brevik::GetResponse<R>> {
  using T = zc::model::brevik::GetResponse<R>;
  static constexpr auto fields = zc::Fields(
      Field("schemas", &T::Schemas, kNullWhenEmpty), Field("totalResults", &T::TotalResults),
      Field("startIndex", &T::StartIndex, kOmitEmpty), Field("itemsPerPage", &T::ItemsPerPage, kOmitNull),
      Field("Resources", &T::Resources));
};
template <>
struct zc::json::Describe<zc::model::brevik::Feature> {
  using T = zc::model::brevik::Feature;
  static constexpr auto fields = zc::Fields(Field("supported", &T::Supported));
};
template <>
struct zc::json::Describe<zc::model::brevik::FilterSupported> {
  using T = zc::model::brevik::FilterSupported;
  static constexpr auto fields = zc::Fields(Field("supported", &T::Supported), Field("maxResults", &T::MaxResults));
};
template <>
struct zc::json::Describe<zc::model::brevik::AuthenticationScheme> {
  using T = zc::model::brevik::AuthenticationScheme;
  static constexpr auto fields =
      zc::Fields(Field("name", &T::Name), Field("type", &T::Type), Field("description", &T::Description));
};
template <>
struct zc::json::Describe<zc::model::brevik::ServiceProviderConfigResp> {
  using T = zc::model::brevik::ServiceProviderConfigResp;
  static constexpr auto fields = zc::Fields(
      Field("schemas", &T::Schemas, kNullWhenEmpty), Field("Patch", &T::Patch), Field("Bulk", &T::Bulk),
      Field("Filter", &T::Filter), Field("ChangePassword", &T::ChangePassword), Field("Sort", &T::Sort),
      Field("Etag", &T::Etag), Field("authenticationSchemes", &T::AuthenticationSchemes, kNullWhenEmpty));
};
template <>
struct zc::json::Describe<zc::model::brevik::User> {
  using T = zc::model::brevik::User;
  static constexpr auto fields = zc::Fields(
      Field("id", &T::ID), Field("schemas", &T::Schemas, kNullWhenEmpty), Field("userName", &T::Username),
      Field("title", &T::Title, kOmitEmpty), Field("name", &T::Name, kOmitNull),
      Field("phoneNumbers", &T::PhoneNumbers, kOmitEmpty), Field("emails", &T::Emails, kOmitEmpty),
      Field("active", &T::Active), Field("roles", &T::Roles, kOmitEmpty),
      Field(zc::model::brevik::kEnterpriseUserKey, &T::EnterpriseUser, kOmitNull),
      Field(zc::model::brevik::kPelgarUserKey, &T::PelgarUser, kOmitNull));
};
