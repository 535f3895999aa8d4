#include "cloud/model/errors.h"

namespace zc::model {

const Error& ErrEntityNotFound() {
  static const Error err = NewError("entity not found");
  return err;
}

}  // namespace zc::model
