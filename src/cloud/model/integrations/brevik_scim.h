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
};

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
