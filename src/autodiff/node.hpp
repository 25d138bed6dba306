// What a graph node holds, and where.
//
// A node is known by the address of its value. Its other fields sit at fixed distances after it,
// one array of the pool's chunk apart (node_pool.hpp), so reaching any field of a node is one
// address computation, and a pass over many nodes reads only the arrays of the fields it needs.
//
//   value       the node's value; once the node is dead, a link in the list it waits in
//   gradient    d(start)/d(node), accumulated by backward()
//   local0/1    d(node)/d(parent0/1), fixed when recorded
//   parents     parent0 and parent1, in recording order, as 32-bit references (NodePool::Ref,
//               the low bits of a node's address; the pool keeps the high bits the same for
//               every node) in one 8-byte field:
//               six 8-byte fields, 48 bytes a node. An operation records at most two parents; a
//               node with more (CrossEntropyLoss's reaching edges) keeps all of them in a
//               SpilledEdges block, marked by its parent references (hasSpilledEdges) and found
//               through local0.
//   refs        handles (Var objects and parent slots) that own the node
//   pending     recorded edges to the node that no backward pass has traversed yet (24 bits),
//               and below them, in the same word, the operation that made the node (Op) and
//               three marks of what passes did to the node (kExpanded and the two beside it). An
//               operation with a constant operand (x + d, x^n, leakyRelu's alpha) keeps the
//               constant in local1, which one operand leaves free, or beside the edges of a node
//               that has more than two
//
// Every field is always accessed as the one type it holds (a dead node's link and a SpilledEdges
// address are stored as the bits of a double), so the layout needs no aliasing exceptions.
//
// docs/node-life.md tells how a node is allocated, recorded, walked, released and given back.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "autodiff/node_pool.hpp"

namespace morvane {

// The fields in their order in a chunk. In the pool both parents share one 8-byte field, each a
// 32-bit NodePool::Ref; a node that is its own heap block keeps them as two addresses.
#ifdef MORVANE_NO_NODE_POOL
enum class Field : int { Value, Gradient, Local0, Local1, Parent0, Parent1, Counts };
#else
enum class Field : int { Value, Gradient, Local0, Local1, Parents, Counts };
#endif
static_assert(static_cast<std::size_t>(Field::Counts) + 1 == NodePool::kFields);

template <typename T, Field F, std::ptrdiff_t Offset = 0>
inline T& fieldOf(Node* node) noexcept {
  return *reinterpret_cast<T*>(reinterpret_cast<char*>(node) +
                               static_cast<int>(F) * NodePool::kFieldStride + Offset);
}

inline double& value(Node* n) noexcept { return fieldOf<double, Field::Value>(n); }
inline double& gradient(Node* n) noexcept { return fieldOf<double, Field::Gradient>(n); }
inline double& local0(Node* n) noexcept { return fieldOf<double, Field::Local0>(n); }
inline double& local1(Node* n) noexcept { return fieldOf<double, Field::Local1>(n); }
inline std::uint32_t& refs(Node* n) noexcept { return fieldOf<std::uint32_t, Field::Counts>(n); }

// The parents as stored: NodePool::kNoNode where absent. parent0()/parent1() give the node named,
// nullptr where absent; setParent0()/setParent1() store one (or nullptr).
using NodeRef = NodePool::Ref;
#ifdef MORVANE_NO_NODE_POOL
inline NodeRef& parentRef0(Node* n) noexcept { return fieldOf<NodeRef, Field::Parent0>(n); }
inline NodeRef& parentRef1(Node* n) noexcept { return fieldOf<NodeRef, Field::Parent1>(n); }
#else
inline NodeRef& parentRef0(Node* n) noexcept { return fieldOf<NodeRef, Field::Parents>(n); }
inline NodeRef& parentRef1(Node* n) noexcept {
  return fieldOf<NodeRef, Field::Parents, sizeof(NodeRef)>(n);
}
#endif
inline NodeRef refOrNone(Node* n) noexcept { return n ? NodePool::refOf(n) : NodePool::kNoNode; }
inline Node* parent0(Node* n) noexcept { return NodePool::nodeAt(parentRef0(n), n); }
inline Node* parent1(Node* n) noexcept { return NodePool::nodeAt(parentRef1(n), n); }
inline void setParent0(Node* n, Node* parent) noexcept { parentRef0(n) = refOrNone(parent); }
inline void setParent1(Node* n, Node* parent) noexcept { parentRef1(n) = refOrNone(parent); }

// The operation that made a node, in the order of its operands: Sub is x - y, SubConst x - d.
enum class Op : std::uint8_t {
  Leaf,
  Add,
  AddConst,
  Sub,
  SubConst,
  Mul,
  MulConst,
  Div,
  DivConst,
  Pow,
  Sin,
  Cos,
  Tan,
  Sec,
  Csc,
  Cot,
  Log,
  Exp,
  Abs,
  Relu,
  LeakyRelu,
  Tanh,
  Sigmoid,
  Silu,
  Elu,
  Sqrt,
  Power,       // x^y of two Vars
  PowerConst,  // x^p for a real constant p
  Log1p,
  Expm1,
  Softplus,
  Custom,  // a function defined outside the engine, by its value and local derivatives
};
// The word after refs: the operation in its low five bits and three marks above them, the pending
// count less one in the 24 bits above that byte. Counting a consumer adds 1 << 8, so the byte is
// recorded with the count's first store and no change of the count reaches it; with the count
// kept one low, the last consumer's subtraction is the one that borrows, which the processor
// reports as it subtracts.
inline std::uint32_t& pendingWord(Node* n) noexcept {
  return fieldOf<std::uint32_t, Field::Counts, 4>(n);
}
inline constexpr std::uint32_t kOpBits = 0x1F;
static_assert(static_cast<std::uint32_t>(Op::Custom) <= kOpBits);
// A pass has traversed the node's edges: set by every pass on every node with edges it expands,
// cleared only by resetGradAndParents, which leaves the node no edges. morvane.backward refuses a
// graph below its start that holds one (subgraph.cpp); a leaf never carries it.
inline constexpr std::uint32_t kExpanded = 0x80;
// The node is one of the live nodes exposedNodes() counts (var.cpp tells which): while there are
// none, no pass can reach an expanded node but its own start.
inline constexpr std::uint32_t kExposed = 0x40;
// A node with edges that more consumers were recorded onto than its count shows as positive.
inline constexpr std::uint32_t kOverflowed = 0x20;
// The largest pending count shown as positive, 2^23: one more, and the count reads below 0.
inline constexpr int64_t kMostConsumers = int64_t{1} << 23;
inline constexpr std::uint32_t kOneConsumer = std::uint32_t{1} << 8;
inline constexpr std::uint32_t kNoConsumer = ~std::uint32_t{0xFF};  // a count of 0, stored as -1
inline std::uint32_t freshPendingWord(Op op) noexcept {
  return kNoConsumer | static_cast<std::uint32_t>(op);
}
inline Op operation(Node* n) noexcept { return static_cast<Op>(pendingWord(n) & kOpBits); }
inline bool wasExpanded(Node* n) noexcept { return (pendingWord(n) & kExpanded) != 0; }
inline bool isLeaf(Node* n) noexcept {
  return parentRef0(n) == NodePool::kNoNode && parentRef1(n) == NodePool::kNoNode;
}
// The count as a signed number: a pass that went past a node again shows as a count below 0.
inline int32_t pendingCount(Node* n) noexcept {
  return (static_cast<int32_t>(pendingWord(n)) >> 8) + 1;
}
inline void setPendingCount(Node* n, std::uint32_t count) noexcept {
  pendingWord(n) = ((count - 1) << 8) | (pendingWord(n) & 0xFF);
}
// Whether the operation has a constant operand, kept in local1 (or SpilledEdges::constant).
inline bool hasConstant(Op op) noexcept {
  switch (op) {
    case Op::AddConst:
    case Op::SubConst:
    case Op::MulConst:
    case Op::DivConst:
    case Op::Pow:
    case Op::PowerConst:
    case Op::LeakyRelu:
    case Op::Elu:
      return true;
    default:
      return false;
  }
}

// The pending count wraps modulo 2^24 instead of overflowing (a bias used by 2^23 inference rows
// without a reset): increments and decrements stay inverse, so a pass still expands the node
// exactly when its last pending consumer propagates, as long as fewer than 2^24 are pending.
inline void addConsumer(Node* n) noexcept { pendingWord(n) += kOneConsumer; }
// True when that was the last pending consumer.
inline bool consumerDone(Node* n) noexcept {
  std::uint32_t& word = pendingWord(n);
#if defined(__x86_64__)
  // One subtraction in memory and its borrow flag, as a plain decrement and its zero flag cost;
  // compilers load, subtract and store for the portable form.
  bool borrowed;
  asm("subl %2, %0" : "+m"(word), "=@ccc"(borrowed) : "i"(kOneConsumer));
  return borrowed;
#else
  return __builtin_sub_overflow(word, kOneConsumer, &word);  // borrows from a count of 1 only
#endif
}

// ++refs(n) and addConsumer(n) at once: both words lie in one 8-byte field, so where refs is its
// low half, one addition to the whole field does both (a count that wraps carries out of the top,
// as it would out of its own word). Every recorded edge does this.
inline void addReferenceAndConsumer(Node* n) noexcept {
  if constexpr (std::endian::native == std::endian::little) {
    constexpr std::uint64_t kBoth = (std::uint64_t{kOneConsumer} << 32) | 1;
    auto* const field = reinterpret_cast<unsigned char*>(&refs(n));
    std::uint64_t both;
    std::memcpy(&both, field, sizeof both);  // bytes copied, so no field is read as another type
    both += kBoth;
    std::memcpy(field, &both, sizeof both);
  } else {
    ++refs(n);
    addConsumer(n);
  }
}

// A dead node's link in a list of dead or free nodes, kept in its value field.
inline Node* link(Node* n) noexcept { return std::bit_cast<Node*>(value(n)); }
inline void setLink(Node* n, Node* next) noexcept { value(n) = std::bit_cast<double>(next); }

// The edges of a node with more than two parents: this header, then `capacity` edges.
struct SpilledEdges {
  struct Edge {
    double localGrad;
    Node* parent;
  };
  std::uint32_t size;
  std::uint32_t capacity;
  double constant;  // the operation's constant operand, which local1 can no longer hold

  Edge* edges() noexcept { return reinterpret_cast<Edge*>(this + 1); }
  static std::size_t bytesFor(std::uint32_t capacity) noexcept {
    return sizeof(SpilledEdges) + sizeof(Edge) * capacity;
  }
};
static_assert(sizeof(SpilledEdges) % alignof(SpilledEdges::Edge) == 0);

// A node with spilled edges has no parent0 and the all-ones mark as parent1 (neither names a
// node), and the block's address in local0, which its edges no longer need.
inline bool hasSpilledEdges(Node* n) noexcept {
  return parentRef0(n) == NodePool::kNoNode && parentRef1(n) == NodePool::allOnes();
}
inline SpilledEdges* spilledEdges(Node* n) noexcept {
  return std::bit_cast<SpilledEdges*>(local0(n));
}
inline void setSpilledEdges(Node* n, SpilledEdges* block) noexcept {
  parentRef0(n) = NodePool::kNoNode;
  parentRef1(n) = NodePool::allOnes();
  local0(n) = std::bit_cast<double>(block);
}

// The constant operand of the operation that made `n`; meaningful only where hasConstant().
inline double constantOf(Node* n) noexcept {
  return hasSpilledEdges(n) ? spilledEdges(n)->constant : local1(n);
}

// Calls visit(localGrad, parent) for every edge of `n`, in recording order. `window` is the
// pool's (NodePool::windowOf), for a loop that visits many nodes' edges.
template <typename Visit>
inline void forEachEdge(Node* n, NodePool::Window window, Visit visit) {
  if (const NodeRef a = parentRef0(n); a != NodePool::kNoNode) {
    visit(local0(n), NodePool::nodeIn(window, a));
    if (const NodeRef b = parentRef1(n); b != NodePool::kNoNode)
      visit(local1(n), NodePool::nodeIn(window, b));
  } else if (parentRef1(n) != NodePool::kNoNode) {
    SpilledEdges* const spilled = spilledEdges(n);
    for (std::uint32_t i = 0; i < spilled->size; ++i)
      visit(spilled->edges()[i].localGrad, spilled->edges()[i].parent);
  }
}

template <typename Visit>
inline void forEachEdge(Node* n, Visit visit) {
  forEachEdge(n, NodePool::windowOf(n), visit);
}

// forEachEdge for a pass expanding `n`, which marks it kExpanded first where it has edges.
template <typename Visit>
inline void expandEdges(Node* n, NodePool::Window window, Visit visit) {
  if (const NodeRef a = parentRef0(n); a != NodePool::kNoNode) {
    pendingWord(n) |= kExpanded;
    visit(local0(n), NodePool::nodeIn(window, a));
    if (const NodeRef b = parentRef1(n); b != NodePool::kNoNode)
      visit(local1(n), NodePool::nodeIn(window, b));
  } else if (parentRef1(n) != NodePool::kNoNode) {
    pendingWord(n) |= kExpanded;
    SpilledEdges* const spilled = spilledEdges(n);
    for (std::uint32_t i = 0; i < spilled->size; ++i)
      visit(spilled->edges()[i].localGrad, spilled->edges()[i].parent);
  }
}

}  // namespace morvane
