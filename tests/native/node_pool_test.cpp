// The node pool against a plain model of what it must do: hand out each slot to one live node at
// a time, keep every field of a live node as written, whatever is allocated and freed around it,
// reuse freed slots, and return the memory of chunks that are not reused. Random allocations and
// frees, across many chunks, checked after every round.
#include "autodiff/node_pool.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <unordered_map>
#include <vector>

#include "autodiff/node.hpp"

namespace {

using morvane::Node;
using morvane::NodePool;

int failures = 0;

void expect(bool condition, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "FAILED: %s\n", what);
    ++failures;
  }
}

// A parent reference derived from a node's id (an address without the pool, 32 bits in it).
morvane::NodeRef parentPattern(std::uint64_t id, std::uint64_t which) {
#ifdef MORVANE_NO_NODE_POOL
  return reinterpret_cast<morvane::NodeRef>(id * 16 + which * 8);
#else
  return static_cast<morvane::NodeRef>(id * 2 + which);
#endif
}

// Every field of node number `id` gets a value derived from the id, so that a slot shared by two
// nodes, or a field overwritten by the pool's own bookkeeping, shows as a mismatch.
void write(Node* n, std::uint64_t id) {
  const double base = static_cast<double>(id);
  morvane::value(n) = base;
  morvane::gradient(n) = base + 0.25;
  morvane::local0(n) = base + 0.5;
  morvane::local1(n) = base + 0.75;
  morvane::parentRef0(n) = parentPattern(id, 1);
  morvane::parentRef1(n) = parentPattern(id, 2);
  morvane::refs(n) = static_cast<std::uint32_t>(id);
  morvane::pendingWord(n) = static_cast<std::uint32_t>(id >> 7);
}

bool intact(Node* n, std::uint64_t id) {
  const double base = static_cast<double>(id);
  return morvane::value(n) == base && morvane::gradient(n) == base + 0.25 &&
         morvane::local0(n) == base + 0.5 && morvane::local1(n) == base + 0.75 &&
         morvane::parentRef0(n) == parentPattern(id, 1) &&
         morvane::parentRef1(n) == parentPattern(id, 2) &&
         morvane::refs(n) == static_cast<std::uint32_t>(id) &&
         morvane::pendingWord(n) == static_cast<std::uint32_t>(id >> 7);
}

struct Model {
  std::unordered_map<Node*, std::uint64_t> live;
  std::uint64_t nextId = 1;

  void allocate(std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) add(NodePool::allocate());
  }

  // The same through runs of slots (NodePool::Run) of random sizes, some handed out only in part,
  // with plain allocations among them, so that a run's leftover slots go back both ways: as
  // never-used slots, and freed one by one where something was allocated after them.
  void allocateInRuns(std::size_t count, std::mt19937_64& rng) {
    std::uniform_int_distribution<std::size_t> size(1, NodePool::kNodesPerChunk / 4 + 1);
    std::bernoulli_distribution plain(0.05);
    for (std::size_t done = 0; done < count;) {
      NodePool::Run run(size(rng));
      const std::size_t taken = std::min(size(rng), count - done);
      for (std::size_t i = 0; i < taken; ++i)
        add(plain(rng) ? NodePool::allocate() : run.allocate());
      done += taken;
    }
  }

  void add(Node* n) {
    if (live.count(n)) {
      expect(false, "a slot handed out while its node is live");
      return;
    }
    write(n, nextId);
    live.emplace(n, nextId++);
  }

  // Frees about `share` of the live nodes, chosen at random: one by one, or through a Release in
  // an order that mixes chunks at every node, or from the highest address down, as a released
  // graph mostly is, in long runs per chunk.
  enum class How { OneByOne, ReleaseMixed, ReleaseDescending };
  void freeSome(double share, std::mt19937_64& rng, How how = How::OneByOne) {
    std::bernoulli_distribution pick(share);
    std::vector<Node*> picked;
    for (auto it = live.begin(); it != live.end();) {
      if (pick(rng)) {
        picked.push_back(it->first);
        it = live.erase(it);
      } else {
        ++it;
      }
    }
    if (how == How::OneByOne) {
      for (Node* n : picked) NodePool::deallocate(n);
      return;
    }
    if (how == How::ReleaseDescending) std::sort(picked.begin(), picked.end(), std::greater<>());
    NodePool::Release release;
    for (Node* n : picked) release.free(n);
  }

  void freeAll() {
    for (const auto& [n, id] : live) NodePool::deallocate(n);
    live.clear();
  }

  bool allIntact() const {
    for (const auto& [n, id] : live)
      if (!intact(n, id)) return false;
    return true;
  }
};

void randomRounds() {
  Model model;
  std::mt19937_64 rng(20240611);
  std::uniform_int_distribution<std::size_t> size(1, 3 * NodePool::kNodesPerChunk);
  std::uniform_real_distribution<double> share(0.0, 1.0);
  constexpr Model::How kHows[] = {Model::How::OneByOne, Model::How::ReleaseMixed,
                                  Model::How::ReleaseDescending};
  for (int round = 0; round < 60; ++round) {
    if (round % 2 == 0)
      model.allocate(size(rng));
    else
      model.allocateInRuns(size(rng), rng);
    model.freeSome(share(rng), rng, kHows[round % 3]);
    expect(model.allIntact(), "live nodes keep every field through allocations and frees");
  }
  model.freeAll();
#ifndef MORVANE_NO_NODE_POOL
  // A chunk's count of live nodes that ran ahead of its nodes would keep it from emptying.
  const NodePool::Held held = NodePool::held();
  expect(held.mapped - held.cached <= NodePool::kChunkBytes,
         "once every node is freed, no chunk but the current one is in use");
#endif
}

#ifndef MORVANE_NO_NODE_POOL
// Bytes of memory the process holds (its resident set): a chunk's pages are all faulted in when it
// is made usable, and they leave it when the chunk goes back, while its addresses stay reserved.
std::uint64_t resident() {
  unsigned long long size = 0;
  unsigned long long pages = 0;
  if (std::FILE* statm = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(statm, "%llu %llu", &size, &pages) != 2) pages = 0;
    std::fclose(statm);
  }
  return pages * 4096;
}

// A graph built and dropped once gives its chunks back; one built again after that finds them
// kept, and the third build takes no new memory. (The nodes are listed in a vector whose pages
// are touched before the first measurement, so that only the pool's own memory changes what is
// measured.)
void memoryComesBackUnlessReused() {
  const std::size_t count = 40 * NodePool::kNodesPerChunk;
  const std::uint64_t chunkBytes = NodePool::kChunkBytes;
  std::vector<Node*> nodes(count);
  nodes.clear();
  auto build = [&] {
    for (std::size_t i = 0; i < count; ++i) {
      nodes.push_back(NodePool::allocate());
      write(nodes.back(), i);
    }
  };
  // Once node by node, then as a graph's release frees them.
  bool oneByOne = true;
  auto drop = [&] {
    if (oneByOne) {
      for (Node* n : nodes) NodePool::deallocate(n);
    } else {
      NodePool::Release release;
      for (Node* n : nodes) release.free(n);
    }
    nodes.clear();
    oneByOne = false;
  };
  const std::uint64_t start = resident();
  build();
  expect(resident() >= start + 39 * chunkBytes,
         "40 chunks' worth of nodes take about 40 chunks of memory");
  drop();
  expect(resident() <= start + 8 * chunkBytes, "a one-off graph's chunks go back to the system");

  build();  // the same again: now a repeating cycle
  drop();
  const std::uint64_t kept = resident();
  expect(kept >= start + 39 * chunkBytes, "a repeated graph's chunks are kept");
  build();
  // (a page or two of the process's own may come and go meanwhile; a new chunk is 2 MiB)
  expect(resident() < kept + chunkBytes, "the third build reuses the kept chunks");
  bool same = true;
  for (std::size_t i = 0; i < count; ++i) same = same && intact(nodes[i], i);
  expect(same, "nodes in reused chunks hold what was written");
  drop();
}

// Slots freed in chunks that still have live nodes serve later allocations before any other
// memory: as many new nodes as were freed take exactly the freed slots.
void freedSlotsAreReused(Model::How how) {
  Model model;
  std::mt19937_64 rng(7);
  model.allocate(6 * NodePool::kNodesPerChunk);
  std::unordered_map<Node*, std::uint64_t> before = model.live;
  model.freeSome(0.5, rng, how);
  std::vector<Node*> freed;
  for (const auto& [n, id] : before)
    if (!model.live.count(n)) freed.push_back(n);
  const std::size_t liveBefore = model.live.size();
  model.allocate(freed.size());
  std::size_t reused = 0;
  for (Node* n : freed) reused += model.live.count(n);
  expect(model.live.size() == liveBefore + freed.size() && reused == freed.size(),
         "new nodes take the freed slots before any other memory");
  expect(model.allIntact(), "nodes placed in freed slots leave their neighbours intact");
  model.freeAll();
}
#endif

// A node names any other by a parent reference, wherever the pool placed the two: across many
// chunks, mapped at different times and some given back in between.
void parentsReachEveryChunk() {
  std::vector<Node*> nodes;
  auto grow = [&](std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) nodes.push_back(NodePool::allocate());
  };
  grow(12 * NodePool::kNodesPerChunk);
  {
    NodePool::Release release;  // a third of them, so that some chunks go back and are mapped anew
    for (std::size_t i = 0; i < nodes.size() / 3; ++i) release.free(nodes[i]);
  }
  nodes.erase(nodes.begin(), nodes.begin() + static_cast<std::ptrdiff_t>(nodes.size() / 3));
  grow(30 * NodePool::kNodesPerChunk);
  const std::size_t count = nodes.size();
  for (std::size_t i = 0; i < count; ++i) {
    morvane::setParent0(nodes[i], nodes[(i * 7919) % count]);
    morvane::setParent1(nodes[i], nodes[count - 1 - i]);
  }
  bool reached = true;
  for (std::size_t i = 0; i < count; ++i) {
    Node* const n = nodes[i];
    reached = reached && morvane::parent0(n) == nodes[(i * 7919) % count] &&
              morvane::parent1(n) == nodes[count - 1 - i] && !morvane::hasSpilledEdges(n);
  }
  expect(reached, "a parent reference finds its node in any chunk");
  morvane::setParent1(nodes[0], nullptr);
  expect(morvane::parent1(nodes[0]) == nullptr, "no parent reads back as none");
  NodePool::Release release;
  for (Node* n : nodes) release.free(n);
}

}  // namespace

int main() {
#ifndef MORVANE_NO_NODE_POOL
  memoryComesBackUnlessReused();  // first: what the pool keeps depends on what it saw before
  freedSlotsAreReused(Model::How::OneByOne);
  freedSlotsAreReused(Model::How::ReleaseMixed);
  freedSlotsAreReused(Model::How::ReleaseDescending);
#endif
  randomRounds();
  parentsReachEveryChunk();
  if (failures == 0) std::puts("node pool: ok");
  return failures == 0 ? EXIT_SUCCESS : EXIT_FAILURE;
}
