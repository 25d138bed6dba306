// Memory for graph nodes. A training step creates and frees millions of nodes; where they live
// decides most of the engine's speed.
//
// Nodes live in chunks of 2 MiB, each laid out as a structure of arrays: a chunk holds
// kNodesPerChunk nodes and one array per field (node.hpp), so that a pass that reads a few fields
// streams through memory holding only those. Chunks are aligned to their size, so a freed node
// finds its chunk by masking its address, and they all lie in one 32 GiB window aligned to its
// size, so a node names another in 32 bits (Ref below). The window's addresses are reserved for the
// pool when its first chunk is needed, without memory behind them, so that nothing the process
// maps later (a data set mapped from a file, large arrays) can take the places of future chunks.
//
// Allocation stays in one chunk until it is full. A chunk whose nodes are all freed starts over in
// address order: freeing a graph scatters slots, and handing them out scattered would make every
// later graph walk memory at random. A chunk with some nodes freed reuses those slots first. A
// released graph's nodes come back a run per chunk (Release), so a chunk that empties costs one
// count update, not one per node.
//
// Empty chunks are kept for reuse as long as the program has recently needed them: when a graph
// is released, the pool keeps as many chunks as the largest graph of the recent past (the peaks of
// the build-and-release cycles before this one) and returns the rest to the system. A training
// loop, whose every step needs what the previous one did, so keeps its memory after its second
// step and takes no new page from then on; a one-off large graph gives its memory back when it is
// dropped. Kept chunks that nothing draws on for kIdleMilliseconds go back too, which the pool
// notices at the next release of a graph (graphReleased below): a program that trained and moved
// on does not hold the training's memory, while a loop's steps, each drawing on the chunks the one
// before left, keep them. (Counting releases instead of time would not do: dropping one large
// matrix releases each of its elements' graphs, thousands of releases within one step.)
// releaseFreeChunks gives them all back at once, on demand.
//
// The pool's lists are the library's only global state besides the recording switch (recording()):
// every native call runs under the Python interpreter lock. Building with MORVANE_NO_NODE_POOL
// makes every node its own heap block (a "chunk" of one node), so that sanitizers and valgrind see
// each node's lifetime and bounds.
//
// docs/node-life.md follows a node from its allocation to the return of its memory.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <new>

namespace morvane {

struct Node;  // never defined: a node is known by the address of its value (node.hpp)

// The pool's own allocation failures: a std::bad_alloc, as any failure to allocate, whose message
// says what was asked for and what stood in the way. A bare std::bad_alloc leaves a user with an
// empty MemoryError and no way to tell a full machine from a full node window. The message lives
// in the object, so that throwing one allocates nothing.
class NodeMemoryError : public std::bad_alloc {
 public:
  explicit NodeMemoryError(const char* message) noexcept;  // cut to kMessageBytes - 1
  const char* what() const noexcept override;

  static constexpr std::size_t kMessageBytes = 224;

 private:
  char message_[kMessageBytes];
};

class NodePool {
 public:
#ifdef MORVANE_NO_NODE_POOL
  static constexpr std::size_t kFields = 7;  // see node.hpp
#else
  static constexpr std::size_t kFields = 6;
#endif
  static constexpr std::size_t kNodeBytes = kFields * sizeof(double);
#ifdef MORVANE_NO_NODE_POOL
  static constexpr std::size_t kNodesPerChunk = 1;
#else
  static constexpr std::size_t kChunkBytes = std::size_t{2} << 20;
  static constexpr std::size_t kHeaderBytes = 64;  // a cache line, so that every array is aligned
  static constexpr std::size_t kNodesPerChunk = (kChunkBytes - kHeaderBytes) / kNodeBytes;
#endif
  // The distance from one field of a node to the next: one array of a chunk.
  static constexpr std::ptrdiff_t kFieldStride =
      static_cast<std::ptrdiff_t>(sizeof(double) * kNodesPerChunk);

  // Uninitialised. Throws std::bad_alloc when memory is exhausted (NodeMemoryError, below, when
  // the pool itself could not get a chunk).
  static Node* allocate();
  static void deallocate(Node* node) noexcept;

  // Frees many nodes, as deallocate() each would, with the pool's bookkeeping done once per run of
  // nodes from one chunk instead of once per node: a released graph mostly dies chunk by chunk,
  // and a chunk that empties throws its free list away, so building it node by node is wasted.
  // The nodes are freed when the next one lies in another chunk, and when the Release ends.
  class Release;

  // Slots for a loop that allocates many nodes and nothing else meanwhile (a matrix product's
  // running sums): up to `count` never-used slots of the current chunk are taken at once, so that
  // handing one out is a pointer increment in a register. allocate() reads and writes the chunk's
  // header instead, and each allocation waits for the one before it through that memory. Past the
  // run, or where the chunk has freed slots to reuse first, allocate() takes over. Slots not handed
  // out go back when the run ends.
  class Run;

  // Throws NodeMemoryError, before anything is allocated, when `count` more nodes (each with
  // `extraBytes` of bookkeeping beside it) could not fit in physical memory or in what remains of
  // the address-space limit. An absurd shape then fails at once instead of growing the process
  // until the kernel's out-of-memory killer ends it.
  static void requireRoom(std::uint64_t count, std::uint64_t extraBytes = 0);

  // Where a node lies: the address of its chunk and its slot there, below kNodesPerChunk. Lets a
  // walk over a graph keep per-node data in arrays beside the chunks instead of a hash table.
  struct Place {
    std::uintptr_t chunk;
    std::uint32_t slot;
  };
  static Place placeOf(const Node* node) noexcept {
#ifdef MORVANE_NO_NODE_POOL
    return {reinterpret_cast<std::uintptr_t>(node), 0};
#else
    const auto address = reinterpret_cast<std::uintptr_t>(node);
    const std::uintptr_t chunk = address & ~(kChunkBytes - 1);
    return {chunk, static_cast<std::uint32_t>((address - chunk - kHeaderBytes) / sizeof(double))};
#endif
  }

  // How one node names another (a parent): in the pool, the low 32 bits of its value's address
  // in steps of 8 bytes, where an address takes 64. Every chunk lies in one window of 32 GiB
  // aligned to its size (kWindowBytes), so the bits above are those of any node's address, and
  // nodeAt() takes them from a node at hand: naming and finding a parent are a shift each, with
  // no table or base to load. Without the pool, a reference is the address.
  // kNoNode names none; the all-ones reference never names a node either (no value lies in the
  // last 8 bytes of a chunk), and node.hpp uses it as a mark.
#ifdef MORVANE_NO_NODE_POOL
  using Ref = Node*;
  static constexpr Ref kNoNode = nullptr;
  using Window = std::uintptr_t;
  static Ref refOf(Node* node) noexcept { return node; }
  static Window windowOf(const Node*) noexcept { return 0; }
  static Node* nodeIn(Window, Ref ref) noexcept { return ref; }
  static Node* nodeAt(Ref ref, const Node*) noexcept { return ref; }
  static Ref allOnes() noexcept { return reinterpret_cast<Node*>(~std::uintptr_t{0}); }
#else
  using Ref = std::uint32_t;
  static constexpr Ref kNoNode = 0;
  static constexpr std::uintptr_t kWindowBytes = (std::uintptr_t{1} << 32) * sizeof(double);
  static Ref refOf(Node* node) noexcept {  // `node` is not nullptr
    return static_cast<Ref>(reinterpret_cast<std::uintptr_t>(node) / sizeof(double));
  }
  // The high bits every node's address shares, taken from any node. A loop over many nodes takes
  // them once and finds each parent with nodeIn(), which the compiler cannot hoist by itself.
  using Window = std::uintptr_t;
  static Window windowOf(const Node* node) noexcept {
    return reinterpret_cast<std::uintptr_t>(node) & ~(kWindowBytes - 1);
  }
  // The node named by `ref`, which is not kNoNode.
  static Node* nodeIn(Window window, Ref ref) noexcept {
    return reinterpret_cast<Node*>(window + std::uintptr_t{ref} * sizeof(double));  // one lea
  }
  // The node named by `ref`, or nullptr; `sameWindow` is any node of the pool (the one holding
  // `ref` will do).
  static Node* nodeAt(Ref ref, const Node* sameWindow) noexcept {
    return ref == kNoNode ? nullptr : nodeIn(windowOf(sameWindow), ref);
  }
  static Ref allOnes() noexcept { return ~Ref{0}; }
#endif

  // Whether operations record their edges (the default) or only compute their values, each result
  // a fresh leaf: evaluation that keeps no graph, so each temporary is freed as soon as its last
  // handle is. Per thread: each thread counts the blocks it has open (morvane.no_grad) and records
  // while its count is 0, whatever other threads do. Every operation asks, so the common case costs
  // what a process-wide flag would: a process-wide count of open blocks is read first, and the
  // thread's own count (out of line, in node_pool.cpp) only while that is not 0. A thread reads its
  // own updates of the shared count; another thread's it may read stale, and then takes the longer
  // path or not, to the same answer, as its own count is 0.
  static bool recording() noexcept { return openBlocks_ == 0 || recordingInThisThread(); }
  // Opens a block in the calling thread; closeBlock() closes one, std::logic_error (and nothing
  // changed) when the calling thread has none open.
  static void openBlock() noexcept;
  static void closeBlock();

  // Gives every chunk that holds no live node back to the system and returns the bytes given
  // back. Called after an allocation failed, so that what the failed call took does not stay
  // reserved for nodes, and on demand (a program done with large graphs).
  static std::size_t releaseFreeChunks() noexcept;

  // Called whenever a graph (or a single node) is released. While more chunks than a few small
  // programs need sit unused, returns those that the pool has not drawn on or added to for
  // kIdleMilliseconds; a single test of a flag otherwise.
  static void graphReleased() noexcept {
#ifndef MORVANE_NO_NODE_POOL
    if (idleCache_) [[unlikely]]
      releaseIdleChunks();
#endif
  }
  static constexpr std::uint64_t kIdleMilliseconds = 2000;

  // Bytes of chunks mapped, and of them kept empty for reuse (0 and 0 without the pool).
  struct Held {
    std::size_t mapped;
    std::size_t cached;
  };
  static Held held() noexcept;

#ifndef MORVANE_NO_NODE_POOL
  // The header of a chunk, in its first cache line; the field arrays follow.
  struct Chunk {
    enum class State : std::uint8_t { Current, Full, Partial, Empty };

    Node* freeList = nullptr;  // freed slots, most recent first, linked through their values
    Node* unused;              // value slots from here to the end were never handed out
    Chunk* prev = nullptr;     // neighbours in the list of the chunk's state (Partial, Empty)
    Chunk* next = nullptr;
    std::uint32_t live = 0;
    State state = State::Current;

    Chunk() : unused(firstSlot()) {}

    Node* firstSlot() noexcept {
      return reinterpret_cast<Node*>(reinterpret_cast<char*>(this) + kHeaderBytes);
    }
    Node* endSlot() noexcept {
      return reinterpret_cast<Node*>(reinterpret_cast<char*>(firstSlot()) + kFieldStride);
    }
    void startOver() noexcept {
      freeList = nullptr;
      unused = firstSlot();
    }
    static Chunk* of(Node* node) noexcept {
      return reinterpret_cast<Chunk*>(reinterpret_cast<std::uintptr_t>(node) & ~(kChunkBytes - 1));
    }
  };

 private:
  // A free slot's link, kept in its value field as node.hpp's link() keeps it.
  static Node* nextFree(Node* node) noexcept {
    return std::bit_cast<Node*>(*reinterpret_cast<double*>(node));
  }
  static void setNextFree(Node* node, Node* next) noexcept {
    *reinterpret_cast<double*>(node) = std::bit_cast<double>(next);
  }

  static Node* allocateFromNewChunk();
  static void returnRun(Chunk* chunk, Node* next, Node* end) noexcept;
  static void deallocateRun(Chunk* chunk, Node* first, Node* last, std::uint32_t count) noexcept;
  static void chunkEmptied(Chunk* chunk) noexcept;
  static void chunkNowPartial(Chunk* chunk) noexcept;
  static void releaseIdleChunks() noexcept;
  static void cacheChanged() noexcept;

  static Chunk* current_;  // where nodes are allocated from
  static bool idleCache_;  // more empty chunks are kept than kAlwaysKept (node_pool.cpp)
  static void* mapChunk();
#endif

 private:
  static bool recordingInThisThread() noexcept;
  static bool installThreadHandlers() noexcept;  // node_pool.cpp
  static void takeEndedBlocks() noexcept;
  static const bool threadHandlers_;
  // Blocks open in all threads, changed under the interpreter lock as the pool's lists are. Not an
  // atomic: the compiler counts an atomic load as a call, and then inlines less of every operation
  // that asks recording() (0.8% more instructions in a training step, as measured).
  static std::int64_t openBlocks_;
};

#ifdef MORVANE_NO_NODE_POOL

inline Node* NodePool::allocate() { return static_cast<Node*>(::operator new(kNodeBytes)); }
inline void NodePool::deallocate(Node* node) noexcept { ::operator delete(node, kNodeBytes); }

class NodePool::Release {
 public:
  void free(Node* node) noexcept { deallocate(node); }
};

class NodePool::Run {
 public:
  explicit Run(std::size_t) noexcept {}
  Node* allocate() { return NodePool::allocate(); }
};

#else

// The common cases inline: a slot freed in the current chunk, else the next one never used.
inline Node* NodePool::allocate() {
  if (Chunk* chunk = current_) [[likely]] {
    if (Node* node = chunk->freeList) {
      chunk->freeList = nextFree(node);
      ++chunk->live;
      return node;
    }
    if (Node* node = chunk->unused; node != chunk->endSlot()) [[likely]] {
      chunk->unused = reinterpret_cast<Node*>(reinterpret_cast<char*>(node) + sizeof(double));
      ++chunk->live;
      return node;
    }
  }
  return allocateFromNewChunk();
}

inline void NodePool::deallocate(Node* node) noexcept {
  Chunk* chunk = Chunk::of(node);
  if (--chunk->live == 0) [[unlikely]] {
    chunkEmptied(chunk);
    return;
  }
  setNextFree(node, chunk->freeList);
  chunk->freeList = node;
  if (chunk->state == Chunk::State::Full) [[unlikely]]
    chunkNowPartial(chunk);
}

// The run being gathered is a list through the dead nodes' values, as the chunk's free list is, so
// that a chunk that does not empty takes the whole run onto its free list at once.
class NodePool::Release {
 public:
  Release() = default;
  Release(const Release&) = delete;
  Release& operator=(const Release&) = delete;
  ~Release() { flush(); }

  void free(Node* node) noexcept {
    Chunk* const chunk = Chunk::of(node);
    if (chunk != chunk_) [[unlikely]] {
      flush();
      chunk_ = chunk;
      last_ = node;
    }
    setNextFree(node, first_);
    first_ = node;
    ++count_;
  }

 private:
  void flush() noexcept {
    if (count_ == 0) return;
    deallocateRun(chunk_, first_, last_, count_);
    first_ = nullptr;
    count_ = 0;
  }

  Chunk* chunk_ = nullptr;
  Node* first_ = nullptr;  // the newest node of the run, its list's head
  Node* last_ = nullptr;   // the oldest, its list's tail
  std::uint32_t count_ = 0;
};

class NodePool::Run {
 public:
  explicit Run(std::size_t count) noexcept {
    Chunk* const chunk = current_;
    if (!chunk || chunk->freeList) return;
    const auto left = static_cast<std::size_t>(reinterpret_cast<char*>(chunk->endSlot()) -
                                               reinterpret_cast<char*>(chunk->unused)) /
                      sizeof(double);
    const std::size_t taken = count < left ? count : left;
    chunk_ = chunk;
    next_ = chunk->unused;
    end_ = reinterpret_cast<Node*>(reinterpret_cast<char*>(next_) + taken * sizeof(double));
    chunk->unused = end_;
    chunk->live += static_cast<std::uint32_t>(taken);
  }
  Run(const Run&) = delete;
  Run& operator=(const Run&) = delete;
  ~Run() {
    if (next_ != end_) returnRun(chunk_, next_, end_);
  }

  Node* allocate() {
    if (next_ != end_) [[likely]] {
      Node* const node = next_;
      next_ = reinterpret_cast<Node*>(reinterpret_cast<char*>(node) + sizeof(double));
      return node;
    }
    return NodePool::allocate();
  }

 private:
  Chunk* chunk_ = nullptr;
  Node* next_ = nullptr;
  Node* end_ = nullptr;
};

#endif  // MORVANE_NO_NODE_POOL

}  // namespace morvane
