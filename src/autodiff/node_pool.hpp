// Fixed-size blocks for graph nodes. A training step creates and frees hundreds of thousands of
// nodes; taking them from a free list instead of malloc is most of the engine's speed.
//
// Blocks come from large chunks that are kept for reuse for the life of the process. The free list
// is the module's only global state: every native call runs under the Python interpreter lock.
#pragma once

#include <cstddef>

namespace morvane {

class NodePool {
 public:
  static constexpr std::size_t kBlockSize = 64;

  static void* allocate();  // throws std::bad_alloc when memory is exhausted
  static void deallocate(void* block) noexcept;

 private:
  struct FreeBlock {
    FreeBlock* next;
  };
  static void refill();

  static FreeBlock* freeList_;
};

}  // namespace morvane
