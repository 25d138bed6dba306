#include "train/recorded_network.hpp"

#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <typeinfo>
#include <utility>

#include "autodiff/scalar_rules.hpp"
#include "nn/activations.hpp"
#include "nn/linear.hpp"

namespace morvane {

namespace {

// What a node is in the recorded graph. A prediction also keeps its index, above the role.
enum Role : std::uint32_t {
  kNone = 0,    // not part of the network's graph
  kParameter,   // a Linear layer's own node: stepped by the optimizer, never zeroed here
  kInput,       // written by every re-run
  kZeroedLeaf,  // another leaf (a product's starting 0.0): its gradient is cleared every re-run
  kInterior,
  kPrediction,
};
constexpr std::uint32_t kRoleBits = 3;
Role roleOf(std::uint32_t mark) { return static_cast<Role>(mark & ((1u << kRoleBits) - 1)); }
// An interior node's consumers in the graph below the predictions, counted above its role.
constexpr std::uint32_t kOneMoreConsumer = 1u << kRoleBits;
constexpr std::uint32_t kMostCounted = ~std::uint32_t{0} - kOneMoreConsumer + 1;
std::uint32_t consumersOf(std::uint32_t mark) { return mark >> kRoleBits; }

// The operations the supported layers record, which forward() evaluates again. Their constants
// (leakyRelu's and elu's alpha) are the layer's, fixed; no value-derived constant is among them.
bool evaluable(Op op) { return op == Op::Add || op == Op::Mul || isActivation(op); }

void setUnary(Node* n, rule::Unary r) {
  value(n) = r.value;
  local0(n) = r.dx;  // local1 keeps the constant operand, where there is one
}

void setBinary(Node* n, rule::Binary r) {
  value(n) = r.value;
  local0(n) = r.dx;
  local1(n) = r.dy;
}

// The node's value and local derivatives from its parents' values, by the rule that recorded it.
void evaluate(Node* n) {
  Node* const p0 = parent0(n);
  switch (operation(n)) {
    case Op::Add:
      setBinary(n, rule::add(value(p0), value(parent1(n))));
      break;
    case Op::Mul:
      setBinary(n, rule::multiply(value(p0), value(parent1(n))));
      break;
    case Op::Relu:
      setUnary(n, rule::relu(value(p0)));
      break;
    case Op::LeakyRelu:
      setUnary(n, rule::leakyRelu(value(p0), constantOf(n)));
      break;
    case Op::Tanh:
      setUnary(n, rule::tanh(value(p0)));
      break;
    case Op::Sigmoid:
      setUnary(n, rule::sigmoid(value(p0)));
      break;
    case Op::Silu:
      setUnary(n, rule::silu(value(p0)));
      break;
    case Op::Elu:
      setUnary(n, rule::elu(value(p0), constantOf(n)));
      break;
    default:
      break;  // excluded when the graph was captured
  }
  gradient(n) = 0.0;
}

template <typename F>
void forEachParameter(const NeuralNetwork::LayerList& layers, F f) {
  for (const auto& layer : layers)
    if (auto* linear = dynamic_cast<Linear*>(layer.get()))
      for (Matrix* m : {&linear->W, &linear->b})
        for (int32_t i = 0; i < m->rows(); ++i)
          for (Var& v : m->row(i)) f(v);
}

}  // namespace

bool RecordedNetwork::supports(const NeuralNetwork& network) {
  bool linear = false;
  for (const auto& layer : network.layers()) {
    Layer* const l = layer.get();
    if (dynamic_cast<Linear*>(l)) {
      linear = true;
      continue;
    }
    if (!dynamic_cast<ReLU*>(l) && !dynamic_cast<LeakyReLU*>(l) && !dynamic_cast<Sigmoid*>(l) &&
        !dynamic_cast<Tanh*>(l) && !dynamic_cast<SiLU*>(l) && !dynamic_cast<ELU*>(l))
      return false;
  }
  return linear;
}

RecordedNetwork::RecordedNetwork(const NeuralNetwork& network, int32_t rows, int32_t cols,
                                 std::span<const double> inputs, bool dense)
    : rows_(rows),
      cols_(cols),
      layers_(network.layers()),
      inputs_(0, 0),
      predictions_(0, 0),
      denseWanted_(dense) {
  if (!supports(network))
    throw std::invalid_argument("this network has a layer whose graph cannot be re-run");
  if (!NodePool::recording())
    throw std::invalid_argument("nothing is recorded while recording is off (no_grad)");
  inputs_ = Matrix::fromValues(rows, cols, inputs);
  forEachParameter(layers_, [this](Var& v) {
    parameters_.push_back(v.node_);
    roles_[v.node_] = kParameter;
  });
  for (int32_t i = 0; i < rows; ++i)
    for (const Var& v : inputs_.row(i)) {
      inputNodes_.push_back(v.node_);
      roles_[v.node_] = kInput;
    }
  predictions_ = network.forward(inputs_);
  if (predictions_.rows() != rows)
    throw std::invalid_argument("the network's predictions do not have a row per input row");
  outputs_ = predictions_.cols();
  for (int32_t i = 0; i < predictions_.rows(); ++i)
    for (const Var& v : predictions_.row(i)) predictionNodes_.push_back(v.node_);
}

// Every step asks, so the slots are compared as plain arrays of node addresses, row against the
// recorded run, with no branch per slot.
bool RecordedNetwork::matches(const NeuralNetwork& network) const {
  if (network.layers() != layers_) return false;
  std::size_t k = 0;
  for (const auto& layer : layers_) {
    auto* linear = dynamic_cast<Linear*>(layer.get());
    if (!linear) continue;
    for (const Matrix* m : {&linear->W, &linear->b})
      for (int32_t i = 0; i < m->rows(); ++i) {
        const std::vector<Var>& row = m->row(i);
        if (row.size() > parameters_.size() - k) return false;
        // A Var is its node's address and nothing else, so a row of handles is compared with the
        // recorded addresses as memory: every step makes this check over every parameter.
        static_assert(sizeof(Var) == sizeof(Node*) && std::is_standard_layout_v<Var>);
        if (std::memcmp(static_cast<const void*>(row.data()), parameters_.data() + k,
                        row.size() * sizeof(Node*)) != 0)
          return false;
        k += row.size();
      }
  }
  return k == parameters_.size();
}

// The loss's graph may be passed through, and re-run later, only if the engine's pass from `loss`
// is morvane.backward's (no node below it has a consumer outside it, none was passed through
// before) and if it meets nothing of the network but its stops: the prediction leaves handed out
// by forward() (marked with this stamp) or, when the graph is captured, the predictions themselves.
// Every other node it reaches must be owned by that graph alone, so that a step that has to be
// taken the ordinary way after its pass has run finds no node it has already added to.
bool RecordedNetwork::lossGraphIsOwn(Node* loss, bool leavesAreStops) {
  if (roles_[loss] != kNone) return false;
  walk_.assign(1, loss);
  lossNodes_.clear();
  seen_[loss] = stamp_;
  edges_[loss] = 0;
  auto isStop = [&](Node* n) {
    return leavesAreStops ? leafStamp_[n] == stamp_ : roleOf(roles_[n]) == kPrediction;
  };
  while (!walk_.empty()) {
    Node* const n = walk_.back();
    walk_.pop_back();
    if (isStop(n)) continue;
    if (roles_[n] != kNone) return false;
    forEachEdge(n, [&](double, Node* parent) {
      if (seen_[parent] == stamp_) {
        ++edges_[parent];
        return;
      }
      seen_[parent] = stamp_;
      edges_[parent] = 1;
      walk_.push_back(parent);
      lossNodes_.push_back(parent);
    });
  }
  for (Node* n : lossNodes_) {
    const bool stop = isStop(n);
    if ((stop || !isLeaf(n)) && pendingCount(n) != static_cast<int32_t>(edges_[n])) return false;
    if (!stop && refs(n) != edges_[n]) return false;
  }
  return true;
}

bool RecordedNetwork::capture(const Var& loss, double seed) {
  if (captured_ || !loss.node_) return false;
  if (++stamp_ == 0) stamp_ = 1;
  // The predictions first: distinct nodes of the network, each consumed only by the loss.
  for (std::size_t j = 0; j < predictionNodes_.size(); ++j) {
    Node* const n = predictionNodes_[j];
    if (roles_[n] != kNone || isLeaf(n)) return false;
    roles_[n] = kPrediction | static_cast<std::uint32_t>(j << kRoleBits);
  }
  // Everything below them, checking that each node can be evaluated again and that the pass will
  // expand it (no consumer outside the graph). An interior node counts its consumers above its
  // role, so that the walk looks up one number per edge.
  std::vector<Node*> interior;
  walk_.assign(predictionNodes_.begin(), predictionNodes_.end());
  while (!walk_.empty()) {
    Node* const n = walk_.back();
    walk_.pop_back();
    if (!evaluable(operation(n)) || hasSpilledEdges(n)) return false;
    bool fits = true;
    forEachEdge(n, [&](double, Node* parent) {
      std::uint32_t& mark = roles_[parent];
      switch (roleOf(mark)) {
        case kNone:
          if (!isLeaf(parent)) {
            mark = kInterior | kOneMoreConsumer;
            walk_.push_back(parent);
            interior.push_back(parent);
          } else {
            mark = kZeroedLeaf;
            zeroedLeaves_.push_back(parent);
          }
          break;
        case kInterior:
          if (mark >= kMostCounted) fits = false;
          mark += kOneMoreConsumer;
          break;
        case kPrediction:
          fits = false;
          break;
        default:
          break;
      }
    });
    if (!fits) return false;
  }
  for (Node* n : interior)
    if (pendingCount(n) != static_cast<int32_t>(consumersOf(roles_[n]))) return false;
  if (!lossGraphIsOwn(loss.node_, false)) return false;

  gradient(loss.node_) = seed;
  expanded_.clear();
  expanded_.reserve(1 + lossNodes_.size() + predictionNodes_.size() + interior.size() +
                    zeroedLeaves_.size() + parameters_.size() + inputNodes_.size());
  backwardListingOrder(loss, expanded_);
  // The dense form first: where it holds, the node-by-node program is not needed, and building it
  // would cost the recording step about as much as the rest of its capture.
  if (denseWanted_) {
    for (Node* n : expanded_)
      if (roleOf(roles_[n]) == kPrediction) order_.push_back(roles_[n] >> kRoleBits);
    if (order_.size() == predictionNodes_.size())
      dense_ = DenseNetwork::build(layers_, rows_, inputNodes_, predictionNodes_, parameters_,
                                   expanded_);
    if (dense_) {
      captured_ = true;
      keepOnlyDense();
      return true;
    }
    order_.clear();
  }
  captured_ = buildProgram(interior.size() + predictionNodes_.size());
  return true;
}

void RecordedNetwork::keepOnlyDense() {
  predictions_ = Matrix(0, 0);
  inputs_ = Matrix(0, 0);
  for (auto* nodes : {&inputNodes_, &predictionNodes_, &zeroedLeaves_}) *nodes = {};
  pairs_ = {};
  forward_ = {};
  backward_ = {};
  expanded_ = {};
  // The freed nodes' slots may hold the loss's nodes of later steps.
  roles_ = NodeSideArray();
  for (Node* p : parameters_) roles_[p] = kParameter;
  seen_ = NodeSideArray();
  edges_ = NodeSideArray();
}

// Chains first: a pair's product has the sum as its only consumer, and a sum that is the only
// consumer of the sum below it continues that chain. Then the two passes, from the pass's order:
// the backward one as it is, with each chain's pairs as runs where the pass expanded a sum and at
// once its product; the forward one reversed (every node after its parents), each chain whole
// where its last sum was.
bool RecordedNetwork::buildProgram(std::size_t nodes) {
  auto onlyConsumed = [&](Node* n) {
    const std::uint32_t mark = roles_[n];
    return roleOf(mark) == kInterior && consumersOf(mark) == 1;
  };
  auto isPairSum = [&](Node* s) {
    if (operation(s) != Op::Add || !parent0(s) || !parent1(s)) return false;
    Node* const p = parent1(s);
    return roleOf(roles_[s]) != kNone && operation(p) == Op::Mul && onlyConsumed(p);
  };
  auto continues = [&](Node* below) { return onlyConsumed(below) && isPairSum(below); };
  NodeSideArray pairAt;  // 1 + the index in pairs_ of a chain's sum or product
  std::vector<std::uint32_t> chainStart;
  std::vector<Node*> network;
  for (Node* n : expanded_) {
    const Role role = roleOf(roles_[n]);
    if (role == kInterior || role == kPrediction) network.push_back(n);
    if (role == kPrediction) order_.push_back(roles_[n] >> kRoleBits);
  }
  if (network.size() != nodes || order_.size() != predictionNodes_.size()) return false;
  for (Node* n : network)
    if (isPairSum(n) && continues(parent0(n))) pairAt[parent0(n)] = 1;  // below a longer chain
  std::vector<Node*> chain;
  for (Node* top : network) {
    if (!isPairSum(top) || pairAt[top] != 0) continue;
    chain.clear();
    for (Node* s = top;; s = parent0(s)) {
      chain.push_back(s);
      if (!continues(parent0(s))) break;
    }
    const auto start = static_cast<std::uint32_t>(pairs_.size());
    for (auto s = chain.rbegin(); s != chain.rend(); ++s) {
      Node* const product = parent1(*s);
      pairs_.push_back({*s, product, parent0(*s), parent0(product), parent1(product)});
      chainStart.push_back(start);
      pairAt[*s] = pairAt[parent1(*s)] = static_cast<std::uint32_t>(pairs_.size());
    }
  }

  for (auto n = network.rbegin(); n != network.rend(); ++n) {
    const std::uint32_t at = pairAt[*n];
    if (at == 0) {
      forward_.push_back({*n, 0, 0, false});
    } else if (pairs_[at - 1].sum == *n &&
               (at == pairs_.size() || chainStart[at] != chainStart[at - 1])) {
      forward_.push_back({nullptr, chainStart[at - 1], at, true});
    }
  }
  for (std::size_t i = 0; i < network.size(); ++i) {
    Node* const n = network[i];
    const std::uint32_t at = pairAt[n];
    if (at == 0) {
      backward_.push_back({n, 0, 0, false});
      continue;
    }
    // A sum, expanded just before its product: the pass took the product as the last parent
    // made ready.
    const Pair& pair = pairs_[at - 1];
    if (pair.sum != n || i + 1 == network.size() || network[i + 1] != pair.product) return false;
    ++i;
    Step* last = backward_.empty() ? nullptr : &backward_.back();
    if (last && !last->node && last->begin == at && chainStart[at - 1] == chainStart[at]) {
      last->begin = at - 1;  // the pair below the last one taken, in the same chain
    } else {
      backward_.push_back({nullptr, at - 1, at, false});
    }
  }
  for (Step& step : backward_)
    if (!step.node) step.fromBottom = step.begin == chainStart[step.begin];
  // The pass expanded each sum then its product with nothing in between, so the two lists above
  // agree with it only if the product also came right after the sum in the pass itself.
  std::size_t k = 0;
  for (std::size_t i = 0; i + 1 < expanded_.size(); ++i) {
    const std::uint32_t at = pairAt[expanded_[i]];
    if (at != 0 && pairs_[at - 1].sum == expanded_[i]) {
      if (expanded_[i + 1] != pairs_[at - 1].product) return false;
      ++k;
    }
  }
  return k == pairs_.size();
}

// A chain from its first pair: p = a * b and s = previous + p by their rules, as addProduct
// records them. A sum's local derivatives are add's, 1.0 whatever the operands, and stay as
// recorded. The gradients of the chain's inner nodes are written, not added to, by the backward
// pass (each has one consumer), so only the last sum's is cleared here.
void RecordedNetwork::evaluateForward() {
  const Pair* const pairs = pairs_.data();
  for (const Step& step : forward_) {
    if (step.node) {
      evaluate(step.node);
      continue;
    }
    double total = value(pairs[step.begin].previous);
    for (const Pair* pair = pairs + step.begin; pair != pairs + step.end; ++pair) {
      Node* const product = pair->product;
      Node* const sum = pair->sum;
      const rule::Binary p = rule::multiply(value(pair->a), value(pair->b));
      setBinary(product, p);
      total = rule::add(total, p.value).value;
      value(sum) = total;
    }
    gradient(pairs[step.end - 1].sum) = 0.0;
  }
}

// Every edge as Var::backward takes it: gradient(parent) = local * g + gradient(parent), in the
// captured order. A chain's inner node has had nothing added before (its gradient was 0.0 when the
// ordinary step recorded it), so its sum is local * g + 0.0, written. A sum's local derivatives
// are 1.0 (add's), and 1.0 * g is g to the bit.
void RecordedNetwork::evaluateBackward() {
  const Pair* const pairs = pairs_.data();
  for (const Step& step : backward_) {
    if (Node* const n = step.node) {
      const double g = gradient(n);
      forEachEdge(n, [g](double localGrad, Node* parent) {
        gradient(parent) = localGrad * g + gradient(parent);
      });
      continue;
    }
    // The sum's edges in recording order (the sum below, then the product), then the product's.
    auto expandProduct = [](const Pair* pair, double g) {
      Node* const product = pair->product;
      const double gp = g + 0.0;
      gradient(product) = gp;
      gradient(pair->a) = local0(product) * gp + gradient(pair->a);
      gradient(pair->b) = local1(product) * gp + gradient(pair->b);
    };
    double g = gradient(pairs[step.end - 1].sum);
    const Pair* const bottom = pairs + step.begin;
    const Pair* const last = step.fromBottom ? bottom + 1 : bottom;
    for (const Pair* pair = pairs + step.end; pair-- != last;) {
      const double below = g + 0.0;
      gradient(pair->previous) = below;
      expandProduct(pair, g);
      g = below;
    }
    if (step.fromBottom) {
      gradient(bottom->previous) = g + gradient(bottom->previous);
      expandProduct(bottom, g);
    }
  }
}

bool RecordedNetwork::optimizeDense(Optimizer& optimizer, bool descend) {
  if (!dense_ || !matches(optimizer.model())) return false;
  if (descend && typeid(optimizer) != typeid(GradientDescentOptimizer)) return false;
  dense_->descendAndReset(descend, optimizer.learningRate());
  return true;
}

std::optional<Matrix> RecordedNetwork::forward(const NeuralNetwork& network,
                                               std::span<const double> inputs) {
  if (!captured_) throw std::logic_error("the graph was not captured, or was released");
  const std::size_t expected = static_cast<std::size_t>(rows_) * static_cast<std::size_t>(cols_);
  if (inputs.size() != expected)
    throw std::invalid_argument("expected " + std::to_string(expected) + " input values, got " +
                                std::to_string(inputs.size()));
  if (!matches(network)) {
    release();
    return std::nullopt;
  }
  if (dense_) {
    std::vector<double> out(order_.size());
    dense_->forward(inputs, out);
    return Matrix::fromValues(rows_, outputs_, out);
  }
  for (std::size_t i = 0; i < inputNodes_.size(); ++i) {
    value(inputNodes_[i]) = inputs[i];
    gradient(inputNodes_[i]) = 0.0;
  }
  for (Node* n : zeroedLeaves_) gradient(n) = 0.0;
  evaluateForward();
  std::vector<double> out;
  out.reserve(predictionNodes_.size());
  for (Node* n : predictionNodes_) out.push_back(value(n));
  return Matrix::fromValues(rows_, outputs_, out);
}

RecordedNetwork::Backward RecordedNetwork::backward(const Var& loss, const Matrix& leaves,
                                                    double seed) {
  if (!captured_) throw std::logic_error("the graph was not captured, or was released");
  if (leaves.rows() != rows_ || leaves.cols() != outputs_)
    throw std::invalid_argument("the prediction leaves do not have the predictions' shape");
  if (!loss.node_) return Backward::Refused;
  if (++stamp_ == 0) {
    seen_ = NodeSideArray();
    edges_ = NodeSideArray();
    leafStamp_ = NodeSideArray();
    stamp_ = 1;
  }
  std::uint32_t index = 0;
  for (int32_t i = 0; i < leaves.rows(); ++i)
    for (const Var& v : leaves.row(i)) {
      Node* const n = v.node_;
      if (leafStamp_[n] == stamp_ || !isLeaf(n) || roles_[n] != kNone) return Backward::Refused;
      leafStamp_[n] = stamp_;
      leafIndex_[n] = index++;
    }
  if (!lossGraphIsOwn(loss.node_, true)) return Backward::Refused;

  gradient(loss.node_) = seed;
  expanded_.clear();
  backwardListingOrder(loss, expanded_);
  std::size_t reached = 0;
  for (Node* n : expanded_) {
    if (leafStamp_[n] != stamp_) continue;
    if (reached == order_.size() || leafIndex_[n] != order_[reached]) return Backward::OrderChanged;
    ++reached;
  }
  if (reached != order_.size()) return Backward::OrderChanged;
  index = 0;
  if (dense_) {
    std::vector<double> gradients;
    gradients.reserve(order_.size());
    for (int32_t i = 0; i < leaves.rows(); ++i)
      for (const Var& v : leaves.row(i)) gradients.push_back(gradient(v.node_));
    dense_->backward(gradients);
    return Backward::Done;
  }
  for (int32_t i = 0; i < leaves.rows(); ++i)
    for (const Var& v : leaves.row(i)) gradient(predictionNodes_[index++]) = gradient(v.node_);
  evaluateBackward();
  return Backward::Done;
}

void RecordedNetwork::release() {
  captured_ = false;
  dense_.reset();
  predictions_ = Matrix(0, 0);
  inputs_ = Matrix(0, 0);
  for (auto* nodes : {&inputNodes_, &predictionNodes_, &zeroedLeaves_, &parameters_})
    nodes->clear();
  layers_.clear();
  pairs_.clear();
  forward_.clear();
  backward_.clear();
  order_.clear();
  roles_ = NodeSideArray();
}

}  // namespace morvane
