// The key of the first application error kind in an error's causes, for the service tests.
#pragma once

#include <string>

#include "cloud/errors/apperror.h"

namespace zc::services::testing {

// The kind's key; the error's text when no kind is among its causes; "" for no error.
inline std::string Key(const Error& err) {
  if (!err) return "";
  std::string key;
  Walk(err, [&](const Error& e) {
    if (auto k = std::dynamic_pointer_cast<const apperror::Kind>(e.Shared())) {
      key = k->App().Key;
      return true;
    }
    return false;
  });
  return key.empty() ? err.Message() : key;
}

// The HTTP status of the first application error kind in an error's causes; 500 without one.
inline int Status(const Error& err) {
  int status = 500;
  Walk(err, [&](const Error& e) {
    if (auto k = std::dynamic_pointer_cast<const apperror::Kind>(e.Shared())) {
      status = k->Status();
      return true;
    }
    return false;
  });
  return status;
}

}  // namespace zc::services::testing
