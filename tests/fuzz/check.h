// The check of a fuzz target: a promise of the code under test that an input broke ends the run
// with its text, so that libFuzzer keeps the input.
#pragma once

#include <cstdio>
#include <cstdlib>

namespace zc::fuzz {

inline void Check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

}  // namespace zc::fuzz
