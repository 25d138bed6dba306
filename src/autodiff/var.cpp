#include "autodiff/var.hpp"

#include <algorithm>
#include <limits>
#include <memory>
#include <new>
#include <stdexcept>
#include <utility>

#include "autodiff/format.hpp"
#include "autodiff/node_pool.hpp"

namespace morvane {

namespace {

// Fills a freshly allocated node: made by `op`, holding `v`, owned once, with these parents
// (nullptr where absent), nothing pending. Local derivatives are written with their parents.
void initNode(Node* n, Op op, double v, NodeRef p0, NodeRef p1) {
  value(n) = v;
  gradient(n) = 0.0;
  parentRef0(n) = p0;
  parentRef1(n) = p1;
  refs(n) = 1;
  pendingWord(n) = freshPendingWord(op);
}

Node* newLeaf(double v) {
  Node* n = NodePool::allocate();
  initNode(n, Op::Leaf, v, NodePool::kNoNode, NodePool::kNoNode);
  return n;
}

// Which nodes are exposed, and why that lets morvane.backward skip the walk that would otherwise
// check the graph below its start before a pass (backwardThroughAll, subgraph.cpp).
//
// Invariant: a node with kExpanded but not kExposed has every consumer expanded, and the pending
// count of a node with edges and without kExposed is at least the number of its recorded edges no
// pass has traversed. So while no node is exposed, a pass from a start that is not expanded meets
// no expanded node: on a path from the start down to one, the first expanded node would have an
// unexpanded consumer (the node before it). Nor does it expand a node before its consumers
// inside the graph have all propagated.
//
// How the engine keeps it, at every event that could break it:
// - a consumer recorded onto an expanded node: takeAsParent (expectConsumers for a matrix
//   product's operands) exposes the node;
// - a pass that starts at a node with pending consumers exposes the start; morvane.backward's
//   last part (Subgraph::finish), which expands nodes with consumers outside, exposes those;
// - a count past 2^23 is overflowed and exposed at recording, and may later wrap: a node with
//   edges can then be expanded before its consumers, so it is exposed from the start;
// - a count only falls below the untraversed edges when a pass goes through a node's edges a
//   second time. The engine's pass (which refuses nothing) checks for that whenever a node is
//   exposed or its start is expanded, and exposes the parents of a node it expands again; with
//   no node exposed and a fresh start, no node can be expanded again: its count went back to 0 at
//   its expansion, and only recording (which would have exposed it) raises a count;
// - a node leaves the count when it dies (destroyGraph) or is reset (resetGradAndParents), and a
//   node an exposed node made unreliable was exposed itself.
std::size_t exposedCount = 0;

}  // namespace

std::size_t exposedNodes() noexcept { return exposedCount; }

void markExposed(Node* node) noexcept {
  if (pendingWord(node) & kExposed) return;
  pendingWord(node) |= kExposed;
  ++exposedCount;
}

namespace {

// A consumer was recorded onto `parent`, an expanded node or one whose count just went past 2^23.
void exposeParent(Node* parent, bool overflowed) noexcept {
  if (isLeaf(parent)) return;  // a leaf's count decides nothing: it has no edges to traverse
  if (overflowed) pendingWord(parent) |= kOverflowed;
  markExposed(parent);
}

// takeAsParent's test, the sign of the count or kExpanded, also lets through counts below 1 (a
// leaf reset under its consumers): only an expanded node, or a count that just went past 2^23,
// is exposed.
[[gnu::noinline]] void tookUnusualParent(Node* parent) noexcept {
  const std::uint32_t word = pendingWord(parent);
  constexpr std::uint32_t kFirstOverflowed = static_cast<std::uint32_t>(kMostConsumers);  // -2^23
  const bool overflowed = (word >> 8) == kFirstOverflowed;
  if ((word & kExpanded) || overflowed) exposeParent(parent, overflowed);
}

// The recording rule's bookkeeping on an operand: the new node owns it, and it has one more
// consumer that no backward pass has traversed. With that consumer, an ordinary count is at least
// 1 and at most 2^23, so its word reads as positive; one test sees both kinds of parent that must
// be exposed.
void takeAsParent(Node* parent) {
  addReferenceAndConsumer(parent);
  constexpr std::uint32_t kCountSign = std::uint32_t{1} << 31;
  if (pendingWord(parent) & (kCountSign | kExpanded)) [[unlikely]]
    tookUnusualParent(parent);
}

// An empty block of edges with room for `capacity`, beside the operation's constant operand.
SpilledEdges* newSpilledEdges(std::uint32_t capacity, double constant) {
  auto* block = static_cast<SpilledEdges*>(::operator new(SpilledEdges::bytesFor(capacity)));
  block->size = 0;
  block->capacity = capacity;
  block->constant = constant;
  return block;
}

// Records `parent` as the next parent of `n`, which takes a reference to it. An edge that does not
// fit in the node's own fields (a third one, or a second beside a constant in local1) moves all of
// them to a SpilledEdges block with room for `expected` (or twice as many as before).
void pushEdge(Node* n, double localGrad, Node* parent, std::uint32_t expected) {
  const bool spilledAlready = hasSpilledEdges(n);
  if (!spilledAlready && !parent0(n)) {
    setParent0(n, parent);
    local0(n) = localGrad;
  } else if (!spilledAlready && !parent1(n) && !hasConstant(operation(n))) {
    setParent1(n, parent);
    local1(n) = localGrad;
  } else {
    SpilledEdges* spilled = spilledAlready ? spilledEdges(n) : nullptr;
    const std::uint32_t size = spilled ? spilled->size : (parent1(n) ? 2 : 1);
    if (!spilled || size == spilled->capacity) {
      const double constant =
          spilled ? spilled->constant : (hasConstant(operation(n)) ? local1(n) : 0.0);
      SpilledEdges* bigger = newSpilledEdges(std::max(expected, 2 * size), constant);
      bigger->size = size;
      SpilledEdges::Edge* edges = bigger->edges();
      if (spilled) {
        std::copy(spilled->edges(), spilled->edges() + size, edges);
        ::operator delete(spilled);
      } else {
        edges[0] = {local0(n), parent0(n)};
        if (size == 2) edges[1] = {local1(n), parent1(n)};
      }
      setSpilledEdges(n, bigger);
      spilled = bigger;
    }
    spilled->edges()[spilled->size++] = {localGrad, parent};
  }
  takeAsParent(parent);
}

// Gives `n`, which has no edges yet, an empty SpilledEdges block with room for `capacity`, so that
// pushing that many edges allocates nothing more.
void reserveSpilledEdges(Node* n, std::uint32_t capacity) {
  setSpilledEdges(n, newSpilledEdges(capacity, 0.0));
}

// Hands the references that `n` holds to its parents to `drop`, in recording order, and frees a
// SpilledEdges block. The parent slots are left as they were: the caller frees the node or clears
// them.
template <typename Drop>
void dropParents(Node* n, NodePool::Window window, Drop drop) {
  const NodeRef a = parentRef0(n);
  const NodeRef b = parentRef1(n);
  if (a != NodePool::kNoNode) {
    drop(NodePool::nodeIn(window, a));
    if (b != NodePool::kNoNode) drop(NodePool::nodeIn(window, b));
  } else if (b != NodePool::kNoNode) {
    SpilledEdges* const spilled = spilledEdges(n);
    for (std::uint32_t i = 0; i < spilled->size; ++i) drop(spilled->edges()[i].parent);
    ::operator delete(spilled);
  }
}

// The backward pass's nodes waiting to be expanded: a stack that starts in a buffer of the caller's
// and moves to the heap when it outgrows it.
struct NodeStack {
  Node** data;
  std::size_t capacity;
};

[[gnu::noinline]] NodeStack grow(NodeStack stack, std::size_t size,
                                 std::unique_ptr<Node*[]>& heap) {
  const std::size_t capacity = 2 * stack.capacity;
  auto bigger = std::make_unique_for_overwrite<Node*[]>(capacity);
  std::copy(stack.data, stack.data + size, bigger.get());
  heap = std::move(bigger);
  return {heap.get(), capacity};
}

}  // namespace

Var::Var() : node_(newLeaf(0.0)) {}
Var::Var(double initial) : node_(newLeaf(initial)) {}

// Read the other node before releasing ours: `other` may be this very handle (a matrix slot written
// with its own view), and release() clears it.
Var& Var::operator=(const Var& other) noexcept {
  Node* const node = other.node_;
  if (node) ++refs(node);
  release();
  node_ = node;
  return *this;
}

Var& Var::operator=(Var&& other) noexcept {
  if (this != &other) {
    release();
    node_ = std::exchange(other.node_, nullptr);
  }
  return *this;
}

std::size_t Var::parentCount() const {
  if (hasSpilledEdges(node_)) return spilledEdges(node_)->size;
  return static_cast<std::size_t>(parent0(node_) != nullptr) + (parent1(node_) != nullptr);
}

Var Var::unary(Op op, rule::Unary r) const {
  if (!NodePool::recording()) [[unlikely]]
    return Var(newLeaf(r.value));
  Node* n = NodePool::allocate();
  initNode(n, op, r.value, NodePool::refOf(node_), NodePool::kNoNode);
  local0(n) = r.dx;
  takeAsParent(node_);
  return Var(n);
}

Var Var::unary(Op op, rule::Unary r, double constant) const {
  Var result = unary(op, r);
  local1(result.node_) = constant;  // a leaf made while not recording never reads it
  return result;
}

Var Var::binary(Op op, rule::Binary r, const Var& other) const {
  if (!NodePool::recording()) [[unlikely]]
    return Var(newLeaf(r.value));
  Node* n = NodePool::allocate();
  initNode(n, op, r.value, NodePool::refOf(node_), NodePool::refOf(other.node_));
  local0(n) = r.dx;
  local1(n) = r.dy;
  takeAsParent(node_);
  takeAsParent(other.node_);
  return Var(n);
}

// The product is multiply()'s y * x with d/dx = y, d/dy = x; the sum is add()'s s + p with both
// derivatives 1. The sum's parent slots take over this handle's reference to s and the only
// reference to p.
void Var::addProduct(const Var& x, const Var& y, NodePool::Run& nodes) {
  Node* const product = nodes.allocate();
  Node* sum;
  try {
    sum = nodes.allocate();
  } catch (...) {
    NodePool::deallocate(product);
    throw;
  }
  Node* const a = x.node_;
  Node* const b = y.node_;
  const rule::Binary p = rule::multiply(value(a), value(b));
  initNode(product, Op::Mul, p.value, NodePool::refOf(a), NodePool::refOf(b));
  local0(product) = p.dx;
  local1(product) = p.dy;
  addConsumer(product);  // the sum
  // The caller has looked at a and b (expectConsumers), once for the whole product.
  addReferenceAndConsumer(a);
  addReferenceAndConsumer(b);

  Node* const s = node_;
  const rule::Binary total = rule::add(value(s), p.value);
  initNode(sum, Op::Add, total.value, NodePool::refOf(s), NodePool::refOf(product));
  local0(sum) = total.dx;
  local1(sum) = total.dy;
  addConsumer(s);
  node_ = sum;
}

Var Var::addReachingRow(double other, const std::vector<Var>& row, std::size_t index) const {
  Var result = add(other);
  if (!NodePool::recording()) return result;
  const auto expected = static_cast<std::uint32_t>(row.size());  // this and the rest of the row
  for (std::size_t j = 0; j < row.size(); ++j) {
    if (j == index) continue;
    pushEdge(result.node_, 0.0, row[j].node_, expected);
  }
  return result;
}

Var Var::custom(double v, std::span<const std::pair<Var, double>> edges) {
  if (edges.size() > std::numeric_limits<std::uint32_t>::max())
    throw std::length_error("a node cannot have more than 2^32 - 1 edges");
  if (!NodePool::recording()) return Var(v);
  const auto count = static_cast<std::uint32_t>(edges.size());
  Node* n = NodePool::allocate();
  initNode(n, Op::Custom, v, NodePool::kNoNode, NodePool::kNoNode);
  Var result(n);  // frees the node if the block below cannot be had
  if (count > 2) reserveSpilledEdges(n, count);
  for (const auto& [parent, localGrad] : edges) pushEdge(n, localGrad, parent.node_, count);
  return result;
}

// Freeing the output of a chain frees the whole chain. Dead nodes wait in a list threaded through
// their value fields (a dead node's value is never read again), so that releasing a graph of any
// depth uses constant stack and allocates nothing. The last parent found dead is freed next
// without going through the list. (Freeing a second dead parent at once instead, a running sum's
// product, saves the list's pushes, 0.8 M of step A's 14 M instructions, but made the step 13%
// slower on the clock.) Only while nodes are exposed does it look for them among the dead.
namespace {
template <bool kCountExposed>
void destroyFrom(Node* dead) noexcept {
  NodePool::graphReleased();
  NodePool::Release release;
  const NodePool::Window window = NodePool::windowOf(dead);
  Node* waiting = nullptr;
  Node* n = dead;
  for (;;) {
    Node* next = nullptr;
    auto drop = [&next, &waiting](Node* parent) {
      if (--refs(parent) != 0) return;
      if (next) {
        setLink(next, waiting);
        waiting = next;
      }
      next = parent;
    };
    dropParents(n, window, drop);
    if constexpr (kCountExposed)
      if (pendingWord(n) & kExposed) --exposedCount;
    release.free(n);
    if (!next) {
      if (!waiting) return;
      next = waiting;
      waiting = link(next);
    }
    n = next;
  }
}

}  // namespace

void Var::destroyGraph(Node* dead) noexcept {
  if (exposedCount != 0) [[unlikely]]
    destroyFrom<true>(dead);
  else
    destroyFrom<false>(dead);
}

void Var::resetWithParents(Node* node) noexcept {
  if (pendingWord(node) & kExposed) --exposedCount;
  pendingWord(node) = freshPendingWord(Op::Leaf);  // no parents, no consumer
  releaseParents(node);
}

void Var::releaseParents(Node* node) noexcept {
  dropParents(node, NodePool::windowOf(node), [](Node* parent) {
    if (--refs(parent) == 0) destroyGraph(parent);
  });
  parentRef0(node) = NodePool::kNoNode;
  parentRef1(node) = NodePool::kNoNode;
}

namespace {
[[gnu::noinline]] void exposeParentsOf(Node* n) noexcept {
  forEachEdge(n, [](double, Node* parent) {
    if (!isLeaf(parent)) markExposed(parent);
  });
}
}  // namespace

void Var::exposeOperand(Node* node, std::size_t count) noexcept {
  const bool overflowed = pendingCount(node) + static_cast<int64_t>(count) > kMostConsumers;
  if (wasExpanded(node) || overflowed) exposeParent(node, overflowed);
}

// Reverse-mode sweep without a topological sort: a node is expanded when its last pending consumer
// has propagated into it, which the pending count tracks. Parents are visited in recording order
// and those made ready go on a stack; the last one is expanded at once instead of being pushed
// and popped. The stack holds plain pointers: a backward pass frees nothing, and the caller's
// handle keeps the whole graph below it alive. `expanded` sees every node as it is expanded, so
// that the one pass there is can also tell its order (backwardListingOrder). A careful pass also
// exposes the parents of a node it expands a second time, whose counts that takes below their
// untraversed edges (see exposedCount).
template <bool kCareful, typename Expanded>
[[gnu::always_inline]] inline void backwardFrom(Node* start, Expanded expanded) {
  constexpr std::size_t kInline = 64;
  Node* buffer[kInline];
  std::unique_ptr<Node*[]> heap;
  NodeStack stack{buffer, kInline};
  std::size_t size = 0;
  const NodePool::Window window = NodePool::windowOf(start);
  Node* n = start;
  for (;;) {
    expanded(n);
    if constexpr (kCareful)
      if (wasExpanded(n)) exposeParentsOf(n);
    const double g = gradient(n);
    Node* next = nullptr;  // the last parent made ready
    expandEdges(n, window, [&](double localGrad, Node* parent) {
      gradient(parent) = localGrad * g + gradient(parent);
      if (!consumerDone(parent)) return;
      if (next) {
        if (size == stack.capacity) [[unlikely]]
          stack = grow(stack, size, heap);
        stack.data[size++] = next;
      }
      next = parent;
    });
    if (!next) {
      if (size == 0) return;
      next = stack.data[--size];
    }
    n = next;
  }
}

// Out of line, so that the ordinary pass's loop is compiled on its own: beside this one, in the
// same function, it lost registers and took 2 to 3 more instructions per node.
template <typename Expanded>
[[gnu::noinline]] void carefulPass(Node* start, Expanded expanded) {
  if (pendingCount(start) > 0 && !isLeaf(start)) markExposed(start);
  backwardFrom<true>(start, expanded);
}

// With no node exposed, from a start neither expanded nor awaited by a consumer, no node can be
// expanded twice, and the pass only marks the nodes it expands.
template <typename Expanded>
void backwardPass(Node* start, Expanded expanded) {
  if (exposedCount == 0 && !wasExpanded(start) && pendingCount(start) <= 0) [[likely]]
    backwardFrom<false>(start, expanded);
  else
    carefulPass(start, expanded);
}

void Var::backward() const {
  if (node_) backwardPass(node_, [](Node*) {});
}

void backwardListingOrder(const Var& start, std::vector<Node*>& order) {
  if (start.node_) backwardPass(start.node_, [&order](Node* n) { order.push_back(n); });
}

std::string Var::toString() const {
  std::string text = "Var(val=";
  appendFixed(text, getVal());
  text += ", grad=";
  appendFixed(text, getGrad());
  text += ")";
  return text;
}

}  // namespace morvane
