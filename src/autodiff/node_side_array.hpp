// A number per node for the length of one walk over a graph, with no field of the node spent on it.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <unordered_map>

#include "autodiff/node_pool.hpp"

namespace morvane {

// 0 for every node until set. The numbers sit in an array per pool chunk, beside the chunk's own
// arrays: a walk reads them in about the order it reads the nodes.
class NodeSideArray {
 public:
  // Inline: the walks that build a re-run look up a number per node or per edge, millions of them
  // on a large batch, and a call costs about a third of a look-up.
  [[gnu::always_inline]] std::uint32_t& operator[](Node* node) {
    const NodePool::Place place = NodePool::placeOf(node);
    return ofChunk(place.chunk)[place.slot];
  }

 private:
  // The chunks looked up last, by a hash of their address: most lookups end here.
  struct Recent {
    std::uintptr_t chunk = 0;
    std::uint32_t* numbers = nullptr;
  };
  static constexpr std::size_t kRecent = 64;

  // Inline where the chunk was looked up recently, which is nearly always: a walk over a small
  // graph (a loss's, every step) would otherwise spend a call on every node it reads.
  [[gnu::always_inline]] std::uint32_t* ofChunk(std::uintptr_t chunk) {
    // Fibonacci hashing spreads chunk addresses (2 MiB apart) over the entries.
    Recent& recent = recent_[(chunk * 0x9E3779B97F4A7C15ull) >> (64 - std::countr_zero(kRecent))];
    if (recent.chunk == chunk && recent.numbers) [[likely]]
      return recent.numbers;
    return lookUp(recent, chunk);
  }

  [[gnu::noinline]] std::uint32_t* lookUp(Recent& recent, std::uintptr_t chunk) {
    auto& numbers = chunks_[chunk];
    if (!numbers) numbers = std::make_unique<std::uint32_t[]>(NodePool::kNodesPerChunk);
    recent = {chunk, numbers.get()};
    return numbers.get();
  }

  std::unordered_map<std::uintptr_t, std::unique_ptr<std::uint32_t[]>> chunks_;
  Recent recent_[kRecent];
};

}  // namespace morvane
