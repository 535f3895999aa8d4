// What a request's caller mark (caller.h) holds, for the pool.
#pragma once

#include <atomic>
#include <string>

namespace zc::pg {

struct CallerMark {
  std::string key;
  // Connections the request holds now, in every pool: one that holds any never waits for its
  // caller's share.
  std::atomic<int> held{0};
};

}  // namespace zc::pg
