/*
 * Creates the not-found error once and recognises both it and the pg layer's no-rows error.
 */
#include "cloud/store/postgres/errors.h"

#include "common/pg/errors.h"

namespace zc::store {

const Error& ErrEntryNotFound() {
  static const Error err = NewError("entry not found in store");
  return err;
}

bool IsPGNoRowsErr(const Error& err) {
  return err && (Is(err, pg::ErrNoRows()) || Is(err, ErrEntryNotFound()));
}

}  // namespace zc::store
