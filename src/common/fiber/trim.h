// The allocator's free pages given back to the system, off the event loops.
#pragma once

#include <functional>

namespace zc::fiber {

// malloc_trim (which walks every arena of the allocator) run by RunDetached, one trim at a time
// in the process: false, with nothing done, while one runs or when the pool takes no work. done
// (if any) runs on the pool once the trim has ended.
bool TrimFreePagesDetached(std::function<void()> done = {});

}  // namespace zc::fiber
