/*
 * Pins down the text, cause chain, status and identity of coded errors. An error is examined
 * either directly, through Message(), App() and Status(), or after conversion to the general
 * zc::Error, where zc::Is looks for a given value in the chain and zc::As for a given type. The
 * tests begin with errors built on the spot and end with the predefined ones, whose written table
 * must have as many rows as AllPredefined(). An AppError that stands alone belongs to no Kind, and
 * the tests count it as status 500. The predefined errors are shared by the whole process, so no
 * test may add values to one: the table test expects them without values.
 */
#include "cloud/errors/apperror.h"

#include <gtest/gtest.h>

#include <set>
#include <tuple>

#include "cloud/util/errorsutil/errorsutil.h"

namespace zc::apperror {
namespace {

// The text is key, ": " and description. The separator stays when the description is empty, so
// "error.y" with "" reads "error.y: ", with a trailing blank.
TEST(AppError, TextWithoutCausesHasTwoParts) {
  EXPECT_EQ(NewValidationError("error.x", "bad x").Message(), "error.x: bad x");
  // Empty causes are dropped, not counted. Two of them leave Err empty and Causes() empty, so the
  // text does not gain a further ": " for a cause that says nothing.
  auto nils = NewNotFoundError("error.y", "", zc::Error(), zc::Error());
  EXPECT_EQ(nils.Message(), "error.y: ");
  EXPECT_FALSE(nils->App().Err);
  EXPECT_TRUE(nils->Causes().empty());
  // Without values the optional itself is unset, which is different from holding an empty map;
  // code that reads Values has to test it first.
  EXPECT_FALSE(nils->App().Values.has_value());
  EXPECT_EQ(ErrInternal().Message(), "error.internal: ");
}

// The middle cause is empty and must vanish without leaving a blank line between its neighbours.
TEST(AppError, TwoCausesAreJoinedAndBothFound) {
  zc::Error plain = zc::NewError("first cause");
  auto conflict = NewConflictError("error.c", "conflict");
  auto err = NewForbiddenError("error.f", "forbidden", plain, zc::Error(), conflict);
  // Traced: "error.f: forbidden", then ": ", then the causes joined by a line break. The second
  // cause brings its own full text, "error.c: conflict".
  EXPECT_EQ(err.Message(), "error.f: forbidden: first cause\nerror.c: conflict");
  zc::Error e = err;
  // The joined causes remain reachable as values, although the text shows them as one string.
  EXPECT_TRUE(zc::Is(e, plain));
  EXPECT_TRUE(zc::Is(e, conflict));
  // The conflict is the last cause given, so the search has to go on past the plain first cause to
  // reach it, while the outer error is still found by its own type.
  EXPECT_EQ(zc::As<ConflictError>(e)->App().Key, "error.c");
  EXPECT_EQ(zc::As<ForbiddenError>(e)->App().Key, "error.f");
}

// Each kind is a type of its own, so one chain can answer to two kinds. Whoever handles such an
// error decides by the order of the questions: asking for NotFoundError first gives 404, asking
// for ValidationError first gives 400.
TEST(AppError, KindWithAnotherKindAsCauseIsFoundAsBoth) {
  zc::Error e = NewNotFoundError("error.nf", "nf", NewValidationError("error.v", "v"));
  EXPECT_EQ(zc::As<NotFoundError>(e)->App().Key, "error.nf");
  EXPECT_EQ(zc::As<ValidationError>(e)->App().Key, "error.v");
  EXPECT_EQ(zc::As<NotFoundError>(e)->Status(), 404);
  EXPECT_EQ(zc::As<ValidationError>(e)->Status(), 400);
}

// A kind carries an AppError inside, reached with App(), but a search for AppError does not return
// that inner part. Finding one therefore means that a stand-alone AppError is in the chain, and
// wrapping the kind in another error does not change this.
TEST(AppError, KindIsNotAStandAloneAppErrorUnlessACauseIs) {
  zc::Error kind = NewValidationError("error.v", "v");
  EXPECT_EQ(zc::As<AppError>(kind), nullptr);
  EXPECT_EQ(zc::As<AppError>(zc::errorsutil::WrapErr("wrapped", kind)), nullptr);

  // ErrInternal() is a stand-alone AppError. As a cause it is found behind the kind, so the key
  // read below is "error.internal" and not the outer "error.v".
  zc::Error withBare = NewValidationError("error.v", "v", ErrInternal());
  auto bare = zc::As<AppError>(withBare);
  // Fatal, unlike the checks around it, because the next line reads through the pointer.
  ASSERT_NE(bare, nullptr);
  EXPECT_EQ(bare->Key, "error.internal");

  // The opposite direction: a stand-alone AppError is found as itself and is not taken for a kind.
  zc::Error standAlone = NewAppError("error.a", "a");
  EXPECT_EQ(zc::As<AppError>(standAlone)->Key, "error.a");
  EXPECT_EQ(zc::As<ValidationError>(standAlone), nullptr);
}

// WithValue works in place and returns a reference to the error it was called on; the addresses
// are compared because equal content would not tell a copy from the original.
TEST(AppError, WithValueChangesTheSameErrorAndLaterValueWins) {
  auto err = NewLoadError("error.l", "l");
  const auto& same = err.WithValue("seconds", "10");
  EXPECT_EQ(&same, &err);
  // "seconds" was "10" and is set again: the map ends with one entry for it, "20", beside "other".
  // The comparison below takes the whole map, so a leftover entry would fail it.
  err.WithValue("seconds", "20").WithValue("other", "x");
  ASSERT_TRUE(err->App().Values.has_value());
  EXPECT_EQ(*err->App().Values, (Values{{"other", "x"}, {"seconds", "20"}}));
  // Conversion to zc::Error shares the object instead of copying it: the search returns the very
  // pointer that err holds. A value set through err later is thus seen by those who hold the
  // converted error.
  zc::Error asError = err;
  EXPECT_EQ(zc::As<LoadError>(asError).get(), err.Shared().get());

  auto bare = NewAppError("error.a", "a");
  // A stand-alone error has no WithValue chain here; SetValue must create the map on first use,
  // since the next line reads it without a test.
  bare->SetValue("k", "v");
  EXPECT_EQ(bare->Values->at("k"), "v");
}

// The errors are stored as zc::Error, so the constructors' different result types fit one list and
// the lookup below has to recover the kind from the general form.
TEST(AppError, EveryConstructorMakesItsKind) {
  std::vector<std::tuple<zc::Error, int>> cases = {
      {NewValidationError("k", "d"), 400},      {NewUnauthenticatedError("k", "d"), 401},
      {NewPaymentRequiredError("k", "d"), 402}, {NewForbiddenError("k", "d"), 403},
      {NewNotFoundError("k", "d"), 404},        {NewConflictError("k", "d"), 409},
      {NewLimitExceededError("k", "d"), 413},   {NewUnsupportedError("k", "d"), 415},
      {NewLoadError("k", "d"), 429},
  };
  for (const auto& [err, status] : cases) {
    // Kind is the common base: the search succeeds whichever concrete kind was made, and Status()
    // then gives the number of that kind, for example 404 for NewNotFoundError.
    auto kind = zc::As<Kind>(err);
    ASSERT_NE(kind, nullptr);
    EXPECT_EQ(kind->Status(), status);
    EXPECT_EQ(kind->App().Key, "k");
    EXPECT_EQ(kind->App().Desc, "d");
  }
}

// These constructors copy the cause's text into the description and let the cause itself go. Its
// wording reaches the message, but zc::Is can no longer recognise it, so a caller who must react
// to the cause has to do so before building the error.
TEST(AppError, ParticularConstructorsKeepOnlyTheText) {
  zc::Error cause = zc::NewError("ldap: size limit");
  auto users = NewErrLdapFailedUsersSearchQueryInternalServer(cause);
  // The cause's text has a ": " of its own. The key ends at the first separator, not the last:
  // here it is followed by "ldap: size limit" as one description.
  EXPECT_EQ(users.Message(), "error.failed.execute.users.ldap.search.query: ldap: size limit");
  EXPECT_FALSE(zc::Is(users, cause));
  auto groups = NewErrLdapFailedGroupsSearchQueryInternalServer(cause);
  EXPECT_EQ(groups->Key, "error.failed.execute.groups.ldap.search.query");
  EXPECT_EQ(groups->Desc, "ldap: size limit");
  // Were the cause kept as well, its text would appear twice in the message, once as the
  // description and once as the appended cause.
  EXPECT_FALSE(groups->Err);
  EXPECT_EQ(zc::As<Kind>(groups), nullptr);  // stand-alone: answered with 500
  auto perm = NewUnknownGlobalPermValidationError(cause);
  EXPECT_EQ(perm.Message(), "error.unknown.global.permission: ldap: size limit");
}

// An accessor returns the same error at each call, which is what lets callers compare with zc::Is
// instead of comparing keys.
TEST(AppError, PredefinedErrorsKeepIdentityAndAreDistinct) {
  EXPECT_TRUE(ErrBadRequest() == ErrBadRequest());
  // Wrapped twice, so that the search has to go down more than one level to reach the predefined
  // error.
  zc::Error e = zc::errorsutil::WrapErr("outer", zc::errorsutil::WrapErr("inner", ErrBadRequest()));
  EXPECT_TRUE(zc::Is(e, ErrBadRequest()));
  EXPECT_FALSE(zc::Is(e, ErrForbidden()));
  // Same key in two kinds: two different values.
  EXPECT_FALSE(zc::Is(ErrWrongIP(), ErrForbiddenWrongIP()));
  // Both have the key "error.totp.not.found", one with status 400 and the other with 404. The key
  // alone does not tell which of them was returned.
  EXPECT_FALSE(zc::Is(ErrTotpNotFound(), ErrNotFoundTotp()));
  std::set<const void*> seen;
  // The set holds addresses, and insert reports false in second for an address already present.
  // Two names that led to one object would therefore fail here, with the later name in the output.
  for (const auto& p : AllPredefined()) EXPECT_TRUE(seen.insert(p.err.Get()).second) << p.name;
}

// The keys and descriptions are matched by clients; a typo is a broken contract.
TEST(AppError, PredefinedKeysDescriptionsAndStatuses) {
  // One row holds what a client can observe of an error: status, key and description.
  struct Want {
    zc::Error err;
    int status;  // 500: stand-alone AppError
    const char* key;
    const char* desc;
  };
  // Texts are compared literally. Some keys do not start with "error.", some descriptions repeat
  // the key and some are empty; making them uniform here or in the definitions changes what
  // clients receive.
  const std::vector<Want> want = {
      {ErrBadRequest(), 400, "error.bad.request", "error.bad.request"},
      {ErrUserNotFound(), 400, "error.user.not.found", "user not found"},
      {ErrCompliancePasswordComplexityPolicies(), 400, "error.compliance.password.complexity.policies", "insufficient password complexity"},
      {ErrPasswordWasUsed(), 400, "error.password.was.used", "password must not match the 8 previous passwords"},
      {ErrCantCreateUserFromMobile(), 400, "error.cant.create.user.from.mobile", "user is not found from mobile"},
      {ErrTotpAlreadyEnabled(), 400, "error.totp.already.enabled", "totp already enabled"},
      {ErrTotpNotFound(), 400, "error.totp.not.found", "totp not found"},
      {ErrTotpDisabled(), 400, "error.totp.disabled", "totp disabled"},
      {ErrTotpInvalidCode(), 400, "error.totp.invalid.code", "totp invalid code"},
      {ErrDeviceDomainBadType(), 400, "error.device.domain.bad.type", "domain associate to device has wrong type"},
      {ErrToBindDomainBadType(), 400, "error.to.bind.domain.bad.type", "domain for bind has bad.type"},
      {ErrBadNtpServerAddress(), 400, "error.bad.ntp.server.address", "incorrect ntp address"},
      {ErrDomainTypeNotSupported(), 400, "error.domain.type.not.supported", "domain type not supported"},
      {ErrDeviceTypeNotSupported(), 400, "error.device.type.not.supported", "device type not supported"},
      {ErrDomainNameRequired(), 400, "error.domain.name.required", "domain name is required"},
      {ErrInvalidCoordinates(), 400, "error.invalid.coordinates", "invalid coordinates provided"},
      {ErrUserGroupNameTooLong(), 400, "error.user.group.name.too.long", "user group name exceeds maximum length"},
      {ErrDomainGroupNameTooLong(), 400, "error.domain.group.name.too.long", "domain group name exceeds maximum length"},
      {ErrEmptyDevicesProvided(), 400, "error.empty.devices.provided", "empty devices provided"},
      {ErrInvalidContainerVideoDevices(), 400, "error.invalid.container.video.devices", "invalid video devices"},
      {ErrMismatchDomainProvided(), 400, "error.mismatch.domain.provided", "mismatch domain provided"},
      {ErrGroupWithNameAlreadyExists(), 400, "error.group.with.name.already.exists", "site with name already exists"},
      {ErrDomainWithNameAlreadyExists(), 400, "error.domain.with.name.already.exists", "domain with name already exists"},
      {ErrInvalidCode(), 400, "error.invalid.code", ""},
      {ErrWrongIP(), 400, "error.wrong.ip", ""},
      {ErrDaysBeforeExpirationInvalidRange(), 400, "error.days.before.expiration.invalid.range", "error.days.before.expiration.invalid.range"},
      {ErrDaysBeforeExpirationRequired(), 400, "error.days.before.expiration.required", "error.days.before.expiration.required"},
      {ErrUserIDsRequired(), 400, "error.user.ids.required", "error.user.ids.required"},
      {ErrUserGroupNameNotExist(), 400, "error.user.group.name.not.exist", "user group does not exist"},
      {ErrNotAllowedToDeleteAdminGlobalRole(), 400, "error.not.allowed.to.delete.admin.global.role", "not allowed to delete admin global role"},
      {ErrNotAllowedToDeleteDefaultGlobalRole(), 400, "error.not.allowed.to.delete.default.global.role", "not allowed to delete default global role"},
      {ErrNotAllowedToDeleteAdminDomainRole(), 400, "error.not.allowed.to.delete.admin.domain.role", "not allowed to delete admin domain role"},
      {ErrForbidden(), 403, "error.forbidden", "error.forbidden"},
      {ErrDeviceForbiddenForUser(), 403, "error.device.forbidden.for.user", "device forbidden for user"},
      {ErrContainerNotActive(), 403, "error.container.not.active", "container not active"},
      {ErrPermissionDeniedEditLists(), 403, "error.permission.denied.edit.lists", "user has no permission to edit these lists"},
      {ErrPermissionDeniedGetLists(), 403, "error.permission.denied.get.lists", "user has no permission to get these lists"},
      {ErrLoginAttemptsLimitReached(), 403, "error.login.attempts.limit.reached", "reached login attempts limit"},
      {ErrForbiddenWrongIP(), 403, "error.wrong.ip", "wrong ip"},
      {ErrFaceListWrongOwner(), 403, "error.face.list.wrong.owner", "error.face.list.wrong.owner"},
      {ErrHasNotAccessToFaceList(), 403, "error.has.not.access.to.face.list", "user has not access to face list"},
      {ErrNoPermissionAddNumbers(), 403, "error.no.permission.add.numbers", "user has not access to lpr list for add"},
      {ErrHasNotAccessToLprList(), 403, "error.has.not.access.to.lpr.list", "user has not access to lpr list"},
      {ErrExistRunningAddNumbersFromExcelTask(), 403, "error.exist.running.add.numbers.from.excel.task", "add numbers from excel task already exists"},
      {ErrUserHasNotRequiredGlobalPermission(), 403, "user.has.not.required.global.permission", "user has not required permission to do this action for resource"},
      {ErrUserDoNotHavePermissionForDomainNode(), 403, "error.user.do.not.have.permission.for.domain.node", "error user do not have permission for domain node"},
      {ErrUserHasNotRequiredPermissionInDomain(), 403, "error.user.has.not.required.permission.in.domain", "error user do not have permission for domain"},
      {ErrUserIsNotAdminOfTunnelDevice(), 403, "error.user.is.not.admin.of.tunnel.device", "error user is not admin fo tunnel device"},
      {ErrAccessNotAllowed(), 403, "error.access.not.allowed", "access is not allowed"},
      {ErrNotFoundActiveContainers(), 403, "error.not.found.active.containers", "active containers not found"},
      {ErrSupportGroupCannotBeDeleted(), 403, "error.support.group.cannot.be.deleted", "support group cannot be deleted"},
      {ErrSupportGroupCannotBeMarkedAsDefault(), 403, "error.support.group.cannot.be.marked.as.default", "support group cannot be marked as default"},
      {ErrUserMustBeInSupportGroup(), 403, "error.user.must.be.in.support.group", "user must be in support group"},
      {ErrPolicyForSupportRoleCantBeCreated(), 403, "error.policy.for.support.role.cant.be.created", "policy for tech-support role can't be created"},
      {ErrPolicyForSupportRoleCantBeDeleted(), 403, "error.policy.for.support.role.cant.be.deleted", "policy for tech-support role can't be deleted"},
      {ErrUsersCantBeAddedToSupportGroup(), 403, "error.users.cant.be.added.to.support.group", "you can't add users to support group"},
      {ErrUsersCantBeAddedFromSupportGroup(), 403, "error.users.cant.be.added.from.support.group", "you can't move users from support group"},
      {ErrUsersCantBeRemovedFromSupportGroup(), 403, "error.users.cant.be.removed.from.support.group", "you can't remove users from support group"},
      {ErrNumberOfConnectionUserSessionsExceeded(), 403, "error.number.of.connection.user.sessions.exceeded", ""},
      {ErrNumberOfUserSessionsInGroupExceeded(), 403, "error.number.of.user.sessions.in.group.exceeded", ""},
      {ErrForbiddenDeleteLdapGlobalRole(), 403, "error.forbidden.delete.ldap.global.role", ""},
      {ErrForbiddenDeleteLdapUserGroup(), 403, "error.forbidden.delete.ldap.user.group", ""},
      {ErrForbiddenDeleteLdapDomainUserGroup(), 403, "error.forbidden.delete.ldap.domain.user.group", ""},
      {ErrForbiddenEditLdapGlobalRole(), 403, "error.forbidden.edit.ldap.global.role", ""},
      {ErrForbiddenUpdateLdapUserGroup(), 403, "error.forbidden.update.ldap.user.group", ""},
      {ErrForbiddenRenameLdapDomainUserGroup(), 403, "error.forbidden.rename.ldap.domain.user.group", ""},
      {ErrForbiddenMoveUserNodeUnderLdapUserNode(), 403, "error.forbidden.move.user.node.under.ldap.user.node", ""},
      {ErrForbiddenMoveLdapUserNode(), 403, "error.forbidden.move.ldap.user.node", ""},
      {ErrForbiddenAssignGlobalRoleToLdapUserGroup(), 403, "error.forbidden.assign.global.role.to.ldap.user.group", ""},
      {ErrForbiddenAssignUserToLdapUserGroup(), 403, "error.forbidden.assign.user.to.ldap.user.group", ""},
      {ErrForbiddenAssignUserFromLdapUserGroup(), 403, "error.forbidden.assign.user.from.ldap.user.group", ""},
      {ErrForbiddenRemoveUserFromLdapUserGroup(), 403, "error.forbidden.remove.user.from.ldap.user.group", ""},
      {ErrForbiddenDeleteLdapUser(), 403, "error.forbidden.delete.ldap.user", ""},
      {ErrForbiddenEditLdapUserLoginAttrWhenLdapUsersAddedToReroz(), 403, "error.forbidden.edit.ldap.user.login.attr.when.ldap.users.added.to.reroz", ""},
      {ErrNotAuthenticated(), 401, "error.not.authenticated", "error.not.authenticated"},
      {ErrUserBlocked(), 401, "error.user.blocked", "user blocked, contact the administrator"},
      {ErrSessionIsInactive(), 401, "error.session.is.inactive", "session is inactive"},
      {ErrDomainNotFoundForCustomer(), 401, "domain.not.found.for.customer", "domain not found for customer"},
      {ErrLdapLoginNotUnique(), 401, "error.ldap.login.not.unique", ""},
      {ErrNotFound(), 404, "error.not.found", "error.not.found"},
      {ErrNotFoundSourceLists(), 404, "error.not.found.source.lists", "not found lists by IDs"},
      {ErrNotFoundItems(), 404, "error.not.found.items", "not found items for IDs"},
      {ErrNotFoundTemplateForLocale(), 404, "error.not.found.template.for.locale", "not found template for locale"},
      {ErrNotFoundTotp(), 404, "error.totp.not.found", ""},
      {ErrReachedLoginAttemptsLimit(), 429, "error.reached.login.attempts.limit", ""},
      {ErrInternal(), 500, "error.internal", ""},
      {ErrDisabledTotp(), 500, "error.disabled.totp", ""},
      {ErrCantConnectToLdapServer(), 500, "error.cant.connect.to.ldap.server", ""},
      {ErrLdapAdminCredentialsDoNotWork(), 500, "error.ldap.admin.credentials.do.not.work", ""},
  };
  // A predefined error added without a row, or a row left behind after a removal, makes the sizes
  // differ and stops the test before the rows are read.
  ASSERT_EQ(want.size(), AllPredefined().size());
  for (const auto& w : want) {
    SCOPED_TRACE(w.key);
    // Points into the error whichever branch finds it. The smart pointers kind and bare end with
    // their branches, but w.err still holds the object, so app stays valid for the checks below.
    const AppError* app = nullptr;
    // A kind knows its status, which is compared with the row. Kind has to be asked for first,
    // because a search for AppError finds nothing in a kind without causes.
    if (auto kind = zc::As<Kind>(w.err)) {
      EXPECT_EQ(kind->Status(), w.status);
      app = &kind->App();
    } else {
      auto bare = zc::As<AppError>(w.err);
      ASSERT_NE(bare, nullptr);
      // A stand-alone error has no status to read, so it is the row that is checked: an error that
      // lost its kind by mistake fails here, as its row still says 400 or 403.
      EXPECT_EQ(w.status, 500);
      app = bare.get();
    }
    EXPECT_EQ(app->Key, w.key);
    EXPECT_EQ(app->Desc, w.desc);
    EXPECT_FALSE(app->Err);
    // Fails if anything run earlier in this process attached values to the shared predefined
    // error.
    EXPECT_FALSE(app->Values.has_value());
    // The full text again by the two-part rule: an empty description gives, for example,
    // "error.invalid.code: ".
    EXPECT_EQ(w.err.Message(), std::string(w.key) + ": " + w.desc);
  }
}

}  // namespace
}  // namespace zc::apperror
