// Users of the brevik edition: ordinary users provisioned over SCIM, each with the last SCIM
// record written for it.
#include "cloud/errors/apperror.h"
#include "cloud/errors/entity.h"
#include "cloud/errors/store.h"
#include "cloud/model/integrations/brevik_scim.h"
#include "cloud/services/user/service.h"
#include "cloud/store/postgres/ldap_store.h"
#include "cloud/util/random.h"
#include "common/pg/errors.h"
#include "common/strings.h"

namespace zc::services::user {

namespace brevik = zc::model::brevik;

namespace {

// Length handed to RandString for the password that CreateUserForBrevik makes up, as the SCIM
// record brings none that is used here.
constexpr size_t kBrevikPasswordLength = 10;

// Copies the encoded record char by char into the byte vector that UserStore.Data holds; an empty
// string gives an empty vector.
std::vector<uint8_t> Bytes(const std::string& s) { return {s.begin(), s.end()}; }

// Active and the last access date as the user has them now.
void FillFromUser(brevik::User& rec, const model::User& user) {
  // These values belong to the user row, so they overwrite what the decoded record says. A user
  // blocked after his last SCIM write has a record with Active true, yet is answered with Active
  // false. A record without PelgarUser has no place for the date and gets none.
  rec.ID = std::to_string(user.ID);
  rec.Active = !user.IsBlocked;
  if (rec.PelgarUser) rec.PelgarUser->LastAccessDate = user.LastActivityTimeUTCString();
}

}  // namespace

// The error is made on the first call and deliberately not destroyed, so the reference stays valid
// even while other statics are torn down at exit. Each call gives the same object.
const Error& ErrBrevikUserAlreadyExists() {
  static const Error& kErr = *new Error(NewError("user already exists"));
  return kErr;
}

// One text serves both the wrapper and the conflict error inside it: "phone number" and "100" give
// "user with phone number 100 already exists". Both kinds of value share one key, so the text
// alone tells which was taken.
Error BrevikValueTaken(std::string_view what, std::string_view value) {
  const std::string text = fmt::format("user with {} {} already exists", what, value);
  return WrapWithText(text, {apperror::NewConflictError("error.user.already.exists", text).Err()});
}

// Looks first, then writes the user, his block and his link, in that order, since the link needs
// the new user's ID. Nothing here undoes an earlier write when a later one fails; a caller wanting
// all or nothing has to roll back through ctx.
Result<std::pair<brevik::User, model::User>> Service::CreateUserForBrevik(model::DBContext& ctx, brevik::User rec) {
  // A user deleted on another road (his own account, an administrator) keeps his link: its
  // userName is free for the directory to provision anew.
  if (auto err = store_->User().ReleaseExternalIDOfDeletedUser(ctx, rec.Username)) {
    return Fail(Errorf("failed release userName of a deleted user: {}", err));
  }
  // Has to follow the release above: before it, the link of a deleted user would still count and
  // the userName would be refused.
  auto exists = store_->User().IsUserExistByExternalID(ctx, rec.Username);
  if (!exists) return Fail(Errorf("failed get user from store: {}", exists.error()));
  if (*exists) return Fail(ErrBrevikUserAlreadyExists());
  // As the user is stored: without surrounding blanks.
  const std::string email(TrimSpace(rec.GetEmail()));
  // Tested after trimming, so an e-mail of blanks alone is refused as a validation error too.
  if (email.empty()) {
    return Fail(WrapWithText("email is empty", {apperror::NewValidationError("invalidValue", "email is empty").Err()}));
  }
  // Another live user's e-mail, in any letter case, or phone number: the directory's mistake,
  // refused before the insert meets the unique index.
  auto taken = store_->User().IsUserExistByEmail(ctx, email);
  if (!taken) return Fail(Errorf("failed check exists user with email {} in store: {}", email, taken.error()));
  if (*taken) return Fail(BrevikValueTaken("email", email));
  const std::string phone = rec.GetPhone();
  // The phone number is optional. An empty or blank one skips the look-up, so users without a
  // number don't collide with each other.
  if (!TrimSpace(phone).empty()) {
    auto used = store_->User().IsPhoneNumberExist(ctx, phone);
    if (!used) return Fail(Errorf("failed check exists user with phone number {} in store: {}", phone, used.error()));
    if (*used) return Fail(BrevikValueTaken("phone number", phone));
  }
  model::UserCreateInternalParams p;
  p.SetIsEmailCaseSensitive(true);
  p.Email = email;
  // A record without a name leaves the three name fields at the defaults of the params.
  if (rec.Name) {
    p.Name = rec.Name->GivenName;
    p.MiddleName = rec.Name->MiddleName;
    p.Surname = rec.Name->FamilyName;
  }
  p.PhoneNumber = phone;
  p.Password = util::RandString(kBrevikPasswordLength);
  p.SpecifyPassword = true;
  p.Locale = "ru";
  auto user = createUserByParams(ctx, p);
  if (!user) {
    // Another provisioning that took the e-mail or the phone number since it was looked at (the
    // directory's create sent again while the first was under way): answered as the look would
    // have answered it.
    if (auto v = As<apperror::ValidationError>(user.error())) {
      // The key is compared whole with the one createUserByParams raises. If either spelling
      // changes alone, the race falls through to the general failure below and the directory no
      // longer gets a conflict.
      if (v->App().Key == "error.user.already.exists") return Fail(BrevikValueTaken("email", email));
      // This key ends in "exist", the e-mail's in "exists"; they are not variants of one spelling
      // to be unified here alone.
      if (v->App().Key == "error.phone.number.already.exist") return Fail(BrevikValueTaken("phone number", phone));
    }
    return Fail(Errorf("failed create user: {}", user.error()));
  }
  // Set before the record is encoded, so the stored copy carries the new ID in place of whatever
  // the directory sent.
  rec.ID = std::to_string(user->ID);
  // The create params above say nothing of blocking, so an inactive user takes a second write. The
  // flag is then set on the user in memory as well, because that copy dates from before the write.
  if (!rec.Active) {
    if (auto err = store_->User().UpdateUserBlock(ctx, user->ID, true)) {
      return Fail(Errorf("failed update user block status in store: {}", err));
    }
    user->IsBlocked = true;
  }
  brevik::UserStore link;
  // The link joins the user's ID to the SCIM userName, which is what ExternalID means here, and
  // keeps the whole record as Data. The encoding must come before rec is moved into the answer.
  link.UserID = user->ID;
  link.ExternalID = rec.Username;
  link.Data = Bytes(brevik::EncodeUser(rec));
  if (auto err = store_->User().CreateExternalUser(ctx, link)) {
    // The userName linked by another provisioning since it was looked at.
    if (pg::IsUniqueViolation(err)) return Fail(ErrBrevikUserAlreadyExists());
    return Fail(Errorf("failed create external user: {}", err));
  }
  return std::pair{std::move(rec), std::move(*user)};
}

Result<std::pair<brevik::User, model::User>> Service::UpdateBrevikUserAll(model::DBContext& ctx, int64_t userID,
                                                                         brevik::User rec) {
  auto user = store_->User().GetUserByID(ctx, userID);
  if (!user) {
    // A missing row becomes ErrEntityNotFound, while a failed query keeps its own error, so the
    // two can be told apart.
    const Error cause = store::IsPGNoRowsErr(user.error()) ? model::ErrEntityNotFound() : user.error();
    return Fail(Errorf("failed get user by id from store: {}", cause));
  }
  // An update doesn't provision: a userName with no link is an error rather than a reason to
  // create one.
  auto exists = store_->User().IsUserExistByExternalID(ctx, rec.Username);
  if (!exists) return Fail(Errorf("failed get user from store: {}", exists.error()));
  if (!*exists) return Fail(NewError(fmt::format("user not exists by username: {}", rec.Username)));
  // The user row goes first, so a taken e-mail stops the update before the stored record is
  // replaced.
  if (auto err = updateBrevikUserIfNeed(ctx, *user, rec)) return Fail(Errorf("failed update user: {}", err));
  brevik::UserStore link;
  link.UserID = userID;
  link.ExternalID = rec.Username;
  link.Data = Bytes(brevik::EncodeUser(rec));
  if (auto err = store_->User().UpdateExternalUserAll(ctx, link)) {
    return Fail(Errorf("failed update external user: {}", err));
  }
  // Set after the encoding, so the ID and the last access date filled here reach the answer but
  // not the record just stored.
  rec.ID = std::to_string(userID);
  if (rec.PelgarUser) rec.PelgarUser->LastAccessDate = user->LastActivityTimeUTCString();
  return std::pair{std::move(rec), std::move(*user)};
}

// Collects just the fields that differ. An empty e-mail or name part means "leave as it is", so a
// record can't clear a stored value by sending it empty.
Error Service::updateBrevikUserIfNeed(model::DBContext& ctx, const model::User& user, const brevik::User& rec) {
  model::UserUpdateParams p;
  // As on create: the e-mail without surrounding blanks, so that another user's one between
  // blanks is found as his and a new one is stored bare.
  const std::string email(TrimSpace(rec.GetEmail()));
  // The comparison with the user's own e-mail comes first, since the look-up would otherwise find
  // him and report his own e-mail as taken.
  if (!email.empty() && !user.IsEmailEqual(email)) {
    auto taken = store_->User().IsUserExistByEmail(ctx, email);
    if (!taken) return Errorf("failed check exists user with email {} in store: {}", email, taken.error());
    if (*taken) return BrevikValueTaken("email", email);
    p.Email = email;
  }
  if (rec.Name) {
    const auto& n = *rec.Name;
    if (!n.GivenName.empty() && n.GivenName != user.Name) p.Name = n.GivenName;
    // A null middle name or surname compares as an empty string, so a first value sent for it
    // counts as a change.
    if (!n.MiddleName.empty() && n.MiddleName != (user.MiddleName.valid ? user.MiddleName.value : "")) {
      p.MiddleName = n.MiddleName;
    }
    if (!n.FamilyName.empty() && n.FamilyName != (user.Surname.valid ? user.Surname.value : "")) {
      p.Surname = n.FamilyName;
    }
  }
  // Active is the opposite of IsBlocked. Active false with IsBlocked false gives true != false,
  // and IsBlock becomes true; Active true with IsBlocked false gives false != false, and the block
  // is left alone.
  if (!rec.Active != user.IsBlocked) p.IsBlock = !rec.Active;
  return store_->User().UpdateUser(ctx, user.ID, p);
}

// Removing the link along with the user frees the userName at once, without waiting for the
// release that CreateUserForBrevik does.
Error Service::DeleteBrevikUser(model::DBContext& ctx, int64_t userID) {
  if (auto err = store_->User().DeleteUser(ctx, userID)) return Errorf("failed delete user from store: {}", err);
  if (auto err = store_->User().DeleteExternalUserByUserID(ctx, userID)) {
    return Errorf("failed delete external user from store: {}", err);
  }
  return {};
}

// Needs both the user row and the link: an ordinary user who was not provisioned over SCIM is
// answered as not found as well. The pair has the user first, the reverse of create and update.
Result<std::pair<model::User, brevik::User>> Service::GetExternalUserByUserID(model::DBContext& ctx, int64_t userID) {
  auto user = store_->User().GetUserByID(ctx, userID);
  if (!user) {
    const Error cause = store::IsPGNoRowsErr(user.error()) ? Error(apperror::ErrNotFound()) : user.error();
    return Fail(Errorf("failed get user by id from store: {}", cause));
  }
  auto link = store_->User().GetExternalUserByUserID(ctx, userID);
  if (!link) {
    const Error cause = store::IsPGNoRowsErr(link.error()) ? Error(apperror::ErrNotFound()) : link.error();
    return Fail(Errorf("failed get external user by id from store: {}", cause));
  }
  auto rec = brevik::DecodeJSONToExternalUser(*link);
  if (!rec) return Fail(Errorf("failed decode external user: {}", rec.error()));
  FillFromUser(*rec, *user);
  return std::pair{std::move(*user), std::move(*rec)};
}

Result<std::pair<std::vector<brevik::User>, int64_t>> Service::GetExternalUsers(model::DBContext& ctx,
                                                                                const brevik::GetParams& params) {
  auto rows = store_->User().GetExternalUsers(ctx, params);
  if (!rows) return Fail(Errorf("failed get external users from store: {}", rows.error()));
  std::vector<brevik::User> out;
  out.reserve(rows->first.size());
  for (const auto& row : rows->first) {
    auto rec = brevik::DecodeJSONToExternalUser(row);
    // One record that can't be decoded fails the whole list rather than being left out unnoticed.
    if (!rec) return Fail(Errorf("failed decode external user: {}", rec.error()));
    // The row brings the block flag and the last activity itself, which spares a user query for
    // each record.
    rec->Active = !row.IsBlocked;
    if (rec->PelgarUser && row.LastActivityTime) {
      // A throwaway user lends its formatting, so the date reads the same here as in
      // GetExternalUserByUserID. Without an activity time the date in the stored record stays.
      model::User u;
      u.LastActivityTime = row.LastActivityTime;
      rec->PelgarUser->LastAccessDate = u.LastActivityTimeUTCString();
    }
    out.push_back(std::move(*rec));
  }
  // The count is passed on as the store gave it; it is not computed from the records returned.
  return std::pair{std::move(out), rows->second};
}

}  // namespace zc::services::user
