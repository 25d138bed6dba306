#include "autodiff/node_pool.hpp"

#include <pthread.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <new>
#include <stdexcept>

namespace morvane {

std::int64_t NodePool::openBlocks_ = 0;

namespace {

// The blocks open in this thread. Initial-exec: the variable lies in the static TLS block every
// thread is created with (glibc sets space aside there for libraries loaded later), read at a
// fixed offset from the thread pointer. The default for a loaded library instead finds it through
// __tls_get_addr, which allocates the thread's block on first use and ends the process when memory
// has run out then.
[[gnu::tls_model("initial-exec")]] constinit thread_local std::int64_t openHere = 0;

// A thread that ends with blocks open (a block entered and never left) gives them back, so that
// the other threads read 0 in the process-wide count again. It ends without the interpreter lock,
// so it leaves them here, and the next thread to open or close a block takes them off the count.
// The key's value is set in a thread's first block; a thread whose value cannot be set keeps its
// blocks counted, which costs the others only the longer path of recording().
pthread_key_t threadEnd;
bool haveThreadEnd = false;
std::atomic<std::int64_t> endedBlocks{0};

void threadEnded(void*) noexcept {
  endedBlocks.fetch_add(openHere, std::memory_order_relaxed);
  openHere = 0;
}

}  // namespace

bool NodePool::installThreadHandlers() noexcept {
  haveThreadEnd = pthread_key_create(&threadEnd, threadEnded) == 0;
  // A child of fork() has only the thread that forked, and records as that thread did: the blocks
  // the other threads had open are gone with them.
  return pthread_atfork(nullptr, nullptr, [] {
           openBlocks_ = openHere;
           endedBlocks.store(0, std::memory_order_relaxed);
         }) == 0;
}

const bool NodePool::threadHandlers_ = installThreadHandlers();

// Kept out of line: only asked while a block is open somewhere.
[[gnu::noinline, gnu::cold]] bool NodePool::recordingInThisThread() noexcept {
  return openHere == 0;
}

void NodePool::openBlock() noexcept {
  takeEndedBlocks();
  if (openHere++ == 0 && haveThreadEnd) pthread_setspecific(threadEnd, &openHere);
  ++openBlocks_;
}

void NodePool::closeBlock() {
  takeEndedBlocks();
  if (openHere == 0) throw std::logic_error("this thread has no block without recording open");
  --openBlocks_;
  --openHere;
}

void NodePool::takeEndedBlocks() noexcept {
  if (endedBlocks.load(std::memory_order_relaxed) != 0) [[unlikely]]
    openBlocks_ -= endedBlocks.exchange(0, std::memory_order_relaxed);
}

NodeMemoryError::NodeMemoryError(const char* message) noexcept {
  std::snprintf(message_, sizeof message_, "%s", message);
}

// Out of line, so that the class's type information lives in this library alone and the binding
// modules recognise it.
const char* NodeMemoryError::what() const noexcept { return message_; }

namespace {

[[noreturn]] void fail(const char* format, ...) __attribute__((format(printf, 1, 2)));
void fail(const char* format, ...) {
  char message[NodeMemoryError::kMessageBytes];
  va_list arguments;
  va_start(arguments, format);
  std::vsnprintf(message, sizeof message, format, arguments);
  va_end(arguments);
  throw NodeMemoryError(message);
}

// Bytes of address space the process has mapped, reserved or not.
std::uint64_t mappedBytes() noexcept {
  unsigned long long pages = 0;
  if (std::FILE* statm = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(statm, "%llu", &pages) != 1) pages = 0;
    std::fclose(statm);
  }
  return pages * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
}

}  // namespace

#ifdef MORVANE_NO_NODE_POOL

std::size_t NodePool::releaseFreeChunks() noexcept { return 0; }
NodePool::Held NodePool::held() noexcept { return {0, 0}; }

namespace {
std::uint64_t chunksInReservation() noexcept { return 0; }
}  // namespace

#else

static_assert(NodePool::kHeaderBytes + NodePool::kNodesPerChunk * NodePool::kNodeBytes <=
              NodePool::kChunkBytes);
static_assert(sizeof(NodePool::Chunk) <= NodePool::kHeaderBytes);

namespace {

using Chunk = NodePool::Chunk;

// A doubly linked list of chunks, so that a chunk leaves its list in constant time.
struct ChunkList {
  Chunk* head = nullptr;

  void push(Chunk* chunk) noexcept {
    chunk->prev = nullptr;
    chunk->next = head;
    if (head) head->prev = chunk;
    head = chunk;
  }
  void remove(Chunk* chunk) noexcept {
    (chunk->prev ? chunk->prev->next : head) = chunk->next;
    if (chunk->next) chunk->next->prev = chunk->prev;
    chunk->prev = chunk->next = nullptr;
  }
  Chunk* pop() noexcept {
    Chunk* chunk = head;
    if (chunk) remove(chunk);
    return chunk;
  }
};

// How many empty chunks to keep. The pool counts the chunks in use (holding live nodes, or
// current); a cycle is the growth of that count up to a peak and its fall when a graph is
// released. Falling, the pool keeps what the largest earlier peak of the recent past needed and
// returns the rest: the peak of the cycle now ending does not count, so that a graph built once
// gives its memory back, while a step that repeats finds the previous step's peak and keeps it.
// "Recent" is two windows of kWindow chunk acquisitions.
struct KeepPolicy {
  static constexpr std::uint32_t kWindow = 256;
  static constexpr std::size_t kAlwaysKept = 4;  // 8 MiB: small programs never map and unmap

  std::size_t held = 0;                  // chunks mapped
  std::size_t cached = 0;                // of them, empty and kept for reuse
  bool growing = false;                  // a chunk was acquired since the last one emptied
  std::size_t lastPeak = 0;              // the peak of the cycle now falling
  std::size_t earlierPeaks[2] = {0, 0};  // the largest earlier peaks, this window and the last
  std::uint32_t acquisitions = 0;        // in this window
  std::uint64_t idleSince = 0;           // when the cache last changed, in milliseconds

  std::size_t inUse() const noexcept { return held - cached; }

  void acquired() noexcept {
    growing = true;
    if (++acquisitions == kWindow) {
      earlierPeaks[1] = earlierPeaks[0];
      earlierPeaks[0] = 0;
      acquisitions = 0;
    }
  }

  // A chunk in use has just emptied; true to keep it for reuse.
  bool keepEmptied() noexcept {
    if (growing) {
      earlierPeaks[0] = std::max(earlierPeaks[0], lastPeak);
      lastPeak = inUse();
      growing = false;
    }
    const std::size_t keep = std::max({earlierPeaks[0], earlierPeaks[1], kAlwaysKept});
    return held <= keep;
  }
};

KeepPolicy policy;

// A clock of a few milliseconds' resolution that costs a few nanoseconds to read: the idle check
// runs on every release while the cache is large.
std::uint64_t millisecondsNow() noexcept {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
  return static_cast<std::uint64_t>(now.tv_sec) * 1000 +
         static_cast<std::uint64_t>(now.tv_nsec) / 1000000;
}

ChunkList partialChunks;  // not current, some nodes live, some slots free
ChunkList emptyChunks;    // no node live, kept for reuse

// The window of addresses every chunk lies in (node_pool.hpp, Ref), kWindowBytes aligned to its
// size, and which of its places hold a chunk.
//
// The window is reserved when the first chunk is needed: all of it is mapped without access and
// without memory, and a chunk is made usable in place (mprotect) when it is needed and put back
// to no access when it is given back (a fresh inaccessible mapping over it, which returns its pages
// and its commit charge). Without the reservation, whatever the process maps later lands in the
// window, because the system hands out regions from high addresses down, next to the ones already
// taken: one data set mapped after a network was built could fill it and leave no place for
// another chunk while memory was plentiful. A private mapping without write access is charged to
// no overcommit account (not even with vm.overcommit_memory=2), and a chunk made writable is
// charged as a chunk mapped by itself is. MAP_NORESERVE is not asked for: it would change nothing
// for the reservation and only leave the chunks made writable in it uncharged in the heuristic
// modes (with vm.overcommit_memory=2 the system ignores it). Nothing reserved shows in the
// resident set.
//
// Under an address-space limit (ulimit -v) the reservation would count in full against the limit,
// taking 32 GiB from what the process may map. So while a limit holds when the window is placed,
// or when the reservation is refused, nothing is reserved: the window is the one below the region
// where the system maps memory at that time, its chunks mapped one by one where nothing else is,
// and an unmapped chunk's place is free for anything. Only the chunks held then count against the
// limit, but later mappings can crowd the window, and when no place is left, the error says so.
struct Window {
  static constexpr std::uintptr_t kChunkBytes = NodePool::kChunkBytes;
  static constexpr std::uintptr_t kBytes = NodePool::kWindowBytes;
  static constexpr std::size_t kPlaces = kBytes / kChunkBytes;

  std::uintptr_t base = 0;
  bool placed = false;
  bool reserved = false;
  std::uintptr_t next = 0;                 // unreserved: the place to ask for first
  std::uint64_t taken[kPlaces / 64] = {};  // reserved: places holding a chunk, bit per place
  std::size_t committed = 0;               // reserved: places made usable

  void place();
  void* map();
  void unmap(void* chunk) noexcept;

 private:
  void* mapReserved();
  void* mapUnreserved();
  void take(std::size_t place) noexcept { taken[place / 64] |= std::uint64_t{1} << (place % 64); }
  void vacate(std::size_t place) noexcept {
    taken[place / 64] &= ~(std::uint64_t{1} << (place % 64));
  }
};

Window window;

// Chunks made usable inside the reserved window, which the system counts as mapped already.
std::uint64_t chunksInReservation() noexcept {
  return window.reserved ? window.committed * NodePool::kChunkBytes : 0;
}

constexpr unsigned long long kChunkMiB = NodePool::kChunkBytes >> 20;
constexpr unsigned long long kWindowGiB = NodePool::kWindowBytes >> 30;

unsigned long long heldMiB() noexcept {
  return static_cast<unsigned long long>(policy.held * NodePool::kChunkBytes >> 20);
}

bool addressSpaceLimited() noexcept {
  rlimit limit{};
  return ::getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY;
}

void Window::place() {
  if (!addressSpaceLimited()) {
    // Twice the window, so that an aligned window lies inside; the rest goes back at once.
    void* const span = ::mmap(nullptr, 2 * kBytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (span != MAP_FAILED) {
      const auto start = reinterpret_cast<std::uintptr_t>(span);
      base = (start + kBytes - 1) & ~(kBytes - 1);
      if (base > start) ::munmap(span, base - start);
      ::munmap(reinterpret_cast<void*>(base + kBytes), start + kBytes - base);
      reserved = placed = true;
      return;
    }
  }
  void* const probe =
      ::mmap(nullptr, kChunkBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (probe == MAP_FAILED)
    fail("out of memory: no %llu MiB chunk for graph nodes could be mapped (%s)", kChunkMiB,
         std::strerror(errno));
  ::munmap(probe, kChunkBytes);
  const std::uintptr_t around = reinterpret_cast<std::uintptr_t>(probe) & ~(kBytes - 1);
  base = around >= kBytes ? around - kBytes : around;
  next = base + kBytes - kChunkBytes;
  placed = true;
}

void* Window::map() {
  if (!placed) place();
  return reserved ? mapReserved() : mapUnreserved();
}

// The highest free place, so that chunks fill the window from its top down as they do without a
// reservation. The place at the bottom holds the all-zero reference, kNoNode, which is a chunk's
// header, never a node.
void* Window::mapReserved() {
  std::size_t word = kPlaces / 64;
  while (word > 0 && taken[word - 1] == ~std::uint64_t{0}) --word;
  if (word == 0)
    fail(
        "the %llu GiB node window is full: every one of its %zu places for %llu MiB chunks of "
        "graph nodes is taken by nodes (%llu MiB held)",
        kWindowGiB, kPlaces, kChunkMiB, heldMiB());
  --word;
  const std::size_t place = word * 64 + 63 - std::countl_one(taken[word]);
  void* const chunk = reinterpret_cast<void*>(base + place * kChunkBytes);
  // An address-space limit set after the window was reserved was measured with all of it mapped;
  // the chunks count on top, as if they had been mapped beside it, so that the limit still bounds
  // them (conservatively: chunks held when the limit was set count twice).
  rlimit limit{};
  if (::getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
      mappedBytes() + chunksInReservation() + kChunkBytes > limit.rlim_cur)
    fail(
        "out of memory: the address-space limit leaves no room for another %llu MiB chunk of "
        "graph nodes (%llu MiB held)",
        kChunkMiB, heldMiB());
  if (::mprotect(chunk, kChunkBytes, PROT_READ | PROT_WRITE) != 0)
    fail(
        "out of memory: a %llu MiB chunk for graph nodes could not be committed (%s; %llu MiB "
        "held)",
        kChunkMiB, std::strerror(errno), heldMiB());
  take(place);
  ++committed;
  return chunk;
}

// At most one round of the window, from `next` down and on from its top.
void* Window::mapUnreserved() {
#ifdef MAP_FIXED_NOREPLACE
  constexpr int kNoReplace = MAP_FIXED_NOREPLACE;
#else
  constexpr int kNoReplace = 0;  // a hint only: a place taken is answered with another address
#endif
  for (std::size_t tried = 0; tried < kPlaces; ++tried) {
    void* const wanted = reinterpret_cast<void*>(next);
    next = next == base ? base + kBytes - kChunkBytes : next - kChunkBytes;
    void* const memory = ::mmap(wanted, kChunkBytes, PROT_READ | PROT_WRITE,
                                MAP_PRIVATE | MAP_ANONYMOUS | kNoReplace, -1, 0);
    if (memory == wanted) return memory;
    if (memory != MAP_FAILED) {
      ::munmap(memory, kChunkBytes);
    } else if (errno != EEXIST) {
      fail("out of memory: no %llu MiB chunk for graph nodes could be mapped (%s; %llu MiB held)",
           kChunkMiB, std::strerror(errno), heldMiB());
    }
  }
  fail(
      "the %llu GiB node window is full: no place for another %llu MiB chunk of graph nodes "
      "(%llu MiB held by nodes, the rest mapped by something else: under an address-space limit "
      "the window is not reserved)",
      kWindowGiB, kChunkMiB, heldMiB());
}

void Window::unmap(void* chunk) noexcept {
  if (!reserved) {
    ::munmap(chunk, kChunkBytes);
    return;
  }
  const std::size_t place = (reinterpret_cast<std::uintptr_t>(chunk) - base) / kChunkBytes;
  --committed;
  if (::mmap(chunk, kChunkBytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) !=
      MAP_FAILED) {
    vacate(place);
    return;
  }
  // Replacing the mapping can fail where splitting it would pass the limit on the number of
  // mappings. The pages still go back (their commit charge stays until the chunk is used again);
  // a place that is no longer mapped at all stays taken, never to be made usable again.
  ::madvise(chunk, kChunkBytes, MADV_DONTNEED);
  if (::mprotect(chunk, kChunkBytes, PROT_NONE) == 0) vacate(place);
}

void unmapChunk(Chunk* chunk) noexcept {
  chunk->~Chunk();
  window.unmap(chunk);
}

}  // namespace

// A chunk-sized region aligned to its size in the window, its pages all faulted in when it is
// mapped, so that a chunk kept for reuse never faults again: steps fill chunks unevenly (one may
// end half-way through a chunk and the next continue there), and pages first touched in a later
// step would show as growth and page faults long after the first steps.
//
// The pages are ordinary ones. Transparent huge pages would save address translations on long
// walks, but a fresh huge page can be very slow to get (on the development machine's virtual
// machine about 20 ms each: the first 380 MB graph of a process took 3.7 s instead of 0.2 s).
void* NodePool::mapChunk() {
  void* const memory = window.map();
#ifdef MADV_POPULATE_WRITE
  ::madvise(memory, kChunkBytes,
            MADV_POPULATE_WRITE);  // a kernel without it faults pages one by one
#endif
  return memory;
}

NodePool::Chunk* NodePool::current_ = nullptr;
bool NodePool::idleCache_ = false;

// The current chunk is full (or there is none): continue in a chunk with free slots, then in a
// kept empty one, then in a new one.
Node* NodePool::allocateFromNewChunk() {
  Chunk* chunk = partialChunks.pop();
  if (!chunk) {
    chunk = emptyChunks.pop();
    if (chunk) {
      --policy.cached;
      cacheChanged();
    } else {
      chunk = new (mapChunk()) Chunk();
      ++policy.held;
    }
    policy.acquired();
  }
  if (current_) current_->state = Chunk::State::Full;
  chunk->state = Chunk::State::Current;
  current_ = chunk;
  return allocate();
}

void NodePool::deallocateRun(Chunk* chunk, Node* first, Node* last, std::uint32_t count) noexcept {
  chunk->live -= count;
  if (chunk->live == 0) {
    chunkEmptied(chunk);
    return;
  }
  setNextFree(last, chunk->freeList);
  chunk->freeList = first;
  if (chunk->state == Chunk::State::Full) chunkNowPartial(chunk);
}

// The slots [next, end) of a run, counted live but never handed out. Where nothing was allocated
// after them they are never-used slots again; otherwise they are freed together, as a released
// graph's run of one chunk is.
void NodePool::returnRun(Chunk* chunk, Node* next, Node* end) noexcept {
  const auto count = static_cast<std::uint32_t>(
      (reinterpret_cast<char*>(end) - reinterpret_cast<char*>(next)) / sizeof(double));
  if (chunk->unused == end && chunk->live > count) {
    chunk->unused = next;
    chunk->live -= count;
    return;
  }
  auto after = [](Node* n) {
    return reinterpret_cast<Node*>(reinterpret_cast<char*>(n) + sizeof(double));
  };
  Node* last = next;
  for (Node* n = after(next); n != end; last = n, n = after(n)) setNextFree(last, n);
  deallocateRun(chunk, next, last, count);
}

void NodePool::chunkNowPartial(Chunk* chunk) noexcept {
  chunk->state = Chunk::State::Partial;
  partialChunks.push(chunk);
}

void NodePool::chunkEmptied(Chunk* chunk) noexcept {
  chunk->startOver();
  if (chunk->state == Chunk::State::Current) return;  // goes on serving allocations
  if (chunk->state == Chunk::State::Partial) partialChunks.remove(chunk);
  if (policy.keepEmptied()) {
    chunk->state = Chunk::State::Empty;
    emptyChunks.push(chunk);
    ++policy.cached;
    cacheChanged();
  } else {
    unmapChunk(chunk);
    --policy.held;
  }
}

// Drawing on the cache or adding to it is use: idle time is counted from there.
void NodePool::cacheChanged() noexcept {
  idleCache_ = policy.cached > KeepPolicy::kAlwaysKept;
  if (idleCache_) policy.idleSince = millisecondsNow();
}

void NodePool::releaseIdleChunks() noexcept {
  if (millisecondsNow() - policy.idleSince < kIdleMilliseconds) return;
  while (policy.cached > KeepPolicy::kAlwaysKept) {
    unmapChunk(emptyChunks.pop());
    --policy.held;
    --policy.cached;
  }
  cacheChanged();
}

std::size_t NodePool::releaseFreeChunks() noexcept {
  const std::size_t before = policy.held;
  while (Chunk* chunk = emptyChunks.pop()) {
    unmapChunk(chunk);
    --policy.held;
    --policy.cached;
  }
  if (current_ && current_->live == 0) {
    unmapChunk(current_);
    --policy.held;
    current_ = nullptr;
  }
  cacheChanged();
  return (before - policy.held) * kChunkBytes;
}

NodePool::Held NodePool::held() noexcept {
  return {policy.held * kChunkBytes, policy.cached * kChunkBytes};
}

#endif  // MORVANE_NO_NODE_POOL

namespace {
std::uint64_t physicalMemory() {
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long pageSize = ::sysconf(_SC_PAGESIZE);
  if (pages <= 0 || pageSize <= 0) return UINT64_MAX;
  return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(pageSize);
}

// What the address-space limit (ulimit -v) still allows this process to map, counting the chunks
// in the reserved window on top of the window, as the pool does when it makes one usable.
std::uint64_t addressSpaceLeft() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return UINT64_MAX;
  const std::uint64_t mapped = mappedBytes() + chunksInReservation();
  return limit.rlim_cur > mapped ? limit.rlim_cur - mapped : 0;
}
}  // namespace

void NodePool::requireRoom(std::uint64_t count, std::uint64_t extraBytes) {
  const std::uint64_t perNode = kNodeBytes + extraBytes;
  // Asking the system costs a few system calls, more than building a small matrix; a request this
  // small is no absurd shape, and if even it cannot be met, allocation says so.
  constexpr std::uint64_t kAlwaysAllowed = 64 << 20;
  if (count <= kAlwaysAllowed / perNode) return;
  const std::uint64_t memory = physicalMemory();
  const std::uint64_t left = addressSpaceLeft();
  if (count <= std::min(memory, left) / perNode) return;
  const auto mib = [](std::uint64_t bytes) { return static_cast<unsigned long long>(bytes >> 20); };
  const auto needed = static_cast<unsigned long long>(
      std::min<std::uint64_t>(count, UINT64_MAX / perNode) * perNode >> 20);
  if (left < memory)
    fail(
        "out of memory: %llu graph nodes need %llu MiB, more than the %llu MiB the address-space "
        "limit leaves",
        static_cast<unsigned long long>(count), needed, mib(left));
  fail("out of memory: %llu graph nodes need %llu MiB, more than the %llu MiB of physical memory",
       static_cast<unsigned long long>(count), needed, mib(memory));
}

}  // namespace morvane
