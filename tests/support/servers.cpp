#include "support/servers.h"

#include <cstdlib>

#include <gtest/gtest.h>

namespace zc::testing {

std::string RequiredEnv(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') {
    ADD_FAILURE() << name << " is not set: run the tests through scripts/test, which starts the servers";
    return {};
  }
  return v;
}

}  // namespace zc::testing
