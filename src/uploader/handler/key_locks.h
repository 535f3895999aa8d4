// The requests of one file key that work on the same stored files and rows, taken one after the
// other: a commit and a deletion hold their key alone, the sends of parts hold it together (each
// writes a part of its own number, and two sends of one number each replace the part whole), so
// that each request finds the file as the one before it left it: a second commit finds it joined,
// a deletion finds it gone. A key is kept only while a request holds it or waits for it.
//
// The holds are the process's own: every request of the service goes through its one handler.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "common/context.h"
#include "common/error.h"
#include "common/fiber/fiber.h"

namespace zc::uploader::handler {

class KeyLocks {
 public:
  // A key held; destroying it lets the next request of the key go on.
  class Hold {
   public:
    Hold() = default;
    Hold(Hold&& other) noexcept { *this = std::move(other); }
    Hold& operator=(Hold&& other) noexcept;
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    ~Hold() { Release(); }

    void Release();

   private:
    friend class KeyLocks;
    Hold(KeyLocks* locks, std::string key, bool shared) : locks_(locks), key_(std::move(key)), shared_(shared) {}

    KeyLocks* locks_ = nullptr;
    std::string key_;
    bool shared_ = false;
  };

  KeyLocks() = default;
  KeyLocks(const KeyLocks&) = delete;
  KeyLocks& operator=(const KeyLocks&) = delete;

  // Holds key alone, once the requests holding it have let it go; fails with ctx's error when ctx
  // ends first.
  Result<Hold> Own(const Context& ctx, std::string_view key) { return Take(ctx, key, false); }
  // Holds key beside other sharers, once no request holds it alone; a request waiting to hold it
  // alone goes first.
  Result<Hold> Share(const Context& ctx, std::string_view key) { return Take(ctx, key, true); }

  // The keys held or waited for now.
  size_t Keys() const;

 private:
  struct Entry {
    int users = 0;  // holding or waiting
    int sharers = 0;
    int owners_waiting = 0;
    bool owned = false;
    fiber::CondVar changed;
  };

  Result<Hold> Take(const Context& ctx, std::string_view key, bool shared);
  void Let(const std::string& key, bool shared);

  mutable std::mutex mu_;
  std::unordered_map<std::string, Entry> entries_;
};

}  // namespace zc::uploader::handler
