// Passwords of the users a directory run creates, made ahead of the writes.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "common/error.h"

namespace zc::services::user {

// A random password with the forms a user row stores. Nothing in it depends on the user it goes
// to (the plain password is dropped once its forms are made).
struct DirectoryPassword {
  std::string salt;
  std::string digest;   // the salted digest the cloud checks
  std::string vmsForm;  // the VMS's form: thousands of digest rounds
  std::string sealed;   // the VMS-side password, sealed (empty when passwords are hidden)
};

// The passwords of one directory run, made in order by helper threads as they are asked for. A
// run asks for them while it still reads the directory (the new users of each page) and takes them
// in order as it writes its new users, so the forms are made while the directory is read and
// while the store writes the slices before. Taking more than was asked asks for the rest; a
// taker that waits makes passwords itself meanwhile, so with no helper (a few users) everything
// is made on the taker's thread. Thread-safe; the destructor lets the helpers finish their batch.
class DirectoryPasswords {
 public:
  // Fills every element of its span (at most kVMSPasswordLanes of them).
  using MakeFn = std::function<Error(std::span<DirectoryPassword>)>;
  // Helpers are started as the asked count grows, one per usersPerHelper, at most maxHelpers.
  DirectoryPasswords(MakeFn make, size_t maxHelpers, size_t usersPerHelper);
  ~DirectoryPasswords();
  DirectoryPasswords(const DirectoryPasswords&) = delete;
  DirectoryPasswords& operator=(const DirectoryPasswords&) = delete;

  // n passwords more than asked so far.
  void Ask(size_t n);
  // At least n passwords beyond those taken.
  void AskAhead(size_t n);
  // The next out.size() passwords, once made; the first failure of any batch, then and later.
  Error Take(std::span<DirectoryPassword> out);

  size_t Asked() const;
  size_t Taken() const;
  size_t Helpers() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zc::services::user
