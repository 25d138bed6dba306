#include "autodiff/node_pool.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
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
  // Chunks that still hold live nodes are never returned: nodes may still be released while the
  // interpreter shuts down. Only releaseFreeChunks() gives back chunks, and only empty ones.
  void* memory = ::operator new(kChunkSize, std::align_val_t{kChunkSize});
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

namespace {
std::uint64_t physicalMemory() {
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long pageSize = ::sysconf(_SC_PAGESIZE);
  if (pages <= 0 || pageSize <= 0) return UINT64_MAX;
  return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(pageSize);
}

// What the address-space limit (ulimit -v) still allows this process to map.
std::uint64_t addressSpaceLeft() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return UINT64_MAX;
  std::uint64_t mappedPages = 0;
  if (std::FILE* statm = std::fopen("/proc/self/statm", "r")) {
    unsigned long long pages = 0;
    if (std::fscanf(statm, "%llu", &pages) == 1) mappedPages = pages;
    std::fclose(statm);
  }
  const std::uint64_t mapped = mappedPages * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
  return limit.rlim_cur > mapped ? limit.rlim_cur - mapped : 0;
}
}  // namespace

void NodePool::requireRoom(std::uint64_t count, std::uint64_t extraBytes) {
  const std::uint64_t perNode = kBlockSize + extraBytes;
  const std::uint64_t room = std::min(physicalMemory(), addressSpaceLeft());
  if (count > room / perNode) throw std::bad_alloc();
}

void NodePool::releaseFreeChunks() noexcept {
  if (current_ && current_->live == 0) {
    current_->listed = true;  // hand it to the loop below with the others
    current_->nextAvailable = available_;
    available_ = current_;
    current_ = nullptr;
  }
  Chunk** link = &available_;
  while (Chunk* chunk = *link) {
    if (chunk->live == 0) {
      *link = chunk->nextAvailable;
      chunk->~Chunk();
      ::operator delete(static_cast<void*>(chunk), std::align_val_t{kChunkSize});
    } else {
      link = &chunk->nextAvailable;
    }
  }
}

}  // namespace morvane
