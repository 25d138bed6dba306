/*
 * Turns the graph below some start nodes into plain records. recordGraph numbers nodes in the
 * order it first meets them, starts first and then each node's parents, so `found` acts as a
 * breadth-first queue. It records the first `maxNodes` of them with their edges, then only walks
 * on depth first to count the rest. One side array keyed by node holds each number and also serves
 * the counting walk as its seen mark.
 */
#include "autodiff/graph_record.hpp"

#include <limits>
#include <stdexcept>

#include "autodiff/node_side_array.hpp"

namespace morvane {

// Constant-operand variants share the name of the two-operand operation (AddConst is "add"), so
// RecordedNode::hasConstant is what tells them apart.
std::string_view opName(Op op) noexcept {
  switch (op) {
    case Op::Leaf:
      return "leaf";
    case Op::Add:
    case Op::AddConst:
      return "add";
    case Op::Sub:
    case Op::SubConst:
      return "subtract";
    case Op::Mul:
    case Op::MulConst:
      return "multiply";
    case Op::Div:
    case Op::DivConst:
      return "divide";
    case Op::Pow:
      return "pow";
    case Op::Sin:
      return "sin";
    case Op::Cos:
      return "cos";
    case Op::Tan:
      return "tan";
    case Op::Sec:
      return "sec";
    case Op::Csc:
      return "csc";
    case Op::Cot:
      return "cot";
    case Op::Log:
      return "log";
    case Op::Exp:
      return "exp";
    case Op::Abs:
      return "abs";
    case Op::Relu:
      return "relu";
    case Op::LeakyRelu:
      return "leakyRelu";
    case Op::Tanh:
      return "tanh";
    case Op::Sigmoid:
      return "sigmoid";
    case Op::Silu:
      return "silu";
    case Op::Elu:
      return "elu";
    case Op::Sqrt:
      return "sqrt";
    case Op::Power:
    case Op::PowerConst:
      return "power";
    case Op::Log1p:
      return "log1p";
    case Op::Expm1:
      return "expm1";
    case Op::Softplus:
      return "softplus";
    case Op::Custom:
      return "custom";
  }
  // Reached only for a value outside the enum, since every enumerator has a case above.
  return "unknown";
}

namespace {

RecordedNode recordOf(Node* n) {
  const Op op = operation(n);
  const bool constant = hasConstant(op);
  std::uint32_t parents = 0;
  // Counts every edge, including those whose parent falls past the limit and is never recorded.
  forEachEdge(n, [&parents](double, Node*) { ++parents; });
  return {value(n),
          gradient(n),
          op,
          constant,
          constant ? constantOf(n) : 0.0,
          pendingCount(n),
          parents,
          refs(n),
          reinterpret_cast<std::uintptr_t>(n)};
}

}  // namespace

RecordedGraph recordGraph(std::span<const Var> starts, std::size_t maxNodes) {
  // Numbers a node by its place in `found` plus one; 0 is a node not found yet.
  NodeSideArray number;
  std::vector<Node*> found;
  auto find = [&](Node* node) {
    std::uint32_t& slot = number[node];
    if (slot == 0) {
      if (found.size() == std::numeric_limits<std::uint32_t>::max())
        throw std::length_error("a graph of more than 2^32 - 1 nodes cannot be recorded");
      found.push_back(node);
      slot = static_cast<std::uint32_t>(found.size());
    }
    return slot - 1;
  };
  // A start given twice finds its existing slot, so `graph.starts` counts distinct nodes.
  for (const Var& start : starts) find(start.node_);

  RecordedGraph graph;
  graph.starts = found.size();
  std::size_t i = 0;
  // `found` grows inside this loop, as find appends each newly met parent.
  for (; i < found.size() && i < maxNodes; ++i) {
    graph.nodes.push_back(recordOf(found[i]));
    forEachEdge(found[i], [&](double localGrad, Node* parent) {
      const std::uint32_t p = find(parent);
      // A parent numbered at or past the limit is still kept in `found` and counted, but this edge
      // is dropped.
      if (p < maxNodes) graph.edges.push_back({static_cast<std::uint32_t>(i), p, localGrad});
    });
  }
  // The rest is only counted, depth first: down one chain of nodes recorded one after another
  // rather than across all of them at each depth, which reads the pool in about its own order.
  std::vector<Node*> below(found.begin() + static_cast<std::ptrdiff_t>(i), found.end());
  std::size_t count = found.size();
  while (!below.empty()) {
    Node* const node = below.back();
    below.pop_back();
    forEachEdge(node, [&](double, Node* parent) {
      std::uint32_t& seen = number[parent];
      // Any nonzero slot means already counted, whether it was numbered by find or marked by this
      // walk.
      if (seen != 0) return;
      seen = 1;
      ++count;
      below.push_back(parent);
    });
  }
  graph.nodeCount = count;
  return graph;
}

}  // namespace morvane
