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

#include "autodiff/var.hpp"

namespace morvane {

class Subgraph {
 public:
  // Walks every edge below `start` once, iteratively: graphs of any depth and of 10^7 nodes.
  explicit Subgraph(const Var& start);

  std::size_t size() const noexcept { return nodes_.size(); }  // the start included

  // A backward pass from the start through every node of this graph, whatever consumes them from
  // outside: each node is expanded once all its consumers inside have propagated, in the order
  // and with the sums of Var::backward(), which it runs with the pending counts limited to the
  // consumers inside. Where nothing outside consumes a node of the graph the result is that of
  // start.backward() to the bit. Afterwards each node's pending count holds its consumers
  // outside, so a pass from one of them later still waits for the others.
  //
  // The start's gradient is set to `seed` first. Throws std::runtime_error, before anything is
  // changed, when a node has fewer pending consumers than it has inside the graph: an earlier
  // pass has already traversed those edges (or the node was reset under its consumers), and
  // another pass would add partial sums.
  void backward(double seed);

  struct Blocked {
    std::vector<Var> nodes;        // the first `limit` blocking nodes, nearest the start first
    std::size_t blockedCount = 0;  // nodes with a pending consumer outside the graph
    std::size_t unexpanded = 0;    // nodes below the start that start.backward() would not expand
    std::size_t consumed = 0;      // nodes whose edges an earlier pass has already traversed
  };
  // What start.backward() would do with the pending counts as they are now, changing nothing.
  Blocked blocked(std::size_t limit) const;

 private:
  std::uint32_t indexOf(Node* node) const noexcept;  // the node's position; it must be in the graph
  std::uint32_t positionOf(Node* node);              // adds the node when it is new
  void grow();
  int64_t consumersOutside(std::size_t i) const noexcept;

  Var start_;
  std::vector<Node*> nodes_;           // in the order found, the start first
  std::vector<std::uint32_t> inside_;  // per node, its consumers inside the graph
  // Open addressing with linear probing, from node to position in nodes_.
  std::vector<Node*> slots_;
  std::vector<std::uint32_t> positions_;
  int shift_ = 0;
};

}  // namespace morvane
