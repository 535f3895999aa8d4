/*
 * Builds each sentinel error once, on first use, and turns a non-nil error into a log entry
 * followed by an exception.
 */
#include "cloud/util/errors.h"

namespace zc::util {

const zc::Error& ErrUnknownField() {
  // Allocated once and never destroyed, so the reference stays valid even while other statics are
  // torn down at exit.
  static const zc::Error& err = *new zc::Error(zc::NewError("unknown.field"));
  return err;
}

const zc::Error& ErrNoSuchSession() {
  static const zc::Error& err = *new zc::Error(zc::NewError("no.such.session"));
  return err;
}

const zc::Error& ErrDomainNotFoundInToken() {
  static const zc::Error& err = *new zc::Error(zc::NewError("domain.not.found.in.token"));
  return err;
}

void CheckErrWithLogger(const zc::Error& err, const zc::log::Logger& log, const std::vector<std::string>& messages) {
  if (!err) return;
  if (messages.empty()) {
    log.Error(err.Message());
  } else {
    std::string msg = "[";
    for (size_t i = 0; i < messages.size(); ++i) {
      if (i) msg += ' ';
      msg += messages[i];
    }
    msg += "]\n";
    log.WithError(err).Error(msg);
  }
  // Reached from both branches, so the entry is logged before the stack unwinds.
  throw zc::log::PanicException(err.Message());
}

}  // namespace zc::util
