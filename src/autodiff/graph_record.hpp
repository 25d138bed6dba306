// The graph below some nodes as plain data: what each node holds and how it was made, and every
// edge with its local derivative. Enough to show a graph, or to evaluate it again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "autodiff/var.hpp"

namespace morvane {

// The name of an operation as the Var method that records it ("add", "leakyRelu"), or "leaf".
std::string_view opName(Op op) noexcept;

struct RecordedNode {
  double value;
  double gradient;
  Op op;
  bool hasConstant;
  double constant;        // the constant operand (x + d, x^n, leakyRelu's alpha), if it has one
  int32_t pending;        // recorded consumers not yet traversed by a backward pass
  std::uint32_t parents;  // recorded edges to parents, also those to nodes beyond the limit
  std::uint32_t owners;   // handles and consumers' parent slots that keep the node alive
  // Tells the node apart from every other living node; a freed node's address is given again.
  std::uintptr_t address;
};

struct RecordedEdge {
  std::uint32_t child;  // indices into RecordedGraph::nodes
  std::uint32_t parent;
  double localGrad;  // d(child)/d(parent), as recorded
};

struct RecordedGraph {
  // The starts (without repeats) first, then breadth first: each node's parents in recorded order.
  std::vector<RecordedNode> nodes;
  // Per node in order, its edges in recorded order, where the parent is among `nodes`.
  std::vector<RecordedEdge> edges;
  std::size_t starts = 0;
  std::size_t nodeCount = 0;  // nodes below and including the starts, however many were recorded
};

// Records the first `maxNodes` nodes of the graph below `starts`. Iterative, so of any depth; it
// goes on past the limit only to count the nodes.
RecordedGraph recordGraph(std::span<const Var> starts, std::size_t maxNodes);

}  // namespace morvane
