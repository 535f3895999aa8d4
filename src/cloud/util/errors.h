// The util package's sentinel errors and the start-up error check.
#pragma once

#include <string>
#include <vector>

#include "common/error.h"
#include "common/log.h"

namespace zc::util {

// "unknown.field": an unknown sort or filter field.
const zc::Error& ErrUnknownField();
// "no.such.session": a token renewal or session replacement without a live session.
const zc::Error& ErrNoSuchSession();
// "domain.not.found.in.token": a domain token without a known domain.
const zc::Error& ErrDomainNotFoundInToken();

// Nothing for nil. Otherwise logs at error level and throws zc::log::PanicException with the
// error's text (an abort of the calling operation). With messages, the entry carries the field
// "error" and its message is the messages as one bracketed list separated by blanks and a line
// end ("[a b]\n"); without, the message is the error's text.
void CheckErrWithLogger(const zc::Error& err, const zc::log::Logger& log, const std::vector<std::string>& messages = {});

}  // namespace zc::util
