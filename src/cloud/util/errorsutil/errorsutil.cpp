/*
 * Puts a message in front of errors and recognises the two that mean an empty single-row read.
 */
#include "cloud/util/errorsutil/errorsutil.h"

namespace zc::errorsutil {

zc::Error WrapErr(std::string_view msg, const zc::Error& err) {
  // Without this check a nil cause would come back as a real error.
  if (!err) return {};
  return zc::Errorf("{}; error: {}", msg, err);
}

const zc::Error& ErrNoRows() {
  static const zc::Error& err = *new zc::Error(zc::NewError("sql: no rows in result set"));
  return err;
}

const zc::Error& ErrQueryNotFound() {
  static const zc::Error& err = *new zc::Error(zc::NewError("not found"));
  return err;
}

bool IsPGNoRowsErr(const zc::Error& err) {
  if (!err) return false;
  return zc::Is(err, ErrNoRows()) || zc::Is(err, ErrQueryNotFound());
}

}  // namespace zc::errorsutil
