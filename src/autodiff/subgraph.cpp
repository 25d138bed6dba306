#include "autodiff/subgraph.hpp"

#include <stdexcept>

#include "autodiff/node_pool.hpp"

namespace morvane {

// The roots, without repeats, come first; the list of nodes found is also the queue of nodes
// still to walk, so the nodes nearest the roots come first.
Subgraph::Subgraph(const Var& start, std::vector<Node*> roots) : start_(start) {
  for (Node* node : roots) {
    std::uint32_t& count = countOf(node);
    if (count == 0) nodes_.push_back(node);
    count = 1;
  }
  roots_ = nodes_.size();
  for (std::size_t i = 0; i < nodes_.size(); ++i) {
    forEachEdge(nodes_[i], [this](double, Node* parent) {
      std::uint32_t& count = countOf(parent);
      if (count == 0) {
        count = 1;
        nodes_.push_back(parent);
      }
      ++count;
    });
  }
}

int64_t Subgraph::consumersOutside(Node* node) {
  return int64_t{pendingCount(node)} - int64_t{inside(node)};
}

namespace {

[[noreturn]] void alreadyPropagated() {
  throw std::runtime_error(
      "backward: this graph was already back-propagated (or a node in it was reset), so another "
      "pass would add partial sums; build the graph again, or reset the gradients and compute the "
      "output anew");
}

[[noreturn]] void tooManyConsumers() {
  throw std::runtime_error(
      "backward: a node in this graph has more than 2^23 consumers recorded, more than its "
      "pending count can track, so a pass could not tell when it is complete; record the "
      "computation in parts, so that no intermediate value feeds that many operations");
}

// While the pass runs, a parent left waiting is marked in its pending word: top bits 10 above
// its stored count (the count less one, see pendingWord). Every other word has top bits that
// differ: 00 or 01 for consumers still pending, 11 for no consumer or a count an earlier pass
// took below 0, so a mark is never mistaken for either. (A count too large for the 22 bits left
// is listed at each of its edges instead of marked.)
constexpr std::uint32_t kMarkBits = std::uint32_t{3} << 30;
constexpr std::uint32_t kMarked = std::uint32_t{2} << 30;
bool marked(std::uint32_t word) noexcept { return (word & kMarkBits) == kMarked; }
std::uint32_t unmarked(std::uint32_t word) noexcept {
  return marked(word) ? word & ~kMarked : word;
}

// The engine's pass (Var::backward), which besides lists every parent left waiting for other
// consumers, so that the blocked ones are known afterwards without a walk of the whole graph. A
// waiting parent is listed once, however many of its consumers propagate (a weight, an input).
// The caller has made sure that no node below was expanded before, and that each node with edges
// has at least its consumers here pending; a leaf's count may be anything (reset under its
// consumers, or wrapped by more than 2^24 of them), and it only gathers its gradient.
void passListingWaiting(Node* n, std::vector<Node*>& waiting) {
  std::vector<Node*> ready;
  const NodePool::Window window = NodePool::windowOf(n);
  for (;;) {
    const double g = gradient(n);
    Node* next = nullptr;
    expandEdges(n, window, [&](double localGrad, Node* parent) {
      std::uint32_t& word = pendingWord(parent);
      const bool listed = marked(word);
      gradient(parent) = localGrad * g + gradient(parent);
      const std::uint32_t before = unmarked(word);
      word = before - kOneConsumer;  // the operation in the low byte stays
      if (before >= kOneConsumer) {  // a count above 1: others still to come
        if (!listed) waiting.push_back(parent);
        if (word < kMarked / 2) word |= kMarked;
        return;
      }
      if (next) ready.push_back(next);
      next = parent;
    });
    if (!next) {
      if (ready.empty()) break;
      next = ready.back();
      ready.pop_back();
    }
    n = next;
  }
}

}  // namespace

// A second pass is refused before anything changes. The start is checked at once; the graph
// below it needs no walk while no node is exposed (var.cpp, at exposedCount, proves that no pass
// from a start that is not expanded can then meet an expanded node, nor a count below its
// consumers inside), and is walked and checked otherwise. Then the engine's pass; then, only
// where it left nodes blocked, the graph below them.
void checkBackwardThroughAll(const Var& start) {
  if (wasExpanded(start.node_)) alreadyPropagated();
  if (exposedNodes() != 0) [[unlikely]]
    Subgraph(start).refuseIfPassedThrough();
}

void backwardThroughAll(const Var& start, double seed) {
  Node* const s = start.node_;
  checkBackwardThroughAll(start);
  if (pendingCount(s) > 0 && !isLeaf(s)) markExposed(s);  // its consumers still to come
  gradient(s) = seed;

  std::vector<Node*> waiting;
  {
    // The marks go when the pass ends, or fails part-way.
    struct ClearMarks {
      std::vector<Node*>& waiting;
      ~ClearMarks() {
        for (Node* node : waiting) pendingWord(node) = unmarked(pendingWord(node));
      }
    } clearMarks{waiting};
    passListingWaiting(start.node_, waiting);
  }
  std::vector<Node*> blocked;
  for (Node* node : waiting)
    if (pendingCount(node) != 0 && !isLeaf(node)) blocked.push_back(node);
  if (blocked.empty()) return;
  Subgraph(start, std::move(blocked)).finish();
}

void Subgraph::refuseIfPassedThrough() {
  for (std::size_t i = 0; i < nodes_.size(); ++i) {
    Node* const node = nodes_[i];
    if (isLeaf(node)) continue;
    if (pendingWord(node) & kOverflowed) tooManyConsumers();
    if (wasExpanded(node) || (i > 0 && consumersOutside(node) < 0)) alreadyPropagated();
  }
}

// Every node here is either blocked or waits for a blocked one, so none has been expanded. A node
// whose consumers here have all propagated (a root with no edge from the others) is complete and
// is expanded by the engine's pass, with each count cut to the edges among these nodes; a node
// that waits for several roots is expanded by the pass of the last of them. Those with consumers
// outside are then exposed: a pass from one of those may come back to them.
void Subgraph::finish() {
  for (Node* node : nodes_)
    if (!isLeaf(node) && consumersOutside(node) < 0) alreadyPropagated();
  std::vector<Node*> complete;
  for (std::size_t i = 0; i < nodes_.size(); ++i) {
    Node* const node = nodes_[i];
    const std::uint32_t consumersInside = inside(node);
    // from here on: the consumers outside
    countOf(node) = static_cast<std::uint32_t>(pendingCount(node)) - consumersInside;
    setPendingCount(node, consumersInside);
    if (i < roots_ && consumersInside == 0) complete.push_back(node);
  }
  struct GiveBackOutside {
    Subgraph& graph;
    ~GiveBackOutside() {
      for (Node* node : graph.nodes_) {
        setPendingCount(node, static_cast<std::uint32_t>(pendingCount(node)) + graph.countOf(node));
        if (graph.countOf(node) != 0 && !isLeaf(node)) markExposed(node);
      }
    }
  } giveBack{*this};
  for (Node* node : complete) {
    ++refs(node);
    Var(node).backward();
  }
}

Subgraph::Blocked Subgraph::blocked(std::size_t limit) {
  Blocked result;
  for (std::size_t i = 1; i < nodes_.size(); ++i) {
    const int64_t outside = consumersOutside(nodes_[i]);
    if (outside < 0) ++result.consumed;
    if (outside <= 0) continue;
    ++result.blockedCount;
    if (result.nodes.size() < limit) {
      ++refs(nodes_[i]);
      result.nodes.push_back(Var(nodes_[i]));
    }
  }
  // start.backward() on the counts as they are: a node is expanded when its count reaches 0.
  for (std::size_t i = 1; i < nodes_.size(); ++i)
    countOf(nodes_[i]) = static_cast<std::uint32_t>(pendingCount(nodes_[i]));
  std::vector<Node*> ready{nodes_[0]};
  std::size_t expanded = 0;
  while (!ready.empty()) {
    Node* const node = ready.back();
    ready.pop_back();
    forEachEdge(node, [&](double, Node* parent) {
      if (--countOf(parent) == 0) {
        ready.push_back(parent);
        ++expanded;
      }
    });
  }
  result.unexpanded = nodes_.size() - 1 - expanded;
  return result;
}

}  // namespace morvane
