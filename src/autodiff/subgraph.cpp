#include "autodiff/subgraph.hpp"

#include <stdexcept>
#include <string>

namespace morvane {

namespace {

constexpr int kInitialBits = 6;

std::size_t slotOf(Node* node, int shift) noexcept {
  // Fibonacci hashing: node addresses are 8 bytes apart within a chunk, and the multiplication
  // spreads them over the top bits.
  return static_cast<std::size_t>(
      (reinterpret_cast<std::uintptr_t>(node) * 0x9E3779B97F4A7C15ull) >> shift);
}

// The pending count as the engine reads it: a decrement below 0 shows as a negative count.
int64_t pendingOf(Node* node) noexcept { return static_cast<int32_t>(pending(node)); }

}  // namespace

Subgraph::Subgraph(const Var& start)
    : start_(start),
      slots_(std::size_t{1} << kInitialBits, nullptr),
      positions_(std::size_t{1} << kInitialBits),
      shift_(64 - kInitialBits) {
  positionOf(start.node_);
  // The list of nodes found is also the queue of nodes to expand: breadth first, so the nodes
  // nearest the start come first.
  for (std::size_t i = 0; i < nodes_.size(); ++i) {
    forEachEdge(nodes_[i], [this](double, Node* parent) { ++inside_[positionOf(parent)]; });
  }
}

std::uint32_t Subgraph::positionOf(Node* node) {
  if ((nodes_.size() + 1) * 10 > slots_.size() * 7) grow();
  std::size_t slot = slotOf(node, shift_);
  const std::size_t mask = slots_.size() - 1;
  while (slots_[slot]) {
    if (slots_[slot] == node) return positions_[slot];
    slot = (slot + 1) & mask;
  }
  const auto position = static_cast<std::uint32_t>(nodes_.size());
  slots_[slot] = node;
  positions_[slot] = position;
  nodes_.push_back(node);
  inside_.push_back(0);
  return position;
}

std::uint32_t Subgraph::indexOf(Node* node) const noexcept {
  std::size_t slot = slotOf(node, shift_);
  const std::size_t mask = slots_.size() - 1;
  while (slots_[slot] != node) slot = (slot + 1) & mask;
  return positions_[slot];
}

void Subgraph::grow() {
  std::vector<Node*> slots(2 * slots_.size(), nullptr);
  std::vector<std::uint32_t> positions(slots.size());
  const int shift = shift_ - 1;
  const std::size_t mask = slots.size() - 1;
  for (std::uint32_t i = 0; i < nodes_.size(); ++i) {
    std::size_t slot = slotOf(nodes_[i], shift);
    while (slots[slot]) slot = (slot + 1) & mask;
    slots[slot] = nodes_[i];
    positions[slot] = i;
  }
  slots_ = std::move(slots);
  positions_ = std::move(positions);
  shift_ = shift;
}

int64_t Subgraph::consumersOutside(std::size_t i) const noexcept {
  return pendingOf(nodes_[i]) - int64_t{inside_[i]};
}

void Subgraph::backward(double seed) {
  for (std::size_t i = 1; i < nodes_.size(); ++i)
    if (consumersOutside(i) < 0)
      throw std::runtime_error(
          "backward: this graph was already back-propagated (or a node in it was reset), so "
          "another pass would add partial sums; build the graph again, or reset the gradients "
          "and compute the output anew");
  std::vector<std::uint32_t> outside(nodes_.size());
  for (std::size_t i = 1; i < nodes_.size(); ++i) {
    outside[i] = static_cast<std::uint32_t>(consumersOutside(i));
    pending(nodes_[i]) = inside_[i];
  }
  // Once the pass has run (or failed part-way), every count holds the edges still untraversed
  // inside plus the consumers outside, as if the pass had been the engine's own.
  struct GiveBackOutside {
    Subgraph& graph;
    const std::vector<std::uint32_t>& outside;
    ~GiveBackOutside() {
      for (std::size_t i = 1; i < graph.nodes_.size(); ++i) pending(graph.nodes_[i]) += outside[i];
    }
  } giveBack{*this, outside};
  start_.setGrad(seed);
  start_.backward();
}

Subgraph::Blocked Subgraph::blocked(std::size_t limit) const {
  Blocked result;
  for (std::size_t i = 1; i < nodes_.size(); ++i) {
    const int64_t outside = consumersOutside(i);
    if (outside < 0) ++result.consumed;
    if (outside <= 0) continue;
    ++result.blockedCount;
    if (result.nodes.size() < limit) {
      ++refs(nodes_[i]);
      result.nodes.push_back(Var(nodes_[i]));
    }
  }
  // start.backward() on the counts as they are: a node is expanded when its count reaches 0.
  std::vector<int64_t> count(nodes_.size());
  for (std::size_t i = 0; i < nodes_.size(); ++i) count[i] = pendingOf(nodes_[i]);
  std::vector<std::uint32_t> ready{0};
  std::size_t expanded = 0;
  while (!ready.empty()) {
    Node* const node = nodes_[ready.back()];
    ready.pop_back();
    forEachEdge(node, [&](double, Node* parent) {
      const std::uint32_t j = indexOf(parent);
      if (--count[j] == 0) {
        ready.push_back(j);
        ++expanded;
      }
    });
  }
  result.unexpanded = nodes_.size() - 1 - expanded;
  return result;
}

}  // namespace morvane
