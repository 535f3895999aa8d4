// What an unprivileged local user can do beside a program that runs as root: tests that plant
// symbolic links or files of another owner run those steps as the user "nobody".
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>

namespace zc::testing {

// The uid and gid of "nobody".
uid_t NobodyUid();
gid_t NobodyGid();

// Runs fn in a child process that has dropped to "nobody" (groups, gid, uid); true when fn
// returned true there. Records a test failure when the test does not run as root, since only
// root can become another user.
bool AsNobody(const std::function<bool()>& fn);

// Sets the process umask for the life of the object.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask);
  ~ScopedUmask();
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;

 private:
  mode_t old_;
};

// The permission bits of path (lstat), or -1 when it does not exist.
int ModeOf(const std::string& path);

}  // namespace zc::testing
