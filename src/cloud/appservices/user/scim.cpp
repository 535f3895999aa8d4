// Users provisioned by the customer's identity system of the brevik edition (SCIM): create,
// replace, patch, delete, read and list, each in one repeatable-read transaction. Replace, patch
// and delete reach only users provisioned this way, and a user's userName stays its own.
#include <fmt/format.h>

#include <boost/json.hpp>

#include "cloud/appservices/user/internal.h"
#include "cloud/appservices/user/service.h"
#include "cloud/errors/store.h"
#include "cloud/services/auth/assembly.h"
#include "cloud/services/user/service.h"
#include "cloud/util/text.h"
#include "common/json/codec.h"
#include "common/strings.h"

namespace zc::appservices::user {

namespace brevik = model::brevik;

namespace {

using boost::json::value;

// A user switched off or on by the directory left the domains whose VMS is to hear of it.
bool HasDomainsToSync(const model::DBContext& ctx) {
  // Tests presence alone: an empty stored list also counts. Replace and patch ask after their
  // transaction and publish only when a list is there.
  return ctx.GetContext().ValueAs<std::vector<int64_t>>(kSyncDomainsKey) != nullptr;
}

constexpr std::string_view kEnterprise = brevik::kEnterpriseUserKey;
constexpr std::string_view kPelgar = brevik::kPelgarUserKey;

// One answer for three cases: no such user, a user that was not provisioned this way, and a
// replace whose userName differs from the stored one. The caller cannot tell them apart.
Error NotProvisioned() { return apperror::ErrNotFound(); }

// Characters of the users table's e-mail, name and phone columns.
constexpr size_t kUserColumnCharacters = 100;

// "failed assign role to user: ...": for a role name that no global role has (the directory's
// mistake, as it reads the names from the role list) with the ValidationError "invalidValue".
Error RoleRefusal(const Error& err) {
  // The wrapped text is built first because both outcomes carry it. A failure other than a missing
  // row returns just this wrap, without the ValidationError, so it is not presented as a mistake
  // in the request.
  const Error wrapped = Errorf("failed assign role to user: {}", err);
  if (!store::IsPGNoRowsErr(err)) return wrapped;
  return WrapWithText(wrapped.Message(), {apperror::NewValidationError("invalidValue", "unknown role", err).Err()});
}

// The record's texts that reach the users table's columns: no NUL byte, valid UTF-8, at most as
// many characters as the column holds; the phone number only where it is written (on create).
Error CheckUserColumns(const brevik::User& rec, bool withPhone) {
  // The e-mail is trimmed here just as it is for the user node update in replaceBrevikUserTx, so
  // outer spaces do not count towards the limit. Without withPhone the phone entry is an empty
  // text, which cannot exceed the limit.
  const std::pair<std::string_view, std::string> texts[] = {{"email", std::string(TrimSpace(rec.GetEmail()))},
                                                            {"givenName", rec.GivenName()},
                                                            {"familyName", rec.FamilyName()},
                                                            {"middleName", rec.MiddleName()},
                                                            {"phone number", withPhone ? rec.GetPhone() : ""}};
  for (const auto& [what, text] : texts) {
    // The length argument is npos because the column limit counts characters, not bytes. The next
    // step counts them with util::Characters, so a text of 100 two-byte letters (200 bytes) passes
    // and one of 101 letters does not.
    Error bad = util::CheckText(what, text, std::string::npos);
    if (!bad && util::Characters(text) > kUserColumnCharacters) {
      bad = NewError(fmt::format("{} is longer than {} characters", what, kUserColumnCharacters));
    }
    // The first text that fails decides the answer; the later ones are not looked at.
    if (bad) return apperror::NewValidationError("invalidValue", "bad request", bad);
  }
  return {};
}

// Strict conversion: a number, a bool or null is refused, not turned into text.
Result<std::string> Str(const value& v) {
  if (!v.is_string()) return Fail(NewError("value is not a string"));
  return std::string(v.as_string());
}

// The result points into v, so v must outlive its use.
Result<const boost::json::object*> Obj(const value& v) {
  if (!v.is_object()) return Fail(NewError("failed convert value to map[string]any"));
  return &v.as_object();
}

// "value" and "type" of the elements that have both.
Result<std::vector<brevik::TypeValue>> TypeValues(const value& v) {
  if (!v.is_array()) return Fail(NewError("value is not []any"));
  std::vector<brevik::TypeValue> out;
  for (const auto& e : v.as_array()) {
    if (!e.is_object()) return Fail(Errorf("failed convert any slice to type value: {}", NewError("value is not map[string]any")));
    const auto& o = e.as_object();
    auto val = o.find("value"), type = o.find("type");
    if (val == o.end() || type == o.end()) continue;
    if (!val->value().is_string() || !type->value().is_string()) {
      return Fail(Errorf("failed convert any slice to type value: {}", NewError("value or type is not a string")));
    }
    out.push_back({std::string(val->value().as_string()), std::string(type->value().as_string())});
  }
  return out;
}

// Unlike TypeValues, no element is skipped: one that is not a string fails the whole list. An
// empty array gives an empty list.
Result<std::vector<std::string>> Strings(const value& v) {
  if (!v.is_array()) return Fail(NewError("value is not []any"));
  std::vector<std::string> out;
  for (const auto& e : v.as_array()) {
    if (!e.is_string()) return Fail(Errorf("failed convert any slice to type value: {}", NewError("value is not a string")));
    out.emplace_back(e.as_string());
  }
  return out;
}

// Sets one string member of a record by its key among the given ones.
template <class R>
Error SetMember(R& rec, const std::string& key, const value& v,
                std::initializer_list<std::pair<std::string_view, std::string R::*>> members, std::string_view what) {
  for (const auto& [name, field] : members) {
    if (key != name) continue;
    auto s = Str(v);
    // The error of Str is replaced by one that names the record, and the member keeps its old
    // value.
    if (!s) return NewError(fmt::format("invalid value for {} field", what));
    rec.*field = std::move(*s);
    return {};
  }
  return NewError(fmt::format("unsupported {} field: {}", what, key));
}

// Applies each member of an object value as the path prefix followed by its key.
template <class F>
Error EachMember(const value& v, const std::string& prefix, F&& apply) {
  auto o = Obj(v);
  if (!o) return o.error();
  for (const auto& [k, m] : **o) {
    if (auto e = apply(prefix + std::string(k), m)) return e;
  }
  return {};
}

// Takes the path with the schema prefix already cut off. An object for "unit" or "functionalBlock"
// is split into its members, each sent back here with a dotted path, so {"id":"7"} under "unit"
// becomes "unit.id" with "7". A dotted path ends in SetMember, so the recursion goes one level
// deep.
Error AddPelgar(brevik::PelgarUser& p, const std::string& sub, const value& v) {
  auto self = [&](const std::string& path, const value& m) { return AddPelgar(p, path, m); };
  if (sub == "unit") {
    // Checked before the emplace so that a value of the wrong form does not leave an empty unit
    // behind. An existing unit is kept and only the members named in the object change.
    if (!v.is_object()) return NewError("failed convert value to map[string]any");
    if (!p.Unit) p.Unit.emplace();
    return EachMember(v, "unit.", self);
  }
  if (sub.starts_with("unit.")) {
    if (!p.Unit) p.Unit.emplace();
    // 5 is the length of "unit.", leaving the bare key, such as "tbCode" from "unit.tbCode".
    return SetMember(*p.Unit, sub.substr(5), v,
                     {{"id", &brevik::PelgarUserUnit::ID}, {"name", &brevik::PelgarUserUnit::Name},
                      {"tbCode", &brevik::PelgarUserUnit::TbCode}, {"branchCode", &brevik::PelgarUserUnit::BranchCode},
                      {"subbranchCode", &brevik::PelgarUserUnit::SubbranchCode}},
                     "unit");
  }
  if (sub == "functionalBlock") {
    if (!v.is_object()) return NewError("failed convert value to map[string]any");
    if (!p.FunctionalBlock) p.FunctionalBlock.emplace();
    return EachMember(v, "functionalBlock.", self);
  }
  if (sub.starts_with("functionalBlock.")) {
    if (!p.FunctionalBlock) p.FunctionalBlock.emplace();
    // 16 is the length of "functionalBlock."; it must change together with the prefix tested
    // above.
    return SetMember(*p.FunctionalBlock, sub.substr(16), v,
                     {{"id", &brevik::FunctionalBlock::ID}, {"name", &brevik::FunctionalBlock::Name}}, "functionalBlock");
  }
  if (sub == "insiderTypes" || sub == "fosNodes") {
    // The whole list is converted before the assignment, so a bad element leaves the old list
    // untouched. The new list takes the place of the old one and is not appended to it.
    auto list = Strings(v);
    if (!list) return list.error();
    (sub == "insiderTypes" ? p.InsiderTypes : p.FosNodes) = std::move(*list);
    return {};
  }
  return NewError(fmt::format("unsupported field type: {}", sub));
}

// Serves both "add" and "replace", which act alike here: a scalar or list is overwritten, and an
// object is merged member by member. Objects come back through self with a longer path, so "name"
// with {"givenName":"A"} is handled as "name.givenName" with "A".
Error AddOrReplace(brevik::User& u, const std::string& path, const value& v) {
  if (path == "active") {
    if (!v.is_bool()) return NewError("value is not a bool");
    u.Active = v.as_bool();
    return {};
  }
  // A new userName is accepted into the record here. It is replaceBrevikUserTx that refuses it
  // afterwards, by comparing it with the stored one.
  if (path == "title" || path == "userName") {
    auto s = Str(v);
    if (!s) return s.error();
    (path == "title" ? u.Title : u.Username) = std::move(*s);
    return {};
  }
  auto self = [&](const std::string& p, const value& m) { return AddOrReplace(u, p, m); };
  if (path == "name") return EachMember(v, "name.", self);
  if (path.starts_with("name.")) {
    // The name record is optional, so it is made on first use; one that exists keeps its other
    // members.
    if (!u.Name) u.Name.emplace();
    return SetMember(*u.Name, path.substr(5), v,
                     {{"givenName", &brevik::UserName::GivenName}, {"familyName", &brevik::UserName::FamilyName},
                      {"middleName", &brevik::UserName::MiddleName}},
                     "name");
  }
  if (path == "emails" || path == "phoneNumbers") {
    auto list = TypeValues(v);
    if (!list) return list.error();
    (path == "emails" ? u.Emails : u.PhoneNumbers) = std::move(*list);
    return {};
  }
  // Takes an array with exactly one string, because a user is given one role by name: the callers
  // read only Roles.front(). Two roles or an empty array are refused; taking the role away is done
  // with "remove".
  if (path == "roles") {
    if (!v.is_array()) return NewError("value is not a slice");
    const auto& a = v.as_array();
    if (a.empty()) return NewError("value roles is empty");
    if (a.size() > 1) return NewError("value roles is too many");
    if (!a[0].is_string()) return NewError("value roles is not a string");
    if (u.Roles.empty()) u.Roles.emplace_back(a[0].as_string());
    else u.Roles[0] = std::string(a[0].as_string());
    return {};
  }
  // The bare schema key takes an object, and the key followed by ":" and a member name takes a
  // single string. The first form is turned into the second by EachMember, so the ":" appended
  // here must match the prefix tested below.
  if (path == kEnterprise) {
    if (!v.is_object()) return NewError("failed convert value to map[string]any");
    if (!u.EnterpriseUser) u.EnterpriseUser.emplace();
    return EachMember(v, std::string(kEnterprise) + ":", self);
  }
  if (path.starts_with(std::string(kEnterprise) + ":")) {
    if (!u.EnterpriseUser) u.EnterpriseUser.emplace();
    // The extra 1 skips the ":" after the schema key.
    return SetMember(*u.EnterpriseUser, path.substr(kEnterprise.size() + 1), v,
                     {{"organization", &brevik::EnterpriseUser::Organization},
                      {"employeeNumber", &brevik::EnterpriseUser::EmployeeNumber}},
                     "name");
  }
  if (path.starts_with(std::string(kPelgar) + ":")) {
    if (!u.PelgarUser) u.PelgarUser.emplace();
    return AddPelgar(*u.PelgarUser, path.substr(kPelgar.size() + 1), v);
  }
  // PatchErrorType searches for "unknown path" in this text, so rewording it changes the error
  // type that the directory gets.
  return NewError(fmt::format("unknown path: {}", path));
}

// Clears one member or drops a whole record. A dotted path under a record that the user does not
// have succeeds at once, before its key is checked, since there is nothing to remove.
Error RemovePelgar(brevik::PelgarUser& p, const std::string& sub) {
  if (sub == "unit" || sub == "unit.") {
    p.Unit.reset();
  } else if (sub.starts_with("unit.")) {
    if (!p.Unit) return {};
    const std::string k = sub.substr(5);
    if (k == "id") p.Unit->ID.clear();
    else if (k == "name") p.Unit->Name.clear();
    else if (k == "tbCode") p.Unit->TbCode.clear();
    else if (k == "branchCode") p.Unit->BranchCode.clear();
    else if (k == "subbranchCode") p.Unit->SubbranchCode.clear();
    else return NewError(fmt::format("unsupported unit field: {}", k));
  } else if (sub == "functionalBlock" || sub == "functionalBlock.") {
    p.FunctionalBlock.reset();
  } else if (sub.starts_with("functionalBlock.")) {
    if (!p.FunctionalBlock) return {};
    const std::string k = sub.substr(16);
    if (k == "id") p.FunctionalBlock->ID.clear();
    else if (k == "name") p.FunctionalBlock->Name.clear();
    else return NewError(fmt::format("unsupported functionalBlock field: {}", k));
  } else if (sub == "insiderTypes") {
    p.InsiderTypes.clear();
  } else if (sub == "fosNodes") {
    p.FosNodes.clear();
  }
  return {};
}

// Removing means resetting to the empty state: false for "active", an empty text or list, or a
// dropped record. The userName is refused before anything else is tried, as it is required; its
// text "is required can`t remove" is what PatchErrorType turns into "mutability".
Error Remove(brevik::User& u, const std::string& path) {
  if (path.empty()) return NewError("empty path for add operation");
  if (path == "userName") return NewError(fmt::format("path {} is required can`t remove", path));
  Error err;
  // Removing "active" switches the user off. Through replaceBrevikUserTx this also ends the
  // sessions of a user who was not blocked.
  if (path == "active") u.Active = false;
  else if (path == "title") u.Title.clear();
  else if (path == "name") u.Name = brevik::UserName{};
  else if (path.starts_with("name.")) {
    const std::string k = path.substr(5);
    // The key is checked even when the user has no name record, so an unsupported key is an error
    // in both cases, while a supported one without a record is a no-op.
    if (k != "givenName" && k != "familyName" && k != "middleName") err = NewError(fmt::format("unsupported name field: {}", k));
    else if (u.Name) (k == "givenName" ? u.Name->GivenName : k == "familyName" ? u.Name->FamilyName : u.Name->MiddleName).clear();
  } else if (path == "emails") u.Emails.clear();
  else if (path == "phoneNumbers") u.PhoneNumbers.clear();
  else if (path == "roles") u.Roles.clear();
  else if (path == kEnterprise) u.EnterpriseUser.reset();
  else if (path.starts_with(std::string(kEnterprise) + ":")) {
    // Returns before the key is looked at: without an enterprise record there is nothing to clear.
    if (!u.EnterpriseUser) return {};
    const std::string k = path.substr(kEnterprise.size() + 1);
    if (k == "organization") u.EnterpriseUser->Organization.clear();
    else if (k == "employeeNumber") u.EnterpriseUser->EmployeeNumber.clear();
    else err = NewError(fmt::format("unsupported field: {}", k));
  } else if (path.starts_with(std::string(kPelgar) + ":")) {
    if (!u.PelgarUser) return {};
    if (auto e = RemovePelgar(*u.PelgarUser, path.substr(kPelgar.size() + 1))) err = Errorf("failed remove pelgar field: {}", e);
  }
  if (err) return Errorf("failed apply remove operation: {}", err);
  return {};
}

// The SCIM error type (RFC 7644 section 3.12) of a failed operation, which makes it a refusal of
// the request: an unknown "op" is bad syntax, a path the user does not have an invalid path,
// userName cannot be removed, and anything else is a value of the wrong form.
std::string PatchErrorType(const brevik::Operation& op, const Error& err) {
  if (op.Op != "add" && op.Op != "replace" && op.Op != "remove") return "invalidSyntax";
  const std::string text = err.Message();
  // Works on the message text, whose wraps keep the inner text, so "failed add or replace
  // operation with path nick: unknown path: nick" still gives "invalidPath". The texts in
  // AddOrReplace, SetMember and the remove functions are therefore part of the contract with this
  // function.
  for (std::string_view path : {"unknown path", "unsupported", "empty path"}) {
    if (text.find(path) != std::string::npos) return "invalidPath";
  }
  if (text.find("is required can`t remove") != std::string::npos) return "mutability";
  return "invalidValue";
}

// Applies one operation to the record in memory and touches no store. Operation names are compared
// exactly, so "Add" is an unknown operation and gives "invalidSyntax".
Error ApplyPatchOperation(brevik::User& u, const brevik::Operation& op) {
  Error err;
  if (op.Op == "add" || op.Op == "replace") {
    if (op.RawPath.empty()) {
      err = NewError("empty path for add operation");
    } else {
      boost::system::error_code ec;
      // A missing value becomes JSON null without being parsed, so ec stays clear. Null then fails
      // the type checks of AddOrReplace: "add" of "title" without a value ends as "value is not a
      // string", hence "invalidValue".
      value v = op.Value.text.empty() ? value() : json::ParseBounded(op.Value.text, ec);
      if (ec) err = Errorf("failed add or replace operation with path {}: {}", op.RawPath, NewError("value is not JSON"));
      else if (auto e = AddOrReplace(u, op.RawPath, v)) err = Errorf("failed add or replace operation with path {}: {}", op.RawPath, e);
    }
  } else if (op.Op == "remove") {
    err = Remove(u, op.RawPath);
  } else {
    err = NewError("unknown operation: " + op.Op);
  }
  if (err) return apperror::NewValidationError(PatchErrorType(op, err), "failed apply operation", err);
  return {};
}

}  // namespace


// Checks the texts before the transaction opens, then makes the user, the user node, the default
// group membership, the sharing and the role in one transaction, so a failure at any step leaves
// no half-made user.
Result<brevik::User> AppService::CreateUserForBrevik(model::DBContext& ctx, brevik::User rec) {
  if (auto bad = CheckText("userName", rec.Username, 1024)) return Fail(apperror::NewValidationError("error.bad.request", "bad request", bad));
  if (auto bad = CheckUserColumns(rec, true)) return Fail(bad);
  brevik::User out;
  model::User user;
  Error err = retriedTx(ctx, [&](model::DBContext& tx) -> Error {
    auto made = user_->CreateUserForBrevik(tx, rec);
    if (!made) return Errorf("failed create user: {}", made.error());
    // out and user live outside the body because they are needed after the commit. Each run
    // assigns them anew, so a repeated run leaves nothing over from the one before.
    out = std::move(made->first);
    user = std::move(made->second);
    if (auto e = domainRoles_->CreateUserUserNode(tx, user, std::nullopt)) return Errorf("failed create user node: {}", e);
    auto group = usersGroups_->GetDefaultGroup(tx);
    if (!group) return group.error();
    if (usersGroups_->AddUserToGroup(tx, user, group->ID)) {
      return NewError(fmt::format("failed add user {} to group {}", user.ID, group->ID));
    }
    // Comes after the user exists in this transaction, as do the node and the group, since all of
    // them refer to the user's ID.
    if (auto e = shareUsersForServiceDomainIfNeeded(tx, {user})) {
      return Errorf("failed to share user with id {} to service domain with error : {}", user.ID, e);
    }
    if (!out.Roles.empty()) {
      // Only the first role is used. An unknown role name fails the whole creation, not just the
      // assignment.
      if (auto e = assignRoleByNameToUser(tx, user.ID, out.Roles.front())) return RoleRefusal(e);
    }
    return {};
  });
  if (err) return Fail(err);
  // Published after the transaction has succeeded, so no listener hears of a user whose creation
  // was rolled back.
  publishCreateZDUser(ctx, user);
  publishDomainsNeedSync(ctx);
  return out;
}

// The common body of replace and patch. It must run inside a transaction opened by the caller,
// because it returns at the first error and relies on the rollback to undo the earlier writes.
Result<brevik::User> AppService::replaceBrevikUserTx(model::DBContext& ctx, int64_t userID, brevik::User rec) {
  // Only a provisioned user, and only under its own userName.
  auto current = user_->GetExternalUserByUserID(ctx, userID);
  if (!current) {
    if (Is(current.error(), apperror::ErrNotFound())) return Fail(Errorf("failed update user: {}", NotProvisioned()));
    return Fail(Errorf("failed update user: {}", current.error()));
  }
  // The comparison is exact, and this is the one place that keeps userName fixed for both replace
  // and patch. It comes before the first write.
  if (current->second.Username != rec.Username) return Fail(Errorf("failed update user: {}", NotProvisioned()));
  if (auto bad = CheckUserColumns(rec, false)) return Fail(bad);
  // Returns the record as written together with the user's row. The tests below use that row's
  // IsBlocked as the state before this change.
  auto updated = user_->UpdateBrevikUserAll(ctx, userID, std::move(rec));
  if (!updated) return Fail(Errorf("failed update user: {}", updated.error()));
  brevik::User out = std::move(updated->first);
  // A user the directory switches off loses his sessions with it.
  if (!out.Active && !updated->second.IsBlocked) {
    if (auto e = auth_->FinishAllSessions(ctx, {userID})) {
      ctx.Log().WithError(e).Error("Cannot finish all user sessions on block");
    }
    publishEndedSessionsAccess(ctx, {userID});
  }
  // Switched off or on again: the VMS of each domain he reaches is told, as by the block operation.
  if (out.Active == updated->second.IsBlocked) {
    if (auto e = recordUserStateForVMS(ctx, userID)) return Fail(e);
  }
  if (auto e = domainRoles_->UpdateUserNodeByUserID(ctx, userID, std::string(TrimSpace(out.GetEmail())))) {
    return Fail(Errorf("failed update user node: {}", e));
  }
  // The role always follows the record: a record without roles takes the user out of all groups. A
  // patch that removes "roles" thus has the same effect as a replace that leaves them out.
  if (!out.Roles.empty()) {
    if (auto e = assignRoleByNameToUser(ctx, userID, out.Roles.front())) return Fail(RoleRefusal(e));
  } else if (auto e = usersGroups_->DeleteUsersFromAllGroups(ctx, {userID})) {
    return Fail(Errorf("failed delete user from all groups: {}", e));
  }
  return out;
}

Result<brevik::User> AppService::UpdateBrevikUserAll(model::DBContext& ctx, int64_t userID, brevik::User rec) {
  brevik::User out;
  Error err = retriedTx(ctx, [&](model::DBContext& tx) -> Error {
    // rec is copied, not moved, because the body may run again and then needs the full record.
    auto r = replaceBrevikUserTx(tx, userID, rec);
    if (!r) return r.error();
    out = std::move(*r);
    return {};
  });
  if (err) return Fail(err);
  if (HasDomainsToSync(ctx)) publishDomainsNeedSync(ctx);
  return out;
}

Result<brevik::User> AppService::PatchBrevikUser(model::DBContext& ctx, int64_t userID, const brevik::PatchBody& body) {
  brevik::User out;
  // The record is read inside the body, so a repeated run starts from the stored state and does
  // not apply the operations twice to the same copy.
  Error err = retriedTx(ctx, [&](model::DBContext& tx) -> Error {
    auto current = user_->GetExternalUserByUserID(tx, userID);
    if (!current) return Errorf("failed get external user by id {}: {}", userID, current.error());
    brevik::User rec = std::move(current->second);
    // Operations are applied in the order given, and a later one sees the result of an earlier
    // one: adding "title" and then removing it leaves it empty. The first failure returns before
    // anything is written, so a patch takes effect as a whole or not at all.
    for (const auto& op : body.Operations) {
      if (auto e = ApplyPatchOperation(rec, op)) return Errorf("failed apply patch operation: {}", e);
    }
    auto r = replaceBrevikUserTx(tx, userID, std::move(rec));
    if (!r) return r.error();
    out = std::move(*r);
    return {};
  });
  if (err) return Fail(err);
  if (HasDomainsToSync(ctx)) publishDomainsNeedSync(ctx);
  return out;
}

// Finds the user first, so that a user who was not provisioned this way is answered as not found
// and nothing is deleted. The user, the leaf nodes and the group memberships then go in one
// transaction.
Error AppService::DeleteBrevikUser(model::DBContext& ctx, int64_t userID) {
  Error err = retriedTx(ctx, [&](model::DBContext& tx) -> Error {
    auto current = user_->GetExternalUserByUserID(tx, userID);
    if (!current) {
      if (Is(current.error(), apperror::ErrNotFound())) return NotProvisioned();
      return Wrap("failed find user to delete", current.error());
    }
    if (auto e = user_->DeleteBrevikUser(tx, userID)) return Errorf("failed delete user: {}", e);
    if (auto e = domainRoles_->DeleteLeafUserNodesByUsers(tx, {userID})) return e;
    if (auto e = usersGroups_->DeleteUsersFromAllGroups(tx, {userID})) return Wrap("failed delete user from all user groups", e);
    // A failure to end the sessions is only logged, and the deletion goes on.
    if (auto e = auth_->FinishAllSessions(tx, {userID})) tx.Log().WithError(e).Debug("failed finish sessions of a deleted user");
    return {};
  });
  if (err) return err;
  // All notices go out after the transaction has succeeded; sending them inside could announce a
  // deletion that is rolled back or repeated.
  internalQueue_->PublishUserDeleted(ctx, userID);
  publishDeleteZDUser(ctx, userID);
  publishDeletedUsersAccess(ctx, {userID});
  publishDomainsNeedSync(ctx);
  return {};
}

// Reads only, so it uses the plain repeatable-read transaction and not retriedTx.
Result<brevik::User> AppService::GetBrevikUserByID(model::DBContext& ctx, int64_t userID) {
  brevik::User out;
  Error err = transactor_->DoInTxIsolationRepeatableRead(ctx, [&](model::DBContext& tx) -> Error {
    auto got = user_->GetExternalUserByUserID(tx, userID);
    if (!got) return Errorf("failed get external user by id {}: {}", userID, got.error());
    out = std::move(got->second);
    return {};
  });
  if (err) return Fail(err);
  return out;
}

Result<std::pair<std::vector<brevik::User>, int64_t>> AppService::GetBrevikUsers(model::DBContext& ctx,
                                                                                const brevik::GetParams& params) {
  // The filter has the same bound of 1024 that creation sets for userName, and is checked before a
  // transaction is opened.
  if (auto bad = CheckText("filter", params.FilterUserName, 1024)) {
    return Fail(apperror::NewValidationError("error.bad.request", "bad request", bad));
  }
  std::pair<std::vector<brevik::User>, int64_t> out;
  Error err = transactor_->DoInTxIsolationRepeatableRead(ctx, [&](model::DBContext& tx) -> Error {
    auto got = user_->GetExternalUsers(tx, params);
    if (!got) return got.error();
    out = std::move(*got);
    return {};
  });
  if (err) return Fail(err);
  return out;
}

}  // namespace zc::appservices::user
