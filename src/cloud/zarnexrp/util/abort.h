// Ends a handler whose answer cannot be finished (the site went away mid-body): the HTTP frame
// then closes the client's connection instead of ending the answer as if it were whole.
#pragma once

#include <exception>

namespace zc::zrp::util {

struct AbortHandler : std::exception {
  const char* what() const noexcept override { return "net/http: abort Handler"; }
};

}  // namespace zc::zrp::util
