// The number of files a process may hold open.
#pragma once

namespace zc {

// Raises this process's soft limit of open descriptors (RLIMIT_NOFILE) to its hard limit, where
// the soft one is lower: a login shell or a service manager commonly gives 1024, fewer than a
// server needs for a few thousand clients' and sites' connections beside its own files and
// databases' connections. The child processes started afterwards inherit the raised limit. A
// system that refuses leaves the limit as it was.
void RaiseOpenFileLimit();

}  // namespace zc
