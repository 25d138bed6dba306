#include "autodiff/var.hpp"

#include <bit>
#include <utility>
#include <vector>

#include "autodiff/format.hpp"
#include "autodiff/node_pool.hpp"

namespace morvane {

static_assert(sizeof(Var) == sizeof(void*), "a Var is only its node pointer");
static_assert(sizeof(Var::Node) <= NodePool::kBlockSize, "a node must fit one pool block");

namespace {
Var::Node* newNode(double value) { return new (NodePool::allocate()) Var::Node(value); }
}  // namespace

Var::Var() : node_(newNode(0.0)) {}
Var::Var(double initial) : node_(newNode(initial)) {}

// Read the other node before releasing ours: `other` may be this very handle (a matrix slot written
// with its own view), and release() clears it.
Var& Var::operator=(const Var& other) noexcept {
  Node* const node = other.node_;
  if (node) ++node->refs;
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

double Var::getVal() const { return node_->val; }
void Var::setVal(double v) { node_->val = v; }
double Var::getGrad() const { return node_->grad; }
void Var::setGrad(double v) { node_->grad = v; }
int32_t Var::childCount() const { return node_->childCount; }
std::size_t Var::parentCount() const { return node_->parents.size(); }

Var Var::unary(double value, double localGrad) const {
  Var result(newNode(value));
  result.node_->parents.push_back(localGrad, *this);
  node_->addConsumer();
  return result;
}

Var Var::binary(double value, double localGrad, const Var& other, double otherLocalGrad) const {
  Var result(newNode(value));
  result.node_->parents.push_back(localGrad, *this);
  node_->addConsumer();
  result.node_->parents.push_back(otherLocalGrad, other);
  other.node_->addConsumer();
  return result;
}

Var Var::addReachingRow(double other, const std::vector<Var>& row, std::size_t index) const {
  Var result = add(other);
  for (std::size_t j = 0; j < row.size(); ++j) {
    if (j == index) continue;
    result.node_->parents.push_back(0.0, row[j]);
    row[j].node_->addConsumer();
  }
  return result;
}

// Freeing the output of a chain frees the whole chain. Dead nodes are collected in a list threaded
// through their `val` fields (a dead node's value is never read again), so that releasing a graph
// of any depth uses constant stack and allocates nothing.
void Var::destroyGraph(Node* dead) noexcept {
  dead->val = std::bit_cast<double>(static_cast<Node*>(nullptr));
  Node* pending = dead;
  while (pending) {
    Node* node = pending;
    pending = std::bit_cast<Node*>(node->val);
    node->parents.detachParents([&pending](Node* parent) {
      if (--parent->refs == 0) {
        parent->val = std::bit_cast<double>(pending);
        pending = parent;
      }
    });
    node->~Node();
    NodePool::deallocate(node);
  }
}

void Var::resetGradAndParents() {
  node_->grad = 0.0;
  node_->childCount = 0;
  node_->parents.clear();
}

// Reverse-mode sweep without a topological sort: a node is expanded when its last pending consumer
// has propagated into it, which the childCount tracks. The stack holds plain pointers: a backward
// pass frees nothing, and the caller's handle keeps the whole graph below it alive.
void Var::backward() const {
  if (!node_) return;
  std::vector<Node*> stack;
  stack.reserve(64);
  stack.push_back(node_);
  while (!stack.empty()) {
    Node* node = stack.back();
    stack.pop_back();
    const double grad = node->grad;
    for (Edge& edge : node->parents) {
      Node* parent = edge.parent.node_;
      parent->grad = edge.localGrad * grad + parent->grad;
      if (parent->consumerDone()) stack.push_back(parent);
    }
  }
}

std::string Var::toString() const {
  std::string text = "Var(val=";
  appendFixed(text, getVal());
  text += ", grad=";
  appendFixed(text, getGrad());
  text += ")";
  return text;
}

EdgeList::~EdgeList() {
  clear();
  if (!isInline()) ::operator delete(heap_);
}

void EdgeList::push_back(double localGrad, const Var& parent) {
  if (size_ == capacity_) grow();
  new (data() + size_) Edge{localGrad, parent};
  ++size_;
}

void EdgeList::clear() noexcept {
  Edge* edges = data();
  for (uint32_t i = 0; i < size_; ++i) edges[i].~Edge();
  size_ = 0;
}

void EdgeList::grow() {
  const uint32_t capacity = capacity_ * 2;
  auto* bigger = static_cast<Edge*>(::operator new(capacity * sizeof(Edge)));
  Edge* old = data();
  for (uint32_t i = 0; i < size_; ++i) {
    new (bigger + i) Edge{old[i].localGrad, std::move(old[i].parent)};
    old[i].~Edge();
  }
  if (!isInline()) ::operator delete(heap_);
  heap_ = bigger;
  capacity_ = capacity;
}

}  // namespace morvane
