// Fixed-size blocks for graph nodes. A training step creates and frees hundreds of thousands of
// nodes; taking them from a pool instead of malloc is most of the engine's speed.
//
// Blocks live in chunks aligned to their own size, so a block finds its chunk by masking its
// address. Each chunk keeps its own free list and a count of live blocks, and allocation stays in
// one chunk until it is full. A chunk whose blocks are all freed starts over in address order:
// freeing a graph scatters blocks, and handing them out scattered across the whole pool would make
// every later graph walk memory at random. Chunks are kept for reuse for the life of the process.
//
// The pool's lists are the module's only global state: every native call runs under the Python
// interpreter lock.
#pragma once

#include <cstddef>
#include <cstdint>

namespace morvane {

class NodePool {
 public:
  static constexpr std::size_t kBlockSize = 64;

  static void* allocate();  // throws std::bad_alloc when memory is exhausted
  static void deallocate(void* block) noexcept;

  // Throws std::bad_alloc, before anything is allocated, when `count` more nodes (each with
  // `extraBytes` of bookkeeping beside it) could not fit in physical memory or in what remains of
  // the address-space limit. An absurd shape then fails at once instead of growing the process
  // until the kernel's out-of-memory killer ends it.
  static void requireRoom(std::uint64_t count, std::uint64_t extraBytes = 0);

  // Gives the chunks that hold no live node back to the system. Called after an allocation failed,
  // so that what the failed call took does not stay reserved for nodes.
  static void releaseFreeChunks() noexcept;

 private:
  struct Chunk;
  static Chunk* takeChunk();

  static Chunk* current_;    // where blocks are allocated from
  static Chunk* available_;  // other chunks with at least one free block
};

}  // namespace morvane
