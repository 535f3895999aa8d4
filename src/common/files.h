// Files and directories the programs create. The programs may run as root beside users who can
// write to the same directories, so every file they create or append to goes through these:
//
// - Directories are made 0750 (or narrower when the umask asks for less) whatever the umask;
//   directories that already exist are left as they are.
// - A file is never opened through a symbolic link (O_NOFOLLOW), only a regular file is accepted
//   (a FIFO or device in its place is refused without blocking), and a file that exists must be
//   owned by the process's effective user and have no other name (hard link). A new file gets
//   exactly the mode asked for.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "common/error.h"

namespace zc::files {

// The mode of directories the programs make.
inline constexpr mode_t kDirMode = 0750;

// Creates dir and its missing parents with mode (less what the umask removes). Errors read
// "mkdir DIR: <reason>"; a path component that exists and is not a directory fails.
Error MakeDirs(const std::string& dir, mode_t mode = kDirMode);

// Makes the entries of dir (files created, renamed or removed in it) last through a crash of the
// machine, as fsync does for a file's bytes. Errors read "fsync DIR: <reason>".
Error SyncDir(const std::string& dir);

// Opens path for writing with the rules above. flags are O_WRONLY or O_RDWR plus O_APPEND,
// O_TRUNC, O_CREAT or O_EXCL as needed; O_CLOEXEC and O_NOFOLLOW are always added. A file this call
// creates gets exactly `mode`; with chmod_existing an existing file is set to `mode` as well.
// Errors: "open PATH: is a symbolic link", "open PATH: not a regular file", "open PATH: owned by
// uid U, not by this process's user V", "open PATH: has N hard links", or the system's reason.
// O_TRUNC takes effect only once the file has passed these checks.
Result<int> OpenForWriting(const std::string& path, int flags, mode_t mode, bool chmod_existing = false);

// Opens path for reading without following a symbolic link in its last component and only when
// it is a regular file (owner not checked: deployment files belong to whoever installed them).
Result<int> OpenForReading(const std::string& path);

// Replaces the contents of path with data (created or truncated). A new file gets `mode`; an
// existing one too unless keep_existing_mode.
Error WriteFile(const std::string& path, std::string_view data, mode_t mode = 0600, bool keep_existing_mode = false);

// "open PATH: reason" with the system's reason for errnum in lower case, as Go writes path errors.
// A failure for lack of space (ENOSPC, EDQUOT) carries ErrNoSpace() as its cause.
Error PathError(std::string_view op, const std::string& path, int errnum);

// "no space left": the mark of a write the disk refused for lack of space or quota. It says
// nothing of what was written, and the same write may succeed once space is freed; callers find
// it with zc::Is(err, files::ErrNoSpace()).
const Error& ErrNoSpace();

}  // namespace zc::files
