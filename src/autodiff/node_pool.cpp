#include "autodiff/node_pool.hpp"

#include <new>

namespace morvane {

namespace {
constexpr std::size_t kChunkSize = 64 * 1024;
constexpr std::size_t kBlocksPerChunk =
    kChunkSize / NodePool::kBlockSize - 1;  // one for the header

struct FreeBlock {
  FreeBlock* next;
};
}  // namespace

struct NodePool::Chunk {
  FreeBlock* freeList = nullptr;   // freed blocks, most recent first
  unsigned char* unused;           // blocks from here to the end were never handed out
  Chunk* nextAvailable = nullptr;  // link in the list of chunks with free blocks
  uint32_t live = 0;
  bool listed = false;  // in that list

  Chunk() : unused(firstBlock()) {}

  unsigned char* firstBlock() { return reinterpret_cast<unsigned char*>(this) + kBlockSize; }
  unsigned char* end() { return reinterpret_cast<unsigned char*>(this) + kChunkSize; }
  bool full() { return !freeList && unused == end(); }

  static Chunk* of(void* block) {
    return reinterpret_cast<Chunk*>(reinterpret_cast<std::uintptr_t>(block) & ~(kChunkSize - 1));
  }
};

static_assert(kBlocksPerChunk > 0);

NodePool::Chunk* NodePool::current_ = nullptr;
NodePool::Chunk* NodePool::available_ = nullptr;

NodePool::Chunk* NodePool::takeChunk() {
  static_assert(sizeof(Chunk) <= kBlockSize, "the chunk header takes the first block");
  if (Chunk* chunk = available_) {
    available_ = chunk->nextAvailable;
    chunk->listed = false;
    return chunk;
  }
  // Chunks are never returned: nodes may still be released while the interpreter shuts down.
  void* memory = ::operator new (kChunkSize, std::align_val_t{kChunkSize});
  return new (memory) Chunk();
}

#ifdef MORVANE_NO_NODE_POOL
// Safety builds (CMake option MORVANE_NODE_POOL=OFF): each node is its own heap block, so that a
// sanitizer or valgrind tracks every node's lifetime and bounds instead of one long-lived chunk.
void* NodePool::allocate() { return ::operator new(kBlockSize); }
void NodePool::deallocate(void* block) noexcept { ::operator delete(block, kBlockSize); }
#else
void* NodePool::allocate() {
  if (!current_ || current_->full()) current_ = takeChunk();
  Chunk* chunk = current_;
  void* block;
  if (chunk->freeList) {
    block = chunk->freeList;
    chunk->freeList = chunk->freeList->next;
  } else {
    block = chunk->unused;
    chunk->unused += kBlockSize;
  }
  ++chunk->live;
  return block;
}

void NodePool::deallocate(void* block) noexcept {
  Chunk* chunk = Chunk::of(block);
  if (--chunk->live == 0) {
    chunk->freeList = nullptr;
    chunk->unused = chunk->firstBlock();
  } else {
    auto* freed = static_cast<FreeBlock*>(block);
    freed->next = chunk->freeList;
    chunk->freeList = freed;
  }
  if (chunk != current_ && !chunk->listed) {
    chunk->listed = true;
    chunk->nextAvailable = available_;
    available_ = chunk;
  }
}

#endif  // MORVANE_NO_NODE_POOL

}  // namespace morvane
