/*
 * Hands out reusable buffers whose capacity is a power of two, with one locked free list per size.
 * Get and Put work on Buffer views, while Take and Give work on bare nodes and also cover sizes
 * beyond the pools.
 */
#include "common/netconn/bufferpool.h"

#include <bit>
#include <cstddef>
#include <cstdlib>

namespace zc::netconn {

namespace {
// Free buffers kept per pool: fewer of the large ones.
size_t PoolLimit(int k) { return k >= 12 ? 256 : 1024; }
}  // namespace

const Error& ErrPut() {
  static const Error& e = *new Error(NewError("allocator Put() incorrect buffer size"));
  return e;
}

BufferPool& BufferPool::Default() {
  static BufferPool* p = new BufferPool();
  return *p;
}

BufferPool::Buffer BufferPool::Get(int size) {
  if (size <= 0 || static_cast<size_t>(size) > kMaxPooled) return {};
  // The exponent of the smallest power of two that holds size: 100 gives 6, raised to 7 (128
  // bytes) below; 64 stays at 6.
  int k = 31 - std::countl_zero(static_cast<uint32_t>(size));
  if ((1 << k) != size) ++k;
  Node* n = nullptr;
  {
    std::lock_guard lk(pools_[k].mu);
    if (!pools_[k].free.empty()) {
      n = pools_[k].free.back();
      pools_[k].free.pop_back();
    }
  }
  if (!n) {
    n = static_cast<Node*>(std::calloc(1, offsetof(Node, data) + (size_t{1} << k)));
    if (!n) std::abort();
    n->cap = 1u << k;
  }
  // A reused buffer gets a fresh header, but its bytes still hold old data.
  n->next = nullptr;
  n->off = 0;
  n->len = static_cast<uint32_t>(size);
  return {n, n->data, static_cast<size_t>(size), n->cap};
}

Error BufferPool::Put(Buffer buf) {
  if (!buf.node) return ErrPut();
  bool whole = buf.ptr == buf.node->data && buf.cap == buf.node->cap;
  if (!whole || buf.cap == 0 || buf.cap > kMaxPooled || !std::has_single_bit(buf.cap)) {
    // A view that starts further in is refused without freeing, since it does not own the
    // storage's start.
    if (buf.ptr == buf.node->data) std::free(buf.node);
    return ErrPut();
  }
  int k = std::countr_zero(buf.cap);
  {
    std::lock_guard lk(pools_[k].mu);
    if (pools_[k].free.size() < PoolLimit(k)) {
      pools_[k].free.push_back(buf.node);
      return {};
    }
  }
  std::free(buf.node);
  return {};
}

BufferPool::Node* BufferPool::Take(size_t size) {
  Node* n;
  if (size <= kMaxPooled) {
    n = Get(static_cast<int>(std::max<size_t>(size, 1))).node;
  } else {
    n = static_cast<Node*>(std::malloc(offsetof(Node, data) + size));
    if (!n) std::abort();
    n->next = nullptr;
    n->cap = static_cast<uint32_t>(size);
  }
  n->off = 0;
  n->len = 0;
  return n;
}

// Storage above kMaxPooled fails Put's size check and is freed there, so the error is of no
// interest here.
void BufferPool::Give(Node* n) { Put({n, n->data, n->len, n->cap}); }

}  // namespace zc::netconn
