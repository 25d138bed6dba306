#include "autodiff/node_pool.hpp"

#include <new>

namespace morvane {

namespace {
constexpr std::size_t kBlocksPerChunk = 4096;  // 256 KiB
}

NodePool::FreeBlock* NodePool::freeList_ = nullptr;

void* NodePool::allocate() {
  if (!freeList_) refill();
  FreeBlock* block = freeList_;
  freeList_ = block->next;
  return block;
}

void NodePool::deallocate(void* block) noexcept {
  auto* freed = static_cast<FreeBlock*>(block);
  freed->next = freeList_;
  freeList_ = freed;
}

void NodePool::refill() {
  // Chunks are never returned: nodes may still be released while the interpreter shuts down.
  auto* chunk = static_cast<unsigned char*>(
      ::operator new (kBlockSize* kBlocksPerChunk, std::align_val_t{kBlockSize}));
  for (std::size_t i = kBlocksPerChunk; i-- > 0;) {
    auto* block = reinterpret_cast<FreeBlock*>(chunk + i * kBlockSize);
    block->next = freeList_;
    freeList_ = block;
  }
}

}  // namespace morvane
