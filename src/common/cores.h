// How many processors this process may use.
#pragma once

namespace zc {

// The cores this process may run on (its CPU affinity, which a taskset or a container's cpuset
// narrows, where std::thread::hardware_concurrency counts the whole machine), at least 1.
int AllowedCores();

}  // namespace zc
