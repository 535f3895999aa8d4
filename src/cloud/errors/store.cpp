/*
 * Holds the store's errors, each made on first call and never freed, so that callers can compare
 * by identity with Is. Two errors with equal text would not match, so these functions are the way
 * to name them.
 */
#include "cloud/errors/store.h"

#include "common/pg/errors.h"

namespace zc::store {

const Error& ErrEntryNotFound() {
  static const Error& err = *new Error(NewError("entry not found in store"));
  return err;
}

const Error& ErrMoreThanOneUserNodeForUser() {
  static const Error& err = *new Error(NewError("more.than.one.user.node.for.user"));
  return err;
}

const Error& ErrLdapSourceNotFound() {
  static const Error& err = *new Error(NewError("ldap.source.not.found"));
  return err;
}

const Error& ErrAdminPassEncryptedMissing() {
  static const Error& err = *new Error(NewError("admin pass encrypted is missing"));
  return err;
}

const Error& ErrNoValuesOrRecords() {
  static const Error& err = *new Error(NewError("no values or records specified"));
  return err;
}

const Error& ErrFaceListAlreadyExists() {
  static const Error& err = *new Error(NewError("face_list.already.exists"));
  return err;
}

const Error& ErrLPRListAlreadyExists() {
  static const Error& err = *new Error(NewError("lpr_list.already.exists"));
  return err;
}

bool IsPGNoRowsErr(const Error& err) {
  // A nil err gives false. Both identities are tested because a missing row may arrive as the
  // driver layer's error or as the store's own.
  return err && (Is(err, pg::ErrNoRows()) || Is(err, ErrEntryNotFound()));
}

}  // namespace zc::store
