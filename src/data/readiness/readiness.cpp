/*
 * Keeps one process-wide list of the names waited for, which Wait and Clear change and Waiting
 * joins, each under the same lock.
 */
#include "data/readiness/readiness.h"

#include <algorithm>
#include <mutex>
#include <vector>

namespace zc::data::readiness {
namespace {

std::mutex mu;
// Built at the first call, and to be used with mu held.
std::vector<std::string>& Names() {
  static std::vector<std::string> names;
  return names;
}

}  // namespace

void Wait(std::string_view what) {
  std::lock_guard lock(mu);
  auto& names = Names();
  if (std::find(names.begin(), names.end(), what) == names.end()) names.emplace_back(what);
}

// Clearing an unmarked name changes nothing.
void Clear(std::string_view what) {
  std::lock_guard lock(mu);
  std::erase(Names(), what);
}

std::string Waiting() {
  std::lock_guard lock(mu);
  std::string out;
  for (const auto& n : Names()) {
    if (!out.empty()) out += ", ";
    out += n;
  }
  return out;
}

}  // namespace zc::data::readiness
