// The graph below one node, seen whole: every node reachable from a start, once each, and how
// many of each node's recorded consumers lie inside that graph.
//
// backward() expands a node once all its recorded consumers have propagated, so a consumer that
// lies outside the graph below the start (a softmax computed for logging, a discarded x.sin())
// blocks the node and everything below it, silently. Knowing the consumers inside the graph is
// what both the safe pass and the diagnostic below need: the difference to the node's pending
// count is the number of consumers outside.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "autodiff/node_side_array.hpp"
#include "autodiff/var.hpp"

namespace morvane {

// A backward pass from `start` through every node below it, whatever consumes them from outside:
// a node is expanded once all its consumers inside the graph below the start have propagated.
// The start's gradient is set to `seed` first. Afterwards each node's pending count holds its
// consumers outside, so a pass from one of them later still waits for the others.
//
// It runs the engine's own pass first, which is complete, and identical to the bit, wherever
// nothing outside the graph consumes one of its nodes; only the nodes that pass left blocked are
// then walked, their counts cut to their consumers among them, and expanded.
//
// Throws std::runtime_error, before anything changes, when the start or a node with edges below it
// was expanded by an earlier pass (this function's or Var::backward), or has fewer consumers
// pending than it has below the start (an earlier pass went through an edge to it twice): another
// pass would add partial sums. Also when a node with edges below it has more than 2^23 consumers
// recorded, which its count cannot track. Leaves count for neither: reused by every step, they
// only gather gradients.
void backwardThroughAll(const Var& start, double seed);

// Throws what backwardThroughAll(start, ...) would throw before its pass, and changes nothing: so
// that a pass can be followed step by step, on a copy of the graph, exactly when it could run.
void checkBackwardThroughAll(const Var& start);

class Subgraph {
 public:
  // Walks every edge below `start` once, iteratively: graphs of any depth and of 10^7 nodes.
  explicit Subgraph(const Var& start) : Subgraph(start, {start.node_}) {}

  struct Blocked {
    std::vector<Var> nodes;        // the first `limit` blocking nodes, nearest the start first
    std::size_t blockedCount = 0;  // nodes with a pending consumer outside the graph
    std::size_t unexpanded = 0;    // nodes below the start that start.backward() would not expand
    std::size_t consumed = 0;      // nodes whose edges an earlier pass has already traversed
  };
  // What start.backward() would do with the pending counts as they are now, changing nothing.
  // Call at most once per Subgraph.
  Blocked blocked(std::size_t limit);

 private:
  // The nodes below `roots` (which `start` keeps alive), each once, and how many edges each
  // receives from the others.
  Subgraph(const Var& start, std::vector<Node*> roots);

  // 0 for a node not found yet; a found node's count is 1 plus its consumers inside.
  std::uint32_t& countOf(Node* node) { return counts_[node]; }
  std::uint32_t inside(Node* node) { return countOf(node) - 1; }
  int64_t consumersOutside(Node* node);

  friend void backwardThroughAll(const Var& start, double seed);
  friend void checkBackwardThroughAll(const Var& start);
  // Throws, changing nothing, where backwardThroughAll must refuse the graph below the start.
  void refuseIfPassedThrough();
  // Expands every node of a graph whose roots a pass left blocked.
  void finish();

  Var start_;
  std::vector<Node*> nodes_;  // in the order found, breadth first: the start, then its parents...
  std::size_t roots_ = 1;     // how many of the first nodes the walk started from
  NodeSideArray counts_;
};

}  // namespace morvane
