// Memory for graph nodes. A training step creates and frees millions of nodes; where they live
// decides most of the engine's speed.
//
// Nodes live in chunks of 2 MiB, each one transparent huge page, laid out as a structure of
// arrays: a chunk holds kNodesPerChunk nodes and one array per field (node.hpp), so that a pass
// that reads a few fields streams through memory holding only those. Blocks of a chunk are found
// by masking an address, so a freed node finds its chunk at once.
//
// Allocation stays in one chunk until it is full. A chunk whose nodes are all freed starts over in
// address order: freeing a graph scatters slots, and handing them out scattered would make every
// later graph walk memory at random. A chunk with some nodes freed reuses those slots first.
//
// Empty chunks are kept for reuse as long as the program has recently needed them: when a graph
// is released, the pool keeps as many chunks as the largest graph of the recent past (the peaks of
// the build-and-release cycles before this one) and returns the rest to the system. A training
// loop, whose every step needs what the previous one did, so keeps its memory after its second
// step and takes no new page from then on; a one-off large graph gives its memory back when it is
// dropped.
//
// The pool's lists are the library's only global state: every native call runs under the Python
// interpreter lock. Building with MORVANE_NO_NODE_POOL makes every node its own heap block (a
// "chunk" of one node), so that sanitizers and valgrind see each node's lifetime and bounds.
#pragma once

#include <cstddef>
#include <cstdint>

namespace morvane {

struct Node;  // never defined: a node is known by the address of its value (node.hpp)

class NodePool {
 public:
  static constexpr std::size_t kFields = 7;  // see node.hpp
  static constexpr std::size_t kNodeBytes = kFields * sizeof(double);
#ifdef MORVANE_NO_NODE_POOL
  static constexpr std::size_t kNodesPerChunk = 1;
#else
  static constexpr std::size_t kChunkBytes = std::size_t{2} << 20;
  static constexpr std::size_t kHeaderBytes = 64;  // a cache line, so that every array is aligned
  static constexpr std::size_t kNodesPerChunk = (kChunkBytes - kHeaderBytes) / kNodeBytes;
#endif

  static Node* allocate();  // uninitialised; throws std::bad_alloc when memory is exhausted
  static void deallocate(Node* node) noexcept;

  // Throws std::bad_alloc, before anything is allocated, when `count` more nodes (each with
  // `extraBytes` of bookkeeping beside it) could not fit in physical memory or in what remains of
  // the address-space limit. An absurd shape then fails at once instead of growing the process
  // until the kernel's out-of-memory killer ends it.
  static void requireRoom(std::uint64_t count, std::uint64_t extraBytes = 0);

  // Gives every chunk that holds no live node back to the system. Called after an allocation
  // failed, so that what the failed call took does not stay reserved for nodes.
  static void releaseFreeChunks() noexcept;

#ifndef MORVANE_NO_NODE_POOL
  struct Chunk;

 private:
  static Node* allocateFromNewChunk();
  static void chunkEmptied(Chunk* chunk) noexcept;
  static void chunkNowPartial(Chunk* chunk) noexcept;

  static Chunk* current_;  // where nodes are allocated from
#endif
};

}  // namespace morvane
