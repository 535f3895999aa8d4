// Byte buffers in 17 pools of powers of two (1 byte to 64 KiB), shared by the process, for
// the frames the multiplexers receive: a frame keeps its buffer until its stream's reader has
// taken it, and the buffer then goes back to its pool instead of the heap. Each pool keeps a
// bounded number of free buffers.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

#include "common/error.h"

namespace zc::netconn {

class BufferPool {
 public:
  // Storage of a buffer: a header (the link that keeps it in a stream's list, how much of it
  // was read, how much it holds) before the bytes.
  struct Node {
    Node* next;
    uint32_t off;
    uint32_t len;
    uint32_t cap;
    char data[4];
  };
  // A buffer of the pools: len bytes at ptr, cap bytes of storage from ptr on.
  struct Buffer {
    Node* node = nullptr;
    char* ptr = nullptr;
    size_t len = 0;
    size_t cap = 0;
    explicit operator bool() const { return ptr != nullptr; }
    // The same storage from byte `from` on (as a slice shortened from its front).
    Buffer From(size_t from) const { return {node, ptr + from, len - from, cap - from}; }
  };
  static constexpr size_t kMaxPooled = 65536;

  static BufferPool& Default();
  // A buffer of length size (1 to 65,536), else none.
  Buffer Get(int size);
  // Gives a buffer back to its pool; a buffer that is no whole pool buffer is refused with
  // ErrPut() (and freed when it is one of the pools' at all).
  Error Put(Buffer buf);
  // Storage for at least size bytes of any size (off and len 0): pooled up to 64 KiB, else from
  // the heap; Give hands it back either way.
  Node* Take(size_t size);
  void Give(Node* n);

 private:
  struct Pool {
    std::mutex mu;
    std::vector<Node*> free;
  };
  Pool pools_[17];
};

// "allocator Put() incorrect buffer size"
const Error& ErrPut();

}  // namespace zc::netconn
