// Errors of the PostgreSQL store that callers test for by identity. They sit below the records and
// the store, so that the records' interfaces (the older APIs' request context, the domain checks)
// can name them without knowing the store.
#pragma once

#include "common/error.h"

namespace zc::store {

// The not-found error of single-row reads: "entry not found in store".
const Error& ErrEntryNotFound();

// "more.than.one.user.node.for.user": the user has several live user nodes where one was
// expected.
const Error& ErrMoreThanOneUserNodeForUser();
// "ldap.source.not.found": a delete of a source that does not exist.
const Error& ErrLdapSourceNotFound();
// "admin pass encrypted is missing": a source written without its encrypted bind password.
const Error& ErrAdminPassEncryptedMissing();
// "no values or records specified": a multi-row insert given no rows.
const Error& ErrNoValuesOrRecords();

// "face_list.already.exists": a live face list of the same owner already has the name.
const Error& ErrFaceListAlreadyExists();
// "lpr_list.already.exists": a live plate list of the same owner already has the name.
const Error& ErrLPRListAlreadyExists();

// True when err is, or wraps, the no-rows error of a single-row read or ErrEntryNotFound itself.
bool IsPGNoRowsErr(const Error& err);

}  // namespace zc::store
