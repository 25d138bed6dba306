// Var: the scalar of the whole system, a shared handle to one node of a computation graph.
//
// Every operation on Var values records a new node holding its value and, per operand, the local
// partial derivative evaluated at that moment. backward() then walks the recorded graph once and
// accumulates d(start)/d(node) into every node it reaches.
//
// Representation: a node carries its own (non-atomic) reference count and up to two edges in its
// own fields, and lives in the pool's chunks (node.hpp, node_pool.hpp). All native work runs under
// the Python interpreter lock and no thread is ever started, so the plain count is safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "autodiff/node.hpp"
#include "autodiff/scalar_rules.hpp"

namespace morvane {

// Passes through nodes that an earlier pass expanded. A live node is exposed (kExposed) when a
// pass may still reach it after its expansion, or when its pending count no longer covers its
// untraversed edges; exposedNodes() counts them. markExposed marks one (nothing if it is already).
std::size_t exposedNodes() noexcept;
void markExposed(Node* node) noexcept;

class Var {
 public:
  using Node = morvane::Node;

  Var();                         // a leaf holding 0.0
  explicit Var(double initial);  // a leaf holding `initial`

  Var(const Var& other) noexcept : node_(other.node_) { retain(); }
  Var(Var&& other) noexcept : node_(other.node_) { other.node_ = nullptr; }
  Var& operator=(const Var& other) noexcept;
  Var& operator=(Var&& other) noexcept;
  ~Var() { release(); }

  double getVal() const { return value(node_); }
  void setVal(double v) { value(node_) = v; }
  double getGrad() const { return gradient(node_); }
  void setGrad(double v) { gradient(node_) = v; }
  int32_t childCount() const { return pendingCount(node_); }
  // Tells this handle's node apart from every other living node, as RecordedNode::address does;
  // once the node is freed, a new node may have the same address.
  std::uintptr_t address() const noexcept { return reinterpret_cast<std::uintptr_t>(node_); }
  std::size_t parentCount() const;

  // Inline: an optimizer resets every parameter at every step, and parameters are leaves. The
  // node's marks go with its edges: only a node with edges is ever expanded or exposed, so a
  // leaf's word is simply written anew.
  void resetGradAndParents() { resetNode(node_); }
  // The same for a node known by its address: a dense re-run resets the parameters it steps
  // without going through their handles.
  static void resetNode(Node* node) noexcept {
    gradient(node) = 0.0;
    if (parentRef0(node) != NodePool::kNoNode || parentRef1(node) != NodePool::kNoNode) [[unlikely]]
      resetWithParents(node);
    else
      pendingWord(node) = freshPendingWord(Op::Leaf);  // no consumer
  }
  // resetNode of `count` nodes that lie one after another in the pool from `first` (a column of
  // parameters), a field at a time: the parents are tested together, and where none has any,
  // the gradients and pending words are written as runs.
  static void resetRun(Node* first, std::size_t count) noexcept {
    auto at = [first](std::size_t k) { return reinterpret_cast<Node*>(&value(first) + k); };
    bool parents = false;
    for (std::size_t k = 0; k < count; ++k)
      parents |=
          (parentRef0(at(k)) != NodePool::kNoNode) | (parentRef1(at(k)) != NodePool::kNoNode);
    if (parents) [[unlikely]] {
      for (std::size_t k = 0; k < count; ++k) resetNode(at(k));
      return;
    }
    for (std::size_t k = 0; k < count; ++k) gradient(at(k)) = 0.0;
    for (std::size_t k = 0; k < count; ++k) pendingWord(at(k)) = freshPendingWord(Op::Leaf);
  }
  void backward() const;
  std::string toString() const;  // "Var(val=..., grad=...)", numbers as "%f" writes them

  // Arithmetic (ops.cpp). A double operand is a constant and gets no edge.
  Var add(const Var& other) const;
  Var add(double other) const;
  Var subtract(const Var& other) const;
  Var subtract(double other) const;
  Var multiply(const Var& other) const;
  Var multiply(double other) const;
  Var divide(const Var& other) const;
  Var divide(double other) const;
  Var pow(int32_t power) const;

  Var sin() const;
  Var cos() const;
  Var tan() const;
  Var sec() const;
  Var csc() const;
  Var cot() const;
  Var log() const;
  Var exp() const;
  Var abs() const;

  // this + d, exactly as add(d), that also records an edge with local derivative 0 to every element
  // of `row` other than row[index] (which must be this), in row order. A loss that reads one
  // prediction of a row uses it: the row's other predictions are consumers too, and a backward pass
  // expands a node only once all its consumers have propagated, so without these edges nothing
  // below the row would ever receive a gradient.
  Var addReachingRow(double other, const std::vector<Var>& row, std::size_t index) const;

  Var relu() const;
  Var leakyRelu(double alpha = 0.01) const;
  Var tanh() const;
  Var sigmoid() const;
  Var silu() const;
  Var elu(double alpha = 1.0) const;

  // Functions beyond the module's own operations (extra_ops.cpp).
  Var sqrt() const;
  Var power(double exponent) const;  // the exponent is a constant and gets no edge
  Var power(const Var& exponent) const;
  Var log1p() const;
  Var expm1() const;
  Var softplus() const;

  // A node made by a function the engine does not know (Op::Custom): holding `value`, with one
  // edge per (parent, local derivative), in order. Room for every edge is taken before any parent
  // is, so a failure to allocate records nothing.
  static Var custom(double value, std::span<const std::pair<Var, double>> edges);

  // this = this + x * y, recording exactly what add(x.multiply(y)) records, with the new nodes
  // taking over the references of the old sum and of the product instead of copying them. A
  // matrix product builds its running sums this way. It records even while the pool records no
  // edges: it is the innermost step of every training step, so the one caller asks once per
  // product instead of once per term. Both nodes come from `nodes`, which the caller sized for
  // its whole sum. For the same reason it does not look at x and y as every other recording
  // does: the caller calls expectConsumers on each operand of its product first.
  void addProduct(const Var& x, const Var& y, NodePool::Run& nodes);
  // Before `count` consumers of this node are recorded through addProduct: marks the node as
  // recording one onto it would (an expanded node exposed, a count past 2^23 overflowed). It runs
  // for every element of both operands of every product, so it tests one word: with the count
  // from 0 to 2^22 - 1 (the top two bits of the count itself clear) and no more than 2^22 to
  // come, the count cannot pass 2^23; anything else is looked at closely out of line.
  void expectConsumers(std::size_t count) const noexcept {
    constexpr std::uint32_t kLargeOrBelowZero = std::uint32_t{3} << 30;
    if (((pendingWord(node_) + kOneConsumer) & (kLargeOrBelowZero | kExpanded)) != 0 ||
        count > kMostConsumers / 2) [[unlikely]]
      exposeOperand(node_, count);
  }

 private:
  friend class Subgraph;  // reads nodes and hands out handles to them
  friend void backwardThroughAll(const Var& start, double seed);
  friend void checkBackwardThroughAll(const Var& start);
  // Var::backward that also lists the nodes it expands, in order (train/recorded_network.hpp).
  friend void backwardListingOrder(const Var& start, std::vector<Node*>& order);
  friend class RecordedNetwork;  // reads the nodes of the graph it re-runs
  friend struct RecordedGraph recordGraph(std::span<const Var> starts,
                                          std::size_t maxNodes);  // reads nodes

  explicit Var(Node* node) noexcept : node_(node) {}

  void retain() const noexcept {
    if (node_) ++refs(node_);
  }
  void release() noexcept {
    if (node_ && --refs(node_) == 0) destroyGraph(node_);
    node_ = nullptr;
  }
  static void destroyGraph(Node* dead) noexcept;
  static void releaseParents(Node* node) noexcept;
  static void resetWithParents(Node* node) noexcept;
  static void exposeOperand(Node* node, std::size_t count) noexcept;

  // The recording rule: a new node made by `op` with the rule's value, then one edge per Var
  // operand with the rule's local derivative, in order; an operation with a constant operand also
  // records the constant. While the pool records no edges, the new node is a leaf holding the
  // value.
  Var unary(Op op, rule::Unary r) const;
  Var unary(Op op, rule::Unary r, double constant) const;
  Var binary(Op op, rule::Binary r, const Var& other) const;

  Node* node_;
};

}  // namespace morvane
