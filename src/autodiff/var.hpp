// Var: the scalar of the whole system, a shared handle to one node of a computation graph.
//
// Every operation on Var values records a new node holding its value and, per operand, the local
// partial derivative evaluated at that moment. backward() then walks the recorded graph once and
// accumulates d(start)/d(node) into every node it reaches.
//
// Representation: a node carries its own (non-atomic) reference count and stores up to two edges
// inline, and nodes come from a pooled allocator (node_pool.hpp). All native work runs under the
// Python interpreter lock and no thread is ever started, so the plain count is safe.
#pragma once

#include <cstdint>
#include <new>
#include <string>
#include <vector>

namespace morvane {

class Var {
 public:
  struct Node;

  Var();                         // a leaf holding 0.0
  explicit Var(double initial);  // a leaf holding `initial`

  Var(const Var& other) noexcept : node_(other.node_) { retain(); }
  Var(Var&& other) noexcept : node_(other.node_) { other.node_ = nullptr; }
  Var& operator=(const Var& other) noexcept;
  Var& operator=(Var&& other) noexcept;
  ~Var() { release(); }

  double getVal() const;
  void setVal(double v);
  double getGrad() const;
  void setGrad(double v);
  int32_t childCount() const;
  std::size_t parentCount() const;

  void resetGradAndParents();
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

 private:
  explicit Var(Node* node) noexcept : node_(node) {}

  void retain() const noexcept;
  void release() noexcept;
  static void destroyGraph(Node* dead) noexcept;

  // The recording rule: a new node with `value`, then one edge per Var operand, in order.
  Var unary(double value, double localGrad) const;
  Var binary(double value, double localGrad, const Var& other, double otherLocalGrad) const;

  friend class EdgeList;

  Node* node_;
};

// One recorded dependency: d(consumer)/d(parent), fixed when recorded, and the parent itself.
struct Edge {
  double localGrad;
  Var parent;
};

// The ordered parents of a node. Every operation records at most two edges, so two live inline
// in the node; more spill to the heap, keeping the list growable.
class EdgeList {
 public:
  EdgeList() noexcept {}
  EdgeList(const EdgeList&) = delete;
  EdgeList& operator=(const EdgeList&) = delete;
  ~EdgeList();

  void push_back(double localGrad, const Var& parent);
  void clear() noexcept;

  Edge* begin() noexcept { return data(); }
  Edge* end() noexcept { return data() + size_; }
  std::size_t size() const noexcept { return size_; }

  // Hands the parents' references to the caller and leaves the list empty; used by the iterative
  // release of a dead node so that freeing a long chain never nests.
  template <typename Visit>
  void detachParents(Visit visit) noexcept {
    for (Edge& e : *this) {
      Var::Node* parent = e.parent.node_;
      e.parent.node_ = nullptr;
      if (parent) visit(parent);
    }
    clear();
  }

 private:
  static constexpr uint32_t kInline = 2;
  bool isInline() const noexcept { return capacity_ == kInline; }
  Edge* data() noexcept {
    return isInline() ? std::launder(reinterpret_cast<Edge*>(inline_)) : heap_;
  }
  void grow();

  uint32_t size_ = 0;
  uint32_t capacity_ = kInline;
  union {
    alignas(Edge) unsigned char inline_[kInline * sizeof(Edge)];
    Edge* heap_;
  };
};

struct Var::Node {
  double val;
  double grad = 0.0;
  int32_t childCount = 0;  // recorded edges to this node that no backward pass has traversed
  uint32_t refs = 1;       // handles (Var objects and edges) that own this node
  EdgeList parents;

  explicit Node(double value) noexcept : val(value) {}

  // The pending count wraps modulo 2^32 instead of overflowing (a bias used by 2^31 inference rows
  // without a reset): increments and decrements stay inverse, so a pass still expands the node
  // exactly when its last pending consumer propagates, as long as fewer than 2^32 are pending.
  void addConsumer() noexcept {
    childCount = static_cast<int32_t>(static_cast<uint32_t>(childCount) + 1u);
  }
  // True when that was the last pending consumer.
  bool consumerDone() noexcept {
    childCount = static_cast<int32_t>(static_cast<uint32_t>(childCount) - 1u);
    return childCount == 0;
  }
};

inline void Var::retain() const noexcept {
  if (node_) ++node_->refs;
}

inline void Var::release() noexcept {
  if (node_ && --node_->refs == 0) destroyGraph(node_);
  node_ = nullptr;
}

}  // namespace morvane
