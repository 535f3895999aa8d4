#include "cloud/store/postgres/errors.h"

namespace zc::store {

const Error& ErrEntryNotFound() {
  static const Error err = NewError("entry not found in store");
  return err;
}

}  // namespace zc::store
