/*
 * Creates one shared error on first use and never frees it, so it stays usable during static
 * destruction.
 */
#include "common/unavailable.h"

namespace zc {

const Error& ErrUnavailable() {
  static const Error& err = *new Error(NewError("service unavailable"));
  return err;
}

}  // namespace zc
