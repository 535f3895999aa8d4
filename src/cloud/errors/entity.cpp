/*
 * Creates each error once, on first call, and never frees it, so that zc::Is can match its
 * identity.
 */
#include "cloud/errors/entity.h"

namespace zc::model {

const Error& ErrEntityNotFound() {
  static const Error& err = *new Error(NewError("entity not found"));
  return err;
}

const Error& ErrPlatformCalculatorNotConfigured() {
  static const Error& err = *new Error(NewError("the platform calculator is not configured"));
  return err;
}

}  // namespace zc::model
